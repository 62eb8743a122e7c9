/*
 * Turns SDL events and device polls into DirectInput-style input: key tables with 0x80 for down,
 * summed mouse motion, joystick states and force effects. plat_input_event writes plain
 * main-thread tables; plat_input_publish then polls the devices, merges the pads' menu keys with
 * the keyboard and copies the result under a lock, where plat_input_snapshot_read can fetch it
 * from another thread. Mouse motion builds up until plat_mouse_take empties it. Devices open only
 * after plat_input_start has succeeded, and the place numbers they get are what reads and effects
 * are addressed by. Effects belong to an open device, so closing a place drops its effects first.
 */
#include "platform/input.h"
#include "platform/files.h"
#include "platform/video.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Main-thread state.
uint8_t keys[256];
// Sums since the last plat_mouse_take, not positions; x and y are in picture pixels, z in wheel
// steps.
int32_t mouse_dx = 0, mouse_dy = 0, mouse_dz = 0;
// Left, right, middle, X1, in the order button_index gives; 0x80 while held.
uint8_t mouse_down[4];
// Set last in plat_input_start; until then devices are not opened and device events are ignored.
bool started = false;

// A device in one of the two places. A pad that SDL's game-controller layer knows (its mapping
// database, SDL_GAMECONTROLLERCONFIG, or the mapping file in the settings folder) is opened as a
// game controller and reads in the standard layout; any other device as a joystick.
struct joystick_slot {
    // For a pad this handle is borrowed from the controller and goes away with it; only a plain
    // joystick's handle is closed by itself. Null marks the place as free.
    SDL_Joystick* joy = nullptr;
    SDL_GameController* pad = nullptr;
    SDL_Haptic* haptic = nullptr;
    bool rumble = false;  // a pad that rumbles but has no haptic device
};
joystick_slot joysticks[PLAT_JOYSTICK_MAX];
// Places keep their numbers when a device leaves, so this can count a hole: with places 0 and 2 in
// use and 1 empty it would be 3.
int joystick_total = 0;  // the places up to the last one in use
// Goes up on each open and each close, so a caller can notice a change by comparing it with the
// value it saw last.
uint32_t device_changes = 0;
// Keys the pads give for the menus (down while their button is), by DirectInput code.
uint8_t pad_keys[256];

constexpr int EFFECT_MAX = 8;
// One effect handed out by index. It is either an uploaded SDL effect (haptic and id) or a pad's
// rumble (rumble_pad), and free when haptic is null and rumble_pad is negative.
struct effect_slot {
    SDL_Haptic* haptic = nullptr;
    int id = -1;
    // The effect at full gain, as uploaded. Playing scales a copy, so gains do not pile up from
    // one play to the next.
    SDL_HapticEffect base{};
    // A rumble of the pad in this place instead: its strength (0..0xFFFF) and length.
    int rumble_pad = -1;
    Uint16 rumble_strength = 0;
    Uint32 rumble_ms = 0;
};
effect_slot effects[EFFECT_MAX];

// Guards snapshot alone; the tables above have no lock and stay with the main thread.
std::mutex snapshot_lock;
plat_input_snapshot snapshot;

// A zeroed state is not a neutral one, because hat angle 0 means straight up; the hat has to be
// set to centred separately.
void snapshot_centre(plat_input_snapshot* s)
{
    for (auto& j : s->joystick) {
        std::memset(&j, 0, sizeof j);
        j.hat = PLAT_HAT_CENTRED;
    }
}

// Runs during static initialisation, after snapshot since it is declared later, so a reader that
// comes before the first publish finds released keys and centred hats.
struct snapshot_init {
    snapshot_init()
    {
        std::memset(&snapshot, 0, sizeof snapshot);
        snapshot_centre(&snapshot);
    }
} snapshot_init_once;

// DirectInput codes of the letters a..z.
constexpr uint8_t LETTERS[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

int button_index(uint8_t sdl_button)
{
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    default: return -1;
    }
}

// Angles are hundredths of a degree, clockwise from up. Combinations that are no real direction,
// such as up with down, fall to the default and read as centred.
uint32_t hat_angle(Uint8 h)
{
    switch (h) {
    case SDL_HAT_UP: return 0;
    case SDL_HAT_RIGHTUP: return 4500;
    case SDL_HAT_RIGHT: return 9000;
    case SDL_HAT_RIGHTDOWN: return 13500;
    case SDL_HAT_DOWN: return 18000;
    case SDL_HAT_LEFTDOWN: return 22500;
    case SDL_HAT_LEFT: return 27000;
    case SDL_HAT_LEFTUP: return 31500;
    default: return PLAT_HAT_CENTRED;
    }
}

