// Lamp cones: 31 additive faces per cone in the cone colour, light-spot coordinates from the
// face planes, near clipping, faces without planes, through the recording Glide table.
#include "tests/engine/glide/glide_world_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The slot and address tie the texture check to this set-up: a draw from another slot would show a
// different start address.
constexpr int SPOT_SLOT = 40;
constexpr uint32_t SPOT_ADDRESS = 0x9000;

// Each test fills the shared cone list through add_cone, draws it and reads the recorded Glide
// calls back. The list count is global, so it is zeroed on both sides of a test.
struct ConesTest : glide_world::GlideWorldTest {
    void SetUp() override
    {
        GlideWorldTest::SetUp();
        light_spot_slot = SPOT_SLOT;
        texture_slot_address[SPOT_SLOT] = SPOT_ADDRESS;
        texture_slot_size[SPOT_SLOT] = SIZE_256;
        // Face k: apex 32, rim k + 2, rim k + 1 (face 30: rim 1, rim 31), as point x 24.
        for (int k = 0; k < 31; ++k) {
            // Rim points are numbered 1 to 31 and the last face wraps round to point 1. Face 0
            // stores 768, 48, 24, 0, 48, 24.
            const int second = k < 30 ? k + 2 : 1, first = k < 30 ? k + 1 : 31;
            const int f[6] = {32, second, first, 0, second, first};
            for (int i = 0; i < 6; ++i)
                lamp_cone_face_index[k][i] = uint16_t(f[i] * 24);
        }
        lamp_cone_glide_count = 0;
        // Marker values that planes_untouched looks for later; small whole numbers are exact in a
        // float, so comparing with != is sound.
        for (md::glide::screen_plane& p : glide_planes)
            p = {7.0f, 8.0f, 9.0f};
    }
    void TearDown() override
    {
        lamp_cone_glide_count = 0;
        GlideWorldTest::TearDown();
    }

    static void add_cone(float x, float y, float z, float size, uint8_t colour)
    {
        // Appends at the current count; the record is cleared first so that nothing from an
        // earlier cone in the same place stays behind.
        md::glide::lamp_cone_glide& c = lamp_cones_glide[lamp_cone_glide_count++];
        c = {};
        c.x = x, c.y = y, c.z = z;
        c.size = size;
        c.colour_index = colour;
        // The rim lies this far beyond the lamp in depth: a lamp at z 100 has its rim at z 1380.
        c.length = 1280.0f;
    }
    static bool planes_untouched()
    {
        for (const md::glide::screen_plane& p : glide_planes)
            if (p.dx != 7.0f || p.dy != 8.0f || p.at_centre != 9.0f)
                return false;
        return true;
    }
    // Spot coordinates and depth of a drawn vertex: oow is 1/(z - 1), sow and tow are s/z, t/z.
    struct spot {
        float s, t, z;
    };
    static spot spot_of(const GrVertex& v)
    {
        // Depth has to be recovered first, because sow and tow are multiplied by it. An apex at z
        // 100 has oow 1/99, which gives back 1 + 99. A zero oow would make the division useless.
        const float z = 1.0f + 1.0f / v.oow;
        return {v.tmuvtx[0].sow * z, v.tmuvtx[0].tow * z, z};
    }
};

