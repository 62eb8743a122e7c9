// Players joining and leaving, and vehicles launched from a hangar or a docking bay.
#include "detmath/convert.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cstdlib>

namespace {


bool valid_ship_type(int32_t c) { return (c >= 1 && c <= 24) || c == 31 || c == 32; }

// A sound at a world point, placed relative to the current camera; nearer sounds take priority.
void positional_sound(uint32_t id, uint32_t key, const game_object& at)
{
    const camera_record& c = *camera_current;
    float d[3] = {at.x - c.x, at.y - c.y, at.z - c.z};
    points_rotate_inverse_pose(d, pose{c.x, c.y, c.z, c.pitch, c.yaw, c.roll}, 1);
    const int64_t sum = std::llabs(int64_t(trunc_i32(d[0]))) + std::llabs(int64_t(trunc_i32(d[1]))) +
                        std::llabs(int64_t(trunc_i32(d[2]))) + 1;
    sim_out_sound_play(id, key, uint32_t(10000 / sum), d[0], d[1], d[2], 0, 1.0f);
}

void view_take(int32_t o)
{
    view_object = player_object = o;
    view_object_serial = player_object_serial = objects[o].serial;
    camera_mode = 1;
}

} // namespace

int32_t spawn_point_pick()
{
    const int32_t n = spawn_point_count < 0 ? 0 : spawn_point_count > 19 ? 19 : spawn_point_count;
    if (n <= 0)
        return -1;
    int32_t k = rand_int(n);
    // Wraps on k >= n so that the index stays inside the table.
    if (k == last_spawn_point && ++k >= n)
        k = 0;
    last_spawn_point = k;
    return k;
}

void player_respawn(int s)
{
    // The slot, its ship type (0 before the player's info arrived) and a second join of a slot that
    // still has its player pilot are outside input: refused and counted.
    if (s < 0 || s >= PLAYER_SLOTS || !valid_ship_type(player_ship_type[s])) {
        ++game_events_dropped;
        return;
    }
    const int32_t old = player_slot_pilot[s];
    if (old >= 0 && old < pilot_count && pilots[old].controller_kind == 0 && pilots[old].slot_or_id == s) {
        ++game_events_dropped;
        return;
    }
    const uint8_t ship = uint8_t(player_ship_type[s]);
    const bool deathmatch = game_flags & GAME_FLAG_MULTIPLAYER_RULES;
    int32_t p;
    int32_t k = 0;
    if (deathmatch) {
        k = spawn_point_pick();
        if (k >= 0) {
            const spawn_point& sp = spawn_points[k];
            p = spawn_unit(0, s, ship, 2, sp.flags & 3, sp.cell_x, 500.0f, sp.cell_y);
        } else {
            // A level without spawn points: the centre of the map, standing in no spawn point.
            p = spawn_unit(0, s, ship, 2, -1, 127.5f, 500.0f, 127.5f);
        }
    } else {
        p = spawn_unit(0, s, ship, uint8_t(ship & 1), 0, 0, 0, 0);
    }
    if (p >= 0 && p < pilot_count && live_vehicle(pilots[p].object)) {
        player_slot_pilot[s] = p;
        player_score[s] = 0;
        player_kills[s] = 0;
        player_join_tick[s] = uint32_t(sim_tick);
        const int32_t o = pilots[p].object;
        game_object& ob = objects[o];
        vehicle_state& v = vehicles[ob.record];
        if (deathmatch) {
            v.spawn_point = k + 1;
            // The slot's skin: the live and region counts follow the new code so that they stay
            // balanced when the object goes (the region is recounted at its next update).
            if (ob.region != 255 && ob.region < REGION_CAPACITY) {
                --region_class_count[ob.region][ob.class_code];
                ob.region = 255;
            }
            --class_live_count[ob.class_code];
            ob.class_code = uint8_t(s + 1);
            ++class_live_count[ob.class_code];
            sim_out_texture_reload(s + 1);
        }
        if (s == net_own_slot) {
            view_take(o);
            local_weapon_selection = uint8_t((v.primary_slot & 15) | v.secondary_slot << 4);
            if (deathmatch)
                sim_out_force_feedback(1, 0, 0, 0);
        }
    }
    sim_out_screen_dirty();
}

