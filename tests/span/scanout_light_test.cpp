/*
 * Draws single layered span entries through the light scan-out and compares the resulting pixels
 * with colours computed here by a slower, direct method. Harness owns made-up tables, maps,
 * records and a depth row, and the scan-out reads them through raw pointers. A test stores its
 * records first and packs their indices into a layer word, then run draws the entry into a frame
 * of two screen rows. For beams, beam_levels first gives the light of each pixel and beam_oracle
 * turns it into a colour. Pixels with a depth other than 0xFFFF must keep the UNTOUCHED marker.
 */
#include "span/scanout_light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace md::span;

namespace {

constexpr uint32_t W = 40;          // span pixels of the row
constexpr uint16_t UNTOUCHED = 0xDEAD;
// Used both for the drawn entry and by the expected-colour formulas, so the two must change
// together. The full scan-out test places its entry in row 21 for the same reason.
constexpr float ROW_Y = 21.0f;

// Tables with entries that differ by block, channel, level and value, so that any wrong
// look-up shows.
struct Tables {
    // A block is 3072 values: three channels of 1024, each 32 levels of 32 values. The light
    // tables have 8 blocks and the colour tables 24.
    std::vector<uint16_t> light = std::vector<uint16_t>(8 * 3072);
    std::vector<uint16_t> colour = std::vector<uint16_t>(24 * 3072);
    std::vector<uint32_t> grey = std::vector<uint32_t>(8 * 32);
    Tables()
    {
        for (size_t i = 0; i < light.size(); ++i) light[i] = uint16_t(i * 40503u >> 3);
        for (size_t i = 0; i < colour.size(); ++i) colour[i] = uint16_t(i * 2654435761u >> 11);
        for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint32_t(i * 2246822519u);
    }
    // Channel 2 goes with the top five bits of a pixel and channel 0 with the lowest five. Block
    // 1, channel 2, level 3, value 4 is entry 3072 + 2048 + 96 + 4 = 5220.
    uint16_t lt(uint32_t block, int ch, uint32_t level, uint32_t v) const { return light[block * 3072 + ch * 1024 + level * 32 + v]; }
    uint16_t ct(uint32_t block, int ch, uint32_t level, uint32_t v) const { return colour[block * 3072 + ch * 1024 + level * 32 + v]; }
};

// Map data: colour maps and intensity maps with values that exercise the level limits.
struct Maps {
    // 4096 entries make a map of 64 by 64.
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

// A short description of a light map, turned into a full record by make_record. Of the last two
// fields, each matters to one kind of map and is 0 in the cases for the other.
struct Layer {
    bool intensity;
    uint32_t block;
    const uint8_t* pixels;
    int32_t level_offset;   // colour maps
    int32_t bias_levels;    // intensity maps
};

light_map_layer make_record(const Layer& l, int n)
{
    light_map_layer r{};
    // n shifts and widens the rectangle, so the layers of one entry read different map cells and a
    // mixed-up record shows in the colours.
    r.left = -3.25f - 2.0f * float(n);
    r.top = 5.5f + float(n);
    r.right = r.left + 37.0f + float(n);
    r.bottom = r.top + 41.0f;
    // The map's 64 columns in 16.16 spread over the width: 4194304 is 64 * 65536. For n = 0 the
    // width is 37, which gives about 113359.6, or 1.73 columns per pixel. Rows have their unit at
    // bit 22, so v_step starts from 64 * 4194304.
    r.u_step = 4194304.0f / (r.right - r.left);
    r.v_step = 268435456.0f / (r.bottom - r.top);
    r.u_step_int = int32_t(r.u_step);
    r.kind = uint16_t((l.intensity ? LAYER_KIND_INTENSITY : 0) | l.block);
    r.depth = 100;
    r.pixels = l.pixels;
    r.colour_level_offset = l.level_offset;
    // Whole levels to 16.16: a bias of -8 is stored as -524288.
    r.intensity_bias = l.bias_levels * 65536;
    return r;
}

// Map entry under span pixel x of a record, from the map position formulas.
uint32_t map_cell(const light_map_layer& r, uint32_t x0, uint32_t x)
{
    // Only the first pixel's column comes from the exact formula; the later ones add the truncated
    // integer step. The cell therefore depends on where the entry starts, which is why x0 is
    // passed along with x.
    const int32_t col = int32_t(std::nearbyint((double(x0) - r.left) * double(r.u_step)));
    const int32_t row = int32_t(std::nearbyint((double(ROW_Y) - r.top) * double(r.v_step)));
    // The mask removes the fraction of the row, leaving the low 22 bits to the column. A column
    // past 63 carries into the row, and the final 4095 wraps the position inside the map.
    const uint32_t pos = (uint32_t(row) & 0xFFC00000u) + uint32_t(col) + (x - x0) * uint32_t(r.u_step_int);
    return (pos >> 16) & 4095;
}

uint16_t colour_at(const light_map_layer& r, uint32_t cell)
{
    // The map is held as a byte pointer, and memcpy reads the 16-bit value without alignment or
    // aliasing trouble.
    uint16_t c;
    std::memcpy(&c, r.pixels + 2 * cell, 2);
    return c;
}

// Colour of a lit background pixel by the table of layer combinations.
uint16_t oracle(const Tables& t, const uint32_t base[3], const std::vector<light_map_layer>& recs, uint32_t x0,
                uint32_t x)
{
    std::vector<const light_map_layer*> cs, is;
    for (const auto& r : recs) (r.kind & 0x8000 ? is : cs).push_back(&r);
    // The blocks of all maps of one kind are ORed, and each colour map is then shaded with the
    // combined block: blocks 1, 2 and 4 all read block 7.
    uint32_t cblock = 0, iblock = 0;
    for (auto* r : cs) cblock |= r->kind & 7;
    for (auto* r : is) iblock |= r->kind & 0x7FFF;
    uint16_t terms = 0;
    for (auto* r : cs) {
        const uint16_t c = colour_at(*r, map_cell(*r, x0, x));
        const uint32_t lvl = uint32_t(r->colour_level_offset) / 64;
        // Terms are added in 16 bits with no limit per channel, so a large sum carries into the
        // next channel or falls off the top.
        terms = uint16_t(terms + t.ct(cblock, 2, lvl, c >> 11) + t.ct(cblock, 1, lvl, (c >> 6) & 31) +
                         t.ct(cblock, 0, lvl, c & 31));
    }
    // With colour maps alone the base depends on how many there are: one takes base_colours[0],
    // three take base_colours[2]. Only the low half of the base word counts.
    if (is.empty()) return uint16_t(base[cs.size() - 1] + terms);
    uint32_t bytes = 0;
    int32_t bias = 0;
    for (auto* r : is) {
        bytes += r->pixels[map_cell(*r, x0, x)];
        bias += r->intensity_bias >> 16;
    }
    // The map bytes are reduced to 8 bits before the biases are added, and the clamp to 0 to 31
    // comes last. Bytes 250 and 10 with a bias of -4 give 260 % 256 - 4 = 0, not 31.
    int32_t level = int32_t(bytes % 256) + bias;
    level = level < 0 ? 0 : level > 31 ? 31 : level;
    if (cs.empty()) return uint16_t(t.grey[iblock * 32 + uint32_t(level)]);
    // One colour map with one intensity map reads from block 16 up, every mix of three layers from
    // block 8 up. Intensity block 5 gives 21 in the first case and 13 in the second.
    const uint32_t block = (cs.size() == 1 && is.size() == 1 ? 16 : 8) + iblock;
    const uint16_t grey = uint16_t(t.ct(block, 2, level, 8) + t.ct(block, 1, level, 8) + t.ct(block, 0, level, 8));
    return uint16_t(grey + terms);
}

struct Case {
    const char* name;
    std::vector<Layer> layers;
};

// lt points into this object's own vectors, so a copy would still read the tables, records and
// depth of the object it was copied from.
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
        // The two halves differ, so a result built from the wrong half of a base word does not
        // pass.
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

// Columns stay 0 because run hands x0 and x1 over separately. Only the kind and the flag matter:
// one layer is unflagged, two are flagged, three have their own kind.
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
    // The frame pointer starts at pixel x0, while the depth pointer starts at column 0 of the row.
    // The last value is the distance between screen rows in bytes, two per pixel.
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
    const uint32_t x0 = 2, x1 = 37;
    for (const Case& c : cases) {
        std::vector<light_map_layer> recs;
        uint32_t word = 0;
        for (size_t k = 0; k < c.layers.size(); ++k) {
            recs.push_back(make_record(c.layers[k], int(k)));
            // Record k + 1 goes into slot k, so index 0 is not used. Three layers give 1 + (2 <<
            // 11) + (3 << 22) = 0xC01001.
            h.records[k + 1].map = recs.back();
            word |= uint32_t(k + 1) << (11 * k);
        }
        const uint32_t entry = entry_word(c.layers.size());
        for (PixelMode mode : {PixelMode::Mode1x1, PixelMode::Mode2x1, PixelMode::Mode2x2}) {
            const size_t px = mode == PixelMode::Mode1x1 ? 1 : 2;
            const std::vector<uint16_t> f = run(h, mode, x0, x1, entry, word);
            for (uint32_t x = 0; x < W; ++x) {
                const bool lit = x >= x0 && x < x1 && h.depth[x] == 0xFFFF;
                const uint16_t want = lit ? oracle(h.t, h.lt.base_colours, recs, x0, x) : UNTOUCHED;
                // Only Mode2x2 writes the second screen row. In the other modes that row must
                // still hold the marker.
                const uint16_t lower = lit && mode == PixelMode::Mode2x2 ? want : UNTOUCHED;
                for (size_t k = 0; k < px; ++k) {
                    ASSERT_EQ(f[x * px + k], want) << c.name << " mode " << int(mode) << " x " << x;
                    ASSERT_EQ(f[W * px + x * px + k], lower) << c.name << " mode " << int(mode) << " x " << x;
                }
            }
        }
    }
}

TEST(ScanoutLight, BlackColourMapAtIdentityLevelShowsBaseOne)
{
    Harness h;
    std::vector<uint16_t> black(4096, 0);
    // Block 0 at level 16 shades value 0 to nothing.
    for (int ch = 0; ch < 3; ++ch) h.t.colour[ch * 1024 + 16 * 32] = 0;
    // With the three table values for 0 cleared, the layer term is 0 and the low half of
    // base_colours[0], 0x2222, is left. Column 3 was drawn before and keeps its marker.
    h.records[1].map = make_record({false, 0, reinterpret_cast<const uint8_t*>(black.data()), 16 * 64, 0}, 0);
    const std::vector<uint16_t> f = run(h, PixelMode::Mode1x1, 0, 8, entry_word(1), 1);
    for (uint32_t x = 0; x < 8; ++x)
        EXPECT_EQ(f[x], x == 3 ? UNTOUCHED : uint16_t(0x2222)) << x;
}

// ---- lamp beams

// Depth-cue entries: thresholds of 65536 x depth (40, 20, 10) with a slope and offset each.
const uint32_t kCueThresholds[5] = {0xFFFFFFFFu, 40u << 16, 20u << 16, 10u << 16, 0};
// Each row is a slope and an offset, giving slope * (offset - depth) in 16.16. Depth 16 lies below
// the thresholds for 40 and 20 and reaches the one for 10, so it uses row 3: 5898.24 * (45 - 16),
// about 2.6 levels.
const float kCueSlopes[5][2] = {{0, 0}, {983.04f, 140}, {3932.16f, 70}, {5898.24f, 45}, {9830.4f, 30}};
// A depth cue of nothing: the light of a face is its beam term alone.
const uint32_t kFlatThresholds[2] = {0xFFFFFFFFu, 0};
// Two rows are enough: the first threshold lies above the depth keys in use, and the second, 0,
// takes everything else.
const float kFlatSlopes[2][2] = {{0, 0}, {0, 0}};
// The point where the planes take their centre values. Row 21 lies 9 below it, and a pixel x lies
// x - 19.5 to its side.
constexpr float PCX = 19.5f, PCY = 12.0f;

// Faces: depth plane, beam plane and their run steps. Faces 1-4 vary over the row (1 and 2
// cross depth-cue thresholds, 1 recedes to the left, 2 to the right; their run steps are not
// 16 times the per-pixel slopes, so a run boundary taken from the planes shows); faces 5-10 are
// flat at depth 16 with lights (under the flat depth cue) of exactly 16, 15, 15 - 1/65536, 2, -5
// and 40 levels.
const beam_layer kFaces[11] = {
    {},
    {0.0015f, -0.0002f, 0.07f, 300.0f, 50.0f, 45875.0f, 0.0248f, 5400.0f},
    {-0.0016f, 0.0001f, 0.08f, -200.0f, 0.0f, 30000.0f, -0.0262f, -3650.0f},
    {0.0005f, 0.0f, 0.09f, 100.0f, 0.0f, -15000.0f, 0.008f, 1600.0f},
    {0.0002f, 0.0003f, 0.03f, -150.0f, 20.0f, 30000.0f, 0.0032f, -2400.0f},
    {0, 0, 0.0625f, 0, 0, 65536.0f, 0, 0},
    {0, 0, 0.0625f, 0, 0, 61440.0f, 0, 0},
    {0, 0, 0.0625f, 0, 0, 61439.9375f, 0, 0},
    {0, 0, 0.0625f, 0, 0, 8192.0f, 0, 0},
    {0, 0, 0.0625f, 0, 0, -20480.0f, 0, 0},
    {0, 0, 0.0625f, 0, 0, 163840.0f, 0, 0},
};

// The view points at constant arrays of this file, so it can be copied and kept freely. cue_count
// must match the length of the chosen tables.
beam_view make_view(bool flat)
{
    beam_view v;
    v.beams = kFaces;
    v.proj_centre_x = PCX;
    v.proj_centre_y = PCY;
    v.cue_thresholds = flat ? kFlatThresholds : kCueThresholds;
    v.cue_slopes = flat ? kFlatSlopes : kCueSlopes;
    v.cue_count = flat ? 2 : 5;
    return v;
}

// Light of face b at plane values (iz, bv): beam term and the depth cue of the first
// threshold the depth key reaches, searched from the head of the table.
float face_light_of(const beam_view& v, float iz, float bv)
{
    const float z = 1.0f / iz;
    // The key is the depth in 16.16. The final threshold of 0 is what ends the search below, since
    // no unsigned key is smaller.
    const uint32_t key = uint32_t(int32_t(std::nearbyint(z * 65536.0f)));
    uint32_t j = 0;
    while (key < v.cue_thresholds[j]) ++j;
    // Under the flat cue face 5 gives 65536 * 16 = 1048576, exactly 16 levels, because its inverse
    // depth of 0.0625 is depth 16.
    return bv * z + v.cue_slopes[j][0] * (v.cue_slopes[j][1] - z);
}

// The 16.16 integer light of every pixel of [x0, x1) under the faces: exact at x0, at the
// multiples of 16 (the later ones from the previous boundary's planes plus the run steps) and
// at x1, stepped in between; several faces add.
std::vector<int32_t> beam_levels(const beam_view& v, const std::vector<int>& faces, uint32_t x0, uint32_t x1)
{
    const float dy = ROW_Y - PCY;
    struct Bound {
        uint32_t x;
        bool planes;   // evaluated from the planes, else stepped from the previous boundary
    };
    std::vector<Bound> bounds = {{x0, true}};
    if (x1 - x0 < 16) {
        bounds.push_back({x1, true});
    } else {
        // The first multiple of 16 beyond x0, even if x0 is one itself: 2 gives 16 and 16 gives
        // 32. For columns 2 to 37 the boundaries are 2, 16, 32 and 37, of which only 32 is
        // stepped.
        const uint32_t b1 = (x0 / 16) * 16 + 16;
        bounds.push_back({b1, true});
        for (uint32_t b = b1 + 16; b <= x1; b += 16) bounds.push_back({b, false});
        if (x1 % 16) bounds.push_back({x1, true});
    }
    std::vector<std::vector<float>> light(faces.size());
    for (size_t k = 0; k < faces.size(); ++k) {
        const beam_layer& f = kFaces[faces[k]];
        // These outlive one pass of the loop because a stepped boundary continues from the planes
        // of the boundary before it.
        float iz = 0, bv = 0;
        for (const Bound& b : bounds) {
            if (b.planes) {
                const float dx = float(b.x) - PCX;
                iz = f.inv_z_dx * dx + f.inv_z_dy * dy + f.inv_z_at_centre;
                bv = f.beam_dx * dx + f.beam_dy * dy + f.beam_at_centre;
            } else {
                iz += f.inv_z_dx16;
                bv += f.beam_dx16;
            }
            light[k].push_back(face_light_of(v, iz, bv));
        }
    }
    int32_t l = 0;
    // Each face is rounded on its own before adding, which can differ by a unit or so from
    // rounding the sum.
    for (size_t k = 0; k < faces.size(); ++k) l += int32_t(std::nearbyint(light[k][0]));
    std::vector<int32_t> out;
    for (size_t i = 1; i < bounds.size(); ++i) {
        const uint32_t n = bounds[i].x - bounds[i - 1].x;
        float change = 0.0f;
        for (size_t k = 0; k < faces.size(); ++k) change += light[k][i] - light[k][i - 1];
        // The change of all faces together is rounded once into one integer step. l is not set
        // anew at a boundary, so what the rounding leaves over carries into the next part.
        const int32_t step = int32_t(std::nearbyint(change * (1.0f / float(n))));
        // The level is stored before it is stepped, so the first pixel has the starting light.
        // Adding as unsigned keeps an overflow well defined.
        for (uint32_t j = 0; j < n; ++j, l = int32_t(uint32_t(l) + uint32_t(step))) out.push_back(l);
    }
    return out;
}

// One layer of a beam entry: a face, or a light map.
struct BLayer {
    int face;      // 0: a light map
    Layer map;
};

// Limits 16.16 light to a level from 0 to 31: -5 levels give 0, 15 levels less 1/65536 give 14,
// and 40 levels give 31.
uint32_t held(int32_t light) { return light < 0 ? 0 : light >= 31 * 65536 ? 31 : uint32_t(light) >> 16; }

// Colour of a lit background pixel under beams by the table of layer combinations.
uint16_t beam_oracle(const Tables& t, const std::vector<BLayer>& layers, const std::vector<light_map_layer>& recs,
                     int32_t light, uint32_t x0, uint32_t x)
{
    // Takes values 8, 4 and 2 of channels 0, 1 and 2 at one level and ORs them, unlike the colour
    // terms, which are added.
    auto water = [](const std::vector<uint16_t>& tbl, uint32_t block, uint32_t lv) {
        const uint16_t* p = tbl.data() + block * 3072 + lv * 32;
        return uint16_t(p[8] | p[1024 + 4] | p[2048 + 2]);
    };
    auto term = [&](const light_map_layer& r, uint32_t block) {
        const uint16_t c = colour_at(r, map_cell(r, x0, x));
        const uint32_t lvl = uint32_t(r.colour_level_offset) / 64;
        return uint16_t(t.ct(block, 2, lvl, c >> 11) + t.ct(block, 1, lvl, (c >> 6) & 31) + t.ct(block, 0, lvl, c & 31));
    };
    size_t nb = 0;
    std::vector<const light_map_layer*> cs, is;
    // Splits the layers by kind but keeps their order, which counts for two colour maps. The
    // record slot of a face was left blank and is skipped.
    for (size_t k = 0; k < layers.size(); ++k) {
        if (layers[k].face) ++nb;
        else (recs[k].kind & 0x8000 ? is : cs).push_back(&recs[k]);
    }
    int32_t raised = light;   // light + biases + bytes << 16
    // Bias and byte are added to the beam light in 16.16 before any limit applies, so a negative
    // bias can cancel the beam. Unlike in oracle, the bytes are not first reduced to 8 bits.
    for (auto* r : is) raised = int32_t(uint32_t(raised) + uint32_t(r->intensity_bias) + (uint32_t(r->pixels[map_cell(*r, x0, x)]) << 16));
    const uint32_t k_c0 = cs.empty() ? 0 : cs[0]->kind & 7;
    if (cs.empty() && is.empty()) {
        // A single beam holds negative light at level 0. With two or three beams the comparison is
        // unsigned, so a negative sum counts as huge and gives level 31: 2 and -5 levels add up to
        // -3 and show as 31.
        if (nb == 1) return water(t.light, 0, held(light));
        return water(t.light, 0, uint32_t(light) >= 0x1F0000u ? 31 : uint32_t(light) >> 16);
    }
    if (is.empty() && cs.size() == 1) return uint16_t(water(t.colour, 16, held(light)) + term(*cs[0], k_c0));
    if (cs.empty() && is.size() == 1) return water(t.light, is[0]->kind & 7, held(raised));
    // Here the first colour map uses its own block and only the second uses both blocks ORed. Maps
    // with blocks 6 and 1 are shaded with 6 and then 7.
    if (cs.size() == 2)
        return uint16_t(water(t.colour, 8, held(light)) + term(*cs[0], k_c0) + term(*cs[1], k_c0 | (cs[1]->kind & 7)));
    if (is.size() == 2) return water(t.light, (is[0]->kind | is[1]->kind) & 7, held(raised));
    // What remains is one beam, one colour map and one intensity map in some order, so both lists
    // have a first element.
    return uint16_t(water(t.colour, 16 + (is[0]->kind & 7), held(raised)) + term(*cs[0], k_c0));
}

struct BeamCase {
    const char* name;
    std::vector<BLayer> layers;
    uint32_t x0, x1;
    bool flat = false;   // depth cue of nothing
};

// Runs every case in every pixel mode against the oracle; pixels drawn before keep their colour.
void check_beam_cases(const std::vector<BeamCase>& cases)
{
    for (const BeamCase& c : cases) {
        Harness h;
        h.lt.beams = make_view(c.flat);
        std::vector<light_map_layer> recs(c.layers.size());
        std::vector<int> faces;
        uint32_t word = 0;
        bool third_beam = false;
        for (size_t k = 0; k < c.layers.size(); ++k) {
            // A map's index points into the records and a face's index into kFaces. The two ranges
            // overlap, so only the beam bits tell which is meant.
            uint32_t index = uint32_t(k + 1);
            if (c.layers[k].face) {
                index = uint32_t(c.layers[k].face);
                faces.push_back(c.layers[k].face);
                // The word has beam bits for slots 0 and 1 only. A beam in slot 2 is marked by bit
                // 31 of the entry.
                if (k < 2) word |= k == 0 ? LAYER_BEAM0 : LAYER_BEAM1;
                else third_beam = true;
            } else {
                recs[k] = make_record(c.layers[k].map, int(k));
                h.records[k + 1].map = recs[k];
            }
            word |= index << (11 * k);
        }
        const uint32_t entry = entry_word(c.layers.size()) | (third_beam ? 0x80000000u : 0u);
        // Counted from c.x0 rather than column 0, hence the light[x - c.x0] further down.
        const std::vector<int32_t> light = beam_levels(h.lt.beams, faces, c.x0, c.x1);
        for (PixelMode mode : {PixelMode::Mode1x1, PixelMode::Mode2x1, PixelMode::Mode2x2}) {
            const size_t px = mode == PixelMode::Mode1x1 ? 1 : 2;
            const std::vector<uint16_t> f = run(h, mode, c.x0, c.x1, entry, word);
            for (uint32_t x = 0; x < W; ++x) {
                const bool lit = x >= c.x0 && x < c.x1 && h.depth[x] == 0xFFFF;
                const uint16_t want = lit ? beam_oracle(h.t, c.layers, recs, light[x - c.x0], c.x0, x) : UNTOUCHED;
                const uint16_t lower = lit && mode == PixelMode::Mode2x2 ? want : UNTOUCHED;
                for (size_t k = 0; k < px; ++k) {
                    ASSERT_EQ(f[x * px + k], want) << c.name << " mode " << int(mode) << " x " << x;
                    ASSERT_EQ(f[W * px + x * px + k], lower) << c.name << " mode " << int(mode) << " x " << x;
                }
            }
        }
    }
}

BLayer face(int f) { return {f, {}}; }
// Levels are given in whole table rows and stored in units of 64, so level 16 becomes an offset of
// 1024.
BLayer cmap(uint32_t block, const uint8_t* px, int32_t level) { return {0, {false, block, px, level * 64, 0}}; }
BLayer imap(uint32_t block, const uint8_t* px, int32_t bias) { return {0, {true, block, px, 0, bias}}; }

TEST(ScanoutLight, BeamLightPartsAndSums)
{
    // The flat cases have known sums. Faces 5 and 6 make exactly 31, faces 5 and 7 fall 1/65536
    // short and show level 30, and faces 8, 9 and 10 add up to 2 - 5 + 40 = 37.
    const std::vector<BeamCase> cases = {
        // One part shorter than 16, one whole part at a multiple of 16, and longer entries
        // with a first part, whole runs and a last part.
        {"b short", {face(1)}, 3, 12},
        {"b 16 at 16", {face(1)}, 16, 32},
        {"b long", {face(1)}, 2, 37},
        {"b long, ends at 32", {face(2)}, 5, 32},
        {"b 15 across 16", {face(2)}, 9, 24},
        {"b b", {face(1), face(3)}, 1, 39},
        {"b b short", {face(2), face(4)}, 20, 31},
        {"b b crossing 31.0", {face(1), face(6)}, 0, 40},
        {"b b b", {face(4), face(3), face(2)}, 0, 40},
        {"b b b crossing 31.0", {face(1), face(4), face(3)}, 0, 40},
        {"b b b 16", {face(3), face(4), face(3)}, 16, 32},
        // Level limits: a single face at -5 shows level 0; sums at 31.0 and just below, and a
        // negative sum, with two and three faces.
        {"b negative", {face(9)}, 4, 8, true},
        {"b at 40", {face(10)}, 4, 8, true},
        {"b b at 31.0", {face(5), face(6)}, 4, 8, true},
        {"b b below 31.0", {face(5), face(7)}, 4, 8, true},
        {"b b negative", {face(8), face(9)}, 4, 8, true},
        {"b b b at 37", {face(8), face(9), face(10)}, 4, 8, true},
    };
    check_beam_cases(cases);
}

TEST(ScanoutLight, BeamsWithLightMapsInEveryOrder)
{
    // The records keep raw pointers into these maps, so the maps must live until the check has
    // run. They hold the same values as the ones in each Harness, being filled by the same
    // formulas.
    const Maps maps;
    const uint8_t* small = maps.small.data();
    const uint8_t* mid = maps.mid.data();
    const uint8_t* c0 = reinterpret_cast<const uint8_t*>(maps.colour_a.data());
    const uint8_t* c1 = reinterpret_cast<const uint8_t*>(maps.colour_b.data());
    // The limit cases hold for every map byte: 2 levels less 40 plus at most 31 stays below 0, and
    // 40 plus 2 is past 31 before the map adds anything.
    const std::vector<BeamCase> cases = {
        {"b c", {face(1), cmap(3, c0, 16)}, 2, 37},
        {"c b", {cmap(5, c1, 7), face(2)}, 2, 37},
        {"b i", {face(1), imap(2, small, -3)}, 2, 37},
        {"i b", {imap(6, mid, 4), face(2)}, 2, 37},
        // Intensity levels below 0 and at 31 or more, with a colour term beside them.
        {"b i below 0", {face(8), imap(1, small, -40)}, 0, 20, true},
        {"b i above 31", {face(10), imap(1, mid, 2)}, 0, 20, true},
        {"i b c limits", {imap(3, mid, -35), face(1), cmap(1, c0, 25)}, 0, 40},
        {"c i b above 31", {cmap(2, c1, 9), imap(4, small, 10), face(10)}, 3, 30, true},
        {"b c c", {face(1), cmap(1, c0, 12), cmap(2, c1, 20)}, 2, 37},
        {"c b c", {cmap(4, c1, 3), face(2), cmap(2, c0, 30)}, 2, 37},
        {"c c b", {cmap(6, c0, 16), cmap(1, c1, 16), face(4)}, 2, 37},
        {"b i c", {face(1), imap(2, small, 1), cmap(5, c1, 10)}, 2, 37},
        {"c i b", {cmap(3, c0, 20), imap(6, mid, -12), face(2)}, 2, 37},
        {"b i i", {face(4), imap(1, small, -2), imap(4, mid, 0)}, 2, 37},
        {"i b i", {imap(2, mid, -20), face(1), imap(5, small, -9)}, 2, 37},
        {"b b c", {face(1), face(2), cmap(3, c0, 16)}, 2, 37},
        {"c b b", {cmap(7, c1, 5), face(4), face(3)}, 2, 37},
        {"b i b", {face(3), imap(5, small, -4), face(4)}, 2, 37},
        {"b b i limits", {face(9), face(8), imap(2, mid, -1)}, 0, 40, true},
    };
    check_beam_cases(cases);
}

TEST(ScanoutLight, BeamEntriesWithoutRecordsShowPlainBackground)
{
    Harness h;
    h.lt.beams = make_view(false);
    // A beam beside a record with no map, and beams without their records.
    const uint32_t map_less = 3 | 1u << 11 | LAYER_BEAM1;
    const std::vector<uint16_t> f = run(h, PixelMode::Mode1x1, 4, 12, entry_word(2), map_less);
    // The first frame is already stored in f, so removing the faces affects only the second run.
    h.lt.beams.beams = nullptr;
    const std::vector<uint16_t> g = run(h, PixelMode::Mode1x1, 4, 12, entry_word(1), 1 | LAYER_BEAM0);
    for (uint32_t x = 0; x < W; ++x) {
        const bool lit = x >= 4 && x < 12 && h.depth[x] == 0xFFFF;
        EXPECT_EQ(f[x], lit ? 0x0F0F : UNTOUCHED) << x;
        EXPECT_EQ(g[x], lit ? 0x0F0F : UNTOUCHED) << x;
    }
}

TEST(ScanoutLight, ScanOutHandsRowAndEntryToTheHook)
{
    Harness h;
    h.records[1].map = make_record({true, 2, h.m.small.data(), 0, 0}, 0);
    // Rows are found by view row number, so the storage reaches up to row 21 although only rows 20
    // and 21 are scanned.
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
    // A depth buffer of its own, with no column drawn before, so the entry shows over its full
    // width here.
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
    // Differs from the background pair held in h.lt, so the pixels beside the entry show which of
    // the two was used.
    p.background_pair = 0x77777777;
    p.layered = scanout_light_layered;
    p.layered_ctx = &h.lt;
    sbuf_scanout_1x1(p);
    const std::vector<light_map_layer> recs = {h.records[1].map};
    for (uint32_t x = 0; x < W; ++x) {
        // The first frame row belongs to view row 20, which is fully covered and must not be
        // written. Row 21 starts at frame[W].
        EXPECT_EQ(frame[x], UNTOUCHED) << x;
        const uint16_t want = x >= 5 && x < 15 ? oracle(h.t, h.lt.base_colours, recs, 5, x) : 0x7777;
        EXPECT_EQ(frame[W + x], want) << x;
    }
}

} // namespace
