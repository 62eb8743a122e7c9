// Docking-bay rules: which weapons a ship may carry, inventories re-read from the world, the
// transfers and loadouts sent as game events, presets, refusals and the status panel.
#include "frontend/bay.h"

#include "frontend/menu.h"
#include "shell/fonts.h"
#include "shell/sound.h"
#include "sim/cargo.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/weapon_kinds.h"
#include "system/game_flags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

dock_state_record dock;
dock_preset_record dock_presets[DOCK_PRESETS];
char dock_labels[DOCK_BUTTONS][16];

// Left and top edges of the slot boxes, three to a row: slot i takes column i % 3 and row i / 3,
// so vehicle slot 4 starts at (128, 143).
const int32_t dock_box_x_vehicle[3] = {42, 128, 214};
const int32_t dock_box_x_bay[3] = {346, 432, 518};
const int32_t dock_box_y[4] = {98, 143, 189, 234};

const int dock_group_file[DOCK_GROUPS] = {11, 6, 12, 7, 4, 9, 1, 10, 3, 5, 8, 2};

static_assert(DOCK_WEAPON_SLOTS == LOADOUT_RECORD_SLOTS, "the loadout record carries every weapon slot");

namespace {

// Kinds a ship type may carry outside multiplayer rules (every level of each).
constexpr weapon_kind_id allowed_scout[] = {WEAPON_KIND_RF_TORPEDO, WEAPON_KIND_LM_FLARE, WEAPON_KIND_EMP_POD,
                                            WEAPON_KIND_DW_FLARE, WEAPON_KIND_SG_TORPEDO};
constexpr weapon_kind_id allowed_fast[] = {WEAPON_KIND_SG_TORPEDO, WEAPON_KIND_TRACKER, WEAPON_KIND_EB_MINE,
                                           WEAPON_KIND_DW_FLARE,   WEAPON_KIND_CD_POD,  WEAPON_KIND_EMP_POD};
constexpr weapon_kind_id allowed_heavy[] = {WEAPON_KIND_HW_TORPEDO, WEAPON_KIND_ED_CARGO, WEAPON_KIND_BACKSHOT,
                                            WEAPON_KIND_DW_FLARE,   WEAPON_KIND_EMP_POD,  WEAPON_KIND_BLAST_TORPEDO};
// Any other ship: every kind but the beam weapons and the SwHead.
constexpr weapon_kind_id allowed_other[] = {
    WEAPON_KIND_RF_TORPEDO, WEAPON_KIND_HW_TORPEDO, WEAPON_KIND_LM_FLARE, WEAPON_KIND_SG_TORPEDO,
    WEAPON_KIND_TRACKER,    WEAPON_KIND_BLAST_TORPEDO, WEAPON_KIND_BACKSHOT, WEAPON_KIND_CD_POD,
    WEAPON_KIND_EMP_POD,    WEAPON_KIND_EB_MINE,    WEAPON_KIND_ED_CARGO, WEAPON_KIND_DW_FLARE};

// Runs at compile time. The group indexes the weapon pictures in dock_assets and the name is
// handed out by dock_weapon_name, so a new kind without either must stop the build.
constexpr bool groups_in_range()
{
    for (const weapon_kind_row& k : weapon_kind_rows)
        if (k.bay_group >= DOCK_GROUPS || !k.bay_name)
            return false;
    return true;
}
static_assert(groups_in_range(), "every kind has a bay label and one of the bay's pictures");

// Indexed by button number. Buttons 6 to 17 stand for presets 0 to 11, which is why the three ship
// names sit at 6 to 8 and the free presets follow.
const char* const initial_labels[DOCK_BUTTONS] = {"",          "",          "SHIP SELECT", "RESET",     "DEFINE",
                                                  "UNDOCK",    "SCOUT",     "FAST",        "HEAVY",     "UNDEFINED",
                                                  "UNDEFINED", "UNDEFINED", "UNDEFINED",   "UNDEFINED", "UNDEFINED",
                                                  "UNDEFINED", "UNDEFINED", "UNDEFINED"};

int32_t serial_of(int32_t o)
{
    // An index out of range or an object that is not live gives serial 0 instead of a stale one.
    return o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) ? objects[o].serial : 0;
}

// The preset's contents as a full-array form: weapon slot n (primary + j) by row and count.
void loadout_of_vehicle(dock_preset_record& p)
{
    // Clearing first leaves the entries outside the secondary slots at zero. With primary 4 and
    // secondary 6, the loop fills entries 4 to 9; primary + secondary must stay within the
    // record's 12 entries.
    p = dock_preset_record{};
    p.defined = 1;
    p.primary = uint8_t(dock.primary);
    p.secondary = uint8_t(dock.secondary);
    for (int j = 0; j < dock.secondary; ++j) {
        p.rows[dock.primary + j] = dock.vehicle_rows[j];
        p.counts[dock.primary + j] = int32_t(dock.vehicle_counts[j]);
    }
}