TEST_F(ConesTest, ACone31FacesFromTheLampToTheRimWithSpotCoordinatesFromThePlanes)
{
    add_cone(0.0f, 0.0f, 100.0f, 200.0f, 24);
    glide_draw_lamp_cones();
    const std::vector<glide_call> draws = glide_calls_named("grDrawPolygon");
    ASSERT_EQ(draws.size(), 31u);
    for (const glide_call& s : glide_calls_named("grTexSource")) {
        EXPECT_EQ(s.args[1], SPOT_ADDRESS);
        EXPECT_EQ(s.tex_info.format, GR_TEXFMT_ALPHA_8);
    }
    const double two_pi = 2.0 * 3.14159265358979323846;
    for (int k = 0; k < 31; ++k) {
        ASSERT_EQ(draws[k].vertices.size(), 3u) << k;
        // Rim k + 1 takes s 112, the apex (128, 30), rim k + 2 s 144.
        const int first = k < 30 ? k + 1 : 31;
        // Rim point 31 sits at angle 0, straight above the centre. The radius is half of size 200,
        // so at depth 1380 the offset is 100 * 256 / 1380, about 18.6 pixels, and point 31 lands
        // near (320, 141.4).
        const double a = two_pi * (first % 31) / 31.0;
        const float first_x = float(320.0 + 100.0 * std::sin(a) * 256.0 / 1380.0);
        const float first_y = float(160.0 - 100.0 * std::cos(a) * 256.0 / 1380.0);
        int apexes = 0, firsts = 0, seconds = 0;
        for (const GrVertex& v : draws[k].vertices) {
            const spot p = spot_of(v);
            // Depth alone tells the apex (100) from the rim (1380), so the corners may come in any
            // order.
            if (std::fabs(p.z - 100.0f) < 0.01f) {
                ++apexes;
                EXPECT_NEAR(p.s, 128.0f, 0.01f);
                EXPECT_NEAR(p.t, 30.0f, 0.01f);
                EXPECT_EQ(v.x, 320.0f);
                EXPECT_EQ(v.y, 160.0f);
                continue;
            }
            EXPECT_NEAR(p.z, 1380.0f, 0.5f) << k;
            EXPECT_NEAR(p.t, 1.0f, 0.01f) << k;
            // Both rim corners share t 1 and the same depth; only s, 112 or 144, separates them.
            if (std::fabs(p.s - 112.0f) < 0.05f) {
                ++firsts;
                EXPECT_NEAR(v.x, first_x, 1.0f / 16.0f) << k;
                EXPECT_NEAR(v.y, first_y, 1.0f / 16.0f) << k;
            } else {
                ++seconds;
                EXPECT_NEAR(p.s, 144.0f, 0.05f) << k;
            }
        }
        // One of each kind proves that the face reached the board whole, with no corner repeated
        // or replaced by a clip point.
        EXPECT_EQ(apexes, 1) << k;
        EXPECT_EQ(firsts, 1) << k;
        EXPECT_EQ(seconds, 1) << k;
    }
}

TEST_F(ConesTest, TheConeColourIs255MinusTheLightColourBytes)
{
    struct colour_case {
        uint8_t index;
        uint32_t constant;
    };
    // Index 24: red 252, green 0, blue 0.
    const colour_case cases[] = {{24, 0x03FFFFFFu}, {0, 0x190200FFu}, {1, 0x0200C2FFu}, {40, 0xFFFFFFFFu}};
    for (const colour_case& c : cases) {
        // Without both resets the calls and cones of earlier cases would add to the 31 expected
        // here.
        glide_calls_clear();
        lamp_cone_glide_count = 0;
        add_cone(0.0f, 0.0f, 100.0f, 200.0f, c.index);
        glide_draw_lamp_cones();
        const std::vector<glide_call> colours = glide_calls_named("grConstantColorValue");
        ASSERT_EQ(colours.size(), 31u);
        for (const glide_call& k : colours)
            EXPECT_EQ(uint32_t(k.args[0]), c.constant) << int(c.index);
    }
}

TEST_F(ConesTest, TwoConesDrawTheirFacesInListOrder)
{
    add_cone(0.0f, 0.0f, 100.0f, 200.0f, 24);
    add_cone(0.0f, 0.0f, 100.0f, 200.0f, 0);
    glide_draw_lamp_cones();
    const std::vector<glide_call> colours = glide_calls_named("grConstantColorValue");
    ASSERT_EQ(colours.size(), 62u);
    // Entry 30 is the last face of the first cone and entry 31 the first face of the second, so
    // this pair catches interleaved faces.
    EXPECT_EQ(uint32_t(colours[30].args[0]), 0x03FFFFFFu);
    EXPECT_EQ(uint32_t(colours[31].args[0]), 0x190200FFu);
}

TEST_F(ConesTest, ALampBehindTheCameraDrawsWhatTheNearClipLeaves)
{
    // The lamp is at z -100 and its rim at z 1180, so every face crosses the near plane and loses
    // its apex.
    add_cone(0.0f, 0.0f, -100.0f, 200.0f, 24);
    glide_draw_lamp_cones();
    const std::vector<glide_call> draws = glide_calls_named("grDrawPolygon");
    ASSERT_EQ(draws.size(), 31u);
    for (const glide_call& d : draws) {
        // Cutting off one corner can leave four, and the screen bounds can add more, so only the
        // minimum is fixed.
        ASSERT_GE(d.vertices.size(), 3u);
        for (const GrVertex& v : d.vertices) {
            EXPECT_GE(v.x, 0.0f);
            EXPECT_LE(v.x, 640.0f);
            EXPECT_GE(v.y, 0.0f);
            EXPECT_LE(v.y, 480.0f);
            // Checked before spot_of, which divides by oow.
            ASSERT_TRUE(std::isfinite(v.oow) && v.oow > 0.0f);
            // Every point of a face lies between its rim (t 1, s 112..144) and its apex (t 30).
            const spot p = spot_of(v);
            EXPECT_GE(p.t, 1.0f - 0.05f);
            EXPECT_LE(p.t, 30.0f + 0.05f);
            EXPECT_GE(p.s, 112.0f - 0.05f);
            EXPECT_LE(p.s, 144.0f + 0.05f);
        }
    }
}

