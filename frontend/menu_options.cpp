// The options the pages toggle: one definition each (key, item label, value labels, the change a
// toggle makes and the value the live setting shows), the toggle and the per-frame sync.
#include "frontend/menu.h"

#include "cockpit/cockpit.h"
#include "engine/soft/soft.h"
#include "shell/cd.h"
#include "shell/input_devices.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/video.h"
#include "sim/sim_step.h"
#include "system/display.h"

menu_option menu_options[MENU_OPTIONS];

namespace {

constexpr uint8_t PAGE_DISPLAY = 10;

// The value a flag shows: first_when(f) is 0 (the first label) while f holds, else 1;
// second_when(f) is 1 (the second label) while f holds, else 0.
constexpr int first_when(bool on) { return on ? 0 : 1; }
constexpr int second_when(bool on) { return on ? 1 : 0; }

} // namespace

// The row of a key is at its index; row 0 (OPTION_NONE) is no option.
constexpr menu_option_def menu_option_table[MENU_OPTIONS] = {
    {OPTION_NONE, nullptr, {nullptr, nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr},
    {OPTION_3DFX, "3d-fx", {"@@@@@@enable", "@@@@@disable"},
     [] {
         if (frontend_hooks.toggle_3dfx)
             frontend_hooks.toggle_3dfx();
     },
     [] { return first_when(glide_active); }, nullptr,
     "every start uses the 3-D board when one is found (Enable3DFx records the last choice and is not read)"},
    {OPTION_RESOLUTION, "resolution", {"@@@@low", "@@@high"}, [] { toggle_low_res(); }, [] { return first_when(LoRes); }, "LoRes", nullptr},
    {OPTION_LIGHT_MODE, "light-mode", {"@@@@@on", "@@@@off"}, [] { toggle_light_mode(); },
     [] { return first_when(EnableLightMode != 0); }, "EnableLightMode", nullptr},
    {OPTION_VIDEO_HARDWARE, nullptr, {"@@@@@@enable", "@@@@@disable"}, [] { toggle_video_hardware(); },
     [] { return second_when(draw_to_system_memory); }, nullptr,
     "every start begins with the video hardware on (UseVideoHardware records the last choice and is not read)"},
    {OPTION_DISPLAY, "display", {"fullscreen", "@@@@window"}, [] { toggle_full_screen(); }, [] { return first_when(full_screen); }, "FullScreen", nullptr},
    {OPTION_MUSIC, "music", {"@@@@@@@on", "@@@@@@off"}, cd_toggle, [] { return first_when(EnableCDMusic); }, "EnableCDMusic", nullptr},
    {OPTION_SOUND_FX, "sound-fx", {"@@@@on", "@@@off"}, sound_toggle_effects, [] { return first_when(EnableFx); }, "EnableFx", nullptr},
    {OPTION_FX_QUALITY, "fx-quality", {"@low", "@med", "high"}, sound_cycle_rate,
     [] {
         // A rate outside the three keeps the value shown.
         return PrimaryFreq == 11025 ? 0 : PrimaryFreq == 22050 ? 1 : PrimaryFreq == 44100 ? 2 : -1;
     }, "PrimaryFreq", nullptr},
    {OPTION_CHANNELS, "channels", {"@@@@@4", "@@@@@8", "@@@@16"}, sound_cycle_channels,
     [] { return PrimaryBuffers == 4 ? 0 : PrimaryBuffers == 8 ? 1 : PrimaryBuffers == 16 ? 2 : -1; }, "PrimaryBuffers", nullptr},
    {OPTION_SWAP_STEREO, "swap-stereo", {"r-l", "l-r"}, sound_swap_stereo, [] { return first_when(stereo_swap != 0); }, "SwapStereo", nullptr},
    {OPTION_SHIPS_3D, nullptr, {"@@@@@@2d", "@@@@@@3d"}, [] { iBc3dShips = iBc3dShips ? 0 : 1; },
     [] { return second_when(iBc3dShips != 0); }, "iBc3dShips", nullptr},
    {OPTION_MENU_OVERLAY, "menu-overlay", {"@@on", "@off"}, [] { menu_backdrop = !menu_backdrop; },
     [] { return second_when(menu_backdrop); }, "iMenuBack", nullptr},
    {OPTION_STANDALONE_DEATHMATCH, "stand-alone:", {"off", "on"},
     [] { standalone_server[0] = !standalone_server[0]; }, [] { return second_when(standalone_server[0]); }, "StandAloneDeathmatch", nullptr},
    {OPTION_STANDALONE_STRATEGIC, "stand-alone:", {"off", "on"},
     [] { standalone_server[1] = !standalone_server[1]; }, [] { return second_when(standalone_server[1]); }, "StandAloneStrategic", nullptr},
    {OPTION_HELP_HINTS, "help-hints", {"@@@off", "@@@@on"}, [] { help_hints_enabled = !help_hints_enabled; },
     [] { return second_when(help_hints_enabled); }, "HelpHints", nullptr},
    {OPTION_VOICES, "voices", {"@@@@@off", "@@@@@@on"}, [] { voices_enabled = !voices_enabled; },
     [] { return second_when(voices_enabled); }, "Voices", nullptr},
    {OPTION_INVERT_X, "invert mouse-x", {"off", "@on"},
     [] {
         mouse_invert[0] = !mouse_invert[0];
         menu_mouse_scale_apply();  // added: applied at once (the scale is what is kept)
     },
     [] { return second_when(mouse_invert[0]); }, "MouseScaleX", nullptr},
    {OPTION_INVERT_Y, "invert mouse-y", {"off", "@on"},
     [] {
         mouse_invert[1] = !mouse_invert[1];
         menu_mouse_scale_apply();
     },
     [] { return second_when(mouse_invert[1]); }, "MouseScaleY", nullptr},
    {OPTION_FORCE_FEEDBACK, "force-feedback", {"off", "@on"}, [] { EnableForceFeedback = !EnableForceFeedback; },
     [] { return second_when(EnableForceFeedback); }, "EnableForceFeedback", nullptr},
    {OPTION_FORCE_POWER, "force-power", {"@@@low", "medium", "@@high"},
     [] {
         // An index outside 0-2 steps to 0.
         force_power_index = force_power_index >= 2 ? 0 : uint8_t(force_power_index + 1);
         force_feedback_power = force_power_table[force_power_index];
     },
     // An index outside 0-2 shows as the highest power.
     [] { return force_power_index > 2 ? 2 : int(force_power_index); }, "ForcePower", nullptr},
    {OPTION_AUTO_CAMERA, "auto-camera", {"@@off", "@@@on"}, [] { iAutoCamera = !iAutoCamera; },
     [] { return second_when(iAutoCamera); }, "iAutoCamera", nullptr},
    {OPTION_TEAMPLAY, "teamplay:", {"@@@off", "@@@@on"}, [] { team_play = !team_play; },
     [] { return second_when(team_play); }, nullptr,
     "a rule of the game being hosted: the command line and the session set it for every game"},
    // Changed: the depth grid's value follows the grid (it was the toggle's own), as the grid is
    // kept and a start may find it off.
    {OPTION_DEPTH_GRID, "depth-grid", {"@@@@on", "@@@off"}, [] { depth_grid_enabled = depth_grid_enabled ? 0 : 1; },
     [] { return first_when(depth_grid_enabled != 0); }, "DepthGrid", nullptr},
    // Added: whether a hosted game takes introductions of players (off until the host turns it on).
    {OPTION_TAKE_INTRODUCTIONS, "introductions", {"@@@off", "@@@@on"}, [] { take_introductions = !take_introductions; },
     [] { return second_when(take_introductions); }, "TakeIntroductions", nullptr},
};

namespace {

constexpr bool table_in_key_order()
{
    for (int k = 0; k < MENU_OPTIONS; ++k)
        if (menu_option_table[k].key != k)
            return false;
    return true;
}
static_assert(table_in_key_order(), "menu_option_table: each option's row is at its key");

constexpr bool every_option_complete()
{
    for (int k = 1; k < MENU_OPTIONS; ++k) {
        const menu_option_def& d = menu_option_table[k];
        if (menu_option_count(d) < 2)
            return false;
        for (int v = menu_option_count(d); v < 3; ++v)
            if (d.values[v])
                return false;  // a gap in the value labels
    }
    return true;
}
static_assert(every_option_complete(), "menu_option_table: every option has 2-3 value labels in a row");

constexpr bool every_option_kept_or_why()
{
    for (int k = 1; k < MENU_OPTIONS; ++k)
        if ((menu_option_table[k].kept == nullptr) == (menu_option_table[k].not_kept == nullptr))
            return false;
    return true;
}
static_assert(every_option_kept_or_why(), "menu_option_table: each option is kept, or says why not");

// The options' values kept beyond the services' own table.
const settings_value kept_values[] = {
    {"HelpHints", settings_kind::dword_flag, 4, &help_hints_enabled, 1, true},
    {"DepthGrid", settings_kind::byte, 1, &depth_grid_enabled, 1, true, 0, 1},
    {"StandAloneDeathmatch", settings_kind::dword_flag, 4, &standalone_server[0], 1, true},
    {"StandAloneStrategic", settings_kind::dword_flag, 4, &standalone_server[1], 1, true},
    {"TakeIntroductions", settings_kind::dword_flag, 4, &take_introductions, 1, true},
};

} // namespace

void menu_settings_keep()
{
    settings_add(kept_values, sizeof kept_values / sizeof kept_values[0]);
}

void menu_options_reset()
{
    for (auto& o : menu_options)
        o = menu_option{};
}

// The surface is not unlocked around the switch here: the frame driver does that around the
// actions. The options are saved whatever became of the surface.
void menu_toggle_option()
{
    const int key = menu_item_option + 1;
    if (key <= OPTION_NONE || key >= MENU_OPTIONS)
        return;
    const menu_option_def& d = menu_option_table[key];
    uint8_t& v = menu_options[key].value;
    v = uint8_t((v + 1) % menu_option_count(d));
    if (d.change)
        d.change();
    settings_save(1);
}

void menu_options_sync()
{
    if (!board_found)
        menu_sets[menu_set & 1][PAGE_DISPLAY].items[0].disabled = 1;
    for (int key = OPTION_NONE + 1; key < MENU_OPTIONS; ++key) {
        const menu_option_def& d = menu_option_table[key];
        if (!d.shown)
            continue;
        const int v = d.shown();
        if (v >= 0)
            menu_options[key].value = uint8_t(v);
    }
}
