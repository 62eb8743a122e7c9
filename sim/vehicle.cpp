// Per-tick update of vehicles, their steering and thrust.
#include "sim/vehicle.h"

#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "sim/contact.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

// Advances one vehicle by a tick, working on the current object, vehicle and class that the caller
// has selected. Target, relative water flow, terrain contact, depth damage and drag are handled
// before the position moves; weapons, steering and thrust follow, so their velocity changes move
// the vehicle only in the next tick. The steps communicate through flow_velocity, cur_axes and
// spin_next, which must be filled in that order. A docked vehicle takes a shorter tick without
// motion. Both ticks return 1 once armor is gone, otherwise 0.
float world_segments[SEGMENT_MAX * 6];
int32_t world_segment_count;

namespace {

// Lies 2560 units inside the terrain edge at 40960, which leaves room for the push back in
// vehicle_update to act.
constexpr float WORLD_EDGE = 38400.0f;

inline pose pose_of(const game_object& o) { return {o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

// The vehicle record of object t, or nullptr when t is not a vehicle.
vehicle_state* vehicle_of(const game_object& t)
{
    if (!(t.kind & OK_VEHICLE_RECORD) || t.record < 0 || t.record >= vehicle_count)
        return nullptr;
    return &vehicles[t.record];
}

// Energy and armor change in 64 bits and saturate: an out-of-range float (trunc_i32 gives
// INT32_MIN) must not overflow the int32 field.
int32_t saturate_add(int32_t a, int64_t b)
{
    int64_t r = int64_t(a) + b;
    if (r > INT32_MAX)
        r = INT32_MAX;
    if (r < INT32_MIN)
        r = INT32_MIN;
    return int32_t(r);
}
// Widened first because the magnitude of INT32_MIN does not fit in an int32.
inline int64_t abs_trunc(float v) { return std::llabs(int64_t(trunc_i32(v))); }

void locked_on_fall(vehicle_state* t)
{
    // Never below 0: a count made inconsistent by a restored game must not wrap to 255.
    if (t && t->locked_on_count)
        --t->locked_on_count;
}

// Gives back the target's lock count before the index is cleared, since the index is the only way
// to find it. The serial is not compared, so callers must know that the slot still holds the same
// object.
void target_drop(game_object& o, vehicle_state& v)
{
    if ((v.lock & 1) && o.target >= 0 && o.target < OBJECT_CAPACITY)
        locked_on_fall(vehicle_of(objects[o.target]));
    o.target = -1;
    v.lock = 0;
    v.target_delta[0] = v.target_delta[1] = 0.0f;
}

// Keeps a target only while it is valid, visible, not a teammate and within sensor range.
// Afterwards target_delta holds sideways and vertical slopes plus the signed forward distance, all
// in the vehicle's own frame.
void target_upkeep(game_object& o, vehicle_state& v, const object_class& c)
{
    if (o.target == -1)
        return;
    // A target index outside the pool counts as a stale serial (outside input: snapshots).
    if (o.target < 0 || o.target >= OBJECT_CAPACITY || objects[o.target].serial != o.target_serial) {
        // The slot may now hold another object, whose lock count must not fall, so the fields are
        // cleared here instead of through target_drop.
        o.target = -1;
        v.lock = 0;
        v.target_delta[0] = v.target_delta[1] = 0.0f;
        return;
    }
    const game_object& t = objects[o.target];
    if (t.flags & OF_HIDDEN) {
        target_drop(o, v);
        return;
    }
    vehicle_state* tv = vehicle_of(t);
    if ((game_flags & GAME_FLAG_MULTIPLAYER_RULES) && team_play && tv && v.pilot >= 0 && v.pilot < pilot_count &&
        tv->pilot >= 0 && tv->pilot < pilot_count) {
        const int32_t a = pilots[v.pilot].slot_or_id, b = pilots[tv->pilot].slot_or_id;
        if (a >= 0 && a < PLAYER_SLOTS && b >= 0 && b < PLAYER_SLOTS && player_color[a] == player_color[b]) {
            target_drop(o, v);
            return;
        }
    }
    float* d = v.target_delta;
    d[0] = t.x - o.x, d[1] = t.y - o.y, d[2] = t.z - o.z;
    const bool structure = (t.kind & OK_STRUCTURE) && t.record >= 0 && t.record < structure_count;
    // An object that is neither a vehicle nor a structure gives no echo and no noise (range 0).
    float r = 0.0f;
    // With sonar on, range depends on how well the target echoes; with it off, on how much noise
    // the target makes.
    if (v.toggles & TG_SONAR) {
        if (tv)
            r = object_class_table[t.subtype < CLASS_ROWS ? t.subtype : 0].sonar_echo_range;
        else if (structure)
            r = structures[t.record].echo;
    } else {
        if (tv)
            r = tv->noise;
        else if (structure)
            r = structures[t.record].signature;
    }
    r = r / c.sensor_divisor;
    // The per-axis test rejects most distant targets before the squared distance is needed. A NaN
    // distance also fails and drops the target.
    const bool in_range = std::fabs(d[0]) <= r && std::fabs(d[1]) <= r && std::fabs(d[2]) <= r &&
                          d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= r * r;
    if (!in_range) {
        target_drop(o, v);
        return;
    }
    points_rotate_inverse_pose(d, pose_of(o), 1);
    // Dividing by the magnitude keeps the left/right and up/down signs even for a target behind.
    const float a = std::fabs(d[2]);
    if (a != 0.0f) {
        d[0] = d[0] / a;
        d[1] = d[1] / a;
    } else {
        // A target on the vehicle's own plane: 0/0 would leave NaN for the aiming code.
        d[0] = d[1] = 0.0f;
    }
    // An offset of (30, 10, 100) becomes slopes 0.3 and 0.1 and locks; (50, 0, 100) gives 0.5 and
    // loses the lock but keeps the target.
    if (d[2] > 0.0f && std::fabs(d[0]) < 0.47f && std::fabs(d[1]) < 0.38f) {
        // The count changes only when the bit does, so one lock adds exactly one to the target's
        // count.
        if (!(v.lock & 1)) {
            v.lock |= 1;
            if (tv)
                ++tv->locked_on_count;
        }
    } else if (v.lock & 1) {
        v.lock &= uint8_t(~1u);
        locked_on_fall(tv);
    }
}

// The object's region and the water flow it feels (world axes in, object frame out).
void flow_update(game_object& o)
{
    flow_velocity[0] = o.vx - water_current.x;
    flow_velocity[1] = o.vy - water_current.y;
    flow_velocity[2] = o.vz - water_current.z;
    const int32_t r = object_region_step(o);
    // Negative results mean no region, including the tick in which one is left, so no regional
    // current applies then.
    if (r >= 0) {
        flow_velocity[0] -= region_boxes[r].current[0];
        flow_velocity[1] -= region_boxes[r].current[1];
        flow_velocity[2] -= region_boxes[r].current[2];
    }
    points_rotate_inverse_pose(flow_velocity, pose_of(o), 1);
}

void engine_sound(const game_object& o, const vehicle_state& v)
{
    const camera_record& cam = *camera_current;
    sound_offset[0] = o.x - cam.x;
    sound_offset[1] = o.y - cam.y;
    sound_offset[2] = o.z - cam.z;
    points_rotate_inverse_pose(sound_offset, pose{cam.x, cam.y, cam.z, cam.pitch, cam.yaw, cam.roll}, 1);
    // The added 1 avoids division by zero when camera and vehicle coincide: priority is 15000
    // there and 100 at a summed offset of 149.
    const float sum = std::fabs(sound_offset[0]) + std::fabs(sound_offset[1]) + std::fabs(sound_offset[2]) + 1.0f;
    const int32_t priority = trunc_i32(15000.0f / sum);
    const int32_t frequency = trunc_i32(std::fabs((v.throttle + 1.0f) * 1000.0f));
    // The factor 16 leaves room for several sound ids per object: 1 is the engine, 4 the sound
    // that vehicle_update stops when contact ends.
    sim_out_sound_play(0, uint32_t(o.serial) * 16 + 1, uint32_t(priority), sound_offset[0], sound_offset[1],
                       sound_offset[2], uint32_t(frequency), 1.0f);
}

// The probe must run first, as its kind selects the layer: the top surface from above it,
// otherwise the floor. The height query then replaces the probe's terrain_normal.
void terrain_sample(const game_object& o, vehicle_state& v)
{
    terrain_probe(o.x, o.z, o.y, o.y);
    v.surface = terrain_contact_kind;
    v.ground = terrain_height_at(terrain_contact_kind == 4 ? 2 : 0, o.x, o.z);
}

// Depth falls as y rises: y = 20000 gives 29000. Loss grows linearly from 0 at a limit to 10 per
// tick at its damage limit; with limits 31000 and 32000, depth 31500 costs 5 armor.
void depth_damage(const game_object& o, vehicle_state& v, const object_class& c)
{
    const float d = 30000.0f - 0.05f * o.y;
    if (d < float(c.shallow_limit))
        v.armor = saturate_add(v.armor, trunc_i32(-10.0f * (float(c.shallow_limit) - d) /
                                                  float(c.shallow_limit - c.shallow_damage_limit)));
    else if (d > float(c.depth_limit))
        v.armor = saturate_add(v.armor, trunc_i32(-10.0f * (d - float(c.depth_limit)) /
                                                  float(c.depth_damage_limit - c.depth_limit)));
}

void bubbles(int32_t object, const game_object& o, vehicle_state& v, const object_class& c)
{
    const float f = std::fabs(flow_velocity[2]);
    const float g = std::fabs(det_atan2(flow_velocity[1], f));
    const float m = std::fabs(0.25f * f * (0.25f + 3.0f * g));
    // Added before the early returns: noise decides how far others can sense the vehicle, so it
    // must not depend on whether bubbles appear. A flow of 40 straight along the axis gives 0.25 *
    // 40 * 0.25 = 2.5.
    v.noise += c.flow_noise_factor * m;
    const int32_t k = trunc_i32(m);
    if (k <= 0)
        return;
    int32_t n = rand_int2(k);
    if (n <= 0)
        return;
    world_segment_count = 0;
    object_segments_world(object, &world_segment_count, world_segments);
    int32_t e = world_segment_count;
    if (e > SEGMENT_MAX)
        e = SEGMENT_MAX;
    // Without emitter segments no bubble is drawn and no per-bubble random draws are made.
    if (e <= 0)
        return;
    // More bubbles than the particle pool holds would all be refused: the loop stops there.
    if (n > PARTICLE_CAPACITY)
        n = PARTICLE_CAPACITY;
    for (int32_t b = 0; b < n; ++b) {
        // Draws in this order (the stream is cosmetic): segment, t, size, velocity x, y, z, life.
        int32_t s = rand_int2(e);
        if (s < 0 || s >= e)
            s = 0;
        const float t = rand_float2(1.0f);
        const float* end0 = &world_segments[6 * s];
        const float* end1 = end0 + 3;
        // A random point on the segment; its ends are relative to the object's position, which is
        // added here.
        const float px = end1[0] * (1.0f - t) + end0[0] * t + o.x;
        const float py = end1[1] * (1.0f - t) + end0[1] * t + o.y;
        const float pz = end1[2] * (1.0f - t) + end0[2] * t + o.z;
        const float size = rand_float2(4.0f) + 2.0f;
        const float bvx = o.vx + (rand_float2(2.0f) - 1.0f);
        const float bvy = o.vy + (rand_float2(2.0f) - 1.0f);
        const float bvz = o.vz + (rand_float2(2.0f) - 1.0f);
        const int32_t life = rand_int2(100) + 10;
        particle_spawn(px, py, pz, size, 0.0f, 0.0f, bvx, bvy, bvz, 0.0f, 0.0f, 0.0f, 201, life);
    }
}


// The steering half of vehicle_fire_weapons with the speed factor k.
void steering(float k)
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;
    const float a = float(v.controls[0]) / 127.0f;
    const float b = float(v.controls[1]) / 127.0f;
    // The turn control both rolls and yaws, while controls[2] below yaws without rolling.
    spin_next[2] -= c.roll_rate * a * k;
    spin_next[1] += a * k * c.yaw_rate;
    spin_next[0] += c.pitch_rate * b * k;
    spin_next[1] += (float(v.controls[2]) / 127.0f) * k * c.yaw_rate;

    // Bank turns: at zero roll the turn control adds only yaw, and at a quarter turn of roll cr is
    // 0 and the effect moves to pitch. The factor q fades it out as the nose nears vertical.
    const float s = std::fabs(det_sin(a));
    const float q = std::fabs(det_cos(o.pitch));
    const float sr = det_sin(o.roll), cr = det_cos(o.roll);
    spin_next[1] += q * cr * det_sin(a) * k * c.bank_turn_gain;
    spin_next[0] += std::fabs(sr) * k * c.bank_turn_gain * s * q;
    if (c.bank_yaw_gain != 0.0f)
        spin_next[1] += cr * sr * k * c.bank_yaw_gain * s * q;
    if (c.bank_pitch_gain != 0.0f) {
        const float h = sr * sr * k * c.bank_pitch_gain * s * q;
        // A product of 0 takes the subtraction, but then s or sr is 0 and so is h.
        if (a * o.roll > 0.0f)
            spin_next[0] += h;
        else
            spin_next[0] -= h;
    }

    const float* right = &cur_axes[0];
    const float* up = &cur_axes[3];
    const float* fwd = &cur_axes[6];
    const int8_t throttle_control = v.controls[5];
    if (v.toggles & TG_ENGINE) {
        // Costs 16 energy per whole unit of force, so 3.7 costs 48 and less than 1 costs nothing.
        // Energy is read again on each call: if the strafe uses it up, the lift already gets only
        // a tenth.
        auto thrust = [&o, &v](float f, const float* axis) {
            if (f == 0.0f)
                return;
            if (v.energy <= 0)
                f = f * 0.1f;
            o.vx += f * axis[0];
            o.vy += f * axis[1];
            o.vz += f * axis[2];
            v.energy = saturate_add(v.energy, -16 * abs_trunc(f));
        };
        thrust(float(v.controls[3]) * c.strafe_thrust / 127.0f, right);
        thrust(-float(v.controls[4]) * c.lift_thrust / 127.0f, up);
        if (throttle_control != 0)
            v.throttle -= float(throttle_control) * c.throttle_rate / 127.0f;
        else
            v.throttle = v.throttle * c.throttle_decay;
        // An empty vehicle can still crawl, at a tenth of its throttle range.
        if (v.energy <= 0) {
            const float hi = 0.1f * c.max_throttle, lo = 0.1f * c.min_throttle;
            if (v.throttle > hi)
                v.throttle = hi;
            else if (v.throttle < lo)
                v.throttle = lo;
        } else {
            if (v.throttle > c.max_throttle)
                v.throttle = c.max_throttle;
            else if (v.throttle < c.min_throttle)
                v.throttle = c.min_throttle;
        }
        // Throttle and speed move towards each other: throttle 10, speed 6 and gain 0.25 give f =
        // 1, which adds 1 to the velocity and leaves throttle 9.
        const float f = (v.throttle - v.speed) * c.thrust_gain;
        v.throttle = v.throttle - f;
        o.vx += f * fwd[0];
        o.vy += f * fwd[1];
        o.vz += f * fwd[2];
        // Integer division: a throttle of 20 costs 2 energy per tick, one below 8 costs none.
        v.energy = saturate_add(v.energy, -(abs_trunc(v.throttle) / 8));
    } else {
        v.throttle = v.throttle * c.throttle_decay;
    }
    // Works with the engine off too and uses no energy. Requiring more speed than one braking step
    // keeps the brake from driving the vehicle backwards.
    if (v.speed > c.brake && throttle_control > 0) {
        o.vx -= c.brake * fwd[0];
        o.vy -= c.brake * fwd[1];
        o.vz -= c.brake * fwd[2];
    }
}

} // namespace

// Does at most one change per call: after leaving a region (-2) a new one is searched for only in
// the next call. region_class_count goes up on entry and down on exit, so region must not be
// changed elsewhere without adjusting it. Where boxes overlap the first one wins, and a point on a
// box face is outside.
int32_t object_region_step(game_object& o)
{
    auto holds = [&o](const region_box& b) {
        return b.min[0] < o.x && o.x < b.max[0] && b.min[1] < o.y && o.y < b.max[1] && b.min[2] < o.z &&
               o.z < b.max[2];
    };
    if (o.region == 255) {
        for (int r = 0; r < region_count && r < REGION_CAPACITY; ++r)
            if (holds(region_boxes[r])) {
                o.region = uint8_t(r);
                ++region_class_count[r][o.class_code];
                return r;
            }
        return -1;
    }
    if (o.region < REGION_CAPACITY && o.region < region_count && holds(region_boxes[o.region]))
        return o.region;
    if (o.region < REGION_CAPACITY)
        --region_class_count[o.region][o.class_code];
    o.region = 255;
    return -2;
}

// Needs flow_velocity and spin_next from the same tick. Steering grows with flow along the
// vehicle: factor 0.5 at rest, 0.7 at 20, full at 50 and above.
void vehicle_fire_weapons()
{
    float k = std::fabs(0.01f * flow_velocity[2]) + 0.5f;
    // Negated so that NaN also becomes 1.
    if (!(k < 1.0f))
        k = 1.0f;
    vehicle_weapons_fire();
    steering(k);
}

int vehicle_update(int32_t object)
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;

