// Host and clients in one process over loopback: discovery, join, data both ways, fan-out, the
// player limit, keep-alive loss, leaving, and the sender check.
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "dplay_test_support.h"
#include "platform/net_timeouts.h"
#include "platform/protocol_version.h"
#include "tests/support/udp_relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

using namespace dpt;

namespace {

std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

TEST(DplaySession, ConnectionIsTheProviderTheGameAsksFor) {
    dp_object* o = nullptr;
    ASSERT_EQ(dp_create(&o), DP_OK);
    dp_session_desc d;
    std::vector<dp_session_desc> none;
    EXPECT_EQ(o->EnumSessions(&d, 1, collect, &none, DP_ENUMSESSIONS_ALL), DP_ERR_UNINITIALIZED);
    std::vector<uint8_t> conn;
    EXPECT_EQ(o->EnumConnections(nullptr, pick_provider, &conn, DP_CONNECTION_DIRECTPLAY), DP_OK);
    ASSERT_FALSE(conn.empty());
    std::vector<uint8_t> bad = conn;
    bad[0] ^= 1;
    EXPECT_EQ(o->InitializeConnection(bad.data(), uint32_t(bad.size()), 0), DP_ERR_INVALIDPARAMS);
    EXPECT_EQ(o->InitializeConnection(conn.data(), uint32_t(conn.size()), 0), DP_OK);
    EXPECT_EQ(o->InitializeConnection(conn.data(), uint32_t(conn.size()), 0), DP_ERR_ALREADYINITIALIZED);
    o->Release();

    // The provider's id, byte by byte as its text reads.
    const uint8_t ipx[16] = {0x68, 0x5b, 0xc4, 0x00, 0x9d, 0x2c, 0x11, 0xcf,
                             0xa9, 0xcd, 0x00, 0xaa, 0x00, 0x68, 0x86, 0xe3};
    EXPECT_EQ(memcmp(dp_provider_ipx.b, ipx, 16), 0);

    dp_test_fail(false, true);
    ASSERT_EQ(dp_create(&o), DP_OK);
    conn.clear();
    EXPECT_EQ(o->EnumConnections(nullptr, pick_provider, &conn, DP_CONNECTION_DIRECTPLAY), DP_OK);
    EXPECT_TRUE(conn.empty());
    o->Release();
    dp_test_fail(true, false);
    EXPECT_EQ(dp_create(&o), DP_ERR_GENERIC);
    EXPECT_EQ(o, nullptr);
    dp_test_fail(false, false);
}

TEST(DplaySession, HostAndClientsExchangeMessages) {
    host h("ABCDMURK-DEPTH");
    EXPECT_EQ(h.desc.current_players, 1u);

    // Another application's enumeration does not see the session.
    dp_object* other = make_object();
    dp_guid foreign = app_id();
    foreign.b[15] ^= 0xff;
    for (auto& s : enumerate(other, DP_ENUMSESSIONS_ALL, foreign, 0)) EXPECT_FALSE(s.instance == h.desc.instance);
    other->Release();

    client a(h.desc.instance);
    ASSERT_EQ(a.joined, DP_OK);
    EXPECT_GE(a.id, 2u);

    // The session as a second enumeration sees it now.
    dp_object* probe = make_object();
    bool seen = false;
    for (auto& s : enumerate(probe)) {
        if (!(s.instance == h.desc.instance)) continue;
        seen = true;
        EXPECT_STREQ(s.name, "ABCDMURK-DEPTH");
        EXPECT_EQ(s.max_players, 16u);
        EXPECT_EQ(s.current_players, 2u);  // server player and one client
        EXPECT_EQ(s.flags, DP_SESSION_CLIENTSERVER | DP_SESSION_KEEPALIVE);
        EXPECT_TRUE(s.application == app_id());
    }
    EXPECT_TRUE(seen);
    probe->Release();

    msg m;
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    EXPECT_EQ(m.from, DP_ID_SYSMSG);
    ASSERT_EQ(m.data.size(), DP_SYS_MESSAGE_SIZE);
    EXPECT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_CREATEPLAYER);
    EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), a.id);

    auto hello = bytes("hello host");
    ASSERT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, hello.data(), uint32_t(hello.size())), DP_OK);
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    EXPECT_EQ(m.from, a.id);
    EXPECT_EQ(m.to, DP_ID_SERVERPLAYER);
    EXPECT_EQ(m.data, hello);

    auto reply = bytes("hello client");
    ASSERT_EQ(h.o->Send(DP_ID_SERVERPLAYER, a.id, 0, reply.data(), uint32_t(reply.size())), DP_OK);
    ASSERT_TRUE(receive(a.o, a.ev, &m, DP_RECEIVE_TOPLAYER, a.id));
    EXPECT_EQ(m.from, DP_ID_SERVERPLAYER);
    EXPECT_EQ(m.to, a.id);
    EXPECT_EQ(m.data, reply);

    // A client sends to the server player only.
    EXPECT_EQ(a.o->Send(a.id, a.id, 0, hello.data(), 1), DP_ERR_INVALIDPLAYER);
    EXPECT_EQ(a.o->Send(DP_ID_SERVERPLAYER, DP_ID_SERVERPLAYER, 0, hello.data(), 1), DP_ERR_INVALIDPLAYER);
    std::vector<uint8_t> big(DP_MAX_PAYLOAD + 1);
    EXPECT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, big.data(), uint32_t(big.size())), DP_ERR_INVALIDPARAMS);

    // Send to 0 reaches every client player, the largest message whole.
    client b(h.desc.instance);
    ASSERT_EQ(b.joined, DP_OK);
    EXPECT_NE(b.id, a.id);
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), b.id);
    std::vector<uint8_t> all(DP_MAX_PAYLOAD);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 7);
    ASSERT_EQ(h.o->Send(DP_ID_SERVERPLAYER, DP_ID_ALLPLAYERS, 0, all.data(), uint32_t(all.size())), DP_OK);
    for (client* c : {&a, &b}) {
        ASSERT_TRUE(receive(c->o, c->ev, &m, DP_RECEIVE_TOPLAYER, c->id));
        EXPECT_EQ(m.to, c->id);
        EXPECT_EQ(m.data, all);
    }
    // The only drops: the other application's probes.
    dp_stats hs = h.o->stats();
    EXPECT_GT(hs.dropped[DP_DROP_SESSION], 0u);
    EXPECT_EQ(hs.dropped_total(), hs.dropped[DP_DROP_SESSION]);
    EXPECT_EQ(a.o->stats().dropped_total(), 0u);
    EXPECT_EQ(b.o->stats().dropped_total(), 0u);
}

