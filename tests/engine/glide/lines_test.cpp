// Line overlays of the board frame: the depth grid, the target brackets and the clipped lines.
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Checks the screen lines that three kinds of drawing call send to Glide: a two-plane grid over a
// terrain window, corner brackets round marked model instances, and single lines cut to the view
// rectangle. A test fills the engine's global view, camera, object or instance records, makes the
// drawing call and reads back what the recorder caught. Those globals outlive a test, so the
// fixtures set the view and empty the instance list before each one. Screen ends fall on
// sixteenths of a pixel, which a float holds exactly, so they are compared without a tolerance.
struct Point {
    float x, y;
    bool operator==(const Point&) const = default;
};

struct LinesTest : ::testing::Test {
    void SetUp() override
    {
        glide_recorder_install();
        // At depth 256 these scales make one view unit one pixel, so a bracket instance placed
        // there has its radius in pixels.
        proj_scale_x = 256.0f, proj_scale_y = -256.0f;
        proj_centre_x = 320.0f, proj_centre_y = 160.0f;
        view_left = 0.0f, view_top = 0.0f, view_right = 640.0f, view_bottom = 480.0f;
        view_right_last = 639.0f;
        near_plane = 1.0f, far_plane = 3000.0f;
        // The view bounds in sixteenths of a pixel, ordered x min, x max, y min, y max: 640
        // becomes 10240. The clipped line calls take their coordinates in this unit.
        view_rect_x16[0] = 0, view_rect_x16[1] = 640 * 16, view_rect_x16[2] = 0, view_rect_x16[3] = 480 * 16;
        // instance() appends at this count; without the reset, instances left by an earlier test
        // would be bracketed too.
        model_instance_count = 0;
    }
    void TearDown() override { glide_recorder_uninstall(); }

    static std::vector<glide_call> lines() { return glide_calls_named("grDrawLine"); }
    // Keeps the order in which the two vertices were recorded. A test that does not care about
    // direction has to compare both ways round.
    static std::pair<Point, Point> ends(const glide_call& c)
    {
        return {{c.vertices[0].x, c.vertices[0].y}, {c.vertices[1].x, c.vertices[1].y}};
    }
    // Takes the next entry of the global instance list and zeroes it before filling it, so no
    // field survives from an earlier test.
    static model_instance& instance(float x, float y, float z, float radius, uint16_t flags)
    {
        model_instance& m = model_instances[model_instance_count++];
        m = {};
        m.x = x, m.y = y, m.z = z, m.radius = radius, m.flags = flags;
        return m;
    }
};

// ---------------------------------------------------------------------------------------------
// Depth grid.

struct GridTest : LinesTest {
    void SetUp() override
    {
        // The base set-up comes first: it installs the recorder and the view that the grid is
        // projected with.
        LinesTest::SetUp();
        camera_mode = 0;
        // The planes come from the followed object's class row: view_object 3 leads to objects[3],
        // whose subtype 2 selects object_class_table[2].
        view_object = 3;
        objects[3].subtype = 2;
        object_class_table[2].shallow_limit = 29000;   // plane 1 at y 20000
        // The limit runs downwards: 5 more than the shallow limit puts this plane 100 units lower,
        // 20 per step.
        object_class_table[2].depth_limit = 29005;     // plane 2 at y 19900
        // Four cells across 1280 units are 320 each, so the grid lines stand at 0, 320, 640 and
        // 960.
        terrain_window_size = 4;
        window_first_column = 128;   // world x 0 .. 1280
        window_first_row = 128;      // world z 0 .. 1280
    }
    // Zeroing the record leaves the camera unturned, so a view position is simply the world
    // position minus the camera's.
    static void camera_at(float x, float y, float z) { camera_table[0] = {}, camera_table[0].x = x, camera_table[0].y = y, camera_table[0].z = z; }
};

