// TCP channels on loopback: the transmit ring, message limits, 1 MB to a slow reader, a full
// ring, connect time-out, refused connect, port exhaustion, peer closing.
#include "io_helpers.h"

#include "net/kit/mpiocbuf.h"

#include <atomic>
#include <mutex>
#include <vector>

// Checks the transmit ring on its own, then stream channels over loopback sockets that use such a
// ring. The channel tests share a fixture: a listener on a free port, a client connected to it,
// and the accepted server end, which an accept callback hands over under a lock. Data goes from
// the client's ring through a transmit thread and the socket buffers to MPIORx on the server end.
// A send that finds the ring full returns 0 with MP_ERR_IO_FULL, so senders retry and readers
// poll, both under a time limit. The last tests need no pair and open channels straight against
// raw sockets.
TEST(NetKitRing, PutUnputWrapAndResizeTable)
{
    IOCBuf* r = IOCBufCreate(8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(IOCBufPut(r, "abcdef", 6), 0);
    EXPECT_EQ(IOCBufPut(r, "xyz", 3), 1);  // not enough room: nothing copied
    EXPECT_EQ(IOCBufUsed(r), 6u);
    IOCBufConsume(r, 4);                   // "ef" left at offset 4
    // The two free bytes at offsets 6 and 7 take "gh", and "ijk" continues at offsets 0 to 2, so 7
    // of 8 bytes are in use.
    EXPECT_EQ(IOCBufPut(r, "ghijk", 5), 0);  // wraps
    EXPECT_EQ(IOCBufContig(r), 4u);        // "efgh" up to the end
    EXPECT_EQ(memcmp(IOCBufStart(r), "efgh", 4), 0);
    // The newest bytes go, even though they lie past the wrap: 7 used becomes 5, leaving "efghi".
    IOCBufUnput(r, 2);                     // drops "jk"
    EXPECT_EQ(IOCBufUsed(r), 5u);
    IOCBufConsume(r, 4);
    EXPECT_EQ(IOCBufContig(r), 1u);
    EXPECT_EQ(*IOCBufStart(r), 'i');
    IOCBufConsume(r, 1);
    EXPECT_TRUE(IOCBufIsEmpty(r));
    EXPECT_EQ(r->rd, 0u);  // an empty ring starts over at the beginning
    EXPECT_EQ(r->wr, 0u);
    IOCBufFree(r);

    IOCBuf* big = IOCBufCreate(4096);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i % 251);
    // Consuming nothing from an empty ring must be harmless.
    IOCBufConsume(big, 0);
    IOCBufPut(big, data.data(), 1000);
    IOCBufConsume(big, 1000);
    IOCBufPut(big, data.data(), 3000);
    EXPECT_EQ(IOCBufPut(big, data.data(), 2000), 1);  // a full ring refuses the whole message
    EXPECT_EQ(IOCBufUsed(big), 3000u);
    MPLogStderrMaskSet(1u << 4);
    ::testing::internal::CaptureStderr();
    // Shrinking keeps what fits and drops the rest from the newest end: 3000 queued minus 2048
    // kept gives the 952 lost bytes in the log message.
    EXPECT_EQ(IOCBufResize(big, 2048), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    MPLogStderrMaskSet(0);
    EXPECT_NE(err.find("from 4096 to 2048, lost 952 bytes"), std::string::npos) << err;
    ASSERT_EQ(IOCBufUsed(big), 2048u);
    EXPECT_EQ(IOCBufContig(big), 2048u);
    EXPECT_EQ(memcmp(IOCBufStart(big), data.data(), 2048), 0);  // the oldest bytes stay
    IOCBufFree(big);
}

namespace {

struct Listener {
    MPIOHndl ch = nullptr;
    // Guards accepted, which the accept callback fills while the test polls it.
    std::mutex lock;
    std::vector<MPIOHndl> accepted;
};

void on_accept(void* arg, uint32_t)
{
    Listener* l = static_cast<Listener*>(arg);
    // Cloning the listening channel yields the channel for the new connection. A null clone is
    // skipped, so Connect keeps waiting until its time limit.
    MPIOHndl c = MPIOClone(l->ch, nullptr, nullptr, 0);
    if (c != nullptr) {
        std::lock_guard<std::mutex> g(l->lock);
        l->accepted.push_back(c);
    }
}

struct TcpTest : IoFixture {
    Listener lst;
    MPIOHndl client = nullptr;
    MPIOHndl server = nullptr;

    // Opens the listener, then the client with the given options, and waits for the accepted end.
    // A failed ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void Connect(const MPOpt* opts = nullptr, uint32_t n = 0)
    {
        MPInetAddr any = loopback(0);
        lst.ch = MPIOOpen(0, MP_IO_STREAM, &any, nullptr, on_accept, &lst, MP_IO_READ, nullptr, 0);
        ASSERT_NE(lst.ch, nullptr);
        // Port 0 asked for any free port; the channel's local address now holds the one chosen.
        MPInetAddr where = lst.ch->local;
        ASSERT_NE(where.port, 0);
        client = MPIOOpen(1, MP_IO_STREAM, nullptr, &where, nullptr, nullptr, 0, opts, n);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(lst.lock); return !lst.accepted.empty(); }, 3000));
        server = lst.accepted[0];
    }

    // Handles still null are skipped, so this also serves tests that never connect. A test that
    // closes a channel itself must set its handle to null, or it would be closed twice here.
    void TearDown() override
    {
        if (client != nullptr)
            MPIOClose(client);
        if (server != nullptr)
            MPIOClose(server);
        if (lst.ch != nullptr)
            MPIOClose(lst.ch);
        IoFixture::TearDown();
    }
};

