// AVX2/BMI2/LZCNT and AVX-512 (VBMI2) kernels of the zero-byte packer, chosen at run time by
// pack/zeropack.cpp. Only the functions below carry the target attributes; the rest of the build
// stays baseline x86-64.
//
// The AVX2 kernels run a fast loop that stores whole words (8 to 64 bytes) reaching past the exact
// output and stops while those spare bytes are still certain to be overwritten by later output,
// then finish byte by byte exactly as the scalar kernel does; the AVX-512 one stores under masks.
// So results, return values and every byte of the buffer match the scalar kernel, and nothing is
// written at or beyond the capacity.
#if defined(__x86_64__) || defined(__i386__)

#include "pack/zeropack.h"

#include <immintrin.h>

#include <cstring>

int64_t zero_pack_avx2(uint8_t* buffer, size_t length, size_t capacity);
int64_t zero_unpack_avx2(uint8_t* buffer, size_t packed_length, size_t capacity);
int64_t zero_pack_avx512(uint8_t* buffer, size_t length, size_t capacity);

#define MD_ZP_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define MD_ZP_TARGET512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,lzcnt,popcnt")))

namespace {

// For the non-zero mask m of 8 input bytes (bit j: byte j), the packed group as a 64-bit word,
// first bit at the top: keep selects the input bits that go into it (for a full group the first
// seven bytes; its last byte is the ninth packed byte), mark holds the 1 bits that open the
// non-zero bytes, dep the bit positions of their data bits; len is the packed length in bytes.
struct alignas(32) GroupCode {
    uint64_t keep;
    uint64_t dep;
    uint64_t mark;
    uint64_t len;
};

struct Tables {
    GroupCode code[256];
};

constexpr Tables make_tables()
{
    Tables t{};
    for (int m = 0; m < 256; ++m) {
        uint64_t keep = 0;
        uint64_t dep = 0;
        uint64_t mark = 0;
        int at = 0;
        for (int j = 0; j < 8; ++j) {
            if ((m >> j & 1) == 0) {
                at += 1;
                continue;
            }
            mark |= uint64_t(1) << (63 - at);
            if (at <= 55) {
                keep |= uint64_t(0xFF) << (56 - 8 * j);
                dep |= uint64_t(0xFF) << (55 - at);
            }
            at += 9;
        }
        t.code[m] = {keep, dep, mark, uint64_t(1 + __builtin_popcount(unsigned(m)))};
    }
    return t;
}

constexpr Tables kTables = make_tables();
// A full group: the first 64 of its 72 packed bits.
static_assert(kTables.code[0xFF].mark == 0x8040201008040201ull && kTables.code[0xFF].dep == ~0x8040201008040201ull
              && kTables.code[0xFF].keep == ~uint64_t(0xFF));

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Packs a group of 8 (first byte on top) at `at` and returns its length; `code` is the byte
// offset of its entry in kTables.code (32 times the mask of its non-zero bytes). A group packs to
// 1 + popcount(mask) whole bytes, so every group starts on a byte. Stores 8 bytes (16 for a full
// group) whose bytes past the group's are zeros.
MD_ZP_TARGET inline size_t put_group(uint8_t* at, uint64_t y, size_t code)
{
    static_assert(sizeof(GroupCode) == 32);
    const auto& c = *reinterpret_cast<const GroupCode*>(reinterpret_cast<const char*>(kTables.code) + code);
    store64(at, __builtin_bswap64(_pdep_u64(_pext_u64(y, c.keep), c.dep) | c.mark));
    if (code == 32 * 0xFF)
        store64(at + 8, y & 0xFF);
    return size_t(c.len);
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
    // i >= copied. Groups of 8 pack to whole bytes, so the fast loop counts bytes.
    size_t copied = length;
    uint8_t* out = buffer;
    const size_t pairs = length / 64;
    size_t blk = 0;
    for (; blk < pairs; ++blk) {
        const size_t at = 64 * blk;
        const uint8_t* from = (at >= copied ? src : buffer) + at;
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
        const uint64_t nz = uint64_t(nonzero_mask(v1)) << 32 | nonzero_mask(v0);
        size_t after = size_t(out - buffer) + 8 + size_t(__builtin_popcountll(nz));
        // The stores end before byte after + 16 (a group's stores start before byte `after` and
        // span 16 bytes at most). The result is at least as long as one bit per byte still
        // to come makes it, and those bytes must lie within it.
        size_t reach = after + 16;
        size_t least = 8 * after + (length - at - 64);
        if (reach > (least >> 3))
            break;
        if (at < copied && reach > at + 64) {
            std::memcpy(src + at, buffer + at, length - at);
            copied = at;
        }
        // Each group of 8 with its first byte on top.
        const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        alignas(32) uint64_t data[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(data), _mm256_shuffle_epi8(v0, rev));
        _mm256_store_si256(reinterpret_cast<__m256i*>(data + 4), _mm256_shuffle_epi8(v1, rev));
        for (int g = 0; g < 8; ++g) {
            const size_t code = size_t(g == 0 ? nz << 5 : nz >> (8 * g - 5)) & (32 * 0xFF);
            out += put_group(out, data[g], code);
        }
    }
    blk *= 2;

    // The rest byte by byte, as the scalar kernel does, from the copy.
    size_t i = 32 * blk;
    if (i < copied)
        std::memcpy(src + i, buffer + i, copied - i);
    const size_t packed = zero_pack_from(src, i, length, buffer, size_t(out - buffer), 0, 0);
    mem_free(&src);
    return int64_t(packed);
}

// The AVX-512 pack kernel. A group of 8 with non-zero bytes c_0..c_{k-1} at positions p_0 < ... <
// p_{k-1} packs to bytes 0..k, c_t's code (its 1 bit, then its bits) starting at bit 8t + p_t:
// byte t gets hi_t = (0x80 >> p_t) | (c_t >> (p_t + 1)) and byte t + 1 gets
// lo_t = (c_t << (7 - p_t)) & 0xFF. With the position p fixed by the byte's place in its group,
// hi and lo of all 64 input bytes come from two vpmultishiftqb; compressing them to the non-zero
// bytes and expanding them to their output bytes gives byte u = lo_{u-1} | hi_u of each group.
// Every byte is stored under a mask, so it writes exactly the scalar kernel's output bytes.
namespace {

// Bit offsets in each group's 64-bit word of byte j's lo (9j - 7, mod 64) and hi (9j + 1).
constexpr uint64_t kLoShift = 0x382F261D140B0239ull;
constexpr uint64_t kHiShift = 0x00372E251C130A01ull;
// The bits of lo and hi (past their own byte's bits the words hold the neighbours'), and the 1 bits.
constexpr uint64_t kLoKeep = 0xFFFEFCF8F0E0C080ull;
constexpr uint64_t kHiKeep = 0x000103070F1F3F7Full;
constexpr uint64_t kHiMark = 0x0102040810204080ull;
// Four groups in 36 bits, 9 each: a head bit, then the group's 8 bytes.
constexpr uint64_t kHeads = 0x0008040201ull;

// vpmultishiftqb; the unmasked intrinsic trips GCC 12's -Wmaybe-uninitialized.
MD_ZP_TARGET512 inline __m512i multishift(__m512i shifts, __m512i v)
{
    return _mm512_maskz_multishift_epi64_epi8(~uint64_t(0), shifts, v);
}

// For the non-zero bits of four groups, their output bytes in 36 bits at most: a 0 bit for each
// group's first byte, a 1 bit for each of its other bytes.
MD_ZP_TARGET512 inline uint64_t later_bytes(uint32_t nz)
{
    const uint64_t spread = _pdep_u64(nz, ~kHeads & 0xFFFFFFFFFull);
    return _pext_u64(spread, spread | kHeads);
}

// Packs the groups whose non-zero bits are `nz` (later_bytes: `later`, `n` output bytes, at
// most 64) to `at`: byte u of a group is lo_{u-1} | hi_u.
MD_ZP_TARGET512 inline void put_groups(uint8_t* at, __m512i lo, __m512i hi, uint64_t nz, uint64_t later, size_t n)
{
    const __m512i l = _mm512_maskz_compress_epi8(nz, lo);
    const __m512i h = _mm512_maskz_compress_epi8(nz, hi);
    const __m512i bytes = _mm512_or_si512(_mm512_maskz_expand_epi8(later, l), _mm512_maskz_expand_epi8(later >> 1, h));
    _mm512_mask_storeu_epi8(at, _bzhi_u64(~uint64_t(0), unsigned(n)), bytes);
}

} // namespace

MD_ZP_TARGET512 int64_t zero_pack_avx512(uint8_t* buffer, size_t length, size_t capacity)
{
    const size_t blocks = length / 64;
    if (capacity < zero_pack_bound(length)) {
        size_t bits = 0;
        for (size_t blk = 0; blk < blocks; ++blk) {
            __m512i v = _mm512_loadu_si512(buffer + 64 * blk);
            bits += 64 + 8 * size_t(__builtin_popcountll(_mm512_test_epi8_mask(v, v)));
        }
        for (size_t i = 64 * blocks; i < length; ++i)
            bits += buffer[i] ? 9 : 1;
        if ((bits + 7) / 8 > capacity)
            return -1;
    }
    auto* src = static_cast<uint8_t*>(mem_alloc(length ? length : 1));
    if (!src)
        return -1;

    // Packs in place while a block's output stays below the input not yet read; from the first
    // block where it would not, the rest of the input is read from a copy (src[i] for i >= copied).
    const __m512i lo_shift = _mm512_set1_epi64(int64_t(kLoShift));
    const __m512i hi_shift = _mm512_set1_epi64(int64_t(kHiShift));
    const __m512i lo_keep = _mm512_set1_epi64(int64_t(kLoKeep));
    const __m512i hi_keep = _mm512_set1_epi64(int64_t(kHiKeep));
    const __m512i hi_mark = _mm512_set1_epi64(int64_t(kHiMark));
    size_t copied = length;
    size_t out = 0;
    for (size_t blk = 0; blk < blocks; ++blk) {
        const size_t at = 64 * blk;
        const __m512i v = _mm512_loadu_si512((at >= copied ? src : buffer) + at);
        const uint64_t nz = _mm512_test_epi8_mask(v, v);
        const size_t after = out + 8 + size_t(__builtin_popcountll(nz));
        if (after > at + 64 && at + 64 < copied) {
            std::memcpy(src + at + 64, buffer + at + 64, length - at - 64);
            copied = at + 64;
        }
        const __m512i lo = _mm512_and_si512(multishift(lo_shift, v), lo_keep);
        // (shifted & hi_keep) | hi_mark
        const __m512i hi = _mm512_ternarylogic_epi64(multishift(hi_shift, v), hi_keep, hi_mark, 0xEA);
        // All 8 groups at once when their output fits a vector, else 4 by 4.
        const uint64_t later0 = later_bytes(uint32_t(nz));
        const uint64_t later1 = later_bytes(uint32_t(nz >> 32));
        const size_t n0 = 4 + size_t(__builtin_popcount(uint32_t(nz)));
        const size_t n = after - out;
        if (n <= 64) {
            put_groups(buffer + out, lo, hi, nz, later0 | later1 << n0, n);
        } else {
            put_groups(buffer + out, lo, hi, nz & 0xFFFFFFFFu, later0, n0);
            put_groups(buffer + out + n0, lo, hi, nz & ~uint64_t(0xFFFFFFFFu), later1, n - n0);
        }
        out = after;
    }

    // The rest byte by byte, as the scalar kernel does, from the copy.
    const size_t i = 64 * blocks;
    if (i < copied)
        std::memcpy(src + i, buffer + i, copied - i);
    const size_t packed = zero_pack_from(src, i, length, buffer, out, 0, 0);
    mem_free(&src);
    return int64_t(packed);
}

MD_ZP_TARGET int64_t zero_unpack_avx2(uint8_t* buffer, size_t packed_length, size_t capacity)
{
    auto* src = static_cast<uint8_t*>(mem_alloc(packed_length ? packed_length : 1));
    if (!src)
        return -1;
    if (packed_length)
        std::memcpy(src, buffer, packed_length);

    // Fast loop: codes taken as a run of zero bits of any length and the 1 bit and data bits of a
    // byte, up to four from the first 56 bits of the 64-bit window at bit `pos`. Each stores 64
    // zero bytes and then its byte after its zeros; a run whose byte does not fit in the 56 bits
    // gives only its zeros, and the codes after it nothing. No branch on the bits: how long the
    // runs are does not follow a pattern. The next window is shifted together from the two words
    // at the window's first byte, read while the codes decode, so no read waits on the codes just
    // decoded. It keeps 1024 bits of input and 256 bytes of room ahead, so it never meets the end
    // of either, and every spare byte it stores is overwritten by later output whatever follows.
    const size_t total = 8 * packed_length;
    size_t pos = 0;
    size_t out = 0;
    uint64_t w = total >= 64 ? __builtin_bswap64(load64(src)) : 0;
    const __m256i zeros = _mm256_setzero_si256();
    while (total - pos >= 1024 && capacity - out >= 256) {
        const size_t base = pos >> 3;
        const uint64_t hi = __builtin_bswap64(load64(src + base));
        const uint64_t lo = __builtin_bswap64(load64(src + base + 8));
        unsigned s = unsigned(pos & 7);
        unsigned valid = 56;
        for (int k = 0; k < 4; ++k) {
            const unsigned z = unsigned(_lzcnt_u64(w)); // 64 for no 1 bit
            const bool fit = z + 9 <= valid;
            const unsigned run = z < valid ? z : valid;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(buffer + out), zeros);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(buffer + out + 32), zeros);
            const uint8_t byte = uint8_t((w << (z & 63)) << 1 >> 56);
            buffer[out + run] = fit ? byte : 0;
            const unsigned used = fit ? z + 9 : run;
            out += fit ? z + 1 : run;
            valid -= used;
            s += used;
            w <<= used;
        }
        // At most 7 + 56 bits on, at least 9 (a first code of 48 zeros or more gives them all).
        pos = 8 * base + s;
        w = (hi << s) | ((lo >> 1) >> (63 - s));
    }

    // The rest exactly as the scalar kernel, from bit `pos`.
    const int64_t r = zero_unpack_from(src, packed_length, pos, buffer, out, capacity);
    mem_free(&src);
    return r;
}

#endif
