// Menu actions: the line editor and the text fields, the option toggles with their saved
// settings and shown values, the CD track order pages and the page actions.
#include "cockpit/cockpit.h"
#include "frontend/menu.h"
#include "frontend/save_games.h"

#include "engine/soft/soft.h"
#include "pack/pack.h"
#include "platform/audio.h"
#include "shell/bindings.h"
#include "shell/cd.h"
#include "shell/charring.h"
#include "shell/dlls.h"
#include "shell/input_devices.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/video.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/cmdline.h"
#include "system/display.h"
#include "system/quit.h"
#include "tests/support/fake_cd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/screen_sounds.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

int hook_calls[8];
void hook_toggle_3dfx() { ++hook_calls[2]; }

// Player information records (type 20) the simulation's sender queued.
int player_info_sends = 0;
int count_player_info(uint8_t type, const uint8_t*, uint8_t)
{
    player_info_sends += type == 20;
    return 1;
}

struct MenuActionsTest : ::testing::Test {
    temp_dir config;
    screen_sound_log heard;

    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);  // saves stay in the test's folder
        menu_settings_keep();
        settings_defaults();
        frontend_reset();
        menu_tables_reset();
        line_edit_reset();
        char_capture_off();
        menu_in = menu_input_record{};
        menu_set = 0;
        menu_page_shown = 0;
        menu_page_wanted = 0;
        menu_text_field = 0;
        network_mode = 0;
        frontend_hooks = frontend_hooks_record{};
        std::memset(hook_calls, 0, sizeof hook_calls);
        player_info_sends = 0;
        sim_out_hooks.net_queue_record = count_player_info;
        // Bit 9 set: the cursor character shows as '_'.
        plat_clock_use_fake(true);
        plat_clock_set(0x200);
        // A fake drive without a disc; no CD seen yet in this run.
        plat_cd_use_fake(true);
        cd_position = -1;
        cd_scanned_count = 0;
        cd_identity[0] = 0;
        cd_identity_taken = false;
        cd_started_before = false;
        cd_suspended = true;
        // The menus' own option flags as a run starts.
        mouse_sensitivity[0] = mouse_sensitivity[1] = 6;
        mouse_invert[0] = mouse_invert[1] = false;
        standalone_server[0] = standalone_server[1] = false;
        take_introductions = false;
        help_hints_enabled = false;
        force_power_index = 2;
        force_feedback_power = 10000;
        voices_enabled = true;
        stereo_swap = 0;
        team_play = false;
        depth_grid_enabled = 1;
        board_found = false;
    }
    void TearDown() override
    {
        line_edit_reset();
        char_capture_off();
        frontend_hooks = frontend_hooks_record{};
        sim_out_hooks.net_queue_record = nullptr;
        cd_startup_shutdown(2);
        plat_cd_use_fake(false);
        plat_clock_use_fake(false);
    }

    static void type(const char* text)
    {
        for (const char* c = text; *c; ++c)
            char_ring_put(*c);
    }
    static menu_item& item(uint8_t page, int i) { return menu_sets[menu_set][page].items[i]; }
    // The frame driver's activation of item i of the shown page.
    static void activate(int i, void (*action)())
    {
        menu_item_selected_index = i + 1;
        menu_item_option = item(menu_page_shown, i).option - 1;
        action();
    }
    static void set_label(menu_item& it, const char* text)
    {
        std::snprintf(it.label, sizeof it.label, "%s", text);
        it.label_length = uint8_t(std::strlen(it.label));
    }
};

// ---------------------------------------------------------------------------------------------
// Line editor.

// One frame of an edit: the characters typed, and the menu input the frame driver left.
struct edit_frame {
    const char* typed;
    bool enter_held = false;
    bool click = false;
    int block = 0;  // the enter-block counter
};

struct edit_case {
    const char* name;
    int kind;
    int max;
    const char* before;
    bool by_enter;  // the field was activated by the enter key (else by a click)
    std::vector<edit_frame> frames;
    int result;     // of the last frame; the frames before return 0
    const char* buffer;
    std::vector<uint32_t> sounds;
};

