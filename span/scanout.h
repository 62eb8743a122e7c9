// End-of-frame scan-out: writes every span pixel of the view that no solid span-buffer
// entry covers. Gaps get the background colour; undrawn pixels under layered entries are
// handed to a lighting hook. One routine per pixel mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "span/span_buffer.h"
#include "span/span_first.h"

namespace md::span {

// One layered entry of a row, handed to the lighting hook with the frame at x0.
struct ScanoutLayered {
    uint32_t x0, x1;             // span pixels [x0, x1), x1 > x0
    float row_y;                 // span row
    uint32_t entry;              // entry word (kind, bit 31)
    uint32_t layer_word;
    uint8_t* frame;              // frame position of span pixel x0
    const uint16_t* depth_row;   // depth of span pixel x is depth_row[x]
    size_t frame_row_pitch;      // 2x2: bytes to the lower screen row
};
// Writes the lit background to the pixels of `l` whose depth is 0xFFFF, in `mode`.
using ScanoutLayeredFn = void (*)(void* ctx, PixelMode mode, const ScanoutLayered& l);

struct ScanoutParams {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;   // span pixels / rows, exclusive ends
    const uint32_t* span_rows = span_buffer;   // slot 0; row r of the view is slot (top + r) x stride
    uint32_t span_row_stride = SBUF_ROW_WORDS; // words between used slots (600 in full-res Light mode)
    uint8_t* frame = nullptr;          // frame position of span pixel (left, top)
    const uint8_t* depth = nullptr;    // depth row of span row top (column 0)
    size_t span_row_pitch = 0;         // bytes between span rows, frame and depth alike
    uint32_t background_pair = 0;      // background colour held in both halves
    ScanoutLayeredFn layered = nullptr;  // null: undrawn layered pixels get the plain background
    void* layered_ctx = nullptr;
};

void sbuf_scanout_1x1(const ScanoutParams& p);
void sbuf_scanout_2x2(const ScanoutParams& p);
void sbuf_scanout_2x1(const ScanoutParams& p);

// Calls the scan-out of `mode`.
void sbuf_scanout(PixelMode mode, const ScanoutParams& p);

} // namespace md::span
