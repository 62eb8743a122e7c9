// The host: the join state machine as the messages on the wire show it, drops, resend requests
// and resends, byte-exact frames, the checks of what clients send, and the mailbox hand-over
// between the receive thread and the tick.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/server.h"
#include "sim/sim_step.h"
#include "transport_fixture.h"
#include "platform/net_timeouts.h"

namespace {

using bytes = std::vector<uint8_t>;

struct sent_message {
    uint32_t player;  // 0: to all
    bytes data;
};
std::vector<sent_message> sent;

void server_tx(uint32_t p, const uint8_t* m, uint32_t n) { sent.push_back({p, bytes(m, m + n)}); }

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes name_bytes(const char* s) { return bytes(s, s + std::char_traits<char>::length(s)); }

class Server : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        server_state_reset();
        sent.clear();
        net_transport_io.server_transmit = server_tx;
        server_handlers_install();
        time_limit_ticks = 0;
        kill_limit = 0;
    }
    void TearDown() override
    {
        server_state_reset();
        TransportTest::TearDown();
        time_limit_ticks = 0;
        kill_limit = 0;
    }

    // Session events go through the reliable layer's entry, as the transport delivers them.
    static void created(uint32_t p) { server_receive(p, NET_EVENT_JOINED, nullptr, 0); }
    static void destroyed(uint32_t p) { server_receive(p, NET_EVENT_LEFT, nullptr, 0); }
    // One in-order client message.
    static void msg(uint32_t p, uint8_t kind, const bytes& payload = {})
    {
        server_handle_message(p, net_code(kind, SEQ_UNSEQUENCED), payload.data(), uint32_t(payload.size()));
    }
    static std::vector<sent_message> tick()
    {
        sent.clear();
        server_tick();
        return std::move(sent);
    }
    static int32_t slot(uint32_t p) { return player_slot_find(p); }

    // A player that joins an empty game (WELCOME path), ending in the game.
    static void join_first(uint32_t p, const bytes& join)
    {
        created(p);
        msg(p, CMSG_JOIN, join);
        tick();
        msg(p, CMSG_READY);
        tick();
        tick();
        ASSERT_TRUE(server_player_slots[slot(p)].in_game.load());
        ASSERT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
    }
    // Slots put straight into the game with ids 100 + slot (frame tests).
    static void in_game(std::initializer_list<int> slots)
    {
        for (int s : slots) {
            server_player_slots[s].id = uint32_t(100 + s);
            server_player_slots[s].in_game = 1;
        }
    }
};

// The body of a frame sent to all (checked to be one).
bytes frame_body(const sent_message& m)
{
    EXPECT_EQ(m.player, 0u);
    EXPECT_GE(m.data.size(), 2u);
    EXPECT_EQ(m.data[1], SMSG_FRAME);
    return bytes(m.data.begin() + 2, m.data.end());
}

} // namespace

