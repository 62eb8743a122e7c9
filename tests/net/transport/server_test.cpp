// The host: joins side by side as the messages on the wire show them, drops, resend requests and
// resends, byte-exact frames, the checks of what clients send, the world-hash check and the fresh
// worlds it sends, goodbyes both ways, and the mailbox hand-over between the receive thread and
// the tick.
#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/server.h"
#include "platform/clock.h"
#include "platform/net_timeouts.h"
#include "sim/sim_step.h"
#include "system/bytes.h"
#include "transport_fixture.h"
#include "net/transport/desync_report.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint8_t V = MD_PROTOCOL_VERSION;

struct sent_message {
    uint32_t player;  // 0: to all
    bytes data;       // as on the wire (a sequenced message with its round)
};
std::vector<sent_message> sent;

void server_tx(uint32_t p, const uint8_t* m, uint32_t n) { sent.push_back({p, bytes(m, m + n)}); }

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes name_bytes(const char* s) { return bytes(s, s + std::char_traits<char>::length(s)); }

bool sequenced(const sent_message& m) { return m.data[0] != SEQ_UNSEQUENCED; }
uint8_t kind(const sent_message& m) { return m.data[1]; }
// The kind and payload, without the header's number and a sequenced message's round.
bytes kind_and_body(const sent_message& m)
{
    bytes b{m.data[1]};
    b.insert(b.end(), m.data.begin() + (sequenced(m) ? 4 : 2), m.data.end());
    return b;
}
// The wire bytes of the host's n-th reliable message (its number and round).
bytes reliable(uint32_t n, bytes kind_body)
{
    bytes b{uint8_t(n % SEQ_COUNT), kind_body[0], uint8_t(n / SEQ_COUNT), uint8_t(n / SEQ_COUNT >> 8)};
    b.insert(b.end(), kind_body.begin() + 1, kind_body.end());
    return b;
}

// A JOIN's payload: colour, ship code, level, version, the rules (no time limit, no kill limit, no
// team play), name.
bytes join_payload(uint8_t colour, uint8_t ship, uint8_t level, const char* name, uint8_t version = V)
{
    return cat({colour, ship, level, version, 0, 0, 0, 0, 0, 0, 0, 0, 0}, name_bytes(name));
}

class Server : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        server_state_reset();
        sent.clear();
        notes.clear();
        net_transport_io.server_transmit = server_tx;
        server_handlers_install();
        server_player_note = [](uint32_t p, int32_t s, uint8_t what, uint32_t detail) {
            notes.push_back({p, s, what, detail});
        };
        time_limit_ticks = 0;
        kill_limit = 0;
    }
    void TearDown() override
    {
        server_state_reset();
        server_player_note = nullptr;
        TransportTest::TearDown();
        time_limit_ticks = 0;
        kill_limit = 0;
    }

    struct note_entry {
        uint32_t player;
        int32_t slot;
        uint8_t what;
        uint32_t detail;
    };
    static inline std::vector<note_entry> notes;

    // Session events go through the reliable layer's entry, as the transport delivers them.
    static void created(uint32_t p) { server_receive(p, NET_EVENT_JOINED, nullptr, 0); }
    static void destroyed(uint32_t p) { server_receive(p, NET_EVENT_LEFT, nullptr, 0); }
    // One in-order client message.
    static void msg(uint32_t p, uint8_t k, const bytes& payload = {})
    {
        server_handle_message(p, net_code(k, SEQ_UNSEQUENCED), payload.data(), uint32_t(payload.size()));
    }
    static std::vector<sent_message> tick()
    {
        sent.clear();
        server_tick();
        return std::move(sent);
    }
    static int32_t slot(uint32_t p) { return player_slot_find(p); }
    static int32_t state_of(uint32_t p) { return slot_join_state[slot(p)].load(); }
    // The messages of one kind a tick sent.
    static std::vector<sent_message> of_kind(const std::vector<sent_message>& t, uint8_t k)
    {
        std::vector<sent_message> out;
        for (const auto& m : t)
            if (kind(m) == k)
                out.push_back(m);
        return out;
    }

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
        ASSERT_EQ(state_of(p), SERVER_JOIN_IDLE);
    }
    // Slots put straight into the game with ids 100 + slot (frame tests).
    static void in_game(std::initializer_list<int> slots)
    {
        for (int s : slots) {
            server_player_slots[s].id = uint32_t(100 + s);
            server_player_slots[s].in_game = 1;
        }
    }
    // The little-endian bytes of a player's session proof (as its accept handed it out).
    static bytes proof(uint32_t p)
    {
        const uint64_t v = server_slot_proof(slot(p));
        bytes b;
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(v >> 8 * i));
        return b;
    }
    // A goodbye (left by choice) and a request for the world, with the player's proof.
    static void leave(uint32_t p) { msg(p, CMSG_LEAVE, cat({NET_END_LEAVE_TAKEN}, proof(p))); }
    static void ask_world(uint32_t p) { msg(p, CMSG_RESYNC_REQ, proof(p)); }
    // Ticks until the world has reached `frame` (reports of later frames are out of bounds).
    static void reach(uint32_t frame)
    {
        uint32_t now = 0;
        while (!server_present_frame(&now) || int32_t(now - frame) < 0) {
            // The players are heard meanwhile (a silent one would be dropped).
            for (const server_player_slot& ps : server_player_slots)
                if (const uint32_t id = ps.id.load())
                    server_receive(id, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
            tick();
        }
    }
    // A hash report of a player: generation 0, one (frame, hash) entry.
    static void report(uint32_t p, uint32_t frame, uint64_t hash, uint8_t generation = 0)
    {
        // u8 generation, the proof, u32 frame, u64 hash, low bytes first.
        bytes b = cat({generation}, proof(p));
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(frame >> 8 * i));
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(hash >> 8 * i));
        msg(p, CMSG_HASH, b);
    }
};

