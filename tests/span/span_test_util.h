#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "span/span_buffer.h"

namespace spantest {

using namespace md::span;

// A probe texel: u and v in its channels, so a wrong texel address shows in the pixel.
inline uint16_t texel_of(uint32_t u, uint32_t v)
{
    return uint16_t((u & 31) | ((v & 31) << 6) | ((u >> 5) << 11) | ((v >> 5) << 13));
}

// n pseudo-random 16-bit words from `seed` (probe tables: a wrong entry shows).
inline std::vector<uint16_t> random_words(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> w(n);
    for (uint16_t& x : w) x = uint16_t(rng());
    return w;
}

struct Piece {
    uint32_t start, end, kind;
    bool flag = false;
    uint32_t layer_word = 0;
    bool operator==(const Piece&) const = default;
};

// Walks a row from head to tail; fails the test on a broken chain.
std::vector<Piece> row_pieces(const uint32_t* w);

struct Recorder {
    std::vector<SpanPart> parts;
    static void fn(void* ctx, const SpanPart& p) { static_cast<Recorder*>(ctx)->parts.push_back(p); }
};

struct Row {
    uint32_t w[SBUF_ROW_WORDS];
    Row() { std::memset(w, 0, sizeof w); w[0] = SBUF_HEAD_EMPTY; }
};

// Builds a row directly from pieces (layered pieces take their layer word).
void build_row(uint32_t* w, const std::vector<Piece>& pieces);

} // namespace spantest
