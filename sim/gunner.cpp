// The stationary gunner of a turret or gun, and the escape capsule of a player who ejected.
#include "sim/ai.h"
#include "sim/combat.h"
#include "sim/control.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>

namespace {

constexpr uint8_t PF_CAPSULE = 0x10;
constexpr float GUN_REACH = 2560.0f;

inline pose pose_of(const game_object& o) { return {o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

const object_class& class_row_of(const game_object& o)
{
    return object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
}

bool valid_object(int32_t i) { return i >= 0 && i < OBJECT_CAPACITY; }
bool live_object(int32_t i) { return valid_object(i) && (objects[i].flags & OF_LIVE); }

// A control deflection of +-a. An authority of -128 (restored games) would wrap when negated.
int8_t deflect(int a) { return int8_t(a > 127 ? 127 : a < -127 ? -127 : a); }

// The log's count, bounded by the log (restored games could carry any count).
int32_t event_count()
{
    const int32_t n = mission_event_count;
    return n < 0 ? 0 : n > MISSION_EVENT_LOG_MAX ? MISSION_EVENT_LOG_MAX : n;
}

// A hit or fire record on the gun or its carrier whose shooter is a piloted vehicle of that pilot
// id becomes the gun's target.
void gunner_react(int32_t own)
{
    const int32_t parent = cur_object->parent;
    for (int32_t k = 0; k < event_count(); ++k) {
        const mission_event_record& e = mission_event_log[k];
        if (e.type != 1 && e.type != 2 && e.type != 7 && e.type != 8)
            continue;
        // A gun without a carrier (parent -1) does not answer records whose other is -1 (a shot
        // fired without a target).
        if (e.other != own && !(parent >= 0 && e.other == parent))
            continue;
        const vehicle_state* sv = live_vehicle_record(e.object);
        if (!sv || (objects[e.object].kind & OK_VEHICLE_UPDATE) == 0 || sv->pilot < 0 || sv->pilot >= pilot_count)
            continue;
        if (pilots[sv->pilot].slot_or_id == e.value)
            set_object_target(own, e.object);
    }
}

// One candidate of object_list per tick: a closer enemy in reach becomes the target (index only).
void gunner_scan(int32_t own, const vehicle_state& v)
{
    const int32_t n = object_count;
    if (n <= 0)
        return;
    pilot& pl = *cur_pilot;
    int32_t pos = int32_t(pl.words[2]) + 1;
    // A scan position outside the list (restored games) starts again at 0.
    if (pos < 0 || pos >= n)
        pos = 0;
    pl.words[2] = uint32_t(pos);
    const int32_t i = object_list[pos];
    if (!valid_object(i) || i == own)
        return;
    const game_object& o = *cur_object;
    const game_object& c = objects[i];
    const bool vehicle = c.kind & OK_VEHICLE_UPDATE, structure = c.kind & OK_STRUCTURE;
    if (!vehicle && !structure)
        return;
    if (c.class_code == 31 || c.class_code == 65 || c.class_code == 66 || (c.flags & OF_HIDDEN) || i == o.parent)
        return;
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES)) {
        if (((c.class_code ^ o.class_code) & 1) == 0)
            return;
    } else if (c.class_code == o.class_code) {
        return;
    }
    const float dx = c.x - o.x, dy = c.y - o.y, dz = c.z - o.z;
    const float d2 = dx * dx + dy * dy + dz * dz;
    if (o.target != -1 && !(d2 <= v.target_delta[2] * v.target_delta[2]))
        return;
    bool take = d2 < GUN_REACH * GUN_REACH;
    if (!take) {
        float r = 0.0f;
        if (vehicle) {
            if (const vehicle_state* cv = live_vehicle_record(i))
                r = cv->noise;
        } else if (c.record >= 0 && c.record < structure_count) {
            r = structures[c.record].signature;
        }
        r = r / cur_class->sensor_divisor;
        take = d2 < r * r;
    }
    if (take)
        cur_object->target = i;
}

} // namespace

