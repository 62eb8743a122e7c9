// Layered spans: entering a light-map (or beam) layer's run into a span row, and the depth sort
// of the frame's layer keys.
#pragma once

#include <cstdint>

#include "span/span_buffer.h"

namespace md::span {

// Merges layer `record` (10-bit record index; `beam` marks a beam layer) over [left, right) of
// `row`, in x order:
//  - parts over gaps become new one-layer entries (two words each: entry and layer word), and
//    depth_row[x] is set to 0xFFFF under them;
//  - parts over one- or two-layer entries are split off them and gain the layer as their next;
//  - parts over solid entries (kinds 0 and 1) and three-layer entries are left alone.
// A fully covered row (head 0x280) or an empty span changes nothing. A run that would take the
// row past its words is dropped whole and counted in sbuf_dropped_spans (returns false then).
// `right` must not pass SBUF_MAX_X, and depth_row must hold `right` entries.
// `hint`, when given, is the row's walk hint (see LayerRowHints): the walk may start there, and
// it is moved on to where this run begins.
bool sbuf_insert_layer_span(uint32_t* row, uint16_t* depth_row, uint32_t left, uint32_t right, uint32_t record,
                            bool beam, uint16_t* hint = nullptr);

// Per span row, an entry where a layer insertion may start its walk instead of the row's head:
// one that starts at or before the last insertion's left end. Layer insertions split entries
// and add new ones but never unlink an entry or move its start, so a hint stays usable for as
// long as nothing else changes the rows (the frame's layer walk, before any polygon); reset it
// whenever the rows are reset. A hint past the current run's left end is not used.
struct LayerRowHints {
    uint16_t at[SBUF_ROW_SLOTS];
    void reset()
    {
        for (uint16_t& h : at) h = uint16_t(SBUF_NO_NEXT);
    }
    uint16_t* of(uint64_t row) { return row < SBUF_ROW_SLOTS ? &at[row] : nullptr; }
};

// Sorts `keys` ascending by their high halves taken as signed 16-bit depths (a quicksort with the
// middle key as pivot; keys of equal depth end in no particular order).
void layer_keys_sort(uint32_t* keys, uint32_t count);

} // namespace md::span
