// Minimal entries of the world step for the AI and mission work that is not built yet. Each does
// the least that keeps the world consistent.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/pending.h"

void mission_tick() {}
void mission_setup(int32_t) {}

// Later work: docking approach, computer pilots, gunners, ordered units and capsules.
void docking_approach() {}
int32_t ai_pilot() { return 0; }
int32_t gunner_controller() { return 0; }
int32_t ordered_unit_controller() { return 0; }
void capsule_pilot() {}
