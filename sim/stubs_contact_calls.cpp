// Minimal entries until their work lands (this file goes then).
#include "sim/contact.h"

void terrain_collide() {}
void terrain_bounce(float, int32_t) {}
void object_hull_world(int32_t, int32_t* count, float*)
{
    if (count)
        *count = 0;
}
