// The board polygon's material modes and conversions, through the recording Glide table.
#include "engine/glide/glide.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/pixel.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Runs the Glide drawing layer against a recorder, so each test can compare the names, order and
// arguments of the calls it causes. The tests share two global polygons: the clipped one, which
// holds the count and the screen vertices, and the Glide one, which the conversions fill and the
// draw modes send. The fixture clears both and binds one texture slot before each test. The second
// half drives opening and closing of the board with the same recorder, where a few global flags
// decide whether any call is issued at all.
struct SubmitTest : ::testing::Test {
    void SetUp() override
    {
        glide_recorder_install();
        glide_poly = {};
        clipped_polygon = {};
        glide_poly.texture_slot = 3;
        glide_poly.texture_address = 0x4000;
        // The size is looked up through the slot number set above. The address is stored in the
        // polygon itself, and both come back in the recorded texture source.
        texture_slot_size[3] = SIZE_64;
    }
    void TearDown() override { glide_recorder_uninstall(); }

    // The draw modes take their vertex count from the clipped polygon, even when a test writes the
    // Glide vertices directly.
    static void set_count(int n) { clipped_polygon.count = n; }
};

TEST_F(SubmitTest, Pal8RaisesVertexColoursAndRestoresTheDefaultState)
{
    set_count(2);
    // Each channel sits just high enough to overflow its raise: 230 + 32, 220 + 42 and 210 + 52
    // all give 262, which must stop at 255. The black vertex below shows the raises themselves.
    glide_poly.vertices[0].r = 230, glide_poly.vertices[0].g = 220, glide_poly.vertices[0].b = 210;
    glide_poly.vertices[1].r = 0, glide_poly.vertices[1].g = 0, glide_poly.vertices[1].b = 0;
    glide_poly.vertices[2].r = 5;   // beyond the count: untouched
    glide_draw_poly_pal8();

    // Four calls set the mode, one draws, and the last three put back the state that later draws
    // start from. The indices used below are positions in this list.
    const std::vector<std::string> want = {"grTexSource",    "grAlphaCombine", "grAlphaBlendFunction",
                                           "grColorCombine", "grDrawPolygon",  "grAlphaBlendFunction",
                                           "grAlphaCombine", "guColorCombineFunction"};
    EXPECT_EQ(glide_call_names(), want);
    const glide_call& source = glide_calls()[0];
    EXPECT_EQ(source.args, (std::vector<double>{GR_TMU0, 0x4000, GR_MIPMAPLEVELMASK_BOTH}));
    // Equal small and large levels describe a texture with a single mipmap level, taken from the
    // slot's size.
    EXPECT_EQ(source.tex_info.smallLod, SIZE_64);
    EXPECT_EQ(source.tex_info.largeLod, SIZE_64);
    EXPECT_EQ(source.tex_info.format, GR_TEXFMT_P_8);
    EXPECT_EQ(glide_calls()[1].args, (std::vector<double>{1, 0, 0, 2, 0}));
    EXPECT_EQ(glide_calls()[2].args, (std::vector<double>{4, 0, 0, 0}));
    EXPECT_EQ(glide_calls()[3].args, (std::vector<double>{3, 1, 0, 1, 0}));
    EXPECT_EQ(glide_calls()[5].args, (std::vector<double>{1, 5, 0, 0}));
    EXPECT_EQ(glide_calls()[6].args, (std::vector<double>{3, 8, 0, 0, 0}));
    EXPECT_EQ(glide_calls()[7].args, (std::vector<double>{GR_COLORCOMBINE_DECAL_TEXTURE}));

    const glide_call& draw = glide_calls()[4];
    // The vertices are indexed next, so a wrong count has to end the test here.
    ASSERT_EQ(draw.vertices.size(), 2u);
    EXPECT_EQ(draw.vertices[0].r, 255.0f);
    EXPECT_EQ(draw.vertices[0].g, 255.0f);
    EXPECT_EQ(draw.vertices[0].b, 255.0f);
    EXPECT_EQ(draw.vertices[1].r, 32.0f);
    EXPECT_EQ(draw.vertices[1].g, 42.0f);
    EXPECT_EQ(draw.vertices[1].b, 52.0f);
    // The raised values stay in the polygon.
    EXPECT_EQ(glide_poly.vertices[1].b, 52.0f);
    // With a count of 2 this record is outside the polygon. A loop running one too far would turn
    // its 5 into 37.
    EXPECT_EQ(glide_poly.vertices[2].r, 5.0f);
}

