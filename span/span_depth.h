// Depth-tested spans: parts of a new span over places where a model has already written
// depth. A pixel is drawn only where it is nearer than the stored depth (ties stay hidden).
#pragma once

#include <cstdint>

#include "span/span_draw.h"
#include "span/span_run.h"

namespace md::span {

// Set-ups: draw [x0, x1) of the current row depth-tested with a 64x64 or 128x128 texture.
// With `s.instance_flags` set (a model triangle) the drawn bit is set on entry, even when
// every pixel turns out hidden; a terrain triangle (null) marks nothing.
void draw_span_tex64(const SpanState& s, uint32_t x0, uint32_t x1);
void draw_span_tex128(const SpanState& s, uint32_t x0, uint32_t x1);

// Inner loops, one per pixel mode and texture size: draw `r.count` pixels from the cursor
// and return it advanced by that many pixels.
void span_1x1_tex64(SpanCursor& c, const SpanRun& r, const SpanTexels& t);
void span_2x2_tex64(SpanCursor& c, const SpanRun& r, const SpanTexels& t);
void span_2x1_tex64(SpanCursor& c, const SpanRun& r, const SpanTexels& t);
void span_1x1_tex128(SpanCursor& c, const SpanRun& r, const SpanTexels& t);
void span_2x2_tex128(SpanCursor& c, const SpanRun& r, const SpanTexels& t);
void span_2x1_tex128(SpanCursor& c, const SpanRun& r, const SpanTexels& t);

// Covered-part hooks for TriangleRows::covered (ctx unused): draw a part over a kind-1 or
// layered entry depth-tested with a 64x64 or 128x128 texture.
void sbuf_covered_tex64(void* ctx, const SpanState& s, const SpanPart& part);
void sbuf_covered_tex128(void* ctx, const SpanState& s, const SpanPart& part);

} // namespace md::span
