// The rasteriser. Vertices snap to 1/16 pixel; each triangle walks its rows with exact integer
// edges (top-left rule: a pixel belongs to a triangle when its centre is inside, or on a left or
// top edge), and each row span runs through a chain of span functions picked when the state
// changed: depth test, colour iterators, texel fetch, the three combine units, chroma key, fog,
// blend and write. The functions are template instances, so no pixel loop looks at the state.
//
// Depth is a W-buffer: w = 1/oow per pixel (oow interpolated linearly in screen space), stored as
// a 16-bit code of 5 exponent and 11 mantissa bits covering w = 2^-8 .. 2^24 (0 nearest, 0xFFFF
// farthest; larger w never gives a smaller code). Texture coordinates are perspective-correct
// (sow and tow interpolated like oow, times w); colours are iterated linearly in 16.16 fixed
// point. Factors and products are 8-bit: a*f/255 rounded, so factor ONE (255) is exact.
#include "platform/glide/glide_convert.h"
#include "platform/glide/glide_device.h"
#include "platform/glide/glide_record.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
using namespace glide;

// oow is clamped to this range (in magnitude; a negative oow counts as its magnitude, so the
// +-huge values a vertex on the near plane can get both mean "nearest"). 0 gives the far limit.
constexpr float OOW_MIN = 1.0f / 16777216.0f;
constexpr float OOW_MAX = 256.0f;
// Vertices further than this from the screen's origin drop their polygon (the game clips to the
// screen before submitting; a real board would draw garbage).
constexpr float COORD_LIMIT = 8192.0f;

// ---- Span data.
struct span_in {
    int n;
    uint16_t* colour;  // first pixel of the span
    uint16_t* depth;
    float oow0, doow, sow0, dsow, tow0, dtow;
    int64_t c0[4], dc[4];  // r, g, b, a in 16.16
};

// The pixels of the current span that are still alive, compacted: their offset in the span, w,
// depth code and colours (bytes r, g, b, a). The stages work four pixels at a time, so every
// array has room for a group of four past the last pixel (those entries are never used).
constexpr int SPAN_ROOM = GLIDE_W + 8;
struct span_work {
    int n;
    alignas(16) uint16_t pos[SPAN_ROOM];
    alignas(16) float w[SPAN_ROOM];
    alignas(16) uint16_t z[SPAN_ROOM];
    alignas(16) uint32_t it[SPAN_ROOM], texel[SPAN_ROOM], tex[SPAN_ROOM], col[SPAN_ROOM];
};
span_work wk;

// One channel source of a combine unit: value j is p[j * stride] ^ x (x = 0xFF makes 255 - v).
struct chan {
    const uint8_t* p;
    int stride;
    uint8_t x;
};
const uint8_t zero_bytes[4] = {0, 0, 0, 0};

inline int mulu(int v, int f) { return (v * f + 127) / 255; }
inline int muls(int v, int f)
{
    const int t = v * f;
    return t >= 0 ? (t + 127) / 255 : -((127 - t) / 255);
}
inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// ---- Depth test: builds the list of pixels that pass.
inline uint32_t depth_code(float w)
{
    const int32_t c = int32_t(float_bits(w) >> 12) - int32_t(119u << 11);
    return uint32_t(c < 0 ? 0 : c > 0xFFFF ? 0xFFFF : c);
}

template <int Cmp> inline bool depth_pass(uint32_t z, uint32_t d)
{
    if constexpr (Cmp == GR_CMP_NEVER)
        return false;
    else if constexpr (Cmp == GR_CMP_LESS)
        return z < d;
    else if constexpr (Cmp == GR_CMP_EQUAL)
        return z == d;
    else if constexpr (Cmp == GR_CMP_LEQUAL)
        return z <= d;
    else if constexpr (Cmp == GR_CMP_GREATER)
        return z > d;
    else if constexpr (Cmp == GR_CMP_NOTEQUAL)
        return z != d;
    else if constexpr (Cmp == GR_CMP_GEQUAL)
        return z >= d;
    else
        return true;
}

// Four pixels at a time with the same float operations as the scalar form (max/min give the low
// bound for NaN, as clampf does), so w and the codes are exactly those of depth_code(1 / oow).
// The depth rows are 1024 pixels long, so reading up to three pixels past the span stays inside.
template <int Cmp> void depth_stage(const span_in& in)
{
    if constexpr (Cmp == GR_CMP_NEVER) {
        wk.n = 0;
        return;
    }
    const __m128 lo = _mm_set1_ps(OOW_MIN), hi = _mm_set1_ps(OOW_MAX), one = _mm_set1_ps(1.0f);
    const __m128 o0 = _mm_set1_ps(in.oow0), d = _mm_set1_ps(in.doow), four = _mm_set1_ps(4.0f);
    const __m128i bias = _mm_set1_epi32(int32_t(119u << 11));
    __m128 kf = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    alignas(16) float wv[4];
    alignas(16) int32_t zv[4];
    int m = 0;
    for (int k = 0; k < in.n; k += 4, kf = _mm_add_ps(kf, four)) {
        const __m128 oow = _mm_min_ps(_mm_max_ps(_mm_add_ps(o0, _mm_mul_ps(kf, d)), lo), hi);
        const __m128 w = _mm_div_ps(one, oow);
        // w lies in 2^-8 .. 2^24, so the code is 0 .. 65536 and only 65536 needs holding back.
        __m128i z = _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(w), 12), bias);
        z = _mm_sub_epi32(z, _mm_srli_epi32(z, 16));
        const int lanes = in.n - k < 4 ? in.n - k : 4;
        if constexpr (Cmp == GR_CMP_LESS) {
            // Most spans the chain takes are hidden whole: skip groups where no pixel passes.
            const __m128i old = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.depth + k)),
                                                   _mm_setzero_si128());
            const __m128i in_span = _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(lanes));
            if (_mm_movemask_epi8(_mm_and_si128(_mm_cmplt_epi32(z, old), in_span)) == 0)
                continue;
        }
        _mm_store_ps(wv, w);
        _mm_store_si128(reinterpret_cast<__m128i*>(zv), z);
        for (int i = 0; i < lanes; ++i) {
            wk.pos[m] = uint16_t(k + i);
            wk.w[m] = wv[i];
            wk.z[m] = uint16_t(zv[i]);
            m += depth_pass<Cmp>(uint32_t(zv[i]), in.depth[k + i]);
        }
    }
    wk.n = m;
}

void depth_write(const span_in& in)
{
    for (int j = 0; j < wk.n; ++j)
        in.depth[wk.pos[j]] = wk.z[j];
}

// ---- Iterated colour.
// When every channel's value stays inside +-2^30 over the span (always so for colours from
// 0..255 vertices), 32-bit lanes give the same bits as the 64-bit form.
bool iterate_fits_32(const span_in& in)
{
    constexpr int64_t LIMIT = int64_t(1) << 30;
    for (int c = 0; c < 4; ++c) {
        const int64_t a = in.c0[c], b = in.c0[c] + int64_t(in.n) * in.dc[c];
        if (a <= -LIMIT || a >= LIMIT || b <= -LIMIT || b >= LIMIT || in.dc[c] <= -LIMIT || in.dc[c] >= LIMIT)
            return false;
    }
    return true;
}

// k * dc in 32-bit lanes (low halves of the products, which are the signed products here).
inline __m128i mul_lanes(__m128i a, __m128i k)
{
    const __m128i even = _mm_mul_epu32(a, k), odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), k);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

void iterate_stage(const span_in& in)
{
    if (iterate_fits_32(in)) {
        const __m128i c0 = _mm_add_epi32(_mm_setr_epi32(int32_t(in.c0[0]), int32_t(in.c0[1]), int32_t(in.c0[2]),
                                                        int32_t(in.c0[3])),
                                         _mm_set1_epi32(0x8000));
        const __m128i dc = _mm_setr_epi32(int32_t(in.dc[0]), int32_t(in.dc[1]), int32_t(in.dc[2]), int32_t(in.dc[3]));
        for (int j = 0; j < wk.n; ++j) {
            const __m128i v = _mm_srai_epi32(_mm_add_epi32(c0, mul_lanes(dc, _mm_set1_epi32(wk.pos[j]))), 16);
            const __m128i p = _mm_packs_epi32(v, v);
            wk.it[j] = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(p, p)));
        }
        return;
    }
    for (int j = 0; j < wk.n; ++j) {
        const int64_t k = wk.pos[j];
        uint32_t v = 0;
        for (int c = 0; c < 4; ++c) {
            int64_t x = (in.c0[c] + k * in.dc[c] + 0x8000) >> 16;
            x = x < 0 ? 0 : x > 255 ? 255 : x;
            v |= uint32_t(x) << (8 * c);
        }
        wk.it[j] = v;
    }
}

// ---- Texels: decoded to bytes r, g, b, a.
glide_texture_view tex_view;
const uint8_t black_texel[2] = {0, 0};

inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
inline uint32_t x5(uint32_t v) { return (v << 3) | (v >> 2); }
inline uint32_t x6(uint32_t v) { return (v << 2) | (v >> 4); }
inline uint32_t x4(uint32_t v) { return v * 17; }
inline uint32_t x3(uint32_t v) { return (v << 5) | (v << 2) | (v >> 1); }
inline uint32_t rgb332(uint32_t v) { return rgba(x3(v >> 5), x3((v >> 2) & 7), (v & 3) * 85, 0); }

// Decoded copies of P_8 levels (glide_texture_decoded): words already bytes r, g, b, a, texel i
// at word 2i (the texel below it at 2i + 1).
constexpr int FMT_WORDS = 0x100;

template <int Fmt> inline uint32_t decode(const uint8_t* p, int i)
{
    if constexpr (Fmt == FMT_WORDS) {
        uint32_t v;
        std::memcpy(&v, p + 8 * size_t(i), 4);
        return v;
    } else if constexpr (Fmt < GR_TEXFMT_16BIT) {
        const uint32_t v = p[i];
        if constexpr (Fmt == GR_TEXFMT_RGB_332)
            return rgb332(v) | 0xFF000000u;
        else if constexpr (Fmt == GR_TEXFMT_ALPHA_8)
            return v * 0x01010101u;
        else if constexpr (Fmt == GR_TEXFMT_INTENSITY_8)
            return v * 0x010101u | 0xFF000000u;
        else if constexpr (Fmt == GR_TEXFMT_ALPHA_INTENSITY_44)
            return x4(v & 15) * 0x010101u | x4(v >> 4) << 24;
        else if constexpr (Fmt == GR_TEXFMT_P_8)
            return glide_dev.palette[v];
        else
            return 0xFF000000u;  // YIQ: no NCC tables on this board
    } else {
        const uint32_t v = uint32_t(p[2 * i]) | uint32_t(p[2 * i + 1]) << 8;
        if constexpr (Fmt == GR_TEXFMT_ARGB_8332)
            return rgb332(v & 0xFF) | (v >> 8) << 24;
        else if constexpr (Fmt == GR_TEXFMT_RGB_565)
            return rgba(x5(v >> 11), x6((v >> 5) & 63), x5(v & 31), 255);
        else if constexpr (Fmt == GR_TEXFMT_ARGB_1555)
            return rgba(x5((v >> 10) & 31), x5((v >> 5) & 31), x5(v & 31), v & 0x8000 ? 255 : 0);
        else if constexpr (Fmt == GR_TEXFMT_ARGB_4444)
            return rgba(x4((v >> 8) & 15), x4((v >> 4) & 15), x4(v & 15), x4(v >> 12));
        else if constexpr (Fmt == GR_TEXFMT_ALPHA_INTENSITY_88)
            return (v & 0xFF) * 0x010101u | (v >> 8) << 24;
        else if constexpr (Fmt == GR_TEXFMT_AP_88)
            return (glide_dev.palette[v & 0xFF] & 0xFFFFFFu) | (v >> 8) << 24;
        else
            return (v >> 8) << 24;  // AYIQ: no NCC tables on this board
    }
}

// Bilinear: lerp(x, y, f) = per channel (x * (256 - f) + y * f + 128) >> 8; lerp(lerp(a, b, f),
// lerp(c, d, f), g).

// In 16-bit lanes, a texel per four lanes: lanes 0-3 lerp a with b, lanes 4-7 c with d, each by
// f; then the two results by g. Every sum stays below 2^16.
inline uint32_t bilerp_texels(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t f, uint32_t g)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ac = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int32_t(a)), _mm_cvtsi32_si128(int32_t(c))), zero);
    const __m128i bd = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int32_t(b)), _mm_cvtsi32_si128(int32_t(d))), zero);
    const __m128i round = _mm_set1_epi16(128);
    const __m128i fx = _mm_set1_epi16(int16_t(f)), gx = _mm_set1_epi16(int16_t(256 - f));
    const __m128i rows = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(ac, gx), _mm_mullo_epi16(bd, fx)), round), 8);
    const __m128i fy = _mm_set1_epi16(int16_t(g)), gy = _mm_set1_epi16(int16_t(256 - g));
    const __m128i out = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rows, gy), _mm_mullo_epi16(_mm_unpackhi_epi64(rows, rows), fy)),
                      round),
        8);
    return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(out, out)));
}

