// Scene pass: culling, model instances and their flags, cell items, light sources and the terrain
// vertex lighting, on objects placed by hand in front of an unrotated camera at the origin.
#include "engine/soft/soft.h"

#include "model_mesh.h"
#include "scene_world.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace scene_world;

uint32_t vertex_at(int row, int column) { return uint32_t(row * (W + 1) + column); }

class ScenePass : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset(1000.0f);
        layer_key_count = 0;
        // Depth levels: 0xFFFFFFFF, then 2200, 2100, ..., 100 (x 65536), then 0.
        distance_levels[0] = 0xFFFFFFFFu;
        for (int j = 1; j < 23; ++j)
            distance_levels[j] = uint32_t(2300 - 100 * j) * 65536u;
        distance_levels[23] = 0;
        model_instance_count = 77; // the pass starts its lists afresh
        light_source_count = 77;
    }

    std::vector<int> cells_with_items()
    {
        std::vector<int> out;
        for (int c = 0; c < CELL_HEAD_COUNT; ++c)
            if (cell_heads[c].count)
                out.push_back(c);
        return out;
    }
};

TEST_F(ScenePass, CullsByEstimateAndCameraPlane)
{
    struct Case {
        float x, y, z, radius;
        bool in_view;
    } cases[] = {
        {0, 0, 1010, 10, true},     // estimate - radius == far distance
        {0, 0, 1011, 10, false},    // one unit beyond
        {-800, 300, 500, 0, true},  // 800 + (500 + 300) / 4 = 1000
        {-800, 304, 500, 0, false}, // 1001
        {0, 0, -5, 10, true},       // straddles the camera plane
        {0, 0, -10, 10, true},      // touches it from behind
        {0, 0, -10.5f, 10, false},  // wholly behind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z << " r " << c.radius);
        pools_clear();
        add_object(c.x, c.y, c.z, c.radius, 30);
        sw_scene_pass();
        ASSERT_EQ(model_instance_count, c.in_view ? 1u : 0u);
        EXPECT_EQ(light_source_count, 0u);
        if (c.in_view) {
            const model_instance& mi = model_instances[0];
            EXPECT_EQ(mi.x, c.x);
            EXPECT_EQ(mi.y, c.y);
            EXPECT_EQ(mi.z, c.z);
            EXPECT_EQ(mi.radius, c.radius);
            EXPECT_EQ(mi.class_code, 30);
        }
    }
}

TEST_F(ScenePass, InstanceRecordsViewPositionAnglesAndMesh)
{
    camera_set(0, 100.0f, 50.0f, -200.0f, 0.0f);
    const std::vector<uint8_t> mesh = build_mesh({0, 0, 0}, {});
    const int32_t i = add_object(130.0f, 40.0f, 300.0f, 25.0f, 51);
    objects[i].pitch = 0.25f, objects[i].yaw = 0.5f, objects[i].roll = 0.75f;
    objects[i].render_mesh = mesh.data();
    sw_scene_pass();
    ASSERT_EQ(model_instance_count, 1u);
    const model_instance& mi = model_instances[0];
    EXPECT_EQ(mi.x, 30.0f);
    EXPECT_EQ(mi.y, -10.0f);
    EXPECT_EQ(mi.z, 500.0f);
    EXPECT_EQ(mi.wx, 130.0f);
    EXPECT_EQ(mi.wz, 300.0f);
    EXPECT_EQ(mi.pitch, 0.25f);
    EXPECT_EQ(mi.yaw, 0.5f);
    EXPECT_EQ(mi.roll, 0.75f);
    EXPECT_EQ(mi.mesh, mesh.data());
}

