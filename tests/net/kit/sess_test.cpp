// Sessions on loopback: open with the connect handshake, one-way requests both ways, close
// reported to the peer with reason 0, the handshake's bytes against hand-built ones, refused
// connects and disconnects, and opens that find no server.
#include "sess_helpers.h"

#include "net/kit/mprq_opt.h"
#include "tests/support/udp_relay.h"

#include <algorithm>
#include <list>

namespace {

using SessTest = KitFixture;

constexpr uint32_t kEnd = 0xffffffffu;

// A listening session on a free port of the protocol, and a client connected to it.
struct Pair {
    Inbox server, client;
    MPSessHndl listener = nullptr, sess = nullptr;
    bool open(const char* proto)
    {
        const uint16_t port = free_port(strcmp(proto, "tcp") == 0 ? SOCK_STREAM : SOCK_DGRAM);
        const TLADDR local = tl_addr(proto, port);
        listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &server, kEnd);
        if (listener == nullptr)
            return false;
        sess = MPSessOpenEx(0, nullptr, &local, Inbox::handler, &client, MP_SOPT_CONN_TMO, intptr_t(4000),
                            MP_SOPT_CONN_TRIES, intptr_t(4), kEnd);
        return sess != nullptr;
    }
};

} // namespace

TEST_F(SessTest, LoopbackOpenExchangeOneWayAndCloseWithReasonZero)
{
    for (const char* proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        Pair p;
        ASSERT_TRUE(p.open(proto));
        EXPECT_EQ(MPSessIsUnreliable(p.sess), strcmp(proto, "udp") == 0);
        // The listener's handler hears of the new peer on the clone.
        ASSERT_TRUE(p.server.wait(MP_SREQ_REMOTE_OPEN, 1));
        const MPSessHndl clone = p.server.first(MP_SREQ_REMOTE_OPEN).sess;
        EXPECT_NE(clone, p.listener);
        EXPECT_TRUE(p.server.first(MP_SREQ_REMOTE_OPEN).data.empty());

        const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(MPCReqNoResp(p.sess, 0x007f, input.data(), uint32_t(input.size())), 0);
        ASSERT_EQ(MPCReqNoResp(p.sess, 0x0103, nullptr, 0), 0);
        ASSERT_TRUE(p.server.wait(0x0103, 1));
        EXPECT_EQ(p.server.first(0x007f).data, input);
        EXPECT_EQ(p.server.first(0x007f).sess, clone);

        const Bytes frame(700, 0x5a);  // more than one datagram
        ASSERT_EQ(MPCReqNoResp(clone, 0x0200, frame.data(), uint32_t(frame.size())), 0);
        ASSERT_TRUE(p.client.wait(0x0200, 1));
        EXPECT_EQ(p.client.first(0x0200).data, frame);

        uint32_t stats[MP_SSTAT_WORDS];
        ASSERT_EQ(MPSessStatGet(clone, stats), 0);
        EXPECT_EQ(stats[MP_SSTAT_SREQ_RX], 3u);  // 2034 and the two requests
        EXPECT_EQ(stats[MP_SSTAT_SREQ_NORESP], 3u);

        MPSessClose(p.sess);
        ASSERT_TRUE(p.server.wait(MP_SREQ_REMOTE_CLOSE, 1));
        EXPECT_EQ(p.server.reason(), MP_CLOSE_PEER);
        EXPECT_EQ(p.client.count(MP_SREQ_REMOTE_CLOSE), 0u);  // a session closed by its owner is not reported
        MPSessClose(clone);
        MPSessClose(p.listener);
        expect_no_leaks();
        EXPECT_TRUE(wait_until([&] { return !MPSessIsLive(p.sess); }, 5000));  // kit threads may hold it a moment longer
        EXPECT_TRUE(wait_until([&] { return !MPSessIsLive(clone); }, 5000));  // kit threads may hold it a moment longer
        EXPECT_TRUE(wait_until([&] { return !MPSessIsLive(p.listener); }, 5000));  // kit threads may hold it a moment longer
    }
}

