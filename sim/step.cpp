// World step: pacing on the clock, then per tick the fixed order of passes.
#include "detmath/detmath.h"
#include "platform/clock.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"
#include "sim/weapon_kinds.h"

#include <cmath>
#include <cstring>

// Advances the world in fixed ticks paced by the clock. world_step works out how many ticks the
// elapsed time has earned and calls world_tick until those or the pending ones run out. Unless the
// world is paused or the mission is ending, world_tick moves objects, bases and particles, then
// runs collisions and the later effects, in an unchanging order. object_pass_one sends an object
// to the routine for its kind, with the cur_ pointers naming what is being worked on. Objects and
// particles are reached through lists of positions, and removal takes a list position, not an
// array index.
int32_t sim_tick;
uint32_t sim_suspend = 0;
int mission_end_request;
int view_object_docking;
// This and the join tick below are copies for the own slot, refreshed at the end of world_step.
// They keep their old values while net_own_slot is out of range.
int32_t player_score_own;
int32_t player_join_tick_own;

int pause_flag;
int game_over;
water_current_t water_current;
// Clock reading of the last paced step in milliseconds. Zero means that no step has run yet, so
// world_step starts the count from the present time.
uint32_t last_step_time;
uint32_t ticks_due;
// Tick at which game_over becomes 2; zero means no limit.
uint32_t time_limit_ticks;
// Counts unpaused ticks down to the next mission_tick. Starting at 40 and reset to 40, it reaches
// zero on every 40th one.
int32_t mission_tick_countdown = 40;
int world_started;
uint32_t world_starts = 0;
int32_t kill_limit;
bool team_play;
uint8_t local_weapon_selection;

game_object* cur_object;
// Set just before a vehicle, turret or gun update, together with cur_class. For other objects
// object_pass_one leaves both pointing at the last vehicle handled, so they must not be taken to
// match cur_object.
vehicle_state* cur_vehicle;
object_class* cur_class;
pilot* cur_pilot;
float cur_axes[9];

