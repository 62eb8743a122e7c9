// The control-define screen (special page 100): 33 rows of controls and commands with their
// bindings as text, and the capture that binds the next key, joystick axis, hat, joystick button
// or mouse button to the selected row, removing that input from every other control.
#include "frontend/control_define.h"
#include "frontend/menu.h"
#include "frontend/menu_font.h"
#include "platform/clock.h"
#include "shell/bindings.h"
#include "shell/input_devices.h"
#include "shell/key_names.h"
#include "shell/settings.h"

#include <cstdio>
#include <cstring>
#include <iterator>

// ---------------------------------------------------------------------------------------------
// State (the parts menu.h names, then the screen's own).

int32_t preset_joystick_2axis = 0;
// Both presets hold a joystick number counted from 1, with 0 meaning that no device qualifies.
// control_presets_detect fills them in and the preset rows do nothing while theirs is 0.
int32_t preset_joystick_4axis = 0;
// While this is set, control_define_screen feeds input to the capture and skips row navigation.
// capture_start and capture_end switch it together with menu_edit_running, so the two must change
// as a pair.
bool control_capture_running = false;
// Set when Escape cancels a capture, so that the same key press is not also taken as leaving the
// screen; control_define_reset clears it.
bool control_swallow_back = false;

// binding_names rebuilds these texts on every frame from the binding tables, so a text written
// here by hand lasts until the next call. The command rows hold "---", which is not drawn because
// their text_x is 0.
char control_row_text[CONTROL_ROWS][CONTROL_TEXT_BYTES];
// Index into ROWS and the row tables, kept within 0 to CONTROL_ROWS - 1 by the navigation; the
// capture binds to whatever row this names.
uint8_t control_row_selected = 0;

// The screen's steps, writers and duplicate removal (external so that tools and tests can reach
// them; menu.h holds only what the rest of the menus call).
void control_capture_binding();
void binding_names();
void button_binding_name(int entry, int row);
void misc_binding_name(int entry, int row);
void binding_text_tidy(char* text);
void button_bind_key(int entry, uint8_t key);
void button_bind_key_modifier(int entry, uint8_t key, uint8_t modifier);
void button_bind_joy_button(int entry, uint8_t joystick, uint8_t button);
void button_bind_mouse(int entry, uint8_t button);
void misc_bind_key(int entry, uint8_t key);
void misc_bind_joy_button(int entry, uint8_t joystick, uint8_t button);
void misc_bind_mouse(int entry, uint8_t button);
uint8_t modifier_key_held();
void clear_key_users(int row, uint8_t key, uint8_t modifier);
void clear_joy_axis_users(int row);
void clear_pov_users(int row);
void clear_joy_button_users(int row, uint8_t joystick, uint8_t button);
void clear_mouse_button_users(int row, uint8_t button);
void bindings_weapon_sync();
void bindings_set_joystick(int32_t n);

