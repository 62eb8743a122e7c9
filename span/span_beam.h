// Lamp-beam spans: depth-tested textured spans over layered entries that hold lamp-beam layers,
// alone or with light maps. A pixel at or behind a beam face is raised by the face's light,
// fading to nothing far_plane units behind the face; where it stays dark (10 levels or less)
// it shows the lit water of the beam instead of its texel.
//
// The beam state of a span part (one slot per beam layer, in layer order) and the run driver
// that re-evaluates the faces at every run end live here; the set-ups and inner loops of the
// combinations are in span_beam12.cpp (one and two layers) and span_beam3.cpp (three layers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "detmath/convert.h"
#include "span/effect_records.h"
#include "span/span_buffer.h"
#include "span/span_layers.h"
#include "span/span_map_slot.h"
#include "span/span_run.h"

namespace md::span {

// Per-span state of one beam layer. The fixed-point values are those of the current pixel
// (the inner loops advance them by their steps once per pixel and leave them advanced past the
// run); the floats are the driver's run values.
struct BeamSlot {
    uint32_t face_depth = 0;       // face depth (8 x z) in 16.16: upper 16 bits compare with z16
    int32_t face_depth_step = 0;
    int32_t shift = 0;             // light shift of a surface at the pixel (16.16 levels)
    int32_t shift_step = 0;
    int32_t face_light = 0;        // face light (16.16 levels): upper 16 bits give the lit-water row
    int32_t face_light_step = 0;

