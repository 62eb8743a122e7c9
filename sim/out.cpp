// Calls out of the simulation into the shell and the other subsystems.
#include "shell/sound.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

namespace {
sim_out_hook out_hook = nullptr;
}

void sim_out_hook_set(sim_out_hook h) { out_hook = h; }

void sim_out_sound_stop(uint32_t id, uint32_t key)
{
    if (out_hook)
        return out_hook("sound_stop", int32_t(id), int32_t(key));
    sound_stop(id, key);
}

void sim_out_sound_play(uint32_t id, uint32_t key, float x, float y, float z)
{
    if (out_hook)
        return out_hook("sound_play", int32_t(id), int32_t(key));
    (void)x, (void)y, (void)z;
}

void sim_out_force_feedback(int effect)
{
    if (out_hook)
        out_hook("force_feedback", effect, 0);
}

void sim_out_message(const char* text)
{
    if (out_hook)
        out_hook("message", 0, 0);
    (void)text;
}

void sim_out_texture_reload(int class_code)
{
    if (out_hook)
        out_hook("texture_reload", class_code, 0);
}

void sim_out_sound_reset()
{
    if (out_hook)
        return out_hook("sound_reset", 0, 0);
    sound_toggle_effects();
    sound_toggle_effects();
}
