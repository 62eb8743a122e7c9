// Spawn points (bubbles and warps), the nearest-dock search, unit spawns and the initial loadout.
#include "sim/spawn.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cmath>
#include <cstring>

int32_t last_spawn_point;

const int32_t mission_torpedo_count[25] = {10, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1,
                                           2,  2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

bool live_vehicle(int32_t i)
{
    return i >= 0 && i < OBJECT_CAPACITY && (objects[i].flags & OF_LIVE) && (objects[i].kind & OK_VEHICLE_RECORD) &&
           objects[i].record >= 0 && objects[i].record < vehicle_count;
}

// Base record of a dock structure object, -1 when it has none.
int32_t dock_base(int32_t d)
{
    if (d < 0 || d >= OBJECT_CAPACITY || !(objects[d].flags & OF_LIVE) || !(objects[d].kind & OK_STRUCTURE))
        return -1;
    const int32_t s = objects[d].record;
    if (s < 0 || s >= structure_count)
        return -1;
    const int32_t b = structures[s].base;
    return b >= 0 && b < base_count ? b : -1;
}

void spawn_points_emit()
{
    // The count comes from level data and snapshots: clamped to the table.
    const int32_t n = spawn_point_count < 0 ? 0 : spawn_point_count > 19 ? 19 : spawn_point_count;
    for (int32_t k = 0; k < n; ++k) {
        const spawn_point& s = spawn_points[k];
        if ((sim_tick & 15) == 0)
            particle_spawn(s.x, s.y, s.z, 60.0f, 60.0f, 3.0f, 0, 0, 0, 2.0f, 2.0f, 0, 207, 62);
        const float vz = rand_float2(6.0f) - 3.0f;
        const float vy = rand_float2(6.0f) - 3.0f;
        const float vx = rand_float2(6.0f) - 3.0f;
        particle_spawn_drift(s.x, s.y, s.z, vx, vy, vz, 0);
    }
}

void spawn_point_warp()
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const int32_t n = spawn_point_count > 19 ? 19 : spawn_point_count;
    if (n <= 0) {
        v.spawn_point = 0;
        return;
    }
    int32_t i = 0;
    for (; i < n; ++i) {
        const spawn_point& s = spawn_points[i];
        if (std::fabs(o.x - s.x) < 100.0f && std::fabs(o.z - s.z) < 100.0f && std::fabs(o.y - s.y) < 100.0f)
            break;
    }
    if (i == n) {
        v.spawn_point = 0;
        return;
    }
    if (v.spawn_point == i + 1)
        return;
    int32_t j = rand_int(n);
    if (j == last_spawn_point && ++j >= n)
        j = 0;
    last_spawn_point = j;
    o.x = spawn_points[j].x;
    o.y = spawn_points[j].y;
    o.z = spawn_points[j].z;
    v.spawn_point = j + 1;
    if (cur_object - objects == view_object)
        sim_out_sound_play(15, uint32_t(o.serial) * 16 + 2, 90000, 0, 0, 0, 0, 1.0f);
}

void nearest_dock_find()
{
    const game_object& o = *cur_object;
    const bool odd = o.class_code & 1;
    const uint8_t known = odd ? OF_KNOWN_ECO : OF_KNOWN_PRO;
    const uint8_t enemy_command = odd ? 52 : 51;
    float best = 1000000000.0f;
    int32_t found = -1;
    for (int32_t n = base_count - 1; n >= 0; --n) {
        const base_record& b = bases[n];
        if (b.dock_flags & 0x10)
            continue;
        const int32_t d = b.object;
        if (d < 0 || d >= OBJECT_CAPACITY || !(objects[d].flags & known) || objects[d].class_code == enemy_command)
            continue;
        const float dist = fast_distance(b.dock_point[0] - o.x, b.dock_point[1] - o.y, b.dock_point[2] - o.z);
        if (dist < best) {
            best = dist;
            found = d;
        }
    }
    cur_vehicle->dock_candidate = found;
    cur_vehicle->dock_distance = best;
}

