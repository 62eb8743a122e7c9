#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "span/span_run.h"

namespace {

using namespace md::span;

struct Call {
    SpanCursor c;
    SpanRun r;
};

// Records every inner-loop call and advances the cursor as a loop would, plus `skew` on u
// after every run (a loop that rounds differently must not be corrected by the driver).
struct Recorder {
    std::vector<Call> calls;
    SpanCursor last;
    uint32_t skew = 0;
    void operator()(SpanCursor& c, const SpanRun& r)
    {
        calls.push_back({c, r});
        c.u += r.du * r.count + skew;
        c.v += r.dv * r.count;
        c.l += r.dl * r.count;
        c.z += r.dz * r.count;
        last = c;
    }
    std::vector<uint32_t> counts() const
    {
        std::vector<uint32_t> v;
        for (const Call& k : calls) v.push_back(k.r.count);
        return v;
    }
};

// Thresholds 65536 x depth, descending; entry i adds 100 i - z light levels.
struct Cue {
    uint32_t t[9] = {0xFFFFFFFFu, 30u << 16, 20u << 16, 12u << 16, 8u << 16, 5u << 16, 3u << 16, 2u << 16, 0};
    float s[9][2];
    Cue()
    {
        for (int i = 0; i < 9; ++i) {
            s[i][0] = 65536.0f;
            s[i][1] = 100.0f * float(i);
        }
    }
    uint32_t entry(uint32_t key) const
    {
        uint32_t i = 1;
        while (i < 8 && key < t[i]) ++i;
        return i;
    }
};

SpanState plane_state(const Cue& cue, float iz, float d_iz, float u0, float du)
{
    SpanState s;
    s.grad = {iz, 65536.0f * u0 * iz, 0, 0, d_iz, 65536.0f * du * iz, 0, 0, 16 * d_iz, 16 * 65536.0f * du * iz, 0, 0};
    s.cue_thresholds = cue.t;
    s.cue_slopes = cue.s;
    s.cue_count = 9;
    return s;
}

TEST(SpanRunDriver, RunPartition)
{
    struct Case { uint32_t x0, x1; std::vector<uint32_t> counts; };
    const Case cases[] = {
        {7, 8, {1}},                // one pixel
        {8, 23, {15}},              // crosses 16 but shorter than 16: one run
        {32, 48, {16}},             // first run is a whole run; no full runs, no tail
        {5, 40, {11, 16, 8}},
        {16, 48, {16, 16}},         // ends on a multiple of 16: no tail
        {15, 33, {1, 16, 1}},
        {0, 640, std::vector<uint32_t>(40, 16)},
    };
    Cue cue;
    for (const Case& c : cases) {
        SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.0f);
        Recorder rec;
        span_run_driver(s, c.x0, c.x1, nullptr, nullptr, rec);
        EXPECT_EQ(rec.counts(), c.counts) << c.x0 << "-" << c.x1;
    }
    Recorder none;
    SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.0f);
    span_run_driver(s, 9, 9, nullptr, nullptr, none);
    span_run_driver(s, 10, 9, nullptr, nullptr, none);
    EXPECT_TRUE(none.calls.empty());

    // Same run ends as the first spans' partition for every span start and length.
    for (uint32_t x0 = 0; x0 < 40; ++x0)
        for (uint32_t x1 = x0 + 1; x1 <= x0 + 80; ++x1) {
            Recorder rec;
            span_run_driver(s, x0, x1, nullptr, nullptr, rec);
            uint32_t ends[41];
            uint32_t n = span_run_ends(x0, x1, ends);
            std::vector<uint32_t> got;
            uint32_t x = x0;
            for (uint32_t k : rec.counts()) got.push_back(x += k);
            ASSERT_EQ(got, std::vector<uint32_t>(ends, ends + n)) << x0 << "-" << x1;
        }
}

