// World step.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

int pause_flag;
int game_over;
water_current_t water_current;

game_object* cur_object;
vehicle_state* cur_vehicle;
object_class* cur_class;
pilot* cur_pilot;
float cur_axes[9];