// A listener on every address (dual stack) takes peers of both families; each clone names its
// peer in the family it came from.
TEST_F(SessTest, ListenerOnEveryAddressTakesIPv6AndIPv4Peers)
{
    for (const char* proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        const uint16_t port = free_port(strcmp(proto, "tcp") == 0 ? SOCK_STREAM : SOCK_DGRAM);
        TLADDR local{};
        ASSERT_EQ(MPStrToTlAddr((std::string(proto) + "/*/" + std::to_string(port)).c_str(), &local), 0);
        Inbox server;
        MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &server, kEnd);
        ASSERT_NE(listener, nullptr);
        std::vector<MPSessHndl> opened;
        const char* hosts[] = {"[::1]", "127.0.0.1"};
        const char* seen[] = {"[::1]", "127.0.0.1"};
        std::list<Inbox> clients;  // outlive their sessions (a close is reported to them)
        for (int i = 0; i < 2; ++i) {
            Inbox& client = clients.emplace_back();
            TLADDR remote{};
            const std::string text = std::string(proto) + "/" + hosts[i] + "/" + std::to_string(port);
            ASSERT_EQ(MPStrToTlAddr(text.c_str(), &remote), 0) << text;
            MPSessHndl sess = MPSessOpenEx(0, nullptr, &remote, Inbox::handler, &client, MP_SOPT_CONN_TMO,
                                           intptr_t(4000), MP_SOPT_CONN_TRIES, intptr_t(4), kEnd);
            ASSERT_NE(sess, nullptr) << text;
            opened.push_back(sess);
            const Bytes word = {uint8_t(i), 9, 9};
            ASSERT_EQ(MPCReqNoResp(sess, 0x0104, word.data(), uint32_t(word.size())), 0);
            ASSERT_TRUE(server.wait(0x0104, size_t(i + 1)));
            MPSessHndl clone = nullptr;
            {
                std::lock_guard<std::mutex> g(server.m);
                for (const Delivered& d : server.got)
                    if (d.code == 0x0104 && d.data == word)
                        clone = d.sess;
            }
            ASSERT_NE(clone, nullptr);
            opened.push_back(clone);
            TLADDR peer{};
            char printed[MP_TLADDR_STR] = {};
            ASSERT_EQ(MPSessGetTlAddr(clone, &peer, 0), 0);
            MPTlAddrToStr(&peer, printed);
            EXPECT_EQ(std::string(printed).rfind(std::string(proto) + "/" + seen[i] + "/", 0), 0u) << printed;
        }
        for (MPSessHndl s : opened)
            MPSessClose(s);
        MPSessClose(listener);
        // A peer's close may still be reported on the kit's thread: the inboxes stay until the
        // sessions are gone.
        expect_no_leaks();
    }
}

TEST_F(SessTest, NoServerFailsTheOpenWithNoConnectAck)
{
    // UDP: every connect goes unanswered (the port's refusals are ignored).
    const TLADDR nobody = tl_addr("udp", free_port(SOCK_DGRAM));
    Inbox in;
    MPErrorSet(0);
    MPSessHndl s = MPSessOpenEx(0, nullptr, &nobody, Inbox::handler, &in, MP_SOPT_CONN_TMO, intptr_t(600),
                                MP_SOPT_CONN_TRIES, intptr_t(3), kEnd);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOCONNACK);
    // TCP: the channel itself cannot open.
    const TLADDR nobodyTcp = tl_addr("tcp", free_port(SOCK_STREAM));
    EXPECT_EQ(MPSessOpenEx(0, nullptr, &nobodyTcp, Inbox::handler, &in, kEnd), nullptr);
    EXPECT_NE(MPErrorGet(), 0u);
    EXPECT_EQ(in.got.size(), 0u);
    expect_no_leaks();
}

namespace {
struct OpenResult {
    std::atomic<MPSessHndl> sess{nullptr};
    std::atomic<bool> done{false};
    std::thread t;
};
void open_async(OpenResult* r, const TLADDR remote, Inbox* in, std::initializer_list<intptr_t> extra = {})
{
    std::vector<intptr_t> v(extra);
    r->t = std::thread([r, remote, in, v] {
        TLADDR rem = remote;
        MPSessHndl s = v.size() == 4 ? MPSessOpenEx(0, nullptr, &rem, Inbox::handler, in, int(v[0]), v[1],
                                                    int(v[2]), v[3], kEnd)
                                     : MPSessOpenEx(0, nullptr, &rem, Inbox::handler, in, kEnd);
        r->sess = s;
        r->done = true;
    });
}
} // namespace

