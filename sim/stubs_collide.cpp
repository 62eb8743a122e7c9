// Minimal entries of the collision pass until it is built.
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"

contact_lists_record contact_lists;
contact_record current_contact;
void collide_all() {}
void object_segments_world(int32_t, int32_t* count, float*)
{
    if (count)
        *count = 0;
}