TEST_F(ScenePass, InstanceFlagsByClassRulesAndViewObject)
{
    struct Case {
        uint8_t class_code;
        bool multiplayer, is_view_object;
        uint16_t flags;
    } cases[] = {
        {2, false, false, 0x240},  {3, false, false, 0x244}, {24, false, false, 0x240},
        {25, false, false, 0},     {63, false, false, 0x248}, {64, false, false, 0x248},
        {65, false, false, 0},     {66, false, false, 0x248}, {3, false, true, 0},
        {63, false, true, 0},      {4, true, false, 0x200 | 43 << 2}, // slot 3
        {1, true, false, 0x200 | 40 << 2}, {16, true, false, 0x200 | 55 << 2},
        {17, true, false, 0x244},  {18, true, false, 0x240}, // past the 16 slots: side colour
        {66, true, false, 0x248},  {30, true, false, 0},      {4, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << int(c.class_code) << " mp " << c.multiplayer << " view "
                                        << c.is_view_object);
        pools_clear();
        for (int s = 0; s < PLAYER_SLOTS; ++s)
            player_color[s] = 40 + s;
        game_flags = c.multiplayer ? GAME_FLAG_MULTIPLAYER_RULES : 0;
        add_object(0, 0, -500, 10, 30); // something else first: the view object is not index 0
        const int32_t i = add_object(0, 0, 500, 10, c.class_code);
        view_object = c.is_view_object ? i : -1;
        sw_scene_pass();
        ASSERT_EQ(model_instance_count, 1u);
        EXPECT_EQ(model_instances[0].flags, c.flags);
    }
}

TEST_F(ScenePass, HiddenObjectAndCockpitVehicleGiveOnlyTheirLight)
{
    const int32_t hidden = add_object(0, 0, 500, 10, 3);
    objects[hidden].flags = OF_HIDDEN;
    objects[hidden].light_switch = 1;
    objects[hidden].light_radius = 50.0f;

    camera_mode = 1;
    camera_set(1, 0.0f, 0.0f, 0.0f, 0.0f);
    const int32_t own = add_object(10, 20, 30, 10, 5);
    objects[own].light_switch = 2;
    objects[own].light_radius = 100.0f;
    objects[own].light_colour = 1;
    view_object = own;

    sw_scene_pass();
    EXPECT_EQ(model_instance_count, 0u);
    ASSERT_EQ(light_source_count, 2u);
    const light_source& L = light_sources[1];
    EXPECT_EQ(L.x, 10.0f);
    EXPECT_EQ(L.y, 20.0f);
    EXPECT_EQ(L.z, 30.0f);
    EXPECT_EQ(L.radius, 100.0f);
    EXPECT_EQ(L.light_scale, 24.0f / 400.0f);
    EXPECT_EQ(L.light_colour_index, 1);
    EXPECT_EQ(L.light_use, 1);
    EXPECT_EQ(L.light_owner, 0xFFFF);
    EXPECT_EQ(light_sources[0].light_owner, 0xFFFF);
    const float r_box[6] = {-90, 110, -80, 120, -70, 130};
    const float reach_box[6] = {-390, 410, -380, 420, -370, 430};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(L.view_box_r[k], r_box[k]);
        EXPECT_EQ(L.view_box_reach[k], reach_box[k]);
        EXPECT_EQ(L.world_box_reach[k], 0.0f);
    }

    // A vehicle with its light switched off (bits 0-1 clear) makes nothing from the cockpit.
    objects[own].light_switch = 4;
    sw_scene_pass();
    EXPECT_EQ(light_source_count, 1u);
}

TEST_F(ScenePass, ModelLightSitsAtTheTurnedLightVertexAndBelongsToItsInstance)
{
    // Light vertex (0, 0, 10): forward in the model.
    const std::vector<uint8_t> mesh = build_mesh({1, 2, 3, 0, 0, 10}, {}, 1);
    add_object(0, 0, 400, 10, 30);
    const int32_t i = add_object(100, 0, 500, 10, 30);
    objects[i].render_mesh = mesh.data();
    objects[i].light_switch = 1;
    objects[i].light_radius = 32.0f;
    objects[i].light_colour = 40; // beyond the colour map: index 0

    sw_scene_pass();
    ASSERT_EQ(light_source_count, 1u);
    EXPECT_EQ(light_sources[0].light_owner, 1);
    EXPECT_EQ(light_sources[0].x, 100.0f);
    EXPECT_EQ(light_sources[0].z, 510.0f);
    EXPECT_EQ(light_sources[0].light_colour_index, 0);

    // The object turned a quarter to the right: its forward is world +x, and with the camera
    // turned the same way that is view +z again.
    objects[i].yaw = PI_F / 2;
    sw_scene_pass();
    EXPECT_NEAR(light_sources[0].x, 110.0f, 1e-3);
    EXPECT_NEAR(light_sources[0].z, 500.0f, 1e-3);
    camera_set(0, 0.0f, 0.0f, 0.0f, PI_F / 2);
    sw_scene_pass();
    const model_instance& mi = model_instances[1];
    EXPECT_NEAR(light_sources[0].x, mi.x, 1e-3);
    EXPECT_NEAR(light_sources[0].z, mi.z + 10.0f, 1e-3);
}

