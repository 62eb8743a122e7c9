// The network client: scripted server messages by kind and join state, the frame decoder's
// input_frame_ring entries, snapshot sending and assembly, the send tick's messages, keep-alives,
// silence counting, and the completion of every kit request.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "net/transport/client.h"
#include "net/transport/services.h"
#include "pack/zeropack.h"
#include "shell/input_timer.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/support/fake_clock.h"
#include "transport_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Client messages as transmitted, header included; a sequenced message without the round its
// wire form carries after the header (the reliable layer's tests check the round).
std::vector<bytes> sent;
std::vector<std::string> log_lines;
std::vector<bytes> started_images;  // images given to the fake world start (empty: fresh start)
int world_start_result = 1;

void client_tx(const uint8_t* m, uint32_t n)
{
    bytes b(m, m + n);
    if (n >= 4 && m[0] != SEQ_UNSEQUENCED)
        b.erase(b.begin() + 2, b.begin() + 4);
    sent.push_back(std::move(b));
}
void log_add(const char* text) { log_lines.emplace_back(text); }

// The proof the tests' accepts hand out, and an accept's payload with it.
constexpr uint64_t PROOF = 0x1122334455667788u;
bytes proof_bytes()
{
    bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(uint8_t(PROOF >> 8 * i));
    return b;
}
bytes accept_payload(uint8_t level, uint8_t version, uint8_t slot)
{
    bytes b{level, version, slot};
    const bytes p = proof_bytes();
    b.insert(b.end(), p.begin(), p.end());
    return b;
}
int fake_world_start(const uint8_t* image, uint32_t length)
{
    started_images.emplace_back(image ? bytes(image, image + length) : bytes{});
    return world_start_result;
}

class Client : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        client_state_reset();
        client_hooks_clear();
        client_hooks.world_start = fake_world_start;
        client_hooks.sleep_ms = [](uint32_t) {};
        input_ring_reset(0);
        game_event_queue_clear();
        std::memset(input_frame_ring.frames, 0, sizeof input_frame_ring.frames);
        for (auto& n : player_name)
            std::memset(n, 0, sizeof n);
        std::strcpy(player_name[1], "ANNA");
        std::strcpy(player_name[3], "BORIS");
        sent.clear();
        log_lines.clear();
        started_images.clear();
        world_start_result = 1;
        net_transport_io.client_transmit = client_tx;
        net_services.chat.message_log_add = log_add;
        plat_clock_use_fake(true);
        plat_clock_set(1000000);
        local_input = {};
        time_limit_ticks = 0;
        kill_limit = 0;
        current_level = 0;
    }
    void TearDown() override
    {
        client_state_reset();
        client_hooks_clear();
        plat_clock_use_fake(false);
        TransportTest::TearDown();
    }

    static void msg(uint8_t kind, const bytes& payload, void* sender = nullptr, void* request = nullptr)
    {
        client_handle_message(sender, uint32_t(kind) << 8 | 5, payload.data(), uint32_t(payload.size()), request);
    }
    // Accepted and placed by SMSG_PLAYER_MASK at frame position 0: the given slots present, own
    // slot `own`.
    // As the server places a late joiner: the snapshot request to the donor (slot 0), then the mask.
    static void place_by_mask(uint16_t mask, uint8_t own)
    {
        msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, own));
        msg(SMSG_SNAPSHOT_REQ, {0, 0});
        msg(SMSG_PLAYER_MASK, {uint8_t(mask), uint8_t(mask >> 8), 0, own});
        ASSERT_EQ(client_join_state.load(), JOIN_PLACED);
    }
    static bytes record(int slot, int frame)
    {
        const auto& r = input_frame_ring.frames[frame].records[slot];
        const auto* p = reinterpret_cast<const uint8_t*>(&r);
        return bytes(p, p + 8);
    }
    static const game_event& event(uint32_t i) { return game_event_queue.entries[i]; }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Join messages.

