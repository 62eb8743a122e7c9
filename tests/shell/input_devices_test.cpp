/*
 * Exercises joystick, mouse and force-feedback input against SDL virtual joysticks, a fake clock
 * and a recording backend. A case attaches its sticks and sets the globals first, because
 * input_startup_shutdown(1) looks at the devices when it runs; it then injects input and reads
 * back the globals or the calls held in `ff`. SetUp gives each case an empty record, and TearDown
 * stops input before the sticks are detached.
 */
#include "platform/input.h"
#include "shell/bindings.h"
#include "shell/errors.h"
#include "shell/input_devices.h"
#include "shell/input_timer.h"
#include "shell/settings.h"
#include "tests/shell/input_test_support.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A force-feedback device that records what the game asks of it.
struct ff_record {
    bool haptic[2] = {false, false};
    std::vector<plat_effect> created;
    std::vector<std::string> plays;
    int destroyed = 0;
};
ff_record ff;

// The lambdas capture nothing; they reach `ff` directly because it has static storage.
force_feedback_backend_record fake_ff{
    [](int j) { return j >= 0 && j < 2 && ff.haptic[j]; },
    [](int, const plat_effect& e) {
        ff.created.push_back(e);
        // The id handed back is the effect's index in `created`, so the first effect after a reset
        // is 0 and a recorded play can be matched to its effect.
        return int(ff.created.size()) - 1;
    },
    [](int id, int32_t x, int32_t y, int32_t gain) {
        // Recorded as "id:x,y:gain", for example "1:3,-4:2000".
        ff.plays.push_back(std::to_string(id) + ":" + std::to_string(x) + "," + std::to_string(y) + ":" +
                           std::to_string(gain));
        return true;
    },
    [] { ++ff.destroyed; },
};

struct InputDevices : ::testing::Test {
    std::vector<virtual_joystick> sticks;

    void SetUp() override
    {
        plat_clock_use_fake(true);
        plat_clock_set(20000);
        ff = ff_record{};
        force_feedback_backend = fake_ff;
        error_codes_clear();
    }
    void TearDown() override
    {
        input_startup_shutdown(2);
        // virtual_joystick has no destructor, so each stick must be detached by hand.
        for (auto& s : sticks)
            s.detach();
    }
    // The reference returned points into `sticks` and a later attach may move the elements, so
    // cases with several sticks index the vector instead.
    virtual_joystick& attach(int axes = 6, int buttons = 32, int hats = 1)
    {
        sticks.emplace_back();
        EXPECT_TRUE(sticks.back().attach(axes, buttons, hats));
        return sticks.back();
    }
};

TEST_F(InputDevices, AnAxisRestingAtItsEndIsNotCapturedButStillRead)
{
    virtual_joystick& s = attach();
    s.reset();  // game controllers start with their triggers released, at one end
    s.axis(0, 32767);
    // Virtual axis values reach the joystick state only on an update; without it the startup would
    // not see axis 0 at its end.
    SDL_JoystickUpdate();
    ASSERT_EQ(input_startup_shutdown(1), 1);
    EXPECT_FALSE(axis_enabled[0][0]);
    for (int a = 1; a < 6; ++a)
        EXPECT_TRUE(axis_enabled[0][a]) << a;
    EXPECT_EQ(input_capture_any(), -1);
    axis_bindings[0] = {2, 0, 0, 0};
    plat_input_publish();
    controls_sample();
    // Leaving the axis out of capture does not stop a binding from reading it: the full 32767
    // arrives as 127.
    EXPECT_EQ(local_input.axis[0], 127);
}

TEST_F(InputDevices, OnlyTheFirstTwoUsableJoysticksAreKept)
{
    attach(0, 0, 0);  // nothing to read: skipped
    attach();
    attach();
    attach();
    ASSERT_EQ(input_startup_shutdown(1), 1);
    EXPECT_EQ(joystick_count, 2);
    sticks[3].button(5, true);
    EXPECT_EQ(input_capture_any(), -1) << "the third usable joystick is not read";
    // sticks[0] was skipped, so sticks[1] and sticks[2] are the two kept. The button on sticks[3]
    // is still down here and must not be the one reported.
    sticks[2].button(5, true);
    EXPECT_EQ(input_capture_any(), 0x02000501);
}

TEST_F(InputDevices, StopWithoutStartAndStartStopCycles)
{
    EXPECT_EQ(input_startup_shutdown(2), 1);
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(input_startup_shutdown(1), 1);
        EXPECT_EQ(input_startup_shutdown(2), 1);
    }
    EXPECT_EQ(error_code_count(), 0);
    EXPECT_EQ(input_startup_shutdown(5), 1);
}

TEST_F(InputDevices, AcquireReopensAfterAJoystickWentAway)
{
    attach();
    ASSERT_EQ(input_startup_shutdown(1), 1);
    ASSERT_EQ(joystick_count, 1);
    sticks[0].detach();
    sticks.clear();
    // Lets SDL handle the removal before input is acquired again.
    SDL_PumpEvents();
    EXPECT_EQ(input_acquire(), 1);
    EXPECT_EQ(joystick_count, 0);
    EXPECT_EQ(input_unacquire(), 1);
}

