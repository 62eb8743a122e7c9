/*
 * Translates between MPHdr and the packed wire headers. KindOf names the kind from byte 0, small
 * tables give the lengths of its parts, and UnpackKind does the field extraction for all the
 * readers. A receiver can size the plain-text part from byte 0, unpack it for len and pad, get the
 * remaining byte count from MPHdrRestLen, and run MPHdrJoinUnpack once the cipher-text part is
 * readable. MPHdrPack goes the other way and tries the kinds from short to long until one holds
 * the values. Failures are reported through MPErrorSet and the return value.
 */
#include "net/kit/mphdr.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "system/bytes.h"

#include <cstring>

namespace {

// The values index the three tables below. KINVALID is 7, one past their end, so it must be turned
// away before a lookup.
enum Kind { KA, KB, KC, KD, KE, KF, KG, KINVALID };

// Packed length, plain-text part length, cipher-text header part length, by kind.
constexpr int kPacked[7] = {4, 5, 8, 6, 10, 8, 12};
// For each kind the plain and cipher parts add up to the packed length, as in 6 + 2 = 8 for kind
// C.
constexpr int kPlain[7] = {3, 4, 6, 6, 8, 8, 10};
constexpr int kCipher[7] = {1, 1, 2, 0, 2, 0, 2};

// The number of leading one bits picks the kind: none is A, one is B, up to six for G. That leaves
// 0xfe and 0xff as invalid, and 0xfe is the mark of a framed piece.
Kind KindOf(uint8_t b0)
{
    if ((b0 & 0x80) == 0x00) return KA;
    if ((b0 & 0xc0) == 0x80) return KB;
    if ((b0 & 0xe0) == 0xc0) return KC;
    if ((b0 & 0xf0) == 0xe0) return KD;
    if ((b0 & 0xf8) == 0xf0) return KE;
    if ((b0 & 0xfc) == 0xf8) return KF;
    if ((b0 & 0xfe) == 0xfc) return KG;
    return KINVALID;
}


// Length function body: one table lookup or the invalid-type report.
int LenOf(const uint8_t* hdr, const int (&table)[7], const char* fn)
{
    Kind k = KindOf(hdr[0]);
    if (k == KINVALID) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(MPL_WARN, "%s: Invalid header type.", fn);
        return -1;
    }
    return table[k];
}

// Reads the fields of kind k. The word at offset 0 always lies in the plain-text part
// (which is at least 3 bytes), but kinds A (3-byte plain part) only reach byte 3 when
// `full`, so kind A reads bytes 0-2 only without it.
void UnpackKind(Kind k, const uint8_t* p, MPHdr* h, bool full)
{
    // Cleared first, so a field the kind does not carry, such as pad in kinds A and B, reads as 0.
    std::memset(h, 0, sizeof *h);
    switch (k) {
    case KA: {
        uint32_t w0 = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | (full ? p[3] : 0);
        h->type = MPHDR_DATA;
        h->sid = (w0 >> 29) & 0x3;
        h->seq = (w0 >> 13) & 0xffff;
        // Four bits hold the length less 16, which gives kind A the range 16 to 31.
        h->len = ((w0 >> 9) & 0xf) + 16;
        h->resp = (w0 >> 8) & 1;
        if (full) h->code = w0 & 0xff;
        break;
    }
    case KB: {
        uint32_t w0 = get_be32(p);
        h->type = MPHDR_DATA;
        h->sid = (w0 >> 26) & 0xf;
        h->seq = (w0 >> 10) & 0xffff;
        h->len = (w0 >> 1) & 0x1ff;
        h->resp = w0 & 1;
        if (full) h->code = p[4];
        break;
    }
    case KC: {
        uint32_t w0 = get_be32(p);
        uint32_t h4 = get_be16(p + 4);
        h->type = MPHDR_DATA;
        h->sid = (w0 >> 18) & 0x7ff;
        h->pad = (w0 >> 16) & 0x3;
        h->seq = w0 & 0xffff;
        h->len = (h4 >> 1) & 0x7fff;
        h->resp = h4 & 1;
        if (full) h->code = get_be16(p + 6);
        break;
    }
    case KD: {
        uint32_t w0 = get_be32(p);
        h->type = MPHDR_CONTROL;
        h->sid = (w0 >> 17) & 0x7ff;
        h->pad = (w0 >> 15) & 0x3;
        h->len = w0 & 0x7fff;
        // Kind D has no cipher part, so these bytes lie in the plain part; the control code is
        // still filled on a full unpack only. Kind F does the same.
        if (full) h->seq = get_be16(p + 4);
        break;
    }
    case KE: {
        uint32_t w0 = get_be32(p);
        uint32_t w1 = get_be32(p + 4);
        h->type = MPHDR_DATA;
        h->sid = (w0 >> 16) & 0x7ff;
        h->seq = w0 & 0xffff;
        h->len = (w1 >> 17) & 0x7fff;
        h->resp = (w1 >> 16) & 1;
        h->pad = (w1 >> 8) & 0xff;
        if (full) h->code = get_be16(p + 8);
        break;
    }
    case KF: {
        uint32_t w0 = get_be32(p);
        uint32_t w1 = get_be32(p + 4);
        h->type = MPHDR_CONTROL;
        h->pad = (w0 >> 22) & 0xf;
        h->sid = (w0 >> 11) & 0x7ff;
        h->len = (w1 >> 17) & 0x7fff;
        if (full) h->seq = w1 & 0xffff;
        break;
    }
    case KG: {
        uint32_t w0 = get_be32(p);
        uint32_t w1 = get_be32(p + 4);
        h->type = MPHDR_DATA;
        h->sid = (w0 >> 12) & 0x7ff;
        h->pad = (w0 >> 3) & 0xff;
        h->resp = (w0 >> 2) & 1;
        h->len = (w1 >> 8) & 0xffffff;
        h->seq = get_be16(p + 8);
        if (full) h->code = get_be16(p + 10);
        break;
    }
    case KINVALID:
        break;
    }
}

