// State hash of the simulation: everything that decides the next tick, in pool order. Particles,
// the second random stream and render-only fields (meshes, light radius, glow) are left out.
#include "sim/mission.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cstring>

namespace {
struct hasher {
    uint64_t h = 14695981039346656037ull;
    void bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    template <typename T> void v(const T& x) { bytes(&x, sizeof x); }
};
} // namespace

uint64_t sim_state_hash()
{
    hasher h;
    h.v(rand_seed);
    h.v(serial_counter);
    h.v(sim_tick);
    h.v(object_count);
    h.bytes(object_list, sizeof object_list);
    for (int k = 0; k < object_count; ++k) {
        const game_object& o = objects[object_list[k]];
        const float fs[] = {o.x, o.y, o.z, o.pitch, o.yaw, o.roll, o.vx, o.vy, o.vz, o.spin_pitch, o.spin_yaw,
                            o.spin_roll, o.radius, o.attach_offset[0], o.attach_offset[1], o.attach_offset[2],
                            o.attach_dir[0], o.attach_dir[1], o.attach_dir[2]};
        const int32_t is[] = {o.life, o.serial, o.record, o.target, o.target_serial, o.list_slot, o.parent};
        const uint8_t bs[] = {o.class_code, o.subtype, o.flags, o.kind, o.child_count, o.reserved, o.group,
                              o.region, o.light_switch};
        h.bytes(fs, sizeof fs);
        h.bytes(is, sizeof is);
        h.bytes(bs, sizeof bs);
    }
    h.v(vehicle_count);
    h.bytes(vehicles, sizeof(vehicle_state) * size_t(vehicle_count));
    h.v(pilot_count);
    for (int p = 0; p < pilot_count; ++p) {
        const pilot& pl = pilots[p];
        const uint8_t bs[] = {pl.controller_kind, pl.flags, pl.reserved, uint8_t(pl.authority), pl.class_code,
                              pl.order_kind, pl.order_status};
        const int32_t is[] = {pl.slot_or_id, pl.object, pl.object_serial, pl.order_target, pl.order_target_serial};
        h.bytes(bs, sizeof bs);
        h.bytes(is, sizeof is);
        h.bytes(pl.words, sizeof pl.words);
        h.bytes(pl.point_a, sizeof pl.point_a);
        h.bytes(pl.point_b, sizeof pl.point_b);
        h.bytes(pl.task, sizeof pl.task);
        h.bytes(pl.unit_state, sizeof pl.unit_state);
    }
    h.v(structure_count);
    h.bytes(structures, sizeof(structure_record) * size_t(structure_count));
    h.v(base_count);
    h.bytes(bases, sizeof(base_record) * size_t(base_count));
    h.bytes(sides, sizeof sides);
    h.bytes(class_live_count, sizeof class_live_count);
    h.v(region_count);
    h.bytes(region_boxes, sizeof(region_box) * size_t(region_count < REGION_CAPACITY ? region_count : 0));
    h.bytes(region_class_count, sizeof region_class_count);
    h.v(group_count);
    h.bytes(group_live_count, sizeof group_live_count);
    h.bytes(player_slot_pilot, sizeof player_slot_pilot);
    // A slot without a pilot keeps the tables of its last player on the peers that saw them (session
    // data: the snapshot carries only the slots with a pilot, and the simulation reads nothing of an
    // empty slot until a join sets them again), so only the slots with a pilot are hashed.
    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        if (player_slot_pilot[s] == -1)
            continue;
        h.v(player_ship_type[s]);
        h.v(player_color[s]);
        h.bytes(player_name[s], sizeof player_name[s]);
        h.v(player_score[s]);
        h.v(player_kills[s]);
        h.v(player_join_tick[s]);
    }
    h.v(world_mission);
    // The mission script's state: its words, clock, markers and countdown, and its end request.
    h.bytes(mission_state, sizeof mission_state);
    h.v(mission_seconds);
    h.v(mission_tick_countdown);
    h.bytes(mission_markers, sizeof mission_markers);
    h.v(mission_countdown);
    h.v(mission_end_request);
    h.v(pause_flag);
    h.v(game_over);
    h.v(water_current);
    // The last tick's event log, which the next tick's controllers read.
    const int32_t logged = mission_event_count < 0 ? 0 : mission_event_count > MISSION_EVENT_LOG_MAX ? MISSION_EVENT_LOG_MAX : mission_event_count;
    h.v(logged);
    h.bytes(mission_event_log, sizeof(mission_event_record) * size_t(logged));
    return h.h;
}
