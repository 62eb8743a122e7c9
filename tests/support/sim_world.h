// Worlds for simulation tests and benchmarks: box meshes with hull planes, a flat sea floor, an
// armed 16-player engagement driven by seeded random input frames, and an audit of the pools'
// links and counts.
#pragma once
#include "pack/pack.h"
#include "sim/combat.h"
#include "sim/mission.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A ".frm" image: a box hull of half sizes (hx, hy, hz), one hull mesh of its six faces (normals
// pointing in), `launch` launch points (point k at (0, 0, hz + k)) and one emitter segment from
// (0, 0, -hz) to (0, hy, -hz).
inline std::vector<uint8_t> box_frm_image(float hx, float hy, float hz, int launch = 12)
{
    std::vector<uint8_t> v(16, 0);
    auto u32 = [&v](uint32_t x) {
        const size_t n = v.size();
        v.resize(n + 4);
        std::memcpy(v.data() + n, &x, 4);
    };
    auto f32 = [&u32](float x) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        u32(u);
    };
    auto patch = [&v](int word, size_t off) {
        const uint32_t o = uint32_t(off);
        std::memcpy(&v[4 * size_t(word)], &o, 4);
    };
    patch(3, v.size());
    u32(8);
    for (int i = 0; i < 8; ++i) {
        f32((i & 1) ? hx : -hx);
        f32((i & 2) ? hy : -hy);
        f32((i & 4) ? hz : -hz);
    }
    patch(2, v.size());
    u32(6);
    // Each face: a corner on it and the inward normal.
    const struct {
        uint32_t corner;
        float n[3];
    } faces[6] = {{1, {-1, 0, 0}}, {0, {1, 0, 0}}, {2, {0, -1, 0}}, {0, {0, 1, 0}}, {4, {0, 0, -1}}, {0, {0, 0, 1}}};
    for (const auto& f : faces) {
        u32(f.corner);
        f32(f.n[0]), f32(f.n[1]), f32(f.n[2]);
    }
    u32(0);
    patch(1, v.size());
    u32(1);
    f32(0), f32(0), f32(-hz), f32(0), f32(hy), f32(-hz);
    if (launch > 0) {
        patch(0, v.size());
        u32(uint32_t(launch));
        for (int k = 0; k < launch; ++k)
            f32(0), f32(0), f32(hz + float(k));
    }
    return v;
}

// Every model the box image; class codes map to models as the tests' default world does.
inline void sim_world_box_models()
{
    static const std::vector<uint8_t> image = box_frm_image(30.0f, 15.0f, 60.0f);
    for (int m = 0; m < MODEL_TABLE_SIZE; ++m) {
        model_table[m] = const_cast<uint8_t*>(image.data());
        model_bytes[m] = uint32_t(image.size());
    }
    for (int c = 0; c < 256; ++c)
        class_model_index[c] = uint16_t(2 * (c % 100));
}

// A flat floor at layer-1 height byte `height` everywhere, no upper layers.
inline void sim_world_flat_floor(uint8_t height)
{
    for (uint32_t i = 0; i < TERRAIN_MAP_BYTES; i += 8) {
        terrain_map[i] = height;
        terrain_map[i + 1] = terrain_map[i + 2] = 0;
        terrain_map[i + 3] = 5;
        terrain_map[i + 4] = terrain_map[i + 5] = TERRAIN_LAYER_ABSENT;
    }
}

// An empty running world over a flat floor (layer-1 byte 20) with box models: pools cleared, class
// rows compiled, no input pending, no events queued or logged, tick 0, the mission tick 40 ticks
// away, still water, the world marked started.
inline void sim_world_empty()
{
    sim_world_box_models();
    sim_world_flat_floor(20);
    class_table_reset();
    for (int r = 1; r < CLASS_ROWS; ++r)
        object_class_table[r].class_radius = 80.0f;
    pools_clear();
    hit_effect_count = sonar_mark_count = sensor_contact_count = 0;
    camera_table_reset();
    game_event_queue_clear();
    input_ring_reset(0);
    frame_in_progress = 0;
    sim_tick = 0;
    mission_tick_countdown = 40;
    water_current = {};
    mission_log_clear();
    game_over = pause_flag = mission_end_request = 0;
    mission_setup(-1); // no mission script
    world_started = 1;
}

// Opens the demo pack of the data folder `data_dir` and reads its level table, with the calls out
// going nowhere and no camera key down: false when the pack does not open.
inline bool sim_world_demo_pack_open(const char* data_dir)
{
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    setenv("MURKDEPTH_DATA", data_dir, 1);
    if (pack_open_close(1) != 1)
        return false;
    level_table_load();
    return true;
}

// Seeded generator of the engagement (independent of the world's own streams).
struct sim_world_rng {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    int range(int n) { return n > 0 ? int(next() % uint32_t(n)) : 0; }
};