    if (v.armor <= 0)
        return 1;
    if (v.energy <= 0) {
        v.energy = 0;
        // The engine toggle stays set, as steering only weakens thrust without energy.
        v.toggles &= uint8_t(~(TG_REPAIR | TG_SONAR | TG_LAMPS));
        o.glow_mask = 0;
    }
    v.noise = 0.0f;
    if (v.toggles & TG_SONAR)
        v.noise += c.sonar_noise;
    // Repair stops below an eighth of full energy, so it cannot drain the vehicle completely.
    if (v.armor < c.max_armor && (v.toggles & TG_REPAIR) && c.repair_rate > 0 && v.energy >= c.max_energy / 8 &&
        v.energy >= c.repair_energy) {
        v.armor = v.armor + c.repair_rate < c.max_armor ? v.armor + c.repair_rate : c.max_armor;
        v.energy -= c.repair_energy;
    }
    // Placed after noise and repair, which therefore also work while docked.
    if (v.state & VS_DOCKED)
        return vehicle_docked_tick();

    world_hull_count = 0;
    // Applied before the flow is measured, so drag acts on the sinking as well.
    o.vy -= c.sink_rate;
    axes_from_angles(cur_axes, pose_of(o));
    for (weapon_slot& s : v.slots)
        if (s.reload != 0)
            --s.reload;

