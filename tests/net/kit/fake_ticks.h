// The kit's tick counter for tests: test_netkit links fake_ticks.cpp in place of
// net/kit/mptick.cpp. Without a source it counts the monotonic clock.
#pragma once
#include "net/kit/mptime.h"

#include <cstdint>

// A tick source of the test's own; nullptr restores the clock.
void MPTimeTestTickSource(uint32_t (*ticks)());
