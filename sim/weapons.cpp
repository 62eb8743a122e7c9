// Weapon firing of vehicles: the selected primary and secondary weapons, the flare dispenser and the
// mine dropper, and the shot helpers turrets and guns share.
#include "detmath/convert.h"
#include "sim/combat.h"
#include "sim/contact.h"
#include "sim/frm.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/weapon_kinds.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr float PI_F = 3.1415927f;
constexpr int SLOT_COUNT = 10;

inline pose pose_of(const game_object& o) { return {o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }


// The shot sound with key offset j and, for the viewed vehicle, the shot's force feedback.
void shot_sound(int32_t object, const game_object& o, const object_class& c, const weapon_class& w,
                const float* launch, uint32_t j)
{
    const uint32_t key = uint32_t(o.serial) * 16 + j;
    if (object == view_object && camera_mode == 1)
        sim_out_sound_play(uint32_t(w.fire_sound), key, 10000, launch[0] - c.eye_offset[0],
                           launch[1] - c.eye_offset[1], launch[2] - c.eye_offset[2], 0, 1.0f);
    else
        sim_out_sound_play(uint32_t(w.fire_sound), key, weapon_sound_priority(10000, sound_offset), sound_offset[0],
                           sound_offset[1], sound_offset[2], 0, 1.0f);
    if (object == view_object)
        sim_out_force_feedback(w.fire_effect, 0, 0, 0);
}

void empty_click(int32_t object, const game_object& o, const object_class& c, weapon_slot& s, int row)
{
    s.reload = int16_t(c.reload_ticks[weapon_kind(row)]);
    if (object == view_object)
        sim_out_sound_play(17, uint32_t(o.serial) * 16 + 2, 90000, 0.0f, 0.0f, 0.0f, 0, 1.0f);
}

// A launch from the slot: the projectile leaves from position + launch point with the vehicle's
// velocity less 3 along its up axis. Spends a round and the payload; noise, sonar mark, reload and
// mount follow. Returns the new projectile's object index, or -1 when the pool was full.
int32_t drop_shot(int32_t object, game_object& o, vehicle_state& v, const object_class& c, weapon_slot& s, int row,
                  int32_t owner)
{
    const weapon_class& w = weapon_class_table[row];
    const int k = weapon_kind(row);
    const pose pp = pose_of(o);
    float launch[3], p[3], axes[9];
    weapon_launch_point(o, c, k, s.mount, launch);
    rotate_vectors_copy(launch, p, pp, 1);
    axes_from_angles(axes, pp);
    int32_t made = -1;
    if (object_spawn_projectile(o.x + p[0], o.y + p[1], o.z + p[2], o.pitch, o.yaw, o.roll, o.vx - 3.0f * axes[3],
                                o.vy - 3.0f * axes[4], o.vz - 3.0f * axes[5], 0.0f, 0.0f, 0.01f, uint8_t(row), object,
                                owner))
        made = object_list[object_count - 1];
    shot_sound(object, o, c, w, launch, 3);
    v.noise += w.fire_noise;
    sonar_mark_add(o.x, o.y, o.z, 30);
    s.rounds = int16_t(s.rounds - 1);
    v.payload -= w.energy_or_weight;
    s.reload = int16_t(c.reload_ticks[k]);
    s.mount = weapon_mount_next(s.mount);
    return made;
}

// After the selected secondary slot ran dry: the next slot with a weapon and rounds, from
// selection + 1 with 10 wrapping to the first secondary slot. At most ten steps: a selection
// outside the secondary range (class change, restored game) never comes round again, so the
// selection is kept when nothing is found within them, as it is when the wrap would leave the slots.
void secondary_reselect(vehicle_state& v, const object_class& c)
{
    const int cur = v.secondary_slot;
    int i = cur;
    for (int step = 0; step < SLOT_COUNT; ++step) {
        ++i;
        if (i >= SLOT_COUNT)
            i = c.primary_slots;
        if (i == cur || i >= SLOT_COUNT)
            return;
        const int row = weapon_slot_row(v.slots[i]);
        if (row != 0 && v.slots[i].rounds != 0) {
            v.secondary_slot = uint8_t(i);
            v.slots[i].reload = int16_t(c.reload_ticks[weapon_kind(row)]);
            return;
        }
    }
}

bool local_player_vehicle(const vehicle_state& v)
{
    return net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS && v.pilot >= 0 &&
           player_slot_pilot[net_own_slot] == v.pilot;
}

void fire_primary(int32_t object, game_object& o, vehicle_state& v, const object_class& c)
{
    float launch[3];
    const int row = weapon_primary_shot(object, o, v, c, launch);
    if (row == 0)
        return;
    shot_sound(object, o, c, weapon_class_table[row], launch, 2);
    mission_event(7, object, o.target, 0);
}

void fire_secondary(int32_t object, game_object& o, vehicle_state& v, const object_class& c)
{
    // A selection outside the slots (outside input) fires nothing.
    if (!(v.buttons & 0x02) || v.secondary_slot >= SLOT_COUNT)
        return;
    weapon_slot& s = v.slots[v.secondary_slot];
    const int row = weapon_slot_row(s);
    const weapon_class& w = weapon_class_table[row];
    if (w.seeker_range != 0.0f && (v.toggles & TG_LOCK) && !(v.lock & 1))
        return;
    if (s.reload != 0 || row == 0)
        return;
    if (s.rounds == 0) {
        empty_click(object, o, c, s, row);
        return;
    }
    int32_t owner;
    if (!weapon_owner_id(v, &owner))
        return;
    // With a full pool the rest of the shot still happens; the backwards turn, the target hand-over
    // and the shot camera need the projectile and are skipped.
    const int32_t made = drop_shot(object, o, v, c, s, row, owner);
    if (made >= 0) {
        game_object& q = objects[made];
        if (w.launch_dir == 3) {
            q.pitch = -q.pitch;
            q.yaw = q.yaw - PI_F;
            q.roll = -q.roll;
        } else if ((v.lock & 1) && w.seeker_range != 0.0f) {
            q.target = o.target;
            q.target_serial = o.target_serial;
            // The incoming count rises only for a live vehicle the serial still names (a restored
            // game may carry a lock on a stale or foreign index).
            if (o.target >= 0 && o.target < OBJECT_CAPACITY && objects[o.target].serial == o.target_serial)
                incoming_count_rise(o.target);
        }
    }
    mission_event(8, object, o.target, 0);
    if (s.rounds == 0)
        secondary_reselect(v, c);
    if (made >= 0 && local_player_vehicle(v)) {
        player_object = made;
        player_object_serial = objects[made].serial;
    }
}

// The flare dispenser and the mine dropper: launches from slot i as the secondary does, without
// lock, backwards turn, event or reselection.
void dispense(int32_t object, game_object& o, vehicle_state& v, const object_class& c, int i)
{
    weapon_slot& s = v.slots[i];
    const int row = weapon_slot_row(s);
    if (s.reload != 0 || row == 0)
        return;
    if (s.rounds == 0) {
        empty_click(object, o, c, s, row);
        return;
    }
    int32_t owner;
    if (!weapon_owner_id(v, &owner))
        return;
    drop_shot(object, o, v, c, s, row, owner);
}

void fire_flares(int32_t object, game_object& o, vehicle_state& v, const object_class& c)
{
    if (!(v.toggles & TG_FLARE))
        return;
    for (int i = 0; i < SLOT_COUNT; ++i)
        if (weapon_class_table[weapon_slot_row(v.slots[i])].projectile_code == PROJECTILE_DW_FLARE) {
            dispense(object, o, v, c, i);
            return;
        }
}

void drop_mines(int32_t object, game_object& o, vehicle_state& v, const object_class& c)
{
    if (!(v.toggles & TG_BOMB))
        return;
    for (int i = 0; i < SLOT_COUNT; ++i) {
        const uint8_t code = weapon_class_table[weapon_slot_row(v.slots[i])].projectile_code;
        if ((code == PROJECTILE_ED_CARGO || code == PROJECTILE_EB_MINE) && v.slots[i].rounds != 0) {
            dispense(object, o, v, c, i);
            return;
        }
    }
}

} // namespace

