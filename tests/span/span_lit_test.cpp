// The fused light table and the lit copies of textures against the three channel lookups, and
// span drawing through them against the three-lookup loops (the reference) over random spans; the
// copies follow a texture's and the light block's changes from one frame to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "span/span_lit.h"
#include "tests/support/heap_in_use.h"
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
    // The same texels as rows of 64 (its first 4096) and of 128; copies are made for rows of 64
    // only (ground tiles), so spans of 128 keep the fused table even when handed a copy.
    span_lit_copy_frame();
    SpanLitCopy* const copies[2] = {span_lit_copy(tex.data(), 6, lit.data()), span_lit_copy(tex.data(), 6, lit.data())};
    ASSERT_NE(copies[0], nullptr);
    EXPECT_EQ(span_lit_copy(tex.data(), 7, lit.data()), nullptr);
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

        Target a{uint32_t(k)}, b{uint32_t(k)}, c{uint32_t(k)};
        SpanState sa = s, sb = s, sc = s;
        sa.lit = lit.data();
        sb.lit = nullptr;
        sc.lit = lit.data();
        sc.lit_copy = copies[tex_bits];
        const size_t half = Target::W * 2;  // 2x2: the lower row at half the pitch
        sa.frame_row = a.frame.data(), sa.depth_row = a.depth.data(), sa.row_pitch = 2 * half;
        sb.frame_row = b.frame.data(), sb.depth_row = b.depth.data(), sb.row_pitch = 2 * half;
        sc.frame_row = c.frame.data(), sc.depth_row = c.depth.data(), sc.row_pitch = 2 * half;
        fns[tex_bits][depth_mode](sa, x0, x1);
        fns[tex_bits][depth_mode](sb, x0, x1);
        fns[tex_bits][depth_mode](sc, x0, x1);
        ASSERT_EQ(a.frame, b.frame) << "span " << k << " [" << x0 << ", " << x1 << ")";
        ASSERT_EQ(a.depth, b.depth) << "span " << k;
        ASSERT_EQ(c.frame, b.frame) << "lit copies, span " << k << " [" << x0 << ", " << x1 << ")";
        ASSERT_EQ(c.depth, b.depth) << "lit copies, span " << k;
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
    span_lit_copy_frame();
    for (SpanLitCopy* copy : {static_cast<SpanLitCopy*>(nullptr), span_lit_copy(tex.data(), 6, lit.data())})
        for (uint32_t l0 : starts)
            for (uint32_t dl : steps)
                for (uint32_t count = 1; count <= 16; ++count) {
                    SpanRun r{uint32_t(rng()), uint32_t(rng()), dl, uint32_t(rng()), count};
                    Target a(count), b(count);
                    SpanCursor ca{uint32_t(rng()), uint32_t(rng()), l0, uint32_t(rng()), a.frame.data() + 6, a.depth.data() + 3};
                    SpanCursor cb = ca;
                    cb.frame = b.frame.data() + 6, cb.depth = b.depth.data() + 3;
                    const SpanTexels ta{tex.data(), light.data(), Target::W * 2, lit.data(), copy};
                    const SpanTexels tb{tex.data(), light.data(), Target::W * 2, nullptr};
                    span_pixels<PixelMode::Mode1x1, 6, SpanDepth::Test>(ca, r, ta);
                    span_pixels<PixelMode::Mode1x1, 6, SpanDepth::Test>(cb, r, tb);
                    ASSERT_EQ(a.frame, b.frame) << l0 << " " << dl << " " << count << (copy ? " lit copies" : "");
                    ASSERT_EQ(a.depth, b.depth);
                    EXPECT_EQ(ca.l, cb.l);
                    EXPECT_EQ(ca.u, cb.u);
                    EXPECT_EQ(ca.frame - a.frame.data(), cb.frame - b.frame.data());
                }
}

