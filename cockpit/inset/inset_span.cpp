// Span routines of the secondary views. The run cutting, the perspective values at the run
// ends, the per-run steps and the depth-cue walk are the main view's (span_run_driver): the
// same arithmetic, search rule (from index 1 at the span's start, then only in the direction
// the first run end fixes) and rounding. What differs is the pixel loop below: a light below
// 0 takes the block's level-0 colour of value 0, and a level of 31 or more takes level 31 with
// the texel's own channel values (the main view draws a fixed colour there); 2x2 pixels store
// their lower row row_half_pitch bytes on; the object routines' depth rows are 128 entries.
// The walker routines test and write a run's depth sixteen entries at a time when the run lies
// in one 16-entry block of the row (same keys and per-pixel results), then draw only the pixels
// that passed; a wholly hidden run draws nothing.
#include "cockpit/inset/inset_span.h"

#include "span/span_run.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint8_t* span_row_address;
uint16_t* span_depth_row;
size_t row_half_pitch;
int32_t span_light_offset;

namespace {

using md::span::SpanCursor;
using md::span::SpanRun;
using md::span::SpanState;

enum class depth_mode { none, write, test };
enum class light_mode { plane, fixed };

// Inputs of one span's pixel loop.
struct pixel_inputs {
    const uint16_t* texture;
    const uint16_t* block;   // [b, g, r][level][value]
    size_t lower;            // 2x2: bytes to the lower surface row
    uint32_t fixed_entry;    // fixed light: level x 32 (+ offset) into each sub-table
    uint16_t* depth_row;     // depth entry of window x 0 (runs by 16-entry blocks)
};

// The colour of texel t at light entry k (level x 32).
inline uint16_t lit(const uint16_t* block, uint32_t k, uint16_t t)
{
    return uint16_t(block[k + (t & 31)] | block[32 * 32 + k + ((t >> 6) & 31)] | block[2 * 32 * 32 + k + (t >> 11)]);
}

// A block's level-0 colour of value 0: what a light below 0 draws.
inline uint16_t dark_of(const uint16_t* block)
{
    return uint16_t(block[0] | block[32 * 32] | block[2 * 32 * 32]);
}

// The colour of texel t: at the fixed entry, or at the plane light l (16.16 level). `Clamp`
// false: the caller has checked the level lies in 0-31. Otherwise a level below 0 draws `dark`,
// and one of 32.0 or more, which would read past the sub-table, is held to 31.
template <light_mode L, bool Clamp>
inline uint16_t pixel_colour(const uint16_t* block, uint16_t dark, uint32_t fixed, uint32_t l, uint16_t t)
{
    if constexpr (L == light_mode::fixed) {
        return lit(block, fixed, t);
    } else if constexpr (!Clamp) {
        return lit(block, (l >> 16) * 32u, t);
    } else {
        const int32_t ls = int32_t(l);
        return ls < 0 ? dark : lit(block, ls >= 0x1F0000 ? 31u * 32u : (uint32_t(ls) >> 16) * 32u, t);
    }
}

template <bool Doubled>
inline void put(uint8_t* frame, uint16_t p, size_t lower)
{
    if constexpr (Doubled) {
        const uint32_t pair = uint32_t(p) | uint32_t(p) << 16;
        std::memcpy(frame, &pair, 4);
        std::memcpy(frame + lower, &pair, 4);
    } else {
        std::memcpy(frame, &p, 2);
    }
}

// One run of n pixels. Every pixel steps u, v, light and depth once, drawn, dark or hidden.
// `Clamp` false: the caller has checked that every plane light level of the run lies in 0-31.
template <int TexBits, bool Doubled, depth_mode D, light_mode L, bool Clamp>
inline void run_pixels(SpanCursor& c, const SpanRun& r, const pixel_inputs& in)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px_bytes = Doubled ? 4 : 2;
    const uint16_t* const block = in.block;
    const uint16_t* const texture = in.texture;
    const uint16_t dark = dark_of(block);
    const size_t lower = in.lower;
    const uint32_t fixed = in.fixed_entry;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl, dz = r.dz, count = r.count;
    uint32_t u = c.u, v = c.v, l = c.l, z = c.z;
    uint8_t* frame = c.frame;
    uint16_t* depth = c.depth;
    for (uint32_t i = 0; i < count; ++i) {
        bool draw = true;
        if constexpr (D != depth_mode::none) {
            const uint16_t z16 = uint16_t(z >> 13);
            if constexpr (D == depth_mode::test)
                draw = z16 < *depth;
            if (draw)
                *depth = z16;
        }
        if (draw) {
            const uint16_t t = texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
            put<Doubled>(frame, pixel_colour<L, Clamp>(block, dark, fixed, l, t), lower);
        }
        frame += px_bytes;
        if constexpr (D != depth_mode::none)
            ++depth;
        u += du;
        v += dv;
        l += dl;
        z += dz;
    }
    c.u = u;
    c.v = v;
    c.l = l;
    c.z = z;
    c.frame = frame;
    c.depth = depth;
}

