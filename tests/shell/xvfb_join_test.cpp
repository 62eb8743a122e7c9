// The game in a real window joining a host that misbehaves, as a person sees it: from the lobby
// page ("udp": the direct-UDP route to the test's host), a host that places the player and then
// says nothing, and a host that sends a world that is garbage. The window stays alive while the
// join waits, Esc gives the wait up at once, the bound ends it otherwise, and the game comes back
// to its menus saying why, without ending.
#include "net/transport/session.h"
#include "platform/net_timeouts.h"
#include "tests/shell/xvfb_support.h"
#include "tests/support/hostile_kit_host.h"
#include "tests/support/quiet_kit_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

// The game under test runs with the default join bound.
static const uint32_t kJoinSilenceMs = net_timeouts_record{}.join_silence_ms;

// Named: the test program is built as one unit with the other Xvfb tests.
namespace xvfb_join {

using namespace xvfb;
using clock_type = std::chrono::steady_clock;

// The lobby page's "accept" (its fourth item, at y 350); the row under it (y 400) is where the
// join's wait shows its seconds and where the page shows a failed join's reason.
constexpr int ACCEPT_X = 240, ACCEPT_Y = 358;  // the pointer's sprite stays above the row
constexpr int ROW_X = 190, ROW_Y = 400, ROW_W = 440, ROW_H = 40;
// The page title box at the top left of every menu page.
constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;

// The menu font's pale blues and whites; not the world's red grid behind the page.
bool bright(uint32_t p)
{
    const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return std::max({r, g, b}) > 200 && std::min({r, g, b}) > 120;
}

size_t bright_pixels(const picture& p)
{
    const std::vector<uint32_t> r = p.region(ROW_X, ROW_Y, ROW_W, ROW_H);
    return size_t(std::count_if(r.begin(), r.end(), bright));
}

// Bright pixels of the row whose right neighbour is bright too: solid text has many, the dotted
// text of a disabled item (the reason line) hardly any.
size_t solid_pixels(const picture& p)
{
    const std::vector<uint32_t> r = p.region(ROW_X, ROW_Y, ROW_W, ROW_H);
    size_t n = 0;
    for (size_t i = 0; i + 1 < r.size(); ++i)
        n += (i + 1) % size_t(ROW_W) != 0 && bright(r[i]) && bright(r[i + 1]);
    return n;
}

// The wait's line is up (solid text in the row).
bool waiting(const picture& p) { return solid_pixels(p) > 300; }
// The menus are back with a reason in the row (dotted text).
bool reason_shown(const picture& p) { return bright_pixels(p) > 150 && solid_pixels(p) < 100; }

bool poll(const std::function<bool()>& done, int seconds)
{
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (clock_type::now() >= until)
            return false;
        pause_ms(5);
    }
    return true;
}

// The game is still running (it has not ended by itself).
bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

struct XvfbJoin : ::testing::Test {
    temp_dir dir;
    game_on_display game;

    // The game on the direct-UDP route to `server`, its lobby page up and the row under "accept"
    // empty. `args` choose the renderer.
    // `env` given: the game's environment instead of MURK_UDP_SERVER=server.
    void start(const std::string& server, std::vector<std::string> args, std::vector<std::string> env = {})
    {
        if (!game_on_display::available())
            GTEST_SKIP() << "Xvfb is not installed";
        args.insert(args.begin(), "udp");
        game.start(dir, args, env.empty() ? std::vector<std::string>{"MURK_UDP_SERVER=" + server} : env);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(game.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
        const std::vector<uint32_t> title = game.wait_settled(
            [](const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); },
            [](const std::vector<uint32_t>& t) { return !t.empty(); }, 180, "the lobby page");
        ASSERT_FALSE(title.empty());
        // The pointer out of the row, as a person's hand rests.
        Window child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(game.d, game.w, DefaultRootWindow(game.d), 600 * game.attr.width / 640,
                              100 * game.attr.height / 480, &rx, &ry, &child);
        XTestFakeMotionEvent(game.d, -1, rx, ry, 0);
        XFlush(game.d);
        pause_ms(1000);
        const picture lobby = game.shot();
        lobby.save("murkdepth-join-lobby");
        ASSERT_LT(bright_pixels(lobby), 100u) << "the row under \"accept\" is not empty before the join";
    }
    // The game said on stderr that its network start failed for this reason.
    bool said(const std::string& why) const
    {
        return read_file(game.err_log).find("murkdepth: the network game did not start: " + why) != std::string::npos;
    }

    void TearDown() override
    {
        if (HasFailure())
            std::printf("the game's stderr:\n%s\n", read_file(game.err_log).c_str());
    }
};

