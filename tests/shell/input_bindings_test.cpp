/*
 * Feeds keys, mouse movement, mouse buttons and a virtual joystick into the input layer and checks
 * the record of six axes, button bits and misc bits that comes out. A sample has two steps,
 * publishing the device state and then evaluating the binding tables into local_input; mouse input
 * must be read before that. Held masks, weapon requests and mouse movement live in globals that
 * carry over from one sample to the next, which is what the press-once tests rely on and why the
 * fixture resets them. The last tests cover the fixed-key flags and the capture of whichever input
 * is active.
 */
#include "platform/input.h"
#include "shell/bindings.h"
#include "shell/input_devices.h"
#include "shell/input_timer.h"
#include "shell/settings.h"
#include "tests/shell/input_test_support.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

struct expected_record {
    int axis[6];
    int buttons, misc;
};

// One entry to overwrite in a binding table after the defaults are loaded; entries not named keep
// their default binding.
struct binding_change {
    int table;  // 0 axis, 1 button, 2 misc
    int index;
    key_binding k;
};

// One row of the big table: what is bound, what is held or moved, and the whole record expected,
// so an input that leaks into another axis or bit fails too.
struct sample_case {
    const char* name;
    std::vector<binding_change> bindings;
    std::vector<uint8_t> keys;
    int mouse_dx, mouse_dy;
    std::vector<int> mouse_buttons;
    std::vector<std::pair<int, int16_t>> joy_axes;
    std::vector<int> joy_buttons;
    uint8_t hat;
    expected_record want;
};

// The game's devices with one virtual joystick; each sample reads what the main thread published.
struct Sampling : ::testing::Test {
    virtual_joystick stick;

    // The joystick is attached before the input startup so that the startup finds it; the tests
    // address it as device 0. The clock is fake, so no result depends on real time.
    void SetUp() override
    {
        plat_clock_use_fake(true);
        plat_clock_set(10000);
        ASSERT_TRUE(stick.attach());
        ASSERT_EQ(input_startup_shutdown(1), 1);
        ASSERT_EQ(joystick_count, 1);
        fresh();
    }
    // The input side shuts down first, while the joystick it opened still exists.
    void TearDown() override
    {
        input_startup_shutdown(2);
        stick.detach();
    }

    // Back to default bindings with nothing held. The held masks have to be cleared as well: a bit
    // left from the previous case would make the next press of that key look like one already
    // reported.
    void fresh()
    {
        settings_defaults();
        plat_keys_clear();
        stick.reset();
        button_held_mask = misc_held_mask = 0;
        weapon_cycle_request[0] = weapon_cycle_request[1] = 0;
        mouse_delta[0] = mouse_delta[1] = 0;
        controls_blocked = false;
        for (int b = 0; b < 4; ++b)
            plat_mouse_button_set(b, false);
        read_mouse();
    }
    // Called for its effect and not for its results: it moves injected mouse input into the state
    // that sampling uses, such as mouse_delta.
    static void read_mouse()
    {
        int32_t x, y;
        uint32_t buttons = 0;
        mouse_read(&x, &y, &buttons);
    }
    // Publishing comes first because controls_sample works on the published state; without it a
    // change made since the last call would be missed.
    static input_record sample()
    {
        plat_input_publish();
        controls_sample();
        return local_input;
    }
};

// The order of the array must match the numbers documented for binding_change::table. Neither
// table nor index is checked.
void apply(const binding_change& b)
{
    key_binding* tables[] = {axis_bindings, button_bindings, misc_bindings};
    tables[b.table][b.index] = b.k;
}

