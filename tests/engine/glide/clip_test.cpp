// The board path's triangle clipper.
#include "engine/glide/glide.h"

#include <gtest/gtest.h>

namespace {

using md::glide::setup_vertex;

struct ClipTest : ::testing::Test {
    void SetUp() override
    {
        near_plane = 1.0f;
        far_plane = 1000.0f;
        proj_scale_x = 256.0f;
        proj_scale_y = -256.0f;
        proj_centre_x = 320.0f;
        proj_centre_y = 240.0f;
        view_left = 0.0f;
        view_top = 0.0f;
        view_right = 640.0f;
        view_bottom = 480.0f;
    }

    // A corner at view (x, y, z) with its projection or marker as the transform sets them.
    static setup_vertex corner(float x, float y, float z, float u = 0, float v = 0, float a = 0)
    {
        setup_vertex s{};
        s.x = x, s.y = y, s.z = z, s.u = u, s.v = v;
        s.attr1 = a, s.attr2 = a + 1, s.attr3 = a + 2, s.attr4 = a + 3;
        if (z <= near_plane)
            s.screen_x_word = NEAR_MARKER;
        else if (z > far_plane)
            s.screen_x_word = FAR_MARKER;
        else {
            s.screen_x = x * proj_scale_x / z + proj_centre_x;
            s.screen_y = y * proj_scale_y / z + proj_centre_y;
        }
        return s;
    }
    static void clip(const setup_vertex& a, const setup_vertex& b, const setup_vertex& c)
    {
        setup_triangle[0] = a;
        setup_triangle[1] = b;
        setup_triangle[2] = c;
        setup_triangle[3] = a;
        clip_project_triangle();
    }
    static bool on_border(const clip_vertex& v)
    {
        return v.sx == view_left || v.sx == view_right || v.sy == view_top || v.sy == view_bottom;
    }
};

// Front faces run counter-clockwise on screen (y down).
TEST_F(ClipTest, TriangleInsideIsKeptWithItsProjectionAndAClosingCopy)
{
    clip(corner(-1, 1, 10, 0, 0, 10), corner(0, -1, 10, 5, 10, 30), corner(1, 1, 10, 10, 0, 20));
    ASSERT_EQ(clipped_polygon.clipped_away, 0);
    ASSERT_EQ(clipped_polygon.count, 3);
    const clip_vertex& v = clipped_polygon.vertices[2];
    EXPECT_EQ(v.sx, 320.0f + 25.6f);
    EXPECT_EQ(v.sy, 240.0f - 25.6f);
    EXPECT_EQ(v.depth, 0.1f);
    EXPECT_EQ(v.u_over_z, 10.0f * 0.1f);
    EXPECT_EQ(v.attr0, 20.0f);
    EXPECT_EQ(v.attr3, 23.0f);
    EXPECT_EQ(clipped_polygon.vertices[3].sx, clipped_polygon.vertices[0].sx);
    EXPECT_EQ(clipped_polygon.vertices[3].attr1, clipped_polygon.vertices[0].attr1);
}

TEST_F(ClipTest, VanishingCases)
{
    struct Case {
        const char* what;
        setup_vertex a, b, c;
    };
    const Case cases[] = {
        {"all near", corner(-1, 1, 0.5f), corner(1, 1, 0.5f), corner(0, -1, 0.2f)},
        {"all far", corner(-1, 1, 2000), corner(1, 1, 2000), corner(0, -1, 3000)},
        {"facing away", corner(-1, 1, 10), corner(1, 1, 10), corner(0, -1, 10)},
        {"edge-on", corner(-1, 0, 10), corner(0, 0, 10), corner(1, 0, 10)},
        {"above the view", corner(-1, 60, 10), corner(0, 50, 10), corner(1, 60, 10)},
        {"right of the view", corner(30, 1, 10), corner(31, -1, 10), corner(32, 1, 10)},
    };
    for (const Case& c : cases) {
        clip(c.a, c.b, c.c);
        EXPECT_EQ(clipped_polygon.clipped_away, 1) << c.what;
        EXPECT_LT(clipped_polygon.count, 3) << c.what;
    }
    // The facing-away triangle with two corners swapped is drawn.
    clip(corner(-1, 1, 10), corner(0, -1, 10), corner(1, 1, 10));
    EXPECT_EQ(clipped_polygon.clipped_away, 0);
}

TEST_F(ClipTest, NearCutIsInterpolatedFromTheOutsideCornerAndProjectedOnThePlane)
{
    // Edge (10,0,2.5) -> (0,0,0.5): cut from the outside corner at t = 0.25, at (2.5, 0, 1),
    // screen x 960 before the bands.
    view_right = 2000.0f;
    view_bottom = 2000.0f;
    view_top = -2000.0f;
    clip(corner(0, 0, 0.5f, 0, 0, 0), corner(10, -5, 2.5f, 8, 8, 100), corner(10, 0, 2.5f, 8, 0, 100));
    ASSERT_EQ(clipped_polygon.clipped_away, 0);
    ASSERT_EQ(clipped_polygon.count, 4);
    // Order: the near point of edge 0-1, corner 1, corner 2, the near point of edge 2-0.
    EXPECT_EQ(clipped_polygon.vertices[0].depth, 1.0f);
    EXPECT_EQ(clipped_polygon.vertices[0].sy, 560.0f);   // (2.5, -1.25, 1)
    const clip_vertex& cut = clipped_polygon.vertices[3];
    EXPECT_EQ(cut.sx, 960.0f);
    EXPECT_EQ(cut.sy, 240.0f);
    EXPECT_EQ(cut.depth, 1.0f);
    EXPECT_EQ(cut.u_over_z, 2.0f);
    EXPECT_EQ(cut.attr0, 25.0f);
}

TEST_F(ClipTest, EdgeFromFarToNearGivesBothCutsEachFromItsOwnOutsideCorner)
{
    far_plane = 100.0f;
    view_left = view_top = -1e6f;
    view_right = view_bottom = 1e6f;
    // Corner 0 near (z 0), corner 1 inside, corner 2 far (z 200).
    clip(corner(-10, 0, 0.0f), corner(100, -50, 50.0f), corner(200, 0, 200.0f));
    ASSERT_EQ(clipped_polygon.clipped_away, 0);
    ASSERT_EQ(clipped_polygon.count, 5);
    // Edge 2-0 appends its far point (from corner 2, t = 0.5: x = 95), then its near point
    // (from corner 0, t = 0.005: x = -8.95).
    const clip_vertex& far_cut = clipped_polygon.vertices[3];
    const clip_vertex& near_cut = clipped_polygon.vertices[4];
    EXPECT_EQ(far_cut.depth, 1.0f / 100.0f);
    EXPECT_FLOAT_EQ(far_cut.sx, 95.0f * 256.0f / 100.0f + 320.0f);
    EXPECT_EQ(near_cut.depth, 1.0f);
    EXPECT_FLOAT_EQ(near_cut.sx, -8.95f * 256.0f + 320.0f);
}

TEST_F(ClipTest, CoveringTriangleLandsOnTheViewBorder)
{
    view_left = 100, view_right = 200, view_top = 50, view_bottom = 150;
    clip(corner(-100, 100, 10, 0, 0, 0), corner(0, -100, 10, 5, 10, 100), corner(100, 100, 10, 10, 0, 50));
    ASSERT_EQ(clipped_polygon.clipped_away, 0);
    ASSERT_GE(clipped_polygon.count, 4);
    for (int i = 0; i < clipped_polygon.count; ++i) {
        const clip_vertex& v = clipped_polygon.vertices[i];
        EXPECT_TRUE(on_border(v)) << i;
        EXPECT_GE(v.sx, 100.0f);
        EXPECT_LE(v.sx, 200.0f);
        EXPECT_GE(v.sy, 50.0f);
        EXPECT_LE(v.sy, 150.0f);
        EXPECT_FLOAT_EQ(v.depth, 0.1f);   // a plane at z 10: 1/z is the same everywhere
    }
    EXPECT_EQ(clipped_polygon.vertices[clipped_polygon.count].sx, clipped_polygon.vertices[0].sx);
}

TEST_F(ClipTest, CornerOnTheLeftBoundStaysInPlace)
{
    view_left = 320.0f;
    clip(corner(0, 1, 10), corner(1, -1, 10), corner(2, 1, 10));
    ASSERT_EQ(clipped_polygon.clipped_away, 0);
    // The corner counts as beyond the bound: it is moved by t = 0, and the edge leaving the
    // band meets the bound at the same place, so it appears twice.
    ASSERT_EQ(clipped_polygon.count, 4);
    bool found = false;
    for (int i = 0; i < 4; ++i)
        found |= clipped_polygon.vertices[i].sx == 320.0f && clipped_polygon.vertices[i].sy == 240.0f - 25.6f;
    EXPECT_TRUE(found);
}

TEST_F(ClipTest, NotANumberCornersVanishOrStayWithinTheList)
{
    setup_vertex bad = corner(0, 0, 10);
    bad.screen_x = std::numeric_limits<float>::quiet_NaN();
    clip(bad, corner(1, 1, 10), corner(0, -1, 10));
    EXPECT_EQ(clipped_polygon.clipped_away, 1);
}

} // namespace