// A host that places the player and then says nothing. While the join waits the window shows a
// picture that changes (the seconds waited); Esc ends the wait within a second; without Esc the
// join gives up at the bound; each time the menus come back with the reason and the game goes on.
TEST_F(XvfbJoin, QuietHostTheWindowStaysAliveAndEscOrTheBoundEndsTheJoin)
{
    quiet_kit_host host(quiet_kit_host::WELCOME);
    ASSERT_FALSE(host.address.empty());
    // The software renderer: on the board the menus' pointer follows relative motion, which
    // XTest's placed clicks do not give (the board's wait picture is checked in-process).
    start(host.address, {"no3dfx"});
    if (IsSkipped() || HasFatalFailure())
        return;

    // Esc while placed.
    ASSERT_TRUE(game.click_until(ACCEPT_X, ACCEPT_Y, [&](const picture&) { return host.placed.load(); }, 3, 40))
        << "the host never placed the player";
    const picture first = game.shot();
    pause_ms(1000);
    const picture second = game.shot();
    first.save("murkdepth-join-wait-1");
    second.save("murkdepth-join-wait-2");
    EXPECT_TRUE(waiting(second)) << "no wait line under \"accept\" while the join waits";
    EXPECT_NE(first.pixels, second.pixels) << "the picture did not change in a second of the join's wait";
    const auto pressed = clock_type::now();
    game.key(XK_Escape);
    ASSERT_TRUE(poll([&] { return said("cancelled"); }, 30)) << "the join did not end after Esc";
    EXPECT_LT(clock_type::now() - pressed, std::chrono::milliseconds(1000 + 150 + 700))
        << "Esc (held 150 ms, then 700 ms to go) did not end the join within a second";
    ASSERT_TRUE(game.wait_until(reason_shown, 60, "the menus with the reason after Esc"));
    game.shot().save("murkdepth-join-cancelled");
    EXPECT_TRUE(alive(game.game));

    // Placed again; no Esc: the join ends at the bound after the host's last message.
    host.reset();
    ASSERT_TRUE(game.click_until(ACCEPT_X, ACCEPT_Y, [&](const picture&) { return host.placed.load(); }, 3, 40))
        << "the host never placed the player again";
    const auto placed = clock_type::now();
    ASSERT_TRUE(poll([&] { return said("the host did not announce you"); }, int(kJoinSilenceMs / 1000) + 60))
        << "the join did not end";
    const auto waited = clock_type::now() - placed;
    EXPECT_GE(waited, std::chrono::milliseconds(kJoinSilenceMs - 500)) << "the join gave up before the bound";
    // The bound, and a loaded machine's slack.
    EXPECT_LT(waited, std::chrono::milliseconds(kJoinSilenceMs + 5000)) << "the join went on past the bound";
    ASSERT_TRUE(game.wait_until(reason_shown, 60, "the menus with the reason after the bound"));
    game.shot().save("murkdepth-join-silent-host");
    pause_ms(2000);
    EXPECT_TRUE(alive(game.game)) << "the game ended";
    game.stop();
}

// A host that places the player and sends a world that is garbage: the game refuses it, comes
// back to its menus saying so, and goes on.
TEST_F(XvfbJoin, HostileHostsGarbageWorldBringsTheMenusBackSayingSo)
{
    hostile::hostile_host host{hostile::world_kind::garbage};
    ASSERT_TRUE(host.start());
    start("udp/127.0.0.1/" + std::to_string(host.port), {"no3dfx"});
    if (IsSkipped() || HasFatalFailure())
        return;
    auto joined = [&](const picture&) {
        std::lock_guard<std::mutex> g(host.lock);
        return host.join_seen;
    };
    ASSERT_TRUE(game.click_until(ACCEPT_X, ACCEPT_Y, joined, 3, 40)) << "the game never asked to join";
    ASSERT_TRUE(game.wait_until(reason_shown, 120, "the menus with the reason"));
    game.shot().save("murkdepth-join-garbage-world");
    pause_ms(2000);
    EXPECT_TRUE(alive(game.game)) << "the game ended";
    EXPECT_TRUE(reason_shown(game.shot())) << "the reason went away";
    EXPECT_TRUE(said("bad world from server: "));
    game.stop();
}

