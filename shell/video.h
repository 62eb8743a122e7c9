// Video output: the 640x480 16-bit drawing surface, its row pitch and pixel format, presenting,
// screen copies and fills, and the window/full-screen, resolution, light-mode and
// video-memory switches.
#pragma once
#include "system/display.h"

#include <cstdint>

// Surface numbers of screen_lock, screen_unlock and screen_fill.
constexpr int SURFACE_DRAW = 0;        // the drawing surface (also 129)
constexpr int SURFACE_PRIMARY = 1;     // what is shown
constexpr int SURFACE_BACK = 2;        // full screen: the first back buffer; window: the video-memory surface
constexpr int SURFACE_SYSTEM = 3;      // window: the system-memory surface
constexpr int SURFACE_DRAW_129 = 129;  // the drawing surface
constexpr int SURFACE_FRONT_BIT = int(0x80000000u);  // 3dfx mode: read the displayed buffer

constexpr uint32_t SCREEN_COPY_BYTES = 640 * 480 * 2;  // screen_copy destination, rows of 1,280 bytes

// Full-screen switches closer together than this (ms) are ignored.
constexpr uint32_t FULL_SCREEN_SWITCH_GUARD_MS = 3000;

// Static screen content must be drawn again.
extern bool screen_dirty;
// A redraw was asked for (a fade ended, the menus drew); the next main-loop pass sets screen_dirty.
extern bool redraw_next;
// Bytes per row of the drawing surface (2048 in 3dfx mode), and its float copies for the 3-D view.
extern uint32_t screen_pitch;
extern float screen_pitch_f;
extern float screen_width_f;
extern float screen_height_f;
// Frames a change of static content must be drawn into.
extern int32_t screen_buffer_count;
// Window mode draws into the system-memory surface (else the video-memory surface).
extern bool draw_to_system_memory;
extern bool video_memory_surface_ok;
extern bool hardware_blit;
// Set while the window/full-screen switch runs.
extern bool video_switching;
extern uint32_t last_full_screen_switch;
// The half-resolution flag the 3-D view reads; follows "LoRes" outside 3dfx mode.
extern uint8_t low_res_active;

// The display objects exist (set up by video_startup_shutdown 1).
bool video_ddraw_exists();
bool video_primary_exists();
// Back buffers of the full-screen flip chain (0 in a window).
int video_back_buffer_count();

// 1 sets up, 2 releases; 1 on success, 0 when the set-up failed (an error code was added).
int video_startup_shutdown(int command);
// Locks a surface (numbers above); its first pixel, or nullptr. Sets screen_pitch.
void* screen_lock(int surface);
void screen_unlock(int surface);
// The display part of screen_lock; nullptr when it fails.
void* surface_lock(int surface);
// Restores every existing surface; true when all were restored. Sets screen_dirty.
bool surfaces_restore();
// Sets screen_dirty, the pitch, the float sizes, screen_buffer_count and low_res_active.
void screen_state_update();
// Draws the overlays and the status line, then shows the frame.
void screen_present();
// Copies the 640x480 picture into a 614,400-byte buffer with rows of 1,280 bytes:
// which 1 the frame just drawn, 0 what is shown now.
void screen_copy(void* destination, int which);

struct screen_rect {
    int32_t left, top, right, bottom;
};
// Fills a rectangle (nullptr: the whole surface) with an RGB565 pixel pair.
void screen_fill(const screen_rect* rect, uint32_t colour_pair, int surface);

// The switches behind the Alt hot keys and the option menu; 1, or 0 when the switch failed.
int toggle_full_screen();
int toggle_low_res();
int toggle_light_mode();
int toggle_video_hardware();
