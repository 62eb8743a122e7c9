// The menu pages driven like a player: keys, clicks, the idle attract mode, deferred actions,
// page transitions and the frame's pictures.
#include "tests/frontend/menu_support.h"

#include "frontend/menu_assets.h"
#include "pack/pack.h"
#include "platform/input.h"
#include "shell/settings.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "tests/support/fake_clock.h"

#include <cstdlib>
#include <cstring>

namespace {

using MenuNav = MenuHarness;

int count_of(const std::vector<uint32_t>& v, uint32_t id)
{
    int n = 0;
    for (uint32_t x : v)
        n += x == id;
    return n;
}

TEST_F(MenuNav, OptionsDisplayAndBackWithTheKeyboard)
{
    ASSERT_EQ(frame(), 1) << "the menu assets load from the demo pack";
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_EQ(selected(), 1) << "\"single-player\" starts selected";
    choose("options");
    EXPECT_EQ(menu_page_shown, 3);
    choose("display");
    EXPECT_EQ(menu_page_shown, 10);
    EXPECT_EQ(menu_sets[0][10].parent, 3);
    heard.clear();
    press(DIK_ESCAPE);
    settle();
    EXPECT_EQ(menu_page_shown, 3);
    EXPECT_EQ(count_of(heard.of(sound_screen::menu), MENU_SOUND_BACK), 1);
    press(DIK_ESCAPE);
    settle();
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_EQ(selected(), 1) << "a page entered away from the mouse selects its first item";
    press(DIK_ESCAPE);
    settle();
    EXPECT_EQ(menu_page_shown, 0) << "back does nothing on the main page";
    EXPECT_TRUE(menu_visible);
}

// Key navigation on the main page: "multiplayer" (item 2) is disabled without network play.
TEST_F(MenuNav, KeysSkipDisabledItemsAndDoNotWrap)
{
    ASSERT_EQ(frame(), 1);
    ASSERT_TRUE(menu_sets[0][0].items[1].disabled);
    struct step {
        uint8_t key;
        int selected_after;
    };
    const step steps[] = {
        {DIK_UP, 1},   // the first item: nothing above
        {DIK_DOWN, 3}, // over the disabled item
        {DIK_UP, 1},
        {DIK_DOWN, 3}, {DIK_DOWN, 4}, {DIK_DOWN, 5}, {DIK_DOWN, 6},
        {DIK_DOWN, 6}, // the last item: no wrap
    };
    for (const step& s : steps) {
        press(s.key);
        EXPECT_EQ(selected(), s.selected_after) << "key " << int(s.key);
    }
}

TEST_F(MenuNav, TheMouseSelectsAndAwayFromItemsKeysPickTheEnds)
{
    ASSERT_EQ(frame(), 1);
    int32_t x, y;
    menu_item_box(menu_sets[0][0], 3, &x, &y);
    move_mouse(x + 5, y + 5);
    EXPECT_EQ(selected(), 4);
    move_mouse(5, 5);
    EXPECT_EQ(selected(), 0) << "the mouse left every item";
    press(DIK_DOWN);
    EXPECT_EQ(selected(), 6) << "down with nothing selected selects the last item";
    move_mouse(6, 6);
    press(DIK_UP);
    EXPECT_EQ(selected(), 1) << "up with nothing selected selects the first item";
}

TEST_F(MenuNav, ADisabledItemIsNeverActivatedByAClick)
{
    ASSERT_EQ(frame(), 1);
    int32_t x, y;
    menu_item_box(menu_sets[0][0], 1, &x, &y);
    click(x + 5, y + 5);
    settle();
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_EQ(menu_page_wanted, 0);
    menu_item_box(menu_sets[0][0], 3, &x, &y);
    click(x + 5, y + 5);
    settle();
    EXPECT_EQ(menu_page_shown, 3) << "a click on \"options\" opens it";
    click(100, 100, 1);
    settle();
    EXPECT_EQ(menu_page_shown, 0) << "a right click goes back";
}

TEST_F(MenuNav, TransitionSwitchesPagesHalfWayAndSwallowsKeys)
{
    ASSERT_EQ(frame(), 1);
    choose("options");
    plat_key_set(DIK_RETURN, true);
    frame();
    plat_key_set(DIK_RETURN, false);
    ASSERT_EQ(menu_page_wanted, 10) << "\"display\" is the first item of the options page";
    frame(0);
    EXPECT_TRUE(menu_transition.active);
    EXPECT_EQ(menu_page_shown, 3);
    frame(15 * 15);
    EXPECT_EQ(menu_page_shown, 3) << "step 15: still the old page";
    press(DIK_DOWN);
    frame(15);
    EXPECT_EQ(menu_page_shown, 10) << "step 16 shows the new page";
    frame(16 * 15);
    EXPECT_FALSE(menu_transition.active);
    EXPECT_EQ(selected(), 1) << "the key pressed during the transition did nothing";
}

TEST_F(MenuNav, IdleForThirtySecondsStartsTheAttractModeAndAKeyEndsIt)
{
    ASSERT_EQ(frame(), 1);
    frame(0);  // the page's first frame counts as activity: the idle time starts here
    for (int i = 0; i < 30000 / 500; ++i)
        frame(500);
    EXPECT_FALSE(attract_mode) << "exactly 30 s is not yet idle";
    frame(500);
    EXPECT_TRUE(attract_mode);
    EXPECT_TRUE(menu_idle_attract);
    heard.clear();
    press(DIK_DOWN);
    EXPECT_FALSE(attract_mode);
    EXPECT_EQ(count_of(heard.of(sound_screen::menu), MENU_SOUND_MOVE), 1);
    EXPECT_EQ(selected(), 1) << "the key that ends the attract mode does not move the selection";
}

// The pointer moved off the items (nothing selected) before the attract mode: the key that ends
// it leaves the first item selected, and Enter opens it.
TEST_F(MenuNav, AfterTheAttractModeAnItemIsSelectedForEnter)
{
    ASSERT_EQ(frame(), 1);
    move_mouse(5, 5);
    ASSERT_EQ(selected(), 0);
    frame(0);
    for (int i = 0; i <= 30000 / 500; ++i)
        frame(500);
    ASSERT_TRUE(attract_mode);
    press(DIK_LEFT);
    ASSERT_FALSE(attract_mode);
    EXPECT_EQ(selected(), 1) << "the first item";
    press(DIK_RETURN);
    settle();
    EXPECT_EQ(menu_page_shown, menu_sets[0][0].items[0].target) << "Enter opens it";
}

// The save page opens on its first slot, not on the slot under the resting pointer, and later on
// the slot the keys chose there last.
TEST_F(MenuNav, TheSavePageOpensOnTheFirstSlotOrTheKeysLastChoice)
{
    constexpr uint8_t PAGE_SAVE = 27;
    ASSERT_EQ(frame(), 1);
    int32_t x, y;
    menu_item_box(menu_sets[0][PAGE_SAVE], 6, &x, &y);
    move_mouse(x + 5, y + 5);  // where slot 7 will be
    frame();
    auto open_save_page = [&] {
        menu_page_wanted = PAGE_SAVE;
        settle();
        frame();
    };
    open_save_page();
    ASSERT_EQ(menu_page_shown, PAGE_SAVE);
    EXPECT_EQ(selected(), 1) << "the first slot, not the one under the resting pointer";
    press(DIK_DOWN);
    press(DIK_DOWN);
    EXPECT_EQ(selected(), 3);
    menu_page_wanted = 0;
    settle();
    open_save_page();
    EXPECT_EQ(selected(), 3) << "the slot the keys chose last";
    move_mouse(x + 6, y + 6);
    EXPECT_EQ(selected(), 7) << "the pointer moved selects";
}

TEST_F(MenuNav, ActivityKeepsTheMenuAwake)
{
    ASSERT_EQ(frame(), 1);
    for (int i = 0; i < 100; ++i) {
        frame(500);
        if (i % 40 == 39)
            press(i % 80 == 39 ? DIK_DOWN : DIK_UP);
    }
    EXPECT_FALSE(attract_mode);
}

TEST_F(MenuNav, ANewCampaignStartsOneFrameAfterItsItemWithItsMessageShown)
{
    ASSERT_EQ(frame(), 1);
    choose("single-player");
    choose("new-game");
    ASSERT_EQ(menu_page_shown, 6);
    plat_key_set(DIK_RETURN, true);
    frame();
    plat_key_set(DIK_RETURN, false);
    EXPECT_EQ(menu_deferred_action, 1);
    EXPECT_EQ(briefing_state, 0) << "not in the frame of the activation";
    frame();
    EXPECT_EQ(menu_deferred_action, 0);
    EXPECT_EQ(briefing_state, 1);
    EXPECT_EQ(story_state, 1);
    EXPECT_TRUE(ship_select_pending);
    EXPECT_EQ(player_side, 1) << "\"eco-systems\" was chosen";
    EXPECT_EQ(current_mission, 1);
    EXPECT_EQ(current_level, 3);
    EXPECT_EQ(game_flags & GAME_FLAG_FRONT_END, 0u);
    EXPECT_FALSE(menu_visible);
    EXPECT_EQ(menu_set, 1);
    EXPECT_STREQ(menu_sets[1][0].items[0].label, "load/save");
}

TEST_F(MenuNav, EscapeInAGameOpensTheInGameMenuAndItsBackClosesIt)
{
    ASSERT_EQ(frame(), 1);
    start_single_player(0);
    briefing_state = story_state = 0;
    sim_suspend = 0;
    frame();
    EXPECT_FALSE(menu_visible);
    press(DIK_ESCAPE);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 1);
    settle();
    frame();
    EXPECT_EQ(menu_page_shown, 0);
    press(DIK_ESCAPE);
    EXPECT_FALSE(menu_visible) << "back on the in-game page 0 closes the menu";
    press(DIK_ESCAPE);
    settle();
    choose("quit");
    choose("quit to main menu");
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 0);
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_NE(game_flags & GAME_FLAG_FRONT_END, 0u);
}

