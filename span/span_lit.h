// Fused light table: for every light level and every RGB565 texel, the colour the three
// channel lookups of a light block give, so that a pixel takes one lookup instead of three.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md::span {

// [level 0-31][texel 0-65535]; entry (level << 16) | texel.
constexpr size_t LIT_WORDS = size_t(32) << 16;

// Fills `out` (LIT_WORDS entries) from the light block `light`
// ([channel b,g,r][level 0-31][value 0-31]): entry (L << 16) | t is
// b[L][t & 31] | g[L][(t >> 6) & 31] | r[L][t >> 11].
void span_lit_build(const uint16_t* light, uint16_t* out);

// The fused table of `light`, built again when the block's contents differ from those it was
// last built from. One table for the process; the block must not change while it is in use.
const uint16_t* span_lit_table(const uint16_t* light);

} // namespace md::span
