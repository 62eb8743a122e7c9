// Board terrain: every visible cell, nearest first, with up to three layers, each two textured
// triangles whose corners carry the cell brightness and the frame's light sums; lights of the
// spot kinds are collected per cell layer for the spot pass.
#include "engine/glide/glide_frame.h"

#include "engine/soft/soft.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <algorithm>
#include <cstring>

const uint8_t light_rgb_table[256 + 2] = {
    0xe6, 0xfd, 0xff, 0x3d, 0x4f, 0xf6, 0x23, 0xf2, 0x76, 0x0f, 0xf6, 0xff, 0xff, 0x45, 0x20,
    0xfd, 0x56, 0x35, 0xfd, 0xe2, 0x4d, 0xa1, 0xe9, 0xf1, 0xfc, 0x00, 0x00, 0xfd, 0xc1, 0x4d,
};

namespace {

constexpr uint8_t CAMERA_ABOVE_LAYER_3 = 4;
// The second (u, v) block starts 2048 bytes into the tile coordinates.
constexpr int UV_BLOCK_2 = 2048 / 4;

// The cell being drawn, set by glide_draw_terrain_cells for the layer drawers.
struct current_cell {
    uint32_t window_cell;
    const uint8_t* map_entry;   // its 8 terrain_map bytes
    int32_t W;
};
current_cell cell;

// One quad corner of the current cell layer, in the order c01, c00, c10, c11 of index table A
// (table B gives c10, c00, c01, c11 in the same places).
struct quad_corner {
    const view_vertex* v;
    float brightness;           // min(240, cell_map byte)
    float sum[3];               // red, green, blue light sums
};
quad_corner quad[4];

// The cell_map byte of the map cell at map column x, row z; beyond the map, the edge cell's.
uint8_t brightness_at(int32_t x, int32_t z)
{
    const int32_t cx = std::clamp(x, 0, MAP_SIDE - 1);
    const int32_t cz = std::clamp(z, 0, MAP_SIDE - 1);
    return cell_map[size_t(MAP_SIDE - 1 - cz) * MAP_SIDE + size_t(cx)];
}

inline bool inside_box(const float* b, const view_vertex& p)
{
    return b[0] <= p.x && p.x <= b[1] && b[2] <= p.y && p.y <= b[3] && b[4] <= p.z && p.z <= b[5];
}

// Adds light L's weighted colour to the four corners' sums, when its outer box holds a corner.
void vertex_light(const light_source& L)
{
    bool touched = false;
    for (const quad_corner& q : quad)
        touched = touched || inside_box(L.view_box_reach, *q.v);
    if (!touched)
        return;
    const uint8_t* rgb = light_rgb_table + L.light_colour_index;
    const float colour[3] = {float(rgb[0]) / 255.0f, float(rgb[1]) / 255.0f, float(rgb[2]) / 255.0f};
    for (quad_corner& q : quad) {
        // The record's own falloff scale and outer box: 255 / (4 radius) and 4 radius for point
        // and model lights; the lamps' beam lights carry 255 / (2 radius) and 2 radius.
        const float f = view_distance_estimate(q.v->x - L.x, q.v->y - L.y, q.v->z - L.z) * L.light_scale;
        if (!(f <= 255.0f))
            continue;
        const float w = 255.0f - f;
        for (int ch = 0; ch < 3; ++ch)
            q.sum[ch] = std::min(255.0f, q.sum[ch] + colour[ch] * w);
    }
}

void spot_candidate_test(uint32_t n, const light_source& L)
{
    bool touched = false;
    for (const quad_corner& q : quad)
        touched = touched || inside_box(L.view_box_r, *q.v);
    // The count is signed 8-bit: lights beyond the 127th candidate of a cell layer are dropped.
    if (touched && glide_spot_candidate_count < md::glide::SPOT_CANDIDATE_CAPACITY)
        glide_spot_candidates[glide_spot_candidate_count++] = uint8_t(n);
}

// Records 0-2 of setup_triangle from quad corners a, b, c with (u, v) pairs pa, pb, pc of the
// layer's block; record 3 a copy of record 0.
void triangle_setup(const float* uv, int a, int b, int c, int pa, int pb, int pc)
{
    const int corners[3] = {a, b, c};
    const int pairs[3] = {pa, pb, pc};
    for (int k = 0; k < 3; ++k) {
        const quad_corner& q = quad[corners[k]];
        md::glide::setup_vertex& s = setup_triangle[k];
        s.x = q.v->x;
        s.y = q.v->y;
        s.z = q.v->z;
        s.u = uv[2 * pairs[k]];
        s.v = uv[2 * pairs[k] + 1];
        s.screen_x_word = q.v->sx_word;
        s.screen_y = q.v->sy;
        s.attr1 = q.brightness;
        s.attr2 = q.sum[0];
        s.attr3 = q.sum[1];
        s.attr4 = q.sum[2];
    }
    setup_triangle[3] = setup_triangle[0];
}

void texture_select(uint8_t t)
{
    glide_poly.texture_slot = t;
    glide_poly.texture_address = uint32_t(texture_slot_address[t]);
}

// Layer 1 and 3: table A, the first (u, v) block; layer 2: table B (faces down), the second.
template <int Layer>
void draw_layer()
{
    if (!cell.map_entry)
        return;
    const uint8_t t = cell.map_entry[2 + Layer];
    if (t == TERRAIN_LAYER_ABSENT)
        return;
    const int32_t W = cell.W;
    const uint16_t* entry =
        Layer == 2 ? terrain_tri_index_b[cell.window_cell] : terrain_tri_index_a[cell.window_cell];
    const view_vertex* grid = terrain_vertices[Layer - 1];
    const uint32_t points = uint32_t((W + 1) * (W + 1));

    // Entries 2, 0, 1, 3: c01, c00, c10, c11 (table A).
    static constexpr int entry_of[4] = {2, 0, 1, 3};
    for (int k = 0; k < 4; ++k) {
        const uint16_t ref = entry[entry_of[k]];
        const uint32_t point = ref / VIEW_VERTEX_BYTES;
        if (ref % VIEW_VERTEX_BYTES != 0 || point >= points)
            return;
        quad_corner& q = quad[k];
        q.v = &grid[point];
        const int32_t i = int32_t(point % uint32_t(W + 1)), j = int32_t(point / uint32_t(W + 1));
        q.brightness = std::min(240.0f, float(brightness_at(window_first_column + i, window_first_row + j)));
        q.sum[0] = q.sum[1] = q.sum[2] = 0.0f;
    }

    glide_spot_candidate_count = 0;
    const uint32_t lights = std::min(light_source_count, uint32_t(LIGHT_SOURCE_CAPACITY));
    for (uint32_t n = 0; n < lights; ++n) {
        const light_source& L = light_sources[n];
        const uint8_t kind = L.light_use;
        if (kind != 2)
            vertex_light(L);
        // Layer 1 paints the spots of both spot kinds, layers 2 and 3 of kind 2 only.
        if (kind == 2 || (Layer == 1 && kind == 3))
            spot_candidate_test(n, L);
    }
    if (glide_spot_candidate_count > 0)
        for (int k = 0; k < 4; ++k)
            light_poly_vertices[k] = light_poly_vertex{quad[k].v->x, quad[k].v->y, quad[k].v->z, 0.0f, 0.0f};

    const float* uv = terrain_tile_uv + (Layer == 2 ? UV_BLOCK_2 : 0);
    triangle_setup(uv, 0, 1, 2, 0, 1, 2);
    texture_select(t);
    clip_project_triangle();
    glide_submit_clipped_triangle();
    if (glide_spot_candidate_count > 0)
        glide_light_spot_pass_a();

    triangle_setup(uv, 2, 3, 0, 2, 5, 0);
    texture_select(t);
    clip_project_triangle();
    glide_submit_clipped_triangle();
    if (glide_spot_candidate_count > 0)
        glide_light_spot_pass_b();

    light_frame_ready = 0;
}

} // namespace