// Maps a full axis to -127..127, dropping the fraction: 16384 gives 63, 32767 gives 127, and
// -32768 gives -127, so both ends are equally far from the centre.
int32_t axis_scaled(Sint16 v)
{
    int32_t s = int32_t(v) * 127 / 32767;
    return s < -127 ? -127 : s > 127 ? 127 : s;
}

// Takes a strength of up to 10000 either way to SDL's 0..32767 and drops the sign, so callers that
// need a direction put it back: -5000 gives 16383. Larger values stop at 32767.
Uint16 level_of(int32_t v)
{
    if (v < 0)
        v = -v;
    int64_t l = int64_t(v) * 32767 / 10000;
    return Uint16(l > 32767 ? 32767 : l);
}

// Microseconds to the 16-bit milliseconds of SDL's effect fields. 1500000 gives 1500; 70000000
// would be 70000 and is held at 65535 instead of wrapping to a short effect.
Uint16 ms_of(uint32_t us) { return Uint16(us / 1000 > 65535 ? 65535 : us / 1000); }

} // namespace

bool plat_input_start()
{
    if (started)
        return true;
    // The one subsystem that must start. Without haptics there are no haptic devices, and without
    // the controller layer pads open as plain joysticks.
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0)
        return false;
    SDL_InitSubSystem(SDL_INIT_HAPTIC);  // optional
    // The game-controller layer reads its database and $SDL_GAMECONTROLLERCONFIG as it starts;
    // a mapping file in the settings folder adds to them.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) {
        const std::string db = plat_config_dir() + "/gamecontrollerdb.txt";
        if (::access(db.c_str(), R_OK) == 0)
            SDL_GameControllerAddMappingsFromFile(db.c_str());
    }
    std::memset(pad_keys, 0, sizeof pad_keys);
    std::memset(keys, 0, sizeof keys);
    std::memset(mouse_down, 0, sizeof mouse_down);
    mouse_dx = mouse_dy = mouse_dz = 0;
    started = true;
    return true;
}

void plat_input_stop()
{
    if (!started)
        return;
    // Effects go before their devices, and devices before the subsystems that own them; the
    // handles would be dead the other way round.
    plat_effects_destroy();
    plat_joysticks_close();
    if (SDL_WasInit(SDL_INIT_HAPTIC))
        SDL_QuitSubSystem(SDL_INIT_HAPTIC);
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER))
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    std::memset(pad_keys, 0, sizeof pad_keys);
    std::memset(keys, 0, sizeof keys);
    // Publishes the cleared tables and closed places, so that readers of the snapshot do not keep
    // seeing a key or a button held after the stop.
    plat_input_publish();
    started = false;
}