namespace {

// Starts a bubble at rest at another particle's place; particle_pass then draws it into the water
// current.
void bubble_at(const particle& p, float size, int32_t life)
{
    particle_spawn(p.x, p.y, p.z, size, size, 0, 0, 0, 0, 0, 0, 0, PK_BUBBLE, life);
}

// Terrain test of the simple projectiles: a hit pushes out, flashes and destroys. True on a hit.
bool projectile_terrain_test(int32_t i, float intensity)
{
    // The index i is what object_destroy takes, unlike object_remove, which takes a list position.
    game_object& o = objects[i];
    const float d = terrain_probe(o.x, o.z, o.y, 0.0f);
    // Written as a negated test so that a NaN depth also counts as no hit.
    if (!(d > 0.0f))
        return false;
    // Scales the depth plus a margin of 10 by the steepness of the ground and moves along the
    // normal. With d = 20 and a normal y of 0.8 the push is 30 * 0.8 = 24 units.
    const float push = (d + 10.0f) * std::fabs(terrain_normal[1]);
    o.x += terrain_normal[0] * push;
    o.y += terrain_normal[1] * push;
    o.z += terrain_normal[2] * push;
    // Each random draw is a statement of its own. C++ leaves the evaluation order of call
    // arguments open, so drawing inside the particle_spawn call could give the components
    // different values under another compiler.
    const float vz = rand_float2(1) - 0.5f;
    const float vy = rand_float2(1) - 0.5f;
    const float vx = rand_float2(1) - 0.5f;
    particle_spawn(o.x, o.y, o.z, 40.0f, 40.0f, intensity, vx, vy, vz, 2.0f, 2.0f, 0, PK_FLASH, 62);
    object_destroy(i, 0);
    return true;
}

// Laser and plasma: move, leave bubbles, test the terrain. Returns after a removal too.
void beam_update(int32_t p, int32_t i)
{
    game_object& o = objects[i];
    // Life is counted before the move, so an object that arrives with life 1 is removed without
    // moving again.
    if (--o.life <= 0) {
        object_remove(p);
        return;
    }
    o.x += o.vx, o.y += o.vy, o.z += o.vz;
    if (rand_int2(10) < 3) {
        // The draw order life, vz, vy, vx, size is part of the result: changing it changes which
        // random value each one receives.
        const int32_t life = rand_int2(100) + 10;
        const float vz = rand_float2(2) - 1, vy = rand_float2(2) - 1, vx = rand_float2(2) - 1;
        const float size = rand_float2(3) + 1;
        particle_spawn(o.x, o.y, o.z, size, size, 0, vx, vy, vz, 0, 0, 0, PK_BUBBLE, life);
    }
    projectile_terrain_test(i, 6.0f);
}

// Places a marker around the object named by its side's record. The low bit of the class code
// picks the side, so the two codes of a marker pair serve the two sides.
void base_marker_update(int32_t p, int32_t i)
{
    game_object& o = objects[i];
    const side_record& s = sides[o.class_code & 1];
    const int32_t srec = s.words[1], brec = s.words[0], cmd = s.words[7];
    // All three record numbers are checked before they are used as indices. The marker also goes
    // when the structure it belongs to has no hit points left.
    if (srec < 0 || srec >= structure_count || structures[srec].hit_points <= 0 || brec < 0 || brec >= base_count ||
        cmd < 0 || cmd >= OBJECT_CAPACITY) {
        object_remove(p);
        return;
    }
    // Half the base's size, at most 400: a size of 600 gives 300, a size of 1000 gives 400.
    float v = 0.5f * bases[brec].size;
    if (v > 400.0f)
        v = 400.0f;
    float off[3] = {0, 0, 0};
    // The three marker pairs: to one side, to the other, above and ahead.
    switch ((o.class_code - EFFECT_MARKER_FIRST) / 2) {
    case 0: off[0] = -v; break;
    case 1: off[0] = v; break;
    default: off[1] = v / 2, off[2] = v; break;
    }
    const pose ps{o.x, o.y, o.z, o.pitch, o.yaw, o.roll};
    // The offset is turned by the marker's own pose and then added to the position of object cmd,
    // so the marker follows that object while keeping its own angles.
    points_rotate_by_pose(off, ps, 1);
    o.x = objects[cmd].x + off[0];
    o.y = objects[cmd].y + off[1];
    o.z = objects[cmd].z + off[2];
}

void structure_pass(int32_t i)
{
    game_object& o = objects[i];
    if (o.record < 0 || o.record >= structure_count)
        return;
    const int32_t hp = structures[o.record].hit_points;
    const uint8_t code = o.class_code;
    if (code >= CLASS_ECO_BASE && code <= CLASS_FACILITY_LAST) {
        if (hp > 0)
            return;
        // Eco and pro codes of one building type come in pairs, so halving the distance gives both
        // the same k. Each type then takes the wreck model two further on.
        const int k = (code - CLASS_ECO_BASE) / 2;
        const int model = class_model_index[CLASS_WRECK] + 2 * k;
        o.render_mesh = model_render_mesh(model);
        o.collision_mesh = model_collision_mesh(model, nullptr);
        // Mode 255 leaves the object in the list as a wreck. The call comes before the class code
        // changes, so object_destroy still sees the building's own code.
        object_destroy(i, 255);
        o.class_code = CLASS_WRECK;
    } else if (code == CLASS_ECO_SONAR || code == CLASS_PRO_SONAR || code == CLASS_TURRET_BASE) {
        // A turret base also goes when it has no child objects left, whatever its hit points.
        if (hp <= 0 || (code == CLASS_TURRET_BASE && o.child_count == 0))
            object_destroy(i, 0);
        else if (o.flags & OF_PASS)
            structure_glide(i);
    }
}

// One object at list position p. Returns after any removal.
void object_pass_one(int32_t p)
{
    // The object index can change inside the loop below while the position p stays the same.
    int32_t i = object_list[p];
    for (;;) {
        game_object& o = objects[i];
        // The object at the position is the current one from its first step on (a parent swapped
        // in takes over); the last one stays current after the pass, for the sensor sweep.
        cur_object = &o;
        // An object that lost its live flag is taken off the list here, when the pass reaches its
        // position.
        if (!(o.flags & OF_LIVE)) {
            object_remove(p);
            return;
        }
        if (o.flags & OF_DESTROY_AT_ZERO) {
            if (o.life <= 0) {
                object_destroy(i, 0);
                return;
            }
        }
        // Parents are updated before their children.
        if (!(o.kind & OK_PROJECTILE) && o.parent >= 0 && o.parent < OBJECT_CAPACITY &&
            objects[o.parent].list_slot < p && (objects[o.parent].flags & OF_LIVE)) {
            // The pass runs from high positions to low, so a parent at a lower slot has not had
            // its turn. With the child at 7 and the parent at 3 they trade places: the parent is
            // updated now and the child when the pass reaches 3. The loop repeats for the parent's
            // own parent, so parent links must not form a circle. Both list_slot values have to
            // change with the list.
            const int32_t parent = o.parent, q = objects[parent].list_slot;
            object_list[q] = i;
            object_list[p] = parent;
            o.list_slot = q;
            objects[parent].list_slot = p;
            i = parent;
            continue;
        }
        break;
    }
    game_object& o = objects[i];
    if (o.kind & OK_VEHICLE_UPDATE) {
        // The record number is an index into vehicles, so a bad one is reported and the object
        // left alone for this tick.
        if (!(o.kind & OK_VEHICLE_RECORD) || o.record < 0 || o.record >= vehicle_count) {
            sim_check_fail(0);
            return;
        }
        cur_vehicle = &vehicles[o.record];
        // A subtype beyond the table falls back to row 0, which build_compiled leaves all zero.
        cur_class = &object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
        int r;
        if (o.class_code == CLASS_ECO_TURRET || o.class_code == CLASS_PRO_TURRET)
            r = turret_update(i);
        else if (o.class_code == CLASS_ECO_GUN || o.class_code == CLASS_PRO_GUN)
            r = gun_update(i);
        else
            r = vehicle_update(i);
        // A nonzero result from any of the three updates asks for the object's destruction.
        if (r)
            object_destroy(i, 0);
        return;
    }
    if (o.kind & OK_STRUCTURE) {
        structure_pass(i);
        return;
    }
    if (o.collision_mesh && o.class_code >= CLASS_ITEM_FIRST && o.class_code <= CLASS_ITEM_LAST) {
        // Life runs to below zero here, unlike the "<= 0" tests elsewhere: a pod with life 2 gets
        // two more updates and is removed on the third.
        if (o.class_code == CLASS_CARGO_POD && --o.life < 0) {
            object_remove(p);
            return;
        }
        if (free_object_update(i))
            object_destroy(i, 0);
        return;
    }
    if (o.kind & OK_PROJECTILE) {
        // The class code picks the movement. A projectile code that matches no branch is left as
        // it is.
        const uint8_t c = o.class_code;
        if ((c >= PROJECTILE_RF_TORPEDO && c <= PROJECTILE_BLAST_TORPEDO) ||
            (c >= PROJECTILE_BACKSHOT && c <= PROJECTILE_ED_CARGO)) {
            if (torpedo_update(i))
                object_destroy(i, 0);
        } else if (c == PROJECTILE_SWHEAD) {
            if (--o.life <= 0) {
                object_destroy(i, 0);
                return;
            }
            o.x += o.vx, o.y += o.vy, o.z += o.vz;
            projectile_terrain_test(i, 4.0f);
        } else if (c == PROJECTILE_DW_FLARE) {
            if (projectile_update(i))
                object_destroy(i, 0);
        } else if (c == PROJECTILE_LASER) {
            beam_update(p, i);
        } else if (c == PROJECTILE_PLASMA) {
            // The angles follow the remaining life, so the shot turns as life falls. They are set
            // first because beam_update may remove the object.
            o.pitch = o.yaw = float(o.life + 1);
            beam_update(p, i);
        }
        return;
    }
    if (o.class_code >= CLASS_PROJECTILE_EFFECT_FIRST) {
        switch (o.class_code) {
        case EFFECT_STRAIGHT_MOVER:
            if (straight_mover_update(i))
                object_remove(p);
            return;
        case EFFECT_LAMP:
            lamp_update(i);
            // lamp_update signals its end by clearing the live flag, and the object is then
            // removed in the same tick.
            if (!(o.flags & OF_LIVE))
                object_remove(p);
            return;
        case EFFECT_EXPLOSION_FLASH:
            if (--o.life <= 0) {
                object_remove(p);
                return;
            }
            ++o.serial;
            // A flash uses the spin fields for other things: spin_yaw steps the pitch, which yaw
            // copies, and spin_pitch steps the light radius.
            o.pitch += o.spin_yaw;
            o.yaw = o.pitch;
            o.light_radius += o.spin_pitch;
            return;
        case EFFECT_MARKER_FIRST: case EFFECT_MARKER_FIRST + 1: case EFFECT_MARKER_FIRST + 2:
        case EFFECT_MARKER_FIRST + 3: case EFFECT_MARKER_FIRST + 4: case EFFECT_MARKER_LAST:
            base_marker_update(p, i);
            return;
        default:
            if (--o.life <= 0) {
                object_remove(p);
                return;
            }
            o.x += o.vx, o.y += o.vy, o.z += o.vz;
            o.pitch += o.spin_pitch, o.yaw += o.spin_yaw, o.roll += o.spin_roll;
            return;
        }
    }
}

void particle_pass()
{
    // Entries below drift_particle_count are the drift particles, which this pass neither ages nor
    // removes; world_tick and drift_wrap move them.
    for (int32_t j = particle_count - 1; j >= drift_particle_count; --j) {
        particle& q = particles[particle_list[j]];
        if (--q.life <= 0) {
            particle_remove(j);
            continue;
        }
        switch (q.kind) {
        case PK_BUBBLE:
            // Closes a twentieth of the gap to the current each tick. From rest in a current of
            // 0.4 the speed becomes 0.02, then 0.039.
            q.vx += (water_current.x - q.vx) * 0.05f;
            q.vy += (water_current.y - q.vy) * 0.05f;
            q.vz += (water_current.z - q.vz) * 0.05f;
            // For a bubble, colour is a plain number added to the vertical speed each tick; for a
            // spark the same field holds raw colour bits.
            q.vy += q.colour;
            q.x += q.vx, q.y += q.vy, q.z += q.vz;
            break;
        case PK_SPARK:
            q.x += q.vx;
            q.vy -= 0.04f;
            q.y += q.vy;
            q.z += q.vz;
            // The table entry's 32 bits as they are: RGBA for the board, the RGB565 value for
            // software (the texture load keeps each form).
            std::memcpy(&q.colour, &particle_colours[q.life & 63], sizeof q.colour);
            // The low six bits of life pick the entry, so the colour changes as the spark ages:
            // life 70 reads entry 6. The table needs 64 entries.
            break;
        case PK_DEBRIS:
        case PK_PIECE:
            if (q.kind == PK_DEBRIS) {
                // Debris ends at the terrain, while a piece goes to piece_terrain_bounce and lives
                // on.
                if (terrain_probe(q.x, q.z, q.y, 0.0f) > 0.0f) {
                    particle_remove(j);
                    continue;
                }
                q.vx += (water_current.x - q.vx) * 0.04f;
                q.vy += (water_current.y - q.vy) * 0.04f;
                q.vz += (water_current.z - q.vz) * 0.04f;
                // The pull of 0.15 against a 0.04 share of the gap makes debris settle at 3.75 per
                // tick below the current's vertical speed.
                q.vy -= 0.15f;
            } else {
                piece_terrain_bounce(&q);
                q.vx *= 0.98f, q.vy *= 0.98f, q.vz *= 0.98f;
                // With the 0.98 damping this tends to a sinking speed of 6 per tick, as 6 * 0.02 =
                // 0.12.
                q.vy -= 0.12f;
            }
            q.x += q.vx, q.y += q.vy, q.z += q.vz;
            q.size_a += q.spin_x, q.size_b += q.spin_y, q.colour += q.spin_z;
            if (rand_int2(10) < 2) {
                const int32_t life = rand_int2(100) + 10;
                const float size = rand_float2(5) + 2;
                bubble_at(q, size, life);
            }
            break;
        case PK_FLASH:
            q.x += q.vx, q.y += q.vy, q.z += q.vz;
            q.size_a += q.spin_x, q.size_b += q.spin_y;
            break;
        case PK_POINT:
            q.x += q.vx, q.y += q.vy, q.z += q.vz;
            break;
        default:
            break;
        }
    }
}

// Keeps the drift particles in a cube 3000 wide around the current camera by moving them whole
// cube widths, so that a limited number of them surrounds it wherever it goes.
void drift_wrap()
{
    const camera_record& c = *camera_current;
    const float cam[3] = {c.x, c.y, c.z};
    for (int k = 0; k < drift_particle_count && k < particle_count; ++k) {
        particle& q = particles[particle_list[k]];
        float* pos[3] = {&q.x, &q.y, &q.z};
        for (int a = 0; a < 3; ++a) {
            // An infinite distance would never come back into range in the loops below, so such an
            // axis is skipped.
            if (!std::isfinite(*pos[a]) || !std::isfinite(cam[a]))
                continue;
            // Bounded loops: a camera far away snaps in whole cubes.
            float d = *pos[a] - cam[a];
            if (d < -1500.0f || d > 1500.0f) {
                // Finds how many whole cubes away the particle is. At d = 4000 it is floor(5500 /
                // 3000) = 1, leaving 1000; at d = -2000 it is -1, also giving 1000. The loops
                // after it mend what rounding leaves over.
                const float cubes = std::floor((d + 1500.0f) / 3000.0f);
                *pos[a] -= cubes * 3000.0f;
                while (*pos[a] - cam[a] < -1500.0f)
                    *pos[a] += 3000.0f;
                while (*pos[a] - cam[a] > 1500.0f)
                    *pos[a] -= 3000.0f;
            }
        }
    }
}

} // namespace

