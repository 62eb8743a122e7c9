// The routines menu items call: page changes with their list fills, the mouse sensitivity steps,
// the CD track order pages, and the text fields with their line editor (the option toggles are
// in menu_options.cpp).
#include "frontend/menu.h"

#include "frontend/multiplayer.h"
#include "frontend/save_games.h"

#include "platform/clock.h"
#include "shell/bindings.h"
#include "shell/cd.h"
#include "shell/charring.h"
#include "shell/input_devices.h"
#include "shell/settings.h"
#include "sim/sim_step.h"
#include "system/cmdline.h"
#include "system/quit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

// Option state that is the menus' own.
uint8_t mouse_sensitivity[2] = {6, 6};
bool mouse_invert[2] = {false, false};
uint8_t force_power_index = 2;
const int32_t force_power_table[3] = {5000, 7500, 10000};
bool standalone_server[2] = {false, false};
bool take_introductions = false;
char time_limit_text[16];
char kill_limit_text[16];

namespace {

// Text fields.
constexpr uint8_t FIELD_HALL_OF_FAME = 1;
constexpr uint8_t FIELD_SERVER_NAME = 3;
constexpr uint8_t FIELD_SHIP_NAME = 5;
constexpr uint8_t FIELD_TIME_LIMIT = 6;
constexpr uint8_t FIELD_KILL_LIMIT = 7;
constexpr uint8_t FIELD_SLOT_LABEL = 8;

// Every buffer line_edit writes (hall-of-fame name, server and ship names, the limit texts) is
// 16 bytes; slot labels are item labels.
constexpr int FIELD_BYTES = 16;
constexpr int LABEL_BYTES = int(sizeof(menu_item::label));
constexpr int EDIT_MAX_LENGTH = 15;
// The join page's address field holds more (an address may be 40 characters and more).
constexpr int WORK_BYTES = JOIN_ADDRESS_MAX + 2;

constexpr char KEY_ENTER = 13;
constexpr char KEY_ESCAPE = 27;
constexpr char KEY_BACKSPACE = 8;
constexpr char CURSOR = '_';

constexpr uint8_t PAGE_SESSIONS = 8;
constexpr uint8_t PAGE_STRATEGIC_SESSIONS = 13;
constexpr uint8_t PAGE_TRACK_SETUP = 15;
constexpr uint8_t PAGE_TRACKS = 16;
constexpr uint8_t PAGE_LOAD = 26;
constexpr uint8_t PAGE_SAVE = 27;

constexpr uint8_t SENSITIVITY_MAX = 14;

// The line editor.
struct line_edit_record {
    char work[WORK_BYTES];        // the text with its cursor character
    char saved[WORK_BYTES];       // the text before the edit, for cancel
    uint8_t cursor;
    uint8_t started;              // the field of the call before (0: the next call starts an edit)
    bool enter_held_at_start;     // the enter press that activated the field is still down
    bool slot_label_mode;         // field 8: the label of a save slot item
    // The text being edited (set by the edit's first call), so that an edit ended from outside
    // gives it back its old text.
    char* buffer;
    int capacity;
    // Where a slot-label edit started: its item's page and set. The edit writes only there.
    uint8_t slot_page;
    uint8_t slot_set;
};
line_edit_record edit;

menu_page* set_page(uint8_t page)
{
    if (page >= MENU_PAGES)
        return nullptr;
    return &menu_sets[menu_set & 1][page];
}

// The item being activated, or nullptr when the index or the shown page is not a real item.
menu_item* activated_item()
{
    menu_page* p = set_page(menu_page_shown);
    if (!p || menu_item_selected_index < 1 || menu_item_selected_index > MENU_ITEMS)
        return nullptr;
    return &p->items[menu_item_selected_index - 1];
}

void label_length_update(menu_item& item)
{
    item.label[LABEL_BYTES - 1] = '\0';
    item.label_length = uint8_t(std::strlen(item.label));
}

// ---- CD track order ----

// The number of CD audio tracks that the track page lists, kept within 0-14.
int cd_track_count()
{
    if (cd_scanned_count < 0)
        return 0;
    return cd_scanned_count > CD_ORDER_MAX ? CD_ORDER_MAX : int(cd_scanned_count);
}

// Entries of the order in use, the count read from the settings file kept within 14.
int order_count() { return TrackNums > CD_ORDER_MAX ? CD_ORDER_MAX : int(TrackNums); }

int order_find(int t)
{
    int n = order_count();
    for (int p = 0; p < n; ++p)
        if (Tracks[p] == t)
            return p;
    return -1;
}

// The order as read from the settings file may hold entries that name no track of the list:
// they are dropped (and a count above 14 cut) before the order is changed.
void order_normalise()
{
    int n = order_count();
    int kept = 0;
    for (int p = 0; p < n; ++p)
        if (Tracks[p] < CD_ORDER_MAX)
            Tracks[kept++] = Tracks[p];
    TrackNums = uint8_t(kept);
}

// ---- Line editor ----

bool char_accepted(char c, int kind)
{
    bool digit = c >= '0' && c <= '9';
    switch (kind) {
    case 0:
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ';
    case 1:
        return digit;
    case 2:
        return digit || c == '.';
    case 3:
        return digit || c == ':';
    case EDIT_KIND_ADDRESS:
        return digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':' || c == '-' ||
               c == '[' || c == ']';
    default:
        return false;
    }
}

// The labels a slot list gives an unused slot (and the page's initial one); a typed label can hold
// neither, since it has no '-'.
bool slot_unused(const char* label)
{
    return label[0] == '\0' || std::strcmp(label, "-unused-slot-") == 0 || std::strcmp(label, "--unused--") == 0;
}

// Commit: capture off, no field, the cursor character removed, enter blocked for two frames and
// until released.
int edit_commit(bool sound)
{
    if (sound)
        menu_sound(MENU_SOUND_MOVE);
    char_capture_off();
    menu_text_field = 0;
    menu_in.enter = false;
    edit.work[edit.cursor] = '\0';
    menu_in.enter_block_count = 2;
    menu_in.enter_block = true;
    return 1;
}

int edit_cancel()
{
    menu_sound(MENU_SOUND_BACK);
    char_capture_off();
    menu_in.escape_swallow = true;
    menu_text_field = 0;
    menu_in.escape = false;
    std::memcpy(edit.work, edit.saved, sizeof edit.saved);
    return 2;
}

// How an edit starts: from an empty text, from a save slot's label, or from the field's own text.
enum class edit_start { empty, slot_label, kept };

// One call of the editor on a buffer of `capacity` bytes.
int edit_run(char* buffer, int capacity, int max_length, int kind, edit_start from)
{
    const bool slot_label = from == edit_start::slot_label;
    // Lengths are kept within the buffer (the working text with its cursor always fits); every
    // field but the address holds at most 15 characters.
    if (max_length < 0)
        max_length = 0;
    if (max_length > JOIN_ADDRESS_MAX)
        max_length = JOIN_ADDRESS_MAX;
    if (max_length > capacity - 1)
        max_length = capacity - 1;

    bool first = edit.started == 0;
    if (first) {
        edit.buffer = buffer;
        edit.capacity = capacity;
        char_capture_on();
        size_t old = strnlen(buffer, size_t(std::min(capacity - 1, WORK_BYTES - 1)));
        std::memcpy(edit.saved, buffer, old);
        edit.saved[old] = '\0';
        size_t n = 0;
        if ((slot_label && !slot_unused(edit.saved)) || from == edit_start::kept) {
            n = old < size_t(max_length) ? old : size_t(max_length);
            std::memcpy(edit.work, edit.saved, n);
        }
        edit.cursor = uint8_t(n);
        edit.work[n] = CURSOR;
        edit.work[n + 1] = '\0';
    }
    if (!menu_in.enter_held)
        edit.enter_held_at_start = false;

    int result = 0;
    if (!first && menu_in.left_click) {
        result = edit_commit(false);
    } else {
        for (char c = char_ring_get(); c != 0; c = char_ring_get()) {
            if (c == KEY_ENTER) {
                if (edit.enter_held_at_start || menu_in.enter_block_count != 0)
                    continue;
                result = edit_commit(true);
                break;
            }
            if (c == KEY_ESCAPE) {
                result = edit_cancel();
                break;
            }
            if (c == KEY_BACKSPACE) {
                if (edit.cursor > 0) {
                    --edit.cursor;
                    edit.work[edit.cursor] = CURSOR;
                    edit.work[edit.cursor + 1] = '\0';
                }
                menu_sound(MENU_SOUND_BACK);
                continue;
            }
            if (!char_accepted(c, kind))
                continue;
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            // A full field drops the character.
            if (edit.cursor < max_length) {
                edit.work[edit.cursor] = c;
                ++edit.cursor;
            }
            edit.work[edit.cursor] = CURSOR;
            edit.work[edit.cursor + 1] = '\0';
            menu_sound(MENU_SOUND_MOVE);
        }
    }

    if (result == 1 && slot_label && edit.work[0] == '\0') {
        // An empty label saves nothing: the old label comes back.
        std::memcpy(edit.work, edit.saved, sizeof edit.saved);
        result = 2;
    }
    if (result == 0)
        edit.work[edit.cursor] = (plat_ticks_ms() & 0x200) ? CURSOR : ' ';

    edit.started = menu_text_field;
    // A full 16-byte field has no room for the cursor character: the shown copy leaves it out.
    size_t n = strnlen(edit.work, sizeof edit.work);
    if (n > size_t(capacity - 1))
        n = size_t(capacity - 1);
    std::memcpy(buffer, edit.work, n);
    buffer[n] = '\0';
    return result;
}

// The address field's edit was started by typing on it: it starts from an empty text (the
// text it held comes back on Esc).
bool address_typed_start = false;

// The join page's address field (added): the edit starts from the field's text (an address
// joined last, or what was typed before), Up and Down put the addresses joined last in it, Enter
// joins. A click on the field joins too; a click elsewhere ends the edit keeping the text and
// goes on to what it hit (deviation: other fields commit on any click; a click on a game row
// must not join the typed address).
void address_edit_step()
{
    if (edit.started == 0) {
        // A new edit: the reason of a failed join goes, the walk starts from the field's text.
        join_address_reason.clear();
        join_address_recent_step(0, std::string(join_address_field, strnlen(join_address_field, JOIN_ADDRESS_MAX)));
    } else if (menu_in.up || menu_in.down) {
        const std::string own(edit.work, edit.cursor);
        const std::string text = join_address_recent_step(menu_in.up ? 1 : -1, own);
        const size_t n = std::min(text.size(), size_t(JOIN_ADDRESS_MAX));
        std::memcpy(edit.work, text.data(), n);
        edit.cursor = uint8_t(n);
        edit.work[n] = CURSOR;
        edit.work[n + 1] = '\0';
    }
    const bool click = edit.started != 0 && menu_in.left_click;
    const bool on_field = click && join_address_hit(menu_in.mouse_x, menu_in.mouse_y);
    const int r = edit_run(join_address_field, int(sizeof join_address_field), JOIN_ADDRESS_MAX, EDIT_KIND_ADDRESS,
                           address_typed_start ? edit_start::empty : edit_start::kept);
    address_typed_start = false;
    if (r == 1 && (!click || on_field)) {
        if (click)
            menu_in.left_click = false;  // (not also a new edit of the field it hit)
        join_address_queue();
    }
}

// Added: a step is applied and saved at once (the mouse page applied it while shown, and
// nothing saved it), so that the sensitivity is there at the next start.
void sensitivity_step(int axis)
{
    uint8_t& v = mouse_sensitivity[axis];
    v = v >= SENSITIVITY_MAX ? 0 : uint8_t(v + 1);
    menu_mouse_scale_apply();
    settings_save(1);
}

void special_page(uint8_t page)
{
    menu_page_return = menu_page_shown;
    menu_page_wanted = page;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Actions.

void menu_goto_page()
{
    menu_item* item = activated_item();
    if (!item)
        return;
    uint8_t target = item->target;
    menu_page_wanted = target;
    if (menu_page* p = set_page(target))
        p->parent = menu_page_shown;
    switch (target) {
    case PAGE_SESSIONS:
    case PAGE_STRATEGIC_SESSIONS:
        session_list_fill(target);
        break;
    case PAGE_TRACKS:
        if (set_page(PAGE_TRACK_SETUP)->items[0].selected) {
            set_page(PAGE_TRACKS)->count = uint8_t(cd_track_count());
            track_list_mark(PAGE_TRACKS);
        }
        break;
    case PAGE_LOAD:
    case PAGE_SAVE:
        slot_labels_fill(target);
        break;
    default:
        break;
    }
}

void menu_show_hall_of_fame() { special_page(PAGE_HALL_OF_FAME); }
void menu_show_credits() { special_page(PAGE_CREDITS_1); }
void menu_show_control_define() { special_page(PAGE_CONTROL_DEFINE); }
void menu_show_help() { special_page(PAGE_HELP); }

void menu_cancel() { menu_page_wanted = 0; }

// The surface unlock and relock around the return are the frame driver's.
void menu_quit()
{
    if (menu_set == 1 && network_mode == 0)
        return_to_menu(0);
    else
        post_quit(0);
}

void menu_reread_cd() { cd_next_track(1); }

void menu_reset_tracks()
{
    std::memset(Tracks, 0, sizeof Tracks);
    for (int i = 0; i < 8; ++i)
        Tracks[i] = uint8_t(i + 1);
    TrackNums = 8;
    cd_next_track(2);
}

void menu_track_toggle()
{
    menu_page* p = set_page(menu_page_shown);
    if (!p)
        return;
    int t = -1;
    for (int i = 0; i < cd_track_count(); ++i)
        if (p->items[i].selected)
            t = i;
    if (t >= 0) {
        order_normalise();
        int pos = order_find(t);
        if (pos < 0) {
            if (TrackNums < CD_ORDER_MAX)
                Tracks[TrackNums++] = uint8_t(t);
            else
                Tracks[CD_ORDER_MAX - 1] = uint8_t(t);
        } else {
            std::memmove(&Tracks[pos], &Tracks[pos + 1], size_t(TrackNums - pos - 1));
            --TrackNums;
        }
    }
    track_list_mark(menu_page_shown);
}

void track_list_mark(uint8_t page)
{
    menu_page* p = set_page(page);
    if (!p)
        return;
    for (int i = 0; i < cd_track_count(); ++i) {
        menu_item& item = p->items[i];
        item.label[LABEL_BYTES - 1] = '\0';
        if (char* mark = std::strchr(item.label, '>'))
            *mark = '\0';
        size_t n = std::strlen(item.label);
        // A label that fills its 24 bytes gets no mark.
        if (order_find(i) >= 0 && n + 1 < size_t(LABEL_BYTES)) {
            item.label[n] = '>';
            item.label[n + 1] = '\0';
        }
        label_length_update(item);
    }
}

void menu_mouse_scale_apply()
{
    const float sx = 0.5f + 0.5357143f * float(mouse_sensitivity[0]);
    const float sy = 0.5f + 0.5357143f * float(mouse_sensitivity[1]);
    mouse_scale_x = mouse_invert[0] ? -sx : sx;
    mouse_scale_y = mouse_invert[1] ? -sy : sy;
}

void menu_options_take_settings()
{
    for (int a = 0; a < 2; ++a) {
        const float signed_scale = (a == 0 ? mouse_scale_x : mouse_scale_y).load();
        // Added: the inversion is the scale's sign (the scale is what the settings keep).
        mouse_invert[a] = signed_scale < 0.0f;
        const float scale = std::fabs(signed_scale);
        // A scale from outside the slider's range gives its nearest end. Changed: a step is taken
        // from within 0.001 below it, as the settings keep the scale in thousandths (up to 0.0005
        // off the step's own scale).
        const float s = (scale - 0.5f) * 1.8666667f + 0.001f;
        mouse_sensitivity[a] = uint8_t(!(s > 0.0f) ? 0 : s >= 14.0f ? 14 : int(s));
    }
    for (uint8_t k = 0; k < 3; ++k)
        if (force_power_table[k] == force_feedback_power)
            force_power_index = k;
}

void mouse_sensitivity_x_step() { sensitivity_step(0); }
void mouse_sensitivity_y_step() { sensitivity_step(1); }

void menu_text_entry()
{
    menu_item* item = activated_item();
    if (!item)
        return;
    menu_text_field = item->target;
    menu_slot_index = uint8_t(menu_item_selected_index - 1);
    bool by_enter = menu_in.enter;
    if (by_enter) {
        menu_in.enter_block_count = 2;
        menu_in.enter_block = true;
    }
    edit.enter_held_at_start = by_enter;
    edit.slot_label_mode = menu_text_field == FIELD_SLOT_LABEL;
    edit.slot_page = menu_page_shown;
    edit.slot_set = menu_set;
}

bool join_address_typing(char c)
{
    if (!char_accepted(c, EDIT_KIND_ADDRESS) || menu_text_field != 0)
        return false;
    menu_text_field = FIELD_JOIN_ADDRESS;
    menu_slot_index = uint8_t(menu_item_selected_index > 0 ? menu_item_selected_index - 1 : 0);
    edit.enter_held_at_start = false;
    edit.slot_label_mode = false;
    address_typed_start = true;
    return true;
}

void menu_text_commit()
{
    int r;
    if (edit.slot_label_mode) {
        // The label edited is the item's of the page where the edit started: once another page
        // or set is shown (the menu was closed and opened again over another game), the edit
        // ends as cancelled instead of writing that page's item and saving.
        if (menu_page_shown != edit.slot_page || menu_set != edit.slot_set) {
            menu_text_abandon();
            return;
        }
        menu_page* p = set_page(menu_page_shown);
        if (!p || menu_slot_index >= MENU_ITEMS) {
            // No item to edit: the edit ends as cancelled.
            line_edit_reset();
            menu_text_field = 0;
            return;
        }
        menu_item& item = p->items[menu_slot_index];
        r = slot_label_edit(item.label, EDIT_MAX_LENGTH, 0);
        label_length_update(item);
        if (r != 0)
            // The mode ends with its edit, so that a field started without menu_text_entry (the
            // hall-of-fame name) is not taken for a slot label.
            edit.slot_label_mode = false;
        if (r == 1)
            save_game();
        return;
    }
    switch (menu_text_field) {
    case FIELD_HALL_OF_FAME:
        r = line_edit(hall_of_fame_name, EDIT_MAX_LENGTH, 0);
        if (r != 0) {
            hall_of_fame_store();
            menu_page_return = 0;
            menu_page_wanted = PAGE_HALL_OF_FAME;
        }
        break;
    case FIELD_SERVER_NAME:
        line_edit(MyServerName, 12, 0);
        break;
    case FIELD_SHIP_NAME:
        r = line_edit(ShipName, EDIT_MAX_LENGTH, 0);
        if (r == 1)
            menu_send_player_info();
        break;
    case FIELD_TIME_LIMIT:
        line_edit(time_limit_text, 4, 2);
        break;
    case FIELD_KILL_LIMIT:
        line_edit(kill_limit_text, 4, 2);
        break;
    case FIELD_JOIN_ADDRESS:
        address_edit_step();
        break;
    default:
        break;
    }
}

int line_edit(char* buffer, int max_length, int kind)
{
    return edit_run(buffer, FIELD_BYTES, max_length, kind, edit_start::empty);
}

int slot_label_edit(char* label, int max_length, int kind)
{
    return edit_run(label, LABEL_BYTES, max_length, kind, edit_start::slot_label);
}

void line_edit_reset()
{
    if (edit.started != 0)
        char_capture_off();
    edit = line_edit_record{};
}

void menu_text_abandon()
{
    if (edit.started != 0 && edit.buffer && edit.capacity > 0) {
        size_t n = strnlen(edit.saved, sizeof edit.saved - 1);
        if (n > size_t(edit.capacity - 1))
            n = size_t(edit.capacity - 1);
        std::memcpy(edit.buffer, edit.saved, n);
        edit.buffer[n] = '\0';
        // A slot label is an item's label: its length follows it.
        menu_label_lengths();
    }
    if (edit.started != 0 || menu_text_field != 0)
        char_capture_off();
    edit = line_edit_record{};
    menu_text_field = 0;
}

void noop() {}

// The multiplayer pages' item actions.
void menu_strategic_accept() { strategic_accept(); }
void menu_stop_server() { stop_server(); }
void menu_ship_color() { ship_color_step(); }
void menu_ship_type() { ship_type_step(); }
