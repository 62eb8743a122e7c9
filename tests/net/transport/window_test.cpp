// Receive windows: arrivals (sequence bytes) -> messages handed over in order, numbers asked for,
// connection losses; on the host also the drop flag.
#include <vector>

#include "transport_fixture.h"

namespace {

constexpr uint8_t R(int n) { return uint8_t(n | 0x80); }  // a resend of n
constexpr uint8_t U = 0x7f;                               // unsequenced

std::vector<int> delivered;
int bad_payloads = 0;
int completed = 0;  // requests completed (by the handler or by the window)

// Each payload carries its own number, so that a stored message handed over later shows whether
// the right bytes came back.
void client_handler(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void*)
{
    const int n = code & 0x7f;
    if (length != 2 || payload[0] != n || payload[1] != 0xC4)
        ++bad_payloads;
    delivered.push_back(n);
    if (sender)
        ++completed;
}

void request_complete(void*, void*) { ++completed; }

std::vector<int> seq(int from, int to)  // from..to inclusive, modulo 120
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i % 120);
    return v;
}

std::vector<int> cat(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct window_case {
    const char* label;
    std::vector<int> arrivals;  // sequence bytes
    std::vector<int> delivered;
    std::vector<int> requested;  // the missing ring afterwards, oldest first
    uint32_t loss;
};

const std::vector<window_case>& client_cases()
{
    static const std::vector<window_case> cases = {
        {"in order", {0, 1, 2}, {0, 1, 2}, {}, 0},
        {"first message sets the numbering", {57, 58}, {57, 58}, {}, 0},
        {"wrap 119 -> 0", {118, 119, 0, 1}, {118, 119, 0, 1}, {}, 0},
        {"unsequenced bypasses the window", {0, U, 2, U, R(1)}, {0, U, U, 1, 2}, {1}, 0},
        {"duplicate of a delivered message", {0, 1, 1, 2}, {0, 1, 2}, {}, 0},
        {"duplicate of a stored message", {0, 2, 2, R(1)}, {0, 1, 2}, {1}, 0},
        {"unrequested resend", {0, R(1), R(5), 1, 2}, {0, 1, 2}, {}, 0},
        {"n+1 before n", {0, 2, 1, 3}, {0, 1, 2, 3}, {1}, 0},
        {"late original then its resend", {0, 2, 1, R(1), 3}, {0, 1, 2, 3}, {1}, 0},
        // The slots used by the reordering are clean a full round later.
        {"n+1 before n again a round later", cat({{0, 2, 1}, seq(3, 120), {122 % 120, 121 % 120}}),
         cat({seq(0, 119), {0, 1, 2}}), {1, 1}, 0},
        {"old duplicate", {48, 49, 45, 50}, {48, 49, 50}, {}, 0},
        {"99 ahead is stored", {0, 100}, {0}, {1, 2, 3, 4, 5}, 0},
        {"100 ahead is behind", {0, 101, 1}, {0, 1}, {}, 0},
        // 5 and 7 missing, 6 stored: 5 is asked for; 7 once 5 and 6 were delivered.
        {"gap behind a stored message", {4, 6, 8, R(5), 9, R(7)}, {4, 5, 6, 7, 8, 9}, {5, 7}, 0},
        // A missing number is asked for on every second scan; at the 90th scan it is given up and
        // each of the scan's 5 steps counts a loss.
        {"given up", cat({{0}, seq(2, 91)}), {0}, std::vector<int>(45, 1), 5},
        {"given up less one scan", cat({{0}, seq(2, 90)}), {0}, std::vector<int>(45, 1), 0},
    };
    return cases;
}

class ClientWindow : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        delivered.clear();
        bad_payloads = 0;
        completed = 0;
        net_transport_handlers.client_handle_message = client_handler;
        net_transport_handlers.request_complete = request_complete;
    }
    void arrive(int seq_byte)
    {
        const uint8_t payload[2] = {uint8_t(seq_byte & 0x7f), 0xC4};
        static int sender;
        client_receive(&sender, net_code(SMSG_FRAME, uint8_t(seq_byte)), payload, 2, &sender);
    }
};

std::vector<int> drain(net_number_ring& ring)
{
    std::vector<int> out;
    uint8_t n;
    while (ring.pop(n))
        out.push_back(n);
    return out;
}

} // namespace

TEST_F(ClientWindow, SequenceTable)
{
    for (const auto& c : client_cases()) {
        SetUp();
        for (int a : c.arrivals)
            arrive(a);
        EXPECT_EQ(delivered, c.delivered) << c.label;
        EXPECT_EQ(drain(client_missing_ring), c.requested) << c.label;
        EXPECT_EQ(net_loss_count.load(), c.loss) << c.label;
        EXPECT_EQ(bad_payloads, 0) << c.label;
        EXPECT_EQ(completed, int(c.arrivals.size())) << c.label << ": every request completed once";
    }
}

