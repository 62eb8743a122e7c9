// The campaign's mission scripts (attract world 0, missions 1-24) and the helpers they share. Each
// script is a set-up, a per-second part and an optional event part over mission.h's state.
#pragma once
#include "sim/mission.h"

#include <cstdint>

struct mission_script {
    void (*setup)();
    void (*tick)();                                      // after mission_seconds was incremented
    void (*event)(int type, int32_t object, int32_t other); // nullptr: the script ignores events
};
// Scripts by mission number, one table per file.
extern const mission_script mission_scripts_0_4[5];    // campaign_0_4.cpp
extern const mission_script mission_scripts_5_10[6];   // campaign_5_10.cpp
extern const mission_script mission_scripts_11_16[6];  // campaign_11_16.cpp
extern const mission_script mission_scripts_17_24[8];  // campaign_17_24.cpp

// ---------------------------------------------------------------------------------------------
// Helpers (campaign_common.cpp).

// World coordinates of a map cell's centre.
float cell_world_x(float cell_x);
float cell_world_z(float cell_z);

// An order given through a spawn record. Points are world (x, y, z); y 0 takes heights from the
// terrain.
struct mission_order {
    uint8_t kind;
    uint8_t group;
    int32_t target = -1;
    float a[3] = {0, 0, 0};
    float b[3] = {0, 0, 0};
};
// Launches one unit of class `code` from its side's base (the class's low bit) with the order;
// returns its object, or -1 when none was made (no room: the script tries again later).
int32_t mission_launch(uint8_t code, const mission_order& order);
// Places an AI pilot of class `code` on map cell (cx, cz) at the terrain height of query `layer`
// (2, or 255 for the highest layer) plus `height`; returns its object or -1. No order is given.
int32_t mission_place(uint8_t code, float cx, float cz, float height, int layer = 2);
// Places a unit and gives it the order (a no-op order when it was not made); returns its object.
int32_t mission_place_ordered(uint8_t code, float cx, float cz, float height, int layer, const mission_order& order);
// Gives the order to the listed units (at most 16).
void mission_order_units(const int32_t* objects, int count, const mission_order& order);
void mission_order_unit(int32_t object, const mission_order& order);

// Object checks: live with that serial; a live vehicle whose pilot is an AI pilot.
bool mission_object_alive(int32_t object, int32_t serial);
int32_t mission_object_serial(int32_t object); // 0 when out of range
// The AI order kind and order status of a live vehicle's pilot; -1 when it has none.
int32_t mission_pilot_order_kind(int32_t object);
int32_t mission_pilot_order_status(int32_t object);
// The docking-phase bits of a live vehicle (0 when not a live vehicle).
uint32_t mission_docking_flags(int32_t object);
// The local player's vehicle object, -1 when it has none.
int32_t mission_player_vehicle();

// Counts the scripts read.
int32_t mission_group_count(int group);
int32_t mission_class_count(int code);
bool mission_region_has(int region, int code);
int32_t mission_region_class_count(int region, int code);
// A side's (0 pro, 1 eco) base stock of class `code`, its base command object and facility
// objects (1-5); -1 when the word names none.
int32_t mission_base_stock(int side, int code);
int32_t mission_base_command(int side);
int32_t mission_facility(int side, int n);
// True when the object lies inside region box r (min < p < max in x, y and z); strict or not.
bool mission_inside_region(int32_t object, int region, bool strict);

// Markers (0 A, 1 B).
void mission_marker_set(int m, float x, float z);
void mission_marker_hide(int m);
// To a live object's position; nothing when it is not live.
void mission_marker_to_object(int m, int32_t object);

// Radio message into the message log.
void mission_message(const char* text);
// Ends the mission (1 failed, 2 completed) and adds `bonus` to the local player's score.
void mission_end(int request, int32_t bonus);
