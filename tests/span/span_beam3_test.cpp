#include "span_test_util.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "span/span_beam.h"
#include "span/span_depth.h"

namespace {

using namespace md::span;
using spantest::texel_of;
using spantest::random_words;

constexpr uint32_t BLOCK = 3 * 32 * 32;
constexpr uint32_t RECORD_OF[3] = {1, 5, 9};   // record index of layer k
// Per layer position, so that every OR of block numbers differs from its parts.
constexpr uint16_t COLOUR_BLOCKS[3] = {1, 2, 4};
constexpr uint16_t LIGHT_BLOCKS[3] = {1, 2, 4};
constexpr int32_t LEVEL_OFFSETS[3] = {16 * 64, 3 * 64, 28 * 64};
constexpr int32_t BIASES[3] = {-3 * 65536, 0, -7 * 65536 + 0x8000};
// A beam in layer k: face light at column x = LIT0[k] + LIT_DX[k] x (16.16).
constexpr int32_t LIT0[3] = {3 * 65536 + 0x8000, 2 * 65536 + 0x4000, 1 * 65536 + 0x8000};
constexpr int32_t LIT_DX[3] = {1024, -512, 2048};



// The surface is a plane at depth 2 (z16 = 16) with u = u0 + x, v = v0 and light l0 + dl x.
// A beam face lies either exactly at the surface (behind: the whole face light is the shift,
// which the far plane of 4096 units, a fade range of 2^31, keeps exact) or at depth 4 (in
// front). Depth-cue terms are 0, so every slot value is exact at every pixel.
struct Fixture {
    static constexpr uint32_t W = 512;
    std::vector<uint16_t> tex;
    std::vector<uint16_t> light = random_words(8 * BLOCK, 21);
    std::vector<uint16_t> colour = random_words(24 * BLOCK, 22);
    std::vector<uint16_t> colour_pattern = random_words(64 * 64, 23);
    std::vector<uint8_t> intensity_pattern = std::vector<uint8_t>(64 * 64);
    std::vector<layer_record> recs = std::vector<layer_record>(16);
    std::vector<beam_layer> beams = std::vector<beam_layer>(16);
    uint32_t cue_t[9] = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0};
    float cue_s[9][2] = {};
    std::vector<uint16_t> frame = std::vector<uint16_t>(4 * W, 0x5555);   // 4 screen rows
    std::vector<uint16_t> depth = std::vector<uint16_t>(W, 0xFFFF);
    uint16_t flags = 0;
    SpanState s;
    SpanLayerTables tables;
    uint32_t bits;
    float u0 = 60.5f, v0 = 70.5f, l0 = 0, dl = 0;
    // Oracle view of the beams: the face's z16 and its light plane.
    uint32_t face_z16[3] = {};
    int32_t lit0[3] = {}, lit_dx[3] = {};