// Sends a message, retrying while the ring is full; false when it never fits.
bool send_all(MPIOHndl ch, const uint8_t* data, uint32_t len, int ms)
{
    return wait_until(
        [&] {
            // Cleared before each attempt so that the code read below comes from this call and not
            // from an earlier refusal.
            MPErrorSet(0);
            int32_t r = MPIOTx(ch, data, len);
            if (r == int32_t(len))
                return true;
            EXPECT_EQ(r, 0);
            EXPECT_EQ(MPErrorGet(), MP_ERR_IO_FULL);
            return false;
        },
        ms);
}

} // namespace

TEST_F(TcpTest, OneMegabyteArrivesInOrderAtASlowReader)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    const uint32_t total = 1 << 20;
    std::vector<uint8_t> data(total);
    uint32_t x = 12345;
    for (auto& b : data) {
        // A fixed seed and wrapping 32-bit arithmetic give the same bytes in each run, varied
        // enough that lost, repeated or swapped blocks show up in the comparison.
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    std::vector<uint8_t> got;
    got.reserve(total);
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        uint8_t buf[3000];
        auto t0 = std::chrono::steady_clock::now();
        // The time limit ends the thread even if bytes go missing, so that the join below returns.
        // The main thread looks at got only after that join.
        while (got.size() < total && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            int32_t n = MPIORx(server, buf, sizeof buf);
            if (n < 0) {
                failed = true;
                return;
            }
            got.insert(got.end(), buf, buf + n);
            // The pauses keep the reader slower than the sender, so the ring fills up and send_all
            // has to retry.
            std::this_thread::sleep_for(std::chrono::microseconds(n == 0 ? 500 : 100));
        }
    });
    uint32_t off = 0;
    while (off < total) {
        // Messages stay below the 4096-byte ring, since a longer one could never be accepted.
        // 1048576 bytes make 262 messages of 4000 and a last one of 576.
        uint32_t len = std::min<uint32_t>(4000, total - off);
        ASSERT_TRUE(send_all(client, data.data() + off, len, 20000)) << off;
        off += len;
    }
    reader.join();
    EXPECT_FALSE(failed.load());
    ASSERT_EQ(got.size(), size_t(total));
    EXPECT_TRUE(got == data);
    uint8_t st[40];
    uint32_t len = sizeof st;
    ASSERT_EQ(MPIOStatisticsGet(client, st, &len), 0);
    EXPECT_EQ(len, 40u);
    uint32_t io[4];
    memcpy(io, st, 16);
    EXPECT_EQ(io[1], total);  // bytes accepted for transmission
    // The full record takes 40 bytes, 16 common and 24 for TCP; one byte less is refused.
    len = 39;
    EXPECT_EQ(MPIOStatisticsGet(client, st, &len), 1);
}

