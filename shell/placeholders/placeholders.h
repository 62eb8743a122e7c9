// Minimal entries of subsystems that are not built yet. Each returns success and does nothing
// else but record its call; the subsystem that builds the real entry removes it from here.
#pragma once
#include <cstdint>

// Calls of the placeholders, in order: "name:command".
int placeholder_call_count();
const char* placeholder_call_at(int i);
void placeholder_calls_clear();
// Test hook: the named placeholder returns 0 from now on (nullptr clears every failure).
void placeholder_fail(const char* name);
// Test hook: while on, a briefing stays on screen (briefing_screen(0) returns 1, not 2).
void placeholder_briefing_hold(bool on);

// Glide renderer.
int glide_open_close(int command);

// Front end.
int dock_screen(int mode);
int ship_select_screen(int mode);
int briefing_screen(int mode);
void intro_story_frame();
// The simulation applied a player_info record (19 bytes): ship select may close.
void ship_select_confirmed(const uint8_t* player_info);

// Multiplayer.
int dplay_startup_shutdown(int command);
int net_session(int command);
void chat_line(const void* record);
extern uint32_t net_loss_count;
