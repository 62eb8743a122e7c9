#include "span/span_vec.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace md::span {

#if defined(__x86_64__)

namespace {

// Texel addresses of four pixels: ((v >> 16) & mask) << TexBits | (u >> 16) & mask per lane.
template <int TexBits>
[[gnu::always_inline]] inline __m128i texel_index4(__m128i u, __m128i v)
{
    constexpr int mask = (1 << TexBits) - 1;
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16 - TexBits), _mm_set1_epi32(mask << TexBits)),
                        _mm_and_si128(_mm_srli_epi32(u, 16), _mm_set1_epi32(mask)));
}

// The lit colours of the pixels whose texel addresses are the 16-bit words K of `ix` and whose
// light levels (InRange) are the words K of `lv`, one to a word. Copy: `lit` is the texture's lit
// copies (Level: the level's own), one lookup a pixel.
template <SpanLight L, bool Copy, int TexBits, int Stride, int... K>
[[gnu::always_inline]] inline __m128i lit_colours(__m128i ix, __m128i lv, const uint16_t* texture,
                                                  const uint16_t* lit, std::integer_sequence<int, K...>)
{
    __m128i out = _mm_setzero_si128();
    if constexpr (Copy && L == SpanLight::Level) {
        ((out = _mm_insert_epi16(out, lit[_mm_extract_epi16(ix, K * Stride)], K)), ...);
    } else if constexpr (Copy) {
        ((out = _mm_insert_epi16(
              out,
              lit[uint32_t(_mm_extract_epi16(lv, K * Stride)) << (2 * TexBits) | uint32_t(_mm_extract_epi16(ix, K * Stride))],
              K)),
         ...);
    } else if constexpr (L == SpanLight::Level) {
        ((out = _mm_insert_epi16(out, lit[texture[_mm_extract_epi16(ix, K * Stride)]], K)), ...);
    } else {
        ((out = _mm_insert_epi16(
              out, lit[uint32_t(_mm_extract_epi16(lv, K * Stride)) << 16 | texture[_mm_extract_epi16(ix, K * Stride)]],
              K)),
         ...);
    }
    (void)lv;
    return out;
}

// Copies: the N pixels whose entries (in `copies`) are `entry`, one load and one word store
// each. Gathering the colours back into a vector first (a word insert a pixel) cost more than
// the stores: the inserts queue on the shuffle port behind the entries' extracts.
template <int N>
[[gnu::always_inline]] inline void copy_pixels(const uint32_t* entry, const uint16_t* copies, uint8_t* frame)
{
    for (int k = 0; k < N; ++k) {
        const uint16_t col = copies[entry[k]];
        std::memcpy(frame + 2 * k, &col, 2);
    }
}

// Four pixels at u, v, l (lanes: pixels in order) to `frame`.
template <int TexBits, SpanLight L, bool Copy>
[[gnu::always_inline]] inline void pixels4(__m128i u, __m128i v, __m128i l, const uint16_t* texture,
                                           const uint16_t* lit, uint8_t* frame)
{
    // 32-bit lanes: the address is the low word of each, the level (InRange) the high word of l.
    const __m128i ix = texel_index4<TexBits>(u, v);
    if constexpr (Copy) {
        // Entry (level << 2 TexBits) | address; a Level run's table is the level's own.
        alignas(16) uint32_t entry[4];
        const __m128i e =
            L == SpanLight::Level ? ix : _mm_or_si128(ix, _mm_slli_epi32(_mm_srli_epi32(l, 16), 2 * TexBits));
        _mm_store_si128(reinterpret_cast<__m128i*>(entry), e);
        copy_pixels<4>(entry, lit, frame);
        return;
    }
    const __m128i lv = _mm_srli_si128(l, 2);
    const __m128i col = lit_colours<L, Copy, TexBits, 2>(ix, lv, texture, lit, std::make_integer_sequence<int, 4>());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), col);
}