    target_upkeep(o, v, c);
    flow_update(o);
    v.speed = flow_velocity[2];

    // Starts from the damped old spin plus the push of the current; later steps add to it, and it
    // reaches the object only after steering.
    spin_next[0] = o.spin_pitch * c.spin_damping[0] + 20.0f * c.spin_response[0] * water_current.x;
    spin_next[1] = o.spin_yaw * c.spin_damping[1] + 20.0f * c.spin_response[1] * water_current.y;
    spin_next[2] = o.spin_roll * c.spin_damping[2] + 20.0f * c.spin_response[2] * water_current.z;

    if (v.toggles & TG_ENGINE)
        v.noise += std::fabs(v.throttle) * c.engine_noise_factor + c.engine_idle_noise;
    engine_sound(o, v);
    terrain_sample(o, v);

    collided_before = v.collided;
    v.collided = 0;
    if (terrain_touches_object() == 1)
        terrain_collide();
    // Feedback needs contact in two ticks running, and only for the viewed object.
    if (object == view_object && v.collided && collided_before)
        sim_out_force_feedback(1, 0, 0, 0);
    if (!v.collided)
        sim_out_sound_stop(14, uint32_t(o.serial) * 16 + 4);

    depth_damage(o, v, c);

    const float dx = c.linear_drag[0] * flow_velocity[0], dy = c.linear_drag[1] * flow_velocity[1],
                dz = c.linear_drag[2] * flow_velocity[2];
    // Drag is computed per vehicle axis and turned back into world axes by the rows of cur_axes.
    o.vx -= dx * cur_axes[0] + dy * cur_axes[3] + dz * cur_axes[6];
    o.vy -= dx * cur_axes[1] + dy * cur_axes[4] + dz * cur_axes[7];
    o.vz -= dx * cur_axes[2] + dy * cur_axes[5] + dz * cur_axes[8];

