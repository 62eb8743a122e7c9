#include "span_test_util.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "span/span_layers.h"

namespace {

using namespace md::span;
using spantest::texel_of;
using spantest::random_words;

constexpr uint32_t BLOCK = 3 * 32 * 32;



// Two layer kinds; blocks per layer position so that every OR of block numbers differs.
constexpr uint16_t COLOUR_BLOCKS[3] = {0, 2, 5};
constexpr uint16_t LIGHT_BLOCKS[3] = {1, 2, 4};
constexpr int32_t LEVEL_OFFSETS[3] = {16 * 64, 3 * 64, 28 * 64};
constexpr int32_t BIASES[3] = {-3 * 65536, 0, -7 * 65536 + 0x8000};
constexpr uint32_t RECORD_OF[3] = {1, 5, 9};   // record index of layer k

struct Fixture {
    static constexpr uint32_t W = 512;
    std::vector<uint16_t> tex;
    std::vector<uint16_t> light = random_words(8 * BLOCK, 11);
    std::vector<uint16_t> colour = random_words(24 * BLOCK, 12);
    std::vector<uint16_t> colour_pattern = random_words(64 * 64, 13);
    std::vector<uint8_t> intensity_pattern = std::vector<uint8_t>(64 * 64);
    std::vector<layer_record> recs = std::vector<layer_record>(16);
    uint32_t cue_t[9] = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0};
    float cue_s[9][2] = {};
    std::vector<uint16_t> frame = std::vector<uint16_t>(4 * W, 0x5555);   // 4 screen rows
    std::vector<uint16_t> depth = std::vector<uint16_t>(W, 0xFFFF);
    uint16_t flags = 0;
    SpanState s;
    SpanLayerTables tables;
    uint32_t bits;

    explicit Fixture(uint32_t tex_bits) : bits(tex_bits)
    {
        uint32_t n = 1u << tex_bits;
        tex.resize(n * n);
        for (uint32_t v = 0; v < n; ++v)
            for (uint32_t u = 0; u < n; ++u) tex[v * n + u] = texel_of(u, v);
        std::mt19937 rng(14);
        for (uint8_t& p : intensity_pattern) p = uint8_t(rng() % 13);
        s.frame_row = reinterpret_cast<uint8_t*>(frame.data());
        s.depth_row = depth.data();
        s.row_pitch = 4 * W;        // two screen rows
        s.texture = tex.data();
        s.light = light.data();
        s.cue_thresholds = cue_t;
        s.cue_slopes = cue_s;
        s.cue_count = 9;
        s.instance_flags = &flags;
        s.row_y = 7;
        tables = {light.data(), colour.data(), recs.data()};
    }
    // Fronto-parallel plane at depth 2 (z16 = 16): u = x + u0, v = v0, light l0 + dl x.
    void plane(float u0, float v0, float l0, float dl)
    {
        const float iz = 0.5f;
        s.grad = {iz, 65536.0f * u0 * iz, 65536.0f * v0 * iz, 65536.0f * l0 * iz,
                  0, 65536.0f * iz, 0, 65536.0f * dl * iz, 0, 16 * 65536.0f * iz, 0, 16 * 65536.0f * dl * iz};
    }
    // Layer k of the given kind over a footprint starting left of the span and above the row.
    void layer(int k, bool intensity, uint16_t depth_value, float width)
    {
        light_map_layer& r = recs[RECORD_OF[k]].map;
        r = {};
        r.left = 1.25f + 0.5f * float(k);
        r.right = r.left + width;
        r.top = 3.5f - float(k);
        r.bottom = r.top + 64.0f;
        r.u_step = 4194304.0f / width;
        r.v_step = 268435456.0f / 64.0f;
        r.u_step_int = int32_t(r.u_step);
        r.kind = intensity ? uint16_t(LAYER_KIND_INTENSITY | LIGHT_BLOCKS[k]) : COLOUR_BLOCKS[k];
        r.depth = depth_value;
        r.pixels = intensity ? intensity_pattern.data() : reinterpret_cast<const uint8_t*>(colour_pattern.data());
        r.colour_level_offset = intensity ? 0 : LEVEL_OFFSETS[k];
        r.intensity_bias = intensity ? BIASES[k] : 0;
    }
    uint16_t screen(uint32_t row, uint32_t x) const { return frame[row * W + x]; }
};

