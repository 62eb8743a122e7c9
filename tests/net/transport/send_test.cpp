// Sending: numbering, the resend distance rule, the connection-loss stop; the number rings.
#include <thread>
#include <vector>

#include "transport_fixture.h"

namespace {

struct sent_message {
    uint32_t player;
    std::vector<uint8_t> bytes;
};
std::vector<sent_message> sent;

void client_tx(const uint8_t* m, uint32_t n) { sent.push_back({0xffffffffu, std::vector<uint8_t>(m, m + n)}); }
void server_tx(uint32_t p, const uint8_t* m, uint32_t n) { sent.push_back({p, std::vector<uint8_t>(m, m + n)}); }

class Send : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        sent.clear();
        net_transport_io.client_transmit = client_tx;
        net_transport_io.server_transmit = server_tx;
    }
    // Sends `count` reliable records messages whose payload is the message's index (2 bytes).
    static void send_reliable(int count, bool host = false)
    {
        for (int i = 0; i < count; ++i) {
            uint8_t m[4] = {0, CMSG_RECORDS, uint8_t(i), uint8_t(i >> 8)};
            if (host)
                server_send(0, m, 4, SEND_RELIABLE);
            else
                client_send(m, 4, SEND_RELIABLE);
        }
    }
};

} // namespace

// The header's number runs 0-119; the round (two bytes after the header) counts the times it went
// round, so that the full number round * 120 + number grows with every message.
TEST_F(Send, ReliableMessagesAreNumberedModulo120WithTheirRound)
{
    send_reliable(122);
    ASSERT_EQ(sent.size(), 122u);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0, CMSG_RECORDS, 0, 0, 0, 0}));
    EXPECT_EQ(sent[119].bytes, (std::vector<uint8_t>{119, CMSG_RECORDS, 0, 0, 119, 0}));
    EXPECT_EQ(sent[120].bytes, (std::vector<uint8_t>{0, CMSG_RECORDS, 1, 0, 120, 0}));
    EXPECT_EQ(sent[121].bytes[0], 1);
    EXPECT_EQ(sent[121].bytes[2], 1);
    uint8_t u[3] = {0x55, CMSG_INPUT, 9};
    client_send(u, 3, SEND_UNSEQUENCED);
    EXPECT_EQ(sent.back().bytes, (std::vector<uint8_t>{0x7f, CMSG_INPUT, 9}));
}

TEST_F(Send, ClientResendDistanceTable)
{
    // The resent message is the latest one sent under that number; its index is its payload.
    struct {
        int sent;
        int number;
        int resent_index;  // -1: nothing sent
        uint32_t loss;
        uint32_t bad;
    } cases[] = {
        {101, 2, 2, 0, 0},      // 99 back
        {101, 1, 1, 0, 0},      // 100 back: still held (its round names it)
        {125, 4, 124, 0, 0},    // 1 back across the wrap
        {125, 110, 110, 0, 0},  // next (5) < number: 15 back
        {125, 26, 26, 0, 0},    // 99 back across the wrap
        {125, 5, 5, 0, 0},      // the next number's last round: 120 back, the oldest held
        {3, 3, -1, 0, 1},       // the next number: never sent
        {3, 120, -1, 0, 1},     // not a number
        {3, 255, -1, 0, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        send_reliable(c.sent);
        sent.clear();
        client_send(nullptr, uint32_t(c.number), SEND_RESEND);
        EXPECT_EQ(net_loss_count.load(), c.loss) << c.sent << "/" << c.number;
        EXPECT_EQ(net_bad_messages.load(), c.bad) << c.sent << "/" << c.number;
        if (c.resent_index < 0) {
            EXPECT_TRUE(sent.empty()) << c.sent << "/" << c.number;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.sent << "/" << c.number;
        const std::vector<uint8_t> want = {uint8_t(c.number | 0x80), CMSG_RECORDS, uint8_t(c.resent_index / 120), 0,
                                           uint8_t(c.resent_index), uint8_t(c.resent_index >> 8)};
        EXPECT_EQ(sent[0].bytes, want) << c.sent << "/" << c.number;
        // The store keeps bit 7 clear: a second resend looks the same.
        client_send(nullptr, uint32_t(c.number), SEND_RESEND);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].bytes, want);
    }
}

TEST_F(Send, NothingIsSentWhileLossCountIsSet)
{
    send_reliable(101);
    net_loss_count.store(1);
    sent.clear();
    uint8_t u[2] = {0, CMSG_READY};
    client_send(u, 2, SEND_UNSEQUENCED);
    send_reliable(1);
    client_send(nullptr, 50, SEND_RESEND);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(net_stats.sent.counts[0].load() + net_stats.sent.counts[2].load(), 0u);
}

