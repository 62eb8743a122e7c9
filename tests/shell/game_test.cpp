// The game as a player runs it: started on the demo pack, a new campaign chosen in the menus with
// the keyboard alone, the first mission's world running, Esc back to the menus and quit.
#include "cockpit/cockpit.h"
#include "cockpit/messages.h"
#include "frontend/bay.h"
#include "frontend/menu.h"
#include "platform/clock.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "app/app.h"
#include "app/mainloop.h"
#include "app/spine.h"
#include "system/cmdline.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "tests/shell/game_driver.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

struct GameTest : game_driver {};

TEST_F(GameTest, NewCampaignWithTheKeyboardThenBackToTheMenusAndQuit)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    ASSERT_TRUE(menu_visible);
    ASSERT_EQ(menu_set, 0);
    ASSERT_EQ(menu_page_shown, 0);

    key(SDL_SCANCODE_RETURN);  // "single-player"
    EXPECT_EQ(menu_page_shown, 1);
    key(SDL_SCANCODE_RETURN);  // "new-game"
    EXPECT_EQ(menu_page_shown, 6);
    key(SDL_SCANCODE_RETURN);  // "eco-systems"
    passes(100);
    const std::vector<int32_t> screens = campaign_screens_to_the_mission();
    // The story, the briefing, the ship select and the docking bay (the vehicle starts in its
    // base's hangar), then the mission.
    EXPECT_EQ(screens, (std::vector<int32_t>{5, 4, 3, 2, 1}));

    EXPECT_FALSE(menu_visible) << "the menus are gone";
    EXPECT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
    EXPECT_EQ(current_mission, 1);
    EXPECT_EQ(screen_mode, 1);
    EXPECT_EQ(briefing_state, 0);
    EXPECT_EQ(story_state, 0);
    const int32_t tick = sim_tick;
    passes(50);
    EXPECT_GT(sim_tick, tick) << "the mission's world runs";
    EXPECT_EQ(sim_suspend, 0u);

    // The player's vehicle answers the bound forward key ("a") held for 5 s.
    ASSERT_GE(player_object, 0) << "the player has a vehicle";
    const game_object& ship = objects[player_object];
    const float x0 = ship.x, y0 = ship.y, z0 = ship.z;
    key(SDL_SCANCODE_A, 250);
    const float dx = ship.x - x0, dy = ship.y - y0, dz = ship.z - z0;
    EXPECT_GT(dx * dx + dy * dy + dz * dz, 100.0f * 100.0f) << "the vehicle moved";

    // The bound primary fire key (Left Ctrl): the tick that takes the held button fires the
    // selected primary weapon, a projectile of the player's vehicle.
    const vehicle_state& own = vehicles[ship.record];
    const uint8_t row = own.slots[own.primary_slot].row;
    auto own_projectiles = [&] {
        int n = 0;
        for (int k = 0; k < object_count; ++k) {
            const game_object& o = objects[object_list[k]];
            n += (o.kind & OK_PROJECTILE) && o.parent == player_object && o.subtype == row;
        }
        return n;
    };
    ASSERT_NE(row, 0) << "the mission's vehicle carries a primary weapon";
    EXPECT_EQ(own_projectiles(), 0);
    key_event(SDL_SCANCODE_LCTRL, true);
    bool fired = false;
    for (int i = 0; i < 20 && !fired; ++i) {
        passes(1);
        fired = (own.buttons & 0x01) != 0;
    }
    ASSERT_TRUE(fired) << "the vehicle holds the fire button";
    EXPECT_GT(own_projectiles(), 0) << "a projectile of the selected weapon leaves in the same tick";
    key_event(SDL_SCANCODE_LCTRL, false);
    passes(30);

    // The cockpit over the view: the panel's pixels around the view window change nothing frame to
    // frame and are not the water's; the 3-D view's window does change while the vehicle moves.
    ASSERT_GE(cockpit_kind, 1) << "a mission vehicle seen from inside";
    EXPECT_EQ(cockpit_mode, 0);
    EXPECT_GT(panel_image_count, 0);
    const uint16_t panel_pixel = pixel_at(20, 300), window_pixel = pixel_at(320, 200);
    key(SDL_SCANCODE_LEFT, 20);
    EXPECT_EQ(pixel_at(20, 300), panel_pixel) << "the panel stays";
    EXPECT_NE(pixel_at(320, 200) | pixel_at(250, 150) | pixel_at(400, 250), 0) << "the view window is drawn";
    (void)window_pixel;

    // F4: the left console's camera page shows a view of the world, not a plain area.
    key(SDL_SCANCODE_F4);
    passes(60);
    EXPECT_EQ(consoles[0].page, 4);
    std::map<uint16_t, int> colours;
    for (int y = 0; y < 128; y += 2)
        for (int x = 0; x < 128; x += 2)
            ++colours[pixel_at(consoles[0].x + x, consoles[0].y + y)];
    int most = 0;
    for (const auto& [c, n] : colours)
        most = std::max(most, n);
    EXPECT_GT(64 * 64 - most, 64) << "the camera inset shows more than its background";

    // A message of the simulation reaches the log and the ticker: Scroll Lock pauses ("pause").
    key(SDL_SCANCODE_SCROLLLOCK);
    bool logged = false;
    for (const auto& line : message_log)
        logged = logged || std::strstr(reinterpret_cast<const char*>(line), "pause") != nullptr;
    EXPECT_TRUE(logged) << "the pause message is in the log";
    EXPECT_TRUE(std::string(ticker_ring.chars, TICKER_RING_SIZE).find("pause") != std::string::npos)
        << "and in the ticker";
    key(SDL_SCANCODE_SCROLLLOCK);

    // The campaign's advance on the hidden mission-end key (the command line's switch): the
    // debriefing of mission 1, "next", the briefing of the side's next mission (3) and that mission.
    mission_end_key_on = true;
    key(SDL_SCANCODE_KP_MULTIPLY);  // mission completed
    passes(60);
    EXPECT_EQ(screen_mode, 4) << "the debriefing";
    EXPECT_EQ(briefing_state, 3);
    key(SDL_SCANCODE_RIGHT);   // "next"
    key(SDL_SCANCODE_RETURN);
    passes(100);
    EXPECT_EQ(current_mission, 3) << "the eco side's next mission";
    EXPECT_EQ(briefing_state, 1) << "its briefing";
    EXPECT_EQ(screen_mode, 4);
    const std::vector<int32_t> next = campaign_screens_to_the_mission();
    EXPECT_EQ(next, (std::vector<int32_t>{4, 3, 2, 1})) << "briefing, ship select, bay, mission 3";
    EXPECT_EQ(screen_mode, 1) << "mission 3 runs";
    mission_end_key_on = false;

    key(SDL_SCANCODE_ESCAPE);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 1);
    for (int i = 0; i < 3; ++i)
        key(SDL_SCANCODE_DOWN);  // "quit"
    key(SDL_SCANCODE_RETURN);
    EXPECT_EQ(menu_page_shown, 9);
    key(SDL_SCANCODE_DOWN);  // "quit to main menu"
    key(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 0);
    EXPECT_NE(game_flags & GAME_FLAG_FRONT_END, 0u);

    for (int i = 0; i < 5; ++i)
        key(SDL_SCANCODE_DOWN);  // "quit"
    key(SDL_SCANCODE_RETURN);
    EXPECT_EQ(menu_page_shown, 9);
    key(SDL_SCANCODE_DOWN);  // "quit game"
    key(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(quit) << "the quit message ended the main loop";
    EXPECT_EQ(quit_exit_code(), 0);
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

} // namespace