    explicit Fixture(uint32_t tex_bits) : bits(tex_bits)
    {
        const uint32_t n = 1u << tex_bits;
        tex.resize(n * n);
        for (uint32_t v = 0; v < n; ++v)
            for (uint32_t u = 0; u < n; ++u) tex[v * n + u] = texel_of(u, v);
        std::mt19937 rng(24);
        for (uint8_t& p : intensity_pattern) p = uint8_t(rng() % 13);
        s.frame_row = reinterpret_cast<uint8_t*>(frame.data());
        s.depth_row = depth.data();
        s.row_pitch = 4 * W;   // two screen rows
        s.texture = tex.data();
        s.light = light.data();
        s.cue_thresholds = cue_t;
        s.cue_slopes = cue_s;
        s.cue_count = 9;
        s.instance_flags = &flags;
        s.row_y = 7;
        tables.light_tables = light.data();
        tables.colour_light_tables = colour.data();
        tables.records = recs.data();
        tables.beams = beams.data();
        tables.proj_centre_y = 0;
        tables.beam_fade_range = 4096.0f * 524288.0f;
        tables.beam_fade_range_inv = 1.0f / (4096.0f * 524288.0f);
    }
    void plane(float l_start, float l_dx)
    {
        l0 = l_start, dl = l_dx;
        const float iz = 0.5f;
        s.grad = {iz, 65536.0f * u0 * iz, 65536.0f * v0 * iz, 65536.0f * l0 * iz,
                  0, 65536.0f * iz, 0, 65536.0f * dl * iz, 0, 16 * 65536.0f * iz, 0, 16 * 65536.0f * dl * iz};
    }
    void map(int k, bool intensity, bool applies)
    {
        light_map_layer& r = recs[RECORD_OF[k]].map;
        r = {};
        const float width = k == 1 ? 128.0f : 100.0f;
        r.left = 1.25f + 0.5f * float(k);
        r.right = r.left + width;
        r.top = 3.5f - float(k);
        r.bottom = r.top + 64.0f;
        r.u_step = 4194304.0f / width;
        r.v_step = 268435456.0f / 64.0f;
        r.u_step_int = int32_t(r.u_step);
        r.kind = intensity ? uint16_t(LAYER_KIND_INTENSITY | LIGHT_BLOCKS[k]) : COLOUR_BLOCKS[k];
        r.depth = applies ? uint16_t(16 - 4 * k) : 17;
        r.pixels = intensity ? intensity_pattern.data() : reinterpret_cast<const uint8_t*>(colour_pattern.data());
        r.colour_level_offset = intensity ? 0 : LEVEL_OFFSETS[k];
        r.intensity_bias = intensity ? BIASES[k] : 0;
    }
    // A face at depth zf (z16 = 8 zf) whose light at column x is w0 + w_dx x.
    void beam(int k, float zf, int32_t w0, int32_t w_dx)
    {
        beam_layer& b = beams[RECORD_OF[k]];
        b = {};
        b.inv_z_at_centre = 1.0f / zf;
        b.beam_at_centre = float(w0 + 8) / zf;   // the face light is 65536 b - 8/65536
        b.beam_dx = float(w_dx) / zf;
        b.beam_dx16 = 16.0f * b.beam_dx;
        face_z16[k] = uint32_t(zf * 8.0f);
        lit0[k] = w0;
        lit_dx[k] = w_dx;
    }
    // Layers by letters in layer order (b beam, c colour map, i intensity map); bit k of
    // `on`: beam k behind / map k applies. Returns the entry and the layer word.
    std::pair<uint32_t, uint32_t> group(const std::string& g, unsigned on)
    {
        uint32_t word = 0;
        bool beam2 = false;
        for (int k = 0; k < 3; ++k) {
            word |= RECORD_OF[k] << (k == 0 ? 0 : k == 1 ? 11 : 22);
            const bool bit = ((on >> k) & 1) != 0;
            if (g[size_t(k)] == 'b') {
                beam(k, bit ? 2.0f : 4.0f, LIT0[k], LIT_DX[k]);
                if (k == 0) word |= LAYER_BEAM0;
                if (k == 1) word |= LAYER_BEAM1;
                if (k == 2) beam2 = true;
            } else {
                map(k, g[size_t(k)] == 'i', bit);
            }
        }
        return {make_entry(0, 0, 0x1FF, KIND_LAYERED3, beam2), word};
    }
    void draw(uint32_t x0, uint32_t x1, std::pair<uint32_t, uint32_t> ew)
    {
        (bits == 7 ? draw_span_beam3_tex128 : draw_span_beam3_tex64)(s, x0, x1, ew.first, ew.second, tables);
    }
    uint16_t screen(uint32_t row, uint32_t x) const { return frame[row * W + x]; }
};

// ---- Oracle ----

