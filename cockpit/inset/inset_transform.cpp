// The object view's transform and projection: the main pipeline's without the near and far
// markers.
#include "cockpit/inset/inset_span.h"

#include <cmath>

void inset_transform_project(const float* source, view_vertex* destination, const float* m, int32_t n)
{
    if (!source || !destination || !m)
        return;
    for (int32_t i = 0; i < n; ++i) {
        const float x = source[3 * i], y = source[3 * i + 1], z = source[3 * i + 2];
        const float vx = m[0] * x + m[3] * y + m[6] * z + m[9];
        const float vy = m[1] * x + m[4] * y + m[7] * z + m[10];
        const float vz = m[2] * x + m[5] * y + m[8] * z + m[11];
        view_vertex& d = destination[i];
        d.x = vx;
        d.y = vy;
        d.z = vz;
        float sx = vx * proj_scale_x / vz + proj_centre_x;
        float sy = vy * proj_scale_y / vz + proj_centre_y;
        // The object view's placement keeps its model in front of the camera; a point at or
        // behind the camera plane, or one whose position is not a finite number, is put at a
        // fixed place far off the window instead of a meaningless one.
        if (!(vz > INSET_NEAR_Z) || !std::isfinite(sx) || !std::isfinite(sy)) {
            sx = INSET_OFF_SCREEN;
            sy = INSET_OFF_SCREEN;
        }
        d.sx = sx;
        d.sy = sy;
    }
}