// s and t in 1/256 texel units for four pixels: round((s/w0 + k ds/w) * w * side), the scalar
// order of operations, with the bounds of round_i32f (NaN gives the low bound).
inline void texel_coords(const span_in& in, int j, float side, int32_t* u, int32_t* v)
{
    const __m128 k = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wk.pos + j)),
                                                        _mm_setzero_si128()));
    const __m128 w = _mm_loadu_ps(wk.w + j), sd = _mm_set1_ps(side);
    const __m128 lo = _mm_set1_ps(-1073741824.0f), hi = _mm_set1_ps(1073741824.0f);
    const __m128 su = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_set1_ps(in.sow0), _mm_mul_ps(k, _mm_set1_ps(in.dsow))), w), sd);
    const __m128 sv = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_set1_ps(in.tow0), _mm_mul_ps(k, _mm_set1_ps(in.dtow))), w), sd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(su, lo), hi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(sv, lo), hi)));
}

// s and t run 0..256 across the level's longer side; in 1/256 texel units that is s * side.
// Bilinear samples the four texels around (u - 1/2, v - 1/2).
// Texel indices of four lanes: clamped to the level or wrapped.
template <bool Clamp> inline __m128i texel_index4(__m128i i, int size)
{
    const __m128i top = _mm_set1_epi32(size - 1);
    if constexpr (Clamp) {
        i = _mm_and_si128(i, _mm_cmpgt_epi32(i, _mm_setzero_si128()));
        const __m128i over = _mm_cmpgt_epi32(i, top);
        return _mm_or_si128(_mm_andnot_si128(over, i), _mm_and_si128(over, top));
    } else {
        return _mm_and_si128(i, top);
    }
}

template <int Fmt, bool Bilinear, bool ClampS, bool ClampT> void texel_stage(const span_in& in)
{
    const glide_texture_view t = tex_view;
    const float side = float(t.side);
    const __m128i row_shift = _mm_cvtsi32_si128(__builtin_ctz(unsigned(t.width)));  // width is a power of two
    const __m128i one = _mm_set1_epi32(1);
    alignas(16) int32_t us[4], vs[4], i00[4], i01[4], i10[4], i11[4];
    for (int j = 0; j < wk.n; j += 4) {
        texel_coords(in, j, side, us, vs);
        __m128i u = _mm_load_si128(reinterpret_cast<const __m128i*>(us));
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(vs));
        const int lanes = wk.n - j < 4 ? wk.n - j : 4;
        if constexpr (Bilinear) {
            u = _mm_sub_epi32(u, _mm_set1_epi32(128));
            v = _mm_sub_epi32(v, _mm_set1_epi32(128));
            const __m128i iu = _mm_srai_epi32(u, 8), iv = _mm_srai_epi32(v, 8);
            const __m128i u0 = texel_index4<ClampS>(iu, t.width), u1 = texel_index4<ClampS>(_mm_add_epi32(iu, one), t.width);
            const __m128i v0 = _mm_sll_epi32(texel_index4<ClampT>(iv, t.height), row_shift);
            const __m128i v1 = _mm_sll_epi32(texel_index4<ClampT>(_mm_add_epi32(iv, one), t.height), row_shift);
            _mm_store_si128(reinterpret_cast<__m128i*>(i00), _mm_add_epi32(v0, u0));
            _mm_store_si128(reinterpret_cast<__m128i*>(i01), _mm_add_epi32(v0, u1));
            _mm_store_si128(reinterpret_cast<__m128i*>(i10), _mm_add_epi32(v1, u0));
            _mm_store_si128(reinterpret_cast<__m128i*>(i11), _mm_add_epi32(v1, u1));
            _mm_store_si128(reinterpret_cast<__m128i*>(us), _mm_and_si128(u, _mm_set1_epi32(255)));
            _mm_store_si128(reinterpret_cast<__m128i*>(vs), _mm_and_si128(v, _mm_set1_epi32(255)));
            for (int i = 0; i < lanes; ++i)
                wk.texel[j + i] = bilerp_texels(decode<Fmt>(t.texels, i00[i]), decode<Fmt>(t.texels, i01[i]),
                                                decode<Fmt>(t.texels, i10[i]), decode<Fmt>(t.texels, i11[i]),
                                                uint32_t(us[i]), uint32_t(vs[i]));
        } else {
            const __m128i iu = texel_index4<ClampS>(_mm_srai_epi32(u, 8), t.width);
            const __m128i iv = _mm_sll_epi32(texel_index4<ClampT>(_mm_srai_epi32(v, 8), t.height), row_shift);
            _mm_store_si128(reinterpret_cast<__m128i*>(i00), _mm_add_epi32(iv, iu));
            for (int i = 0; i < lanes; ++i)
                wk.texel[j + i] = decode<Fmt>(t.texels, i00[i]);
        }
    }
}

using stage_fn = void (*)(const span_in&);

// The texture unit's usual settings: the texel itself, or the texel's colour with alpha 0 (LOCAL
// colour, alpha scaled from the missing upstream unit).
template <uint32_t Mask> void texel_pass(const span_in&)
{
    for (int j = 0; j < wk.n; ++j)
        wk.tex[j] = wk.texel[j] & Mask;
}

template <int Fmt> stage_fn texel_pick(bool bi, bool cs, bool ct)
{
    static const stage_fn table[8] = {
        &texel_stage<Fmt, false, false, false>, &texel_stage<Fmt, false, false, true>,
        &texel_stage<Fmt, false, true, false>,  &texel_stage<Fmt, false, true, true>,
        &texel_stage<Fmt, true, false, false>,  &texel_stage<Fmt, true, false, true>,
        &texel_stage<Fmt, true, true, false>,   &texel_stage<Fmt, true, true, true>,
    };
    return table[(bi ? 4 : 0) | (cs ? 2 : 0) | (ct ? 1 : 0)];
}

stage_fn texel_pick_format(int fmt, bool bi, bool cs, bool ct)
{
    switch (fmt) {
    case GR_TEXFMT_RGB_332: return texel_pick<GR_TEXFMT_RGB_332>(bi, cs, ct);
    case GR_TEXFMT_YIQ_422: return texel_pick<GR_TEXFMT_YIQ_422>(bi, cs, ct);
    case GR_TEXFMT_ALPHA_8: return texel_pick<GR_TEXFMT_ALPHA_8>(bi, cs, ct);
    case GR_TEXFMT_INTENSITY_8: return texel_pick<GR_TEXFMT_INTENSITY_8>(bi, cs, ct);
    case GR_TEXFMT_ALPHA_INTENSITY_44: return texel_pick<GR_TEXFMT_ALPHA_INTENSITY_44>(bi, cs, ct);
    case GR_TEXFMT_P_8: return texel_pick<GR_TEXFMT_P_8>(bi, cs, ct);
    case GR_TEXFMT_ARGB_8332: return texel_pick<GR_TEXFMT_ARGB_8332>(bi, cs, ct);
    case GR_TEXFMT_AYIQ_8422: return texel_pick<GR_TEXFMT_AYIQ_8422>(bi, cs, ct);
    case GR_TEXFMT_ARGB_1555: return texel_pick<GR_TEXFMT_ARGB_1555>(bi, cs, ct);
    case GR_TEXFMT_ARGB_4444: return texel_pick<GR_TEXFMT_ARGB_4444>(bi, cs, ct);
    case GR_TEXFMT_ALPHA_INTENSITY_88: return texel_pick<GR_TEXFMT_ALPHA_INTENSITY_88>(bi, cs, ct);
    case GR_TEXFMT_AP_88: return texel_pick<GR_TEXFMT_AP_88>(bi, cs, ct);
    case FMT_WORDS: return texel_pick<FMT_WORDS>(bi, cs, ct);
    default: return texel_pick<GR_TEXFMT_RGB_565>(bi, cs, ct);
    }
}

// ---- Combine units. F is the function's index: the interface values 0..9, and 10 for 0x10.
enum {
    F_ZERO, F_LOCAL, F_LOCAL_ALPHA, F_SCALE_OTHER, F_SCALE_OTHER_ADD_LOCAL, F_SCALE_OTHER_ADD_LOCAL_ALPHA,
    F_SCALE_OTHER_MINUS_LOCAL, F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL, F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL_ALPHA,
    F_SCALE_MINUS_LOCAL_ADD_LOCAL, F_SCALE_MINUS_LOCAL_ADD_LOCAL_ALPHA, F_COUNT
};

using combine_fn = void (*)(int n, chan l, chan o, chan f, chan la, uint8_t inv, uint8_t* out);

template <int F> void combine_stage(int n, chan l, chan o, chan f, chan la, uint8_t inv, uint8_t* out)
{
    for (int j = 0; j < n; ++j) {
        const int L = l.p[j * l.stride] ^ l.x, O = o.p[j * o.stride] ^ o.x;
        const int K = f.p[j * f.stride] ^ f.x, LA = la.p[j * la.stride] ^ la.x;
        int v;
        if constexpr (F == F_ZERO)
            v = 0;
        else if constexpr (F == F_LOCAL)
            v = L;
        else if constexpr (F == F_LOCAL_ALPHA)
            v = LA;
        else if constexpr (F == F_SCALE_OTHER)
            v = mulu(O, K);
        else if constexpr (F == F_SCALE_OTHER_ADD_LOCAL)
            v = mulu(O, K) + L;
        else if constexpr (F == F_SCALE_OTHER_ADD_LOCAL_ALPHA)
            v = mulu(O, K) + LA;
        else if constexpr (F == F_SCALE_OTHER_MINUS_LOCAL)
            v = muls(O - L, K);
        else if constexpr (F == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL)
            v = muls(O - L, K) + L;
        else if constexpr (F == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL_ALPHA)
            v = muls(O - L, K) + LA;
        else if constexpr (F == F_SCALE_MINUS_LOCAL_ADD_LOCAL)
            v = muls(-L, K) + L;
        else
            v = muls(-L, K) + LA;
        out[j * 4] = uint8_t(clamp255(v) ^ inv);
    }
}

const combine_fn combine_fns[F_COUNT] = {
    &combine_stage<0>, &combine_stage<1>, &combine_stage<2>, &combine_stage<3>,
    &combine_stage<4>, &combine_stage<5>, &combine_stage<6>, &combine_stage<7>,
    &combine_stage<8>, &combine_stage<9>, &combine_stage<10>,
};

// Unknown function values combine to zero.
int function_index(FxI32 f)
{
    if (f >= 0 && f <= 9)
        return f;
    return f == GR_COMBINE_FUNCTION_SCALE_MINUS_LOCAL_ADD_LOCAL_ALPHA ? F_SCALE_MINUS_LOCAL_ADD_LOCAL_ALPHA : F_ZERO;
}

struct combine_op {
    int function;  // index
    combine_fn fn;
    chan l, o, f, la;
    uint8_t inv;
    uint8_t* out;
};

// A whole unit (three colour channels and alpha) at once, four pixels a step, when its inputs
// are pixel words: per input, the colour channels are the matching bytes of one array (or its
// alpha byte in all three) or constants, alpha is byte 3 of an array or a constant. Every
// function is muls(X, K) + B with X = O, O - L, -L or 0 and B = L, LA or 0, so a unit is a set of
// lane masks; the arithmetic is that of combine_stage.
struct unit_input {
    const uint32_t* rgb;    // the colour channels' array (zero_words when constant)
    const uint32_t* alpha;  // the alpha channel's array (zero_words when constant)
    bool broadcast;         // the colour channels take the array's alpha byte
    chan ch[4];             // per channel, for the constants and the inversions
};
struct unit_op {
    unit_input in[4];  // L, O, K, LA
    int16_t masks[4][8];  // O, L, B from L, B from LA; lanes r, g, b, a of two pixels
    uint32_t inv;
    uint32_t* out;
};
alignas(16) const uint32_t zero_words[SPAN_ROOM] = {};

// The array a channel reads (at byte `byte` of each word), or nullptr when it is not one.
const uint32_t* word_array(const chan& c, int& byte)
{
    for (const uint32_t* a : {static_cast<const uint32_t*>(wk.it), static_cast<const uint32_t*>(wk.tex),
                              static_cast<const uint32_t*>(wk.texel)}) {
        const auto* b = reinterpret_cast<const uint8_t*>(a);
        if (c.stride == 4 && c.p >= b && c.p < b + 4) {
            byte = int(c.p - b);
            return a;
        }
    }
    return nullptr;
}