void glide_draw_terrain_layer1() { draw_layer<1>(); }
void glide_draw_terrain_layer2() { draw_layer<2>(); }
void glide_draw_terrain_layer3() { draw_layer<3>(); }

void glide_draw_terrain_cells()
{
    // The ground palette; without a palette buffer (nothing loaded) there is none to send.
    if (palette_buffer)
        glide_api.grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, palette_buffer);

    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    const uint32_t cells = uint32_t(W * W);
    const uint32_t count = std::min(visible_cell_count, uint32_t(TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX));
    const uint8_t mode = camera_mode < CAMERA_COUNT ? camera_table[camera_mode].terrain_kind : 0;
    // No quad planes carried in from another drawer.
    light_frame_ready = 0;

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = visible_cells[i];
        if (c >= cells)
            continue;
        // Cells beyond the map edge take the edge cell, as in the software frame.
        const int32_t x = window_first_column + int32_t(c % uint32_t(W));
        const int32_t z = window_first_row + int32_t(c / uint32_t(W));
        cell = current_cell{c, terrain_cell(x, MAP_SIDE - 1 - z), W};

        // The layer order is chosen per cell.
        if (mode == CAMERA_ABOVE_LAYER_3) {
            glide_draw_terrain_layer3();
            glide_draw_terrain_layer2();
            if (!(cell.map_entry[7] & TERRAIN_LAYER_ORDER_FLAG))
                glide_draw_terrain_layer1();
        } else {
            glide_draw_terrain_layer1();
            glide_draw_terrain_layer2();
            glide_draw_terrain_layer3();
        }
    }
    cell.map_entry = nullptr;
}