TEST_F(SessTest, ClientHandshakeBytesAndDisconnectChecks)
{
    RawPeer server;
    Inbox in;
    MPSessConnIdSeed(0x01020304);
    OpenResult r;
    open_async(&r, tl_addr("udp", server.port()), &in, {MP_SOPT_HB_TX, 0, MP_SOPT_HB_RX, 0});
    // The connect: sid 0, version 102, connection id, both MP ids absent, period 0, allowance 0.
    Bytes connect = server.recv_code(MPCTL_CONNECT);
    Bytes want = control0(MPCTL_CONNECT, {102, 0x01020304, 0x7fffffff, 0x7fffffff, 0, 0});
    EXPECT_EQ(connect, want);
    server.send(control0(MPCTL_CONNECT_ACK, {102, 0x01020304, 0x7fffffff, 0x7fffffff, 0, 0}));
    r.t.join();
    ASSERT_NE(r.sess.load(), nullptr);
    MPSessHndl s = r.sess;

    // One-way request seq 0 to the server's sid 0, code 0x7f, 8 bytes: kind B, trailer = seq.
    const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(MPCReqNoResp(s, 0x7f, input.data(), 8), 0);
    Bytes b = server.recv();
    Bytes wantB = {0x80, 0x00, 0x00, 0x10, 0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00};
    EXPECT_EQ(b, wantB);

    // Disconnects naming another connection or other MP ids are refused and counted.
    const uint32_t before = counters().malformed;
    server.send(control0(MPCTL_DISCONNECT, {102, 0x01020305, 0x7fffffff, 0x7fffffff}));
    server.send(control0(MPCTL_DISCONNECT, {102, 0x01020304, 0x12, 0x7fffffff}));
    server.send(control0(MPCTL_DISCONNECT, {101, 0x01020304, 0x7fffffff, 0x7fffffff}));
    Bytes badSum = control0(MPCTL_DISCONNECT, {102, 0x01020304, 0x7fffffff, 0x7fffffff});
    badSum.back() ^= 1;
    server.send(badSum);
    ASSERT_TRUE(wait_until([&] { return counters().malformed == before + 3 && counters().badCheck == 1; }, 5000));
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_CLOSE), 0u);

    server.send(control0(MPCTL_DISCONNECT, {102, 0x01020304, 0x7fffffff, 0x7fffffff}));
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_CLOSE, 1));
    EXPECT_EQ(in.reason(), MP_CLOSE_PEER);
    EXPECT_TRUE(MPSessIsLive(s));    // the application still holds it
    MPSessClose(s);                  // ... and gives it back
    MPSessClose(s);                  // stale now: nothing happens
    expect_no_leaks();
    EXPECT_TRUE(wait_until([&] { return !MPSessIsLive(s); }, 5000));  // kit threads may hold it a moment longer
}

TEST_F(SessTest, ConnectAckAfterTheOpenerGaveUpIsIgnored)
{
    RawPeer server;
    Inbox in;
    MPSessConnIdSeed(77);
    OpenResult r;
    open_async(&r, tl_addr("udp", server.port()), &in, {MP_SOPT_CONN_TMO, 300, MP_SOPT_CONN_TRIES, 1});
    ASSERT_FALSE(server.recv_code(MPCTL_CONNECT).empty());
    r.t.join();
    EXPECT_EQ(r.sess.load(), nullptr);
    // The session is gone: a late ack finds nothing (its mux went with it).
    server.send(control0(MPCTL_CONNECT_ACK, {102, 77, 0x7fffffff, 0x7fffffff, 0, 0}));
    expect_no_leaks();
}

namespace {
Bytes control_from(uint32_t sid, uint16_t code, std::initializer_list<uint32_t> words);
} // namespace

