// A vehicle taking another class (a player's new ship type): meshes, constants, armor and lamps of
// the new class; energy and secondary weapons that no longer fit are settled with the dock or
// dropped.
#include "core/core.h"
#include "sim/combat.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cstring>

namespace {

// Class codes a ship type may name: those with a class row.
bool class_code_valid(uint8_t c) { return (c >= 1 && c <= 24) || c == 31 || c == 32; }

void transfer(uint8_t item, uint8_t from, uint8_t to, int32_t src, int32_t dst, int32_t amount)
{
    const loadout_transfer t{item,
                             from,
                             to,
                             src,
                             src >= 0 ? objects[src].serial : -1,
                             dst,
                             dst >= 0 ? objects[dst].serial : -1,
                             amount};
    uint8_t r[27];
    cargo_transfer_encode(t, r);
    apply_cargo_transfer(r);
}

// The stock entry of base b that takes weapon row `row`: the entry of that kind, else the first
// entry without a kind; -1 when neither exists.
int stock_entry_for(const base_record& b, uint8_t row)
{
    for (int e = 0; e < 12; ++e)
        if (b.item_kinds[e] == row)
            return e;
    // "Empty" is read as an entry without a kind (entries left with nothing are given kind 0).
    for (int e = 0; e < 12; ++e)
        if (b.item_kinds[e] == 0)
            return e;
    return -1;
}

// Moves the object's counts from one class code to another.
void recount(game_object& o, uint8_t code)
{
    --class_live_count[o.class_code];
    o.class_code = code;
    ++class_live_count[code];
}

} // namespace

void vehicle_change_class(int32_t o, uint8_t c)
{
    // The code comes from a peer's ship type: only codes with a class row are taken.
    if (!class_code_valid(c) || !live_vehicle(o))
        return;
    game_object& ob = objects[o];
    vehicle_state& v = vehicles[ob.record];
    // A vehicle without a pilot (not made by the only caller) is left as it is.
    if (v.pilot < 0 || v.pilot >= pilot_count)
        return;
    pilot& p = pilots[v.pilot];
    if (p.flags & 0x10)
        return;
    const uint8_t old = ob.class_code;
    if (v.state & VS_HANGAR) {
        // Side stock words end at 62: a code without a word books nothing there.
        side_record& s = sides[p.flags & 1];
        if (13 + old <= 62)
            ++s.words[13 + old];
        --s.words[13 + c];
    }
    if (ob.region != 255) {
        if (ob.region < REGION_CAPACITY)
            --region_class_count[ob.region][old];
        ob.region = 255;
    }
    // The per-code live counts follow the new code, so that they stay balanced when the object is
    // removed under it.
    recount(ob, c);
    // Both cargo-box codes share class row 25 (a subtype of 31 or 32 would name no class row).
    const uint8_t row = (c == 31 || c == 32) ? 25 : c;
    ob.subtype = row;
    std::memcpy(ob.class_words, class_constants[c], sizeof ob.class_words);
    ob.render_mesh = model_render_mesh(class_model_index[c]);
    ob.collision_mesh = model_collision_mesh(class_model_index[c], nullptr);
    const object_class& k = object_class_table[row];
    v.armor = k.max_armor;
    v.secondary_slot = k.primary_slots;
    ob.radius = k.class_radius;
    object_detach_children(o);
    vehicle_lamps_attach(o);

    const int32_t e = k.max_energy;
    const int32_t d = v.dock_target;
    // A dock target that is no dock with a base record any more cannot settle: the vehicle is
    // treated as outside any dock (only a surplus is dropped).
    const int32_t bi = (v.state & (VS_BAY | VS_HANGAR)) ? dock_base(d) : -1;
    if (bi < 0) {
        if (v.energy > e)
            transfer(0, 0, 0, o, -1, v.energy - e);
    } else {
        if (v.energy > e)
            transfer(0, 0, 0, o, d, v.energy - e);
        else
            transfer(0, 0, 0, d, o, e - v.energy);
        for (int s = k.primary_slots; s < 10; ++s) {
            const weapon_slot& w = v.slots[s];
            const int r = weapon_slot_row(w); // a row outside the weapon table counts as empty
            if (r == 0 || w.rounds == 0)
                continue;
            const int entry = stock_entry_for(bases[bi], uint8_t(r));
            if (entry >= 0)
                transfer(uint8_t(r), uint8_t(s), uint8_t(entry), o, d, uint16_t(w.rounds));
        }
    }

    if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
        // A pilot without a player slot keeps the ship type's code and skin.
        const int32_t slot = p.slot_or_id;
        if (slot >= 0 && slot < PLAYER_SLOTS) {
            recount(ob, uint8_t(slot + 1));
            sim_out_texture_reload(slot + 1);
        }
    }
}
