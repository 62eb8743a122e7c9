// Span routines of the secondary views and the object view's transform, checked pixel by pixel
// against a small model of the run rules written here: run ends, rounding, steps, depth-cue
// segment, level and colour.
#include "cockpit/inset/inset_span.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Model of one span.

struct planes {
    float iz, uz, vz, lz;
};
struct steps {
    float d_iz, d_uz, d_vz, d_lz;
};
struct end_values {
    float u, v, l, zf;
};
struct pixel_state {
    uint32_t u, v, l, zf;
};
struct cue_tables {
    uint32_t threshold[9];
    float slope[9][2];
};

int32_t rint32(float f) { return int32_t(std::lrint(f)); }

// Values at a run end from its planes; the depth-cue segment is searched from index 1 each time.
end_values end_at(const planes& p, const cue_tables& cue, bool lit)
{
    const float z = 1.0f / p.iz;
    end_values e{p.uz * z, p.vz * z, 0.0f, z * 65536.0f};
    if (lit) {
        const uint32_t key = uint32_t(rint32(e.zf));
        int k = 1;
        while (k < 8 && key < cue.threshold[k])
            ++k;
        e.l = p.lz * z + cue.slope[k][0] * (cue.slope[k][1] - z);
    }
    return e;
}

planes planes_at(const planes& row, const steps& d, float x_rel)
{
    return {row.iz + x_rel * d.d_iz, row.uz + x_rel * d.d_uz, row.vz + x_rel * d.d_vz, row.lz + x_rel * d.d_lz};
}

// Run ends of [left, right): one run under 16 pixels, else up to the next multiple of 16, whole
// runs of 16 and the rest. `cut_at_16` instead cuts every span at the multiples (a wrong rule,
// to show that the tests see the difference).
std::vector<int> run_ends(int left, int right, bool cut_at_16 = false)
{
    std::vector<int> ends;
    if (right - left < 16 && !cut_at_16) {
        ends.push_back(right);
        return ends;
    }
    int b = (left & ~15) + 16;
    for (; b < right; b += 16)
        ends.push_back(b);
    ends.push_back(right);
    return ends;
}

// The per-pixel accumulators of [left, right).
std::vector<pixel_state> model_span(int left, int right, const planes& row, const steps& d, float centre,
                                    const cue_tables& cue, bool lit, bool cut_at_16 = false)
{
    std::vector<pixel_state> out;
    planes p = planes_at(row, d, float(left) - centre);
    end_values s = end_at(p, cue, lit);
    pixel_state a{uint32_t(rint32(s.u)), uint32_t(rint32(s.v)), uint32_t(rint32(s.l)), uint32_t(rint32(s.zf))};
    int x = left;
    bool previous_whole = false;
    for (int e : run_ends(left, right, cut_at_16)) {
        const int n = e - x;
        // Ends of whole runs after the first come from the previous end plus 16 steps.
        if (previous_whole && n == 16)
            p = {p.iz + 16.0f * d.d_iz, p.uz + 16.0f * d.d_uz, p.vz + 16.0f * d.d_vz, p.lz + 16.0f * d.d_lz};
        else
            p = planes_at(row, d, float(e) - centre);
        previous_whole = true;
        const end_values ev = end_at(p, cue, lit);
        const float r = 1.0f / float(n);
        const uint32_t du = uint32_t(rint32((ev.u - s.u) * r)), dv = uint32_t(rint32((ev.v - s.v) * r));
        const uint32_t dl = uint32_t(rint32((ev.l - s.l) * r)), dz = uint32_t(rint32((ev.zf - s.zf) * r));
        for (int i = 0; i < n; ++i) {
            out.push_back(a);
            a.u += du, a.v += dv, a.l += dl, a.zf += dz;
        }
        s = ev;
        x = e;
    }
    return out;
}