// The body of a frame sent to all (checked to be one).
bytes frame_body(const sent_message& m)
{
    EXPECT_EQ(m.player, 0u);
    EXPECT_GE(m.data.size(), 4u);
    EXPECT_EQ(m.data[1], SMSG_FRAME);
    return bytes(m.data.begin() + 4, m.data.end());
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
    msg(101, CMSG_JOIN, join_payload(3, 1, LEVEL_NONE, "ALPHA"));
    EXPECT_EQ(state_of(101), SERVER_JOIN_ACCEPTED);

    // The accept (level 127 keeps the host's level; the version; the slot) and an empty frame,
    // number 0.
    auto t1 = tick();
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0].player, 101u);
    EXPECT_EQ(t1[0].data, cat({0x7f, SMSG_ACCEPT, 5, V, 0}, proof(101)));
    EXPECT_EQ(t1[1].player, 0u);
    EXPECT_EQ(t1[1].data, reliable(0, {SMSG_FRAME}));

    msg(101, CMSG_READY);
    EXPECT_EQ(state_of(101), SERVER_JOIN_READY_SEEN);
    // READY -> placed: WELCOME (position 1, slot 0, limits little-endian) and no frame.
    auto t2 = tick();
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t2[0].data, reliable(1, {SMSG_WELCOME, 1, 0, 0x04, 0x03, 0x02, 0x01, 7, 0, 0, 0}));
    EXPECT_EQ(frame_position.load(), 1);
    EXPECT_EQ(server_tick_count.load(), 1u);

    // The next tick announces and sends a frame with every byte of the new slot.
    auto t3 = tick();
    ASSERT_EQ(t3.size(), 2u);
    EXPECT_EQ(t3[0].data, reliable(2, cat({SMSG_PLAYER_JOINED, 1, 0, 3, 1}, name_bytes("ALPHA"))));
    EXPECT_EQ(t3[1].data, reliable(3, {SMSG_FRAME, 0xff, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state_of(101), SERVER_JOIN_IDLE);
    EXPECT_EQ(frame_position.load(), 2);
    EXPECT_EQ(server_bad_messages.load(), 0u);
}

TEST_F(Server, SecondPlayerGetsSnapshotFromTheLongestPlayingThenAnnounce)
{
    created(50);  // slot 0: connected, never joins
    join_first(101, join_payload(3, 1, LEVEL_NONE, "A"));
    ASSERT_EQ(slot(101), 1);
    msg(101, CMSG_INPUT, {1, 2, 3, 4, 5, 6, 7, 0});
    tick();

    created(202);
    ASSERT_EQ(slot(202), 2);
    msg(202, CMSG_JOIN, join_payload(5, 2, 9, "BO"));  // names level 9
    auto t1 = tick();
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0].data, cat({0x7f, SMSG_ACCEPT, 0, V, 2}, proof(202)));
    EXPECT_EQ(frame_body(t1[1]), (bytes{0x80}));

    msg(202, CMSG_READY);
    const uint8_t pos = frame_position.load();
    auto t2 = tick();
    ASSERT_EQ(t2.size(), 3u);
    EXPECT_EQ(kind_and_body(t2[0]), (bytes{SMSG_SNAPSHOT_REQ, pos, 1}));
    EXPECT_EQ(kind_and_body(t2[1]), (bytes{SMSG_PLAYER_MASK, 0x02, 0x00, pos, 2}));
    EXPECT_EQ(frame_body(t2[2]), (bytes{0xff, 1, 2, 3, 4, 5, 6, 7}));  // every byte again
    EXPECT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
    EXPECT_EQ(snapshot_donor_slot.load(), 1);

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
    EXPECT_EQ(kind_and_body(t4[0]), (bytes{SMSG_PLAYER_JOINED, pos4, 2, 5, 2, 'B', 'O'}));
    EXPECT_EQ(frame_body(t4[1]), (bytes{0xff, 1, 2, 3, 4, 5, 6, 7, 0xff, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state_of(202), SERVER_JOIN_IDLE);
    EXPECT_EQ(snapshot_donor_slot.load(), -1);
    EXPECT_EQ(player_mask_build(), 0x0006);
    EXPECT_EQ(server_level_id.load(), 0);  // a player is in the game: the level stays
}

TEST_F(Server, AJoinNamesTheLevelOnlyWhileNobodyPlaysNoJoinTookItAndTheHostLeftItOpen)
{
    const struct {
        const char* name;
        bool fixed, someone_plays, another_joined_first;
        uint8_t named, accepted;
    } cases[] = {
        {"open, empty game", false, false, false, 9, 9},
        {"open, no level named", false, false, false, LEVEL_NONE, 4},
        {"fixed by the host", true, false, false, 9, 4},
        {"someone plays", false, true, false, 9, 4},
        {"another joiner named its level first", false, false, true, 9, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_state_reset();
        server_level_id = 4;
        server_level_fixed = c.fixed;
        if (c.someone_plays)
            in_game({5});
        if (c.another_joined_first) {
            created(303);
            msg(303, CMSG_JOIN, join_payload(1, 1, 7, "FIRST"));
        }
        created(202);
        msg(202, CMSG_JOIN, join_payload(2, 1, c.named, "B"));
        const auto accepts = of_kind(tick(), SMSG_ACCEPT);
        ASSERT_GE(accepts.size(), 1u);
        for (const auto& a : accepts)
            EXPECT_EQ(a.data[2], c.accepted) << "every joiner gets the one level";
    }
}

TEST_F(Server, NoFreeSlotIsRefusedWithItsReason)
{
    for (uint32_t p = 1; p <= NET_SLOTS; ++p)
        created(p);
    created(17);
    EXPECT_EQ(slot(17), -1);
    auto t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].player, 17u);
    EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_REFUSE, NET_END_NO_SLOT, V}));
    // Its JOIN, repeated, is refused again and starts no join.
    msg(17, CMSG_JOIN, join_payload(0, 1, LEVEL_NONE, "X"));
    t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].data, (bytes{0x7f, SMSG_REFUSE, NET_END_NO_SLOT, V}));
    // Leaving before the tick withdraws a pending refusal.
    msg(17, CMSG_JOIN, join_payload(0, 1, LEVEL_NONE, "X"));
    destroyed(17);
    EXPECT_EQ(tick().size(), 1u);
}

// A joiner of another protocol version is refused naming the host's, whether or not it holds a
// slot; the console notes its version.
TEST_F(Server, AJoinOfAnotherVersionIsRefused)
{
    created(9);
    msg(9, CMSG_JOIN, join_payload(1, 1, LEVEL_NONE, "OLD", V + 1));
    const auto t = tick();
    const auto refusals = of_kind(t, SMSG_REFUSE);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].player, 9u);
    EXPECT_EQ(refusals[0].data, (bytes{0x7f, SMSG_REFUSE, NET_END_VERSION, V}));
    EXPECT_TRUE(of_kind(t, SMSG_ACCEPT).empty());
    EXPECT_EQ(slot(9), -1) << "its slot is freed";
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0].what, NOTE_REFUSED_VERSION);
    EXPECT_EQ(notes[0].detail, uint32_t(V + 1));
}

TEST_F(Server, JoinerLeavingMidJoinFreesItsSlot)
{
    enum { AFTER_JOIN, AFTER_READY, DURING_SNAPSHOT };
    for (int when : {AFTER_JOIN, AFTER_READY, DURING_SNAPSHOT}) {
        SetUp();
        join_first(101, join_payload(1, 1, LEVEL_NONE, "A"));
        created(202);
        msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "B"));
        if (when != AFTER_JOIN)
            msg(202, CMSG_READY);
        if (when == DURING_SNAPSHOT) {
            tick();
            tick();
            ASSERT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
        }
        destroyed(202);
        const uint8_t pos = frame_position.load();
        auto t = tick();
        ASSERT_EQ(of_kind(t, SMSG_PLAYER_LEFT).size(), 1u) << when;
        EXPECT_EQ(kind_and_body(of_kind(t, SMSG_PLAYER_LEFT)[0]), (bytes{SMSG_PLAYER_LEFT, pos, 1})) << when;
        EXPECT_TRUE(of_kind(t, SMSG_ACCEPT).empty()) << when << ": no accept for the departed player";
        EXPECT_EQ(slot_join_state[1].load(), SERVER_JOIN_IDLE) << when;
        // The next player can join.
        created(303);
        EXPECT_EQ(slot(303), 1) << when;
        msg(303, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "C"));
        EXPECT_EQ(state_of(303), SERVER_JOIN_ACCEPTED) << when;
    }
}

