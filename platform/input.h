// Input devices on SDL: DirectInput key codes, the layer's own key state fed by the events it is
// given, relative mouse movement and buttons, up to two joysticks in the game's 60-byte format,
// and force-feedback effects through SDL haptics. The main thread handles events and publishes
// a snapshot that other threads read.
#pragma once
#include <cstdint>

union SDL_Event;

constexpr int PLAT_JOYSTICK_MAX = 2;
constexpr uint32_t PLAT_HAT_CENTRED = 0xFFFFFFFFu;

// A joystick in the game's data format: six absolute axes -127..127, 32 buttons, one hat in
// hundredths of a degree (PLAT_HAT_CENTRED when centred).
struct plat_joystick_state {
    int32_t axis[6];
    uint8_t button[32];
    uint32_t hat;
};
static_assert(sizeof(plat_joystick_state) == 60);

struct plat_input_snapshot {
    uint8_t keys[256];  // by DirectInput key code, non-zero while down
    int joystick_count;
    plat_joystick_state joystick[PLAT_JOYSTICK_MAX];
    bool pad[PLAT_JOYSTICK_MAX];  // the place holds a pad (standard layout)
};

// Starts SDL's joystick and haptic parts (haptics are optional). False when joysticks cannot start.
bool plat_input_start();
void plat_input_stop();

// Main thread: one SDL event (keys, mouse, devices plugged in or out). Called for every event the
// pump sees.
void plat_input_event(const SDL_Event& e);
// DirectInput key code of an SDL scancode (0 when it has none).
uint8_t plat_dik_from_scancode(int scancode);

// The key state (main thread) and a test hook to press or release a key by its code.
bool plat_key_down(uint8_t dik);
void plat_key_set(uint8_t dik, bool down);
void plat_keys_clear();

// Mouse movement (x, y, wheel) summed since the last take, and the four buttons' state.
struct plat_mouse_read {
    int32_t dx, dy, dz;
    uint8_t buttons[4];
};
void plat_mouse_take(plat_mouse_read* out);
// Relative mouse mode on or off (the mouse is captured); false when SDL refuses.
bool plat_mouse_capture(bool on);
#if MD_FAULTS
// Test hooks: movement and button state as if events had arrived.
void plat_mouse_inject(int32_t dx, int32_t dy, int32_t dz);
void plat_mouse_button_set(int button, bool down);
#endif

// Opens the attached joysticks in index order, keeping the first two that have an axis, button
// or hat. Returns the number kept. A device the game-controller layer has a mapping for (SDL's
// database, $SDL_GAMECONTROLLERCONFIG, or gamecontrollerdb.txt in the settings folder) is a pad:
// it reads in the standard layout (axes: left x, left y, right x, right y, left trigger, right
// trigger, the triggers 0..127; buttons in SDL_GameControllerButton order; the dpad as the hat),
// and while its A, B, Start or dpad is down the keys Return, Escape, Escape or the arrows read as
// down (plat_key_down and the snapshot), for the menus.
int plat_joysticks_open();
// Main thread: a device plugged in (opened into a free place, when there is one) or pulled out
// (its place is freed; the other keeps its number). plat_input_event calls it.
void plat_joystick_device_event(const SDL_Event& e);
// Counts the devices opened and closed: a change tells the game to look at them again.
uint32_t plat_joystick_changes();
// Whether place j holds a pad, or any device.
bool plat_joystick_is_pad(int j);
bool plat_joystick_in_use(int j);
void plat_joysticks_close();
int plat_joystick_count();
// Reads joystick j into the game's format (centred and released when it is gone).
void plat_joystick_read(int j, plat_joystick_state* out);
// Whether joystick j is open and still attached.
bool plat_joystick_attached(int j);
// Whether joystick j has force feedback (a haptic device, or a pad that rumbles: its effects
// become rumbles of their strength and length).
bool plat_joystick_haptic(int j);
// Axis, button and hat counts of open joystick j as the device reports them; false when j is not open.
bool plat_joystick_caps(int j, int* axes, int* buttons, int* hats);

// Main thread: copies the key state and the joysticks into the snapshot.
void plat_input_publish();
// Any thread: the latest snapshot.
void plat_input_snapshot_read(plat_input_snapshot* out);

// Force-feedback effects on joystick j. Types: 1 constant, 2 ramp, 3 square, 4 sine, 5 triangle,
// 6 sawtooth up, 7 sawtooth down. Times in microseconds, levels 0..10000.
struct plat_effect {
    int type;
    uint32_t duration, period;
    int32_t magnitude, offset;
    int32_t dir_x, dir_y;
    int32_t attack_level;
    uint32_t attack_time;
    int32_t fade_level;
    uint32_t fade_time;
    int32_t ramp_start, ramp_end;
};
// Creates an effect; its id (>= 0) or -1.
int plat_effect_create(int j, const plat_effect& e);
// Sets the direction (when dir_x or dir_y is not 0) and the gain (0..10000) and plays it once.
bool plat_effect_play(int id, int32_t dir_x, int32_t dir_y, int32_t gain);
void plat_effects_destroy();