bool unit_input_of(const chan* ch, unit_input& in)
{
    in = {zero_words, zero_words, false, {ch[0], ch[1], ch[2], ch[3]}};
    int bytes[4] = {};
    const uint32_t* arrays[4];
    for (int c = 0; c < 4; ++c) {
        arrays[c] = word_array(ch[c], bytes[c]);
        if (!arrays[c] && ch[c].stride != 0)
            return false;
    }
    if (arrays[0] || arrays[1] || arrays[2]) {
        if (arrays[1] != arrays[0] || arrays[2] != arrays[0])
            return false;
        const bool same = bytes[0] == 0 && bytes[1] == 1 && bytes[2] == 2;
        const bool alpha = bytes[0] == 3 && bytes[1] == 3 && bytes[2] == 3;
        if (!same && !alpha)
            return false;
        in.rgb = arrays[0];
        in.broadcast = alpha;
    }
    if (arrays[3]) {
        if (bytes[3] != 3)
            return false;
        in.alpha = arrays[3];
    }
    return true;
}

bool unit_of(const combine_op* ops, unit_op& u)
{
    for (int c = 0; c < 4; ++c)
        if (ops[c].out != ops[0].out + c)
            return false;
    for (int i = 0; i < 4; ++i) {
        chan ch[4];
        for (int c = 0; c < 4; ++c)
            ch[c] = i == 0 ? ops[c].l : i == 1 ? ops[c].o : i == 2 ? ops[c].f : ops[c].la;
        if (!unit_input_of(ch, u.in[i]))
            return false;
    }
    u.inv = 0;
    for (int c = 0; c < 4; ++c) {
        const int f = ops[c].function;
        const bool o = f == F_SCALE_OTHER || f == F_SCALE_OTHER_ADD_LOCAL || f == F_SCALE_OTHER_ADD_LOCAL_ALPHA ||
                       f == F_SCALE_OTHER_MINUS_LOCAL || f == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL ||
                       f == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL_ALPHA;
        const bool l = f == F_SCALE_OTHER_MINUS_LOCAL || f == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL ||
                       f == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL_ALPHA || f == F_SCALE_MINUS_LOCAL_ADD_LOCAL ||
                       f == F_SCALE_MINUS_LOCAL_ADD_LOCAL_ALPHA;
        const bool bl = f == F_LOCAL || f == F_SCALE_OTHER_ADD_LOCAL || f == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL ||
                        f == F_SCALE_MINUS_LOCAL_ADD_LOCAL;
        const bool bla = f == F_LOCAL_ALPHA || f == F_SCALE_OTHER_ADD_LOCAL_ALPHA ||
                         f == F_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL_ALPHA || f == F_SCALE_MINUS_LOCAL_ADD_LOCAL_ALPHA;
        const bool on[4] = {o, l, bl, bla};
        for (int m = 0; m < 4; ++m)
            u.masks[m][c] = u.masks[m][c + 4] = on[m] ? int16_t(-1) : int16_t(0);
        u.inv |= uint32_t(ops[c].inv) << (8 * c);
    }
    u.out = reinterpret_cast<uint32_t*>(ops[0].out);
    return true;
}

// Four pixel words of an input: the arrays' bytes, the constants, then the inversions.
inline __m128i unit_words(const unit_input& in, int j, __m128i constant, __m128i invert)
{
    __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.rgb + j));
    if (in.broadcast) {
        rgb = _mm_srli_epi32(rgb, 24);
        rgb = _mm_or_si128(rgb, _mm_or_si128(_mm_slli_epi32(rgb, 8), _mm_slli_epi32(rgb, 16)));
    }
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.alpha + j));
    const __m128i w = _mm_or_si128(_mm_and_si128(rgb, _mm_set1_epi32(0xFFFFFF)),
                                   _mm_and_si128(a, _mm_set1_epi32(int32_t(0xFF000000u))));
    return _mm_xor_si128(_mm_or_si128(w, constant), invert);
}

inline __m128i unit_math(__m128i L, __m128i O, __m128i K, __m128i LA, const __m128i* m)
{
    const __m128i X = _mm_sub_epi16(_mm_and_si128(O, m[0]), _mm_and_si128(L, m[1]));
    const __m128i sign = _mm_cmplt_epi16(X, _mm_setzero_si128());
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(X, sign), sign);
    const __m128i x = _mm_add_epi16(_mm_mullo_epi16(a, K), _mm_set1_epi16(127));
    const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    const __m128i r = _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    return _mm_add_epi16(r, _mm_add_epi16(_mm_and_si128(L, m[2]), _mm_and_si128(LA, m[3])));
}

void unit_run(const unit_op& u, int n)
{
    __m128i constant[4], invert[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t cw = 0, xm = 0;
        for (int c = 0; c < 4; ++c) {
            const chan& ch = u.in[i].ch[c];
            if (ch.stride == 0)
                cw |= uint32_t(ch.p[0]) << (8 * c);
            xm |= uint32_t(ch.x) << (8 * c);
        }
        constant[i] = _mm_set1_epi32(int32_t(cw));
        invert[i] = _mm_set1_epi32(int32_t(xm));
    }
    __m128i m[4];
    for (int k = 0; k < 4; ++k)
        m[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u.masks[k]));
    const __m128i inv = _mm_set1_epi32(int32_t(u.inv)), zero = _mm_setzero_si128();
    for (int j = 0; j < n; j += 4) {
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = unit_words(u.in[i], j, constant[i], invert[i]);
        const __m128i lo = unit_math(_mm_unpacklo_epi8(w[0], zero), _mm_unpacklo_epi8(w[1], zero),
                                     _mm_unpacklo_epi8(w[2], zero), _mm_unpacklo_epi8(w[3], zero), m);
        const __m128i hi = unit_math(_mm_unpackhi_epi8(w[0], zero), _mm_unpackhi_epi8(w[1], zero),
                                     _mm_unpackhi_epi8(w[2], zero), _mm_unpackhi_epi8(w[3], zero), m);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u.out + j), _mm_xor_si128(_mm_packus_epi16(lo, hi), inv));
    }
}

// ---- Chroma key: drops the pixels whose colour combine "other" input (the texture, the iterated
// or the constant colour, as the colour unit takes it) equals the key; the combined colour is not
// what is compared. The source is picked with the pipeline.
struct chroma_source {
    const uint32_t* words;   // per pixel (wk.tex or wk.it), or nullptr for a constant
    const uint8_t* constant; // bytes r, g, b: the constant colour (read when drawing) or zero
};
chroma_source chroma_src;

void chroma_stage(const span_in&)
{
    const uint8_t* k = glide_dev.st.chroma_key;
    const uint32_t key = rgba(k[0], k[1], k[2], 0);
    if (!chroma_src.words) {
        const uint8_t* c = chroma_src.constant;
        if (rgba(c[0], c[1], c[2], 0) == key)
            wk.n = 0;
        return;
    }
    const uint32_t* src = chroma_src.words;  // not compacted below: read at the old index
    // Most spans hold no keyed pixel: find the first before compacting.
    int first = 0;
    while (first < wk.n && (src[first] & 0xFFFFFFu) != key)
        ++first;
    int m = first;
    for (int j = first; j < wk.n; ++j) {
        const bool keep = (src[j] & 0xFFFFFFu) != key;
        wk.pos[m] = wk.pos[j];
        wk.w[m] = wk.w[j];
        wk.z[m] = wk.z[j];
        wk.it[m] = wk.it[j];
        wk.col[m] = wk.col[j];
        m += keep;
    }
    wk.n = m;
}

// ---- Fog: colour + (fog colour - colour) * f / 255, f from the table by w (linear between the
// entries at guFogTableIndexToW's w values) or from the iterated alpha.
struct fog_steps {
    float w[GR_FOG_TABLE_SIZE];
    float inv_gap[GR_FOG_TABLE_SIZE];  // 1 / (w[i+1] - w[i])
    uint32_t mantissa[4];              // mantissa bits of 1, 8/7, 4/3 and 8/5
    fog_steps()
    {
        for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i)
            w[i] = float(std::ldexp(1.0, 3 + (i >> 2)) / double(8 - (i & 3)));
        for (int i = 0; i + 1 < GR_FOG_TABLE_SIZE; ++i)
            inv_gap[i] = 1.0f / (w[i + 1] - w[i]);
        inv_gap[GR_FOG_TABLE_SIZE - 1] = 0.0f;
        for (int k = 0; k < 4; ++k)
            mantissa[k] = float_bits(w[k]) & 0x7FFFFFu;
    }
};
const fog_steps fog_w;

// The table as floats for the span loop, rebuilt with the pipeline (grFogTable marks it
// dirty): per entry its w, 1 / gap to the next, the value and the step to the next (0 for the
// last entry, so a fraction of 0 gives the entry itself).
struct alignas(16) fog_entry {
    float w, inv_gap, value, step;
};
fog_entry fog_entries[GR_FOG_TABLE_SIZE];

// Rebuilt only when the table differs from the one the entries were built from (the game picks
// a pipeline for nearly every polygon, the table changes once a frame at most).
GrFog_t fog_entries_table[GR_FOG_TABLE_SIZE];
bool fog_entries_valid = false;

void fog_entries_build()
{
    const GrFog_t* table = glide_dev.st.fog_table;
    if (fog_entries_valid && std::memcmp(fog_entries_table, table, sizeof fog_entries_table) == 0)
        return;
    std::memcpy(fog_entries_table, table, sizeof fog_entries_table);
    fog_entries_valid = true;
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i) {
        const int next = i + 1 < GR_FOG_TABLE_SIZE ? table[i + 1] : table[i];
        fog_entries[i] = {fog_w.w[i], fog_w.inv_gap[i], float(table[i]), float(next - int(table[i]))};
    }
}

// f for four w (all finite and positive): the entry below w (0 below w = 1, the last entry at
// and past the last entry's w) and the fraction towards the next, value + frac * step rounded
// and clamped to 0..255. The same float operations as value + frac * (next - value) per pixel.
inline __m128i fog_factors(__m128 w)
{
    const __m128i bits = _mm_castps_si128(w);
    const __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
    const __m128i m = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFF));
    // Mantissas are below 2^23, so signed compares order them.
    __m128i i = _mm_slli_epi32(e, 2);
    for (int k = 1; k < 4; ++k)
        i = _mm_sub_epi32(i, _mm_cmpgt_epi32(m, _mm_set1_epi32(int32_t(fog_w.mantissa[k]) - 1)));
    const __m128 below = _mm_cmplt_ps(w, _mm_set1_ps(1.0f));
    const __m128i top = _mm_set1_epi32(GR_FOG_TABLE_SIZE - 1);
    const __m128i past = _mm_or_si128(_mm_cmpgt_epi32(e, _mm_set1_epi32(15)), _mm_cmpgt_epi32(i, _mm_set1_epi32(GR_FOG_TABLE_SIZE - 2)));
    i = _mm_or_si128(_mm_andnot_si128(past, i), _mm_and_si128(past, top));
    i = _mm_andnot_si128(_mm_castps_si128(below), i);
    alignas(16) int32_t idx[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), i);
    __m128 r0 = _mm_load_ps(&fog_entries[idx[0]].w), r1 = _mm_load_ps(&fog_entries[idx[1]].w);
    __m128 r2 = _mm_load_ps(&fog_entries[idx[2]].w), r3 = _mm_load_ps(&fog_entries[idx[3]].w);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r0 w, r1 1 / gap, r2 value, r3 step
    // Below the table and at its end the fraction is 0.
    const __m128 keep = _mm_castsi128_ps(_mm_or_si128(_mm_castps_si128(below), past));
    const __m128 frac = _mm_andnot_ps(keep, _mm_mul_ps(_mm_sub_ps(w, r0), r1));
    const __m128i f = _mm_cvtps_epi32(_mm_add_ps(r2, _mm_mul_ps(frac, r3)));
    const __m128i p = _mm_packs_epi32(f, f);
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_packus_epi16(p, p), _mm_setzero_si128()), _mm_setzero_si128());
}

// Per channel (c (255 - f) + fog f + 127) / 255 in 16-bit lanes, two pixels at once: c + (fog -
// c) f / 255 rounded (never a tie, as 255 is odd). x / 255 for x < 65535 is (x + 1 + (x >> 8))
// >> 8. Alpha is kept.
inline __m128i fog_mix2(__m128i c, __m128i fog, __m128i f)
{
    const __m128i g = _mm_sub_epi16(_mm_set1_epi16(255), f);
    __m128i x = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c, g), _mm_mullo_epi16(fog, f)), _mm_set1_epi16(127));
    x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    const __m128i alpha = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    return _mm_or_si128(_mm_andnot_si128(alpha, x), _mm_and_si128(alpha, c));
}