// Goes by the key's position, not the character on it, so the result does not depend on the
// keyboard layout. 0 means the key has no code here.
uint8_t plat_dik_from_scancode(int sc)
{
    // SDL numbers the letters alphabetically while DirectInput follows the keyboard rows, hence a
    // table instead of an offset.
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z)
        return LETTERS[sc - SDL_SCANCODE_A];
    // SDL places 0 after 9, as DirectInput does, so one offset covers the row: 1 gives 0x02 and 0,
    // nine further on, gives 0x0B.
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0)
        return uint8_t(0x02 + (sc - SDL_SCANCODE_1));
    // F1 to F10 run from 0x3B to 0x44; F11 and later have codes elsewhere and are in the switch.
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F10)
        return uint8_t(0x3B + (sc - SDL_SCANCODE_F1));
    switch (sc) {
    case SDL_SCANCODE_ESCAPE: return 0x01;
    case SDL_SCANCODE_MINUS: return 0x0C;
    case SDL_SCANCODE_EQUALS: return 0x0D;
    case SDL_SCANCODE_BACKSPACE: return 0x0E;
    case SDL_SCANCODE_TAB: return 0x0F;
    case SDL_SCANCODE_LEFTBRACKET: return 0x1A;
    case SDL_SCANCODE_RIGHTBRACKET: return 0x1B;
    case SDL_SCANCODE_RETURN: return 0x1C;
    case SDL_SCANCODE_LCTRL: return 0x1D;
    case SDL_SCANCODE_SEMICOLON: return 0x27;
    case SDL_SCANCODE_APOSTROPHE: return 0x28;
    case SDL_SCANCODE_GRAVE: return 0x29;
    case SDL_SCANCODE_LSHIFT: return 0x2A;
    // Both of these keys share one code, so releasing either clears it even if the other is still
    // held.
    case SDL_SCANCODE_BACKSLASH: return 0x2B;
    case SDL_SCANCODE_NONUSHASH: return 0x2B;
    case SDL_SCANCODE_COMMA: return 0x33;
    case SDL_SCANCODE_PERIOD: return 0x34;
    case SDL_SCANCODE_SLASH: return 0x35;
    case SDL_SCANCODE_RSHIFT: return 0x36;
    case SDL_SCANCODE_KP_MULTIPLY: return 0x37;
    case SDL_SCANCODE_LALT: return 0x38;
    case SDL_SCANCODE_SPACE: return 0x39;
    case SDL_SCANCODE_CAPSLOCK: return 0x3A;
    case SDL_SCANCODE_NUMLOCKCLEAR: return 0x45;
    case SDL_SCANCODE_SCROLLLOCK: return 0x46;
    case SDL_SCANCODE_KP_7: return 0x47;
    case SDL_SCANCODE_KP_8: return 0x48;
    case SDL_SCANCODE_KP_9: return 0x49;
    case SDL_SCANCODE_KP_MINUS: return 0x4A;
    case SDL_SCANCODE_KP_4: return 0x4B;
    case SDL_SCANCODE_KP_5: return 0x4C;
    case SDL_SCANCODE_KP_6: return 0x4D;
    case SDL_SCANCODE_KP_PLUS: return 0x4E;
    case SDL_SCANCODE_KP_1: return 0x4F;
    case SDL_SCANCODE_KP_2: return 0x50;
    case SDL_SCANCODE_KP_3: return 0x51;
    case SDL_SCANCODE_KP_0: return 0x52;
    case SDL_SCANCODE_KP_PERIOD: return 0x53;
    case SDL_SCANCODE_NONUSBACKSLASH: return 0x56;
    case SDL_SCANCODE_F11: return 0x57;
    case SDL_SCANCODE_F12: return 0x58;
    case SDL_SCANCODE_F13: return 0x64;
    case SDL_SCANCODE_F14: return 0x65;
    case SDL_SCANCODE_F15: return 0x66;
    case SDL_SCANCODE_KP_EQUALS: return 0x8D;
    case SDL_SCANCODE_KP_ENTER: return 0x9C;
    case SDL_SCANCODE_RCTRL: return 0x9D;
    case SDL_SCANCODE_KP_DIVIDE: return 0xB5;
    case SDL_SCANCODE_PRINTSCREEN: return 0xB7;
    case SDL_SCANCODE_RALT: return 0xB8;
    case SDL_SCANCODE_PAUSE: return 0xC5;
    case SDL_SCANCODE_HOME: return 0xC7;
    case SDL_SCANCODE_UP: return 0xC8;
    case SDL_SCANCODE_PAGEUP: return 0xC9;
    case SDL_SCANCODE_LEFT: return 0xCB;
    case SDL_SCANCODE_RIGHT: return 0xCD;
    case SDL_SCANCODE_END: return 0xCF;
    case SDL_SCANCODE_DOWN: return 0xD0;
    case SDL_SCANCODE_PAGEDOWN: return 0xD1;
    case SDL_SCANCODE_INSERT: return 0xD2;
    case SDL_SCANCODE_DELETE: return 0xD3;
    case SDL_SCANCODE_LGUI: return 0xDB;
    case SDL_SCANCODE_RGUI: return 0xDC;
    case SDL_SCANCODE_APPLICATION: return 0xDD;
    default: return 0;
    }
}