uint32_t layer_word_of(int n)
{
    uint32_t w = 0;
    for (int k = 0; k < n; ++k) w |= RECORD_OF[k] << (k == 0 ? 0 : k == 1 ? 11 : 22);
    return w;
}

// The texel at 16.16 light l through block b (rows clamped, the texel's entries at every row).
uint16_t shade_oracle(const uint16_t* b, int32_t l, uint16_t tx)
{
    int32_t row = l < 0 ? 0 : l >= 31 * 65536 ? 31 : l >> 16;
    return uint16_t(b[row * 32 + (tx & 31)] | b[1024 + row * 32 + ((tx >> 6) & 31)] | b[2048 + row * 32 + (tx >> 11)]);
}

// Expected pixel at column x of a part starting at x0, with n layers, z16 = 16.
uint16_t pixel_oracle(const Fixture& f, int n, uint32_t x0, uint32_t x, float u0, float v0, float l0, float dl)
{
    const uint32_t mask = (1u << f.bits) - 1;
    const uint16_t tx = texel_of(uint32_t(u0 + float(x)) & mask, uint32_t(v0) & mask);
    const int32_t l = int32_t(std::lround((l0 + dl * float(x)) * 65536.0f));
    const uint16_t z16 = 16;
    int j = 0;
    while (j < n && z16 >= f.recs[RECORD_OF[j]].map.depth) ++j;
    if (j == 0) {
        // Plain block 0: levels 0 and 31 are the colour of entry 0.
        const uint16_t* b = f.light.data();
        if (l < 0) return uint16_t(b[0] | b[1024] | b[2048]);
        if (l >= 31 * 65536) return uint16_t(b[31 * 32] | b[1024 + 31 * 32] | b[2048 + 31 * 32]);
        return shade_oracle(b, l, tx);
    }
    uint32_t light = uint32_t(l);
    uint16_t add = 0;
    int colours = 0;
    uint32_t light_or = 0, colour_or = 0;
    for (int k = 0; k < j; ++k) {
        const light_map_layer& r = f.recs[RECORD_OF[k]].map;
        const uint32_t coord = uint32_t(int32_t(std::nearbyint((double(x0) - r.left) * r.u_step))) +
                               (uint32_t(int32_t(std::nearbyint((7.0 - r.top) * r.v_step))) & 0xFFC00000u) +
                               (x - x0) * uint32_t(r.u_step_int);
        const uint32_t cell = coord >> 16;
        if (r.kind & 0x8000) {
            light += uint32_t(r.intensity_bias) + (uint32_t(r.pixels[cell]) << 16);
            light_or |= r.kind & 0x7FFF;
        } else {
            ++colours;
            colour_or |= r.kind;
            uint16_t c;
            std::memcpy(&c, r.pixels + 2 * cell, 2);
            const uint16_t* t = f.colour.data() + colour_or * BLOCK + r.colour_level_offset / 2;
            add = uint16_t(add + t[c & 31] + t[1024 + ((c >> 6) & 31)] + t[2048 + (c >> 11)]);
        }
    }
    const uint16_t* stage = colours == 0 ? f.light.data() + light_or * BLOCK
                                         : f.colour.data() + (colours == 1 ? 16 : colours == 2 ? 8 : 0) * BLOCK +
                                               light_or * BLOCK;
    return uint16_t(shade_oracle(stage, int32_t(light), tx) + add);
}

void draw(int n, const Fixture& f, uint32_t x0, uint32_t x1)
{
    const uint32_t w = layer_word_of(n);
    using Fn = void (*)(const SpanState&, uint32_t, uint32_t, uint32_t, const SpanLayerTables&);
    const Fn fns[2][3] = {{draw_span_map1_tex64, draw_span_map2_tex64, draw_span_map3_tex64},
                          {draw_span_map1_tex128, draw_span_map2_tex128, draw_span_map3_tex128}};
    fns[f.bits == 7][n - 1](f.s, x0, x1, w, f.tables);
}

