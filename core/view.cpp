// View range: the distances, depth-cue tables and terrain-window tables derived from it.
#include "core/core.h"

#include "detmath/convert.h"

#include <cstring>

// Turns one view range number, held between 10 and 15, into the distances, depth steps and terrain
// index lists that depend on it. view_range_set does the whole rebuild: sizes and far plane come
// first, because the step tables are computed from far_plane, and then the tables are refilled in
// place. view_range_step moves the current range through the same path.
uint32_t view_range;
float far_distance;
int32_t terrain_window_size;
int32_t terrain_vertex_row_stride;
int32_t terrain_index_row_stride;
float view_footprint[6];
float view_left, view_top, view_right, view_bottom;
float far_scale, far_scale_inverse;
uint32_t depth_cue_table[9];
uint32_t depth_level_table[9];
float depth_cue_slopes[9][2];
uint32_t distance_levels[24];
uint32_t distance_levels_fixed[24];
uint16_t terrain_tri_index_a[TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX][6];
uint16_t terrain_tri_index_b[TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX][6];
int32_t window_origin_key = -1;

// Set by render_init.
uint8_t* cockpit_coverage[COVERAGE_FILE_COUNT];
uint32_t cockpit_coverage_bytes[COVERAGE_FILE_COUNT];

uint8_t render_init_count;
uint16_t armor_colours[16];
const uint8_t* light_spot_pixels;
float lamp_cockpit_distances[4];
float reciprocal_table[17];
int32_t reciprocal_table_fixed[17];
float world_origin_point[3];
float frame_setup_vector[3];

namespace {

// Running sums of trunc(R / b) for b = first..first+count-1, R shrinking by R / b each step,
// stored from the last entry towards the first; the first entry then becomes all ones.
void build_steps(uint32_t* cue, uint32_t* level, int count, int first)
{
    float R = far_plane;
    uint32_t S = 0;
    for (int i = 0; i < count; ++i) {
        const int b = first + i;
        // Entries fall as the index rises. With far_plane 2500 and first 3, the last entry is 0
        // and the one before it holds trunc(2500 / 3) = 833, scaled by 65536 here and by 8 below.
        cue[count - 1 - i] = S * 65536u;
        level[count - 1 - i] = S * 8u;
        S += uint32_t(trunc_i32(R / float(b)));
        R = R - R / float(b);
    }
    cue[0] = 0xFFFFFFFFu;
    level[0] = 0xFFFFFFFFu;
}

void build_triangle_tables(int W)
{
    // The fill covers W * W cells packed from the start, so clearing removes what a larger window
    // left behind them.
    std::memset(terrain_tri_index_a, 0, sizeof terrain_tri_index_a);
    std::memset(terrain_tri_index_b, 0, sizeof terrain_tri_index_b);
    auto v = [W](int r, int col) { return uint16_t(((W + 1) * r + col) * int(VIEW_VERTEX_BYTES)); };
    for (int r = 0; r < W; ++r)
        for (int col = 0; col < W; ++col) {
            uint16_t* a = terrain_tri_index_a[r * W + col];
            uint16_t* b = terrain_tri_index_b[r * W + col];
            const uint16_t p00 = v(r, col), p01 = v(r, col + 1), p10 = v(r + 1, col), p11 = v(r + 1, col + 1);
            // Both tables split the cell along the p01-p10 diagonal; b holds the same two
            // triangles with opposite winding.
            a[0] = p00, a[1] = p01, a[2] = p10, a[3] = p11, a[4] = p10, a[5] = p01;
            b[0] = p00, b[1] = p10, b[2] = p01, b[3] = p11, b[4] = p01, b[5] = p10;
        }
}

} // namespace

void view_range_set(uint32_t n)
{
    n = n < 10 ? 10 : n > 15 ? 15 : n;
    view_range = n;
    // Integer division, then the low bit is cleared to keep W even: n = 11 gives 39, then 38.
    const int W = int(36 * n / 10) & ~1;
    const float F = float(320 * n);
    far_distance = F;
    const float q = float(W / 4);
    view_footprint[0] = float(n);
    view_footprint[1] = float(n);
    view_footprint[2] = -q;
    view_footprint[3] = -q;
    view_footprint[4] = q;
    view_footprint[5] = q;
    terrain_window_size = W;
    terrain_vertex_row_stride = (W + 1) * int(VIEW_VERTEX_BYTES);
    terrain_index_row_stride = 6 * W;
    far_plane = F - 700.0f;
    far_scale = far_plane * 524288.0f;
    far_scale_inverse = 1.0f / far_scale;

    build_steps(depth_cue_table, depth_level_table, 9, 3);
    depth_cue_slopes[0][0] = 0.0f;
    depth_cue_slopes[0][1] = 0.0f;
    depth_cue_slopes[1][0] = 65536.0f / far_plane;
    depth_cue_slopes[1][1] = far_plane / 65536.0f;
    // Starts at 1 because entry 0 is all ones, not a distance. The second value makes (value - x)
    // / dd equal i at x = H and i + 1 at x = L.
    for (int i = 1; i <= 7; ++i) {
        const uint32_t H = depth_cue_table[i] / 65536u, L = depth_cue_table[i + 1] / 65536u;
        const float dd = float(H - L);
        depth_cue_slopes[i + 1][0] = 65536.0f / dd;
        depth_cue_slopes[i + 1][1] = float(i) * dd + float(H);
    }
    build_steps(distance_levels, distance_levels_fixed, 24, 6);
    build_triangle_tables(W);
    window_origin_key = -1;
}

void view_range_step(int delta)
{
    const int n = int(view_range) + delta;
    // A negative sum becomes 0 before the cast; as unsigned it would wrap to a huge number and
    // clamp to 15 instead of 10.
    view_range_set(uint32_t(n < 0 ? 0 : n));
}
