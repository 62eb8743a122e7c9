// Turrets (on a turret base, world yaw and bounded pitch, turning costs energy) and guns (on a
// vehicle, yaw and pitch relative to it, both bounded, turning free).
#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "sim/combat.h"
#include "sim/contact.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/vehicle.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {


inline pose pose_of(const game_object& o) { return {o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }


// The carrier, or nullptr when there is none. An index outside the pool (a restored game) counts
// as no carrier.
game_object* carrier_of(const game_object& o)
{
    if (o.parent < 0 || o.parent >= OBJECT_CAPACITY)
        return nullptr;
    return &objects[o.parent];
}

// Position := carrier position + attach offset turned by the carrier's pose; velocity := 0.
void ride(game_object& o, const game_object& p)
{
    float d[3];
    rotate_vectors_copy(o.attach_offset, d, pose_of(p), 1);
    o.x = p.x + d[0], o.y = p.y + d[1], o.z = p.z + d[2];
    o.vx = o.vy = o.vz = 0.0f;
}

void sound_offset_update(const game_object& o)
{
    const camera_record& cam = *camera_current;
    sound_offset[0] = o.x - cam.x;
    sound_offset[1] = o.y - cam.y;
    sound_offset[2] = o.z - cam.z;
    points_rotate_inverse_pose(sound_offset, pose{cam.x, cam.y, cam.z, cam.pitch, cam.yaw, cam.roll}, 1);
}

// The primary shot of a turret or gun: no force feedback, no event, no rounds. A turret takes its
// sound offset here, a gun earlier in its tick.
bool mount_shot(int32_t object, game_object& o, vehicle_state& v, const object_class& c, bool turret)
{
    float launch[3];
    const int row = weapon_primary_shot(object, o, v, c, launch);
    if (row == 0)
        return false;
    if (turret)
        sound_offset_update(o);
    sim_out_sound_play(uint32_t(weapon_class_table[row].fire_sound), uint32_t(o.serial) * 16 + 2,
                       weapon_sound_priority(10000, sound_offset), sound_offset[0], sound_offset[1], sound_offset[2],
                       0, 1.0f);
    return true;
}

// Spins from the turn and pitch control bytes, damped; the noise they make.
void aim_spins(game_object& o, vehicle_state& v, const object_class& c)
{
    o.spin_yaw += float(v.controls[0]) / 127.0f * c.yaw_rate;
    o.spin_pitch += float(v.controls[1]) / 127.0f * c.pitch_rate;
    o.spin_pitch *= c.spin_damping[0];
    o.spin_yaw *= c.spin_damping[1];
    o.spin_roll *= c.spin_damping[2];
    v.noise += std::fabs(o.spin_yaw) * c.engine_noise_factor + std::fabs(o.spin_pitch) * c.flow_noise_factor;
}

void slot0_reload(vehicle_state& v)
{
    // Only slot 0 counts down: a turret or gun that fires from another slot waits for good.
    if (v.slots[0].reload != 0)
        --v.slots[0].reload;
}

} // namespace

int turret_update(int32_t object)
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;

    v.noise = 100.0f;
    if (v.toggles & TG_SONAR)
        v.noise += c.sonar_noise;
    const game_object* p = carrier_of(o);
    if (v.armor <= 0 || !p)
        return 1;
    ride(o, *p);
    o.flags = p->flags;
    if ((o.flags & 0x04) || (v.state & VS_DOCKED))
        return 0;
    if (v.effects)
        hit_effects_apply();
    mount_shot(object, o, v, c, true);
    object_region_step(o);

    aim_spins(o, v, c);
    // In 64 bits: a runaway spin truncates to INT32_MIN, whose magnitude leaves the int32 range.
    const int64_t e = std::llabs(int64_t(trunc_i32(o.spin_yaw * 100.0f))) +
                      std::llabs(int64_t(trunc_i32(o.spin_pitch * 100.0f)));
    if (int64_t(v.energy) >= e) {
        v.energy = int32_t(v.energy - e);
        o.pitch += o.spin_pitch;
        o.yaw += o.spin_yaw;
    }
    o.roll = 0.0f;
    if (o.pitch < c.aim_pitch_min) {
        o.pitch = c.aim_pitch_min;
        o.spin_pitch = 0.0f;
    }
    if (o.pitch > c.aim_pitch_max) {
        o.pitch = c.aim_pitch_max;
        o.spin_pitch = 0.0f;
    }
    o.yaw = wrap_angle_once(o.yaw);
    slot0_reload(v);
    return 0;
}

int gun_update(int32_t object)
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;

    v.noise = 50.0f;
    if (v.toggles & TG_SONAR)
        v.noise += c.sonar_noise;
    const game_object* p = carrier_of(o);
    if (v.armor <= 0 || !p)
        return 1;
    o.flags = p->flags;
    // A carrier that is not a vehicle has no state to share: the gun takes 0.
    const bool vehicle_carrier = (p->kind & OK_VEHICLE_RECORD) && p->record >= 0 && p->record < vehicle_count;
    v.state = vehicle_carrier ? vehicles[p->record].state : 0;
    ride(o, *p);

    terrain_probe(o.x, o.z, o.y, o.y);
    v.surface = terrain_contact_kind;

    // World pose: the aim relative to the carrier turned by the carrier's pose, read back as angles.
    float axes[9];
    axes_from_angles(axes, pose{0.0f, 0.0f, 0.0f, o.attach_dir[0], o.attach_dir[1], o.attach_dir[2]});
    points_rotate_by_pose(axes, pose_of(*p), 3);
    o.yaw = det_atan2(axes[6], axes[8]);
    points_rotate_inverse_pose(axes, pose{0.0f, 0.0f, 0.0f, 0.0f, o.yaw, 0.0f}, 3);
    o.pitch = det_atan2(axes[7], axes[8]);
    points_rotate_inverse_pose(axes, pose{0.0f, 0.0f, 0.0f, o.pitch, 0.0f, 0.0f}, 3);
    o.roll = det_atan2(-axes[1], axes[0]);

    sound_offset_update(o);
    if (v.effects)
        hit_effects_apply();
    if (mount_shot(object, o, v, c, false))
        v.noise += 100.0f;

    aim_spins(o, v, c);
    o.attach_dir[0] += o.spin_pitch;
    o.attach_dir[1] += o.spin_yaw;
    o.attach_dir[2] = 0.0f;
    if (o.attach_dir[0] < c.aim_pitch_min)
        o.attach_dir[0] = c.aim_pitch_min;
    if (o.attach_dir[0] > c.aim_pitch_max)
        o.attach_dir[0] = c.aim_pitch_max;
    if (o.attach_dir[1] < c.aim_yaw_min)
        o.attach_dir[1] = c.aim_yaw_min;
    if (o.attach_dir[1] > c.aim_yaw_max)
        o.attach_dir[1] = c.aim_yaw_max;
    o.attach_dir[1] = wrap_angle_once(o.attach_dir[1]);
    slot0_reload(v);
    return 0;
}
