#include "platform/window.h"
#include "platform/input.h"

#include <SDL.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

std::deque<plat_msg> queue;
bool quit_requested = false;
int quit_code = 0;
bool close_mapped = false;  // a window close became WM_CLOSE; SDL_QUIT that follows is the same request
bool text_capture = false;

SDL_Window* window = nullptr;
bool video_started = false;
bool shadow_maximized = false;  // drivers without window-manager state (dummy) report no maximise
bool shadow_minimized = false;
#if MD_FAULTS
bool fail_register = false;
bool fail_create = false;
#else
constexpr bool fail_register = false;
constexpr bool fail_create = false;
#endif

// A terminate, interrupt or hang-up signal is the desktop (a session manager, a script, Ctrl+C
// at a terminal) asking the program to end. The handlers only record the signal; the pump turns
// it into WM_ENDSESSION on the main thread. SDL's own handlers are kept off (they would make it a
// window close, which waits for the end pictures).
constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t end_signal_pending = 0;
// Stays set once the end was asked for (a signal, a message box closed by its close button).
volatile sig_atomic_t end_requested = 0;
bool end_handler_installed[3] = {};
bool end_handler_held[3] = {};  // installed by plat_end_signals_hold, not by the window system
struct sigaction previous_end_action[3] {};
// Each end signal also writes a byte here, for a thread that waits on it (a message box's).
int end_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int sig)
{
    end_signal_pending = sig;
    end_requested = sig;
    if (end_pipe[1] >= 0) {
        const int saved = errno;
        [[maybe_unused]] ssize_t n = ::write(end_pipe[1], "e", 1);
        errno = saved;
    }
}

void end_pipe_open()
{
    if (end_pipe[0] < 0 && ::pipe2(end_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        end_pipe[0] = end_pipe[1] = -1;
}

// Installs the handler for each end signal not yet caught; `held` marks those installed for a
// message box only. A signal the process ignores (nohup, a shell's background job) stays ignored.
void end_handlers_catch(bool held)
{
    end_pipe_open();
    for (int i = 0; i < 3; ++i) {
        struct sigaction old{};
        if (end_handler_installed[i] || sigaction(END_SIGNALS[i], nullptr, &old) != 0 ||
            (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN))
            continue;
        struct sigaction sa{};
        sa.sa_handler = on_end_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(END_SIGNALS[i], &sa, &previous_end_action[i]) == 0) {
            end_handler_installed[i] = true;
            end_handler_held[i] = held;
        }
    }
}

void end_handlers_install()
{
    end_handlers_catch(false);
    for (bool& held : end_handler_held)
        held = false;  // the window system's from now on
    end_signal_pending = 0;
    end_requested = 0;
}

void end_handlers_remove()
{
    for (int i = 0; i < 3; ++i) {
        if (!end_handler_installed[i])
            continue;
        sigaction(END_SIGNALS[i], &previous_end_action[i], nullptr);
        end_handler_installed[i] = false;
        end_handler_held[i] = false;
    }
}

void push_back(uint32_t m, uintptr_t w, intptr_t l)
{
    if (int(queue.size()) >= PLAT_QUEUE_MAX)
        return;
    queue.push_back(plat_msg{m, w, l});
}

intptr_t client_size_lparam()
{
    int w = 0, h = 0;
    if (window)
        SDL_GetWindowSize(window, &w, &h);
    return plat_make_lparam(w, h);
}

intptr_t key_data(const SDL_KeyboardEvent& k, bool alt)
{
    uint32_t d = 1u | (uint32_t(k.keysym.scancode & 0xFF) << 16);
    if (alt)
        d |= KEYDATA_ALT;
    if (k.repeat)
        d |= KEYDATA_REPEAT;
    return intptr_t(d);
}

void map_window_event(const SDL_WindowEvent& w)
{
    switch (w.event) {
    case SDL_WINDOWEVENT_CLOSE:
        close_mapped = true;
        push_back(WM_CLOSE, 0, 0);
        break;
    case SDL_WINDOWEVENT_MOVED:
        push_back(WM_MOVE, 0, plat_make_lparam(w.data1, w.data2));
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        push_back(WM_SIZE, plat_window_is_maximized() ? SIZE_MAXIMIZED : SIZE_RESTORED,
                  plat_make_lparam(w.data1, w.data2));
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        shadow_minimized = true;
        push_back(WM_SIZE, SIZE_MINIMIZED, 0);
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
        shadow_maximized = true;
        shadow_minimized = false;
        push_back(WM_SIZE, SIZE_MAXIMIZED, client_size_lparam());
        break;
    case SDL_WINDOWEVENT_RESTORED:
        shadow_maximized = false;
        shadow_minimized = false;
        push_back(WM_SIZE, SIZE_RESTORED, client_size_lparam());
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        push_back(WM_ACTIVATE, WA_ACTIVE, 0);
        push_back(WM_ACTIVATEAPP, 1, 0);
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        push_back(WM_KILLFOCUS, 0, 0);
        push_back(WM_ACTIVATEAPP, 0, 0);
        break;
    case SDL_WINDOWEVENT_EXPOSED:
        push_back(WM_PAINT, 0, 0);
        break;
    case SDL_WINDOWEVENT_LEAVE:
        push_back(WM_NCMOUSEMOVE, 0, 0);
        break;
    default:
        break;
    }
}

} // namespace

