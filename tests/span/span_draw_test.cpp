/*
 * Runs whole triangles through the span buffer and checks what becomes of each row: pixels drawn
 * directly in gaps, parts passed to the covered callback, or nothing. The callback here records
 * its part instead of drawing, so overlapped pixels keep their old colour and the parts can be
 * compared as a list. Scene keeps span rows, frame and depth between triangles, so the order of
 * draws matters: a later triangle meets the entries left by earlier ones.
 */
#include "span_test_util.h"
#include <gtest/gtest.h>

#include <vector>

#include "span/span_draw.h"

namespace {

using namespace md::span;
using spantest::texel_of;


struct Covered {
    uint32_t row;
    SpanRoutine routine;
    uint32_t x0, x1;
    bool operator==(const Covered&) const = default;
};

// The cast relies on tri() having set covered_ctx to the Scene's vector.
void record_covered(void* ctx, const SpanState& s, const SpanPart& p)
{
    static_cast<std::vector<Covered>*>(ctx)->push_back({uint32_t(s.row_y), p.routine, p.x0, p.x1});
}

struct Scene {
    static constexpr uint32_t ROWS = 8, W = 1024;
    // Twice as many slots as screen rows, so that a stride of two slots per row also fits.
    std::vector<uint32_t> rows = std::vector<uint32_t>(ROWS * 2 * SBUF_ROW_WORDS, 0);
    std::vector<uint16_t> frame = std::vector<uint16_t>(ROWS * W, 0x5555);
    std::vector<uint16_t> depth = std::vector<uint16_t>(ROWS * W, 0xFFFF);
    std::vector<uint16_t> tex = std::vector<uint16_t>(64 * 64);
    std::vector<uint16_t> light = std::vector<uint16_t>(3 * 32 * 32);
    uint32_t cue_t[9] = {0, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0};
    float cue_s[9][2] = {};
    uint16_t flags = 0;
    std::vector<SpanEdge> edges = std::vector<SpanEdge>(ROWS);
    std::vector<Covered> covered;

    Scene()
    {
        for (uint32_t v = 0; v < 64; ++v)
            for (uint32_t u = 0; u < 64; ++u) tex[v * 64 + u] = texel_of(u, v);
        for (uint32_t k = 0; k < 32; ++k)
            for (uint32_t c = 0; c < 32; ++c) {
                light[(0 * 32 + k) * 32 + c] = uint16_t(c);
                light[(1 * 32 + k) * 32 + c] = uint16_t(c << 6);
                light[(2 * 32 + k) * 32 + c] = uint16_t(c << 11);
            }
        for (uint32_t r = 0; r < ROWS * 2; ++r) rows[r * SBUF_ROW_WORDS] = SBUF_HEAD_EMPTY;
    }

    // A plane at depth 2 with u = x + 0.5 and v = v0 + row + 0.5 from `first` on.
    SpanState state(float v0, uint32_t first)
    {
        // The v/z value belongs to row `first`, so the same first row must be given to tri(), or
        // the texture is shifted by the difference.
        SpanState s;
        float iz = 0.5f;
        s.grad = {iz, 65536.0f * 0.5f * iz, 65536.0f * (v0 + float(first) + 0.5f) * iz, 65536.0f * 16.5f * iz,
                  0, 65536.0f * iz, 0, 0, 0, 16 * 65536.0f * iz, 0, 0};
        s.mode = PixelMode::Mode1x1;
        s.texture = tex.data();
        s.light = light.data();
        s.cue_thresholds = cue_t;
        s.cue_slopes = cue_s;
        s.cue_count = 9;
        s.instance_flags = &flags;
        return s;
    }
    TriangleRows tri(uint32_t first, uint32_t end)
    {
        TriangleRows t;
        t.edges = edges.data();
        t.first_row = first;
        t.end_row = end;
        // The step of v/z per row: at depth 2, 65536 * 0.5 is one texel. It has to match the depth
        // used in state().
        t.row_vz = 65536.0f * 0.5f;
        t.span_rows = rows.data();
        t.frame_base = reinterpret_cast<uint8_t*>(frame.data());
        t.depth_base = reinterpret_cast<uint8_t*>(depth.data());
        t.frame_row_pitch = W * 2;
        t.covered = record_covered;
        t.covered_ctx = &covered;
        return t;
    }
    uint16_t px(uint32_t r, uint32_t x) const { return frame[r * W + x]; }
};

TEST(SpanDraw, ModelThenTerrainThenModel)
{
    Scene sc;
    // Model triangle: rows 1-4, [10 + r, 30 + r).
    for (uint32_t r = 1; r < 5; ++r) sc.edges[r] = {uint16_t(10 + r), uint16_t(30 + r)};
    SpanState s = sc.state(0.0f, 1);
    float vz0 = s.grad.vz;
    sbuf_draw_model_triangle_tex64(s, sc.tri(1, 5));
    // The draw steps the caller's state by row_vz for each of its four rows, so the next triangle
    // needs a fresh state.
    EXPECT_FLOAT_EQ(s.grad.vz, vz0 + 4 * 65536.0f * 0.5f);
    EXPECT_EQ(sc.flags, INSTANCE_DRAWN);
    EXPECT_TRUE(sc.covered.empty());
    for (uint32_t r = 0; r < Scene::ROWS; ++r)
        for (uint32_t x = 0; x < 64; ++x) {
            bool in = r >= 1 && r < 5 && x >= 10 + r && x < 30 + r;
            ASSERT_EQ(sc.px(r, x), in ? texel_of(x, r) : 0x5555) << r << " " << x;
            ASSERT_EQ(sc.depth[r * Scene::W + x], in ? 16 : 0xFFFF) << r << " " << x;
        }

    // Terrain triangle: rows 0-5, [0, 20): gaps drawn, the model's parts go depth-tested.
    for (uint32_t r = 0; r < 6; ++r) sc.edges[r] = {0, 20};
    s = sc.state(40.0f, 0);
    sbuf_draw_terrain_triangle(s, sc.tri(0, 6));
    std::vector<Covered> want;
    // Row 1 gives [11, 20) and row 4 gives [14, 20); rows 0 and 5 hold no model entry and cause no
    // call.
    for (uint32_t r = 1; r < 5; ++r) want.push_back({r, SpanRoutine::Depth, 10 + r, 20});
    EXPECT_EQ(sc.covered, want);
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t x = 0; x < 20; ++x) {
            bool model = r >= 1 && r < 5 && x >= 10 + r;
            ASSERT_EQ(sc.px(r, x), model ? texel_of(x, r) : texel_of(x, 40 + r)) << r << " " << x;
        }

