/*
 * Draws spans through the depth-tested routines into in-memory buffers and checks colour, stored
 * depth and the drawn flag pixel by pixel. Texels encode their own coordinates and the usual light
 * table passes them through unchanged, so a frame value tells which texel was fetched. Some tests
 * enter through a SpanState with plane gradients; others run the inner loops directly on a
 * fixed-point cursor to pin down clamping, wrapping and store width. The last test lays terrain
 * over a model through the span buffer, so the model's depths must be in place before the terrain
 * is drawn.
 */
#include "span_test_util.h"
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "span/span_depth.h"

namespace {

using namespace md::span;
using spantest::texel_of;

// Texels that encode their own coordinates; bit 5 (unused by the shading) stays clear.

// Light table whose entries are the channel value at its bit position (the texel at every
// level), or, as a probe, blue = channel value, green = level, red = channel value.
std::vector<uint16_t> light_table(bool probe)
{
    // Three channel blocks of 32 levels by 32 channel values: an entry sits at (channel * 32 +
    // level) * 32 + value, so green at level 2, value 5 is (32 + 2) * 32 + 5 = 1093. Each channel
    // keeps to its own bits, so three entries combine into a pixel without overlap.
    std::vector<uint16_t> t(3 * 32 * 32);
    for (uint32_t k = 0; k < 32; ++k)
        for (uint32_t c = 0; c < 32; ++c) {
            t[(0 * 32 + k) * 32 + c] = uint16_t(c);
            t[(1 * 32 + k) * 32 + c] = uint16_t((probe ? k : c) << 6);
            t[(2 * 32 + k) * 32 + c] = uint16_t(c << 11);
        }
    return t;
}

// The SpanState points into this object's own vectors and arrays, so a Fixture has to stay where
// it was built: a copy's state would still draw into the source. The vectors must not be resized
// once their addresses are taken.
struct Fixture {
    static constexpr uint32_t W = 1024;
    std::vector<uint16_t> tex;
    std::vector<uint16_t> light;
    uint32_t cue_t[9] = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0};
    float cue_s[9][2] = {};
    std::vector<uint16_t> frame = std::vector<uint16_t>(4 * W, 0x5555);   // 4 screen rows
    std::vector<uint16_t> depth = std::vector<uint16_t>(W, 0xFFFF);
    uint16_t flags = 0;
    SpanState s;

    explicit Fixture(uint32_t tex_bits, bool probe = false) : light(light_table(probe))
    {
        uint32_t n = 1u << tex_bits;
        tex.resize(n * n);
        for (uint32_t v = 0; v < n; ++v)
            for (uint32_t u = 0; u < n; ++u) tex[v * n + u] = texel_of(u, v);
        s.frame_row = reinterpret_cast<uint8_t*>(frame.data());
        s.depth_row = depth.data();
        // In bytes: 4096 is two rows of 1024 16-bit pixels. texels() gives the directly called
        // loops half of it, a single screen row.
        s.row_pitch = 4 * W;        // two screen rows
        s.texture = tex.data();
        s.light = light.data();
        s.cue_thresholds = cue_t;
        s.cue_slopes = cue_s;
        s.cue_count = 9;
        s.instance_flags = &flags;
    }
    // Fronto-parallel plane at depth z: u = x + u0, v = v0, light level l0.
    void plane(float z, float u0, float v0, float l0)
    {
        float iz = 1.0f / z;
        // The first four values are 1/z and u, v, l over z at x = 0, with u, v, l in 16.16; then
        // come their steps per pixel and per 16 pixels. At z = 2, u/z moves 32768 a pixel, which
        // times z is one texel.
        s.grad = {iz, 65536.0f * u0 * iz, 65536.0f * v0 * iz, 65536.0f * l0 * iz,
                  0, 65536.0f * iz, 0, 0, 0, 16 * 65536.0f * iz, 0, 0};
    }
    SpanTexels texels() const { return {tex.data(), light.data(), 2 * W}; }
    uint16_t screen(uint32_t row, uint32_t x) const { return frame[row * W + x]; }
};

const PixelMode MODES[] = {PixelMode::Mode1x1, PixelMode::Mode2x2, PixelMode::Mode2x1};

