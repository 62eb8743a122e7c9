// Request heaps, message builders, Internet checksum and sequence arithmetic.
#include "net/kit/mperrno.h"
#include "hex_bytes.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_req.h"
#include "net/kit/mprq_seq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A crypt handle of the given key type, freed at the end.
struct Handle {
    // Owned by this struct; tests reach through it to change fields such as the block factor.
    MPReqCryptHndl* h;
    explicit Handle(uint32_t type)
    {
        MPCryptKey k{};
        k.type = type;
        for (int i = 0; i < 16; ++i) k.key[i] = uint8_t(0xa0 + i);
        h = MPReqCryptHndlAlloc(&k);
    }
    ~Handle() { MPReqCryptHndlFree(h); }
};

// Copies the built message before freeing it, so the caller can compare bytes without owning
// anything. The pointer is dead once this returns.
Bytes Take(uint8_t* msg, uint32_t len)
{
    Bytes b(msg, msg + len);
    MPReqMsgFree(msg);
    return b;
}

} // namespace

TEST(NetKitChecksum, KnownValuesAndSplitBuffers)
{
    const Bytes ip = Hex("4500 0073 0000 4000 4011 0000 c0a8 0001 c0a8 00c7");
    // The header's own checksum field is zero here. The words add up to 0x2479c, the carry folds
    // back in as 0x479c + 2 = 0x479e, and the complement is 0xb861.
    EXPECT_EQ(MPInetChecksumBuf(ip.data(), ip.size()), 0xb861);
    const Bytes rfc = Hex("0001 f203 f4f5 f6f7");
    EXPECT_EQ(MPInetChecksumBuf(rfc.data(), rfc.size()), 0x220d);

    // 61 | 62 63 | (empty) as one stream 61 62 63: the odd final byte is padded with zero.
    const uint8_t a[] = {0x61}, bc[] = {0x62, 0x63};
    // The first buffer ends in the middle of a 16-bit word, so 61 must pair with 62 from the next
    // one: 0x6162 + 0x6300 = 0xc462, complement 0x3b9d. Summing each buffer by itself would pad 61
    // with zero and give another result.
    struct iovec parts[3] = {{(void*)a, 1}, {(void*)bc, 2}, {nullptr, 0}};
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(MPInetChecksum(parts, 3), 0x3b9d);
    EXPECT_EQ(MPInetChecksumBuf(abc, 3), 0x3b9d);

    // Every split of a longer stream into three buffers gives the same sum.
    Bytes s(45);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 37 + 11);
    const uint16_t whole = MPInetChecksumBuf(s.data(), s.size());
    // Both bounds include the end, so the 1081 splits cover empty buffers in each position as well
    // as odd and even cuts.
    for (size_t i = 0; i <= s.size(); ++i)
        for (size_t j = i; j <= s.size(); ++j) {
            struct iovec v[3] = {{s.data(), i}, {s.data() + i, j - i}, {s.data() + j, s.size() - j}};
            ASSERT_EQ(MPInetChecksum(v, 3), whole) << i << " " << j;
        }
}

TEST(NetKitSeq, NormalizeTable)
{
    // r is a full 32-bit reference, w the 16 bits from the wire, want the full value chosen for w.
    // A quadrant is 0x4000 values. With r = 0xfffe in quadrant 3, w = 1 in quadrant 0 counts as
    // the next one, giving 0x10001; with r = 0x4001, w = 0x3ffe is one quadrant back and stays
    // 0x3ffe.
    struct { uint32_t r, w, want; } rows[] = {
        {0xfffe, 0x0001, 0x10001},
        {0x4001, 0x3ffe, 0x3ffe},
        {0, 0xfff0, 0xfffffff0},
        {0, 0x0005, 0x0005},
        {0x12345, 0x2345, 0x12345},       // same quadrant
        {0x12345, 0x8000, 0x18000},       // two quadrants ahead
        {0x3fff0, 0x0001, 0x40001},       // next quadrant wraps the 16-bit value
        {0x3fff0, 0xc001, 0x3c001},       // wire quadrant 3 is the reference's own
        {0xffffc000, 0x0002, 0x00000002}, // the 32-bit value wraps too
    };
    for (auto& r : rows) EXPECT_EQ(MPSeqNormalize(r.r, r.w), r.want) << std::hex << r.r << " " << r.w;
}

