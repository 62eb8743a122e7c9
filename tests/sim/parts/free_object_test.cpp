// Items as loose bodies in the water (sinking, drag, terrain bounce, contact spin, bubbles, turn,
// world edge) and the tumbling pieces kept out of the terrain.
#include "../sim_fixture.h"
#include "sim/contact.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float FLOOR = 320.0f; // layer-1 height byte 10

void set_floor(int c, int r, int h)
{
    uint8_t* cell = terrain_cell(c, r);
    cell[0] = uint8_t(h), cell[1] = 0, cell[2] = 0;
    cell[3] = 5, cell[4] = TERRAIN_LAYER_ABSENT, cell[5] = TERRAIN_LAYER_ABSENT;
}

class FreeObjects : public SimTest {
protected:
    int32_t item = -1;
    void SetUp() override
    {
        SimTest::SetUp();
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 256; ++c)
                set_floor(c, r, 10);
        // The fixture hull: a box of half sizes 30, 15, 60 (radius 78.7).
        item = spawn(101, 100, 5000, -100, 0, 50);
    }
    game_object& o() { return objects[item]; }
    float lowest()
    {
        int32_t n;
        float v[HULL_VERTEX_MAX * 3];
        object_hull_world(item, &n, v);
        float m = 1e30f;
        for (int i = 0; i < n; ++i)
            m = std::min(m, o().y + v[3 * i + 1]);
        return m;
    }
};

} // namespace

TEST_F(FreeObjects, SpentItemIsDestroyedUnmoved)
{
    for (int32_t life : {0, -3}) {
        o().life = life;
        o().vx = 5;
        EXPECT_EQ(free_object_update(item), 1);
        EXPECT_EQ(o().x, 100.0f);
        EXPECT_EQ(o().vx, 5.0f);
    }
    o().life = 1;
    EXPECT_EQ(free_object_update(item), 0);
}

TEST_F(FreeObjects, SinksAndIsSlowedInOpenWater)
{
    game_object& ob = o();
    ob.vx = 10, ob.vz = -5;
    EXPECT_EQ(free_object_update(item), 0);
    const float vy = (0.0f - 0.001f * ob.radius) * 0.98f;
    EXPECT_EQ(ob.vx, 9.8f);
    EXPECT_EQ(ob.vy, vy);
    EXPECT_EQ(ob.y, 5000.0f + vy);
    EXPECT_EQ(ob.x, 109.8f);
    EXPECT_EQ(particle_count, 0);
}

TEST_F(FreeObjects, RestingItemIsPushedOutWithoutBubbles)
{
    // Bottom face 4 deep, no velocity: the four bottom vertices push 2, 1, 0.5 and 0.25; only the
    // first one bounces the sinking speed (restitution 0.1).
    game_object& ob = o();
    ob.y = FLOOR + 15.0f - 4.0f;
    EXPECT_EQ(free_object_update(item), 0);
    const float vy = (0.0f - 0.001f * ob.radius) * 0.98f;
    EXPECT_NEAR(ob.vy, -0.1f * vy, 1e-6f);
    EXPECT_NEAR(ob.y, FLOOR + 15.0f - 4.0f + 3.75f - 0.1f * vy, 1e-4f);
    EXPECT_EQ(particle_count, 0);
    EXPECT_LT(std::fabs(ob.spin_pitch) + std::fabs(ob.spin_yaw) + std::fabs(ob.spin_roll), 1e-4f);
}

