// Per-tick update of vehicles (submarines, transporters, tankers, drones, capsules, cargo boxes):
// energy and armor, sensors and lock, water flow, depth limits, engine sound and bubbles, motion,
// steering and thrust, and the turn integration. The current records (cur_object, cur_vehicle,
// cur_class) are set by the world step; vehicle_update(object) is declared in sim_internal.h.
#pragma once
#include "sim/pending.h"

#include <cstdint>

// A docked vehicle's tick: 1 when it must be destroyed, 0 otherwise.
int vehicle_docked_tick();
// The weapons (vehicle_weapons_fire), then the steering: the six control bytes become spins in
// spin_next and thrust in the velocity.
void vehicle_fire_weapons();

struct game_object;
// Region membership of a moving object, once per tick: the region it is in (found now or still
// inside), -1 when it is in none after the search, -2 in the tick it leaves a region (the counts
// of region_class_count follow).
int32_t object_region_step(game_object& o);

// The current vehicle's emitter segments rotated to its pose (both ends per segment), fetched when
// bubbles are made.
extern float world_segments[SEGMENT_MAX * 6];
extern int32_t world_segment_count;
