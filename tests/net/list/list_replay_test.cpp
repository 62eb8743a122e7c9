// Copies of a list service's genuine words, sent again later from its address: a real announcer
// against a real list_service whose socket the test holds (it hands each datagram to the service
// and can send a copy of any answer from the same address and port).
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_service.h"
#include "tests/net/list/list_messages.h"

using namespace mdlist;

namespace {

constexpr uint32_t RELAY_HOST = 0x7f000001;  // 127.0.0.1

uint64_t relay_now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) +
           1;
}

// A non-blocking UDP socket on 127.0.0.1 and a free port.
int relay_socket(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(RELAY_HOST);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

void relay_send(int fd, const ip_address& to, uint16_t port, const uint8_t* data, size_t length)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.v4());
    a.sin_port = htons(port);
    ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

struct datagram {
    ip_address address;
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
    uint8_t type() const { return message_type(bytes.data(), bytes.size()); }
};

// The list service on a socket the test holds, with a game port of its own to check (it answers
// the checks once `game_answers` is set).
struct Relay {
    std::mutex m;  // the service and what was sent
    list_service service;
    int fd = -1, probe_fd = -1, game_fd = -1;
    uint16_t port = 0, probe_port = 0, game_port = 0;
    std::atomic<bool> game_answers{false}, stop{false};
    std::vector<datagram> answers;   // everything the service sent from its socket
    std::vector<datagram> received;  // everything it was given
    std::set<uint32_t> pongs;
    uint64_t probe_id = 0;
    std::thread thread;

    struct sink_type final : datagram_sink {
        Relay* r = nullptr;
        void send(const ip_address& a, uint16_t p, const uint8_t* d, size_t n) override
        {
            r->answers.push_back({a, p, {d, d + n}});
            relay_send(r->fd, a, p, d, n);
        }
        void probe(uint64_t id, const ip_address& a, uint16_t p, const uint8_t* d, size_t n) override
        {
            r->probe_id = id;
            relay_send(r->probe_fd, a, p, d, n);
        }
        uint16_t probe_port(uint64_t id) override
        {
            r->probe_id = id;
            return r->probe_port;
        }
    } sink;

    explicit Relay(const service_config& c) : service(c, list_test::KEY)
    {
        sink.r = this;
        fd = relay_socket(&port);
        probe_fd = relay_socket(&probe_port);
        game_fd = relay_socket(&game_port);
        thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop.store(true);
        thread.join();
        for (int f : {fd, probe_fd, game_fd})
            ::close(f);
    }
    service_address address() const { return {RELAY_HOST, port}; }

    void run()
    {
        uint8_t b[DATAGRAM_MAX + 1];
        while (!stop.load()) {
            pollfd f[3] = {{fd, POLLIN, 0}, {probe_fd, POLLIN, 0}, {game_fd, POLLIN, 0}};
            ::poll(f, 3, 10);
            for (int k = 0; k < 3; ++k) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n;
                while ((n = ::recvfrom(f[k].fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl)) >= 0) {
                    const ip_address source(ntohl(from.sin_addr.s_addr));
                    const uint16_t source_port = ntohs(from.sin_port);
                    fl = sizeof from;
                    std::lock_guard<std::mutex> hold(m);
                    if (k == 2) {
                        uint8_t echo[PROBE_BYTES];
                        size_t e = 0;
                        if (game_answers.load() && game_socket_datagram(b, size_t(n), echo, &e) && e > 0)
                            relay_send(game_fd, source, source_port, echo, e);
                    } else if (k == 1) {
                        service.handle_probe_reply(probe_id, b, size_t(n), source, source_port, relay_now_ms(), sink);
                    } else if (message_type(b, size_t(n)) == MSG_PONG && n == ssize_t(PING_BYTES)) {
                        pongs.insert(get32(b + HEADER_BYTES));
                    } else {
                        received.push_back({source, source_port, {b, b + n}});
                        service.handle(b, size_t(n), source, source_port, relay_now_ms(), sink);
                    }
                }
            }
            std::lock_guard<std::mutex> hold(m);
            service.checks_run(relay_now_ms(), sink);
            service.expire(relay_now_ms());
        }
    }

    // Sends bytes from the service's address and port.
    void send_as_service(const ip_address& to, uint16_t to_port, const std::vector<uint8_t>& bytes)
    {
        relay_send(fd, to, to_port, bytes.data(), bytes.size());
    }
    // Returns once the announcer read everything sent to it before (its PONG to a PING sent after
    // it came back).
    bool settle(const list_announcer& a)
    {
        static std::atomic<uint32_t> next{1};
        const uint32_t mark = next++;
        std::vector<uint8_t> ping(PING_BYTES);
        header_put(ping.data(), MSG_PING);
        put32(ping.data() + HEADER_BYTES, mark);
        send_as_service(RELAY_HOST, a.ping_port(), ping);
        return poll_until_ms(
            [&] {
                std::lock_guard<std::mutex> hold(m);
                return pongs.count(mark) != 0;
            },
            10000);
    }
    std::vector<datagram> sent_of(uint8_t type)
    {
        std::lock_guard<std::mutex> hold(m);
        std::vector<datagram> out;
        for (const datagram& d : answers)
            if (d.type() == type)
                out.push_back(d);
        return out;
    }
    std::vector<datagram> received_of(uint8_t type)
    {
        std::lock_guard<std::mutex> hold(m);
        std::vector<datagram> out;
        for (const datagram& d : received)
            if (d.type() == type)
                out.push_back(d);
        return out;
    }
    service_stats stats()
    {
        std::lock_guard<std::mutex> hold(m);
        return service.stats();
    }
    size_t listed()
    {
        std::lock_guard<std::mutex> hold(m);
        return service.size();
    }
    // A player at address:port (proven: the token of its address) asks to be introduced to the game
    // announced from the announcer's socket.
    void introduce(const ip_address& player, uint16_t player_port, uint16_t game)
    {
        std::lock_guard<std::mutex> hold(m);
        const uint64_t now = relay_now_ms();
        uint8_t token[TOKEN_BYTES], b[DATAGRAM_MAX];
        service.token(player, player_port, now, token);
        service.handle(b, intro_encode(b, token, 0x1234, RELAY_HOST, game), player, player_port, now, sink);
    }
    // A datagram from address:port as the service gets it (a forger may use any source).
    void feed(const std::vector<uint8_t>& bytes, const ip_address& from, uint16_t from_port)
    {
        std::lock_guard<std::mutex> hold(m);
        service.handle(bytes.data(), bytes.size(), from, from_port, relay_now_ms(), sink);
    }
};

