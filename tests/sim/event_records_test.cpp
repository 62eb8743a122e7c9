// The game events' records byte for byte: every record the world writes or reads, compared with its
// bytes typed out from the format (integers low byte first, floats as IEEE single words), and the
// record size of every code.
#include "sim/cargo.h"
#include "sim/combat.h"
#include "sim/sim_step.h"
#include "sim_fixture.h"

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct sent_record {
    uint8_t type;
    bytes payload;
};
// Global because the hook is a plain function with no context argument; SetUp empties it so that
// one test's records don't reach the next.
std::vector<sent_record> sent;

// Stands in for the network queue. It copies the payload, so the record outlives the sender's own
// buffer, and its length is compared along with its bytes.
int capture(uint8_t type, const uint8_t* payload, uint8_t length)
{
    sent.push_back({type, bytes(payload, payload + length)});
    return 1;
}

class EventRecords : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        pools_clear();
        input_ring_reset(0);
        game_event_queue_clear();
        sent.clear();
        // Installed last, after the base set-up and the clearing, so the list starts empty for the
        // test body.
        sim_out_hooks.net_queue_record = capture;
    }
    void TearDown() override
    {
        // The hook is removed before the base class tears down, so nothing sent from there on
        // reaches the capture list.
        sim_out_hooks.net_queue_record = nullptr;
        SimTest::TearDown();
    }
};

} // namespace

