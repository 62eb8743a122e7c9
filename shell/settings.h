// The game's settings: one global per stored value, named after it, initialised to its default.
// They live in the settings file (plat_config_dir()/settings.ini), are read once at start-up and
// written back by group when the player changes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "system/player_settings.h"

// A control binding as stored in "axiskeys", "buttkeys" and "misckeys".
struct key_binding {
    uint8_t kind, a, b, c;
};
static_assert(sizeof(key_binding) == 4);

// Group 0: window placement.
extern int32_t WindowX, WindowY, WindowW, WindowH;
extern bool Maximized;
// Group 1: options.
extern bool full_screen;        // "FullScreen"
extern bool LoRes;
extern bool EnableCDMusic;
extern bool EnableFx;
extern int32_t PrimaryFreq;
extern int32_t PrimaryBuffers;
extern bool menu_backdrop;      // "iMenuBack"
extern bool iForceFeedback;
extern bool EnableForceFeedback;
extern bool iAutoCamera;
extern uint8_t EnableLightMode;
extern uint8_t iBc3dShips;
extern uint8_t ChatKey;
extern key_binding axis_bindings[6];    // "axiskeys"
extern key_binding button_bindings[6];  // "buttkeys"
extern key_binding misc_bindings[8];    // "misckeys"
extern char HighScoreName[10][16];
extern int32_t HighScorePoint[10];
extern uint8_t Tracks[14];
extern uint8_t TrackNums;
// Written with group 1, never read: starts as 1 in every run.
extern bool UseVideoHardware;
// Beyond the game's own values (read at start, written back when missing):
// "WindowScale", saved with the placement (group 0): the window's client area at start is that
// whole multiple of 640x480 (1-3), the largest multiple that fits the desktop (4, the default),
// or the size the player last gave the window ("WindowW"/"WindowH", 0); a player's resize sets 0.
constexpr int32_t WINDOW_SCALE_OWN = 0;
constexpr int32_t WINDOW_SCALE_FIT = 4;
extern int32_t WindowScale;
// "ScaleFilter": 0 sharp pixels (nearest), 1 smooth (linear filtering), 2 sharp pixels to the
// largest whole multiple that fits, smoothed only for the rest (the default; at a whole multiple
// the same as 0).
constexpr int32_t SCALE_FILTER_SHARP = 0;
constexpr int32_t SCALE_FILTER_SMOOTH = 1;
constexpr int32_t SCALE_FILTER_SHARP_LINEAR = 2;
extern int32_t ScaleFilter;
// Group 2.
extern bool iFxMessage;
// Group 3, the player, and settings_path(): system/player_settings.h.
// Read only (written back when missing): the web hosts the menus' welcome ticker names, the
// game's own and its makers'.
extern char TickerSiteGame[64];
extern char TickerSiteMakers[64];

// One kept value: its name in the file, how it is kept, the global that holds it, the group that
// saves it and its range. Its default is the value its global holds before the program starts
// (the global's initialiser), taken once: it is written nowhere else.
enum class settings_kind : uint8_t {
    dword_flag,   // bool, REG_DWORD 0 or 1
    dword_int,    // int32_t, REG_DWORD
    dword_mask,   // uint32_t that is 0 or all bits set, REG_DWORD 0 or 1
    milli_float,  // std::atomic<float>, REG_DWORD in thousandths (rounded)
    byte,         // uint8_t, REG_BINARY of 1
    byte_flag,    // bool, REG_BINARY of 1
    blob,         // raw bytes, REG_BINARY of `size`
    int32_list,   // int32_t[size / 4], REG_BINARY little-endian
    text,         // char[size], REG_SZ with its NUL
};
struct settings_value {
    const char* name;
    settings_kind kind;
    uint32_t size;     // bytes in the file
    void* var;
    int8_t group;      // the settings_save group that writes it; -1 none (read only)
    bool read;         // read at start-up (false: written only)
    int32_t lo = 0;    // range of a dword_int, milli_float (thousandths) or byte; lo > hi: any
    int32_t hi = -1;
};
// Values a higher layer keeps (its own globals): read at start-up after the others, each written
// back with its default when missing, bad or out of range, and saved with its group. Their
// defaults are what the globals hold at the call; call before settings_load (the program does, in
// app_hooks_install). A name already known is skipped; a size of 0 or above 4096 aborts.
void settings_add(const settings_value* values, size_t count);

// Every kept value (the game's own, ours and those settings_add gave), in reading order.
std::vector<settings_value> settings_rows();

// Number of values read at start-up (each written back with its default when missing or bad).
constexpr int SETTINGS_READ_COUNT = 32;
// Values read after them that are beyond the game's own table ("WindowScale", "ScaleFilter",
// "SwapStereo", "Voices", "ForcePower", "MouseScaleX", "MouseScaleY"), before those settings_add
// gave.
constexpr int SETTINGS_EXTRA_COUNT = 7;

// The window as created, for the placement defaults: "WindowX"/"WindowY" its left and top,
// "WindowW"/"WindowH" the window size that gives a 640x480 client area. Call before settings_load.
void settings_window_defaults(int32_t left, int32_t top, int32_t window_w, int32_t window_h, int32_t client_w,
                              int32_t client_h);

// What group 0 saves: whether the window is maximised now, and its normal rectangle
// (left, top, right, bottom). Without hooks group 0 writes the globals as they are.
struct settings_window_hooks {
    bool (*is_maximized)();
    bool (*normal_rect)(int32_t rect[4]);
};
void settings_set_window_hooks(const settings_window_hooks* hooks);

// Reads every value once (a missing, unreadable or malformed value is written back with its
// default); in lobby mode takes the player name from the lobby library. A file that exists but
// cannot be read is reported on stderr and left as it is: the run keeps the defaults and never
// writes it. 1, or 0 when the settings folder can be neither opened nor created.
int settings_load();
// errno of the settings folder the last settings_load could not create; 0 when it was not that.
int settings_folder_error();

// Added: group 4, the addresses a player joined (written at each such join).
constexpr int SETTINGS_GROUP_JOINED = 4;
// Writes one group (0 placement, 1 options, 2 the sound warning, 3 the player, 4 the joined
// addresses; others write nothing). 1, or 0 when the settings file cannot be opened (or could not be read at load). The
// first failed write of a run is reported on stderr with its reason.
int settings_save(int group);

// Test hook: every kept global (those of settings_add too) back to its default, and what this run learnt about the file
// (unreadable, a write failure reported) forgotten.
void settings_defaults();