TEST(DplaySession, SeventeenthClientIsRefused) {
    host h("WXYZFULL");
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<client>(h.desc.instance));
        ASSERT_EQ(clients.back()->joined, DP_OK) << i;
    }
    client last(h.desc.instance);
    EXPECT_EQ(last.joined, DP_ERR_SESSIONFULL);

    // Full: listed with DP_ENUMSESSIONS_ALL, not with DP_ENUMSESSIONS_AVAILABLE.
    auto count = [&](uint32_t flags) {
        int n = 0;
        for (auto& s : enumerate(last.o, flags)) n += s.instance == h.desc.instance;
        return n;
    };
    EXPECT_EQ(count(DP_ENUMSESSIONS_ALL), 1);
    EXPECT_EQ(count(DP_ENUMSESSIONS_AVAILABLE), 0);

    // Sixteen create-player messages, one per client id.
    std::vector<uint32_t> ids;
    msg m;
    while (ids.size() < 16 && receive(h.o, h.ev, &m)) {
        ASSERT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_CREATEPLAYER);
        ids.push_back(m.word(DP_SYS_WORD_PLAYER));
    }
    std::vector<uint32_t> want;
    for (auto& c : clients) want.push_back(c->id);
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
}

TEST(DplaySession, SilentClientIsDestroyedAtTheHost) {
    // Keep-alives every 50 ms against a 4 s silence limit: a busy machine would have to stall
    // the sender for 4 s to lose the player.
    host h("KEEPALIV");
    h.o->set_timers(50, 4000);
    client a(h.desc.instance, false);
    ASSERT_EQ(a.joined, DP_OK);
    a.o->set_timers(50, 4000);
    ASSERT_EQ(a.o->CreatePlayer(&a.id, &a.ev, 0), DP_OK);
    msg m;
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    ASSERT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_CREATEPLAYER);

    // Keep-alives hold the player well past the silence limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    uint32_t from = 0, to = 0, size = 0;
    EXPECT_EQ(h.o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);

    // Every datagram of the client lost: the host destroys its player.
    dp_faults lose_all;
    lose_all.loss = 1.0;
    a.o->set_faults(lose_all);
    ASSERT_TRUE(receive(h.o, h.ev, &m, DP_RECEIVE_ALL, 0, 30000));
    EXPECT_EQ(m.from, DP_ID_SYSMSG);
    EXPECT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_DESTROYPLAYER);
    EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), a.id);
    EXPECT_EQ(h.o->Send(DP_ID_SERVERPLAYER, a.id, 0, "x", 1), DP_ERR_INVALIDPLAYER);
}