// Texel t at 16.16 light l through block b; with `fixed_ends` levels 0 and 31 use texel value 0.
uint16_t shade_o(const uint16_t* b, int32_t l, uint16_t t, bool fixed_ends)
{
    const bool end = l < 0 || l >= 31 * 65536;
    const int32_t row = l < 0 ? 0 : l >= 31 * 65536 ? 31 : l >> 16;
    if (fixed_ends && end) t = 0;
    return uint16_t(b[row * 32 + (t & 31)] | b[1024 + row * 32 + ((t >> 6) & 31)] | b[2048 + row * 32 + (t >> 11)]);
}
// The lit-water colour: texel 0x1108 at a whole row.
uint16_t water_o(const uint16_t* b, int32_t row) { return shade_o(b, row << 16, 0x1108, false); }
int32_t held_row(int32_t level) { return level < 0 ? 0 : level >= 31 * 65536 ? 31 : level >> 16; }
int32_t sum_row(uint32_t level) { return level >= 31u * 65536u ? 31 : int32_t(level >> 16); }

struct Expect {
    uint16_t colour;
    bool water;
};

struct Oracle {
    const Fixture& f;
    std::string g;
    uint32_t x0, x;

    const light_map_layer& rec(int k) const { return f.recs[RECORD_OF[k]].map; }
    bool behind(int k) const { return 16 >= f.face_z16[k]; }
    bool applies(int k) const { return 16 >= rec(k).depth; }
    int32_t lit(int k) const { return f.lit0[k] + f.lit_dx[k] * int32_t(x); }
    uint32_t cell(int k) const
    {
        const light_map_layer& r = rec(k);
        const uint32_t coord = uint32_t(int32_t(std::nearbyint((double(x0) - r.left) * r.u_step))) +
                               (uint32_t(int32_t(std::nearbyint((7.0 - r.top) * r.v_step))) & 0xFFC00000u) +
                               (x - x0) * uint32_t(r.u_step_int);
        return coord >> 16;
    }
    uint32_t raise(int k) const { return uint32_t(rec(k).intensity_bias) + (uint32_t(rec(k).pixels[cell(k)]) << 16); }
    // Colour of colour map k through colour block `block` at its level offset.
    uint16_t colour_term(int k, uint32_t block) const
    {
        uint16_t c;
        std::memcpy(&c, rec(k).pixels + 2 * cell(k), 2);
        const uint16_t* t = f.colour.data() + block * BLOCK + uint32_t(rec(k).colour_level_offset) / 2;
        return uint16_t(t[c & 31] + t[1024 + ((c >> 6) & 31)] + t[2048 + (c >> 11)]);
    }
    const uint16_t* light_block(uint32_t n) const { return f.light.data() + n * BLOCK; }
    const uint16_t* colour_block(uint32_t n) const { return f.colour.data() + n * BLOCK; }
    uint16_t tx() const
    {
        const uint32_t mask = (1u << f.bits) - 1;
        return texel_of(uint32_t(f.u0 + float(x)) & mask, uint32_t(f.v0) & mask);
    }
    int32_t L() const { return int32_t(std::lround((f.l0 + f.dl * float(x)) * 65536.0f)); }
    static bool dark(uint32_t l) { return int32_t(l) <= 10 * 65536; }

    Expect operator()() const
    {
        int beams = 0;
        for (char c : g) beams += c == 'b';
        return beams == 1 ? one_beam() : beams == 3 ? three_beams() : g[0] == 'b' && g[1] == 'b' ? bbm()
                          : g[0] == 'b' ? bmb() : mbb();
    }