// Pixels [i, count) of a run one at a time, as the scalar loop draws them.
template <int TexBits, SpanLight L, bool Copy>
[[gnu::always_inline]] inline void pixels_tail(uint32_t i, uint32_t u, uint32_t v, uint32_t l, const SpanRun& r,
                                               const uint16_t* texture, const uint16_t* lit, uint8_t* frame)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    for (; i < r.count; ++i) {
        const uint32_t a = (((v >> 16) & mask) << TexBits) + ((u >> 16) & mask);
        uint16_t col;
        if constexpr (Copy) {
            col = L == SpanLight::Level ? lit[a] : lit[(l >> 16) << (2 * TexBits) | a];
        } else {
            const uint32_t tx = texture[a];
            col = L == SpanLight::Level ? lit[tx] : lit[(l & 0xFFFF0000u) | tx];
        }
        std::memcpy(frame + 2 * i, &col, 2);
        u += r.du;
        v += r.dv;
        l += r.dl;
    }
}

// The cursor after `r`: every value advanced `count` steps (wrapping as the per-pixel adds do).
[[gnu::always_inline]] inline void advance(SpanCursor& c, const SpanRun& r)
{
    c.u += r.du * r.count;
    c.v += r.dv * r.count;
    c.l += r.dl * r.count;
    c.z += r.dz * r.count;
    c.frame += 2 * size_t(r.count);
}

// Lanes base, base + step, base + 2 step, base + 3 step (32-bit wrapping sums).
[[gnu::always_inline]] inline __m128i ramp4(uint32_t base, uint32_t step)
{
    return _mm_add_epi32(_mm_set1_epi32(int32_t(base)), _mm_setr_epi32(0, int32_t(step), int32_t(2 * step),
                                                                       int32_t(3 * step)));
}

// The table a run reads: Copy: `copies` (the texture's lit copies, the run's levels filled),
// else the fused table; for a Level run, the level's part.
template <int TexBits, SpanLight L, bool Copy>
[[gnu::always_inline]] inline const uint16_t* run_table(const SpanCursor& c, const SpanTexels& t,
                                                        const uint16_t* copies)
{
    if constexpr (Copy) return L == SpanLight::Level ? copies + ((c.l >> 16) << (2 * TexBits)) : copies;
    return L == SpanLight::Level ? t.lit + ((c.l >> 16) << 16) : t.lit;
}

// A Level or InRange run, four pixels at a time.
template <int TexBits, SpanLight L, bool Copy>
[[gnu::always_inline]] inline void run_sse2(SpanCursor& c, const SpanRun& r, const SpanTexels& t,
                                            const uint16_t* copies)
{
    const uint16_t* const texture = t.texture;
    const uint16_t* const lit = run_table<TexBits, L, Copy>(c, t, copies);
    uint8_t* const frame = c.frame;
    const uint32_t count = r.count;
    uint32_t i = 0;
    if (count >= 4) {
        __m128i u = ramp4(c.u, r.du), v = ramp4(c.v, r.dv), l = ramp4(c.l, r.dl);
        const __m128i su = _mm_set1_epi32(int32_t(4 * r.du)), sv = _mm_set1_epi32(int32_t(4 * r.dv)),
                      sl = _mm_set1_epi32(int32_t(4 * r.dl));
        for (; i + 4 <= count; i += 4) {
            pixels4<TexBits, L, Copy>(u, v, l, texture, lit, frame + 2 * i);
            u = _mm_add_epi32(u, su);
            v = _mm_add_epi32(v, sv);
            l = _mm_add_epi32(l, sl);
        }
    }
    pixels_tail<TexBits, L, Copy>(i, c.u + i * r.du, c.v + i * r.dv, c.l + i * r.dl, r, texture, lit, frame);
    advance(c, r);
}

template <int TexBits>
[[gnu::always_inline]] inline void pixels_sse2(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    const SpanLight kind = span_run_light(c.l, r.dl, r.count);
    if (const uint16_t* const copies = span_run_copies<TexBits>(kind, c, r, t)) {
        if (kind == SpanLight::Level) run_sse2<TexBits, SpanLight::Level, true>(c, r, t, copies);
        else run_sse2<TexBits, SpanLight::InRange, true>(c, r, t, copies);
        return;
    }
    switch (kind) {
    case SpanLight::Level: run_sse2<TexBits, SpanLight::Level, false>(c, r, t, nullptr); break;
    case SpanLight::InRange: run_sse2<TexBits, SpanLight::InRange, false>(c, r, t, nullptr); break;
    case SpanLight::Clamp:
        span_pixels_run<PixelMode::Mode1x1, TexBits, SpanDepth::None, SpanLight::Clamp, true>(c, r, t);
        break;
    }
}