int32_t gunner_controller()
{
    pilot& pl = *cur_pilot;
    // Gone: no object, a stale serial, or (restored games) an object that is no live vehicle.
    vehicle_state* vp = live_vehicle_record(pl.object);
    if (!vp || objects[pl.object].serial != pl.object_serial)
        return 1;
    const int32_t own = pl.object;
    cur_object = &objects[own];
    cur_vehicle = vp;
    cur_class = &object_class_table[cur_object->subtype < CLASS_ROWS ? cur_object->subtype : 0];
    game_object& o = *cur_object;
    vehicle_state& v = *vp;
    axes_from_angles(cur_axes, pose_of(o));
    v.buttons = 0;

    gunner_react(own);
    // The carrier's target is taken over; an index outside the pool (restored games) is not.
    if (valid_object(o.parent) && valid_object(objects[o.parent].target))
        o.target = objects[o.parent].target;
    gunner_scan(own, v);

    const int a = pl.authority;
    if (o.target == -1) {
        v.controls[0] = int8_t(o.spin_yaw > 0.0f ? 32 : -32);
        v.controls[1] = int8_t(o.pitch < 0.1f ? 32 : -32);
        return 0;
    }
    if (!live_object(o.target)) {
        o.target = -1;
        return 0;
    }
    const game_object& t = objects[o.target];
    float d[3] = {t.x - o.x, t.y - o.y, t.z - o.z};
    const float dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A selected slot outside the ten (restored games) counts as empty.
    const int row = v.primary_slot < 10 ? weapon_slot_row(v.slots[v.primary_slot]) : 0;
    const float speed = weapon_class_table[row].speed;
    // A row without a launch speed (an empty slot) aims straight at the target.
    const float lead = speed > 0.0f ? dist / speed : 0.0f;
    float* td = v.target_delta;
    td[0] = (t.x + lead * t.vx) - (o.x + lead * o.vx);
    td[1] = (t.y + lead * t.vy) - (o.y + lead * o.vy);
    td[2] = (t.z + lead * t.vz) - (o.z + lead * o.vz);

    float r;
    if (t.kind & OK_VEHICLE_UPDATE)
        r = class_row_of(t).sonar_echo_range;
    else if ((t.kind & OK_STRUCTURE) && t.record >= 0 && t.record < structure_count)
        r = structures[t.record].echo;
    else {
        o.target = -1;
        return 0;
    }
    const uint8_t known = (o.class_code & 1) ? OF_KNOWN_ECO : OF_KNOWN_PRO;
    if ((t.flags & known) && r / dist <= cur_class->sensor_divisor) {
        o.target = -1;
        return 0;
    }

    points_rotate_inverse_pose(td, pose_of(o), 1);
    const float x = td[0], y = td[1], z = td[2];
    if (cur_class->half_extent[2] < z && z < GUN_REACH && std::fabs(x) < t.radius && std::fabs(y) < t.radius)
        v.buttons |= 0x01;
    const float az = std::fabs(z);
    const float X = x / az, Y = y / az;
    td[0] = X, td[1] = Y;
    float& xp = v.steering[1];
    float& yp = v.steering[2];
    if (z > 0.0f) {
        const float rx = (X - xp) / X, ry = (Y - yp) / Y;
        v.controls[0] = deflect(((rx > -0.04f && X > 0.0f) || (rx <= -0.04f && X < 0.0f)) ? a : -a);
        v.controls[1] = deflect(((ry > -0.04f && Y > 0.0f) || (ry <= -0.04f && Y < 0.0f)) ? a : -a);
        xp = X, yp = Y;
    } else {
        v.controls[0] = deflect(X > 0.0f ? a : -a);
        v.controls[1] = deflect(Y > 0.0f ? a : -a);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Escape capsule.

namespace {

bool valid_ship_type(int32_t c) { return (c >= 1 && c <= 24) || c == 31 || c == 32; }

// The player slot of the running pilot, -1 when none holds it.
int32_t slot_of_running_pilot()
{
    for (int32_t s = 0; s < PLAYER_SLOTS; ++s)
        if (player_slot_pilot[s] == pilot_loop_position)
            return s;
    return -1;
}

// Moves the object's live and region counts to a new class code.
void recode(game_object& ob, uint8_t code)
{
    if (ob.region != 255) {
        if (ob.region < REGION_CAPACITY)
            --region_class_count[ob.region][ob.class_code];
        ob.region = 255;
    }
    --class_live_count[ob.class_code];
    ob.class_code = code;
    ++class_live_count[code];
}

// The player's new vehicle at a spawn point. False (nothing changed but the spawn-point draw)
// when no slot holds the pilot, the slot's ship type names no class or the pools are full: the
// capsule then tries again next tick.
bool capsule_respawn()
{
    const int32_t cap = int32_t(cur_object - objects);
    const int32_t s = slot_of_running_pilot();
    if (s < 0 || !valid_ship_type(player_ship_type[s]) || object_count >= OBJECT_CAPACITY ||
        vehicle_count >= VEHICLE_CAPACITY)
        return false;
    // The same pick as a player's join: with no spawn point the map centre is used, without a draw
    // (an index past the table would read a stale entry).
    const int32_t k = spawn_point_pick();
    float x = 0.0f, z = 0.0f;
    int8_t layer = -1;
    if (k >= 0) {
        const spawn_point& sp = spawn_points[k];
        x = (sp.cell_x - 127.5f) * 320.0f;
        z = (127.5f - sp.cell_y) * 320.0f;
        layer = int8_t(sp.flags & 3);
    }
    const float y = terrain_height_at(layer, x, z) + 500.0f;
    const int32_t o = object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(player_ship_type[s]), 0, 0, 1);
    vehicle_state* nv = live_vehicle_record(o);
    if (!nv)
        return false;

    cur_vehicle->pilot = -1;
    cur_object->flags &= uint8_t(~OF_LIVE);
    game_object& ob = objects[o];
    if (cap == view_object) {
        view_object = player_object = o;
        view_object_serial = player_object_serial = ob.serial;
        camera_mode = 1;
    }
    pilot& pl = *cur_pilot;
    nv->pilot = pilot_loop_position;
    pl.flags &= uint8_t(~PF_CAPSULE);
    pl.object = o;
    pl.object_serial = ob.serial;
    vehicle_initial_loadout(o);
    nv->toggles |= TG_SONAR;
    nv->spawn_point = k + 1;
    if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
        recode(ob, uint8_t(s + 1));
        sim_out_texture_reload(s + 1);
    }
    if (o == view_object)
        sim_out_force_feedback(1, 0, 0, 0);
    return true;
}

} // namespace

