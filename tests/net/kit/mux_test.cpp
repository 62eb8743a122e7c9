// Mux channels: the receive machine over byte streams split at every offset and over
// datagram sequences, and live muxes on loopback (routing by id, shared muxes and ids,
// failures closing the mux with reason 1, new muxes, connects).
#include "io_helpers.h"

#include "net/kit/mpioinet.h"
#include "net/kit/mpmux.h"

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes fill(size_t n, uint8_t base)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(base + i);
    return b;
}

// Golden headers of the wire reference, each followed by its data and trailer.
const Bytes kMsgA = cat({{0x22, 0x46, 0x88, 0x07}, fill(20, 0x10), {0x12, 0x34}});            // sid 1, len 20
const Bytes kMsgB = cat({{0x94, 0x04, 0x08, 0x0d, 0x33}, fill(6, 0x40), {0x01, 0x02}});        // sid 5, len 6
const Bytes kMsgC = cat({{0xc0, 0x04, 0x00, 0x05, 0x00, 0x14, 0x0a, 0x05}, fill(10, 0x60), {0x00, 0x05}});
const Bytes kMsgD = cat({{0xe0, 0x06, 0x00, 0x18, 0x00, 0x01}, fill(24, 0x80), {0xab, 0xcd}}); // connect, sid 3
const Bytes kHeartbeat = {0xe0, 0x00, 0x00, 0x00, 0x00, 0x04, 0x1f, 0xfb};

struct Got {
    uint32_t type, sid, len, pad;
    Bytes pt, ct;
};

struct Expect {
    uint32_t type, sid, len;
    size_t ptLen;
    const Bytes* msg;
};

// type, sid, len and the plain-text length of each golden message, read off the wire tables.
const Expect kStream[] = {
    {1, 1, 20, 3, &kMsgA}, {1, 5, 6, 4, &kMsgB}, {1, 1, 10, 6, &kMsgC}, {2, 3, 24, 6, &kMsgD}, {2, 0, 0, 6, &kHeartbeat},
};

struct Collector {
    std::vector<Got> got;
    size_t stopAfter = SIZE_MAX;
};

bool collect(void* ctx, const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t ctLen)
{
    Collector* c = static_cast<Collector*>(ctx);
    int ptLen = MPPTHdrPackedLen(pt);
    c->got.push_back(Got{h->type, h->sid, h->len, h->pad, Bytes(pt, pt + ptLen), Bytes(ct, ct + ctLen)});
    return c->got.size() < c->stopAfter;
}

void expect_messages(const std::vector<Got>& got, const Expect* want, size_t n, const std::string& where)
{
    ASSERT_EQ(got.size(), n) << where;
    for (size_t i = 0; i < n; ++i) {
        const Bytes& m = *want[i].msg;
        EXPECT_EQ(got[i].type, want[i].type) << where << " message " << i;
        EXPECT_EQ(got[i].sid, want[i].sid) << where << " message " << i;
        EXPECT_EQ(got[i].len, want[i].len) << where << " message " << i;
        EXPECT_EQ(got[i].pt, Bytes(m.begin(), m.begin() + long(want[i].ptLen))) << where << " message " << i;
        EXPECT_EQ(got[i].ct, Bytes(m.begin() + long(want[i].ptLen), m.end())) << where << " message " << i;
    }
}

Bytes stream_of(const Expect* e, size_t n)
{
    Bytes s;
    for (size_t i = 0; i < n; ++i)
        s.insert(s.end(), e[i].msg->begin(), e[i].msg->end());
    return s;
}

} // namespace

TEST(NetKitMuxRx, StreamSplitAtEveryOffsetDeliversEachMessageOnceInOrder)
{
    const size_t n = std::size(kStream);
    const Bytes s = stream_of(kStream, n);
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        MPMuxRxRec rx{};
        Collector c;
        EXPECT_EQ(MPMuxRxStream(&rx, s.data(), uint32_t(cut), collect, &c), MP_RX_WAIT);
        EXPECT_EQ(MPMuxRxStream(&rx, s.data() + cut, uint32_t(s.size() - cut), collect, &c), MP_RX_WAIT);
        expect_messages(c.got, kStream, n, "cut " + std::to_string(cut));
    }
    // Byte by byte, and seeded random splits into many pieces.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        MPMuxRxRec rx{};
        Collector c;
        size_t pos = 0;
        while (pos < s.size()) {
            size_t step = round == 0 ? 1 : std::uniform_int_distribution<size_t>(0, 9)(rng);
            step = std::min(step, s.size() - pos);
            ASSERT_EQ(MPMuxRxStream(&rx, s.data() + pos, uint32_t(step), collect, &c), MP_RX_WAIT);
            pos += step;
        }
        expect_messages(c.got, kStream, n, "round " + std::to_string(round));
    }
}

