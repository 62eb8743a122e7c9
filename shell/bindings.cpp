/*
 * Turns raw keyboard, mouse, joystick and pad state into the values the game reads.
 * controls_sample polls the devices and, through the player's bindings, fills local_input with six
 * axes from -127 to 127 and the button and misc bits. keyboard_flags_update latches function,
 * extra and digit keys in shared flag arrays, and input_capture_any reports the control being
 * pressed as one number. The held masks and weapon_cycle_request carry state from one pass to the
 * next, so that a long press can count once.
 */
#include "shell/bindings.h"

#include "shell/input_devices.h"
#include "shell/input_timer.h"
#include "shell/window.h"

#include <cmath>

std::atomic<uint8_t> keyboard_state[256];
uint8_t button_held_mask = 0;
uint8_t misc_held_mask = 0;
uint8_t weapon_cycle_request[2] = {0, 0};
std::atomic<int32_t> mouse_delta[2];
std::atomic<float> mouse_scale_x{4.0f};
std::atomic<float> mouse_scale_y{4.0f};
std::atomic<uint32_t> mouse_buttons{0};
std::atomic<bool> controls_blocked{false};
// First index: 0 plain, 1 with Shift, 2 with Ctrl. Second index: 0 to 11 are the FKEYS entries, 12
// to 17 the EXTRA_KEYS row of the same number, which ignores modifiers.
uint8_t fkey_flags[3][18];
std::atomic<uint8_t> digit_flags[10];

