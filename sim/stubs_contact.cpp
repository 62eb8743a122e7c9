// Minimal entries until their work lands (this file goes then).
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

int free_object_update(int32_t object)
{
    game_object& o = objects[object];
    o.x += o.vx, o.y += o.vy, o.z += o.vz;
    return 0;
}
void piece_terrain_bounce(particle*) {}
