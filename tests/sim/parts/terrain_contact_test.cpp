// Terrain contact of vehicles: push-out, bounce, armor, hazard ground, sounds, the overhang's
// sideways push, and a dropped vehicle that comes to rest on the floor.
#include "../sim_fixture.h"
#include "sim/contact.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float FLOOR = 320.0f; // layer-1 height byte 10

void set_cell(int c, int r, int h1, int h2, int h3, uint8_t t1, bool l2, bool l3)
{
    uint8_t* cell = terrain_cell(c, r);
    cell[0] = uint8_t(h1), cell[1] = uint8_t(h2), cell[2] = uint8_t(h3);
    cell[3] = t1;
    cell[4] = l2 ? 6 : TERRAIN_LAYER_ABSENT;
    cell[5] = l3 ? 7 : TERRAIN_LAYER_ABSENT;
}
// Cell (c, r) with floor, underside and top, inside a 3x3 block of the same heights without roofs.
void overhang_block(int c0, int r0)
{
    for (int r = r0 - 1; r <= r0 + 1; ++r)
        for (int c = c0 - 1; c <= c0 + 1; ++c)
            if (c >= 0 && r >= 0)
                set_cell(c, r, 10, 40, 60, 5, false, false);
    set_cell(c0, r0, 10, 40, 60, 5, true, true);
}
float cx(int c) { return float(320 * c) - 40960.0f; } // lowest-x edge of column c
float cz(int r) { return 40960.0f - float(320 * r); } // highest-z edge of row r

int count_calls(const std::string& prefix)
{
    return int(std::count_if(sim_calls.begin(), sim_calls.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

class TerrainContact : public SimTest {
protected:
    int32_t veh = -1;
    void SetUp() override
    {
        SimTest::SetUp();
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 256; ++c)
                set_cell(c, r, 10, 0, 0, 5, false, false);
        view_object = -1;
        camera_mode = 0;
        veh = spawn(1, 0, 1000, 0, 1);
        bind();
    }
    // The vehicle becomes the current object with fresh per-tick working state.
    void bind()
    {
        game_object& o = objects[veh];
        cur_object = &o;
        cur_vehicle = &vehicles[o.record];
        cur_class = &object_class_table[o.subtype];
        world_hull_count = 0;
        collided_before = 0;
        std::memset(spin_next, 0, sizeof spin_next);
        std::memset(flow_velocity, 0, sizeof flow_velocity);
        std::memset(sound_offset, 0, sizeof sound_offset);
    }
    game_object& o() { return objects[veh]; }
    vehicle_state& vs() { return vehicles[objects[veh].record]; }
    // The lowest y of the rotated hull.
    float lowest()
    {
        int32_t n;
        float v[HULL_VERTEX_MAX * 3];
        object_hull_world(veh, &n, v);
        float m = 1e30f;
        for (int i = 0; i < n; ++i)
            m = std::min(m, o().y + v[3 * i + 1]);
        return m;
    }
};

} // namespace

TEST_F(TerrainContact, HullWorldTurnsModelVertices)
{
    // The fixture hull is a box of half sizes 30, 15, 60; vertex 7 is (30, 15, 60).
    o().yaw = 3.14159265f / 2;
    int32_t n = 0;
    float v[HULL_VERTEX_MAX * 3];
    object_hull_world(veh, &n, v);
    ASSERT_EQ(n, 8);
    // A quarter turn of yaw takes model +z to world +x and model +x to world -z.
    EXPECT_NEAR(v[3 * 7], 60.0f, 1e-3f);
    EXPECT_NEAR(v[3 * 7 + 1], 15.0f, 1e-3f);
    EXPECT_NEAR(v[3 * 7 + 2], -30.0f, 1e-3f);
    float r[3];
    EXPECT_TRUE(object_hull_vertex(veh, 7, r));
    EXPECT_EQ(r[0], 30.0f);
    EXPECT_FALSE(object_hull_vertex(veh, 8, r));
}

TEST_F(TerrainContact, HullWorldRefusesBadMeshes)
{
    // Hull block offset past the end, a count larger than the file, and no mesh at all.
    static uint8_t bad_offset[32], bad_count[32];
    const uint32_t far_off = 1000, off = 16, huge = 0x10000000;
    std::memcpy(bad_offset + 12, &far_off, 4);
    std::memcpy(bad_count + 12, &off, 4);
    std::memcpy(bad_count + 16, &huge, 4);
    model_table[300] = bad_offset, model_bytes[300] = sizeof bad_offset;
    model_table[301] = bad_count, model_bytes[301] = sizeof bad_count;
    int32_t n = 7;
    float v[HULL_VERTEX_MAX * 3];
    for (const uint8_t* mesh : {(const uint8_t*)bad_offset, (const uint8_t*)bad_count}) {
        o().collision_mesh = mesh;
        object_hull_world(veh, &n, v);
        EXPECT_EQ(n, 0);
    }
    // A mesh that is not in the model table has no known size: no vertices are read.
    static uint8_t stray[64];
    o().collision_mesh = stray;
    object_hull_world(veh, &n, v);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(sim_checks.empty());
    o().collision_mesh = nullptr;
    object_hull_world(veh, &n, v);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sim_checks, std::vector<int>{21});
    // terrain_collide on it does nothing.
    o().y = 0;
    terrain_collide();
    EXPECT_EQ(o().y, 0.0f);
}

