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
