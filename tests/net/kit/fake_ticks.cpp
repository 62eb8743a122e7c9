// The kit's tick counter with a source set by the test (see fake_ticks.h).
#include "tests/net/kit/fake_ticks.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<uint32_t (*)()> g_tick_source{nullptr};
}

uint32_t MPTickCount()
{
    if (uint32_t (*src)() = g_tick_source.load(std::memory_order_acquire))
        return src();
    // The monotonic clock (steady_clock is CLOCK_MONOTONIC here).
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void MPTimeTestTickSource(uint32_t (*ticks)()) { g_tick_source.store(ticks, std::memory_order_release); }
