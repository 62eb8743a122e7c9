// Spawn-point warps and the nearest dock, unit spawns with their initial loadout, and players
// joining, leaving and undocking.
#pragma once
#include <cstdint>

// Every tick from the world step: the spawn points' bubbles.
void spawn_points_emit();
// For the current vehicle, each tick right after it moved: the warp-point check, then the search
// for the nearest dock.
void spawn_point_warp();
void nearest_dock_find();
void vehicle_initial_loadout(int32_t object);
// A live object with a vehicle record in range.
bool live_vehicle(int32_t object);
// The base record of a dock structure object, -1 when it has none.
int32_t dock_base(int32_t dock_object);

// The spawn point a (re)spawning player takes: one of the level's first 19 drawn on stream 1,
// stepping past the one used last; -1, without a draw, when the level has none.
int32_t spawn_point_pick();
// The spawn point most recently used as a destination (warps and deathmatch respawns).
extern int32_t last_spawn_point;
// SG Torpedoes a computer-piloted unit starts with, by world_mission 0-24.
extern const int32_t mission_torpedo_count[25];

// One goods movement of the initial loadout, as its cargo_transfer record carries it.
struct loadout_transfer {
    uint8_t item;      // weapon row, 0 energy
    uint8_t from_slot; // source slot or stock entry
    uint8_t to_slot;
    int32_t source, source_serial; // -1: made from nothing
    int32_t target, target_serial;
    int32_t amount;
};
constexpr int LOADOUT_TRANSFERS_MAX = 4;
// The transfers vehicle_initial_loadout applies to `object`, in order; returns their count (0 when
// the object is not a live vehicle).
int vehicle_initial_loadout_plan(int32_t object, loadout_transfer* out);
// The 27-byte cargo_transfer record of a transfer (sequence number 0).
void cargo_transfer_encode(const loadout_transfer& t, uint8_t* record);
// The fields of a 27-byte cargo_transfer record (the sequence number is not read).
void cargo_transfer_decode(const uint8_t* record, loadout_transfer& t);