template <bool Table> void fog_stage(const span_in&)
{
    const uint8_t* fc = glide_dev.st.fog_colour;
    const __m128i zero = _mm_setzero_si128();
    const __m128i fog = _mm_unpacklo_epi8(_mm_set1_epi32(int32_t(rgba(fc[0], fc[1], fc[2], 0))), zero);
    for (int j = 0; j < wk.n; j += 4) {
        __m128i f;  // four factors in lanes 0, 2, 4, 6 of 16 bits
        if constexpr (Table)
            f = fog_factors(_mm_loadu_ps(wk.w + j));
        else
            f = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wk.it + j)), 24);
        const __m128i col = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wk.col + j));
        // Each pixel's factor in its four lanes.
        const __m128i f01 = _mm_shufflelo_epi16(_mm_shufflehi_epi16(_mm_unpacklo_epi32(f, f), 0), 0);
        const __m128i f23 = _mm_shufflelo_epi16(_mm_shufflehi_epi16(_mm_unpackhi_epi32(f, f), 0), 0);
        const __m128i lo = fog_mix2(_mm_unpacklo_epi8(col, zero), fog, f01);
        const __m128i hi = fog_mix2(_mm_unpackhi_epi8(col, zero), fog, f23);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wk.col + j), _mm_packus_epi16(lo, hi));
    }
}

// ---- Blend and write. Blend factor indices: the interface values 0..7, and 8 for 0xF. There is
// no alpha buffer (the auxiliary buffer holds depth): destination alpha reads as 255.
enum { B_ZERO, B_SRC_ALPHA, B_COLOR, B_DST_ALPHA, B_ONE, B_ONE_MINUS_SRC_ALPHA, B_ONE_MINUS_COLOR,
       B_ONE_MINUS_DST_ALPHA, B_SATURATE, B_COUNT };

template <int B, bool Src> inline int blend_factor(int sa, int other_c)
{
    if constexpr (B == B_ZERO || B == B_ONE_MINUS_DST_ALPHA)
        return 0;
    else if constexpr (B == B_SRC_ALPHA)
        return sa;
    else if constexpr (B == B_COLOR)
        return other_c;  // source side: the destination colour; destination side: the source colour
    else if constexpr (B == B_DST_ALPHA || B == B_ONE)
        return 255;
    else if constexpr (B == B_ONE_MINUS_SRC_ALPHA)
        return 255 - sa;
    else if constexpr (B == B_ONE_MINUS_COLOR)
        return 255 - other_c;
    else
        // Source side ALPHA_SATURATE: min(source alpha, 1 - destination alpha) = 0. Destination
        // side PREFOG_COLOR: taken as the (fogged) source colour.
        return Src ? 0 : other_c;
}

template <int SF, int DF> void write_stage(const span_in& in)
{
    for (int j = 0; j < wk.n; ++j) {
        const uint32_t s = wk.col[j];
        uint16_t& px = in.colour[wk.pos[j]];
        int out[3];
        if constexpr (SF == B_ONE && DF == B_ZERO) {
            for (int c = 0; c < 3; ++c)
                out[c] = int((s >> (8 * c)) & 0xFF);
        } else {
            const int d[3] = {int(x5(px >> 11)), int(x6((px >> 5) & 63)), int(x5(px & 31))};
            const int sa = int(s >> 24);
            for (int c = 0; c < 3; ++c) {
                const int sc = int((s >> (8 * c)) & 0xFF);
                const int v = mulu(sc, blend_factor<SF, true>(sa, d[c])) + mulu(d[c], blend_factor<DF, false>(sa, sc));
                out[c] = v > 255 ? 255 : v;
            }
        }
        px = uint16_t((out[0] >> 3) << 11 | (out[1] >> 2) << 5 | (out[2] >> 3));
    }
}

template <int SF> stage_fn write_pick(int df)
{
    static const stage_fn table[B_COUNT] = {
        &write_stage<SF, 0>, &write_stage<SF, 1>, &write_stage<SF, 2>, &write_stage<SF, 3>, &write_stage<SF, 4>,
        &write_stage<SF, 5>, &write_stage<SF, 6>, &write_stage<SF, 7>, &write_stage<SF, 8>,
    };
    return table[df];
}

stage_fn write_pick_blend(int sf, int df)
{
    switch (sf) {
    case 0: return write_pick<0>(df);
    case 1: return write_pick<1>(df);
    case 2: return write_pick<2>(df);
    case 3: return write_pick<3>(df);
    case 4: return write_pick<4>(df);
    case 5: return write_pick<5>(df);
    case 6: return write_pick<6>(df);
    case 7: return write_pick<7>(df);
    default: return write_pick<8>(df);
    }
}

// Unknown blend values act as ONE (source) and ZERO (destination).
int blend_index(FxI32 b, int otherwise)
{
    if (b >= 0 && b <= 7)
        return b;
    return b == GR_BLEND_ALPHA_SATURATE ? B_SATURATE : otherwise;
}

// ---- The fused span: depth test, bilinear fetch from a decoded copy, colour = texel x iterated
// colour, chroma key, table fog, replacing write and depth write in one pass, four pixels a step,
// with the operations of the stages above (the same bits). The chain runs instead when the
// colours need the 64-bit iteration.
void run_chain(const span_in& in);

// Four pixels' 32-bit lanes (each below 2^16) as 16-bit values in the low half.
inline __m128i low_halves(__m128i v) { return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_setzero_si128()); }

// In a lane's 16-bit halves, pixel i's weight in all eight lanes (w holds them doubled: w_i w_i).
template <int I> inline __m128i weight8(__m128i w) { return _mm_shuffle_epi32(w, _MM_SHUFFLE(I, I, I, I)); }

// The bilinear texels of two pixels from their texel pairs (a c: the texel and the one below it,
// then b d to their right) and weights: lerp(a, b, f) and lerp(c, d, f) side by side, then those
// by g. In a clamped level the pair starts at most at width - 2: an index below the level takes
// f = 0 (the left texel), one at or past the last texel f = 256 (the right one), so lerp gives
// exactly the texel both taps read.
inline __m128i bilerp2(const uint64_t* p0, const uint64_t* p1, __m128i f0, __m128i f1, __m128i g01)
{
    const __m128i zero = _mm_setzero_si128(), c256 = _mm_set1_epi16(256), round = _mm_set1_epi16(128);
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));  // a c b d
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
    const __m128i ac = _mm_unpacklo_epi64(x0, x1), bd = _mm_unpackhi_epi64(x0, x1);
    const __m128i r0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(ac, zero), _mm_sub_epi16(c256, f0)),
                                                                  _mm_mullo_epi16(_mm_unpacklo_epi8(bd, zero), f0)),
                                                    round),
                                      8);
    const __m128i r1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(ac, zero), _mm_sub_epi16(c256, f1)),
                                                                  _mm_mullo_epi16(_mm_unpackhi_epi8(bd, zero), f1)),
                                                    round),
                                      8);
    const __m128i top = _mm_unpacklo_epi64(r0, r1), bottom = _mm_unpackhi_epi64(r0, r1);
    return _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(top, _mm_sub_epi16(c256, g01)), _mm_mullo_epi16(bottom, g01)), round), 8);
}

// mulu per 16-bit lane (both factors 0..255), as unit_math forms it.
inline __m128i mulu16(__m128i a, __m128i b)
{
    const __m128i x = _mm_add_epi16(_mm_mullo_epi16(a, b), _mm_set1_epi16(127));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

// The iterated colours of two pixels (16.16 lanes plus 1/2) as 16-bit lanes clamped to 0..255.
inline __m128i iterated2(__m128i a, __m128i b)
{
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Texel index and weight along one axis of a clamped level of `size` (>= 2) texels.
inline void clamp_axis(__m128i i, __m128i f, __m128i top, __m128i& index, __m128i& weight)
{
    const __m128i below = _mm_cmplt_epi32(i, _mm_setzero_si128()), above = _mm_cmpgt_epi32(i, top);
    index = _mm_andnot_si128(below, i);
    index = _mm_or_si128(_mm_andnot_si128(above, index), _mm_and_si128(above, top));
    weight = _mm_andnot_si128(below, f);
    weight = _mm_or_si128(_mm_andnot_si128(above, weight), _mm_and_si128(above, _mm_set1_epi32(256)));
}

template <bool Chroma> void fused_span(const span_in& in)
{
    if (!iterate_fits_32(in)) {
        run_chain(in);
        return;
    }
    const glide_texture_view t = tex_view;
    const uint64_t* pairs = reinterpret_cast<const uint64_t*>(t.texels);
    const int width = t.width;
    const __m128i row_shift = _mm_cvtsi32_si128(__builtin_ctz(unsigned(width)));
    const __m128i u_top = _mm_set1_epi32(width - 2), v_top = _mm_set1_epi32(t.height - 2);
    const __m128 lo = _mm_set1_ps(OOW_MIN), hi = _mm_set1_ps(OOW_MAX), one = _mm_set1_ps(1.0f);
    const __m128 o0 = _mm_set1_ps(in.oow0), d = _mm_set1_ps(in.doow), four = _mm_set1_ps(4.0f);
    const __m128 s0 = _mm_set1_ps(in.sow0), ds = _mm_set1_ps(in.dsow), t0 = _mm_set1_ps(in.tow0),
                 dt = _mm_set1_ps(in.dtow), side = _mm_set1_ps(float(t.side));
    const __m128 clo = _mm_set1_ps(-1073741824.0f), chi = _mm_set1_ps(1073741824.0f);
    const __m128i bias = _mm_set1_epi32(int32_t(119u << 11)), half = _mm_set1_epi32(128), c255 = _mm_set1_epi32(255);
    const __m128i zero = _mm_setzero_si128(), count = _mm_set1_epi32(in.n), lane4 = _mm_set1_epi32(4);
    const uint8_t* k8 = glide_dev.st.chroma_key;
    const __m128i key = _mm_set1_epi32(int32_t(rgba(k8[0], k8[1], k8[2], 0))), rgb = _mm_set1_epi32(0xFFFFFF);
    const uint8_t* fc = glide_dev.st.fog_colour;
    const __m128i fog = _mm_unpacklo_epi8(_mm_set1_epi32(int32_t(rgba(fc[0], fc[1], fc[2], 0))), zero);
    const __m128i dc = _mm_setr_epi32(int32_t(in.dc[0]), int32_t(in.dc[1]), int32_t(in.dc[2]), int32_t(in.dc[3]));
    const __m128i dc4 = _mm_slli_epi32(dc, 2);
    __m128i it0 = _mm_add_epi32(_mm_setr_epi32(int32_t(in.c0[0]), int32_t(in.c0[1]), int32_t(in.c0[2]), int32_t(in.c0[3])),
                                _mm_set1_epi32(0x8000));
    __m128i it1 = _mm_add_epi32(it0, dc), it2 = _mm_add_epi32(it1, dc), it3 = _mm_add_epi32(it2, dc);
    __m128 kf = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    alignas(16) int32_t idx[4];
    for (int k = 0; k < in.n; k += 4, kf = _mm_add_ps(kf, four), lane = _mm_add_epi32(lane, lane4),
             it0 = _mm_add_epi32(it0, dc4), it1 = _mm_add_epi32(it1, dc4), it2 = _mm_add_epi32(it2, dc4),
             it3 = _mm_add_epi32(it3, dc4)) {
        // Depth (depth_stage).
        const __m128 w = _mm_div_ps(one, _mm_min_ps(_mm_max_ps(_mm_add_ps(o0, _mm_mul_ps(kf, d)), lo), hi));
        __m128i z = _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(w), 12), bias);
        z = _mm_sub_epi32(z, _mm_srli_epi32(z, 16));
        __m128i* const zp = reinterpret_cast<__m128i*>(in.depth + k);
        const __m128i zold = _mm_loadl_epi64(zp);
        __m128i live = _mm_and_si128(_mm_cmplt_epi32(z, _mm_unpacklo_epi16(zold, zero)), _mm_cmplt_epi32(lane, count));
        if (_mm_movemask_epi8(live) == 0)
            continue;
        // Texel coordinates (texel_coords, texel_stage).
        const __m128 su = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(s0, _mm_mul_ps(kf, ds)), w), side);
        const __m128 sv = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(t0, _mm_mul_ps(kf, dt)), w), side);
        const __m128i u = _mm_sub_epi32(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(su, clo), chi)), half);
        const __m128i v = _mm_sub_epi32(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(sv, clo), chi)), half);
        __m128i iu, iv, fu, fv;
        clamp_axis(_mm_srai_epi32(u, 8), _mm_and_si128(u, c255), u_top, iu, fu);
        clamp_axis(_mm_srai_epi32(v, 8), _mm_and_si128(v, c255), v_top, iv, fv);
        _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm_add_epi32(_mm_sll_epi32(iv, row_shift), iu));
        // Weights doubled into 32-bit lanes: f_i f_i.
        const __m128i fp = _mm_packs_epi32(fu, fu), gp = _mm_packs_epi32(fv, fv);
        const __m128i f2 = _mm_unpacklo_epi16(fp, fp), g2 = _mm_unpacklo_epi16(gp, gp);
        const __m128i tex01 = bilerp2(pairs + idx[0], pairs + idx[1], weight8<0>(f2), weight8<1>(f2),
                                      _mm_unpacklo_epi32(g2, g2));
        const __m128i tex23 = bilerp2(pairs + idx[2], pairs + idx[3], weight8<2>(f2), weight8<3>(f2),
                                      _mm_unpackhi_epi32(g2, g2));
        // Colour unit: mulu(texel, iterated) per channel (alpha reaches no pixel).
        const __m128i c01 = mulu16(tex01, iterated2(it0, it1)), c23 = mulu16(tex23, iterated2(it2, it3));
        if constexpr (Chroma) {
            // The key is compared with the unit's other input: the texel.
            const __m128i texel = _mm_packus_epi16(tex01, tex23);
            live = _mm_andnot_si128(_mm_cmpeq_epi32(_mm_and_si128(texel, rgb), key), live);
            if (_mm_movemask_epi8(live) == 0)
                continue;
        }
        // Fog (fog_stage), then the 565 word and the writes of the live pixels.
        const __m128i f = fog_factors(w);
        const __m128i f01 = _mm_shufflelo_epi16(_mm_shufflehi_epi16(_mm_unpacklo_epi32(f, f), 0), 0);
        const __m128i f23 = _mm_shufflelo_epi16(_mm_shufflehi_epi16(_mm_unpackhi_epi32(f, f), 0), 0);
        const __m128i out = _mm_packus_epi16(fog_mix2(c01, fog, f01), fog_mix2(c23, fog, f23));
        const __m128i px = _mm_or_si128(
            _mm_or_si128(_mm_slli_epi32(_mm_and_si128(out, _mm_set1_epi32(0xF8)), 8),
                         _mm_and_si128(_mm_srli_epi32(out, 5), _mm_set1_epi32(0x7E0))),
            _mm_and_si128(_mm_srli_epi32(out, 19), _mm_set1_epi32(0x1F)));
        const __m128i keep = _mm_packs_epi32(live, live);
        __m128i* const cp = reinterpret_cast<__m128i*>(in.colour + k);
        const __m128i cold = _mm_loadl_epi64(cp);
        _mm_storel_epi64(cp, _mm_or_si128(_mm_and_si128(keep, low_halves(px)), _mm_andnot_si128(keep, cold)));
        _mm_storel_epi64(zp, _mm_or_si128(_mm_and_si128(keep, low_halves(z)), _mm_andnot_si128(keep, zold)));
    }
}

