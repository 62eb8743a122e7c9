#include "span/span_lit.h"

#include <cstring>
#include <memory>

namespace md::span {

namespace {

constexpr size_t BLOCK_WORDS = 3 * 32 * 32;

std::unique_ptr<uint16_t[]> lit_table;
uint16_t lit_source[BLOCK_WORDS];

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
    } else if (std::memcmp(lit_source, light, sizeof lit_source) != 0) {
        std::memcpy(lit_source, light, sizeof lit_source);
        span_lit_build(lit_source, lit_table.get());
    }
    return lit_table.get();
}

} // namespace md::span
