// First spans: textured, depth-cued spans drawn over gaps of the span buffer, without a
// depth test. The model variants write depth; the terrain variant touches none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md::span {

enum class PixelMode : uint8_t { Mode1x1, Mode2x2, Mode2x1 };

class SpanLitCopy;

// Perspective planes of the current triangle on the current row: values at the view's
// centre column, and their steps per pixel and per 16 pixels. u/z, v/z and l/z are
// pre-scaled by 65536 so that (u/z) x z is u in 16.16.
struct SpanGradients {
    float iz, uz, vz, lz;
    float d_iz, d_uz, d_vz, d_lz;
    float d16_iz, d16_uz, d16_vz, d16_lz;
};

// Everything a span routine reads besides its x range.
struct SpanState {
    SpanGradients grad{};
    float proj_centre_x = 0;
    float row_y = 0;                    // current row
    uint8_t* frame_row = nullptr;       // column 0 of the row in the frame
    uint16_t* depth_row = nullptr;      // column 0 of the row in the depth buffer
    size_t row_pitch = 0;               // frame bytes between rendered rows (2x2: second row at half)
    PixelMode mode = PixelMode::Mode1x1;
    const uint16_t* texture = nullptr;  // RGB565 texels, 64 or 128 to a row
    const uint16_t* light = nullptr;    // light table block: [channel b,g,r][level 0-31][value 0-31]
    const uint16_t* lit = nullptr;      // fused table of `light` (span_lit.h), or null: three lookups
    SpanLitCopy* lit_copy = nullptr;    // lit copies of `texture` through `lit`, or null (span_lit.h)
    // Depth-cue entries: thresholds (65536 x depth) descending from 0xFFFFFFFF at index 0 to
    // 0 at the last; an entry's term at depth z is slope x (offset - z).
    const uint32_t* cue_thresholds = nullptr;
    const float (*cue_slopes)[2] = nullptr;     // per entry: slope, offset
    uint32_t cue_count = 0;
    uint16_t* instance_flags = nullptr; // flags of the current model instance (bit 8: drawn); null for terrain
};

constexpr uint16_t INSTANCE_DRAWN = 0x100;

// Splits [x0, x1) into runs ending on multiples of 16 (one run when shorter than 16).
// Writes the run ends to `ends` (room for 41) and returns how many there are.
uint32_t span_run_ends(uint32_t x0, uint32_t x1, uint32_t* ends);

void draw_span_first_terrain(const SpanState& s, uint32_t x0, uint32_t x1);
void draw_span_first_tex64(const SpanState& s, uint32_t x0, uint32_t x1);
void draw_span_first_tex128(const SpanState& s, uint32_t x0, uint32_t x1);

} // namespace md::span
