// Heartbeats and session timers against a raw peer: the heartbeat's bytes, loss of the peer
// closing with reason 2 on both the opening and the accepting side, heartbeats carrying data
// still counting as heard, and a close cancelling both timers.
#include "hand_clock.h"
#include "sess_helpers.h"

#include "net/kit/mprq_opt.h"
#include "tests/net/kit/fake_ticks.h"

namespace {

using HbTest = KitFixture;
constexpr uint32_t kEnd = 0xffffffffu;
const Bytes kHeartbeat0 = {0xe0, 0x00, 0x00, 0x00, 0x00, 0x04, 0x1f, 0xfb};  // sid 0, checksum included

// Opens a client session to the raw server, which answers the connect with its own period and
// allowance. The client's own heartbeat period and allowance come from the options.
MPSessHndl open_to_raw(RawPeer& server, Inbox* in, uint32_t ownPeriod, uint32_t ownAllowance, uint32_t peerPeriod)
{
    std::atomic<MPSessHndl> s{nullptr};
    const TLADDR remote = tl_addr("udp", server.port());
    std::thread t([&] {
        s = MPSessOpenEx(0, nullptr, &remote, Inbox::handler, in, MP_SOPT_HB_TX, intptr_t(ownPeriod), MP_SOPT_HB_RX,
                         intptr_t(ownAllowance), kEnd);
    });
    Bytes c = server.recv_code(MPCTL_CONNECT);
    EXPECT_EQ(c.size(), 32u);
    if (c.size() == 32)
        server.send(control0(MPCTL_CONNECT_ACK, {102, get_be32(c, 10), 0x7fffffff, 0x7fffffff, peerPeriod, 3}));
    t.join();
    return s;
}

// The session last heard from its peer at `t` or later (receive stamps read the kit's clock).
bool heard_since(MPSessHndl s, const MPTime& t)
{
    MPSessLock(s);
    const MPTime last = s->lastRx;
    MPSessUnlock(s);
    return MPTimeGreaterEqual(&last, &t);
}

} // namespace

TEST_F(HbTest, IdleClientHeartbeatsAndASilentPeerClosesWithReasonTwo)
{
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw(server, &in, 100, 4, 150);
    ASSERT_NE(s, nullptr);
    // An idle session sends heartbeats on its own period.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server.recv_code(MPCTL_HEARTBEAT), kHeartbeat0);
    // The peer says nothing: after 4 of its 150 ms periods the session is closed.
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_CLOSE, 1));
    EXPECT_EQ(in.reason(), MP_CLOSE_HEARTBEAT);
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_CLOSE), 1u);
    EXPECT_EQ(MPCReqNoResp(s, 1, nullptr, 0), 1);
    MPSessClose(s);
    expect_no_leaks();
}

TEST_F(HbTest, AcceptedSessionClosesASilentClientAfterReportingIt)
{
    const uint16_t port = free_port(SOCK_DGRAM);
    const TLADDR local = tl_addr("udp", port);
    Inbox in;
    MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &in, MP_SOPT_HB_TX, intptr_t(100),
                                       MP_SOPT_HB_RX, intptr_t(3), kEnd);
    ASSERT_NE(listener, nullptr);
    RawPeer client;
    client.kitAddr = loopback(port);
    client.send(control0(MPCTL_CONNECT, {102, 5, 0x7fffffff, 0x7fffffff, 120, 1}));
    const Bytes ack = client.recv_code(MPCTL_CONNECT_ACK);
    ASSERT_GE(ack.size(), 2u);
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_OPEN, 1));
    // The clone's heartbeat carries its own id, the one its ack carried (a random one).
    Bytes heartbeat(kHeartbeat0.begin(), kHeartbeat0.end() - 2);
    heartbeat[0] = ack[0];
    heartbeat[1] = uint8_t(ack[1] & 0xfe);
    const uint16_t sum = inet_sum(heartbeat);
    heartbeat.push_back(uint8_t(sum >> 8));
    heartbeat.push_back(uint8_t(sum));
    EXPECT_EQ(client.recv_code(MPCTL_HEARTBEAT), heartbeat);
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_CLOSE, 1));
    EXPECT_EQ(in.reason(), MP_CLOSE_HEARTBEAT);
    EXPECT_EQ(in.first(MP_SREQ_REMOTE_CLOSE).sess, in.first(MP_SREQ_REMOTE_OPEN).sess);
    MPSessClose(in.first(MP_SREQ_REMOTE_OPEN).sess);
    MPSessClose(listener);
    expect_no_leaks();
}

