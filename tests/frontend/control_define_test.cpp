/*
 * Drives the control definition page through its global state and checks the row texts, the
 * binding tables and the settings file. The fixture gives each test default bindings, a fake clock
 * and a surface of its own. Its helpers build on one another: a row is selected, a capture is
 * started with enter, enter is released, and one input is given for one frame. Row texts are
 * renewed when a frame runs, so tests run another frame after a change before reading them. Tests
 * that go through several cases reset settings, page and menu input before each one.
 */
#include "frontend/control_define.h"
#include "frontend/draw.h"
#include "frontend/menu.h"
#include "platform/input.h"
#include "shell/bindings.h"
#include "shell/input_devices.h"
#include "shell/key_names.h"
#include "shell/settings.h"
#include "tests/shell/input_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/screen_sounds.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Codes as plat_key_set takes them. They are PC scan codes, with 0x80 added for extended keys such
// as the right arrow, so they need all eight bits.
constexpr uint8_t ESC = 0x01, ENTER = 0x1C, LCTRL = 0x1D, LSHIFT = 0x2A, F5 = 0x3F, DIGIT1 = 0x02, LBRACKET = 0x1A;
constexpr uint8_t KEY_A = 0x1E, KEY_J = 0x24, KEY_K = 0x25, KEY_M = 0x32, KEY_Q = 0x10, KEY_T = 0x14, KEY_RIGHT = 0xCD;

uint16_t screen[640 * 480];

// Compares as a string by content. The text is that of the last frame, not of the tables as they
// stand now.
std::string text(int row) { return control_row_text[row]; }

// One input a capture can take.
struct input {
    // For JOY_AXIS, b is the position the axis is pushed to. The other single inputs use only a.
    enum kind_t { KEY, KEYS2, MOUSE, JOY_AXIS, JOY_BUTTON, HAT } kind;
    int a, b;  // key codes (KEYS2: modifier a held with key b), mouse/joystick button, axis, hat bits
};

// The page, the key states and the bindings are all global, so they are reset both before and
// after each test and nothing passes from one to the next.
struct ControlDefine : ::testing::Test {
    virtual_joystick stick;
    screen_sound_log heard;
    std::vector<uint32_t> sounds() const { return heard.of(sound_screen::menu); }
    // Set once the device is attached. It tells TearDown that there is a joystick to shut down,
    // and give() that there is one to bring back to rest.
    bool with_stick = false;

    void SetUp() override
    {
        plat_clock_use_fake(true);
        // The clock stays at this value: no test here advances it, so captures do not hang on
        // elapsed time.
        plat_clock_set(1000);
        settings_defaults();
        plat_keys_clear();
        mouse_buttons = 0;
        menu_in = {};
        menu_edit_running = false;
        control_define_reset();
        fe_target.pixels = reinterpret_cast<uint8_t*>(screen);
        // The pitch is in bytes: 640 pixels of 2 bytes each.
        fe_target.pitch = 1280;
        fe_target.width = 640;
        fe_target.height = 480;
    }
    void TearDown() override
    {
        // The input layer is shut down while the device still exists, and only then is the device
        // detached.
        if (with_stick) {
            input_startup_shutdown(2);
            stick.detach();
        }
        plat_keys_clear();
        mouse_buttons = 0;
        menu_in = {};
        control_define_reset();
        menu_edit_running = false;
        // No pointer to a test's surface is left behind for later drawing.
        fe_target = fe_surface{};
        settings_defaults();
        plat_clock_use_fake(false);
    }

    // The device must exist before the input layer starts, since it is found at that point. A
    // failed ASSERT leaves only this helper, and the flag is set before the startup so that
    // TearDown cleans up in that case too.
    void attach_stick(int axes, int buttons, int hats, bool pad = false)
    {
        ASSERT_TRUE(stick.attach(axes, buttons, hats, pad));
        with_stick = true;
        ASSERT_EQ(input_startup_shutdown(1), 1);
        ASSERT_EQ(joystick_count, 1);
        stick.reset();
    }

