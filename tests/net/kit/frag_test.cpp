// Messages longer than one datagram: the CRC-32C against published check values and its two
// forms against each other, the receiver's handling of pieces (order, duplicates, strays, damage,
// room), and a model of a real link: messages of 1 to 8 datagrams sent by a UDP channel, the
// datagrams lost, duplicated and reordered as a mobile link does, and put together by the mux's
// datagram receiver. Every message it hands on must be, byte for byte, one that was sent.
#include "io_helpers.h"
#include "crc32c_oracle.h"

#include "net/kit/mpfrag.h"
#include "net/kit/mphdr.h"
#include "net/kit/mpmux.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;


TEST(NetKitFrag, Crc32cMatchesPublishedCheckValues)
{
    Bytes zeros(32, 0), ones(32, 0xff), up(32), down(32);
    for (int i = 0; i < 32; ++i) {
        up[size_t(i)] = uint8_t(i);
        down[size_t(i)] = uint8_t(31 - i);
    }
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct Case {
        const char* name;
        const Bytes* data;
        uint32_t crc;
    };
    // The CRC-32C check value, and the iSCSI examples of 32 bytes.
    const Case cases[] = {{"123456789", &digits, 0xe3069283u}, {"32 zeros", &zeros, 0x8a9136aau},
                          {"32 x 0xff", &ones, 0x62a8ab43u},    {"0..31", &up, 0x46dd794eu},
                          {"31..0", &down, 0x113fdb5cu}};
    for (const Case& k : cases) {
        EXPECT_EQ(MPCrc32c(0, k.data->data(), k.data->size()), k.crc) << k.name;
        EXPECT_EQ(MPCrc32cScalar(0, k.data->data(), k.data->size()), k.crc) << k.name;
        EXPECT_EQ(crc32c_bitwise(k.data->data(), k.data->size()), k.crc) << k.name;
    }
}

TEST(NetKitFrag, Crc32cFormsAgreeAtEveryLengthAlignmentAndSplit)
{
    std::mt19937 rng(99);
    Bytes buf(600);
    for (uint8_t& b : buf)
        b = uint8_t(rng());
    for (size_t off = 0; off < 8; ++off)
        for (size_t len = 0; len + off <= 520; ++len) {
            const uint8_t* p = buf.data() + off;
            const uint32_t want = crc32c_bitwise(p, len);
            ASSERT_EQ(MPCrc32c(0, p, len), want) << off << " " << len;
            ASSERT_EQ(MPCrc32cScalar(0, p, len), want) << off << " " << len;
            const size_t cut = len / 3;
            ASSERT_EQ(MPCrc32c(MPCrc32c(0, p, cut), p + cut, len - cut), want) << off << " " << len;
        }
}

// ---- the receiver, datagram by datagram ----

// Framed pieces of `msg` as the layout gives them, written here from the layout, not by the code
// under test.
std::vector<Bytes> pieces_of(const Bytes& msg, uint32_t id, uint32_t crc_override = 0, bool override_crc = false)
{
    const uint32_t crc = override_crc ? crc_override : crc32c_bitwise(msg.data(), msg.size());
    const size_t count = (msg.size() + 499) / 500;
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        Bytes d = {0xfe, uint8_t(i), uint8_t(count), 0,
                   uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                   uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        const size_t from = i * 500, to = std::min(msg.size(), from + 500);
        d.insert(d.end(), msg.begin() + long(from), msg.begin() + long(to));
        out.push_back(d);
    }
    return out;
}

// A kit data request (kind C header: sid 1, code 0x1234, sequence number the serial's low bits) of
// `data` bytes (4 or more): the serial, then `rest`, then the trailer.
Bytes request_of(uint32_t serial, uint32_t data, const uint8_t* rest)
{
    MPHdr h{};
    h.type = 1;
    h.sid = 1;
    h.len = data;
    h.seq = serial & 0xffff;
    h.code = 0x1234;
    uint8_t hdr[MPHDR_MAX_LEN];
    uint32_t pad = 0;
    const int n = MPHdrPack(&h, hdr, 1, &pad);
    Bytes m(size_t(n) + data + 2);
    std::memcpy(m.data(), hdr, size_t(n));
    for (int i = 0; i < 4; ++i)
        m[size_t(n + i)] = uint8_t(serial >> (8 * i));
    std::memcpy(m.data() + n + 4, rest, data - 4);
    m[size_t(n) + data] = uint8_t(h.seq >> 8);
    m[size_t(n) + data + 1] = uint8_t(h.seq);
    return m;
}

