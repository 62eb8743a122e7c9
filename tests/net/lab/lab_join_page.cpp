// One computer of the lab as a person uses it: the game in a window on a virtual display of its
// own (both inside this computer's namespace), a fresh settings folder, nothing set about the
// network. Run by join_page_test.sh inside a lab node, not on its own; one of two parts:
//
// LabJoinPage: keys walk to the join page, the page must show the LAN's games, and taking one of
// them joins it: its host sees the player come in. The games come in the environment:
// LAB_GAMES="NAME=RECORD ..." (RECORD: the record file of the mdbot that hosts it, which says who
// joined; "-" for a game the game itself hosts), LAB_JOIN=NAME the one to take.
//
// LabHostGame: keys host a game from the menus (the default name), recording it; once it flies,
// the file LAB_READY is written (its second line: the game's stderr log, growing while it runs);
// the game runs until the file LAB_STOP appears. Its recording must then hold a player's join
// (LAB_EXPECT_JOIN=1) or none. LAB_GAME_LOG (optional): the game's whole stderr is copied there
// once it ended.
//
// LabHostPage: keys host a stand-alone game from the menus, public on the list LAB_LIST and taking
// introductions (settings.ini written first, as a player's choices leave it); the stop-server page
// must then show the lists' finding LAB_EXPECT_REACH ("introduction", "answered" or "silent"),
// read by the length of its half-size line, and the line that the game takes introductions.
// With LAB_READY and LAB_STOP it then goes on hosting, as LabHostGame does.
//
// LAB_SHOTS: a folder for the pictures.
#include "sim/replay_file.h"
#include "tests/shell/xvfb_support.h"
#include "tests/support/poll_until.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

namespace {

using namespace xvfb;

constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;
// The join page's rows: one item every ROW_STEP pixels from ROW_Y, ROW_H high, a label of
// fixed-width glyphs (CELL_W wide) from ROW_X: the game's name padded to NAME_CELLS, then its
// player counts.
constexpr int ROW_X = 190, ROW_Y = 50, ROW_STEP = 50, ROW_H = 40, CELL_W = 20, NAME_CELLS = 11, ROW_CELLS = 17;
// The join page's line of state (half-size glyphs) over the rows, left of the game's name at the
// top right.
constexpr int JOIN_STATUS_LINE_Y = 12, STATUS_X_END = 450;

std::vector<uint32_t> title_of(const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); }

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string shots_dir() { return env("LAB_SHOTS"); }

void save(const picture& p, const std::string& name)
{
    if (shots_dir().empty() || p.pixels.empty())
        return;
    std::ofstream f(shots_dir() + "/" + name + ".ppm", std::ios::binary);
    f << "P6\n" << p.width << " " << p.height << "\n255\n";
    for (uint32_t c : p.pixels) {
        const char rgb[3] = {char((c >> 16) & 0xFF), char((c >> 8) & 0xFF), char(c & 0xFF)};
        f.write(rgb, 3);
    }
}

// The menu font's glyphs, pale blue and white or (the selected item) orange; the rows' bars and
// the page's panel are darker.
bool ink(uint32_t p) { return std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) > 150; }

// What a glyph cell shows: its ink as a mask (the colours differ: the selected item blinks).
using cell_mask = std::vector<bool>;

cell_mask cell(const picture& p, int row, int k)
{
    const std::vector<uint32_t> px = p.region(ROW_X + k * CELL_W, ROW_Y + row * ROW_STEP, CELL_W, ROW_H);
    cell_mask m(px.size());
    std::transform(px.begin(), px.end(), m.begin(), ink);
    return m;
}

size_t ink_of(const cell_mask& m) { return size_t(std::count(m.begin(), m.end(), true)); }

// How alike two cells' glyphs are: the ink they share of the ink of either (1: the same).
double likeness(const cell_mask& a, const cell_mask& b)
{
    size_t both = 0, either = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        both += a[i] && b[i];
        either += a[i] || b[i];
    }
    return either ? double(both) / double(either) : 1.0;
}

