// The docking autopilot: flies the current vehicle to the dock point of its target dock (a base
// command entered from the front, a docking bay entered from above), reserves a free dock and holds
// off while another vehicle has it. The dock itself (structure_update) captures the vehicle.
#include "sim/ai.h"
#include "sim/pending.h"
#include "sim/sim.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t DF_OCCUPIED = 0x01, DF_CLOSING = 0x04, DF_AT_END = 0x08, DF_OUT_OF_SERVICE = 0x10,
                  DF_FRONT_ENTRY = 0x80;
constexpr float RESERVE_REACH = 4800.0f, HOLD_DISTANCE = 3200.0f;

// The base record of a dock object; nullptr when the index or a link on the way is outside its pool.
base_record* dock_record(int32_t dock)
{
    if (dock < 0 || dock >= OBJECT_CAPACITY)
        return nullptr;
    const game_object& d = objects[dock];
    if (!(d.kind & OK_STRUCTURE) || d.record < 0 || d.record >= structure_count)
        return nullptr;
    const int32_t b = structures[d.record].base;
    return b >= 0 && b < base_count ? &bases[b] : nullptr;
}

pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

} // namespace

void docking_approach()
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;
    const int32_t own = int32_t(cur_object - objects);
    const float hy = c.half_extent[1], hz = c.half_extent[2], r = o.radius;

    if ((v.state & VS_DOCKED) || v.dock_target == -1) {
        v.toggles &= uint8_t(~TG_AUTOPILOT);
        return;
    }
    // A target that is no dock with a base record (a bad index from an order or a snapshot) is a
    // lost target: the autopilot lets go as it does without one.
    base_record* bp = dock_record(v.dock_target);
    if (!bp) {
        v.toggles &= uint8_t(~TG_AUTOPILOT);
        return;
    }
    base_record& b = *bp;
    if (b.dock_flags & DF_OUT_OF_SERVICE) {
        b.dock_flags &= uint8_t(~DF_OCCUPIED);
        v.toggles &= uint8_t(~TG_AUTOPILOT);
        return;
    }
    const game_object& d = objects[v.dock_target];

    v.toggles |= TG_ENGINE;
    v.buttons = 0;
    std::memset(v.controls, 0, sizeof v.controls);
    steer_begin();
    obstacle_scan();

    const bool taken = (b.dock_flags & DF_OCCUPIED) && b.occupant != own;
    if (!taken && v.dock_candidate == v.dock_target && v.dock_distance < RESERVE_REACH) {
        b.dock_flags = uint8_t((b.dock_flags | DF_OCCUPIED) & ~(DF_CLOSING | DF_AT_END));
        b.occupant = own;
    }

    float g[3] = {b.dock_point[0] - o.x, b.dock_point[1] - o.y + hy, b.dock_point[2] - o.z};
    const float dist = taken ? fast_distance(g[0], g[1], g[2]) : 0.0f;
    float gl[3] = {g[0], g[1], g[2]};
    points_rotate_inverse_pose(gl, pose_of(d), 1);

    const float a = b.dock_radius;
    const bool front = b.dock_flags & DF_FRONT_ENTRY;
    float e[3] = {0.0f, 0.0f, 0.0f};
    if (front)
        e[2] = -(hz + 0.7f * a);
    else
        e[1] = 0.5f * a;
    points_rotate_by_pose(e, pose_of(d), 1);
    // The entry point relative to the current object, hy added to its y.
    const float entry[3] = {b.dock_point[0] + e[0] - o.x, b.dock_point[1] + e[1] - o.y + hy,
                            b.dock_point[2] + e[2] - o.z};
    const float weight = taken ? dist - r - HOLD_DISTANCE : 500.0f;
    const bool obstacle_is_dock = int32_t(cur_pilot->words[PW_OBSTACLE]) == v.dock_target;
    auto face_dock = [&] {
        aim_point[0] = g[0], aim_point[1] = g[1], aim_point[2] = g[2];
        aim_active = 1;
    };

    if (front) {
        gl[2] -= hz + 0.8f * a;
        if (taken && dist < HOLD_DISTANCE) {
            face_dock();
        } else if (std::fabs(gl[0]) < 500.0f && std::fabs(gl[1]) < 300.0f && gl[2] < 0.0f) {
            steer_add(entry[0], entry[1], entry[2], 0.0f);
            face_dock();
        } else {
            steer_add(entry[0], entry[1], entry[2], weight);
            if (!obstacle_is_dock)
                obstacle_avoid();
        }
        steer_resolve(2.0f * r);
        return;
    }

    gl[1] += b.size;
    if (!(b.dock_flags & DF_CLOSING) && std::fabs(gl[0]) < 50.0f && std::fabs(gl[2]) < 50.0f && gl[1] > 0.0f) {
        obstacle_avoid();
    } else if (taken && dist < HOLD_DISTANCE) {
        obstacle_avoid();
    } else {
        steer_add(entry[0], entry[1], entry[2], weight);
        if (!obstacle_is_dock)
            obstacle_avoid();
    }
    steer_resolve(2.0f * r);
}