    float start_face_depth = 0, start_face_light = 0;  // at the span start
    float end_face_depth = 0, end_face_light = 0;      // at the span end
    float boundary_inv_z = 0, boundary_beam = 0;       // face 1/z and 65536 b / z at the first boundary
    float inv_z_dx16 = 0, beam_dx16 = 0;
    DepthCueWalk cue;                                  // the slot's own depth-cue position and direction
    float last_face_depth = 0, last_face_light = 0, last_shift = 0;  // at the last run end
};

// The beam slots of a span part and the view constants the driver needs.
struct BeamSpan {
    BeamSlot slot[3];
    int32_t count = 0;               // filled slots, 1-3
    float fade_range = 0;            // far_plane x 524288
    float fade_range_inv = 0;
};

// A pixel lies behind a face (and takes its shift) when z16 >= the face depth's upper 16 bits;
// exactly at the face counts as behind.
inline bool beam_behind(uint16_t z16, uint32_t face_depth) { return z16 >= uint16_t(face_depth >> 16); }

// A shifted light at or below 10 levels shows lit water instead of the texel.
constexpr int32_t BEAM_LIT_WATER_LIGHT = 0xA0000;
inline bool beam_lit_water(uint32_t light) { return int32_t(light) <= BEAM_LIT_WATER_LIGHT; }

// The lit-water colour of row k (0-31) of a light block: the row's entries for blue 8, green 4
// and red 2 (the shading of texel 0x1108).
inline uint16_t beam_water_colour(const uint16_t* block, uint32_t k)
{
    const uint16_t* row = block + k * 32;
    return uint16_t(row[8] | row[1024 + 4] | row[2048 + 2]);
}

// The lit-water row of a 16.16 level held to 0-31. A single face's light can fall below 0 near
// the rim (negative depth-cue light) or, in principle, reach 32: it is held to the table too.
inline uint32_t beam_water_row(int32_t level)
{
    const int32_t k = level >> 16;
    return k < 0 ? 0u : k > 31 ? 31u : uint32_t(k);
}

// Lit-water row of the sum of two or three face lights: row 31 from 31.0 up, compared unsigned,
// so a negative sum gives row 31 too.
inline uint32_t beam_sum_row(uint32_t level) { return level >= 0x1F0000u ? 31u : level >> 16; }

// A face depth in 16.16 depth-buffer units as an unsigned 32-bit value. Depths inside the far
// plane (at most 4,100 units, 2.15e9 here) fit; anything past 32 bits, infinite or not a number
// lies beyond every surface, and none is nearer than 0.
inline uint32_t face_depth_fixed(float f)
{
    if (!(f < 4294967295.0f)) return 0xFFFFFFFFu;
    if (!(f > 0.0f)) return 0;
    return uint32_t(rne_i64(double(f)));
}

// Fills `slot` for the face record `b` over [x0, x1) of the current row (dy = s.row_y -
// proj_centre_y): face depth and face light at x0 (fixed point and float) with the slot's
// depth-cue position, the planes at the first run boundary, face depth and face light at x1,
// the walk direction and the per-16 steps.
void beam_slot_fill(BeamSlot& slot, const SpanState& s, float proj_centre_y, const beam_layer& b, uint32_t x0,
                    uint32_t x1);

// Light shift of a surface at depth Z (8 x z x 65536) behind a face at depth f with face light
// w: w x (D - (Z - f)) x (1 / D).
inline float beam_shift(float w, float f, float Z, const BeamSpan& b)
{
    return w * (b.fade_range - (Z - f)) * b.fade_range_inv;
}

// The face at the end of a run from its planes there: depth, light (moving the slot's depth-cue
// position in its direction) and the shift of a surface at depth Z.
inline void beam_run_end(BeamSlot& k, const SpanState& s, const BeamSpan& b, float inv_z, float beam, float Z,
                         float& f, float& w, float& sh)
{
    const float fz = 1.0f / inv_z;
    f = fz * 524288.0f;
    k.cue.move(s, uint32_t(rne_i32(fz * 65536.0f)));
    w = fz * beam + k.cue.term(s, fz) - 8.0f;
    sh = beam_shift(w, f, Z, b);
}

// Per-pixel steps of every slot from its last run end to (f, w, sh) over `count` pixels; the
// run end becomes the slot's last.
inline void beam_steps(BeamSlot& k, float f, float w, float sh, uint32_t count)
{
    const float r = recip_table[count];
    k.face_depth_step = rne_i32((f - k.last_face_depth) * r);
    k.shift_step = rne_i32((sh - k.last_shift) * r);
    k.face_light_step = rne_i32((w - k.last_face_light) * r);
    k.last_face_depth = f;
    k.last_face_light = w;
    k.last_shift = sh;
}

// span_run_driver with the beam slots: before each call of `loop(SpanCursor&, const SpanRun&,
// BeamSpan&)` every filled slot holds its values at the run's first pixel and its per-pixel
// steps for the run. The slots must have been filled for this span by beam_slot_fill.
template <class Loop>
inline void span_run_driver_beam(const SpanState& s, uint32_t x0, uint32_t x1, uint8_t* frame, uint16_t* depth,
                                 BeamSpan& b, Loop&& loop)
{
    if (x0 >= x1) return;
    const SpanGradients& g = s.grad;
    const uint32_t boundary = (x0 & ~15u) + 16;
    const float x_end_rel = float(x1) - s.proj_centre_x;
    const float boundary_rel = float(boundary) - s.proj_centre_x;
    const int32_t count = b.count < 0 ? 0 : b.count > 3 ? 3 : b.count;

    // Span start, as span_run_driver.
    SpanStart st = span_start(s, x0, frame, depth);
    DepthCueWalk& cue = st.cue;
    const SpanValues& start_lit = st.lit;
    const uint32_t start_key = st.key;
    SpanCursor& c = st.cursor;

    // The slots' shifts of the surface at the span start.
    for (int32_t k = 0; k < count; ++k) {
        BeamSlot& sl = b.slot[k];
        const float sh = beam_shift(sl.start_face_light, sl.start_face_depth, start_lit.z * 8.0f, b);
        sl.shift = rne_i32(sh);
        sl.last_face_depth = sl.start_face_depth;
        sl.last_face_light = sl.start_face_light;
        sl.last_shift = sh;
    }


    // Steps to the span end from the slots' last values (the set-up's end values).
    auto steps_to_end = [&](float Z, uint32_t n) {
        for (int32_t k = 0; k < count; ++k) {
            BeamSlot& sl = b.slot[k];
            beam_steps(sl, sl.end_face_depth, sl.end_face_light,
                       beam_shift(sl.end_face_light, sl.end_face_depth, Z, b), n);
        }
    };

    const uint32_t n = x1 - x0;
    if (n < 16) {
        const SpanValues end = span_eval(s, span_planes_at(g, x_end_rel), cue, true, start_key);
        steps_to_end(end.z * 8.0f, n);
        loop(c, span_steps(start_lit, end, n), b);
        return;
    }

    // First run, up to the first multiple of 16: the faces from the set-up's boundary planes.
    SpanPlanes p = span_planes_at(g, boundary_rel);
    SpanValues last = span_eval(s, p, cue, true, start_key);
    for (int32_t k = 0; k < count; ++k) {
        BeamSlot& sl = b.slot[k];
        float f, w, sh;
        beam_run_end(sl, s, b, sl.boundary_inv_z, sl.boundary_beam, last.z * 8.0f, f, w, sh);
        beam_steps(sl, f, w, sh, boundary - x0);
    }
    loop(c, span_steps(start_lit, last, boundary - x0), b);

    // Full runs: the faces' planes advance by their per-16 steps.
    float inv_z[3], beam[3];
    for (int32_t k = 0; k < count; ++k) inv_z[k] = b.slot[k].boundary_inv_z, beam[k] = b.slot[k].boundary_beam;
    for (uint32_t r = (x1 - boundary) >> 4; r > 0; --r) {
        p = {p.iz + g.d16_iz, p.uz + g.d16_uz, p.vz + g.d16_vz, p.lz + g.d16_lz};
        const SpanValues end = span_eval(s, p, cue, false, start_key);
        for (int32_t k = 0; k < count; ++k) {
            BeamSlot& sl = b.slot[k];
            inv_z[k] += sl.inv_z_dx16;
            beam[k] += sl.beam_dx16;
            float f, w, sh;
            beam_run_end(sl, s, b, inv_z[k], beam[k], end.z * 8.0f, f, w, sh);
            beam_steps(sl, f, w, sh, 16);
        }
        loop(c, span_steps(last, end, 16), b);
        last = end;
    }

    // Tail: the span end as the set-up found it.
    const uint32_t tail = x1 & 15;
    if (tail > 0) {
        const SpanValues end = span_eval(s, span_planes_at(g, x_end_rel), cue, false, start_key);
        steps_to_end(end.z * 8.0f, tail);
        loop(c, span_steps(last, end, tail), b);
    }
}

// The beam set-ups. Each draws the part [x0, x1) of the current row depth-tested under the
// layers of `layer_word` (and, for three layers, bit 31 of `entry`); nothing happens for an
// empty part; a model part (s.instance_flags set) sets the drawn bit.
void draw_span_beam1_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_beam1_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_beam2_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_beam2_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t);
void draw_span_beam3_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t entry, uint32_t layer_word,
                           const SpanLayerTables& t);
void draw_span_beam3_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t entry, uint32_t layer_word,
                            const SpanLayerTables& t);

// Draws a Beam1/Beam2/Beam3 part with the matching set-up; returns false (nothing drawn) for any
// other routine.
bool draw_span_beams(const SpanState& s, const SpanPart& part, const SpanLayerTables& t, bool tex128);

} // namespace md::span