TEST(NetKitMuxRx, StreamFailuresAndStop)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        size_t delivered;
    };
    const Case cases[] = {
        {"0xff first byte", {0xff, 0x00, 0x00, 0x00}, MP_RX_BAD_HDRLEN, 0},
        {"0xfe after a good message", cat({kMsgB, {0xfe, 0x01, 0x02}}), MP_RX_BAD_HDRLEN, 1},
        // Kind G naming 0x010000 data bytes: over the receiver's limit.
        {"oversize kind G", {0xfc, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         MP_RX_TOO_LONG, 0},
    };
    for (const Case& k : cases) {
        MPMuxRxRec rx{};
        Collector c;
        EXPECT_EQ(MPMuxRxStream(&rx, k.bytes.data(), uint32_t(k.bytes.size()), collect, &c), k.result) << k.name;
        EXPECT_EQ(c.got.size(), k.delivered) << k.name;
    }
    // A sink that stops after the first message stops the machine there.
    const Bytes s = cat({kMsgA, kMsgB});
    MPMuxRxRec rx{};
    Collector c;
    c.stopAfter = 1;
    EXPECT_EQ(MPMuxRxStream(&rx, s.data(), uint32_t(s.size()), collect, &c), MP_RX_STOPPED);
    EXPECT_EQ(c.got.size(), 1u);
}

// The framed pieces of a long message, as a UDP channel sends it (net/kit/mpfrag.h).
std::vector<Bytes> framed(const Bytes& msg, uint32_t id)
{
    const uint32_t count = MPFragPieces(msg.size()), crc = MPCrc32c(0, msg.data(), msg.size());
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes d(MP_FRAG_HDR);
        MPFragHdrPut(d.data(), i, count, id, crc);
        const size_t from = size_t(i) * MP_FRAG_PIECE, to = std::min(msg.size(), from + MP_FRAG_PIECE);
        d.insert(d.end(), msg.begin() + long(from), msg.begin() + long(to));
        out.push_back(d);
    }
    return out;
}