// A Level or InRange run, eight pixels at a time, then four, then one.
template <int TexBits, SpanLight L, bool Copy>
[[gnu::target("avx2")]] inline void run_avx2(SpanCursor& c, const SpanRun& r, const SpanTexels& t,
                                             const uint16_t* copies)
{
    constexpr int mask = (1 << TexBits) - 1;
    const uint16_t* const texture = t.texture;
    const uint16_t* const lit = run_table<TexBits, L, Copy>(c, t, copies);
    uint8_t* const frame = c.frame;
    const uint32_t count = r.count;
    uint32_t i = 0;
    if (count >= 4) {
        const __m256i k8 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        // base + k step in 32-bit wrapping arithmetic, as the per-pixel adds give.
        __m256i u = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.u)),
                                     _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.du))));
        __m256i v = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.v)),
                                     _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dv))));
        __m256i l = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.l)),
                                     _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dl))));
        if (count >= 8) {
            const __m256i su = _mm256_set1_epi32(int32_t(8 * r.du)), sv = _mm256_set1_epi32(int32_t(8 * r.dv)),
                          sl = _mm256_set1_epi32(int32_t(8 * r.dl));
            const __m256i vmask = _mm256_set1_epi32(mask << TexBits), umask = _mm256_set1_epi32(mask);
            for (; i + 8 <= count; i += 8) {
                const __m256i ix32 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 16 - TexBits), vmask),
                                                     _mm256_and_si256(_mm256_srli_epi32(u, 16), umask));
                if constexpr (Copy) {
                    alignas(32) uint32_t entry[8];
                    const __m256i e = L == SpanLight::Level
                                          ? ix32
                                          : _mm256_or_si256(ix32, _mm256_slli_epi32(_mm256_srli_epi32(l, 16), 2 * TexBits));
                    _mm256_store_si256(reinterpret_cast<__m256i*>(entry), e);
                    copy_pixels<8>(entry, lit, frame + 2 * i);
                    u = _mm256_add_epi32(u, su);
                    v = _mm256_add_epi32(v, sv);
                    l = _mm256_add_epi32(l, sl);
                    continue;
                }
                // Addresses below 2^14 and levels below 32: both fit a word unsigned.
                const __m128i ix =
                    _mm_packus_epi32(_mm256_castsi256_si128(ix32), _mm256_extracti128_si256(ix32, 1));
                __m128i lv = _mm_setzero_si128();
                if constexpr (L == SpanLight::InRange) {
                    const __m256i lv32 = _mm256_srli_epi32(l, 16);
                    lv = _mm_packus_epi32(_mm256_castsi256_si128(lv32), _mm256_extracti128_si256(lv32, 1));
                }
                const __m128i col =
                    lit_colours<L, Copy, TexBits, 1>(ix, lv, texture, lit, std::make_integer_sequence<int, 8>());
                _mm_storeu_si128(reinterpret_cast<__m128i*>(frame + 2 * i), col);
                u = _mm256_add_epi32(u, su);
                v = _mm256_add_epi32(v, sv);
                l = _mm256_add_epi32(l, sl);
            }
        }
        if (i + 4 <= count) {
            pixels4<TexBits, L, Copy>(_mm256_castsi256_si128(u), _mm256_castsi256_si128(v), _mm256_castsi256_si128(l),
                                texture, lit, frame + 2 * i);
            i += 4;
        }
    }
    pixels_tail<TexBits, L, Copy>(i, c.u + i * r.du, c.v + i * r.dv, c.l + i * r.dl, r, texture, lit, frame);
    advance(c, r);
}