TEST_F(Server, FirstPlayerIsWelcomedWithoutFrameThenAnnounced)
{
    server_level_id = 5;
    server_time_limit = 0x01020304;
    server_kill_limit = 7;
    // The simulation's own limits are the host's client's, not what the WELCOME carries.
    time_limit_ticks = 99;
    kill_limit = 99;
    created(101);
    ASSERT_EQ(slot(101), 0);
    msg(101, CMSG_JOIN, cat({3, 1, LEVEL_NONE}, name_bytes("ALPHA")));
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_ACCEPTED);

    // The accept (level 127 keeps the host's level) and an empty frame, number 0.
    auto t1 = tick();
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0].player, 101u);
    EXPECT_EQ(t1[0].data, (bytes{0x7f, SMSG_ACCEPT, 5, 15}));
    EXPECT_EQ(t1[1].player, 0u);
    EXPECT_EQ(t1[1].data, (bytes{0, SMSG_FRAME}));

    msg(101, CMSG_READY);
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_READY_SEEN);
    // READY -> placed: WELCOME (position 1, slot 0, limits little-endian) and no frame.
    auto t2 = tick();
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t2[0].data, (bytes{1, SMSG_WELCOME, 1, 0, 0x04, 0x03, 0x02, 0x01, 7, 0, 0, 0}));
    EXPECT_EQ(frame_position.load(), 1);
    EXPECT_EQ(server_tick_count.load(), 1u);

    // The next tick announces and sends a frame with every byte of the new slot.
    auto t3 = tick();
    ASSERT_EQ(t3.size(), 2u);
    EXPECT_EQ(t3[0].data, cat({2, SMSG_PLAYER_JOINED, 1, 0, 3, 1}, name_bytes("ALPHA")));
    EXPECT_EQ(t3[1].data, (bytes{3, SMSG_FRAME, 0xff, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
    EXPECT_EQ(joining_slot.load(), -1);
    EXPECT_EQ(frame_position.load(), 2);
    EXPECT_EQ(server_bad_messages.load(), 0u);
}

TEST_F(Server, SecondPlayerGetsSnapshotFromLowestSlotThenAnnounce)
{
    created(50);  // slot 0: connected, never joins
    join_first(101, {3, 1, LEVEL_NONE, 'A'});
    ASSERT_EQ(slot(101), 1);
    msg(101, CMSG_INPUT, {1, 2, 3, 4, 5, 6, 7, 0});
    tick();

    created(202);
    ASSERT_EQ(slot(202), 2);
    msg(202, CMSG_JOIN, {5, 2, 9, 'B', 'O'});  // names level 9
    auto t1 = tick();
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0].data, (bytes{0x7f, SMSG_ACCEPT, 0, 15}));
    EXPECT_EQ(frame_body(t1[1]), (bytes{0x80}));

    msg(202, CMSG_READY);
    const uint8_t pos = frame_position.load();
    auto t2 = tick();
    ASSERT_EQ(t2.size(), 3u);
    EXPECT_EQ(bytes(t2[0].data.begin() + 1, t2[0].data.end()), (bytes{SMSG_SNAPSHOT_REQ, pos, 1}));
    EXPECT_EQ(bytes(t2[1].data.begin() + 1, t2[1].data.end()), (bytes{SMSG_PLAYER_MASK, 0x02, 0x00, pos, 2}));
    EXPECT_EQ(frame_body(t2[2]), (bytes{0xff, 1, 2, 3, 4, 5, 6, 7}));  // every byte again
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_SNAPSHOT);

    // An end from a player that was not asked for the snapshot changes nothing.
    msg(202, CMSG_SNAPSHOT_END);
    EXPECT_EQ(snapshot_end_flag.load(), 0);
    msg(101, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 2, 0xaa, 0xbb, REC_SNAPSHOT_CHUNK, 0});
    EXPECT_EQ(snapshot_end_flag.load(), 1);
    // The last chunk goes out in the next frame; the announcement follows a tick later.
    auto t3 = tick();
    ASSERT_EQ(t3.size(), 1u);
    EXPECT_EQ(frame_body(t3[0]), (bytes{0x80, REC_SNAPSHOT_CHUNK, 2, 0xaa, 0xbb, REC_SNAPSHOT_CHUNK, 0}));
    const uint8_t pos4 = frame_position.load();
    auto t4 = tick();
    ASSERT_EQ(t4.size(), 2u);
    EXPECT_EQ(bytes(t4[0].data.begin() + 1, t4[0].data.end()), (bytes{SMSG_PLAYER_JOINED, pos4, 2, 5, 2, 'B', 'O'}));
    EXPECT_EQ(frame_body(t4[1]), (bytes{0xff, 1, 2, 3, 4, 5, 6, 7, 0xff, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
    EXPECT_EQ(player_mask_build(), 0x0006);
    EXPECT_EQ(server_level_id.load(), 0);  // a player is in the game: the level stays
}

TEST_F(Server, AJoinNamesTheLevelOnlyWhileNobodyPlaysAndTheHostLeftItOpen)
{
    const struct {
        const char* name;
        bool fixed, someone_plays;
        uint8_t named, accepted;
    } cases[] = {
        {"open, empty game", false, false, 9, 9},
        {"open, no level named", false, false, LEVEL_NONE, 4},
        {"fixed by the host", true, false, 9, 4},
        {"someone plays", false, true, 9, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_state_reset();
        server_level_id = 4;
        server_level_fixed = c.fixed;
        if (c.someone_plays)
            in_game({5});
        created(202);
        msg(202, CMSG_JOIN, {2, 1, c.named, 'B'});
        const auto t = tick();
        ASSERT_GE(t.size(), 1u);
        EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_ACCEPT, c.accepted, 15}));
    }
}

TEST_F(Server, NoFreeSlotIsRefused)
{
    for (uint32_t p = 1; p <= NET_SLOTS; ++p)
        created(p);
    created(17);
    EXPECT_EQ(slot(17), -1);
    auto t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].player, 17u);
    EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_REFUSE}));
    // Its JOIN, repeated, is refused again and starts no join.
    msg(17, CMSG_JOIN, {0, 1, LEVEL_NONE, 'X'});
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
    t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_REFUSE}));
    // Leaving before the tick withdraws a pending refusal.
    msg(17, CMSG_JOIN, {0, 1, LEVEL_NONE, 'X'});
    destroyed(17);
    EXPECT_EQ(tick().size(), 1u);
}

