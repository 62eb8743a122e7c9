// Periodic timer: our own thread that calls a function at absolute deadlines on the monotonic
// clock, with the capability query and period requests the input timer checks. A manual mode
// starts no thread: the owner calls the function itself (deterministic single-threaded runs).
#pragma once
#include <cstdint>

struct plat_timer_caps {
    uint32_t period_min;  // milliseconds
    uint32_t period_max;
};

// The timer device (platform/timer_device.cpp; tests link a fake one in its place,
// tests/support/fake_timer_device.h). Its capabilities; false when they cannot be queried.
bool plat_timer_get_caps(plat_timer_caps* caps);
// Process-wide resolution requests; false on failure.
bool plat_timer_begin_period(uint32_t ms);
bool plat_timer_end_period(uint32_t ms);

using plat_timer_fn = void (*)();
// Starts a periodic timer calling fn every period_ms (first call one period from now). Returns
// its id, 0 on failure. In manual mode no thread is started and the id is still returned.
uint32_t plat_timer_start(uint32_t period_ms, plat_timer_fn fn);
// Stops the timer and waits for its thread; true when the id was running.
bool plat_timer_stop(uint32_t id);

// Manual mode: on when set here or when MURKDEPTH_TIMER=manual is in the environment.
bool plat_timer_manual();
void plat_timer_set_manual(bool on);

#if MD_FAULTS
// Failure switch: plat_timer_start fails (no timer event) while it is on.
void plat_timer_fail_start(bool fail);
#endif