// ---- transfers ----

void send_transfer(uint8_t item, int src_slot, int dst_slot, int32_t src_obj, int32_t dst_obj, int32_t amount)
{
    // UNDOCK sets busy, and from then on transfers are dropped without a message.
    if (dock.busy)
        return;
    // Item 0 is energy, which dock_energy_transfer sends in small steps, so it makes no sound
    // here; weapons do.
    if (item != 0)
        dock_sound(DOCK_SOUND_OK);
    // Encoded little-endian (sim/cargo.cpp); the serials stay 0 here: the sender fills them.
    loadout_transfer t{item, uint8_t(src_slot), uint8_t(dst_slot), src_obj, 0, dst_obj, 0, amount};
    // The transfer carries the counter's value from before the increment, whereas preset_apply
    // increments its own counter first.
    t.sequence = uint32_t(dock.transfer_sequence++);
    uint8_t r[CARGO_TRANSFER_BYTES];
    cargo_transfer_encode(t, r);
    send_dock_transaction(r);
}

// Bay slot s (0-11) -> vehicle slot v (0-based secondary index).
void bay_to_vehicle(int s, int v, int32_t amount)
{
    // Vehicle slots in a transfer count from the start of the whole weapon array, so the secondary
    // index is shifted by dock.primary: v = 0 with primary 4 becomes slot 4. Bay slots go out
    // unshifted.
    send_transfer(dock.bay_rows[s], s, dock.primary + v, dock.bay_object, dock.vehicle_object, amount);
}
void vehicle_to_bay(int v, int s, int32_t amount)
{
    send_transfer(dock.vehicle_rows[v], dock.primary + v, s, dock.vehicle_object, dock.bay_object, amount);
}

// Slot choice: 1-based slots, 0 none; t is a 1-based drop slot (0: none).
int vehicle_slot_for(int row, int t)
{
    // A slot already holding the weapon wins even over the drop slot, so a weapon is not split
    // into a second stack: with row 21 in slot 3 and a drop on slot 5, the answer is 3. After that
    // come the drop slot if empty, then the first empty slot. The row must not be 0, since that
    // would match an empty slot; the callers filter those out.
    for (int i = 0; i < dock.secondary; ++i)
        if (dock.vehicle_rows[i] == row)
            return i + 1;
    if (t > 0 && t <= dock.secondary && dock.vehicle_rows[t - 1] == 0)
        return t;
    for (int i = 0; i < dock.secondary; ++i)
        if (dock.vehicle_rows[i] == 0)
            return i + 1;
    return 0;
}
int bay_slot_for(int row, int t)
{
    // The same order of choice as vehicle_slot_for, over the 12 bay slots.
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i)
        if (dock.bay_rows[i] == row)
            return i + 1;
    if (t > 0 && t <= DOCK_BAY_SLOTS && dock.bay_rows[t - 1] == 0)
        return t;
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i)
        if (dock.bay_rows[i] == 0)
            return i + 1;
    return 0;
}

// To the vehicle from bay slot s, onto drop slot t (1-based, 0 none), with the refusals in order.
void move_to_vehicle(int s, int t, int32_t amount)
{
    // The slot is looked for before the ship's permission is checked, so a forbidden weapon
    // meeting a full rack reports error 5 and not error 10.
    const int row = dock.bay_rows[s];
    const int v = vehicle_slot_for(row, t);
    if (v == 0)
        return dock_error(5);
    if (!dock_weapon_allowed(row))
        return dock_error(10);
    bay_to_vehicle(s, v - 1, amount);
}
void move_to_bay(int v, int t, int32_t amount)
{
    // There is no permission check in this direction: a weapon the ship may not carry can still be
    // unloaded.
    const int d = bay_slot_for(dock.vehicle_rows[v], t);
    if (d == 0)
        return dock_error(7);
    vehicle_to_bay(v, d - 1, amount);
}

void lock_for_a_frame()
{
    // Taken after a press has been acted on, so the mouse and key handlers, which test dock.lock,
    // do not act on the same press again. Setting lock_release as well marks this lock as a
    // passing one; DEFINE takes the lock with lock_release false.
    dock.lock = true;
    dock.lock_release = true;
}

