// Minimal entries until their work lands (this file goes then).
#include "sim/spawn.h"

void spawn_points_emit() {}
void spawn_point_warp() {}
void nearest_dock_find() {}
void vehicle_initial_loadout(int32_t) {}