namespace {

constexpr uint8_t KEY_LCTRL = 0x1D, KEY_RCTRL = 0x9D;
constexpr uint8_t KEY_LSHIFT = 0x2A, KEY_RSHIFT = 0x36;
constexpr uint8_t KEY_LALT = 0x38, KEY_RALT = 0xB8;

constexpr uint8_t FKEYS[12] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
constexpr uint8_t EXTRA_KEYS[3][6] = {
    {0x1A, 0x1B, 0x19, 0x27, 0x28, 0x00},
    {0xC7, 0xCF, 0xD3, 0xD1, 0xD2, 0xC9},
    {0x49, 0x51, 0x33, 0x34, 0x35, 0x35},
};

// The timer thread's device state (or the main thread's in manual mode; never both at once).
plat_input_snapshot sample_state;

int32_t clamp127(int64_t v) { return v < -127 ? -127 : v > 127 ? 127 : int32_t(v); }

bool key(const plat_input_snapshot& s, uint8_t code) { return code != 0 && s.keys[code] != 0; }

const plat_joystick_state* joystick(const plat_input_snapshot& s, uint8_t j)
{
    // Numbers outside the two joysticks leave the control unbound.
    return j < PLAT_JOYSTICK_MAX ? &s.joystick[j] : nullptr;
}

bool joy_button(const plat_input_snapshot& s, uint8_t j, uint8_t b)
{
    const plat_joystick_state* js = joystick(s, j);
    return js && b < 32 && js->button[b] != 0;
}

bool mouse_button_down(uint8_t b) { return b < 4 && (mouse_buttons.load(std::memory_order_relaxed) >> (4 * b)) & 1; }

// -1 released, 1 down, 0 no decision (a failed key condition or an unusable entry).
int entry_state(const plat_input_snapshot& s, const key_binding& k)
{
    // For a key, b must be held and c must not be, with 0 meaning no such condition. A failed
    // condition gives 0 rather than -1, so controls_sample leaves the held state alone instead of
    // taking it for a release.
    switch (k.kind) {
    case 0:
        if (k.b != 0 && !key(s, k.b))
            return 0;
        if (k.c != 0 && key(s, k.c))
            return 0;
        return key(s, k.a) ? 1 : -1;
    case 1:
        if (k.a >= PLAT_JOYSTICK_MAX || k.b >= 32)
            return 0;
        return joy_button(s, k.a, k.b) ? 1 : -1;
    case 2:
        if (k.a >= 4)
            return 0;
        return mouse_button_down(k.a) ? 1 : -1;
    default:
        return 0;
    }
}

int32_t axis_value(const plat_input_snapshot& s, const key_binding& k)
{
    switch (k.kind) {
    case 0:
        if (key(s, k.b))
            return 127;
        return key(s, k.a) ? -127 : 0;
    case 2: {
        const plat_joystick_state* js = joystick(s, k.a);
        return js && k.b < 6 ? clamp127(js->axis[k.b]) : 0;
    }
    case 3: {
        const plat_joystick_state* js = joystick(s, k.a);
        return js && k.b == 0 ? hat_axis_value(js->hat, k.c) : 0;
    }
    case 4: {
        if (joy_button(s, k.a, k.c))
            return 127;
        return joy_button(s, k.a, k.b) ? -127 : 0;
    }
    default:
        return 0;
    }
}

int32_t mouse_axis(float scale, int32_t d, int32_t current)
{
    // Movement counts by its square with the sign kept: at scale 4, d = 3 gives 3 * 4 * 3 = 36 and
    // d = -3 gives -36, while d = 6 gives 144 and is cut to 127.
    float v = std::fabs(float(d)) * scale * float(d) + float(current);
    // Written as a negated test so that NaN also lands here and gives 0; converting it to an
    // integer would be undefined.
    if (!(v > -127.0f))
        return v != v ? 0 : -127;
    if (v > 127.0f)
        return 127;
    return int32_t(v);  // truncation toward zero
}

// Added (beside the two joysticks' bindings): the built-in bindings of a pad the player has not
// bound anything of: the left stick turns and pitches (as the arrows), the right stick drives
// forward and back and slides sideways, the right and left triggers fire the primary and secondary
// weapons, the shoulders change them, Y and X pick the next and the previous target and the right
// stick's click switches the headlights. (A, B, Start and the dpad are the menus' Return, Escape
// and arrows, from the platform.)
constexpr int PAD_LX = 0, PAD_LY = 1, PAD_RX = 2, PAD_RY = 3, PAD_LT = 4, PAD_RT = 5;
constexpr int PAD_TRIGGER_DOWN = 64;
constexpr uint8_t PAD_BUTTON_X = 2, PAD_BUTTON_Y = 3, PAD_BUTTON_RSTICK = 8, PAD_BUTTON_LB = 9, PAD_BUTTON_RB = 10;
constexpr int MISC_HEADLIGHTS = 7;

// A stick's value past its dead zone (a quarter of the way out), stretched back to the full range:
// a stick at rest seldom reads exactly 0 and would otherwise steer the vehicle by itself.
constexpr int32_t PAD_DEAD_ZONE = 31;
int32_t pad_stick(int32_t v)
{
    // 31 gives 0, 79 gives 48 * 127 / 96 = 63 and 127 gives 127. Counting from the edge of the
    // zone avoids a jump when the stick leaves it.
    const int32_t a = v < 0 ? -v : v;
    if (a <= PAD_DEAD_ZONE)
        return 0;
    const int32_t out = (a - PAD_DEAD_ZONE) * 127 / (127 - PAD_DEAD_ZONE);
    return v < 0 ? -out : out;
}

// One binding is enough to turn off the pad's whole built-in set. In axis_bindings kind 1 is a
// key, so only kinds 2 to 5 are tested there; in the other two lists kind 1 is the joystick
// button.
bool joystick_bound(uint8_t j)
{
    for (const key_binding& k : axis_bindings)
        if (k.kind >= 2 && k.kind <= 5 && k.a == j)
            return true;
    for (const key_binding& k : button_bindings)
        if (k.kind == 1 && k.a == j)
            return true;
    for (const key_binding& k : misc_bindings)
        if (k.kind == 1 && k.a == j)
            return true;
    return false;
}

// The pads' built-in part: adds to the axes, and the button and misc entries they hold down.
void pad_defaults(const plat_input_snapshot& s, int32_t axis[6], bool button_down[6], bool misc_down[8])
{
    for (int j = 0; j < PLAT_JOYSTICK_MAX; ++j) {
        if (!s.pad[j] || joystick_bound(uint8_t(j)))
            continue;
        const plat_joystick_state& p = s.joystick[j];
        axis[0] = clamp127(int64_t(axis[0]) + pad_stick(p.axis[PAD_LX]));
        axis[1] = clamp127(int64_t(axis[1]) + pad_stick(p.axis[PAD_LY]));
        axis[3] = clamp127(int64_t(axis[3]) + pad_stick(p.axis[PAD_RX]));
        axis[5] = clamp127(int64_t(axis[5]) + pad_stick(p.axis[PAD_RY]));
        button_down[0] |= p.axis[PAD_RT] > PAD_TRIGGER_DOWN;
        button_down[1] |= p.axis[PAD_LT] > PAD_TRIGGER_DOWN;
        button_down[2] |= p.button[PAD_BUTTON_X] != 0;
        button_down[3] |= p.button[PAD_BUTTON_Y] != 0;
        button_down[4] |= p.button[PAD_BUTTON_RB] != 0;
        button_down[5] |= p.button[PAD_BUTTON_LB] != 0;
        misc_down[MISC_HEADLIGHTS] |= p.button[PAD_BUTTON_RSTICK] != 0;
    }
}

// 0xff marks a new press. A flag already nonzero is left alone while the key stays down, so a
// reader can replace 0xff with another nonzero value to take the press once.
void update_flag(uint8_t* flag, bool down)
{
    if (!down)
        *flag = 0;
    else if (*flag == 0)
        *flag = 0xff;
}

} // namespace

