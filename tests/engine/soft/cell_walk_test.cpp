#include "tests/engine/soft/model_mesh.h"
#include "tests/engine/soft/terrain_scene.h"

#include "sim/sim_step.h"
#include "system/errors.h"
#include "system/quit.h"

#include <gtest/gtest.h>

namespace {

using namespace terrain_scene;

constexpr uint16_t LAYER_COLOUR[3] = {0x0001, 0x0002, 0x0003};
constexpr uint16_t MODEL_COLOUR = 0x0004;
constexpr int MODEL_CLASS = 7, MODEL_SLOT = SOFT_SLOT_FIRST + 20;
// Cell B: the window cell right of the quad's cell, with no terrain of its own.
constexpr uint32_t CELL_B = CELL + 1;
constexpr int FIRST_COLUMN = 100, FIRST_ROW = 100;

// Screen points: inside the quad only, the quad and the model triangle, the model only.
constexpr int QUAD_X = 110, QUAD_Y = 210;
constexpr int BOTH_X = 125, BOTH_Y = 245;
constexpr int MODEL_X = 170, MODEL_Y = 245;

uint16_t model_texels[64 * 64];
std::vector<uint8_t> mesh;

uint8_t* map_entry(uint32_t cell)
{
    return terrain_cell(FIRST_COLUMN + int(cell % W), 255 - (FIRST_ROW + int(cell / W)));
}

void set_textures(uint32_t cell, uint8_t t1, uint8_t t2, uint8_t t3)
{
    uint8_t* e = map_entry(cell);
    e[3] = t1;
    e[4] = t2;
    e[5] = t3;
}

void set_flag(uint32_t cell, bool on)
{
    uint8_t* e = map_entry(cell);
    e[7] = on ? TERRAIN_LAYER_ORDER_FLAG : 0;
}

void walk(std::initializer_list<uint32_t> cells)
{
    visible_cell_count = 0;
    for (uint32_t c : cells)
        visible_cells[visible_cell_count++] = c;
    sw_draw_visible_cells();
}

class CellWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_up();
        for (int i = 0; i < 3; ++i)
            make_texture(i, LAYER_COLOUR[i]);
        std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
        window_first_column = FIRST_COLUMN;
        window_first_row = FIRST_ROW;
        set_textures(CELL, 1, 2, 3);
        set_textures(CELL_B, TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT);
        // The three layers over the same quad, each facing the camera through its own table.
        for (int layer = 0; layer < 3; ++layer)
            place_quad(layer, 100.0f, 200.0f, 64.0f, layer == 1);

        camera_mode = 0;
        camera_table[0] = camera_record{};

        // One model triangle at depth 32 over the quad's lower left and beyond its right side.
        for (uint16_t& t : model_texels)
            t = MODEL_COLOUR;
        texture_slot_address[MODEL_SLOT] = reinterpret_cast<uintptr_t>(model_texels);
        texture_slot_size[MODEL_SLOT] = SIZE_64;
        texture_slot_bytes[MODEL_SLOT] = sizeof model_texels;
        class_first_slot_soft[MODEL_CLASS] = uint8_t(MODEL_SLOT - SOFT_SLOT_FIRST);
        auto local = [](float sx, float sy) {
            return std::vector<float>{(sx - 320.0f) / 8.0f, (160.0f - sy) / 8.0f, 0.0f};
        };
        std::vector<float> xyz;
        for (auto p : {local(120, 250), local(180, 250), local(120, 190)})
            xyz.insert(xyz.end(), p.begin(), p.end());
        mesh = build_mesh(xyz, {test_polygon{0, {0x80, 0x80, 0x80}, {0, 1, 2}, {{0, 0}, {1, 0}, {0, 1}}}});
        model_instance_count = 1;
        model_instances[0] = model_instance{};
        model_instances[0].z = 32.0f;
        model_instances[0].mesh = mesh.data();
        model_instances[0].class_code = MODEL_CLASS;
        light_source_count = 0;
        item_write_index = 0;
        std::memset(cell_heads, 0, sizeof cell_heads);

        error_codes_clear();
    }
    void TearDown() override { error_codes_clear(); }
};

struct order_case {
    const char* name;
    uint8_t kind;
    uint8_t textures[3];
    bool flag_on_first, flag_on_second;
    uint16_t want; // quad pixel
};

// The quad's cell is walked second, after cell B; the first cell's flag decides.
TEST_F(CellWalk, LayerOrderFollowsTheCameraAndTheFirstCellsFlag)
{
    constexpr uint8_t NO = TERRAIN_LAYER_ABSENT;
    const order_case cases[] = {
        {"below layer 3: layer 1 first", 0, {1, 2, 3}, false, false, LAYER_COLOUR[0]},
        {"flag alone changes nothing", 0, {1, 2, 3}, true, false, LAYER_COLOUR[0]},
        {"above layer 3: layer 3 first", 4, {1, 2, 3}, false, false, LAYER_COLOUR[2]},
        {"then layer 2", 4, {1, 2, NO}, false, false, LAYER_COLOUR[1]},
        {"then layer 1", 4, {1, NO, NO}, false, false, LAYER_COLOUR[0]},
        {"flagged first cell: no layer 1", 4, {1, NO, NO}, true, false, SENTINEL},
        {"flagged first cell: layer 2 still", 4, {1, 2, NO}, true, false, LAYER_COLOUR[1]},
        {"only the first cell's flag counts", 4, {1, NO, NO}, false, true, LAYER_COLOUR[0]},
        {"kind 3 is not above", 3, {1, 2, 3}, true, false, LAYER_COLOUR[0]},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_frame();
        camera_table[0].terrain_kind = c.kind;
        set_textures(CELL, c.textures[0], c.textures[1], c.textures[2]);
        set_flag(CELL_B, c.flag_on_first);
        set_flag(CELL, c.flag_on_second);
        walk({CELL_B, CELL});
        EXPECT_EQ(at(QUAD_X, QUAD_Y), c.want);
        EXPECT_EQ(at(160, 210), c.want);
    }
}

