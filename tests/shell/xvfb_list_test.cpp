// A copy of the game finds a game server only through a list service and joins it from the menus:
// mdserver announces to mdlist, the game's ListServices names the list, and no LAN session
// exists (the session layer probes a port range nobody uses). On both renderers, with the pointer
// and with the keys.
#include "tests/support/poll_until.h"
#include "platform/settings.h"
#include "tests/shell/xvfb_support.h"
#include "tests/support/free_port.h"

#include <fcntl.h>
#include <sys/wait.h>

namespace {

using namespace xvfb;

constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;
constexpr int ROW_X = 190, ROW_Y = 50, ROW_W = 340, ROW_H = 40;

std::vector<uint32_t> title_of(const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); }
bool bright(uint32_t p) { return std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) > 200; }
// An enabled item's label is drawn solid (a disabled one, "no servers found.", dotted, has almost
// no two bright pixels side by side). A listed row whose name is longer than a label's column is a
// half-size line: about 280-410 bright pairs on either renderer, blinking when selected.
bool row_listed(const picture& p)
{
    const std::vector<uint32_t> r = p.region(ROW_X, ROW_Y, ROW_W, ROW_H);
    size_t n = 0;
    for (size_t i = 0; i + 1 < r.size(); ++i)
        n += (i + 1) % size_t(ROW_W) != 0 && bright(r[i]) && bright(r[i + 1]);
    return n > 150;
}

bool click_to_next_page(const game_on_display& g, int x, int y)
{
    const std::vector<uint32_t> before = title_of(g.shot());
    auto changed = [&](const std::vector<uint32_t>& title) { return !title.empty() && title != before; };
    if (!g.click_until(x, y, [&](const picture& p) { return changed(title_of(p)); }))
        return false;
    return !g.wait_settled(title_of, changed).empty();
}

// Keys that take the menus to another page; true once its title has settled.
bool key_to_next_page(const game_on_display& g, std::initializer_list<KeySym> keys)
{
    const std::vector<uint32_t> before = title_of(g.shot());
    auto changed = [&](const std::vector<uint32_t>& title) { return !title.empty() && title != before; };
    for (KeySym k : keys)
        g.key(k);
    return !g.wait_settled(title_of, changed, 60, "the next page").empty();
}

// A click as a mouse gives it on the board, whose menus' pointer follows the mouse's relative
// movement: a long move up and left puts the pointer in the picture's corner, then a move by
// (x, y) of the picture's pixels brings it over the point.
void click_by_motion(const game_on_display& g, int x, int y)
{
    XTestFakeRelativeMotionEvent(g.d, -4000, -4000, 0);
    XFlush(g.d);
    pause_ms(300);
    XTestFakeRelativeMotionEvent(g.d, x * g.attr.width / 640, y * g.attr.height / 480, 0);
    XFlush(g.d);
    pause_ms(400);
    XTestFakeButtonEvent(g.d, 1, True, 0);
    XFlush(g.d);
    pause_ms(300);
    XTestFakeButtonEvent(g.d, 1, False, 0);
    XFlush(g.d);
}

bool motion_to_next_page(const game_on_display& g, int x, int y)
{
    const std::vector<uint32_t> before = title_of(g.shot());
    auto changed = [&](const std::vector<uint32_t>& title) { return !title.empty() && title != before; };
    click_by_motion(g, x, y);
    return !g.wait_settled(title_of, changed, 60, "the next page").empty();
}

// How the player takes the menus' items: the pointer placed (the software renderer's window
// pointer), the mouse moved (the board's), or Up/Down and Return.
enum class hand { pointer, motion, keys };
struct list_case {
    const char* name;
    std::vector<std::string> args;  // the renderer: the board by default, "no3dfx" the software one
    hand by;
};

struct XvfbList : ::testing::TestWithParam<list_case> {};

