// The Glide paths of the secondary views, through the recording glide_api: the console camera
// view's calls and terrain vertices, the object view's triangle, the map's polygon, the
// showroom's depth reset, and what the Glide scene pass keeps that the software pass leaves out.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_span.h"
#include "engine/glide/glide.h"
#include "pack/pack.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include "tests/cockpit/inset_demo_world.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

void inset_scene_pass_sw();
void inset_scene_pass_glide();
void inset_cells_glide();

namespace {

constexpr uint8_t CLASS = 7;
constexpr int32_t MODEL_SLOT = 60;   // the class's first Glide slot
constexpr float SEA_GREEN = float(0x58BA9000u);

float snap(float v) { return float(std::trunc(16.0f * v)) / 16.0f; }

struct corner {
    float x, y, u, v;
};

// A render mesh of one triangle in the plane z = 0 (vertices from +48, then the (u, v) pairs,
// then the polygon), texture 0.
std::vector<uint8_t> triangle_mesh(const corner (&c)[3])
{
    std::vector<uint8_t> m(48 + 36 + 24 + 16);
    const uint32_t nv = 3, np = 1, poly_at = 48 + 36 + 24;
    std::memcpy(&m[0], &nv, 4);
    std::memcpy(&m[4], &np, 4);
    std::memcpy(&m[8], &poly_at, 4);
    mesh_polygon p{};
    for (uint32_t k = 0; k < 3; ++k) {
        const float xyz[3] = {c[k].x, c[k].y, 0.0f}, uv[2] = {c[k].u, c[k].v};
        std::memcpy(&m[48 + 12 * k], xyz, 12);
        std::memcpy(&m[84 + 8 * k], uv, 8);
        p.light[k] = 0xF0;
        p.vertex[k] = uint16_t(24 * k);
        p.uv[k] = uint16_t(84 + 8 * k);
    }
    std::memcpy(&m[poly_at], &p, 16);
    return m;
}

struct InsetGlide : ::testing::Test {
    std::vector<uint32_t> palettes = std::vector<uint32_t>(256 * 256);
    uint32_t* palette_before = nullptr;

    void SetUp() override
    {
        glide_recorder_install();
        glide_active = true;
        for (size_t i = 0; i < palettes.size(); ++i)
            palettes[i] = uint32_t(i * 2654435761u);
        palette_before = palette_buffer;
        palette_buffer = palettes.data();
        class_first_slot_glide[CLASS] = MODEL_SLOT;
        texture_slot_bytes[MODEL_SLOT] = 128 * 128;
        texture_slot_address[MODEL_SLOT] = 0x4000;
        near_plane = 1.0f;
        far_plane = 100000.0f;
    }
    void TearDown() override
    {
        glide_active = false;
        glide_recorder_uninstall();
        palette_buffer = palette_before;
        class_first_slot_glide[CLASS] = 0;
        texture_slot_bytes[MODEL_SLOT] = 0;
        texture_slot_address[MODEL_SLOT] = 0;
    }

    static std::vector<glide_call> polygons()
    {
        return glide_calls_named("grDrawPolygon");
    }
    // The calls up to and including the first polygon draw and the two after it.
    static void expect_window_polygon(size_t at, float left, float top, float right, float bottom, float oow, float alpha)
    {
        const std::vector<glide_call>& c = glide_calls();
        ASSERT_GT(c.size(), at + 4);
        const std::vector<std::string> names = {"grDepthBufferFunction", "guColorCombineFunction", "grDrawPolygon",
                                                "guColorCombineFunction", "grDepthBufferFunction"};
        const std::vector<double> args[5] = {{GR_CMP_ALWAYS}, {GR_COLORCOMBINE_CCRGB}, {4},
                                             {GR_COLORCOMBINE_DECAL_TEXTURE}, {GR_CMP_LESS}};
        for (size_t k = 0; k < names.size(); ++k) {
            EXPECT_EQ(c[at + k].name, names[k]) << k;
            EXPECT_EQ(c[at + k].args, args[k]) << k;
        }
        const std::vector<GrVertex>& v = c[at + 2].vertices;
        ASSERT_EQ(v.size(), 4u);
        const float xs[4] = {left, left, right, right}, ys[4] = {top, bottom, bottom, top};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(v[k].x, xs[k]);
            EXPECT_EQ(v[k].y, ys[k]);
            EXPECT_EQ(v[k].oow, oow);
            EXPECT_EQ(v[k].a, alpha);
        }
    }
};