// One glyph in another colour, or another glyph: the same letter in the blinking colours of the
// selected item stays above 0.9, two letters of the font (B, C) are below 0.5.
constexpr double SAME_GLYPH = 0.8;

// A row as read off the screen: a game's row shows its name (glyphs, then empty cells up to the
// counts) and its player counts; one_glyph: the name's cells all show one glyph. name_cells -1:
// the row shows no game.
struct row_reading {
    int name_cells = -1;
    bool one_glyph = false;
    cell_mask glyph;
};

row_reading read_row(const picture& p, int row)
{
    row_reading r;
    // A letter has a hundred ink pixels and more, a dash fewer; an empty cell none.
    auto has_glyph = [](const cell_mask& m) { return ink_of(m) > 50; };
    auto empty = [](const cell_mask& m) { return ink_of(m) < 5; };
    const cell_mask first = cell(p, row, 0);
    if (!has_glyph(first))
        return r;
    // The name ends at its last drawn cell; the cell after the name's column is always empty.
    int n = 1;
    for (int k = 1; k < NAME_CELLS; ++k)
        if (!empty(cell(p, row, k)))
            n = k + 1;
    bool same = true;
    for (int k = 1; k < n; ++k)
        same = same && likeness(cell(p, row, k), first) > SAME_GLYPH;
    if (!empty(cell(p, row, NAME_CELLS)))
        return r;
    bool counts = false;
    for (int k = NAME_CELLS + 1; k < ROW_CELLS; ++k)
        counts = counts || has_glyph(cell(p, row, k));
    if (!counts)
        return r;
    r.name_cells = n;
    r.one_glyph = same;
    r.glyph = first;
    return r;
}

// The lab's mdbot games are named by one letter repeated.
bool one_letter(const std::string& name)
{
    return std::all_of(name.begin(), name.end(), [&](char c) { return c == name[0]; });
}

// The join page as read: which row shows which game (by its name's length), or why it cannot
// be read as the LAN's games and nothing else.
struct page_reading {
    std::map<std::string, int> row_of;
    std::string wrong;
};

page_reading read_page(const picture& p, const std::map<int, std::string>& by_length)
{
    page_reading out;
    std::vector<cell_mask> glyphs;
    const int games = int(by_length.size());
    for (int row = 0; row < games; ++row) {
        const row_reading r = read_row(p, row);
        const std::string at = "row " + std::to_string(row + 1);
        if (r.name_cells < 0) {
            out.wrong = at + " shows no game";
            return out;
        }
        const auto name = by_length.find(r.name_cells);
        if (name == by_length.end()) {
            out.wrong = at + " shows a name of " + std::to_string(r.name_cells) + " letters: no game of the LAN";
            return out;
        }
        if (one_letter(name->second) && !r.one_glyph) {
            out.wrong = at + ": the name is not one letter repeated";
            return out;
        }
        if (out.row_of.count(name->second)) {
            out.wrong = name->second + " is listed twice";
            return out;
        }
        for (const cell_mask& g : glyphs)
            if (likeness(g, r.glyph) > SAME_GLYPH) {
                out.wrong = at + " shows the letter of another row";
                return out;
            }
        glyphs.push_back(r.glyph);
        out.row_of[name->second] = row;
    }
    // Nothing else: the row after the LAN's games is not a game's.
    if (read_row(p, games).name_cells >= 0)
        out.wrong = "a row more than the LAN's games";
    return out;
}

// How long a game may take to reach a state (the cockpit after a join, a player seen by its host)
// with the sanitizers on a loaded machine: only a failure waits it out.
constexpr int STATE_BOUND_S = 600;

bool key_to_next_page(const game_on_display& g, std::initializer_list<KeySym> keys, const char* what)
{
    const std::vector<uint32_t> before = title_of(g.shot());
    auto changed = [&](const std::vector<uint32_t>& title) { return !title.empty() && title != before; };
    for (KeySym k : keys)
        g.key(k);
    return !g.wait_settled(title_of, changed, STATE_BOUND_S, what).empty();
}

