// Campaign scripts (minimal entry: no script runs yet).
#include "sim/campaign.h"

const mission_script mission_scripts_0_4[5] = {};