TEST_F(Client, JoinStateMovesOnlyFromItsState)
{
    struct step {
        uint8_t kind;
        bytes payload;
        int32_t state_before;
        bool ready;
        int32_t state_after;
    };
    const step steps[] = {
        {SMSG_ACCEPT, accept_payload(3, MD_PROTOCOL_VERSION, 2), JOIN_WAITING, false, JOIN_ACCEPTED},
        {SMSG_ACCEPT, accept_payload(3, MD_PROTOCOL_VERSION, 2), JOIN_ACCEPTED, false, JOIN_ACCEPTED},
        {SMSG_ACCEPT, accept_payload(3, MD_PROTOCOL_VERSION, 2), JOIN_WAITING, true, JOIN_WAITING},
        {SMSG_ACCEPT, accept_payload(3, MD_PROTOCOL_VERSION - 1, 2), JOIN_WAITING, false, JOIN_WAITING},  // another version
        {SMSG_WELCOME, {9, 2, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_ACCEPTED, false, JOIN_PLACED},
        {SMSG_WELCOME, {9, 2, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_PLACED, false, JOIN_PLACED},  // placed again
        {SMSG_WELCOME, {9, 3, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},  // another's
        {SMSG_WELCOME, {9, 2, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_WAITING, false, JOIN_WAITING},
        {SMSG_WELCOME, {9, 2, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_JOINED, false, JOIN_JOINED},
        {SMSG_WELCOME, {9, 2, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_ACCEPTED, true, JOIN_ACCEPTED},
        {SMSG_PLAYER_MASK, {1, 0, 9, 2}, JOIN_ACCEPTED, false, JOIN_PLACED},
        {SMSG_PLAYER_MASK, {1, 0, 9, 2}, JOIN_PLACED, false, JOIN_PLACED},
        {SMSG_PLAYER_MASK, {1, 0, 9, 5}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},  // another joiner's
        {SMSG_PLAYER_JOINED, {9, 2, 4, 1, 'X'}, JOIN_PLACED, false, JOIN_JOINED},
        {SMSG_PLAYER_JOINED, {9, 2, 4, 1, 'X'}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},
        {SMSG_PLAYER_JOINED, {9, 2, 4, 1, 'X'}, JOIN_JOINED, true, JOIN_JOINED},
        // Out-of-range fields drop the message.
        {SMSG_ACCEPT, accept_payload(24, MD_PROTOCOL_VERSION, 2), JOIN_WAITING, false, JOIN_WAITING},
        {SMSG_ACCEPT, accept_payload(3, MD_PROTOCOL_VERSION, 16), JOIN_WAITING, false, JOIN_WAITING},
        {SMSG_WELCOME, {128, 2, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},
        {SMSG_WELCOME, {9, 16, 0, 0, 0, 0, 0, 0, 0, 0}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},
        {SMSG_WELCOME, {9, 2, 0, 0, 0, 0, 0, 0, 0}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},
        {SMSG_PLAYER_MASK, {1, 0, 9, 0xff}, JOIN_ACCEPTED, false, JOIN_ACCEPTED},
        {SMSG_PLAYER_JOINED, {9, 2, 16, 1}, JOIN_PLACED, false, JOIN_PLACED},
        {SMSG_PLAYER_JOINED, {9, 2, 4, 3}, JOIN_PLACED, false, JOIN_PLACED},
        {SMSG_PLAYER_JOINED, {9, 2, 4}, JOIN_PLACED, false, JOIN_PLACED},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "kind " << int(s.kind) << " state " << s.state_before << " ready " << s.ready
                                        << " payload size " << s.payload.size());
        client_state_reset();
        if (s.kind != SMSG_ACCEPT)
            msg(SMSG_ACCEPT, accept_payload(3, MD_PROTOCOL_VERSION, 2));  // this joiner's slot is 2
        client_join_state.store(s.state_before);
        session_ready.store(s.ready);
        msg(s.kind, s.payload);
        EXPECT_EQ(client_join_state.load(), s.state_after);
    }
    EXPECT_EQ(net_bad_messages.load(), 9u);
}

TEST_F(Client, AcceptSetsLevelAndServerVersion)
{
    msg(SMSG_ACCEPT, accept_payload(7, MD_PROTOCOL_VERSION, 0));
    EXPECT_EQ(current_level, 7);
    EXPECT_EQ(net_stats.server_version.load(), uint32_t(MD_PROTOCOL_VERSION));
    EXPECT_FALSE(join_refused.load());
}

// A host of the next protocol version accepts: the join fails naming both versions.
TEST_F(Client, AnAcceptOfAnotherVersionRefusesTheJoin)
{
    msg(SMSG_ACCEPT, accept_payload(7, MD_PROTOCOL_VERSION + 1, 0));
    EXPECT_EQ(client_join_state.load(), JOIN_WAITING);
    EXPECT_TRUE(join_refused.load());
    EXPECT_EQ(join_refused_reason.load(), NET_END_VERSION);
    EXPECT_EQ(join_refused_version.load(), MD_PROTOCOL_VERSION + 1);
    EXPECT_EQ(current_level, 0) << "its level is not taken";
}

TEST_F(Client, RefuseOnlyBeforeReadyWithItsReason)
{
    msg(SMSG_REFUSE, {NET_END_NO_SLOT, MD_PROTOCOL_VERSION});
    EXPECT_TRUE(join_refused.load());
    EXPECT_EQ(join_refused_reason.load(), NET_END_NO_SLOT);
    client_state_reset();
    session_ready.store(true);
    msg(SMSG_REFUSE, {NET_END_NO_SLOT, MD_PROTOCOL_VERSION});
    EXPECT_FALSE(join_refused.load());
}

// The host's goodbye ends the session at once with its reason; the answer to the player's own
// goodbye is noted and ends nothing.
TEST_F(Client, ByeEndsTheSessionWithItsReason)
{
    session_ready.store(true);
    msg(SMSG_BYE, {NET_END_LEAVE_TAKEN});
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(client_end_reason.load(), NET_END_LEAVE_TAKEN);
    client_state_reset();
    net_reliable_reset();
    session_ready.store(true);
    msg(SMSG_BYE, {NET_END_HOST_QUIT});
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
    EXPECT_STREQ(net_loss_reason(), "the host ended the game");
    msg(SMSG_BYE, {});
    EXPECT_EQ(net_bad_messages.load(), 1u);
}

// The host restarts this player's stream (SMSG_RESTART: u32 full number, low byte first) and then
// gives it a fresh world (SMSG_RESYNC: position, slot, donor, u16 mask of the in-game slots); a
// fresh world of another slot changes nothing here, and a message of another size is refused.
TEST_F(Client, RestartAndResyncAreReadFromTheirBytes)
{
    place_by_mask(0x0006, 2);
    session_ready.store(true);
    msg(SMSG_RESTART, {0x05, 0x2c, 0x01, 0x00});
    EXPECT_EQ(client_window.expected.load(), 0x00012c05u);
    msg(SMSG_RESYNC, {9, 1, 0, 0x0f, 0x00});  // another player's world
    EXPECT_EQ(client_resync_state.load(), uint32_t(RESYNC_IDLE));
    msg(SMSG_RESYNC, {9, 2, 1, 0x05, 0x80});  // its own: slots 0, 2 and 15 in the game
    EXPECT_EQ(client_resync_state.load(), uint32_t(RESYNC_RING_DUE));
    EXPECT_TRUE(client_window_hold.load());
    for (int slot = 0; slot < NET_SLOTS; ++slot)
        EXPECT_EQ(frame_slot_present[slot], slot == 0 || slot == 2 || slot == 15 ? 1 : 0) << slot;
    const uint32_t bad = net_bad_messages.load();
    msg(SMSG_RESTART, {0x05, 0x2c, 0x01});
    msg(SMSG_RESYNC, {9, 2, 1, 0x05});
    EXPECT_EQ(net_bad_messages.load(), bad + 2);
}

// A player named as its own donor (nobody else in the game holds a world) keeps its world: the
// ring restarts at the message's frame, where it gives its world to the players placed with it,
// and the world goes on without waiting for an image.
TEST_F(Client, APlayerThatIsItsOwnDonorKeepsItsWorldAndGivesIt)
{
    place_by_mask(0x0003, 1);
    session_ready.store(true);
    client_resync_wanted.store(true);
    msg(SMSG_RESYNC, {9, 1, 1, 0x03, 0x00});
    EXPECT_EQ(client_resync_state.load(), uint32_t(RESYNC_RING_DUE));
    EXPECT_FALSE(client_resync_wanted.load());
    EXPECT_TRUE(client_world_waiting());
    EXPECT_EQ(client_world_start_apply(), 1);
    EXPECT_EQ(client_resync_state.load(), uint32_t(RESYNC_IDLE));
    EXPECT_FALSE(client_world_waiting());
    EXPECT_FALSE(client_window_hold.load());
    EXPECT_TRUE(started_images.empty()) << "no world is started";
    EXPECT_EQ(client_resyncs.load(), 1u);
    EXPECT_EQ(input_frame_ring.write_index.load(), 9u);
    ASSERT_EQ(game_event_queue.count.load(), 1u);
    EXPECT_EQ(event(0).frame, 9);
    EXPECT_EQ(event(0).code_word & 0xff, uint32_t(EVENT_SNAPSHOT_REQUEST));
    EXPECT_EQ(net_loss_count.load(), 0u);
}

TEST_F(Client, WelcomeSetsRingOwnSlotAndAsksForAFreshWorld)
{
    input_frame_ring.pending_ticks.store(12);
    game_event_queue_push(3, 1, 0, nullptr, 0);
    msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 6));
    // Position 100, slot 6, time limit 0x01020304, kill limit 20.
    game_flags = 0x02;  // DirectPlay
    msg(SMSG_WELCOME, {100, 6, 4, 3, 2, 1, 20, 0, 0, 0});
    EXPECT_EQ(input_frame_ring.write_index.load(), 100u);
    EXPECT_EQ(input_frame_ring.read_index.load(), 100u);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 0u);
    EXPECT_EQ(game_event_queue.count.load(), 0u);
    EXPECT_EQ(net_own_slot, 6);
    // The world and its limits start on the main thread, not in the handler (the host's own tick
    // reads the limits on another thread).
    EXPECT_EQ(time_limit_ticks, 0u);
    EXPECT_EQ(kill_limit, 0);
    EXPECT_TRUE(started_images.empty());
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_FRESH));
    EXPECT_EQ(client_world_start_apply(), 1);
    EXPECT_EQ(time_limit_ticks, 0x01020304u);
    EXPECT_EQ(kill_limit, 20);
    ASSERT_EQ(started_images.size(), 1u);
    EXPECT_TRUE(started_images[0].empty());
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_NONE));
    EXPECT_EQ(client_world_start_apply(), 1);
    EXPECT_EQ(started_images.size(), 1u);
}

TEST_F(Client, WelcomeOverKitKeepsTheLimits)
{
    time_limit_ticks = 2400;
    kill_limit = 5;
    game_flags = 0x01;  // network kit
    msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 0));
    msg(SMSG_WELCOME, {0, 0, 4, 3, 2, 1, 20, 0, 0, 0});
    EXPECT_EQ(client_join_state.load(), JOIN_PLACED);
    EXPECT_EQ(client_world_start_apply(), 1);
    EXPECT_EQ(time_limit_ticks, 2400u);
    EXPECT_EQ(kill_limit, 5);
}

TEST_F(Client, FailedFreshStartIsALoss)
{
    msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 0));
    msg(SMSG_WELCOME, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    world_start_result = 0;
    EXPECT_EQ(client_world_start_apply(), 0);
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
}

