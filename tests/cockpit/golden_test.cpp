// The cockpit of each kind drawn over a fixed picture, with the first mission's world (the player's
// vehicle and its state) behind the instruments, in both pixel formats, compared exactly with TGA pictures in golden/ (MD_GOLDEN_UPDATE=1 rewrites them; a
// differing picture is written beside the test binary).
#include "cockpit/cockpit.h"
#include "cockpit/displays.h"
#include "cockpit/messages.h"
#include "pack/pack.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct CockpitGolden : ::testing::TestWithParam<const char*> {
    temp_dir config;

    void SetUp() override
    {
        setenv("MURKDEPTH_PIXEL_FORMAT", GetParam(), 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        plat_clock_use_fake(true);
        plat_clock_set(300000);
        camera_keys_source_set([](camera_keys* k) { *k = {}; });
        ASSERT_EQ(pack_open_close(1), 1);
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        game_flags = 0;
        player_side = 1;
        current_mission = 1;
        current_level = 3;
        ASSERT_EQ(world_start(nullptr), 1);
        ASSERT_GE(player_object, 0);
        // The map console draws through the shading tables, as the renderer's set-up leaves them.
        ASSERT_EQ(shade_tables_build(), 1);
        // The cockpit's state as a fresh run has it (lamps, messages, warnings).
        cockpit_reset();
        message_log_reset();
        display_state = {};
    }
    void TearDown() override
    {
        cockpit(2);
        video_startup_shutdown(2);
        game_window(2);
        render_assets_load(2);
        pack_open_close(2);
        camera_keys_source_set(nullptr);
        plat_clock_use_fake(false);
        unsetenv("MURKDEPTH_PIXEL_FORMAT");
    }

    // A fixed picture in place of the 3-D view (the renderer has goldens of its own), then the
    // cockpit of `kind` over it, redrawn whole.
    std::vector<uint16_t> draw(int32_t kind)
    {
        cockpit_kind = kind;
        if (uint8_t* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW))) {
            for (int y = 0; y < 480; ++y)
                for (int x = 0; x < 640; ++x) {
                    const uint16_t v = display_is_565 ? uint16_t((y / 16) << 11 | (x / 10) << 5 | 12)
                                                      : uint16_t((y / 16) << 10 | (x / 20) << 5 | 12);
                    std::memcpy(p + size_t(y) * screen_pitch + size_t(x) * 2, &v, 2);
                }
            screen_unlock(SURFACE_DRAW);
        }
        cockpit_kind = kind;  // the frame may have set it from the camera
        screen_dirty = true;
        EXPECT_EQ(cockpit(0), 1);
        std::vector<uint16_t> out(640 * 480);
        const uint8_t* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
        for (int y = 0; y < 480 && p; ++y)
            std::memcpy(&out[size_t(y) * 640], p + size_t(y) * screen_pitch, 1280);
        screen_unlock(SURFACE_DRAW);
        return out;
    }

    void expect_golden(const std::vector<uint16_t>& picture, const std::string& name)
    {
        expect_golden_picture(picture, MD_SOURCE_DIR "/tests/cockpit/golden", name);
    }

    // An RGB565 colour in the display's format.
    static uint16_t in_format(uint16_t c565)
    {
        return display_is_565 ? c565 : uint16_t((c565 >> 1 & 0x7FE0) | (c565 & 0x1F));
    }

    // The cockpit without panels, from the watched vehicle's state and the layout: a 12-segment bar
    // for energy (x 66), speed (x 86) and damage (x 106) whose segment k sits in rows 411 + 4k on
    // and is lit from 12 - value x 12 / max on, its colour by row (normal above row 431, amber above
    // 447, warning below; speed the other way round), and the scale's ticks at x 82, 102 and 122.
    void expect_bars(const std::vector<uint16_t>& picture)
    {
        const uint16_t normal = in_format(0x8772), amber = in_format(0xBF28), warning = in_format(0xE2C8);
        auto at = [&](int x, int y) { return picture[size_t(y) * 640 + size_t(x)]; };
        for (int x : {82, 102, 122}) {
            for (int y : {411, 457}) {
                EXPECT_EQ(at(x, y), normal) << x << "," << y;
                EXPECT_EQ(at(x + 1, y), normal) << x + 1 << "," << y;
            }
            for (int y : {421, 433, 445})
                EXPECT_EQ(at(x, y), normal) << x << "," << y;
        }
        ASSERT_GE(view_object, 0);
        const game_object& o = objects[view_object];
        const vehicle_state& v = vehicles[o.record];
        const object_class& c = object_class_table[o.subtype];
        ASSERT_GT(c.max_energy, 0);
        ASSERT_GT(c.max_armor, 0);
        ASSERT_EQ(v.speed, 0.0f);
        struct bar {
            int x;
            int64_t value, max;
            bool level;  // normal at the top
        };
        for (const bar& b : {bar{66, v.energy, c.max_energy, true}, bar{106, v.armor, c.max_armor, true},
                             bar{86, 0, 1, false}}) {
            const int64_t lit_from = 12 - b.value * 12 / b.max;
            for (int k = 0; k < 12; ++k) {
                const int row = 411 + 4 * k;
                const uint16_t want = row < 431 ? (b.level ? normal : warning) : row < 447 ? amber
                                                                                            : (b.level ? warning : normal);
                // Pixels of the segment's colour in its band of four rows.
                int lit = 0;
                for (int y = row; y < row + 4; ++y)
                    for (int x = b.x; x < b.x + 16; ++x)
                        lit += at(x, y) == want;
                SCOPED_TRACE(::testing::Message() << "bar at x " << b.x << ", segment " << k);
                if (k >= lit_from)
                    EXPECT_GT(lit, 0);
                else
                    EXPECT_EQ(lit, 0);
            }
        }
    }
};

// Besides the stored pictures, the cockpit without panels is checked against the vehicle's values.
// The panel pictures of kinds 1 to 3 are the pack's images blitted whole: for them the stored
// pictures only pin the drawing (the meters' split and the panels' redraw are checked in
// displays_test and frame_test).
TEST_P(CockpitGolden, EachKindOverTheWorld)
{
    ASSERT_EQ(cockpit(1), 1);
    for (int32_t kind : {1, 2, 3, 0}) {
        const std::vector<uint16_t> picture = draw(kind);
        expect_golden(picture, "kind" + std::to_string(kind) + "_" + GetParam());
        if (kind == 0)
            expect_bars(picture);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CockpitGolden, ::testing::Values("565", "555"));

} // namespace