// ---- The fused span eight pixels a step (AVX2), chosen at run time when the processor has it:
// the operations of fused_span, or shorter forms of them that give the same bits. Colours travel in two
// registers of 16-bit lanes: A holds pixels 0, 1 | 4, 5 and B pixels 2, 3 | 6, 7 (a pair per
// 128-bit half), so that the per-half packs put the eight pixels back in order.
#define GLIDE_AVX2 __attribute__((target("avx2")))

} // namespace

// The wide spans' constants, read at each use as memory operands (not const and not local, so
// the compiler cannot rebuild them from immediates: with every register busy it did so at every
// step, two instructions each).
struct alignas(32) glide_wide_consts {
    int16_t w128[16], w255[16], w257[16];
    int32_t d255[8], c255x128[8], minus_bias[8], minus_half[8], m_f8[8], m_7e0[8], m_1f[8], m_f800[8], m_ffe0[8];
};
constexpr glide_wide_consts make_wide_consts()
{
    glide_wide_consts k{};
    for (int i = 0; i < 16; ++i)
        k.w128[i] = 128, k.w255[i] = 255, k.w257[i] = 257;
    for (int i = 0; i < 8; ++i) {
        k.d255[i] = 255, k.c255x128[i] = 255 << 7, k.minus_bias[i] = -int32_t(119u << 11), k.minus_half[i] = -128;
        k.m_f8[i] = 0xF8, k.m_7e0[i] = 0x7E0, k.m_1f[i] = 0x1F, k.m_f800[i] = 0xF800, k.m_ffe0[i] = 0xFFE0;
    }
    return k;
}
glide_wide_consts glide_wide_k = make_wide_consts();

// The wide spans' values that hold from one pipeline pick to the next (the bound level, the key
// and the fog colour), formed by the pick instead of at every span.
struct alignas(32) glide_wide_picked {
    int32_t u_top[8], v_top[8], u_last[8], v_last[8], key[8];
    int16_t fog[16];  // r, g, b, 0 four times
    float side[8];
    int64_t row_shift[2];
};
glide_wide_picked glide_wide_p;

namespace {

#define GLIDE_WK(name) _mm256_load_si256(reinterpret_cast<const __m256i*>(glide_wide_k.name))

GLIDE_AVX2 inline __m256i low_high(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// The four texels of one pixel from its two texel pairs: a c b d.
GLIDE_AVX2 inline __m128i texel_quad(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// lerp(a, b, f) = (a (256 - f) + b f + 128) >> 8 = a + (((b - a) f + 128) >> 8) for bytes a, b
// and f in 0..255: mulhrs(b - a, f << 7) is (((b - a) 128 f) + 2^14) >> 15, that same floor. f7
// holds f << 7 (at most 32640, a positive 16-bit value; f = 256 would not fit, see bilerp4).
GLIDE_AVX2 inline __m256i lerp16x(__m256i a, __m256i b, __m256i f7)
{
    return _mm256_add_epi16(a, _mm256_mulhrs_epi16(_mm256_sub_epi16(b, a), f7));
}

// bilerp2 on two pairs at once: pixels p and q in the low half, r and s in the high half, weights
// times 128. A clamped axis never takes weight 256 here: an index past width - 2 reads the last
// texel as the left tap with weight 0 (the right tap, the next row's first pair or the copy's
// last pair, is multiplied by 0), the same texel that weight 256 on the pair before it gives.
GLIDE_AVX2 inline __m256i bilerp4(__m256i ac, __m256i bd, __m256i f0, __m256i f1, __m256i g01)
{
    // ac holds the texel pairs (a c) of pixels p, q | r, s, bd the pairs to their right.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i r0 = lerp16x(_mm256_unpacklo_epi8(ac, zero), _mm256_unpacklo_epi8(bd, zero), f0);
    const __m256i r1 = lerp16x(_mm256_unpackhi_epi8(ac, zero), _mm256_unpackhi_epi8(bd, zero), f1);
    return lerp16x(_mm256_unpacklo_epi64(r0, r1), _mm256_unpackhi_epi64(r0, r1), g01);
}

// (x + 127) / 255 rounded down, for x <= 65025, is ((x + 128) * 257) >> 16: the same as
// (y + 1 + (y >> 8)) >> 8 with y = x + 127, as mulu16 and fog_mix2 form it.
GLIDE_AVX2 inline __m256i div255x(__m256i x)
{
    return _mm256_mulhi_epu16(_mm256_add_epi16(x, GLIDE_WK(w128)), GLIDE_WK(w257));
}

GLIDE_AVX2 inline __m256i mulu16x(__m256i a, __m256i b) { return div255x(_mm256_mullo_epi16(a, b)); }

// The integer parts clamped to 0..255: the unsigned pack takes negatives to 0, the unsigned
// minimum the rest above 255 to 255.
GLIDE_AVX2 inline __m256i iterated4(__m256i a, __m256i b)
{
    return _mm256_min_epu16(_mm256_packus_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16)), GLIDE_WK(w255));
}

// fog_mix2 without keeping alpha: the 565 word takes no alpha.
GLIDE_AVX2 inline __m256i fog_mix4(__m256i c, __m256i fog, __m256i f)
{
    const __m256i g = _mm256_sub_epi16(GLIDE_WK(w255), f);
    return div255x(_mm256_add_epi16(_mm256_mullo_epi16(c, g), _mm256_mullo_epi16(fog, f)));
}

// Fog entries a and b in the low and high halves.
GLIDE_AVX2 inline __m256 fog_rows(int a, int b)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(&fog_entries[a].w)), _mm_load_ps(&fog_entries[b].w), 1);
}

// The fog entry of eight w (as fog_factors finds it), and in `edge` the lanes that take no
// fraction: below the table (entry 0) or past its end (the last entry).
GLIDE_AVX2 inline __m256i fog_index8(__m256 w, __m256i& edge)
{
    const __m256i bits = _mm256_castps_si256(w);
    const __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
    const __m256i m = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFF));
    __m256i i = _mm256_slli_epi32(e, 2);
    for (int k = 1; k < 4; ++k)
        i = _mm256_sub_epi32(i, _mm256_cmpgt_epi32(m, _mm256_set1_epi32(int32_t(fog_w.mantissa[k]) - 1)));
    const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(w, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
    const __m256i top = _mm256_set1_epi32(GR_FOG_TABLE_SIZE - 1);
    const __m256i past = _mm256_or_si256(_mm256_cmpgt_epi32(e, _mm256_set1_epi32(15)),
                                         _mm256_cmpgt_epi32(i, _mm256_set1_epi32(GR_FOG_TABLE_SIZE - 2)));
    i = _mm256_blendv_epi8(i, top, past);
    edge = _mm256_or_si256(below, past);
    return _mm256_andnot_si256(below, i);
}

// The factors from each lane's entry: value + frac * step rounded, clamped to 0..255 (packs then
// packus in the four-pixel form do the same clamp).
GLIDE_AVX2 inline __m256i fog_from_entries(__m256 w, __m256 ew, __m256 inv_gap, __m256 value, __m256 step, __m256i edge)
{
    const __m256 frac = _mm256_andnot_ps(_mm256_castsi256_ps(edge), _mm256_mul_ps(_mm256_sub_ps(w, ew), inv_gap));
    const __m256i f = _mm256_cvtps_epi32(_mm256_add_ps(value, _mm256_mul_ps(frac, step)));
    return _mm256_min_epi32(_mm256_max_epi32(f, _mm256_setzero_si256()), GLIDE_WK(d255));
}

// fog_factors for eight w: the factors 0..255 in 32-bit lanes, in order.
GLIDE_AVX2 inline __m256i fog_factors8(__m256 w)
{
    __m256i edge;
    const __m256i i = fog_index8(w, edge);
    __m256 ew, inv_gap, value, step;
    const int i0 = _mm256_cvtsi256_si32(i);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(i, _mm256_set1_epi32(i0))) == -1) {
        // Neighbouring pixels mostly share their entry: one entry for all eight.
        const fog_entry& e = fog_entries[i0];
        ew = _mm256_set1_ps(e.w), inv_gap = _mm256_set1_ps(e.inv_gap);
        value = _mm256_set1_ps(e.value), step = _mm256_set1_ps(e.step);
    } else {
        alignas(32) int32_t idx[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), i);
        const __m256 r0 = fog_rows(idx[0], idx[4]), r1 = fog_rows(idx[1], idx[5]);
        const __m256 r2 = fog_rows(idx[2], idx[6]), r3 = fog_rows(idx[3], idx[7]);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        ew = _mm256_shuffle_ps(t0, t2, 0x44), inv_gap = _mm256_shuffle_ps(t0, t2, 0xEE);
        value = _mm256_shuffle_ps(t1, t3, 0x44), step = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
    return fog_from_entries(w, ew, inv_gap, value, step, edge);
}

// Byte shuffles within each half: pixel N's 16-bit weight into all eight 16-bit lanes (0..3),
// pixels 0, 1 and 2, 3 into four lanes each (4, 5), and their byte factors likewise (6, 7).
struct byte_picks {
    alignas(32) int8_t m[8][32];
};
constexpr byte_picks make_picks()
{
    byte_picks p{};
    const int first[8] = {0, 1, 2, 3, 0, 2, 0, 2}, second[8] = {0, 1, 2, 3, 1, 3, 1, 3};
    for (int k = 0; k < 8; ++k)
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 8; ++j) {
                const int at = 4 * (j < 4 ? first[k] : second[k]);
                p.m[k][16 * h + 2 * j] = int8_t(at);
                p.m[k][16 * h + 2 * j + 1] = int8_t(k < 6 ? at + 1 : -128);  // -128: a zero byte
            }
    return p;
}
constexpr byte_picks wide_picks = make_picks();

// Eight 32-bit lanes (each 0..65535) as eight 16-bit values in order.
GLIDE_AVX2 inline __m128i words8(__m256i v)
{
    return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// iterate_fits_32 for the four channels at once: x + 2^30 - 1 lies in 0..2^31 - 2 (neither
// negative nor above) exactly when -2^30 < x < 2^30. n dc comes from dc's low 32 bits, the
// product itself whenever dc passes.
GLIDE_AVX2 inline bool iterate_fits_32x(const span_in& in)
{
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.c0));
    const __m256i dc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.dc));
    const __m256i end = _mm256_add_epi64(c0, _mm256_mul_epi32(dc, _mm256_set1_epi64x(in.n)));
    const __m256i off = _mm256_set1_epi64x((int64_t(1) << 30) - 1), top = _mm256_set1_epi64x((int64_t(1) << 31) - 2);
    const __m256i a = _mm256_add_epi64(c0, off), b = _mm256_add_epi64(end, off), d = _mm256_add_epi64(dc, off);
    const __m256i above = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi64(a, top), _mm256_cmpgt_epi64(b, top)),
                                          _mm256_cmpgt_epi64(d, top));
    const __m256i bad = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(d, above));  // sign bits
    return _mm256_movemask_pd(_mm256_castsi256_pd(bad)) == 0;
}

