// Calls out of the simulation into the program and the other subsystems.
#include "sim/sim.h"
#include "sim/sim_internal.h"

// Passes the simulation's requests for sound, force feedback, messages and reloads to whoever is
// listening. If out_hook is set it takes the call and gets a name with at most two integers;
// otherwise the matching entry of sim_out_hooks gets the full arguments. With neither set the
// request is dropped.
sim_out_hooks_record sim_out_hooks;

namespace {
sim_out_hook out_hook = nullptr;
}

void sim_out_hook_set(sim_out_hook h) { out_hook = h; }

void sim_out_sound_stop(uint32_t id, uint32_t key)
{
    if (out_hook)
        return out_hook("sound_stop", int32_t(id), int32_t(key));
    if (sim_out_hooks.sound_stop)
        sim_out_hooks.sound_stop(id, key);
}

// Position, priority, frequency and attenuation reach the table entry but not out_hook.
void sim_out_sound_play(uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t frequency,
                        float attenuation)
{
    if (out_hook)
        return out_hook("sound_play", int32_t(id), int32_t(key));
    if (sim_out_hooks.sound_play)
        sim_out_hooks.sound_play(id, key, priority, x, y, z, frequency, attenuation);
}

void sim_out_force_feedback(int effect, int32_t x, int32_t y, int32_t strength)
{
    if (out_hook)
        return out_hook("force_feedback", effect, strength);
    if (sim_out_hooks.force_feedback)
        sim_out_hooks.force_feedback(effect, x, y, strength);
}

void sim_out_message(const char* text)
{
    if (out_hook)
        return out_hook("message", 0, 0);
    if (sim_out_hooks.message)
        sim_out_hooks.message(text);
}

void sim_out_texture_reload(int class_code)
{
    if (out_hook)
        return out_hook("texture_reload", class_code, 0);
    if (sim_out_hooks.texture_reload)
        sim_out_hooks.texture_reload(class_code);
}

void sim_out_sound_reset()
{
    if (out_hook)
        return out_hook("sound_reset", 0, 0);
    if (sim_out_hooks.sound_reset)
        sim_out_hooks.sound_reset();
}

// Goes to the table entry alone; out_hook is not told of it.
void sim_out_screen_dirty()
{
    if (sim_out_hooks.screen_dirty)
        sim_out_hooks.screen_dirty();
}

// With out_hook set, the first two bytes are read here, so player_info must not be null.
void sim_out_ship_select_confirmed(const uint8_t* player_info)
{
    if (out_hook)
        return out_hook("ship_select_confirmed", player_info[0], player_info[1]);
    if (sim_out_hooks.ship_select_confirmed)
        sim_out_hooks.ship_select_confirmed(player_info);
}
