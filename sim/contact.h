// Terrain contact of vehicles, free objects and tumbling pieces, and the hull vertices in world axes.
#pragma once
#include "sim/frm.h"

#include <cstdint>

// Probes and bounces every hull vertex of the current vehicle (cur_object, cur_vehicle, cur_class).
void terrain_collide();
// The response to one hull vertex that penetrates the terrain by depth.
void terrain_bounce(float depth, int32_t vertex);
// The object's hull vertices rotated to its pose (offsets from its position): count, then x, y, z
// per vertex into vertices (room for HULL_VERTEX_MAX: every vertex of any usable mesh).
constexpr int HULL_VERTEX_MAX = int(FRM_HULL_VERTEX_MAX);
void object_hull_world(int32_t object, int32_t* count, float* vertices);
// Hull vertex `vertex` of the object's collision mesh in the model's own frame (not turned); false
// (out zeroed) when the object has no such vertex.
bool object_hull_vertex(int32_t object, int32_t vertex, float* out);

// Working state of the object being updated, shared by the vehicle update, the terrain contact and
// the free objects (valid during one object's update; defined in contact.cpp).
extern float flow_velocity[3];  // velocity relative to the water, in the object's frame
extern float spin_next[3];      // pitch, yaw, roll spins being built for this tick
extern float world_hull[HULL_VERTEX_MAX * 3];
extern int32_t world_hull_count; // 0: world_hull is built on first use in the tick
extern float sound_offset[3];   // the current sound's position in the camera's frame
extern uint8_t collided_before; // the vehicle's collided flag at the start of the tick