TEST(DplaySession, LeavingDestroysThePlayerAndAClosedHostIsLost) {
    host h("LEAVEGAM");
    client a(h.desc.instance), b(h.desc.instance);
    ASSERT_EQ(a.joined, DP_OK);
    ASSERT_EQ(b.joined, DP_OK);
    msg m;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(receive(h.o, h.ev, &m));

    auto last = bytes("last words");
    ASSERT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, last.data(), uint32_t(last.size())), DP_OK);
    ASSERT_EQ(a.o->DestroyPlayer(a.id), DP_OK);
    // What the client sent before leaving still arrives, then its destroy-player.
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    EXPECT_EQ(m.data, last);
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    EXPECT_EQ(m.from, DP_ID_SYSMSG);
    EXPECT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_DESTROYPLAYER);
    EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), a.id);
    EXPECT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, "x", 1), DP_ERR_CONNECTIONLOST);
    EXPECT_EQ(a.o->Close(), DP_OK);

    ASSERT_EQ(h.o->DestroyPlayer(DP_ID_SERVERPLAYER), DP_OK);
    ASSERT_EQ(h.o->Close(), DP_OK);
    EXPECT_TRUE(eventually([&] { return b.o->Send(b.id, DP_ID_SERVERPLAYER, 0, "x", 1) == DP_ERR_CONNECTIONLOST; }));
}

TEST(DplaySession, DatagramsFromAThirdSocketAreDropped) {
    host h("SENDERCK");
    client a(h.desc.instance);
    ASSERT_EQ(a.joined, DP_OK);
    msg m;
    ASSERT_TRUE(receive(h.o, h.ev, &m));

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    auto send_to = [&](uint16_t port, uint32_t from, uint32_t to) {
        // A well-formed DATA of the session with a 3-byte payload, from the wrong address.
        std::vector<uint8_t> d = {'M', 'D', 'P', '1', 5};
        d.insert(d.end(), h.desc.instance.b, h.desc.instance.b + 16);
        for (uint32_t v : {from, to})
            for (int sh = 24; sh >= 0; sh -= 8) d.push_back(uint8_t(v >> sh));
        d.insert(d.end(), {1, 2, 3});
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), ssize_t(d.size()));
    };
    send_to(a.o->port(), DP_ID_SERVERPLAYER, a.id);  // posing as the host
    send_to(h.o->port(), a.id, DP_ID_SERVERPLAYER);  // posing as the client
    close(s);
    EXPECT_TRUE(eventually([&] { return a.o->stats().dropped[DP_DROP_SOURCE] == 1; }));
    EXPECT_TRUE(eventually([&] { return h.o->stats().dropped[DP_DROP_SOURCE] == 1; }));
    uint32_t from = 0, to = a.id, size = 0;
    EXPECT_EQ(a.o->Receive(&from, &to, DP_RECEIVE_TOPLAYER, nullptr, &size), DP_ERR_NOMESSAGES);
    EXPECT_EQ(h.o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
}

