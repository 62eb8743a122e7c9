// The golden scenes of the demo pack's attract world (level 1), shared by the software and board
// golden frames and by the test that draws each scene with both renderers: where the camera
// stands and what is placed in front of it.
#pragma once
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace golden_scene {

inline void camera_pose(float x, float y, float z, float pitch, float yaw)
{
    const float pose[6] = {x, y, z, pitch, yaw, 0.0f};
    std::memcpy(camera_record_pose(0), pose, sizeof pose);
}

// The first object of the level that has a mesh, or -1.
inline int32_t first_model()
{
    for (int32_t i = 0; i < object_count; ++i)
        if (objects[object_list[i]].render_mesh)
            return object_list[i];
    return -1;
}

// The camera `back` units behind and `up` above the first model, looking along +z and slightly
// down (a negative pitch looks down). Call through ASSERT_NO_FATAL_FAILURE.
inline void camera_at_first_model(float back, float up)
{
    const int32_t m = first_model();
    ASSERT_GE(m, 0) << "the demo level has no object with a mesh";
    const game_object& o = objects[m];
    camera_pose(o.x, o.y + up, o.z - back, -0.1f, 0.0f);
}

// Looking down on the ground from high above the level's centre, no objects.
inline void terrain_view() { camera_pose(0.0f, 1900.0f, -2000.0f, -0.35f, 0.6f); }
// The board scenes: looking up away from the ground; looking down at the ground from 1700.
inline void open_water_view() { camera_pose(0.0f, 1900.0f, -2000.0f, 1.2f, 0.6f); }
inline void board_terrain_view() { camera_pose(0.0f, 1700.0f, -2000.0f, -0.6f, 0.6f); }

// The effects scene: the camera 500 behind and 120 above the first model, level; in front of it
// glows, an explosion flare with its framed sprite, smoke flashes, near and far bubbles and
// sparks, each given relative to the camera. Effect objects take the pool's last slots.
struct EffectScene {
    float cx = 0, cy = 0, cz = 0;  // the camera
    int32_t next_object = OBJECT_CAPACITY - 1;

    static constexpr uint16_t SPARK = 0xFFE0;  // yellow in 565

    void object(float dx, float dy, float dz, float a, float b, uint8_t class_code)
    {
        game_object& o = objects[next_object];
        std::memset(&o, 0, sizeof o);
        o.x = cx + dx, o.y = cy + dy, o.z = cz + dz;
        o.radius = 50;
        o.pitch = a, o.yaw = b;  // the glow's half sizes
        o.class_code = class_code;
        o.parent = -1;
        object_list[object_count++] = next_object--;
    }
    particle& add_particle(float dx, float dy, float dz, float size, uint8_t kind)
    {
        particle_list[particle_count] = particle_count;
        particle& q = particles[particle_count++];
        std::memset(&q, 0, sizeof q);
        q.x = cx + dx, q.y = cy + dy, q.z = cz + dz;
        q.size_a = q.size_b = size;
        q.kind = kind;
        return q;
    }

    // The glows, flare, flashes, bubbles and sparks; the sparks hold `spark_colour` (a particle
    // colour entry's bits: the software form is RGB565 in the low half).
    void place(uint32_t spark_colour = SPARK)
    {
        for (int32_t i = 0; i < object_count; ++i) {
            const game_object& o = objects[object_list[i]];
            if (!o.render_mesh)
                continue;
            cx = o.x, cy = o.y + 120.0f, cz = o.z - 500.0f;
            break;
        }
        camera_pose(cx, cy, cz, 0.0f, 0.0f);

        object(-220, 60, 420, 40, 40, 172);
        object(230, 90, 460, 30, 30, 172);
        // Glows only: a lit light object whitens the whole ground and the model here (see the
        // report of this test's set-up), so the lights stay off.
        object(40, -50, 360, 24, 16, 172);
        object(-110, -20, 380, 60, 60, 204);
        uint32_t glow_kind = 6;
        std::memcpy(&objects[next_object + 1].roll, &glow_kind, 4);
        objects[next_object + 1].serial = 1;

        particle_count = 0;
        for (int k = 0; k < 3; ++k) {
            particle& smoke = add_particle(110.0f + 30.0f * float(k), -10.0f + 15.0f * float(k), 320, 40, 207);
            smoke.life = 60 - 10 * k;
            const uint32_t block = uint32_t(2 + k);
            std::memcpy(&smoke.colour, &block, 4);
        }
        add_particle(30, -25, 150, 12, 201);  // near: a colour-mapped layer
        add_particle(-60, 40, 600, 10, 201);  // far: sprites
        add_particle(150, -60, 800, 14, 201);
        for (int k = 0; k < 6; ++k)
            std::memcpy(&add_particle(-150.0f + 60.0f * float(k), 120.0f, 400, 0, 205).colour, &spark_colour, 4);
    }

    // The world position of spark k.
    void spark_at(int k, float* p) const
    {
        p[0] = cx - 150.0f + 60.0f * float(k), p[1] = cy + 120.0f, p[2] = cz + 400.0f;
    }
};

// The lamps scene: the first model alone, two lamps beside the camera whose beams cross ahead of
// it and a glow where they cross (placed with the effects scene's camera).
inline void lamps_scene_place()
{
    const int32_t model = first_model();
    ASSERT_GE(model, 0);
    EffectScene scene;
    scene.place();
    object_list[0] = model;
    object_count = 1;
    particle_count = 0;
    scene.next_object = OBJECT_CAPACITY - 1;
    for (int k = 0; k < 2; ++k) {
        scene.object(k ? 90.0f : -90.0f, -30.0f, 40.0f, 0, 0, 202);
        game_object& lamp = objects[scene.next_object + 1];
        lamp.pitch = -0.12f;
        lamp.yaw = k ? -0.3f : 0.3f;
        lamp.radius = 1280.0f;
        lamp.light_switch = 1;
        lamp.light_radius = 260.0f;
    }
    scene.object(0, -80, 200, 30, 30, 172);
}

} // namespace golden_scene