    // One beam, two maps: the layers in order; a map that does not apply ends the walk; a
    // lit-water pixel with an intensity map in slot 1 and a colour map in slot 2 does not test
    // slot 2.
    Expect one_beam() const
    {
        int slot_layer[2], n = 0;
        for (int k = 0; k < 3; ++k)
            if (g[size_t(k)] != 'b') slot_layer[n++] = k;
        const char k1 = g[size_t(slot_layer[0])], k2 = g[size_t(slot_layer[1])];
        uint32_t light = uint32_t(L());
        bool water = false;
        int beam_layer = -1;
        int applied = 0;
        for (int k = 0; k < 3; ++k) {
            if (g[size_t(k)] == 'b') {
                beam_layer = k;
                if (behind(k)) {
                    light = uint32_t(L()) + uint32_t(lit(k));
                    water = dark(light);
                }
            } else {
                if (applied == 1 && water && k1 == 'i' && k2 == 'c') break;
                if (!applies(k)) break;
                ++applied;
            }
        }
        const int m1 = slot_layer[0], m2 = slot_layer[1];
        const uint32_t b1 = COLOUR_BLOCKS[m1], b2 = COLOUR_BLOCKS[m2];
        const uint32_t n1 = LIGHT_BLOCKS[m1], n2 = LIGHT_BLOCKS[m2];
        const uint32_t slot2_colour_block = k1 == 'c' ? (b1 | b2) : b2;
        if (water) {
            const int32_t w = lit(beam_layer);
            if (applied == 0) return {water_o(light_block(0), held_row(w)), true};
            if (k1 == 'c' && (applied == 1 || k2 == 'c')) {
                if (applied == 1) return {uint16_t(water_o(colour_block(16), held_row(w)) + colour_term(m1, b1)), true};
                return {uint16_t(water_o(colour_block(8), held_row(w)) + colour_term(m1, b1) +
                                 colour_term(m2, slot2_colour_block)),
                        true};
            }
            if (k1 == 'i' && (applied == 1 || k2 == 'c'))   // icb: the colour map adds nothing
                return {water_o(light_block(n1), held_row(int32_t(uint32_t(w) + raise(m1)))), true};
            if (k1 == 'i')   // ii
                return {water_o(light_block(n1 | n2), held_row(int32_t(uint32_t(w) + raise(m1) + raise(m2)))), true};
            // c then i, both applying (the implementation's choice): colour block 16 + N2 at
            // the face light raised by slot 2, plus slot 1's colour.
            return {uint16_t(water_o(colour_block(16 + n2), held_row(int32_t(uint32_t(w) + raise(m2)))) +
                             colour_term(m1, b1)),
                    true};
        }
        // Texel tables by the kinds in slots 1, 2 and the maps that apply.
        const uint16_t* table;
        bool fixed = false;
        const std::string kinds{k1, k2};
        if (applied == 0) {
            table = light_block(0), fixed = true;
        } else if (applied == 1) {
            if (k1 == 'c') table = colour_block(16), fixed = true;
            else table = light_block(n1);
        } else if (kinds == "cc") {
            table = colour_block(8), fixed = true;
        } else if (kinds == "ci") {
            table = colour_block(16 + n2);
        } else if (kinds == "ic") {
            table = colour_block(16 + n1);
        } else {
            table = light_block(n1 | n2);
        }
        uint16_t add = 0;
        for (int s = 0; s < applied; ++s) {
            const int k = slot_layer[s];
            if (g[size_t(k)] == 'i') light += raise(k);
            else add = uint16_t(add + colour_term(k, s == 0 ? b1 : slot2_colour_block));
        }
        return {uint16_t(shade_o(table, int32_t(light), tx(), fixed) + add), false};
    }

    // The finishes with the single map (layer m) of the two-beam groups.
    Expect plain(uint32_t light) const { return {shade_o(light_block(0), int32_t(light), tx(), true), false}; }
    Expect plain_water(int32_t row) const { return {water_o(light_block(0), row), true}; }
    Expect map_finish(int m, uint32_t light) const
    {
        if (g[size_t(m)] == 'i')
            return {shade_o(light_block(LIGHT_BLOCKS[m]), int32_t(light + raise(m)), tx(), false), false};
        return {uint16_t(shade_o(colour_block(16), int32_t(light), tx(), true) + colour_term(m, COLOUR_BLOCKS[m])),
                false};
    }
    Expect map_water(int m, uint32_t level, int32_t colour_row) const
    {
        if (g[size_t(m)] == 'i')
            return {water_o(light_block(LIGHT_BLOCKS[m]), held_row(int32_t(level + raise(m)))), true};
        return {uint16_t(water_o(colour_block(16), colour_row) + colour_term(m, COLOUR_BLOCKS[m])), true};
    }

