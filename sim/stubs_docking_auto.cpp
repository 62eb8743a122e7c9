// Minimal entry of the docking autopilot until it is built.
#include "sim/pending.h"

void docking_approach() {}