// A donor that leaves mid-snapshot is replaced: by another player in the game (a new snapshot
// request and placement), or, with none left, the joiner starts a fresh world.
TEST_F(Server, DonorLeavingMidSnapshotPlacesTheJoinerAgain)
{
    for (bool another_player : {true, false}) {
        SCOPED_TRACE(another_player ? "another player is in the game" : "nobody else is");
        SetUp();
        join_first(101, join_payload(1, 1, LEVEL_NONE, "A"));
        if (another_player) {
            created(102);
            msg(102, CMSG_JOIN, join_payload(1, 1, LEVEL_NONE, "A2"));
            msg(102, CMSG_READY);
            tick();
            tick();
            msg(101, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
            tick();
            tick();
            ASSERT_TRUE(server_player_slots[slot(102)].in_game.load());
        }
        created(202);
        msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "B"));
        msg(202, CMSG_READY);
        tick();
        tick();
        ASSERT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
        ASSERT_EQ(snapshot_donor_slot.load(), 0);
        destroyed(101);
        const auto t = tick();
        std::vector<uint8_t> left;
        for (const auto& m : of_kind(t, SMSG_PLAYER_LEFT))
            left.push_back(m.data[5]);
        EXPECT_EQ(left, std::vector<uint8_t>{0}) << "only the donor leaves";
        if (another_player) {
            ASSERT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ).size(), 1u);
            EXPECT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ)[0].data[5], slot(102));
            ASSERT_EQ(of_kind(t, SMSG_PLAYER_MASK).size(), 1u);
            EXPECT_EQ(of_kind(t, SMSG_PLAYER_MASK)[0].data[7], slot(202));
            EXPECT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
        } else {
            ASSERT_EQ(of_kind(t, SMSG_WELCOME).size(), 1u);
            EXPECT_EQ(of_kind(t, SMSG_WELCOME)[0].data[5], slot(202));
            EXPECT_EQ(state_of(202), SERVER_JOIN_ANNOUNCE);
        }
    }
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
    // Each goes 91 ticks after the last it was heard of (slot 0: its creation), not before; each
    // is told why, first before its leave goes to everyone.
    std::vector<std::pair<uint32_t, uint8_t>> left;  // (tick, slot)
    std::vector<uint32_t> told;
    while (server_tick_count.load() < 130) {
        const uint32_t at = server_tick_count.load();
        std::vector<uint32_t> told_now;
        for (const auto& m : tick()) {
            if (kind(m) == SMSG_PLAYER_LEFT) {
                left.push_back({at, m.data[5]});
                told.insert(told.end(), told_now.begin(), told_now.end());
                told_now.clear();
            }
            if (kind(m) == SMSG_BYE && m.data[2] == NET_END_SILENT)
                told_now.push_back(m.player);
        }
    }
    EXPECT_EQ(left, (std::vector<std::pair<uint32_t, uint8_t>>{{96, 0}, {111, 1}}));
    EXPECT_EQ(told, (std::vector<uint32_t>{7, 8}));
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
            if (refused_first && slots->empty() && m.player == 202 && kind(m) == SMSG_REFUSE)
                *refused_first = true;
            if (kind(m) == SMSG_PLAYER_LEFT)
                slots->push_back(m.data[5]);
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
    // donor's joiner is placed again: with no other player, it starts the world). A donor that
    // keeps sending a snapshot that does not end before the joiner's ring is full: the joiner is
    // refused, the donor stays. A third player's join is taken meanwhile. Slot 0 is in the game
    // (A), slot 1 the joiner (B).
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
        // The donor is given its world again as its own donor (nobody else is in the game), and is
        // dropped when it stalls again.
        {"no chunk", true, 0, 2 * net_timeout_ticks(net_timeouts.server_snapshot_gap_ms), {0}, false},
        {"chunks now and then, no end", true, int(net_timeout_ticks(net_timeouts.server_snapshot_gap_ms)) - 1, SERVER_SNAPSHOT_TICKS, {1}, true},
        {"a chunk every tick, no end", true, 1, SERVER_SNAPSHOT_TICKS, {1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_state_reset();
        join_first(101, join_payload(1, 1, LEVEL_NONE, "A"));
        created(202);
        created(303);
        msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "B"));
        if (c.ready)
            msg(202, CMSG_READY);
        tick();
        tick();
        ASSERT_EQ(state_of(202), c.ready ? SERVER_JOIN_SNAPSHOT : SERVER_JOIN_ACCEPTED);
        msg(303, CMSG_JOIN, join_payload(3, 1, LEVEL_NONE, "C"));
        EXPECT_EQ(state_of(303), SERVER_JOIN_ACCEPTED) << "a join is taken while another is under way";
        std::vector<uint8_t> left;
        bool refused_first = false;
        const int n = ticks_until_left(int(std::max(net_timeout_ticks(net_timeouts.server_ready_ms), SERVER_SNAPSHOT_TICKS)) + 20, [&](int i) {
            // Everyone keeps talking, so silence drops nobody; B repeats its JOIN (no READY case).
            for (uint32_t p : {101u, 202u, 303u})
                server_receive(p, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
            if (!c.ready)
                msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "B"));
            if (c.chunk_every > 0 && i % c.chunk_every == 0)
                msg(101, CMSG_RECORDS, {REC_SNAPSHOT_CHUNK, 1, 0xaa});
            msg(303, CMSG_JOIN, join_payload(3, 1, LEVEL_NONE, "C"));  // repeats: accepted again
        }, &left, &refused_first);
        EXPECT_GE(n, int(c.limit) - 2);
        EXPECT_LE(n, int(c.limit) + 3);
        EXPECT_EQ(left, c.dropped);
        EXPECT_EQ(refused_first, c.refused);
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