// Colour of a texel through a block at a 16.16 light (walker routines).
uint16_t lit_colour(int block, uint16_t t, uint32_t light)
{
    const auto& b = light_tables[block];
    if (int32_t(light) < 0)
        return uint16_t(b[0][0][0] | b[1][0][0] | b[2][0][0]);
    uint32_t k = uint32_t(int32_t(light) >> 16);
    if (k > 31)
        k = 31;
    return uint16_t(b[0][k][t & 31] | b[1][k][(t >> 6) & 31] | b[2][k][t >> 11]);
}

uint16_t texel(const std::vector<uint16_t>& tex, int size, const pixel_state& a)
{
    return tex[size_t((a.v >> 16) & uint32_t(size - 1)) * size + ((a.u >> 16) & uint32_t(size - 1))];
}

// ---------------------------------------------------------------------------------------------
// Fixture: tables with the three channels in separate bits, a texture of scattered values, one
// 2x2 window row (two surface rows) and one 1x1 row, and a depth row.

constexpr float CENTRE = 32.0f;
constexpr size_t PITCH = 1024;

struct InsetSpan : ::testing::Test {
    std::vector<uint16_t> tex64, tex128, tex256;
    std::vector<uint8_t> surface = std::vector<uint8_t>(PITCH * 2, 0xEE);
    std::vector<uint16_t> depth = std::vector<uint16_t>(256, 0xFFFF);
    cue_tables cue{};
    steps d{};

    static std::vector<uint16_t> scattered(int size, uint32_t seed)
    {
        std::vector<uint16_t> t(size_t(size) * size);
        for (auto& v : t) {
            seed = seed * 1664525u + 1013904223u;
            v = uint16_t(seed >> 16);
        }
        return t;
    }

    void SetUp() override
    {
        for (int block : {0, inset_light_block})
            for (int l = 0; l < 32; ++l)
                for (int v = 0; v < 32; ++v) {
                    light_tables[block][0][l][v] = uint16_t((v + 3 * l + block) & 31);
                    light_tables[block][1][l][v] = uint16_t(((v * 7 + l) & 63) << 5);
                    light_tables[block][2][l][v] = uint16_t(((v * 3 + 5 * l) & 31) << 11);
                }
        tex64 = scattered(64, 1);
        tex128 = scattered(128, 2);
        tex256 = scattered(256, 3);
        // Thresholds at depths 120, 100, 80, 60, 50, 40, 30; a slope per segment.
        const float depths[7] = {120, 100, 80, 60, 50, 40, 30};
        cue.threshold[0] = 0xFFFFFFFFu;
        for (int i = 0; i < 7; ++i)
            cue.threshold[i + 1] = uint32_t(depths[i] * 65536.0f);
        cue.threshold[8] = 0;
        for (int i = 0; i < 9; ++i) {
            cue.slope[i][0] = i == 0 ? 0.0f : 65536.0f * 0.02f * float(i);
            cue.slope[i][1] = i == 0 ? 0.0f : 150.0f;
        }
        use_cue();
        proj_centre_x = CENTRE;
        row_half_pitch = PITCH;
        span_row_address = surface.data();
        span_depth_row = depth.data();
        span_light_offset = 0;
        current_texture = tex64.data();
        // Strong perspective: depth from about 139 at x = 0 to about 30 at x = 64.
        set_steps({0.0004f, 0.0004f * 65536.0f * 20.0f + 500.0f, 300.0f, 900.0f});
    }

    void use_cue()
    {
        std::memcpy(depth_cue_table, cue.threshold, sizeof cue.threshold);
        std::memcpy(depth_cue_slopes, cue.slope, sizeof cue.slope);
    }

    void set_steps(const steps& s)
    {
        d = s;
        auto& g = span_gradients.g;
        g.d_iz = s.d_iz, g.d_uz = s.d_uz, g.d_vz = s.d_vz, g.d_lz = s.d_lz;
        g.d16_iz = 16.0f * s.d_iz, g.d16_uz = 16.0f * s.d_uz, g.d16_vz = 16.0f * s.d_vz, g.d16_lz = 16.0f * s.d_lz;
    }

