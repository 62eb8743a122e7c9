// Span routines of the secondary 3-D views (console camera, object view, showroom, top-down map):
// one run scheme over texture size, pixel doubling, depth mode, light mode and shading block.
// Runs end on multiples of 16 in window x, with exact perspective values at the ends (the main
// view's run driver, span/span_run.h) and linear 16.16 steps in between.
#pragma once
#include "core/core.h"
#include "engine/soft/soft.h"

#include <cstddef>
#include <cstdint>

// Row state the routines read. span_row_address: surface address of rendered pixel 0 of the
// row. span_depth_row: depth entry of rendered pixel 0 of the row (walker routines: the row's
// entries in depth_buffer; object routines: depth_buffer + row x 128, a pointer rather than an
// entry index). row_half_pitch: bytes from the upper to the lower surface row of a 2x2 pixel.
extern uint8_t* span_row_address;
extern uint16_t* span_depth_row;
extern size_t row_half_pitch;
// Added to the object routines' light table entry (16 x 32 + offset); the object view sets 0.
extern int32_t span_light_offset;

// Plane values of the current row at x = proj_centre_x: 1/z, u/z x 65536, v/z x 65536 and
// light/z x 65536. The walkers pass them with each call; the steps per pixel and per 16 pixels
// are read from span_gradients.g.
struct inset_row_values {
    float iz, uz, vz, lz;
};

// Walker routines, over [left, right) of the current row (window x). The shading block is
// light_tables[9] (inset_light_block) for the console camera routines and light_tables[0] for
// the showroom (viewer_*) routines. First routines draw over gaps without a depth test; the
// terrain one touches no depth, the model ones write it.
void inset_span_first_terrain(int32_t left, int32_t right, const inset_row_values& row);
void inset_span_first_tex64(int32_t left, int32_t right, const inset_row_values& row);
void inset_span_first_tex128(int32_t left, int32_t right, const inset_row_values& row);
void viewer_span_first_tex128(int32_t left, int32_t right, const inset_row_values& row);
void inset_span_tex64(int32_t left, int32_t right, const inset_row_values& row);
void inset_span_tex128(int32_t left, int32_t right, const inset_row_values& row);
void viewer_span_tex128(int32_t left, int32_t right, const inset_row_values& row);

// Object view rows (1x1, depth tested in 128-entry rows, fixed light of block 0) and the map's
// rows (1x1, 256x256 texture, level 16 of block 0, no depth). They read the row values from
// span_gradients.g (iz, uz, vz), which their callers step from row to row.
void object_span_tex64(int32_t left, int32_t right);
void object_span_tex128(int32_t left, int32_t right);
void map_span(int32_t left, int32_t right);

// Transforms n points (three floats each, 12 bytes apart) by m (three rotation columns, then
// the translation) into view space and projects them with proj_centre_x/y and proj_scale_x/y.
// The sixth field of each destination record is left alone. A point with view z at or below
// INSET_NEAR_Z, or whose position is not finite, gets screen position (INSET_OFF_SCREEN,
// INSET_OFF_SCREEN).
constexpr float INSET_NEAR_Z = 1.0f / 1024.0f;
constexpr float INSET_OFF_SCREEN = -32768.0f;
void inset_transform_project(const float* source, view_vertex* destination, const float* m, int32_t n);

// Top-down map view: the depth of the map plane for a zoom value, and a world point's window
// position for a view centred on (centre_x, centre_z) turned by heading.
float map_view_depth(float zoom);
struct map_screen_point {
    float sx, sy;
};
map_screen_point map_view_project(float world_x, float world_z, float centre_x, float centre_z, float heading,
                                  float zoom);
