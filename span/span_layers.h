// Light-map spans: depth-tested textured spans under one, two or three light-map layers of
// a layered span entry. A colour map dims the texel and adds its pattern colour; an
// intensity map raises the light level and shades through its own light block.
#pragma once

#include <cstdint>

#include "span/effect_records.h"
#include "span/span_buffer.h"
#include "span/span_first.h"
#include "span/span_map_slot.h"

namespace md::span {

// What the light-map spans read besides the span state.
struct SpanLayerTables {
    const uint16_t* light_tables = nullptr;        // at least 8 blocks (block n: light of mask n)
    const uint16_t* colour_light_tables = nullptr; // 24 blocks: b, 8 + b, 16 + b = block b at 1/4, 1/2, 3/4
    const layer_record* records = layer_records;   // indexed by the layer word's record fields
    // Lamp beams: the face records, the view's vertical centre and the fade range (far plane x
    // 524288, in depth-buffer units with 16 fraction bits) with its inverse.
    const beam_layer* beams = beam_layers;
    float proj_centre_y = 0.0f;
    float beam_fade_range = 0.0f;
    float beam_fade_range_inv = 0.0f;
};

// Set-ups: draw [x0, x1) of the current row depth-tested under the first one, two or three
// light-map layers named by `layer_word` (records in bits 0-9, 11-20, 22-31). Nothing happens
// for an empty part; a model part (s.instance_flags set) sets the drawn bit.
void draw_span_map1_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_map2_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_map3_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_map1_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_map2_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_map3_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);

// Draws a Map1/Map2/Map3 part with the matching set-up; returns false (nothing drawn) for
// any other routine.
bool draw_span_layers(const SpanState& s, const SpanPart& part, const SpanLayerTables& t, bool tex128);

// Covered-part hooks for TriangleRows::covered, ctx a `const SpanLayerTables*`: light-map
// parts go to the set-ups above, beam parts to the beam set-ups (span_beam.h), every other
// covered part (and every part when ctx is null) is drawn as a plain depth-tested span, as
// sbuf_covered_tex64/128 do.
void sbuf_covered_layers_tex64(void* ctx, const SpanState& s, const SpanPart& part);
void sbuf_covered_layers_tex128(void* ctx, const SpanState& s, const SpanPart& part);

} // namespace md::span