TEST_F(MenuActionsTest, LineEditSequences)
{
    const std::vector<edit_case> cases = {
        {"starts empty with only the cursor", 0, 15, "oldname", false, {{""}}, 0, "_", {}},
        {"escape restores the old text", 0, 15, "oldname", false, {{"ab"}, {"\x1b"}}, 2, "oldname", {18, 18, 19}},
        {"escape at once restores", 1, 4, "25", false, {{"\x1b"}}, 2, "25", {19}},
        {"upper case becomes lower", 0, 15, "", false, {{"AbC"}}, 0, "abc_", {18, 18, 18}},
        {"enter commits without the cursor", 0, 15, "x", false, {{"Ab"}, {"\r"}}, 1, "ab", {18, 18, 18}},
        {"digits and signs refused in names", 0, 15, "", false, {{"a1b2 c.:"}}, 0, "ab c_", {18, 18, 18, 18}},
        {"kind 1 takes digits only", 1, 15, "", false, {{"12.3:a"}}, 0, "123_", {18, 18, 18}},
        {"kind 2 takes digits and point", 2, 15, "", false, {{"1.5:x"}}, 0, "1.5_", {18, 18, 18}},
        {"kind 3 takes digits and colon", 3, 15, "", false, {{"12:30."}}, 0, "12:30_", {18, 18, 18, 18, 18}},
        {"backspace removes the last character", 0, 15, "", false, {{"abc\b"}}, 0, "ab_", {18, 18, 18, 19}},
        {"backspace on an empty text", 0, 15, "keep", false, {{"\b"}}, 0, "_", {19}},
        {"backspace then typing", 0, 15, "", false, {{"ab\bc\r"}}, 1, "ac", {18, 18, 19, 18, 18}},
        {"full field drops characters", 2, 4, "", false, {{"123456"}}, 0, "1234_", {18, 18, 18, 18, 18, 18}},
        {"full field commits its characters", 2, 4, "", false, {{"123456\r"}}, 1, "1234",
         {18, 18, 18, 18, 18, 18, 18}},
        {"a full 15-character name has no room for the cursor", 0, 15, "", false, {{"abcdefghijklmnopq"}}, 0,
         "abcdefghijklmno", std::vector<uint32_t>(17, 18)},
        {"the activating enter does not commit", 0, 15, "old", true, {{"\r", true, false, 2}}, 0, "_", {}},
        {"enter still held after the block ran out", 0, 15, "old", true,
         {{"\r", true, false, 2}, {"\r", true, false, 0}}, 0, "_", {}},
        {"a second enter commits", 0, 15, "old", true,
         {{"\r", true, false, 2}, {"x", false, false, 1}, {"\r", false, false, 0}}, 1, "x", {18, 18}},
        {"enter ignored while blocked", 0, 15, "", false, {{"a\r", false, false, 1}}, 0, "a_", {18}},
        {"a left click commits", 0, 15, "", false, {{"ab"}, {"", false, true}}, 1, "ab", {18, 18}},
        {"the activating click does not commit", 0, 15, "old", false, {{"", false, true}}, 0, "_", {}},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        line_edit_reset();
        char_capture_off();
        menu_in = menu_input_record{};
        heard.clear();
        // Time-limit item of the deathmatch page: field 6.
        menu_page_shown = 14;
        item(14, 2).target = 6;
        menu_in.enter = c.by_enter;
        menu_in.enter_held = c.by_enter;
        menu_in.left_click = !c.by_enter;
        activate(2, menu_text_entry);
        ASSERT_EQ(menu_text_field, 6);
        EXPECT_EQ(menu_in.enter_block_count, c.by_enter ? 2 : 0);
        heard.clear();

        char buffer[16] = {};
        std::snprintf(buffer, sizeof buffer, "%s", c.before);
        int result = -1;
        for (size_t f = 0; f < c.frames.size(); ++f) {
            menu_in = menu_input_record{};
            menu_in.enter_held = c.frames[f].enter_held;
            menu_in.left_click = c.frames[f].click;
            menu_in.enter_block_count = c.frames[f].block;
            type(c.frames[f].typed);
            result = line_edit(buffer, c.max, c.kind);
            if (f + 1 < c.frames.size()) {
                ASSERT_EQ(result, 0) << "frame " << f;
            }
        }
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(buffer, c.buffer);
        EXPECT_EQ(heard.of(sound_screen::menu), c.sounds);
        if (result == 0) {
            EXPECT_EQ(menu_text_field, 6);
            EXPECT_TRUE(char_capture);
        } else {
            EXPECT_EQ(menu_text_field, 0);
            EXPECT_FALSE(char_capture);
        }
        if (result == 1) {
            EXPECT_EQ(menu_in.enter_block_count, 2);
            EXPECT_TRUE(menu_in.enter_block);
        }
        if (result == 2) {
            EXPECT_TRUE(menu_in.escape_swallow);
        }
    }
}

TEST_F(MenuActionsTest, CursorBlinksEvery512Ms)
{
    char buffer[16] = "";
    menu_text_field = 3;
    plat_clock_set(0x1FF);
    type("ab");
    EXPECT_EQ(line_edit(buffer, 12, 0), 0);
    EXPECT_STREQ(buffer, "ab ");
    plat_clock_set(0x200);
    EXPECT_EQ(line_edit(buffer, 12, 0), 0);
    EXPECT_STREQ(buffer, "ab_");
    // The blanked cursor is still the cursor: typing goes on at its place.
    plat_clock_set(0x400);
    type("c\r");
    EXPECT_EQ(line_edit(buffer, 12, 0), 1);
    EXPECT_STREQ(buffer, "abc");
}

struct slot_case {
    const char* name;
    const char* before;
    const char* typed;
    int result;
    const char* label;
};

TEST_F(MenuActionsTest, SlotLabelEditStartsFromTheOldLabel)
{
    const std::vector<slot_case> cases = {
        {"a used slot keeps its label", "alpha", "", 0, "alpha_"},
        {"typing appends", "alpha", "B", 0, "alphab_"},
        {"commit", "alpha", "b\r", 1, "alphab"},
        {"an unused slot starts empty", "-unused-slot-", "", 0, "_"},
        {"the initial template starts empty", "--unused--", "x", 0, "x_"},
        {"an empty commit is a cancel", "alpha", "\b\b\b\b\b\r", 2, "alpha"},
        {"an empty commit on an unused slot is a cancel", "-unused-slot-", "\r", 2, "-unused-slot-"},
        {"escape restores", "alpha", "xyz\x1b", 2, "alpha"},
        {"a long label is cut to the field", "abcdefghijklmnopqrst", "x", 0, "abcdefghijklmno_"},
        {"a long label commits cut", "abcdefghijklmnopqrst", "\r", 1, "abcdefghijklmno"},
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.name);
        line_edit_reset();
        char_capture_off();
        menu_in = menu_input_record{};
        menu_text_field = 8;
        char label[24] = {};
        std::snprintf(label, sizeof label, "%s", c.before);
        type(c.typed);
        EXPECT_EQ(slot_label_edit(label, 15, 0), c.result);
        EXPECT_STREQ(label, c.label);
    }
}

