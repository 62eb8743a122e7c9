// Minimal entries of the world step for the mission work that is not built yet. Each does the
// least that keeps the world consistent.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/pending.h"

void mission_tick() {}
void mission_setup(int32_t) {}
