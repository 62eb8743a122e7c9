// Start-up and shutdown of the game, and its entry.
#pragma once
#include <atomic>
#include <cstdint>

// While set, the input timer neither samples nor queues input.
extern std::atomic<bool> input_hold;
// Set at the beginning of a shutdown; later shutdowns return at once.
extern bool shutdown_done;
// The player asked to leave to the online service's login page.
extern bool exit_to_web;
// The end pictures are shown at shutdown.
extern bool show_end_pictures;

constexpr uint32_t APP_START = 1;
constexpr uint32_t APP_STOP = 2;
constexpr uint32_t APP_STOP_AFTER_FAILED_START = 0x80000002u;

// 1 starts every subsystem in order (returns 0 when a step fails), 2 stops them (bit 31: after a
// failed start); any other command returns 1.
int app_startup_shutdown(uint32_t command);

// The game: start, main loop, stop. `command_line` holds the arguments (not the program path).
int app_main(const char* command_line);

// The command line given to app_main.
const char* app_command_line();

// The steps the last start and stop ran, in order ("name:command"), for diagnostics and tests.
int app_step_count();
const char* app_step_at(int i);
