// The pages of a cockpit console (terrain map, scope, hold, camera), the page clear, the clipped
// circle and disc drawers and the contact plotter of the map and the scope. Every page draws into
// the 128 x 128 area at its console_display record's x and y, on cockpit_surface / cockpit_pitch.
#pragma once
#include "sim/combat.h"
#include <cstdint>

constexpr int32_t CONSOLE_SIZE = 128;
// Added to the console number of console_page_clear: fill without unlocking and locking.
constexpr uint32_t CONSOLE_CLEAR_NO_LOCK = 0x80000000u;

// ---------------------------------------------------------------------------------------------
// Pages (one frame each).

void console_page_terrain_map(int32_t console);
void console_page_scope(int32_t console);
void console_page_hold(int32_t console);
void console_page_camera(int32_t console);

// Fills the page area with colour 0 through screen_fill (surface 129). Unless the top bit is set,
// unlocks before and locks again after, storing the new address in cockpit_surface.
void console_page_clear(uint32_t console);

// Cockpit start: the hold page's remembered counts (0) and line colours (normal).
void console_pages_reset();

// ---------------------------------------------------------------------------------------------
// Drawers. `surface` / `address` is the first pixel of the locked surface (rows cockpit_pitch
// bytes apart); clip rectangles are inclusive.

// Circle outline of radius `radius` around (cx, cy) in the low 16 bits of `colour`.
void console_circle(uint8_t* surface, int32_t radius, uint32_t colour, int32_t cx, int32_t cy, int32_t left,
                    int32_t top, int32_t right, int32_t bottom);
// Filled disc of radius `radius` whose bounding box has its left edge at byte x_bytes and its top
// row at top_row; horizontal values in bytes (2 per pixel).
void console_disc(uint8_t* address, int32_t radius, uint32_t colour, int32_t x_bytes, int32_t top_row,
                  int32_t clip_left_bytes, int32_t clip_top, int32_t clip_right_bytes, int32_t clip_bottom);
// Sonar marks and contact blips of a page; range = world units from the centre to the page edge.
void console_plot_contacts(int32_t console, float range, float rotation, uint32_t mark_scale);

// ---------------------------------------------------------------------------------------------
// Page state (kept for the whole run; tests may set it).

extern float console_map_zoom;         // 10.0 to 63.9
extern int32_t console_map_heading_up;
extern uint32_t console_scope_range;   // 1000 to 6000
// Tick count when the auto-camera rule of the frame first saw the watched vehicle's target
// (0 = none); written by the frame, read by the camera page.
extern uint32_t auto_camera_target_time;

// Blip colours by class code (colour pair, blink flag) and ship colours by colour number.
struct blip_colour {
    uint32_t colour;
    uint32_t blink;
};
extern const blip_colour class_blip_colours[49];
extern const uint16_t ship_colours[16];

// ---------------------------------------------------------------------------------------------
// The simulation's sonar marks and sensor contacts (sim/combat.h) are read by the pages.

// ---------------------------------------------------------------------------------------------
// Secondary 3-D views drawn into a console area at screen (x, y); `address` is that pixel's
// surface address (software mode). The map view is in cockpit/inset/map_view.cpp, the camera
// view in inset_scene.cpp and the object view in inset_models.cpp.

void view_map_top(uint8_t* address, int32_t x, int32_t y, float centre_x, float centre_z, float heading,
                  float zoom);
void view_inset_camera(uint8_t* address, int32_t x, int32_t y, int32_t camera);
void view_inset_object(uint8_t* address, int32_t x, int32_t y, int32_t object);

// What the views above were last called with (for tests): kind 1 map, 2 camera,
// 3 object; arg is the camera or the object.
struct inset_call {
    int32_t kind;
    uint32_t count;
    uint8_t* address;
    int32_t x, y, arg;
    float centre_x, centre_z, heading, zoom;
};
extern inset_call inset_last_call;
