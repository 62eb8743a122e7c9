// The whole game's CPU use: the program started on the demo pack (settings in a temporary
// folder) with its window on SDL's dummy display or a virtual X server (main), then
// 20 s of main-loop passes on the main menu and 20 s flying in mission 1, each measured as the
// process's CPU time (every thread) over the wall time, on the software renderer and on the
// board. The way from the menu to the mission is taken with keys and clicks on a fast clock
// without waiting for the display; the measured passes run on the real clock, paced as the
// program paces them.
// Goals: at most 1/4 of a core on the menu, at most 1/2 flying.
// `bench_game_cpu scale [pairs]`: the window at 2x and in full screen against 1x, with each scale
// filter (0 nearest, 1 linear, 2 sharp), each figure within 10% of 1x, on the menu and flying
// mission 1, on a virtual X server and on the dummy display.
// `bench_game_cpu scale PAIRS PHASE DISPLAY FILTER` measures only what is named ("menu" or
// "mission", "xvfb" or "dummy", 0-2; "all" for any).
// `bench_game_cpu goals [reps] [quick]`: menus and mission 1 on both renderers, at 1x, 2x and full
// screen, with each filter, on a virtual 1920x1080 X screen, against the goals (menus at most 0.15
// of a core, a mission at most 0.25); MD_BENCH_SECONDS per measure (10), the game on the cores of
// MD_BENCH_CPUS ("2,3").
// `bench_game_cpu reuse [pairs]`: the main menu with its live scene put back between world ticks
// against drawn every frame, paired, on each renderer and display.
// `bench_game_cpu outside [reps] [parallel] [quick|paired|quick-paired]`: as a player's machine sees it: the program
// itself (bin/murkdepth, started as `make run` starts it) on a virtual 1920x1080 X display, keys
// through XTest, the process's CPU time from /proc over MD_BENCH_SECONDS (20) of wall time; the
// main menu after a key and mission 1 flying, both renderers, 1x, 2x and full screen, every
// filter (bench/game_cpu_outside.cpp); MD_BENCH_ONLY names a part ("mission board full"). The other modes run the game inside this program with its
// input timer driven by the measuring loop and the game's clock advanced by it; they measure the
// first seconds of the menus' world, whose cost follows what its camera shows (measured from
// outside in 5 s windows of one run: 0.09 to 0.30 of a core on the board at 2x before the menus'
// scene got its budget).
#include "bench_data.h"
#include "bench/game_cpu_outside.h"

#include "app/app.h"
#include "app/mainloop.h"
#include "app/view_reuse.h"
#include "frontend/menu.h"
#include "platform/timer.h"
#include "platform/video.h"
#include "platform/window.h"
#include "shell/pictures.h"
#include "shell/settings.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "tests/support/fake_clock.h"

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr double MEASURE_SECONDS = 20.0;
bool quit = false;

void passes(int n)
{
    for (int i = 0; i < n && !quit; ++i) {
        plat_clock_advance(20);
        if (!pump_messages() || shutdown_done) {
            quit = true;
            return;
        }
        main_loop_pass();
    }
}

void key_event(SDL_Scancode code, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    e.key.keysym.sym = SDL_GetKeyFromScancode(code);
    SDL_PushEvent(&e);
}

void key(SDL_Scancode code)
{
    key_event(code, true);
    passes(1);
    key_event(code, false);
    passes(30);
}

void click(int px, int py)
{
    // The picture's point where the window shows it (the window may be larger than the picture).
    int cw = 640, ch = 480;
    if (SDL_Window* w = plat_window_sdl())
        SDL_GetWindowSize(w, &cw, &ch);
    const plat_view v = plat_video_fit(cw, ch);
    const int x = v.x + (2 * px + 1) * v.w / 1280, y = v.y + (2 * py + 1) * v.h / 960;
    // On the board and in full screen the game reads the mouse's movements, not its position:
    // the motion carries the way from the game's cursor to the point too, in window pixels,
    // and is repeated until the cursor is there (the movement is scaled with a remainder).
    const bool relative = glide_active || full_screen;
    for (int tries = 0; tries < 4 && !quit; ++tries) {
        const int dx = px - mouse_state.x, dy = py - mouse_state.y;
        if (tries > 0 && (!relative || (dx == 0 && dy == 0)))
            break;
        auto window_units = [&](int d) { return d == 0 ? 0 : (d * v.w + (d > 0 ? 639 : -639)) / 640; };
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x, e.motion.y = y;
        if (SDL_Window* w = plat_window_sdl())
            e.motion.windowID = SDL_GetWindowID(w);
        if (relative)
            e.motion.xrel = window_units(dx), e.motion.yrel = window_units(dy);
        SDL_PushEvent(&e);
        passes(3);
    }
    for (bool down : {true, false}) {
        SDL_Event b{};
        b.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        b.button.button = SDL_BUTTON_LEFT;
        b.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        b.button.x = x, b.button.y = y;
        SDL_PushEvent(&b);
        passes(3);
    }
}

