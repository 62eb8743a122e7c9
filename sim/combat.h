// Combat: collisions between objects, hits and kills, destruction and splash damage, weapon
// firing, turrets and guns, guided projectiles, sensors and sonar marks. Entries the world step
// calls are in sim_internal.h and pending.h; this header holds what the combat files share with
// each other, the cockpit and the tests.
#pragma once
#include "system/event_records.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Collisions (collide.cpp).

constexpr int CONTACT_LIST_MAX = 100;
struct contact_pair {
    int32_t a, b;
};
// The contact lists of the last collision pass (hull pairs, hull-point pairs, point pairs).
struct contact_lists_record {
    contact_pair hull[CONTACT_LIST_MAX];
    int32_t hull_count;
    contact_pair hull_point[CONTACT_LIST_MAX];
    int32_t hull_point_count;
    contact_pair point[CONTACT_LIST_MAX];
    int32_t point_count;
    uint32_t dropped; // pairs refused by a full list, over the whole run
};
extern contact_lists_record contact_lists;
void contact_pair_add(int32_t a, int32_t b);

// The penetration being answered: A owns the mesh, v is B's vertex as an offset from B's position
// (hull pairs), p the face's first corner as an offset from A's position, n its normal (into A's
// mesh), depth at least 1.
struct contact_record {
    int32_t a, b;
    float v[3];
    float p[3];
    float n[3];
    float depth;
};
extern contact_record current_contact;
void collide_pair();
void hull_point_response();
// Moves a cargo container's energy and weapons into a vehicle (object indices).
void container_unload(int32_t container, int32_t vehicle);
// The first slot of the vehicle (from its class's primary_slots up to 9) that is empty or holds
// weapon row `row`, -1 when none or the object has no vehicle record.
int container_target_slot(int32_t vehicle, uint8_t row);
// The pair search alone: empties the hull cache and the lists and files every overlapping pair
// (collide_all runs it first).
void contact_pairs_find();
// Over the whole run: pair searches that overflowed the sweep's pair buffer and ran the plain
// double loop; hull cache entries refused for want of an entry (a broken invariant: their pairs
// are skipped); and the times the hull arena was emptied and the entries in use built again.
extern uint32_t contact_search_fallbacks;
extern uint32_t hull_cache_refused;
extern uint32_t hull_cache_rebuilds;

// ---------------------------------------------------------------------------------------------
// Hits, kills and timed hit effects (hits.cpp).

// A hit of projectile object P on vehicle object T, and on structure object T.
void hit_damage(int32_t target, int32_t projectile);
void structure_hit_damage(int32_t target, int32_t projectile);
constexpr int HIT_EFFECT_MAX = 100;
struct timed_hit_effect {
    uint8_t kind; // 1 CD pod, 2 EMP pod, 3 LM flare
    int32_t target;
    float hit_point[3]; // in the target's own frame
    int32_t ticks;
};
extern timed_hit_effect hit_effects[HIT_EFFECT_MAX];
extern int32_t hit_effect_count;
extern uint32_t hit_effects_dropped; // effects refused by a full list

// ---------------------------------------------------------------------------------------------
// Destruction and splash damage (destroy.cpp).

constexpr int32_t KILLER_NONE = 0x7FFFFFFF;
constexpr int32_t KILLER_AREA = -16; // the computer's own area effect
void splash_damage(int32_t object, float damage, float radius, int32_t killer);
extern const int32_t kill_score_table[48];
// Kill scoring shared by hits and splash damage. A player slot 0-15 whose pilot entry names a
// pilot of the pool.
bool player_slot_has_pilot(int32_t slot);
// Changes the score of slot s (which has a pilot) by `points`: up for a victim of the other side
// than the slot's current vehicle, down for one of its own; floor_zero keeps it from going below 0.
void kill_side_score(int32_t slot, uint8_t victim_code, int32_t points, bool floor_zero);
// Scores the kill of vehicle object `victim` for `killer` (a slot, a pilot id or no killer):
// deathmatch points, kill limit and message, or the side score and mission event 11 (object
// `event_object`). floor_zero: the side score does not go below 0.
void vehicle_kill_score(int32_t killer, int32_t victim, int32_t event_object, bool floor_zero);

// ---------------------------------------------------------------------------------------------
// Guided projectiles (guided.cpp).

// The incoming count of object t (a vehicle with a record) rises or falls by one, within 0..255.
void incoming_count_rise(int32_t t);
void incoming_count_fall(int32_t t);

// ---------------------------------------------------------------------------------------------
// Sensors and sonar marks (sensors.cpp).

// Observer parameters of sensor_detects, set by its caller: divisor and active sonar.
extern float sensor_divisor_now;
extern bool sensor_active_now;
// 1 when observer a detects target b (a's side bit then marks b and b's parents), else 0.
int sensor_detects(int32_t observer, int32_t target);