template <int TexBits>
[[gnu::target("avx2")]] inline void pixels_avx2(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    const SpanLight kind = span_run_light(c.l, r.dl, r.count);
    if (const uint16_t* const copies = span_run_copies<TexBits>(kind, c, r, t)) {
        if (kind == SpanLight::Level) run_avx2<TexBits, SpanLight::Level, true>(c, r, t, copies);
        else run_avx2<TexBits, SpanLight::InRange, true>(c, r, t, copies);
        return;
    }
    switch (kind) {
    case SpanLight::Level: run_avx2<TexBits, SpanLight::Level, false>(c, r, t, nullptr); break;
    case SpanLight::InRange: run_avx2<TexBits, SpanLight::InRange, false>(c, r, t, nullptr); break;
    case SpanLight::Clamp:
        span_pixels_run<PixelMode::Mode1x1, TexBits, SpanDepth::None, SpanLight::Clamp, true>(c, r, t);
        break;
    }
}

// Sixteen pixels of a full run through lit copies, light form L, from `copies` (Level: the
// level's own). Constants come from the caller's loop.
template <SpanLight L>
[[gnu::target("avx2"), gnu::always_inline]] inline void full_run_copies(SpanCursor& c, const SpanRun& r,
                                                                        const uint16_t* copies, __m256i k8,
                                                                        __m256i vmask, __m256i umask)
{
    constexpr int TexBits = SPAN_LIT_COPY_BITS;
    __m256i u = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.u)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.du))));
    __m256i v = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.v)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dv))));
    __m256i l = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.l)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dl))));
    const __m256i su = _mm256_set1_epi32(int32_t(8 * r.du)), sv = _mm256_set1_epi32(int32_t(8 * r.dv)),
                  sl = _mm256_set1_epi32(int32_t(8 * r.dl));
    for (int half = 0; half < 2; ++half) {
        const __m256i ix = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 16 - TexBits), vmask),
                                           _mm256_and_si256(_mm256_srli_epi32(u, 16), umask));
        const __m256i e =
            L == SpanLight::Level ? ix : _mm256_or_si256(ix, _mm256_slli_epi32(_mm256_srli_epi32(l, 16), 2 * TexBits));
        alignas(32) uint32_t entry[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(entry), e);
        copy_pixels<8>(entry, copies, c.frame + 16 * half);
        u = _mm256_add_epi32(u, su);
        v = _mm256_add_epi32(v, sv);
        l = _mm256_add_epi32(l, sl);
    }
    advance(c, r);
}

// A run of 16 pixels through the lit copies of `t` when it has them and the run's light lies in
// 0-31 (every level it needs filled); false, drawing nothing, when not.
[[gnu::target("avx2"), gnu::always_inline]] inline bool full_run_copies(SpanCursor& c, const SpanRun& r,
                                                                        const SpanTexels& t, __m256i k8,
                                                                        __m256i vmask, __m256i umask)
{
    const SpanLight kind = span_run_light(c.l, r.dl, r.count);
    const uint16_t* const copies = span_run_copies<SPAN_LIT_COPY_BITS>(kind, c, r, t);
    if (!copies) return false;
    if (kind == SpanLight::Level)
        full_run_copies<SpanLight::Level>(c, r, copies + (size_t(c.l >> 16) << (2 * SPAN_LIT_COPY_BITS)), k8,
                                          vmask, umask);
    else
        full_run_copies<SpanLight::InRange>(c, r, copies, k8, vmask, umask);
    return true;
}

[[gnu::flatten]] void first_terrain_sse2(const SpanState& s, uint32_t x0, uint32_t x1)
{
    const SpanTexels t{s.texture, s.light, s.row_pitch / 2, s.lit, span_state_copy(s, 6)};
    span_run_driver(s, x0, x1, s.frame_row + 2 * size_t(x0), nullptr,
                    [&t](SpanCursor& c, const SpanRun& r) { pixels_sse2<6>(c, r, t); });
}

