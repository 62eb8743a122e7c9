#include "shell/settings.h"

#include "net/kit/mplog.h"
#include "platform/dll.h"
#include "platform/net_timeouts.h"
#include "platform/settings.h"
#include "app/command_line.h"
#include "system/cmdline.h"
#include "shell/dlls.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The settings folder of each test is a fresh temporary folder.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        settings_defaults();
        // What a case before this one may have changed in the same process.
        settings_window_defaults(0, 0, 640, 480, 640, 480);
        network_mode = 0;
    }
    void TearDown() override
    {
        MPLogFileMaskSet(7);  // the kit's default file mask
        plat_settings_fail(0, 0);
        settings_set_window_hooks(nullptr);
        free_outside_dlls();
    }

    std::string file() const { return dir.path() + "/settings.ini"; }

    // The stored values by name, as their file lines.
    std::map<std::string, std::string> lines() const
    {
        std::map<std::string, std::string> out;
        std::string text = read_file(file());
        for (const auto& v : plat_settings_parse(text.data(), text.size()))
            out[v.name] = plat_settings_format({v}).substr(std::strlen("# murkdepth settings\n"));
        return out;
    }

    temp_dir dir;
};

// Every value read at start-up with its default, as written on a clean run.
const std::map<std::string, std::string> defaults = {
    {"WindowX", "WindowX=dword:0\n"},
    {"WindowY", "WindowY=dword:0\n"},
    {"WindowW", "WindowW=dword:640\n"},
    {"WindowH", "WindowH=dword:480\n"},
    {"Maximized", "Maximized=dword:0\n"},
    {"FullScreen", "FullScreen=dword:0\n"},
    {"LoRes", "LoRes=dword:1\n"},
    {"EnableCDMusic", "EnableCDMusic=dword:1\n"},
    {"EnableFx", "EnableFx=dword:1\n"},
    {"PrimaryFreq", "PrimaryFreq=dword:22050\n"},
    {"PrimaryBuffers", "PrimaryBuffers=dword:8\n"},
    {"iFxMessage", "iFxMessage=dword:0\n"},
    {"iMenuBack", "iMenuBack=dword:0\n"},
    {"iForceFeedback", "iForceFeedback=dword:0\n"},
    {"EnableForceFeedback", "EnableForceFeedback=dword:0\n"},
    {"iAutoCamera", "iAutoCamera=dword:0\n"},
    {"EnableLightMode", "EnableLightMode=binary:00\n"},
    {"iBc3dShips", "iBc3dShips=binary:00\n"},
    {"ShipColor", "ShipColor=binary:00\n"},
    {"MyShipType", "MyShipType=binary:00\n"},
    {"ChatKey", "ChatKey=binary:14\n"},
    {"MyServerName", "MyServerName=sz:murk-depth\n"},
    {"ShipName", "ShipName=sz:player\n"},
    {"axiskeys", "axiskeys=binary:00 cb cd 00 00 c8 d0 00 01 2a 00 00 01 38 00 00 01 38 00 00 00 1e 2c 00\n"},
    {"buttkeys", "buttkeys=binary:00 1d 00 00 00 39 00 00 00 29 2a 00 00 29 00 2a 00 10 00 00 00 11 00 00\n"},
    {"misckeys", "misckeys=binary:00 20 00 00 00 26 00 00 00 13 00 00 00 16 00 00 00 1f 00 00 00 2e 00 00 "
                 "00 12 00 00 00 23 00 00\n"},
    {"HighScoreName",
     "HighScoreName=binary:"
     "70 6c 61 79 65 72 31 00 00 00 00 00 00 00 00 00 70 6c 61 79 65 72 32 00 00 00 00 00 00 00 00 00 "
     "70 6c 61 79 65 72 33 00 00 00 00 00 00 00 00 00 70 6c 61 79 65 72 34 00 00 00 00 00 00 00 00 00 "
     "70 6c 61 79 65 72 35 00 00 00 00 00 00 00 00 00 70 6c 61 79 65 72 36 00 00 00 00 00 00 00 00 00 "
     "70 6c 61 79 65 72 37 00 00 00 00 00 00 00 00 00 70 6c 61 79 65 72 38 00 00 00 00 00 00 00 00 00 "
     "70 6c 61 79 65 72 39 00 00 00 00 00 00 00 00 00 70 6c 61 79 65 72 31 30 00 00 00 00 00 00 00 00\n"},
    {"HighScorePoint", "HighScorePoint=binary:10 27 00 00 28 23 00 00 40 1f 00 00 58 1b 00 00 70 17 00 00 "
                       "88 13 00 00 a0 0f 00 00 b8 0b 00 00 d0 07 00 00 e8 03 00 00\n"},
    {"Tracks", "Tracks=binary:01 02 03 04 05 06 07 08 00 00 00 00 00 00\n"},
    {"TrackNums", "TrackNums=binary:08\n"},
    {"TickerSiteGame", "TickerSiteGame=sz:www.murkdepth.example\n"},
    {"TickerSiteMakers", "TickerSiteMakers=sz:www.velmora.example / www.corvane.example\n"},
    // Beyond the game's own values: the window scale (the largest that fits) and sharp pixels
    // smoothed only between whole multiples.
    {"WindowScale", "WindowScale=dword:4\n"},
    {"ScaleFilter", "ScaleFilter=dword:2\n"},
    // Menu options the game itself never kept: stereo as it comes, voices on, the highest force
    // power, the mouse's scale 4 (in thousandths), not inverted.
    {"SwapStereo", "SwapStereo=dword:0\n"},
    {"Voices", "Voices=dword:1\n"},
    {"ForcePower", "ForcePower=dword:10000\n"},
    {"MouseScaleX", "MouseScaleX=dword:4000\n"},
    {"MouseScaleY", "MouseScaleY=dword:4000\n"},
};

