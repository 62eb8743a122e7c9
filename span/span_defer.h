// Deferred span drawing. While a frame's walk is open, the span parts the triangle inserters
// report are queued to worker threads and drawn there: every band of 8 rendered rows goes to one
// worker, in the order its parts were reported, so each row's pixels and depths are what drawing
// the parts at once gives. The inserters themselves (the span lists) stay on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "span/span_buffer.h"
#include "span/span_first.h"

namespace md::span {

using FirstSpanFn = void (*)(const SpanState& s, uint32_t x0, uint32_t x1);
using CoveredPartFn = void (*)(void* ctx, const SpanState& s, const SpanPart& part);
using DeferredPartFn = void (*)(const void* state, const SpanPart& part);

// What the parts of one triangle share. `covered_ctx` must stay unchanged until the walk ends.
struct DeferTriangle {
    FirstSpanFn first = nullptr;
    CoveredPartFn covered = nullptr;
    void* covered_ctx = nullptr;
    uint8_t* frame_base = nullptr;  // column 0 of rendered row 0
    uint8_t* depth_base = nullptr;
    size_t row_pitch = 0;           // frame and depth bytes between rendered rows
    float row_iz = 0, row_uz = 0, row_vz = 0, row_lz = 0;   // per-row steps of the row values
};

// Workers for later walks: 0 draws every part at once (no threads), the default
// (MURK_RENDER_THREADS overrides it). Not during a walk.
void span_defer_set_workers(uint32_t n);
uint32_t span_defer_workers();

// Opens a walk: parts reported through span_defer_part are queued until span_defer_end. With no
// workers the walk stays closed and parts are drawn at once.
void span_defer_begin();
// Hands the parts queued so far to the workers (they are handed over in batches).
void span_defer_flush();
// Waits until every queued part is drawn (the scan-out reads what they drew), then closes the walk.
void span_defer_end();
bool span_defer_open();

// Starts a triangle whose parts follow; `s` carries the values of rendered row `row`, and every
// part follows on that row or a later one. Returns false when no walk is open.
bool span_defer_triangle(const DeferTriangle& t, const SpanState& s, uint32_t row);
// A part of the current triangle on rendered row `row`. Its row values are those of the
// triangle's first part advanced row by row by the steps, as the inserter advances them. The
// drawn bit of a model instance is set here, as the routine would on entry.
void span_defer_part(uint32_t row, const SpanPart& part);

// Other span routines: `bytes` of storage for the state a call reads, valid until the walk ends
// (null when no walk is open), and the call itself, queued with the parts of `row`. A call may
// touch only the rows of `row`'s band.
void* span_defer_state(size_t bytes);
void span_defer_call(uint32_t row, const SpanPart& part, DeferredPartFn fn, const void* state);

} // namespace md::span
