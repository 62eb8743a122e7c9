// Minimal entries until their work lands (this file goes then).
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

// Vehicles, turrets and guns keep their pose; free objects drift with their velocity.
int vehicle_update(int32_t) { return 0; }
