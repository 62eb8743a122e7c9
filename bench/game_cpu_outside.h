// The game's CPU use measured from outside the process (bench/game_cpu_outside.cpp).
#pragma once
#include <string>

constexpr int OUTSIDE_FULL_SCREEN = 9;

struct outside_case {
    bool mission, board;
    int size;    // window scale 1 or 2, or OUTSIDE_FULL_SCREEN
    int filter;  // 0 nearest, 1 linear, 2 sharp
};

// Every phase (main menu, mission 1), renderer, size and filter, REPS rounds, `parallel` games at
// a time, each on a virtual display of its own; `bin` holds murkdepth and ../data the demo pack.
// `quick`: the board's main menu at 2x and full screen only. `paired`: each run beside one with the
// menus' scene drawn at every tick (MURK_SCENE_BUDGET=0), in alternating order. Prints the table;
// 1 when a run failed.
int outside_comparison(const std::string& bin, int reps, int parallel, double seconds, bool quick, bool paired);