const PixelMode MODES[] = {PixelMode::Mode1x1, PixelMode::Mode2x2, PixelMode::Mode2x1};

// Every kind combination of one, two and three layers, every pattern of applying layers
// (so every j, and layers that would apply behind one that does not), in every pixel mode
// and texture size, against the oracle, with hidden pixels in between.
TEST(SpanLayers, EveryCombinationAndDepthLevel)
{
    const uint16_t stored[4] = {17, 0xFFFF, 16, 3};   // the last two hide the pixel
    const uint32_t x0 = 3, x1 = 103;
    const float u0 = 60.5f, v0 = 70.5f, l0 = -2.0f, dl = 0.375f;   // light from -2.0 to 35.1
    for (PixelMode mode : MODES)
        for (uint32_t bits : {6u, 7u})
            for (int n = 1; n <= 3; ++n)
                for (unsigned kinds = 0; kinds < (1u << n); ++kinds)
                    for (unsigned applies = 0; applies < (1u << n); ++applies) {
                        Fixture f(bits);
                        f.s.mode = mode;
                        for (int k = 0; k < n; ++k)
                            f.layer(k, (kinds >> k) & 1, (applies >> k) & 1 ? uint16_t(16 - 4 * k) : 17,
                                    k == 1 ? 128.0f : 100.0f);
                        for (uint32_t x = 0; x < Fixture::W; ++x) f.depth[x] = stored[x % 4];
                        f.plane(u0, v0, l0, dl);
                        draw(n, f, x0, x1);
                        EXPECT_EQ(f.flags, INSTANCE_DRAWN);
                        const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
                        for (uint32_t x = 0; x < 110; ++x) {
                            const bool drawn = x >= x0 && x < x1 && stored[x % 4] > 16;
                            const uint16_t want = drawn ? pixel_oracle(f, n, x0, x, u0, v0, l0, dl) : 0x5555;
                            for (uint32_t i = 0; i < w; ++i) {
                                ASSERT_EQ(f.screen(0, w * x + i), want) << "mode " << int(mode) << " tex " << bits
                                    << " n " << n << " kinds " << kinds << " applies " << applies << " x " << x;
                                ASSERT_EQ(f.screen(1, w * x + i), mode == PixelMode::Mode2x2 ? want : 0x5555);
                            }
                            ASSERT_EQ(f.depth[x], drawn ? 16 : stored[x % 4]) << x;
                        }
                        ASSERT_EQ(f.screen(0, 2 * 110), 0x5555);
                    }
}

// The stage block of each combination and j, transcribed from the combination tables
// (colour k: colour_light_tables block k, light k: light_tables block k), checked with
// layers whose patterns add nothing (colour cell 0 at a zero colour row, intensity cell 0,
// bias 0) so that the pixel is exactly the texel through that block.
TEST(SpanLayers, StageBlockTables)
{
    struct Case { const char* kinds; int stage[3]; };
    // Blocks: a, b, c = LIGHT_BLOCKS 1, 2, 4 for intensity layers.
    const Case cases[] = {
        {"c", {16}},
        {"i", {1}},
        {"cc", {16, 8}},
        {"ic", {1, 16 + 1}},
        {"ci", {16, 16 + 2}},
        {"ii", {1, 3}},
        {"ccc", {16, 8, 0}},
        {"icc", {1, 16 + 1, 8 + 1}},
        {"cic", {16, 16 + 2, 8 + 2}},
        {"cci", {16, 8, 8 + 4}},
        {"iic", {1, 3, 16 + 3}},
        {"ici", {1, 16 + 1, 16 + 5}},
        {"cii", {16, 16 + 2, 16 + 6}},
        {"iii", {1, 3, 7}},
    };
    for (const Case& c : cases) {
        const int n = int(std::strlen(c.kinds));
        for (int j = 1; j <= n; ++j) {
            Fixture f(6);
            std::fill(f.colour_pattern.begin(), f.colour_pattern.end(), 0);
            std::fill(f.intensity_pattern.begin(), f.intensity_pattern.end(), 0);
            for (int b = 0; b < 24; ++b)   // entry 0 of level row 16 is zero in every colour block
                for (int ch = 0; ch < 3; ++ch) f.colour[b * BLOCK + ch * 1024 + 16 * 32] = 0;
            for (int k = 0; k < n; ++k) {
                f.layer(k, c.kinds[k] == 'i', k < j ? 10 : 17, 100.0f);
                f.recs[RECORD_OF[k]].map.intensity_bias = 0;
                f.recs[RECORD_OF[k]].map.colour_level_offset = 16 * 64;
            }
            f.plane(5.5f, 9.5f, 12.5f, 0.0f);
            draw(n, f, 10, 30);
            int m = 0;
            for (int k = 0; k < j; ++k) m += c.kinds[k] == 'c';
            const uint16_t* block = (m > 0 ? f.colour.data() : f.light.data()) + c.stage[j - 1] * BLOCK;
            for (uint32_t x = 10; x < 30; ++x)
                ASSERT_EQ(f.screen(0, x), shade_oracle(block, 12 << 16, texel_of(5 + x, 9)))
                    << c.kinds << " j " << j << " x " << x;
        }
    }
}

