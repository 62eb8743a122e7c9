// The docking-bay screen: assets, the per-frame order, mouse sampling, the 18-button panel with
// its label editor and define mode, the slot grids, the description, gauges and the cursor.
#include "frontend/bay.h"

#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/messages.h"
#include "frontend/menu.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "shell/charring.h"
#include "shell/fonts.h"
#include "shell/images.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/quit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Runs the docking screen one frame at a time: dock_screen releases it on mode 2 and otherwise
// calls frame, which loads the assets on first use and then locks the draw surface. Each frame
// restores the pixels under the old cursor, samples input, lets the buttons and transfers act on
// the shared dock record, and draws what changed. Changes are found by comparing with the values
// remember stored at the end of the last complete frame. A redraw counter is set to the number of
// screen buffers and falls by one per frame, so that each buffer receives the change. Helpers draw
// through surface and fe_target, which hold only while the surface is locked.
dock_assets_record dock_assets;

namespace {

constexpr uint8_t KEY_ESCAPE = 0x01, KEY_ENTER = 0x1C, KEY_PAD_ENTER = 0x9C;
constexpr int BUTTON_UNDOCK = 5;
constexpr int PANEL_TOP = 39, PANEL_W = 320, PANEL_H = 298;
// Two bytes per pixel: 320 x 298 x 2 = 190720. The sizes here are passed to fe_picture_load with
// each file, so a change of dimensions must match the art.
constexpr uint32_t PANEL_BYTES = PANEL_W * PANEL_H * 2;
constexpr uint32_t BAR_BYTES = 236 * 7 * 2;
constexpr uint32_t GAUGE_BYTES = 9 * 27 * 2;
constexpr int EMBLEM_FRAMES = 96, EMBLEM_W = 48, EMBLEM_H = 47;
constexpr uint32_t EMBLEM_BYTES = EMBLEM_FRAMES * EMBLEM_W * EMBLEM_H * 2;
// The same 16-bit colour stands in both halves of the word, the form the text calls here take;
// elsewhere a colour is multiplied by 0x10001 to get it.
constexpr uint32_t LABEL_COLOUR = 0x31A631A6u;
constexpr int LABEL_WIDTH_LIMIT = 52;
// Typed characters a label holds while edited: 14, the cursor character and the terminator.
constexpr int LABEL_LENGTH_LIMIT = 14;

// Indexed by button number. Buttons 0 and 1 carry no label, so their zeros are placeholders that
// button_panel never draws at.
const int label_x[DOCK_BUTTONS] = {0, 0, 77, 146, 217, 285, 41, 41, 41, 126, 126, 126, 203, 203, 203, 279, 279, 279};
const int label_y[DOCK_BUTTONS] = {0, 0, 371, 371, 371, 371, 409, 429, 450, 409, 429, 450, 409, 429, 450, 409, 429, 450};
const int button_file[16] = {0, 9, 10, 11, 12, 13, 14, 15, 1, 2, 3, 4, 5, 6, 7, 8};

// One save area per cursor record, as large as a slot box because the cursor can be a dragged
// weapon's picture; cursor_step keeps its box within this size.
uint16_t cursor_saves[DOCK_CURSOR_RECORDS][DOCK_BOX_W * DOCK_BOX_H];
cursor_box cursor_records[DOCK_CURSOR_RECORDS];

// Set by frame after each lock and taken again after the console pages, which can move it. Don't
// keep a pointer made by at() across either point.
uint8_t* surface = nullptr;

// Address of a 16-bit pixel: at(17, 346) is surface + 346 * pitch + 34. Nothing is clipped here,
// so callers must pass coordinates inside 640 x 480.
uint8_t* at(int32_t x, int32_t y) { return surface + size_t(y) * fe_target.pitch + size_t(x) * 2; }

// Held to 1-3: one cursor record per surface, three at most (added: the records are a fixed table).
int buffers() { return std::clamp<int>(screen_buffer_count, 1, DOCK_CURSOR_RECORDS); }

// ---- assets ----

template <typename F>
void for_each_sprite(F&& f)
{
    // release_assets reaches the sprites through this list alone, so a sprite array added to
    // dock_assets must be added here too or it is never released.
    for (auto& s : dock_assets.panel)
        f(s);
    for (auto& s : dock_assets.flash)
        f(s);
    for (auto& s : dock_assets.energy)
        f(s);
    for (auto& s : dock_assets.button_up)
        f(s);
    for (auto& s : dock_assets.button_down)
        f(s);
    for (auto& set : dock_assets.weapons)
        for (auto& group : set)
            for (auto& s : group)
                f(s);
    f(dock_assets.cursor);
}

// Runs both when the screen closes and after a failed load, so it also passes over entries that
// load_assets had not reached.
void release_assets()
{
    for_each_sprite([](fe_sprite& s) { fe_sprite_release(s); });
    for (auto& p : dock_assets.pictures)
        fe_picture_release(p);
    fe_picture_release(dock_assets.emblem);
    mem_free(&dock_assets.flash_colours);
}

// The format must take exactly one int. Names are built in 32 bytes, which snprintf cuts rather
// than overruns.
bool sprite(const char* format, int n, fe_sprite& out)
{
    char name[32];
    std::snprintf(name, sizeof name, format, n);
    return fe_sprite_load(name, out);
}

// Stops at the first file that fails and leaves the earlier ones loaded; load then calls
// release_assets. The ship type and base_command must be set before this, since they choose file
// names.
bool load_assets()
{
    const int bay_sprite = dock.base_command ? 6 : 5;
    // The order matters to frame and armour_gauges: 0-2 are the background, 3 goes over the armour
    // gauges, 4 is drawn when button 2 is disabled, and 5-7 when buttons 6-8 are.
    const int panel_numbers[8] = {0, dock.ship_type + 1, bay_sprite, 11, 12, 13, 14, 15};
    for (int i = 0; i < 8; ++i)
        if (!sprite("d2s_%d.lcc", panel_numbers[i], dock_assets.panel[i]))
            return false;
    // Pictures 0 and 1 are the left and right panels, 4 is the full gauge and 5 the empty one.
    // Each entry pairs with the byte size at the same index below.
    const int picture_numbers[6] = {dock.ship_type, dock.base_command ? 5 : 4, 6, 7, 8, 9};
    const uint32_t picture_bytes[6] = {PANEL_BYTES, PANEL_BYTES, BAR_BYTES, BAR_BYTES, GAUGE_BYTES, GAUGE_BYTES};
    for (int i = 0; i < 6; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d2p_%d.565", picture_numbers[i]);
        if (!fe_picture_load(name, picture_bytes[i], dock_assets.pictures[i]))
            return false;
    }
    // The multiplayer rules win over the side: the side is looked at only when that flag is clear.
    const char* emblem = (game_flags & GAME_FLAG_MULTIPLAYER_RULES) ? "death.565"
                         : player_side == 1                        ? "ecojel.565"
                                                                   : "projel.565";
    if (!fe_picture_load(emblem, EMBLEM_BYTES, dock_assets.emblem))
        return false;
    for (int i = 0; i < 9; ++i)
        if (!sprite("fl%d.lcc", i, dock_assets.flash[i]))
            return false;
    // Files 7 and 8 are the raised pictures of buttons 0 and 1, files 9 and 10 the pressed ones,
    // as up_sprite and pressed_sprite index them.
    for (int i = 0; i < 4; ++i)
        if (!sprite("d2s_%d.lcc", 7 + i, dock_assets.energy[i]))
            return false;
    for (int i = 0; i < 16; ++i)
        if (!sprite("G%03d.lcc", button_file[i], dock_assets.button_up[i]))
            return false;
    for (int i = 0; i < 16; ++i)
        if (!sprite("h%02d.lcc", i, dock_assets.button_down[i]))
            return false;
    for (int set = 0; set < 2; ++set)
        for (int g = 0; g < DOCK_GROUPS; ++g)
            for (int f = 0; f < DOCK_FRAMES; ++f) {
                char name[32];
                // Set 0, named with a hyphen, is for weapons that are not allowed, and set 1, with
                // an underscore, for allowed ones; slot_draw chooses between them.
                std::snprintf(name, sizeof name, set == 0 ? "%d-%05d.lcc" : "%d_%05d.lcc", dock_group_file[g], f);
                if (!fe_sprite_load(name, dock_assets.weapons[set][g][f]))
                    return false;
            }
    if (!fe_sprite_load("mouse.lcc", dock_assets.cursor))
        return false;
    // The flash colours: the first 64 values of the file, read whole (a shorter file is refused).
    const uint32_t size = pack_file_size("dockflash.565");
    // 64 colours of two bytes make 128 bytes. busy_message takes its index modulo 64, so a smaller
    // table would be read past its end.
    if (size < 128)
        return false;
    dock_assets.flash_colours = static_cast<uint16_t*>(mem_alloc(size));
    return dock_assets.flash_colours && pack_read("dockflash.565", dock_assets.flash_colours, size) == size;
}

// Adds the tint to a rectangle of a panel picture (screen coordinates).
void tint(const fe_picture& p, int32_t panel_x, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Added to the packed pixel as a whole: in RGB565, 0x00A1 is five steps of green and one of
    // blue.
    const uint16_t add = display_is_565 ? 0x00A1 : 0x0041;
    for (int32_t r = y; r < y + h; ++r)
        for (int32_t c = x; c < x + w; ++c)
            p.data[size_t(r - PANEL_TOP) * PANEL_W + size_t(c - panel_x)] += add;
}

// Alters the loaded pictures themselves, so it must run once per load; a second run would add the
// tint again. As slot_draw and description_step copy their backgrounds from these pictures, the
// tint and the key digits come back with each redraw.
void panels_prepare()
{
    const fe_picture& p0 = dock_assets.pictures[0];
    const fe_picture& p1 = dock_assets.pictures[1];
    for (int i = 0; i < dock.secondary; ++i)
        tint(p0, 0, dock_box_x_vehicle[i % 3], dock_box_y[i / 3], DOCK_BOX_W, DOCK_BOX_H);
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i)
        tint(p1, 320, dock_box_x_bay[i % 3], dock_box_y[i / 3], DOCK_BOX_W, DOCK_BOX_H);
    tint(p0, 0, 42, 290, 248, 38);
    tint(p1, 320, 344, 290, 260, 38);
    // Wraps the left picture as a drawing surface. It begins at screen column 0 and row 39, so x
    // is used as it is and y has PANEL_TOP taken off.
    const text_surface panel{reinterpret_cast<uint8_t*>(p0.data), PANEL_W * 2, PANEL_W, PANEL_H};
    for (int i = 0; i < dock.secondary; ++i) {
        // Numbering continues after the primary slots: with 4 primaries the six secondary slots
        // show 5, 6, 7, 8, 9 and then 0 for the tenth.
        const int n = dock.primary + 1 + i;
        char key[12];
        std::snprintf(key, sizeof key, "%d", n < 10 ? n : 0);
        text_blit_clip(panel, dock_box_x_vehicle[i % 3] + 72, dock_box_y[i / 3] + 2 - PANEL_TOP, key, font_a, 7,
                       0xC7E1C7E1u, 8, TEXT_NO_LIMIT);
    }
}