TEST_F(ClientWindow, FirstSequencedMessageIsSignalled)
{
    arrive(U);
    EXPECT_FALSE(first_message_seen.load());
    arrive(33);
    EXPECT_TRUE(first_message_seen.load());
    EXPECT_EQ(client_window.expected, 34);
}

TEST_F(ClientWindow, SessionEventsGoStraightThrough)
{
    static int sender;
    client_receive(&sender, NET_EVENT_LEFT, nullptr, 0, &sender);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], int(NET_EVENT_LEFT & 0x7f));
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
        {"number 120", net_code(SMSG_FRAME, 120), 2},
        {"resend of number 126", net_code(SMSG_FRAME, 0x80 | 126), 2},
        {"code wider than 16 bits", 0x10000, 2},
        {"payload longer than a window slot", net_code(SMSG_FRAME, 0), SERVER_MESSAGE_MAX + 1},
        {"unsequenced and longer than any server message", net_code(SMSG_FRAME, 0x7f), SERVER_MESSAGE_MAX + 1},
    };
    static uint8_t big[SERVER_MESSAGE_MAX + 1];
    uint32_t bad = 0;
    for (const auto& c : cases) {
        static int sender;
        client_receive(&sender, c.code, big, c.length, &sender);
        EXPECT_EQ(net_bad_messages.load(), ++bad) << c.label;
        EXPECT_TRUE(delivered.empty()) << c.label;
        EXPECT_TRUE(first_message_pending.load()) << c.label;
    }
    EXPECT_EQ(completed, 5);
}

TEST_F(ClientWindow, StatisticsCountWhatArrived)
{
    arrive(0);
    arrive(2);                                                // stored ahead
    arrive(R(1));                                             // resend
    arrive(R(9));                                             // unrequested resend, still counted
    arrive(2);                                                // duplicate, not counted
    const uint8_t req[3] = {1, 2, 3};
    client_receive(nullptr, net_code(SMSG_RESEND_REQ, U), req, 3, nullptr);
    EXPECT_EQ(net_stats.received.counts[0].load(), 1u);
    EXPECT_EQ(net_stats.received.counts[1].load(), 2u);
    EXPECT_EQ(net_stats.received.counts[2].load(), 2u);
    EXPECT_EQ(net_stats.received.counts[3].load(), 1u);
    EXPECT_EQ(net_stats.received.bytes.load(), 5u * 2 + 3);
}

// ---------------------------------------------------------------------------------------------
// Host.

namespace {

constexpr uint32_t PLAYER = 0x5107;
constexpr int SLOT = 3;
std::vector<int> host_delivered;

void host_handler(uint32_t player, uint32_t code, const uint8_t*, uint32_t)
{
    host_delivered.push_back(player == PLAYER ? int(code & 0x7f) : -1);
}

struct missing_entry {
    int number;
    uint32_t player;
    bool operator==(const missing_entry&) const = default;
};

std::vector<missing_entry> drain_host(net_number_ring& ring)
{
    std::vector<missing_entry> out;
    uint8_t n;
    uint32_t p;
    while (ring.pop(n, p))
        out.push_back({n, p});
    return out;
}

class HostWindow : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        host_delivered.clear();
        net_transport_handlers.server_handle_message = host_handler;
        server_player_slots[SLOT].id = PLAYER;
    }
    void arrive(int seq_byte, uint32_t player = PLAYER)
    {
        const uint8_t payload[1] = {uint8_t(seq_byte)};
        server_receive(player, net_code(CMSG_RECORDS, uint8_t(seq_byte)), payload, 1);
    }
};

} // namespace