TEST_F(Client, MaskSetsPresenceOnlyAndStartsNoWorld)
{
    frame_slot_present[0] = 1;
    frame_slot_present[15] = 1;
    msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 4));
    msg(SMSG_PLAYER_MASK, {0x0a, 0x40, 77, 4});  // slots 1, 3, 14
    const uint8_t expect[NET_SLOTS] = {1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    EXPECT_EQ(0, std::memcmp(frame_slot_present, expect, NET_SLOTS));
    EXPECT_EQ(net_own_slot, 4);
    EXPECT_EQ(input_frame_ring.write_index.load(), 77u);
    EXPECT_EQ(input_frame_ring.read_index.load(), 77u);
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_NONE));
}

TEST_F(Client, JoinedAndLeftOfAnotherPlayer)
{
    place_by_mask(0x0002, 1);
    msg(SMSG_PLAYER_JOINED, {40, 3, 9, 2, 'v', 'e', 'r', 'y', 'l', 'o', 'n', 'g', 'n', 'a', 'm', 'e', 'x', 'y', 'z', 'w', 'q'});
    EXPECT_EQ(frame_slot_present[3], 1);
    EXPECT_STREQ(player_name[3], "BORIS") << "the tables are written when the join is applied";
    EXPECT_EQ(client_join_state.load(), JOIN_JOINED);
    msg(SMSG_PLAYER_LEFT, {41, 3});
    EXPECT_EQ(frame_slot_present[3], 0);
    EXPECT_EQ(frame_slot_present[1], 1);
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(log_lines, (std::vector<std::string>{"verylongnamexyz has joined the game.", "verylongnamexyz has left the game."}));
    ASSERT_EQ(game_event_queue.count.load(), 2u);
    EXPECT_EQ(event(0).frame, 40);
    EXPECT_EQ(event(0).code_word, 1u | 3u << 8);
    // The join carries the player's details: present, colour, ship, the name cut to 15.
    const uint8_t details[] = {1, 9, 2, 'v', 'e', 'r', 'y', 'l', 'o', 'n', 'g', 'n', 'a', 'm', 'e', 'x', 'y', 'z', 0};
    EXPECT_EQ(0, std::memcmp(event(0).payload, details, sizeof details));
    EXPECT_EQ(event(1).frame, 41);
    EXPECT_EQ(event(1).code_word, 2u | 3u << 8);
}

// The host's notice that records of this player went over its rate: counted and logged for the
// player; a notice of the wrong size is refused.
TEST_F(Client, RecordsLimitedNoticeIsLoggedForThePlayer)
{
    msg(SMSG_RECORDS_LIMITED, {3, 1});
    EXPECT_EQ(client_records_limited.load(), 259u);
    EXPECT_EQ(log_lines, (std::vector<std::string>{"Sending too fast: 259 messages dropped."}));
    const uint32_t bad = net_bad_messages.load();
    msg(SMSG_RECORDS_LIMITED, {3});
    EXPECT_EQ(net_bad_messages.load(), bad + 1);
    EXPECT_EQ(client_records_limited.load(), 259u);
    EXPECT_EQ(log_lines.size(), 1u);
}

TEST_F(Client, ALeaveOfASlotThatNeverPlayedIsNotLogged)
{
    place_by_mask(0x0002, 1);
    msg(SMSG_PLAYER_JOINED, {40, 3, 9, 2, 'A', 'N', 'N', 'A'});
    msg(SMSG_PLAYER_LEFT, {41, 3});
    // Slot 3 again, now for a peer that connected and never joined; slot 7 never had a player.
    msg(SMSG_PLAYER_LEFT, {42, 3});
    msg(SMSG_PLAYER_LEFT, {43, 7});
    EXPECT_EQ(log_lines, (std::vector<std::string>{"ANNA has joined the game.", "ANNA has left the game."}));
    EXPECT_EQ(game_event_queue.count.load(), 4u);  // every leave still reaches the game
}

TEST_F(Client, OwnJoinIsNotLoggedAndOwnLeaveIsAHardLoss)
{
    place_by_mask(0x0001, 1);
    msg(SMSG_PLAYER_JOINED, {0, 1, 4, 1, 'A', 'N', 'N', 'A'});
    EXPECT_TRUE(log_lines.empty());
    int waited = 0;
    static int* waited_p;
    waited_p = &waited;
    client_hooks.sleep_ms = [](uint32_t ms) { *waited_p += int(ms); };
    msg(SMSG_PLAYER_LEFT, {0, 1});
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
    EXPECT_STREQ(net_loss_reason(), "dropped by the server");
    EXPECT_EQ(waited, 0);  // not hosting
    EXPECT_TRUE(log_lines.empty());

    net_loss_count.store(0);
    client_hooks.server_tick = [] {};  // hosting
    msg(SMSG_PLAYER_LEFT, {0, 1});
    EXPECT_EQ(waited, 1000);
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
}

TEST_F(Client, ResendRequestTakesUpToItsLimit)
{
    bytes numbers;
    for (uint8_t n = 0; n < RESEND_REQUEST_MAX + 3; ++n)
        numbers.push_back(uint8_t(100 - n));
    msg(SMSG_RESEND_REQ, numbers);
    std::vector<int> got;
    uint8_t n;
    while (client_resend_ring.pop(n))
        got.push_back(n);
    ASSERT_EQ(got.size(), size_t(RESEND_REQUEST_MAX));
    EXPECT_EQ(got.front(), 100);
    EXPECT_EQ(got.back(), 100 - int(RESEND_REQUEST_MAX) + 1);
}

TEST_F(Client, SnapshotRequestForTheOwnSlotOnly)
{
    place_by_mask(0x0006, 2);
    msg(SMSG_SNAPSHOT_REQ, {50, 1});
    EXPECT_EQ(game_event_queue.count.load(), 0u);
    msg(SMSG_SNAPSHOT_REQ, {51, 2});
    ASSERT_EQ(game_event_queue.count.load(), 1u);
    EXPECT_EQ(event(0).frame, 51);
    EXPECT_EQ(event(0).code_word & 0xff, 255u);
}

TEST_F(Client, EveryKitRequestIsCompletedOnce)
{
    static int completions;
    static void* last_sender;
    static void* last_request;
    completions = 0;
    net_transport_handlers.request_complete = [](void* s, void* r) {
        ++completions;
        last_sender = s;
        last_request = r;
    };
    int sender_token, request_token;
    struct one {
        uint32_t code;
        bytes payload;
    };
    const one messages[] = {
        {2034, {}}, {2035, {1, 2, 3, 4}},
        {SMSG_FRAME << 8, {0x80}},                  // before placement: ignored
        {SMSG_WELCOME << 8, {1}},                   // bad length
        {SMSG_ACCEPT << 8 | 0x7f, accept_payload(2, MD_PROTOCOL_VERSION, 0)},   // moves the state
        {SMSG_ACCEPT << 8 | 0x7f, accept_payload(99, MD_PROTOCOL_VERSION, 0)},  // bad level
        {SMSG_PLAYER_MASK << 8, {1, 0, 0, 0}},      // placed, slot 0 present
        {SMSG_FRAME << 8, {0x80, 0x00}},            // a cut misc record: refused
        {SMSG_FRAME << 8, {0x81, 7}},               // committed
        {SMSG_RESEND_REQ << 8 | 0x7f, {1, 2}},
        {SMSG_SNAPSHOT_REQ << 8, {0, 0}},
        {SMSG_PLAYER_JOINED << 8, {0, 0, 1, 1, 'Z'}},
        {SMSG_PLAYER_LEFT << 8, {0, 200}},          // bad slot
        {SMSG_REFUSE << 8 | 0x7f, {}},
        {0x3f << 8, {1, 2, 3}},                     // unknown kind
        {0x0102ff, {}},                             // impossible code
    };
    int expected = 0;
    for (const auto& m : messages) {
        client_handle_message(&sender_token, m.code, m.payload.data(), uint32_t(m.payload.size()), &request_token);
        ++expected;
        EXPECT_EQ(completions, expected) << "code " << m.code;
        EXPECT_EQ(last_sender, &sender_token);
        EXPECT_EQ(last_request, &request_token);
    }
    // A message delivered later from the window carries no sender: nothing to complete.
    client_handle_message(nullptr, SMSG_RESEND_REQ << 8 | 0x7f, nullptr, 0, nullptr);
    EXPECT_EQ(completions, expected);
}