void preset_apply(int p)
{
    // Sends a whole loadout as one event instead of a string of transfers. An undefined preset
    // does nothing and gives no message.
    const dock_preset_record& pr = dock_presets[p];
    if (!pr.defined)
        return;
    loadout_record l{};
    l.sequence = uint32_t(++dock.loadout_sequence);
    l.vehicle = dock.vehicle_object;
    l.dock = dock.bay_object;
    // The serials go with the object indices, so the record names particular objects and not just
    // places in the object table.
    l.vehicle_serial = serial_of(dock.vehicle_object);
    l.dock_serial = serial_of(dock.bay_object);
    l.first_slot = pr.primary;
    l.slot_count = pr.secondary;
    bool allowed = true;
    for (int j = 0; j < pr.secondary; ++j) {
        const int n = pr.primary + j;
        // Entries past the ten weapon slots have no place in the record (only a preset's own
        // counts could name them): left out.
        if (n >= DOCK_WEAPON_SLOTS)
            break;
        l.rows[n] = pr.rows[n];
        l.counts[n] = pr.counts[n];
        // One forbidden weapon refuses the whole preset. Empty entries pass, because
        // dock_weapon_allowed accepts row 0.
        allowed = allowed && dock_weapon_allowed(pr.rows[n]);
    }
    if (allowed && !dock.busy) {
        uint8_t r[LOADOUT_RECORD_BYTES]; // little-endian (sim/cargo.cpp)
        loadout_record_encode(l, r);
        send_loadout(r);
    }
    else
        dock_error(11);
    dock_sound(DOCK_SOUND_OK);
}

// An integer percentage or fill of value against maximum; a maximum of 0 gives 0 (added: class
// tables and structures from outside may hold 0, and the division would trap).
int64_t share(int32_t value, int32_t maximum, int64_t scale)
{
    // The product is formed in 64 bits before the division, and the fraction is cut off: 50 of 200
    // at scale 236 gives 59. A negative value stays negative, so callers that need a range must
    // clamp it.
    return maximum == 0 ? 0 : int64_t(value) * scale / maximum;
}

} // namespace

const char* const dock_descriptions[13] = {
    "",
    "The Rapid-Fire Torpedo is a lightweight\ntorpedo good for tight combat and can also\nbe used as a distractionary "
    "weapon because\nit fires so rapidly.",
    "The Heavy Weight torpedo is a very powerful\ntorpedo and can also seek out its target.",
    "The Location Marker Flare is excellent\nfor lighting up dark areas or good for\na distractionary measure at times "
    "when attack\nvehicles are out of normal weapons.",
    "The Sonar-Guided Torpedo seeks out its\ntarget and inflicts a fair amount of damage.",
    "The Tracker Torpedo seeks out its target\nat a slightly slower rate than the SG Torpedo,\nbut it packs more of a "
    "punch.",
    "The Blast Torpedo is not a seeking\ntorpedo but whatever object comes in its\npath will hit with a multiple "
    "number of\nexplosions.",
    "The Backshot Torpedo is an excellent defensive\nweapon for use against enemy vehicles that are\nchasing you. It "
    "fires backwards and attempts to\nlock onto the closest enemy threat immediately\nbehind your vehicle.",
    "The Control Disrupter Pod attaches to the enemy\nvehicle and exerts a propulsion force,\ntemporarily disrupting "
    "its normal maneuvering\ncontrols.",
    "The Electrical Magnetic Pulse Pod sends\nstrong electric pulses through its target\nwhich can hinder the targets "
    "defense and\nattack capabilities.",
    "The Equal Buoyancy Mine is an excellent\nweapon for booby trapping tight areas.\nIt detonates with a large blast "
    "when objects\ncome within close proximity.",
    "The Exploding Drop Cargo is a very\npowerful weapon and best suited for\nfly-by drops over the enemy base.",
    "The Defensive Weapon Flare is dropped\nout of the vehicle and is very effective in\nattracting seeking torpedoes "
    "that have\ntargeted your vehicle.",
};
// Indexed by the number given to dock_error; entry 0 is blank because error 0 means that no
// message is showing.
const char dock_error_texts[12][64] = {"",
                                       "Error#1: vehicle corrupted.",
                                       "Error#2: dock corrupted .",
                                       "Error#3: not enough ammo.",
                                       "Error#4: wpntype not exists.",
                                       "Error#5: not enough slot on vehicle.",
                                       "Error#6: not enough space on vehicle.",
                                       "Error#7: not enough slot in dock.",
                                       "Error#8: not enough space in dock.",
                                       "Error#9: you couldn't have more same define.",
                                       "Error#10: this rocket is disabled for this ship.",
                                       "Error#11: this setting contains disabled rocket."};

// The name of a row (the four levels of a kind share it); "" outside the weapon rows.
const char* dock_weapon_name(int row)
{
    return row >= 1 && row < WEAPON_ROWS ? weapon_kind_rows[weapon_kind(row)].bay_name : "";
}