// Every hull vertex is taken, past the 256 of an early limit; a block larger than any mesh the
// model heap can hold is not used.
TEST_F(TerrainContact, HullWorldTakesEveryVertex)
{
    for (const uint32_t count : {300u, FRM_HULL_VERTEX_MAX, FRM_HULL_VERTEX_MAX + 1}) {
        SCOPED_TRACE(count);
        static std::vector<uint8_t> big;
        big.assign(16 + 4 + size_t(count) * 12, 0);
        const uint32_t off = 16;
        std::memcpy(&big[12], &off, 4);
        std::memcpy(&big[16], &count, 4);
        const float last[3] = {1, 2, 3};
        std::memcpy(&big[big.size() - 12], last, 12);
        model_table[302] = big.data(), model_bytes[302] = uint32_t(big.size());
        frm_views_reset();
        o().collision_mesh = big.data();
        o().pitch = o().yaw = o().roll = 0;
        int32_t n = 0;
        static float v[HULL_VERTEX_MAX * 3];
        object_hull_world(veh, &n, v);
        if (count > FRM_HULL_VERTEX_MAX) {
            EXPECT_EQ(n, 0);
            continue;
        }
        ASSERT_EQ(n, int32_t(count));
        EXPECT_EQ(v[3 * (count - 1)], 1.0f);
        EXPECT_EQ(v[3 * (count - 1) + 2], 3.0f);
    }
}

// One vertex (0: model (-30, -15, -60)) probed 4 below the floor, then answered.
TEST_F(TerrainContact, BounceTable)
{
    struct row {
        const char* name;
        float vy;
        uint8_t texture;
        uint8_t before; // collided_before
        bool viewed;
        float vy_after;
        int armor_lost;
        int particles;
        const char* sound; // "" none
        uint8_t collided;
        bool jolt;
    };
    const row rows[] = {
        {"resting", 0.0f, 5, 0, false, 0.0f, 0, 0, "", 0, false},
        {"rising", 0.5f, 5, 0, false, 0.5f, 0, 0, "", 0, false},
        {"soft new contact", -0.75f, 5, 0, false, 0.15f, 0, 0, "", 0, false},
        {"hard new contact", -1.25f, 5, 0, false, 0.25f, 10, 2, "sound_play:5:", 1, false},
        {"hard, viewed", -1.25f, 5, 0, true, 0.25f, 10, 2, "sound_play:5:", 1, true},
        {"soft scrape", -0.75f, 5, 1, true, 0.15f, 0, 0, "sound_play:14:", 1, false},
        {"very hard", -2.5f, 5, 0, false, 0.5f, 30, 2, "sound_play:5:", 1, false},
        {"hazard 20", -0.75f, 20, 0, false, 0.15f, 100, 5, "", 0, false},
        {"hazard 23, hard", -1.25f, 23, 0, false, 0.25f, 110, 7, "sound_play:5:", 1, false},
        {"hazard at rest", 0.0f, 22, 0, false, 0.0f, 0, 0, "", 0, false},
        {"texture 24 is safe", -0.75f, 24, 0, false, 0.15f, 0, 0, "", 0, false},
        {"texture 19 is safe", -0.75f, 19, 0, false, 0.15f, 0, 0, "", 0, false},
    };
    for (const row& k : rows) {
        SCOPED_TRACE(k.name);
        sim_calls.clear();
        set_cell(128, 128, 10, 0, 0, k.texture, false, false);
        game_object& ob = o();
        ob.x = 100, ob.z = -100, ob.pitch = ob.yaw = ob.roll = 0;
        ob.vx = ob.vz = 0, ob.vy = k.vy;
        ob.y = FLOOR + 15.0f - 4.0f;
        bind();
        collided_before = k.before;
        view_object = k.viewed ? veh : -1;
        vs().armor = 1000;
        vs().collided = 0;
        vs().noise = 0;
        const int32_t parts = particle_count;
        object_hull_world(veh, &world_hull_count, world_hull);
        const float d = terrain_probe(ob.x - 30, ob.z - 60, ob.y - 15, ob.y - 15);
        ASSERT_NEAR(d, 4.0f, 1e-4f);
        terrain_bounce(d, 0);
        EXPECT_NEAR(ob.y, FLOOR + 15.0f - 2.0f, 1e-4f) << "pushed out by half the depth";
        EXPECT_NEAR(ob.vy, k.vy_after, 1e-5f);
        EXPECT_EQ(vs().armor, 1000 - k.armor_lost);
        EXPECT_EQ(particle_count - parts, k.particles);
        EXPECT_EQ(vs().collided, k.collided);
        if (*k.sound) {
            EXPECT_EQ(count_calls(k.sound), 1);
            EXPECT_NEAR(vs().noise, std::fabs(-1.2f * k.vy) * 100.0f, 1e-3f);
        } else {
            EXPECT_EQ(count_calls("sound_play"), 0);
            EXPECT_EQ(vs().noise, 0.0f);
        }
        EXPECT_EQ(count_calls("force_feedback:1:"), k.jolt ? 1 : 0);
        if (k.jolt) {
            EXPECT_EQ(count_calls("force_feedback:1:" + std::to_string(int(-1.2f * k.vy * 1024.0f))), 1);
        }
    }
}