TEST_F(Client, InstalledHandlerTakesMessagesFromTheWindow)
{
    client_handlers_install();
    const bytes accept = accept_payload(5, MD_PROTOCOL_VERSION, 0);
    client_receive(nullptr, SMSG_ACCEPT << 8 | 0x7f, accept.data(), uint32_t(accept.size()), nullptr);
    EXPECT_EQ(client_join_state.load(), JOIN_ACCEPTED);
    EXPECT_EQ(current_level, 5);
}

// ---------------------------------------------------------------------------------------------
// Frame decoding.

TEST_F(Client, FrameDecodeTable)
{
    // Slots 1 and 3 present. The first frame sends every byte; the case's frame is decoded from
    // it into ring entry 1. Slots 0 and 2 of entry 1 hold a sentinel that must survive.
    const bytes first = {0xff, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xf7,
                         0xff, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x5e};
    struct frame_case {
        const char* label;
        bytes frame;
        bytes slot1, slot3;
    };
    const frame_case cases[] = {
        {"unchanged: copies, button byte keeps bits 0-1, misc 0", {0x80, 0x80},
         {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0x03, 0x00}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x02, 0x00}},
        {"some bytes and a misc pair", {0x85, 0xc0, 0xc2, 0x00, 0x55, 0xc0, 0x44},
         {0xc0, 0xa2, 0xc2, 0xa4, 0xa5, 0xa6, 0x03, 0x55}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x44, 0x00}},
        {"unknown type costs one byte, role request none", {0x80, 0x05, 0x03, 0x00, 0x11, 0x80},
         {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0x03, 0x11}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x02, 0x00}},
        {"every byte again", {0xff, 1, 2, 3, 4, 5, 6, 7, 0xc1, 9, 0x88},
         {1, 2, 3, 4, 5, 6, 7, 0}, {9, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x88, 0x00}},
        {"trailing entries of absent slots are not read", {0x80, 0x80, 0xff, 1, 2, 3, 4, 5, 6, 7},
         {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0x03, 0x00}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x02, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        client_state_reset();
        input_ring_reset(0);
        std::memset(input_frame_ring.frames, 0, sizeof input_frame_ring.frames);
        place_by_mask(0x000a, 1);
        std::memset(&input_frame_ring.frames[1].records[0], 0xee, 8);
        std::memset(&input_frame_ring.frames[1].records[2], 0xee, 8);
        client_decode_frame(first.data(), uint32_t(first.size()));
        EXPECT_EQ(record(1, 0), (bytes{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xf7, 0x00}));
        EXPECT_EQ(record(3, 0), (bytes{0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x5e, 0x00}));
        client_decode_frame(c.frame.data(), uint32_t(c.frame.size()));
        EXPECT_EQ(record(1, 1), c.slot1);
        EXPECT_EQ(record(3, 1), c.slot3);
        EXPECT_EQ(record(0, 1), bytes(8, 0xee));
        EXPECT_EQ(record(2, 1), bytes(8, 0xee));
        EXPECT_EQ(input_frame_ring.frames[1].ticks, 4);
        EXPECT_EQ(input_frame_ring.write_index.load(), 2u);
        EXPECT_EQ(input_frame_ring.pending_ticks.load(), 8u);
        EXPECT_EQ(net_loss_count.load(), 0u);
    }
}

TEST_F(Client, FrameSetsTheTickDeadline)
{
    place_by_mask(0x0001, 0);
    plat_clock_set(5000);
    const uint8_t f[1] = {0x80};
    client_decode_frame(f, 1);
    EXPECT_EQ(input_frame_ring.tick_deadline.load(), 5100u);
}

TEST_F(Client, FrameRecordsReachChatAndEvents)
{
    place_by_mask(0x0006, 1);  // slots 1 and 2
    // Slot 1: a chat record "hi" and event 18 (4 bytes); slot 2: event 25 (1 byte, the pause).
    const bytes f = {0x80, REC_CHAT, 2, 'h', 'i', 18, 0xde, 0xad, 0xbe, 0xef, 0x80, 25, 1};
    input_frame_ring.write_index.store(0);
    client_decode_frame(f.data(), uint32_t(f.size()));
    char line[CHAT_LINE_CHARS + 2];
    chat_line_copy(1, line);
    EXPECT_STREQ(line, "hi_");
    chat_line_copy(2, line);
    EXPECT_STREQ(line, "_");
    ASSERT_EQ(game_event_queue.count.load(), 2u);
    EXPECT_EQ(event(0).frame, 0);  // stamped with the entry being written
    EXPECT_EQ(event(0).code_word, 18u);
    EXPECT_EQ(0, std::memcmp(event(0).payload, "\xde\xad\xbe\xef", 4));
    EXPECT_EQ(event(1).code_word, 25u | 1u << 8);
}

// A chat line shows its sender's name as the join brought it, even before the simulation has
// applied the join to the player table (which still names the slot's previous player).
TEST_F(Client, AChatLineNamesItsSenderFromTheJoinBeforeTheTableHasIt)
{
    place_by_mask(0x0002, 1);
    msg(SMSG_PLAYER_JOINED, {40, 3, 9, 2, 'C', 'A', 'R', 'O', 'L'});
    ASSERT_STREQ(player_name[3], "BORIS");
    log_lines.clear();
    // Slot 1 without bytes; slot 3: the chat record "hi" and its end.
    const bytes f = {0x80, 0x80, REC_CHAT, 3, 'h', 'i', 13};
    input_frame_ring.write_index.store(0);
    client_decode_frame(f.data(), uint32_t(f.size()));
    EXPECT_EQ(log_lines, (std::vector<std::string>{"CAROL: hi"}));
    // A player in the game before this client joined is named from the table.
    const bytes g = {0x80, REC_CHAT, 3, 'y', 'o', 13, 0x80};
    client_decode_frame(g.data(), uint32_t(g.size()));
    EXPECT_EQ(log_lines.back(), "ANNA: yo");
}

TEST_F(Client, MalformedFramesAreRefusedWhole)
{
    struct bad_case {
        const char* label;
        bytes frame;
    };
    const bad_case cases[] = {
        {"one present slot has no entry", {0x80}},
        {"input bytes cut", {0x83, 1, 0x80}},
        {"event record cut", {0x80, 18, 1, 2, 0x80}},
        {"a host record before the first mask byte cut by the end", {REC_SNAPSHOT_CHUNK, 5, 0xaa}},
        {"a host record cut by the first mask byte", {REC_CHAT, 4, 'a', 0x80, 0x80}},
        {"empty body", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        client_state_reset();
        net_reliable_reset();
        input_ring_reset(0);
        game_event_queue_clear();
        place_by_mask(0x0003, 0);
        client_decode_frame(c.frame.data(), uint32_t(c.frame.size()));
        EXPECT_EQ(input_frame_ring.write_index.load(), 0u);
        EXPECT_EQ(input_frame_ring.pending_ticks.load(), 0u);
        EXPECT_EQ(game_event_queue.count.load(), 0u);
        EXPECT_EQ(client_frames_refused.load(), 1u);
        EXPECT_EQ(net_bad_messages.load(), 1u);
        EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
    }
}

TEST_F(Client, FramesOnlyFromPlacement)
{
    msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 0));
    msg(SMSG_FRAME, {});
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 0u);
    msg(SMSG_PLAYER_MASK, {0, 0, 0, 0});
    msg(SMSG_FRAME, {});  // no slot present: an empty frame
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 4u);
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
}