TEST(SpanDepth, FrontoParallelPixelsInEveryModeAndSize)
{
    // Depth 2 gives z16 = 16. Stored depths nearer, equal (hidden: ties keep the first),
    // farther and empty.
    const uint16_t stored[5] = {15, 16, 17, 0xFFFF, 0};
    for (PixelMode mode : MODES)
        for (uint32_t bits : {6u, 7u}) {
            Fixture f(bits);
            f.s.mode = mode;
            for (uint32_t x = 0; x < Fixture::W; ++x) f.depth[x] = stored[x % 5];
            f.plane(2.0f, 0.5f, 5.5f, 16.5f);
            // The bounds 3 and 140 are off the 16-pixel grid, so both ends have short runs, and
            // the span is long enough for u to wrap in both sizes: at x = 64 and at x = 128.
            if (bits == 6) draw_span_tex64(f.s, 3, 140);
            else draw_span_tex128(f.s, 3, 140);
            EXPECT_EQ(f.flags, INSTANCE_DRAWN);
            uint32_t mask = (1u << bits) - 1;
            uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
            for (uint32_t x = 0; x < 150; ++x) {
                // The comparison is strict, so in each group of five pixels only those over 17 and
                // 0xFFFF are drawn.
                bool drawn = x >= 3 && x < 140 && stored[x % 5] > 16;
                uint16_t want = drawn ? texel_of(x & mask, 5) : 0x5555;
                for (uint32_t i = 0; i < w; ++i) {
                    ASSERT_EQ(f.screen(0, w * x + i), want) << int(mode) << " " << bits << " x " << x;
                    ASSERT_EQ(f.screen(1, w * x + i), mode == PixelMode::Mode2x2 ? want : 0x5555)
                        << int(mode) << " x " << x;
                }
                // Words to the right of the checked pixels must keep the fill; in the two-wide
                // modes they start at frame index 300.
                ASSERT_EQ(f.screen(0, w * 150 + x), 0x5555);
                ASSERT_EQ(f.depth[x], drawn ? 16 : stored[x % 5]) << int(mode) << " x " << x;
            }
        }
}

TEST(SpanDepth, PowerOfTwoDepths)
{
    struct Case { float z; uint16_t z16; };
    for (Case c : {Case{0.5f, 4}, Case{4.0f, 32}, Case{1024.0f, 8192}, Case{4096.0f, 32768}}) {
        Fixture f(6);
        // Even pixels hold a tie and odd ones a depth one unit farther, which pins z16 from both
        // sides: one too high would hide the odd pixels, one too low would draw the even ones. The
        // scale is z * 8, so 0.5 gives 4.
        for (uint32_t x = 0; x < 40; ++x) f.depth[x] = uint16_t(c.z16 + (x & 1 ? 1 : 0));
        f.plane(c.z, 0.5f, 0.5f, 16.5f);
        draw_span_tex64(f.s, 0, 40);
        for (uint32_t x = 0; x < 40; ++x) {
            ASSERT_EQ(f.depth[x], c.z16) << c.z << " " << x;
            ASSERT_EQ(f.screen(0, x), x & 1 ? texel_of(x, 0) : 0x5555) << c.z << " " << x;
        }
    }
}

TEST(SpanDepth, WhollyBehindMarksOnlyModels)
{
    for (bool model : {true, false})
        for (uint32_t bits : {6u, 7u}) {
            Fixture f(bits);
            for (uint32_t x = 0; x < Fixture::W; ++x) f.depth[x] = 16;   // equal everywhere
            // A null flag pointer is how a span without a model is drawn; the routine has to
            // accept it and skip the mark.
            if (!model) f.s.instance_flags = nullptr;
            f.plane(2.0f, 0.5f, 5.5f, 16.5f);
            std::vector<uint16_t> before = f.frame;
            if (bits == 6) draw_span_tex64(f.s, 10, 60);
            else draw_span_tex128(f.s, 10, 60);
            // The flag is set for a non-empty part even when every pixel fails the depth test, so
            // it doesn't prove that a pixel reached the frame.
            EXPECT_EQ(f.flags, model ? INSTANCE_DRAWN : 0) << bits;
            EXPECT_EQ(f.frame, before);
            for (uint16_t d : f.depth) ASSERT_EQ(d, 16);
        }
    Fixture f(6);
    f.plane(2.0f, 0.5f, 5.5f, 16.5f);
    draw_span_tex64(f.s, 30, 30);       // empty part: no bit
    draw_span_tex128(f.s, 31, 30);
    EXPECT_EQ(f.flags, 0);
}