// The bounds test comes before the table lookup. The drag code relies on the -1 to leave the
// cursor as it is.
int dock_group_of(int row) { return row >= 1 && row < WEAPON_ROWS ? weapon_kind_rows[weapon_kind(row)].bay_group : -1; }

bool dock_weapon_allowed(int row)
{
    // These two cases come before the range check: multiplayer rules accept any row, and row 0 is
    // an empty slot, which a preset may well contain.
    if ((game_flags & GAME_FLAG_MULTIPLAYER_RULES) || row == 0)
        return true;
    if (row < 1 || row >= WEAPON_ROWS)
        return false;
    // The lists hold kinds, so the row is reduced to its kind first and all levels of a weapon
    // share one answer.
    auto carries = [kind = weapon_kind(row)](const auto& list) {
        return std::find(std::begin(list), std::end(list), kind) != std::end(list);
    };
    switch (dock.ship_type) {
    case 0: return carries(allowed_scout);
    case 1: return carries(allowed_fast);
    case 2: return carries(allowed_heavy);
    // Ship type 3 and any unexpected value use the widest list.
    default: return carries(allowed_other);
    }
}

void dock_presets_reset()
{
    for (auto& p : dock_presets)
        p = dock_preset_record{};
    // Weapon rows for presets 0 to 2 in slot order; a 0 leaves the slot empty. Preset 0 fills
    // slots 4 to 8 with 50 rounds apiece and leaves slot 9 empty with a count of 0, which is the
    // form dock_inventory_refresh gives an empty slot, so dock_preset_match can compare the two
    // directly.
    const uint8_t rows[3][6] = {{21, 9, 17, 45, 57, 0}, {21, 25, 49, 57, 41, 45}, {13, 53, 37, 57, 45, 29}};
    // Presets 3 to 11 get their slot layout here but stay undefined, so applying and matching pass
    // over them until dock_preset_store fills them.
    for (int p = 0; p < 12; ++p) {
        dock_presets[p].primary = 4;
        dock_presets[p].secondary = 6;
    }
    for (int p = 0; p < 3; ++p) {
        dock_presets[p].defined = 1;
        for (int j = 0; j < 6; ++j) {
            dock_presets[p].rows[4 + j] = rows[p][j];
            dock_presets[p].counts[4 + j] = rows[p][j] ? 50 : 0;
        }
    }
    for (int b = 0; b < DOCK_BUTTONS; ++b)
        std::snprintf(dock_labels[b], sizeof dock_labels[b], "%s", initial_labels[b]);
}

namespace {
// Fills the presets and labels during static initialisation, before main runs, so they are usable
// without an explicit call.
struct presets_init {
    presets_init() { dock_presets_reset(); }
} presets_init_once;
} // namespace

void dock_sound(uint32_t id) { screen_sound_play(sound_screen::dock, id, 1000); }

void dock_error(int n)
{
    // Only records the refusal. dock_status_panel plays the sound and draws the text, so a new
    // refusal during an old message restarts the countdown and is heard again.
    dock.error = n;
    dock.error_countdown = DOCK_ERROR_COUNT;
}

bool dock_records_read()
{
    // Follows the chain from the viewed object to its vehicle, the dock it targets, that structure
    // and its base. Every index is range-checked before it is used, as a record may have changed
    // since the last frame.
    const int32_t o = view_object;
    if (o < 0 || o >= OBJECT_CAPACITY || !(objects[o].kind & OK_VEHICLE_RECORD))
        return false;
    const int32_t v = objects[o].record;
    if (v < 0 || v >= vehicle_count)
        return false;
    const int32_t d = vehicles[v].dock_target;
    if (d < 0 || d >= OBJECT_CAPACITY || !(objects[d].kind & OK_STRUCTURE))
        return false;
    const int32_t s = objects[d].record;
    if (s < 0 || s >= structure_count)
        return false;
    const int32_t b = structures[s].base;
    if (b < 0 || b >= base_count)
        return false;
    // Stored only after the whole chain has passed, so a failed read leaves the earlier indices in
    // place and never a mixture of old and new.
    dock.vehicle_object = o;
    dock.vehicle_record = v;
    dock.bay_object = d;
    dock.base_index = b;
    return true;
}

