/*
 * Walks the linked entries of each span row from left to right and writes background into the
 * frame wherever no entry lies. Pixels under solid entries are left as they are; layered entries
 * go to the caller's callback or, without one, to a plain fill that follows the depth row. One
 * template holds the walk for the three pixel modes, and the functions at the end choose the
 * instance.
 */
#include "span/scanout.h"

#include <cstring>

namespace md::span {
namespace {

template <PixelMode M> constexpr size_t kPixelBytes = M == PixelMode::Mode1x1 ? 2 : 4;

inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Fills n span pixels with the background from `f`; returns the position after them.
template <PixelMode M>
uint8_t* fill_background(uint8_t* f, uint32_t n, uint32_t pair, size_t lower)
{
    if constexpr (M == PixelMode::Mode1x1) {
        uint16_t px = uint16_t(pair);
        for (uint32_t i = 0; i < n; ++i) store16(f + 2 * i, px);
        return f + 2 * size_t(n);
    } else {
        for (uint32_t i = 0; i < n; ++i) store32(f + 4 * i, pair);
        if constexpr (M == PixelMode::Mode2x2)
            for (uint32_t i = 0; i < n; ++i) store32(f + lower + 4 * i, pair);
        (void)lower;
        // n counts span pixels: 10 of them advance 20 bytes in Mode1x1 and 40 in the other modes.
        return f + 4 * size_t(n);
    }
}

// Plain background under a layered entry when no lighting is supplied.
template <PixelMode M>
void layered_unlit(uint32_t pair, const ScanoutLayered& l)
{
    uint8_t* f = l.frame;
    for (uint32_t x = l.x0; x < l.x1; ++x, f += kPixelBytes<M>) {
        // Layer insertion stores 0xFFFF under a layer laid over a gap; a pixel with another depth
        // keeps its colour.
        if (l.depth_row[x] != 0xFFFF) continue;
        fill_background<M>(f, 1, pair, l.frame_row_pitch);
    }
}

template <PixelMode M>
void scanout(const ScanoutParams& p)
{
    const size_t lower = p.span_row_pitch / 2;
    // Only the span rows are offset by `top`: `frame` must already point at pixel (left, top), and
    // `depth` at column 0 of row `top`, since it is indexed by absolute x.
    const uint32_t* span_row = p.span_rows + size_t(p.top) * p.span_row_stride;
    uint8_t* frame_row = p.frame;
    const uint8_t* depth_row = p.depth;
    float row_y = float(p.top);
    for (uint32_t r = p.top; r < p.bottom; ++r) {
        uint32_t head = span_row[0];
        if (head != SBUF_HEAD_FULL) {
            uint8_t* f = frame_row;
            uint32_t x = p.left;
            if (head != SBUF_HEAD_EMPTY && head < SBUF_ROW_WORDS) {
                const uint16_t* depth = reinterpret_cast<const uint16_t*>(depth_row);
                uint32_t idx = head;
                // Each step moves forward in x, so a row holds at most SBUF_ROW_WORDS entries.
                for (uint32_t guard = 0; idx < SBUF_ROW_WORDS && guard < SBUF_ROW_WORDS; ++guard) {
                    uint32_t e = span_row[idx];
                    uint32_t x0 = entry_start(e), x1 = entry_end(e);
                    // x stays at the end of the last accepted entry, so the rest of the row
                    // becomes background. An entry with x0 == x1 passes without moving x, so the
                    // guard is what ends a loop of those.
                    if (x0 < x || x1 < x0 || x1 > p.right) break;   // malformed row: stop walking
                    f = fill_background<M>(f, x0 - x, p.background_pair, lower);
                    if (entry_kind(e) >= KIND_LAYERED && x1 > x0) {
                        ScanoutLayered l{x0, x1, row_y, e,
                                         idx + 1 < SBUF_ROW_WORDS ? span_row[idx + 1] : 0u,
                                         f, depth, lower};
                        if (p.layered) p.layered(p.layered_ctx, M, l);
                        else layered_unlit<M>(p.background_pair, l);
                    }
                    // Steps over the entry whatever its kind: with left 0, entry [100, 140) in
                    // Mode1x1 puts f at byte 280 of the row.
                    f += kPixelBytes<M> * size_t(x1 - x0);
                    x = x1;
                    idx = entry_next(e);
                }
            }
            if (p.right > x) fill_background<M>(f, p.right - x, p.background_pair, lower);
        }
        frame_row += p.span_row_pitch;
        depth_row += p.span_row_pitch;
        span_row += p.span_row_stride;
        row_y += 1.0f;
    }
}

} // namespace

void sbuf_scanout_1x1(const ScanoutParams& p) { scanout<PixelMode::Mode1x1>(p); }
void sbuf_scanout_2x2(const ScanoutParams& p) { scanout<PixelMode::Mode2x2>(p); }
void sbuf_scanout_2x1(const ScanoutParams& p) { scanout<PixelMode::Mode2x1>(p); }

void sbuf_scanout(PixelMode mode, const ScanoutParams& p)
{
    switch (mode) {
    case PixelMode::Mode1x1: sbuf_scanout_1x1(p); break;
    case PixelMode::Mode2x2: sbuf_scanout_2x2(p); break;
    case PixelMode::Mode2x1: sbuf_scanout_2x1(p); break;
    }
}

} // namespace md::span
