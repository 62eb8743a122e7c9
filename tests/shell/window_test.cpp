// The game window: creation, the window procedure, the Alt hot keys, the message pump with the
// mouse state and typed characters, and SDL events reaching the game as messages.
#include "app/app.h"
#include "app/mainloop.h"
#include "cockpit/cockpit.h"
#include "core/core.h"
#include "platform/files.h"
#include "platform/input.h"
#include "platform/video.h"
#include "platform/window.h"
#include "shell/charring.h"
#include "shell/dlls.h"
#include "shell/errors.h"
#include "shell/overlays.h"
#include "shell/services.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <SDL.h>
#include "engine/glide/glide.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


namespace {

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        plat_clock_use_fake(true);
        plat_clock_set(5000000);
        // A fresh run: every option at its default, no board, the display without injected
        // failures, no codes, no recent full-screen switch, the game active and not shutting down.
        settings_defaults();
        board_found = false;
        glide_active = false;
        plat_video_hooks_reset();
        ASSERT_TRUE(plat_video_set_pitch(PLAT_FRAME_ROW_BYTES));
        error_codes_clear();
        app_active = true;
        activation_skip = 1;
        last_full_screen_switch = 0;
        shutdown_done = false;
        shell_services.window_proc = game_window_proc;  // what the start-up installs
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        plat_queue_clear();
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        clear_records();
        steps_at_start = app_step_count();
    }
    void TearDown() override
    {
        video_startup_shutdown(2);
        game_window(2);
    }

    // Posts the messages and pumps until the queue is empty; false when the quit message came.
    static bool pump_all()
    {
        for (int i = 0; i < 100; ++i) {
            if (!pump_messages())
                return false;
            if (!plat_peek_message(nullptr))
                return true;
        }
        return true;
    }
    static void alt_key(uint32_t vk) { plat_post_message(WM_SYSKEYDOWN, vk, intptr_t(1 | KEYDATA_ALT)); }

    // Forgets the status line.
    static void clear_records() { status_text[0] = 0; }
    // Start and stop steps of this case named `step`.
    int steps_named(const std::string& step) const
    {
        int n = 0;
        for (int i = steps_at_start; i < app_step_count(); ++i)
            n += step == app_step_at(i);
        return n;
    }
    // The status line's text set since the last clear_records, with "|" after it.
    static std::string status_texts() { return status_text[0] ? std::string(status_text) + "|" : std::string(); }

    temp_dir dir;
    int steps_at_start = 0;  // the steps list keeps those of earlier stops
};

TEST_F(Window, CreationReadsAndSavesTheSettings)
{
    EXPECT_TRUE(window_ready);
    EXPECT_FALSE(glide_active);
    EXPECT_TRUE(plat_window_exists());
    EXPECT_NE(SDL_GetWindowFlags(plat_window_sdl()) & SDL_WINDOW_SHOWN, 0u);
    EXPECT_EQ(std::string(SDL_GetWindowTitle(plat_window_sdl())), "Murk Depth");
    plat_rect c;
    ASSERT_TRUE(window_get_client_rect(&c));
    EXPECT_EQ(c.right, 640);
    EXPECT_EQ(c.bottom, 480);
    EXPECT_FALSE(read_file(settings_path()).empty());
    // The window's rectangle is remembered for the return from full screen.
    plat_rect w;
    ASSERT_TRUE(window_get_rect(&w));
    EXPECT_EQ(saved_window_rect.right - saved_window_rect.left, w.right - w.left);
}

TEST_F(Window, StoredPlacementIsApplied)
{
    game_window(2);
    settings_set_window_hooks(nullptr);
    settings_defaults();
    WindowX = 120;
    WindowY = 80;
    WindowW = 900;
    WindowH = 700;
    WindowScale = WINDOW_SCALE_OWN;  // the player's own size
    settings_save(0);
    ASSERT_EQ(game_window(1), 1);
    plat_rect w;
    ASSERT_TRUE(window_get_rect(&w));
    EXPECT_EQ(w.left, 120);
    EXPECT_EQ(w.top, 80);
    EXPECT_EQ(w.right - w.left, 900);
    EXPECT_EQ(w.bottom - w.top, 700);
}

