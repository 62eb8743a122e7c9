// World step.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

int pause_flag;
int game_over;
water_current_t water_current;
