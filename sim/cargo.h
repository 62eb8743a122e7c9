// The two records of the docked goods exchange and their byte layouts: cargo_transfer (one movement
// of goods between holds, game event 16) and loadout (a whole wanted loadout, game event 17). Their
// byte layouts are cargo_transfer_rec and loadout_exchange_rec (system/event_records.h); both are
// encoded and decoded in sim/cargo.cpp only.
#pragma once
#include "system/event_records.h"

#include <cstdint>

constexpr int CARGO_TRANSFER_BYTES = int(cargo_transfer_rec::bytes);
constexpr int LOADOUT_RECORD_BYTES = int(loadout_exchange_rec::bytes);
constexpr int LOADOUT_RECORD_SLOTS = int(loadout_exchange_rec::SLOTS);

struct loadout_transfer {
    uint8_t item;      // weapon row, 0 energy
    uint8_t from_slot; // source slot or stock entry
    uint8_t to_slot;
    int32_t source, source_serial; // -1: made from nothing
    int32_t target, target_serial;
    int32_t amount;
    uint32_t sequence = 0; // the bay's running count; not read by the applier
};
void cargo_transfer_encode(const loadout_transfer& t, uint8_t* record);
void cargo_transfer_decode(const uint8_t* record, loadout_transfer& t);

struct loadout_record {
    uint32_t sequence;
    int32_t vehicle, dock;
    int32_t vehicle_serial, dock_serial;
    uint8_t first_slot, slot_count;
    uint8_t rows[LOADOUT_RECORD_SLOTS];
    int32_t counts[LOADOUT_RECORD_SLOTS];
};
void loadout_record_encode(const loadout_record& l, uint8_t* record);
void loadout_record_decode(const uint8_t* record, loadout_record& l);
