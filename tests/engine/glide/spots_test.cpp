// Light spots on terrain, with synthetic spot-kind lights (the scene pass itself writes kind 1
// only): which lights paint on which layer, the plane-distance test, the spot's size and colour,
// through the recording Glide table. One window cell: layer 1 below the camera, layer 2 above.
#include "tests/engine/glide/glide_world_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace glide_world;

constexpr int X0 = 40, Z0 = 50;
constexpr int SPOT_SLOT = 41;
constexpr uint32_t SPOT_ADDRESS = 0xA000;

// One polygon draw: its texture format, the constant colour in force and the vertices.
struct drawn {
    GrTextureFormat_t format;
    uint32_t constant;
    std::vector<GrVertex> vertices;
};

struct SpotsTest : GlideWorldTest {
    std::vector<uint32_t> palette = std::vector<uint32_t>(256 * 256);

    void SetUp() override
    {
        GlideWorldTest::SetUp();
        one_cell_window_set(X0, Z0);
        set_layers(true, false);
        for (int t = 0; t < 3; ++t)
            texture_slot_size[11 + t] = SIZE_64;
        light_spot_slot = SPOT_SLOT;
        texture_slot_address[SPOT_SLOT] = SPOT_ADDRESS;
        texture_slot_size[SPOT_SLOT] = SIZE_256;
        palette_buffer = palette.data();
        light_source_count = 0;
    }
    void TearDown() override
    {
        palette_buffer = nullptr;
        light_source_count = 0;
        GlideWorldTest::TearDown();
    }

    static void set_layers(bool one, bool two)
    {
        uint8_t* c = terrain_cell(X0, 255 - Z0);
        c[3] = one ? 11 : TERRAIN_LAYER_ABSENT;
        c[4] = two ? 12 : TERRAIN_LAYER_ABSENT;
        c[5] = TERRAIN_LAYER_ABSENT;
        c[7] = 0;
    }

    static std::vector<drawn> draw_terrain()
    {
        glide_calls_clear();
        glide_draw_terrain_cells();
        std::vector<drawn> out;
        GrTextureFormat_t format = 0;
        uint32_t constant = 0;
        for (const glide_call& c : glide_calls()) {
            if (c.name == "grTexSource")
                format = c.tex_info.format;
            else if (c.name == "grConstantColorValue")
                constant = uint32_t(c.args[0]);
            else if (c.name == "grDrawPolygon")
                out.push_back({format, constant, c.vertices});
        }
        return out;
    }
    // The spot draws after each of the layer's two triangles.
    static std::vector<int> spots_per_triangle(const std::vector<drawn>& d)
    {
        std::vector<int> n;
        for (const drawn& x : d) {
            if (x.format == GR_TEXFMT_P_8)
                n.push_back(0);
            else if (!n.empty())
                ++n.back();
        }
        return n;
    }
};

TEST_F(SpotsTest, WhichLightsPaintOnWhichLayer)
{
    struct spot_case {
        const char* what;
        int layer;                      // 1 or 2, the only layer present
        std::vector<light_source> lights;
        std::vector<int> spots;         // per triangle
        bool corners_lit;
    };
    const point c1 = corner_at(0, 1, 0), c2 = corner_at(1, 1, 0);
    const spot_case cases[] = {
        {"kind 2 on layer 1", 1, {make_light({c1.x, c1.y + 5, c1.z}, 100, 0, 2)}, {1, 1}, false},
        {"kind 3 on layer 1", 1, {make_light({c1.x, c1.y + 5, c1.z}, 100, 0, 3)}, {1, 1}, true},
        {"kind 1 on layer 1", 1, {make_light({c1.x, c1.y + 5, c1.z}, 100, 0, 1)}, {0, 0}, true},
        {"kind 3 on layer 2", 2, {make_light({c2.x, c2.y - 5, c2.z}, 100, 0, 3)}, {0, 0}, true},
        {"kind 2 on layer 2", 2, {make_light({c2.x, c2.y - 5, c2.z}, 100, 0, 2)}, {1, 1}, false},
        {"two candidates", 1, {make_light({c1.x, c1.y + 5, c1.z}, 100, 0, 2),
                               make_light({c1.x - 50, c1.y - 5, c1.z}, 100, 0, 2)}, {2, 2}, false},
        // The sphere must cut the plane: distance r exactly paints nothing.
        {"distance r", 1, {make_light({c1.x, c1.y + 16, c1.z}, 16, 0, 2)}, {0, 0}, false},
        {"just inside r", 1, {make_light({c1.x, c1.y + 15.5f, c1.z}, 16, 0, 2)}, {1, 1}, false},
        // No corner in the inner box: no candidate.
        {"box misses", 1, {make_light({c1.x + 150, c1.y, c1.z + 150}, 100, 0, 2)}, {0, 0}, false},
    };
    for (const spot_case& c : cases) {
        set_layers(c.layer == 1, c.layer == 2);
        set_lights(c.lights);
        const std::vector<drawn> d = draw_terrain();
        EXPECT_EQ(spots_per_triangle(d), c.spots) << c.what;
        bool lit = false;
        for (const drawn& x : d)
            if (x.format == GR_TEXFMT_P_8)
                for (const GrVertex& v : x.vertices)
                    lit = lit || v.r != 32.0f || v.g != 42.0f || v.b != 52.0f;
        EXPECT_EQ(lit, c.corners_lit) << c.what;
        for (const glide_call& s : glide_calls_named("grTexSource"))
            if (s.tex_info.format == GR_TEXFMT_ALPHA_8) {
                EXPECT_EQ(s.args[1], SPOT_ADDRESS) << c.what;
            }
    }
}

