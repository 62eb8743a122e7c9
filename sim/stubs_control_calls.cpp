// Minimal entries until their work lands (this file goes then).
#include "sim/control.h"

int32_t player_controller() { return 0; }
int32_t manned_gun_controller() { return 0; }
void cycle_weapon_selection() {}
void dock_engage(int32_t) {}
void dock_cancel() {}
