// The engine core reaching up into the simulation by a header.
#include "engine/core/core.h"
#include "sim/sim.h"
