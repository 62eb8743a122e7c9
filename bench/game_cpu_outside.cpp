// The game's CPU use as a player's machine sees it: the program itself (bin/murkdepth beside this
// bench, started as `make run` starts it: the demo pack named by MURKDEPTH_DATA, a fresh settings
// folder) in a window on a virtual 1920x1080 X display of its own, keys given through XTest, and
// the process's CPU time (every thread: user and system, from /proc/PID/stat) over 20 s of wall
// time. The main menu is measured after a key (Down, then Up); mission 1 after the keys a player
// presses to get there (Enter on "single-player", "new-game" and "eco-systems", then Enter until the
// cockpit shows: the story, the briefing, the ship once powered up, UNDOCK).
#include "bench/game_cpu_outside.h"

#include "platform/video.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double monotonic_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> a = args, e;
    auto name = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** p = environ; *p; ++p) {
        bool replaced = false;
        for (const auto& kv : env)
            replaced = replaced || name(kv) == name(*p);
        if (!replaced)
            e.push_back(*p);
    }
    e.insert(e.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 20; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        pause_ms(100);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The process's CPU seconds (all its threads) from /proc; -1 when it is gone.
double process_cpu(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(f, s))
        return -1;
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < s.size() && fields.size() < 14) {
        const size_t next = s.find(' ', at);
        fields.push_back(s.substr(at, next - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    if (fields.size() < 14)
        return -1;
    const double tick = double(sysconf(_SC_CLK_TCK));
    return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Window find_window(Display* d, Window w, const char* name)
{
    char* title = nullptr;
    if (XFetchName(d, w, &title) && title) {
        const bool match = std::strcmp(title, name) == 0;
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

struct game_session {
    Display* d = nullptr;
    Window w = 0;
    XWindowAttributes attr{};
    pid_t xvfb = -1, game = -1;
    std::string config;

    ~game_session()
    {
        stop(game);
        if (d)
            XCloseDisplay(d);
        stop(xvfb);
        if (!config.empty())
            std::filesystem::remove_all(config);
    }

    Window window()
    {
        for (int i = 0; i < 600; ++i) {
            const Window found = find_window(d, DefaultRootWindow(d), "Murk Depth");
            if (found && XGetWindowAttributes(d, found, &attr) && attr.map_state == IsViewable)
                return found;
            pause_ms(100);
        }
        return 0;
    }

    void key(KeySym sym)
    {
        if (w)
            XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, 0);
        XFlush(d);
        pause_ms(100);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
    }

    // The cockpit's frame colour (56, 64, 48) at three points of the picture: the mission runs.
    bool cockpit_shown()
    {
        w = window();
        if (!w)
            return false;
        XImage* img = XGetImage(d, w, 0, 0, unsigned(attr.width), unsigned(attr.height), AllPlanes, ZPixmap);
        if (!img)
            return false;
        const plat_view v = plat_video_fit(attr.width, attr.height);
        bool all = true;
        for (const auto& [px, py] : {std::pair{20, 300}, std::pair{600, 300}, std::pair{320, 470}}) {
            const int x = v.x + (2 * px + 1) * v.w / 1280, y = v.y + (2 * py + 1) * v.h / 960;
            if (x < 0 || y < 0 || x >= attr.width || y >= attr.height) {
                all = false;
                continue;
            }
            const unsigned long p = XGetPixel(img, x, y);
            const int r = int(p >> 16 & 0xFF), g = int(p >> 8 & 0xFF), b = int(p & 0xFF);
            all = all && std::abs(r - 56) <= 8 && std::abs(g - 64) <= 8 && std::abs(b - 48) <= 8;
        }
        XDestroyImage(img);
        return all;
    }
};

// One measure; false when the game did not start or mission 1 was not reached.
bool measure_outside(const std::string& bin, const outside_case& c, bool reference, double seconds, double* cpu,
                     double* wall)
{
    game_session s;
    char tmpl[] = "/tmp/game-cpu-outside-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    s.config = tmpl;
    if (FILE* f = std::fopen((s.config + "/settings.ini").c_str(), "w")) {
        if (c.size == OUTSIDE_FULL_SCREEN)
            std::fprintf(f, "FullScreen=dword:1\n");
        else
            std::fprintf(f, "WindowScale=dword:%d\n", c.size);
        std::fprintf(f, "ScaleFilter=dword:%d\n", c.filter);
        std::fclose(f);
    }
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    s.xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                    "tcp"},
                   {});
    close(fds[1]);
    char buf[16] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (s.xvfb <= 0 || n <= 0)
        return false;
    const std::string display = ":" + std::string(buf, size_t(n - (buf[n - 1] == '\n')));
    s.d = XOpenDisplay(display.c_str());
    if (!s.d)
        return false;
    XSetErrorHandler(ignore_x_errors);
    std::vector<std::string> argv = {bin + "/murkdepth"};
    if (!c.board)
        argv.push_back("no3dfx");
    // As tools/run-game starts it; the sound on SDL's dummy device (a machine without one would
    // otherwise show the sound warning first).
    std::vector<std::string> env = {"DISPLAY=" + display, "MURKDEPTH_DATA=" + bin + "/../data",
                                    "MURKDEPTH_CONFIG=" + s.config, "XDG_DATA_HOME=" + s.config,
                                    "SDL_AUDIODRIVER=dummy", "SDL_VIDEODRIVER=x11"};
    if (reference)
        env.push_back("MURK_SCENE_BUDGET=0");
    s.game = spawn(argv, env);
    if (s.game <= 0 || !(s.w = s.window()))
        return false;
    pause_ms(1000);
    s.w = s.window();
    XWarpPointer(s.d, None, s.w, 0, 0, 0, 0, s.attr.width / 2, s.attr.height / 2);
    XFlush(s.d);
    pause_ms(5000);  // the menu is up and its world running
    if (!c.mission) {
        s.key(XK_Down);
        pause_ms(500);
        s.key(XK_Up);
        pause_ms(2000);
    } else {
        for (int i = 0; i < 3; ++i) {  // "single-player", "new-game", "eco-systems"
            s.key(XK_Return);
            pause_ms(1500);
        }
        bool flying = false;
        for (int i = 0; i < 60 && !flying; ++i) {
            flying = s.cockpit_shown();
            if (!flying) {
                s.key(XK_Return);  // the story, the briefing, the ship once powered up, UNDOCK
                pause_ms(2500);
            }
        }
        if (!flying)
            return false;
        pause_ms(3000);
    }
    const double c0 = process_cpu(s.game), t0 = monotonic_s();
    pause_ms(int(seconds * 1000));
    const double c1 = process_cpu(s.game), t1 = monotonic_s();
    if (c0 < 0 || c1 < 0)
        return false;
    *cpu = c1 - c0;
    *wall = t1 - t0;
    return true;
}

// MD_BENCH_ONLY (words, any order: "menu" or "mission", "board" or "software", "1x", "2x" or
// "full", "nearest", "linear" or "sharp"): only the combinations named by every word.
bool named(bool mission, bool board, int size, int filter)
{
    const char* only = std::getenv("MD_BENCH_ONLY");
    if (!only || !*only)
        return true;
    const char* const filters[] = {"nearest", "linear", "sharp"};
    const std::string words[] = {mission ? "mission" : "menu", board ? "board" : "software",
                                 size == OUTSIDE_FULL_SCREEN ? "full" : std::to_string(size) + "x", filters[filter]};
    std::string w;
    for (const char* p = only;; ++p) {
        if (*p && *p != ' ') {
            w += *p;
            continue;
        }
        if (!w.empty() && std::find(std::begin(words), std::end(words), w) == std::end(words))
            return false;
        w.clear();
        if (!*p)
            return true;
    }
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int outside_comparison(const std::string& bin, int reps, int parallel, double seconds, bool quick, bool paired)
{
    struct combo {
        outside_case c;
        std::vector<double> cores;
        double cpu = 0, wall = 0;
        int failed = 0;
        std::vector<double> ref;  // the paired reference: the menus' scene at every tick
        double ref_cpu = 0, ref_wall = 0;
    };
    std::vector<combo> combos;
    for (bool mission : {false, true})
        for (bool board : {false, true})
            for (int size : {1, 2, OUTSIDE_FULL_SCREEN})
                for (int filter = 0; filter < 3; ++filter)
                    if ((!quick || (!mission && board && size != 1)) && named(mission, board, size, filter))
                        combos.push_back({{mission, board, size, filter}, {}, 0, 0, 0, {}, 0, 0});
    std::printf("%zu combinations, %d rounds, %.0f s measured each, %d at a time\n", combos.size(), reps, seconds,
                parallel);
    std::fflush(stdout);
    // Rounds in alternating order (forwards, then backwards), so that a drift of the machine's load
    // touches every combination alike; `parallel` runs at a time, each on its own display.
    std::vector<std::pair<combo*, bool>> order;
    for (int r = 0; r < reps; ++r)
        for (size_t k = 0; k < combos.size(); ++k) {
            combo* c = &combos[r % 2 ? combos.size() - 1 - k : k];
            order.push_back({c, paired && r % 2 == 1});
            if (paired)
                order.push_back({c, r % 2 == 0});
        }
    std::mutex m;
    size_t next = 0;
    auto worker = [&] {
        for (;;) {
            combo* c;
            bool reference;
            {
                std::lock_guard<std::mutex> lock(m);
                if (next >= order.size())
                    return;
                std::tie(c, reference) = order[next++];
            }
            double cpu = 0, wall = 0;
            const bool ok = measure_outside(bin, c->c, reference, seconds, &cpu, &wall) && wall > 0;
            std::lock_guard<std::mutex> lock(m);
            if (ok && reference) {
                c->ref.push_back(cpu / wall);
                c->ref_cpu += cpu;
                c->ref_wall += wall;
            } else if (ok) {
                c->cores.push_back(cpu / wall);
                c->cpu += cpu;
                c->wall += wall;
            } else {
                ++c->failed;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < std::max(1, parallel); ++i)
        workers.emplace_back(worker);
    for (std::thread& t : workers)
        t.join();
    int rc = 0;
    const char* const filter_names[] = {"nearest", "linear", "sharp"};
    for (combo& c : combos) {
        const double goal = c.c.mission ? 0.25 : 0.15;
        const char* size = c.c.size == OUTSIDE_FULL_SCREEN ? "full screen" : c.c.size == 2 ? "2x" : "1x";
        std::printf("%-8s %-9s %-11s %-7s: ", c.c.mission ? "mission" : "menu", c.c.board ? "board" : "software", size,
                    filter_names[c.c.filter]);
        if (c.cores.empty()) {
            std::printf("every run failed\n");
            rc = 1;
            continue;
        }
        std::sort(c.cores.begin(), c.cores.end());
        const bool met = c.failed == 0 && c.cores.back() <= goal;
        std::printf("%.3f cores [%.3f, %.3f] over %zu runs (%.1f s CPU over %.1f s)%s; goal at most %.2f: %s\n",
                    median_of(c.cores), c.cores.front(), c.cores.back(), c.cores.size(), c.cpu, c.wall,
                    c.failed ? (", " + std::to_string(c.failed) + " failed").c_str() : "", goal, met ? "MET" : "NOT MET");
        if (!c.ref.empty()) {
            std::sort(c.ref.begin(), c.ref.end());
            std::printf("%-38s  scene at every tick: %.3f cores [%.3f, %.3f] over %zu runs (%.1f s CPU over %.1f s)\n",
                        "", median_of(c.ref), c.ref.front(), c.ref.back(), c.ref.size(), c.ref_cpu, c.ref_wall);
        }
        if (c.failed)
            rc = 1;
    }
    return rc;
}
