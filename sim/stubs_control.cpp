// Minimal entries until their work lands (this file goes then).
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

void controllers_tick() {}
