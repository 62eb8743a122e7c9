// The console camera view's scene: which objects become instances (the cull), their view
// positions, the window cells they are registered in, each model drawn once at the nearest cell,
// the terrain layer order, the camera angle wrap, and the view of the demo world.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_span.h"
#include "pack/pack.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include "tests/cockpit/inset_demo_world.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr int32_t W = 10;
constexpr int32_t ORIGIN_COLUMN = 100, ORIGIN_ROW = 120;

struct InsetScene : ::testing::Test {
    void SetUp() override
    {
        inset_camera = 9;
        camera_table[9] = camera_record{};
        far_distance = 3200.0f;
        terrain_window_size = W;
        window_first_column = ORIGIN_COLUMN;
        window_first_row = ORIGIN_ROW;
        for (cell_head& h : cell_heads)
            h.count = 0;
        item_write_index = 0;
        object_count = 0;
        model_instance_count = 0;
    }

    // Adds an object at world (x, y, z) with radius r.
    game_object& add(float x, float y, float z, float r, uint8_t class_code = 30, uint8_t flags = 0)
    {
        const int32_t index = object_count;
        game_object& o = objects[index];
        std::memset(&o, 0, sizeof o);
        o.x = x, o.y = y, o.z = z;
        o.radius = r;
        o.class_code = class_code;
        o.flags = flags;
        object_list[object_count++] = index;
        return o;
    }

    // Window cells listing instance `code`, as (row, column).
    static std::set<std::pair<int, int>> cells_of(uint16_t code)
    {
        std::set<std::pair<int, int>> out;
        for (int c = 0; c < W * W; ++c) {
            uint32_t pos = cell_heads[c].first;
            for (uint32_t k = 0; k < cell_heads[c].count; ++k) {
                if (cell_item_store[pos / 2].code == code)
                    out.insert({c / W, c % W});
                pos = cell_item_store[pos / 2].next;
            }
        }
        return out;
    }
};

// World x of window column c plus `into` units (rows likewise for z).
float column_x(int32_t c, float into) { return float(320 * (ORIGIN_COLUMN + c)) - 40960.0f + into; }
float row_z(int32_t r, float into) { return float(320 * (ORIGIN_ROW + r)) - 40960.0f + into; }

TEST_F(InsetScene, CullKeepsWhatTheFastDistanceAndTheCameraPlaneAllow)
{
    // Camera at the origin looking along +z: view position = world position.
    struct cull_case {
        const char* name;
        float x, y, z, r;
        uint8_t class_code, flags;
        bool kept;
    };
    const cull_case cases[] = {
        {"fast distance less radius equal to the far distance", 0, 0, 3210, 10, 30, 0, true},
        {"just beyond", 0, 0, 3210.5f, 10, 30, 0, false},
        {"max + (mid + min) / 4 within although farther than the far distance", 2000, 2000, 2000, 0, 30, 0, true},
        {"within by length but not by the fast distance", 3050, 700, 0, 0, 30, 0, false},
        {"centre behind, radius reaching the camera plane", 0, 0, -10, 10, 30, 0, true},
        {"wholly behind", 0, 0, -10.5f, 10, 30, 0, false},
        {"point light", 0, 0, 100, 10, 172, 0, false},
        {"lamp", 0, 0, 100, 10, 202, 0, false},
        {"glow", 0, 0, 100, 10, 204, 0, false},
        {"not shown", 0, 0, 100, 10, 30, 0x20, false},
        {"other flags", 0, 0, 100, 10, 30, 0x1F, true},
        {"position not a number", NAN, 0, 100, 10, 30, 0, false},
    };
    for (const cull_case& c : cases) {
        SCOPED_TRACE(c.name);
        object_count = 0;
        add(c.x, c.y, c.z, c.r, c.class_code, c.flags);
        inset_scene_pass_sw();
        EXPECT_EQ(model_instance_count, c.kept ? 1u : 0u);
    }
}