// A vertex poking up into a roof's underside (no top layer): pushed down along the underside's
// normal by half |ny| x depth and bounced; armor as on the floor. Where the roof's far corners lie on
// the floor (a roof's edge cell), the underside is steep: the push is small, so a vehicle driving
// into that closing gap stays in it and is bounced again. The normal and the height are taken from
// the underside triangle A-B-D's corners (x, height, z) by a cross product.
TEST_F(TerrainContact, UndersideBounceTable)
{
    struct row {
        const char* name;
        int a, b, d; // underside height bytes at corners A = (128, 128), B = (129, 128), D = (129, 129)
        float vx, vy;
        int armor_lost;
    };
    const row rows[] = {
        {"flat, rising", 40, 40, 40, 0.0f, 2.5f, 30},
        {"flat, level", 40, 40, 40, 3.0f, 0.0f, 0},
        {"edge cell, into the gap", 60, 10, 10, 5.0f, 0.0f, 50},
        {"edge cell, rising slowly", 60, 10, 10, 0.0f, 0.5f, 0},
    };
    const float m = 160.0f, off = 80.0f, depth = 8.0f; // the vertex in triangle A-B-D (m >= o)
    for (const row& k : rows) {
        SCOPED_TRACE(k.name);
        for (int r = 127; r <= 130; ++r)
            for (int c = 127; c <= 130; ++c)
                set_cell(c, r, 10, 10, 10, 5, false, false);
        set_cell(128, 128, 10, k.a, 10, 5, true, false);
        set_cell(129, 128, 10, k.b, 10, 5, false, false);
        set_cell(129, 129, 10, k.d, 10, 5, false, false);
        set_cell(128, 129, 10, k.d, 10, 5, false, false);
        const float A[3] = {cx(128), 32.0f * float(k.a), cz(128)};
        const float B[3] = {cx(129), 32.0f * float(k.b), cz(128)};
        const float D[3] = {cx(129), 32.0f * float(k.d), cz(129)};
        const float e1[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]}, e2[3] = {D[0] - A[0], D[1] - A[1], D[2] - A[2]};
        float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) * (n[1] > 0.0f ? -1.0f : 1.0f);
        n[0] /= len, n[1] /= len, n[2] /= len; // unit, pointing down
        const float wx = cx(128) + m, wz = cz(128) - off;
        const float height = A[1] - (n[0] * (wx - A[0]) + n[2] * (wz - A[2])) / n[1];

        game_object& ob = o();
        ob.pitch = ob.yaw = ob.roll = 0;
        ob.x = wx + 30.0f, ob.z = wz + 60.0f, ob.y = height + depth + 15.0f; // vertex 0 at (-30, -15, -60)
        ob.vx = k.vx, ob.vy = k.vy, ob.vz = 0;
        bind();
        vs().armor = 1000;
        object_hull_world(veh, &world_hull_count, world_hull);
        const float d = terrain_probe(wx, wz, ob.y - 15.0f, ob.y - 15.0f);
        ASSERT_EQ(terrain_contact_kind, 1);
        ASSERT_NEAR(d, depth, 1e-3f);
        const float x0 = ob.x, y0 = ob.y;
        terrain_bounce(d, 0);
        const float push = std::fabs(n[1]) * depth * 0.5f;
        EXPECT_NEAR(ob.x, x0 + n[0] * push, 1e-3f);
        EXPECT_NEAR(ob.y, y0 + n[1] * push, 1e-3f);
        const float vn = -1.2f * (n[0] * k.vx + n[1] * k.vy);
        EXPECT_NEAR(ob.vx, vn > 0.0f ? k.vx + vn * n[0] : k.vx, 1e-4f);
        EXPECT_NEAR(ob.vy, vn > 0.0f ? k.vy + vn * n[1] : k.vy, 1e-4f);
        EXPECT_EQ(vs().armor, 1000 - k.armor_lost);
    }
}