namespace {
// The remainders of motion scaled into picture units.
int64_t motion_rest_x = 0, motion_rest_y = 0;

// Motion in a window that shows the picture larger counts in the picture's pixels, so that the
// game's cursor and the mouse's steering move as they do at 640x480.
void scaled_motion(const SDL_MouseMotionEvent& m, int32_t* dx, int32_t* dy)
{
    // The size stays 0 by 0 when video is not running or the event's window is gone.
    int w = 0, h = 0;
    if (SDL_Window* win = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetWindowFromID(m.windowID) : nullptr)
        SDL_GetWindowSize(win, &w, &h);
    const plat_view v = plat_video_fit(w, h);
    // With no picture to measure against, the motion counts unscaled, and the remainders are left
    // alone.
    if (v.w <= 0) {
        *dx += m.xrel;
        *dy += m.yrel;
        return;
    }
    // Slow motion in a large window would be lost to integer division, so the remainder carries
    // over. With a frame 640 wide shown 1280 wide, a first step of 1 gives 640 / 1280 = 0 and
    // keeps 640; the next makes 1280 / 1280 = 1 and keeps 0. Leftward motion works alike, since
    // the remainder keeps its sign.
    motion_rest_x += int64_t(m.xrel) * PLAT_FRAME_W;
    motion_rest_y += int64_t(m.yrel) * PLAT_FRAME_W;  // the same factor on both axes
    *dx += int32_t(motion_rest_x / v.w);
    *dy += int32_t(motion_rest_y / v.w);
    motion_rest_x %= v.w;
    motion_rest_y %= v.w;
}
} // namespace

void plat_input_event(const SDL_Event& e)
{
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        // Keys without a code give 0 and are skipped, so they do not all land in entry 0.
        // Auto-repeat sends more key-downs, which just write 0x80 again.
        if (uint8_t dik = plat_dik_from_scancode(e.key.keysym.scancode))
            keys[dik] = e.type == SDL_KEYDOWN ? 0x80 : 0;
        break;
    case SDL_MOUSEMOTION:
        scaled_motion(e.motion, &mouse_dx, &mouse_dy);
        break;
    case SDL_MOUSEWHEEL:
        mouse_dz += e.wheel.y;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        int b = button_index(e.button.button);
        // Buttons past the fourth come back as -1 and must not reach the array.
        if (b >= 0)
            mouse_down[b] = e.type == SDL_MOUSEBUTTONDOWN ? 0x80 : 0;
        break;
    }
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED:
        plat_joystick_device_event(e);
        break;
    case SDL_WINDOWEVENT:
        // Keys released while another window had the focus never report their release.
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            std::memset(keys, 0, sizeof keys);
            std::memset(mouse_down, 0, sizeof mouse_down);
        }
        break;
    default:
        break;
    }
}

// The pads' part is as fresh as the last plat_input_publish, while the keyboard's follows each
// event at once.
bool plat_key_down(uint8_t dik) { return keys[dik] != 0 || pad_keys[dik] != 0; }
void plat_key_set(uint8_t dik, bool down) { keys[dik] = down ? 0x80 : 0; }
// Leaves pad_keys alone: a menu key held on a pad still reads as down afterwards.
void plat_keys_clear() { std::memset(keys, 0, sizeof keys); }

// Motion is handed out once and reset, so two callers would split it between them. The buttons are
// a current state and stay. The buttons array in out must hold at least four bytes.
void plat_mouse_take(plat_mouse_read* out)
{
    out->dx = mouse_dx;
    out->dy = mouse_dy;
    out->dz = mouse_dz;
    std::memcpy(out->buttons, mouse_down, sizeof mouse_down);
    mouse_dx = mouse_dy = mouse_dz = 0;
}

bool plat_mouse_capture(bool on)
{
    // Motion gathered before the switch, with its fractions, is dropped so that it cannot show up
    // as a jump afterwards.
    mouse_dx = mouse_dy = mouse_dz = 0;
    motion_rest_x = motion_rest_y = 0;
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return true;
    SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);  // unsupported drivers still report motion
    return true;
}

#if MD_FAULTS
// Adds straight to the sums, past scaled_motion, so the values are already in picture pixels.
void plat_mouse_inject(int32_t dx, int32_t dy, int32_t dz)
{
    mouse_dx += dx;
    mouse_dy += dy;
    mouse_dz += dz;
}

void plat_mouse_button_set(int button, bool down)
{
    if (button >= 0 && button < 4)
        mouse_down[button] = down ? 0x80 : 0;
}
#endif

