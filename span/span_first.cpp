/*
 * Splits column ranges into runs ending on multiples of 16, and picks the vector loops or the
 * scalar template for spans drawn without a depth test.
 */
#include "span/span_first.h"

#include "span/span_run.h"
#include "span/span_vec.h"

namespace md::span {

uint32_t span_run_ends(uint32_t x0, uint32_t x1, uint32_t* ends)
{
    if (x1 <= x0) return 0;
    if (x1 - x0 < 16) {
        ends[0] = x1;
        return 1;
    }
    uint32_t n = 0;
    // For [5, 40) the ends are 16, 32 and 40. The span has at least 16 columns here, so b cannot
    // pass x1 and the unsigned count below cannot wrap.
    uint32_t b = (x0 & ~15u) + 16;
    ends[n++] = b;
    // Stopping at 40 entries leaves the last of the 41 slots for the closing x1.
    for (uint32_t k = (x1 - b) / 16; k > 0 && n < 40; --k) {
        b += 16;
        ends[n++] = b;
    }
    if (b < x1) ends[n++] = x1;
    return n;
}

void draw_span_first_terrain(const SpanState& s, uint32_t x0, uint32_t x1)
{
    // 1x1 through the fused table: the vector loops (same pixels as the scalar loop).
    if (s.mode == PixelMode::Mode1x1 && s.lit) {
        span_vec_first_terrain(s, x0, x1);
        return;
    }
    span_draw<6, SpanDepth::None>(s, x0, x1);
}

void draw_span_first_tex64(const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (span_vec_depth_fast(s)) span_vec_depth_avx2(6, SpanDepth::Write, s, x0, x1);
    else span_draw<6, SpanDepth::Write>(s, x0, x1);
}

void draw_span_first_tex128(const SpanState& s, uint32_t x0, uint32_t x1)
{
    if (span_vec_depth_fast(s)) span_vec_depth_avx2(7, SpanDepth::Write, s, x0, x1);
    else span_draw<7, SpanDepth::Write>(s, x0, x1);
}

} // namespace md::span
