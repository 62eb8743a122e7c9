// The demo pack's attract world drawn by either renderer, for the tests that set the two side
// by side: software frames into a memory frame, board frames through our Glide library bound
// in-process (its entries put into glide_api, as the game binds libglide2x.so), the renderer
// switched as the shell's toggle switches it.
#pragma once
#include "engine/glide/glide.h"
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
#include "pack/pack.h"
#include "platform/glide/glide2.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "tests/engine/soft/probe_world.h"
#include "tests/support/demo_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace board_world {

constexpr uint32_t PITCH = 1280;
// The view range the frames are drawn with (set again after every renderer set-up).
inline uint32_t view_range_cells = 12;

inline std::vector<uint16_t>& soft_buffer()
{
    static std::vector<uint16_t> frame(PITCH / 2 * 480);
    return frame;
}

// The demo world in software mode, the memory frame as the software view's surface, no cockpit
// and no menus, view range `view_range_cells`, camera 0. Call through ASSERT_NO_FATAL_FAILURE.
inline void start()
{
    ASSERT_NO_FATAL_FAILURE(demo_world_start());
    sw_hooks = {};
    sw_hooks.lock = [] { return static_cast<void*>(soft_buffer().data()); };
    sw_hooks.unlock = [] {};
    probe::display_full_res(PITCH);
    cockpit_kind = -1;
    probe::display.menu_visible = false;
    view_range_set(view_range_cells);
    std::memset(terrain_vertices, 0, sizeof terrain_vertices);
    camera_mode = 0;
    camera_table[0].terrain_kind = 0;
}

inline void bind_library()
{
#define MD_BIND(name) glide_api.name = &::name;
    MD_GLIDE_EXPORTS(MD_BIND)
#undef MD_BIND
}

// The shell's renderer toggle: the board opened (or closed), the textures loaded again for the
// mode, the renderer set up again (which also places the default cameras), the view range set.
inline void board_mode_set(bool board)
{
    if (board == (glide_device_open != 0))
        return;
    bind_library();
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
    view_range_set(view_range_cells);
}

inline void finish()
{
    board_mode_set(false);
    sw_hooks = {};
    pack_open_close(2);
}

// One software frame; returns the memory frame (rows of 640 pixels).
inline const std::vector<uint16_t>& soft_frame()
{
    std::vector<uint16_t>& f = soft_buffer();
    std::fill(f.begin(), f.end(), 0);
    view_render_frame(probe::display);
    return f;
}

// One board frame as the game draws it: the world into the back buffer (then `after_world`), the
// swap, the new front buffer read back (and, when asked, the depth buffer the frame left), then
// the clear of the new back buffer.
inline std::vector<uint16_t> board_frame(std::vector<uint16_t>* depth = nullptr,
                                         const std::function<void()>& after_world = nullptr)
{
    view_target target = probe::display;
    target.glide = true;
    target.pixels = nullptr;
    view_render_frame(target);
    if (after_world)
        after_world();
    glide_api.grBufferSwap(1);
    std::vector<uint16_t> front(640 * 480);
    EXPECT_TRUE(glide_api.grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, PITCH, front.data()));
    if (depth) {
        depth->assign(640 * 480, 0);
        EXPECT_TRUE(glide_api.grLfbReadRegion(GR_BUFFER_AUXBUFFER, 0, 0, 640, 480, PITCH, depth->data()));
    }
    glide_api.grBufferClear(background_colour, 0, 0xFFFF);
    return front;
}

// 565 of a colour word in the board's format (0xRRGGBBAA).
inline uint16_t rgb565_of(uint32_t rgba)
{
    return uint16_t((rgba >> 27) << 11 | ((rgba >> 18) & 63) << 5 | ((rgba >> 11) & 31));
}

// The camera pose (x, y, z, pitch, yaw, roll) of camera record 0.
inline void camera_set(float x, float y, float z, float pitch, float yaw, float roll = 0.0f)
{
    const float pose[6] = {x, y, z, pitch, yaw, roll};
    std::memcpy(camera_record_pose(0), pose, sizeof pose);
}

} // namespace board_world
