// Board terrain: layer order, absent layers, corner brightness and light sums, tile coordinates,
// through the recording Glide table. One window cell, a flat quad per layer: layers 1 and 3 below
// the camera (seen from above), layer 2 above it (seen from below).
#include "tests/engine/glide/glide_world_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace glide_world;

// Draws a terrain window of one cell and compares the recorded polygons with values worked out
// separately in the tests. The fixture fills the global tables the drawing reads: the cell's layer
// bytes, the brightness map, tile coordinates, palette and lights. Each test changes a few of
// them, runs the cell drawing once per case and reads back texture addresses or vertices. Expected
// light comes from a small model of the distance and falloff, applied at the corner positions the
// world fixture supplies. The log has to be cleared between cases, since it keeps growing.
constexpr int X0 = 10, Z0 = 20;
// Three different addresses let a recorded texture bind tell which layer was drawn.
constexpr uint32_t TILE_ADDRESS[3] = {0x1100, 0x1200, 0x1300};

// Oracle: the fast distance and one light's contribution to one channel of a corner.
float fast_distance(point a, point b)
{
    float d[3] = {std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)};
    std::sort(d, d + 3);
    // After the sort the largest difference is last. For an offset of (30, 40, 0) this gives 40 +
    // (30 + 0) * 0.25 = 47.5.
    return d[2] + (d[1] + d[0]) * 0.25f;
}
float weight(point corner, const light_source& L)
{
    // The scale makes the falloff reach 255 at four radii. With radius 100 and distance 47.5, f =
    // 47.5 * 255 / 400 = 30.28125, which leaves 224.71875.
    const float f = fast_distance(corner, {L.x, L.y, L.z}) * (255.0f / (4.0f * L.radius));
    // Out of reach is -1, not 0, so a corner exactly at the limit still counts as lit, with weight
    // 0.
    return f <= 255.0f ? 255.0f - f : -1.0f;
}

struct TerrainTest : GlideWorldTest {
    // The fixture owns this storage while the global palette pointer refers to it, so the pointer
    // is cleared in TearDown before the vector goes away.
    std::vector<uint32_t> palette = std::vector<uint32_t>(256 * 256);

    void SetUp() override
    {
        GlideWorldTest::SetUp();
        one_cell_window_set(X0, Z0);
        set_cell(11, 12, 13, 0);
        for (int t = 0; t < 3; ++t) {
            // A layer byte in a cell is used directly as the texture slot number, so tiles 11 to
            // 13 need slots 11 to 13.
            texture_slot_address[11 + t] = TILE_ADDRESS[t];
            texture_slot_size[11 + t] = SIZE_64;
        }
        // All values differ and none is zero: the first block holds 1 to 512, the second 2512 to
        // 3023. A read from the wrong block or position cannot match by chance.
        for (int k = 0; k < 1024; ++k)
            terrain_tile_uv[k] = float(k < 512 ? k + 1 : 2000 + k);
        for (size_t k = 0; k < palette.size(); ++k)
            palette[k] = uint32_t(k * 7 + 1);
        palette_buffer = palette.data();
        // Brightness is 0 everywhere unless a test sets it.
        std::memset(cell_map, 0, sizeof cell_map);
        light_source_count = 0;
    }
    void TearDown() override
    {
        palette_buffer = nullptr;
        GlideWorldTest::TearDown();
    }

    static void set_cell(uint8_t t1, uint8_t t2, uint8_t t3, uint8_t flags)
    {
        // Map rows run opposite to window rows, so window row 20 is map row 235. Bytes 3 to 5 hold
        // the three layers and byte 7 the flags.
        uint8_t* c = terrain_cell(X0, 255 - Z0);
        c[3] = t1, c[4] = t2, c[5] = t3, c[7] = flags;
    }
    // Returns a reference so that tests can assign to it. Corner (1, 1) is column 11 of map row
    // 234, entry 234 * 256 + 11.
    static uint8_t& brightness(int i, int j) { return cell_map[(255 - (Z0 + j)) * 256 + X0 + i]; }

    static std::vector<glide_call> draws() { return glide_calls_named("grDrawPolygon"); }
};

TEST_F(TerrainTest, LayerOrderFollowsTheCameraModeAndTheCellFlagAndSkipsAbsentLayers)
{
    struct layer_case {
        uint8_t mode, flags, t2;
        std::vector<uint32_t> addresses;   // of the bound textures, two triangles per layer
    };
    const uint32_t A1 = TILE_ADDRESS[0], A2 = TILE_ADDRESS[1], A3 = TILE_ADDRESS[2];
    // Mode 0 draws layers 1, 2, 3 and mode 4 draws them in reverse. In mode 4 the flag 0x80 also
    // drops layer 1, while an absent layer is left out in either mode.
    const layer_case cases[] = {
        {0, 0x00, 12, {A1, A1, A2, A2, A3, A3}},
        {0, 0x80, 12, {A1, A1, A2, A2, A3, A3}},   // the flag counts only above layer 3
        {4, 0x00, 12, {A3, A3, A2, A2, A1, A1}},
        {4, 0x80, 12, {A3, A3, A2, A2}},
        {4, 0x80, TERRAIN_LAYER_ABSENT, {A3, A3}},
        {0, 0x00, TERRAIN_LAYER_ABSENT, {A1, A1, A3, A3}},
    };
    for (const layer_case& c : cases) {
        glide_calls_clear();
        camera_table[0].terrain_kind = c.mode;
        set_cell(11, c.t2, 13, c.flags);
        glide_draw_terrain_cells();
        std::vector<uint32_t> got;
        for (const glide_call& s : glide_calls_named("grTexSource")) {
            // The second argument of the texture source call is the address. The texture is bound
            // anew for each triangle, so binds and draws are equal in number.
            got.push_back(uint32_t(s.args[1]));
            EXPECT_EQ(s.tex_info.format, GR_TEXFMT_P_8);
        }
        EXPECT_EQ(got, c.addresses) << "mode " << int(c.mode) << " flags " << int(c.flags);
        EXPECT_EQ(draws().size(), c.addresses.size());
    }
}