// The scale setting sizes the client area at creation (the dummy display's 1024x768 holds one
// whole multiple); a size of the player's own switches the setting to that size, kept next time.
TEST_F(Window, ScaleSettingSizesTheWindowAndAPlayersResizeIsKept)
{
    struct {
        int32_t scale;
        int w, h;
    } cases[] = {{1, 640, 480}, {2, 1280, 960}, {3, 1920, 1440}, {WINDOW_SCALE_FIT, 640, 480}};
    for (const auto& c : cases) {
        game_window(2);
        settings_set_window_hooks(nullptr);
        settings_defaults();
        WindowScale = c.scale;
        settings_save(0);
        ASSERT_EQ(game_window(1), 1);
        plat_queue_clear();  // the destroyed window's quit
        plat_rect client;
        ASSERT_TRUE(window_get_client_rect(&client));
        EXPECT_EQ(client.right, c.w) << "scale " << c.scale;
        EXPECT_EQ(client.bottom, c.h) << "scale " << c.scale;
    }
    // The player drags the window to 900x700: that size is stored with scale 0 and comes back.
    plat_rect w, client;
    ASSERT_TRUE(window_get_rect(&w));
    ASSERT_TRUE(window_get_client_rect(&client));
    const int bw = (w.right - w.left) - client.right, bh = (w.bottom - w.top) - client.bottom;
    ASSERT_TRUE(plat_window_set_rect(w.left, w.top, 900 + bw, 700 + bh));
    plat_post_message(WM_SIZE, SIZE_RESTORED, plat_make_lparam(900, 700));
    EXPECT_TRUE(pump_all());
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(WindowScale, WINDOW_SCALE_OWN);
    game_window(2);
    ASSERT_EQ(game_window(1), 1);
    plat_queue_clear();
    ASSERT_TRUE(window_get_client_rect(&client));
    EXPECT_EQ(client.right, 900);
    EXPECT_EQ(client.bottom, 700);
}

TEST_F(Window, HotKeys)
{
    struct {
        uint32_t vk;
        const char* status;  // expected status texts
    } cases[] = {
        {VK_F9, "High resolution|"},
        {VK_F8, "Light mode|"},
        {VK_F1, "Hardware OFF|"},
        {VK_F7, "Effects On|"},  // no sound device: the effects stay as they are
        {VK_F5, ""},             // no CD drive: no track to go to
        {VK_F12, "Screen shot saved|"},
        {VK_ADD, ""},
        {VK_SUBTRACT, ""},
        {VK_F3, "Normal size|"},
        {VK_F2, ""},  // no 3dfx board: nothing
        {'A', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vk);
        clear_records();
        uint32_t range = view_range;
        alt_key(c.vk);
        EXPECT_TRUE(pump_all());
        if (c.vk == VK_ADD || c.vk == VK_SUBTRACT) {
            uint32_t want = std::clamp(c.vk == VK_ADD ? range + 1 : range - 1, 10u, 15u);
            EXPECT_EQ(view_range, want);
        }
        EXPECT_EQ(status_texts(), c.status);
    }
    EXPECT_FALSE(LoRes);
    EXPECT_EQ(EnableLightMode, 1);
    EXPECT_FALSE(UseVideoHardware);
    EXPECT_FALSE(read_file(plat_user_data_dir() + "/Shot0000.tga").empty()) << "Alt+F12 wrote the screenshot";

    // The option keys stored their settings.
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_FALSE(LoRes);
    EXPECT_EQ(EnableLightMode, 1);

    // The same keys without Alt do nothing.
    clear_records();
    plat_post_message(WM_SYSKEYDOWN, VK_F9, 1);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(LoRes);
}

TEST_F(Window, AltF4QuitsWithCodeZero)
{
    alt_key(VK_F4);
    EXPECT_FALSE(pump_all());
    EXPECT_EQ(quit_exit_code(), 0);
    EXPECT_TRUE(pump_messages());  // delivered once
}

