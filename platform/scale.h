// Filtered scaling of the 640x480 picture (in 32-bit window pixels) into an area of any size.
//
// Each axis maps a destination position d of `dst` to a blend of two neighbouring source
// positions a and a + 1 with an 8-bit weight w: (A * (256 - w) + B * w + 128) >> 8 per byte.
// Sharp (sharp bilinear): the picture is first thought enlarged by the largest whole multiple k
// that fits (nearest), and that enlarged picture is sampled linearly at the centre of each
// destination pixel; at a whole multiple this is nearest exactly. Linear: the same with k = 1.
// Rows are blended across first (rounded to 8 bits), then down. Bytes are blended each on its
// own, so any 32-bit format with 8-bit channels works.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct plat_scale_axis {
    std::vector<uint16_t> first;   // a: the source position blended from
    std::vector<uint8_t> weight;   // w: how much of a + 1 (0: a alone)
};
// Builds the mapping of `src` positions onto `dst`; sharp or plain linear.
void plat_scale_axis_build(plat_scale_axis& axis, int src, int dst, bool sharp);

struct plat_scaler {
    int w = 0, h = 0;
    bool sharp = true;
    plat_scale_axis cols, rows;
    std::vector<uint16_t> keep, take;    // per destination column, 4 lanes each: 256 - w and w
    std::vector<uint32_t> across;        // each source row blended across (480 rows of w pixels)
};
// Sets the scaler up for a w x h area (1-16384 each); false for a size out of range. Every source
// row must then be given as changed once.
bool plat_scaler_setup(plat_scaler& s, int w, int h, bool sharp);

// Scales a 640x480 picture of 32-bit pixels (rows `src_pitch` bytes apart) into `dst` (rows
// `dst_pitch` bytes apart, s.w x s.h pixels). Only destination rows that take a source row with
// changed[y] set are written; the rest keep what they showed.
void plat_scale_frame(plat_scaler& s, const uint8_t* src, size_t src_pitch, const bool* changed, uint8_t* dst,
                      size_t dst_pitch);

// The two blends on their own: one source row across into s.w pixels (641 pixels readable, the
// last one is never weighed), and two rows of n pixels down with weight w (1-255).
void plat_scale_across(const plat_scaler& s, const uint32_t* src, uint32_t* out);
void plat_scale_down(const uint32_t* a, const uint32_t* b, int w, int n, uint32_t* out);