// From lanes_below + 8 - r, eight lanes of which the first r are set (r = 0..8).
alignas(32) const int32_t lanes_below[16] = {-1, -1, -1, -1, -1, -1, -1, -1};

// What the front of one eight-pixel step hands to its back (fused_span_avx2).
struct fused_front {
    __m256 w;
    __m256i z, live;  // live: the pixels that pass (AVX2)
    __mmask8 keep;    // the same as a mask (AVX-512)
    __m128i zold;
    bool any;                  // some pixel passes the depth test; the fields below are set only then
    __m256i fu, fv;            // weights times 128
    __m256i ac_a, bd_a, ac_b, bd_b;  // texel pairs of pixels 0, 1 | 4, 5 (a) and 2, 3 | 6, 7 (b): a c, and b d to their right
};

#define GLIDE_WIDE_TARGET GLIDE_AVX2
#define GLIDE_WIDE_NAME fused_span_avx2
#include "platform/glide/glide_fused_wide.inc"
#undef GLIDE_WIDE_TARGET
#undef GLIDE_WIDE_NAME

// The same loop with the AVX-512 encodings of its AVX2 operations (32 vector registers, so the
// three steps in flight stay in registers): the same arithmetic, so the same bits. Its depth
// test and writes go through mask registers, without reading the colour row back.
#define GLIDE_WIDE_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512dq")))
#define GLIDE_WIDE_NAME fused_span_avx512
#define GLIDE_WIDE_MASKED
#include "platform/glide/glide_fused_wide.inc"
#undef GLIDE_WIDE_TARGET
#undef GLIDE_WIDE_NAME
#undef GLIDE_WIDE_MASKED

// GCC 12 takes the 512-bit intrinsics' self-initialised undefined operands for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "platform/glide/glide_fused_16.inc"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool cpu_has_avx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool cpu_has_avx512()
{
    static const bool has = cpu_has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return has;
}

// ---- The chain of span functions, picked when the state changed.
struct pipeline {
    stage_fn fused;  // the whole span in one pass, when the state has one
    stage_fn constant;  // spans of one colour and depth code (constant_span), when the state can give them
    stage_fn depth, iterate, texel, texpass, chroma, fog, write, zwrite;
    int units;
    unit_op unit[2];  // whole units, run before the single channels
    int ops;
    combine_op op[8];
};
pipeline pipe;

chan bytes_of(const void* array, int channel) { return {static_cast<const uint8_t*>(array) + channel, 4, 0}; }
chan constant_of(const uint8_t* bytes, int channel) { return {bytes + channel, 0, 0}; }
const chan ZERO_CHAN = {zero_bytes, 0, 0};

// A colour or alpha unit's local and other sources.
chan local_source(FxI32 local, int channel)
{
    if (local == GR_COMBINE_LOCAL_ITERATED)
        return bytes_of(wk.it, channel);
    if (local == GR_COMBINE_LOCAL_CONSTANT)
        return constant_of(glide_dev.st.constant, channel);
    return ZERO_CHAN;  // LOCAL_DEPTH: not offered
}
chan other_source(FxI32 other, int channel)
{
    if (other == GR_COMBINE_OTHER_ITERATED)
        return bytes_of(wk.it, channel);
    if (other == GR_COMBINE_OTHER_TEXTURE)
        return bytes_of(wk.tex, channel);
    if (other == GR_COMBINE_OTHER_CONSTANT)
        return constant_of(glide_dev.st.constant, channel);
    return ZERO_CHAN;
}

// The factor of the colour (channel 0..2) or alpha (channel 3) unit.
chan factor_source(FxI32 factor, int channel, chan local, chan other_alpha, chan local_alpha)
{
    if (factor < 0 || factor > 15)
        return ZERO_CHAN;
    chan f = ZERO_CHAN;
    switch (factor & 7) {
    case GR_COMBINE_FACTOR_LOCAL: f = local; break;
    case GR_COMBINE_FACTOR_OTHER_ALPHA: f = other_alpha; break;
    case GR_COMBINE_FACTOR_LOCAL_ALPHA: f = local_alpha; break;
    case GR_COMBINE_FACTOR_TEXTURE_ALPHA: f = bytes_of(wk.tex, 3); break;
    case GR_COMBINE_FACTOR_TEXTURE_RGB: f = channel < 3 ? bytes_of(wk.tex, channel) : ZERO_CHAN; break;
    default: break;
    }
    f.x = factor & 8 ? 0xFF : 0;
    return f;
}

bool refers(const chan& c, const void* array)
{
    const auto* a = static_cast<const uint8_t*>(array);
    return c.p >= a && c.p < a + 4;
}

// ---- Spans of one colour. Without a texture, where the colour slopes are 0 (when the units, the
// key or the fog read the iterated colour) and the 1/w slope is 0 (when the depth test or the
// table fog read w), every pixel of a span gets the same colour and depth code. The first pixel
// goes through the chain's stages; when the blend then does not read the destination, the pixels
// that pass the depth test take that word and code. Any other span runs the chain.
void colour_stages(const span_in& in);

struct constant_needs {
    bool it, w;  // the span needs colour slopes of 0, a 1/w slope of 0
};
constant_needs constant_n;

uint64_t constant_picks = 0;  // counts the picks: names the pipeline a first pixel was worked out under

// The last first pixel worked out: the rows of a flat polygon start with the same colours and 1/w,
// under the same pick, and reuse it.
enum { FIRST_WRITE, FIRST_KEYED, FIRST_CHAIN };
struct constant_first {
    uint64_t pick;
    int64_t c0[4];
    uint32_t oow0;  // bits
    int what;
    uint16_t px, z;
};
constant_first constant_last = {~uint64_t(0), {}, 0, FIRST_CHAIN, 0, 0};

// The first pixel through the chain's stages, and what the span does with it: its word and code
// written, nothing (keyed: the key's source is the same for every pixel), or the chain (the
// blend reads the destination).
void constant_work_out(const span_in& in, constant_first& out)
{
    span_in first = in;
    first.n = 1;
    depth_stage<GR_CMP_ALWAYS>(first);
    colour_stages(first);
    out.z = wk.z[0];
    out.px = 0;
    if (wk.n == 0) {
        out.what = FIRST_KEYED;
        return;
    }
    out.what = FIRST_WRITE;
    if (pipe.write) {
        // The chain's own write onto the darkest and the brightest destination. With factors that
        // do not read the destination and clamped sums, the blend grows with the destination, so
        // the same word on both means the destination plays no part.
        uint16_t probe[2] = {0x0000, 0xFFFF};
        for (uint16_t& p : probe) {
            span_in one = first;
            one.colour = &p;
            pipe.write(one);
        }
        if (probe[0] != probe[1]) {
            out.what = FIRST_CHAIN;
            return;
        }
        out.px = probe[0];
    }
}

// depth_pass for eight codes, both sides less 0x8000 so that signed compares order them.
template <int Cmp> inline __m128i depth_pass8(__m128i z, __m128i d)
{
    const __m128i ones = _mm_set1_epi16(-1);
    if constexpr (Cmp == GR_CMP_LESS)
        return _mm_cmplt_epi16(z, d);
    else if constexpr (Cmp == GR_CMP_EQUAL)
        return _mm_cmpeq_epi16(z, d);
    else if constexpr (Cmp == GR_CMP_LEQUAL)
        return _mm_xor_si128(_mm_cmpgt_epi16(z, d), ones);
    else if constexpr (Cmp == GR_CMP_GREATER)
        return _mm_cmpgt_epi16(z, d);
    else if constexpr (Cmp == GR_CMP_NOTEQUAL)
        return _mm_xor_si128(_mm_cmpeq_epi16(z, d), ones);
    else
        return _mm_xor_si128(_mm_cmplt_epi16(z, d), ones);  // GEQUAL
}

// The pixels of the span that pass the depth test against code z take px (colour writes on) and
// z (depth writes on).
template <int Cmp> void constant_write(const span_in& in, uint16_t px, uint16_t z, bool colour, bool depth)
{
    if constexpr (Cmp == GR_CMP_NEVER) {
        return;
    } else if constexpr (Cmp == GR_CMP_ALWAYS) {
        if (colour)
            std::fill_n(in.colour, in.n, px);
        if (depth)
            std::fill_n(in.depth, in.n, z);
    } else {
        const __m128i bias = _mm_set1_epi16(int16_t(0x8000)), zv = _mm_set1_epi16(int16_t(z)),
                      pv = _mm_set1_epi16(int16_t(px)), zb = _mm_xor_si128(zv, bias);
        int k = 0;
        for (; k + 8 <= in.n; k += 8) {
            __m128i* const dp = reinterpret_cast<__m128i*>(in.depth + k);
            const __m128i d = _mm_loadu_si128(dp);
            const __m128i pass = depth_pass8<Cmp>(zb, _mm_xor_si128(d, bias));
            if (colour) {
                __m128i* const cp = reinterpret_cast<__m128i*>(in.colour + k);
                _mm_storeu_si128(cp, _mm_or_si128(_mm_and_si128(pass, pv), _mm_andnot_si128(pass, _mm_loadu_si128(cp))));
            }
            if (depth)
                _mm_storeu_si128(dp, _mm_or_si128(_mm_and_si128(pass, zv), _mm_andnot_si128(pass, d)));
        }
        for (; k < in.n; ++k)
            if (depth_pass<Cmp>(z, in.depth[k])) {
                if (colour)
                    in.colour[k] = px;
                if (depth)
                    in.depth[k] = z;
            }
    }
}

template <int Cmp> void constant_span(const span_in& in)
{
    const constant_needs& c = constant_n;
    if ((c.it && (in.dc[0] | in.dc[1] | in.dc[2] | in.dc[3]) != 0) || (c.w && in.doow != 0.0f)) {
        run_chain(in);
        return;
    }
    constant_first& f = constant_last;
    const uint32_t oow0 = float_bits(in.oow0);
    if (f.pick != constant_picks || f.oow0 != oow0 || std::memcmp(f.c0, in.c0, sizeof f.c0) != 0) {
        constant_work_out(in, f);
        f.pick = constant_picks;
        f.oow0 = oow0;
        std::memcpy(f.c0, in.c0, sizeof f.c0);
    }
    if (f.what == FIRST_CHAIN)
        run_chain(in);
    else if (f.what == FIRST_WRITE)
        constant_write<Cmp>(in, f.px, f.z, pipe.write != nullptr, pipe.zwrite != nullptr);
}

// The constant span for a state, or nullptr: no texture read, and a blend whose source factor
// does not read the destination and whose destination factor can be 0. The key's source is the
// colour unit's other input, so need_tex and need_it cover it.
stage_fn constant_pick(const glide_render_state& s, int cmp, bool depth_on, bool need_tex, bool need_it, int fog)
{
    ++constant_picks;
    if (!(glide_fast_paths & GLIDE_FAST_CONSTANT) || need_tex)
        return nullptr;
    const int sf = blend_index(s.blend_src, B_ONE), df = blend_index(s.blend_dst, B_ZERO);
    if (s.rgb_mask && (sf == B_COLOR || sf == B_ONE_MINUS_COLOR || df == B_DST_ALPHA || df == B_ONE))
        return nullptr;
    constant_n = {need_it, depth_on || fog == GR_FOG_WITH_TABLE};
    static const stage_fn spans[8] = {&constant_span<0>, &constant_span<1>, &constant_span<2>, &constant_span<3>,
                                      &constant_span<4>, &constant_span<5>, &constant_span<6>, &constant_span<7>};
    return spans[cmp];
}

// What the last pick was made from. The game sets its state for nearly every polygon, mostly to
// what it was: then the pipeline picked for it still holds (its decoded copy too, unless a copy
// was freed since).
struct pick_key {
    glide_render_state st;
    FxU32 palette_id, fast_paths;
    uint64_t frees;
};
pick_key last_pick;
bool last_pick_valid = false;

