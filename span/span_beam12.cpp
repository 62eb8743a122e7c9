// One- and two-layer beam spans: a depth-tested span under one beam (b), a beam with a colour
// or intensity light map in either order (bc, bi, cb, ib) or two beams (bb). One inner loop per
// combination, pixel mode and texture size, run by span_run_driver_beam.
#include <cstring>

#include "span/span_beam.h"
#include "span/span_depth.h"

namespace md::span {

namespace {

enum class BeamCombo : uint8_t { B, BC, BI, CB, IB, BB };

constexpr bool combo_has_map(BeamCombo c) { return c != BeamCombo::B && c != BeamCombo::BB; }
constexpr bool combo_intensity(BeamCombo c) { return c == BeamCombo::BI || c == BeamCombo::IB; }
constexpr bool combo_map_first(BeamCombo c) { return c == BeamCombo::CB || c == BeamCombo::IB; }

// What the beam loops read besides the beam slots: the texture, the plain block (light block 0),
// the block that shades a texel under a colour map (colour block 16) and the map's slot.
struct BeamLoopIn {
    const uint16_t* texture = nullptr;
    const uint16_t* plain = nullptr;
    const uint16_t* colour16 = nullptr;
    size_t half_pitch = 0;
    MapSlot map;
};

// The light map's rule at light l: colour map, the texel through colour block 16 plus the map's
// colour; intensity map, the raised light through the map's own block.
template <BeamCombo C>
inline uint16_t map_rule(const BeamLoopIn& in, const MapSlot& m, uint32_t coord, uint32_t l, uint16_t tx)
{
    if constexpr (combo_intensity(C))
        return shade(m.light, l + map_raise(m, coord), tx);
    else
        return uint16_t(shade_fixed_ends(in.colour16, l, tx) + map_colour(m, coord));
}

// Lit water under the light map for a face light w: colour map, the water of row w in colour
// block 16 plus the map's colour; intensity map, the water of the raised level (held to 0-31)
// in the map's block.
template <BeamCombo C>
inline uint16_t map_water(const BeamLoopIn& in, const MapSlot& m, uint32_t coord, int32_t w)
{
    if constexpr (combo_intensity(C)) {
        const int32_t raised = int32_t(uint32_t(w) + map_raise(m, coord));
        const uint32_t k = raised < 0 ? 0u : raised >= 0x1F0000 ? 31u : uint32_t(raised) >> 16;
        return beam_water_colour(m.light, k);
    } else {
        // A single face's row is held to 0-31 (beam_water_row).
        return uint16_t(beam_water_colour(in.colour16, beam_water_row(w)) + map_colour(m, coord));
    }
}

// One run of combination C. Every slot value, the map coordinate and the cursor advance once
// per pixel, hidden or drawn.
template <PixelMode M, int TexBits, BeamCombo C>
void beam_pixels(SpanCursor& c, const SpanRun& r, BeamSpan& b, BeamLoopIn& in)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    constexpr int N = C == BeamCombo::BB ? 2 : 1;