    // One frame of the screen; the one-shot flags last for that frame only, as the menu's poll
    // sets them.
    static void frame()
    {
        control_define_screen();
        // Clears one-shot flags only. Held keys, mouse buttons and enter_held stay as the test set
        // them. Tests that check whether the page itself cleared a flag call control_define_screen
        // directly.
        menu_in.up = menu_in.down = menu_in.enter = menu_in.left_click = menu_in.escape = false;
        menu_in.moved = menu_in.button_changed = false;
    }
    // Walks to the row with up or down, one row a frame. Forty frames are enough from anywhere, as
    // the 33 rows are at most 32 moves apart.
    static void select(int row)
    {
        for (int i = 0; i < 40 && control_row_selected != row; ++i) {
            (control_row_selected < row ? menu_in.down : menu_in.up) = true;
            frame();
        }
        ASSERT_EQ(control_row_selected, row);
    }
    // Starts a capture on a row with enter and releases enter.
    static void capture_on(int row)
    {
        select(row);
        // Two signals are needed: the menu flag starts the capture, and the key state shows that
        // enter is still held.
        menu_in.enter = true;
        plat_key_set(ENTER, true);
        frame();
        ASSERT_TRUE(control_capture_running);
        ASSERT_TRUE(menu_edit_running);
        // The capture ignores the enter that started it until that key is up, so it is released
        // for a frame before the real input comes.
        plat_key_set(ENTER, false);
        frame();
        ASSERT_TRUE(control_capture_running);
    }
    // The input held for one frame, then released (and a frame with nothing held).
    void give(const input& in)
    {
        switch (in.kind) {
        case input::KEY: plat_key_set(uint8_t(in.a), true); break;
        case input::KEYS2:
            plat_key_set(uint8_t(in.a), true);
            // Both keys go down before the frame, so the capture sees them together.
            plat_key_set(uint8_t(in.b), true);
            break;
        // Each mouse button has four bits of its own: button 2 is bit 8.
        case input::MOUSE: mouse_buttons = 1u << (4 * in.a); break;
        case input::JOY_AXIS: stick.axis(in.a, int16_t(in.b)); break;
        case input::JOY_BUTTON: stick.button(in.a, true); break;
        case input::HAT: stick.hat(uint8_t(in.a)); break;
        }
        frame();
        // Everything is released after its one frame, so the next capture starts with nothing
        // held.
        plat_keys_clear();
        mouse_buttons = 0;
        if (with_stick)
            stick.reset();
    }
    // The tables change here, but the row texts follow only with the next frame.
    void bind(int row, const input& in)
    {
        capture_on(row);
        give(in);
    }
};

// ---------------------------------------------------------------------------------------------

TEST_F(ControlDefine, RowTextsOfTheKeyboardPreset)
{
    frame();
    // Several rows show what is held together with a direction, such as 7 to 10 and 12 to 13. Rows
    // 14, 15, 31 and 32 are commands (undo, the keyboard preset and two joystick presets), so they
    // have no binding to show.
    const char* want[33] = {"left", "right", "up", "down", "a", "z", "l-alt", "l-alt+left", "l-alt+right",
                            "l-alt+up", "l-alt+down", "l-shift", "l-shift+left", "l-shift+right", "---", "---",
                            "l-ctrl", "space", "q", "w", "grave", "l-shift+grave", "d", "l", "r", "u", "s", "c",
                            "e", "h", "t", "---", "---"};
    for (int r = 0; r < 33; ++r)
        EXPECT_EQ(text(r), want[r]) << "row " << r;
}