// A full game refuses a JOIN at once even while another player's join is under way; that join
// goes on.
TEST_F(Server, NoFreeSlotIsRefusedWhileAnotherJoinIsUnderWay)
{
    for (uint32_t p = 1; p <= NET_SLOTS; ++p)
        created(p);
    msg(1, CMSG_JOIN, {0, 1, LEVEL_NONE, 'A'});
    created(17);
    tick();
    ASSERT_EQ(server_join_state.load(), SERVER_JOIN_ACCEPTED);
    msg(17, CMSG_JOIN, {0, 1, LEVEL_NONE, 'X'});
    size_t refusals = 0;
    for (const auto& m : tick())
        refusals += m.player == 17u && m.data == bytes{0x7f, SMSG_REFUSE};
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_ACCEPTED);
    EXPECT_EQ(joining_slot.load(), slot(1));
}

TEST_F(Server, JoinerLeavingMidJoinResetsTheState)
{
    enum { AFTER_JOIN, AFTER_READY, DURING_SNAPSHOT };
    for (int when : {AFTER_JOIN, AFTER_READY, DURING_SNAPSHOT}) {
        SetUp();
        join_first(101, {1, 1, LEVEL_NONE, 'A'});
        created(202);
        msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
        if (when != AFTER_JOIN)
            msg(202, CMSG_READY);
        if (when == DURING_SNAPSHOT) {
            tick();
            tick();
            ASSERT_EQ(server_join_state.load(), SERVER_JOIN_SNAPSHOT);
        }
        destroyed(202);
        const uint8_t pos = frame_position.load();
        auto t = tick();
        ASSERT_EQ(t.size(), 2u) << when;  // no accept for the departed player
        EXPECT_EQ(bytes(t[0].data.begin() + 1, t[0].data.end()), (bytes{SMSG_PLAYER_LEFT, pos, 1})) << when;
        EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE) << when;
        EXPECT_EQ(joining_slot.load(), -1) << when;
        // The next player can join.
        created(303);
        EXPECT_EQ(slot(303), 1) << when;
        msg(303, CMSG_JOIN, {2, 1, LEVEL_NONE, 'C'});
        EXPECT_EQ(server_join_state.load(), SERVER_JOIN_ACCEPTED) << when;
        EXPECT_EQ(joining_slot.load(), 1) << when;
    }
}