    // bbc, bbi
    Expect bbm() const
    {
        uint32_t light = uint32_t(L());
        if (behind(0)) {
            light += uint32_t(lit(0));
            if (behind(1)) {
                light += uint32_t(lit(1));
                if (dark(light)) {
                    const uint32_t level = uint32_t(lit(0)) + uint32_t(lit(1));
                    return applies(2) ? map_water(2, level, sum_row(level)) : plain_water(sum_row(level));
                }
            } else if (dark(light)) {
                return plain_water(held_row(lit(0)));
            }
        }
        return applies(2) ? map_finish(2, light) : plain(light);
    }
    // bcb, bib
    Expect bmb() const
    {
        uint32_t light = uint32_t(L());
        if (behind(0)) {
            light += uint32_t(lit(0));
            if (dark(light)) return plain_water(held_row(lit(0)));
        }
        if (!applies(1)) return plain(light);
        if (behind(2)) {
            light += uint32_t(lit(2));
            if (dark(light)) return map_water(1, uint32_t(lit(2)), held_row(lit(2)));
        }
        return map_finish(1, light);
    }
    // cbb, ibb
    Expect mbb() const
    {
        if (!applies(0)) return plain(uint32_t(L()));
        uint32_t light = uint32_t(L());
        if (behind(1)) {
            light += uint32_t(lit(1));
            uint32_t level = uint32_t(lit(1));
            int32_t row = held_row(lit(1));
            if (behind(2)) {
                light += uint32_t(lit(2));
                level += uint32_t(lit(2));
                row = sum_row(level);
            }
            if (dark(light)) return map_water(0, level, row);
        }
        return map_finish(0, light);
    }
    // bbb
    Expect three_beams() const
    {
        if (!behind(0)) return plain(uint32_t(L()));
        uint32_t light = uint32_t(L()) + uint32_t(lit(0));
        int32_t row = held_row(lit(0));
        if (behind(1)) {
            light += uint32_t(lit(1));
            uint32_t level = uint32_t(lit(0)) + uint32_t(lit(1));
            if (behind(2)) {
                light += uint32_t(lit(2));
                level += uint32_t(lit(2));
            }
            row = sum_row(level);
        }
        return dark(light) ? plain_water(row) : plain(light);
    }
};

const char* const GROUPS[] = {"bcc", "bic", "bci", "bii", "cbc", "ibc", "cbi", "ibi", "ccb", "icb",
                              "cib", "iib", "bbc", "bbi", "bcb", "bib", "cbb", "ibb", "bbb"};
const PixelMode MODES[] = {PixelMode::Mode1x1, PixelMode::Mode2x2, PixelMode::Mode2x1};

// Every combination, every situation (each face in front of or at/behind the surface, each map
// applying or not), every pixel mode and texture size, against the oracle over a span of
// several runs with hidden pixels in between; the light ramp takes pixels both into and out of
// the lit water and past levels 0 and 31, and the face lights change per pixel.
TEST(SpanBeam3, EveryCombinationAndSituation)
{
    const uint16_t stored[4] = {17, 0xFFFF, 16, 3};   // the last two hide the pixel
    const uint32_t x0 = 3, x1 = 103;
    for (const char* g : GROUPS) {
        uint32_t water = 0, texel = 0;
        for (PixelMode mode : MODES)
            for (uint32_t bits : {6u, 7u})
                for (unsigned on = 0; on < 8; ++on) {
                    Fixture f(bits);
                    f.s.mode = mode;
                    const auto ew = f.group(g, on);
                    for (uint32_t x = 0; x < Fixture::W; ++x) f.depth[x] = stored[x % 4];
                    f.plane(-4.0f, 0.375f);   // -2.875 to 34.6 over the span
                    f.draw(x0, x1, ew);
                    ASSERT_EQ(f.flags, INSTANCE_DRAWN);
                    const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
                    for (uint32_t x = 0; x < 110; ++x) {
                        const bool drawn = x >= x0 && x < x1 && stored[x % 4] > 16;
                        Expect e{0x5555, false};
                        if (drawn) {
                            e = Oracle{f, g, x0, x}();
                            ++(e.water ? water : texel);
                        }
                        for (uint32_t i = 0; i < w; ++i) {
                            ASSERT_EQ(f.screen(0, w * x + i), e.colour)
                                << g << " on " << on << " mode " << int(mode) << " tex " << bits << " x " << x;
                            ASSERT_EQ(f.screen(1, w * x + i), mode == PixelMode::Mode2x2 ? e.colour : 0x5555)
                                << g << " on " << on << " x " << x;
                        }
                        ASSERT_EQ(f.depth[x], drawn ? 16 : stored[x % 4]) << g << " x " << x;
                    }
                    ASSERT_EQ(f.screen(0, 2 * 110), 0x5555);
                }
        // Both outcomes occur in every combination.
        EXPECT_GT(water, 0u) << g;
        EXPECT_GT(texel, 0u) << g;
    }
}

