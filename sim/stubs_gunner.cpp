// Minimal entries of gunners, escape capsules and ordered units until they are built.
#include "sim/pending.h"

int32_t gunner_controller() { return 0; }
int32_t ordered_unit_controller() { return 0; }
void capsule_pilot() {}
