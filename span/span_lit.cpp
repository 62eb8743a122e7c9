/*
 * Precomputes lit colours so that a pixel takes one lookup. A light block expands into one
 * process-wide table over level and texel, and a fixed pool holds smaller per-texture copies taken
 * from it. A copy is found through a hash of the texture address, checked once per frame against
 * its saved texels and the table's build count, then filled level by level on demand. All of this
 * is unsynchronised global state. Get the table first, then copies through it, and advance the
 * frame between walks.
 */
#include "span/span_lit.h"

#include <cstring>
#include <memory>

namespace md::span {

namespace {

constexpr size_t BLOCK_WORDS = 3 * 32 * 32;

std::unique_ptr<uint16_t[]> lit_table;
uint16_t lit_source[BLOCK_WORDS];
uint64_t lit_generation = 0;

// The pool, and its index by texture address (open addressing; slots hold a copy's number + 1,
// rebuilt whenever a copy changes texture).
SpanLitCopy copies[SPAN_LIT_COPIES];
// Four slots per copy keep the index at most a quarter full, so a probe always reaches an empty
// slot and ends.
constexpr size_t INDEX_SLOTS = 4 * SPAN_LIT_COPIES;
uint8_t copy_index[INDEX_SLOTS];
// Starts at 1 because frame 0 in a copy means never checked or used.
uint64_t copy_frame = 1;

size_t index_slot(const uint16_t* texture)
{
    const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(texture));
    return size_t((a * 0x9E3779B97F4A7C15ull) >> 57) & (INDEX_SLOTS - 1);
}

void index_rebuild()
{
    std::memset(copy_index, 0, sizeof copy_index);
    for (size_t n = 0; n < SPAN_LIT_COPIES; ++n) {
        if (!copies[n].texture()) continue;
        size_t i = index_slot(copies[n].texture());
        while (copy_index[i]) i = (i + 1) & (INDEX_SLOTS - 1);
        copy_index[i] = uint8_t(n + 1);
    }
}

} // namespace

void span_lit_build(const uint16_t* light, uint16_t* out)
{
    for (uint32_t level = 0; level < 32; ++level) {
        const uint16_t* blue = light + level * 32;
        const uint16_t* green = light + 32 * 32 + level * 32;
        const uint16_t* red = light + 2 * 32 * 32 + level * 32;
        uint16_t* row = out + (size_t(level) << 16);
        // Texel bits: red 11-15, green 5-10 (the lookup takes 6-10), blue 0-4.
        for (uint32_t hi = 0; hi < 2048; ++hi) {
            // hi is the texel without its blue bits. Texel 0x1234 has hi 145, giving red 2 and
            // green 8, and b 20 completes it.
            const uint16_t rg = uint16_t(red[hi >> 6] | green[(hi >> 1) & 31]);
            uint16_t* out32 = row + hi * 32;
            for (uint32_t b = 0; b < 32; ++b) out32[b] = uint16_t(rg | blue[b]);
        }
    }
}

const uint16_t* span_lit_table(const uint16_t* light)
{
    if (!light) return nullptr;
    if (!lit_table) {
        lit_table = std::make_unique<uint16_t[]>(LIT_WORDS);
        std::memcpy(lit_source, light, sizeof lit_source);
        span_lit_build(lit_source, lit_table.get());
        ++lit_generation;
    } else if (std::memcmp(lit_source, light, sizeof lit_source) != 0) {
        std::memcpy(lit_source, light, sizeof lit_source);
        span_lit_build(lit_source, lit_table.get());
        // A rebuild reuses the same storage, so the pointer cannot reveal it; only this count can.
        ++lit_generation;
    }
    return lit_table.get();
}

uint64_t span_lit_generation()
{
    return lit_generation;
}

void SpanLitCopy::assign(const uint16_t* texture)
{
    texture_ = texture;
    lit_ = nullptr;
    checked_frame_ = 0;
    built_ = 0;
}

void SpanLitCopy::check(const uint16_t* lit)
{
    used_frame_ = copy_frame;
    if (checked_frame_ == copy_frame) return;
    checked_frame_ = copy_frame;
    // The texel comparison comes last, being the costliest.
    const bool same = built_ != 0 && lit_ == lit &&
                      lit_generation_ == lit_generation &&
                      std::memcmp(source_, texture_, sizeof source_) == 0;
    if (same) return;
    std::memcpy(source_, texture_, sizeof source_);
    lit_ = lit;
    lit_generation_ = lit_generation;
    built_ = 0;
}

void SpanLitCopy::fill(uint32_t need)
{
    // Levels 3-5 ask for 0x38; with level 3 built, 0x30 remains.
    const uint32_t missing = need & ~built_;
    for (uint32_t level = 0; level < 32; ++level) {
        if (!(missing >> level & 1)) continue;
        const uint16_t* row = lit_ + (size_t(level) << 16);
        uint16_t* out = entries_ + level * SPAN_LIT_COPY_TEXELS;
        // Reads the saved texels, so levels filled at different times agree.
        for (size_t a = 0; a < SPAN_LIT_COPY_TEXELS; ++a) out[a] = row[source_[a]];
    }
    built_ |= missing;
}

SpanLitCopy* span_lit_copy(const uint16_t* texture, int tex_bits, const uint16_t* lit)
{
    if (!texture || !lit || tex_bits != SPAN_LIT_COPY_BITS) return nullptr;
    for (size_t i = index_slot(texture); copy_index[i]; i = (i + 1) & (INDEX_SLOTS - 1)) {
        SpanLitCopy& c = copies[copy_index[i] - 1];
        if (c.texture() != texture) continue;
        c.check(lit);
        return &c;
    }
    // None yet: the copy unused longest, unless every one serves this frame.
    SpanLitCopy* oldest = &copies[0];
    for (SpanLitCopy& c : copies)
        if (c.used_frame_ < oldest->used_frame_) oldest = &c;
    // The oldest being in use this frame means all are.
    if (oldest->used_frame_ == copy_frame) return nullptr;
    oldest->assign(texture);
    // Emptying just the old slot could cut a probe chain running through it.
    index_rebuild();
    oldest->check(lit);
    return oldest;
}

void span_lit_copy_frame()
{
    ++copy_frame;
}

} // namespace md::span