// Puts values straight into the tables, as a damaged settings file could, and checks that numbers
// out of range give "---" and not a read past a table.
TEST_F(ControlDefine, RowTextsOfStoredBindingsAreBounded)
{
    struct row_case {
        const char* name;
        int table, entry;  // 0 axis, 1 button, 2 misc, 3 chat
        key_binding k;
        std::vector<std::pair<int, const char*>> rows;
    };
    // The meaning of a binding's bytes depends on its kind and table. On an axis, kind 0 holds the
    // two direction keys and kind 2 a joystick and its axis. On a button, kind 0 holds a key and
    // its modifier, kind 1 a joystick and its button, and kind 2 a mouse button. Buttons count
    // from 0 but are shown from 1, so {4, 0, 2, 255} gives "butt-3" for the first direction and
    // nothing for the second.
    const row_case cases[] = {
        {"joystick axis", 0, 0, {2, 0, 1, 0}, {{0, "joy-y"}, {1, "joy-y"}}},
        {"axis taken by another control", 0, 0, {2, 0, 255, 0}, {{0, "---"}, {1, "---"}}},
        {"axis number beyond six", 0, 1, {2, 0, 9, 0}, {{2, "---"}, {3, "---"}}},
        {"joystick number beyond the devices", 0, 5, {2, 7, 0, 0}, {{4, "---"}, {5, "---"}}},
        {"hat horizontal", 0, 1, {3, 0, 0, 0}, {{2, "pov-x"}, {3, "pov-x"}}},
        {"hat orientation taken", 0, 1, {3, 0, 0, 255}, {{2, "---"}, {3, "---"}}},
        {"joystick buttons", 0, 5, {4, 0, 2, 255}, {{4, "butt-3"}, {5, "---"}}},
        {"joystick button beyond 32", 0, 5, {4, 0, 40, 0}, {{4, "---"}, {5, "butt-1"}}},
        {"key code beyond the table", 0, 0, {0, 240, 0xCD, 0}, {{0, "---"}, {1, "right"}}},
        {"unknown axis kind", 0, 0, {9, 1, 2, 3}, {{0, "---"}, {1, "---"}}},
        {"hold kind on a main axis", 0, 0, {1, LSHIFT, 0, 0}, {{0, "---"}, {1, "---"}}},
        {"turn held by a joystick button", 0, 2, {5, 0, 4, 0}, {{11, "butt-5"}, {12, "butt-5+left"}, {13, "butt-5+right"}}},
        {"slide hold without a key", 0, 3, {1, 0, 0, 0}, {{7, "---"}, {8, "---"}}},
        {"vertical slide follows up/down", 0, 4, {1, KEY_K, 0, 0}, {{6, "k"}, {9, "k+up"}, {10, "k+down"}}},
        {"turn on joystick axis", 0, 2, {2, 0, 3, 0}, {{11, "---"}, {12, "joy-r"}, {13, "joy-r"}}},
        {"mouse button", 1, 0, {2, 2, 0, 0}, {{16, "mouse-3"}}},
        {"mouse button beyond four", 1, 0, {2, 200, 0, 0}, {{16, "---"}}},
        {"joystick button", 1, 1, {1, 0, 7, 0}, {{17, "butt-8"}}},
        {"joystick button of a missing joystick", 1, 1, {1, 5, 7, 0}, {{17, "---"}}},
        {"key with modifier", 1, 4, {0, KEY_Q, LCTRL, 0}, {{18, "l-ctrl+q"}}},
        {"unknown button kind", 2, 1, {7, 1, 1, 1}, {{23, "---"}}},
        {"misc key beyond the table", 2, 0, {0, 250, 0, 0}, {{22, "---"}}},
        {"chat key beyond the table", 3, 0, {0, 0xFF, 0, 0}, {{30, "---"}}},
    };
    for (const row_case& c : cases) {
        // Only the entry under test differs from the defaults, so the rows that combine it with a
        // direction still show known arrow keys.
        settings_defaults();
        switch (c.table) {
        case 0: axis_bindings[c.entry] = c.k; break;
        case 1: button_bindings[c.entry] = c.k; break;
        case 2: misc_bindings[c.entry] = c.k; break;
        // The chat key is a single code, so only the first byte of the case is used.
        default: ChatKey = c.k.a; break;
        }
        frame();
        for (const auto& [row, want] : c.rows)
            EXPECT_EQ(text(row), want) << c.name << ", row " << row;
    }
}

TEST_F(ControlDefine, KeyNames)
{
    // The name lookup takes any 32-bit number: 0, codes without a name and the largest value all
    // give "---".
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "---"},        {0x01, "esc"},     {0x02, "1"},      {0x0B, "0"},       {0x1D, "l-ctrl"},
        {0x29, "grave"},   {0x2A, "l-shift"}, {0x38, "l-alt"},  {0x39, "space"},   {0x3F, "f5"},
        {0x49, "num 9"},   {0x51, "num 3"},   {0x58, "f12"},    {0x9D, "r-ctrl"},  {0xB8, "r-alt"},
        {0xC9, "pgup"},    {0xD1, "pgdn"},    {0xDD, "apps"},   {222, "---"},      {0xFFFFFFFFu, "---"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_STREQ(key_name(code), name) << code;
}

struct capture_case {
    const char* name;
    int row;
    input in;
    // True when the input is refused and the page goes on waiting for another one.
    bool still_capturing;
    // Lists the rows that should lose a key along with the one that gets it.
    std::vector<std::pair<int, const char*>> rows;
};