TEST_F(Sampling, InputsReachTheirBitsAndAxisBytes)
{
    const uint8_t LEFT = 0xCB, RIGHT = 0xCD, UP = 0xC8, A = 0x1E, Z = 0x2C, LCTRL = 0x1D, SPACE = 0x39,
                  GRAVE = 0x29, LSHIFT = 0x2A, LALT = 0x38, D = 0x20, H = 0x23, Q = 0x10;
    // Mouse movement is squared, times 4, with its sign kept: 3 gives 36, -2 gives -16, and 10
    // would give 400 but stops at 127. It adds to a key, so the left arrow with 3 gives -127 + 36
    // = -91. A joystick's 16384 becomes 63 and -32768 becomes -127. Misc bits follow the table
    // index: entries 4 and 6 give 0x50.
    const sample_case cases[] = {
        {"nothing", {}, {}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 0}, 0, 0}},
        {"both arrows: the second key wins", {}, {LEFT, RIGHT, UP}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED,
         {{127, -127, 0, 0, 0, 0}, 0, 0}},
        {"forward", {}, {A}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, -127}, 0, 0}},
        {"reverse", {}, {Z}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 127}, 0, 0}},
        {"mouse: quadratic, scale 4", {}, {}, 3, -2, {}, {}, {}, SDL_HAT_CENTERED, {{36, -16, 0, 0, 0, 0}, 0, 0}},
        {"mouse saturates", {}, {}, -10, 10, {}, {}, {}, SDL_HAT_CENTERED, {{-127, 127, 0, 0, 0, 0}, 0, 0}},
        {"mouse adds to the keys", {}, {LEFT}, 3, 0, {}, {}, {}, SDL_HAT_CENTERED, {{-91, 0, 0, 0, 0, 0}, 0, 0}},
        {"Shift: mouse x turns", {}, {LSHIFT}, 3, 2, {}, {}, {}, SDL_HAT_CENTERED, {{0, 16, 36, 0, 0, 0}, 0, 0}},
        {"Alt: mouse slides", {}, {LALT}, 3, 2, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 36, 16, 0}, 0, 0}},
        {"fire keys", {}, {LCTRL, SPACE}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 0}, 3, 0}},
        {"grave with Shift: target back", {}, {GRAVE, LSHIFT}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED,
         {{0, 0, 0, 0, 0, 0}, 4, 0}},
        {"grave alone: target forward", {}, {GRAVE}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 0}, 8, 0}},
        {"misc keys", {}, {D, H}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 0}, 0, 0x81}},
        {"weapon change writes no bit", {}, {Q}, 0, 0, {}, {}, {}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 0}, 0, 0}},
        {"joystick axis", {{0, 0, {2, 0, 1, 0}}, {0, 1, {2, 0, 5, 0}}}, {}, 0, 0, {}, {{1, 16384}, {5, -32768}}, {},
         SDL_HAT_CENTERED, {{63, -127, 0, 0, 0, 0}, 0, 0}},
        {"hat vertical and horizontal", {{0, 0, {3, 0, 0, 0}}, {0, 1, {3, 0, 0, 1}}}, {}, 0, 0, {}, {}, {},
         SDL_HAT_RIGHTUP, {{127, -127, 0, 0, 0, 0}, 0, 0}},
        {"hat at 90 degrees", {{0, 0, {3, 0, 0, 0}}, {0, 1, {3, 0, 0, 1}}}, {}, 0, 0, {}, {}, {}, SDL_HAT_RIGHT,
         {{127, 1, 0, 0, 0, 0}, 0, 0}},
        {"joystick buttons as an axis: c wins", {{0, 5, {4, 0, 2, 3}}}, {}, 0, 0, {}, {}, {2, 3}, SDL_HAT_CENTERED,
         {{0, 0, 0, 0, 0, 127}, 0, 0}},
        {"joystick button takes the mouse", {{0, 2, {5, 0, 4, 0}}}, {}, 3, 0, {}, {}, {4}, SDL_HAT_CENTERED,
         {{0, 0, 36, 0, 0, 0}, 0, 0}},
        {"take-over on entry 0 yields 0", {{0, 0, {1, A, 0, 0}}}, {A}, 3, 0, {}, {}, {}, SDL_HAT_CENTERED,
         {{36, 0, 0, 0, 0, -127}, 0, 0}},
        {"joystick and mouse buttons", {{1, 0, {1, 0, 7, 0}}, {1, 1, {2, 1, 0, 0}}, {2, 4, {1, 0, 9, 0}},
                                        {2, 6, {2, 2, 0, 0}}},
         {}, 0, 0, {1, 2}, {}, {7, 9}, SDL_HAT_CENTERED, {{0, 0, 0, 0, 0, 0}, 3, 0x50}},
        {"numbers out of range stay unbound",
         {{0, 0, {2, 2, 0, 0}}, {0, 1, {2, 0, 6, 0}}, {0, 2, {3, 0, 1, 1}}, {0, 3, {4, 7, 0, 1}},
          {0, 4, {4, 0, 40, 200}}, {0, 5, {9, 0, 0, 0}}, {1, 0, {1, 0, 32, 0}}, {1, 1, {1, 5, 0, 0}},
          {2, 0, {2, 4, 0, 0}}, {2, 1, {2, 255, 0, 0}}, {2, 2, {7, 0, 0, 0}}},
         {}, 0, 0, {0, 1, 2, 3}, {{0, 32767}, {1, 32767}}, {0, 1, 2, 3}, SDL_HAT_UP, {{0, 0, 0, 0, 0, 0}, 0, 0}},
    };
    // Each case starts from fresh state, then bindings and inputs go in, the mouse is read, and
    // one sample is taken. In the case with numbers out of range the inputs really are active, so
    // the all-zero record shows that the bad bindings are ignored and not just idle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (const auto& b : c.bindings)
            apply(b);
        for (uint8_t k : c.keys)
            plat_key_set(k, true);
        for (auto [a, v] : c.joy_axes)
            stick.axis(a, v);
        for (int b : c.joy_buttons)
            stick.button(b, true);
        stick.hat(c.hat);
        plat_mouse_inject(c.mouse_dx, c.mouse_dy, 0);
        for (int b : c.mouse_buttons)
            plat_mouse_button_set(b, true);
        read_mouse();
        input_record r = sample();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(r.axis[i], c.want.axis[i]) << "axis " << i;
        EXPECT_EQ(r.buttons, c.want.buttons);
        EXPECT_EQ(r.misc, c.want.misc);
    }
}

