// The kit's tick counter: milliseconds of the monotonic clock, wrapping at 32 bits.
#include "net/kit/mptime.h"

#include <time.h>

uint32_t MPTickCount()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}
