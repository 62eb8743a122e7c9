// Pilots and controller dispatch, the player's and the manned gun's controllers, the weapon
// selection of the input timer and the docking autopilot's engage and cancel.
#pragma once
#include <atomic>
#include <cstdint>

// Index of the pilot controllers_tick is running (a controller that needs its own index reads it).
extern int32_t pilot_loop_position;

int32_t player_controller();
int32_t manned_gun_controller();
// Input-timer thread: steps the local player's weapon selection. It reads the two change-weapon
// request bytes, the ten digit-key flags and writes bits 4-7 of the local record's button byte,
// all bound by weapon_selection_bind; of the simulation it reads only what
// weapon_selection_publish handed over. Does nothing until bound.
void cycle_weapon_selection();
// Program start (before the input timer runs): the timer thread's bytes that the weapon
// selection uses.
void weapon_selection_bind(uint8_t* requests, const std::atomic<uint8_t>* digits, uint8_t* buttons);
// Main thread: hands the local player's weapon slots over to the input timer thread (done after
// every controller pass).
void weapon_selection_publish();
void dock_engage(int32_t bay_object);
void dock_cancel();
