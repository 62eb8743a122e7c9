// The game in a real window on a virtual X display: a display of its own per game, the game's
// window, screenshots, and the pointer and keys as a person gives them (XTest).
#pragma once
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros such as Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace xvfb {

// The child's standard error goes to `err_path` (appended) when given, else nowhere.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd = -1,
                   const char* err_path = nullptr)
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
    posix_spawn_file_actions_addopen(&fa, 2, err_path ? err_path : "/dev/null", O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Windows may go away while the test looks at them: errors only fail the call.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Finds the window whose name is `name` below `w`.
inline Window find_window(Display* d, Window w, const char* name)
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

// The first X display number the tests try: MD_TEST_DISPLAY_FIRST, else 70 (the low numbers are
// a desktop's and other tools').
inline int first_display()
{
    const char* v = std::getenv("MD_TEST_DISPLAY_FIRST");
    if (v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (*end == '\0' && n >= 0 && n < 60000)
            return int(n);
    }
    return 70;
}

// Starts Xvfb with `args` on the first display free from first_display() up. Each number is tried
// in turn: Xvfb takes it by its lock file (atomically: two runs never share one) and says so on
// -displayfd, or ends when it is taken. Its pid goes to `guard`. ":N", or empty when none of 200
// numbers could be had.
inline std::string start_xvfb(process_guard& guard, const std::vector<std::string>& args)
{
    const int first = first_display();
    for (int n = first; n < first + 200; ++n) {
        int fds[2];
        if (pipe(fds) != 0)
            return "";
        std::vector<std::string> argv = {"/usr/bin/Xvfb", ":" + std::to_string(n), "-displayfd",
                                         std::to_string(fds[1])};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = spawn(argv, {});
        close(fds[1]);
        if (pid <= 0) {
            close(fds[0]);
            return "";
        }
        char buf[16] = {};
        ssize_t got;
        do
            got = read(fds[0], buf, sizeof buf - 1);
        while (got < 0 && errno == EINTR);
        close(fds[0]);
        if (got > 0) {
            guard.pids.push_back(pid);
            return ":" + std::string(buf, size_t(got - (buf[got - 1] == '\n')));
        }
        // Ended without a word: the number is someone else's.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return "";
}

// Pixels of a window, 0x00RRGGBB by row.
struct picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;

    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // The pixels of a rectangle, by row (empty when it is not inside the picture).
    std::vector<uint32_t> region(int x, int y, int w, int h) const
    {
        std::vector<uint32_t> out;
        if (x < 0 || y < 0 || x + w > width || y + h > height)
            return out;
        for (int r = y; r < y + h; ++r)
            for (int c = x; c < x + w; ++c)
                out.push_back(at(c, r));
        return out;
    }
    size_t distinct_colours(size_t at_most = 4096) const
    {
        std::set<uint32_t> colours;
        for (uint32_t p : pixels) {
            colours.insert(p);
            if (colours.size() >= at_most)
                break;
        }
        return colours.size();
    }
    // Saves it as a PPM beside the test binary.
    void save(const std::string& name) const
    {
        std::ofstream f(std::string(MD_BIN_DIR) + "/../" + name + ".ppm", std::ios::binary);
        f << "P6\n" << width << " " << height << "\n255\n";
        for (uint32_t p : pixels) {
            char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
            f.write(rgb, 3);
        }
    }
};

inline picture grab(Display* d, Window w, int width, int height)
{
    picture pic;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!img)
        return pic;
    pic.width = width, pic.height = height;
    pic.pixels.reserve(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pic.pixels.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu);
    XDestroyImage(img);
    return pic;
}

// Saves the window as a PPM beside the test binary; returns its distinct colours (up to 4096).
inline size_t save_screenshot(Display* d, Window w, int width, int height, const std::string& name)
{
    const picture pic = grab(d, w, width, height);
    if (pic.pixels.empty())
        return 0;
    pic.save(name);
    return pic.distinct_colours();
}

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A virtual X display of its own with the game running on it, and the game's window once shown.
struct game_on_display {
    process_guard guard;
    pid_t game = -1;
    Display* d = nullptr;
    // Found again by shot() when the game re-creates its window.
    mutable Window w = 0;
    mutable XWindowAttributes attr{};
    // The game's standard error (in its settings folder), for a failing test to show.
    std::string err_log;

    // The virtual screen's size and depth.
    std::string screen = "1024x768x24";
    // Where the pointer rests (screen coordinates) before the game starts; negative: where the
    // display puts it.
    int pointer_x = -1, pointer_y = -1;

    game_on_display() = default;
    game_on_display(const game_on_display&) = delete;
    game_on_display& operator=(const game_on_display&) = delete;
    ~game_on_display()
    {
        if (d)
            XCloseDisplay(d);
    }

    static bool available() { return access("/usr/bin/Xvfb", X_OK) == 0; }

