// The mission event log of the current tick.
#include "sim/pending.h"
#include "sim/sim_internal.h"

// Collects mission events in a fixed array: an event that finds it full is dropped, and clearing
// just resets the count.
mission_event_record mission_event_log[MISSION_EVENT_LOG_MAX];
int32_t mission_event_count;

void mission_event(int type, int32_t object, int32_t other, int32_t value)
{
    if (mission_event_count < MISSION_EVENT_LOG_MAX)
        mission_event_log[mission_event_count++] = {object, other, value, type};
}

void mission_log_clear() { mission_event_count = 0; }