// From the main menu to mission 1 in flight: a new campaign, the story and the briefing skipped,
// a ship taken and the bay left with UNDOCK.
bool to_mission_one()
{
    key(SDL_SCANCODE_RETURN);  // "single-player"
    key(SDL_SCANCODE_RETURN);  // "new-game"
    key(SDL_SCANCODE_RETURN);  // "eco-systems"
    passes(100);
    int settled = 0;
    for (int i = 0; i < 600 && !quit; ++i) {
        if (screen_mode == 1 && briefing_state == 0 && story_state == 0 && sim_suspend == 0 && !menu_visible) {
            if (++settled == 20)
                return current_mission == 1;
        } else {
            settled = 0;
        }
        if (briefing_state == 2 || briefing_state == 3) {
            std::printf("the mission ended on the way (a debriefing is shown)\n");
            return false;
        }
        switch (screen_mode) {
        case 5:
        case 4: key(SDL_SCANCODE_SPACE); break;
        case 3:
            passes(300);
            key(SDL_SCANCODE_RETURN);
            break;
        case 2:
            passes(20);
            click(305, 376);  // UNDOCK
            passes(100);
            break;
        default: passes(5); break;
        }
    }
    return false;
}

// The loading and end pictures' fades run on the game's clock: each of their passes moves it on.
void picture_pass() { plat_clock_advance(20); }

