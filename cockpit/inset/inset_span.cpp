// Span routines of the secondary views. The run cutting, the perspective values at the run
// ends, the per-run steps and the depth-cue walk are the main view's (span_run_driver): the
// same arithmetic, search rule (from index 1 at the span's start, then only in the direction
// the first run end fixes) and rounding. What differs is the pixel loop below: a light below
// 0 takes the block's level-0 colour of value 0, and a level of 31 or more takes level 31 with
// the texel's own channel values (the main view draws a fixed colour there); 2x2 pixels store
// their lower row row_half_pitch bytes on; the object routines' depth rows are 128 entries.
#include "cockpit/inset/inset_span.h"

#include "engine/span/span_run.h"

#include <cstring>

uint8_t* span_row_address;
uint16_t* span_depth_row;
size_t row_half_pitch;
int32_t span_light_offset;

namespace {

using md::span::SpanCursor;
using md::span::SpanRun;
using md::span::SpanState;

enum class depth_mode { none, write, test };
enum class light_mode { plane, fixed };

// Inputs of one span's pixel loop.
struct pixel_inputs {
    const uint16_t* texture;
    const uint16_t* block;   // [b, g, r][level][value]
    size_t lower;            // 2x2: bytes to the lower surface row
    uint32_t fixed_entry;    // fixed light: level x 32 (+ offset) into each sub-table
};

// One run of n pixels. Every pixel steps u, v, light and depth once, drawn, dark or hidden.
template <int TexBits, bool Doubled, depth_mode D, light_mode L>
inline void run_pixels(SpanCursor& c, const SpanRun& r, const pixel_inputs& in)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px_bytes = Doubled ? 4 : 2;
    const uint16_t* const blue = in.block;
    const uint16_t* const green = in.block + 32 * 32;
    const uint16_t* const red = in.block + 2 * 32 * 32;
    const uint16_t* const texture = in.texture;
    const uint16_t dark = uint16_t(blue[0] | green[0] | red[0]);
    const size_t lower = in.lower;
    const uint32_t fixed = in.fixed_entry;
    const uint32_t du = r.du, dv = r.dv, dl = r.dl, dz = r.dz, count = r.count;
    uint32_t u = c.u, v = c.v, l = c.l, z = c.z;
    uint8_t* frame = c.frame;
    uint16_t* depth = c.depth;
    for (uint32_t i = 0; i < count; ++i) {
        bool draw = true;
        if constexpr (D != depth_mode::none) {
            const uint16_t z16 = uint16_t(z >> 13);
            if constexpr (D == depth_mode::test)
                draw = z16 < *depth;
            if (draw)
                *depth = z16;
        }
        if (draw) {
            const uint16_t t = texture[(((v >> 16) & mask) << TexBits) + ((u >> 16) & mask)];
            uint16_t p;
            if constexpr (L == light_mode::fixed) {
                p = uint16_t(blue[fixed + (t & 31)] | green[fixed + ((t >> 6) & 31)] | red[fixed + (t >> 11)]);
            } else {
                const int32_t ls = int32_t(l);
                if (ls < 0) {
                    p = dark;
                } else {
                    // The level has no upper bound of its own: 32.0 or more would read past the
                    // sub-table, so it is held to 31.
                    const uint32_t k = ls >= 0x1F0000 ? 31u * 32u : (uint32_t(ls) >> 16) * 32u;
                    p = uint16_t(blue[k + (t & 31)] | green[k + ((t >> 6) & 31)] | red[k + (t >> 11)]);
                }
            }
            if constexpr (Doubled) {
                const uint32_t pair = uint32_t(p) | uint32_t(p) << 16;
                std::memcpy(frame, &pair, 4);
                std::memcpy(frame + lower, &pair, 4);
            } else {
                std::memcpy(frame, &p, 2);
            }
        }
        frame += px_bytes;
        if constexpr (D != depth_mode::none)
            ++depth;
        u += du;
        v += dv;
        l += dl;
        z += dz;
    }
    c.u = u;
    c.v = v;
    c.l = l;
    c.z = z;
    c.frame = frame;
    c.depth = depth;
}