constexpr int SONAR_MARK_MAX = 199;
struct sonar_mark {
    float x, y, z;
    int32_t ticks;
};
extern sonar_mark sonar_marks[SONAR_MARK_MAX];
extern int32_t sonar_mark_count;
constexpr int SENSOR_CONTACT_MAX = 150;
extern int32_t sensor_contacts[SENSOR_CONTACT_MAX];
extern int32_t sensor_contact_count;

// ---------------------------------------------------------------------------------------------
// Weapon firing, turrets and guns (weapons.cpp, turrets.cpp).

struct game_object;
struct vehicle_state;
struct object_class;
struct weapon_slot;
// The slot's weapon row; 0 for an empty slot and for a row outside the weapon table.
int weapon_slot_row(const weapon_slot& s);
// The launch point of weapon kind `kind` (0-14) at mount `mount` in o's class mesh, in the model's
// own frame; the model origin when the mesh has no such point.
void weapon_launch_point(const game_object& o, const object_class& c, int kind, uint8_t mount, float* out);
// The mount after a shot: the next one, 0 after 3.
uint8_t weapon_mount_next(uint8_t mount);
// The owner id a projectile of v carries (its pilot's slot or id); false when v has no pilot.
bool weapon_owner_id(const vehicle_state& v, int32_t* id);
// A sound's priority at an offset from the listener: base / (trunc|x| + trunc|y| + trunc|z| + 1).
uint32_t weapon_sound_priority(int32_t base, const float* offset);
// The primary shot of object `object` (a vehicle record v, class c) when button 0x01 is down and the
// selected slot is due: the projectile leaves from position + muzzle velocity + launch point, and
// energy, noise, sonar mark, reload and mount follow. Returns the row fired (0: no shot) and the
// launch point in the model's own frame. Sounds and events are the caller's.
int weapon_primary_shot(int32_t object, game_object& o, vehicle_state& v, const object_class& c, float* launch);

// ---------------------------------------------------------------------------------------------
// Docks (docks.cpp).

// A sound at world point (x, y, z), placed relative to the current camera; nearer sounds take
// priority (10000 / (trunc|x| + trunc|y| + trunc|z| + 1) of the offset in the camera's frame).
void dock_sound_at(uint32_t id, uint32_t key, float x, float y, float z);

// ---------------------------------------------------------------------------------------------
// Ordered units and commander orders (ordered.cpp). Gunners and escape capsules (gunner.cpp) have
// their entries in pending.h.

// Byte offsets of a commander_order record (the payload of game event 21): commander_order_rec.
using co_layout = commander_order_rec;
constexpr int CO_SIDE = co_layout::side::offset, CO_INDEX = co_layout::index::offset,
              CO_ORDER_ID = co_layout::order_id::offset, CO_TARGET = co_layout::target::offset,
              CO_TARGET_SERIAL = co_layout::target_serial::offset, CO_KIND = co_layout::kind::offset,
              CO_ACTIVE = co_layout::active::offset, CO_POINT_A = co_layout::point_a::offset,
              CO_POINT_B = co_layout::point_b::offset, CO_UNIT_COUNT = co_layout::unit_count::offset;
// Game event 21: copies the record into its commander_orders entry. A record naming no entry
// (side, index), or an active order whose target (attack, guard) is not the live object of that
// serial or whose patrol box lies off the map (or is not finite), is dropped and counted in
// game_events_dropped; the entry keeps its order.
void commander_order_apply(const uint8_t* record);

struct ordered_unit_record {
    uint32_t flags; // 0x01 in use, 0x02 fleeing, 0x04 refuel, 0x10 attacking, 0x20 order, 0x40 point
    int32_t counter;
    int32_t rest_timer;
    int32_t primary_cooldown;
    int32_t secondary_cooldown;
    int32_t object;
    int32_t target;
    int32_t order; // commander_orders entry, -1 none
    int32_t object_serial;
    int32_t target_serial;
    int32_t order_id;
    float point[3];
    uint8_t side;
    uint8_t reserved[3];
};
static_assert(sizeof(ordered_unit_record) == 60);
// One record per pilot at most; a kind-1 pilot's id is its record index.
constexpr int ORDERED_UNIT_MAX = 100;
extern ordered_unit_record ordered_units[ORDERED_UNIT_MAX];
void ordered_units_clear();
// Makes the vehicle of `object` an ordered unit of its class code's side: a free record (its index
// is the pilot's id) and a kind-1 pilot. Returns the pilot, or -1 (no live vehicle, no free record
// or pilot).
int32_t ordered_unit_create(int32_t object);
