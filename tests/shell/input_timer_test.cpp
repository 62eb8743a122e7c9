#include "platform/input.h"
#include "shell/bindings.h"
#include "shell/input_timer.h"
#include "shell/services.h"
#include "shell/window.h"
#include "system/game_flags.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_timer_device.h"
#include "tests/support/input_ring_fresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int weapon_select_calls = 0;
int send_tick_calls = 0;

// The tick is called by hand on the fake clock; no thread runs.
struct InputTimer : ::testing::Test {
    void SetUp() override
    {
        plat_timer_reset_hooks();
        plat_timer_set_manual(true);
        plat_clock_use_fake(true);
        plat_clock_set(50000);
        input_hold = false;
        game_flags = 0;
        input_ring_fresh();
        input_timer_guard_reset();
        // No key held, no chat line and no sample left by the case before.
        plat_keys_clear();
        plat_input_publish();
        chat_typing = false;
        local_input = {};
        weapon_select_calls = send_tick_calls = 0;
        shell_services.weapon_select = [] { ++weapon_select_calls; };
        shell_services.client_send_tick = [] { ++send_tick_calls; };
    }
    void TearDown() override { input_timer(2); }

    static void tick_at(uint32_t ms)
    {
        plat_clock_set(ms);
        input_timer_tick();
    }
    static void press(uint8_t key, bool down)
    {
        plat_key_set(key, down);
        plat_input_publish();
    }
};

TEST_F(InputTimer, StartRefusesAnyPeriodButExactly100ms)
{
    struct {
        bool caps_ok;
        uint32_t min, max;
        bool begin_fails, start_fails;
        int result;
    } cases[] = {
        {true, 1, 1000000, false, false, 1},
        {true, 100, 100, false, false, 1},
        {true, 110, 1000000, false, false, 0},  // minimum above 100
        {true, 1, 90, false, false, 0},         // maximum below 100
        {false, 1, 1000000, false, false, 0},   // no capabilities
        {true, 1, 1000000, true, false, 0},     // resolution request refused
        {true, 1, 1000000, false, true, 0},     // no timer event
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " ok=" << c.caps_ok);
        plat_timer_set_caps(c.caps_ok, c.min, c.max);
        plat_timer_fail_begin_period(c.begin_fails);
        plat_timer_fail_start(c.start_fails);
        timer_call_count = 77;
        plat_clock_set(60000);
        EXPECT_EQ(input_timer(1), c.result);
        if (c.result == 1) {
            EXPECT_EQ(uint32_t(timer_call_count), 1u);
            EXPECT_EQ(uint32_t(timer_start_tick), 60000u);
        }
        EXPECT_EQ(input_timer(2), 1);
    }
}

TEST_F(InputTimer, ASecondStartRestartsTheTimer)
{
    ASSERT_EQ(input_timer(1), 1);
    plat_clock_set(50500);
    EXPECT_EQ(input_timer(1), 1);
    EXPECT_EQ(uint32_t(timer_start_tick), 50500u);
    EXPECT_EQ(input_timer(2), 1);
}

TEST_F(InputTimer, StopWithoutATimerAndOtherCommandsReturn1)
{
    EXPECT_EQ(input_timer(2), 1);
    EXPECT_EQ(input_timer(0), 1);
    EXPECT_EQ(input_timer(7), 1);
}

TEST_F(InputTimer, RestartResetsTheCountersButNotTheRing)
{
    ASSERT_EQ(input_timer(1), 1);
    tick_at(50100);
    tick_at(50200);
    EXPECT_EQ(uint32_t(timer_call_count), 3u);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 8u);
    // The main loop's rule: 2 calls in 2.5 s is an average above 150 ms.
    plat_clock_set(52500);
    EXPECT_EQ(input_timer(2), 1);
    EXPECT_EQ(input_timer(1), 1);
    EXPECT_EQ(uint32_t(timer_call_count), 1u);
    EXPECT_EQ(uint32_t(timer_start_tick), 52500u);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 8u);
    EXPECT_EQ(input_frame_ring.write_index.load(), 2u);
}

TEST_F(InputTimer, EachAcceptedCallWritesOneFrameOf4Ticks)
{
    press(0x1E, true);  // A: forward
    for (uint32_t i = 0; i < 3; ++i)
        tick_at(50000 + 100 * i);
    auto& ring = input_frame_ring;
    EXPECT_EQ(ring.pending_ticks.load(), 12u);
    EXPECT_EQ(ring.write_index.load(), 3u);
    EXPECT_EQ(ring.tick_deadline.load(), 50300u);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(ring.frames[f].ticks, 4);
        EXPECT_EQ(ring.frames[f].records[0].axis[5], -127);
    }
    EXPECT_EQ(weapon_select_calls, 3);
    // The reader takes 4 ticks of each frame, in order.
    for (int t = 0; t < 12; ++t)
        EXPECT_EQ(input_ring_take_tick(), &ring.frames[t / 4]) << t;
    EXPECT_EQ(input_ring_take_tick(), nullptr);
    EXPECT_EQ(ring.read_index.load(), 3u);
}

TEST_F(InputTimer, ABurstOfLateCallsYieldsOneFrame)
{
    timer_call_count = 1;
    tick_at(50000);
    tick_at(50010);
    tick_at(50019);
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
    EXPECT_EQ(uint32_t(timer_call_count), 4u) << "every call counts";
    tick_at(50020);
    EXPECT_EQ(input_frame_ring.write_index.load(), 2u);
}

TEST_F(InputTimer, TheBurstGuardHoldsAcrossTheTickCountWrap)
{
    tick_at(0xFFFFFFF8u);
    tick_at(0x00000004u);  // 12 ms later
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
    tick_at(0x00000010u);  // 24 ms later
    EXPECT_EQ(input_frame_ring.write_index.load(), 2u);
}