TEST_F(Server, DonorLeavingMidSnapshotDropsTheJoiner)
{
    join_first(101, {1, 1, LEVEL_NONE, 'A'});
    created(202);
    msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
    msg(202, CMSG_READY);
    tick();
    tick();
    ASSERT_EQ(server_join_state.load(), SERVER_JOIN_SNAPSHOT);
    destroyed(101);
    auto t = tick();
    std::vector<uint8_t> left;
    for (const auto& m : t)
        if (m.data[1] == SMSG_PLAYER_LEFT)
            left.push_back(m.data[3]);
    EXPECT_EQ(left, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
    EXPECT_EQ(player_mask_build(), 0);
}

TEST_F(Server, SilenceOfMoreThan90TicksDropsAPlayer)
{
    for (int i = 0; i < 5; ++i)
        tick();
    created(7);   // slot 0: never heard from, created at tick 5
    created(8);   // slot 1: heard at tick 20
    while (server_tick_count.load() < 20)
        tick();
    server_receive(8, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
    ASSERT_EQ(server_player_slots[1].last_heard.load(), 20u);
    // Each goes 91 ticks after the last it was heard of (slot 0: its creation), not before.
    std::vector<std::pair<uint32_t, uint8_t>> left;  // (tick, slot)
    while (server_tick_count.load() < 130) {
        const uint32_t at = server_tick_count.load();
        for (const auto& m : tick())
            if (m.data[1] == SMSG_PLAYER_LEFT)
                left.push_back({at, m.data[3]});
    }
    EXPECT_EQ(left, (std::vector<std::pair<uint32_t, uint8_t>>{{96, 0}, {111, 1}}));
    EXPECT_EQ(slot(7), -1);
    EXPECT_EQ(slot(8), -1);
}

namespace {
// Ticks until the first SMSG_PLAYER_LEFT, with `each` run before every tick; the slots it names.
// `refused_first`: player 202 got SMSG_REFUSE before the first SMSG_PLAYER_LEFT.
int ticks_until_left(int max, const std::function<void(int)>& each, std::vector<uint8_t>* slots,
                     bool* refused_first = nullptr)
{
    for (int i = 1; i <= max; ++i) {
        each(i);
        sent.clear();
        server_tick();
        for (const auto& m : sent) {
            if (refused_first && slots->empty() && m.player == 202 && m.data[1] == SMSG_REFUSE)
                *refused_first = true;
            if (m.data[1] == SMSG_PLAYER_LEFT)
                slots->push_back(m.data[3]);
        }
        if (!slots->empty())
            return i;
    }
    return -1;
}
} // namespace

TEST_F(Server, StalledJoinsAreDroppedWithinTheirLimits)
{
    // A joiner without READY, a donor that sends no chunk: each is dropped within its limit (the
    // donor's joiner with it). A donor that keeps sending a snapshot that does not end before the
    // joiner's ring is full: the joiner is refused, the donor stays. Each frees the join state, and
    // the next player's join is taken. Slot 0 is in the game (A), slot 1 the joiner (B).
    struct Case {
        const char* name;
        bool ready;
        int chunk_every;  // donor sends a chunk every n ticks (0: none)
        uint32_t limit;
        std::vector<uint8_t> dropped;
        bool refused;  // B got SMSG_REFUSE before its PLAYER_LEFT
    };
    const Case cases[] = {
        {"no READY", false, 0, net_timeout_ticks(net_timeouts.server_ready_ms), {1}, false},
        {"no chunk", true, 0, net_timeout_ticks(net_timeouts.server_snapshot_gap_ms), {0, 1}, false},
        {"chunks now and then, no end", true, int(net_timeout_ticks(net_timeouts.server_snapshot_gap_ms)) - 1, SERVER_SNAPSHOT_TICKS, {1}, true},
        {"a chunk every tick, no end", true, 1, SERVER_SNAPSHOT_TICKS, {1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_state_reset();
        join_first(101, {1, 1, LEVEL_NONE, 'A'});
        created(202);
        created(303);
        msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
        if (c.ready)
            msg(202, CMSG_READY);
        tick();
        tick();
        ASSERT_EQ(server_join_state.load(), c.ready ? SERVER_JOIN_SNAPSHOT : SERVER_JOIN_ACCEPTED);
        std::vector<uint8_t> left;
        bool refused_first = false;
        const int n = ticks_until_left(int(std::max(net_timeout_ticks(net_timeouts.server_ready_ms), SERVER_SNAPSHOT_TICKS)) + 20, [&](int i) {
            // Everyone keeps talking, so silence drops nobody; B repeats its JOIN (no READY case).
            for (uint32_t p : {101u, 202u, 303u})
                server_receive(p, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
            if (!c.ready)
                msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
            if (c.chunk_every > 0 && i % c.chunk_every == 0)
                msg(101, CMSG_RECORDS, {REC_SNAPSHOT_CHUNK, 1, 0xaa});
            msg(303, CMSG_JOIN, {3, 1, LEVEL_NONE, 'C'});  // ignored while the join is under way
        }, &left, &refused_first);
        EXPECT_GE(n, int(c.limit) - 2);
        EXPECT_LE(n, int(c.limit) + 3);
        if (left.size() < c.dropped.size()) {  // the joiner may follow its donor a tick later
            sent.clear();
            server_tick();
            for (const auto& m : sent)
                if (m.data[1] == SMSG_PLAYER_LEFT)
                    left.push_back(m.data[3]);
        }
        EXPECT_EQ(left, c.dropped);
        EXPECT_EQ(refused_first, c.refused);
        EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
        // The next player's join is taken now.
        msg(303, CMSG_JOIN, {3, 1, LEVEL_NONE, 'C'});
        EXPECT_EQ(joining_slot.load(), slot(303));
        EXPECT_EQ(server_join_state.load(), SERVER_JOIN_ACCEPTED);
    }
}

TEST_F(Server, LaterInputReplacesTheEarlierWhole)
{
    in_game({0});
    msg(100, CMSG_INPUT, {1, 1, 1, 1, 1, 1, 1, 9});
    msg(100, CMSG_INPUT, {2, 0, 0, 0, 0, 0, 0, 0});
    msg(100, CMSG_INPUT, {3, 3, 3, 3, 3, 3, 3});  // 7 bytes: refused
    EXPECT_EQ(server_bad_messages.load(), 1u);
    auto t = tick();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(frame_body(t[0]), (bytes{0x81, 2}));
}

TEST_F(Server, FrameBytesTable)
{
    struct input_msg {
        int slot;
        uint8_t kind;
        bytes payload;
    };
    struct frame_case {
        const char* label;
        std::initializer_list<int> slots;
        std::vector<input_msg> messages;
        bytes body;
        bytes next_body;  // the frame after, with nothing new
    } cases[] = {
        {"no slot in the game", {}, {}, {}, {}},
        {"unchanged slots cost one byte", {0, 2}, {}, {0x80, 0x80}, {0x80, 0x80}},
        {"changed bytes only", {0}, {{0, CMSG_INPUT, {0, 9, 0, 0, 0, 0, 0x40, 0}}}, {0xc2, 9, 0x40}, {0x80}},
        {"misc pair once", {0}, {{0, CMSG_INPUT, {0, 0, 0, 0, 0, 0, 0, 5}}}, {0x80, 0x00, 5}, {0x80}},
        {"input, then the next slot's mailbox",
         {1, 3},
         {{3, CMSG_RECORDS, {REC_CHAT, 2, 'h', 'i'}}, {1, CMSG_INPUT, {7, 0, 0, 0, 0, 0, 0, 0}}},
         {0x81, 7, 0x80, REC_CHAT, 2, 'h', 'i'},
         {0x80, 0x80}},
        {"misc pair before the mailbox",
         {0},
         {{0, CMSG_INPUT, {0, 0, 0, 0, 0, 0, 0, 3}}, {0, CMSG_RECORDS, {18, 0xa1, 0xa2, 0xa3, 0xa4}}},
         {0x80, 0x00, 3, 18, 0xa1, 0xa2, 0xa3, 0xa4},
         {0x80}},
        {"role request and game event records; a chunk nobody asked for is cut",
         {5},
         {{5, CMSG_SNAPSHOT_END, {REC_ROLE_REQUEST, 25, 0x01, REC_SNAPSHOT_CHUNK, 0}}},
         {0x80, REC_ROLE_REQUEST, 25, 0x01},
         {0x80}},
    };
    for (const auto& c : cases) {
        SetUp();
        in_game(c.slots);
        for (const auto& m : c.messages)
            msg(uint32_t(100 + m.slot), m.kind, m.payload);
        auto t = tick();
        ASSERT_EQ(t.size(), 1u) << c.label;
        EXPECT_EQ(frame_body(t[0]), c.body) << c.label;
        t = tick();
        ASSERT_EQ(t.size(), 1u) << c.label;
        EXPECT_EQ(frame_body(t[0]), c.next_body) << c.label;
        EXPECT_EQ(server_bad_messages.load(), 0u) << c.label;
    }
}

// During a join only the donor's snapshot chunks go on to the players; another player's chunks
// are cut from its records (the rest kept), and nobody's chunks pass outside a join.
TEST_F(Server, OnlyTheAskedDonorsChunksGoOut)
{
    in_game({0, 1});
    created(202);
    msg(202, CMSG_JOIN, {5, 2, LEVEL_NONE, 'B'});
    tick();
    msg(202, CMSG_READY);
    tick();
    tick();
    ASSERT_EQ(server_join_state.load(), SERVER_JOIN_SNAPSHOT);  // the donor is slot 0
    msg(101, CMSG_RECORDS, {REC_SNAPSHOT_CHUNK, 2, 0xee, 0xee, REC_CHAT, 1, 'x'});
    msg(100, CMSG_RECORDS, {REC_SNAPSHOT_CHUNK, 1, 0xaa});
    auto t = tick();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(frame_body(t[0]), (bytes{0x80, REC_SNAPSHOT_CHUNK, 1, 0xaa, 0x80, REC_CHAT, 1, 'x'}));
    // A non-donor's end: its chunk is cut and it ends nothing.
    msg(101, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
    EXPECT_EQ(snapshot_end_flag.load(), 0);
    t = tick();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(frame_body(t[0]), (bytes{0x80, 0x80}));
    EXPECT_EQ(server_foreign_chunks.load(), 2u);
    EXPECT_EQ(server_bad_messages.load(), 0u);
}

TEST_F(Server, FrameOver4080BytesDefersAMailbox)
{
    // 16 slots with changed input (8 head bytes each) and a full 253-byte mailbox each: 2 + 16 *
    // 261 = 4178 bytes would not fit. Slot 15's mailbox waits for the next frame.
    for (int s = 0; s < NET_SLOTS; ++s) {
        in_game({s});
        bytes input(8, uint8_t(s + 1));
        input[7] = 0;
        msg(uint32_t(100 + s), CMSG_INPUT, input);
        bytes rec{REC_CHAT, 251};
        rec.resize(253, uint8_t(s));
        msg(uint32_t(100 + s), CMSG_RECORDS, rec);
    }
    auto t1 = tick();
    ASSERT_EQ(t1.size(), 1u);
    EXPECT_EQ(t1[0].data.size(), 2u + 15 * 261 + 8);
    EXPECT_EQ(server_player_slots[15].mailbox_len.load(), 253);
    auto t2 = tick();
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t2[0].data.size(), 2u + 16 + 253);

    // Each slot's chunk went out exactly once, and every frame parses whole.
    std::vector<int> chunks(NET_SLOTS, 0);
    for (const auto* t : {&t1, &t2}) {
        const bytes body = frame_body((*t)[0]);
        frame_reader r(body.data(), body.size());
        frame_slot_entry e;
        int s = 0;
        while (r.next_slot(e)) {
            net_record_view rec;
            while (r.next_record(rec)) {
                ASSERT_EQ(rec.type, REC_CHAT);
                ASSERT_EQ(rec.length, 252u);
                EXPECT_EQ(rec.payload[1], s);
                ++chunks[s];
            }
            ++s;
        }
        EXPECT_FALSE(r.bad());
        EXPECT_EQ(s, NET_SLOTS);
    }
    EXPECT_EQ(chunks, std::vector<int>(NET_SLOTS, 1));
}

TEST_F(Server, BadRecordsAreDroppedAndCounted)
{
    bytes long_chat{REC_CHAT, 252};
    long_chat.resize(254, 'x');  // 254 bytes: over the limit
    struct {
        const char* label;
        bytes payload;
        bool good;
    } cases[] = {
        {"chat and an event", {REC_CHAT, 1, 'x', 18, 1, 2, 3, 4}, true},
        {"unknown type", {REC_CHAT, 1, 'x', 5}, false},
        {"type 127", {127}, false},
        {"type over 127", {0x90, 1}, false},
        {"event cut short", {16, 1, 2, 3}, false},
        {"chat count past the end", {REC_CHAT, 4, 'a', 'b'}, false},
        {"chunk without its count", {REC_SNAPSHOT_CHUNK}, false},
        {"over 253 bytes", long_chat, false},
    };
    for (const auto& c : cases) {
        for (uint8_t kind : {CMSG_RECORDS, CMSG_SNAPSHOT_END}) {
            SetUp();
            in_game({0});
            msg(100, kind, c.payload);
            EXPECT_EQ(server_bad_messages.load(), c.good ? 0u : 1u) << c.label;
            EXPECT_EQ(server_player_slots[0].mailbox_len.load(), c.good ? c.payload.size() : 0u) << c.label;
        }
    }
}

TEST_F(Server, JoinFieldsAreChecked)
{
    struct {
        const char* label;
        bytes payload;
        bool accepted;
        int32_t level;       // server_level_id afterwards (the host's is 4)
        const char* name;    // the slot's name afterwards
    } cases[] = {
        {"level 127 keeps the host's", cat({15, 2, LEVEL_NONE}, name_bytes("BOB")), true, 4, "BOB"},
        {"level named", {0, 1, 23}, true, 23, ""},
        {"long name cut to 15", cat({1, 1, LEVEL_NONE}, name_bytes("ABCDEFGHIJKLMNOPQRST")), true, 4, "ABCDEFGHIJKLMNO"},
        {"zero byte ends the name", {1, 1, LEVEL_NONE, 'A', 0, 'B'}, true, 4, "A"},
        {"colour 16", {16, 1, LEVEL_NONE, 'A'}, false, 4, ""},
        {"ship code 0", {1, 0, LEVEL_NONE}, false, 4, ""},
        {"ship code 3", {1, 3, LEVEL_NONE}, false, 4, ""},
        {"level 24", {1, 1, 24}, false, 4, ""},
        {"level 200", {1, 1, 200}, false, 4, ""},
        {"two bytes", {1, 1}, false, 4, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        server_level_id = 4;
        created(9);
        msg(9, CMSG_JOIN, c.payload);
        EXPECT_EQ(server_join_state.load(), c.accepted ? SERVER_JOIN_ACCEPTED : SERVER_JOIN_IDLE) << c.label;
        EXPECT_EQ(server_bad_messages.load(), c.accepted ? 0u : 1u) << c.label;
        EXPECT_EQ(server_level_id.load(), c.level) << c.label;
        EXPECT_STREQ(server_player_slots[0].name, c.name) << c.label;
        if (c.accepted) {
            EXPECT_EQ(server_player_slots[0].colour, c.payload[0]) << c.label;
            EXPECT_EQ(server_player_slots[0].ship_code, c.payload[1]) << c.label;
        }
    }
}

TEST_F(Server, JoinsDoNotOverlapAndLateRepeatsAreIgnored)
{
    join_first(101, {1, 1, LEVEL_NONE, 'A'});
    created(202);
    created(303);
    msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
    msg(303, CMSG_JOIN, {3, 1, LEVEL_NONE, 'C'});  // another join is under way
    EXPECT_EQ(joining_slot.load(), 1);
    auto t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].player, 202u);
    // The joiner's repeat before READY is answered again (its accept may have been lost).
    msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
    t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_ACCEPT, 0, 15}));
    msg(202, CMSG_READY);
    tick();
    ASSERT_EQ(server_join_state.load(), SERVER_JOIN_SNAPSHOT);
    // After READY a late JOIN must not restart the join; nor may an in-game player's.
    msg(202, CMSG_JOIN, {2, 1, LEVEL_NONE, 'B'});
    msg(101, CMSG_JOIN, {1, 1, LEVEL_NONE, 'A'});
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_SNAPSHOT);
    EXPECT_EQ(joining_slot.load(), 1);
}

