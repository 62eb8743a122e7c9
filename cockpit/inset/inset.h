// The secondary 3-D views' rasteriser: triangle entries with their edge walkers, the scan-out,
// the scene set-up with its terrain cells, and the model drawers, all on a small private span
// buffer and the main view's set-up globals (setup vertices, gradients, edge table).
#pragma once

#include <cstddef>
#include <cstdint>

// The view being drawn (set by each view entry before it draws):
extern uint8_t* window_origin;   // surface address of rendered pixel 0 of rendered row 0
extern size_t row_pitch;         // bytes from one rendered row to the next (surface and depth rows)
extern uint32_t row_full_end;    // x end at which a row whose last entry starts at 0 is full
extern int32_t render_width, render_rows;   // the scan-out's rendered size
extern uint32_t inset_span_drops;           // spans dropped: their row had no room left
// The camera record the inset scene and its models are seen from (9 the console camera, 10 the
// showroom).
extern int32_t inset_camera;
// The current cell of the scene's walk: its window cell index.
extern uint32_t inset_cell_index;
// Draws one model instance of the walk: inset_models_sw unless a test replaces it.
extern void (*inset_model_drawer)(int32_t instance);

// The software scene's parts (tests drive them one by one): the scene pass, the cell walk, and
// the layers (1-3) the walk draws in each cell, in order (returns how many).
void inset_scene_pass_sw();
void inset_cells_sw();
int32_t inset_layer_order(int32_t order[3]);
// The edge walkers behind inset_tri_terrain and inset_tri_tex64.
void inset_walk_terrain();
void inset_walk_model_tex64();

// A console window (128 rows of 128 pixels from `window`, rows `pitch` bytes apart) lies inside
// the cockpit's surface (when that is known).
bool inset_window_ok(const uint8_t* window, size_t pitch);

// Triangle entries: each takes the clipped polygon, the three setup vertices of one triangle and
// current_texture, and merges its rows into the inset's span rows, drawing as it goes.
void inset_tri_terrain();
void inset_tri_tex64();
void inset_tri_tex128();
void viewer_tri_tex128();
// Fills the rendered pixels no span covered with the inset background colour.
void inset_scanout_sw();

// The console camera view's software scene: scene pass, terrain cells and models, scan-out.
void inset_render_sw();

// Model drawers: instance `instance` of the console camera view; the showroom's instances; the
// object view's single model.
void inset_models_sw(int32_t instance);
void viewer_models_sw();
void inset_object_setup_sw();

// The Glide paths (drawn through glide_api in screen coordinates; no surface address): the
// console camera view's scene pass, terrain cells and models; the models of instances 0 to
// count - 1; the object view's single model; one object-view triangle.
void inset_render_glide();
void inset_models_glide();
void inset_object_setup_glide();
void inset_glide_tri();

// The showroom: three vehicles on a turntable, full screen (angles: roll, pitch, yaw per vehicle).
void view_model_full(const float* angles, uint8_t* surface, float turn, int32_t side);
