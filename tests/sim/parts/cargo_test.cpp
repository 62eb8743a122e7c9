// Cargo transfers (room, taking, giving, rearranging, scores) and the docked loadout exchange
// (result codes, applying, scores); records with fields out of range change nothing.
#include "../sim_fixture.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cstring>
#include <string>

namespace {

// Object references of the cases: the fixture's objects, or a raw index with serial 0.
constexpr int32_t VEH = -100, BAY = -101, FAC = -102, NONE = -1;
// Bits of a case's stale field, so one case can age either end or both. Each set bit adds 1 to the
// serial put in the record, which then no longer matches the object's own. In a loadout exchange
// STALE_SRC means the vehicle and STALE_DST the structure.
constexpr int STALE_SRC = 1, STALE_DST = 2;

// Object indices filled in by each SetUp. Case tables use the placeholders above instead, because
// SetUp spawns the objects again for every case, after the table is built.
int32_t veh, bay, fac;
// Looked up through the object's record at each call, so it follows whatever index
// objects[veh].record holds at that moment, a corrupted one too.
vehicle_state& V() { return vehicles[objects[veh].record]; }
base_record& B() { return bases[dock_base(bay)]; }
int32_t wt(int row) { return weapon_class_table[row].energy_or_weight; }
int32_t cv(int row) { return weapon_class_table[row].cargo_value; }
// Swaps a placeholder for the current index. Everything else passes through, so NONE and
// deliberately bad indices such as 1000 or -2 reach the rules unchanged.
int32_t resolve(int32_t r) { return r == VEH ? veh : r == BAY ? bay : r == FAC ? fac : r; }
// The range test keeps the helper itself from reading outside objects when a case uses a bad
// index; such a reference gets serial -1.
int32_t serial_of(int32_t o) { return o >= 0 && o < OBJECT_CAPACITY ? objects[o].serial : -1; }

// Everything the rules may change.
struct holds {
    int32_t v_energy, v_payload;
    uint8_t rows[10];
    // Wider than the 16-bit field in the slot: 65535 rounds are stored there as -1 and must
    // compare as 65535 here.
    int32_t rounds[10]; // read as unsigned
    int32_t reload[10];
    int32_t b_energy, b_payload;
    uint8_t kinds[12];
    int32_t counts[12];
    // All players' scores, so a change to the wrong player's score shows up as well.
    int32_t score[PLAYER_SLOTS];
};

// Reads through V() and B(), so both objects must point at valid records when this is called.
holds capture()
{
    holds h{};
    h.v_energy = V().energy;
    h.v_payload = V().payload;
    for (int k = 0; k < 10; ++k) {
        h.rows[k] = V().slots[k].row;
        h.rounds[k] = uint16_t(V().slots[k].rounds);
        h.reload[k] = V().slots[k].reload;
    }
    h.b_energy = B().energy;
    h.b_payload = B().payload;
    std::memcpy(h.kinds, B().item_kinds, 12);
    std::memcpy(h.counts, B().item_counts, sizeof h.counts);
    std::memcpy(h.score, player_score, sizeof h.score);
    return h;
}

// Snapshots are compared as text, so that a failing case prints both complete states instead of
// one differing field.
std::string show(const holds& h)
{
    std::string s = "vehicle energy " + std::to_string(h.v_energy) + " payload " + std::to_string(h.v_payload) + "\n";
    for (int k = 0; k < 10; ++k)
        s += " [" + std::to_string(h.rows[k]) + " x" + std::to_string(h.rounds[k]) + " r" + std::to_string(h.reload[k]) + "]";
    s += "\nbase energy " + std::to_string(h.b_energy) + " payload " + std::to_string(h.b_payload) + "\n";
    for (int k = 0; k < 12; ++k)
        s += " [" + std::to_string(h.kinds[k]) + " x" + std::to_string(h.counts[k]) + "]";
    s += "\nscores";
    for (int k = 0; k < PLAYER_SLOTS; ++k)
        s += " " + std::to_string(h.score[k]);
    return s;
}

// Writes the row and rounds only. The reload ticks and the vehicle's payload stay as they were;
// call payloads_recount afterwards unless the case wants its own payload.
void set_slot(int k, uint8_t row, int32_t rounds)
{
    V().slots[k].row = row;
    // Goes through uint16_t to keep the bit pattern of counts above 32767: 65530 is stored as -6
    // and reads back as 65530.
    V().slots[k].rounds = int16_t(uint16_t(rounds));
}

// The payloads as the sums of their holds.
void payloads_recount()
{
    // Rows and kinds index the weapon table here, so call this only while each of them is a valid
    // row, even where the count is 0.
    int32_t p = 0;
    for (const weapon_slot& s : V().slots)
        p += uint16_t(s.rounds) * wt(s.row);
    V().payload = p;
    p = 0;
    for (int k = 0; k < 12; ++k)
        p += B().item_counts[k] * wt(B().item_kinds[k]);
    B().payload = p;
}

// Replaces one entry whole and leaves the base's payload alone. Several cases rely on that and
// keep the old payload beside the new count.
void stock(int k, uint8_t kind, int32_t count)
{
    B().item_kinds[k] = kind;
    B().item_counts[k] = count;
}

// Sends the request through the encoded record rather than calling the rules directly, so each
// case also passes through the decoding.
void transfer(uint8_t item, uint8_t from, uint8_t to, int32_t src, int32_t dst, int32_t amount, int stale = 0)
{
    const int32_t s = resolve(src), d = resolve(dst);
    const loadout_transfer t{item, from, to, s, serial_of(s) + ((stale & STALE_SRC) ? 1 : 0),
                             d, serial_of(d) + ((stale & STALE_DST) ? 1 : 0), amount};
    // 27 bytes: 4 of sequence, 3 single bytes and five int32, 4 + 3 + 20. No initial value is
    // needed, since the encoder fills all of them.
    uint8_t r[27];
    cargo_transfer_encode(t, r);
    apply_cargo_transfer(r);
}

class CargoTest : public SimTest {
protected:
    // An eco scout (5000 payload, 4 primary slots) with 1000 energy, 5 rounds of row 9 in slot 4
    // and 3 of row 13 in slot 5; a docking bay (10000 payload) with 20 of row 9 in entry 0 and
    // the other entries empty under their default kinds; a facility without a base.
    void SetUp() override
    {
        // The table tests also call this method by hand before each case, so that every case
        // starts from the same holds whatever the one before it moved.
        SimTest::SetUp();
        // Drops the deathmatch flag that a previous case may have set.
        game_flags = 0;
        veh = spawn(1, 0, 6000, 0);
        bay = spawn(66, 2000, 6000, 0);
        fac = spawn(53, 4000, 6000, 0);
        ASSERT_GE(dock_base(bay), 0);
        ASSERT_EQ(dock_base(fac), -1);
        // The expected values below use 5000, 4 and 10000 as plain numbers. If the class tables
        // change, the test stops here instead of failing in many cases with no visible cause.
        ASSERT_EQ(object_class_table[objects[veh].subtype].max_payload, 5000);
        ASSERT_EQ(object_class_table[objects[veh].subtype].primary_slots, 4);
        ASSERT_EQ(B().max_payload, 10000);
        V().energy = 1000;
        // Each slot gets its own reload value, 10 to 19, so a transfer that moves the ticks along
        // with the rounds is noticed.
        for (int k = 0; k < 10; ++k) {
            set_slot(k, 0, 0);
            V().slots[k].reload = int16_t(10 + k);
        }
        set_slot(4, 9, 5);
        set_slot(5, 13, 3);
        // Only the counts are cleared. The cases depend on the kinds that stay: entry 1 keeps kind
        // 13 and entry 2 keeps kind 17.
        for (int k = 0; k < 12; ++k)
            B().item_counts[k] = 0;
        stock(0, 9, 20);
        // Has to come after the last slot and stock change, or the room computed by the rules
        // would not fit the holds.
        payloads_recount();
    }
};

// One transfer and its outcome. The callbacks are plain function pointers, so their lambdas
// capture nothing and reach the objects through V() and B().
struct cargo_case {
    const char* name;
    void (*setup)();
    // Item 0 is energy; other values are weapon rows. The slot numbers mean a vehicle slot or a
    // stock entry, depending on the object at that end.
    uint8_t item, from, to;
    int32_t src, dst, amount;
    int stale;
    // Edits a snapshot taken after setup, so it states only what the transfer itself changes.
    void (*expect)(holds&); // nullptr: nothing changes
};

// The snapshot comes after setup and before the transfer. The comparison covers all holds, so a
// side effect that the case does not mention fails it too.
void run_cargo(const cargo_case& k)
{
    if (k.setup)
        k.setup();
    holds want = capture();
    if (k.expect)
        k.expect(want);
    transfer(k.item, k.from, k.to, k.src, k.dst, k.amount, k.stale);
    EXPECT_EQ(show(capture()), show(want)) << k.name;
}

TEST_F(CargoTest, TransferRules)
{
    // The amount is cut to what the source holds, to the room at the destination and to the 16-bit
    // round count. Source NONE makes goods from nothing. With the same object at both ends the two
    // places swap contents and the amount plays no part. In the first case 3 of 5 rounds leave the
    // slot: 2 stay and the stock goes from 20 to 23.
    const cargo_case cases[] = {
        {"slot to stock", nullptr, 9, 4, 0, VEH, BAY, 3, 0,
         [](holds& h) { h.rounds[4] = 2, h.v_payload -= 3 * wt(9), h.counts[0] = 23, h.b_payload += 3 * wt(9); }},
        {"more than the slot holds: all of it, the slot empties", nullptr, 9, 4, 0, VEH, BAY, 9, 0,
         [](holds& h) {
             // 9 are asked for but only 5 exist, so the stock becomes 25. An emptied slot also
             // loses its row, while the partial move above keeps row 9.
             h.rows[4] = 0, h.rounds[4] = 0, h.v_payload -= 5 * wt(9), h.counts[0] = 25, h.b_payload += 5 * wt(9);
         }},
        {"cut to the vehicle's payload room",
         [] {
             // Leaves room for 10, which is one round of row 9: the payload ends at exactly 5000
             // and the stock drops from 5 to 4. The payload deliberately differs from the sum of
             // the slots.
             V().payload = 4990;
             // Five rounds would cover the whole request, so only the vehicle's room can limit it.
             stock(0, 9, 5);
         },
         9, 0, 6, BAY, VEH, 5, 0,
         [](holds& h) { h.rows[6] = 9, h.rounds[6] = 1, h.v_payload = 5000, h.counts[0] = 4, h.b_payload -= wt(9); }},
        {"into a slot holding another row with rounds: dropped", nullptr, 9, 0, 5, BAY, VEH, 2, 0, nullptr},
        {"into a slot holding another row with 0 rounds: takes the row", [] { set_slot(6, 17, 0); }, 9, 0, 6, BAY, VEH,
         2, 0,
         [](holds& h) {
             // Row 17 gives way because it has no rounds left; 2 of the 20 rounds move and 18
             // stay.
             h.rows[6] = 9, h.rounds[6] = 2, h.v_payload += 2 * wt(9), h.counts[0] = 18, h.b_payload -= 2 * wt(9);
         }},
        {"into a stock entry holding another kind: dropped", nullptr, 13, 5, 0, VEH, BAY, 1, 0, nullptr},
        {"source slot without the item: dropped", nullptr, 9, 5, 0, VEH, BAY, 1, 0, nullptr},
        {"stock entry of another kind: dropped", nullptr, 13, 2, 6, BAY, VEH, 1, 0, nullptr},
        {"an empty stock entry gives nothing, the empty slot still takes the row", nullptr, 13, 1, 6, BAY, VEH, 1, 0,
         [](holds& h) { h.rows[6] = 13; }},
        {"energy to the base", nullptr, 0, 0, 0, VEH, BAY, 400, 0,
         [](holds& h) { h.v_energy = 600, h.b_energy += 400; }},
        {"energy cut to what the source holds", nullptr, 0, 0, 0, VEH, BAY, 5000, 0,
         [](holds& h) { h.v_energy = 0, h.b_energy += 1000; }},
        {"energy cut to the vehicle's room",
         [] { V().energy = object_class_table[objects[veh].subtype].max_energy - 100; }, 0, 0, 0, BAY, VEH, 1000, 0,
         [](holds& h) { h.v_energy += 100, h.b_energy -= 100; }},
        {"delivery to a full base: nothing, the empty entry takes the kind", [] { B().payload = B().max_payload; },
         21, 255, 2, NONE, BAY, 10, 0, [](holds& h) { h.kinds[2] = 21; }},
        {"delivery into a vehicle slot", nullptr, 21, 255, 6, NONE, VEH, 4, 0,
         [](holds& h) { h.rows[6] = 21, h.rounds[6] = 4, h.v_payload += 4 * wt(21); }},
        {"amount 0 still names the row of an empty slot", nullptr, 1, 0, 0, NONE, VEH, 0, 0,
         [](holds& h) { h.rows[0] = 1; }},
        {"huge delivery cut to the base's payload room", nullptr, 9, 255, 0, NONE, BAY, INT32_MAX, 0,
         [](holds& h) { h.counts[0] = 20 + (10000 - 20 * wt(9)) / wt(9), h.b_payload = 10000; }},
        {"a slot never holds more than 65535 rounds",
         [] {
             // 65530 + 100 would overflow the 16-bit count, so 5 rounds are taken and the slot
             // ends at 65535.
             set_slot(6, 9, 65530);
             // The true weight of 65530 rounds is far above 5000 and would leave no room. With
             // payload 0 the weight allows all 100 rounds, so the round limit alone is tested.
             V().payload = 0;
         },
         9, 255, 6, NONE, VEH, 100, 0, [](holds& h) { h.rounds[6] = 65535, h.v_payload = 5 * wt(9); }},
        {"negative amount: dropped", nullptr, 9, 4, 0, VEH, BAY, -1, 0, nullptr},
        {"stale source serial: dropped", nullptr, 9, 4, 0, VEH, BAY, 3, STALE_SRC, nullptr},
        {"stale destination serial: dropped", nullptr, 9, 4, 0, VEH, BAY, 3, STALE_DST, nullptr},
        {"delivery to a stale destination: dropped", nullptr, 0, 0, 0, NONE, VEH, 100, STALE_DST, nullptr},
        {"rearranging vehicle slots: rows and rounds, not reload ticks", nullptr, 9, 4, 7, VEH, VEH, 0, 0,
         [](holds& h) { h.rows[7] = 9, h.rounds[7] = 5, h.rows[4] = 0, h.rounds[4] = 0; }},
        {"rearranging with item 0: dropped", nullptr, 0, 4, 7, VEH, VEH, 0, 0, nullptr},
        {"rearranging stock entries", nullptr, 9, 0, 2, BAY, BAY, 0, 0,
         [](holds& h) { h.kinds[0] = 17, h.counts[0] = 0, h.kinds[2] = 9, h.counts[2] = 20; }},
    };
    for (const cargo_case& k : cases) {
        SetUp();
        run_cargo(k);
    }
}

TEST_F(CargoTest, OutOfRangeTransfersChangeNothing)
{
    // The values lie outside the ranges: slots are 0 to 9 and stock entries 0 to 11. The last two
    // cases keep a good index and serial but let the object's record point outside its pool, which
    // an index check alone would not catch.
    const cargo_case cases[] = {
        {"item row 61", nullptr, 61, 255, 6, NONE, VEH, 1, 0, nullptr},
        {"item row 255", nullptr, 255, 255, 6, NONE, VEH, 1, 0, nullptr},
        {"vehicle destination slot 10", nullptr, 9, 0, 10, BAY, VEH, 1, 0, nullptr},
        {"vehicle source slot 200", nullptr, 9, 200, 0, VEH, BAY, 1, 0, nullptr},
        {"stock destination entry 12", nullptr, 9, 4, 12, VEH, BAY, 1, 0, nullptr},
        {"stock source entry 255", nullptr, 9, 255, 6, BAY, VEH, 1, 0, nullptr},
        {"rearranging vehicle slot 10", nullptr, 9, 4, 10, VEH, VEH, 0, 0, nullptr},
        {"rearranging stock entry 12", nullptr, 9, 0, 12, BAY, BAY, 0, 0, nullptr},
        {"source index 1000", nullptr, 9, 4, 6, 1000, VEH, 1, 0, nullptr},
        {"destination index -2", nullptr, 9, 4, 0, VEH, -2, 1, 0, nullptr},
        {"destination index 1000", nullptr, 9, 4, 0, VEH, 1000, 1, 0, nullptr},
        {"source structure without a base", nullptr, 9, 0, 6, FAC, VEH, 1, 0, nullptr},
        {"destination structure without a base", nullptr, 9, 4, 0, VEH, FAC, 1, 0, nullptr},
        {"structure record outside the pool", [] { objects[bay].record = STRUCTURE_CAPACITY; }, 9, 4, 0, VEH, BAY, 1, 0,
         nullptr},
        {"destination record outside the pool", [] { objects[veh].record = VEHICLE_CAPACITY + 5; }, 9, 0, 6, BAY, VEH,
         1, 0, nullptr},
    };
    for (const cargo_case& k : cases) {
        SetUp();
        // The record fields are corrupted after the baseline is taken: restore before comparing.
        const int32_t vr = objects[veh].record, br = objects[bay].record;
        // Taken before setup, unlike in run_cargo: capture follows the record fields, and after
        // some setups it would read outside the pools.
        holds want = capture();
        if (k.setup)
            k.setup();
        transfer(k.item, k.from, k.to, k.src, k.dst, k.amount, k.stale);
        // Without this the capture below would index vehicles with VEHICLE_CAPACITY + 5.
        objects[veh].record = vr;
        objects[bay].record = br;
        EXPECT_EQ(show(capture()), show(want)) << k.name;
    }
}

// A score changes only under deathmatch rules, for a pilot of kind 0, and when goods pass between
// the vehicle and another holder that is no container. Giving adds the value of the goods and
// taking subtracts it.
TEST_F(CargoTest, DeathmatchScores)
{
    struct score_case {
        const char* name;
        uint32_t flags;
        uint8_t pilot_kind;
        // When set, a pod spawned for the case replaces src, so the -1 in its table row is not
        // used.
        bool container_source;
        int32_t src, dst;
        // Expected score of player 3 after the transfer.
        int32_t score;
    };
    // Slot 4 of the player's vehicle holds 10 rounds of row 9; the bay holds 20.
    const int32_t ten = 10 * cv(9);
    // With a value of 0 the earning and paying cases would look the same as those where no score
    // is due.
    ASSERT_GT(ten, 0);
    const score_case cases[] = {
        {"handing over earns", GAME_FLAG_MULTIPLAYER_RULES, 0, false, VEH, BAY, ten},
        {"taking costs and may go below 0", GAME_FLAG_MULTIPLAYER_RULES, 0, false, BAY, VEH, -ten},
        {"without deathmatch rules", 0, 0, false, VEH, BAY, 0},
        {"a computer pilot has no score", GAME_FLAG_MULTIPLAYER_RULES, 2, false, VEH, BAY, 0},
        {"a delivery without a source", GAME_FLAG_MULTIPLAYER_RULES, 0, false, NONE, VEH, 0},
        {"a container's goods", GAME_FLAG_MULTIPLAYER_RULES, 0, true, -1, VEH, 0},
    };
    for (const score_case& k : cases) {
        SetUp();
        game_flags = k.flags;
        // The second argument is the player slot, so the result is read from player_score[3].
        pilot_create(k.pilot_kind, 3, veh);
        // Exactly the amount transferred, so the check at the end can expect slot 4 to be empty.
        set_slot(4, 9, 10);
        set_slot(6, 0, 0);
        payloads_recount();
        int32_t src = k.src;
        if (k.container_source) {
            // A cargo pod: a vehicle record without the vehicle bit, holding 10 rounds in slot 6.
            src = spawn(2, -2000, 6000, 0);
            objects[src].kind &= uint8_t(~OK_VEHICLE_UPDATE);
            vehicles[objects[src].record].slots[6] = {10, 0, 9, 0};
            // Set by hand because payloads_recount covers only the vehicle and the bay of the
            // fixture.
            vehicles[objects[src].record].payload = 10 * wt(9);
        }
        const bool to_bay = k.dst == BAY;
        // Giving goes from slot 4 to stock entry 0. Taking goes from entry 0 to the empty slot 6.
        // A pod, or no source at all, uses slot 6 at both ends.
        transfer(9, to_bay ? 4 : src == BAY ? 0 : 6, to_bay ? 0 : 6, src, k.dst, 10);
        EXPECT_EQ(player_score[3], k.score) << k.name;
        // The goods moved in every case (the score rule does not gate the transfer).
        EXPECT_EQ(to_bay ? V().slots[4].rounds : V().slots[6].rounds, to_bay ? 0 : 10) << k.name;
    }
}

// A base's production delivers through the cargo-transfer record: made from nothing into the
// stock entry that holds the kind, up to the target, as room allows; then the period starts again.
TEST_F(CargoTest, ProductionFillsTheStockEntryOfItsKind)
{
    // Stops all production in every base, energy included, so that only the line set up below can
    // change the stock.
    for (int32_t n = 0; n < base_count; ++n)
        for (int k = 0; k < 12; ++k)
            bases[n].production_target[k] = 0, bases[n].energy_production = 0;
    base_record& b = B();
    b.produced_kinds[3] = 9;
    b.production_target[3] = 26;
    b.production_period[3] = 7;
    // 0 makes the line due at the next production tick.
    b.production_countdown[3] = 0;
    // Another kind in stock, checked below to stay at 2.
    stock(5, 13, 2);
    payloads_recount();
    const int32_t payload = b.payload;
    structure_production_tick();
    EXPECT_EQ(b.item_kinds[0], 9);
    EXPECT_EQ(b.item_counts[0], 26) << "20 in stock, 6 made";
    EXPECT_EQ(b.payload, payload + 6 * wt(9));
    EXPECT_EQ(b.item_counts[5], 2);
    EXPECT_EQ(b.production_countdown[3], 7);
    // Room for two more rounds only: two are made.
    b.production_countdown[3] = 0;
    // The target asks for 14 more, so the base's room is what limits this run.
    b.production_target[3] = 40;
    // Leaves room for two rounds and one unit of weight. The odd unit shows that the division
    // rounds down: 26 + 2 = 28.
    b.payload = b.max_payload - 2 * wt(9) - 1;
    structure_production_tick();
    EXPECT_EQ(b.item_counts[0], 28);
}

TEST_F(CargoTest, DecodeReadsWhatEncodeWrites)
{
    // All fields differ and some are negative, so a swapped field or a lost sign is noticed.
    const loadout_transfer t{57, 11, 9, 998, -123456, -1, 7, -5};
    uint8_t r[27];
    cargo_transfer_encode(t, r);
    loadout_transfer u{};
    cargo_transfer_decode(r, u);
    // Covers item, from_slot and to_slot in one comparison, which works because they are three
    // adjacent single bytes.
    EXPECT_EQ(std::memcmp(&t.item, &u.item, 3), 0);
    EXPECT_EQ(u.source, 998);
    EXPECT_EQ(u.source_serial, -123456);
    EXPECT_EQ(u.target, -1);
    EXPECT_EQ(u.target_serial, 7);
    EXPECT_EQ(u.amount, -5);
}

// The record written out from its layout: sequence (not written, 0), item, slots, then five int32
// low byte first.
TEST_F(CargoTest, EncodeWritesTheLayoutLowByteFirst)
{
    // The bytes within the larger values differ from each other, so a wrong byte order cannot pass
    // unnoticed.
    const loadout_transfer t{0x39, 0x0B, 0x09, 0x01020304, int32_t(0xF1F2F3F4u), -1, 0x0A0B0C0D, -5};
    uint8_t r[27];
    // The filler reveals any byte the encoder leaves alone; the four sequence bytes must come out
    // as 0, not 0xEE.
    std::memset(r, 0xEE, sizeof r);
    cargo_transfer_encode(t, r);
    // The record puts both object indices before both serials, while the struct pairs each index
    // with its serial: source, target, source serial, target serial, amount. The last four bytes
    // are -5, 0xFFFFFFFB, low byte first.
    const uint8_t want[27] = {0,    0,    0,    0,    0x39, 0x0B, 0x09, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xF4, 0xF3, 0xF2, 0xF1, 0x0D, 0x0C, 0x0B, 0x0A, 0xFB, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(r, want, sizeof want), 0);
    loadout_transfer u{};
    // Decodes the bytes written by hand rather than the encoder's output, so that matching
    // mistakes in the two functions cannot cancel out.
    cargo_transfer_decode(want, u);
    EXPECT_EQ(u.item, 0x39);
    EXPECT_EQ(u.from_slot, 0x0B);
    EXPECT_EQ(u.to_slot, 0x09);
    EXPECT_EQ(u.source, 0x01020304);
    EXPECT_EQ(u.source_serial, int32_t(0xF1F2F3F4u));
    EXPECT_EQ(u.target, -1);
    EXPECT_EQ(u.target_serial, 0x0A0B0C0D);
    EXPECT_EQ(u.amount, -5);
}

// ---------------------------------------------------------------------------------------------
// Loadout exchange. The pool of the fixture below: row 9: 2 in stock + 5 offered = 7; row 13:
// 10 in stock + 3 offered = 13.

struct loadout_case {
    const char* name;
    void (*setup)();
    int32_t vehicle, structure;
    int stale;
    // Sent as bytes 20 and 21, the slot range of the exchange. The pair 4 and 6 covers slots 4 to
    // 9; 5 and 6 would reach slot 10.
    uint8_t f, c;
    // Indexed by slot number, which is why wanted rows start after four zeros when the range
    // starts at slot 4. Gaps are allowed.
    uint8_t items[10];
    int32_t counts[10];
    int code;
    void (*expect)(holds&); // only for code 0
};

// Run after SetUp and before a case's own setup, which may then replace single entries. Such a
// setup does not recount, so the payload still matches the counts given here.
void loadout_stock()
{
    stock(0, 9, 2);
    stock(1, 13, 10);
    payloads_recount();
}

int exchange(const loadout_case& k)
{
    // Layout: 4 sequence bytes left at 0, both object indices, both serials, the two range bytes,
    // ten rows from byte 22 and ten int32 counts from byte 32, which gives 32 + 40 = 72.
    uint8_t r[72] = {};
    const int32_t vo = resolve(k.vehicle), so = resolve(k.structure);
    const int32_t vs = serial_of(vo) + ((k.stale & STALE_SRC) ? 1 : 0);
    const int32_t ss = serial_of(so) + ((k.stale & STALE_DST) ? 1 : 0);
    std::memcpy(r + 4, &vo, 4);
    std::memcpy(r + 8, &so, 4);
    std::memcpy(r + 12, &vs, 4);
    std::memcpy(r + 16, &ss, 4);
    r[20] = k.f;
    r[21] = k.c;
    std::memcpy(r + 22, k.items, 10);
    std::memcpy(r + 32, k.counts, 40);
    return apply_loadout_exchange(r);
}

TEST_F(CargoTest, LoadoutResultCodes)
{
    // Codes: 0 applied, 1 vehicle refused, 2 structure refused, 3 too few rounds in the pool, 4
    // row not in the pool, 5 too many entries for the secondary slots, 6 too heavy for the
    // vehicle, 7 too many entries left over, 8 too heavy for the bay. Repeated rows draw on one
    // pool entry, so 4 + 4 of row 9 fails against 7.
    const loadout_case cases[] = {
        {"applied: wanted rows fill the secondary slots, the rest goes to the stock", nullptr, VEH, BAY, 0, 4, 6,
         {0, 0, 0, 0, 13, 0, 9}, {0, 0, 0, 0, 4, 0, 7}, 0,
         [](holds& h) {
             // Wanted rows are packed without gaps: row 9 is asked for at index 6 but lands in
             // slot 5, right behind slot 4.
             h.rows[4] = 13, h.rounds[4] = 4, h.rows[5] = 9, h.rounds[5] = 7, h.rows[6] = 0, h.rounds[6] = 0;
             h.v_payload = 4 * wt(13) + 7 * wt(9);
             // The stock is rewritten from what remains in the pool, starting at entry 0, and
             // unused entries lose their kind. Row 9 is used up, and 13 - 4 leaves 9 of row 13.
             for (int k = 0; k < 12; ++k)
                 h.kinds[k] = 0, h.counts[k] = 0;
             h.kinds[0] = 13, h.counts[0] = 9, h.b_payload = 9 * wt(13);
         }},
        {"the same row twice takes both counts from one pool entry", nullptr, VEH, BAY, 0, 4, 6,
         {0, 0, 0, 0, 9, 9}, {0, 0, 0, 0, 3, 4}, 0,
         [](holds& h) {
             // 3 + 4 takes all 7 rounds of row 9, so only the 13 of row 13 return to the stock.
             h.rows[4] = 9, h.rounds[4] = 3, h.rows[5] = 9, h.rounds[5] = 4, h.v_payload = 7 * wt(9);
             for (int k = 0; k < 12; ++k)
                 h.kinds[k] = 0, h.counts[k] = 0;
             h.kinds[0] = 13, h.counts[0] = 13, h.b_payload = 13 * wt(13);
         }},
        {"nothing wanted: everything offered goes to the stock", nullptr, VEH, BAY, 0, 4, 6, {}, {}, 0,
         [](holds& h) {
             h.rows[4] = h.rows[5] = 0, h.rounds[4] = h.rounds[5] = 0, h.v_payload = 0;
             // 2 + 5 and 10 + 3: offered rounds join the entry that already holds their row.
             h.counts[0] = 7, h.counts[1] = 13, h.b_payload = 7 * wt(9) + 13 * wt(13);
             for (int k = 2; k < 12; ++k)
                 h.kinds[k] = 0;
         }},
        {"stale vehicle serial", nullptr, VEH, BAY, STALE_SRC, 4, 6, {0, 0, 0, 0, 9}, {0, 0, 0, 0, 1}, 1, nullptr},
        {"no vehicle", nullptr, NONE, BAY, 0, 4, 6, {}, {}, 1, nullptr},
        {"the vehicle is a structure", nullptr, BAY, BAY, 0, 4, 6, {}, {}, 1, nullptr},
        {"stale structure serial", nullptr, VEH, BAY, STALE_DST, 4, 6, {}, {}, 2, nullptr},
        {"no structure", nullptr, VEH, NONE, 0, 4, 6, {}, {}, 2, nullptr},
        {"the structure is a vehicle", nullptr, VEH, VEH, 0, 4, 6, {}, {}, 2, nullptr},
        {"not enough in the pool (2 + 5 < 8)", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 9}, {0, 0, 0, 0, 8}, 3,
         nullptr},
        {"the same row twice beyond the pool", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 9, 9}, {0, 0, 0, 0, 4, 4}, 3,
         nullptr},
        {"a row not in the pool", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 13, 17}, {0, 0, 0, 0, 1, 1}, 4, nullptr},
        {"the first failing entry decides", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 9, 17}, {0, 0, 0, 0, 8, 1}, 3,
         nullptr},
        {"more wanted entries than secondary slots", nullptr, VEH, BAY, 0, 0, 10, {13, 13, 13, 13, 13, 13, 13},
         {1, 1, 1, 1, 1, 1, 1}, 5, nullptr},
        {"wanted weight above the vehicle's payload", [] { stock(1, 13, 10000); }, VEH, BAY, 0, 4, 6,
         {0, 0, 0, 0, 13}, {0, 0, 0, 0, 5001 / wt(13) + 1}, 6, nullptr},
        {"more than 12 entries stay in the pool",
         [] {
             // Twelve entries of the same kind still count separately. The offered row 13 matches
             // none of them and would need a thirteenth.
             for (int k = 0; k < 12; ++k)
                 stock(k, 9, 1);
         },
         VEH, BAY, 0, 4, 6, {}, {}, 7, nullptr},
        {"what stays weighs more than the bay holds", [] { stock(0, 9, 10000 / wt(9)); }, VEH, BAY, 0, 4, 6, {}, {},
         8, nullptr},
    };
    for (const loadout_case& k : cases) {
        SetUp();
        // Before the case's setup, which would otherwise be overwritten.
        loadout_stock();
        if (k.setup)
            k.setup();
        holds want = capture();
        if (k.expect)
            k.expect(want);
        // For every code but 0 the snapshot is left unedited, so a refused exchange must leave
        // both holds exactly as they were.
        EXPECT_EQ(exchange(k), k.code) << k.name;
        EXPECT_EQ(show(capture()), show(want)) << k.name;
    }
}