TEST_F(InsetScene, InstancesHoldViewPositionAndTheObjectsFields)
{
    // Yaw pi/2 looks along +x; pitch turns the view up.
    const float half_pi = 1.5707964f;
    camera_table[9].x = 10.0f, camera_table[9].y = 20.0f, camera_table[9].z = 30.0f;
    camera_table[9].yaw = half_pi;
    game_object& o = add(110.0f, 20.0f, 30.0f, 5.0f, 7);
    o.pitch = 0.1f, o.yaw = 0.2f, o.roll = 0.3f;
    static const uint8_t mesh[64] = {};
    o.render_mesh = mesh;
    add(10.0f, 20.0f, 130.0f, 5.0f, 8);
    inset_scene_pass_sw();
    ASSERT_EQ(model_instance_count, 2u);
    const model_instance& a = model_instances[0];
    EXPECT_NEAR(a.x, 0.0f, 1e-4f);
    EXPECT_NEAR(a.y, 0.0f, 1e-4f);
    EXPECT_NEAR(a.z, 100.0f, 1e-4f);
    EXPECT_EQ(a.pitch, 0.1f);
    EXPECT_EQ(a.yaw, 0.2f);
    EXPECT_EQ(a.roll, 0.3f);
    EXPECT_EQ(a.radius, 5.0f);
    EXPECT_EQ(a.mesh, mesh);
    EXPECT_EQ(a.class_code, 7);
    EXPECT_EQ(a.flags, 0);
    // +z lies to the left when looking along +x.
    EXPECT_NEAR(model_instances[1].x, -100.0f, 1e-4f);
    EXPECT_NEAR(model_instances[1].z, 0.0f, 1e-3f);

    // Pitch 0.5 with yaw 0: the view axis is (0, sin 0.5, cos 0.5).
    camera_table[9] = camera_record{};
    camera_table[9].pitch = 0.5f;
    object_count = 0;
    add(0.0f, 100.0f * std::sin(0.5f), 100.0f * std::cos(0.5f), 5.0f);
    inset_scene_pass_sw();
    ASSERT_EQ(model_instance_count, 1u);
    EXPECT_NEAR(model_instances[0].y, 0.0f, 1e-3f);
    EXPECT_NEAR(model_instances[0].z, 100.0f, 1e-3f);
}

TEST_F(InsetScene, InstancesAreRegisteredInTheirSquareOfCells)
{
    // Camera far away in -z looking along +z so every object is in front and within reach.
    camera_table[9].z = row_z(0, 0) - 1000.0f;
    camera_table[9].x = column_x(5, 0);
    far_distance = 100000.0f;
    struct reg_case {
        const char* name;
        float x, z, r;
        std::set<std::pair<int, int>> cells;
    };
    const reg_case cases[] = {
        // Square from (X - r, Z - r), side 2 (trunc(r / 320) + 1) cells.
        {"radius 100: 2 by 2", column_x(3, 150), row_z(4, 150), 100, {{4, 3}, {4, 4}, {5, 3}, {5, 4}}},
        {"radius 400: 4 by 4 from one cell before", column_x(3, 150), row_z(4, 150), 400,
         {{3, 2}, {3, 3}, {3, 4}, {3, 5}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {5, 2}, {5, 3}, {5, 4}, {5, 5},
          {6, 2}, {6, 3}, {6, 4}, {6, 5}}},
        {"cut at the right edge", column_x(9, 150), row_z(4, 150), 100, {{4, 9}, {5, 9}}},
        {"raised to the window's first row", column_x(3, 150), row_z(0, -200), 100, {{0, 3}, {0, 4}, {1, 3}, {1, 4}}},
        {"square starting at the right edge", column_x(10, 150), row_z(4, 150), 100, {}},
        {"square starting at the lower edge", column_x(3, 150), row_z(10, 150), 100, {}},
    };
    for (const reg_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (cell_head& h : cell_heads)
            h.count = 0;
        item_write_index = 0;
        object_count = 0;
        add(c.x, 0.0f, c.z, c.r);
        inset_scene_pass_sw();
        ASSERT_EQ(model_instance_count, 1u);
        EXPECT_EQ(cells_of(0), c.cells);
    }
}

std::vector<std::pair<int32_t, uint32_t>> drawn_models;
void record_model(int32_t instance) { drawn_models.push_back({instance, inset_cell_index}); }

TEST_F(InsetScene, AModelInSeveralCellsIsDrawnOnceAtTheNearestListedCell)
{
    camera_table[9].z = row_z(0, 0) - 1000.0f;
    far_distance = 100000.0f;
    // Instance 0 covers cells (4..5, 3..4); instance 1 only (7..8, 7..8).
    add(column_x(3, 150), 0.0f, row_z(4, 150), 100);
    add(column_x(7, 150), 0.0f, row_z(7, 150), 100);
    inset_scene_pass_sw();
    ASSERT_EQ(model_instance_count, 2u);
    // Terrain layers absent in every cell the walk visits.
    for (int c = 0; c < W * W; ++c) {
        uint8_t* cell = terrain_map + ((255 - (ORIGIN_ROW + c / W)) * 256 + ORIGIN_COLUMN + c % W) * 8;
        cell[3] = cell[4] = cell[5] = TERRAIN_LAYER_ABSENT;
    }
    // Listed order: a cell without models, then instance 0's cells, then instance 1's.
    const uint32_t order[] = {0, 5 * W + 4, 7 * W + 7, 4 * W + 3, 8 * W + 8, 5 * W + 3};
    std::memcpy(visible_cells, order, sizeof order);
    visible_cell_count = 6;
    drawn_models.clear();
    inset_model_drawer = record_model;
    inset_cells_sw();
    inset_model_drawer = inset_models_sw;
    const std::vector<std::pair<int32_t, uint32_t>> want = {{0, 5 * W + 4}, {1, 7 * W + 7}};
    EXPECT_EQ(drawn_models, want);
}

