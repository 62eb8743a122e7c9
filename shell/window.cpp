#include "shell/window.h"

#include "platform/video.h"
#include "shell/charring.h"
#include "shell/services.h"
#include "system/cmdline.h"
#include "shell/dlls.h"
#include "shell/input_devices.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "system/errors.h"
#include "system/pixel.h"

#include <map>

bool window_ready = false;
plat_rect saved_window_rect;
int32_t activation_skip = 1;
mouse_state_record mouse_state{0, 0, 0};
uint32_t mouse_fresh_readings = 0;
bool any_key_pressed = false;
bool cursor_hidden = false;

std::atomic<bool> chat_typing{false};

namespace {

// The next position reading is the first from its source.
bool reading_restart = true;

void reading_taken()
{
    if (reading_restart) {
        reading_restart = false;
        ++mouse_fresh_readings;
    }
}

constexpr const char* WINDOW_TITLE = "Murk Depth";
constexpr int CREATE_CLIENT_W = 640;
constexpr int CREATE_CLIENT_H = 480;

std::map<uint32_t, int> default_proc_calls;
bool quit_taken = false;
int quit_taken_code = 0;


intptr_t call_proc(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    if (shell_services.window_proc)
        return shell_services.window_proc(message, wparam, lparam);
    return window_default_proc(message, wparam, lparam);
}

intptr_t dispatch(const plat_msg& m) { return call_proc(m.message, m.wparam, m.lparam); }

// The quit request of every layer reaches the message queue as the quit message.
const bool quit_hook_installed = (quit_hook_set(plat_post_quit), true);

// What a save of the placement reads: the maximised state, and the normal rectangle, which
// becomes the one a switch back to window mode restores.
bool placement_maximized() { return plat_window_is_maximized(); }
bool placement_rect(int32_t rect[4])
{
    if (!plat_window_rect(&saved_window_rect))
        return false;
    // A client area other than the one the scale setting gives is the player's own size, kept
    // from now on.
    plat_rect c;
    if (WindowScale != WINDOW_SCALE_OWN && plat_client_rect(&c) && !plat_window_full_screen()) {
        int w = 0, h = 0;
        window_scale_size(WindowScale, &w, &h);
        if (c.right != w || c.bottom != h)
            WindowScale = WINDOW_SCALE_OWN;
    }
    rect[0] = saved_window_rect.left;
    rect[1] = saved_window_rect.top;
    rect[2] = saved_window_rect.right;
    rect[3] = saved_window_rect.bottom;
    return true;
}
const settings_window_hooks placement_hooks{placement_maximized, placement_rect};

// What the system's key translation makes of a key-down: the control characters; printable
// characters arrive as text input of their own.
void translate_key(const plat_msg& m)
{
    char c = 0;
    switch (m.wparam) {
    case VK_BACK: c = 8; break;
    case VK_TAB: c = 9; break;
    case VK_RETURN: c = 13; break;
    case VK_ESCAPE: c = 27; break;
    default: return;
    }
    plat_post_message_front(WM_CHAR, uintptr_t(c), 1);
}

void mouse_move(intptr_t lparam)
{
    cursor_hide();
    if (glide_active || chat_typing)
        return;
    int x = plat_lparam_lo(lparam), y = plat_lparam_hi(lparam);
    plat_rect c;
    if (!plat_client_rect(&c) || c.right <= 0 || c.bottom <= 0)
        return;  // no client area to scale from
    // The picture keeps its shape inside the client area (black bars beside or above it), in a
    // window as in full screen: the point is mapped through that rectangle rather than scaled by
    // the client area's width and height.
    int px = 0, py = 0;
    plat_video_to_picture(c.right, c.bottom, x, y, &px, &py);
    mouse_state.x = px;
    mouse_state.y = py;
    reading_taken();
}

void mouse_button(uint32_t set, uint32_t clear)
{
    // On the board path and in full screen the mouse is read directly (mouse_read), as a device
    // held exclusively whose buttons reach the window as no messages; taking the messages as
    // well counted each press twice, a double click moving two units.
    if (chat_typing || glide_active || full_screen)
        return;
    mouse_state.buttons = (mouse_state.buttons | set) & ~clear;
}

} // namespace

void mouse_reading_restart() { reading_restart = true; }

intptr_t window_default_proc(uint32_t message, uintptr_t, intptr_t)
{
    ++default_proc_calls[message];
    return 0;
}


void window_normal_size()
{
    if (Maximized)
        plat_window_show(PLAT_SHOW_NORMAL);
    plat_rect w, c;
    if (!window_get_rect(&w)) {
        error_code_add(1018);
        return;
    }
    if (!window_get_client_rect(&c)) {
        error_code_add(1019);
        return;
    }
    int width = (w.right - w.left) - (c.right - c.left) + CREATE_CLIENT_W;
    int height = (w.bottom - w.top) - (c.bottom - c.top) + CREATE_CLIENT_H;
    if (!plat_window_set_rect(w.left, w.top, width, height)) {
        error_code_add(1020);
        return;
    }
    settings_save(0);
}

void window_scale_size(int32_t scale, int* w, int* h)
{
    int k = scale;
    if (k < 1 || k > 3) {
        // The largest whole multiple whose window (borders included) fits the desktop's usable area.
        plat_rect outer, client;
        int bw = 0, bh = 0, dw = 0, dh = 0;
        if (plat_window_rect(&outer) && plat_client_rect(&client)) {
            bw = (outer.right - outer.left) - client.right;
            bh = (outer.bottom - outer.top) - client.bottom;
        }
        plat_desktop_size(&dw, &dh);
        k = 1;
        while (CREATE_CLIENT_W * (k + 1) + bw <= dw && CREATE_CLIENT_H * (k + 1) + bh <= dh)
            ++k;
    }
    *w = CREATE_CLIENT_W * k;
    *h = CREATE_CLIENT_H * k;
}

