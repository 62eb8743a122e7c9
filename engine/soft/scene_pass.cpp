// Scene pass: model instances and light sources of the active objects, their cell items and the
// terrain vertex lighting of the lights.
#include "detmath/convert.h"
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cmath>
#include <cstring>
#include <utility>

model_instance model_instances[MODEL_INSTANCE_CAPACITY];
uint32_t model_instance_count;
model_instance* model_instance_current;
int32_t model_instance_current_index;

light_source light_sources[LIGHT_SOURCE_CAPACITY];
uint32_t light_source_count;

const uint8_t light_colour_map[32] = {0, 1, 3, 3, 4, 5, 6, 0, 4, 0};

cell_head cell_heads[CELL_HEAD_COUNT];
cell_item cell_item_store[CELL_ITEM_CAPACITY];
uint32_t item_write_index;

view_vertex model_view_vertices[MODEL_VIEW_VERTEX_CAPACITY];

bool cell_item_add(uint32_t cell, uint16_t code)
{
    if (cell >= uint32_t(CELL_HEAD_COUNT) || item_write_index >= CELL_ITEM_CAPACITY)
        return false;
    const uint16_t pos = uint16_t(2 * item_write_index);
    cell_item_store[item_write_index].code = code;
    cell_head& h = cell_heads[cell];
    if (h.count == 0) {
        h.count = 1;
        h.first = pos;
    } else {
        ++h.count;
        cell_item_store[h.last / 2].next = pos;
    }
    h.last = pos;
    ++item_write_index;
    return true;
}

