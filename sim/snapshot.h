// The world snapshot: the whole simulation packed into one byte image (save games, joining
// players), its check before any restore, and the restore.
#pragma once
#include <cstdint>

// The packed image's buffer: room for the largest world.
constexpr uint32_t SNAPSHOT_BUFFER_BYTES = 262144;
extern uint8_t* snapshot_buffer; // nullptr while no image is held
extern int32_t snapshot_packed_size;

// Builds the image of the running world into snapshot_buffer (allocated when needed) and packs it;
// returns the packed size, or 0 when the image cannot be made.
int32_t world_snapshot_build();
void world_snapshot_free();
// The parse pass over an unpacked image (outside input: save files and network joins): 1 when
// every header field, count, index, slot, level and class is in range and the check words match;
// otherwise 0 with *why naming the first fault. Reads only the image; touches no world state.
int world_snapshot_check(const uint8_t* image, uint32_t length, const char** why);
// Starts the world from an unpacked image (world_start's restore branch): checks it first, and a
// refused image leaves the running world untouched (returns 0, *why set). 1 when restored.
int world_start_snapshot(const uint8_t* image, uint32_t length, const char** why);
