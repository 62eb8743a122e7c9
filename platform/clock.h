// Millisecond tick count: a wrapping 32-bit monotonic count. Tests set it through the fake clock
// (tests/support/fake_clock.h), linked in place of platform/clock.cpp.
#pragma once
#include <cstdint>

uint32_t plat_ticks_ms();

// Elapsed time between two tick counts, correct across the 32-bit wrap.
inline uint32_t plat_ticks_since(uint32_t now, uint32_t then) { return now - then; }