void player_leave(int s)
{
    if (s < 0 || s >= PLAYER_SLOTS) {
        ++game_events_dropped;
        return;
    }
    const int32_t p = player_slot_pilot[s];
    if (p < 0 || p >= pilot_count || pilots[p].controller_kind != 0 || pilots[p].slot_or_id != s)
        return;
    pilot& pl = pilots[p];
    const int32_t o = pl.object;
    // Only the pilot's own vehicle (same serial, pointing back at the pilot) is taken away.
    if (live_vehicle(o) && objects[o].serial == pl.object_serial && vehicles[objects[o].record].pilot == p) {
        vehicle_state& v = vehicles[objects[o].record];
        if ((pl.flags & 0x04) && !(pl.flags & 0x02) && (v.state & VS_BAY)) {
            const int32_t b = dock_base(v.dock_target);
            if (b >= 0)
                bases[b].dock_flags &= ~0x0F;
            v.state &= ~(VS_DOCKED | VS_BAY | VS_HANGAR);
            v.dock_target = -1;
        }
        objects[o].flags &= ~OF_LIVE;
        v.pilot = -1;
    }
    pilot_remove(p);
    player_slot_pilot[s] = -1;
    sim_out_screen_dirty();
}

int32_t vehicle_undock(int32_t o)
{
    if (o < 0 || o >= OBJECT_CAPACITY || !(objects[o].flags & OF_LIVE) || !(objects[o].kind & OK_VEHICLE_UPDATE))
        return 0;
    if (!live_vehicle(o))
        return 0;
    game_object& ob = objects[o];
    vehicle_state& v = vehicles[ob.record];
    const int32_t p = v.pilot;
    // A vehicle without a pilot (an undock event may name any vehicle) is refused and counted
    // instead of stopping the program.
    if (p < 0 || p >= pilot_count) {
        ++game_events_dropped;
        return 0;
    }
    pilot& pl = pilots[p];
    if (v.state & VS_HANGAR) {
        const int32_t d = v.dock_target;
        const int32_t bi = dock_base(d);
        // A hangar whose base command is gone cannot launch (guard): refused, not pending.
        if (bi < 0)
            return 0;
        base_record& b = bases[bi];
        const game_object& dock = objects[d];
        if ((b.dock_flags & 0x01) || (b.dock_flags & 0x0C) != 0x0C) {
            pl.flags |= 0x20;
            return 0;
        }
        b.dock_flags |= 0x03;
        ob.flags &= ~(OF_HIDDEN | OF_PASS);
        v.dock_target = sides[pl.flags & 1].words[7];
        v.state |= VS_DOCKED | VS_BAY;
        pl.flags &= ~0x08;
        float off[3] = {0, 0, 0};
        if (b.dock_flags & 0x80)
            off[2] = b.size;
        else
            off[1] = -b.size;
        points_rotate_by_pose(off, pose{dock.x, dock.y, dock.z, dock.pitch, dock.yaw, dock.roll}, 1);
        ob.x = b.dock_point[0] + off[0];
        ob.y = b.dock_point[1] + off[1];
        ob.z = b.dock_point[2] + off[2];
        ob.pitch = dock.pitch;
        ob.yaw = dock.yaw + 3.1415927f;
        ob.roll = dock.roll;
        b.occupant = o;
        b.dock_flags &= ~0x04;
        pl.flags &= ~0x26;
        positional_sound(23, uint32_t(dock.serial) * 16, dock);
    } else if (v.state & VS_BAY) {
        // A bay without a base record (guard) has nothing to lift: only the pilot's flags change.
        const int32_t d = v.dock_target;
        const int32_t bi = dock_base(d);
        if (bi >= 0)
            bases[bi].dock_flags &= ~0x04;
        pl.flags &= ~0x24;
        if (bi >= 0)
            positional_sound(20, uint32_t(objects[d].serial) * 16 + 4, objects[d]);
    }
    if (net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS && player_slot_pilot[net_own_slot] == p)
        view_take(o);
    return 1;
}
