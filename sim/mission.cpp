// The mission framework: set-up, the once-a-second script run, the event log and its hook.
#include "sim/campaign.h"
#include "sim/mission.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"

#include <cstring>

// Indexed by mission number over the same 0-24 range that script_of accepts; mission 3, for
// example, plays level record 11.
const uint8_t mission_level_table[25] = {3, 3, 3, 11, 11, 10, 10, 9, 9, 8, 8, 14, 14, 3, 3, 13, 13, 12, 12, 15, 15, 3, 3, 16, 16};
uint32_t mission_state[MISSION_STATE_WORDS];
uint32_t mission_seconds;
mission_marker mission_markers[2] = {{MARKER_HIDDEN_X, 0.0f, 0}, {MARKER_HIDDEN_X, 0.0f, 0}};
int32_t mission_countdown = MISSION_NO_COUNTDOWN;
mission_event_record mission_event_log[MISSION_EVENT_LOG_MAX];
int32_t mission_event_count;

namespace {

// Returns null outside 0-24, so callers test the result first. Each table starts at its own
// mission, hence the subtraction: mission 12 is entry 1 of mission_scripts_11_16.
const mission_script* script_of(int32_t m)
{
    if (m < 0 || m > 24)
        return nullptr;
    if (m <= 4)
        return &mission_scripts_0_4[m];
    if (m <= 10)
        return &mission_scripts_5_10[m - 5];
    if (m <= 16)
        return &mission_scripts_11_16[m - 11];
    return &mission_scripts_17_24[m - 17];
}

} // namespace

void mission_setup(int32_t m)
{
    std::memset(mission_state, 0, sizeof mission_state);
    world_mission = m;
    for (mission_marker& mk : mission_markers)
        mk = {MARKER_HIDDEN_X, 0.0f, 0};
    mission_countdown = MISSION_NO_COUNTDOWN;
    mission_seconds = 0;
    // 0 for the attract world and network games (and any other value below 1, which no caller
    // passes), m - 1 for a mission.
    tech_level[0] = tech_level[1] = m <= 0 ? 0 : m - 1;
    // The hook runs last, so the resets above cannot overwrite state, markers or a countdown it
    // sets.
    if (const mission_script* s = script_of(m); s && s->setup)
        s->setup();
}

void mission_tick()
{
    // Counted before the hook runs, so a script's first tick after set-up sees 1.
    ++mission_seconds;
    if (const mission_script* s = script_of(world_mission); s && s->tick)
        s->tick();
}

void mission_event(int type, int32_t object, int32_t other, int32_t value)
{
    // The hook runs even when the log is full, and it is not given value.
    if (const mission_script* s = script_of(world_mission); s && s->event)
        s->event(type, object, other);
    // Once 49 records are held, further events are dropped without being counted.
    if (mission_event_count < MISSION_EVENT_LOG_MAX)
        mission_event_log[mission_event_count++] = {object, other, value, type};
}

// Old records stay in the array; sim_state_hash reads only the counted ones.
void mission_log_clear() { mission_event_count = 0; }