// ---- Message queue ----

void plat_post_message(uint32_t message, uintptr_t wparam, intptr_t lparam) { push_back(message, wparam, lparam); }

void plat_post_message_front(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    if (int(queue.size()) >= PLAT_QUEUE_MAX)
        return;
    queue.push_front(plat_msg{message, wparam, lparam});
}

void plat_post_quit(int exit_code)
{
    quit_requested = true;
    quit_code = exit_code;
}

int plat_quit_code() { return quit_code; }

bool plat_peek_message(plat_msg* out)
{
    if (queue.empty())
        plat_pump_sdl_events();
    if (!queue.empty()) {
        if (out)
            *out = queue.front();
        return true;
    }
    if (quit_requested) {
        if (out)
            *out = plat_msg{WM_QUIT, uintptr_t(intptr_t(quit_code)), 0};
        return true;
    }
    return false;
}

bool plat_take_message(plat_msg* out)
{
    plat_msg m;
    if (!plat_peek_message(&m))
        return false;
    if (!queue.empty())
        queue.pop_front();
    else
        quit_requested = false;  // the quit message itself
    if (out)
        *out = m;
    return true;
}

void plat_queue_clear()
{
    queue.clear();
    quit_requested = false;
    quit_code = 0;
    close_mapped = false;
}

int plat_queue_size() { return int(queue.size()); }

// ---- SDL events ----

uint32_t plat_vk_from_sdl_key(int32_t k)
{
    if (k >= SDLK_a && k <= SDLK_z)
        return uint32_t('A' + (k - SDLK_a));
    if (k >= SDLK_0 && k <= SDLK_9)
        return uint32_t('0' + (k - SDLK_0));
    if (k >= SDLK_F1 && k <= SDLK_F12)
        return VK_F1 + uint32_t(k - SDLK_F1);
    switch (k) {
    case SDLK_BACKSPACE: return VK_BACK;
    case SDLK_TAB: return VK_TAB;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return VK_RETURN;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return VK_SHIFT;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return VK_CONTROL;
    case SDLK_LALT:
    case SDLK_RALT: return VK_MENU;
    case SDLK_ESCAPE: return VK_ESCAPE;
    case SDLK_SPACE: return VK_SPACE;
    case SDLK_LEFT: return VK_LEFT;
    case SDLK_UP: return VK_UP;
    case SDLK_RIGHT: return VK_RIGHT;
    case SDLK_DOWN: return VK_DOWN;
    case SDLK_KP_PLUS: return VK_ADD;
    case SDLK_KP_MINUS: return VK_SUBTRACT;
    default: return 0;
    }
}

