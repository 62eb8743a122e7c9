// The network's time-outs: `--timeout NAME=MS` and the settings file's values set them within
// their ranges; anything else is refused with the reason and leaves the default.
#include "platform/net_timeouts.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

struct NetTimeoutsTest : ::testing::Test {
    void SetUp() override { net_timeouts = {}; }
    void TearDown() override { net_timeouts = {}; }
};

TEST_F(NetTimeoutsTest, OptionsSetAValueInRangeAndRefuseTheRestWithTheReason)
{
    struct row {
        const char* text;
        bool ok;
        uint32_t join_silence_ms;  // afterwards
        const char* why;           // part of the reason when refused
    } rows[] = {
        {"NetJoinSilenceMs=2500", true, 2500, ""},
        {"netjoinsilencems=100", true, 100, ""},  // names match in any case, the lowest value
        {"NetJoinSilenceMs=600000", true, 600000, ""},
        {"NetJoinSilenceMs=99", false, 10000, "out of range (100-600000 ms)"},
        {"NetJoinSilenceMs=600001", false, 10000, "out of range"},
        {"NetJoinSilenceMs=0", false, 10000, "out of range"},
        {"NetJoinSilenceMs=99999999999", false, 10000, "not a number"},
        {"NetJoinSilenceMs=-5", false, 10000, "not a number"},
        {"NetJoinSilenceMs=1e3", false, 10000, "not a number"},
        {"NetJoinSilenceMs=", false, 10000, "not a number"},
        {"NetJoinSilenceMs", false, 10000, "not a number"},
        {"NetJoinSilence=2500", false, 10000, "unknown time-out \"NetJoinSilence\""},
        {"=2500", false, 10000, "unknown time-out"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        net_timeouts = {};
        std::string why;
        EXPECT_EQ(net_timeout_option(r.text, &why), r.ok);
        EXPECT_EQ(net_timeouts.join_silence_ms, r.join_silence_ms);
        if (r.ok)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
}

// Every row can be set through its name, and reaches its own field only.
TEST_F(NetTimeoutsTest, EachNameSetsItsOwnField)
{
    for (int i = 0; i < NET_TIMEOUT_ROWS; ++i) {
        const net_timeout_row& r = net_timeout_rows[i];
        SCOPED_TRACE(r.name);
        net_timeouts = {};
        const std::string text = std::string(r.name) + "=" + std::to_string(r.max_ms);
        ASSERT_TRUE(net_timeout_option(text.c_str(), nullptr));
        for (int j = 0; j < NET_TIMEOUT_ROWS; ++j)
            EXPECT_EQ(net_timeouts.*net_timeout_rows[j].field,
                      i == j ? r.max_ms : net_timeouts_record{}.*net_timeout_rows[j].field)
                << net_timeout_rows[j].name;
    }
}

TEST_F(NetTimeoutsTest, TickBoundsRoundUpToWholeTicks)
{
    const uint32_t cases[][2] = {{9000, 90}, {9001, 91}, {9099, 91}, {100, 1}, {1, 1}, {0, 0}, {4294967295u, 42949673}};
    for (const auto& c : cases)
        EXPECT_EQ(net_timeout_ticks(c[0]), c[1]) << c[0];
}

// The time-outs' part of a start's read of the settings file at `path` (a missing one opens empty).
std::vector<std::string> net_timeouts_load(const std::string& path)
{
    plat_settings_key key;
    if (!plat_settings_open(key, path, true))
        return {"cannot open " + path};
    std::vector<std::string> said = net_timeouts_read(key);
    plat_settings_close(key);
    return said;
}

TEST_F(NetTimeoutsTest, SettingsFileSetsGoodValuesAndReplacesBadOnesByTheirDefaults)
{
    temp_dir dir;
    dir.write("settings.ini", "FullScreen=dword:1\n"
                              "NetJoinSilenceMs=dword:1500\n"
                              "netserversilencems=dword:20000\n"  // any case
                              "NetKitUnprovenMs=dword:5\n"        // under its range
                              "NetDplayJoinMs=dword:-1\n"         // negative
                              "NetMailboxWaitMs=sz:500\n"         // not a dword
                              "NetConnectResendMs=dword:0x64\n");  // hex is a dword too
    net_timeouts.dplay_keepalive_ms = 7;  // a value from before the load: the file's absence resets it
    const std::vector<std::string> said = net_timeouts_load(dir.path() + "/settings.ini");
    EXPECT_EQ(net_timeouts.join_silence_ms, 1500u);
    EXPECT_EQ(net_timeouts.server_silence_ms, 20000u);
    EXPECT_EQ(net_timeouts.connect_resend_ms, 100u);
    EXPECT_EQ(net_timeouts.kit_unproven_ms, 3000u);
    EXPECT_EQ(net_timeouts.dplay_join_ms, 2000u);
    EXPECT_EQ(net_timeouts.mailbox_wait_ms, 1000u);
    EXPECT_EQ(net_timeouts.dplay_keepalive_ms, 1000u);
    const std::vector<std::string> expected = {
        "NetMailboxWaitMs is not a dword value; the default 1000 is written in its place",
        "NetKitUnprovenMs=5 is out of range (100-60000 ms); the default 3000 is written in its place",
        "NetDplayJoinMs=-1 is out of range (100-60000 ms); the default 2000 is written in its place",
    };
    EXPECT_EQ(said, expected);
    // The bad values are replaced by their defaults where they stood; a missing one is not written.
    const std::string file = read_file(dir.path() + "/settings.ini");
    EXPECT_EQ(file, "FullScreen=dword:1\n"
                    "NetJoinSilenceMs=dword:1500\n"
                    "netserversilencems=dword:20000\n"
                    "NetKitUnprovenMs=dword:3000\n"
                    "NetDplayJoinMs=dword:2000\n"
                    "NetMailboxWaitMs=dword:1000\n"
                    "NetConnectResendMs=dword:100\n");
    // Named once: the next load finds nothing to say.
    EXPECT_TRUE(net_timeouts_load(dir.path() + "/settings.ini").empty());

    // A missing file leaves every default.
    net_timeouts.join_silence_ms = 7;
    EXPECT_TRUE(net_timeouts_load(dir.path() + "/none.ini").empty());
    EXPECT_EQ(net_timeouts.join_silence_ms, 10000u);
}

TEST_F(NetTimeoutsTest, HelpNamesEveryRowWithItsDefault)
{
    const std::string help = net_timeouts_help("  ");
    for (int i = 0; i < NET_TIMEOUT_ROWS; ++i) {
        const net_timeout_row& r = net_timeout_rows[i];
        const std::string line_start = std::string("  ") + r.name;
        const size_t at = help.find(line_start);
        ASSERT_NE(at, std::string::npos) << r.name;
        const std::string line = help.substr(at, help.find('\n', at) - at);
        EXPECT_NE(line.find(" " + std::to_string(net_timeouts_record{}.*r.field) + " ("), std::string::npos) << line;
    }
}

// README's table of time-outs names every row of the table with its default, and nothing else: a
// row added without its README line (or a default changed in one place only) fails here.
TEST_F(NetTimeoutsTest, ReadmeTableNamesEveryRowWithItsDefault)
{
    std::istringstream readme(read_file(MD_SOURCE_DIR "/README.md"));
    std::map<std::string, std::string> listed;  // name -> default as README gives it
    const std::regex table_line(R"(^\s*\| (`Net\w+`(?:, `Net\w+`)*) \| ([0-9, ]+) \|.*)");
    const std::regex name(R"(`(Net\w+)`)");
    std::string line;
    while (std::getline(readme, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, table_line))
            continue;
        const std::string names = m[1], defaults = m[2];
        std::istringstream values(defaults);
        for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it) {
            std::string value;
            std::getline(values, value, ',');
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(' ') + 1);
            EXPECT_TRUE(listed.emplace((*it)[1], value).second) << (*it)[1] << " listed twice";
        }
    }
    for (int i = 0; i < NET_TIMEOUT_ROWS; ++i) {
        const net_timeout_row& r = net_timeout_rows[i];
        const auto at = listed.find(r.name);
        ASSERT_NE(at, listed.end()) << r.name << " is not in README's table";
        EXPECT_EQ(at->second, std::to_string(net_timeouts_record{}.*r.field)) << r.name;
        listed.erase(at);
    }
    for (const auto& [n, value] : listed)
        ADD_FAILURE() << "README lists " << n << ", which is no time-out";
}

}  // namespace