// Two layers of one cell, drawn with the console camera's Glide view parameters (window at
// (20, 4): centre (84, 47), scale (256, -256)). Layer 2 reads the mirrored index table and its own
// grid, wound the other way round.
TEST_F(InsetGlide, TerrainTrianglesTakeTheirGridCornersAndTilePairs)
{
    constexpr int32_t W = 2;
    terrain_window_size = W;
    window_first_column = 100;
    window_first_row = 120;
    visible_cells[0] = 0;
    visible_cell_count = 1;
    inset_camera = 9;
    camera_table[9] = camera_record{};
    proj_centre_x = 84.0f, proj_centre_y = 47.0f;
    proj_scale_x = 256.0f, proj_scale_y = -256.0f;
    view_left = 20.0f, view_top = 4.0f, view_right = 148.0f, view_bottom = 132.0f;
    // Grid point P(r, c) is vertex 3r + c; the cell's offsets as the index tables hold them.
    const int P00 = 0, P01 = 1, P10 = 3, P11 = 4;
    const uint16_t a[6] = {P00 * 24, P01 * 24, P10 * 24, P11 * 24, P10 * 24, P01 * 24};
    const uint16_t b[6] = {P00 * 24, P10 * 24, P01 * 24, P11 * 24, P01 * 24, P10 * 24};
    std::memcpy(terrain_tri_index_a[0], a, sizeof a);
    std::memcpy(terrain_tri_index_b[0], b, sizeof b);
    for (int layer = 0; layer < 3; ++layer)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) {
                // Layer 2's grid turns the other way on screen (rows downwards).
                const float up = layer == 1 ? -1.0f : 1.0f;
                view_vertex& v = terrain_vertices[layer][3 * r + c];
                v.z = 100.0f + 10.0f * float(c) + 5.0f * float(r);
                v.x = -2.0f + 4.3f * float(c);
                v.y = up * (-1.7f + 3.9f * float(r));
                v.sx = proj_centre_x + 256.0f * v.x / v.z;
                v.sy = proj_centre_y - 256.0f * v.y / v.z;
                v.extra = -float(r + c);
            }
    const float pairs[6][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}};
    std::memcpy(terrain_tile_uv, pairs, sizeof pairs);
    uint8_t* cell = terrain_map + ((255 - 120) * 256 + 100) * 8;
    cell[3] = 5, cell[4] = 6, cell[5] = TERRAIN_LAYER_ABSENT;
    for (int t : {5, 6}) {
        texture_slot_bytes[t] = GROUND_TILE_GLIDE_BYTES;
        texture_slot_address[t] = uint32_t(0x1000 * t);
    }

    inset_cells_glide();

    const std::vector<glide_call>& calls = glide_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].name, "grTexDownloadTable");
    EXPECT_EQ(calls[0].table, std::vector<uint32_t>(palettes.begin(), palettes.begin() + 256));
    const std::vector<glide_call> drawn = polygons();
    ASSERT_EQ(drawn.size(), 4u);
    const std::vector<glide_call> sources = glide_calls_named("grTexSource");
    ASSERT_EQ(sources.size(), 4u);
    // Layer 1 (index table a, grid 0), then layer 2 (table b, grid 1); triangle a takes entries
    // 2, 0, 1 with pairs 0, 1, 2; triangle b entries 1, 3, 2 with pairs 2, 5, 0.
    struct want {
        int layer;
        int points[3];
        int pairs[3];
    };
    const want wants[4] = {{0, {P10, P00, P01}, {0, 1, 2}},
                           {0, {P01, P11, P10}, {2, 5, 0}},
                           {1, {P01, P00, P10}, {0, 1, 2}},
                           {1, {P10, P11, P01}, {2, 5, 0}}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sources[size_t(i)].args[1], double(0x1000 * (i < 2 ? 5 : 6)));
        ASSERT_EQ(drawn[size_t(i)].vertices.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            const view_vertex& p = terrain_vertices[wants[i].layer][wants[i].points[k]];
            const float* uv = pairs[wants[i].pairs[k]];
            const GrVertex& g = drawn[size_t(i)].vertices[size_t(k)];
            const float w = 1.0f / p.z;
            EXPECT_EQ(g.x, snap(proj_centre_x + 256.0f * p.x / p.z));
            EXPECT_EQ(g.y, snap(proj_centre_y - 256.0f * p.y / p.z));
            EXPECT_EQ(g.oow, w);
            EXPECT_EQ(g.tmuvtx[0].sow, uv[0] * w);
            EXPECT_EQ(g.tmuvtx[0].tow, uv[1] * w);
            // The vertex light goes to the alpha; the colour is black raised by the opaque draw.
            EXPECT_EQ(g.a, p.extra);
            EXPECT_EQ(g.r, 32.0f);
            EXPECT_EQ(g.g, 42.0f);
            EXPECT_EQ(g.b, 52.0f);
        }
    }
    for (int t : {5, 6})
        texture_slot_bytes[t] = 0, texture_slot_address[t] = 0;
    cell[3] = cell[4] = cell[5] = 0;
}

