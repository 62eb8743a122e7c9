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