TEST_F(SettingsTest, CleanRunWritesEveryValueWithItsDefault)
{
    ASSERT_EQ(defaults.size(), size_t(SETTINGS_READ_COUNT + SETTINGS_EXTRA_COUNT));
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(lines(), defaults);
}

TEST_F(SettingsTest, WindowDefaultsComeFromTheCreatedWindow)
{
    settings_window_defaults(30, 40, 648, 512, 640, 480);
    ASSERT_EQ(settings_load(), 1);
    auto l = lines();
    EXPECT_EQ(l["WindowX"], "WindowX=dword:30\n");
    EXPECT_EQ(l["WindowY"], "WindowY=dword:40\n");
    EXPECT_EQ(l["WindowW"], "WindowW=dword:648\n");
    EXPECT_EQ(l["WindowH"], "WindowH=dword:512\n");
}

TEST_F(SettingsTest, StoredValuesAreKeptOnTheNextRun)
{
    ASSERT_EQ(settings_load(), 1);
    // Change every value in memory, save all groups, then start again from the defaults.
    WindowX = -8;
    WindowY = 12;
    WindowW = 800;
    WindowH = 600;
    full_screen = true;
    LoRes = false;
    EnableCDMusic = false;
    EnableFx = false;
    PrimaryFreq = 44100;
    PrimaryBuffers = 16;
    iFxMessage = true;
    menu_backdrop = true;
    iForceFeedback = true;
    EnableForceFeedback = true;
    iAutoCamera = true;
    EnableLightMode = 1;
    iBc3dShips = 1;
    ShipColor = 7;
    MyShipType = 1;
    ChatKey = 0x2E;
    std::strcpy(MyServerName, "deep-host");
    std::strcpy(ShipName, "Nautilus");
    axis_bindings[5] = {2, 0, 1, 0};
    button_bindings[0] = {1, 0, 3, 0};
    misc_bindings[7] = {2, 1, 0, 0};
    std::strcpy(HighScoreName[0], "champion");
    HighScorePoint[0] = 123456;
    Tracks[8] = 9;
    TrackNums = 9;
    for (int g = 0; g < 4; ++g)
        ASSERT_EQ(settings_save(g), 1);
    std::string saved = read_file(file());

    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(read_file(file()), saved);  // nothing was missing, nothing rewritten
    EXPECT_EQ(WindowX, -8);
    EXPECT_EQ(WindowY, 12);
    EXPECT_EQ(WindowW, 800);
    EXPECT_EQ(WindowH, 600);
    EXPECT_TRUE(full_screen);
    EXPECT_FALSE(LoRes);
    EXPECT_FALSE(EnableCDMusic);
    EXPECT_FALSE(EnableFx);
    EXPECT_EQ(PrimaryFreq, 44100);
    EXPECT_EQ(PrimaryBuffers, 16);
    EXPECT_TRUE(iFxMessage);
    EXPECT_TRUE(menu_backdrop);
    EXPECT_TRUE(iForceFeedback);
    EXPECT_TRUE(EnableForceFeedback);
    EXPECT_TRUE(iAutoCamera);
    EXPECT_EQ(EnableLightMode, 1);
    EXPECT_EQ(iBc3dShips, 1);
    EXPECT_EQ(ShipColor, 7);
    EXPECT_EQ(MyShipType, 1);
    EXPECT_EQ(ChatKey, 0x2E);
    EXPECT_STREQ(MyServerName, "deep-host");
    EXPECT_STREQ(ShipName, "Nautilus");
    EXPECT_EQ(axis_bindings[5].kind, 2);
    EXPECT_EQ(axis_bindings[5].b, 1);
    EXPECT_EQ(button_bindings[0].b, 3);
    EXPECT_EQ(misc_bindings[7].a, 1);
    EXPECT_STREQ(HighScoreName[0], "champion");
    EXPECT_EQ(HighScorePoint[0], 123456);
    EXPECT_EQ(Tracks[8], 9);
    EXPECT_EQ(TrackNums, 9);
}

