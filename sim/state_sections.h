// Hashes of the world in groups (the state hash's fields, split), for finding where two peers'
// worlds part: the first group whose hash differs names the kind of state that went wrong.
#pragma once
#include <cstdint>

constexpr int SIM_SECTIONS = 8;

// Short lowercase name of group i (0..SIM_SECTIONS-1): scalars, objects, vehicles, pilots,
// structures, counts, players, mission. "?" outside the range.
const char* sim_section_name(int i);

// FNV-1a hashes of the running world's groups, in the order of sim_section_name:
//   scalars     rand_seed, serial_counter, sim_tick, object_count
//   objects     the object list and each listed object's position, velocity and links
//   vehicles    vehicle_count and the vehicle records
//   pilots      pilot_count and the pilot records
//   structures  the structure and base records with their counts
//   counts      the sides and the class, region and group live counts
//   players     the slot pilots and the tables of the slots with a pilot
//   mission     the mission number, script state, clocks and rules flags, the water current
void sim_section_hashes(uint64_t out[SIM_SECTIONS]);
