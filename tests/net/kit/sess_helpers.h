// Session tests: a started kit with system-chosen ports, a recording server-request handler,
// loopback addresses, and a raw UDP peer that speaks the handshake by hand.
#pragma once
#include "io_helpers.h"

#include "net/kit/mprq.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mptmo.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// RFC 1071 sum over big-endian 16-bit words, complemented: the trailer of a control message.
inline uint16_t inet_sum(const Bytes& b)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2)
        sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

inline void put_be32(Bytes& b, uint32_t v)
{
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
inline uint32_t get_be32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A control message from sid 0 (kind D header: e0 00 <len 16 bits> <code 16 bits>), words as
// data, then the checksum.
inline Bytes control0(uint16_t code, std::initializer_list<uint32_t> words, const Bytes& extra = {})
{
    Bytes m = {0xe0, 0x00, 0x00, 0x00, uint8_t(code >> 8), uint8_t(code)};
    for (uint32_t w : words)
        put_be32(m, w);
    m.insert(m.end(), extra.begin(), extra.end());
    const size_t len = m.size() - 6;
    m[2] = uint8_t(len >> 8);
    m[3] = uint8_t(len);
    const uint16_t s = inet_sum(m);
    m.push_back(uint8_t(s >> 8));
    m.push_back(uint8_t(s));
    return m;
}

struct Delivered {
    MPSessHndl sess;
    uint32_t code;
    Bytes data;
};

// Records every server request and completes it without response (unless told not to).
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Delivered> got;
    bool complete = true;
    std::vector<void*> held;  // requests kept when complete is false

    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        Inbox* in = static_cast<Inbox*>(user);
        Bytes d(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
        bool done;
        {
            std::lock_guard<std::mutex> g(in->m);
            in->got.push_back({s, code, d});
            done = in->complete;
            if (!done)
                in->held.push_back(sreq);
        }
        if (done)
            MPSReqNosRespComplete(s, sreq);
        in->cv.notify_all();
        return 0;
    }
    size_t count(uint32_t code)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const Delivered& d : got)
            n += d.code == code;
        return n;
    }
    bool wait(uint32_t code, size_t n, int ms = 10000)
    {
        return wait_until([&] { return count(code) >= n; }, ms);
    }
    Delivered first(uint32_t code)
    {
        std::lock_guard<std::mutex> g(m);
        for (const Delivered& d : got)
            if (d.code == code)
                return d;
        return {};
    }
    uint32_t reason()  // of the first 2035
    {
        Delivered d = first(MP_SREQ_REMOTE_CLOSE);
        uint32_t r = 0xffffffff;
        if (d.data.size() == 4)
            memcpy(&r, d.data.data(), 4);
        return r;
    }
};

inline TLADDR tl_addr(const char* proto, uint16_t portHost)
{
    TLADDR t{};
    std::string text = std::string(proto) + "/127.0.0.1/" + std::to_string(portHost);
    EXPECT_EQ(MPStrToTlAddr(text.c_str(), &t), 0);
    return t;
}

// A free loopback port of the given socket type.
inline uint16_t free_port(int type)
{
    MPInetAddr a;
    int s = raw_socket(type, &a);
    close(s);
    return ntohs(a.port);
}

// The kit started for each test, with system-chosen local ports and counters reset.
struct KitFixture : ::testing::Test {
    MPPortRange anyPort{0, 0};
    size_t reqLive = 0, cryptLive = 0;
    void SetUp() override
    {
        ASSERT_EQ(MPReqModuleInit(), 0);
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_STREAM, MP_TCP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
        MPSessCountersReset();
        MPMuxCountersReset();
        reqLive = MPReqHndlLiveCount();
        cryptLive = MPReqCryptHndlLiveCount();
    }
    void TearDown() override
    {
        MPLogStderrMaskSet(0);
        MPReqModuleCleanup();
    }
    MPSessCounters counters()
    {
        MPSessCounters c;
        MPSessCountersGet(&c);
        return c;
    }
    // Everything a session made is given back once it is gone.
    void expect_no_leaks()
    {
        // The last reference may go on a kit thread a moment after the test's own call.
        EXPECT_TRUE(wait_until([&] {
            return MPSessActiveCount() == 0 && MPReqHndlLiveCount() == reqLive &&
                   MPReqCryptHndlLiveCount() == cryptLive;
        }, 5000));
        EXPECT_EQ(MPReqHndlLiveCount(), reqLive);
        EXPECT_EQ(MPReqCryptHndlLiveCount(), cryptLive);
    }
};

