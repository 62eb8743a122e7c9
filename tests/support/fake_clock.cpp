// The fake clock, linked in place of platform/clock.cpp (see fake_clock.h).
#include "tests/support/fake_clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<bool> fake_on{false};
std::atomic<uint32_t> fake_now{0};
}

uint32_t plat_ticks_ms()
{
    if (fake_on.load(std::memory_order_acquire))
        return fake_now.load(std::memory_order_acquire);
    // The monotonic clock, read the library's way (steady_clock is CLOCK_MONOTONIC here).
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void plat_clock_use_fake(bool on) { fake_on.store(on, std::memory_order_release); }
void plat_clock_set(uint32_t ms) { fake_now.store(ms, std::memory_order_release); }
void plat_clock_advance(uint32_t ms) { fake_now.fetch_add(ms, std::memory_order_acq_rel); }
