/*
 * Draws spans tested against stored depth, for textures 64 or 128 texels wide. The set-ups choose
 * between the vector loops and the scalar template, the inner loops fix pixel mode and texture
 * width at compile time, and the covered-part hooks turn a SpanPart into a set-up call.
 */
#include "span/span_depth.h"

#include "span/span_vec.h"

namespace md::span {

void draw_span_tex64(const SpanState& s, uint32_t x0, uint32_t x1)
{
    // The choice is made once per span from the state. The 6 is the texture width in bits: 1 << 6
    // = 64 texels.
    if (span_vec_depth_fast(s)) span_vec_depth_avx2(6, SpanDepth::Test, s, x0, x1);
    else span_draw<6, SpanDepth::Test>(s, x0, x1);
}

void draw_span_tex128(const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (span_vec_depth_fast(s)) span_vec_depth_avx2(7, SpanDepth::Test, s, x0, x1);
    else span_draw<7, SpanDepth::Test>(s, x0, x1);
}

void span_1x1_tex64(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    span_pixels<PixelMode::Mode1x1, 6, SpanDepth::Test>(c, r, t);
}

void span_2x2_tex64(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    span_pixels<PixelMode::Mode2x2, 6, SpanDepth::Test>(c, r, t);
}

void span_2x1_tex64(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    span_pixels<PixelMode::Mode2x1, 6, SpanDepth::Test>(c, r, t);
}

void span_1x1_tex128(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    span_pixels<PixelMode::Mode1x1, 7, SpanDepth::Test>(c, r, t);
}

void span_2x2_tex128(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    span_pixels<PixelMode::Mode2x2, 7, SpanDepth::Test>(c, r, t);
}

void span_2x1_tex128(SpanCursor& c, const SpanRun& r, const SpanTexels& t)
{
    span_pixels<PixelMode::Mode2x1, 7, SpanDepth::Test>(c, r, t);
}

// Parts over layered entries (light maps, lamp beams) are drawn as plain depth-tested
// spans for now: their layers are ignored until the layered span routines exist.
void sbuf_covered_tex64(void*, const SpanState& s, const SpanPart& part)
{
    // Gaps need no depth test and hidden parts show no pixels, so neither is drawn here; layered
    // routines fall through to the plain tested span.
    if (part.routine == SpanRoutine::Gap || part.routine == SpanRoutine::Hidden) return;
    draw_span_tex64(s, part.x0, part.x1);
}

void sbuf_covered_tex128(void*, const SpanState& s, const SpanPart& part)
{
    if (part.routine == SpanRoutine::Gap || part.routine == SpanRoutine::Hidden) return;
    draw_span_tex128(s, part.x0, part.x1);
}

} // namespace md::span