namespace {

void total_update()
{
    joystick_total = 0;
    for (int j = 0; j < PLAT_JOYSTICK_MAX; ++j)
        if (joysticks[j].joy)
            joystick_total = j + 1;
}

// Opens device `index` into the first free place; false when none is free or it is no use.
bool open_device(int index)
{
    int place = -1;
    for (int j = 0; j < PLAT_JOYSTICK_MAX && place < 0; ++j)
        if (!joysticks[j].joy)
            place = j;
    if (place < 0)
        return false;
    // Already open (an added event for a device opened at the start).
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    for (const joystick_slot& s : joysticks)
        if (s.joy && SDL_JoystickInstanceID(s.joy) == id)
            return false;
    joystick_slot s;
    // Tried first, because a known pad gets the standard layout. If the controller fails to open,
    // joy is still null and the device falls through to the plain joystick below.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_IsGameController(index)) {
        s.pad = SDL_GameControllerOpen(index);
        if (s.pad)
            s.joy = SDL_GameControllerGetJoystick(s.pad);
    }
    if (!s.joy) {
        s.joy = SDL_JoystickOpen(index);
        if (!s.joy)
            return false;
        // A device with no axes, buttons or hats has nothing to read, so it is closed again and
        // does not take up a place.
        if (SDL_JoystickNumAxes(s.joy) <= 0 && SDL_JoystickNumButtons(s.joy) <= 0 && SDL_JoystickNumHats(s.joy) <= 0) {
            SDL_JoystickClose(s.joy);
            return false;
        }
    }
    if (SDL_WasInit(SDL_INIT_HAPTIC) && SDL_JoystickIsHaptic(s.joy) == 1)
        s.haptic = SDL_HapticOpenFromJoystick(s.joy);
    // Rumble is asked about only when no haptic device opened; plat_effect_create takes the haptic
    // way whenever there is one.
    if (!s.haptic && s.pad)
        s.rumble = SDL_GameControllerHasRumble(s.pad) == SDL_TRUE;
    joysticks[place] = s;
    total_update();
    ++device_changes;
    return true;
}

// Frees a place and leaves the others where they are. Its effects are reset, so playing one by its
// old index returns false until that slot is used again.
void close_place(int j)
{
    joystick_slot& s = joysticks[j];
    for (auto& e : effects)
        if ((s.haptic && e.haptic == s.haptic) || e.rumble_pad == j) {
            if (e.haptic && e.id >= 0)
                SDL_HapticDestroyEffect(e.haptic, e.id);
            e = effect_slot{};
        }
    if (s.haptic)
        SDL_HapticClose(s.haptic);
    // Closing the controller also releases the joystick borrowed from it, so only one of the two
    // closes may run.
    if (s.pad)
        SDL_GameControllerClose(s.pad);
    else if (s.joy)
        SDL_JoystickClose(s.joy);
    s = joystick_slot{};
    total_update();
    ++device_changes;
}

// The standard layout's dpad as a hat angle.
uint32_t pad_hat(SDL_GameController* pad)
{
    auto b = [pad](SDL_GameControllerButton k) { return SDL_GameControllerGetButton(pad, k) != 0; };
    // Builds the same bit mask a joystick hat reports: up and right together make SDL_HAT_RIGHTUP
    // and so 4500.
    Uint8 h = SDL_HAT_CENTERED;
    if (b(SDL_CONTROLLER_BUTTON_DPAD_UP))
        h |= SDL_HAT_UP;
    if (b(SDL_CONTROLLER_BUTTON_DPAD_DOWN))
        h |= SDL_HAT_DOWN;
    if (b(SDL_CONTROLLER_BUTTON_DPAD_LEFT))
        h |= SDL_HAT_LEFT;
    if (b(SDL_CONTROLLER_BUTTON_DPAD_RIGHT))
        h |= SDL_HAT_RIGHT;
    return hat_angle(h);
}

// The keys a pad gives the menus: A Return, B and Start Escape, the dpad the arrows.
constexpr struct {
    SDL_GameControllerButton button;
    uint8_t dik;
} PAD_KEYS[] = {{SDL_CONTROLLER_BUTTON_A, 0x1C},         {SDL_CONTROLLER_BUTTON_B, 0x01},
                {SDL_CONTROLLER_BUTTON_START, 0x01},     {SDL_CONTROLLER_BUTTON_DPAD_UP, 0xC8},
                {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0xD0}, {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0xCB},
                {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0xCD}};

// Rebuilt from nothing on each publish, so no release has to be tracked. B and Start share Escape,
// and because a button that is up writes nothing, either one alone holds it down.
void pad_keys_update()
{
    std::memset(pad_keys, 0, sizeof pad_keys);
    for (const joystick_slot& s : joysticks)
        if (s.pad && SDL_GameControllerGetAttached(s.pad))
            for (const auto& k : PAD_KEYS)
                if (SDL_GameControllerGetButton(s.pad, k.button))
                    pad_keys[k.dik] = 0x80;
}

} // namespace