TEST(NetKitSeq, WindowsOffsetsAndOrder)
{
    // The rows mark the edges of a lopsided window: x may lie from 0x3fff behind r to 0x4000
    // ahead. For r = 0x7fff that admits 0x4000 through 0xbfff and refuses 0x3fff and 0xc000.
    // Differences are taken modulo 2^32, so 0xffffffff is 6 behind 5.
    struct { uint32_t r, x; int in; } win[] = {
        {0, 0x4000, 1}, {0, 0x4001, 0}, {0x4000, 1, 1}, {0x8000, 1, 0}, {0x4000, 0x4000, 1},
        {5, 0xffffffff, 1},  // one before 0 lies in the quadrant before
        {0x4000, 0x8000, 1}, {0x4000, 0x8001, 0}, {0x4000, 0x3fff, 1}, {0x7fff, 0x4000, 1}, {0x7fff, 0x3fff, 0},
        {0x7fff, 0xbfff, 1}, {0x7fff, 0xc000, 0},
    };
    for (auto& w : win) EXPECT_EQ(MPSeqInWindow(w.r, w.x), w.in) << std::hex << w.r << " " << w.x;

    const uint32_t vals[] = {0x4000, 0x4005, 0x3ff0, 0x8001};
    int32_t offs[4];
    ASSERT_EQ(MPSeqOffsets(0x4004, vals, 4, offs), 0);
    EXPECT_EQ(offs[0], -4);
    EXPECT_EQ(offs[1], 1);
    EXPECT_EQ(offs[2], -0x14);
    EXPECT_EQ(offs[3], 0x3ffd);
    // One value outside the window fails the whole call, although the first is fine: 0xc000 is
    // 0x7ffc ahead of 0x4004.
    const uint32_t far[] = {0x4000, 0xc000};
    EXPECT_EQ(MPSeqOffsets(0x4004, far, 2, offs), 1);

    EXPECT_EQ(MPSeqDistance(0x4004, 0x3ff0, 0x4005), 0x15u);
    EXPECT_EQ(MPSeqDistance(0x4004, 0x4005, 0x3ff0), 0x15u);
    // 0x10000 is the answer when a value has no offset. It can't be mistaken for a real distance,
    // since two values in the window are at most 0x7fff apart.
    EXPECT_EQ(MPSeqDistance(0x4004, 0x4005, 0xc000), 0x10000u);

    // The compared values straddle the 16-bit wrap: 0xfffe is 0xe ahead of r and 0x10002 is 0x12
    // ahead, so order follows the offsets and not the low 16 bits.
    const uint32_t r = 0xfff0;
    EXPECT_TRUE(MPSeqAfter(r, 0x10002, 0xfffe));
    EXPECT_FALSE(MPSeqAfter(r, 0xfffe, 0x10002));
    EXPECT_FALSE(MPSeqAfter(r, 7 + r, 7 + r));
    EXPECT_TRUE(MPSeqAtOrAfter(r, 7 + r, 7 + r));
    EXPECT_TRUE(MPSeqPrecedes(r, 0xfffe, 0x10002));
    EXPECT_FALSE(MPSeqPrecedes(r, 0xffff, 0xffff));
    EXPECT_TRUE(MPSeqAtOrBefore(r, 0xffff, 0xffff));
    // Values without offsets compare false and are counted instead of stopping.
    uint64_t before = MPSeqBadCompareCount();
    EXPECT_FALSE(MPSeqAfter(0, 0x8000, 1));
    EXPECT_FALSE(MPSeqAtOrBefore(0, 1, 0x8000));
    EXPECT_EQ(MPSeqBadCompareCount(), before + 2);
}

TEST(NetKitBuild, DataMessagesExactBytes)
{
    Handle plain(MPCRYPT_KEY_PLAIN);
    ASSERT_NE(plain.h, nullptr);
    struct Case {
        const char* what;
        MPHdr h;
        // The trailer takes the low 16 bits: 0x10005 ends the message as 0005.
        uint32_t seq;
        Bytes data;
        Bytes want;
    } cases[] = {
        {"empty B", {MPHDR_DATA, 2, 0, 0, 0x10005, 0, 9}, 0x10005, {}, Hex("88001400 09 | 0005")},
        {"game input", {MPHDR_DATA, 0, 8, 0, 1, 0, 0x7f}, 1, Hex("0102030405060708"),
         Hex("80000410 7f | 0102030405060708 | 0001")},
        {"A", {MPHDR_DATA, 1, 20, 0, 0x1234, 0, 7}, 0x1234, Bytes(20, 0x55),
         Hex("224688 07 | 5555555555555555555555555555555555555555 | 1234")},
        {"records C", {MPHDR_DATA, 0, 4, 0, 5, 0, 0x0103}, 5, Hex("deadbeef"), Hex("c0000005 0008 0103 | deadbeef | 0005")},
    };
    // Reading the first case's header 88001400: the top two bits are 10 for kind B, then sid 2 in
    // four bits, the sequence 5 in sixteen, and in the low ten bits twice the length plus the resp
    // flag, here 0.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* msg = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(MPReqCTMsgAlloc(plain.h, c.seq, &c.h, c.data.data(), &msg, &len), 0);
        EXPECT_EQ(Take(msg, len), c.want);
    }

    // Block factor 8: header E, then data, zero pad to whole blocks, trailer.
    Handle block(MPCRYPT_KEY_BLOCK);
    ASSERT_EQ(MPReqCryptHndlBlockFactor(block.h), 8u);
    MPHdr h{MPHDR_DATA, 1, 4, 0, 0x1234, 1, 0xabcd};
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    const Bytes data = Hex("01020304");
    // The code, data and trailer take 2 + 4 + 2 = 8 bytes, already a whole block, yet the pad is 8
    // - (8 mod 8) = 8: an aligned body gains a full block of zeros.
    ASSERT_EQ(MPReqCTMsgAlloc(block.h, 0x1234, &h, data.data(), &msg, &len), 0);
    EXPECT_EQ(Take(msg, len), Hex("f0011234 00090800 | abcd 01020304 0000000000000000 1234"));
}