TEST_F(SessTest, ListenerAnswersConnectsOnceReportsOnceAndIgnoresOtherVersions)
{
    const uint16_t port = free_port(SOCK_DGRAM);
    const TLADDR local = tl_addr("udp", port);
    Inbox in;
    MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &in, MP_SOPT_HB_TX, intptr_t(0),
                                       MP_SOPT_HB_RX, intptr_t(0), kEnd);
    ASSERT_NE(listener, nullptr);

    RawPeer client;
    client.kitAddr = loopback(port);
    const Bytes connect = control0(MPCTL_CONNECT, {102, 0xabcd, 0x7fffffff, 0x7fffffff, 0, 0});
    client.send(connect);
    // The ack: the clone's own id (a random one), the connection id and the listener's words 0
    // and 1; a repeated connect gets the same ack.
    const Bytes ack = client.recv_code(MPCTL_CONNECT_ACK);
    ASSERT_GE(ack.size(), 4u);
    const uint32_t sid = (uint32_t(ack[0]) << 8 | ack[1]) >> 1 & 0x7ff;
    EXPECT_LE(sid, MP_MUX_MAX_ID);
    // After the 24 bytes, the session's path token (8 bytes, not zero).
    ASSERT_EQ(ack.size(), 6u + 32 + 2);
    const uint32_t tokenHi = get_be32(ack, 30), tokenLo = get_be32(ack, 34);
    EXPECT_NE(uint64_t(tokenHi) << 32 | tokenLo, 0u);
    const Bytes want =
        control_from(sid, MPCTL_CONNECT_ACK, {102, 0xabcd, 0x7fffffff, 0x7fffffff, 0, 0, tokenHi, tokenLo});
    EXPECT_EQ(ack, want);
    client.send(connect);
    EXPECT_EQ(client.recv_code(MPCTL_CONNECT_ACK), want);
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_OPEN, 1));
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_OPEN), 1u);

    // Another protocol version gets no answer and leaves nothing behind.
    RawPeer other;
    other.kitAddr = loopback(port);
    other.send(control0(MPCTL_CONNECT, {101, 0x1111, 0x7fffffff, 0x7fffffff, 0, 0}));
    EXPECT_TRUE(other.recv(500).empty());
    // A connect cut short is refused the same way.
    RawPeer shortOne;
    shortOne.kitAddr = loopback(port);
    shortOne.send(control0(MPCTL_CONNECT, {102, 0x2222, 0x7fffffff, 0x7fffffff}));
    EXPECT_TRUE(shortOne.recv(500).empty());
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_OPEN), 1u);

    // A disconnect from the peer (to the clone's id): 2035 with reason 0 on the clone.
    client.send(control_from(sid, MPCTL_DISCONNECT, {102, 0xabcd, 0x7fffffff, 0x7fffffff}));
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_CLOSE, 1));
    EXPECT_EQ(in.reason(), MP_CLOSE_PEER);
    MPSessClose(in.first(MP_SREQ_REMOTE_OPEN).sess);
    MPSessClose(listener);
    expect_no_leaks();
}

TEST_F(SessTest, SecondCloseIsRedundantAndChangesNothing)
{
    Pair p;
    ASSERT_TRUE(p.open("udp"));
    int32_t refs = 0;
    MPSessUserRefGet(p.sess, &refs);
    EXPECT_EQ(refs, 1);
    // The application keeps an extra reference, so the handle survives its close.
    ASSERT_EQ(MPSessUserRefInc(p.sess), 0);
    MPSessClose(p.sess);
    MPSessClose(p.sess);
    MPSessUserRefGet(p.sess, &refs);
    EXPECT_EQ(refs, 1);
    EXPECT_EQ(MPCReqNoResp(p.sess, 1, nullptr, 0), 1);  // closed
    EXPECT_EQ(MPSessUserRefDec(p.sess), 0);
    EXPECT_TRUE(wait_until([&] { return !MPSessIsLive(p.sess); }, 5000));  // kit threads may hold it a moment longer
    ASSERT_TRUE(p.server.wait(MP_SREQ_REMOTE_CLOSE, 1));
    MPSessClose(p.server.first(MP_SREQ_REMOTE_OPEN).sess);
    MPSessClose(p.listener);
    expect_no_leaks();
}

namespace {

// A control message from `sid` (kind D header, no pad): words as data, then the checksum.
Bytes control_from(uint32_t sid, uint16_t code, std::initializer_list<uint32_t> words)
{
    Bytes m = control0(code, words);
    m.resize(m.size() - 2);
    const uint32_t w0 = 0xeu << 28 | (sid & 0x7ff) << 17 | (uint32_t(m[2]) << 8 | m[3]);
    m[0] = uint8_t(w0 >> 24);
    m[1] = uint8_t(w0 >> 16);
    const uint16_t s = inet_sum(m);
    m.push_back(uint8_t(s >> 8));
    m.push_back(uint8_t(s));
    return m;
}

// The `sid` of a kind B data header (bits 29-26 of its first word).
uint32_t kind_b_sid(const Bytes& b) { return b.empty() || (b[0] & 0xc0) != 0x80 ? 0xffffffffu : (b[0] >> 2) & 0xf; }

TLADDR with_mp(TLADDR t, MPADDR id)
{
    EXPECT_EQ(MPSetTlMPADDR(&t, id), 0);
    return t;
}

} // namespace