double seconds(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Main-loop passes on the real clock for MEASURE_SECONDS, paced; the game's clock follows the
// real one. Returns the cores used (CPU time over wall time).
double measure_seconds = MEASURE_SECONDS;
// The last measure's CPU and wall seconds (the scale comparison prints them).
double last_cpu = 0, last_wall = 0;

double measure(const char* what, const char* renderer, double goal)
{
    plat_video_set_pacing(true);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double cpu0 = process_cpu_seconds();
    const int presents0 = plat_video_present_count();
    double last_ms = 0;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double elapsed = seconds(now) - seconds(start);
        if (elapsed >= measure_seconds || quit)
            break;
        const double ms = elapsed * 1000.0;
        plat_clock_advance(uint32_t(ms - last_ms));
        last_ms += double(uint32_t(ms - last_ms));
        if (!pump_messages() || shutdown_done) {
            quit = true;
            break;
        }
        main_loop_pass();
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double wall = seconds(now) - seconds(start), cpu = process_cpu_seconds() - cpu0;
    const double cores = cpu / wall;
    last_cpu = cpu;
    last_wall = wall;
    std::printf("%s, %s: %.3f cores (%.2f s CPU over %.2f s), %.0f frames a second; goal at most %.2f "
                "cores: %s\n",
                what, renderer, cores, cpu, wall, double(plat_video_present_count() - presents0) / wall, goal,
                cores <= goal ? "met" : "NOT MET");
    std::fflush(stdout);
    plat_video_set_pacing(false);
    return cores;
}

// The window has the input focus, as a player's window has (a virtual X server without a window
// manager gives it none).
int keep_focus(void*, SDL_Event* e)
{
    return !(e->type == SDL_WINDOWEVENT && e->window.event == SDL_WINDOWEVENT_FOCUS_LOST);
}

void focus()
{
    SDL_Window* w = plat_window_sdl();
    if (!w)
        return;
    SDL_SetEventFilter(keep_focus, nullptr);
    SDL_RaiseWindow(w);
    SDL_SetWindowInputFocus(w);
    SDL_WarpMouseInWindow(w, 320, 240);
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    e.window.windowID = SDL_GetWindowID(w);
    SDL_PushEvent(&e);
}

// One renderer, one phase (the main menu, or mission 1 flying) in this process. The process ends
// without the game's stop, whose end pictures wait for a key.
// Window scale FULL_SCREEN: the game starts in desktop full screen.
constexpr int FULL_SCREEN = 9;

int run_one(bool board, bool mission, const char* display, int window_scale = 0, int filter = -1)
{
    char tmpl[] = "/tmp/game-cpu-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    if (window_scale > 0 || filter >= 0) {
        // The window at that whole multiple of the picture, or full screen; the scale filter.
        if (FILE* f = std::fopen((dir + "/settings.ini").c_str(), "w")) {
            if (window_scale == FULL_SCREEN)
                std::fprintf(f, "FullScreen=dword:1\n");
            else if (window_scale > 0)
                std::fprintf(f, "WindowScale=dword:%d\n", window_scale);
            if (filter >= 0)
                std::fprintf(f, "ScaleFilter=dword:%d\n", filter);
            std::fclose(f);
        }
    }
    bench_data_folder_default();
    if (const char* sec = std::getenv("MD_BENCH_SECONDS"); sec && std::atof(sec) > 0)
        measure_seconds = std::atof(sec);
    // The reference of `reuse`: every frame of the menus' scene drawn.
    if (std::getenv("MD_BENCH_DRAW_EVERY_FRAME"))
        view_reuse_enabled = false;
    // Sound needs no device here.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("MURKDEPTH_CONFIG", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    plat_clock_use_fake(true);
    plat_clock_set(100000);
    plat_timer_set_manual(true);
    plat_video_set_pacing(false);
    pictures_set_pass_hook(picture_pass);
    // Mission 1 is reached in software and then switched to the board (Alt+F2), as a player can;
    // the menu figure starts on the board.
    app_command_line_set(board && !mission ? "" : "no3dfx");
    const std::string renderer_text = std::string(board ? "board" : "software") + " renderer, " + display + " display";
    const char* renderer = renderer_text.c_str();
    int rc = 0;
    if (app_startup_shutdown(APP_START) != 1) {
        std::printf("%s: the game did not start: %s\n", renderer, app_start_failure());
        rc = 1;
    } else if (board && !mission && !glide_active) {
        std::printf("%s: no board found\n", renderer);
        rc = 1;
    } else {
        focus();
        passes(40);
        if (window_scale > 0)
            std::printf("window %dx%d\n", SDL_GetWindowSurface(plat_window_sdl()) ? SDL_GetWindowSurface(plat_window_sdl())->w : 0,
                        SDL_GetWindowSurface(plat_window_sdl()) ? SDL_GetWindowSurface(plat_window_sdl())->h : 0);
        if (!mission) {
            measure("main menu", renderer, 0.25);
        } else if (to_mission_one() && (!board || (toggle_3dfx(), passes(10), glide_active))) {
            measure("mission 1 flying", renderer, 0.5);
        } else {
            std::printf("mission 1, %s: not reached (screen mode %d, menus shown %d)\n", renderer, int(screen_mode),
                        int(menu_visible));
            rc = 1;
        }
    }
    if ((window_scale > 0 || std::getenv("MD_BENCH_RESULT")) && rc == 0)
        std::printf("RESULT %.4f %.4f\n", last_cpu, last_wall);
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
    std::_Exit(rc);
}

// Runs this program again as a child with `args` (on a virtual X screen of `screen` when `display`
// is "xvfb", else on the dummy display), `env` set in the child, and reads the child's
// "RESULT cpu wall" line.
bool child_result(const std::string& self, const char* display, const char* screen, std::vector<std::string> args,
                  const std::vector<std::pair<const char*, const char*>>& env, double* cpu, double* wall)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        for (const auto& [name, value] : env)
            setenv(name, value, 1);
        std::vector<std::string> line;
        if (std::strcmp(display, "xvfb") == 0) {
            unsetenv("SDL_VIDEODRIVER");
            // Displays searched from a number of this run's cores, so that two runs on other
            // cores do not pick the same free display at the same moment.
            int first = 0;
            if (const char* cpus = std::getenv("MD_BENCH_CPUS"); cpus && *cpus)
                first = std::atoi(cpus);
            line = {"xvfb-run", "-a", "-n", std::to_string(200 + 20 * first), "-s", std::string("-screen 0 ") + screen};
        } else {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
        }
        // The game alone on the named cores (the X server runs anywhere).
        if (const char* cpus = std::getenv("MD_BENCH_CPUS"); cpus && *cpus)
            line.insert(line.end(), {"taskset", "-c", cpus});
        line.push_back(self);
        line.insert(line.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : line)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t at = out.find("RESULT ");
    return at != std::string::npos && std::sscanf(out.c_str() + at, "RESULT %lf %lf", cpu, wall) == 2;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The window at 2x and in full screen against 1x, with each scale filter: paired runs, each pair
