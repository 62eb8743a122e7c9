#include "span/span_lit.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace md::span {

namespace {

constexpr size_t BLOCK_WORDS = 3 * 32 * 32;

std::unique_ptr<uint16_t[]> lit_table;
uint16_t lit_source[BLOCK_WORDS];
uint64_t lit_generation = 0;

// Level fills of the walk's threads.
std::mutex fill_lock;

// Copies by texture address and size, open addressing; full at 3/4 (then callers draw through
// the fused table until a frame start empties it).
constexpr size_t COPY_SLOTS = 1024;
constexpr size_t COPY_MAX = COPY_SLOTS * 3 / 4;
std::unique_ptr<SpanLitCopy> copies[COPY_SLOTS];
size_t copy_count = 0;
uint64_t copy_frame = 1;

size_t copy_slot(const uint16_t* texture, int tex_bits)
{
    const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(texture)) ^ uint64_t(tex_bits);
    return size_t((a * 0x9E3779B97F4A7C15ull) >> 54) & (COPY_SLOTS - 1);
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
        ++lit_generation;
    }
    return lit_table.get();
}

uint64_t span_lit_generation()
{
    return lit_generation;
}

SpanLitCopy::SpanLitCopy(const uint16_t* texture, int tex_bits)
    : texture_(texture), bits_(tex_bits), texels_(size_t(1) << (2 * tex_bits)),
      source_(new uint16_t[texels_]),
      // Levels are written only when asked for: the pages of the others are never touched.
      entries_(new uint16_t[32 * texels_])
{
}

void SpanLitCopy::check(const uint16_t* lit)
{
    if (checked_frame_ == copy_frame) return;
    checked_frame_ = copy_frame;
    const bool same = built_.load(std::memory_order_relaxed) != 0 && lit_ == lit &&
                      lit_generation_ == lit_generation &&
                      std::memcmp(source_.get(), texture_, texels_ * sizeof(uint16_t)) == 0;
    if (same) return;
    std::memcpy(source_.get(), texture_, texels_ * sizeof(uint16_t));
    lit_ = lit;
    lit_generation_ = lit_generation;
    built_.store(0, std::memory_order_release);
}

void SpanLitCopy::fill(uint32_t need)
{
    std::lock_guard<std::mutex> hold(fill_lock);
    const uint32_t built = built_.load(std::memory_order_relaxed);
    const uint32_t missing = need & ~built;
    for (uint32_t level = 0; level < 32; ++level) {
        if (!(missing >> level & 1)) continue;
        const uint16_t* row = lit_ + (size_t(level) << 16);
        uint16_t* out = entries_.get() + level * texels_;
        for (size_t a = 0; a < texels_; ++a) out[a] = row[source_[a]];
    }
    built_.store(built | missing, std::memory_order_release);
}

SpanLitCopy* span_lit_copy(const uint16_t* texture, int tex_bits, const uint16_t* lit)
{
    if (!texture || !lit || (tex_bits != 6 && tex_bits != 7)) return nullptr;
    for (size_t i = copy_slot(texture, tex_bits), n = 0; n < COPY_SLOTS; i = (i + 1) & (COPY_SLOTS - 1), ++n) {
        std::unique_ptr<SpanLitCopy>& c = copies[i];
        if (!c) {
            if (copy_count >= COPY_MAX) return nullptr;
            c = std::make_unique<SpanLitCopy>(texture, tex_bits);
            ++copy_count;
        } else if (c->texture() != texture || c->tex_bits() != tex_bits) {
            continue;
        }
        c->check(lit);
        return c.get();
    }
    return nullptr;
}

void span_lit_copy_frame()
{
    ++copy_frame;
    // Addresses come and go (tests draw from their own buffers): a full cache starts again.
    if (copy_count >= COPY_MAX) {
        for (auto& c : copies) c.reset();
        copy_count = 0;
    }
}

} // namespace md::span