TEST_F(ScenePass, FreeLightsOfLightObjectsInAndOutOfView)
{
    struct Case {
        float x, z;
        uint8_t class_code, light_switch;
        bool light;
    } cases[] = {
        {0, 500, 172, 1, true},    {0, 500, 172, 0, false},  {0, 500, 172, 4, true}, // in view: any switch
        {0, 500, 204, 1, true},    {2000, 500, 172, 1, true}, {2000, 500, 172, 4, false}, // out: bits 0-1
        {2000, 500, 202, 2, true}, {2000, 1011, 172, 1, false}, // z - radius beyond far
        {0, -60, 172, 1, false},   // z + light radius behind
        {0, -40, 172, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.z << " class " << int(c.class_code) << " switch "
                                        << int(c.light_switch));
        pools_clear();
        const int32_t i = add_object(c.x, 0, c.z, 10, c.class_code);
        objects[i].light_switch = c.light_switch;
        objects[i].light_radius = 50.0f;
        objects[i].light_colour = 5;
        sw_scene_pass();
        EXPECT_EQ(model_instance_count, 0u);
        ASSERT_EQ(light_source_count, c.light ? 1u : 0u);
        if (c.light) {
            EXPECT_EQ(light_sources[0].x, c.x);
            EXPECT_EQ(light_sources[0].z, c.z);
            EXPECT_EQ(light_sources[0].light_scale, 24.0f / 200.0f);
            EXPECT_EQ(light_sources[0].light_colour_index, 5);
            EXPECT_EQ(light_sources[0].light_owner, 0xFFFF);
        }
    }
}

TEST_F(ScenePass, CockpitLampMakesFourLightsAlongItsBeam)
{
    camera_mode = 1;
    camera_set(1, 0.0f, 0.0f, 0.0f, 0.0f);
    const int32_t vehicle = add_object(0, 0, 0, 10, 3);
    view_object = vehicle;
    const int32_t lamp = add_object(5, -3, 20, 1, 202);
    objects[lamp].parent = vehicle;
    objects[lamp].light_switch = 1;
    objects[lamp].light_radius = 320.0f;
    objects[lamp].light_colour = 3;

    sw_scene_pass();
    EXPECT_EQ(model_instance_count, 0u);
    ASSERT_EQ(light_source_count, 4u);
    const float d[4] = {960.0f, 480.0f, 320.0f, 240.0f};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const light_source& L = light_sources[k];
        const float r = d[k] / 2;
        EXPECT_EQ(L.x, 5.0f);
        EXPECT_EQ(L.y, -3.0f);
        EXPECT_EQ(L.z, 20.0f + d[k]);
        EXPECT_EQ(L.radius, r);
        EXPECT_EQ(L.light_scale, 12.0f / r);
        EXPECT_EQ(L.light_colour_index, 0);
        EXPECT_EQ(L.light_use, 1);
        EXPECT_EQ(L.light_owner, 0xFFFF);
        EXPECT_EQ(L.world_box_reach[0], 5.0f - 2 * r);
        EXPECT_EQ(L.world_box_reach[5], 20.0f + 2 * r);
        EXPECT_EQ(L.view_box_reach[4], L.z - 2 * r);
        EXPECT_EQ(L.view_box_reach[3], -3.0f + 2 * r);
        EXPECT_EQ(L.view_box_r[0], 0.0f);
    }

    // Seen from another camera the lamp is a cone (no lights). A lamp that finds the layer array
    // full is tested with the effect records (scene_effects_test.cpp).
    camera_mode = 0;
    sw_scene_pass();
    EXPECT_EQ(light_source_count, 0u);
}

