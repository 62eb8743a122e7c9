// Services, announcers and players over loopback sockets; addresses 127.x.y.z stand for hosts on
// the internet.
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_service.h"

using namespace mdlist;

namespace {

using clock_type = std::chrono::steady_clock;

// A list service on 127.0.0.1 and a free port, served by a thread of its own.
struct Service {
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    std::unique_ptr<list_service> service;
    std::thread thread;
    ip_address at = 0x7f000001u;
    explicit Service(service_config c = {}, ip_address where = 0x7f000001u) : at(where)
    {
        const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        service = std::make_unique<list_service>(c, key);
        thread = std::thread([this] {
            list_service_serve(*service, at, 0, stop,
                               [](uint16_t p, void* self) { static_cast<Service*>(self)->port.store(p); }, this);
        });
        poll_until_ms([this] { return port.load() != 0; }, 10000);
    }
    service_address address() const { return {at.any() ? ip_address(0x7f000001u) : at, port.load()}; }
    // Ends the serving thread: the service's table and counters may be read after it.
    void end()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
    }
    ~Service() { end(); }
};

game_info named(const std::string& name, uint8_t players = 1)
{
    game_info g;
    g.players = players;
    g.max_players = 16;
    g.level = 4;
    std::strncpy(g.name, name.c_str(), NAME_BYTES_MAX);
    return g;
}

TEST(ListLoopback, FiftyServersAnnounceAndTwentyPlayersEachSeeAllWithinASecond)
{
    Service svc;
    ASSERT_NE(svc.port.load(), 0);
    constexpr int SERVERS = 50, PLAYERS = 20;
    std::vector<std::unique_ptr<list_announcer>> servers;
    for (int i = 0; i < SERVERS; ++i) {
        list_announcer::config c;
        c.services = {svc.address()};
        c.bind_address = 0x7f000100u + uint32_t(i + 1);  // 127.0.1.N: a host of its own
        c.game_port = uint16_t(2000 + i);
        const std::string name = "server " + std::to_string(i);
        c.info = [name] { return named(name); };
        servers.push_back(std::make_unique<list_announcer>());
        ASSERT_TRUE(servers.back()->start(c));
    }
    ASSERT_TRUE(poll_until_ms(
        [&] {
            return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s->accepted() == 1; });
        },
        20000));

    std::vector<std::vector<listed_game>> seen(PLAYERS);
    std::vector<int64_t> took_ms(PLAYERS);
    std::vector<std::thread> players;
    for (int i = 0; i < PLAYERS; ++i)
        players.emplace_back([&, i] {
            const auto t0 = clock_type::now();
            seen[i] = list_query({svc.address()}, 5000, nullptr, 0x7f000200u + uint32_t(i + 1));
            took_ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        });
    for (auto& t : players)
        t.join();
    for (int i = 0; i < PLAYERS; ++i) {
        EXPECT_LT(took_ms[i], 1000) << "player " << i;
        ASSERT_EQ(seen[i].size(), size_t(SERVERS)) << "player " << i;
        std::set<std::string> names;
        for (const listed_game& g : seen[i]) {
            names.insert(g.info.name);
            // Listed at the announcing host's address with its game port.
            const int n = std::stoi(std::string(g.info.name).substr(7));
            EXPECT_EQ(g.address, 0x7f000100u + uint32_t(n + 1));
            EXPECT_EQ(g.port, 2000 + n);
        }
        EXPECT_EQ(names.size(), size_t(SERVERS));
    }
}