TEST_F(Server, MissingClientNumbersAreRequested)
{
    created(7);
    server_receive(7, net_code(CMSG_KEEPALIVE, 0), nullptr, 0);
    server_receive(7, net_code(CMSG_KEEPALIVE, 3), nullptr, 0);  // 1 and 2 missing
    auto t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].player, 7u);
    EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_RESEND_REQ, 1, 2}));
    EXPECT_TRUE(server_missing_ring.empty());
}

TEST_F(Server, ResendRequestRunsTable)
{
    struct entry {
        uint8_t n;
        uint32_t player;
    };
    struct {
        const char* label;
        std::vector<entry> ring;
        std::vector<sent_message> requests;
    } cases[] = {
        {"one player", {{4, 11}, {5, 11}}, {{11, {0x7f, 3, 4, 5}}}},
        {"voided entries are skipped", {{4, 0}, {5, 11}, {6, 0}, {7, 11}}, {{11, {0x7f, 3, 5, 7}}}},
        {"five runs, the fifth with its first number",
         {{1, 11}, {2, 11}, {3, 12}, {4, 11}, {5, 13}, {6, 14}, {7, 14}, {8, 15}},
         {{11, {0x7f, 3, 1, 2}}, {12, {0x7f, 3, 3}}, {11, {0x7f, 3, 4}}, {13, {0x7f, 3, 5}}, {14, {0x7f, 3, 6}}}},
    };
    for (const auto& c : cases) {
        SetUp();
        for (const auto& e : c.ring)
            ASSERT_TRUE(server_missing_ring.push(e.n, e.player));
        auto t = tick();
        ASSERT_EQ(t.size(), c.requests.size() + 1) << c.label;
        for (size_t i = 0; i < c.requests.size(); ++i) {
            EXPECT_EQ(t[i].player, c.requests[i].player) << c.label << " " << i;
            EXPECT_EQ(t[i].data, c.requests[i].data) << c.label << " " << i;
        }
        EXPECT_TRUE(server_missing_ring.empty()) << c.label;
    }
}