TEST_F(Sampling, HatAnglesGiveTheirAxisValues)
{
    // Angles are in hundredths of a degree clockwise from up; orientation 0 is horizontal and 1
    // vertical. 2000 is 20 degrees right of up and gives 57, 31600 is 44 degrees left of up and
    // gives -125. 0xFFFFFFFF is the centred hat, and an unknown orientation gives 0.
    struct { uint32_t g; int orientation, want; } cases[] = {
        {4499, 0, 127}, {31499, 1, -127}, {0xFFFFFFFFu, 0, 0}, {0xFFFFFFFFu, 1, 0}, {9000, 1, 1},
        {18000, 0, -1}, {27000, 1, -1},    {31600, 0, -125},    {2000, 0, 57},     {9000, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hat_axis_value(c.g, c.orientation), c.want) << c.g << " " << c.orientation;
}

TEST_F(Sampling, PressEventsAreSetOncePerPress)
{
    plat_key_set(0x29, true);  // grave, no Shift: target forward (button 3)
    plat_key_set(0x20, true);  // D: misc 0
    // The keys stay down through three samples, but only the first may carry the bits.
    for (int n = 0; n < 3; ++n) {
        input_record r = sample();
        EXPECT_EQ(r.buttons & 8, n == 0 ? 8 : 0) << n;
        EXPECT_EQ(r.misc & 1, n == 0 ? 1 : 0) << n;
    }
    plat_key_set(0x29, false);
    plat_key_set(0x20, false);
    // The release has to be seen by a sample of its own. Without this call the keys would go up
    // and down between two samples and count as held throughout.
    sample();
    plat_key_set(0x29, true);
    plat_key_set(0x20, true);
    input_record r = sample();
    EXPECT_EQ(r.buttons, 8);
    EXPECT_EQ(r.misc, 1);
}

TEST_F(Sampling, WeaponChangeRequestIsUsedOncePerPress)
{
    plat_key_set(0x10, true);  // Q
    sample();
    EXPECT_EQ(weapon_cycle_request[0], 0xff);
    // Stands in for the consumer: a value other than 0xff must survive while the key is still
    // down, or one press would change the weapon again and again. Only the release puts it back to
    // 0.
    weapon_cycle_request[0] = 254;  // taken by the weapon selection
    sample();
    EXPECT_EQ(weapon_cycle_request[0], 254);
    plat_key_set(0x10, false);
    sample();
    EXPECT_EQ(weapon_cycle_request[0], 0);
}

TEST_F(Sampling, AFailedKeyConditionLeavesTheMaskAsItWas)
{
    // Button 2: grave while Shift is down. Releasing Shift first keeps the held bit set, so pressing
    // Shift again while grave stays down is no new press.
    plat_key_set(0x2A, true);
    plat_key_set(0x29, true);
    EXPECT_EQ(sample().buttons & 4, 4);
    plat_key_set(0x2A, false);
    sample();
    EXPECT_EQ(button_held_mask & 4, 4);
    plat_key_set(0x2A, true);
    EXPECT_EQ(sample().buttons & 4, 0);
}

TEST_F(Sampling, BlockedControlsGiveZerosAndKeepTheMouseMovement)
{
    controls_blocked = true;
    plat_key_set(0xCB, true);
    plat_key_set(0x1D, true);
    plat_key_set(0x20, true);
    plat_mouse_inject(5, 5, 0);
    read_mouse();
    input_record r = sample();
    // Eight bytes are the whole record: six axes, the buttons and the misc bits.
    EXPECT_EQ(std::memcmp(&r, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(mouse_delta[0].load(), 5);
    // The held mask is not updated while blocked, so a key pressed during that time is still a new
    // press afterwards.
    EXPECT_EQ(misc_held_mask, 0);
    controls_blocked = false;
    r = sample();
    // The movement of 5 was kept and is used now: 5 * 5 * 4 = 100. This sample takes it, so the
    // delta is 0 afterwards.
    EXPECT_EQ(r.axis[0], -27) << "-127 from the key + 100 from the mouse";
    EXPECT_EQ(mouse_delta[0].load(), 0);
}

TEST_F(Sampling, AJoystickThatDisappearsReadsCentredAndReleased)
{
    // Binds one input of each joystick kind: an axis, a button and the hat read vertically. All
    // three are active before the device goes away, so a stale value would show in the second
    // sample.
    axis_bindings[0] = {2, 0, 0, 0};
    button_bindings[0] = {1, 0, 0, 0};
    axis_bindings[1] = {3, 0, 0, 1};
    stick.axis(0, 32767);
    stick.button(0, true);
    stick.hat(SDL_HAT_UP);
    input_record r = sample();
    EXPECT_EQ(r.axis[0], 127);
    EXPECT_EQ(r.axis[1], -127);
    EXPECT_EQ(r.buttons, 1);
    stick.detach();
    // Lets SDL process the removal before the next sample asks for the joystick's state.
    SDL_PumpEvents();
    r = sample();
    EXPECT_EQ(r.axis[0], 0);
    EXPECT_EQ(r.axis[1], 0);
    EXPECT_EQ(r.buttons, 0);
}

TEST_F(Sampling, FixedKeyPressFlags)
{
    // The first index of fkey_flags is the modifier row: 0 plain, 1 Shift, 2 Ctrl. Ctrl wins over
    // Shift when both are down, and Alt suppresses all three.
    const uint8_t F1 = 0x3B, LSHIFT = 0x2A, LCTRL = 0x1D, RALT = 0xB8, HOME = 0xC7, DIGIT1 = 0x02;
    struct { std::vector<uint8_t> keys; uint8_t plain, shift, ctrl; } cases[] = {
        {{F1}, 0xff, 0, 0},
        {{F1, LSHIFT}, 0, 0xff, 0},
        {{F1, LSHIFT, LCTRL}, 0, 0, 0xff},
        {{F1, RALT}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A flag persists until its key is seen released, so the previous case has to be wiped by
        // hand.
        std::memset(fkey_flags, 0, sizeof fkey_flags);
        plat_keys_clear();
        for (uint8_t k : c.keys)
            plat_key_set(k, true);
        keyboard_flags_update();
        EXPECT_EQ(fkey_flags[0][0], c.plain);
        EXPECT_EQ(fkey_flags[1][0], c.shift);
        EXPECT_EQ(fkey_flags[2][0], c.ctrl);
    }
    // A flag marked used stays until the key is released; entries 12-17 and digits ignore modifiers.
    plat_keys_clear();
    plat_key_set(HOME, true);
    plat_key_set(DIGIT1, true);
    plat_key_set(LCTRL, true);
    keyboard_flags_update();
    // Ctrl is down and Shift is not, yet the flag appears in row 1: for Home the row does not
    // depend on the modifiers.
    EXPECT_EQ(fkey_flags[1][12], 0xff);
    EXPECT_EQ(digit_flags[0], 0xff);
    // Plays the part of the code that uses the press. The next update must not raise the flag to
    // 0xff again while the key is held.
    digit_flags[0] = 0xfe;
    keyboard_flags_update();
    EXPECT_EQ(digit_flags[0], 0xfe);
    plat_key_set(DIGIT1, false);
    keyboard_flags_update();
    EXPECT_EQ(digit_flags[0], 0);
    // Nothing changes while the menus block the controls.
    plat_key_set(DIGIT1, true);
    controls_blocked = true;
    keyboard_flags_update();
    EXPECT_EQ(digit_flags[0], 0);
}

TEST_F(Sampling, CaptureReportsTheFirstActiveInput)
{
    // The result packs the kind of input in the top byte (1 axis, 2 button, 3 hat, 4 mouse button)
    // and its number in bits 8 to 15, so button 17 gives 0x02001100. Bit 16 marks the vertical hat
    // direction, a key gives its bare code, and -1 means nothing is active.
    EXPECT_EQ(input_capture_any(), -1);
    stick.axis(0, 120 * 258);  // 120 after scaling
    EXPECT_EQ(input_capture_any(), 0x01000000);
    // Each input is put back to rest before the next is tried, since only one active input is
    // reported.
    stick.axis(0, 0);
    stick.axis(3, -32767);
    EXPECT_EQ(input_capture_any(), 0x01000300);
    stick.axis(3, 0);
    stick.button(17, true);
    EXPECT_EQ(input_capture_any(), 0x02001100);
    stick.button(17, false);
    stick.hat(SDL_HAT_LEFT);
    EXPECT_EQ(input_capture_any(), 0x03000000) << "left: horizontal";
    stick.hat(SDL_HAT_DOWN);
    EXPECT_EQ(input_capture_any(), 0x03010000);
    stick.hat(SDL_HAT_RIGHTDOWN);
    EXPECT_EQ(input_capture_any(), -1) << "diagonals are no main direction";
    stick.hat(SDL_HAT_CENTERED);
    plat_mouse_button_set(2, true);
    read_mouse();
    EXPECT_EQ(input_capture_any(), 0x04000200);
    // Mouse button 2 is still down, so this also shows that keys come before it. 0x10 is reported
    // although 0x1E was pressed first.
    plat_key_set(0x1E, true);
    plat_key_set(0x10, true);
    EXPECT_EQ(input_capture_any(), 0x10) << "the lowest key code first";
}

} // namespace