// 16 players under deathmatch rules in a 4 x 4 block 700 apart, each with lasers or plasma in its
// primary slots and a random mix of torpedoes, pods, flares and mines in the others.
inline void sim_world_engagement(uint32_t seed)
{
    sim_world_rng rng{seed};
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    team_play = false;
    kill_limit = 0;
    game_over = 0;
    rand_seed = seed, rand_seed2 = seed ^ 0x5a5a;
    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        player_ship_type[s] = 1 + rng.range(6);
        player_color[s] = s % 4;
        std::snprintf(player_name[s], sizeof player_name[s], "P%d", s);
        player_respawn(s);
        const int32_t p = player_slot_pilot[s];
        if (p < 0 || p >= pilot_count || pilots[p].object < 0)
            continue;
        game_object& o = objects[pilots[p].object];
        o.x = float(s % 4) * 700.0f - 1050.0f;
        o.z = float(s / 4) * 700.0f - 1050.0f;
        o.y = 3000.0f + float(rng.range(400));
        o.yaw = float(rng.range(628)) * 0.01f - 3.14f;
        o.vx = o.vy = o.vz = 0.0f;
        vehicle_state& v = vehicles[o.record];
        v.state = 0;
        v.toggles = TG_ENGINE; // engine on
        v.energy = 200000;
        v.armor = 4000 + rng.range(4000);
        const int primaries = object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0].primary_slots;
        for (int k = 0; k < 10; ++k) {
            weapon_slot& w = v.slots[k];
            w = {};
            if (k < primaries) {
                w.row = uint8_t(1 + rng.range(8));
                w.rounds = 0;
            } else {
                static const int kinds[] = {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14};
                const int kind = kinds[rng.range(12)];
                w.row = uint8_t(4 * kind + 1 + rng.range(4));
                w.rounds = int16_t(3 + rng.range(10));
            }
            w.mount = uint8_t(rng.range(4));
        }
        v.primary_slot = 0;
        v.secondary_slot = uint8_t(primaries < 10 ? primaries : 0);
    }
}

// Random controls for every slot: steering toward the middle now and then, both fire buttons,
// weapon selections, the lock requirement, flare and mine toggles, sonar.
inline input_record sim_world_random_input(sim_world_rng& rng)
{
    input_record r{};
    for (int a = 0; a < 6; ++a)
        r.axis[a] = int8_t(rng.range(255) - 127);
    r.axis[5] = int8_t(-60 - rng.range(67)); // mostly forward
    r.buttons = uint8_t(rng.range(4));
    if (rng.range(8) == 0)
        r.buttons |= uint8_t((1 + rng.range(10)) << 4);
    if (rng.range(6) == 0)
        r.misc = uint8_t(1u << (1 + rng.range(7)));
    return r;
}

// The engagement of `seed` in an empty world, the local player in slot 0; returns the generator of
// its input frames.
inline sim_world_rng sim_world_engagement_start(uint32_t seed)
{
    sim_world_empty();
    sim_world_engagement(seed);
    net_own_slot = 0;
    return sim_world_rng{seed * 7 + 1};
}

// A scripted course for input frame f: forward most of the time then back, turns, climbs and
// slides; with `fire`, the primary weapon every 23rd frame.
inline input_record sim_world_scripted_input(uint32_t f, bool fire)
{
    input_record r{};
    r.axis[5] = int8_t(f % 60 < 40 ? -127 : 64);
    r.axis[0] = int8_t((f / 25) % 3 == 0 ? 100 : (f / 25) % 3 == 1 ? -60 : 0);
    r.axis[1] = int8_t((f / 40) % 2 ? 50 : -30);
    r.axis[3] = int8_t(f % 17 < 5 ? 90 : 0);
    r.buttons = uint8_t(fire && f % 23 == 0 ? 1 : 0);
    return r;
}

// A patrol order (kind 7) for group g over the box (ax, az) to (bx, bz): for the listed unit
// `object`, or (object -1) for a new unit of class `code` launched from its side's base.
inline void sim_world_patrol_record(int32_t object, uint8_t code, uint8_t g, float ax, float az, float bx, float bz)
{
    uint8_t r[100] = {};
    auto i32 = [&r](int at, int32_t v) { std::memcpy(r + at, &v, 4); };
    auto f32 = [&r](int at, float v) { std::memcpy(r + at, &v, 4); };
    r[0] = 7;
    r[1] = g;
    i32(4, -1);
    f32(8, ax), f32(16, az);
    f32(20, bx), f32(28, bz);
    r[32] = object < 0 ? uint8_t(0x80 + code) : 1;
    i32(36, object);
    spawn_from_record(r);
}