void plat_map_sdl_event(const SDL_Event& e)
{
    plat_input_event(e);
    switch (e.type) {
    case SDL_QUIT:
        if (!close_mapped)
            push_back(WM_CLOSE, 0, 0);
        close_mapped = false;
        break;
    case SDL_WINDOWEVENT:
        map_window_event(e.window);
        break;
    case SDL_KEYDOWN: {
        bool alt = (e.key.keysym.mod & KMOD_ALT) != 0;
        push_back(alt ? WM_SYSKEYDOWN : WM_KEYDOWN, plat_vk_from_sdl_key(e.key.keysym.sym), key_data(e.key, alt));
        break;
    }
    case SDL_KEYUP:
        push_back(WM_KEYUP, plat_vk_from_sdl_key(e.key.keysym.sym), key_data(e.key, false) | intptr_t(3u << 30));
        break;
    case SDL_TEXTINPUT:
        if (!text_capture)
            break;
        for (const char* p = e.text.text; *p && p < e.text.text + sizeof e.text.text; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c <= 0x7E)
                push_back(WM_CHAR, c, 1);
        }
        break;
    case SDL_MOUSEMOTION:
        push_back(WM_MOUSEMOVE, 0, plat_make_lparam(e.motion.x, e.motion.y));
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        bool down = e.type == SDL_MOUSEBUTTONDOWN;
        bool dbl = down && e.button.clicks >= 2 && (e.button.clicks % 2) == 0;
        uint32_t m = 0;
        if (e.button.button == SDL_BUTTON_LEFT)
            m = !down ? WM_LBUTTONUP : dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
        else if (e.button.button == SDL_BUTTON_RIGHT)
            m = !down ? WM_RBUTTONUP : dbl ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN;
        if (m)
            push_back(m, 0, plat_make_lparam(e.button.x, e.button.y));
        break;
    }
    default:
        break;
    }
}

void plat_pump_sdl_events()
{
    if (!SDL_WasInit(SDL_INIT_EVENTS))
        return;
    SDL_Event e;
    while (SDL_PollEvent(&e))
        plat_map_sdl_event(e);
    if (const int sig = end_signal_pending) {
        end_signal_pending = 0;
        push_back(WM_ENDSESSION, 1, sig);
    }
}

void plat_text_capture(bool on)
{
    if (on == text_capture)
        return;
    text_capture = on;
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        if (on)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
    }
}

// ---- The window ----

namespace {
void session_bus_off()
{
    // Without a session bus, SDL's first use of D-Bus (the screen saver, input methods) would
    // start one through dbus-launch, a process and a second of start-up for nothing: an address
    // of no known kind makes that use fail at once, and SDL does not try again.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !bus || !*bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", PLAT_NO_SESSION_BUS, 1);
}
} // namespace

std::string plat_display_missing()
{
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && *driver && strcasecmp(driver, "x11") != 0)
        return {};
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland && !(driver && *driver))
        return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "DISPLAY is not set and there is no Wayland display";
    // Asked once of SDL's X11 driver (it opens and closes a connection): without a server the
    // window system's start would fail, and nothing could show why.
    session_bus_off();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_VideoInit("x11") != 0)
        return std::string("no X server answers at DISPLAY=") + display + " (" + SDL_GetError() + ")";
    SDL_VideoQuit();
    return {};
}

bool plat_window_system_start()
{
    if (fail_register)
        return false;
    if (video_started)
        return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    session_bus_off();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return false;
    video_started = true;
    end_handlers_install();
    if (!text_capture)
        SDL_StopTextInput();
    return true;
}

void plat_window_system_stop()
{
    if (!video_started)
        return;
    end_handlers_remove();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    video_started = false;
}

bool plat_end_signals_hold()
{
    bool any = false;
    const bool before[3] = {end_handler_installed[0], end_handler_installed[1], end_handler_installed[2]};
    end_handlers_catch(true);
    for (int i = 0; i < 3; ++i)
        any = any || (!before[i] && end_handler_installed[i]);
    return any;
}

