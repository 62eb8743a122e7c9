// Minimal entries of hits, timed hit effects and destruction until they are built.
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

timed_hit_effect hit_effects[HIT_EFFECT_MAX];
int32_t hit_effect_count;
uint32_t hit_effects_dropped;
void hit_damage(int32_t, int32_t) {}
void structure_hit_damage(int32_t, int32_t) {}
void splash_damage(int32_t, float, float, int32_t) {}
void hit_effects_remove_for(int32_t) {}
void hit_effects_age() {}
void hit_effects_apply() {}
// Destruction: the object goes (a structure wrecked with mode 255 stays).
void object_destroy(int32_t object, int mode)
{
    if (object < 0 || object >= OBJECT_CAPACITY || !(objects[object].flags & OF_LIVE) || mode == 255)
        return;
    object_remove(objects[object].list_slot);
}