// The object view: the window at w = 10000 in the colour the page left, fog off for the model,
// its triangle at the window's place with 1/w, s/w and t/w from the view depth, fog on again.
TEST_F(InsetGlide, ObjectViewTriangle)
{
    // Corners on the object's plane z = 0; set-up order takes them as 2, 0, 1 (front facing).
    const corner c[3] = {{-5.1f, -5.03f, 0.25f, 0.5f}, {5.2f, -4.9f, 0.75f, 0.125f}, {0.13f, 5.07f, 1.0f, 0.0625f}};
    std::vector<uint8_t> mesh = triangle_mesh(c);
    std::memset(objects, 0, sizeof(game_object) * 2);
    objects[0].radius = 10.0f;   // 40 ahead: (X, Y) lands at (74 + 6.4 X, 84 - 6.4 Y)
    objects[0].render_mesh = mesh.data();
    objects[0].class_code = CLASS;
    view_object = 1;
    objects[1].z = -500.0f;      // straight behind: no turn
    view_inset_object(nullptr, 10, 20, 0);

    expect_window_polygon(0, 10, 20, 138, 148, 0.0001f, 255.0f);
    EXPECT_TRUE(glide_calls_named("grConstantColorValue").empty());
    EXPECT_TRUE(glide_calls_named("grFogColorValue").empty());
    const std::vector<glide_call>& calls = glide_calls();
    ASSERT_GT(calls.size(), 6u);
    EXPECT_EQ(calls[5].name, "grFogMode");
    EXPECT_EQ(calls[5].args, std::vector<double>{GR_FOG_DISABLE});
    EXPECT_EQ(calls[6].name, "grTexDownloadTable");
    EXPECT_EQ(calls[6].table, std::vector<uint32_t>(palettes.begin() + 256 * MODEL_SLOT,
                                                    palettes.begin() + 256 * (MODEL_SLOT + 1)));
    EXPECT_EQ(calls.back().name, "grFogMode");
    EXPECT_EQ(calls.back().args, std::vector<double>{GR_FOG_WITH_TABLE});
    const std::vector<glide_call> drawn = polygons();
    ASSERT_EQ(drawn.size(), 2u);
    ASSERT_EQ(drawn[1].vertices.size(), 3u);
    EXPECT_EQ(glide_calls_named("grTexSource").at(0).args[1], double(0x4000));
    const int order[3] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        const corner& q = c[order[k]];
        const GrVertex& g = drawn[1].vertices[size_t(k)];
        const float w = 1.0f / 40.0f;
        EXPECT_NEAR(g.x, snap(74.0f + 6.4f * q.x), 1e-6f) << k;
        EXPECT_EQ(g.x * 16.0f, std::trunc(g.x * 16.0f));
        EXPECT_NEAR(g.y, snap(84.0f - 6.4f * q.y), 1e-6f) << k;
        EXPECT_EQ(g.y * 16.0f, std::trunc(g.y * 16.0f));
        EXPECT_FLOAT_EQ(g.oow, w);
        EXPECT_FLOAT_EQ(g.tmuvtx[0].oow, w);
        EXPECT_FLOAT_EQ(g.tmuvtx[0].sow, q.u * 255.0f * w);
        EXPECT_FLOAT_EQ(g.tmuvtx[0].tow, q.v * 255.0f * w);
        EXPECT_EQ(g.r, 255.0f);
        EXPECT_EQ(g.g, 255.0f);
        EXPECT_EQ(g.b, 255.0f);
    }
    // Turned the other way round the triangle fails the back-face test: only the window is drawn.
    glide_calls_clear();
    const corner back[3] = {c[1], c[0], c[2]};
    mesh = triangle_mesh(back);
    objects[0].render_mesh = mesh.data();
    view_inset_object(nullptr, 10, 20, 0);
    EXPECT_EQ(polygons().size(), 1u);
}