TEST_F(Send, ClientStatistics)
{
    send_reliable(3);
    uint8_t req[4] = {0, CMSG_RESEND_REQ, 1, 2};
    client_send(req, 4, SEND_UNSEQUENCED);
    client_send(nullptr, 1, SEND_RESEND);
    uint8_t too_long[256] = {};
    client_send(too_long, 256, SEND_RELIABLE);  // refused
    EXPECT_EQ(net_stats.sent.counts[0].load(), 1u);
    EXPECT_EQ(net_stats.sent.counts[1].load(), 3u);
    EXPECT_EQ(net_stats.sent.counts[2].load(), 1u);
    EXPECT_EQ(net_stats.sent.counts[3].load(), 1u);
    EXPECT_EQ(net_stats.sent.bytes.load(), 3u * 6 + 4 + 6);
    EXPECT_EQ(net_bad_messages.load(), 1u);
}

TEST_F(Send, HostSendsToAllStoresAndResendsToOne)
{
    server_player_slots[6].id = 0x77;
    send_reliable(2, true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].player, 0u) << "reliable messages go to every player";
    EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{1, CMSG_RECORDS, 0, 0, 1, 0}));
    server_send(0x77, nullptr, 1, SEND_RESEND);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].player, 0x77u);
    EXPECT_EQ(sent[2].bytes, (std::vector<uint8_t>{0x81, CMSG_RECORDS, 0, 0, 1, 0}));
    uint8_t refuse[2] = {0, SMSG_REFUSE};
    server_send(0, refuse, 2, SEND_UNSEQUENCED);  // player 0: nobody
    server_send(0x77, refuse, 2, SEND_UNSEQUENCED);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].bytes, (std::vector<uint8_t>{0x7f, SMSG_REFUSE}));
}

// A resend is the latest message under its number, its round naming which one; the player is
// not dropped for asking (its window tells an old round from the one it waits for).
TEST_F(Send, HostResendCarriesTheRoundOfWhatItHolds)
{
    server_player_slots[6].id = 0x77;
    send_reliable(101, true);
    sent.clear();
    server_send(0x77, nullptr, 1, SEND_RESEND);  // 100 back: round 0
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[0], 0x81);
    EXPECT_EQ(sent[0].bytes[2], 0);
    send_reliable(120, true);
    sent.clear();
    server_send(0x77, nullptr, 1, SEND_RESEND);  // the same number a round later: round 1
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[2], 1);
    EXPECT_EQ(player_drop_flags[6].load(), 0);
    EXPECT_EQ(net_loss_count.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Rings.

TEST_F(Send, RingHolds127)
{
    net_number_ring& r = client_resend_ring;
    EXPECT_TRUE(r.empty());
    uint8_t n;
    EXPECT_FALSE(r.pop(n));
    for (int i = 0; i < 127; ++i)
        ASSERT_TRUE(r.push(uint8_t(i)));
    EXPECT_FALSE(r.push(200)) << "full at 127";
    EXPECT_EQ(r.held(), 127u);
    // Round the end of the storage twice.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(r.pop(n));
        EXPECT_EQ(n, uint8_t(i % 256));
        ASSERT_TRUE(r.push(uint8_t((i + 127) % 256)));
    }
    r.discard();
    EXPECT_TRUE(r.empty());
}

TEST_F(Send, ForgottenPlayersEntriesReadAsZero)
{
    net_number_ring& r = server_resend_ring;
    r.push(1, 10);
    r.push(2, 20);
    r.push(3, 10);
    r.forget_player(10);
    uint8_t n;
    uint32_t p;
    std::vector<uint32_t> players;
    while (r.pop(n, p))
        players.push_back(p);
    EXPECT_EQ(players, (std::vector<uint32_t>{0, 20, 0}));
}

TEST_F(Send, RingAcrossThreads)
{
    constexpr int COUNT = 20000;
    std::thread writer([] {
        for (int i = 0; i < COUNT; ++i)
            while (!server_resend_ring.push(uint8_t(i % 120), uint32_t(i)))
                std::this_thread::yield();
    });
    int next = 0;
    while (next < COUNT) {
        uint8_t n;
        uint32_t p;
        if (!server_resend_ring.pop(n, p)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(p, uint32_t(next));
        ASSERT_EQ(n, next % 120);
        ++next;
    }
    writer.join();
}