TEST(NetKitMuxRx, DatagramsFrameFromTheirOwnBoundaries)
{
    // A kind C request of 980 data bytes (sid 1, seq 5): 8 + 980 + 2 bytes, in two framed pieces.
    const Bytes big = cat({{0xc0, 0x04, 0x00, 0x05, 0x07, 0xa8, 0x00, 0x09}, fill(980, 3), {0x00, 0x05}});
    const std::vector<Bytes> p = framed(big, 7), again = framed(big, 8);
    ASSERT_EQ(p.size(), 2u);
    const Expect eBig{1, 1, 980, 6, &big}, eB{1, 5, 6, 4, &kMsgB}, eA{1, 1, 20, 3, &kMsgA};
    struct Case {
        const char* name;
        std::vector<Bytes> dgrams;
        std::vector<Expect> want;
        MPMuxCounters delta;  // delivered, malformed, unknownId, oversize, lost, trailing, ...
    };
    const Case cases[] = {
        {"whole", {p[0], p[1]}, {eBig}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"small one between the pieces", {p[0], kMsgB, p[1]}, {eB, eBig}, {2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"sent again after a lost piece", {p[0], again[1], again[0]}, {eBig}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"cut by length, unframed", {Bytes(big.begin(), big.begin() + 512), kMsgA}, {eA}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"two small", {kMsgA, kMsgB}, {eA, eB}, {2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"trailing bytes dropped", {cat({kMsgB, {1, 2, 3}}), kMsgA}, {eB, eA}, {2, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"short datagram", {{0x94, 0x04}, kMsgB}, {eB}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"header cut short", {{0xc0, 0x04, 0x00, 0x05}, kMsgA}, {eA}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"short first part", {Bytes(big.begin(), big.begin() + 300), kMsgA}, {eA}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"invalid first byte dropped", {{0xff, 1, 2, 3, 4}, kMsgB}, {eB}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"oversize dropped",
         {{0xfc, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, kMsgB},
         {eB},
         {1, 0, 0, 1, 0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        MPMuxCountersReset();
        MPMuxRxRec rx{};
        MPMuxRxReset(&rx);
        Collector c;
        for (const Bytes& d : k.dgrams)
            EXPECT_EQ(MPMuxRxDgram(&rx, d.data(), uint32_t(d.size()), collect, &c), MP_RX_WAIT) << k.name;
        expect_messages(c.got, k.want.data(), k.want.size(), k.name);
        MPMuxCounters got;
        MPMuxCountersGet(&got);
        EXPECT_EQ(got.delivered, k.delta.delivered) << k.name;
        EXPECT_EQ(got.malformed, k.delta.malformed) << k.name;
        EXPECT_EQ(got.oversize, k.delta.oversize) << k.name;
        EXPECT_EQ(got.lost, k.delta.lost) << k.name;
        EXPECT_EQ(got.trailing, k.delta.trailing) << k.name;
    }
}

// ---- live muxes on loopback ----

namespace {

struct Record {
    std::mutex m;
    std::vector<std::pair<MPSessHndl, Got>> data, control, connects;
    std::vector<std::pair<MPSessHndl, uint32_t>> closes;
    std::vector<MPSessHndl> clones;
};
Record* g_rec = nullptr;

Got got_of(const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t n)
{
    return Got{h->type, h->sid, h->len, h->pad, Bytes(pt, pt + MPPTHdrPackedLen(pt)), Bytes(ct, ct + n)};
}

// Stand-ins for the session layer: they validate what the mux hands them, as the real
// handlers do, and record it.
void on_data(MPSessHndl s, const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t n)
{
    MPSessHndl held = MPSessHold(s);
    if (held == nullptr)
        return;
    MPSessDataRxStampLocked(held);
    {
        std::lock_guard<std::mutex> g(g_rec->m);
        g_rec->data.emplace_back(held, got_of(h, pt, ct, n));
    }
    MPSessRelease(held);
}

void on_control(MPSessHndl s, const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t n)
{
    std::lock_guard<std::mutex> g(g_rec->m);
    g_rec->control.emplace_back(s, got_of(h, pt, ct, n));
}

uint32_t word(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void on_connect(MPSessHndl s, const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t n)
{
    MPSessHndl held = MPSessHold(s);
    if (held == nullptr)
        return;
    MPSessLock(held);
    held->connId = word(ct + 4);
    held->state = MP_SESS_OPEN;
    MPSessUnlock(held);
    {
        std::lock_guard<std::mutex> g(g_rec->m);
        g_rec->connects.emplace_back(held, got_of(h, pt, ct, n));
    }
    MPSessRelease(held);
}

MPSessHndl make_session(uint32_t kind, int32_t state)
{
    MPSessHndl s = MPSessHndlAlloc(kind);
    s->state = state;
    s->refs = 1;
    s->userRefs = 1;
    MPMutexLock(MPSessGlobalLock());
    MPSessHashAdd(s);
    if (kind == MP_SESS_KIND_ACTIVE)
        MPSessActiveListAdd(s);
    MPMutexUnlock(MPSessGlobalLock());
    return s;
}

MPSessHndl on_clone(MPSessHndl listener)
{
    MPSessHndl s = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_CLONED);
    s->parent = listener;
    std::lock_guard<std::mutex> g(g_rec->m);
    g_rec->clones.push_back(s);
    return s;
}

void on_remote_close(MPSessHndl s, uint32_t reason)
{
    MPSessLock(s);
    s->state = MP_SESS_CLOSED;
    MPSessUnlock(s);
    MPMuxSessRemove(s);
    std::lock_guard<std::mutex> g(g_rec->m);
    g_rec->closes.emplace_back(s, reason);
}

const MPMuxSessOps kOps = {on_data, on_control, on_connect, nullptr, on_clone, on_remote_close};

// Closes a test session the way the session layer does and drops its last reference.
void finish(MPSessHndl s)
{
    MPSessLock(s);
    s->state = MP_SESS_CLOSED;
    MPSessUnlock(s);
    MPMuxSessRemove(s);
    MPSessRelease(s);
}

TLADDR tl(const char* proto, const MPInetAddr& a)
{
    TLADDR t{};
    std::string text = std::string(proto) + "/127.0.0.1/" + std::to_string(ntohs(a.port));
    EXPECT_EQ(MPStrToTlAddr(text.c_str(), &t), 0);
    return t;
}

struct MuxTest : ::testing::Test {
    MPPortRange anyPort{0, 0};
    Record rec;
    void SetUp() override
    {
        g_rec = &rec;
        MPMuxModuleInit();
        MPSessModuleInit();
        MPMuxSessOpsSet(&kOps);
        MPMuxCountersReset();
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_STREAM, MP_TCP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> g(rec.m);
            for (MPSessHndl s : rec.clones)
                if (MPSessIsLive(s))
                    finish(s);
        }
        MPMuxSessOpsSet(nullptr);
        MPSessModuleCleanup();
        MPMuxModuleCleanup();
        MPLogStderrMaskSet(0);
        g_rec = nullptr;
    }
    size_t count(std::vector<std::pair<MPSessHndl, Got>> Record::*list)
    {
        std::lock_guard<std::mutex> g(rec.m);
        return (rec.*list).size();
    }
    size_t closes()
    {
        std::lock_guard<std::mutex> g(rec.m);
        return rec.closes.size();
    }
};

// A raw UDP peer that learns the mux's address from the mux's first datagram.
struct UdpPeer {
    int sock = -1;
    MPInetAddr addr{}, muxAddr{};
    UdpPeer() { sock = raw_socket(SOCK_DGRAM, &addr); }
    ~UdpPeer() { close(sock); }
    bool learn(MPMuxHndl mux)
    {
        const uint8_t hello[] = {0x94, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // any bytes
        if (MPMuxTx(mux, hello, sizeof hello) != int32_t(sizeof hello))
            return false;
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
            return false;
        muxAddr = MPInetAddr{from.sin_family, from.sin_port, from.sin_addr.s_addr};
        return true;
    }
    void send(const Bytes& b) { ASSERT_EQ(send_to(sock, b.data(), b.size(), muxAddr), ssize_t(b.size())); }
};

// Kind B data request to `sid` with `n` data bytes.
Bytes data_to(uint32_t sid, uint32_t n, uint8_t base)
{
    MPHdr h{MPHDR_DATA, sid, n, 0, 9, 0, 0x21};
    uint8_t hdr[MPHDR_MAX_LEN];
    uint32_t pad = 0;
    int len = MPHdrPack(&h, hdr, 1, &pad);
    EXPECT_GT(len, 0);
    return cat({Bytes(hdr, hdr + len), fill(n, base), {0x00, 0x09}});
}

// A connect from `sid` (24 data bytes: version, connection id, sender MP id, listening MP id).
Bytes connect_from(uint32_t sid, uint32_t connId, uint32_t fromMP, uint32_t toMP)
{
    MPHdr h{MPHDR_CONTROL, sid, 24, 0, MPCTL_CONNECT, 0, 0};
    uint8_t hdr[MPHDR_MAX_LEN];
    uint32_t pad = 0;
    int len = MPHdrPack(&h, hdr, 1, &pad);
    EXPECT_GT(len, 0);
    Bytes out(hdr, hdr + len);
    for (uint32_t w : {102u, connId, fromMP, toMP, 10000u, 3u})
        out.insert(out.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    out.insert(out.end(), {0x00, 0x00});  // trailer (the mux does not check it)
    return out;
}

} // namespace

TEST_F(MuxTest, SessionsShareAMuxAndIdsAreNotReused)
{
    UdpPeer peer;
    const TLADDR remote = tl("udp", peer.addr);
    MPSessHndl a = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_ACTIVE);
    MPSessHndl b = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_ACTIVE);
    MPSessHndl c = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_ACTIVE);
    ASSERT_EQ(MPMuxSessAdd(a, nullptr, &remote, 1, nullptr, 0), 0);
    ASSERT_EQ(MPMuxSessAdd(b, nullptr, &remote, 1, nullptr, 0), 0);
    MPMuxHndl mux = a->mux;
    EXPECT_EQ(b->mux, mux);
    EXPECT_EQ(a->localId, 0u);
    EXPECT_EQ(b->localId, 1u);
    MPMuxSessRemove(a);
    EXPECT_EQ(MPMuxStateGet(mux), MP_MUX_OPEN);
    ASSERT_EQ(MPMuxSessAdd(c, nullptr, &remote, 1, nullptr, 0), 0);
    EXPECT_EQ(c->mux, mux);
    EXPECT_EQ(c->localId, 2u);
    // With the create flag clear and no mux to that address, nothing is opened.
    UdpPeer other;
    const TLADDR elsewhere = tl("udp", other.addr);
    MPSessHndl d = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_ACTIVE);
    EXPECT_EQ(MPMuxSessAdd(d, nullptr, &elsewhere, 0, nullptr, 0), 1);
    EXPECT_EQ(d->mux, nullptr);
    finish(b);
    EXPECT_EQ(MPMuxStateGet(mux), MP_MUX_OPEN);
    finish(c);
    EXPECT_EQ(MPMuxStateGet(mux), -1);  // the last session's removal closed it
    finish(a);
    finish(d);
}

TEST_F(MuxTest, DataRoutesByIdAndUnknownIdsAreDropped)
{
    UdpPeer peer;
    const TLADDR remote = tl("udp", peer.addr);
    MPSessHndl a = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
    MPSessHndl b = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
    ASSERT_EQ(MPMuxSessAdd(a, nullptr, &remote, 1, nullptr, 0), 0);
    ASSERT_EQ(MPMuxSessAdd(b, nullptr, &remote, 1, nullptr, 0), 0);
    ASSERT_TRUE(peer.learn(a->mux));
    peer.send(data_to(1, 8, 0x30));
    peer.send(data_to(7, 8, 0x50));  // no session has id 7
    peer.send(data_to(0, 12, 0x70));
    ASSERT_TRUE(wait_until([&] { return count(&Record::data) == 2; }, 5000));
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.data[0].first, b);
        EXPECT_EQ(rec.data[0].second.ct, cat({{0x21}, fill(8, 0x30), {0x00, 0x09}}));
        EXPECT_EQ(rec.data[1].first, a);
        EXPECT_EQ(rec.data[1].second.len, 12u);
    }
    MPMuxCounters c;
    MPMuxCountersGet(&c);
    EXPECT_EQ(c.unknownId, 1u);
    EXPECT_EQ(MPMuxStateGet(a->mux), MP_MUX_OPEN);
    EXPECT_EQ(closes(), 0u);
    finish(a);
    finish(b);
}

TEST_F(MuxTest, InvalidFirstByteClosesAStreamMuxAndIsDroppedOnADatagramMux)
{
    for (const char* proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.closes.clear();
        }
        const bool stream = proto[0] == 't';
        MPInetAddr peerAddr;
        int listener = raw_socket(stream ? SOCK_STREAM : SOCK_DGRAM, &peerAddr);
        ASSERT_GE(listener, 0);
        if (stream) {
            ASSERT_EQ(listen(listener, 1), 0);
        }
        const TLADDR remote = tl(proto, peerAddr);
        MPSessHndl a = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
        MPSessHndl b = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
        ASSERT_EQ(MPMuxSessAdd(a, nullptr, &remote, 1, nullptr, 0), 0);
        ASSERT_EQ(MPMuxSessAdd(b, nullptr, &remote, 1, nullptr, 0), 0);
        MPMuxHndl mux = a->mux;
        int peer = listener;
        MPInetAddr muxAddr{};
        if (stream)
            peer = accept(listener, nullptr, nullptr);
        else {
            const uint8_t hello[] = {0x94, 0, 0, 0, 0, 0, 0};
            ASSERT_EQ(MPMuxTx(mux, hello, sizeof hello), 7);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            uint8_t buf[16];
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            ASSERT_GT(recvfrom(listener, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
            muxAddr = MPInetAddr{from.sin_family, from.sin_port, from.sin_addr.s_addr};
        }
        ASSERT_GE(peer, 0);
        // A good message (split inside its header on the stream), then a header starting 0xff;
        // the mux's address comes from its first datagram.
        const Bytes good = data_to(0, 8, 1);
        const Bytes bad = {0xff, 0x00, 0x00, 0x00};
        if (stream) {
            ASSERT_EQ(::send(peer, good.data(), 2, 0), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // makes a split read likely
            ASSERT_EQ(::send(peer, good.data() + 2, good.size() - 2, 0), ssize_t(good.size() - 2));
            ASSERT_EQ(::send(peer, bad.data(), bad.size(), 0), 4);
        } else {
            // A forged datagram from the peer's address closes nothing: the next message still
            // arrives and both sessions stay.
            ASSERT_EQ(send_to(peer, bad.data(), bad.size(), muxAddr), 4);
            ASSERT_EQ(send_to(peer, good.data(), good.size(), muxAddr), ssize_t(good.size()));
            ASSERT_TRUE(wait_until([&] { return count(&Record::data) == 1; }, 5000));
            EXPECT_EQ(closes(), 0u);
            EXPECT_EQ(MPMuxStateGet(mux), MP_MUX_OPEN);
            close(listener);
            finish(a);
            finish(b);
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return closes() == 2; }, 5000));
        {
            std::lock_guard<std::mutex> g(rec.m);
            EXPECT_EQ(rec.closes[0], std::make_pair(a, 1u));
            EXPECT_EQ(rec.closes[1], std::make_pair(b, 1u));
            EXPECT_EQ(rec.data.back().second.ct, Bytes(good.begin() + 4, good.end()));
        }
        EXPECT_TRUE(wait_until([&] { return MPMuxStateGet(mux) == -1; }, 5000));
        EXPECT_EQ(MPMuxTx(mux, good.data(), uint32_t(good.size())), -1);
        if (stream)
            close(peer);
        close(listener);
        finish(a);
        finish(b);
    }
    MPMuxCounters c;
    MPMuxCountersGet(&c);
    EXPECT_EQ(c.failures, 1u);
    EXPECT_EQ(c.malformed, 1u);
}

TEST_F(MuxTest, AcceptedMuxOpensOnConnectAndClosesOnAnythingElse)
{
    MPInetAddr any;
    int probe = raw_socket(SOCK_DGRAM, &any);  // a free port for the listening mux
    close(probe);
    const TLADDR local = tl("udp", any);
    MPSessHndl listener = make_session(MP_SESS_KIND_PASSIVE, MP_SESS_PASSIVE);
    listener->localMP = 0x1234;
    ASSERT_EQ(MPMuxSessAdd(listener, &local, nullptr, 1, nullptr, 0), 0);

    // A data message as a new peer's first message: its mux is cloned and closed again.
    UdpPeer stray;
    stray.muxAddr = any;
    stray.send(data_to(0, 8, 1));
    ASSERT_TRUE(wait_until([&] {
        MPMuxCounters c;
        MPMuxCountersGet(&c);
        return c.failures == 1;
    }, 5000));
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.clones.size(), 0u);
    }

    // A connect to an MP id nobody listens on is dropped; the mux goes with it.
    stray.send(connect_from(0, 77, 0x99, 0x4321));
    ASSERT_TRUE(wait_until([&] {
        MPMuxCounters c;
        MPMuxCountersGet(&c);
        return c.failures == 2;
    }, 5000));

    // A full first datagram that announces a longer message is no connect either: the new mux
    // does not wait for the rest.
    const Bytes longer = cat({{0xc0, 0x04, 0x00, 0x05, 0x07, 0xd0, 0x00, 0x09}, fill(1000, 3), {0x00, 0x05}});
    stray.send(Bytes(longer.begin(), longer.begin() + UDP_MAX_DGRAM));
    ASSERT_TRUE(wait_until([&] {
        MPMuxCounters c;
        MPMuxCountersGet(&c);
        return c.failures == 3;
    }, 5000));

    // A connect makes a session; a repeated connect reaches the same session.
    UdpPeer client;
    client.muxAddr = any;
    uint32_t clone_id = 0;
    client.send(connect_from(2, 77, 0x99, 0x1234));
    ASSERT_TRUE(wait_until([&] { return count(&Record::connects) == 1; }, 5000));
    client.send(connect_from(2, 77, 0x99, 0x1234));
    ASSERT_TRUE(wait_until([&] { return count(&Record::connects) == 2; }, 5000));
    {
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_EQ(rec.clones.size(), 1u);
        MPSessHndl s = rec.clones[0];
        EXPECT_EQ(rec.connects[0].first, s);
        EXPECT_EQ(rec.connects[1].first, s);
        EXPECT_EQ(s->peerId, 2u);
        EXPECT_LE(s->localId, MP_MUX_MAX_ID);  // a random free id
        clone_id = s->localId;
        EXPECT_EQ(s->localMP, 0x1234u);
        EXPECT_EQ(s->remoteMP, 0x99u);
        EXPECT_EQ(MPMuxStateGet(s->mux), MP_MUX_OPEN);
    }
    // Data for the new session's id now reaches it.
    client.send(data_to(clone_id, 4, 9));
    ASSERT_TRUE(wait_until([&] { return count(&Record::data) == 1; }, 5000));
    finish(listener);
}

