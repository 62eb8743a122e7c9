// Control bindings and sampling: the three binding tables (shell/settings.h) turn the device
// state into the local input record on the timer thread; fixed keys become press flags once per
// main-loop pass; input_capture_any finds the first active input for the binding editor.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/input.h"
#include "shell/settings.h"

// Keyboard state by DirectInput key code, non-zero while down (filled by both threads).
extern std::atomic<uint8_t> keyboard_state[256];
// Button and misc entries that were down at the previous sample (timer thread).
extern uint8_t button_held_mask;
extern uint8_t misc_held_mask;
// Change-weapon requests: 0 released, 0xff pressed and not yet used, 254 used (timer thread).
extern uint8_t weapon_cycle_request[2];
// Mouse movement since the last sample: added on the main thread, taken on the timer thread.
extern std::atomic<int32_t> mouse_delta[2];
// Mouse response factors (negative when the axis is inverted); 4.0 by default.
extern std::atomic<float> mouse_scale_x;
extern std::atomic<float> mouse_scale_y;
// Bit 4i while mouse button i is down.
extern std::atomic<uint32_t> mouse_buttons;
// Set while the menu layer is open: nothing is sampled.
extern std::atomic<bool> controls_blocked;

// Fixed-key press flags: 0xff from the pass the key is found down until a reader marks it used
// with another non-zero value; 0 while the key is up. Tables: plain, shift, ctrl.
extern uint8_t fkey_flags[3][18];
// The digit flags are read by the weapon selection on the timer thread.
extern std::atomic<uint8_t> digit_flags[10];

// Timer thread: polls the devices and rewrites local_input.
void controls_sample();
// Main thread, once per pass: publishes the device snapshot, runs the input timer's due calls in
// single-threaded mode (input_timer_manual_pass) and updates the press flags.
void keyboard_flags_update();
// The first active input (key code, joystick axis/button/hat, mouse button), or -1.
int32_t input_capture_any();

// Whether the chat line is open (read on the timer thread).
bool chat_typing_now();

// A centred hat reports 0xFFFF in the low word of its angle.
// Centred is a low word of 0xFFFF (what devices report, 0xFFFFFFFF here), not just the low bit:
// with the low bit an odd angle such as 4499 would read as centred instead of a direction.
inline bool hat_centred(uint32_t angle) { return (angle & 0xFFFFu) == 0xFFFFu; }
// The axis byte of a hat angle (hundredths of a degree) in an orientation (1 vertical, 0 horizontal).
int32_t hat_axis_value(uint32_t angle, int orientation);
