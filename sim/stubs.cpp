// Minimal entries of the world step for the docks, cargo, class change, snapshot request, AI and
// mission work that is not built yet. Each does the least that keeps the world consistent.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/pending.h"

void structure_glide(int32_t) {}
void structure_update(int32_t) {}
void mission_tick() {}
void apply_cargo_transfer(const uint8_t*) {}
int apply_loadout_exchange(const uint8_t*) { return 0; }
void vehicle_change_class(int32_t, uint8_t) {}
void world_snapshot_request() {}
void mission_setup(int32_t) {}

// Later work: docking approach, computer pilots, gunners, ordered units and capsules.
void docking_approach() {}
int32_t ai_pilot() { return 0; }
int32_t gunner_controller() { return 0; }
int32_t ordered_unit_controller() { return 0; }
void capsule_pilot() {}
