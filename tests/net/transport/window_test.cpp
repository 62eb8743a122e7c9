// Receive windows: arrivals (full numbers: the header's number and the round on the wire) ->
// messages handed over in order, numbers asked for, gaps given up; on the host also the drop flag.
#include <vector>

#include "system/bytes.h"
#include "tests/support/fake_clock.h"
#include "transport_fixture.h"

namespace {

// An arrival: a full number, sent again (resend bit) or not; U is an unsequenced message.
struct arrival_spec {
    int full;
    bool resend = false;
};
constexpr int U = -1;
arrival_spec R(int full) { return {full, true}; }

std::vector<int> delivered;  // full numbers as the payloads carry them; U for unsequenced
int completed = 0;           // requests completed (by the handler or by the window)

// Each payload carries its own full number, so that a stored message handed over later shows
// whether the right bytes came back.
void client_handler(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void*)
{
    delivered.push_back(net_code_seq(code) == SEQ_UNSEQUENCED || length != 4 ? U : int(get_le32(payload)));
    if (sender)
        ++completed;
}

void request_complete(void*, void*) { ++completed; }

std::vector<int> range(int from, int to)  // from..to inclusive
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

std::vector<arrival_spec> arrivals(std::initializer_list<std::vector<int>> parts)
{
    std::vector<arrival_spec> v;
    for (const auto& p : parts)
        for (int f : p)
            v.push_back({f});
    return v;
}

// The payload of a sequenced message as the wire carries it: its round, then the body.
std::vector<uint8_t> wire_payload(int full)
{
    std::vector<uint8_t> p(2 + 4);
    put_le16(p.data(), uint16_t(uint32_t(full) / SEQ_COUNT));
    put_le32(p.data() + 2, uint32_t(full));
    return p;
}

struct window_case {
    const char* label;
    std::vector<arrival_spec> arrivals;
    std::vector<int> delivered;
    std::vector<int> asked;  // client_missing_numbers afterwards (header numbers)
    bool resync_wanted;
};

const std::vector<window_case>& client_cases()
{
    static const std::vector<window_case> cases = {
        {"in order", arrivals({{0, 1, 2}}), {0, 1, 2}, {}, false},
        {"first message sets the numbering", arrivals({{57, 58}}), {57, 58}, {}, false},
        {"numbers go round: 119, then 0 of the next round", arrivals({{118, 119, 120, 121}}), {118, 119, 120, 121}, {}, false},
        {"unsequenced bypasses the window", {{0}, {U}, {2}, {U}, R(1)}, {0, U, U, 1, 2}, {}, false},
        {"duplicate of a delivered message", arrivals({{0, 1, 1, 2}}), {0, 1, 2}, {}, false},
        {"duplicate of a stored message", {{0}, {2}, {2}}, {0}, {1}, false},
        {"a resend within the window is stored even unasked", {{0}, R(2), {1}}, {0, 1, 2}, {}, false},
        {"n+1 before n", arrivals({{0, 2, 1, 3}}), {0, 1, 2, 3}, {}, false},
        {"late original then its resend", {{0}, {2}, {1}, R(1), {3}}, {0, 1, 2, 3}, {}, false},
        {"an old copy is dropped", arrivals({{48, 49, 45, 50}}), {48, 49, 50}, {}, false},
        {"119 ahead is stored and every number before it asked for (32 a request)", arrivals({{0, 119}}), {0},
         range(1, 32), false},
        // The aliasing case: a message of the next round with the expected message's number.
        {"a message a whole round ahead is not the expected one (and one alone is a stray)", arrivals({{0, 121, 1}}), {0, 1}, {}, false},
        {"messages past the window one after another: a fresh world is wanted", arrivals({{0, 121, 122, 123}}), {0}, {}, true},
        {"progress between strays forgives them", arrivals({{0, 200, 1, 201, 2, 202, 3}}), {0, 1, 2, 3}, {}, false},
        {"a gap behind a stored message", {{4}, {6}, {8}, R(5), {9}, R(7)}, {4, 5, 6, 7, 8, 9}, {}, false},
        {"a gap across the end of a round", arrivals({{100}, range(102, 220), {101}}), range(100, 220), {}, false},
    };
    return cases;
}

class ClientWindow : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        delivered.clear();
        completed = 0;
        net_transport_handlers.client_handle_message = client_handler;
        net_transport_handlers.request_complete = request_complete;
        plat_clock_use_fake(true);
        plat_clock_set(500000);
    }
    void TearDown() override
    {
        plat_clock_use_fake(false);
        TransportTest::TearDown();
    }
    static void arrive(const arrival_spec& a)
    {
        static int sender;
        if (a.full == U) {
            const uint8_t body[1] = {0};
            client_receive(&sender, net_code(SMSG_FRAME, SEQ_UNSEQUENCED), body, 1, &sender);
            return;
        }
        const std::vector<uint8_t> p = wire_payload(a.full);
        const uint8_t seq = uint8_t(uint32_t(a.full) % SEQ_COUNT | (a.resend ? SEQ_RESEND_BIT : 0));
        client_receive(&sender, net_code(SMSG_FRAME, seq), p.data(), uint32_t(p.size()), &sender);
    }
    static std::vector<int> asked()
    {
        uint8_t numbers[RESEND_REQUEST_MAX];
        const uint32_t n = client_missing_numbers(numbers, RESEND_REQUEST_MAX);
        return std::vector<int>(numbers, numbers + n);
    }
};

} // namespace