TEST(NetKitBuild, ControlMessagesChecksumToZero)
{
    Handle plain(MPCRYPT_KEY_PLAIN);
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    // A control header carries its MPCTL_ code in the field that holds the sequence of a data
    // header.
    MPHdr hb{MPHDR_CONTROL, 0, 0, 0, MPCTL_HEARTBEAT, 0, 0};
    ASSERT_EQ(MPReqCTCntlMsgAlloc(plain.h, 0, &hb, nullptr, &msg, &len), 0);
    Bytes b = Take(msg, len);
    EXPECT_EQ(b, Hex("e0000000 0004 1ffb"));
    // The stored checksum is the complement of the rest (e000 + 0004 = e004, complement 1ffb), so
    // summing the complete message gives ffff, whose complement is 0.
    EXPECT_EQ(MPInetChecksumBuf(b.data(), b.size()), 0);

    const Bytes payload = Hex("00000066 12345678 7fffffff 7fffffff 00002710 00000003");
    MPHdr conn{MPHDR_CONTROL, 0, uint32_t(payload.size()), 0, MPCTL_CONNECT, 0, 0};
    ASSERT_EQ(MPReqCTCntlMsgAlloc(plain.h, 0, &conn, payload.data(), &msg, &len), 0);
    b = Take(msg, len);
    EXPECT_EQ(b, Hex("e0000018 0001 | 00000066 12345678 7fffffff 7fffffff 00002710 00000003 | 8fc1"));
    EXPECT_EQ(MPInetChecksumBuf(b.data(), b.size()), 0);

    // Block factor 8 with a padded F header: still sums to zero and the checks accept it.
    Handle block(MPCRYPT_KEY_BLOCK);
    const Bytes key = Hex("01");
    MPHdr ks{MPHDR_CONTROL, 3, 1, 0, MPCTL_KEY_SET, 0, 0};
    ASSERT_EQ(MPReqCTCntlMsgAlloc(block.h, 77, &ks, key.data(), &msg, &len), 0);
    b = Take(msg, len);
    ASSERT_EQ(b.size(), 8u + 1 + 5 + 2);  // pad 8 - (3 mod 8) = 5: kind F
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Hex("f9401800 00020007"));
    EXPECT_EQ(Bytes(b.begin() + 8, b.end() - 2), Hex("01 0000000000"));
    EXPECT_EQ(MPInetChecksumBuf(b.data(), b.size()), 0);
    uint8_t out[64];
    EXPECT_EQ(MPReqCTCntlMsgCheck(block.h, 77, b.data(), 8, b.data() + 8, b.size() - 8, out, sizeof out), 0);
    // Byte 8 is the single data byte, so this flips a bit in the padding: the checksum covers the
    // pad too.
    b[9] ^= 0x40;
    EXPECT_EQ(MPReqCTCntlMsgCheck(block.h, 77, b.data(), 8, b.data() + 8, b.size() - 8, out, sizeof out), 1);
}

