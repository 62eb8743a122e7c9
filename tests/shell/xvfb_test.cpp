// The game in a real window on a virtual X display.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros such as Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd = -1)
{
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e;
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** p = environ; *p; ++p) {
        bool replaced = false;
        for (const auto& kv : env)
            replaced = replaced || key(kv) == key(*p);
        if (!replaced)
            e.push_back(*p);
    }
    e.insert(e.end(), env.begin(), env.end());
    for (auto& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child never holds the test's output open.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Windows may go away while the test looks at them: errors only fail the call.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Finds the window whose name is `name` below `w`.
Window find_window(Display* d, Window w, const char* name)
{
    char* title = nullptr;
    if (XFetchName(d, w, &title) && title) {
        bool match = std::strcmp(title, name) == 0;
        XFree(title);
        if (match)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
        found = find_window(d, children[i], name);
    if (children)
        XFree(children);
    return found;
}

// Ends the processes a test started, whatever way the test leaves.
struct process_guard {
    std::vector<pid_t> pids;
    ~process_guard()
    {
        for (pid_t p : pids) {
            if (kill(p, SIGKILL) == 0)
                waitpid(p, nullptr, 0);
        }
    }
};

// Saves the window as a PPM beside the test binary; returns its distinct colours (up to 4096).
size_t save_screenshot(Display* d, Window w, int width, int height, const std::string& name)
{
    XImage* img = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!img)
        return 0;
    std::set<unsigned long> colours;
    std::ofstream f(std::string(MD_BIN_DIR) + "/../" + name + ".ppm", std::ios::binary);
    f << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            if (colours.size() < 4096)
                colours.insert(p);
            char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
            f.write(rgb, 3);
        }
    XDestroyImage(img);
    return colours.size();
}

// A virtual X display with the game running on it, and the game's window once it is shown.
struct XvfbGame : ::testing::Test {
    process_guard guard;
    temp_dir dir;
    pid_t game = -1;
    Display* d = nullptr;
    Window w = 0;
    XWindowAttributes attr{};

    void TearDown() override
    {
        if (d)
            XCloseDisplay(d);
    }

    // Starts Xvfb and the game on the demo pack with the settings file given; waits for the window.
    void start(const std::string& settings = "")
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            GTEST_SKIP() << "Xvfb is not installed";
        if (!settings.empty())
            dir.write("settings.ini", settings);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                            "-nolisten", "tcp"},
                           {});
        ASSERT_GT(xvfb, 0);
        guard.pids.push_back(xvfb);
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        ASSERT_GT(n, 0) << "Xvfb did not start";
        std::string display = ":" + std::string(buf, size_t(n - (buf[n - 1] == '\n')));

        std::string data = std::string(MD_BIN_DIR) + "/../data";
        game = spawn({std::string(MD_BIN_DIR) + "/murkdepth"},
                     {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                      "MURKDEPTH_DATA=" + data, "MURKDEPTH_CONFIG=" + dir.path(), "XDG_DATA_HOME=" + dir.path(),
                      "MURKDEPTH_DIALOG_LOG=" + dir.path() + "/boxes.log",
                      // The display stack's own allocations end up in unloaded libraries.
                      "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_GT(game, 0);
        guard.pids.insert(guard.pids.begin(), game);

        d = XOpenDisplay(display.c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(ignore_x_errors);
        ASSERT_NE(wait_for_window(), 0u) << "no game window; boxes: " << read_file(dir.path() + "/boxes.log");
        // Found again after a pause, as the window may be re-created while video output is set up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        w = wait_for_window();
        ASSERT_NE(w, 0u) << "the game window went away";
    }

    Window wait_for_window()
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            Window found = find_window(d, DefaultRootWindow(d), "Murk Depth");
            if (found && XGetWindowAttributes(d, found, &attr) && attr.map_state == IsViewable)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }

    // Ends the game as the system does at logout; it must exit normally with 0.
    void stop()
    {
        ASSERT_EQ(kill(game, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(waitpid(game, &status, 0), game);
        guard.pids.erase(guard.pids.begin());
        ASSERT_TRUE(WIFEXITED(status)) << "the game did not exit normally";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
};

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
    // The menus are up once the window shows more than the loading picture's few colours (a busy
    // machine may take a while to get there).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (save_screenshot(d, w, attr.width, attr.height, "murkdepth-menu-main") <= 16 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto key = [&](KeySym sym) {
        KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, 0);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    };
    // Up selects "single-player" whatever the pointer's arrival deselected; then past the
    // disabled "multiplayer" to "highscores" and "options".
    key(XK_Up);
    EXPECT_GT(save_screenshot(d, w, attr.width, attr.height, "murkdepth-menu-main"), 16u)
        << "the main page is not blank";
    key(XK_Down);
    key(XK_Down);
    key(XK_Return);
    EXPECT_GT(save_screenshot(d, w, attr.width, attr.height, "murkdepth-menu-options"), 16u)
        << "the options page is not blank";
    const std::string a = read_file(std::string(MD_BIN_DIR) + "/../murkdepth-menu-main.ppm");
    const std::string b = read_file(std::string(MD_BIN_DIR) + "/../murkdepth-menu-options.ppm");
    EXPECT_NE(a, b) << "the options page differs from the main page";
    stop();
}

} // namespace