TEST_F(MenuActionsTest, SaveSlotFieldSavesOnlyANonEmptyLabel)
{
    // A save takes the item's label into its slot record first; "-" marks a slot not saved.
    for (save_slot_record& s : save_slots)
        std::snprintf(s.label, sizeof s.label, "-");
    menu_set = 1;
    menu_page_shown = 27;
    menu_page& page = menu_sets[1][27];
    page.count = 7;
    for (int i = 0; i < 7; ++i) {
        set_label(page.items[i], "-unused-slot-");
        page.items[i].target = 8;
    }
    set_label(page.items[2], "alpha");

    menu_in.left_click = true;
    activate(2, menu_text_entry);
    EXPECT_EQ(menu_text_field, 8);
    EXPECT_EQ(menu_slot_index, 2);
    menu_in = menu_input_record{};
    type("Z");
    menu_text_commit();
    EXPECT_STREQ(page.items[2].label, "alphaz_");
    EXPECT_STREQ(save_slots[2].label, "-");
    type("\r");
    menu_text_commit();
    EXPECT_STREQ(page.items[2].label, "alphaz");
    EXPECT_EQ(page.items[2].label_length, 6);
    EXPECT_STREQ(save_slots[2].label, "alphaz");
    EXPECT_STREQ(page.items[1].label, "-unused-slot-");
    EXPECT_STREQ(save_slots[1].label, "-");
    EXPECT_EQ(menu_page_shown, 0) << "a save closes the menu";
    std::snprintf(save_slots[2].label, sizeof save_slots[2].label, "-");
    menu_page_shown = 27;

    // An emptied label is left as it was and nothing is saved.
    menu_in = menu_input_record{};
    menu_in.left_click = true;
    activate(2, menu_text_entry);
    menu_in = menu_input_record{};
    type("\b\b\b\b\b\b\r");
    menu_text_commit();
    EXPECT_EQ(menu_text_field, 0);
    EXPECT_STREQ(page.items[2].label, "alphaz");
    EXPECT_STREQ(save_slots[2].label, "-");

    // A field set without an item (the hall-of-fame name) after a slot edit edits that field.
    menu_page_shown = 4;
    menu_text_field = 1;
    std::memset(hall_of_fame_name, 0, sizeof hall_of_fame_name);
    type("q");
    menu_text_commit();
    EXPECT_STREQ(hall_of_fame_name, "q_");
    EXPECT_STREQ(page.items[2].label, "alphaz");
}

// A slot-label edit writes only the item it started on: once the menu is closed, or another page
// or set is shown, the edit is over (the label as it was) and a later Enter saves nothing.
TEST_F(MenuActionsTest, SlotLabelEditEndsWhenItsPageIsGone)
{
    struct leave_case {
        const char* name;
        std::function<void()> leave;
        uint8_t set, page;  // shown when Enter comes
    };
    const std::vector<leave_case> cases = {
        {"the menu closed", [] { menu_close(); }, 1, 0},
        {"another page of the set", [] { menu_page_shown = menu_page_wanted = 0; }, 1, 0},
        {"the other set", [] { menu_set = 0; }, 0, 27},
    };
    for (const leave_case& c : cases) {
        SCOPED_TRACE(c.name);
        menu_tables_reset();
        for (save_slot_record& s : save_slots)
            std::snprintf(s.label, sizeof s.label, "-");
        menu_set = 1;
        menu_page_shown = menu_page_wanted = 27;
        menu_page& page = menu_sets[1][27];
        set_label(page.items[2], "alpha");
        const std::string other_before = menu_sets[c.set][c.page].items[2].label;

        menu_in = menu_input_record{};
        menu_in.left_click = true;
        activate(2, menu_text_entry);
        menu_in = menu_input_record{};
        type("beta");
        menu_text_commit();
        ASSERT_STREQ(page.items[2].label, "alphabeta_");

        c.leave();
        menu_set = c.set;
        menu_page_shown = c.page;
        // Enter reaches the ring while characters are captured (the message pump's rule).
        if (char_capture)
            type("\r");
        if (menu_text_field)
            menu_text_commit();
        EXPECT_EQ(menu_text_field, 0);
        EXPECT_FALSE(char_capture) << "typed characters reach the game again";
        EXPECT_STREQ(page.items[2].label, "alpha") << "the slot's label as it was";
        EXPECT_EQ(page.items[2].label_length, 5);
        EXPECT_EQ(menu_sets[c.set][c.page].items[2].label, other_before) << "the shown page's item is untouched";
        EXPECT_STREQ(save_slots[2].label, "-") << "nothing saved";
        // The next edit of the slot starts from its label.
        menu_set = 1;
        menu_page_shown = menu_page_wanted = 27;
        menu_in.left_click = true;
        activate(2, menu_text_entry);
        menu_in = menu_input_record{};
        menu_text_commit();
        EXPECT_STREQ(page.items[2].label, "alpha_");
        line_edit_reset();
        menu_text_field = 0;
    }
}

struct field_case {
    const char* name;
    uint8_t field;
    char* buffer;
    const char* before;
    const char* typed;
    const char* after;
    int sends;  // player information sent
};

TEST_F(MenuActionsTest, TextFieldsEditTheirBuffers)
{
    const std::vector<field_case> cases = {
        {"server name is cut to 12", 3, MyServerName, "murk-depth", "abcdefghijklmnop\r", "abcdefghijkl", 0},
        {"ship name commit sends", 5, ShipName, "player", "Zed\r", "zed", 1},
        {"ship name cancel sends nothing", 5, ShipName, "player", "zed\x1b", "player", 0},
        {"ship name from the file unterminated", 5, ShipName, "0123456789abcdefXX", "\x1b", "0123456789abcde", 0},
        {"time limit takes 4 of digits and point", 6, time_limit_text, "10", "12.55\r", "12.5", 0},
        {"kill limit refuses letters", 7, kill_limit_text, "5", "2a0\r", "20", 0},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        line_edit_reset();
        char_capture_off();
        menu_in = menu_input_record{};
        player_info_sends = 0;
        std::memset(c.buffer, 0, 16);
        std::memcpy(c.buffer, c.before, std::min<size_t>(16, std::strlen(c.before)));
        menu_text_field = c.field;
        type(c.typed);
        menu_text_commit();
        EXPECT_EQ(menu_text_field, 0);
        EXPECT_STREQ(c.buffer, c.after);
        EXPECT_EQ(player_info_sends, c.sends);
    }
}

