// The lossy UDP relay: a seed gives the same faults, duplicates and held-back datagrams are
// counted and arrive as decided, answers go back to the client that asked.
#include "tests/support/udp_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using md_test::UdpRelay;
using md_test::UdpRelayConfig;
using md_test::UDP_RELAY_UP;

namespace {

struct Sock {
    int fd = -1;
    uint16_t port = 0;
    Sock()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Sock() { close(fd); }
    void SendTo(uint16_t to, uint32_t value)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, &value, sizeof value, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within `ms`, with its sender's port; false on timeout.
    bool Recv(uint32_t* value, uint16_t* from, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (recvfrom(fd, value, sizeof *value, 0, reinterpret_cast<sockaddr*>(&a), &len) != sizeof *value) return false;
        if (from != nullptr) *from = ntohs(a.sin_port);
        return true;
    }
};

template <class Pred>
bool WaitFor(Pred pred)
{
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

constexpr uint32_t kCount = 200;

// Sends 0..kCount-1 through a relay with `cfg` and returns the numbers in order of arrival.
std::vector<uint32_t> RunThrough(UdpRelayConfig cfg, md_test::UdpRelayStats* statsOut = nullptr)
{
    Sock server, client;
    cfg.upstreamPort = server.port;
    UdpRelay relay(cfg);
    EXPECT_TRUE(relay.Start());
    for (uint32_t i = 0; i < kCount; ++i) {
        client.SendTo(relay.Port(), i);
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(WaitFor([&] {
        md_test::UdpRelayStats s = relay.Stats();
        return s.received[UDP_RELAY_UP] == kCount &&
               s.forwarded[UDP_RELAY_UP] == kCount - s.dropped[UDP_RELAY_UP] + s.duplicated[UDP_RELAY_UP];
    }));
    std::vector<uint32_t> got;
    uint32_t v;
    while (server.Recv(&v, nullptr, 300)) got.push_back(v);
    if (statsOut != nullptr) *statsOut = relay.Stats();
    return got;
}

} // namespace

TEST(UdpRelay, SeedGivesTheSameDrops)
{
    UdpRelayConfig cfg;
    cfg.seed = 42;
    cfg.loss = 0.3;
    md_test::UdpRelayStats st{};
    const std::vector<uint32_t> first = RunThrough(cfg, &st);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCount; ++i)
        if (!UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, i).drop) expected.push_back(i);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(st.dropped[UDP_RELAY_UP], kCount - expected.size());
    EXPECT_GT(st.dropped[UDP_RELAY_UP], 0u);
    EXPECT_LT(st.dropped[UDP_RELAY_UP], uint64_t(kCount));
    EXPECT_EQ(RunThrough(cfg), first);
    cfg.seed = 43;
    EXPECT_NE(RunThrough(cfg), first);
}

// Burst loss drops whole runs of burstLength datagrams (from a multiple of it on), about the
// given share of them, and the relay drops exactly what Decide says.
TEST(UdpRelay, BurstLossDropsWholeRuns)
{
    UdpRelayConfig cfg;
    cfg.seed = 7;
    cfg.burstLoss = 0.2;
    cfg.burstLength = 8;
    uint32_t dropped = 0;
    constexpr uint32_t n = 20000;
    for (uint32_t i = 0; i < n; ++i) {
        const bool d = UdpRelay::Decide(cfg, 1, UDP_RELAY_UP, i).drop;
        dropped += d;
        EXPECT_EQ(d, UdpRelay::Decide(cfg, 1, UDP_RELAY_UP, i - i % 8).drop) << i;
    }
    EXPECT_GT(dropped, n * 15 / 100);
    EXPECT_LT(dropped, n * 25 / 100);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCount; ++i)
        if (!UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, i).drop) expected.push_back(i);
    ASSERT_LT(expected.size(), size_t(kCount));
    EXPECT_EQ(RunThrough(cfg), expected);
}

TEST(UdpRelay, DuplicatesAreCountedAndArriveTwice)
{
    UdpRelayConfig cfg;
    cfg.seed = 7;
    cfg.dup = 0.25;
    md_test::UdpRelayStats st{};
    const std::vector<uint32_t> got = RunThrough(cfg, &st);
    std::map<uint32_t, int> seen;
    for (uint32_t v : got) seen[v]++;
    EXPECT_EQ(seen.size(), size_t(kCount));
    uint64_t twice = 0;
    for (auto& [v, n] : seen) {
        EXPECT_EQ(n, UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, v).dup ? 2 : 1) << v;
        twice += n == 2;
    }
    EXPECT_GT(twice, 0u);
    EXPECT_EQ(st.duplicated[UDP_RELAY_UP], twice);
    EXPECT_EQ(got.size(), kCount + twice);
}

