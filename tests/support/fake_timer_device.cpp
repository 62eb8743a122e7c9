// The fake timer device, linked in place of platform/timer_device.cpp (see fake_timer_device.h).
#include "tests/support/fake_timer_device.h"

#include <mutex>

namespace {
constexpr plat_timer_caps DEVICE_CAPS{1, 1000000};
// Guards the three settings below, which tests may change while another thread asks.
std::mutex lock;
bool caps_ok = true;
plat_timer_caps caps_now = DEVICE_CAPS;
bool begin_fails = false;
}

bool plat_timer_get_caps(plat_timer_caps* caps)
{
    std::lock_guard<std::mutex> g(lock);
    if (!caps_ok || !caps)
        return false;
    *caps = caps_now;
    return true;
}

// A period of 0 is refused even when no failure was asked for.
bool plat_timer_begin_period(uint32_t ms)
{
    std::lock_guard<std::mutex> g(lock);
    return !begin_fails && ms != 0;
}

// Takes no lock because it reads no setting; the begin failure does not reach it.
bool plat_timer_end_period(uint32_t ms) { return ms != 0; }

void plat_timer_set_caps(bool ok, uint32_t period_min, uint32_t period_max)
{
    std::lock_guard<std::mutex> g(lock);
    caps_ok = ok;
    caps_now = {period_min, period_max};
}

void plat_timer_fail_begin_period(bool fail)
{
    std::lock_guard<std::mutex> g(lock);
    begin_fails = fail;
}

void plat_timer_reset_hooks()
{
    {
        // The inner block releases the lock before plat_timer_fail_start is called, so that call
        // runs without it.
        std::lock_guard<std::mutex> g(lock);
        caps_ok = true;
        caps_now = DEVICE_CAPS;
        begin_fails = false;
    }
    plat_timer_fail_start(false);
}
