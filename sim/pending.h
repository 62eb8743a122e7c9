// Entries of the world's other modules that vehicles, controllers and spawns call: sensors, weapon
// firing, collision emitters, the docking approach, the computer pilots, gunners, ordered units,
// escape capsules and mission events.
#pragma once
#include "sim/mission.h"

#include <cstdint>

void sonar_mark_add(float x, float y, float z, int32_t ticks);
// Applies every timed hit effect on the current object.
void hit_effects_apply();
// The weapon half of vehicle_fire_weapons (the steering half is the vehicles' own).
void vehicle_weapons_fire();
void docking_approach();
int32_t ai_pilot();
int32_t gunner_controller();
int32_t ordered_unit_controller();
void capsule_pilot();
// Emitter segments of an object rotated to its pose: count, then both end points per segment
// (room for SEGMENT_MAX segments, 6 floats each; a model with more yields the first SEGMENT_MAX).
constexpr int SEGMENT_MAX = 256;
void object_segments_world(int32_t object, int32_t* count, float* points);
