// UDP channels on loopback: datagram split, demultiplexing to clones, truncation, partial
// reads, "no bytes yet", refused peers, options, close during a callback, the watchdog.
#include "io_helpers.h"
#include "crc32c_oracle.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct UdpStats {
    uint32_t txBytes, txDgrams, rxBytes, rxDgrams, truncated;
};

UdpStats udp_stats(MPIOHndl ch)
{
    uint8_t buf[40];
    uint32_t len = sizeof buf;
    EXPECT_EQ(MPIOStatisticsGet(ch, buf, &len), 0);
    EXPECT_EQ(len, 36u);
    UdpStats s;
    memcpy(&s, buf + 16, sizeof s);
    return s;
}

MPIOHndl active_udp(const MPInetAddr& remote, const MPOpt* opts = nullptr, uint32_t n = 0)
{
    return MPIOOpen(1, MP_IO_DGRAM, nullptr, &remote, nullptr, nullptr, 0, opts, n);
}

// Reads from a channel until bytes come or `ms` pass.
int32_t read_within(MPIOHndl ch, void* buf, uint32_t len, int ms)
{
    int32_t n = 0;
    wait_until([&] { return (n = MPIORx(ch, buf, len)) != 0; }, ms);
    return n;
}

} // namespace

using UdpTest = IoFixture;

namespace {


uint32_t be32_at(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads the datagrams of one message longer than a datagram: each a 12-byte piece header (0xfe,
// index, count, 0, message id, CRC-32C of the message) and at most 500 bytes of it. Returns the
// message put together, its id through *id.
std::vector<uint8_t> read_pieces(int r, const std::vector<size_t>& sizes, uint32_t* id)
{
    std::vector<uint8_t> msg;
    uint32_t crc = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint8_t buf[2048];
        const ssize_t n = recv_within(r, buf, sizeof buf, 2000);
        EXPECT_EQ(n, ssize_t(sizes[i])) << "piece " << i;
        if (n < 12)
            return {};
        EXPECT_EQ(buf[0], 0xfe);
        EXPECT_EQ(buf[1], i);
        EXPECT_EQ(buf[2], sizes.size());
        EXPECT_EQ(buf[3], 0);
        if (i == 0) {
            *id = be32_at(buf + 4);
            crc = be32_at(buf + 8);
        }
        EXPECT_EQ(be32_at(buf + 4), *id) << "piece " << i;
        EXPECT_EQ(be32_at(buf + 8), crc) << "piece " << i;
        msg.insert(msg.end(), buf + 12, buf + n);
    }
    EXPECT_EQ(crc, crc32c_bitwise(msg.data(), msg.size()));
    return msg;
}

} // namespace

TEST_F(UdpTest, MessagesLongerThanADatagramGoInFramedPieces)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    ASSERT_GE(r, 0);
    MPIOHndl ch = active_udp(peer);
    ASSERT_NE(ch, nullptr);
    std::vector<uint8_t> msg(1200);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = uint8_t(i * 7);
    EXPECT_EQ(MPIOTx(ch, msg.data(), 1200), 1200);
    uint32_t first = 0, second = 0;
    EXPECT_EQ(read_pieces(r, {512, 512, 212}, &first), msg);
    // A message that fits one datagram goes as it is.
    EXPECT_EQ(MPIOTx(ch, msg.data(), 512), 512);
    uint8_t buf[2048];
    ASSERT_EQ(recv_within(r, buf, sizeof buf, 2000), 512);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 512), std::vector<uint8_t>(msg.begin(), msg.begin() + 512));
    // Buffers are one message: 600 bytes in two buffers go in two pieces, under the next id.
    uint8_t a[300], b[300];
    memset(a, 'a', sizeof a);
    memset(b, 'b', sizeof b);
    MPIOBuf two[2] = {{a, 300}, {b, 300}};
    EXPECT_EQ(MPIOTxV(ch, two, 2), 600);
    const std::vector<uint8_t> both = read_pieces(r, {512, 112}, &second);
    ASSERT_EQ(both.size(), 600u);
    EXPECT_EQ(both[299], 'a');
    EXPECT_EQ(both[300], 'b');
    EXPECT_EQ(second, first + 1);
    // Statistics count what went on the wire.
    UdpStats s = udp_stats(ch);
    EXPECT_EQ(s.txDgrams, 6u);
    EXPECT_EQ(s.txBytes, 512u + 512 + 212 + 512 + 512 + 112);
    MPIOClose(ch);
    close(r);
}