TEST_F(ControlDefine, CaptureCases)
{
    // A key taken for one row leaves the row that had it: l-ctrl on row 25 empties row 16. A
    // modifier held with a key is a different binding, so l-shift+q on row 19 leaves plain q on
    // row 18, though l-ctrl+a does take a from the movement row 4. Reserved keys, and modifiers
    // alone on a row that can combine them, keep the capture waiting. An input of the wrong sort,
    // such as a mouse button on an axis row, ends it without a change.
    const capture_case cases[] = {
        {"key to a row", 25, {input::KEY, KEY_K, 0}, false, {{25, "k"}}},
        {"fire-primary's key to bomb", 25, {input::KEY, LCTRL, 0}, false, {{25, "l-ctrl"}, {16, "---"}}},
        {"the other direction's key moves", 0, {input::KEY, KEY_RIGHT, 0}, false, {{0, "right"}, {1, "---"}}},
        {"the chat key moves", 22, {input::KEY, KEY_T, 0}, false, {{22, "t"}, {30, "---"}}},
        {"a turn hold key leaves the turn hold", 16, {input::KEY, LSHIFT, 0}, false,
         {{16, "l-shift"}, {11, "---"}, {12, "---"}, {21, "l-shift+grave"}}},
        {"F5 is reserved", 25, {input::KEY, F5, 0}, true, {{25, "u"}}},
        {"1 is reserved", 25, {input::KEY, DIGIT1, 0}, true, {{25, "u"}}},
        {"[ is reserved", 25, {input::KEY, LBRACKET, 0}, true, {{25, "u"}}},
        {"a modifier alone on change-pri", 18, {input::KEY, LSHIFT, 0}, true, {{18, "q"}}},
        {"a modifier alone on target-rev", 21, {input::KEY, LCTRL, 0}, true, {{21, "l-shift+grave"}}},
        {"a modifier is a key on fire-primary", 16, {input::KEY, 0x38, 0}, false,
         {{16, "l-alt"}, {6, "---"}, {7, "---"}, {9, "---"}}},
        {"modifier with a key above it", 18, {input::KEYS2, LCTRL, KEY_A}, false,
         {{18, "l-ctrl+a"}, {16, "l-ctrl"}, {4, "---"}}},
        {"modifier with a key below it", 19, {input::KEYS2, LSHIFT, KEY_Q}, false, {{19, "l-shift+q"}, {18, "q"}}},
        {"slide left drops the vertical slide hold", 7, {input::KEY, KEY_J, 0}, false,
         {{7, "j"}, {8, "---"}, {6, "---"}, {9, "---"}, {10, "---"}}},
        {"a key holds both slides", 6, {input::KEY, KEY_K, 0}, false, {{6, "k"}, {7, "k+left"}, {10, "k+down"}}},
        {"mouse button on a button row", 17, {input::MOUSE, 1, 0}, false, {{17, "mouse-2"}}},
        {"mouse button on an axis row", 0, {input::MOUSE, 1, 0}, false, {{0, "left"}, {1, "right"}}},
    };
    for (const capture_case& c : cases) {
        settings_defaults();
        // A case with a refused input leaves its capture running, so it has to be ended before the
        // next one starts.
        control_define_reset();
        menu_in = {};
        capture_on(c.row);
        give(c.in);
        EXPECT_EQ(control_capture_running, c.still_capturing) << c.name;
        EXPECT_EQ(menu_edit_running, c.still_capturing) << c.name;
        frame();
        for (const auto& [row, want] : c.rows)
            EXPECT_EQ(text(row), want) << c.name << ", row " << row;
    }
}

