// Terrain contact of vehicles, free objects and tumbling pieces, and the hull vertices in world axes.
#pragma once
#include <cstdint>

// Probes and bounces every hull vertex of the current vehicle (cur_object, cur_vehicle, cur_class).
void terrain_collide();
// The response to one hull vertex that penetrates the terrain by depth.
void terrain_bounce(float depth, int32_t vertex);
// The object's hull vertices rotated to its pose (offsets from its position): count, then x, y, z
// per vertex into vertices (room for HULL_VERTEX_MAX).
constexpr int HULL_VERTEX_MAX = 256;
void object_hull_world(int32_t object, int32_t* count, float* vertices);
