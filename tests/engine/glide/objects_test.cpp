// Board objects: palette per class, texture per polygon, corner order, per-corner light sums in
// the palettised polygon's vertex colours, through the recording Glide table.
#include "tests/engine/glide/glide_world_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace glide_world;

// Draws one hand-built triangle through glide_draw_objects and checks the recorded palette
// download, texture source and vertices. The fixture points model instance 0 at the mesh bytes and
// fills the palette, texture slot and instance tables that the drawer reads. Lights are then added
// through the global light list, and sums_at works out separately what each corner should receive
// from them. The drawer emits the corners as third, first, second, so the checks map each drawn
// vertex back to its mesh vertex before comparing.
constexpr uint8_t CLASS = 7, FIRST_SLOT = 5, TEXTURE = 2;
constexpr uint32_t TEXTURE_ADDRESS = 0x7000;
constexpr float DEPTH = 300.0f;

// Mesh vertices A, B, C (the polygon's first, second and third), their light bytes and (u, v).
constexpr point MESH[3] = {{-50, -50, 0}, {50, -50, 0}, {0, 50, 0}};
// The values differ per vertex, as do the texture coordinates, so a wrong corner order shows up in
// the comparison.
constexpr uint8_t LIGHT[3] = {10, 20, 30};
constexpr float UV[3][2] = {{0.25f, 0.5f}, {0.75f, 0.5f}, {0.5f, 1.0f}};

// A render mesh of three vertices and `polygons` (0 or 1) polygons.
std::vector<uint32_t> make_mesh(uint32_t polygons)
{
    // Using 32-bit words keeps the bytes aligned for the header. The 128 bytes hold the header,
    // vertices at 48 (3 x 12 bytes), the polygon at 84 and its texture coordinates from 100 to
    // 124.
    std::vector<uint32_t> words(32, 0);
    uint8_t* m = reinterpret_cast<uint8_t*>(words.data());
    // Vertex count, polygon count and the byte offset of the polygons: 48 + 3 x 12 = 84. The
    // polygon is written even when the count is 0, so only the count can keep it from being drawn.
    const uint32_t head[3] = {3, polygons, 84};
    std::memcpy(m, head, sizeof head);
    for (int k = 0; k < 3; ++k)
        std::memcpy(m + 48 + 12 * k, &MESH[k], 12);
    // Vertex references are the vertex number x 24, not offsets into the 12-byte positions above.
    // The last three numbers are byte offsets of the (u, v) pairs from the start of the mesh.
    const mesh_polygon p{TEXTURE, {LIGHT[0], LIGHT[1], LIGHT[2]}, {0, 24, 48}, {100, 108, 116}};
    std::memcpy(m + 84, &p, sizeof p);
    std::memcpy(m + 100, UV, sizeof UV);
    return words;
}

// The view position of mesh vertex k (the instance sits at depth DEPTH, unturned).
point view_of(int k) { return {MESH[k].x, MESH[k].y, MESH[k].z + DEPTH}; }

// Oracle: the truncated light sums of a corner from the lights that count for it.
std::vector<float> sums_at(point p, const std::vector<light_source>& lights)
{
    float s[3] = {};
    for (const light_source& L : lights) {
        float d[3] = {std::fabs(p.x - L.x), std::fabs(p.y - L.y), std::fabs(p.z - L.z)};
        std::sort(d, d + 3);
        // The distance is the largest axis difference plus a quarter of the other two. For
        // differences 20, 30 and 15 it is 30 + 35 / 4 = 38.75; a light of radius 60 has scale
        // 1.0625, giving f = 41.17.
        const float f = (d[2] + (d[1] + d[0]) * 0.25f) * L.light_scale;
        if (f > 255.0f)
            continue;
        // The sum is capped after each light and truncated only at the end. Adding in the drawer's
        // order matters, because the tests compare the floats exactly.
        for (int ch = 0; ch < 3; ++ch)
            s[ch] = std::min(255.0f, s[ch] + float(light_rgb_table[L.light_colour_index + ch]) / 255.0f * (255.0f - f));
    }
    return {std::trunc(s[0]), std::trunc(s[1]), std::trunc(s[2])};
}

// Owns the palette and mesh memory that the engine's globals point to while a test runs.
struct ObjectsTest : GlideWorldTest {
    std::vector<uint32_t> palette = std::vector<uint32_t>(256 * 256);
    std::vector<uint32_t> mesh = make_mesh(1);