TEST_F(MenuActionsTest, HallOfFameNameEndsOnTheHallOfFame)
{
    for (const char* typed : {"ace\r", "ace\x1b"}) {
        SCOPED_TRACE(typed);
        line_edit_reset();
        menu_page_shown = 4;
        menu_page_wanted = 4;
        menu_page_return = 3;
        std::memset(hall_of_fame_name, 0, sizeof hall_of_fame_name);
        menu_text_field = 1;
        type(typed);
        menu_text_commit();
        EXPECT_EQ(menu_text_field, 0);
        EXPECT_EQ(menu_page_wanted, PAGE_HALL_OF_FAME);
        EXPECT_EQ(menu_page_return, 0);
    }
    // While the name is typed the page stays.
    line_edit_reset();
    menu_page_wanted = 4;
    menu_text_field = 1;
    type("ace");
    menu_text_commit();
    EXPECT_EQ(menu_page_wanted, 4);
    EXPECT_STREQ(hall_of_fame_name, "ace_");
}

// ---------------------------------------------------------------------------------------------
// Option toggles.

struct OptionToggleTest : MenuActionsTest {
    void SetUp() override
    {
        MenuActionsTest::SetUp();
        // The settings file exists (saving writes only into an existing one).
        ASSERT_EQ(settings_load(), 1);
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        ASSERT_EQ(pack_open_close(1), 1);
        plat_audio_set_manual(true);
        ASSERT_EQ(sound_startup_shutdown(1), 1);
        ASSERT_TRUE(sound_ready);
    }
    void TearDown() override
    {
        sound_startup_shutdown(2);
        pack_open_close(2);
        plat_audio_hooks_reset();
        MenuActionsTest::TearDown();
    }
    static void toggle(int id)
    {
        menu_item_option = id - 1;
        menu_toggle_option();
    }
};

TEST_F(OptionToggleTest, FxQualityThreeTimesReturnsToTheFirstRate)
{
    ASSERT_EQ(PrimaryFreq, 22050);
    menu_options_sync();
    EXPECT_EQ(menu_options[OPTION_FX_QUALITY].value, 1);
    const int32_t rates[3] = {44100, 11025, 22050};
    const uint8_t shown[3] = {2, 0, 1};
    for (int i = 0; i < 3; ++i) {
        toggle(OPTION_FX_QUALITY);
        EXPECT_EQ(PrimaryFreq, rates[i]);
        EXPECT_TRUE(sound_ready);
        // Whatever the stepped value says, the shown value is the live rate's.
        menu_options[OPTION_FX_QUALITY].value = 0;
        menu_options_sync();
        EXPECT_EQ(menu_options[OPTION_FX_QUALITY].value, shown[i]);
    }
    // A rate outside the three leaves the shown value as it was.
    PrimaryFreq = 32000;
    menu_options_sync();
    EXPECT_EQ(menu_options[OPTION_FX_QUALITY].value, 1);
}

struct toggle_case {
    int id;
    std::function<int()> get;  // the setting the option changes
};

// Every toggle changes its setting and saves the options at once; an option the table says is
// kept has its value in the file and, after a restart (the globals back to their defaults, the
// file read again, the menus' start), the setting and the value shown are the toggled ones.
TEST_F(OptionToggleTest, EachToggleChangesItsSettingAndSaves)
{
    frontend_hooks.toggle_3dfx = hook_toggle_3dfx;
    const std::vector<toggle_case> cases = {
        {OPTION_3DFX, [] { return hook_calls[2]; }},
        {OPTION_RESOLUTION, [] { return int(LoRes); }},
        {OPTION_LIGHT_MODE, [] { return int(EnableLightMode); }},
        {OPTION_VIDEO_HARDWARE, [] { return int(UseVideoHardware); }},
        {OPTION_MUSIC, [] { return int(EnableCDMusic); }},
        {OPTION_SOUND_FX, [] { return int(EnableFx); }},
        {OPTION_FX_QUALITY, [] { return int(PrimaryFreq); }},
        {OPTION_CHANNELS, [] { return int(PrimaryBuffers); }},
        {OPTION_SWAP_STEREO, [] { return int(stereo_swap != 0); }},
        {OPTION_SHIPS_3D, [] { return int(iBc3dShips); }},
        {OPTION_MENU_OVERLAY, [] { return int(menu_backdrop); }},
        {OPTION_STANDALONE_DEATHMATCH, [] { return int(standalone_server[0]); }},
        {OPTION_STANDALONE_STRATEGIC, [] { return int(standalone_server[1]); }},
        {OPTION_HELP_HINTS, [] { return int(help_hints_enabled); }},
        {OPTION_VOICES, [] { return int(voices_enabled); }},
        {OPTION_INVERT_X, [] { return int(mouse_invert[0]) + 2 * int(mouse_scale_x.load() < 0); }},
        {OPTION_INVERT_Y, [] { return int(mouse_invert[1]) + 2 * int(mouse_scale_y.load() < 0); }},
        {OPTION_FORCE_FEEDBACK, [] { return int(EnableForceFeedback); }},
        {OPTION_FORCE_POWER, [] { return int(force_feedback_power); }},
        {OPTION_AUTO_CAMERA, [] { return int(iAutoCamera); }},
        {OPTION_TEAMPLAY, [] { return int(team_play); }},
        {OPTION_DEPTH_GRID, [] { return int(depth_grid_enabled); }},
        {OPTION_TAKE_INTRODUCTIONS, [] { return int(take_introductions); }},
    };
    // "display" is left out: switching to full screen needs a window.
    int kept = 0;
    for (const toggle_case& c : cases) {
        const char* name = menu_option_table[c.id].kept;
        SCOPED_TRACE(name ? name : menu_option_table[c.id].not_kept);
        // A fresh file with the defaults; a changed option that no toggle touches shows the save.
        std::remove(settings_path());
        settings_defaults();
        ASSERT_EQ(settings_load(), 1);
        menu_options_take_settings();
        ChatKey = 0x30;
        int before = c.get();
        toggle(c.id);
        int after = c.get();
        EXPECT_NE(after, before);
        menu_options_sync();
        const uint8_t shown = menu_options[c.id].value;
        if (name) {
            ++kept;
            std::FILE* f = std::fopen(settings_path(), "rb");
            ASSERT_TRUE(f);
            std::string text;
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                text.append(buf, n);
            std::fclose(f);
            EXPECT_NE(text.find(std::string("\n") + name + "="), std::string::npos) << text;
        }
        // The next start.
        settings_defaults();
        menu_options_reset();
        ASSERT_EQ(settings_load(), 1);
        menu_options_take_settings();
        menu_options_sync();
        EXPECT_EQ(ChatKey, 0x30) << "the toggle saves the options";
        if (name) {
            EXPECT_EQ(c.get(), after);
            EXPECT_EQ(menu_options[c.id].value, shown);
        }
    }
    EXPECT_GT(kept, 0);
}

