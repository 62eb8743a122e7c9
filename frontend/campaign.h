// The campaign screens: the docking bay, ship select, briefing and debriefing, and the intro story.
// Each screen entry takes a mode (0 a frame, others load, release and the screen's own commands).
#pragma once
#include <cstdint>

int dock_screen(int mode);
int ship_select_screen(int mode);
int briefing_screen(int mode);
void intro_story_frame();
// The simulation applied a player_info record (19 bytes): ship select may close.
void ship_select_confirmed(const uint8_t* player_info);