// The map: one textured polygon, positions snapped down to a sixteenth of a pixel and then moved
// to the window's place, s and t the picture's texels at the point the planes were fitted for.
TEST_F(InsetGlide, MapPolygon)
{
    map_picture_slot = 70;
    texture_slot_address[70] = 0x9000;
    struct map_case {
        const char* name;
        float cx, cz, heading, zoom;
        bool whole_window;
    };
    const map_case cases[] = {
        {"map covers the window", 1000.0f, -2000.0f, 0.0f, 10.0f, true},
        {"near the world's corner, turned", 39000.0f, 39500.0f, 0.7f, 30.0f, false},
    };
    for (const map_case& m : cases) {
        SCOPED_TRACE(m.name);
        glide_calls_clear();
        view_map_top(nullptr, 5, 6, m.cx, m.cz, m.heading, m.zoom);
        const std::vector<std::string> names = glide_call_names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "grDepthBufferFunction");
        EXPECT_EQ(glide_calls().front().args, std::vector<double>{GR_CMP_ALWAYS});
        EXPECT_EQ(names.back(), "grDepthBufferFunction");
        EXPECT_EQ(glide_calls().back().args, std::vector<double>{GR_CMP_LESS});
        const std::vector<glide_call> drawn = polygons();
        ASSERT_EQ(drawn.size(), 1u);
        const glide_call source = glide_calls_named("grTexSource").at(0);
        EXPECT_EQ(source.args[1], double(0x9000));
        EXPECT_EQ(source.tex_info.format, GR_TEXFMT_RGB_565);
        const std::vector<GrVertex>& v = drawn[0].vertices;
        if (m.whole_window) {
            ASSERT_EQ(v.size(), 4u);
        }
        ASSERT_GE(v.size(), 3u);
        const float D = 8192.0f + (m.zoom - 10.0f) * 1391.0f;
        for (const GrVertex& g : v) {
            // On sixteenths of a pixel within the window at (5, 6).
            EXPECT_EQ((g.x - 5.0f) * 16.0f, std::trunc((g.x - 5.0f) * 16.0f));
            EXPECT_EQ((g.y - 6.0f) * 16.0f, std::trunc((g.y - 6.0f) * 16.0f));
            EXPECT_GE(g.x, 5.0f);
            EXPECT_LE(g.x, 133.0f);
            EXPECT_GE(g.y, 6.0f);
            EXPECT_LE(g.y, 134.0f);
            if (m.whole_window) {
                EXPECT_TRUE(g.x == 5.0f || g.x == 133.0f);
                EXPECT_TRUE(g.y == 6.0f || g.y == 134.0f);
                // The planes are fitted half a pixel on: texel of the world point at (sx + 0.5,
                // sy + 0.5) of the window, heading 0.
                const double X = m.cx + (g.x - 5.0 + 0.5 - 64.0) * D / 256.0;
                const double Z = m.cz - (g.y - 6.0 + 0.5 - 64.0) * D / 256.0;
                EXPECT_NEAR(g.tmuvtx[0].sow, (X + 40960.0) / 320.0, 1e-3);
                EXPECT_NEAR(g.tmuvtx[0].tow, (40960.0 - Z) / 320.0, 1e-3);
            } else {
                // Inside the picture's square (the rest of the window stays as the page cleared it).
                EXPECT_GE(g.tmuvtx[0].sow, -0.1f);
                EXPECT_LE(g.tmuvtx[0].sow, 256.1f);
                EXPECT_GE(g.tmuvtx[0].tow, -0.1f);
                EXPECT_LE(g.tmuvtx[0].tow, 256.1f);
            }
            EXPECT_EQ(g.oow, 1.0f);
            EXPECT_EQ(g.tmuvtx[0].oow, 1.0f);
            EXPECT_EQ(g.r, 255.0f);
            EXPECT_EQ(g.a, 255.0f);
        }
    }
    texture_slot_address[70] = 0;
}

