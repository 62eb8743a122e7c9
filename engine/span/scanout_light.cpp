#include "engine/span/scanout_light.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "detmath/convert.h"
#include "engine/span/span_buffer.h"
#include "engine/span/span_run.h"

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

// Prepares the entry's maps and tables; returns the kind combination, or -1 when the entry
// holds a lamp beam or a record without a map.
int entry_setup(const ScanoutLightTables& t, const ScanoutLayered& l, int n, EntryLight& e)
{
    const uint32_t w = l.layer_word;
    // Lamp beams are not lit here yet: their entries show the plain background.
    if ((w & LAYER_BEAM0) || (n >= 2 && (w & LAYER_BEAM1)) || (n == 3 && entry_flag(l.entry))) return -1;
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
    EntryLight e;
    const int kinds = t.light_tables && t.colour_light_tables && t.grey_level_colours && t.records
                          ? entry_setup(t, l, n, e)
                          : -1;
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
