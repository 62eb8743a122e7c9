// The release game's start-up as the X server sees it, on a virtual 1920x1080x24 screen of its
// own (xvfb-run): the game started from a fresh settings folder on the demo pack, RUNS times on
// the board (default) and RUNS times in software ("no3dfx"), alternating. Each start measures:
// - exec to the game's top-level window mapped (MapNotify on the root window, selected before
//   the fork);
// - the start pictures' end to the main menu whole: the start pictures show few colours (the
//   tests tell them from the menu by under 64), so their end is the first grab of the picture
//   last seen under 64 colours (the last start picture once whole, when a grab saw it twice,
//   else the grab before the menu's fade-in);
//   the menu is whole at the first grab of its title box that then stays unchanged for 200 ms
//   (the fade-in blends the whole picture, so the box settles when the fade ends; the menu's
//   own animations, the radar and the ticker, lie outside it);
// - GL and EGL libraries and Mesa's GL drivers in the game's /proc/<pid>/maps once the menu is
//   whole (Mesa's libgbm, which the system's SDL needs at load, is named apart), and
//   dbus-launch or dbus-daemon processes started by the game (this program is their subreaper,
//   so a daemon that leaves its parent still counts);
// - opens of the pack file (inotify IN_OPEN) over 5 s in the main menu.
// Every figure is printed as "median [lowest, highest] over N runs" against its goal; a goal is
// met only when the highest figure is inside and no run failed.
// `bench_startup [runs]`; MD_BENCH_CPUS names the cores the game runs on (taskset);
// MD_BENCH_DUMP names a folder that receives every distinct grab as a PPM (to look at).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* WINDOW_TITLE = "Murk Depth";
constexpr int FEW_COLOURS = 64;
constexpr double STILL_MS = 200;
constexpr double GRAB_EVERY_MS = 20;
constexpr double PACK_WATCH_MS = 5000;
constexpr double WINDOW_WAIT_MS = 30000, MENU_WAIT_MS = 60000;

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

void sleep_ms(double ms)
{
    if (ms <= 0)
        return;
    timespec t{time_t(ms / 1000), long(std::fmod(ms, 1000.0) * 1e6)};
    nanosleep(&t, nullptr);
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::string read_text(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool is_game_window(Display* d, Window w)
{
    char* title = nullptr;
    if (!XFetchName(d, w, &title) || !title)
        return false;
    const bool match = std::strcmp(title, WINDOW_TITLE) == 0;
    XFree(title);
    return match;
}

// The main menu's title box in the game's 640x480 picture (as the tests find the menu settled).
constexpr int TITLE_X = 33, TITLE_Y = 17, TITLE_W = 118, TITLE_H = 42;

// One grab of a window: a hash of the title box's pixels and whether the whole window shows fewer
// than FEW_COLOURS colours.
struct grab_result {
    bool ok = false;
    uint64_t hash = 0;
    bool few_colours = false;
    uint64_t whole = 0;  // a hash of the whole window
};

grab_result grab(Display* d, Window w, const std::string& dump_dir, double at_ms)
{
    grab_result r;
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(d, w, &attr) || attr.map_state != IsViewable)
        return r;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(attr.width), unsigned(attr.height), AllPlanes, ZPixmap);
    if (!img)
        return r;
    uint64_t h = 1469598103934665603ull, whole = h;
    std::vector<uint32_t> colours;
    uint32_t last = 0xFFFFFFFFu;
    const bool wide = img->bits_per_pixel == 32;
    // The title box where the window shows the picture (scaled to the window).
    const int tx0 = TITLE_X * img->width / 640, tx1 = (TITLE_X + TITLE_W) * img->width / 640;
    const int ty0 = TITLE_Y * img->height / 480, ty1 = (TITLE_Y + TITLE_H) * img->height / 480;
    for (int y = 0; y < img->height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(img->data + size_t(y) * size_t(img->bytes_per_line));
        for (int x = 0; x < img->width; ++x) {
            const uint32_t p = (wide ? row[x] : uint32_t(XGetPixel(img, x, y))) & 0xFFFFFFu;
            whole = (whole ^ p) * 1099511628211ull;
            if (y >= ty0 && y < ty1 && x >= tx0 && x < tx1)
                h = (h ^ p) * 1099511628211ull;
            if (p != last && colours.size() < size_t(FEW_COLOURS)) {
                if (std::find(colours.begin(), colours.end(), p) == colours.end())
                    colours.push_back(p);
                last = p;
            }
        }
    }
    r.ok = true;
    r.hash = h ^ (uint64_t(img->width) << 32) ^ uint64_t(img->height);
    r.whole = whole;
    r.few_colours = colours.size() < size_t(FEW_COLOURS);
    if (!dump_dir.empty()) {
        char name[64];
        std::snprintf(name, sizeof name, "/%08.1f-%016llx.ppm", at_ms, static_cast<unsigned long long>(r.hash));
        if (std::ofstream f(dump_dir + name, std::ios::binary); f) {
            f << "P6\n" << img->width << " " << img->height << "\n255\n";
            for (int y = 0; y < img->height; ++y)
                for (int x = 0; x < img->width; ++x) {
                    const uint32_t p = uint32_t(XGetPixel(img, x, y));
                    const char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
                    f.write(rgb, 3);
                }
        }
    }
    XDestroyImage(img);
    return r;
}