TEST_F(Window, AltEnterTwiceWithinThreeSecondsSwitchesOnce)
{
    struct {
        uint32_t advance;
        bool full;
        const char* status;
    } steps[] = {
        {0, true, "FullScreen Mode|"},
        {2500, true, "FullScreen Mode|"},
        {500, false, "Window Mode|"},
    };
    for (const auto& s : steps) {
        clear_records();
        plat_clock_advance(s.advance);
        alt_key(VK_RETURN);
        EXPECT_TRUE(pump_all());
        EXPECT_EQ(full_screen, s.full) << s.advance;
        EXPECT_EQ(plat_window_full_screen(), s.full) << s.advance;
        EXPECT_EQ(status_texts(), s.status);
    }
    // Alt+F10 is the same switch.
    plat_clock_advance(3000);
    alt_key(VK_F10);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(full_screen);
    // Full screen: no video-memory switch and no normal size.
    clear_records();
    alt_key(VK_F1);
    alt_key(VK_F3);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(status_texts(), "");
    // The stored setting follows.
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_TRUE(full_screen);
}

TEST_F(Window, GlideModeIgnoresTheVideoKeys)
{
    glide_active = true;
    bool lo = LoRes;
    for (uint32_t vk : {VK_RETURN, VK_F1, VK_F8, VK_F9, VK_F10})
        alt_key(vk);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(status_texts(), "");
    EXPECT_FALSE(full_screen);
    EXPECT_EQ(LoRes, lo);
    glide_active = false;
}

TEST_F(Window, AltF2SwitchesRendererWhenABoardExists)
{
    // The board is seen through a recording Glide table; the cockpit's stop and start through its
    // horizon ball's stop (2) and start (1), with the board openings made before each.
    glide_recorder_install();
    static std::vector<std::pair<int, int>> cockpit_steps;
    cockpit_steps.clear();
    const auto ball = cockpit_calls.horizon_ball;
    cockpit_calls.horizon_ball = [](uint8_t*, float, float, int command) {
        cockpit_steps.push_back({command, int(glide_calls_named("grGlideInit").size())});
        return 1;
    };
    board_found = true;
    int32_t skip = activation_skip;
    alt_key(VK_F2);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(glide_active);
    EXPECT_EQ(screen_pitch, 2048u);
    EXPECT_EQ(activation_skip, skip + 1);
    EXPECT_EQ(glide_device_open, 1);
    EXPECT_EQ(glide_calls_named("grGlideInit").size(), 1u);
    const std::vector<std::pair<int, int>> around = {{2, 0}, {1, 1}};
    EXPECT_EQ(cockpit_steps, around) << "the cockpit stops before the board opens and starts after";
    cockpit_calls.horizon_ball = ball;
    // And back to software rendering: the board closes; the pixel format did not change, so no
    // image conversion.
    clear_records();
    glide_calls_clear();
    alt_key(VK_F2);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(glide_active);
    EXPECT_EQ(screen_pitch, 1280u);
    EXPECT_EQ(glide_device_open, 0);
    EXPECT_EQ(glide_calls_named("grGlideShutdown").size(), 1u);
    EXPECT_TRUE(glide_calls_named("grGlideInit").empty());
    glide_recorder_uninstall();
}

TEST_F(Window, CloseShutsDownOnce)
{
    plat_post_message(WM_CLOSE);
    plat_post_message(WM_CLOSE);
    pump_all();
    EXPECT_TRUE(shutdown_done);
    EXPECT_EQ(steps_named("video_startup_shutdown:2"), 1);
    EXPECT_EQ(window_default_proc_count(WM_CLOSE), 0);
}

TEST_F(Window, SdlCloseAndQuitShutDownOnce)
{
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&close);
    SDL_PushEvent(&quit);
    pump_all();
    EXPECT_TRUE(shutdown_done);
    EXPECT_EQ(steps_named("menu_frame:2"), 1);
}

TEST_F(Window, SdlKeyEventsReachTheHotKeys)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = SDLK_F9;
    e.key.keysym.mod = KMOD_LALT;
    SDL_PushEvent(&e);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(status_texts(), "High resolution|");
    // F4 with Alt from SDL ends the loop.
    e.key.keysym.sym = SDLK_F4;
    SDL_PushEvent(&e);
    EXPECT_FALSE(pump_all());
}