TEST_F(Client, FullRingIsAHardLossAndWritesNothing)
{
    place_by_mask(0x0001, 0);
    input_frame_ring.pending_ticks.store(507);
    const bytes f = {0xff, 1, 2, 3, 4, 5, 6, 7};
    client_decode_frame(f.data(), uint32_t(f.size()));
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 511u);
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);

    input_frame_ring.pending_ticks.store(508);
    const bytes g = {0xff, 9, 9, 9, 9, 9, 9, 9, 0x00, 0x44};
    client_decode_frame(g.data(), uint32_t(g.size()));
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 508u);
    EXPECT_EQ(input_frame_ring.write_index.load(), 1u);
    EXPECT_EQ(record(0, 1), bytes(8, 0));  // entry 1 untouched
}

// ---------------------------------------------------------------------------------------------
// Snapshot assembly (the joiner).

namespace {

// A test image with runs of zeros, packed.
bytes packed_image(size_t length, bytes* image_out)
{
    bytes image(length);
    for (size_t i = 0; i < length; ++i)
        image[i] = (i % 7 < 3) ? 0 : uint8_t(i * 13 + 1);
    bytes packed = image;
    packed.resize(zero_pack_bound(length));
    const int64_t n = zero_pack(packed.data(), length, packed.size());
    packed.resize(size_t(n));
    *image_out = image;
    return packed;
}

// Frames carrying `packed` as chunks of at most 200 bytes from the donor's slot 0, then a frame
// with the empty chunk.
std::vector<bytes> snapshot_frames(const bytes& packed)
{
    std::vector<bytes> frames;
    for (size_t at = 0; at < packed.size(); at += 200) {
        const size_t n = std::min<size_t>(200, packed.size() - at);
        bytes f = {0x80, REC_SNAPSHOT_CHUNK, uint8_t(n)};
        f.insert(f.end(), packed.begin() + long(at), packed.begin() + long(at + n));
        frames.push_back(f);
    }
    frames.push_back({0x80, REC_SNAPSHOT_CHUNK, 0});
    return frames;
}

} // namespace

TEST_F(Client, SnapshotIsAssembledAndStartedOnTheMainThread)
{
    place_by_mask(0x0001, 1);
    bytes image;
    const bytes packed = packed_image(1500, &image);
    for (const auto& f : snapshot_frames(packed))
        msg(SMSG_FRAME, f);
    EXPECT_TRUE(started_images.empty());
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_IMAGE));
    // Chunks arriving before the main thread took the image leave it alone.
    msg(SMSG_FRAME, {0x80, REC_SNAPSHOT_CHUNK, 3, 0xff, 0xff, 0xff, REC_SNAPSHOT_CHUNK, 0});
    EXPECT_EQ(client_world_start_apply(), 1);
    ASSERT_EQ(started_images.size(), 1u);
    // Unpacking yields the image plus a zero byte per padding bit.
    ASSERT_GE(started_images[0].size(), image.size());
    EXPECT_EQ(bytes(started_images[0].begin(), started_images[0].begin() + long(image.size())), image);
    EXPECT_EQ(net_loss_count.load(), 0u);
}

// Chunks in another player's records than the donor's (slot 0 asked) are skipped: the image is
// the donor's alone.
TEST_F(Client, SnapshotChunksOnlyFromTheAskedDonor)
{
    place_by_mask(0x0005, 1);  // slots 0 and 2 in the game
    bytes image;
    const bytes packed = packed_image(600, &image);
    for (auto f : snapshot_frames(packed)) {
        // Slot 2 sends garbage chunks, and an end of its own, in every frame.
        for (uint8_t b : bytes{0x80, REC_SNAPSHOT_CHUNK, 3, 0xee, 0xee, 0xee, REC_SNAPSHOT_CHUNK, 0})
            f.push_back(b);
        msg(SMSG_FRAME, f);
    }
    EXPECT_EQ(client_world_start_apply(), 1);
    ASSERT_EQ(started_images.size(), 1u);
    ASSERT_GE(started_images[0].size(), image.size());
    EXPECT_EQ(bytes(started_images[0].begin(), started_images[0].begin() + long(image.size())), image);
    EXPECT_EQ(client_foreign_chunks.load(), 2u * snapshot_frames(packed).size());
    EXPECT_EQ(net_loss_count.load(), 0u);
}

// A host that runs the world sends it itself: its chunks ride before the first slot's mask byte
// and are taken only when the request named the host (DONOR_HOST); a player's chunks then, and the
// host's records when a player is the donor, are foreign.
TEST_F(Client, TheHostsWorldComesInItsOwnRecords)
{
    for (const bool host_named : {true, false}) {
        SCOPED_TRACE(host_named ? "the host is the donor" : "slot 0 is the donor");
        SetUp();
        msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 1));
        msg(SMSG_SNAPSHOT_REQ, {0, host_named ? DONOR_HOST : uint8_t(0)});
        msg(SMSG_PLAYER_MASK, {0x01, 0x00, 0, 1});
        ASSERT_EQ(client_join_state.load(), JOIN_PLACED);
        bytes image;
        const bytes packed = packed_image(600, &image);
        const auto player_frames = snapshot_frames(packed);  // slot 0's chunks
        for (const bytes& pf : player_frames) {
            // The same chunks from the host, before slot 0's entry.
            bytes f(pf.begin() + 1, pf.end());
            f.push_back(0x80);
            f.insert(f.end(), pf.begin() + 1, pf.end());
            msg(SMSG_FRAME, f);
        }
        EXPECT_EQ(net_bad_messages.load(), 0u);
        EXPECT_EQ(input_frame_ring.pending_ticks.load(), 4u * player_frames.size()) << "every frame taken";
        EXPECT_EQ(client_world_start_apply(), 1);
        ASSERT_EQ(started_images.size(), 1u);
        ASSERT_GE(started_images[0].size(), image.size());
        EXPECT_EQ(bytes(started_images[0].begin(), started_images[0].begin() + long(image.size())), image);
        EXPECT_EQ(client_foreign_chunks.load(), player_frames.size()) << "the other side's chunk of every frame";
    }
}

TEST_F(Client, SnapshotChunksAreSkippedOutsideTheJoin)
{
    bytes image;
    const bytes packed = packed_image(300, &image);
    place_by_mask(0x0001, 1);
    session_ready.store(true);  // a client in the game skips them
    const auto frames = snapshot_frames(packed);
    for (const auto& f : frames)
        msg(SMSG_FRAME, f);
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_NONE));
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 4u * frames.size());
}

TEST_F(Client, OversizeSnapshotIsRefused)
{
    place_by_mask(0x0001, 1);
    uint8_t chunk[256];
    chunk[0] = 255;
    std::memset(chunk + 1, 0x5a, 255);
    for (int i = 0; i < 262144 / 255 + 1; ++i)
        ASSERT_EQ(snapshot_chunk_receive(chunk, chunk + 256), chunk + 256);
    const uint8_t end_chunk[1] = {0};
    snapshot_chunk_receive(end_chunk, end_chunk + 1);
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_REFUSED));
    EXPECT_EQ(client_world_start_apply(), 0);
    EXPECT_TRUE(started_images.empty());
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
    EXPECT_EQ(client_snapshots_refused.load(), 1u);
}

