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

// Front end state the simulation's briefing and story runs use.
extern int briefing_state;
extern int story_state;
extern bool ship_select_pending;

// Glide renderer.
int glide_open_close(int command);

// Cockpit.
int cockpit(int mode);

// Front end.
int menu_frame(int mode);
int dock_screen(int mode);
int ship_select_screen(int mode);
int briefing_screen(int mode);
void intro_story_frame();
bool skip_key_pressed();
void hall_of_fame_insert();
void network_lost_return();
// The simulation applied a player_info record (19 bytes): ship select may close.
void ship_select_confirmed(const uint8_t* player_info);
extern bool menu_visible;
extern bool menu_idle_attract;

// Multiplayer.
int dplay_startup_shutdown(int command);
int net_session(int command);
void chat_line(const void* record);
extern uint32_t net_loss_count;
