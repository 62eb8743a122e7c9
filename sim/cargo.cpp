// Cargo transfers between holds and the docked loadout exchange. Both records arrive from peers,
// save games and the simulation's own callers: every index, slot, row and amount is checked
// before use, and a refused record changes nothing.
#include "sim/cargo.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"
#include "system/bytes.h"

#include <cstdint>
#include <cstring>

namespace {

int32_t sat_i32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

bool deathmatch() { return (game_flags & GAME_FLAG_MULTIPLAYER_RULES) != 0; }

// A hold: the vehicle record of a vehicle or container, or the base record of a structure.
enum class hold_kind { none, vehicle, base };
struct hold {
    hold_kind kind = hold_kind::none;
    vehicle_state* v = nullptr;
    const object_class* c = nullptr;
    base_record* b = nullptr;
};

bool object_in_range(int32_t o) { return o >= 0 && o < OBJECT_CAPACITY; }
bool live(int32_t o) { return object_in_range(o) && (objects[o].flags & OF_LIVE); }

// The hold of object o (kind none for a dead object or one without a hold). False when o names a
// vehicle or structure record, or a base, outside its pool: the record is then refused.
bool hold_of(int32_t o, hold& h)
{
    h = hold{};
    if (!live(o))
        return true;
    const game_object& g = objects[o];
    if (g.kind & OK_VEHICLE_RECORD) {
        if (g.record < 0 || g.record >= vehicle_count)
            return false;
        h.kind = hold_kind::vehicle;
        h.v = &vehicles[g.record];
        // A subtype outside the class table reads row 0, as everywhere else in the simulation.
        h.c = &object_class_table[g.subtype < CLASS_ROWS ? g.subtype : 0];
        return true;
    }
    if (g.kind & OK_STRUCTURE) {
        // A structure without a base (a turret, a facility) has no hold to index: refused.
        if (g.record < 0 || g.record >= structure_count)
            return false;
        const int32_t b = structures[g.record].base;
        if (b < 0 || b >= base_count)
            return false;
        h.kind = hold_kind::base;
        h.b = &bases[b];
        return true;
    }
    return true;
}

// The player slot 0-15 of a live vehicle's pilot, -1 when it is not a player's vehicle.
int player_slot_of(int32_t o)
{
    if (!live(o) || !(objects[o].kind & OK_VEHICLE_RECORD))
        return -1;
    const int32_t r = objects[o].record;
    if (r < 0 || r >= vehicle_count)
        return -1;
    const int32_t p = vehicles[r].pilot;
    if (p < 0 || p >= pilot_count || pilots[p].controller_kind != 0)
        return -1;
    const int32_t s = pilots[p].slot_or_id;
    return s >= 0 && s < PLAYER_SLOTS ? s : -1;
}

bool container(int32_t o)
{
    return object_in_range(o) && (objects[o].kind & (OK_VEHICLE_RECORD | OK_VEHICLE_UPDATE)) == OK_VEHICLE_RECORD;
}

// Rounds of a vehicle slot: int16 read as unsigned.
int64_t rounds_of(const weapon_slot& s) { return uint16_t(s.rounds); }
constexpr int64_t SLOT_ROUNDS_MAX = 65535;

} // namespace

// ---------------------------------------------------------------------------------------------
// The records' bytes (layouts in sim/cargo.h).

void cargo_transfer_encode(const loadout_transfer& t, uint8_t* r)
{
    using R = cargo_transfer_rec;
    std::memset(r, 0, R::bytes);
    R::sequence::put(r, t.sequence);
    R::item::put(r, t.item);
    R::source_slot::put(r, t.from_slot);
    R::destination_slot::put(r, t.to_slot);
    R::source_object::put(r, t.source);
    R::destination_object::put(r, t.target);
    R::source_serial::put(r, t.source_serial);
    R::destination_serial::put(r, t.target_serial);
    R::amount::put(r, t.amount);
}

void cargo_transfer_decode(const uint8_t* r, loadout_transfer& t)
{
    using R = cargo_transfer_rec;
    t.sequence = R::sequence::get(r);
    t.item = R::item::get(r);
    t.from_slot = R::source_slot::get(r);
    t.to_slot = R::destination_slot::get(r);
    t.source = R::source_object::get(r);
    t.target = R::destination_object::get(r);
    t.source_serial = R::source_serial::get(r);
    t.target_serial = R::destination_serial::get(r);
    t.amount = R::amount::get(r);
}

