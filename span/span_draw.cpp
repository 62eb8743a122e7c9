/*
 * Merges a triangle's rows into the span buffer and draws the reported parts through draw_part,
 * with either a first-span routine or the triangle's covered hook. One SpanState is repointed and
 * stepped from row to row, so a part has to be drawn, or its state copied, before the next row
 * starts.
 */
#include "span/span_draw.h"

namespace md::span {

namespace {

using FirstFn = void (*)(const SpanState&, uint32_t, uint32_t);

struct RowSink {
    SpanState* s;
    const TriangleRows* t;
    FirstFn first;
};

// ctx is draw_triangle's RowSink. With no covered hook, parts over existing entries stay undrawn.
void draw_part(void* ctx, const SpanPart& p)
{
    auto* k = static_cast<RowSink*>(ctx);
    if (p.routine == SpanRoutine::Gap)
        k->first(*k->s, p.x0, p.x1);
    else if (p.routine != SpanRoutine::Hidden && k->t->covered)
        k->t->covered(k->t->covered_ctx, *k->s, p);
}

void draw_triangle(SpanState& s, const TriangleRows& t, uint32_t kind, FirstFn first)
{
    RowSink sink{&s, &t, first};
    // r indexes edges, frame, depth and span slots alike, so it is capped at the span buffer's row
    // count.
    for (uint32_t r = t.first_row; r < t.end_row && r < SBUF_ROW_SLOTS; ++r) {
        s.frame_row = t.frame_base + r * t.frame_row_pitch;
        s.depth_row = reinterpret_cast<uint16_t*>(t.depth_base + r * t.frame_row_pitch);
        s.row_y = float(r);
        uint32_t* row = t.span_rows + r * t.span_row_words;
        sbuf_insert_span(row, t.edges[r].left, t.edges[r].right, kind, draw_part, &sink);
        // Stepped after the insert, so the incoming values serve first_row itself, and stepped
        // even when a row reports no part.
        s.grad.iz += t.row_iz;
        s.grad.uz += t.row_uz;
        s.grad.vz += t.row_vz;
        s.grad.lz += t.row_lz;
    }
}

} // namespace

void sbuf_draw_terrain_triangle(SpanState& s, const TriangleRows& t)
{
    draw_triangle(s, t, KIND_TERRAIN, draw_span_first_terrain);
}

void sbuf_draw_model_triangle_tex64(SpanState& s, const TriangleRows& t)
{
    draw_triangle(s, t, KIND_MODEL, draw_span_first_tex64);
}

void sbuf_draw_model_triangle_tex128(SpanState& s, const TriangleRows& t)
{
    draw_triangle(s, t, KIND_MODEL, draw_span_first_tex128);
}

} // namespace md::span