TEST_F(GridTest, FourWLinesPerFrameEachPlaneRedOrGreenByTheCameraSide)
{
    constexpr uint32_t RED = 0xFF0000FF, GREEN = 0x00FF00FF;
    const struct {
        float camera_y;
        // Plane 1 is green with the camera at or above it (20000), plane 2 with the camera at or
        // below it (19900). Between them, as at 19999, both are red.
        uint32_t first, second;
    } cases[] = {{20100, GREEN, RED}, {20000, GREEN, RED}, {19999, RED, RED}, {19900, RED, GREEN}, {19899, RED, GREEN}};
    for (const auto& c : cases) {
        glide_calls_clear();
        camera_at(640, c.camera_y, -1000);   // the whole window ahead, every line in view
        glide_draw_map_grid();
        const std::vector<glide_call>& calls = glide_calls();
        // One combine call, then a colour and a line for each of 2 planes x 2 directions x 4 lines
        // = 16 lines.
        ASSERT_EQ(calls.size(), 1u + 2u * 16u) << c.camera_y;
        EXPECT_EQ(calls[0].name, "guColorCombineFunction");
        EXPECT_EQ(calls[0].args[0], double(GR_COLORCOMBINE_CCRGB));
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(calls[1 + 2 * k].name, "grConstantColorValue");
            // The first eight lines belong to plane 1 and the other eight to plane 2, hence the
            // change of colour at k = 8.
            EXPECT_EQ(calls[1 + 2 * k].args[0], double(k < 8 ? c.first : c.second)) << c.camera_y << " line " << k;
            EXPECT_EQ(calls[2 + 2 * k].name, "grDrawLine");
        }
    }
}

TEST_F(GridTest, LineEndsAreTheProjectedCellBordersTruncatedToSixteenths)
{
    camera_at(640, 20100, -1000);
    glide_draw_map_grid();
    const std::vector<glide_call> l = lines();
    ASSERT_EQ(l.size(), 16u);
    // Cuts towards zero, not to the nearest sixteenth: 156.16 x 16 = 2498.56 becomes 2498, which
    // is 156.125.
    auto snap = [](float v) { return std::trunc(v * 16.0f) / 16.0f; };
    // Plane 1, along x at world z 0: view (-640 .. 640, -100, 1000).
    const Point a{snap(-640.0f * 256.0f / 1000.0f + 320.0f), snap(-100.0f * -256.0f / 1000.0f + 160.0f)};
    // The right end is 483.84, cut to 483.8125. Both ends share one height because the row lies at
    // a single depth.
    const Point b{snap(640.0f * 256.0f / 1000.0f + 320.0f), a.y};
    const auto [p, q] = ends(l[0]);
    // Either direction passes, since the drawing order of the two ends is not part of what is
    // checked.
    EXPECT_TRUE((p == a && q == b) || (p == b && q == a)) << p.x << "," << p.y << " " << q.x << "," << q.y;
    EXPECT_EQ(l[0].vertices[0].oow, 1.0f / 1000.0f);
    EXPECT_EQ(l[0].vertices[1].oow, 1.0f / 1000.0f);
    EXPECT_EQ(l[0].vertices[0].a, 255.0f);
    // The last line along x lies at world z 960 (view 1960); none at the far border 1280.
    const float y3 = snap(-100.0f * -256.0f / 1960.0f + 160.0f);
    EXPECT_EQ(l[3].vertices[0].y, y3);
    // Plane 1, first line along z at world x 0: view x -640 from z 1000 to 2280.
    const Point c{snap(-640.0f * 256.0f / 1000.0f + 320.0f), snap(-100.0f * -256.0f / 1000.0f + 160.0f)};
    // The far end at depth 2280 is still inside the far plane of 3000, so it is projected and not
    // clipped; it lands at (248.125, 171.1875).
    const Point d{snap(-640.0f * 256.0f / 2280.0f + 320.0f), snap(-100.0f * -256.0f / 2280.0f + 160.0f)};
    const auto [r, s] = ends(l[4]);
    EXPECT_TRUE((r == c && s == d) || (r == d && s == c)) << r.x << "," << r.y << " " << s.x << "," << s.y;
}

