#include "platform/input.h"
#include "platform/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

SDL_Event key_event(SDL_Scancode sc, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

TEST(PlatInput, ScancodesMapToDirectInputCodes)
{
    struct { SDL_Scancode sc; uint8_t dik; } cases[] = {
        {SDL_SCANCODE_ESCAPE, 0x01}, {SDL_SCANCODE_1, 0x02},      {SDL_SCANCODE_0, 0x0B},
        {SDL_SCANCODE_Q, 0x10},      {SDL_SCANCODE_P, 0x19},      {SDL_SCANCODE_A, 0x1E},
        {SDL_SCANCODE_L, 0x26},      {SDL_SCANCODE_Z, 0x2C},      {SDL_SCANCODE_M, 0x32},
        {SDL_SCANCODE_T, 0x14},      {SDL_SCANCODE_GRAVE, 0x29},  {SDL_SCANCODE_LSHIFT, 0x2A},
        {SDL_SCANCODE_LCTRL, 0x1D},  {SDL_SCANCODE_RCTRL, 0x9D},  {SDL_SCANCODE_LALT, 0x38},
        {SDL_SCANCODE_RALT, 0xB8},   {SDL_SCANCODE_SPACE, 0x39},  {SDL_SCANCODE_F1, 0x3B},
        {SDL_SCANCODE_F10, 0x44},    {SDL_SCANCODE_F11, 0x57},    {SDL_SCANCODE_F12, 0x58},
        {SDL_SCANCODE_KP_9, 0x49},   {SDL_SCANCODE_KP_3, 0x51},   {SDL_SCANCODE_HOME, 0xC7},
        {SDL_SCANCODE_PAGEUP, 0xC9}, {SDL_SCANCODE_LEFT, 0xCB},   {SDL_SCANCODE_RIGHT, 0xCD},
        {SDL_SCANCODE_UP, 0xC8},     {SDL_SCANCODE_DOWN, 0xD0},   {SDL_SCANCODE_DELETE, 0xD3},
        {SDL_SCANCODE_SLASH, 0x35},  {SDL_SCANCODE_APOSTROPHE, 0x28}, {SDL_SCANCODE_UNKNOWN, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat_dik_from_scancode(c.sc), c.dik) << SDL_GetScancodeName(c.sc);
}

// The window's event mapping feeds the key state: one call per SDL event.
TEST(PlatInput, EventsOfThePumpFeedTheKeyState)
{
    plat_map_sdl_event(key_event(SDL_SCANCODE_LEFT, true));
    plat_map_sdl_event(key_event(SDL_SCANCODE_A, true));
    EXPECT_TRUE(plat_key_down(0xCB));
    EXPECT_TRUE(plat_key_down(0x1E));
    plat_map_sdl_event(key_event(SDL_SCANCODE_A, false));
    EXPECT_FALSE(plat_key_down(0x1E));
    plat_input_publish();
    plat_input_snapshot s;
    plat_input_snapshot_read(&s);
    EXPECT_NE(s.keys[0xCB], 0);
    EXPECT_EQ(s.keys[0x1E], 0);
    // Losing the focus releases everything: the release would go to another window.
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    plat_map_sdl_event(focus);
    EXPECT_FALSE(plat_key_down(0xCB));
}

TEST(PlatInput, MouseMovementAndButtonsAreSummedUntilTaken)
{
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.xrel = 3;
    m.motion.yrel = -2;
    plat_map_sdl_event(m);
    plat_map_sdl_event(m);
    SDL_Event w{};
    w.type = SDL_MOUSEWHEEL;
    w.wheel.y = 1;
    plat_map_sdl_event(w);
    SDL_Event b{};
    b.type = SDL_MOUSEBUTTONDOWN;
    b.button.button = SDL_BUTTON_RIGHT;
    plat_map_sdl_event(b);
    plat_mouse_read r;
    plat_mouse_take(&r);
    EXPECT_EQ(r.dx, 6);
    EXPECT_EQ(r.dy, -4);
    EXPECT_EQ(r.dz, 1);
    EXPECT_EQ(r.buttons[0], 0);
    EXPECT_NE(r.buttons[1], 0);
    plat_mouse_take(&r);
    EXPECT_EQ(r.dx, 0);
    EXPECT_NE(r.buttons[1], 0) << "buttons are state, not movement";
}

// In a window that shows the picture at 2x (and in a wider one, where the height decides the
// scale) the mouse's movement counts in picture pixels; remainders are kept, not lost.
TEST(PlatInput, MovementInAScaledWindowCountsInPicturePixels)
{
    ASSERT_TRUE(plat_window_system_start());
    ASSERT_TRUE(plat_window_create("test", 0, 0, 1280, 960));
    struct {
        int w, h;
        std::vector<int> xrel;  // yrel twice as much
        int dx, dy;
    } cases[] = {
        {640, 480, {10}, 10, 20},
        {1280, 960, {10}, 5, 10},
        {1280, 960, {1, 1, 1}, 1, 3},   // 1.5 picture pixels across: one now, the half kept
        {1920, 960, {10, -4}, 4, 6},    // bars left and right: 2x by the height; 3.5 in all, half a pixel owed
    };
    for (const auto& c : cases) {
        SDL_SetWindowSize(plat_window_sdl(), c.w, c.h);
        plat_mouse_read r;
        plat_mouse_take(&r);
        for (int x : c.xrel) {
            SDL_Event m{};
            m.type = SDL_MOUSEMOTION;
            m.motion.windowID = SDL_GetWindowID(plat_window_sdl());
            m.motion.xrel = x;
            m.motion.yrel = 2 * x;
            plat_map_sdl_event(m);
        }
        plat_mouse_take(&r);
        EXPECT_EQ(r.dx, c.dx) << c.w << "x" << c.h;
        EXPECT_EQ(r.dy, c.dy) << c.w << "x" << c.h;
    }
    plat_window_destroy();
    plat_window_system_stop();
}

TEST(PlatInput, JoysticksReadInTheGameFormat)
{
    ASSERT_TRUE(plat_input_start());
    // A plain joystick (a device of the game-controller type would read as a pad).
    int dev = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 2, 40, 1);
    ASSERT_GE(dev, 0);
    SDL_Joystick* drive = SDL_JoystickOpen(dev);
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(plat_joysticks_open(), 1);
    SDL_JoystickSetVirtualAxis(drive, 0, -32768);
    SDL_JoystickSetVirtualAxis(drive, 1, 32767);
    SDL_JoystickSetVirtualButton(drive, 31, 1);
    SDL_JoystickSetVirtualButton(drive, 35, 1);
    SDL_JoystickSetVirtualHat(drive, 0, SDL_HAT_LEFTUP);
    plat_input_publish();
    plat_input_snapshot s;
    plat_input_snapshot_read(&s);
    EXPECT_EQ(s.joystick_count, 1);
    EXPECT_EQ(s.joystick[0].axis[0], -127);
    EXPECT_EQ(s.joystick[0].axis[1], 127);
    EXPECT_EQ(s.joystick[0].axis[2], 0) << "an axis the device lacks";
    EXPECT_NE(s.joystick[0].button[31], 0);
    EXPECT_EQ(s.joystick[0].hat, 31500u);
    EXPECT_EQ(s.joystick[1].hat, PLAT_HAT_CENTRED) << "no second joystick";
    SDL_JoystickClose(drive);
    plat_input_stop();
}

// A plain joystick becomes a pad through a mapping in the settings folder's gamecontrollerdb.txt
// (as through SDL's database or $SDL_GAMECONTROLLERCONFIG): it reads in the standard layout, and
// its A and dpad give the menus Return and the arrows.
TEST(PlatInput, AMappingInTheSettingsFolderMakesAJoystickAPad)
{
    char folder[] = "/tmp/md-pad-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("MURKDEPTH_CONFIG", folder, 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0);
    const int dev = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 4, 8, 0);
    ASSERT_GE(dev, 0);
    char guid[64];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(dev), guid, sizeof guid);
    // Mapping files name devices without the name check the device's own id carries (digits 4-7).
    for (int i = 4; i < 8; ++i)
        guid[i] = '0';
    // A on the device's button 5, the dpad's down on its button 2, the left stick on axes 2, 3.
    const std::string mapping = std::string(guid) + ",mapped stick,a:b5,b:b0,dpdown:b2,leftx:a2,lefty:a3,platform:Linux,";
    if (FILE* f = std::fopen((std::string(folder) + "/gamecontrollerdb.txt").c_str(), "w")) {
        std::fprintf(f, "%s\n", mapping.c_str());
        std::fclose(f);
    }
    ASSERT_TRUE(plat_input_start());
    SDL_Joystick* drive = SDL_JoystickOpen(dev);
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(plat_joysticks_open(), 1);
    EXPECT_TRUE(plat_joystick_is_pad(0));
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_JoystickSetVirtualButton(drive, 5, 1);
    SDL_JoystickSetVirtualButton(drive, 2, 1);
    SDL_JoystickSetVirtualAxis(drive, 2, 32767);
    plat_input_publish();
    plat_input_snapshot s;
    plat_input_snapshot_read(&s);
    EXPECT_TRUE(s.pad[0]);
    EXPECT_NE(s.joystick[0].button[SDL_CONTROLLER_BUTTON_A], 0) << "the device's button 5 is A";
    EXPECT_EQ(s.joystick[0].button[5], 0) << "not button 5 of the layout (back)";
    EXPECT_EQ(s.joystick[0].axis[0], 127) << "the device's axis 2 is the left stick's x";
    EXPECT_EQ(s.joystick[0].hat, 18000u) << "the dpad's down as the hat";
    EXPECT_TRUE(plat_key_down(0x1C)) << "A gives the menus Return";
    EXPECT_TRUE(plat_key_down(0xD0)) << "the dpad's down gives the down arrow";
    EXPECT_NE(s.keys[0x1C], 0);
    SDL_JoystickSetVirtualButton(drive, 5, 0);
    plat_input_publish();
    EXPECT_FALSE(plat_key_down(0x1C));
    SDL_JoystickClose(drive);
    plat_input_stop();
    SDL_JoystickDetachVirtual(dev);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    std::remove((std::string(folder) + "/gamecontrollerdb.txt").c_str());
    rmdir(folder);
}

} // namespace
