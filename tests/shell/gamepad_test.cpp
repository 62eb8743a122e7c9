// A pad plugged in while the game runs (SDL's virtual joystick of the game-controller kind): it
// drives the menus with its dpad and A, flies the vehicle as the keyboard does with its sticks,
// fires with its trigger and rumbles for the shot, and leaves the controls alone once pulled out.
#include "app/app.h"
#include "frontend/menu.h"
#include "platform/input.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/input_ring.h"
#include "tests/shell/game_driver.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace {

std::atomic<int> rumbles{0};
std::atomic<int> rumble_strength{0};

int on_rumble(void*, Uint16 low, Uint16 high)
{
    ++rumbles;
    rumble_strength = std::max(low, high);
    return 0;
}

struct Gamepad : game_driver {
    int device = -1;
    SDL_Joystick* pad = nullptr;

    void SetUp() override
    {
        game_driver::SetUp();
        // The dummy display gives no window the keyboard focus, and SDL drops a device's presses
        // while no window of the program has it.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    }
    void TearDown() override
    {
        unplug();
        game_driver::TearDown();
    }

    // Plugs in a pad of the standard layout (two sticks, two triggers, 15 buttons) that rumbles.
    void plug()
    {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 15;
        d.axis_mask = 0x3F;
        d.button_mask = (1u << 15) - 1;
        d.name = "test pad";
        d.Rumble = on_rumble;
        device = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(device, 0) << SDL_GetError();
        pad = SDL_JoystickOpen(device);
        ASSERT_NE(pad, nullptr);
        // The triggers rest at their low end.
        SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
        passes(5);
    }
    void unplug()
    {
        if (pad)
            SDL_JoystickClose(pad);
        pad = nullptr;
        if (device >= 0) {
            for (int i = 0; i < SDL_NumJoysticks(); ++i)
                if (SDL_JoystickIsVirtual(i))
                    SDL_JoystickDetachVirtual(i);
            device = -1;
            passes(5);
        }
    }
    // A button held for `held` passes (0.1 s at 20 ms), then released; time for the page to turn.
    void press(SDL_GameControllerButton b, int held = 5)
    {
        SDL_JoystickSetVirtualButton(pad, b, 1);
        passes(held);
        SDL_JoystickSetVirtualButton(pad, b, 0);
        passes(30);
    }
    void stick(SDL_GameControllerAxis a, int16_t v) { SDL_JoystickSetVirtualAxis(pad, a, v); }

    int selected() const
    {
        const menu_page& pg = menu_sets[menu_set][menu_page_shown];
        int n = 0;
        for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
            if (pg.items[i].selected)
                n = i + 1;
        return n;
    }
    const game_object& own() const { return objects[player_object]; }
};

// The turn of the vehicle's heading over `n` passes, in radians (wrapped to -pi..pi).
template <class F>
float heading_change(Gamepad& g, F hold, int n)
{
    const float before = g.own().yaw;
    hold(true);
    g.passes(n);
    hold(false);
    g.passes(20);
    float d = g.own().yaw - before;
    while (d > float(M_PI))
        d -= float(2 * M_PI);
    while (d < -float(M_PI))
        d += float(2 * M_PI);
    return d;
}

TEST_F(Gamepad, APadPluggedInAfterTheStartDrivesTheMenusAndFliesTheVehicle)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    ASSERT_TRUE(menu_visible);
    ASSERT_EQ(menu_page_shown, 0);
    ASSERT_FALSE(plat_joystick_in_use(0)) << "no pad at the start";

    ASSERT_NO_FATAL_FAILURE(plug());
    ASSERT_TRUE(plat_joystick_is_pad(0)) << "the pad plugged in is seen";

    // The menus: the dpad moves the selection, A takes the item.
    ASSERT_EQ(selected(), 1);
    press(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    EXPECT_EQ(selected(), 2);
    press(SDL_CONTROLLER_BUTTON_DPAD_UP);
    ASSERT_EQ(selected(), 1);
    press(SDL_CONTROLLER_BUTTON_A);  // "single-player"
    ASSERT_EQ(menu_page_shown, 1);
    press(SDL_CONTROLLER_BUTTON_B);  // back
    ASSERT_EQ(menu_page_shown, 0);
    press(SDL_CONTROLLER_BUTTON_A);  // "single-player"
    press(SDL_CONTROLLER_BUTTON_A);  // "new-game"
    ASSERT_EQ(menu_page_shown, 6);
    press(SDL_CONTROLLER_BUTTON_A);  // "eco-systems"
    passes(100);
    campaign_screens_to_the_mission();
    ASSERT_EQ(screen_mode, 1);
    ASSERT_GE(player_object, 0);

    // Flying: the left stick turns as the arrow keys do, in the same direction and about as far
    // (each against the vehicle's turn with nothing held over as long).
    passes(100);
    const float by_stick = heading_change(
        *this, [&](bool down) { stick(SDL_CONTROLLER_AXIS_LEFTX, down ? 32767 : 0); }, 50);
    const float drift = heading_change(*this, [](bool) {}, 50);
    const float by_key = heading_change(
        *this, [&](bool down) { key_event(SDL_SCANCODE_RIGHT, down); }, 50);
    ASSERT_GT(std::fabs(by_key - drift), 0.05f) << "the right arrow turns the vehicle";
    EXPECT_GT((by_stick - drift) * (by_key - drift), 0.0f)
        << "the stick turns the same way: " << by_stick << " against " << by_key << ", drift " << drift;
    EXPECT_GT(std::fabs(by_stick - drift), std::fabs(by_key - drift) * 0.5f);

    // The right stick pushed forward drives forward as A does: the speed grows.
    auto speed = [&] { return std::sqrt(own().vx * own().vx + own().vy * own().vy + own().vz * own().vz); };
    passes(100);
    const float still = speed();
    stick(SDL_CONTROLLER_AXIS_RIGHTY, -32767);
    passes(60);
    EXPECT_LT(local_input.axis[5], -100) << "forward on the throttle, as A gives it";
    EXPECT_GT(speed(), still + 1.0f);
    stick(SDL_CONTROLLER_AXIS_RIGHTY, 0);

    // The right trigger fires the primary weapon, and the shot rumbles the pad.
    const int rumbled = rumbles.load();
    stick(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    bool fired = false;
    for (int i = 0; i < 40; ++i) {
        passes(1);
        fired = fired || (local_input.buttons & 1) != 0;
    }
    stick(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    passes(10);
    EXPECT_TRUE(fired);
    EXPECT_GT(rumbles.load(), rumbled) << "the shot's force feedback rumbles the pad";

    // A stick a little off its centre (as a worn one rests) steers nothing; pushed fully it does.
    stick(SDL_CONTROLLER_AXIS_LEFTX, 6000);
    stick(SDL_CONTROLLER_AXIS_RIGHTY, -6000);
    passes(5);
    EXPECT_EQ(local_input.axis[0], 0);
    EXPECT_EQ(local_input.axis[5], 0);

    // Pulled out: its place is free and a stick it held moves nothing.
    stick(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    passes(5);
    EXPECT_GT(local_input.axis[0], 100);
    unplug();
    EXPECT_FALSE(plat_joystick_in_use(0));
    passes(5);
    EXPECT_EQ(local_input.axis[0], 0);

    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

} // namespace
