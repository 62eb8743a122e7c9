// Minimal entries of guided projectiles, sensors and sonar marks until they are built.
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"

float sensor_divisor_now;
bool sensor_active_now;
sonar_mark sonar_marks[SONAR_MARK_MAX];
int32_t sonar_mark_count;
int32_t sensor_contacts[SENSOR_CONTACT_MAX];
int32_t sensor_contact_count;
int sensor_detects(int32_t, int32_t) { return 0; }
// Guided projectiles and flares fly straight until their life ends.
static int fly_straight(int32_t object)
{
    game_object& o = objects[object];
    o.x += o.vx, o.y += o.vy, o.z += o.vz;
    return --o.life <= 0;
}
int torpedo_update(int32_t object) { return fly_straight(object); }
int projectile_update(int32_t object) { return fly_straight(object); }
int straight_mover_update(int32_t object) { return fly_straight(object); }
void detect_contacts() {}
void sonar_marks_age() {}
void sonar_mark_add(float, float, float, int32_t) {}