int UnpackInvalid()
{
    MPErrorSet(MP_ERR_INVAL);
    MPLOG(MPL_WARN, "MPHdrUnpack: Unsupported Header Type.");
    return 1;
}

// Returns 0 because a successful pack returns the header length, which is at least 4.
int PackFail()
{
    MPErrorSet(MP_ERR_INVAL);
    MPLOG(MPL_ERR, "MPHdrPack: Invalid header values.");
    return 0;
}

} // namespace

int MPHdrPackedLen(const uint8_t* hdr) { return LenOf(hdr, kPacked, "MPHdrPackedLen"); }
int MPPTHdrPackedLen(const uint8_t* hdr) { return LenOf(hdr, kPlain, "MPPTHdrPackedLen"); }
int MPCTHdrPackedLen(const uint8_t* hdr) { return LenOf(hdr, kCipher, "MPCTHdrPackedLen"); }

int MPHdrPadLen(const uint8_t* hdr)
{
    Kind k = KindOf(hdr[0]);
    if (k == KINVALID) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(MPL_WARN, "MPHdrPadLen: Invalid header type.");
        return -1;
    }
    MPHdr h;
    // The pad field lies in the plain part in each kind that has one, so a partial unpack is
    // enough.
    UnpackKind(k, hdr, &h, false);
    return int(h.pad);
}

int MPHdrUnpack(const uint8_t* hdr, MPHdr* out, int full)
{
    Kind k = KindOf(hdr[0]);
    if (k == KINVALID) return UnpackInvalid();
    UnpackKind(k, hdr, out, full != 0);
    return 0;
}

int MPHdrUnpackN(const uint8_t* hdr, size_t avail, MPHdr* out, int full)
{
    // Byte 0 has to be readable before the kind, and with it the needed length, can be known.
    if (avail < 1) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    Kind k = KindOf(hdr[0]);
    if (k == KINVALID) return UnpackInvalid();
    size_t need = size_t(full ? kPacked[k] : kPlain[k]);
    if (avail < need) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(MPL_WARN, "MPHdrUnpack: Truncated header (%zu of %zu bytes).", avail, need);
        return 1;
    }
    UnpackKind(k, hdr, out, full != 0);
    return 0;
}

int MPHdrJoinUnpack(const uint8_t* pthdr, const uint8_t* ct, MPHdr* out)
{
    Kind k = KindOf(pthdr[0]);
    if (k == KINVALID) return UnpackInvalid();
    uint8_t joined[MPHDR_MAX_LEN];
    std::memcpy(joined, pthdr, size_t(kPlain[k]));
    // Kinds D and F have no cipher header part; for them `ct` is not read at all.
    if (kCipher[k] > 0) std::memcpy(joined + kPlain[k], ct, size_t(kCipher[k]));
    UnpackKind(k, joined, out, true);
    return 0;
}

