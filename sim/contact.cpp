// Terrain contact of vehicles: every hull vertex is probed and a penetrating one pushes the vehicle
// out, bounces and rubs its velocity, spins it, costs armor and makes particles, sound and a jolt.
// Also the hull vertices of an object in world axes.
#include "sim/contact.h"

#include "detmath/convert.h"
#include "sim/frm.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

float flow_velocity[3];
float spin_next[3];
float world_hull[HULL_VERTEX_MAX * 3];
int32_t world_hull_count;
float sound_offset[3];
uint8_t collided_before;

namespace {

constexpr float EDGE = 40960.0f;

// The hull vertex block of an object's mesh (the checked view of the loaded model); false when
// the object or its block is unusable.
bool hull_block(int32_t object, const uint8_t** vertices, uint32_t* count)
{
    *vertices = nullptr;
    *count = 0;
    frm_view view;
    if (object < 0 || object >= OBJECT_CAPACITY || !frm_view_get(objects[object].collision_mesh, &view) ||
        !view.hull)
        return false;
    *vertices = view.hull;
    *count = view.hull_count;
    return true;
}

inline pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

inline int32_t clamp_i32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Layer 2 present in a cell; cells beyond the map have none.
bool has_roof(int c, int r)
{
    if (c < 0 || c >= MAP_SIDE || r < 0 || r >= MAP_SIDE)
        return false;
    return terrain_cell(c, r)[4] != TERRAIN_LAYER_ABSENT;
}

// Ground sound of the current vehicle: in the cockpit of the viewed vehicle at the vertex relative
// to the eye, otherwise at sound_offset with a priority falling with its distance.
void ground_sound(uint32_t id, const float* r)
{
    const game_object& o = *cur_object;
    const uint32_t key = uint32_t(o.serial) * 16u + 4u;
    if (int32_t(cur_object - objects) == view_object && camera_mode == 1) {
        const float* e = cur_class->eye_offset;
        sim_out_sound_play(id, key, 10000, r[0] - e[0], r[1] - e[1], r[2] - e[2], 0, 1.0f);
        return;
    }
    // The sum is taken in 64 bits so that an absurd offset cannot overflow it.
    const int64_t sum = std::llabs(int64_t(trunc_i32(sound_offset[0]))) +
                        std::llabs(int64_t(trunc_i32(sound_offset[1]))) +
                        std::llabs(int64_t(trunc_i32(sound_offset[2]))) + 1;
    sim_out_sound_play(id, key, uint32_t(10000 / sum), sound_offset[0], sound_offset[1], sound_offset[2], 0, 1.0f);
}

// Drifting particle at w with a velocity drawn z, y, x from stream 2.
void drift_particle(const float* w)
{
    const float vz = rand_float2(4.0f) - 2.0f;
    const float vy = rand_float2(4.0f) - 2.0f;
    const float vx = rand_float2(4.0f) - 2.0f;
    particle_spawn_drift(w[0], w[1], w[2], vx, vy, vz, 0.0f);
}

} // namespace

bool object_hull_vertex(int32_t object, int32_t vertex, float* out)
{
    out[0] = out[1] = out[2] = 0.0f;
    const uint8_t* v;
    uint32_t n;
    if (!hull_block(object, &v, &n) || vertex < 0 || uint32_t(vertex) >= n)
        return false;
    frm_vec3(v + 12 * size_t(vertex), out);
    return true;
}

void object_hull_world(int32_t object, int32_t* count, float* vertices)
{
    *count = 0;
    if (object < 0 || object >= OBJECT_CAPACITY)
        return;
    const game_object& o = objects[object];
    if (!o.collision_mesh) {
        sim_check_fail(21);
        return;
    }
    const uint8_t* v;
    uint32_t n;
    // A hull block outside its file gives no vertices; a usable one has at most HULL_VERTEX_MAX,
    // and every one of them is taken.
    if (!hull_block(object, &v, &n) || n > uint32_t(HULL_VERTEX_MAX))
        return;
    std::memcpy(vertices, v, size_t(n) * 12);
    points_rotate_by_pose(vertices, pose_of(o), int32_t(n));
    *count = int32_t(n);
}

// Both do nothing without current records (not reached from the vehicle update).
void terrain_collide()
{
    if (!cur_object || !cur_vehicle || !cur_class)
        return;
    game_object& o = *cur_object;
    if (world_hull_count == 0)
        object_hull_world(int32_t(cur_object - objects), &world_hull_count, world_hull);
    for (int32_t v = 0; v < world_hull_count; ++v) {
        const float* h = world_hull + 3 * v;
        const float wx = o.x + h[0], wy = o.y + h[1], wz = o.z + h[2];
        const float d = terrain_probe(wx, wz, wy, wy);
        if (d > 0.0f)
            terrain_bounce(d, v);
    }
}