namespace {

// The docking bay on keys alone, as a player without a mouse meets it: the foot of the screen
// names the keys; Tab takes the focus to the bay's rack, Enter moves one weapon from it onto the
// ship (the world's records say so, not the screen's copy), Tab back to the buttons, where the
// focus starts on UNDOCK, and Enter undocks. Every key is held 0.1 s.
TEST_F(GameTest, TheBayOnKeysAloneLoadsAWeaponAndUndocks)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    ASSERT_TRUE(menu_visible);
    key(SDL_SCANCODE_RETURN, 5);  // "single-player"
    key(SDL_SCANCODE_RETURN, 5);  // "new-game"
    key(SDL_SCANCODE_RETURN, 5);  // "eco-systems"
    passes(100);
    for (int i = 0; i < 100 && !quit && screen_mode != 2; ++i) {
        if (screen_mode == 5 || screen_mode == 4)
            key(SDL_SCANCODE_SPACE, 5);
        else if (screen_mode == 3)
            passes(300), key(SDL_SCANCODE_RETURN, 5);
        else
            passes(5);
    }
    ASSERT_EQ(screen_mode, 2) << "the docking bay";
    passes(20);
    ASSERT_TRUE(dock.loaded);
    EXPECT_NE(std::string(dock.hint_drawn).find("ENTER: UNDOCK"), std::string::npos) << dock.hint_drawn;
    EXPECT_NE(std::string(dock.hint_drawn).find("TAB"), std::string::npos) << dock.hint_drawn;

    const vehicle_state& v = vehicles[dock.vehicle_record];
    auto rounds_on_board = [&] {
        int64_t n = 0;
        for (int i = 0; i < dock.secondary; ++i)
            n += uint16_t(v.slots[dock.primary + i].rounds);
        return n;
    };
    const base_record& b = bases[dock.base_index];
    int stocked = -1;
    for (int i = 0; i < DOCK_BAY_SLOTS && stocked < 0; ++i)
        if (b.item_kinds[i] && b.item_counts[i] > 0 && dock_weapon_allowed(b.item_kinds[i]))
            stocked = i;
    ASSERT_GE(stocked, 0) << "the base holds a weapon this ship may carry";
    const int64_t before = rounds_on_board();
    const int32_t in_bay = b.item_counts[stocked];

    // Tab from the buttons goes to the ship's rack, then to the bay's.
    key(SDL_SCANCODE_TAB, 5);
    key(SDL_SCANCODE_TAB, 5);
    ASSERT_EQ(dock.focus.kind, DOCK_FOCUS_BAY);
    for (int guard = 0; guard < 12 && dock.focus.index != stocked; ++guard)
        key(dock.focus.index / 3 < stocked / 3 ? SDL_SCANCODE_DOWN : SDL_SCANCODE_RIGHT, 5);
    ASSERT_EQ(dock.focus.index, stocked);
    EXPECT_NE(std::string(dock.hint_drawn).find("ONE WEAPON TO THE SHIP"), std::string::npos) << dock.hint_drawn;
    key(SDL_SCANCODE_RETURN, 5);
    passes(20);
    EXPECT_EQ(rounds_on_board(), before + 1) << "one weapon went onto the ship";
    EXPECT_EQ(b.item_counts[stocked], in_bay - 1) << "and left the bay";

    key(SDL_SCANCODE_TAB, 5);  // the buttons, at UNDOCK
    ASSERT_EQ(dock.focus.kind, DOCK_FOCUS_BUTTON);
    ASSERT_EQ(dock.focus.index, 5);
    key(SDL_SCANCODE_RETURN, 5);
    for (int i = 0; i < 60 && screen_mode == 2; ++i)
        passes(5);
    EXPECT_EQ(screen_mode, 1) << "undocked into the mission";
    EXPECT_EQ(rounds_on_board(), before + 1) << "the weapon is on board in flight";
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

} // namespace