TEST(UdpRelay, HeldDatagramsGoOutBehindTheNextThree)
{
    UdpRelayConfig cfg;
    cfg.seed = 3;
    cfg.reorder = 0.15;
    cfg.reorderDepth = 3;
    cfg.reorderMaxMs = 3000;
    md_test::UdpRelayStats st{};
    const std::vector<uint32_t> got = RunThrough(cfg, &st);
    ASSERT_EQ(got.size(), size_t(kCount));
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), size_t(kCount));
    std::vector<size_t> pos(kCount);
    for (size_t i = 0; i < got.size(); ++i) pos[got[i]] = i;
    auto held = [&](uint32_t i) { return UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, i).hold; };
    uint64_t nHeld = 0, checked = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
        if (!held(i)) continue;
        nHeld++;
        // Only where no other held datagram among the three before or four after interleaves.
        bool alone = i >= 3 && i + 4 < kCount;
        for (uint32_t k = i - 3; alone && k <= i + 4; ++k) alone = k == i || !held(k);
        if (!alone) continue;
        // i+1, i+2, i+3, then i, then i+4.
        EXPECT_EQ(pos[i + 1] + 1, pos[i + 2]) << i;
        EXPECT_EQ(pos[i + 2] + 1, pos[i + 3]) << i;
        EXPECT_EQ(pos[i + 3] + 1, pos[i]) << i;
        EXPECT_EQ(pos[i] + 1, pos[i + 4]) << i;
        checked++;
    }
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(st.held[UDP_RELAY_UP], nHeld);
}

// Loss, duplicates and jitter at once, as a mobile link: each datagram is dropped, doubled or
// delayed by its own seeded choice, so later datagrams overtake earlier ones by their delays.
TEST(UdpRelay, LossDuplicatesAndJitterTogetherFollowTheSeed)
{
    UdpRelayConfig cfg;
    cfg.seed = 11;
    cfg.loss = 0.2;
    cfg.dup = 0.05;
    cfg.delayMinMs = 20;
    cfg.delayMaxMs = 820;
    const std::vector<uint32_t> got = RunThrough(cfg);
    std::map<uint32_t, int> seen;
    std::map<uint32_t, size_t> first;
    for (size_t k = 0; k < got.size(); ++k) {
        seen[got[k]]++;
        first.emplace(got[k], k);
    }
    uint32_t dropped = 0, doubled = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
        const md_test::UdpRelayDecision d = UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, i);
        EXPECT_EQ(seen.count(i) ? seen[i] : 0, d.drop ? 0 : d.dup ? 2 : 1) << i;
        dropped += d.drop;
        doubled += d.dup;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(doubled, 0u);
    // Datagrams sent close together (20 sends apart at most) arrive in the order of their delays
    // where those differ by far more than the sending can take.
    uint32_t overtaken = 0, checked = 0;
    for (uint32_t i = 0; i < kCount; ++i)
        for (uint32_t j = i + 1; j < kCount && j <= i + 20; ++j) {
            if (!first.count(i) || !first.count(j))
                continue;
            const uint32_t di = UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, i).delayMs;
            const uint32_t dj = UdpRelay::Decide(cfg, 0, UDP_RELAY_UP, j).delayMs;
            if (di > dj + 250) {
                ++checked;
                overtaken += first[j] < first[i];
            }
        }
    EXPECT_GT(checked, 50u);
    EXPECT_EQ(overtaken, checked);
}

TEST(UdpRelay, AnswersReturnToTheirClientThroughOneUpstreamSocketEach)
{
    Sock server, c1, c2;
    UdpRelayConfig cfg;
    cfg.upstreamPort = server.port;
    UdpRelay relay(cfg);
    ASSERT_TRUE(relay.Start());
    c1.SendTo(relay.Port(), 11);
    c2.SendTo(relay.Port(), 22);
    std::map<uint32_t, uint16_t> sources;
    for (int i = 0; i < 2; ++i) {
        uint32_t v;
        uint16_t from;
        ASSERT_TRUE(server.Recv(&v, &from, 5000));
        sources[v] = from;
        server.SendTo(from, v + 1);  // echo to the relay's upstream socket
    }
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_NE(sources[11], sources[22]);
    EXPECT_NE(sources[11], relay.Port());
    uint32_t v;
    uint16_t from;
    ASSERT_TRUE(c1.Recv(&v, &from, 5000));
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(from, relay.Port());
    ASSERT_TRUE(c2.Recv(&v, &from, 5000));
    EXPECT_EQ(v, 23u);
    EXPECT_EQ(relay.Stats().clients, 2u);
    // Counted just after the send: wait for the count rather than race it.
    EXPECT_TRUE(WaitFor([&] { return relay.Stats().forwarded[md_test::UDP_RELAY_DOWN] == 2; }));
}

TEST(UdpRelay, StopsByItselfAfterItsDuration)
{
    Sock server;
    UdpRelayConfig cfg;
    cfg.upstreamPort = server.port;
    cfg.durationMs = 100;
    UdpRelay relay(cfg);
    ASSERT_TRUE(relay.Start());
    EXPECT_TRUE(WaitFor([&] { return !relay.Running(); }));
}
