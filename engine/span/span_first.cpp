/*
 * Draws the pixels from x0 up to but not including x1 on one row, textured, lit and in correct
 * perspective. Depth, texture position and light are divided out exactly at the ends of short
 * runs, mostly 16 pixels long, and stepped linearly in fixed point between them. The three entry
 * points at the end fix the texture size and whether depth and the instance flag are written; the
 * mode in SpanState then picks the frame layout.
 */
#include "engine/span/span_first.h"

#include <cmath>
#include <cstring>

namespace md::span {

namespace {

int32_t to_fixed(double x)
{
    // The negated comparison also catches NaN, which becomes INT32_MIN; converting an out-of-range
    // double to int32_t would be undefined.
    if (!(x > -2147483648.0)) return INT32_MIN;
    if (!(x < 2147483647.0)) return INT32_MAX;
    return int32_t(std::nearbyint(x));
}

uint32_t to_zi(double z)
{
    double v = std::nearbyint(z * 65536.0);
    if (!(v > 0)) return 0;
    if (!(v < 4294967295.0)) return 0xFFFFFFFFu;
    return uint32_t(v);
}

struct Planes { double iz, uz, vz, lz; };
struct Exact { double z, u, v, l; };

Planes planes_at(const SpanState& s, double x)
{
    const SpanGradients& g = s.grad;
    double dx = x - s.proj_centre_x;
    return {g.iz + dx * g.d_iz, g.uz + dx * g.d_uz, g.vz + dx * g.d_vz, g.lz + dx * g.d_lz};
}

// Moves the depth-cue segment j to the one holding zi (thresholds descend with j).
uint32_t cue_segment(const SpanState& s, uint32_t j, uint32_t zi)
{
    // With thresholds[1..3] = 300, 200, 100 and a count of 4, zi 150 moves j from 1 to 3. Starting
    // from the last run's segment keeps the walk short.
    uint32_t last = s.cue_count ? s.cue_count - 1 : 0;
    while (j < last && zi < s.cue_thresholds[j]) ++j;
    while (j > 1 && zi >= s.cue_thresholds[j - 1]) --j;
    return j;
}

Exact exact_at(const SpanState& s, const Planes& p, uint32_t& j)
{
    double z = 1.0 / double(p.iz);
    j = cue_segment(s, j, to_zi(z));
    double cue = s.cue_count ? double(s.cue_slopes[j][0]) * (double(s.cue_slopes[j][1]) - z) : 0.0;
    return {z, p.uz * z, p.vz * z, p.lz * z + cue};
}

template <PixelMode M, int TexBits, bool Model>
void first_span(const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (x0 >= x1) return;
    if (Model && s.instance_flags) *s.instance_flags |= INSTANCE_DRAWN;
    constexpr uint32_t mask = (1u << TexBits) - 1;
    const uint16_t* blue = s.light;
    const uint16_t* green = s.light + 32 * 32;
    const uint16_t* red = s.light + 2 * 32 * 32;

    uint32_t j = 1;
    Planes planes = planes_at(s, x0);
    Exact at = exact_at(s, planes, j);
    // The u, v and light planes already carry 16.16 values, while z is in whole units and is
    // scaled by to_zi. Unsigned storage lets negative steps wrap with a defined result.
    uint32_t u = uint32_t(to_fixed(at.u)), v = uint32_t(to_fixed(at.v)), l = uint32_t(to_fixed(at.l));
    uint32_t z = Model ? to_zi(at.z) : 0;

    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    uint8_t* frame = s.frame_row + px_bytes * x0;
    uint16_t* depth = Model ? s.depth_row + x0 : nullptr;
    const size_t half_pitch = s.row_pitch / 2;

    uint32_t ends[41];
    uint32_t runs = span_run_ends(x0, x1, ends);
    uint32_t x = x0;
    for (uint32_t r = 0; r < runs; ++r) {
        uint32_t xe = ends[r];
        uint32_t m = xe - x;
        // The first and last runs may not be 16 pixels long, so their end is evaluated directly;
        // the runs between start on a multiple of 16 and can add the ready 16-pixel steps.
        if (r == 0 || xe == x1) {
            planes = planes_at(s, xe);
        } else {
            const SpanGradients& g = s.grad;
            planes = {planes.iz + g.d16_iz, planes.uz + g.d16_uz, planes.vz + g.d16_vz, planes.lz + g.d16_lz};
        }
        Exact end = exact_at(s, planes, j);
        double inv = 1.0 / double(m);
        uint32_t du = uint32_t(to_fixed((end.u - at.u) * inv));
        uint32_t dv = uint32_t(to_fixed((end.v - at.v) * inv));
        uint32_t dl = uint32_t(to_fixed((end.l - at.l) * inv));
        uint32_t dz = Model ? uint32_t(to_fixed((end.z - at.z) * 65536.0 * inv)) : 0;
        for (uint32_t i = 0; i < m; ++i) {
            // Drops 13 of the 16 fraction bits, so depth is kept in eighths: z 2.5 is 163840 and
            // is stored as 20.
            if (Model) *depth++ = uint16_t(z >> 13);
            uint16_t t = s.texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
            int32_t ls = int32_t(l);
            uint32_t k = ls < 0 ? 0 : ls >= 0x1F0000 ? 31 : uint32_t(ls) >> 16;
            // The light level picks a row of 32 in each channel's table. Green has six bits in
            // RGB565, so its lowest bit is dropped to fit the 32 columns.
            uint16_t c = uint16_t(blue[k * 32 + (t & 31)] | green[k * 32 + ((t >> 6) & 31)] | red[k * 32 + (t >> 11)]);
            if constexpr (M == PixelMode::Mode1x1) {
                std::memcpy(frame, &c, 2);
            } else {
                uint32_t pair = uint32_t(c) | uint32_t(c) << 16;
                std::memcpy(frame, &pair, 4);
                if constexpr (M == PixelMode::Mode2x2) std::memcpy(frame + half_pitch, &pair, 4);
            }
            frame += px_bytes;
            u += du;
            v += dv;
            l += dl;
            z += dz;
        }
        at = end;
        x = xe;
    }
}

template <int TexBits, bool Model>
void first_span_mode(const SpanState& s, uint32_t x0, uint32_t x1)
{
    switch (s.mode) {
    case PixelMode::Mode1x1: first_span<PixelMode::Mode1x1, TexBits, Model>(s, x0, x1); break;
    case PixelMode::Mode2x2: first_span<PixelMode::Mode2x2, TexBits, Model>(s, x0, x1); break;
    case PixelMode::Mode2x1: first_span<PixelMode::Mode2x1, TexBits, Model>(s, x0, x1); break;
    }
}

} // namespace

uint32_t span_run_ends(uint32_t x0, uint32_t x1, uint32_t* ends)
{
    if (x1 <= x0) return 0;
    if (x1 - x0 < 16) {
        ends[0] = x1;
        return 1;
    }
    uint32_t n = 0;
    uint32_t b = (x0 & ~15u) + 16;
    ends[n++] = b;
    // From x0 = 5 to x1 = 40 the ends are 16, 32 and 40. The limit of 40 leaves room for x1 in the
    // caller's 41 entries; a wider span gets a longer last run.
    for (uint32_t k = (x1 - b) / 16; k > 0 && n < 40; --k) {
        b += 16;
        ends[n++] = b;
    }
    if (b < x1) ends[n++] = x1;
    return n;
}

void draw_span_first_terrain(const SpanState& s, uint32_t x0, uint32_t x1)
{
    first_span_mode<6, false>(s, x0, x1);
}

void draw_span_first_tex64(const SpanState& s, uint32_t x0, uint32_t x1)
{
    first_span_mode<6, true>(s, x0, x1);
}

void draw_span_first_tex128(const SpanState& s, uint32_t x0, uint32_t x1)
{
    first_span_mode<7, true>(s, x0, x1);
}

} // namespace md::span