// A short entry lifetime: the announcer announces every second.
service_config quick_config()
{
    service_config c;
    c.entry_ttl_s = 3;
    c.probe_resend_ms = 100;
    c.probe_wait_ms = 400;
    return c;
}

list_announcer::config announcer_for(Relay& r, const char* name)
{
    list_announcer::config c;
    c.services = {r.address()};
    c.bind_address = RELAY_HOST;
    c.game_port = r.game_port;
    c.info = [name] { return list_test::info(name); };
    return c;
}

// The announcements the service has renewed the entry with.
uint64_t renewals(Relay& r) { return r.stats().refreshed; }

TEST(ListReplay, CopiesOfAnAcceptedChangeNothing)
{
    Relay r(quick_config());
    r.game_answers.store(true);
    list_announcer a;
    ASSERT_TRUE(a.start(announcer_for(r, "kept")));
    ASSERT_TRUE(poll_until_ms([&] { return a.accepted() == 1 && !r.sent_of(MSG_ACCEPTED).empty(); }, 10000));
    const datagram genuine = r.sent_of(MSG_ACCEPTED).front();
    // The genuine copy, and one with the longest lifetime and period, each three times.
    datagram stretched = genuine;
    put16(stretched.bytes.data() + HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES, 0xffff);
    put16(stretched.bytes.data() + HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES + 2, 0xffff);
    // After the next announcement (its nonce is spent by its own answer), as a forger would.
    const uint64_t before = renewals(r);
    ASSERT_TRUE(poll_until_ms([&] { return renewals(r) > before; }, 10000));
    ASSERT_TRUE(r.settle(a));
    for (int i = 0; i < 3; ++i) {
        r.send_as_service(genuine.address, genuine.port, genuine.bytes);
        r.send_as_service(stretched.address, stretched.port, stretched.bytes);
    }
    ASSERT_TRUE(r.settle(a));
    const uint64_t bad_tokens = r.stats().bad_token;
    // It goes on announcing every second: the entry (3 s) outlives the wait for four more.
    const uint64_t replayed_at = renewals(r);
    EXPECT_TRUE(poll_until_ms([&] { return renewals(r) >= replayed_at + 4; }, 20000))
        << "the copies stretched the announce period";
    EXPECT_EQ(r.listed(), 1u);
    EXPECT_EQ(a.accepted(), 1u);
    EXPECT_EQ(a.delisted(), 0u);
    // Its token stays the service's latest: no announcement needed a new challenge.
    EXPECT_EQ(r.stats().bad_token, bad_tokens);
}