// span_run_driver with the full runs' values and steps in packed form, lane for lane the
// scalar operations of span_eval and span_steps (same order of operands, no contraction).
// Flattened so that the run loops are inlined into it under the AVX2 target.
[[gnu::target("avx2"), gnu::flatten]] void first_terrain_avx2(const SpanState& s_in, uint32_t x0, uint32_t x1)
{
    if (x0 >= x1) return;
    const SpanState s = s_in;
    const SpanTexels t{s.texture, s.light, s.row_pitch / 2, s.lit, span_state_copy(s, 6)};
    const auto loop = [&t](SpanCursor& c, const SpanRun& r) { pixels_avx2<6>(c, r, t); };
    const SpanGradients& g = s.grad;
    const uint32_t boundary = (x0 & ~15u) + 16;
    const float x_end_rel = float(x1) - s.proj_centre_x;
    const float boundary_rel = float(boundary) - s.proj_centre_x;

    SpanStart st = span_start(s, x0, s.frame_row + 2 * size_t(x0), nullptr);
    DepthCueWalk& cue = st.cue;
    const SpanValues& start_lit = st.lit;
    const uint32_t start_key = st.key;
    SpanCursor& c = st.cursor;

    const uint32_t n = x1 - x0;
    if (n < 16) {
        const SpanValues end = span_eval(s, span_planes_at(g, x_end_rel), cue, true, start_key);
        loop(c, span_steps(start_lit, end, n));
        return;
    }

    const SpanPlanes p = span_planes_at(g, boundary_rel);
    SpanValues last = span_eval(s, p, cue, true, start_key);
    SpanRun run = span_steps(start_lit, last, boundary - x0);

    // Full runs. Lanes: planes {u/z, v/z, l/z, 1/z}, values {u, v, l, 65536 z}, steps du dv dl dz.
    if (const uint32_t full = (x1 - boundary) >> 4; full > 0) {
        __m128 planes = _mm_setr_ps(p.uz, p.vz, p.lz, p.iz);
        const __m128 d16 = _mm_setr_ps(g.d16_uz, g.d16_vz, g.d16_lz, g.d16_iz);
        const __m128 scale = _mm_setr_ps(0.0f, 0.0f, 0.0f, 65536.0f);
        const __m128 r16 = _mm_set1_ps(recip_table[16]);
        __m128 prev = _mm_setr_ps(last.u, last.v, last.l, last.z);
        const __m256i k8 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i vmask = _mm256_set1_epi32(63 << 6), umask = _mm256_set1_epi32(63);
        for (uint32_t k = full; k > 0; --k) {
            planes = _mm_add_ps(planes, d16);
            const float z = 1.0f / _mm_cvtss_f32(_mm_shuffle_ps(planes, planes, 3));
            // {u/z, v/z, l/z, 65536} x z.
            const __m128 prod = _mm_mul_ps(_mm_blend_ps(planes, scale, 8), _mm_set1_ps(z));
            cue.move(s, uint32_t(_mm_cvtss_si32(_mm_shuffle_ps(prod, prod, 3))));
            const float l = _mm_cvtss_f32(_mm_shuffle_ps(prod, prod, 2)) + cue.term(s, z);
            const __m128 end = _mm_insert_ps(prod, _mm_set_ss(l), 2 << 4);
            // Runs of 16 through the copies take the short path: no tails, constants kept.
            if (run.count != 16 || !full_run_copies(c, run, t, k8, vmask, umask)) loop(c, run);
            alignas(16) uint32_t d[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(d), _mm_cvtps_epi32(_mm_mul_ps(_mm_sub_ps(end, prev), r16)));
            run = {d[0], d[1], d[2], d[3], 16};
            prev = end;
        }
        alignas(16) float v[4];
        _mm_store_ps(v, prev);
        last = {v[0], v[1], v[2], v[3]};
    }

    // Tail, evaluated directly at the span end.
    const uint32_t r = x1 & 15;
    if (r > 0) {
        const SpanValues end = span_eval(s, span_planes_at(g, x_end_rel), cue, false, start_key);
        loop(c, run);
        run = span_steps(last, end, r);
    }
    loop(c, run);
}

[[gnu::target("avx2")]] void run_avx2_any(int tex_bits, SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    if (tex_bits == 7) pixels_avx2<7>(c, r, t);
    else pixels_avx2<6>(c, r, t);
}