void plat_end_signals_release()
{
    for (int i = 0; i < 3; ++i) {
        if (!end_handler_installed[i] || !end_handler_held[i])
            continue;
        sigaction(END_SIGNALS[i], &previous_end_action[i], nullptr);
        end_handler_installed[i] = false;
        end_handler_held[i] = false;
    }
}

bool plat_end_requested() { return end_requested != 0; }
int plat_end_signal() { return int(end_requested); }

void plat_end_request()
{
    end_requested = SIGTERM;
    end_signal_pending = SIGTERM;
}

void plat_end_request_clear()
{
    end_requested = 0;
    end_signal_pending = 0;
}

int plat_end_signal_fd()
{
    end_pipe_open();
    return end_pipe[0];
}

bool plat_window_create(const char* title, int x, int y, int w, int h)
{
    if (window)
        return true;
    if (fail_create || !video_started)
        return false;
    window = SDL_CreateWindow(title, x, y, w, h, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    shadow_maximized = false;
    shadow_minimized = false;
    return window != nullptr;
}

void plat_window_destroy()
{
    if (!window)
        return;
    SDL_DestroyWindow(window);
    window = nullptr;
}

SDL_Window* plat_window_sdl() { return window; }
bool plat_window_exists() { return window != nullptr; }

void plat_window_show(plat_show how)
{
    if (!window)
        return;
    switch (how) {
    case PLAT_SHOW_NORMAL:
        SDL_ShowWindow(window);
        SDL_RestoreWindow(window);
        shadow_maximized = false;
        shadow_minimized = false;
        plat_window_take_focus();
        break;
    case PLAT_SHOW_MAXIMIZED:
        SDL_ShowWindow(window);
        SDL_MaximizeWindow(window);
        shadow_maximized = true;
        shadow_minimized = false;
        plat_window_take_focus();
        break;
    case PLAT_SHOW_MINIMIZED:
        SDL_MinimizeWindow(window);
        shadow_minimized = true;
        break;
    case PLAT_SHOW_HIDDEN:
        SDL_HideWindow(window);
        break;
    }
}

void plat_window_take_focus()
{
    if (!window)
        return;
    const Uint32 flags = SDL_GetWindowFlags(window);
    if (!(flags & SDL_WINDOW_SHOWN) || (flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)))
        return;
    SDL_RaiseWindow(window);
    // XSetInputFocus on X11 (a mapped window only); unsupported elsewhere, which is no harm.
    SDL_SetWindowInputFocus(window);
}

namespace {
void borders(int* top, int* left, int* bottom, int* right)
{
    *top = *left = *bottom = *right = 0;
    if (SDL_GetWindowBordersSize(window, top, left, bottom, right) != 0)
        *top = *left = *bottom = *right = 0;
}
} // namespace

bool plat_window_rect(plat_rect* r)
{
    if (!window || !r)
        return false;
    int x = 0, y = 0, w = 0, h = 0, t, l, b, rt;
    SDL_GetWindowPosition(window, &x, &y);
    SDL_GetWindowSize(window, &w, &h);
    borders(&t, &l, &b, &rt);
    *r = plat_rect{x - l, y - t, x + w + rt, y + h + b};
    return true;
}

bool plat_client_rect(plat_rect* r)
{
    if (!window || !r)
        return false;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (shadow_minimized || (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED))
        w = h = 0;  // a minimised window has an empty client area
    *r = plat_rect{0, 0, w, h};
    return true;
}

bool plat_client_origin(int* x, int* y)
{
    if (!window)
        return false;
    SDL_GetWindowPosition(window, x, y);
    return true;
}

namespace {
// The lower bound wins when the range is empty (a display smaller than the band).
int window_keep_within(int v, int lo, int hi) { return v > hi ? (hi < lo ? lo : hi) : v < lo ? lo : v; }

long long window_span_overlap(long long a0, long long a1, long long b0, long long b1)
{
    return std::max(0LL, std::min(a1, b1) - std::max(a0, b0));
}
} // namespace