TEST_F(TcpTest, MessageLimitAndFullRing)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::vector<uint8_t> msg(4097, 1);
    MPErrorSet(0);
    // Too long for an empty ring gives 1 and MP_ERR_INVAL, unlike the 0 and MP_ERR_IO_FULL of a
    // ring that is full for now, where a retry makes sense.
    EXPECT_EQ(MPIOTx(client, msg.data(), 4097), 1);  // longer than the ring: refused
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    // Nobody reads: fill the socket buffers, the transmit thread's buffer and then the ring.
    std::vector<uint8_t> sent;
    uint8_t counter = 0;
    // Sends 1000-byte messages until one is refused, recording only accepted ones in sent.
    auto fill = [&] {
        int32_t r = 0;
        for (int i = 0; i < 10000; ++i) {
            std::vector<uint8_t> m(1000);
            for (auto& b : m)
                b = counter++;
            MPErrorSet(0);
            r = MPIOTx(client, m.data(), uint32_t(m.size()));
            if (r == 0) {
                // Takes back the refused message's steps so the byte sequence goes on without a
                // gap. 1000 % 256 is 232: a counter of 10 has moved on to 242, and 242 - 232 is 10
                // again.
                counter = uint8_t(counter - 1000 % 256);
                break;
            }
            EXPECT_EQ(r, 1000);
            sent.insert(sent.end(), m.begin(), m.end());
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(MPErrorGet(), MP_ERR_IO_FULL);
    };
    // A message one byte larger than the ring's room is refused and leaves the ring as it was. The
    // socket buffers may still grow and let the transmit thread drain the ring in between; a
    // message that found room after all is part of the stream, and the round is tried again.
    uint32_t used = 0;
    bool refused = false;
    for (int round = 0; round < 50 && !refused; ++round) {
        fill();
        used = TCPRingUsed(client);
        if (used == 0)
            continue;  // the transmit thread drained the whole ring meanwhile: fill it again
        // One byte more than fits: with 4000 bytes used there is room for 96, and this message has
        // 97.
        std::vector<uint8_t> more(4096 - used + 1, uint8_t(counter));
        MPErrorSet(0);
        int32_t r = MPIOTx(client, more.data(), uint32_t(more.size()));
        if (r == 0) {
            refused = true;
            EXPECT_EQ(MPErrorGet(), MP_ERR_IO_FULL);
            // Not an equality, because the transmit thread may take bytes out between the two
            // readings; only growth would show that refused bytes got in.
            EXPECT_LE(TCPRingUsed(client), used) << "the refused message entered the ring";
        } else {
            EXPECT_EQ(r, int32_t(more.size()));
            sent.insert(sent.end(), more.begin(), more.end());
            counter = uint8_t(counter + 1);
        }
    }
    EXPECT_TRUE(refused);
    // A 1000-byte message still fits at 3096 used bytes, so its refusal means the ring held more.
    EXPECT_GT(used, 3096u);
    // The reader drains everything accepted, in order.
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    wait_until(
        [&] {
            int32_t n = MPIORx(server, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= sent.size();
        },
        20000);
    EXPECT_TRUE(got == sent);
    uint32_t len = 23;
    uint8_t st[64];
    MPIOHndl c = client;
    EXPECT_EQ(MPIOStatisticsGet(c, st, &len), 1);  // 16 + 7 bytes: too small for the TCP part
    len = 40;
    EXPECT_EQ(MPIOStatisticsGet(c, st, &len), 0);
    uint32_t tcp[6];
    memcpy(tcp, st + 16, 24);
    // The peak may lie above the sampled value, as the ring can have been fuller at another
    // moment.
    EXPECT_GE(tcp[5], used);  // highest ring fill
}

TEST_F(TcpTest, ChannelOptions)
{
    MPOpt opts[] = {{MP_TCP_OPT_RING_SIZE, 8192}, {MP_TCP_OPT_SNDBUF, 16384}, {MP_TCP_OPT_RCVBUF, 32768}};
    ASSERT_NO_FATAL_FAILURE(Connect(opts, 3));
    intptr_t v = 0;
    EXPECT_EQ(MPIOOptionsGet(client, MP_TCP_OPT_RING_SIZE, &v), 0);
    EXPECT_EQ(v, 8192);
    EXPECT_EQ(MPIOOptionsGet(client, MP_TCP_OPT_RCVBUF, &v), 0);
    // The requested size is reported, not the doubled figure that Linux returns for socket
    // buffers.
    EXPECT_EQ(v, 32768);
    EXPECT_EQ(MPIOOptionsGet(client, MP_TCP_OPT_SNDBUF, &v), 0);
    EXPECT_EQ(v, 16384);
    std::vector<uint8_t> msg(8000, 3);
    // Would be refused with the 4096-byte ring of the other tests, so acceptance shows that the
    // ring size option took effect.
    EXPECT_EQ(MPIOTx(client, msg.data(), 8000), 8000);
    MPOpt zero{MP_TCP_OPT_RING_SIZE, 0};
    MPLogStderrMaskSet(1u << 3);
    ::testing::internal::CaptureStderr();
    // A refused resize must leave the channel working: the 8000 bytes sent before it still have to
    // arrive below.
    EXPECT_EQ(MPIOOptionsSet(client, &zero, 1), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot resize IOCBuf to 0 bytes"), std::string::npos);
    MPOpt range{MP_TCP_OPT_PORT_RANGE, 0};
    MPErrorSet(0);
    EXPECT_EQ(MPIOOptionsSet(client, &range, 1), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    std::vector<uint8_t> got;
    uint8_t buf[9000];
    wait_until(
        [&] {
            int32_t n = MPIORx(server, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= 8000;
        },
        5000);
    EXPECT_EQ(got.size(), 8000u);
}

TEST_F(TcpTest, PeerClosingEndsReadsAndSends)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(MPIOTx(client, "bye", 3), 3);
    MPIOClose(client);
    // Keeps TearDown from closing the channel a second time.
    client = nullptr;
    std::vector<uint8_t> got;
    int32_t last = 0;
    uint8_t buf[64];
    ASSERT_TRUE(wait_until(
        [&] {
            // Bytes sent before the close are delivered first; only then does the read turn
            // negative.
            last = MPIORx(server, buf, sizeof buf);
            if (last > 0)
                got.insert(got.end(), buf, buf + last);
            return last < 0;
        },
        5000));
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_CLOSED);
    // Sending to the gone peer fails within a few attempts instead of being accepted forever.
    std::vector<uint8_t> m(1000, 1);
    bool refused = wait_until([&] { return MPIOTx(server, m.data(), 1000) == -1; }, 5000);
    EXPECT_TRUE(refused);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_CLOSED);
}

TEST_F(TcpTest, RefusedConnectFailsAtOnce)
{
    MPInetAddr gone;
    // The socket stays open until the end so that no other program can take the port and start
    // listening on it.
    int s = raw_socket(SOCK_STREAM, &gone);  // bound, not listening: connects are refused
    ASSERT_GE(s, 0);
    auto t0 = std::chrono::steady_clock::now();
    MPErrorSet(0);
    MPIOHndl ch = MPIOOpen(1, MP_IO_STREAM, nullptr, &gone, nullptr, nullptr, 0, nullptr, 0);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_CLOSED);
    // A time-out reports the same error code, so the elapsed time has to show that the refusal was
    // noticed early.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    close(s);
}