TEST(ListReplay, CopyOfAnEarlierReachDoesNotChangeWhatTheServerKnows)
{
    Relay r(quick_config());
    list_announcer a;
    ASSERT_TRUE(a.start(announcer_for(r, "reached")));
    // The game port is silent at first, then answers the check of a later announcement.
    ASSERT_TRUE(poll_until_ms([&] { return a.reach_silent() == 1; }, 10000));
    const std::vector<datagram> silent = r.sent_of(MSG_REACH);
    ASSERT_FALSE(silent.empty());
    r.game_answers.store(true);
    ASSERT_TRUE(poll_until_ms([&] { return a.reach_answered() == 1; }, 10000));
    ASSERT_TRUE(r.settle(a));
    for (const datagram& d : silent)
        r.send_as_service(d.address, d.port, d.bytes);
    ASSERT_TRUE(r.settle(a));
    EXPECT_EQ(a.reach_answered(), 1u) << "a copy of the earlier check's word was taken";
    EXPECT_EQ(a.reach_silent(), 0u);
}

TEST(ListReplay, CopiedOrRedirectedPunchMakesNoHello)
{
    Relay r(quick_config());
    r.game_answers.store(true);  // no knock: every on_punch call is an introduction
    std::mutex m;
    std::vector<std::pair<ip_address, uint16_t>> hellos;
    list_announcer a;
    list_announcer::config c = announcer_for(r, "punched");
    c.punch = true;
    c.on_punch = [&](const service_address&, const ip_address& to, uint16_t port) {
        std::lock_guard<std::mutex> hold(m);
        hellos.emplace_back(to, port);
    };
    auto said = [&] {
        std::lock_guard<std::mutex> hold(m);
        return hellos;
    };
    ASSERT_TRUE(a.start(c));
    ASSERT_TRUE(poll_until_ms([&] { return a.accepted() == 1; }, 10000));
    const ip_address player = 0x7f000063u;  // 127.0.0.99
    r.introduce(player, 4000, r.game_port);
    ASSERT_TRUE(poll_until_ms([&] { return said().size() == 1; }, 10000));
    EXPECT_EQ(said()[0], std::make_pair(player, uint16_t(4000)));
    const std::vector<datagram> punches = r.sent_of(MSG_PUNCH);
    ASSERT_EQ(punches.size(), 1u);
    const datagram punch = punches[0];

    // The same PUNCH again: no more HELLOs.
    for (int i = 0; i < 3; ++i)
        r.send_as_service(punch.address, punch.port, punch.bytes);
    ASSERT_TRUE(r.settle(a));
    EXPECT_EQ(said().size(), 1u) << "a copy of a PUNCH was answered";

    // After the next announcement was accepted, its nonce towards a third address: none either.
    const size_t accepted_before = r.sent_of(MSG_ACCEPTED).size();
    ASSERT_TRUE(poll_until_ms([&] { return r.sent_of(MSG_ACCEPTED).size() > accepted_before; }, 10000));
    ASSERT_TRUE(r.settle(a));
    datagram elsewhere = punch;
    uint8_t b[DATAGRAM_MAX];
    elsewhere.bytes.assign(b, b + punch_encode(b, get64(punch.bytes.data() + HEADER_BYTES), 0x7f000064u, 5555));
    r.send_as_service(elsewhere.address, elsewhere.port, elsewhere.bytes);
    ASSERT_TRUE(r.settle(a));
    EXPECT_EQ(said().size(), 1u) << "an earlier announcement's nonce sent HELLOs elsewhere";

    // A new introduction (the latest announcement's nonce) is still answered.
    r.introduce(player, 4001, r.game_port);
    EXPECT_TRUE(poll_until_ms([&] { return said().back() == std::make_pair(player, uint16_t(4001)); }, 10000));
}

TEST(ListReplay, GoodbyeWithAnAnnouncementsTokenLeavesTheServerListed)
{
    Relay r(quick_config());
    r.game_answers.store(true);
    list_announcer a;
    ASSERT_TRUE(a.start(announcer_for(r, "stays")));
    ASSERT_TRUE(poll_until_ms([&] { return a.accepted() == 1; }, 10000));
    // Renewed with the token of an ACCEPTED: what anyone who saw that announcement has.
    const uint64_t before = renewals(r);
    ASSERT_TRUE(poll_until_ms([&] { return renewals(r) > before; }, 10000));
    const std::vector<datagram> announced = r.received_of(MSG_ANNOUNCE);
    ASSERT_FALSE(announced.empty());
    const datagram& last = announced.back();
    r.feed(list_test::tokened(MSG_GOODBYE, last.bytes.data() + HEADER_BYTES), last.address, last.port);
    EXPECT_EQ(r.listed(), 1u) << "delisted by the token of an announcement";
    // Its own goodbye still removes it.
    a.stop();
    EXPECT_TRUE(poll_until_ms([&] { return r.listed() == 0; }, 10000));
}

} // namespace

