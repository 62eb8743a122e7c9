// Requests with responses: the server's window (retransmissions answered from the stored
// response, old requests delivered again or dropped), client retransmission and timeout,
// responses that are late, unknown or fail their trailer check, the blocking calls, requests
// ended by a session's destruction, and round trips both ways and from two threads.
#include "sess_helpers.h"
#include "net/kit/mphdr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

using RqTest = KitFixture;
constexpr uint32_t kEnd = 0xffffffffu;

// Answers code 1 with status 0x21 and the request's data, keeps code 2 requests, completes the
// rest without response.
struct Answerer {
    Inbox log;
    std::mutex m;
    std::vector<void*> held;
    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        Answerer* a = static_cast<Answerer*>(user);
        {
            std::lock_guard<std::mutex> g(a->log.m);
            const uint8_t* d = static_cast<const uint8_t*>(data);
            a->log.got.push_back({s, code, Bytes(d, d + len)});
        }
        if (code == 1)
            MPSReqComplete(s, sreq, 0x21, data, len);
        else if (code == 2) {
            std::lock_guard<std::mutex> g(a->m);
            a->held.push_back(sreq);
        } else
            MPSReqNosRespComplete(s, sreq);
        a->log.cv.notify_all();
        return 0;
    }
    size_t delivered(uint8_t seqByte)
    {
        std::lock_guard<std::mutex> g(log.m);
        size_t n = 0;
        for (const Delivered& d : log.got)
            n += (d.code == 1 || d.code == 2) && d.data.size() == 1 && d.data[0] == seqByte;
        return n;
    }
    size_t requests()
    {
        return log.count(1) + log.count(2);
    }
};

// Answers every request with its own code as status and its data reversed; completes the
// kit's own reports without response.
int echo_handler(MPSessHndl s, void*, unsigned code, const void* data, unsigned len, void* sreq)
{
    if (code == MP_SREQ_REMOTE_OPEN || code == MP_SREQ_REMOTE_CLOSE) {
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }
    const uint8_t* d = static_cast<const uint8_t*>(data);
    Bytes r(d, d + len);
    std::reverse(r.begin(), r.end());
    MPSReqComplete(s, sreq, code, r.data(), uint32_t(r.size()));
    return 0;
}

// A UDP listener answering with echo_handler, the clone it made, and a client connected to it
// (no heartbeats).
struct EchoPair {
    MPSessHndl listener = nullptr, sess = nullptr;
    std::atomic<MPSessHndl> clone{nullptr};
    Inbox client;
    static int server_handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        if (code == MP_SREQ_REMOTE_OPEN)
            static_cast<EchoPair*>(user)->clone = s;
        return echo_handler(s, user, code, data, len, sreq);
    }
    bool open()
    {
        const TLADDR local = tl_addr("udp", free_port(SOCK_DGRAM));
        listener = MPSessOpenEx(1, &local, nullptr, server_handler, this, MP_SOPT_HB_TX, intptr_t(0),
                                MP_SOPT_HB_RX, intptr_t(0), kEnd);
        if (listener == nullptr)
            return false;
        sess = MPSessOpenEx(0, nullptr, &local, Inbox::handler, &client, MP_SOPT_HB_TX, intptr_t(0), MP_SOPT_HB_RX,
                            intptr_t(0), kEnd);
        return sess != nullptr;
    }
};

// A UDP listener answering through an Answerer (no heartbeats) and a raw peer connected to it;
// `clone` is the session the connect made.
// A data request to session `sid` of any id (a clone's id is a random one of 11 bits, past the
// kind B header's four): packed by the kit's header codec in the shortest kind that holds it,
// then the data and the sequence's low 16 bits as the trailer.
Bytes data_to(uint32_t sid, uint32_t seq, uint32_t code, const Bytes& data)
{
    if (sid < 16)
        return data_b(sid, seq, false, code, data);
    MPHdr h{};
    h.type = MPHDR_DATA;
    h.sid = sid;
    h.len = uint32_t(data.size());
    h.seq = seq & 0xffff;
    h.resp = 0;
    h.code = code;
    uint8_t hdr[MPHDR_MAX_LEN];
    uint32_t pad = 0;
    const int n = MPHdrPack(&h, hdr, 1, &pad);
    EXPECT_GT(n, 0);
    Bytes m(hdr, hdr + (n > 0 ? n : 0));
    m.insert(m.end(), data.begin(), data.end());
    m.insert(m.end(), pad, 0);
    m.push_back(uint8_t(seq >> 8));
    m.push_back(uint8_t(seq));
    return m;
}