int plat_joysticks_open()
{
    // Starting from empty places makes reopening a full rescan; all effects made before are gone
    // after it.
    plat_joysticks_close();
    if (!started)
        return 0;
    int n = SDL_NumJoysticks();
    for (int i = 0; i < n && joystick_total < PLAT_JOYSTICK_MAX; ++i)
        open_device(i);
    // Polls once so that a read right after opening sees the devices' current values.
    SDL_JoystickUpdate();
    return joystick_total;
}

void plat_joysticks_close()
{
    plat_effects_destroy();
    for (int j = 0; j < PLAT_JOYSTICK_MAX; ++j)
        if (joysticks[j].joy)
            close_place(j);
    joystick_total = 0;
}

void plat_joystick_device_event(const SDL_Event& e)
{
    if (!started)
        return;
    if (e.type == SDL_JOYDEVICEADDED) {
        // For an added device `which` is a device index, while for a removed one it is an instance
        // id; hence the different handling below.
        open_device(e.jdevice.which);
        return;
    }
    if (e.type == SDL_JOYDEVICEREMOVED)
        for (int j = 0; j < PLAT_JOYSTICK_MAX; ++j)
            if (joysticks[j].joy && SDL_JoystickInstanceID(joysticks[j].joy) == e.jdevice.which)
                close_place(j);
}

uint32_t plat_joystick_changes() { return device_changes; }

bool plat_joystick_is_pad(int j) { return j >= 0 && j < PLAT_JOYSTICK_MAX && joysticks[j].pad != nullptr; }

bool plat_joystick_in_use(int j) { return j >= 0 && j < PLAT_JOYSTICK_MAX && joysticks[j].joy != nullptr; }

int plat_joystick_count() { return joystick_total; }

// Writes a neutral state first, so an empty place, a bad index and a detached device give the same
// result: axes 0, buttons up, hat centred.
void plat_joystick_read(int j, plat_joystick_state* out)
{
    std::memset(out, 0, sizeof *out);
    out->hat = PLAT_HAT_CENTRED;
    if (j < 0 || j >= joystick_total || !joysticks[j].joy)
        return;
    SDL_Joystick* joy = joysticks[j].joy;
    if (!SDL_JoystickGetAttached(joy))
        return;  // gone: centred and released
    if (SDL_GameController* pad = joysticks[j].pad) {
        // The standard layout: sticks on axes 0-3, the triggers (at rest 0) on 4 and 5, the
        // buttons in the layer's order, the dpad also as the hat.
        for (int k = 0; k < 4; ++k)
            out->axis[k] = axis_scaled(SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(SDL_CONTROLLER_AXIS_LEFTX + k)));
        // Triggers rest at 0 and go one way, so they fill 0..127, unlike the sticks' -127..127.
        for (int k = 0; k < 2; ++k) {
            const int v = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT + k));
            out->axis[4 + k] = v <= 0 ? 0 : v * 127 / 32767;
        }
        for (int k = 0; k < SDL_CONTROLLER_BUTTON_MAX && k < 32; ++k)
            out->button[k] = SDL_GameControllerGetButton(pad, SDL_GameControllerButton(k)) ? 0x80 : 0;
        out->hat = pad_hat(pad);
        return;
    }
    // Whatever a device has beyond six axes, 32 buttons and its first hat is ignored; what it
    // lacks stays neutral.
    int axes = SDL_JoystickNumAxes(joy);
    for (int k = 0; k < 6 && k < axes; ++k)
        out->axis[k] = axis_scaled(SDL_JoystickGetAxis(joy, k));
    int buttons = SDL_JoystickNumButtons(joy);
    for (int k = 0; k < 32 && k < buttons; ++k)
        out->button[k] = SDL_JoystickGetButton(joy, k) ? 0x80 : 0;
    if (SDL_JoystickNumHats(joy) > 0)
        out->hat = hat_angle(SDL_JoystickGetHat(joy, 0));
}

bool plat_joystick_attached(int j)
{
    return j >= 0 && j < joystick_total && joysticks[j].joy && SDL_JoystickGetAttached(joysticks[j].joy);
}

bool plat_joystick_haptic(int j)
{
    return j >= 0 && j < joystick_total && (joysticks[j].haptic != nullptr || joysticks[j].rumble);
}

