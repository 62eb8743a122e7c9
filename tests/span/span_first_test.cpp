/*
 * Checks the span routines that draw without a depth test: which texel, light level and depth a
 * pixel gets, and how a span is cut into runs. A Fixture builds the texture, light table and
 * SpanState; a test then sets plane gradients, draws a span and reads the frame back. Texels
 * encode their coordinates, while an alternative light table turns the pixel into the light level
 * itself. The model routines also write depth and mark the instance; the terrain one does neither.
 */
#include "span_test_util.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "span/span_first.h"

namespace {

using namespace md::span;
using spantest::texel_of;

// Texels that encode their own coordinates; bit 5 (unused by the shading) stays clear.

struct Fixture {
    std::vector<uint16_t> tex;
    std::vector<uint16_t> light = std::vector<uint16_t>(3 * 32 * 32);
    uint32_t cue_t[9] = {0, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0};
    float cue_s[9][2] = {};
    std::vector<uint16_t> frame = std::vector<uint16_t>(4 * 1024, 0x5555);   // 4 screen rows of 1024
    std::vector<uint16_t> depth = std::vector<uint16_t>(1024, 0xFFFF);
    uint16_t flags = 0;
    SpanState s;

    // Channel entries at their bit positions: identity for levels 1-30, fog (0) at 0,
    // white at 31. Or, with `level_as_colour`, every entry of level k is k (blue only).
    explicit Fixture(uint32_t tex_bits, bool level_as_colour = false)
    {
        uint32_t n = 1u << tex_bits;
        tex.resize(n * n);
        for (uint32_t v = 0; v < n; ++v)
            for (uint32_t u = 0; u < n; ++u) tex[v * n + u] = texel_of(u, v);
        for (uint32_t k = 0; k < 32; ++k)
            for (uint32_t c = 0; c < 32; ++c) {
                // Levels 1 to 30 hand the texel back unchanged, so a test that reads texels has to
                // keep its light in that range, as 16.5 does.
                uint32_t vals[3] = {c, c << 6, c << 11};
                for (int ch = 0; ch < 3; ++ch) {
                    uint16_t e = k == 0 ? 0 : k == 31 ? uint16_t(31u << (ch == 0 ? 0 : ch == 1 ? 6 : 11)) : uint16_t(vals[ch]);
                    // With green and red at 0, a frame word read as a number is the level: level
                    // 22 reads as 22.
                    if (level_as_colour) e = ch == 0 ? uint16_t(k) : 0;
                    light[(ch * 32 + k) * 32 + c] = e;
                }
            }
        s.frame_row = reinterpret_cast<uint8_t*>(frame.data());
        s.depth_row = depth.data();
        s.row_pitch = 4096;          // two screen rows of 1024 pixels
        s.texture = tex.data();
        s.light = light.data();
        s.cue_thresholds = cue_t;
        s.cue_slopes = cue_s;
        s.cue_count = 9;
        s.instance_flags = &flags;
    }