void loadout_record_encode(const loadout_record& l, uint8_t* r)
{
    using R = loadout_exchange_rec;
    std::memset(r, 0, R::bytes);
    R::sequence::put(r, l.sequence);
    R::vehicle_object::put(r, l.vehicle);
    R::structure_object::put(r, l.dock);
    R::vehicle_serial::put(r, l.vehicle_serial);
    R::structure_serial::put(r, l.dock_serial);
    R::first_slot::put(r, l.first_slot);
    R::slot_count::put(r, l.slot_count);
    for (uint32_t j = 0; j < R::SLOTS; ++j) {
        R::items::put(r, l.rows[j], j);
        R::counts::put(r, l.counts[j], j);
    }
}

void loadout_record_decode(const uint8_t* r, loadout_record& l)
{
    using R = loadout_exchange_rec;
    l.sequence = R::sequence::get(r);
    l.vehicle = R::vehicle_object::get(r);
    l.dock = R::structure_object::get(r);
    l.vehicle_serial = R::vehicle_serial::get(r);
    l.dock_serial = R::structure_serial::get(r);
    l.first_slot = R::first_slot::get(r);
    l.slot_count = R::slot_count::get(r);
    for (uint32_t j = 0; j < R::SLOTS; ++j) {
        l.rows[j] = R::items::get(r, j);
        l.counts[j] = R::counts::get(r, j);
    }
}

// ---------------------------------------------------------------------------------------------
// Applying.

