/*
 * Checks the lit background scan-out against a slow reference that computes each pixel's colour
 * straight from table and map look-ups. A harness owns generated tables, maps, layer records and a
 * depth row, and hands the code under test pointers to them. Tests fill records from index 1
 * upwards, pack those indices into a layer word, run one entry into a frame pre-filled with a
 * marker, and compare pixels inside and outside the span. The last test drives the whole row
 * scan-out instead, so that the row position and entry bounds reach the lighting hook through the
 * real caller.
 */
#include "engine/span/scanout_light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace md::span;

namespace {

constexpr uint32_t W = 40;          // span pixels of the row
// Fills the frame before each run, so a pixel still holding it counts as not written.
constexpr uint16_t UNTOUCHED = 0xDEAD;
// The reference samples maps at this height. The scan-out test must therefore put its layered
// entry in view row 21, or the two would read different map rows.
constexpr float ROW_Y = 21.0f;

// Tables with entries that differ by block, channel, level and value, so that any wrong
// look-up shows.
struct Tables {
    // A block is 3 channels x 32 levels x 32 values = 3072 entries. The colour tables need 24
    // blocks because mixed layers look up their grey part in blocks 8-15 and 16-23.
    std::vector<uint16_t> light = std::vector<uint16_t>(8 * 3072);
    std::vector<uint16_t> colour = std::vector<uint16_t>(24 * 3072);
    std::vector<uint32_t> grey = std::vector<uint32_t>(8 * 32);
    Tables()
    {
        for (size_t i = 0; i < light.size(); ++i) light[i] = uint16_t(i * 40503u >> 3);
        for (size_t i = 0; i < colour.size(); ++i) colour[i] = uint16_t(i * 2654435761u >> 11);
        for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint32_t(i * 2246822519u);
    }
    uint16_t lt(uint32_t block, int ch, uint32_t level, uint32_t v) const { return light[block * 3072 + ch * 1024 + level * 32 + v]; }
    // For example block 2, channel 1, level 16, value 8 is entry 6144 + 1024 + 512 + 8 = 7688.
    uint16_t ct(uint32_t block, int ch, uint32_t level, uint32_t v) const { return colour[block * 3072 + ch * 1024 + level * 32 + v]; }
};

// Map data: colour maps and intensity maps with values that exercise the level limits.
struct Maps {
    // Every map has 64 x 64 cells, which is why cell numbers are masked with 4095.
    std::vector<uint16_t> colour_a = std::vector<uint16_t>(4096), colour_b = std::vector<uint16_t>(4096),
                          colour_c = std::vector<uint16_t>(4096);
    std::vector<uint8_t> small = std::vector<uint8_t>(4096), big = std::vector<uint8_t>(4096),
                         mid = std::vector<uint8_t>(4096);
    Maps()
    {
        for (uint32_t i = 0; i < 4096; ++i) {
            colour_a[i] = uint16_t(i * 7919u);
            colour_b[i] = uint16_t(i * 104729u + 3);
            colour_c[i] = uint16_t(~(i * 31u));
            small[i] = uint8_t((i * 7u) & 31);          // 0-31
            big[i] = uint8_t(200 + (i * 5u & 63));      // 200-263 wraps in 8 bits when summed
            mid[i] = uint8_t((i * 3u) % 20);            // 0-19
        }
    }
};

struct Layer {
    bool intensity;
    uint32_t block;
    const uint8_t* pixels;
    int32_t level_offset;   // colour maps
    int32_t bias_levels;    // intensity maps
};

// The rectangle shifts and widens with n, so stacked layers sample different cells and a mixed-up
// record changes the result. For n = 0 it spans x -3.25 to 33.75 and y 5.5 to 46.5.
light_map_layer make_record(const Layer& l, int n)
{
    light_map_layer r{};
    r.left = -3.25f - 2.0f * float(n);
    r.top = 5.5f + float(n);
    r.right = r.left + 37.0f + float(n);
    r.bottom = r.top + 41.0f;
    // Scaled so that the full width covers 64 columns of 65536, and the full height 64 rows of
    // 4194304. Column and row can then share one 32-bit position.
    r.u_step = 4194304.0f / (r.right - r.left);
    r.v_step = 268435456.0f / (r.bottom - r.top);
    // Truncated on purpose: the start column uses the float step, but later pixels add this
    // integer, and the reference has to drift in the same way.
    r.u_step_int = int32_t(r.u_step);
    // The top bit separates intensity from colour maps; the bits below hold the block.
    r.kind = uint16_t((l.intensity ? LAYER_KIND_INTENSITY : 0) | l.block);
    r.depth = 100;
    r.pixels = l.pixels;
    r.colour_level_offset = l.level_offset;
    // Whole levels in the upper 16 bits; the reference shifts them back down.
    r.intensity_bias = l.bias_levels * 65536;
    return r;
}

// Map entry under span pixel x of a record, from the map position formulas.
uint32_t map_cell(const light_map_layer& r, uint32_t x0, uint32_t x)
{
    const int32_t col = int32_t(std::nearbyint((double(x0) - r.left) * double(r.u_step)));
    const int32_t row = int32_t(std::nearbyint((double(ROW_Y) - r.top) * double(r.v_step)));
    // The mask drops the fraction of the row, so bits 16-21 give the column and bits 22-27 the
    // row. Record 0 at x = x0 = 2: row 24, column 595138 >> 16 = 9, cell 24 * 64 + 9 = 1545. Past
    // the right edge the column carries into the next row.
    const uint32_t pos = (uint32_t(row) & 0xFFC00000u) + uint32_t(col) + (x - x0) * uint32_t(r.u_step_int);
    return (pos >> 16) & 4095;
}

uint16_t colour_at(const light_map_layer& r, uint32_t cell)
{
    // Copied bytewise because the record only holds a byte pointer to the 16-bit colours.
    uint16_t c;
    std::memcpy(&c, r.pixels + 2 * cell, 2);
    return c;
}

// Colour of a lit background pixel by the table of layer combinations.
uint16_t oracle(const Tables& t, const uint32_t base[3], const std::vector<light_map_layer>& recs, uint32_t x0,
                uint32_t x)
{
    // Sorting by type discards the layer order, so "ic" and "ci" follow the same rule.
    std::vector<const light_map_layer*> cs, is;
    for (const auto& r : recs) (r.kind & 0x8000 ? is : cs).push_back(&r);
    // Layers of one type share a single block, the OR of their own: blocks 1 and 2 both shade
    // through block 3.
    uint32_t cblock = 0, iblock = 0;
    for (auto* r : cs) cblock |= r->kind & 7;
    for (auto* r : is) iblock |= r->kind & 0x7FFF;
    uint16_t terms = 0;
    for (auto* r : cs) {
        const uint16_t c = colour_at(*r, map_cell(*r, x0, x));
        const uint32_t lvl = uint32_t(r->colour_level_offset) / 64;
        // The channels are 5 bits each and bit 5 of the colour is ignored. Sums wrap at 16 bits,
        // hence the cast after each addition.
        terms = uint16_t(terms + t.ct(cblock, 2, lvl, c >> 11) + t.ct(cblock, 1, lvl, (c >> 6) & 31) +
                         t.ct(cblock, 0, lvl, c & 31));
    }
    // The base depends on the number of colour layers: one takes base 0, three take base 2. Only
    // its low half is used.
    if (is.empty()) return uint16_t(base[cs.size() - 1] + terms);
    uint32_t bytes = 0;
    int32_t bias = 0;
    for (auto* r : is) {
        bytes += r->pixels[map_cell(*r, x0, x)];
        bias += r->intensity_bias >> 16;
    }
    // The byte sum wraps before the bias is added, and clamping comes last. Bytes 250 and 19 give
    // 269, wrap to 13, and with bias -4 end at level 9.
    int32_t level = int32_t(bytes % 256) + bias;
    level = level < 0 ? 0 : level > 31 ? 31 : level;
    if (cs.empty()) return uint16_t(t.grey[iblock * 32 + uint32_t(level)]);
    // One layer of each type uses blocks 16-23, three-layer mixes use 8-15. Intensity block 3 thus
    // gives block 19 for "ic", and block 1 gives block 9 for "icc". No base colour is added in
    // either case.
    const uint32_t block = (cs.size() == 1 && is.size() == 1 ? 16 : 8) + iblock;
    const uint16_t grey = uint16_t(t.ct(block, 2, level, 8) + t.ct(block, 1, level, 8) + t.ct(block, 0, level, 8));
    return uint16_t(grey + terms);
}

struct Case {
    const char* name;
    std::vector<Layer> layers;
};

// `lt` points into the vectors of this same object. Change their contents in place, never their
// size, and don't copy a harness, as the copy would still point at the first one's data.
struct Harness {
    Tables t;
    Maps m;
    ScanoutLightTables lt;
    std::vector<layer_record> records = std::vector<layer_record>(8);
    std::vector<uint16_t> depth = std::vector<uint16_t>(W, 0xFFFF);
    Harness()
    {
        lt.light_tables = t.light.data();
        lt.colour_light_tables = t.colour.data();
        lt.grey_level_colours = t.grey.data();
        lt.records = records.data();
        // The two halves of each base colour differ, so taking the wrong half shows.
        lt.base_colours[0] = 0x11112222;
        lt.base_colours[1] = 0x33334444;
        lt.base_colours[2] = 0x55556666;
        lt.background_pair = 0x0F0F0F0F;
        // A few pixels already drawn by polygons or sprites.
        for (uint32_t x : {3u, 9u, 10u, 11u, 30u}) depth[x] = 0x1234;
    }
    const uint8_t* c(int k) const
    {
        const auto& v = k == 0 ? m.colour_a : k == 1 ? m.colour_b : m.colour_c;
        return reinterpret_cast<const uint8_t*>(v.data());
    }
};

// The bounds stay 0 because run() passes the span separately. Two layers share the kind of one
// layer and set an extra flag; three have a kind of their own.
uint32_t entry_word(size_t n)
{
    return n == 1 ? make_entry(0, 0, SBUF_NO_NEXT, KIND_LAYERED)
           : n == 2 ? make_entry(0, 0, SBUF_NO_NEXT, KIND_LAYERED, true)
                    : make_entry(0, 0, SBUF_NO_NEXT, KIND_LAYERED3);
}

// Runs one entry [x0, x1) in `mode`; returns the frame (two screen rows of W pixel pairs).
std::vector<uint16_t> run(Harness& h, PixelMode mode, uint32_t x0, uint32_t x1, uint32_t entry, uint32_t word)
{
    const size_t px = mode == PixelMode::Mode1x1 ? 1 : 2;
    std::vector<uint16_t> frame(2 * W * px, UNTOUCHED);
    // The frame pointer starts at the span's first pixel, while the depth pointer starts at x = 0
    // of the row. The last value is the byte distance to the lower screen row.
    ScanoutLayered l{x0, x1, ROW_Y, entry, word, reinterpret_cast<uint8_t*>(frame.data() + x0 * px),
                     h.depth.data(), W * px * 2};
    scanout_light_layered(&h.lt, mode, l);
    return frame;
}

TEST(ScanoutLight, LayerCombinationsInEveryPixelMode)
{
    Harness h;
    const uint8_t* small = h.m.small.data();
    const uint8_t* big = h.m.big.data();
    const uint8_t* mid = h.m.mid.data();
    // Colour maps at level rows 16, 7 and 25; intensity biases put levels below 0 and above 31.
    const std::vector<Case> cases = {
        {"c", {{false, 0, h.c(0), 16 * 64, 0}}},
        {"c block 3", {{false, 3, h.c(1), 7 * 64, 0}}},
        {"i below 0", {{true, 2, small, 0, -8}}},
        {"cc", {{false, 1, h.c(0), 16 * 64, 0}, {false, 2, h.c(1), 7 * 64, 0}}},
        {"ccc", {{false, 1, h.c(0), 16 * 64, 0}, {false, 2, h.c(1), 7 * 64, 0}, {false, 4, h.c(2), 25 * 64, 0}}},
        {"ii", {{true, 1, small, 0, 3}, {true, 4, mid, 0, -2}}},
        {"ii wraps in 8 bits", {{true, 1, big, 0, -4}, {true, 2, mid, 0, 0}}},
        {"iii", {{true, 1, small, 0, 1}, {true, 2, mid, 0, 2}, {true, 4, small, 0, -6}}},
        {"ic", {{true, 3, small, 0, -5}, {false, 2, h.c(0), 16 * 64, 0}}},
        {"ci", {{false, 2, h.c(0), 16 * 64, 0}, {true, 5, mid, 0, 4}}},
        {"icc", {{true, 1, small, 0, 0}, {false, 2, h.c(0), 12 * 64, 0}, {false, 4, h.c(1), 20 * 64, 0}}},
        {"cic", {{false, 2, h.c(0), 12 * 64, 0}, {true, 1, mid, 0, 9}, {false, 1, h.c(2), 3 * 64, 0}}},
        {"iic", {{true, 1, small, 0, 0}, {true, 2, mid, 0, 1}, {false, 4, h.c(1), 9 * 64, 0}}},
        {"cii", {{false, 6, h.c(2), 30 * 64, 0}, {true, 2, small, 0, -10}, {true, 1, mid, 0, 5}}},
        {"ici", {{true, 4, mid, 0, 14}, {false, 0, h.c(0), 16 * 64, 0}, {true, 1, small, 0, 0}}},
    };
    // Leaves pixels free on both sides to catch overruns, and ends beyond the first record's right
    // edge at 33.75 so that the column carry is covered too.
    const uint32_t x0 = 2, x1 = 37;
    for (const Case& c : cases) {
        std::vector<light_map_layer> recs;
        uint32_t word = 0;
        for (size_t k = 0; k < c.layers.size(); ++k) {
            recs.push_back(make_record(c.layers[k], int(k)));
            h.records[k + 1].map = recs.back();
            // Each index takes 11 bits: three layers give 1 | 2 << 11 | 3 << 22.
            word |= uint32_t(k + 1) << (11 * k);
        }
        const uint32_t entry = entry_word(c.layers.size());
        for (PixelMode mode : {PixelMode::Mode1x1, PixelMode::Mode2x1, PixelMode::Mode2x2}) {
            const size_t px = mode == PixelMode::Mode1x1 ? 1 : 2;
            const std::vector<uint16_t> f = run(h, mode, x0, x1, entry, word);
            for (uint32_t x = 0; x < W; ++x) {
                const bool lit = x >= x0 && x < x1 && h.depth[x] == 0xFFFF;
                const uint16_t want = lit ? oracle(h.t, h.lt.base_colours, recs, x0, x) : UNTOUCHED;
                // Only the 2x2 mode writes the second screen row; the other two must leave it
                // alone.
                const uint16_t lower = lit && mode == PixelMode::Mode2x2 ? want : UNTOUCHED;
                for (size_t k = 0; k < px; ++k) {
                    ASSERT_EQ(f[x * px + k], want) << c.name << " mode " << int(mode) << " x " << x;
                    ASSERT_EQ(f[W * px + x * px + k], lower) << c.name << " mode " << int(mode) << " x " << x;
                }
            }
        }
    }
}

// With every table term zero, the sum reduces to the low half of the first base colour. Pixel 3
// was already drawn and has to stay as it is.
TEST(ScanoutLight, BlackColourMapAtIdentityLevelShowsBaseOne)
{
    Harness h;
    std::vector<uint16_t> black(4096, 0);
    // Block 0 at level 16 shades value 0 to nothing.
    for (int ch = 0; ch < 3; ++ch) h.t.colour[ch * 1024 + 16 * 32] = 0;
    h.records[1].map = make_record({false, 0, reinterpret_cast<const uint8_t*>(black.data()), 16 * 64, 0}, 0);
    const std::vector<uint16_t> f = run(h, PixelMode::Mode1x1, 0, 8, entry_word(1), 1);
    for (uint32_t x = 0; x < 8; ++x)
        EXPECT_EQ(f[x], x == 3 ? UNTOUCHED : uint16_t(0x2222)) << x;
}

TEST(ScanoutLight, EntriesWithLampBeamsShowPlainBackground)
{
    Harness h;
    h.records[1].map = make_record({false, 0, h.c(0), 16 * 64, 0}, 0);
    h.records[2].map = make_record({false, 0, h.c(1), 16 * 64, 0}, 1);
    // One and two layers flag a beam in the layer word, three layers in the top bit of the entry.
    // Map light is then ignored, but pixels 9-11 are still kept because of their depth.
    struct {
        uint32_t entry, word;
    } beams[] = {
        {entry_word(1), 1 | LAYER_BEAM0},
        {entry_word(2), 1 | 2u << 11 | LAYER_BEAM1},
        {entry_word(3) | 0x80000000u, 1 | 2u << 11 | 1u << 22},
    };
    for (const auto& b : beams) {
        const std::vector<uint16_t> f = run(h, PixelMode::Mode1x1, 4, 12, b.entry, b.word);
        for (uint32_t x = 0; x < W; ++x) {
            const bool lit = x >= 4 && x < 12 && h.depth[x] == 0xFFFF;
            EXPECT_EQ(f[x], lit ? 0x0F0F : UNTOUCHED) << x;
        }
    }
}

TEST(ScanoutLight, ScanOutHandsRowAndEntryToTheHook)
{
    Harness h;
    h.records[1].map = make_record({true, 2, h.m.small.data(), 0, 0}, 0);
    // View rows are indexed from 0 here, while the frame starts at `top`, so view row 21 lands in
    // the second frame row.
    std::vector<uint32_t> slots(22 * SBUF_ROW_WORDS, 0);
    // Row 21 of the view: a layered entry [5, 15) between background gaps; row 20 is covered.
    uint32_t* row = slots.data() + 21 * SBUF_ROW_WORDS;
    row[0] = 3;
    row[1] = 3;
    row[2] = 5;
    row[3] = make_entry(5, 15, SBUF_NO_NEXT, KIND_LAYERED);
    row[4] = 1;
    slots[20 * SBUF_ROW_WORDS] = SBUF_HEAD_FULL;
    std::vector<uint16_t> frame(2 * W, UNTOUCHED);
    std::vector<uint16_t> depth(2 * W, 0xFFFF);
    ScanoutParams p;
    p.left = 0;
    p.right = W;
    p.top = 20;
    p.bottom = 22;
    p.span_rows = slots.data();
    p.frame = reinterpret_cast<uint8_t*>(frame.data());
    p.depth = reinterpret_cast<const uint8_t*>(depth.data());
    p.span_row_pitch = 2 * W;
    // Differs from the harness's own background pair, so the gaps show which of the two filled
    // them.
    p.background_pair = 0x77777777;
    p.layered = scanout_light_layered;
    p.layered_ctx = &h.lt;
    sbuf_scanout_1x1(p);
    const std::vector<light_map_layer> recs = {h.records[1].map};
    for (uint32_t x = 0; x < W; ++x) {
        EXPECT_EQ(frame[x], UNTOUCHED) << x;
        // Map positions count from the entry's left end, 5, and not from the left edge of the
        // view.
        const uint16_t want = x >= 5 && x < 15 ? oracle(h.t, h.lt.base_colours, recs, 5, x) : 0x7777;
        EXPECT_EQ(frame[W + x], want) << x;
    }
}

} // namespace
