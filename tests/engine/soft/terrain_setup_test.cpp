#include "tests/engine/soft/terrain_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace terrain_scene;

// Tile table 1 pair p = (10p + 1, 10p + 2), table 2 pair p = (10p + 101, 10p + 102).
void numbered_tile_pairs()
{
    std::memset(terrain_tile_uv, 0, TERRAIN_TILE_UV_BYTES);
    for (int p = 0; p < 6; ++p) {
        terrain_tile_uv[2 * p] = float(10 * p + 1);
        terrain_tile_uv[2 * p + 1] = float(10 * p + 2);
        terrain_tile_uv[512 + 2 * p] = float(10 * p + 101);
        terrain_tile_uv[512 + 2 * p + 1] = float(10 * p + 102);
    }
}

// Pairs that map a 64-pixel quad onto the 64x64 texture: table 1 straight (pixel (i, j) of the
// quad shows texel (i, j)), table 2 transposed (texel (j, i)).
void mapping_tile_pairs()
{
    std::memset(terrain_tile_uv, 0, TERRAIN_TILE_UV_BYTES);
    const float straight[6][2] = {{0, 0}, {0, 64}, {64, 64}, {0, 0}, {0, 0}, {64, 0}};
    const float transposed[6][2] = {{0, 0}, {64, 0}, {64, 64}, {0, 0}, {0, 0}, {0, 64}};
    for (int p = 0; p < 6; ++p) {
        terrain_tile_uv[2 * p] = straight[p][0];
        terrain_tile_uv[2 * p + 1] = straight[p][1];
        terrain_tile_uv[512 + 2 * p] = transposed[p][0];
        terrain_tile_uv[512 + 2 * p + 1] = transposed[p][1];
    }
}

uint16_t probe(int u, int v) { return uint16_t((u & 31) | (v & 31) << 11 | (u >> 5) << 6 | (v >> 5) << 7); }

struct variant {
    const char* name;
    void (*setup)();
    int layer;         // grid 0-2
    bool b;            // triangle b: entry words 3-5
    corner corners[3]; // set-up vertices 0, 1, 2
    int pairs[3];
};

const variant VARIANTS[] = {
    {"1a", sw_terrain_tri_setup_1a, 0, false, {P10, P00, P01}, {0, 1, 2}},
    {"1b", sw_terrain_tri_setup_1b, 0, true, {P01, P11, P10}, {2, 5, 0}},
    {"2a", sw_terrain_tri_setup_2a, 1, false, {P01, P00, P10}, {0, 1, 2}},
    {"2b", sw_terrain_tri_setup_2b, 1, true, {P10, P11, P01}, {2, 5, 0}},
    {"3a", sw_terrain_tri_setup_3a, 2, false, {P10, P00, P01}, {0, 1, 2}},
    {"3b", sw_terrain_tri_setup_3b, 2, true, {P01, P11, P10}, {2, 5, 0}},
};

const uint16_t* triangle_of(int layer, bool b)
{
    return (layer == 1 ? terrain_tri_index_b[CELL] : terrain_tri_index_a[CELL]) + (b ? 3 : 0);
}

void draw(const variant& v)
{
    clip_near_far(terrain_vertices[v.layer], triangle_of(v.layer, v.b));
    v.setup();
}

class TerrainSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_up();
        make_texture(0, 0x0001);
        current_texture = texels[0];
        current_cell_entry = CELL;
    }
};

TEST_F(TerrainSetup, VerticesComeFromTheTableCornersWithTheirTilePairs)
{
    numbered_tile_pairs();
    for (const variant& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        clear_frame();
        place_quad(v.layer, 100.0f, 200.0f, 64.0f, v.layer == 1);
        for (int c = 0; c < 4; ++c)
            terrain_vertices[v.layer][grid_index(corner(c))].extra = float(c + 1);
        draw(v);
        for (int i = 0; i < 3; ++i) {
            const view_vertex& p = terrain_vertices[v.layer][grid_index(v.corners[i])];
            const setup_vertex& s = setup_vertices[i];
            EXPECT_EQ(s.X, p.x) << i;
            EXPECT_EQ(s.Y, p.y) << i;
            EXPECT_EQ(s.z, 64.0f) << i;
            EXPECT_EQ(s.x, 256.0f * p.x - 32.0f) << i;
            EXPECT_EQ(s.y, -256.0f * p.y - 32.0f) << i;
            EXPECT_EQ(s.attr1, float(v.corners[i] + 1)) << i;
            const float base = v.layer == 1 ? 100.0f : 0.0f;
            EXPECT_EQ(s.u, base + float(10 * v.pairs[i] + 1)) << i;
            EXPECT_EQ(s.v, base + float(10 * v.pairs[i] + 2)) << i;
        }
        // The triangle reached the frame: a fills the lower left half of the quad, b the upper right.
        EXPECT_EQ(at(v.b ? 160 : 110, v.b ? 210 : 250), 0x0001);
        EXPECT_EQ(at(v.b ? 110 : 160, v.b ? 250 : 210), SENTINEL);
    }
}