TEST_F(FreeObjects, BubbleOnlyAboveHalfASpeedUnit)
{
    struct row {
        float vy;
        int bubbles;
    };
    // Bounce speeds: about 0.41 and 2.2 at the first bottom vertex (the others then move away).
    const row rows[] = {{-0.3f, 0}, {-2.0f, 1}};
    for (const row& k : rows) {
        SCOPED_TRACE(k.vy);
        particle_count = 0;
        game_object& ob = o();
        ob.x = 100, ob.z = -100, ob.y = FLOOR + 15.0f - 1.0f;
        ob.pitch = ob.yaw = ob.roll = 0;
        ob.vx = ob.vz = 0, ob.vy = k.vy;
        ob.spin_pitch = ob.spin_yaw = ob.spin_roll = 0;
        const uint32_t seed2 = rand_seed2;
        free_object_update(item);
        EXPECT_EQ(particle_count, k.bubbles);
        EXPECT_EQ(rand_seed2 != seed2, k.bubbles > 0) << "stream 2 draws only for a bubble";
        EXPECT_GT(ob.vy, 0.0f) << "bounced";
        // Vertex 0 sits at (-30, -15, -60): the upward impulse there turns the pitch and roll.
        EXPECT_NE(ob.spin_pitch, 0.0f);
        EXPECT_NE(ob.spin_roll, 0.0f);
        if (k.bubbles) {
            const particle& b = particles[particle_list[0]];
            EXPECT_EQ(b.kind, 201);
            EXPECT_GE(b.life, 20);
            EXPECT_LT(b.life, 320);
            EXPECT_GE(b.size_a, 2.0f);
            EXPECT_LT(b.size_a, 6.0f);
        }
    }
}

TEST_F(FreeObjects, TurnIntegration)
{
    // Spins decay by 0.98 before they turn the axes; a roll spin turns the roll the other way.
    struct row {
        float sp, sy, sr;
        float pitch, yaw, roll;
    };
    const row rows[] = {
        {0.1f, 0, 0, 0.098f, 0, 0},
        {0, 0.1f, 0, 0, 0.098f, 0},
        {0, 0, 0.1f, 0, 0, -0.098f},
        {0, 3.1f, 0, 0, 3.038f, 0},
    };
    for (const row& k : rows) {
        game_object& ob = o();
        ob.y = 5000, ob.vx = ob.vy = ob.vz = 0;
        ob.pitch = ob.yaw = ob.roll = 0;
        ob.spin_pitch = k.sp, ob.spin_yaw = k.sy, ob.spin_roll = k.sr;
        free_object_update(item);
        EXPECT_NEAR(ob.pitch, k.pitch, 1e-5f);
        EXPECT_NEAR(ob.yaw, k.yaw, 1e-5f);
        EXPECT_NEAR(ob.roll, k.roll, 1e-5f);
        EXPECT_NEAR(ob.spin_yaw, k.sy * 0.98f, 1e-7f);
    }
    // A second tick past pi wraps the yaw.
    game_object& ob = o();
    ob.yaw = 3.0f, ob.spin_yaw = 0.5f, ob.spin_pitch = ob.spin_roll = 0, ob.pitch = ob.roll = 0;
    free_object_update(item);
    EXPECT_NEAR(ob.yaw, 3.0f + 0.49f - 2 * 3.14159265f, 1e-4f);
}

TEST_F(FreeObjects, WorldEdgePushesBack)
{
    struct row {
        float x, z;
        float dvx, dvz; // added per tick
    };
    const row rows[] = {
        {38500, 0, -3, 0}, {-38500, 0, 3, 0}, {0, 38500, 0, -3}, {0, -38500, 0, 3},
        {38400, -38400, 0, 0}, {38500, 38500, -3, -3},
    };
    for (const row& k : rows) {
        SCOPED_TRACE(testing::Message() << k.x << "," << k.z);
        game_object& ob = o();
        ob.x = k.x, ob.z = k.z, ob.y = 5000;
        ob.vx = ob.vz = 0;
        float vx = 0, vz = 0;
        for (int t = 0; t < 3; ++t) {
            free_object_update(item);
            vx = vx * 0.98f + k.dvx;
            vz = vz * 0.98f + k.dvz;
            EXPECT_NEAR(ob.vx, vx, 1e-4f);
            EXPECT_NEAR(ob.vz, vz, 1e-4f);
        }
    }
}