TEST_F(ConesTest, FacesThroughTheEyeHaveNoPlanesAndAreSkipped)
{
    // The lamp at the camera: every face's plane holds the eye.
    add_cone(0.0f, 0.0f, 0.0f, 200.0f, 24);
    // With the eye in a face's plane the three corners give a singular set, so there is no
    // gradient to draw with and the marker values must survive.
    glide_draw_lamp_cones();
    EXPECT_TRUE(glide_calls_named("grDrawPolygon").empty());
    EXPECT_TRUE(planes_untouched());
}

TEST_F(ConesTest, NoLampsDrawNothingAndLeaveThePlanes)
{
    glide_draw_lamp_cones();
    // The whole call list is empty, so an empty cone list must not even set up drawing state.
    EXPECT_TRUE(glide_calls().empty());
    EXPECT_TRUE(planes_untouched());
}

TEST_F(ConesTest, GradientsSolveTheThreeCornersOrRefuseASingularSet)
{
    struct corner {
        float X, Y, Z;
    };
    struct gradient_case {
        corner c[3];
        bool solvable;
    };
    // q = qx X + qy Y + q0 Z with (qx, qy, q0) = (0.5, -0.25, 3) for s and (-1, 2, 0.125) for t.
    const gradient_case cases[] = {
        {{{10, 20, 100}, {-30, 5, 200}, {40, -60, 150}}, true},
        {{{256, 0, 1}, {0, -256, 2}, {-512, 128, 4}}, true},
        {{{10, 20, 100}, {20, 40, 200}, {30, 60, 300}}, false},   // collinear with the eye
        {{{10, 0, 100}, {20, 0, 200}, {-5, 0, 50}}, false},       // a plane through the eye
    };
    for (const gradient_case& g : cases) {
        // Needed for each case, since a solvable one overwrites the markers that a later refused
        // one is checked against.
        for (md::glide::screen_plane& p : glide_planes)
            p = {7.0f, 8.0f, 9.0f};
        for (int i = 0; i < 3; ++i) {
            md::glide::setup_vertex& s = setup_triangle[i];
            s.x = g.c[i].X, s.y = g.c[i].Y, s.z = g.c[i].Z;
            // Corner values are built from known gradients, which the solver must then find again.
            // For (10, 20, 100), s is 5 - 5 + 300 = 300 and t is -10 + 40 + 12.5 = 42.5.
            s.spot_s = 0.5f * s.x - 0.25f * s.y + 3.0f * s.z;
            s.spot_t = -1.0f * s.x + 2.0f * s.y + 0.125f * s.z;
        }
        EXPECT_EQ(compute_triangle_gradients(), g.solvable);
        if (!g.solvable) {
            EXPECT_TRUE(planes_untouched());
            continue;
        }
        // Rows are s then t, held in planes 1 and 2; plane 0 is checked separately below.
        const float want[2][3] = {{0.5f, -0.25f, 3}, {-1, 2, 0.125f}};
        for (int p = 0; p < 2; ++p) {
            EXPECT_NEAR(glide_planes[p + 1].dx, want[p][0], 1e-5f) << p;
            EXPECT_NEAR(glide_planes[p + 1].dy, want[p][1], 1e-5f) << p;
            EXPECT_NEAR(glide_planes[p + 1].at_centre, want[p][2], 1e-5f) << p;
        }
        // Plane A is 1 at every corner: 1/z over the face.
        const md::glide::screen_plane& a = glide_planes[0];
        // Dividing the sum by Z gives 1/Z as a linear function of X/Z and Y/Z, which is what a
        // screen plane needs. Doubles keep the check's own rounding small.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(double(a.dx) * g.c[i].X + double(a.dy) * g.c[i].Y + double(a.at_centre) * g.c[i].Z, 1.0, 1e-5) << i;
    }
}

} // namespace
