#include "platform/clock.h"

#include <atomic>
#include <ctime>

#if MD_FAULTS
namespace {
std::atomic<bool> fake_on{false};
std::atomic<uint32_t> fake_now{0};
}
#endif

uint32_t plat_ticks_ms()
{
#if MD_FAULTS
    if (fake_on.load(std::memory_order_acquire))
        return fake_now.load(std::memory_order_acquire);
#endif
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);
}

#if MD_FAULTS
void plat_clock_use_fake(bool on) { fake_on.store(on, std::memory_order_release); }
void plat_clock_set(uint32_t ms) { fake_now.store(ms, std::memory_order_release); }
void plat_clock_advance(uint32_t ms) { fake_now.fetch_add(ms, std::memory_order_acq_rel); }
#endif