TEST_F(GridTest, LinesBehindTheCameraAreDroppedAndThoseCrossingItStartAtTheNearPlane)
{
    // Camera at world z 400: rows at z 0 and 320 lie behind it; every column crosses it.
    camera_at(640, 20000, 400);
    glide_draw_map_grid();
    const std::vector<glide_call> l = lines();
    // In each plane the rows at z 640 and 960 remain, at depths 240 and 560, together with all
    // four columns: 2 x (2 + 4) = 12.
    EXPECT_EQ(l.size(), 2u * (2u + 4u));
    // The column straight ahead on the camera's own plane: from the near point (320, 160), w = 1.
    bool near_start = false;
    // The search covers both ends of every line, so neither the line's index nor its direction
    // matters. The wanted column is the one at world x 640, straight below the camera's x and
    // level with its height, so it projects to the view centre at any depth.
    for (const glide_call& c : l)
        for (int k = 0; k < 2; ++k)
            if (c.vertices[k].oow == 1.0f && c.vertices[k].x == 320.0f && c.vertices[k].y == 160.0f)
                near_start = true;
    EXPECT_TRUE(near_start);
}

TEST_F(GridTest, NoFollowedClassRowDrawsNoLines)
{
    camera_at(640, 20100, -1000);
    // Without a followed object there is no class row to take plane heights from.
    view_object = -1;
    glide_draw_map_grid();
    EXPECT_TRUE(lines().empty());
    view_object = 3;
    // A subtype equal to CLASS_ROWS must also give no grid, even though an object is followed.
    objects[3].subtype = CLASS_ROWS;
    glide_draw_map_grid();
    EXPECT_TRUE(lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Target brackets.

TEST_F(LinesTest, BracketsOfMarkedInstancesInTheirColourWithHalfRadiusArms)
{
    bracket_colours[16] = 0xABCDEF01u;
    instance(0, 0, 256, 10, 0x0241);   // never bracketed
    instance(0, 0, 256, 10, 0x0040);   // not a candidate
    instance(0, 0, 256, 10, 0x0240);   // colour entry 16; half size 10 pixels: R = 160
    glide_draw_target_brackets();

    EXPECT_EQ(glide_calls()[0].name, "guColorCombineFunction");
    EXPECT_EQ(glide_calls()[0].args[0], double(GR_COLORCOMBINE_CCRGB));
    const std::vector<glide_call> colours = glide_calls_named("grConstantColorValue");
    // All three instances share one place and size, so a second colour or more than eight lines
    // would show that a wrong one was bracketed.
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0].args[0], double(0xABCDEF01u));

    const std::vector<glide_call> l = lines();
    ASSERT_EQ(l.size(), 8u);
    // Square 310..330 x 150..170 pixels, arms of 5 pixels.
    const Point want[8][2] = {{{310, 150}, {315, 150}}, {{325, 150}, {330, 150}}, {{310, 170}, {315, 170}},
                              {{325, 170}, {330, 170}}, {{310, 150}, {310, 155}}, {{310, 165}, {310, 170}},
                              {{330, 150}, {330, 155}}, {{330, 165}, {330, 170}}};
    // The order is fixed: the four level arms, top before bottom and left before right, then the
    // left uprights and the right ones.
    for (int k = 0; k < 8; ++k) {
        const auto [p, q] = ends(l[k]);
        EXPECT_EQ(p, want[k][0]) << k;
        EXPECT_EQ(q, want[k][1]) << k;
        for (const GrVertex& v : l[k].vertices) {
            // Bracket vertices carry a constant 0.5, not the 1/256 that the instance's depth would
            // give.
            EXPECT_EQ(v.oow, 0.5f);
            EXPECT_EQ(v.a, 255.0f);
        }
    }
}