struct AnsweredPeer {
    Answerer a;
    MPSessHndl listener = nullptr;
    MPSessHndl clone = nullptr;
    uint32_t sid = 0;  // the clone's id, from the connect-ack
    RawPeer client;
    void open()
    {
        const uint16_t port = free_port(SOCK_DGRAM);
        const TLADDR local = tl_addr("udp", port);
        listener = MPSessOpenEx(1, &local, nullptr, Answerer::handler, &a, MP_SOPT_HB_TX, intptr_t(0), MP_SOPT_HB_RX,
                                intptr_t(0), kEnd);
        ASSERT_NE(listener, nullptr);
        client.kitAddr = loopback(port);
        client.send(control0(MPCTL_CONNECT, {102, 0xabcd, 0x7fffffff, 0x7fffffff, 0, 0}));
        const Bytes ack = client.recv_code(MPCTL_CONNECT_ACK);
        ASSERT_GE(ack.size(), 4u);
        sid = (uint32_t(ack[0]) << 8 | ack[1]) >> 1 & 0x7ff;
        ASSERT_TRUE(a.log.wait(MP_SREQ_REMOTE_OPEN, 1));
        clone = a.log.first(MP_SREQ_REMOTE_OPEN).sess;
    }
};

bool listed(MPSessHndl s, uint32_t seq)
{
    MPSessLock(s);
    MPReqHndl* r = MPSessSReqFind(s, seq);
    if (r != nullptr)
        MPReqHndlRefDecHeld(r);
    MPSessUnlock(s);
    return r != nullptr;
}

uint32_t high_seq(MPSessHndl s)
{
    MPSessLock(s);
    const uint32_t r = s->highSReqSeq;
    MPSessUnlock(s);
    return r;
}

} // namespace

TEST_F(RqTest, ServerWindowRetransmissionsAndOldRequests)
{
    AnsweredPeer p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    Answerer& a = p.a;
    RawPeer& client = p.client;
    const MPSessHndl listener = p.listener, clone = p.clone;

    // Requests 0..40 in order, one at a time; 35 stays with the application, the rest are
    // answered (status 0x21, the request's byte back) to the peer's sid 0.
    Bytes resp30;
    for (uint32_t seq = 0; seq <= 40; ++seq) {
        SCOPED_TRACE(seq);
        client.send(data_to(p.sid, seq, seq == 35 ? 2 : 1, {uint8_t(seq)}));
        ASSERT_TRUE(wait_until([&] { return a.requests() == seq + 1; }, 5000));
        if (seq != 35) {
            Bytes r = client.recv();
            EXPECT_EQ(r, data_b(0, seq, true, 0x21, {uint8_t(seq)}));
            if (seq == 30)
                resp30 = r;
        }
        if (seq <= 1) {
            EXPECT_EQ(high_seq(clone), seq);  // the first (0) leaves r at 0, the second raises it
        }
    }
    // Golden: seq 30 answered with status 0x21 and one byte: kind B with resp set.
    EXPECT_EQ(resp30, (Bytes{0x80, 0x00, 0x78, 0x03, 0x21, 0x1e, 0x00, 0x1e}));
    EXPECT_EQ(high_seq(clone), 40u);
    for (uint32_t seq = 0; seq <= 40; ++seq)
        EXPECT_EQ(listed(clone, seq), seq >= 25) << seq;

    // 30 again: a retransmission, answered from the stored response, not delivered again.
    client.send(data_to(p.sid, 30, 1, {30}));
    EXPECT_EQ(client.recv(), resp30);
    EXPECT_EQ(sess_stat(clone, MP_SSTAT_RESP_RESENT), 1u);

    // 35 again: still with the application, so dropped and counted.
    client.send(data_to(p.sid, 35, 2, {35}));
    ASSERT_TRUE(wait_until([&] { return sess_stat(clone, MP_SSTAT_SREQ_DROPPED) == 1; }, 5000));

    // 24 again: no longer listed but not more than 16 behind: delivered again as new.
    client.send(data_to(p.sid, 24, 1, {24}));
    EXPECT_EQ(client.recv(), data_b(0, 24, true, 0x21, {24}));
    EXPECT_EQ(a.delivered(24), 2u);

    // 23 again: more than 16 behind: dropped.
    client.send(data_to(p.sid, 23, 1, {23}));
    ASSERT_TRUE(wait_until([&] { return sess_stat(clone, MP_SSTAT_SREQ_DROPPED) == 2; }, 5000));
    EXPECT_EQ(a.delivered(23), 1u);
    EXPECT_EQ(a.delivered(30), 1u);
    EXPECT_EQ(a.delivered(35), 1u);
    EXPECT_EQ(high_seq(clone), 40u);
    EXPECT_EQ(counters().reqDropped, 2u);

    {
        std::lock_guard<std::mutex> g(a.m);
        for (void* r : a.held)
            MPSReqNosRespComplete(clone, r);
    }
    MPSessClose(clone);
    MPSessClose(listener);
    expect_no_leaks();
}

