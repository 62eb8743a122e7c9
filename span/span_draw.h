// Triangle inserters: walk a triangle's rows, merge each row's span into the span
// buffer and draw its parts at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "span/span_buffer.h"
#include "span/span_first.h"

namespace md::span {

struct SpanEdge {
    uint16_t left, right;   // first covered column, column after the last
};

// Draws a part over an existing kind-1 or layered entry (depth-tested and layered spans).
using CoveredSpanFn = void (*)(void* ctx, const SpanState& s, const SpanPart& part);

struct TriangleRows {
    const SpanEdge* edges = nullptr;    // indexed by row
    uint32_t first_row = 0, end_row = 0;
    float row_iz = 0, row_uz = 0, row_vz = 0, row_lz = 0;   // per-row steps of the planes
    uint32_t* span_rows = nullptr;      // slot of rendered row 0
    size_t span_row_words = SBUF_ROW_WORDS;   // span row stride in words
    uint8_t* frame_base = nullptr;      // column 0 of rendered row 0
    uint8_t* depth_base = nullptr;      // depth entry of column 0, rendered row 0
    size_t frame_row_pitch = 0;         // bytes between rendered rows, frame and depth alike
    CoveredSpanFn covered = nullptr;
    void* covered_ctx = nullptr;
};

// `s` carries the gradients of the first row, the pixel mode, texture, tables and the
// current instance; on return its row values are those after the triangle's last row.
void sbuf_draw_terrain_triangle(SpanState& s, const TriangleRows& t);
void sbuf_draw_model_triangle_tex64(SpanState& s, const TriangleRows& t);
void sbuf_draw_model_triangle_tex128(SpanState& s, const TriangleRows& t);

} // namespace md::span