TEST_F(MuxTest, TwoThreadsSendAndReceiveWhileTheMuxCloses)
{
    // The I/O thread delivers into the session while this thread and another send on the same
    // mux and the session is held and released from both; then the mux closes under traffic.
    UdpPeer peer;
    const TLADDR remote = tl("udp", peer.addr);
    MPSessHndl a = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
    ASSERT_EQ(MPMuxSessAdd(a, nullptr, &remote, 1, nullptr, 0), 0);
    MPMuxHndl mux = a->mux;
    ASSERT_TRUE(peer.learn(mux));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[600];
        const Bytes msg = data_to(0, 8, 3);
        while (!stop) {
            pollfd p{peer.sock, POLLIN, 0};
            if (poll(&p, 1, 10) == 1 && recv(peer.sock, buf, sizeof buf, MSG_DONTWAIT) > 0)
                send_to(peer.sock, msg.data(), msg.size(), peer.muxAddr);
        }
    });
    auto sender = [&] {
        const Bytes msg = data_to(0, 8, 5);
        for (int i = 0; i < 300; ++i) {
            if (MPSessHndl s = MPSessHold(a); s != nullptr) {
                MPSessTxStampLocked(s);
                MPSessRelease(s);
            }
            if (MPMuxTx(mux, msg.data(), uint32_t(msg.size())) < 0)
                break;
        }
    };
    std::thread other(sender);
    sender();
    other.join();
    ASSERT_TRUE(wait_until([&] { return count(&Record::data) > 0; }, 5000));
    MPMuxClose(mux);
    // The sessions are closed within the call; a receive event that holds the mux at that
    // moment keeps it (state 2, no session, no channel) until the event ends.
    EXPECT_EQ(closes(), 1u);
    const int32_t st = MPMuxStateGet(mux);
    EXPECT_TRUE(st == -1 || st == MP_MUX_CLOSING) << st;
    EXPECT_EQ(MPMuxTx(mux, nullptr, 0), -1);
    EXPECT_TRUE(wait_until([&] { return MPMuxStateGet(mux) == -1; }, 5000));
    stop = true;
    echo.join();
    MPMuxClose(mux);  // closing twice does nothing
    finish(a);
}

