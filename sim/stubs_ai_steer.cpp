// Minimal entries of the computer pilots' steering until it is built.
#include "sim/ai.h"

steer_entry steer_list[STEER_LIST_MAX];
int32_t steer_count;
float steer_goal[3];
float aim_point[3];
uint8_t aim_active;
void steer_begin() { steer_count = 0, aim_active = 0; }
void steer_add(float, float, float, float) {}
int steer_resolve(float) { return 1; }
int aim_steer(float) { return 1; }
void thrust_to_goal() {}
void translate_to_goal() {}
void level_and_brake() {}
void obstacle_scan() {}
void obstacle_avoid() {}
int32_t ai_target_scan() { return -1; }
