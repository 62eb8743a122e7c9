/*
 * Draws depth-tested spans under one to three light-map layers. A covered-part hook passes the
 * part to draw_span_layers, which picks a routine by layer count and texture size; map_setup then
 * fills a MapSpan from the layer records and returns a mask of layer kinds, and that mask selects
 * a map_pixels loop compiled for it. Parts that are not light maps are offered to draw_span_beams,
 * and what remains is drawn as a plain tested span. The MapSpan lives for one span and carries the
 * layer coordinates from run to run.
 */
#include "span/span_layers.h"
#include "span/span_map_slot.h"
#include "span/span_beam.h"

#include <array>
#include <cstring>
#include <utility>

#include "detmath/convert.h"
#include "span/span_depth.h"
#include "span/span_run.h"

namespace md::span {

namespace {

// Everything the light-map loops read: the slots, the block through which the texel is
// shaded where exactly the first j layers apply (stage[j - 1]) and the plain-span inputs.
struct MapSpan {
    // Each slot's coord is live state: map_pixels advances it and stores it back for the next run.
    MapSlot slot[3];
    const uint16_t* stage[3] = {};
    SpanTexels texels;
};

// Slot K applying: an intensity layer raises the light, a colour layer adds its colour.
template <int K, unsigned Kinds>
inline void layer_effect(const MapSlot& sl, uint32_t coord, uint32_t& light, uint16_t& add)
{
    // Kinds is a template argument, so the choice costs nothing per pixel. With Kinds = 2, layer 0
    // adds colour and layer 1 raises the light.
    if constexpr (((Kinds >> K) & 1) != 0) {
        light += map_raise(sl, coord);
    } else {
        // Packed 16-bit addition, with no clamp per channel.
        add = uint16_t(add + map_colour(sl, coord));
    }
}

// One run under N light-map layers; bit k of Kinds set: layer k is an intensity map.
template <PixelMode M, int TexBits, int N, unsigned Kinds>
void map_pixels(SpanCursor& c, const SpanRun& r, MapSpan& m)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    const SpanTexels& t = m.texels;
    const uint16_t* blue = t.light;
    // Each channel holds 32 levels of 32 values, so green starts 1024 entries after blue and red
    // 2048 after.
    const uint16_t* green = t.light + 32 * 32;
    const uint16_t* red = t.light + 2 * 32 * 32;
    // Colours for light outside the table: below zero takes value 0 of level 0, and level 31 or
    // more takes value 0 of level 31, whatever the texel is.
    const uint16_t fog = uint16_t(blue[0] | green[0] | red[0]);
    const uint16_t white = uint16_t(blue[31 * 32] | green[31 * 32] | red[31 * 32]);

