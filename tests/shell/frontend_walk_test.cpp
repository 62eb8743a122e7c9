// The front end as a person drives it: the program from a fresh settings folder, keys held about
// 0.1 s and the mouse as SDL delivers them, through the message pump, the menu frame and the pages.
#include "cockpit/cockpit.h"
#include "cockpit/messages.h"
#include "frontend/menu.h"
#include "frontend/save_games.h"
#include "shell/bindings.h"
#include "shell/video.h"
#include "system/cmdline.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "tests/shell/game_driver.h"
#include "tests/shell/picture_compare.h"
#include "tests/support/fake_clock.h"

#include <cstring>
#include <filesystem>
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
    void pointer_at(int x, int y) { game_driver::move_to(x, y); }
    // The pointer moved to a point and rests there: in a window the game takes its position, on
    // the board (and in full screen) it follows the motion; the event carries both.
    void move_to(int x, int y) { game_driver::move_to(x, y, true); }
    // A left click at a screen point, the button held about 0.1 s.
    void click_at(int x, int y) { click(x, y, true, HELD); }

    // The keys held as a person holds them, nothing more after the Enter.
    void choose(const char* label) { game_driver::choose(label, HELD, 0); }

    // The picture shown last (the board's front buffer; software keeps it in the drawing surface).
    static pictures::picture shown()
    {
        pictures::picture out(size_t(pictures::W) * pictures::H);
        if (auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW | SURFACE_FRONT_BIT))) {
            for (int y = 0; y < pictures::H; ++y)
                std::memcpy(&out[size_t(y) * pictures::W], p + size_t(y) * screen_pitch, pictures::W * 2);
            screen_unlock(SURFACE_DRAW | SURFACE_FRONT_BIT);
        }
        return out;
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

// The whole front end on one renderer, keys held about 0.1 s, the pointer resting over empty
// space, over an item or outside the window: the music pages, a new campaign through its story,
// briefing, ship select and bay (RESET after SCOUT), the mission with a save and a load, its
// debriefing and back to the main menu. The pictures of the pages are kept in
// walk/<renderer>-<pointer>/ beside bin/.
struct Walk : FrontEndWalk, ::testing::WithParamInterface<start_case> {
    std::string folder;

    void SetUp() override
    {
        FrontEndWalk::SetUp();
        skip_3dfx = false;
        app_command_line_set(GetParam().board ? "" : "no3dfx");
        static const char* const where[] = {"empty-space", "over-an-item", "outside"};
        folder = std::string(MD_BIN_DIR) + "/../walk/" + (GetParam().board ? "board-" : "software-") +
                 where[int(GetParam().where)];
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
    }
    pictures::picture shot(const std::string& name)
    {
        pictures::picture p = shown();
        pictures::save_bmp(p, folder + "/" + name + ".bmp");
        return p;
    }
    // The pointer comes to rest where the case keeps it (a person's pointer: on the board too).
    void rest()
    {
        switch (GetParam().where) {
        case pointer::empty_space: move_to(600, 20); break;
        case pointer::over_an_item: move_to(215, 320); break;
        case pointer::outside: pointer_outside(); break;
        }
    }
    // Waits (at most `limit` passes) for a screen mode.
    void until_mode(int32_t mode, int limit = 600)
    {
        for (int i = 0; i < limit && screen_mode != mode && !quit; ++i)
            passes(1);
        ASSERT_EQ(screen_mode, mode);
    }
};

