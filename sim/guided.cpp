// Guided projectiles, mines and decoys: countdown, terrain entry, drift with the water, drive,
// seeking, luring and steering of the torpedo kinds (codes 153-158, 160-164), the drifting decoy
// flare (165) and the straight mover (180).
#include "detmath/convert.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/vehicle.h"
#include "sim/weapon_kinds.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr uint8_t SETTLED = 0x04; // an LM flare resting on the terrain
constexpr int FIRST_GUIDED_ROW = 9; // rows below are lasers and plasma bolts


// The object's target when its index is in the pool and its serial still matches, else -1.
int32_t valid_target(const game_object& o)
{
    if (o.target < 0 || o.target >= OBJECT_CAPACITY || objects[o.target].serial != o.target_serial)
        return -1;
    return o.target;
}

// Life countdown; a life already at the lowest value stays there instead of wrapping.
bool life_ends(game_object& o)
{
    if (o.life > INT32_MIN)
        --o.life;
    return o.life <= 0;
}


// A random live object from object_list (stream 1), or -1 when the drawn entry is unusable. The
// draw happens even with no live objects, so the stream advances the same way every tick.
int32_t random_object()
{
    const int32_t k = rand_int(object_count);
    if (k < 0 || k >= object_count || k >= OBJECT_CAPACITY)
        return -1;
    const int32_t i = object_list[k];
    return i >= 0 && i < OBJECT_CAPACITY ? i : -1;
}

// o is a guided projectile (row 9 or higher) within `range` of p on each axis (strictly).
bool guided_in_range(const game_object& p, const game_object& o, float range)
{
    return (o.kind & OK_PROJECTILE) && o.subtype >= FIRST_GUIDED_ROW && std::fabs(o.x - p.x) < range &&
           std::fabs(o.y - p.y) < range && std::fabs(o.z - p.z) < range;
}

// Projectile `o` now homes on object `self`: a vehicle it homed on loses one incoming count.
void steal(game_object& o, int32_t self)
{
    const int32_t t = valid_target(o);
    if (t >= 0)
        incoming_count_fall(t);
    o.target = self;
    o.target_serial = objects[self].serial;
}

void acquire(int32_t self, game_object& p, const weapon_class& w)
{
    switch (w.seeker_mode) {
    case 1: {
        const int32_t i = random_object();
        if (i >= 0 && guided_in_range(p, objects[i], w.seeker_range)) {
            p.target = i;
            p.target_serial = objects[i].serial;
        }
        break;
    }
    case 2: {
        const int32_t i = random_object();
        if (i >= 0 && guided_in_range(p, objects[i], w.seeker_range))
            steal(objects[i], self);
        break;
    }
    case 3: {
        // rand_int(0) returns 0 without a record behind it: with no vehicles the draw is made (the
        // stream advances as every tick) but yields no candidate.
        const int32_t k = rand_int(vehicle_count);
        if (k < 0 || k >= vehicle_count || k >= VEHICLE_CAPACITY)
            break;
        const int32_t i = vehicles[k].object;
        if (i < 0 || i >= OBJECT_CAPACITY || i == p.parent)
            break;
        const game_object& o = objects[i];
        if ((o.kind & OK_VEHICLE_UPDATE) && std::fabs(o.x - p.x) < w.seeker_range &&
            std::fabs(o.y - p.y) < w.seeker_range && std::fabs(o.z - p.z) < w.seeker_range) {
            p.target = i;
            p.target_serial = o.serial;
            incoming_count_rise(i);
        }
        break;
    }
    default:
        break;
    }
}

