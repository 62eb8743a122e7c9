// Per-frame entry of the 3-D view: renderer set-up on first use, pixel mode and projection,
// camera angle wrap, per-frame list resets, visible cells and terrain window, then one world frame.
#include "engine/soft/soft.h"

#include "sim/sim_step.h"
#include "system/errors.h"
#include "system/quit.h"

// Counts the non-glide frames that still have to set frame_clear. A dirty target reloads it with
// its buffer count.
uint32_t frame_clear_countdown;
uint8_t frame_clear;
uint32_t render_low_res;
uint32_t render_light_mode;
uint8_t render_half_rows;
uint32_t span_row_stride = 1200;
float frame_row_pitch;
float view_width, view_height;
float view_right_last;

view_hooks sw_hooks;
view_target view_frame;

// layer_key_count and sprite_record_count name the shared effect record counters (soft.h).
uint32_t lamp_cone_glide_count;

namespace {

constexpr float TWO_PI = 6.2831855f;

// Shifts by at most one turn, so only angles from -2 pi up to 4 pi end in range; NaN passes
// through unchanged.
void angle_wrap_once(float& a)
{
    if (a >= TWO_PI)
        a -= TWO_PI;
    if (a < 0.0f)
        a += TWO_PI;
}

} // namespace

void sw_error_quit(int code, int exit_code)
{
    error_code_add(code);
    post_quit(exit_code);
}

void view_render_frame(const view_target& target)
{
    view_frame = target;
    // The count is forced to 1 even when render_init fails, so set-up is not tried again on the
    // next call. After a failure the frame still runs on, since the quit is only posted.
    if (render_init_count == 0) {
        const int ok = render_init();
        if (render_init_count == 0)
            render_init_count = 1;
        // Exit code 1, not the quit message's 0: the program ends because it cannot run.
        if (!ok)
            sw_error_quit(ERROR_SHADE_SETUP, 1);
    }

    if (target.dirty)
        frame_clear_countdown = uint32_t(target.buffer_count);
    const bool glide = target.glide;
    if (!glide) {
        // With a buffer count of 2, this frame and the next set the flag and the third drops it.
        if (frame_clear_countdown > 0) {
            --frame_clear_countdown;
            frame_clear = 1;
        } else {
            frame_clear = 0;
        }
    }

    view_width = target.width;
    view_height = target.height;
    if (!glide) {
        const bool low = target.low_res == 1;
        const bool light = target.light_mode == 1;
        render_low_res = low;
        render_light_mode = light;
        render_half_rows = low;
        if (low)
            view_width = view_width * 0.5f;
        // Half the height goes with twice the row pitch below, so the rows still span the whole
        // target.
        if (low || light)
            view_height = view_height * 0.5f;
        span_row_stride = !low && light ? 2400 : 1200;
        frame_row_pitch = low || light ? 2.0f * target.pitch : target.pitch;
    }

    view_left = 0.0f;
    view_top = 0.0f;
    proj_centre_x = view_width * 0.5f + view_left;
    // The centre sits a sixth of the height above the middle: 240 - 80 = 160 for 480 rows.
    proj_centre_y = (view_height * 0.5f + view_top) - 80.0f * (1.0f / 480.0f) * view_height;
    view_right = view_width + view_left;
    view_right_last = view_right - 1.0f;
    view_bottom = view_height + view_top;
    proj_scale_x = view_width * (1.0f / 640.0f) * 256.0f;
    proj_scale_y = view_height * (-1.0f / 480.0f) * 256.0f;

    const int camera = int(int8_t(camera_mode));
    // visible_cells_build picks rows or columns by comparing yaw with fixed bounds within one
    // turn, so wrapping must come first.
    if (float* pose = camera_record_pose(camera)) {
        angle_wrap_once(pose[5]);
        angle_wrap_once(pose[3]);
        angle_wrap_once(pose[4]);
    }

    // Reset before the pose check, so a frame without a camera leaves these counts at zero.
    light_source_count = 0;
    lamp_cone_glide_count = 0;
    model_instance_count = 0;
    layer_key_count = 0;
    sprite_record_count = 0;

    if (!camera_record_pose(camera))
        return;
    visible_cells_build(camera);
    terrain_window_update(camera);

    if (glide) {
        if (sw_hooks.glide_world)
            sw_hooks.glide_world();
    } else {
        sw_render_world();
    }
}