namespace {

struct Server {
    MPIOHndl passive = nullptr;
    std::mutex lock;
    std::vector<MPIOHndl> clones;
    std::vector<std::string> received;  // "<port>:<payload>"
    std::atomic<int> readFailures{0};
};

void clone_read(void* arg, uint32_t)
{
    Server* s = static_cast<Server*>(arg);
    std::lock_guard<std::mutex> g(s->lock);
    for (MPIOHndl c : s->clones) {
        char buf[600];
        int32_t n = MPIORx(c, buf, sizeof buf);
        if (n > 0)
            s->received.push_back(std::to_string(ntohs(c->remote.port)) + ":" + std::string(buf, size_t(n)));
        else if (n < 0)
            s->readFailures++;
    }
}

void new_peer(void* arg, uint32_t)
{
    Server* s = static_cast<Server*>(arg);
    MPIOHndl passive;
    {
        std::lock_guard<std::mutex> g(s->lock);
        passive = s->passive;  // stored by the test thread once the open returns
    }
    MPIOHndl c = MPIOClone(passive, clone_read, s, MP_IO_READ);
    if (c != nullptr) {
        std::lock_guard<std::mutex> g(s->lock);
        s->clones.push_back(c);
    }
}

} // namespace

TEST_F(UdpTest, TwoSendersReachTwoClonesOfAPassiveChannel)
{
    Server srv;
    MPInetAddr any = loopback(0);
    MPIOHndl passive = MPIOOpen(0, MP_IO_DGRAM, &any, nullptr, new_peer, &srv, MP_IO_READ, nullptr, 0);
    {
        std::lock_guard<std::mutex> g(srv.lock);
        srv.passive = passive;
    }
    ASSERT_NE(srv.passive, nullptr);
    MPInetAddr where = srv.passive->local;
    ASSERT_NE(where.port, 0);
    MPInetAddr a1, a2;
    int s1 = raw_socket(SOCK_DGRAM, &a1), s2 = raw_socket(SOCK_DGRAM, &a2);
    send_to(s1, "one", 3, where);
    ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(srv.lock); return srv.received.size() == 1; }, 3000));
    send_to(s2, "two", 3, where);
    send_to(s1, "three", 5, where);
    ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(srv.lock); return srv.received.size() == 3; }, 3000));
    {
        std::lock_guard<std::mutex> g(srv.lock);
        ASSERT_EQ(srv.clones.size(), 2u);
        EXPECT_EQ(ntohs(srv.clones[0]->remote.port), ntohs(a1.port));
        EXPECT_EQ(ntohs(srv.clones[1]->remote.port), ntohs(a2.port));
        std::vector<std::string> want = {std::to_string(ntohs(a1.port)) + ":one",
                                         std::to_string(ntohs(a2.port)) + ":two",
                                         std::to_string(ntohs(a1.port)) + ":three"};
        EXPECT_EQ(srv.received, want);
        EXPECT_EQ(srv.readFailures.load(), 0);
    }
    // A clone answers through the passive socket.
    EXPECT_EQ(MPIOTx(srv.clones[1], "reply", 5), 5);
    char buf[16];
    ASSERT_EQ(recv_within(s2, buf, sizeof buf, 2000), 5);
    EXPECT_EQ(std::string(buf, 5), "reply");
    // Closing the passive channel with clones left is reported; the clones still close cleanly.
    MPLogStderrMaskSet(1u << 2);
    ::testing::internal::CaptureStderr();
    MPIOClose(srv.passive);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("still has cloned active channels"), std::string::npos);
    for (MPIOHndl c : srv.clones)
        MPIOClose(c);
    close(s1);
    close(s2);
}

TEST_F(UdpTest, OversizedDatagramIsTruncatedAndCounted)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    MPIOHndl ch = active_udp(peer);
    ASSERT_NE(ch, nullptr);
    std::vector<uint8_t> big(600, 0x5a);
    big[511] = 1;
    big[512] = 2;
    send_to(r, big.data(), big.size(), ch->local);
    uint8_t buf[1024];
    ASSERT_EQ(read_within(ch, buf, sizeof buf, 2000), 512);
    EXPECT_EQ(buf[511], 1);
    UdpStats s = udp_stats(ch);
    EXPECT_EQ(s.truncated, 1u);
    EXPECT_EQ(s.rxDgrams, 1u);
    EXPECT_EQ(s.rxBytes, 512u);
    EXPECT_EQ(MPIORx(ch, buf, sizeof buf), 0);  // the cut-off rest is gone
    MPIOClose(ch);
    close(r);
}