bool plat_joystick_caps(int j, int* axes, int* buttons, int* hats)
{
    *axes = *buttons = *hats = 0;
    if (j < 0 || j >= joystick_total || !joysticks[j].joy)
        return false;
    // These counts describe the layout plat_joystick_read fills for a pad, whatever the hardware
    // behind it reports.
    if (joysticks[j].pad) {
        *axes = 6;
        *buttons = SDL_CONTROLLER_BUTTON_MAX < 32 ? SDL_CONTROLLER_BUTTON_MAX : 32;
        *hats = 1;
        return true;
    }
    SDL_Joystick* joy = joysticks[j].joy;
    // SDL reports an error as a negative count.
    *axes = SDL_JoystickNumAxes(joy) > 0 ? SDL_JoystickNumAxes(joy) : 0;
    *buttons = SDL_JoystickNumButtons(joy) > 0 ? SDL_JoystickNumButtons(joy) : 0;
    *hats = SDL_JoystickNumHats(joy) > 0 ? SDL_JoystickNumHats(joy) : 0;
    return true;
}

void plat_input_publish()
{
    // The poll comes first: both the menu keys and the joystick states below are taken from what
    // it fetched.
    if (started && joystick_total > 0)
        SDL_JoystickUpdate();
    pad_keys_update();
    // Filled outside the lock, so a reader waits just for the final copy and cannot see a
    // half-built state.
    plat_input_snapshot s;
    for (int k = 0; k < 256; ++k)
        s.keys[k] = keys[k] | pad_keys[k];
    s.joystick_count = joystick_total;
    for (int j = 0; j < PLAT_JOYSTICK_MAX; ++j) {
        plat_joystick_read(j, &s.joystick[j]);
        s.pad[j] = joysticks[j].pad != nullptr;
    }
    std::lock_guard<std::mutex> g(snapshot_lock);
    snapshot = s;
}

void plat_input_snapshot_read(plat_input_snapshot* out)
{
    std::lock_guard<std::mutex> g(snapshot_lock);
    *out = snapshot;
}

// Returns an index for plat_effect_play, or -1 when the place has no force feedback, the type is
// unknown, no slot is left or the device refuses the effect. Nothing plays yet.
int plat_effect_create(int j, const plat_effect& e)
{
    if (!plat_joystick_haptic(j))
        return -1;
    if (!joysticks[j].haptic) {
        // Added: a pad's rumble stands for the effect: its strength and length (the shape and the
        // direction are lost).
        for (int i = 0; i < EFFECT_MAX; ++i) {
            if (effects[i].haptic || effects[i].rumble_pad >= 0)
                continue;
            effects[i] = effect_slot{};
            effects[i].rumble_pad = j;
            // Rumble runs to 0xFFFF, twice the range of level_of: a magnitude of 5000 gives 16383
            // * 2 = 32766, and 10000 gives 65534.
            effects[i].rumble_strength = Uint16(std::min<int64_t>(0xFFFF, int64_t(level_of(e.magnitude)) * 2));
            effects[i].rumble_ms = e.duration / 1000;
            return i;
        }
        return -1;
    }
    SDL_HapticEffect h;
    std::memset(&h, 0, sizeof h);
    SDL_HapticDirection dir{};
    dir.type = SDL_HAPTIC_CARTESIAN;
    dir.dir[0] = e.dir_x;
    dir.dir[1] = e.dir_y;
    // The attack level decides for the whole envelope; at 0 the fade values are not passed on
    // either.
    bool envelope = e.attack_level != 0;
    switch (e.type) {
    case 1:
        h.type = SDL_HAPTIC_CONSTANT;
        h.constant.direction = dir;
        h.constant.length = ms_of(e.duration);
        // level_of gives the size alone, so the sign is put back: -5000 becomes -16383, a push the
        // opposite way.
        h.constant.level = Sint16(level_of(e.magnitude) * (e.magnitude < 0 ? -1 : 1));
        if (envelope) {
            h.constant.attack_level = level_of(e.attack_level);
            h.constant.attack_length = ms_of(e.attack_time);
            h.constant.fade_level = level_of(e.fade_level);
            h.constant.fade_length = ms_of(e.fade_time);
        }
        break;
    case 2:
        h.type = SDL_HAPTIC_RAMP;
        h.ramp.direction = dir;
        h.ramp.length = ms_of(e.duration);
        h.ramp.start = Sint16(level_of(e.ramp_start) * (e.ramp_start < 0 ? -1 : 1));
        h.ramp.end = Sint16(level_of(e.ramp_end) * (e.ramp_end < 0 ? -1 : 1));
        if (envelope) {
            h.ramp.attack_level = level_of(e.attack_level);
            h.ramp.attack_length = ms_of(e.attack_time);
            h.ramp.fade_level = level_of(e.fade_level);
            h.ramp.fade_length = ms_of(e.fade_time);
        }
        break;
    case 3: case 4: case 5: case 6: case 7:
        // SDL2 has no square wave: the sine stands in for it.
        h.type = e.type == 5 ? SDL_HAPTIC_TRIANGLE : e.type == 6 ? SDL_HAPTIC_SAWTOOTHUP
               : e.type == 7 ? SDL_HAPTIC_SAWTOOTHDOWN : SDL_HAPTIC_SINE;
        h.periodic.direction = dir;
        h.periodic.length = ms_of(e.duration);
        h.periodic.period = ms_of(e.period);
        h.periodic.magnitude = Sint16(level_of(e.magnitude));
        h.periodic.offset = Sint16(level_of(e.offset) * (e.offset < 0 ? -1 : 1));
        h.periodic.phase = 0;
        if (envelope) {
            h.periodic.attack_level = level_of(e.attack_level);
            h.periodic.attack_length = ms_of(e.attack_time);
            h.periodic.fade_level = level_of(e.fade_level);
            h.periodic.fade_length = ms_of(e.fade_time);
        }
        break;
    default:
        return -1;
    }
    for (int i = 0; i < EFFECT_MAX; ++i) {
        if (effects[i].haptic)
            continue;
        int id = SDL_HapticNewEffect(joysticks[j].haptic, &h);
        // A refused upload writes no slot, so the table stays as it was.
        if (id < 0)
            return -1;
        effects[i] = {joysticks[j].haptic, id, h};
        return i;
    }
    return -1;
}

