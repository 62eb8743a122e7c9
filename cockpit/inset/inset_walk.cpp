// Triangle entries, edge walkers and scan-out of the secondary views (being written): nothing yet.
#include "cockpit/inset/inset.h"

void inset_tri_terrain() {}
void inset_tri_tex64() {}
void inset_tri_tex128() {}
void viewer_tri_tex128() {}
void inset_scanout_sw() {}
void inset_render_sw() {}
