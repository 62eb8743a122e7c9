/*
 * Opens the keyboard, mouse and joystick layer, reads it on request and plays force effects on one
 * joystick. The start made through input_startup_shutdown sets joystick_count, axis_enabled and
 * the effect ids, which polling, refreshing and playing then rely on. Mouse movement goes both
 * into the shared deltas and into a clamped cursor. Plugging changes are taken over by
 * input_devices_refresh, while input_acquire restarts the whole set-up when a joystick in use has
 * gone.
 */
#include "shell/input_devices.h"

#include "platform/clock.h"
#include "shell/bindings.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/errors.h"

#include <cstring>

bool axis_enabled[PLAT_JOYSTICK_MAX][6];
int joystick_count = 0;
int32_t cursor_pos[2] = {0, 0};
int32_t mouse_wheel = 0;
bool mouse_acquired = false;
bool mouse_captured = false;
int32_t force_feedback_power = 10000;

const plat_effect force_effect_table[FORCE_EFFECTS] = {
    {1, 50000, 0, 3000, 0, 0, -1, 1, 0, 0, 50000, 0, 0},
    {1, 70000, 0, 5000, 0, 0, -1, 1, 0, 0, 70000, 0, 0},
    {1, 90000, 0, 9000, 0, 0, -1, 1, 0, 0, 90000, 0, 0},
    {3, 700000, 66666, 5000, 0, -1, 0, 1, 0, 0, 700000, 0, 0},
};

force_feedback_backend_record force_feedback_backend{plat_joystick_haptic, plat_effect_create, plat_effect_play,
                                                     plat_effects_destroy};

namespace {

constexpr int ERR_INPUT_CREATE = 2000;

bool devices_started = false;
// A negative id means no effect; force_feedback_play returns early on it.
int effect_ids[FORCE_EFFECTS] = {-1, -1, -1, -1};
bool mouse_held[4];
uint32_t mouse_press_tick[4];
bool mouse_pressed_before[4];

int startup()
{
    if (!plat_input_start()) {
        error_code_add(ERR_INPUT_CREATE);
        return 0;
    }
    devices_started = true;
    joystick_count = plat_joysticks_open();
    force_feedback_create();
    // The axis test below judges the state published here: an axis at -127 or 127 at this moment
    // stays disabled unless the slot holds a pad.
    plat_input_publish();
    plat_input_snapshot s;
    plat_input_snapshot_read(&s);
    std::memset(axis_enabled, 0, sizeof axis_enabled);
    // A pad's axes are all usable (its triggers rest at 0).
    for (int j = 0; j < joystick_count && j < PLAT_JOYSTICK_MAX; ++j)
        for (int a = 0; a < 6; ++a)
            axis_enabled[j][a] = s.pad[j] || (s.joystick[j].axis[a] > -127 && s.joystick[j].axis[a] < 127);
    std::memset(mouse_held, 0, sizeof mouse_held);
    std::memset(mouse_pressed_before, 0, sizeof mouse_pressed_before);
    if (full_screen || glide_active)
        mouse_acquire();
    return 1;
}

void shutdown()
{
    // Cleared so that the next force_feedback_create switches EnableForceFeedback on again.
    iForceFeedback = false;
    if (mouse_acquired)
        mouse_unacquire();
    // EnableForceFeedback keeps its value here, so resetting the ids to -1 is what stops
    // force_feedback_play from using destroyed effects.
    force_feedback_backend.destroy_all();
    for (int& id : effect_ids)
        id = -1;
    plat_input_stop();
    joystick_count = 0;
    devices_started = false;
}

} // namespace

int input_startup_shutdown(int command)
{
    if (command == 1)
        return startup();
    if (command == 2) {
        if (devices_started)
            shutdown();
        return 1;
    }
    return 1;
}

int joystick_caps(joystick_caps_record caps[PLAT_JOYSTICK_MAX])
{
    int n = joystick_count < PLAT_JOYSTICK_MAX ? joystick_count : PLAT_JOYSTICK_MAX;
    for (int j = 0; j < n; ++j) {
        int axes, buttons, hats;
        plat_joystick_caps(j, &axes, &buttons, &hats);
        caps[j] = {axes < 6 ? axes : 6, buttons < 32 ? buttons : 32, hats < 1 ? hats : 1};
    }
    return n < 0 ? 0 : n;
}

void input_poll(plat_input_snapshot* out)
{
    plat_input_snapshot_read(out);
    for (int k = 0; k < 256; ++k)
        keyboard_state[k].store(out->keys[k], std::memory_order_relaxed);
}

