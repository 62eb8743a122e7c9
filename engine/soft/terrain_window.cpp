// Terrain window: the world-space grid points of the W x H cells around the camera (rebuilt when
// the window moves) and their view-space and screen positions (every call: the whole grid, or for
// a secondary view only the stretches of grid rows it reads).
#include "engine/soft/soft.h"

#include "detmath/convert.h"
#include "sim/sim_step.h"

int32_t window_first_column, window_first_row;
float terrain_points[3][TERRAIN_GRID_MAX][3];
view_vertex terrain_vertices[3][TERRAIN_GRID_MAX];

namespace {

// The window last built; window_origin_key holds its packed origin (never -1).
int32_t built_column, built_row, built_size = -1;

int32_t origin_key(int32_t column, int32_t row)
{
    return int32_t(((uint32_t(column) & 0x7FFFu) << 16) | (uint32_t(row) & 0xFFFFu));
}

// Camera cell of a world coordinate; far outside the world it is limited so the window
// arithmetic cannot overflow (NaN gives the lower limit).
int32_t camera_cell(float v)
{
    constexpr float LIMIT = 1048576.0f;
    float c = (v + WORLD_HALF_SIZE) * 0.003125f;
    if (!(c > -LIMIT))
        c = -LIMIT;
    else if (c > LIMIT)
        c = LIMIT;
    return trunc_i32(c);
}

// Grid points beyond the map take the heights of the nearest edge cell.
void rebuild(int32_t X0, int32_t R0, int32_t W, int32_t H)
{
    for (int32_t k = 0; k <= H; ++k)
        for (int32_t j = 0; j <= W; ++j) {
            const uint8_t* cell = terrain_cell(X0 + j, 256 - (R0 + k));
            const float x = float(320 * (X0 + j)) - WORLD_HALF_SIZE;
            const float z = float(320 * (R0 + k)) - WORLD_HALF_SIZE;
            const int32_t i = k * (W + 1) + j;
            for (int layer = 0; layer < 3; ++layer) {
                terrain_points[layer][i][0] = x;
                terrain_points[layer][i][1] = 32.0f * float(cell[layer]);
                terrain_points[layer][i][2] = z;
            }
        }
}

// The window around the camera (rebuilt when it moves) and the view matrix. Returns W, or 0 when
// there is no window to update.
int32_t window_set_up(int camera, float m[12])
{
    const float* p = camera_record_pose(camera);
    const int32_t W = terrain_window_size;
    if (!p || W <= 0 || W > TERRAIN_WINDOW_MAX)
        return 0;
    const int32_t H = W;
    const pose cam{p[0], p[1], p[2], p[3], p[4], p[5]};

    const int32_t X0 = camera_cell(cam.x) - (W >> 1);
    const int32_t R0 = camera_cell(cam.z) + 1 - (H >> 1);
    window_first_column = X0;
    window_first_row = R0;

    const int32_t key = origin_key(X0, R0);
    if (window_origin_key != key || built_column != X0 || built_row != R0 || built_size != W) {
        rebuild(X0, R0, W, H);
        window_origin_key = key;
        built_column = X0;
        built_row = R0;
        built_size = W;
    }

    const float origin[3] = {0.0f, 0.0f, 0.0f};
    camera_matrix_set(m, cam);
    view_transform_set(m, cam, origin);
    return W;
}

} // namespace

void terrain_window_update(int camera)
{
    float m[12];
    const int32_t W = window_set_up(camera, m);
    if (W == 0)
        return;
    const int32_t n = (W + 1) * (W + 1);
    for (int layer = 0; layer < 3; ++layer)
        transform_project(&terrain_points[layer][0][0], terrain_vertices[layer], m, n);
}

// For a secondary view that reads only some grid points: the window and its world points as
// terrain_window_update sets them, then the view-space and screen positions of the points whose
// `marked` entry (one a grid point, (W + 1) x (W + 1) of them) is not 0. The other entries of
// terrain_vertices keep what they held.
void terrain_window_update_marked(int camera, const uint8_t* marked)
{
    float m[12];
    const int32_t W = window_set_up(camera, m);
    if (W == 0 || !marked)
        return;
    // transform_project's SIMD lanes give the scalar result bit for bit, so each run of marked
    // points gets what the whole-grid update would write there.
    const int32_t n = (W + 1) * (W + 1);
    for (int32_t i = 0; i < n;) {
        if (!marked[i]) {
            ++i;
            continue;
        }
        int32_t j = i + 1;
        while (j < n && marked[j])
            ++j;
        for (int layer = 0; layer < 3; ++layer)
            transform_project(&terrain_points[layer][i][0], &terrain_vertices[layer][i], m, j - i);
        i = j;
    }
}