// Lit-water rows, written out: a single face's light held to 0-31, sums of two or three faces
// compared unsigned against 31.0, levels raised by an intensity map held to 0-31. Every face
// is at the surface; the surface light is far below 10.0.
TEST(SpanBeam3, LitWaterRows)
{
    constexpr int32_t LV = 65536;
    struct Case {
        const char* g;
        unsigned on;               // maps that apply (beams are all at the surface)
        int32_t w[3];              // face light of each beam layer
        int32_t bias;              // of every intensity map
        uint8_t byte;              // intensity pattern
        char block;                // 'l' light block, 'c' colour block
        uint32_t block_no;
        int32_t row;
    };
    const Case cases[] = {
        {"bcc", 0, {5 * LV + LV / 2}, 0, 0, 'l', 0, 5},
        {"bcc", 0, {-LV / 2}, 0, 0, 'l', 0, 0},                   // held at row 0
        {"bcc", 0, {40 * LV}, 0, 0, 'l', 0, 31},                  // held at row 31
        {"bbc", 0, {10 * LV, 5 * LV}, 0, 0, 'l', 0, 15},
        {"bbc", 0, {20 * LV, 12 * LV}, 0, 0, 'l', 0, 31},
        {"bbc", 0, {-3 * LV, LV}, 0, 0, 'l', 0, 31},              // negative sum: row 31
        {"bbb", 0, {10 * LV, 15 * LV, 6 * LV}, 0, 0, 'l', 0, 31},
        {"bbb", 0, {10 * LV, 15 * LV, 5 * LV + LV / 2}, 0, 0, 'l', 0, 30},
        {"bbb", 0, {-2 * LV, LV, LV / 2}, 0, 0, 'l', 0, 31},
        {"bii", 2, {5 * LV}, -3 * LV, 40, 'l', LIGHT_BLOCKS[1], 31},   // 42 levels
        {"bii", 2, {2 * LV}, -3 * LV, 0, 'l', LIGHT_BLOCKS[1], 0},     // -1 level
        {"bii", 6, {2 * LV}, -3 * LV, 9, 'l', LIGHT_BLOCKS[1] | LIGHT_BLOCKS[2], 14},
        {"ibb", 1, {LV, 2 * LV}, -3 * LV, 7, 'l', LIGHT_BLOCKS[0], 7},
        {"ibb", 1, {20 * LV, 20 * LV}, -3 * LV, 7, 'l', LIGHT_BLOCKS[0], 31},
        {"bib", 2, {3 * LV, 2 * LV}, -3 * LV, 4, 'l', 0, 3},           // first face: plain water
        {"icb", 3, {6 * LV}, -3 * LV, 5, 'l', LIGHT_BLOCKS[0], 8},     // colour map adds nothing
        {"ibc", 5, {6 * LV}, -LV, 2, 'l', LIGHT_BLOCKS[0], 7},         // slot 2 not tested
    };
    for (const Case& c : cases) {
        Fixture f(6);
        std::fill(f.intensity_pattern.begin(), f.intensity_pattern.end(), c.byte);
        const auto ew = f.group(c.g, c.on);
        for (int k = 0, j = 0; k < 3; ++k) {
            if (c.g[k] == 'b') f.beam(k, 2.0f, c.w[j++], 0);
            else f.recs[RECORD_OF[k]].map.intensity_bias = c.bias;
        }
        f.plane(-60.0f, 0.0f);
        f.draw(10, 40, ew);
        const uint16_t* b = (c.block == 'l' ? f.light.data() : f.colour.data()) + c.block_no * BLOCK;
        const uint16_t want = uint16_t(b[c.row * 32 + 8] | b[1024 + c.row * 32 + 4] | b[2048 + c.row * 32 + 2]);
        for (uint32_t x = 10; x < 40; ++x) ASSERT_EQ(f.screen(0, x), want) << c.g << " " << c.w[0] << " x " << x;
    }
}