TEST(NetKitBuild, RefusalsLeaveNothingAllocated)
{
    Handle wide(MPCRYPT_KEY_PLAIN);
    // Set by hand on a plain handle to reach pad sizes that its own factor doesn't produce.
    wide.h->blockFactor = 32;  // a pad of more than 16 bytes
    const size_t live = MPReqMsgLiveCount();
    // Non-null and non-zero starting values, so the checks below prove that a refusal clears both
    // outputs.
    uint8_t* msg = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 1;
    MPHdr d{MPHDR_DATA, 0, 0, 0, 0, 0, 0};  // pad 32 - 4 = 28
    MPErrorSet(0);
    EXPECT_EQ(MPReqCTMsgAlloc(wide.h, 0, &d, nullptr, &msg, &len), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_SYSTEM);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(len, 0u);
    MPHdr c{MPHDR_CONTROL, 0, 0, 0, MPCTL_HEARTBEAT, 0, 0};  // pad 30 fits no control kind
    EXPECT_EQ(MPReqCTCntlMsgAlloc(wide.h, 0, &c, nullptr, &msg, &len), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);  // refused by the packer (control pads stop at 15)
    wide.h->blockFactor = 20;  // data pad 20 - 4 = 16 is allowed
    EXPECT_EQ(MPReqCTMsgAlloc(wide.h, 0, &d, nullptr, &msg, &len), 0);
    // The header's 10 bytes include the 2-byte code, which counts towards the padded body along
    // with the 2-byte trailer.
    EXPECT_EQ(len, 10u + 16 + 2);
    MPReqMsgFree(msg);
    wide.h->blockFactor = 21;  // pad 17 is not
    MPErrorSet(0);
    EXPECT_EQ(MPReqCTMsgAlloc(wide.h, 0, &d, nullptr, &msg, &len), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_SYSTEM);
    // Values no kind holds, data missing, no handle.
    MPHdr big{MPHDR_DATA, 2047, 0, 0, 0, 0, 0};
    EXPECT_EQ(MPReqCTMsgAlloc(wide.h, 0, &big, nullptr, &msg, &len), 1);
    // The pad would be 21 - (2 + 4 + 2) = 13, which fits, so the refusal comes from the null data
    // with a length of 4. Null is accepted when the length is 0, as above.
    MPHdr nodata{MPHDR_DATA, 0, 4, 0, 0, 0, 0};
    EXPECT_EQ(MPReqCTMsgAlloc(wide.h, 0, &nodata, nullptr, &msg, &len), 1);
    EXPECT_EQ(MPReqCTMsgAlloc(nullptr, 0, &d, nullptr, &msg, &len), 1);
    EXPECT_EQ(MPReqMsgLiveCount(), live);
}

TEST(NetKitReq, LastReferenceReleasesMessagesAndCryptUse)
{
    ASSERT_EQ(MPReqHeapModuleInit(), 0);
    // Baselines, because the counters are shared by the whole process; the end of the test
    // compares against them.
    const size_t msgs = MPReqMsgLiveCount(), hndls = MPReqHndlLiveCount(), cryp = MPReqCryptHndlLiveCount();
    MPCryptKey k{};
    k.type = MPCRYPT_KEY_PLAIN;
    MPReqCryptHndl* ch = MPReqCryptHndlAlloc(&k);
    ch->state = MPCH_ACTIVE;
    MPReqHndl* r = MPReqHndlAlloc(nullptr, MPREQ_CLIENT);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->refs, 1);
    // The request owns both buffers from here: nothing below frees them directly, and the last
    // reference must.
    r->txMsg = static_cast<uint8_t*>(MPReqMsgAlloc(10));
    r->rxBuf = static_cast<uint8_t*>(MPReqMsgAlloc(20));
    ASSERT_EQ(r->txMsg[9], 0);  // zeroed
    // Registers the request as a user of the handle, which its release gives back. Without this
    // the retiring handle would have no user to wait for.
    MPReqCryptHndlUse(nullptr, ch);
    r->crypt = ch;
    ch->state = MPCH_RETIRING;  // freed once its last user lets go
    MPReqHndlRefIncLocking(r);
    // Two references existed, so the request survives and its pointer comes back. The next call
    // drops the last one and returns null, after which r must not be touched.
    EXPECT_EQ(MPReqHndlRefDec(r), r);
    EXPECT_EQ(MPReqCryptHndlLiveCount(), cryp + 1);
    EXPECT_EQ(MPReqHndlRefDec(r), nullptr);
    EXPECT_EQ(MPReqMsgLiveCount(), msgs);
    EXPECT_EQ(MPReqHndlLiveCount(), hndls);
    EXPECT_EQ(MPReqCryptHndlLiveCount(), cryp);
    MPReqHeapModuleCleanup();
}

TEST(NetKitReq, MessageDumpLine)
{
    const Bytes m = Hex("e0000000 0004 1ffb");
    char line[600];
    mp_msgtrace_format(line, sizeof line, m.data(), uint32_t(m.size()), "closing");
    std::string s = line;
    EXPECT_EQ(s.rfind("closing msg ", 0), 0u) << s;
    // The dump shows the length in brackets, then hex with a dot after each four bytes.
    EXPECT_NE(s.find("[8]: e0000000.00041ffb"), std::string::npos) << s;
    Bytes big(300, 0xab);
    mp_msgtrace_format(line, sizeof line, big.data(), uint32_t(big.size()), "x");
    s = line;
    size_t colon = s.find("]: ");
    ASSERT_NE(colon, std::string::npos);
    // The 300 bytes are cut to 128, which make 32 groups of four: 256 digits and 31 dots, 287
    // characters after the three of "]: ".
    EXPECT_EQ(s.size() - colon - 3, 128u * 2 + 31u);  // 128 bytes, 31 dots
}