// Players other than the host itself that joined the game, by its mdbot record ("slot S" its
// own, "join SLOT FRAME" each player that came in).
size_t joined_players(const std::string& record)
{
    std::istringstream in(read_file(record));
    std::string own = "?";
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("slot ", 0) == 0)
            own = line.substr(5);
        else if (line.rfind("join ", 0) == 0)
            n += line.substr(5, line.find(' ', 5) - 5) != own;
    }
    return n;
}

// The cockpit: its lower panel's corner is fixed grey art (the menus' gauge column there is dark
// blue): the player flies in a game.
bool cockpit_art(const picture& p)
{
    const std::vector<uint32_t> r = p.region(0, 300, 100, 170);
    const auto grey = [](uint32_t c) {
        const int red = int((c >> 16) & 0xFF), green = int((c >> 8) & 0xFF), blue = int(c & 0xFF);
        return red > 50 && std::abs(red - green) < 24 && std::abs(green - blue) < 24;
    };
    return !r.empty() && size_t(std::count_if(r.begin(), r.end(), grey)) * 10 >= r.size() * 9;
}

// A person's first start: a fresh settings folder and home, nothing set about the network (the
// script leaves MURK_DP_LAN, the test environment's "off", out: the LAN search is at its
// default, and only inside the lab). Up to the main menu.
void start_game(game_on_display& game, const temp_dir& dir, std::vector<std::string> args = {})
{
    ASSERT_TRUE(game_on_display::available()) << "Xvfb is not installed";
    ASSERT_EQ(std::getenv("MURK_DP_LAN"), nullptr) << "the game must start with its own default";
    args.insert(args.begin(), "no3dfx");
    game.start(dir, args, {"HOME=" + dir.path()});
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(game.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
    ASSERT_FALSE(game.wait_settled(title_of, [](const std::vector<uint32_t>& t) { return !t.empty(); }, 180,
                                   "the main menu")
                     .empty());
    save(game.shot(), "main");
}

// Opens the join page from the multiplayer page until `shows` holds for a picture of it (the last
// one read in *page). The page is filled as it opens, from the answers that came in time; the
// world moves behind its panel and may spoil a reading. As a person does, a page that lacks what
// is wanted is asked for again (Esc back, Return), three times in all.
bool join_page_showing(const game_on_display& game, const std::vector<uint32_t>& multiplayer_title,
                       const std::function<bool(const picture&)>& shows, int seconds, const char* what,
                       picture* page)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt > 1) {
            std::printf("attempt %d: not yet %s; back and to the join page again\n", attempt - 1, what);
            std::fflush(stdout);
            game.key(XK_Escape);
            if (!game.wait_until([&](const picture& p) { return title_of(p) == multiplayer_title; }, STATE_BOUND_S,
                                 "the multiplayer page"))
                return false;
        }
        if (!key_to_next_page(game, {XK_Return}, "the join page"))
            return false;
        if (game.wait_until(
                [&](const picture& p) {
                    *page = p;
                    return shows(p);
                },
                seconds, what))
            return true;
    }
    return false;
}