// Requests the application never completes turn into zombies once 16 newer ones arrived; the
// 16th zombie closes the session with reason 3, reported to the handler as 2035.
TEST_F(RqTest, ZombieLimitClosesTheSessionWithReason3)
{
    AnsweredPeer p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    Answerer& a = p.a;
    RawPeer& client = p.client;
    const MPSessHndl listener = p.listener, clone = p.clone;

    // 0..30 held: r = 30 leaves 0..14 out of the window (15 zombies), the session stays open.
    for (uint32_t seq = 0; seq <= 30; ++seq) {
        client.send(data_to(p.sid, seq, 2, {uint8_t(seq)}));
        ASSERT_TRUE(wait_until([&] { return a.requests() == seq + 1; }, 5000)) << seq;
    }
    EXPECT_EQ(a.log.count(MP_SREQ_REMOTE_CLOSE), 0u);
    EXPECT_TRUE(MPSessIsOpen(clone));
    // 31 pushes 15 out: the 16th zombie.
    client.send(data_to(p.sid, 31, 2, {31}));
    ASSERT_TRUE(a.log.wait(MP_SREQ_REMOTE_CLOSE, 1));
    const Delivered closed = a.log.first(MP_SREQ_REMOTE_CLOSE);
    EXPECT_EQ(closed.sess, clone);
    uint32_t reason = 0xffffffffu;
    ASSERT_EQ(closed.data.size(), 4u);
    std::memcpy(&reason, closed.data.data(), 4);
    EXPECT_EQ(reason, uint32_t(MP_CLOSE_ZOMBIES));
    EXPECT_FALSE(MPSessIsOpen(clone));

    // Completing the zombies and the window's requests, then the close, free the session.
    {
        std::lock_guard<std::mutex> g(a.m);
        EXPECT_EQ(a.held.size(), 32u);
        for (void* r : a.held)
            MPSReqNosRespComplete(clone, r);
    }
    MPSessClose(clone);
    MPSessClose(listener);
    expect_no_leaks();
}