// Marks buttons, both racks and the description for n frames of drawing. The background is not
// included; dock.full_redraw controls that separately.
void redraw_everything(int n)
{
    for (auto& b : dock.buttons)
        b.redraw = int8_t(n);
    for (auto& r : dock.bay_redraw)
        r = int8_t(n);
    for (auto& r : dock.vehicle_redraw)
        r = int8_t(n);
    dock.description_redraw = n;
}

// 1 loaded, 0 not (a missing file or memory), -1 the vehicle check failed.
int load()
{
    // The record read must come first, because the vehicle and base indices used below are taken
    // from dock.
    if (!dock_records_read())
        return 0;
    const game_object& o = objects[dock.vehicle_object];
    // Not a ship: an internal error; the program is asked to end in order, the check named on stderr.
    if (o.subtype < 1 || o.subtype > 8) {
        std::fprintf(stderr, "murkdepth: docking bay: the docked vehicle's class %d is not a ship\n", int(o.subtype));
        post_quit(1);
        return -1;
    }
    // Subtypes 1-8 pair up into ship types 0-3: 1 and 2 give 0, 7 and 8 give 3. load_assets builds
    // file numbers from this.
    dock.ship_type = (o.subtype - 1) / 2;
    const object_class& c = object_class_table[o.subtype];
    // The class table's signed slot count is held to 0-10 (added: any other value would index
    // past the ten weapon slots).
    dock.primary = std::clamp<int>(int8_t(c.primary_slots), 0, DOCK_WEAPON_SLOTS);
    // Both kinds share ten slots, so 4 primaries leave 6 secondaries. Only the secondary slots
    // appear in the vehicle grid.
    dock.secondary = DOCK_WEAPON_SLOTS - dock.primary;
    const int32_t base_object = bases[dock.base_index].object;
    // True unless the base's object index is valid and that object has class code 66, so an index
    // out of range counts as true. It picks the right-hand panel art and enables button 2.
    dock.base_command = !(base_object >= 0 && base_object < OBJECT_CAPACITY && objects[base_object].class_code == 66);
    if (!load_assets()) {
        // What a failed load registered is released, so that retrying every frame never fills
        // the image registry.
        release_assets();
        return 0;
    }
    panels_prepare();

    // Fresh state; labels and presets stay.
    const dock_state_record keep = dock;
    // Clears the whole record, so anything worked out above must be copied back from keep or it is
    // lost. A new field that load sets before this point needs its own line below.
    dock = dock_state_record{};
    dock.vehicle_object = keep.vehicle_object;
    dock.vehicle_record = keep.vehicle_record;
    dock.bay_object = keep.bay_object;
    dock.base_index = keep.base_index;
    dock.ship_type = keep.ship_type;
    dock.primary = keep.primary;
    dock.secondary = keep.secondary;
    dock.base_command = keep.base_command;
    dock.cursor = &dock_assets.cursor;
    // Keys held when the bay opens wait for their release.
    std::memset(dock.keys_last, 1, sizeof dock.keys_last);
    // -1 means that no preset matches; 0 is a real preset, the one on button 6.
    dock.matched = dock.matched_last = -1;
    dock.max_energy = c.max_energy;
    dock.max_payload = c.max_payload;
    dock.bay_max_energy = bases[dock.base_index].max_energy;
    dock.bay_max_payload = bases[dock.base_index].max_payload;
    dock_inventory_refresh();
    dock_preset_reset_store();
    // The player's slot fills the top byte: slot 3 starts at 0x03000000. Numbers from different
    // slots therefore stay apart until one has counted through 24 bits.
    dock.transfer_sequence = dock.loadout_sequence = uint32_t(net_own_slot) << 24;
    for (auto& r : cursor_records)
        r = cursor_box{};

    // The timers are emptied before the three are added, and their indices are kept in dock since
    // every reader looks the counter up through them.
    anim_timers_reset();
    dock.timer_emblem = anim_timer_add(25, EMBLEM_FRAMES);
    dock.timer_blink = anim_timer_add(120, 2);
    dock.timer_rotation = anim_timer_add(70, 12);
    // Set once everything above has succeeded; until then frame calls load again on its next run,
    // and release does nothing.
    dock.loaded = true;
    dock.full_redraw = buffers();
    redraw_everything(buffers());
    return 1;
}

