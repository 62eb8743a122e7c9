// Game events: their codes and the byte layout of every event's record, in one place. The world
// queues, checks and applies them (sim/events.cpp), the multiplayer layer carries codes 16-25 as
// records of the same type number (net/transport/wire.h), and the recorder stores them
// (sim/replay_file.h); all of them take sizes and offsets from here. A record's fields lie back to
// back, little-endian, unaligned; a field is declared after the one before it, so adding one is a
// line in its record's list below (and a row in the code table for a new code).
#pragma once
#include "system/record_field.h"

#include <array>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// The records: one struct each, a field a line. `bytes` is the record's size: its payload on the wire and
// in the queue.

// Code 1's queue payload when the join brings the player's details (queue_player_join_info): it
// never travels as a record. Deviation (kept from before): the event format gives a join no
// payload; this one lets every peer write the player's details at the same frame.
struct join_info_rec {
    using present = rec_field<uint8_t, 0>;  // 1: the fields below are set
    using colour = rec_field<uint8_t, present::end>;
    using ship_type = rec_field<uint8_t, colour::end>;  // class code
    using name = rec_field<char, ship_type::end, 16>;
    static constexpr uint32_t bytes = name::end;
};

// Code 16: one movement of goods between two holds (or into one from nothing).
struct cargo_transfer_rec {
    using sequence = rec_field<uint32_t, 0>;  // the sender's running count; not read by the rules
    using item = rec_field<uint8_t, sequence::end>;  // weapon row, 0 energy
    using source_slot = rec_field<uint8_t, item::end>;
    using destination_slot = rec_field<uint8_t, source_slot::end>;
    using source_object = rec_field<int32_t, destination_slot::end>;  // -1: none (a delivery)
    using destination_object = rec_field<int32_t, source_object::end>;
    using source_serial = rec_field<int32_t, destination_object::end>;
    using destination_serial = rec_field<int32_t, source_serial::end>;
    using amount = rec_field<int32_t, destination_serial::end>;
    static constexpr uint32_t bytes = amount::end;
};

// Code 17: a wanted loadout for a range of a docked vehicle's slots.
struct loadout_exchange_rec {
    static constexpr uint32_t SLOTS = 10;
    using sequence = rec_field<uint32_t, 0>;
    using vehicle_object = rec_field<int32_t, sequence::end>;
    using structure_object = rec_field<int32_t, vehicle_object::end>;  // base command or docking bay
    using vehicle_serial = rec_field<int32_t, structure_object::end>;
    using structure_serial = rec_field<int32_t, vehicle_serial::end>;
    using first_slot = rec_field<uint8_t, structure_serial::end>;
    using slot_count = rec_field<uint8_t, first_slot::end>;
    using items = rec_field<uint8_t, slot_count::end, SLOTS>;  // weapon row per vehicle slot, 0 none
    using counts = rec_field<int32_t, items::end, SLOTS>;
    static constexpr uint32_t bytes = counts::end;
};

// Code 18.
struct undock_rec {
    using vehicle_object = rec_field<int32_t, 0>;
    static constexpr uint32_t bytes = vehicle_object::end;
};

// Code 19: new orders for listed units, or one new unit with its order.
struct spawn_rec {
    static constexpr uint32_t UNITS = 16;
    using order_kind = rec_field<uint8_t, 0>;
    using group = rec_field<uint8_t, order_kind::end>;
    using reserved_a = rec_reserved<group::end, 2>;
    using target = rec_field<int32_t, reserved_a::end>;  // -1 none; order kind 12: the cargo role
    using point_a = rec_field<float, target::end, 3>;
    using point_b = rec_field<float, point_a::end, 3>;
    using launch = rec_field<uint8_t, point_b::end>;  // 0x80 | class code: make one; else units listed
    using reserved_b = rec_reserved<launch::end, 3>;
    using units = rec_field<int32_t, reserved_b::end, UNITS>;
    static constexpr uint32_t bytes = units::end;
};

// Code 20.
struct player_info_rec {
    using slot = rec_field<uint8_t, 0>;
    using ship_type = rec_field<uint8_t, slot::end>;  // class code
    using colour = rec_field<uint8_t, ship_type::end>;
    using name = rec_field<char, colour::end, 16>;  // upper case, NUL-padded
    static constexpr uint32_t bytes = name::end;
};

// Code 21: one entry of a side's standing orders, copied whole into commander_orders.
struct commander_order_rec {
    using side = rec_field<int32_t, 0>;   // 0 pro, 1 eco
    using index = rec_field<int32_t, side::end>;  // 0-9
    using order_id = rec_field<int32_t, index::end>;
    using target = rec_field<int32_t, order_id::end>;
    using target_serial = rec_field<int32_t, target::end>;
    using kind = rec_field<uint8_t, target_serial::end>;  // 4 attack, 6 guard, 7 patrol
    using active = rec_field<uint8_t, kind::end>;
    using reserved_a = rec_reserved<active::end, 2>;
    using point_a = rec_field<float, reserved_a::end, 3>;
    using point_b = rec_field<float, point_a::end, 3>;
    using reserved_b = rec_reserved<point_b::end, 4>;
    using unit_count = rec_field<int32_t, reserved_b::end>;
    using reserved_c = rec_reserved<unit_count::end, 28>;
    static constexpr uint32_t bytes = reserved_c::end;
};

// Codes 22 and 24: carried and queued, applied by nobody.
struct event22_rec {
    using data = rec_reserved<0, 16>;
    static constexpr uint32_t bytes = data::end;
};
struct event24_rec {
    using data = rec_reserved<0, 12>;
    static constexpr uint32_t bytes = data::end;
};