// The showroom: an invisible full-screen polygon (alpha 0) resets the depth, then each vehicle's
// polygons in white, with fog left alone.
TEST_F(InsetGlide, ShowroomResetsDepthThenDrawsTheModels)
{
    camera_table[10] = camera_record{};
    camera_table[10].z = -650.0f;
    const corner c[3] = {{-50, -50, 0, 0}, {50, -50, 1, 0}, {0, 50, 0, 1}};
    // Counter-clockwise on screen as the view sees it: set-up order 2, 0, 1 faces the camera.
    std::vector<uint8_t> mesh = triangle_mesh(c);
    viewer_model_base = 177;
    for (int k = 0; k < 4; ++k)
        model_table[177 + k] = mesh.data();
    for (int k = 1; k <= 5; ++k) {
        class_first_slot_glide[k] = MODEL_SLOT;
    }
    const float angles[9] = {};
    view_model_full(angles, nullptr, 0.0f, 0);
    expect_window_polygon(0, 0, 0, 640, 480, 0.00001f, 0.0f);
    const std::vector<glide_call> drawn = polygons();
    ASSERT_EQ(drawn.size(), 4u);   // the reset and one triangle per vehicle
    for (size_t i = 1; i < drawn.size(); ++i)
        for (const GrVertex& g : drawn[i].vertices) {
            EXPECT_EQ(g.r, 255.0f);
            EXPECT_GT(g.oow, 0.0f);
            // One turn of 255 over the texture: s / w within the (u, v) x 255 range.
            EXPECT_LE(g.tmuvtx[0].sow / g.oow, 255.01f);
        }
    EXPECT_EQ(glide_calls_named("grTexDownloadTable").size(), 3u);
    EXPECT_TRUE(glide_calls_named("grFogMode").empty());
    EXPECT_TRUE(glide_calls_named("grFogColorValue").empty());
    EXPECT_EQ(proj_centre_x, 320.0f);
    EXPECT_EQ(proj_centre_y, 140.0f);
    for (int k = 0; k < 4; ++k)
        model_table[177 + k] = nullptr;
    for (int k = 1; k <= 5; ++k)
        class_first_slot_glide[k] = 0;
}

// The Glide pass keeps an object whose cell square starts beyond the window (the software pass
// registers it nowhere, so software never draws it), needs no terrain window, and writes the
// world position.
TEST_F(InsetGlide, ScenePassKeepsWhatSoftwareCannotRegister)
{
    inset_camera = 9;
    camera_table[9] = camera_record{};
    far_distance = 100000.0f;
    terrain_window_size = 10;
    window_first_column = 100;
    window_first_row = 120;
    object_count = 0;
    game_object& o = objects[0];
    std::memset(&o, 0, sizeof o);
    // World x of window column 10 (one past the last), in front of the camera.
    o.x = float(320 * 110) - 40960.0f + 150.0f;
    o.z = 3000.0f;
    o.radius = 100.0f;
    o.class_code = 30;
    object_list[object_count++] = 0;

    for (cell_head& h : cell_heads)
        h.count = 0;
    item_write_index = 0;
    inset_scene_pass_sw();
    EXPECT_EQ(model_instance_count, 1u);
    EXPECT_EQ(item_write_index, 0u);   // in no cell: the software walk never draws it

    for (const int32_t size : {10, 0}) {
        SCOPED_TRACE(size);
        terrain_window_size = size;
        model_instances[0] = model_instance{};
        inset_scene_pass_glide();
        ASSERT_EQ(model_instance_count, 1u);
        EXPECT_EQ(model_instances[0].wx, o.x);
        EXPECT_EQ(model_instances[0].wz, o.z);
        EXPECT_EQ(item_write_index, 0u);
    }
    object_count = 0;
    terrain_window_size = 0;
}

