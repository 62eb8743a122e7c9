// The multiplayer pages over the demo pack: session lists from a fake enumeration, the joins and
// hosts against a fake net_session (what it is asked, and what a failure leaves), the role
// screen's text drawer and its wait for pictures, the scoreboard rows and the lost-connection page.
#include "tests/frontend/menu_support.h"

#include "frontend/draw.h"
#include "frontend/menu_assets.h"
#include "frontend/menu_font.h"
#include "frontend/multiplayer.h"
#include "tests/support/fake_clock.h"

#include "core/core.h"
#include "pack/pack.h"
#include "net/transport/dplay_game.h"
#include "system/cmdline.h"
#include "shell/settings.h"
#include "shell/charring.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/quit.h"
#include "tests/support/demo_pack_variant.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> commands;
int session_result = 1;
int fake_net_session(int command)
{
    commands.push_back(command);
    return command == 2 ? 1 : session_result;
}

session_list_record fake_list;
int enumerations = 0;
session_list_record* fake_enum()
{
    ++enumerations;
    return &fake_list;
}

void add_session(const char* name, uint32_t players, uint32_t max_players, uint32_t kind)
{
    session_entry& e = fake_list.entries[fake_list.count++];
    e = session_entry{};
    std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name));
    e.players = players;
    e.max_players = max_players;
    e.kind = kind;
}

std::vector<std::string> queued;  // records queued by the sim's senders: type, then payload bytes
int fake_queue(uint8_t type, const uint8_t* payload, uint8_t length)
{
    std::string r(1, char(type));
    if (payload)
        r.append(reinterpret_cast<const char*>(payload), length);
    queued.push_back(r);
    return 1;
}

struct MultiplayerTest : MenuHarness {
    void SetUp() override
    {
        MenuHarness::SetUp();
        commands.clear();
        session_result = 1;
        fake_list = {};
        enumerations = 0;
        queued.clear();
        multiplayer_hooks = {};
        multiplayer_hooks.enum_sessions = fake_enum;
        frontend_hooks.net_session = fake_net_session;
        dplay_ready.store(true);  // as after the start-up found a connection
        sim_out_hooks.net_queue_record = fake_queue;
        network_mode = 0;
        standalone_server[0] = standalone_server[1] = false;
        frame();  // loads the menus
    }
    void TearDown() override
    {
        session_list_extra.clear();
        join_listed_names.clear();
        join_link_shown = {};
        frontend_hooks.net_session_status = nullptr;
        multiplayer_hooks = {};
        dplay_ready.store(false);
        sim_out_hooks.net_queue_record = nullptr;
        network_mode = 0;
        team_play = false;
        game_over = 0;
        MenuHarness::TearDown();
    }
    // True when the page's frames show `line` as the join page's line of state draws it, whole: drawn
    // again over the frame's picture, it changes nothing (the pointer kept off the line).
    bool status_line_seen(const char* line)
    {
        move_mouse(600, 300);
        for (int i = 0; i < 40; ++i)
            frame(50);
        const std::vector<uint16_t> drawn = picture();
        std::vector<uint16_t> again = drawn;
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(again.data()), 1280, 640, 480};
        menu_text_draw_small(line, fe_target.pixels + JOIN_STATUS_Y * 1280 + JOIN_STATUS_X * 2, 0);
        fe_target = fe_surface{};
        return again == drawn;
    }
    // True when the join page's frames show its first items as half-size rows of these texts,
    // whole: drawn again over the frame's picture (in the selected item's font where selected,
    // one line in the middle of each item's 40 pixels), they change nothing.
    bool rows_seen(uint8_t p, const std::string* texts)
    {
        move_mouse(620, 300);
        for (int i = 0; i < 40; ++i)
            frame(50);
        const std::vector<uint16_t> drawn = picture();
        std::vector<uint16_t> again = drawn;
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(again.data()), 1280, 640, 480};
        const menu_page& pg = menu_sets[0][p];
        for (int i = 0; i < SESSION_ITEMS_SHOWN && i < pg.count; ++i) {
            if (pg.items[i].action == menu_text_entry)
                break;
            const int32_t y = 50 + 50 * i + MENU_GLYPH_H / 4;
            uint8_t* at = fe_target.pixels + y * 1280 + (190 - 5) * 2;  // half a glyph left of the labels
            if (!pg.items[i].selected) {
                menu_text_draw_small(texts[i].c_str(), at, 0);
                continue;
            }
            // The selected row blinks as selected labels do (its `selected` holds the phase + 1).
            for (size_t k = 0; k < texts[i].size(); ++k)
                menu_glyph_draw_small(texts[i][k], at + k * 20, menu_blink_wave[(pg.items[i].selected - 1 + k) & 31],
                                      1);
        }
        fe_target = fe_surface{};
        return again == drawn;
    }
    static const menu_page& page(uint8_t set, uint8_t p) { return menu_sets[set][p]; }
    // The items of a join page that show games: on the deathmatch page the address field follows
    // them as its last item.
    static int rows_shown(const menu_page& pg)
    {
        const bool field = &pg == &menu_sets[0][8];
        if (field) {
            EXPECT_GE(pg.count, 2);
            EXPECT_STREQ(pg.items[pg.count - 1].label, "address:");
        }
        return pg.count - (field ? 1 : 0);
    }
    // Selects item i of page p alone (the chosen stage of a stage list).
    static void select_only(uint8_t p, int i)
    {
        menu_sets[0][p].count = 8;
        for (auto& it : menu_sets[0][p].items)
            it.selected = 0;
        menu_sets[0][p].items[i].selected = 1;
    }
};

// ---------------------------------------------------------------------------------------------
// Session lists.