TEST(ListLoopback, StoppedServerSaysGoodbyeAndARunningOneStays)
{
    service_config c;
    c.entry_ttl_s = 2;
    Service svc(c);
    auto announcer = [&](const char* name, uint32_t host) {
        auto a = std::make_unique<list_announcer>();
        list_announcer::config ac;
        ac.services = {svc.address()};
        ac.bind_address = host;
        ac.game_port = 2000;
        ac.info = [name] { return named(name); };
        EXPECT_TRUE(a->start(ac));
        return a;
    };
    auto leaving = announcer("leaving", 0x7f000301);
    auto staying = announcer("staying", 0x7f000302);
    ASSERT_TRUE(poll_until_ms([&] { return leaving->accepted() == 1 && staying->accepted() == 1; }, 10000));
    leaving->stop();
    auto names = [&] {
        std::set<std::string> n;
        for (const listed_game& g : list_query({svc.address()}, 2000))
            n.insert(g.info.name);
        return n;
    };
    // The goodbye removes it at once (well before the entry's time is up).
    const auto t0 = clock_type::now();
    ASSERT_TRUE(poll_until_ms([&] { return names() == std::set<std::string>{"staying"}; }, 1500));
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(1500));
    // Still announcing every third of the lifetime: it stays past several lifetimes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 2000 + 500));
    EXPECT_EQ(names(), std::set<std::string>{"staying"});
}

