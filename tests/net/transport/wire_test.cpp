// The wire vocabulary: record sizes, frame bodies as the host builds them and as a reader walks
// them, the player-slot and session helpers.
#include <vector>

#include "sim/sim_step.h"
#include "transport_fixture.h"

namespace {

// Tests fill the global server_player_slots table through these helpers, call frame() to build a
// message from it, then compare bytes or walk them with frame_reader. Building is not a pure read:
// it takes the misc byte and the mailbox out of the slot, so a second frame() call sees a
// different state.
class Wire : public TransportTest {
protected:
    // last_sent needs at least 7 elements because the copy below indexes it without a check. Its
    // default of zeros makes an all-zero input count as unchanged, which gives the bare mask 0x80.
    static void in_game(int slot, std::vector<uint8_t> input, std::vector<uint8_t> last_sent = std::vector<uint8_t>(7))
    {
        server_player_slot& s = server_player_slots[slot];
        s.id = uint32_t(100 + slot);
        s.in_game = 1;
        // Pads a short list with zeros, so slot_input_pack gets a full 8 bytes.
        input.resize(8);
        s.input = slot_input_pack(input.data());
        for (int j = 0; j < 7; ++j)
            s.last_sent[j] = last_sent[size_t(j)];
    }
    static void mailbox(int slot, std::vector<uint8_t> bytes)
    {
        // The length is stored as a uint8_t, so 255 bytes is the most a test can pass.
        std::copy(bytes.begin(), bytes.end(), server_player_slots[slot].mailbox);
        server_player_slots[slot].mailbox_len = uint8_t(bytes.size());
    }
    // The frame message: the 2 header bytes, then the body.
    static std::vector<uint8_t> frame(bool force_all = false, size_t cap = SERVER_MESSAGE_MAX)
    {
        // The 0xEE filler makes a byte that the builder counts but does not write show up in the
        // comparison.
        std::vector<uint8_t> buf(cap, 0xEE);
        buf[0] = 0;
        buf[1] = SMSG_FRAME;
        // The returned length includes the 2 header bytes passed as the start offset, so an empty
        // body gives 2.
        buf.resize(frame_body_build(buf.data(), cap, 2, force_all));
        return buf;
    }
};

using bytes = std::vector<uint8_t>;

} // namespace