TEST_F(MultiplayerTest, JoinListShowsTheFirstSevenSessionsOfItsKindPaddedAndWhole)
{
    add_session("strat", 1, 16, 2);
    add_session("alpha", 3, 16, 1);
    add_session("averyverylongname", 12, 16, 1);  // 16 bytes, no terminator
    add_session("b", 250, 300, 1);                 // counts from the network held to 99
    for (const char* n : {"c", "d", "e", "f", "g"})
        add_session(n, 0, 16, 1);
    choose("multiplayer");
    choose("join-game");
    ASSERT_EQ(menu_page_shown, 8);
    EXPECT_EQ(enumerations, 1);
    const menu_page& pg = page(0, 8);
    ASSERT_EQ(rows_shown(pg), 7);
    // A name longer than the labels' 11 columns is shown whole: every row in half size, the name
    // column as wide as the longest name (16 bytes), a space, then "%2d/%2d".
    ASSERT_TRUE(join_view.half);
    const std::string rows[7] = {"alpha" + std::string(11, ' ') + "  3/16", "averyverylongnam 12/16",
                                 "b" + std::string(15, ' ') + " 99/99",     "c" + std::string(15, ' ') + "  0/16",
                                 "d" + std::string(15, ' ') + "  0/16",     "e" + std::string(15, ' ') + "  0/16",
                                 "f" + std::string(15, ' ') + "  0/16"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(join_row_text(i), rows[i]) << i;
    EXPECT_TRUE(rows_seen(8, rows)) << "the rows drawn are not the texts";
    EXPECT_EQ(pg.items[0].disabled, 0);
}

// Any byte of a session name is drawn: one the menu font has no glyph for ('%', high-bit
// characters) as the stand-in '_' (not a gap, and never read as a format), and a name that fills
// its column still ends before the player count; a name longer than the column is shown whole.
TEST_F(MultiplayerTest, JoinListDrawsEveryByteOfANameAndKeepsItOffTheCount)
{
    const struct {
        const char* name;
        const char* label;
    } cases[] = {
        {"100%", "100_         1/16"},
        {"%s%n%d", "_s_n_d       1/16"},
        {"\xC4\xD6\xDC", "___          1/16"},
        {"elevenchars", "elevenchars  1/16"},
    };
    for (const auto& c : cases)
        add_session(c.name, 1, 16, 1);
    choose("multiplayer");
    choose("join-game");
    const menu_page& pg = page(0, 8);
    ASSERT_EQ(rows_shown(pg), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_STREQ(pg.items[i].label, cases[i].label) << i;
        for (const char* p = pg.items[i].label; *p; ++p)
            EXPECT_GE(menu_glyph_index(*p), 0) << i << ": '" << *p << "' has no glyph";
    }
    // A name longer than the column: the rows turn half size, the name whole, the stand-ins kept.
    add_session("twelve chars%", 1, 16, 1);
    session_list_fill(8);
    ASSERT_TRUE(join_view.half);
    const std::string rows[5] = {"100_" + std::string(9, ' ') + "  1/16", "_s_n_d" + std::string(7, ' ') + "  1/16",
                                 "___" + std::string(10, ' ') + "  1/16", "elevenchars  " + std::string("  1/16"),
                                 "twelve chars_  1/16"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(join_row_text(i), rows[i]) << i;
}

// A game a list service named shows its level and the ping the game measured after its counts.
// Names that fit a label's column (7 for a listed game) keep the labels, no wider than 20 columns
// (the page's panel), a LAN session beside them in its own form; a longer name turns the rows into
// half-size lines that hold it whole, the LAN session's counts under the listed games'.
TEST_F(MultiplayerTest, ListedGamesShowTheirLevelAndPing)
{
    for (const bool long_names : {false, true}) {
        SCOPED_TRACE(long_names);
        fake_list = {};
        add_session("lan game", 2, 16, 1);
        add_session(long_names ? "TRENCH RUN" : "TRENCH", 3, 16, 1);
        fake_list.entries[1].reserved = SESSION_LISTED | SESSION_LISTED_KIT | 5u << 16 | 42u;
        add_session(long_names ? "averyverylongname" : "averyv", 16, 16, 1);
        fake_list.entries[2].reserved = SESSION_LISTED | 23u << 16 | SESSION_PING_NONE;
        add_session("slow", 0, 8, 1);
        fake_list.entries[3].reserved = SESSION_LISTED | 12345u;  // held to 999
        session_list_fill(8);
        const menu_page& pg = page(0, 8);
        ASSERT_EQ(rows_shown(pg), 4);
        EXPECT_EQ(join_view.half, long_names);
        if (!long_names) {
            const std::string labels[4] = {"lan game" + std::string(4, ' ') + " 2/16", "TRENCH   5  3/16  42",
                                           "averyv  23 16/16   -", "slow     0  0/ 8 999"};
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(pg.items[i].label, labels[i]) << i;
                EXPECT_LE(std::strlen(pg.items[i].label), 20u) << i;
                EXPECT_EQ(join_row_text(i), "") << i;
            }
            continue;
        }
        // (The 16-byte name has no terminator: all 16 are its name.)
        const std::string rows[4] = {"lan game" + std::string(8, ' ') + "     2/16",
                                     "TRENCH RUN" + std::string(6, ' ') + "  5  3/16  42", "averyverylongnam 23 16/16   -",
                                     "slow" + std::string(12, ' ') + "  0  0/ 8 999"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(join_row_text(i), rows[i]) << i;
            EXPECT_LE(rows[i].size(), size_t(JOIN_ROW_COLUMNS)) << i;
        }
    }
}

// A listed server beyond the session list (as the program adds them).
void add_listed(const std::string& name, uint32_t players, uint32_t ping)
{
    join_listed_names.push_back(name);
    session_entry& e = session_list_extra.emplace_back();
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.players = players;
    e.max_players = 16;
    e.kind = 1;
    e.reserved = SESSION_LISTED | SESSION_LISTED_KIT | 4u << 16 | ping;
}

// The name of the game the selected item of page 8 shows ("" none).
std::string selected_name(const menu_page& pg)
{
    for (int i = 0; i < pg.count; ++i)
        if (pg.items[i].selected && !pg.items[i].disabled) {
            const size_t row = size_t(join_view.top + i);
            const session_entry* e = row < join_view.rows.size() ? join_source_entry(join_view.rows[row]) : nullptr;
            return e ? std::string(e->name, strnlen(e->name, sizeof e->name)) : std::string();
        }
    return {};
}

// The join page's rows as a player sees them: every listed game's whole name (31 characters, the
// most a list takes) on its row at any size of the list, here 20,000 games whose names differ only
// in their last characters; a name too long to leave the level its room keeps the name whole and
// drops the level column, the counts and the ping kept. The rows stay inside the page's panel.
TEST_F(MultiplayerTest, JoinPageShowsWholeNamesOfTwentyThousandListedGames)
{
    constexpr int GAMES = 20000;
    auto name = [](int k) {
        char text[8];
        std::snprintf(text, sizeof text, "%05d", k);
        return "LISTED GAME IN THE DEEP NO" + std::string(text);  // 26 + 5 characters
    };
    for (int k = 0; k < GAMES; ++k)
        add_listed(name(k), uint32_t(k % 17), uint32_t(100 + k % 50));
    choose("multiplayer");
    choose("join-game");
    ASSERT_EQ(menu_page_shown, 8);
    const menu_page& pg = page(0, 8);
    ASSERT_EQ(rows_shown(pg), 7);
    ASSERT_EQ(join_view.rows.size(), size_t(GAMES));
    auto expected = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < 7; ++i) {
            const int k = join_view.top + i;
            char counts[24];
            std::snprintf(counts, sizeof counts, " %2d/16 %3d", k % 17, 100 + k % 50);
            out.push_back(name(k) + counts);
        }
        return out;
    };
    // The first rows, some way down (Page Down), and the last (End).
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const std::vector<std::string> want = expected();
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(join_row_text(i), want[size_t(i)]) << i;
            EXPECT_EQ(want[size_t(i)].size(), size_t(JOIN_ROW_COLUMNS)) << i;
        }
        EXPECT_TRUE(rows_seen(8, want.data())) << "the rows drawn are not the whole names' texts";
        press(step == 0 ? 0xD1 : 0xCF);  // Page Down, then End
    }
    EXPECT_EQ(join_view.top, GAMES - 7);
}

// With 1,000 listed games (and LAN sessions before them) every one is reachable from the join
// page by keys: the page scrolls past its seven items with Down, Page Down, End and Home, a typed
// name narrows it to the games that hold it, F2 orders it; Enter joins the game the item shows.
TEST_F(MultiplayerTest, JoinPageReachesAnyOfAThousandListedGamesByKeys)
{
    add_session("lan one", 1, 16, 1);
    add_session("lan two", 2, 16, 1);
    for (int i = 0; i < 1000; ++i)
        add_listed(i == 700 ? "REAL SERVER" : "GAME " + std::to_string(i), i == 700 ? 15 : uint32_t(i % 10),
                   uint32_t(100 + i % 50));
    choose("multiplayer");
    choose("join-game");
    ASSERT_EQ(menu_page_shown, 8);
    const menu_page& pg = page(0, 8);
    ASSERT_EQ(rows_shown(pg), 7);
    EXPECT_EQ(join_view.rows.size(), 1002u);

    // Down past the last item scrolls by one.
    for (int i = 0; i < 7; ++i)
        press(DIK_DOWN);
    EXPECT_EQ(join_view.top, 1);
    EXPECT_EQ(selected_name(pg), "GAME 5");
    // End: the last seven, the last selected; Home: back to the first.
    press(0xCF);
    EXPECT_EQ(join_view.top, 1002 - 7);
    EXPECT_EQ(selected_name(pg), "GAME 999");
    press(0xC7);
    EXPECT_EQ(join_view.top, 0);
    EXPECT_EQ(selected_name(pg), "lan one");
    // Page Down a hundred times: the real server's row (702: after the two LAN sessions) is the
    // first item; Enter joins it.
    for (int i = 0; i < 100; ++i)
        press(0xD1);
    EXPECT_EQ(join_view.top, 700);
    for (int i = 0; i < 2; ++i)
        press(DIK_DOWN);
    ASSERT_EQ(selected_name(pg), "REAL SERVER");
    press(DIK_RETURN);
    settle();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), 577);
    EXPECT_EQ(fake_list.chosen, SESSION_LIST_MAX + 700);
}