// A host of the next protocol version (a socket of the test on the range's first port, answering as
// such a build would): its session is not listed, and when it answers the enumeration in the layout
// without versions, its join refusal ends Open with DP_ERR_VERSION; both name the two versions.
TEST(DplaySession, AHostOfTheNextProtocolVersionIsRefusedNamingBoth) {
    const uint8_t next = MD_PROTOCOL_VERSION + 1;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(config().port_lo);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{0, 20000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    dp_guid inst{};
    inst.b[0] = 0x77;
    std::atomic<bool> stop{false}, versioned_reply{true};
    std::thread fake([&] {
        uint8_t in[4200];
        while (!stop) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const ssize_t n = recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            if (n < 29) continue;
            std::vector<uint8_t> d = {'M', 'D', 'P', '1', 0};
            d.insert(d.end(), inst.b, inst.b + 16);
            if (in[4] == 1) {  // ENUM_REQ: answer to its nonce, with the next version or without one
                d[4] = 2;
                d.insert(d.end(), {0, 0, 0, 0});
                d.insert(d.end(), in + 21, in + 25);
                d.insert(d.end(), {0, 0, 0, 0});
                d.insert(d.end(), in + 29, in + 45);
                d.insert(d.end(), {0, 0, 0, 16, 0, 0, 0, 1, 4, 'N', 'E', 'X', 'T'});
                if (versioned_reply) d.push_back(next);
            } else if (in[4] == 3) {  // JOIN_REQ: refused for the version
                d[4] = 4;
                d.insert(d.end(), {0, 0, 0, 1, 0, 0, 0, 0, 2, next});
            } else {
                continue;
            }
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
        }
    });
    dp_object* c = make_object();
    const std::string versions = std::to_string(next) + " (this game speaks " + std::to_string(MD_PROTOCOL_VERSION) + ")";
    EXPECT_TRUE(enumerate(c, DP_ENUMSESSIONS_ALL, app_id(), 300).empty());
    EXPECT_GE(c->stats().dropped[DP_DROP_VERSION], 1u);
    EXPECT_EQ(c->refusal(), "a session at 127.0.0.1:" + std::to_string(config().port_lo) +
                                " speaks protocol version " + versions);

    versioned_reply = false;
    ASSERT_EQ(enumerate(c, DP_ENUMSESSIONS_ALL, app_id(), 300).size(), 1u);
    dp_session_desc d;
    d.instance = inst;
    EXPECT_EQ(c->Open(&d, DP_OPEN_JOIN), DP_ERR_VERSION);
    EXPECT_EQ(c->refusal(), "the session speaks protocol version " + versions);
    EXPECT_EQ(c->join_refused_version(), next);
    c->Release();
    stop = true;
    fake.join();
    close(s);
}

