// Session options: the parameter triples, the option-set / option-ack messages, heartbeat
// negotiation between two sessions over an in-memory wire, the busy rules, and malformed
// option messages.
#include "net/kit/mperrno.h"
#include "hex_bytes.h"
#include "net/kit/mphdr.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_opt.h"
#include "net/kit/mprq_req.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Reads byte by byte, so p needs no alignment. The tests use it at offsets such as 6 and 14,
// behind the 6 header bytes of a message.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Builds an option message body: number, type, status and data length as four big-endian words,
// then the data. The length n is given separately from data so that a test can make the two
// disagree.
Bytes Payload(uint32_t num, uint32_t type, uint32_t status, uint32_t n, Bytes data)
{
    Bytes p(16);
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(num >> (24 - 8 * i));
        p[4 + i] = uint8_t(type >> (24 - 8 * i));
        p[8 + i] = uint8_t(status >> (24 - 8 * i));
        p[12 + i] = uint8_t(n >> (24 - 8 * i));
    }
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// UDP defaults of a session: heartbeat 10000 x 3, requests 15000 / 5 / 3000, window and zombie
// limit 16, connect 20000 / 5 / 4000, option-set 15000 / 5 / 3000.
const uint32_t kUdpParams[MP_SESS_PARAMS] = {10000, 3,  10000, 3,     15000, 5, 3000, 16,    16,
                                             20000, 5, 4000,  15000, 5,     3000, 15000, 5, 3000};

// Makes an open session without going through a connect. It holds one user reference, which
// FreeSession gives back, and must be in the session hash like any live session. protoType is 2
// for UDP and 1 for TCP.
MPSessHndl NewSession(uint32_t protoType, uint32_t localId, uint32_t peerId)
{
    MPSessHndl s = MPSessHndlAlloc(MP_SESS_KIND_ACTIVE);
    s->state = MP_SESS_OPEN;
    s->refs = 1;
    s->userRefs = 1;
    s->protoType = protoType;
    s->localId = localId;
    s->peerId = peerId;
    // A known start lets tests predict option numbers: the first option-set carries 0x5000 and
    // leaves 0x5001 here.
    s->optionSeq = 0x5000;
    std::memcpy(s->params, kUdpParams, sizeof kUdpParams);
    // With a single transmission the time per try equals the whole timeout, so 3000 becomes 15000
    // and 4000 becomes 20000.
    if (protoType == 1) {  // TCP: one transmission each
        s->params[MPOPT_W_CREQ_TX] = 1;
        s->params[MPOPT_W_CREQ_PERTX] = 15000;
        s->params[MPOPT_W_CONN_TX] = 1;
        s->params[MPOPT_W_CONN_PERTX] = 20000;
    }
    // The session hash is shared by all sessions and is changed under the global lock.
    MPMutexLock(MPSessGlobalLock());
    MPSessHashAdd(s);
    MPMutexUnlock(MPSessGlobalLock());
    return s;
}

// Marks the session closed under its own lock, then gives up the user reference taken in
// NewSession. The handle must not be used after this.
void FreeSession(MPSessHndl s)
{
    MPSessLock(s);
    s->state = MP_SESS_CLOSED;
    MPSessUnlock(s);
    MPSessUserRefDec(s);
}

// An in-memory wire between sessions: messages sent by one session are checked like the
// mux and the control dispatch would (header, checksum) and handed to the peer's handler on
// a delivery thread, as the I/O thread would.
struct Wire {
    // The receiver is looked up when the message is sent, so the delivery thread does not touch
    // links.
    struct Msg {
        MPSessHndl to;
        Bytes bytes;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Msg> queue;
    // Filled in by SetUp before any message is sent.
    std::vector<std::pair<MPSessHndl, MPSessHndl>> links;
    std::vector<Bytes> sent;      // every message sent, in order
    int dropSets = 0;             // option-sets still to lose
    bool held = false;            // queue without delivering
    bool stop = false;
    bool deliver = true;          // false: only record
    std::thread worker;
    // Counted under m, because the timer hooks run on the delivery thread as well as on the thread
    // that changes an option.
    int timerStarts = 0, timerStops = 0;

    // The hooks are plain functions without a context argument, so they find the wire through this
    // pointer. One wire can be active at a time.
    static Wire* current;

    // Started in the body rather than the initialiser list, so that every member is ready before
    // Run reads it.
    Wire() { worker = std::thread([this] { Run(); }); }
    // Run checks stop before it looks at the queue, so messages still waiting are discarded. The
    // lock has to be released before the join, or the worker could not wake from its wait and
    // return.
    ~Wire()
    {
        {
            std::lock_guard<std::mutex> g(m);
            stop = true;
        }
        cv.notify_all();
        worker.join();
    }

