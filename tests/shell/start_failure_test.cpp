// A start that fails on a missing or damaged data pack, a refused asset or a settings path that is
// not a folder: the game shuts down in order (its boxes), exits non-zero and names on stderr what
// failed and where it looked.
#include "tests/shell/run_game.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

size_t line_count(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

const std::string DEMO_PACK = std::string(MD_BIN_DIR) + "/../data/GAMEDATA/PACK0.DAT";
const std::string INIT_BOX = "There is an unrecoverable error during initialization.";
const std::string LINE_HEAD = "murkdepth: the game cannot start: ";

uint32_t get_u32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

void put_u32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = char(v >> (8 * i));
}

// Calls fn(offset of the entry in the pack, its name) for each directory entry of a pack image.
void each_entry(std::string& pack, const std::function<void(size_t, const std::string&)>& fn)
{
    const uint32_t n = get_u32(pack, pack.size() - 4);
    const size_t dir = pack.size() - 4 - n;
    for (size_t e = dir; e + 40 <= pack.size() - 4; e += 40)
        fn(e, std::string(pack.c_str() + e));
}

// Sets the size of the entries whose names end with `suffix`.
void resize_entries(std::string& pack, const std::string& suffix, uint32_t (*size)(uint32_t))
{
    each_entry(pack, [&](size_t e, const std::string& name) {
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            put_u32(pack, e + 36, size(get_u32(pack, e + 36)));
    });
}

struct start_failure_case {
    const char* label;
    // Damages the demo pack's image; returns false to leave no pack at all.
    bool (*damage)(std::string& pack);
    // The settings folder: 0 a fresh one; 1 its place is taken by a file; 2 it lies under a file.
    int settings_blocked;
    int exit_code;
    // Each must appear in the stderr line (after LINE_HEAD); "$DATA" and "$CONFIG" stand for the
    // data folder and the settings path of the run.
    std::vector<std::string> says;
    // Must appear in the boxes of the shutdown besides the initialisation box ("" none).
    const char* box_also;
};

const start_failure_case cases[] = {
    {"no pack", [](std::string&) { return false; }, 0, 1,
     {"data pack GAMEDATA/PACK0.DAT is in none of the data folders searched: $DATA, ", "/share/murkdepth, ",
      "/bin/../share/games/murkdepth, the working folder /", "give one with --data DIR or MURKDEPTH_DATA"},
     ""},
    {"truncated pack",
     [](std::string& p) {
         p.resize(p.size() / 2);
         return true;
     },
     0, 1, {"data pack $DATA/GAMEDATA/PACK0.DAT is damaged: "}, ""},
    {"directory entry past the data",
     [](std::string& p) {
         each_entry(p, [&](size_t e, const std::string& name) {
             if (name == "game.lev")
                 put_u32(p, e + 32, uint32_t(p.size()));
         });
         return true;
     },
     0, 1, {"data pack $DATA/GAMEDATA/PACK0.DAT is damaged: entry ", "(game.lev)", "runs past the file data"},
     ""},
    {"sound of size 0",
     [](std::string& p) {
         resize_entries(p, "laser.snd", [](uint32_t) { return 0u; });
         return true;
     },
     0, 1, {"sound \"laser.snd\" is missing or empty in the data pack $DATA/GAMEDATA/PACK0.DAT"}, ""},
    {"terrain map of half its size",
     [](std::string& p) {
         resize_entries(p, ".ter", [](uint32_t s) { return s / 2; });
         return true;
     },
     0, 1,
     {"level asset \"sea", ".ter\" in the data pack $DATA/GAMEDATA/PACK0.DAT was refused: ",
      "262144 bytes where 524288 are needed"},
     "#10111 "},
    {"settings path is a file", [](std::string&) { return true; }, 1, 1,
     {"settings folder $CONFIG ", "MURKDEPTH_CONFIG", "is not a folder"}, ""},
    {"settings folder under a file", [](std::string&) { return true; }, 2, 1,
     {"settings folder $CONFIG ", "cannot be created: not a directory"}, ""},
};

void PrintTo(const start_failure_case& c, std::ostream* os) { *os << c.label; }

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}


class StartFailureTest : public ::testing::TestWithParam<start_failure_case> {};