// The whole chain from grid to pixels: each quad pixel shows the texel its tile pairs give.
TEST_F(TerrainSetup, QuadPixelsShowTheirTexels)
{
    mapping_tile_pairs();
    make_texture(0, 0);
    for (int layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        clear_frame();
        place_quad(layer, 100.0f, 200.0f, 64.0f, layer == 1);
        draw(VARIANTS[2 * layer]);
        draw(VARIANTS[2 * layer + 1]);
        for (int j = 0; j < 64; ++j)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(at(100 + i, 200 + j), layer == 1 ? probe(j, i) : probe(i, j)) << i << "," << j;
        // Nothing outside the quad.
        for (int i = 99; i <= 164; ++i) {
            ASSERT_EQ(at(i, 199), SENTINEL) << i;
            ASSERT_EQ(at(i, 264), SENTINEL) << i;
            ASSERT_EQ(at(99, i + 101), SENTINEL) << i;
            ASSERT_EQ(at(164, i + 101), SENTINEL) << i;
        }
    }
}

bool quad_drawn() { return at(110, 250) != SENTINEL || at(160, 210) != SENTINEL; }

// The same four corners face the camera in the plain table exactly when they face away in the
// mirrored one; an edge-on quad is dropped by both.
TEST_F(TerrainSetup, MirroredTableFacesTheOtherWay)
{
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored);
        for (int layer = 0; layer < 3; ++layer) {
            place_quad(layer, 100.0f, 200.0f, 64.0f, mirrored);
            clear_frame();
            draw(VARIANTS[2 * layer]);
            draw(VARIANTS[2 * layer + 1]);
            EXPECT_EQ(quad_drawn(), (layer == 1) == mirrored) << layer;
        }
    }
    for (int layer = 0; layer < 3; ++layer) {
        for (int c = 0; c < 4; ++c)
            place(layer, corner(c), 100.0f + 20.0f * float(c), 250.0f);
        clear_frame();
        draw(VARIANTS[2 * layer]);
        draw(VARIANTS[2 * layer + 1]);
        for (int x = 90; x < 180; ++x)
            ASSERT_EQ(at(x, 250), SENTINEL) << layer;
    }
}

// Triangle a folded to face away is clipped away; b is drawn with the same corner texels.
TEST_F(TerrainSetup, TriangleBAloneKeepsItsCornerTexels)
{
    mapping_tile_pairs();
    make_texture(0, 0);
    place_quad(0, 100.0f, 200.0f, 64.0f, false);
    draw(VARIANTS[0]);
    draw(VARIANTS[1]);
    const std::vector<uint16_t> both = frame;

    clear_frame();
    place(0, P00, 150.0f, 180.0f);
    for (setup_vertex& s : setup_vertices)
        s = setup_vertex{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    draw(VARIANTS[0]);
    EXPECT_EQ(poly_clipped_away, 1u);
    EXPECT_EQ(setup_vertices[0].z, -1.0f);
    draw(VARIANTS[1]);
    int b_pixels = 0;
    for (int y = 200; y < 264; ++y)
        for (int x = 100; x < 164; ++x) {
            const bool in_b = x - 100 > y - 200; // right of the diagonal
            if (in_b) {
                ASSERT_EQ(at(x, y), both[size_t(y) * (PITCH / 2) + size_t(x)]) << x << "," << y;
                ++b_pixels;
            } else {
                ASSERT_EQ(at(x, y), SENTINEL) << x << "," << y;
            }
        }
    EXPECT_EQ(b_pixels, 63 * 64 / 2);
}

} // namespace