TEST_F(CargoTest, OutOfRangeLoadoutsChangeNothing)
{
    // The case with 70000 wanted also stocks 70000, so the pool could supply them and the 16-bit
    // limit is what refuses it. Bad rows already present in the stock or in an offered slot are
    // refused too, with the code of the side that holds them.
    const loadout_case cases[] = {
        {"range beyond slot 9", nullptr, VEH, BAY, 0, 5, 6, {}, {}, 1, nullptr},
        {"range starting at 200", nullptr, VEH, BAY, 0, 200, 0, {}, {}, 1, nullptr},
        {"negative wanted count", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 9}, {0, 0, 0, 0, -5}, 1, nullptr},
        {"wanted count above 16 bits", [] { stock(0, 9, 70000); }, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 9},
         {0, 0, 0, 0, 70000}, 1, nullptr},
        {"wanted row 61", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 61}, {0, 0, 0, 0, 1}, 4, nullptr},
        {"vehicle index 1000", nullptr, 1000, BAY, 0, 4, 6, {}, {}, 1, nullptr},
        {"structure index -7", nullptr, VEH, -7, 0, 4, 6, {}, {}, 2, nullptr},
        {"structure without a base", nullptr, VEH, FAC, 0, 4, 6, {}, {}, 2, nullptr},
        {"stock kind outside the weapon rows", [] { stock(2, 200, 1); }, VEH, BAY, 0, 4, 6, {}, {}, 2, nullptr},
        {"offered slot row outside the weapon rows", [] { set_slot(6, 61, 1); }, VEH, BAY, 0, 4, 6, {}, {}, 1,
         nullptr},
    };
    for (const loadout_case& k : cases) {
        SetUp();
        loadout_stock();
        if (k.setup)
            k.setup();
        // Can follow setup here, because these setups damage rows and counts but not the record
        // fields that capture follows.
        const holds want = capture();
        EXPECT_EQ(exchange(k), k.code) << k.name;
        EXPECT_EQ(show(capture()), show(want)) << k.name;
    }
}

