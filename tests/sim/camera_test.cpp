#include "sim/sim_step.h"
#include "sim_fixture.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {
camera_keys keys;
void fake_keys(camera_keys* k) { *k = keys; }
// What the program's redraw hook would set.
bool screen_dirty = false;

class CameraTest : public SimTest {
protected:
    int32_t v = -1;
    void SetUp() override
    {
        SimTest::SetUp();
        std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
        for (uint32_t i = 0; i < TERRAIN_MAP_BYTES; i += 8)
            terrain_map[i + 3] = terrain_map[i + 4] = terrain_map[i + 5] = TERRAIN_LAYER_ABSENT;
        keys = {};
        camera_keys_source_set(fake_keys);
        sim_out_hooks.screen_dirty = [] { screen_dirty = true; };
        camera_table_reset();
        game_flags = 0;
        net_own_slot = 0;
        game_event_queue_clear();
        v = spawn(1, 3000, 2000, 500);
        objects[v].yaw = 0.5f;
        pilot_create(0, 0, v);
        player_slot_pilot[0] = 0;
        view_object = -1;
        player_object = -1;
        camera_update();
    }
    void TearDown() override
    {
        camera_keys_source_set(nullptr);
        sim_out_hooks = {};
        SimTest::TearDown();
    }
};
} // namespace

TEST_F(CameraTest, ModeKeysHighestWinsAndRedrawOnlyOnChange)
{
    EXPECT_EQ(camera_mode, 1) << "the local pilot's vehicle, cockpit view";
    EXPECT_EQ(view_object, v);
    EXPECT_EQ(cockpit_kind, 1);
    keys.shift_f[1] = keys.shift_f[4] = true;
    screen_dirty = false;
    camera_select();
    EXPECT_EQ(camera_mode, 5);
    EXPECT_TRUE(screen_dirty);
    screen_dirty = false;
    keys.shift_f[1] = false;
    camera_select();
    EXPECT_FALSE(screen_dirty) << "the same mode requests no redraw";
}

TEST_F(CameraTest, ZoomBoundsAndPauseLatch)
{
    camera_mode = 2;
    keys.insert = true;
    for (int k = 0; k < 200; ++k)
        camera_select();
    EXPECT_EQ(camera_table[2].distance, 80.0f);
    keys.insert = false;
    keys.page_up = true;
    for (int k = 0; k < 400; ++k)
        camera_select();
    EXPECT_EQ(camera_table[2].distance, 2560.0f);
    keys = {};
    keys.scroll_lock = true;
    for (int k = 0; k < 10; ++k)
        camera_select();
    EXPECT_EQ(game_event_queue.count.load(), 1u) << "a held Scroll Lock toggles once";
    EXPECT_EQ(game_event_queue.entries[0].code_word, 25u | 1u << 8);
}

static std::vector<std::string> said;
TEST_F(CameraTest, PauseKeySaysWhichWayItAsked)
{
    sim_out_hook_set(nullptr);  // the texts go to the message hook
    sim_out_hooks.message = [](const char* text) { said.push_back(text); };
    for (const int32_t paused : {0, 1}) {
        said.clear();
        pause_flag = paused;
        keys = {};
        camera_select();
        keys.scroll_lock = true;
        camera_select();
        EXPECT_EQ(said, std::vector<std::string>{paused ? "Game resumed" : "Game paused"});
    }
    pause_flag = 0;
}

TEST_F(CameraTest, NineModes)
{
    game_object& o = objects[v];
    camera_update();
    // 0 free: a forward axis moves the camera along its heading.
    camera_mode = 0;
    keys.axis5 = -127;
    camera_select();
    EXPECT_NEAR(camera_table[0].z, 32.0f, 1e-4);
    keys = {};
    // 1 HUD: the scout's eye offset (0, 10, 10) rotated by the pose.
    const camera_record& hud = camera_table[1];
    EXPECT_NEAR(hud.y, 2010.0f, 1e-3);
    EXPECT_NEAR(hud.x, 3000.0f + 10.0f * std::sin(0.5f), 1e-3);
    // 2 chase: on the leash behind the object.
    const camera_record& chase = camera_table[2];
    const float cd = std::sqrt((chase.x - o.x) * (chase.x - o.x) + (chase.y - o.y) * (chase.y - o.y) + (chase.z - o.z) * (chase.z - o.z));
    EXPECT_NEAR(cd, 640.0f, 0.1f);
    // 3 pan posts.
    struct post {
        float px, cam;
    };
    for (const post& p : {post{3000, 3840}, post{-3000, -3840}, post{0, -1280}}) {
        o.x = p.px;
        camera_update();
        EXPECT_EQ(camera_table[3].x, p.cam) << p.px;
    }
    o.x = 3000;
    // 4 sway: half the distance up, the distance back.
    camera_update();
    EXPECT_NEAR(camera_table[4].y, 2000.0f + 160.0f, 1e-2);
    // 5 behind: direction made by mode 5, then smoothing or a jump.
    camera_mode = 5;
    camera_select();
    camera_table[5].x = camera_table[5].y = camera_table[5].z = 0;
    camera_update();
    const float jump_x = camera_table[5].x;
    camera_update();
    EXPECT_NEAR(camera_table[5].x, jump_x, 1e-3) << "jumped to the goal (3200 or more away)";
    o.x += 100;
    camera_update();
    EXPECT_NEAR(camera_table[5].x, jump_x + 10.0f, 1e-2) << "a tenth of the way";
    // 6 and 7: with a target, one looks at it and the other looks from it.
    int32_t t = spawn(101, 3000, 2000, 5000);
    set_object_target(v, t);
    camera_update();
    EXPECT_NEAR(camera_table[6].yaw, 0.0f, 0.1f);
    EXPECT_GT(camera_table[7].z, 4000.0f);
    // 8 overhead.
    EXPECT_EQ(camera_table[8].y, o.y + 640.0f);
    EXPECT_EQ(camera_table[8].pitch, -1.0471976f);
    // The console inset follows the player object.
    EXPECT_EQ(camera_table[9].x, o.x);
}

TEST_F(CameraTest, CameraInsideThePlayersSphereIsPushedBack)
{
    camera_mode = 8;
    camera_table[8].distance = 20; // overhead, 20 above a radius-80 object
    camera_update();
    const camera_record& c = camera_table[8];
    const game_object& o = objects[v];
    // Moved back along its own view axis by the overlap (radius 80 - distance 20 = 60).
    const float dx = c.x - o.x, dy = c.y - (o.y + 20.0f), dz = c.z - o.z;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 60.0f, 1e-3);
    EXPECT_NEAR(dy, 60.0f * std::sin(1.0471976f), 1e-3) << "backwards, so upwards for a camera looking down";
}

TEST_F(CameraTest, MultiplayerWithoutOwnVehicleSuppressesTheView)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    player_slot_pilot[0] = -1;
    camera_update();
    EXPECT_EQ(render_suppress & 1, 1);
    player_slot_pilot[0] = 0;
    camera_update();
    EXPECT_EQ(render_suppress & 1, 0);
    game_flags = 0;
}

TEST_F(CameraTest, AttractDirectorActsEvery512Ticks)
{
    game_flags = GAME_FLAG_FRONT_END;
    sim_tick = 511;
    const uint32_t seed = rand_seed;
    camera_select();
    EXPECT_EQ(rand_seed, seed);
    sim_tick = 512;
    camera_select();
    EXPECT_NE(rand_seed, seed);
    EXPECT_TRUE(camera_mode == 2 || camera_mode == 3);
    game_flags = 0;
}