// GL and EGL libraries and Mesa's GL drivers a process has mapped (distinct files) into `names`;
// Mesa's buffer manager (libgbm), which the system's SDL itself needs at load, into `other`.
int gl_libraries(pid_t pid, std::string* names, std::string* other)
{
    std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps"));
    std::set<std::string> found, mesa_other;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string base = line.substr(line.rfind('/') + 1);
        std::string lower = base;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // Not the board library (libglide...).
        const bool gl = lower.starts_with("libgl.") || lower.starts_with("libglx") || lower.starts_with("libgldispatch") ||
                        lower.starts_with("libgles") || lower.starts_with("libglapi") || lower.starts_with("libegl") ||
                        lower.find("_dri.so") != std::string::npos || lower.find("mesa") != std::string::npos;
        if (gl)
            found.insert(base);
        else if (lower.starts_with("libgbm"))
            mesa_other.insert(base);
    }
    for (const std::string& n : found)
        *names += (names->empty() ? "" : " ") + n;
    for (const std::string& n : mesa_other)
        *other += (other->empty() ? "" : " ") + n;
    return int(found.size());
}

// The parent and the command name of a process (false when it is gone).
bool process_stat(pid_t pid, pid_t* parent, std::string* comm)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
        return false;
    *comm = stat.substr(open + 1, close - open - 1);
    *parent = pid_t(std::atoi(stat.c_str() + close + 4));
    return true;
}

// Processes (named `only`, when given) whose parents lead to the game or to this program (the
// subreaper of whatever the game leaves behind).
std::set<pid_t> descendants(pid_t game, const std::set<std::string>& only = {})
{
    std::set<pid_t> found;
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::atoi(name.c_str()));
        pid_t parent = 0;
        std::string comm;
        if (pid == self || !process_stat(pid, &parent, &comm) || (!only.empty() && !only.count(comm)))
            continue;
        for (int depth = 0; depth < 64 && parent > 1; ++depth) {
            if (parent == game || parent == self) {
                found.insert(pid);
                break;
            }
            std::string c;
            if (!process_stat(parent, &parent, &c))
                break;
        }
    }
    return found;
}

std::set<pid_t> session_bus_processes(pid_t game) { return descendants(game, {"dbus-launch", "dbus-daemon"}); }

// IN_OPEN events waiting on an inotify descriptor.
int drain_opens(int fd)
{
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_OPEN)
                ++opens;
            p += sizeof(inotify_event) + e->len;
        }
    }
    return opens;
}