TEST_F(Window, MouseStateFromMessages)
{
    SDL_SetWindowSize(plat_window_sdl(), 1280, 960);
    struct {
        uint32_t message;
        int x, y;
        int32_t want_x, want_y;
        uint32_t want_buttons;
    } steps[] = {
        {WM_MOUSEMOVE, 1279, 959, 639, 479, 0},
        {WM_MOUSEMOVE, 640, 480, 320, 240, 0},
        {WM_LBUTTONDOWN, 0, 0, 320, 240, MOUSE_LEFT_DOWN},
        {WM_LBUTTONDBLCLK, 0, 0, 320, 240, MOUSE_LEFT_DOWN | MOUSE_LEFT_DOUBLE},
        {WM_LBUTTONUP, 0, 0, 320, 240, MOUSE_LEFT_DOUBLE},
        {WM_RBUTTONDOWN, 0, 0, 320, 240, MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOWN},
        {WM_RBUTTONDBLCLK, 0, 0, 320, 240, MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOWN | MOUSE_RIGHT_DOUBLE},
        {WM_RBUTTONUP, 0, 0, 320, 240, MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOUBLE},
    };
    for (const auto& s : steps) {
        plat_post_message(s.message, 0, plat_make_lparam(s.x, s.y));
        EXPECT_TRUE(pump_all());
        EXPECT_EQ(mouse_state.x, s.want_x) << s.message;
        EXPECT_EQ(mouse_state.y, s.want_y) << s.message;
        EXPECT_EQ(mouse_state.buttons, s.want_buttons) << s.message;
    }
    EXPECT_TRUE(cursor_hidden);
    plat_post_message(WM_NCMOUSEMOVE);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(cursor_hidden);

    // While the chat line is typed into, the mouse is left alone.
    chat_typing = true;
    plat_post_message(WM_MOUSEMOVE, 0, plat_make_lparam(0, 0));
    plat_post_message(WM_LBUTTONDOWN);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(mouse_state.x, 320);
    EXPECT_EQ(mouse_state.buttons, MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOUBLE);
    chat_typing = false;

    // SDL motion arrives the same way.
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 1279;
    e.motion.y = 0;
    SDL_PushEvent(&e);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(mouse_state.x, 639);
    EXPECT_EQ(mouse_state.y, 0);
}

TEST_F(Window, KeysAndCharacters)
{
    // A plain F10 never reaches the default procedure; other keys are dispatched.
    plat_post_message(WM_KEYDOWN, VK_F10, 1);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(any_key_pressed);
    EXPECT_EQ(window_default_proc_count(WM_KEYDOWN), 0);
    plat_post_message(WM_KEYDOWN, 'A', 1);
    plat_post_message(WM_KEYUP, 'A', 1);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(window_default_proc_count(WM_KEYDOWN), 1);
    EXPECT_EQ(window_default_proc_count(WM_KEYUP), 0);

    // Capture on: 40 characters typed, 31 kept; control keys become characters.
    char_capture_on();
    for (int i = 0; i < 40; ++i)
        plat_post_message(WM_CHAR, uintptr_t('a' + i % 26), 1);
    EXPECT_TRUE(pump_all());
    std::string got;
    while (char c = char_ring_get())
        got += c;
    EXPECT_EQ(got.size(), 31u);
    EXPECT_EQ(got.substr(0, 3), "abc");
    plat_post_message(WM_KEYDOWN, VK_BACK, 1);
    plat_post_message(WM_KEYDOWN, VK_RETURN, 1);
    plat_post_message(WM_KEYDOWN, 'Q', 1);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(char_ring_get(), 8);
    EXPECT_EQ(char_ring_get(), 13);
    EXPECT_EQ(char_ring_get(), 0);
    EXPECT_EQ(window_default_proc_count(WM_KEYDOWN), 1);  // not dispatched while capturing

    // SDL text input arrives while capture is on, not after.
    SDL_Event t{};
    t.type = SDL_TEXTINPUT;
    std::strcpy(t.text.text, "hi");
    SDL_PushEvent(&t);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(char_ring_get(), 'h');
    EXPECT_EQ(char_ring_get(), 'i');
    char_capture_off();
    EXPECT_TRUE(pump_all());
    SDL_PushEvent(&t);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(char_ring_get(), 0);
}

TEST_F(Window, PumpStopsAfterDispatchingAnOtherMessage)
{
    plat_post_message(WM_MOUSEMOVE, 0, plat_make_lparam(10, 10));
    plat_post_message(WM_PAINT);
    plat_post_message(WM_MOUSEMOVE, 0, plat_make_lparam(20, 20));
    EXPECT_TRUE(pump_messages());
    EXPECT_EQ(mouse_state.x, 10);
    EXPECT_EQ(window_default_proc_count(WM_PAINT), 1);
    EXPECT_EQ(plat_queue_size(), 1);
    EXPECT_TRUE(pump_messages());
    EXPECT_EQ(mouse_state.x, 20);
}