// ---- input ----

void mouse_sample()
{
    // The record is rebuilt each frame, so a press flag is true for one frame only. With a menu
    // open the flags stay false and the stored last states are left alone.
    dock_mouse_record& m = dock.mouse;
    m = dock_mouse_record{};
    m.x = std::clamp(mouse_state.x, 0, 639);
    m.y = std::clamp(mouse_state.y, 0, 479);
    if (!menu_visible) {
        const uint32_t bits = mouse_state.buttons;
        const bool left = (bits & MOUSE_LEFT_DOWN) != 0, right = (bits & MOUSE_RIGHT_DOWN) != 0;
        const bool escape = plat_key_down(KEY_ESCAPE);
        // A double click replaces the left press and hold for this frame, so one click isn't acted
        // on twice. Both double bits are cleared in the shared mouse state, so that the next frame
        // doesn't see them again.
        if (bits & MOUSE_LEFT_DOUBLE) {
            m.double_click = true;
            mouse_state.buttons &= ~(MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOUBLE);
        } else {
            m.left_press = left && !dock.left_last;
            m.left_held = left;
        }
        m.right_held = right;
        m.right_press = right && !dock.right_last;
        m.escape_press = escape && !dock.escape_last;
        const bool enter = plat_key_down(KEY_ENTER) || plat_key_down(KEY_PAD_ENTER);
        m.enter_press = enter && !dock.enter_last;
        dock.enter_last = enter;
        m.cursor_shown = cursor_hidden;
        // Stored after the comparisons above; storing earlier would make each press compare equal
        // to itself and disappear.
        dock.left_last = left;
        dock.right_last = right;
        dock.escape_last = escape;
    }
    // The lock is dropped here, at the next sample, and not where its release is asked for. The
    // click that ends a label edit thus still finds the screen locked in the later steps of its
    // own frame.
    if (dock.lock_release) {
        dock.lock = false;
        dock.lock_release = false;
    }
}

// Half the font's advance, rounded down, so an advance of 13 counts as 6. The advance table starts
// at '!' (0x21); characters outside 0x21-0x7E count as 8.
int32_t char_width(char c)
{
    if (uint8_t(c) < 0x21 || uint8_t(c) > 0x7E)
        return 8;
    return int32_t(font_a.advances[uint8_t(c) - 0x21] / 2);
}

// Committing ends the text at edit_length, which cuts off the cursor character; cancelling
// restores the 16 bytes saved when editing began. editing is cleared only after its value has been
// used to mark the button.
void edit_end(bool commit)
{
    char* label = dock_labels[dock.editing];
    if (commit)
        label[dock.edit_length] = 0;
    else
        std::memcpy(label, dock.saved_label, 16);
    dock.buttons[dock.editing].redraw = int8_t(buffers());
    dock.editing = 0;
    dock.lock_release = true;
    char_capture_off();
    menu_in.escape_swallow = false;
    dock_sound(commit ? DOCK_SOUND_OK : DOCK_SOUND_REFUSED);
}

// Works only for buttons 9-17, and editing is 0 when no label is open. It runs before
// button_panel, so an edit opened there takes its first characters in the next frame.
void label_edit_step()
{
    if (dock.editing < 9 || dock.editing >= DOCK_BUTTONS)
        return;
    // Marked in each frame of editing, because the cursor character blinks even when nothing is
    // typed.
    dock.buttons[dock.editing].redraw = int8_t(buffers());
    if (dock.mouse.left_press || dock.mouse.double_click)
        return edit_end(true);
    if (dock.mouse.right_press || dock.mouse.escape_press)
        return edit_end(false);
    char* label = dock_labels[dock.editing];
    // Empties the ring up to its 0 result. Ending the edit returns at once, so characters queued
    // behind Enter or Escape are not added to the label.
    for (char c = char_ring_get(); c; c = char_ring_get()) {
        if (c == 13)
            return edit_end(true);
        if (c == 27)
            return edit_end(false);
        if (c == 8) {
            if (dock.edit_length > 0) {
                // Takes off exactly what the character added, so edit_width stays the sum of the
                // typed characters' widths.
                dock.edit_width -= char_width(label[dock.edit_length - 1]);
                --dock.edit_length;
            }
            dock_sound(DOCK_SOUND_REFUSED);
            continue;
        }
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            continue;
        dock_sound(DOCK_SOUND_OK);
        // The width is added before the test. At 48 with a new character of 6 the sum is 54, not
        // under 52, so the last character's width is taken off and the new one takes its place.
        dock.edit_width += char_width(c);
        // The cell's room is a limit like the width: at either the last character is replaced.
        if (dock.edit_width < LABEL_WIDTH_LIMIT && dock.edit_length < LABEL_LENGTH_LIMIT) {
            label[dock.edit_length++] = c;
        } else if (dock.edit_length > 0) {
            dock.edit_width -= char_width(label[dock.edit_length - 1]);
            label[dock.edit_length - 1] = c;
        }
    }
    // Bit 0x200 of the millisecond clock flips every 512 ms, which sets the blink. The character
    // lies beyond edit_length, so it never counts as typed text.
    label[dock.edit_length] = (plat_ticks_ms() & 0x200) ? ' ' : '_';
    label[dock.edit_length + 1] = 0;
}

// Worked out afresh each frame, before button_panel reads it. key_focus_step runs earlier in the
// frame and so sees the previous frame's values.
void availability()
{
    for (auto& d : dock.disabled)
        d = 0;
    dock.disabled[2] = dock.base_command ? 0 : 1;
    // Under the multiplayer rules buttons 6-8 are all off. Otherwise ship types 0-2 leave just
    // their own on, so type 1 keeps button 7, while type 3 leaves all three on.
    if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
        dock.disabled[6] = dock.disabled[7] = dock.disabled[8] = 1;
    } else if (dock.ship_type < 3) {
        for (int k = 0; k < 3; ++k)
            dock.disabled[6 + k] = k == dock.ship_type ? 0 : 1;
    }
}

