// The fused light table against the three channel lookups, and span drawing through it against
// the three-lookup loops (the reference) over random spans.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "span/span_lit.h"
#include "span/span_run.h"
#include "span_test_util.h"

namespace {

using namespace md::span;

constexpr size_t BLOCK = 3 * 32 * 32;

uint16_t three_lookups(const uint16_t* light, uint32_t level, uint32_t tx)
{
    const uint16_t* row = light + level * 32;
    return uint16_t(row[tx & 31] | row[32 * 32 + ((tx >> 6) & 31)] | row[2 * 32 * 32 + (tx >> 11)]);
}

TEST(SpanLit, EveryEntryIsTheThreeLookups)
{
    const std::vector<uint16_t> light = spantest::random_words(BLOCK, 11);
    std::vector<uint16_t> lit(LIT_WORDS);
    span_lit_build(light.data(), lit.data());
    for (uint32_t level = 0; level < 32; ++level)
        for (uint32_t tx = 0; tx < 65536; ++tx)
            ASSERT_EQ(lit[(size_t(level) << 16) | tx], three_lookups(light.data(), level, tx)) << level << " " << tx;
}

TEST(SpanLit, TableFollowsTheBlockContents)
{
    std::vector<uint16_t> light = spantest::random_words(BLOCK, 12);
    const uint16_t* a = span_lit_table(light.data());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[(5u << 16) | 0x1234], three_lookups(light.data(), 5, 0x1234));
    // Same address, new contents: built again.
    light[32 * 32 + 5 * 32 + (0x1234 >> 6 & 31)] ^= 0x0400;
    const uint16_t* b = span_lit_table(light.data());
    EXPECT_EQ(b[(5u << 16) | 0x1234], three_lookups(light.data(), 5, 0x1234));
    // Another block with other contents.
    const std::vector<uint16_t> other = spantest::random_words(BLOCK, 13);
    const uint16_t* c = span_lit_table(other.data());
    for (uint32_t tx : {0u, 31u, 0x07E0u, 0xF800u, 0xFFFFu, 0x5A5Au})
        EXPECT_EQ(c[(30u << 16) | tx], three_lookups(other.data(), 30, tx));
    EXPECT_EQ(span_lit_table(nullptr), nullptr);
}

// Frame and depth rows with a guard on both sides, drawn once through the fused table and
// once through the three lookups.
struct Target {
    static constexpr size_t W = 1400;   // 2x modes: 4 bytes a pixel
    std::vector<uint8_t> frame;
    std::vector<uint16_t> depth;
    Target(uint32_t seed) : frame(2 * W * 2), depth(W)
    {
        std::mt19937 rng(seed);
        for (uint8_t& b : frame) b = uint8_t(rng());
        for (uint16_t& d : depth) d = uint16_t(rng());
    }
};

template <int TexBits, SpanDepth D>
void draw(const SpanState& s, uint32_t x0, uint32_t x1)
{
    span_draw<TexBits, D>(s, x0, x1);
}

using DrawFn = void (*)(const SpanState&, uint32_t, uint32_t);