// Drive: light, thrust along the nose, trail flash, bubbles and the running mark.
void drive(game_object& p, const weapon_class& w)
{
    p.glow_mask = 1;
    p.light_switch = 1;
    if (p.light_radius < w.light_radius)
        p.light_radius += 10.0f;
    const float* fw = cur_axes + 6;
    p.vx += w.speed * fw[0];
    p.vy += w.speed * fw[1];
    p.vz += w.speed * fw[2];
    if ((p.life & 3) == 0) {
        const float vz = rand_float2(1.0f) - 0.5f;
        const float vy = rand_float2(1.0f) - 0.5f;
        const float vx = rand_float2(1.0f) - 0.5f;
        particle_spawn(p.x - 0.5f * p.vx, p.y - 0.5f * p.vy, p.z - 0.5f * p.vz, 20.0f, 20.0f, 3.0f, vx, vy, vz, 2.0f,
                       2.0f, 0.0f, 207, 62);
    }
    for (int n = 0; n < 3; ++n) {
        const float t = rand_float2(1.0f);
        const int32_t life = rand_int2(100) + 10;
        const float vz = rand_float2(4.0f) - 2.0f;
        const float vy = rand_float2(4.0f) - 2.0f;
        const float vx = rand_float2(4.0f) - 2.0f;
        const float size = rand_float2(4.0f) + 1.0f;
        particle_spawn(p.x - t * p.vx, p.y - t * p.vy, p.z - t * p.vz, size, 0.0f, 0.0f, vx, vy, vz, 0.0f, 0.0f, 0.0f,
                       201, life);
    }
    sonar_mark_add(p.x, p.y, p.z, trunc_i32(w.run_mark_ticks));
}

} // namespace

// The count never wraps: a count made inconsistent by a restored game stays within 0..255.
void incoming_count_rise(int32_t t)
{
    if (vehicle_state* v = vehicle_record_of(t); v && v->homing_count < 255)
        ++v->homing_count;
}

void incoming_count_fall(int32_t t)
{
    if (vehicle_state* v = vehicle_record_of(t); v && v->homing_count > 0)
        --v->homing_count;
}