    uint16_t px2x2(int x, int lower) const
    {
        uint16_t p;
        std::memcpy(&p, surface.data() + size_t(lower) * PITCH + 4 * size_t(x), 2);
        return p;
    }
    uint16_t px1x1(int x) const
    {
        uint16_t p;
        std::memcpy(&p, surface.data() + 2 * size_t(x), 2);
        return p;
    }
};

const inset_row_values perspective_row{0.02f, 0.02f * 65536.0f * 20.0f, 0.02f * 65536.0f * 5.0f, 0.02f * 65536.0f * 4.0f};

// Every pixel of a depth-cued 2x2 span equals the model, for the run cuts of the edge cases.
TEST_F(InsetSpan, RunCutsMatchTheModelPixelForPixel)
{
    const planes row{perspective_row.iz, perspective_row.uz, perspective_row.vz, perspective_row.lz};
    struct span_case {
        int left, right;
    };
    for (span_case c : {span_case{14, 20}, span_case{20, 30}, span_case{5, 40}, span_case{16, 32}, span_case{0, 64},
                        span_case{3, 4}}) {
        SCOPED_TRACE(::testing::Message() << "[" << c.left << ", " << c.right << ")");
        std::fill(surface.begin(), surface.end(), 0xEE);
        inset_span_first_terrain(c.left, c.right, perspective_row);
        const auto want = model_span(c.left, c.right, row, d, CENTRE, cue, true);
        for (int x = c.left; x < c.right; ++x) {
            const pixel_state& a = want[size_t(x - c.left)];
            const uint16_t p = lit_colour(inset_light_block, texel(tex64, 64, a), a.l);
            ASSERT_EQ(px2x2(x, 0), p) << "x " << x;
            ASSERT_EQ(px2x2(x, 1), p) << "x " << x;
        }
        if (c.left > 0) {
            EXPECT_EQ(px2x2(c.left - 1, 0), 0xEEEE);
        }
        if (c.right < 64) {
            EXPECT_EQ(px2x2(c.right, 0), 0xEEEE);
        }
    }
}

// The [14, 20) span is one run: cutting it at 16 would draw other pixels here.
TEST_F(InsetSpan, ShortSpanAcrossSixteenIsOneRun)
{
    // Depth from 5000 at x = 14 to 1250 at x = 20: u falls from about 259 texels to 68. No depth
    // cue (these depths lie far beyond its range).
    std::memset(cue.slope, 0, sizeof cue.slope);
    use_cue();
    set_steps({0.0001f, 30.0f, 20.0f, 0.0f});
    const inset_row_values r{0.002f, 0.002f * 65536.0f * 30.0f, 0.002f * 65536.0f * 8.0f, 0.0f};
    const planes row{r.iz, r.uz, r.vz, r.lz};
    const auto one = model_span(14, 20, row, d, CENTRE, cue, true);
    const auto cut = model_span(14, 20, row, d, CENTRE, cue, true, true);
    bool differs = false;
    for (size_t i = 0; i < one.size(); ++i)
        differs |= lit_colour(inset_light_block, texel(tex64, 64, one[i]), one[i].l) !=
                    lit_colour(inset_light_block, texel(tex64, 64, cut[i]), cut[i].l);
    ASSERT_TRUE(differs) << "fixture too flat to tell the cuts apart";
    inset_span_first_terrain(14, 20, r);
    for (int x = 14; x < 20; ++x)
        EXPECT_EQ(px2x2(x, 0), lit_colour(inset_light_block, texel(tex64, 64, one[size_t(x - 14)]), one[size_t(x - 14)].l));
}

