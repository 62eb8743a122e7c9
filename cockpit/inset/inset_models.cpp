// Model drawers and the showroom of the secondary views (being written): nothing yet.
#include "cockpit/inset/inset.h"

void inset_models_sw(int32_t) {}
void viewer_models_sw() {}
void inset_object_setup_sw() {}
void view_model_full(const float*, uint8_t*, float, int32_t) {}
