/*
 * Scales a fixed-size frame into a window area by fixed-point blending, in two passes that share a
 * plat_scaler. plat_scaler_setup has to run first: it turns the area's size into column and row
 * tables and clears the cache of blended rows. plat_scale_frame then blends changed source rows
 * across into that cache, and pairs of cached rows down into the destination. The SSE2 loops and
 * the scalar blend use the same arithmetic, so the scalar code can finish the pixels left over
 * from the groups of four.
 */
#include "platform/scale.h"

#include "platform/video.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void plat_scale_axis_build(plat_scale_axis& axis, int src, int dst, bool sharp)
{
    axis.first.assign(size_t(dst), 0);
    axis.weight.assign(size_t(dst), 0);
    // The division gives 0 when dst is smaller than src, so k is held at 1. For 640 onto 1600, k
    // is 2 and big is 1280.
    const int64_t k = sharp ? std::max<int64_t>(1, dst / src) : 1;
    const int64_t big = int64_t(src) * k;  // the picture enlarged k times (nearest)
    for (int64_t d = 0; d < dst; ++d) {
        // 256 times the enlarged picture's position under the centre of d, less half a pixel.
        int64_t q = (2 * d + 1) * big * 256 / (2 * int64_t(dst)) - 128;
        if (q < 0)
            q = 0;
        int64_t i = q >> 8;
        int64_t f = q & 255;
        // The last enlarged pixel has no neighbour to blend with, so its weight is 0. The callers
        // rely on this, since a + 1 is then one past the end.
        if (i >= big - 1) {
            i = big - 1;
            f = 0;
        }
        const int64_t a = i / k;
        axis.first[size_t(d)] = uint16_t(a);
        // A blend is needed only where enlarged pixels i and i + 1 come from different source
        // pixels. For 640 onto 1600, d = 1 gives q = 179 and i = 0, both copies of source 0, so
        // the weight is 0; d = 2 gives q = 384, i = 1 and f = 128, an even blend of sources 0 and
        // 1.
        axis.weight[size_t(d)] = (i + 1) / k == a ? 0 : uint8_t(f);
    }
}

bool plat_scaler_setup(plat_scaler& s, int w, int h, bool sharp)
{
    if (w < 1 || h < 1 || w > 16384 || h > 16384)
        return false;
    // The tables and the cached rows still fit, so the caller need not mark every row changed
    // again.
    if (s.w == w && s.h == h && s.sharp == sharp)
        return true;
    s.w = w;
    s.h = h;
    s.sharp = sharp;
    plat_scale_axis_build(s.cols, PLAT_FRAME_W, w, sharp);
    plat_scale_axis_build(s.rows, PLAT_FRAME_H, h, sharp);
    // Two spare columns: the vector loop runs in fours.
    s.keep.assign(size_t(w + 4) * 4, 256);
    s.take.assign(size_t(w + 4) * 4, 0);
    for (int d = 0; d < w; ++d)
        for (int lane = 0; lane < 4; ++lane) {
            s.keep[size_t(d) * 4 + size_t(lane)] = uint16_t(256 - s.cols.weight[size_t(d)]);
            s.take[size_t(d) * 4 + size_t(lane)] = s.cols.weight[size_t(d)];
        }
    s.across.assign(size_t(w) * PLAT_FRAME_H, 0);
    return true;
}

namespace {

inline uint32_t blend(uint32_t a, uint32_t b, uint32_t w)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t x = (a >> shift) & 255, y = (b >> shift) & 255;
        // The weights add up to 256 and the 128 rounds to nearest: x = 10, y = 20, w = 64 gives
        // (1920 + 1280 + 128) >> 8 = 13.
        out |= ((x * (256 - w) + y * w + 128) >> 8) << shift;
    }
    return out;
}

} // namespace

void plat_scale_across(const plat_scaler& s, const uint32_t* src, uint32_t* out)
{
    const uint16_t* first = s.cols.first.data();
    int d = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const uint16_t* keep = s.keep.data();
    const uint16_t* take = s.take.data();
    // Each output pixel: the source pair at its first column (two pixels in one 64-bit load).
    auto pair = [&](int at) {
        const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + first[at]));
        const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + first[at + 1]));
        const __m128i ab = _mm_unpacklo_epi32(p0, p1);  // a0 a1 b0 b1
        const __m128i a = _mm_unpacklo_epi8(ab, zero);
        const __m128i b = _mm_unpackhi_epi8(ab, zero);
        const __m128i ka = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + size_t(at) * 4));
        const __m128i tb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(take + size_t(at) * 4));
        // The largest sum is 255 * 256 + 128 = 65408, which fits 16 unsigned bits, so the low
        // halves of the products are enough. The shift has to be the logical one.
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, ka), _mm_mullo_epi16(b, tb)), half);
        return _mm_srli_epi16(sum, 8);
    };
    for (; d + 4 <= s.w; d += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + d), _mm_packus_epi16(pair(d), pair(d + 2)));
#endif
    for (; d < s.w; ++d) {
        const uint16_t a = first[d];
        out[d] = blend(src[a], src[a + 1], s.cols.weight[size_t(d)]);
    }
}

void plat_scale_down(const uint32_t* a, const uint32_t* b, int w, int n, uint32_t* out)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i keep = _mm_set1_epi16(int16_t(256 - w));
    const __m128i take = _mm_set1_epi16(int16_t(w));
    for (; i + 4 <= n; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i lo = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(x, zero), keep),
                                        _mm_mullo_epi16(_mm_unpacklo_epi8(y, zero), take)),
                          half),
            8);
        const __m128i hi = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(x, zero), keep),
                                        _mm_mullo_epi16(_mm_unpackhi_epi8(y, zero), take)),
                          half),
            8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i)
        out[i] = blend(a[i], b[i], uint32_t(w));
}

void plat_scale_frame(plat_scaler& s, const uint8_t* src, size_t src_pitch, const bool* changed, uint8_t* dst,
                      size_t dst_pitch)
{
    uint32_t row[PLAT_FRAME_W + 4];
    for (int y = 0; y < PLAT_FRAME_H; ++y) {
        if (!changed[y])
            continue;
        std::memcpy(row, src + size_t(y) * src_pitch, size_t(PLAT_FRAME_W) * 4);
        // The last column has weight 0, but its right neighbour is still read, so one pixel past
        // the row must exist.
        row[PLAT_FRAME_W] = row[PLAT_FRAME_W - 1];
        plat_scale_across(s, row, s.across.data() + size_t(y) * size_t(s.w));
    }
    for (int r = 0; r < s.h; ++r) {
        const int a = s.rows.first[size_t(r)];
        const int w = s.rows.weight[size_t(r)];
        // The weight is tested first because the last source row has weight 0, and changed[a + 1]
        // would then lie outside the array.
        if (!changed[a] && !(w && changed[a + 1]))
            continue;  // the area still shows it
        auto* out = reinterpret_cast<uint32_t*>(dst + size_t(r) * dst_pitch);
        const uint32_t* top = s.across.data() + size_t(a) * size_t(s.w);
        if (w == 0)
            std::memcpy(out, top, size_t(s.w) * 4);
        else
            plat_scale_down(top, top + s.w, w, s.w, out);
    }
}
