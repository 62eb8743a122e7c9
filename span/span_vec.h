// Vector pixel loops of terrain first spans (1x1, fused light table or lit copies, no depth): u,
// v and the texel addresses of 4 (SSE2) or 8 (AVX2) pixels at a time, scalar table fetches; and
// of model spans (1x1, fused table, depth written or tested, AVX2). Pixel for pixel the scalar
// loops of span_run.h, which stay the reference (and are what other processors run).
#pragma once

#include <cstdint>

#include "span/span_run.h"

namespace md::span {

enum class SpanVecIsa : uint8_t { Sse2, Avx2 };

// True when the processor runs the AVX2 loops (checked once).
bool span_vec_has_avx2();

// One run through the vector loops of `isa`: texture rows of 64 (tex_bits 6) or 128 (7) texels,
// `t.lit` set. Runs whose light levels leave 0-31 (span_run_light: Clamp) take the scalar loop.
void span_vec_run(SpanVecIsa isa, int tex_bits, SpanCursor& c, const SpanRun& r, const SpanTexels& t);

// A terrain first span [x0, x1) in 1x1 with `s.lit` set, through the loops of `isa`.
void span_vec_first_terrain(SpanVecIsa isa, const SpanState& s, uint32_t x0, uint32_t x1);

// The same through the best loops of this processor.
void span_vec_first_terrain(const SpanState& s, uint32_t x0, uint32_t x1);

// A model span [x0, x1) (depth Write or Test; texture rows of 64 or 128) in 1x1 with `s.lit`
// set, through the AVX2 loops: only where span_vec_has_avx2() (elsewhere the scalar loops).
void span_vec_depth_avx2(int tex_bits, SpanDepth depth, const SpanState& s, uint32_t x0, uint32_t x1);

// The model span routines' choice: the AVX2 loops for 1x1 through the fused table where the
// processor has them.
inline bool span_vec_depth_fast(const SpanState& s)
{
    return s.mode == PixelMode::Mode1x1 && s.lit && span_vec_has_avx2();
}

} // namespace md::span
