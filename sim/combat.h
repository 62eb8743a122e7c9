// Combat: collisions between objects, hits and kills, destruction and splash damage, weapon
// firing, turrets and guns, guided projectiles, sensors and sonar marks. Entries the world step
// calls are in sim_internal.h and pending.h; this header holds what the combat files share with
// each other, the cockpit and the tests.
#pragma once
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