// A battle of computer units: `per_side` attack drones of each side (the class that hunts while
// it patrols) on map cells 16 cells apart, all patrolling one box around the middle.
inline void sim_world_battle(int per_side, uint32_t seed)
{
    sim_world_empty();
    rand_seed = seed, rand_seed2 = seed ^ 0x5a5a;
    game_flags = 0;
    net_own_slot = -1;
    for (int side = 1; side >= 0; --side)
        for (int i = 0; i < per_side; ++i) {
            const uint8_t code = uint8_t(side ? 11 : 12);
            const float column = float(112 + 2 * (i % 16)), row = side ? 120.0f - float(i / 16) : 136.0f + float(i / 16);
            const int32_t p = spawn_unit(2, 0, code, 2, 0, column, 300.0f + float(i % 5) * 40.0f, row);
            if (p >= 0)
                sim_world_patrol_record(pilots[p].object, 0, uint8_t(side ? 11 : 12), -3000, 3000, 3000, -3000);
        }
}

// Appends one input frame (4 ticks) when none is pending, then runs one tick.
inline void sim_world_tick(sim_world_rng& rng)
{
    auto& ring = input_frame_ring;
    if (ring.pending_ticks.load() == 0) {
        const uint32_t w = ring.write_index.load() % INPUT_RING_SIZE;
        ring.frames[w] = {};
        ring.frames[w].ticks = 4;
        for (auto& rec : ring.frames[w].records)
            rec = sim_world_random_input(rng);
        ring.write_index.store((w + 1) % INPUT_RING_SIZE);
        ring.pending_ticks.fetch_add(4);
    }
    ticks_due = 1;
    world_tick();
}

// Faults of the pools' links and counts ("" when none): the object list and its slots, vehicle,
// structure and pilot back links, class and group counts, and every vehicle's incoming and
// locked-on count against a recount of the live projectiles and locking vehicles.
inline std::string sim_world_audit()
{
    std::string f;
    auto fault = [&f](const std::string& s) {
        if (f.size() < 2000)
            f += s + "; ";
    };
    if (object_count < 0 || object_count > OBJECT_CAPACITY)
        return "object count out of range";
    int32_t class_count[256] = {};
    int32_t vehicles_seen = 0, structures_seen = 0;
    for (int k = 0; k < object_count; ++k) {
        const int32_t i = object_list[k];
        if (i < 0 || i >= OBJECT_CAPACITY) {
            fault("list entry out of range");
            continue;
        }
        const game_object& o = objects[i];
        if (!(o.flags & OF_LIVE))
            fault("dead object in list " + std::to_string(i));
        if (o.list_slot != k)
            fault("list slot of " + std::to_string(i));
        ++class_count[o.class_code];
        if (o.kind & OK_VEHICLE_RECORD) {
            ++vehicles_seen;
            if (o.record < 0 || o.record >= vehicle_count || vehicles[o.record].object != i)
                fault("vehicle link of " + std::to_string(i));
        }
        if (o.kind & OK_STRUCTURE) {
            ++structures_seen;
            if (o.record < 0 || o.record >= structure_count || structures[o.record].object != i)
                fault("structure link of " + std::to_string(i));
        }
    }
    if (vehicles_seen != vehicle_count)
        fault("vehicle records " + std::to_string(vehicle_count) + " vs objects " + std::to_string(vehicles_seen));
    if (structures_seen != structure_count)
        fault("structure records " + std::to_string(structure_count) + " vs objects " +
              std::to_string(structures_seen));
    for (int c = 0; c < 256; ++c)
        if (class_count[c] != class_live_count[c])
            fault("class count " + std::to_string(c));
    for (int p = 0; p < pilot_count; ++p) {
        const int32_t ob = pilots[p].object;
        if (ob == -1)
            continue;
        if (ob < 0 || ob >= OBJECT_CAPACITY || !(objects[ob].flags & OF_LIVE) ||
            !(objects[ob].kind & OK_VEHICLE_RECORD) || vehicles[objects[ob].record].pilot != p)
            fault("pilot link of " + std::to_string(p));
    }
    for (int r = 0; r < vehicle_count; ++r) {
        const int32_t ob = vehicles[r].object;
        if (ob < 0 || ob >= OBJECT_CAPACITY || !(objects[ob].kind & OK_VEHICLE_UPDATE))
            continue;
        const game_object& t = objects[ob];
        int homing = 0, locked = 0;
        for (int k = 0; k < object_count; ++k) {
            const game_object& o = objects[object_list[k]];
            if (o.target != ob || o.target_serial != t.serial)
                continue;
            if (o.kind & OK_PROJECTILE)
                ++homing;
            else if ((o.kind & OK_VEHICLE_UPDATE) && o.record >= 0 && o.record < vehicle_count &&
                     (vehicles[o.record].lock & 1))
                ++locked;
        }
        if (homing != vehicles[r].homing_count)
            fault("incoming count of " + std::to_string(ob) + ": " + std::to_string(vehicles[r].homing_count) +
                  " vs " + std::to_string(homing));
        if (locked != vehicles[r].locked_on_count)
            fault("locked-on count of " + std::to_string(ob) + ": " + std::to_string(vehicles[r].locked_on_count) +
                  " vs " + std::to_string(locked));
    }
    return f;
}