// One span of the scheme over [left, right) with the row values `row`.
template <int TexBits, bool Doubled, depth_mode D, light_mode L, int Block>
void inset_span(int32_t left, int32_t right, const inset_row_values& row, uint32_t fixed_entry)
{
    // Window x is never negative; a negative left starts at 0.
    if (left < 0)
        left = 0;
    if (right <= left || !span_row_address || !current_texture)
        return;
    if (D != depth_mode::none && !span_depth_row)
        return;
    constexpr size_t px_bytes = Doubled ? 4 : 2;
    SpanState s;
    const md::span::SpanGradients& g = span_gradients.g;
    s.grad = {row.iz, row.uz, row.vz, L == light_mode::plane ? row.lz : 0.0f,
              g.d_iz, g.d_uz, g.d_vz, L == light_mode::plane ? g.d_lz : 0.0f,
              g.d16_iz, g.d16_uz, g.d16_vz, L == light_mode::plane ? g.d16_lz : 0.0f};
    s.proj_centre_x = proj_centre_x;
    if constexpr (L == light_mode::plane) {
        s.cue_thresholds = depth_cue_table;
        s.cue_slopes = depth_cue_slopes;
        s.cue_count = 9;
    }
    const pixel_inputs in{current_texture, &light_tables[Block][0][0][0], row_half_pitch, fixed_entry};
    const uint32_t x0 = uint32_t(left), x1 = uint32_t(right);
    uint16_t* depth = D == depth_mode::none ? nullptr : span_depth_row + x0;
    md::span::span_run_driver(s, x0, x1, span_row_address + px_bytes * x0, depth,
                              [&in](SpanCursor& c, const SpanRun& r) {
                                  run_pixels<TexBits, Doubled, D, L>(c, r, in);
                              });
}

inset_row_values gradient_row()
{
    const md::span::SpanGradients& g = span_gradients.g;
    return {g.iz, g.uz, g.vz, 0.0f};
}

// The object routines' entry: level 16 moved by span_light_offset, held within the sub-table.
uint32_t object_entry()
{
    const int64_t e = int64_t(16 * 32) + int64_t(span_light_offset);
    return uint32_t(e < 0 ? 0 : e > 31 * 32 ? 31 * 32 : e);
}

constexpr int BLOCK_PLAIN = 0;
constexpr int BLOCK_INSET = inset_light_block;

} // namespace

void inset_span_first_terrain(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<6, true, depth_mode::none, light_mode::plane, BLOCK_INSET>(left, right, row, 0);
}
void inset_span_first_tex64(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<6, true, depth_mode::write, light_mode::plane, BLOCK_INSET>(left, right, row, 0);
}
void inset_span_first_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, true, depth_mode::write, light_mode::plane, BLOCK_INSET>(left, right, row, 0);
}
void viewer_span_first_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, false, depth_mode::write, light_mode::plane, BLOCK_PLAIN>(left, right, row, 0);
}
void inset_span_tex64(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<6, true, depth_mode::test, light_mode::plane, BLOCK_INSET>(left, right, row, 0);
}
void inset_span_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, true, depth_mode::test, light_mode::plane, BLOCK_INSET>(left, right, row, 0);
}
void viewer_span_tex128(int32_t left, int32_t right, const inset_row_values& row)
{
    inset_span<7, false, depth_mode::test, light_mode::plane, BLOCK_PLAIN>(left, right, row, 0);
}
void object_span_tex64(int32_t left, int32_t right)
{
    inset_span<6, false, depth_mode::test, light_mode::fixed, BLOCK_PLAIN>(left, right, gradient_row(), object_entry());
}
void object_span_tex128(int32_t left, int32_t right)
{
    inset_span<7, false, depth_mode::test, light_mode::fixed, BLOCK_PLAIN>(left, right, gradient_row(), object_entry());
}
void map_span(int32_t left, int32_t right)
{
    inset_span<8, false, depth_mode::none, light_mode::fixed, BLOCK_PLAIN>(left, right, gradient_row(), 16 * 32);
}
