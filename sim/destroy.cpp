// Object destruction (debris, bubbles, flash, sound, sonar mark, the escape capsule and the cargo
// pod of a wreck, blast fragments) and splash damage with its kills.
#include "detmath/convert.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Score of a kill outside deathmatch rules, by kill row.
const int32_t kill_score_table[48] = {
    0,    40,   40,   50,  50,  60,  60,  100, 100, 80,  80,  20,  20,  150, 150, 10,
    10,   15,   15,   30,  30,  5,   5,   40,  40,  0,   1000, 1000, 500, 500, 500, 500,
    500,  500,  500,  500, 500, 500, 15,  15,  0,   0,   0,   0,   1000, 2000, 3000, 0,
};

namespace {

inline pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

int32_t saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

constexpr uint8_t PF_INSIDE_BAY = 0x02, PF_DOCKED = 0x04, PF_CAPSULE = 0x10, PF_UNDOCK_PENDING = 0x20;


// The class code of the vehicle slot s's pilot sits in (live, same serial), or -1.
int32_t slot_vehicle_code(int32_t s)
{
    const pilot& pl = pilots[player_slot_pilot[s]];
    if (!live_vehicle(pl.object) || objects[pl.object].serial != pl.object_serial)
        return -1;
    return objects[pl.object].class_code;
}

// Kill limit of a deathmatch: the killer's kills, or with team play any colour's summed kills over
// the used slots.
void kill_limit_test(int32_t s)
{
    if (kill_limit == 0)
        return;
    if (!team_play) {
        if (player_kills[s] >= kill_limit)
            game_over = 1;
        return;
    }
    for (int a = 0; a < PLAYER_SLOTS; ++a) {
        if (player_slot_pilot[a] == -1)
            continue;
        int64_t sum = 0;
        for (int b = 0; b < PLAYER_SLOTS; ++b)
            if (player_slot_pilot[b] != -1 && player_color[b] == player_color[a])
                sum += player_kills[b];
        if (sum >= kill_limit) {
            game_over = 1;
            return;
        }
    }
}

// A kill under deathmatch rules by slot s (which has a pilot); vp is the victim's pilot or -1.
void deathmatch_kill(int32_t s, int32_t vp)
{
    if (game_over)
        return;
    // A victim without a pilot has no slot: it counts as anyone else's vehicle.
    const int32_t v = vp >= 0 ? pilots[vp].slot_or_id : -1;
    const bool own = (vp >= 0 && v == s) ||
                     (team_play && v >= 0 && v < PLAYER_SLOTS && player_color[v] == player_color[s]);
    if (own) {
        player_score[s] = saturate(int64_t(player_score[s]) - 1000);
        if (player_kills[s] > 0)
            --player_kills[s];
    } else {
        player_score[s] = saturate(int64_t(player_score[s]) + 1000);
        player_kills[s] = saturate(int64_t(player_kills[s]) + 1);
        kill_limit_test(s);
    }
    if (vp >= 0 && pilots[vp].controller_kind == 0 && v >= 0 && v < PLAYER_SLOTS) {
        // Names are 16 bytes and need not end in a terminator.
        char text[64];
        std::snprintf(text, sizeof text, "%.16s was killed by %.16s.", player_name[v], player_name[s]);
        sim_out_message(text);
    }
}

// A sound at o's position relative to the current camera, louder when nearer.
void positional_sound(int32_t id, const game_object& o)
{
    if (!camera_current)
        return;
    const camera_record& c = *camera_current;
    float d[3] = {o.x - c.x, o.y - c.y, o.z - c.z};
    points_rotate_inverse_pose(d, pose{c.x, c.y, c.z, c.pitch, c.yaw, c.roll}, 1);
    // The sum is taken in 64 bits so that an absurd offset cannot overflow it.
    const int64_t sum = 1 + std::llabs(int64_t(trunc_i32(d[0]))) + std::llabs(int64_t(trunc_i32(d[1]))) +
                        std::llabs(int64_t(trunc_i32(d[2])));
    sim_out_sound_play(uint32_t(id), uint32_t(o.serial) * 16u + 4u, uint32_t(10000 / sum), d[0], d[1], d[2], 0, 1.0f);
}

// Debris chunks of a vehicle or structure around o (kind 206 or 209).
void wreck_debris(const game_object& o, int32_t count, uint8_t kind)
{
    const float r = o.radius;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t life = rand_int2(500) + 200;
        const float sz = rand_float2(0.2f), sy = rand_float2(0.2f), sx = rand_float2(0.2f);
        const float vz = rand_float2(40.0f) - 20.0f, vy = rand_float2(40.0f) - 20.0f, vx = rand_float2(40.0f) - 20.0f;
        const float z = o.z + rand_float2(r) - r / 2, y = o.y + rand_float2(r) - r / 2, x = o.x + rand_float2(r) - r / 2;
        particle_spawn(x, y, z, 0, 0, 0, vx, vy, vz, sx, sy, sz, kind, life);
    }
}