TEST_F(ControlDefine, StoredWeaponBindingsAfterBindingSequences)
{
    // Byte c of the weapon entries is recomputed only after a binding made with a modifier held.
    temp_dir folder;
    ::setenv("MURKDEPTH_CONFIG", folder.path().c_str(), 1);
    // The folder must be set first, as the load takes it from the environment.
    ASSERT_EQ(settings_load(), 1);  // writes the file that saves then update
    constexpr uint8_t GRAVE = 0x29, KEY_X = 0x2D;
    struct sequence_case {
        const char* name;
        std::vector<std::pair<int, input>> bindings;
        const char* buttkeys;  // the six entries as stored, kind a b c each
    };
    // The entries are not in row order: the third is target-rev (row 21) and the fourth target-fwd
    // (row 20). Byte c of an entry names the modifier with which its key is bound elsewhere. Once
    // l-shift+q is on change-secondary, the entry with plain q gets 2a there. Plain x put on
    // change-secondary afterwards leaves that 2a in place, since no modifier was held.
    const sequence_case cases[] = {
        {"keyboard preset", {}, "00 1d 00 00 00 39 00 00 00 29 2a 00 00 29 00 2a 00 10 00 00 00 11 00 00"},
        {"plain grave on target-fwd", {{20, {input::KEY, GRAVE, 0}}},
         "00 1d 00 00 00 39 00 00 00 29 2a 00 00 29 00 00 00 10 00 00 00 11 00 00"},
        {"l-shift+q on change-secondary", {{19, {input::KEYS2, LSHIFT, KEY_Q}}},
         "00 1d 00 00 00 39 00 00 00 29 2a 00 00 29 00 2a 00 10 00 2a 00 10 2a 00"},
        {"then plain x on change-secondary", {{19, {input::KEYS2, LSHIFT, KEY_Q}}, {19, {input::KEY, KEY_X, 0}}},
         "00 1d 00 00 00 39 00 00 00 29 2a 00 00 29 00 2a 00 10 00 2a 00 2d 00 00"},
        {"plain grave on target-rev takes target-fwd's grave", {{21, {input::KEY, GRAVE, 0}}},
         "00 1d 00 00 00 39 00 00 00 29 00 00 00 00 00 00 00 10 00 00 00 11 00 00"},
    };
    // Each case starts from the defaults and makes its bindings in order, because what is stored
    // depends on the sequence and not only on the final keys.
    for (const sequence_case& c : cases) {
        settings_defaults();
        control_define_reset();
        menu_in = {};
        for (const auto& [row, in] : c.bindings)
            bind(row, in);
        ASSERT_EQ(settings_save(1), 1) << c.name;
        const std::string stored = read_file(folder.path() + "/settings.ini");
        // The line end is part of the search, so a stored value with more bytes than expected does
        // not match.
        EXPECT_NE(stored.find(std::string("buttkeys=binary:") + c.buttkeys + "\n"), std::string::npos)
            << c.name << "\n" << stored;
    }
    ::unsetenv("MURKDEPTH_CONFIG");
}

TEST_F(ControlDefine, EscapeCancelsAndSwallowsOneBack)
{
    capture_on(25);
    // Escape is both a held key for the capture and a back press for the menu. The page has to use
    // it up once, for the capture alone.
    plat_key_set(ESC, true);
    menu_in.escape = true;
    // Drops the sounds made while walking to the row, so that only the cancel is heard.
    heard.clear();
    // Called directly because frame() would clear menu_in.escape itself, and the check below would
    // then hold whatever the page did.
    control_define_screen();
    EXPECT_EQ(sounds(), std::vector<uint32_t>{MENU_SOUND_BACK});
    EXPECT_FALSE(control_capture_running);
    EXPECT_FALSE(menu_edit_running);
    // Tells the page that the next back press belongs to this cancel, so escape does not also
    // leave the page.
    EXPECT_TRUE(control_swallow_back);
    EXPECT_FALSE(menu_in.escape);
    plat_key_set(ESC, false);
    frame();
    EXPECT_EQ(text(25), "u");
    EXPECT_TRUE(control_swallow_back);  // cleared only by the page's next back press
}

TEST_F(ControlDefine, StartingEnterIsIgnoredUntilReleased)
{
    select(25);
    menu_in.enter = true;
    plat_key_set(ENTER, true);
    frame();
    ASSERT_TRUE(control_capture_running);
    for (int i = 0; i < 3; ++i)
        frame();  // enter still held
    EXPECT_TRUE(control_capture_running);
    EXPECT_EQ(text(25), "u");
    // Only after a frame with enter up does enter count as an input that can be bound.
    plat_key_set(ENTER, false);
    frame();
    plat_key_set(ENTER, true);
    menu_in.enter = true;
    heard.clear();
    // Again without frame(), so that the cleared enter flag is the page's own doing.
    control_define_screen();
    EXPECT_EQ(sounds(), std::vector<uint32_t>{MENU_SOUND_MOVE});
    EXPECT_FALSE(control_capture_running);
    EXPECT_FALSE(menu_in.enter);  // the bound key acts nowhere else this frame
    // Only the one-shot flag is taken away. The menu still knows that the key is down, so it is
    // not taken for a new press on the next frame.
    EXPECT_TRUE(menu_in.enter_held);
    frame();
    EXPECT_EQ(text(25), "enter");
    EXPECT_FALSE(control_capture_running);  // the enter that was bound started no new capture
}