TEST(SpanRunDriver, StartValuesAndExactSteps)
{
    // Depth 2, u = 1.25 x + 0.5: every value and step is exact.
    Cue cue;
    SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.25f);
    s.grad.vz = 65536.0f * 3.0f * 0.5f;    // v = 3
    uint8_t frame[8];
    uint16_t depth[4];
    Recorder rec;
    span_run_driver(s, 7, 8, frame, depth, rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    const Call& c = rec.calls[0];
    EXPECT_EQ(c.c.u, uint32_t(9.25 * 65536));
    EXPECT_EQ(c.c.v, 3u << 16);
    EXPECT_EQ(c.c.z, 2u << 16);
    EXPECT_EQ(int32_t(c.c.l), 65536 * (100 * 7 - 2));   // key 2.0 is in entry 7
    EXPECT_EQ(c.c.frame, frame);
    EXPECT_EQ(c.c.depth, depth);
    EXPECT_EQ(c.r.du, uint32_t(1.25 * 65536));         // 1 px: end - start
    EXPECT_EQ(c.r.dv, 0u);
    EXPECT_EQ(c.r.dl, 0u);
    EXPECT_EQ(c.r.dz, 0u);
}

TEST(SpanRunDriver, ValuesInSinglePrecision)
{
    // Planes, reciprocal, products and the step all in f32; the same span computed in
    // double would start at u = -322698497 with a step of 3758051.
    Cue cue;
    SpanState s = plane_state(cue, 0, 0, 0, 0);
    s.proj_centre_x = 320.0f;
    s.grad.iz = 0x1.a9d428p-4f;
    s.grad.d_iz = 0x1.0412dap-12f;
    s.grad.uz = 0x1.e79f84p+18f;
    s.grad.d_uz = 0x1.f366a8p+14f;
    Recorder rec;
    span_run_driver(s, 16, 21, nullptr, nullptr, rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(int32_t(rec.calls[0].c.u), -322698464);
    EXPECT_EQ(int32_t(rec.calls[0].r.du), 3758048);
}

TEST(SpanRunDriver, CursorIsNeverResynchronised)
{
    Cue cue;
    SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.25f);
    Recorder rec;
    rec.skew = 3;
    span_run_driver(s, 5, 70, nullptr, nullptr, rec);
    ASSERT_EQ(rec.counts(), (std::vector<uint32_t>{11, 16, 16, 16, 6}));
    for (size_t k = 0; k < rec.calls.size(); ++k) {
        EXPECT_EQ(rec.calls[k].r.du, uint32_t(1.25 * 65536)) << k;   // steps from the exact ends
        if (k > 0) {
            const Call& p = rec.calls[k - 1];
            EXPECT_EQ(rec.calls[k].c.u, p.c.u + p.r.du * p.r.count + 3) << k;
        }
    }
}

TEST(SpanRunDriver, DepthCueEntryAtEveryRunEnd)
{
    // 1/z linear across the row; the light of each run end (the cursor reached there) must
    // be that of the entry holding the run end's depth, whichever way the depth moves.
    Cue cue;
    struct Case { float iz0, d_iz; uint32_t x0, x1; };
    const Case cases[] = {
        {0.5f, -0.475f / 640, 0, 640},     // depth 2 -> 40: walk towards smaller indices
        {0.025f, 0.475f / 640, 0, 640},    // depth 40 -> 2
        {0.1f, 0, 3, 600},                 // constant depth 10: entry 4 throughout
        {0.5f, -0.475f / 640, 100, 111},   // one short run
        {0.025f, 0.475f / 640, 21, 300},
    };
    for (const Case& c : cases) {
        SpanState s = plane_state(cue, c.iz0, c.d_iz, 0.5f, 1.0f);
        Recorder rec;
        span_run_driver(s, c.x0, c.x1, nullptr, nullptr, rec);
        std::vector<uint32_t> ends;
        uint32_t x = c.x0;
        for (const Call& k : rec.calls) ends.push_back(x += k.r.count);
        for (size_t k = 0; k < ends.size(); ++k) {
            uint32_t got = k + 1 < ends.size() ? rec.calls[k + 1].c.l : rec.last.l;
            double z = 1.0 / (double(c.iz0) + double(c.d_iz) * double(ends[k]));
            uint32_t i = cue.entry(uint32_t(std::nearbyint(z * 65536.0)));
            double want = 65536.0 * (100.0 * i - z);
            ASSERT_NEAR(double(int32_t(got)), want, 512.0) << c.iz0 << " end " << ends[k] << " entry " << i;
            if (c.d_iz == 0) {
                EXPECT_EQ(rec.calls[k].r.dl, 0u);
                EXPECT_EQ(i, 4u);
            }
        }
    }
}