TEST(SpanDepth, LightClamp)
{
    // Probe table: green = level; clamped levels read no texel channel (blue, red 0).
    struct Case { int32_t l; uint16_t want; };
    const uint16_t tx = texel_of(5, 0);
    const Case cases[] = {
        {-0x8000, 0},                              // -0.5: level 0, one colour
        {0, uint16_t(tx | 0)},                     // 0.0: level 0 of the texel
        {int32_t(30.999 * 65536), uint16_t(tx | 30 << 6)},
        {0x1F0000, uint16_t(31 << 6)},             // 31.0: level 31, one colour
        {0x7FFF0000, uint16_t(31 << 6)},
    };
    for (const Case& c : cases) {
        Fixture f(6, true);
        // The cursor is in 16.16 and holds l as unsigned, so negative levels rely on being read
        // back as signed. Depth 0 passes against the 0xFFFF fill, which leaves the colour to
        // depend on the light alone.
        SpanCursor cur{5u << 16, 0, uint32_t(c.l), 0, reinterpret_cast<uint8_t*>(f.frame.data()), f.depth.data()};
        span_1x1_tex64(cur, SpanRun{0, 0, 0, 0, 1}, f.texels());
        EXPECT_EQ(f.screen(0, 0), c.want) << c.l;
    }
    // Across the clamps every pixel keeps stepping once: l from -2.0 by 0.75 a pixel.
    for (PixelMode mode : MODES) {
        Fixture f(6, true);
        // With l = -2.0 + 0.75 * x, pixels 0 to 2 lie below zero, 3 to 43 use the texel, and from
        // 44, where l is exactly 31.0, the top clamp holds.
        SpanCursor cur{1u << 15, 0, uint32_t(-0x20000), 0, reinterpret_cast<uint8_t*>(f.frame.data()), f.depth.data()};
        SpanRun run{1u << 16, 0, 0xC000, 0, 16};
        void (*loop)(SpanCursor&, const SpanRun&, const SpanTexels&) =
            mode == PixelMode::Mode1x1 ? span_1x1_tex64 : mode == PixelMode::Mode2x2 ? span_2x2_tex64 : span_2x1_tex64;
        // The four 16-pixel calls share one cursor, so each continues where the last one stopped.
        for (int k = 0; k < 4; ++k) loop(cur, run, f.texels());
        uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
        for (uint32_t x = 0; x < 64; ++x) {
            int32_t l = -0x20000 + int32_t(x) * 0xC000;
            uint16_t want = l < 0 ? 0 : l >= 0x1F0000 ? uint16_t(31 << 6) : uint16_t(texel_of(x, 0) | (l >> 16) << 6);
            ASSERT_EQ(f.screen(0, w * x), want) << int(mode) << " x " << x;
        }
        // The cursor must have advanced by all 64 pixels, clamped or not: l ends at -2.0 + 48.0 =
        // 46.0, and u at 64.5 because wrapping is not applied to the cursor itself. The frame
        // pointer counts bytes, two for each screen pixel across.
        EXPECT_EQ(cur.u, (1u << 15) + (64u << 16));
        EXPECT_EQ(cur.l, uint32_t(-0x20000 + 64 * 0xC000));
        EXPECT_EQ(cur.z, 0u);
        EXPECT_EQ(cur.depth, f.depth.data() + 64);
        EXPECT_EQ(cur.frame, reinterpret_cast<uint8_t*>(f.frame.data()) + 2 * w * 64);
    }
}

TEST(SpanDepth, TexelCoordinatesWrap)
{
    // u = 63.999 then 64.0 (one step of 0x42), v = 127.5 then 128.5.
    struct Case { uint32_t bits; uint32_t col0, col1, row0, row1; };
    // The whole part of a coordinate wraps at the texture size. v = 127 is row 63 in the small
    // texture and 127 in the large one, and 128 is row 0 in both; u = 64 wraps only in the small
    // one.
    for (Case c : {Case{6, 63, 0, 63, 0}, Case{7, 63, 64, 127, 0}}) {
        Fixture f(c.bits);
        SpanCursor cur{0x3FFFBE, 0x7F8000, 16u << 16, 0, reinterpret_cast<uint8_t*>(f.frame.data()), f.depth.data()};
        SpanRun run{0x42, 0x10000, 0, 0, 2};
        if (c.bits == 6) span_1x1_tex64(cur, run, f.texels());
        else span_1x1_tex128(cur, run, f.texels());
        EXPECT_EQ(f.screen(0, 0), texel_of(c.col0, c.row0)) << c.bits;
        EXPECT_EQ(f.screen(0, 1), texel_of(c.col1, c.row1)) << c.bits;
    }
}