void world_tick()
{
    if (sim_replay_hooks)
        sim_replay_hooks->tick_start();
    // Called for every tick, paused or not, so input frames keep moving while the world stands
    // still.
    next_input_frame();
    if (!mission_end_request && !pause_flag) {
        // The current is worked out from the tick number alone and carries nothing over. Tick 0
        // gives (0, 0.4, 0), and each axis stays within 0.4 either way.
        const double t = double(uint32_t(sim_tick));
        water_current.x = float(det_sin_d(0.02 * t) * 0.4);
        water_current.y = float(det_cos_d(0.023 * t) * 0.4);
        water_current.z = float(det_sin_d(0.03 * t) * 0.4);
        controllers_tick();
        mission_log_clear();
        ++sim_tick;
        // An equality test, so game_over is set on that one tick and not again on later ones.
        if (time_limit_ticks && uint32_t(sim_tick) == time_limit_ticks)
            game_over = 2;
        if (--mission_tick_countdown <= 0) {
            mission_tick();
            mission_tick_countdown = 40;
            if (game_flags & GAME_FLAG_MULTIPLAYER_RULES)
                structure_production_tick();
        }
        // Modes of 9 and above use camera 0. The pointer is set before the passes, and
        // camera_select below then runs even when they were skipped.
        camera_current = &camera_table[camera_mode < 9 ? camera_mode : 0];
        // Walks downwards; object_pass_one relies on this when it takes a parent at a lower
        // position as not yet updated.
        for (int32_t p = object_count - 1; p >= 0; --p)
            object_pass_one(p);
        for (int32_t n = base_count - 1; n >= 0; --n)
            structure_update(n);
        particle_pass();
        collide_all();
        // Runs on every eighth tick, when the low three bits are zero: 8, 16, 24.
        if ((sim_tick & 7) == 0)
            detect_contacts();
        hit_effects_age();
        spawn_points_emit();
        sonar_marks_age();
        for (int k = 0; k < drift_particle_count && k < particle_count; ++k) {
            particle& q = particles[particle_list[k]];
            q.x += water_current.x, q.y += water_current.y, q.z += water_current.z;
        }
    }
    camera_select();
    camera_update();
    // The comma expression calls terrain_probe for its side effect and then reads the contact kind
    // it left behind. The probe takes x, z and then the height y.
    camera_current->terrain_kind = (terrain_probe(camera_current->x, camera_current->z, camera_current->y, 0.0f), terrain_contact_kind);
    if (sim_replay_hooks)
        sim_replay_hooks->tick_done();
    if (!frame_in_progress && sim_out_hooks.frame_done)
        sim_out_hooks.frame_done();
}