TEST_F(SubmitTest, AdditiveFogsBlackWritesNoDepthAndLeavesTheBackgroundFogColour)
{
    // Set before the draw, because the mode reads this global when it puts the fog colour back.
    background_colour = 0x11223300;
    set_count(3);
    for (GrVertex& v : glide_poly.vertices)
        v.a = 200.0f;
    glide_draw_poly_additive();

    const std::vector<std::string> want = {
        "grTexSource",     "grAlphaCombine",   "grAlphaBlendFunction", "grColorCombine",
        "grDepthMask",     "grFogColorValue",  "grDrawPolygon",        "grFogColorValue",
        "grDepthMask",     "grAlphaBlendFunction", "grColorCombine",   "grAlphaCombine",
        "guColorCombineFunction"};
    EXPECT_EQ(glide_call_names(), want);
    EXPECT_EQ(glide_calls()[0].tex_info.format, GR_TEXFMT_ALPHA_8);
    // Depth writes go off before the polygon and on again after it (call 8). Without the second
    // call, later polygons would leave no depth.
    EXPECT_EQ(glide_calls()[4].args, std::vector<double>{0});
    // Fog must be black here, since any other fog colour would itself be added to the picture.
    // Call 7 then restores the background colour.
    EXPECT_EQ(glide_calls()[5].args, std::vector<double>{0});
    EXPECT_EQ(glide_calls()[7].args, std::vector<double>{double(0x11223300u)});
    EXPECT_EQ(glide_calls()[8].args, std::vector<double>{1});
    // These are the same arguments as the last grColorCombine of the open sequence, so the mode
    // returns to the state set at opening.
    EXPECT_EQ(glide_calls()[10].args, (std::vector<double>{4, 8, 1, 1, 0}));
    for (const GrVertex& v : glide_poly.vertices)
        EXPECT_EQ(v.a, 0.0f);   // all 16 records, also those beyond the count
}

TEST_F(SubmitTest, FlatDrawsWithoutTextureAndTheNextTexturedModeSetsDecalAgain)
{
    set_count(3);
    // The flat mode binds no texture and leaves its own colour combine in force after the draw.
    // The textured mode that follows therefore has to select the decal combine itself, or its
    // texture would not show.
    glide_draw_poly_flat();
    glide_draw_poly_1555();
    const std::vector<std::string> want = {"guColorCombineFunction", "grDrawPolygon", "grTexSource",
                                           "guColorCombineFunction", "grDrawPolygon"};
    EXPECT_EQ(glide_call_names(), want);
    EXPECT_EQ(glide_calls()[0].args, std::vector<double>{GR_COLORCOMBINE_CCRGB});
    EXPECT_EQ(glide_calls()[2].tex_info.format, GR_TEXFMT_ARGB_1555);
    EXPECT_EQ(glide_calls()[3].args, std::vector<double>{GR_COLORCOMBINE_DECAL_TEXTURE});
    EXPECT_EQ(glide_calls()[4].args, std::vector<double>{3});
}