    // A link works in both directions; a session without one gets null.
    MPSessHndl PeerOf(MPSessHndl s)
    {
        for (auto& l : links) {
            if (l.first == s) return l.second;
            if (l.second == s) return l.first;
        }
        return nullptr;
    }

    // Called on the sender's thread. The bytes are copied because the caller keeps ownership of
    // msg. The result is the full length, meaning sent, even for a message that is then lost.
    int32_t Tx(MPSessHndl from, const void* msg, uint32_t len)
    {
        Bytes b(static_cast<const uint8_t*>(msg), static_cast<const uint8_t*>(msg) + len);
        std::lock_guard<std::mutex> g(m);
        sent.push_back(b);
        MPHdr h{};
        // The header is decoded just to recognise option-sets, so acks are not dropped. The
        // message is already in sent at this point, which is why lost tries show up in its size.
        if (MPHdrUnpackN(b.data(), b.size(), &h, 1) == 0 && h.seq == MPCTL_OPTION_SET && dropSets > 0) {
            dropSets--;
            return int32_t(len);
        }
        if (deliver) queue.push_back({PeerOf(from), std::move(b)});
        cv.notify_all();
        return int32_t(len);
    }

    // Stops further deliveries but does not wait for one that is already under way.
    void Hold()
    {
        std::lock_guard<std::mutex> g(m);
        held = true;
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> g(m);
            held = false;
        }
        // The worker may be asleep with messages queued, and clearing held does not wake it by
        // itself.
        cv.notify_all();
    }

    // Counts messages not yet picked up; one that is being dispatched is no longer included.
    size_t Queued()
    {
        std::lock_guard<std::mutex> g(m);
        return queue.size();
    }

    void Run()
    {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            cv.wait(g, [this] { return stop || (!held && !queue.empty()); });
            if (stop) return;
            Msg msg = std::move(queue.front());
            queue.pop_front();
            // The handler may answer through Tx or restart timers, and both lock m. Holding the
            // lock across Dispatch would deadlock the worker with itself.
            g.unlock();
            Dispatch(msg.to, msg.bytes);
            g.lock();
        }
    }

    // Does what the receiving side does before a handler sees a message: decode the header, verify
    // the checksum, then choose the handler by control code. If a check fails, the message is not
    // delivered.
    static void Dispatch(MPSessHndl to, const Bytes& b)
    {
        MPHdr h{};
        ASSERT_EQ(MPHdrUnpackN(b.data(), b.size(), &h, 1), 0);
        const int pt = MPPTHdrPackedLen(b.data());
        const int ct = MPCTHdrPackedLen(b.data());
        Bytes out(b.size());
        ASSERT_EQ(MPReqCTCntlMsgCheck(MPReqCryptHndlPlain(), 0, b.data(), size_t(pt), b.data() + pt, b.size() - size_t(pt),
                                      out.data(), out.size()),
                  0);
        // The checked text begins with its own header of ct bytes, and the option payload follows.
        // h.len counts the payload alone, so the trailing checksum does not reach the handler.
        const uint8_t* data = out.data() + ct;
        if (h.seq == MPCTL_OPTION_SET)
            MPSessOptSetHndlr(to, &h, b.data(), data, h.len);
        else if (h.seq == MPCTL_OPTION_ACK)
            MPSessOptAckHndlr(to, &h, b.data(), data, h.len);
    }
};
Wire* Wire::current = nullptr;

int32_t WireTx(MPSessHndl s, const void* msg, uint32_t len) { return Wire::current->Tx(s, msg, len); }
int WireTimersStart(MPSessHndl)
{
    std::lock_guard<std::mutex> g(Wire::current->m);
    Wire::current->timerStarts++;
    return 0;
}
int WireTimersStop(MPSessHndl)
{
    std::lock_guard<std::mutex> g(Wire::current->m);
    Wire::current->timerStops++;
    return 0;
}
const MPSessOptHooks kWireHooks = {WireTx, WireTimersStart, WireTimersStop, nullptr, nullptr};

// Two open UDP sessions, ids 1 and 2, each naming the other as its peer and joined by one wire.
// Option calls on one run through the real handlers of the other, with the wire replacing
// transport and timers.
struct OptTest : ::testing::Test {
    Wire* wire = nullptr;
    MPSessHndl a = nullptr, b = nullptr;
    const MPSessOptHooks* saved = nullptr;

