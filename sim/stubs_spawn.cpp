// Minimal entries until their work lands (this file goes then).
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

void unit_initial_loadout(int32_t) {}
void player_respawn(int) {}
void player_leave(int) {}
void vehicle_undock(int32_t) {}
// Unit creation: the unit and its pilot (loadout and placement rules come later).
int32_t spawn_unit(uint8_t code, int, uint8_t controller_kind)
{
    const int32_t o = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, 0, 1, 0);
    if (o < 0)
        return -1;
    pilot_create(controller_kind, 0, o);
    return o;
}