TEST_F(Client, CutSnapshotIsRefused)
{
    place_by_mask(0x0001, 1);
    // A 1 bit whose eight data bits are missing does not unpack.
    const uint8_t cut[3] = {2, 0xff, 0xff};
    snapshot_chunk_receive(cut, cut + 3);
    const uint8_t end_chunk[1] = {0};
    snapshot_chunk_receive(end_chunk, end_chunk + 1);
    EXPECT_EQ(client_world_start_pending.load(), uint32_t(WORLD_START_IMAGE));
    EXPECT_EQ(client_world_start_apply(), 0);
    EXPECT_TRUE(started_images.empty());
    EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
    // A chunk record cut by the end of the received bytes is not read.
    const uint8_t short_chunk[3] = {5, 1, 2};
    EXPECT_EQ(snapshot_chunk_receive(short_chunk, short_chunk + 3), nullptr);
}

// In the game, a frame that does not fit the players present asks for the world again: nothing
// is lost, the frames after it are not taken, the world waits, the send tick asks the host; the
// host's fresh world ends the wait. A fresh world that fails its check is asked for again.
TEST_F(Client, AStreamThatCannotGoOnAsksForTheWorldAgain)
{
    place_by_mask(0x0003, 1);
    session_ready.store(true);
    const bytes good = {0x80, 0x80};
    msg(SMSG_FRAME, good);
    ASSERT_EQ(input_frame_ring.pending_ticks.load(), 4u);
    msg(SMSG_FRAME, {0x80});  // slot 1's entry missing
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(client_frames_refused.load(), 1u);
    EXPECT_TRUE(client_resync_wanted.load());
    EXPECT_TRUE(client_world_waiting());
    msg(SMSG_FRAME, good);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 4u) << "no frame is taken after the broken one";
    sent.clear();
    client_send_tick();
    bytes ask{0x7f, CMSG_RESYNC_REQ};
    for (uint8_t b : proof_bytes())
        ask.push_back(b);
    EXPECT_NE(std::find(sent.begin(), sent.end(), ask), sent.end()) << "with the session's proof";
    // The fresh world, from slot 0: its image fails its check and is asked for again.
    msg(SMSG_RESYNC, {20, 1, 0, 0x03, 0x00});
    EXPECT_EQ(client_world_start_apply(), 1);
    bytes image;
    for (const auto& f : snapshot_frames(packed_image(300, &image))) {
        bytes both = f;
        both.push_back(0x80);  // slot 1's entry
        msg(SMSG_FRAME, both);
    }
    world_start_result = 0;
    EXPECT_EQ(client_world_start_apply(), 1);
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(client_snapshots_refused.load(), 1u);
    EXPECT_TRUE(client_resync_wanted.load());
    EXPECT_TRUE(client_world_waiting());
    // The next one starts.
    world_start_result = 1;
    msg(SMSG_RESYNC, {30, 1, 0, 0x03, 0x00});
    EXPECT_EQ(client_world_start_apply(), 1);
    for (const auto& f : snapshot_frames(packed_image(300, &image))) {
        bytes both = f;
        both.push_back(0x80);
        msg(SMSG_FRAME, both);
    }
    EXPECT_EQ(client_world_start_apply(), 1);
    EXPECT_FALSE(client_world_waiting());
    EXPECT_EQ(client_resyncs.load(), 1u);
    EXPECT_EQ(net_loss_count.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The send tick.

TEST_F(Client, SendTickOrderBeforeReady)
{
    static std::vector<bytes>* order;
    order = &sent;
    client_hooks.server_tick = [] { order->push_back({0xee}); };
    for (int i = 0; i < 3; ++i) {
        uint8_t m[3] = {0, CMSG_RECORDS, uint8_t(0x10 + i)};
        client_send(m, 3, SEND_RELIABLE);
    }
    sent.clear();
    // Server numbers 7 and 9 are missing (behind a stored message).
    client_window.expected = 5;
    client_window.state[7] = WINDOW_MISSING;
    client_window.state[9] = WINDOW_MISSING;
    client_resend_ring.push(1);
    local_input = {{1, -2, 3, -4, 5, -6}, 0x21, 0x80};
    net_queue_record(REC_CHAT, reinterpret_cast<const uint8_t*>("\x01x"), 2);  // not sent before ready
    game_flags = 0x01;
    net_queue_record(REC_CHAT, reinterpret_cast<const uint8_t*>("\x01x"), 2);
    client_send_tick();
    const std::vector<bytes> expect = {
        {0xee},
        {0x7f, CMSG_RESEND_REQ, 7, 9},
        {0x81, CMSG_RECORDS, 0x11},
        {0x7f, CMSG_INPUT, 1, 0xfe, 3, 0xfc, 5, 0xfa, 0x21, 0x80},
    };
    EXPECT_EQ(sent, expect);
    EXPECT_TRUE(client_resend_ring.empty());
    EXPECT_EQ(record_ring.count.load(), 4u);
}

// A player's state hashes go out as the host reads them: the world generation, then per frame a
// 32-bit frame number and the 64-bit hash, low bytes first; the newest three, once.
TEST_F(Client, HashReportsGoOutAsTheirBytes)
{
    session_ready.store(true);
    game_flags = 0x01;
    client_frame_hash(2, 0x1122334455667788u);
    client_frame_hash(3, 0x99);  // not a reported frame
    client_frame_hash(0x01020304, 0xa1a2a3a4a5a6a7a8u);
    sent.clear();
    client_send_tick();
    std::vector<bytes> hashes;
    for (const bytes& m : sent)
        if (m.size() >= 2 && m[1] == CMSG_HASH)
            hashes.push_back(m);
    // Generation 0, the session's proof (none accepted here: 0), then the entries.
    const bytes expect = {0x7f, CMSG_HASH, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          2, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                          4, 3, 2, 1, 0xa8, 0xa7, 0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1};
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], expect);
    sent.clear();
    client_send_tick();
    for (const bytes& m : sent)
        EXPECT_NE(m[1], CMSG_HASH) << "sent again without a new hash";
}

TEST_F(Client, SendTickStopsWhenTheTransportIsDown)
{
    static int ticks;
    ticks = 0;
    client_hooks.server_tick = [] { ++ticks; };
    client_hooks.transport_ready = [] { return false; };
    client_window.state[3] = WINDOW_MISSING;
    client_send_tick();
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Client, OverlappingTickDoesNothing)
{
    static int nested;
    nested = 0;
    client_hooks.server_tick = [] {
        if (nested++ == 0)
            client_send_tick();
    };
    client_send_tick();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(sent.size(), 1u);  // one INPUT
    client_send_tick();          // the flag was cleared again
    EXPECT_EQ(nested, 2);
}

TEST_F(Client, RecordsFillMessagesBelow255Bytes)
{
    game_flags = 0x01;
    session_ready.store(true);
    // Three 100-byte events (101 bytes each with the type) and a role request.
    uint8_t ev[100];
    for (int i = 0; i < 100; ++i)
        ev[i] = uint8_t(i);
    ASSERT_EQ(net_queue_record(19, ev, 100), 1);
    ASSERT_EQ(net_queue_record(19, ev, 100), 1);
    ASSERT_EQ(net_queue_record(REC_ROLE_REQUEST, nullptr, 0), 1);
    ASSERT_EQ(net_queue_record(19, ev, 100), 1);
    client_send_tick();
    ASSERT_EQ(sent.size(), 2u);
    const bytes& m = sent[1];
    ASSERT_EQ(m.size(), 2u + 101 + 101 + 1);
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(m[1], CMSG_ROLE_RECORDS);
    EXPECT_EQ(m[2], 19);
    EXPECT_EQ(0, std::memcmp(m.data() + 3, ev, 100));
    EXPECT_EQ(m[103], 19);
    EXPECT_EQ(m[204], REC_ROLE_REQUEST);
    client_send_tick();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].size(), 2u + 101);
    EXPECT_EQ(sent[3][0], 1);
    EXPECT_EQ(sent[3][1], CMSG_RECORDS);
    EXPECT_EQ(record_ring.count.load(), 0u);
}