// A shifted light of exactly 10.0 is lit water; 10.0 + 1/65536 is the texel at that light
// (level 10 of light block 0), for every group whose first face is the only one behind and no
// map applies. A face 1/8 unit behind the surface (z16 17) is in front of it.
TEST(SpanBeam3, LitWaterThresholdAndFaceTie)
{
    for (const char* g : {"bcc", "bic", "bbc", "bbi", "bcb", "bib", "bbb"}) {
        for (PixelMode mode : MODES) {
            Fixture f(6);
            f.s.mode = mode;
            const auto ew = f.group(g, 1);
            f.beam(0, 2.0f, 2 * 65536, 0);
            f.plane(8.0f, 1.0f / 65536.0f);
            f.draw(0, 2, ew);
            const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
            const uint16_t* b = f.light.data();
            const uint16_t water = uint16_t(b[2 * 32 + 8] | b[1024 + 2 * 32 + 4] | b[2048 + 2 * 32 + 2]);
            const uint16_t t = texel_of(61, 6);
            const uint16_t lit = uint16_t(b[10 * 32 + (t & 31)] | b[1024 + 10 * 32 + ((t >> 6) & 31)] |
                                          b[2048 + 10 * 32 + (t >> 11)]);
            EXPECT_EQ(f.screen(0, 0), water) << g;
            EXPECT_EQ(f.screen(0, w), lit) << g;
            EXPECT_EQ(f.screen(0, 2 * w), 0x5555) << g;
        }
        // The face at 2.125: the pixel (light 8.0) is plain, at level 8.
        Fixture f(6);
        const auto ew = f.group(g, 1);
        f.beam(0, 2.125f, 2 * 65536, 0);
        f.plane(8.0f, 0.0f);
        f.draw(5, 6, ew);
        const uint16_t t = texel_of(65 & 63, 6);
        const uint16_t* b = f.light.data();
        EXPECT_EQ(f.screen(0, 5), uint16_t(b[8 * 32 + (t & 31)] | b[1024 + 8 * 32 + ((t >> 6) & 31)] |
                                           b[2048 + 8 * 32 + (t >> 11)]))
            << g;
    }
}

// With entry bit 31 and word bit 21 clear, layer 0 is the beam whatever bit 10 says.
TEST(SpanBeam3, Bit10NotTestedWhenBits31And21Clear)
{
    for (const char* g : {"bcc", "bic", "bci", "bii"})
        for (unsigned on : {1u, 3u, 7u}) {
            Fixture a(6), b(6);
            auto ea = a.group(g, on);
            auto eb = b.group(g, on);
            eb.second &= ~LAYER_BEAM0;
            a.plane(-4.0f, 0.375f);
            b.plane(-4.0f, 0.375f);
            a.draw(3, 103, ea);
            b.draw(3, 103, eb);
            EXPECT_EQ(a.frame, b.frame) << g << " " << on;
            for (uint32_t x = 3; x < 103; ++x)
                ASSERT_EQ(a.screen(0, x), (Oracle{a, g, 3, x}().colour)) << g << " " << on << " x " << x;
        }
}

