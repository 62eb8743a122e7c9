// Minimal entries of the world step for the vehicle, controller, weapon, collision, AI and mission
// work that is not built yet. Each does the least that keeps the world consistent.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/pending.h"

void hit_effects_remove_for(int32_t) {}
int turret_update(int32_t) { return 0; }
int gun_update(int32_t) { return 0; }
// Guided projectiles and flares fly straight until their life ends.
static int fly_straight(int32_t object)
{
    game_object& o = objects[object];
    o.x += o.vx, o.y += o.vy, o.z += o.vz;
    return --o.life <= 0;
}
int torpedo_update(int32_t object) { return fly_straight(object); }
int projectile_update(int32_t object) { return fly_straight(object); }
int straight_mover_update(int32_t object) { return fly_straight(object); }
void structure_glide(int32_t) {}
void structure_update(int32_t) {}
void collide_all() {}
void detect_contacts() {}
void hit_effects_age() {}
void sonar_marks_age() {}
void mission_tick() {}
void mission_log_clear() {}
void apply_cargo_transfer(const uint8_t*) {}
int apply_loadout_exchange(const uint8_t*) { return 0; }
void vehicle_change_class(int32_t, uint8_t) {}
void world_snapshot_request() {}

// Destruction: the object goes (a structure wrecked with mode 255 stays); its children are
// detached by the removal.
void object_destroy(int32_t object, int mode)
{
    if (object < 0 || object >= OBJECT_CAPACITY || !(objects[object].flags & OF_LIVE) || mode == 255)
        return;
    object_remove(objects[object].list_slot);
}

void mission_setup(int32_t) {}

// Later work: sensors, weapons, emitters, docking approach, computer pilots, gunners, ordered
// units, capsules and mission events.
void sonar_mark_add(float, float, float, int32_t) {}
void hit_effects_apply() {}
void mission_event(int, int32_t, int32_t, int32_t) {}
void vehicle_weapons_fire() {}
void docking_approach() {}
int32_t ai_pilot() { return 0; }
int32_t gunner_controller() { return 0; }
int32_t ordered_unit_controller() { return 0; }
void capsule_pilot() {}
void object_segments_world(int32_t, int32_t* count, float*)
{
    if (count)
        *count = 0;
}
