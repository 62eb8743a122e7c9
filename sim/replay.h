// Recorded games: the recorder takes the world's image at the first frame of a game and then every
// frame's records, the events applied at its start and the state hash every few ticks; the player
// starts the world from that image and feeds the frames and events back, comparing the hashes.
// Both work through sim_replay_hooks, which is unset otherwise.
#pragma once
#include "sim/replay_file.h"

#include <cstdint>
#include <string>

// ---- recording
// Arms the recorder: the next world that is not the menus' own is recorded from its next frame
// on. `finished` gets the recording when it ends (replay_record_finish, or the world restarting);
// the hooks are off again after it returns.
void replay_record_arm(uint32_t hash_interval, void (*finished)(replay_file& r));
// A game is being recorded (armed and started).
bool replay_recording();
// Ends the recording (if one runs) with an end record of this outcome (replay_end::outcome).
void replay_record_finish(uint8_t outcome);
// Disarms without a callback (tests, shutdown after a failed start).
void replay_record_cancel();

// The score and the time of the local player's game, as the debriefing counts them.
int32_t replay_world_score();
int32_t replay_world_time();

// ---- playback
struct replay_play_status {
    uint32_t ticks = 0;            // ticks run since the start
    uint32_t frames_fed = 0;
    uint32_t hashes_checked = 0;
    uint32_t desyncs = 0;          // hash records (and the start and end hashes) that differed
    uint32_t first_desync_tick = 0;
    bool start_matched = false;
    bool ended = false;            // every recorded tick ran
    bool end_matched = false;      // end hash, score, time all equal
    uint64_t end_hash = 0;
    int32_t end_score = 0, end_time = 0;
    uint32_t events_lost = 0;      // recorded events the queue refused (a desync follows)
    uint32_t foreign_frames = 0;   // frames someone else put into the ring (a desync follows)
};
// Called for each hash that differs (tick, replayed hash, recorded hash); unset: counted only.
using replay_desync_report = void (*)(uint32_t tick, uint64_t got, uint64_t want);
// Starts the world from the recording's image (the start's flags, side, mission and limits in
// place first) and installs the hooks; false with *why set (the world untouched when the image is
// refused; the recording moves into the player). The frames follow through replay_feed_frame.
bool replay_play_begin(replay_file r, replay_desync_report report, std::string* why);
// Puts the next recorded frame into the input ring, its events into the event queue tagged with
// its ring slot; `now` is the tick count of the feed. false when every frame was fed or the ring
// is full.
bool replay_feed_frame(uint32_t now);
// Frames not fed yet.
uint32_t replay_frames_left();
// Runs the rest of the recording without pacing: feeds each frame and runs its ticks; `per_frame`
// (may be null) is called after each frame (the program draws there). Returns the status.
const replay_play_status& replay_run_all(void (*per_frame)());
const replay_play_status& replay_status();
// Playing back (begun, not ended).
bool replay_playing();
// The recorded camera is applied at each frame until the viewer picks one (a camera key), or when
// `follow` is set again.
void replay_camera_follow(bool follow);
// Removes the hooks and forgets the recording.
void replay_play_stop();

// The world restarted (sim/start.cpp): a recording ends as stopped, a playback stops.
void replay_world_restart();