    // Model over row 2, [0, 40): hidden under terrain, depth-tested over the rest of the
    // first model (now [20, 32)), drawn in the gap after it.
    sc.covered.clear();
    sc.edges[2] = {0, 40};
    s = sc.state(50.0f, 2);
    std::vector<uint16_t> before = sc.frame;
    sbuf_draw_model_triangle_tex64(s, sc.tri(2, 3));
    // No call appears for [0, 20): a model part under terrain is dropped rather than depth-tested.
    // The gap pixels below come from texel row 50 + 2 = 52.
    EXPECT_EQ(sc.covered, (std::vector<Covered>{{2, SpanRoutine::Depth, 20, 32}}));
    for (uint32_t x = 0; x < 64; ++x)
        ASSERT_EQ(sc.px(2, x), x >= 32 && x < 40 ? texel_of(x, 52) : before[2 * Scene::W + x]) << x;
    uint32_t* row2 = sc.rows.data() + 2 * SBUF_ROW_WORDS;
    EXPECT_EQ(entry_kind(row2[row2[0]]), KIND_TERRAIN);
    // The older model part [20, 32) and the new one after it come back as a single entry, [20,
    // 40).
    EXPECT_EQ(entry_start(row2[row2[1]]), 20u);
    EXPECT_EQ(entry_end(row2[row2[1]]), 40u);
}

TEST(SpanDraw, RowStrideSelectsSlots)
{
    Scene sc;
    sc.edges[3] = {5, 9};
    SpanState s = sc.state(0.0f, 3);
    TriangleRows t = sc.tri(3, 4);
    t.span_row_words = 2 * SBUF_ROW_WORDS;     // full resolution, Light mode: even slots
    sbuf_draw_terrain_triangle(s, t);
    // At two slots a row, screen row 3 uses slot 6, whose head now gives the word index of its
    // first entry. Slot 3, which row 3 would use at the normal stride, stays empty.
    EXPECT_EQ(sc.rows[6 * SBUF_ROW_WORDS], 3u);
    EXPECT_EQ(sc.rows[3 * SBUF_ROW_WORDS], SBUF_HEAD_EMPTY);
    EXPECT_EQ(sc.px(3, 5), texel_of(5, 3));
}

TEST(SpanDraw, EmptyAndReversedRowsDrawNothing)
{
    Scene sc;
    sc.edges[0] = {7, 7};
    sc.edges[1] = {9, 4};
    SpanState s = sc.state(0.0f, 0);
    // Neither row may insert an entry, draw or set the flag. The reversed one matters because 4 -
    // 9 in unsigned arithmetic would be a huge width.
    sbuf_draw_model_triangle_tex128(s, sc.tri(0, 2));
    EXPECT_EQ(sc.rows[0], SBUF_HEAD_EMPTY);
    EXPECT_EQ(sc.rows[SBUF_ROW_WORDS], SBUF_HEAD_EMPTY);
    EXPECT_EQ(sc.flags, 0);
    for (uint16_t p : sc.frame) ASSERT_EQ(p, 0x5555);
}

} // namespace