// Kind C with len 98 and pad 2 gives 2 + 98 + 2 + 2 = 104, a multiple of the block factor 8.
long MPHdrRestLen(const uint8_t* hdr, const MPHdr* h)
{
    Kind k = KindOf(hdr[0]);
    if (k == KINVALID) return -1;
    return long(kCipher[k]) + long(h->len) + long(h->pad) + MPHDR_TRAILER_LEN;
}

// For data the pad rounds up the cipher header part (2 bytes), the data and the trailer (2 bytes)
// to whole blocks. With block 8, len 98 gives 8 - 6 = 2; len 100 is already even and still gets a
// full block of 8, so the pad runs from 1 to 8. With block 1 it is 0.
int MPHdrPack(const MPHdr* in, uint8_t* out, int block, uint32_t* pad_out)
{
    // A block factor below 1 has no meaning; refused like values that fit no kind.
    if (block < 1) {
        *pad_out = 0;
        return PackFail();
    }
    const uint32_t b = uint32_t(block);
    if (in->type == MPHDR_DATA) {
        const uint32_t seq = in->seq & 0xffff;
        const uint32_t resp = in->resp ? 1u : 0u;
        // Kinds A and B have no pad field, so they are open to block factor 1 only.
        if (b == 1 && in->sid <= 3 && in->len >= 16 && in->len <= 31 && in->code <= 255) {
            *pad_out = 0;
            put_be32(out, (in->sid << 29) | (seq << 13) | ((in->len - 16) << 9) | (resp << 8) | in->code);
            return 4;
        }
        if (b == 1 && in->sid <= 15 && in->len <= 511 && in->code <= 255) {
            *pad_out = 0;
            put_be32(out, 0x80000000u | (in->sid << 26) | (seq << 10) | (in->len << 1) | resp);
            out[4] = uint8_t(in->code);
            return 5;
        }
        // len mod b is taken first so the sum cannot wrap for any 32-bit len.
        const uint32_t pad = b > 1 ? b - (((in->len % b) + 4) % b) : 0;
        *pad_out = pad;
        // The pad has already been given out here, so *pad_out is set on this failure too. Session
        // id 2047 is refused for data, while control messages accept it.
        if (in->sid > 2046 || in->code > 65535) return PackFail();
        if (pad <= 3 && in->len <= 32767) {
            put_be32(out, 0xc0000000u | (in->sid << 18) | (pad << 16) | seq);
            put_be16(out + 4, uint16_t((in->len << 1) | resp));
            put_be16(out + 6, uint16_t(in->code));
            return 8;
        }
        // Reached when the pad is over the two bits of kind C: len 100 with block 8 has pad 8 and
        // goes out as kind E.
        if (pad <= 255 && in->len <= 32767) {
            put_be32(out, 0xf0000000u | (in->sid << 16) | seq);
            put_be32(out + 4, (in->len << 17) | (resp << 16) | (pad << 8));
            put_be16(out + 8, uint16_t(in->code));
            return 10;
        }
        // Lengths over 15 bits need the 24-bit field of kind G, for example 40000.
        if (pad <= 255 && in->len < (1u << 24)) {
            put_be32(out, 0xfc000000u | (in->sid << 12) | (pad << 3) | (resp << 2));
            put_be32(out + 4, in->len << 8);
            put_be16(out + 8, uint16_t(seq));
            put_be16(out + 10, uint16_t(in->code));
            return 12;
        }
        return PackFail();
    }
    if (in->type == MPHDR_CONTROL) {
        // Control kinds have no cipher header part, so only the 2-byte trailer is added: len 4
        // with block 8 gives pad 2.
        const uint32_t pad = b > 1 ? b - (((in->len % b) + 2) % b) : 0;
        *pad_out = pad;
        // A control code over 16 bits is refused, whereas the data branch cuts its sequence to 16
        // bits.
        if (in->sid > 2047 || in->len > 32767 || in->seq > 65535) return PackFail();
        if (pad <= 3) {
            put_be32(out, 0xe0000000u | (in->sid << 17) | (pad << 15) | in->len);
            put_be16(out + 4, uint16_t(in->seq));
            return 6;
        }
        if (pad <= 15) {
            put_be32(out, 0xf8000000u | (pad << 22) | (in->sid << 11));
            put_be32(out + 4, (in->len << 17) | in->seq);
            return 8;
        }
        return PackFail();
    }
    // Neither data nor control: no kind carries it.
    *pad_out = 0;
    return PackFail();
}
