// The secondary 3-D views' rasteriser: triangle entries with their edge walkers, the scan-out,
// the scene set-up with its terrain cells, and the model drawers, all on a small private span
// buffer and the main view's set-up globals (setup vertices, gradients, edge table).
#pragma once

#include <cstdint>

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

// The showroom: three vehicles on a turntable, full screen (angles: roll, pitch, yaw per vehicle).
void view_model_full(const float* angles, uint8_t* surface, float turn, int32_t side);