TEST_F(ClientWindow, ArrivalTable)
{
    for (const auto& c : client_cases()) {
        SetUp();
        for (const arrival_spec& a : c.arrivals)
            arrive(a);
        EXPECT_EQ(delivered, c.delivered) << c.label;
        EXPECT_EQ(asked(), c.asked) << c.label;
        EXPECT_EQ(client_resync_wanted.load(), c.resync_wanted) << c.label;
        EXPECT_EQ(net_loss_count.load(), 0u) << c.label;
        EXPECT_EQ(completed, int(c.arrivals.size())) << c.label << ": every request completed once";
    }
}

TEST_F(ClientWindow, AGapThatOutlivesItsBoundWantsAFreshWorld)
{
    arrive({0});
    arrive({2});
    EXPECT_EQ(asked(), std::vector<int>{1});
    plat_clock_set(500000 + CLIENT_GAP_MS);
    EXPECT_EQ(asked(), std::vector<int>{1});
    EXPECT_FALSE(client_resync_wanted.load()) << "at the bound";
    plat_clock_set(500000 + CLIENT_GAP_MS + 1);
    asked();
    EXPECT_TRUE(client_resync_wanted.load());
    // The gap is timed from when it was found: a closed gap and a new one start again.
    client_resync_wanted = false;
    arrive(R(1));
    arrive({4});
    plat_clock_set(500000 + 2 * CLIENT_GAP_MS);
    asked();
    EXPECT_FALSE(client_resync_wanted.load());
}

TEST_F(ClientWindow, ARestartJumpsAheadAndALateOneIsIgnored)
{
    arrive({10});
    arrive({12});  // 11 missing
    client_window_restart(300);
    EXPECT_EQ(asked(), std::vector<int>{}) << "the gap went with the restart";
    arrive({300});
    arrive({12});  // behind now: an old copy
    client_window_restart(200);  // a late copy of an earlier restart
    arrive({301});
    EXPECT_EQ(delivered, (std::vector<int>{10, 300, 301}));
}

TEST_F(ClientWindow, AHeldWindowStoresAndHandsOverOnceReleased)
{
    arrive({0});
    client_window_hold = true;
    arrive({1});
    arrive({2});
    EXPECT_EQ(delivered, std::vector<int>{0});
    client_window_hold = false;
    arrive({U});  // an unsequenced message does not touch the window
    EXPECT_EQ(delivered, (std::vector<int>{0, U}));
    arrive({2});  // the next sequenced arrival hands over what waited
    EXPECT_EQ(delivered, (std::vector<int>{0, U, 1, 2}));
}

TEST_F(ClientWindow, FirstSequencedMessageIsSignalled)
{
    arrive({U});
    EXPECT_FALSE(first_message_seen.load());
    arrive({33});
    EXPECT_TRUE(first_message_seen.load());
    EXPECT_EQ(client_window.expected.load(), 34u);
}

TEST_F(ClientWindow, SessionEventsGoStraightThrough)
{
    static int sender;
    client_receive(&sender, NET_EVENT_LEFT, nullptr, 0, &sender);
    EXPECT_EQ(delivered, std::vector<int>{U});
    EXPECT_TRUE(first_message_pending.load()) << "no numbering adopted from a session event";
    EXPECT_EQ(last_heard_ms.load(), 0u);
}

