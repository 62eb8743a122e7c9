// Weapon hits on vehicles and structures, kills and their scores, and the timed hit effects of the
// CD pod, the EMP pod and the LM flare.
#include "detmath/convert.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cstring>

timed_hit_effect hit_effects[HIT_EFFECT_MAX];
int32_t hit_effect_count;
uint32_t hit_effects_dropped;

namespace {

inline pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

int32_t saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }


// Damage of a projectile: a beam hurts by its remaining life, anything else by its row's damage.
// The product is taken in 64 bits: a restored life must not overflow it.
int32_t projectile_damage(const game_object& p, const weapon_class& w)
{
    if ((w.projectile_code == 171 || w.projectile_code == 172) && w.life_ticks != 0)
        return saturate(int64_t(p.life) * w.damage / w.life_ticks);
    return w.damage;
}

// Chunks thrown from a point by a plain hit.
void hit_debris(const game_object& p, int32_t count)
{
    for (int32_t k = 0; k < count; ++k) {
        const int32_t life = rand_int2(500) + 200;
        const float sz = rand_float2(0.2f), sy = rand_float2(0.2f), sx = rand_float2(0.2f);
        const float vz = rand_float2(40.0f) - 20.0f, vy = rand_float2(40.0f) - 20.0f, vx = rand_float2(40.0f) - 20.0f;
        particle_spawn(p.x, p.y, p.z, 0, 0, 0, vx, vy, vz, sx, sy, sz, 206, life);
    }
}

void effect_drift(const float* w)
{
    const float vz = rand_float2(6.0f) - 3.0f, vy = rand_float2(6.0f) - 3.0f, vx = rand_float2(6.0f) - 3.0f;
    particle_spawn_drift(w[0], w[1], w[2], vx, vy, vz, 0);
}

} // namespace

void hit_damage(int32_t target, int32_t projectile)
{
    if (target < 0 || target >= OBJECT_CAPACITY || projectile < 0 || projectile >= OBJECT_CAPACITY)
        return;
    game_object& t = objects[target];
    const game_object& p = objects[projectile];
    // Besides the update bit the target needs a vehicle record in range (outside input).
    if (!(t.kind & OK_VEHICLE_UPDATE))
        return;
    vehicle_state* vs = live_vehicle_record(target);
    if (!vs || p.subtype >= WEAPON_ROWS)
        return;
    vehicle_state& v = *vs;
    if (v.armor < 1)
        return;
    const weapon_class& w = weapon_class_table[p.subtype];
    const int32_t dmg = projectile_damage(p, w);
    // The projectile's fields are read before it is destroyed.
    const int32_t shooter = p.parent, s = p.record;
    const int event = w.launch_dir == 0 ? 1 : 2;
    bool killed = false;
    if (w.projectile_code == 171 || w.projectile_code == 172) {
        killed = v.armor <= dmg;
        v.armor = saturate(int64_t(v.armor) - dmg);
    } else if (w.damage_kind == 0) {
        killed = v.armor <= dmg;
        v.armor = saturate(int64_t(v.armor) - dmg);
        const object_class& c = object_class_table[t.subtype < CLASS_ROWS ? t.subtype : 0];
        if (float(v.armor) < 0.25f * float(c.max_armor))
            hit_debris(p, w.damage / 100);
    } else {
        // A full list drops the new effect (counted); the vehicle's count stays and the projectile
        // still ends.
        if (hit_effect_count < HIT_EFFECT_MAX) {
            ++v.effects;
            timed_hit_effect& e = hit_effects[hit_effect_count++];
            e.kind = w.damage_kind;
            e.target = target;
            e.hit_point[0] = p.x - t.x;
            e.hit_point[1] = p.y - t.y;
            e.hit_point[2] = p.z - t.z;
            points_rotate_inverse_pose(e.hit_point, pose_of(t), 1);
            e.ticks = w.damage;
        } else {
            ++hit_effects_dropped;
        }
    }
    object_destroy(projectile, t.class_code);
    mission_event(event, shooter, target, s);
    if (!killed)
        return;
    v.armor = 0;
    vehicle_kill_score(s, target, shooter, true);
}

