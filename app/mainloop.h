// The main loop: one pass per displayed frame, and the frame dispatch by screen mode.
#pragma once
#include <atomic>
#include <cstdint>

// 1 the 3-D game view, 2 the docking bay, 3 ship select, 4 briefing or debriefing, 5 movies;
// 0 before the first pass.
extern int32_t screen_mode;
// The application is the active one.
extern bool app_active;


extern int32_t mission_end_score;
extern int32_t mission_end_ticks;
extern bool story_skip;
extern int32_t briefing_only_mission;

// Passes run so far (read by other threads in tests).
extern std::atomic<uint32_t> main_loop_passes;

// When non-zero, the loop posts the quit message (exit code 0) after this many passes: the
// headless switch MURKDEPTH_QUIT_AFTER_PASSES, for runs that must end on their own.
extern uint32_t main_loop_pass_limit;

// Runs passes until the quit message, a shutdown or the exit to the login page.
void main_loop();
// One pass of the loop.
void main_loop_pass();
// Draws one frame of the current screen mode, then the menu layer.
void frame_render();