void dock_inventory_refresh()
{
    // Needs a successful dock_records_read first, since the stored indices are used here without
    // another check. The energy and payload maxima are not read here and keep the values already
    // in dock.
    const vehicle_state& v = vehicles[dock.vehicle_record];
    const game_object& o = objects[dock.vehicle_object];
    // A subtype outside the class table falls back to row 0 so that the lookup stays in bounds.
    const object_class& c = object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
    dock.energy = v.energy;
    dock.armor = v.armor;
    dock.payload = v.payload;
    dock.max_armor = c.max_armor;
    // All ten slots are cleared because the next loop fills just the ship's secondary slots;
    // otherwise leftovers could remain in the rest.
    for (int i = 0; i < DOCK_WEAPON_SLOTS; ++i) {
        dock.vehicle_rows[i] = 0;
        dock.vehicle_counts[i] = 0;
    }
    for (int i = 0; i < dock.secondary; ++i) {
        const weapon_slot& w = v.slots[dock.primary + i];
        uint32_t count = uint16_t(w.rounds);
        // A row outside the weapon table (outside input) counts as an empty slot.
        uint8_t row = w.row < WEAPON_ROWS ? w.row : 0;
        // Together with the next test this keeps one rule: row and count are either both zero or
        // both nonzero. The transfer code can then test the row alone to know that a slot is
        // empty.
        if (count == 0)
            row = 0;
        if (row == 0)
            count = 0;
        dock.vehicle_rows[i] = row;
        dock.vehicle_counts[i] = count;
    }
    const base_record& b = bases[dock.base_index];
    dock.bay_energy = b.energy;
    dock.bay_payload = b.payload;
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i) {
        uint32_t count = uint32_t(b.item_counts[i]);
        uint8_t row = b.item_kinds[i] < WEAPON_ROWS ? b.item_kinds[i] : 0;  // as above
        if (count == 0)
            row = 0;
        if (row == 0)
            count = 0;
        dock.bay_rows[i] = row;
        dock.bay_counts[i] = count;
    }
    // The panel's dock armor figure comes from the structure's hit points, not from the base
    // record.
    const int32_t s = objects[dock.bay_object].record;
    dock.hit_points = structures[s].hit_points;
    dock.max_hit_points = structures[s].max_hit_points;
}

void dock_preset_match()
{
    // The lowest matching preset from 0 to 11 wins. Rows and counts must agree slot by slot, so
    // the same weapons in another order do not match. Preset 12 is left out, which lets the
    // loadout from the screen's load still be saved with DEFINE.
    dock.matched = -1;
    for (int p = 0; p < 12 && dock.matched < 0; ++p) {
        const dock_preset_record& pr = dock_presets[p];
        if (!pr.defined || pr.primary != dock.primary || pr.secondary != dock.secondary)
            continue;
        bool same = true;
        for (int j = 0; j < dock.secondary && same; ++j)
            same = pr.rows[dock.primary + j] == dock.vehicle_rows[j] &&
                   uint32_t(pr.counts[dock.primary + j]) == dock.vehicle_counts[j];
        if (same)
            dock.matched = p;
    }
}

void dock_preset_store(int p)
{
    // Presets 0 to 2 are the built-in ship loadouts and 12 belongs to RESET, so none of them can
    // be overwritten from here.
    if (p < 3 || p > 11)
        return;
    loadout_of_vehicle(dock_presets[p]);
    dock_sound(DOCK_SOUND_OK);
}

// Preset 12 at load.
void dock_preset_reset_store() { loadout_of_vehicle(dock_presets[12]); }

void dock_button_actions()
{
    for (int b = 0; b < DOCK_BUTTONS; ++b) {
        if (!dock.buttons[b].clicked)
            continue;
        // Cleared before the action runs, so a click is used up even when its action is refused.
        dock.buttons[b].clicked = 0;
        switch (b) {
        case 2:
            if (dock.base_command && !dock.busy) {
                ship_select_pending = true;
                dock_sound(DOCK_SOUND_OK);
            }
            break;
        case 3: preset_apply(12); break;
        case 4:
            // DEFINE is refused while a preset already holds exactly this loadout, as a second one
            // would be a duplicate.
            if (dock.matched < 0) {
                dock.define_mode = true;
                dock.lock = true;
                // Unlike lock_for_a_frame, this lock is not marked for release, so transfers and
                // drags stay blocked while a preset is being defined.
                dock.lock_release = false;
                dock_sound(DOCK_SOUND_OK);
            } else {
                dock_error(9);
            }
            break;
        case 5:
            send_undock(dock.vehicle_object);
            // Set after the undock event has gone out; later transfers are dropped and later
            // loadouts refused.
            dock.busy = true;
            dock_sound(DOCK_SOUND_OK);
            break;
        default:
            // Button 9 applies preset 3, for example. Buttons 0 and 1 do nothing here; the energy
            // flags are handled in dock_energy_transfer.
            if (b >= 6)
                preset_apply(b - 6);
            break;
        }
    }
}