TEST(SpanDepth, PixelModeStores)
{
    // One drawn pixel between a hidden one and the next: 1x1 one u16, 2x2 two u32 in two
    // screen rows, 2x1 one u32.
    for (PixelMode mode : MODES) {
        Fixture f(6);
        // The cursor's depth of 2.0 becomes 16, so a stored 0 on either side hides the neighbours,
        // and a store that spills over shows up as an extra changed index.
        f.depth[0] = 0;
        f.depth[2] = 0;
        SpanCursor cur{0, 0, 16u << 16, 2u << 16, reinterpret_cast<uint8_t*>(f.frame.data()), f.depth.data()};
        SpanRun run{1u << 16, 0, 0, 0, 3};
        void (*loop)(SpanCursor&, const SpanRun&, const SpanTexels&) =
            mode == PixelMode::Mode1x1 ? span_1x1_tex64 : mode == PixelMode::Mode2x2 ? span_2x2_tex64 : span_2x1_tex64;
        std::vector<uint16_t> before = f.frame;
        loop(cur, run, f.texels());
        std::vector<uint32_t> changed;
        for (uint32_t i = 0; i < f.frame.size(); ++i)
            if (f.frame[i] != before[i]) changed.push_back(i);
        const uint16_t t = texel_of(1, 0);
        std::vector<uint32_t> want = mode == PixelMode::Mode1x1 ? std::vector<uint32_t>{1}
                                   : mode == PixelMode::Mode2x1 ? std::vector<uint32_t>{2, 3}
                                                                : std::vector<uint32_t>{2, 3, Fixture::W + 2, Fixture::W + 3};
        EXPECT_EQ(changed, want) << int(mode);
        for (uint32_t i : changed) EXPECT_EQ(f.frame[i], t);
        EXPECT_EQ(f.depth[1], 16);
        EXPECT_EQ(f.depth[0], 0);
        EXPECT_EQ(f.depth[2], 0);
    }
}

TEST(SpanDepth, Rgb555TablesGiveRgb555Pixels)
{
    // Same loops, tables in 555 layout: the 555 frame is the 565 frame repacked.
    Fixture f565(6), f555(6);
    for (uint32_t k = 0; k < 32; ++k)
        for (uint32_t c = 0; c < 32; ++c) {
            // Only the table differs between the two fixtures, so it alone decides the output
            // layout: green and red sit one bit lower and blue stays.
            f555.light[(1 * 32 + k) * 32 + c] = uint16_t(c << 5);
            f555.light[(2 * 32 + k) * 32 + c] = uint16_t(c << 10);
        }
    for (Fixture* f : {&f565, &f555}) {
        f->plane(2.0f, 0.5f, 9.5f, 16.5f);
        draw_span_tex64(f->s, 0, 70);
    }
    for (uint32_t x = 0; x < 70; ++x) {
        uint16_t c = f565.screen(0, x);
        ASSERT_EQ(f555.screen(0, x), uint16_t(((c & 0xFFC0) >> 1) | (c & 0x1F))) << x;
    }
}

