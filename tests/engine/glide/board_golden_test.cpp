// Golden frames of the demo pack's world drawn by the board renderer through our Glide library
// (its entries bound into glide_api in-process, as the game binds libglide2x.so): open water,
// terrain filling the view, and a busy scene with models, each read from the front buffer after
// the swap and compared exactly with golden/board_<scene>.tga (MD_GOLDEN_UPDATE=1 rewrites them).
// Then the switch back to software: a software golden frame is still drawn exactly.
#include "engine/glide/glide.h"
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
#include "pack/pack.h"
#include "platform/glide/glide2.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/pixel.h"
#include "tests/engine/soft/probe_world.h"
#include "tests/support/golden.h"

#include "tests/support/demo_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t PITCH = 1280;
std::vector<uint16_t> frame(PITCH / 2 * 480);

const std::string board_golden_dir = MD_SOURCE_DIR "/tests/engine/glide/golden";
const std::string soft_golden_dir = MD_SOURCE_DIR "/tests/engine/soft/golden";

// 565 of a colour word in the format the board is opened with (0xRRGGBBAA): the buffer clear's
// colour, undithered.
uint16_t rgb565_of(uint32_t rgba)
{
    return uint16_t((rgba >> 27) << 11 | ((rgba >> 18) & 63) << 5 | ((rgba >> 11) & 31));
}

// The attract world of the demo pack (level 1), set up as the software golden frames set it up.
class BoardGoldenFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(demo_world_start());
        sw_hooks = {};
        sw_hooks.lock = [] { return static_cast<void*>(frame.data()); };
        sw_hooks.unlock = [] {};
        probe::display_full_res(PITCH);
        cockpit_kind = -1;
        probe::display.menu_visible = false;
        view_settings();
        all_objects.assign(object_list, object_list + object_count);
    }
    void TearDown() override
    {
        board_mode_set(false);
        sw_hooks = {};
        pack_open_close(2);
    }

    // The scenes' view: range 12 (render_init sets 10), no vertex lights left from earlier
    // frames, camera 0.
    static void view_settings()
    {
        view_range_set(12);
        std::memset(terrain_vertices, 0, sizeof terrain_vertices);
        camera_mode = 0;
        camera_table[0].terrain_kind = 0;
    }

    // The shell's renderer toggle: the board opened (or closed), the textures loaded again for
    // the mode, the renderer set up again (which also places the default cameras).
    static void board_mode_set(bool board)
    {
        if (board == (glide_device_open != 0))
            return;
#define MD_BIND(name) glide_api.name = &::name;
        MD_GLIDE_EXPORTS(MD_BIND)
#undef MD_BIND
        sw_hooks.glide_world = glide_render_world;
        if (board) {
            board_found = true;
            glide_active = true;
            glide_open_close(1);
            ASSERT_TRUE(glide_device_open) << "our library did not open the board";
        } else {
            glide_open_close(2);
            glide_active = false;
        }
        ASSERT_EQ(effect_textures_load(), 1);
        display_is_565 = true;
        render_init_count = 0;
        ASSERT_EQ(render_init(), 1);
        // render_init sets view range 10: back to the scenes' 12. Nothing else is set again, so
        // whatever the other renderer left behind shows in the frames after the switch.
        view_range_set(12);
    }

    enum Scene { OPEN_WATER, TERRAIN, BUSY };

    // The scenes of the frame benchmark: looking up away from the ground with no objects; looking
    // down on the ground with no objects; 500 behind and 120 above the first model with all of
    // the level's objects.
    void scene_set(Scene s)
    {
        object_count = s == BUSY ? int32_t(all_objects.size()) : 0;
        std::copy(all_objects.begin(), all_objects.end(), object_list);
        float pose[6] = {0.0f, 1900.0f, -2000.0f, 1.2f, 0.6f, 0.0f};
        if (s == TERRAIN) {
            pose[1] = 1700.0f;
            pose[3] = -0.6f;
        } else if (s == BUSY) {
            bool found = false;
            for (int32_t i = 0; i < object_count && !found; ++i) {
                const game_object& o = objects[object_list[i]];
                if (!o.render_mesh)
                    continue;
                const float near_model[6] = {o.x, o.y + 120.0f, o.z - 500.0f, -0.1f, 0.0f, 0.0f};
                std::memcpy(pose, near_model, sizeof pose);
                found = true;
            }
            ASSERT_TRUE(found) << "the demo level has no object with a mesh";
        }
        std::memcpy(camera_record_pose(0), pose, sizeof pose);
    }

    // One board frame as the game draws it: the world into the back buffer, the swap, the new
    // front buffer read back, then the clear of the new back buffer. Returns the front buffer.
    static std::vector<uint16_t> board_frame(FxU32* triangles)
    {
        view_target target = probe::display;
        target.glide = true;
        target.pixels = nullptr;
        glide_api.grResetTriStats();
        view_render_frame(target);
        FxU32 drawn = 0;
        glide_api.grTriStats(nullptr, &drawn);
        *triangles = drawn;
        glide_api.grBufferSwap(1);
        std::vector<uint16_t> front(640 * 480);
        EXPECT_TRUE(glide_api.grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, PITCH, front.data()));
        glide_api.grBufferClear(background_colour, 0, 0xFFFF);
        return front;
    }

    static std::vector<uint16_t> back_buffer()
    {
        std::vector<uint16_t> back(640 * 480);
        EXPECT_TRUE(glide_api.grLfbReadRegion(GR_BUFFER_BACKBUFFER, 0, 0, 640, 480, PITCH, back.data()));
        return back;
    }

    static void soft_frame()
    {
        std::fill(frame.begin(), frame.end(), 0);
        view_render_frame(probe::display);
    }

    std::vector<int32_t> all_objects;
};

TEST_F(BoardGoldenFrames, SceneThroughOurLibraryMatchesItsGolden)
{
    board_mode_set(true);
    ASSERT_FALSE(HasFatalFailure());
    // The share of the picture left in the background colour: open water is nearly all of it,
    // the ground fills the whole terrain view, the busy view is water above the horizon.
    struct Case {
        Scene scene;
        const char* name;
        double background_min, background_max;
    };
    for (const Case& c : {Case{OPEN_WATER, "board_open_water", 0.99, 1.0}, Case{TERRAIN, "board_terrain", 0.0, 0.001},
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
    const float pose[6] = {0.0f, 1900.0f, -2000.0f, -0.35f, 0.6f, 0.0f};
    std::memcpy(camera_record_pose(0), pose, sizeof pose);
    soft_frame();
    // That golden belongs to the software golden test: compared here, never rewritten.
    if (std::getenv("MD_GOLDEN_UPDATE"))
        GTEST_SKIP() << "golden update run: the software golden is not compared";
    expect_golden_picture(frame, soft_golden_dir, "terrain_1x1");
}

} // namespace