namespace {

// Positions are in pixels from the surface's top left. A label's clickable box starts at x, y and
// is 10 pixels per drawn character wide and 20 high.
struct row_layout {
    const char* label;
    int16_t x, y, text_x;  // text_x 0: a command row without a text
};
// The position in this table is the row's identity: the ROW_ constants, the axis and button maps
// and the range checks all count on it. Inserting or moving a row means changing all of them
// together.
constexpr row_layout ROWS[CONTROL_ROWS] = {
    {"left", 8, 60, 98},           {"right", 8, 84, 98},          {"up", 8, 108, 98},
    {"down", 8, 132, 98},          {"forward", 8, 156, 98},       {"reverse", 8, 180, 98},
    {"slide-on", 8, 204, 98},      {"left", 18, 228, 98},         {"right", 18, 252, 98},
    {"up", 18, 276, 98},           {"down", 18, 300, 98},         {"turn-on", 8, 324, 98},
    {"left", 18, 348, 98},         {"right", 18, 372, 98},        {"undo", 78, 402, 0},
    {"keyboard", 58, 426, 0},      {"fire-primary", 308, 60, 438}, {"secondary", 318, 84, 438},
    {"change-pri", 308, 108, 438}, {"secondary", 318, 132, 438},  {"target-fwd", 318, 156, 438},
    {"target-rev", 318, 180, 438}, {"toggle-dock", 308, 204, 438}, {"lock", 318, 228, 438},
    {"repair", 318, 252, 438},     {"bomb", 318, 276, 438},       {"sonar", 318, 300, 438},
    {"flare", 318, 324, 438},      {"engine", 318, 348, 438},     {"headlights", 318, 372, 438},
    {"chat", 318, 396, 438},       {"2axis-2butt-joy", 338, 426, 0}, {"4axis-1pov-joy", 338, 450, 0},
};

constexpr int ROW_SLIDE_HOLD = 6;
constexpr int ROW_TURN_HOLD = 11;
constexpr int ROW_UNDO = 14;
constexpr int ROW_KEYBOARD = 15;
constexpr int ROW_CHAT = 30;
constexpr int ROW_PRESET_2AXIS = 31;
constexpr int ROW_PRESET_4AXIS = 32;

// Axis entry and direction (0 negative, 1 positive) of the direction rows; -1 elsewhere.
constexpr int8_t ROW_AXIS_ENTRY[CONTROL_ROWS] = {0, 0, 1, 1, 5, 5, -1, 3, 3, 4, 4, -1, 2, 2, -1, -1, -1,
                                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// The rows of each axis entry's two directions, and the hold row of entries 2-4 (-1 none).
constexpr int8_t AXIS_ENTRY_ROWS[6][2] = {{0, 1}, {2, 3}, {12, 13}, {7, 8}, {9, 10}, {4, 5}};
// Entries 3 and 4 share one hold row, so a hold input is written to both and taken from both. The
// code goes from one to the other with 7 - entry.
constexpr int8_t AXIS_HOLD_ROW[6] = {-1, -1, ROW_TURN_HOLD, ROW_SLIDE_HOLD, ROW_SLIDE_HOLD, -1};
// Button entries by row 16-21 and the row of each button entry; misc entry n is row 22 + n.
constexpr int8_t ROW_BUTTON_ENTRY[6] = {0, 1, 4, 5, 3, 2};
// The inverse of ROW_BUTTON_ENTRY, and the two must stay in step: row 18 has index 2 there and
// gives entry 4, and element 4 here gives row 18 back.
constexpr int8_t BUTTON_ENTRY_ROW[6] = {16, 17, 21, 20, 18, 19};
constexpr int MISC_FIRST_ROW = 22;

constexpr uint8_t KEY_ESCAPE = 0x01;
constexpr uint8_t KEY_ENTER = 0x1C;
// The modifiers in the order modifier_key_held takes the last held one.
constexpr uint8_t MODIFIER_KEYS[6] = {0x2A, 0x36, 0x38, 0xB8, 0x1D, 0x9D};  // shift, alt, ctrl: left, right
// Keys of the game's fixed functions: F1-F12, the extra keys, the digit row.
constexpr uint8_t RESERVED_KEYS[] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58,
                                     0x1A, 0x1B, 0x19, 0x27, 0x28, 0xC7, 0xCF, 0xD3, 0xD1, 0xD2, 0xC9,
                                     0x49, 0x51, 0x33, 0x34, 0x35, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0A, 0x0B};

// Keys use 0 for "unbound" instead. Joystick buttons, axes and mouse buttons count from 0, so 0
// there is a real input and needs this separate marker.
constexpr uint8_t NONE = 255;  // an axis, button or orientation that was taken by another control
constexpr char AXIS_LETTERS[7] = "xyzruv";

// Inputs as input_capture_any encodes them.
constexpr uint32_t INPUT_KEY = 0, INPUT_JOY_AXIS = 1, INPUT_JOY_BUTTON = 2, INPUT_HAT = 3, INPUT_MOUSE = 4;

// A full copy of the bindings this screen can change. A new kind of binding has to be added here
// and in both the backup and the restore, or undo would leave it out.
struct binding_set {
    key_binding axis[6], button[6], misc[8];
    uint8_t chat;
};
// Refreshed before the capture step on each frame of a capture, so after a binding it holds the
// state just before it. Choosing a preset does not refresh it.
binding_set undo_copy;

uint8_t row_selected_last = 0;
// True while the Enter that started the capture has not been released. Until then Enter is not
// accepted as the new binding, otherwise the capture would bind it at once.
bool capture_by_enter = false;
// The same guard for the left mouse button when a click on a label started the capture.
bool capture_by_click = false;
// Characters drawn of each label, written by screen_draw and read by the mouse test on the next
// frame. After a reset they are 0, so no row can be hit before the screen has been drawn once.
uint8_t label_chars[CONTROL_ROWS];

// Presets.
constexpr key_binding KEYBOARD_AXES[6] = {{0, 0xCB, 0xCD, 0}, {0, 0xC8, 0xD0, 0}, {1, 0x2A, 0, 0},
                                          {1, 0x38, 0, 0},    {1, 0x38, 0, 0},    {0, 0x1E, 0x2C, 0}};
// Entries 2 and 3 share key 0x29: entry 2 needs modifier 0x2A in b, and entry 3 carries 0x2A in c
// so that it is held off while the modifier is down. This is already what bindings_weapon_sync
// would compute, so loading the preset needs no sync.
constexpr key_binding KEYBOARD_BUTTONS[6] = {{0, 0x1D, 0, 0},    {0, 0x39, 0, 0}, {0, 0x29, 0x2A, 0},
                                             {0, 0x29, 0, 0x2A}, {0, 0x10, 0, 0}, {0, 0x11, 0, 0}};
constexpr key_binding KEYBOARD_MISC[8] = {{0, 0x20, 0, 0}, {0, 0x26, 0, 0}, {0, 0x13, 0, 0}, {0, 0x16, 0, 0},
                                          {0, 0x1F, 0, 0}, {0, 0x2E, 0, 0}, {0, 0x12, 0, 0}, {0, 0x23, 0, 0}};
constexpr uint8_t KEYBOARD_CHAT = 0x14;
// The stick takes entries 0 and 1, which frees the arrow keys 0xCB, 0xCD, 0xC8 and 0xD0 to work
// the slide entries directly, without a hold key.
constexpr key_binding JOY2_AXES[6] = {{2, 0, 0, 0}, {2, 0, 1, 0}, {1, 0x2A, 0, 0},
                                      {0, 0xCB, 0xCD, 0}, {0, 0xC8, 0xD0, 0}, {0, 0x1E, 0x2C, 0}};
// Entries 3 and 4 use the two orientations of the same hat. The joystick number 0 here and in the
// preset loaders is replaced afterwards by bindings_set_joystick.
constexpr key_binding JOY4_AXES[6] = {{2, 0, 0, 0}, {2, 0, 1, 0}, {2, 0, 3, 0}, {3, 0, 0, 0}, {3, 0, 0, 1}, {2, 0, 2, 0}};

// Also the base of both joystick presets, which overwrite part of it; whatever they leave alone
// stays on the keyboard.
void preset_keyboard()
{
    std::memcpy(axis_bindings, KEYBOARD_AXES, sizeof axis_bindings);
    std::memcpy(button_bindings, KEYBOARD_BUTTONS, sizeof button_bindings);
    std::memcpy(misc_bindings, KEYBOARD_MISC, sizeof misc_bindings);
    ChatKey = KEYBOARD_CHAT;
}

// Replaces the axes and the first two button entries; the other four button entries, the misc
// entries and the chat key stay as preset_keyboard set them.
void preset_joystick_2axis_load()
{
    preset_keyboard();
    std::memcpy(axis_bindings, JOY2_AXES, sizeof axis_bindings);
    button_bindings[0] = {1, 0, 0, 0};
    button_bindings[1] = {1, 0, 1, 0};
}

// Replaces the axes and all six button entries, giving entry n joystick button n. The misc entries
// and the chat key stay on the keyboard.
void preset_joystick_4axis_load()
{
    preset_keyboard();
    std::memcpy(axis_bindings, JOY4_AXES, sizeof axis_bindings);
    for (int n = 0; n < 6; ++n)
        button_bindings[n] = {1, 0, uint8_t(n), 0};
}

// Copies in one direction and leaves undo_copy as it was, so a second undo in a row changes
// nothing and does not redo.
void bindings_restore()
{
    std::memcpy(axis_bindings, undo_copy.axis, sizeof axis_bindings);
    std::memcpy(button_bindings, undo_copy.button, sizeof button_bindings);
    std::memcpy(misc_bindings, undo_copy.misc, sizeof misc_bindings);
    ChatKey = undo_copy.chat;
}

// These rows map to button entries 2 to 5, the ones whose key may be combined with a held
// modifier.
bool row_is_weapon(int row) { return row >= 18 && row <= 21; }
bool row_is_button(int row) { return row >= 16 && row <= 21; }
bool row_is_misc(int row) { return row >= MISC_FIRST_ROW && row < MISC_FIRST_ROW + 8; }
bool row_is_axis(int row) { return row >= 0 && row < CONTROL_ROWS && ROW_AXIS_ENTRY[row] >= 0; }
// Call this only for a row that passes row_is_axis, because other rows would index the table with
// -1. Row 8, for example, has entry 3 with rows 7 and 8, so its direction is 1.
int row_axis_direction(int row) { return row == AXIS_ENTRY_ROWS[ROW_AXIS_ENTRY[row]][0] ? 0 : 1; }

bool key_reserved(uint8_t key)
{
    for (uint8_t k : RESERVED_KEYS)
        if (k == key)
            return true;
    return false;
}

bool key_is_modifier(uint8_t key)
{
    for (uint8_t k : MODIFIER_KEYS)
        if (k == key)
            return true;
    return false;
}

bool key_held(uint8_t key) { return keyboard_state[key].load(std::memory_order_relaxed) != 0; }

// Kinds 1 (a key) and 5 (a joystick button) store one input for the whole entry. While it is held,
// the main direction controls act for this entry, so there is no input per direction.
bool hold_kind(uint8_t kind) { return kind == 1 || kind == 5; }

// Joystick numbers and buttons beyond the devices' formats name nothing.
bool joystick_ok(uint8_t j) { return j < PLAT_JOYSTICK_MAX; }
bool joy_button_ok(uint8_t b) { return b < 32; }

void text_set(char* out, const char* text) { std::snprintf(out, CONTROL_TEXT_BYTES, "%s", text); }

// A pad's buttons and axes by the names printed on it (the standard layout's order).
constexpr const char* PAD_BUTTON_NAMES[] = {"pad-a",  "pad-b",     "pad-x",   "pad-y",    "pad-back",
                                            "pad-guide", "pad-start", "pad-ls", "pad-rs",  "pad-lb",
                                            "pad-rb", "pad-up",    "pad-down", "pad-left", "pad-right",
                                            "pad-misc", "pad-p1",  "pad-p2",   "pad-p3",   "pad-p4",
                                            "pad-touch"};
constexpr const char* PAD_AXIS_NAMES[6] = {"pad-lx", "pad-ly", "pad-rx", "pad-ry", "pad-lt", "pad-rt"};

bool is_pad(uint8_t joystick) { return plat_joystick_is_pad(joystick); }

// Numbers are shown counted from 1, so button 0 reads "butt-1". A pad button past the end of the
// name table falls back to the same form: button 21 reads "butt-22".
void button_text(char* out, uint8_t joystick, uint8_t button)
{
    // Hardening: a joystick or button number outside the devices shows "---" like 255 does.
    if (!joystick_ok(joystick) || !joy_button_ok(button))
        text_set(out, "---");
    else if (is_pad(joystick) && button < std::size(PAD_BUTTON_NAMES))
        // Added: a pad's buttons by their names.
        text_set(out, PAD_BUTTON_NAMES[button]);
    else
        std::snprintf(out, CONTROL_TEXT_BYTES, "butt-%d", button + 1);
}

// The text of one direction of an axis entry for the kinds shown like the main axes (0, 2, 3, 4);
// "---" for every other kind.
void axis_direction_text(char* out, const key_binding& k, int direction)
{
    switch (k.kind) {
    case 0:
        // Keys are stored per direction: a is the negative one and b the positive one.
        text_set(out, key_name(direction ? k.b : k.a));
        return;
    case 2:
        // Hardening: any axis outside 0-5 (not only 255) and any joystick outside the devices
        // show "---".
        if (joystick_ok(k.a) && k.b < 6 && is_pad(k.a))
            text_set(out, PAD_AXIS_NAMES[k.b]);
        else if (joystick_ok(k.a) && k.b < 6)
            std::snprintf(out, CONTROL_TEXT_BYTES, "joy-%c", AXIS_LETTERS[k.b]);
        else
            text_set(out, "---");
        return;
    case 3:
        // Here a is the joystick, b the hat and c the orientation. The hat number is not shown, so
        // two hats of one device read the same.
        if (joystick_ok(k.a) && k.c < 2 && is_pad(k.a))
            std::snprintf(out, CONTROL_TEXT_BYTES, "pad-dpad-%c", k.c == 0 ? 'x' : 'y');
        else if (joystick_ok(k.a) && k.c < 2)
            std::snprintf(out, CONTROL_TEXT_BYTES, "pov-%c", k.c == 0 ? 'x' : 'y');
        else
            text_set(out, "---");
        return;
    case 4:
        // Both directions use the joystick in a, with the negative button in b and the positive
        // one in c.
        button_text(out, k.a, direction ? k.c : k.b);
        return;
    default:
        text_set(out, "---");
        return;
    }
}

// Key, joystick button or mouse button of a button or misc entry.
void switch_text(char* out, const key_binding& k)
{
    switch (k.kind) {
    case 0:
        // The modifier is in b but is shown before the key, so {0, 0x29, 0x2A, 0} reads as the
        // name of 0x2A, a plus sign and the name of 0x29. Byte c does not appear in the text.
        if (k.a != 0 && k.b != 0)
            std::snprintf(out, CONTROL_TEXT_BYTES, "%s+%s", key_name(k.b), key_name(k.a));
        else
            text_set(out, key_name(k.a));
        return;
    case 1:
        button_text(out, k.a, k.b);
        return;
    case 2:
        // Hardening: mouse buttons beyond the four show "---" like 255 does.
        if (k.a < 4)
            std::snprintf(out, CONTROL_TEXT_BYTES, "mouse-%d", k.a + 1);
        else
            text_set(out, "---");
        return;
    default:
        text_set(out, "---");
        return;
    }
}

// Binding writers of the direction rows: a key, or a joystick button, on one direction of an
// axis entry (the partner rule for the slide entries included).
void axis_bind_key(int entry, int direction, uint8_t key)
{
    key_binding& k = axis_bindings[entry];
    // Kept from before the change, because the partner check at the end has to know whether this
    // entry was in a hold kind.
    const uint8_t old_kind = k.kind;
    if (old_kind != 0) {
        // When the kind changes, the other direction's byte still holds a joystick number, axis or
        // hold key that would now be read as a key, so it is emptied. Binding key 0x20 to
        // direction 1 of {1, 0x38, 0, 0} gives {0, 0, 0x20, 0}.
        k.kind = 0;
        (direction ? k.a : k.b) = 0;
    }
    (direction ? k.b : k.a) = key;
    // The slide entries share their hold input. Once one of them leaves the hold kind, the other
    // would be left with a hold the screen no longer treats as shared, so it is emptied too.
    if (hold_kind(old_kind) && (entry == 3 || entry == 4))
        axis_bindings[7 - entry] = {0, 0, 0, 0};
}

void axis_bind_joy_button(int entry, int direction, uint8_t joystick, uint8_t button)
{
    key_binding& k = axis_bindings[entry];
    const uint8_t old_kind = k.kind;
    // On a change of kind the other direction gets NONE rather than 0, since 0 would bind it to
    // the joystick's first button.
    if (old_kind != 4) {
        k.kind = 4;
        (direction ? k.b : k.c) = NONE;
    }
    // The entry has room for one joystick number, so it applies to both directions' buttons.
    k.a = joystick;
    (direction ? k.c : k.b) = button;
    if (hold_kind(old_kind) && (entry == 3 || entry == 4))
        axis_bindings[7 - entry] = {0, 0, 0, 0};
}

// A joystick axis or hat on a whole axis entry; the other slide entry is cleared when it is in a
// hold kind.
void axis_bind_whole(int entry, const key_binding& k)
{
    // An axis or hat covers both directions, so binding it on either of the two rows replaces the
    // whole entry.
    axis_bindings[entry] = k;
    if ((entry == 3 || entry == 4) && hold_kind(axis_bindings[7 - entry].kind))
        axis_bindings[7 - entry] = {0, 0, 0, 0};
}

// Ends the capture; the capture's input is then bound (or dropped by a row that cannot take it).
void capture_end()
{
    // Runs before the binding is written, so the capture is over even when the row cannot take the
    // input and keeps its old binding.
    control_capture_running = false;
    menu_edit_running = false;
}

void bind_key(int row, uint8_t key)
{
    // The key acts nowhere else this frame.
    menu_in.up = menu_in.down = menu_in.enter = false;
    // The key is still down, so the held flags are set as well; a menu key that was just bound is
    // then not seen as newly pressed.
    menu_in.up_held = menu_in.down_held = menu_in.enter_held = true;
    // Stays 0 outside the weapon rows. clear_key_users then removes only unmodified uses of the
    // key from the weapon entries and leaves combinations with a modifier alone.
    uint8_t modifier = 0;
    if (row_is_axis(row))
        axis_bind_key(ROW_AXIS_ENTRY[row], row_axis_direction(row), key);
    else if (row == ROW_SLIDE_HOLD)
        axis_bindings[3] = axis_bindings[4] = {1, key, 0, 0};
    else if (row == ROW_TURN_HOLD)
        axis_bindings[2] = {1, key, 0, 0};
    else if (row_is_weapon(row)) {
        modifier = modifier_key_held();
        button_bind_key_modifier(ROW_BUTTON_ENTRY[row - 16], key, modifier);
    } else if (row_is_button(row))
        button_bind_key(ROW_BUTTON_ENTRY[row - 16], key);
    else if (row_is_misc(row))
        misc_bind_key(row - MISC_FIRST_ROW, key);
    else if (row == ROW_CHAT)
        ChatKey = key;
    else
        return;
    // Runs after the write and skips the given row, so the new binding survives while older uses
    // of the key are removed.
    clear_key_users(row, key, modifier);
    if (modifier != 0)
        bindings_weapon_sync();
}

void bind_joy_axis(int row, uint8_t joystick, uint8_t axis)
{
    // Hold, button, misc and chat rows have no format for an axis, so it is dropped and their
    // binding stays.
    if (!row_is_axis(row))
        return;
    axis_bind_whole(ROW_AXIS_ENTRY[row], {2, joystick, axis, 0});
    clear_joy_axis_users(row);
}

void bind_hat(int row, uint8_t joystick, uint8_t hat, uint8_t orientation)
{
    if (!row_is_axis(row))
        return;
    axis_bind_whole(ROW_AXIS_ENTRY[row], {3, joystick, hat, orientation});
    clear_pov_users(row);
}

void bind_joy_button(int row, uint8_t joystick, uint8_t button)
{
    // A direction row takes the button for its own direction, while the slide hold row writes both
    // slide entries. The chat row is not handled because ChatKey can hold nothing but a key code.
    if (row_is_axis(row))
        axis_bind_joy_button(ROW_AXIS_ENTRY[row], row_axis_direction(row), joystick, button);
    else if (row == ROW_SLIDE_HOLD)
        axis_bindings[3] = axis_bindings[4] = {5, joystick, button, 0};
    else if (row == ROW_TURN_HOLD)
        axis_bindings[2] = {5, joystick, button, 0};
    else if (row_is_button(row))
        button_bind_joy_button(ROW_BUTTON_ENTRY[row - 16], joystick, button);
    else if (row_is_misc(row))
        misc_bind_joy_button(row - MISC_FIRST_ROW, joystick, button);
    else
        return;
    clear_joy_button_users(row, joystick, button);
}

void bind_mouse(int row, uint8_t button)
{
    if (row_is_button(row))
        button_bind_mouse(ROW_BUTTON_ENTRY[row - 16], button);
    else if (row_is_misc(row))
        misc_bind_mouse(row - MISC_FIRST_ROW, button);
    else
        return;
    // The screen goes on to its row navigation in the same frame once the capture has ended.
    // Without this, the click that was just bound could hit a label and start another capture.
    menu_in.left_click = false;
    clear_mouse_button_users(row, button);
}

// Half-size text at (x, y) of fe_target, cut to what fits on the surface (hardening: a smaller
// surface or a long text draws nothing past the edge); the characters drawn.
int text_draw_small_at(const char* text, int x, int y, int font)
{
    if (!fe_target.pixels || x < 0 || y < 0 || y + 20 > fe_target.height)
        return 0;
    // A small character is 10 pixels wide, so on a 640 pixel wide surface a text at x 438 has room
    // for 202 / 10 = 20 characters.
    int room = (fe_target.width - x) / 10;
    if (room <= 0)
        return 0;
    // The drawing call gets a terminated copy, so the caller's text is not changed by the cut.
    char cut[CONTROL_TEXT_BYTES];
    int n = 0;
    while (text[n] && n < room && n < CONTROL_TEXT_BYTES - 1) {
        cut[n] = text[n];
        ++n;
    }
    cut[n] = 0;
    menu_text_draw_small(cut, fe_target.pixels + size_t(y) * fe_target.pitch + size_t(x) * 2, font);
    // The count after cutting, which screen_draw keeps so that the clickable width matches what is
    // really visible.
    return n;
}

void screen_draw()
{
    // Comparing with the last drawn row gives one sound per change, whether the keys or the mouse
    // moved the selection.
    if (control_row_selected != row_selected_last)
        menu_sound(MENU_SOUND_MOVE);
    row_selected_last = control_row_selected;

    static const char TITLE[] = "controls";
    constexpr int title_x = 240, title_y = 10;
    // The title has 8 characters of 20 pixels, so it needs a surface at least 400 wide and 50
    // high; on a smaller one it is left out rather than cut.
    if (fe_target.pixels && title_x + 20 * int(sizeof TITLE - 1) <= fe_target.width && title_y + 40 <= fe_target.height)
        menu_text_draw(TITLE, fe_target.pixels + size_t(title_y) * fe_target.pitch + title_x * 2, false);

    // Bit 0x100 of the millisecond clock flips every 256 ms, so the text is highlighted for 256 ms
    // and plain for the next 256.
    const bool blink_on = (plat_ticks_ms() & 0x100) == 0;
    for (int r = 0; r < CONTROL_ROWS; ++r) {
        const row_layout& row = ROWS[r];
        const bool selected = r == control_row_selected;
        // The highlight sits on the label while rows are being chosen and moves to the binding
        // text, blinking, during a capture.
        label_chars[r] = uint8_t(text_draw_small_at(row.label, row.x, row.y, selected && !control_capture_running));
        if (row.text_x != 0)
            text_draw_small_at(control_row_text[r], row.text_x, row.y,
                               selected && control_capture_running && blink_on);
    }
}

// The two flags record which input is still down from starting the capture;
// control_capture_binding clears each of them on release.
void capture_start(bool by_enter, bool by_click)
{
    control_capture_running = true;
    capture_by_enter = by_enter;
    capture_by_click = by_click;
    menu_edit_running = true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Binding writers.

void button_bind_key(int entry, uint8_t key) { button_bindings[entry] = {0, key, 0, 0}; }
// Leaves c at 0. The hold-off byte depends on the other weapon entries, so bindings_weapon_sync
// fills it in afterwards.
void button_bind_key_modifier(int entry, uint8_t key, uint8_t modifier) { button_bindings[entry] = {0, key, modifier, 0}; }
void button_bind_joy_button(int entry, uint8_t joystick, uint8_t button) { button_bindings[entry] = {1, joystick, button, 0}; }
// Kind 2 means a mouse button here, with its number in a, whereas kind 2 in an axis entry means a
// joystick axis.
void button_bind_mouse(int entry, uint8_t button) { button_bindings[entry] = {2, button, 0, 0}; }
void misc_bind_key(int entry, uint8_t key) { misc_bindings[entry] = {0, key, 0, 0}; }
void misc_bind_joy_button(int entry, uint8_t joystick, uint8_t button) { misc_bindings[entry] = {1, joystick, button, 0}; }
void misc_bind_mouse(int entry, uint8_t button) { misc_bindings[entry] = {2, button, 0, 0}; }

// Returns 0 when no modifier is down. With several down the last in the list wins: left shift 0x2A
// with left ctrl 0x1D gives 0x1D.
uint8_t modifier_key_held()
{
    uint8_t held = 0;
    for (uint8_t k : MODIFIER_KEYS)
        if (key_held(k))
            held = k;
    return held;
}

// ---------------------------------------------------------------------------------------------
// Duplicate removal: the input just bound to `row` leaves every other control.

void clear_key_users(int row, uint8_t key, uint8_t modifier)
{
    for (int e = 0; e < 6; ++e) {
        key_binding& k = axis_bindings[e];
        // The two directions are checked separately, so one can lose its key while the other keeps
        // it. Binding 0xCB to row 7 turns entry 0 from {0, 0xCB, 0xCD, 0} into {0, 0, 0xCD, 0}.
        if (k.kind == 0) {
            if (AXIS_ENTRY_ROWS[e][0] != row && k.a == key)
                k.a = 0;
            if (AXIS_ENTRY_ROWS[e][1] != row && k.b == key)
                k.b = 0;
        } else if (k.kind == 1 && AXIS_HOLD_ROW[e] >= 0 && AXIS_HOLD_ROW[e] != row && k.a == key) {
            // Entries 3 and 4 both pass this test when the slide hold uses the key, so they are
            // emptied together and stay alike.
            k.a = 0;
        }
    }
    for (int n = 0; n < 6; ++n) {
        key_binding& k = button_bindings[n];
        const int r = BUTTON_ENTRY_ROW[n];
        if (r == row || k.kind != 0 || k.a != key)
            continue;
        // On the weapon rows the key and its modifier count as one input, so 0x29 alone and 0x29
        // with 0x2A can belong to two different rows.
        if (row_is_weapon(r) && k.b != modifier)
            continue;
        // An all-zero entry is a key binding without a key, which is the unbound state.
        k = {0, 0, 0, 0};
    }
    for (int n = 0; n < 8; ++n) {
        key_binding& k = misc_bindings[n];
        if (MISC_FIRST_ROW + n != row && k.kind == 0 && k.a == key)
            k = {0, 0, 0, 0};
    }
    if (row != ROW_CHAT && ChatKey == key)
        ChatKey = 0;
}

void clear_joy_axis_users(int row)
{
    if (!row_is_axis(row))
        return;
    const int bound = ROW_AXIS_ENTRY[row];
    // The input is read back from the entry just written, so the binding has to be stored before
    // this is called.
    const key_binding src = axis_bindings[bound];
    for (int e = 0; e < 6; ++e) {
        key_binding& k = axis_bindings[e];
        // The kind and joystick stay and the axis number becomes NONE, which the row text shows as
        // "---".
        if (e != bound && k.kind == 2 && k.a == src.a && k.b == src.b)
            k.b = NONE;
    }
}

void clear_pov_users(int row)
{
    if (!row_is_axis(row))
        return;
    const int bound = ROW_AXIS_ENTRY[row];
    const key_binding src = axis_bindings[bound];
    for (int e = 0; e < 6; ++e) {
        key_binding& k = axis_bindings[e];
        // The orientation has to match too, so the x and y directions of one hat can serve two
        // different entries, as in the four-axis preset.
        if (e != bound && k.kind == 3 && k.a == src.a && k.b == src.b && k.c == src.c)
            k.c = NONE;
    }
}

void clear_joy_button_users(int row, uint8_t joystick, uint8_t button)
{
    for (int e = 0; e < 6; ++e) {
        key_binding& k = axis_bindings[e];
        // The two directions of a kind 4 entry lose their buttons separately, just as with keys.
        if (k.kind == 4 && k.a == joystick) {
            if (AXIS_ENTRY_ROWS[e][0] != row && k.b == button)
                k.b = NONE;
            if (AXIS_ENTRY_ROWS[e][1] != row && k.c == button)
                k.c = NONE;
        } else if (k.kind == 5 && AXIS_HOLD_ROW[e] != row && k.a == joystick && k.b == button) {
            k.b = NONE;
        }
    }
    for (int n = 0; n < 6; ++n) {
        key_binding& k = button_bindings[n];
        if (BUTTON_ENTRY_ROW[n] != row && k.kind == 1 && k.a == joystick && k.b == button)
            k.b = NONE;
    }
    for (int n = 0; n < 8; ++n) {
        key_binding& k = misc_bindings[n];
        if (MISC_FIRST_ROW + n != row && k.kind == 1 && k.a == joystick && k.b == button)
            k.b = NONE;
    }
}

// Axis entries have no mouse kind, so only the button and misc entries need checking.
void clear_mouse_button_users(int row, uint8_t button)
{
    for (int n = 0; n < 6; ++n) {
        key_binding& k = button_bindings[n];
        if (BUTTON_ENTRY_ROW[n] != row && k.kind == 2 && k.a == button)
            k.a = NONE;
    }
    for (int n = 0; n < 8; ++n) {
        key_binding& k = misc_bindings[n];
        if (MISC_FIRST_ROW + n != row && k.kind == 2 && k.a == button)
            k.a = NONE;
    }
}

// Byte c of the weapon entries (2-5): an entry whose key another entry uses with a modifier is
// held off while that modifier is down.
void bindings_weapon_sync()
{
    // All four are cleared first, so a hold-off from a combination that no longer exists does not
    // stay behind.
    for (int n = 2; n < 6; ++n)
        button_bindings[n].c = 0;
    for (int n = 2; n < 6; ++n) {
        const key_binding& m = button_bindings[n];
        if (m.kind != 0 || m.a == 0 || m.b == 0)
            continue;
        for (int t = 2; t < 6; ++t) {
            key_binding& u = button_bindings[t];
            // In the keyboard preset, entry 2 is 0x29 with 0x2A and entry 3 is 0x29 alone, so
            // entry 3 gets c = 0x2A. If several combinations use the same key, the last one in
            // entry order decides.
            if (u.kind == 0 && u.a == m.a && u.b == 0)
                u.c = m.b;
        }
    }
}

// Takes the number counted from 1 as the presets store it and writes it counted from 0, so 2
// becomes joystick 1. A number out of range leaves the bindings unchanged.
void bindings_set_joystick(int32_t n)
{
    if (n < 1 || n > PLAT_JOYSTICK_MAX)
        return;
    const uint8_t j = uint8_t(n - 1);
    for (key_binding& k : axis_bindings)
        if (k.kind >= 2 && k.kind <= 5)
            k.a = j;
    for (key_binding& k : button_bindings)
        if (k.kind == 1)
            k.a = j;
    for (key_binding& k : misc_bindings)
        if (k.kind == 1)
            k.a = j;
}

// ---------------------------------------------------------------------------------------------
// Row texts.

void binding_text_tidy(char* text)
{
    // Without a hold input, the combined text would start with "---+" followed by the main
    // control; it is cut to "---". A missing main control after a valid hold is left as it is.
    if (std::strncmp(text, "---+", 4) == 0)
        text[3] = 0;
}

void button_binding_name(int entry, int row) { switch_text(control_row_text[row], button_bindings[entry]); }
void misc_binding_name(int entry, int row) { switch_text(control_row_text[row], misc_bindings[entry]); }

void binding_names()
{
    // Gives every row a valid text first, including the command rows, which nothing below fills.
    for (auto& t : control_row_text)
        text_set(t, "---");
    for (int e : {0, 1, 5})
        for (int d = 0; d < 2; ++d)
            axis_direction_text(control_row_text[AXIS_ENTRY_ROWS[e][d]], axis_bindings[e], d);
    for (int e : {2, 3, 4}) {
        const key_binding& k = axis_bindings[e];
        // Entries 3 and 4 write to the same row here. The texts agree because the binding writers
        // put both into a hold kind together and take both out together.
        char* hold = control_row_text[AXIS_HOLD_ROW[e]];
        if (k.kind == 1)
            text_set(hold, key_name(k.a));
        else if (k.kind == 5)
            button_text(hold, k.a, k.b);
        else
            text_set(hold, "---");
        // The main control with the same direction: left/right for turn and slide, up/down for
        // the vertical slide.
        const int main_entry = e == 4 ? 1 : 0;
        // For example, row 13 is direction 1 of entry 2 and joins the hold text with the text of
        // row 1. Entries 0 and 1 therefore have to be named before this loop.
        for (int d = 0; d < 2; ++d) {
            char* out = control_row_text[AXIS_ENTRY_ROWS[e][d]];
            if (hold_kind(k.kind)) {
                char combined[CONTROL_TEXT_BYTES];
                std::snprintf(combined, sizeof combined, "%s+%s", hold,
                              control_row_text[AXIS_ENTRY_ROWS[main_entry][d]]);
                binding_text_tidy(combined);
                text_set(out, combined);
            } else {
                axis_direction_text(out, k, d);
            }
        }
    }
    for (int n = 0; n < 6; ++n)
        button_binding_name(n, BUTTON_ENTRY_ROW[n]);
    for (int n = 0; n < 8; ++n)
        misc_binding_name(n, MISC_FIRST_ROW + n);
    text_set(control_row_text[ROW_CHAT], key_name(ChatKey));
}

// ---------------------------------------------------------------------------------------------
// Capture and screen.

void control_capture_binding()
{
    // A negative value means no input. Otherwise the top byte is the type and, for joysticks, the
    // low byte is the device and the next one the axis, button or hat: 0x02000301 is button 3 of
    // joystick 1.
    const int32_t input = input_capture_any();
    // The guards are updated before the check for no input, since the release itself usually
    // arrives on a frame that reports nothing.
    if (!key_held(KEY_ENTER))
        capture_by_enter = false;
    if (!(mouse_buttons.load(std::memory_order_relaxed) & 1))
        capture_by_click = false;
    if (input < 0)
        return;
    const int row = control_row_selected;
    const uint32_t type = uint32_t(input) >> 24;
    if (type == INPUT_KEY) {
        uint8_t key = uint8_t(input);
        // Deviation: on rows 18-21 a held modifier is the combination's modifier, so the key
        // taken is the first other key held above it (the lowest held code would otherwise hide
        // every key with a higher code than the modifier, such as l-ctrl + a).
        if (row_is_weapon(row) && key_is_modifier(key)) {
            uint8_t other = 0;
            // Starting above the reported code is enough when that is the lowest held one. With
            // 0x1D and 0x1E down, 0x1D is reported and the search finds 0x1E.
            for (int k = key + 1; k < 256 && other == 0; ++k)
                if (key_held(uint8_t(k)) && !key_is_modifier(uint8_t(k)))
                    other = uint8_t(k);
            if (other == 0)
                return;  // a modifier alone is refused on these rows
            key = other;
        }
        // Hardening: code 0 is "no key" and never a binding.
        if (key == 0 || key_reserved(key))
            return;
        if (key == KEY_ESCAPE) {
            capture_end();
            menu_sound(MENU_SOUND_BACK);
            // Removes the press from this frame's menu input, so it cancels the capture and
            // nothing more. The row keeps its binding.
            menu_in.escape = false;
            control_swallow_back = true;
            return;
        }
        // The capture goes on; Enter can still be bound by releasing it and pressing it again.
        if (key == KEY_ENTER && capture_by_enter)
            return;
        capture_end();
        menu_sound(MENU_SOUND_MOVE);
        bind_key(row, key);
        return;
    }
    const uint8_t j = uint8_t(input & 0xFF);
    const uint8_t b1 = uint8_t((input >> 8) & 0xFF);
    const uint8_t b2 = uint8_t((input >> 16) & 0xFF);
    if (type == INPUT_MOUSE) {
        // Only the left button can have started the capture, so the other buttons are accepted at
        // once.
        if (b1 == 0 && capture_by_click)
            return;
        if (b1 >= 4)
            return;  // hardening: the mouse has four buttons
        capture_end();
        menu_sound(MENU_SOUND_MOVE);
        bind_mouse(row, b1);
        return;
    }
    // Hardening: inputs the shell cannot report (a joystick, axis, button or orientation out of
    // range) are dropped.
    const bool valid = joystick_ok(j) && ((type == INPUT_JOY_AXIS && b1 < 6) ||
                                          (type == INPUT_JOY_BUTTON && joy_button_ok(b1)) ||
                                          (type == INPUT_HAT && b2 < 2));
    // The capture keeps running after an input that is dropped here, unlike one that is valid but
    // does not suit the row.
    if (!valid)
        return;
    capture_end();
    menu_sound(MENU_SOUND_MOVE);
    if (type == INPUT_JOY_AXIS)
        bind_joy_axis(row, j, b1);
    else if (type == INPUT_JOY_BUTTON)
        bind_joy_button(row, j, b1);
    else
        bind_hat(row, j, b1, b2);
}

void control_define_screen()
{
    // The backup comes before the capture step, so undo returns to the bindings from before the
    // input that ends the capture. It repeats every frame, which is harmless because nothing is
    // bound until then.
    if (control_capture_running) {
        control_bindings_backup();
        control_capture_binding();
    }
    // Placed after the capture so that a new binding shows in the same frame. An undo or preset
    // chosen below shows from the next frame on.
    binding_names();
    if (!control_capture_running) {
        int hit = -1;
        // The keys move the selection only on frames when the mouse is still; otherwise the row
        // under the pointer takes it, and a pointer off the labels leaves it where it is.
        if (!menu_in.moved && !menu_in.button_changed) {
            if (menu_in.down && control_row_selected < CONTROL_ROWS - 1)
                ++control_row_selected;
            if (menu_in.up && control_row_selected > 0)
                --control_row_selected;
        } else {
            for (int r = 0; r < CONTROL_ROWS; ++r) {
                const row_layout& row = ROWS[r];
                // The box follows the drawn characters: "left" with 4 characters at x 8 reaches
                // from 8 up to, but not including, 48.
                if (menu_in.mouse_x >= row.x && menu_in.mouse_x < row.x + 10 * label_chars[r] &&
                    menu_in.mouse_y >= row.y && menu_in.mouse_y < row.y + 20)
                    hit = r;
            }
            if (hit >= 0)
                control_row_selected = uint8_t(hit);
        }
        // Deviation: a click acts only on a row's label (a click elsewhere would otherwise start a
        // capture of whatever row was selected before).
        const bool click = menu_in.left_click && hit >= 0;
        if (menu_in.enter || click) {
            menu_sound(MENU_SOUND_MOVE);
            switch (control_row_selected) {
            case ROW_UNDO:
                bindings_restore();
                break;
            case ROW_KEYBOARD:
                preset_keyboard();
                break;
            case ROW_PRESET_2AXIS:
                if (preset_joystick_2axis != 0) {
                    preset_joystick_2axis_load();
                    // Has to follow the load, which writes joystick 0 into the bindings and would
                    // undo the chosen number.
                    bindings_set_joystick(preset_joystick_2axis);
                }
                break;
            case ROW_PRESET_4AXIS:
                if (preset_joystick_4axis != 0) {
                    preset_joystick_4axis_load();
                    bindings_set_joystick(preset_joystick_4axis);
                }
                break;
            default:
                // Every row that is not a command starts a capture, and the arguments tell it
                // which input is still held from starting it.
                capture_start(menu_in.enter, click);
                break;
            }
        }
    }
    screen_draw();
}

void control_bindings_backup()
{
    std::memcpy(undo_copy.axis, axis_bindings, sizeof undo_copy.axis);
    std::memcpy(undo_copy.button, button_bindings, sizeof undo_copy.button);
    std::memcpy(undo_copy.misc, misc_bindings, sizeof undo_copy.misc);
    undo_copy.chat = ChatKey;
}

void control_presets_detect()
{
    joystick_caps_record caps[PLAT_JOYSTICK_MAX];
    const int n = joystick_caps(caps);
    preset_joystick_2axis = 0;
    preset_joystick_4axis = 0;
    for (int j = 0; j < n; ++j) {
        // Later devices overwrite earlier ones, so the last match wins. A device with 4 axes, 6
        // buttons and a hat meets both conditions and can serve both presets.
        if (caps[j].axes >= 2 && caps[j].buttons >= 2)
            preset_joystick_2axis = j + 1;
        if (caps[j].axes >= 4 && caps[j].buttons >= 6 && caps[j].hats >= 1)
            preset_joystick_4axis = j + 1;
    }
}

void control_define_reset()
{
    // Cleared only when a capture was using it, so that resetting this screen does not end some
    // other edit in the menus.
    if (control_capture_running)
        menu_edit_running = false;
    control_capture_running = false;
    control_swallow_back = false;
    capture_by_enter = capture_by_click = false;
    // Both row numbers are reset together, so the next draw does not play the move sound.
    control_row_selected = 0;
    row_selected_last = 0;
    preset_joystick_2axis = preset_joystick_4axis = 0;
    std::memset(label_chars, 0, sizeof label_chars);
    for (auto& t : control_row_text)
        text_set(t, "---");
    // Makes the current bindings the undo state, so undo before any capture returns to how they
    // were at this reset.
    control_bindings_backup();
}