TEST_F(Window, ActivationAndScreenSaver)
{
    EXPECT_EQ(activation_skip, 1);
    plat_post_message(WM_ACTIVATEAPP, 0);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(app_active);
    EXPECT_EQ(activation_skip, 0);
    plat_post_message(WM_ACTIVATEAPP, 1);
    plat_post_message(WM_ACTIVATE, WA_CLICKACTIVE);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(app_active);
    // Losing the focus gives up the devices: a held key reads released.
    plat_key_set(0x1E, true);
    plat_post_message(WM_KILLFOCUS);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(plat_key_down(0x1E));
    plat_post_message(WM_SYSCOMMAND, SC_SCREENSAVE);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(app_active);
    EXPECT_EQ(window_default_proc_count(WM_SYSCOMMAND), 1);
}

TEST_F(Window, GlideModeClosesAndReopensOnActivation)
{
    glide_recorder_install();
    board_found = true;
    glide_active = true;
    glide_open_close(1);
    ASSERT_EQ(glide_device_open, 1);
    glide_calls_clear();
    activation_skip = 0;
    plat_post_message(WM_ACTIVATEAPP, 0);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(window_minimised());
    EXPECT_EQ(glide_device_open, 0);
    plat_post_message(WM_ACTIVATEAPP, 1);
    EXPECT_TRUE(pump_all());
    EXPECT_FALSE(window_minimised());
    EXPECT_EQ(glide_device_open, 1);
    EXPECT_EQ(glide_calls_named("grGlideShutdown").size(), 1u);
    EXPECT_EQ(glide_calls_named("grGlideInit").size(), 1u);
    // Not after the shutdown began.
    glide_calls_clear();
    shutdown_done = true;
    plat_post_message(WM_ACTIVATEAPP, 0);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(glide_calls().empty());
    EXPECT_EQ(glide_device_open, 1);
    shutdown_done = false;
    glide_open_close(2);
    glide_active = false;
    glide_recorder_uninstall();
}

TEST_F(Window, DisplayChangeSetsUpVideoAgainOrQuits)
{
    plat_post_message(WM_DISPLAYCHANGE);
    EXPECT_TRUE(pump_all());
    EXPECT_TRUE(video_primary_exists());
    EXPECT_EQ(error_code_count(), 0);

    plat_video_fail(PV_CREATE, true);
    plat_post_message(WM_DISPLAYCHANGE);
    EXPECT_FALSE(pump_all());
    EXPECT_EQ(quit_exit_code(), -1);
    ASSERT_EQ(error_code_count(), 2);
    EXPECT_EQ(error_code_at(0), 1501);
    EXPECT_EQ(error_code_at(1), 1100);
    EXPECT_FALSE(video_ddraw_exists());
    // Without a display object the message is ignored.
    plat_post_message(WM_DISPLAYCHANGE);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(error_code_count(), 2);
}

// A stored place off every display is moved so that the window's title area (64 px down and
// across) is on one; a place where it already is, on any display, is kept.
TEST(WindowKeepOnDisplays, TheTitleAreaStaysOnADisplay)
{
    const std::vector<plat_rect> one = {{0, 0, 1024, 768}};
    // Two side by side, the second lower and smaller.
    const std::vector<plat_rect> two = {{0, 0, 1920, 1080}, {1920, 200, 3200, 1224}};
    struct keep_case {
        const char* label;
        const std::vector<plat_rect>* displays;
        int x, y, w, h;
        int want_x, want_y;
    } cases[] = {
        {"on the display", &one, 100, 50, 656, 519, 100, 50},
        {"far left", &one, -5000, 100, 656, 519, 64 - 656, 100},
        {"far right and below", &one, 5000, 5000, 656, 519, 1024 - 64, 768 - 64},
        {"title above the top", &one, 10, -30, 656, 519, 10, 0},
        {"mostly off at the left, 64 px on", &one, 64 - 656, 0, 656, 519, 64 - 656, 0},
        {"63 px on at the right", &one, 1024 - 63, 0, 656, 519, 1024 - 64, 0},
        {"narrower than 64 px", &one, 2000, 10, 40, 30, 1024 - 40, 10},
        {"on the second display", &two, 2500, 600, 656, 519, 2500, 600},
        {"above the second display, in the gap", &two, 2500, 100, 656, 519, 2500, 200},
        {"past every display: onto the first", &two, 9000, 700, 656, 519, 1920 - 64, 700},
        {"no display known", nullptr, -5000, -5000, 656, 519, -5000, -5000},
    };
    const std::vector<plat_rect> none;
    for (const keep_case& c : cases) {
        int x = c.x, y = c.y;
        plat_window_keep_on_displays(&x, &y, c.w, c.h, c.displays ? *c.displays : none);
        EXPECT_EQ(x, c.want_x) << c.label;
        EXPECT_EQ(y, c.want_y) << c.label;
    }
}