TEST_F(InputTimer, AFullRingDropsTheSample)
{
    auto& ring = input_frame_ring;
    ring.pending_ticks = 504;
    tick_at(50000);
    EXPECT_EQ(ring.pending_ticks.load(), 508u);
    EXPECT_EQ(ring.write_index.load(), 1u);
    tick_at(50100);
    EXPECT_EQ(ring.pending_ticks.load(), 508u);
    EXPECT_EQ(ring.write_index.load(), 1u);
    // One tick read: 507 pending is below the limit, so the next sample is written.
    ASSERT_NE(input_ring_take_tick(), nullptr);
    tick_at(50200);
    EXPECT_EQ(ring.pending_ticks.load(), 511u);
    EXPECT_EQ(ring.write_index.load(), 2u);
}

TEST_F(InputTimer, TheWriteIndexWrapsFrom127To0)
{
    auto& ring = input_frame_ring;
    input_ring_reset(127);
    press(0x2C, true);  // Z: reverse
    tick_at(50000);
    EXPECT_EQ(ring.write_index.load(), 0u);
    EXPECT_EQ(ring.frames[127].ticks, 4);
    EXPECT_EQ(ring.frames[127].records[0].axis[5], 127);
    EXPECT_EQ(ring.frames[0].ticks, 0) << "entry 0 untouched";
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(input_ring_take_tick(), &ring.frames[127]);
    EXPECT_EQ(ring.read_index.load(), 0u);
}

TEST_F(InputTimer, InputHoldSamplesButWritesNoFrame)
{
    input_hold = true;
    press(0xCB, true);  // left arrow
    tick_at(50000);
    EXPECT_EQ(local_input.axis[0], -127) << "still sampled";
    EXPECT_EQ(input_frame_ring.write_index.load(), 0u);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 0u);
    EXPECT_EQ(weapon_select_calls, 0);
    input_hold = false;
    tick_at(50100);
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
    EXPECT_EQ(weapon_select_calls, 1);
}

TEST_F(InputTimer, ChatLineKeepsTheLastSample)
{
    press(0xCB, true);
    tick_at(50000);
    chat_typing = true;
    press(0xCB, false);
    tick_at(50100);
    EXPECT_EQ(local_input.axis[0], -127);
    EXPECT_EQ(input_frame_ring.frames[1].records[0].axis[0], -127);
    chat_typing = false;
    tick_at(50200);
    EXPECT_EQ(local_input.axis[0], 0);
}

TEST_F(InputTimer, ANetworkSessionSendsInsteadOfWriting)
{
    for (uint32_t flags : {1u, 2u}) {
        game_flags = flags;
        send_tick_calls = 0;
        tick_at(50000 + 100 * flags);
        EXPECT_EQ(send_tick_calls, 1);
        EXPECT_EQ(input_frame_ring.write_index.load(), 0u);
    }
    EXPECT_EQ(weapon_select_calls, 2);
}

TEST_F(InputTimer, ManualModeTicksOncePer100msOfTheClock)
{
    plat_clock_set(50000);
    ASSERT_EQ(input_timer(1), 1);
    input_timer_manual_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 0u);
    plat_clock_set(50099);
    input_timer_manual_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 0u);
    plat_clock_set(50100);
    input_timer_manual_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
    // A late pass makes both due calls at once: they count, and the burst gives one frame.
    plat_clock_set(50350);
    input_timer_manual_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 2u);
    EXPECT_EQ(uint32_t(timer_call_count), 4u);
    EXPECT_EQ(input_timer(2), 1);
    plat_clock_set(51000);
    input_timer_manual_pass();
    EXPECT_EQ(input_frame_ring.write_index.load(), 2u) << "no ticks once stopped";
}

TEST_F(InputTimer, TheMainLoopsKeyboardPassDrivesTheManualTimer)
{
    ASSERT_EQ(input_timer(1), 1);
    plat_key_set(0xCD, true);  // right arrow, not yet published
    plat_clock_set(50100);
    keyboard_flags_update();
    ASSERT_EQ(input_frame_ring.write_index.load(), 1u);
    EXPECT_EQ(input_frame_ring.frames[0].records[0].axis[0], 127) << "the pass publishes before it ticks";
    keyboard_flags_update();
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
}

// The real timer thread on the real clock, with the main thread publishing input and reading
// the ring the way the game does.
TEST(InputTimerThread, RunsTenTimesASecond)
{
    plat_timer_reset_hooks();
    plat_timer_set_manual(false);
    plat_clock_use_fake(false);
    input_hold = false;
    game_flags = 0;
    input_ring_fresh();
    ASSERT_EQ(input_timer(1), 1);
    auto start = std::chrono::steady_clock::now();
    uint32_t ticks_read = 0;
    int pass = 0;
    // Main-loop passes until the timer has written ten frames (a busy machine may take longer
    // than a second; the bound only stops a timer that never runs).
    while (input_frame_ring.write_index.load() < 10 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        plat_key_set(0x1E, (++pass / 10) % 2 != 0);
        mouse_delta[0].fetch_add(1);
        keyboard_flags_update();
        while (input_ring_take_tick())
            ++ticks_read;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(input_timer(2), 1);
    uint32_t frames = input_frame_ring.write_index.load();
    EXPECT_GE(frames, 10u);
    // Never faster than ten a second: ten frames span at least nine periods (less the moment
    // between the start and the first look at the clock).
    EXPECT_GE(elapsed, std::chrono::milliseconds(850));
    EXPECT_GE(uint32_t(timer_call_count), frames + 1);
    while (input_ring_take_tick())
        ++ticks_read;
    EXPECT_EQ(ticks_read, 4 * frames);
}

} // namespace
