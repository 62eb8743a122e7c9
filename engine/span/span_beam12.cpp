// One- and two-layer beam spans (being written): drawn as plain depth-tested spans meanwhile.
#include "engine/span/span_beam.h"
#include "engine/span/span_depth.h"

namespace md::span {

void draw_span_beam1_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t, const SpanLayerTables&)
{
    span_draw<6, SpanDepth::Test>(s, x0, x1);
}
void draw_span_beam1_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t, const SpanLayerTables&)
{
    span_draw<7, SpanDepth::Test>(s, x0, x1);
}
void draw_span_beam2_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t, const SpanLayerTables&)
{
    span_draw<6, SpanDepth::Test>(s, x0, x1);
}
void draw_span_beam2_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t, const SpanLayerTables&)
{
    span_draw<7, SpanDepth::Test>(s, x0, x1);
}

} // namespace md::span