TEST_F(ControlDefine, ClickOnALabelCapturesTheNextClick)
{
    frame();  // labels drawn: their boxes are known
    // A point 15 to the right of and 5 below (318, 276), inside the label's box.
    menu_in.mouse_x = 318 + 15;  // "bomb"
    menu_in.mouse_y = 276 + 5;
    menu_in.moved = menu_in.button_changed = menu_in.left_click = true;
    // The held state goes along with the click flag, so the capture can tell when the starting
    // click is released.
    mouse_buttons = 1;
    frame();
    EXPECT_EQ(control_row_selected, 25);
    ASSERT_TRUE(control_capture_running);
    frame();  // the starting click is still held
    EXPECT_TRUE(control_capture_running);
    // A frame with the button up has to pass before the next click can be bound, as with enter.
    mouse_buttons = 0;
    frame();
    mouse_buttons = 1;
    menu_in.left_click = menu_in.button_changed = true;
    control_define_screen();
    EXPECT_FALSE(control_capture_running);
    // The click that was bound must not also act as a click on the label under the pointer, which
    // would start a new capture.
    EXPECT_FALSE(menu_in.left_click);
    mouse_buttons = 0;
    frame();
    EXPECT_EQ(text(25), "mouse-1");
}

TEST_F(ControlDefine, ClickBesideTheLabelsStartsNothing)
{
    frame();
    menu_in.mouse_x = 600;
    menu_in.mouse_y = 5;
    // The same flags as a click on a label, so only the pointer's place makes the difference.
    menu_in.moved = menu_in.button_changed = menu_in.left_click = true;
    frame();
    EXPECT_FALSE(control_capture_running);
    EXPECT_EQ(control_row_selected, 0);
}

TEST_F(ControlDefine, NavigationStopsAtBothEnds)
{
    menu_in.up = true;
    frame();
    EXPECT_EQ(control_row_selected, 0);
    EXPECT_TRUE(sounds().empty());
    // Forty presses for 32 possible moves: the last eight find the final row and neither move nor
    // sound.
    for (int i = 0; i < 40; ++i) {
        menu_in.down = true;
        frame();
    }
    EXPECT_EQ(control_row_selected, 32);
    EXPECT_EQ(sounds(), std::vector<uint32_t>(32, MENU_SOUND_MOVE));  // one per row moved, none at the end
}

TEST_F(ControlDefine, UndoRestoresTheTablesBeforeTheLastBinding)
{
    bind(25, {input::KEY, KEY_K, 0});
    // Taking l-ctrl for row 26 also empties row 16, so the undo has two rows to put back for one
    // binding.
    bind(26, {input::KEY, LCTRL, 0});
    frame();
    ASSERT_EQ(text(16), "---");
    // Row 14 is the undo command: enter acts at once there and starts no capture.
    select(14);
    menu_in.enter = true;
    frame();
    EXPECT_FALSE(control_capture_running);
    // The command has run in the frame before, and this one renews the texts.
    frame();
    EXPECT_EQ(text(16), "l-ctrl");
    EXPECT_EQ(text(26), "s");
    // Undo goes back one binding only, to the tables as they were after the first.
    EXPECT_EQ(text(25), "k");  // the binding before the last stays
}

TEST_F(ControlDefine, KeyboardPresetRestoresEveryRow)
{
    frame();
    // Must have the same shape as control_row_text, since the whole array is copied by this size.
    char before[33][32];
    std::memcpy(before, control_row_text, sizeof before);
    bind(25, {input::KEY, LCTRL, 0});
    // These bindings also change rows that were not chosen: l-ctrl leaves fire-primary, and the
    // rows that use the vertical slide hold take on m.
    bind(6, {input::KEY, KEY_M, 0});
    bind(30, {input::MOUSE, 2, 0});  // ignored by the chat row
    // Row 15 is the keyboard preset.
    select(15);
    menu_in.enter = true;
    frame();
    frame();
    for (int r = 0; r < 33; ++r)
        EXPECT_STREQ(control_row_text[r], before[r]) << "row " << r;
}