// Rows come from snapshots and cargo events: one outside the table counts as an empty slot.
int weapon_slot_row(const weapon_slot& s) { return s.row < WEAPON_ROWS ? s.row : 0; }

void weapon_launch_point(const game_object& o, const object_class& c, int kind, uint8_t mount, float* out)
{
    out[0] = out[1] = out[2] = 0.0f;
    // A mesh without a launch block, a point index beyond the block and a mount outside 0-3 (a
    // restored game) all fire from the model origin.
    if (kind < 0 || kind >= 15 || mount > 3)
        return;
    frm_view view;
    if (!frm_view_get(o.collision_mesh, &view) || !view.launch)
        return;
    const uint32_t n = c.launch_point[kind][mount];
    if (n >= view.launch_count)
        return;
    frm_vec3(view.launch + size_t(n) * 12, out);
}

// A mount beyond 3 (a restored game) also goes to 0.
uint8_t weapon_mount_next(uint8_t mount) { return mount >= 3 ? 0 : uint8_t(mount + 1); }

bool weapon_owner_id(const vehicle_state& v, int32_t* id)
{
    // A shooter without a pilot is refused quietly instead of stopping the program: the pilot link
    // comes from snapshots and events, and one peer's bad record must not stop every peer.
    if (v.pilot < 0 || v.pilot >= pilot_count)
        return false;
    *id = pilots[v.pilot].slot_or_id;
    return true;
}