// Debris of an item.
void item_debris(const game_object& o, int32_t count)
{
    const float r = o.radius;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t life = rand_int2(300) + 300;
        const float sz = rand_float2(0.1f) - 0.05f, sy = rand_float2(0.1f) - 0.05f, sx = rand_float2(0.1f) - 0.05f;
        const float vz = rand_float2(40.0f) - 20.0f, vy = rand_float2(50.0f) - 20.0f, vx = rand_float2(40.0f) - 20.0f;
        // The size draws are taken in the order a, b, colour (the written order leaves it open).
        const float a = rand_float2(3.0f), b = rand_float2(3.0f), colour = rand_float2(3.0f);
        const float z = o.z + rand_float2(r) - r / 2, y = o.y + rand_float2(r) - r / 2, x = o.x + rand_float2(r) - r / 2;
        particle_spawn(x, y, z, a, b, colour, vx, vy, vz, sx, sy, sz, 209, life);
    }
}

// n bubbles with their sparks at a point; a full particle pool drops them (the draws stay).
void bubbles(float x, float y, float z, int32_t n)
{
    for (int32_t k = 0; k < n; ++k) {
        const int32_t life = rand_int2(250) + 20;
        const float vz = rand_float2(20.0f) - 10.0f, vy = rand_float2(20.0f) - 10.0f, vx = rand_float2(20.0f) - 10.0f;
        const float size = rand_float2(4.0f) + 2.0f;
        particle_spawn(x, y, z, size, size, 0, vx, vy, vz, 0, 0, 0, 201, life);
        const float dz = rand_float2(4.0f) - 2.0f, dy = rand_float2(4.0f) - 2.0f, dx = rand_float2(4.0f) - 2.0f;
        particle_spawn_drift(x, y, z, dx, dy, dz, 0);
    }
}

int32_t flash(const game_object& o, uint8_t subtype)
{
    return object_spawn(o.x, o.y, o.z, 0, 0, 0, 0, 0, 0, 0, 0, 0, 204, subtype, 0, 0);
}

// The pilot of a destroyed vehicle: a player bails out into an escape capsule, any other pilot
// loses its vehicle.
void pilot_leaves(int32_t i, vehicle_state& v)
{
    const int32_t p = v.pilot;
    if (p < 0 || p >= pilot_count) {
        v.pilot = -1;
        return;
    }
    pilot& pl = pilots[p];
    game_object& o = objects[i];
    if (pl.controller_kind != 0) {
        if (pl.object == i)
            pl.object = -1;
        v.pilot = -1;
        return;
    }
    if (i == view_object)
        sim_out_force_feedback(1, 0, 0, 0);
    const uint8_t code = (game_flags & GAME_FLAG_MULTIPLAYER_RULES) ? 23 : ((o.class_code & 1) ? 23 : 24);
    const float sz = o.spin_roll + rand_float(0.2f) - 0.1f;
    const float sy = o.spin_yaw + rand_float(0.2f) - 0.1f;
    const float sx = o.spin_pitch + rand_float(0.2f) - 0.1f;
    const int32_t cap = object_spawn(o.x, o.y, o.z, o.pitch, o.yaw, o.roll, o.vx, o.vy, o.vz, sx, sy, sz, code, 0, 0, 1);
    vehicle_state* cv = live_vehicle_record(cap);
    if (!cv) {
        // No room for the capsule (a full object pool, reachable in busy network games): instead of
        // stopping the program the pilot is unlinked like any other pilot and is left without a
        // vehicle.
        if (pl.object == i) {
            pl.object = -1;
            pl.object_serial = -1;
        }
        v.pilot = -1;
        return;
    }
    game_object& c = objects[cap];
    cv->pilot = p;
    pl.object = cap;
    pl.object_serial = c.serial;
    pl.flags = uint8_t((pl.flags & ~(PF_INSIDE_BAY | PF_DOCKED | PF_UNDOCK_PENDING)) | PF_CAPSULE);
    c.life = 450;
    vehicle_initial_loadout(cap);
    v.pilot = -1;
    if (i == view_object) {
        camera_mode = 2;
        view_object = player_object = cap;
        view_object_serial = player_object_serial = c.serial;
        sim_out_screen_dirty();
    }
}