// Every entry of a texture's lit copies is the three lookups of its texel.
TEST(SpanLit, CopiesHoldTheThreeLookupsOfEveryTexel)
{
    const std::vector<uint16_t> light = spantest::random_words(BLOCK, 41);
    std::vector<uint16_t> lit(LIT_WORDS);
    span_lit_build(light.data(), lit.data());
    const std::vector<uint16_t> tex = spantest::random_words(64 * 64, 42);
    span_lit_copy_frame();
    for (int bits : {6}) {
        SpanLitCopy* copy = span_lit_copy(tex.data(), bits, lit.data());
        ASSERT_NE(copy, nullptr);
        const size_t texels = size_t(1) << (2 * bits);
        // Levels asked for one at a time and as a range.
        for (uint32_t level : {0u, 31u, 7u}) {
            const uint16_t* e = copy->levels(level, level) + level * texels;
            for (size_t a = 0; a < texels; ++a)
                ASSERT_EQ(e[a], three_lookups(light.data(), level, tex[a])) << bits << " " << level << " " << a;
        }
        const uint16_t* e = copy->levels(12, 20);
        for (uint32_t level = 12; level <= 20; ++level)
            for (size_t a = 0; a < texels; a += 17)
                ASSERT_EQ(e[level * texels + a], three_lookups(light.data(), level, tex[a])) << bits << " " << level;
    }
    EXPECT_EQ(span_lit_copy(nullptr, 6, lit.data()), nullptr);
    EXPECT_EQ(span_lit_copy(tex.data(), 6, nullptr), nullptr);
    EXPECT_EQ(span_lit_copy(tex.data(), 7, lit.data()), nullptr);
    EXPECT_EQ(span_lit_copy(tex.data(), 8, lit.data()), nullptr);
}

// The copies come from a pool set aside once: a frame showing more textures than it holds gets
// copies for as many as it holds (the rest draw through the fused table); later frames give the
// copies unused longest to new textures, whose entries are their own; the heap never grows.
TEST(SpanLit, PoolServesAnyNumberOfTexturesWithoutTheHeap)
{
    const std::vector<uint16_t> light = spantest::random_words(BLOCK, 71);
    std::vector<uint16_t> lit(LIT_WORDS);
    span_lit_build(light.data(), lit.data());
    // Each round shows textures at addresses no earlier round showed.
    constexpr size_t N = SPAN_LIT_COPIES + 8;
    constexpr int ROUNDS = 4;
    std::vector<std::vector<uint16_t>> tex;
    for (size_t n = 0; n < ROUNDS * N; ++n) tex.push_back(spantest::random_words(64 * 64, uint32_t(100 + n)));
    // Entries of a few levels of texture n's copy against the fused table.
    const auto wrong_entries = [&](SpanLitCopy* copy, size_t n) {
        int wrong = 0;
        const uint16_t* e = copy->levels(3, 5);
        for (uint32_t level = 3; level <= 5; ++level)
            for (size_t a = 0; a < 4096; a += 7)
                wrong += e[level * 4096 + a] != lit[(size_t(level) << 16) | tex[n][a]];
        return wrong;
    };

    size_t heap = 0;
    std::vector<SpanLitCopy*> got(N);
    for (int round = 0; round < ROUNDS; ++round) {
        const size_t base = size_t(round) * N;
        // One frame with every texture: the pool's worth get copies, in the order asked.
        span_lit_copy_frame();
        for (size_t n = 0; n < N; ++n) got[n] = span_lit_copy(tex[base + n].data(), 6, lit.data());
        for (size_t n = 0; n < N; ++n) {
            if (n < SPAN_LIT_COPIES) {
                ASSERT_NE(got[n], nullptr) << round << " " << n;
                EXPECT_EQ(got[n]->texture(), tex[base + n].data());
                EXPECT_EQ(wrong_entries(got[n], base + n), 0) << round << " " << n;
            } else {
                EXPECT_EQ(got[n], nullptr) << "pool full in this frame: " << round << " " << n;
            }
        }
        // Asked again in the same frame: the same copy.
        EXPECT_EQ(span_lit_copy(tex[base].data(), 6, lit.data()), got[0]);
        // Frames of the textures past the pool alone: they take copies from the others.
        for (size_t n = SPAN_LIT_COPIES; n < N; ++n) {
            span_lit_copy_frame();
            SpanLitCopy* c = span_lit_copy(tex[base + n].data(), 6, lit.data());
            ASSERT_NE(c, nullptr) << round << " " << n;
            EXPECT_EQ(c->texture(), tex[base + n].data());
            EXPECT_EQ(wrong_entries(c, base + n), 0) << round << " " << n;
        }
        if (round == 0) heap = testsupport::heap_in_use();
        else EXPECT_EQ(testsupport::heap_in_use(), heap) << "round " << round;
    }
}

