// Input devices: start-up and shutdown of the keyboard, mouse and up to two joysticks, device
// polling, the mouse read of the message pump, acquisition, and force-feedback effects.
#pragma once
#include <cstdint>

#include "platform/input.h"

// What an open joystick offers in the game's format (at most 6 axes, 32 buttons and 1 hat).
struct joystick_caps_record {
    int axes, buttons, hats;
};
// Fills caps for the open joysticks; returns their number (at most PLAT_JOYSTICK_MAX).
int joystick_caps(joystick_caps_record caps[PLAT_JOYSTICK_MAX]);

// Per joystick, the axes whose value at start-up lay strictly between -127 and 127.
extern bool axis_enabled[PLAT_JOYSTICK_MAX][6];
extern int joystick_count;

// Mouse: cursor kept from relative movement (0..639, 0..479), last wheel movement, and the
// acquired/captured flags the window code reads.
extern int32_t cursor_pos[2];
extern int32_t mouse_wheel;
extern bool mouse_acquired;
extern bool mouse_captured;
constexpr uint32_t DOUBLE_CLICK_MS = 500;

// Force feedback: strength option (5000, 7500 or 10000) and the four effects' table.
extern int32_t force_feedback_power;
constexpr int FORCE_EFFECTS = 4;
extern const plat_effect force_effect_table[FORCE_EFFECTS];

// 1 creates the devices (1, or 0 with an error code); 2 releases them (1).
int input_startup_shutdown(int command);
// Main thread: after a device was plugged in or pulled out, the joystick count, usable axes and
// force-feedback effects again (nothing when none changed).
void input_devices_refresh();
// Reads the published device state: keys into keyboard_state and *out, joysticks into *out.
void input_poll(plat_input_snapshot* out);
// Reads the mouse: adds its movement to mouse_delta, keeps the cursor and updates the button
// word (bit 4i down, bit 4i + 1 double click). Returns 1.
int mouse_read(int32_t* x, int32_t* y, uint32_t* buttons);
// The message pump's form: the cursor and buttons of the window's mouse_state.
int mouse_read();
int input_acquire();
int input_unacquire();
int mouse_acquire();
int mouse_unacquire();

void force_feedback_create();
// Plays effect 0-3; direction (x, y) when either is not 0; strength 0 = the effect's magnitude.
void force_feedback_play(int effect, int32_t x, int32_t y, int32_t strength);

// The effect calls, replaceable by tests.
struct force_feedback_backend_record {
    bool (*joystick_haptic)(int j);
    int (*create)(int j, const plat_effect& e);
    bool (*play)(int id, int32_t dir_x, int32_t dir_y, int32_t gain);
    void (*destroy_all)();
};
extern force_feedback_backend_record force_feedback_backend;