// Every pixel of a run whose depth is done (or has none) and whose plane light levels all lie
// in 0-31: the pixel loop's values in a shorter loop.
template <int TexBits, bool Doubled, light_mode L>
inline void draw_all(SpanCursor& c, const SpanRun& r, const pixel_inputs& in)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px_bytes = Doubled ? 4 : 2;
    const uint16_t* const block = in.block;
    const uint16_t* const texture = in.texture;
    const size_t lower = in.lower;
    const uint32_t fixed = in.fixed_entry;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl;
    uint32_t u = c.u, v = c.v, l = c.l;
    uint8_t* frame = c.frame;
    uint8_t* const end = frame + px_bytes * r.count;
    for (; frame != end; frame += px_bytes) {
        // ((v >> 16) & mask) << TexBits, with the bits of u below.
        const uint32_t t = texture[((v >> (16 - TexBits)) & (mask << TexBits)) | ((u >> 16) & mask)];
        const uint16_t* const level = block + (L == light_mode::fixed ? fixed : (l >> 16) * 32u);
        const uint32_t p = uint32_t(level[t & 31] | level[32 * 32 + ((t >> 6) & 31)] | level[2 * 32 * 32 + (t >> 11)]);
        if constexpr (Doubled) {
            const uint32_t pair = p * 0x10001u;
            std::memcpy(frame, &pair, 4);
            std::memcpy(frame + lower, &pair, 4);
        } else {
            const uint16_t p16 = uint16_t(p);
            std::memcpy(frame, &p16, 2);
        }
        u += du;
        v += dv;
        l += dl;
    }
    c.u = u;
    c.v = v;
    c.l = l;
    c.frame = frame;
}

// The pixels of a run whose depth is done: those whose bit is set in `drawn` (bit 0 the run's
// first pixel) or, with All, every pixel; u, v and light step over every pixel.
template <int TexBits, bool Doubled, light_mode L, bool Clamp, bool All>
inline void draw_pixels(SpanCursor& c, const SpanRun& r, const pixel_inputs& in, uint32_t drawn)
{
    if constexpr (All && !Clamp) {
        (void)drawn;
        draw_all<TexBits, Doubled, L>(c, r, in);
    } else if constexpr (All) {
        (void)drawn;
        run_pixels<TexBits, Doubled, depth_mode::none, L, Clamp>(c, r, in);
    } else {
        constexpr uint32_t mask = (1u << TexBits) - 1;
        constexpr size_t px_bytes = Doubled ? 4 : 2;
        const uint16_t* const block = in.block;
        const uint16_t* const texture = in.texture;
        const uint16_t dark = dark_of(block);
        const uint32_t du = r.du, dv = r.dv, dl = r.dl;
        uint32_t u = c.u, v = c.v, l = c.l;
        uint8_t* frame = c.frame;
        for (uint32_t i = 0; i < r.count; ++i) {
            if (drawn >> i & 1) {
                const uint16_t t = texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
                put<Doubled>(frame, pixel_colour<L, Clamp>(block, dark, in.fixed_entry, l, t), in.lower);
            }
            frame += px_bytes;
            u += du;
            v += dv;
            l += dl;
        }
        c.u = u;
        c.v = v;
        c.l = l;
        c.frame = frame;
    }
}