    void SetUp() override
    {
        GlideWorldTest::SetUp();
        // Every entry is different, so a downloaded table reveals where it was taken from: slot 5
        // starts at entry 1280, whose value is 3842.
        for (size_t k = 0; k < palette.size(); ++k)
            palette[k] = uint32_t(k * 3 + 2);
        palette_buffer = palette.data();
        class_first_slot_glide[CLASS] = FIRST_SLOT;
        // A polygon's texture number counts from its class's first slot, so texture 2 of this
        // class is slot 5 + 2 = 7.
        texture_slot_address[FIRST_SLOT + TEXTURE] = TEXTURE_ADDRESS;
        texture_slot_size[FIRST_SLOT + TEXTURE] = SIZE_128;
        model_instances[0] = model_instance{};
        model_instances[0].z = DEPTH;
        model_instances[0].mesh = reinterpret_cast<const uint8_t*>(mesh.data());
        model_instances[0].class_code = CLASS;
        model_instance_count = 1;
        light_source_count = 0;
    }
    void TearDown() override
    {
        // The vector dies with the fixture, so the global pointer is cleared first. The zero
        // instance count likewise keeps later drawing away from the mesh.
        palette_buffer = nullptr;
        model_instance_count = 0;
        GlideWorldTest::TearDown();
    }

    // The one drawn polygon's vertices: corners C, A, B.
    static std::vector<GrVertex> drawn()
    {
        const std::vector<glide_call> d = glide_calls_named("grDrawPolygon");
        // Gives an empty list unless exactly one polygon was drawn, so the callers' size check
        // catches both a missing and an extra one.
        return d.size() == 1 ? d[0].vertices : std::vector<GrVertex>{};
    }
};

TEST_F(ObjectsTest, APolygonIsDrawnWithTheClassPaletteItsTextureAndCornersThirdFirstSecond)
{
    glide_draw_objects();
    const std::vector<std::string> names = glide_call_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "grTexDownloadTable");
    // The palette is chosen by the class's first slot alone; the polygon's texture number plays no
    // part in it.
    EXPECT_EQ(glide_calls()[0].table,
              std::vector<uint32_t>(palette.begin() + FIRST_SLOT * 256, palette.begin() + FIRST_SLOT * 256 + 256));
    const std::vector<glide_call> source = glide_calls_named("grTexSource");
    ASSERT_EQ(source.size(), 1u);
    EXPECT_EQ(source[0].args[1], TEXTURE_ADDRESS);
    EXPECT_EQ(source[0].tex_info.format, GR_TEXFMT_P_8);

    const std::vector<GrVertex> v = drawn();
    ASSERT_EQ(v.size(), 3u);
    const int corner[3] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        const point p = view_of(corner[k]);
        const float w = 1.0f / p.z;
        // For corner A this is -50 x 256 / 300 + 320 = 277.33, cut to 277.3125.
        EXPECT_EQ(v[k].x, std::trunc((p.x * 256.0f / p.z + 320.0f) * 16.0f) / 16.0f) << k;
        EXPECT_EQ(v[k].oow, w);
        // Texture coordinates are scaled to 255 and divided by depth: u = 0.25 gives 63.75 / 300 =
        // 0.2125.
        EXPECT_EQ(v[k].tmuvtx[0].sow, UV[corner[k]][0] * 255.0f * w);
        EXPECT_EQ(v[k].tmuvtx[0].tow, UV[corner[k]][1] * 255.0f * w);
        // The light byte rides in alpha; unlit corners get the fixed raise only.
        EXPECT_EQ(v[k].a, float(LIGHT[corner[k]]));
        EXPECT_EQ(v[k].r, 32.0f);
        EXPECT_EQ(v[k].g, 42.0f);
        EXPECT_EQ(v[k].b, 52.0f);
    }
}