namespace {

constexpr uint8_t CLASS_LIGHT = 172, CLASS_LAMP = 202, CLASS_FLARE = 204;
constexpr uint32_t LAYER_RECORD_CAPACITY = 1024;

// Window cells covered by a thing at world (x, z) with reach h.
struct cell_box {
    int32_t column, row, columns, rows;
};

bool cell_box_of(float x, float z, float h, cell_box& box)
{
    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return false;
    const int64_t count = 2 * (int64_t(trunc_i32(h / 320.0f)) + 1);
    int64_t column = int64_t(trunc_i32((x + 40960.0f - h) / 320.0f)) - window_first_column;
    int64_t row = int64_t(trunc_i32((z + 40960.0f - h) / 320.0f)) - window_first_row;
    if (column < 0)
        column = 0;
    if (row < 0)
        row = 0;
    const int64_t columns = count < W - column ? count : W - column;
    const int64_t rows = count < W - row ? count : W - row;
    if (columns <= 0 || rows <= 0)
        return false;
    box = {int32_t(column), int32_t(row), int32_t(columns), int32_t(rows)};
    return true;
}

void cell_items_register(float x, float z, float reach, uint16_t code)
{
    cell_box box;
    if (!cell_box_of(x, z, reach, box))
        return;
    const int32_t W = terrain_window_size;
    for (int32_t r = 0; r < box.rows; ++r)
        for (int32_t c = 0; c < box.columns; ++c)
            if (!cell_item_add(uint32_t((box.row + r) * W + box.column + c), code))
                return;
}

// Terrain vertex lighting of light `L` (already made) with reach h around world (x, z).
void terrain_vertex_lighting(const light_source& L, float x, float z, float h)
{
    cell_box box;
    if (!cell_box_of(x, z, h, box))
        return;
    const int32_t stride = terrain_window_size + 1;
    const float y_low = L.view_box_reach[2], y_high = L.view_box_reach[3];
    for (auto& grid : terrain_vertices) {
        for (int32_t r = box.row; r < box.row + box.rows; ++r) {
            for (int32_t c = box.column; c < box.column + box.columns; ++c) {
                view_vertex& v = grid[r * stride + c];
                if (!(v.y >= y_low && v.y <= y_high))
                    continue;
                const uint32_t key = uint32_t(trunc_i32(v.z * 65536.0f));
                int j = 0;
                while (j < 23 && key < distance_levels[j])
                    ++j;
                const float s = view_distance_estimate(v.x - L.x, v.y - L.y, v.z - L.z) * L.light_scale + float(24 - j);
                const float t = s + v.extra;
                if (t <= 24.0f)
                    v.extra = 24.0f - t;
            }
        }
    }
}

void box_around(float* box, float x, float y, float z, float h)
{
    box[0] = x - h, box[1] = x + h;
    box[2] = y - h, box[3] = y + h;
    box[4] = z - h, box[5] = z + h;
}

inline uint8_t colour_index_of(uint8_t light_colour)
{
    return light_colour < 32 ? light_colour_map[light_colour] : 0;
}

// A light of radius r and reach 4r at view point (x, y, z); nullptr when the list is full.
light_source* light_make(float x, float y, float z, float r, uint8_t colour, uint16_t owner)
{
    if (light_source_count >= uint32_t(LIGHT_SOURCE_CAPACITY))
        return nullptr;
    light_source& L = light_sources[light_source_count++];
    std::memset(&L, 0, sizeof L);
    const float reach = 4.0f * r;
    L.x = x, L.y = y, L.z = z;
    L.radius = r;
    L.light_scale = 24.0f / reach;
    L.light_colour_index = colour_index_of(colour);
    L.light_use = 1;
    L.light_owner = owner;
    box_around(L.view_box_r, x, y, z, r);
    box_around(L.view_box_reach, x, y, z, reach);
    return &L;
}

void free_light(const game_object& o, const float* V)
{
    if (const light_source* L = light_make(V[0], V[1], V[2], o.light_radius, o.light_colour, 0xFFFF))
        terrain_vertex_lighting(*L, o.x, o.z, 4.0f * o.light_radius);
}

// The object's orientation turned into view space (columns: right, up, forward).
void object_axes_in_view(float* m, const game_object& o, const pose& camera)
{
    axes_from_angles(m, pose{0.0f, 0.0f, 0.0f, o.pitch, o.yaw, o.roll});
    points_rotate_inverse_pose(m, camera, 3);
}

uint32_t read_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Light at the mesh's light vertex (the object's centre when the mesh names none).
void model_light(const game_object& o, const float* V, const pose& camera, uint16_t owner)
{
    if (light_source_count >= uint32_t(LIGHT_SOURCE_CAPACITY))
        return;
    float p[3] = {V[0], V[1], V[2]};
    if (const uint8_t* mesh = o.render_mesh) {
        const uint32_t offset = read_u32(mesh + 12);
        const uint64_t vertices = mesh_vertex_count(mesh);
        if (offset % 4 == 0 && uint64_t(offset) + MESH_VERTEX_BYTES <= vertices * MESH_VERTEX_BYTES) {
            float lv[3];
            std::memcpy(lv, mesh + MESH_HEADER_BYTES + offset, sizeof lv);
            float m[9];
            object_axes_in_view(m, o, camera);
            p[0] = m[0] * lv[0] + m[3] * lv[1] + m[6] * lv[2] + V[0];
            p[1] = m[1] * lv[0] + m[4] * lv[1] + m[7] * lv[2] + V[1];
            p[2] = m[2] * lv[0] + m[5] * lv[1] + m[8] * lv[2] + V[2];
        }
    }
    if (const light_source* L = light_make(p[0], p[1], p[2], o.light_radius, o.light_colour, owner))
        terrain_vertex_lighting(*L, o.x, o.z, 4.0f * o.light_radius);
}

// Four lights along the beam of a lamp seen from its own vehicle's cockpit.
void cockpit_lamp_lights(const game_object& o, const float* V, const pose& camera)
{
    float m[9];
    object_axes_in_view(m, o, camera);
    for (float d : lamp_cockpit_distances) {
        if (light_source_count >= uint32_t(LIGHT_SOURCE_CAPACITY))
            return;
        light_source& L = light_sources[light_source_count++];
        std::memset(&L, 0, sizeof L);
        const float r = d * (o.light_radius / 640.0f);
        const float reach = 2.0f * r;
        L.x = V[0] + d * m[6];
        L.y = V[1] + d * m[7];
        L.z = V[2] + d * m[8];
        L.radius = r;
        L.light_scale = 24.0f / reach;
        L.light_colour_index = 0;
        L.light_use = 1;
        L.light_owner = 0xFFFF;
        box_around(L.world_box_reach, o.x, o.y, o.z, reach);
        box_around(L.view_box_reach, L.x, L.y, L.z, reach);
        terrain_vertex_lighting(L, o.x, o.z, reach);
    }
}