TEST_F(CargoTest, LoadoutScores)
{
    // Offered: 5 of row 9 and 3 of row 13; wanted: 4 of row 13 and 7 of row 9.
    const int32_t in = 5 * cv(9) + 3 * cv(13), out = 4 * cv(13) + 7 * cv(9);
    // The exchange must cost something: starting from 1, any cost reaches the floor of 0. A plain
    // cargo transfer has no such floor.
    ASSERT_GT(out, in);
    struct score_case {
        uint32_t flags;
        uint8_t pilot_kind;
        int32_t before, after;
    };
    const score_case cases[] = {
        {GAME_FLAG_MULTIPLAYER_RULES, 0, 1000, 1000 + in - out},
        {GAME_FLAG_MULTIPLAYER_RULES, 0, 1, 0}, // never below 0
        {0, 0, 1000, 1000},
        {GAME_FLAG_MULTIPLAYER_RULES, 2, 1000, 1000},
    };
    // Shared by all the cases. It needs no expect, since only the result code and the score are
    // checked here.
    const loadout_case k{"", nullptr, VEH, BAY, 0, 4, 6, {0, 0, 0, 0, 13, 9}, {0, 0, 0, 0, 4, 7}, 0, nullptr};
    for (const score_case& s : cases) {
        SetUp();
        loadout_stock();
        game_flags = s.flags;
        pilot_create(s.pilot_kind, 5, veh);
        player_score[5] = s.before;
        EXPECT_EQ(exchange(k), 0);
        EXPECT_EQ(player_score[5], s.after) << s.flags << " " << int(s.pilot_kind) << " " << s.before;
    }
}

} // namespace
