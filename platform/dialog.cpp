#include "platform/dialog.h"
#include "platform/box_window.h"
#include "platform/window.h"

#include <SDL.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <thread>
#include <unistd.h>

namespace {
std::mutex box_lock;
std::vector<plat_box_record> captured;
int answer = PLAT_ID_OK;
int (*box_shower)(const plat_box_record&) = nullptr;

// The processes this process started (every thread's children).
std::set<pid_t> own_children()
{
    std::set<pid_t> pids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return pids;
    while (const dirent* t = ::readdir(tasks)) {
        if (t->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + t->d_name + "/children";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            long pid = 0;
            while (std::fscanf(f, "%ld", &pid) == 1)
                pids.insert(pid_t(pid));
            std::fclose(f);
        }
    }
    ::closedir(tasks);
    return pids;
}

// Shows a box through `show` (the answer, or -1 when none was given) so that the end signals end
// it: SDL shows a box from a process of its own (a fork of this one, or zenity) and waits for it,
// retrying the wait through every signal, so neither would end. While the box is up a thread
// waits for an end signal and then kills the processes started since the box came up (again
// every 100 ms, for a box process started after the signal). *ended tells the caller.
template <typename F>
int show_until_end(F show, bool* ended)
{
    *ended = false;
    if (plat_end_requested()) {
        *ended = true;
        return -1;
    }
    const bool held = plat_end_signals_hold();
    const int signal_fd = plat_end_signal_fd();
    char drain[64];
    while (signal_fd >= 0 && ::read(signal_fd, drain, sizeof drain) > 0) {
    }
    int stop[2] = {-1, -1};
    const std::set<pid_t> before = own_children();
    std::thread watcher;
    if (signal_fd >= 0 && ::pipe2(stop, O_CLOEXEC) == 0) {
        watcher = std::thread([signal_fd, stop_fd = stop[0], &before] {
            pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int timeout = -1;  // until the first end signal
            for (;;) {
                const int n = ::poll(fds, 2, timeout);
                if (n < 0 && errno != EINTR)
                    return;
                if (fds[1].revents)
                    return;
                if (n > 0 && (fds[0].revents & POLLIN)) {
                    char bytes[64];
                    while (::read(signal_fd, bytes, sizeof bytes) > 0) {
                    }
                    timeout = 100;
                }
                if (timeout > 0)
                    for (pid_t pid : own_children())
                        if (!before.count(pid))
                            ::kill(pid, SIGKILL);
            }
        });
    }
    const int pressed = show();
    if (watcher.joinable()) {
        [[maybe_unused]] ssize_t n = ::write(stop[1], "s", 1);
        watcher.join();
    }
    if (stop[0] >= 0) {
        ::close(stop[0]);
        ::close(stop[1]);
    }
    if (held)
        plat_end_signals_release();
    *ended = plat_end_requested();
    return pressed;
}

// $MURKDEPTH_DIALOG_LOG names a file that receives every box, for tests of whole runs.
void append_to_log_file(const plat_box_record& r)
{
    const char* path = std::getenv("MURKDEPTH_DIALOG_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "[%s] %s\n", r.caption.c_str(), r.text.c_str());
        std::fclose(f);
    }
}

void capture(const plat_box_record& r)
{
    std::fprintf(stderr, "[%s] %s\n", r.caption.c_str(), r.text.c_str());
    std::lock_guard<std::mutex> g(box_lock);
    append_to_log_file(r);
    captured.push_back(r);
}

bool env_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

Uint32 icon_flags(unsigned style)
{
    if ((style & 0xF0) == PLAT_MB_ICONERROR)
        return SDL_MESSAGEBOX_ERROR;
    if ((style & 0xF0) == PLAT_MB_ICONWARNING)
        return SDL_MESSAGEBOX_WARNING;
    return SDL_MESSAGEBOX_INFORMATION;
}

// The answer of the button pressed, -1 when no box could be shown, -2 when the box was closed by
// its close button.
int show_sdl_box(const plat_box_record& r, Uint32 flags, const SDL_MessageBoxButtonData* buttons, int count)
{
    SDL_MessageBoxData data{flags, nullptr, r.caption.c_str(), r.text.c_str(), count, buttons, nullptr};
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0)
        return -1;
    return pressed < 0 ? -2 : pressed;
}