void pick_pipeline()
{
    const glide_render_state& s = glide_dev.st;
    if (last_pick_valid && glide_dev.palette_id == last_pick.palette_id && glide_fast_paths == last_pick.fast_paths &&
        glide_decoded_frees == last_pick.frees && std::memcmp(&s, &last_pick.st, sizeof s) == 0) {
        glide_dev.dirty = false;
        return;
    }
    // Built in place: the pipeline is large and picked for nearly every polygon.
    pipeline& p = pipe;
    p = pipeline{};

    // Every depth mode but DISABLE tests w: the Z modes (the vertex's ooz) and the bias-compare
    // modes are not offered.
    const bool depth_on = s.depth_mode >= GR_DEPTHBUFFER_ZBUFFER && s.depth_mode <= GR_DEPTHBUFFER_WBUFFER_COMPARE_TO_BIAS;
    static const stage_fn depth_fns[8] = {&depth_stage<0>, &depth_stage<1>, &depth_stage<2>, &depth_stage<3>,
                                          &depth_stage<4>, &depth_stage<5>, &depth_stage<6>, &depth_stage<7>};
    const int cmp = depth_on && s.depth_function >= GR_CMP_NEVER && s.depth_function <= GR_CMP_ALWAYS
                        ? s.depth_function
                        : GR_CMP_ALWAYS;
    p.depth = depth_fns[cmp];
    p.zwrite = depth_on && s.depth_mask ? &depth_write : nullptr;

    // Texture unit: local is the texel, other is zero (no upstream unit).
    combine_op tex_ops[4];
    for (int c = 0; c < 4; ++c) {
        const glide_combine& u = c < 3 ? s.tex_rgb : s.tex_alpha;
        const chan local = bytes_of(wk.texel, c), local_alpha = bytes_of(wk.texel, 3);
        chan f = ZERO_CHAN;
        if (u.factor >= 0 && u.factor <= 15) {
            const int base = u.factor & 7;
            f = base == GR_COMBINE_FACTOR_LOCAL ? local : base == GR_COMBINE_FACTOR_LOCAL_ALPHA ? local_alpha : ZERO_CHAN;
            f.x = u.factor & 8 ? 0xFF : 0;
        }
        tex_ops[c] = {function_index(u.function), combine_fns[function_index(u.function)], local, ZERO_CHAN, f, local_alpha,
                      uint8_t(u.invert ? 0xFF : 0), reinterpret_cast<uint8_t*>(wk.tex) + c};
    }

    // Colour and alpha units.
    combine_op pix_ops[4];
    const chan a_local = local_source(s.alpha.local, 3);
    for (int c = 0; c < 4; ++c) {
        const glide_combine& u = c < 3 ? s.colour : s.alpha;
        const chan local = local_source(u.local, c), other = other_source(u.other, c);
        const chan f = factor_source(u.factor, c, local, other_source(u.other, 3), a_local);
        pix_ops[c] = {function_index(u.function), combine_fns[function_index(u.function)], local, other, f, a_local,
                      uint8_t(u.invert ? 0xFF : 0), reinterpret_cast<uint8_t*>(wk.col) + c};
    }

    bool need_tex = false, need_it = false;
    for (const combine_op& o : pix_ops)
        for (const chan* ch : {&o.l, &o.o, &o.f, &o.la}) {
            need_tex |= refers(*ch, wk.tex);
            need_it |= refers(*ch, wk.it);
        }
    const int fog = s.fog_mode & 0xFF;  // the MULT2 and ADD2 bits are not offered
    need_it |= fog == GR_FOG_WITH_ITERATED_ALPHA;

    p.iterate = need_it ? &iterate_stage : nullptr;
    const uint32_t* words = nullptr;
    uint32_t texel_lowest = 0, texel_highest = 0xFFFFFFFFu;
    if (need_tex) {
        if (!glide_texture_bound(tex_view))
            tex_view = {black_texel, 1, 1, 1, GR_TEXFMT_RGB_565};
        words = glide_texture_decoded(tex_view, &texel_lowest, &texel_highest);
        if (words) {
            tex_view.texels = reinterpret_cast<const uint8_t*>(words);
            tex_view.format = FMT_WORDS;
        }
        // No per-pixel level of detail: the magnification filter applies to the whole polygon.
        p.texel = texel_pick_format(tex_view.format, s.mag_filter == GR_TEXTUREFILTER_BILINEAR,
                                    s.clamp_s == GR_TEXTURECLAMP_CLAMP, s.clamp_t == GR_TEXTURECLAMP_CLAMP);
        const bool rgb_local = s.tex_rgb.function == GR_COMBINE_FUNCTION_LOCAL && !s.tex_rgb.invert;
        const bool alpha_local = s.tex_alpha.function == GR_COMBINE_FUNCTION_LOCAL && !s.tex_alpha.invert;
        const bool alpha_zero = (s.tex_alpha.function == GR_COMBINE_FUNCTION_ZERO ||
                                 s.tex_alpha.function == GR_COMBINE_FUNCTION_SCALE_OTHER) &&
                                !s.tex_alpha.invert;
        if (rgb_local && alpha_local)
            p.texpass = &texel_pass<0xFFFFFFFFu>;
        else if (rgb_local && alpha_zero)
            p.texpass = &texel_pass<0x00FFFFFFu>;
        else if (unit_of(tex_ops, p.unit[p.units]))
            ++p.units;
        else
            for (const combine_op& o : tex_ops)
                p.op[p.ops++] = o;
    }
    // The colour unit reads the texture unit's output, so it runs as a whole unit only when the
    // texture unit is not left to single channels.
    if (p.ops == 0 && unit_of(pix_ops, p.unit[p.units]))
        ++p.units;
    else
        for (const combine_op& o : pix_ops)
            p.op[p.ops++] = o;

    if (fog == GR_FOG_WITH_TABLE)
        fog_entries_build();
    p.chroma = s.chroma_mode == GR_CHROMAKEY_ENABLE ? &chroma_stage : nullptr;
    chroma_src = {nullptr, zero_bytes};  // an unknown source is zero, as other_source gives it
    if (s.colour.other == GR_COMBINE_OTHER_TEXTURE)
        chroma_src.words = wk.tex;
    else if (s.colour.other == GR_COMBINE_OTHER_ITERATED)
        chroma_src.words = wk.it;
    else if (s.colour.other == GR_COMBINE_OTHER_CONSTANT)
        chroma_src.constant = glide_dev.st.constant;
    p.fog = fog == GR_FOG_WITH_TABLE ? &fog_stage<true> : fog == GR_FOG_WITH_ITERATED_ALPHA ? &fog_stage<false> : nullptr;
    p.write = s.rgb_mask ? write_pick_blend(blend_index(s.blend_src, B_ONE), blend_index(s.blend_dst, B_ZERO)) : nullptr;
    p.constant = constant_pick(s, cmp, depth_on, need_tex, need_it, fog);

    // The game's textured state: P_8 (decoded), bilinear, clamped, colour = texture x iterated
    // colour, table fog, depth LESS with writes, replacing blend. Alpha reaches no pixel there.
    const bool fused = (glide_fast_paths & GLIDE_FAST_SPANS) && words && cmp == GR_CMP_LESS && p.zwrite &&
                       s.mag_filter == GR_TEXTUREFILTER_BILINEAR && s.clamp_s == GR_TEXTURECLAMP_CLAMP &&
                       s.clamp_t == GR_TEXTURECLAMP_CLAMP && tex_view.width >= 2 && tex_view.height >= 2 &&
                       s.tex_rgb.function == GR_COMBINE_FUNCTION_LOCAL && !s.tex_rgb.invert &&
                       s.colour.function == GR_COMBINE_FUNCTION_SCALE_OTHER &&
                       s.colour.factor == GR_COMBINE_FACTOR_LOCAL && s.colour.local == GR_COMBINE_LOCAL_ITERATED &&
                       s.colour.other == GR_COMBINE_OTHER_TEXTURE && !s.colour.invert && fog == GR_FOG_WITH_TABLE &&
                       s.rgb_mask && blend_index(s.blend_src, B_ONE) == B_ONE && blend_index(s.blend_dst, B_ZERO) == B_ZERO;
    // The fused span keys on its filtered texel, which lies channel by channel between the level's
    // least and greatest texel: a key outside that box in any channel keys no pixel there, and
    // the span skips the compare.
    bool key_reachable = false;
    if (p.chroma) {
        key_reachable = true;
        for (int c = 0; c < 3; ++c) {
            const uint32_t k = s.chroma_key[c], lo = texel_lowest >> 8 * c & 0xFF, hi = texel_highest >> 8 * c & 0xFF;
            key_reachable &= k >= lo && k <= hi;
        }
    }
    if (fused) {
        glide_wide_picked& w = glide_wide_p;
        const uint8_t *k8 = s.chroma_key, *fc = s.fog_colour;
        const __m128i fog = _mm_unpacklo_epi8(_mm_set1_epi32(int32_t(rgba(fc[0], fc[1], fc[2], 0))), _mm_setzero_si128());
        _mm_store_si128(reinterpret_cast<__m128i*>(w.fog), fog);
        _mm_store_si128(reinterpret_cast<__m128i*>(w.fog + 8), fog);
        for (int i = 0; i < 8; ++i) {
            w.u_top[i] = tex_view.width - 2, w.v_top[i] = tex_view.height - 2;
            w.u_last[i] = tex_view.width - 1, w.v_last[i] = tex_view.height - 1;
            w.key[i] = int32_t(rgba(k8[0], k8[1], k8[2], 0));
            w.side[i] = float(tex_view.side);
        }
        w.row_shift[0] = __builtin_ctz(unsigned(tex_view.width)), w.row_shift[1] = 0;
    }
    const FxU32 wide512 = GLIDE_FAST_WIDE | GLIDE_FAST_WIDE512;
    if (fused && (glide_fast_paths & (wide512 | GLIDE_FAST_WIDE16)) == (wide512 | GLIDE_FAST_WIDE16) && cpu_has_avx512())
        p.fused = key_reachable ? &fused_span_16<true> : &fused_span_16<false>;
    else if (fused && (glide_fast_paths & wide512) == wide512 && cpu_has_avx512())
        p.fused = key_reachable ? &fused_span_avx512<true> : &fused_span_avx512<false>;
    else if (fused && (glide_fast_paths & GLIDE_FAST_WIDE) && cpu_has_avx2())
        p.fused = key_reachable ? &fused_span_avx2<true> : &fused_span_avx2<false>;
    else if (fused)
        p.fused = key_reachable ? &fused_span<true> : &fused_span<false>;
    glide_dev.dirty = false;
    // After the pick: finding the copy may have freed others.
    std::memcpy(&last_pick.st, &s, sizeof s);
    last_pick.palette_id = glide_dev.palette_id;
    last_pick.fast_paths = glide_fast_paths;
    last_pick.frees = glide_decoded_frees;
    last_pick_valid = true;
}

// The stages between the depth test and the write.
void colour_stages(const span_in& in)
{
    if (pipe.iterate)
        pipe.iterate(in);
    if (pipe.texel)
        pipe.texel(in);
    if (pipe.texpass)
        pipe.texpass(in);
    for (int i = 0; i < pipe.units; ++i)
        unit_run(pipe.unit[i], wk.n);
    for (int i = 0; i < pipe.ops; ++i) {
        const combine_op& o = pipe.op[i];
        o.fn(wk.n, o.l, o.o, o.f, o.la, o.inv, o.out);
    }
    if (pipe.chroma)
        pipe.chroma(in);
    if (pipe.fog)
        pipe.fog(in);
}

void run_chain(const span_in& in)
{
    pipe.depth(in);
    if (wk.n == 0)
        return;
    colour_stages(in);
    if (pipe.write)
        pipe.write(in);
    if (pipe.zwrite)
        pipe.zwrite(in);
}

void run_span(const span_in& in)
{
    if (pipe.fused)
        pipe.fused(in);
    else if (pipe.constant)
        pipe.constant(in);
    else
        run_chain(in);
}

// ---- Triangles.
struct vtx {
    int32_t X, Y;  // 1/16 pixel
    float oow, sow, tow;
    float c[4];    // r, g, b, a
};

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// A vertex checked and snapped; false when its position is not finite or too far out, or oow is
// NaN.
bool prepare(const GrVertex& v, vtx& out)
{
    float x = v.x, y = v.y;
    if (!(std::fabs(x) <= COORD_LIMIT) || !(std::fabs(y) <= COORD_LIMIT) || std::isnan(v.oow))
        return false;
    if (glide_dev.st.origin == GR_ORIGIN_LOWER_LEFT)
        y = float(GLIDE_H) - y;
    out.X = round_i32f(x * 16.0f);
    out.Y = round_i32f(y * 16.0f);
    out.oow = clampf(std::fabs(v.oow), OOW_MIN, OOW_MAX);
    // Textures divide by the vertex's oow too (the texture unit's own oow is not read).
    out.sow = v.tmuvtx[0].sow;
    out.tow = v.tmuvtx[0].tow;
    const float c[4] = {v.r, v.g, v.b, v.a};
    for (int i = 0; i < 4; ++i)
        out.c[i] = clampf(c[i], 0.0f, 255.0f);  // colours outside 0..255 (or NaN) are clamped here
    return true;
}

// The column where a row's span starts (left edge) or ends (right edge): ceil((x - 8) / 16) for
// the edge's x at the row's centre, kept exactly as a quotient and remainder.
struct edge {
    int64_t q, r, d, sq, sr;
    void start(const vtx& top, const vtx& bottom, int row)
    {
        const int64_t dy = int64_t(bottom.Y) - top.Y, dx = int64_t(bottom.X) - top.X;
        d = 16 * dy;
        const int64_t n = (int64_t(top.X) - 8) * dy + (16 * int64_t(row) + 8 - top.Y) * dx;
        q = ceil_div(n, d);
        r = q * d - n;
        sq = floor_div(16 * dx, d);
        sr = 16 * dx - sq * d;
    }
    void step()
    {
        q += sq;
        r -= sr;
        if (r < 0) {
            r += d;
            ++q;
        }
    }
};