// The README's list of the options a page shows names, for each, the value the table keeps it in
// or that it is not kept.
TEST(OptionKeptList, ReadmeListsEachOptionAsTheTableKeepsIt)
{
    std::FILE* f = std::fopen(MD_SOURCE_DIR "/README.md", "rb");
    ASSERT_TRUE(f);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    std::multiset<std::pair<std::string, std::string>> readme, table;
    // The list's rows, up to the blank line after it.
    const size_t list = text.find("| option | kept in `settings.ini` |");
    ASSERT_NE(list, std::string::npos);
    text = text.substr(list, text.find("\n\n", list) - list);
    const std::string head = "  | `";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t end = text.find('\n', at);
        const std::string row = text.substr(at + head.size(), end - at - head.size());
        const size_t label_end = row.find("` | ");
        if (label_end == std::string::npos)
            continue;
        std::string kept = row.substr(label_end + 4);
        if (kept.rfind("not kept", 0) == 0)
            kept = "not kept";
        else if (kept.size() > 2 && kept[0] == '`')
            kept = kept.substr(1, kept.find('`', 1) - 1);
        readme.insert({row.substr(0, label_end), kept});
    }
    for (int k = OPTION_NONE + 1; k < MENU_OPTIONS; ++k)
        if (menu_option_table[k].item)
            table.insert({menu_option_table[k].item, menu_option_table[k].kept ? menu_option_table[k].kept : "not kept"});
    EXPECT_EQ(readme, table);
}

TEST_F(OptionToggleTest, StepsWrapAtTheValueCount)
{
    // Force power: 10000 -> 5000 -> 7500 -> 10000.
    const int32_t powers[3] = {5000, 7500, 10000};
    for (int i = 0; i < 3; ++i) {
        toggle(OPTION_FORCE_POWER);
        EXPECT_EQ(force_feedback_power, powers[i]);
        menu_options_sync();
        EXPECT_EQ(menu_options[OPTION_FORCE_POWER].value, i);
    }
    // The depth grid keeps the toggle's value: 0 while the grid is on.
    menu_options[OPTION_DEPTH_GRID].value = 0;
    toggle(OPTION_DEPTH_GRID);
    menu_options_sync();
    EXPECT_EQ(depth_grid_enabled, 0);
    EXPECT_EQ(menu_options[OPTION_DEPTH_GRID].value, 1);
    toggle(OPTION_DEPTH_GRID);
    menu_options_sync();
    EXPECT_EQ(depth_grid_enabled, 1);
    EXPECT_EQ(menu_options[OPTION_DEPTH_GRID].value, 0);
    // Ids outside the table change nothing and save nothing.
    ChatKey = 0x30;
    for (int id : {0, int(MENU_OPTIONS), -5})
        toggle(id);
    ChatKey = 0x14;
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(ChatKey, 0x14);
}

struct sync_case {
    const char* name;
    std::function<void()> set;
    int id;
    uint8_t shown;
};