// During a snapshot only the donor's chunks go on to the players; another player's chunks are cut
// from its records (the rest kept), and nobody's chunks pass outside one.
TEST_F(Server, OnlyTheAskedDonorsChunksGoOut)
{
    in_game({0, 1});
    created(202);
    msg(202, CMSG_JOIN, join_payload(5, 2, LEVEL_NONE, "B"));
    tick();
    msg(202, CMSG_READY);
    tick();
    tick();
    ASSERT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
    ASSERT_EQ(snapshot_donor_slot.load(), 0);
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
    // 261 = 4178 bytes would not fit. Slot 15's mailbox waits for the next frame. (The mailboxes
    // are filled as the receive thread leaves them; the budgets their records pass have tests of
    // their own.)
    for (int s = 0; s < NET_SLOTS; ++s) {
        in_game({s});
        bytes input(8, uint8_t(s + 1));
        input[7] = 0;
        msg(uint32_t(100 + s), CMSG_INPUT, input);
        bytes rec{REC_CHAT, 251};
        rec.resize(253, uint8_t(s));
        std::memcpy(server_player_slots[s].mailbox, rec.data(), rec.size());
        server_player_slots[s].mailbox_len = uint16_t(rec.size());
    }
    auto t1 = tick();
    ASSERT_EQ(t1.size(), 1u);
    EXPECT_EQ(t1[0].data.size(), 4u + 15 * 261 + 8);
    EXPECT_EQ(server_player_slots[15].mailbox_len.load(), 253);
    auto t2 = tick();
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t2[0].data.size(), 4u + 16 + 253);

    // Each slot's record went out exactly once, and every frame parses whole.
    std::vector<int> records(NET_SLOTS, 0);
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
                ++records[s];
            }
            ++s;
        }
        EXPECT_FALSE(r.bad());
        EXPECT_EQ(s, NET_SLOTS);
    }
    EXPECT_EQ(records, std::vector<int>(NET_SLOTS, 1));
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
        for (uint8_t k : {CMSG_RECORDS, CMSG_SNAPSHOT_END}) {
            SetUp();
            in_game({0});
            msg(100, k, c.payload);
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
        {"level 127 keeps the host's", join_payload(15, 2, LEVEL_NONE, "BOB"), true, 4, "BOB"},
        {"level named", {0, 1, 23, V, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 23, ""},
        {"long name cut to 15", join_payload(1, 1, LEVEL_NONE, "ABCDEFGHIJKLMNOPQRST"), true, 4, "ABCDEFGHIJKLMNO"},
        {"zero byte ends the name", {1, 1, LEVEL_NONE, V, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 0, 'B'}, true, 4, "A"},
        {"colour 16", join_payload(16, 1, LEVEL_NONE, "A"), false, 4, ""},
        {"ship code 0", {1, 0, LEVEL_NONE, V, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 4, ""},
        {"ship code 3", {1, 3, LEVEL_NONE, V, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 4, ""},
        {"level 24", {1, 1, 24, V, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 4, ""},
        {"level 200", {1, 1, 200, V, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 4, ""},
        {"three bytes", {1, 1, LEVEL_NONE}, false, 4, ""},
        {"without its rules", {1, 1, LEVEL_NONE, V, 'A', 'B'}, false, 4, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        server_level_id = 4;
        created(9);
        msg(9, CMSG_JOIN, c.payload);
        EXPECT_EQ(slot_join_state[0].load(), c.accepted ? SERVER_JOIN_ACCEPTED : SERVER_JOIN_IDLE) << c.label;
        EXPECT_EQ(server_bad_messages.load(), c.accepted ? 0u : 1u) << c.label;
        EXPECT_EQ(server_level_id.load(), c.level) << c.label;
        EXPECT_STREQ(server_player_slots[0].name, c.name) << c.label;
        if (c.accepted) {
            EXPECT_EQ(server_player_slots[0].colour, c.payload[0]) << c.label;
            EXPECT_EQ(server_player_slots[0].ship_code, c.payload[1]) << c.label;
        }
    }
}

// Joins run side by side: every JOIN with a slot is accepted at once (each accept names its
// slot), the joiners ready together take one snapshot, and all are announced in one tick. A late
// repeat of a placed or playing player's JOIN changes nothing.
TEST_F(Server, JoinsSideBySide)
{
    join_first(101, join_payload(1, 1, LEVEL_NONE, "A"));
    for (uint32_t p : {202u, 303u, 404u})
        created(p);
    for (uint32_t p : {202u, 303u, 404u})
        msg(p, CMSG_JOIN, join_payload(uint8_t(p / 100), 1, LEVEL_NONE, "J"));
    auto accepts = of_kind(tick(), SMSG_ACCEPT);
    ASSERT_EQ(accepts.size(), 3u);
    for (const auto& a : accepts)
        EXPECT_EQ(a.data[4], slot(a.player)) << "the accept names the joiner's slot";
    // A repeat before READY is answered again (its accept may have been lost).
    msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "J"));
    EXPECT_EQ(of_kind(tick(), SMSG_ACCEPT).size(), 1u);
    for (uint32_t p : {202u, 303u, 404u})
        msg(p, CMSG_READY);
    const uint8_t pos = frame_position.load();
    auto t = tick();
    ASSERT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ).size(), 1u) << "one snapshot for all of them";
    const auto masks = of_kind(t, SMSG_PLAYER_MASK);
    ASSERT_EQ(masks.size(), 3u);
    for (size_t k = 0; k < masks.size(); ++k)
        EXPECT_EQ(kind_and_body(masks[k]), (bytes{SMSG_PLAYER_MASK, 0x01, 0x00, pos, uint8_t(k + 1)}));
    // Late JOINs of a placed or playing player change nothing.
    msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "J"));
    msg(101, CMSG_JOIN, join_payload(1, 1, LEVEL_NONE, "A"));
    EXPECT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
    EXPECT_TRUE(of_kind(tick(), SMSG_ACCEPT).empty());
    msg(101, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
    tick();
    t = tick();
    EXPECT_EQ(of_kind(t, SMSG_PLAYER_JOINED).size(), 3u);
    EXPECT_EQ(player_mask_build(), 0x000f);
}

// Ready joiners behind a snapshot under way wait for the next one, and are told so.
TEST_F(Server, JoinersBehindASnapshotAreToldToWait)
{
    join_first(101, join_payload(1, 1, LEVEL_NONE, "A"));
    created(202);
    msg(202, CMSG_JOIN, join_payload(2, 1, LEVEL_NONE, "B"));
    msg(202, CMSG_READY);
    tick();
    tick();
    ASSERT_EQ(state_of(202), SERVER_JOIN_SNAPSHOT);
    created(303);
    msg(303, CMSG_JOIN, join_payload(3, 1, LEVEL_NONE, "C"));
    tick();
    msg(303, CMSG_READY);
    int waits = 0;
    for (uint32_t k = 0; k < 2 * JOIN_WAIT_TICKS; ++k)
        for (const auto& m : of_kind(tick(), SMSG_JOIN_WAIT)) {
            EXPECT_EQ(m.player, 303u);
            EXPECT_EQ(m.data, (bytes{0x7f, SMSG_JOIN_WAIT, 1}));
            ++waits;
        }
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(state_of(303), SERVER_JOIN_PLACE);
    msg(101, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
    tick();
    const auto t = tick();  // B announced, C placed
    ASSERT_EQ(of_kind(t, SMSG_PLAYER_JOINED).size(), 1u);
    ASSERT_EQ(of_kind(t, SMSG_PLAYER_MASK).size(), 1u);
    EXPECT_EQ(of_kind(t, SMSG_PLAYER_MASK)[0].data[7], slot(303));
}

TEST_F(Server, MissingClientNumbersAreRequestedEveryTick)
{
    created(7);
    created(8);
    auto arrive = [](uint32_t p, uint32_t full) {
        const uint8_t round[2] = {uint8_t(full / SEQ_COUNT), 0};
        server_receive(p, net_code(CMSG_KEEPALIVE, uint8_t(full % SEQ_COUNT)), round, 2);
    };
    arrive(7, 0);
    arrive(7, 3);  // 1 and 2 missing
    for (uint32_t n = 0; n <= 118; ++n)
        arrive(8, n);
    arrive(8, 121);  // 119 and 0 of the next round missing
    for (int k = 0; k < 3; ++k) {
        const auto requests = of_kind(tick(), SMSG_RESEND_REQ);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].player, 7u);
        EXPECT_EQ(requests[0].data, (bytes{0x7f, SMSG_RESEND_REQ, 1, 2}));
        EXPECT_EQ(requests[1].player, 8u);
        EXPECT_EQ(requests[1].data, (bytes{0x7f, SMSG_RESEND_REQ, 119, 0}));
    }
    arrive(7, 1);
    arrive(7, 2);
    EXPECT_EQ(of_kind(tick(), SMSG_RESEND_REQ).size(), 1u);
}