uint16_t instance_flags_of(const game_object& o, int32_t index)
{
    if (index == view_object)
        return 0;
    const uint8_t c = o.class_code;
    if (c == 63 || c == 64 || c == 66)
        return 0x248;
    if (c >= 25)
        return 0;
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES))
        return uint16_t(0x240 | (c & 1) << 2);
    // Player slot c - 1; classes beyond the 16 slots take the side colour.
    const int32_t slot = int32_t(c) - 1;
    const uint32_t colour = slot >= 0 && slot < PLAYER_SLOTS ? uint32_t(player_color[slot]) : 16u + (c & 1u);
    return uint16_t(INSTANCE_BRACKET | ((colour << 2) & 0xFC));
}

// The next model instance of the object; its index, or 0xFFFF when the list is full.
uint16_t instance_make(const game_object& o, int32_t index, const float* V)
{
    if (model_instance_count >= uint32_t(MODEL_INSTANCE_CAPACITY))
        return 0xFFFF;
    const uint16_t n = uint16_t(model_instance_count);
    model_instance& mi = model_instances[n];
    mi.x = V[0], mi.y = V[1], mi.z = V[2];
    mi.wx = o.x, mi.wy = o.y, mi.wz = o.z;
    mi.pitch = o.pitch, mi.yaw = o.yaw, mi.roll = o.roll;
    mi.radius = o.radius;
    mi.mesh = o.render_mesh;
    mi.flags = instance_flags_of(o, index);
    mi.class_code = o.class_code;
    cell_items_register(o.x, o.z, o.radius, n);
    ++model_instance_count;
    return n;
}

} // namespace

void sw_scene_pass()
{
    model_instance_count = 0;
    light_source_count = 0;
    const float* cam = camera_record_pose(camera_mode);
    if (!cam)
        return;
    pose camera;
    std::memcpy(&camera, cam, sizeof camera);
    float R[9];
    camera_matrix_set(R, camera);

    const int32_t count = object_count < 0 ? 0 : object_count > OBJECT_CAPACITY ? OBJECT_CAPACITY : object_count;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t index = object_list[i];
        if (index < 0 || index >= OBJECT_CAPACITY)
            continue;
        const game_object& o = objects[index];
        const float dx = o.x - camera.x, dy = o.y - camera.y, dz = o.z - camera.z;
        const float V[3] = {R[0] * dx + R[3] * dy + R[6] * dz, R[1] * dx + R[4] * dy + R[7] * dz,
                            R[2] * dx + R[5] * dy + R[8] * dz};
        const float estimate = view_distance_estimate(V[0], V[1], V[2]);
        const bool in_view = estimate - o.radius <= far_distance && V[2] + o.radius >= 0.0f;
        const uint8_t c = o.class_code;
        if (in_view) {
            if (c == CLASS_LIGHT || c == CLASS_FLARE) {
                if (o.light_switch)
                    free_light(o, V);
                // The glow and flare layers and the framed sprite are made with the light maps.
                continue;
            }
            if (c == CLASS_LAMP) {
                if (o.light_switch && layer_key_count < LAYER_RECORD_CAPACITY) {
                    if (camera_mode == 1 && o.parent == view_object)
                        cockpit_lamp_lights(o, V, camera);
                    // Otherwise a lamp cone, made with the light maps.
                }
                continue;
            }
            if (!((o.flags & OF_HIDDEN) || (camera_mode == 1 && index == view_object))) {
                const uint16_t owner = instance_make(o, index, V);
                if (o.light_switch)
                    model_light(o, V, camera, owner);
                // Glow points are made with the light maps.
                continue;
            }
        }
        // Out of view, hidden, or the cockpit's own vehicle: its light only.
        if ((o.light_switch & 3) == 0)
            continue;
        if (V[2] - o.radius > far_distance || V[2] + o.light_radius < 0.0f)
            continue;
        if (c == CLASS_LIGHT || c == CLASS_FLARE || c == CLASS_LAMP)
            free_light(o, V);
        else
            model_light(o, V, camera, 0xFFFF);
    }
    // Particles are left to the glow and particle pass.
}
