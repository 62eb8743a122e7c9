// Minimal entries of the ship select screen until it is built.
#include "frontend/campaign.h"

int ship_select_screen(int) { return 1; }
void ship_select_confirmed(const uint8_t*) {}