int mouse_read(int32_t* x, int32_t* y, uint32_t* buttons)
{
    plat_mouse_read m;
    plat_mouse_take(&m);
    mouse_wheel = m.dz;
    mouse_delta[0].fetch_add(m.dx, std::memory_order_relaxed);
    mouse_delta[1].fetch_add(m.dy, std::memory_order_relaxed);
    auto clamp = [](int64_t v, int32_t hi) { return int32_t(v < 0 ? 0 : v > hi ? hi : v); };
    // Summed in 64 bits so a large movement cannot overflow before the clamp. Movement past an
    // edge is dropped: 630 + 20 gives 639, and a following -5 gives 634, while mouse_delta
    // receives the full 20 and -5.
    cursor_pos[0] = clamp(int64_t(cursor_pos[0]) + m.dx, 639);
    cursor_pos[1] = clamp(int64_t(cursor_pos[1]) + m.dy, 479);
    *x = cursor_pos[0];
    *y = cursor_pos[1];
    uint32_t now = plat_ticks_ms();
    for (int i = 0; i < 4; ++i) {
        uint32_t down_bit = 1u << (4 * i);
        if (m.buttons[i]) {
            mouse_buttons.fetch_or(down_bit, std::memory_order_relaxed);
            *buttons |= down_bit;
            // Only the change from up to down counts as a press. Each press restarts the 500 ms
            // window, so presses at 1000, 1400 and 1800 ms make the second and the third double
            // clicks. mouse_pressed_before keeps a first press from being measured against the
            // initial tick of 0.
            if (!mouse_held[i]) {
                if (mouse_pressed_before[i] && plat_ticks_since(now, mouse_press_tick[i]) < DOUBLE_CLICK_MS)
                    *buttons |= down_bit << 1;
                mouse_press_tick[i] = now;
                mouse_pressed_before[i] = true;
                mouse_held[i] = true;
            }
        } else {
            // A release clears the down bit alone; for button 1 that is bit 4, and its
            // double-click bit 5 stays set in *buttons.
            mouse_buttons.fetch_and(~down_bit, std::memory_order_relaxed);
            *buttons &= ~down_bit;
            mouse_held[i] = false;
        }
    }
    return 1;
}

int mouse_read() { return mouse_read(&mouse_state.x, &mouse_state.y, &mouse_state.buttons); }

void input_devices_refresh()
{
    static uint32_t seen = 0;
    // Returning before seen is updated keeps a change made while the devices are stopped pending
    // until they run.
    if (!devices_started || plat_joystick_changes() == seen)
        return;
    seen = plat_joystick_changes();
    // Added: pads plugged in or pulled out while the game runs are taken as the start takes them.
    joystick_count = plat_joystick_count();
    plat_input_publish();
    plat_input_snapshot s;
    plat_input_snapshot_read(&s);
    for (int j = 0; j < PLAT_JOYSTICK_MAX; ++j)
        for (int a = 0; a < 6; ++a)
            axis_enabled[j][a] = j < joystick_count && (s.pad[j] || (s.joystick[j].axis[a] > -127 && s.joystick[j].axis[a] < 127));
    // The old effects go first, because force_feedback_create overwrites their ids.
    force_feedback_backend.destroy_all();
    force_feedback_create();
}

int input_acquire()
{
    // The keyboard needs no acquisition; a joystick that went away is opened again by
    // restarting the set-up once (a place a pad left is empty, not gone).
    for (int j = 0; j < joystick_count; ++j) {
        if (plat_joystick_attached(j) || !plat_joystick_in_use(j))
            continue;
        // Remembered because shutdown releases the mouse and startup takes it again only in full
        // screen or with glide_active set.
        bool mouse_was = mouse_acquired;
        shutdown();
        if (startup() != 1)
            return 0;
        if (mouse_was && !mouse_acquired && mouse_acquire() != 1)
            return 0;
        // The restart has reopened all joysticks, so the scan ends here; going on could restart
        // once per missing device.
        break;
    }
    if (mouse_acquired && mouse_acquire() != 1)
        return 0;
    return 1;
}

// Leaves mouse_acquired set while dropping the capture, so a later input_acquire knows to capture
// the mouse again. mouse_unacquire clears both flags.
int input_unacquire()
{
    plat_keys_clear();
    if (mouse_acquired) {
        plat_mouse_capture(false);
        mouse_captured = false;
    }
    return 1;
}

int mouse_acquire()
{
    // The position now comes from the direct read.
    mouse_reading_restart();
    // On failure both flags keep their earlier values.
    if (!plat_mouse_capture(true))
        return 0;
    mouse_acquired = true;
    mouse_captured = true;
    return 1;
}

int mouse_unacquire()
{
    // The position now comes from the window's messages.
    mouse_reading_restart();
    plat_mouse_capture(false);
    mouse_acquired = false;
    mouse_captured = false;
    return 1;
}

// Uses the first joystick that reports haptics and creates the effects on that one alone. With
// none found, both force-feedback flags go off and the ids stay at -1.
void force_feedback_create()
{
    for (int& id : effect_ids)
        id = -1;
    int found = -1;
    for (int j = 0; j < joystick_count; ++j)
        if (force_feedback_backend.joystick_haptic(j)) {
            found = j;
            break;
        }
    if (found < 0) {
        iForceFeedback = false;
        EnableForceFeedback = false;
        return;
    }
    // EnableForceFeedback is raised only when iForceFeedback was off, so a refresh with the flag
    // still set does not override an EnableForceFeedback that was turned off meanwhile.
    if (!iForceFeedback) {
        iForceFeedback = true;
        EnableForceFeedback = true;
    }
    for (int i = 0; i < FORCE_EFFECTS; ++i)
        effect_ids[i] = force_feedback_backend.create(found, force_effect_table[i]);
}

void force_feedback_play(int effect, int32_t x, int32_t y, int32_t strength)
{
    if (!EnableForceFeedback || effect < 0 || effect >= FORCE_EFFECTS || effect_ids[effect] < 0)
        return;
    int64_t s = strength == 0 ? force_effect_table[effect].magnitude : strength;
    if (s > 10000)
        s = 10000;
    if (s < 0)
        s = 0;
    // The strength, limited to 0..10000, is scaled by the power option: 5000 at a power of 7500
    // gives 3750. The product is formed in 64 bits.
    int32_t gain = int32_t(s * force_feedback_power / 10000);
    force_feedback_backend.play(effect_ids[effect], x, y, gain);
}