TEST_F(SessTest, OnlyAnAcceptedConnectAckSetsThePeerId)
{
    RawPeer server;
    Inbox in;
    MPSessConnIdSeed(0x0a0b0c0d);
    OpenResult r;
    open_async(&r, tl_addr("udp", server.port()), &in, {MP_SOPT_HB_TX, 0, MP_SOPT_HB_RX, 0});
    ASSERT_FALSE(server.recv_code(MPCTL_CONNECT).empty());
    // The server's session has id 3: the ack that completes the handshake names it.
    server.send(control_from(3, MPCTL_CONNECT_ACK, {102, 0x0a0b0c0d, 0x7fffffff, 0x7fffffff, 0, 0}));
    r.t.join();
    ASSERT_NE(r.sess.load(), nullptr);
    MPSessHndl s = r.sess;
    ASSERT_EQ(MPCReqNoResp(s, 0x7f, nullptr, 0), 0);
    EXPECT_EQ(kind_b_sid(server.recv()), 3u);

    // Acks naming the same connection and MP ids from id 9 that the session refuses: one for
    // the open session, one with a bad checksum, one cut short. None may change the peer id.
    Bytes badSum = control_from(9, MPCTL_CONNECT_ACK, {102, 0x0a0b0c0d, 0x7fffffff, 0x7fffffff, 0, 0});
    badSum.back() ^= 1;
    const struct {
        Bytes msg;
        uint32_t MPSessCounters::*counter;
    } forged[] = {
        {control_from(9, MPCTL_CONNECT_ACK, {102, 0x0a0b0c0d, 0x7fffffff, 0x7fffffff, 0, 0}),
         &MPSessCounters::handshakeLost},
        {badSum, &MPSessCounters::badCheck},
        {control_from(9, MPCTL_CONNECT_ACK, {102, 0x0a0b0c0d, 0x7fffffff, 0x7fffffff}), &MPSessCounters::malformed},
    };
    for (const auto& f : forged) {
        const uint32_t before = counters().*f.counter;
        server.send(f.msg);
        ASSERT_TRUE(wait_until([&] { return counters().*f.counter == before + 1; }, 5000));
        ASSERT_EQ(MPCReqNoResp(s, 0x7f, nullptr, 0), 0);
        EXPECT_EQ(kind_b_sid(server.recv()), 3u);
    }
    // The disconnect goes to the same id.
    MPSessClose(s);
    EXPECT_EQ(server.recv_code(MPCTL_DISCONNECT),
              control_from(3, MPCTL_DISCONNECT, {102, 0x0a0b0c0d, 0x7fffffff, 0x7fffffff}));
    expect_no_leaks();
}

