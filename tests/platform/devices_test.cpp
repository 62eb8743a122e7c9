// The product's clock and timer device, which the programs linking md_test_support do not have
// (they link fakes in their place): this program links neither fake.
#include "platform/clock.h"
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(PlatformClock, CountsMillisecondsOfTheMonotonicClock)
{
    using namespace std::chrono;
    const auto outer_start = steady_clock::now();
    const uint32_t first = plat_ticks_ms();
    const auto inner_start = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(30));
    const auto inner_end = steady_clock::now();
    const uint32_t last = plat_ticks_ms();
    const auto outer_end = steady_clock::now();
    const auto ms = [](auto d) { return uint32_t(duration_cast<milliseconds>(d).count()); };
    // Each tick count is whole milliseconds, so either end may lose up to one.
    EXPECT_GE(plat_ticks_since(last, first) + 1, ms(inner_end - inner_start));
    EXPECT_LE(plat_ticks_since(last, first), ms(outer_end - outer_start) + 1);
}

TEST(PlatformClock, ElapsedTimeCrossesTheWrap)
{
    EXPECT_EQ(plat_ticks_since(5u, 0xfffffffbu), 10u);
    EXPECT_EQ(plat_ticks_since(0u, 0u), 0u);
}

TEST(PlatformTimerDevice, ServesTheInputTimersPeriodAndRefusesNone)
{
    plat_timer_caps caps{};
    ASSERT_TRUE(plat_timer_get_caps(&caps));
    EXPECT_LE(caps.period_min, 100u);
    EXPECT_GE(caps.period_max, 100u);
    EXPECT_FALSE(plat_timer_get_caps(nullptr));
    EXPECT_TRUE(plat_timer_begin_period(100));
    EXPECT_TRUE(plat_timer_end_period(100));
    EXPECT_FALSE(plat_timer_begin_period(0));
}