TEST_P(XvfbList, GameFindsAServerOnlyThroughTheListAndJoinsItFromTheMenus)
{
    const list_case& c = GetParam();
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    temp_dir dir;
    const std::string bin = MD_BIN_DIR;
    const std::string list = "udp/127.0.0.1/" + std::to_string(free_udp_port());
    const std::string server_log = dir.path() + "/server.log", list_log = dir.path() + "/list.log";
    process_guard children;
    const int list_out = open(list_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    children.pids.push_back(spawn({bin + "/mdlist", "--address", list, "--ttl", "30"}, {}, list_out));
    close(list_out);
    ASSERT_TRUE(poll_until([&] { return read_file(list_log).find("serving") != std::string::npos; }, 60));
    const int server_out = open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    children.pids.push_back(spawn({bin + "/mdserver", "--address", "udp/127.0.8.1/" + std::to_string(free_udp_port()),
                                   "--level", "4", "--list", list, "--name", "Listed Arena"},
                                  {}, server_out));
    close(server_out);
    ASSERT_TRUE(poll_until([&] { return read_file(server_log).find("announcing") != std::string::npos; }, 60))
        << read_file(server_log);
    // In the players' copy of the list (rebuilt at most once a second) before the game asks: the
    // join page asks once, on entry.
    const std::string query_log = dir.path() + "/query.log";
    ASSERT_TRUE(poll_until(
        [&] {
            const int out = open(query_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const pid_t q = spawn({bin + "/mdlist", "--query", list}, {}, out);
            close(out);
            int status = 0;
            waitpid(q, &status, 0);
            return read_file(query_log).find("\tListed Arena\t") != std::string::npos;
        },
        60))
        << read_file(query_log);

    {
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, dir.path() + "/settings.ini", true));
        plat_settings_set_sz(key, "ListServices", list.c_str());
        ASSERT_TRUE(plat_settings_close(key));
    }
    // A port range of its own: no LAN session can answer there.
    const int lo = 17000 + int(getpid() % 250) * 16;
    game_on_display game;
    game.start(dir, c.args, {"MURK_DP_PORTS=" + std::to_string(lo) + "-" + std::to_string(lo + 15)});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(game.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
    ASSERT_FALSE(game.wait_settled(title_of, [](const std::vector<uint32_t>& t) { return !t.empty(); }, 180,
                                   "the main menu")
                     .empty());

    // "multiplayer", "join-game": the listed server is the first row; taking it joins it.
    if (c.by == hand::pointer) {
        ASSERT_TRUE(click_to_next_page(game, 300, 120)) << "no multiplayer page";
        ASSERT_TRUE(click_to_next_page(game, 280, 70)) << "no session list";
    } else if (c.by == hand::motion) {
        ASSERT_TRUE(motion_to_next_page(game, 300, 120)) << "no multiplayer page";
        ASSERT_TRUE(motion_to_next_page(game, 280, 70)) << "no session list";
    } else {
        ASSERT_TRUE(key_to_next_page(game, {XK_Down, XK_Return})) << "no multiplayer page";
        ASSERT_TRUE(key_to_next_page(game, {XK_Return})) << "no session list";
    }
    picture shown;
    ASSERT_TRUE(game.wait_until(
        [&](const picture& p) {
            shown = p;
            return row_listed(p);
        },
        60, "the listed server in the session list"))
        << read_file(game.err_log);
    shown.save(std::string("murkdepth-list-session-list-") + c.name);
    const std::vector<uint32_t> list_title = title_of(shown);
    if (c.by == hand::pointer) {
        game.click(300, 70);
    } else if (c.by == hand::motion) {
        click_by_motion(game, 300, 70);
    } else {
        game.key(XK_Down);
        game.key(XK_Up);
        game.shot().save(std::string("murkdepth-list-chosen-") + c.name);
        game.key(XK_Return);
    }
    EXPECT_TRUE(poll_until([&] { return read_file(server_log).find("player 1 from") != std::string::npos; }, 120))
        << read_file(server_log) << read_file(game.err_log);
    // In the game: the menus' page is gone and stays gone.
    EXPECT_TRUE(game.wait_until([&](const picture& p) { return title_of(p) != list_title && p.distinct_colours(64) >= 64; },
                                120, "the game after the join"));
    pause_ms(3000);
    EXPECT_NE(title_of(game.shot()), list_title) << "back in the menus: the join did not hold";
    game.shot().save(std::string("murkdepth-list-joined-") + c.name);
    game.stop();
    EXPECT_EQ(read_file(dir.path() + "/boxes.log"), "") << "no error box";
}

INSTANTIATE_TEST_SUITE_P(Hands, XvfbList,
                         ::testing::Values(list_case{"software_pointer", {"no3dfx"}, hand::pointer},
                                           list_case{"board_keys", {}, hand::keys},
                                           list_case{"board_motion", {}, hand::motion},
                                           list_case{"software_keys", {"no3dfx"}, hand::keys}),
                         [](const ::testing::TestParamInfo<list_case>& i) { return std::string(i.param.name); });

} // namespace