void destroy_vehicle(int32_t i)
{
    game_object& o = objects[i];
    if (!(o.kind & OK_VEHICLE_RECORD)) {
        sim_check_fail(0);
        return;
    }
    // A record index out of range (restored games) cannot be read: the object just goes.
    if (o.record < 0 || o.record >= vehicle_count) {
        object_remove(o.list_slot);
        return;
    }
    const int32_t rec = o.record;
    vehicle_state& v = vehicles[rec];
    const debris_class& r = debris_table[o.subtype < DEBRIS_ROWS ? o.subtype : 0];
    if (o.target != -1) {
        // A target whose slot was reused since (serials differ) holds no lock from this vehicle;
        // the count never goes below 0.
        if ((v.lock & 0x01) && o.target >= 0 && o.target < OBJECT_CAPACITY &&
            objects[o.target].serial == o.target_serial && (objects[o.target].kind & OK_VEHICLE_UPDATE)) {
            vehicle_state* t = live_vehicle_record(o.target);
            if (t && t->locked_on_count)
                --t->locked_on_count;
        }
        o.target = -1;
    }
    wreck_debris(o, r.debris_count, 206);
    // A vehicle without a pilot explodes without a killer.
    const int32_t own = v.pilot >= 0 && v.pilot < pilot_count ? pilots[v.pilot].slot_or_id : KILLER_NONE;
    splash_damage(i, r.wreck_splash_damage, r.wreck_splash_radius, own);
    pilot_leaves(i, v);
    positional_sound(r.wreck_sound, o);
    sonar_mark_add(o.x, o.y, o.z, r.mark_ticks);
    flash(o, o.subtype);
    if (o.subtype >= 1 && o.subtype <= 6) {
        vehicle_state_release(rec);
        const int32_t pod =
            object_spawn(o.x, o.y, o.z, o.pitch, o.yaw, o.roll, o.vx, o.vy, o.vz, o.spin_pitch, o.spin_yaw, o.spin_roll,
                         102, 0, 1800, 0);
        if (pod >= 0) {
            objects[pod].record = rec;
            objects[pod].kind |= OK_VEHICLE_RECORD;
            vehicles[rec].object = pod;
        } else {
            // No room for the pod: the released record goes with the wreck instead of staying
            // in the pool with nobody owning it.
            vehicle_state_remove(rec);
        }
    }
    const float x = o.x, y = o.y, z = o.z;
    object_remove(o.list_slot);
    bubbles(x, y, z, r.bubble_count);
}

void destroy_structure(int32_t i, int mode)
{
    game_object& o = objects[i];
    const int row = o.class_code - 25;
    // A class code without a debris row (outside input) gives no aftermath.
    if (row < 0 || row >= DEBRIS_ROWS) {
        if (mode != 255)
            object_remove(o.list_slot);
        return;
    }
    const debris_class& r = debris_table[row];
    splash_damage(i, r.wreck_splash_damage, r.wreck_splash_radius, KILLER_NONE);
    wreck_debris(o, r.debris_count, 209);
    positional_sound(r.wreck_sound, o);
    sonar_mark_add(o.x, o.y, o.z, r.mark_ticks);
    flash(o, uint8_t(row));
    const float x = o.x, y = o.y, z = o.z;
    if (mode != 255)
        object_remove(o.list_slot);
    bubbles(x, y, z, r.bubble_count);
}