TEST(SpanLit, RandomSpansMatchTheThreeLookupLoops)
{
    const std::vector<uint16_t> light = spantest::random_words(BLOCK, 21);
    std::vector<uint16_t> lit(LIT_WORDS);
    span_lit_build(light.data(), lit.data());
    const std::vector<uint16_t> tex = spantest::random_words(128 * 128, 22);
    // Depth-cue table as the renderer's: descending thresholds, 0 at the last entry.
    const uint32_t cue_t[9] = {0xFFFFFFFFu, 900u << 16, 600u << 16, 400u << 16, 250u << 16,
                               150u << 16, 80u << 16, 30u << 16, 0};
    float cue_s[9][2];
    for (int i = 0; i < 9; ++i) cue_s[i][0] = 0.004f * float(i), cue_s[i][1] = 100.0f * float(i);
    const DrawFn fns[2][3] = {{draw<6, SpanDepth::None>, draw<6, SpanDepth::Write>, draw<6, SpanDepth::Test>},
                              {draw<7, SpanDepth::None>, draw<7, SpanDepth::Write>, draw<7, SpanDepth::Test>}};

    std::mt19937 rng(23);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int k = 0; k < 6000; ++k) {
        const int tex_bits = int(rng() % 2);
        const int depth_mode = int(rng() % 3);
        const PixelMode mode = PixelMode(rng() % 3);
        const uint32_t len = 1 + rng() % 40;
        const uint32_t x0 = rng() % (640 - len);
        const uint32_t x1 = x0 + len;

        SpanState s;
        const float z = 20.0f + 1500.0f * unit(rng);
        const float iz = 1.0f / z;
        const float d_iz = iz * (unit(rng) - 0.5f) * 0.004f;
        // Light from far below level 0 to beyond 31, flat or sloped, so that every run kind shows.
        const float level = -8.0f + 48.0f * unit(rng);
        const float slope = rng() % 3 == 0 ? 0.0f : (unit(rng) - 0.5f) * (rng() % 2 ? 0.05f : 2.0f);
        const float su = 65536.0f * iz, d_su = 65536.0f * d_iz;
        const float u0 = 300.0f * unit(rng), du = (unit(rng) - 0.5f) * 6.0f;
        const float v0 = 300.0f * unit(rng), dv = (unit(rng) - 0.5f) * 6.0f;
        s.grad.iz = iz;
        s.grad.d_iz = d_iz;
        s.grad.uz = u0 * su, s.grad.d_uz = du * su + u0 * d_su;
        s.grad.vz = v0 * su, s.grad.d_vz = dv * su + v0 * d_su;
        s.grad.lz = level * su, s.grad.d_lz = slope * su + level * d_su;
        s.grad.d16_iz = 16 * s.grad.d_iz, s.grad.d16_uz = 16 * s.grad.d_uz;
        s.grad.d16_vz = 16 * s.grad.d_vz, s.grad.d16_lz = 16 * s.grad.d_lz;
        s.proj_centre_x = 320.0f;
        s.mode = mode;
        s.texture = tex.data();
        s.light = light.data();
        if (rng() % 2) {
            s.cue_thresholds = cue_t;
            s.cue_slopes = cue_s;
            s.cue_count = 9;
        }

        Target a{uint32_t(k)}, b{uint32_t(k)};
        SpanState sa = s, sb = s;
        sa.lit = lit.data();
        sb.lit = nullptr;
        const size_t half = Target::W * 2;  // 2x2: the lower row at half the pitch
        sa.frame_row = a.frame.data(), sa.depth_row = a.depth.data(), sa.row_pitch = 2 * half;
        sb.frame_row = b.frame.data(), sb.depth_row = b.depth.data(), sb.row_pitch = 2 * half;
        fns[tex_bits][depth_mode](sa, x0, x1);
        fns[tex_bits][depth_mode](sb, x0, x1);
        ASSERT_EQ(a.frame, b.frame) << "span " << k << " [" << x0 << ", " << x1 << ")";
        ASSERT_EQ(a.depth, b.depth) << "span " << k;
    }
}

// Single runs of 1-16 pixels straight through the run loops, with levels chosen around the
// run kinds' edges (level 0, 30/31, wraps of the 32-bit sum).
TEST(SpanLit, RunsAtTheLightEdgesMatchTheThreeLookupLoops)
{
    const std::vector<uint16_t> light = spantest::random_words(BLOCK, 31);
    std::vector<uint16_t> lit(LIT_WORDS);
    span_lit_build(light.data(), lit.data());
    const std::vector<uint16_t> tex = spantest::random_words(64 * 64, 32);
    const uint32_t starts[] = {0u, 0xFFFFu, 0x10000u, 0x1EFFFFu, 0x1F0000u, 0x1E8000u, 0xFFFFFFFFu, 0xFFFF0000u,
                               0x7FFFFFFFu, 0x80000000u, 0x0F8000u};
    const uint32_t steps[] = {0u, 1u, 0x8000u, 0x10000u, 0x3FFFFu, 0xFFFFFFFFu, 0xFFFF8000u, 0xFFFC0001u, 0x40000000u};
    std::mt19937 rng(33);
    for (uint32_t l0 : starts)
        for (uint32_t dl : steps)
            for (uint32_t count = 1; count <= 16; ++count) {
                SpanRun r{uint32_t(rng()), uint32_t(rng()), dl, uint32_t(rng()), count};
                Target a(count), b(count);
                SpanCursor ca{uint32_t(rng()), uint32_t(rng()), l0, uint32_t(rng()), a.frame.data() + 6, a.depth.data() + 3};
                SpanCursor cb = ca;
                cb.frame = b.frame.data() + 6, cb.depth = b.depth.data() + 3;
                const SpanTexels ta{tex.data(), light.data(), Target::W * 2, lit.data()};
                const SpanTexels tb{tex.data(), light.data(), Target::W * 2, nullptr};
                span_pixels<PixelMode::Mode1x1, 6, SpanDepth::Test>(ca, r, ta);
                span_pixels<PixelMode::Mode1x1, 6, SpanDepth::Test>(cb, r, tb);
                ASSERT_EQ(a.frame, b.frame) << l0 << " " << dl << " " << count;
                ASSERT_EQ(a.depth, b.depth);
                EXPECT_EQ(ca.l, cb.l);
                EXPECT_EQ(ca.u, cb.u);
                EXPECT_EQ(ca.frame - a.frame.data(), cb.frame - b.frame.data());
            }
}

} // namespace