void structure_hit_damage(int32_t target, int32_t projectile)
{
    if (target < 0 || target >= OBJECT_CAPACITY || projectile < 0 || projectile >= OBJECT_CAPACITY)
        return;
    game_object& t = objects[target];
    game_object& p = objects[projectile];
    if (!(t.kind & OK_STRUCTURE) || t.record < 0 || t.record >= structure_count || p.subtype >= WEAPON_ROWS)
        return;
    structure_record& r = structures[t.record];
    if (r.hit_points < 1)
        return;
    const weapon_class& w = weapon_class_table[p.subtype];
    const int32_t dmg = projectile_damage(p, w);
    const int32_t s = p.record;
    bool killed = false;
    if (w.projectile_code == 171 || w.projectile_code == 172) {
        killed = r.hit_points <= dmg;
        r.hit_points = saturate(int64_t(r.hit_points) - dmg);
        object_destroy(projectile, t.class_code);
    } else if (w.damage_kind == 0) {
        killed = r.hit_points <= dmg;
        r.hit_points = saturate(int64_t(r.hit_points) - dmg);
        hit_debris(p, w.damage / 100);
        object_destroy(projectile, t.class_code);
    } else if (w.damage_kind == 1 || w.damage_kind == 2) {
        object_destroy(projectile, t.class_code);
    } else {
        p.flags |= OF_PASS;
    }
    if (!killed)
        return;
    r.hit_points = 0;
    // A structure's kill is scored only outside deathmatch rules, and never takes the score below 0.
    if (player_slot_has_pilot(s) && !(game_flags & GAME_FLAG_MULTIPLAYER_RULES)) {
        const int row = t.class_code - 25;
        kill_side_score(s, t.class_code, row >= 0 && row < 48 ? kill_score_table[row] : 0, true);
    }
}

void hit_effects_remove_for(int32_t object)
{
    for (int32_t k = 0; k < hit_effect_count;) {
        if (hit_effects[k].target == object)
            hit_effects[k] = hit_effects[--hit_effect_count];
        else
            ++k;
    }
}

void hit_effects_age()
{
    if (hit_effect_count < 0 || hit_effect_count > HIT_EFFECT_MAX)
        hit_effect_count = 0;
    for (int32_t k = 0; k < hit_effect_count;) {
        timed_hit_effect& e = hit_effects[k];
        // An effect that has no ticks left already (only a restored game carries one) ends now
        // rather than counting down through the whole int32 range.
        if (e.ticks > 0)
            --e.ticks;
        if (e.ticks > 0) {
            ++k;
            continue;
        }
        // A target that is out of range or no longer a vehicle (restored games) has no count to
        // lower; the count never goes below 0.
        vehicle_state* v = live_vehicle_record(e.target);
        if (v && v->effects)
            --v->effects;
        e = hit_effects[--hit_effect_count];
    }
}

void hit_effects_apply()
{
    if (!cur_object || !cur_vehicle)
        return;
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const int32_t self = int32_t(cur_object - objects);
    for (int32_t k = 0; k < hit_effect_count && k < HIT_EFFECT_MAX; ++k) {
        const timed_hit_effect& e = hit_effects[k];
        if (e.target != self)
            continue;
        float w[3];
        rotate_vectors_copy(e.hit_point, w, pose_of(o), 1);
        w[0] += o.x;
        w[1] += o.y;
        w[2] += o.z;
        switch (e.kind) {
        case 1: {
            const int32_t life = rand_int2(50) + 10;
            const float vz = 3.0f - rand_float2(6.0f), vy = 3.0f - rand_float2(6.0f), vx = 3.0f - rand_float2(6.0f);
            const float size = rand_float2(6.0f) + 2.0f;
            particle_spawn(w[0], w[1], w[2], size, size, 0, vx, vy, vz, 0, 0, 0, 201, life);
            const float fz = rand_float2(1.0f) - 0.5f, fy = rand_float2(1.0f) - 0.5f, fx = rand_float2(1.0f) - 0.5f;
            particle_spawn(w[0], w[1], w[2], 30.0f, 30.0f, 3.0f, fx, fy, fz, 2.0f, 2.0f, 0, 207, 62);
            sonar_mark_add(w[0], w[1], w[2], 20);
            break;
        }
        case 2:
            if (rand_int(100) < 15)
                for (int8_t& c : v.controls)
                    c = int8_t(rand_int(200) - 100);
            if (rand_int(100) < 10)
                v.toggles ^= TG_LAMPS;
            if (rand_int(100) < 5)
                v.toggles ^= TG_ENGINE;
            if (rand_int(100) < 20)
                v.toggles ^= TG_SONAR;
            v.noise += 300.0f;
            v.buttons = 0;
            v.toggles &= uint8_t(~(TG_BOMB | TG_FLARE));
            v.energy = v.energy > 20 ? v.energy - 20 : 0;
            effect_drift(w);
            break;
        case 3:
            v.buttons = 0;
            v.noise += 200.0f;
            effect_drift(w);
            break;
        default:
            break;
        }
    }
}