    void SetUp() override
    {
        MPSessModuleInit();
        ASSERT_EQ(MPReqHeapModuleInit(), 0);
        ASSERT_EQ(MPModuleInit(), 0);
        // The counters are global, so each test starts them from zero.
        MPOptCountersReset();
        wire = new Wire;
        Wire::current = wire;
        // Kept so that TearDown can restore whatever was installed before, even after a test has
        // switched hooks itself.
        saved = MPSessOptHooksGet();
        MPSessOptHooksSet(&kWireHooks);
        a = NewSession(2, 1, 2);
        b = NewSession(2, 2, 1);
        wire->links.push_back({a, b});
        for (MPSessHndl s : {a, b}) {  // short option-set retries for the tests
            // 600 ms over 3 tries is 200 ms each, so losing all tries costs well under a second
            // instead of 15.
            s->params[MPOPT_W_OPT_TMO] = 600;
            s->params[MPOPT_W_OPT_TX] = 3;
            s->params[MPOPT_W_OPT_PERTX] = 200;
        }
    }
    void TearDown() override
    {
        // Goes first, because it joins the delivery thread. After that no handler can run on a or
        // b, and both the hooks and the sessions can be taken away.
        delete wire;
        MPSessOptHooksSet(saved);
        Wire::current = nullptr;
        FreeSession(a);
        FreeSession(b);
        MPModuleCleanup();
        MPReqHeapModuleCleanup();
        MPSessModuleCleanup();
    }

    MPOptCounters Counters()
    {
        MPOptCounters c{};
        MPOptCountersGet(&c);
        return c;
    }
};

} // namespace

// Fixes the exact wire format. The length 0x18 is the 16-byte fixed part plus 8 bytes of heartbeat
// data. The 6 header bytes and the 2 checksum bytes are not counted, which makes 32 in all.
TEST_F(OptTest, OptionSetAndAckGoldenBytes)
{
    const uint8_t hb[8] = {0, 0, 0, 0xc8, 0, 0, 0, 3};  // 200 ms, 3 periods
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    // Option-set to peer id 0: control kind D, len 24, code 5; the checksum over all 32 bytes is 0.
    ASSERT_EQ(MPSessOptMsgAlloc(0, 0x01020304, 1, 0, hb, 8, 0, &msg, &len), 0);
    // The 16-bit words before the checksum add up to 0xe4f7, and its complement is 1b08. Any
    // changed field therefore changes the last two bytes as well.
    EXPECT_EQ(Bytes(msg, msg + len),
              Hex("e0 00 00 18 00 05 01020304 00000001 00000000 00000008 000000c8 00000003 1b 08"));
    MPReqMsgFree(msg);
    // Option-ack from id 3 with status 12.
    ASSERT_EQ(MPSessOptMsgAlloc(3, 0x01020304, 1, 12, hb, 8, 1, &msg, &len), 0);
    // The id now shows in the second byte, the code is 6 and the status word is 0c. The sum rises
    // to 0xe50a, which gives 1af5.
    EXPECT_EQ(Bytes(msg, msg + len),
              Hex("e0 06 00 18 00 06 01020304 00000001 0000000c 00000008 000000c8 00000003 1a f5"));
    MPReqMsgFree(msg);
}