TEST_F(TerrainContact, ContactSpinFollowsTheLever)
{
    // A hard bounce at vertex 0 (-30, -15, -60): impulse 1.5 up, 6 in the rubbing term.
    game_object& ob = o();
    ob.x = 100, ob.z = -100, ob.vy = -1.25f, ob.y = FLOOR + 11.0f;
    object_hull_world(veh, &world_hull_count, world_hull);
    const float d = terrain_probe(ob.x - 30, ob.z - 60, ob.y - 15, ob.y - 15);
    terrain_bounce(d, 0);
    const float* k = cur_class->spin_response;
    EXPECT_NEAR(spin_next[0], k[0] * (6.0f * -60.0f), 1e-4f);
    EXPECT_NEAR(spin_next[1], 0.0f, 1e-6f);
    EXPECT_NEAR(spin_next[2], k[2] * (6.0f * -30.0f), 1e-4f);
    // Spins and flow rub against the ground: the yaw term needs a sideways slip.
    bind();
    ob.vy = -1.25f, ob.y = FLOOR + 11.0f;
    flow_velocity[0] = 5.0f;
    object_hull_world(veh, &world_hull_count, world_hull);
    terrain_bounce(terrain_probe(ob.x - 30, ob.z - 60, ob.y - 15, ob.y - 15), 0);
    EXPECT_NEAR(spin_next[1], k[1] * (-0.2f * 5.0f * -60.0f), 1e-4f);
}

TEST_F(TerrainContact, CollideTouchesOnlyPenetratingVertices)
{
    game_object& ob = o();
    ob.x = 100, ob.z = -100;
    // Bottom exactly on the floor: depth 0 is no contact.
    ob.y = FLOOR + 15.0f;
    ob.vy = -0.5f;
    terrain_collide();
    EXPECT_EQ(ob.y, FLOOR + 15.0f);
    EXPECT_EQ(ob.vy, -0.5f);
    EXPECT_EQ(world_hull_count, 8);
    // 4 deep: the four bottom vertices push 2, 1, 0.5, 0.25; only the first one bounces.
    bind();
    ob.y = FLOOR + 11.0f;
    vs().armor = 500;
    terrain_collide();
    EXPECT_NEAR(ob.y, FLOOR + 14.75f, 1e-4f);
    EXPECT_NEAR(ob.vy, 0.1f, 1e-5f);
    EXPECT_EQ(vs().armor, 500);
}