TEST_F(MuxTest, ClonesPerListenerAndSessionsPerMuxAreCapped)
{
    MPInetAddr any;
    int probe = raw_socket(SOCK_DGRAM, &any);
    close(probe);
    const TLADDR local = tl("udp", any);
    MPSessHndl listener = make_session(MP_SESS_KIND_PASSIVE, MP_SESS_PASSIVE);
    listener->localMP = 0x1234;
    ASSERT_EQ(MPMuxSessAdd(listener, &local, nullptr, 1, nullptr, 0), 0);
    // One peer past the clone limit: every peer is a new source address.
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (uint32_t i = 0; i <= MP_MUX_MAX_CLONES; ++i) {
        peers.push_back(std::make_unique<UdpPeer>());
        peers.back()->muxAddr = any;
        peers.back()->send(connect_from(0, 1000 + i, 0x99, 0x1234));
        // One at a time, so the refused one is the last.
        ASSERT_TRUE(wait_until([&] {
            MPMuxCounters c;
            MPMuxCountersGet(&c);
            return count(&Record::connects) + c.refused == i + 1;
        }, 5000));
    }
    EXPECT_EQ(count(&Record::connects), MP_MUX_MAX_CLONES);
    // One peer's mux takes sessions from connects up to its own limit.
    for (uint32_t i = 1; i <= MP_MUX_MAX_SESSIONS; ++i)
        peers[0]->send(connect_from(0, 5000 + i, 0x99, 0x1234));
    ASSERT_TRUE(wait_until([&] {
        MPMuxCounters c;
        MPMuxCountersGet(&c);
        return c.refused == 2;
    }, 5000));
    EXPECT_EQ(count(&Record::connects), MP_MUX_MAX_CLONES + MP_MUX_MAX_SESSIONS - 1);
    finish(listener);
}

