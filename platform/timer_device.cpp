// The timer device: the monotonic clock's sleeps serve any period, and a period request holds
// nothing, so the queries only check their arguments.
#include "platform/timer.h"

namespace {
constexpr plat_timer_caps DEVICE_CAPS{1, 1000000};
}

bool plat_timer_get_caps(plat_timer_caps* caps)
{
    if (!caps)
        return false;
    *caps = DEVICE_CAPS;
    return true;
}

bool plat_timer_begin_period(uint32_t ms) { return ms != 0; }
bool plat_timer_end_period(uint32_t ms) { return ms != 0; }