TEST_F(TcpTest, ConnectTimesOutWhenThePeerNeverAnswers)
{
    MPInetAddr where;
    int l = raw_socket(SOCK_STREAM, &where);
    ASSERT_EQ(listen(l, 0), 0);
    // Fill the accept queue so further handshakes are not answered.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that connects left unanswered do not hold up the test; their results do
        // not matter.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to = sys_addr(where);
        connect(f, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MPOpt tmo{MP_IO_OPT_CONNECT_TMO, 300};
    auto t0 = std::chrono::steady_clock::now();
    MPErrorSet(0);
    MPIOHndl ch = MPIOOpen(1, MP_IO_STREAM, nullptr, &where, nullptr, nullptr, 0, &tmo, 1);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_CLOSED);
    // The lower bound shows that the open really waited for its 300 ms, with 20 ms of slack for
    // timer rounding.
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 5000);
    for (int f : fillers)
        close(f);
    close(l);
}

TEST_F(TcpTest, ExhaustedPortRangeFailsTheOpen)
{
    MPInetAddr taken;
    int s = raw_socket(SOCK_STREAM, &taken);
    ASSERT_EQ(listen(s, 1), 0);
    // The range offers just the port that s is listening on, converted to host order. Opening with
    // local port 0 then has to choose from this range and finds nothing free.
    MPPortRange one{ntohs(taken.port), 1};
    ASSERT_EQ(MPIOOptionSet(0, MP_IO_STREAM, MP_TCP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&one)), 0);
    MPInetAddr local = loopback(0);
    MPErrorSet(0);
    EXPECT_EQ(MPIOOpen(0, MP_IO_STREAM, &local, nullptr, nullptr, nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_SETUP);
    close(s);
}
