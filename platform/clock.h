// Millisecond tick count: a wrapping 32-bit monotonic count, settable by tests.
#pragma once
#include <cstdint>

uint32_t plat_ticks_ms();

#if MD_FAULTS
// Test control. While the fake clock is on, plat_ticks_ms() returns the value set here.
void plat_clock_use_fake(bool on);
void plat_clock_set(uint32_t ms);
void plat_clock_advance(uint32_t ms);
#endif

// Elapsed time between two tick counts, correct across the 32-bit wrap.
inline uint32_t plat_ticks_since(uint32_t now, uint32_t then) { return now - then; }
