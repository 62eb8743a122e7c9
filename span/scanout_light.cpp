#include "span/scanout_light.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "detmath/convert.h"
#include "span/span_beam.h"
#include "span/span_buffer.h"
#include "span/span_run.h"

namespace md::span {

namespace {

constexpr uint32_t BLOCK_WORDS = 3 * 32 * 32;   // one shading block
constexpr uint32_t GREEN = 32 * 32, RED = 2 * 32 * 32;
// Map entries are taken modulo the 64 x 64 map: the same entry inside a footprint, and a
// position rounded past the map's last column or row cannot read outside it.
constexpr uint32_t MAP_CELL_MASK = 4095;

// One light map of the entry.
struct MapLayer {
    uint32_t pos = 0;                  // row in bits 22-31, column 16-21, fraction 0-15
    uint32_t step = 0;                 // column step per pixel
    const uint8_t* map = nullptr;      // u16 colours or intensity bytes
    const uint16_t* colour = nullptr;  // colour maps: blue sub-table at the map's level row
};

struct EntryLight {
    MapLayer layer[3];
    uint16_t base = 0;                  // colour maps only: the background share
    const uint32_t* grey = nullptr;     // intensity maps only: grey_level_colours block
    const uint16_t* fixed = nullptr;    // intensity and colour maps: block shading the grey texel
    int32_t bias_levels = 0;            // whole levels of the intensity maps' biases
};

// The level row of a colour map's terms: its byte offset bounded to the block's 32 levels.
uint32_t level_row_words(int32_t offset)
{
    if (offset < 0) return 0;
    if (offset > 31 * 64) return 31 * 32;
    return uint32_t(offset) >> 1;
}

inline uint16_t colour_term(const MapLayer& m, uint32_t pos)
{
    uint16_t c;
    std::memcpy(&c, m.map + 2 * ((pos >> 16) & MAP_CELL_MASK), 2);
    return uint16_t(m.colour[c & 31] + m.colour[GREEN + ((c >> 6) & 31)] + m.colour[RED + (c >> 11)]);
}

// Levels of the intensity rules, held to the 32 levels of the tables. The single-map rule
// limits only below; its upper limit keeps the table read in bounds and changes nothing for
// levels in range.
inline uint32_t level_0_31(int32_t level) { return level < 0 ? 0u : level > 31 ? 31u : uint32_t(level); }


// The pixel loop of one kind combination: N light maps, bit k of Kinds set when layer k is an
// intensity map.
template <PixelMode M, int N, unsigned Kinds>
void light_loop(const ScanoutLayered& l, const EntryLight& e)
{
    constexpr size_t px = M == PixelMode::Mode1x1 ? 2 : 4;
    constexpr unsigned used = Kinds & ((1u << N) - 1);
    constexpr int n_i = std::popcount(used);
    constexpr int n_c = N - n_i;
    uint32_t pos[3] = {e.layer[0].pos, e.layer[1].pos, e.layer[2].pos};
    uint8_t* f = l.frame;
    for (uint32_t x = l.x0; x < l.x1; ++x, f += px) {
        if (l.depth_row[x] == 0xFFFF) {
            uint16_t terms = 0;
            uint32_t bytes = 0;
            for (int k = 0; k < N; ++k) {
                if ((used >> k) & 1) bytes += e.layer[k].map[(pos[k] >> 16) & MAP_CELL_MASK];
                else terms = uint16_t(terms + colour_term(e.layer[k], pos[k]));
            }
            uint16_t col;
            if constexpr (n_i == 0) {
                col = uint16_t(e.base + terms);
            } else {
                // Map bytes add as 8-bit values, the biases as whole levels.
                const uint32_t lv = level_0_31(int32_t(bytes & 0xFF) + e.bias_levels);
                if constexpr (n_c == 0) {
                    col = uint16_t(e.grey[lv]);
                } else {
                    const uint16_t* row = e.fixed + lv * 32 + 8;
                    col = uint16_t(row[0] + row[GREEN] + row[RED] + terms);
                }
            }
            span_pixel_put<M>(f, col, l.frame_row_pitch);
        }
        for (int k = 0; k < N; ++k) pos[k] += e.layer[k].step;
    }
}

template <PixelMode M>
void unlit(const ScanoutLayered& l, uint32_t pair)
{
    constexpr size_t px = M == PixelMode::Mode1x1 ? 2 : 4;
    uint8_t* f = l.frame;
    for (uint32_t x = l.x0; x < l.x1; ++x, f += px)
        if (l.depth_row[x] == 0xFFFF) span_pixel_put<M>(f, uint16_t(pair), l.frame_row_pitch);
}

using LoopFn = void (*)(const ScanoutLayered&, const EntryLight&);

template <PixelMode M, int N, unsigned... K>
constexpr std::array<LoopFn, sizeof...(K)> loops_of(std::integer_sequence<unsigned, K...>)
{
    return {&light_loop<M, N, K>...};
}
template <PixelMode M, int N>
constexpr auto loops = loops_of<M, N>(std::make_integer_sequence<unsigned, 1u << N>{});

template <PixelMode M>
LoopFn loop_for(int n, unsigned kinds)
{
    return n == 1 ? loops<M, 1>[kinds] : n == 2 ? loops<M, 2>[kinds] : loops<M, 3>[kinds];
}

// ---- entries holding lamp beams

// The pixel rules of entries with beams (b beam, c colour map, i intensity map, any order).
enum class BeamRule : uint8_t {
    B,     // water at the level, block 0
    BB,    // two or three beams: water at the summed level, block 0, unsigned limit
    BC,    // b c and b b c: water through the 3/4 block 16 + the colour term
    BI,    // b i and b b i: water at light + bias + byte, the map's block, limited
    BCC,   // water through the 1/2 block 8 + two colour terms
    BIC,   // water at light + bias + byte through 3/4 block 16 + k[i], + the colour term
    BII,   // water at light + both biases + both bytes, block k[i1] OR k[i2], limited
};

// Map layers of a beam entry in the order the rule reads them: BIC intensity then colour,
// otherwise layer order.
struct BeamEntry {
    MapLayer layer[2];
    const uint16_t* water = nullptr;   // the block shading the water texel
    uint32_t bias = 0;                 // 16.16 biases of the intensity maps
};

// Running values of an entry: the integer light, the map positions, the pixel and its frame.
struct BeamCursor {
    uint32_t light = 0;
    uint32_t pos[2] = {};
    uint32_t x = 0;
    uint8_t* frame = nullptr;
};

// `count` pixels of one part with the light step `step`.
template <PixelMode M, BeamRule R>
void beam_pixels(const ScanoutLayered& l, const BeamEntry& e, BeamCursor& c, uint32_t count, uint32_t step)
{
    constexpr size_t px = M == PixelMode::Mode1x1 ? 2 : 4;
    uint32_t light = c.light, x = c.x;
    uint32_t pos0 = c.pos[0], pos1 = c.pos[1];
    uint8_t* f = c.frame;
    const uint16_t* const water = e.water;
    const uint16_t* const depth = l.depth_row;
    for (uint32_t i = 0; i < count; ++i, ++x, f += px) {
        if (depth[x] == 0xFFFF) {
            uint16_t col;
            if constexpr (R == BeamRule::B || R == BeamRule::BC || R == BeamRule::BCC) {
                // A level outside 0-31 names no table row: it is held to the table.
                col = beam_water_colour(water, beam_water_row(int32_t(light)));
                if constexpr (R != BeamRule::B) col = uint16_t(col + colour_term(e.layer[0], pos0));
                if constexpr (R == BeamRule::BCC) col = uint16_t(col + colour_term(e.layer[1], pos1));
            } else if constexpr (R == BeamRule::BB) {
                // Unsigned compare: a negative sum shows level 31 too.
                col = beam_water_colour(water, light >= 0x1F0000u ? 31u : light >> 16);
            } else {
                uint32_t lv = light + e.bias + (uint32_t(e.layer[0].map[(pos0 >> 16) & MAP_CELL_MASK]) << 16);
                if constexpr (R == BeamRule::BII)
                    lv += uint32_t(e.layer[1].map[(pos1 >> 16) & MAP_CELL_MASK]) << 16;
                col = beam_water_colour(water, beam_water_row(int32_t(lv)));
                if constexpr (R == BeamRule::BIC) col = uint16_t(col + colour_term(e.layer[1], pos1));
            }
            span_pixel_put<M>(f, col, l.frame_row_pitch);
        }
        light += step;
        pos0 += e.layer[0].step;
        pos1 += e.layer[1].step;
    }
    c.light = light;
    c.pos[0] = pos0;
    c.pos[1] = pos1;
    c.x = x;
    c.frame = f;
}

// One beam face at run boundaries: its plane values at the last boundary and its depth-cue
// segment there.
struct BeamFace {
    const beam_layer* rec = nullptr;
    float inv_z = 0, beam = 0;
    uint32_t seg = 0;
};

// The depth-cue segment of a key: the first threshold, in table order, at or below it,
// searched from `from` in whichever direction leads there (thresholds descend).
inline uint32_t cue_segment(const beam_view& v, uint32_t from, uint32_t key)
{
    uint32_t i = from < v.cue_count ? from : 0;
    while (i > 0 && key >= v.cue_thresholds[i - 1]) --i;
    while (i + 1 < v.cue_count && key < v.cue_thresholds[i]) ++i;
    return i;
}

// Light of a face from its plane values (16.16 levels, float): beam term + depth-cue light at
// the face's depth. Moves `seg` to the depth's segment. Unlike the polygon spans' face light,
// no 8/65536 is taken off here. With the depth cue missing the light is the beam term alone.
inline float face_light(const beam_view& v, float inv_z, float beam, uint32_t& seg)
{
    const float z = 1.0f / inv_z;
    const float term = beam * z;
    if (!v.cue_thresholds || !v.cue_slopes || v.cue_count == 0) return term;
    seg = cue_segment(v, seg, uint32_t(rne_i32(z * 65536.0f)));
    return term + v.cue_slopes[seg][0] * (v.cue_slopes[seg][1] - z);
}

// Plane values of a face at column x of the row.
inline void face_planes(const beam_view& v, const beam_layer& b, float dy, uint32_t x, float& inv_z, float& beam)
{
    const float dx = float(x) - v.proj_centre_x;
    inv_z = b.inv_z_dx * dx + b.inv_z_dy * dy + b.inv_z_at_centre;
    beam = b.beam_dx * dx + b.beam_dy * dy + b.beam_at_centre;
}

// Walks the entry in parts ending at multiples of 16 (one part when shorter than 16), with the
// summed light of the faces exact at every boundary and stepped in between.
template <PixelMode M, BeamRule R>
void beam_entry(const ScanoutLayered& l, const beam_view& v, const BeamEntry& e, BeamFace* faces, int nb)
{
    const uint32_t x0 = l.x0, x1 = l.x1;
    const float dy = l.row_y - v.proj_centre_y;
    BeamCursor c;
    c.pos[0] = e.layer[0].pos;
    c.pos[1] = e.layer[1].pos;
    c.x = x0;
    c.frame = l.frame;

    // At x start (segments from the table's head) and at x end (from x start's segments).
    float last[3], end[3];
    uint32_t end_seg[3];
    for (int k = 0; k < nb; ++k) {
        BeamFace& b = faces[k];
        float iz, bm;
        face_planes(v, *b.rec, dy, x0, iz, bm);
        b.seg = 0;
        last[k] = face_light(v, iz, bm, b.seg);
        c.light += uint32_t(rne_i32(last[k]));
        face_planes(v, *b.rec, dy, x1, iz, bm);
        end_seg[k] = b.seg;
        end[k] = face_light(v, iz, bm, end_seg[k]);
    }
    // Step of a part of n pixels from the last boundary to `to`: the faces' changes summed
    // in layer order.
    auto part_to = [&](const float* to, uint32_t n) {
        float change = 0.0f;
        for (int k = 0; k < nb; ++k) change += to[k] - last[k];
        beam_pixels<M, R>(l, e, c, n, uint32_t(rne_i32(change * recip_table[n])));
        for (int k = 0; k < nb; ++k) last[k] = to[k];
    };

    const uint32_t n = x1 - x0;
    if (n < 16) {
        part_to(end, n);
        return;
    }
    const uint32_t b1 = (x0 & ~15u) + 16;
    float at[3];
    for (int k = 0; k < nb; ++k) {
        BeamFace& b = faces[k];
        face_planes(v, *b.rec, dy, b1, b.inv_z, b.beam);
        at[k] = face_light(v, b.inv_z, b.beam, b.seg);
    }
    part_to(at, b1 - x0);
    for (uint32_t r = (x1 - b1) >> 4; r > 0; --r) {
        for (int k = 0; k < nb; ++k) {
            BeamFace& b = faces[k];
            b.inv_z += b.rec->inv_z_dx16;
            b.beam += b.rec->beam_dx16;
            at[k] = face_light(v, b.inv_z, b.beam, b.seg);
        }
        part_to(at, 16);
    }
    if (x1 & 15) part_to(end, x1 & 15);
}

using BeamEntryFn = void (*)(const ScanoutLayered&, const beam_view&, const BeamEntry&, BeamFace*, int);

template <PixelMode M>
BeamEntryFn beam_entry_for(BeamRule r)
{
    switch (r) {
    case BeamRule::B: return &beam_entry<M, BeamRule::B>;
    case BeamRule::BB: return &beam_entry<M, BeamRule::BB>;
    case BeamRule::BC: return &beam_entry<M, BeamRule::BC>;
    case BeamRule::BI: return &beam_entry<M, BeamRule::BI>;
    case BeamRule::BCC: return &beam_entry<M, BeamRule::BCC>;
    case BeamRule::BIC: return &beam_entry<M, BeamRule::BIC>;
    case BeamRule::BII: return &beam_entry<M, BeamRule::BII>;
    }
    return &beam_entry<M, BeamRule::B>;
}

// True when layer k of an n-layer entry is a lamp beam.
inline bool layer_is_beam(uint32_t entry, uint32_t word, int k)
{
    return k == 0 ? (word & LAYER_BEAM0) != 0 : k == 1 ? (word & LAYER_BEAM1) != 0 : entry_flag(entry);
}

// Prepares an entry holding at least one beam: faces in layer order, maps and tables of its
// rule. Returns false when a map record has no map (the entry then shows the background).
bool beams_setup(const ScanoutLightTables& t, const ScanoutLayered& l, int n, BeamEntry& e, BeamFace* faces,
                 int& nb, BeamRule& rule)
{
    const uint32_t w = l.layer_word;
    nb = 0;
    const light_map_layer* colour[2] = {};
    const light_map_layer* intensity[2] = {};
    int nc = 0, ni = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t index = layer_index(w, k);
        if (layer_is_beam(l.entry, w, k)) {
            faces[nb++].rec = &t.beams.beams[index];
            continue;
        }
        const light_map_layer& rec = t.records[index].map;
        if (!rec.pixels) return false;
        // At most two maps stand beside a beam.
        if (rec.kind & LAYER_KIND_INTENSITY) intensity[ni++] = &rec;
        else colour[nc++] = &rec;
    }
    auto load = [&](MapLayer& m, const light_map_layer& rec) {
        const int32_t col = rne_i32((double(l.x0) - double(rec.left)) * double(rec.u_step));
        const int32_t row = rne_i32((double(l.row_y) - double(rec.top)) * double(rec.v_step));
        m.pos = (uint32_t(row) & 0xFFC00000u) + uint32_t(col);
        m.step = uint32_t(rec.u_step_int);
        m.map = rec.pixels;
    };
    // Block numbers are held to 0-7 so that every block they select exists.
    auto block = [](const light_map_layer& rec) { return uint32_t(rec.kind & 0x7FFF) & 7; };
    auto colour_at = [&](MapLayer& m, const light_map_layer& rec, uint32_t b) {
        load(m, rec);
        m.colour = t.colour_light_tables + b * BLOCK_WORDS + level_row_words(rec.colour_level_offset);
    };
    auto intensity_at = [&](MapLayer& m, const light_map_layer& rec) {
        load(m, rec);
        e.bias += uint32_t(rec.intensity_bias);
    };
    if (nc == 0 && ni == 0) {
        rule = nb == 1 ? BeamRule::B : BeamRule::BB;
        e.water = t.light_tables;
    } else if (nc == 1 && ni == 0) {
        rule = BeamRule::BC;
        colour_at(e.layer[0], *colour[0], block(*colour[0]));
        e.water = t.colour_light_tables + 16 * BLOCK_WORDS;
    } else if (nc == 0 && ni == 1) {
        rule = BeamRule::BI;
        intensity_at(e.layer[0], *intensity[0]);
        e.water = t.light_tables + block(*intensity[0]) * BLOCK_WORDS;
    } else if (nc == 2) {
        rule = BeamRule::BCC;
        const uint32_t first = block(*colour[0]);
        colour_at(e.layer[0], *colour[0], first);
        colour_at(e.layer[1], *colour[1], first | block(*colour[1]));
        e.water = t.colour_light_tables + 8 * BLOCK_WORDS;
    } else if (ni == 2) {
        rule = BeamRule::BII;
        intensity_at(e.layer[0], *intensity[0]);
        intensity_at(e.layer[1], *intensity[1]);
        e.water = t.light_tables + (block(*intensity[0]) | block(*intensity[1])) * BLOCK_WORDS;
    } else {
        rule = BeamRule::BIC;
        intensity_at(e.layer[0], *intensity[0]);
        colour_at(e.layer[1], *colour[0], block(*colour[0]));
        e.water = t.colour_light_tables + (16 + block(*intensity[0])) * BLOCK_WORDS;
    }
    return true;
}

// Prepares the entry's maps and tables; returns the kind combination, or -1 when a record has
// no map.
int entry_setup(const ScanoutLightTables& t, const ScanoutLayered& l, int n, EntryLight& e)
{
    const uint32_t w = l.layer_word;
    unsigned kinds = 0;
    int colours = 0;
    uint32_t colour_block = 0, intensity_block = 0;
    for (int k = 0; k < n; ++k) {
        const light_map_layer& rec = t.records[layer_index(w, k)].map;
        if (!rec.pixels) return -1;
        MapLayer& m = e.layer[k];
        const int32_t col = rne_i32((double(l.x0) - double(rec.left)) * double(rec.u_step));
        const int32_t row = rne_i32((double(l.row_y) - double(rec.top)) * double(rec.v_step));
        m.pos = (uint32_t(row) & 0xFFC00000u) + uint32_t(col);
        m.step = uint32_t(rec.u_step_int);
        m.map = rec.pixels;
        // Block numbers are held to 0-7 so that every block they select exists.
        const uint32_t block = uint32_t(rec.kind & 0x7FFF) & 7;
        if (rec.kind & LAYER_KIND_INTENSITY) {
            kinds |= 1u << k;
            intensity_block |= block;
            e.bias_levels += rec.intensity_bias >> 16;
        } else {
            ++colours;
            colour_block |= block;
        }
    }
    // Every colour term goes through the OR of the colour maps' blocks, at its own level row.
    for (int k = 0; k < n; ++k)
        if (!((kinds >> k) & 1))
            e.layer[k].colour = t.colour_light_tables + colour_block * BLOCK_WORDS +
                                level_row_words(t.records[layer_index(w, k)].map.colour_level_offset);
    const int intensities = n - colours;
    if (intensities == 0) e.base = uint16_t(t.base_colours[colours - 1]);
    else if (colours == 0) e.grey = t.grey_level_colours + intensity_block * 32;
    else e.fixed = t.colour_light_tables + ((colours == 1 && intensities == 1 ? 16 : 8) + intensity_block) * BLOCK_WORDS;
    return int(kinds);
}

template <PixelMode M>
void light_entry(const ScanoutLightTables& t, const ScanoutLayered& l)
{
    const uint32_t kind = entry_kind(l.entry);
    const int n = kind == KIND_LAYERED3 ? 3 : entry_flag(l.entry) ? 2 : 1;
    const bool tables = t.light_tables && t.colour_light_tables && t.grey_level_colours && t.records;
    bool beams = false;
    for (int k = 0; k < n; ++k) beams = beams || layer_is_beam(l.entry, l.layer_word, k);
    if (beams) {
        BeamEntry e;
        BeamFace faces[3];
        int nb = 0;
        BeamRule rule = BeamRule::B;
        if (tables && t.beams.beams && beams_setup(t, l, n, e, faces, nb, rule))
            beam_entry_for<M>(rule)(l, t.beams, e, faces, nb);
        else
            unlit<M>(l, t.background_pair);
        return;
    }
    EntryLight e;
    const int kinds = tables ? entry_setup(t, l, n, e) : -1;
    if (kinds < 0) unlit<M>(l, t.background_pair);
    else loop_for<M>(n, unsigned(kinds))(l, e);
}

} // namespace

void scanout_light_layered(void* ctx, PixelMode mode, const ScanoutLayered& l)
{
    if (!ctx || l.x1 <= l.x0 || entry_kind(l.entry) < KIND_LAYERED) return;
    const ScanoutLightTables& t = *static_cast<const ScanoutLightTables*>(ctx);
    switch (mode) {
    case PixelMode::Mode1x1: light_entry<PixelMode::Mode1x1>(t, l); break;
    case PixelMode::Mode2x2: light_entry<PixelMode::Mode2x2>(t, l); break;
    case PixelMode::Mode2x1: light_entry<PixelMode::Mode2x1>(t, l); break;
    }
}

} // namespace md::span