// Along a span whose depth crosses several thresholds, the light carries each run end's segment.
TEST_F(InsetSpan, DepthCueSegmentAtRunEnds)
{
    const planes row{perspective_row.iz, perspective_row.uz, perspective_row.vz, 0.0f};
    set_steps({d.d_iz, d.d_uz, d.d_vz, 0.0f});
    const auto want0 = model_span(0, 64, row, d, CENTRE, cue, true);
    // The span's depths run from beyond 120 to below 40: through every segment but the last.
    EXPECT_GT(want0.front().zf, cue.threshold[1]);
    EXPECT_LT(want0.back().zf, cue.threshold[6]);
    inset_span_first_terrain(0, 64, {row.iz, row.uz, row.vz, 0.0f});
    for (int x = 0; x < 64; ++x)
        ASSERT_EQ(px2x2(x, 0), lit_colour(inset_light_block, texel(tex64, 64, want0[size_t(x)]), want0[size_t(x)].l))
            << "x " << x;
    // The showroom routine (1x1, block 0, 128x128, depth tested) with the same planes.
    current_texture = tex128.data();
    viewer_span_tex128(0, 64, {row.iz, row.uz, row.vz, 0.0f});
    for (int x = 0; x < 64; ++x) {
        ASSERT_EQ(px1x1(x), lit_colour(0, texel(tex128, 128, want0[size_t(x)]), want0[size_t(x)].l)) << "x " << x;
        EXPECT_EQ(depth[size_t(x)], uint16_t(want0[size_t(x)].zf >> 13));
    }
}

// Constant depth 64 (1/z = 1/64): z16 = 64 x 8 = 512. Constant light from the light plane.
struct flat_case {
    float light;   // levels
    bool dark;
    uint32_t level;
};

TEST_F(InsetSpan, LightLevelsAtAndBelowZeroAndAboveTheBlock)
{
    std::memset(depth_cue_slopes, 0, sizeof depth_cue_slopes);
    set_steps({0.0f, 1024.0f, 0.0f, 0.0f});
    for (flat_case c : {flat_case{-0.5f, true, 0}, flat_case{0.0f, false, 0}, flat_case{0.5f, false, 0},
                        flat_case{16.0f, false, 16}, flat_case{40.0f, false, 31}}) {
        SCOPED_TRACE(c.light);
        const inset_row_values row{1.0f / 64.0f, 1024.0f * CENTRE, 5.0f * 1024.0f, c.light * 1024.0f};
        std::fill(surface.begin(), surface.end(), 0xEE);
        inset_span_first_terrain(2, 12, row);
        const auto& b = light_tables[inset_light_block];
        for (int x = 2; x < 12; ++x) {
            const uint16_t t = tex64[size_t(5 * 64 + x)];
            const uint16_t want = c.dark ? uint16_t(b[0][0][0] | b[1][0][0] | b[2][0][0])
                                         : uint16_t(b[0][c.level][t & 31] | b[1][c.level][(t >> 6) & 31] |
                                                    b[2][c.level][t >> 11]);
            ASSERT_EQ(px2x2(x, 0), want) << "x " << x;
        }
    }
    // The dark colour is not what level 0 gives these texels.
    const auto& b = light_tables[inset_light_block];
    const uint16_t t = tex64[5 * 64 + 2];
    EXPECT_NE(uint16_t(b[0][0][0] | b[1][0][0] | b[2][0][0]), uint16_t(b[0][0][t & 31] | b[1][0][(t >> 6) & 31] | b[2][0][t >> 11]));
}