// Gain runs from 0 to 10000 for full strength and is clamped to that. A direction of 0, 0 keeps
// the one the effect was created with.
bool plat_effect_play(int i, int32_t dir_x, int32_t dir_y, int32_t gain)
{
    if (i < 0 || i >= EFFECT_MAX)
        return false;
    if (effects[i].rumble_pad >= 0) {
        const joystick_slot& p = joysticks[effects[i].rumble_pad];
        // Both motors get the same strength and the direction has no effect: 65534 at gain 5000
        // rumbles at 32767.
        if (!p.pad)
            return false;
        const int64_t g = gain < 0 ? 0 : gain > 10000 ? 10000 : gain;
        const Uint16 strength = Uint16(int64_t(effects[i].rumble_strength) * g / 10000);
        return SDL_GameControllerRumble(p.pad, strength, strength, effects[i].rumble_ms) == 0;
    }
    if (!effects[i].haptic)
        return false;
    effect_slot& s = effects[i];
    // A copy, because scaling the stored effect would weaken it with each play: 16383 at gain 5000
    // gives 8191 every time, not 4095 the second time.
    SDL_HapticEffect h = s.base;
    if (gain < 0)
        gain = 0;
    if (gain > 10000)
        gain = 10000;
    // Multiplies in 64 bits and returns the field's own type, so signed levels keep their sign.
    auto scale = [gain](auto v) { return decltype(v)(int64_t(v) * gain / 10000); };
    SDL_HapticDirection* dir = nullptr;
    switch (h.type) {
    case SDL_HAPTIC_CONSTANT:
        dir = &h.constant.direction;
        h.constant.level = scale(h.constant.level);
        break;
    case SDL_HAPTIC_RAMP:
        dir = &h.ramp.direction;
        h.ramp.start = scale(h.ramp.start);
        h.ramp.end = scale(h.ramp.end);
        break;
    default:
        dir = &h.periodic.direction;
        h.periodic.magnitude = scale(h.periodic.magnitude);
        break;
    }
    if (dir_x != 0 || dir_y != 0) {
        dir->dir[0] = dir_x;
        dir->dir[1] = dir_y;
    }
    // The new level and direction must be on the device before the run; if the update fails the
    // effect is not started.
    if (SDL_HapticUpdateEffect(s.haptic, s.id, &h) != 0)
        return false;
    return SDL_HapticRunEffect(s.haptic, s.id, 1) == 0;
}

// Has to run while the haptic devices are open, since the ids belong to them. Rumble slots hold
// nothing on a device and are just emptied. A second call finds empty slots and does no harm.
void plat_effects_destroy()
{
    for (auto& s : effects) {
        if (s.haptic && s.id >= 0)
            SDL_HapticDestroyEffect(s.haptic, s.id);
        s = effect_slot{};
    }
}
