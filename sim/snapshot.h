// The world snapshot: the whole simulation packed into one byte image (save games, joining
// players), its check before any restore, and the restore.
#pragma once
#include "sim/mission.h"

#include <cstdint>

// The packed image's buffer: room for the largest world.
constexpr uint32_t SNAPSHOT_BUFFER_BYTES = 262144;
extern uint8_t* snapshot_buffer; // nullptr while no image is held
extern int32_t snapshot_packed_size;

// Builds the image of the running world into snapshot_buffer (allocated when needed) and packs it;
// returns the packed size, or 0 when the image cannot be made.
int32_t world_snapshot_build();
void world_snapshot_free();
// Checks an unpacked image (outside input: save files and network joins): 1 when
// every header field, count, index, slot, level and class is in range and the check words match;
// otherwise 0 with *why naming the first fault. Reads only the image; touches no world state.
int world_snapshot_check(const uint8_t* image, uint32_t length, const char** why);
// Starts the world from an unpacked image (world_start's restore branch): checks it first, and a
// refused image leaves the running world untouched (returns 0, *why set). 1 when restored.
int world_start_snapshot(const uint8_t* image, uint32_t length, const char** why);

// Fills the pools from an image (world_start_snapshot's restore step, after the level's assets were
// loaded): checks it first (0, *why set, nothing touched when refused), then rebuilds meshes,
// radii and class words and applies the deathmatch colours. It runs no world start: tests and the
// fuzz target without a data pack call it on their own world.
int world_snapshot_restore(const uint8_t* image, uint32_t length, const char** why);

extern int32_t tech_level[2]; // pro side, eco side

// Values the image carries for the program above the simulation (the campaign's clock and score):
// the program copies them in before a build and out after a restore.
struct snapshot_outside_record {
    int32_t campaign_time;
    int32_t campaign_score;
};
extern snapshot_outside_record snapshot_outside;
// Spawn points the restored world had (the extension block's count; the world start keeps no more
// than that of the level's).
extern uint32_t snapshot_extension_spawn_points;