// in alternating order, every run a process of its own; the figure is CPU seconds over wall
// seconds of the measured passes. The menu and mission 1 run on a virtual 1920x1080 X screen (full
// screen there is 1440x1080 of picture, between whole multiples) and on the dummy display (its
// 1024x768 desktop: full screen is 1.6x).
int scale_comparison(const std::string& self, int pairs, const std::string& only_what,
                     const std::string& only_display, const std::string& only_filter)
{
    auto named = [](const std::string& only, const std::string& v) { return only == "all" || only == v; };
    struct phase {
        const char *renderer, *what, *display;
    };
    const bool xvfb = std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
    std::vector<phase> phases;
    for (const char* renderer : {"software", "board"}) {
        for (const char* what : {"menu", "mission"}) {
            if (!named(only_what, what))
                continue;
            if (xvfb && named(only_display, "xvfb"))
                phases.push_back({renderer, what, "xvfb"});
            if (named(only_display, "dummy"))
                phases.push_back({renderer, what, "dummy"});
        }
    }
    auto run = [&](const phase& p, int scale, int filter, double* cpu, double* wall) {
        return child_result(self, p.display, "1920x1080x24",
                            {p.renderer, p.what, p.display, std::to_string(scale), std::to_string(filter)}, {}, cpu,
                            wall);
    };
    auto median = median_of;
    int rc = 0;
    const char* const filter_names[] = {"nearest", "linear", "sharp"};
    for (const phase& p : phases)
        for (int filter = 0; filter < 3; ++filter)
            for (int size : {2, FULL_SCREEN}) {
                if (!named(only_filter, std::to_string(filter)))
                    continue;
                std::vector<double> cores[2], ratio;
                double cpu_sum[2] = {}, wall_sum[2] = {};
                for (int i = 0; i < pairs; ++i) {
                    double c[2] = {}, w[2] = {};
                    bool ok = true;
                    // Alternate which scale runs first, so that a drift of the machine's load touches both.
                    for (int k = 0; k < 2; ++k) {
                        const int which = (i % 2) ? 1 - k : k;
                        ok = run(p, which ? size : 1, filter, &c[which], &w[which]) && ok;
                    }
                    if (!ok) {
                        std::printf("%s %s (%s, %s): a run failed\n", p.renderer, p.what, p.display,
                                    filter_names[filter]);
                        rc = 1;
                        continue;
                    }
                    for (int k = 0; k < 2; ++k) {
                        cores[k].push_back(c[k] / w[k]);
                        cpu_sum[k] += c[k];
                        wall_sum[k] += w[k];
                    }
                    ratio.push_back((c[1] / w[1]) / (c[0] / w[0]));
                }
                if (ratio.empty())
                    continue;
                auto spread = [](std::vector<double> v) {
                    std::sort(v.begin(), v.end());
                    return v.back() - v.front();
                };
                const char* big = size == FULL_SCREEN ? "full screen" : "2x";
                std::printf("%s, %s, %s display, %s filter: 1x %.3f cores (spread %.3f; %.1f s CPU over %.1f s), "
                            "%s %.3f cores (spread %.3f; %.1f s CPU over %.1f s); %s/1x median %.3f (spread %.3f) "
                            "over %zu pairs; goal at most 1.10: %s\n",
                            p.renderer, p.what, p.display, filter_names[filter], median(cores[0]), spread(cores[0]),
                            cpu_sum[0], wall_sum[0], big, median(cores[1]), spread(cores[1]), cpu_sum[1], wall_sum[1],
                            big, median(ratio), spread(ratio), ratio.size(), median(ratio) <= 1.10 ? "met" : "NOT MET");
                std::fflush(stdout);
            }
    return rc;
}

