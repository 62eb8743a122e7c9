// Wire header codec.
#include "net/kit/mperrno.h"
#include "net/kit/mphdr.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

namespace {

// Values follow MPHdr's field order: type, sid, len, pad, seq, resp, code. The pad is left 0
// because MPHdrPack works it out and hands it back through its own output.
MPHdr Data(uint32_t sid, uint32_t seq, uint32_t len, uint32_t resp, uint32_t code)
{
    return MPHdr{MPHDR_DATA, sid, len, 0, seq, resp, code};
}
// A control header has no sequence number, so its control code travels in the seq field and code
// stays 0. The comparisons below depend on this.
MPHdr Ctl(uint32_t sid, uint32_t len, uint32_t ctlcode)
{
    return MPHdr{MPHDR_CONTROL, sid, len, 0, ctlcode, 0, 0};
}

struct Golden {
    const char* what;
    MPHdr h;
    // Block factor given to MPHdrPack. With 1 no padding is added; with 8 the pad rounds the data
    // up to whole blocks.
    int block;
    std::vector<uint8_t> bytes;
    uint32_t pad;
    int plain;  // plain-text part length
};

// The leading one bits of the first byte give the kind, from none for A to six for G. "A request"
// reads bit by bit as 0, sid 01, sixteen bits of seq 0x1234, length 0100, resp 0, then code 07.
// Its length field holds 20 - 16 = 4, so A covers only 16 to 31. In "C padded", 0xc006 is 110,
// eleven bits of sid 1, then pad 10, which is 2.
const Golden kGolden[] = {
    {"A request", Data(1, 0x1234, 20, 0, 7), 1, {0x22, 0x46, 0x88, 0x07}, 0, 3},
    {"B response", Data(5, 0x0102, 6, 1, 0x33), 1, {0x94, 0x04, 0x08, 0x0d, 0x33}, 0, 4},
    {"C request", Data(1, 5, 10, 0, 0x0a05), 1, {0xc0, 0x04, 0x00, 0x05, 0x00, 0x14, 0x0a, 0x05}, 0, 6},
    {"D connect", Ctl(3, 24, MPCTL_CONNECT), 1, {0xe0, 0x06, 0x00, 0x18, 0x00, 0x01}, 0, 6},
    {"D heartbeat", Ctl(0, 0, MPCTL_HEARTBEAT), 1, {0xe0, 0x00, 0x00, 0x00, 0x00, 0x04}, 0, 6},
    {"game input seq 0", Data(0, 0, 8, 0, 0x7f), 1, {0x80, 0x00, 0x00, 0x10, 0x7f}, 0, 4},
    {"game input seq 1", Data(0, 1, 8, 0, 0x7f), 1, {0x80, 0x00, 0x04, 0x10, 0x7f}, 0, 4},
    {"game records", Data(0, 5, 20, 0, 0x0103), 1, {0xc0, 0x00, 0x00, 0x05, 0x00, 0x28, 0x01, 0x03}, 0, 6},
    {"C padded", Data(1, 7, 2, 0, 0x0102), 8, {0xc0, 0x06, 0x00, 0x07, 0x00, 0x04, 0x01, 0x02}, 2, 6},
    {"D padded", Ctl(5, 4, MPCTL_HEARTBEAT), 8, {0xe0, 0x0b, 0x00, 0x04, 0x00, 0x04}, 2, 6},
    {"E block 8", Data(1, 0x1234, 4, 1, 0xabcd), 8,
     {0xf0, 0x01, 0x12, 0x34, 0x00, 0x09, 0x08, 0x00, 0xab, 0xcd}, 8, 8},
    {"F key-set", Ctl(3, 24, MPCTL_KEY_SET), 8, {0xf9, 0x80, 0x18, 0x00, 0x00, 0x30, 0x00, 0x07}, 6, 8},
    {"G long", Data(2, 0xbeef, 40000, 1, 0x1234), 1,
     {0xfc, 0x00, 0x20, 0x04, 0x00, 0x9c, 0x40, 0x00, 0xbe, 0xef, 0x12, 0x34}, 0, 10},
};

void ExpectSame(const MPHdr& a, const MPHdr& b, bool withCode)
{
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.sid, b.sid);
    EXPECT_EQ(a.len, b.len);
    EXPECT_EQ(a.pad, b.pad);
    // Without the code, a control header's seq is left out of the comparison, since it holds the
    // control code that a plain-text unpack leaves at 0.
    if (a.type == MPHDR_DATA || withCode) {
        EXPECT_EQ(a.seq, b.seq);
    }
    EXPECT_EQ(a.resp, b.resp);
    if (withCode) {
        EXPECT_EQ(a.code, b.code);
    }
}

} // namespace

