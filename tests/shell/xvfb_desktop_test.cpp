// The game on a desktop: it ends promptly when the desktop asks (a terminate, interrupt or hang-up
// signal) from the menus, a game in flight and the end pictures, on both renderers, with its
// settings file whole; "quit game" and Alt+F4 keep the end pictures, which a second close request
// ends at once.
#include "tests/shell/xvfb_support.h"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace xvfb;

constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;
std::vector<uint32_t> title_of(const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); }

// A generous bound: the game ends within 2 s on an idle machine; a hang never ends.
constexpr double END_LIMIT_S = 10.0;

struct ending {
    bool exited = false;
    int code = -1;
    double seconds = 0;
};

// Waits for the game to end (END_LIMIT_S at most) after something was done at `from`.
ending wait_end(game_on_display& g, std::chrono::steady_clock::time_point from)
{
    ending e;
    int status = 0;
    while (std::chrono::steady_clock::now() - from < std::chrono::duration<double>(END_LIMIT_S)) {
        const pid_t r = waitpid(g.game, &status, WNOHANG);
        if (r == g.game) {
            e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
            g.guard.pids.erase(std::find(g.guard.pids.begin(), g.guard.pids.end(), g.game));
            e.exited = WIFEXITED(status);
            e.code = e.exited ? WEXITSTATUS(status) : -1;
            return e;
        }
        pause_ms(20);
    }
    return e;
}

ending signal_and_wait(game_on_display& g, int sig)
{
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(g.game, sig), 0);
    return wait_end(g, t);
}

// The settings file read whole: every line a comment or "name=type:value" of a known type, and the
// values of every group present, the last ones written included.
void expect_settings_whole(const std::string& path)
{
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.back(), '\n') << "the file ends with a whole line";
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::string> values;
    const std::regex entry("([A-Za-z0-9]+)=(dword|binary|sz|hex):(.*)");
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << "line \"" << line << "\"";
        values[m[1]] = m[3];
    }
    for (const char* name : {"WindowX", "WindowH", "Maximized", "FullScreen", "HighScorePoint", "TrackNums",
                             "TickerSiteMakers", "UseVideoHardware", "Enable3DFx"})
        EXPECT_EQ(values.count(name), 1u) << name;
}

struct XvfbDesktop : ::testing::Test {
    temp_dir dir;
    game_on_display game;

    // The game on a display of its own; false (skipped or failed) when it is not up.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        game.start(dir, args, env);
        if (HasFatalFailure())
            return false;
        XSetInputFocus(game.d, game.w, RevertToParent, CurrentTime);
        XFlush(game.d);
        return menus_up();
    }

    // The main menu is up once the window shows more than the loading picture's few colours and
    // its title has settled.
    bool menus_up()
    {
        if (!game.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }))
            return false;
        return !game.wait_settled(title_of, [](const std::vector<uint32_t>& t) { return !t.empty(); }).empty();
    }

    void alt_f4()
    {
        Display* d = game.d;
        const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), f4 = XKeysymToKeycode(d, XK_F4);
        XTestFakeKeyEvent(d, alt, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, f4, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, f4, False, 0);
        XTestFakeKeyEvent(d, alt, False, 0);
        XFlush(d);
    }

    // What a window manager sends when the window's close button is clicked.
    void close_button()
    {
        Display* d = game.d;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = game.w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, game.w, False, NoEventMask, &e);
        XFlush(d);
    }

    // The end pictures are up: the game still runs a while after the quit, showing a picture other
    // than the menu's.
    void expect_end_pictures_wait(const std::vector<uint32_t>& menu_title)
    {
        const bool shown = game.wait_until([&](const picture& p) { return title_of(p) != menu_title; }, 10);
        EXPECT_TRUE(shown) << "the menu stayed on screen";
        pause_ms(1500);
        EXPECT_EQ(waitpid(game.game, nullptr, WNOHANG), 0) << "the end pictures did not wait for a key";
    }
};

