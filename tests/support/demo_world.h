// The demo pack's attract world as the renderer tests start it: level 1 in the front end, the
// software renderer set up (render_init also places the default cameras), view range 12. The
// pack is left open. Call through ASSERT_NO_FATAL_FAILURE; the caller links the pack, the
// simulation and the engine.
#pragma once
#include "core/core.h"
#include "pack/pack.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <gtest/gtest.h>

#include <cstdlib>

inline void demo_world_start()
{
    setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
    ASSERT_EQ(pack_open_close(1), 1);
    glide_active = false;
    display_is_565 = true;
    game_flags = GAME_FLAG_FRONT_END;
    current_level = 1;  // the attract world loads this level's terrain and places level 1's objects
    ASSERT_EQ(world_start(nullptr), 1);
    render_init_count = 0;
    ASSERT_EQ(render_init(), 1);
    view_range_set(12);
}
