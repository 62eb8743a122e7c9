// The front end as a person drives it: the program from a fresh settings folder, keys held about
// 0.1 s and the mouse as SDL delivers them, through the message pump, the menu frame and the pages.
#include "frontend/menu.h"
#include "frontend/save_games.h"
#include "shell/video.h"
#include "system/cmdline.h"
#include "system/display.h"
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

    // The pointer left the window (no reading inside it).
    void pointer_outside()
    {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_LEAVE;
        SDL_PushEvent(&e);
        passes(3);
    }

    // Alt held and a key pressed, as a person gives a hot key.
    void alt_key(SDL_Scancode code)
    {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.keysym.scancode = SDL_SCANCODE_LALT;
        e.key.keysym.sym = SDLK_LALT;
        e.key.keysym.mod = KMOD_LALT;
        SDL_PushEvent(&e);
        passes(2);
        e.key.keysym.scancode = code;
        e.key.keysym.sym = SDL_GetKeyFromScancode(code);
        SDL_PushEvent(&e);
        passes(HELD);
        e.type = SDL_KEYUP;
        e.key.state = SDL_RELEASED;
        SDL_PushEvent(&e);
        e.key.keysym.scancode = SDL_SCANCODE_LALT;
        e.key.keysym.sym = SDLK_LALT;
        e.key.keysym.mod = 0;
        SDL_PushEvent(&e);
        passes(30);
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

// Where the pointer rests when the game starts or its picture comes back: over empty space in
// the window, over the main page's "quit", or outside the window.
enum class pointer { empty_space, over_an_item, outside };
struct start_case {
    bool board;
    pointer where;
};
std::string start_case_name(const ::testing::TestParamInfo<start_case>& info)
{
    static const char* const where[] = {"EmptySpace", "OverAnItem", "Outside"};
    return std::string(info.param.board ? "Board" : "Software") + where[int(info.param.where)];
}

struct FirstSelection : FrontEndWalk, ::testing::WithParamInterface<start_case> {
    void SetUp() override
    {
        FrontEndWalk::SetUp();
        // The board is the default path (our Glide library reports one); the command line only
        // sets its switches.
        skip_3dfx = false;
        app_command_line_set(GetParam().board ? "" : "no3dfx");
    }
    // The pointer's first reading where the case rests it (the window system reports the pointer
    // when the window appears under it).
    void rest_the_pointer()
    {
        switch (GetParam().where) {
        case pointer::empty_space: pointer_at(600, 20); break;
        case pointer::over_an_item: pointer_at(215, 320); break;  // "quit"
        case pointer::outside: pointer_outside(); break;
        }
    }
    // The selected item of the main page (0-based; -1 none).
    static int main_selected()
    {
        int n = -1;
        for (int i = 0; i < menu_sets[0][0].count; ++i)
            if (menu_sets[0][0].items[i].selected)
                n = i;
        return n;
    }
    // Enter on the main page opens the page of item `item` ("single-player" 1, "quit" 9); Esc
    // comes back.
    void enter_opens(int item, const char* when)
    {
        ASSERT_EQ(menu_page_shown, 0) << when;
        EXPECT_EQ(main_selected(), item) << when;
        press(SDL_SCANCODE_RETURN);
        EXPECT_EQ(menu_page_shown, menu_sets[0][0].items[item].target) << when << ": Enter opens the item";
        press(SDL_SCANCODE_ESCAPE);
        ASSERT_EQ(menu_page_shown, 0) << when;
    }
};

// Enter right after the start opens "single-player" whatever the pointer rests on: its first
// reading is no move. Alt+F2 (both ways) and leaving full screen keep the selection.
TEST_P(FirstSelection, EnterAfterStartOpensSinglePlayerAndTheSelectionOutlivesRendererAndDisplaySwitches)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    ASSERT_EQ(glide_active, GetParam().board);
    passes(5);
    rest_the_pointer();
    passes(30);
    enter_opens(0, "after the start");
    // Back on the page, the item under a resting pointer is selected (the page's entry).
    EXPECT_EQ(main_selected(), GetParam().where == pointer::over_an_item && !GetParam().board ? 5 : 0);

    for (int i = 0; i < 2; ++i) {
        const int kept = main_selected();
        alt_key(SDL_SCANCODE_F2);
        ASSERT_EQ(glide_active, GetParam().board == (i == 1)) << "Alt+F2 switched the renderer";
        rest_the_pointer();
        enter_opens(kept, i == 0 ? "after Alt+F2" : "after Alt+F2 back");
    }

    if (!GetParam().board) {
        const int kept = main_selected();
        alt_key(SDL_SCANCODE_RETURN);
        ASSERT_EQ(menu_page_shown, 0) << "Alt+Enter is not the menus' Enter";
        if (full_screen) {
            passes(200);  // switches are 3 s apart
            alt_key(SDL_SCANCODE_RETURN);
            ASSERT_FALSE(full_screen) << "back in the window";
            rest_the_pointer();
            enter_opens(kept, "after leaving full screen");
        }
    }
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

INSTANTIATE_TEST_SUITE_P(, FirstSelection,
                         ::testing::Values(start_case{false, pointer::empty_space}, start_case{false, pointer::over_an_item},
                                           start_case{false, pointer::outside}, start_case{true, pointer::empty_space},
                                           start_case{true, pointer::over_an_item}, start_case{true, pointer::outside}),
                         start_case_name);

} // namespace