// Single-layer arithmetic: an intensity map's bias and cell shift the level (clamped at
// rows 0 and 31); a colour map's zero cell still dims the texel to the 3/4 block.
TEST(SpanLayers, IntensityLevelsAndClamps)
{
    struct Case { float l0; int32_t bias; uint8_t cell; int row; };
    const Case cases[] = {
        {12.0f, -8 * 65536, 10, 14},      // two levels above L
        {25.0f, -2 * 65536, 8, 31},       // 31.0 reached: row 31
        {3.0f, -8 * 65536, 0, 0},         // L + bias negative, cell 0: row 0
        {3.0f, -8 * 65536, 5, 0},         // exactly 0.0: row 0
        {20.5f, 0, 10, 30},               // 30.5
    };
    for (const Case& c : cases) {
        Fixture f(6);
        std::fill(f.intensity_pattern.begin(), f.intensity_pattern.end(), c.cell);
        f.layer(0, true, 16, 100.0f);
        f.recs[RECORD_OF[0]].map.intensity_bias = c.bias;
        f.plane(5.5f, 9.5f, c.l0, 0.0f);
        draw(1, f, 10, 20);
        for (uint32_t x = 10; x < 20; ++x) {
            const uint16_t tx = texel_of(5 + x, 9);
            const uint16_t* b = f.light.data() + LIGHT_BLOCKS[0] * BLOCK;
            const int r = c.row;
            ASSERT_EQ(f.screen(0, x), uint16_t(b[r * 32 + (tx & 31)] | b[1024 + r * 32 + ((tx >> 6) & 31)] |
                                               b[2048 + r * 32 + (tx >> 11)]))
                << c.l0 << " " << x;
        }
    }
}

// z16 equal to the layer's depth applies it; one below does not (plain block 0).
TEST(SpanLayers, DepthTieAppliesTheLayer)
{
    for (uint16_t d : {uint16_t(16), uint16_t(17)}) {
        Fixture f(6);
        f.layer(0, false, d, 100.0f);
        f.plane(5.5f, 9.5f, 12.0f, 0.0f);
        draw(1, f, 10, 20);
        const uint16_t tx = texel_of(5 + 15, 9);
        const uint16_t want = d == 16 ? pixel_oracle(f, 1, 10, 15, 5.5f, 9.5f, 12.0f, 0.0f)
                                      : shade_oracle(f.light.data(), 12 << 16, tx);
        EXPECT_EQ(f.screen(0, 15), want) << d;
        if (d == 16) {
            EXPECT_NE(want, shade_oracle(f.light.data(), 12 << 16, tx));   // the cases differ
        }
    }
}

// The map coordinate of a part depends only on its start column and the row: a span drawn
// in two parts matches the same span drawn at once.
TEST(SpanLayers, PartsOfOneFootprintReadTheSameCells)
{
    for (PixelMode mode : MODES) {
        Fixture a(6), b(6);
        a.s.mode = b.s.mode = mode;
        for (Fixture* f : {&a, &b}) {
            f->layer(0, false, 16, 128.0f);   // whole steps: the cells depend on the column only
            f->layer(1, true, 16, 64.0f);
            f->plane(0.5f, 2.5f, 8.0f, 0.0f);
        }
        draw(2, a, 5, 90);
        draw(2, b, 5, 37);
        draw(2, b, 37, 90);
        EXPECT_EQ(a.frame, b.frame) << int(mode);
        EXPECT_EQ(a.depth, b.depth) << int(mode);
    }
}

