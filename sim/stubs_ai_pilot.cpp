// Minimal entry of the AI pilot until it is built.
#include "sim/pending.h"

int32_t ai_pilot() { return 0; }
