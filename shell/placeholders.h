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

// Input devices, timer and bindings.
#include "shell/input_timer.h"
#include "shell/bindings.h"
#include "shell/input_devices.h"

// Pictures, fades, overlays and the image registry.
#include "shell/pictures.h"
#include "shell/overlays.h"
#include "shell/images.h"

// Sound, streamed sound, movies and CD.
#include "shell/sound.h"
#include "shell/stream.h"
#include "shell/movie.h"
#include "shell/cd.h"

// Engine core: render_assets_load, view_range_step, effect_textures_load, shade_tables_build.
#include "engine/core/core.h"

// Simulation.
int world_start(const void* snapshot);
void world_step();
void player_colours_set();
extern uint32_t game_flags;
extern uint32_t sim_suspend;
extern int mission_end_request;
extern int briefing_state;
extern int story_state;
extern bool ship_select_pending;
extern int32_t sim_tick;
extern int view_object_docking;  // the view object's vehicle is in a docking phase (0x02 | 0x04)
extern int32_t player_score_own;
extern int32_t player_join_tick_own;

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
extern bool menu_visible;
extern bool menu_idle_attract;

// Multiplayer.
int dplay_startup_shutdown(int command);
int net_session(int command);
void chat_line(const void* record);
extern uint32_t net_loss_count;

// Network kit.
int mp_error_init(const char* program, const char* universe, const char* log_file, int log_options,
                  int file_level_mask);