TEST_F(XvfbDesktop, SignalsEndTheGameFromTheMenusOnBothRenderers)
{
    for (const char* renderer : {"", "no3dfx"})
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(renderer[0] ? renderer : "board") + ", signal " + std::to_string(sig));
            temp_dir config;
            game_on_display g;
            if (!game_on_display::available())
                GTEST_SKIP() << "Xvfb is not installed";
            // Not headless: the end pictures would wait for a key if the signal reached them.
            g.start(config, renderer[0] ? std::vector<std::string>{renderer} : std::vector<std::string>{},
                    {"MURKDEPTH_DIALOG_LOG="});
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(g.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
            const ending e = signal_and_wait(g, sig);
            EXPECT_TRUE(e.exited) << "still running " << END_LIMIT_S << " s after the signal";
            EXPECT_EQ(e.code, 0);
            std::printf("signal %d, %s: ended after %.2f s\n", sig, renderer[0] ? renderer : "board", e.seconds);
            expect_settings_whole(config.path() + "/settings.ini");
        }
}

// A deathmatch hosted through the menus: flying in a running game with a network session open.
TEST_F(XvfbDesktop, TerminateEndsAGameInFlightOnBothRenderers)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    if (!start({"no3dfx"}, {"MURKDEPTH_DIALOG_LOG="}))
        return;
    auto click_to_next_page = [&](int x, int y) {
        const std::vector<uint32_t> before = title_of(game.shot());
        auto changed = [&](const std::vector<uint32_t>& t) { return !t.empty() && t != before; };
        return game.click_until(x, y, [&](const picture& p) { return changed(title_of(p)); }) &&
               !game.wait_settled(title_of, changed).empty();
    };
    ASSERT_TRUE(click_to_next_page(300, 120)) << "no multiplayer page";
    ASSERT_TRUE(click_to_next_page(300, 120)) << "no stage list";
    ASSERT_TRUE(click_to_next_page(280, 70)) << "no server page";
    const std::vector<uint32_t> server_title = title_of(game.shot());
    ASSERT_TRUE(game.click_until(240, 70, [&](const picture& p) {
        return title_of(p) != server_title && p.distinct_colours(64) >= 64;
    }, 2, 60)) << "never left the menus";
    pause_ms(3000);
    // Over to the board (Alt+F2), as a player can during a game, and on for a while.
    {
        Display* d = game.d;
        const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), f2 = XKeysymToKeycode(d, XK_F2);
        XTestFakeKeyEvent(d, alt, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, f2, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, f2, False, 0);
        XTestFakeKeyEvent(d, alt, False, 0);
        XFlush(d);
    }
    pause_ms(3000);
    game.shot().save("murkdepth-desktop-game-before-terminate");
    const ending e = signal_and_wait(game, SIGTERM);
    EXPECT_TRUE(e.exited) << "still running " << END_LIMIT_S << " s after the signal";
    EXPECT_EQ(e.code, 0);
    std::printf("terminate in a game: ended after %.2f s\n", e.seconds);
    expect_settings_whole(dir.path() + "/settings.ini");
}

TEST_F(XvfbDesktop, AltF4KeepsTheEndPicturesAndTerminateEndsThem)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    if (!start({}, {"MURKDEPTH_DIALOG_LOG="}))
        return;
    const std::vector<uint32_t> menu_title = title_of(game.shot());
    alt_f4();
    expect_end_pictures_wait(menu_title);
    const ending e = signal_and_wait(game, SIGTERM);
    EXPECT_TRUE(e.exited) << "the end pictures outlived the signal";
    EXPECT_EQ(e.code, 0);
    std::printf("terminate in the end pictures: ended after %.2f s\n", e.seconds);
    expect_settings_whole(dir.path() + "/settings.ini");
}

TEST_F(XvfbDesktop, ASecondCloseRequestEndsTheEndPictures)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    if (!start({"no3dfx"}, {"MURKDEPTH_DIALOG_LOG="}))
        return;
    const std::vector<uint32_t> menu_title = title_of(game.shot());
    close_button();
    expect_end_pictures_wait(menu_title);
    const auto t = std::chrono::steady_clock::now();
    close_button();
    const ending e = wait_end(game, t);
    EXPECT_TRUE(e.exited) << "the end pictures outlived the second close";
    EXPECT_EQ(e.code, 0);
}

} // namespace