namespace {
// A control message from `sid` with control code `code` and no data (the mux does not check
// the trailer).
Bytes control_to_mux(uint32_t sid, uint16_t code)
{
    MPHdr h{MPHDR_CONTROL, sid, 0, 0, code, 0, 0};
    uint8_t hdr[MPHDR_MAX_LEN];
    uint32_t pad = 0;
    int len = MPHdrPack(&h, hdr, 1, &pad);
    EXPECT_GT(len, 0);
    return cat({Bytes(hdr, hdr + len), {0x00, 0x00}});
}
} // namespace

TEST_F(MuxTest, ControlMessagesGoByTheIdTheirHeaderNames)
{
    // Two connected sessions whose ids differ at the two ends: local ids 0 and 1 here, peer
    // ids 1 and 0 there. Disconnect and option-set name the receiver's id; heartbeat,
    // option-ack, key-set and key-ack the sender's, which is the receiving session's peer id.
    UdpPeer peer;
    const TLADDR remote = tl("udp", peer.addr);
    MPSessHndl a = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
    MPSessHndl b = make_session(MP_SESS_KIND_ACTIVE, MP_SESS_OPEN);
    ASSERT_EQ(MPMuxSessAdd(a, nullptr, &remote, 1, nullptr, 0), 0);
    ASSERT_EQ(MPMuxSessAdd(b, nullptr, &remote, 1, nullptr, 0), 0);
    ASSERT_EQ(a->localId, 0u);
    ASSERT_EQ(b->localId, 1u);
    for (auto [s, id] : {std::pair{a, 1u}, std::pair{b, 0u}}) {
        MPSessLock(s);
        MPMuxSessPeerIdSet(s, id);
        MPSessUnlock(s);
    }
    ASSERT_TRUE(peer.learn(a->mux));
    const struct {
        uint16_t code;
        uint32_t sid;
        MPSessHndl to;
    } rows[] = {
        {MPCTL_DISCONNECT, 0, a}, {MPCTL_OPTION_SET, 0, a}, {MPCTL_HEARTBEAT, 0, b}, {MPCTL_OPTION_ACK, 0, b},
        {MPCTL_KEY_SET, 0, b},    {MPCTL_KEY_ACK, 0, b},    {MPCTL_DISCONNECT, 1, b}, {MPCTL_OPTION_SET, 1, b},
        {MPCTL_HEARTBEAT, 1, a},  {MPCTL_OPTION_ACK, 1, a}, {MPCTL_KEY_SET, 1, a},    {MPCTL_KEY_ACK, 1, a},
        {9, 1, b},  // a code nobody knows goes by the receiver's id (and is refused there)
    };
    size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "code " << r.code << " sid " << r.sid);
        peer.send(control_to_mux(r.sid, r.code));
        ASSERT_TRUE(wait_until([&] { return count(&Record::control) == n + 1; }, 5000));
        ++n;
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.control.back().first, r.to);
    }
    // A heartbeat from an id no session has as its peer reaches nobody; the disconnect after it
    // shows it was taken.
    peer.send(control_to_mux(5, MPCTL_HEARTBEAT));
    peer.send(control_to_mux(0, MPCTL_DISCONNECT));
    ASSERT_TRUE(wait_until([&] { return count(&Record::control) == n + 1; }, 5000));
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.control.back().first, a);
        const Bytes disconnect = control_to_mux(0, MPCTL_DISCONNECT);
        EXPECT_EQ(rec.control.back().second.pt, Bytes(disconnect.begin(), disconnect.end() - 2));
    }
    finish(a);
    finish(b);
}
