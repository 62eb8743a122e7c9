// A list service on real sockets under a flood of forged datagrams: 150,000 a second for 120 s
// from random loopback sources (a raw socket writes their headers; the service's challenges go
// back to loopback only), 100 a second of them carrying a listed server's own address and port.
// The server stays listed all along (its announcer never loses the service's acceptance, the
// service expires nothing) and a player fetching the list over HTTP gets it whole every time.
// Needs root for the raw socket; `make netload` runs it (label netload).
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "net/list/list_service.h"

using namespace mdlist;

namespace {

using clock_type = std::chrono::steady_clock;

struct WebService {
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    std::unique_ptr<list_service> service;
    list_http_server web;
    list_http_follower follower{&web};
    std::thread thread;
    WebService()
    {
        const uint8_t key[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
        service = std::make_unique<list_service>(service_config{}, key);
        EXPECT_TRUE(web.start(0x7f000001, 0));
        thread = std::thread([this] {
            list_service_serve(
                *service, 0x7f000001, 0, stop,
                [](uint16_t p, void* self) { static_cast<WebService*>(self)->port.store(p); }, this,
                [](list_service& s, uint64_t now, void* self) { static_cast<WebService*>(self)->follower.tick(s, now); });
        });
        poll_until_ms([this] { return port.load() != 0; }, 10000);
    }
    void end()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
    }
    ~WebService()
    {
        end();
        web.stop();
    }
};

game_info named(const char* name)
{
    game_info g;
    g.players = 1;
    g.max_players = 16;
    g.level = 4;
    std::strncpy(g.name, name, NAME_BYTES_MAX);
    return g;
}

TEST(ListFloodSocket, ForgedFloodExpiresNoListedServerAndPlayersStillGetTheList)
{
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0)
        GTEST_SKIP() << "no raw socket (" << std::strerror(errno) << "): forging sources needs root";
    const char* seconds_text = std::getenv("MD_LIST_FLOOD_SECONDS");
    const int seconds = seconds_text ? std::max(1, std::atoi(seconds_text)) : 120;
    constexpr int PER_SECOND = 150000;

    WebService svc;
    ASSERT_NE(svc.port.load(), 0);
    list_announcer server;
    list_announcer::config c;
    c.services = {{0x7f000001, svc.port.load()}};
    c.bind_address = 0x7f001401;  // 127.0.20.1
    c.game_port = 2000;
    c.info = [] { return named("Real one"); };
    std::atomic<int> unlisted{0};
    c.on_status = [&](const service_address&, list_announcer::status s, uint8_t) {
        if (s != list_announcer::STATUS_LISTED)
            unlisted.fetch_add(1);
    };
    ASSERT_TRUE(server.start(c));
    ASSERT_TRUE(poll_until_ms([&] { return server.accepted() == 1; }, 10000));
    // Players see it once the service's copy for them is rebuilt (at most once a second).
    const std::string url = list_url(0x7f000001, svc.web.port());
    ASSERT_TRUE(poll_until_ms([&] { return list_fetch({url}, 3000).size() == 1; }, 10000));

