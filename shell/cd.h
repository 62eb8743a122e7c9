// CD music: one track at a time in the stored playing order, the next one when the last has
// stopped; another CD brings its own audio tracks as the new order.
#pragma once
#include <cstdint>

constexpr int CD_ORDER_MAX = 14;

// The playing order is the "Tracks" / "TrackNums" setting (0-based indices: index i plays track
// i + 1); the position in it (-1: before the first entry).
extern int32_t cd_position;
// The audio tracks among the CD's first 14, as 0-based indices.
extern uint8_t cd_scanned[CD_ORDER_MAX];
extern int32_t cd_scanned_count;
// The media identity of the CD whose order is in use (upper-case hexadecimal), whether one was
// taken in this run, and whether the CD was started before in this run.
extern char cd_identity[21];
extern bool cd_identity_taken;
extern bool cd_started_before;
// The device is open (non-zero); the main loop's names for it.
extern int cd_device;
// Set by the main loop while a screen has no CD music.
extern bool cd_suspended;
// Latched by the main loop when starting the next track failed; cleared by every cd_next_track.
extern bool cd_stopped;

int cd_open();
int cd_startup_shutdown(int command);
// 0 advance, 1 take the CD afresh, 2 restart the order, 3 replay the current track. 0 on failure,
// 1 when the same CD continues, 2 when a new CD was found.
int cd_next_track(int mode);
void cd_scan_tracks();
void cd_stop();
void cd_toggle();
// The device reports playing.
bool cd_is_playing();
