// The reliability run: the game started on the demo pack with one asset of each kind damaged as
// outside data can be damaged (empty, cut short, too long). Each run must end with exit code 1, a
// line on stderr naming the file, and no sanitizer report.
#include "tests/shell/run_game.h"
#include "tests/support/demo_pack_variant.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct damage_case {
    const char* file; // as the pack names it
    size_t size;      // the damaged file's size
    uint8_t fill;
};

// Collision meshes the world start measures; render set-up files read at the first 3-D frame;
// maps, textures and sounds of the start.
const damage_case cases[] = {
    {"base0.frm", 0, 0},     {"drone.frm", 0, 0},     {"bigrock.frm", 0, 0},  {"dock.frm", 0, 0},
    {"turret0.frm", 0, 0},   {"esc0.frm", 0, 0},      {"armor.565", 31, 1},   {"msw.dat", 0, 0},
    {"coc1.chl", 0, 0},      {"menucoc3.crl", 0, 0},  {"looked.565", 2, 1},   {"sea0.ter", 1000, 1},
    {"sea0.cel", 65537, 1},  {"bacimap.dat", 10, 1},  {"ground.sw", 81920, 1}, {"group0.565", 100, 1},
    {"explode.565", 1000, 1}, {"hiconv.565", 0, 0},   {"laser.snd", 0, 0},
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.file << " of " << c.size << " bytes"; }

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}


class Reliability : public ::testing::TestWithParam<damage_case> {};

TEST_P(Reliability, DamagedAssetEndsTheGameWithCode1NamingTheFile)
{
    const damage_case& c = GetParam();
    temp_dir data, home;
    const std::vector<uint8_t> damaged(c.size, c.fill);
    data.write("GAMEDATA/PACK0.DAT", "");
    ASSERT_TRUE(demo_pack_write_variant(data.path() + "/GAMEDATA/PACK0.DAT", c.file, &damaged));
    const std::string err_path = home.path() + "/stderr.txt";
    const int code = run_game({"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "MURKDEPTH_DATA=" + data.path(),
                               "MURKDEPTH_CONFIG=" + home.path() + "/config", "XDG_DATA_HOME=" + home.path() + "/share",
                               "MURKDEPTH_DIALOG_LOG=" + home.path() + "/boxes.log"},
                              err_path, {"no3dfx"});
    const std::string err = read_file(err_path);
    EXPECT_EQ(code, 1) << err;
    // One line of the program's own names the file (pack names ignore case).
    bool named = false;
    for (size_t at = err.find("murkdepth: "); at != std::string::npos && !named; at = err.find("murkdepth: ", at + 1))
        named = lower(err.substr(at, err.find('\n', at) - at)).find("\"" + std::string(c.file) + "\"") != std::string::npos;
    EXPECT_TRUE(named) << "stderr:\n" << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Assets, Reliability, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<damage_case>& i) {
                             std::string n;
                             for (const char* p = i.param.file; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

} // namespace