int vehicle_initial_loadout_plan(int32_t object, loadout_transfer* out)
{
    if (!live_vehicle(object))
        return 0;
    const game_object& o = objects[object];
    const vehicle_state& v = vehicles[o.record];
    const object_class& c = object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
    int n = 0;
    auto add = [&](uint8_t item, uint8_t from, uint8_t to, int32_t src, int32_t amount) {
        const int32_t ss = src >= 0 ? objects[src].serial : -1;
        out[n++] = {item, from, to, src, ss, object, o.serial, amount};
    };
    if (o.class_code == 23 || o.class_code == 24) {
        add(0, 0, 0, -1, c.max_energy);
        return n;
    }
    // A dock target outside the object table cannot pay: the goods then come from nothing (guard).
    const int32_t src = (v.state & VS_BAY) && v.dock_target >= 0 && v.dock_target < OBJECT_CAPACITY ? v.dock_target : -1;
    // A vehicle without a pilot yet (a transporter's gun) loads as a computer unit.
    const int kind = v.pilot >= 0 && v.pilot < pilot_count ? pilots[v.pilot].controller_kind : 2;
    // A class with ten primary slots has no slot for torpedoes (guard; no class row has one).
    const bool torpedo_slot = c.primary_slots < 10;
    if (kind == 0 || kind == 1) {
        add(0, 0, 0, src, c.max_energy);
        add(1, 0, 0, src, 0);
        add(5, 0, 1, src, 0);
        if ((game_flags & GAME_FLAG_MULTIPLAYER_RULES) && torpedo_slot) {
            if (src < 0) {
                add(21, 0, c.primary_slots, -1, 10);
            } else {
                const int32_t b = dock_base(src);
                for (int k = 0; b >= 0 && k < 12; ++k)
                    if (bases[b].item_kinds[k] == 21) {
                        add(21, uint8_t(k), c.primary_slots, src, 10);
                        break;
                    }
            }
        }
        return n;
    }
    add(0, 0, 0, -1, c.max_energy);
    add(1, 0, 0, -1, 0);
    if (torpedo_slot) {
        // A world_mission outside -1..24 (none is made) counts as a network game.
        const int32_t count = world_mission >= 0 && world_mission < 25 ? mission_torpedo_count[world_mission] : 10;
        add(21, 0, c.primary_slots, -1, count);
    }
    return n;
}

void vehicle_initial_loadout(int32_t object)
{
    loadout_transfer t[LOADOUT_TRANSFERS_MAX];
    const int n = vehicle_initial_loadout_plan(object, t);
    for (int k = 0; k < n; ++k) {
        uint8_t r[27];
        cargo_transfer_encode(t[k], r);
        apply_cargo_transfer(r);
    }
}

int32_t spawn_unit(uint8_t kind, int32_t id, uint8_t code, uint8_t place, int32_t layer, float column, float height,
                   float row)
{
    // A transporter's manned gun takes a vehicle record and a pilot of its own: both must fit too,
    // or the gun's spawn would fail its pool check.
    const int32_t need = (code == 7 || code == 8) ? 2 : 1;
    if (pilot_count + need > PILOT_CAPACITY || id == -1 || object_count >= OBJECT_CAPACITY ||
        vehicle_count + need > VEHICLE_CAPACITY)
        return -1;
    if (code < 1 || code > 50) {
        sim_check_fail(13);
        return -1;
    }
    // A side without a base command (its word 7 names no base command of the side, whole or
    // wrecked) cannot take the unit in: it is made at (0, 0, 0) on the map instead, so that no
    // spawn is lost.
    const int32_t cmd = place <= 1 ? sides[place].words[7] : -1;
    const bool into_base =
        dock_base(cmd) >= 0 && (objects[cmd].class_code == 52 - place || objects[cmd].class_code == 99);
    const int32_t dock = into_base ? cmd : -1;
    float x = 0, y = 0, z = 0;
    if (place > 1) {
        x = (column - 127.5f) * 320.0f;
        z = (127.5f - row) * 320.0f;
        y = terrain_height_at(int8_t(layer >= 0 && layer <= 2 ? layer : -1), x, z) + height;
    }
    const int32_t o = object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, 0, 0, 1);
    if (o < 0)
        return -1;
    if (!live_vehicle(o))
        return -1;
    const int32_t p = pilot_create(kind, id, o);
    if (p < 0)
        return -1;
    pilot& pl = pilots[p];
    pl.words[4] = 0xFFFFFFFFu; // no obstacle
    pl.flags |= code & 1;
    game_object& ob = objects[o];
    vehicle_state& v = vehicles[ob.record];
    if (kind == 0)
        v.toggles |= TG_SONAR;
    else if (kind == 2 && rand_int(100) > 70)
        v.primary_slot = 1;
    if (into_base) {
        pl.flags = uint8_t(place + 14);
        ob.flags |= OF_HIDDEN | OF_PASS;
        v.state |= VS_DOCKED | VS_BAY | VS_HANGAR;
        v.dock_target = dock;
        // Side words end at 62: codes above 49 have no stock word (guard).
        if (13 + code <= 62)
            --sides[place].words[13 + code];
        ob.x = objects[dock].x;
        ob.y = objects[dock].y;
        ob.z = objects[dock].z;
    }
    vehicle_initial_loadout(o);
    return p;
}
