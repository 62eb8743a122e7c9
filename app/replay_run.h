// `murkdepth record FILE` and `murkdepth play FILE`: the program's side of recorded games.
#pragma once
#include <cstdint>
#include <string>

enum class replay_mode { none, record, play };

// Set from the command line before app_main (main.cpp), or by tests.
void app_replay_set(replay_mode mode, const std::string& path);
replay_mode app_replay_mode();

// Takes "record FILE" / "play FILE" out of the program's arguments (the words in any letter case,
// the file as given); the rest is returned for the command line. *mode and *path are set when one
// was found; a word without a file leaves it in the line.
std::string app_replay_arguments(int argc, char** argv, replay_mode* mode, std::string* path);

// After a successful start: arms the recorder, or starts the playback (a refused file is named on
// stderr and ends the program with APP_EXIT_REPLAY_REFUSED).
void app_replay_begin();
// The mission's end request (1 failed, 2 completed): a recording ends there.
void app_replay_mission_end(int request);
// Before the stop: a recording still running ends as stopped (or game over) and is written.
void app_replay_end();

// Set while a playback runs: the main loop calls it once a pass, before the world step (the keys,
// the frames due, the end).
extern void (*main_loop_replay_pass)();

// Whether the playback reached its verdict (its end, or the viewer leaving for the menus).
bool app_replay_judged();

// Exit codes of a playback: 0 every hash and the end equal.
constexpr int APP_EXIT_REPLAY_REFUSED = 2;
constexpr int APP_EXIT_REPLAY_DESYNC = 3;
// A playback ended by an end signal before its verdict (or on its refusal box): 128 + the signal,
// as a shell reports a death by that signal.
constexpr int APP_EXIT_SIGNAL_BASE = 128;