TEST_F(SubmitTest, VerticesUvSnapToASixteenthAndMapFields)
{
    set_count(2);
    // The four last values are alpha, red, green and blue in that order. For x, 100.07 * 16 =
    // 1601.12, which is cut to 1601 and gives 100.0625.
    clipped_polygon.vertices[0] = clip_vertex{100.07f, 20.5f, 0.25f, 3.0f, 4.0f, 10, 20, 30, 40};
    // Both coordinates lie just under a step and show that snapping cuts instead of rounding:
    // 100.0624 * 16 = 1600.998 becomes 1600, and 7.99 * 16 = 127.84 becomes 127, or 7.9375.
    clipped_polygon.vertices[1] = clip_vertex{100.0624f, 7.99f, 0.5f, 1.0f, 2.0f, 1, 2, 3, 4};
    glide_vertices_uv();
    const GrVertex& a = glide_poly.vertices[0];
    EXPECT_EQ(a.x, 100.0625f);
    EXPECT_EQ(a.y, 20.5f);
    EXPECT_EQ(a.oow, 0.25f);
    EXPECT_EQ(a.tmuvtx[0].sow, 3.0f);
    EXPECT_EQ(a.tmuvtx[0].tow, 4.0f);
    // The texture unit has its own 1/z, which must match the vertex's.
    EXPECT_EQ(a.tmuvtx[0].oow, 0.25f);
    EXPECT_EQ(a.a, 10.0f);
    EXPECT_EQ(a.r, 20.0f);
    EXPECT_EQ(a.g, 30.0f);
    EXPECT_EQ(a.b, 40.0f);
    EXPECT_EQ(glide_poly.vertices[1].x, 100.0f);
    EXPECT_EQ(glide_poly.vertices[1].y, 7.9375f);
}

TEST_F(SubmitTest, VerticesPlaneSitOneUnitNearerThanThePlane)
{
    proj_centre_x = 320.0f;
    proj_centre_y = 240.0f;
    // 1/z = 0.25 + 0.001 dx; s/z = 2 dy; t/z = 7.
    glide_planes[0] = {0.001f, 0.0f, 0.25f};
    // Each plane holds its step per pixel in x, its step in y and its value at the projection
    // centre. Vertex 0 is 10 rows below the centre, so s/z is 2 * 10 = 20.
    glide_planes[1] = {0.0f, 2.0f, 0.0f};
    glide_planes[2] = {0.0f, 0.0f, 7.0f};
    set_count(2);
    clipped_polygon.vertices[0].sx = 320.0f, clipped_polygon.vertices[0].sy = 250.0f;
    // Here dx is 750, so 1/z = 0.25 + 0.75 = 1. Moving a unit nearer would give z = 0 and a
    // division by zero, which is why this vertex has its own expected depth.
    clipped_polygon.vertices[1].sx = 1070.0f, clipped_polygon.vertices[1].sy = 240.0f;   // 1/z = 1: z = 1
    glide_vertices_plane();
    const GrVertex& a = glide_poly.vertices[0];
    EXPECT_FLOAT_EQ(a.oow, 1.0f / 3.0f);   // z = 4, one unit nearer
    // Only the depth is shifted. The texture values are those of the plane at its true distance.
    EXPECT_EQ(a.tmuvtx[0].sow, 20.0f);
    EXPECT_EQ(a.tmuvtx[0].tow, 7.0f);
    EXPECT_EQ(a.a, 255.0f);
    EXPECT_EQ(a.r + a.g + a.b, 0.0f);
    // On the near plane: the nearest depth the board holds, finite.
    EXPECT_EQ(glide_poly.vertices[1].oow, 1.0f);
}

TEST_F(SubmitTest, SubmitSkipsAClippedAwayPolygonAndACountOfZeroDrawsNothing)
{
    set_count(3);
    clipped_polygon.clipped_away = 1;
    glide_submit_clipped_triangle();
    // The count is still 3, so it is the flag alone that stops the submit, before any state call.
    EXPECT_TRUE(glide_calls().empty());

    clipped_polygon.clipped_away = 0;
    set_count(0);
    glide_vertices_uv();
    glide_draw_poly_565();
    // Only the draw call is ruled out here; state calls may still be recorded.
    EXPECT_TRUE(glide_calls_named("grDrawPolygon").empty());
}

} // namespace