TEST_P(Walk, FromTheMainMenuThroughAMissionAndBack)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    ASSERT_EQ(glide_active, GetParam().board);
    passes(5);
    rest();
    passes(30);
    shot("01-main");

    // The music pages: the play order and the track list (the demo data has no CD).
    choose("options");
    ASSERT_EQ(menu_page_shown, 3);
    choose("sound");
    ASSERT_EQ(menu_page_shown, 11);
    choose("assign-tracks");
    ASSERT_EQ(menu_page_shown, 15);
    passes(10);
    shot("02-music");
    choose("track-list");
    ASSERT_EQ(menu_page_shown, 16);
    passes(10);
    shot("03-track-list");
    for (uint8_t back : {15, 11, 3, 0}) {
        press(SDL_SCANCODE_ESCAPE);
        ASSERT_EQ(menu_page_shown, back);
    }

    // A new campaign: the story, the briefing, the ship select and the bay.
    choose("single-player");
    ASSERT_EQ(menu_page_shown, 1);
    choose("new-game");
    ASSERT_EQ(menu_page_shown, 6);
    choose("eco-systems");
    until_mode(5);
    passes(50);
    shot("04-story");
    press(SDL_SCANCODE_SPACE);
    until_mode(4);
    passes(150);  // the briefing's movie and texts under way
    {
        // The movie plays above the right text pane (rows 198-243), not over it: its deep blue
        // fills the window above and none of the pane.
        const pictures::picture brief = shot("05-briefing");
        auto movie_pixels = [&](int y0, int y1) {
            int n = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = 362; x < 602; ++x) {
                    const uint16_t p = brief[size_t(y) * 640 + size_t(x)];
                    n += (p & 0x1F) >= 12 && (p >> 11) <= 4;
                }
            return n;
        };
        EXPECT_GT(movie_pixels(44, 184), 240 * 100) << "the briefing's movie plays in its box";
        EXPECT_EQ(movie_pixels(198, 244), 0) << "the movie covers the right text pane";
    }
    press(SDL_SCANCODE_SPACE);
    until_mode(3);
    passes(300);
    shot("06-ship-select");
    press(SDL_SCANCODE_RETURN);
    until_mode(2);
    passes(20);
    shot("07-bay");
    click_at(60, 414);  // SCOUT
    passes(30);
    shot("08-bay-scout");
    click_at(165, 376);  // RESET
    passes(30);
    rest();
    passes(10);
    shot("09-bay-after-reset");
    click_at(305, 376);  // UNDOCK
    until_mode(1);
    rest();
    passes(50);
    shot("10-mission");

    // A save in slot 0 and its load.
    press(SDL_SCANCODE_ESCAPE);
    ASSERT_TRUE(menu_visible);
    shot("11-in-game-menu");
    {
        // A single-player mission runs on under the in-game menu (only the screens and the
        // mission's end suspend the world); the player's controls are held neutral.
        const int32_t before = sim_tick;
        passes(20);
        EXPECT_GT(sim_tick, before) << "the world runs under the menu";
        EXPECT_EQ(sim_suspend, 0u);
        EXPECT_TRUE(controls_blocked.load()) << "the controls are left neutral";
    }
    choose("load/save");
    choose("save-game");
    ASSERT_EQ(menu_page_shown, 27);
    press(SDL_SCANCODE_RETURN);  // the slot selected (the first, or the one under the pointer)
    ASSERT_EQ(menu_text_field, 8);
    const int slot = menu_slot_index;
    type("walk");
    shot("12-save-name");
    press(SDL_SCANCODE_RETURN);
    passes(10);
    EXPECT_FALSE(menu_visible) << "the save closed the menu";
    const std::string saved = file_bytes(save_slot_path(slot));
    ASSERT_EQ(saved.compare(0, 5, std::string("walk\0", 5)), 0) << "the slot holds the save";
    passes(50);
    press(SDL_SCANCODE_ESCAPE);
    choose("load/save");
    choose("load-game");
    ASSERT_EQ(menu_page_shown, 26);
    EXPECT_STREQ(menu_sets[1][26].items[slot].label, "walk");
    // The saved slot is the only one enabled: the keys reach it from wherever the selection is.
    for (int guard = 0; guard < 8 && !menu_sets[1][26].items[slot].selected; ++guard)
        press(SDL_SCANCODE_DOWN);
    ASSERT_NE(menu_sets[1][26].items[slot].selected, 0);
    press(SDL_SCANCODE_RETURN);
    passes(20);
    EXPECT_FALSE(menu_visible) << "the load closed the menu";
    EXPECT_EQ(screen_mode, 1);
    const int32_t tick = sim_tick;
    passes(50);
    EXPECT_GT(sim_tick, tick) << "the loaded mission runs";

    // The mission's end, its debriefing and "menu" back to the main menu.
    mission_end_key_on = true;
    press(SDL_SCANCODE_KP_MULTIPLY);
    mission_end_key_on = false;
    until_mode(4);
    passes(60);
    shot("13-debriefing");
    press(SDL_SCANCODE_LEFT);
    press(SDL_SCANCODE_LEFT);  // "menu"
    press(SDL_SCANCODE_RETURN);
    passes(30);
    ASSERT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 0);
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_NE(game_flags & GAME_FLAG_FRONT_END, 0u);
    shot("14-main-again");
    // Enter opens the selected item: "single-player", or the item under a resting pointer.
    int selected = 0;
    for (int i = 0; i < menu_sets[0][0].count; ++i)
        if (menu_sets[0][0].items[i].selected)
            selected = i;
    EXPECT_EQ(selected, GetParam().where == pointer::over_an_item ? 5 : 0);
    press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(menu_page_shown, menu_sets[0][0].items[selected].target) << "Enter opens the selected item";
    EXPECT_TRUE(file_bytes(save_slot_path(slot)) == saved) << "the save is kept";
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

