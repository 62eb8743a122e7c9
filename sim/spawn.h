// Spawn-point warps and the nearest dock, unit spawns with their initial loadout, and players
// joining, leaving and undocking.
#pragma once
#include "sim/cargo.h"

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

constexpr int LOADOUT_TRANSFERS_MAX = 4;
// The transfers vehicle_initial_loadout applies to `object`, in order; returns their count (0 when
// the object is not a live vehicle).
int vehicle_initial_loadout_plan(int32_t object, loadout_transfer* out);