// Timeout, count and time per try form a triple in which the last is derived: 9000 ms over 5 tries
// gives 1800, and 20000 over 2 gives 10000. Setting either of the first two must recompute the
// third.
TEST_F(OptTest, ParameterTriplesFollowTimeoutAndCount)
{
    struct Case {
        uint32_t protoType;
        uint32_t id;
        intptr_t value;
        int result;
        // Each row checks two words: the one being set, and either the derived one or a neighbour
        // that must stay as it was.
        uint32_t word, expect;    // a word and its value afterwards
        uint32_t word2, expect2;
    };
    const Case cases[] = {
        // UDP: 15000 ms over 5 transmissions is 3000 per try.
        {2, MPSESSOPT_CREQ_TX, 5, 0, MPOPT_W_CREQ_TX, 5, MPOPT_W_CREQ_PERTX, 3000},
        {2, MPSESSOPT_CREQ_TX, 1, 0, MPOPT_W_CREQ_TX, 1, MPOPT_W_CREQ_PERTX, 15000},
        {2, MPSESSOPT_CREQ_TMO, 9000, 0, MPOPT_W_CREQ_TMO, 9000, MPOPT_W_CREQ_PERTX, 1800},
        {2, MPSESSOPT_CONN_TMO, 500, 0, MPOPT_W_CONN_TMO, 500, MPOPT_W_CONN_PERTX, 100},
        {2, MPSESSOPT_CONN_TX, 2, 0, MPOPT_W_CONN_TX, 2, MPOPT_W_CONN_PERTX, 10000},
        // A count of 0 or a value beyond 32 bits is refused and changes nothing.
        {2, MPSESSOPT_CREQ_TX, 0, 1, MPOPT_W_CREQ_TX, 5, MPOPT_W_CREQ_PERTX, 3000},
        {2, MPSESSOPT_WINDOW, -1, 1, MPOPT_W_WINDOW, 16, MPOPT_W_ZOMBIES, 16},
        {2, MPSESSOPT_WINDOW, intptr_t(0x100000000LL), 1, MPOPT_W_WINDOW, 16, MPOPT_W_ZOMBIES, 16},
        {2, MPSESSOPT_WINDOW, 32, 0, MPOPT_W_WINDOW, 32, MPOPT_W_ZOMBIES, 16},
        {2, MPSESSOPT_ZOMBIES, 4, 0, MPOPT_W_ZOMBIES, 4, MPOPT_W_WINDOW, 16},
        // TCP: counts stay 1, the timeout still sets the per-transmission time.
        {1, MPSESSOPT_CREQ_TX, 5, 0, MPOPT_W_CREQ_TX, 1, MPOPT_W_CREQ_PERTX, 15000},
        {1, MPSESSOPT_CONN_TX, 5, 0, MPOPT_W_CONN_TX, 1, MPOPT_W_CONN_PERTX, 20000},
        {1, MPSESSOPT_CREQ_TMO, 7000, 0, MPOPT_W_CREQ_TMO, 7000, MPOPT_W_CREQ_PERTX, 7000},
        // Heartbeat values at open are stored, within their bounds.
        {2, MPSESSOPT_TXHB, 200, 0, MPOPT_W_TXHB, 200, MPOPT_W_RXHB, 3},
        {2, MPSESSOPT_TXHB, 0, 0, MPOPT_W_TXHB, 0, MPOPT_W_RXHB, 3},
        {2, MPSESSOPT_TXHB, 9, 1, MPOPT_W_TXHB, 10000, MPOPT_W_RXHB, 3},
        {2, MPSESSOPT_RXHB, 1001, 1, MPOPT_W_RXHB, 3, MPOPT_W_TXHB, 10000},
    };
    for (const Case& c : cases) {
        // Each row gets a new session with the UDP or TCP defaults, so rows do not build on each
        // other. Ids 5 and 6 keep it apart from a and b.
        MPSessHndl s = NewSession(c.protoType, 5, 6);
        MPOpt opt{c.id, c.value};
        MPErrorSet(0);
        EXPECT_EQ(MPSessOptionsSetInternal(s, 0, &opt, 1), c.result) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(MPErrorGet(), c.result ? MP_ERR_INVAL : 0u) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(s->params[c.word], c.expect) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(s->params[c.word2], c.expect2) << std::hex << c.id << " " << c.value;
        FreeSession(s);
    }
    // Set this way, even the heartbeat rows just store their values; no option-set goes to a peer.
    EXPECT_TRUE(wire->sent.empty());
}

// An unknown id does not fail the call. The result is 0 while the last error is MP_ERR_INVAL, so a
// caller that looks at the result alone will not notice the skipped entry.
TEST_F(OptTest, UnknownIdIsSkippedAndTheRestApplied)
{
    const MPOpt opts[] = {{MPSESSOPT_WINDOW, 8}, {0x1000a, 1}, {MPSESSOPT_ZOMBIES, 9}};
    MPErrorSet(0);
    EXPECT_EQ(MPSessOptionsSetInternal(a, 0, opts, 3), 0);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    EXPECT_EQ(a->params[MPOPT_W_WINDOW], 8u);
    EXPECT_EQ(a->params[MPOPT_W_ZOMBIES], 9u);
}

TEST_F(OptTest, GetReadsWordsAndRefusesChannelOptionsWithoutMux)
{
    // Written straight into the word to show that the getter reads the session's current
    // parameters.
    a->params[MPOPT_W_CONN_TMO] = 1234;
    intptr_t v = 0;
    EXPECT_EQ(MPSessOptionsGet(a, MPSESSOPT_CONN_TMO, &v), 0);
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(MPSessOptionsGet(a, MPSESSOPT_CREQ_TX, &v), 0);
    EXPECT_EQ(v, 5);
    MPErrorSet(0);
    EXPECT_EQ(MPSessOptionsGet(a, 0x40000, &v), 1);  // a channel option, and no mux
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    MPErrorSet(0);
    EXPECT_EQ(MPSessOptionsGet(a, MPSESSOPT_DATA_KEY, &v), 1);  // no key layer installed
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOTSUP);
}

// (id, value) argument lists for MPSessOptionsSetEx: window pairs with the values n, n+1, ...
#define WIN1(n) int(MPSESSOPT_WINDOW), intptr_t(n)
// The doubling macros keep the values consecutive: WIN4(121) expands to windows 121, 122, 123 and
// 124. n is put in parentheses because the larger macros pass sums such as (n) + 2.
#define WIN2(n) WIN1(n), WIN1((n) + 1)
#define WIN4(n) WIN2(n), WIN2((n) + 2)
#define WIN8(n) WIN4(n), WIN4((n) + 4)
#define WIN16(n) WIN8(n), WIN8((n) + 8)
#define WIN32(n) WIN16(n), WIN16((n) + 16)
#define WIN64(n) WIN32(n), WIN32((n) + 32)
// 64 + 32 + 16 + 8 + 4 + 2 = 126 pairs with window values 1 to 126. Each part starts where the one
// before it ended. The list has to be spelled out because a variadic call fixes its arguments at
// compile time.
#define WIN126 WIN64(1), WIN32(65), WIN16(97), WIN8(113), WIN4(121), WIN2(125)