TEST_F(ClientWindow, BadMessagesAreDroppedAndCounted)
{
    struct {
        const char* label;
        uint32_t code;
        uint32_t length;
    } cases[] = {
        {"number 120", net_code(SMSG_FRAME, 120), 4},
        {"resend of number 126", net_code(SMSG_FRAME, 0x80 | 126), 4},
        {"code wider than 16 bits", 0x10000, 4},
        {"payload longer than a window slot", net_code(SMSG_FRAME, 0), SERVER_MESSAGE_MAX + 3},
        {"unsequenced and longer than any server message", net_code(SMSG_FRAME, 0x7f), SERVER_MESSAGE_MAX + 1},
        {"sequenced without its round", net_code(SMSG_FRAME, 0), 1},
    };
    static uint8_t big[SERVER_MESSAGE_MAX + 3];
    uint32_t bad = 0;
    for (const auto& c : cases) {
        static int sender;
        client_receive(&sender, c.code, big, c.length, &sender);
        EXPECT_EQ(net_bad_messages.load(), ++bad) << c.label;
        EXPECT_TRUE(delivered.empty()) << c.label;
        EXPECT_TRUE(first_message_pending.load()) << c.label;
    }
    EXPECT_EQ(completed, 6);
}

TEST_F(ClientWindow, StatisticsCountWhatArrived)
{
    arrive({0});
    arrive({2});     // stored ahead
    arrive(R(1));    // resend
    arrive(R(9));    // resend of another number, still counted
    arrive({2});     // duplicate, not counted
    const uint8_t req[3] = {1, 2, 3};
    client_receive(nullptr, net_code(SMSG_RESEND_REQ, SEQ_UNSEQUENCED), req, 3, nullptr);
    EXPECT_EQ(net_stats.received.counts[0].load(), 1u);
    EXPECT_EQ(net_stats.received.counts[1].load(), 2u);
    EXPECT_EQ(net_stats.received.counts[2].load(), 2u);
    EXPECT_EQ(net_stats.received.counts[3].load(), 1u);
    EXPECT_EQ(net_stats.received.bytes.load(), 5u * 6 + 3);
}

// ---------------------------------------------------------------------------------------------
// Host.

namespace {

constexpr uint32_t PLAYER = 0x5107;
constexpr int SLOT = 3;
std::vector<int> host_delivered;

void host_handler(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length)
{
    host_delivered.push_back(player != PLAYER ? -2 : net_code_seq(code) == SEQ_UNSEQUENCED || length != 4 ? U
                                                                                                        : int(get_le32(payload)));
}

class HostWindow : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        host_delivered.clear();
        net_transport_handlers.server_handle_message = host_handler;
        server_player_slots[SLOT].id = PLAYER;
        plat_clock_use_fake(true);
        plat_clock_set(700000);
    }
    void TearDown() override
    {
        plat_clock_use_fake(false);
        TransportTest::TearDown();
    }
    static void arrive(const arrival_spec& a, uint32_t player = PLAYER)
    {
        if (a.full == U) {
            const uint8_t body[1] = {0};
            server_receive(player, net_code(CMSG_INPUT, SEQ_UNSEQUENCED), body, 1);
            return;
        }
        const std::vector<uint8_t> p = wire_payload(a.full);
        const uint8_t seq = uint8_t(uint32_t(a.full) % SEQ_COUNT | (a.resend ? SEQ_RESEND_BIT : 0));
        server_receive(player, net_code(CMSG_RECORDS, seq), p.data(), uint32_t(p.size()));
    }
    static std::vector<int> asked(bool* alive = nullptr)
    {
        uint8_t numbers[RESEND_REQUEST_MAX];
        uint32_t n = 0;
        const bool ok = server_missing_numbers(SLOT, numbers, RESEND_REQUEST_MAX, &n);
        if (alive)
            *alive = ok;
        return std::vector<int>(numbers, numbers + n);
    }
};

} // namespace