// Code 23: a manned gun given to a player slot, or given back.
struct pilot_slot_rec {
    using slot = rec_field<uint8_t, 0>;  // 255: release
    using reserved = rec_reserved<slot::end, 3>;
    using object = rec_field<int32_t, reserved::end>;
    using serial = rec_field<int32_t, object::end>;
    static constexpr uint32_t bytes = serial::end;
};

// Code 25: the new pause state; queued as the event's argument, with no payload.
struct pause_rec {
    using state = rec_field<uint8_t, 0>;
    static constexpr uint32_t bytes = state::end;
};

// ---------------------------------------------------------------------------------------------
// The codes.

enum game_event_code : uint8_t {
    EVENT_PLAYER_JOIN = 1,        // argument: player slot
    EVENT_PLAYER_LEAVE = 2,       // argument: player slot
    EVENT_CARGO_TRANSFER = 16,
    EVENT_LOADOUT_EXCHANGE = 17,
    EVENT_UNDOCK = 18,
    EVENT_SPAWN = 19,
    EVENT_PLAYER_INFO = 20,
    EVENT_COMMANDER_ORDER = 21,
    EVENT_22 = 22,
    EVENT_PILOT_SLOT = 23,
    EVENT_24 = 24,
    EVENT_PAUSE = 25,             // argument: the new pause state
    EVENT_SNAPSHOT_REQUEST = 255,
};

struct game_event_kind {
    uint8_t code;
    const char* name;
    uint32_t record_bytes;   // its record's payload on the wire; 0: never sent as a record
    uint32_t payload_bytes;  // what its queue entry's payload holds
};

inline constexpr game_event_kind game_event_kinds[] = {
    {EVENT_PLAYER_JOIN, "player join", 0, join_info_rec::bytes},
    {EVENT_PLAYER_LEAVE, "player leave", 0, 0},
    {EVENT_CARGO_TRANSFER, "cargo transfer", cargo_transfer_rec::bytes, cargo_transfer_rec::bytes},
    {EVENT_LOADOUT_EXCHANGE, "loadout exchange", loadout_exchange_rec::bytes, loadout_exchange_rec::bytes},
    {EVENT_UNDOCK, "undock", undock_rec::bytes, undock_rec::bytes},
    {EVENT_SPAWN, "spawn", spawn_rec::bytes, spawn_rec::bytes},
    {EVENT_PLAYER_INFO, "player information", player_info_rec::bytes, player_info_rec::bytes},
    {EVENT_COMMANDER_ORDER, "commander order", commander_order_rec::bytes, commander_order_rec::bytes},
    {EVENT_22, "event 22", event22_rec::bytes, event22_rec::bytes},
    {EVENT_PILOT_SLOT, "pilot slot", pilot_slot_rec::bytes, pilot_slot_rec::bytes},
    {EVENT_24, "event 24", event24_rec::bytes, event24_rec::bytes},
    {EVENT_PAUSE, "pause", pause_rec::bytes, 0},
    {EVENT_SNAPSHOT_REQUEST, "snapshot request", 0, 0},
};

// The row of a code, nullptr for a code not in the table.
constexpr const game_event_kind* game_event_kind_of(uint8_t code)
{
    for (const auto& k : game_event_kinds)
        if (k.code == code)
            return &k;
    return nullptr;
}

// Bytes of the code's record on the wire: 0 for a code that is no record.
constexpr uint32_t game_event_record_bytes(uint8_t code)
{
    for (const auto& k : game_event_kinds)
        if (k.code == code)
            return k.record_bytes;
    return 0;
}

// The codes that travel as records lie in one run of record types.
constexpr uint8_t GAME_EVENT_RECORD_FIRST = [] {
    uint8_t first = 255;
    for (const auto& k : game_event_kinds)
        if (k.record_bytes && k.code < first)
            first = k.code;
    return first;
}();
constexpr uint8_t GAME_EVENT_RECORD_LAST = [] {
    uint8_t last = 0;
    for (const auto& k : game_event_kinds)
        if (k.record_bytes && k.code > last)
            last = k.code;
    return last;
}();
constexpr uint32_t GAME_EVENT_RECORD_TYPES = GAME_EVENT_RECORD_LAST - GAME_EVENT_RECORD_FIRST + 1u;
static_assert([] {
    for (uint32_t c = GAME_EVENT_RECORD_FIRST; c <= GAME_EVENT_RECORD_LAST; ++c)
        if (game_event_record_bytes(uint8_t(c)) == 0)
            return false;
    return true;
}(), "the record codes form one run");

// Record bytes of the codes GAME_EVENT_RECORD_FIRST .. LAST, by code - first.
inline constexpr std::array<uint8_t, GAME_EVENT_RECORD_TYPES> GAME_EVENT_RECORD_SIZES = [] {
    std::array<uint8_t, GAME_EVENT_RECORD_TYPES> a{};
    for (uint32_t i = 0; i < GAME_EVENT_RECORD_TYPES; ++i)
        a[i] = uint8_t(game_event_record_bytes(uint8_t(GAME_EVENT_RECORD_FIRST + i)));
    return a;
}();

// The largest payload any event carries: the queue entry's and the recorded event's room.
constexpr uint32_t GAME_EVENT_PAYLOAD_MAX = [] {
    uint32_t m = 0;
    for (const auto& k : game_event_kinds)
        m = k.record_bytes > m ? k.record_bytes : m, m = k.payload_bytes > m ? k.payload_bytes : m;
    return m;
}();
// A record's size rides in one byte of the outgoing record ring.
static_assert(GAME_EVENT_PAYLOAD_MAX < 255);