void window_place_from_settings()
{
    // Added to the stored placement: the scale setting gives the client area's size (a whole
    // multiple of the picture); "WindowW"/"WindowH" hold only a size of the player's own.
    if (WindowScale != WINDOW_SCALE_OWN) {
        plat_rect outer, client;
        int w = 0, h = 0;
        window_scale_size(WindowScale, &w, &h);
        if (plat_window_rect(&outer) && plat_client_rect(&client) && client.right > 0 && client.bottom > 0) {
            WindowW = (outer.right - outer.left) - client.right + w;
            WindowH = (outer.bottom - outer.top) - client.bottom + h;
        }
    }
    plat_window_set_rect(int(WindowX), int(WindowY), int(WindowW), int(WindowH));
    plat_window_rect(&saved_window_rect);
}

int game_window(int command)
{
    if (command == 1) {
        if (!plat_window_system_start()) {
            error_code_add(1000);
            return 0;
        }
        if (!plat_window_create(WINDOW_TITLE, 0, 0, CREATE_CLIENT_W, CREATE_CLIENT_H)) {
            error_code_add(1001);
            return 0;
        }
        plat_rect w, c;
        plat_window_rect(&w);
        plat_client_rect(&c);
        settings_window_defaults(w.left, w.top, w.right - w.left, w.bottom - w.top, c.right - c.left,
                                 c.bottom - c.top);
        settings_set_window_hooks(&placement_hooks);
        mouse_reading_restart();
        if (settings_load() == 0)
            return 0;
        glide_active = board_found && !skip_3dfx;
        if (glide_active) {
            // Sized by the scale setting first: the size it keeps where nothing maximises it
            // (a desktop without a window manager) and when the player restores it.
            window_place_from_settings();
            if (full_screen) {
                // Added: the board's picture filled the monitor; with "FullScreen" set it fills the
                // desktop in full screen rather than a maximised window.
                plat_window_show(PLAT_SHOW_NORMAL);
                plat_window_set_full_screen(true);
            } else {
                plat_window_show(PLAT_SHOW_MAXIMIZED);
            }
        } else {
            window_place_from_settings();
            plat_window_show(Maximized ? PLAT_SHOW_MAXIMIZED : PLAT_SHOW_NORMAL);
        }
        window_ready = true;
        settings_save(1);
        return 1;
    }
    if (command == 2) {
        bool existed = plat_window_exists();
        if (existed)
            call_proc(WM_DESTROY, 0, 0);
        plat_video_detach();
        plat_window_destroy();
        plat_window_system_stop();
        window_ready = false;
        return existed ? 1 : 0;
    }
    return 1;
}

bool pump_messages()
{
    plat_text_capture(char_capture);
    if (glide_active || full_screen) {
        if (!chat_typing) {
            mouse_read();
            reading_taken();
        }
    } else if (cursor_hidden) {
        plat_rect w;
        int x = 0, y = 0;
        if (plat_window_rect(&w) && plat_cursor_position(&x, &y) &&
            (x < w.left || x >= w.right || y < w.top || y >= w.bottom))
            cursor_show();
    }
    plat_msg m;
    while (plat_take_message(&m)) {
        switch (m.message) {
        case WM_QUIT:
            quit_taken = true;
            quit_taken_code = int(intptr_t(m.wparam));
            return false;
        case WM_KEYDOWN:
            any_key_pressed = true;
            if (char_capture)
                translate_key(m);
            else if (m.wparam != VK_F10)
                dispatch(m);
            break;
        case WM_KEYUP:
            break;
        case WM_CHAR:
            char_ring_put(char(m.wparam & 0xFF));
            break;
        case WM_MOUSEMOVE:
            mouse_move(m.lparam);
            break;
        case WM_LBUTTONDOWN: mouse_button(MOUSE_LEFT_DOWN, 0); break;
        case WM_LBUTTONUP: mouse_button(0, MOUSE_LEFT_DOWN); break;
        case WM_LBUTTONDBLCLK: mouse_button(MOUSE_LEFT_DOUBLE, 0); break;
        case WM_RBUTTONDOWN: mouse_button(MOUSE_RIGHT_DOWN, 0); break;
        case WM_RBUTTONUP: mouse_button(0, MOUSE_RIGHT_DOWN); break;
        case WM_RBUTTONDBLCLK: mouse_button(MOUSE_RIGHT_DOUBLE, 0); break;
        case WM_NCMOUSEMOVE:
        case WM_CAPTURECHANGED:
            cursor_show();
            break;
        default:
            dispatch(m);
            return true;
        }
    }
    return true;
}

int quit_exit_code() { return quit_taken ? quit_taken_code : plat_quit_code(); }

void cursor_show()
{
    cursor_hidden = false;
    plat_cursor_visible(true);
}

void cursor_hide()
{
    cursor_hidden = true;
    plat_cursor_visible(false);
}

void window_hide() { plat_window_show(PLAT_SHOW_HIDDEN); }
bool window_minimised() { return plat_window_is_minimized(); }
bool window_maximised() { return plat_window_is_maximized(); }
bool window_get_rect(plat_rect* r) { return plat_window_rect(r); }
bool window_get_client_rect(plat_rect* r) { return plat_client_rect(r); }

int window_default_proc_count(uint32_t message)
{
    auto it = default_proc_calls.find(message);
    return it == default_proc_calls.end() ? 0 : it->second;
}