TEST_F(Client, RecordThatWouldReach255BytesWaitsForTheNextMessage)
{
    // Two 100-byte events make 204 bytes; a chat record of n characters adds n + 2.
    const struct {
        uint8_t chars;
        size_t first_size;
    } cases[] = {{48, 254}, {49, 204}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.chars));
        net_reliable_reset();
        record_ring_clear();
        sent.clear();
        game_flags = 0x01;
        session_ready.store(true);
        uint8_t ev[100] = {};
        net_queue_record(19, ev, 100);
        net_queue_record(19, ev, 100);
        uint8_t chat[1 + 49];
        chat[0] = c.chars;
        std::memset(chat + 1, 'a', c.chars);
        net_queue_record(REC_CHAT, chat, uint8_t(1 + c.chars));
        client_send_tick();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].size(), c.first_size);
    }
}

TEST_F(Client, SnapshotFillingAMessageExactlyEndsInTheNext)
{
    game_flags = 0x01;
    session_ready.store(true);
    bytes image(251 + 10);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    snapshot_send_start(image.data(), 251);
    EXPECT_TRUE(snapshot_send_active());
    client_send_tick();
    ASSERT_EQ(sent.size(), 2u);
    bytes first = {0, CMSG_RECORDS, REC_SNAPSHOT_CHUNK, 251};
    first.insert(first.end(), image.begin(), image.begin() + 251);
    EXPECT_EQ(sent[1], first);
    EXPECT_EQ(sent[1].size(), 255u);
    // The closing message also carries the records of its tick.
    net_queue_record(REC_CHAT, reinterpret_cast<const uint8_t*>("\x02hi"), 3);
    client_send_tick();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], (bytes{1, CMSG_SNAPSHOT_END, REC_CHAT, 2, 'h', 'i', REC_SNAPSHOT_CHUNK, 0}));
    EXPECT_FALSE(snapshot_send_active());
    client_send_tick();
    EXPECT_EQ(sent.size(), 5u);  // INPUT alone
}

TEST_F(Client, SnapshotChunksShareTheMessageWithRecords)
{
    game_flags = 0x01;
    session_ready.store(true);
    bytes image(300, 0x33);
    net_queue_record(REC_CHAT, reinterpret_cast<const uint8_t*>("\x01q"), 2);
    snapshot_send_start(image.data(), 300);
    // A second start while one is being sent is refused.
    snapshot_send_start(image.data(), 10);
    EXPECT_EQ(net_bad_messages.load(), 1u);
    client_send_tick();
    client_send_tick();
    client_send_tick();
    ASSERT_EQ(sent.size(), 6u);
    // 2 header + 3 chat + type + count = 7, so 248 snapshot bytes fill it to 255.
    EXPECT_EQ(sent[1].size(), 255u);
    EXPECT_EQ(bytes(sent[1].begin(), sent[1].begin() + 7), (bytes{0, CMSG_RECORDS, REC_CHAT, 1, 'q', 1, 248}));
    EXPECT_EQ(sent[3].size(), 2u + 2 + 52);
    EXPECT_EQ(bytes(sent[3].begin(), sent[3].begin() + 4), (bytes{1, CMSG_RECORDS, 1, 52}));
    EXPECT_EQ(sent[5], (bytes{2, CMSG_SNAPSHOT_END, 1, 0}));
}

TEST_F(Client, OversizeSnapshotIsNotSent)
{
    static bytes big(262145);
    snapshot_send_start(big.data(), uint32_t(big.size()));
    EXPECT_FALSE(snapshot_send_active());
    EXPECT_EQ(net_bad_messages.load(), 1u);
}

TEST_F(Client, KeepAliveAfterThreeIdleTicks)
{
    game_flags = 0x01;
    session_ready.store(true);
    std::vector<int> reliable_ticks;  // ticks that sent a reliable message, by kind
    std::vector<uint8_t> kinds;
    for (int tick = 1; tick <= 8; ++tick) {
        if (tick == 4)
            net_queue_record(REC_CHAT, reinterpret_cast<const uint8_t*>("\x01k"), 2);
        sent.clear();
        client_send_tick();
        for (const auto& m : sent)
            if (m[0] != 0x7f) {
                reliable_ticks.push_back(tick);
                kinds.push_back(m[1]);
            }
    }
    EXPECT_EQ(reliable_ticks, (std::vector<int>{3, 4, 7}));
    EXPECT_EQ(kinds, (std::vector<uint8_t>{CMSG_KEEPALIVE, CMSG_RECORDS, CMSG_KEEPALIVE}));
}

TEST_F(Client, NoKeepAliveBeforeReady)
{
    for (int tick = 0; tick < 6; ++tick)
        client_send_tick();
    ASSERT_EQ(sent.size(), 6u);
    for (const auto& m : sent)
        EXPECT_EQ(m[1], CMSG_INPUT);
}

