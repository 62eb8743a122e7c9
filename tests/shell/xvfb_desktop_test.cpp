// The game on a desktop: it ends promptly when the desktop asks (a terminate, interrupt or hang-up
// signal) from the menus, a game in flight and the end pictures, on both renderers, with its
// settings file whole; "quit game" and Alt+F4 keep the end pictures, which a second close request
// ends at once.
#include "tests/shell/xvfb_support.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace {

using namespace xvfb;

constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;
std::vector<uint32_t> title_of(const picture& p) { return p.region(TITLE_X, TITLE_Y, TITLE_W, TITLE_H); }

// A generous bound: the game ends within 2 s on an idle machine, several times that on two loaded
// cores under the sanitizers; a hang never ends.
constexpr double END_LIMIT_S = 60.0;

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
    // name=type:value: a name of letters and digits, one of the four types (std::regex would
    // cost this file most of its compile time).
    auto entry = [](const std::string& l, std::string& name, std::string& value) {
        const size_t eq = l.find('=');
        if (eq == 0 || eq == std::string::npos)
            return false;
        for (size_t i = 0; i < eq; ++i)
            if (!std::isalnum(static_cast<unsigned char>(l[i])))
                return false;
        const size_t colon = l.find(':', eq + 1);
        if (colon == std::string::npos)
            return false;
        const std::string type = l.substr(eq + 1, colon - eq - 1);
        if (type != "dword" && type != "binary" && type != "sz" && type != "hex")
            return false;
        name = l.substr(0, eq);
        value = l.substr(colon + 1);
        return value.find('\r') == std::string::npos;
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::string name, value;
        ASSERT_TRUE(entry(line, name, value)) << "line \"" << line << "\"";
        values[name] = value;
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

    void alt_f4() { game.key_combo(XK_Alt_L, XK_F4); }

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
        const bool shown = game.wait_until([&](const picture& p) { return title_of(p) != menu_title; });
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

// A deathmatch hosted through the menus: flying in a running game with a network session open,
// in software and after a switch to the board (Alt+F2, as a player can during a game).
TEST_F(XvfbDesktop, TerminateEndsAGameInFlightOnBothRenderers)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    for (bool board : {false, true}) {
        SCOPED_TRACE(board ? "board" : "software");
        temp_dir config;
        game_on_display g;
        g.start(config, {"no3dfx"}, {"MURKDEPTH_DIALOG_LOG="});
        ASSERT_FALSE(HasFatalFailure());
        XSetInputFocus(g.d, g.w, RevertToParent, CurrentTime);
        XFlush(g.d);
        ASSERT_TRUE(g.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
        ASSERT_FALSE(g.wait_settled(title_of, [](const std::vector<uint32_t>& t) { return !t.empty(); }).empty());
        auto click_to_next_page = [&](int x, int y) {
            const std::vector<uint32_t> before = title_of(g.shot());
            auto changed = [&](const std::vector<uint32_t>& t) { return !t.empty() && t != before; };
            return g.click_until(x, y, [&](const picture& p) { return changed(title_of(p)); }) &&
                   !g.wait_settled(title_of, changed).empty();
        };
        ASSERT_TRUE(click_to_next_page(300, 120)) << "no multiplayer page";
        ASSERT_TRUE(click_to_next_page(300, 120)) << "no stage list";
        ASSERT_TRUE(click_to_next_page(280, 70)) << "no server page";
        const std::vector<uint32_t> server_title = title_of(g.shot());
        ASSERT_TRUE(g.click_until(240, 70, [&](const picture& p) {
            return title_of(p) != server_title && p.distinct_colours(64) >= 64;
        }, 2, 60)) << "never left the menus";
        pause_ms(3000);
        if (board) {
            g.key_combo(XK_Alt_L, XK_F2);
            pause_ms(3000);
        }
        g.shot().save(board ? "murkdepth-desktop-game-board" : "murkdepth-desktop-game-software");
        const ending e = signal_and_wait(g, SIGTERM);
        EXPECT_TRUE(e.exited) << "still running " << END_LIMIT_S << " s after the signal";
        EXPECT_EQ(e.code, 0);
        std::printf("terminate in a game (%s): ended after %.2f s\n", board ? "board" : "software", e.seconds);
        expect_settings_whole(config.path() + "/settings.ini");
    }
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

// ---- The picture scaled to the window and to the screen, on a 1920x1080 screen ----

// A screenshot the game saved (Alt+F12: its 640x480 picture, run-length TGA, 16 bits, rows in the
// order its origin says) as 0x00RRGGBB by row, top first; empty when it cannot be read.
std::vector<uint32_t> read_screenshot(const std::string& path)
{
    const std::string f = read_file(path);
    if (f.size() < 18 || uint8_t(f[2]) != 10 || uint8_t(f[16]) != 16)
        return {};
    const int w = uint8_t(f[12]) | uint8_t(f[13]) << 8, h = uint8_t(f[14]) | uint8_t(f[15]) << 8;
    if (w != 640 || h != 480)
        return {};
    std::vector<uint32_t> rows;
    size_t at = 18 + uint8_t(f[0]);
    auto pixel = [&](size_t i) {
        const uint32_t v = uint8_t(f[i]) | uint32_t(uint8_t(f[i + 1])) << 8;
        auto widen = [](uint32_t c) { return (c << 3) | (c >> 2); };
        return widen((v >> 10) & 31) << 16 | widen((v >> 5) & 31) << 8 | widen(v & 31);
    };
    while (rows.size() < size_t(w) * h && at < f.size()) {
        const int head = uint8_t(f[at++]), n = (head & 0x7F) + 1;
        for (int i = 0; i < n && at + 1 < f.size(); ++i) {
            rows.push_back(pixel(at));
            if (!(head & 0x80))
                at += 2;
        }
        if (head & 0x80)
            at += 2;
    }
    if (rows.size() < size_t(w) * h)
        return {};
    if (uint8_t(f[17]) & 0x20)  // top-left origin: the rows are stored top first
        return rows;
    std::vector<uint32_t> top_down(rows.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(rows.begin() + ptrdiff_t(y) * w, w, top_down.begin() + ptrdiff_t(h - 1 - y) * w);
    return top_down;
}

// Where a 640x480 picture goes in a w x h area: the largest 4:3 rectangle, centred.
struct view {
    int x, y, w, h;
};
view fit(int w, int h)
{
    view v{};
    if (int64_t(w) * 480 <= int64_t(h) * 640)
        v = {0, 0, w, w * 480 / 640};
    else
        v = {0, 0, h * 640 / 480, h};
    v.x = (w - v.w) / 2;
    v.y = (h - v.h) / 2;
    return v;
}

// The window point in the middle of the picture's pixel (px, py).
void window_point(const view& v, int px, int py, int* wx, int* wy)
{
    *wx = v.x + int((int64_t(2 * px + 1) * v.w) / (2 * 640));
    *wy = v.y + int((int64_t(2 * py + 1) * v.h) / (2 * 480));
}

bool near_colour(uint32_t a, uint32_t b)
{
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 8)
            return false;
    return true;
}

struct XvfbScaled : XvfbDesktop {
    int shots = 0;

    void start_large(const std::vector<std::string>& args)
    {
        game.screen = "1920x1080x24";
        // The full backdrop: the menus' picture does not move with the 3-D world.
        dir.write("settings.ini", "iMenuBack=dword:1\n");
        if (!start(args))
            FAIL() << "the menus never came up";
    }

    void key_combo(KeySym a, KeySym b)
    {
        game.key_combo(a, b);
        pause_ms(500);
    }

    // The window's size and its place on the screen.
    void geometry(int* x, int* y, int* w, int* h)
    {
        XGetWindowAttributes(game.d, game.w, &game.attr);
        Window child;
        XTranslateCoordinates(game.d, game.w, DefaultRootWindow(game.d), 0, 0, x, y, &child);
        *w = game.attr.width, *h = game.attr.height;
    }

    // The four corners of the scaled picture show the picture's corners, as the game's own
    // screenshot of the same moment has them; the bars beside a picture narrower than the window
    // are black.
    void expect_picture_fills(const char* what)
    {
        SCOPED_TRACE(what);
        int x, y, w, h;
        geometry(&x, &y, &w, &h);
        const view v = fit(w, h);
        // The screenshot and the window's picture of the same frame (the corners of the menus'
        // backdrop and panels do not move; a frame between the two is tried again).
        bool same = false;
        std::string failure;
        for (int attempt = 0; attempt < 3 && !same; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "/murkdepth/Shot%04d.tga", shots);
            // A key press a busy machine's game missed is given again.
            std::vector<uint32_t> shot;
            for (int press = 0; press < 3 && shot.empty(); ++press) {
                key_combo(XK_Alt_L, XK_F12);
                for (int t = 0; t < 40 && shot.empty(); ++t) {
                    pause_ms(100);
                    shot = read_screenshot(dir.path() + name);
                }
            }
            ASSERT_FALSE(shot.empty()) << "no screenshot " << name;
            ++shots;
            const picture p = game.shot();
            ASSERT_EQ(p.width, w);
            same = true;
            failure.clear();
            const int corners[4][2] = {{0, 0}, {632, 0}, {0, 472}, {632, 472}};
            for (const auto& c : corners)
                for (int py = c[1] + 1; py < c[1] + 8; ++py)
                    for (int px = c[0] + 1; px < c[0] + 8; ++px) {
                        int wx, wy;
                        window_point(v, px, py, &wx, &wy);
                        // The status line ("Screen shot saved") is drawn into the picture's top left.
                        if (py < 20 && px < 200)
                            continue;
                        const uint32_t want = shot[size_t(py) * 640 + size_t(px)], got = p.at(wx, wy);
                        if (!near_colour(want, got) && same) {
                            same = false;
                            char m[128];
                            std::snprintf(m, sizeof m, "picture (%d,%d) %06x, window (%d,%d) %06x", px, py, want, wx,
                                          wy, got);
                            failure = m;
                        }
                    }
        }
        EXPECT_TRUE(same) << failure;
        const picture p = game.shot();
        if (v.x > 0) {
            EXPECT_EQ(p.at(v.x - 1, h / 2), 0u) << "left bar";
            EXPECT_EQ(p.at(v.x + v.w, h / 2), 0u) << "right bar";
        }
        if (v.y > 0) {
            EXPECT_EQ(p.at(w / 2, v.y - 1), 0u) << "top bar";
            EXPECT_EQ(p.at(w / 2, v.y + v.h), 0u) << "bottom bar";
        }
    }

    // A person's click at the picture's point (px, py) wherever the window shows it.
    void click_picture(int px, int py)
    {
        int x, y, w, h;
        geometry(&x, &y, &w, &h);
        int wx, wy;
        window_point(fit(w, h), px, py, &wx, &wy);
        Display* d = game.d;
        XTestFakeMotionEvent(d, -1, x + wx, y + wy, 0);
        XFlush(d);
        pause_ms(400);
        XTestFakeButtonEvent(d, 1, True, 0);
        XFlush(d);
        pause_ms(150);
        XTestFakeButtonEvent(d, 1, False, 0);
        XFlush(d);
    }

    // The page title box of the picture, wherever the window shows it.
    std::vector<uint32_t> title()
    {
        int x, y, w, h;
        geometry(&x, &y, &w, &h);
        const view v = fit(w, h);
        const picture p = game.shot();
        std::vector<uint32_t> out;
        for (int py = TITLE_Y; py < TITLE_Y + TITLE_H; py += 2)
            for (int px = TITLE_X; px < TITLE_X + TITLE_W; px += 2) {
                int wx, wy;
                window_point(v, px, py, &wx, &wy);
                if (wx < p.width && wy < p.height)
                    out.push_back(p.at(wx, wy));
            }
        return out;
    }

    // "multiplayer" on the main page, clicked where the window shows it, opens its page; Escape
    // goes back.
    void expect_click_selects(const char* what)
    {
        SCOPED_TRACE(what);
        const std::vector<uint32_t> main_title = title();
        bool opened = false;
        for (int i = 0; i < 3 && !opened; ++i) {
            click_picture(300, 120);
            for (int t = 0; t < 40 && !opened; ++t) {
                pause_ms(250);
                opened = title() != main_title;
            }
        }
        EXPECT_TRUE(opened) << "the click did not open the multiplayer page";
        game.key(XK_Escape);
        for (int t = 0; t < 40 && title() != main_title; ++t)
            pause_ms(250);
    }

    void save_png_name(const std::string& name) { game.shot().save(name); }

    // Alt+Enter until the window is w x h (a press a busy machine's game missed, or one within
    // the switch's 3 s guard, is given again).
    bool switch_to(int want_w, int want_h)
    {
        for (int press = 0; press < 4; ++press) {
            key_combo(XK_Alt_L, XK_Return);
            for (int t = 0; t < 40; ++t) {
                int x, y, w, h;
                geometry(&x, &y, &w, &h);
                if (w == want_w && h == want_h) {
                    pause_ms(1000);  // the first frames at the new size
                    return true;
                }
                pause_ms(100);
            }
        }
        return false;
    }
};

TEST_F(XvfbScaled, SoftwareAt2xFullScreenAndBack)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    start_large({"no3dfx"});
    if (HasFatalFailure())
        return;
    int x, y, w, h;
    geometry(&x, &y, &w, &h);
    EXPECT_EQ(w, 1280) << "the largest whole multiple that fits 1920x1080";
    EXPECT_EQ(h, 960);
    expect_picture_fills("window at 2x");
    expect_click_selects("window at 2x");
    save_png_name("murkdepth-desktop-software-2x");

    // Alt+Enter: the whole screen, no mode change.
    EXPECT_TRUE(switch_to(1920, 1080));
    int fx, fy, fw, fh;
    geometry(&fx, &fy, &fw, &fh);
    EXPECT_EQ(fw, 1920);
    EXPECT_EQ(fh, 1080);
    EXPECT_EQ(fx, 0);
    EXPECT_EQ(fy, 0);
    expect_picture_fills("full screen");
    expect_click_selects("full screen");
    save_png_name("murkdepth-desktop-software-full-screen");

    // And back (after the switch's 3 s guard): the window's size and place again.
    pause_ms(3000);
    EXPECT_TRUE(switch_to(w, h));
    int bx, by, bw, bh;
    geometry(&bx, &by, &bw, &bh);
    EXPECT_EQ(bw, w);
    EXPECT_EQ(bh, h);
    EXPECT_EQ(bx, x);
    EXPECT_EQ(by, y);
    expect_picture_fills("back in the window");
    const ending e = signal_and_wait(game, SIGTERM);
    EXPECT_EQ(e.code, 0);
}

