// Entries of the world's later work that vehicles, controllers and spawns call: sensors, weapon
// firing, collision emitters, the docking approach, the computer pilots, gunners, ordered units,
// escape capsules and mission events. Minimal entries live in sim/stubs.cpp until their work lands.
#pragma once
#include <cstdint>

void sonar_mark_add(float x, float y, float z, int32_t ticks);
// Applies every timed hit effect on the current object.
void hit_effects_apply();
// Logs one event of the current tick (the log is emptied at the start of every tick; a 50th event
// of a tick is dropped).
void mission_event(int type, int32_t object, int32_t other, int32_t value);
struct mission_event_record {
    int32_t object, other, value, type;
};
constexpr int MISSION_EVENT_LOG_MAX = 49;
extern mission_event_record mission_event_log[MISSION_EVENT_LOG_MAX];
extern int32_t mission_event_count;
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