TEST_F(SpotsTest, TheSpotColourIsEntryHalfTheColourIndex)
{
    const point c1 = corner_at(0, 1, 0);
    const struct {
        uint8_t index;
        uint32_t constant;
    } cases[] = {{0, 0x000000FFu}, {1, 0x000000FFu}, {14, 0xFFFFFFFFu}, {15, 0xFFFFFFFFu}, {9, light_colour_table[4]}};
    for (const auto& c : cases) {
        set_lights({make_light({c1.x, c1.y + 5, c1.z}, 100, c.index, 2)});
        int spots = 0;
        for (const drawn& x : draw_terrain())
            if (x.format == GR_TEXFMT_ALPHA_8) {
                ++spots;
                EXPECT_EQ(x.constant, c.constant) << int(c.index);
            }
        EXPECT_EQ(spots, 2) << int(c.index);
    }
}

TEST_F(SpotsTest, ALightInThePlaneCoversACircleOfItsRadiusOverTheClippedTriangle)
{
    // The light sits on corner c10 of layer 1 with radius 200: c10 is the spot's centre (127,
    // 127), c00 lies on its rim (127.5 from the centre). c11 is raised, so that the two
    // triangles lie in different planes, both through c10.
    const point centre = corner_at(0, 1, 0);
    view_vertex& c11 = terrain_vertices[0][3];
    c11.y += 40.0f;
    c11.sy = c11.y * proj_scale_y / c11.z + proj_centre_y;
    auto position = [&](int i, int j) {
        point p = corner_at(0, i, j);
        if (i == 1 && j == 1)
            p.y += 40.0f;
        return p;
    };
    set_lights({make_light(centre, 200, 0, 2)});
    const std::vector<drawn> d = draw_terrain();
    ASSERT_EQ(d.size(), 4u);
    // Triangle 1: c01, c00, c10; triangle 2: c10, c11, c01.
    const int corners[2][3][2] = {{{0, 1}, {0, 0}, {1, 0}}, {{1, 0}, {1, 1}, {0, 1}}};
    for (int t = 0; t < 2; ++t) {
        const drawn& tri = d[2 * t];
        const drawn& spot = d[2 * t + 1];
        ASSERT_EQ(tri.format, GR_TEXFMT_P_8);
        ASSERT_EQ(spot.format, GR_TEXFMT_ALPHA_8);
        ASSERT_EQ(spot.vertices.size(), tri.vertices.size());
        for (size_t k = 0; k < 3; ++k) {
            const GrVertex& v = spot.vertices[k];
            const point p = position(corners[t][k][0], corners[t][k][1]);
            // The same place, one unit nearer, colour 0 (the additive draw zeroes alpha).
            EXPECT_EQ(v.x, tri.vertices[k].x);
            EXPECT_EQ(v.y, tri.vertices[k].y);
            EXPECT_NEAR(v.oow, 1.0f / (p.z - 1.0f), 1e-6f);
            EXPECT_EQ(v.r, 0.0f);
            const float s = v.tmuvtx[0].sow * p.z, tt = v.tmuvtx[0].tow * p.z;
            const float from_centre = std::hypot(s - 127.0f, tt - 127.0f);
            const float want = std::sqrt((p.x - centre.x) * (p.x - centre.x) + (p.y - centre.y) * (p.y - centre.y) +
                                         (p.z - centre.z) * (p.z - centre.z)) * 255.0f / 400.0f;
            EXPECT_NEAR(from_centre, want, 0.01f) << t << k;
        }
    }
}

} // namespace