TEST_F(InsetScene, LayerOrderFollowsTheCameraModeAndItsCellsFlag)
{
    // The first visible cell is window cell (row 2, column 3): map row 255 - 122, column 103.
    visible_cells[0] = 2 * W + 3;
    visible_cell_count = 1;
    uint8_t* flags = terrain_map + ((255 - (ORIGIN_ROW + 2)) * 256 + ORIGIN_COLUMN + 3) * 8 + 7;
    struct layer_case {
        uint8_t mode;
        bool flag;
        std::vector<int32_t> layers;
    };
    const layer_case cases[] = {
        {4, true, {3, 2}},
        {4, false, {3, 2, 1}},
        {0, true, {1, 2, 3}},
        {0, false, {1, 2, 3}},
        {3, true, {1, 2, 3}},
    };
    for (const layer_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " flag " << c.flag);
        camera_table[9].terrain_kind = c.mode;
        *flags = c.flag ? 0x80 : 0x7F;
        int32_t order[3];
        const int32_t n = inset_layer_order(order);
        EXPECT_EQ(std::vector<int32_t>(order, order + n), c.layers);
    }
    *flags = 0;
}

TEST_F(InsetScene, CameraAnglesWrapOnceIntoTheTurn)
{
    cockpit_surface = nullptr;
    cockpit_pitch = 256;
    glide_active = false;
    terrain_window_size = 0;  // no terrain: the window is background only
    std::vector<uint8_t> window(256 * 128);
    const float two_pi = 6.2831855f;
    camera_table[9].roll = two_pi;
    camera_table[9].pitch = -0.1f;
    camera_table[9].yaw = -7.0f;
    view_inset_camera(window.data(), 0, 0, 9);
    EXPECT_EQ(camera_table[9].roll, 0.0f);
    EXPECT_EQ(camera_table[9].pitch, -0.1f + two_pi);
    EXPECT_EQ(camera_table[9].yaw, -7.0f + two_pi);
    EXPECT_LT(camera_table[9].yaw, 0.0f);
    EXPECT_EQ(inset_last_call.kind, 2);
}

// The demo pack's attract world seen from the console camera behind its first model. The stored
// picture only pins the drawing of the pack's terrain and models: the cull, view positions, cells
// and layer order are checked by formula above, the calls of the board's renderer for this scene
// in inset_glide_test (ConsoleCameraCalls).
TEST(InsetSceneDemo, TheConsoleCameraShowsTheWorld)
{
    ASSERT_NO_FATAL_FAILURE(inset_demo_world_start());

    constexpr size_t PITCH = 1280;
    std::vector<uint8_t> surface(PITCH * 140, 0x5A);
    cockpit_surface = nullptr;
    cockpit_pitch = PITCH;
    uint8_t* window = surface.data() + 4 * PITCH + 40;
    view_inset_camera(window, 20, 4, 9);
    pack_open_close(2);

    auto px = [&](int x, int y) {
        uint16_t p;
        std::memcpy(&p, window + size_t(y) * PITCH + 2 * size_t(x), 2);
        return p;
    };
    const uint16_t background = uint16_t(inset_background_colour);
    int not_background = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            // Each rendered pixel is a 2x2 block.
            ASSERT_EQ(px(x, y), px(x & ~1, y & ~1)) << x << ", " << y;
            not_background += px(x, y) != background;
        }
    EXPECT_GT(not_background, 128 * 128 / 4);
    std::vector<uint16_t> picture(128 * 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            picture[size_t(y) * 128 + size_t(x)] = px(x, y);
    expect_golden_picture(picture, MD_SOURCE_DIR "/tests/cockpit/golden", "console_camera_demo", 128, 128);
    EXPECT_GT(model_instance_count, 0u);
    // Nothing outside the window was written.
    for (size_t i = 0; i < surface.size(); ++i) {
        const uint8_t* p = surface.data() + i;
        const bool inside = p >= window && size_t(p - window) / PITCH < 128 && size_t(p - window) % PITCH < 256;
        if (!inside) {
            ASSERT_EQ(surface[i], 0x5A) << "byte " << i;
        }
    }
}

} // namespace
