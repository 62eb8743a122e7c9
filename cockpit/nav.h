// The cockpit's navigation instruments: the compass tape with the mission markers and the target's
// name, the depth gauge with its warnings, marker distance and mission countdown, the attitude
// display (the horizon ball with panels, a line drawing without) and the line drawer it uses.
// Everything is drawn onto cockpit_surface (640 x 480, cockpit_pitch) and clipped to it.
#pragma once
#include "sim/mission.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Entry points of the cockpit frame (surface locked, cockpit_surface and cockpit_pitch set).

// Mode 0: the horizon ball for the watched object's roll and pitch; mode 2: the small line drawing.
void cockpit_attitude();
// The compass tape with its left end at (x, y).
void cockpit_compass(int32_t x, int32_t y, int32_t width);
// The depth gauge in column x from row y for height rows, and its readouts left of it.
void cockpit_depth_gauge(int32_t x, int32_t y, int32_t height);

// ---------------------------------------------------------------------------------------------
// Colours (RGB565 pairs).

constexpr uint32_t NAV_NORMAL = 0x87728772u;
constexpr uint32_t NAV_WARNING = 0xE2C8E2C8u;
constexpr uint32_t NAV_MARKER_1 = 0xFFFFFFFFu;
constexpr uint32_t NAV_MARKER_2 = 0x85DF85DFu;

// ---------------------------------------------------------------------------------------------
// State kept between frames.

// The distance last measured to a mission marker (0 before any).
extern float marker_distance;
// Tick counts of the last "high" / "low" warning beep and of the last spoken one.
struct depth_warning_times {
    uint32_t high, high_spoken, low, low_spoken;
};
extern depth_warning_times depth_warnings;

// The line drawer's state: set by the caller before each cockpit_line.
struct cockpit_line_state {
    uint32_t colour;   // RGB565 pair
    uint8_t* surface;  // 640 x 480 pixels
    uint32_t pitch;
    uint32_t x0, x1, y0, y1;
};
extern cockpit_line_state line_state;
// Draws the line between the end points in line_state, pixels outside the surface left out.
void cockpit_line();

// ---------------------------------------------------------------------------------------------
// Mission state read by the compass and the gauge: the markers and the countdown (sim/mission.h).

// ---------------------------------------------------------------------------------------------
// The artificial-horizon ball (horizon.cpp).

// Command 1 start: allocates the buffers and reads "horizon.565" and "horizon Sphere.dat"; 1, or 0
// when a buffer cannot be allocated or a file is missing or refused (horizon_ball_refusal says
// why; the ball then draws nothing). Command 2 stop: frees the buffers; 1. Command 0: draws the ball
// onto the 640 x 480 surface at destination (cockpit_pitch) for roll and pitch in radians; 1.
int horizon_ball(uint8_t* destination, float roll, float pitch, int command);
// Why the last start refused the ball ("" after a good start).
const char* horizon_ball_refusal();

// The ball buffer is 128 x 128 pixels (256 bytes a row), the rotated buffer 80 x 80 (160 bytes).
constexpr int BALL_SIZE = 128;
constexpr int BALL_ROTATED_SIZE = 80;

// Remap of the pitch strip onto the sphere with the darkening of RGB565 / RGB555 pixels: ball is
// the ball buffer's pixel at row 38, column 38; strip the pitch strip's first pixel.
void horizon_ball_remap_565(uint8_t* ball, const uint8_t* strip);
void horizon_ball_remap_555(uint8_t* ball, const uint8_t* strip);
// Rotates the ball buffer by roll into the 80 x 80 rotated buffer, centred on
// (64 + offset_x, 64 - offset_y).
void horizon_ball_rotate(const uint8_t* ball, uint8_t* rotated, float offset_x, float offset_y, float roll);

// The sphere's remap table: source offset (bytes from the strip's start), destination offset
// (bytes from the ball's pixel at row 38, column 38), darkening step 0 to 16.
struct horizon_remap_entry {
    uint16_t source, destination;
    uint8_t darkening;
};
// Builds the table once; returns its entries and sets *count.
const horizon_remap_entry* horizon_remap_table(int* count);

// The ball's screen position by cockpit_kind (other kinds keep the last one).
extern int32_t horizon_ball_x, horizon_ball_y;