TEST(EventRecordSizes, EveryCodeHasTheSizeOfItsFormat)
{
    // Codes 16 to 25 are records. The zero rows include 15 and 26, the neighbours on either side,
    // to catch a range check that is off by one.
    const struct {
        uint8_t code;
        uint32_t bytes; // on the wire; 0: not a record
    } cases[] = {
        {16, 27}, {17, 72}, {18, 4}, {19, 100}, {20, 19}, {21, 84}, {22, 16}, {23, 12}, {24, 12}, {25, 1},
        {0, 0},   {1, 0},   {2, 0},  {3, 0},    {15, 0},  {26, 0},  {255, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(game_event_payload_bytes(c.code), c.bytes) << "code " << int(c.code);
    EXPECT_EQ(EVENT_PAYLOAD_BYTES, 100) << "the queue entry holds the largest record";
}

TEST_F(EventRecords, SendersWriteTheirRecordsAsTheFormatSays)
{
    loadout_transfer t{};
    t.sequence = 0x0A0B0C0D;
    t.item = 5;
    t.from_slot = 2;
    t.to_slot = 11;
    t.source = -1; // no object: the sender fills serial 0
    t.target = -1;
    t.amount = -2;
    uint8_t cargo[27];
    cargo_transfer_encode(t, cargo);
    send_dock_transaction(cargo);

    loadout_record l{};
    l.sequence = 7;
    l.vehicle = 0x0102;
    l.dock = 0x0304;
    l.vehicle_serial = 0x05060708;
    l.dock_serial = -3;
    l.first_slot = 2;
    l.slot_count = 3;
    // Rows are single bytes at offsets 22 to 31 and counts are four-byte integers from offset 32,
    // so 20 + 2 + 10 + 40 gives the 72 bytes.
    for (int k = 0; k < 10; ++k)
        l.rows[k] = uint8_t(k + 1), l.counts[k] = k + 1;
    // Four different bytes in the last count show both its byte order and that the record is
    // filled to its end.
    l.counts[9] = 0x01020304;
    uint8_t loadout[72];
    loadout_record_encode(l, loadout);
    send_loadout(loadout);

    send_undock(0x01020304);

    // Slot and ship type are letters here: only the name is upper-cased.
    uint8_t info[19] = {'a', 'b', 4, 'n', 'e', 'm', 'o', '-', '7'};
    send_player_info(info);

    send_pause_toggle(1);

    // Listed in the order of the sends above, since the comparison goes by position. Negative
    // numbers appear in two's complement, low byte first: the amount -2 is FE FF FF FF.
    const sent_record want[] = {
        {16, {0x0D, 0x0C, 0x0B, 0x0A, 5, 2, 11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
        {17, {7, 0, 0, 0, 0x02, 0x01, 0, 0, 0x04, 0x03, 0, 0, 0x08, 0x07, 0x06, 0x05, 0xFD, 0xFF, 0xFF, 0xFF,
              2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
              1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0,
              6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},
        {18, {0x04, 0x03, 0x02, 0x01}},
        {20, {'a', 'b', 4, 'N', 'E', 'M', 'O', '-', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {25, {1}},
    };
    // Must stop the test on a mismatch, because the loop uses the index of a sent record to read
    // this table.
    ASSERT_EQ(sent.size(), std::size(want));
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].type, want[k].type) << k;
        EXPECT_EQ(sent[k].payload, want[k].payload) << "record of code " << int(want[k].type);
    }
}

TEST_F(EventRecords, DecodersReadTheFieldsAtTheirPlaces)
{
    // The three slot and item bytes leave the integers after them unaligned: source at 7, target
    // at 11, the two serials at 15 and 19, the amount at 23.
    const uint8_t cargo[27] = {0x0D, 0x0C, 0x0B, 0x0A, 5, 2, 11, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF,
                               0xFF, 0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    loadout_transfer t{};
    cargo_transfer_decode(cargo, t);
    EXPECT_EQ(t.sequence, 0x0A0B0C0Du);
    EXPECT_EQ(t.item, 5);
    EXPECT_EQ(t.from_slot, 2);
    EXPECT_EQ(t.to_slot, 11);
    EXPECT_EQ(t.source, 0x01020304);
    EXPECT_EQ(t.target, -1);
    EXPECT_EQ(t.source_serial, 0x11223344);
    EXPECT_EQ(t.target_serial, 0x0102);
    EXPECT_EQ(t.amount, -2);

    uint8_t loadout[72] = {7, 0, 0, 0, 0x02, 0x01, 0, 0, 0x04, 0x03, 0, 0, 0x08, 0x07, 0x06, 0x05,
                           0xFD, 0xFF, 0xFF, 0xFF, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int k = 0; k < 10; ++k)
        loadout[32 + 4 * k] = uint8_t(k + 1);
    // The loop put 10 in byte 68, the low byte of the last count. With 0x80 in byte 71, its high
    // byte, the count reads as 0x8000000A, a negative number.
    loadout[71] = 0x80;
    loadout_record l{};
    loadout_record_decode(loadout, l);
    EXPECT_EQ(l.sequence, 7u);
    EXPECT_EQ(l.vehicle, 0x0102);
    EXPECT_EQ(l.dock, 0x0304);
    EXPECT_EQ(l.vehicle_serial, 0x05060708);
    EXPECT_EQ(l.dock_serial, -3);
    EXPECT_EQ(l.first_slot, 2);
    EXPECT_EQ(l.slot_count, 3);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(l.rows[k], k + 1) << k;
    EXPECT_EQ(l.counts[0], 1);
    EXPECT_EQ(l.counts[9], int32_t(0x8000000Au));

    // A commander order lands in the entry its side and index name, whole.
    uint8_t order[84] = {1, 0, 0, 0, 3, 0, 0, 0, 0x2A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                         9, 0 /* inactive: nothing checked */};
    // Marks the last byte of the record, so that a copy that stops short fails the comparison of
    // all 84 bytes.
    order[83] = 0x5A;
    // Cleared first, so that contents left from earlier cannot pass for the applied order.
    std::memset(&commander_orders[13], 0, sizeof commander_orders[13]);
    commander_order_apply(order);
    EXPECT_EQ(commander_orders[13].side, 1);
    EXPECT_EQ(commander_orders[13].index, 3);
    // Compares the struct's memory with the record itself, so the struct must keep the same field
    // order, sizes and padding as the format.
    EXPECT_EQ(std::memcmp(&commander_orders[13], order, 84), 0);
}

// Records with no writer in the world: the field table against the bytes of the format.
TEST(EventRecordLayouts, FieldsWithoutAWriterSitWhereTheFormatPutsThem)
{
    {
        using R = commander_order_rec;
        // Starts from zeros, so the comparison also catches a put that writes outside its own
        // field.
        uint8_t r[R::bytes] = {};
        R::side::put(r, 1);
        R::index::put(r, 9);
        R::order_id::put(r, 0x01020304);
        R::target::put(r, -2);
        R::target_serial::put(r, 0x0506);
        R::kind::put(r, 7);
        R::active::put(r, 1);
        // The last argument picks the coordinate. Index 0 lands at offset 24 and index 2 at 32,
        // where -2.0f is 00 00 00 C0; the skipped index 1 stays zero at 28.
        R::point_a::put(r, 1.0f, 0);
        R::point_a::put(r, -2.0f, 2);
        R::point_b::put(r, 0.5f, 1);
        R::unit_count::put(r, 3);
        uint8_t want[84] = {1, 0, 0, 0, 9, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF,
                            0x06, 0x05, 0, 0, 7, 1, 0, 0,
                            0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0, // point A at 24
                            0, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0,       // point B at 36
                            0, 0, 0, 0, 3, 0, 0, 0};                     // unit count at 52
        EXPECT_EQ(bytes(r, r + sizeof r), bytes(want, want + sizeof want)) << "commander order";
    }
    {
        using R = pilot_slot_rec;
        uint8_t r[R::bytes] = {};
        // 255 must leave the three bytes after it zero; a sign-extended value would fill them with
        // 0xFF.
        R::slot::put(r, 255);
        R::object::put(r, 0x0102);
        R::serial::put(r, -1);
        const uint8_t want[12] = {255, 0, 0, 0, 0x02, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(bytes(r, r + sizeof r), bytes(want, want + sizeof want)) << "pilot slot";
    }
}

TEST_F(EventRecords, AJoinWithItsPlayerQueuesPresentColourShipAndName)
{
    queue_player_join_info(3, 6, 9, 12, reinterpret_cast<const uint8_t*>("diver"), 5);
    ASSERT_EQ(game_event_queue.count.load(), 1u);
    // The entry is taken at the read index, where the consumer would find it, and not at a fixed
    // position.
    const game_event& e = game_event_queue.entries[game_event_queue.read_index];
    EXPECT_EQ(e.frame, 3);
    // The code word holds the event code in its low byte and the second argument, 6, in the next
    // one.
    EXPECT_EQ(e.code_word, 1u | 6u << 8);
    // The five letters are followed by zeros up to 19 bytes. The name keeps its lower case here,
    // unlike the one that goes through send_player_info.
    const uint8_t want[19] = {1, 9, 12, 'd', 'i', 'v', 'e', 'r'};
    EXPECT_EQ(bytes(e.payload, e.payload + 19), bytes(want, want + 19));
}
