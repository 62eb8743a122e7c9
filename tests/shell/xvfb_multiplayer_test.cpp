// Two copies of the game, each in its own window, as two people on one machine run them: one
// hosts a deathmatch game through the menus, the other joins it from its session list, and both
// end up flying in the same running game. Both record it: each recording plays back headless to
// its own hashes, and the two agree wherever their ticks meet.
#include "sim/replay_file.h"
#include "tests/shell/run_game.h"
#include "tests/shell/xvfb_support.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

using namespace xvfb;

// The page title box at the top left of every menu page.
constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;
// The first row of the session list.
constexpr int ROW_X = 190, ROW_Y = 50, ROW_W = 340, ROW_H = 40;
// A corner of the cockpit's lower panel, left of the map display: fixed art in the cockpit, the
// menus' gauge column elsewhere.
constexpr int PANEL_X = 0, PANEL_Y = 300, PANEL_W = 100, PANEL_H = 170;

std::vector<uint32_t> title_of(const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); }
std::vector<uint32_t> panel_of(const picture& p) { return p.region(PANEL_X, PANEL_Y, PANEL_W, PANEL_H); }

// The cockpit's own art: its lower panel's corner is the panel's neutral grey nearly all over; the
// menus' gauge column there is dark blue. (A menu page whose title box or gauge column changed as
// the pointer moved is no cockpit.)
bool cockpit_art(const picture& p)
{
    const std::vector<uint32_t> r = panel_of(p);
    const auto grey = [](uint32_t c) {
        const int red = int((c >> 16) & 0xFF), green = int((c >> 8) & 0xFF), blue = int(c & 0xFF);
        return red > 50 && std::abs(red - green) < 24 && std::abs(green - blue) < 24;
    };
    return size_t(std::count_if(r.begin(), r.end(), grey)) * 10 >= r.size() * 9;
}

bool bright(uint32_t p) { return std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) > 200; }

// Pixels bright enough to be menu text (the world behind the panels is dark).
size_t bright_pixels(const std::vector<uint32_t>& pixels)
{
    return size_t(std::count_if(pixels.begin(), pixels.end(), bright));
}

// Bright pixels of a region whose right neighbour is bright too. An item's label is drawn solid;
// a disabled one, such as "no servers found." on an empty session list, is dotted (every other
// pixel), so that it has text's bright pixels but hardly any such pairs.
size_t solid_text_pixels(const picture& p, int x, int y, int w, int h)
{
    const std::vector<uint32_t> r = p.region(x, y, w, h);
    size_t n = 0;
    for (size_t i = 0; i + 1 < r.size(); ++i)
        n += (i + 1) % size_t(w) != 0 && bright(r[i]) && bright(r[i + 1]);
    return n;
}

// The first row of the session list shows the host's session (an enabled item), or the list is
// empty ("no servers found.", disabled).
bool session_listed(const picture& p) { return solid_text_pixels(p, ROW_X, ROW_Y, ROW_W, ROW_H) > 400; }
bool list_empty(const picture& p)
{
    return !session_listed(p) && bright_pixels(p.region(ROW_X, ROW_Y, ROW_W, ROW_H)) > 100;
}

struct XvfbMultiplayer : ::testing::Test {
    temp_dir host_dir, join_dir;
    game_on_display host, joiner;
    // A port range of this test for the session layer, away from its default one and below the
    // ephemeral ports that clients bind.
    std::string ports = [] {
        const int lo = 16000 + int(getpid() % 250) * 16;
        return "MURK_DP_PORTS=" + std::to_string(lo) + "-" + std::to_string(lo + 15);
    }();

    // Clicks until the page title changes, then waits until the new title has settled (the
    // next page is up).
    static bool click_to_next_page(const game_on_display& g, int x, int y)
    {
        const std::vector<uint32_t> before = title_of(g.shot());
        auto changed = [&](const std::vector<uint32_t>& title) { return !title.empty() && title != before; };
        if (!g.click_until(x, y, [&](const picture& p) { return changed(title_of(p)); }))
            return false;
        return !g.wait_settled(title_of, changed).empty();
    }