TEST(NetKitHdr, GoldenVectorsPackAndUnpack)
{
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.what);
        uint8_t out[MPHDR_MAX_LEN];
        // 99 is a pad that no vector expects, so an output left unwritten shows up as a mismatch.
        uint32_t pad = 99;
        int n = MPHdrPack(&g.h, out, g.block, &pad);
        ASSERT_EQ(n, int(g.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), g.bytes);
        EXPECT_EQ(pad, g.pad);
        EXPECT_EQ(MPHdrPackedLen(g.bytes.data()), n);
        EXPECT_EQ(MPPTHdrPackedLen(g.bytes.data()), g.plain);
        EXPECT_EQ(MPCTHdrPackedLen(g.bytes.data()), n - g.plain);
        EXPECT_EQ(MPHdrPadLen(g.bytes.data()), int(g.pad));

        MPHdr want = g.h;
        want.pad = g.pad;
        MPHdr got;
        // The last argument asks for the code as well; 0 means success and 1 failure.
        ASSERT_EQ(MPHdrUnpack(g.bytes.data(), &got, 1), 0);
        ExpectSame(got, want, true);
        // Plain-text only: everything but the code / control code, which stay 0.
        MPHdr pt;
        ASSERT_EQ(MPHdrUnpack(g.bytes.data(), &pt, 0), 0);
        ExpectSame(pt, want, false);
        EXPECT_EQ(pt.code, 0u);
        if (g.h.type == MPHDR_CONTROL) {
            EXPECT_EQ(pt.seq, 0u);
        }
        // Split at the plain-text boundary and joined again.
        std::vector<uint8_t> ptpart(g.bytes.begin(), g.bytes.begin() + g.plain);
        // Kinds D and F lie wholly in the plain-text part, so for them this is empty and the join
        // sees only the stray byte added next.
        std::vector<uint8_t> ct(g.bytes.begin() + g.plain, g.bytes.end());
        ct.push_back(0xee);  // bytes after the cipher-text header must not matter
        MPHdr joined;
        ASSERT_EQ(MPHdrJoinUnpack(ptpart.data(), ct.data(), &joined), 0);
        ExpectSame(joined, want, true);
        // What is left after the plain-text part: the rest of the header, the data, the pad and 2
        // more bytes. "E block 8" gives 2 + 4 + 8 + 2 = 16, two whole blocks.
        EXPECT_EQ(MPHdrRestLen(g.bytes.data(), &got), long(n - g.plain) + long(g.h.len) + long(g.pad) + 2);
    }
}