TEST_F(Wire, RecordSizes)
{
    // Type byte included; a type nobody handles costs its type byte only.
    struct {
        // Types 1 and 2 carry a count byte: {1, 3, 1, 2, 3} is type, count and three bytes, 5 in
        // all. A record cut short, or an empty range, gives 0, which cannot be confused with a
        // real size since even an unhandled type costs 1.
        bytes record;
        uint32_t size;
    } cases[] = {
        {{0, 9}, 2},          {{1, 3, 1, 2, 3}, 5}, {{1, 0}, 2},   {{2, 2, 'h', 'i'}, 4}, {{3}, 1},
        {{4, 1, 2}, 1},       {{15}, 1},            {{26, 5}, 1},  {{127}, 1},             {{18, 1, 2, 3, 4}, 5},
        {{18, 1, 2, 3}, 0},   {{1, 3, 1, 2}, 0},    {{2}, 0},      {{}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net_record_bytes(c.record.data(), c.record.data() + c.record.size()), c.size)
            << "type " << (c.record.empty() ? -1 : c.record[0]);
    // The transport's size table and the simulation's must agree on the whole event range; a
    // reader with a wrong size would look for the next record in the wrong place.
    for (uint8_t t = REC_EVENT_FIRST; t <= REC_EVENT_LAST; ++t)
        EXPECT_EQ(uint32_t(net_record_fixed_bytes(t)), game_event_payload_bytes(t)) << "event " << int(t);
}

// A slot that is not in game adds nothing, whereas an idle one in game still adds its mask byte.
TEST_F(Wire, EmptyGameFrameIsTheHeaderAlone) { EXPECT_EQ(frame().size(), 2u); }

TEST_F(Wire, FrameEntries)
{
    // The mask has bit 7 set, and bits 0 to 6 say which of the seven input bytes follow. Changed
    // bytes 1, 3 and 5 give 0x02 + 0x08 + 0x20 = 0x2A, so 0xAA. A nonzero misc byte follows as a
    // record of type 0, then the mailbox as it stands.
    struct {
        const char* label;
        bytes input;      // 8 bytes, byte 7 the misc byte
        bytes last_sent;  // 7 bytes
        bool force_all;
        bytes mail;
        bytes body;
    } cases[] = {
        {"unchanged", {1, 2, 3, 4, 5, 6, 7, 0}, {1, 2, 3, 4, 5, 6, 7}, false, {}, {0x80}},
        {"changed bytes 1, 3, 5", {1, 2, 3, 4, 5, 6, 7, 0}, {1, 0, 3, 0, 5, 0, 7}, false, {}, {0xAA, 2, 4, 6}},
        {"button byte", {0, 0, 0, 0, 0, 0, 0x31, 0}, {0, 0, 0, 0, 0, 0, 0x30}, false, {}, {0xC0, 0x31}},
        {"force all", {1, 2, 3, 4, 5, 6, 7, 0}, {1, 2, 3, 4, 5, 6, 7}, true, {}, {0xFF, 1, 2, 3, 4, 5, 6, 7}},
        {"misc pair", {0, 0, 0, 0, 0, 0, 0, 0x05}, {0, 0, 0, 0, 0, 0, 0}, false, {}, {0x80, 0x00, 0x05}},
        {"mailbox after the misc pair", {9, 0, 0, 0, 0, 0, 0, 0x40}, {0, 0, 0, 0, 0, 0, 0}, false,
         {2, 2, 'h', 'i', 3}, {0x81, 9, 0x00, 0x40, 2, 2, 'h', 'i', 3}},
    };
    for (const auto& c : cases) {
        // gtest runs SetUp once per test, so each row calls it again to start from the fixture's
        // initial state.
        SetUp();
        in_game(4, c.input, c.last_sent);
        mailbox(4, c.mail);
        bytes want = {0, SMSG_FRAME};
        want.insert(want.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(frame(c.force_all), want) << c.label;
        // Everything went out: the next frame carries the mask byte alone.
        EXPECT_EQ(server_player_slots[4].mailbox_len.load(), 0) << c.label;
        EXPECT_EQ(frame(), (bytes{0, SMSG_FRAME, 0x80})) << c.label;
    }
}

TEST_F(Wire, MiscByteGoesOutOnce)
{
    in_game(0, {0, 0, 0, 0, 0, 0, 0, 0x05});
    in_game(2, {0, 0, 0, 0, 0, 0, 0, 0});
    // Entries hold no slot number: slot 2's mask comes straight after slot 0's misc pair, and the
    // absent slot 1 leaves no gap.
    EXPECT_EQ(frame(), (bytes{0, 0, 0x80, 0x00, 0x05, 0x80}));
    // The builder clears byte 7 in the slot itself instead of comparing it with last_sent, so the
    // same misc value can be sent again later.
    EXPECT_EQ(slot_input_byte(server_player_slots[0].input.load(), 7), 0);
    EXPECT_EQ(frame(), (bytes{0, 0, 0x80, 0x80}));
    const uint8_t next[8] = {0, 0, 0, 0, 0, 0, 0, 0x06};
    server_player_slots[0].input = slot_input_pack(next);
    EXPECT_EQ(frame(), (bytes{0, 0, 0x80, 0x00, 0x06, 0x80}));
}

TEST_F(Wire, MailboxThatDoesNotFitWaits)
{
    in_game(0, {0, 0, 0, 0, 0, 0, 0, 0});
    in_game(1, {0, 0, 0, 0, 0, 0, 0, 0});
    mailbox(0, bytes(30, 0x01));
    mailbox(1, {0x00, 0x07});
    // Room for both heads and 19 more bytes: slot 0's 30 bytes wait, slot 1's 2 go.
    const size_t cap = 2 + 2 * FRAME_ENTRY_HEAD_MAX + 19;
    // A mailbox goes out whole or stays whole, and one that is too large does not hold back a
    // later slot's.
    EXPECT_EQ(frame(false, cap), (bytes{0, 0, 0x80, 0x80, 0x00, 0x07}));
    EXPECT_EQ(server_player_slots[0].mailbox_len.load(), 30);
    EXPECT_EQ(server_player_slots[1].mailbox_len.load(), 0);
    bytes next = frame();
    // Header, slot 0's mask, its 30 waiting bytes, slot 1's mask: 34 bytes.
    EXPECT_EQ(next.size(), 2u + 1 + 30 + 1);
    EXPECT_EQ(server_player_slots[0].mailbox_len.load(), 0);
}

TEST_F(Wire, FullFrameStaysWithinItsLimit)
{
    for (int s = 0; s < NET_SLOTS; ++s) {
        in_game(s, {1, 2, 3, 4, 5, 6, 7, 8});
        // Bytes of 0x01 read as type 1, count 1, one payload byte, so 255 of them are 85 complete
        // records and the reader can walk them without an error.
        mailbox(s, bytes(255, 0x01));
    }
    const bytes f = frame(true);
    EXPECT_LE(f.size(), size_t(SERVER_MESSAGE_MAX));
    frame_reader r(f.data() + 2, f.size() - 2);
    frame_slot_entry e;
    int slots = 0;
    // The records are left unread here; next_slot passes over them to reach the next mask.
    while (r.next_slot(e))
        ++slots;
    EXPECT_EQ(slots, NET_SLOTS);
    EXPECT_FALSE(r.bad());
    // Forced input plus a misc byte makes each head 1 + 7 + 2 = 10 bytes. With 15 mailboxes the
    // frame is 2 + 160 + 3825 = 3987 bytes; the last mailbox would bring it to 4242.
    int waiting = 0;
    for (const auto& s : server_player_slots)
        waiting += s.mailbox_len.load() != 0;
    EXPECT_EQ(waiting, 1) << "15 mailboxes fit beside 16 full heads; the 16th waits";
}

TEST_F(Wire, ReaderWalksSlotsAndRecords)
{
    // Record types lie below 0x80, so a byte with the top bit set, found where a record would
    // start, begins the next slot.
    const bytes body = {0x80, 7, 0, 9, 30,                       // slot: unknown 7, misc 9, unknown 30
                        0x81, 0x11, 2, 2, 'h', 'i', 18, 0x90, 0x91, 0x92, 0x93,  // chat, undock
                        0xC0, 0x83};                                  // button byte 0x83
    frame_reader r(body.data(), body.size());
    frame_slot_entry e;
    net_record_view v;
    std::vector<int> types;
    ASSERT_TRUE(r.next_slot(e));
    EXPECT_EQ(e.mask, 0x80);
    // Type and length are folded into one number: the misc pair, type 0 with one payload byte,
    // becomes 1, and unknown type 30 with none becomes 3000.
    while (r.next_record(v))
        types.push_back(v.type * 100 + int(v.length));
    EXPECT_EQ(types, (std::vector<int>{700, 1, 3000}));
    ASSERT_TRUE(r.next_slot(e));
    EXPECT_EQ(e.mask, 0x81);
    EXPECT_EQ(e.bytes[0], 0x11);
    ASSERT_TRUE(r.next_record(v));
    EXPECT_EQ(v.type, REC_CHAT);
    // The payload starts right after the type byte, so a chat's count byte is part of it.
    EXPECT_EQ(bytes(v.payload, v.payload + v.length), (bytes{2, 'h', 'i'}));
    ASSERT_TRUE(r.next_record(v));
    EXPECT_EQ(v.type, 18);
    EXPECT_EQ(bytes(v.payload, v.payload + v.length), (bytes{0x90, 0x91, 0x92, 0x93})) << "bytes >= 0x80 inside a record";
    ASSERT_TRUE(r.next_slot(e));
    EXPECT_EQ(e.mask, 0xC0);
    // Input bytes are stored by their own index, not by order of arrival: mask 0xC0 has only bit 6
    // set, so the single byte lands in bytes[6]. The mask claims it before its top bit could make
    // it look like a slot start.
    EXPECT_EQ(e.bytes[6], 0x83);
    // next_slot returns false both at a clean end and on an error; bad() and at_end() tell the two
    // apart.
    EXPECT_FALSE(r.next_slot(e));
    EXPECT_FALSE(r.bad());
    EXPECT_TRUE(r.at_end());
}

TEST_F(Wire, MalformedFramesStopTheReader)
{
    // In the second row, 0x83 promises bytes 0 and 1 but only one is left, so that slot is not
    // counted. In the last two rows the slot itself reads well, and the error appears when the
    // following next_slot call has to pass over the broken record.
    struct {
        const char* label;
        bytes body;
        int slots;  // slots read before the stop
    } cases[] = {
        {"record before the first mask", {0x05, 0x80}, 0},
        {"mask promises a byte past the end", {0x80, 0x83, 1}, 1},
        {"event cut by the end", {0x80, 18, 1, 2}, 1},
        {"chat count past the end", {0x80, 2, 9, 'a'}, 1},
    };
    for (const auto& c : cases) {
        frame_reader r(c.body.data(), c.body.size());
        frame_slot_entry e;
        int slots = 0;
        while (r.next_slot(e))
            ++slots;
        EXPECT_EQ(slots, c.slots) << c.label;
        EXPECT_TRUE(r.bad()) << c.label;
        EXPECT_LE(r.position(), c.body.data() + c.body.size()) << c.label;
    }
}

TEST_F(Wire, SlotHelpers)
{
    EXPECT_EQ(player_slot_find(0), 0) << "id 0 finds the first free slot";
    EXPECT_EQ(player_slot_first_ingame(), -1);
    EXPECT_EQ(player_mask_build(), 0);
    server_player_slots[0].id = 11;
    // Slot 0 holds an id without being in game, which separates the helpers that look at id from
    // those that look at in_game.
    server_player_slots[5].id = 55;
    server_player_slots[5].in_game = 1;
    server_player_slots[15].id = 99;
    server_player_slots[15].in_game = 1;
    EXPECT_EQ(player_slot_find(0), 1);
    EXPECT_EQ(player_slot_find(99), 15);
    EXPECT_EQ(player_slot_find(12345), -1);
    // Bits 5 and 15: 0x0020 + 0x8000.
    EXPECT_EQ(player_mask_build(), 0x8020);
    EXPECT_EQ(player_slot_first_ingame(), 5);
    session_list.count = 3;
    session_list.chosen = 2;
    session_player_count_update();
    // Three slots hold an id (0, 5 and 15) while only two are in game, so 3 matches the slots
    // taken.
    EXPECT_EQ(session_list.entries[2].players, 3u);
    // With a count of 3 the listed entries are 0 to 2, so 3 is the first index outside and its
    // entry must stay untouched.
    session_list.chosen = 3;  // not a listed entry
    session_player_count_update();
    EXPECT_EQ(session_list.entries[3].players, 0u);
    // The first character goes into the highest byte.
    EXPECT_EQ(tag_from_chars('Q', 'W', 'E', 'R'), 0x51574552u);
    EXPECT_EQ(tag_from_chars(0xff, 0, 0, 1), 0xff000001u);
}

// The game events' records as a frame carries them: type byte, then a payload of the size the
// format gives each type (typed out here), one after the other in one slot's entry.
TEST_F(Wire, GameEventRecordsWalkAtTheirFormatSizes)
{
    const struct {
        uint8_t type;
        uint32_t payload;
    } events[] = {{16, 27}, {17, 72}, {18, 4}, {19, 100}, {20, 19}, {21, 84}, {22, 16}, {23, 12}, {24, 12}, {25, 1}};
    bytes body = {0x80};  // a slot with no input bytes
    for (const auto& e : events) {
        body.push_back(e.type);
        for (uint32_t k = 0; k < e.payload; ++k)
            body.push_back(uint8_t(k & 0x7f));
    }
    frame_reader rd(body.data(), body.size());
    frame_slot_entry slot;
    ASSERT_TRUE(rd.next_slot(slot));
    for (const auto& e : events) {
        net_record_view r;
        ASSERT_TRUE(rd.next_record(r)) << "type " << int(e.type);
        EXPECT_EQ(r.type, e.type);
        EXPECT_EQ(r.length, e.payload) << "type " << int(e.type);
        // After a record is read, the reader stands on the byte right behind its payload, where
        // the next type byte is expected.
        EXPECT_EQ(r.payload + r.length, rd.position());
        // One byte short of its payload, the record does not fit.
        EXPECT_EQ(net_record_bytes(r.payload - 1, r.payload + r.length - 1), 0u) << "type " << int(e.type);
    }
    EXPECT_FALSE(rd.bad());
    // The whole body is used up: 1 mask byte, 10 type bytes and 347 payload bytes.
    EXPECT_TRUE(rd.at_end());
}