TEST_F(XvfbScaled, BoardAt2xAndInFullScreen)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    start_large({});
    if (HasFatalFailure())
        return;
    int x, y, w, h;
    geometry(&x, &y, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 960);
    expect_picture_fills("board, window at 2x");
    save_png_name("murkdepth-desktop-board-2x");
    EXPECT_EQ(signal_and_wait(game, SIGTERM).code, 0);

    // Started with "FullScreen" set, the board's picture fills the screen.
    game_on_display again;
    again.screen = "1920x1080x24";
    temp_dir config;
    config.write("settings.ini", "iMenuBack=dword:1\nFullScreen=dword:1\n");
    again.start(config, {});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(again.wait_until([](const picture& p) { return p.distinct_colours(64) >= 64; }));
    pause_ms(1500);
    XGetWindowAttributes(again.d, again.w, &again.attr);
    EXPECT_EQ(again.attr.width, 1920);
    EXPECT_EQ(again.attr.height, 1080);
    const picture p = again.shot();
    const view v = fit(1920, 1080);
    EXPECT_EQ(p.at(v.x - 1, 540), 0u) << "left bar";
    EXPECT_NE(p.at(v.x + 4, 540), 0u) << "the picture's left edge";
    p.save("murkdepth-desktop-board-full-screen");
    EXPECT_EQ(signal_and_wait(again, SIGTERM).code, 0);
}

} // namespace