void plat_window_keep_on_displays(int* x, int* y, int w, int h, const std::vector<plat_rect>& displays)
{
    if (displays.empty())
        return;
    const int across = std::min(PLAT_WINDOW_KEEP_VISIBLE, std::max(w, 1));
    const int down = std::min(PLAT_WINDOW_KEEP_VISIBLE, std::max(h, 1));
    const long long right = (long long)*x + std::max(w, 1);
    size_t best = 0;
    long long best_area = -1;
    for (size_t i = 0; i < displays.size(); ++i) {
        const plat_rect& d = displays[i];
        const long long wide = window_span_overlap(*x, right, d.left, d.right);
        if (wide >= across && *y >= d.top && (long long)*y + down <= d.bottom)
            return;  // the title area is on this display
        const long long area = wide * window_span_overlap(*y, (long long)*y + std::max(h, 1), d.top, d.bottom);
        if (area > best_area)
            best = i, best_area = area;
    }
    const plat_rect& d = displays[best];
    *x = window_keep_within(*x, d.left + across - std::max(w, 1), d.right - across);
    *y = window_keep_within(*y, d.top, d.bottom - down);
}

bool plat_window_set_rect(int x, int y, int w, int h)
{
    if (!window)
        return false;
    // The stored place may be off every display (a monitor since removed, a hand-edited file).
    std::vector<plat_rect> displays;
    for (int i = 0, n = SDL_GetNumVideoDisplays(); i < n; ++i) {
        SDL_Rect b;
        if (SDL_GetDisplayBounds(i, &b) == 0 && b.w > 0 && b.h > 0)
            displays.push_back(plat_rect{b.x, b.y, b.x + b.w, b.y + b.h});
    }
    plat_window_keep_on_displays(&x, &y, w, h, displays);
    int t, l, b, rt;
    borders(&t, &l, &b, &rt);
    // Sizes come from the settings file: keep them within what a display can hold.
    constexpr int MAX_SIDE = 16384;
    int cw = w - l - rt, ch = h - t - b;
    cw = cw < 1 ? 1 : cw > MAX_SIDE ? MAX_SIDE : cw;
    ch = ch < 1 ? 1 : ch > MAX_SIDE ? MAX_SIDE : ch;
    SDL_SetWindowPosition(window, x + l, y + t);
    SDL_SetWindowSize(window, cw, ch);
    return true;
}

bool plat_window_is_maximized()
{
    return window && (shadow_maximized || (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED));
}

bool plat_window_is_minimized()
{
    return window && (shadow_minimized || (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED));
}

void plat_desktop_size(int* w, int* h)
{
    *w = 640;
    *h = 480;
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return;
    const int display = window ? SDL_GetWindowDisplayIndex(window) : 0;
    SDL_Rect r{};
    if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &r) == 0 && r.w > 0 && r.h > 0) {
        *w = r.w;
        *h = r.h;
    }
}

bool plat_window_set_full_screen(bool on)
{
    if (!window)
        return false;
    if (on) {
        // The window covers its display first: a desktop without a window manager leaves the
        // full-screen request to the window, which would keep its size while SDL draws for the
        // whole screen (only the picture's top-left part showing).
        const int display = SDL_GetWindowDisplayIndex(window);
        SDL_Rect r{};
        if (SDL_GetDisplayBounds(display < 0 ? 0 : display, &r) == 0 && r.w > 0 && r.h > 0) {
            SDL_SetWindowPosition(window, r.x, r.y);
            SDL_SetWindowSize(window, r.w, r.h);
        }
    }
    return SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
}

bool plat_window_full_screen()
{
    return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
}

void plat_cursor_visible(bool on)
{
    if (SDL_WasInit(SDL_INIT_VIDEO))
        SDL_ShowCursor(on ? SDL_ENABLE : SDL_DISABLE);
}

bool plat_cursor_position(int* x, int* y)
{
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return false;
    SDL_GetGlobalMouseState(x, y);
    return true;
}

#if MD_FAULTS
void plat_window_fail_register(bool fail) { fail_register = fail; }
void plat_window_fail_create(bool fail) { fail_create = fail; }
#endif