// Buttons 0 and 1 have their pictures in the energy array, raised at 0-1 and pressed at 2-3. The
// others sit two places lower in the button arrays, so button 5 uses entry 3.
const fe_sprite& pressed_sprite(int b) { return b < 2 ? dock_assets.energy[2 + b] : dock_assets.button_down[b - 2]; }
const fe_sprite& up_sprite(int b) { return b < 2 ? dock_assets.energy[b] : dock_assets.button_up[b - 2]; }

// ---- keys ----
//
// Added: the bay on keys alone. Tab (Shift+Tab back) moves the focus between the ship's rack, the
// bay's rack and the buttons; the arrows move it to the nearest slot or button that way; Enter
// moves one weapon from the focused slot to the other rack, or presses the focused button (the
// focus starts on UNDOCK); Space moves the focused slot's whole stack; F1-F12 press the twelve
// preset buttons (SCOUT, FAST, HEAVY, then the nine of the player's own). A line at the foot of
// the screen names the keys and what Enter does now.

constexpr uint8_t DIK_TAB = 0x0F, DIK_LSHIFT = 0x2A, DIK_RSHIFT = 0x36, DIK_SPACE = 0x39, DIK_UP = 0xC8,
                  DIK_DOWN = 0xD0, DIK_LEFT = 0xCB, DIK_RIGHT = 0xCD, DIK_F11 = 0x57, DIK_F12 = 0x58;
// Indices into dock.keys_last.
enum { K_TAB, K_UP, K_DOWN, K_LEFT, K_RIGHT, K_SPACE, K_F1 };
static_assert(K_F1 + 12 <= DOCK_KEYS, "every key has its last state");
constexpr uint32_t FOCUS_COLOUR = 0xFFE0;  // yellow (RGB565)
// Leaves rows 472-479, eight in all, for the hint; key_overlay clears them before writing.
constexpr int HINT_Y = 472;

// The preset button an F key pressed this frame (-1 none), and the key presses of this frame.
int key_preset = -1;
// Filled by key_focus_step and used later in the same frame by button_panel and key_actions.
bool key_space = false;

// Reports the change from up to down and stores the new state. It must be called each frame for
// each key, even if the result is unwanted, or a key held meanwhile would later look newly
// pressed.
bool key_press(int k, uint8_t dik)
{
    const bool down = plat_key_down(dik);
    const bool press = down && !dock.keys_last[k];
    dock.keys_last[k] = down ? 1 : 0;
    return press;
}

// F1-F10 have consecutive scan codes from 0x3B, while F11 and F12 lie apart. n runs from 0 for F1
// to 11 for F12.
uint8_t f_key(int n) { return n < 10 ? uint8_t(0x3B + n) : n == 10 ? DIK_F11 : DIK_F12; }

// x1 and y1 lie one past the last pixel, so x1 - x0 is the width and the right edge is drawn at x1
// - 1.
struct focus_box {
    dock_focus f;
    int32_t x0, y0, x1, y1;
};

// False means the focus can't rest there: an index out of range, a disabled button, or button 0 or
// 1. The box is in screen coordinates, and out->f is written even when the answer is false.
bool focus_rect(const dock_focus& f, focus_box* out)
{
    out->f = f;
    switch (f.kind) {
    case DOCK_FOCUS_VEHICLE:
    case DOCK_FOCUS_BAY: {
        const bool bay = f.kind == DOCK_FOCUS_BAY;
        if (f.index < 0 || f.index >= (bay ? DOCK_BAY_SLOTS : dock.secondary))
            return false;
        out->x0 = (bay ? dock_box_x_bay : dock_box_x_vehicle)[f.index % 3];
        out->y0 = dock_box_y[f.index / 3];
        out->x1 = out->x0 + DOCK_BOX_W;
        out->y1 = out->y0 + DOCK_BOX_H;
        return true;
    }
    case DOCK_FOCUS_BUTTON:
        return f.index >= 2 && f.index < DOCK_BUTTONS && !dock.disabled[f.index] &&
               lcc_sprite_bounds(up_sprite(f.index), &out->x0, &out->y0, &out->x1, &out->y1);
    default: return false;
    }
}

// Every place the focus can take, by rack and then by button.
int focus_boxes(focus_box* out)
{
    // n advances only when a place is accepted, so a refused one is overwritten by the next. The
    // caller's array needs room for both racks and the buttons.
    int n = 0;
    for (int i = 0; i < dock.secondary; ++i)
        n += focus_rect({DOCK_FOCUS_VEHICLE, i}, &out[n]) ? 1 : 0;
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i)
        n += focus_rect({DOCK_FOCUS_BAY, i}, &out[n]) ? 1 : 0;
    for (int b = 2; b < DOCK_BUTTONS; ++b)
        n += focus_rect({DOCK_FOCUS_BUTTON, b}, &out[n]) ? 1 : 0;
    return n;
}

// The nearest place from the focus in direction (dx, dy): least distance that way plus twice the
// distance across it, between the boxes' centres.
dock_focus focus_towards(int dx, int dy)
{
    focus_box boxes[DOCK_WEAPON_SLOTS + DOCK_BAY_SLOTS + DOCK_BUTTONS], here;
    const int n = focus_boxes(boxes);
    // The current place can stop being valid, for instance when its button becomes disabled; the
    // focus then goes to the first place that is.
    if (!focus_rect(dock.focus, &here))
        return n > 0 ? boxes[0].f : dock.focus;
    const int32_t cx = here.x0 + here.x1, cy = here.y0 + here.y1;  // doubled centres
    int64_t best = INT64_MAX;
    dock_focus to = dock.focus;
    // Moving right from centre (100, 100), a box at (150, 110) scores 50 + 2 * 10 = 70 and one at
    // (120, 140) scores 20 + 2 * 40 = 100, so the first wins. Doubled centres double both scores
    // and keep the order. On a tie the earlier box stays.
    for (int k = 0; k < n; ++k) {
        const int32_t bx = boxes[k].x0 + boxes[k].x1, by = boxes[k].y0 + boxes[k].y1;
        const int64_t along = int64_t(bx - cx) * dx + int64_t(by - cy) * dy;
        const int64_t across = std::abs(int64_t(bx - cx) * dy) + std::abs(int64_t(by - cy) * dx);
        // Leaves out places behind or exactly level with the focus. If none remain, the focus
        // stays where it is.
        if (along <= 0 || boxes[k].f == dock.focus)
            continue;
        if (along + 2 * across < best)
            best = along + 2 * across, to = boxes[k].f;
    }
    return to;
}