// A forged source: a raw socket sends announcements and queries from an address that is not the
// sender's. The service answers the forged address (the only place its challenge goes), so the
// sender never learns the token and nothing it sends is listed.
TEST(ListLoopback, ForgedSourceIsNeverListed)
{
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0)
        GTEST_SKIP() << "no raw socket (" << std::strerror(errno) << "): the forged-source test needs root";
    Service svc;
    // The forged address's owner: it receives whatever the service sends there.
    const uint32_t victim = 0x7f000401;
    const int victim_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in va{};
    va.sin_family = AF_INET;
    va.sin_addr.s_addr = htonl(victim);
    socklen_t vlen = sizeof va;
    ASSERT_EQ(::bind(victim_fd, reinterpret_cast<sockaddr*>(&va), sizeof va), 0);
    ::getsockname(victim_fd, reinterpret_cast<sockaddr*>(&va), &vlen);
    const uint16_t victim_port = ntohs(va.sin_port);

    auto forge = [&](const uint8_t* payload, size_t n) {
        uint8_t packet[1500] = {};
        auto* ip = reinterpret_cast<iphdr*>(packet);
        auto* udp = reinterpret_cast<udphdr*>(packet + sizeof(iphdr));
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = htonl(victim);
        ip->daddr = htonl(0x7f000001);
        ip->tot_len = htons(uint16_t(sizeof(iphdr) + sizeof(udphdr) + n));
        udp->source = htons(victim_port);
        udp->dest = htons(svc.port.load());
        udp->len = htons(uint16_t(sizeof(udphdr) + n));
        std::memcpy(packet + sizeof(iphdr) + sizeof(udphdr), payload, n);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7f000001);
        return ::sendto(raw, packet, sizeof(iphdr) + sizeof(udphdr) + n, 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) > 0;
    };
    // The tokens a forger can have: none, a guess, and the one the service gave its own address.
    uint8_t buf[DATAGRAM_MAX];
    std::vector<std::vector<uint8_t>> tokens = {std::vector<uint8_t>(TOKEN_BYTES, 0),
                                                std::vector<uint8_t>(TOKEN_BYTES, 0x5a)};
    {
        const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(svc.port.load());
        to.sin_addr.s_addr = htonl(0x7f000001);
        const uint8_t zero[TOKEN_BYTES] = {};
        const size_t n = announce_encode(buf, zero, 7, 2000, named("forger"));
        ::sendto(own, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{own, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const ssize_t got = ::recv(own, buf, sizeof buf, 0);
        ASSERT_EQ(got, ssize_t(CHALLENGE_BYTES));
        tokens.emplace_back(buf + HEADER_BYTES, buf + HEADER_BYTES + TOKEN_BYTES);
        ::close(own);
    }
    size_t forged_bytes = 0;
    for (int round = 0; round < 3; ++round)
        for (const auto& t : tokens) {
            const size_t n = announce_encode(buf, t.data(), 7, 2000, named("forged"));
            ASSERT_TRUE(forge(buf, n));
            forged_bytes += n;
            const size_t q = query_encode(buf, t.data(), 7, 0, 0);
            ASSERT_TRUE(forge(buf, q));
            forged_bytes += q;
        }
    // Everything the service sent the forged address: challenges, never more bytes than it got.
    size_t victim_bytes = 0;
    auto take = [&] {
        ssize_t n;
        while ((n = ::recv(victim_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            EXPECT_EQ(message_type(buf, size_t(n)), MSG_CHALLENGE);
            victim_bytes += size_t(n);
        }
    };
    poll_until_ms([&] { return take(), victim_bytes > 0; }, 5000);
    for (const listed_game& g : list_query({svc.address()}, 2000))
        ADD_FAILURE() << "listed: " << g.info.name;
    svc.end();
    take();
    EXPECT_GT(victim_bytes, 0u) << "the forged packets did not arrive";
    EXPECT_LE(victim_bytes, forged_bytes);
    // (The test's own announcement and list query came too.)
    EXPECT_GE(svc.service->stats().received, 1 + 2 * 3 * tokens.size()) << "the forged datagrams did not all arrive";
    EXPECT_EQ(svc.service->size(), 0u);
    ::close(victim_fd);
    ::close(raw);
}

// A service on every address (dual stack) lists a server announcing over the IPv6 loopback at
// its IPv6 address and one over IPv4 at its IPv4 address; a player asking over ::1 sees both and
// measures its way to each.
TEST(ListLoopback, ServiceOnEveryAddressListsIPv6AndIPv4Servers)
{
    Service svc({}, ip_address());
    ASSERT_NE(svc.port.load(), 0);
    ip_address loop6;
    ASSERT_TRUE(ip_parse("::1", &loop6));
    const service_address over6{loop6, svc.port.load()};
    list_announcer six, four;
    list_announcer::config c;
    c.services = {over6};
    c.bind_address = loop6;
    c.game_port = 2000;
    c.info = [] { return named("over six", 2); };
    ASSERT_TRUE(six.start(c));
    c.services = {svc.address()};
    c.bind_address = 0x7f000d01u;
    c.info = [] { return named("over four", 3); };
    ASSERT_TRUE(four.start(c));
    ASSERT_TRUE(poll_until_ms([&] { return six.accepted() == 1 && four.accepted() == 1; }, 10000));
    std::vector<listed_game> games = list_query({over6}, 3000);
    ASSERT_EQ(games.size(), 2u);
    for (const listed_game& g : games) {
        if (std::string(g.info.name) == "over six")
            EXPECT_EQ(address_text(g.address, g.port), "udp/[::1]/2000");
        else
            EXPECT_EQ(address_text(g.address, g.port), "udp/127.0.13.1/2000");
    }
    list_ping(games, 2000);
    for (const listed_game& g : games)
        EXPECT_GE(g.ping_ms, 0) << g.info.name;
}

TEST(ListLoopback, PlayerMergesSeveralServicesAndMeasuresPing)
{
    Service a, b;
    list_announcer both, only_b;
    list_announcer::config c;
    c.services = {a.address(), b.address()};
    c.bind_address = 0x7f000501;
    c.game_port = 2000;
    c.info = [] { return named("on both", 2); };
    ASSERT_TRUE(both.start(c));
    c.services = {b.address()};
    c.bind_address = 0x7f000502;
    c.info = [] { return named("only on b", 5); };
    ASSERT_TRUE(only_b.start(c));
    ASSERT_TRUE(poll_until_ms([&] { return both.accepted() == 2 && only_b.accepted() == 1; }, 10000));

    // A service that does not answer leaves the others' games listed and is named.
    const service_address silent{0x7f000001, 9};
    std::vector<service_address> missing;
    std::vector<listed_game> games = list_query({a.address(), silent, b.address()}, 1000, &missing);
    ASSERT_EQ(games.size(), 2u);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].port, 9);
    list_ping(games, 2000);
    for (const listed_game& g : games) {
        EXPECT_GE(g.ping_ms, 0) << g.info.name;
        EXPECT_EQ(g.info.players, std::string(g.info.name) == "on both" ? 2 : 5);
    }
}

} // namespace