TEST_F(SessTest, SecondSessionOnAChannelWithOtherIdsAtEachEndKeepsItsControlMessages)
{
    // Listening MP id 7 on one UDP port. The client's session to MP id 99 finds no listener and
    // fails, which uses up the client's id 1: the next session has id 2 at the client, on the
    // same channel as the first (id 0 at the client); the server gives each a random id.
    const uint16_t port = free_port(SOCK_DGRAM);
    const TLADDR local = with_mp(tl_addr("udp", port), 7);
    Inbox server, client;
    // Heartbeats every 100 ms, a peer silent for ten of them is lost.
    MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &server, MP_SOPT_HB_TX, intptr_t(100),
                                       MP_SOPT_HB_RX, intptr_t(10), kEnd);
    ASSERT_NE(listener, nullptr);
    auto open = [&](MPADDR to, intptr_t tmo, intptr_t tries) {
        const TLADDR remote = with_mp(tl_addr("udp", port), to);
        return MPSessOpenEx(0, nullptr, &remote, Inbox::handler, &client, MP_SOPT_HB_TX, intptr_t(100), MP_SOPT_HB_RX,
                            intptr_t(10), MP_SOPT_CONN_TMO, tmo, MP_SOPT_CONN_TRIES, tries, kEnd);
    };
    MPSessHndl a = open(7, 4000, 4);
    ASSERT_NE(a, nullptr);
    MPErrorSet(0);
    EXPECT_EQ(open(99, 300, 1), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOCONNACK);
    MPSessHndl c = open(7, 4000, 4);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_OPEN, 2));
    MPSessHndl a2, c2;
    {
        std::lock_guard<std::mutex> g(server.m);
        a2 = server.got[0].sess;
        c2 = server.got[1].sess;
    }
    EXPECT_EQ(a->mux, c->mux);  // one channel
    EXPECT_EQ(a2->mux, c2->mux);
    EXPECT_EQ(a->localId, 0u);
    EXPECT_EQ(c->localId, 2u);
    EXPECT_NE(a2->localId, c2->localId);
    EXPECT_LE(std::max(a2->localId, c2->localId), MP_MUX_MAX_ID);
    EXPECT_EQ(a->peerId, a2->localId);
    EXPECT_EQ(c->peerId, c2->localId);

    // Heartbeats reach their sessions: after many receive allowances neither end of either
    // session has been given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(server.count(MP_SREQ_REMOTE_CLOSE), 0u);
    EXPECT_EQ(client.count(MP_SREQ_REMOTE_CLOSE), 0u);

    // An option-set from the client and its ack, and a key change from the server's end and its
    // ack, each reach the second session's other end.
    ASSERT_EQ(MPSessOptionsSetEx(c, MP_SOPT_HB_TX, intptr_t(120), -1), 0);
    MPSessLock(c2);
    EXPECT_EQ(c2->params[2], 120u);  // the peer's period
    MPSessUnlock(c2);
    MPSessLock(a2);
    EXPECT_EQ(a2->params[2], 100u);
    MPSessUnlock(a2);
    MPCryptKey plain{};
    plain.type = MPCRYPT_KEY_PLAIN;
    auto keySeq = [](MPSessHndl s) {
        MPSessLock(s);
        const uint32_t v = s->keySeq;
        MPSessUnlock(s);
        return v;
    };
    const uint32_t before = keySeq(c);
    EXPECT_EQ(MPSessDataKeySet(c2, &plain, 1), 0);
    EXPECT_EQ(keySeq(c), before + 1);  // the client applied the change
    EXPECT_EQ(MPSessDataKeySet(c, &plain, 1), 0);

    // Each close reaches its own peer.
    MPSessClose(c);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_CLOSE, 1));
    EXPECT_EQ(server.first(MP_SREQ_REMOTE_CLOSE).sess, c2);
    EXPECT_EQ(server.reason(), MP_CLOSE_PEER);
    MPSessClose(a);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_CLOSE, 2));
    EXPECT_EQ(client.count(MP_SREQ_REMOTE_CLOSE), 0u);
    MPSessClose(a2);
    MPSessClose(c2);
    MPSessClose(listener);
    expect_no_leaks();
}

