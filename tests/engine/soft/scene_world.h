// Hand-placed scene-pass worlds: objects in front of an unrotated camera at the origin over a
// terrain window of W x W cells whose column 0 starts at world x 0, every terrain vertex far
// above any light, and readers of the cell items the pass registers.
#pragma once
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cstring>
#include <vector>

namespace scene_world {

constexpr float PI_F = 3.14159265f;
constexpr int W = 4;

inline int32_t add_object(float x, float y, float z, float radius, uint8_t class_code)
{
    const int32_t index = object_count;
    game_object& o = objects[index];
    std::memset(&o, 0, sizeof o);
    o.x = x, o.y = y, o.z = z;
    o.radius = radius;
    o.class_code = class_code;
    o.parent = -1;
    object_list[object_count++] = index;
    return index;
}

inline void camera_set(int mode, float x, float y, float z, float yaw)
{
    const float pose[6] = {x, y, z, 0.0f, yaw, 0.0f};
    std::memcpy(camera_record_pose(mode), pose, sizeof pose);
}

// Empty pools, camera 0 at the origin looking along +z, the window and its cells empty, the
// terrain vertices out of every light's reach.
inline void reset(float far)
{
    pools_clear();
    game_flags = 0;
    camera_mode = 0;
    view_object = -1;
    camera_set(0, 0.0f, 0.0f, 0.0f, 0.0f);
    far_distance = far;
    terrain_window_size = W;
    window_first_column = 128;
    window_first_row = 128;
    item_write_index = 0;
    std::memset(cell_heads, 0, sizeof cell_heads);
    for (auto& grid : terrain_vertices)
        for (view_vertex& v : grid) {
            std::memset(&v, 0, sizeof v);
            v.y = 100000.0f;
        }
    for (int n = 1; n <= 4; ++n)
        lamp_cockpit_distances[n - 1] = 960.0f / float(n);
}

// The item codes of a window cell, in list order.
inline std::vector<uint16_t> cell_codes(int cell)
{
    std::vector<uint16_t> out;
    const cell_head& h = cell_heads[cell];
    uint16_t at = h.first;
    for (int k = 0; k < h.count; ++k) {
        out.push_back(cell_item_store[at / 2].code);
        at = cell_item_store[at / 2].next;
    }
    return out;
}

} // namespace scene_world
