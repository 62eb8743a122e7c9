// The front end as a person drives it: the program from a fresh settings folder, keys held about
// 0.1 s and the mouse as SDL delivers them, through the message pump, the menu frame and the pages.
#include "frontend/menu.h"
#include "frontend/save_games.h"
#include "system/cmdline.h"
#include "system/game_flags.h"
#include "tests/shell/game_driver.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A key held as a person holds it: 0.1 s, five passes of 20 ms.
constexpr int HELD = 5;

std::string file_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string("<none>");
}

struct FrontEndWalk : game_driver {
    void press(SDL_Scancode code) { key(code, HELD); }

    void type(const char* text)
    {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::strncpy(e.text.text, text, sizeof e.text.text - 1);
        SDL_PushEvent(&e);
        passes(10);
    }

    // The pointer moved to a point of the window (its first reading there, when it rests).
    void pointer_at(int x, int y)
    {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x, e.motion.y = y;
        SDL_PushEvent(&e);
        passes(3);
    }

    // From the main menu to the running first mission of a new eco campaign.
    void new_campaign_to_the_mission()
    {
        press(SDL_SCANCODE_RETURN);  // "single-player"
        ASSERT_EQ(menu_page_shown, 1);
        press(SDL_SCANCODE_RETURN);  // "new-game"
        ASSERT_EQ(menu_page_shown, 6);
        press(SDL_SCANCODE_RETURN);  // "eco-systems"
        passes(100);
        campaign_screens_to_the_mission();
        ASSERT_EQ(screen_mode, 1) << "the mission runs";
    }

    // In the running mission, the pointer resting on empty space: Esc, "load/save", "save-game";
    // the save page shown with its first slot selected.
    void open_the_save_page()
    {
        pointer_at(620, 20);
        press(SDL_SCANCODE_ESCAPE);
        ASSERT_TRUE(menu_visible);
        ASSERT_EQ(menu_set, 1);
        press(SDL_SCANCODE_RETURN);  // "load/save"
        ASSERT_EQ(menu_page_shown, 1);
        press(SDL_SCANCODE_DOWN);
        press(SDL_SCANCODE_RETURN);  // "save-game"
        ASSERT_EQ(menu_page_shown, 27);
        ASSERT_NE(menu_sets[1][27].items[0].selected, 0);
    }
};

// A save-name edit that a mission end interrupts saves nothing, then or later: after the
// debriefing's "next", the next mission and Esc there, the slot file is as it was and the in-game
// menu's first item is "load/save".
TEST_F(FrontEndWalk, SaveNameEditEndedByTheMissionEndNeverSaves)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    new_campaign_to_the_mission();
    if (HasFatalFailure())
        return;

    // A first save in slot 0, named "first".
    open_the_save_page();
    if (HasFatalFailure())
        return;
    press(SDL_SCANCODE_RETURN);  // slot 0: the edit starts
    ASSERT_EQ(menu_text_field, 8);
    type("first");
    press(SDL_SCANCODE_RETURN);
    passes(10);
    ASSERT_FALSE(menu_visible) << "the save closed the menu";
    const std::string saved = file_bytes(save_slot_path(0));
    ASSERT_EQ(saved.compare(0, 6, std::string("first\0", 6)), 0) << "slot 0 was saved";

    // A second edit of slot 0, interrupted by the mission's end before Enter.
    open_the_save_page();
    if (HasFatalFailure())
        return;
    press(SDL_SCANCODE_RETURN);
    ASSERT_EQ(menu_text_field, 8);
    type("second");
    mission_end_key_on = true;
    press(SDL_SCANCODE_KP_MULTIPLY);  // mission completed
    mission_end_key_on = false;
    passes(60);
    ASSERT_EQ(screen_mode, 4) << "the debriefing";
    press(SDL_SCANCODE_RIGHT);  // "next"
    press(SDL_SCANCODE_RETURN);
    passes(100);
    campaign_screens_to_the_mission();
    ASSERT_EQ(screen_mode, 1) << "the next mission runs";
    EXPECT_EQ(current_mission, 3);

    press(SDL_SCANCODE_ESCAPE);
    passes(10);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_text_field, 0) << "no edit runs";
    EXPECT_STREQ(menu_sets[1][0].items[0].label, "load/save");
    EXPECT_TRUE(file_bytes(save_slot_path(0)) == saved) << "slot 0 is as it was";
    for (int s = 1; s < SAVE_SLOTS; ++s)
        EXPECT_EQ(file_bytes(save_slot_path(s)), "<none>") << "slot " << s;

    // The menu works on: "load/save" leads to its page, and the save page lists slot 0 as "first".
    press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(menu_page_shown, 1);
    press(SDL_SCANCODE_DOWN);
    press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(menu_page_shown, 27);
    EXPECT_STREQ(menu_sets[1][27].items[0].label, "first");
    EXPECT_TRUE(file_bytes(save_slot_path(0)) == saved);
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

} // namespace
