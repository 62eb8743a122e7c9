// Shared set-up of the board drawer tests: the view, lights, a one-cell terrain window, and a
// fixture that records the Glide calls.
#pragma once
#include "engine/glide/glide_frame.h"
#include "sim/sim_step.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace glide_world {

struct point {
    float x, y, z;
};

// Near 1, far 2500, centre (320, 160), scales 256 and -256 (y up), the whole 640 x 480 view.
inline void view_set()
{
    near_plane = 1.0f;
    far_plane = 2500.0f;
    proj_scale_x = 256.0f, proj_scale_y = -256.0f;
    proj_centre_x = 320.0f, proj_centre_y = 160.0f;
    view_left = 0.0f, view_top = 0.0f, view_right = 640.0f, view_bottom = 480.0f;
}

// A light of the scene pass's layout: falloff 255 / 4r, boxes of r and 4r around it.
inline light_source make_light(point p, float r, uint8_t colour, uint8_t kind, uint16_t owner = 0xFFFF)
{
    light_source L{};
    L.x = p.x, L.y = p.y, L.z = p.z;
    L.radius = r;
    L.light_scale = 255.0f / (4.0f * r);
    L.light_colour_index = colour;
    L.light_use = kind;
    L.light_owner = owner;
    const float b[6] = {p.x - r, p.x + r, p.y - r, p.y + r, p.z - r, p.z + r};
    const float o[6] = {p.x - 4 * r, p.x + 4 * r, p.y - 4 * r, p.y + 4 * r, p.z - 4 * r, p.z + 4 * r};
    std::memcpy(L.view_box_r, b, sizeof b);
    std::memcpy(L.view_box_reach, o, sizeof o);
    return L;
}

inline void set_lights(const std::vector<light_source>& lights)
{
    std::copy(lights.begin(), lights.end(), light_sources);
    light_source_count = uint32_t(lights.size());
}

// One window cell at (x0, z0), a flat quad per layer: layers 1 and 3 below the camera (seen from
// above), layer 2 above it (seen from below).
constexpr float LAYER_Y[3] = {-50.0f, 50.0f, -20.0f};

// Grid vertex (i, j) of a 1 x 1 window: vertex number j x 2 + i, as a byte offset.
constexpr uint16_t V(int i, int j) { return uint16_t((j * 2 + i) * 24); }

// View position of quad corner (i, j) on layer `layer`.
inline point corner_at(int layer, int i, int j)
{
    return {-100.0f + 200.0f * float(i), LAYER_Y[layer], 200.0f + 200.0f * float(j)};
}

// The window, its triangle index tables, the projected grid vertices and the one visible cell.
inline void one_cell_window_set(int x0, int z0)
{
    terrain_window_size = 1;
    window_first_column = x0;
    window_first_row = z0;
    const uint16_t a[6] = {V(0, 0), V(1, 0), V(0, 1), V(1, 1), V(0, 1), V(1, 0)};
    const uint16_t b[6] = {V(0, 0), V(0, 1), V(1, 0), V(1, 1), V(1, 0), V(0, 1)};
    std::memcpy(terrain_tri_index_a[0], a, sizeof a);
    std::memcpy(terrain_tri_index_b[0], b, sizeof b);
    for (int layer = 0; layer < 3; ++layer)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                const point p = corner_at(layer, i, j);
                view_vertex& v = terrain_vertices[layer][j * 2 + i];
                v.x = p.x, v.y = p.y, v.z = p.z;
                v.sx = p.x * proj_scale_x / p.z + proj_centre_x;
                v.sy = p.y * proj_scale_y / p.z + proj_centre_y;
            }
    visible_cells[0] = 0;
    visible_cell_count = 1;
}

// Records the Glide calls, with the view set, camera mode 0 and its record cleared.
struct GlideWorldTest : ::testing::Test {
    void SetUp() override
    {
        glide_recorder_install();
        view_set();
        camera_mode = 0;
        camera_table[0] = camera_record{};
    }
    void TearDown() override { glide_recorder_uninstall(); }
};

} // namespace glide_world
