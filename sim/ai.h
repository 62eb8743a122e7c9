// Computer pilots: the shared steering (a list of weighted wishes resolved into the six control
// bytes), obstacle and target scans, the docking autopilot, the AI pilot's orders and tasks,
// gunners, escape capsules, ordered units and commander orders. All work on the current records
// (cur_pilot, cur_object, cur_vehicle, cur_class, cur_axes).
#pragma once
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Steering (ai_steer.cpp).

constexpr int STEER_LIST_MAX = 10;
struct steer_entry {
    float v[3]; // relative to the current object, world axes
    float weight; // < 0 ignored, 0 used unchanged, > 0 scaled to this length
};
extern steer_entry steer_list[STEER_LIST_MAX];
extern int32_t steer_count;
extern float steer_goal[3];
extern float aim_point[3];
extern uint8_t aim_active;

// Starts a controller's run: empties the list and clears aim_active.
void steer_begin();
// Appends an entry (an 11th is dropped).
void steer_add(float x, float y, float z, float weight);
// 1: nothing to steer toward, 3: steered toward the goal, 4: levelled and translated.
int steer_resolve(float min_goal_length);
int aim_steer(float tolerance);
void thrust_to_goal();
void translate_to_goal();
void level_and_brake();
void obstacle_scan();
void obstacle_avoid();
// One candidate of object_list per call: an enemy in reach, or -1.
int32_t ai_target_scan();

// Pilot words (pilot::words) of the computer pilots: the AI pilot's work value and countdown, the
// rotating object_list positions of the target and obstacle scans, the obstacle (-1 none), its
// serial and its distance (float bits; 1e12 when none).
constexpr int PW_WORK = 0, PW_COUNTDOWN = 1, PW_TARGET_SCAN = 2, PW_OBSTACLE_SCAN = 3, PW_OBSTACLE = 4,
              PW_OBSTACLE_SERIAL = 5, PW_OBSTACLE_DISTANCE = 6;
// Steering memory (vehicle_state::steering): previous heading error, previous aim ratios x/|z| and
// y/|z|, previous goal vector in the vehicle's frame (x, y, z).
constexpr int SM_HEADING_ERROR = 0, SM_AIM_X = 1, SM_AIM_Y = 2, SM_GOAL = 3;
// The obstacle distance word of the current pilot as a float.
float pilot_obstacle_distance();