// Tab: the first place of the next group (the ship's rack, the bay's rack, the buttons).
dock_focus focus_next_group(bool back)
{
    static constexpr dock_focus_kind order[3] = {DOCK_FOCUS_VEHICLE, DOCK_FOCUS_BAY, DOCK_FOCUS_BUTTON};
    int g = 0;
    while (g < 3 && order[g] != dock.focus.kind)
        ++g;
    // From the ship's rack, forward tries the bay first and back tries the buttons. The third step
    // comes round to the starting group, so a group with no usable place is passed over.
    for (int step = 1; step <= 3; ++step) {
        const dock_focus_kind kind = order[((g < 3 ? g : 0) + (back ? 3 - step : step)) % 3];
        focus_box box;
        // A rack from its first filled slot, else its first; the buttons from UNDOCK.
        if (kind == DOCK_FOCUS_BUTTON && focus_rect({kind, BUTTON_UNDOCK}, &box))
            return box.f;
        const int slots = kind == DOCK_FOCUS_BAY ? DOCK_BAY_SLOTS : dock.secondary;
        const uint8_t* rows = kind == DOCK_FOCUS_BAY ? dock.bay_rows : dock.vehicle_rows;
        for (int i = 0; i < slots; ++i)
            if (rows[i] && focus_rect({kind, i}, &box))
                return box.f;
        for (int b = kind == DOCK_FOCUS_BUTTON ? 2 : 0; b < (kind == DOCK_FOCUS_BUTTON ? DOCK_BUTTONS : slots); ++b)
            if (focus_rect({kind, b}, &box))
                return box.f;
    }
    return dock.focus;
}

// The keys that move the focus, read once a frame before drawing; true when the focus moved.
bool key_focus_step()
{
    // Reset first, so that a key pressed in one frame doesn't act again in the next.
    key_preset = -1;
    key_space = false;
    // While a label is typed the keys are its characters.
    const bool typing = dock.editing != 0 || menu_visible;
    // The keys are polled before the return for typing, so their last states stay current. A key
    // held while the label closes is not taken as a new press afterwards.
    const bool tab = key_press(K_TAB, DIK_TAB);
    const bool shift = plat_key_down(DIK_LSHIFT) || plat_key_down(DIK_RSHIFT);
    const bool up = key_press(K_UP, DIK_UP), down = key_press(K_DOWN, DIK_DOWN);
    const bool left = key_press(K_LEFT, DIK_LEFT), right = key_press(K_RIGHT, DIK_RIGHT);
    key_space = key_press(K_SPACE, DIK_SPACE) && !typing;
    // key_press stands first in the condition so that all twelve states are updated. If several go
    // down in one frame, the lowest number wins.
    for (int k = 0; k < 12; ++k)
        if (key_press(K_F1 + k, f_key(k)) && !typing && key_preset < 0)
            key_preset = k;
    if (typing)
        return false;
    const dock_focus was = dock.focus;
    // Tab goes before the arrows, right before left and down before up. Two arrows pressed in the
    // same frame, such as right and down, give a diagonal search.
    if (tab)
        dock.focus = focus_next_group(shift);
    else if (up || down || left || right)
        dock.focus = focus_towards(right ? 1 : left ? -1 : 0, down ? 1 : up ? -1 : 0);
    return !(dock.focus == was);
}

// Enter, Space and the F keys outside define mode (button_panel).
void key_actions()
{
    // Obeys the same lock as the mouse, so Enter and the preset keys do nothing while the screen
    // is locked.
    const dock_mouse_record& m = dock.mouse;
    if (dock.lock)
        return;
    // Leaves the button in the state a left click would, so that dock_button_actions handles both
    // alike. A disabled button, or one not yet back up, gets the refusal sound.
    auto press = [](int b) {
        dock_button& button = dock.buttons[b];
        if (dock.disabled[b] || button.state != 0)
            return dock_sound(DOCK_SOUND_REFUSED);
        button.state = 1;
        button.clicked = 1;
    };
    // F1 is preset 0 on button 6 and F12 is preset 11 on button 17.
    if (key_preset >= 0)
        press(6 + key_preset);
    const dock_focus f = dock.focus;
    const bool slot = f.kind == DOCK_FOCUS_VEHICLE || f.kind == DOCK_FOCUS_BAY;
    if (m.enter_press && f.kind == DOCK_FOCUS_BUTTON && f.index >= 2 && f.index < DOCK_BUTTONS)
        press(f.index);
    else if ((m.enter_press || key_space) && slot)
        dock_key_transfer(f.kind == DOCK_FOCUS_BAY, f.index, key_space);
}

// What Enter does now, for the hint line.
const char* enter_action()
{
    // Keep this in step with key_actions and the define-mode branch of button_panel, which do what
    // the text promises. The result may point into dock_labels, so it is used at once.
    const dock_focus f = dock.focus;
    if (dock.define_mode)
        return f.kind == DOCK_FOCUS_BUTTON && f.index >= 9 ? "STORE THE LOADOUT HERE" : "LEAVE DEFINE";
    if (f.kind == DOCK_FOCUS_VEHICLE)
        return "ONE WEAPON TO THE BAY";
    if (f.kind == DOCK_FOCUS_BAY)
        return "ONE WEAPON TO THE SHIP";
    if (f.kind == DOCK_FOCUS_BUTTON && f.index >= 2 && f.index < DOCK_BUTTONS)
        return dock_labels[f.index];
    return "";
}

// The focus's outline and the hint line, drawn every frame over what the frame drew.
void key_overlay()
{
    focus_box box;
    if (!dock.editing && focus_rect(dock.focus, &box)) {
        // A button's bounds come from its sprite and may reach past the screen; at() doesn't clip,
        // so the box is cut to 640 x 480 first.
        const int32_t x0 = std::max(box.x0, 0), y0 = std::max(box.y0, 0);
        const int32_t x1 = std::min(box.x1, 640), y1 = std::min(box.y1, 480);
        const uint32_t c = text_colour_pair(FOCUS_COLOUR * 0x10001u);
        if (x1 - x0 >= 2 && y1 - y0 >= 2) {
            rect_fill(at(x0, y0), fe_target.pitch, x1 - x0, 1, c);
            rect_fill(at(x0, y1 - 1), fe_target.pitch, x1 - x0, 1, c);
            rect_fill(at(x0, y0), fe_target.pitch, 1, y1 - y0, c);
            rect_fill(at(x1 - 1, y0), fe_target.pitch, 1, y1 - y0, c);
        }
    }
    // Sized like hint_drawn so that the copy at the end of the function fits exactly.
    char hint[sizeof dock.hint_drawn];
    std::snprintf(hint, sizeof hint, "TAB/ARROWS: CHOOSE   ENTER: %s   SPACE: WHOLE STACK   F1-F12: PRESETS",
                  enter_action());
    rect_fill(at(0, HINT_Y), fe_target.pitch, 640, 480 - HINT_Y, 0);
    // Drawn at row 480, one below the last, just to obtain the text's width. A width of 400 then
    // gives x = 120, and a line wider than the screen starts at 0.
    const int64_t width = text_blit_clip(fe_target, 0, 480, hint, font_a, 13, 0, 8, TEXT_NO_LIMIT);
    const int32_t x = std::max<int32_t>(0, int32_t((640 - width) / 2));
    text_blit_clip(fe_target, x, HINT_Y, hint, font_a, 13, DOCK_TEXT * 0x10001u, 8, TEXT_NO_LIMIT);
    std::memcpy(dock.hint_drawn, hint, sizeof hint);
}