TEST_F(Server, ResendRequestsAreServedUpToTheirLimitATick)
{
    for (uint32_t i = 0; i < 40; ++i)
        tick();  // empty frames 0-39 in the store
    created(7);
    bytes numbers;
    for (uint8_t n = 0; n < RESEND_REQUEST_MAX; ++n)
        numbers.push_back(n);
    msg(7, CMSG_RESEND_REQ, numbers);
    msg(7, CMSG_RESEND_REQ, {130, 35});
    EXPECT_EQ(server_bad_messages.load(), 1u);  // 130 is no number
    auto t = tick();
    std::vector<int> resent;
    for (const auto& m : t)
        if (m.player == 7u && kind(m) == SMSG_FRAME) {
            EXPECT_TRUE(m.data[0] & SEQ_RESEND_BIT);
            resent.push_back(m.data[0] & 0x7f);
        }
    ASSERT_EQ(resent.size(), size_t(RESEND_REQUEST_MAX));
    EXPECT_EQ(resent.front(), 0);
    EXPECT_EQ(resent.back(), int(RESEND_REQUEST_MAX) - 1);
    EXPECT_TRUE(server_resend_ring.empty());
    // A request for more numbers than one asks for is refused whole.
    msg(7, CMSG_RESEND_REQ, bytes(RESEND_REQUEST_MAX + 1, 1));
    EXPECT_EQ(server_bad_messages.load(), 2u);
    // A player that leaves has its queued requests voided.
    msg(7, CMSG_RESEND_REQ, {2, 3});
    destroyed(7);
    t = tick();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(kind(t[0]), SMSG_PLAYER_LEFT);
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

// A full table of players that send chat lines as fast as they can: the records that reach the
// frames (what a bystander downloads) stay within the shared budget, whatever the number of
// senders; one sender alone stays within its own.
TEST_F(Server, RecordsOfAFullTableShareOneBudget)
{
    constexpr uint32_t SECONDS = 30;
    for (int senders : {1, 15}) {
        SCOPED_TRACE(senders);
        SetUp();
        for (int s = 0; s <= senders; ++s)
            in_game({s});
        uint64_t record_bytes = 0;
        bytes line{REC_CHAT, 64};
        line.resize(66, 'x');
        for (uint32_t k = 0; k < SECONDS * 10; ++k) {
            for (int s = 1; s <= senders; ++s)  // a whole line a tick each (the mailbox holds one)
                msg(uint32_t(100 + s), CMSG_RECORDS, line);
            for (const auto& m : tick())
                if (kind(m) == SMSG_FRAME)
                    record_bytes += m.data.size() - 4 - uint32_t(senders + 1);  // less the mask bytes
        }
        const double per_second = double(record_bytes) / SECONDS;
        const double bound = senders == 1 ? RECORD_RATE_BYTES : RECORD_SHARED_RATE_BYTES;
        EXPECT_LE(per_second, bound * 1.0 + (senders == 1 ? RECORD_BURST_BYTES : RECORD_SHARED_BURST_BYTES) / double(SECONDS));
        EXPECT_GE(per_second, bound * 0.8) << "the budget is used";
        EXPECT_GT(server_records_limited.load(), 0u);
    }
}

// Game events of a full table pass on each player's own budget: the shared one is for chat lines.
TEST_F(Server, GameEventsOfAFullTableAreNotTakenByTheChatBudget)
{
    for (int s = 0; s <= 15; ++s)
        in_game({s});
    uint32_t events = 0;
    const bytes event{18, 1, 2, 3, 4};  // 50 bytes a second each, 750 in all
    for (uint32_t k = 0; k < 100; ++k) {
        for (int s = 1; s <= 15; ++s)
            msg(uint32_t(100 + s), CMSG_RECORDS, event);
        for (const auto& m : tick())
            if (kind(m) == SMSG_FRAME)
                for (size_t i = 0; i + event.size() <= m.data.size(); ++i)
                    events += std::equal(event.begin(), event.end(), m.data.begin() + long(i));
    }
    EXPECT_EQ(server_records_limited.load(), 0u);
    EXPECT_GE(events, 15u * 99u) << "every player's events reach the frames";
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
            if (kind(m) != SMSG_FRAME)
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
    // The budgets drop records of a sender past them; the ones that pass keep their order.
    ASSERT_GT(seen.size(), 50u);
    for (size_t k = 1; k < seen.size(); ++k)
        EXPECT_LT(seen[k - 1], seen[k]);
    EXPECT_EQ(seen.size() + server_records_limited.load(), size_t(COUNT));
    EXPECT_EQ(server_bad_messages.load(), uint32_t(COUNT));
    EXPECT_EQ(slot_input_byte(server_player_slots[1].input.load(), 0), uint8_t(COUNT - 1));
}

// Three players join, every client message coming from a receive thread as the transport
// delivers them while the timer thread ticks: the first is welcomed, the others get their world
// from slot 0, and all end in the game with their names.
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
                msg(id, CMSG_JOIN, {uint8_t(k), 1, LEVEL_NONE, V, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'P', uint8_t('0' + k)});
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
            const bytes b = kind_and_body(m);
            switch (b[0]) {
            case SMSG_ACCEPT:
                accepted |= 1u << (m.player - 11);
                break;
            case SMSG_WELCOME:
            case SMSG_PLAYER_MASK:
                placed |= 1u << b[b[0] == SMSG_WELCOME ? 2 : 4];
                break;
            case SMSG_SNAPSHOT_REQ:
                EXPECT_EQ(b[2], 0);
                ++snapshots_asked;
                break;
            case SMSG_PLAYER_JOINED:
                announced |= 1u << b[2];
                EXPECT_EQ(bytes(b.begin() + 5, b.end()), (bytes{'P', uint8_t('0' + b[2])}));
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
    EXPECT_EQ(server_bad_messages.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The world-hash check and fresh worlds.

namespace {
// Players 100 + slot in the game, in join order by slot (the lowest slot longest).
void players_in_game(std::initializer_list<int> slots)
{
    for (int s : slots) {
        const uint32_t p = uint32_t(100 + s);
        server_receive(p, NET_EVENT_JOINED, nullptr, 0);
        const bytes j = join_payload(uint8_t(s), 1, LEVEL_NONE, "P");
        server_handle_message(p, net_code(CMSG_JOIN, SEQ_UNSEQUENCED), j.data(), uint32_t(j.size()));
        server_tick();
        server_handle_message(p, net_code(CMSG_READY, SEQ_UNSEQUENCED), nullptr, 0);
        server_tick();
        server_tick();
        if (snapshot_donor_slot.load() == DONOR_HOST) {
            // The host's own world: its image goes in the frames' host records.
            const bytes image(600, 0x5a);
            EXPECT_TRUE(server_host_snapshot(image.data(), uint32_t(image.size())));
            for (int k = 0; k < 4 && snapshot_donor_slot.load() >= 0; ++k)
                server_tick();
            server_tick();
        } else if (snapshot_donor_slot.load() >= 0) {
            const uint32_t donor = server_player_slots[snapshot_donor_slot.load()].id.load();
            const bytes end{REC_SNAPSHOT_CHUNK, 0};
            server_handle_message(donor, net_code(CMSG_SNAPSHOT_END, SEQ_UNSEQUENCED), end.data(), 2);
            server_tick();
            server_tick();
        }
    }
}
} // namespace

// The player whose hash differs from the others' gets the world again, from a player whose hash
// agrees: a snapshot request, SMSG_RESYNC (its slot, the donor, the players' mask), and
// SMSG_RESTART naming the resync's full number; the console names the first differing frame.
TEST_F(Server, APlayerOutOfStepGetsItsWorldAgain)
{
    struct hash_case {
        const char* label;
        std::vector<uint64_t> hashes;  // by slot 0..n-1
        int resynced;                  // -1 none
        int donor;
    };
    const hash_case cases[] = {
        {"all agree", {7, 7, 7}, -1, -1},
        {"one of three differs", {7, 9, 7}, 1, 0},
        {"the longest-playing differs from two", {9, 7, 7}, 0, 1},
        {"a tie: the group of the longest-playing is right", {7, 9}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        std::vector<int> slots;
        for (size_t s = 0; s < c.hashes.size(); ++s)
            slots.push_back(int(s));
        for (int s : slots)
            players_in_game({s});
        reach(44);
        notes.clear();
        for (int s : slots)
            report(uint32_t(100 + s), 40, c.hashes[size_t(s)]);
        const uint32_t resync_number = server_next_full() + 1;  // after the snapshot request
        const uint8_t pos = frame_position.load();
        const auto t = tick();
        const auto resyncs = of_kind(t, SMSG_RESYNC);
        if (c.resynced < 0) {
            EXPECT_TRUE(resyncs.empty());
            EXPECT_EQ(server_desyncs.load(), 0u);
            continue;
        }
        ASSERT_EQ(resyncs.size(), 1u);
        const uint16_t mask = uint16_t((1u << c.hashes.size()) - 1);
        EXPECT_EQ(kind_and_body(resyncs[0]),
                  (bytes{SMSG_RESYNC, pos, uint8_t(c.resynced), uint8_t(c.donor), uint8_t(mask), uint8_t(mask >> 8)}));
        ASSERT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ).size(), 1u);
        EXPECT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ)[0].data[5], c.donor);
        const auto restarts = of_kind(t, SMSG_RESTART);
        ASSERT_EQ(restarts.size(), 1u);
        EXPECT_EQ(restarts[0].player, uint32_t(100 + c.resynced));
        EXPECT_EQ(restarts[0].data, (bytes{0x7f, SMSG_RESTART, uint8_t(resync_number), uint8_t(resync_number >> 8),
                                           uint8_t(resync_number >> 16), uint8_t(resync_number >> 24)}));
        EXPECT_EQ(resyncs[0].data[0], resync_number % SEQ_COUNT);
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes[0].what, NOTE_OUT_OF_STEP);
        EXPECT_EQ(notes[0].detail, 40u) << "the first differing frame";
        EXPECT_EQ(notes[0].slot, c.resynced);
        // The donor's snapshot ends it; the player's reports of its old world are ignored after.
        msg(uint32_t(100 + c.donor), CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
        tick();
        tick();
        EXPECT_EQ(server_resyncs_done.load(), 1u);
        for (int s : slots)
            report(uint32_t(100 + s), 42, s == c.resynced ? 5 : 6);  // the resynced one's: its old world's
        EXPECT_TRUE(of_kind(tick(), SMSG_RESYNC).empty()) << "a report of the old world counts for nothing";
        report(uint32_t(100 + c.resynced), 42, 6, 1);  // its fresh world's agrees
        EXPECT_TRUE(of_kind(tick(), SMSG_RESYNC).empty());
        report(uint32_t(100 + c.resynced), 44, 1, 1);  // and then differs again
        for (int s : slots)
            if (s != c.resynced)
                report(uint32_t(100 + s), 44, 2);
        EXPECT_EQ(of_kind(tick(), SMSG_RESYNC).size(), 1u);
    }
}