TEST_P(StartFailureTest, ExitsNonZeroNamingWhatFailedAfterAnOrderlyShutdown)
{
    const start_failure_case& c = GetParam();
    temp_dir data, home;
    std::string pack = read_file(DEMO_PACK);
    ASSERT_GT(pack.size(), 4u) << "the demo pack " << DEMO_PACK;
    if (c.damage(pack))
        data.write("GAMEDATA/PACK0.DAT", pack.data(), pack.size());
    std::string config = home.path() + "/config";
    if (c.settings_blocked) {
        config = home.path() + (c.settings_blocked == 1 ? "/settings-file" : "/settings-file/murkdepth");
        home.write("settings-file", "not a folder");
    }
    const std::string err_path = home.path() + "/stderr.txt", boxes_path = home.path() + "/boxes.log";
    const int code = run_game({"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "MURKDEPTH_DATA=" + data.path(),
                               "MURKDEPTH_CONFIG=" + config, "XDG_DATA_HOME=" + home.path() + "/share",
                               "MURKDEPTH_DIALOG_LOG=" + boxes_path},
                              err_path);
    EXPECT_EQ(code, c.exit_code);

    const std::string err = read_file(err_path);
    std::vector<std::string> lines;
    for (size_t at = err.find(LINE_HEAD); at != std::string::npos; at = err.find(LINE_HEAD, at + 1))
        lines.push_back(err.substr(at, err.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 1u) << "stderr:\n" << err;
    for (const std::string& say : c.says) {
        const std::string want = replace_all(replace_all(say, "$DATA", data.path()), "$CONFIG", config);
        EXPECT_NE(lower(lines[0]).find(lower(want)), std::string::npos) << lines[0] << "\nlacks: " << want;
    }

    const std::string boxes = read_file(boxes_path);
    EXPECT_NE(boxes.find(INIT_BOX), std::string::npos) << "the shutdown's initialisation box:\n" << boxes;
    EXPECT_EQ(boxes.find("DirectX"), std::string::npos) << "no advice about what the program does not use:\n" << boxes;
    // The box names the cause too, as the line does.
    for (const std::string& say : c.says) {
        const std::string want = replace_all(replace_all(say, "$DATA", data.path()), "$CONFIG", config);
        EXPECT_NE(lower(boxes).find(lower(want)), std::string::npos) << boxes << "\nlacks: " << want;
    }
    if (c.box_also[0]) {
        EXPECT_NE(boxes.find(c.box_also), std::string::npos) << "the error list:\n" << boxes;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<start_failure_case>& i) {
                             std::string n;
                             for (const char* p = i.param.label; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// --data names the data folder before $MURKDEPTH_DATA (here a folder with a damaged pack), and
// the words of its folder's path are not read as the game's words.
TEST(DataOption, ComesBeforeTheEnvironment)
{
    temp_dir damaged, home;
    std::string pack = read_file(DEMO_PACK);
    ASSERT_GT(pack.size(), 4u);
    pack.resize(pack.size() / 2);
    damaged.write("GAMEDATA/PACK0.DAT", pack.data(), pack.size());
    const std::string demo = std::string(DEMO_PACK).substr(0, std::string(DEMO_PACK).rfind("/GAMEDATA"));
    const std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                          "MURKDEPTH_DATA=" + damaged.path(), "MURKDEPTH_CONFIG=" + home.path(),
                                          "XDG_DATA_HOME=" + home.path(), "MURKDEPTH_QUIT_AFTER_PASSES=2",
                                          "MURKDEPTH_DIALOG_LOG=" + home.path() + "/boxes.log"};
    const std::string err = home.path() + "/stderr.txt";
    EXPECT_EQ(run_game(env, err, {"--data", demo, "noad"}), 0) << read_file(err);
    EXPECT_EQ(run_game(env, err, {"noad", "--data=" + demo}), 0) << read_file(err);
    EXPECT_EQ(run_game(env, err, {"noad"}), 1);
    EXPECT_NE(read_file(err).find(damaged.path() + "/GAMEDATA/PACK0.DAT is damaged"), std::string::npos)
        << read_file(err);
}

// A display number no X server of this machine answers at (no socket, no lock file).
int free_display_number()
{
    const std::string sockets = read_file("/proc/net/unix");
    for (int n = 851; n < 1000; ++n) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(name.c_str(), F_OK) == 0 || access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 ||
            sockets.find(name + "\n") != std::string::npos)
            continue;
        return n;
    }
    return -1;
}

// Without a display the game says so on stderr and exits 1 at once (it used to wait for good);
// with SDL's dummy driver chosen it runs as ever.
TEST(NoDisplay, ExitsOneAndSaysSoUnlessADriverIsChosen)
{
    const int n = free_display_number();
    ASSERT_GT(n, 0) << "every display number is taken";
    temp_dir home;
    const std::string data = std::string(DEMO_PACK).substr(0, std::string(DEMO_PACK).rfind("/GAMEDATA"));
    const std::string unused = ":" + std::to_string(n);
    struct {
        const char* display;
        const char* driver;
        int code;
        std::string err;
    } cases[] = {
        {"", "", 1, "murkdepth: no display: DISPLAY is not set"},
        {unused.c_str(), "", 1, "murkdepth: no display: no X server answers at DISPLAY=" + unused},
        {unused.c_str(), "x11", 1, "murkdepth: no display: no X server answers at DISPLAY=" + unused},
        {unused.c_str(), "dummy", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("DISPLAY=") + c.display + " SDL_VIDEODRIVER=" + c.driver);
        const std::string err = home.path() + "/stderr.txt";
        const int code = run_game({std::string("DISPLAY=") + c.display, "WAYLAND_DISPLAY=",
                                   std::string("SDL_VIDEODRIVER=") + c.driver, "SDL_AUDIODRIVER=dummy",
                                   "MURKDEPTH_DATA=" + data, "MURKDEPTH_CONFIG=" + home.path(),
                                   "XDG_DATA_HOME=" + home.path(), "MURKDEPTH_QUIT_AFTER_PASSES=2",
                                   "MURKDEPTH_DIALOG_LOG=" + home.path() + "/boxes.log"},
                                  err, {"noad"});
        EXPECT_EQ(code, c.code) << read_file(err);
        if (c.code != 0) {
            EXPECT_EQ(read_file(err).rfind(c.err, 0), 0u) << read_file(err);
            EXPECT_EQ(line_count(read_file(err)), 1u) << read_file(err);
        } else {
            EXPECT_EQ(read_file(err).find("no display"), std::string::npos) << read_file(err);
        }
    }
}

// GNU conventions: --help and --version exit 0 and write nothing to stderr; an unknown option
// writes the usage to stderr and exits 2, before anything starts.
TEST(ProgramOptions, HelpVersionAndUnknownOptions)
{
    temp_dir home;
    struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
        {{"noad", "--no-such-option"}, 2, "murkdepth: unknown option --no-such-option\nUsage: murkdepth"},
        {{"--data"}, 2, "unknown option --data\nUsage:"},
        // A typed address that is no address: which, and why.
        {{"--connect", "198.18.0.256:2000"}, 2, "murkdepth: cannot join 198.18.0.256:2000: not an IPv4 address\n"},
        {{"--connect=[2001:db8::5"}, 2, "murkdepth: cannot join [2001:db8::5: a bracket not closed\n"},
        {{"--connect"}, 2, "unknown option --connect\nUsage:"},
    };
    for (auto& c : cases) {
        const std::string err = home.path() + "/stderr.txt";
        EXPECT_EQ(run_game({"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "MURKDEPTH_CONFIG=" + home.path()}, err,
                           c.args),
                  c.code)
            << c.args[0];
        if (c.err[0]) {
            EXPECT_NE(read_file(err).find(c.err), std::string::npos) << read_file(err);
        } else {
            EXPECT_EQ(read_file(err), "") << c.args[0];
        }
    }
}

// A refused join link or typed address is printed escaped (a terminal gets no control byte of it)
// and cut, with why it is refused; the game exits 2 before anything starts.
TEST(ProgramOptions, RefusedLinksAndAddressesArePrintedEscaped)
{
    temp_dir home;
    const std::string long_tail(400, '7');
    struct {
        std::vector<std::string> args;
        std::string err;  // the whole of stderr
    } cases[] = {
        {{"murkdepth://join/1.2.3.4:2000\n\x1b[31mred"},
         "murkdepth: murkdepth://join/1.2.3.4:2000\\x0a\\x1b[31mred is not a join link: text after the address "
         "(only ?level=L may follow it) (murkdepth://join/A.B.C.D:PORT)\n"},
        {{"murkdepth://join/1.2.3.4:99999"},
         "murkdepth: murkdepth://join/1.2.3.4:99999 is not a join link: port out of range (1-65535) "
         "(murkdepth://join/A.B.C.D:PORT)\n"},
        {{"murkdepth://join/1.2.3.4:2000/" + long_tail},
         "murkdepth: murkdepth://join/1.2.3.4:2000/" + long_tail.substr(0, 200 - 30) +
             "... is not a join link: too long (murkdepth://join/A.B.C.D:PORT)\n"},
        {{"--connect", "198.18.0.256:2000\x1b]0;title\x07"},
         "murkdepth: cannot join 198.18.0.256:2000\\x1b]0;title\\x07: not an IPv4 address\n"},
    };
    for (auto& c : cases) {
        const std::string err = home.path() + "/stderr.txt";
        EXPECT_EQ(run_game({"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "MURKDEPTH_CONFIG=" + home.path()}, err,
                           c.args),
                  2)
            << c.args[0];
        const std::string got = read_file(err);
        EXPECT_EQ(got, c.err);
        for (const char ch : got)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "a raw byte " << int(uint8_t(ch)) << " in " << got;
    }
}

} // namespace
