// Docks of base commands and docking bays (opening, capture, draw-in, hangar and platform, launch
// release) and the glide of a structure being set in place.
#include "detmath/convert.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr uint8_t DF_OCCUPIED = 0x01, DF_HOLDING = 0x02, DF_CLOSING = 0x04, DF_AT_END = 0x08,
                  DF_OUT_OF_SERVICE = 0x10, DF_FRONT_ENTRY = 0x80;

// Energy sums wrap as 32-bit integers do (no overflow trap on stored values).
int32_t add_wrap(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

pilot* pilot_of(const vehicle_state& v) { return v.pilot >= 0 && v.pilot < pilot_count ? &pilots[v.pilot] : nullptr; }

void bind_current(int32_t o)
{
    cur_object = &objects[o];
    cur_vehicle = &vehicles[objects[o].record];
    cur_class = &object_class_table[objects[o].subtype < CLASS_ROWS ? objects[o].subtype : 0];
}

// The docking phases of the vehicle and its pilot are dropped.
void phases_clear(vehicle_state& v)
{
    v.state &= uint8_t(~(VS_BAY | VS_HANGAR));
    if (pilot* p = pilot_of(v))
        p->flags &= uint8_t(~0x06);
}

// A side stock word of class code `code`; nullptr where the 63-word record has none.
int32_t* side_stock(int side, int32_t code)
{
    return code >= 0 && 13 + code <= 62 ? &sides[side].words[13 + code] : nullptr;
}

// The first tick at the end of the draw-in: a base command takes the vehicle into its hangar, a
// docking bay keeps it on its platform. Other dock codes (none is made with a base record) complete
// nothing.
void docking_complete(base_record& b, const game_object& d, int32_t vo)
{
    game_object& ob = objects[vo];
    vehicle_state& v = vehicles[ob.record];
    pilot* p = pilot_of(v);
    if (d.class_code == 51 || d.class_code == 52) {
        const int side = d.class_code == 51 ? 1 : 0;
        if (p)
            p->flags = uint8_t((p->flags & ~0x01) | 0x06 | side);
        if (ob.class_code >= 1 && ob.class_code <= 6) {
            ob.flags |= OF_HIDDEN | OF_PASS;
        } else if (p && p->order_status == 2) { // without a pilot (no order status) it stays
            // Codes and cargo roles without a stock word (13 + code above 62) go back to no stock.
            if (int32_t* w = side_stock(side, ob.class_code))
                ++*w;
            p->object = -1;
            v.pilot = -1;
            p = nullptr;
            b.energy = add_wrap(b.energy, add_wrap(v.resource_load, v.energy));
            v.resource_load = 0;
            if (v.cargo_role != 0)
                if (int32_t* w = side_stock(side, v.cargo_role))
                    ++*w;
            ob.flags |= OF_HIDDEN | OF_PASS;
            ob.flags &= uint8_t(~OF_LIVE);
            v.state &= uint8_t(~VS_DOCKED);
        } else {
            b.energy = add_wrap(b.energy, v.resource_load);
            v.resource_load = 0;
            ob.flags |= OF_HIDDEN | OF_PASS;
        }
        v.state |= VS_BAY | VS_HANGAR;
        if (p)
            p->flags |= 0x06;
        // The side's base record index comes from the side record (snapshots): range-checked.
        const int32_t sb = sides[side].words[0];
        if (sb >= 0 && sb < base_count)
            bases[sb].dock_flags &= uint8_t(~(DF_OCCUPIED | DF_HOLDING));
        mission_event(9, vo, -1, 0);
    } else if (d.class_code == 66) {
        v.state |= VS_BAY;
        if (p)
            p->flags |= 0x04;
    }
}

} // namespace

void dock_sound_at(uint32_t id, uint32_t key, float x, float y, float z)
{
    const camera_record& c = *camera_current;
    float d[3] = {x - c.x, y - c.y, z - c.z};
    points_rotate_inverse_pose(d, pose{c.x, c.y, c.z, c.pitch, c.yaw, c.roll}, 1);
    const int64_t sum = std::llabs(int64_t(trunc_i32(d[0]))) + std::llabs(int64_t(trunc_i32(d[1]))) +
                        std::llabs(int64_t(trunc_i32(d[2]))) + 1;
    sim_out_sound_play(id, key, uint32_t(10000 / sum), d[0], d[1], d[2], 0, 1.0f);
}