// Ends the game (SIGTERM, then SIGKILL after 5 s) and every process it left behind.
void end_game(pid_t game, bool running)
{
    if (running) {
        kill(game, SIGTERM);
        const int pidfd = int(syscall(SYS_pidfd_open, game, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                kill(game, SIGKILL);
            close(pidfd);
        } else {
            kill(game, SIGKILL);
        }
        waitpid(game, nullptr, 0);
    }
    // What is left came back to this program as the subreaper.
    for (int round = 0; round < 20; ++round) {
        const std::set<pid_t> left = descendants(game);
        if (left.empty())
            break;
        for (pid_t p : left)
            kill(p, SIGKILL);
        sleep_ms(20);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

struct run_figures {
    bool ok = false;
    std::string failure;
    double window_ms = 0, pictures_end_ms = 0, fade_from_ms = 0, menu_ms = 0, grab_ms = 0;
    int gl = 0, session_bus = 0, opens = 0, opens_at_start = 0, grabs = 0;
    std::string gl_names, mesa_other;
};

struct setup {
    std::string game, data, pack, dump;
    Display* d = nullptr;
    int inotify = -1;
};

run_figures run_one(const setup& s, bool board, int index)
{
    run_figures f;
    char tmpl[] = "/tmp/md-startup-XXXXXX";
    if (!mkdtemp(tmpl)) {
        f.failure = "no settings folder";
        return f;
    }
    const std::string config = tmpl;
    std::string dump;
    if (!s.dump.empty()) {
        dump = s.dump + "/" + std::to_string(index) + (board ? "-board" : "-software");
        std::filesystem::create_directories(dump);
    }
    Display* d = s.d;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, True);
    drain_opens(s.inotify);
    // The child writes the moment of its exec here.
    auto* exec_at = static_cast<double*>(mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (exec_at == MAP_FAILED) {
        f.failure = "no shared page";
        return f;
    }
    *exec_at = 0;
    std::fflush(stdout);
    const pid_t game = fork();
    if (game == 0) {
        setenv("MURKDEPTH_CONFIG", config.c_str(), 1);
        setenv("XDG_DATA_HOME", config.c_str(), 1);
        setenv("MURKDEPTH_DATA", s.data.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("MURK_DP_LAN", "0", 1);  // nothing broadcasts outside the network lab
        unsetenv("SDL_VIDEODRIVER");
        // A display without a session bus: the game must not start one.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string log = config + "/stderr.log";
        if (FILE* out = std::freopen(log.c_str(), "w", stderr))
            dup2(fileno(out), 1);
        std::vector<std::string> line;
        if (const char* cpus = std::getenv("MD_BENCH_CPUS"); cpus && *cpus)
            line = {"/usr/bin/taskset", "-c", cpus};
        line.push_back(s.game);
        if (!board)
            line.push_back("no3dfx");
        std::vector<char*> argv;
        for (std::string& a : line)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        *exec_at = now_ms();
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (game < 0) {
        f.failure = "fork failed";
        munmap(exec_at, sizeof(double));
        return f;
    }
    std::set<pid_t> buses;
    auto fail = [&](const std::string& why) {
        f.failure = why;
        const std::string err = read_text(config + "/stderr.log");
        if (!err.empty())
            f.failure += "; the game's errors: " + err.substr(0, 400);
    };
    auto exited = [&] {
        int status = 0;
        return waitpid(game, &status, WNOHANG) == game;
    };
    // 1. The window mapped.
    Window w = 0;
    const double start = now_ms();
    double mapped_at = 0;
    bool gone = false;
    // X events: the game's window mapped (again, when video output re-creates it) or destroyed.
    auto take_events = [&] {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && is_game_window(d, e.xmap.window)) {
                if (!w && mapped_at == 0)
                    mapped_at = now_ms();
                w = e.xmap.window;
            } else if (e.type == DestroyNotify && e.xdestroywindow.window == w) {
                w = 0;
            }
        }
    };
    while (!w && now_ms() - start < WINDOW_WAIT_MS) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 50);
        take_events();
        if (!w && exited()) {
            gone = true;
            break;
        }
    }
    if (!w) {
        fail(gone ? "the game exited before its window was shown" : "no window after 30 s");
        end_game(game, !gone);
        munmap(exec_at, sizeof(double));
        std::filesystem::remove_all(config);
        return f;
    }
    f.window_ms = mapped_at - *exec_at;
    // 2. The start pictures' end, then the main menu whole.
    bool pictures_over = false, whole = false;
    // The picture under 64 colours grabbed last and its first grab in a row of the same.
    uint64_t few_hash = 0;
    double few_since = 0;
    double last_few = mapped_at, still_since = 0;
    uint64_t still_hash = 0;
    while (!whole && now_ms() - start < MENU_WAIT_MS) {
        const double at = now_ms();
        take_events();
        if (w) {
            const grab_result g = grab(d, w, dump, at - *exec_at);
            if (g.ok) {
                ++f.grabs;
                if (!pictures_over) {
                    if (g.few_colours) {
                        last_few = at;
                        if (few_since == 0 || g.whole != few_hash)
                            few_hash = g.whole, few_since = at;
                    }
                    else
                        pictures_over = true;
                }
                if (pictures_over) {
                    if (g.hash != still_hash || still_since == 0)
                        still_hash = g.hash, still_since = at;
                    else if (at - still_since >= STILL_MS)
                        whole = true;
                }
            }
        }
        if (exited()) {
            gone = true;
            break;
        }
        sleep_ms(GRAB_EVERY_MS - (now_ms() - at));
    }
    if (!whole) {
        fail(gone ? "the game exited before its main menu" : pictures_over ? "the main menu never stood still for 200 ms in 60 s"
                                                                           : "no main menu in 60 s");
        end_game(game, !gone);
        munmap(exec_at, sizeof(double));
        std::filesystem::remove_all(config);
        return f;
    }
    f.pictures_end_ms = few_since - *exec_at;
    f.fade_from_ms = last_few - *exec_at;
    f.menu_ms = still_since - few_since;
    f.grab_ms = (still_since - mapped_at) / std::max(1, f.grabs);
    // 3. GL libraries and session buses once the menu is whole.
    f.gl = gl_libraries(game, &f.gl_names, &f.mesa_other);
    buses = session_bus_processes(game);
    // 4. Pack opens over 5 s in the main menu.
    f.opens_at_start = drain_opens(s.inotify);
    const double watch_from = now_ms();
    while (now_ms() - watch_from < PACK_WATCH_MS) {
        pollfd p{s.inotify, POLLIN, 0};
        poll(&p, 1, int(PACK_WATCH_MS - (now_ms() - watch_from)) + 1);
        f.opens += drain_opens(s.inotify);
    }
    for (pid_t p : session_bus_processes(game))
        buses.insert(p);
    f.session_bus = int(buses.size());
    if (exited()) {
        fail("the game exited in the main menu");
        end_game(game, false);
        munmap(exec_at, sizeof(double));
        std::filesystem::remove_all(config);
        return f;
    }
    f.ok = true;
    end_game(game, true);
    XSelectInput(d, root, NoEventMask);
    XSync(d, True);
    munmap(exec_at, sizeof(double));
    std::filesystem::remove_all(config);
    return f;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void goal_line(const std::string& what, const std::vector<double>& v, int runs, double goal, const char* unit)
{
    if (v.empty()) {
        std::printf("%s: no run finished of %d; goal at most %g%s: NOT MET\n", what.c_str(), runs, goal, unit);
        return;
    }
    const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    const bool met = int(v.size()) == runs && hi <= goal;
    std::printf("%s: %g%s [%g, %g] over %zu runs%s; goal at most %g%s: %s\n", what.c_str(), median_of(v), unit, lo, hi,
                v.size(), int(v.size()) == runs ? "" : (" (" + std::to_string(runs - int(v.size())) + " failed)").c_str(),
                goal, unit, met ? "MET" : "NOT MET");
}

double tenth(double v) { return std::round(v * 10) / 10; }

int measure(const std::string& self, int runs)
{
    setup s;
    const std::string bin = self.substr(0, self.rfind('/'));
    s.game = bin + "/murkdepth";
    const char* data = std::getenv("MURKDEPTH_DATA");
    s.data = data && *data ? data : bin + "/../data";
    s.pack = s.data + "/GAMEDATA/PACK0.DAT";
    if (const char* dump = std::getenv("MD_BENCH_DUMP"); dump && *dump)
        s.dump = dump;
    if (access(s.game.c_str(), X_OK) != 0 || access(s.pack.c_str(), R_OK) != 0) {
        std::printf("start-up: the game (%s) or its pack (%s) is missing\n", s.game.c_str(), s.pack.c_str());
        return 1;
    }
    s.d = XOpenDisplay(nullptr);
    if (!s.d) {
        std::printf("start-up: no X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);
    s.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.inotify < 0 || inotify_add_watch(s.inotify, s.pack.c_str(), IN_OPEN) < 0) {
        std::printf("start-up: cannot watch %s: %s\n", s.pack.c_str(), std::strerror(errno));
        return 1;
    }
    // What the game leaves behind comes back to this program.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::map<bool, std::vector<run_figures>> figures;
    for (int i = 0; i < 2 * runs; ++i) {
        const bool board = i % 2 == 0;
        run_figures f = run_one(s, board, i);
        const char* renderer = board ? "board" : "software";
        if (f.ok)
            std::printf("run %d, %s: window %.1f ms after exec; the last start picture from %.0f ms after exec to %.0f "
                        "ms, the main menu whole %.0f ms after it (a grab every %.0f ms); %d GL libraries%s%s (also mapped: %s); %d session-bus processes; pack opened %d times at "
                        "start, %d in 5 s of menu\n",
                        i / 2 + 1, renderer, f.window_ms, f.pictures_end_ms, f.fade_from_ms, f.menu_ms, f.grab_ms, f.gl,
                        f.gl_names.empty() ? "" : ": ", f.gl_names.c_str(),
                        f.mesa_other.empty() ? "no libgbm" : (f.mesa_other + ", needed by SDL2").c_str(), f.session_bus, f.opens_at_start, f.opens);
        else
            std::printf("run %d, %s: failed: %s\n", i / 2 + 1, renderer, f.failure.c_str());
        std::fflush(stdout);
        figures[board].push_back(f);
    }
    for (bool board : {true, false}) {
        const std::string renderer = board ? "board renderer" : "software renderer (no3dfx)";
        std::vector<double> window, menu, gl, bus, opens;
        for (const run_figures& f : figures[board]) {
            if (!f.ok)
                continue;
            window.push_back(tenth(f.window_ms));
            menu.push_back(std::round(f.menu_ms));
            gl.push_back(f.gl);
            bus.push_back(f.session_bus);
            opens.push_back(f.opens / (PACK_WATCH_MS / 1000));
        }
        goal_line("start-up, " + renderer + ", exec to the game's window mapped (X MapNotify)", window, runs, 1000, " ms");
        goal_line("start-up, " + renderer +
                      ", the start pictures' end (the first grab of the picture last seen under 64 colours, as "
                      "the tests tell start pictures from the menu) to the main menu whole (its title box then "
                      "unchanged for 200 ms)",
                  menu, runs, 1000, " ms");
        goal_line("start-up, " + renderer + ", GL/EGL libraries and Mesa GL drivers mapped at the main menu", gl, runs, 0, "");
        goal_line("start-up, " + renderer + ", dbus-launch/dbus-daemon processes started by the game", bus, runs, 0, "");
        goal_line("start-up, " + renderer + ", pack file opens a second in the main menu (over 5 s)", opens, runs, 1,
                  "");
    }
    XCloseDisplay(s.d);
    for (const auto& [board, list] : figures)
        for (const run_figures& f : list)
            if (!f.ok)
                return 1;
    return 0;
}

} // namespace

// With no "measure" argument: this program again under xvfb-run on a 1920x1080x24 screen of its
// own, which measures there.
int main(int argc, char** argv)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc > 1 && std::strcmp(argv[1], "measure") == 0)
        return measure(self, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
        std::printf("start-up: xvfb-run is not installed; goal lines not measured\n");
        return 1;
    }
    int first = 0;
    if (const char* cpus = std::getenv("MD_BENCH_CPUS"); cpus && *cpus)
        first = std::atoi(cpus);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        unsetenv("SDL_VIDEODRIVER");
        // Displays searched from a number of its own (beside the whole-game bench's).
        const std::string from = std::to_string(300 + 20 * first);
        execlp("xvfb-run", "xvfb-run", "-a", "-n", from.c_str(), "-s", "-screen 0 1920x1080x24 -nolisten tcp",
               self.c_str(), "measure", std::to_string(runs).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