TEST(SpanRunDriver, StartEntryByThreshold)
{
    Cue cue;
    struct Case { float z; uint32_t entry; };
    // At or above the first real threshold: entry 1; below the last but one (down to 0): the last.
    const Case cases[] = {{64.0f, 1}, {30.0f, 1}, {16.0f, 3}, {2.0f, 7}, {1.0f, 8}, {0.0078125f, 8}};
    for (const Case& c : cases) {
        SpanState s = plane_state(cue, 1.0f / c.z, 0, 0.5f, 1.0f);
        Recorder rec;
        span_run_driver(s, 40, 41, nullptr, nullptr, rec);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(int32_t(rec.calls[0].c.l), int32_t(65536.0f * (100.0f * float(c.entry) - c.z))) << c.z;
    }
}

// The run loops against the per-pixel rule written out plainly: for every pixel the depth step,
// the texel at (v, u) wrapping, the level from l clamped (below 0: the fog end, 31 and above:
// the white end, each the channel-0 entries of that row), the store of the pixel mode. Runs
// whose levels stay in one row, cross rows, and cross either end, in every mode and depth kind.
struct PixelsCase {
    uint32_t u, v, l, z, du, dv, dl, dz, count;
};

template <PixelMode M, int TexBits, SpanDepth D>
void pixels_against_rule(const PixelsCase& pc, const std::vector<uint16_t>& tex, const std::vector<uint16_t>& light)
{
    constexpr uint32_t mask = (1u << TexBits) - 1;
    constexpr size_t px = M == PixelMode::Mode1x1 ? 2 : 4;
    constexpr size_t lower = 64;  // bytes to the 2x2 lower row
    std::vector<uint8_t> got(2 * lower + 4, 0xA5), want(got);
    std::vector<uint16_t> got_depth(18), want_depth(18);
    for (size_t i = 0; i < got_depth.size(); ++i) got_depth[i] = want_depth[i] = uint16_t(0x8000 + 977 * i);

    uint32_t u = pc.u, v = pc.v, l = pc.l, z = pc.z;
    for (uint32_t i = 0; i < pc.count; ++i) {
        bool draw = true;
        if (D != SpanDepth::None) {
            const uint16_t z16 = uint16_t(z >> 13);
            if (D == SpanDepth::Test) draw = z16 < want_depth[i];
            if (draw) want_depth[i] = z16;
        }
        if (draw) {
            const int32_t ls = int32_t(l);
            const uint32_t tx = tex[((v >> 16) & mask) * (mask + 1) + ((u >> 16) & mask)];
            const uint32_t k = ls < 0 ? 0 : ls >= 0x1F0000 ? 31 : uint32_t(ls) >> 16;
            const bool end = ls < 0 || ls >= 0x1F0000;
            const uint32_t b = end ? 0 : tx & 31, g = end ? 0 : (tx >> 6) & 31, r = end ? 0 : tx >> 11;
            const uint16_t col = uint16_t(light[k * 32 + b] | light[1024 + k * 32 + g] | light[2048 + k * 32 + r]);
            for (size_t n = 0; n < px / 2; ++n) {
                std::memcpy(&want[i * px + 2 * n], &col, 2);
                if (M == PixelMode::Mode2x2) std::memcpy(&want[lower + i * px + 2 * n], &col, 2);
            }
        }
        u += pc.du, v += pc.dv, l += pc.dl, z += pc.dz;
    }

    SpanCursor c;
    c.u = pc.u, c.v = pc.v, c.l = pc.l, c.z = pc.z;
    c.frame = got.data();
    c.depth = got_depth.data();
    SpanRun r;
    r.du = pc.du, r.dv = pc.dv, r.dl = pc.dl, r.dz = pc.dz, r.count = pc.count;
    const SpanTexels t{tex.data(), light.data(), lower};
    span_pixels<M, TexBits, D>(c, r, t);

    EXPECT_EQ(got, want) << "l " << int32_t(pc.l) << " dl " << int32_t(pc.dl) << " count " << pc.count;
    EXPECT_EQ(got_depth, want_depth);
    EXPECT_EQ(c.u, u);
    EXPECT_EQ(c.v, v);
    EXPECT_EQ(c.l, l);
    EXPECT_EQ(c.z, z);
    EXPECT_EQ(c.frame, got.data() + px * pc.count);
    EXPECT_EQ(c.depth, got_depth.data() + (D == SpanDepth::None ? 0 : pc.count));
}

