/*
 * Runs command lines and join links through the parsers and checks the global options and start
 * state they leave behind. For the word tests the globals are reset, parse_command_line reads one
 * line, and current() gathers the globals into one options value that is compared with the
 * expected one. The briefing tests also look at the state that a briefing-only start sets up at
 * once. Because the globals outlive a test, each parameterised case begins with
 * start_options_fresh, and the link test clears its own globals before and after its cases.
 */
#include "system/cmdline.h"

#include "app/app.h"
#include "app/command_line.h"
#include "app/mainloop.h"
#include "shell/dlls.h"
#include "shell/input_timer.h"
#include "frontend/menu.h"
#include "frontend/multiplayer.h"
#include "net/transport/session.h"
#include "sim/sim_step.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// A test name made of the letters and digits of a text.
std::string case_name(const std::string& text, size_t index)
{
    std::string n;
    for (char c : text)
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // Test names must be unique and may not be empty, so the index is appended and the empty line
    // at index 0 becomes "empty_0".
    return (n.empty() ? std::string("empty") : n) + "_" + std::to_string(index);
}

// The start options a line leaves, compared as a whole.
struct options {
    int32_t network_mode = 0, net_level = 0, net_time_limit = 0, net_kill_limit = 0;
    bool team_play = false;
    int32_t overlay_mode = 0;
    bool netinfo = false, serverver = false, skip_3dfx = false, mission_end_key = false;
    bool end_pictures = true;
    int32_t briefing_mission = 0;

    // Compares every member, so a new option takes part once it is a field here; it must also be
    // copied in current() and printed below, or a mismatch stays unseen or unexplained.
    bool operator==(const options&) const = default;
};

// GoogleTest prints both sides of a failed comparison through this operator instead of dumping raw
// bytes.
std::ostream& operator<<(std::ostream& os, const options& o)
{
    return os << "{mode " << o.network_mode << " level " << o.net_level << " time " << o.net_time_limit
              << " kills " << o.net_kill_limit << " team " << o.team_play << " overlay " << o.overlay_mode
              << " netinfo " << o.netinfo << " serverver " << o.serverver << " no3dfx " << o.skip_3dfx
              << " endkey " << o.mission_end_key << " endpics " << o.end_pictures << " briefing "
              << o.briefing_mission << "}";
}

options current()
{
    options o;
    o.network_mode = network_mode;
    o.net_level = net_level;
    o.net_time_limit = net_time_limit;
    o.net_kill_limit = net_kill_limit;
    o.team_play = net_team_play;
    o.overlay_mode = overlay_mode;
    o.netinfo = netinfo_on;
    o.serverver = serverver_on;
    o.skip_3dfx = skip_3dfx;
    o.mission_end_key = mission_end_key_on;
    o.end_pictures = show_end_pictures;
    o.briefing_mission = briefing_only_mission;
    return o;
}

// Starts from the default options, so a table row names only what its line changes. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer.
options with(void (*set)(options&))
{
    options o;
    set(o);
    return o;
}

struct word_case {
    const char* line;
    options expected;
};

