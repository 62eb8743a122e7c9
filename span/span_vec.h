// Vector pixel loops of terrain first spans (1x1, fused light table, no depth): u, v and the
// texel addresses of 4 (SSE2) or 8 (AVX2) pixels at a time, scalar table fetches, one store per
// group. Pixel for pixel the scalar loop of span_run.h, which stays the reference (and is what
// other processors run).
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

} // namespace md::span