// A start by a join link names the server (as the game prints addresses) and the level (the level
// table's name, else its number) on the lobby page it starts on, before anything is sent, and on
// the join's wait screen: drawn whole (drawn again over the picture, the lines change nothing).
TEST_F(MultiplayerTest, JoinLinkStartNamesServerAndLevel)
{
    const struct {
        const char* server;
        int32_t level;
        std::vector<std::string> lines;
    } cases[] = {
        {"198.18.0.5:2000", 4, {"server 198.18.0.5:2000  level Kelp Arena"}},  // the demo pack's level 4
        {"[2001:db8::5]:2001", 40, {"server [2001:db8::5]:2001  level 40"}},     // beyond the table
        {"198.18.0.5:2000", -1, {"server 198.18.0.5:2000"}},                    // the link named none
        // Too long for one line: two; the longest address alone.
        {"[2001:db8:0:ffff:ffff:ffff:ffff:1]:65535", 7,
         {"server [2001:db8:0:ffff:ffff:ffff:ffff:1]:65535", "level Reef Arena"}},
        {"[2001:db8:ffff:ffff:ffff:ffff:ffff:1]:65535", 5,
         {"[2001:db8:ffff:ffff:ffff:ffff:ffff:1]:65535", "level Drift Arena"}},
    };
    auto lines_seen = [](const std::vector<uint16_t>& drawn, const std::vector<std::string>& lines) {
        std::vector<uint16_t> again = drawn;
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(again.data()), 1280, 640, 480};
        for (size_t k = 0; k < lines.size(); ++k)
            menu_text_draw_small(lines[k].c_str(),
                                 fe_target.pixels + (JOIN_STATUS_Y + 20 * int32_t(k)) * 1280 + 170 * 2, 0);
        for (const std::string& line : lines)
            EXPECT_LE(170 + 10 * int(line.size()), 640) << line;
        fe_target = fe_surface{};
        return again == drawn;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // As the program starts on a link: the direct route, the menus loaded on the lobby page.
        network_mode = 2;
        join_link_shown = {c.server, c.level};
        frontend_reset();
        frame();
        settle();
        ASSERT_EQ(menu_set, 1);
        ASSERT_EQ(menu_page_shown, 18);
        EXPECT_EQ(join_link_lines(), c.lines);
        EXPECT_TRUE(commands.empty()) << "a session was started before the player chose";
        move_mouse(620, 300);
        for (int i = 0; i < 10; ++i)
            frame(50);
        EXPECT_TRUE(lines_seen(picture(), c.lines)) << "the lobby page does not show the lines";
        // The wait screen of the join, over an empty picture.
        std::vector<uint16_t> wait(640 * 480, 0);
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(wait.data()), 1280, 640, 480};
        menu_wait_draw(3, false);
        fe_target = fe_surface{};
        EXPECT_TRUE(lines_seen(wait, c.lines)) << "the wait screen does not show the lines";
    }
    // Without a link neither shows them.
    join_link_shown = {};
    EXPECT_TRUE(join_link_lines().empty());
    network_mode = 0;
    frontend_reset();
}

// The pointer pages through the list with clicks on the line under the rows (its right half on,
// its left half back); such a click chooses no game.
TEST_F(MultiplayerTest, JoinPagePagesByPointer)
{
    for (int i = 0; i < 100; ++i)
        add_listed("GAME " + std::to_string(i), 1, 100);
    choose("multiplayer");
    choose("join-game");
    const size_t before = commands.size();
    click(JOIN_STATUS_X + 400, JOIN_STATUS_Y + 5);
    click(JOIN_STATUS_X + 400, JOIN_STATUS_Y + 5);
    EXPECT_EQ(join_view.top, 14);
    click(JOIN_STATUS_X + 10, JOIN_STATUS_Y + 5);
    EXPECT_EQ(join_view.top, 7);
    settle();
    EXPECT_EQ(commands.size(), before) << "a click on the line joined a game";
    EXPECT_EQ(menu_page_shown, 8);
}

// The line of state is seen whole: nothing the frame draws later (the welcome ticker, the address
// field) covers it, and it stays inside the screen; it follows the paging.
TEST_F(MultiplayerTest, JoinPageStatusLineIsSeenWhole)
{
    for (int i = 0; i < 100; ++i)
        add_listed("GAME " + std::to_string(i), 1, 100);
    choose("multiplayer");
    choose("join-game");
    for (const char* want : {"< 1-7/100 >", "< 8-14/100 >"}) {
        SCOPED_TRACE(want);
        ASSERT_EQ("< " + join_page_status() + " >", want);
        EXPECT_TRUE(status_line_seen(want)) << "something covers the line";
        EXPECT_LE(JOIN_STATUS_X + MENU_GLYPH_W / 2 * int32_t(std::strlen(want)), 640);
        press(0xD1);  // Page Down
    }
}

// Listed games the search looked for and did not reach have no row: the line of state counts
// them, seen whole over the page.
TEST_F(MultiplayerTest, JoinPageCountsListedGamesTheSearchDidNotReach)
{
    static size_t unreached;
    multiplayer_hooks.listed_out_of_reach = [] { return unreached; };
    add_listed("NEAR", 1, 10);
    choose("multiplayer");
    choose("join-game");
    for (const auto& [n, want] : {std::pair<size_t, const char*>{0, "< 1-1/1 >"}, {2, "< 1-1/1 2 unreachable >"}}) {
        SCOPED_TRACE(want);
        unreached = n;
        ASSERT_EQ("< " + join_page_status() + " >", want);
        EXPECT_TRUE(status_line_seen(want)) << "the line drawn is not the count's";
    }
}

// A listed game of another protocol version is shown greyed and cannot be chosen; F5 hides it.
TEST_F(MultiplayerTest, JoinPageGreysGamesOfAnotherVersion)
{
    add_listed("OLD BUILD", 1, 10);
    session_list_extra.back().reserved |= SESSION_LISTED_OTHER_VERSION;
    add_listed("THIS BUILD", 1, 20);
    choose("multiplayer");
    choose("join-game");
    const menu_page& pg = page(0, 8);
    ASSERT_EQ(rows_shown(pg), 2);
    EXPECT_EQ(pg.items[0].disabled, 1);
    EXPECT_EQ(pg.items[1].disabled, 0);
    // Up from the second row does not stop on the greyed one; Enter joins nothing there.
    press(DIK_UP);
    press(DIK_RETURN);
    settle();
    EXPECT_TRUE(std::find(commands.begin(), commands.end(), 577) == commands.end() ||
                fake_list.chosen == SESSION_LIST_MAX + 1)
        << "joined the game of another version";
    // F5: only this version's games.
    press(0x3F);
    ASSERT_EQ(join_view.rows.size(), 1u);
    EXPECT_EQ(selected_name(page(0, 8)), "THIS BUILD");
}

// A listed game its list could not reach is greyed like one of another version, and the line of
// state says why, whole over the page.
TEST_F(MultiplayerTest, JoinPageGreysGamesTheListCouldNotReach)
{
    add_listed("SILENT HOST", 1, 10);
    session_list_extra.back().reserved |= SESSION_LISTED_UNREACHABLE;
    add_listed("OPEN HOST", 1, 20);
    choose("multiplayer");
    choose("join-game");
    const menu_page& pg = page(0, 8);
    ASSERT_EQ(rows_shown(pg), 2);
    EXPECT_EQ(pg.items[0].disabled, 1);
    EXPECT_EQ(pg.items[1].disabled, 0);
    const char* want = "< 1-2/2 1 not reached by the list >";
    ASSERT_EQ("< " + join_page_status() + " >", want);
    EXPECT_TRUE(status_line_seen(want)) << "the line drawn is not the reason's";
    press(DIK_UP);
    press(DIK_RETURN);
    settle();
    EXPECT_TRUE(std::find(commands.begin(), commands.end(), 577) == commands.end() ||
                fake_list.chosen == SESSION_LIST_MAX + 1)
        << "joined the game the list could not reach";
}

TEST_F(MultiplayerTest, JoinPageSearchSortAndFilters)
{
    for (int i = 0; i < 1000; ++i)
        add_listed(i == 700 ? "REAL SERVER" : "GAME " + std::to_string(i), i == 700 ? 15 : uint32_t(i % 10),
                   uint32_t(100 + i % 50));
    add_listed("FULL ONE", 16, 5);
    choose("multiplayer");
    choose("join-game");
    const menu_page& pg = page(0, 8);
    // Typed characters narrow the list (as the pump puts them in the ring); Backspace widens it.
    for (const char c : std::string("real"))
        char_ring_put(c);
    frame();
    ASSERT_EQ(join_view.rows.size(), 1u);
    EXPECT_EQ(rows_shown(pg), 1);
    EXPECT_EQ(selected_name(pg), "REAL SERVER");
    for (int i = 0; i < 4; ++i)
        press(0x0E);  // Backspace
    EXPECT_EQ(join_view.rows.size(), 1001u);
    char_ring_put('Q');
    char_ring_put('Z');
    frame();
    EXPECT_EQ(rows_shown(pg), 1);
    EXPECT_STREQ(pg.items[0].label, "no games match.");
    press(0x0E);
    press(0x0E);
    // F2: ping first (FULL ONE answers in 5 ms); F2 again: the fullest first.
    press(0x3C);
    EXPECT_EQ(selected_name(pg), "FULL ONE");
    press(0x3C);
    EXPECT_EQ(selected_name(pg), "FULL ONE");
    EXPECT_EQ(join_row_text(1), "REAL SERVER  4 15/16 100") << "the second fullest";
    // F3: games with room only; F4: games with players only.
    press(0x3D);
    EXPECT_EQ(selected_name(pg), "REAL SERVER");
    EXPECT_EQ(join_view.rows.size(), 1000u);
    press(0x3E);
    EXPECT_EQ(join_view.rows.size(), 1000u - 99u);  // GAME i with i % 10 == 0 have none
    press(DIK_RETURN);
    settle();
    EXPECT_EQ(fake_list.chosen, SESSION_LIST_MAX + 700);
}