// The rows pin the precedence rules: "times" beats "fps" and "udp" beats "vext" in either order,
// and level, limits and teamplay count only beside a network word. A number may follow after
// blanks. Missing or negative numbers leave 0, and oversized ones stop at 99999 instead of
// wrapping: 4294967296 would be 0 in 32 bits.
const word_case word_cases[] = {
    {"", {}},
    {"fps", with([](options& o) { o.overlay_mode = 1; })},
    {"times", with([](options& o) { o.overlay_mode = 2; })},
    {"fps times", with([](options& o) { o.overlay_mode = 2; })},
    {"times fps", with([](options& o) { o.overlay_mode = 2; })},
    {"netinfo", with([](options& o) { o.netinfo = true; })},
    {"noad", with([](options& o) { o.end_pictures = false; })},
    {"serverver", with([](options& o) { o.serverver = true; })},
    {"no3dfx", with([](options& o) { o.skip_3dfx = true; })},
    {"NO3DFX", with([](options& o) { o.skip_3dfx = true; })},
    {"plumbgizmoverdantqkx", with([](options& o) { o.mission_end_key = true; })},
    {"plumbgizmoverdant", {}},
    {"vext", with([](options& o) { o.network_mode = 1; })},
    {"udp", with([](options& o) { o.network_mode = 2; })},
    {"udp vext", with([](options& o) { o.network_mode = 2; })},
    {"vext udp", with([](options& o) { o.network_mode = 2; })},
    {"level5", {}},
    {"level5 teamplay timelimit10 killlimit3", {}},
    {"vext level5", with([](options& o) { o.network_mode = 1; o.net_level = 5; })},
    {"udp level 7 timelimit  20 killlimit3 teamplay",
     with([](options& o) {
         o.network_mode = 2;
         o.net_level = 7;
         o.net_time_limit = 20;
         o.net_kill_limit = 3;
         o.team_play = true;
     })},
    {"udp level", with([](options& o) { o.network_mode = 2; })},
    {"udp levelx9", with([](options& o) { o.network_mode = 2; })},
    {"udp level99999999999999999999", with([](options& o) { o.network_mode = 2; o.net_level = 99999; })},
    {"udp timelimit4294967296", with([](options& o) { o.network_mode = 2; o.net_time_limit = 99999; })},
    {"udp killlimit-5", with([](options& o) { o.network_mode = 2; })},
    // Words match inside longer words, as plain substrings.
    {"xxfpsxx", with([](options& o) { o.overlay_mode = 1; })},
    {"FPS NoAd", with([](options& o) { o.overlay_mode = 1; o.end_pictures = false; })},
};

// The options as a run has them before its command line is read.
void start_options_fresh()
{
    network_mode = net_level = net_time_limit = net_kill_limit = 0;
    net_team_play = false;
    overlay_mode = 0;
    netinfo_on = serverver_on = skip_3dfx = mission_end_key_on = false;
    show_end_pictures = true;
    briefing_only_mission = 0;
}

class CommandLineTest : public ::testing::TestWithParam<word_case> {
    // The options are globals, so without this a case would inherit the words of the line parsed
    // before it.
    void SetUp() override { start_options_fresh(); }
};

TEST_P(CommandLineTest, WordsSetTheirOptions)
{
    // The result is 1 for each row, also for the empty line and for words that set nothing.
    ASSERT_EQ(parse_command_line(GetParam().line), 1);
    EXPECT_EQ(current(), GetParam().expected) << "line \"" << GetParam().line << "\"";
}

INSTANTIATE_TEST_SUITE_P(Words, CommandLineTest, ::testing::ValuesIn(word_cases),
                         [](const auto& info) { return case_name(info.param.line, info.index); });

struct briefing_case {
    const char* line;
    int32_t mission;  // 0: no briefing-only run
};

// Campaign mission N maps to 2N, and with the suffix "e" to 2N - 1: "briefing3" gives 6,
// "briefing3e" gives 5. N runs from 1 to 12, so 0, 13, a negative or a huge number leaves 0 and no
// briefing run.
const briefing_case briefing_cases[] = {
    {"briefing3", 6},     {"briefing3e", 5},  {"Briefing3E", 5},  {"briefing 12", 24}, {"briefing12e", 23},
    {"briefing1e", 1},    {"briefing0", 0},   {"briefing0e", 0},  {"briefing13", 0},   {"briefing", 0},
    {"briefing-2", 0},    {"briefing99999999999", 0},
};

class BriefingTest : public ::testing::TestWithParam<briefing_case> {
    void SetUp() override { start_options_fresh(); }
};