TEST(LabJoinPage, TheJoinPageListsTheLansGamesAndTakingOneJoinsIt)
{
    // The games to be seen: name -> the record file of the mdbot that hosts it ("-": the game).
    std::map<std::string, std::string> games;
    {
        std::istringstream in(env("LAB_GAMES"));
        for (std::string item; in >> item;) {
            const size_t eq = item.find('=');
            ASSERT_NE(eq, std::string::npos) << item;
            games[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    const std::string take = env("LAB_JOIN");
    ASSERT_GE(games.size(), 2u);
    ASSERT_TRUE(games.count(take)) << "LAB_JOIN names no game of LAB_GAMES";
    // Told apart on the screen by their names' lengths.
    std::map<int, std::string> by_length;
    for (const auto& [name, record] : games) {
        ASSERT_TRUE(by_length.emplace(int(name.size()), name).second) << "two names of one length";
        ASSERT_LT(name.size(), size_t(NAME_CELLS));
    }

    temp_dir dir;
    game_on_display game;
    start_game(game, dir);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return}, "the multiplayer page")) << "no multiplayer page";
    const std::vector<uint32_t> multiplayer_title = title_of(game.shot());

    // The page is filled as it opens, from the answers that came in time. The world moves behind
    // the page's panel: a picture where something bright behind a row spoils its reading is
    // followed by another. Read within the menus' idle time (their demo starts later). As a
    // person does, a list that lacks a game is asked for again: Esc back, Return.
    picture page;
    page_reading seen;
    const bool read = join_page_showing(
        game, multiplayer_title,
        [&](const picture& p) {
            seen = read_page(p, by_length);
            return seen.wrong.empty();
        },
        10, "the LAN's games on the join page", &page);
    save(page, "join-page");
    ASSERT_TRUE(read) << seen.wrong << " (picture join-page.ppm)";
    std::map<std::string, int>& row_of = seen.row_of;

    // Home takes the first row, Down the next ones; Return joins.
    const std::string& record = games[take];
    const bool by_mdbot = record != "-";
    if (by_mdbot) {
        ASSERT_EQ(joined_players(record), 0u) << "a player joined " << take << " before this one";
    }
    const std::vector<uint32_t> list_title = title_of(page);
    game.key(XK_Home);
    for (int i = 0; i < row_of[take]; ++i)
        game.key(XK_Down);
    save(game.shot(), "chosen");
    game.key(XK_Return);
    // mdbot's record says who came in; the game as host says it in its recording (LabHostGame).
    if (by_mdbot) {
        EXPECT_TRUE(poll_until([&] { return joined_players(record) == 1; }, STATE_BOUND_S))
            << "the host of " << take << " saw no player join; its record:\n"
            << read_file(record) << "\nthe game's stderr:\n"
            << read_file(game.err_log);
    }
    // In the game: the cockpit replaces the page, and stays.
    EXPECT_TRUE(game.wait_until(
        [&](const picture& p) { return title_of(p) != list_title && p.distinct_colours(64) >= 64 && cockpit_art(p); },
        STATE_BOUND_S, "the cockpit after the join"));
    pause_ms(2000);
    const picture joined = game.shot();
    save(joined, "joined");
    EXPECT_TRUE(cockpit_art(joined)) << "the player left the game: the join did not hold";
    // The other games saw nobody.
    for (const auto& [name, other] : games) {
        if (name != take && other != "-") {
            EXPECT_EQ(joined_players(other), 0u) << name << "'s host saw a player join";
        }
    }
    game.stop();
    if (HasFailure())
        std::printf("the game's stderr:\n%s\n", read_file(game.err_log).c_str());
}

// The players other than the recorder's own (start.own_slot) that joined a recorded game.
std::vector<int> recorded_joins(const std::string& path, std::string* why)
{
    replay_file r;
    std::vector<int> slots;
    if (!replay_load(path.c_str(), r, why))
        return slots;
    for (const replay_event& e : replay_events(r))
        if (e.code == EVENT_PLAYER_JOIN && e.arg != r.start.own_slot)
            slots.push_back(e.arg);
    return slots;
}