void dock_energy_transfer()
{
    // One step is 1/59 of the vehicle's maximum, in both directions. That is 4 of the energy bar's
    // 236 pixels: with a maximum of 5900 a step is 100, and 100 * 236 / 5900 = 4.
    const int32_t step = dock.max_energy / 59;
    const int32_t room_vehicle = dock.max_energy - dock.energy;
    const int32_t room_bay = dock.bay_max_energy - dock.bay_energy;
    // A step below 1 sends nothing (the amounts are "nothing when 0"; a negative one is no step either).
    if (dock.energy_step[0]) {
        // The smallest of the step, what the bay has left and what the vehicle can still take, so
        // neither side is asked to go past its limit.
        const int32_t a = std::min({step, dock.bay_energy, room_vehicle});
        if (a > 0)
            send_transfer(0, 0, 0, dock.bay_object, dock.vehicle_object, a);
    }
    // The full transfer has no step limit: with room for 300 and 1000 in the bay, it asks for 300.
    if (dock.energy_full[0])
        send_transfer(0, 0, 0, dock.bay_object, dock.vehicle_object, std::min(room_vehicle, dock.bay_energy));
    if (dock.energy_step[1]) {
        const int32_t a = std::min({step, dock.energy, room_bay});
        if (a > 0)
            send_transfer(0, 0, 0, dock.vehicle_object, dock.bay_object, a);
    }
    if (dock.energy_full[1])
        send_transfer(0, 0, 0, dock.vehicle_object, dock.bay_object, std::min(room_bay, dock.energy));
    // The requests are cleared whether or not anything was sent, so each one counts for a single
    // call.
    dock.energy_step[0] = dock.energy_step[1] = dock.energy_full[0] = dock.energy_full[1] = false;
}

int dock_bay_slot_at(int32_t x, int32_t y)
{
    int hit = -1;
    for (int i = 0; i < DOCK_BAY_SLOTS; ++i) {
        const int32_t bx = dock_box_x_bay[i % 3], by = dock_box_y[i / 3];
        // Both edges are excluded, so the first column takes x from 347 to 425. The boxes do not
        // overlap, so at most one can hit; a point in a gap gives -1.
        if (bx < x && x < bx + DOCK_BOX_W && by < y && y < by + DOCK_BOX_H)
            hit = i;
    }
    return hit;
}

int dock_vehicle_slot_at(int32_t x, int32_t y)
{
    int hit = -1;
    // The limit of 12 keeps i / 3 within the four box rows, whatever dock.secondary holds.
    for (int i = 0; i < dock.secondary && i < 12; ++i) {
        const int32_t bx = dock_box_x_vehicle[i % 3], by = dock_box_y[i / 3];
        if (bx < x && x < bx + DOCK_BOX_W && by < y && y < by + DOCK_BOX_H)
            hit = i;
    }
    return hit;
}

void dock_click_transfer()
{
    const int32_t x = dock.mouse.x, y = dock.mouse.y;
    int bay = dock_bay_slot_at(x, y);
    int veh = dock_vehicle_slot_at(x, y);
    // An empty slot counts as no slot, so the moves below always start from a real weapon.
    if (bay >= 0 && dock.bay_rows[bay] == 0)
        bay = -1;
    if (veh >= 0 && dock.vehicle_rows[veh] == 0)
        veh = -1;
    if (dock.lock)
        return;
    // A right press moves the whole stack and a double click moves one round.
    const bool whole = dock.mouse.right_press;
    if (!dock.mouse.double_click && !whole)
        return;
    if (bay >= 0) {
        lock_for_a_frame();
        move_to_vehicle(bay, 0, whole ? int32_t(dock.bay_counts[bay]) : 1);
    } else if (veh >= 0) {
        lock_for_a_frame();
        move_to_bay(veh, 0, whole ? int32_t(dock.vehicle_counts[veh]) : 1);
    } else {
        return;
    }
    // The stack is on its way out, so its slot should not stay selected. A drag in progress then
    // finds no valid slot and ends without a drop.
    if (whole)
        dock.selection = 0;
}

void dock_key_transfer(bool from_bay, int slot, bool whole)
{
    // A locked screen ignores the key silently, while an empty or invalid slot answers with the
    // refusal sound.
    if (dock.lock)
        return;
    if (from_bay) {
        if (slot < 0 || slot >= DOCK_BAY_SLOTS || dock.bay_rows[slot] == 0)
            return dock_sound(DOCK_SOUND_REFUSED);
        lock_for_a_frame();
        // Passing 0 as the drop slot leaves the choice to vehicle_slot_for: the weapon's own stack
        // first, then the first empty slot.
        move_to_vehicle(slot, 0, whole ? int32_t(dock.bay_counts[slot]) : 1);
    } else {
        if (slot < 0 || slot >= dock.secondary || dock.vehicle_rows[slot] == 0)
            return dock_sound(DOCK_SOUND_REFUSED);
        lock_for_a_frame();
        move_to_bay(slot, 0, whole ? int32_t(dock.vehicle_counts[slot]) : 1);
    }
}