namespace {

// A raw TCP listener that plays the server end of a channel by hand; a small receive buffer
// lets the client's transmit ring fill while it does not read.
struct RawTcpServer {
    int lsock = -1, conn = -1;
    MPInetAddr addr{};
    RawTcpServer()
    {
        lsock = raw_socket(SOCK_STREAM, &addr);
        const int small = 4096;
        setsockopt(lsock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        listen(lsock, 1);
    }
    ~RawTcpServer()
    {
        if (conn >= 0)
            close(conn);
        close(lsock);
    }
    uint16_t port() const { return ntohs(addr.port); }
    bool accept_one(int ms)
    {
        pollfd p{lsock, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        conn = accept(lsock, nullptr, nullptr);
        return conn >= 0;
    }
    // Reads until `n` bytes arrived; fewer when the stream stays idle for `ms`.
    Bytes read(size_t n, int ms = 5000)
    {
        Bytes out;
        uint8_t buf[65536];
        while (out.size() < n) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, ms) != 1)
                break;
            const ssize_t got = recv(conn, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    void send(const Bytes& b) { ASSERT_EQ(::send(conn, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
};

} // namespace

TEST_F(SessTest, CloseWaitsBrieflyForRoomToSendItsDisconnectOnAFullStream)
{
    // Two sessions on one TCP channel to a server that stops reading. The first one's close
    // finds the transmit ring full; once the server reads again its disconnect must follow the
    // queued data (the channel stays open for the second session).
    RawTcpServer server;
    Inbox in;
    MPSessConnIdSeed(0x100);
    const TLADDR remote = tl_addr("tcp", server.port());
    OpenResult ra, rb;
    open_async(&ra, remote, &in, {MP_SOPT_HB_TX, 0, MP_SOPT_HB_RX, 0});
    ASSERT_TRUE(server.accept_one(5000));
    EXPECT_EQ(server.read(32), control_from(0, MPCTL_CONNECT, {102, 0x100, 0x7fffffff, 0x7fffffff, 0, 0}));
    server.send(control_from(0, MPCTL_CONNECT_ACK, {102, 0x100, 0x7fffffff, 0x7fffffff, 0, 0}));
    ra.t.join();
    ASSERT_NE(ra.sess.load(), nullptr);
    open_async(&rb, remote, &in, {MP_SOPT_HB_TX, 0, MP_SOPT_HB_RX, 0});
    EXPECT_EQ(server.read(32), control_from(1, MPCTL_CONNECT, {102, 0x101, 0x7fffffff, 0x7fffffff, 0, 0}));
    server.send(control_from(1, MPCTL_CONNECT_ACK, {102, 0x101, 0x7fffffff, 0x7fffffff, 0, 0}));
    rb.t.join();
    ASSERT_NE(rb.sess.load(), nullptr);
    MPSessHndl a = ra.sess, b = rb.sess;

    // The ring is filled with large messages, then topped up with 7-byte ones until sends keep
    // failing (the channel's transmit thread is then stuck behind the peer's closed window),
    // so not even the 24-byte disconnect fits; the session is closed right away, from the same
    // thread.
    const Bytes block(1000, 0x5a);
    std::atomic<bool> full{false};
    std::atomic<uint32_t> fullError{0};
    std::thread closer([&] {
        int fails = 0;
        for (uint32_t len : {1000u, 0u}) {
            fails = 0;
            for (int i = 0; i < 200000 && fails < 10; ++i) {
                if (MPCReqNoResp(a, 1, block.data(), len) == 0) {
                    fails = 0;
                    continue;
                }
                fullError = MPErrorGet();
                ++fails;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        full = fails == 10;
        MPSessClose(a);
    });
    ASSERT_TRUE(wait_until([&] { return full && !MPSessIsOpen(a); }, 10000));
    EXPECT_EQ(fullError.load(), MP_ERR_IO_FULL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the close meet the full ring
    const Bytes disconnect = control_from(0, MPCTL_DISCONNECT, {102, 0x100, 0x7fffffff, 0x7fffffff});
    Bytes stream;
    bool found = false;
    while (!found) {
        Bytes more = server.read(65536, 2000);
        if (more.empty())
            break;
        stream.insert(stream.end(), more.begin(), more.end());
        found = std::search(stream.begin(), stream.end(), disconnect.begin(), disconnect.end()) != stream.end();
        if (!found && stream.size() > disconnect.size())
            stream.erase(stream.begin(), stream.end() - ptrdiff_t(disconnect.size()));
    }
    closer.join();
    EXPECT_TRUE(found);

    // The second session still has its channel.
    ASSERT_EQ(MPCReqNoResp(b, 2, nullptr, 0), 0);
    MPSessClose(b);
    expect_no_leaks();
}

// A client behind a router that forgets its mapping: its datagrams come from a new port (the
// relay's new upstream socket). The listener challenges the new address, the client echoes with
// the session's path token, and the same session goes on there. Datagrams of the player copied
// by a stranger at a third address move nothing, whatever the stranger echoes.
TEST_F(SessTest, PeerAtANewPortKeepsItsSessionOnlyAfterEchoingTheChallengeFromThere)
{
    const uint16_t port = free_port(SOCK_DGRAM);
    const TLADDR local = tl_addr("udp", port);
    Inbox server, client;
    MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &server, kEnd);
    ASSERT_NE(listener, nullptr);
    md_test::UdpRelayConfig rc;
    rc.upstreamPort = port;
    md_test::UdpRelay router(rc);
    ASSERT_TRUE(router.Start());
    const TLADDR viaRouter = tl_addr("udp", router.Port());
    MPSessHndl sess = MPSessOpenEx(0, nullptr, &viaRouter, Inbox::handler, &client, MP_SOPT_CONN_TMO, intptr_t(4000),
                                   MP_SOPT_CONN_TRIES, intptr_t(4), kEnd);
    ASSERT_NE(sess, nullptr);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_OPEN, 1));
    const MPSessHndl clone = server.first(MP_SREQ_REMOTE_OPEN).sess;
    const Bytes input(40, 0x11);
    ASSERT_EQ(MPCReqNoResp(sess, 0x0010, input.data(), uint32_t(input.size())), 0);
    ASSERT_TRUE(server.wait(0x0010, 1));
    const Bytes played = router.LastUp();  // a datagram of the player's, with its session's id
    ASSERT_GE(played.size(), 16u);
    const uint64_t token = clone->pathToken.load();
    ASSERT_NE(token, 0u);
    EXPECT_EQ(sess->pathToken.load(), token);  // the client learnt it from the ack

    auto echo = [&](uint32_t sid, const Bytes& nonce, uint64_t tok) {
        return control_from(sid, MPCTL_PATH_RESPONSE,
                            {get_be32(nonce, 0), get_be32(nonce, 4), uint32_t(tok >> 32), uint32_t(tok)});
    };
    // The stranger's address (or a second one) sends the player's datagram; what it echoes:
    enum Echo { NONE, WRONG_TOKEN, TOKEN_FROM_ANOTHER_ADDRESS, WRONG_NONCE };
    const struct {
        const char* what;
        Echo echo;
    } forged[] = {
        {"no echo", NONE},
        {"the nonce without the token", WRONG_TOKEN},
        {"the token and nonce from another address than the challenged one", TOKEN_FROM_ANOTHER_ADDRESS},
        {"the token with another nonce", WRONG_NONCE},
    };
    uint32_t code = 0x0100;
    for (const auto& c : forged) {
        SCOPED_TRACE(c.what);
        RawPeer stranger, other;
        stranger.kitAddr = other.kitAddr = loopback(port);
        stranger.send(played);
        const Bytes challenge = stranger.recv_code(MPCTL_PATH_CHALLENGE, 3000);
        ASSERT_EQ(challenge.size(), 16u);  // no larger than what it sent
        EXPECT_LE(challenge.size(), played.size());
        const uint32_t sid = (uint32_t(challenge[0]) << 8 | challenge[1]) >> 1 & 0x7ff;
        const Bytes nonce(challenge.begin() + 6, challenge.begin() + 14);
        Bytes otherNonce = nonce;
        otherNonce[0] ^= 0x80;
        switch (c.echo) {
        case NONE: break;
        case WRONG_TOKEN: stranger.send(echo(sid, nonce, token ^ 1)); break;
        case TOKEN_FROM_ANOTHER_ADDRESS: other.send(echo(sid, nonce, token)); break;
        case WRONG_NONCE: stranger.send(echo(sid, otherNonce, token)); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(counters().pathMoved, 0u);
        // The session still reaches the player through the router.
        ++code;
        ASSERT_EQ(MPCReqNoResp(clone, code, input.data(), uint32_t(input.size())), 0);
        EXPECT_TRUE(client.wait(code, 1, 3000));
        EXPECT_TRUE(stranger.recv(100).empty());
    }
    EXPECT_GE(counters().pathChallenged, 4u);

    // The router forgets: the player's datagrams now come from another port.
    const uint16_t before = router.UpstreamPort(0);
    router.NewUpstreamPorts();
    ASSERT_NE(router.UpstreamPort(0), before);
    bool arrived = false;
    for (int i = 0; i < 40 && !arrived; ++i) {
        ASSERT_EQ(MPCReqNoResp(sess, 0x0200, input.data(), uint32_t(input.size())), 0);
        arrived = server.wait(0x0200, 1, 100);
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(server.first(0x0200).sess, clone);  // the same session, not a new one
    EXPECT_EQ(counters().pathMoved, 1u);
    TLADDR peer{};
    ASSERT_EQ(MPSessGetTlAddr(clone, &peer, 0), 0);  // the channel's peer address
    char ra[MP_TLADDR_STR];
    MPTlAddrToStr(&peer, ra);
    EXPECT_NE(std::string(ra).find(std::to_string(router.UpstreamPort(0))), std::string::npos) << ra;
    // And the listener's messages reach the player at its new port (the old one is closed).
    ASSERT_EQ(MPCReqNoResp(clone, 0x0201, input.data(), uint32_t(input.size())), 0);
    EXPECT_TRUE(client.wait(0x0201, 1, 3000));
    EXPECT_EQ(server.count(MP_SREQ_REMOTE_OPEN), 1u);
    EXPECT_EQ(server.count(MP_SREQ_REMOTE_CLOSE), 0u);
    EXPECT_EQ(client.count(MP_SREQ_REMOTE_CLOSE), 0u);

    MPSessClose(sess);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_CLOSE, 1));
    MPSessClose(clone);
    MPSessClose(listener);
    router.Stop();
    expect_no_leaks();
}