TEST_F(OptTest, OptionListOf128PairsIsRefused)
{
    MPErrorSet(0);
    // The list is refused as a whole: the window is still 16 afterwards, so not even the first
    // pair was applied.
    EXPECT_EQ(MPSessOptionsSetEx(a, WIN126, WIN1(999), WIN1(999)), 1);  // 128 pairs, no -1
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    EXPECT_EQ(a->params[MPOPT_W_WINDOW], 16u);
    // Pairs are applied in order, so the last value, 127, is the one that remains.
    EXPECT_EQ(MPSessOptionsSetEx(a, WIN126, WIN1(127), -1), 0);  // 127 pairs and -1
    EXPECT_EQ(a->params[MPOPT_W_WINDOW], 127u);
    EXPECT_EQ(MPSessOptionsSetEx(a, WIN2(1), WIN1(3), -1), 0);
    EXPECT_EQ(a->params[MPOPT_W_WINDOW], 3u);
    MPErrorSet(0);
    EXPECT_EQ(MPSessOptionsSetEx(nullptr, int(MPSESSOPT_WINDOW), intptr_t(1), -1), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
}

// Follows one change from end to end. a stores its new value and sends an option-set, b records it
// as its peer's value and answers, and the ack completes the call on a.
TEST_F(OptTest, HeartbeatChangeIsNegotiatedWithThePeer)
{
    // Returns after the ack has arrived, so the effects on the peer can be checked at once without
    // waiting.
    EXPECT_EQ(MPSessOptionSetOne(a, MPSESSOPT_TXHB, 200), 0);
    EXPECT_EQ(a->params[MPOPT_W_TXHB], 200u);
    EXPECT_EQ(a->params[MPOPT_W_RXHB], 3u);
    EXPECT_EQ(b->params[MPOPT_W_PEER_TXHB], 200u);
    EXPECT_EQ(b->params[MPOPT_W_PEER_RXHB], 3u);
    EXPECT_EQ(b->params[MPOPT_W_TXHB], 10000u);  // the peer's own side is untouched
    EXPECT_EQ(a->flags & (MP_SESSF_LHB | MP_SESSF_RHB), 0u);
    EXPECT_EQ(b->flags & (MP_SESSF_LHB | MP_SESSF_RHB), 0u);
    EXPECT_EQ(a->optionSeq, 0x5001u);
    // The pending entry is gone once the ack has been taken.
    EXPECT_EQ(a->options.count, 0u);
    // Both ends restarted their heartbeat timers.
    EXPECT_EQ(wire->timerStops, 2);
    EXPECT_EQ(wire->timerStarts, 2);
    ASSERT_EQ(wire->sent.size(), 2u);
    // The option-set names the peer's id and number 0x5000; the ack comes from B's own id.
    MPHdr h{};
    ASSERT_EQ(MPHdrUnpackN(wire->sent[0].data(), wire->sent[0].size(), &h, 1), 0);
    EXPECT_EQ(h.seq, MPCTL_OPTION_SET);
    EXPECT_EQ(h.sid, 2u);
    // The body starts at byte 6 with the option number; the status, read further down, is its
    // third word, at byte 14.
    EXPECT_EQ(Be32(wire->sent[0].data() + 6), 0x5000u);
    ASSERT_EQ(MPHdrUnpackN(wire->sent[1].data(), wire->sent[1].size(), &h, 1), 0);
    EXPECT_EQ(h.seq, MPCTL_OPTION_ACK);
    EXPECT_EQ(h.sid, 2u);
    EXPECT_EQ(Be32(wire->sent[1].data() + 6), 0x5000u);
    EXPECT_EQ(Be32(wire->sent[1].data() + 14), 0u);  // status: applied

    // The allowance alone, as a second negotiation.
    EXPECT_EQ(MPSessOptionSetOne(b, MPSESSOPT_RXHB, 7), 0);
    EXPECT_EQ(a->params[MPOPT_W_PEER_TXHB], 10000u);
    EXPECT_EQ(a->params[MPOPT_W_PEER_RXHB], 7u);
    EXPECT_EQ(Counters().acked, 2u);
}

TEST_F(OptTest, LostOptionSetsAreSentAgainUntilTheTriesRunOut)
{
    // The third try gets through, so the caller sees an ordinary success.
    wire->dropSets = 2;  // of 3 tries
    EXPECT_EQ(MPSessHBOptSet(a, 300, 4), 0);
    EXPECT_EQ(b->params[MPOPT_W_PEER_TXHB], 300u);
    EXPECT_EQ(b->params[MPOPT_W_PEER_RXHB], 4u);

    wire->dropSets = 3;
    MPErrorSet(0);
    // All three tries are lost and no ack can come, so the call gives up after its last wait.
    EXPECT_EQ(MPSessHBOptSet(a, 500, 5), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOCONNACK);
    // The old values come back and the change is over.
    EXPECT_EQ(a->params[MPOPT_W_TXHB], 300u);
    EXPECT_EQ(a->params[MPOPT_W_RXHB], 4u);
    EXPECT_EQ(b->params[MPOPT_W_PEER_TXHB], 300u);
    EXPECT_EQ(a->flags & MP_SESSF_LHB, 0u);
    EXPECT_EQ(a->options.count, 0u);
    // 3 + 1 ack, then 3 lost.
    EXPECT_EQ(wire->sent.size(), 7u);
}

// The flags are set by hand to imitate a heartbeat change in progress, started by this end
// (MP_SESSF_LHB) or by the peer (MP_SESSF_RHB). Either one blocks a new change from both
// directions.
TEST_F(OptTest, BusyTable)
{
    struct Case {
        uint32_t flags;
        int local;          // 1: MPSessHBOptSet, 0: the peer's change arrives
        int result;         // local: result; remote: status
        uint32_t error;
    };
    const Case cases[] = {
        {MP_SESSF_LHB, 1, 1, MP_ERR_BUSY},
        {MP_SESSF_RHB, 1, 1, MP_ERR_BUSY},
        {MP_SESSF_LHB | MP_SESSF_RHB, 1, 1, MP_ERR_BUSY},
        {MP_SESSF_LHB, 0, MPOPT_ST_BUSY, 0},
        {MP_SESSF_RHB, 0, MPOPT_ST_BUSY, 0},
        {0, 0, MPOPT_ST_APPLIED, 0},
        {MP_SESSF_LKEY | MP_SESSF_RKEY, 0, MPOPT_ST_APPLIED, 0},  // a key change does not block
    };
    const uint8_t hb[8] = {0, 0, 0x01, 0xf4, 0, 0, 0, 2};  // 500 ms, 2 periods
    for (const Case& c : cases) {
        b->flags = c.flags;
        // An applied row leaves 500 behind, so both values are put back before each row.
        b->params[MPOPT_W_TXHB] = b->params[MPOPT_W_PEER_TXHB] = 10000;
        MPErrorSet(0);
        if (c.local) {
            EXPECT_EQ(MPSessHBOptSet(b, 500, 2), c.result) << c.flags;
            EXPECT_EQ(MPErrorGet(), c.error) << c.flags;
            EXPECT_EQ(b->params[MPOPT_W_TXHB], 10000u) << c.flags;
        } else {
            // Calls the heartbeat handler directly. It returns the status for the ack and sends
            // nothing itself, which is why the wire is still empty at the end.
            EXPECT_EQ(MPSessHBOptSetHndlr(b, hb, 8), uint32_t(c.result)) << c.flags;
            EXPECT_EQ(b->params[MPOPT_W_PEER_TXHB], c.result == MPOPT_ST_APPLIED ? 500u : 10000u) << c.flags;
        }
        EXPECT_EQ(b->flags, c.flags) << c.flags;  // busy flags set only for the change itself
    }
    EXPECT_TRUE(wire->sent.empty());
}

// Each end has marked its own change as in progress when the other's option-set arrives, so each
// answers busy. Neither change wins, and both ends go back to their old values.
TEST_F(OptTest, TwoChangesAtOnceAreBothRefused)
{
    for (MPSessHndl s : {a, b}) {
        // A single try with a 20 second wait keeps resends off the wire, so exactly two
        // option-sets are queued while it is held.
        s->params[MPOPT_W_OPT_TX] = 1;
        s->params[MPOPT_W_OPT_PERTX] = 20000;
    }
    wire->Hold();  // both option-sets are on the wire before either arrives
    uint32_t errA = 0, errB = 0;
    // Neither 0 nor 1, so a call that did not finish cannot look like a result.
    int rA = -1, rB = -1;
    std::thread ta([&] {
        rA = MPSessHBOptSet(a, 400, 3);
        // Read on the thread that made the call, straight after it failed.
        errA = MPErrorGet();
    });
    std::thread tb([&] {
        rB = MPSessHBOptSet(b, 600, 3);
        errB = MPErrorGet();
    });
    // Waits for both threads to have sent, but gives up after roughly ten seconds instead of
    // hanging.
    for (int i = 0; i < 10000 && wire->Queued() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(wire->Queued(), 2u);
    wire->Release();
    ta.join();
    tb.join();
    EXPECT_EQ(rA, 1);
    EXPECT_EQ(rB, 1);
    EXPECT_EQ(errA, MP_ERR_SESSION);  // the peer answered 12
    EXPECT_EQ(errB, MP_ERR_SESSION);
    EXPECT_EQ(Counters().busy, 2u);
    // Both the own and the peer values must be back at 10000, with no busy flag left to block
    // later changes.
    for (MPSessHndl s : {a, b}) {
        EXPECT_EQ(s->params[MPOPT_W_TXHB], 10000u);
        EXPECT_EQ(s->params[MPOPT_W_PEER_TXHB], 10000u);
        EXPECT_EQ(s->flags & (MP_SESSF_LHB | MP_SESSF_RHB), 0u);
    }
}

// Separates two kinds of bad input. A message whose lengths do not add up is dropped and counted
// as malformed; one that can be read but not accepted is answered with MPOPT_ST_FAILED and its own
// data echoed.
TEST_F(OptTest, MalformedAndUnknownOptionSets)
{
    // Answers from b are just recorded, since a has no pending request they could belong to.
    wire->deliver = false;
    const Bytes hb = Hex("000000c8 00000003");
    struct Case {
        Bytes payload;
        int answered;        // an ack was sent
        uint32_t status;     // its status
        // The echo follows n and not the number of bytes that arrived: the row with 10 data bytes
        // and n of 8 gets 8 back.
        uint32_t ackLen;     // its data length n
    };
    const Case cases[] = {
        {Bytes(15, 0), 0, 0, 0},                                // shorter than the fixed part
        {Payload(7, 1, 0, 9, hb), 0, 0, 0},                     // n beyond the payload
        {Payload(7, 1, 0, 0xffffffff, hb), 0, 0, 0},
        {Payload(7, 9, 0, 0, {}), 1, MPOPT_ST_FAILED, 0},       // unknown type
        {Payload(7, 1, 0, 4, hb), 1, MPOPT_ST_FAILED, 4},       // heartbeat data of 4 bytes
        {Payload(7, 1, 0, 8, Hex("00000005 00000003")), 1, MPOPT_ST_FAILED, 8},  // period below 10 ms
        {Payload(7, 1, 0, 8, Hex("000000c8 000003e9")), 1, MPOPT_ST_FAILED, 8},  // allowance 1001
        {Payload(7, 1, 5, 8, hb), 1, MPOPT_ST_APPLIED, 8},      // fine (status in a set ignored)
        {Payload(7, 1, 0, 8, Hex("000000c8 00000003 eeee")), 1, MPOPT_ST_APPLIED, 8},  // extra bytes not echoed
    };
    // Running totals, because the counters keep growing from row to row: three malformed and four
    // refused by the end.
    uint32_t malformed = 0, refused = 0;
    for (const Case& c : cases) {
        const size_t before = wire->sent.size();
        MPHdr h{};
        // The handler is called directly with an empty header; the body length comes from the last
        // argument.
        MPSessOptSetHndlr(b, &h, nullptr, c.payload.data(), uint32_t(c.payload.size()));
        const MPOptCounters k = Counters();
        if (!c.answered) {
            EXPECT_EQ(wire->sent.size(), before);
            EXPECT_EQ(k.malformed, ++malformed);
            continue;
        }
        ASSERT_EQ(wire->sent.size(), before + 1);
        const Bytes& ack = wire->sent.back();
        ASSERT_EQ(MPHdrUnpackN(ack.data(), ack.size(), &h, 1), 0);
        EXPECT_EQ(h.seq, MPCTL_OPTION_ACK);
        // 16 bytes of fixed part plus the echoed data, which therefore starts at byte 6 + 16 = 22
        // of the message.
        ASSERT_EQ(h.len, 16 + c.ackLen);
        EXPECT_EQ(Be32(ack.data() + 6), 7u);
        EXPECT_EQ(Be32(ack.data() + 14), c.status);
        EXPECT_EQ(Be32(ack.data() + 18), c.ackLen);
        EXPECT_EQ(Bytes(ack.data() + 22, ack.data() + 22 + c.ackLen),
                  Bytes(c.payload.begin() + 16, c.payload.begin() + 16 + c.ackLen));
        if (c.status != MPOPT_ST_APPLIED) {
            EXPECT_EQ(k.refused, ++refused);
        }
        EXPECT_EQ(k.malformed, malformed);
    }
}

TEST_F(OptTest, AcksForUnknownNumbersOrOtherLengthsAreIgnored)
{
    wire->deliver = false;
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A pending request made by hand: number 0x77, 8 bytes of data, marked as sent. It lives on
    // the stack, so it must leave the list before the test returns.
    MPOPT_HNDL node{};
    node.num = 0x77;
    node.data = data;
    node.len = 8;
    node.state = MPOPT_SENT;
    MPEventCreate(&node.event, nullptr);
    MPSessOptHndlAddLocked(a, &node);
    MPHdr h{};
    // Differs from the pending request in the number alone, by one.
    const Bytes unknown = Payload(0x78, 1, 0, 8, Hex("0000000a 0000000b"));
    MPSessOptAckHndlr(a, &h, nullptr, unknown.data(), uint32_t(unknown.size()));
    // Consistent in itself, but its 4 bytes do not match the 8 the requester has room for.
    const Bytes otherLen = Payload(0x77, 1, 0, 4, Hex("0000000a"));
    MPSessOptAckHndlr(a, &h, nullptr, otherLen.data(), uint32_t(otherLen.size()));
    const Bytes shortAck = Payload(0x77, 1, 0, 8, Hex("0000000a"));  // n says 8, 4 arrived
    MPSessOptAckHndlr(a, &h, nullptr, shortAck.data(), uint32_t(shortAck.size()));
    // None of the three acks may finish the request or touch its buffer; each one raises a
    // different counter instead.
    EXPECT_EQ(node.state, MPOPT_SENT);
    EXPECT_EQ(Bytes(data, data + 8), Hex("01020304 05060708"));
    MPOptCounters k = Counters();
    EXPECT_EQ(k.unknownAck, 1u);
    EXPECT_EQ(k.lengthMismatch, 1u);
    EXPECT_EQ(k.malformed, 1u);
    // The matching ack fills the requester's buffer.
    const Bytes good = Payload(0x77, 1, 12, 8, Hex("0000000a 0000000b"));
    MPSessOptAckHndlr(a, &h, nullptr, good.data(), uint32_t(good.size()));
    EXPECT_EQ(node.state, MPOPT_ACKED);
    // A status other than 0 still completes the request. The data is copied as well, and judging
    // the status is left to the requester.
    EXPECT_EQ(node.status, 12u);
    EXPECT_EQ(Bytes(data, data + 8), Hex("0000000a 0000000b"));
    MPSessOptHndlRemoveLocked(a, &node);
    MPEventDestroy(&node.event);
    EXPECT_TRUE(wire->sent.empty());
}

// Entries are removed from the head, then from the tail, then as the last one left, so each kind
// of unlinking is covered. Lookup goes by number: 10 to 12 exist, 13 does not.
TEST_F(OptTest, PendingListKeepsOrderAndFindsByNumber)
{
    MPOPT_HNDL n[3]{};
    for (uint32_t i = 0; i < 3; ++i) {
        n[i].num = 10 + i;
        MPSessOptHndlAddLocked(a, &n[i]);
    }
    EXPECT_EQ(MPSessOptHndlCount(a), 3u);
    EXPECT_EQ(MPSessOptHndlHead(a), &n[0]);
    EXPECT_EQ(MPSessOptHndlFindLocked(a, 11), &n[1]);
    EXPECT_EQ(MPSessOptHndlFindLocked(a, 13), nullptr);
    MPSessOptHndlRemoveLocked(a, &n[0]);
    EXPECT_EQ(MPSessOptHndlHead(a), &n[1]);
    // Removal also clears the link back to the session.
    EXPECT_EQ(n[0].owner, nullptr);
    MPSessOptHndlRemoveLocked(a, &n[2]);
    MPSessOptHndlRemoveLocked(a, &n[1]);
    EXPECT_EQ(MPSessOptHndlCount(a), 0u);
    EXPECT_EQ(MPSessOptHndlHead(a), nullptr);
    EXPECT_EQ(MPSessOptHndlFindLocked(a, 11), nullptr);
}

namespace {
// Names the one session whose timer start should fail; with null, no session's does.
MPSessHndl g_failTimersOf = nullptr;
int FailingTimersStart(MPSessHndl s) { return s == g_failTimersOf ? 1 : 0; }
// Sending still goes over the wire. The start hook is replaced, so timerStarts does not advance
// with these hooks.
const MPSessOptHooks kFailingStartHooks = {WireTx, FailingTimersStart, WireTimersStop, nullptr, nullptr};
} // namespace

// A heartbeat change whose timer restart fails after the peer's ack (the peer closed the session
// meanwhile, so the catch-up heartbeat cannot go out) is counted, not a stop of the process.
TEST_F(OptTest, TimerRestartFailureAfterTheAckIsCountedNotFatal)
{
    g_failTimersOf = a;  // the peer's restart works; only the changing end's fails
    MPSessOptHooksSet(&kFailingStartHooks);
    // Succeeds despite the failed restart, because the peer has already accepted. Rolling back
    // here would leave the two ends with different values.
    EXPECT_EQ(MPSessOptionSetOne(a, MPSESSOPT_TXHB, 200), 0);
    EXPECT_EQ(a->params[MPOPT_W_TXHB], 200u);
    EXPECT_EQ(b->params[MPOPT_W_PEER_TXHB], 200u);
    EXPECT_EQ(a->flags & MP_SESSF_LHB, 0u);
    EXPECT_EQ(Counters().timerFailures, 1u);
    // Cleared so that the pointer does not outlive the session, which TearDown frees.
    g_failTimersOf = nullptr;
}