void draw_triangle(const vtx& a, const vtx& b, const vtx& c)
{
    ++glide_dev.tris_processed;
    const glide_render_state& s = glide_dev.st;
    const int64_t area = (int64_t(b.X) - a.X) * (int64_t(c.Y) - a.Y) - (int64_t(c.X) - a.X) * (int64_t(b.Y) - a.Y);
    if (area == 0)
        return;
    // Culling by the sign of the area with x right and y down.
    if ((s.cull_mode == GR_CULL_NEGATIVE && area < 0) || (s.cull_mode == GR_CULL_POSITIVE && area > 0))
        return;
    const vtx* v[3] = {&a, &b, &c};
    if (v[1]->Y < v[0]->Y)
        std::swap(v[0], v[1]);
    if (v[2]->Y < v[1]->Y)
        std::swap(v[1], v[2]);
    if (v[1]->Y < v[0]->Y)
        std::swap(v[0], v[1]);
    const vtx &v0 = *v[0], &v1 = *v[1], &v2 = *v[2];

    int x_lo = s.clip_minx, x_hi = s.clip_maxx, y_lo = s.clip_miny, y_hi = s.clip_maxy;
    if (s.origin == GR_ORIGIN_LOWER_LEFT) {
        const int t = GLIDE_H - y_hi;
        y_hi = GLIDE_H - y_lo;
        y_lo = t;
    }
    x_lo = x_lo < 0 ? 0 : x_lo;
    y_lo = y_lo < 0 ? 0 : y_lo;
    x_hi = x_hi > GLIDE_W ? GLIDE_W : x_hi;
    y_hi = y_hi > GLIDE_H ? GLIDE_H : y_hi;
    const int64_t j_top = ceil_div(int64_t(v0.Y) - 8, 16), j_mid = ceil_div(int64_t(v1.Y) - 8, 16),
                  j_bottom = ceil_div(int64_t(v2.Y) - 8, 16);
    const int first = int(j_top > y_lo ? j_top : y_lo), end = int(j_bottom < y_hi ? j_bottom : y_hi);
    if (first >= end || x_lo >= x_hi)
        return;
    ++glide_dev.tris_drawn;

    // Attribute planes over the snapped positions, two attributes per register with the scalar
    // operations per lane: colours r, g, b, a, then oow, sow, tow (and an unused lane).
    const double x0 = v0.X / 16.0, y0 = v0.Y / 16.0;
    const double dx1 = (v1.X - v0.X) / 16.0, dy1 = (v1.Y - v0.Y) / 16.0;
    const double dx2 = (v2.X - v0.X) / 16.0, dy2 = (v2.Y - v0.Y) / 16.0;
    const double det = dx1 * dy2 - dx2 * dy1;
    alignas(16) double at[3][8];
    for (int k = 0; k < 3; ++k) {
        const vtx& p = *v[k];
        for (int i = 0; i < 4; ++i)
            at[k][i] = p.c[i];
        at[k][4] = p.oow;
        at[k][5] = p.sow;
        at[k][6] = p.tow;
        at[k][7] = 0.0;
    }
    __m128d pa0[4], pdx[4], pdy[4];
    {
        const __m128d vdx1 = _mm_set1_pd(dx1), vdy1 = _mm_set1_pd(dy1), vdx2 = _mm_set1_pd(dx2), vdy2 = _mm_set1_pd(dy2),
                      vdet = _mm_set1_pd(det);
        for (int q = 0; q < 4; ++q) {
            const __m128d a0 = _mm_load_pd(at[0] + 2 * q);
            const __m128d d1 = _mm_sub_pd(_mm_load_pd(at[1] + 2 * q), a0), d2 = _mm_sub_pd(_mm_load_pd(at[2] + 2 * q), a0);
            pa0[q] = a0;
            pdx[q] = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(d1, vdy2), _mm_mul_pd(d2, vdy1)), vdet);
            pdy[q] = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(d2, vdx1), _mm_mul_pd(d1, vdx2)), vdet);
        }
    }
    // Colours in 16.16, bounded so that c0 + k * dc cannot overflow (real values stay far inside):
    // max and min give clampd's bounds (NaN takes the low one).
    const __m128d fix = _mm_set1_pd(65536.0), c_lo = _mm_set1_pd(-1e12), c_hi = _mm_set1_pd(1e12);
    auto fixed = [&](__m128d v, int64_t* out) {
        const __m128d c = _mm_min_pd(_mm_max_pd(_mm_mul_pd(v, fix), c_lo), c_hi);
        out[0] = _mm_cvtsd_si64(c);
        out[1] = _mm_cvtsd_si64(_mm_unpackhi_pd(c, c));
    };
    span_in in;
    // The slopes hold for every row.
    fixed(pdx[0], in.dc);
    fixed(pdx[1], in.dc + 2);
    in.doow = float(_mm_cvtsd_f64(pdx[2]));
    in.dsow = float(_mm_cvtsd_f64(_mm_unpackhi_pd(pdx[2], pdx[2])));
    in.dtow = float(_mm_cvtsd_f64(pdx[3]));

    // v1 right of the long edge v0-v2: the long edge is the left one.
    const bool long_left = (int64_t(v1.X) - v0.X) * (int64_t(v2.Y) - v0.Y) >
                           (int64_t(v2.X) - v0.X) * (int64_t(v1.Y) - v0.Y);
    edge long_e, short_e;
    long_e.start(v0, v2, first);
    bool upper = first < j_mid;
    if (upper)
        short_e.start(v0, v1, first);
    else
        short_e.start(v1, v2, first);

    uint16_t* cbuf = glide_draw_buffer();
    for (int j = first; j < end; ++j) {
        if (upper && j >= j_mid) {
            upper = false;
            short_e.start(v1, v2, j);
        }
        int64_t xl = long_left ? long_e.q : short_e.q, xr = long_left ? short_e.q : long_e.q;
        xl = xl < x_lo ? x_lo : xl;
        xr = xr > x_hi ? x_hi : xr;
        if (xl < xr) {
            const __m128d px = _mm_set1_pd(double(xl) + 0.5 - x0), py = _mm_set1_pd(double(j) + 0.5 - y0);
            auto at_pixel = [&](int q) { return _mm_add_pd(_mm_add_pd(pa0[q], _mm_mul_pd(pdx[q], px)), _mm_mul_pd(pdy[q], py)); };
            in.n = int(xr - xl);
            in.colour = cbuf + j * GLIDE_ROW_PIXELS + xl;
            in.depth = glide_depth_buffer + j * GLIDE_ROW_PIXELS + xl;
            fixed(at_pixel(0), in.c0);
            fixed(at_pixel(1), in.c0 + 2);
            const __m128d ow = at_pixel(2), tw = at_pixel(3);
            in.oow0 = float(_mm_cvtsd_f64(ow));
            in.sow0 = float(_mm_cvtsd_f64(_mm_unpackhi_pd(ow, ow)));
            in.tow0 = float(_mm_cvtsd_f64(tw));
            run_span(in);
        }
        long_e.step();
        short_e.step();
    }
}

bool drawing_ready()
{
    if (!glide_dev.window_open)
        return false;
    if (glide_dev.dirty)
        pick_pipeline();
    return true;
}

// A convex polygon as a fan; dropped whole when any vertex is refused, the count is below 3 or
// above GLIDE_MAX_POLY_VERTICES, or an index is outside 0..nverts-1.
void draw_polygon(int nverts, const int* ilist, const GrVertex* vlist)
{
    if (!vlist || nverts < 3 || nverts > GLIDE_MAX_POLY_VERTICES || !drawing_ready())
        return;
    vtx p[GLIDE_MAX_POLY_VERTICES];
    for (int i = 0; i < nverts; ++i) {
        const int k = ilist ? ilist[i] : i;
        if (k < 0 || k >= nverts || !prepare(vlist[k], p[i]))
            return;
    }
    for (int i = 1; i + 1 < nverts; ++i)
        draw_triangle(p[0], p[i], p[i + 1]);
}

void draw_triangle_entry(const GrVertex* a, const GrVertex* b, const GrVertex* c)
{
    if (!a || !b || !c || !drawing_ready())
        return;
    vtx p[3];
    if (prepare(*a, p[0]) && prepare(*b, p[1]) && prepare(*c, p[2]))
        draw_triangle(p[0], p[1], p[2]);
}

} // namespace

FxU32 mdGlideFastPathsUsable(void)
{
    return GLIDE_FAST_SPANS | GLIDE_FAST_DECODED | GLIDE_FAST_CONSTANT | (cpu_has_avx2() ? GLIDE_FAST_WIDE : 0) |
           (cpu_has_avx512() ? GLIDE_FAST_WIDE512 | GLIDE_FAST_WIDE16 : 0);
}

// ---- Drawing entries.
void grDrawTriangle(const GrVertex* a, const GrVertex* b, const GrVertex* c)
{
    GLIDE_ENTRY();
    draw_triangle_entry(a, b, c);
}

void grDrawPolygon(int nverts, const int ilist[], const GrVertex vlist[])
{
    GLIDE_ENTRY();
    if (ilist)
        draw_polygon(nverts, ilist, vlist);
}
void grDrawPolygonVertexList(int nverts, const GrVertex vlist[])
{
    GLIDE_ENTRY();
    draw_polygon(nverts, nullptr, vlist);
}
void grDrawPlanarPolygon(int nverts, const int ilist[], const GrVertex vlist[])
{
    GLIDE_ENTRY();
    if (ilist)
        draw_polygon(nverts, ilist, vlist);
}
void grDrawPlanarPolygonVertexList(int nverts, const GrVertex vlist[])
{
    GLIDE_ENTRY();
    draw_polygon(nverts, nullptr, vlist);
}

// A line is the one-pixel-wide parallelogram around it, offset half a pixel across its major
// axis both ways: one pixel per column (or row) from the first end up to, not including, the
// second.
namespace {
void draw_line(const GrVertex* v1, const GrVertex* v2)
{
    vtx a, b;
    if (!v1 || !v2 || !drawing_ready() || !prepare(*v1, a) || !prepare(*v2, b))
        return;
    const bool x_major = std::abs(int64_t(b.X) - a.X) >= std::abs(int64_t(b.Y) - a.Y);
    vtx q[4] = {a, b, b, a};
    if (x_major) {
        q[0].Y -= 8, q[1].Y -= 8, q[2].Y += 8, q[3].Y += 8;
    } else {
        q[0].X -= 8, q[1].X -= 8, q[2].X += 8, q[3].X += 8;
    }
    draw_triangle(q[0], q[1], q[2]);
    draw_triangle(q[0], q[2], q[3]);
}
} // namespace

void grDrawLine(const GrVertex* v1, const GrVertex* v2)
{
    GLIDE_ENTRY();
    draw_line(v1, v2);
}

// A point is the pixel whose centre is nearest it.
void grDrawPoint(const GrVertex* pt)
{
    GLIDE_ENTRY();
    vtx a;
    if (!pt || !drawing_ready() || !prepare(*pt, a))
        return;
    vtx q[4] = {a, a, a, a};
    q[0].X -= 8, q[0].Y -= 8, q[1].X += 8, q[1].Y -= 8, q[2].X += 8, q[2].Y += 8, q[3].X -= 8, q[3].Y += 8;
    draw_triangle(q[0], q[1], q[2]);
    draw_triangle(q[0], q[2], q[3]);
}

// No antialiasing: the AA forms draw as the plain ones. Every draw is clipped, so the "with clip"
// utilities are the plain draws as well.
void grAADrawLine(const GrVertex* v1, const GrVertex* v2)
{
    GLIDE_ENTRY();
    draw_line(v1, v2);
}
void grAADrawPolygon(int nverts, const int ilist[], const GrVertex vlist[])
{
    GLIDE_ENTRY();
    if (ilist)
        draw_polygon(nverts, ilist, vlist);
}
void grAADrawPolygonVertexList(int nverts, const GrVertex vlist[])
{
    GLIDE_ENTRY();
    draw_polygon(nverts, nullptr, vlist);
}
void grAADrawTriangle(const GrVertex* a, const GrVertex* b, const GrVertex* c, FxBool, FxBool, FxBool)
{
    GLIDE_ENTRY();
    draw_triangle_entry(a, b, c);
}
void guAADrawTriangleWithClip(const GrVertex* a, const GrVertex* b, const GrVertex* c)
{
    GLIDE_ENTRY();
    draw_triangle_entry(a, b, c);
}
void guDrawTriangleWithClip(const GrVertex* a, const GrVertex* b, const GrVertex* c)
{
    GLIDE_ENTRY();
    draw_triangle_entry(a, b, c);
}
void guDrawPolygonVertexListWithClip(int nverts, const GrVertex vlist[])
{
    GLIDE_ENTRY();
    draw_polygon(nverts, nullptr, vlist);
}
