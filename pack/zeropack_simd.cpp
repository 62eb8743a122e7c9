// AVX2/BMI2 kernels of the zero-byte packer, chosen at run time by pack/zeropack.cpp. Only the
// functions below carry the target attributes; the rest of the build stays baseline x86-64.
//
// Both kernels run a fast loop that stores whole 8- or 16-byte words reaching past the exact
// output and stops while those spare bytes are still certain to be overwritten by later output,
// then finish byte by byte exactly as the scalar kernel does. So results, return values and every byte of the
// buffer match the scalar kernel, and nothing is written at or beyond the capacity.
#if defined(__x86_64__) || defined(__i386__)

#include "pack/zeropack.h"

#include <immintrin.h>

#include <cstring>

int64_t zero_pack_avx2(uint8_t* buffer, size_t length, size_t capacity);
int64_t zero_unpack_avx2(uint8_t* buffer, size_t packed_length, size_t capacity);

#define MD_ZP_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace {

// For the non-zero mask m of 8 input bytes (bit j: byte j), the packed group as a 64-bit word,
// first bit at the top: mark[m] holds the 1 bits that open the non-zero bytes, dep[m] the bit
// positions of their data bits. Valid for masks of up to 7 bits (at most 64 packed bits).
struct Tables {
    uint64_t dep[256];
    uint64_t mark[256];
};

constexpr Tables make_tables()
{
    Tables t{};
    for (int m = 0; m < 256; ++m) {
        uint64_t dep = 0;
        uint64_t mark = 0;
        int at = 0;
        for (int j = 0; j < 8; ++j) {
            if ((m >> j & 1) == 0) {
                at += 1;
                continue;
            }
            if (at <= 55) {
                mark |= uint64_t(1) << (63 - at);
                dep |= uint64_t(0xFF) << (55 - at);
            }
            at += 9;
        }
        t.dep[m] = dep;
        t.mark[m] = mark;
    }
    return t;
}

constexpr Tables kTables = make_tables();

// All eight bytes non-zero: the first 64 of the 72 packed bits.
constexpr uint64_t kFullMark = 0x8040201008040201ull;
constexpr uint64_t kFullDep = ~kFullMark;

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Output bit stream: `bits` written so far; `tail` is the last piece appended, ending at bit 0,
// so its low bits are those of the unfinished byte. Every piece is at least 8 bits long.
struct BitOut {
    uint8_t* buffer;
    size_t bits;
    uint64_t tail;
};

// Appends the top `len` (8..64) bits of `w` (its other bits zero). Writes the 8 bytes at the
// unfinished byte: it, the bytes completed and, past them, zeros. Pieces only depend on each
// other through `bits`, so consecutive ones overlap in the pipeline.
MD_ZP_TARGET inline void put(BitOut& b, uint64_t w, unsigned len)
{
    unsigned n = unsigned(b.bits & 7);
    uint64_t word = ((b.tail << 1) << (63 - n)) | (w >> n);
    store64(b.buffer + (b.bits >> 3), __builtin_bswap64(word));
    b.bits += len;
    b.tail = w >> (64 - len);
}

// Appends the top `len` (16..128) bits of hi:lo (its other bits zero), as put does; `tail` is
// the piece's last 8 or more bits, ending at bit 0.
MD_ZP_TARGET inline void put128(BitOut& b, uint64_t hi, uint64_t lo, unsigned len, uint64_t tail)
{
    unsigned n = unsigned(b.bits & 7);
    uint8_t* at = b.buffer + (b.bits >> 3);
    store64(at, __builtin_bswap64(((b.tail << 1) << (63 - n)) | (hi >> n)));
    store64(at + 8, __builtin_bswap64(((hi << 1) << (63 - n)) | (lo >> n)));
    b.bits += len;
    b.tail = tail;
}

// The packed form of a group of 8 (first byte on top) with at most 7 non-zero bytes.
MD_ZP_TARGET inline uint64_t group(uint64_t data, uint64_t keep, unsigned m)
{
    return _pdep_u64(_pext_u64(data, keep), kTables.dep[m]) | kTables.mark[m];
}

// Packs the 32 bytes of v.
MD_ZP_TARGET inline void pack_block(BitOut& b, __m256i v, uint32_t nonzero)
{
    const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                         7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    // Each group of 8 with its first byte on top, and the mask of its non-zero bytes.
    __m256i r = _mm256_shuffle_epi8(v, rev);
    __m256i nz = _mm256_xor_si256(_mm256_cmpeq_epi8(r, _mm256_setzero_si256()),
                                  _mm256_set1_epi8(-1));
    __m128i rl = _mm256_castsi256_si128(r), rh = _mm256_extracti128_si256(r, 1);
    __m128i nl = _mm256_castsi256_si128(nz), nh = _mm256_extracti128_si256(nz, 1);
    const uint64_t data[4] = {uint64_t(_mm_cvtsi128_si64(rl)), uint64_t(_mm_extract_epi64(rl, 1)),
                              uint64_t(_mm_cvtsi128_si64(rh)), uint64_t(_mm_extract_epi64(rh, 1))};
    const uint64_t keep[4] = {uint64_t(_mm_cvtsi128_si64(nl)), uint64_t(_mm_extract_epi64(nl, 1)),
                              uint64_t(_mm_cvtsi128_si64(nh)), uint64_t(_mm_extract_epi64(nh, 1))};
    unsigned k[4];
    for (int g = 0; g < 4; ++g)
        k[g] = unsigned(__builtin_popcount((nonzero >> (8 * g)) & 0xFF));
    if (k[0] + k[1] <= 6 && k[2] + k[3] <= 6) {
        // Groups 0-1 and 2-3 each fit 64 bits: one 128-bit piece.
        unsigned l0 = 8 + 8 * k[0], l01 = 16 + 8 * (k[0] + k[1]), l2 = 8 + 8 * k[2];
        uint64_t a = group(data[0], keep[0], nonzero & 0xFF)
                     | (group(data[1], keep[1], (nonzero >> 8) & 0xFF) >> l0);
        uint64_t c = group(data[2], keep[2], (nonzero >> 16) & 0xFF)
                     | (group(data[3], keep[3], nonzero >> 24) >> l2);
        unsigned l23 = 16 + 8 * (k[2] + k[3]);
        put128(b, a | ((c >> 1) >> (l01 - 1)), c << (64 - l01), l01 + l23, c >> (64 - l23));
        return;
    }
    for (int g = 0; g < 4; ++g) {
        unsigned m = (nonzero >> (8 * g)) & 0xFF;
        uint64_t y = data[g];
        if (m == 0xFF) {
            put(b, _pdep_u64(y >> 8, kFullDep) | kFullMark, 64);
            put(b, y << 56, 8);
            continue;
        }
        put(b, group(y, keep[g], m), 8 + 8 * k[g]);
    }
}