// The earlier binding of k shows that the tables are left alone. A preset that ran, or a return to
// the defaults, would be seen in rows 0 or 25.
TEST_F(ControlDefine, JoystickPresetWithoutAJoystickDoesNothing)
{
    bind(25, {input::KEY, KEY_K, 0});
    for (int row : {31, 32}) {
        select(row);
        menu_in.enter = true;
        frame();
        EXPECT_FALSE(control_capture_running);
    }
    frame();
    EXPECT_EQ(text(25), "k");
    EXPECT_EQ(text(0), "left");
}

TEST_F(ControlDefine, DrawingStaysOnASmallSurface)
{
    // A surface narrower and lower than the screen: rows and texts past its edges are cut.
    static uint16_t small[300 * 100 + 64];
    // The guard area gets a known value, so that a write below the surface's last row shows.
    for (auto& p : small)
        p = 0xBEEF;
    fe_target.pixels = reinterpret_cast<uint8_t*>(small);
    // 300 pixels of 2 bytes, so the rows follow each other without a gap and the guard begins
    // right after the last one.
    fe_target.pitch = 600;
    fe_target.width = 300;
    fe_target.height = 100;
    frame();
    for (int i = 300 * 100; i < 300 * 100 + 64; ++i)
        ASSERT_EQ(small[i], 0xBEEF) << i;
}

// ---------------------------------------------------------------------------------------------
// With a joystick.

struct joystick_case {
    const char* name;
    // Bindings made one after another. A later one may take its input from an earlier one.
    std::vector<std::pair<int, input>> steps;
    std::vector<std::pair<int, const char*>> rows;
};

TEST_F(ControlDefine, JoystickCaptureCases)
{
    // The device stays attached for all cases; only bindings and page state are reset between
    // them.
    attach_stick(6, 32, 1);
    // An axis or hat fills both directions of a pair whichever way it is pushed, while a button
    // fills only the chosen one. A button put on left replaces the key pair, so right shows "---"
    // instead of its old key. An input already in use moves: button 3 on right leaves
    // fire-primary. Names count from one, so button 3 is "butt-4".
    const joystick_case cases[] = {
        {"axis x to left", {{0, {input::JOY_AXIS, 0, 32767}}}, {{0, "joy-x"}, {1, "joy-x"}, {7, "l-alt+joy-x"}}},
        {"axis to slide left drops the vertical slide hold",
         {{7, {input::JOY_AXIS, 1, -32768}}},
         {{7, "joy-y"}, {8, "joy-y"}, {9, "---"}, {10, "---"}, {6, "---"}}},
        {"axis moves from up/down to left/right",
         {{2, {input::JOY_AXIS, 1, 32767}}, {0, {input::JOY_AXIS, 1, 32767}}},
         {{0, "joy-y"}, {1, "joy-y"}, {2, "---"}, {3, "---"}}},
        {"axis on a button row is ignored", {{16, {input::JOY_AXIS, 0, 32767}}}, {{16, "l-ctrl"}, {0, "left"}}},
        {"hat up to forward", {{4, {input::HAT, SDL_HAT_UP, 0}}}, {{4, "pov-y"}, {5, "pov-y"}}},
        {"hat right to turn right", {{13, {input::HAT, SDL_HAT_RIGHT, 0}}}, {{11, "---"}, {12, "pov-x"}, {13, "pov-x"}}},
        {"button to fire-primary", {{16, {input::JOY_BUTTON, 3, 0}}}, {{16, "butt-4"}}},
        {"button to left", {{0, {input::JOY_BUTTON, 3, 0}}}, {{0, "butt-4"}, {1, "---"}}},
        {"button moves from fire-primary to right",
         {{16, {input::JOY_BUTTON, 3, 0}}, {1, {input::JOY_BUTTON, 3, 0}}},
         {{16, "---"}, {1, "butt-4"}, {0, "---"}}},
        {"button holds the slides", {{6, {input::JOY_BUTTON, 9, 0}}}, {{6, "butt-10"}, {7, "butt-10+left"}, {9, "butt-10+up"}}},
        {"button on the chat row is ignored", {{30, {input::JOY_BUTTON, 2, 0}}}, {{30, "t"}}},
    };
    for (const joystick_case& c : cases) {
        settings_defaults();
        control_define_reset();
        menu_in = {};
        for (const auto& [row, in] : c.steps) {
            bind(row, in);
            // The capture is over after each step, also after an input that the row ignores, so
            // the next step can walk to its own row.
            ASSERT_FALSE(control_capture_running) << c.name;
        }
        frame();
        for (const auto& [row, want] : c.rows)
            EXPECT_EQ(text(row), want) << c.name << ", row " << row;
    }
}