// Depth of a run inside one 16-entry block of the row, sixteen entries at a time: the keys
// z >> 13 of every pixel (z stepping by dz, wrapping, as the pixel loop does), the test against
// the stored entries and the store of the drawn ones. Entries of the block outside the run are
// written back unchanged. Returns the drawn pixels as bits, bit 0 the run's first pixel.
template <depth_mode D>
inline uint32_t block_depth(uint16_t* blk, uint32_t off, uint32_t count, uint32_t z, uint32_t dz)
{
#if !defined(__SSE2__)
    uint32_t bits = 0;
    for (uint32_t i = 0; i < count; ++i, z += dz) {
        const uint16_t z16 = uint16_t(z >> 13);
        if (D == depth_mode::test && !(z16 < blk[off + i]))
            continue;
        blk[off + i] = z16;
        bits |= 1u << i;
    }
    return bits;
#else
    const uint32_t zb = z - off * dz;   // block lane 0
    const __m128i z0 = _mm_set_epi32(int32_t(zb + 3 * dz), int32_t(zb + 2 * dz), int32_t(zb + dz), int32_t(zb));
    const __m128i s4 = _mm_set1_epi32(int32_t(4 * dz));
    const __m128i z1 = _mm_add_epi32(z0, s4), z2 = _mm_add_epi32(z1, s4), z3 = _mm_add_epi32(z2, s4);
    // Bits 13-28 of z as a signed 16-bit value in each 32-bit lane, then packed exactly.
    const auto key = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 3), 16); };
    const __m128i k0 = _mm_packs_epi32(key(z0), key(z1));
    const __m128i k1 = _mm_packs_epi32(key(z2), key(z3));
    const __m128i lane0 = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i lane1 = _mm_set_epi16(15, 14, 13, 12, 11, 10, 9, 8);
    const __m128i lo = _mm_set1_epi16(int16_t(off - 1)), hi = _mm_set1_epi16(int16_t(off + count));
    __m128i m0 = _mm_and_si128(_mm_cmpgt_epi16(lane0, lo), _mm_cmplt_epi16(lane0, hi));
    __m128i m1 = _mm_and_si128(_mm_cmpgt_epi16(lane1, lo), _mm_cmplt_epi16(lane1, hi));
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
    const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8));
    if constexpr (D == depth_mode::test) {
        // Unsigned 16-bit "less than" by signed compares of the values with the top bit turned.
        const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
        m0 = _mm_and_si128(m0, _mm_cmplt_epi16(_mm_xor_si128(k0, flip), _mm_xor_si128(d0, flip)));
        m1 = _mm_and_si128(m1, _mm_cmplt_epi16(_mm_xor_si128(k1, flip), _mm_xor_si128(d1, flip)));
    }
    const uint32_t bits = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(m0, m1)));
    if (bits != 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blk), _mm_or_si128(_mm_and_si128(m0, k0), _mm_andnot_si128(m0, d0)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8), _mm_or_si128(_mm_and_si128(m1, k1), _mm_andnot_si128(m1, d1)));
    }
    return bits >> off;
#endif
}

// One run: depth by blocks where the run lies in one 16-entry block of a row (Blocks: a walker
// row, whose entries up to SBUF_MAX_X may all be read), then the drawn pixels; otherwise the
// pixel loop with its per-pixel depth test. The plane light is looked up without its clamps when
// every level of the run lies in 0-31.
template <int TexBits, bool Doubled, depth_mode D, light_mode L, bool Blocks>
inline void run(SpanCursor& c, const SpanRun& r, const pixel_inputs& in)
{
    const bool clamp = L == light_mode::plane && !md::span::span_run_light_in_range(c.l, r.dl, r.count);
    if constexpr (D != depth_mode::none && Blocks) {
        const uint32_t x = uint32_t(c.depth - in.depth_row);
        const uint32_t off = x & 15;
        if (off + r.count <= 16) {
            const uint32_t all = (1u << r.count) - 1;
            const uint32_t z_end = c.z + r.dz * r.count;
            uint16_t* const depth_end = c.depth + r.count;
            const uint32_t drawn = block_depth<D>(in.depth_row + (x - off), off, r.count, c.z, r.dz);
            if (drawn == 0) {
                c.u += r.du * r.count;
                c.v += r.dv * r.count;
                c.l += r.dl * r.count;
                c.frame += (Doubled ? 4 : 2) * size_t(r.count);
            } else if (drawn == all) {
                if (clamp)
                    draw_pixels<TexBits, Doubled, L, true, true>(c, r, in, drawn);
                else
                    draw_pixels<TexBits, Doubled, L, false, true>(c, r, in, drawn);
            } else {
                if (clamp)
                    draw_pixels<TexBits, Doubled, L, true, false>(c, r, in, drawn);
                else
                    draw_pixels<TexBits, Doubled, L, false, false>(c, r, in, drawn);
            }
            c.z = z_end;
            c.depth = depth_end;
            return;
        }
    }
    if (clamp)
        run_pixels<TexBits, Doubled, D, L, true>(c, r, in);
    else if constexpr (D == depth_mode::none)
        draw_all<TexBits, Doubled, L>(c, r, in);
    else
        run_pixels<TexBits, Doubled, D, L, false>(c, r, in);
}