TEST_F(CellWalk, TextureBytesOutsideTheGroundTilesSkipTheirLayer)
{
    texture_slot_bytes[4] = 0; // slot 4: nothing loaded
    const uint8_t bad[] = {TERRAIN_LAYER_ABSENT, GROUND_TILE_COUNT, 200, 4};
    for (uint8_t t : bad) {
        SCOPED_TRACE(int(t));
        clear_frame();
        set_textures(CELL, t, t, 3);
        walk({CELL});
        EXPECT_EQ(at(QUAD_X, QUAD_Y), LAYER_COLOUR[2]);
        clear_frame();
        set_textures(CELL, t, t, t);
        walk({CELL});
        EXPECT_EQ(at(QUAD_X, QUAD_Y), SENTINEL);
    }
}

TEST_F(CellWalk, CellWithoutLayersDrawsOnlyItsItems)
{
    set_textures(CELL, TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT, TERRAIN_LAYER_ABSENT);
    ASSERT_TRUE(cell_item_add(CELL, 0x8001)); // a sprite: not entered by this walk
    ASSERT_TRUE(cell_item_add(CELL, 0));
    walk({CELL});
    EXPECT_EQ(at(BOTH_X, BOTH_Y), MODEL_COLOUR);
    EXPECT_EQ(at(MODEL_X, MODEL_Y), MODEL_COLOUR);
    EXPECT_EQ(at(QUAD_X, QUAD_Y), SENTINEL);
    EXPECT_TRUE(model_instances[0].flags & INSTANCE_WALKED);
}

// Cells come nearest first and solid terrain hides what follows it: a model listed in the quad's
// cell is drawn before that cell's terrain and stays in front of it; listed only in a later cell
// it is hidden where the quad is; already walked, it is not drawn again.
TEST_F(CellWalk, ModelIsDrawnOnceInTheFirstCellThatListsIt)
{
    struct model_case {
        const char* name;
        bool in_quad_cell, in_later_cell, walked_before;
        uint16_t both, model_only;
    };
    const model_case cases[] = {
        {"in both cells", true, true, false, MODEL_COLOUR, MODEL_COLOUR},
        {"in the quad's cell", true, false, false, MODEL_COLOUR, MODEL_COLOUR},
        {"in the later cell only", false, true, false, LAYER_COLOUR[0], MODEL_COLOUR},
        {"already walked", true, true, true, LAYER_COLOUR[0], SENTINEL},
    };
    for (const model_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_frame();
        item_write_index = 0;
        std::memset(cell_heads, 0, sizeof cell_heads);
        model_instances[0].flags = c.walked_before ? INSTANCE_WALKED : 0;
        if (c.in_quad_cell)
            cell_item_add(CELL, 0);
        if (c.in_later_cell)
            cell_item_add(CELL_B, 0);
        walk({CELL, CELL_B});
        EXPECT_EQ(at(BOTH_X, BOTH_Y), c.both);
        EXPECT_EQ(at(MODEL_X, MODEL_Y), c.model_only);
        EXPECT_EQ(at(QUAD_X, QUAD_Y), LAYER_COLOUR[0]);
        EXPECT_TRUE(model_instances[0].flags & INSTANCE_WALKED);
    }
}

TEST_F(CellWalk, CellBeyondTheWindowIsReportedAndSkipped)
{
    // The code goes to the game's error list and the game is asked to quit.
    const int quits = quit_request_count();
    walk({W * W, CELL});
    ASSERT_EQ(error_code_count(), 1);
    EXPECT_EQ(error_code_at(0), 10200);
    EXPECT_EQ(quit_request_count() - quits, 1);
    EXPECT_EQ(at(QUAD_X, QUAD_Y), LAYER_COLOUR[0]);

    error_codes_clear();
    clear_frame();
    walk({CELL, 0xFFFFFFFFu});
    EXPECT_EQ(error_code_count(), 1);
    EXPECT_EQ(error_code_at(0), 10200);
    EXPECT_EQ(at(QUAD_X, QUAD_Y), LAYER_COLOUR[0]);
    error_codes_clear();
}

// Items of instances the scene pass did not make are ignored.
TEST_F(CellWalk, ItemsNamingNoInstanceAreIgnored)
{
    model_instance_count = 0;
    ASSERT_TRUE(cell_item_add(CELL, 0));
    ASSERT_TRUE(cell_item_add(CELL, 0x7FFF));
    walk({CELL});
    EXPECT_EQ(at(MODEL_X, MODEL_Y), SENTINEL);
    EXPECT_EQ(at(QUAD_X, QUAD_Y), LAYER_COLOUR[0]);
}

} // namespace
