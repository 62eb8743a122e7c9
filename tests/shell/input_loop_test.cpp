/*
 * Runs whole main-loop passes on a fake clock and checks how many input frames the timer writes
 * and when the loop restarts it. SetUp starts the window, video and timer at tick 100000, so the
 * times in the cases count from there; TearDown stops them in reverse order.
 */
#include "app/app.h"
#include "app/mainloop.h"
#include "app/spine.h"
#include "platform/input.h"
#include "platform/timer.h"
#include "shell/input_timer.h"
#include "sim/sim_step.h"
#include "tests/support/fake_clock.h"
#include "tests/support/input_ring_fresh.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Main-loop passes on the fake clock with the input timer in single-threaded mode.
struct InputLoop : ::testing::Test {
    temp_dir config;

    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);
        // Set before input_timer(1), so that no timer thread runs and ticks come only from the
        // passes.
        setenv("MURKDEPTH_TIMER", "manual", 1);
        plat_clock_use_fake(true);
        plat_clock_set(100000);
        input_ring_fresh();
        plat_keys_clear();
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        ASSERT_EQ(input_timer(1), 1);
        input_hold = false;
        sim_suspend = 1;  // no world step: only the timer's side of the ring is looked at here
    }
    void TearDown() override
    {
        input_timer(2);
        video_startup_shutdown(2);
        game_window(2);
    }
};

TEST_F(InputLoop, PassesWriteOneFramePer100msAndKeepTheTimerHealthy)
{
    plat_key_set(0x1E, true);  // A: forward
    // Passes come every 25 ms, but a tick is due only every 100 ms: 2500 ms give 25 frames, the
    // last in frames[24]. The call count starts at 1, hence 26.
    for (uint32_t t = 100000; t <= 102500; t += 25) {
        plat_clock_set(t);
        main_loop_pass();
    }
    EXPECT_EQ(input_frame_ring.write_index.load(), 25u);
    EXPECT_EQ(input_frame_ring.frames[24].records[0].axis[5], -127);
    EXPECT_EQ(uint32_t(timer_start_tick), 100000u) << "an average of 100 ms is never restarted";
    EXPECT_EQ(uint32_t(timer_call_count), 26u);
}

TEST_F(InputLoop, AStalledLoopCountsTheMissedCallsAsOneBurst)
{
    plat_clock_set(100000);
    main_loop_pass();
    plat_clock_set(101000);  // a second without a pass
    main_loop_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u) << "the burst gives one frame";
    // Ten calls fell due in the second, plus the 1 the count starts with.
    EXPECT_EQ(uint32_t(timer_call_count), 11u) << "every missed call counts";
    plat_clock_set(101100);
    main_loop_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 2u);
}

TEST_F(InputLoop, ATimerThatFellBehindIsRestarted)
{
    // The average is 2100 / 5 = 420 ms. It must be judged before the overdue calls are made: 21
    // more would give 26 calls, about 81 ms each, and no restart.
    timer_call_count = 5;  // 5 calls in 2.1 s: an average above 150 ms
    plat_clock_set(102100);
    main_loop_pass();
    EXPECT_EQ(uint32_t(timer_start_tick), 102100u);
    EXPECT_EQ(uint32_t(timer_call_count), 1u);
}

} // namespace