void structure_update(int32_t n)
{
    if (n < 0 || n >= base_count)
        return;
    base_record& b = bases[n];
    const int32_t di = b.object;
    // A base record whose dock object is not a structure with a record (outside input) is skipped.
    if (di < 0 || di >= OBJECT_CAPACITY || !(objects[di].kind & OK_STRUCTURE) || objects[di].record < 0 ||
        objects[di].record >= structure_count)
        return;
    const game_object& d = objects[di];
    const structure_record& s = structures[d.record];
    const bool front = b.dock_flags & DF_FRONT_ENTRY;

    if (s.hit_points <= 0) {
        b.dock_flags |= DF_OUT_OF_SERVICE;
        if (b.dock_flags & DF_OCCUPIED) {
            b.dock_flags &= uint8_t(~DF_OCCUPIED);
            // An occupant that is no vehicle any more has nothing to release.
            const int32_t vo = b.occupant;
            if (live_vehicle(vo)) {
                bind_current(vo);
                vehicle_state& v = vehicles[objects[vo].record];
                if (v.dock_target == di && (b.dock_flags & DF_HOLDING)) {
                    v.state &= uint8_t(~(VS_DOCKED | VS_BAY | VS_HANGAR));
                    if (pilot* p = pilot_of(v))
                        p->flags &= uint8_t(~0x06);
                    if (objects[vo].flags & OF_PASS)
                        objects[vo].flags &= uint8_t(~OF_LIVE);
                }
            }
        }
        return;
    }
    b.dock_flags &= uint8_t(~DF_OUT_OF_SERVICE);
    if (!(b.dock_flags & DF_OCCUPIED))
        b.dock_flags |= DF_CLOSING;

    if (b.dock_flags & DF_CLOSING) {
        if (b.size <= 0.0f) {
            b.dock_flags |= DF_AT_END;
        } else {
            const float old = b.size;
            b.size -= 4.0f;
            b.dock_flags &= uint8_t(~DF_AT_END);
            if (front && b.size < 800.0f && old >= 800.0f)
                dock_sound_at(24, uint32_t(d.serial) * 16, d.x, d.y, d.z);
        }
    } else if (front && b.size > 800.0f && !(b.dock_flags & DF_HOLDING)) {
        b.size = b.dock_radius;
        b.dock_flags |= DF_AT_END;
    } else if (b.size >= b.dock_radius) {
        b.dock_flags |= DF_AT_END;
    } else {
        b.size += 4.0f;
        b.dock_flags &= uint8_t(~DF_AT_END);
    }

    if (!(b.dock_flags & DF_OCCUPIED))
        return;
    const int32_t vo = b.occupant;
    // An occupant that is no live vehicle (removed, or a bad index from outside input) frees the
    // dock like one that went elsewhere.
    if (!live_vehicle(vo) || vehicles[objects[vo].record].dock_target != di) {
        b.occupant = -1;
        b.dock_flags &= uint8_t(~(DF_OCCUPIED | DF_HOLDING | DF_CLOSING));
        return;
    }
    bind_current(vo);
    game_object& ob = objects[vo];
    vehicle_state& v = vehicles[ob.record];
    const float half_y = cur_class->half_extent[1];

    if (v.toggles & TG_AUTOPILOT) {
        float r[3] = {b.dock_point[0] - ob.x, b.dock_point[1] - (ob.y - half_y), b.dock_point[2] - ob.z};
        points_rotate_inverse_pose(r, pose_of(d), 1);
        bool capture = false;
        if (front) {
            const float rz = r[2] - b.size;
            if (!(b.dock_flags & DF_CLOSING) && std::abs(r[0]) < 500.0f && std::abs(r[1]) < 300.0f && -b.size < rz &&
                rz < 0.0f) {
                b.size = rz + b.size;
                capture = true;
            }
        } else {
            const float ry = r[1] + b.size;
            if (!(b.dock_flags & DF_CLOSING) && std::abs(r[0]) < 50.0f && std::abs(r[2]) < 50.0f && 0.0f < ry &&
                ry < b.size) {
                b.size = b.size - ry;
                capture = true;
            }
        }
        if (capture) {
            b.dock_flags |= DF_HOLDING | DF_CLOSING;
            v.state |= VS_DOCKED;
            v.toggles &= uint8_t(~TG_AUTOPILOT);
            if (vo == view_object)
                sim_out_force_feedback(1, 0, 0, 0);
            return;
        }
    }
    if (!(b.dock_flags & DF_HOLDING))
        return;

    float t[3] = {0, 0, 0};
    if (front)
        t[2] = -b.size;
    else
        t[1] = b.size;
    points_rotate_by_pose(t, pose_of(d), 1);
    t[0] += b.dock_point[0], t[1] += b.dock_point[1], t[2] += b.dock_point[2];
    const float k = front ? 0.05f : 0.1f;
    ob.vx = (t[0] - ob.x) * k;
    ob.vy = (t[1] - (ob.y - half_y)) * k;
    ob.vz = (t[2] - ob.z) * k;
    ob.x += ob.vx, ob.y += ob.vy, ob.z += ob.vz;
    ob.spin_pitch = wrap_angle(d.pitch - ob.pitch) * 0.02f;
    if (front) {
        const float c = (b.dock_flags & DF_CLOSING) ? 0.0f : 3.1415927f;
        ob.spin_yaw = wrap_angle(d.yaw + c + 0.0001f - ob.yaw) * 0.02f;
        ob.spin_roll = wrap_angle(d.roll + 0.0001f - ob.roll) * 0.02f;
    } else {
        ob.spin_yaw = ob.spin_yaw * 0.98f;
        ob.spin_roll = wrap_angle(d.roll - ob.roll) * 0.02f;
    }
    ob.pitch += ob.spin_pitch, ob.yaw += ob.spin_yaw, ob.roll += ob.spin_roll;

    if (b.dock_flags & DF_CLOSING) {
        if (!(b.dock_flags & DF_AT_END)) {
            phases_clear(v);
            return;
        }
        if (v.state & (VS_BAY | VS_HANGAR))
            return;
        dock_sound_at(20, uint32_t(ob.serial) * 16 + 4, ob.x, ob.y, ob.z);
        docking_complete(b, d, vo);
        return;
    }

    phases_clear(v);
    bool clear;
    if (front) {
        const float dx = d.x - ob.x, dy = d.y - ob.y, dz = d.z - ob.z;
        const float reach = d.radius + ob.radius;
        clear = dx * dx + dy * dy + dz * dz > reach * reach;
    } else {
        clear = ob.y - d.y > d.radius + half_y + 100.0f;
    }
    if (!clear)
        return;
    b.size = 800.0f;
    b.dock_flags &= uint8_t(~(DF_OCCUPIED | DF_HOLDING));
    v.state &= uint8_t(~VS_DOCKED);
    v.dock_target = -1;
    ob.flags &= uint8_t(~(OF_PASS | OF_DESTROY_AT_ZERO));
    mission_event(10, vo, di, 0);
    if (vo == view_object)
        sim_out_force_feedback(1, 0, 0, 0);
}

void structure_glide(int32_t i)
{
    if (i < 0 || i >= OBJECT_CAPACITY)
        return;
    game_object& o = objects[i];
    const float dx = o.vx - o.x, dy = o.vy - o.y, dz = o.vz - o.z;
    const float l = fast_distance(dx, dy, dz);
    if (l < 2.0f) {
        o.x = o.vx, o.y = o.vy, o.z = o.vz;
        o.pitch = o.spin_pitch, o.yaw = o.spin_yaw, o.roll = o.spin_roll;
        o.vx = o.vy = o.vz = 0.0f;
        o.spin_pitch = o.spin_yaw = o.spin_roll = 0.0f;
        o.flags &= uint8_t(~OF_PASS);
        return;
    }
    const float t = 2.0f / l;
    o.x += dx * t, o.y += dy * t, o.z += dz * t;
    o.pitch += wrap_angle(o.spin_pitch - o.pitch) * t;
    o.yaw += wrap_angle(o.spin_yaw - o.yaw) * t;
    o.roll += wrap_angle(o.spin_roll - o.roll) * t;
}