TEST_F(UdpTest, DatagramIsReadInPiecesAndEmptySocketReadsAsNoBytes)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    MPIOHndl ch = active_udp(peer);
    ASSERT_NE(ch, nullptr);
    uint8_t buf[512];
    MPErrorSet(0);
    EXPECT_EQ(MPIORx(ch, buf, sizeof buf), 0);  // EAGAIN: no bytes yet, not a failure
    // An empty datagram is dropped, not a failure either.
    send_to(r, "", 0, ch->local);
    std::vector<uint8_t> d(300);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = uint8_t(i);
    send_to(r, d.data(), d.size(), ch->local);
    ASSERT_EQ(read_within(ch, buf, 100, 2000), 100);
    EXPECT_EQ(buf[99], 99);
    EXPECT_EQ(MPIORx(ch, buf, sizeof buf), 200);
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[199], uint8_t(299));
    EXPECT_EQ(MPIORx(ch, buf, sizeof buf), 0);
    MPIOClose(ch);
    close(r);
}

TEST_F(UdpTest, RefusedPeerNeitherFailsSendsNorReads)
{
    MPInetAddr gone;
    int r = raw_socket(SOCK_DGRAM, &gone);
    close(r);  // nothing listens there now
    MPIOHndl ch = active_udp(gone);
    ASSERT_NE(ch, nullptr);
    uint8_t buf[64];
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(MPIOTx(ch, "ping", 4), 4) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(MPIORx(ch, buf, sizeof buf), 0) << i;
    }
    MPIOClose(ch);
}

TEST_F(UdpTest, DatagramSizeOptionAndRefusedOptions)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    MPOpt big{MP_UDP_OPT_DGRAM_SIZE, 1024};
    MPIOHndl ch = active_udp(peer, &big, 1);
    ASSERT_NE(ch, nullptr);
    intptr_t v = 0;
    EXPECT_EQ(MPIOOptionsGet(ch, MP_UDP_OPT_DGRAM_SIZE, &v), 0);
    EXPECT_EQ(v, 512);  // the reported size stays the default
    std::vector<uint8_t> d(1000, 7);
    send_to(r, d.data(), d.size(), ch->local);
    uint8_t buf[2048];
    EXPECT_EQ(read_within(ch, buf, sizeof buf, 2000), 1000);
    EXPECT_EQ(udp_stats(ch).truncated, 0u);
    MPOpt t{MP_IO_OPT_CONNECT_TMO, 5000};
    EXPECT_EQ(MPIOOptionsSet(ch, &t, 1), 0);
    EXPECT_EQ(MPIOOptionsGet(ch, MP_IO_OPT_CONNECT_TMO, &v), 0);
    EXPECT_EQ(v, 5000);
    MPOpt unknown{0x40001, 1};
    MPErrorSet(0);
    EXPECT_EQ(MPIOOptionsSet(ch, &unknown, 1), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    uint32_t len = 15;
    EXPECT_EQ(MPIOStatisticsGet(ch, buf, &len), 1);
    len = 35;
    EXPECT_EQ(MPIOStatisticsGet(ch, buf, &len), 1);  // room for the I/O part only
    MPIOClose(ch);
    MPIOClose(ch);  // a second close does nothing
    MPErrorSet(0);
    EXPECT_EQ(MPIORx(ch, buf, 10), -1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_CLOSED);

    MPOpt wrong{0x60002, 1};
    MPErrorSet(0);
    EXPECT_EQ(active_udp(peer, &wrong, 1), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    EXPECT_EQ(MPIOOpen(1, MP_IO_NOTYPE, nullptr, &peer, nullptr, nullptr, 0, nullptr, 0), nullptr);
    MPInetAddr wild = loopback(0);
    EXPECT_EQ(active_udp(wild), nullptr);  // an active channel needs a peer
    close(r);
}

namespace {
struct SlowReader {
    std::atomic<MPIOHndl> ch{nullptr};
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> sleepMs{0};
};
void slow_read(void* arg, uint32_t)
{
    SlowReader* s = static_cast<SlowReader*>(arg);
    s->inside = true;
    s->calls++;
    uint8_t buf[64];
    while (MPIORx(s->ch.load(), buf, sizeof buf) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s->sleepMs.load()));
    s->finished = true;
}
} // namespace

TEST_F(UdpTest, CloseDuringCallbackFreesAfterTheCallback)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    SlowReader s;
    s.sleepMs = 200;
    s.ch = MPIOOpen(1, MP_IO_DGRAM, nullptr, &peer, slow_read, &s, MP_IO_READ, nullptr, 0);
    ASSERT_NE(s.ch.load(), nullptr);
    send_to(r, "x", 1, s.ch.load()->local);
    ASSERT_TRUE(wait_until([&] { return s.inside.load(); }, 3000));
    MPIOClose(s.ch.load());
    EXPECT_FALSE(s.finished.load());
    MPIOClose(s.ch.load());
    ASSERT_TRUE(wait_until([&] { return s.finished.load(); }, 3000));
    close(r);
}