// Hashes are compared once every player reported the frame, or once a report HASH_LATE_FRAMES
// newer came; a player that falls out of step again and again is dropped and told.
TEST_F(Server, AFrameIsComparedWhenCompleteAndRepeatedDesyncsDrop)
{
    players_in_game({0, 1, 2});
    reach(10 + HASH_LATE_FRAMES);
    report(100, 10, 1);
    report(101, 10, 2);
    EXPECT_TRUE(of_kind(tick(), SMSG_RESYNC).empty()) << "slot 2 has not reported frame 10";
    report(100, 10 + HASH_LATE_FRAMES, 3);
    EXPECT_EQ(of_kind(tick(), SMSG_RESYNC).size(), 1u) << "frame 10 is late: compared with two";
    msg(100, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
    tick();
    tick();
    // Slot 1 (generation 1 now) keeps differing: dropped at its RESYNC_LIMIT-th desync in the window.
    uint32_t frame = 40;
    bool dropped = false;
    for (uint32_t k = 1; k < RESYNC_LIMIT + 1 && !dropped; ++k) {
        frame += 2;
        reach(frame);
        report(100, frame, 1);
        report(101, frame, 2, uint8_t(k));
        report(102, frame, 1);
        for (const auto& m : tick()) {
            if (kind(m) == SMSG_BYE && m.player == 101u) {
                EXPECT_EQ(m.data[2], NET_END_OUT_OF_STEP);
                dropped = true;
            }
        }
        msg(100, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
        tick();
        tick();
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(slot(101), -1);
}

// A player whose stream broke asks for its world; one whose fresh world does not come in time is
// dropped as out of step.
TEST_F(Server, AskedForWorldsAndWorldsThatDoNotCome)
{
    players_in_game({0, 1});
    ask_world(101);
    auto t = tick();
    ASSERT_EQ(of_kind(t, SMSG_RESYNC).size(), 1u);
    EXPECT_EQ(of_kind(t, SMSG_RESYNC)[0].data[5], 1);
    bool dropped = false;
    uint32_t restarts = 0;
    for (uint32_t k = 0; k < RESYNC_BOUND_TICKS + 5 && !dropped; ++k) {
        for (uint32_t p : {100u, 101u})
            server_receive(p, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
        msg(100, CMSG_RECORDS, {REC_SNAPSHOT_CHUNK, 1, 0xaa});  // the donor sends, never ends
        for (const auto& m : tick()) {
            restarts += kind(m) == SMSG_RESTART;
            dropped = dropped || (kind(m) == SMSG_BYE && m.player == 101u && m.data[2] == NET_END_OUT_OF_STEP);
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(restarts, RESTART_REPEATS - 1) << "the restart goes again for some ticks";
}

// When every player in the game waits for its world, the longest-playing keeps its own: it is its
// own donor (SMSG_RESYNC names it for itself), the other player and a joiner take its world, and
// nobody is given a fresh one (a joiner's fresh world would put it in another world than the
// players', and a player given it later would go back in time).
TEST_F(Server, WhenEveryPlayerWaitsForItsWorldTheLongestPlayingKeepsItsOwn)
{
    players_in_game({0, 1});
    created(303);
    msg(303, CMSG_JOIN, join_payload(3, 1, LEVEL_NONE, "C"));
    tick();
    ask_world(101);
    ask_world(100);
    msg(303, CMSG_READY);
    const uint8_t pos = frame_position.load();
    const auto t = tick();
    EXPECT_TRUE(of_kind(t, SMSG_WELCOME).empty());
    const auto req = of_kind(t, SMSG_SNAPSHOT_REQ);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(kind_and_body(req[0]), (bytes{SMSG_SNAPSHOT_REQ, pos, 0}));
    std::vector<bytes> resyncs;
    for (const auto& m : of_kind(t, SMSG_RESYNC))
        resyncs.push_back(kind_and_body(m));
    EXPECT_EQ(resyncs, (std::vector<bytes>{{SMSG_RESYNC, pos, 0, 0, 0x03, 0}, {SMSG_RESYNC, pos, 1, 0, 0x03, 0}}));
    EXPECT_EQ(of_kind(t, SMSG_PLAYER_MASK).size(), 1u) << "the joiner is placed on the same world";
    // The donor's snapshot ends it for all three.
    msg(100, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 0});
    tick();
    const auto after = tick();
    EXPECT_EQ(server_resyncs_done.load(), 2u);
    EXPECT_EQ(of_kind(after, SMSG_PLAYER_JOINED).size(), 1u);
}

// A donor in the game that sends none of the world it was asked for gets its world again, from
// the next player; the joiner is placed again on that player's world. Only a donor that stalls
// while it waits for its own world is dropped.
TEST_F(Server, ADonorThatSendsNothingGetsItsWorldAgainFromTheNext)
{
    players_in_game({0, 1});
    created(303);
    msg(303, CMSG_JOIN, join_payload(3, 1, LEVEL_NONE, "C"));
    tick();
    msg(303, CMSG_READY);
    tick();
    tick();
    ASSERT_EQ(snapshot_donor_slot.load(), 0);
    notes.clear();
    std::vector<sent_message> t;
    for (uint32_t k = 0; k <= net_timeout_ticks(net_timeouts.server_snapshot_gap_ms) + 2; ++k) {
        for (uint32_t p : {100u, 101u, 303u})
            server_receive(p, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
        t = tick();
        if (!of_kind(t, SMSG_RESYNC).empty())
            break;
    }
    ASSERT_EQ(of_kind(t, SMSG_RESYNC).size(), 1u);
    EXPECT_EQ(kind_and_body(of_kind(t, SMSG_RESYNC)[0]).at(2), 0) << "for the stalled donor";
    EXPECT_EQ(kind_and_body(of_kind(t, SMSG_RESYNC)[0]).at(3), 1) << "from the next player";
    ASSERT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ).size(), 1u);
    EXPECT_EQ(kind_and_body(of_kind(t, SMSG_SNAPSHOT_REQ)[0]).at(2), 1);
    EXPECT_EQ(of_kind(t, SMSG_PLAYER_MASK).size(), 1u) << "the joiner is placed again";
    EXPECT_TRUE(of_kind(t, SMSG_PLAYER_LEFT).empty());
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0].what, NOTE_DONOR_STALLED);
    EXPECT_EQ(notes[0].slot, 0);
}

// ---------------------------------------------------------------------------------------------
// Goodbyes.

// A player's goodbye frees its slot at the next tick (everyone is told) and is answered, a few
// times; a goodbye from a player already gone is answered too.
TEST_F(Server, AGoodbyeIsAnsweredAndTheSlotFreed)
{
    players_in_game({0, 1});
    leave(101);
    auto t = tick();
    ASSERT_EQ(of_kind(t, SMSG_PLAYER_LEFT).size(), 1u);
    EXPECT_EQ(of_kind(t, SMSG_PLAYER_LEFT)[0].data[5], 1);
    uint32_t answers = 0;
    for (const auto& m : t)
        answers += kind(m) == SMSG_BYE && m.player == 101u && m.data[2] == NET_END_LEAVE_TAKEN;
    for (uint32_t k = 0; k < BYE_REPEATS + 2; ++k)
        for (const auto& m : tick())
            answers += kind(m) == SMSG_BYE && m.player == 101u;
    EXPECT_EQ(answers, BYE_REPEATS);
    leave(101);  // a repeat: its answer was lost
    t = tick();
    ASSERT_EQ(of_kind(t, SMSG_BYE).size(), 1u);
    EXPECT_EQ(of_kind(t, SMSG_BYE)[0].data, (bytes{0x7f, SMSG_BYE, NET_END_LEAVE_TAKEN}));
}

TEST_F(Server, TheHostsGoodbyeGoesToEveryPlayer)
{
    players_in_game({0, 1, 2});
    sent.clear();
    server_goodbye(2, 0);
    std::vector<uint32_t> to;
    for (const auto& m : sent) {
        EXPECT_EQ(m.data, (bytes{0x7f, SMSG_BYE, NET_END_HOST_QUIT}));
        to.push_back(m.player);
    }
    EXPECT_EQ(to, (std::vector<uint32_t>{100, 101, 102, 100, 101, 102}));
}

// ---------------------------------------------------------------------------------------------
// A check the players cannot subvert.

namespace {
// The host's own world's hashes of frames from..to (every reported frame).
void host_hashes(uint32_t from, uint32_t to, uint64_t hash)
{
    const uint64_t sections[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t f = from; f <= to; f += HASH_REPORT_FRAMES)
        server_host_report(f, hash, sections);
}
// The slots a tick's SMSG_RESYNCs give the world again, and the donors they name.
std::vector<int> resynced(const std::vector<sent_message>& t, std::vector<int>* donors = nullptr)
{
    std::vector<int> out;
    for (const auto& m : t)
        if (kind(m) == SMSG_RESYNC) {
            out.push_back(kind_and_body(m).at(2));
            if (donors)
                donors->push_back(kind_and_body(m).at(3));
        }
    return out;
}
} // namespace

// Two colluding players that report false hashes do not outvote the reference: the host's own
// world (a dedicated host that runs it) or the host's own player (a game hosted from the menus).
// The forgers get the world again, from the reference; the honest player never does.
TEST_F(Server, ForgersCannotOutvoteTheHostsWorld)
{
    for (const bool host_world : {true, false}) {
        SCOPED_TRACE(host_world ? "a host that runs the world" : "the host's own player");
        SetUp();
        if (host_world)
            server_host_world_enable(true);
        else
            server_reference_player.store(100);
        players_in_game({0, 1, 2});  // slot 0 (id 100) is the honest one, 1 and 2 forge
        reach(44);
        host_hashes(40, 44, 7);
        report(100, 40, 7);
        report(101, 40, 7 ^ 1);
        report(102, 40, 7 ^ 1);
        std::vector<int> donors;
        const auto t = tick();
        EXPECT_EQ(resynced(t, &donors), (std::vector<int>{1, 2}));
        const int ref = host_world ? DONOR_HOST : 0;
        EXPECT_EQ(donors, (std::vector<int>{ref, ref}));
        ASSERT_EQ(of_kind(t, SMSG_SNAPSHOT_REQ).size(), 1u);
        EXPECT_EQ(kind_and_body(of_kind(t, SMSG_SNAPSHOT_REQ)[0]).at(2), ref) << "no forger uploads a world";
        for (const auto& n : notes)
            if (n.what == NOTE_OUT_OF_STEP)
                EXPECT_NE(n.slot, 0) << "the honest player is never judged out of step";
    }
}

// No report can switch the check off: one of a frame the game has not reached, or from too far
// back, is dropped and counted and moves nothing; the real reports that follow are still compared.
// A player whose reports keep failing the bounds is dropped.
TEST_F(Server, ReportsAreBoundedToThePresent)
{
    players_in_game({0, 1, 2});
    reach(30);
    uint32_t present = 0;
    ASSERT_TRUE(server_present_frame(&present));
    report(102, present + 100000, 7);  // its true hash, far ahead
    report(102, present - HASH_PAST_FRAMES - 4, 7);
    EXPECT_EQ(server_reports_out_of_bounds.load(), 2u);
    EXPECT_TRUE(resynced(tick()).empty());
    // One player's world parts at frame 30: it is still found.
    report(100, 30, 7);
    report(101, 30, 9);
    report(102, 30, 7);
    EXPECT_EQ(resynced(tick()), (std::vector<int>{1}));
    // Reports out of bounds in HASH_STRIKES_MAX messages in a row drop their player.
    bool dropped = false;
    for (uint32_t k = 0; k < HASH_STRIKES_MAX && !dropped; ++k) {
        report(102, present + 1000 + k, 7);
        for (const auto& m : tick())
            dropped = dropped || (kind(m) == SMSG_PLAYER_LEFT && kind_and_body(m).at(2) == 2);
    }
    EXPECT_TRUE(dropped);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().what, DROP_BAD_REPORTS);
}

// Knowing a player's address, port and session is not enough to end, move or cost its session:
// a goodbye, a request for the world, a hash report or sections without the proof its accept
// handed out go nowhere, whatever player id they come with.
TEST_F(Server, GoodbyesAndRequestsNeedTheSessionsProof)
{
    players_in_game({0, 1});
    reach(20);
    const uint32_t before = server_bad_messages.load();
    const bytes wrong(8, 0x33);
    for (uint32_t id = 0; id < 2048; ++id) {
        msg(id, CMSG_LEAVE, cat({NET_END_LEAVE_TAKEN}, wrong));
        msg(id, CMSG_LEAVE, {NET_END_LEAVE_TAKEN});  // the goodbye of the last version
        msg(id, CMSG_RESYNC_REQ, wrong);
        msg(id, CMSG_RESYNC_REQ);
        msg(id, CMSG_HASH, cat(cat({0}, wrong), {20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    }
    const auto t = tick();
    EXPECT_TRUE(of_kind(t, SMSG_PLAYER_LEFT).empty());
    EXPECT_TRUE(resynced(t).empty());
    EXPECT_EQ(slot(100), 0);
    EXPECT_EQ(slot(101), 1);
    EXPECT_GE(server_unproven_messages.load(), 3u * 2u);
    EXPECT_GT(server_bad_messages.load(), before) << "the proofless forms are malformed";
    // The proven ones are taken.
    ask_world(101);
    EXPECT_EQ(resynced(tick()), (std::vector<int>{1}));
    leave(100);
    EXPECT_EQ(of_kind(tick(), SMSG_PLAYER_LEFT).size(), 1u);
}

// A flood of requests for the world costs the host a bounded number of worlds: at most
// RESYNC_LIMIT - 1 per player before it is dropped, and, from all players together, one taking at
// most every RESYNC_ASK_GAP_TICKS. A host that runs the world sends it itself: nobody else uploads.
// Two flooders asking every tick (10 bytes each) with a 6,000-byte world and 3 players: at most
// 2 x 3 worlds to 3 players (108,000 bytes) before both are dropped, at most one world every 2 s;
// the ratio to the flood's bytes is recorded (about 44 bytes sent per byte received here: a
// single 10-byte request costs a whole world, so the bound is the number and rate of worlds).
TEST_F(Server, RequestFloodsAreBounded)
{
    server_host_world_enable(true);
    players_in_game({0, 1, 2});
    const bytes image(6000, 0x6b);
    uint32_t asked = 0, worlds = 0, received = 0;
    uint64_t world_bytes = 0;
    bool dropped = false;
    uint32_t last_world_tick = 0;
    std::vector<uint32_t> world_ticks;
    for (uint32_t k = 0; k < 600 && !dropped; ++k) {
        ask_world(101);
        ask_world(102);
        received += 2 * (NET_HEADER_BYTES + cmsg_resync_req_msg::bytes);
        for (uint32_t p : {100u, 101u, 102u})
            server_receive(p, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes(8, 0).data(), 8);
        if (snapshot_donor_slot.load() == DONOR_HOST && server_host_snapshot(image.data(), uint32_t(image.size()))) {
            ++worlds;
            world_bytes += image.size() * 3;
            world_ticks.push_back(server_tick_count.load());
        }
        for (const auto& m : tick()) {
            if (kind(m) == SMSG_SNAPSHOT_REQ) {
                ++asked;
                EXPECT_EQ(kind_and_body(m).at(2), DONOR_HOST);
            }
            dropped = dropped || (kind(m) == SMSG_BYE && m.player == 101u && m.data[2] == NET_END_OUT_OF_STEP);
        }
        (void)last_world_tick;
    }
    EXPECT_TRUE(dropped) << "the flooder falls out of step at its limit";
    EXPECT_LE(asked, 2 * (RESYNC_LIMIT - 1));
    for (size_t i = 1; i < world_ticks.size(); ++i)
        EXPECT_GE(world_ticks[i] - world_ticks[i - 1], RESYNC_ASK_GAP_TICKS);
    EXPECT_LE(worlds, 2 * (RESYNC_LIMIT - 1));
    EXPECT_LE(world_bytes, uint64_t(2 * (RESYNC_LIMIT - 1)) * image.size() * 3);
    RecordProperty("bytes_sent_per_byte_received", std::to_string(double(world_bytes) / double(received)));
}

// A player found out of step leaves a report a person can read: the frame, what it was judged
// against, every player's hash and input, and which parts of the world differed (the player's
// sections against the host world's).
TEST_F(Server, ADesyncLeavesAReportOfTheDifferingParts)
{
    static std::vector<desync_report> reports;
    reports.clear();
    server_desync_report = [](const desync_report& r) { reports.push_back(r); };
    server_host_world_enable(true);
    players_in_game({0, 1});
    reach(44);
    host_hashes(40, 44, 7);
    server_receive(101, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), bytes{1, 2, 3, 4, 5, 6, 7, 0}.data(), 8);
    report(100, 40, 7);
    report(101, 40, 8);
    // Slot 1's sections of frame 40: the vehicles (index 2) differ from the host world's.
    bytes sections = cat(proof(101), {0, 40, 0, 0, 0});
    for (uint64_t v : {1, 2, 99, 4, 5, 6, 7, 8})
        for (int i = 0; i < 8; ++i)
            sections.push_back(uint8_t(v >> 8 * i));
    msg(101, CMSG_SECTIONS, sections);
    for (uint32_t k = 0; k < DESYNC_REPORT_WAIT_TICKS + 2 && reports.empty(); ++k)
        tick();
    server_desync_report = nullptr;
    ASSERT_EQ(reports.size(), 1u);
    const desync_report& r = reports[0];
    EXPECT_EQ(r.frame, 40u);
    EXPECT_TRUE(r.has_reference);
    EXPECT_EQ(r.reference_hash, 7u);
    ASSERT_EQ(r.players.size(), 2u);
    EXPECT_FALSE(r.players[0].differs);
    EXPECT_TRUE(r.players[1].differs);
    EXPECT_TRUE(r.players[1].has_sections);
    EXPECT_EQ(r.players[1].input[0], 1);
    const std::string text = desync_report_text(r);
    EXPECT_NE(text.find("differing sections: vehicles"), std::string::npos) << text;
}

// A host that runs the world starts it with the rules the game's first player starts its own with
// (a kit joiner's world takes its command line's limits and team play, its JOIN says them); a later
// joiner's rules change nothing (it takes the world, rules and all).
TEST_F(Server, TheWorldsRulesAreItsFirstPlayers)
{
    created(101);
    msg(101, CMSG_JOIN, cat({3, 1, LEVEL_NONE, V, 0x60, 0x09, 0, 0, 5, 0, 0, 0, 1}, name_bytes("FIRST")));
    tick();
    msg(101, CMSG_READY);
    tick();
    uint32_t time = 0;
    int32_t kills = 0;
    bool team = false;
    server_world_rules(&time, &kills, &team);
    EXPECT_EQ(time, 2400u);
    EXPECT_EQ(kills, 5);
    EXPECT_TRUE(team);
    created(202);
    msg(202, CMSG_JOIN, cat({4, 1, LEVEL_NONE, V, 0, 0, 0, 0, 9, 0, 0, 0, 0}, name_bytes("LATER")));
    tick();
    msg(202, CMSG_READY);
    tick();
    server_world_rules(&time, &kills, &team);
    EXPECT_EQ(kills, 5);
    EXPECT_TRUE(team);
}
