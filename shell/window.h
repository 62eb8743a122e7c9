// The game window: creation and placement, the window procedure with the Alt hot keys, the
// message pump (mouse state and typed characters) and the Windows-style cursor display.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/window.h"
#include "system/quit.h"

// The window exists, the settings were read and it was shown; placement is saved from then on.
extern bool window_ready;
// The window rectangle remembered at creation and at every placement save; leaving full
// screen puts the window back there.
extern plat_rect saved_window_rect;
// WM_ACTIVATEAPP messages still to pass over (the first at start, one per 3dfx switch).
extern int32_t activation_skip;

// Mouse position in the 640x480 picture and button bits.
constexpr uint32_t MOUSE_LEFT_DOWN = 0x01;
constexpr uint32_t MOUSE_LEFT_DOUBLE = 0x02;
constexpr uint32_t MOUSE_RIGHT_DOWN = 0x10;
constexpr uint32_t MOUSE_RIGHT_DOUBLE = 0x20;
struct mouse_state_record {
    int32_t x, y;
    uint32_t buttons;
};
extern mouse_state_record mouse_state;
// Position readings that start afresh: the count goes up with the first reading after the start
// and after each change of where the position comes from (the window's messages or the direct
// read, which Alt+F2 and full screen switch between). A reader that compares positions frame to
// frame takes such a reading as its new reference, not as a move.
extern uint32_t mouse_fresh_readings;
// The next position reading starts afresh (the mouse was acquired or released).
void mouse_reading_restart();

// A key-down message arrived; readers clear it.
extern bool any_key_pressed;
// The cursor is hidden by the game.
extern bool cursor_hidden;

// 1 creates the window, reads the settings, decides glide_active and shows it; 2 destroys it.
// 1 on success.
int game_window(int command);
// The window procedure the program installs is shell_services.window_proc (shell/services.h):
// the pump and the window's destruction send it their messages; without one they go to the
// default procedure.
// The default procedure: counts the message (window_default_proc_count) and returns 0.
intptr_t window_default_proc(uint32_t message, uintptr_t wparam, intptr_t lparam);
// Drains the message queue for one main-loop pass; false when the quit message arrived.
bool pump_messages();
// The exit code of the quit message (the one the pump took, else the last one asked for).
int quit_exit_code();

void cursor_show();
void cursor_hide();
// The client area a window scale setting gives (1-3 that multiple of 640x480, else the largest
// multiple that fits the desktop).
void window_scale_size(int32_t scale, int* w, int* h);
// Places the window at the rectangle of the settings and remembers it; the size follows
// "WindowScale" unless that is the player's own size.
void window_place_from_settings();
// Gives the window the size that shows the picture at 640x480 (Alt+F3).
void window_normal_size();

void window_hide();
bool window_minimised();
bool window_maximised();
// The window rectangle (screen coordinates, borders included) and the client rectangle.
bool window_get_rect(plat_rect* r);
bool window_get_client_rect(plat_rect* r);

// Test hook: how many messages of this code went to the default procedure.
int window_default_proc_count(uint32_t message);

// The chat line is open: the multiplayer layer sets it; the pump then leaves the mouse alone.
// Written on the main thread, read by the input timer.
extern std::atomic<bool> chat_typing;