TEST_F(MenuActionsTest, OptionValuesFollowTheLiveSettings)
{
    const std::vector<sync_case> cases = {
        {"3dfx renders", [] { glide_active = true; }, OPTION_3DFX, 0},
        {"software renders", [] { glide_active = false; }, OPTION_3DFX, 1},
        {"low resolution", [] { LoRes = true; }, OPTION_RESOLUTION, 0},
        {"high resolution", [] { LoRes = false; }, OPTION_RESOLUTION, 1},
        {"light mode", [] { EnableLightMode = 1; }, OPTION_LIGHT_MODE, 0},
        {"full screen", [] { full_screen = true; }, OPTION_DISPLAY, 0},
        {"window", [] { full_screen = false; }, OPTION_DISPLAY, 1},
        {"CD music off", [] { EnableCDMusic = false; }, OPTION_MUSIC, 1},
        {"effects on", [] { EnableFx = true; }, OPTION_SOUND_FX, 0},
        {"11025 Hz", [] { PrimaryFreq = 11025; }, OPTION_FX_QUALITY, 0},
        {"16 channels", [] { PrimaryBuffers = 16; }, OPTION_CHANNELS, 2},
        {"4 channels", [] { PrimaryBuffers = 4; }, OPTION_CHANNELS, 0},
        {"stereo swapped", [] { stereo_swap = ~0u; }, OPTION_SWAP_STEREO, 0},
        {"stereo normal", [] { stereo_swap = 0; }, OPTION_SWAP_STEREO, 1},
        {"3-D ships from the file", [] { iBc3dShips = 7; }, OPTION_SHIPS_3D, 1},
        {"backdrop", [] { menu_backdrop = true; }, OPTION_MENU_OVERLAY, 1},
        {"stand-alone strategic", [] { standalone_server[1] = true; }, OPTION_STANDALONE_STRATEGIC, 1},
        {"help hints", [] { help_hints_enabled = true; }, OPTION_HELP_HINTS, 1},
        {"voices off", [] { voices_enabled = false; }, OPTION_VOICES, 0},
        {"invert y", [] { mouse_invert[1] = true; }, OPTION_INVERT_Y, 1},
        {"force feedback", [] { EnableForceFeedback = true; }, OPTION_FORCE_FEEDBACK, 1},
        {"force power", [] { force_power_index = 1; }, OPTION_FORCE_POWER, 1},
        {"auto camera", [] { iAutoCamera = true; }, OPTION_AUTO_CAMERA, 1},
        {"team play", [] { team_play = true; }, OPTION_TEAMPLAY, 1},
    };
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.name);
        menu_options[c.id].value = 0xEE;
        c.set();
        menu_options_sync();
        EXPECT_EQ(menu_options[c.id].value, c.shown);
    }
}

// Where each option sits (page and item of the main set, with its item label and offsets) and the
// labels of its values in value order, as the pages show them.
struct option_place {
    int id;
    int page, index;  // -1: on no page
    const char* item;
    int32_t dx, dy;
    std::vector<std::string> values;
};

const std::vector<option_place> option_places = {
    {OPTION_3DFX, 10, 0, "3d-fx", 0, 0, {"@@@@@@enable", "@@@@@disable"}},
    {OPTION_RESOLUTION, 10, 1, "resolution", 0, 0, {"@@@@low", "@@@high"}},
    {OPTION_LIGHT_MODE, 10, 2, "light-mode", 0, 0, {"@@@@@on", "@@@@off"}},
    {OPTION_VIDEO_HARDWARE, -1, -1, nullptr, 0, 0, {"@@@@@@enable", "@@@@@disable"}},
    {OPTION_DISPLAY, 10, 3, "display", 0, 0, {"fullscreen", "@@@@window"}},
    {OPTION_MUSIC, 11, 0, "music", 0, 0, {"@@@@@@@on", "@@@@@@off"}},
    {OPTION_SOUND_FX, 11, 2, "sound-fx", 0, 0, {"@@@@on", "@@@off"}},
    {OPTION_FX_QUALITY, 11, 4, "fx-quality", 0, 0, {"@low", "@med", "high"}},
    {OPTION_CHANNELS, 11, 5, "channels", 0, 0, {"@@@@@4", "@@@@@8", "@@@@16"}},
    {OPTION_SWAP_STEREO, 11, 6, "swap-stereo", 0, 0, {"r-l", "l-r"}},
    {OPTION_SHIPS_3D, -1, -1, nullptr, 0, 0, {"@@@@@@2d", "@@@@@@3d"}},
    {OPTION_MENU_OVERLAY, 17, 0, "menu-overlay", 0, 0, {"@@on", "@off"}},
    {OPTION_STANDALONE_DEATHMATCH, 14, 5, "stand-alone:", 0, 0, {"off", "on"}},
    {OPTION_STANDALONE_STRATEGIC, 22, 2, "stand-alone:", 0, 50, {"off", "on"}},
    {OPTION_HELP_HINTS, 17, 2, "help-hints", 0, 0, {"@@@off", "@@@@on"}},
    {OPTION_VOICES, 11, 3, "voices", 0, 0, {"@@@@@off", "@@@@@@on"}},
    {OPTION_INVERT_X, 25, 0, "invert mouse-x", 0, 0, {"off", "@on"}},
    {OPTION_INVERT_Y, 25, 1, "invert mouse-y", 0, 0, {"off", "@on"}},
    {OPTION_FORCE_FEEDBACK, 24, 2, "force-feedback", 0, 0, {"off", "@on"}},
    {OPTION_FORCE_POWER, 24, 3, "force-power", 0, 0, {"@@@low", "medium", "@@high"}},
    {OPTION_AUTO_CAMERA, 17, 1, "auto-camera", 0, 0, {"@@off", "@@@on"}},
    {OPTION_TEAMPLAY, 14, 4, "teamplay:", 0, 0, {"@@@off", "@@@@on"}},
    {OPTION_DEPTH_GRID, 17, 3, "depth-grid", 0, 0, {"@@@@on", "@@@off"}},
    {OPTION_TAKE_INTRODUCTIONS, 17, 4, "introductions", 0, 0, {"@@@off", "@@@@on"}},
};

std::vector<std::string> option_value_labels(int id)
{
    std::vector<std::string> out;
    for (int v = 0; v < menu_option_count(menu_option_table[id]); ++v)
        out.emplace_back(menu_option_table[id].values[v]);
    return out;
}