// The demo world's console camera view in Glide: window polygon in sea green (the constant and
// the fog colour), the ground palette, terrain, then the models, and the game's fog colour back
// at the end; terrain vertices where the Glide view parameters put them.
TEST(InsetGlideDemo, ConsoleCameraCalls)
{
    ASSERT_NO_FATAL_FAILURE(inset_demo_world_start());
    pack_open_close(2);

    // Every Glide slot downloaded, with a palette.
    std::vector<uint32_t> palettes(256 * 256, 0x01020304u);
    uint32_t* palette_before = palette_buffer;
    palette_buffer = palettes.data();
    std::vector<uint32_t> bytes_before(texture_slot_bytes, texture_slot_bytes + 256);
    for (int s = 0; s < 256; ++s)
        texture_slot_bytes[s] = 64 * 64;

    glide_recorder_install();
    glide_active = true;
    const int32_t x = 20, y = 4;
    view_inset_camera(nullptr, x, y, 9);
    glide_active = false;
    const std::vector<glide_call> calls = glide_calls();
    glide_recorder_uninstall();
    palette_buffer = palette_before;
    std::copy(bytes_before.begin(), bytes_before.end(), texture_slot_bytes);

    ASSERT_GT(calls.size(), 9u);
    EXPECT_EQ(calls[0].name, "grConstantColorValue");
    EXPECT_EQ(calls[0].args, std::vector<double>{SEA_GREEN});
    EXPECT_EQ(calls[1].name, "grFogColorValue");
    EXPECT_EQ(calls[1].args, std::vector<double>{SEA_GREEN});
    const std::vector<std::string> window_calls = {"grDepthBufferFunction", "guColorCombineFunction",
                                                   "grDrawPolygon", "guColorCombineFunction",
                                                   "grDepthBufferFunction"};
    for (size_t k = 0; k < window_calls.size(); ++k)
        EXPECT_EQ(calls[2 + k].name, window_calls[k]);
    const std::vector<GrVertex>& w = calls[4].vertices;
    ASSERT_EQ(w.size(), 4u);
    const float xs[4] = {20, 20, 148, 148}, ys[4] = {4, 132, 132, 4};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(w[k].x, xs[k]);
        EXPECT_EQ(w[k].y, ys[k]);
        EXPECT_EQ(w[k].oow, 0.00001f);
        EXPECT_EQ(w[k].a, 255.0f);
    }
    EXPECT_EQ(calls[7].name, "grTexDownloadTable");
    EXPECT_EQ(calls.back().name, "grFogColorValue");
    EXPECT_EQ(calls.back().args, std::vector<double>{double(0x08102000u)});
    int constant_colours = 0;
    for (const glide_call& c : calls)
        constant_colours += c.name == "grConstantColorValue";
    EXPECT_EQ(constant_colours, 1);   // left sea green

    // Terrain polygons (black raised to 32, 42, 52) all come before the model polygons (white).
    size_t terrain = 0, models = 0;
    bool terrain_after_model = false;
    int matched = 0;
    for (size_t i = 5; i < calls.size(); ++i) {
        if (calls[i].name != "grDrawPolygon")
            continue;
        const GrVertex& first = calls[i].vertices.at(0);
        if (first.r == 255.0f) {
            ++models;
            continue;
        }
        ASSERT_EQ(first.r, 32.0f);
        terrain_after_model = terrain_after_model || models > 0;
        ++terrain;
        // Every vertex lies in the window; an unclipped corner sits where centre (x + 64, y + 43)
        // and scale (256, -256) put a grid vertex, at its own depth.
        for (const GrVertex& g : calls[i].vertices) {
            EXPECT_GE(g.x, 20.0f);
            EXPECT_LE(g.x, 148.0f);
            EXPECT_GE(g.y, 4.0f);
            EXPECT_LE(g.y, 132.0f);
            for (int layer = 0; layer < 3; ++layer)
                for (int p = 0; p < TERRAIN_GRID_MAX; ++p) {
                    const view_vertex& v = terrain_vertices[layer][p];
                    if (v.z > 1.0f && g.oow == 1.0f / v.z && std::fabs(g.x - snap(84.0f + 256.0f * v.x / v.z)) <= 1.0f / 16.0f &&
                        std::fabs(g.y - snap(47.0f - 256.0f * v.y / v.z)) <= 1.0f / 16.0f)
                        ++matched;
                }
        }
    }
    EXPECT_GT(terrain, 10u);
    EXPECT_GT(models, 0u);
    EXPECT_FALSE(terrain_after_model);
    EXPECT_GT(matched, 10);
}

} // namespace
