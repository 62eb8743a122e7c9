// Screen sprites of the board frame: depth order, faded bubbles, additive glows clamped to the view.
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using md::glide::glide_sprite_record;

// The sprite records, texture slots and view bounds are globals, so SetUp puts known values in
// those the tests rely on. It leaves the records and their keys alone: a test must fill entries 0
// to n - 1 through add before it calls glide_draw_sprites(n).
struct SpritesTest : ::testing::Test {
    void SetUp() override
    {
        glide_recorder_install();
        view_left = 0.0f, view_top = 0.0f, view_right = 640.0f, view_bottom = 480.0f;
        bubble_slot = 91, explosion_slot = 93, smoke_slot = 157, flare_slot = 189;
        // Gives each slot its own address, so the address recorded by grTexSource tells which slot
        // was drawn: slot 96 shows up as 0x60000.
        for (int s = 0; s < TEXTURE_SLOT_COUNT; ++s)
            texture_slot_address[s] = uintptr_t(s) * 0x1000;
        // Starts at 0 so that a count of 4 found later can only come from the draw.
        clipped_polygon.count = 0;
    }
    void TearDown() override { glide_recorder_uninstall(); }

    // Record n with its key.
    static glide_sprite_record& add(uint32_t n, int16_t key, uint8_t type)
    {
        glide_sprite_record& r = glide_sprites[n];
        // Tests refill record 0 for case after case; without this reset its colour index, frame
        // and edges would carry over.
        r = {};
        r.depth_key = key;
        r.type = type;
        r.inverse_depth = 1.0f / 64.0f;
        // The depth key takes the upper half and the record number the lower, so a sorted key
        // still leads to its record. Key -3 for record 1 gives 0xFFFD0001. n must stay below
        // 65536.
        glide_sprite_keys[n] = uint32_t(uint16_t(key)) << 16 | n;
        return r;
    }
    static glide_sprite_record& glow(uint32_t n, float x, float y, float w, float h)
    {
        glide_sprite_record& r = add(n, 100, 0);
        // For type 0, a and b are the centre and c and d the half width and half height. Bubbles
        // (type 201) use the same fields as left, right, top and bottom edges.
        r.a = x, r.b = y, r.c = w, r.d = h;
        return r;
    }
    static std::vector<glide_call> draws() { return glide_calls_named("grDrawPolygon"); }
};

TEST_F(SpritesTest, LightColourTableHoldsTheInvertedColours)
{
    // Index 4 shows red 255, green 80, blue 23.
    const uint32_t c = light_colour_table[4];
    // Red sits in the top byte, and each channel is stored as 255 minus its value: 0x00AFE8FF
    // gives 255 - 0x00 = 255, 255 - 0xAF = 80 and 255 - 0xE8 = 23.
    EXPECT_EQ(255 - int(c >> 24), 255);
    EXPECT_EQ(255 - int(c >> 16 & 0xFF), 80);
    EXPECT_EQ(255 - int(c >> 8 & 0xFF), 23);
    const struct {
        int index;
        uint32_t value;
    } cases[] = {{0, 0x000000FF},  {1, 0x423736FF},  {7, 0xFFFFFFFF}, {8, 0x0281BAFF}, {9, 0x000000FF},
                 {31, 0x000000FF}, {32, 0x250200FF}, {35, 0xFF0000FF}, {37, 0x000000FF}, {38, 0x0235B2FF},
                 {39, 0},          {255, 0}};
    for (const auto& k : cases)
        EXPECT_EQ(light_colour_table[k.index], k.value) << k.index;
}

// Keys 500, -3 and 300 must draw as -3, 300, 500. The negative key shows that the order is signed:
// read as unsigned, -3 would be 65533 and come last.
TEST_F(SpritesTest, SortedNearestFirstEachInItsSlotAndColour)
{
    add(0, 500, 0).colour_index = 1;
    add(1, -3, 204).frame = 3;
    glide_sprites[1].colour_index = 4;
    add(2, 300, 207).frame = 5;
    glide_sprites[2].colour_index = 7;
    for (uint32_t n = 0; n < 3; ++n)
        glide_sprites[n].a = 100, glide_sprites[n].b = 100, glide_sprites[n].c = 4, glide_sprites[n].d = 4;
    glide_draw_sprites(3);

    const std::vector<glide_call> sources = glide_calls_named("grTexSource");
    const std::vector<glide_call> colours = glide_calls_named("grConstantColorValue");
    ASSERT_EQ(sources.size(), 3u);
    ASSERT_EQ(colours.size(), 3u);
    // Types 204 and 207 add their frame to the explosion and smoke slots, while type 0 uses the
    // flare slot as it is. The constants are entries 4, 7 and 1 of light_colour_table, picked
    // directly by colour_index.
    const int slots[3] = {93 + 3, 157 + 5, 189};
    const uint32_t consts[3] = {0x00AFE8FF, 0xFFFFFFFF, 0x423736FF};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sources[k].args[1], double(slots[k] * 0x1000)) << k;
        EXPECT_EQ(sources[k].tex_info.format, GR_TEXFMT_ALPHA_8) << k;
        EXPECT_EQ(colours[k].args[0], double(consts[k])) << k;
    }
    // The keys are sorted in place, so after the draw their lower halves give the drawing order of
    // the records: 1, 2, 0.
    EXPECT_EQ(glide_sprite_keys[0] & 0xFFFF, 1u);
    EXPECT_EQ(glide_sprite_keys[2] & 0xFFFF, 0u);
    EXPECT_EQ(clipped_polygon.count, 4);
}