// A Level or InRange run of a depth-writing or depth-tested span in 1x1 through the fused
// table, eight pixels at a time, the rest through the scalar loop. Test: a pixel is drawn, and
// its depth written, where its depth word is below the stored one (unsigned), as the scalar
// loop does pixel by pixel; the pixels of one run never overlap.
template <int TexBits, SpanDepth D, SpanLight L>
[[gnu::target("avx2")]] inline void run_depth_avx2(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    static_assert(D != SpanDepth::None && L != SpanLight::Clamp);
    constexpr int mask = (1 << TexBits) - 1;
    const uint16_t* const texture = t.texture;
    const uint16_t* const lit = L == SpanLight::Level ? t.lit + ((c.l >> 16) << 16) : t.lit;
    uint8_t* const frame = c.frame;
    uint16_t* const depth = c.depth;
    const uint32_t count = r.count;
    uint32_t i = 0;
    if (count >= 8) {
        const __m256i k8 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        __m256i u = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.u)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.du))));
        __m256i v = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.v)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dv))));
        __m256i l = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.l)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dl))));
        __m256i z = _mm256_add_epi32(_mm256_set1_epi32(int32_t(c.z)), _mm256_mullo_epi32(k8, _mm256_set1_epi32(int32_t(r.dz))));
        const __m256i su = _mm256_set1_epi32(int32_t(8 * r.du)), sv = _mm256_set1_epi32(int32_t(8 * r.dv)),
                      sl = _mm256_set1_epi32(int32_t(8 * r.dl)), sz = _mm256_set1_epi32(int32_t(8 * r.dz));
        const __m256i vmask = _mm256_set1_epi32(mask << TexBits), umask = _mm256_set1_epi32(mask);
        const __m256i low16 = _mm256_set1_epi32(0xFFFF);
        const __m128i sign16 = _mm_set1_epi16(int16_t(0x8000));
        for (; i + 8 <= count; i += 8) {
            // The depth word of each pixel: bits 13-28 of z (kept to 16 bits, so the pack is exact).
            const __m256i z32 = _mm256_and_si256(_mm256_srli_epi32(z, 13), low16);
            const __m128i z16 = _mm_packus_epi32(_mm256_castsi256_si128(z32), _mm256_extracti128_si256(z32, 1));
            __m128i* const dp = reinterpret_cast<__m128i*>(depth + i);
            __m128i* const fp = reinterpret_cast<__m128i*>(frame + 2 * i);
            __m128i draw = _mm_set1_epi16(-1), stored = _mm_setzero_si128();
            if constexpr (D == SpanDepth::Test) {
                stored = _mm_loadu_si128(dp);
                draw = _mm_cmpgt_epi16(_mm_xor_si128(stored, sign16), _mm_xor_si128(z16, sign16));
            }
            if (D == SpanDepth::Write || _mm_movemask_epi8(draw) != 0) {
                const __m256i ix32 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 16 - TexBits), vmask),
                                                     _mm256_and_si256(_mm256_srli_epi32(u, 16), umask));
                // Addresses below 2^14 and levels below 32: both fit a word unsigned.
                const __m128i ix = _mm_packus_epi32(_mm256_castsi256_si128(ix32), _mm256_extracti128_si256(ix32, 1));
                __m128i lv = _mm_setzero_si128();
                if constexpr (L == SpanLight::InRange) {
                    const __m256i lv32 = _mm256_srli_epi32(l, 16);
                    lv = _mm_packus_epi32(_mm256_castsi256_si128(lv32), _mm256_extracti128_si256(lv32, 1));
                }
                const __m128i col =
                    lit_colours<L, false, TexBits, 1>(ix, lv, texture, lit, std::make_integer_sequence<int, 8>());
                if constexpr (D == SpanDepth::Write) {
                    _mm_storeu_si128(fp, col);
                    _mm_storeu_si128(dp, z16);
                } else {
                    _mm_storeu_si128(fp, _mm_blendv_epi8(_mm_loadu_si128(fp), col, draw));
                    _mm_storeu_si128(dp, _mm_blendv_epi8(stored, z16, draw));
                }
            }
            u = _mm256_add_epi32(u, su);
            v = _mm256_add_epi32(v, sv);
            l = _mm256_add_epi32(l, sl);
            z = _mm256_add_epi32(z, sz);
        }
    }
    if (i < count) {
        SpanCursor rest{c.u + i * r.du, c.v + i * r.dv, c.l + i * r.dl, c.z + i * r.dz, frame + 2 * i, depth + i};
        const SpanRun tail{r.du, r.dv, r.dl, r.dz, count - i};
        span_pixels_run<PixelMode::Mode1x1, TexBits, D, L, true>(rest, tail, t);
    }
    advance(c, r);
    c.depth = depth + count;
}