    // Fronto-parallel plane at depth z: u = du * x + u0 texels, v = v0, level l = dl * x + l0.
    void plane(float z, float u0, float du, float v0, float l0, float dl)
    {
        SpanGradients& g = s.grad;
        float iz = 1.0f / z;
        // Dividing by z makes the values linear along the span. With z = 2 and du = 1, u/z steps
        // by 32768 a pixel and 524288 per 16 pixels.
        g = {iz, 65536.0f * u0 * iz, 65536.0f * v0 * iz, 65536.0f * l0 * iz,
             0, 65536.0f * du * iz, 0, 65536.0f * dl * iz,
             0, 16 * 65536.0f * du * iz, 0, 16 * 65536.0f * dl * iz};
    }
    uint16_t screen(uint32_t row, uint32_t x) const { return frame[row * 1024 + x]; }
};

TEST(SpanRuns, SplitOnMultiplesOf16)
{
    struct Case { uint32_t x0, x1; std::vector<uint32_t> ends; };
    const Case cases[] = {
        {10, 40, {16, 32, 40}}, {16, 48, {32, 48}}, {10, 20, {20}}, {0, 16, {16}}, {5, 21, {16, 21}},
        {0, 640, {}}, {7, 7, {}},
    };
    for (const Case& c : cases) {
        // The longest case, 0 to 640, fills 40 of these.
        uint32_t ends[41];
        uint32_t n = span_run_ends(c.x0, c.x1, ends);
        // The last end is x1 itself, listed once even when it is a multiple of 16, and x0 is not
        // listed: [16, 48) gives 32 and 48. An empty span gives no ends.
        std::vector<uint32_t> want = c.ends;
        if (c.x0 == 0 && c.x1 == 640)
            for (uint32_t b = 16; b <= 640; b += 16) want.push_back(b);
        EXPECT_EQ(std::vector<uint32_t>(ends, ends + n), want) << c.x0 << "-" << c.x1;
    }
}

TEST(SpanFirst, FrontoParallelTexelsInEveryMode)
{
    for (PixelMode mode : {PixelMode::Mode1x1, PixelMode::Mode2x2, PixelMode::Mode2x1}) {
        for (uint32_t bits : {6u, 7u}) {
            for (bool model : {false, true}) {
                if (bits == 7 && !model) continue;
                Fixture f(bits);
                f.s.mode = mode;
                f.depth[3] = 0;                        // an older nearer value is overwritten
                f.plane(2.0f, 0.5f, 1.0f, 5.5f, 16.5f, 0.0f);   // u = x + 0.5, v row 5, level 16
                if (!model) draw_span_first_terrain(f.s, 3, 140);
                else if (bits == 6) draw_span_first_tex64(f.s, 3, 140);
                else draw_span_first_tex128(f.s, 3, 140);
                uint32_t mask = (1u << bits) - 1;
                uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
                for (uint32_t x = 0; x < 150; ++x) {
                    bool in = x >= 3 && x < 140;
                    uint16_t want = in ? texel_of(x & mask, 5) : 0x5555;
                    for (uint32_t i = 0; i < w; ++i) {
                        ASSERT_EQ(f.screen(0, w * x + i), want) << int(mode) << " " << bits << " x " << x;
                        uint16_t below = mode == PixelMode::Mode2x2 ? want : 0x5555;
                        ASSERT_EQ(f.screen(1, w * x + i), below) << int(mode) << " x " << x;
                    }
                    // Model spans store 16 even over the 0 at x = 3, which a depth test would have
                    // kept. Terrain leaves both that 0 and the 0xFFFF fill alone.
                    ASSERT_EQ(f.depth[x], model && in ? 16 : x == 3 ? 0 : 0xFFFF) << x;
                }
                // Terrain leaves the flag clear although the state carries a flag pointer.
                EXPECT_EQ(f.flags, model ? INSTANCE_DRAWN : 0);
            }
        }
    }
}

TEST(SpanFirst, EmptySpanDrawsNothing)
{
    Fixture f(6);
    f.plane(2.0f, 0.5f, 1.0f, 5.5f, 16.5f, 0.0f);
    // An equal and then a reversed range: both must return before the instance is marked.
    draw_span_first_tex64(f.s, 20, 20);
    draw_span_first_tex64(f.s, 21, 20);
    EXPECT_EQ(f.flags, 0);
    for (uint16_t p : f.frame) ASSERT_EQ(p, 0x5555);
}

TEST(SpanFirst, LightIsClampedAndKeepsStepping)
{
    // Rising and falling levels: runs that cross either end, and runs wholly inside.
    const struct {
        float l0, dl;
    } ramps[] = {{-2.5f, 1.0f}, {40.5f, -1.0f}};
    // Rising from -2.5, the level is 0.5 at x = 3 and 31.5 at x = 34, so run [0, 16) crosses the
    // bottom, [16, 32) lies inside and [32, 48) crosses the top. The falling ramp crosses the top
    // first and the bottom last.
    for (const auto& ramp : ramps)
        for (PixelMode mode : {PixelMode::Mode1x1, PixelMode::Mode2x1}) {
            Fixture f(6, true);
            f.s.mode = mode;
            f.plane(1.0f, 0.5f, 1.0f, 0.5f, ramp.l0, ramp.dl);
            draw_span_first_tex64(f.s, 0, 48);
            uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
            for (uint32_t x = 0; x < 48; ++x) {
                int want = int(std::floor(double(ramp.l0) + double(ramp.dl) * double(x)));
                // Clamping applies only to the value looked up. If the level stopped stepping
                // while clamped, the pixels after the clamp would lag behind this.
                want = want < 0 ? 0 : want > 31 ? 31 : want;
                ASSERT_EQ(f.screen(0, w * x), want) << x << " from " << ramp.l0;
            }
        }
}

TEST(SpanFirst, DepthCueSegmentFollowsDepth)
{
    struct Case { float z; int level; };
    // Segment 2 (depth >= 3) adds (10 - z) levels; segment 3 adds nothing.
    for (Case c : {Case{4.0f, 16 + 6}, Case{2.0f, 16}, Case{3.0f, 16 + 7}}) {
        Fixture f(6, true);
        // The threshold is 3.0 in 16.16 and the slope one level per unit of depth. At z = 4 the
        // segment adds 10 - 4 = 6, so 16.5 becomes 22.5 and reads as 22; z = 3 still belongs to
        // the segment and reads as 23.
        f.cue_t[2] = 3u << 16;
        f.cue_s[2][0] = 65536.0f;
        f.cue_s[2][1] = 10.0f;
        f.plane(c.z, 0.5f, 1.0f, 0.5f, 16.5f, 0.0f);
        draw_span_first_terrain(f.s, 0, 8);
        for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(f.screen(0, x), c.level) << c.z;
    }
}

TEST(SpanFirst, PerspectiveSpanTracksExactTexels)
{
    // Depth growing along the span; every pixel within one texel of the exact value, exact
    // at the run ends, depth written from the interpolated z.
    Fixture f(7);
    // The gradients' base values hold at this x: at x = 20, z is 2 and u is 10 * 2 = 20.
    f.s.proj_centre_x = 20.0f;
    SpanGradients& g = f.s.grad;
    // 1/z = 0.5 - 0.002 (x - 20); u/z = 65536 * 0.25 x-plane
    g = {0.5f, 65536.0f * 10.0f, 65536.0f * 3.0f, 65536.0f * 8.0f,
         -0.002f, 65536.0f * 0.25f, 0, 0,
         -0.032f, 65536.0f * 4.0f, 0, 0};
    // The level is 8 * z, about 15 to 23.5 over this span, so the table returns the texels
    // unchanged.
    draw_span_first_tex128(f.s, 5, 101);
    for (uint32_t x = 5; x < 101; ++x) {
        double iz = 0.5 - 0.002 * (double(x) - 20.0);
        double z = 1.0 / iz;
        double u = (10.0 + 0.25 * (double(x) - 20.0)) * z;
        uint16_t p = f.screen(0, x);
        // Blue holds the low five bits of u and the bottom of red the next two: u = 88 is blue 24
        // and red 2. u stays below 128 here, so wrapping can't blur the comparison.
        int got_u = (p & 31) | (((p >> 11) & 3) << 5);
        ASSERT_LE(std::abs(got_u - int(std::floor(u))), 1) << x;
        // Runs begin at the first pixel and at multiples of 16, where u has to be exact; inside a
        // run it is interpolated, hence the tolerance of one texel above.
        if (x == 5 || x % 16 == 0) {
            EXPECT_EQ(got_u, int(std::floor(u)) & 127) << x;
        }
        // Stored depth is z * 8 rounded down, so z = 2 gives 16. It is interpolated too, and may
        // be off by one unit.
        double z16 = std::floor(z * 65536.0 / 8192.0);
        ASSERT_LE(std::abs(double(f.depth[x]) - z16), 1.0) << x;
    }
}

} // namespace