TEST_F(HostWindow, OrdersAndDrains)
{
    for (const arrival_spec& a : {arrival_spec{0}, {2}, {1}, {3}, {3}, {0}, {5}, R(4), R(4)})
        arrive(a);
    EXPECT_EQ(host_delivered, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(HostWindow, EveryMissingNumberIsAskedForUntilItsGapOutlivesTheBound)
{
    arrive({0});
    arrive({5});
    bool alive = false;
    EXPECT_EQ(asked(&alive), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(alive);
    arrive(R(1));
    EXPECT_EQ(asked(&alive), (std::vector<int>{2, 3, 4}));
    plat_clock_set(700000 + SERVER_GAP_MS + 1);
    asked(&alive);
    EXPECT_FALSE(alive) << "the gap at the head is as old as the first store";
}

TEST_F(HostWindow, AMessagePastTheWindowDropsThePlayer)
{
    arrive({0});
    arrive({1 + 120});  // a stray alone drops nobody
    EXPECT_EQ(player_drop_flags[SLOT].load(), 0);
    arrive({2 + 120});  // the player's own store no longer holds number 1
    arrive({3 + 120});
    EXPECT_EQ(player_drop_flags[SLOT].load(), DROP_MISSING);
    EXPECT_EQ(host_delivered, std::vector<int>{0});
}

TEST_F(HostWindow, SendersWithoutSlotAreIgnored)
{
    server_tick_count = 77;
    arrive({0}, 0x9999);
    arrive({0}, 0);  // id 0 would find a free slot
    EXPECT_TRUE(host_delivered.empty());
    EXPECT_EQ(net_unknown_senders.load(), 2u);
    EXPECT_EQ(net_bad_messages.load(), 0u) << "a late message of a gone player is not a bad one";
    EXPECT_EQ(server_player_slots[SLOT].last_heard.load(), 0u);
    arrive({0});
    EXPECT_EQ(server_player_slots[SLOT].last_heard.load(), 77u);
    EXPECT_EQ(host_delivered, std::vector<int>{0});
}

TEST_F(HostWindow, SessionEventsAndMinusOne)
{
    server_receive(0x4242, NET_EVENT_JOINED, nullptr, 0);
    server_receive(PLAYER, 0xffffffffu, nullptr, 0);
    EXPECT_EQ(host_delivered, std::vector<int>{-2}) << "only the session event of a player without a slot";
}

TEST_F(HostWindow, OversizePayloadIsDroppedAndCounted)
{
    static uint8_t big[SERVER_WINDOW_PAYLOAD + 3];
    server_receive(PLAYER, net_code(CMSG_RECORDS, 4), big, sizeof big);
    EXPECT_EQ(net_bad_messages.load(), 1u);
    EXPECT_EQ(server_windows[SLOT].state[4].load(), 0);
    server_receive(PLAYER, net_code(CMSG_JOIN, 0x7f), big, SERVER_WINDOW_PAYLOAD + 1);  // unsequenced
    EXPECT_EQ(net_bad_messages.load(), 2u);
    EXPECT_TRUE(host_delivered.empty());
}

constexpr int RESTARTED = -7;

// Whatever arrives, reliable messages are handed over with consecutive full numbers, and nothing
// is read or written outside the window (the sanitizers watch).
TEST_F(ClientWindow, RandomArrivalsAreHandedOverConsecutively)
{
    uint32_t x = 12345;
    auto rnd = [&x] { return x = x * 1103515245u + 12345u, x >> 16; };
    static uint8_t payload[SERVER_MESSAGE_MAX + 8];
    arrive({0});  // the stream's numbering
    int next = 1;
    for (int i = 0; i < 40000; ++i) {
        // Mostly a plausible stream (the next numbers, some reordered, duplicated, resent), now
        // and then any code and bytes at all.
        const uint32_t r = rnd() % 100;
        if (r < 5) {
            for (uint8_t& b : payload)
                b = uint8_t(rnd());
            client_receive(nullptr, rnd() | (rnd() & 1) << 16, payload, rnd() % (sizeof payload), nullptr);
        } else {
            const int n = std::max(0, next + int(rnd() % 8) - 2);
            arrive({n, r < 30});
            if (r >= 30)
                ++next;
        }
        ASSERT_LT(client_window.expected.load(), SEQ_SPACE);
        // The numbers asked for come again, each half of the time (full number from the window's
        // expected one on), as the sender serves a request over a lossy link.
        const uint32_t e = client_window.expected.load();
        for (const int h : asked())
            if (rnd() % 2 == 0)
                arrive(R(int(e + (uint32_t(h) + SEQ_COUNT - e % SEQ_COUNT) % SEQ_COUNT)));
        // A stream that fell past the window restarts at the sender's number, as the host's
        // SMSG_RESTART does.
        if (client_resync_wanted.load()) {
            client_window_restart(uint32_t(next));
            delivered.push_back(RESTARTED);
        }
    }
    // Consecutive between restarts.
    std::vector<int> numbers;
    size_t restarts = 0;
    for (int d : delivered) {
        if (d == RESTARTED) {
            ++restarts;
            numbers.push_back(d);
        } else if (d != U) {
            numbers.push_back(d);
        }
    }
    ASSERT_GT(numbers.size(), 1000u);
    EXPECT_LT(restarts, numbers.size() / 100) << "the stream should mostly flow";
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != RESTARTED && numbers[i - 1] != RESTARTED)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
}
