// Depth-grid points: the followed vehicle's two depth limits as dotted horizontal planes along
// the lower-x and lower-z edges of every visible cell, handed to the sprite code as point sprites.
#include "engine/soft/brackets.h"

#include "detmath/convert.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cstring>

namespace {

constexpr uint32_t SPRITE_CAPACITY = uint32_t(md::span::SPRITE_RECORD_CAPACITY);

// One candidate in view space: kept when strictly inside the depth range and the view.
void grid_point(const float* V, uint32_t colour, uint32_t cell)
{
    const float z = V[2];
    if (!(z > near_plane && z < far_plane))
        return;
    const float sx = V[0] * proj_scale_x / z + proj_centre_x;
    const float sy = V[1] * proj_scale_y / z + proj_centre_y;
    if (!(view_left < sx && sx < view_right && view_top < sy && sy < view_bottom))
        return;
    // Full sprite list (or item store): the point is dropped and counted.
    if (sprite_record_count >= SPRITE_CAPACITY || item_write_index >= CELL_ITEM_CAPACITY) {
        ++scene_drops.sprites;
        return;
    }
    const uint32_t n = sprite_record_count;
    md::span::sprite_record& s = md::span::sprite_records[n];
    std::memset(&s, 0, sizeof s);
    s.centre_x.i = trunc_i32(sx);
    s.centre_y.i = trunc_i32(sy);
    s.colour = colour;
    s.depth = uint16_t(trunc_i32(8.0f * z));
    s.frame = 1;   // a point's shade shift
    if (!cell_item_add(cell, uint16_t(0x9000 | n)))
        return;
    ++sprite_record_count;
}

} // namespace

bool depth_grid_limits(float& shallow, float& deep)
{
    // No followed object, or one without a class row: there are no planes to show.
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return false;
    const uint8_t subtype = objects[view_object].subtype;
    if (subtype >= CLASS_ROWS)
        return false;
    const object_class& row = object_class_table[subtype];
    // In 64 bits: class depths from a mission table cannot overflow.
    shallow = float((30000 - int64_t(row.shallow_limit)) * 20);
    deep = float((30000 - int64_t(row.depth_limit)) * 20);
    return true;
}

void terrain_view_matrix(float* m, const pose& camera)
{
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    camera_matrix_set(m, camera);
    view_transform_set(m, camera, origin);
}

void sw_depth_grid_points()
{
    float p1, p2;
    pose camera;
    const int64_t W = terrain_window_size;
    if (!depth_grid_limits(p1, p2) || !frame_camera_pose(camera) || W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    const uint32_t colour_1 = camera.y >= p1 ? GRID_GREEN : GRID_RED;
    const uint32_t colour_2 = camera.y <= p2 ? GRID_GREEN : GRID_RED;
    float m[12];
    terrain_view_matrix(m, camera);

    const float planes[2] = {p1, p2};
    const uint32_t colours[2] = {colour_1, colour_2};
    const uint32_t cells = visible_cell_count < uint32_t(TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX)
                               ? visible_cell_count
                               : uint32_t(TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX);
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t c = visible_cells[i];
        if (int64_t(c) >= W * W)
            continue;
        const int64_t column = int64_t(c) % W, line = int64_t(c) / W;
        const float x0 = float((window_first_column + column) * 320 - 40960);
        const float z0 = float((window_first_row + line) * 320 - 40960);
        for (int p = 0; p < 2; ++p) {
            const float y = planes[p];
            // Along x: the plane's and the row's terms once, the column term per point.
            float base[3];
            for (int a = 0; a < 3; ++a)
                base[a] = m[3 + a] * y + m[6 + a] * z0 + m[9 + a];
            for (int k = 0; k < 5; ++k) {
                const float x = x0 + float(64 * k);
                const float V[3] = {base[0] + m[0] * x, base[1] + m[1] * x, base[2] + m[2] * x};
                grid_point(V, colours[p], c);
            }
            // Along z.
            for (int a = 0; a < 3; ++a)
                base[a] = m[a] * x0 + m[3 + a] * y + m[9 + a];
            for (int k = 0; k < 5; ++k) {
                const float z = z0 + float(64 * k);
                const float V[3] = {base[0] + m[6] * z, base[1] + m[7] * z, base[2] + m[8] * z};
                grid_point(V, colours[p], c);
            }
        }
    }
}
