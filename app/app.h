// Start-up and shutdown of the game, and its entry.
#pragma once
#include <cstdint>

// Set at the beginning of a shutdown; later shutdowns return at once.
extern bool shutdown_done;

constexpr uint32_t APP_START = 1;
constexpr uint32_t APP_STOP = 2;
constexpr uint32_t APP_STOP_AFTER_FAILED_START = 0x80000002u;

// 1 starts every subsystem in order (returns 0 when a step fails), 2 stops them (bit 31: after a
// failed start); any other command returns 1.
int app_startup_shutdown(uint32_t command);

// The game: start, main loop, stop. `command_line` holds the arguments (not the program path).
int app_main(const char* command_line);

// After app_main: "" when the start succeeded, else the line it wrote to stderr naming what failed
// and where it looked (the program then exits with APP_EXIT_START_FAILED).
const char* app_start_failure();
constexpr int APP_EXIT_START_FAILED = 1;
// The program's exit code after app_main: APP_EXIT_START_FAILED after a failed start; a playback
// that an end signal ended before its verdict (or on its refusal box) APP_EXIT_SIGNAL_BASE + the
// signal; else the code of the quit.
int app_exit_code();

// The command line given to app_main; tests that start the game without app_main set it.
const char* app_command_line();
void app_command_line_set(const char* line);

// The steps the last start and stop ran, in order ("name:command"), for diagnostics and tests.
int app_step_count();
const char* app_step_at(int i);
#if MD_FAULTS
// Test hook: the named step still runs but its result counts as 0 from now on, in the start and
// in the stop (nullptr clears every such failure).
void app_step_fail(const char* name);
#endif

// Installs the program's side of the lower layers' hooks: the window procedure, the loading
// pictures of the pack reader, the simulation's outward calls and camera keys. Called by the
// start-up before its first step.
void app_hooks_install();

// The window procedure: the Alt hot keys, activation, painting and display changes; messages it
// does not consume go to the default procedure.
intptr_t game_window_proc(uint32_t message, uintptr_t wparam, intptr_t lparam);
// Switches between the 3dfx board and software rendering (Alt+F2, the option menu).
void toggle_3dfx();
