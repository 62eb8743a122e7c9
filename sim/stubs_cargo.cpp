// Minimal entries of cargo transfer and loadout exchange until they are built.
#include "sim/sim_internal.h"

void apply_cargo_transfer(const uint8_t*) {}
int apply_loadout_exchange(const uint8_t*) { return 0; }