void terrain_bounce(float d, int32_t v)
{
    if (!cur_object || !cur_vehicle || !cur_class)
        return;
    game_object& o = *cur_object;
    vehicle_state& s = *cur_vehicle;
    const int32_t self = int32_t(cur_object - objects);
    // A vertex index beyond the hull (not reachable from terrain_collide) counts as the centre.
    float w[3] = {o.x, o.y, o.z};
    if (v >= 0 && v < world_hull_count) {
        w[0] += world_hull[3 * v];
        w[1] += world_hull[3 * v + 1];
        w[2] += world_hull[3 * v + 2];
    }
    float r[3];
    object_hull_vertex(self, v, r);

    // Push-out: sideways out of the top of an overhang, else along the normal.
    if (terrain_contact_kind == 2 && s.surface == 3) {
        const int c = trunc_i32((w[0] + EDGE) * 0.003125f), row = trunc_i32((EDGE - w[2]) * 0.003125f);
        const int m = trunc_i32(w[0] + EDGE) % 320, off = trunc_i32(EDGE - w[2]) % 320;
        terrain_normal[1] = 0.0f;
        if (has_roof(c - 1, row)) {
            terrain_normal[0] = -1.0f, terrain_normal[2] = 0.0f;
            o.x -= float(m);
        } else if (has_roof(c + 1, row)) {
            terrain_normal[0] = 1.0f, terrain_normal[2] = 0.0f;
            o.x += float(320 - m);
        } else if (has_roof(c, row + 1)) {
            terrain_normal[0] = 0.0f, terrain_normal[2] = -1.0f;
            o.z -= float(320 - off);
        } else if (has_roof(c, row - 1)) {
            terrain_normal[0] = 0.0f, terrain_normal[2] = 1.0f;
            o.z += float(off);
        }
    } else {
        const float k = std::fabs(terrain_normal[1]) * d * 0.5f;
        o.x += terrain_normal[0] * k;
        o.y += terrain_normal[1] * k;
        o.z += terrain_normal[2] * k;
    }
    const float n[3] = {terrain_normal[0], terrain_normal[1], terrain_normal[2]};

    const float vn = -1.2f * (n[0] * o.vx + n[1] * o.vy + n[2] * o.vz);
    if (vn > 0.0f) {
        const float jw[3] = {vn * n[0], vn * n[1], vn * n[2]};
        o.vx += jw[0], o.vy += jw[1], o.vz += jw[2];

        // Rubbing against the ground, in the vehicle's frame.
        float j[3] = {4.0f * jw[0], 4.0f * jw[1], 4.0f * jw[2]};
        points_rotate_inverse_pose(j, pose_of(o), 1);
        const float sp = o.spin_pitch, sy = o.spin_yaw, sr = o.spin_roll;
        const float jx = j[0] - 0.2f * (sy * r[2] + sr * r[1] + flow_velocity[0]);
        const float jy = j[1] - 0.2f * (sr * r[0] + sp * r[2] + flow_velocity[1]);
        const float jz = j[2] - 0.2f * (sp * r[1] + sy * r[0] + flow_velocity[2]);

        const float* k = cur_class->spin_response;
        spin_next[0] += k[0] * (jy * r[2] - jz * r[1]);
        spin_next[1] += k[1] * (jx * r[2] - jz * r[0]);
        spin_next[2] += k[2] * (jy * r[0] - jx * r[1]);

        // Armor saturates instead of wrapping on an absurd impact speed.
        s.armor = clamp_i32(int64_t(s.armor) - 10 * int64_t(trunc_i32(vn)));

        if ((terrain_contact_material & 0xfc) == 20) {
            s.armor = clamp_i32(int64_t(s.armor) - 100);
            for (int i = 0; i < 5; ++i)
                drift_particle(w);
        }
        if (vn > 1.0f) {
            drift_particle(w);
            const float fz = rand_float2(1.0f) - 0.5f;
            const float fy = rand_float2(1.0f) - 0.5f;
            const float fx = rand_float2(1.0f) - 0.5f;
            particle_spawn(w[0], w[1], w[2], 40.0f, 40.0f, 1.0f, fx, fy, fz, 2.0f, 2.0f, 0.0f, 207, 62);
        }

        if (collided_before) {
            ground_sound(14, r);
            s.noise += std::fabs(vn) * 100.0f;
            s.collided = 1;
        } else if (vn > 1.0f) {
            ground_sound(5, r);
            s.noise += std::fabs(vn) * 100.0f;
            if (s.collided == 0 && self == view_object)
                // Negated in 64 bits: -INT32_MIN would overflow.
                sim_out_force_feedback(1, clamp_i32(-int64_t(trunc_i32(jx))), trunc_i32(jz), trunc_i32(vn * 1024.0f));
            s.collided = 1;
        }
    }
    mission_event(4, self, -1, 0);
}