TEST_F(TerrainTest, ACellWithoutLayersDrawsNothingAndAnEmptyListStillSendsTheGroundPalette)
{
    set_cell(TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT, 0);
    glide_draw_terrain_cells();
    EXPECT_EQ(glide_call_names(), std::vector<std::string>{"grTexDownloadTable"});

    glide_calls_clear();
    set_cell(11, 12, 13, 0);
    // The cell has all its layers again, so the missing draws can only come from the empty list.
    visible_cell_count = 0;
    glide_draw_terrain_cells();
    ASSERT_EQ(glide_call_names(), std::vector<std::string>{"grTexDownloadTable"});
    const glide_call& download = glide_calls()[0];
    EXPECT_EQ(download.args, (std::vector<double>{GR_TMU0, GR_TEXTABLE_PALETTE}));
    // Only the first 256 of the 65536 entries are sent.
    EXPECT_EQ(download.table, std::vector<uint32_t>(palette.begin(), palette.begin() + 256));
}

TEST_F(TerrainTest, CornersCarryTheirBrightnessClampedAndTheirOwnLightSums)
{
    set_cell(11, TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT, 0);
    // 250 is over the limit of 240 and must be clamped, 240 sits exactly on it, and 17 and 3 pass
    // unchanged.
    brightness(0, 0) = 250, brightness(1, 0) = 17, brightness(0, 1) = 240, brightness(1, 1) = 3;
    const point c00 = corner_at(0, 0, 0);

    struct light_case {
        const char* what;
        std::vector<light_source> lights;
    };
    const light_case cases[] = {
        {"no lights", {}},
        // Offset (30, 40, 0) from c00 with radius 100: d = 47.5, weight 224.71875.
        {"the worked example", {make_light({c00.x + 30, c00.y + 40, c00.z}, 100.0f, 3, 1)}},
        // Colour index 1 reads bytes fd ff 3d.
        {"colour at byte positions", {make_light({c00.x + 200, c00.y + 150, c00.z + 300}, 120.0f, 1, 1)}},
        {"two lights add", {make_light({c00.x, c00.y + 100, c00.z}, 90.0f, 6, 3),
                            make_light({c00.x + 150, c00.y + 60, c00.z + 250}, 150.0f, 9, 1)}},
        // Its inner box misses every corner, so it paints no spot either.
        {"kind 2 lights no corner", {make_light({c00.x + 150, c00.y + 5, c00.z + 100}, 60.0f, 3, 2)}},
    };
    // Ties the model to a number worked out by hand before the drawing is judged by it.
    EXPECT_EQ(weight(c00, cases[1].lights[0]), 224.71875f);

    // Quad corners (i, j) of triangle 1 (c01, c00, c10) and triangle 2 (c10, c11, c01).
    const int tri[2][3][2] = {{{0, 1}, {0, 0}, {1, 0}}, {{1, 0}, {1, 1}, {0, 1}}};
    // The same amounts the paletted draw mode adds to each vertex, so a corner without light shows
    // exactly 32, 42, 52.
    const float raise[3] = {32.0f, 42.0f, 52.0f};
    for (const light_case& c : cases) {
        glide_calls_clear();
        std::copy(c.lights.begin(), c.lights.end(), light_sources);
        // The count decides which lights are live; entries left over from an earlier case lie
        // beyond it.
        light_source_count = uint32_t(c.lights.size());
        glide_draw_terrain_cells();
        const std::vector<glide_call> d = draws();
        ASSERT_EQ(d.size(), 2u) << c.what;
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(d[t].vertices.size(), 3u) << c.what;
            for (int k = 0; k < 3; ++k) {
                const int i = tri[t][k][0], j = tri[t][k][1];
                const point p = corner_at(0, i, j);
                float sum[3] = {};
                for (const light_source& L : c.lights) {
                    const float w = weight(p, L);
                    // Lights of kind 2 and lights out of reach add nothing to a corner.
                    if (L.light_use == 2 || w < 0.0f)
                        continue;
                    // The colour index is a byte offset, not a multiple of three. In the worked
                    // example red is byte 3, 0x3d or 61, so corner c00 gets 61 / 255 * 224.71875,
                    // about 53.76, and ends near 85.76 after the raise. The sum is capped after
                    // each light and once more after the raise.
                    for (int ch = 0; ch < 3; ++ch)
                        sum[ch] = std::min(255.0f, sum[ch] + float(light_rgb_table[L.light_colour_index + ch]) / 255.0f * w);
                }
                const GrVertex& v = d[t].vertices[k];
                // Floats are compared exactly, so the model must keep the same order of operations
                // as the drawing code.
                EXPECT_EQ(v.a, std::min(240.0f, float(brightness(i, j)))) << c.what;
                EXPECT_EQ(v.r, std::min(255.0f, sum[0] + raise[0])) << c.what << " corner " << i << j;
                EXPECT_EQ(v.g, std::min(255.0f, sum[1] + raise[1])) << c.what << " corner " << i << j;
                EXPECT_EQ(v.b, std::min(255.0f, sum[2] + raise[2])) << c.what << " corner " << i << j;
            }
        }
    }
}