TEST_F(Server, ResendRequestsAreServedFiveATick)
{
    for (int i = 0; i < 10; ++i)
        tick();  // empty frames 0-9 in the store
    created(7);
    msg(7, CMSG_RESEND_REQ, {2, 130, 3, 4, 5, 6, 8});
    EXPECT_EQ(server_bad_messages.load(), 1u);  // 130 is no number
    auto t = tick();
    ASSERT_EQ(t.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t[i].player, 7u);
        EXPECT_EQ(t[i].data, (bytes{uint8_t(0x80 | (2 + i)), SMSG_FRAME}));
    }
    EXPECT_TRUE(server_resend_ring.empty());
    // A player that leaves has its queued requests voided.
    msg(7, CMSG_RESEND_REQ, {2, 3});
    destroyed(7);
    t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].data[1], SMSG_PLAYER_LEFT);
}

TEST_F(Server, SecondTickWhileOneRunsDoesNothing)
{
    server_tick_depth = 1;
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(server_tick_depth.load(), 1);
    EXPECT_EQ(server_tick_count.load(), 0u);
    server_tick_depth = 0;
    EXPECT_EQ(tick().size(), 1u);
}

TEST_F(Server, SessionEventsTakeAndFreeSlots)
{
    created(0);  // id 0 names nobody
    EXPECT_EQ(server_bad_messages.load(), 1u);
    created(5);
    created(5);  // a repeated event keeps the one slot
    created(6);
    EXPECT_EQ(slot(5), 0);
    EXPECT_EQ(slot(6), 1);
    destroyed(5);
    // Slot 0 is not free until the tick has freed it: a new player takes slot 2.
    created(7);
    EXPECT_EQ(slot(7), 2);
    tick();
    created(8);
    EXPECT_EQ(slot(8), 0);
}

