// The campaign screens: the docking bay, ship select, briefing and debriefing, and the intro story.
// Each screen entry takes a mode (0 a frame, others load, release and the screen's own commands).
#pragma once
#include <cstdint>

int dock_screen(int mode);
int ship_select_screen(int mode);
int briefing_screen(int mode);
void intro_story_frame();
// The story starts again from its first step (a new campaign).
void intro_story_reset();
// The Enter that closed the menus is still held: the ship select ignores it.
void ship_select_enter_held();
// The simulation applied a player_info record (19 bytes): ship select may close.
void ship_select_confirmed(const uint8_t* player_info);

// Tests: the screens' state.
int32_t intro_story_shown();
int ship_select_power_count();
int ship_select_front();
float ship_select_turn_degrees();