TEST_F(TerrainTest, ColourTableBytes)
{
    EXPECT_EQ(light_rgb_table[0], 0xe6);
    EXPECT_EQ(light_rgb_table[1], 0xfd);
    EXPECT_EQ(light_rgb_table[2], 0xff);
    EXPECT_EQ(light_rgb_table[3], 0x3d);
    EXPECT_EQ(light_rgb_table[24], 0xfc);
    EXPECT_EQ(light_rgb_table[29], 0x4d);
    // A colour index of 255 would read bytes 255 to 257, the last ones checked here.
    for (int k = 30; k < 258; ++k)
        EXPECT_EQ(light_rgb_table[k], 0) << k;
}

TEST_F(TerrainTest, TileCoordinatesComeFromTheLayersBlockByRecordPosition)
{
    struct uv_case {
        int layer;               // 1 or 2
        int block;               // float offset of the block
        int corners[2][3][2];    // quad corners (i, j) of the drawn vertices, triangle 1 and 2
    };
    const uv_case cases[] = {
        {1, 0, {{{0, 1}, {0, 0}, {1, 0}}, {{1, 0}, {1, 1}, {0, 1}}}},
        // Table B mirrors the quad: c10, c00, c01 and c01, c11, c10.
        {2, 512, {{{1, 0}, {0, 0}, {0, 1}}, {{0, 1}, {1, 1}, {1, 0}}}},
    };
    // Positions of the coordinate pairs within a block, for triangles 1 and 2. The middle vertex
    // of layer 2's second triangle uses pair 5, floats 522 and 523, which hold 2522 and 2523.
    const int pairs[2][3] = {{0, 1, 2}, {2, 5, 0}};
    for (const uv_case& c : cases) {
        glide_calls_clear();
        // Only the layer under test is present, so the two draws must be its triangles.
        set_cell(c.layer == 1 ? 11 : TERRAIN_LAYER_ABSENT, c.layer == 2 ? 12 : TERRAIN_LAYER_ABSENT,
                 TERRAIN_LAYER_ABSENT, 0);
        glide_draw_terrain_cells();
        const std::vector<glide_call> d = draws();
        ASSERT_EQ(d.size(), 2u) << "layer " << c.layer;
        for (int t = 0; t < 2; ++t)
            for (int k = 0; k < 3; ++k) {
                const GrVertex& v = d[t].vertices[k];
                // Corner positions count layers from 0, the cases from 1.
                const point p = corner_at(c.layer - 1, c.corners[t][k][0], c.corners[t][k][1]);
                const float w = 1.0f / p.z;
                EXPECT_EQ(v.oow, w);
                // Texture coordinates are sent already multiplied by 1/z, as the board
                // interpolates them in perspective.
                EXPECT_EQ(v.tmuvtx[0].sow, terrain_tile_uv[c.block + 2 * pairs[t][k]] * w) << c.layer << t << k;
                EXPECT_EQ(v.tmuvtx[0].tow, terrain_tile_uv[c.block + 2 * pairs[t][k] + 1] * w) << c.layer << t << k;
            }
    }
}

TEST_F(TerrainTest, ACellOnTheMapEdgeTakesTheEdgeCellsBrightnessForItsOuterCorners)
{
    // Window cell (255, 255): its far corners lie beyond the map and read the edge cell.
    window_first_column = 255;
    window_first_row = 255;
    // The cell is addressed directly, because the helpers are tied to the fixture's usual cell.
    // Window row 255 is map row 0.
    uint8_t* c = terrain_cell(255, 0);
    c[3] = 11, c[4] = c[5] = TERRAIN_LAYER_ABSENT, c[7] = 0;
    // Column 255 of map row 0. The rest of the map is 0, so a corner that wrapped to the next row
    // would show alpha 0, and 77 is below the clamp, so it arrives unchanged.
    cell_map[255] = 77;
    glide_draw_terrain_cells();
    const std::vector<glide_call> d = draws();
    ASSERT_EQ(d.size(), 2u);
    for (const glide_call& t : d)
        for (const GrVertex& v : t.vertices)
            EXPECT_EQ(v.a, 77.0f);
}

} // namespace