// A loopback socket of the test: sends to a port, reads what comes back.
struct raw_socket {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ~raw_socket() { close(s); }
    void send(uint16_t port, const std::vector<uint8_t>& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(d.size()));
    }
    // The next datagram within `ms`, empty when none came.
    std::vector<uint8_t> recv(int ms) const {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        std::vector<uint8_t> b(8192);
        ssize_t n = ::recv(s, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
};

std::vector<uint8_t> be64(uint64_t v) {
    std::vector<uint8_t> b;
    for (int sh = 56; sh >= 0; sh -= 8) b.push_back(uint8_t(v >> sh));
    return b;
}

// A player behind a home router (the relay) that forgets its mapping: the player's datagrams come
// from a new port. The host challenges that address, the player echoes the nonce with the token
// its join got, and the same player goes on from there. A stranger sending copies of the player's
// datagram from other addresses moves nothing, whatever it echoes, and never gets more back than
// it sent.
TEST(DplaySession, APlayerAtANewPortKeepsItsPlayerOnlyAfterEchoingTheChallengeFromThere) {
    host h("ROUTERFLUSH");
    const dp_config range = config();
    ASSERT_NE(h.o->port(), range.port_hi);
    md_test::UdpRelayConfig rc;
    rc.upstreamPort = h.o->port();
    rc.listenPort = range.port_hi;  // the player finds the session through the router
    md_test::UdpRelay router(rc);
    ASSERT_TRUE(router.Start());
    dp_config behind = range;
    behind.port_lo = behind.port_hi = router.Port();
    client a(h.desc.instance, true, &behind);
    ASSERT_EQ(a.joined, DP_OK);
    a.o->set_timers(60000, 0);  // no keep-alive: the last datagram up is the one the test sent
    msg m;
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    ASSERT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_CREATEPLAYER);
    const uint64_t token = h.o->path_token(a.id);
    ASSERT_NE(token, 0u);
    EXPECT_EQ(a.o->path_token(a.id), token);  // the player learnt it from the JOIN_ACK

    const std::vector<uint8_t> input = {0x01, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};  // an input sample's size
    ASSERT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, input.data(), uint32_t(input.size())), DP_OK);
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    ASSERT_EQ(m.data, input);
    const std::vector<uint8_t> played = router.LastUpEndingWith(input);  // the player's datagram, as sent
    ASSERT_EQ(played.size(), 29 + input.size());
    a.o->set_timers(0, 0);  // keep-alives again: the host hears the player while the test goes on
    const dp_guid& inst = h.desc.instance;
    auto echo = [&](const std::vector<uint8_t>& nonce, uint64_t tok) {
        std::vector<uint8_t> d = {'M', 'D', 'P', '1', 9};
        d.insert(d.end(), inst.b, inst.b + 16);
        for (uint32_t v : {a.id, DP_ID_SERVERPLAYER})
            for (int sh = 24; sh >= 0; sh -= 8) d.push_back(uint8_t(v >> sh));
        d.insert(d.end(), nonce.begin(), nonce.end());
        auto t = be64(tok);
        d.insert(d.end(), t.begin(), t.end());
        return d;
    };
    const uint16_t hp = h.o->port();

    // A copy shorter than a challenge (a keep-alive) draws none.
    {
        raw_socket stranger;
        std::vector<uint8_t> keepalive(played.begin(), played.begin() + 29);
        keepalive[4] = 6;
        stranger.send(hp, keepalive);
        EXPECT_TRUE(stranger.recv(300).empty());
        EXPECT_EQ(h.o->stats().path_challenged, 0u);
    }

    enum echo_kind { NONE, WRONG_TOKEN, FROM_ANOTHER_ADDRESS, WRONG_NONCE };
    const struct {
        const char* what;
        echo_kind kind;
    } forged[] = {
        {"no echo", NONE},
        {"the nonce with another token", WRONG_TOKEN},
        {"nonce and token from another address than the challenged one", FROM_ANOTHER_ADDRESS},
        {"the token with another nonce", WRONG_NONCE},
    };
    uint8_t n = 0;
    for (const auto& c : forged) {
        SCOPED_TRACE(c.what);
        raw_socket stranger, other;
        stranger.send(hp, played);
        stranger.send(hp, played);  // again at once: still one challenge
        const std::vector<uint8_t> challenge = stranger.recv(3000);
        ASSERT_EQ(challenge.size(), 37u);
        EXPECT_LE(challenge.size(), played.size());  // never larger than what provoked it
        EXPECT_EQ(challenge[4], 8);
        const std::vector<uint8_t> to_player = {uint8_t(a.id >> 24), uint8_t(a.id >> 16), uint8_t(a.id >> 8), uint8_t(a.id)};
        EXPECT_EQ(std::vector<uint8_t>(challenge.begin() + 25, challenge.begin() + 29), to_player);
        EXPECT_TRUE(stranger.recv(150).empty());
        const std::vector<uint8_t> nonce(challenge.begin() + 29, challenge.end());
        std::vector<uint8_t> other_nonce = nonce;
        other_nonce[0] ^= 0x80;
        const uint64_t refused = h.o->stats().path_refused;
        switch (c.kind) {
        case NONE: break;
        case WRONG_TOKEN: stranger.send(hp, echo(nonce, token ^ 1)); break;
        case FROM_ANOTHER_ADDRESS: other.send(hp, echo(nonce, token)); break;
        case WRONG_NONCE: stranger.send(hp, echo(other_nonce, token)); break;
        }
        if (c.kind != NONE) {
            EXPECT_TRUE(eventually([&] { return h.o->stats().path_refused == refused + 1; }));
        }
        EXPECT_EQ(h.o->stats().path_moved, 0u);
        // The host still reaches the player through the router, and the stranger gets nothing.
        const uint8_t frame[3] = {0, 0, ++n};
        ASSERT_EQ(h.o->Send(DP_ID_SERVERPLAYER, a.id, 0, frame, sizeof frame), DP_OK);
        ASSERT_TRUE(receive(a.o, a.ev, &m, DP_RECEIVE_TOPLAYER, a.id, 3000));
        EXPECT_EQ(m.data, std::vector<uint8_t>(frame, frame + 3));
        EXPECT_TRUE(stranger.recv(100).empty());
        EXPECT_TRUE(other.recv(0).empty());
    }
    EXPECT_EQ(h.o->stats().path_challenged, 4u);

    // The router forgets: the player's datagrams now come from another port.
    const uint16_t before = router.UpstreamPort(0);
    router.NewUpstreamPorts();
    ASSERT_NE(router.UpstreamPort(0), before);
    bool arrived = false;
    for (int i = 0; i < 40 && !arrived; ++i) {
        ASSERT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, input.data(), uint32_t(input.size())), DP_OK);
        arrived = receive(h.o, h.ev, &m, DP_RECEIVE_ALL, 0, 100);
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(m.from, a.id);  // the same player, not a new one
    EXPECT_EQ(m.data, input);
    EXPECT_EQ(h.o->stats().path_moved, 1u);
    EXPECT_GE(h.o->stats().path_challenged, 5u);  // the new port's (again if the echo was slow)
    // The host's messages reach the player at its new port (the old one is closed).
    const uint8_t frame[3] = {0, 0, 99};
    ASSERT_EQ(h.o->Send(DP_ID_SERVERPLAYER, a.id, 0, frame, sizeof frame), DP_OK);
    ASSERT_TRUE(receive(a.o, a.ev, &m, DP_RECEIVE_TOPLAYER, a.id, 3000));
    EXPECT_EQ(m.data, std::vector<uint8_t>(frame, frame + 3));
    dp_session_desc d{};
    ASSERT_EQ(h.o->GetSessionDesc(&d), DP_OK);
    EXPECT_EQ(d.current_players, 2u);
    // Nothing else was queued at the host: no player destroyed or created.
    uint32_t from = 0, to = 0, size = 0;
    EXPECT_EQ(h.o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
    router.Stop();
}

