// Lit background under layered entries at scan-out: the span pixels of a layered entry that
// nothing has drawn (depth still 0xFFFF) show the glow of its light maps, or the lit water of
// its lamp beams, against the water.
#pragma once

#include <cstdint>

#include "span/effect_records.h"
#include "span/scanout.h"

namespace md::span {

struct ScanoutLightTables {
    const uint16_t* light_tables = nullptr;        // blocks 0-7: [b,g,r][level 0-31][value 0-31]
    const uint16_t* colour_light_tables = nullptr; // 24 blocks: n, 8 + n, 16 + n = block n at 1/4, 1/2, 3/4
    const uint32_t* grey_level_colours = nullptr;  // [block 0-7][level 0-31]: grey (8, 8, 8) shaded, as pairs
    const layer_record* records = layer_records;
    // Background under one, two and three colour maps: 3/4, 1/2 and 1/4 of the water colour
    // (low 16 bits used).
    uint32_t base_colours[3] = {};
    // Entries whose records have no map, or without tables, show this colour.
    uint32_t background_pair = 0;
    beam_view beams;   // beam records (indexed by the layer word), projection centre, depth cue
};

// Lighting hook of the scan-out (ScanoutParams::layered); ctx is a `const ScanoutLightTables*`.
// Writes the lit colour to every pixel of [l.x0, l.x1) whose depth is 0xFFFF; the map
// positions and the beams' light advance by one step per pixel, written or not. Beam light is
// exact at x0, x1 and every multiple of 16 between them and stepped linearly in between.
void scanout_light_layered(void* ctx, PixelMode mode, const ScanoutLayered& l);

} // namespace md::span