TEST_F(LinesTest, BracketArmsCrossingTheLeftEdgeStartOnIt)
{
    // Centre at x 15 pixels, R = 320, arm 160: left -80 (the left uprights fall outside).
    instance(-305, 0, 256, 20, 0x0240);
    glide_draw_target_brackets();
    const std::vector<glide_call> l = lines();
    // The square spans x -5 to 35. The two left uprights at -5 are dropped, while the level arms
    // from -5 to 5 are shortened, leaving 8 - 2 = 6 lines.
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(ends(l[0]).first, (Point{0, 140}));
    EXPECT_EQ(ends(l[0]).second, (Point{5, 140}));
    // With the left uprights gone, index 4 is the upper right upright instead of the upper left
    // one.
    EXPECT_EQ(ends(l[4]).first, (Point{35, 140}));
    EXPECT_EQ(ends(l[4]).second, (Point{35, 150}));
}

TEST_F(LinesTest, InstancesOutsideOrAtTheEyeGetNoBrackets)
{
    instance(0, 0, 0.5f, 10, 0x0240);          // at or before the near plane
    instance(0, 0, 0.0f, 10, 0x0240);
    // The centre projects to x 1320 and the left edge to 1310, well past 640.
    instance(1000, 0, 256, 10, 0x0240);        // left edge past x max
    // A NaN radius makes ordinary comparisons false, so this instance checks that it still ends up
    // without brackets.
    instance(0, 0, 256, NAN, 0x0240);
    glide_draw_target_brackets();
    EXPECT_TRUE(lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Clipped lines.

TEST_F(LinesTest, ClippedLinesEndExactlyOnTheBounds)
{
    struct Case {
        bool horizontal;
        int32_t a0, a1, at;
        bool drawn;
        Point p, q;
    };
    // The fixed coordinate must be at least 0 and below the maximum. Along the line, an end past a
    // bound is pulled onto it, the maximum included. A line that starts on the maximum is dropped,
    // but one that ends exactly on 0 is drawn with no length.
    const Case cases[] = {
        {true, -32, 640 * 16 + 32, 100, true, {0, 6.25f}, {640, 6.25f}},
        {true, 16, 32, 480 * 16, false, {}, {}},             // on y max
        {true, 16, 32, 480 * 16 - 1, true, {1, 479.9375f}, {2, 479.9375f}},
        {true, 16, 32, -1, false, {}, {}},
        {true, -40, -1, 0, false, {}, {}},
        {true, -40, 0, 0, true, {0, 0}, {0, 0}},
        {true, 640 * 16, 640 * 16 + 5, 0, false, {}, {}},    // starts on x max
        {true, 10, 640 * 16, 8, true, {0.625f, 0.5f}, {640, 0.5f}},
        {false, -32, 480 * 16 + 32, 100, true, {6.25f, 0}, {6.25f, 480}},
        {false, 16, 32, 640 * 16, false, {}, {}},            // on x max
        {false, 16, 32, -1, false, {}, {}},
        {false, -40, -1, 0, false, {}, {}},
        {false, 480 * 16, 480 * 16 + 8, 0, false, {}, {}},
    };
    for (const Case& c : cases) {
        glide_calls_clear();
        if (c.horizontal)
            glide_draw_hline_clipped(c.a0, c.a1, c.at);
        else
            glide_draw_vline_clipped(c.a0, c.a1, c.at);
        const std::vector<glide_call> l = lines();
        ASSERT_EQ(l.size(), c.drawn ? 1u : 0u) << c.horizontal << " " << c.a0 << " " << c.a1 << " " << c.at;
        if (c.drawn) {
            // The clipped calls keep direction, so the lower coordinate is expected first; 100
            // sixteenths read back as 6.25.
            EXPECT_EQ(ends(l[0]).first, c.p) << c.a0;
            EXPECT_EQ(ends(l[0]).second, c.q) << c.a1;
        }
    }
}

} // namespace
