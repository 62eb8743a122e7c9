// The game window on SDL2 and the game's own queue of window messages. SDL events become
// Win32-style messages (the codes the window procedure switches on); tests post messages
// directly or push SDL events and let the queue pick them up.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SDL_Window;
union SDL_Event;

// Message codes.
enum : uint32_t {
    WM_DESTROY = 0x0002,
    WM_MOVE = 0x0003,
    WM_SIZE = 0x0005,
    WM_ACTIVATE = 0x0006,
    WM_KILLFOCUS = 0x0008,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_ENDSESSION = 0x0016,  // the desktop ends the program (wparam 1, lparam the signal)
    WM_QUIT = 0x0012,
    WM_ACTIVATEAPP = 0x001C,
    WM_DISPLAYCHANGE = 0x007E,
    WM_NCMOUSEMOVE = 0x00A0,
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_CHAR = 0x0102,
    WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105,
    WM_SYSCOMMAND = 0x0112,
    WM_MOUSEMOVE = 0x0200,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
    WM_RBUTTONDBLCLK = 0x0206,
    WM_CAPTURECHANGED = 0x0215,
};

// Parameters.
enum : uint32_t {
    WA_INACTIVE = 0,
    WA_ACTIVE = 1,
    WA_CLICKACTIVE = 2,
    SIZE_RESTORED = 0,
    SIZE_MINIMIZED = 1,
    SIZE_MAXIMIZED = 2,
    SC_SCREENSAVE = 0xF140,
    KEYDATA_ALT = 1u << 29,     // key data bit: Alt is down
    KEYDATA_REPEAT = 1u << 30,  // key data bit: the key was already down
};

// Virtual-key codes of the keys the game looks at.
enum : uint32_t {
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_RETURN = 0x0D,
    VK_SHIFT = 0x10,
    VK_CONTROL = 0x11,
    VK_MENU = 0x12,
    VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_ADD = 0x6B,
    VK_SUBTRACT = 0x6D,
    VK_F1 = 0x70,
    VK_F2, VK_F3, VK_F4, VK_F5, VK_F6, VK_F7, VK_F8, VK_F9, VK_F10, VK_F11, VK_F12,
};

struct plat_msg {
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// Two 16-bit values in one parameter, low word first (positions, sizes).
inline intptr_t plat_make_lparam(int lo, int hi) { return intptr_t(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16)); }
inline int plat_lparam_lo(intptr_t l) { return int16_t(uint32_t(l) & 0xFFFF); }
inline int plat_lparam_hi(intptr_t l) { return int16_t(uint32_t(l) >> 16); }

// ---- Message queue ----
// Appends a message (dropped when the queue already holds PLAT_QUEUE_MAX).
constexpr int PLAT_QUEUE_MAX = 4096;
void plat_post_message(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
// Puts a message in front of every queued one (what key translation does with characters).
void plat_post_message_front(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
// Asks for WM_QUIT; it is delivered once no other message waits.
void plat_post_quit(int exit_code);
// The exit code of the last quit request (0 when none).
int plat_quit_code();
// Looks at the next message without taking it, after moving waiting SDL events into the
// queue. False when nothing waits.
bool plat_peek_message(plat_msg* out);
// Takes the next message; false when nothing waits. A taken WM_QUIT clears the request.
bool plat_take_message(plat_msg* out);
// Forgets every queued message and the quit request.
void plat_queue_clear();
int plat_queue_size();

// ---- SDL events ----
// Maps one SDL event to messages appended to the queue. Character input is passed on only
// while text capture is on.
void plat_map_sdl_event(const SDL_Event& e);
// Moves every waiting SDL event into the queue.
void plat_pump_sdl_events();
// Text capture: SDL text input on or off.
void plat_text_capture(bool on);
// The virtual-key code of an SDL key code (0 when the game has none for it).
uint32_t plat_vk_from_sdl_key(int32_t sdl_key);

// ---- The window ----
struct plat_rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Starts SDL's video. False when it cannot start. From then until the stop SIGTERM, SIGINT and
// SIGHUP (each unless the process ignores it) arrive as WM_ENDSESSION, once per pump that finds
// one or more of them. Without a D-Bus session it sets $DBUS_SESSION_BUS_ADDRESS to
// PLAT_NO_SESSION_BUS, so that none is started for the process (programs it starts do not get it).
bool plat_window_system_start();
constexpr const char* PLAT_NO_SESSION_BUS = "disabled:";
void plat_window_system_stop();

// The end signals (SIGTERM, SIGINT, SIGHUP) while a message box is up: caught (as the window
// system catches them) also when the window system is not started; release undoes only what the
// hold installed. true when the hold installed any.
bool plat_end_signals_hold();
void plat_end_signals_release();
// The end was asked for since the window system started: an end signal arrived, or a message
// box was closed by its close button (plat_end_request, which also makes the next pump post
// WM_ENDSESSION). Clear: tests.
bool plat_end_requested();
// The end signal that arrived since the window system started (SIGTERM after plat_end_request);
// 0 when none did.
int plat_end_signal();
void plat_end_request();
void plat_end_request_clear();
// Readable once an end signal arrived (a byte per signal; non-blocking, never closed).
int plat_end_signal_fd();
// Why the game's window cannot open: no X display reachable (DISPLAY unset, or no server
// answers at it). Empty when it can, when a Wayland display is set, or when SDL_VIDEODRIVER
// chooses a driver other than x11 (dummy, offscreen, ...).
std::string plat_display_missing();
// Creates the (hidden, resizable) window with its client area at (x, y), w x h.
bool plat_window_create(const char* title, int x, int y, int w, int h);
void plat_window_destroy();
SDL_Window* plat_window_sdl();
bool plat_window_exists();

enum plat_show { PLAT_SHOW_NORMAL, PLAT_SHOW_MAXIMIZED, PLAT_SHOW_MINIMIZED, PLAT_SHOW_HIDDEN };
void plat_window_show(plat_show how);
// Gives the keyboard to the game's window when it is shown and not minimized: raised and focused
// with or without a window manager (with none, nothing else would give it back after a window
// that had the focus closed).
void plat_window_take_focus();
// The outer rectangle (borders included) in screen coordinates.
bool plat_window_rect(plat_rect* r);
// The client rectangle: (0, 0, width, height).
bool plat_client_rect(plat_rect* r);
// The client area's top-left corner in screen coordinates.
bool plat_client_origin(int* x, int* y);
// Moves and sizes the window by its outer rectangle.
bool plat_window_set_rect(int x, int y, int w, int h);
// Moves the outer position (*x, *y) of a window w x h, when needed, so that its top band (the
// title area: PLAT_WINDOW_KEEP_VISIBLE pixels down, and as many across) lies on one of `displays`:
// onto the display it overlaps most (the first when it overlaps none). plat_window_set_rect keeps
// every placement so.
constexpr int PLAT_WINDOW_KEEP_VISIBLE = 64;
void plat_window_keep_on_displays(int* x, int* y, int w, int h, const std::vector<plat_rect>& displays);
bool plat_window_is_maximized();
bool plat_window_is_minimized();
// The usable area of the window's display (the desktop without panels); 640x480 when unknown.
void plat_desktop_size(int* w, int* h);
// Desktop full screen (the pop-up style) on or off.
bool plat_window_set_full_screen(bool on);
bool plat_window_full_screen();

// Cursor display and position (screen coordinates).
void plat_cursor_visible(bool on);
bool plat_cursor_position(int* x, int* y);

#if MD_FAULTS
// Test hooks: make the next class registration or window creation fail.
void plat_window_fail_register(bool fail);
void plat_window_fail_create(bool fail);
#endif