// Terrain over a model: rows of the span buffer, a slanted model triangle, then a flat
// terrain triangle whose parts over the model go through sbuf_covered_tex64.
TEST(SpanDepth, TerrainOverModelNearerWinsPerPixel)
{
    constexpr uint32_t ROWS = 4, W = 1024;
    std::vector<uint32_t> rows(ROWS * SBUF_ROW_WORDS, 0);
    // A row starts with its list head, which must hold the empty marker before a triangle is
    // inserted.
    for (uint32_t r = 0; r < ROWS; ++r) rows[r * SBUF_ROW_WORDS] = SBUF_HEAD_EMPTY;
    std::vector<uint16_t> frame(ROWS * W, 0x5555), depth(ROWS * W, 0xFFFF);
    std::vector<uint16_t> tex(64 * 64);
    for (uint32_t v = 0; v < 64; ++v)
        for (uint32_t u = 0; u < 64; ++u) tex[v * 64 + u] = texel_of(u, v);
    std::vector<uint16_t> light = light_table(false);
    uint32_t cue_t[9] = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0};
    float cue_s[9][2] = {};
    std::vector<SpanEdge> edges(ROWS);
    uint16_t flags = 0;

    // Values are taken at x = 0. With d_iz = 0, as for the terrain, u comes out as x + 0.5, which
    // the check against texel_of(x, 40) needs; model pixels are checked only against a snapshot of
    // their own drawing.
    auto state = [&](float iz, float d_iz, float v) {
        SpanState s;
        // u = x + 0.5 and v constant at every depth: u/z, v/z scale with 1/z.
        s.grad = {iz, 65536.0f * 0.5f * iz, 65536.0f * v * iz, 65536.0f * 16.5f * iz,
                  d_iz, 65536.0f * (0.5f * d_iz + iz), 65536.0f * v * d_iz, 65536.0f * 16.5f * d_iz,
                  16 * d_iz, 16 * 65536.0f * (0.5f * d_iz + iz), 16 * 65536.0f * v * d_iz, 16 * 65536.0f * 16.5f * d_iz};
        s.texture = tex.data();
        s.light = light.data();
        s.cue_thresholds = cue_t;
        s.cue_slopes = cue_s;
        s.cue_count = 9;
        return s;
    };
    // Both draws share the same edge table, indexed by screen row, so it has to be filled before
    // each one. end_row is exclusive: rows 1 and 2 are drawn.
    auto tri = [&]() {
        TriangleRows t;
        t.edges = edges.data();
        t.first_row = 1;
        t.end_row = 3;
        t.span_rows = rows.data();
        t.frame_base = reinterpret_cast<uint8_t*>(frame.data());
        t.depth_base = reinterpret_cast<uint8_t*>(depth.data());
        t.frame_row_pitch = W * 2;
        t.covered = sbuf_covered_tex64;
        return t;
    };

    // Model rows 1-2 over [8, 56): 1/z from 1/3 falling, so z grows through 4 along the row.
    for (uint32_t r = 1; r < 3; ++r) edges[r] = {8, 56};
    // 1/z is 1/3 - x/300, so depth passes 4 at x = 25, inside [8, 56). That leaves part of the
    // model in front of the terrain and part behind it.
    SpanState m = state(1.0f / 3.0f, -1.0f / 300.0f, 7.5f);
    m.instance_flags = &flags;
    sbuf_draw_model_triangle_tex64(m, tri());
    EXPECT_EQ(flags, INSTANCE_DRAWN);
    // Taken before the terrain is drawn, which overwrites colour and depth wherever it wins.
    std::vector<uint16_t> model_frame = frame, model_depth = depth;

    // Terrain rows 1-2 over [0, 64) at depth 4 (z16 = 32), v row 40.
    for (uint32_t r = 1; r < 3; ++r) edges[r] = {0, 64};
    SpanState t = state(0.25f, 0, 40.5f);
    sbuf_draw_terrain_triangle(t, tri());
    uint32_t terrain_won = 0, model_won = 0;
    for (uint32_t r = 1; r < 3; ++r)
        for (uint32_t x = 0; x < 70; ++x) {
            uint32_t i = r * W + x;
            bool over_model = x >= 8 && x < 56;
            // A tie keeps the model, so the terrain needs a stored model depth of at least 33,
            // which is reached at about x = 27.
            bool terrain = x < 64 && (!over_model || model_depth[i] > 32);
            if (over_model) (terrain ? terrain_won : model_won)++;
            ASSERT_EQ(frame[i], terrain ? texel_of(x, 40) : model_frame[i]) << r << " " << x;
            // Terrain writes depth only where it beats the model; in the gaps it is drawn without
            // touching the depth buffer, which keeps 0xFFFF there.
            ASSERT_EQ(depth[i], over_model && terrain ? 32 : model_depth[i]) << r << " " << x;
        }
    // Without these counts the loop above could pass on a scene where one side wins everywhere.
    EXPECT_GT(terrain_won, 10u);
    EXPECT_GT(model_won, 10u);
    EXPECT_EQ(flags, INSTANCE_DRAWN);
    // The row is one terrain entry now.
    EXPECT_EQ(entry_kind(rows[SBUF_ROW_WORDS + rows[SBUF_ROW_WORDS]]), KIND_TERRAIN);
}

} // namespace