void apply_cargo_transfer(const uint8_t* record)
{
    loadout_transfer t;
    cargo_transfer_decode(record, t);
    // Bounds on outside input: the item must be a weapon row (or 0), and an object index other
    // than -1 must lie in the object table.
    if (t.item >= WEAPON_ROWS)
        return;
    if (t.source != -1 && (!object_in_range(t.source) || objects[t.source].serial != t.source_serial))
        return;
    if (t.target != -1 && (!object_in_range(t.target) || objects[t.target].serial != t.target_serial))
        return;
    hold src, dst;
    if ((t.source != -1 && !hold_of(t.source, src)) || (t.target != -1 && !hold_of(t.target, dst)))
        return;
    // A slot number is checked against the hold that uses it: 0-9 for a vehicle, 0-11 for a
    // base's stock (a delivery's unused source slot may hold anything).
    auto slot_ok = [&](const hold& h, uint8_t s) {
        return h.kind == hold_kind::none || t.item == 0 || s < (h.kind == hold_kind::vehicle ? 10 : 12);
    };
    if (!slot_ok(src, t.from_slot) || !slot_ok(dst, t.to_slot))
        return;

    // Rearranging one hold.
    if (t.source == t.target && t.source != -1) {
        if (t.item == 0 || !live(t.source))
            return;
        if (src.kind == hold_kind::vehicle) {
            weapon_slot& a = src.v->slots[t.from_slot];
            weapon_slot& b = src.v->slots[t.to_slot];
            const uint8_t row = a.row;
            const int16_t rounds = a.rounds;
            a.row = b.row, a.rounds = b.rounds;
            b.row = row, b.rounds = rounds;
        } else if (src.kind == hold_kind::base) {
            base_record& b = *src.b;
            const uint8_t kind = b.item_kinds[t.from_slot];
            const int32_t count = b.item_counts[t.from_slot];
            b.item_kinds[t.from_slot] = b.item_kinds[t.to_slot];
            b.item_counts[t.from_slot] = b.item_counts[t.to_slot];
            b.item_kinds[t.to_slot] = kind;
            b.item_counts[t.to_slot] = count;
        }
        return;
    }

    if (t.amount < 0)
        return;
    const int64_t w = weapon_class_table[t.item].energy_or_weight;
    int64_t n = t.amount;

    // Room at the destination.
    if (n >= 1 && dst.kind != hold_kind::none) {
        int64_t room = INT64_MAX; // no limit
        if (dst.kind == hold_kind::vehicle) {
            vehicle_state& v = *dst.v;
            if (t.item == 0) {
                room = int64_t(dst.c->max_energy) - v.energy;
            } else {
                const weapon_slot& s = v.slots[t.to_slot];
                if (s.row != t.item && s.rounds != 0)
                    return;
                if (w != 0)
                    room = (int64_t(dst.c->max_payload) - v.payload) / w;
                // The slot's count is 16 bits: more rounds than it can hold stay at the source.
                const int64_t cap = SLOT_ROUNDS_MAX - (s.row == t.item ? rounds_of(s) : 0);
                room = cap < room ? cap : room;
            }
        } else {
            const base_record& b = *dst.b;
            if (t.item == 0) {
                room = int64_t(b.max_energy) - b.energy;
            } else {
                const uint8_t kind = b.item_kinds[t.to_slot];
                const int32_t count = b.item_counts[t.to_slot];
                if (kind != t.item && count != 0)
                    return;
                if (w != 0)
                    room = (int64_t(b.max_payload) - b.payload) / w;
                // The stock count is 32 bits: it never wraps.
                const int64_t cap = int64_t(INT32_MAX) - (kind == t.item ? count : 0);
                room = cap < room ? cap : room;
            }
        }
        if (room < n)
            n = room;
        if (n < 0)
            n = 0;
    }

    // Taking from the source: every check before anything changes.
    if (n > 0 && src.kind == hold_kind::vehicle) {
        const vehicle_state& v = *src.v;
        if (t.item == 0) {
            n = n < v.energy ? n : v.energy;
        } else {
            const weapon_slot& s = v.slots[t.from_slot];
            if (s.row != t.item)
                return;
            n = n < rounds_of(s) ? n : rounds_of(s);
        }
    } else if (n > 0 && src.kind == hold_kind::base) {
        const base_record& b = *src.b;
        if (t.item == 0) {
            n = n < b.energy ? n : b.energy;
        } else {
            if (b.item_kinds[t.from_slot] != t.item)
                return;
            n = n < b.item_counts[t.from_slot] ? n : b.item_counts[t.from_slot];
        }
    }
    // A negative energy or stock count (a damaged save game) gives nothing rather than taking
    // from the destination.
    if (n < 0)
        n = 0;

    if (n > 0 && src.kind == hold_kind::vehicle) {
        vehicle_state& v = *src.v;
        if (t.item == 0) {
            v.energy = int32_t(v.energy - n);
        } else {
            weapon_slot& s = v.slots[t.from_slot];
            s.rounds = int16_t(uint16_t(rounds_of(s) - n));
            v.payload = sat_i32(v.payload - w * n);
            if (s.rounds == 0)
                s.row = 0;
        }
    } else if (n > 0 && src.kind == hold_kind::base) {
        base_record& b = *src.b;
        if (t.item == 0) {
            b.energy = int32_t(b.energy - n);
        } else {
            b.item_counts[t.from_slot] = int32_t(b.item_counts[t.from_slot] - n);
            // Payloads are kept in 64 bits and saturated: a damaged save game cannot wrap them.
            b.payload = sat_i32(b.payload - w * n);
            if (b.item_counts[t.from_slot] == 0)
                b.item_kinds[t.from_slot] = 0;
        }
    }

    // Giving to the destination.
    if (dst.kind == hold_kind::vehicle) {
        vehicle_state& v = *dst.v;
        if (t.item == 0) {
            v.energy = sat_i32(v.energy + n);
        } else {
            weapon_slot& s = v.slots[t.to_slot];
            if (s.rounds == 0)
                s.row = t.item;
            s.rounds = int16_t(uint16_t(rounds_of(s) + n));
            v.payload = sat_i32(v.payload + w * n);
        }
    } else if (dst.kind == hold_kind::base) {
        base_record& b = *dst.b;
        if (t.item == 0) {
            b.energy = sat_i32(b.energy + n);
        } else {
            if (b.item_counts[t.to_slot] == 0)
                b.item_kinds[t.to_slot] = t.item;
            b.item_counts[t.to_slot] = sat_i32(b.item_counts[t.to_slot] + n);
            b.payload = sat_i32(b.payload + w * n);
        }
    }

    // Score moves with the goods between players' vehicles (saturated at the int32 range).
    if (deathmatch() && t.source != -1 && !container(t.source) && (t.target == -1 || !container(t.target))) {
        const int64_t value = int64_t(weapon_class_table[t.item].cargo_value) * n;
        const int from = player_slot_of(t.source);
        const int to = t.target != -1 ? player_slot_of(t.target) : -1;
        if (from >= 0)
            player_score[from] = sat_i32(player_score[from] + value);
        if (to >= 0)
            player_score[to] = sat_i32(player_score[to] - value);
    }
}