TEST_F(ScenePass, CellBoxClippedAtTheWindowEdges)
{
    far_distance = 5000.0f;
    struct Case {
        float x, z, reach;
        std::vector<int> cells;
    } cases[] = {
        {480, 480, 100, {5, 6, 9, 10}},     // four cells around (1, 1)
        {-100, 480, 100, {4, 5, 8, 9}},     // first column -1 raised to 0, count kept
        {1200, 480, 100, {7, 11}},          // last column: count shortened to 1
        {1400, 480, 100, {}},               // past the right edge
        {480, 1200, 100, {13, 14}},         // last row
        {480, -100, 100, {1, 2, 5, 6}},     // first row raised to 0
        {480, 480, 400, {0, 1,  2,  3,  4,  5,  6,  7, 8, 9, 10, 11, 12, 13, 14, 15}}, // n = 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.z << " reach " << c.reach);
        pools_clear();
        item_write_index = 0;
        std::memset(cell_heads, 0, sizeof cell_heads);
        add_object(c.x, 0, c.z, c.reach, 30);
        sw_scene_pass();
        ASSERT_EQ(model_instance_count, 1u);
        EXPECT_EQ(cells_with_items(), c.cells);
        EXPECT_EQ(item_write_index, c.cells.size());
        for (int cell : c.cells)
            EXPECT_EQ(cell_codes(cell), std::vector<uint16_t>{0});
    }
}