    // Starts Xvfb and the game on the demo pack with its settings in `config`; waits for the
    // window. `args` follow the program's name, `env` adds to the test's environment.
    void start(const temp_dir& config, const std::vector<std::string>& args = {},
               const std::vector<std::string>& env = {})
    {
        const std::string display = start_xvfb(guard, {"-screen", "0", screen, "-nolisten", "tcp"});
        ASSERT_FALSE(display.empty()) << "Xvfb did not start on any display from :" << first_display();

        std::string data = std::string(MD_BIN_DIR) + "/../data";
        std::vector<std::string> argv = {std::string(MD_BIN_DIR) + "/murkdepth"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {
            "DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "MURKDEPTH_DATA=" + data,
            "MURKDEPTH_CONFIG=" + config.path(), "XDG_DATA_HOME=" + config.path(),
            "MURKDEPTH_DIALOG_LOG=" + config.path() + "/boxes.log",
            // The display stack's own allocations end up in unloaded libraries.
            "ASAN_OPTIONS=detect_leaks=0"};
        // `env` replaces a default of the same name.
        for (const auto& kv : env) {
            const std::string name = kv.substr(0, kv.find('=') + 1);
            std::erase_if(environment, [&](const std::string& d) { return d.compare(0, name.size(), name) == 0; });
            environment.push_back(kv);
        }
        d = XOpenDisplay(display.c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(ignore_x_errors);
        if (pointer_x >= 0 && pointer_y >= 0) {
            XTestFakeMotionEvent(d, -1, pointer_x, pointer_y, 0);
            XSync(d, False);
        }
        err_log = config.path() + "/stderr.log";
        game = spawn(argv, environment, -1, err_log.c_str());
        ASSERT_GT(game, 0);
        guard.pids.insert(guard.pids.begin(), game);
        ASSERT_NE(wait_for_window(), 0u) << "no game window; boxes: " << read_file(config.path() + "/boxes.log");
        // Found again after a pause, as the window may be re-created while video output is set up.
        pause_ms(1000);
        w = wait_for_window();
        ASSERT_NE(w, 0u) << "the game window went away";
    }

    // Waits on the state, not on a machine's speed: a game on two loaded cores under the
    // sanitizers takes many times an idle machine's time to show its window and its pages.
    Window wait_for_window() const
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < give_up) {
            Window found = find_window(d, DefaultRootWindow(d), "Murk Depth");
            if (found && XGetWindowAttributes(d, found, &attr) && attr.map_state == IsViewable)
                return found;
            pause_ms(100);
        }
        return 0;
    }

    // The window's picture; a window that went away (re-created while video output is set up)
    // is looked for again.
    picture shot() const
    {
        picture p = grab(d, w, attr.width, attr.height);
        if (p.pixels.empty()) {
            if (const Window again = wait_for_window()) {
                w = again;
                p = grab(d, w, attr.width, attr.height);
            }
        }
        return p;
    }

    // Polls the window's picture until `done` holds for it; false after `seconds`. A long wait
    // says every 30 s what it waits for; one that gives up says so and saves the last picture it
    // looked at (beside the test binary), so that a failure can be read from the log alone.
    template <class F>
    bool wait_until(F done, int seconds = 180, const char* what = "the window's picture") const
    {
        const auto from = std::chrono::steady_clock::now();
        const auto give_up = from + std::chrono::seconds(seconds);
        auto next_note = from + std::chrono::seconds(30);
        picture last;
        while (std::chrono::steady_clock::now() < give_up) {
            picture p = shot();
            if (!p.pixels.empty() && done(p))
                return true;
            if (!p.pixels.empty())
                last = std::move(p);
            if (const auto now = std::chrono::steady_clock::now(); now >= next_note) {
                std::printf("  still waiting for %s (%lld s)\n", what,
                            (long long)std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
                std::fflush(stdout);
                next_note = now + std::chrono::seconds(30);
            }
            pause_ms(250);
        }
        std::string name = "murkdepth-gave-up-";
        for (const char* c = what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '-';
        if (!last.pixels.empty())
            last.save(name);
        std::printf("  gave up waiting for %s after %d s; the last picture: %s.ppm\n", what, seconds,
                    last.pixels.empty() ? "(none)" : name.c_str());
        std::fflush(stdout);
        return false;
    }

    // Polls until `part` of the picture satisfies `done` and is the same in two shots in a row
    // (a page or panel that has finished drawing); that part, or empty after `seconds`.
    template <class Part, class F>
    std::vector<uint32_t> wait_settled(Part part, F done, int seconds = 180,
                                       const char* what = "a settled picture") const
    {
        std::vector<uint32_t> last;
        const bool settled = wait_until(
            [&](const picture& p) {
                std::vector<uint32_t> now = part(p);
                const bool same = done(now) && now == last;
                last = std::move(now);
                return same;
            },
            seconds, what);
        return settled ? last : std::vector<uint32_t>{};
    }

    // Clicks until `done` holds for the picture: a click the game missed (it came while the
    // page was still changing, or between two of a slow frame's looks at the button) is given
    // again after `seconds`, at most `tries` times in all.
    template <class F>
    bool click_until(int x, int y, F done, int tries = 3, int seconds = 20) const
    {
        for (int i = 0; i < tries; ++i) {
            click(x, y);
            if (wait_until(done, seconds))
                return true;
        }
        return false;
    }

    // A click (left, or `button`) at a point of the game's 640 x 480 picture, as a person gives
    // it: the pointer moves there, then the button goes down and up with pauses a player would leave.
    void click(int x, int y, unsigned button = 1) const
    {
        Window child;
        int rx = 0, ry = 0;
        const int wx = x * attr.width / 640, wy = y * attr.height / 480;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), wx, wy, &rx, &ry, &child);
        XTestFakeMotionEvent(d, -1, rx, ry, 0);
        XFlush(d);
        pause_ms(400);
        XTestFakeButtonEvent(d, button, True, 0);
        XFlush(d);
        pause_ms(300);
        XTestFakeButtonEvent(d, button, False, 0);
        XFlush(d);
    }

    void key(KeySym sym) const
    {
        KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, 0);
        XFlush(d);
        pause_ms(150);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
        pause_ms(700);
    }

    // `mod` held, `sym` pressed for 0.1 s inside it, both released.
    void key_combo(KeySym mod, KeySym sym) const
    {
        const KeyCode km = XKeysymToKeycode(d, mod), ks = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, km, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, ks, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, ks, False, 0);
        XTestFakeKeyEvent(d, km, False, 0);
        XFlush(d);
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

} // namespace xvfb
