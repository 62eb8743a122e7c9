// A flood of forged requests against the list service, driven directly on a simulated clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/list/list_service.h"
#include "tests/net/list/list_messages.h"

using namespace mdlist;
using namespace list_test;

namespace {

// Keeps only what the service sends one address and port; counts the rest.
struct watcher final : datagram_sink {
    uint32_t address = 0;
    uint16_t port = 0;
    std::vector<std::vector<uint8_t>> got;
    uint64_t others = 0;
    void send(const mdlist::ip_address& a, uint16_t p, const uint8_t* d, size_t n) override
    {
        if (a == address && p == port)
            got.emplace_back(d, d + n);
        else
            ++others;
    }
};

// A listed server keeps its entry through a flood of forged requests: 150,000 a second from
// random sources for 120 s, and 100 a second of them carrying the server's own address. The
// server renews with the token each ACCEPTED hands it, so no CHALLENGE (whose budgets the flood
// drains) is needed; the entry never leaves and every announcement is answered.
TEST(ServiceFlood, ForgedFloodNeverExpiresAListedServer)
{
    service_config c;
    list_service s(c, KEY);
    watcher w;
    w.address = HOST;
    w.port = PORT;
    uint64_t now = T0;
    const uint64_t server_nonce = 0x5eed5eed5eed5eedull;
    std::vector<uint8_t> token(TOKEN_BYTES, 0);
    // The server's side: announces with its token and takes answers that carry its nonce.
    auto server_announce = [&] {
        const auto b = announce(token.data(), info("Real one"), 2000, server_nonce);
        s.handle(b.data(), b.size(), HOST, PORT, now, w);
        size_t answered = 0;
        for (size_t i = 0; i < w.got.size(); ++i) {
            const auto& d = w.got[i];
            const uint8_t type = message_type(d.data(), d.size());
            if (nonce_of(d.data(), type) != server_nonce)
                continue;
            if (type == MSG_CHALLENGE && d.size() == CHALLENGE_BYTES) {
                token.assign(d.begin() + HEADER_BYTES, d.begin() + HEADER_BYTES + TOKEN_BYTES);
                const auto again = announce(token.data(), info("Real one"), 2000, server_nonce);
                s.handle(again.data(), again.size(), HOST, PORT, now, w);
            } else if (type == MSG_ACCEPTED && d.size() == ACCEPTED_BYTES) {
                token.assign(d.begin() + HEADER_BYTES + NONCE_BYTES, d.begin() + HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES);
                ++answered;
            }
        }
        w.got.clear();
        return answered;
    };
    ASSERT_EQ(server_announce(), 1u);
    ASSERT_EQ(s.size(), 1u);

    uint64_t rng = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    std::vector<std::vector<uint8_t>> forged;
    uint8_t guess[TOKEN_BYTES];
    for (size_t i = 0; i < TOKEN_BYTES; ++i)
        guess[i] = uint8_t(i * 29 + 3);
    forged.push_back(announce(ZERO, info("forged")));
    forged.push_back(announce(guess, info("forged")));
    forged.push_back(query(ZERO));
    forged.push_back(query(guess));
    forged.push_back(tokened(MSG_GOODBYE, guess));

    constexpr uint64_t SECONDS = 120, PER_MS = 150;
    uint64_t unanswered = 0, absent_ms = 0;
    for (uint64_t ms = 1; ms <= SECONDS * 1000; ++ms) {
        now = T0 + ms;
        for (uint64_t i = 0; i < PER_MS; ++i) {
            const uint64_t r = next();
            uint32_t from = uint32_t(r);
            if (address_impossible(from))
                from = 0x08000000u | (from & 0x00ffffff);
            const auto& d = forged[(r >> 32) % forged.size()];
            s.handle(d.data(), d.size(), from, uint16_t(r >> 40 | 1), now, w);
        }
        if (ms % 10 == 0) {  // 100 a second from the server's own address and port
            const auto& d = forged[(ms / 10) % forged.size()];
            s.handle(d.data(), d.size(), HOST, PORT, now, w);
        }
        if (ms % (c.entry_ttl_s * 1000 / 3) == 0 && server_announce() != 1)
            ++unanswered;
        w.got.clear();
        if (ms % 250 == 0) {
            s.expire(now);
            absent_ms += s.size() == 1 ? 0 : 250;
        }
    }
    EXPECT_EQ(absent_ms, 0u) << "the listed server left under the flood";
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(s.stats().expired, 0u);
    EXPECT_GT(s.stats().rate_limited, 0u) << "the flood did not reach the budgets";
}

// While the serve loop reports its socket behind, unproven requests draw no challenge (counted as
// shed) and cost no budget, while listed servers renewing with their ACCEPTED tokens are answered
// and stay listed: 2,000 servers announcing every 10 s through 60 s of a forged flood (including
// announcements from the servers' own addresses) during which the socket is behind half the time.
// Once it has caught up, a newcomer is challenged and listed again.
TEST(ServiceFlood, BehindSocketShedsChallengesAndKeepsRenewals)
{
    service_config c;
    list_service s(c, KEY);
    struct counter final : datagram_sink {
        uint64_t challenges = 0, accepted = 0, others = 0;
        std::vector<uint8_t> last_challenge;
        void send(const mdlist::ip_address&, uint16_t, const uint8_t* d, size_t n) override
        {
            const uint8_t t = message_type(d, n);
            if (t == MSG_CHALLENGE) {
                ++challenges;
                last_challenge.assign(d, d + n);
            } else if (t == MSG_ACCEPTED) {
                ++accepted;
            } else {
                ++others;
            }
        }
    } out;
    constexpr int SERVERS = 2000;
    auto server = [](int i) { return ip_address(0x08000000u + uint32_t(i / 16) * 256 + uint32_t(i % 16) + 1); };
    std::vector<std::vector<uint8_t>> tokens(SERVERS, std::vector<uint8_t>(TOKEN_BYTES));
    uint64_t now = T0;
    for (int i = 0; i < SERVERS; ++i) {
        s.token(server(i), PORT, now, tokens[size_t(i)].data());
        const auto a = announce(tokens[size_t(i)].data(), info("listed"));
        s.handle(a.data(), a.size(), server(i), PORT, now, out);
    }
    ASSERT_EQ(s.size(), size_t(SERVERS));

    uint8_t guess[TOKEN_BYTES];
    for (size_t i = 0; i < TOKEN_BYTES; ++i)
        guess[i] = uint8_t(i * 29 + 3);
    uint8_t intro[INTRO_BYTES];
    const std::vector<std::vector<uint8_t>> forged = {
        announce(ZERO, info("forged")), announce(guess, info("forged")), query(ZERO), tokened(MSG_GOODBYE, guess),
        std::vector<uint8_t>(intro, intro + intro_encode(intro, ZERO, 5, server(3), 2000))};
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    uint64_t challenges_behind = 0, shed_behind = 0, accepted = 0;
    for (uint64_t ms = 1; ms <= 60000; ++ms) {
        now = T0 + ms;
        const bool behind = (ms / 500) % 2 == 0;  // behind for half a second, then caught up
        s.socket_state(behind, 0, 1 << 20);
        const uint64_t challenges0 = out.challenges, shed0 = s.stats().shed;
        for (int k = 0; k < 100; ++k) {  // 100,000 a second
            const uint64_t r = next();
            // One in ten from a listed server's own address and port.
            const bool own = r % 10 == 0;
            const ip_address from = own ? server(int((r >> 8) % SERVERS)) : ip_address(0x09000000u | uint32_t(r >> 40));
            const auto& d = forged[(r >> 32) % forged.size()];
            s.handle(d.data(), d.size(), from, own ? PORT : uint16_t(r >> 16 | 1), now, out);
        }
        if (ms % 5 == 0) {  // server i renews at i * 5 ms of every 10 s
            const int i = int(ms % 10000 / 5);
            const uint64_t before = out.accepted;
            const auto a = announce(tokens[size_t(i)].data(), info("listed"));
            s.handle(a.data(), a.size(), server(i), PORT, now, out);
            accepted += out.accepted - before;
            s.token(server(i), PORT, now, tokens[size_t(i)].data());  // what its ACCEPTED hands it
        }
        if (behind) {
            challenges_behind += out.challenges - challenges0;
            shed_behind += s.stats().shed - shed0;
        }
        if (ms % 250 == 0) {
            s.expire(now);
            ASSERT_EQ(s.size(), size_t(SERVERS)) << "a listed server left at " << ms << " ms";
        }
    }
    EXPECT_EQ(challenges_behind, 0u) << "challenges sent while the socket was behind";
    EXPECT_GT(shed_behind, 0u);
    EXPECT_EQ(accepted, uint64_t(60000 / 5)) << "every renewal answered";
    EXPECT_GT(out.challenges, 0u) << "challenges resume once caught up";
    EXPECT_EQ(s.stats().expired, 0u);

    // Caught up: a newcomer gets its challenge and is listed with the token it carries.
    s.socket_state(false, 0, 1 << 20);
    now += 1000;
    const ip_address newcomer = 0x0a0b0c0du;
    out.last_challenge.clear();
    const auto first = announce(ZERO, info("new"));
    s.handle(first.data(), first.size(), newcomer, PORT, now, out);
    ASSERT_EQ(out.last_challenge.size(), CHALLENGE_BYTES);
    const auto again = announce(out.last_challenge.data() + HEADER_BYTES, info("new"));
    s.handle(again.data(), again.size(), newcomer, PORT, now, out);
    EXPECT_EQ(s.size(), size_t(SERVERS) + 1);
}

} // namespace
