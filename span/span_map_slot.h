// Per-span state of one light-map layer and the per-pixel rules that read it, shared by the
// light-map spans and the lamp-beam spans that combine a beam with light maps.
#pragma once

#include <cstdint>
#include <cstring>

#include "detmath/convert.h"
#include "span/effect_records.h"
#include "span/span_first.h"

namespace md::span {

// u16 entries of one light-table block: [channel b,g,r][level 0-31][value 0-31].
constexpr uint32_t LIGHT_BLOCK_WORDS = 3 * 32 * 32;

struct MapSlot {
    uint32_t coord = 0;               // packed map coordinate: 16-bit fraction, 6-bit column, row above
    uint32_t step = 0;                // added once per span pixel
    const uint8_t* pattern = nullptr; // 64 x 64 cells: u16 colours or intensity bytes
    uint16_t depth = 0;               // the layer applies where z16 >= depth
    const uint16_t* colour = nullptr; // colour maps: blue entries of the pattern colour's level row
    uint32_t bias = 0;                // intensity maps: light added where the map applies (16.16)
    const uint16_t* light = nullptr;  // intensity maps: the map's own block of the light tables
};

// The pattern index is masked to the 64 x 64 cells: identical inside a footprint, and a
// coordinate rounded past its last column or row cannot read outside the map.
constexpr uint32_t PATTERN_CELL_MASK = 4095;

// Level row of a colour map's colours: its byte offset bounded to the block's 32 rows.
inline uint32_t level_row_words(int32_t offset)
{
    if (offset < 0) return 0;
    if (offset > 31 * 64) return 31 * 32;
    return uint32_t(offset) >> 1;
}

// The texel at light l through block b: rows clamped to 0 and 31, the texel's own entries
// read in every row.
inline uint16_t shade(const uint16_t* b, uint32_t l, uint16_t tx)
{
    const int32_t ls = int32_t(l);
    const uint32_t k = ls < 0 ? 0 : ls >= 0x1F0000 ? 31 : uint32_t(ls) >> 16;
    const uint16_t* row = b + k * 32;
    return uint16_t(row[tx & 31] | row[1024 + ((tx >> 6) & 31)] | row[2048 + (tx >> 11)]);
}

// The texel through a block whose levels 0 and 31 are one colour for every texel (light block 0,
// colour blocks 16 and 8): those rows read the entries of channel value 0.
inline uint16_t shade_fixed_ends(const uint16_t* b, uint32_t l, uint16_t tx)
{
    const int32_t ls = int32_t(l);
    if (ls < 0) return uint16_t(b[0] | b[1024] | b[2048]);
    if (ls >= 0x1F0000) return uint16_t(b[31 * 32] | b[1024 + 31 * 32] | b[2048 + 31 * 32]);
    return shade(b, l, tx);
}

// The pattern cell under a map coordinate.
inline uint32_t map_cell(uint32_t coord) { return (coord >> 16) & PATTERN_CELL_MASK; }

// The intensity map's raise at a coordinate: bias + pattern byte << 16 (wrapping).
inline uint32_t map_raise(const MapSlot& sl, uint32_t coord)
{
    return sl.bias + (uint32_t(sl.pattern[map_cell(coord)]) << 16);
}

// The colour map's colour at a coordinate: the pattern colour's three entries through the
// map's colour row, for 16-bit adds to a pixel.
inline uint16_t map_colour(const MapSlot& sl, uint32_t coord)
{
    uint16_t c;
    std::memcpy(&c, sl.pattern + 2 * map_cell(coord), 2);
    return uint16_t(sl.colour[c & 31] + sl.colour[1024 + ((c >> 6) & 31)] + sl.colour[2048 + (c >> 11)]);
}

// Block numbers are bounded to 0-7 so that every table they select (light n, colour n, 8 + n,
// 16 + n) exists; the scene pass makes only 0-6.
inline uint32_t map_block(const light_map_layer& rec) { return uint32_t(rec.kind & 0x7FFF) & 7; }
inline bool map_is_intensity(const light_map_layer& rec) { return (rec.kind & LAYER_KIND_INTENSITY) != 0; }

// Fills a slot as the one-map set-up does at column x0 of the current row: coordinate, step,
// pattern, depth, and the map's own table (colour: block B of the colour tables at the map's
// level row; intensity: block N of the light tables, and the bias).
inline void map_slot_fill(MapSlot& sl, const SpanState& s, uint32_t x0, const light_map_layer& rec,
                          const uint16_t* light_tables, const uint16_t* colour_light_tables)
{
    const int32_t col = rne_i32((double(x0) - double(rec.left)) * double(rec.u_step));
    const int32_t row = rne_i32((double(s.row_y) - double(rec.top)) * double(rec.v_step));
    sl.coord = uint32_t(col) + (uint32_t(row) & 0xFFC00000u);
    sl.step = uint32_t(rec.u_step_int);
    sl.pattern = rec.pixels;
    sl.depth = rec.depth;
    const uint32_t block = map_block(rec);
    if (map_is_intensity(rec)) {
        sl.bias = uint32_t(rec.intensity_bias);
        sl.light = light_tables + block * LIGHT_BLOCK_WORDS;
        sl.colour = nullptr;
    } else {
        sl.bias = 0;
        sl.light = nullptr;
        sl.colour = colour_light_tables + block * LIGHT_BLOCK_WORDS + level_row_words(rec.colour_level_offset);
    }
}

} // namespace md::span
