// Minimal entry of the intro story screen until it is built.
#include "frontend/campaign.h"

void intro_story_frame() {}