TEST_F(SpritesTest, BubblesFadeWithTheirDepthKey)
{
    // The alpha is key x 255 / 1600, so 1200 gives 191.25 and 1599 stays just under 255.
    const struct {
        int16_t key;
        float alpha;
    } cases[] = {{1200, 191.25f}, {8, 1.275f}, {1599, 254.840625f}};
    for (const auto& c : cases) {
        glide_calls_clear();
        glide_sprite_record& b = add(0, c.key, 201);
        // All four edges are multiples of 1/16, so they can be compared exactly even if the draw
        // rounds to that step.
        b.a = 10.5f, b.b = 30.25f, b.c = 40.0625f, b.d = 60.0f;
        glide_draw_sprites(1);
        const std::vector<glide_call> d = draws();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(glide_calls_named("grTexSource")[0].tex_info.format, GR_TEXFMT_ARGB_1555);
        EXPECT_EQ(glide_calls_named("grTexSource")[0].args[1], double(91 * 0x1000));
        const float oow = 1.0f / 64.0f;
        const float xs[4] = {10.5f, 10.5f, 30.25f, 30.25f}, ys[4] = {40.0625f, 60.0f, 60.0f, 40.0625f};
        // Texture coordinates reach Glide already multiplied by oow. As 1/64 is a power of two,
        // the products are exact and EXPECT_EQ holds.
        const float ss[4] = {0, 0, 255 * oow, 255 * oow}, ts[4] = {0, 255 * oow, 255 * oow, 0};
        for (int k = 0; k < 4; ++k) {
            const GrVertex& v = d[0].vertices[k];
            EXPECT_FLOAT_EQ(v.a, c.alpha) << c.key;
            EXPECT_EQ(v.x, xs[k]);
            EXPECT_EQ(v.y, ys[k]);
            EXPECT_EQ(v.oow, oow);
            EXPECT_EQ(v.tmuvtx[0].sow, ss[k]);
            EXPECT_EQ(v.tmuvtx[0].tow, ts[k]);
            EXPECT_EQ(v.tmuvtx[0].oow, oow);
        }
    }
}

// An edge is first rounded to 1/16, then clamped, and the texture moves by 127 / half size for
// each pixel cut off the rounded edge. For example, 90.04 x 16 = 1440.64 rounds to 1441, which is
// 90.0625.
TEST_F(SpritesTest, GlowEdgesAreRoundedAndClampedWithTheirTextureCoordinates)
{
    const float oow = 1.0f / 64.0f;
    struct Case {
        float x, y, w, h;
        float left, top, right, bottom;     // drawn edges
        float s_left, t_top, s_right, t_bottom;   // before oow
    };
    const Case cases[] = {
        // Inside: edges rounded to 1/16, full texture.
        {100.04f, 200.0f, 10.0f, 5.0f, 90.0625f, 195.0f, 110.0625f, 205.0f, 0, 0, 255, 255},
        // 10 rounded pixels below the view with h = 20: t = 255 - 63.5.
        {300.0f, 470.0f, 10.0f, 20.0f, 290.0f, 450.0f, 310.0f, 480.0f, 0, 0, 255, 255 - 63.5f},
        // Left edge -9.97 rounds to -10: s = 10 x 127 / 20.
        {10.03f, 100.0f, 20.0f, 10.0f, 0.0f, 90.0f, 30.0f, 110.0f, 63.5f, 0, 255, 255},
        // Right edge 650.03 rounds to 650.0: s = 255 - 10 x 127 / 20; top -0.5 clamps.
        {630.03f, 9.5f, 20.0f, 10.0f, 610.0f, 0.0f, 640.0f, 19.5f, 0, 0.5f * 127.0f / 10.0f, 255 - 63.5f, 255},
        // Edges exactly on the bounds clamp without moving the texture.
        {20.0f, 20.0f, 20.0f, 20.0f, 0.0f, 0.0f, 40.0f, 40.0f, 0, 0, 255, 255},
    };
    for (const Case& c : cases) {
        // Drops the previous case's calls; otherwise draws() would return its polygon too and the
        // size check would fail.
        glide_calls_clear();
        glow(0, c.x, c.y, c.w, c.h).colour_index = 4;
        glide_draw_sprites(1);
        const std::vector<glide_call> d = draws();
        ASSERT_EQ(d.size(), 1u);
        const float xs[4] = {c.left, c.left, c.right, c.right}, ys[4] = {c.top, c.bottom, c.bottom, c.top};
        const float ss[4] = {c.s_left, c.s_left, c.s_right, c.s_right};
        const float ts[4] = {c.t_top, c.t_bottom, c.t_bottom, c.t_top};
        for (int k = 0; k < 4; ++k) {
            const GrVertex& v = d[0].vertices[k];
            EXPECT_EQ(v.x, xs[k]) << c.x << " corner " << k;
            EXPECT_EQ(v.y, ys[k]) << c.y << " corner " << k;
            // Positions are exact sixteenths, but a coordinate such as 0.5 x 127 / 10 = 6.35 has
            // no exact float, hence the tolerant comparison here.
            EXPECT_FLOAT_EQ(v.tmuvtx[0].sow, ss[k] * oow) << c.x << " corner " << k;
            EXPECT_FLOAT_EQ(v.tmuvtx[0].tow, ts[k] * oow) << c.y << " corner " << k;
            EXPECT_EQ(v.a, 0.0f);   // the additive mode draws with alpha 0
        }
    }
}

} // namespace