// A request whose data after the serial follows from the serial.
Bytes request(uint32_t data, uint32_t serial)
{
    Bytes rest(data - 4);
    for (uint32_t i = 0; i < rest.size(); ++i)
        rest[i] = uint8_t((uint64_t(serial) << 32 | i) * 0x9e3779b97f4a7c15ull >> 56);
    return request_of(serial, data, rest.data());
}

struct Taken {
    std::vector<Bytes> msgs;
};

bool take(void* ctx, const MPHdr*, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    Bytes m(pthdr, pthdr + MPPTHdrPackedLen(pthdr));
    m.insert(m.end(), ct, ct + ctLen);
    static_cast<Taken*>(ctx)->msgs.push_back(m);
    return true;
}

TEST(NetKitFrag, PiecesAreTakenByMessageAndPlaceOnly)
{
    const Bytes a = request(1200, 1), b = request(1200, 2), c = request(700, 3), small = request(40, 4);
    const auto pa = pieces_of(a, 10), pb = pieces_of(b, 11), pc = pieces_of(c, 12);
    ASSERT_EQ(pa.size(), 3u);
    ASSERT_EQ(pc.size(), 2u);
    Bytes damaged = pb[1];
    damaged[100] ^= 0x01;
    Bytes reserved = pa[0];
    reserved[3] = 1;
    Bytes shortPiece = pa[0];
    shortPiece.resize(400);  // a piece before the last that is not full
    Bytes indexPast = pc[0];
    indexPast[1] = 2;  // index 2 of 2
    Bytes countOne = pc[0];
    countOne[2] = 1;
    const auto pbOtherCheck = pieces_of(b, 10, 0x12345678, true);  // b's bytes under a's id, another check
    struct Case {
        const char* name;
        std::vector<Bytes> dgrams;
        std::vector<Bytes> want;
        MPMuxCounters delta;  // delivered, malformed, unknownId, oversize, lost, trailing, nomem, refused,
                              // failures, duplicates, stale, conflicts, badChecks
    };
    const Case cases[] = {
        {"in order", {pa[0], pa[1], pa[2]}, {a}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"reversed", {pa[2], pa[1], pa[0]}, {a}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"interleaved with another and a small one",
         {pa[0], pb[1], small, pb[0], pa[2], pb[2], pa[1]},
         {small, b, a},
         {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"duplicate piece", {pa[0], pa[0], pa[1], pa[2]}, {a}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"late copy after the whole", {pa[0], pa[1], pa[2], pa[1]}, {a}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"same id, another check", {pa[0], pbOtherCheck[1], pa[1], pa[2]}, {a}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"damaged piece", {pb[0], damaged, pb[2]}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"lost piece", {pa[0], pa[2], small}, {small}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"malformed pieces", {reserved, shortPiece, indexPast, countOne, {0xfe, 0, 2}, pc[0], pc[1]}, {c},
         {1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The first 512 bytes of a long message without framing, as the old layout cut it.
        {"raw cut", {Bytes(a.begin(), a.begin() + 512)}, {}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        MPMuxCountersReset();
        MPMuxRxRec rx{};
        MPMuxRxReset(&rx);
        Taken t;
        for (const Bytes& d : k.dgrams)
            EXPECT_EQ(MPMuxRxDgram(&rx, d.data(), uint32_t(d.size()), take, &t), MP_RX_WAIT) << k.name;
        EXPECT_EQ(t.msgs, k.want) << k.name;
        MPMuxCounters got;
        MPMuxCountersGet(&got);
        EXPECT_EQ(got.delivered, k.delta.delivered) << k.name;
        EXPECT_EQ(got.malformed, k.delta.malformed) << k.name;
        EXPECT_EQ(got.lost, k.delta.lost) << k.name;
        EXPECT_EQ(got.duplicates, k.delta.duplicates) << k.name;
        EXPECT_EQ(got.stale, k.delta.stale) << k.name;
        EXPECT_EQ(got.conflicts, k.delta.conflicts) << k.name;
        EXPECT_EQ(got.badChecks, k.delta.badChecks) << k.name;
    }
}

TEST(NetKitFrag, RoomIsBoundedAndTheOldestMessageGivesWay)
{
    MPMuxCountersReset();
    MPMuxRxRec rx{};
    MPMuxRxReset(&rx);
    Taken t;
    // One first piece each of more messages than there are slots: the oldest are given up, and
    // their late pieces start nothing; the newest still complete.
    std::vector<std::vector<Bytes>> msgs;
    for (uint32_t i = 0; i < MP_FRAG_SLOTS + 2; ++i) {
        msgs.push_back(pieces_of(request(900, 100 + i), 500 + i));
        MPMuxRxDgram(&rx, msgs.back()[0].data(), uint32_t(msgs.back()[0].size()), take, &t);
    }
    MPMuxCounters got;
    MPMuxCountersGet(&got);
    EXPECT_EQ(got.lost, 2u);
    MPMuxRxDgram(&rx, msgs[0][1].data(), uint32_t(msgs[0][1].size()), take, &t);
    const auto& last = msgs.back();
    MPMuxRxDgram(&rx, last[1].data(), uint32_t(last[1].size()), take, &t);
    MPMuxCountersGet(&got);
    EXPECT_EQ(got.stale, 1u);
    ASSERT_EQ(t.msgs.size(), 1u);
    EXPECT_EQ(t.msgs[0], request(900, 100 + MP_FRAG_SLOTS + 1));
    // Large messages are held within the byte budget: four of the longest at most.
    MPMuxCountersReset();
    for (uint32_t i = 0; i < 6; ++i) {
        const auto p = pieces_of(request(60000, 300 + i), 900 + i);
        MPMuxRxDgram(&rx, p[0].data(), uint32_t(p[0].size()), take, &t);
    }
    MPMuxCountersGet(&got);
    EXPECT_GE(got.lost, 2u);
    uint64_t held = 0;
    for (const MPFragSlot& s : rx.frag.slots)
        held += s.used ? s.buf.size() : 0;
    EXPECT_LE(held, uint64_t(MP_FRAG_RX_BUDGET));
}

// ---- a lossy, duplicating, reordering link ----

// The model's messages: kit data requests (kind C header: sid 1, code 0x1234) whose data is the
// message's serial, then a slice of a random pool that starts at a place of its own, so any piece
// of another message put in its place changes its bytes.
struct ModelMessages {
    static constexpr uint32_t kPool = 65521;  // prime: slices of nearby serials never coincide
    Bytes pool;
    std::vector<uint32_t> dataLen;
    explicit ModelMessages(uint32_t total) : pool(kPool + 8192), dataLen(total)
    {
        std::mt19937_64 g(0x706f6f6c);
        for (uint8_t& b : pool)
            b = uint8_t(g());
    }
    const uint8_t* slice(uint32_t serial) const { return pool.data() + (uint64_t(serial) * 4099) % kPool; }
    Bytes build(uint32_t serial) const { return request_of(serial, dataLen[serial], slice(serial)); }
};

struct ModelCheck {
    const ModelMessages* msgs;
    std::vector<uint8_t> handed;  // times each message was handed on
    uint64_t wrong = 0;
    std::string first;
};

// The sink: the message handed on must be the one its serial names, byte for byte.
bool model_verify(void* ctx, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    ModelCheck& c = *static_cast<ModelCheck*>(ctx);
    const ModelMessages& m = *c.msgs;
    const int pt = MPPTHdrPackedLen(pthdr);
    // The serial leads the data, after the kind C header's 2-byte code.
    const uint32_t serial = ctLen >= 6 ? uint32_t(ct[2]) | uint32_t(ct[3]) << 8 | uint32_t(ct[4]) << 16 |
                                             uint32_t(ct[5]) << 24
                                       : UINT32_MAX;
    bool ok = pt == 6 && h->type == 1 && serial < m.dataLen.size();
    if (ok) {
        const uint32_t data = m.dataLen[serial];
        ok = ctLen == data + 4 && h->len == data && h->seq == (serial & 0xffff) && pthdr[0] == 0xc0 &&
             ct[0] == 0x12 && ct[1] == 0x34 && std::memcmp(ct + 6, m.slice(serial), data - 4) == 0 &&
             ct[data + 2] == uint8_t(h->seq >> 8) && ct[data + 3] == uint8_t(h->seq);
    }
    if (!ok) {
        if (c.wrong++ == 0)
            c.first = "a message that was never sent: " + std::to_string(ctLen) + " bytes, seq " + std::to_string(h->seq);
        return true;
    }
    c.handed[serial]++;
    return true;
}

using FragLink = IoFixture;

// Messages of 1 to 8 datagrams go out through a UDP channel to a raw socket; the datagrams that
// arrive are lost (20%), duplicated (5%) and reordered (each delayed by up to 24 places, as
// jitter does) before the mux's datagram receiver takes them. Every message handed on must be
// one that was sent, byte for byte; a message in pieces is handed on at most once.
// MD_FRAG_MESSAGES sets the number of messages.
TEST_F(FragLink, MessagesThroughLossDuplicationAndReorderingArriveWholeOrNotAtAll)
{
    const char* env = std::getenv("MD_FRAG_MESSAGES");
    const uint32_t total = env && *env ? uint32_t(std::strtoul(env, nullptr, 10)) : 1000000;
    MPInetAddr peer;
    const int r = raw_socket(SOCK_DGRAM, &peer);
    ASSERT_GE(r, 0);
    MPIOHndl ch = MPIOOpen(1, MP_IO_DGRAM, nullptr, &peer, nullptr, nullptr, 0, nullptr, 0);
    ASSERT_NE(ch, nullptr);

    ModelMessages msgs(total);
    std::mt19937_64 rng(0x66726167);
    ModelCheck check{&msgs, std::vector<uint8_t>(total), 0, {}};
    MPMuxCountersReset();
    MPMuxRxRec rx{};
    MPMuxRxReset(&rx);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<uint32_t> delay(0, 24);
    // Datagrams on their way: (place they arrive at, order they came in), by earliest.
    struct Arrival {
        uint64_t at, order;
        Bytes d;
        bool operator>(const Arrival& o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    std::priority_queue<Arrival, std::vector<Arrival>, std::greater<Arrival>> inFlight;
    uint64_t place = 0, order = 0;
    uint32_t single = 0;
    uint8_t buf[2048];
    for (uint32_t serial = 0; serial < total; ++serial) {
        // The datagram count is 1 to 8, evenly.
        const uint32_t n = 1 + uint32_t(rng() % 8);
        std::uniform_int_distribution<uint32_t> len(n == 1 ? 14 : (n - 1) * MP_FRAG_PIECE + 1,
                                                    n == 1 ? MP_FRAG_DGRAM : n * MP_FRAG_PIECE);
        msgs.dataLen[serial] = len(rng) - 10;  // less the kind C header and the trailer
        single += n == 1;
        const Bytes m = msgs.build(serial);
        ASSERT_EQ(MPIOTx(ch, m.data(), uint32_t(m.size())), int32_t(m.size()));
        // What arrived, with its faults.
        for (ssize_t got; (got = recv(r, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            ASSERT_LE(size_t(got), size_t(MP_FRAG_DGRAM));
            ++place;
            if (unit(rng) < 0.20)
                continue;
            const int copies = unit(rng) < 0.05 ? 2 : 1;
            for (int k = 0; k < copies; ++k)
                inFlight.push({place + delay(rng), order++, Bytes(buf, buf + got)});
        }
        // Those whose time came.
        while (!inFlight.empty() && inFlight.top().at <= place) {
            const Bytes& d = inFlight.top().d;
            MPMuxRxDgram(&rx, d.data(), uint32_t(d.size()), model_verify, &check);
            inFlight.pop();
        }
    }
    for (; !inFlight.empty(); inFlight.pop())
        MPMuxRxDgram(&rx, inFlight.top().d.data(), uint32_t(inFlight.top().d.size()), model_verify, &check);
    MPIOClose(ch);
    close(r);

    uint64_t handed = 0, twice = 0;
    for (uint32_t s = 0; s < total; ++s) {
        handed += check.handed[s] != 0;
        // A message in one datagram arrives twice when its datagram was duplicated; one in pieces
        // is handed on once.
        if (check.handed[s] > 1 && msgs.dataLen[s] + 10 > MP_FRAG_DGRAM)
            ++twice;
    }
    MPMuxCounters c;
    MPMuxCountersGet(&c);
    EXPECT_EQ(check.wrong, 0u) << check.first;
    EXPECT_EQ(twice, 0u);
    // At 20% loss a message of n datagrams comes whole with a chance of 0.8^n: about 43% of them.
    EXPECT_GT(handed, uint64_t(total) * 38 / 100);
    EXPECT_EQ(c.badChecks, 0u);
    std::printf("%u messages (%u in one datagram): %llu handed on whole; pieces: %u duplicates, %u stale, %u "
                "messages given up for room\n",
                total, single, static_cast<unsigned long long>(handed), c.duplicates, c.stale, c.lost);
}

} // namespace