TEST_F(ObjectsTest, CornerLightSumsSkipTheOwnersLightsAndSpotOnlyLights)
{
    const point c = view_of(2);
    const std::vector<light_source> counted = {
        make_light({c.x + 20, c.y - 30, c.z - 15}, 60.0f, 3, 1, 0xFFFF),
        make_light({c.x - 40, c.y - 60, c.z + 10}, 45.0f, 9, 3, 1),       // another instance's light
    };
    // The two lights that must be skipped have radius 200 and reach all three corners. The counted
    // ones keep their relative order, so the drawer and sums_at add them in the same sequence.
    std::vector<light_source> all = {
        make_light({c.x, c.y, c.z}, 200.0f, 0, 1, 0),   // carried by instance 0 itself
        counted[0],
        make_light({c.x, c.y - 50, c.z}, 200.0f, 0, 2, 0xFFFF),   // spot only
        counted[1],
    };
    set_lights(all);
    glide_draw_objects();
    const std::vector<GrVertex> v = drawn();
    ASSERT_EQ(v.size(), 3u);
    const int corner[3] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        const std::vector<float> s = sums_at(view_of(corner[k]), counted);
        // Guards against an empty check: with sums of zero the comparisons below would pass
        // without any light being applied.
        EXPECT_GT(s[0] + s[1] + s[2], 0.0f);
        // The fixed raise is added after truncation, and the result is capped once more at 255.
        EXPECT_EQ(v[k].r, std::min(255.0f, s[0] + 32.0f)) << k;
        EXPECT_EQ(v[k].g, std::min(255.0f, s[1] + 42.0f)) << k;
        EXPECT_EQ(v[k].b, std::min(255.0f, s[2] + 52.0f)) << k;
    }
}

TEST_F(ObjectsTest, TheOuterBoxGatesTheLightButEachCornerIsWeighedByItsOwnDistance)
{
    // A wide falloff with a box that holds corner C only, then a box that holds no corner.
    const point c = view_of(2);
    light_source L = make_light({c.x, c.y - 40, c.z}, 100.0f, 12, 1, 0xFFFF);
    // Only C lies in this box, yet A and B must be lit as well: at A the distance is 60 + 50 / 4 =
    // 72.5, times 0.6375 = 46.2, well under 255.
    const float only_c[6] = {c.x - 1, c.x + 1, c.y - 1, c.y + 1, c.z - 1, c.z + 1};
    std::memcpy(L.view_box_reach, only_c, sizeof only_c);
    set_lights({L});
    glide_draw_objects();
    std::vector<GrVertex> v = drawn();
    ASSERT_EQ(v.size(), 3u);
    const int corner[3] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        const std::vector<float> s = sums_at(view_of(corner[k]), {L});
        EXPECT_GT(s[2], 0.0f) << k;
        EXPECT_EQ(v[k].b, std::min(255.0f, s[2] + 52.0f)) << k;
    }

    // Without clearing, the polygon of the first drawing would still be recorded and drawn() would
    // return nothing.
    glide_calls_clear();
    // Only the box moves. The light's position and falloff still reach the corners, so the plain
    // 52 below must come from the box test.
    for (float& b : L.view_box_reach)
        b += 1000.0f;
    // set_lights copies the records, so the changed box has to be handed over again.
    set_lights({L});
    glide_draw_objects();
    v = drawn();
    ASSERT_EQ(v.size(), 3u);
    for (const GrVertex& x : v)
        EXPECT_EQ(x.b, 52.0f);
}

TEST_F(ObjectsTest, AMeshWithoutPolygonsSendsItsPaletteAndDrawsNothing)
{
    mesh = make_mesh(0);
    // The assignment replaces the vector's storage, so the instance must be given the new address
    // before drawing.
    model_instances[0].mesh = reinterpret_cast<const uint8_t*>(mesh.data());
    glide_draw_objects();
    // The palette goes out once for the class before any polygon is looked at; no texture source
    // or drawing call may follow.
    EXPECT_EQ(glide_call_names(), std::vector<std::string>{"grTexDownloadTable"});
}

TEST_F(ObjectsTest, AVertexReferenceBeyondTheMeshSkipsThePolygon)
{
    uint8_t* m = reinterpret_cast<uint8_t*>(mesh.data());
    // Valid references here are 0, 24 and 48, so 72 is the first one past the end.
    const uint16_t beyond = 3 * 24;
    // Byte 6 of the polygon is its second vertex reference, after the texture number, three light
    // bytes and the first reference. The edit is made in place, so the instance's mesh pointer
    // stays valid.
    std::memcpy(m + 84 + 6, &beyond, sizeof beyond);
    glide_draw_objects();
    EXPECT_TRUE(glide_calls_named("grDrawPolygon").empty());
}

} // namespace