    bubbles(object, o, v, c);

    // For vehicles these two aim fields shape a roll moment: aim_yaw_max is its strength and
    // aim_pitch_max the roll angle where it vanishes. It fades as the nose nears vertical.
    spin_next[2] += c.aim_yaw_max * std::fabs(det_cos(o.pitch)) * det_sin(o.roll - c.aim_pitch_max);

    o.x += o.vx, o.y += o.vy, o.z += o.vz;
    spawn_point_warp();
    nearest_dock_find();

    if (v.toggles & TG_AUTOPILOT) {
        // Toggles the low byte every 20 ticks and keeps the high byte; the unsigned cast keeps the
        // remainder meaningful for a negative tick.
        if (uint32_t(sim_tick) % 20 == 0)
            o.glow_mask = uint16_t((o.glow_mask & 0xff00) | ((o.glow_mask & 0x00ff) ? 0 : 0xff));
    } else {
        o.glow_mask = 0;
    }

    if (v.effects)
        hit_effects_apply();

    vehicle_fire_weapons();
    if (v.energy < 0)
        v.energy = 0;

    o.spin_pitch = spin_next[0];
    o.spin_yaw = spin_next[1];
    o.spin_roll = spin_next[2];
    object_turn_integrate(o);

    // A soft border: velocity changes by 3 per tick until the vehicle is back inside, and the
    // position is never clamped.
    if (o.x < -WORLD_EDGE)
        o.vx += 3.0f;
    if (o.x > WORLD_EDGE)
        o.vx -= 3.0f;
    if (o.z < -WORLD_EDGE)
        o.vz += 3.0f;
    if (o.z > WORLD_EDGE)
        o.vz -= 3.0f;