void button_panel()
{
    const dock_mouse_record& m = dock.mouse;
    // Holds the button number plus one, so 0 can mean none. The search ends at the first hit,
    // which gives overlapping buttons to the lowest number. The pressed picture is the hit shape
    // in both states.
    dock.hovered = 0;
    for (int b = 0; b < DOCK_BUTTONS && !dock.hovered; ++b)
        if (!dock.disabled[b] && lcc_sprite_hit(pressed_sprite(b), m.x, m.y))
            dock.hovered = b + 1;

    // These are requests for the current frame only, so they are cleared before the mouse is
    // looked at.
    dock.energy_step[0] = dock.energy_step[1] = dock.energy_full[0] = dock.energy_full[1] = false;
    if (!dock.define_mode) {
        for (int b = 0; b < DOCK_BUTTONS; ++b) {
            dock_button& button = dock.buttons[b];
            const bool hovered = dock.hovered == b + 1;
            // Starts editing one of the labels on buttons 9-17. label_edit_step has already run
            // this frame, and by the next one right_press is false again, so the press that opens
            // the edit doesn't also cancel it.
            if (m.right_press && !dock.lock && hovered && b >= 9) {
                dock.lock = true;
                dock.lock_release = false;
                std::memcpy(dock.saved_label, dock_labels[b], 16);
                std::snprintf(dock_labels[b], 16, "_");
                dock.editing = b;
                dock.edit_length = dock.edit_width = 0;
                char_capture_on();
            } else if (m.right_press && !dock.lock && hovered && b < 2) {
                dock.energy_full[b] = true;
                // State 3 is a press held by the right button, state 1 one by the left. Both have
                // the low bit set, which is what draws the button pressed.
                button.state = 3;
                // Decides the sound alone; button 0 compares the ship's energy with its maximum
                // and button 1 the bay's.
                const bool full = b == 0 ? dock.energy >= dock.max_energy : dock.bay_energy >= dock.bay_max_energy;
                dock_sound(full ? DOCK_SOUND_REFUSED : DOCK_SOUND_OK);
            }
            if (m.left_press && !dock.lock && hovered && button.state == 0) {
                button.state = 1;
                button.clicked = 1;
            }
            // One energy step each frame the left button is held with the mouse on the button.
        if (m.left_held && !dock.lock && hovered && b < 2)
                dock.energy_step[b] = true;
            // With the lock on, a pressed state is held as it is, even if the mouse button is let
            // go.
            if (!dock.lock) {
                if (button.state == 1 && !m.left_held)
                    button.state = 0;
                if (button.state == 3 && !m.right_held)
                    button.state = 0;
            }
        }
        // Comes after the loop that lets buttons up. A button pressed by key has no mouse button
        // holding it, so before the loop it would be raised again without being drawn pressed.
        key_actions();
    } else if (m.double_click || m.right_press || m.left_press || m.enter_press || key_preset >= 0) {
        // Added: in define mode Enter on a preset button, or that preset's F key, stores it too.
        const int by_key = key_preset >= 0                                                   ? key_preset + 6
                           : m.enter_press && dock.focus.kind == DOCK_FOCUS_BUTTON ? dock.focus.index
                                                                                           : -1;
        // hovered is one too high, so 10 means button 9, which stores preset 10 - 1 - 6 = 3.
        if (m.left_press && dock.hovered >= 10)
            dock_preset_store(dock.hovered - 1 - 6);
        else if (!m.left_press && !m.right_press && !m.double_click && by_key >= 9 && by_key < DOCK_BUTTONS)
            dock_preset_store(by_key - 6);
        else
            dock_sound(DOCK_SOUND_REFUSED);
        // Any of these inputs leaves define mode, whether or not a preset was stored.
        dock.define_mode = false;
        dock.lock_release = true;
        // The flash sprites may still lie over these buttons, so they are drawn again in each
        // buffer.
        for (int b = 9; b < DOCK_BUTTONS; ++b)
            dock.buttons[b].redraw = int8_t(buffers());
    }

    // Drawing.
    if (dock.matched_last >= 0 && dock.matched != dock.matched_last && dock.matched_last + 6 < DOCK_BUTTONS) {
        dock.buttons[dock.matched_last + 6].state = 0;
        // It was drawn pressed for the match alone (its state was already 0 after the click): it
        // is drawn again, up, or it would stay pressed (RESET after SCOUT).
        dock.buttons[dock.matched_last + 6].redraw = int8_t(buffers());
    }
    for (int b = 0; b < DOCK_BUTTONS; ++b) {
        dock_button& button = dock.buttons[b];
        // Preset p belongs to button p + 6. A matching preset is drawn pressed although its state
        // may be 0, and it is drawn anew each frame.
        const bool match = dock.matched >= 0 && b == dock.matched + 6;
        if (button.state != button.previous || match)
            button.redraw = int8_t(buffers());
        button.previous = button.state;
        if (button.redraw <= 0)
            continue;
        // One frame draws into one buffer, so the counter reaches 0 once each buffer has the new
        // picture.
        --button.redraw;
        const bool pressed = match || (button.state & 1);
        lcc_sprite_draw(pressed ? pressed_sprite(b) : up_sprite(b), surface);
        if (b >= 2) {
            // On a pressed button the label moves one pixel left and up.
            const int d = pressed ? 1 : 0;
            text_blit_clip(fe_target, label_x[b] - d, label_y[b] - d, dock_labels[b], font_a, 13, LABEL_COLOUR, 4, 16);
        }
    }
    dock.matched_last = dock.matched;

    // Comes after drawing and after matched_last is stored, so a change to the match made by an
    // action shows as a difference in the next frame.
    dock_button_actions();
}

// ---- grids, description, gauges, cursor ----

void slot_draw(bool bay, int i)
{
    // Slots run three to a row: slot 7 is in column 1 of row 2.
    const int32_t x = bay ? dock_box_x_bay[i % 3] : dock_box_x_vehicle[i % 3];
    const int32_t y = dock_box_y[i / 3];
    const fe_picture& panel = dock_assets.pictures[bay ? 1 : 0];
    // Puts back the prepared panel first, which wipes the old count, picture and name. The picture
    // starts at row 39, and the right one at column 320, so both are subtracted.
    rect_copy(at(x, y), reinterpret_cast<const uint8_t*>(panel.data + size_t(y - PANEL_TOP) * PANEL_W + (bay ? x - 320 : x)),
              PANEL_W * 2, fe_target.pitch, DOCK_BOX_W, DOCK_BOX_H);
    const int row = bay ? dock.bay_rows[i] : dock.vehicle_rows[i];
    // A row with no weapon group leaves the box as plain background.
    const int g = dock_group_of(row);
    if (g < 0)
        return;
    const uint32_t count = bay ? dock.bay_counts[i] : dock.vehicle_counts[i];
    // Only bay weapons are tested; those already on the ship are drawn in the normal colour.
    const bool allowed = !bay || dock_weapon_allowed(row);
    const uint32_t colour = (allowed ? DOCK_TEXT : DOCK_TEXT_DISABLED) * 0x10001u;
    char text[16];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(count));
    text_blit_clip(fe_target, x + 2, y + (bay ? 1 : 3), text, font_b, 13, colour, 8, TEXT_NO_LIMIT);
    const int frame = (bay ? dock.bay_frame[i] : dock.vehicle_frame[i]) % DOCK_FRAMES;
    lcc_sprite_draw(dock_assets.weapons[allowed ? 1 : 0][g][frame], at(x, y));
    text_blit_clip(fe_target, x + 2, y + 30, dock_weapon_name(row), font_a, 1, colour, 8, TEXT_NO_LIMIT);
}

