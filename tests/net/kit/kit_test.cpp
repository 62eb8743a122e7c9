// The kit's interface: start and stop counting, option lists, listening sessions without a
// handler, completing the kit's own 2035 reports, data keys changed over a live session (with
// replays), the I/O watchdog that reports instead of ending the process, and two threads
// sending over shared channels.
#include "sess_helpers.h"

namespace {

using KitTest = KitFixture;
constexpr uint32_t kEnd = 0xffffffffu;

MPSessHndl open_to_raw(RawPeer& server, Inbox* in, uint32_t* connId)
{
    std::atomic<MPSessHndl> s{nullptr};
    const TLADDR remote = tl_addr("udp", server.port());
    std::thread t([&] { s = MPSessOpenEx(0, nullptr, &remote, Inbox::handler, in, kEnd); });
    Bytes c = server.recv_code(MPCTL_CONNECT);
    EXPECT_EQ(c.size(), 32u);
    if (c.size() == 32) {
        *connId = get_be32(c, 10);
        server.send(control0(MPCTL_CONNECT_ACK, {102, *connId, 0x7fffffff, 0x7fffffff, 0, 0}));
    }
    t.join();
    return s;
}

} // namespace

TEST(NetKitStart, StartsOnceAndStopsAtTheLastCleanup)
{
    ASSERT_FALSE(MPReqModuleStarted());
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(MPReqModuleInit(), 0);
        EXPECT_EQ(MPReqModuleInit(), 0);
        EXPECT_TRUE(MPReqModuleStarted());
        EXPECT_NE(MPReqCryptHndlPlain(), nullptr);
        EXPECT_EQ(MPReqModuleCleanup(), 0);
        EXPECT_TRUE(MPReqModuleStarted());
        EXPECT_NE(MPReqCryptHndlPlain(), nullptr);
        EXPECT_EQ(MPReqModuleCleanup(), 0);
        EXPECT_FALSE(MPReqModuleStarted());
        EXPECT_EQ(MPReqCryptHndlPlain(), nullptr);
        EXPECT_EQ(MPReqModuleCleanup(), 0);  // a third cleanup does nothing
        EXPECT_FALSE(MPReqModuleStarted());
    }
}

#define P1 MP_SOPT_WINDOW, intptr_t(16)
#define P8 P1, P1, P1, P1, P1, P1, P1, P1
#define P64 P8, P8, P8, P8, P8, P8, P8, P8