// A slope rising 0.2 along x: the item dropped on it lands, leans onto the slope (roll -atan 0.2),
// never sinks into it and slides down at a steady speed.
TEST_F(FreeObjects, SettlesOnASlope)
{
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c)
            set_floor(c, r, c < 80 ? 10 : c < 140 ? 10 + 2 * (c - 80) : 130);
    game_object& ob = o();
    ob.x = float(320 * 120) - 40960.0f + 160.0f, ob.z = 0;
    ob.y = terrain_height_at(0, ob.x, ob.z) + 60.0f;
    float deepest = 0, vx_min = 0, vx_max = -1e30f;
    for (int t = 0; t < 1500; ++t) {
        free_object_update(item);
        if (t < 500)
            continue;
        int32_t n;
        float v[HULL_VERTEX_MAX * 3];
        object_hull_world(item, &n, v);
        for (int i = 0; i < n; ++i) {
            const float g = terrain_height_at(0, ob.x + v[3 * i], ob.z + v[3 * i + 2]);
            deepest = std::max(deepest, g - (ob.y + v[3 * i + 1]));
        }
        vx_min = std::min(vx_min, ob.vx);
        vx_max = std::max(vx_max, ob.vx);
    }
    EXPECT_LT(deepest, 1.5f) << "on the slope, not in it";
    EXPECT_NEAR(ob.roll, -std::atan(0.2f), 0.01f) << "lies flat on the slope";
    EXPECT_LT(std::fabs(ob.pitch), 0.02f);
    EXPECT_LT(vx_max, -0.5f) << "slides downhill";
    EXPECT_GT(vx_min, -1.0f) << "at a steady speed";
    EXPECT_GT(ob.x, float(320 * 80) - 40960.0f) << "still on the slope";
}

// A tumbling piece (half height 100 in its light radius field) over the floor at 320.
TEST_F(FreeObjects, PieceBounceTable)
{
    struct row {
        const char* name;
        float y, vy;
        int32_t touches;
        float y_after, vy_after;
        float spin_factor;
    };
    const row rows[] = {
        {"falling in: reflected, spin reversed", 400, -2, 1, 410, -2 + 3.8f, -0.91f},
        {"moving away: pushed, keeps going", 400, 1, 1, 410, 1, 1},
        {"at rest: pushed only", 400, 0, 1, 410, 0, 1},
        {"clear of the floor", 500, -2, 0, 500, -2, 1},
        {"just touching", 420, -2, 0, 420, -2, 1},
    };
    for (const row& k : rows) {
        SCOPED_TRACE(k.name);
        particle q{};
        q.kind = 209;
        q.light_radius = 100.0f;
        q.x = 100, q.z = -100, q.y = k.y;
        q.vx = 0.5f, q.vy = k.vy, q.vz = -0.25f;
        q.spin_x = 0.1f, q.spin_y = 0.2f, q.spin_z = -0.3f;
        EXPECT_EQ(piece_terrain_bounce(&q), k.touches);
        EXPECT_NEAR(q.y, k.y_after, 1e-4f);
        EXPECT_NEAR(q.vy, k.vy_after, 1e-5f);
        EXPECT_EQ(q.vx, 0.5f) << "a flat floor only turns the vertical speed";
        EXPECT_FLOAT_EQ(q.spin_x, 0.1f * k.spin_factor);
        EXPECT_FLOAT_EQ(q.spin_y, 0.2f * k.spin_factor);
        EXPECT_FLOAT_EQ(q.spin_z, -0.3f * k.spin_factor);
    }
}

// Through the world step: a piece thrown onto the floor stays above it, and an item dropped on it
// comes to rest.
TEST_F(FreeObjects, WorldStepKeepsPiecesAndItemsOnTheFloor)
{
    ASSERT_TRUE(particle_spawn(100, 600, -100, 10, 10, 0, 0, -3, 0, 0.1f, 0.05f, 0.02f, 209, 1000));
    const int32_t piece = particle_list[0];
    o().y = FLOOR + 100.0f;
    float deepest_piece = 0, deepest_item = 0;
    for (int t = 0; t < 400; ++t) {
        world_tick();
        const particle& q = particles[piece];
        ASSERT_EQ(q.kind, 209);
        if (t > 100) {
            deepest_piece = std::max(deepest_piece, FLOOR - (q.y - 100.0f));
            deepest_item = std::max(deepest_item, FLOOR - lowest());
        }
    }
    EXPECT_LT(deepest_piece, 10.0f);
    EXPECT_LT(deepest_item, 1.0f);
    EXPECT_GT(lowest(), FLOOR - 1.0f);
    EXPECT_LT(lowest(), FLOOR + 1.0f);
}
