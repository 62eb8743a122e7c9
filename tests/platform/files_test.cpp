/*
 * Checks path lookup, data and settings folders, folder creation, output files and the clock by
 * running the platform calls on real files in temporary folders. The path and output tests build a
 * small tree, make the call, then read the disk back to see both the result and what was left
 * untouched. The environment, the working folder, the --data option and the fake clock switch
 * belong to the whole process, so the search tests hold a data_folders object, which sets the
 * first three to known values and puts them back. The last two tests first plant an obstacle at
 * the wanted name, and the open must return rather than block.
 */
#include "platform/files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/in_the_way.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Each row asks for a path in the game's spelling and expects the spelling on disk. A doubled
// backslash counts as one separator and a folder resolves as well as a file. The ".." row is
// refused although it would lead back to a file that exists.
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
    // The output string is compared only for rows that should be found; a failed lookup promises
    // nothing here about its content.
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(plat_resolve_path(dir.path(), c.game_path, out), c.found) << c.game_path;
        if (c.found) {
            EXPECT_EQ(out, dir.path() + c.real) << c.game_path;
        }
    }
}

// The data folders' environment, the working folder and --data for one test; restored after.
struct data_folders {
    // Members are destroyed after the destructor's body has run, so the working folder has already
    // moved out of this tree when root goes away.
    temp_dir root;
    std::string old_cwd;
    // The names are string literals and can be kept as pointers. The values are copied into
    // strings, because a later setenv may invalidate what getenv returned.
    std::vector<std::pair<const char*, std::string>> saved;

    data_folders()
    {
        // "\x01" marks a variable that was not set, so the destructor can tell it from one that
        // was set but empty and unset it again.
        for (const char* n : {"HOME", "MURKDEPTH_DATA", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            const char* v = std::getenv(n);
            saved.emplace_back(n, v ? v : std::string("\x01"));
        }
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : ".";
        // Writing a file is what brings the cwd folder into being; the chdir on the next line
        // needs it.
        root.write("cwd/.keep", "");
        EXPECT_EQ(chdir((root.path() + "/cwd").c_str()), 0);
        plat_data_dir_set_option(root.path() + "/option");
        setenv("MURKDEPTH_DATA", (root.path() + "/env").c_str(), 1);
        setenv("XDG_DATA_HOME", (root.path() + "/xdghome").c_str(), 1);
        // The first entry ends in a slash and the second does not. Both must give the same form,
        // dirs1/murkdepth and dirs2/murkdepth, with no doubled slash.
        setenv("XDG_DATA_DIRS", (root.path() + "/dirs1/:" + root.path() + "/dirs2").c_str(), 1);
        setenv("HOME", (root.path() + "/home").c_str(), 1);
    }
    ~data_folders()
    {
        plat_data_dir_set_option("");
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        for (auto& [n, v] : saved) {
            if (v == "\x01")
                unsetenv(n);
            else
                setenv(n, v.c_str(), 1);
        }
    }
    std::string at(const std::string& rel) const { return root.path() + "/" + rel; }
};

// Every row drops one more of the earlier holders, so the expected folder moves down the search
// order by one. Folders later in the order still hold a pack in most rows, which shows that the
// first match wins and not the only one.
TEST(Files, DataFolderIsTheFirstSearchedThatHoldsThePack)
{
    // Folders below the test's root; "." is the working folder.
    struct {
        const char* label;
        std::vector<std::string> holding;  // folders that hold the pack (upper-case names)
        std::string lower;                 // a folder that holds it with lower-case names
        std::string expected;
    } cases[] = {
        {"--data first", {"option", "env", "xdghome/murkdepth", "dirs1/murkdepth", "cwd"}, "", "option"},
        {"then MURKDEPTH_DATA", {"env", "xdghome/murkdepth", "dirs1/murkdepth"}, "", "env"},
        {"then XDG_DATA_HOME", {"xdghome/murkdepth", "dirs1/murkdepth", "dirs2/murkdepth"}, "", "xdghome/murkdepth"},
        {"then the first XDG_DATA_DIRS entry", {"dirs1/murkdepth", "dirs2/murkdepth", "cwd"}, "", "dirs1/murkdepth"},
        {"then the next one", {"dirs2/murkdepth", "cwd"}, "", "dirs2/murkdepth"},
        {"then the working folder", {"cwd"}, "", "."},
        {"names in any case", {"dirs2/murkdepth"}, "xdghome/murkdepth", "xdghome/murkdepth"},
        {"none: the first searched", {}, "", "option"},
    };
    // A new data_folders for each row gives an empty tree, so a pack written for an earlier row
    // can't satisfy a later one.
    for (auto& c : cases) {
        data_folders f;
        for (const std::string& d : c.holding)
            f.root.write(d + "/GAMEDATA/PACK0.DAT", "p");
        if (!c.lower.empty())
            f.root.write(c.lower + "/gamedata/pack0.dat", "p");
        // The working folder is reported as the plain string ".", not as an absolute path, so it
        // is the one expectation that at() must not prefix.
        EXPECT_EQ(plat_data_dir(), c.expected == "." ? "." : f.at(c.expected)) << c.label;
    }
}

// Compares the whole list, so an extra, missing or swapped folder fails. No pack is written: the
// search list doesn't depend on which folders hold one.
TEST(Files, DataFoldersAreSearchedInTheDocumentedOrder)
{
    data_folders f;
    const std::string install = plat_program_dir() + "/../share/games/murkdepth";
    EXPECT_EQ(plat_data_search_dirs(),
              (std::vector<std::string>{f.at("option"), f.at("env"), f.at("xdghome/murkdepth"), f.at("dirs1/murkdepth"),
                                        f.at("dirs2/murkdepth"), install, "."}));
    // Unset: the XDG defaults, with the user's folder under HOME; a relative XDG entry is ignored.
    plat_data_dir_set_option("");
    // With the option emptied as well, the first two places vanish from the list instead of
    // leaving empty entries.
    unsetenv("MURKDEPTH_DATA");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(plat_data_search_dirs(),
              (std::vector<std::string>{f.at("home/.local/share/murkdepth"), "/usr/local/share/murkdepth",
                                        "/usr/share/murkdepth", install, "."}));
    // The relative data home falls back to the folder under HOME, as if unset. Of
    // "also/relative:/abs" only /abs stays, and the /usr defaults don't return because the
    // variable is still set.
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("XDG_DATA_DIRS", "also/relative:/abs", 1);
    EXPECT_EQ(plat_data_search_dirs(), (std::vector<std::string>{f.at("home/.local/share/murkdepth"), "/abs/murkdepth",
                                                                 install, "."}));
}

// Both folders hold an intro.avi, but only the one under xdghome has the pack. The movie must come
// from there, with its spelling on disk, although the request uses lower case and a backslash.
TEST(Files, DataFileIsFoundInTheDataFolder)
{
    data_folders f;
    f.root.write("xdghome/murkdepth/GameData/Pack0.dat", "p");
    f.root.write("xdghome/murkdepth/GameData/Intro.AVI", "m");
    f.root.write("cwd/GAMEDATA/INTRO.AVI", "not this one");
    std::string out;
    ASSERT_TRUE(plat_find_data_file("gamedata\\intro.avi", out));
    EXPECT_EQ(out, f.at("xdghome/murkdepth/GameData/Intro.AVI"));
}

// Only path text is compared, so none of these folders has to exist. The XDG variables get
// /murkdepth appended, while MURKDEPTH_CONFIG is taken as the complete folder and wins over
// XDG_CONFIG_HOME.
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
    // A second call on folders that already exist is a success, so callers need not check first.
    EXPECT_TRUE(plat_make_dirs(dir.path() + "/a/b/c"));
    dir.write("file", "x");
    // A regular file stands where a parent folder is needed, so the call must report failure.
    EXPECT_FALSE(plat_make_dirs(dir.path() + "/file/d"));
}

