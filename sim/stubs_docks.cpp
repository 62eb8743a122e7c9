// Minimal entries of docks, structure glide and vehicle class change until they are built.
#include "sim/sim_internal.h"

void structure_glide(int32_t) {}
void structure_update(int32_t) {}
void vehicle_change_class(int32_t, uint8_t) {}