TEST_F(RqTest, UdpRequestWithAllResponsesLostTimesOutAfterFiveTransmissions)
{
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw_peer(server, &in);
    ASSERT_NE(s, nullptr);
    RespLog log;
    // 500 ms in all: 5 transmissions 100 ms apart (the session's count of 5 divides it).
    ASSERT_EQ(MPCReqEx(s, 0x42, "\x01\x02\x03", 3, RespLog::cb, &log, MP_SOPT_REQ_TMO, 500, kEnd), 0);
    const Bytes want = {0x80, 0x00, 0x00, 0x06, 0x42, 0x01, 0x02, 0x03, 0x00, 0x00};  // seq 0 to sid 0
    std::vector<Bytes> seen;
    while (log.count() == 0) {
        Bytes b = server.recv(2000);
        if (b.empty())
            break;
        seen.push_back(b);
    }
    ASSERT_TRUE(log.wait(1));
    for (Bytes b = server.recv(300); !b.empty(); b = server.recv(300))
        seen.push_back(b);  // none should come after the timeout
    ASSERT_EQ(seen.size(), 5u);
    for (const Bytes& b : seen)
        EXPECT_EQ(b, want);
    EXPECT_EQ(log.at(0).status, 13u);
    EXPECT_TRUE(log.at(0).null);
    EXPECT_EQ(log.at(0).sess, s);
    EXPECT_EQ(sess_stat(s, MP_SSTAT_CREQ_TX), 1u);
    EXPECT_EQ(sess_stat(s, MP_SSTAT_CREQ_RESENT), 4u);
    EXPECT_EQ(sess_stat(s, MP_SSTAT_CREQ_TIMEDOUT), 1u);

    // The response coming after the timeout is dropped without a callback.
    server.send(data_b(s->localId, 0, true, 5, {9}));
    ASSERT_TRUE(wait_until([&] { return sess_stat(s, MP_SSTAT_RESP_DROPPED) == 1; }, 5000));
    EXPECT_EQ(log.count(), 1u);
    MPSessClose(s);
    expect_no_leaks();
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(RqTest, RefusedResponsesLeaveTheRequestToItsRetransmission)
{
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw_peer(server, &in);
    ASSERT_NE(s, nullptr);
    RespLog log;
    // 5000 ms: one transmission per second.
    ASSERT_EQ(MPCReqEx(s, 0x42, "\x07", 1, RespLog::cb, &log, MP_SOPT_REQ_TMO, 5000, kEnd), 0);
    const Bytes first = server.recv();
    ASSERT_EQ(data_b_seq(first), 0u);
    const uint32_t sid = s->localId;
    struct Bad {
        const char* what;
        Bytes msg;
        uint32_t badCrypt;
    } bad[] = {
        {"trailer of another sequence", data_b(sid, 0, true, 5, {1, 2}, 1), 1},
        {"unknown sequence", data_b(sid, 3, true, 5, {1, 2}), 0},
        {"out of window", data_b(sid, 0x8000, true, 5, {1, 2}), 0},
    };
    uint32_t dropped = 0;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        const uint32_t crypt = sess_stat(s, MP_SSTAT_RESP_BADCRYPT);
        server.send(b.msg);
        ++dropped;
        ASSERT_TRUE(wait_until([&] { return sess_stat(s, MP_SSTAT_RESP_DROPPED) == dropped; }, 5000));
        EXPECT_EQ(sess_stat(s, MP_SSTAT_RESP_BADCRYPT), crypt + b.badCrypt);
    }
    EXPECT_EQ(counters().reqDropped, 3u);
    // The request goes out again, unchanged, when its timer fires; a good response ends it.
    EXPECT_EQ(server.recv(), first);
    EXPECT_EQ(log.count(), 0u);
    server.send(data_b(sid, 0, true, 0x33, {0xaa, 0xbb}));
    ASSERT_TRUE(log.wait(1));
    EXPECT_EQ(log.at(0).status, 0x33u);
    EXPECT_EQ(log.at(0).data, (Bytes{0xaa, 0xbb}));
    EXPECT_EQ(sess_stat(s, MP_SSTAT_RESP_DELIVERED), 1u);
    EXPECT_EQ(sess_stat(s, MP_SSTAT_RESP_DELIVERED_BYTES), 2u);
    // A second copy of the response finds the request finished.
    server.send(data_b(sid, 0, true, 0x33, {0xaa, 0xbb}));
    ASSERT_TRUE(wait_until([&] { return sess_stat(s, MP_SSTAT_RESP_DROPPED) == 4; }, 5000));
    MPSessClose(s);
    expect_no_leaks();
    EXPECT_EQ(log.count(), 1u);
}

#define Q1 int(MP_SOPT_REQ_TMO), 1000
#define Q8 Q1, Q1, Q1, Q1, Q1, Q1, Q1, Q1
#define Q64 Q8, Q8, Q8, Q8, Q8, Q8, Q8, Q8