struct damage_case {
    const char* label;
    const char* stored;    // the damaged line(s) in an otherwise complete file
    const char* name;      // the value that falls back
};

const damage_case damage_cases[] = {
    {"deleted value", "", "LoRes"},
    {"wrong type", "LoRes=sz:1\n", "LoRes"},
    {"dword as binary", "PrimaryFreq=binary:44 ac 00 00\n", "PrimaryFreq"},
    {"unparsable number", "PrimaryFreq=dword:fast\n", "PrimaryFreq"},
    {"number too big", "PrimaryFreq=dword:99999999999\n", "PrimaryFreq"},
    {"byte stored as dword", "EnableLightMode=dword:1\n", "EnableLightMode"},
    {"byte of two bytes", "ChatKey=binary:2e 00\n", "ChatKey"},
    {"short block", "axiskeys=binary:01 02 03 04\n", "axiskeys"},
    {"long block", "Tracks=binary:09 02 03 04 05 06 07 08 00 00 00 00 00 00 00\n", "Tracks"},
    {"empty block", "HighScorePoint=binary:\n", "HighScorePoint"},
    {"name of 16 characters", "ShipName=sz:0123456789abcdef\n", "ShipName"},
    {"bad escape", "MyServerName=sz:host\\q\n", "MyServerName"},
    {"truncated last line", "misckeys=binary:01 20 00", "misckeys"},
    {"site of 64 characters",
     "TickerSiteGame=sz:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n", "TickerSiteGame"},
};

class SettingsDamageTest : public SettingsTest, public ::testing::WithParamInterface<damage_case> {};

