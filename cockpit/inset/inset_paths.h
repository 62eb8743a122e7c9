// What the secondary views' software drawers and their board (Glide) twins share: the model and
// object-view preparation, the polygon corners and facing test, and the board back end's entries.
#pragma once
#include "core/core.h"
#include "engine/soft/soft.h"

#include <cstdint>

// The object view's own instance.
extern model_instance object_view_instance;
// Model and object-view preparation (matrix, projection, texture slot); negative when nothing
// is drawn.
int64_t inset_model_prepare(const model_instance& mi, int32_t camera);
int64_t inset_object_prepare();
// The three projected corners and texture coordinates of polygon p; false when a reference lies
// outside the mesh or a corner is not drawable.
bool inset_polygon_corners(const uint8_t* mesh, const mesh_polygon& p, uint32_t vertex_count, const view_vertex* w[3],
                           float uv[3][2]);
bool inset_object_polygon_front(const mesh_polygon& p, uint32_t vertex_count, const view_vertex* w[3]);

// The board back end (inset_glide.cpp): the scene pass and cell walk of the console camera view,
// window polygons, terrain triangles, the palette of a Glide slot, and whether the entries the views call are
// bound (a view in board mode draws nothing without them).
void inset_scene_pass_glide();
void inset_cells_glide();
void inset_glide_window(int32_t x, int32_t y, int32_t width, int32_t height, float oow, float alpha);
// The console camera view's sea-green window; one terrain triangle from three grid vertices and
// their tile pairs.
void inset_glide_camera_window(int32_t x, int32_t y);
void inset_glide_terrain_triangle(const view_vertex* const corners[3], const float* const pairs[3]);
void inset_glide_palette_download(int32_t slot);
bool inset_glide_bound();
