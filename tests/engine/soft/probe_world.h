// Shared set-ups of the software renderer tests: identity light tables, a flat probe world and
// the display state a software frame reads.
#pragma once
#include "engine/soft/soft.h"

#include "system/display.h"

#include <cstring>

namespace probe {

// Every light level shows the texel unchanged (bit 5 of green is not used).
inline void light_tables_identity()
{
    for (int k = 0; k < LIGHT_LEVELS; ++k)
        for (int c = 0; c < 32; ++c) {
            light_tables[0][0][k][c] = uint16_t(c);
            light_tables[0][1][k][c] = uint16_t(c << 6);
            light_tables[0][2][k][c] = uint16_t(c << 11);
        }
}

// Every map cell: layer 1 at height 0 with texture `slot`, layers 2 and 3 absent; the tile pairs
// put the texture's corners on the cell's corners; no cell-map light.
inline void flat_ground(int slot)
{
    for (int i = 0; i < MAP_SIDE * MAP_SIDE; ++i) {
        uint8_t* cell = terrain_map + size_t(i) * TERRAIN_CELL_BYTES;
        std::memset(cell, 0, TERRAIN_CELL_BYTES);
        cell[3] = uint8_t(slot);
        cell[4] = TERRAIN_LAYER_ABSENT;
        cell[5] = TERRAIN_LAYER_ABSENT;
    }
    std::memset(cell_map, 0, CELL_MAP_BYTES);
    const float uv[12] = {0, 0, 0, 63, 63, 0, 0, 0, 0, 0, 63, 63};
    std::memcpy(terrain_tile_uv, uv, sizeof uv);
    std::memcpy(terrain_tile_uv + 512, uv, sizeof uv);
}

// The target and display state the tests' frames are drawn with (view_render_frame(display)).
inline view_target display;

// Full-resolution software frames into a surface of `pitch` bytes per row, with the renderer's
// set-up counted as done.
inline void display_full_res(uint32_t pitch)
{
    render_init_count = 1;
    glide_active = false;
    display = view_target{};
    display.buffer_count = 1;
    display.width = 640.0f;
    display.height = 480.0f;
    display.pitch = float(pitch);
    frame_clear_countdown = 0;
}

// A 640x480 view rectangle centred on (320, 240), projection scale `scale`, far plane `far`.
inline void view_rect(float scale, float far)
{
    view_left = 0;
    view_top = 0;
    view_right = 640;
    view_bottom = 480;
    proj_centre_x = 320;
    proj_centre_y = 240;
    proj_scale_x = scale;
    proj_scale_y = -scale;
    near_plane = 1;
    far_plane = far;
}

} // namespace probe
