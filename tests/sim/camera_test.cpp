#include "detmath/detmath.h"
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

// Every camera record, the current camera, the cockpit kind, the view suppression, the background
// index and the view and player objects, tick by tick over a run that takes each mode through its
// branches: a view object flying over hills, under a ceiling and a middle layer, on surface kind 4
// and others, docked in a bay, with a target and without, the player object elsewhere, deathmatch
// rules, the front end, a lost view object, and the current mode stepping through all eleven. The
// hashes were recorded from this run before the modes were split into their own functions; a
// change in what a mode computes shows up in its own row.
TEST_F(CameraTest, ARunThroughEveryModeRepeatsTheRecordedRecords)
{
    for (int c = 0; c < 256; ++c)
        for (int r = 0; r < 256; ++r) {
            uint8_t* cell = terrain_cell(c, r);
            cell[0] = uint8_t((c * 7 + r * 13) % 40);
            cell[1] = 120;
            cell[2] = uint8_t(cell[0] + 20 + (c + r) % 7);
            cell[3] = 1;
            cell[4] = (c / 4 + r / 4) % 3 == 0 ? 2 : TERRAIN_LAYER_ABSENT;
            cell[5] = (c + 2 * r) % 5 == 0 ? 3 : TERRAIN_LAYER_ABSENT;
        }
    // The background colour says its index.
    uint32_t colours[128];
    std::memcpy(colours, depth_colour_table, sizeof colours);
    for (int i = 0; i < 128; ++i)
        depth_colour_table[i] = uint32_t(i);
    game_object& o = objects[v];
    vehicle_state& veh = vehicles[o.record];
    const int32_t t = spawn(101, 3500, 1200, 2500);
    camera_table[4].param2 = 0.2f;
    camera_table[5].dir[0] = 0.3f, camera_table[5].dir[1] = 0.2f, camera_table[5].dir[2] = 0.93f;
    camera_table[8].param2 = 0.1f;

    struct fnv {
        uint64_t h = 1469598103934665603ull;
        void add(const void* p, size_t n)
        {
            for (size_t i = 0; i < n; ++i)
                h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
        }
        void add_i(int64_t x) { add(&x, sizeof x); }
    };
    fnv per_record[CAMERA_COUNT], rest;
    for (int tick = 0; tick < 660; ++tick) {
        const float s = float(tick);
        o.x = 3000.0f + 37.0f * s;
        o.z = 500.0f + 53.0f * s;
        // Below zero and above the deepest colour, with the overhead camera current.
        o.y = 1600.0f + 1000.0f * det_sin(s * 0.05f);
        if (tick >= 615 && tick < 630)
            o.y = tick < 622 ? -3000.0f : 40000.0f;
        o.yaw = wrap_angle(0.5f + 0.03f * s);
        o.pitch = 0.4f * det_sin(s * 0.07f);
        o.roll = 0.3f * det_cos(s * 0.09f);
        o.spin_yaw = 0.01f * det_sin(s * 0.11f);
        objects[t].x = o.x + 800.0f * det_cos(s * 0.02f);
        objects[t].z = o.z + 900.0f;
        objects[t].y = o.y - 300.0f;
        veh.surface = uint8_t((tick / 30) % 3 == 0 ? 4 : tick % 4);
        veh.state = uint8_t((tick / 45) % 4 == 1 ? VS_BAY : 0);
        set_object_target(v, (tick / 70) % 3 == 2 ? -1 : t);
        camera_mode = uint8_t((tick / 15) % CAMERA_COUNT);
        camera_table[8].distance = (tick / 55) % 2 ? 20.0f : 640.0f;
        game_flags = 0;
        if (tick >= 300 && tick < 360)
            game_flags = GAME_FLAG_MULTIPLAYER_RULES;
        if (tick >= 360 && tick < 375)
            game_flags = GAME_FLAG_FRONT_END;
        player_slot_pilot[0] = tick >= 330 && tick < 345 ? -1 : 0;
        if (tick >= 400 && tick < 480) {
            player_object = t;
            player_object_serial = objects[t].serial;
        }
        if (tick == 480)
            player_object_serial ^= 1;
        if (tick == 500)
            o.flags |= OF_HIDDEN;
        if (tick == 501)
            o.flags &= uint8_t(~OF_HIDDEN);
        if (tick == 520)
            view_object_serial ^= 1;
        if (tick >= 560 && tick < 600) {
            view_object = t;
            view_object_serial = objects[t].serial;
        }
        if (tick == 600)
            view_object = v;
        // The pan camera's height above the ground at its bounds: the object in the post's cell
        // (nothing between them), far below and far above it.
        if ((tick >= 90 && tick < 100) || (tick >= 280 && tick < 290)) {
            o.x = 6410.0f, o.z = 6390.0f;
            o.y = tick < 100 ? -3000.0f : 30000.0f;
            camera_table[3].param1 = tick < 100 ? 20.5f : 1999.0f;
        }
        camera_update();
        for (int k = 0; k < CAMERA_COUNT; ++k) {
            const camera_record& c = camera_table[k];
            const float f[12] = {c.x,        c.y,       c.z,      c.pitch,  c.yaw,    c.roll,
                                 c.distance, c.param1, c.param2, c.dir[0], c.dir[1], c.dir[2]};
            per_record[k].add(f, sizeof f);
            per_record[k].add(&c.terrain_kind, 1);
        }
        rest.add_i(camera_current - camera_table);
        rest.add_i(cockpit_kind);
        rest.add_i(render_suppress);
        rest.add_i(background_colour);
        rest.add_i(view_object);
        rest.add_i(player_object);
        rest.add_i(view_object_docking);
    }
    game_flags = 0;
    std::memcpy(depth_colour_table, colours, sizeof colours);
    const uint64_t recorded[CAMERA_COUNT + 1] = {
        267522012932661491u,  7350255186545552459u, 3188713877251708720u, 8238644519522614207u,
        16586006848346003587u, 18094928491425717497u, 3656172887673658830u, 7875031228040696203u,
        8569382623544266415u, 5145811780313014634u, 267522012932661491u,  16113200118224542903u};
    for (int k = 0; k < CAMERA_COUNT; ++k)
        EXPECT_EQ(per_record[k].h, recorded[k]) << "camera record " << k;
    EXPECT_EQ(rest.h, recorded[CAMERA_COUNT]) << "current camera, cockpit, suppression, background, objects";
}