TEST_F(HbTest, HeartbeatsWithDataStillCountAsHeard)
{
    RawPeer server;
    Inbox in;
    HandClock clock;
    // Allowance 5 of the peer's 200 ms: one second of silence closes the session.
    MPSessHndl s = open_to_raw(server, &in, 0, 5, 200);
    ASSERT_NE(s, nullptr);
    const Bytes withData = control0(MPCTL_HEARTBEAT, {0xdeadbeef});
    // Two seconds of the session's clock, a heartbeat with data every 50 ms of it.
    for (int i = 0; i < 40; ++i) {
        const MPTime sent = HandClock::now();
        server.send(withData);
        ASSERT_TRUE(wait_until([&] { return heard_since(s, sent); }, 10000)) << "heartbeat " << i;
        clock.advance(50);
    }
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_CLOSE), 0u);
    EXPECT_EQ(counters().badCheck, 0u);
    clock.advance(1000);
    ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_CLOSE, 1));
    EXPECT_EQ(in.reason(), MP_CLOSE_HEARTBEAT);
    MPSessClose(s);
    expect_no_leaks();
}

// The wall clock was set back ten minutes since the kit took its time base (kit time is ten
// minutes ahead of it). The daily renewal of the base must not move kit time back with it: the
// session's next heartbeat would wait ten minutes, far past the peer's allowance.
TEST_F(HbTest, TheDailyTimeRenewalHoldsNoHeartbeatAfterTheWallClockWasSetBack)
{
    MPTime now;
    MPTimeGet(&now);
    MPTimeTestBaseSet(now.sec + 600, now.ms, MPTickCount());
    MPTmoTestWake();  // the timer thread measures its wait on the moved base
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw(server, &in, 200, 3, 60000);  // heartbeats every 200 ms
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(server.recv_code(MPCTL_HEARTBEAT), kHeartbeat0);
    MPTimeBaseRenew(0);  // what the timeout module runs once a day
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server.recv_code(MPCTL_HEARTBEAT, 5000), kHeartbeat0) << "heartbeat " << i << " after the renewal";
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_CLOSE), 0u);
    MPSessClose(s);
    MPModuleStartTimeReset(0);  // back on the wall clock for the next test
    expect_no_leaks();
}

TEST_F(HbTest, CloseCancelsBothTimersAndNoHeartbeatsFollow)
{
    const uint32_t baseline = MPTmoCount();
    RawPeer server;
    Inbox in;
    MPSessHndl s = open_to_raw(server, &in, 5000, 3, 5000);  // long periods: both timers stay armed
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(MPTmoCount(), baseline + 2);
    MPSessClose(s);
    EXPECT_EQ(MPTmoCount(), baseline);
    // The disconnect is the last thing the peer sees.
    Bytes d = server.recv_code(MPCTL_DISCONNECT);
    ASSERT_EQ(d.size(), 24u);
    EXPECT_TRUE(server.recv(400).empty());
    EXPECT_EQ(in.count(MP_SREQ_REMOTE_CLOSE), 0u);
    expect_no_leaks();
}

namespace {

// Kit time held still at a start and moved only by the test.
std::atomic<uint32_t> g_tick_start{0}, g_tick_offset{0};
uint32_t held_ticks() { return g_tick_start.load() + g_tick_offset.load(); }

struct HeldTime {
    HeldTime()
    {
        g_tick_start = MPTickCount();
        g_tick_offset = 0;
        MPTimeTestTickSource(held_ticks);
    }
    ~HeldTime() { MPTimeTestTickSource(nullptr); }
};

} // namespace