TEST_F(InputDevices, MouseCursorIsClampedAndDoubleClicksAreSeen)
{
    ASSERT_EQ(input_startup_shutdown(1), 1);
    int32_t x = 0, y = 0;
    uint32_t buttons = 0;
    // Clamping applies after each move: 0 - 5 gives 0, then 0 + 700 gives 639, then 639 - 39 gives
    // 600.
    struct { int dx, dy, x, y; } moves[] = {{-5, 10, 0, 10}, {700, 600, 639, 479}, {-39, -79, 600, 400}};
    for (const auto& m : moves) {
        plat_mouse_inject(m.dx, m.dy, 0);
        EXPECT_EQ(mouse_read(&x, &y, &buttons), 1);
        EXPECT_EQ(x, m.x);
        EXPECT_EQ(y, m.y);
    }
    // The deltas add up the raw moves, not the clamped ones: -5 + 700 - 39 = 656 and 10 + 600 - 79
    // = 531.
    EXPECT_EQ(mouse_delta[0].load(), 656);
    EXPECT_EQ(mouse_delta[1].load(), 531);

    // Returns the buttons as read while pressed, then reads the release too so that the next click
    // counts as a new press. `buttons` carries over between clicks.
    auto click = [&](int button, uint32_t at) {
        plat_clock_set(at);
        plat_mouse_button_set(button, true);
        mouse_read(&x, &y, &buttons);
        uint32_t pressed = buttons;
        plat_mouse_button_set(button, false);
        mouse_read(&x, &y, &buttons);
        return pressed;
    };
    EXPECT_EQ(click(1, 20000), 0x10u);
    EXPECT_EQ(mouse_buttons.load(), 0u);
    EXPECT_EQ(click(1, 20300), 0x30u) << "second press within the double-click time";
    buttons = 0;  // the caller clears the double-click bit
    // 700 ms after the previous press, so this is a single click again.
    EXPECT_EQ(click(1, 21000), 0x10u);
}

TEST_F(InputDevices, ForceFeedbackIsSwitchedOnTheFirstTimeADeviceIsSeen)
{
    attach();
    ff.haptic[0] = true;
    iForceFeedback = false;
    EnableForceFeedback = false;
    ASSERT_EQ(input_startup_shutdown(1), 1);
    EXPECT_TRUE(iForceFeedback);
    EXPECT_TRUE(EnableForceFeedback);
    ASSERT_EQ(ff.created.size(), 4u);
    EXPECT_EQ(ff.created[2].magnitude, 9000);
    EXPECT_EQ(ff.created[3].type, 3);
    EXPECT_EQ(ff.created[3].period, 66666u);
    // Stopping clears iForceFeedback, which is why the second half must set it again to stand for
    // a device seen before.
    input_startup_shutdown(2);
    EXPECT_FALSE(iForceFeedback);

    // Seen before and switched off by the player: it stays off.
    iForceFeedback = true;
    EnableForceFeedback = false;
    ff.created.clear();
    ASSERT_EQ(input_startup_shutdown(1), 1);
    EXPECT_FALSE(EnableForceFeedback);
    force_feedback_play(0, 0, 0, 0);
    EXPECT_TRUE(ff.plays.empty());
}

TEST_F(InputDevices, NoForceFeedbackDeviceClearsBothSettings)
{
    // SetUp left both `haptic` entries false, so the backend reports no device and the startup has
    // to clear settings that were on.
    attach();
    iForceFeedback = true;
    EnableForceFeedback = true;
    ASSERT_EQ(input_startup_shutdown(1), 1);
    EXPECT_FALSE(iForceFeedback);
    EXPECT_FALSE(EnableForceFeedback);
    EXPECT_TRUE(ff.created.empty());
    force_feedback_play(1, 0, 0, 0);
    EXPECT_TRUE(ff.plays.empty());
}

TEST_F(InputDevices, ForceFeedbackGain)
{
    attach();
    ff.haptic[0] = true;
    ASSERT_EQ(input_startup_shutdown(1), 1);
    // The gains fit strength * power / 10000. A strength of 0 falls back on the effect's own: 9000
    // * 7500 / 10000 = 6750 for effect 2. A strength of 20000 gives 7500, not 15000.
    struct { int effect; int32_t x, y, strength, power; const char* play; } cases[] = {
        {0, 0, 0, 20000, 7500, "0:0,0:7500"},
        {2, 0, 0, 0, 7500, "2:0,0:6750"},
        {1, 3, -4, 2000, 10000, "1:3,-4:2000"},
        {3, 0, 0, 0, 5000, "3:0,0:2500"},
    };
    for (const auto& c : cases) {
        ff.plays.clear();
        force_feedback_power = c.power;
        force_feedback_play(c.effect, c.x, c.y, c.strength);
        ASSERT_EQ(ff.plays.size(), 1u);
        EXPECT_EQ(ff.plays[0], c.play);
    }
    ff.plays.clear();
    // Four effects exist, 0 to 3, so 4 and -1 lie just outside the range at either end.
    force_feedback_play(4, 0, 0, 0);
    force_feedback_play(-1, 0, 0, 0);
    EXPECT_TRUE(ff.plays.empty()) << "no such effect";
}

} // namespace