// Each limit is probed on both sides, as the shortest kind that can hold all the fields is
// expected. The pad makes cipher-text header + len + pad + 2 a multiple of the block factor: data
// of length 6 with block 8 has 2 + 6 + 2 = 10, so the pad is 6. That is more than C's two pad bits
// can hold, so E is used.
TEST(NetKitHdr, PackChoiceTable)
{
    struct Case {
        MPHdr h;
        int block;
        int len;  // packed length, 0 = refused
        uint32_t pad;
    } cases[] = {
        {Data(0, 0, 15, 0, 0), 1, 5, 0},         // below 16: B
        {Data(0, 0, 16, 0, 0), 1, 4, 0},         // A
        {Data(0, 0, 31, 0, 255), 1, 4, 0},
        {Data(4, 0, 20, 0, 0), 1, 5, 0},         // sid beyond 2 bits: B
        {Data(0, 0, 32, 0, 7), 1, 5, 0},
        {Data(0, 0, 511, 0, 7), 1, 5, 0},
        {Data(0, 0, 512, 0, 7), 1, 8, 0},        // C
        {Data(16, 0, 0, 0, 0), 1, 8, 0},
        {Data(1, 0, 20, 0, 256), 1, 8, 0},       // code 256 skips A and B
        {Data(0, 0, 32767, 0, 0), 1, 8, 0},
        {Data(0, 0, 32768, 0, 0), 1, 12, 0},     // G
        {Data(0, 0, 0xffffff, 0, 0), 1, 12, 0},
        {Data(0, 0, 0x1000000, 0, 0), 1, 0, 0},  // too long
        {Data(2046, 0, 0, 0, 0), 1, 8, 0},
        {Data(2047, 0, 0, 0, 0), 1, 0, 0},       // data sid 2047 refused
        {Data(0, 0, 0, 0, 65536), 1, 0, 0},
        {Data(0, 0, 4, 0, 0), 8, 10, 8},         // pad 8, E
        {Data(0, 0, 6, 0, 0), 8, 10, 6},
        {Data(0, 0, 1, 0, 0), 8, 8, 3},          // pad 3 still C
        {Data(0, 0, 40004, 0, 0), 8, 12, 8},     // long and padded: G
        {Data(0, 0, 20, 0, 7), 8, 10, 8},        // block 8 never uses A or B; pad 8 > 3: E
        {Ctl(2047, 0, MPCTL_HEARTBEAT), 1, 6, 0},
        {Ctl(2048, 0, MPCTL_HEARTBEAT), 1, 0, 0},
        {Ctl(0, 32768, MPCTL_CONNECT), 1, 0, 0},
        {Ctl(0, 0, 65536), 1, 0, 0},
        {Ctl(0, 24, MPCTL_KEY_SET), 8, 8, 6},
        {Ctl(0, 22, MPCTL_KEY_SET), 8, 8, 8},
        {Ctl(0, 1, MPCTL_KEY_SET), 8, 8, 5},      // pad 8 - 3 = 5 > 3: F
        {Ctl(0, 0, MPCTL_HEARTBEAT), 32, 0, 0},  // pad 30 fits no control kind
        {MPHdr{3, 0, 0, 0, 0, 0, 0}, 1, 0, 0},     // neither data nor control
        {Data(0, 0, 20, 0, 7), 0, 0, 0},          // block factor 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.h.type << " sid " << c.h.sid << " len " << c.h.len
                                        << " code " << c.h.code << " seq " << c.h.seq << " block " << c.block);
        uint8_t out[MPHDR_MAX_LEN];
        uint32_t pad = 99;
        // Cleared so that the error checked after a refusal must come from this call.
        MPErrorSet(0);
        int n = MPHdrPack(&c.h, out, c.block, &pad);
        EXPECT_EQ(n, c.len);
        if (n) {
            EXPECT_EQ(pad, c.pad);
            EXPECT_EQ(MPHdrPackedLen(out), n);
        } else {
            EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
            EXPECT_NE(pad, 99u);  // the pad output is written on failure too
        }
    }
}

TEST(NetKitHdr, LengthFunctionsForEveryFirstByte)
{
    // Indexed by the number of leading one bits, kinds A to G. The difference between the tables
    // is the cipher-text part: 1 byte for A and B, 2 for C, E and G, none for D and F.
    const int packed[7] = {4, 5, 8, 6, 10, 8, 12};
    const int plain[7] = {3, 4, 6, 6, 8, 8, 10};
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        uint8_t hdr[MPHDR_MAX_LEN] = {uint8_t(b)};
        int ones = std::countl_one(uint8_t(b));
        MPErrorSet(0);
        // Only 0xfe and 0xff get here. The length functions report them as MP_ERR_SYSTEM, while
        // unpacking reports MP_ERR_INVAL, hence the second reset of the error below.
        if (ones >= 7) {
            EXPECT_EQ(MPHdrPackedLen(hdr), -1);
            EXPECT_EQ(MPErrorGet(), MP_ERR_SYSTEM);
            EXPECT_EQ(MPPTHdrPackedLen(hdr), -1);
            EXPECT_EQ(MPCTHdrPackedLen(hdr), -1);
            EXPECT_EQ(MPHdrPadLen(hdr), -1);
            MPHdr h;
            MPErrorSet(0);
            EXPECT_EQ(MPHdrUnpack(hdr, &h, 1), 1);
            EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
            EXPECT_EQ(MPHdrUnpackN(hdr, sizeof hdr, &h, 0), 1);
            EXPECT_EQ(MPHdrJoinUnpack(hdr, hdr, &h), 1);
        } else {
            EXPECT_EQ(MPHdrPackedLen(hdr), packed[ones]);
            EXPECT_EQ(MPPTHdrPackedLen(hdr), plain[ones]);
            EXPECT_EQ(MPCTHdrPackedLen(hdr), packed[ones] - plain[ones]);
            EXPECT_EQ(MPErrorGet(), 0u);
        }
    }
}