namespace {

using namespace list_test;

// The service alone: a GOODBYE counts once, with the token of the entry's latest ACCEPTED.
TEST(ListReplayService, GoodbyeTakesOnlyTheLatestAcceptedTokenOnce)
{
    service_config c;
    list_service s(c, KEY);
    recorder out;
    uint64_t t = T0;
    auto feed = [&](const std::vector<uint8_t>& b) { s.handle(b.data(), b.size(), HOST, PORT, t, out); };
    // The token the answer to an announcement with this token and nonce handed out.
    auto announce_with = [&](const uint8_t* token, uint64_t nonce) {
        out.out.clear();
        feed(announce(token, info("again"), 2000, nonce));
        EXPECT_EQ(out.out.size(), 1u);
        std::vector<uint8_t> handed(TOKEN_BYTES);
        if (!out.out.empty() && out.out[0].bytes.size() >= HEADER_BYTES + TOKEN_BYTES)
            std::memcpy(handed.data(), out.out[0].bytes.data() + HEADER_BYTES + (out.out[0].bytes.size() == ACCEPTED_BYTES ? NONCE_BYTES : 0), TOKEN_BYTES);
        return std::make_pair(out.out.empty() ? uint8_t(0) : message_type(out.out[0].bytes.data(), out.out[0].bytes.size()), handed);
    };
    const auto challenged = announce_with(ZERO, 1);
    ASSERT_EQ(challenged.first, MSG_CHALLENGE);
    const auto first = announce_with(challenged.second.data(), 2);
    ASSERT_EQ(first.first, MSG_ACCEPTED);
    ASSERT_EQ(s.size(), 1u);

    // Renewed with the handed token: the answer hands a fresh one.
    t += 10000;
    const auto second = announce_with(first.second.data(), 3);
    ASSERT_EQ(second.first, MSG_ACCEPTED);
    EXPECT_NE(second.second, first.second);
    // Neither the time-slot token nor the one the renewal carried removes the entry.
    feed(tokened(MSG_GOODBYE, challenged.second.data()));
    feed(tokened(MSG_GOODBYE, first.second.data()));
    EXPECT_EQ(s.size(), 1u);

    // Its ACCEPTED lost, the server renews with the token before: taken without a challenge.
    const auto third = announce_with(first.second.data(), 4);
    ASSERT_EQ(third.first, MSG_ACCEPTED);
    // A copy of an earlier announcement changes nothing (the latest token still says goodbye).
    out.out.clear();
    feed(announce(challenged.second.data(), info("again"), 2000, 2));
    EXPECT_TRUE(out.out.empty());
    EXPECT_EQ(s.stats().copies, 1u);

    feed(tokened(MSG_GOODBYE, third.second.data()));
    EXPECT_EQ(s.size(), 0u);

    // Listed again: the goodbye that removed the earlier entry, sent again, does not.
    const auto again = announce_with(challenged.second.data(), 5);
    ASSERT_EQ(again.first, MSG_ACCEPTED);
    ASSERT_EQ(s.size(), 1u);
    feed(tokened(MSG_GOODBYE, third.second.data()));
    EXPECT_EQ(s.size(), 1u) << "a copy of a goodbye removed the entry listed again";
    feed(tokened(MSG_GOODBYE, again.second.data()));
    EXPECT_EQ(s.size(), 0u);
}

// What an ACCEPTED sets at the announcer stays within its bounds whatever the fields say.
TEST(ListReplayService, AcceptedTimesAreBounded)
{
    struct row {
        uint16_t lifetime_s, period_s;
        uint32_t lifetime_ms, period_ms;
    };
    const row rows[] = {
        {30, 10, 30000, 10000},         // the service's default: as given
        {0xffff, 0xffff, 3600000, 60000},  // stretched: an hour's entry, a minute's period at most
        {0, 0, 5000, 1000},             // zero: at least 5 s and 1 s
        {3, 1, 5000, 1000},             // a short entry (the tests' services)
        {20, 30, 20000, 10000},         // a period beyond half the lifetime: half of it
        {7200, 600, 3600000, 60000},
    };
    for (const row& x : rows) {
        uint32_t lifetime = 0, period = 0;
        list_announcer::accepted_bounds(x.lifetime_s, x.period_s, &lifetime, &period);
        EXPECT_EQ(lifetime, x.lifetime_ms) << x.lifetime_s << "/" << x.period_s;
        EXPECT_EQ(period, x.period_ms) << x.lifetime_s << "/" << x.period_s;
    }
}

} // namespace