bool chat_typing_now() { return chat_typing; }

int32_t hat_axis_value(uint32_t angle, int orientation)
{
    if (hat_centred(angle))
        return 0;
    // Angles are in hundredths of a degree. Deflection is full over 9000 units around a direction
    // and slopes linearly in between: orientation 1 at 6750 gives 2250 / 35 - 127 = -63. The clamp
    // is needed because 4499 / 35 is already 128.
    int64_t g = angle;
    if (orientation == 1) {
        if (g >= 31500 || g <= 4500)
            return -127;
        if (g >= 13500 && g <= 22500)
            return 127;
        if (g > 22500)
            return clamp127((22500 - g) / 35 + 127);
        return clamp127((g - 4500) / 35 - 127);
    }
    if (orientation == 0) {
        if (g >= 4500 && g <= 13500)
            return 127;
        if (g >= 22500 && g <= 31500)
            return -127;
        if (g > 31500)
            return clamp127((g - 31500) / 35 - 127);
        if (g < 4500)
            return clamp127(g / 35);
        return clamp127((13500 - g) / 35 + 127);
    }
    return 0;
}

void controls_sample()
{
    plat_input_snapshot& s = sample_state;
    input_poll(&s);
    const bool blocked = controls_blocked.load(std::memory_order_acquire);
    int32_t axis[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        if (blocked)
            continue;
        const key_binding& k = axis_bindings[i];
        if (k.kind == 1 || k.kind == 5) {
            // A held switch moves a value: axes 2 and 3 take it from axis 0, axis 4 from axis 1,
            // and the source becomes 0. With axis 0 at 80 and only the switch of axis 3 held, axis
            // 3 gets 80. Axes 0 and 1 must therefore be computed first.
            if (i >= 2 && i <= 4) {
                bool on = k.kind == 1 ? key(s, k.a) : (k.a < PLAT_JOYSTICK_MAX && k.b < 32 && joy_button(s, k.a, k.b));
                if (on) {
                    int from = i == 4 ? 1 : 0;
                    axis[i] = axis[from];
                    axis[from] = 0;
                }
            }
        } else {
            axis[i] = axis_value(s, k);
        }
        // Mouse movement joins axes 0 and 1 here so that a switch on a later axis moves it too.
        // The exchange takes the movement and clears it in one step, losing none that arrives
        // meanwhile.
        if (i == 1) {
            int32_t dx = mouse_delta[0].exchange(0, std::memory_order_relaxed);
            int32_t dy = mouse_delta[1].exchange(0, std::memory_order_relaxed);
            axis[0] = mouse_axis(mouse_scale_x.load(std::memory_order_relaxed), dx, axis[0]);
            axis[1] = mouse_axis(mouse_scale_y.load(std::memory_order_relaxed), dy, axis[1]);
        }
    }
    bool pad_button[6] = {}, pad_misc[8] = {};
    if (!blocked)
        pad_defaults(s, axis, pad_button, pad_misc);
    for (int i = 0; i < 6; ++i)
        local_input.axis[i] = int8_t(axis[i]);

    local_input.buttons = 0;
    local_input.misc = 0;
    if (blocked)
        return;
    for (int n = 0; n < 6; ++n) {
        int st = entry_state(s, button_bindings[n]);
        if (pad_button[n])
            st = 1;
        if (st == 0)
            continue;
        bool down = st > 0;
        uint8_t bit = uint8_t(1u << n);
        // Buttons 0 and 1 report on each pass while held; 2 and 3 only on the first pass of a
        // press, so button 2 held for three passes sets bit value 4 once. Buttons 4 and 5 raise a
        // request, which a release clears.
        if (n < 2) {
            if (down)
                local_input.buttons |= bit;
        } else if (n < 4) {
            if (!down)
                button_held_mask &= uint8_t(~bit);
            else if (!(button_held_mask & bit)) {
                local_input.buttons |= bit;
                button_held_mask |= bit;
            }
        } else {
            uint8_t& req = weapon_cycle_request[n - 4];
            if (!down)
                req = 0;
            else if (req == 0)
                req = 0xff;
        }
    }
    for (int n = 0; n < 8; ++n) {
        int st = entry_state(s, misc_bindings[n]);
        if (pad_misc[n])
            st = 1;
        if (st == 0)
            continue;
        uint8_t bit = uint8_t(1u << n);
        if (st < 0)
            misc_held_mask &= uint8_t(~bit);
        else if (!(misc_held_mask & bit)) {
            local_input.misc |= bit;
            misc_held_mask |= bit;
        }
    }
}