TEST_F(TerrainContact, CockpitSoundSitsAtTheVertex)
{
    game_object& ob = o();
    ob.x = 100, ob.z = -100, ob.vy = -1.25f, ob.y = FLOOR + 11.0f;
    view_object = veh;
    camera_mode = 1;
    uint32_t got_priority = 0;
    float got[3] = {};
    static uint32_t* pp;
    static float* gp;
    pp = &got_priority, gp = got;
    sim_out_hook_set(nullptr);
    sim_out_hooks.sound_play = [](uint32_t, uint32_t, uint32_t pr, float x, float y, float z, uint32_t, float) {
        *pp = pr, gp[0] = x, gp[1] = y, gp[2] = z;
    };
    object_hull_world(veh, &world_hull_count, world_hull);
    terrain_bounce(terrain_probe(ob.x - 30, ob.z - 60, ob.y - 15, ob.y - 15), 0);
    const float* e = cur_class->eye_offset;
    EXPECT_EQ(got_priority, 10000u);
    EXPECT_EQ(got[0], -30.0f - e[0]);
    EXPECT_EQ(got[2], -60.0f - e[2]);
    // Outside the cockpit the priority falls with the sound offset.
    camera_mode = 0;
    bind();
    view_object = veh;
    sound_offset[0] = 100.5f, sound_offset[1] = -49.9f;
    ob.vy = -1.25f, ob.y = FLOOR + 11.0f;
    object_hull_world(veh, &world_hull_count, world_hull);
    terrain_bounce(terrain_probe(ob.x - 30, ob.z - 60, ob.y - 15, ob.y - 15), 0);
    EXPECT_EQ(got_priority, 10000u / 150u);
    sim_out_hooks.sound_play = nullptr;
}

// A vertex poking into the top of an overhang while the centre is under its roof: pushed sideways
// to its cell's edge toward the first neighbour with a roof (-x, +x, row + 1, row - 1).
TEST_F(TerrainContact, OverhangPushesSideways)
{
    struct row {
        const char* name;
        int c, r;
        bool west, east, south, north; // roofs at (c-1, r), (c+1, r), (c, r+1), (c, r-1)
        float dx, dz;
        float nx, nz;
    };
    // The vertex sits at m = 100, o = 50 in its cell.
    const row rows[] = {
        {"all: -x wins", 100, 100, true, true, true, true, -100, 0, -1, 0},
        {"+x next", 100, 100, false, true, true, true, 220, 0, 1, 0},
        {"row + 1 next", 100, 100, false, false, true, true, 0, -270, 0, -1},
        {"row - 1 last", 100, 100, false, false, false, true, 0, 50, 0, 1},
        {"none: stays", 100, 100, false, false, false, false, 0, 0, 999, 999},
        {"-x beyond the map has no roof", 0, 100, true, true, false, false, 220, 0, 1, 0},
        {"row - 1 beyond the map", 100, 0, false, false, false, true, 0, 0, 999, 999},
    };
    for (const row& k : rows) {
        SCOPED_TRACE(k.name);
        // The cell itself: floor 320, underside 1280, top 1920; its neighbours share the corner
        // heights but have layers 2 and 3 only where a roof is wanted.
        overhang_block(k.c, k.r);
        const bool roofs[4] = {k.west, k.east, k.south, k.north};
        const int nc[4] = {k.c - 1, k.c + 1, k.c, k.c}, nr[4] = {k.r, k.r, k.r + 1, k.r - 1};
        for (int i = 0; i < 4; ++i)
            if (roofs[i] && nc[i] >= 0 && nr[i] >= 0)
                set_cell(nc[i], nr[i], 10, 40, 60, 5, true, true);
        game_object& ob = o();
        bind();
        const float x0 = cx(k.c) + 100.0f, z0 = cz(k.r) - 50.0f;
        ob.x = x0, ob.z = z0, ob.y = 1900.0f, ob.vx = ob.vy = ob.vz = 0;
        vs().surface = 3;
        // The centre's own vertex: a single hull point at the centre.
        world_hull_count = 1;
        world_hull[0] = world_hull[1] = world_hull[2] = 0;
        const float d = terrain_probe(ob.x, ob.z, ob.y, ob.y);
        ASSERT_EQ(terrain_contact_kind, 2);
        ASSERT_NEAR(d, 20.0f, 1e-3f);
        const float nx0 = terrain_normal[0], nz0 = terrain_normal[2];
        terrain_bounce(d, 0);
        EXPECT_EQ(ob.x, x0 + k.dx);
        EXPECT_EQ(ob.z, z0 + k.dz);
        EXPECT_EQ(ob.y, 1900.0f) << "no vertical push";
        EXPECT_EQ(terrain_normal[1], 0.0f);
        EXPECT_EQ(terrain_normal[0], k.nx == 999 ? nx0 : k.nx);
        EXPECT_EQ(terrain_normal[2], k.nz == 999 ? nz0 : k.nz);
        for (int r = k.r - 1; r <= k.r + 1; ++r)
            for (int c = k.c - 1; c <= k.c + 1; ++c)
                if (c >= 0 && r >= 0)
                    set_cell(c, r, 10, 0, 0, 5, false, false);
    }
}

