// The 3-D board renderer: the one polygon every board drawing path hands to Glide, its five
// material modes, the conversions from a clipped polygon, and the triangle clipper and
// projector. Every Glide call goes through glide_api; main thread only.
#pragma once
#include "core/core.h"
#include "platform/glide/glide2.h"

#include <cstdint>

namespace md::glide {

// One corner of a triangle to clip (view space). screen_x holds the projected x, or as a word
// NEAR_MARKER (not in front of the near plane) or FAR_MARKER (beyond the far plane).
struct setup_vertex {
    float x, y, z;
    float u, v;
    union {
        float screen_x;
        uint32_t screen_x_word;
    };
    float screen_y;
    float spot_s, spot_t;               // light-spot coordinates (not read by the clipper)
    float attr1, attr2, attr3, attr4;   // alpha, red, green, blue (0..255)
};
static_assert(sizeof(setup_vertex) == 13 * 4);

constexpr int CLIPPED_POLYGON_RECORDS = 10;   // at most 9 vertices and the closing copy
struct clipped_polygon_list {
    clip_vertex vertices[CLIPPED_POLYGON_RECORDS];
    int32_t count;          // also the vertex count of glide_poly
    int32_t clipped_away;   // 1: nothing to draw
};

constexpr int GLIDE_POLY_VERTICES = 16;
struct glide_polygon {
    GrVertex vertices[GLIDE_POLY_VERTICES];
    int32_t texture_slot;        // index into the texture slot table
    uint32_t texture_address;    // that slot's texture-memory address
};

// A screen-space plane: value = at_centre + dx * (sx - proj_centre_x) + dy * (sy - proj_centre_y).
struct screen_plane {
    float dx, dy, at_centre;
};

} // namespace md::glide

// Records 0..2: the corners in drawing order; record 3 a copy of record 0.
extern md::glide::setup_vertex setup_triangle[4];
extern md::glide::clipped_polygon_list clipped_polygon;
extern md::glide::glide_polygon glide_poly;
// Plane A: 1/z, plane B: s/z, plane C: t/z (written by the face set-ups).
extern md::glide::screen_plane glide_planes[3];
extern const int glide_index_list[md::glide::GLIDE_POLY_VERTICES];   // 0, 1, ..., 15
extern uint8_t glide_device_open;
extern GrFog_t glide_fog_table[GR_FOG_TABLE_SIZE];

// Mode 1 opens the board (when a board was found, 3dfx mode is chosen and it is not open yet)
// and sets the whole device state; mode 2 closes it. Reports nothing to the caller: always 1.
int glide_open_close(int mode);

// Clips setup_triangle at the near and far planes (near_plane, far_plane), drops it when it
// faces away, clips it to view_left..view_right x view_top..view_bottom and projects it into
// clipped_polygon (count and clipped_away).
void clip_project_triangle();

// Screen coordinates on the board's 1/16-pixel grid: truncated (toward zero) or rounded to the
// nearest. A value whose sixteenths leave the int range (or are not a number) stays as it is.
float glide_snap16(float v);
float glide_round16(float v);

// glide_poly from clipped_polygon: with the polygon's own 1/z, texture coordinates and colours;
// or with 1/z and s, t from glide_planes (one unit nearer than the plane).
void glide_vertices_uv();
void glide_vertices_plane();

// Draw glide_poly (clipped_polygon.count vertices) in one material mode. The flat and additive
// modes use the constant colour the caller set; pal8 expects the palette downloaded.
void glide_draw_poly_565();
void glide_draw_poly_pal8();
void glide_draw_poly_1555();
void glide_draw_poly_flat();
void glide_draw_poly_additive();

// Unless clipped_polygon.clipped_away: glide_vertices_uv, then glide_draw_poly_pal8.
void glide_submit_clipped_triangle();