void dock_drag_input()
{
    const int32_t x = dock.mouse.x, y = dock.mouse.y;
    auto nonempty_bay = [&] {
        const int s = dock_bay_slot_at(x, y);
        return s >= 0 && dock.bay_rows[s] ? s : -1;
    };
    auto nonempty_vehicle = [&] {
        const int s = dock_vehicle_slot_at(x, y);
        return s >= 0 && dock.vehicle_rows[s] ? s : -1;
    };
    // A held button first selects a slot (0 to 1) and starts a drag on a later call, once the lock
    // is open again (1 to 2 or 3). Releasing it drops the weapon and returns to 1.
    switch (dock.drag) {
    case 0:
        dock.cursor = &dock_assets.cursor;
        if (dock.mouse.left_held && !dock.lock) {
            const int b = nonempty_bay();
            const int v = b < 0 ? nonempty_vehicle() : -1;
            if (b >= 0 || v >= 0) {
                // Selection numbers hold both racks in one value: bay slot 2 becomes 3 and vehicle
                // slot 2 becomes 15. The drag case below undoes the same offsets.
                dock.selection = b >= 0 ? 1 + b : 13 + v;
                lock_for_a_frame();
                dock.drag = 1;
            }
        }
        break;
    case 1:
        if (dock.mouse.left_held && !dock.lock) {
            const int b = nonempty_bay();
            const int v = b < 0 ? nonempty_vehicle() : -1;
            if (b >= 0 || v >= 0) {
                dock.drag = b >= 0 ? 3 : 2;
                dock.selection = b >= 0 ? 1 + b : 13 + v;
                dock.press_x = x;
                dock.press_y = y;
                dock.moved = false;
                lock_for_a_frame();
            } else {
                // Pressing away from any filled slot goes back to idle.
                dock.drag = 0;
            }
        }
        break;
    case 2:
    case 3: {
        const bool from_vehicle = dock.drag == 2;
        const int s = from_vehicle ? dock.selection - 13 : dock.selection - 1;
        const bool valid = from_vehicle ? s >= 0 && s < dock.secondary : s >= 0 && s < DOCK_BAY_SLOTS;
        if (!valid) {
            // The selection was dropped (its slot emptied): the drag ends without a drop.
            dock.cursor = &dock_assets.cursor;
            dock.drag = 0;
            break;
        }
        const int row = from_vehicle ? dock.vehicle_rows[s] : dock.bay_rows[s];
        const int32_t count = int32_t(from_vehicle ? dock.vehicle_counts[s] : dock.bay_counts[s]);
        if (dock.mouse.left_held) {
            // The pointer has to move at least 3 pixels on either axis before the weapon cursor
            // appears, so a slightly shaky click does not look like a drag.
            if (std::abs(x - dock.press_x) > 2 || std::abs(y - dock.press_y) > 2) {
                dock.moved = true;
                const int g = dock_group_of(row);
                // Set 1 is used for weapons the ship may carry and for anything already on the
                // vehicle; a forbidden bay weapon is drawn from set 0.
                const int set = from_vehicle || dock_weapon_allowed(row) ? 1 : 0;
                if (g >= 0)
                    dock.cursor = &dock_assets.weapons[set][g][0];
            }
            break;
        }
        dock.cursor = &dock_assets.cursor;
        dock.drag = 1;
        lock_for_a_frame();
        // The slot may have emptied while the button was held; there is then nothing to drop.
        if (row == 0)
            break;
        const int tv = dock_vehicle_slot_at(x, y);
        const int tb = dock_bay_slot_at(x, y);
        if (from_vehicle) {
            if (tv >= 0) {
                // Within one rack the whole stack moves, while a drop on the other rack moves a
                // single round. Releasing over the starting slot does nothing, so a plain click
                // leaves the inventory unchanged.
                if (tv != s)
                    send_transfer(uint8_t(row), dock.primary + s, dock.primary + tv, dock.vehicle_object,
                                  dock.vehicle_object, count);
            } else if (tb >= 0 && (dock.bay_rows[tb] == 0 || dock.bay_rows[tb] == row)) {
                move_to_bay(s, tb + 1, 1);
            } else if (x >= 320 && y > 80 && y < 200) {
                // A drop on the other half of the screen, between y 81 and 199, lets bay_slot_for
                // choose. This also takes in a drop on a box in that band that holds a different
                // weapon.
                move_to_bay(s, 0, 1);
            }
        } else {
            if (tb >= 0) {
                if (tb != s)
                    send_transfer(uint8_t(row), s, tb, dock.bay_object, dock.bay_object, count);
            } else if (tv >= 0 && (dock.vehicle_rows[tv] == 0 || dock.vehicle_rows[tv] == row)) {
                move_to_vehicle(s, tv + 1, 1);
            } else if (x < 320 && y > 80 && y < 200) {
                move_to_vehicle(s, 0, 1);
            }
        }
        break;
    }
    default: dock.drag = 0; break;
    }
}