int torpedo_update(int32_t self)
{
    if (self < 0 || self >= OBJECT_CAPACITY)
        return 0;
    game_object& p = objects[self];
    // A row outside the table (outside input) has no behaviour to run: the projectile is dropped.
    if (p.subtype >= WEAPON_ROWS)
        return 1;
    const weapon_class& w = weapon_class_table[p.subtype];
    const bool blast = p.class_code == PROJECTILE_BLAST_TORPEDO;

    if (life_ends(p))
        return 1;
    if (p.class_code == PROJECTILE_LM_FLARE) {
        p.glow_mask = 1;
        p.light_switch = 1;
        const float r = p.life >= 25 ? 200.0f : float(8 * p.life);
        p.light_radius = r + rand_float2(50.0f);
        const int32_t g = (p.life >= 7 ? 50 : 8 * p.life) + trunc_i32(rand_float2(10.0f));
        p.class_words[0] = uint16_t((p.class_words[0] & 0x00FF) | (uint32_t(g) & 0xFF) << 8);
        if (p.flags & SETTLED)
            return 0;
    }
    if (p.class_code == PROJECTILE_ED_CARGO) {
        p.vy -= 0.1f;
        const float v[3] = {p.vx, p.vy, p.vz};
        float h, pitch;
        vector_to_heading_pitch(v, &h, &pitch);
        p.pitch += 0.03f * (pitch - p.pitch);
        p.yaw += 0.03f * (h - p.yaw);
    }
    if (terrain_probe(p.x, p.z, p.y, 0.0f) > 0.0f) {
        p.x -= p.vx, p.y -= p.vy, p.z -= p.vz;
        if (p.class_code == PROJECTILE_LM_FLARE) {
            p.vx = p.vy = p.vz = 0.0f;
            p.flags |= SETTLED;
            return 0;
        }
        return 1;
    }
    if (blast && terrain_probe(p.x + 10.0f * p.vx, p.z + 10.0f * p.vz, p.y + 10.0f * p.vy, 0.0f) > 0.0f)
        return 1;

    const int32_t r = object_region_step(p);
    if (r >= 0 && r < REGION_CAPACITY) {
        const float* c = region_boxes[r].current;
        p.vx += (c[0] - p.vx) * w.drag;
        p.vy += (c[1] - p.vy) * w.drag;
        p.vz += (c[2] - p.vz) * w.drag;
    } else if (r == -1) {
        p.vx -= w.drag * p.vx;
        p.vy -= w.drag * p.vy;
        p.vz -= w.drag * p.vz;
    }

    p.x += p.vx, p.y += p.vy, p.z += p.vz;
    p.spin_pitch *= 0.98f, p.spin_yaw *= 0.98f, p.spin_roll *= 0.98f;
    p.pitch = wrap_angle_once(p.pitch + p.spin_pitch);
    p.yaw = wrap_angle_once(p.yaw + p.spin_yaw);
    p.roll = wrap_angle_once(p.roll + p.spin_roll);

    if (p.life > w.thrust_after)
        return 0;
    axes_from_angles(cur_axes, pose{p.x, p.y, p.z, p.pitch, p.yaw, p.roll});
    if (w.speed > 0.0f)
        drive(p, w);
    if (w.steer_gain == 0.0f)
        return 0;

    if (p.target == -1 && p.life <= w.arm_after)
        acquire(self, p, w);
    if (p.target == -1)
        return 0;

    // An index outside the pool (outside input) counts as a target whose serial no longer matches.
    const int32_t t = valid_target(p);
    if (t < 0) {
        p.target = -1;
        return blast ? 1 : 0;
    }
    game_object& g = objects[t];
    if (g.flags & OF_HIDDEN) {
        incoming_count_fall(t);
        p.target = -1;
        return blast ? 1 : 0;
    }
    const float d[3] = {g.x - p.x, g.y - p.y, g.z - p.z};
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (blast && len < g.radius + 300.0f)
        return 1;
    // On the target itself the direction is undefined: no cone test and no steering this tick.
    if (!(len > 0.0f))
        return 0;
    const float u[3] = {d[0] / len, d[1] / len, d[2] / len};
    const float* fw = cur_axes + 6;
    const float c = u[0] * fw[0] + u[1] * fw[1] + u[2] * fw[2];
    if (c < w.seeker_cos) {
        incoming_count_fall(t);
        p.target = -1;
        return blast ? 1 : 0;
    }
    const float k = 1000.0f * w.steer_gain;
    const float aim[3] = {fw[0] + u[0] * k, fw[1] + u[1] * k, fw[2] + u[2] * k};
    vector_to_heading_pitch(aim, &p.yaw, &p.pitch);
    return 0;
}

int projectile_update(int32_t self)
{
    if (self < 0 || self >= OBJECT_CAPACITY)
        return 0;
    game_object& p = objects[self];
    // A row outside the table (outside input) has no behaviour to run: the flare is dropped.
    if (p.subtype >= WEAPON_ROWS)
        return 1;
    const weapon_class& w = weapon_class_table[p.subtype];

    if (life_ends(p))
        return 1;
    p.x += p.vx, p.y += p.vy, p.z += p.vz;
    if (terrain_probe(p.x, p.z, p.y, 0.0f) > 0.0f)
        return 1;
    p.vx += (water_current.x - p.vx) * 0.01f;
    p.vy += (water_current.y - p.vy) * 0.01f;
    p.vz += (water_current.z - p.vz) * 0.01f;
    p.pitch += p.spin_pitch, p.yaw += p.spin_yaw, p.roll += p.spin_roll;

    if (p.life <= w.arm_after) {
        sonar_mark_add(p.x, p.y, p.z, p.life < 100 ? p.life : 100);
        const int32_t i = random_object();
        if (i >= 0 && guided_in_range(p, objects[i], w.seeker_range))
            steal(objects[i], self);
    }
    return 0;
}

int straight_mover_update(int32_t self)
{
    if (self < 0 || self >= OBJECT_CAPACITY)
        return 0;
    game_object& o = objects[self];
    o.x += o.vx, o.y += o.vy, o.z += o.vz;
    return 0;
}