// Depth-tested 2x2 spans over stored rows that hide every pixel, none, or some in a pattern,
// with run starts at and off the multiples of 16 and a short span across one: each pixel is
// drawn (and its entry replaced) exactly when its key z >> 13 is below the stored one, and the
// entries beside the span keep their values.
TEST_F(InsetSpan, DepthTestPerPixelOverWholeHiddenDrawnAndMixedRuns)
{
    const planes row{perspective_row.iz, perspective_row.uz, perspective_row.vz, perspective_row.lz};
    current_texture = tex128.data();
    enum class stored { equal, farther, nearer, every_third_farther, far_then_near };
    struct depth_case {
        int left, right;
        stored kind;
    };
    const depth_case cases[] = {
        {0, 64, stored::equal},          {0, 64, stored::farther},   {5, 40, stored::nearer},
        {5, 40, stored::every_third_farther}, {16, 48, stored::far_then_near}, {3, 29, stored::every_third_farther},
        {14, 20, stored::every_third_farther}, {9, 15, stored::far_then_near}, {33, 64, stored::equal},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.left << ", " << c.right << ") kind " << int(c.kind));
        std::fill(surface.begin(), surface.end(), 0xEE);
        const auto want = model_span(c.left, c.right, row, d, CENTRE, cue, true);
        std::vector<uint16_t> before(depth.size());
        for (size_t x = 0; x < before.size(); ++x)
            before[x] = uint16_t(0x1234 + 7 * x);
        for (int x = c.left; x < c.right; ++x) {
            const int i = x - c.left;
            const uint16_t key = uint16_t(want[size_t(i)].zf >> 13);
            const bool far = c.kind == stored::farther || (c.kind == stored::every_third_farther && i % 3 == 0) ||
                             (c.kind == stored::far_then_near && i < (c.right - c.left) / 2);
            before[size_t(x)] = c.kind == stored::equal ? key : far ? uint16_t(key + 1 + i) : uint16_t(key - 1 - i);
        }
        depth = before;
        inset_span_tex128(c.left, c.right, perspective_row);
        for (int x = 0; x < 64; ++x) {
            const bool inside = x >= c.left && x < c.right;
            const pixel_state* a = inside ? &want[size_t(x - c.left)] : nullptr;
            const bool drawn = inside && uint16_t(a->zf >> 13) < before[size_t(x)];
            const uint16_t colour = drawn ? lit_colour(inset_light_block, texel(tex128, 128, *a), a->l) : uint16_t(0xEEEE);
            ASSERT_EQ(px2x2(x, 0), colour) << "x " << x;
            ASSERT_EQ(px2x2(x, 1), colour) << "x " << x;
            ASSERT_EQ(depth[size_t(x)], drawn ? uint16_t(a->zf >> 13) : before[size_t(x)]) << "x " << x;
        }
    }
}

TEST_F(InsetSpan, DepthTestSkipsEqualAndFartherAndStepsOn)
{
    std::memset(depth_cue_slopes, 0, sizeof depth_cue_slopes);
    set_steps({0.0f, 1024.0f, 0.0f, 0.0f});
    const inset_row_values row{1.0f / 64.0f, 1024.0f * CENTRE, 5.0f * 1024.0f, 8.0f * 1024.0f};
    const uint16_t before[6] = {512, 513, 511, 0xFFFF, 512, 0};
    std::memcpy(depth.data() + 10, before, sizeof before);
    inset_span_tex64(10, 16, row);
    const bool drawn[6] = {false, true, false, true, false, false};
    const auto& b = light_tables[inset_light_block];
    for (int i = 0; i < 6; ++i) {
        const int x = 10 + i;
        const uint16_t t = tex64[size_t(5 * 64 + x)];
        const uint16_t lit = uint16_t(b[0][8][t & 31] | b[1][8][(t >> 6) & 31] | b[2][8][t >> 11]);
        EXPECT_EQ(px2x2(x, 0), drawn[i] ? lit : uint16_t(0xEEEE)) << "x " << x;
        EXPECT_EQ(depth[size_t(x)], drawn[i] ? uint16_t(512) : before[i]) << "x " << x;
    }
}

TEST_F(InsetSpan, FirstRoutineWritesDepthUnderDarkPixels)
{
    std::memset(depth_cue_slopes, 0, sizeof depth_cue_slopes);
    set_steps({0.0f, 1024.0f, 0.0f, 0.0f});
    const inset_row_values row{1.0f / 64.0f, 1024.0f * CENTRE, 5.0f * 1024.0f, -0.5f * 1024.0f};
    for (int x = 20; x < 26; ++x)
        depth[size_t(x)] = uint16_t(x == 20 ? 0 : 0xFFFF);
    inset_span_first_tex64(20, 26, row);
    const auto& b = light_tables[inset_light_block];
    for (int x = 20; x < 26; ++x) {
        EXPECT_EQ(depth[size_t(x)], 512) << "x " << x;
        EXPECT_EQ(px2x2(x, 0), uint16_t(b[0][0][0] | b[1][0][0] | b[2][0][0]));
    }
    // The terrain first routine touches no depth.
    depth[30] = 7;
    inset_span_first_terrain(30, 31, row);
    EXPECT_EQ(depth[30], 7);
}