void slot_grids()
{
    // Selections 1-12 are bay slots and 13 upwards the ship's secondary slots. The slot just left
    // returns to frame 0, and the rotation starts over for the new one.
    if (dock.selection != dock.selection_last) {
        const int s = dock.selection_last;
        if (s >= 1 && s <= 12)
            dock.bay_frame[s - 1] = 0;
        else if (s >= 13 && s < 13 + DOCK_WEAPON_SLOTS)
            dock.vehicle_frame[s - 13] = 0;
        anim_timers[dock.timer_rotation].counter = 0;
    }
    // Only the selected slot turns, and only during a drag. Changing its frame here is what makes
    // the comparison below mark it for drawing.
    if (dock.drag != 0) {
        const int s = dock.selection;
        const uint8_t f = uint8_t(anim_timers[dock.timer_rotation].counter % DOCK_FRAMES);
        if (s >= 1 && s <= 12)
            dock.bay_frame[s - 1] = f;
        else if (s >= 13 && s < 13 + dock.secondary)
            dock.vehicle_frame[s - 13] = f;
    }
    // Runs after the transfer steps, so the comparison with the last frame's rows, counts and
    // frames catches what they changed in the same frame.
    const int n = buffers();
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i) {
        if (dock.bay_counts[i] != dock.bay_counts_last[i] || dock.bay_rows[i] != dock.bay_rows_last[i] ||
            dock.bay_frame[i] != dock.bay_frame_last[i])
            dock.bay_redraw[i] = int8_t(n);
        if (dock.bay_redraw[i] > 0) {
            slot_draw(true, i);
            --dock.bay_redraw[i];
        }
    }
    for (int i = 0; i < dock.secondary; ++i) {
        if (dock.vehicle_counts[i] != dock.vehicle_counts_last[i] || dock.vehicle_rows[i] != dock.vehicle_rows_last[i] ||
            dock.vehicle_frame[i] != dock.vehicle_frame_last[i])
            dock.vehicle_redraw[i] = int8_t(n);
        if (dock.vehicle_redraw[i] > 0) {
            slot_draw(false, i);
            --dock.vehicle_redraw[i];
        }
    }
}

// 0 stands for no selection as well as for an empty slot. Selection 14 reads the ship's slot 1.
int selected_row()
{
    const int s = dock.selection;
    if (s >= 1 && s <= 12)
        return dock.bay_rows[s - 1];
    if (s >= 13 && s < 13 + dock.secondary)
        return dock.vehicle_rows[s - 13];
    return 0;
}

void description_step()
{
    // Drops a selection whose slot is empty, as happens once its last weapon has gone.
    if (dock.selection && selected_row() == 0)
        dock.selection = 0;
    const int row = selected_row();
    // The group number plus one while a drag is on, otherwise 0, which leaves the strip blank.
    const int number = dock.drag != 0 && dock.selection ? dock_group_of(row) + 1 : 0;
    if (number != dock.description)
        dock.description_redraw = buffers();
    dock.description = number;
    if (dock.description_redraw <= 0)
        return;
    --dock.description_redraw;
    const fe_picture& p1 = dock_assets.pictures[1];
    // The strip begins at screen column 344, which is column 24 of the right picture. Copying it
    // back first removes the previous text.
    rect_copy(at(344, 290), reinterpret_cast<const uint8_t*>(p1.data + size_t(290 - PANEL_TOP) * PANEL_W + 24),
              PANEL_W * 2, fe_target.pitch, 260, 38);
    if (number > 0 && number < 13) {
        const uint32_t colour = (dock_weapon_allowed(row) ? DOCK_TEXT : DOCK_TEXT_DISABLED) * 0x10001u;
        text_blit_clip(fe_target, 364, 290, dock_descriptions[number], font_a, 8, colour, 8, TEXT_NO_LIMIT);
    }
}

void armour_gauges()
{
    // Scales to 27 rows: 50 of 200 gives 50 * 27 / 200 = 6. The product is formed in 64 bits so
    // that large values can't overflow, and the result is capped at 27.
    auto value_of = [](int32_t value, int32_t maximum) {
        // A maximum of 0 gives an empty gauge (added: no division by 0).
        const int64_t v = maximum == 0 ? 0 : int64_t(value) * 27 / maximum;
        return std::min<uint32_t>(uint32_t(v), 27);
    };
    const uint32_t values[2] = {value_of(dock.armor, dock.max_armor), value_of(dock.hit_points, dock.max_hit_points)};
    const int32_t xs[2] = {277, 348};
    const uint16_t* full = dock_assets.pictures[4].data;
    const uint16_t* empty = dock_assets.pictures[5].data;
    // Fills from the bottom: with a value of 6, rows 0-20 come from the empty picture and rows
    // 21-26 from the full one.
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 27; ++r)
            std::memcpy(at(xs[k], 296 + r), (uint32_t(r) < 27 - values[k] ? empty : full) + size_t(r) * 9, 9 * 2);
    // Drawn after the bars, as it starts two pixels outside them and overlays them.
    lcc_sprite_draw(dock_assets.panel[3], at(275, 294));
    lcc_sprite_draw(dock_assets.panel[3], at(346, 294));
}

void busy_message()
{
    static const char text[] = "Docking bay currently in operation.\nPlease wait one moment to undock...";
    // The shadow goes first, one pixel left and down, so that the coloured text covers it.
    text_blit_clip(fe_target, 229, 201, text, font_b, 13, 0, 8, TEXT_NO_LIMIT);
    // The colour changes every 16 ms and runs through the 64 entries in 1024 ms.
    const uint32_t c = dock_assets.flash_colours[(plat_ticks_ms() / 16) % 64];
    text_blit_clip(fe_target, 230, 200, text, font_b, 13, c * 0x10001u, 8, TEXT_NO_LIMIT);
}

void cursor_step(int index)
{
    cursor_box& box = cursor_records[index];
    int32_t x = dock.mouse.x, y = dock.mouse.y;
    // Any cursor but the normal one is drawn 40 pixels left of and 20 above the mouse point, held
    // at the screen's left and top edges.
    if (dock.cursor != &dock_assets.cursor) {
        x = std::max(0, x - 40);
        y = std::max(0, y - 20);
    }
    box.x = x;
    box.y = y;
    // Cut at the right and bottom edges, so at x = 639 one column is left and the saved area stays
    // on the screen.
    box.width = std::min(DOCK_BOX_W, 640 - x);
    box.height = std::min(DOCK_BOX_H, 480 - y);
    box.sprite = dock.cursor;
    box.save = cursor_saves[index];
    cursor_draw(box, surface, true, dock.mouse.cursor_shown);
}