// Empty parts do nothing; terrain parts set no drawn bit; a hidden part of a model still does.
TEST(SpanLayers, EmptyPartsAndDrawnBit)
{
    Fixture f(6);
    f.layer(0, true, 16, 100.0f);
    f.plane(0.5f, 2.5f, 8.0f, 0.0f);
    draw(1, f, 20, 20);
    draw(1, f, 21, 20);
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.screen(0, 20), 0x5555);
    for (uint16_t& d : f.depth) d = 16;
    draw(1, f, 20, 30);
    EXPECT_EQ(f.flags, INSTANCE_DRAWN);
    f.s.instance_flags = nullptr;
    f.flags = 0;
    std::vector<uint16_t> before = f.frame;
    draw(1, f, 20, 30);
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.frame, before);
}

// A coordinate past the last cell wraps into the 64 x 64 pattern instead of reading beyond it.
TEST(SpanLayers, PatternIndexStaysInsideTheMap)
{
    Fixture f(6);
    std::vector<uint8_t> small(64 * 64, 0);
    small[0] = 5;
    small[1] = 9;
    f.layer(0, true, 16, 64.0f);   // one cell per pixel
    light_map_layer& r = f.recs[RECORD_OF[0]].map;
    r.pixels = small.data();
    r.intensity_bias = 0;
    r.left = 10.0f - 63.0f;        // x = 10 is column 63
    r.top = 7.0f - 63.0f;          // row 63
    f.plane(5.5f, 9.5f, 4.0f, 0.0f);
    draw(1, f, 10, 13);
    const uint16_t* b = f.light.data() + LIGHT_BLOCKS[0] * BLOCK;
    const uint8_t want_cells[3] = {0, 5, 9};   // cells 4095, then 4096 and 4097 masked to 0 and 1
    for (uint32_t x = 10; x < 13; ++x)
        EXPECT_EQ(f.screen(0, x), shade_oracle(b, (4 + want_cells[x - 10]) << 16, texel_of(5 + x, 9))) << x;
}

// The covered-part hook sends light-map parts to the layered set-ups and every other part
// to the plain depth-tested span.
TEST(SpanLayers, CoveredHookDispatch)
{
    for (bool tex128 : {false, true}) {
        Fixture a(tex128 ? 7 : 6), b(tex128 ? 7 : 6);
        for (Fixture* f : {&a, &b}) {
            for (int k = 0; k < 3; ++k) f->layer(k, k == 1, 16, 100.0f);
            f->plane(0.5f, 2.5f, 8.0f, 0.0f);
        }
        auto hook = tex128 ? sbuf_covered_layers_tex128 : sbuf_covered_layers_tex64;
        const SpanRoutine routines[] = {SpanRoutine::Map1, SpanRoutine::Map2, SpanRoutine::Map3};
        for (int n = 1; n <= 3; ++n) {
            const uint32_t x0 = 40 * uint32_t(n), x1 = x0 + 30;
            hook(&a.tables, a.s, SpanPart{routines[n - 1], x0, x1, 0, layer_word_of(n)});
            draw(n, b, x0, x1);
        }
        EXPECT_EQ(a.frame, b.frame);
        // A beam part, and any part without tables, is a plain depth-tested span (block 0).
        Fixture c(tex128 ? 7 : 6);
        c.layer(0, false, 16, 100.0f);
        c.plane(0.5f, 2.5f, 8.0f, 0.0f);
        hook(&c.tables, c.s, SpanPart{SpanRoutine::Beam1, 0, 10, 0, layer_word_of(1) | LAYER_BEAM0});
        hook(nullptr, c.s, SpanPart{SpanRoutine::Map1, 10, 20, 0, layer_word_of(1)});
        for (uint32_t x = 0; x < 20; ++x)
            ASSERT_EQ(c.screen(0, x), shade_oracle(c.light.data(), 8 << 16, texel_of(x, 2))) << x;
    }
}

} // namespace