// `murkdepth --connect HOST:PORT`: the lobby page's accept joins the server typed there, not the
// one MURK_UDP_SERVER names; Esc ends the wait.
TEST_F(XvfbJoin, ConnectOptionJoinsTheTypedAddress)
{
    quiet_kit_host host(quiet_kit_host::WELCOME);
    ASSERT_EQ(host.address.rfind("udp/127.0.0.1/", 0), 0u) << host.address;
    const std::string typed = "127.0.0.1:" + host.address.substr(std::strlen("udp/127.0.0.1/"));
    // The environment names a port nobody listens on: only --connect's address reaches the host.
    start(host.address, {"no3dfx", "--connect", typed}, {"MURK_UDP_SERVER=udp/127.0.0.1/9"});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(game.click_until(ACCEPT_X, ACCEPT_Y, [&](const picture&) { return host.placed.load(); }, 3, 40))
        << "the host --connect named never placed the player";
    game.key(XK_Escape);
    ASSERT_TRUE(poll([&] { return said("cancelled"); }, 30)) << "the join did not end after Esc";
    EXPECT_TRUE(alive(game.game));
    game.stop();
}

// The join page's address field in a real window, as a person uses it: from the main menu with
// the keys to the join page, down to "address:", Enter, the host's address typed on the
// keyboard (':' with Shift), Enter: the host at that address places the player; Esc ends the
// wait and the page says so.
TEST(XvfbJoinAddress, TypedAddressOnTheJoinPageReachesItsHost)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    quiet_kit_host host(quiet_kit_host::WELCOME);
    ASSERT_EQ(host.address.rfind("udp/127.0.0.1/", 0), 0u) << host.address;
    const std::string typed = "127.0.0.1:" + host.address.substr(std::strlen("udp/127.0.0.1/"));
    temp_dir dir;
    game_on_display game;
    // A port range of its own: no LAN session answers there.
    const int lo = 17500 + int(getpid() % 200) * 16;
    game.start(dir, {"no3dfx"}, {"MURK_DP_PORTS=" + std::to_string(lo) + "-" + std::to_string(lo + 15)});
    if (HasFatalFailure())
        return;
    auto title = [](const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); };
    ASSERT_TRUE(game.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
    std::vector<uint32_t> shown =
        game.wait_settled(title, [](const std::vector<uint32_t>& t) { return !t.empty(); }, 180, "the main menu");
    ASSERT_FALSE(shown.empty());
    // Keys that take the menus to the next page.
    auto next_page = [&](std::initializer_list<KeySym> keys, const char* what) {
        const std::vector<uint32_t> before = shown;
        for (KeySym k : keys)
            game.key(k);
        shown = game.wait_settled(
            title, [&](const std::vector<uint32_t>& t) { return !t.empty() && t != before; }, 60, what);
        return !shown.empty();
    };
    ASSERT_TRUE(next_page({XK_Down, XK_Return}, "the multiplayer page"));
    ASSERT_TRUE(next_page({XK_Return}, "the join page"));
    // Nothing found: "no servers found." and the field under it; Down, Enter: the field is edited.
    pause_ms(1000);
    game.key(XK_Down);
    game.key(XK_Return);
    for (char c : typed) {
        if (c == ':')
            game.key_combo(XK_Shift_L, XK_semicolon);
        else
            game.key(c == '.' ? XK_period : XK_0 + (c - '0'));
    }
    game.shot().save("murkdepth-join-address-typed");
    game.key(XK_Return);
    ASSERT_TRUE(poll([&] { return host.placed.load(); }, 60)) << "the host at the typed address never placed the player";
    game.key(XK_Escape);
    ASSERT_TRUE(poll(
        [&] {
            return read_file(game.err_log).find("murkdepth: cannot join " + typed + ": cancelled") != std::string::npos;
        },
        30))
        << "the join did not end after Esc: " << read_file(game.err_log);
    pause_ms(2000);
    game.shot().save("murkdepth-join-address-cancelled");
    EXPECT_TRUE(alive(game.game));
    game.stop();
}

// The same over IPv6: a host on the IPv6 loopback, joined by the typed IPv6 literal.
TEST_F(XvfbJoin, ConnectOptionJoinsAnIPv6Address)
{
    quiet_kit_host host(quiet_kit_host::WELCOME, "udp/[::1]/*");
    ASSERT_EQ(host.address.rfind("udp/[::1]/", 0), 0u) << host.address;
    const std::string typed = "[::1]:" + host.address.substr(std::strlen("udp/[::1]/"));
    start(host.address, {"no3dfx", "--connect", typed}, {"MURK_UDP_SERVER=udp/127.0.0.1/9"});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(game.click_until(ACCEPT_X, ACCEPT_Y, [&](const picture&) { return host.placed.load(); }, 3, 40))
        << "the IPv6 host --connect named never placed the player";
    game.key(XK_Escape);
    ASSERT_TRUE(poll([&] { return said("cancelled"); }, 30)) << "the join did not end after Esc";
    game.stop();
}

} // namespace xvfb_join