    // Locals: the frame stores may alias anything reached through `b`, `in`, `r` or `c`.
    const uint16_t* const texture = in.texture;
    const uint16_t* const plain = in.plain;
    const MapSlot map = in.map;
    const size_t lower = in.half_pitch;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl, dz = r.dz, count = r.count;
    uint32_t u = c.u, v = c.v, l = c.l, z = c.z;
    uint8_t* frame = c.frame;
    uint16_t* depth = c.depth;
    uint32_t fd[N], sh[N], fl[N], fd_step[N], sh_step[N], fl_step[N];
    for (int k = 0; k < N; ++k) {
        const BeamSlot& sl = b.slot[k];
        fd[k] = sl.face_depth;
        sh[k] = uint32_t(sl.shift);
        fl[k] = uint32_t(sl.face_light);
        fd_step[k] = uint32_t(sl.face_depth_step);
        sh_step[k] = uint32_t(sl.shift_step);
        fl_step[k] = uint32_t(sl.face_light_step);
    }
    uint32_t coord = map.coord;
    const uint32_t coord_step = map.step;

    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t z16 = uint16_t(z >> 13);
        if (z16 < *depth) {
            *depth = z16;
            const uint16_t tx = texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
            uint16_t col;
            if constexpr (C == BeamCombo::B) {
                if (!beam_behind(z16, fd[0])) {
                    col = shade_fixed_ends(plain, l, tx);
                } else {
                    const uint32_t lit = l + sh[0];
                    // A single face's row is held to 0-31 (beam_water_row).
                    col = beam_lit_water(lit) ? beam_water_colour(plain, beam_water_row(int32_t(fl[0])))
                                              : shade_fixed_ends(plain, lit, tx);
                }
            } else if constexpr (C == BeamCombo::BB) {
                if (!beam_behind(z16, fd[0])) {
                    col = shade_fixed_ends(plain, l, tx);
                } else if (!beam_behind(z16, fd[1])) {
                    const uint32_t lit = l + sh[0];
                    col = beam_lit_water(lit) ? beam_water_colour(plain, beam_water_row(int32_t(fl[0])))
                                              : shade_fixed_ends(plain, lit, tx);
                } else {
                    const uint32_t lit = l + sh[0] + sh[1];
                    if (beam_lit_water(lit)) {
                        // Two faces: row 31 from 31.0 up, read unsigned (a negative sum too).
                        const uint32_t sum = fl[0] + fl[1];
                        col = beam_water_colour(plain, beam_sum_row(sum));
                    } else {
                        col = shade_fixed_ends(plain, lit, tx);
                    }
                }
            } else {
                const bool map_applies = z16 >= map.depth;
                // bc, bi: the beam is tested whatever the map gives; cb, ib: only where it applies.
                bool behind = false;
                if (!combo_map_first(C) || map_applies) behind = beam_behind(z16, fd[0]);
                const uint32_t lit = behind ? l + sh[0] : l;
                const bool water = behind && beam_lit_water(lit);
                if (!map_applies) {
                    col = water ? beam_water_colour(plain, beam_water_row(int32_t(fl[0])))
                                : shade_fixed_ends(plain, lit, tx);
                } else {
                    col = water ? map_water<C>(in, map, coord, int32_t(fl[0])) : map_rule<C>(in, map, coord, lit, tx);
                }
            }
            span_pixel_put<M>(frame, col, lower);
        }
        frame += px_bytes;
        ++depth;
        u += du;
        v += dv;
        l += dl;
        z += dz;
        for (int k = 0; k < N; ++k) {
            fd[k] += fd_step[k];
            sh[k] += sh_step[k];
            fl[k] += fl_step[k];
        }
        if constexpr (combo_has_map(C)) coord += coord_step;
    }
    for (int k = 0; k < N; ++k) {
        BeamSlot& sl = b.slot[k];
        sl.face_depth = fd[k];
        sl.shift = int32_t(sh[k]);
        sl.face_light = int32_t(fl[k]);
    }
    in.map.coord = coord;
    c.u = u;
    c.v = v;
    c.l = l;
    c.z = z;
    c.frame = frame;
    c.depth = depth;
}

template <PixelMode M, int TexBits, BeamCombo C>
void beam_draw_mode(const SpanState& s, uint32_t x0, uint32_t x1, BeamSpan& b, BeamLoopIn& in)
{
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    span_run_driver_beam(s, x0, x1, s.frame_row + px_bytes * x0, s.depth_row + x0, b,
                         [&in](SpanCursor& c, const SpanRun& r, BeamSpan& bs) {
                             beam_pixels<M, TexBits, C>(c, r, bs, in);
                         });
}

template <int TexBits, BeamCombo C>
void beam_draw(const SpanState& s, uint32_t x0, uint32_t x1, BeamSpan& b, BeamLoopIn& in)
{
    switch (s.mode) {
    case PixelMode::Mode1x1: beam_draw_mode<PixelMode::Mode1x1, TexBits, C>(s, x0, x1, b, in); break;
    case PixelMode::Mode2x2: beam_draw_mode<PixelMode::Mode2x2, TexBits, C>(s, x0, x1, b, in); break;
    case PixelMode::Mode2x1: beam_draw_mode<PixelMode::Mode2x1, TexBits, C>(s, x0, x1, b, in); break;
    }
}

