// World step, input frames, game events, world start and cameras.
#pragma once
#include <cstdint>

extern int32_t sim_tick;
extern uint32_t game_flags;
extern int pause_flag;
extern int game_over;
struct water_current_t {
    float x, y, z;
};
extern water_current_t water_current;
