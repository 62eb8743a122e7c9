// Sessions on loopback: open with the connect handshake, one-way requests both ways, close
// reported to the peer with reason 0, the handshake's bytes against hand-built ones, refused
// connects and disconnects, and opens that find no server.
#include "sess_helpers.h"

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
    // The ack: the clone's own id (0), the connection id and the listener's words 0 and 1.
    const Bytes want = control0(MPCTL_CONNECT_ACK, {102, 0xabcd, 0x7fffffff, 0x7fffffff, 0, 0});
    EXPECT_EQ(client.recv_code(MPCTL_CONNECT_ACK), want);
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

    // A disconnect from the peer: 2035 with reason 0 on the clone.
    client.send(control0(MPCTL_DISCONNECT, {102, 0xabcd, 0x7fffffff, 0x7fffffff}));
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
