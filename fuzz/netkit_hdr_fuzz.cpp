// Fuzz target: the wire header unpacker and length functions, a pack -> unpack round trip,
// and delimiting messages in a byte stream with the length functions alone.
#include "net/kit/mphdr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool Same(const MPHdr& a, const MPHdr& b)
{
    return a.type == b.type && a.sid == b.sid && a.len == b.len && a.pad == b.pad && a.seq == b.seq &&
           a.resp == b.resp && a.code == b.code;
}

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

uint32_t Word(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // Exact-size copy so the sanitizer sees any read past the input.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t* p = buf.data();

    int packed = MPHdrPackedLen(p);
    int plain = MPPTHdrPackedLen(p);
    int cipher = MPCTHdrPackedLen(p);
    Check((packed < 0) == (plain < 0) && (plain < 0) == (cipher < 0));
    if (packed > 0) Check(packed == plain + cipher && plain >= MPHDR_MIN_PT_LEN && packed <= MPHDR_MAX_LEN);

    MPHdr pt{}, full{};
    int rpt = MPHdrUnpackN(p, size, &pt, 0);
    int rfull = MPHdrUnpackN(p, size, &full, 1);
    if (packed < 0) Check(rpt == 1 && rfull == 1);
    if (packed > 0) {
        Check((rpt == 0) == (size >= size_t(plain)));
        Check((rfull == 0) == (size >= size_t(packed)));
    }
    if (rpt == 0) Check(MPHdrPadLen(p) == int(pt.pad));
    if (rfull == 0) {
        MPHdr joined{};
        Check(MPHdrJoinUnpack(p, p + plain, &joined) == 0 && Same(joined, full));
        Check(full.type == pt.type && full.sid == pt.sid && full.len == pt.len && full.pad == pt.pad);
        // Re-pack what was read: a header without pad packs again (perhaps as a smaller kind)
        // and reads back the same, unless it is a data header with the one id no data kind takes.
        if (full.pad == 0 && !(full.type == MPHDR_DATA && full.sid == 2047)) {
            uint8_t out[MPHDR_MAX_LEN];
            uint32_t pad = 1;
            int n = MPHdrPack(&full, out, 1, &pad);
            Check(n > 0 && pad == 0);
            MPHdr again{};
            Check(MPHdrUnpack(out, &again, 1) == 0 && Same(again, full) && MPHdrPackedLen(out) == n);
        }
    }

    // Header values from the input: whatever packs must read back exactly.
    if (size >= 24) {
        MPHdr h{};
        h.type = (p[0] & 1) ? MPHDR_CONTROL : MPHDR_DATA;
        h.sid = Word(p + 4) & 0xfff;
        h.len = Word(p + 8) >> (p[1] & 7) * 3;
        h.seq = Word(p + 12) >> (h.type == MPHDR_CONTROL ? (p[2] & 15) : 0);
        h.resp = p[3] & 1;
        h.code = Word(p + 16) >> (p[2] >> 4);
        int block = (p[20] & 1) ? 8 : 1;
        uint8_t out[MPHDR_MAX_LEN];
        uint32_t pad = 0;
        int n = MPHdrPack(&h, out, block, &pad);
        if (n > 0) {
            MPHdr want = h;
            want.pad = pad;
            if (h.type == MPHDR_DATA) want.seq &= 0xffff;
            else want.resp = want.code = 0;
            MPHdr got{};
            Check(MPHdrUnpack(out, &got, 1) == 0 && Same(got, want) && MPHdrPackedLen(out) == n);
        }
    }

    // Delimit the input as a byte stream of messages.
    size_t pos = 0;
    while (size - pos >= MPHDR_MIN_PT_LEN) {
        int ptl = MPPTHdrPackedLen(p + pos);
        if (ptl < 0 || size - pos < size_t(ptl)) break;
        MPHdr h{};
        if (MPHdrUnpackN(p + pos, size - pos, &h, 0) != 0) break;
        long rest = MPHdrRestLen(p + pos, &h);
        Check(rest >= 2);
        if (size_t(rest) > size - pos - size_t(ptl)) break;
        pos += size_t(ptl) + size_t(rest);
    }
    return 0;
}