TEST_F(Server, RecordsOfASlotNotInTheGameDoNotWait)
{
    created(5);
    msg(5, CMSG_RECORDS, {REC_CHAT, 1, 'a'});
    EXPECT_EQ(server_player_slots[0].mailbox_len.load(), 3);
    msg(5, CMSG_RECORDS, {REC_CHAT, 1, 'b'});  // busy, and no frame empties it
    EXPECT_EQ(server_bad_messages.load(), 1u);
    EXPECT_EQ(server_player_slots[0].mailbox[2], 'a');
}

// The receive thread hands 300 record messages to one slot's mailbox while the timer thread ticks:
// every record reaches the frames once and in order.
TEST_F(Server, MailboxHandOverBetweenThreads)
{
    in_game({0, 1});
    constexpr int COUNT = 300;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int i = 0; i < COUNT; ++i) {
            // The other slot's input and bad records come first, so that only the mailbox's
            // length orders the record bytes.
            msg(101, CMSG_INPUT, {uint8_t(i), 0, 0, 0, 0, 0, 0, 0});
            msg(101, CMSG_RECORDS, {16, uint8_t(i)});  // bad: cut event, never waits
            msg(100, CMSG_RECORDS, {REC_CHAT, 2, uint8_t(i & 0xff), uint8_t(i >> 8)});
        }
        done = true;
    });
    std::vector<int> seen;
    for (int spins = 0; spins < 2000000 && (seen.size() < size_t(COUNT)); ++spins) {
        for (const auto& m : tick()) {
            if (m.data[1] != SMSG_FRAME)
                continue;
            const bytes body = frame_body(m);
            frame_reader r(body.data(), body.size());
            frame_slot_entry e;
            int s = 0;
            while (r.next_slot(e)) {
                net_record_view rec;
                while (r.next_record(rec)) {
                    EXPECT_EQ(s, 0);
                    if (rec.type == REC_CHAT && rec.length == 3)
                        seen.push_back(rec.payload[1] | rec.payload[2] << 8);
                }
                ++s;
            }
            EXPECT_FALSE(r.bad());
            EXPECT_EQ(s, 2);
        }
        if (done && seen.size() < size_t(COUNT) && server_player_slots[0].mailbox_len.load() == 0)
            break;
    }
    receiver.join();
    std::vector<int> expected;
    for (int i = 0; i < COUNT; ++i)
        expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(server_bad_messages.load(), uint32_t(COUNT));
    EXPECT_EQ(slot_input_byte(server_player_slots[1].input.load(), 0), uint8_t(COUNT - 1));
}

