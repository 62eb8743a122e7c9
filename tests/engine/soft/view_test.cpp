// The per-frame view entry: pixel modes and projection, angle wrap, frame clearing, the first
// set-up and the Glide branch.
#include "engine/soft/soft.h"

#include "pack/pack.h"
#include "sim/sim_step.h"
#include "system/errors.h"
#include "system/quit.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The tests drive view_render_frame and watch two kinds of output: the globals it leaves behind
// and these counters. They sit at namespace scope because the hook lambdas capture nothing; SetUp
// zeroes them, so each test counts from its own start.
int locks, glide_frames;

class ViewEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        locks = glide_frames = 0;
        error_codes_clear();
        sw_hooks = {};
        // Counts the request but hands back no frame memory, so the tests judge a frame by its
        // state and never by pixels.
        sw_hooks.lock = [] {
            ++locks;
            return static_cast<void*>(nullptr);
        };
        sw_hooks.glide_world = [] { ++glide_frames; };
        probe::display_full_res(1280);
        camera_mode = 0;
        view_range_set(10);
        // The pose is six floats, position in 0-2 and angles in 3-5. All zero puts the camera at
        // the origin, unrotated, whatever an earlier test wrote there.
        float* p = camera_record_pose(0);
        for (int i = 0; i < 6; ++i)
            p[i] = 0.0f;
    }
    void TearDown() override
    {
        // The hooks write to this file's counters, and the last test leaves an error code behind;
        // neither may leak into other tests.
        sw_hooks = {};
        error_codes_clear();
    }
};

TEST_F(ViewEntry, PixelModesSetTheViewAndProjection)
{
    struct Case {
        uint8_t low, light;
        uint32_t low_res, light_mode, half_rows, stride;
        float width, height, pitch, centre_x, centre_y, scale_x, scale_y;
    };
    // Light mode alone halves the height and doubles the row pitch, 1280 to 2560, so one view row
    // spans two frame rows. Low resolution halves the width too and fixes the geometry: its two
    // rows differ only in light_mode. The centre stays at half the width and a third of the
    // height, e.g. 240 / 3 = 80.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1200, 640, 480, 1280, 320, 160, 256, -256},
        {0, 1, 0, 1, 0, 2400, 640, 240, 2560, 320, 80, 256, -128},
        {1, 0, 1, 0, 1, 1200, 320, 240, 2560, 160, 80, 128, -128},
        {1, 1, 1, 1, 1, 1200, 320, 240, 2560, 160, 80, 128, -128},
        {2, 2, 0, 0, 0, 1200, 640, 480, 1280, 320, 160, 256, -256},  // on only when exactly 1
    };
    for (const Case& c : cases) {
        probe::display.low_res = c.low;
        probe::display.light_mode = c.light;
        view_render_frame(probe::display);
        SCOPED_TRACE(int(c.low) * 10 + c.light);
        EXPECT_EQ(render_low_res, c.low_res);
        EXPECT_EQ(render_light_mode, c.light_mode);
        EXPECT_EQ(render_half_rows, c.half_rows);
        EXPECT_EQ(span_row_stride, c.stride);
        EXPECT_EQ(view_width, c.width);
        EXPECT_EQ(view_height, c.height);
        EXPECT_EQ(frame_row_pitch, c.pitch);
        EXPECT_EQ(proj_centre_x, c.centre_x);
        EXPECT_EQ(proj_centre_y, c.centre_y);
        EXPECT_EQ(proj_scale_x, c.scale_x);
        EXPECT_EQ(proj_scale_y, c.scale_y);
        EXPECT_EQ(view_left, 0.0f);
        EXPECT_EQ(view_top, 0.0f);
        EXPECT_EQ(view_right, c.width);
        // The inclusive last column, 639 for a 640-wide view, next to the exclusive edge in
        // view_right.
        EXPECT_EQ(view_right_last, c.width - 1);
        EXPECT_EQ(view_bottom, c.height);
    }
    // One lock per case: every pixel mode draws exactly one software frame.
    EXPECT_EQ(locks, 5);
}