TEST_F(TerrainContact, OverhangBounceUsesTheSidewaysNormal)
{
    overhang_block(100, 100);
    set_cell(99, 100, 10, 40, 60, 5, true, true);
    game_object& ob = o();
    ob.x = cx(100) + 100.0f, ob.z = cz(100) - 50.0f, ob.y = 1900.0f;
    ob.vx = 2.0f, ob.vy = -1.0f, ob.vz = 0;
    vs().surface = 3;
    world_hull_count = 1;
    world_hull[0] = world_hull[1] = world_hull[2] = 0;
    terrain_bounce(terrain_probe(ob.x, ob.z, ob.y, ob.y), 0);
    // Normal (-1, 0, 0): vn = 1.2 x 2; only x changes.
    EXPECT_NEAR(ob.vx, 2.0f - 2.4f, 1e-5f);
    EXPECT_EQ(ob.vy, -1.0f);
    EXPECT_EQ(vs().armor, object_class_table[1].max_armor - 20);
}

// A vehicle let go above the floor with the vehicle update's motion steps: sinking, local drag,
// spin damping, the terrain contact, roll righting and small turns.
TEST_F(TerrainContact, DroppedVehicleRestsOnTheFloor)
{
    veh = spawn(3); // a class that sinks
    bind();
    game_object& ob = o();
    ob.x = 500, ob.z = 700, ob.y = FLOOR + 15.0f + 20.0f;
    ob.vx = ob.vy = ob.vz = 0;
    const int32_t armor0 = vs().armor;
    const object_class& c = *cur_class;
    ASSERT_GT(c.sink_rate, 0.0f);
    float y_mid = 0, deepest_late = 0, tilt = 0;
    for (int t = 0; t < 400; ++t) {
        bind();
        collided_before = vs().collided;
        vs().collided = 0;
        ob.vy -= c.sink_rate;
        const pose p{ob.x, ob.y, ob.z, ob.pitch, ob.yaw, ob.roll};
        flow_velocity[0] = ob.vx, flow_velocity[1] = ob.vy, flow_velocity[2] = ob.vz;
        points_rotate_inverse_pose(flow_velocity, p, 1);
        spin_next[0] = ob.spin_pitch * c.spin_damping[0];
        spin_next[1] = ob.spin_yaw * c.spin_damping[1];
        spin_next[2] = ob.spin_roll * c.spin_damping[2];
        terrain_probe(ob.x, ob.z, ob.y, ob.y);
        vs().surface = terrain_contact_kind;
        if (terrain_touches_object())
            terrain_collide();
        float drag[3] = {c.linear_drag[0] * flow_velocity[0], c.linear_drag[1] * flow_velocity[1],
                         c.linear_drag[2] * flow_velocity[2]};
        points_rotate_by_pose(drag, p, 1);
        ob.vx -= drag[0], ob.vy -= drag[1], ob.vz -= drag[2];
        ob.x += ob.vx, ob.y += ob.vy, ob.z += ob.vz;
        // Roll righting, then small turns (a roll spin turns the roll the other way).
        spin_next[2] += c.aim_yaw_max * std::fabs(std::cos(ob.pitch)) * std::sin(ob.roll - c.aim_pitch_max);
        ob.spin_pitch = spin_next[0], ob.spin_yaw = spin_next[1], ob.spin_roll = spin_next[2];
        ob.pitch += ob.spin_pitch, ob.yaw += ob.spin_yaw, ob.roll -= ob.spin_roll;
        if (t == 200)
            y_mid = ob.y;
        if (t >= 200) {
            deepest_late = std::max(deepest_late, FLOOR - lowest());
            tilt = std::max({tilt, std::fabs(ob.pitch), std::fabs(ob.roll)});
        }
    }
    EXPECT_LT(deepest_late, 1.0f) << "the hull stays on the floor";
    EXPECT_NEAR(ob.y, y_mid, 0.5f) << "no sinking over time";
    EXPECT_LT(FLOOR - lowest(), 1.0f);
    EXPECT_GT(FLOOR - lowest(), -1.0f) << "resting, not hovering";
    EXPECT_LT(tilt, 0.01f);
    EXPECT_EQ(vs().armor, armor0) << "a gentle landing costs nothing";
}