    // Locals: the frame stores may alias anything reached through `m`, `r` or `c`.
    const MapSlot slot[3] = {m.slot[0], m.slot[1], m.slot[2]};
    const uint16_t* const stage[3] = {m.stage[0], m.stage[1], m.stage[2]};
    const uint16_t* const texture = t.texture;
    const size_t lower = t.half_pitch;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl, dz = r.dz, count = r.count;
    uint32_t coord[3] = {slot[0].coord, slot[1].coord, slot[2].coord};
    uint32_t u = c.u, v = c.v, l = c.l, z = c.z;
    uint8_t* frame = c.frame;
    uint16_t* depth = c.depth;
    for (uint32_t i = 0; i < count; ++i) {
        // Drops 13 fraction bits to reach depth-buffer units: z = 0x640000 gives 800.
        const uint16_t z16 = uint16_t(z >> 13);
        // Smaller is nearer, and the strict comparison keeps ties hidden.
        if (z16 < *depth) {
            *depth = z16;
            // j counts the leading layers that reach this pixel. A layer is tested only once the
            // one before it applies, so the slots have to be in order of rising depth. With slot
            // depths 300 and 500, a pixel at 400 gets j = 1.
            uint32_t j = 0;
            if (z16 >= slot[0].depth) {
                j = 1;
                if constexpr (N >= 2) {
                    if (z16 >= slot[1].depth) {
                        j = 2;
                        if constexpr (N >= 3) {
                            if (z16 >= slot[2].depth) j = 3;
                        }
                    }
                }
            }
            // The masks wrap the texture in both directions. For a 64-wide texture, u = 65.0 and v
            // = 2.0 read texel 2 * 64 + 1 = 129.
            const uint16_t tx = texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
            uint16_t col;
            // No layer reaches this pixel, so it is shaded through the plain light table in
            // s.light, not through a stage block.
            if (j == 0) {
                const int32_t ls = int32_t(l);
                if (ls < 0) {
                    col = fog;
                } else if (ls >= 0x1F0000) {
                    col = white;
                } else {
                    // The integer part of the 16.16 light is the level: 0x0A8000 gives 10, so each
                    // channel reads from entry 320 on. Green uses only the upper five of its six
                    // bits.
                    const uint32_t k = uint32_t(ls) >> 16;
                    col = uint16_t(blue[k * 32 + (tx & 31)] | green[k * 32 + ((tx >> 6) & 31)] |
                                   red[k * 32 + (tx >> 11)]);
                }
            } else {
                // A per-pixel copy, so that a layer's raise does not build up in the interpolated
                // l.
                uint32_t light = l;
                uint16_t add = 0;
                // j is at least 1 here, so layer 0 needs no test; the later layers test j again.
                layer_effect<0, Kinds>(slot[0], coord[0], light, add);
                if constexpr (N >= 2) {
                    if (j >= 2) layer_effect<1, Kinds>(slot[1], coord[1], light, add);
                }
                if constexpr (N >= 3) {
                    if (j >= 3) layer_effect<2, Kinds>(slot[2], coord[2], light, add);
                }
                col = uint16_t(shade(stage[j - 1], light, tx) + add);
            }
            span_pixel_put<M>(frame, col, lower);
        }
        // Hidden pixels advance everything too, otherwise texture, light and layer coordinates
        // would slip against the columns.
        frame += px_bytes;
        ++depth;
        u += du;
        v += dv;
        l += dl;
        z += dz;
        for (int k = 0; k < N; ++k) coord[k] += slot[k].step;
    }
    // SpanCursor has no room for the layer coordinates, so they return to m. Runs must therefore
    // be drawn in order from x0, each exactly once.
    for (int k = 0; k < N; ++k) m.slot[k].coord = coord[k];
    c.u = u;
    c.v = v;
    c.l = l;
    c.z = z;
    c.frame = frame;
    c.depth = depth;
}

template <PixelMode M, int TexBits, int N, unsigned Kinds>
void map_draw_mode(const SpanState& s, uint32_t x0, uint32_t x1, MapSpan& m)
{
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    // Depth has one entry per rendered pixel in every mode, so only the frame offset scales: x0 =
    // 10 is 20 bytes in 1x1 and 40 in the other modes.
    span_run_driver(s, x0, x1, s.frame_row + px_bytes * x0, s.depth_row + x0,
                    [&m](SpanCursor& c, const SpanRun& r) { map_pixels<M, TexBits, N, Kinds>(c, r, m); });
}

template <int TexBits, int N, unsigned Kinds>
void map_draw(const SpanState& s, uint32_t x0, uint32_t x1, MapSpan& m)
{
    // Resolved once per span, which keeps the mode test out of the pixel loop.
    switch (s.mode) {
    case PixelMode::Mode1x1: map_draw_mode<PixelMode::Mode1x1, TexBits, N, Kinds>(s, x0, x1, m); break;
    case PixelMode::Mode2x2: map_draw_mode<PixelMode::Mode2x2, TexBits, N, Kinds>(s, x0, x1, m); break;
    case PixelMode::Mode2x1: map_draw_mode<PixelMode::Mode2x1, TexBits, N, Kinds>(s, x0, x1, m); break;
    }
}

using MapDrawFn = void (*)(const SpanState&, uint32_t, uint32_t, MapSpan&);

// Entry i is the loop for Kinds == i, so the mask from map_setup is the index. N = 3 gives eight
// entries.
template <int TexBits, int N, unsigned... K>
constexpr std::array<MapDrawFn, sizeof...(K)> map_draw_table(std::integer_sequence<unsigned, K...>)
{
    return {&map_draw<TexBits, N, K>...};
}

// One loop family per kind combination (bit k: layer k is an intensity map).
template <int TexBits, int N>
constexpr auto map_draw_fns = map_draw_table<TexBits, N>(std::make_integer_sequence<unsigned, 1u << N>{});

// Fills the N slots and stage tables from the layer word's records; returns the kind
// combination, or -1 when a record has no pattern or the tables are missing.
int map_setup(const SpanState& s, uint32_t x0, uint32_t layer_word, int n, const SpanLayerTables& t, MapSpan& m)
{
    if (!t.light_tables || !t.colour_light_tables || !t.records) return -1;
    int kinds = 0;
    int colours = 0;            // colour layers among the first k
    uint32_t colour_block = 0;  // OR of the colour layers' blocks so far
    uint32_t light_block = 0;   // OR of the intensity layers' blocks so far
    for (int k = 0; k < n; ++k) {
        const light_map_layer& rec = t.records[layer_index(layer_word, k)].map;
        // Earlier slots may already be filled at this point, so the caller must not draw from m
        // after a -1.
        if (!rec.pixels) return -1;
        MapSlot& sl = m.slot[k];
        // Slots start at column x0, so m serves only a span drawn from that same x0.
        map_slot_fill(sl, s, x0, rec, t.light_tables, t.colour_light_tables);
        const uint32_t block = map_block(rec);
        if (map_is_intensity(rec)) {
            kinds |= 1 << k;
            light_block |= block;
        } else {
            // The count selects the dimmed copy in the stage choice below: 24 - 8 * colours is 16,
            // 8 or 0 for one, two or three colour layers, and the intensity bits are added to
            // that.
            ++colours;
            colour_block |= block;
            // Set after map_slot_fill so that this pointer stands. It uses the blocks gathered so
            // far: colour layers with blocks 1 and 2 read from block 1 and then block 3.
            sl.colour = t.colour_light_tables + colour_block * LIGHT_BLOCK_WORDS +
                        level_row_words(rec.colour_level_offset);
        }
        // Shaded through light n with no colour map applying, else through the 3/4, 1/2 or
        // 1/4 copy of light n for one, two or three colour maps.
        m.stage[k] = colours == 0 ? t.light_tables + light_block * LIGHT_BLOCK_WORDS
                                  : t.colour_light_tables + (24 - 8 * colours + light_block) * LIGHT_BLOCK_WORDS;
    }
    // The texture and plain light table serve the pixels no layer reaches; half the row pitch is
    // the offset of the second frame row in 2x2 mode.
    m.texels = {s.texture, s.light, s.row_pitch / 2};
    return kinds;
}

template <int TexBits, int N>
void draw_span_maps(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    // An empty range leaves before the drawn bit is touched.
    if (x0 >= x1) return;
    MapSpan m;
    const int kinds = map_setup(s, x0, layer_word, N, t, m);
    if (kinds < 0) {
        // A layer without a pattern (or no tables): the part is drawn without its layers.
        span_draw<TexBits, SpanDepth::Test>(s, x0, x1);
        return;
    }
    // map_pixels never marks the instance, so it is done here, even if every pixel then turns out
    // hidden. Terrain has a null pointer.
    if (s.instance_flags) *s.instance_flags |= INSTANCE_DRAWN;
    map_draw_fns<TexBits, N>[unsigned(kinds)](s, x0, x1, m);
}

} // namespace