void capsule_pilot()
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    pilot& pl = *cur_pilot;
    steer_begin();
    steer_add(500.0f * cur_axes[6], 500.0f * cur_axes[7], 500.0f * cur_axes[8], 500.0f);
    obstacle_scan();
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && base_count > 0) {
        // A side whose base command names no base record (wrecked, or restored games) adds nothing.
        const int32_t b = dock_base(sides[o.class_code & 1].words[7]);
        if (b >= 0) {
            const float* d = bases[b].dock_point;
            steer_add(d[0] - o.x, d[1] - o.y + cur_class->half_extent[1], d[2] - o.z, 500.0f);
        }
    }
    obstacle_avoid();
    steer_resolve(0.0f);

    // A pilot id outside the slots (restored games) has no input record to average in.
    if (pl.controller_kind == 0 && !frame_in_progress && pl.slot_or_id >= 0 && pl.slot_or_id < PLAYER_SLOTS) {
        const input_record& r = current_input[pl.slot_or_id];
        for (int a = 0; a < 2; ++a) {
            const int c = v.controls[a];
            const int m = c + (int(r.axis[a]) - c) / 2;
            // -128 (possible on the wire) is the end of the control range, -127.
            v.controls[a] = int8_t(m < -127 ? -127 : m);
        }
    }

    // A life at or below 0 before the decrement (restored games) counts as run out, so that the
    // capsule cannot count on for ever.
    if (--o.life > 0)
        return;
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && base_count > 0) {
        mission_end_request = 1;
        return;
    }
    // Full pools or no slot for the pilot: the capsule keeps one tick of life and tries again.
    if (!capsule_respawn())
        o.life = 1;
}