// The menus' scene put back between ticks against drawn every frame: paired runs in alternating
// order, every run a process of its own at 1x; the figure is CPU seconds over wall seconds.
int reuse_comparison(const std::string& self, int pairs)
{
    const bool xvfb = std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
    auto run = [&](const char* renderer, const char* display, bool every_frame, double* cores) {
        std::vector<std::pair<const char*, const char*>> env = {{"MD_BENCH_RESULT", "1"}};
        if (every_frame)
            env.push_back({"MD_BENCH_DRAW_EVERY_FRAME", "1"});
        double cpu = 0, wall = 0;
        if (!child_result(self, display, "1024x768x24", {renderer, "menu", display}, env, &cpu, &wall) || wall <= 0)
            return false;
        *cores = cpu / wall;
        return true;
    };
    auto median = median_of;
    int rc = 0;
    for (const char* renderer : {"board", "software"})
        for (const char* display : {"xvfb", "dummy"}) {
            if (std::strcmp(display, "xvfb") == 0 && !xvfb)
                continue;
            std::vector<double> kept, drawn, ratio;
            for (int i = 0; i < pairs; ++i) {
                double c[2] = {};
                bool ok = true;
                for (int k = 0; k < 2; ++k) {
                    const int which = (i % 2) ? 1 - k : k;
                    ok = run(renderer, display, which == 1, &c[which]) && ok;
                }
                if (!ok) {
                    std::printf("%s menu (%s): a run failed\n", renderer, display);
                    rc = 1;
                    continue;
                }
                kept.push_back(c[0]);
                drawn.push_back(c[1]);
                ratio.push_back(c[0] / c[1]);
            }
            if (ratio.empty())
                continue;
            std::sort(kept.begin(), kept.end());
            std::sort(drawn.begin(), drawn.end());
            std::sort(ratio.begin(), ratio.end());
            std::printf("%s, main menu, %s display: scene put back between ticks %.3f cores [%.3f, %.3f], drawn every "
                        "frame %.3f cores [%.3f, %.3f]; ratio median %.3f [%.3f, %.3f] over %zu pairs; goal at most "
                        "0.15 cores: %s\n",
                        renderer, display, median(kept), kept.front(), kept.back(), median(drawn), drawn.front(),
                        drawn.back(), median(ratio), ratio.front(), ratio.back(), ratio.size(),
                        kept.back() <= 0.15 ? "MET" : "NOT MET");
            std::fflush(stdout);
        }
    return rc;
}


// Every phase, renderer, window size and filter on a virtual 1920x1080 X screen against its goal
// (menus at most 0.15 of a core, a mission at most 0.25): REPS rounds, each round every
// combination once, a process of its own, in alternating order (forwards, then backwards), so
// that a drift of the machine's load touches every combination alike. A combination meets its
// goal only when its highest figure is inside. `quick` keeps 1x and full screen with the linear
// filter.
int goals_comparison(const std::string& self, int reps, bool quick)
{
    struct combo {
        bool mission, board;
        int size, filter;
        std::vector<double> cores;
        int failed = 0;
    };
    std::vector<combo> combos;
    for (bool mission : {false, true})
        for (bool board : {false, true})
            for (int size : {1, 2, FULL_SCREEN})
                for (int filter = 0; filter < 3; ++filter)
                    if (!quick || ((size == 1 || size == FULL_SCREEN) && filter == 1))
                        combos.push_back({mission, board, size, filter, {}});
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::printf("%zu combinations, %d rounds, %.0f s measured each\n", combos.size(), reps, measure_seconds);
    std::fflush(stdout);
    for (int r = 0; r < reps; ++r)
        for (size_t k = 0; k < combos.size(); ++k) {
            combo& c = combos[r % 2 ? combos.size() - 1 - k : k];
            double cpu = 0, wall = 0;
            if (child_result(self, "xvfb", "1920x1080x24",
                             {c.board ? "board" : "software", c.mission ? "mission" : "menu", "xvfb",
                              std::to_string(c.size), std::to_string(c.filter)},
                             {}, &cpu, &wall) &&
                wall > 0)
                c.cores.push_back(cpu / wall);
            else
                ++c.failed;
        }
    int rc = 0;
    const char* const filter_names[] = {"nearest", "linear", "sharp"};
    for (combo& c : combos) {
        const double goal = c.mission ? 0.25 : 0.15;
        const char* size = c.size == FULL_SCREEN ? "full screen" : c.size == 2 ? "2x" : "1x";
        std::printf("%-8s %-9s %-11s %-7s: ", c.mission ? "mission" : "menu", c.board ? "board" : "software", size,
                    filter_names[c.filter]);
        if (c.cores.empty()) {
            std::printf("every run failed\n");
            rc = 1;
            continue;
        }
        std::sort(c.cores.begin(), c.cores.end());
        const bool met = c.failed == 0 && c.cores.back() <= goal;
        std::printf("%.3f cores [%.3f, %.3f] over %zu runs%s; goal at most %.2f: %s\n", median_of(c.cores),
                    c.cores.front(), c.cores.back(), c.cores.size(),
                    c.failed ? (", " + std::to_string(c.failed) + " failed").c_str() : "", goal,
                    met ? "MET" : "NOT MET");
        if (c.failed)
            rc = 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%.0f s in all\n", seconds(now) - seconds(start));
    return rc;
}

} // namespace