namespace {

struct OpenTest : ::testing::Test {
    void SetUp() override
    {
        glide_recorder_install();
        // This flag outlives a test. Left at 1, it would turn the next open into a no-op.
        glide_device_open = 0;
        board_found = true;
        glide_active = true;
        // Starts false so that the tests can see whether an open changed it.
        display_is_565 = false;
        background_colour = 0x08102000;
    }
    void TearDown() override
    {
        glide_device_open = 0;
        board_found = false;
        glide_active = false;
        glide_recorder_uninstall();
    }
};

TEST_F(OpenTest, OpenSetsTheWholeStateInOrder)
{
    glide_open_close(1);
    const std::vector<std::string> want = {
        "grGlideInit",          "grSstQueryHardware",   "grSstSelect",        "grSstWinOpen",
        "grClipWindow",         "grDitherMode",         "grConstantColorValue", "grColorCombine",
        "guColorCombineFunction", "grDepthBufferMode",  "grDepthBufferFunction", "grDepthMask",
        "grColorMask",          "grChromakeyMode",      "grChromakeyValue",   "grTexCombine",
        "grAlphaCombine",       "grColorCombine",       "grAlphaBlendFunction", "grFogMode",
        "grFogColorValue",      "guFogGenerateExp2",    "grFogTable",         "grTexClampMode",
        "guTexMemReset",        "grTexFilterMode",      "grBufferClear"};
    EXPECT_EQ(glide_call_names(), want);
    const auto& c = glide_calls();
    EXPECT_EQ(c[3].args, (std::vector<double>{0, 7, 0, 2, 0, 2, 1}));
    EXPECT_EQ(c[4].args, (std::vector<double>{0, 0, 640, 480}));
    // Arguments are recorded as doubles, which hold every 32-bit colour exactly, so plain equality
    // works.
    EXPECT_EQ(c[6].args, std::vector<double>{double(0x000000FFu)});
    EXPECT_EQ(c[7].args, (std::vector<double>{3, 8, 0, 0, 0}));
    EXPECT_EQ(c[15].args, (std::vector<double>{0, 1, 0, 3, 3, 0, 0}));
    EXPECT_EQ(c[17].args, (std::vector<double>{4, 8, 1, 1, 0}));
    EXPECT_EQ(c[20].args, std::vector<double>{double(0x08102000u)});
    // The fog density is a float widened to double, so it is narrowed again before the comparison.
    EXPECT_FLOAT_EQ(float(c[21].args[0]), 0.0007f);
    // The first clear uses the background colour, zero alpha and the largest 16-bit depth.
    EXPECT_EQ(c[26].args, (std::vector<double>{double(0x08102000u), 0, 0xFFFF}));
    EXPECT_EQ(glide_device_open, 1);
    EXPECT_TRUE(display_is_565);

    // A second open and a close while closed issue nothing.
    glide_calls_clear();
    glide_open_close(1);
    EXPECT_TRUE(glide_calls().empty());
    // The argument 1 opens and 2 closes. Closing needs the shutdown call only.
    glide_open_close(2);
    EXPECT_EQ(glide_call_names(), std::vector<std::string>{"grGlideShutdown"});
    glide_calls_clear();
    glide_open_close(2);
    EXPECT_TRUE(glide_calls().empty());
    EXPECT_EQ(glide_device_open, 0);
}

TEST_F(OpenTest, NothingOpensInSoftwareModeOrWhenTheBoardRefuses)
{
    glide_active = false;
    glide_open_close(1);
    EXPECT_TRUE(glide_calls().empty());

    glide_active = true;
    // The first answer is for the hardware query, the second for opening the window.
    // Initialisation has already run by then, so a refusal must still end in a shutdown.
    glide_recorder_answers(false, true);
    glide_open_close(1);
    EXPECT_EQ(glide_call_names(), (std::vector<std::string>{"grGlideInit", "grSstQueryHardware", "grGlideShutdown"}));
    EXPECT_EQ(glide_device_open, 0);

    glide_calls_clear();
    glide_recorder_answers(true, false);
    glide_open_close(1);
    EXPECT_EQ(glide_call_names().back(), "grGlideShutdown");
    EXPECT_EQ(glide_device_open, 0);
    // A failed open must leave the pixel format flag as it was, because the picture is still drawn
    // in software.
    EXPECT_FALSE(display_is_565);
}

} // namespace
