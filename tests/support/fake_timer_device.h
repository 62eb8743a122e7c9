// The fake timer device: a program that links md_test_fake_timer_device gets it in place of
// platform/timer_device.cpp. It answers as the device does until told otherwise here.
#pragma once
#include "platform/timer.h"

#include <cstdint>

// Capabilities reported from now on (ok = false makes the query fail).
void plat_timer_set_caps(bool ok, uint32_t period_min, uint32_t period_max);
// The period request fails from now on.
void plat_timer_fail_begin_period(bool fail);
// The device's own answers again, and the timer's start failure (platform/timer.h) off.
void plat_timer_reset_hooks();