TEST(LabHostGame, HostsAGameFromTheMenusUntilTold)
{
    const std::string ready = env("LAB_READY"), stop = env("LAB_STOP");
    ASSERT_FALSE(ready.empty() || stop.empty()) << "LAB_READY and LAB_STOP name files";
    const bool expect_join = env("LAB_EXPECT_JOIN") == "1";
    temp_dir dir;
    const std::string recording = dir.path() + "/host.mdr";
    game_on_display game;
    start_game(game, dir, {"record", recording});
    if (HasFatalFailure())
        return;
    // "multiplayer", "start-server", the first stage, "accept" (each page opens with its first
    // item chosen).
    ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return}, "the multiplayer page")) << "no multiplayer page";
    ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return}, "the stage list")) << "no stage list";
    ASSERT_TRUE(key_to_next_page(game, {XK_Return}, "the server page")) << "no server page";
    save(game.shot(), "server-page");
    const std::vector<uint32_t> server_title = title_of(game.shot());
    game.key(XK_Return);
    ASSERT_TRUE(game.wait_until(
        [&](const picture& p) { return title_of(p) != server_title && p.distinct_colours(64) >= 64 && cockpit_art(p); },
        STATE_BOUND_S, "the host's cockpit"))
        << read_file(game.err_log);
    save(game.shot(), "hosting");
    std::ofstream(ready) << "hosting\n" << game.err_log << "\n";
    ASSERT_TRUE(poll_until([&] { return access(stop.c_str(), F_OK) == 0; }, 3 * STATE_BOUND_S)) << "never told to stop";
    // Still flying: the game went on hosting all along.
    const picture last = game.shot();
    save(last, "host-at-stop");
    EXPECT_TRUE(cockpit_art(last)) << "the host left its game";
    game.stop();
    if (!env("LAB_GAME_LOG").empty())
        std::ofstream(env("LAB_GAME_LOG")) << read_file(game.err_log);
    // The host's own record of its game: who came in.
    std::string why;
    const std::vector<int> joins = recorded_joins(recording, &why);
    EXPECT_TRUE(why.empty()) << "the host's recording: " << why;
    if (expect_join) {
        EXPECT_EQ(joins.size(), 1u) << "the host's recording holds " << joins.size() << " joins, not the player's";
    } else {
        EXPECT_TRUE(joins.empty()) << "a player joined the game nobody took";
    }
    if (HasFailure())
        std::printf("the game's stderr:\n%s\n", read_file(game.err_log).c_str());
}

// The rightmost column with ink in the half-size line at y (20 rows) from x 190 to x_end; -1 none.
int line_end(const picture& p, int y, int x_end = 610)  // the panel's frame is at 620
{
    int last = -1;
    for (int x = 190; x < x_end; ++x)
        for (int r = y; r < y + 20; ++r)
            if (ink(p.at(x, r)))
                last = x;
    return last;
}

TEST(LabHostPage, StopServerPageSaysWhatTheListsCheckFound)
{
    const std::string list = env("LAB_LIST"), want = env("LAB_EXPECT_REACH");
    ASSERT_FALSE(list.empty() || want.empty()) << "LAB_LIST and LAB_EXPECT_REACH";
    // The lines the page may show there, by what the check found; each character 10 pixels.
    const std::map<std::string, std::string> texts = {{"introduction", "reachable through introduction only"},
                                                      {"answered", "reachable from the internet"},
                                                      {"silent", "not reachable: game port did not answer"}};
    ASSERT_TRUE(texts.count(want)) << want;
    // LAB_TAKES=0: the host takes no introductions.
    const bool takes = env("LAB_TAKES") != "0";
    temp_dir dir;
    std::ofstream(dir.path() + "/settings.ini") << "PublicGame=dword:1\nListServices=sz:" << list
                                                << "\nTakeIntroductions=dword:" << (takes ? 1 : 0)
                                                << "\nStandAloneDeathmatch=dword:1\n";
    game_on_display game;
    start_game(game, dir);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return}, "the multiplayer page")) << "no multiplayer page";
    ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return}, "the stage list")) << "no stage list";
    ASSERT_TRUE(key_to_next_page(game, {XK_Return}, "the server page")) << "no server page";
    // "accept": the stop-server page (its title is the server page's).
    game.key(XK_Return);
    // The line's last glyph ends within the last character's cell.
    const int end_of = 190 + 10 * int(texts.at(want).size());
    int seen = -1;
    picture p;
    const bool found = poll_until(
        [&] {
            p = game.shot();
            seen = line_end(p, 350);
            return seen > end_of - 10 && seen < end_of;
        },
        40);
    save(p, "stop-server-page");
    EXPECT_TRUE(found) << "the line at y 350 ends at x " << seen << ", not within (" << end_of - 10 << ", " << end_of
                       << ") as \"" << texts.at(want) << "\" does; stderr:\n"
                       << read_file(game.err_log);
    // "takes introductions: 0 so far" (or more) under it, or "takes no introductions" (read left
    // of the pointer, which the game keeps at x 510 and more).
    const int intro_end = line_end(p, 375, 500);
    if (takes) {
        EXPECT_GT(intro_end, 190 + 10 * 28) << "no line of the introductions taken";
    } else {
        EXPECT_TRUE(intro_end > 190 + 10 * 21 && intro_end < 190 + 10 * 22)
            << "the line at y 375 ends at x " << intro_end << ", not as \"takes no introductions\" does";
    }
    // LAB_READY and LAB_STOP (optional): players join meanwhile; the game goes on hosting until
    // told to stop (the ready file's second line: the game's stderr log).
    const std::string ready = env("LAB_READY"), stop = env("LAB_STOP");
    if (!ready.empty() && !stop.empty()) {
        std::ofstream(ready) << "hosting\n" << game.err_log << "\n";
        EXPECT_TRUE(poll_until([&] { return access(stop.c_str(), F_OK) == 0; }, 3 * STATE_BOUND_S)) << "never told to stop";
        save(game.shot(), "stop-server-page-at-stop");
    }
    game.stop();
}