TEST_F(MenuActionsTest, OptionItemsAndTheirValueLabels)
{
    for (const option_place& o : option_places) {
        SCOPED_TRACE(o.id);
        EXPECT_EQ(option_value_labels(o.id), o.values);
        if (o.page < 0)
            continue;
        const menu_item& it = menu_sets[0][o.page].items[o.index];
        EXPECT_LT(o.index, menu_sets[0][o.page].count);
        EXPECT_STREQ(it.label, o.item);
        EXPECT_EQ(it.option, o.id);
        EXPECT_EQ(it.action, menu_toggle_option);
        EXPECT_EQ(it.dx, o.dx);
        EXPECT_EQ(it.dy, o.dy);
    }
    // No other item of either set toggles an option; the in-game set shares the main set's pages.
    for (int set = 0; set < 2; ++set)
        for (int p = 0; p < MENU_PAGES; ++p)
            for (int i = 0; i < MENU_ITEMS; ++i) {
                const menu_item& it = menu_sets[set][p].items[i];
                if (it.option == 0 && it.action != menu_toggle_option)
                    continue;
                SCOPED_TRACE(testing::Message() << "set " << set << " page " << p << " item " << i);
                const auto listed = std::find_if(option_places.begin(), option_places.end(), [&](const option_place& o) {
                    return o.page == p && o.index == i && o.id == it.option;
                });
                EXPECT_NE(listed, option_places.end());
            }
}

TEST_F(MenuActionsTest, NoBoardDisablesThe3dfxItem)
{
    for (uint8_t set : {0, 1}) {
        menu_set = set;
        menu_sets[set][10].items[0].disabled = 0;
        board_found = true;
        menu_options_sync();
        EXPECT_EQ(menu_sets[set][10].items[0].disabled, 0);
        board_found = false;
        menu_options_sync();
        EXPECT_NE(menu_sets[set][10].items[0].disabled, 0);
    }
}

TEST_F(MenuActionsTest, SensitivityStepsWrapFrom14To0)
{
    mouse_sensitivity[0] = 13;
    mouse_sensitivity[1] = 0;
    mouse_sensitivity_x_step();
    mouse_sensitivity_y_step();
    EXPECT_EQ(mouse_sensitivity[0], 14);
    EXPECT_EQ(mouse_sensitivity[1], 1);
    mouse_sensitivity_x_step();
    EXPECT_EQ(mouse_sensitivity[0], 0);
    EXPECT_EQ(mouse_sensitivity[1], 1);
}

