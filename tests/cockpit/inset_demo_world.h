// The demo pack's attract world for the console camera view tests.
#pragma once
#include "sim/sim.h"
#include "tests/support/demo_world.h"

#include <gtest/gtest.h>

// Level 1 in the front end, the renderer started with view range 12, and camera record 9 behind
// the world's first model (60 up, 400 back, slightly down). The pack is left open. Call through
// ASSERT_NO_FATAL_FAILURE.
inline void inset_demo_world_start()
{
    ASSERT_NO_FATAL_FAILURE(demo_world_start());
    const game_object* model = nullptr;
    for (int32_t i = 0; i < object_count && !model; ++i)
        if (objects[object_list[i]].render_mesh)
            model = &objects[object_list[i]];
    ASSERT_NE(model, nullptr);
    camera_table[9] = camera_record{};
    camera_table[9].x = model->x;
    camera_table[9].y = model->y + 60.0f;
    camera_table[9].z = model->z - 400.0f;
    camera_table[9].pitch = 6.2f;
}