void dock_status_panel(uint8_t* surface)
{
    const fe_picture& p0 = dock_assets.pictures[0];
    const uint32_t pitch = fe_target.pitch;
    // Two bytes per pixel. Rows are stepped with fe_target's pitch, so the surface must have the
    // same row length.
    auto at = [&](int32_t x, int32_t y) { return surface + size_t(y) * pitch + size_t(x) * 2; };
    // Computed in 64 bits (added: energy x 236 may pass 32 bits); below 0 is empty, above 236 full.
    auto fill_of = [](int32_t value, int32_t maximum) {
        const int64_t f = share(value, maximum, 236);
        // The clamp matters beyond looks: both the fill and 236 minus the fill become copy lengths
        // below, and neither may be negative.
        return int32_t(f < 0 ? 0 : f > 236 ? 236 : f);
    };
    // Energy bars: the picture's first `fill` pixels of each row, the panel for the rest.
    const int32_t fills[2] = {fill_of(dock.energy, dock.max_energy), fill_of(dock.bay_energy, dock.bay_max_energy)};
    for (int k = 0; k < 2; ++k) {
        const int32_t bx = k == 0 ? 52 : 352;
        const uint16_t* bar = dock_assets.pictures[2 + k].data;
        const uint16_t* panel = dock_assets.pictures[k].data;
        // The right panel's picture starts at screen x 320, so screen x 352 is its column 32.
        const int32_t panel_x = k == 0 ? bx : bx - 320;
        for (int r = 0; r < 7; ++r) {
            uint8_t* d = at(bx, 63 + r);
            std::memcpy(d, bar + size_t(r) * 236, size_t(fills[k]) * 2);
            // Puts the panel back to the right of the fill, which wipes the rest of a bar that was
            // longer before. The panel pictures are 320 pixels wide and start at screen row 39, so
            // bar row 63 is picture row 24.
            std::memcpy(d + size_t(fills[k]) * 2, panel + size_t(63 + r - 39) * 320 + size_t(panel_x + fills[k]),
                        size_t(236 - fills[k]) * 2);
        }
    }
    if (dock.error) {
        if (dock.error_countdown == DOCK_ERROR_COUNT)
            dock_sound(DOCK_SOUND_REFUSED);
        dock.error_countdown -= anim_timers[dock.timer_rotation].counter;
        // The timer's steps need not land on 0 exactly, so anything at or below it ends the
        // message and clears the error with it.
        if (dock.error_countdown <= 0)
            dock.error = dock.error_countdown = 0;
    }
    char vehicle_text[96], bay_text[96];
    std::snprintf(vehicle_text, sizeof vehicle_text, "ASV energy:%3d%%\nASV armor:%3d%%\nASV payload:%3d%%",
                  int(share(dock.energy, dock.max_energy, 100)), int(share(dock.armor, dock.max_armor, 100)),
                  int(share(dock.payload, dock.max_payload, 100)));
    std::snprintf(bay_text, sizeof bay_text, "DOCK energy:%3d%%\nDOCK armor:%3d%%\nDOCK payload:%3d%%",
                  int(share(dock.bay_energy, dock.bay_max_energy, 100)),
                  int(share(dock.hit_points, dock.max_hit_points, 100)),
                  int(share(dock.bay_payload, dock.bay_max_payload, 100)));
    // The panel background is restored before the texts are drawn, or new figures would be written
    // over the old ones and an expired error would stay visible. The source pitch of 640 bytes is
    // 320 pixels.
    rect_copy(at(42, 290), reinterpret_cast<const uint8_t*>(p0.data + size_t(290 - 39) * 320 + 42), 640, pitch, 248, 38);
    // Repeats the 16-bit colour in both halves of the word: 0x07ED becomes 0x07ED07ED.
    const uint32_t colour = DOCK_TEXT * 0x10001u;
    text_blit_clip(fe_target, 42, 290, vehicle_text, font_a, 9, colour, 8, TEXT_NO_LIMIT);
    text_blit_clip(fe_target, 162, 290, bay_text, font_a, 9, colour, 8, TEXT_NO_LIMIT);
    // Keeps the index inside the 12 texts and skips the blank one.
    if (dock.error > 0 && dock.error < 12)
        text_blit_clip(fe_target, 42, 317, dock_error_texts[dock.error], font_a, 8, colour, 8, TEXT_NO_LIMIT);
}