TEST_F(HostWindow, OrdersAndDrains)
{
    for (int a : {0, 2, 1, 3, 3, 0, 5, int(R(4)), int(R(4))})
        arrive(a);
    EXPECT_EQ(host_delivered, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(HostWindow, ScanAsksForEveryMissingNumberOnEveryMessage)
{
    arrive(0);
    arrive(5);  // 1-4 missing
    const std::vector<missing_entry> run = {{1, PLAYER}, {2, PLAYER}, {3, PLAYER}, {4, PLAYER}};
    EXPECT_EQ(drain_host(server_missing_ring), run);
    arrive(U);  // unsequenced messages scan too
    EXPECT_EQ(drain_host(server_missing_ring), run);
    EXPECT_EQ(server_windows[SLOT].state[1], 3);
    EXPECT_EQ(server_windows[SLOT].state[5], WINDOW_STORED);
}

TEST_F(HostWindow, DropFlagAtTheNinetiethScan)
{
    arrive(0);
    arrive(2);  // scan 1 of number 1
    for (int i = 2; i < 90; ++i) {
        arrive(U);
        server_missing_ring.discard();
    }
    EXPECT_EQ(server_windows[SLOT].state[1], 90);
    EXPECT_EQ(player_drop_flags[SLOT].load(), 0);
    arrive(U);  // scan 90
    EXPECT_EQ(player_drop_flags[SLOT].load(), DROP_MISSING);
    EXPECT_TRUE(server_missing_ring.empty()) << "a number given up is not asked for";
}

TEST_F(HostWindow, FullMissingRingEndsTheScan)
{
    arrive(0);
    arrive(99);  // 1-98 missing
    EXPECT_EQ(server_missing_ring.held(), 98u);
    arrive(U);  // 29 fit, the 30th ends the scan
    EXPECT_EQ(server_missing_ring.held(), 127u);
    EXPECT_EQ(server_windows[SLOT].state[30], 3) << "counted before the ring refused it";
    EXPECT_EQ(server_windows[SLOT].state[31], 2);
}

TEST_F(HostWindow, SendersWithoutSlotAreIgnored)
{
    server_tick_count = 77;
    arrive(0, 0x9999);
    arrive(0, 0);  // id 0 would find a free slot
    EXPECT_TRUE(host_delivered.empty());
    EXPECT_EQ(net_unknown_senders.load(), 2u);
    EXPECT_EQ(net_bad_messages.load(), 0u) << "a late message of a gone player is not a bad one";
    EXPECT_EQ(server_player_slots[SLOT].last_heard.load(), 0u);
    arrive(0);
    EXPECT_EQ(server_player_slots[SLOT].last_heard.load(), 77u);
    EXPECT_EQ(host_delivered, std::vector<int>{0});
}

TEST_F(HostWindow, SessionEventsAndMinusOne)
{
    server_receive(0x4242, NET_EVENT_JOINED, nullptr, 0);
    server_receive(PLAYER, 0xffffffffu, nullptr, 0);
    EXPECT_EQ(host_delivered, std::vector<int>{-1}) << "only the session event of a player without a slot";
}

TEST_F(HostWindow, OversizePayloadIsDroppedAndCounted)
{
    static uint8_t big[SERVER_WINDOW_PAYLOAD + 1];
    server_receive(PLAYER, net_code(CMSG_RECORDS, 4), big, sizeof big);
    EXPECT_EQ(net_bad_messages.load(), 1u);
    EXPECT_EQ(server_windows[SLOT].state[4], 0);
    server_receive(PLAYER, net_code(CMSG_JOIN, 0x7f), big, sizeof big);  // unsequenced
    EXPECT_EQ(net_bad_messages.load(), 2u);
    EXPECT_TRUE(host_delivered.empty());
}

// Whatever arrives, reliable messages are handed over with consecutive numbers, and nothing is
// read or written outside the window (the sanitizers watch).
TEST_F(ClientWindow, RandomArrivalsAreHandedOverConsecutively)
{
    std::vector<int> numbers;
    static std::vector<int>* out;
    out = &numbers;
    net_transport_handlers.client_handle_message = [](void*, uint32_t code, const uint8_t*, uint32_t, void*) {
        if (!net_code_is_session_event(code) && (code & 0xff) != 0x7f)
            out->push_back(int(code & 0x7f));
    };
    uint32_t x = 12345;
    auto rnd = [&x] { return x = x * 1103515245u + 12345u, x >> 16; };
    static uint8_t payload[SERVER_MESSAGE_MAX + 8];
    int next = 0;
    for (int i = 0; i < 40000; ++i) {
        // Mostly a plausible stream (the next numbers, some reordered, duplicated, resent), now
        // and then any code at all.
        uint32_t code;
        const uint32_t r = rnd() % 100;
        if (r < 5)
            code = rnd() | (rnd() & 1) << 16;
        else {
            const int n = (next + int(rnd() % 8) - 2 + 120) % 120;
            code = net_code(SMSG_FRAME, uint8_t(n | (r < 30 ? 0x80 : 0)));
            if (r >= 30)
                next = (next + 1) % 120;
        }
        client_receive(nullptr, code, payload, rnd() % (sizeof payload), nullptr);
        ASSERT_LT(client_window.expected, SEQ_COUNT);
        client_missing_ring.discard();
    }
    ASSERT_GT(numbers.size(), 1000u);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], (numbers[i - 1] + 1) % 120) << "at " << i;
}