// One span of the scheme over [left, right) with the row values `row`.
template <int TexBits, bool Doubled, depth_mode D, light_mode L, int Block, bool Blocks>
void inset_span(int32_t left, int32_t right, const inset_row_values& row, uint32_t fixed_entry)
{
    // Window x is never negative; a negative left starts at 0.
    if (left < 0)
        left = 0;
    if (right <= left || !span_row_address || !current_texture)
        return;
    if (D != depth_mode::none && !span_depth_row)
        return;
    constexpr size_t px_bytes = Doubled ? 4 : 2;
    SpanState s;
    const md::span::SpanGradients& g = span_gradients.g;
    s.grad = {row.iz, row.uz, row.vz, L == light_mode::plane ? row.lz : 0.0f,
              g.d_iz, g.d_uz, g.d_vz, L == light_mode::plane ? g.d_lz : 0.0f,
              g.d16_iz, g.d16_uz, g.d16_vz, L == light_mode::plane ? g.d16_lz : 0.0f};
    s.proj_centre_x = proj_centre_x;
    if constexpr (L == light_mode::plane) {
        s.cue_thresholds = depth_cue_table;
        s.cue_slopes = depth_cue_slopes;
        s.cue_count = 9;
    }
    const pixel_inputs in{current_texture, &light_tables[Block][0][0][0], row_half_pitch, fixed_entry, span_depth_row};
    const uint32_t x0 = uint32_t(left), x1 = uint32_t(right);
    uint16_t* depth = D == depth_mode::none ? nullptr : span_depth_row + x0;
    md::span::span_run_driver(s, x0, x1, span_row_address + px_bytes * x0, depth,
                              [&in](SpanCursor& c, const SpanRun& r) {
                                  run<TexBits, Doubled, D, L, Blocks>(c, r, in);
                              });
}

inset_row_values gradient_row()
{
    const md::span::SpanGradients& g = span_gradients.g;
    return {g.iz, g.uz, g.vz, 0.0f};
}

// The object routines' entry: level 16 moved by span_light_offset, held within the sub-table.
uint32_t object_entry()
{
    const int64_t e = int64_t(16 * 32) + int64_t(span_light_offset);
    return uint32_t(e < 0 ? 0 : e > 31 * 32 ? 31 * 32 : e);
}

constexpr int BLOCK_PLAIN = 0;
constexpr int BLOCK_INSET = inset_light_block;

} // namespace

void inset_span_first_terrain(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<6, true, depth_mode::none, light_mode::plane, BLOCK_INSET, true>(left, right, row, 0);
}
void inset_span_first_tex64(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<6, true, depth_mode::write, light_mode::plane, BLOCK_INSET, true>(left, right, row, 0);
}
void inset_span_first_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, true, depth_mode::write, light_mode::plane, BLOCK_INSET, true>(left, right, row, 0);
}
void viewer_span_first_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, false, depth_mode::write, light_mode::plane, BLOCK_PLAIN, true>(left, right, row, 0);
}
void inset_span_tex64(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<6, true, depth_mode::test, light_mode::plane, BLOCK_INSET, true>(left, right, row, 0);
}
void inset_span_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, true, depth_mode::test, light_mode::plane, BLOCK_INSET, true>(left, right, row, 0);
}
void viewer_span_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, false, depth_mode::test, light_mode::plane, BLOCK_PLAIN, true>(left, right, row, 0);
}
void object_span_tex64(int32_t left, int32_t right)
{
    inset_span<6, false, depth_mode::test, light_mode::fixed, BLOCK_PLAIN, false>(left, right, gradient_row(), object_entry());
}
void object_span_tex128(int32_t left, int32_t right)
{
    inset_span<7, false, depth_mode::test, light_mode::fixed, BLOCK_PLAIN, false>(left, right, gradient_row(), object_entry());
}
void map_span(int32_t left, int32_t right)
{
    inset_span<8, false, depth_mode::none, light_mode::fixed, BLOCK_PLAIN, false>(left, right, gradient_row(), 16 * 32);
}