// A side picture as the pack holds it (its own bytes, read straight from the pack).
std::vector<uint16_t> side_picture(const char* name)
{
    std::vector<uint16_t> pic(144 * 480);
    if (pack_file_size(name) != pic.size() * 2 || pack_read(name, pic.data(), uint32_t(pic.size() * 2)) != pic.size() * 2)
        return {};
    return pic;
}

TEST_F(MenuNav, TheInGameLoadSavePageShowsItsOwnTitle)
{
    ASSERT_EQ(frame(), 1);
    start_single_player(0);
    briefing_state = story_state = 0;
    sim_suspend = 0;
    frame();
    press(DIK_ESCAPE);
    settle();
    choose("load/save");
    frame();
    ASSERT_EQ(menu_set, 1);
    ASSERT_EQ(menu_page_shown, 1);
    const std::vector<uint16_t> shown = picture();
    const std::vector<uint16_t> own = side_picture("main0022.565"), single = side_picture("main0001.565");
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(single.empty());
    // Where the two titles differ, the side picture's place (x 20-163) shows the load/save one.
    size_t differ = 0, as_own = 0, as_single = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 144; ++x) {
            const size_t i = size_t(y) * 144 + size_t(x);
            if (own[i] == single[i])
                continue;
            ++differ;
            const uint16_t px = shown[size_t(y) * 640 + size_t(20 + x)];
            as_own += px == own[i];
            as_single += px == single[i];
        }
    ASSERT_GT(differ, 100u);
    EXPECT_GT(as_own, differ * 9 / 10);
    EXPECT_LT(as_single, differ / 10);
}

