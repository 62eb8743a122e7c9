// Mission scripts: the state a script keeps, the markers and countdown the cockpit shows, the
// event log of the current tick and the entries the world start and the world step call.
#pragma once
#include <cstdint>

// world_mission (sim.h) selects the script: 0 the attract world, 1-24 a campaign mission, any
// other value none. mission_end_request (sim_step.h): 1 failed, 2 completed.

// The level record each mission (0-24) plays.
extern const uint8_t mission_level_table[25];

// Words 0-15 are the specified image's; 16-31 travel in the extension block.
constexpr int MISSION_STATE_WORDS = 32;
extern uint32_t mission_state[MISSION_STATE_WORDS];
// Mission ticks (seconds of simulated time) since the set-up.
extern uint32_t mission_seconds;

// A compass marker: an x of 1000000.0 or more hides it; the inside flag makes it blink (the
// player's vehicle is inside the region it points at).
struct mission_marker {
    float x, z;
    uint32_t marker_inside_flag;
};
constexpr float MARKER_HIDDEN_X = 1000000.0f;
extern mission_marker mission_markers[2]; // A, B
// Seconds left of the time limit the cockpit shows; 1000000 or more (as unsigned): none.
extern int32_t mission_countdown;
constexpr int32_t MISSION_NO_COUNTDOWN = 1000000;

// Called by the world start after the level is populated: clears the script's state, sets both
// sides' tech level and runs the set-up of script m.
void mission_setup(int32_t m);
// Once every 40 ticks from the world step.
void mission_tick();
// Logs one event of the current tick: the script's event hook sees it first, then it is appended
// unless the log already holds MISSION_EVENT_LOG_MAX records. The world step empties the log at
// the start of every tick.
void mission_event(int type, int32_t object, int32_t other, int32_t value);
void mission_log_clear();
struct mission_event_record {
    int32_t object, other, value, type;
};
constexpr int MISSION_EVENT_LOG_MAX = 49;
extern mission_event_record mission_event_log[MISSION_EVENT_LOG_MAX];
extern int32_t mission_event_count;

// The event types the simulation logs.
enum mission_event_type : int {
    ME_HIT_OTHER = 1,
    ME_HIT = 2,
    ME_CONTACT = 3,
    ME_COLLISION = 4,
    ME_FIRE_OTHER = 7,
    ME_FIRE = 8,
    ME_STRUCTURE_A = 9,
    ME_STRUCTURE_B = 10,
    ME_KILL = 11,
    ME_ARMOUR_GONE = 12,
    ME_ORDER_DONE = 13,
    ME_ORDER_STATUS_1 = 14,
    ME_PICKED_UP = 17,
};