void keyboard_flags_update()
{
    input_devices_refresh();
    plat_input_publish();
    input_timer_manual_pass();
    if (controls_blocked.load(std::memory_order_relaxed) || chat_typing)
        return;
    plat_input_snapshot s;
    input_poll(&s);
    bool ctrl = key(s, KEY_LCTRL) || key(s, KEY_RCTRL);
    bool shift = key(s, KEY_LSHIFT) || key(s, KEY_RSHIFT);
    bool alt = key(s, KEY_LALT) || key(s, KEY_RALT);
    for (int i = 0; i < 12; ++i) {
        bool down = key(s, FKEYS[i]);
        // Ctrl takes precedence over Shift, and Shift over Alt: with Ctrl and Shift held, the
        // third key sets only fkey_flags[2][2]. With Alt alone the plain flag is cleared instead
        // of set.
        if (ctrl) {
            update_flag(&fkey_flags[2][i], down);
            continue;
        }
        fkey_flags[2][i] = 0;
        if (shift) {
            update_flag(&fkey_flags[1][i], down);
            continue;
        }
        fkey_flags[1][i] = 0;
        if (alt)
            fkey_flags[0][i] = 0;
        else
            update_flag(&fkey_flags[0][i], down);
    }
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 6; ++i)
            update_flag(&fkey_flags[t][12 + i], key(s, EXTRA_KEYS[t][i]));
    for (int d = 0; d < 10; ++d) {
        uint8_t flag = digit_flags[d].load(std::memory_order_relaxed);
        update_flag(&flag, key(s, uint8_t(0x02 + d)));
        digit_flags[d].store(flag, std::memory_order_relaxed);
    }
}

// Answers the plain code for a key, otherwise a packed number: the kind in the top byte, the
// joystick's number in the lowest and the button or axis above it. Button 3 of joystick 1 is
// 0x02000301. -1 means nothing is pressed.
int32_t input_capture_any()
{
    plat_input_publish();
    plat_input_snapshot s;
    input_poll(&s);
    // A pad's button first: its A, B, Start and dpad also read as keys (for the menus), and the
    // binding is the button's.
    for (int j = 0; j < s.joystick_count && j < PLAT_JOYSTICK_MAX; ++j)
        if (s.pad[j])
            for (int b = 0; b < 32; ++b)
                if (s.joystick[j].button[b])
                    return 0x02000000 + b * 0x100 + j;
    for (int k = 0; k < 256; ++k)
        if (s.keys[k])
            return k;
    for (int j = 0; j < s.joystick_count && j < PLAT_JOYSTICK_MAX; ++j) {
        const plat_joystick_state& js = s.joystick[j];
        for (int a = 0; a < 6; ++a)
            if (axis_enabled[j][a] && (js.axis[a] > 100 || js.axis[a] < -100))
                return 0x01000000 + a * 0x100 + j;
        for (int b = 0; b < 32; ++b)
            if (js.button[b])
                return 0x02000000 + b * 0x100 + j;
        if (!hat_centred(js.hat)) {
            // r is the angle inside quadrant q. Within 3000 of an axis the hat counts for that
            // axis: 8000 is q 0 and r 8000, so orientation 0. From 3000 to 6000 the direction is
            // ambiguous and is passed over.
            uint32_t q = js.hat / 9000, r = js.hat % 9000;
            int orient = -1;
            if (r < 3000)
                orient = (q == 0 || q == 2) ? 1 : 0;
            else if (r > 6000)
                orient = (q == 0 || q == 2) ? 0 : 1;
            if (orient >= 0)
                return 0x03000000 + orient * 0x10000 + 0 * 0x100 + j;
        }
    }
    for (int b = 0; b < 4; ++b)
        if (mouse_button_down(uint8_t(b)))
            return 0x04000000 + b * 0x100;
    return -1;
}