// A run of 10 rendered pixels of a 2x2 routine covers 20 surface pixels in each of two rows.
TEST_F(InsetSpan, DoubledPixelsCoverTwoRows)
{
    const uint16_t unset = 0xEEEE;
    inset_span_tex64(40, 50, perspective_row);
    for (int row = 0; row < 2; ++row) {
        int written = 0;
        for (int sx = 0; sx < int(PITCH / 2); ++sx) {
            uint16_t p;
            std::memcpy(&p, surface.data() + size_t(row) * PITCH + 2 * size_t(sx), 2);
            if (p != unset) {
                ++written;
                EXPECT_TRUE(sx >= 80 && sx < 100) << "surface x " << sx;
            }
        }
        EXPECT_EQ(written, 20);
    }
    for (int x = 40; x < 50; ++x) {
        uint32_t pair;
        std::memcpy(&pair, surface.data() + 4 * size_t(x), 4);
        EXPECT_EQ(pair >> 16, pair & 0xFFFF);
        EXPECT_EQ(px2x2(x, 1), px2x2(x, 0));
    }
}

// With offset 0 the object routine shows texel x of the row at pixel x through level 16 of an
// identity block 0; it tests and writes its 128-entry depth row.
TEST_F(InsetSpan, ObjectRoutineReproducesTheTexture)
{
    for (int l = 0; l < 32; ++l)
        for (int v = 0; v < 32; ++v) {
            light_tables[0][0][l][v] = uint16_t(l == 16 ? v : 0x20);
            light_tables[0][1][l][v] = uint16_t(l == 16 ? v << 6 : 0x20);
            light_tables[0][2][l][v] = uint16_t(l == 16 ? v << 11 : 0x20);
        }
    for (auto& t : tex64)
        t &= uint16_t(~0x20);
    std::vector<uint16_t> object_depth(128 * 128, 0xFFFF);
    span_depth_row = object_depth.data() + 7 * 128;
    span_gradients.g.iz = 1.0f / 64.0f;
    span_gradients.g.uz = 1024.0f * CENTRE;
    span_gradients.g.vz = 9.0f * 1024.0f;
    set_steps({0.0f, 1024.0f, 0.0f, 0.0f});
    object_span_tex64(0, 64);
    for (int x = 0; x < 64; ++x) {
        ASSERT_EQ(px1x1(x), tex64[size_t(9 * 64 + x)]) << "x " << x;
        EXPECT_EQ(object_depth[size_t(7 * 128 + x)], 512);
    }
    EXPECT_EQ(object_depth[6 * 128 + 127], 0xFFFF);
    EXPECT_EQ(object_depth[7 * 128 + 64], 0xFFFF);
    // Equal depth: nothing drawn a second time.
    std::fill(surface.begin(), surface.end(), 0xEE);
    object_span_tex64(0, 64);
    EXPECT_EQ(px1x1(0), 0xEEEE);
    // A light offset beyond the block stays within it.
    span_light_offset = 1 << 20;
    span_depth_row = object_depth.data() + 8 * 128;
    object_span_tex64(0, 4);
    EXPECT_EQ(px1x1(0), 0x20);
}