// A 1x1 span of one light level through the copies of `tex`, as the renderer's next frame draws it,
// and the same through the three lookups.
struct FrameDraw {
    std::vector<uint16_t> with_copies = std::vector<uint16_t>(64, 0x5A5A);
    std::vector<uint16_t> reference = with_copies;
};

FrameDraw draw_frame(const std::vector<uint16_t>& tex, const uint16_t* light, uint32_t level)
{
    span_lit_copy_frame();
    const uint16_t* lit = span_lit_table(light);
    SpanState s;
    // u steps one texel a pixel along row 5, at a constant level.
    const float iz = 1.0f / 100.0f;
    s.grad.iz = iz;
    s.grad.uz = 65536.0f * 0.5f * iz, s.grad.d_uz = 65536.0f * iz, s.grad.d16_uz = 16 * s.grad.d_uz;
    s.grad.vz = 65536.0f * 5.5f * iz;
    s.grad.lz = 65536.0f * (float(level) + 0.5f) * iz;
    s.proj_centre_x = 0.0f;
    s.texture = tex.data();
    s.light = light;
    FrameDraw f;
    s.lit = lit;
    s.lit_copy = span_lit_copy(tex.data(), 6, lit);
    EXPECT_NE(s.lit_copy, nullptr);
    s.frame_row = reinterpret_cast<uint8_t*>(f.with_copies.data());
    span_draw<6, SpanDepth::None>(s, 0, 64);
    s.lit = nullptr;
    s.lit_copy = nullptr;
    s.frame_row = reinterpret_cast<uint8_t*>(f.reference.data());
    span_draw<6, SpanDepth::None>(s, 0, 64);
    return f;
}

TEST(SpanLit, CopiesFollowTheTextureAndTheLightBlockFromFrameToFrame)
{
    std::vector<uint16_t> light = spantest::random_words(BLOCK, 51);
    std::vector<uint16_t> tex = spantest::random_words(64 * 64, 52);
    const FrameDraw first = draw_frame(tex, light.data(), 9);
    ASSERT_EQ(first.with_copies, first.reference);

    // The texels change in place (a texture loaded again into its slot).
    for (size_t a = 5 * 64; a < 6 * 64; ++a) tex[a] = uint16_t(~tex[a]);
    const FrameDraw retextured = draw_frame(tex, light.data(), 9);
    ASSERT_NE(retextured.reference, first.reference);
    EXPECT_EQ(retextured.with_copies, retextured.reference);

    // The light block changes in place at the drawn level (another light mode or palette).
    for (size_t ch = 0; ch < 3; ++ch)
        for (size_t value = 0; value < 32; ++value) light[ch * 32 * 32 + 9 * 32 + value] ^= 0x0842;
    const FrameDraw relit = draw_frame(tex, light.data(), 9);
    ASSERT_NE(relit.reference, retextured.reference);
    EXPECT_EQ(relit.with_copies, relit.reference);
}

// Workers of a walk fill levels of one texture's copies at once.
TEST(SpanLit, LevelsFilledFromSeveralThreads)
{
    const std::vector<uint16_t> light = spantest::random_words(BLOCK, 61);
    std::vector<uint16_t> lit(LIT_WORDS);
    span_lit_build(light.data(), lit.data());
    const std::vector<uint16_t> tex = spantest::random_words(64 * 64, 62);
    span_lit_copy_frame();
    SpanLitCopy* copy = span_lit_copy(tex.data(), 6, lit.data());
    ASSERT_NE(copy, nullptr);
    std::vector<std::thread> workers;
    std::vector<int> wrong(4, 0);
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (uint32_t n = 0; n < 32; ++n) {
                const uint32_t level = (n * 7 + uint32_t(w) * 5) % 32;
                const uint16_t* e = copy->levels(level, level) + level * 4096;
                for (size_t a = 0; a < 4096; a += 61)
                    wrong[size_t(w)] += e[a] != lit[(size_t(level) << 16) | tex[a]];
            }
        });
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
