// Minimal entries of the world step for the vehicle, controller, weapon, collision, AI and mission
// work that is not built yet. Each does the least that keeps the world consistent.
#include "sim/sim.h"
#include "sim/sim_internal.h"

void hit_effects_remove_for(int32_t) {}
void unit_initial_loadout(int32_t) {}
void controllers_tick() {}
void vehicle_update(int32_t) {}
void turret_update(int32_t) {}
void free_object_update(int32_t) {}
void structure_update(int32_t) {}
void collide_all() {}
void detect_contacts() {}
void hit_effects_age() {}
void spawn_point_effects() {}
void sonar_marks_age() {}
void mission_tick() {}
void mission_log_clear() {}
void structure_production_tick() {}
void player_respawn(int) {}
void player_leave(int) {}
void vehicle_undock(int32_t) {}
void apply_cargo_transfer(const uint8_t*) {}
int apply_loadout_exchange(const uint8_t*) { return 0; }
void vehicle_change_class(int32_t, uint8_t) {}
void world_snapshot_request() {}

// Destruction: the object goes; its children are detached by the removal.
void object_destroy(int32_t object, int)
{
    if (object < 0 || object >= OBJECT_CAPACITY || !(objects[object].flags & OF_LIVE))
        return;
    object_remove(objects[object].list_slot);
}