// Empty parts change nothing (drawn bit included); a model part whose pixels are all hidden
// sets the drawn bit and writes nothing; a terrain part sets no bit.
TEST(SpanBeam3, EmptyAndHiddenParts)
{
    for (const char* g : {"bcc", "bbc", "bbb"}) {
        Fixture f(6);
        const auto ew = f.group(g, 7);
        f.plane(4.0f, 0.0f);
        const std::vector<uint16_t> frame0 = f.frame, depth0 = f.depth;
        f.draw(20, 20, ew);
        f.draw(21, 20, ew);
        EXPECT_EQ(f.flags, 0);
        EXPECT_EQ(f.frame, frame0);
        EXPECT_EQ(f.depth, depth0);
        std::fill(f.depth.begin(), f.depth.end(), uint16_t(16));
        f.draw(20, 60, ew);
        EXPECT_EQ(f.flags, INSTANCE_DRAWN);
        EXPECT_EQ(f.frame, frame0);
        std::fill(f.depth.begin(), f.depth.end(), uint16_t(0xFFFF));
        f.flags = 0;
        f.s.instance_flags = nullptr;
        f.draw(20, 60, ew);
        EXPECT_EQ(f.flags, 0);
        EXPECT_NE(f.frame, frame0);
    }
}

// The covered-part hook sends a three-layer beam part to this set-up.
TEST(SpanBeam3, CoveredHookDispatch)
{
    for (bool tex128 : {false, true}) {
        Fixture a(tex128 ? 7 : 6), b(tex128 ? 7 : 6);
        const auto ea = a.group("cbi", 7);
        const auto eb = b.group("cbi", 7);
        a.plane(-4.0f, 0.375f);
        b.plane(-4.0f, 0.375f);
        (tex128 ? sbuf_covered_layers_tex128 : sbuf_covered_layers_tex64)(
            &a.tables, a.s, SpanPart{SpanRoutine::Beam3, 3, 103, ea.first, ea.second});
        b.draw(3, 103, eb);
        EXPECT_EQ(a.frame, b.frame);
        EXPECT_NE(a.frame, Fixture(tex128 ? 7 : 6).frame);
    }
}

// A map without a pattern, or missing tables: the part is a plain depth-tested span. Beam
// planes that are not numbers draw without faults (depth is still written).
TEST(SpanBeam3, BadInputs)
{
    Fixture ref(6);
    ref.plane(4.0f, 0.125f);
    draw_span_tex64(ref.s, 3, 60);
    {
        Fixture f(6);
        const auto ew = f.group("bcb", 7);
        f.recs[RECORD_OF[1]].map.pixels = nullptr;
        f.plane(4.0f, 0.125f);
        f.draw(3, 60, ew);
        EXPECT_EQ(f.frame, ref.frame);
        EXPECT_EQ(f.flags, INSTANCE_DRAWN);
    }
    {
        Fixture f(6);
        const auto ew = f.group("bbb", 7);
        f.tables.beams = nullptr;
        f.plane(4.0f, 0.125f);
        f.draw(3, 60, ew);
        EXPECT_EQ(f.frame, ref.frame);
    }
    for (float bad : {NAN, INFINITY, -INFINITY, 0.0f}) {
        Fixture f(6);
        const auto ew = f.group("bbb", 7);
        for (int k = 0; k < 3; ++k) {
            beam_layer& b = f.beams[RECORD_OF[k]];
            b.inv_z_at_centre = bad;
            b.beam_at_centre = k == 1 ? bad : 1e30f;
            b.beam_dx = bad;
            b.inv_z_dx16 = bad;
        }
        f.plane(4.0f, 0.125f);
        f.draw(3, 60, ew);
        for (uint32_t x = 3; x < 60; ++x) ASSERT_EQ(f.depth[x], 16) << bad;
    }
}

} // namespace
