// Terrain triangle set-ups: the clipped outline into rows, the three unclipped corners of the
// current cell into set-up vertices with their tile coordinates, the plane fit and the insertion
// as solid terrain. One routine, six variants (layer 1-3, triangle a or b).
#include "engine/soft/soft.h"

namespace {

// Tile table 2 (layer 2) starts 2048 bytes into "msw.dat".
constexpr int TILE_TABLE_2 = 512;

struct variant {
    int words[3];   // entry words of set-up vertices 0, 1, 2
    int pairs[3];   // tile pairs of set-up vertices 0, 1, 2
};
constexpr variant TRIANGLE_A = {{2, 0, 1}, {0, 1, 2}};
constexpr variant TRIANGLE_B = {{1, 3, 2}, {2, 5, 0}};

template <int Layer, bool B>
void terrain_tri_setup()
{
    if (poly_clipped_away)
        return;
    poly_row_range();
    if (poly_clipped_away)
        return;
    poly_edge_table();

    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX || current_cell_entry >= uint32_t(W * W))
        return;
    const uint16_t* entry =
        Layer == 2 ? terrain_tri_index_b[current_cell_entry] : terrain_tri_index_a[current_cell_entry];
    const view_vertex* grid = terrain_vertices[Layer - 1];
    const float* tiles = terrain_tile_uv + (Layer == 2 ? TILE_TABLE_2 : 0);
    const variant& v = B ? TRIANGLE_B : TRIANGLE_A;
    const uint32_t points = uint32_t((W + 1) * (W + 1));

    for (int i = 0; i < 3; ++i) {
        const uint32_t point = entry[v.words[i]] / VIEW_VERTEX_BYTES;
        if (point >= points)
            return;
        const view_vertex& p = grid[point];
        setup_vertex& s = setup_vertices[i];
        s.x = proj_scale_x * p.x - p.z / 2.0f;
        s.y = proj_scale_y * p.y - p.z / 2.0f;
        s.z = p.z;
        s.u = tiles[2 * v.pairs[i]];
        s.v = tiles[2 * v.pairs[i] + 1];
        s.X = p.x;
        s.Y = p.y;
        s.attr1 = p.extra;
    }
    if (!tri_gradients())
        return;
    sw_insert_terrain_triangle();
}

} // namespace

void sw_terrain_tri_setup_1a() { terrain_tri_setup<1, false>(); }
void sw_terrain_tri_setup_1b() { terrain_tri_setup<1, true>(); }
void sw_terrain_tri_setup_2a() { terrain_tri_setup<2, false>(); }
void sw_terrain_tri_setup_2b() { terrain_tri_setup<2, true>(); }
void sw_terrain_tri_setup_3a() { terrain_tri_setup<3, false>(); }
void sw_terrain_tri_setup_3b() { terrain_tri_setup<3, true>(); }