void destroy_item(int32_t i)
{
    game_object& o = objects[i];
    const int row = o.class_code - 59;
    // A class code without a debris row (outside input) gives no aftermath.
    if (row < 0 || row >= DEBRIS_ROWS) {
        object_remove(o.list_slot);
        return;
    }
    const debris_class& r = debris_table[row];
    splash_damage(i, r.wreck_splash_damage, r.wreck_splash_radius, KILLER_NONE);
    item_debris(o, r.debris_count);
    positional_sound(r.wreck_sound, o);
    sonar_mark_add(o.x, o.y, o.z, r.mark_ticks);
    flash(o, uint8_t(row));
    const float x = o.x, y = o.y, z = o.z;
    object_remove(o.list_slot);
    bubbles(x, y, z, r.bubble_count);
}

void destroy_projectile(int32_t i)
{
    game_object& o = objects[i];
    // A weapon row out of range (outside input) gives no aftermath.
    if (o.subtype >= WEAPON_ROWS) {
        object_remove(o.list_slot);
        return;
    }
    const weapon_class& w = weapon_class_table[o.subtype];
    if (o.target >= 0 && o.target < OBJECT_CAPACITY && objects[o.target].serial == o.target_serial &&
        (objects[o.target].kind & OK_VEHICLE_UPDATE)) {
        incoming_count_fall(o.target);
    }
    if (o.class_code == 158) {
        const int32_t n = w.damage / 100;
        const int row = o.subtype + 4;
        for (int32_t k = 0; k < n; ++k) {
            const float vz = rand_float(30.0f) - 15.0f, vy = rand_float(30.0f) - 15.0f, vx = rand_float(30.0f) - 15.0f;
            // A fragment row beyond the table (a restored torpedo's row) is not launched; the draws stay.
            if (row < WEAPON_ROWS)
                object_spawn_projectile(o.x, o.y, o.z, o.pitch, o.yaw, o.roll, vx, vy, vz, 0, 0, 0, uint8_t(row), o.parent,
                                        o.record);
        }
    }
    positional_sound(w.blast_sound, o);
    sonar_mark_add(o.x, o.y, o.z, w.blast_mark_ticks);
    if (w.blast_radius > 0.0f)
        splash_damage(i, w.blast_damage, w.blast_radius, o.record);
    const int32_t f = flash(o, 0);
    const float x = o.x, y = o.y, z = o.z;
    object_remove(o.list_slot);
    if (f >= 0) {
        game_object& fl = objects[f];
        fl.pitch = fl.yaw = w.blast_size;
        fl.light_radius = w.blast_light_radius;
        fl.light_colour = w.blast_light_colour;
        fl.light_switch = w.blast_light_on;
        fl.spin_pitch = fl.light_radius * -0.030303f;
    }
    bubbles(x, y, z, w.blast_bubbles);
}

} // namespace

bool player_slot_has_pilot(int32_t s)
{
    // The pilot entry comes from snapshots: one outside the pool counts as none.
    return s >= 0 && s < PLAYER_SLOTS && player_slot_pilot[s] >= 0 && player_slot_pilot[s] < pilot_count;
}

void kill_side_score(int32_t s, uint8_t victim_code, int32_t points, bool floor_zero)
{
    // A killer whose pilot has no vehicle at this moment has no side: the score stays.
    const int32_t code = slot_vehicle_code(s);
    if (code < 0)
        return;
    int64_t score = player_score[s];
    score += ((victim_code ^ code) & 1) ? points : -int64_t(points);
    if (floor_zero && score < 0)
        score = 0;
    player_score[s] = saturate(score);
}

void vehicle_kill_score(int32_t killer, int32_t victim, int32_t event_object, bool floor_zero)
{
    if (player_slot_has_pilot(killer)) {
        const vehicle_state* v = live_vehicle_record(victim);
        if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
            const int32_t vp = v && v->pilot >= 0 && v->pilot < pilot_count ? v->pilot : -1;
            deathmatch_kill(killer, vp);
            return;
        }
        const uint8_t code = objects[victim].class_code;
        kill_side_score(killer, code, code < 48 ? kill_score_table[code] : 0, floor_zero);
    }
    mission_event(11, event_object, victim, killer);
}

