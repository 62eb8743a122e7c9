// The fake clock: a program that links md_test_fake_clock (every program linking md_test_support
// does) gets it in place of platform/clock.cpp. Off, plat_ticks_ms() reads the monotonic clock; on,
// it returns the value set here.
#pragma once
#include "platform/clock.h"

#include <cstdint>

void plat_clock_use_fake(bool on);
void plat_clock_set(uint32_t ms);
void plat_clock_advance(uint32_t ms);