TEST_F(KitTest, OpenRefusesAnUnterminatedListAndAListenerWithoutHandler)
{
    const TLADDR remote = tl_addr("udp", free_port(SOCK_DGRAM));
    MPErrorSet(0);
    EXPECT_EQ(MPSessOpenEx(0, nullptr, &remote, nullptr, nullptr, P64, P64, kEnd), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    const TLADDR local = tl_addr("udp", free_port(SOCK_DGRAM));
    MPErrorSet(0);
    EXPECT_EQ(MPSessOpenEx(1, &local, nullptr, nullptr, nullptr, kEnd), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    MPErrorSet(0);
    EXPECT_EQ(MPSessOpenEx(2, &local, &remote, Inbox::handler, nullptr, kEnd), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    expect_no_leaks();
}

namespace {
// Closes the session from inside its 2035 report and keeps the report for later.
struct CloseInHandler {
    std::atomic<void*> sreq{nullptr};
    std::atomic<int> destroyed{0};
    std::atomic<uint32_t> reason{0xffffffff};
    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        auto* c = static_cast<CloseInHandler*>(user);
        if (code == MP_SREQ_REMOTE_CLOSE && len == 4) {
            uint32_t r;
            memcpy(&r, data, 4);
            c->reason = r;
            MPSessClose(s);
            c->sreq = sreq;
        } else
            MPSReqNosRespComplete(s, sreq);
        return 0;
    }
    static void destroyed_cb(MPSessHndl, void* user) { static_cast<CloseInHandler*>(user)->destroyed++; }
};
} // namespace

TEST_F(KitTest, CloseInsideTheCloseReportFreesAfterItsCompletion)
{
    for (bool withResponse : {false, true}) {
        SCOPED_TRACE(withResponse);
        RawPeer server;
        CloseInHandler c;
        std::atomic<MPSessHndl> s{nullptr};
        const TLADDR remote = tl_addr("udp", server.port());
        std::thread t([&] {
            s = MPSessOpenEx(0, nullptr, &remote, CloseInHandler::handler, &c, MP_SOPT_HB_TX, intptr_t(0), kEnd);
        });
        Bytes conn = server.recv_code(MPCTL_CONNECT);
        ASSERT_EQ(conn.size(), 32u);
        const uint32_t id = get_be32(conn, 10);
        server.send(control0(MPCTL_CONNECT_ACK, {102, id, 0x7fffffff, 0x7fffffff, 0, 0}));
        t.join();
        ASSERT_NE(s.load(), nullptr);
        ASSERT_EQ(MPSessDestroyCBFSet(s, CloseInHandler::destroyed_cb), 0);
        server.send(control0(MPCTL_DISCONNECT, {102, id, 0x7fffffff, 0x7fffffff}));
        ASSERT_TRUE(wait_until([&] { return c.sreq.load() != nullptr; }, 5000));
        EXPECT_EQ(c.reason.load(), MP_CLOSE_PEER);
        EXPECT_TRUE(MPSessIsLive(s));
        EXPECT_EQ(c.destroyed.load(), 0);
        // Answering the kit's own report is taken as completing it without a response.
        if (withResponse)
            MPSReqComplete(s, c.sreq, 0, "x", 1);
        else
            MPSReqNosRespComplete(s, c.sreq);
        EXPECT_TRUE(wait_until([&] { return !MPSessIsLive(s); }, 5000));  // kit threads may hold it a moment longer
        EXPECT_TRUE(wait_until([&] { return c.destroyed.load() == 1; }, 5000));
        MPSReqNosRespComplete(s, c.sreq);  // stale: nothing happens
    }
    expect_no_leaks();
}

TEST_F(KitTest, KeySetsOverALiveSessionRepeatsAndReplays)
{
    RawPeer server;
    Inbox in;
    uint32_t id = 0;
    MPSessHndl s = open_to_raw(server, &in, &id);
    ASSERT_NE(s, nullptr);
    auto key_count = [&] {
        MPSessLock(s);
        uint32_t n = MPSessDataKeyCount(s);
        MPSessUnlock(s);
        return n;
    };
    ASSERT_EQ(key_count(), 1u);

    // The peer changes the data key (plain key, first sequence 9): applied and acknowledged.
    const Bytes plainKey = {0, 0, 0, 1};
    server.send(control0(MPCTL_KEY_SET, {id, 9}, plainKey));
    const Bytes ack = control0(MPCTL_KEY_ACK, {id, 9}, plainKey);
    EXPECT_EQ(server.recv_code(MPCTL_KEY_ACK), ack);
    EXPECT_EQ(key_count(), 1u);  // the old key had no users left and is gone
    // The same change again (its ack lost): the same ack, nothing changes.
    server.send(control0(MPCTL_KEY_SET, {id, 9}, plainKey));
    EXPECT_EQ(server.recv_code(MPCTL_KEY_ACK), ack);
    EXPECT_EQ(counters().keyDropped, 0u);
    // Neither the expected number nor the current key's: dropped as a replay, no answer.
    server.send(control0(MPCTL_KEY_SET, {id + 7, 9}, plainKey));
    EXPECT_TRUE(server.recv_code(MPCTL_KEY_ACK, 400).empty());
    EXPECT_EQ(counters().keyDropped, 1u);
    // An ack nobody asked for is dropped too.
    server.send(control0(MPCTL_KEY_ACK, {id, 9}, plainKey));
    ASSERT_TRUE(wait_until([&] { return counters().keyDropped == 2; }, 5000));

    // A local change: the peer sees number id + 1 (one change applied) and acknowledges it.
    std::atomic<int> result{-1};
    std::thread t([&] {
        MPCryptKey k{};
        k.type = MPCRYPT_KEY_PLAIN;
        result = MPSessDataKeySet(s, &k, 1);
    });
    Bytes set = server.recv_code(MPCTL_KEY_SET);
    EXPECT_EQ(set, control0(MPCTL_KEY_SET, {id + 1, 0}, plainKey));
    server.send(control0(MPCTL_KEY_ACK, {id + 1, 0}, plainKey));
    t.join();
    EXPECT_EQ(result.load(), 0);
    MPCryptKey got{};
    EXPECT_EQ(MPSessDataKeyGet(s, &got), 0);
    EXPECT_EQ(got.type, MPCRYPT_KEY_PLAIN);

    // Key types of 4 or more are refused before anything is sent.
    MPCryptKey bad{};
    bad.type = 4;
    MPErrorSet(0);
    EXPECT_EQ(MPSessDataKeySet(s, &bad, 1), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    EXPECT_TRUE(server.recv_code(MPCTL_KEY_SET, 300).empty());

    // Requests still go out and the session closes cleanly.
    ASSERT_EQ(MPCReqNoResp(s, 0x7f, "abcd", 4), 0);
    MPSessClose(s);
    expect_no_leaks();
}

TEST_F(KitTest, LocalKeyChangeWithoutAckFailsAndKeepsTheOldKey)
{
    RawPeer server;
    Inbox in;
    uint32_t id = 0;
    std::atomic<MPSessHndl> s{nullptr};
    const TLADDR remote = tl_addr("udp", server.port());
    MPCryptKey k{};
    k.type = MPCRYPT_KEY_PLAIN;
    std::thread t([&] { s = MPSessOpenEx(0, nullptr, &remote, Inbox::handler, &in, kEnd); });
    Bytes c = server.recv_code(MPCTL_CONNECT);
    ASSERT_EQ(c.size(), 32u);
    id = get_be32(c, 10);
    server.send(control0(MPCTL_CONNECT_ACK, {102, id, 0x7fffffff, 0x7fffffff, 0, 0}));
    t.join();
    ASSERT_NE(s.load(), nullptr);
    // Shorter key-change waits for the test (the words the option module does not cover).
    MPSessLock(s);
    s.load()->params[MP_SP_KEY_TRIES] = 2;
    s.load()->params[MP_SP_KEY_PER_TRY] = 200;
    MPSessUnlock(s);
    MPErrorSet(0);
    EXPECT_EQ(MPSessDataKeySet(s, &k, 1), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOCONNACK);
    EXPECT_FALSE(server.recv_code(MPCTL_KEY_SET).empty());
    ASSERT_EQ(MPCReqNoResp(s, 0x7f, "abcd", 4), 0);
    MPSessClose(s);
    expect_no_leaks();
}

TEST(NetKitWatchdog, ExcessiveDelayIsReportedAndTheProcessGoesOn)
{
    MPLogStderrMaskSet(0);
    const uint32_t before = MPIOWatchdogTrips();
    MPIODelayReport(4, "test: io-thread blocked for %ums.", 31000u);
    MPIODelayReport(3, "test: %ums. delay", 300u);
    EXPECT_EQ(MPIOWatchdogTrips(), before + 1);
}

TEST_F(KitTest, TwoThreadsSendOverASharedChannelWhileOneCloses)
{
    const uint16_t port = free_port(SOCK_STREAM);
    const TLADDR local = tl_addr("tcp", port);
    Inbox server;
    MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &server, kEnd);
    ASSERT_NE(listener, nullptr);
    Inbox ca, cb;
    MPSessHndl a = MPSessOpenEx(0, nullptr, &local, Inbox::handler, &ca, kEnd);
    MPSessHndl b = MPSessOpenEx(0, nullptr, &local, Inbox::handler, &cb, kEnd);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_OPEN, 2));
    constexpr int kEach = 300;
    std::atomic<int> sentB{0};
    std::thread ta([&] {
        for (int i = 0; i < kEach; ++i) {
            // A full transmit ring refuses the message (0x30004) when the I/O thread falls
            // behind: the sender tries the same message again.
            int tries = 0;
            while (MPCReqNoResp(a, 0x10, &i, sizeof i) != 0) {
                ASSERT_EQ(MPErrorGet(), uint32_t(MP_ERR_IO_FULL));
                ASSERT_LT(++tries, 10000);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < kEach; ++i)
            if (MPCReqNoResp(b, 0x11, &i, sizeof i) == 0)
                sentB++;
    });
    std::thread tc([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        MPSessClose(b);
    });
    ta.join();
    tb.join();
    tc.join();
    ASSERT_TRUE(server.wait(0x10, kEach));
    // b's disconnect is not waited for: sent while the shared ring is full it is refused like any
    // message, and the server then learns of the close only from the heartbeats.
    ASSERT_TRUE(wait_until([&] { return server.count(0x11) == size_t(sentB.load()); }, 5000));
    // Each sender's requests arrive in order.
    {
        std::lock_guard<std::mutex> g(server.m);
        int next = 0;
        for (const Delivered& d : server.got)
            if (d.code == 0x10) {
                int v;
                memcpy(&v, d.data.data(), sizeof v);
                EXPECT_EQ(v, next++);
            }
    }
    MPSessClose(a);
    ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_CLOSE, 1));
    std::vector<MPSessHndl> clones;
    {
        std::lock_guard<std::mutex> g(server.m);
        for (const Delivered& d : server.got)
            if (d.code == MP_SREQ_REMOTE_OPEN)
                clones.push_back(d.sess);
    }
    for (MPSessHndl c : clones)
        MPSessClose(c);
    MPSessClose(listener);
    expect_no_leaks();
}