// LabJoinListed: a fresh settings folder with only ListServices=LAB_LIST; keys walk to the join
// page, which searches the list and the LAN. Its line of state is read by its length:
// LAB_EXPECT=joined: "1-1/1" (one game, none unreached), and taking the first row joins it (the
// cockpit comes, and stays); LAB_EXPECT=unreachable: "0/0 1 unreachable".
TEST(LabJoinListed, TheJoinPageShowsWhatTheSearchReached)
{
    const std::string list = env("LAB_LIST"), want = env("LAB_EXPECT");
    ASSERT_FALSE(list.empty()) << "LAB_LIST";
    ASSERT_TRUE(want == "joined" || want == "unreachable") << "LAB_EXPECT " << want;
    temp_dir dir;
    std::ofstream(dir.path() + "/settings.ini") << "ListServices=sz:" << list << "\n";
    game_on_display game;
    start_game(game, dir);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return}, "the multiplayer page")) << "no multiplayer page";
    const std::vector<uint32_t> multiplayer_title = title_of(game.shot());
    // The line reads "< STATE >" in 10-pixel cells (the font has no brackets: they stay empty).
    // The state wanted: one row and nothing unreached, or no row and one game unreached.
    const std::string state = want == "joined" ? "1-1/1" : "0/0 1 unreachable";
    const int state_end = 190 + 10 * int(2 + state.size());
    picture page;
    const bool seen = join_page_showing(
        game, multiplayer_title,
        [&](const picture& p) {
            const int end = line_end(p, JOIN_STATUS_LINE_Y, STATUS_X_END);
            return end > state_end - 10 && end <= state_end;
        },
        15, "the join page's line of state after its search", &page);
    save(page, "join-page-listed");
    ASSERT_TRUE(seen) << "the join page's line of state never read \"" << state
                      << "\" (picture join-page-listed.ppm): it ends at x " << line_end(page, JOIN_STATUS_LINE_Y, STATUS_X_END)
                      << ", not within (" << state_end - 10 << ", " << state_end << "]; stderr:\n"
                      << read_file(game.err_log);
    if (want == "joined") {
        const std::vector<uint32_t> list_title = title_of(page);
        game.key(XK_Home);
        game.key(XK_Return);
        EXPECT_TRUE(game.wait_until(
            [&](const picture& p) {
                return title_of(p) != list_title && p.distinct_colours(64) >= 64 && cockpit_art(p);
            },
            STATE_BOUND_S, "the cockpit after the join"));
        pause_ms(2000);
        const picture joined = game.shot();
        save(joined, "joined-listed");
        EXPECT_TRUE(cockpit_art(joined)) << "the player left the game: the join did not hold";
    }
    game.stop();
    std::printf("the game's stderr:\n%s\n", read_file(game.err_log).c_str());
}

} // namespace
