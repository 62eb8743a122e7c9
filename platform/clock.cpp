/*
 * Turns the system's monotonic time into milliseconds, cut to 32 bits.
 */
#include "platform/clock.h"

#include <ctime>

uint32_t plat_ticks_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);
}