TEST(NetKitHdr, BoundedUnpackOnEveryPrefix)
{
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.what);
        for (size_t avail = 0; avail <= g.bytes.size(); ++avail) {
            // An exact-size heap copy lets the sanitizer catch any read past `avail`.
            std::vector<uint8_t> prefix(g.bytes.begin(), g.bytes.begin() + avail);
            MPHdr h;
            // Without the code the plain-text part is enough; with it the whole header must be
            // there. For D and F the two limits are the same.
            EXPECT_EQ(MPHdrUnpackN(prefix.data(), avail, &h, 0), avail >= size_t(g.plain) ? 0 : 1) << avail;
            EXPECT_EQ(MPHdrUnpackN(prefix.data(), avail, &h, 1), avail == g.bytes.size() ? 0 : 1) << avail;
            // The kind, and so both lengths, comes from the first byte alone; an empty prefix has
            // none to read.
            if (avail >= 1) {
                EXPECT_EQ(MPHdrPackedLen(prefix.data()), int(g.bytes.size()));
                EXPECT_EQ(MPPTHdrPackedLen(prefix.data()), g.plain);
            }
            // The pad length sits deeper in the header, so it is asked for only once the
            // plain-text part is complete.
            if (avail >= size_t(g.plain)) {
                EXPECT_EQ(MPHdrPadLen(prefix.data()), int(g.pad));
            }
        }
    }
}

TEST(NetKitHdr, MillionRandomRoundTrips)
{
    std::mt19937 rng(20240515);
    auto pick = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(rng); };
    // Small and large limits are mixed so that the narrow kinds A and B turn up often; uniform
    // draws over the full ranges would almost never fit them.
    const uint32_t sidMax[] = {3, 15, 2047};
    const uint32_t lenMax[] = {40, 600, 40000, 0xffffff};
    const uint32_t codeMax[] = {255, 65535};
    int kinds[8] = {};
    int packed = 0;
    for (int i = 0; i < 1000000; ++i) {
        MPHdr h{};
        int block = pick(3) == 0 ? 8 : 1;
        if (pick(3) == 0) {
            h = Ctl(pick(2047), pick(pick(1) ? 64 : 32767), pick(65535));
        } else {
            h = Data(pick(sidMax[pick(2)]), pick(0xffffffffu), pick(lenMax[pick(3)]), pick(1), pick(codeMax[pick(1)]));
        }
        uint8_t out[MPHDR_MAX_LEN];
        uint32_t pad = 0;
        int n = MPHdrPack(&h, out, block, &pad);
        // A refusal is expected now and then, for example for data with sid 2047. The count after
        // the loop makes sure that refusals stay rare.
        if (n == 0) continue;
        ++packed;
        ++kinds[std::countl_one(out[0])];
        ASSERT_EQ(MPHdrPackedLen(out), n);
        MPHdr want = h;
        want.pad = pad;
        // Only the low 16 bits of a data sequence number are sent: 0x12345 comes back as 0x2345.
        // Control codes are already drawn within 16 bits.
        if (h.type == MPHDR_DATA) want.seq &= 0xffff;
        MPHdr got;
        ASSERT_EQ(MPHdrUnpack(out, &got, 1), 0);
        ASSERT_TRUE(got.type == want.type && got.sid == want.sid && got.len == want.len && got.pad == want.pad &&
                    got.seq == want.seq && got.resp == want.resp && got.code == want.code)
            << i;
        // The whole message after the headers is a whole number of blocks when padded.
        if (block == 8) {
            int ct = MPCTHdrPackedLen(out);
            ASSERT_EQ((ct + h.len + pad + 2) % 8, 0u) << i;
            // With block 8 the pad is never 0: when the sum is already a multiple of 8, a whole
            // block of 8 is added.
            ASSERT_GE(pad, 1u);
            ASSERT_LE(pad, 8u);
        }
    }
    EXPECT_GT(packed, 900000);
    // Without this, a kind that the random headers never reached would go untested while the round
    // trips still passed.
    for (int k = 0; k < 7; ++k) EXPECT_GT(kinds[k], 1000) << "kind " << k;
}