TEST_F(MenuNav, QuitGamePostsTheQuitMessage)
{
    ASSERT_EQ(frame(), 1);
    const int before = quit_request_count();
    choose("quit");
    choose("quit game");
    EXPECT_EQ(quit_request_count(), before + 1);
    EXPECT_EQ(quit_request_code(), 0);
}

// Golden pictures with the full backdrop (nothing of the 3-D world behind the menu).
// The music page: its play order is drawn below the "track-list" label, not over it; the track
// list of a drive without an audio CD says so. Over the full backdrop, redrawn every frame.
TEST_F(MenuNav, PlayOrderLeavesTheTrackListLabelAndNoCdIsSaid)
{
    menu_backdrop = true;
    ASSERT_EQ(frame(), 1);
    choose("options");
    choose("sound");
    choose("assign-tracks");
    settle();
    ASSERT_EQ(menu_page_shown, 15);
    // The same moment (the label blinks) with the default order of 8 tracks and with none.
    frame(0);
    const std::vector<uint16_t> with_order = picture();
    const uint8_t kept = TrackNums;
    TrackNums = 0;
    frame(0);
    const std::vector<uint16_t> without = picture();
    TrackNums = kept;
    int label_changed = 0, order_drawn = 0;
    for (int y = 50; y < 90; ++y)
        for (int x = 190; x < 400; ++x)
            label_changed += with_order[size_t(y) * 640 + size_t(x)] != without[size_t(y) * 640 + size_t(x)];
    for (int y = 90; y < 190; ++y)
        for (int x = 190; x < 600; ++x)
            order_drawn += with_order[size_t(y) * 640 + size_t(x)] != without[size_t(y) * 640 + size_t(x)];
    EXPECT_EQ(label_changed, 0) << "the play order is drawn over the \"track-list\" label";
    EXPECT_GT(order_drawn, 200) << "the play order is drawn between \"track-list\" and \"reread-cd\"";

    // The demo data has no CD: the track list has no items and a line that says why.
    choose("track-list");
    settle();
    ASSERT_EQ(menu_page_shown, 16);
    EXPECT_EQ(menu_sets[0][16].count, 0);
    frame(0);
    const std::vector<uint16_t> list = picture();
    const uint16_t* backdrop = menu_assets.background.data;
    ASSERT_NE(backdrop, nullptr);
    int hint = 0;
    for (int y = 50; y < 90; ++y)
        for (int x = 190; x < 540; ++x)
            hint += list[size_t(y) * 640 + size_t(x)] != backdrop[size_t(y) * 640 + size_t(x)];
    EXPECT_GT(hint, 500) << "the empty track list says that there is no audio CD";
}

struct MenuGolden : MenuHarness, ::testing::WithParamInterface<const char*> {
    void SetUp() override
    {
        setenv("MURKDEPTH_PIXEL_FORMAT", GetParam(), 1);
        MenuHarness::SetUp();
        menu_backdrop = true;
    }
    void TearDown() override
    {
        MenuHarness::TearDown();
        unsetenv("MURKDEPTH_PIXEL_FORMAT");
    }
    std::string name(const char* page) const { return std::string(page) + "_" + GetParam(); }
};

TEST_P(MenuGolden, MainOptionsAndControlDefinePages)
{
    ASSERT_EQ(frame(), 1);
    plat_clock_set(200000);
    frame(0);
    expect_golden(picture(), name("main"));
    choose("options");
    plat_clock_set(300000);
    frame(0);
    expect_golden(picture(), name("options"));
    choose("control");
    choose("control-define");
    ASSERT_EQ(menu_page_shown, PAGE_CONTROL_DEFINE);
    plat_clock_set(400000);
    frame(0);
    expect_golden(picture(), name("control_define"));
}

INSTANTIATE_TEST_SUITE_P(Formats, MenuGolden, ::testing::Values("565", "555"));

} // namespace