TEST_F(RqTest, SyncCallsReturnTheStatusOrThreeOrFour)
{
    EchoPair p;
    ASSERT_TRUE(p.open());
    struct Case {
        const char* what;
        uint32_t size;
        uint32_t want;
        Bytes copied;
    } cases[] = {
        {"room to spare", 16, 0x44, {'d', 'l', 'r', 'o', 'w'}},
        {"exact", 5, 0x44, {'d', 'l', 'r', 'o', 'w'}},
        {"short", 3, 3, {'d', 'l', 'r'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buf[16];
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(MPCReqSync(p.sess, 0x44, "world", 5, buf, c.size), c.want);
        EXPECT_EQ(Bytes(buf, buf + c.copied.size()), c.copied);
        EXPECT_EQ(buf[c.copied.size()], 0xee);
    }
    uint8_t buf[16];
    EXPECT_EQ(MPCReqSyncEx(p.sess, 0x45, "ab", 2, buf, sizeof buf, int(MP_SOPT_REQ_TMO), 4000, kEnd), 0x45u);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{'b', 'a'}));
    // Inside a response callback (on the kit's thread) the blocking call is refused, not left
    // waiting for the thread it blocks.
    struct Nested {
        std::atomic<uint32_t> got{0};
        std::atomic<bool> done{false};
    } nested;
    ASSERT_EQ(MPCReq(p.sess, 0x48, nullptr, 0,
                     [](MPSessHndl s, uint32_t, const void*, uint32_t, void* arg) {
                         Nested* n = static_cast<Nested*>(arg);
                         n->got = MPCReqSync(s, 0x49, nullptr, 0, nullptr, 0);
                         n->done = true;
                     },
                     &nested),
              0);
    ASSERT_TRUE(wait_until([&] { return nested.done.load(); }, 10000));
    EXPECT_EQ(nested.got.load(), 4u);
    // Not sent: an option list without terminator, a transmission count of 0, a closed session.
    MPErrorSet(0);
    EXPECT_EQ(MPCReqSyncEx(p.sess, 0x46, nullptr, 0, buf, sizeof buf, Q64, Q64, kEnd), 4u);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    MPErrorSet(0);
    EXPECT_EQ(MPCReqSyncEx(p.sess, 0x46, nullptr, 0, buf, sizeof buf, int(MP_SOPT_REQ_TRIES), 0, kEnd), 4u);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    RespLog log;
    EXPECT_EQ(MPCReqEx(p.sess, 0x46, nullptr, 0, RespLog::cb, &log, Q64, Q64, kEnd), 1);
    const uint32_t sent = sess_stat(p.sess, MP_SSTAT_CREQ_TX);
    EXPECT_EQ(sent, 5u);  // the refused ones never went out
    const MPSessHndl client = p.sess;
    ASSERT_EQ(MPSessUserRefInc(client), 0);  // keeps the closed handle valid
    MPSessClose(client);
    EXPECT_EQ(MPCReqSync(client, 0x47, nullptr, 0, buf, sizeof buf), 4u);
    EXPECT_EQ(MPSessUserRefDec(client), 0);
    ASSERT_TRUE(wait_until([&] { return p.clone.load() != nullptr; }, 5000));
    MPSessClose(p.clone);
    MPSessClose(p.listener);
    expect_no_leaks();
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(RqTest, SessionClosedWithRequestsPendingEndsEachWithNineteen)
{
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw_peer(server, &in);
    ASSERT_NE(s, nullptr);
    const uint32_t timers = MPTmoCount();
    RespLog logs[3];
    for (RespLog& l : logs)
        ASSERT_EQ(MPCReqEx(s, 0x50, "x", 1, RespLog::cb, &l, MP_SOPT_REQ_TMO, 60000, kEnd), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(data_b_seq(server.recv()), uint32_t(i));
    EXPECT_EQ(MPTmoCount(), timers + 3);
    MPSessClose(s);
    for (RespLog& l : logs) {
        ASSERT_TRUE(l.wait(1));
        EXPECT_EQ(l.at(0).status, 19u);
        EXPECT_TRUE(l.at(0).null);
    }
    expect_no_leaks();
    EXPECT_EQ(MPTmoCount(), timers);  // the retransmit timers went with the requests
    for (RespLog& l : logs)
        EXPECT_EQ(l.count(), 1u);
}

TEST_F(RqTest, RetransmissionOnAClosedButHeldSessionEndsWithEight)
{
    // The application keeps the handle past its close: the timer finds the session valid but
    // without its channel, so the retransmission cannot be sent.
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw_peer(server, &in);
    ASSERT_NE(s, nullptr);
    RespLog log;
    ASSERT_EQ(MPCReqEx(s, 0x51, nullptr, 0, RespLog::cb, &log, MP_SOPT_REQ_TMO, 1000, kEnd), 0);
    EXPECT_EQ(data_b_seq(server.recv()), 0u);
    ASSERT_EQ(MPSessUserRefInc(s), 0);
    MPSessClose(s);
    ASSERT_TRUE(log.wait(1));
    EXPECT_EQ(log.at(0).status, 8u);
    EXPECT_TRUE(log.at(0).null);
    EXPECT_EQ(MPSessUserRefDec(s), 0);
    expect_no_leaks();
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(RqTest, RoundTripsBothWaysOnOneSession)
{
    EchoPair p;
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(wait_until([&] { return p.clone.load() != nullptr; }, 5000));
    // The clone answers the client ...
    RespLog toServer;
    ASSERT_EQ(MPCReq(p.sess, 0x0123, "abc", 3, RespLog::cb, &toServer), 0);
    ASSERT_TRUE(toServer.wait(1));
    EXPECT_EQ(toServer.at(0).status, 0x0123u);
    EXPECT_EQ(toServer.at(0).data, (Bytes{'c', 'b', 'a'}));
    EXPECT_EQ(toServer.at(0).sess, p.sess);
    // ... and the client answers the clone, on the same session pair.
    ASSERT_EQ(MPSessSReqHndlrSet(p.sess, echo_handler, nullptr), 0);
    RespLog toClient;
    ASSERT_EQ(MPCReq(p.clone, 0x0456, "wxyz", 4, RespLog::cb, &toClient), 0);
    ASSERT_TRUE(toClient.wait(1));
    EXPECT_EQ(toClient.at(0).status, 0x0456u);
    EXPECT_EQ(toClient.at(0).data, (Bytes{'z', 'y', 'x', 'w'}));
    EXPECT_EQ(toClient.at(0).sess, p.clone.load());
    EXPECT_EQ(sess_stat(p.clone, MP_SSTAT_SREQ_COMPLETED), 1u);
    EXPECT_EQ(sess_stat(p.sess, MP_SSTAT_SREQ_COMPLETED), 1u);
    MPSessClose(p.sess);
    MPSessClose(p.clone);
    MPSessClose(p.listener);
    expect_no_leaks();
    EXPECT_EQ(toServer.count(), 1u);
    EXPECT_EQ(toClient.count(), 1u);
}

namespace {
struct Tally {
    std::vector<std::atomic<int>> calls;
    std::vector<std::atomic<uint32_t>> status;
    explicit Tally(size_t n) : calls(n), status(n) {}
};
struct Slot {
    Tally* t;
    uint32_t i;
};
void tally_cb(MPSessHndl, uint32_t status, const void* data, uint32_t len, void* arg)
{
    Slot* s = static_cast<Slot*>(arg);
    // The response is the request's 4 bytes reversed: the index, little-endian turned around.
    uint32_t got = len == 0 ? s->i : 0xffffffffu;  // the kit's own statuses carry no data
    if (len == 4)
        got = uint32_t(static_cast<const uint8_t*>(data)[3]) | uint32_t(static_cast<const uint8_t*>(data)[2]) << 8 |
              uint32_t(static_cast<const uint8_t*>(data)[1]) << 16 | uint32_t(static_cast<const uint8_t*>(data)[0]) << 24;
    s->t->status[s->i] = got == s->i ? status : 0xfffffffeu;
    s->t->calls[s->i]++;  // last: a test that has read every count is past every callback
}
} // namespace

TEST_F(RqTest, ConcurrentRequestsFromTwoThreadsEachCalledBackOnce)
{
    EchoPair p;
    ASSERT_TRUE(p.open());
    constexpr uint32_t kPer = 150;
    Tally tally(2 * kPer);
    std::vector<Slot> slots(2 * kPer);
    std::atomic<int> refused{0};
    // The server answers a retransmission only while its sequence is within 16 of the highest it
    // has seen, so a request is not started while one started 8 calls earlier is still open: a
    // request whose call was preempted before its message went out (or whose response was lost)
    // is then still inside the window when it arrives. A count of open requests alone does not
    // bound this: the other thread's requests keep completing and the sequence runs on.
    std::atomic<uint32_t> started{0};
    std::vector<std::atomic<int>> slotOf(2 * kPer);
    for (auto& s : slotOf)
        s = -1;
    auto oldestOpen = [&] {
        const uint32_t n = started.load();
        for (uint32_t t = 0; t < n; ++t) {
            const int s = slotOf[t].load();
            if (s < 0 || tally.calls[size_t(s)].load() == 0)
                return t;
        }
        return n;
    };
    auto run = [&](uint32_t base) {
        for (uint32_t i = base; i < base + kPer; ++i) {
            slots[i] = {&tally, i};
            const uint8_t le[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
            wait_until([&] { return started.load() - oldestOpen() < 8; }, 60000);
            slotOf[started++] = int(i);
            if (MPCReq(p.sess, 0x60 + (i & 7), le, 4, tally_cb, &slots[i]) != 0)
                refused++;
        }
    };
    std::thread a(run, 0), b(run, kPer);
    a.join();
    b.join();
    ASSERT_EQ(refused.load(), 0);
    ASSERT_TRUE(wait_until([&] {
        for (auto& c : tally.calls)
            if (c.load() == 0)
                return false;
        return true;
    }, 60000));
    for (uint32_t i = 0; i < 2 * kPer; ++i) {
        EXPECT_EQ(tally.calls[i].load(), 1) << i;
        EXPECT_EQ(tally.status[i].load(), 0x60 + (i & 7)) << i;
    }
    MPSessClose(p.sess);
    ASSERT_TRUE(wait_until([&] { return p.clone.load() != nullptr; }, 5000));
    MPSessClose(p.clone);
    MPSessClose(p.listener);
    expect_no_leaks();
    for (uint32_t i = 0; i < 2 * kPer; ++i)
        EXPECT_EQ(tally.calls[i].load(), 1) << i;
}

TEST_F(RqTest, TimersRacingResponsesAndACloseStillCallBackOnce)
{
    // Transmissions 2 ms apart race the answers, and the close comes while requests are on
    // their way: each accepted request ends exactly once (answered, timed out, or ended by the
    // session's destruction), and nothing is left behind.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EchoPair p;
        ASSERT_TRUE(p.open());
        constexpr uint32_t kN = 300;
        Tally tally(kN);
        std::vector<Slot> slots(kN);
        std::vector<int> accepted(kN, 0);
        std::atomic<uint32_t> sent{0};
        std::thread sender([&] {
            for (uint32_t i = 0; i < kN; ++i) {
                slots[i] = {&tally, i};
                const uint8_t le[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
                accepted[i] = MPCReqEx(p.sess, 0x60 + (i & 7), le, 4, tally_cb, &slots[i], MP_SOPT_REQ_TMO, 10,
                                       kEnd) == 0;
                sent = i + 1;
            }
        });
        ASSERT_TRUE(wait_until([&] { return sent.load() >= kN / 2; }, 10000));
        MPSessClose(p.sess);
        sender.join();
        ASSERT_TRUE(wait_until([&] { return p.clone.load() != nullptr; }, 5000));
        MPSessClose(p.clone);
        MPSessClose(p.listener);
        expect_no_leaks();
        size_t n = 0;
        for (uint32_t i = 0; i < kN; ++i) {
            EXPECT_EQ(tally.calls[i].load(), accepted[i]) << i;
            if (accepted[i]) {
                const uint32_t st = tally.status[i].load();
                EXPECT_TRUE(st == 0x60 + (i & 7) || st == 13 || st == 19 || st == 8) << i << " " << st;
                ++n;
            }
        }
        EXPECT_GE(n, size_t(kN / 2));
    }
}