// map_span over a short span [10, 20) starts at the texel of (u(10), v(10)) and moves towards
// (u(20), v(20)), as on a long span.
TEST_F(InsetSpan, MapSpanShortSpanRunsLeftToRight)
{
    current_texture = tex256.data();
    const planes row{0.02f, 0.02f * 65536.0f * 100.0f, 0.02f * 65536.0f * 40.0f, 0.0f};
    span_gradients.g.iz = row.iz, span_gradients.g.uz = row.uz, span_gradients.g.vz = row.vz;
    set_steps({0.0004f, 0.0004f * 65536.0f * 100.0f + 2000.0f, 900.0f, 0.0f});
    for (int right : {20, 40}) {
        SCOPED_TRACE(right);
        std::fill(surface.begin(), surface.end(), 0xEE);
        map_span(10, right);
        const auto want = model_span(10, right, row, d, CENTRE, cue, false);
        const auto& b = light_tables[0];
        for (int x = 10; x < right; ++x) {
            const uint16_t t = texel(tex256, 256, want[size_t(x - 10)]);
            ASSERT_EQ(px1x1(x), uint16_t(b[0][16][t & 31] | b[1][16][(t >> 6) & 31] | b[2][16][t >> 11])) << x;
        }
        // Columns grow from u(10) towards u(right).
        const float u10 = (row.uz + (10 - CENTRE) * d.d_uz) / (row.iz + (10 - CENTRE) * d.d_iz);
        EXPECT_EQ(want.front().u >> 16, uint32_t(std::lrint(u10)) >> 16);
        EXPECT_GT(want.back().u >> 16, want.front().u >> 16);
    }
}

TEST_F(InsetSpan, EmptySpansDrawNothing)
{
    inset_span_tex64(30, 30, perspective_row);
    inset_span_tex64(31, 30, perspective_row);
    map_span(5, 5);
    for (uint8_t byte : surface)
        ASSERT_EQ(byte, 0xEE);
}

// ---------------------------------------------------------------------------------------------
// Transform and projection.

TEST(InsetTransform, IdentityAtFourHundredProjects)
{
    proj_scale_x = 256.0f, proj_scale_y = -256.0f, proj_centre_x = 64.0f, proj_centre_y = 64.0f;
    const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 400};
    const float points[6] = {100, 50, 0, -40, 0, 100};
    view_vertex out[2];
    out[0].extra = 123.0f;
    out[1].extra = -7.0f;
    inset_transform_project(points, out, m, 2);
    EXPECT_FLOAT_EQ(out[0].x, 100.0f);
    EXPECT_FLOAT_EQ(out[0].y, 50.0f);
    EXPECT_FLOAT_EQ(out[0].z, 400.0f);
    EXPECT_FLOAT_EQ(out[0].sx, 128.0f);
    EXPECT_FLOAT_EQ(out[0].sy, 32.0f);
    EXPECT_FLOAT_EQ(out[1].z, 500.0f);
    EXPECT_FLOAT_EQ(out[1].sx, 64.0f - 40.0f * 256.0f / 500.0f);
    EXPECT_FLOAT_EQ(out[0].extra, 123.0f);
    EXPECT_FLOAT_EQ(out[1].extra, -7.0f);
}

TEST(InsetTransform, RotationColumnsAndTranslation)
{
    proj_scale_x = 256.0f, proj_scale_y = -256.0f, proj_centre_x = 64.0f, proj_centre_y = 64.0f;
    // Model x goes to view y, model y to view -x, model z stays; placed at (1, 2, 300).
    const float m[12] = {0, 1, 0, -1, 0, 0, 0, 0, 1, 1, 2, 300};
    const float p[3] = {10, 20, 30};
    view_vertex out{};
    inset_transform_project(p, &out, m, 1);
    EXPECT_FLOAT_EQ(out.x, -19.0f);
    EXPECT_FLOAT_EQ(out.y, 12.0f);
    EXPECT_FLOAT_EQ(out.z, 330.0f);
}

// Points at or behind the camera plane, or with values that are not numbers, land at the fixed
// off-window place.
TEST(InsetTransform, PointsBehindTheCameraGoOffTheWindow)
{
    proj_scale_x = 256.0f, proj_scale_y = -256.0f, proj_centre_x = 64.0f, proj_centre_y = 64.0f;
    const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    const float points[] = {5, 5, 0, 5, 5, -10, 5, 5, NAN, INFINITY, 0, 10, 1e-30f, 1e-30f, 1e-30f};
    view_vertex out[5];
    inset_transform_project(points, out, m, 5);
    for (const view_vertex& v : out) {
        EXPECT_EQ(v.sx, INSET_OFF_SCREEN);
        EXPECT_EQ(v.sy, INSET_OFF_SCREEN);
    }
    EXPECT_FLOAT_EQ(out[1].z, -10.0f);
}

} // namespace