uint32_t weapon_sound_priority(int32_t base, const float* offset)
{
    // 64-bit sum: a far (or NaN) offset truncates to INT32_MIN, whose magnitude would overflow.
    const int64_t sum = std::llabs(int64_t(trunc_i32(std::fabs(offset[0])))) +
                        std::llabs(int64_t(trunc_i32(std::fabs(offset[1])))) +
                        std::llabs(int64_t(trunc_i32(std::fabs(offset[2])))) + 1;
    return uint32_t(int64_t(base) / sum);
}

int weapon_primary_shot(int32_t object, game_object& o, vehicle_state& v, const object_class& c, float* launch)
{
    // A selection outside the slots (outside input) fires nothing.
    if (!(v.buttons & 0x01) || v.primary_slot >= SLOT_COUNT)
        return 0;
    weapon_slot& s = v.slots[v.primary_slot];
    const int row = weapon_slot_row(s);
    if (s.reload != 0 || row == 0)
        return 0;
    const weapon_class& w = weapon_class_table[row];
    if (v.energy < w.energy_or_weight)
        return 0;
    int32_t owner;
    if (!weapon_owner_id(v, &owner))
        return 0;
    const int k = weapon_kind(row);
    const pose pp = pose_of(o);
    float p[3];
    weapon_launch_point(o, c, k, s.mount, launch);
    rotate_vectors_copy(launch, p, pp, 1);
    float u[3] = {0.0f, 0.0f, w.speed};
    points_rotate_by_pose(u, pp, 1);
    object_spawn_projectile(o.x + u[0] + p[0], o.y + u[1] + p[1], o.z + u[2] + p[2], o.pitch, o.yaw, o.roll, u[0],
                            u[1], u[2], 0.0f, 0.0f, 0.0f, uint8_t(row), object, owner);
    v.noise += w.fire_noise;
    sonar_mark_add(o.x, o.y, o.z, 15);
    v.energy -= w.energy_or_weight;
    s.reload = int16_t(c.reload_ticks[k]);
    s.mount = weapon_mount_next(s.mount);
    return row;
}

void vehicle_weapons_fire()
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;
    const int32_t object = int32_t(cur_object - objects);
    fire_primary(object, o, v, c);
    fire_secondary(object, o, v, c);
    fire_flares(object, o, v, c);
    drop_mines(object, o, v, c);
}
