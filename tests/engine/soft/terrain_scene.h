// A 640x480 software frame with one hand-placed terrain cell, for the terrain set-up and cell
// walk tests: the cell's four corners are set directly in view space, fronto-parallel at z = 64,
// so each corner lands on a whole screen pixel.
#pragma once
#include "engine/soft/soft.h"

#include "span/span_buffer.h"
#include "tests/engine/soft/probe_world.h"

#include <cstring>
#include <vector>

namespace terrain_scene {

constexpr uint32_t PITCH = 1280;
constexpr uint16_t SENTINEL = 0xDEAD;
constexpr float DEPTH = 64.0f;
// Window cell (column 5, row 7) of a 36-cell window; its corners are grid points (5, 7),
// (6, 7), (5, 8) and (6, 8).
constexpr int COLUMN = 5, ROW = 7, W = 36;
constexpr uint32_t CELL = ROW * W + COLUMN;
enum corner { P00, P01, P10, P11 };

inline std::vector<uint16_t> frame(PITCH / 2 * 480);
inline uint16_t texels[4][64 * 64];

inline int grid_index(corner c)
{
    const int j = COLUMN + (c == P01 || c == P11 ? 1 : 0);
    const int k = ROW + (c == P10 || c == P11 ? 1 : 0);
    return k * (W + 1) + j;
}

// Puts corner c of layer `layer` (0-2) on screen pixel (sx, sy) at depth 64, with vertex light.
inline void place(int layer, corner c, float sx, float sy, float light = 16.0f)
{
    view_vertex& v = terrain_vertices[layer][grid_index(c)];
    v.x = (sx - proj_centre_x) * DEPTH / proj_scale_x;
    v.y = (sy - proj_centre_y) * DEPTH / proj_scale_y;
    v.z = DEPTH;
    v.sx = sx;
    v.sy = sy;
    v.extra = light;
}

// The quad [left, left + size) x [top, top + size) on the screen, seen from the front by the
// plain table (layers 1 and 3) or, with `mirrored`, by the mirrored table (layer 2).
inline void place_quad(int layer, float left, float top, float size, bool mirrored)
{
    const float right = left + size, bottom = top + size;
    place(layer, P00, left, bottom);
    place(layer, P11, right, top);
    place(layer, mirrored ? P10 : P01, right, bottom);
    place(layer, mirrored ? P01 : P10, left, top);
}

inline uint16_t at(int x, int y) { return frame[size_t(y) * (PITCH / 2) + size_t(x)]; }

// Texture slot 1 + i: every texel the value `colour`, or, with colour 0, a probe whose texel
// names its own coordinates (u in blue, v in red, green unused).
inline void make_texture(int i, uint16_t colour)
{
    for (int v = 0; v < 64; ++v)
        for (int u = 0; u < 64; ++u)
            texels[i][v * 64 + u] =
                colour ? colour : uint16_t((u & 31) | (v & 31) << 11 | (u >> 5) << 6 | (v >> 5) << 7);
    texture_slot_address[1 + i] = reinterpret_cast<uintptr_t>(texels[i]);
    texture_slot_size[1 + i] = SIZE_64;
    texture_slot_bytes[1 + i] = sizeof texels[i];
}

inline void clear_frame()
{
    std::fill(frame.begin(), frame.end(), SENTINEL);
    md::span::SbufResetParams p;
    md::span::sbuf_reset(p);
}

// Full-resolution view, identity light tables, empty span rows, a 36-cell window.
inline void set_up()
{
    view_range_set(10);
    render_low_res = 0;
    render_light_mode = 0;
    render_half_rows = 0;
    span_row_stride = 1200;
    frame_row_pitch = float(PITCH);
    view_left = 0.0f;
    view_top = 0.0f;
    view_right = 640.0f;
    view_right_last = 639.0f;
    view_bottom = 480.0f;
    view_width = 640.0f;
    view_height = 480.0f;
    proj_centre_x = 320.0f;
    proj_centre_y = 160.0f;
    proj_scale_x = 256.0f;
    proj_scale_y = -256.0f;

    sw_frame = sw_frame_geometry{};
    sw_frame.frame_base = reinterpret_cast<uint8_t*>(frame.data());
    sw_frame.view_right = 640;
    sw_frame.view_bottom = 480;
    sw_frame.view_width = 640;
    sw_frame.frame_pitch = int32_t(PITCH);
    sw_frame.depth_pitch = int32_t(PITCH);
    sw_frame.mode = md::span::PixelMode::Mode1x1;

    probe::light_tables_identity();
    std::memset(terrain_vertices, 0, sizeof terrain_vertices);
    current_texture = nullptr;
    clear_frame();
}

} // namespace terrain_scene