template <int TexBits, SpanDepth D>
[[gnu::target("avx2")]] inline void pixels_depth_avx2(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    switch (span_run_light(c.l, r.dl, r.count)) {
    case SpanLight::Level: run_depth_avx2<TexBits, D, SpanLight::Level>(c, r, t); break;
    case SpanLight::InRange: run_depth_avx2<TexBits, D, SpanLight::InRange>(c, r, t); break;
    case SpanLight::Clamp: span_pixels_run<PixelMode::Mode1x1, TexBits, D, SpanLight::Clamp, true>(c, r, t); break;
    }
}

// A model span (depth written or tested) in 1x1 through the fused table, under the scalar
// run driver; as span_draw, the drawn bit of the current instance is set on entry.
template <int TexBits, SpanDepth D>
[[gnu::target("avx2"), gnu::flatten]] void depth_span_avx2(const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (x0 >= x1) return;
    if (s.instance_flags) *s.instance_flags |= INSTANCE_DRAWN;
    const SpanTexels t{s.texture, s.light, s.row_pitch / 2, s.lit};
    span_run_driver(s, x0, x1, s.frame_row + 2 * size_t(x0), s.depth_row + x0,
                    [&t](SpanCursor& c, const SpanRun& r) { pixels_depth_avx2<TexBits, D>(c, r, t); });
}

using FirstFn = void (*)(const SpanState&, uint32_t, uint32_t);

FirstFn first_terrain_best()
{
    return span_vec_has_avx2() ? first_terrain_avx2 : first_terrain_sse2;
}

} // namespace

bool span_vec_has_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void span_vec_run(SpanVecIsa isa, int tex_bits, SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    if (isa == SpanVecIsa::Avx2) run_avx2_any(tex_bits, c, r, t);
    else if (tex_bits == 7) pixels_sse2<7>(c, r, t);
    else pixels_sse2<6>(c, r, t);
}

void span_vec_first_terrain(SpanVecIsa isa, const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (isa == SpanVecIsa::Avx2) first_terrain_avx2(s, x0, x1);
    else first_terrain_sse2(s, x0, x1);
}

void span_vec_first_terrain(const SpanState& s, uint32_t x0, uint32_t x1)
{
    static const FirstFn fn = first_terrain_best();
    fn(s, x0, x1);
}

void span_vec_depth_avx2(int tex_bits, SpanDepth depth, const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (depth == SpanDepth::Write) {
        if (tex_bits == 7) depth_span_avx2<7, SpanDepth::Write>(s, x0, x1);
        else depth_span_avx2<6, SpanDepth::Write>(s, x0, x1);
    } else {
        if (tex_bits == 7) depth_span_avx2<7, SpanDepth::Test>(s, x0, x1);
        else depth_span_avx2<6, SpanDepth::Test>(s, x0, x1);
    }
}

#else

// Elsewhere the scalar loops.
bool span_vec_has_avx2() { return false; }

void span_vec_run(SpanVecIsa, int tex_bits, SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    if (tex_bits == 7) span_pixels_with<PixelMode::Mode1x1, 7, SpanDepth::None, true>(c, r, t);
    else span_pixels_with<PixelMode::Mode1x1, 6, SpanDepth::None, true>(c, r, t);
}

void span_vec_first_terrain(SpanVecIsa, const SpanState& s, uint32_t x0, uint32_t x1)
{
    span_draw<6, SpanDepth::None>(s, x0, x1);
}

void span_vec_first_terrain(const SpanState& s, uint32_t x0, uint32_t x1)
{
    span_draw<6, SpanDepth::None>(s, x0, x1);
}

void span_vec_depth_avx2(int tex_bits, SpanDepth depth, const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (depth == SpanDepth::Write) {
        if (tex_bits == 7) span_draw<7, SpanDepth::Write>(s, x0, x1);
        else span_draw<6, SpanDepth::Write>(s, x0, x1);
    } else {
        if (tex_bits == 7) span_draw<7, SpanDepth::Test>(s, x0, x1);
        else span_draw<6, SpanDepth::Test>(s, x0, x1);
    }
}

#endif

} // namespace md::span