void world_step()
{
    if (!world_started) {
        sim_check_fail(6);
        return;
    }
    const uint32_t now = plat_ticks_ms();
    if (last_step_time == 0)
        last_step_time = now;
    const uint32_t deadline = input_frame_ring.tick_deadline.load(std::memory_order_acquire);
    // Avoids a division by zero below when there is no time between the last step and the
    // deadline.
    if (deadline == last_step_time)
        return;
    const uint32_t pending = input_frame_ring.pending_ticks.load(std::memory_order_acquire);
    // Takes the share of pending ticks that matches the time gone: 50 ms of 100 ms with 4 pending
    // gives 2. The fraction is dropped but no tick is lost, since the ticks not run stay pending
    // over a shorter remaining time. At 10 ms of 100 ms the result is 0, and the 4 ticks are then
    // spread over the last 90 ms.
    ticks_due = (now - last_step_time) * pending / (deadline - last_step_time);
    last_step_time = now;
    // The loop changes neither count itself; it ends when the work inside world_tick brings one of
    // them to zero. The pending test also holds it back when the clock has passed the deadline and
    // ticks_due exceeds what is there.
    while (input_frame_ring.pending_ticks.load(std::memory_order_acquire) && ticks_due)
        world_tick();
    drift_wrap();
    // Without the multiplayer rules flag the own score is held at zero or above; with it a
    // negative score stands.
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS &&
        player_score[net_own_slot] < 0)
        player_score[net_own_slot] = 0;
    if (net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS) {
        player_score_own = player_score[net_own_slot];
        player_join_tick_own = int32_t(player_join_tick[net_own_slot]);
    }
}
