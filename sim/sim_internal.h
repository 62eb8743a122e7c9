// Entries shared between the simulation's own files.
#pragma once
#include "sim/mission.h"

#include <cstdint>

void regions_clear();
// Empties the object and record pools, the side words, the class and region counts and the
// slots' pilots and scores; the particles and the serial counter stay.
void pools_clear_records();

// The vehicle record of object o (index checked; the object holds a record in range), or nullptr;
// the live variant also wants the object live.
struct vehicle_state;
vehicle_state* vehicle_record_of(int32_t o);
vehicle_state* live_vehicle_record(int32_t o);

// Calls out of the simulation (sound, force feedback, message log, texture reloads). With a hook
// set (tests) they go to the hook only.
void sim_out_sound_stop(uint32_t id, uint32_t key);
void sim_out_sound_play(uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t frequency,
                        float attenuation);
void sim_out_force_feedback(int effect, int32_t x, int32_t y, int32_t strength);
void sim_out_message(const char* text);
void sim_out_texture_reload(int class_code);
void sim_out_screen_dirty();
void sim_out_ship_select_confirmed(const uint8_t* player_info);

// Entries of the world step that the simulation's other files define.
void hit_effects_remove_for(int32_t object);
void controllers_tick();
int vehicle_update(int32_t object);
int free_object_update(int32_t object);
struct game_object;
// Turns cur_axes by the object's spins (pitch, yaw, roll) and reads its angles back.
void object_turn_integrate(game_object& o);
void structure_update(int32_t base);
void collide_all();
void detect_contacts();
void hit_effects_age();
void sonar_marks_age();
void structure_production_tick();
void object_destroy(int32_t object, int mode);
void player_respawn(int slot);
void player_leave(int slot);
int32_t vehicle_undock(int32_t object);
void apply_cargo_transfer(const uint8_t* payload);
int apply_loadout_exchange(const uint8_t* payload);
void vehicle_change_class(int32_t object, uint8_t code);
void world_snapshot_request();
int turret_update(int32_t object);
int gun_update(int32_t object);
int torpedo_update(int32_t object);
int projectile_update(int32_t object);
int straight_mover_update(int32_t object);
void structure_glide(int32_t object);
struct particle;
int32_t piece_terrain_bounce(particle* q);
void sim_out_sound_reset();
