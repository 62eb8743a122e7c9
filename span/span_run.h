// Span run driver: cuts a span into runs that end on multiples of 16 pixels, computes the
// exact perspective values at every run end and hands linear per-pixel steps to an inner
// loop once per run. Also the plain pixel loops (first spans and depth-tested spans) that
// the span routines of this library run under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detmath/convert.h"
#include "span/span_first.h"
#include "span/span_lit.h"

namespace md::span {

// f32 1/n for n = 1..16 (entry 0 unused).
inline constexpr float recip_table[17] = {
    0.0f,        1.0f / 1.0f,  1.0f / 2.0f,  1.0f / 3.0f,  1.0f / 4.0f,  1.0f / 5.0f,
    1.0f / 6.0f, 1.0f / 7.0f,  1.0f / 8.0f,  1.0f / 9.0f,  1.0f / 10.0f, 1.0f / 11.0f,
    1.0f / 12.0f, 1.0f / 13.0f, 1.0f / 14.0f, 1.0f / 15.0f, 1.0f / 16.0f,
};

// Per-pixel working values of a span in 16.16 (z is 65536 x depth) with the frame and
// depth positions of the next pixel. Inner loops take it and return it advanced.
struct SpanCursor {
    uint32_t u = 0, v = 0, l = 0, z = 0;
    uint8_t* frame = nullptr;
    uint16_t* depth = nullptr;
};

// Per-pixel steps of one run and its pixel count (1-16).
struct SpanRun {
    uint32_t du = 0, dv = 0, dl = 0, dz = 0;
    uint32_t count = 0;
};

// Exact values at a point of the span: u, v, light in 16.16 units and z x 65536.
struct SpanValues {
    float u, v, l, z;
};

// Plane values of 1/z, u/z, v/z, l/z at a point.
struct SpanPlanes {
    float iz, uz, vz, lz;
};

inline SpanPlanes span_planes_at(const SpanGradients& g, float x_rel)
{
    return {g.iz + g.d_iz * x_rel, g.uz + g.d_uz * x_rel, g.vz + g.d_vz * x_rel, g.lz + g.d_lz * x_rel};
}

// Depth key of z: 65536 x z rounded to the nearest, as an unsigned 32-bit value.
inline uint32_t span_depth_key(float z65536)
{
    return uint32_t(rne_i32(z65536));
}

// Position in the depth-cue table. Thresholds descend with the index; index 0 is the
// sentinel above every depth, the last index is 0. A start walk begins at index 1 and
// stops at the first threshold at or below the key.
struct DepthCueWalk {
    uint32_t i = 1;
    bool towards_smaller = false;

    static bool usable(const SpanState& s) { return s.cue_thresholds && s.cue_slopes && s.cue_count >= 2; }

