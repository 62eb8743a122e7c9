#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Files, ResolvesBackslashesAndAnyCase)
{
    temp_dir dir;
    dir.write("GameData/Movies/Intro.AVI", "m");
    struct { const char* game_path; bool found; const char* real; } cases[] = {
        {"gamedata\\movies\\intro.avi", true, "/GameData/Movies/Intro.AVI"},
        {"GAMEDATA/MOVIES/INTRO.AVI", true, "/GameData/Movies/Intro.AVI"},
        {"GameData\\\\Movies\\Intro.AVI", true, "/GameData/Movies/Intro.AVI"},
        {"gamedata\\movies\\outro.avi", false, nullptr},
        {"gamedata\\..\\gamedata\\movies\\intro.avi", false, nullptr},
        {"gamedata/movies", true, "/GameData/Movies"},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(plat_resolve_path(dir.path(), c.game_path, out), c.found) << c.game_path;
        if (c.found) {
            EXPECT_EQ(out, dir.path() + c.real) << c.game_path;
        }
    }
}

TEST(Files, DataFolderComesFromTheEnvironment)
{
    temp_dir dir;
    dir.write("GAMEDATA/PACK0.DAT", "p");
    setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
    std::string out;
    ASSERT_TRUE(plat_find_data_file("gamedata\\pack0.dat", out));
    EXPECT_EQ(out, dir.path() + "/GAMEDATA/PACK0.DAT");
    unsetenv("MURKDEPTH_DATA");
    EXPECT_EQ(plat_data_dir(), ".");
}

TEST(Files, SettingsAndUserFoldersFollowXdg)
{
    setenv("HOME", "/home/someone", 1);
    unsetenv("MURKDEPTH_CONFIG");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(plat_config_dir(), "/home/someone/.config/murkdepth");
    EXPECT_EQ(plat_user_data_dir(), "/home/someone/.local/share/murkdepth");
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(plat_config_dir(), "/x/config/murkdepth");
    EXPECT_EQ(plat_user_data_dir(), "/x/data/murkdepth");
    setenv("MURKDEPTH_CONFIG", "/elsewhere", 1);
    EXPECT_EQ(plat_config_dir(), "/elsewhere");
}

TEST(Files, MakesNestedFolders)
{
    temp_dir dir;
    EXPECT_TRUE(plat_make_dirs(dir.path() + "/a/b/c"));
    EXPECT_TRUE(plat_make_dirs(dir.path() + "/a/b/c"));
    dir.write("file", "x");
    EXPECT_FALSE(plat_make_dirs(dir.path() + "/file/d"));
}

TEST(Clock, FakeClockIsSetByHandAndWraps)
{
    plat_clock_use_fake(true);
    plat_clock_set(0xFFFFFFF0u);
    uint32_t then = plat_ticks_ms();
    plat_clock_advance(0x20);
    EXPECT_EQ(plat_ticks_ms(), 0x10u);
    EXPECT_EQ(plat_ticks_since(plat_ticks_ms(), then), 0x20u);
    plat_clock_use_fake(false);
    uint32_t a = plat_ticks_ms();
    uint32_t b = plat_ticks_ms();
    EXPECT_LT(plat_ticks_since(b, a), 1000u) << "the real clock is monotonic";
}

} // namespace