template <int TexBits>
void beam_draw_combo(BeamCombo c, const SpanState& s, uint32_t x0, uint32_t x1, BeamSpan& b, BeamLoopIn& in)
{
    switch (c) {
    case BeamCombo::B: beam_draw<TexBits, BeamCombo::B>(s, x0, x1, b, in); break;
    case BeamCombo::BC: beam_draw<TexBits, BeamCombo::BC>(s, x0, x1, b, in); break;
    case BeamCombo::BI: beam_draw<TexBits, BeamCombo::BI>(s, x0, x1, b, in); break;
    case BeamCombo::CB: beam_draw<TexBits, BeamCombo::CB>(s, x0, x1, b, in); break;
    case BeamCombo::IB: beam_draw<TexBits, BeamCombo::IB>(s, x0, x1, b, in); break;
    case BeamCombo::BB: beam_draw<TexBits, BeamCombo::BB>(s, x0, x1, b, in); break;
    }
}

// The span part under the layers of `layer_word` with `layers` (1 or 2) layers.
template <int TexBits>
void draw_span_beams12(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, int layers,
                       const SpanLayerTables& t)
{
    if (x0 >= x1) return;
    if (!t.light_tables || !t.beams) {
        // No tables to draw the beam with: the part is drawn without its layers.
        span_draw<TexBits, SpanDepth::Test>(s, x0, x1);
        return;
    }
    if (s.instance_flags) *s.instance_flags |= INSTANCE_DRAWN;

    // Layer order: beam layer(s) and the light map's layer. Record indices are 10-bit fields,
    // inside the 1024-record arrays.
    BeamCombo combo = BeamCombo::B;
    int beam_layer0 = 0, map_layer = -1;
    if (layers == 2) {
        if ((layer_word & (1u << 21)) == 0) {
            map_layer = 1;     // bit 10 is not looked at: layer 0 is the beam
        } else if ((layer_word & (1u << 10)) == 0) {
            beam_layer0 = 1;
            map_layer = 0;
        } else {
            combo = BeamCombo::BB;
        }
    }

    BeamLoopIn in;
    in.texture = s.texture;
    in.plain = t.light_tables;
    in.colour16 = t.colour_light_tables ? t.colour_light_tables + 16 * LIGHT_BLOCK_WORDS : nullptr;
    in.half_pitch = s.row_pitch / 2;
    if (map_layer >= 0) {
        const light_map_layer* rec = t.records ? &t.records[layer_index(layer_word, map_layer)].map : nullptr;
        const bool intensity = rec && map_is_intensity(*rec);
        // A map without a pattern (or without the colour tables it needs) is left out: the part is
        // drawn under its beam alone.
        if (rec && rec->pixels && (intensity || t.colour_light_tables)) {
            map_slot_fill(in.map, s, x0, *rec, t.light_tables, t.colour_light_tables);
            combo = map_layer == 1 ? (intensity ? BeamCombo::BI : BeamCombo::BC)
                                   : (intensity ? BeamCombo::IB : BeamCombo::CB);
        }
    }

    BeamSpan b;
    b.fade_range = t.beam_fade_range;
    b.fade_range_inv = t.beam_fade_range_inv;
    b.count = combo == BeamCombo::BB ? 2 : 1;
    beam_slot_fill(b.slot[0], s, t.proj_centre_y, t.beams[layer_index(layer_word, beam_layer0)], x0, x1);
    if (combo == BeamCombo::BB)
        beam_slot_fill(b.slot[1], s, t.proj_centre_y, t.beams[layer_index(layer_word, 1)], x0, x1);

    beam_draw_combo<TexBits>(combo, s, x0, x1, b, in);
}

} // namespace

void draw_span_beam1_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_beams12<6>(s, x0, x1, layer_word, 1, t);
}

void draw_span_beam1_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_beams12<7>(s, x0, x1, layer_word, 1, t);
}

void draw_span_beam2_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_beams12<6>(s, x0, x1, layer_word, 2, t);
}

void draw_span_beam2_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_beams12<7>(s, x0, x1, layer_word, 2, t);
}

} // namespace md::span