    o.light_switch = (v.toggles & TG_LAMPS) ? 1 : 0;
    // Comes last so that every noise source of this tick is included; 250 noise gives a mark of 2.
    sonar_mark_add(o.x, o.y, o.z, trunc_i32(v.noise * 0.01f));
    // Reports the loss in the tick that caused it, since the next call returns 1 at the top.
    if (v.armor <= 0)
        mission_event(12, -1, object, 0);
    return 0;
}

int vehicle_docked_tick()
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    if (v.armor <= 0)
        return 1;
    if (v.effects)
        hit_effects_apply();
    o.light_switch = (v.toggles & TG_LAMPS) ? 1 : 0;
    if (uint32_t(sim_tick) % 10 == 0)
        o.glow_mask = uint16_t((o.glow_mask & 0xff00) | ((o.glow_mask & 0x00ff) ? 0 : 0xff));
    // target_upkeep does not run while docked, so the serial is checked here before the lock count
    // is given back.
    if ((v.lock & 1) && o.target >= 0 && o.target < OBJECT_CAPACITY &&
        objects[o.target].serial == o.target_serial)
        locked_on_fall(vehicle_of(objects[o.target]));
    o.target = -1;
    v.lock = 0;
    v.target_delta[0] = v.target_delta[1] = 0.0f;
    engine_sound(o, v);
    terrain_sample(o, v);
    return 0;
}