// The window placed from a stored place off the screen opens with its title area on the display.
TEST_F(Window, AStoredPlaceOffTheScreenOpensOnTheDisplay)
{
    SDL_Rect display{};
    ASSERT_EQ(SDL_GetDisplayBounds(0, &display), 0);
    ASSERT_TRUE(plat_window_set_rect(-5000, display.h + 3000, 656, 519));
    plat_rect r;
    ASSERT_TRUE(plat_window_rect(&r));
    EXPECT_GE(r.right, display.x + 64);
    EXPECT_GE(r.top, display.y);
    EXPECT_LE(r.top + 64, display.y + display.h);
}

TEST_F(Window, MovesSaveThePlacement)
{
    ASSERT_TRUE(plat_window_set_rect(70, 90, 700, 500));
    plat_post_message(WM_MOVE);
    EXPECT_TRUE(pump_all());
    EXPECT_EQ(saved_window_rect.left, 70);
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(WindowX, 70);
    EXPECT_EQ(WindowY, 90);
    EXPECT_EQ(WindowW, 700);

    // Maximised: only "Maximized" is stored; the normal placement stays.
    plat_window_show(PLAT_SHOW_MAXIMIZED);
    ASSERT_TRUE(plat_window_set_rect(0, 0, 1024, 768));
    plat_post_message(WM_SIZE, SIZE_MAXIMIZED, plat_make_lparam(1024, 768));
    EXPECT_TRUE(pump_all());
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_TRUE(Maximized);
    EXPECT_EQ(WindowX, 70);
    EXPECT_EQ(WindowW, 700);
    EXPECT_EQ(saved_window_rect.left, 70);

    // Alt+F3 restores the window first, then gives it a client area of 640x480 and saves that.
    alt_key(VK_F3);
    EXPECT_TRUE(pump_all());
    plat_rect c;
    ASSERT_TRUE(window_get_client_rect(&c));
    EXPECT_EQ(c.right, 640);
    EXPECT_EQ(c.bottom, 480);
    plat_rect w;
    ASSERT_TRUE(window_get_rect(&w));
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_FALSE(Maximized);
    EXPECT_EQ(WindowW, w.right - w.left);
    EXPECT_EQ(WindowH, w.bottom - w.top);
}

TEST_F(Window, NormalSizeWithoutAWindowRectangleAdds1018)
{
    plat_video_detach();
    plat_window_destroy();
    alt_key(VK_F3);
    EXPECT_TRUE(pump_all());
    ASSERT_EQ(error_code_count(), 1);
    EXPECT_EQ(error_code_at(0), 1018);
    EXPECT_EQ(status_texts(), "Normal size|");
}

TEST(WindowNoSetUp, CreationFailuresAddTheirCodes)
{
    struct {
        bool fail_register, fail_create;
        int code;
    } cases[] = {{true, false, 1000}, {false, true, 1001}};
    for (const auto& c : cases) {
        error_codes_clear();
        plat_window_fail_register(c.fail_register);
        plat_window_fail_create(c.fail_create);
        EXPECT_EQ(game_window(1), 0);
        ASSERT_EQ(error_code_count(), 1);
        EXPECT_EQ(error_code_at(0), c.code);
        EXPECT_FALSE(plat_window_exists());
        game_window(2);
    }
    plat_window_fail_register(false);
    plat_window_fail_create(false);
}

} // namespace
