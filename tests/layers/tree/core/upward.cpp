// The engine core reaching up into the simulation by a header.
#include "core/core.h"
#include "sim/sim.h"