template <PixelMode M, int TexBits>
void pixels_against_rule_all_depths(const PixelsCase& pc, const std::vector<uint16_t>& tex,
                                    const std::vector<uint16_t>& light)
{
    pixels_against_rule<M, TexBits, SpanDepth::None>(pc, tex, light);
    pixels_against_rule<M, TexBits, SpanDepth::Write>(pc, tex, light);
    pixels_against_rule<M, TexBits, SpanDepth::Test>(pc, tex, light);
}

TEST(SpanPixels, RunLoopsMatchThePerPixelRule)
{
    uint32_t seed = 0x1234567u;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    std::vector<uint16_t> tex(128 * 128), light(3 * 32 * 32);
    for (uint16_t& x : tex) x = uint16_t(next() >> 16);
    for (uint16_t& x : light) x = uint16_t(next() >> 16);

    const PixelsCase cases[] = {
        {0x00008000u, 0x00010000u, 0x00054000u, 0x10000000u, 0x00012345u, 0xFFFF8000u, 0x00000100u, 0x00004000u, 16},
        {0x003F0000u, 0x0040FFFFu, 0x00050000u, 0x0FFFFFFFu, 0x00030000u, 0x00020000u, 0x0000FFFFu, 0xFFFFE000u, 16},
        {0x12345678u, 0x9ABCDEF0u, 0x001EFFFFu, 0x20000000u, 0xFFFE0000u, 0x00011111u, 0x00000000u, 0x00002000u, 7},
        {0x00000000u, 0x00000000u, 0x000FFF00u, 0x12000000u, 0x00008000u, 0x00008000u, 0x00000020u, 0x00000000u, 16},
        {0x7FFF0000u, 0x00000000u, 0x001D8000u, 0x30000000u, 0x00100000u, 0x00071234u, 0x00008000u, 0x00010000u, 16},
        {0x00010000u, 0x00020000u, 0xFFFE0000u, 0x10000000u, 0x00010000u, 0x00010000u, 0x00010000u, 0x00100000u, 16},
        {0x00010000u, 0x00020000u, 0x001E0000u, 0x10000000u, 0x00010000u, 0x00010000u, 0x00010000u, 0xFFF00000u, 16},
        {0x00010000u, 0x00020000u, 0x80000000u, 0x10000000u, 0x00010000u, 0x00010000u, 0x7FFFFFFFu, 0x00000000u, 12},
        {0x00010000u, 0x00020000u, 0x00000000u, 0x10000000u, 0x00010000u, 0x00010000u, 0xFFFFFFFFu, 0x00000000u, 3},
        {0x00010000u, 0x00020000u, 0x001F0000u, 0x10000000u, 0x00010000u, 0x00010000u, 0x00000000u, 0x00000000u, 5},
        {0x00010000u, 0x00020000u, 0x00080000u, 0x10000000u, 0x00010000u, 0x00010000u, 0x00000000u, 0x00000000u, 1},
    };
    for (const PixelsCase& pc : cases) {
        pixels_against_rule_all_depths<PixelMode::Mode1x1, 6>(pc, tex, light);
        pixels_against_rule_all_depths<PixelMode::Mode2x2, 6>(pc, tex, light);
        pixels_against_rule_all_depths<PixelMode::Mode2x1, 6>(pc, tex, light);
        pixels_against_rule_all_depths<PixelMode::Mode1x1, 7>(pc, tex, light);
        pixels_against_rule_all_depths<PixelMode::Mode2x2, 7>(pc, tex, light);
        pixels_against_rule_all_depths<PixelMode::Mode2x1, 7>(pc, tex, light);
    }
    // Random runs: levels spread over and beyond 0-31, steps small and large.
    for (int n = 0; n < 400; ++n) {
        PixelsCase pc{next(), next(), uint32_t(int32_t(next() % 0x240000u) - 0x20000), next(), next(), next(),
                      uint32_t(int32_t(next() % 0x30000u) - 0x18000) >> (next() % 8), next() >> 12, 1 + next() % 16};
        if (n % 2) pc.dl = uint32_t(-int32_t(pc.dl));
        pixels_against_rule_all_depths<PixelMode::Mode1x1, 6>(pc, tex, light);
        pixels_against_rule_all_depths<PixelMode::Mode2x2, 7>(pc, tex, light);
        if (HasFailure()) break;
    }
}

} // namespace
