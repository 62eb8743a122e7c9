// The cockpit's weapon, target and status displays: the weapon readout with its ready bars, the
// target box, edge arrows and lock marker, the crosshair and view corners, the energy, speed and
// damage meters (panel pictures or segment bars), the lamp boxes without panels, and the energy,
// armor and threat warnings. Everything is drawn onto cockpit_surface and clipped to 640 x 480.
#pragma once
#include "sim/weapon_kinds.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Entry points of the cockpit frame (surface locked, cockpit_surface and cockpit_pitch set).

// After the meters: compass and depth gauge, weapon readout, target markers, ticker, crosshair and
// view corners.
void cockpit_weapon_panel();
// After the lamps and console keys of the frame: the meters (mode 0) or bars, labels and lamp boxes
// (mode 2), then the warnings.
void cockpit_status_bars();

// ---------------------------------------------------------------------------------------------
// State.

// The name the readout and the hold page show for a weapon row: its kind's cockpit name
// (sim/weapon_kinds.h), whatever projectile the kind fires (kinds may share one); nullptr for
// row 0, a row past the table or a kind the cockpit does not list.
const char* weapon_cockpit_name(int row);
// The same over the kind table `kinds` of `kind_count` kinds.
const char* weapon_cockpit_name(const weapon_kind_row* kinds, int kind_count, int row);

// Colour pairs (RGB565 in both halves).
constexpr uint32_t DISPLAY_NORMAL = 0x87728772u;
constexpr uint32_t DISPLAY_WARNING = 0xE2C8E2C8u;
constexpr uint32_t DISPLAY_AMBER = 0xBF28BF28u;
constexpr uint32_t DISPLAY_REVERSE_1 = 0x88188818u;
constexpr uint32_t DISPLAY_REVERSE_2 = 0x001F001Fu;
constexpr uint32_t DISPLAY_REVERSE_3 = 0x07BF07BFu;

// Lock, threat and warning-sound state; it lives for the whole game (cockpit start keeps it).
struct display_state_record {
    int32_t lock_sound;       // the lock's sound was played
    uint32_t lock_time;       // tick count of the player's lock-on, 0 none (read by the auto camera)
    int32_t lock_counter;     // 0..5
    int32_t threat;           // the lock-on warning was seen
    int32_t threat_counter;   // 0..5
    uint32_t last_low_count;  // tick counts of the last warning sounds
    uint32_t last_energy_depleted;
    uint32_t last_energy_low;
    uint32_t last_damage_critical;
};
extern display_state_record display_state;
// The tick count of the player's lock-on, 0 while no lock (for the frame's auto camera).
uint32_t target_lock_time();

// ---------------------------------------------------------------------------------------------
// Parts of the displays, exposed for tests.

// Ready bars 0..6 of a weapon slot (count, reload countdown) for a class reload time.
int32_t weapon_ready_bars(uint32_t count, uint32_t countdown, uint32_t reload_time);
// Rows of the full-cockpit meters taken from the back (empty) picture, 0..height.
int32_t speed_meter_rows(float speed, float max_speed, int32_t height);
int32_t level_meter_rows(int32_t value, int32_t max_value, int32_t height);
// First drawn segment of a 12-segment bar; outside 0..11 nothing is drawn.
int64_t bar_first_segment(int64_t value, int64_t max_value);