TEST_F(MultiplayerTest, EmptyListShowsOneDisabledItem)
{
    struct {
        const char* name;
        bool hook;
        uint32_t kind;  // of the one session listed (0: none)
        uint8_t page;
    } cases[] = {{"no enumeration yet", false, 1, 8},
                 {"nothing found", true, 0, 8},
                 {"only strategic sessions, deathmatch list", true, 2, 8},
                 {"only deathmatch sessions, strategic list", true, 1, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_list = {};
        if (c.kind)
            add_session("x", 1, 16, c.kind);
        multiplayer_hooks.enum_sessions = c.hook ? fake_enum : nullptr;
        session_list_fill(c.page);
        const menu_page& pg = page(0, c.page);
        EXPECT_EQ(rows_shown(pg), 1);
        EXPECT_STREQ(pg.items[0].label, "no servers found.");
        EXPECT_EQ(pg.items[0].disabled, 1);
    }
}

// A failed start shows its reason on the page that stays, word-wrapped into disabled items under
// the page's own; the next start takes them away and gives back what they covered.
TEST_F(MultiplayerTest, FailedStartShowsItsReasonOnThePageThatStays)
{
    static std::string status;
    // In the rows and width each page has left: items sit 50 pixels apart from (190, 50) plus the
    // dx and dy of the items above; a row must start at y 400 at the latest and end inside the
    // page's panel at x 600 (20 pixels a character, 16 at most). A reason those rows cannot hold
    // goes whole in half-size lines (10 pixels a character, two lines to a row), drawn, not items.
    const std::string long_why = "the direct UDP server address is missing or malformed";  // 53
    struct {
        const char* name;
        int command;
        uint8_t set, page;  // where the reason is shown
        std::string why;
        bool small;
        std::vector<std::string> lines;
    } cases[] = {
        // Five items, the fourth 120 to the right: rows at y 300, 350, 400 from x 310.
        // Rows beside the page's logo (x 430-580, y 300-360) stay empty.
        {"join", 577, 0, 2, "join refused", false, {"", "", "join refused"}},
        {"join, long", 577, 0, 2, long_why, true,
         {"", "", "", "the direct UDP server address", "is missing or malformed"}},
        // Six items, the third 50 lower: one row at y 400, from x 190.
        {"host", 576, 0, 14, "join refused", false, {"join refused"}},
        {"host, long", 576, 0, 14, long_why, true, {"the direct UDP server address is missing", "or malformed"}},
        {"stand-alone host", 578, 0, 14, long_why, true, {"the direct UDP server address is missing", "or malformed"}},
        // Four items 50 apart plus 150: one row at y 400.
        {"lobby", 667, 1, 18, long_why, true, {"the direct UDP server address is missing", "or malformed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        frontend_hooks.net_session_status = [] { return status.c_str(); };
        status = c.why;
        session_result = 0;
        menu_sets[1][18].count = 4;
        const menu_page before = page(c.set, c.page);
        auto start = [&] {
            switch (c.command) {
            case 577:
                if (menu_page_shown != 2)
                    choose("multiplayer");
                choose("join-game");
                choose(("one" + std::string(9, ' ') + " 1/16").c_str());
                break;
            case 576:
            case 578:
                standalone_server[0] = c.command == 578;
                menu_set = 0;
                menu_page_shown = menu_page_wanted = 14;
                start_deathmatch_server();
                break;
            default:
                menu_set = 1;
                menu_page_shown = menu_page_wanted = 18;
                join_lobby_game();
            }
        };
        add_session("one", 1, 16, 1);
        start();
        ASSERT_EQ(commands, std::vector<int>{c.command});
        const menu_page& pg = page(c.set, c.page);
        const std::vector<std::string>& lines = c.lines;
        if (c.small) {
            // The page's items stay; the lines are where the layout puts them.
            EXPECT_EQ(pg.count, before.count);
            failure_row rows[FAILURE_ROWS_MAX];
            const int n = failure_text_layout(c.set, c.page, c.why.c_str(), rows, FAILURE_ROWS_MAX);
            ASSERT_EQ(size_t(n), lines.size());
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(rows[i].small) << i;
                EXPECT_STREQ(rows[i].text, lines[size_t(i)].c_str()) << i;
            }
        }
        const size_t shown = c.small ? 0 : lines.size();
        ASSERT_EQ(pg.count, before.count + shown);
        for (size_t i = 0; i < shown; ++i) {
            const menu_item& it = pg.items[before.count + i];
            EXPECT_STREQ(it.label, lines[i].c_str()) << i;
            EXPECT_EQ(it.label_length, lines[i].size()) << i;
            EXPECT_EQ(it.disabled, 1) << i;
            EXPECT_EQ(it.action, nullptr) << i;
        }
        std::vector<uint16_t> with;
        if (c.command != 578) {
            settle();
            EXPECT_EQ(menu_set, c.set);
            EXPECT_EQ(menu_page_shown, c.page) << "the reason is on the page shown";
            for (int i = 0; i < 40; ++i)
                frame(50);
            with = picture();
        }
        // The next start (failing without a reason) takes the lines away.
        status.clear();
        commands.clear();
        start();
        EXPECT_EQ(pg.count, before.count);
        if (c.small && c.command != 578) {
            // The half-size lines were drawn: the rows' box changes when they go.
            settle();
            for (int i = 0; i < 40; ++i)
                frame(50);
            const std::vector<uint16_t> without = picture();
            failure_row rows[FAILURE_ROWS_MAX];
            const int n = failure_text_layout(c.set, c.page, c.why.c_str(), rows, FAILURE_ROWS_MAX);
            ASSERT_GT(n, 0);
            size_t changed = 0;
            for (int32_t y = rows[0].y; y < rows[n - 1].y + MENU_GLYPH_H / 2; ++y)
                for (int32_t x = rows[0].x; x < FAILURE_PANEL_RIGHT; ++x)
                    changed += with[size_t(y) * 640 + size_t(x)] != without[size_t(y) * 640 + size_t(x)];
            EXPECT_GT(changed, 200u) << "no half-size lines drawn";
        }
        for (int i = 0; i < MENU_ITEMS; ++i) {
            EXPECT_STREQ(pg.items[i].label, before.items[i].label) << i;
            EXPECT_EQ(pg.items[i].action, before.items[i].action) << i;
            EXPECT_EQ(pg.items[i].disabled, before.items[i].disabled) << i;
        }
    }
    frontend_hooks.net_session_status = nullptr;
}

// The failure texts as the sources that produce them write them: every string literal handed to
// the session layer's fail(), the client's loss notes and the typed-address join's reasons. Read
// from the sources, so that a text added later is measured too.
std::vector<std::string> failure_texts(std::vector<std::string>* loss_texts)
{
    std::vector<std::string> out;
    const struct {
        const char* file;
        const char* calls;  // the calls whose literal arguments are failure texts
        bool loss;          // shown on the lost-connection page
    } sources[] = {
        {"net/transport/session.cpp", R"((?:\bfail|\bCANCELLED\s*=)\s*\(?([^;]*);)", false},
        {"net/transport/client.cpp", R"((?:net_loss_note|loss_hard)\s*\(([^;]*);)", true},
        {"net/transport/reliable.cpp", R"((?:net_loss_note)\s*\(([^;]*);)", true},
        // The reasons a host gives (a refusal, a goodbye): on the join's page and on the lost page.
        {"net/transport/client.cpp", R"((?:case NET_END_\w+|default):\s*return\s*([^;]*);)", false},
        {"net/transport/client.cpp", R"((?:case NET_END_\w+|default):\s*return\s*([^;]*);)", true},
        {"app/join_address.cpp", R"(\bno\s*\(([^;]*);)", false},
        // What the home router answered to the hosted game's port mapping.
        {"net/portmap/portmap.cpp", R"(\.shown\s*=\s*([^;]*);)", false},
        // What the lists' check of the hosted game's port found.
        {"app/list_games.cpp", R"(return\s*("(?:reachable|not reachable)[^;]*);)", false},
        // What a join of a listed server that did not answer says.
        {"app/list_games.cpp", R"(join_reason\s*=\s*([^;]*);)", false},
    };
    for (const auto& src : sources) {
        std::ifstream f(std::string(MD_SOURCE_DIR) + "/" + src.file);
        EXPECT_TRUE(f.good()) << src.file;
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::regex call(src.calls), literal(R"lit("([^"\\]*)")lit");
        for (std::sregex_iterator c(text.begin(), text.end(), call), end; c != end; ++c) {
            const std::string args = (*c)[1];
            for (std::sregex_iterator l(args.begin(), args.end(), literal); l != end; ++l) {
                const std::string t = (*l)[1];
                if (t.empty())
                    continue;
                std::vector<std::string>& into = src.loss && loss_texts ? *loss_texts : out;
                if (std::find(into.begin(), into.end(), t) == into.end())
                    into.push_back(t);
            }
        }
    }
    return out;
}

// Every failure text on every page a failed start stays on: read whole (no ".."), every row
// inside the page's panel (x 172 to FAILURE_PANEL_RIGHT, the frame of the menu pictures), above
// the ticker (y 440), clear of the page's own items, each character one the menu font has. The
// lost-connection page's reason, one row at (190, 50), likewise.
TEST_F(MultiplayerTest, EveryFailureTextFitsItsPanel)
{
    std::vector<std::string> losses;
    const std::vector<std::string> texts = failure_texts(&losses);
    // The reading of the sources works: known texts of each are there.
    for (const char* known : {"the session could not be created", "cancelled", "bad UDP server address",
                              "port not 1 to 65535"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), known), texts.end()) << known;
    EXPECT_NE(std::find(losses.begin(), losses.end(), "no answer from server"), losses.end());
    EXPECT_NE(std::find(losses.begin(), losses.end(), "your game fell out of step"), losses.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "the host ended the game"), texts.end());
    // The version refusal is formatted: its longest form.
    std::vector<std::string> all = texts;
    all.push_back("host has version 255 and you 255");
    // The port mapping's, formatted: its longest form.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "no port mapping: no router answered"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "not reachable: game port did not answer"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "reachable through introduction only"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "cannot reach it: its router lets nobody in"),
              texts.end());
    all.push_back("nat-pmp mapped 255.255.255.255:65535");

    menu_sets[1][18].count = 4;  // the lobby page as a udp start shows it
    // The multiplayer page's logo, pixel by pixel where it draws itself.
    std::vector<bool> logo(640 * 480, false);
    size_t logo_pixels = 0;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x)
            logo_pixels += logo[size_t(y) * 640 + size_t(x)] = lcc_sprite_hit(menu_assets.logo, x, y);
    ASSERT_GT(logo_pixels, 1000u) << "the logo is loaded";
    const struct {
        uint8_t set, page;
    } pages[] = {{0, 2}, {0, 14}, {1, 18}};
    for (const auto& pgid : pages) {
        const menu_page& pg = page(pgid.set, pgid.page);
        for (const std::string& why : all) {
            SCOPED_TRACE(std::to_string(pgid.set) + "/" + std::to_string(pgid.page) + ": " + why);
            failure_row rows[FAILURE_ROWS_MAX];
            const int n = failure_text_layout(pgid.set, pgid.page, why.c_str(), rows, FAILURE_ROWS_MAX);
            ASSERT_GT(n, 0);
            std::string joined;
            for (int r = 0; r < n; ++r) {
                const failure_row& row = rows[r];
                const int32_t cw = row.small ? MENU_GLYPH_W / 2 : MENU_GLYPH_W;
                const int32_t h = row.small ? MENU_GLYPH_H / 2 : MENU_GLYPH_H;
                const int32_t w = cw * int32_t(std::strlen(row.text));
                EXPECT_GE(row.x, 172) << row.text;
                EXPECT_LE(row.x + w, FAILURE_PANEL_RIGHT) << row.text;
                EXPECT_LE(row.y + h, 440) << row.text;
                for (int i = 0; i < pg.count; ++i) {
                    int32_t ix, iy;
                    menu_item_box(pg, i, &ix, &iy);
                    int32_t iw = MENU_GLYPH_W * pg.items[i].label_length;
                    if (pg.items[i].option > OPTION_NONE && pg.items[i].option < MENU_OPTIONS)
                        iw += MENU_GLYPH_W * 12;  // the widest option value
                    const bool apart = row.x + w <= ix || ix + iw <= row.x || row.y + h <= iy || iy + 40 <= row.y;
                    EXPECT_TRUE(apart) << "\"" << row.text << "\" over item " << i << " \"" << pg.items[i].label << "\"";
                }
                if (pgid.set == 0 && pgid.page == 2) {
                    size_t over = 0;
                    for (int32_t y = row.y; y < row.y + h; ++y)
                        for (int32_t x = row.x; x < row.x + w; ++x)
                            over += logo[size_t(y) * 640 + size_t(x)];
                    EXPECT_EQ(over, 0u) << "\"" << row.text << "\" over the logo";
                }
                for (const char* p = row.text; *p; ++p)
                    EXPECT_GE(menu_glyph_index(*p), 0) << "no glyph for '" << *p << "' in " << row.text;
                if (row.text[0])
                    joined += (joined.empty() ? "" : " ") + std::string(row.text);
            }
            EXPECT_EQ(joined, why) << "the text is not shown whole";
        }
    }
    // The join page's address field, which shows a failed join by address's reason in its place
    // under seven games: inside the panel, above the ticker, whole.
    for (int i = 0; i < 7; ++i)
        add_session("game", 1, 16, 1);
    session_list_fill(8);
    menu_page_shown = 8;
    for (const std::string& why : all) {
        SCOPED_TRACE("address field: " + why);
        join_address_reason = why;
        failure_row rows[4];
        const int n = join_address_lines(rows, 4);
        ASSERT_GT(n, 0);
        std::string joined;
        for (int r = 0; r < n; ++r) {
            const failure_row& row = rows[r];
            EXPECT_GE(row.x, 172) << row.text;
            EXPECT_LE(row.x + MENU_GLYPH_W / 2 * int32_t(std::strlen(row.text)), FAILURE_PANEL_RIGHT) << row.text;
            EXPECT_GE(row.y, JOIN_ADDRESS_Y) << "over the games' rows";
            EXPECT_LE(row.y + MENU_GLYPH_H / 2, 440) << row.text;
            for (const char* p = row.text; *p; ++p)
                EXPECT_GE(menu_glyph_index(*p), 0) << "no glyph for '" << *p << "' in " << row.text;
            joined += (joined.empty() ? "" : " ") + std::string(row.text);
        }
        EXPECT_EQ(joined, why) << "the text is not shown whole";
    }
    join_address_reason.clear();
    for (const std::string& why : losses) {
        SCOPED_TRACE("lost: " + why);
        EXPECT_LT(why.size(), sizeof network_lost_reason);
        failure_row rows[2];
        const int n = lost_reason_layout(why.c_str(), rows, 2);
        ASSERT_GT(n, 0);
        std::string joined;
        for (int r = 0; r < n; ++r) {
            const failure_row& row = rows[r];
            const int32_t cw = row.small ? MENU_GLYPH_W / 2 : MENU_GLYPH_W;
            EXPECT_LE(row.x + cw * int32_t(std::strlen(row.text)), FAILURE_PANEL_RIGHT) << row.text;
            EXPECT_LE(row.y + (row.small ? MENU_GLYPH_H / 2 : MENU_GLYPH_H), 90) << "reaches \"connection lost\"";
            for (const char* p = row.text; *p; ++p)
                EXPECT_GE(menu_glyph_index(*p), 0) << "no glyph for '" << *p << "'";
            joined += (joined.empty() ? "" : " ") + std::string(row.text);
        }
        EXPECT_EQ(joined, why) << "the text is not shown whole";
    }
}