TEST_P(SettingsDamageTest, BadValueFallsBackToItsDefaultAndIsWrittenBack)
{
    const damage_case& c = GetParam();
    std::string text;
    for (const auto& [name, line] : defaults)
        if (name != c.name)
            text += line;
    text += c.stored;
    dir.write("settings.ini", text);

    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(lines(), defaults) << c.label;
    // Memory holds the defaults too: saving every group into an empty file writes them.
    dir.write("settings.ini", "");
    for (int g = 0; g < 4; ++g)
        ASSERT_EQ(settings_save(g), 1);
    auto saved = lines();
    saved.erase("UseVideoHardware");
    saved.erase("Enable3DFx");
    // The ticker's sites are read only: no group writes them.
    auto expected = defaults;
    expected.erase("TickerSiteGame");
    expected.erase("TickerSiteMakers");
    // Nor the scale filter, which only the player changes in the file.
    expected.erase("ScaleFilter");
    EXPECT_EQ(saved, expected) << c.label;
    EXPECT_STREQ(TickerSiteGame, "www.murkdepth.example") << c.label;
    EXPECT_STREQ(TickerSiteMakers, "www.velmora.example / www.corvane.example") << c.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsDamageTest, ::testing::ValuesIn(damage_cases),
                         [](const auto& info) {
                             std::string n = info.param.label;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(SettingsTest, GarbageFileGivesEveryDefault)
{
    std::string junk;
    for (int i = 0; i < 4096; ++i)
        junk += char((i * 131 + 7) & 0xFF);
    dir.write("settings.ini", junk);
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(lines(), defaults);
}

size_t line_count(const std::string& text);

// A file damaged by hand and by stray bytes comes back clean: each bad value named once on
// stderr and written with its default where it stood, the bytes that are no settings dropped with
// one line saying so, and a second start finds nothing to say or change.
TEST_F(SettingsTest, DamagedFileComesBackCleanWithEachBadValueNamedOnce)
{
    struct bad_case {
        const char* line;
        const char* name;
        std::string written;  // the line the file must hold for it afterwards
    };
    const net_timeouts_record net_defaults;
    const bad_case bad[] = {
        {"WindowY=dword:abc\n", "WindowY", defaults.at("WindowY")},
        {"PrimaryFreq = dword : 22k\n", "PrimaryFreq", defaults.at("PrimaryFreq")},
        {"LoRes=sz:1\n", "LoRes", defaults.at("LoRes")},
        {"ChatKey=binary:2e 00\n", "ChatKey", defaults.at("ChatKey")},
        {"ShipName=sz:bad\\qescape\n", "ShipName", defaults.at("ShipName")},
        {"WindowScale=dword:9\n", "WindowScale", defaults.at("WindowScale")},
        {"ScaleFilter=dword:-3\n", "ScaleFilter", defaults.at("ScaleFilter")},
        {"ForcePower=dword:20000\n", "ForcePower", defaults.at("ForcePower")},
        {"MouseScaleY=dword:-9000\n", "MouseScaleY", defaults.at("MouseScaleY")},
        {"NetJoinSilenceMs=dword:soon\n", "NetJoinSilenceMs",
         "NetJoinSilenceMs=dword:" + std::to_string(net_defaults.join_silence_ms) + "\n"},
        {"NetKitUnprovenMs=dword:5\n", "NetKitUnprovenMs",
         "NetKitUnprovenMs=dword:" + std::to_string(net_defaults.kit_unproven_ms) + "\n"},
    };
    std::string text = "# murkdepth settings\n";
    for (const auto& [name, line] : defaults)
        if (std::none_of(std::begin(bad), std::end(bad), [&](const bad_case& b) { return name == b.name; }))
            text += line;
    for (const bad_case& b : bad)
        text += b.line;
    // Stray bytes: no newline among them, then a few lines of them.
    std::string stray;
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        char c = char((seed >> 16) & 0xFF);
        stray += (c == '\n' || c == '=') ? '\x01' : c;
        if (i % 700 == 699)
            stray += '\n';
    }
    text += stray + "\n";
    dir.write("settings.ini", text);

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(settings_load(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string after = read_file(file());
    for (const bad_case& b : bad) {
        SCOPED_TRACE(b.line);
        // Named once, on its own line.
        size_t count = 0;
        for (size_t at = err.find(std::string(": ") + b.name); at != std::string::npos;
             at = err.find(std::string(": ") + b.name, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << err;
        // Its default in the file, once.
        EXPECT_NE(after.find("\n" + b.written), std::string::npos) << after;
        EXPECT_EQ(after.find(std::string("\n") + b.name + "="), after.rfind(std::string("\n") + b.name + "=")) << after;
    }
    EXPECT_NE(err.find("no settings dropped"), std::string::npos) << err;
    EXPECT_EQ(line_count(err), std::size(bad) + 1) << err;
    // Every line of the file is a comment or a value as written by hand would read: a name, "=",
    // a type and printable text.
    size_t from = 0;
    while (from < after.size()) {
        const size_t nl = after.find('\n', from);
        ASSERT_NE(nl, std::string::npos) << "the last line has no end";
        const std::string line = after.substr(from, nl - from);
        from = nl + 1;
        for (char c : line)
            ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "a byte that is no text: " << line;
        if (line.rfind("# ", 0) == 0)
            continue;
        const size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        const std::string type = line.substr(eq + 1, line.find(':', eq) - eq - 1);
        EXPECT_TRUE(type == "dword" || type == "binary" || type == "sz") << line;
    }
    // The next start says nothing and leaves the file as it is.
    settings_defaults();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(file()), after);
}

// The start's read of the file sets the network's time-outs too: a good one is taken, a bad one
// named and replaced by its default, a missing one left out of the file.
TEST_F(SettingsTest, TimeOutsAreTakenByTheStartsRead)
{
    const net_timeouts_record net_defaults;
    dir.write("settings.ini", "NetJoinSilenceMs=dword:1500\nNetKitUnprovenMs=dword:5\n");
    net_timeouts.dplay_keepalive_ms = 7;  // a value from before the start
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(settings_load(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(net_timeouts.join_silence_ms, 1500u);
    EXPECT_EQ(net_timeouts.kit_unproven_ms, net_defaults.kit_unproven_ms);
    EXPECT_EQ(net_timeouts.dplay_keepalive_ms, net_defaults.dplay_keepalive_ms);
    EXPECT_NE(err.find(": NetKitUnprovenMs=5 is out of range"), std::string::npos) << err;
    EXPECT_EQ(line_count(err), 1u) << err;
    auto l = lines();
    EXPECT_EQ(l["NetJoinSilenceMs"], "NetJoinSilenceMs=dword:1500\n");
    EXPECT_EQ(l["NetKitUnprovenMs"], "NetKitUnprovenMs=dword:" + std::to_string(net_defaults.kit_unproven_ms) + "\n");
    for (int i = 0; i < NET_TIMEOUT_ROWS; ++i) {
        const std::string name = net_timeout_rows[i].name;
        if (name != "NetJoinSilenceMs" && name != "NetKitUnprovenMs") {
            EXPECT_EQ(l.count(name), 0u) << name;
        }
    }
    net_timeouts = {};
}

TEST_F(SettingsTest, NameOfFifteenCharactersIsKept)
{
    dir.write("settings.ini", "ShipName=sz:0123456789abcde\n");
    ASSERT_EQ(settings_load(), 1);
    EXPECT_STREQ(ShipName, "0123456789abcde");
}

TEST_F(SettingsTest, TickerSitesAreReadFromTheFile)
{
    dir.write("settings.ini", "TickerSiteGame=sz:news.example\nTickerSiteMakers=sz:a.example / b.example\n");
    ASSERT_EQ(settings_load(), 1);
    EXPECT_STREQ(TickerSiteGame, "news.example");
    EXPECT_STREQ(TickerSiteMakers, "a.example / b.example");
}

TEST_F(SettingsTest, HallOfFameNamesEndWithinSixteenBytes)
{
    std::string line = "HighScoreName=binary:";
    for (int i = 0; i < 160; ++i)
        line += " 41";
    dir.write("settings.ini", line + "\n");
    ASSERT_EQ(settings_load(), 1);
    for (const auto& name : HighScoreName)
        EXPECT_EQ(std::strlen(name), 15u);
}

TEST_F(SettingsTest, SettingsFolderThatCannotBeCreatedFailsTheLoad)
{
    dir.write("plain-file", "x");
    ::setenv("MURKDEPTH_CONFIG", (dir.path() + "/plain-file/sub").c_str(), 1);
    EXPECT_EQ(settings_load(), 0);
    EXPECT_EQ(settings_folder_error(), ENOTDIR);
    EXPECT_EQ(settings_save(1), 0);
}

TEST_F(SettingsTest, LoadRemovesTheTemporaryFileOfAWriteKilledBeforeItsRename)
{
    // A pid no process has: above the system's largest.
    const std::string stale = "settings.ini.tmp.2147483647";
    dir.write(stale, "half a file");
    ASSERT_EQ(settings_load(), 1);
    EXPECT_NE(::access((dir.path() + "/" + stale).c_str(), F_OK), 0);
    EXPECT_EQ(settings_folder_error(), 0);
}

TEST_F(SettingsTest, SaveWithoutTheFileFails)
{
    EXPECT_EQ(settings_save(1), 0);
}

// Lines of text and how many there are.
size_t line_count(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// A settings file that exists but cannot be read: one line on stderr naming it and the reason,
// the defaults for this run, and the file left as it is even once it can be read again.
struct unreadable_case {
    const char* label;
    int error;
    bool needs_non_root;
};

const unreadable_case unreadable_cases[] = {
    {"no read permission", EACCES, true},
    {"a folder in its place", EISDIR, false},
    {"a failing read", EIO, false},
};

class SettingsUnreadableTest : public SettingsTest, public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(SettingsUnreadableTest, RunsWithDefaultsSaysWhyAndNeverWritesTheFile)
{
    const unreadable_case& c = GetParam();
    if (c.needs_non_root && ::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const std::string stored = "ShipName=sz:captain\nLoRes=dword:0\n";
    if (c.error == EISDIR)
        ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
    else
        dir.write("settings.ini", stored);
    if (c.error == EACCES) {
        ASSERT_EQ(::chmod(file().c_str(), 0), 0);
    }
    if (c.error == EIO)
        plat_settings_fail(EIO, 0);

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(settings_load(), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(ShipName, "player");
    EXPECT_TRUE(LoRes);
    EXPECT_EQ(line_count(err), 1u) << err;
    EXPECT_NE(err.find(file()), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(c.error)), std::string::npos) << err;

    // Readable again later in the run: still never written.
    plat_settings_fail(0, 0);
    ::chmod(file().c_str(), 0644);
    std::strcpy(ShipName, "changed");
    for (int g = 0; g < 4; ++g)
        EXPECT_EQ(settings_save(g), 0) << g;
    if (c.error == EISDIR)
        EXPECT_TRUE(std::filesystem::is_directory(file()));
    else
        EXPECT_EQ(read_file(file()), stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsUnreadableTest, ::testing::ValuesIn(unreadable_cases),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param.label; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p)))
                                     n += *p;
                             return n;
                         });

TEST_F(SettingsTest, LargeFileKeepsValuesStoredPastAMegabyte)
{
    std::string text;
    while (text.size() < (3u << 20))
        text += "# a comment line to make the file large\n";
    text += "ShipName=sz:captain\nLoRes=dword:0\n";
    dir.write("settings.ini", text);
    ASSERT_EQ(settings_load(), 1);
    EXPECT_STREQ(ShipName, "captain");
    EXPECT_FALSE(LoRes);
    auto l = lines();
    EXPECT_EQ(l["ShipName"], "ShipName=sz:captain\n");
    EXPECT_EQ(l["LoRes"], "LoRes=dword:0\n");
}

// Saves that cannot be written report it once a run, with the reason.
TEST_F(SettingsTest, WriteFailureIsReportedOnceWithItsReason)
{
    struct write_case {
        int error;
        bool injected;  // else the temporary file's name is taken by a folder
    };
    for (const write_case& c : {write_case{ENOSPC, true}, write_case{EISDIR, false}}) {
        settings_defaults();
        std::filesystem::remove_all(file() + ".tmp." + std::to_string(::getpid()));
        std::filesystem::remove(file());
        ASSERT_EQ(settings_load(), 1);
        if (c.injected)
            plat_settings_fail(0, c.error);
        else
            ASSERT_EQ(::mkdir((file() + ".tmp." + std::to_string(::getpid())).c_str(), 0755), 0);
        ::testing::internal::CaptureStderr();
        for (int g = 0; g < 4; ++g)
            EXPECT_EQ(settings_save(g), 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        plat_settings_fail(0, 0);
        EXPECT_EQ(line_count(err), 1u) << err;
        EXPECT_NE(err.find(file()), std::string::npos) << err;
        EXPECT_NE(err.find(std::strerror(c.error)), std::string::npos) << err;
    }
}

// A scale or filter this build does not know is read as the default; the known ones are kept.
TEST_F(SettingsTest, UnknownWindowScaleOrFilterReadsAsTheDefault)
{
    struct {
        const char* text;
        int32_t scale, filter;
    } cases[] = {
        {"WindowScale=dword:2\nScaleFilter=dword:1\n", 2, SCALE_FILTER_SMOOTH},
        {"WindowScale=dword:0\nScaleFilter=dword:0\n", WINDOW_SCALE_OWN, SCALE_FILTER_SHARP},
        {"WindowScale=dword:3\nScaleFilter=dword:2\n", 3, SCALE_FILTER_SHARP_LINEAR},
        {"WindowScale=dword:9\nScaleFilter=dword:7\n", WINDOW_SCALE_FIT, SCALE_FILTER_SHARP_LINEAR},
        {"WindowScale=dword:4294967295\nScaleFilter=dword:4294967295\n", WINDOW_SCALE_FIT, SCALE_FILTER_SHARP_LINEAR},
    };
    for (const auto& c : cases) {
        settings_defaults();
        dir.write("settings.ini", c.text);
        ASSERT_EQ(settings_load(), 1);
        EXPECT_EQ(WindowScale, c.scale) << c.text;
        EXPECT_EQ(ScaleFilter, c.filter) << c.text;
    }
}

// Values that read but are out of their range, written above a signed dword, or set twice: what
// the run uses, what the file holds afterwards, and whether stderr names each line given. The
// rest of the file holds every other value with its default.
TEST_F(SettingsTest, OutOfRangeAndDuplicatedValuesAreRepairedAndNamed)
{
    struct range_case {
        const char* stored;  // the value's line(s)
        const char* name;
        int64_t (*used)();   // the value the run uses
        int64_t expect_used;
        const char* written; // the value's line in the file afterwards
        const char* named;   // the stored lines stderr names, each once ("" none)
    };
    auto freq = [] { return int64_t(PrimaryFreq); };
    auto buffers = [] { return int64_t(PrimaryBuffers); };
    auto window_x = [] { return int64_t(WindowX); };
    auto window_w = [] { return int64_t(WindowW); };
    auto window_h = [] { return int64_t(WindowH); };
    auto tracks = [] { return int64_t(TrackNums); };
    auto colour = [] { return int64_t(ShipColor); };
    auto scale = [] { return int64_t(WindowScale); };
    const range_case cases[] = {
        {"PrimaryFreq=dword:44100\n", "PrimaryFreq", freq, 44100, "PrimaryFreq=dword:44100\n", ""},
        {"PrimaryFreq=dword:1\n", "PrimaryFreq", freq, 22050, "PrimaryFreq=dword:22050\n", "PrimaryFreq=dword:1\n"},
        {"PrimaryFreq=dword:4000000000\n", "PrimaryFreq", freq, 22050, "PrimaryFreq=dword:22050\n",
         "PrimaryFreq=dword:4000000000\n"},
        {"PrimaryBuffers=dword:999999\n", "PrimaryBuffers", buffers, 8, "PrimaryBuffers=dword:8\n",
         "PrimaryBuffers=dword:999999\n"},
        {"PrimaryBuffers=dword:-8\n", "PrimaryBuffers", buffers, 8, "PrimaryBuffers=dword:8\n",
         "PrimaryBuffers=dword:-8\n"},
        {"PrimaryBuffers=dword:16\n", "PrimaryBuffers", buffers, 16, "PrimaryBuffers=dword:16\n", ""},
        // A place off the screen is a place: the window is kept on a display where it opens.
        {"WindowX=dword:-5000\n", "WindowX", window_x, -5000, "WindowX=dword:-5000\n", ""},
        {"WindowX=dword:4294962296\n", "WindowX", window_x, 0, "WindowX=dword:0\n", "WindowX=dword:4294962296\n"},
        {"WindowX=dword:100000\n", "WindowX", window_x, 0, "WindowX=dword:0\n", "WindowX=dword:100000\n"},
        {"WindowW=dword:-640\n", "WindowW", window_w, 640, "WindowW=dword:640\n", "WindowW=dword:-640\n"},
        {"WindowW=dword:2000000\n", "WindowW", window_w, 640, "WindowW=dword:640\n", "WindowW=dword:2000000\n"},
        {"WindowH=dword:0\n", "WindowH", window_h, 480, "WindowH=dword:480\n", "WindowH=dword:0\n"},
        {"WindowH=dword:1200\n", "WindowH", window_h, 1200, "WindowH=dword:1200\n", ""},
        {"TrackNums=binary:ff\n", "TrackNums", tracks, 8, "TrackNums=binary:08\n", "TrackNums=binary:ff\n"},
        {"TrackNums=binary:0e\n", "TrackNums", tracks, 14, "TrackNums=binary:0e\n", ""},
        {"ShipColor=binary:10\n", "ShipColor", colour, 0, "ShipColor=binary:00\n", "ShipColor=binary:10\n"},
        {"ShipColor=binary:0f\n", "ShipColor", colour, 15, "ShipColor=binary:0f\n", ""},
        {"WindowScale=dword:4294967295\n", "WindowScale", scale, WINDOW_SCALE_FIT, "WindowScale=dword:4\n",
         "WindowScale=dword:4294967295\n"},
        // Set twice: the later line counts, the earlier is named and dropped, whatever it held.
        {"PrimaryFreq=dword:1\nPrimaryFreq=dword:44100\n", "PrimaryFreq", freq, 44100, "PrimaryFreq=dword:44100\n",
         "PrimaryFreq=dword:1\n"},
        {"PrimaryFreq=dword:11025\nPrimaryFreq=dword:1\n", "PrimaryFreq", freq, 22050, "PrimaryFreq=dword:22050\n",
         "PrimaryFreq=dword:11025\nPrimaryFreq=dword:1\n"},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.stored);
        settings_defaults();
        settings_window_defaults(0, 0, 640, 480, 640, 480);
        std::string text;
        for (const auto& [name, line] : defaults)
            if (name != c.name)
                text += line;
        text += c.stored;
        dir.write("settings.ini", text);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(settings_load(), 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.used(), c.expect_used);
        EXPECT_EQ(lines()[c.name], c.written);
        const std::string after = read_file(file());
        EXPECT_EQ(after.find(std::string(c.name) + "="), after.rfind(std::string(c.name) + "=")) << "written once";
        if (!c.named[0]) {
            EXPECT_EQ(err, "");
            continue;
        }
        // Each line named once, as it was written (never as the number it wrapped to).
        const std::string stored = c.named;
        size_t lines_named = 0;
        for (size_t from = 0, nl; (nl = stored.find('\n', from)) != std::string::npos; from = nl + 1) {
            const std::string line = stored.substr(from, nl - from);
            EXPECT_NE(err.find(": " + line + " is "), std::string::npos) << err;
            ++lines_named;
        }
        EXPECT_EQ(line_count(err), lines_named) << err;
        // The next start has nothing to say.
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(settings_load(), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

struct group_case {
    int group;
    std::set<std::string> names;
};

const group_case group_cases[] = {
    {0, {"WindowX", "WindowY", "WindowW", "WindowH", "Maximized", "WindowScale"}},
    {1, {"FullScreen", "UseVideoHardware", "LoRes", "Enable3DFx", "EnableLightMode", "iMenuBack", "iBc3dShips",
         "EnableCDMusic", "EnableFx", "PrimaryFreq", "PrimaryBuffers", "iForceFeedback", "EnableForceFeedback",
         "iAutoCamera", "ChatKey", "axiskeys", "buttkeys", "misckeys", "HighScoreName", "HighScorePoint", "Tracks",
         "TrackNums", "SwapStereo", "Voices", "ForcePower", "MouseScaleX", "MouseScaleY"}},
    {2, {"iFxMessage"}},
    {3, {"ShipColor", "MyShipType", "MyServerName", "ShipName"}},
    {4, {}},
    {-1, {}},
};

TEST_F(SettingsTest, EachGroupWritesItsValues)
{
    for (const group_case& c : group_cases) {
        dir.write("settings.ini", "");
        EXPECT_EQ(settings_save(c.group), 1);
        std::set<std::string> written;
        for (const auto& [name, line] : lines())
            written.insert(name);
        EXPECT_EQ(written, c.names) << "group " << c.group;
    }
}

TEST_F(SettingsTest, WrittenOnlyValuesStartAsTheRunSetsThem)
{
    dir.write("settings.ini", "UseVideoHardware=dword:0\nEnable3DFx=binary:01\n");
    ASSERT_EQ(settings_load(), 1);
    EXPECT_TRUE(UseVideoHardware);  // never read back
    ASSERT_EQ(settings_save(1), 1);
    auto l = lines();
    EXPECT_EQ(l["UseVideoHardware"], "UseVideoHardware=dword:1\n");
    EXPECT_EQ(l["Enable3DFx"], "Enable3DFx=binary:00\n");
}

bool fake_maximized_state = false;
bool fake_maximized() { return fake_maximized_state; }
bool fake_rect(int32_t r[4])
{
    r[0] = 10;
    r[1] = 20;
    r[2] = 650;
    r[3] = 500;
    return true;
}
const settings_window_hooks fake_hooks{fake_maximized, fake_rect};

TEST_F(SettingsTest, GroupZeroWhileMaximisedWritesOnlyMaximized)
{
    dir.write("settings.ini", "WindowX=dword:100\nWindowY=dword:50\nWindowW=dword:648\nWindowH=dword:512\n"
                              "Maximized=dword:0\n");
    settings_set_window_hooks(&fake_hooks);
    WindowX = 555;
    fake_maximized_state = true;
    ASSERT_EQ(settings_save(0), 1);
    auto l = lines();
    EXPECT_EQ(l["Maximized"], "Maximized=dword:1\n");
    EXPECT_EQ(l["WindowX"], "WindowX=dword:100\n");
    EXPECT_EQ(l["WindowW"], "WindowW=dword:648\n");
    EXPECT_TRUE(Maximized);

    fake_maximized_state = false;
    ASSERT_EQ(settings_save(0), 1);
    l = lines();
    EXPECT_EQ(l["Maximized"], "Maximized=dword:0\n");
    EXPECT_EQ(l["WindowX"], "WindowX=dword:10\n");
    EXPECT_EQ(l["WindowY"], "WindowY=dword:20\n");
    EXPECT_EQ(l["WindowW"], "WindowW=dword:640\n");
    EXPECT_EQ(l["WindowH"], "WindowH=dword:480\n");
}

TEST_F(SettingsTest, LobbyNameReachesShipNameForTheSessionOnly)
{
    // The lobby library answers from its own settings file in the same folder.
    dir.write("lobby.ini", "PlayerName=sz:Captain Nemo of the Deep\nServerAddress=sz:udp/127.0.0.1/2000\n");
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(parse_command_line("vext"), 1);
    ASSERT_EQ(network_mode, 1);
    ASSERT_EQ(bind_outside_dlls(), 1);
    ASSERT_EQ(settings_load(), 1);
    EXPECT_STREQ(ShipName, "Captain Nemo of");  // 15 characters and the NUL
    EXPECT_EQ(lines()["ShipName"], "ShipName=sz:player\n");
    EXPECT_EQ(MPLogFileMaskSet(3), 3u);  // the kit's error log, started for the lobby (file mask 3)
}

TEST_F(SettingsTest, WithoutLobbyModeTheStoredNameStays)
{
    dir.write("lobby.ini", "PlayerName=sz:Lobby\n");
    dir.write("settings.ini", "ShipName=sz:Stored\n");
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    ASSERT_EQ(settings_load(), 1);
    EXPECT_STREQ(ShipName, "Stored");
    EXPECT_EQ(MPLogFileMaskSet(7), 7u);  // the kit's error log was not started (default mask 7)
}

} // namespace