// Must run after the steps that compare against these copies. A frame that returns early skips it,
// so its changes still count as new the next time.
void remember()
{
    dock.selection_last = dock.selection;
    dock.drag_last = dock.drag;
    std::memcpy(dock.bay_rows_last, dock.bay_rows, sizeof dock.bay_rows);
    std::memcpy(dock.bay_counts_last, dock.bay_counts, sizeof dock.bay_counts);
    std::memcpy(dock.bay_frame_last, dock.bay_frame, sizeof dock.bay_frame);
    std::memcpy(dock.vehicle_rows_last, dock.vehicle_rows, sizeof dock.vehicle_rows);
    std::memcpy(dock.vehicle_counts_last, dock.vehicle_counts, sizeof dock.vehicle_counts);
    std::memcpy(dock.vehicle_frame_last, dock.vehicle_frame, sizeof dock.vehicle_frame);
}

void release()
{
    if (!dock.loaded)
        return;
    // A label still being edited goes back to its old text and character capture stops (added:
    // left as typed, the cursor character would stay in the label and typed keys would keep
    // filling the character ring during the game).
    if (dock.editing >= 9 && dock.editing < DOCK_BUTTONS) {
        std::memcpy(dock_labels[dock.editing], dock.saved_label, 16);
        char_capture_off();
        dock.editing = 0;
    }
    anim_timers_reset();
    release_assets();
    dock.loaded = false;
}

int frame()
{
    if (!dock.loaded) {
        // A failed load ends this frame, and the next call tries again from the start.
        const int r = load();
        if (r <= 0)
            return 0;
    }
    // The records no longer naming a docked vehicle (a world changed under the screen): nothing
    // is drawn this frame.
    if (!dock_records_read())
        return 0;
    // Refreshed before any input is handled, so that clicks and keys act on the current stock.
    dock_inventory_refresh();
    anim_timers_update();

    surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
    if (!surface)
        return 0;
    fe_target = fe_surface{surface, screen_pitch, 640, 480};

    const int n = buffers();
    // The number of buffers can shrink between frames, and the index must stay below it to name a
    // valid cursor record.
    if (dock.buffer_index >= n)
        dock.buffer_index = 0;
    // The focus moved: everything is drawn again, which takes the old outline away.
    if (key_focus_step() || screen_dirty) {
        // key_focus_step stands first in the condition, so the keys are polled even when the
        // screen is dirty already.
        dock.full_redraw = n;
        dock.buffer_index = 0;
        redraw_everything(n);
    }
    const int index = dock.buffer_index;
    // The old cursor must go before anything else is drawn in this buffer, or its saved pixels
    // would overwrite newer ones. A full redraw covers it anyway, so nothing is restored then.
    if (dock.full_redraw <= 0) {
        cursor_restore(cursor_records[index], surface);
    } else {
        lcc_sprite_draw(dock_assets.panel[0], surface);
        lcc_sprite_draw(dock_assets.panel[1], surface);
        lcc_sprite_draw(dock_assets.panel[2], surface);
        rect_put(dock_assets.pictures[0].data, at(0, PANEL_TOP), PANEL_W, PANEL_H);
        rect_put(dock_assets.pictures[1].data, at(320, PANEL_TOP), PANEL_W, PANEL_H);
    }
    // The frames lie one after another in the picture, 48 * 47 = 2256 pixels each, so frame 2
    // starts at pixel 4512.
    const int emblem = anim_timers[dock.timer_emblem].counter % EMBLEM_FRAMES;
    rect_put(dock_assets.emblem.data + size_t(emblem) * EMBLEM_W * EMBLEM_H, at(17, 346), EMBLEM_W, EMBLEM_H);

    // The mouse record must be fresh before the steps below. The match and the availability come
    // before button_panel, which uses both to decide what can be hit and what is drawn pressed.
    mouse_sample();
    dock_preset_match();
    label_edit_step();
    availability();
    button_panel();
    if (dock.disabled[2])
        lcc_sprite_draw(dock_assets.panel[4], surface);
    for (int k = 0; k < 3; ++k)
        if (dock.disabled[6 + k])
            lcc_sprite_draw(dock_assets.panel[5 + k], surface);
    if (dock.define_mode) {
        // In the counter's zero phase the buttons are redrawn, which covers the flash sprites; in
        // the other phase the sprites go on top. The alternation is the blink.
        const int blink = anim_timers[dock.timer_blink].counter;
        if (blink == 0)
            for (int b = 9; b < DOCK_BUTTONS; ++b)
                dock.buttons[b].redraw = int8_t(n);
        else
            for (const fe_sprite& s : dock_assets.flash)
                lcc_sprite_draw(s, surface);
    }
    // Follows button_panel, which sets this frame's energy requests.
    dock_energy_transfer();
    dock_status_panel(surface);
    dock_click_transfer();
    dock_drag_input();
    slot_grids();
    description_step();

    // Console pages: they may unlock and lock the surface again, which can move it.
    cockpit_surface = surface;
    cockpit_pitch = fe_target.pitch;
    // Two pages are drawn for the same console, so its position is moved between the calls.
    consoles[BAY_CONSOLE].x = 356;
    consoles[BAY_CONSOLE].y = 344;
    console_page_scope(BAY_CONSOLE);
    consoles[BAY_CONSOLE].x = 492;
    consoles[BAY_CONSOLE].y = 344;
    console_page_terrain_map(BAY_CONSOLE);
    // With no surface there is nothing left to draw on, so the frame ends before remember and its
    // changes are found again next time.
    if (!cockpit_surface)
        return 0;
    // The address and the pitch are both taken again, since at() and the remaining drawing calls
    // depend on them.
    surface = cockpit_surface;
    fe_target = fe_surface{surface, screen_pitch, 640, 480};
    // The ticker's strip is cleared to 0 first, because the text is drawn anew each frame.
    rect_fill(at(73, 348), fe_target.pitch, 273, 10, 0);
    message_ticker(74, 348, 272);

    armour_gauges();
    key_overlay();
    if (dock.busy)
        busy_message();
    // Drawn last, so that the pixels saved under the cursor are the finished picture. It uses the
    // same index as the restore at the start, which ties each save to its own buffer.
    cursor_step(index);
    remember();
    // Moves to the next buffer's cursor record and wraps: with two buffers the index goes 0, 1, 0.
    dock.buffer_index = (index + 1) % n;
    if (dock.full_redraw > 0)
        --dock.full_redraw;
    screen_unlock(SURFACE_DRAW_129);
    return 1;
}

} // namespace

// Mode 2 closes the screen and returns 1 even if nothing was loaded. Any other mode runs one
// frame, and 0 then means that the frame was not completed.
int dock_screen(int mode)
{
    if (mode == 2) {
        release();
        return 1;
    }
    return frame();
}