TEST_F(MultiplayerTest, JoinFromAMixedListJoinsTheShownSession)
{
    struct {
        const char* name;
        int result;
        bool closed;
    } cases[] = {{"joined", 1, true}, {"refused", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        session_result = c.result;
        add_session("strat", 1, 16, 2);
        add_session("one", 1, 16, 1);
        add_session("strat2", 1, 16, 2);
        add_session("two", 2, 16, 1);
        choose("multiplayer");
        choose("join-game");
        choose(("two" + std::string(9, ' ') + " 2/16").c_str());
        EXPECT_EQ(commands, std::vector<int>{577});
        EXPECT_EQ(fake_list.chosen, 3) << "the session the item shows";
        EXPECT_EQ(menu_visible, !c.closed);
        if (c.closed) {
            EXPECT_EQ(menu_set, 1);
            EXPECT_EQ(game_flags & (GAME_FLAG_FRONT_END | GAME_FLAG_MULTIPLAYER_RULES), GAME_FLAG_MULTIPLAYER_RULES);
            EXPECT_STREQ(page(1, 0).items[0].label, "player-setup");
        } else {
            EXPECT_EQ(menu_set, 0);
            EXPECT_EQ(game_flags & (GAME_FLAG_FRONT_END | GAME_FLAG_MULTIPLAYER_RULES), GAME_FLAG_FRONT_END);
            EXPECT_EQ(menu_page_wanted, 2) << "the join list's parent";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hosting.

TEST_F(MultiplayerTest, HostTakesTheStageAndTheLimits)
{
    struct {
        const char* name;
        uint8_t stages;  // the page that led to page 14
        int item;
        const char* time, *kills;
        int32_t level;
        uint32_t ticks;
        int32_t kill_limit;
    } cases[] = {{"first pack", 28, 2, "12", "5", 102, 12 * 2400, 5},
                 {"second pack", 29, 1, "", "x", 109, 0, 0},
                 {"point in the time", 29, 0, "3.5", "40", 108, 3 * 2400, 40},
                 {"letters", 28, 0, "ab", "", 100, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 16; ++i)
            stage_level_dm[i] = 100 + i;
        commands.clear();
        menu_set = 0;
        menu_page_shown = menu_page_wanted = 14;
        menu_sets[0][14].parent = c.stages;
        select_only(c.stages, c.item);
        std::snprintf(time_limit_text, sizeof time_limit_text, "%s", c.time);
        std::snprintf(kill_limit_text, sizeof kill_limit_text, "%s", c.kills);
        game_flags = GAME_FLAG_FRONT_END;
        menu_visible = true;
        start_deathmatch_server();
        EXPECT_EQ(commands, std::vector<int>{576});
        EXPECT_EQ(current_level, c.level);
        EXPECT_EQ(time_limit_ticks, c.ticks);
        EXPECT_EQ(kill_limit, c.kill_limit);
        EXPECT_FALSE(menu_visible);
        EXPECT_EQ(menu_set, 1);
        EXPECT_EQ(game_flags & (GAME_FLAG_FRONT_END | GAME_FLAG_MULTIPLAYER_RULES), GAME_FLAG_MULTIPLAYER_RULES);
    }
}

TEST_F(MultiplayerTest, FailedHostReturnsToTheServerPageNextFrame)
{
    session_result = 0;
    menu_page_shown = menu_page_wanted = 14;
    menu_sets[0][14].parent = 28;
    game_flags = GAME_FLAG_FRONT_END;
    start_deathmatch_server();
    EXPECT_EQ(commands, std::vector<int>{576});
    EXPECT_EQ(game_flags & (GAME_FLAG_FRONT_END | GAME_FLAG_MULTIPLAYER_RULES), GAME_FLAG_FRONT_END);
    EXPECT_EQ(menu_set_requested, 0);
    EXPECT_TRUE(menu_visible);
    settle();
    EXPECT_EQ(menu_set, 0);
    EXPECT_EQ(menu_page_shown, 14);
}

TEST_F(MultiplayerTest, StandAloneHostWaitsOnStopServerUntilStopped)
{
    standalone_server[0] = true;
    const bool backdrop = menu_backdrop;
    // A failed start changes nothing.
    session_result = 0;
    menu_page_shown = menu_page_wanted = 14;
    game_flags = GAME_FLAG_FRONT_END;
    start_deathmatch_server();
    EXPECT_EQ(commands, std::vector<int>{578});
    EXPECT_EQ(menu_page_wanted, 14);
    EXPECT_EQ(game_flags, GAME_FLAG_FRONT_END);
    EXPECT_EQ(menu_backdrop, backdrop);

    session_result = 1;
    commands.clear();
    start_deathmatch_server();
    EXPECT_EQ(commands, std::vector<int>{578});
    EXPECT_EQ(menu_page_wanted, 23);
    EXPECT_EQ(page(0, 23).parent, 14);
    EXPECT_TRUE(menu_backdrop);
    EXPECT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
    settle();
    // Back does not leave the stop-server page.
    press(DIK_ESCAPE);
    settle();
    EXPECT_EQ(menu_page_shown, 23);

    choose("stop-server");
    EXPECT_EQ(commands, (std::vector<int>{578, 2}));
    EXPECT_EQ(game_flags, GAME_FLAG_FRONT_END);
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_EQ(menu_set, 0);
    EXPECT_EQ(menu_backdrop, backdrop);
}

TEST_F(MultiplayerTest, StopServerWithARefusedLevelAssetEndsTheGameNamingIt)
{
    standalone_server[0] = true;
    menu_page_shown = menu_page_wanted = 14;
    game_flags = GAME_FLAG_FRONT_END;
    start_deathmatch_server();
    settle();
    ASSERT_EQ(menu_page_shown, 23);
    // The menus' world comes back from a pack whose collision mesh is cut short.
    std::vector<uint8_t> cut(pack_file_size("esc0.frm"));
    ASSERT_GT(cut.size(), 16u);
    ASSERT_EQ(pack_read("esc0.frm", cut.data(), uint32_t(cut.size())), cut.size());
    cut.resize(cut.size() / 2);
    demo_pack_variant pack("esc0.frm", &cut);
    const int quits = quit_request_count();
    ::testing::internal::CaptureStderr();
    choose("stop-server");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(quit_request_count(), quits + 1);
    EXPECT_EQ(quit_request_code(), 1);
    EXPECT_NE(err.find("murkdepth: the level's assets cannot be loaded: \"esc0.frm\""), std::string::npos) << err;
}

bool hosted = false;
bool fake_hosted_session(session_entry* e, uint32_t* ticks)
{
    if (!hosted)
        return false;
    *e = session_entry{};
    std::memcpy(e->name, "REEF-HOST", 9);
    e->players = 3;
    e->max_players = 16;
    e->kind = 1;
    *ticks = 37236;  // 3723.6 s: 1 h 2 min 3 s
    return true;
}

TEST_F(MultiplayerTest, StopServerPageShowsTheHostedSession)
{
    standalone_server[0] = true;
    menu_page_shown = menu_page_wanted = 14;
    start_deathmatch_server();
    settle();
    ASSERT_EQ(menu_page_shown, 23);
    multiplayer_hooks.hosted_session = fake_hosted_session;
    // The same frame without a hosted session, and with one.
    hosted = false;
    plat_clock_set(500000);
    frame(0);
    const std::vector<uint16_t> without = picture();
    std::vector<uint16_t> expected = without;
    hosted = true;
    plat_clock_set(500000);
    frame(0);
    const std::vector<uint16_t> drawn = picture();
    expect_golden(drawn, "stop_server");
    // The four texts drawn straight with the menu font at their places on the page.
    fe_target = fe_surface{reinterpret_cast<uint8_t*>(expected.data()), 1280, 640, 480};
    const std::pair<const char*, int32_t> lines[] = {
        {"name:REEF-HOST", 50}, {"players:3/16", 100}, {"time:01:02:03", 150}, {"mode:deathmatch", 200}};
    for (const auto& [text, y] : lines)
        menu_text_draw(text, fe_target.pixels + y * 1280 + 190 * 2, false);
    fe_target = fe_surface{};
    EXPECT_FALSE(expected == without);
    EXPECT_TRUE(drawn == expected);
    hosted = false;
}

// What the home router answered to the port mapping and what the lists' check found: half-size
// lines under the listing's, each only while there is one.
std::string router_answer, reach_answer, intro_answer;

// The half-size lines under the page's fields: each drawn where the page puts it, as the menu font
// draws it, and none over the "stop-server" item.
TEST_F(MultiplayerTest, StopServerPageShowsWhatTheRouterAnswered)
{
    standalone_server[0] = true;
    menu_page_shown = menu_page_wanted = 14;
    start_deathmatch_server();
    settle();
    ASSERT_EQ(menu_page_shown, 23);
    multiplayer_hooks.hosted_session = fake_hosted_session;
    multiplayer_hooks.port_mapping_status = [] { return router_answer; };
    multiplayer_hooks.reach_status = [] { return reach_answer; };
    multiplayer_hooks.introductions_status = [] { return intro_answer; };
    hosted = true;
    router_answer = reach_answer = intro_answer = "";
    plat_clock_set(500000);
    frame(0);
    const std::vector<uint16_t> without = picture();
    const struct {
        const char* router;
        const char* reach;
        const char* intro;
    } cases[] = {
        {"upnp mapped 198.18.0.11:2000", "reachable from the internet", "takes no introductions"},
        {"no port mapping: no router answered", "reachable through introduction only", "takes introductions: 3 so far"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reach);
        router_answer = c.router;
        reach_answer = c.reach;
        intro_answer = c.intro;
        plat_clock_set(500000);
        frame(0);
        const std::vector<uint16_t> drawn = picture();
        std::vector<uint16_t> expected = without;
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(expected.data()), 1280, 640, 480};
        const std::pair<const char*, int32_t> lines[] = {{c.router, 275}, {c.reach, 350}, {c.intro, 375}};
        int32_t ix = 0, iy = 0;
        menu_item_box(page(0, 23), 0, &ix, &iy);
        const int32_t iw = MENU_GLYPH_W * page(0, 23).items[0].label_length;
        for (const auto& [text, y] : lines) {
            menu_text_draw_small(text, fe_target.pixels + y * 1280 + 190 * 2, 0);
            const int32_t w = MENU_GLYPH_W / 2 * int32_t(std::strlen(text));
            const bool apart = 190 + w <= ix || ix + iw <= 190 || y + MENU_GLYPH_H / 2 <= iy || iy + MENU_GLYPH_H <= y;
            EXPECT_TRUE(apart) << "\"" << text << "\" over the stop-server item";
        }
        fe_target = fe_surface{};
        EXPECT_FALSE(expected == without);
        EXPECT_TRUE(drawn == expected);
    }
    multiplayer_hooks.port_mapping_status = nullptr;
    multiplayer_hooks.reach_status = nullptr;
    multiplayer_hooks.introductions_status = nullptr;
    hosted = false;
}

TEST_F(MultiplayerTest, LobbyJoinDropsTheAcceptItem)
{
    struct {
        int result;
        uint8_t count;
        bool visible;
        uint32_t flags;
    } cases[] = {{1, 3, false, GAME_FLAG_MULTIPLAYER_RULES}, {0, 4, true, GAME_FLAG_FRONT_END}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        commands.clear();
        session_result = c.result;
        menu_sets[1][18].count = 4;
        menu_visible = true;
        game_flags = GAME_FLAG_FRONT_END;
        join_lobby_game();
        EXPECT_EQ(commands, std::vector<int>{667});
        EXPECT_EQ(page(1, 18).count, c.count);
        EXPECT_EQ(menu_visible, c.visible);
        EXPECT_EQ(game_flags & (GAME_FLAG_FRONT_END | GAME_FLAG_MULTIPLAYER_RULES), c.flags);
    }
}

// ---------------------------------------------------------------------------------------------
// Strategic games.

TEST_F(MultiplayerTest, StrategicAcceptLeadsToTheRoleScreenOrStopServer)
{
    struct {
        const char* name;
        uint8_t page;
        int item;  // 1-based activated item
        bool stand_alone;
        std::vector<int> commands;
        uint8_t wanted;
        uint8_t join;
    } cases[] = {{"host", 22, 1, false, {}, PAGE_ROLES, 0},
                 {"join from the list", 13, 2, true, {}, PAGE_ROLES, 1},
                 {"host stand-alone", 22, 1, true, {890}, 23, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands.clear();
        for (int i = 0; i < 14; ++i)
            stage_level_bc[i] = 200 + i;
        select_only(21, 3);
        current_level = 0;
        sim_suspend = 0;
        standalone_server[1] = c.stand_alone;
        game_flags = GAME_FLAG_FRONT_END;
        menu_page_shown = menu_page_wanted = c.page;
        menu_item_selected_index = c.item;
        strategic_accept();
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(menu_page_wanted, c.wanted);
        EXPECT_EQ(strategic_join, c.join);
        EXPECT_EQ(menu_page_return, c.page);
        EXPECT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
        EXPECT_EQ(sim_suspend & 0x10000u, c.wanted == PAGE_ROLES ? 0x10000u : 0u);
        if (!c.commands.empty()) {
            EXPECT_EQ(current_level, 203);
        }
    }
}

TEST_F(MultiplayerTest, RoleScreenOpensNoSessionWithoutItsPictures)
{
    // The demo pack has the screen's background but not its buttons and glyph sheet.
    strategic_join = 0;
    menu_page_return = 22;
    menu_page_shown = menu_page_wanted = PAGE_ROLES;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frame(), 0) << "frame " << i;
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(role_screen_state, 0);
}

// The role screen over stand-in pictures of the pack (its own are not in the demo pack).
struct RoleScreenTest : MultiplayerTest {
    void SetUp() override
    {
        MultiplayerTest::SetUp();
        for (fe_sprite& b : role_assets.buttons)
            ASSERT_TRUE(fe_sprite_load("ms0.lcc", b));
        for (fe_sprite& h : role_assets.highlights)
            ASSERT_TRUE(fe_sprite_load("mp0.lcc", h));
        ASSERT_TRUE(fe_picture_load("join.565", 640 * 480 * 2, role_assets.sheet));
        for (int i = 0; i < 14; ++i)
            stage_level_bc[i] = 200 + i;
        select_only(21, 2);
        menu_page_return = 22;
        menu_set = 0;
        menu_page_shown = menu_page_wanted = PAGE_ROLES;
        sim_suspend = 0x10000u;
        game_flags = 0;
    }
};

TEST_F(RoleScreenTest, HostOpensTheSessionOnceAndEscapeLeaves)
{
    strategic_join = 0;
    std::memset(strategic_role_table, 3, sizeof strategic_role_table);
    EXPECT_EQ(frame(), 1);
    EXPECT_EQ(commands, std::vector<int>{888});
    EXPECT_EQ(current_level, 202);
    EXPECT_EQ(role_screen_state, 2);
    EXPECT_EQ(std::count(strategic_role_table, strategic_role_table + 8, 0), 8);
    frame();
    frame();
    EXPECT_EQ(commands, std::vector<int>{888}) << "one session for the screen";
    press(DIK_ESCAPE);
    EXPECT_EQ(commands, (std::vector<int>{888, 2}));
    EXPECT_EQ(menu_page_wanted, 22);
    EXPECT_EQ(role_screen_state, 0);
    EXPECT_NE(game_flags & GAME_FLAG_FRONT_END, 0u);
    EXPECT_EQ(sim_suspend & 0x10000u, 0u);
    EXPECT_EQ(role_assets.sheet.data, nullptr) << "the pictures are released";
    EXPECT_EQ(role_assets.buttons[0].data, nullptr);
}

TEST_F(RoleScreenTest, RefusedJoinLeavesAtOnce)
{
    strategic_join = 1;
    session_result = 0;
    frame();
    EXPECT_EQ(commands, (std::vector<int>{889, 2}));
    EXPECT_EQ(menu_page_wanted, 22);
    EXPECT_EQ(role_screen_state, 0);
    EXPECT_NE(game_flags & GAME_FLAG_FRONT_END, 0u);
}

// The glyph sheet: every glyph a full 10 x 9 block but the space, which is empty.
std::vector<uint16_t> block_sheet()
{
    std::vector<uint16_t> sheet(ROLE_GLYPHS * ROLE_GLYPH_BYTES / 2, 1);
    std::fill_n(sheet.begin() + 41 * 90, 90, uint16_t(0));
    return sheet;
}

TEST_F(MultiplayerTest, RoleTextSlantsAColumnCounterAcrossGlyphs)
{
    // "W" (9 columns): columns 0-3 on the start row, 4-7 one row on, 8 two rows on; the glyph
    // moves the start 3 rows (9 / 3) with no remainder. "a" is a space of 4 columns: one row on,
    // remainder 1. "I" (2 columns): counter 1, 2 -> no step, so both at 4 rows on.
    struct column {
        int32_t x, rows;
    };
    const std::vector<column> drawn = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1},
                                       {6, 1}, {7, 1}, {8, 2}, {13, 4}, {14, 4}};
    for (bool rising : {false, true}) {
        SCOPED_TRACE(rising ? "rising" : "falling");
        constexpr int W = 40, H = 30, X0 = 5, Y0 = 10;
        std::vector<uint16_t> buffer(W * H, 0);
        const fe_surface saved = fe_target;
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(buffer.data()), W * 2, W, H};
        const std::vector<uint16_t> sheet = block_sheet();
        role_text_draw(sheet.data(), fe_target.pixels + Y0 * W * 2 + X0 * 2, "WaI", 0x1234, rising);
        fe_target = saved;
        std::vector<uint16_t> expected(W * H, 0);
        for (const column& c : drawn)
            for (int r = 0; r < 9; ++r)
                expected[(Y0 + (rising ? -c.rows : c.rows) + r) * W + X0 + c.x] = 0x1234;
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(MultiplayerTest, RoleTextStaysInsideItsSurface)
{
    constexpr int W = 12, H = 6;
    std::vector<uint16_t> buffer(W * (H + 2), 0x5555);  // one guard row above and below
    const fe_surface saved = fe_target;
    fe_target = fe_surface{reinterpret_cast<uint8_t*>(buffer.data() + W), W * 2, W, H};
    const std::vector<uint16_t> sheet = block_sheet();
    role_text_draw(sheet.data(), fe_target.pixels + 2 * W * 2 + 8 * 2, "WWW", 0x1234, false);
    role_text_draw(sheet.data(), fe_target.pixels + 2 * W * 2 + 8 * 2, "WWW", 0x1234, true);
    fe_target = saved;
    for (int x = 0; x < W; ++x) {
        EXPECT_EQ(buffer[x], 0x5555) << x;
        EXPECT_EQ(buffer[(H + 1) * W + x], 0x5555) << x;
    }
    // Columns past the right edge do not wrap into the next rows' left part.
    for (int y = 1; y <= H; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(buffer[y * W + x], 0x5555) << x << "," << y;
    EXPECT_EQ(buffer[W + 2 * W + 8], 0x1234);
}

// ---------------------------------------------------------------------------------------------
// Player set-up.

TEST_F(MultiplayerTest, ShipCyclersWrapAndSendThePlayerInfo)
{
    struct {
        void (*action)();
        uint8_t colour_before, type_before, colour_after, type_after;
    } cases[] = {{ship_color_step, 15, 0, 0, 0},
                 {ship_color_step, 4, 1, 5, 1},
                 {ship_type_step, 7, 1, 7, 0},
                 {ship_type_step, 7, 0, 7, 1}};
    // The name field is sent up to its terminator: what an older name left after it is not.
    std::memcpy(ShipName, "zed\0stale", 10);
    for (const auto& c : cases) {
        queued.clear();
        net_own_slot = 3;
        ShipColor = c.colour_before;
        MyShipType = c.type_before;
        c.action();
        EXPECT_EQ(ShipColor, c.colour_after);
        EXPECT_EQ(MyShipType, c.type_after);
        ASSERT_EQ(queued.size(), 1u);
        std::string expected = {char(20), char(3), char(c.type_after ? 2 : 1), char(c.colour_after), 'Z', 'E', 'D'};
        expected.resize(1 + 19, '\0');
        EXPECT_EQ(queued[0], expected);
    }
    net_own_slot = 0;
}

// ---------------------------------------------------------------------------------------------
// Scoreboard.

struct seat {
    int32_t slot;
    const char* name;
    int32_t score, kills, colour;
    uint32_t join_tick;
    int32_t ship;
};

void seat_players(std::initializer_list<seat> seats)
{
    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        player_slot_pilot[s] = -1;
        player_score[s] = player_kills[s] = 0;
        player_color[s] = 0;
        player_join_tick[s] = 0;
        player_ship_type[s] = 1;
        std::memset(player_name[s], 0, sizeof player_name[s]);
    }
    for (const seat& p : seats) {
        player_slot_pilot[p.slot] = p.slot;
        std::snprintf(player_name[p.slot], sizeof player_name[p.slot], "%s", p.name);
        player_score[p.slot] = p.score;
        player_kills[p.slot] = p.kills;
        player_color[p.slot] = p.colour;
        player_join_tick[p.slot] = p.join_tick;
        player_ship_type[p.slot] = p.ship;
    }
}

std::vector<std::string> board()
{
    scoreboard_line lines[PLAYER_SLOTS];
    const int n = scoreboard_lines(lines);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::string(lines[i].name) + "|" + lines[i].time + "|" + lines[i].kills + "|" + lines[i].score);
    return out;
}

TEST_F(MultiplayerTest, ScoreboardListsPlayersByScoreKeepingSlotOrderOnTies)
{
    seat_players({{1, "ANNA", 50, 2, 3, 0, 1},
                  {3, "BEN", 90, 11, 5, 40 * 60, 2},
                  {7, "CORA", 50, 0, 8, 40 * 3725, 9},
                  {9, "DAN", -5, 1234, 1, 0, 1}});
    team_play = false;
    game_over = 0;
    sim_tick = 40 * 3725 + 39;  // 1:02:05 and a part of a second
    EXPECT_EQ(board(), (std::vector<std::string>{"BEN|01:01:05|  11|     90", "ANNA|01:02:05|   2|     50",
                                                 "CORA|00:00:00|   0|     50", "DAN|01:02:05|1234|     -5"}));
    scoreboard_line lines[PLAYER_SLOTS];
    ASSERT_EQ(scoreboard_lines(lines), 4);
    EXPECT_EQ(lines[0].icon, &menu_assets.ships[1][5]) << "class code 2: the second sprite set";
    EXPECT_EQ(lines[1].icon, &menu_assets.ships[0][3]);
    EXPECT_EQ(lines[2].icon, nullptr) << "no icon for another class code";

    // A finished game counts to its final time.
    game_over = 1;
    menu_final_game_time = 40 * 120;
    sim_tick = 40 * 999;
    EXPECT_EQ(board()[1], "ANNA|00:02:00|   2|     50");
    game_over = 0;
    menu_final_game_time = 0;
}

TEST_F(MultiplayerTest, TeamScoreboardSumsByColourAndOrdersTiesByColour)
{
    seat_players({{0, "A", 30, 1, 7, 400, 1},
                  {2, "B", 20, 2, 7, 0, 1},
                  {4, "C", 50, 3, 2, 40, 2},
                  {5, "D", 60, 0, 11, 0, 1},
                  {6, "E", 10, 0, 4, 0, 1},
                  {8, "F", 0, 0, 1, 0, 1}});
    player_slot_pilot[8] = -1;  // colour 1's only member left
    team_play = true;
    sim_tick = 4000;
    // Colours 7 (30 + 20) and 2 (50) tie: colour 2 first; team time is its longest member's.
    // The colour words: 11 dark green, 2 red-white, 7 orange, 4 khaki.
    EXPECT_EQ(board(), (std::vector<std::string>{"DGREEN|00:01:40|   0|     60", "WRED|00:01:39|   3|     50",
                                                 "ORANGE|00:01:40|   3|     50", "KHAKI|00:01:40|   0|     10"}));
    scoreboard_line lines[PLAYER_SLOTS];
    ASSERT_EQ(scoreboard_lines(lines), 4);
    EXPECT_EQ(lines[1].icon, &menu_assets.ships[0][2]) << "the type-0 ship of the colour";
    team_play = false;
}

TEST_F(MultiplayerTest, ScoreboardReplacesTheMenuWhenTheGameEnds)
{
    seat_players({{0, "A", 30, 1, 7, 0, 1}});
    const std::vector<uint16_t> menu = picture();
    game_over = 1;
    frame();
    EXPECT_NE(picture(), menu);
    // A click ends the board and returns to the main menu.
    click(10, 10);
    EXPECT_EQ(game_over, 0);
    EXPECT_EQ(menu_page_wanted, 0);
}

// ---------------------------------------------------------------------------------------------
// Lost connection.

TEST_F(MultiplayerTest, LostConnectionShowsPageFiveWithOneQuitItem)
{
    struct {
        int32_t mode;
        const char* label;
    } cases[] = {{0, "quit to main menu"}, {1, "quit to lobby"}, {2, "quit to lobby"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        commands.clear();
        network_mode = c.mode;
        menu_set = 1;
        menu_visible = false;
        game_flags = GAME_FLAG_MULTIPLAYER_RULES | 1;
        network_lost_return();
        EXPECT_EQ(commands, std::vector<int>{2});
        EXPECT_EQ(game_flags, GAME_FLAG_FRONT_END);
        EXPECT_EQ(menu_set, 0);
        EXPECT_EQ(menu_set_requested, -1);
        EXPECT_TRUE(menu_visible);
        EXPECT_EQ(menu_page_wanted, 5);
        const menu_page& pg = page(0, 5);
        EXPECT_EQ(pg.count, 1);
        EXPECT_STREQ(pg.items[0].label, c.label);
        EXPECT_EQ(pg.items[0].label_length, std::strlen(c.label));
    }
    network_mode = 0;
}

// The page names why the game was lost, as the session layer said it before the stop; without a
// reason it says "timeout occurred".
TEST_F(MultiplayerTest, LostConnectionPageNamesTheReason)
{
    static const char* reason;
    frontend_hooks.net_loss_reason = [] { return reason; };
    for (const char* why : {"no answer from server", "bad world from server", ""}) {
        reason = why;
        game_flags = GAME_FLAG_MULTIPLAYER_RULES | 1;
        network_lost_return();
        EXPECT_STREQ(network_lost_reason, why);
        EXPECT_EQ(menu_page_wanted, 5);
        // The row fits the page: a menu glyph for every character, within the 640 pixels.
        EXPECT_LE(190 + 20 * int(std::strlen(network_lost_reason)), 640);
        for (const char* p = network_lost_reason; *p; ++p)
            EXPECT_GE(menu_glyph_index(*p), 0) << why;
    }
    frontend_hooks.net_loss_reason = nullptr;
}

TEST_F(MultiplayerTest, LostConnectionPageIsNotSkippedForTheAttractMode)
{
    // The menus were idle for a while before the game; the game itself runs no idle time.
    ASSERT_EQ(frame(), 1);
    frame(0);
    frame(20000);
    plat_clock_advance(40000);  // the game: no menu frames
    game_flags = GAME_FLAG_MULTIPLAYER_RULES | 1;
    network_lost_return();
    // The lost-connection page stays up for the full idle time.
    frame(0);
    for (int i = 0; i < 29; ++i)
        frame(1000);
    EXPECT_FALSE(attract_mode);
    EXPECT_EQ(menu_page_wanted, 5);
    for (int i = 0; i < 60 && !attract_mode; ++i)
        frame(1000);
    EXPECT_TRUE(attract_mode) << "the idle time still runs";
}

} // namespace