// A pad's inputs are named as printed on it; its A is the button, not the Enter it gives the menus.
TEST_F(ControlDefine, APadsButtonsAndSticksAreNamedByTheirPlaces)
{
    attach_stick(6, 15, 0, true);
    // This pad has no hat: its direction pad comes in as buttons, such as 12 for down.
    const joystick_case cases[] = {
        {"right stick to left", {{0, {input::JOY_AXIS, 2, 32767}}}, {{0, "pad-rx"}, {1, "pad-rx"}}},
        {"left shoulder to fire-primary", {{16, {input::JOY_BUTTON, 9, 0}}}, {{16, "pad-lb"}}},
        {"A to fire-primary", {{16, {input::JOY_BUTTON, 0, 0}}}, {{16, "pad-a"}}},
        {"dpad down to lock", {{23, {input::JOY_BUTTON, 12, 0}}}, {{23, "pad-down"}}},
    };
    for (const joystick_case& c : cases) {
        settings_defaults();
        control_define_reset();
        menu_in = {};
        for (const auto& [row, in] : c.steps) {
            // Giving button 0 also tests that the pad's A is bound as itself, not as enter.
            bind(row, in);
            ASSERT_FALSE(control_capture_running) << c.name;
        }
        frame();
        for (const auto& [row, want] : c.rows)
            EXPECT_EQ(text(row), want) << c.name << ", row " << row;
    }
}

TEST_F(ControlDefine, FourAxisPreset)
{
    attach_stick(6, 32, 1);
    // Must come after the joystick is attached, as it sets which presets are offered from the
    // devices present.
    control_presets_detect();
    EXPECT_EQ(preset_joystick_2axis, 1);
    EXPECT_EQ(preset_joystick_4axis, 1);
    // Row 32 is the preset for four axes and row 31 the one for two.
    select(32);
    menu_in.enter = true;
    frame();
    frame();
    // The slides are on the hat here, so they need no hold and row 6 shows "---". The lock row 22
    // keeps its key d, as this preset gives it no joystick button.
    const std::pair<int, const char*> want[] = {
        {0, "joy-x"}, {2, "joy-y"}, {4, "joy-z"},   {6, "---"},    {7, "pov-x"},  {9, "pov-y"},  {12, "joy-r"},
        {16, "butt-1"}, {17, "butt-2"}, {18, "butt-5"}, {19, "butt-6"}, {20, "butt-4"}, {21, "butt-3"}, {22, "d"},
    };
    for (const auto& [row, name] : want)
        EXPECT_EQ(text(row), name) << "row " << row;
    EXPECT_EQ(axis_bindings[3].a, 0);
}

TEST_F(ControlDefine, TwoAxisJoystickOffersOnlyItsPreset)
{
    // Two axes and no hat: enough for the small preset only.
    attach_stick(2, 2, 0);
    control_presets_detect();
    EXPECT_EQ(preset_joystick_2axis, 1);
    EXPECT_EQ(preset_joystick_4axis, 0);
    // The preset that is not offered can still be selected, but enter on it changes nothing, as
    // row 0 shows.
    select(32);
    menu_in.enter = true;
    frame();
    frame();
    EXPECT_EQ(text(0), "left");
    select(31);
    menu_in.enter = true;
    frame();
    frame();
    // The stick takes over turning left and right and up and down, so the arrow keys it frees
    // serve the slides without a hold. Controls that two buttons cannot cover keep their keyboard
    // bindings, such as l-shift on row 11.
    const std::pair<int, const char*> want[] = {{0, "joy-x"}, {2, "joy-y"}, {11, "l-shift"}, {7, "left"},
                                                {9, "up"},    {16, "butt-1"}, {17, "butt-2"}, {21, "l-shift+grave"}};
    for (const auto& [row, name] : want)
        EXPECT_EQ(text(row), name) << "row " << row;
}

} // namespace
