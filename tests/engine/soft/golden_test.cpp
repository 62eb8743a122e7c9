// Golden frames of the demo pack's world: terrain alone, terrain with models, models with effects
// (glows, smoke, bubbles, sparks, an explosion), in each pixel mode, compared exactly with the TGA files in golden/ (MD_GOLDEN_UPDATE=1 rewrites them).
#include "engine/soft/soft.h"

#include "pack/pack.h"
#include "shell/tga.h"
#include "tests/support/golden.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/pixel.h"
#include "tests/engine/soft/golden_scenes.h"
#include "tests/engine/soft/probe_world.h"

#include "tests/support/demo_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t PITCH = 1280;
std::vector<uint16_t> frame(PITCH / 2 * 480);

const std::string golden_dir = MD_SOURCE_DIR "/tests/engine/soft/golden";

// The attract world of the demo pack, its objects kept or removed, seen from a fixed camera.
class GoldenFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The renderer's set-up also places the default cameras: run it before posing one.
        ASSERT_NO_FATAL_FAILURE(demo_world_start());
        sw_hooks = {};
        sw_hooks.lock = [] { return static_cast<void*>(frame.data()); };
        sw_hooks.unlock = [] {};
        probe::display_full_res(PITCH);
        cockpit_kind = -1;
        probe::display.menu_visible = false;
        // Vertex lights persist from frame to frame: every test starts from none.
        std::memset(terrain_vertices, 0, sizeof terrain_vertices);
        camera_mode = 0;
        camera_table[0].terrain_kind = 0;
    }
    void TearDown() override
    {
        sw_hooks = {};
        pack_open_close(2);
    }

    static void camera_at_first_model(float back, float up)
    {
        ASSERT_NO_FATAL_FAILURE(golden_scene::camera_at_first_model(back, up));
    }

    // `depth` 16 reads the frame as 565, 15 as 555.
    static void expect_golden(const std::string& name, int32_t depth = 16)
    {
        expect_golden_tga(golden_tga(frame.data(), 640, 480, PITCH / 2, depth), golden_dir, name);
    }

    static void render()
    {
        std::fill(frame.begin(), frame.end(), 0);
        view_render_frame(probe::display);
    }
};

using golden_scene::EffectScene;

TEST_F(GoldenFrames, EffectsInEachPixelModeAndFormat)
{
    EffectScene scene;
    scene.place();
    struct Mode {
        uint8_t low, light;
        const char* name;
    };
    for (const bool is_565 : {true, false}) {
        display_is_565 = is_565;
        ASSERT_EQ(shade_tables_build(), 1);
        for (const Mode& m : {Mode{0, 0, "effects_1x1"}, Mode{0, 1, "effects_1x1_light"}, Mode{1, 0, "effects_2x2"},
                              Mode{1, 1, "effects_2x1"}}) {
            const std::string name = std::string(m.name) + (is_565 ? "" : "_555");
            SCOPED_TRACE(name);
            probe::display.low_res = m.low;
            probe::display.light_mode = m.light;
            render();
            // Every effect was made: four glows (the flare's among them), three flashes and the near
            // bubble as layers, the flare's framed sprite.
            EXPECT_GE(layer_key_count, 8u);
            EXPECT_EQ(md::span::framed_sprite_total, 1u);
            expect_golden(name, is_565 ? 16 : 15);
            if (is_565 && !m.low && !m.light)
                for (int k = 0; k < 6; ++k) {
                    float p[3];
                    scene.spark_at(k, p);
                    const float vx = p[0] - scene.cx, vy = p[1] - scene.cy, vz = p[2] - scene.cz;
                    const int x = int(vx * proj_scale_x / vz + proj_centre_x), y = int(vy * proj_scale_y / vz + proj_centre_y);
                    // One pixel of its own (shaded by its depth) on the open water.
                    const auto at = [&](int dx, int dy) { return frame[size_t(y + dy) * (PITCH / 2) + size_t(x + dx)]; };
                    EXPECT_NE(at(0, 0), at(0, -1)) << "spark " << k;
                    EXPECT_EQ(at(-1, 0), at(0, -1));
                    EXPECT_EQ(at(1, 0), at(0, -1));
                    EXPECT_EQ(at(0, 1), at(0, -1));
                }
        }
    }
    display_is_565 = true;
    ASSERT_EQ(shade_tables_build(), 1);
}

// Two lamps beside the camera whose beams cross ahead of it, a glow where they cross, over the
// terrain and the first model, at the shortest view range (the darkest water).
TEST_F(GoldenFrames, LampsCrossingAGlowInEachPixelMode)
{
    view_range_set(10);
    ASSERT_NO_FATAL_FAILURE(golden_scene::lamps_scene_place());
    struct Mode {
        uint8_t low, light;
        const char* name;
    };
    for (const Mode& m : {Mode{0, 0, "lamps_1x1"}, Mode{0, 1, "lamps_1x1_light"}, Mode{1, 0, "lamps_2x2"},
                          Mode{1, 1, "lamps_2x1"}}) {
        SCOPED_TRACE(m.name);
        probe::display.low_res = m.low;
        probe::display.light_mode = m.light;
        render();
        // Both cones became beam layers, and the glow a light map.
        EXPECT_GE(md::span::beam_layer_total, 40);
        EXPECT_GE(layer_key_count, 3u);
        expect_golden(m.name);
    }
}

TEST_F(GoldenFrames, TerrainOnly)
{
    object_count = 0;
    golden_scene::terrain_view();
    render();
    expect_golden("terrain_1x1");
}

TEST_F(GoldenFrames, TerrainAndModelsInEachPixelMode)
{
    camera_at_first_model(500.0f, 120.0f);
    struct Mode {
        uint8_t low, light;
        const char* name;
    };
    for (const Mode& m : {Mode{0, 0, "models_1x1"}, Mode{0, 1, "models_1x1_light"}, Mode{1, 0, "models_2x2"},
                          Mode{1, 1, "models_2x1"}}) {
        SCOPED_TRACE(m.name);
        probe::display.low_res = m.low;
        probe::display.light_mode = m.light;
        render();
        expect_golden(m.name);
    }
}

TEST_F(GoldenFrames, LowResolutionModesShareTheirUpperRows)
{
    camera_at_first_model(500.0f, 120.0f);
    probe::display.low_res = 1;
    render();
    const std::vector<uint16_t> two_by_two = frame;
    probe::display.light_mode = 1;
    render();
    for (int y = 0; y < 480; y += 2)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(frame[size_t(y) * 640 + size_t(x)], two_by_two[size_t(y) * 640 + size_t(x)]) << x << "," << y;
}

TEST_F(GoldenFrames, Rgb555FrameIsTheConvertedRgb565Frame)
{
    camera_at_first_model(500.0f, 120.0f);
    render();
    const std::vector<uint16_t> rgb565 = frame;
    display_is_565 = false;
    ASSERT_EQ(shade_tables_build(), 1);
    render();
    display_is_565 = true;
    ASSERT_EQ(shade_tables_build(), 1);
    size_t drawn = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        const uint16_t c = rgb565[i];
        const uint16_t want = uint16_t((c >> 11) << 10 | ((c >> 6) & 31) << 5 | (c & 31));
        ASSERT_EQ(frame[i], want) << i;
        drawn += c != rgb565[0];
    }
    EXPECT_GT(drawn, 10000u) << "the frame shows more than one colour";
}

} // namespace