    void start(const SpanState& s, uint32_t key)
    {
        i = 1;
        if (!usable(s)) return;
        while (i + 1 < s.cue_count && key < s.cue_thresholds[i]) ++i;
    }
    // Moves in the span's direction only.
    [[gnu::always_inline]] void move(const SpanState& s, uint32_t key)
    {
        if (!usable(s)) return;
        if (towards_smaller) {
            while (i > 1 && key >= s.cue_thresholds[i - 1]) --i;
        } else {
            while (i + 1 < s.cue_count && key < s.cue_thresholds[i]) ++i;
        }
    }
    float term(const SpanState& s, float z) const
    {
        if (!usable(s)) return 0.0f;
        return s.cue_slopes[i][0] * (s.cue_slopes[i][1] - z);
    }
};

// Exact values from the planes: z = 1/w, u = (u/z) z, v = (v/z) z, the depth-cue walk with
// the key of z, light = (l/z) z + depth cue. `first_end` fixes the walk direction from
// `start_key` (towards smaller indices when the depth grows).
[[gnu::always_inline]] inline SpanValues span_eval(const SpanState& s, const SpanPlanes& p, DepthCueWalk& cue, bool first_end,
                            uint32_t start_key)
{
    const float z = 1.0f / p.iz;
    const float u = p.uz * z;
    const float v = p.vz * z;
    const float z65536 = z * 65536.0f;
    const uint32_t key = span_depth_key(z65536);
    if (first_end) cue.towards_smaller = start_key < key;
    cue.move(s, key);
    const float l = p.lz * z + cue.term(s, z);
    return {u, v, l, z65536};
}

[[gnu::always_inline]] inline SpanRun span_steps(const SpanValues& from, const SpanValues& to, uint32_t count)
{
    const float r = recip_table[count];
    return {uint32_t(rne_i32((to.u - from.u) * r)), uint32_t(rne_i32((to.v - from.v) * r)),
            uint32_t(rne_i32((to.l - from.l) * r)), uint32_t(rne_i32((to.z - from.z) * r)), count};
}

// The start of a span at x0: the exact values (light with its depth cue), the depth key, the
// depth-cue position found for it, and the cursor with the values rounded.
struct SpanStart {
    SpanValues lit;
    uint32_t key;
    DepthCueWalk cue;
    SpanCursor cursor;
};

[[gnu::always_inline]] inline SpanStart span_start(const SpanState& s, uint32_t x0, uint8_t* frame, uint16_t* depth)
{
    SpanStart st;
    const SpanPlanes p0 = span_planes_at(s.grad, float(x0) - s.proj_centre_x);
    const float z0 = 1.0f / p0.iz;
    const float z65536 = z0 * 65536.0f;
    st.key = span_depth_key(z65536);
    st.cue.start(s, st.key);
    st.lit = {p0.uz * z0, p0.vz * z0, p0.lz * z0 + st.cue.term(s, z0), z65536};
    st.cursor.u = uint32_t(rne_i32(st.lit.u));
    st.cursor.v = uint32_t(rne_i32(st.lit.v));
    st.cursor.l = uint32_t(rne_i32(st.lit.l));
    st.cursor.z = st.key;
    st.cursor.frame = frame;
    st.cursor.depth = depth;
    return st;
}

// Draws [x0, x1) of the current row: evaluates the start values, then calls
// `loop(SpanCursor&, const SpanRun&)` once per run. The cursor starts at `frame` / `depth`
// (the addresses of pixel x0) with the start values rounded, and is never re-synchronised.
// Each run's end is evaluated before the previous run is drawn, so the division overlaps the
// pixels; `loop` must not change `s`.
template <class Loop>
inline void span_run_driver(const SpanState& s_in, uint32_t x0, uint32_t x1, uint8_t* frame, uint16_t* depth,
                            Loop&& loop)
{
    if (x0 >= x1) return;
    // A local copy: the loop's frame stores cannot change it, so nothing is reloaded per run.
    const SpanState s = s_in;
    const SpanGradients& g = s.grad;
    const uint32_t boundary = (x0 & ~15u) + 16;
    const float x_end_rel = float(x1) - s.proj_centre_x;
    const float boundary_rel = float(boundary) - s.proj_centre_x;

    SpanStart st = span_start(s, x0, frame, depth);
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

    // First run, up to the first multiple of 16.
    SpanPlanes p = span_planes_at(g, boundary_rel);
    SpanValues last = span_eval(s, p, cue, true, start_key);
    SpanRun run = span_steps(start_lit, last, boundary - x0);

    // Full runs by the per-16 steps.
    for (uint32_t k = (x1 - boundary) >> 4; k > 0; --k) {
        p = {p.iz + g.d16_iz, p.uz + g.d16_uz, p.vz + g.d16_vz, p.lz + g.d16_lz};
        const SpanValues end = span_eval(s, p, cue, false, start_key);
        loop(c, run);
        run = span_steps(last, end, 16);
        last = end;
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

// What a plain pixel loop does with depth.
enum class SpanDepth : uint8_t {
    None,   // neither read nor written (terrain first spans)
    Write,  // written for every pixel (model first spans)
    Test,   // drawn only when nearer than the stored depth, which it then replaces
};

// Per-span inputs of a plain pixel loop.
struct SpanTexels {
    const uint16_t* texture = nullptr;  // 64 or 128 texels to a row
    const uint16_t* light = nullptr;    // light table block: [b,g,r][level 0-31][value 0-31]
    size_t half_pitch = 0;              // 2x2: bytes to the lower screen row
    const uint16_t* lit = nullptr;      // fused table of `light` (span_lit.h), or null: three lookups
    SpanLitCopy* copy = nullptr;        // with `lit`: lit copies of `texture` for Level and InRange runs
};

// Draws one run: per pixel the depth step of D, the texel at (v, u) wrapping, the light
// level clamped to 0-31 (levels 0 and 31 are one colour for every texel), the store of the
// pixel mode; then u, v, l, z, frame and depth advance once, drawn or hidden.
// Writes one span pixel: one screen pixel in 1x1, two across in 2x1, and the same two on the
// lower screen row (`lower` bytes on) in 2x2.
template <PixelMode M>
inline void span_pixel_put(uint8_t* frame, uint16_t col, size_t lower)
{
    if constexpr (M == PixelMode::Mode1x1) {
        std::memcpy(frame, &col, 2);
    } else {
        const uint32_t pair = uint32_t(col) | uint32_t(col) << 16;
        std::memcpy(frame, &pair, 4);
        if constexpr (M == PixelMode::Mode2x2)
            std::memcpy(frame + lower, &pair, 4);
    }
    (void)lower;
}

// What the caller has checked about the light levels of a run.
enum class SpanLight : uint8_t {
    Clamp,    // nothing: levels below 0 give the fog end, 31 and above the white end
    InRange,  // every level lies in 0-31: the ends are never taken
    Level,    // every pixel has the same level, in 0-31: one table row for the run
};

// One run's pixels under the light check L; Fused: the colour from `t.lit`, entry
// (level << 16) | texel, which holds what the three channel lookups give. With `copy` (Fused, L
// not Clamp, the run's levels filled) the colour is copy entry (level << 2 TexBits) | address.
template <PixelMode M, int TexBits, SpanDepth D, SpanLight L, bool Fused, bool Copy = false>
inline void span_pixels_run(SpanCursor& c, const SpanRun& r, const SpanTexels& t, const uint16_t* copy = nullptr)
{
    static_assert(!Copy || (Fused && L != SpanLight::Clamp));
    constexpr bool Clamp = L == SpanLight::Clamp;
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    const uint16_t* blue = t.light;
    const uint16_t* green = t.light + 32 * 32;
    const uint16_t* red = t.light + 2 * 32 * 32;
    const uint16_t fog = uint16_t(blue[0] | green[0] | red[0]);
    const uint16_t white = uint16_t(blue[31 * 32] | green[31 * 32] | red[31 * 32]);

    // Locals: the frame stores may alias anything reached through `t`, `r` or `c`.
    const uint16_t* const texture = t.texture;
    const size_t lower = t.half_pitch;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl, dz = r.dz, count = r.count;
    uint32_t u = c.u, v = c.v, l = c.l, z = c.z;
    uint8_t* frame = c.frame;
    uint16_t* depth = c.depth;
    const uint16_t* const level_row = Fused ? t.lit + (L == SpanLight::Level ? (l >> 16) << 16 : 0)
                                            : blue + (L == SpanLight::Level ? (l >> 16) * 32 : 0);
    const uint16_t* const copy_row = Copy ? copy + (L == SpanLight::Level ? (l >> 16) << (2 * TexBits) : 0) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        bool draw = true;
        if constexpr (D != SpanDepth::None) {
            const uint16_t z16 = uint16_t(z >> 13);
            if constexpr (D == SpanDepth::Test) draw = z16 < *depth;
            if (draw) *depth = z16;
        }
        if (draw) {
            const int32_t ls = int32_t(l);
            uint16_t col;
            if constexpr (Copy) {
                const uint32_t a = (((v >> 16) & mask) << TexBits) + ((u >> 16) & mask);
                col = L == SpanLight::Level ? copy_row[a] : copy_row[(l >> 16) << (2 * TexBits) | a];
            } else if (Clamp && ls < 0) {
                col = fog;
            } else if (Clamp && ls >= 0x1F0000) {
                col = white;
            } else {
                const uint32_t tx = texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
                if constexpr (Fused) {
                    // ls lies in [0, 0x1F0000) here: its top half is the level.
                    col = L == SpanLight::Level ? level_row[tx] : level_row[(uint32_t(ls) & 0xFFFF0000u) | tx];
                } else {
                    const uint16_t* const row = L == SpanLight::Level ? level_row : blue + (uint32_t(ls) >> 16) * 32;
                    col = uint16_t(row[tx & 31] | row[32 * 32 + ((tx >> 6) & 31)] | row[2 * 32 * 32 + (tx >> 11)]);
                }
            }
            span_pixel_put<M>(frame, col, lower);
        }
        frame += px_bytes;
        if constexpr (D != SpanDepth::None) ++depth;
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

// True when the light level of every pixel of the run (a wrapping 32-bit sum, read signed)
// lies in [0, 0x1F0000).
inline bool span_run_light_in_range(uint32_t l, uint32_t dl, uint32_t count)
{
    if (count == 0) return true;
    // Exact sums: both ends in range means every value between them is, and none wrapped.
    const int64_t first = int32_t(l);
    const int64_t last = first + int64_t(int32_t(dl)) * int64_t(count - 1);
    return first >= 0 && first < 0x1F0000 && last >= 0 && last < 0x1F0000;
}

// The light check of a run: levels of its first and last pixel, exact (no wrap); the levels
// between lie between them.
inline SpanLight span_run_light(uint32_t l, uint32_t dl, uint32_t count)
{
    if (count == 0) return SpanLight::InRange;
    const int64_t first = int32_t(l);
    const int64_t last = first + int64_t(int32_t(dl)) * int64_t(count - 1);
    if (!(first >= 0 && first < 0x1F0000 && last >= 0 && last < 0x1F0000)) return SpanLight::Clamp;
    return (first >> 16) == (last >> 16) ? SpanLight::Level : SpanLight::InRange;
}

// The lowest and highest light level of a run whose levels all lie in 0-31.
inline void span_run_levels(uint32_t l, uint32_t dl, uint32_t count, uint32_t& lo, uint32_t& hi)
{
    const int64_t first = int32_t(l);
    const int64_t last = first + int64_t(int32_t(dl)) * int64_t(count > 0 ? count - 1 : 0);
    lo = uint32_t((first < last ? first : last) >> 16);
    hi = uint32_t((first < last ? last : first) >> 16);
}

// The lit copies of `t.copy` with the levels of a run under light check `kind` filled; null when
// there are none, the run is empty or its light leaves 0-31 (Clamp), or the texture's rows are not
// those of the copies.
template <int TexBits>
inline const uint16_t* span_run_copies(SpanLight kind, const SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    if (TexBits != SPAN_LIT_COPY_BITS || !t.copy || kind == SpanLight::Clamp || r.count == 0) return nullptr;
    uint32_t lo, hi;
    span_run_levels(c.l, r.dl, r.count, lo, hi);
    return t.copy->levels(lo, hi);
}

template <PixelMode M, int TexBits, SpanDepth D, bool Fused>
[[gnu::always_inline]] inline void span_pixels_with(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    const SpanLight kind = span_run_light(c.l, r.dl, r.count);
    if constexpr (Fused && TexBits == SPAN_LIT_COPY_BITS) {
        if (const uint16_t* const copy = span_run_copies<TexBits>(kind, c, r, t)) {
            if (kind == SpanLight::Level) span_pixels_run<M, TexBits, D, SpanLight::Level, true, true>(c, r, t, copy);
            else span_pixels_run<M, TexBits, D, SpanLight::InRange, true, true>(c, r, t, copy);
            return;
        }
    }
    switch (kind) {
    case SpanLight::Level: span_pixels_run<M, TexBits, D, SpanLight::Level, Fused>(c, r, t); break;
    case SpanLight::InRange: span_pixels_run<M, TexBits, D, SpanLight::InRange, Fused>(c, r, t); break;
    case SpanLight::Clamp: span_pixels_run<M, TexBits, D, SpanLight::Clamp, Fused>(c, r, t); break;
    }
}

// One run through the fused table when `t.lit` is set, else through the three lookups.
template <PixelMode M, int TexBits, SpanDepth D>
inline void span_pixels(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    if (t.lit) span_pixels_with<M, TexBits, D, true>(c, r, t);
    else span_pixels_with<M, TexBits, D, false>(c, r, t);
}

// The state's lit copies when they are of its texture at this size and through its fused table.
inline SpanLitCopy* span_state_copy(const SpanState& s, int tex_bits)
{
    SpanLitCopy* c = s.lit_copy;
    return c && s.lit && c->texture() == s.texture && c->tex_bits() == tex_bits ? c : nullptr;
}

template <PixelMode M, int TexBits, SpanDepth D>
inline void span_draw_mode(const SpanState& s, uint32_t x0, uint32_t x1)
{
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    const SpanTexels t{s.texture, s.light, s.row_pitch / 2, s.lit, span_state_copy(s, TexBits)};
    uint16_t* depth = D == SpanDepth::None ? nullptr : s.depth_row + x0;
    // Inlined into the driver: the copy branch makes it too large for the compiler's own choice.
    if (s.lit)
        span_run_driver(s, x0, x1, s.frame_row + px_bytes * x0, depth,
                        [&t](SpanCursor& c, const SpanRun& r) __attribute__((always_inline)) {
                            span_pixels_with<M, TexBits, D, true>(c, r, t);
                        });
    else
        span_run_driver(s, x0, x1, s.frame_row + px_bytes * x0, depth,
                        [&t](SpanCursor& c, const SpanRun& r) { span_pixels_with<M, TexBits, D, false>(c, r, t); });
}

// A plain span of the current row over [x0, x1): with D other than None the drawn bit of
// the current instance (if any) is set on entry, before any pixel is tested.
template <int TexBits, SpanDepth D>
inline void span_draw(const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (x0 >= x1) return;
    if (D != SpanDepth::None && s.instance_flags) *s.instance_flags |= INSTANCE_DRAWN;
    switch (s.mode) {
    case PixelMode::Mode1x1: span_draw_mode<PixelMode::Mode1x1, TexBits, D>(s, x0, x1); break;
    case PixelMode::Mode2x2: span_draw_mode<PixelMode::Mode2x2, TexBits, D>(s, x0, x1); break;
    case PixelMode::Mode2x1: span_draw_mode<PixelMode::Mode2x1, TexBits, D>(s, x0, x1); break;
    }
}

} // namespace md::span
