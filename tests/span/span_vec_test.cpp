// The vector loops of terrain first spans, through the fused table and through lit copies,
// against the scalar loop: every pixel, the pixels around the run left alone, and the cursor after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "span/span_first.h"
#include "span/span_lit.h"
#include "span/span_run.h"
#include "span/span_vec.h"
#include "span_test_util.h"

namespace {

using namespace md::span;

struct Tables {
    std::vector<uint16_t> texture64 = spantest::random_words(64 * 64, 11);
    std::vector<uint16_t> texture128 = spantest::random_words(128 * 128, 12);
    std::vector<uint16_t> light = spantest::random_words(3 * 32 * 32, 13);
    std::vector<uint16_t> lit = std::vector<uint16_t>(LIT_WORDS);
    Tables() { span_lit_build(light.data(), lit.data()); }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

std::vector<SpanVecIsa> isas()
{
    std::vector<SpanVecIsa> v{SpanVecIsa::Sse2};
    if (span_vec_has_avx2()) v.push_back(SpanVecIsa::Avx2);
    return v;
}

const char* isa_name(SpanVecIsa isa) { return isa == SpanVecIsa::Avx2 ? "avx2" : "sse2"; }

// A texture coordinate: anywhere, or near the 32-bit wrap, the signed wrap or a texture edge.
uint32_t coord(std::mt19937& rng)
{
    const uint32_t low = rng() & 0x3FFFF;
    switch (rng() % 4) {
    case 0: return rng();
    case 1: return 0u - low;
    case 2: return 0x80000000u - low;
    default: return (uint32_t(rng() % 4) << 22) - low + 0x20000;
    }
}

// A step: small either way, large either way, or anything (wrapping within the run).
uint32_t step(std::mt19937& rng)
{
    switch (rng() % 4) {
    case 0: return uint32_t(int32_t(rng() % 0x40000) - 0x20000);
    case 1: return uint32_t(int32_t(rng() % 0x1000000) - 0x800000);
    case 2: return 0;
    default: return rng();
    }
}

// Light and its step: one level for the whole run, levels within 0-31, or past either end.
void light(std::mt19937& rng, uint32_t count, uint32_t& l, uint32_t& dl)
{
    const uint32_t level = rng() % 32;
    const uint32_t n = count > 1 ? count - 1 : 1;
    switch (rng() % 6) {
    case 0:
        l = level << 16 | (rng() & 0xFFFF);
        dl = 0;
        break;
    case 1: {
        // Stays in one level: the whole run within the level's 65536 values.
        const uint32_t frac = rng() & 0xFFFF;
        l = level << 16 | frac;
        dl = (0xFFFF - frac) / n;
        break;
    }
    case 2:
        l = level << 16 | (rng() & 0xFFFF);
        dl = uint32_t(int32_t(rng() % 0x40000) - 0x20000);
        break;
    case 3:
        // Near the fog end, either side.
        l = uint32_t(int32_t(rng() % 0x40000) - 0x20000);
        dl = uint32_t(int32_t(rng() % 0x20000) - 0x10000);
        break;
    case 4:
        // Near the white end, either side.
        l = 0x1F0000u + uint32_t(int32_t(rng() % 0x40000) - 0x20000);
        dl = uint32_t(int32_t(rng() % 0x20000) - 0x10000);
        break;
    default:
        l = rng();
        dl = rng();
        break;
    }
}

// The lit copies of the table's 64 x 64 texture.
SpanLitCopy* copies_of(int tex_bits)
{
    const Tables& tb = tables();
    SpanLitCopy* c = span_lit_copy(tb.texture64.data(), tex_bits, tb.lit.data());
    EXPECT_NE(c, nullptr);
    return c;
}

TEST(SpanVec, RunsMatchScalarLoop)
{
    const Tables& tb = tables();
    std::mt19937 rng(7);
    constexpr uint32_t GUARD = 8;
    span_lit_copy_frame();
    for (SpanVecIsa isa : isas())
        for (int tex_bits : {6, 7})
            for (bool with_copies : {false, true}) {
                if (with_copies && tex_bits != SPAN_LIT_COPY_BITS) continue;  // copies of ground tiles only
                const SpanTexels t{tex_bits == 6 ? tb.texture64.data() : tb.texture128.data(), tb.light.data(), 0,
                                   tb.lit.data(), with_copies ? copies_of(tex_bits) : nullptr};
                // The reference: the scalar loop through the fused table.
                SpanTexels fused = t;
                fused.copy = nullptr;
                for (uint32_t count = 1; count <= 16; ++count)
                    for (uint32_t offset = 0; offset < 16; ++offset)
                        for (int rep = 0; rep < 60; ++rep) {
                            SpanCursor c0;
                            SpanRun r;
                            r.count = count;
                            c0.u = coord(rng);
                            c0.v = coord(rng);
                            c0.z = rng();
                            r.du = step(rng);
                            r.dv = step(rng);
                            r.dz = rng();
                            light(rng, count, c0.l, r.dl);

                            std::vector<uint16_t> want(GUARD + 32 + GUARD, 0x5A5A), got = want;
                            SpanCursor cw = c0, cg = c0;
                            cw.frame = reinterpret_cast<uint8_t*>(want.data() + GUARD + offset);
                            cg.frame = reinterpret_cast<uint8_t*>(got.data() + GUARD + offset);
                            if (tex_bits == 6)
                                span_pixels_with<PixelMode::Mode1x1, 6, SpanDepth::None, true>(cw, r, fused);
                            else
                                span_pixels_with<PixelMode::Mode1x1, 7, SpanDepth::None, true>(cw, r, fused);
                            span_vec_run(isa, tex_bits, cg, r, t);

                            ASSERT_EQ(got, want) << isa_name(isa) << " tex " << tex_bits
                                                 << (with_copies ? " copies" : "") << " count " << count
                                                 << " offset " << offset << " u " << c0.u << " v " << c0.v << " l "
                                                 << c0.l << " du " << r.du << " dv " << r.dv << " dl " << r.dl;
                            ASSERT_EQ(cg.u, cw.u);
                            ASSERT_EQ(cg.v, cw.v);
                            ASSERT_EQ(cg.l, cw.l);
                            ASSERT_EQ(cg.z, cw.z);
                            ASSERT_EQ(cg.frame - reinterpret_cast<uint8_t*>(got.data()),
                                      cw.frame - reinterpret_cast<uint8_t*>(want.data()));
                        }
            }
}

TEST(SpanVec, EveryLevelAndBothEnds)
{
    // Each level 0-31 constant and stepping across it, and the clamped ends, for every length.
    const Tables& tb = tables();
    span_lit_copy_frame();
    const SpanTexels fused{tb.texture64.data(), tb.light.data(), 0, tb.lit.data()};
    const SpanTexels with_copies{tb.texture64.data(), tb.light.data(), 0, tb.lit.data(), copies_of(6)};
    for (SpanVecIsa isa : isas())
        for (const SpanTexels& t : {fused, with_copies})
            for (int32_t level = -1; level <= 32; ++level)
                for (uint32_t count = 1; count <= 16; ++count)
                    for (int32_t dl : {0, 0x1000, -0x1000, 0x10000, -0x10000, 0x3FFFF}) {
                        SpanCursor c0;
                        c0.u = 0xFFFC8000u;
                        c0.v = 0x003F0000u;
                        c0.l = uint32_t(level * 0x10000 + 0x8000);
                        const SpanRun r{0x13579, 0xFFFEDCBAu, uint32_t(dl), 0, count};
                        std::vector<uint16_t> want(16), got(16);
                        SpanCursor cw = c0, cg = c0;
                        cw.frame = reinterpret_cast<uint8_t*>(want.data());
                        cg.frame = reinterpret_cast<uint8_t*>(got.data());
                        span_pixels_with<PixelMode::Mode1x1, 6, SpanDepth::None, true>(cw, r, fused);
                        span_vec_run(isa, 6, cg, r, t);
                        ASSERT_EQ(got, want) << isa_name(isa) << (t.copy ? " copies" : "") << " level " << level
                                             << " count " << count << " dl " << dl;
                        ASSERT_EQ(cg.l, cw.l);
                    }
}

// A random 1x1 span's gradients: depth, texel coordinates and light across a row.
void random_gradients(SpanState& s, std::mt19937& rng)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float iz = 0.002f + 0.02f * (unit(rng) + 1.0f);
    const float d_iz = 0.00002f * unit(rng);
    const float uz = 65536.0f * 500.0f * unit(rng) * iz, d_uz = 65536.0f * 4.0f * unit(rng) * iz;
    const float vz = 65536.0f * 500.0f * unit(rng) * iz, d_vz = 65536.0f * 4.0f * unit(rng) * iz;
    const float lz = 65536.0f * (16.0f + 20.0f * unit(rng)) * iz, d_lz = 65536.0f * 0.1f * unit(rng) * iz;
    s.grad = {iz, uz, vz, lz, d_iz, d_uz, d_vz, d_lz, 16 * d_iz, 16 * d_uz, 16 * d_vz, 16 * d_lz};
    s.proj_centre_x = 320.0f;
    s.mode = PixelMode::Mode1x1;
}

// Depth-cue entries (65536 x depth thresholds, descending); entry i adds about 2 i - z levels.
void depth_cue(SpanState& s)
{
    struct Cue {
        uint32_t thresholds[9];
        float slopes[9][2];
    };
    static const Cue cue = [] {
        Cue c{{0xFFFFFFFFu, 300u << 16, 200u << 16, 120u << 16, 80u << 16, 50u << 16, 30u << 16, 20u << 16, 0}, {}};
        for (int i = 0; i < 9; ++i) {
            c.slopes[i][0] = 65536.0f * 0.05f;
            c.slopes[i][1] = 40.0f * float(i);
        }
        return c;
    }();
    s.cue_thresholds = cue.thresholds;
    s.cue_slopes = cue.slopes;
    s.cue_count = 9;
}

TEST(SpanVec, SpansMatchScalarDriver)
{
    // Whole terrain first spans through the run driver, the vector loops against the scalar.
    const Tables& tb = tables();
    std::mt19937 rng(21);
    std::vector<uint16_t> want(640), got(640);
    span_lit_copy_frame();
    for (SpanVecIsa isa : isas())
        for (int rep = 0; rep < 3000; ++rep) {
            SpanState s;
            random_gradients(s, rng);
            s.texture = tb.texture64.data();
            s.light = tb.light.data();
            s.lit = tb.lit.data();
            // Every third span through the lit copies.
            if (rep % 3 == 0) s.lit_copy = copies_of(6);
            if (rep % 2) depth_cue(s);
            uint32_t x0 = rng() % 640, x1 = rng() % 641;
            if (x0 > x1) std::swap(x0, x1);
            std::fill(want.begin(), want.end(), 0x5A5A);
            got = want;
            // The reference: the scalar loops through the three lookups.
            SpanState reference = s;
            reference.lit = nullptr;
            reference.lit_copy = nullptr;
            reference.frame_row = reinterpret_cast<uint8_t*>(want.data());
            span_draw<6, SpanDepth::None>(reference, x0, x1);
            s.frame_row = reinterpret_cast<uint8_t*>(got.data());
            span_vec_first_terrain(isa, s, x0, x1);
            ASSERT_EQ(got, want) << isa_name(isa) << " rep " << rep << " " << x0 << "-" << x1;
            // The terrain entry point takes the best loops of this processor.
            std::fill(got.begin(), got.end(), 0x5A5A);
            draw_span_first_terrain(s, x0, x1);
            ASSERT_EQ(got, want) << "rep " << rep << " " << x0 << "-" << x1;
        }
}

// Model spans (depth written or tested, rows of 64 and 128 texels) through the AVX2 loops
// against the scalar loops through the three lookups: frame and depth words.
TEST(SpanVec, DepthSpansMatchScalarDriver)
{
    if (!span_vec_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const Tables& tb = tables();
    std::mt19937 rng(31);
    std::vector<uint16_t> want(640), got(640), want_depth(640), got_depth(640);
    for (int tex_bits : {6, 7})
        for (SpanDepth depth : {SpanDepth::Write, SpanDepth::Test})
            for (int rep = 0; rep < 1500; ++rep) {
                SpanState s;
                random_gradients(s, rng);
                s.texture = tex_bits == 6 ? tb.texture64.data() : tb.texture128.data();
                s.light = tb.light.data();
                s.lit = tb.lit.data();
                if (rep % 2) depth_cue(s);
                uint32_t x0 = rng() % 640, x1 = rng() % 641;
                if (x0 > x1) std::swap(x0, x1);
                for (size_t i = 0; i < 640; ++i) {
                    want[i] = uint16_t(rng());
                    // Stored depths around the span's own (its depth words lie near 200-4000),
                    // so that a tested span is drawn in places.
                    want_depth[i] = uint16_t(rng() % 4500);
                }
                got = want;
                got_depth = want_depth;
                SpanState reference = s;
                reference.lit = nullptr;
                reference.frame_row = reinterpret_cast<uint8_t*>(want.data());
                reference.depth_row = want_depth.data();
                if (tex_bits == 6) {
                    if (depth == SpanDepth::Write) span_draw<6, SpanDepth::Write>(reference, x0, x1);
                    else span_draw<6, SpanDepth::Test>(reference, x0, x1);
                } else {
                    if (depth == SpanDepth::Write) span_draw<7, SpanDepth::Write>(reference, x0, x1);
                    else span_draw<7, SpanDepth::Test>(reference, x0, x1);
                }
                s.frame_row = reinterpret_cast<uint8_t*>(got.data());
                s.depth_row = got_depth.data();
                // A model's drawn bit, set by a span that is not empty.
                uint16_t got_flags = 0;
                s.instance_flags = &got_flags;
                span_vec_depth_avx2(tex_bits, depth, s, x0, x1);
                EXPECT_EQ(got_flags, x0 < x1 ? INSTANCE_DRAWN : 0) << "rep " << rep << " " << x0 << "-" << x1;
                const char* const what = depth == SpanDepth::Write ? "write" : "test";
                ASSERT_EQ(got, want) << "tex " << tex_bits << " " << what << " rep " << rep << " " << x0 << "-" << x1;
                ASSERT_EQ(got_depth, want_depth) << "tex " << tex_bits << " " << what << " rep " << rep;
            }
}

} // namespace