namespace {

// A socket standing at a list service's address: what it sends comes from that address, as a
// forger's datagrams would.
struct FakeService {
    int fd = -1;
    uint16_t port = 0;
    FakeService()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000001);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~FakeService() { ::close(fd); }
    // The announcements that arrive within ms: their nonce, token and the announcer's port.
    struct heard {
        uint64_t nonce = 0;
        std::vector<uint8_t> token;
        uint16_t from = 0;
    };
    std::vector<heard> listen(int ms)
    {
        std::vector<heard> out;
        const auto until = clock_type::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) != 1)
                return out;
            uint8_t buf[DATAGRAM_MAX + 1];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            heard h;
            uint16_t game_port = 0;
            game_info info;
            uint8_t token[TOKEN_BYTES];
            if (n > 0 && announce_decode(buf, size_t(n), token, &h.nonce, &game_port, &info)) {
                h.token.assign(token, token + TOKEN_BYTES);
                h.from = ntohs(from.sin_port);
                out.push_back(h);
            }
        }
    }
    void send(uint16_t to, const uint8_t* d, size_t n)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(0x7f000701);
        ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

// ACCEPTED and CHALLENGE from the service's address change nothing at a server unless they carry
// the nonce of its announcements: a forged ACCEPTED neither lists it nor stretches its period, a
// forged CHALLENGE neither gives it a token nor makes it announce.
TEST(ListLoopback, ForgedAnswersChangeNothingAtTheAnnouncer)
{
    FakeService svc;
    list_announcer a;
    list_announcer::config c;
    c.services = {{0x7f000001, svc.port}};
    c.bind_address = 0x7f000701;
    c.game_port = 2000;
    c.info = [] { return named("target"); };
    ASSERT_TRUE(a.start(c));
    std::vector<FakeService::heard> h = svc.listen(1500);
    ASSERT_FALSE(h.empty());
    const uint64_t nonce = h[0].nonce;
    const uint16_t at = h[0].from;
    uint8_t buf[DATAGRAM_MAX], forged_token[TOKEN_BYTES];
    std::memset(forged_token, 0x66, sizeof forged_token);

    // Forged: a long period, and a burst of challenges, none with the nonce.
    svc.send(at, buf, accepted_encode(buf, nonce ^ 1, forged_token, 3600, 600));
    for (int i = 0; i < 50; ++i)
        svc.send(at, buf, challenge_encode(buf, forged_token, nonce + 1 + uint64_t(i)));
    h = svc.listen(2500);
    EXPECT_EQ(a.accepted(), 0u) << "listed by a forged ACCEPTED";
    EXPECT_GE(h.size(), 1u) << "a forged ACCEPTED stopped the announcements";
    EXPECT_LE(h.size(), 3u) << "forged challenges made it announce";
    for (const auto& x : h)
        EXPECT_EQ(x.token, std::vector<uint8_t>(TOKEN_BYTES, 0)) << "took a forged token";

    // The service's own answer lists it (period 1 s) and hands it the token it announces with.
    uint8_t real_token[TOKEN_BYTES];
    std::memset(real_token, 0x42, sizeof real_token);
    svc.send(at, buf, accepted_encode(buf, nonce, real_token, 3, 1));
    ASSERT_TRUE(poll_until_ms([&] { return a.accepted() == 1; }, 2000));
    // A forged ACCEPTED with a long period afterwards: it goes on announcing every second.
    svc.send(at, buf, accepted_encode(buf, nonce + 7, forged_token, 3600, 600));
    svc.listen(200);
    h = svc.listen(3500);
    EXPECT_GE(h.size(), 2u) << "a forged ACCEPTED stretched the period";
    for (const auto& x : h)
        EXPECT_EQ(x.token, std::vector<uint8_t>(real_token, real_token + TOKEN_BYTES));
    // The service has said nothing for longer than the entry lives (3 s, taken as the least
    // lifetime of 5 s): no longer counted as listing the game.
    EXPECT_TRUE(poll_until_ms([&] { return a.accepted() == 0; }, 10000));
    EXPECT_EQ(a.delisted(), 1u);
}