MD_ZP_TARGET inline uint32_t nonzero_mask(__m256i v)
{
    return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

} // namespace

MD_ZP_TARGET int64_t zero_pack_avx2(uint8_t* buffer, size_t length, size_t capacity)
{
    // With room for the largest result it always fits; else count first, as the scalar kernel.
    const size_t blocks = length / 32;
    if (capacity < zero_pack_bound(length)) {
        size_t bits = 0;
        for (size_t blk = 0; blk < blocks; ++blk) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + 32 * blk));
            bits += 32 + 8 * size_t(__builtin_popcount(nonzero_mask(v)));
        }
        for (size_t i = 32 * blocks; i < length; ++i)
            bits += buffer[i] ? 9 : 1;
        if ((bits + 7) / 8 > capacity)
            return -1;
    }
    auto* src = static_cast<uint8_t*>(mem_alloc(length ? length : 1));
    if (!src)
        return -1;

    // Packs in place while each block's stores stay below the input not yet read; from the first
    // block where they would not, the input is read from a copy. src[i] is input byte i for
    // i >= copied.
    size_t copied = length;
    BitOut b{buffer, 0, 0};
    const size_t pairs = length / 64;
    size_t blk = 0;
    for (; blk < pairs; ++blk) {
        const size_t at = 64 * blk;
        const uint8_t* from = (at >= copied ? src : buffer) + at;
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
        uint32_t nz0 = nonzero_mask(v0);
        uint32_t nz1 = nonzero_mask(v1);
        size_t after = b.bits + 64 + 8 * size_t(__builtin_popcountll(uint64_t(nz1) << 32 | nz0));
        // The stores end before byte (after >> 3) + 16 (a piece's stores start at most at its
        // last byte and span 16 bytes at most). The result is at least as long as one bit per
        // byte still to come makes it, and those bytes must lie within it.
        size_t reach = (after >> 3) + 16;
        size_t least = after + (length - at - 64);
        if (reach > (least >> 3))
            break;
        if (at < copied && reach > at + 64) {
            std::memcpy(src + at, buffer + at, length - at);
            copied = at;
        }
        pack_block(b, v0, nz0);
        pack_block(b, v1, nz1);
    }
    blk *= 2;

    // The rest byte by byte, as the scalar kernel does, from the copy.
    size_t i = 32 * blk;
    if (i < copied)
        std::memcpy(src + i, buffer + i, copied - i);
    // The low (bits & 7) bits of the tail are still pending.
    const size_t out = zero_pack_from(src, i, length, buffer, b.bits >> 3, uint32_t(b.tail), int(b.bits & 7));
    mem_free(&src);
    return int64_t(out);
}

MD_ZP_TARGET int64_t zero_unpack_avx2(uint8_t* buffer, size_t packed_length, size_t capacity)
{
    auto* src = static_cast<uint8_t*>(mem_alloc(packed_length ? packed_length : 1));
    if (!src)
        return -1;
    if (packed_length)
        std::memcpy(src, buffer, packed_length);

    // Fast loop: three codes per 8-byte read, each stored as one 8-byte word (zeros, then the
    // byte). It keeps 192 bits of input and 32 bytes of room ahead, so it never meets the end of
    // either, and every spare byte it stores is overwritten by later output whatever follows.
    const size_t total = 8 * packed_length;
    size_t pos = 0;
    size_t out = 0;
    while (total - pos >= 192 && capacity - out >= 32) {
        uint64_t w = __builtin_bswap64(load64(src + (pos >> 3))) << (pos & 7);
        for (int k = 0; k < 3; ++k) {
            // Leading zeros, at most 8: a run of eight zero bytes, else z zeros and a byte.
            unsigned z = unsigned(__builtin_clzll(w | (uint64_t(1) << 55)));
            bool lit = z < 8;
            uint64_t byte = (w << (z & 7)) << 1 >> 56;
            store64(buffer + out, lit ? byte << (8 * (z & 7)) : 0);
            out += lit ? z + 1 : 8;
            unsigned used = lit ? z + 9 : 8;
            pos += used;
            w <<= used;
        }
    }

    // The rest exactly as the scalar kernel, from bit `pos`.
    const int64_t r = zero_unpack_from(src, packed_length, pos, buffer, out, capacity);
    mem_free(&src);
    return r;
}

#endif