void splash_damage(int32_t object, float damage, float radius, int32_t killer)
{
    if (object < 0 || object >= OBJECT_CAPACITY)
        return;
    const game_object& o = objects[object];
    for (int32_t r = 0; r < vehicle_count; ++r) {
        vehicle_state& v = vehicles[r];
        if (v.armor <= 0 || v.object < 0 || v.object >= OBJECT_CAPACITY || !(objects[v.object].kind & OK_VEHICLE_UPDATE))
            continue;
        game_object& t = objects[v.object];
        const float dx = t.x - o.x, dy = t.y - o.y, dz = t.z - o.z;
        if (!(std::fabs(dx) < radius && std::fabs(dy) < radius && std::fabs(dz) < radius))
            continue;
        const float d = fast_distance(dx, dy, dz) + 1.0f;
        const float u[3] = {dx / d, dy / d, dz / d};
        const float f = 1.0f - d / radius;
        if (!(f > 0.0f))
            continue;
        const int32_t before = v.armor;
        v.armor = saturate(int64_t(v.armor) - trunc_i32(damage * f));
        const float k = (radius / object_class_table[t.subtype < CLASS_ROWS ? t.subtype : 0].mass) * f;
        t.vx += u[0] * k;
        t.vy += u[1] * k;
        t.vz += u[2] * k;
        t.spin_pitch += (rand_float(0.003f) - 0.0015f) * k;
        t.spin_yaw += (rand_float(0.003f) - 0.0015f) * k;
        t.spin_roll += (rand_float(0.003f) - 0.0015f) * k;
        if (v.object == view_object) {
            float j[3] = {u[0], u[1], u[2]};
            points_rotate_inverse_pose(j, pose_of(t), 1);
            sim_out_force_feedback(1, trunc_i32(j[0]), trunc_i32(j[2]), trunc_i32(k));
        }
        if (v.armor > 0)
            continue;
        if (killer == KILLER_AREA && t.subtype == o.subtype) {
            v.armor = before;
            if (v.pilot >= 0 && v.pilot < pilot_count && pilots[v.pilot].task[0] == 9) {
                const float at[3] = {t.x, t.y, t.z};
                std::memcpy(pilots[v.pilot].task + 12, at, sizeof at);
            }
            continue;
        }
        v.armor = 0;
        // Unlike a direct hit, a splash kill may take the side score below 0.
        vehicle_kill_score(killer, v.object, o.parent, false);
    }
    for (int32_t r = 0; r < structure_count; ++r) {
        structure_record& s = structures[r];
        if (s.hit_points <= 0 || s.object < 0 || s.object >= OBJECT_CAPACITY)
            continue;
        const game_object& t = objects[s.object];
        const float dx = t.x - o.x, dy = t.y - o.y, dz = t.z - o.z;
        if (!(std::fabs(dx) < radius && std::fabs(dy) < radius && std::fabs(dz) < radius))
            continue;
        const float d = fast_distance(dx, dy, dz) + 1.0f;
        const float f = 1.0f - d / radius;
        if (!(f > 0.0f))
            continue;
        s.hit_points = saturate(int64_t(s.hit_points) - trunc_i32(damage * f));
        if (s.hit_points > 0)
            continue;
        s.hit_points = 0;
        if (player_slot_has_pilot(killer)) {
            if (game_flags & GAME_FLAG_MULTIPLAYER_RULES)
                continue;
            kill_side_score(killer, t.class_code, t.subtype < 48 ? kill_score_table[t.subtype] : 0, false);
        }
        mission_event(11, o.parent, s.object, killer);
    }
}

void object_destroy(int32_t i, int mode)
{
    if (i < 0 || i >= OBJECT_CAPACITY)
        return;
    game_object& o = objects[i];
    // An object that is gone already (removed earlier in the same tick) is left alone.
    if (!(o.flags & OF_LIVE) || o.list_slot < 0 || o.list_slot >= object_count || object_list[o.list_slot] != i)
        return;
    if (!(o.kind & OK_PROJECTILE)) {
        if (o.child_count)
            object_detach_children(i);
        if (o.parent >= 0 && o.parent < OBJECT_CAPACITY) {
            if (objects[o.parent].child_count)
                --objects[o.parent].child_count;
            o.parent = -1;
        }
    }
    if (o.kind & OK_VEHICLE_UPDATE)
        destroy_vehicle(i);
    else if (o.kind & OK_VEHICLE_RECORD)
        object_remove(o.list_slot);
    else if (o.kind & OK_STRUCTURE)
        destroy_structure(i, mode);
    else if (o.class_code <= 150)
        destroy_item(i);
    else if (o.kind & OK_PROJECTILE)
        destroy_projectile(i);
    else
        bubbles(o.x, o.y, o.z, 5);
}