    // The forged datagrams: announcements without a token or with a guess, queries, goodbyes.
    uint8_t guess[TOKEN_BYTES];
    for (size_t i = 0; i < TOKEN_BYTES; ++i)
        guess[i] = uint8_t(i * 29 + 3);
    const uint8_t zero[TOKEN_BYTES] = {};
    std::vector<std::vector<uint8_t>> payloads;
    uint8_t buf[DATAGRAM_MAX];
    payloads.emplace_back(buf, buf + announce_encode(buf, zero, 1, 2000, named("forged")));
    payloads.emplace_back(buf, buf + announce_encode(buf, guess, 2, 2000, named("forged")));
    payloads.emplace_back(buf, buf + query_encode(buf, zero, 3, 0, 0));
    payloads.emplace_back(buf, buf + token_message_encode(buf, MSG_GOODBYE, guess));

    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
        constexpr size_t BATCH = 150;  // a millisecond's worth
        std::vector<std::vector<uint8_t>> packets(BATCH, std::vector<uint8_t>(sizeof(iphdr) + sizeof(udphdr) + 64));
        std::vector<mmsghdr> m(BATCH);
        std::vector<iovec> v(BATCH);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7f000001);
        uint64_t rng = 0x9e3779b97f4a7c15ull;
        auto next = [&] {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            return rng;
        };
        auto due = clock_type::now();
        uint64_t ms = 0;
        while (flooding.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i < BATCH; ++i) {
                const uint64_t r = next();
                const auto& p = payloads[(r >> 40) % payloads.size()];
                // Random loopback sources (answers stay on this machine); every 10 ms one carries
                // the listed server's own address and port.
                uint32_t from = 0x7f000000u | uint32_t(r & 0x00ffffff);
                uint16_t from_port = uint16_t(r >> 24 | 1);
                if (i == 0 && ms % 10 == 0) {
                    from = c.bind_address.v4();
                    from_port = server.ping_port();
                }
                auto* ip = reinterpret_cast<iphdr*>(packets[i].data());
                auto* udp = reinterpret_cast<udphdr*>(packets[i].data() + sizeof(iphdr));
                *ip = iphdr{};
                ip->version = 4;
                ip->ihl = 5;
                ip->ttl = 64;
                ip->protocol = IPPROTO_UDP;
                ip->saddr = htonl(from);
                ip->daddr = htonl(0x7f000001);
                ip->tot_len = htons(uint16_t(sizeof(iphdr) + sizeof(udphdr) + p.size()));
                *udp = udphdr{};
                udp->source = htons(from_port);
                udp->dest = htons(svc.port.load());
                udp->len = htons(uint16_t(sizeof(udphdr) + p.size()));
                std::memcpy(packets[i].data() + sizeof(iphdr) + sizeof(udphdr), p.data(), p.size());
                v[i] = iovec{packets[i].data(), sizeof(iphdr) + sizeof(udphdr) + p.size()};
                m[i] = mmsghdr{};
                m[i].msg_hdr.msg_name = &to;
                m[i].msg_hdr.msg_namelen = sizeof to;
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::sendmmsg(raw, m.data(), unsigned(BATCH), 0);
            if (n > 0)
                sent.fetch_add(uint64_t(n), std::memory_order_relaxed);
            ++ms;
            due += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(due);
        }
    });

    // A player every two seconds, over HTTP: the whole list, with the real server, each time.
    int asked = 0, got = 0;
    const auto t0 = clock_type::now();
    while (clock_type::now() - t0 < std::chrono::seconds(seconds)) {
        std::vector<std::string> missing;
        const std::vector<listed_game> games = list_fetch({url}, 3000, &missing);
        ++asked;
        bool found = false;
        for (const listed_game& g : games)
            found |= std::strcmp(g.info.name, "Real one") == 0 && g.address == c.bind_address;
        got += missing.empty() && found;
        EXPECT_EQ(server.accepted(), 1u) << "at " << std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - t0).count() << " s";
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    flooding.store(false);
    flood.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    svc.end();
    const service_stats& st = svc.service->stats();
    RecordProperty("forged_per_second", int(double(sent.load()) / elapsed));
    RecordProperty("received", int(st.received));
    EXPECT_GE(double(sent.load()) / elapsed, 0.9 * PER_SECOND) << "the flood fell short of its rate";
    EXPECT_GE(st.received, sent.load() * 9 / 10) << "the service did not read the flood";
    // The flood reached the defences: the budgets, or (the socket behind) the challenges held back.
    EXPECT_GT(st.rate_limited + st.shed, 0u);
    EXPECT_EQ(st.expired, 0u) << "a listed server expired";
    EXPECT_EQ(unlisted.load(), 0) << "the announcer lost the service's acceptance";
    EXPECT_EQ(got, asked) << "a player did not get the list";
    ::close(raw);
}

} // namespace