// The tick count is 32 bits wide: 0xFFFFFFF0 + 0x20 wraps to 0x10. The unsigned difference 0x10 -
// 0xFFFFFFF0 is still 0x20, which is why elapsed time goes through plat_ticks_since and not
// through comparing two readings.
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
    // Had the clock stepped back, the unsigned difference would wrap to a huge number and fail the
    // limit too.
    EXPECT_LT(plat_ticks_since(b, a), 1000u) << "the real clock is monotonic";
}

} // namespace

namespace {

// A file written as it goes (mdbot's --out): a FIFO, a link or a folder at its name is refused at
// once with its reason and left as it was; an existing file is emptied and written.
TEST(Files, OutputRefusesWhatIsNotAFileWithoutWaiting)
{
    struct { in_the_way k; const char* why; } cases[] = {
        {in_the_way::fifo, "is not a file"},
        {in_the_way::link, "is a symbolic link"},
        {in_the_way::folder, "is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(in_the_way_name(c.k));
        temp_dir dir;
        const std::string path = dir.path() + "/bot.txt";
        dir.write("other", "someone else's");
        ASSERT_TRUE(put_in_the_way(c.k, path, dir.path() + "/other"));
        std::string why;
        // Starts at a valid descriptor number, so the check for a negative one passes only if the
        // call's result really was stored.
        int fd = 0;
        ASSERT_TRUE(returns_without_waiting([&] { return plat_open_output(path, &why); }, path, &fd)) << "it waited";
        EXPECT_LT(fd, 0);
        if (fd >= 0)
            ::close(fd);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // For the link case this shows that the target was not opened and emptied through the
        // link.
        EXPECT_EQ(read_file(dir.path() + "/other"), "someone else's");
    }
    temp_dir dir;
    // The old text is longer than the new one, so a file that was overwritten but not emptied
    // would show its tail after "new".
    dir.write("bot.txt", "an earlier, longer run");
    std::string why;
    const int fd = plat_open_output(dir.path() + "/bot.txt", &why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_TRUE(plat_write_all(fd, "new", 3));
    ::close(fd);
    EXPECT_EQ(read_file(dir.path() + "/bot.txt"), "new");
}

// A temporary file's place: a stale file, a FIFO or a link there is replaced by a new empty file
// of our own (the link's target untouched); a folder is refused (EISDIR) and kept.
TEST(Files, CreateFreshReplacesAllButAFolder)
{
    for (const in_the_way k : {in_the_way::fifo, in_the_way::link, in_the_way::folder}) {
        SCOPED_TRACE(in_the_way_name(k));
        temp_dir dir;
        const std::string path = dir.path() + "/x.part";
        dir.write("other", "someone else's");
        ASSERT_TRUE(put_in_the_way(k, path, dir.path() + "/other"));
        int fd = 0;
        int err = 0;
        ASSERT_TRUE(returns_without_waiting(
            [&] {
                const int r = plat_create_fresh(path);
                // errno is copied straight after the call, inside the lambda, because calls made
                // by the helper afterwards may change it.
                err = errno;
                return r;
            },
            path, &fd))
            << "it waited";
        EXPECT_EQ(read_file(dir.path() + "/other"), "someone else's");
        struct stat st{};
        // lstat looks at the name itself. With stat, a link left in place would pass as the
        // regular file it points to.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (k == in_the_way::folder) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(err, EISDIR);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(err);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0);
        EXPECT_TRUE(plat_write_all(fd, "ours", 4));
        ::close(fd);
        EXPECT_EQ(read_file(path), "ours");
    }
}

} // namespace