TEST_P(BriefingTest, BriefingRunsOneCampaignMission)
{
    const briefing_case& c = GetParam();
    // start_options_fresh does not cover these four, and the refused lines below are judged by
    // their staying as set here.
    sim_suspend = 0;
    briefing_state = 0;
    input_hold = false;
    render_suppress = 0;
    ASSERT_EQ(parse_command_line(c.line), 1);
    EXPECT_EQ(briefing_only_mission, c.mission) << c.line;
    if (c.mission == 0) {
        EXPECT_EQ(briefing_state, 0);
        EXPECT_FALSE(input_hold);
        EXPECT_EQ(sim_suspend, 0u);
        EXPECT_EQ(render_suppress, 0);
        return;
    }
    EXPECT_EQ(current_mission, c.mission);
    // The low bit of the mission is the side: mission 6 gives side 0, mission 5 gives side 1.
    EXPECT_EQ(player_side, c.mission & 1);
    EXPECT_EQ(briefing_state, 1);
    EXPECT_TRUE(input_hold);
    EXPECT_EQ(render_suppress, -1);
    EXPECT_EQ(sim_suspend, 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Missions, BriefingTest, ::testing::ValuesIn(briefing_cases),
                         [](const auto& info) { return case_name(info.param.line, info.index); });

// A taken join link names its server (as the game prints addresses) and level for the screens of
// its start; a refused one says why and changes nothing.
TEST(JoinLink, TakenLinkNamesServerAndLevelRefusedSaysWhy)
{
    // A result of 1 is a taken link, -1 a refused one with its reason, and 0 an argument that is
    // no link at all and gets no reason. Level -1 means that the link named none.
    const struct {
        const char* link;
        int result;
        const char* server;  // join_link_shown.server after it
        int32_t level;
        const char* why;
    } cases[] = {
        {"murkdepth://join/198.18.0.5:2000?level=4", 1, "198.18.0.5:2000", 4, ""},
        {"murkdepth://join/[2001:db8::5]:2001", 1, "[2001:db8::5]:2001", -1, ""},
        {"murkdepth://join/198.18.0.5:70000", -1, "", -1, "port out of range (1-65535)"},
        {"murkdepth://join/reef.example:2000", -1, "", -1, "a name, not an address (a link names no host to look up)"},
        {"murkdepth://join/198.18.0.5:2000?level=99", -1, "", -1, "level out of range (0-63)"},
        {"murkdepth:/join/198.18.0.5:2000", -1, "", -1, "not the murkdepth:// scheme"},
        {"join/198.18.0.5:2000", 0, "", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Cleared for each case, since a refused link must be seen to leave these at their empty
        // values and not at those of the link taken before.
        join_link_shown = {};
        join_link_level = -1;
        direct_udp_server[0] = 0;
        std::string why;
        EXPECT_EQ(app_join_link(c.link, &why), c.result);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(join_link_shown.server, c.server);
        EXPECT_EQ(join_link_shown.level, c.level);
        EXPECT_EQ(join_link_level, c.level);
        EXPECT_EQ(direct_udp_server[0] != 0, c.result == 1);
    }
    join_link_shown = {};
    join_link_level = -1;
    direct_udp_server[0] = 0;
}

// Outside text as messages print it: no byte outside printable ASCII, backslashes told apart from
// the escapes, cut with "..." at the bound without splitting an escape.
TEST(JoinLink, PrintableArgumentEscapesAndCuts)
{
    // The bound counts escaped output and excludes the dots: 300 letters at bound 200 give 203
    // characters. "abc" and the byte 1 need 3 + 4 = 7, so bound 7 keeps it whole, while 6 drops
    // the entire escape.
    const struct {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"murkdepth://join/1.2.3.4:5", 200, "murkdepth://join/1.2.3.4:5"},
        {"a\nb\x1b[31mc", 200, "a\\x0ab\\x1b[31mc"},
        {"back\\slash \x7f\xff", 200, "back\\x5cslash \\x7f\\xff"},
        {std::string(300, 'x'), 200, std::string(200, 'x') + "..."},
        {"abc\x01", 6, "abc..."},
        {"abc\x01", 7, "abc\\x01"},
        {"", 200, ""},
    };
    for (const auto& c : cases) {
        const std::string got = printable_argument(c.in.c_str(), c.max);
        EXPECT_EQ(got, c.out) << c.in;
        // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails
        // the first test, or large and fails the second.
        for (const char ch : got)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.in;
    }
}

} // namespace