    // The main menu is up once the window shows more than the loading picture's few colours and
    // its title has settled.
    static bool menus_up(const game_on_display& g)
    {
        if (!g.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }))
            return false;
        return !g.wait_settled(title_of, [](const std::vector<uint32_t>& t) { return !t.empty(); }, 180,
                               "the main menu")
                    .empty();
    }

    // What the games said on their standard error, when the test failed.
    void TearDown() override
    {
        if (HasFailure())
            std::printf("host's stderr:\n%s\njoiner's stderr:\n%s\n", read_file(host.err_log).c_str(),
                        read_file(joiner.err_log).c_str());
    }
};

TEST_F(XvfbMultiplayer, OneCopyHostsADeathmatchAndTheOtherJoinsItThroughTheMenus)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    const std::string host_file = host_dir.path() + "/host.mdr", join_file = join_dir.path() + "/joiner.mdr";
    // One copy is driven at a time, each from the moment its menus are up: a copy left idle on its
    // main menu for 30 s starts the menu's demo mode, which the next click ends, and a page
    // change seen there is no page of the menus.
    host.start(host_dir, {"no3dfx", "record", host_file}, {ports});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(menus_up(host));
    const picture host_main = host.shot();
    const std::vector<uint32_t> main_title = title_of(host_main), menu_panel = panel_of(host_main);

    // Host: "multiplayer", "start-server", the first stage ("Kelp Arena"), "accept".
    ASSERT_TRUE(click_to_next_page(host, 300, 120)) << "no multiplayer page";
    const std::vector<uint32_t> multiplayer_title = title_of(host.shot());
    ASSERT_TRUE(click_to_next_page(host, 300, 120)) << "no stage list";
    ASSERT_TRUE(click_to_next_page(host, 280, 70)) << "no server page";
    const picture server_page = host.shot();
    server_page.save("murkdepth-mp-host-server-page");
    // The host flies in its own game: the cockpit replaces the menus (the server page's title
    // box is gone, the picture is not the loading picture's few colours, and the panel's corner is
    // the cockpit's grey art; the page's gauge column moves, so a changed panel alone does not tell).
    const std::vector<uint32_t> server_title = title_of(server_page);
    auto in_cockpit = [&](const picture& p) {
        return title_of(p) != server_title && panel_of(p) != menu_panel && p.distinct_colours(64) >= 64 &&
               cockpit_art(p);
    };
    ASSERT_TRUE(host.click_until(240, 70, in_cockpit, 2, 60)) << "the host never left the menus";
    std::vector<uint32_t> cockpit_panel;
    ASSERT_TRUE(host.wait_until(
        [&](const picture& p) {
            std::vector<uint32_t> panel = in_cockpit(p) ? panel_of(p) : std::vector<uint32_t>{};
            const bool settled = !panel.empty() && panel == cockpit_panel;
            cockpit_panel = std::move(panel);
            return settled;
        },
        180, "the host's cockpit")) << "the host's cockpit never settled";
    host.shot().save("murkdepth-mp-host-game");

    joiner.start(join_dir, {"no3dfx", "record", join_file}, {ports});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(menus_up(joiner));
    // The pages the joiner passes are the host's pages (one build, one pack): each is checked
    // as it comes, so that a click taken elsewhere fails here and not minutes later.
    auto on_page = [](const game_on_display& g, const std::vector<uint32_t>& title, const char* page) {
        const picture p = g.shot();
        if (title_of(p) == title)
            return true;
        p.save(std::string("murkdepth-mp-joiner-not-on-") + page);
        std::printf("the joiner is not on the %s page (picture murkdepth-mp-joiner-not-on-%s.ppm)\n", page, page);
        return false;
    };
    ASSERT_TRUE(on_page(joiner, main_title, "main")) << "the joiner's menus are not up on the main page";

    // Joiner: "multiplayer", "join-game", then the host's session once it is listed. As a person
    // does, a list that shows no session (the enumeration heard no answer in time) is asked for
    // again from the multiplayer page; all of it within a few minutes, however slow the machine
    // (a join itself takes a few seconds). A join that fails is not tried again: it fails the test.
    ASSERT_TRUE(click_to_next_page(joiner, 300, 120)) << "no multiplayer page";
    ASSERT_TRUE(on_page(joiner, multiplayer_title, "multiplayer")) << "the click did not open the multiplayer page";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto seconds_left = [&] {
        return int(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::seconds>(give_up - std::chrono::steady_clock::now()).count()));
    };
    bool in_game = false, listed = false;
    for (int round = 1; !in_game && std::chrono::steady_clock::now() < give_up; ++round) {
        ASSERT_TRUE(click_to_next_page(joiner, 280, 70)) << "no session list (round " << round << ")";
        // The list is filled as the page opens: the session or "no servers found.".
        picture list;
        ASSERT_TRUE(joiner.wait_until(
            [&](const picture& p) {
                list = p;
                return session_listed(p) || list_empty(p);
            },
            seconds_left(), "the session list's first row"))
            << "the session list shows neither a session nor \"no servers found.\"";
        list.save("murkdepth-mp-session-list");
        if (!session_listed(list)) {
            std::printf("round %d: no session listed; back to the multiplayer page and \"join-game\" again\n", round);
            std::fflush(stdout);
            // A right click goes back a page (given again should the game miss it).
            bool back = false;
            for (int i = 0; i < 3 && !back; ++i) {
                joiner.click(620, 240, 3);
                back = joiner.wait_until([&](const picture& p) { return title_of(p) == multiplayer_title; }, 30,
                                         "the multiplayer page");
            }
            ASSERT_TRUE(back) << "the session list did not go back to the multiplayer page";
            continue;
        }
        listed = true;
        // The click is given again only while the session list is still up (a join under way is
        // left to finish: the list stays on screen while the handshake holds the menus).
        const std::vector<uint32_t> list_title = title_of(list);
        for (int i = 0; i < 3 && !in_game; ++i) {
            if (i == 0 || title_of(joiner.shot()) == list_title)
                joiner.click(300, 70);
            in_game = joiner.wait_until([&](const picture& p) { return panel_of(p) == cockpit_panel; },
                                        std::min(90, seconds_left()), "the joiner's cockpit");
        }
        break;
    }
    EXPECT_TRUE(listed) << "the host's session was never listed";
    joiner.shot().save("murkdepth-mp-joiner-game");
    EXPECT_TRUE(in_game) << "the joiner never reached the running game";
    if (in_game) {
        // Still in the game a while later: the join held (a failed one returns to the menus).
        pause_ms(5000);
        EXPECT_EQ(panel_of(joiner.shot()), cockpit_panel) << "the joiner left the game";
        EXPECT_EQ(panel_of(host.shot()), cockpit_panel) << "the host left the game";
    }
    joiner.stop();
    host.stop();
    EXPECT_EQ(read_file(host_dir.path() + "/boxes.log"), "") << "no error box";
    EXPECT_EQ(read_file(join_dir.path() + "/boxes.log"), "") << "no error box";
    if (!in_game)
        return;

    // The two recordings: the same world at every tick both hold, and each plays back (headless,
    // on the board renderer) to its own hashes and end.
    replay_file from_host, from_joiner;
    std::string why;
    ASSERT_TRUE(replay_load(host_file.c_str(), from_host, &why)) << why;
    ASSERT_TRUE(replay_load(join_file.c_str(), from_joiner, &why)) << why;
    EXPECT_GT(from_joiner.start.start_tick, from_host.start.start_tick) << "the joiner's recording starts at its join";
    std::map<uint32_t, uint64_t> host_hashes;
    for (const replay_hash& h : from_host.hashes)
        host_hashes[from_host.start.start_tick + h.tick] = h.hash;
    size_t met = 0;
    for (const replay_hash& h : from_joiner.hashes) {
        const uint32_t tick = from_joiner.start.start_tick + h.tick;
        if (host_hashes.count(tick)) {
            EXPECT_EQ(host_hashes[tick], h.hash) << "tick " << tick;
            ++met;
        }
    }
    EXPECT_GT(met, 20u) << "the recordings share the ticks after the join";
    for (const std::string& f : {host_file, join_file}) {
        const std::string err = f + ".err";
        const int code = run_game({"MURKDEPTH_DATA=" MD_BIN_DIR "/../data", "MURKDEPTH_CONFIG=" + join_dir.path(),
                                   "XDG_DATA_HOME=" + join_dir.path(), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                   "MURK_PRESENT_WAIT=0", "MURKDEPTH_REPLAY_HEADLESS=1"},
                                  err, {"play", f});
        EXPECT_EQ(code, 0) << f << ": " << read_file(err);
    }
}

} // namespace
