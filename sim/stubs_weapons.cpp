// Minimal entries of weapon firing, turrets and guns until they are built.
#include "sim/pending.h"
#include "sim/sim_internal.h"

int turret_update(int32_t) { return 0; }
int gun_update(int32_t) { return 0; }
void vehicle_weapons_fire() {}