TEST_F(HbTest, APeerWithNoOrAnOverlongPeriodIsTimedOnOneMinute)
{
    // The peer announces period 0 (it sends no heartbeats) or one over a minute: this end still
    // closes it after its allowance (3) of one-minute periods without a word. Kit time is moved
    // by hand and the receive timer's callback run at the chosen instants.
    for (const uint32_t peerPeriod : {0u, 100000u}) {
        SCOPED_TRACE(peerPeriod);
        HeldTime held;
        RawPeer server;
        Inbox in;
        const uint32_t baseline = MPTmoCount();
        MPSessHndl s = open_to_raw(server, &in, 0, 3, peerPeriod);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(MPTmoCount(), baseline + 1);  // the receive timer, no transmit timer
        g_tick_offset = 179000;
        MPSessRxTimer(uintptr_t(s));
        EXPECT_EQ(in.count(MP_SREQ_REMOTE_CLOSE), 0u);
        g_tick_offset = 180500;
        MPSessRxTimer(uintptr_t(s));
        ASSERT_TRUE(in.wait(MP_SREQ_REMOTE_CLOSE, 1));
        EXPECT_EQ(in.reason(), MP_CLOSE_HEARTBEAT);
        MPSessClose(s);
        expect_no_leaks();
    }
}

TEST_F(HbTest, HeartbeatRenegotiatedOnALiveSessionDrivesBothEndsTimers)
{
    // Kit sessions at both ends on the defaults (10 s periods, allowance 3). One end changes
    // its period and allowance over the live session; the other end's receive timeout then
    // follows the new period: it stays quiet while heartbeats come every second, and closes
    // with reason 2 once they stop, long before the old 30 s.
    auto params = [](MPSessHndl s, int w) {
        MPSessLock(s);
        const uint32_t v = s->params[w];
        MPSessUnlock(s);
        return v;
    };
    for (bool clientChanges : {true, false}) {
        SCOPED_TRACE(clientChanges ? "client changes" : "server changes");
        const uint16_t port = free_port(SOCK_DGRAM);
        const TLADDR local = tl_addr("udp", port);
        Inbox server, client;
        MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Inbox::handler, &server, kEnd);
        ASSERT_NE(listener, nullptr);
        MPSessHndl c = MPSessOpenEx(0, nullptr, &local, Inbox::handler, &client, kEnd);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(server.wait(MP_SREQ_REMOTE_OPEN, 1));
        MPSessHndl s = server.first(MP_SREQ_REMOTE_OPEN).sess;
        MPSessHndl changer = clientChanges ? c : s, other = clientChanges ? s : c;
        Inbox& otherIn = clientChanges ? server : client;
        Inbox& changerIn = clientChanges ? client : server;

        ASSERT_EQ(MPSessOptionsSetEx(changer, MP_SOPT_HB_TX, intptr_t(1000), MP_SOPT_HB_RX, intptr_t(4), -1), 0);
        EXPECT_EQ(params(changer, 0), 1000u);
        EXPECT_EQ(params(changer, 1), 4u);
        EXPECT_EQ(params(other, 2), 1000u);  // the peer's period and allowance
        EXPECT_EQ(params(other, 3), 4u);
        EXPECT_EQ(params(other, 0), 10000u);  // its own are unchanged

        // Two of the other end's new receive windows (its allowance 3 x 1 s) pass: the changer's
        // heartbeats keep it open. A stall of the machine would have to last two periods to close it.
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        EXPECT_EQ(otherIn.count(MP_SREQ_REMOTE_CLOSE), 0u);

        // The changer falls silent: the other end gives it up with reason 2, within a bound
        // generous for a busy machine and well short of the old 30 s.
        MPSessTimersStop(changer);
        ASSERT_TRUE(otherIn.wait(MP_SREQ_REMOTE_CLOSE, 1, 15000));
        EXPECT_EQ(otherIn.reason(), MP_CLOSE_HEARTBEAT);
        EXPECT_EQ(otherIn.first(MP_SREQ_REMOTE_CLOSE).sess, other);
        EXPECT_EQ(changerIn.count(MP_SREQ_REMOTE_CLOSE), 0u);

        MPSessClose(c);
        MPSessClose(s);
        MPSessClose(listener);
        expect_no_leaks();
    }
}
