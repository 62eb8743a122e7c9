// The main loop: one pass per displayed frame, and the frame dispatch by screen mode.
#pragma once
#include <atomic>
#include <cstdint>

// 1 the 3-D game view, 2 the docking bay, 3 ship select, 4 briefing or debriefing, 5 movies;
// 0 before the first pass.
extern int32_t screen_mode;
// The application is the active one.
extern bool app_active;
// Static screen content must be drawn again.
extern bool screen_dirty;
// Set when a fade ends; the next pass turns it into screen_dirty.
extern bool redraw_next;

// The cross-fade between two screens.
extern bool fade_done;
extern uint32_t fade_start_tick;
extern int32_t fade_level;
constexpr uint32_t FADE_PICTURE_BYTES = 640 * 480 * 2;
extern uint8_t* fade_old_picture;
extern uint8_t* fade_new_picture;

// Per-pass timings in milliseconds.
extern uint32_t time_phys, time_engine, time_cockpit, time_menu;

extern int32_t mission_end_score;
extern int32_t mission_end_ticks;
extern bool story_skip;
extern int32_t briefing_only_mission;
extern int32_t render_suppress;

// Passes run so far (read by other threads in tests).
extern std::atomic<uint32_t> main_loop_passes;

// Runs passes until the quit message, a shutdown or the exit to the login page.
void main_loop();
// One pass of the loop.
void main_loop_pass();
// Draws one frame of the current screen mode, then the menu layer.
void frame_render();
