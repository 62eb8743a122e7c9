// Three-layer spans with lamp beams: one beam with two light maps (bcc ... iib, 12 combinations),
// two beams with one light map (bbc, bbi, bcb, bib, cbb, ibb) and three beams (bbb).
//
// The set-up recognises the combination once per span part, fills the beam slots and map slots
// in layer order and picks one loop per combination, pixel mode and texture size; the loops walk
// the layers of a pixel in the combination's order with no per-pixel dispatch on layer kinds.
#include <cstddef>
#include <cstdint>

#include "span/span_beam.h"
#include "span/span_run.h"

namespace md::span {

namespace {

// Layer structure of a combination (b beam, m light map, in layer order).
enum class Beam3Family : uint8_t {
    OneBeam,     // one beam in layer P, two maps
    BeamBeamMap, // bbc, bbi
    BeamMapBeam, // bcb, bib
    MapBeamBeam, // cbb, ibb
    ThreeBeams,  // bbb
};

// Everything the loops read besides the beam slots.
struct Beam3Tables {
    MapSlot map[2];                   // in layer order; coordinates advance in the loops
    // Texel table where 0, 1 or 2 maps apply (light block 0, then by the kinds in slots 1, 2:
    // c: colour 16, i: light N1; cc: colour 8, ci: colour 16 + N2, ic: colour 16 + N1,
    // ii: light N1 | N2). With one map, stage[1] is that map's texel table.
    const uint16_t* stage[3] = {};
    const uint16_t* colour16 = nullptr;   // colour block 16: the colour finishes of one map
    const uint16_t* texture = nullptr;
    size_t lower = 0;                     // 2x2: bytes to the lower screen row
};

struct Beam3Span {
    BeamSpan beams;
    Beam3Tables t;
};

// One pixel's inputs to a layer walk.
struct Beam3Pixel {
    uint16_t z16;
    uint32_t l, u, v;
    uint32_t coord[2];
    uint32_t face_depth[3];
    int32_t shift[3];
    int32_t face_light[3];
};

template <int TexBits>
inline uint16_t texel_at(const uint16_t* texture, uint32_t u, uint32_t v)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    return texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
}


// A map that applies: an intensity map raises `light`, a colour map adds its colour.
template <bool Intensity>
inline void map_apply(const MapSlot& sl, uint32_t coord, uint32_t& light, uint16_t& add)
{
    if constexpr (Intensity) {
        light += map_raise(sl, coord);
    } else {
        add = uint16_t(add + map_colour(sl, coord));
    }
}

// One beam in layer P with two maps, I1 / I2: the maps in slots 1 / 2 are intensity maps.
// Maps stop the tests of later layers where they do not apply; the beam does not, except that
// a lit-water pixel under an intensity map in slot 1 and a colour map in slot 2 never takes
// slot 2 (bic, ibc: not tested; icb: its colour is not added).
template <int P, bool I1, bool I2, int TexBits>
inline uint16_t one_beam_colour(const Beam3Tables& t, const Beam3Pixel& p)
{
    constexpr bool ic = I1 && !I2;
    uint32_t light = p.l;
    bool water = false;
    uint32_t j = 0;   // maps that apply (slot 1, then slot 2)
    const auto beam = [&] {
        if (beam_behind(p.z16, p.face_depth[0])) {
            light += uint32_t(p.shift[0]);
            water = beam_lit_water(light);
        }
    };
    if constexpr (P == 0) {
        beam();
        if (p.z16 >= t.map[0].depth) {
            j = 1;
            if (!(ic && water) && p.z16 >= t.map[1].depth) j = 2;
        }
    } else if constexpr (P == 1) {
        if (p.z16 >= t.map[0].depth) {
            j = 1;
            beam();
            if (!(ic && water) && p.z16 >= t.map[1].depth) j = 2;
        }
    } else {
        if (p.z16 >= t.map[0].depth) {
            j = 1;
            if (p.z16 >= t.map[1].depth) {
                j = 2;
                beam();
            }
        }
    }

    uint16_t add = 0;
    if (water) {
        // icb behind both maps: the colour map applies but adds nothing; the row is slot 1's.
        if constexpr (ic) j = j > 1 ? 1 : j;
        // The row: the face light raised by every intensity map taken, held to 0-31 (a single
        // face's light alone is held the same way; it can fall below 0 near the rim). A colour
        // map in slot 1 with an intensity map in slot 2 both applying (bci, cbi, cib) is not
        // given a rule: it takes the texel table of the same pixel, colour block 16 + N2, at
        // the face light raised by slot 2, plus slot 1's colour, as the non-water pixel does.
        uint32_t level = uint32_t(p.face_light[0]);
        if (j >= 1) map_apply<I1>(t.map[0], p.coord[0], level, add);
        if (j >= 2) map_apply<I2>(t.map[1], p.coord[1], level, add);
        return uint16_t(beam_water_colour(t.stage[j], beam_water_row(int32_t(level))) + add);
    }

    const uint16_t tx = texel_at<TexBits>(t.texture, p.u, p.v);
    if (j >= 1) map_apply<I1>(t.map[0], p.coord[0], light, add);
    if (j >= 2) map_apply<I2>(t.map[1], p.coord[1], light, add);
    // Light block 0 and colour blocks 16 and 8 give one colour at levels 0 and 31; every
    // table that an intensity map selects is read at the texel's entries.
    const bool fixed_ends = j == 0 || (j == 1 && !I1) || (j == 2 && !I1 && !I2);
    const uint16_t col = fixed_ends ? shade_fixed_ends(t.stage[j], light, tx) : shade(t.stage[j], light, tx);
    return uint16_t(col + add);
}

// The finishes of the two- and three-beam combinations with the map in slot 1 (I: intensity).
template <int TexBits>
inline uint16_t plain_finish(const Beam3Tables& t, const Beam3Pixel& p, uint32_t light)
{
    return shade_fixed_ends(t.stage[0], light, texel_at<TexBits>(t.texture, p.u, p.v));
}

template <bool I, int TexBits>
inline uint16_t map_finish(const Beam3Tables& t, const Beam3Pixel& p, uint32_t light)
{
    const uint16_t tx = texel_at<TexBits>(t.texture, p.u, p.v);
    if constexpr (I) {
        return shade(t.map[0].light, light + map_raise(t.map[0], p.coord[0]), tx);
    } else {
        return uint16_t(shade_fixed_ends(t.colour16, light, tx) + map_colour(t.map[0], p.coord[0]));
    }
}

// Lit water under the map: intensity, the level raised by the map and held to 0-31 in the
// map's block; colour, row `colour_row` of colour block 16 plus the map's colour.
template <bool I>
inline uint16_t map_water(const Beam3Tables& t, const Beam3Pixel& p, uint32_t level, uint32_t colour_row)
{
    if constexpr (I) {
        const uint32_t raised = level + map_raise(t.map[0], p.coord[0]);
        return beam_water_colour(t.map[0].light, beam_water_row(int32_t(raised)));
    } else {
        return uint16_t(beam_water_colour(t.colour16, colour_row) + map_colour(t.map[0], p.coord[0]));
    }
}

inline uint16_t plain_water(const Beam3Tables& t, uint32_t row) { return beam_water_colour(t.stage[0], row); }

// bbc, bbi: first beam, second beam (only behind the first), map (tested regardless).
template <bool I, int TexBits>
inline uint16_t beam_beam_map_colour(const Beam3Tables& t, const Beam3Pixel& p)
{
    uint32_t light = p.l;
    const bool behind_map = p.z16 >= t.map[0].depth;
    if (beam_behind(p.z16, p.face_depth[0])) {
        light += uint32_t(p.shift[0]);
        if (beam_behind(p.z16, p.face_depth[1])) {
            light += uint32_t(p.shift[1]);
            if (beam_lit_water(light)) {
                const uint32_t level = uint32_t(p.face_light[0]) + uint32_t(p.face_light[1]);
                return behind_map ? map_water<I>(t, p, level, beam_sum_row(level)) : plain_water(t, beam_sum_row(level));
            }
        } else if (beam_lit_water(light)) {
            // Behind the first face only: the plain water, even behind the map.
            return plain_water(t, beam_water_row(p.face_light[0]));
        }
    }
    return behind_map ? map_finish<I, TexBits>(t, p, light) : plain_finish<TexBits>(t, p, light);
}

// bcb, bib: first beam, map, second beam (only behind the map).
template <bool I, int TexBits>
inline uint16_t beam_map_beam_colour(const Beam3Tables& t, const Beam3Pixel& p)
{
    uint32_t light = p.l;
    if (beam_behind(p.z16, p.face_depth[0])) {
        light += uint32_t(p.shift[0]);
        if (beam_lit_water(light)) return plain_water(t, beam_water_row(p.face_light[0]));
    }
    if (p.z16 < t.map[0].depth) return plain_finish<TexBits>(t, p, light);
    if (beam_behind(p.z16, p.face_depth[1])) {
        light += uint32_t(p.shift[1]);
        if (beam_lit_water(light)) {
            // The second face's light alone gives the level.
            const uint32_t level = uint32_t(p.face_light[1]);
            return map_water<I>(t, p, level, beam_water_row(int32_t(level)));
        }
    }
    return map_finish<I, TexBits>(t, p, light);
}

// cbb, ibb: map, first beam (only behind the map), second beam (only behind the first).
template <bool I, int TexBits>
inline uint16_t map_beam_beam_colour(const Beam3Tables& t, const Beam3Pixel& p)
{
    if (p.z16 < t.map[0].depth) return plain_finish<TexBits>(t, p, p.l);
    uint32_t light = p.l;
    if (beam_behind(p.z16, p.face_depth[0])) {
        light += uint32_t(p.shift[0]);
        uint32_t level = uint32_t(p.face_light[0]);
        uint32_t row = beam_water_row(p.face_light[0]);
        if (beam_behind(p.z16, p.face_depth[1])) {
            light += uint32_t(p.shift[1]);
            level += uint32_t(p.face_light[1]);
            row = beam_sum_row(level);
        }
        if (beam_lit_water(light)) return map_water<I>(t, p, level, row);
    }
    return map_finish<I, TexBits>(t, p, light);
}

// bbb: a chain of three faces, each tested only behind the one before.
template <int TexBits>
inline uint16_t three_beams_colour(const Beam3Tables& t, const Beam3Pixel& p)
{
    if (!beam_behind(p.z16, p.face_depth[0])) return plain_finish<TexBits>(t, p, p.l);
    uint32_t light = p.l + uint32_t(p.shift[0]);
    uint32_t row = beam_water_row(p.face_light[0]);
    if (beam_behind(p.z16, p.face_depth[1])) {
        light += uint32_t(p.shift[1]);
        uint32_t level = uint32_t(p.face_light[0]) + uint32_t(p.face_light[1]);
        if (beam_behind(p.z16, p.face_depth[2])) {
            light += uint32_t(p.shift[2]);
            level += uint32_t(p.face_light[2]);
        }
        row = beam_sum_row(level);
    }
    if (beam_lit_water(light)) return plain_water(t, row);
    return plain_finish<TexBits>(t, p, light);
}

template <Beam3Family F, int P, bool I1, bool I2, int TexBits>
inline uint16_t beam3_colour(const Beam3Tables& t, const Beam3Pixel& p)
{
    if constexpr (F == Beam3Family::OneBeam) return one_beam_colour<P, I1, I2, TexBits>(t, p);
    else if constexpr (F == Beam3Family::BeamBeamMap) return beam_beam_map_colour<I1, TexBits>(t, p);
    else if constexpr (F == Beam3Family::BeamMapBeam) return beam_map_beam_colour<I1, TexBits>(t, p);
    else if constexpr (F == Beam3Family::MapBeamBeam) return map_beam_beam_colour<I1, TexBits>(t, p);
    else return three_beams_colour<TexBits>(t, p);
}

template <Beam3Family F>
constexpr int beam_count = F == Beam3Family::OneBeam ? 1 : F == Beam3Family::ThreeBeams ? 3 : 2;
template <Beam3Family F>
constexpr int map_count = F == Beam3Family::OneBeam ? 2 : F == Beam3Family::ThreeBeams ? 0 : 1;

// One run: per pixel the depth test and write, the layer walk, the store of the pixel mode;
// then every per-pixel value (u, v, light, z, positions, map coordinates, beam slots) advances
// once, drawn or hidden.
template <PixelMode M, int TexBits, Beam3Family F, int P, bool I1, bool I2>
void beam3_pixels(SpanCursor& c, const SpanRun& r, BeamSpan& b, Beam3Span& m)
{
    constexpr int NB = beam_count<F>;
    constexpr int NM = map_count<F>;
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;

    // Locals: the frame stores may alias anything reached through `m`, `b`, `r` or `c`.
    const Beam3Tables t = m.t;
    const size_t lower = t.lower;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl, dz = r.dz, count = r.count;
    Beam3Pixel p{};
    uint32_t fd_step[3] = {}, sh_step[3] = {}, lit_step[3] = {};
    for (int k = 0; k < NB; ++k) {
        p.face_depth[k] = b.slot[k].face_depth;
        p.shift[k] = b.slot[k].shift;
        p.face_light[k] = b.slot[k].face_light;
        fd_step[k] = uint32_t(b.slot[k].face_depth_step);
        sh_step[k] = uint32_t(b.slot[k].shift_step);
        lit_step[k] = uint32_t(b.slot[k].face_light_step);
    }
    for (int k = 0; k < NM; ++k) p.coord[k] = t.map[k].coord;
    p.u = c.u, p.v = c.v, p.l = c.l;
    uint32_t z = c.z;
    uint8_t* frame = c.frame;
    uint16_t* depth = c.depth;
    for (uint32_t i = 0; i < count; ++i) {
        p.z16 = uint16_t(z >> 13);
        if (p.z16 < *depth) {
            *depth = p.z16;
            span_pixel_put<M>(frame, beam3_colour<F, P, I1, I2, TexBits>(t, p), lower);
        }
        frame += px_bytes;
        ++depth;
        p.u += du;
        p.v += dv;
        p.l += dl;
        z += dz;
        for (int k = 0; k < NM; ++k) p.coord[k] += t.map[k].step;
        for (int k = 0; k < NB; ++k) {
            p.face_depth[k] += fd_step[k];
            p.shift[k] = int32_t(uint32_t(p.shift[k]) + sh_step[k]);
            p.face_light[k] = int32_t(uint32_t(p.face_light[k]) + lit_step[k]);
        }
    }
    for (int k = 0; k < NB; ++k) {
        b.slot[k].face_depth = p.face_depth[k];
        b.slot[k].shift = p.shift[k];
        b.slot[k].face_light = p.face_light[k];
    }
    for (int k = 0; k < NM; ++k) m.t.map[k].coord = p.coord[k];
    c.u = p.u;
    c.v = p.v;
    c.l = p.l;
    c.z = z;
    c.frame = frame;
    c.depth = depth;
}

template <PixelMode M, int TexBits, Beam3Family F, int P, bool I1, bool I2>
void beam3_draw_mode(const SpanState& s, uint32_t x0, uint32_t x1, Beam3Span& m)
{
    constexpr size_t px_bytes = M == PixelMode::Mode1x1 ? 2 : 4;
    span_run_driver_beam(s, x0, x1, s.frame_row + px_bytes * x0, s.depth_row + x0, m.beams,
                         [&m](SpanCursor& c, const SpanRun& r, BeamSpan& b) {
                             beam3_pixels<M, TexBits, F, P, I1, I2>(c, r, b, m);
                         });
}

template <int TexBits, Beam3Family F, int P, bool I1, bool I2>
void beam3_draw(const SpanState& s, uint32_t x0, uint32_t x1, Beam3Span& m)
{
    switch (s.mode) {
    case PixelMode::Mode1x1: beam3_draw_mode<PixelMode::Mode1x1, TexBits, F, P, I1, I2>(s, x0, x1, m); break;
    case PixelMode::Mode2x2: beam3_draw_mode<PixelMode::Mode2x2, TexBits, F, P, I1, I2>(s, x0, x1, m); break;
    case PixelMode::Mode2x1: beam3_draw_mode<PixelMode::Mode2x1, TexBits, F, P, I1, I2>(s, x0, x1, m); break;
    }
}

using Beam3DrawFn = void (*)(const SpanState&, uint32_t, uint32_t, Beam3Span&);

// The loop family of a combination by the map kinds in slot order.
template <int TexBits, Beam3Family F, int P>
Beam3DrawFn beam3_pick(bool i1, bool i2)
{
    if constexpr (F == Beam3Family::ThreeBeams) {
        return &beam3_draw<TexBits, F, P, false, false>;
    } else if constexpr (F != Beam3Family::OneBeam) {
        return i1 ? &beam3_draw<TexBits, F, P, true, false> : &beam3_draw<TexBits, F, P, false, false>;
    } else {
        if (i1) return i2 ? &beam3_draw<TexBits, F, P, true, true> : &beam3_draw<TexBits, F, P, true, false>;
        return i2 ? &beam3_draw<TexBits, F, P, false, true> : &beam3_draw<TexBits, F, P, false, false>;
    }
}

template <int TexBits>
void draw_span_beam3(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t entry, uint32_t layer_word,
                     const SpanLayerTables& t)
{
    if (x0 >= x1) return;
    if (!t.light_tables || !t.colour_light_tables || !t.records || !t.beams) {
        // No tables: the part is drawn without its layers.
        span_draw<TexBits, SpanDepth::Test>(s, x0, x1);
        return;
    }

    // The kinds in recognition order: entry bit 31 (layer 2), word bit 21 (layer 1), word bit
    // 10 (layer 0), which is not looked at when the other two are clear (layer 0 is the beam).
    bool beam[3];
    beam[2] = entry_flag(entry);
    beam[1] = (layer_word & LAYER_BEAM1) != 0;
    beam[0] = (!beam[2] && !beam[1]) || (layer_word & LAYER_BEAM0) != 0;

    // Maps first: a map without a pattern leaves the part drawn without its layers.
    Beam3Span m;
    bool intensity[2] = {false, false};
    uint32_t n_maps = 0, colours = 0, colour_block = 0, light_block = 0;
    const uint16_t* stage[3] = {t.light_tables, nullptr, nullptr};
    for (int k = 0; k < 3; ++k) {
        if (beam[k]) continue;
        const light_map_layer& rec = t.records[layer_index(layer_word, k)].map;
        if (!rec.pixels) {
            span_draw<TexBits, SpanDepth::Test>(s, x0, x1);
            return;
        }
        MapSlot& sl = m.t.map[n_maps];
        map_slot_fill(sl, s, x0, rec, t.light_tables, t.colour_light_tables);
        const uint32_t block = map_block(rec);
        intensity[n_maps] = map_is_intensity(rec);
        if (intensity[n_maps]) {
            light_block |= block;
        } else {
            // A second colour map's colour goes through the OR of both colour blocks.
            ++colours;
            colour_block |= block;
            sl.colour = t.colour_light_tables + colour_block * LIGHT_BLOCK_WORDS +
                        level_row_words(rec.colour_level_offset);
        }
        ++n_maps;
        stage[n_maps] = colours == 0 ? t.light_tables + light_block * LIGHT_BLOCK_WORDS
                                     : t.colour_light_tables + (24 - 8 * colours + light_block) * LIGHT_BLOCK_WORDS;
    }

    if (s.instance_flags) *s.instance_flags |= INSTANCE_DRAWN;

    // Beam slots in layer order.
    int32_t n_beams = 0;
    for (int k = 0; k < 3; ++k) {
        if (!beam[k]) continue;
        beam_slot_fill(m.beams.slot[n_beams], s, t.proj_centre_y, t.beams[layer_index(layer_word, k)], x0, x1);
        ++n_beams;
    }
    m.beams.count = n_beams;
    m.beams.fade_range = t.beam_fade_range;
    m.beams.fade_range_inv = t.beam_fade_range_inv;

    for (int k = 0; k < 3; ++k) m.t.stage[k] = stage[k];
    m.t.colour16 = t.colour_light_tables + 16 * LIGHT_BLOCK_WORDS;
    m.t.texture = s.texture;
    m.t.lower = s.row_pitch / 2;

    Beam3DrawFn fn;
    const bool i1 = intensity[0], i2 = intensity[1];
    const unsigned pattern = unsigned(beam[0]) | unsigned(beam[1]) << 1 | unsigned(beam[2]) << 2;
    switch (pattern) {
    case 1: fn = beam3_pick<TexBits, Beam3Family::OneBeam, 0>(i1, i2); break;
    case 2: fn = beam3_pick<TexBits, Beam3Family::OneBeam, 1>(i1, i2); break;
    case 4: fn = beam3_pick<TexBits, Beam3Family::OneBeam, 2>(i1, i2); break;
    case 3: fn = beam3_pick<TexBits, Beam3Family::BeamBeamMap, 0>(i1, i2); break;
    case 5: fn = beam3_pick<TexBits, Beam3Family::BeamMapBeam, 0>(i1, i2); break;
    case 6: fn = beam3_pick<TexBits, Beam3Family::MapBeamBeam, 0>(i1, i2); break;
    default: fn = beam3_pick<TexBits, Beam3Family::ThreeBeams, 0>(i1, i2); break;
    }
    fn(s, x0, x1, m);
}

} // namespace

void draw_span_beam3_tex64(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t entry, uint32_t layer_word,
                           const SpanLayerTables& t)
{
    draw_span_beam3<6>(s, x0, x1, entry, layer_word, t);
}

void draw_span_beam3_tex128(const SpanState& s, uint32_t x0, uint32_t x1, uint32_t entry, uint32_t layer_word,
                            const SpanLayerTables& t)
{
    draw_span_beam3<7>(s, x0, x1, entry, layer_word, t);
}

} // namespace md::span