namespace {
// A read callback that stays inside until the test lets it go. Its own limit (below the
// watchdog's 30 s) only keeps a cleanup that waits for it from hanging the run.
struct HeldReader {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false, released = false, done = false;
    std::atomic<MPIOHndl> ch{nullptr};
};
void held_read(void* arg, uint32_t)
{
    HeldReader* h = static_cast<HeldReader*>(arg);
    uint8_t buf[64];
    while (MPIORx(h->ch.load(), buf, sizeof buf) > 0) {
    }
    std::unique_lock<std::mutex> lk(h->m);
    h->inside = true;
    h->cv.notify_all();
    h->released = h->cv.wait_for(lk, std::chrono::seconds(20), [&] { return h->release; });
    h->done = true;
    h->cv.notify_all();
}
} // namespace

TEST_F(UdpTest, CleanupGivesUpOnAnIoThreadStuckInACallbackAndTheModuleStartsAgain)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    HeldReader h;
    h.ch = MPIOOpen(1, MP_IO_DGRAM, nullptr, &peer, held_read, &h, MP_IO_READ, nullptr, 0);
    ASSERT_NE(h.ch.load(), nullptr);
    send_to(r, "x", 1, h.ch.load()->local);
    {
        std::unique_lock<std::mutex> lk(h.m);
        ASSERT_TRUE(h.cv.wait_for(lk, std::chrono::seconds(10), [&] { return h.inside; }));
    }
    MPIOClose(h.ch.load());  // freed by the I/O thread's release once the callback returns
    MPIOCleanup();           // returns while the I/O thread is still inside the callback
    {
        std::unique_lock<std::mutex> lk(h.m);
        h.release = true;
        h.cv.notify_all();
        h.cv.wait(lk, [&] { return h.done; });
    }
    EXPECT_TRUE(h.released) << "MPIOCleanup waited for the callback to end";

    // The left-behind thread ends on its own; a new start runs a thread of its own that
    // dispatches events.
    MPIOModuleInit();
    SlowReader s;
    s.ch = MPIOOpen(1, MP_IO_DGRAM, nullptr, &peer, slow_read, &s, MP_IO_READ, nullptr, 0);
    ASSERT_NE(s.ch.load(), nullptr);
    send_to(r, "y", 1, s.ch.load()->local);
    EXPECT_TRUE(wait_until([&] { return s.finished.load(); }, 3000));
    MPIOClose(s.ch.load());
    close(r);
}

TEST_F(UdpTest, EventOutsideTheMaskIsNotDelivered)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    SlowReader s;
    s.ch = MPIOOpen(1, MP_IO_DGRAM, nullptr, &peer, slow_read, &s, MP_IO_EXCEPT, nullptr, 0);
    ASSERT_NE(s.ch.load(), nullptr);
    send_to(r, "x", 1, s.ch.load()->local);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s.calls.load(), 0);
    uint8_t buf[4];
    EXPECT_EQ(MPIORx(s.ch.load(), buf, sizeof buf), 1);
    MPIOClose(s.ch.load());
    close(r);
}

TEST_F(UdpTest, SlowCallbackIsReportedOnlyAfterTheWarmUp)
{
    MPInetAddr peer;
    int r = raw_socket(SOCK_DGRAM, &peer);
    SlowReader s;
    s.ch = MPIOOpen(1, MP_IO_DGRAM, nullptr, &peer, slow_read, &s, MP_IO_READ, nullptr, 0);
    ASSERT_NE(s.ch.load(), nullptr);
    MPLogStderrMaskSet(1u << 4);
    ::testing::internal::CaptureStderr();
    auto send_one = [&](int sleepMs) {
        int before = s.calls.load();
        s.sleepMs = sleepMs;
        s.finished = false;
        send_to(r, "x", 1, s.ch.load()->local);
        wait_until([&] { return s.calls.load() > before; }, 3000);
        // The loop reports a slow callback right after it returns: wait for the return (a loaded
        // machine can stretch the callback's sleep), then give the report a moment.
        wait_until([&] { return s.finished.load(); }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    send_one(150);  // during the warm-up: nothing
    for (int i = 0; i < 10; ++i)
        send_one(0);
    send_one(150);
    std::string err = ::testing::internal::GetCapturedStderr();
    size_t at = err.find("MPIOEventLoop: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("MPIOEventLoop: ", at + 1), std::string::npos) << err;  // reported once
    EXPECT_NE(err.find("ms. delay handling io event."), std::string::npos);
    EXPECT_NE(err.find("WARN"), std::string::npos);
    MPIOClose(s.ch.load());
    close(r);
}