// A sensitivity step, with the inversion, is in the file at once and the next start's menus show
// it again, at every step of the slider.
TEST_F(OptionToggleTest, SensitivityIsKeptWithTheInversion)
{
    toggle(OPTION_INVERT_Y);
    ASSERT_TRUE(mouse_invert[1]);
    for (int k = 0; k <= 14; ++k) {
        mouse_sensitivity[1] = uint8_t(k == 0 ? 14 : k - 1);
        mouse_sensitivity_y_step();
        ASSERT_EQ(mouse_sensitivity[1], k);
        settings_defaults();
        mouse_sensitivity[1] = 99;
        mouse_invert[1] = false;
        ASSERT_EQ(settings_load(), 1);
        menu_options_take_settings();
        EXPECT_EQ(mouse_sensitivity[1], k);
        EXPECT_TRUE(mouse_invert[1]);
        EXPECT_LT(mouse_scale_y.load(), 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// CD track order.

struct TrackTest : MenuActionsTest {
    void SetUp() override
    {
        MenuActionsTest::SetUp();
        menu_page& page = menu_sets[0][16];
        for (int i = 0; i < MENU_ITEMS; ++i) {
            char text[24];
            std::snprintf(text, sizeof text, "track-%d", i + 1);
            set_label(page.items[i], text);
            page.items[i].selected = 0;
        }
        menu_page_shown = 16;
        cd_scanned_count = 14;
    }
    static void order(std::vector<uint8_t> entries)
    {
        std::memset(Tracks, 0, sizeof Tracks);
        if (!entries.empty())
            std::memcpy(Tracks, entries.data(), entries.size());
        TrackNums = uint8_t(entries.size());
    }
    static std::vector<uint8_t> order() { return std::vector<uint8_t>(Tracks, Tracks + (TrackNums > 14 ? 14 : TrackNums)); }
    static void choose(int t)
    {
        for (menu_item& it : menu_sets[0][16].items)
            it.selected = 0;
        menu_sets[0][16].items[t].selected = 1;
        activate(t, menu_track_toggle);
    }
};

struct track_case {
    const char* name;
    std::vector<uint8_t> before;
    int chosen;
    std::vector<uint8_t> after;
};

TEST_F(TrackTest, ToggleAddsOrRemovesTheChosenTrack)
{
    const std::vector<track_case> cases = {
        {"appended", {1, 2, 3}, 0, {1, 2, 3, 0}},
        {"removed, the rest moves up", {1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 4, 5, 6, 7, 8}},
        {"last removed", {5}, 5, {}},
        {"into an empty order", {}, 13, {13}},
        {"the 14th entry appended", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 13,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"a 15th track replaces the last entry", {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 13,
         {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
        {"entries naming no track are dropped", {1, 99, 2, 14}, 4, {1, 2, 4}},
    };
    for (const track_case& c : cases) {
        SCOPED_TRACE(c.name);
        order(c.before);
        choose(c.chosen);
        EXPECT_EQ(order(), c.after);
    }
}

TEST_F(TrackTest, CountFromTheFileAbove14IsCut)
{
    for (int i = 0; i < 14; ++i)
        Tracks[i] = uint8_t(13 - i);
    TrackNums = 250;
    track_list_mark(16);
    EXPECT_STREQ(menu_sets[0][16].items[0].label, "track-1>");
    choose(0);
    EXPECT_EQ(TrackNums, 13);
    EXPECT_EQ(order(), (std::vector<uint8_t>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_STREQ(menu_sets[0][16].items[0].label, "track-1");
}

TEST_F(TrackTest, OnlyTheCdsTracksCanBeChosen)
{
    cd_scanned_count = 4;
    order({1});
    // The last selected item among the first four.
    menu_sets[0][16].items[2].selected = 1;
    menu_sets[0][16].items[9].selected = 1;
    activate(9, menu_track_toggle);
    EXPECT_EQ(order(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(TrackTest, MarkLabelsTracksInTheOrder)
{
    menu_page& page = menu_sets[0][16];
    cd_scanned_count = 5;
    order({1, 2, 4});
    set_label(page.items[0], "track-1>");
    set_label(page.items[3], "tr>ack");
    set_label(page.items[6], "track-7>");
    track_list_mark(16);
    const char* labels[7] = {"track-1", "track-2>", "track-3>", "tr", "track-5>", "track-6", "track-7>"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(page.items[i].label, labels[i]) << i;
        EXPECT_EQ(page.items[i].label_length, std::strlen(labels[i])) << i;
    }
    // Marking twice gives one mark.
    track_list_mark(16);
    EXPECT_STREQ(page.items[1].label, "track-2>");
    // After a toggle the marks follow the order.
    choose(1);
    EXPECT_STREQ(page.items[1].label, "track-2");
    EXPECT_STREQ(page.items[0].label, "track-1");
}

TEST_F(TrackTest, EnteringTheTrackPageListsTheCdsTracks)
{
    menu_page& setup = menu_sets[0][15];
    setup.items[0].target = 16;
    cd_scanned_count = 6;
    order({0, 5});
    menu_page_shown = 15;
    menu_sets[0][16].count = 14;

    setup.items[0].selected = 0;
    activate(0, menu_goto_page);
    EXPECT_EQ(menu_page_wanted, 16);
    EXPECT_EQ(menu_sets[0][16].parent, 15);
    EXPECT_EQ(menu_sets[0][16].count, 14);
    EXPECT_STREQ(menu_sets[0][16].items[0].label, "track-1");

    setup.items[0].selected = 3;
    activate(0, menu_goto_page);
    EXPECT_EQ(menu_sets[0][16].count, 6);
    EXPECT_STREQ(menu_sets[0][16].items[0].label, "track-1>");
    EXPECT_STREQ(menu_sets[0][16].items[5].label, "track-6>");
    EXPECT_STREQ(menu_sets[0][16].items[1].label, "track-2");
}

TEST_F(TrackTest, ResetGivesTheDefaultOrderAndRereadScans)
{
    order({3});
    EnableCDMusic = true;
    activate(0, menu_reset_tracks);
    EXPECT_EQ(order(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    plat_cd_fake_insert("4242", {false, true, true, true});
    cd_scanned_count = 0;
    menu_reread_cd();
    EXPECT_EQ(cd_scanned_count, 3);
    EXPECT_STREQ(cd_identity, "1092");
}

// ---------------------------------------------------------------------------------------------
// Page actions.

TEST_F(MenuActionsTest, GotoPageFillsTheListPages)
{
    // No session is found (none enumerated) and the configuration folder holds no saves; the
    // page's first item shows what its fill wrote.
    struct {
        uint8_t target;
        const char* first_label;
    } cases[] = {{8, "no servers found."},
                 {13, "no servers found."},
                 {26, "-unused-slot-"},
                 {27, "-unused-slot-"},
                 {3, "marker"}};
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.target));
        set_label(item(c.target, 0), "marker");
        menu_page_shown = 2;
        item(2, 1).target = c.target;
        activate(1, menu_goto_page);
        EXPECT_EQ(menu_page_wanted, c.target);
        EXPECT_EQ(menu_sets[0][c.target].parent, 2);
        EXPECT_STREQ(item(c.target, 0).label, c.first_label);
    }
}

TEST_F(MenuActionsTest, SpecialPagesRememberTheShownPage)
{
    struct {
        void (*action)();
        uint8_t page;
    } cases[] = {{menu_show_hall_of_fame, PAGE_HALL_OF_FAME},
                 {menu_show_credits, PAGE_CREDITS_1},
                 {menu_show_control_define, PAGE_CONTROL_DEFINE},
                 {menu_show_help, PAGE_HELP}};
    for (auto& c : cases) {
        menu_page_shown = 3;
        menu_page_return = 0;
        c.action();
        EXPECT_EQ(menu_page_wanted, c.page);
        EXPECT_EQ(menu_page_return, 3);
    }
    menu_page_shown = 9;
    menu_cancel();
    EXPECT_EQ(menu_page_wanted, 0);
}

TEST_F(MenuActionsTest, QuitEndsTheProgramOutsideTheInGameSet)
{
    struct {
        uint8_t set;
        int32_t mode;
        bool posts;
    } cases[] = {{0, 0, true}, {0, 1, true}, {1, 1, true}, {1, 2, true}};
    for (auto& c : cases) {
        menu_set = c.set;
        network_mode = c.mode;
        int before = quit_request_count();
        menu_quit();
        EXPECT_EQ(quit_request_count() - before, c.posts ? 1 : 0) << int(c.set) << " " << c.mode;
    }
    network_mode = 0;
}

TEST_F(MenuActionsTest, MultiplayerItemActionsRunThePagesOwnSteps)
{
    // The colour and ship steps wrap and send the player's information.
    ShipColor = 15;
    MyShipType = 1;
    menu_ship_color();
    EXPECT_EQ(ShipColor, 0);
    menu_ship_type();
    EXPECT_EQ(MyShipType, 0);
    EXPECT_EQ(player_info_sends, 2);
    // Hosting a strategic game (not stand-alone) goes to the role screen.
    const uint32_t flags = game_flags, suspend = sim_suspend;
    standalone_server[1] = false;
    menu_page_shown = 13;
    menu_item_selected_index = 0;
    menu_strategic_accept();
    EXPECT_EQ(menu_page_wanted, PAGE_ROLES);
    EXPECT_EQ(menu_page_return, 13);
    game_flags = flags;
    sim_suspend = suspend;
    noop();
}

} // namespace