// A full list answers a proven announcement with FULL: the server learns it is not listed there.
TEST(ListLoopback, FullListTellsTheAnnouncer)
{
    service_config c;
    c.max_entries = 1;
    Service svc(c);
    std::atomic<int> full_reason{0};
    auto start = [&](list_announcer& a, uint32_t host, const char* name) {
        list_announcer::config ac;
        ac.services = {svc.address()};
        ac.bind_address = host;
        ac.game_port = 2000;
        ac.info = [name] { return named(name); };
        ac.on_status = [&](const service_address&, list_announcer::status s, uint8_t reason) {
            if (s == list_announcer::STATUS_FULL)
                full_reason.store(reason);
        };
        return a.start(ac);
    };
    list_announcer first, second;
    ASSERT_TRUE(start(first, 0x7f000801, "first"));
    ASSERT_TRUE(poll_until_ms([&] { return first.accepted() == 1; }, 10000));
    ASSERT_TRUE(start(second, 0x7f000802, "second"));
    ASSERT_TRUE(poll_until_ms([&] { return full_reason.load() != 0; }, 10000));
    EXPECT_EQ(full_reason.load(), FULL_LIST);
    EXPECT_EQ(second.accepted(), 0u);
}

} // namespace

namespace {

// A list may name any address: a player probes at most PING_PROBES_PER_ADDRESS entries of one
// address and PING_PROBES_MAX in all, only at the ports announced, one at a time so that each
// answer is timed alone (within 10 ms on loopback).
TEST(ListLoopback, PingsAreBoundedAndPaced)
{
    auto bound_socket = [](uint32_t address) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return std::make_pair(fd, ntohs(a.sin_port));
    };
    // The victim a list aims at: it counts what arrives and answers nothing.
    const uint32_t victim = 0x7f000b01;
    const auto [victim_fd, victim_port] = bound_socket(victim);
    // Two hundred game hosts that answer at once.
    constexpr int HOSTS = 200;
    std::vector<std::pair<int, uint16_t>> hosts;
    for (int i = 0; i < HOSTS; ++i)
        hosts.push_back(bound_socket(0x7f000c01u + uint32_t(i)));
    std::atomic<bool> stop{false};
    std::atomic<int> host_probes{0};
    std::thread responder([&] {
        std::vector<pollfd> p;
        for (const auto& h : hosts)
            p.push_back({h.first, POLLIN, 0});
        uint8_t buf[64];
        while (!stop.load()) {
            if (::poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (const pollfd& f : p) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n;
                while ((n = ::recvfrom(f.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
                    host_probes.fetch_add(1);
                    if (n == ssize_t(PING_BYTES) && message_type(buf, size_t(n)) == MSG_PING) {
                        buf[5] = MSG_PONG;
                        ::sendto(f.fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                    }
                }
            }
        }
    });
    std::vector<listed_game> games;
    for (int i = 0; i < 500; ++i) {
        listed_game g;
        g.address = victim;
        g.port = uint16_t(1000 + i);
        g.ping_port = victim_port;
        games.push_back(g);
    }
    for (int i = 0; i < HOSTS; ++i) {
        listed_game g;
        g.address = 0x7f000c01u + uint32_t(i);
        g.port = 2000;
        g.ping_port = hosts[size_t(i)].second;
        games.push_back(g);
    }
    list_ping(games, 500);
    stop.store(true);
    responder.join();
    int victim_probes = 0;
    uint8_t buf[64];
    while (::recv(victim_fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++victim_probes;
    EXPECT_EQ(victim_probes, int(PING_PROBES_PER_ADDRESS));
    EXPECT_EQ(host_probes.load(), int(PING_PROBES_MAX - PING_PROBES_PER_ADDRESS));
    std::vector<int32_t> pings;
    for (const listed_game& g : games)
        if (g.ping_ms >= 0)
            pings.push_back(g.ping_ms);
    ASSERT_EQ(pings.size(), PING_PROBES_MAX - PING_PROBES_PER_ADDRESS);
    std::sort(pings.begin(), pings.end());
    // (A loaded machine may hold a thread back now and then: nine in ten within 10 ms.)
    EXPECT_LE(pings[pings.size() * 9 / 10], 10) << "median " << pings[pings.size() / 2];
    ::close(victim_fd);
    for (const auto& h : hosts)
        ::close(h.first);
}

} // namespace

namespace {

// A host that takes introductions is told the player's address and port (the port the player
// asked from) on its announcer, once the player proved its address; a host that does not is not
// told, and a PUNCH from anybody but the service (without its nonce) tells nobody anything. The
// introduced player sends the game's port one HELLO from the socket it asked from (both send), not
// before the host's own HELLO (a host slow to send it: its router must not see ours first); a
// refused one sends nothing.
TEST(ListLoopback, IntroductionReachesOnlyAHostThatTakesThem)
{
    Service svc;
    // The games' ports: sockets of their own, to see what the player sends there.
    auto bound = [](uint16_t* port) {
        int fam = 0;
        const int s = udp_socket(ip_address(0x7f000001u), &fam);
        sockaddr_in6 b{};
        socklen_t bl = socket_address(ip_address(0x7f000001u), 0, fam, &b);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&b), bl) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&b), &bl) != 0)
            return -1;
        *port = ntohs(b.sin6_port);  // at the same place in both families
        return s;
    };
    uint16_t open_port = 0, closed_port = 0;
    const int open_game = bound(&open_port), closed_game = bound(&closed_port);
    ASSERT_GE(open_game, 0);
    ASSERT_GE(closed_game, 0);
    struct told {
        std::atomic<int> count{0};
        std::atomic<uint16_t> port{0};
        int game = -1;  // the host's HELLO goes from here, 100 ms after it was told
        std::atomic<bool> player_first{false};
    } open_told, closed_told;
    open_told.game = open_game;
    auto start = [&](list_announcer& a, const char* name, uint16_t game_port, bool punch, told& t) {
        list_announcer::config c;
        c.services = {svc.address()};
        c.bind_address = ip_address(0x7f000001u);
        c.game_port = game_port;
        c.info = [name] { return named(name); };
        c.punch = punch;
        c.on_punch = [&t](const service_address&, const ip_address& who, uint16_t port) {
            if (who == ip_address(0x7f000001u))
                t.port.store(port);
            t.count.fetch_add(1);
            if (t.game >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                uint8_t b[DATAGRAM_MAX + 1];
                sockaddr_in6 from{};
                socklen_t fl = sizeof from;
                ssize_t r;
                while ((r = ::recvfrom(t.game, b, sizeof b, MSG_DONTWAIT | MSG_PEEK, reinterpret_cast<sockaddr*>(&from),
                                       &fl)) >= 0 && ntohs(from.sin6_port) != port) {
                    ::recv(t.game, b, sizeof b, MSG_DONTWAIT);  // the list's check: not the player's
                    fl = sizeof from;
                }
                t.player_first.store(r >= 0);
                uint8_t hello[HEADER_BYTES];
                header_put(hello, MSG_HELLO);
                sockaddr_in6 to{};
                int fam = AF_INET;
                socklen_t sl = sizeof fam;
                ::getsockopt(t.game, SOL_SOCKET, SO_DOMAIN, &fam, &sl);
                const socklen_t tl = socket_address(who, port, fam, &to);
                ::sendto(t.game, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&to), tl);
            }
        };
        ASSERT_TRUE(a.start(c));
    };
    list_announcer open, closed;
    start(open, "Open", open_port, true, open_told);
    start(closed, "Closed", closed_port, false, closed_told);
    ASSERT_TRUE(poll_until_ms([&] { return open.accepted() == 1 && closed.accepted() == 1; }, 10000));

    int family = 0;
    const int fd = udp_socket(ip_address(0x7f000001u), &family);
    sockaddr_in6 a{};
    socklen_t n = socket_address(ip_address(0x7f000001u), 0, family, &a);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const uint16_t player_port = ntohs(a.sin6_port);  // at the same place in both families

    // A forged PUNCH at the open host's announcer (not from the service, no nonce of its).
    uint8_t forged[PUNCH_BYTES];
    sockaddr_in6 to{};
    const socklen_t tl = socket_address(ip_address(0x7f000001u), open.ping_port(), family, &to);
    ::sendto(fd, forged, punch_encode(forged, 0, ip_address(0x7f000001u), 9), 0, reinterpret_cast<sockaddr*>(&to), tl);

    uint32_t hellos = 0;
    EXPECT_EQ(list_introduce(fd, {svc.address()}, ip_address(0x7f000001u), open_port, 3000, &hellos), INTRO_DONE);
    EXPECT_EQ(hellos, 1u) << "the host's HELLO, read while being introduced";
    EXPECT_EQ(list_introduce(fd, {svc.address()}, ip_address(0x7f000001u), closed_port, 3000), INTRO_REFUSED);
    EXPECT_EQ(list_introduce(fd, {svc.address()}, ip_address(0x7f000001u), 31003, 3000), INTRO_REFUSED)
        << "no game there";
    ::close(fd);
    // What the player's port sent the games' ports (loopback delivers at once; the list's checks of
    // the ports come from ports of its own): size and type of each.
    auto received = [player_port](int s) {
        std::vector<std::string> got;
        uint8_t b[DATAGRAM_MAX + 1];
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        ssize_t r;
        while ((r = ::recvfrom(s, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl)) >= 0) {
            if (ntohs(from.sin6_port) == player_port)
                got.push_back(std::to_string(r) + " type " + std::to_string(message_type(b, size_t(r))));
            fl = sizeof from;
        }
        return got;
    };
    const std::string hello = std::to_string(HEADER_BYTES) + " type " + std::to_string(MSG_HELLO);
    EXPECT_EQ(received(open_game), std::vector<std::string>{hello}) << "one HELLO from the port the player asked from";
    EXPECT_FALSE(open_told.player_first.load()) << "the player's HELLO came before the host's";
    EXPECT_EQ(received(closed_game), std::vector<std::string>{}) << "a refused player sends the game nothing";
    ASSERT_TRUE(poll_until_ms([&] { return open_told.count.load() >= 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(open_told.count.load(), 1) << "the forged PUNCH told the host nothing";
    EXPECT_EQ(open_told.port.load(), player_port) << "the port the player asked from";
    EXPECT_EQ(closed_told.count.load(), 0);
    // The announcers' threads send from the game sockets (HELLOs): stopped before those close.
    open.stop();
    closed.stop();
    ::close(open_game);
    ::close(closed_game);
}

// The host answers at most PER_MINUTE introductions in any minute.
TEST(ListWire, HostTakesAFewIntroductionsAMinute)
{
    punch_limiter l;
    const uint64_t t0 = 5000000;
    for (uint32_t i = 0; i < punch_limiter::PER_MINUTE; ++i)
        EXPECT_TRUE(l.take(t0 + i * 100));
    EXPECT_FALSE(l.take(t0 + 59999)) << "a minute after the first not yet passed";
    EXPECT_TRUE(l.take(t0 + 60000));
    EXPECT_FALSE(l.take(t0 + 60001)) << "the second is still within its minute";
    EXPECT_EQ(l.taken(), punch_limiter::PER_MINUTE + 1);
    EXPECT_EQ(l.refused(), 2u);
}

} // namespace