TEST(DplaySession, DelayedAndReorderedDatagramsAllArrive) {
    host h("DELAYGAM");
    client a(h.desc.instance);
    ASSERT_EQ(a.joined, DP_OK);
    msg m;
    ASSERT_TRUE(receive(h.o, h.ev, &m));
    dp_faults f;
    ASSERT_TRUE(dp_parse_faults("reorder=3,delay=20,jitter=30,seed=5", &f));
    a.o->set_faults(f);
    for (uint8_t i = 0; i < 40; ++i) ASSERT_EQ(a.o->Send(a.id, DP_ID_SERVERPLAYER, 0, &i, 1), DP_OK);
    // The service thread lets out what is held: each message once, none stuck behind the reorder.
    std::vector<int> seen(40);
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(receive(h.o, h.ev, &m)) << n;
        ASSERT_EQ(m.data.size(), 1u);
        ASSERT_LT(m.data[0], 40);
        ++seen[m.data[0]];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 40);
    EXPECT_GT(a.o->stats().fault_delayed, 0u);
}

// A host whose answers come after the default window (a busy machine) is still listed by the
// game's enumeration (timeout 0), and can be joined from that list.
TEST(DplaySession, AHostThatAnswersLateIsStillListed) {
    host h("LATEHOST");
    dp_faults f;
    ASSERT_TRUE(dp_parse_faults("delay=800", &f));
    h.o->set_faults(f);
    dp_object* c = make_object();
    const std::vector<dp_session_desc> found = enumerate(c, DP_ENUMSESSIONS_ALL, app_id(), 0);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](const dp_session_desc& s) { return s.instance == h.desc.instance; }), 1);
    dp_session_desc d;
    d.instance = h.desc.instance;
    EXPECT_EQ(c->Open(&d, DP_OPEN_JOIN), DP_OK);
    EXPECT_GT(h.o->stats().fault_delayed, 0u);
    c->Release();
}