int show_sdl_box(const plat_box_record& r)
{
    // The box of our own first: it needs neither a dialog program nor the desktop's fonts.
    if (plat_dialog_font()) {
        const bool ask = (r.style & 0xF) == PLAT_MB_YESNO;
        const int pressed = box_show_drawn(r, ask ? std::vector<int>{PLAT_ID_YES, PLAT_ID_NO} : std::vector<int>{PLAT_ID_OK},
                                           ask ? 1 : 0);
        if (pressed != -1 || plat_end_requested())
            return pressed;
    }
    SDL_MessageBoxButtonData ok[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                      PLAT_ID_OK, "OK"}};
    SDL_MessageBoxButtonData yes_no[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, PLAT_ID_YES, "Yes"},
                                         {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, PLAT_ID_NO, "No"}};
    bool ask = (r.style & 0xF) == PLAT_MB_YESNO;
    return show_sdl_box(r, icon_flags(r.style), ask ? yes_no : ok, ask ? 2 : 1);
}
} // namespace

bool plat_dialog_headless()
{
    if (env_set("MURKDEPTH_DIALOG_LOG"))
        return true;
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0))
        return true;
    return !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY");
}

int plat_message_box(const char* caption, const char* text, unsigned style)
{
    bool ask = (style & 0xF) == PLAT_MB_YESNO;
    plat_box_record r{caption ? caption : "", text ? text : "", style,
                      ask ? std::vector<std::string>{"Yes", "No"} : std::vector<std::string>{"OK"}};
    capture(r);
    if (box_shower || !plat_dialog_headless()) {
        bool ended = false;
        const int pressed = show_until_end([&] { return box_shower ? box_shower(r) : show_sdl_box(r); }, &ended);
        // The box had the keyboard; closed, it leaves none to anyone without a window manager.
        plat_window_take_focus();
        if (pressed >= 0 && !ended)
            return pressed;
        // Added: a box closed by its close button ends the program, as an end signal does.
        if (pressed == -2)
            plat_end_request();
    }
    int a = answer;
    if ((style & 0xF) == PLAT_MB_YESNO && a == PLAT_ID_OK)
        a = PLAT_ID_YES;
    return a;
}

int plat_message_box_buttons(const char* caption, const char* text, unsigned style, const plat_box_button* buttons,
                             int count)
{
    if (!buttons || count <= 0)
        return plat_message_box(caption, text, style & 0xF0);
    plat_box_record r{caption ? caption : "", text ? text : "", style, {}};
    for (int i = 0; i < count; ++i)
        r.buttons.push_back(buttons[i].text ? buttons[i].text : "");
    capture(r);
    if (box_shower || !plat_dialog_headless()) {
        const Uint32 first = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        std::vector<SDL_MessageBoxButtonData> data(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            data[size_t(i)] = {i == 0 ? first : 0u, buttons[i].answer, r.buttons[size_t(i)].c_str()};
        bool ended = false;
        const int pressed = show_until_end(
            [&] {
                if (box_shower)
                    return box_shower(r);
                if (plat_dialog_font()) {
                    std::vector<int> answers;
                    for (int i = 0; i < count; ++i)
                        answers.push_back(buttons[i].answer);
                    const int own = box_show_drawn(r, answers, 0);
                    if (own != -1 || plat_end_requested())
                        return own;
                }
                return show_sdl_box(r, icon_flags(style) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT, data.data(), count);
            },
            &ended);
        plat_window_take_focus();
        if (pressed >= 0 && !ended)
            return pressed;
        if (pressed == -2)
            plat_end_request();
    }
    for (int i = 0; i < count; ++i)
        if (buttons[i].answer == answer)
            return answer;
    return buttons[0].answer;
}

bool plat_open_url(const char* url)
{
    if (!url || !*url)
        return false;
    capture({"open", url, 0, {}});
    if (plat_dialog_headless())
        return true;
    char prog[] = "xdg-open";
    std::string arg(url);
    char* argv[] = {prog, arg.data(), nullptr};
    // The browser finds or starts its own D-Bus session: not the stand-in that keeps ours off.
    const std::string stand_in = std::string("DBUS_SESSION_BUS_ADDRESS=") + PLAT_NO_SESSION_BUS;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (stand_in != *e)
            env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    return posix_spawnp(&pid, prog, nullptr, nullptr, argv, env.data()) == 0;
}

const std::vector<plat_box_record>& plat_dialog_captured() { return captured; }

void plat_dialog_clear()
{
    std::lock_guard<std::mutex> g(box_lock);
    captured.clear();
}

void plat_dialog_set_answer(int a) { answer = a; }

void plat_dialog_set_shower(int (*show)(const plat_box_record&)) { box_shower = show; }