TEST_F(Client, SilenceOfNineSecondsCountsEveryTick)
{
    struct silence_case {
        const char* label;
        uint32_t heard_ago;  // 0xffffffff: never heard
        bool ready;
        uint32_t losses_after_two_ticks;
    };
    const silence_case cases[] = {
        {"9000 ms is not yet silence", 9000, true, 0},
        {"9001 ms counts on each tick", 9001, true, 2},
        {"not ready", 20000, false, 0},
        {"never heard", 0xffffffffu, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        net_reliable_reset();
        net_transport_io.client_transmit = client_tx;
        session_ready.store(c.ready);
        last_heard_ms.store(c.heard_ago == 0xffffffffu ? 0 : 1000000 - c.heard_ago);
        client_send_tick();
        client_send_tick();
        EXPECT_EQ(net_loss_count.load(), c.losses_after_two_ticks);
        EXPECT_STREQ(net_loss_reason(), c.losses_after_two_ticks ? "no answer from server" : "");
    }
}

// ---------------------------------------------------------------------------------------------
// The wait for a fresh world, and why a session ends.

namespace {
// CMSG_RESYNC_REQ messages the last send tick sent.
size_t resync_requests()
{
    size_t n = 0;
    for (const auto& m : sent)
        n += m.size() == NET_HEADER_BYTES + cmsg_resync_req_msg::bytes && m[0] == SEQ_UNSEQUENCED && m[1] == CMSG_RESYNC_REQ;
    return n;
}
// A player in the game whose stream has a gap that cannot close.
void stream_broken()
{
    net_reliable_reset();
    client_state_reset();
    net_transport_io.client_transmit = client_tx;
    session_ready.store(true);
    client_resync_wanted.store(true);
}
} // namespace

// The fresh world is asked for at the first tick that wants it, and every tick after; the player
// counts as out of step only once RESYNC_WANT_MS have passed since that first request, whatever
// the clock read then: even or odd, 0, or just before the 32-bit count wraps.
TEST_F(Client, AFreshWorldIsAskedForAtOnceAndTheWaitRunsFromTheFirstRequest)
{
    for (const uint32_t start : {1000000u, 1000001u, 0u, 0xffffffffu - RESYNC_WANT_MS / 2, 0xfffffffeu}) {
        SCOPED_TRACE(start);
        stream_broken();
        // The host keeps talking all along.
        const auto tick_at = [](uint32_t t) {
            plat_clock_set(t);
            last_heard_ms.store(t);
            sent.clear();
            client_send_tick();
            return resync_requests();
        };
        EXPECT_EQ(tick_at(start), 1u);
        EXPECT_EQ(net_loss_count.load(), 0u);
        EXPECT_EQ(tick_at(start + 100), 1u);
        EXPECT_EQ(tick_at(start + RESYNC_WANT_MS), 1u);
        EXPECT_EQ(net_loss_count.load(), 0u) << "lost before the wait ran out";
        tick_at(start + RESYNC_WANT_MS + 1);
        EXPECT_EQ(net_loss_count.load(), NET_LOSS_HARD);
        EXPECT_STREQ(net_loss_reason(), "your game fell out of step");
    }
}

// Out of step is said only while the host talks: a host that fell silent before the wait ran out
// may be gone, and the silence bound ends the session as "no answer from server", unless the host
// speaks again first. The send tick runs every 100 ms; the host is heard at every tick within
// its spans of talking.
TEST_F(Client, AWaitForAFreshWorldThatOutlastsTheHostsVoiceIsNoAnswer)
{
    constexpr uint32_t kStart = 2000000;
    constexpr uint32_t kNever = 0xffffffffu;
    struct span {
        uint32_t from, to;  // ms after the first request, inclusive
    };
    struct talk_case {
        const char* label;
        std::vector<span> talks;
        const char* why;
        uint32_t ends_at;  // ms after the first request at which the loss count reached 2
    };
    const talk_case cases[] = {
        {"talks all through", {{0, kNever}}, "your game fell out of step", RESYNC_WANT_MS + 100},
        {"stops as the wait begins", {{0, 0}}, "no answer from server", 9200},
        {"stops halfway through the wait", {{0, 5000}}, "no answer from server", 5000 + 9200},
        {"silent for 3 s around the wait's end, then talks again", {{0, 8000}, {11000, kNever}},
         "your game fell out of step", 11000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        stream_broken();
        uint32_t ended = kNever;
        for (uint32_t t = 0; t <= 30000 && ended == kNever; t += 100) {
            plat_clock_set(kStart + t);
            for (const span& s : c.talks)
                if (t >= s.from && t <= s.to)
                    last_heard_ms.store(kStart + t);
            client_send_tick();
            if (net_loss_count.load() >= 2)
                ended = t;
        }
        EXPECT_EQ(ended, c.ends_at);
        EXPECT_STREQ(net_loss_reason(), c.why);
    }
}

// Why the session ended, in the player's words, and what its goodbye tells the host: the reason
// of a loss the player found itself, nothing when the host ended it (it knows). A host that drops
// the player tells its leave and its reason; whichever comes first, the reason is the words.
TEST_F(Client, TheEndsWordsAndTheGoodbyesReasonComeFromOneReason)
{
    struct end_case {
        const char* label;
        void (*end)();
        const char* words;
        uint8_t goodbye;
    };
    const end_case cases[] = {
        {"in the game", [] {}, "", NET_END_LEAVE_TAKEN},
        {"a malformed frame while joining",  // in the game it asks for the world again
         [] {
             session_ready.store(false);
             const bytes f = {0x80};
             client_decode_frame(f.data(), uint32_t(f.size()));
         },
         "bad frame from server", NET_END_BAD_FRAME},
        {"a malformed frame in the game, no fresh world while the host talks",
         [] {
             const bytes f = {0x80};
             client_decode_frame(f.data(), uint32_t(f.size()));
             client_send_tick();
             plat_clock_set(1000000 + RESYNC_WANT_MS + 1);
             last_heard_ms.store(1000000 + RESYNC_WANT_MS + 1);
             client_send_tick();
         },
         "bad frame from server", NET_END_BAD_FRAME},
        {"the ring full",
         [] {
             input_frame_ring.pending_ticks.store(INPUT_PENDING_MAX);
             const bytes f = {0x80, 0x80};
             client_decode_frame(f.data(), uint32_t(f.size()));
         },
         "too far behind server", NET_END_TOO_FAR_BEHIND},
        {"the host silent",
         [] {
             last_heard_ms.store(1000000 - 9001);
             client_send_tick();
             client_send_tick();
         },
         "no answer from server", NET_END_NO_ANSWER},
        {"no fresh world while the host talks",
         [] {
             client_resync_wanted.store(true);
             client_send_tick();
             plat_clock_set(1000000 + RESYNC_WANT_MS + 1);
             last_heard_ms.store(1000000 + RESYNC_WANT_MS + 1);
             client_send_tick();
         },
         "your game fell out of step", NET_END_OUT_OF_STEP},
        {"the host ended the game", [] { msg(SMSG_BYE, {NET_END_HOST_QUIT}); }, "the host ended the game",
         NET_END_NONE},
        {"its leave alone", [] { msg(SMSG_PLAYER_LEFT, {0, 1}); }, "dropped by the server", NET_END_NONE},
        {"its leave, then the reason",
         [] {
             msg(SMSG_PLAYER_LEFT, {0, 1});
             msg(SMSG_BYE, {NET_END_OUT_OF_STEP});
         },
         "your game fell out of step", NET_END_NONE},
        {"the reason, then its leave",
         [] {
             msg(SMSG_BYE, {NET_END_OUT_OF_STEP});
             msg(SMSG_PLAYER_LEFT, {0, 1});
         },
         "your game fell out of step", NET_END_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        net_reliable_reset();
        client_state_reset();
        input_ring_reset(0);
        net_transport_io.client_transmit = client_tx;
        plat_clock_set(1000000);
        place_by_mask(0x0003, 1);
        session_ready.store(true);
        last_heard_ms.store(1000000);
        c.end();
        EXPECT_STREQ(net_loss_reason(), c.words);
        EXPECT_EQ(client_goodbye_reason(), c.goodbye);
    }
}

// After a loss the player sends nothing but its goodbye.
TEST_F(Client, OnlyTheGoodbyeGoesAfterALoss)
{
    session_ready.store(true);
    net_loss_note(NET_END_BAD_FRAME);
    net_loss_count.store(NET_LOSS_HARD);
    client_send_tick();
    uint8_t chat[NET_HEADER_BYTES + 3] = {0, CMSG_RECORDS, REC_CHAT, 1, 'x'};
    client_send(chat, sizeof chat, SEND_RELIABLE);
    uint8_t leave[NET_HEADER_BYTES + 1] = {0, CMSG_LEAVE, NET_END_BAD_FRAME};
    client_send(leave, sizeof leave, SEND_UNSEQUENCED);
    EXPECT_EQ(sent, (std::vector<bytes>{{SEQ_UNSEQUENCED, CMSG_LEAVE, NET_END_BAD_FRAME}}));
}

// ---------------------------------------------------------------------------------------------
// Threads: the receive thread assembles a snapshot while the timer thread ticks and the main
// thread waits in the handshake and restores the world.

TEST_F(Client, JoinAcrossThreads)
{
    static std::atomic<uint32_t> transmitted;
    transmitted = 0;
    net_transport_io.client_transmit = [](const uint8_t*, uint32_t) { transmitted.fetch_add(1); };
    bytes image;
    const bytes packed = packed_image(5000, &image);
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        for (int i = 0; i < 5 || !stop.load(); ++i)
            client_send_tick();
    });
    std::thread receive([&] {
        msg(SMSG_ACCEPT, accept_payload(2, MD_PROTOCOL_VERSION, 1));
        msg(SMSG_SNAPSHOT_REQ, {0, 0});
        msg(SMSG_PLAYER_MASK, {1, 0, 0, 1});
        for (const auto& f : snapshot_frames(packed))
            msg(SMSG_FRAME, f);
        msg(SMSG_PLAYER_JOINED, {0, 1, 3, 1, 'M', 'E'});
    });
    // The handshake's wait: apply world starts until joined and nothing is pending.
    int applied = 1;
    while (applied == 1 &&
           (client_join_state.load() != JOIN_JOINED || client_world_start_pending.load() != WORLD_START_NONE))
        applied = client_world_start_apply();
    receive.join();
    stop.store(true);
    timer.join();
    EXPECT_EQ(applied, 1);
    ASSERT_EQ(started_images.size(), 1u);
    EXPECT_EQ(bytes(started_images[0].begin(), started_images[0].begin() + long(image.size())), image);
    EXPECT_EQ(net_own_slot, 1);
    EXPECT_GE(transmitted.load(), 5u);  // one input sample a tick
}
