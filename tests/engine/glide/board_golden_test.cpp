// Golden frames of the demo pack's world drawn by the board renderer through our Glide library
// (its entries bound into glide_api in-process, as the game binds libglide2x.so): open water,
// terrain filling the view, and a busy scene with models, each read from the front buffer after
// the swap and compared exactly with golden/board_<scene>.tga (MD_GOLDEN_UPDATE=1 rewrites them).
// Then the switch back to software: a software golden frame is still drawn exactly.
#include "tests/engine/glide/board_world.h"
#include "tests/engine/soft/golden_scenes.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using board_world::PITCH;
using board_world::rgb565_of;

const std::string board_golden_dir = MD_SOURCE_DIR "/tests/engine/glide/golden";
const std::string soft_golden_dir = MD_SOURCE_DIR "/tests/engine/soft/golden";

// The attract world of the demo pack (level 1), set up as the software golden frames set it up.
class BoardGoldenFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(board_world::start());
        all_objects.assign(object_list, object_list + object_count);
    }
    void TearDown() override { board_world::finish(); }

    static void board_mode_set(bool board) { ASSERT_NO_FATAL_FAILURE(board_world::board_mode_set(board)); }

    enum Scene { OPEN_WATER, TERRAIN, BUSY };

    // The scenes of the frame benchmark: looking up away from the ground with no objects; looking
    // down on the ground with no objects; 500 behind and 120 above the first model with all of
    // the level's objects.
    void scene_set(Scene s)
    {
        object_count = s == BUSY ? int32_t(all_objects.size()) : 0;
        std::copy(all_objects.begin(), all_objects.end(), object_list);
        if (s == OPEN_WATER)
            golden_scene::open_water_view();
        else if (s == TERRAIN)
            golden_scene::board_terrain_view();
        else
            ASSERT_NO_FATAL_FAILURE(golden_scene::camera_at_first_model(500.0f, 120.0f));
    }

    // One board frame as the game draws it (board_world::board_frame), counting its triangles.
    static std::vector<uint16_t> board_frame(FxU32* triangles)
    {
        glide_api.grResetTriStats();
        FxU32 drawn = 0;
        std::vector<uint16_t> front = board_world::board_frame(nullptr, [&] { glide_api.grTriStats(nullptr, &drawn); });
        *triangles = drawn;
        return front;
    }

    static std::vector<uint16_t> back_buffer()
    {
        std::vector<uint16_t> back(640 * 480);
        EXPECT_TRUE(glide_api.grLfbReadRegion(GR_BUFFER_BACKBUFFER, 0, 0, 640, 480, PITCH, back.data()));
        return back;
    }

    std::vector<int32_t> all_objects;
};

TEST_F(BoardGoldenFrames, SceneThroughOurLibraryMatchesItsGolden)
{
    board_mode_set(true);
    ASSERT_FALSE(HasFatalFailure());
    // The share of the picture left in the background colour: open water is nearly all of it,
    // the busy view is water above the horizon. The ground fills the whole terrain view, but the
    // demo ground is of the water's hue: its darkest unlit texels, times the unlit corner colour,
    // come out in the water colour itself (about a quarter of the view; which pixels the ground
    // covers, the renderer agreement test checks).
    struct Case {
        Scene scene;
        const char* name;
        double background_min, background_max;
    };
    for (const Case& c : {Case{OPEN_WATER, "board_open_water", 0.99, 1.0}, Case{TERRAIN, "board_terrain", 0.0, 0.35},
                          Case{BUSY, "board_busy", 0.2, 0.5}}) {
        SCOPED_TRACE(c.name);
        scene_set(c.scene);
        FxU32 triangles = 0;
        const std::vector<uint16_t> front = board_frame(&triangles);
        expect_golden_picture(front, board_golden_dir, c.name);
        const uint16_t bg = rgb565_of(background_colour);
        const double share = double(std::count(front.begin(), front.end(), bg)) / double(front.size());
        EXPECT_GE(share, c.background_min);
        EXPECT_LE(share, c.background_max);
        if (c.scene != OPEN_WATER) {
            EXPECT_GT(triangles, 100u);
            // The ground's texture shows through its shading and the fog.
            EXPECT_GE(std::set<uint16_t>(front.begin(), front.end()).size(), 3u);
        }
        // The clear after the swap leaves the new back buffer in the background colour alone.
        const std::vector<uint16_t> back = back_buffer();
        for (size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(back[i], bg) << "back buffer pixel " << i;
    }
}

// The busy view with and without the level's objects: the models cover part of the same ground
// and water; the same frame drawn twice is the same picture.
TEST_F(BoardGoldenFrames, ModelsDrawnOverTheTerrainAndFramesRepeat)
{
    board_mode_set(true);
    ASSERT_FALSE(HasFatalFailure());
    scene_set(BUSY);
    FxU32 with_models = 0, again = 0, without = 0;
    const std::vector<uint16_t> busy = board_frame(&with_models);
    const std::vector<uint16_t> repeat = board_frame(&again);
    EXPECT_TRUE(busy == repeat);
    EXPECT_EQ(with_models, again);
    object_count = 0;
    const std::vector<uint16_t> bare = board_frame(&without);
    EXPECT_GT(with_models, without);
    size_t changed = 0;
    for (size_t i = 0; i < busy.size(); ++i)
        changed += busy[i] != bare[i];
    EXPECT_GT(changed, 1000u) << "the models cover part of the view";
    EXPECT_LT(changed, busy.size() / 2) << "the terrain stays where the models are not";
}

// Board on, a board frame, board off: the software terrain frame is still its golden exactly.
TEST_F(BoardGoldenFrames, SoftwareFrameExactAfterTheRoundTripThroughTheBoard)
{
    board_mode_set(true);
    ASSERT_FALSE(HasFatalFailure());
    scene_set(BUSY);
    FxU32 triangles = 0;
    board_frame(&triangles);
    EXPECT_GT(triangles, 100u);
    board_mode_set(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(glide_device_open, 0);

    // The software golden test's terrain scene.
    probe::display_full_res(PITCH);
    object_count = 0;
    golden_scene::terrain_view();
    board_world::soft_frame();
    // That golden belongs to the software golden test: compared here, never rewritten.
    if (std::getenv("MD_GOLDEN_UPDATE"))
        GTEST_SKIP() << "golden update run: the software golden is not compared";
    expect_golden_picture(board_world::soft_buffer(), soft_golden_dir, "terrain_1x1");
}

} // namespace