TEST_F(ScenePass, CellListsAppendAtTheTail)
{
    add_object(480, 0, 480, 100, 30);  // cells 5, 6, 9, 10
    add_object(800, 0, 480, 100, 30);  // cells 6, 7, 10, 11
    add_object(450, 0, 470, 100, 30);  // cells 5, 6, 9, 10
    sw_scene_pass();
    ASSERT_EQ(model_instance_count, 3u);
    EXPECT_EQ(cell_codes(5), (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(cell_codes(6), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(cell_codes(7), (std::vector<uint16_t>{1}));
    EXPECT_EQ(cell_heads[6].first, 2 * 1);
    EXPECT_EQ(cell_heads[6].last, 2 * 9);
    EXPECT_EQ(item_write_index, 12u);
}

TEST_F(ScenePass, CellItemStoreBounds)
{
    EXPECT_FALSE(cell_item_add(CELL_HEAD_COUNT, 1));
    EXPECT_EQ(item_write_index, 0u);
    // The depth grid's items come first; the store has room for one more.
    item_write_index = CELL_ITEM_CAPACITY - 1;
    add_object(480, 0, 480, 100, 30);
    add_object(480, 0, 480, 100, 30);
    sw_scene_pass();
    EXPECT_EQ(model_instance_count, 2u);
    EXPECT_EQ(item_write_index, CELL_ITEM_CAPACITY);
    EXPECT_EQ(cells_with_items(), std::vector<int>{5});
    EXPECT_EQ(cell_heads[5].first, uint16_t(2 * (CELL_ITEM_CAPACITY - 1)));
    EXPECT_FALSE(cell_item_add(0, 7));
    EXPECT_EQ(cell_heads[0].count, 0);
}

TEST_F(ScenePass, InstanceAndLightListsStopAtTheirCapacity)
{
    for (int k = 0; k < MODEL_INSTANCE_CAPACITY + 1; ++k)
        add_object(float(k), 0, 500, 1, 30);
    objects[MODEL_INSTANCE_CAPACITY].light_switch = 1; // the dropped one keeps its light
    objects[MODEL_INSTANCE_CAPACITY].light_radius = 10;
    sw_scene_pass();
    EXPECT_EQ(model_instance_count, uint32_t(MODEL_INSTANCE_CAPACITY));
    EXPECT_EQ(model_instances[MODEL_INSTANCE_CAPACITY - 1].x, float(MODEL_INSTANCE_CAPACITY - 1));
    ASSERT_EQ(light_source_count, 1u);
    EXPECT_EQ(light_sources[0].light_owner, 0xFFFF);
    EXPECT_EQ(light_sources[0].x, float(MODEL_INSTANCE_CAPACITY));

    pools_clear();
    for (int k = 0; k < LIGHT_SOURCE_CAPACITY + 10; ++k) {
        const int32_t i = add_object(float(k), 0, 500, 1, 172);
        objects[i].light_switch = 1;
        objects[i].light_radius = 10;
    }
    sw_scene_pass();
    EXPECT_EQ(light_source_count, uint32_t(LIGHT_SOURCE_CAPACITY));
    EXPECT_EQ(light_sources[LIGHT_SOURCE_CAPACITY - 1].x, float(LIGHT_SOURCE_CAPACITY - 1));
}

TEST_F(ScenePass, TerrainVertexLighting)
{
    // A light of radius 128 (reach 512, scale 24/512) at world (640, 0, 640); its cell box is the
    // whole 4 x 4 window. At view z 640 the depth level is k = 24 - 17 = 7, at z 896 k = 9.
    struct Case {
        float x, y, z, light, expected;
    } cases[] = {
        {896, 0, 640, -2, 14 - 7},   // half the reach from a reset vertex: 24 - (12 + k - 2)
        {640, 0, 640, 0, 24 - 7},    // at the light
        {640, 0, 896, -2, 24 - (12 + 9 - 2)},
        {640, 0, 640, 20, 20},       // t = 27: unchanged
        {640, 0, 640, 17, 0},        // t = 24 exactly
        {1152, 0, 640, -2, -2},      // a whole reach away: s = 24 + k
        {640, 100, 640, 0, 24 - (7 + 100 * 24.0f / 512)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z << " light " << c.light);
        pools_clear();
        const int32_t i = add_object(640, 0, 640, 10, 172);
        objects[i].light_switch = 1;
        objects[i].light_radius = 128.0f;
        for (auto& grid : terrain_vertices) {
            view_vertex& v = grid[vertex_at(1, 2)];
            v.x = c.x, v.y = c.y, v.z = c.z;
            v.extra = c.light;
        }
        sw_scene_pass();
        ASSERT_EQ(light_source_count, 1u);
        for (int g = 0; g < 3; ++g)
            EXPECT_EQ(terrain_vertices[g][vertex_at(1, 2)].extra, c.expected) << "grid " << g;
    }
}

TEST_F(ScenePass, VertexLightingStaysInTheLightsCellBoxAndSeesEarlierLights)
{
    // Reach 200 around world (100, 100): cells 0-1 in each direction. A vertex of cell (2, 2)
    // placed at the light is outside the box and keeps its light.
    const int32_t i = add_object(100, 0, 100, 10, 172);
    objects[i].light_switch = 1;
    objects[i].light_radius = 50.0f;
    view_vertex& inside = terrain_vertices[0][vertex_at(1, 1)];
    view_vertex& outside = terrain_vertices[0][vertex_at(2, 2)];
    inside = view_vertex{};
    outside = view_vertex{};
    inside.x = outside.x = 100, inside.z = outside.z = 100;
    // z 100: key 100 x 65536 meets the entry 100 x 65536 (j = 22): k = 2.
    sw_scene_pass();
    EXPECT_EQ(inside.extra, 22.0f);
    EXPECT_EQ(outside.extra, 0.0f);

    // A second light at the same place sees the first one's result: t = 2 + 22.
    inside.extra = 0;
    const int32_t j = add_object(100, 0, 100, 10, 172);
    objects[j].light_switch = 1;
    objects[j].light_radius = 50.0f;
    sw_scene_pass();
    EXPECT_EQ(inside.extra, 0.0f);
}

} // namespace