// Three players join one after another, every client message coming from a receive thread as
// the transport delivers them while the timer thread ticks: the first is welcomed, the others get
// their snapshot from slot 0, and all end in the game with their names.
TEST_F(Server, JoinsAcrossThreads)
{
    constexpr int PLAYERS = 3;
    std::atomic<uint32_t> accepted{0}, placed{0}, announced{0};
    std::atomic<int> snapshots_asked{0};
    std::atomic<bool> stop{false};
    auto wait_for = [&](auto ready) {
        while (!ready() && !stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread receiver([&] {
        for (int k = 0; k < PLAYERS && !stop; ++k) {
            const uint32_t id = uint32_t(11 + k);
            created(id);
            while (!(accepted & 1u << k) && !stop) {
                msg(id, CMSG_JOIN, {uint8_t(k), 1, LEVEL_NONE, 'P', uint8_t('0' + k)});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (!(placed & 1u << k) && !stop) {
                msg(id, CMSG_READY);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (k > 0) {
                wait_for([&] { return snapshots_asked.load() == k; });
                msg(11, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 1, uint8_t(k), REC_SNAPSHOT_CHUNK, 0});
            }
            wait_for([&] { return (announced & 1u << k) != 0; });
        }
    });
    for (int ticks = 0; ticks < 20000 && announced != (1u << PLAYERS) - 1; ++ticks) {
        for (const auto& m : tick()) {
            switch (m.data[1]) {
            case SMSG_ACCEPT:
                accepted |= 1u << (m.player - 11);
                break;
            case SMSG_WELCOME:
            case SMSG_PLAYER_MASK:
                placed |= 1u << m.data[m.data[1] == SMSG_WELCOME ? 3 : 5];
                break;
            case SMSG_SNAPSHOT_REQ:
                EXPECT_EQ(m.data[3], 0);
                ++snapshots_asked;
                break;
            case SMSG_PLAYER_JOINED:
                announced |= 1u << m.data[3];
                EXPECT_EQ(bytes(m.data.begin() + 6, m.data.end()), (bytes{'P', uint8_t('0' + m.data[3])}));
                break;
            default:
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    receiver.join();
    EXPECT_EQ(announced.load(), 7u);
    EXPECT_EQ(snapshots_asked.load(), 2);
    EXPECT_EQ(player_mask_build(), 0x0007);
    EXPECT_EQ(server_join_state.load(), SERVER_JOIN_IDLE);
    EXPECT_EQ(server_bad_messages.load(), 0u);
}
