// Pilots and controller dispatch, the player's and the manned gun's controllers, the weapon
// selection of the input timer and the docking autopilot's engage and cancel.
#pragma once
#include <cstdint>

int32_t player_controller();
int32_t manned_gun_controller();
// Input-timer thread: steps the local player's weapon selection.
void cycle_weapon_selection();
void dock_engage(int32_t bay_object);
void dock_cancel();