// With no argument: each renderer and phase in a process of its own, on SDL's dummy display and
// also on a virtual X server when one can be started (the window is given the focus there, which
// no window manager gives it, so the scripted keys reach the menus). Neither display can wait for
// a refresh, so the presents take the timed wait.
int main(int argc, char** argv)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc > 1 && std::strcmp(argv[1], "outside") == 0) {
        const char* sec = std::getenv("MD_BENCH_SECONDS");
        return outside_comparison(std::filesystem::path(self).parent_path().string(), argc > 2 ? std::atoi(argv[2]) : 3,
                                  argc > 3 ? std::atoi(argv[3]) : 2, sec && std::atof(sec) > 0 ? std::atof(sec) : 20.0,
                                  argc > 4 && std::strstr(argv[4], "quick") != nullptr,
                                  argc > 4 && std::strstr(argv[4], "paired") != nullptr);
    }
    if (argc > 1 && std::strcmp(argv[1], "reuse") == 0)
        return reuse_comparison(self, argc > 2 ? std::atoi(argv[2]) : 3);
    if (argc > 1 && std::strcmp(argv[1], "goals") == 0) {
        if (const char* sec = std::getenv("MD_BENCH_SECONDS"); sec && std::atof(sec) > 0)
            measure_seconds = std::atof(sec);
        else
            setenv("MD_BENCH_SECONDS", "10", 1), measure_seconds = 10;
        if (!std::getenv("MD_BENCH_CPUS"))
            setenv("MD_BENCH_CPUS", "2,3", 1);
        return goals_comparison(self, argc > 2 ? std::atoi(argv[2]) : 3, argc > 3 && std::strcmp(argv[3], "quick") == 0);
    }
    if (argc > 1 && std::strcmp(argv[1], "scale") == 0)
        return scale_comparison(self, argc > 2 ? std::atoi(argv[2]) : 3, argc > 3 ? argv[3] : "all",
                                argc > 4 ? argv[4] : "all", argc > 5 ? argv[5] : "all");
    if (argc > 5)
        return run_one(std::strcmp(argv[1], "board") == 0, std::strcmp(argv[2], "mission") == 0, argv[3],
                       std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc > 4)
        return run_one(std::strcmp(argv[1], "board") == 0, std::strcmp(argv[2], "mission") == 0, argv[3],
                       std::atoi(argv[4]));
    if (argc > 3)
        return run_one(std::strcmp(argv[1], "board") == 0, std::strcmp(argv[2], "mission") == 0, argv[3]);
    const bool xvfb = std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
    struct run {
        const char *renderer, *phase, *display;
    };
    std::vector<run> runs;
    for (const char* renderer : {"software", "board"})
        for (const char* phase : {"menu", "mission"}) {
            runs.push_back({renderer, phase, "dummy"});
            if (xvfb)
                runs.push_back({renderer, phase, "xvfb"});
        }
    int rc = 0;
    for (const auto& r : runs) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            if (std::strcmp(r.display, "xvfb") == 0) {
                unsetenv("SDL_VIDEODRIVER");
                execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1024x768x16", self.c_str(), r.renderer, r.phase,
                       r.display, static_cast<char*>(nullptr));
            } else {
                setenv("SDL_VIDEODRIVER", "dummy", 1);
                execl(self.c_str(), argv[0], r.renderer, r.phase, r.display, static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc = 1;
    }
    return rc;
}
