// The game in a real window on a virtual X display.
#include "tests/shell/xvfb_support.h"

#include <sys/stat.h>

namespace {

using namespace xvfb;

struct XvfbGame : ::testing::Test {
    temp_dir dir;
    game_on_display game;
    Display* d = nullptr;
    Window w = 0;
    XWindowAttributes attr{};

    // Starts Xvfb and the game on the demo pack with the settings file given; waits for the window.
    void start(const std::string& settings = "")
    {
        if (!game_on_display::available())
            GTEST_SKIP() << "Xvfb is not installed";
        if (!settings.empty())
            dir.write("settings.ini", settings);
        game.start(dir);
        d = game.d, w = game.w, attr = game.attr;
    }
    void stop() { game.stop(); }
};

// Displays are taken from MD_TEST_DISPLAY_FIRST up, never one that is already taken: a second
// start beside the first, and one told to start at the first's number, each get another.
TEST(XvfbDisplay, TakenFromTheFirstNumberOfTheEnvironmentAndNeverShared)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    const char* was = std::getenv("MD_TEST_DISPLAY_FIRST");
    const std::string saved = was ? was : "";
    auto number = [](const std::string& display) { return display.empty() ? -1 : std::atoi(display.c_str() + 1); };
    process_guard guard;
    setenv("MD_TEST_DISPLAY_FIRST", "310", 1);
    const std::string one = start_xvfb(guard, {"-screen", "0", "64x64x24", "-nolisten", "tcp"});
    const std::string two = start_xvfb(guard, {"-screen", "0", "64x64x24", "-nolisten", "tcp"});
    setenv("MD_TEST_DISPLAY_FIRST", std::to_string(number(one)).c_str(), 1);
    const std::string three = start_xvfb(guard, {"-screen", "0", "64x64x24", "-nolisten", "tcp"});
    if (was)
        setenv("MD_TEST_DISPLAY_FIRST", saved.c_str(), 1);
    else
        unsetenv("MD_TEST_DISPLAY_FIRST");
    EXPECT_GE(number(one), 310) << one;
    EXPECT_GT(number(two), number(one)) << one << " then " << two;
    EXPECT_GT(number(three), number(one)) << one << " then " << three;
    EXPECT_NE(three, two);
    // Each is a display of its own that answers.
    for (const std::string& display : {one, two, three}) {
        Display* d = display.empty() ? nullptr : XOpenDisplay(display.c_str());
        EXPECT_NE(d, nullptr) << display;
        if (d) {
            EXPECT_EQ(DisplayWidth(d, 0), 64) << display;
            XCloseDisplay(d);
        }
    }
}

TEST_F(XvfbGame, GameOpensA640x480WindowAndQuitsCleanly)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_GE(attr.width, 640);
    EXPECT_GE(attr.height, 480);
    save_screenshot(d, w, attr.width, attr.height, "murkdepth-xvfb");
    stop();
    EXPECT_EQ(read_file(dir.path() + "/boxes.log"), "") << "no error box";
}

// Start-up on a display without a GPU and without a D-Bus session: no GL library is loaded only
// to find that it draws in software, and no session bus is started (a dbus-launch found on the
// path would leave its mark).
TEST_F(XvfbGame, NoGlLibraryAndNoSessionBusWithoutAGpu)
{
    if (!game_on_display::available())
        GTEST_SKIP() << "Xvfb is not installed";
    if (access("/dev/dri", F_OK) == 0)
        GTEST_SKIP() << "this machine has a GPU device";
    const std::string bin = dir.path() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string mark = dir.path() + "/dbus-launch-ran";
    dir.write("bin/dbus-launch", "#!/bin/sh\ntouch '" + mark + "'\nexit 1\n");
    ASSERT_EQ(chmod((bin + "/dbus-launch").c_str(), 0755), 0);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* path = std::getenv("PATH");
    game.start(dir, {}, {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
    if (HasFatalFailure())
        return;
    const std::string maps = read_file("/proc/" + std::to_string(game.game) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char* gl : {"libGL", "libEGL", "libGLX", "_dri.so"})
        EXPECT_EQ(maps.find(gl), std::string::npos) << gl << " is loaded";
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "a D-Bus session was started";
    game.stop();
}

TEST_F(XvfbGame, MainAndOptionsPagesAreDrawnInTheWindow)
{
    // The menus over their full backdrop: the pictures do not depend on the 3-D world.
    start("iMenuBack=dword:1\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    int event_base, error_base, major, minor;
    ASSERT_TRUE(XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) << "no XTest on Xvfb";
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XFlush(d);
    // Through the game's own shot: it finds the window again should the game re-create it.
    auto saved = [&](const char* name) -> size_t {
        const picture p = game.shot();
        if (p.pixels.empty())
            return 0;
        p.save(name);
        return p.distinct_colours();
    };
    // The menus are up once the window shows more than the loading picture's few colours (a busy
    // machine may take a while to get there).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (saved("murkdepth-menu-main") <= 16 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The main menu shows no movie: the movie decoder and FFmpeg are not loaded yet.
    const std::string maps = read_file("/proc/" + std::to_string(game.game) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char* av : {"libmdav", "libavcodec", "libavformat"})
        EXPECT_EQ(maps.find(av), std::string::npos) << av << " is loaded at the main menu";
    auto key = [&](KeySym sym) { game.key(sym); };
    // Up selects "single-player" whatever the pointer's arrival deselected; then past
    // "multiplayer" and "highscores" to "options".
    key(XK_Up);
    EXPECT_GT(saved("murkdepth-menu-main"), 16u)
        << "the main page is not blank";
    key(XK_Down);
    key(XK_Down);
    key(XK_Down);
    key(XK_Return);
    EXPECT_GT(saved("murkdepth-menu-options"), 16u)
        << "the options page is not blank";
    const std::string a = read_file(std::string(MD_BIN_DIR) + "/../murkdepth-menu-main.ppm");
    const std::string b = read_file(std::string(MD_BIN_DIR) + "/../murkdepth-menu-options.ppm");
    EXPECT_NE(a, b) << "the options page differs from the main page";
    stop();
}

// Enter right after the start opens "single-player" in a real window once the pointer rests over
// it: the page's side picture (main page 1, single-player page 2) changes.
TEST_F(XvfbGame, EnterRightAfterTheStartOpensSinglePlayer)
{
    // The pointer rests over empty space where the window opens (its top right corner, the window
    // at the screen's corner at 1x) before the game starts: the game's first reading of it is no move.
    game.pointer_x = 600, game.pointer_y = 20;
    start("iMenuBack=dword:1\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XFlush(d);
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ASSERT_TRUE(XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask));
    ASSERT_EQ(attr.width, 640) << "the window opens at 1x on this screen";
    ASSERT_TRUE(wx > 450 && wx < 640 && wy >= 0 && wy < 35) << "the pointer rests over empty space at " << wx << "," << wy;
    // The side picture of the main page, once drawn and still.
    auto side = [&](const picture& p) { return p.region(20 * attr.width / 640, 0, 144 * attr.width / 640, attr.height); };
    const std::vector<uint32_t> main_side = game.wait_settled(side, [](const std::vector<uint32_t>& r) {
        std::set<uint32_t> c(r.begin(), r.end());
        return c.size() > 16;
    });
    ASSERT_FALSE(main_side.empty()) << "the main page is drawn";
    game.key(XK_Return);
    EXPECT_TRUE(game.wait_until([&](const picture& p) {
        const std::vector<uint32_t> now = side(p);
        return !now.empty() && now != main_side;
    })) << "Enter opened \"single-player\"";
    stop();
}

} // namespace