TEST_F(ViewEntry, CameraAnglesWrapOncePerFrame)
{
    const float two_pi = 6.2831855f;
    struct Case {
        float in, out;
    };
    // A full turn itself wraps to 0, so the upper bound is exclusive. Two turns plus 1 loses only
    // one turn and stays above the range at about 7.28: the wrap is a single step, not a loop. The
    // expected values repeat that float arithmetic, so exact comparison holds.
    const Case cases[] = {{two_pi, 0.0f}, {-0.5f, -0.5f + two_pi}, {2 * two_pi + 1.0f, 2 * two_pi + 1.0f - two_pi},
                          {1.0f, 1.0f}};
    for (const Case& c : cases) {
        float* p = camera_record_pose(0);
        p[3] = c.in;  // pitch
        p[4] = c.in;  // yaw
        p[5] = c.in;  // roll
        view_render_frame(probe::display);
        EXPECT_EQ(p[3], c.out) << c.in;
        EXPECT_EQ(p[4], c.out) << c.in;
        EXPECT_EQ(p[5], c.out) << c.in;
    }
}

TEST_F(ViewEntry, DirtyScreenClearsForAsManyFramesAsBuffers)
{
    probe::display.buffer_count = 3;
    probe::display.dirty = true;
    view_render_frame(probe::display);
    probe::display.dirty = false;
    // The dirty frame itself is the first of the three clears; with the flag down again, two more
    // follow and the fourth frame has none.
    std::vector<int> seen{frame_clear};
    for (int i = 0; i < 3; ++i) {
        view_render_frame(probe::display);
        seen.push_back(frame_clear);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 0}));
}

TEST_F(ViewEntry, PerFrameCountsAreEmptied)
{
    // Nonzero leftovers, as if from an earlier frame; they must be gone after one call or they
    // would carry over into the next frame.
    light_source_count = 7;
    model_instance_count = 9;
    layer_key_count = 3;
    sprite_record_count = 4;
    lamp_cone_glide_count = 2;
    view_render_frame(probe::display);
    EXPECT_EQ(light_source_count, 0u);
    EXPECT_EQ(model_instance_count, 0u);
    EXPECT_EQ(layer_key_count, 0u);
    EXPECT_EQ(sprite_record_count, 0u);
    EXPECT_EQ(lamp_cone_glide_count, 0u);
}

TEST_F(ViewEntry, GlideFrameKeepsThePixelModeAndDrawsNoSoftwareFrame)
{
    probe::display.low_res = 1;
    probe::display.light_mode = 1;
    // A software frame first, to latch low resolution and light mode at 1 with a 320x240 view. The
    // Glide frame then asks for 0 in both: the mode flags must stay, while the view and projection
    // go to full size.
    view_render_frame(probe::display);
    probe::display.glide = true;
    probe::display.low_res = 0;
    probe::display.light_mode = 0;
    probe::display.dirty = true;
    probe::display.buffer_count = 2;
    view_render_frame(probe::display);
    EXPECT_EQ(glide_frames, 1);
    // This lock belongs to the software frame above; the Glide frame adds none.
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(render_low_res, 1u);
    EXPECT_EQ(render_light_mode, 1u);
    EXPECT_EQ(span_row_stride, 1200u);
    EXPECT_EQ(view_width, 640.0f);
    EXPECT_EQ(view_height, 480.0f);
    EXPECT_EQ(proj_scale_y, -256.0f);
    EXPECT_EQ(frame_clear_countdown, 2u) << "a Glide frame does not count down";
    // The display record outlives the test, so the Glide switch is turned off by hand.
    probe::display.glide = false;
}

TEST_F(ViewEntry, FirstFrameRunsTheSetUpOnceAndReportsItsFailure)
{
    // Without a data pack the set-up cannot read its tables and fails.
    ASSERT_EQ(pack_file_size("armor.565"), 0u);
    // Zero makes the next frame count as the first, even if earlier tests already ran the set-up.
    render_init_count = 0;
    // The quit count is a running total, so the test compares the difference.
    const int quits = quit_request_count();
    view_render_frame(probe::display);
    view_render_frame(probe::display);
    EXPECT_EQ(render_init_count, 1) << "the set-up runs once";
    ASSERT_EQ(error_code_count(), 1);
    EXPECT_EQ(error_code_at(0), 10100);
    EXPECT_EQ(quit_request_count() - quits, 1);
    EXPECT_EQ(locks, 2) << "the frame is still drawn";
    // The quit message carries exit code 1: the program cannot run.
    EXPECT_EQ(quit_request_code(), 1);
}

} // namespace