int apply_loadout_exchange(const uint8_t* r)
{
    loadout_record l;
    loadout_record_decode(r, l);
    const int32_t vo = l.vehicle, so = l.dock;
    const int32_t v_serial = l.vehicle_serial, s_serial = l.dock_serial;
    const int f = l.first_slot, c = l.slot_count;

    // Handles. An index other than -1 outside the object table counts as stale.
    if (vo != -1 && (!object_in_range(vo) || objects[vo].serial != v_serial))
        return 1;
    if (so != -1 && (!object_in_range(so) || objects[so].serial != s_serial))
        return 2;
    // Deviation: a vehicle or dock that is not live is refused (1, 2) even when the record's serial
    // matches it, not only a stale serial or a missing record: a freed slot's serial is 0, which a
    // record can name too, and an exchange with it would fill or empty a hold nobody has.
    if (vo == -1 || !live(vo) || !(objects[vo].kind & OK_VEHICLE_RECORD) || objects[vo].record < 0 ||
        objects[vo].record >= vehicle_count)
        return 1;
    // A structure without a base (no stock to exchange with) is refused as a corrupted dock.
    hold sh;
    if (so == -1 || !hold_of(so, sh) || sh.kind != hold_kind::base)
        return 2;
    vehicle_state& V = vehicles[objects[vo].record];
    const object_class& C = object_class_table[objects[vo].subtype < CLASS_ROWS ? objects[vo].subtype : 0];
    base_record& B = *sh.b;

    // Bounds on outside input, refused as a corrupted vehicle record: a range beyond slot 9, and a
    // wanted count that no slot can hold (negative, or above 16 bits).
    if (f + c > 10)
        return 1;
    const uint8_t* const want_item = l.rows;
    const int32_t* const want_count = l.counts;
    for (int j = f; j < f + c; ++j)
        if (want_item[j] != 0 && want_count[j] != 0 && (want_count[j] < 0 || want_count[j] > SLOT_ROUNDS_MAX))
            return 1;

    // The pool: the base's stock, then the offered slots.
    struct entry {
        uint8_t item;
        int64_t count;
    };
    entry pool[22];
    int np = 0;
    int64_t value_in = 0;
    for (int k = 0; k < 12; ++k)
        if (B.item_kinds[k] != 0 && B.item_counts[k] != 0) {
            // A stock kind outside the weapon table (a damaged save game): refused.
            if (B.item_kinds[k] >= WEAPON_ROWS)
                return 2;
            pool[np++] = {B.item_kinds[k], B.item_counts[k]};
        }
    for (int j = f; j < f + c; ++j) {
        const weapon_slot& s = V.slots[j];
        if (s.row == 0 || s.rounds == 0)
            continue;
        // A slot row outside the weapon table (a damaged save game): refused.
        if (s.row >= WEAPON_ROWS)
            return 1;
        const int64_t n = rounds_of(s);
        value_in += int64_t(weapon_class_table[s.row].cargo_value) * n;
        int e = 0;
        while (e < np && pool[e].item != s.row)
            ++e;
        if (e == np)
            pool[np++] = {s.row, 0};
        pool[e].count += n;
    }

    // The wanted entries take from the pool.
    int wanted[10];
    int nw = 0;
    int64_t weight = 0;
    for (int j = f; j < f + c; ++j) {
        if (want_item[j] == 0 || want_count[j] == 0)
            continue;
        int e = 0;
        while (e < np && pool[e].item != want_item[j])
            ++e;
        if (e == np)
            return 4;
        pool[e].count -= want_count[j];
        if (pool[e].count < 0)
            return 3;
        wanted[nw++] = j;
        weight += int64_t(want_count[j]) * weapon_class_table[want_item[j]].energy_or_weight;
    }
    if (nw > 10 - int(C.primary_slots))
        return 5;
    if (weight > C.max_payload)
        return 6;

    // What stays in the pool.
    int kept = 0;
    int64_t weight_kept = 0;
    for (int e = 0; e < np; ++e)
        if (pool[e].item != 0 && pool[e].count != 0) {
            ++kept;
            weight_kept += pool[e].count * weapon_class_table[pool[e].item].energy_or_weight;
        }
    if (kept > 12)
        return 7;
    if (weight_kept > B.max_payload)
        return 8;
    // A stock count beyond 32 bits cannot be stored: refused as a full dock.
    for (int e = 0; e < np; ++e)
        if (pool[e].count > INT32_MAX)
            return 8;

    // Applying.
    int slot = C.primary_slots;
    int64_t value_out = 0;
    for (int k = 0; k < nw; ++k, ++slot) {
        const int j = wanted[k];
        V.slots[slot].row = want_item[j];
        V.slots[slot].rounds = int16_t(uint16_t(want_count[j]));
        value_out += int64_t(weapon_class_table[want_item[j]].cargo_value) * want_count[j];
    }
    for (; slot < 10; ++slot) {
        V.slots[slot].row = 0;
        V.slots[slot].rounds = 0;
    }
    V.payload = sat_i32(weight);
    int k = 0;
    for (int e = 0; e < np; ++e)
        if (pool[e].item != 0 && pool[e].count != 0) {
            B.item_kinds[k] = pool[e].item;
            B.item_counts[k] = int32_t(pool[e].count);
            ++k;
        }
    for (; k < 12; ++k) {
        B.item_kinds[k] = 0;
        B.item_counts[k] = 0;
    }
    B.payload = sat_i32(weight_kept);
    if (deathmatch()) {
        const int s = player_slot_of(vo);
        if (s >= 0) {
            const int32_t score = sat_i32(player_score[s] + value_in - value_out);
            player_score[s] = score < 0 ? 0 : score;
        }
    }
    return 0;
}
