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

// Counts the fused table's builds: a lit copy made from an older build is stale.
uint64_t span_lit_generation();

// Lit copies of one texture of 64 x 64 texels: entry (L << 12) | a is the fused table's entry
// (L << 16) | texel a, so that a pixel takes one lookup. A level is filled the first time a run
// asks for it (4096 lookups), from the texels as they were when the copy was last checked. The
// copies live in a fixed pool of SPAN_LIT_COPIES, set aside once for the process (static storage;
// a level's pages are touched only once it is filled), so what a frame shows never changes the
// heap.
constexpr int SPAN_LIT_COPY_BITS = 6;
constexpr size_t SPAN_LIT_COPY_TEXELS = size_t(1) << (2 * SPAN_LIT_COPY_BITS);
constexpr size_t SPAN_LIT_COPIES = 32;

class SpanLitCopy {
public:
    // The entries, with levels lo..hi (0 <= lo <= hi <= 31) filled.
    const uint16_t* levels(uint32_t lo, uint32_t hi)
    {
        const uint32_t need = (2u << hi) - (1u << lo);  // hi 31: 2u << 31 wraps to 0, as wanted
        if ((built_ & need) != need) fill(need);
        return entries_;
    }
    const uint16_t* texture() const { return texture_; }
    int tex_bits() const { return SPAN_LIT_COPY_BITS; }

private:
    friend SpanLitCopy* span_lit_copy(const uint16_t*, int, const uint16_t*);
    void fill(uint32_t need);
    // Compares the texels and the fused table's build with those the levels were filled from;
    // on a difference every level is dropped. Only while no walk draws with this copy.
    void check(const uint16_t* lit);
    // Takes the slot for `texture`, every level dropped.
    void assign(const uint16_t* texture);

    const uint16_t* texture_ = nullptr;
    const uint16_t* lit_ = nullptr;
    uint64_t lit_generation_ = 0;
    uint64_t checked_frame_ = 0;
    uint64_t used_frame_ = 0;               // the last frame that asked for it
    uint32_t built_ = 0;                    // bit L: level L filled
    uint16_t source_[SPAN_LIT_COPY_TEXELS]; // the texels the levels are filled from
    uint16_t entries_[32 * SPAN_LIT_COPY_TEXELS];
};

// The lit copies of `texture` (tex_bits 6; any other size has none) through `lit`, the table
// span_lit_table gave last; null when there is none to give (no texture or table, another size,
// or every copy of the pool already in use this frame), and the caller draws through the fused
// table. A texture without copies takes the copy that has gone unused longest (not one used in
// this frame). The first call of a frame for a texture compares its texels with the copies'
// (a texture changed between frames gets fresh copies).
SpanLitCopy* span_lit_copy(const uint16_t* texture, int tex_bits, const uint16_t* lit);

// A new frame: every texture is compared again at its next span_lit_copy, and copies used in
// frames before it may be given to other textures. Not during a walk.
void span_lit_copy_frame();

} // namespace md::span