// While the game's enumeration (timeout 0) waits for a first answer that does not come, its poll
// runs about every DP_ENUM_POLL_MS; the poll's false ends the enumeration there, long before
// net_timeouts.dplay_enum_empty_ms.
TEST(DplaySession, EnumerationEndsWhenItsPollSaysSo) {
    static std::atomic<int> polls{0};
    static int last_poll = 0;
    dp_object* c = make_object();
    c->set_enum_poll([] { return ++polls < last_poll; });
    for (int at : {1, 4}) {
        SCOPED_TRACE(at);
        polls = 0;
        last_poll = at;
        const auto from = std::chrono::steady_clock::now();
        EXPECT_TRUE(enumerate(c, DP_ENUMSESSIONS_ALL, app_id(), 0).empty());
        const auto took = std::chrono::steady_clock::now() - from;
        EXPECT_EQ(polls.load(), at);
        EXPECT_LT(took, std::chrono::milliseconds(net_timeouts.dplay_enum_empty_ms / 2)) << "the enumeration went on after its poll";
    }
    c->Release();
}

TEST(DplaySession, FaultsFromTheEnvironment) {
    setenv("MURK_DP_FAULTS", "loss=1,seed=3", 1);
    dp_object* o = nullptr;
    ASSERT_EQ(dp_create_detached(&o), DP_OK);
    unsetenv("MURK_DP_FAULTS");
    dp_guid inst{};
    inst.b[0] = 1;
    o->force_join(inst, 0x7f000001, 7000, 5);
    uint32_t id = 0;
    ASSERT_EQ(o->CreatePlayer(&id, nullptr, 0), DP_OK);
    ASSERT_EQ(o->Send(5, DP_ID_SERVERPLAYER, 0, "x", 1), DP_OK);
    EXPECT_TRUE(o->take_sent().empty());
    EXPECT_EQ(o->stats().fault_lost, 1u);
    o->Release();
}

TEST(DplaySession, JoinOfAnUnknownSessionFails) {
    dp_object* o = make_object();
    dp_session_desc d;
    d.instance.b[0] = 0x42;
    EXPECT_EQ(o->Open(&d, DP_OPEN_JOIN), DP_ERR_NOSESSIONS);
    uint32_t id = 0;
    EXPECT_EQ(o->CreatePlayer(&id, nullptr, 0), DP_ERR_NOTOPEN);
    o->Release();
}

}  // namespace

namespace {

// A host and a client configured by MURK_DP_BIND (as a player sets it), on this process's ports,
// without the LAN search. A host bound to one address is found there, over IPv4 and IPv6, and the
// joined client speaks with it.
TEST(DplaySession, AHostBoundToAnAddressFindsItsOwnSession) {
    for (const char* bind : {"127.0.0.2", "::1"}) {
        SCOPED_TRACE(bind);
        setenv("MURK_DP_BIND", bind, 1);
        dp_config c = dp_config_from_env();
        unsetenv("MURK_DP_BIND");
        c.lan = false;
        c.port_lo = config().port_lo;
        c.port_hi = config().port_hi;
        dp_object* ho = make_object();
        ho->set_config(c);
        dp_session_desc desc;
        desc.flags = DP_SESSION_CLIENTSERVER;
        desc.application = app_id();
        strncpy(desc.name, "BOUND", sizeof desc.name - 1);
        ASSERT_EQ(ho->Open(&desc, DP_OPEN_CREATE), DP_OK);
        dp_event hev;
        uint32_t hid = 0;
        ASSERT_EQ(ho->CreatePlayer(&hid, &hev, DP_PLAYER_SERVERPLAYER), DP_OK);
        ASSERT_EQ(ho->GetSessionDesc(&desc), DP_OK);

        dp_object* co = make_object();
        co->set_config(c);
        bool found = false;
        for (auto& s : enumerate(co, DP_ENUMSESSIONS_ALL, app_id(), 3000)) found |= s.instance == desc.instance;
        ASSERT_TRUE(found);
        dp_session_desc j;
        j.instance = desc.instance;
        ASSERT_EQ(co->Open(&j, DP_OPEN_JOIN), DP_OK);
        dp_event cev;
        uint32_t cid = 0;
        ASSERT_EQ(co->CreatePlayer(&cid, &cev, 0), DP_OK);
        const auto hello = bytes("hello");
        ASSERT_EQ(co->Send(cid, DP_ID_SERVERPLAYER, 0, hello.data(), uint32_t(hello.size())), DP_OK);
        msg m;
        bool got = false;
        while (receive(ho, hev, &m))
            if (m.from == cid) {
                got = true;
                break;
            }
        EXPECT_TRUE(got);
        EXPECT_EQ(m.data, hello);
        co->Release();
        ho->Release();
    }
}

}  // namespace
