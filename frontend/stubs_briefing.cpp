// Minimal entry of the briefing and debriefing screen until it is built: a briefing ends at once,
// so a started mission runs.
#include "frontend/campaign.h"

int briefing_screen(int mode) { return mode == 0 ? 2 : 1; }