INSTANTIATE_TEST_SUITE_P(, Walk,
                         ::testing::Values(start_case{false, pointer::empty_space}, start_case{false, pointer::over_an_item},
                                           start_case{false, pointer::outside}, start_case{true, pointer::empty_space},
                                           start_case{true, pointer::over_an_item}, start_case{true, pointer::outside}),
                         start_case_name);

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

namespace {

// The whole campaign way with keys alone, held about 0.1 s, and no pointer event at all: the demo
// mode left with a key, the main menu, a new campaign's story (one key shows the briefing), the
// briefing, ship select and bay, the mission with its camera console and pause kept over Alt+F2,
// a save in the first slot and its load, the debriefing and back to the main menu.
struct KeysOnly : FrontEndWalk, ::testing::WithParamInterface<bool> {
    void SetUp() override
    {
        FrontEndWalk::SetUp();
        skip_3dfx = false;
        app_command_line_set(GetParam() ? "" : "no3dfx");
    }
    void until_mode(int32_t mode, int limit = 600)
    {
        for (int i = 0; i < limit && screen_mode != mode && !quit; ++i)
            passes(1);
        ASSERT_EQ(screen_mode, mode);
    }
    // The selected item of a page of the shown set (0-based; -1 none).
    static int selected_on(uint8_t page)
    {
        int n = -1;
        const menu_page& pg = menu_sets[menu_set][page];
        for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
            if (pg.items[i].selected)
                n = i;
        return n;
    }
    // The message log holds a line beginning with `text`.
    static bool logged(const char* text)
    {
        for (uint32_t l = message_log_oldest, n = 0; l != message_log_write && n < MESSAGE_LOG_LINES; ++l, ++n)
            if (std::strncmp(reinterpret_cast<const char*>(message_log[l % MESSAGE_LOG_LINES]), text, std::strlen(text)) == 0)
                return true;
        return false;
    }
    static int camera_console()
    {
        for (int c = 0; c < 3; ++c)
            if (consoles[c].page == CONSOLE_PAGE_CAMERA)
                return c;
        return -1;
    }
};

TEST_P(KeysOnly, CampaignMissionSaveLoadDebriefingAndBack)
{
    const bool board = GetParam();
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    ASSERT_EQ(glide_active, board);
    passes(5);

    // The demo mode after 30 s idle, left with a key: the main menu has its first item selected.
    // The idle half a second a pass (the menu's idle clock is all that counts it).
    for (int i = 0; i < 100 && !menu_idle_attract && !quit; ++i) {
        plat_clock_advance(480);
        passes(1);
    }
    ASSERT_TRUE(menu_idle_attract) << "the demo mode";
    press(SDL_SCANCODE_SPACE);
    ASSERT_FALSE(menu_idle_attract);
    ASSERT_EQ(menu_page_shown, 0);
    EXPECT_EQ(selected_on(0), 0) << "the first item after the demo mode";
    press(SDL_SCANCODE_RETURN);  // "single-player"
    ASSERT_EQ(menu_page_shown, 1);
    press(SDL_SCANCODE_RETURN);  // "new-game"
    ASSERT_EQ(menu_page_shown, 6);
    press(SDL_SCANCODE_RETURN);  // "eco-systems"

    // One key during the story shows the briefing, which stays.
    until_mode(5);
    passes(50);
    press(SDL_SCANCODE_SPACE);
    until_mode(4);
    passes(100);
    ASSERT_EQ(screen_mode, 4) << "the briefing stays after the story's key";
    EXPECT_EQ(briefing_state, 1);
    press(SDL_SCANCODE_SPACE);
    until_mode(3);
    passes(300);
    press(SDL_SCANCODE_RETURN);  // the ship
    for (int i = 0; i < 600 && screen_mode != 1 && !quit; ++i) {
        if (screen_mode == 2) {
            passes(20);
            press(SDL_SCANCODE_RETURN);  // UNDOCK
            passes(100);
        } else {
            passes(1);
        }
    }
    ASSERT_EQ(screen_mode, 1) << "the mission runs";
    passes(50);

    // The camera console and the pause over Alt+F2 there and back.
    press(SDL_SCANCODE_F4);
    const int cam = camera_console();
    ASSERT_GE(cam, 0) << "F4 shows the camera console";
    press(SDL_SCANCODE_SCROLLLOCK);
    passes(10);
    ASSERT_EQ(pause_flag, 1);
    ASSERT_TRUE(logged("Game paused"));
    for (int i = 0; i < 2; ++i) {
        alt_key(SDL_SCANCODE_F2);
        ASSERT_EQ(glide_active, board == (i == 1)) << "Alt+F2 switched the renderer";
        EXPECT_EQ(consoles[cam].page, CONSOLE_PAGE_CAMERA) << "the camera console stays after Alt+F2 " << i + 1;
        EXPECT_TRUE(logged("Game paused")) << "the pause's text stays after Alt+F2 " << i + 1;
        EXPECT_EQ(pause_flag, 1);
    }
    press(SDL_SCANCODE_SCROLLLOCK);
    passes(10);
    ASSERT_EQ(pause_flag, 0);

    // A save: the first slot is selected, Enter names it.
    press(SDL_SCANCODE_ESCAPE);
    ASSERT_TRUE(menu_visible);
    ASSERT_EQ(menu_set, 1);
    press(SDL_SCANCODE_RETURN);  // "load/save"
    ASSERT_EQ(menu_page_shown, 1);
    press(SDL_SCANCODE_DOWN);
    press(SDL_SCANCODE_RETURN);  // "save-game"
    ASSERT_EQ(menu_page_shown, 27);
    EXPECT_EQ(selected_on(27), 0) << "the first slot";
    press(SDL_SCANCODE_RETURN);
    ASSERT_EQ(menu_text_field, 8);
    type("keys");
    press(SDL_SCANCODE_RETURN);
    passes(10);
    ASSERT_FALSE(menu_visible) << "the save closed the menu";
    const std::string saved = file_bytes(save_slot_path(0));
    ASSERT_EQ(saved.compare(0, 5, std::string("keys\0", 5)), 0) << "slot 0 holds the save";
    passes(50);

    // The save page again opens on the slot the keys chose last: Down to slot 2, Esc, back.
    press(SDL_SCANCODE_ESCAPE);
    press(SDL_SCANCODE_RETURN);
    press(SDL_SCANCODE_DOWN);
    press(SDL_SCANCODE_RETURN);
    ASSERT_EQ(menu_page_shown, 27);
    EXPECT_EQ(selected_on(27), 0);
    press(SDL_SCANCODE_DOWN);
    press(SDL_SCANCODE_DOWN);
    EXPECT_EQ(selected_on(27), 2);
    press(SDL_SCANCODE_ESCAPE);
    ASSERT_EQ(menu_page_shown, 1);
    press(SDL_SCANCODE_DOWN);
    press(SDL_SCANCODE_RETURN);  // "save-game"
    ASSERT_EQ(menu_page_shown, 27);
    EXPECT_EQ(selected_on(27), 2) << "the slot the keys chose last";
    press(SDL_SCANCODE_ESCAPE);
    press(SDL_SCANCODE_ESCAPE);

    // The load: the saved slot (the only one in use) selected.
    for (int guard = 0; guard < 3 && menu_visible; ++guard)
        press(SDL_SCANCODE_ESCAPE);
    ASSERT_FALSE(menu_visible);
    press(SDL_SCANCODE_ESCAPE);
    ASSERT_TRUE(menu_visible);
    press(SDL_SCANCODE_RETURN);  // "load/save"
    ASSERT_EQ(menu_page_shown, 1);
    ASSERT_EQ(selected_on(1), 0);
    press(SDL_SCANCODE_RETURN);  // "load-game"
    ASSERT_EQ(menu_page_shown, 26);
    EXPECT_EQ(selected_on(26), 0) << "the saved slot";
    press(SDL_SCANCODE_RETURN);
    passes(20);
    EXPECT_FALSE(menu_visible) << "the load closed the menu";
    EXPECT_EQ(screen_mode, 1);
    const int32_t tick = sim_tick;
    passes(50);
    EXPECT_GT(sim_tick, tick) << "the loaded mission runs";

    // The mission's end: the debriefing has a button selected; Left to "menu", Enter.
    mission_end_key_on = true;
    press(SDL_SCANCODE_KP_MULTIPLY);
    mission_end_key_on = false;
    until_mode(4);
    passes(60);
    ASSERT_NE(briefing_state, 1) << "the debriefing";
    press(SDL_SCANCODE_LEFT);
    press(SDL_SCANCODE_LEFT);  // "menu"
    press(SDL_SCANCODE_RETURN);
    passes(30);
    ASSERT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 0);
    EXPECT_EQ(menu_page_shown, 0);
    EXPECT_EQ(selected_on(0), 0);
    press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(menu_page_shown, 1) << "Enter opens \"single-player\"";
    EXPECT_TRUE(file_bytes(save_slot_path(0)) == saved) << "the save is kept";
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

INSTANTIATE_TEST_SUITE_P(, KeysOnly, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Board" : "Software"); });

} // namespace
