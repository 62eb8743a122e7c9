// Collision meshes as large as meshport writes them (8192 hull vertices): every vertex meets the
// terrain, and a pass with more large hulls than the hull cache's arena holds at once answers
// every pair as that pair alone would be answered.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/contact.h"
#include "sim/frm.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "tools/meshport/meshport.h"
#include "tools/meshport/tds_writer.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr float HX = 60, HY = 30, HZ = 120;
constexpr uint32_t kVertices = 8192;
constexpr int kModel = 300;

// A box hull of half sizes (HX, HY, HZ) whose vertex table holds a 93 x 88 grid on the top face
// first and the eight corners last (vertices 8184-8191): only vertices far past the first 256
// reach below the box's top. Converted from a .3ds scene by meshport.
const std::vector<uint8_t>& big_hull_frm()
{
    static const std::vector<uint8_t> frm = [] {
        std::vector<std::array<float, 3>> v; // game axes
        for (int i = 0; i < 93; ++i)
            for (int k = 0; k < 88; ++k)
                v.push_back({-HX + 2 * HX * float(i) / 92.0f, HY, -HZ + 2 * HZ * float(k) / 87.0f});
        const uint16_t first = uint16_t(v.size());
        for (int i = 0; i < 8; ++i)
            v.push_back({(i & 1) ? HX : -HX, (i & 2) ? HY : -HY, (i & 4) ? HZ : -HZ});
        EXPECT_EQ(v.size(), size_t(kVertices));
        const int quads[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
        tds_object k;
        k.name = "khull";
        for (const auto& p : v)
            k.vertices.push_back({p[0], p[2], p[1]}); // the file's axes: y and z exchanged
        for (const auto& q : quads)
            for (const auto& t : {std::array<int, 3>{q[0], q[1], q[2]}, std::array<int, 3>{q[0], q[2], q[3]}}) {
                // Wound so that the normal points into the box (the hull's normals point in).
                const auto& a = v[first + t[0]];
                const auto& b = v[first + t[1]];
                const auto& c = v[first + t[2]];
                const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
                const float w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                const float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
                const bool in = -(n[0] * a[0] + n[1] * a[1] + n[2] * a[2]) > 0;
                k.faces.push_back({uint16_t(first + t[0]), uint16_t(first + (in ? t[1] : t[2])),
                                   uint16_t(first + (in ? t[2] : t[1]))});
            }
        tds_scene scene;
        scene.objects.push_back(k);
        const std::vector<uint8_t> file = tds_write_scene(scene);
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_TRUE(meshport_convert_bytes(file.data(), file.size(), out, error)) << error;
        return out;
    }();
    return frm;
}

class LargeHull : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        sim_world_empty();
        // A class's collision mesh is the model after its render mesh.
        model_table[kModel + 1] = const_cast<uint8_t*>(big_hull_frm().data());
        model_bytes[kModel + 1] = uint32_t(big_hull_frm().size());
        class_model_index[1] = kModel;
        frm_views_reset();
        camera_current = &camera_table[0];
        view_object = player_object = -1;
        mission_log_clear();
    }
    void TearDown() override
    {
        frm_views_reset();
        SimTest::TearDown();
    }
    static int32_t vehicle(float x, float y, float z)
    {
        const int32_t o = object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1);
        EXPECT_GE(o, 0);
        EXPECT_EQ(objects[o].collision_mesh, model_table[kModel + 1]);
        vehicles[objects[o].record].armor = 100000;
        return o;
    }
    static bool logged(int type, int32_t object, int32_t other)
    {
        for (int k = 0; k < mission_event_count; ++k) {
            const mission_event_record& e = mission_event_log[k];
            if (e.type == type && e.object == object && e.other == other)
                return true;
        }
        return false;
    }
};

TEST_F(LargeHull, EveryHullVertexIsTurnedAndMeetsTheTerrain)
{
    // The floor is at 640; the box's bottom corners reach 15 below it, the top face stays above.
    const int32_t o = vehicle(0, 640 + HY - 15, 0);
    objects[o].yaw = 0.5f;
    int32_t n = 0;
    static float out[HULL_VERTEX_MAX * 3];
    object_hull_world(o, &n, out);
    ASSERT_EQ(n, int32_t(kVertices));
    // The last vertex: the corner (HX, HY, HZ) turned by the yaw (about y: x' = x cos + z sin).
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    EXPECT_NEAR(out[3 * (kVertices - 1) + 0], HX * c + HZ * s, 0.01f);
    EXPECT_NEAR(out[3 * (kVertices - 1) + 1], HY, 0.01f);
    EXPECT_NEAR(out[3 * (kVertices - 1) + 2], -HX * s + HZ * c, 0.01f);

    // One tick: the corners below the floor push the vehicle up and report the contact.
    const float y0 = objects[o].y;
    input_ring_put(input_record{}, 0);
    ticks_due = 1;
    world_tick();
    EXPECT_TRUE(logged(4, o, -1)) << "a terrain contact";
    EXPECT_GT(objects[o].y, y0);
}

// Six pairs of large hulls, each pair overlapping by 100 along z and closing in, the pairs 5000
// apart: twelve hulls of 8192 vertices, more than the arena holds at once. Every object must come
// out of the pass with the position, velocity and spin it gets when its pair is alone.
TEST_F(LargeHull, APassWithMoreLargeHullsThanTheArenaHoldsAnswersEveryPair)
{
    struct motion {
        float p[3], v[3], s[3];
    };
    object_class_table[1].mass = 1000.0f;
    auto pair_at = [](int k) {
        const float x = float(k) * 5000.0f - 12500.0f;
        const int32_t a = vehicle(x, 5000, 0);
        const int32_t b = vehicle(x + 10, 5000 + 5, 2 * HZ - 100);
        objects[b].yaw = 0.05f * float(k);
        objects[b].vz = -3.0f; // closing in
        return std::array<int32_t, 2>{a, b};
    };
    auto motion_of = [](int32_t o) {
        const game_object& g = objects[o];
        return motion{{g.x, g.y, g.z}, {g.vx, g.vy, g.vz}, {g.spin_pitch, g.spin_yaw, g.spin_roll}};
    };
    std::vector<std::array<motion, 2>> alone;
    for (int k = 0; k < 6; ++k) {
        pools_clear();
        mission_log_clear();
        const auto p = pair_at(k);
        const motion before = motion_of(p[0]);
        collide_all();
        alone.push_back({motion_of(p[0]), motion_of(p[1])});
        EXPECT_NE(std::memcmp(&alone.back()[0], &before, sizeof before), 0) << "pair " << k << " alone collides";
        EXPECT_TRUE(logged(4, p[0], p[1]) || logged(4, p[1], p[0])) << "pair " << k;
    }

    pools_clear();
    mission_log_clear();
    std::vector<std::array<int32_t, 2>> pairs;
    for (int k = 0; k < 6; ++k)
        pairs.push_back(pair_at(k));
    const uint32_t refused = hull_cache_refused, rebuilds = hull_cache_rebuilds;
    collide_all();
    EXPECT_EQ(hull_cache_refused, refused);
    EXPECT_GT(hull_cache_rebuilds, rebuilds) << "the arena was emptied and filled again";
    for (int k = 0; k < 6; ++k)
        for (int m = 0; m < 2; ++m) {
            const motion got = motion_of(pairs[size_t(k)][size_t(m)]);
            const motion& want = alone[size_t(k)][size_t(m)];
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "pair " << k << " object " << m;
        }
}

} // namespace