// A raw UDP socket that plays the other end of a session by hand.
struct RawPeer {
    int sock = -1;
    MPInetAddr addr{}, kitAddr{};
    RawPeer() { sock = raw_socket(SOCK_DGRAM, &addr); }
    ~RawPeer() { close(sock); }
    uint16_t port() const { return ntohs(addr.port); }
    // The next datagram, learning the sender's address; empty after `ms`.
    Bytes recv(int ms = 5000)
    {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return {};
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return {};
        kitAddr = MPInetAddr{from.sin_family, from.sin_port, from.sin_addr.s_addr};
        return Bytes(buf, buf + n);
    }
    // The next datagram whose control code (bytes 4-5 of a sid-0 control header) is `code`.
    Bytes recv_code(uint16_t code, int ms = 5000)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            int left = ms - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0).count());
            if (left <= 0)
                return {};
            Bytes b = recv(left);
            if (b.size() >= 6 && (b[0] & 0xf0) == 0xe0 && (uint16_t(b[4]) << 8 | b[5]) == code)
                return b;
        }
    }
    void send(const Bytes& b) { ASSERT_EQ(send_to(sock, b.data(), b.size(), kitAddr), ssize_t(b.size())); }
};

// ---- request tests: hand-built data messages and a raw peer on either end ----

// A kind B data message (sid below 16, length below 512, code below 256): the 32-bit header
// 10 | sid 4 | seq 16 | len 9 | resp 1, the code byte, the data and the 2-byte trailer (the
// sequence's low 16 bits unless `trailer` is given).
inline Bytes data_b(uint32_t sid, uint32_t seq, bool resp, uint32_t code, const Bytes& data, int trailer = -1)
{
    const uint32_t w = 0x80000000u | sid << 26 | (seq & 0xffff) << 10 | uint32_t(data.size()) << 1 | (resp ? 1 : 0);
    Bytes m;
    put_be32(m, w);
    m.push_back(uint8_t(code));
    m.insert(m.end(), data.begin(), data.end());
    const uint32_t t = trailer >= 0 ? uint32_t(trailer) : seq & 0xffff;
    m.push_back(uint8_t(t >> 8));
    m.push_back(uint8_t(t));
    return m;
}

// The sequence field of a kind B message (0xffffffff for another kind).
inline uint32_t data_b_seq(const Bytes& m)
{
    if (m.size() < 7 || (m[0] & 0xc0) != 0x80)
        return 0xffffffffu;
    return uint32_t(m[0] & 3) << 14 | uint32_t(m[1]) << 6 | m[2] >> 2;
}

// An active UDP kit session to a raw peer that answers the connect by hand; no heartbeats.
inline MPSessHndl open_to_raw_peer(RawPeer& server, Inbox* in)
{
    std::atomic<MPSessHndl> s{nullptr};
    const TLADDR remote = tl_addr("udp", server.port());
    std::thread t([&] {
        s = MPSessOpenEx(0, nullptr, &remote, Inbox::handler, in, MP_SOPT_HB_TX, intptr_t(0), MP_SOPT_HB_RX,
                         intptr_t(0), 0xffffffffu);
    });
    Bytes c = server.recv_code(MPCTL_CONNECT);
    if (c.size() == 32)
        server.send(control0(MPCTL_CONNECT_ACK, {102, get_be32(c, 10), 0x7fffffff, 0x7fffffff, 0, 0}));
    t.join();
    // On a loaded machine the connect may have gone again before the ack came: those copies are
    // no part of what the test reads next (and nothing else goes before the open returns).
    for (Bytes b = server.recv(0); !b.empty(); b = server.recv(0))
        EXPECT_TRUE(b.size() >= 6 && b[0] == 0xe0 && (b[4] << 8 | b[5]) == MPCTL_CONNECT)
            << "a datagram other than the connect before the open returned";
    return s;
}

// Response callbacks as they came: status, data, and whether the data pointer was NULL.
struct RespLog {
    struct Got {
        MPSessHndl sess;
        uint32_t status;
        Bytes data;
        bool null;
    };
    std::mutex m;
    std::vector<Got> got;
    static void cb(MPSessHndl s, uint32_t status, const void* data, uint32_t len, void* arg)
    {
        RespLog* l = static_cast<RespLog*>(arg);
        const uint8_t* d = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> g(l->m);
        l->got.push_back({s, status, d != nullptr ? Bytes(d, d + len) : Bytes{}, d == nullptr});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return got.size();
    }
    bool wait(size_t n, int ms = 10000) { return wait_until([&] { return count() >= n; }, ms); }
    Got at(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        return i < got.size() ? got[i] : Got{nullptr, 0xffffffffu, {}, false};
    }
};

inline uint32_t sess_stat(MPSessHndl s, uint32_t word)
{
    uint32_t st[MP_SSTAT_WORDS] = {};
    EXPECT_EQ(MPSessStatGet(s, st), 0);
    return st[word];
}
