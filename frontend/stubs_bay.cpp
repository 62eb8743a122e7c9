// Minimal entry of the docking-bay screen until it is built.
#include "frontend/campaign.h"

int dock_screen(int) { return 1; }
