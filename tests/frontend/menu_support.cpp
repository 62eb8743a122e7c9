/*
 * Steps the real menu code frame by frame on a fake clock, so tests run without waiting. SetUp
 * brings up pack, window, video and world in that order, and TearDown releases the first three in
 * reverse. The input helpers write the shared key and mouse state, then call frame(), which moves
 * the clock before running the menus. choose() combines settle(), selected() and press().
 */
#include "tests/frontend/menu_support.h"
#include "tests/support/golden.h"

#include "core/core.h"
#include "pack/pack.h"
#include "platform/input.h"
#include "shell/charring.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

void MenuHarness::SetUp()
{
    setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
    setenv("XDG_DATA_HOME", config.path().c_str(), 1);
    setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
    plat_clock_use_fake(true);
    plat_clock_set(100000);
    plat_keys_clear();
    mouse_state = mouse_state_record{320, 470, 0};
    any_key_pressed = false;
    cursor_hidden = true;
    char_capture_off();
    game_flags = GAME_FLAG_FRONT_END;
    sim_suspend = 0;
    // A failed ASSERT leaves SetUp at once and gtest skips the test body, but TearDown still runs.
    ASSERT_EQ(pack_open_close(1), 1) << "the demo pack of this build";
    ASSERT_EQ(game_window(1), 1);
    ASSERT_EQ(video_startup_shutdown(1), 1);
    ASSERT_EQ(world_start(nullptr), 1);
    frontend_reset();
}

void MenuHarness::TearDown()
{
    frontend_reset();
    video_startup_shutdown(2);
    game_window(2);
    pack_open_close(2);
    plat_clock_use_fake(false);
}

int MenuHarness::frame(uint32_t ms)
{
    plat_clock_advance(ms);
    return menu_frame(0);
}

void MenuHarness::press(uint8_t dik)
{
    plat_key_set(dik, true);
    any_key_pressed = true;
    frame();
    plat_key_set(dik, false);
    frame();
}

void MenuHarness::click(int32_t x, int32_t y, int button)
{
    const uint32_t bit = button == 0 ? MOUSE_LEFT_DOWN : MOUSE_RIGHT_DOWN;
    mouse_state.x = x;
    mouse_state.y = y;
    // Only this button's bit changes, so the other button keeps its state through the click.
    mouse_state.buttons |= bit;
    frame();
    mouse_state.buttons &= ~bit;
    frame();
}

void MenuHarness::move_mouse(int32_t x, int32_t y)
{
    mouse_state.x = x;
    mouse_state.y = y;
    frame();
}


void MenuHarness::settle(int limit)
{
    // A menu already at rest costs no frame; the default 200 frames of 16 ms allow 3.2 s of fake
    // time. Running out is a non-fatal failure, so the caller carries on.
    for (int i = 0; i < limit; ++i) {
        if (!menu_transition.active && menu_page_shown == menu_page_wanted && !menu_deferred_action)
            return;
        frame();
    }
    ADD_FAILURE() << "the menus did not settle";
}

int MenuHarness::selected() const
{
    if (menu_page_shown >= MENU_PAGES)
        return 0;
    const menu_page& pg = menu_sets[menu_set][menu_page_shown];
    int n = 0;
    for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
        if (pg.items[i].selected)
            n = i + 1;
    return n;
}

void MenuHarness::choose(const char* label)
{
    settle();
    ASSERT_LT(menu_page_shown, MENU_PAGES);
    const menu_page& pg = menu_sets[menu_set][menu_page_shown];
    int want = -1;
    // If labels repeat, the last match wins.
    for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
        if (std::strcmp(pg.items[i].label, label) == 0)
            want = i + 1;
    ASSERT_GT(want, 0) << "no item \"" << label << "\" on page " << int(menu_page_shown);
    // One key press per step: from item 1 to item 3 takes two DOWN presses. With nothing selected,
    // selected() is 0, so it starts with DOWN. The guard stops a selection that never arrives.
    for (int guard = 0; guard < 20 && selected() != want; ++guard)
        press(selected() > want ? DIK_UP : DIK_DOWN);
    ASSERT_EQ(selected(), want) << label;
    press(DIK_RETURN);
    settle();
}

std::vector<uint16_t> MenuHarness::picture()
{
    std::vector<uint16_t> out(640 * 480);
    // A failed lock yields an all-zero picture.
    uint8_t* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!p)
        return out;
    // Rows are copied singly because screen_pitch may exceed the 1280 bytes of 640 16-bit pixels.
    for (int y = 0; y < 480; ++y)
        std::memcpy(&out[size_t(y) * 640], p + size_t(y) * screen_pitch, 1280);
    screen_unlock(SURFACE_DRAW);
    return out;
}


void expect_golden(const std::vector<uint16_t>& picture, const std::string& name)
{
    expect_golden_picture(picture, MD_SOURCE_DIR "/tests/frontend/golden", name);
}