void draw_span_map1_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_maps<6, 1>(s, x0, x1, layer_word, t);
}

void draw_span_map2_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_maps<6, 2>(s, x0, x1, layer_word, t);
}

void draw_span_map3_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_maps<6, 3>(s, x0, x1, layer_word, t);
}

void draw_span_map1_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_maps<7, 1>(s, x0, x1, layer_word, t);
}

void draw_span_map2_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_maps<7, 2>(s, x0, x1, layer_word, t);
}

void draw_span_map3_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t layer_word, const SpanLayerTables& t)
{
    draw_span_maps<7, 3>(s, x0, x1, layer_word, t);
}

// Returns false without drawing when the routine is not a light-map one, which lets the caller try
// another drawer. True means the part is finished, including when draw_span_maps fell back to a
// plain span.
bool draw_span_layers(const SpanState& s, const SpanPart& part, const SpanLayerTables& t, bool tex128)
{
    const uint32_t x0 = part.x0, x1 = part.x1, w = part.layer_word;
    switch (part.routine) {
    case SpanRoutine::Map1: tex128 ? draw_span_map1_tex128(s, x0, x1, w, t) : draw_span_map1_tex64(s, x0, x1, w, t); return true;
    case SpanRoutine::Map2: tex128 ? draw_span_map2_tex128(s, x0, x1, w, t) : draw_span_map2_tex64(s, x0, x1, w, t); return true;
    case SpanRoutine::Map3: tex128 ? draw_span_map3_tex128(s, x0, x1, w, t) : draw_span_map3_tex64(s, x0, x1, w, t); return true;
    default: return false;
    }
}

void sbuf_covered_layers_tex64(void* ctx, const SpanState& s, const SpanPart& part)
{
    // A non-null ctx must point to a SpanLayerTables, as the cast cannot check it. Null means no
    // layers, and the part is drawn plain.
    if (ctx) {
        const SpanLayerTables& t = *static_cast<const SpanLayerTables*>(ctx);
        if (draw_span_layers(s, part, t, false) || draw_span_beams(s, part, t, false)) return;
    }
    // Takes parts that neither drawer claimed; gap and hidden parts are dropped inside.
    sbuf_covered_tex64(nullptr, s, part);
}

void sbuf_covered_layers_tex128(void* ctx, const SpanState& s, const SpanPart& part)
{
    if (ctx) {
        const SpanLayerTables& t = *static_cast<const SpanLayerTables*>(ctx);
        if (draw_span_layers(s, part, t, true) || draw_span_beams(s, part, t, true)) return;
    }
    sbuf_covered_tex128(nullptr, s, part);
}

} // namespace md::span
