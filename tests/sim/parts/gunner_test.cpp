// Stationary gunners (reactions, the carrier's target, the scan, sweep, lead, keep or drop, fire
// window, aim) and escape capsules (input averaging, the end of a campaign mission, deathmatch
// respawns and their retry).
#include "../sim_fixture.h"
#include "sim/control.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Exercises the controller of a stationary gun's gunner, and the one that runs an escape capsule,
// on a nearly empty world with a flat floor. The fixture keeps the carrier, gun and gunner as pool
// indices; a test places targets, calls run() and reads back the gun's target, controls, buttons
// and steering. The capsule fixture below builds on it and goes through controllers_tick() or
// calls capsule_pilot() itself. All the state sits in globals, so set-up resets what the
// controllers read, and a test that loops over cases must remove its objects between them.
class GunnerTest : public SimTest {
protected:
    void SetUp() override
    {
        // The base goes first so that nothing it leaves behind can overwrite the values set below.
        SimTest::SetUp();
        game_flags = 0;
        mission_log_clear();
        mission_end_request = 0;
        frame_in_progress = 0;
        std::memset(current_input, 0, sizeof current_input);
        view_object = player_object = -1;
        // Starts away from 1, the mode the respawn test expects after a new ship.
        camera_mode = 3;
        spawn_point_count = 0;
        // The alternation test relies on this: with point 0 counted as last used, its first
        // respawn must land on point 1.
        last_spawn_point = 0;
        net_own_slot = 0;
        sim_world_flat_floor(10);
    }
    void TearDown() override
    {
        game_flags = 0;
        SimTest::TearDown();
    }
    // Vehicle state lives in a pool of its own, reached through the object's record index, so the
    // argument must be an object that owns a vehicle record.
    vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // An eco gun (21) on an eco carrier (1) at (1000, 3000, 2000), facing +z, with a gunner.
    void make_gun()
    {
        carrier = spawn(1, 1000, 3000, 2000, 1);
        gun = spawn(21, 1000, 3000, 2000, 21);
        // This index is what ties the gun to its carrier; sharing a position would not make it
        // find the carrier's target or the hits on it.
        objects[gun].parent = carrier;
        gunner = pilot_create(3, 17, gun);
    }
    // A pro vehicle (2) at an offset from the gun, unknown to the eco side.
    int32_t enemy(float dx, float dy, float dz)
    {
        // The offset is along world axes. As the gun faces +z, a positive dz puts the vehicle
        // ahead of it and a negative one behind.
        const int32_t e = spawn(2, objects[gun].x + dx, objects[gun].y + dy, objects[gun].z + dz, 2);
        // Both known bits go, so the target counts as undetected until a test sets OF_KNOWN_ECO.
        // The cast is there because ~ widens its operand to int.
        objects[e].flags &= uint8_t(~(OF_KNOWN_ECO | OF_KNOWN_PRO));
        return e;
    }
    int32_t run()
    {
        // The controller takes its pilot from this global, not from an argument. It returns 1 when
        // the pilot should be removed and 0 when it stays.
        cur_pilot = &pilots[gunner];
        return gunner_controller();
    }
    int32_t carrier = -1, gun = -1, gunner = -1;
};

TEST_F(GunnerTest, GoneObjectRemovesThePilot)
{
    make_gun();
    EXPECT_EQ(run(), 0);
    // Pool slots are reused, so a pilot remembers its object's serial as well as its index. A
    // mismatch means the slot no longer holds the pilot's own object.
    ++pilots[gunner].object_serial;
    EXPECT_EQ(run(), 1);
    pilots[gunner].object = -1;
    EXPECT_EQ(run(), 1);
}

TEST_F(GunnerTest, SweepsWithoutATarget)
{
    make_gun();
    const struct {
        float spin_yaw, pitch;
        int c0, c1;
    } cases[] = {{0.01f, 0.0f, 32, 32}, {0.0f, 0.0f, -32, 32}, {-0.01f, 0.2f, -32, -32}, {0.02f, 0.1f, 32, -32}};
    // The sweep carries on the way the gun already spins, and a spin of exactly 0 counts as
    // negative: 0.01 gives 32, 0 gives -32. Pitch is pushed back instead: 0 gives 32, while 0.1
    // and 0.2 give -32.
    for (const auto& k : cases) {
        objects[gun].spin_yaw = k.spin_yaw;
        objects[gun].pitch = k.pitch;
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(objects[gun].target, -1);
        EXPECT_EQ(veh(gun).controls[0], k.c0) << k.spin_yaw;
        EXPECT_EQ(veh(gun).controls[1], k.c1) << k.pitch;
        EXPECT_EQ(veh(gun).buttons, 0);
    }
}

TEST_F(GunnerTest, FollowsTheCarriersTargetEvenUndetectedFarAway)
{
    make_gun();
    const int32_t far = enemy(0, 0, 90000); // far beyond any sensor range, not detected
    objects[carrier].target = far;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(objects[gun].target, far);
    EXPECT_EQ(veh(gun).buttons, 0) << "out of the fire window";
    // Detected, its echo over the distance is far below the divisor: dropped, but the carrier
    // hands it over again on the next tick.
    objects[far].flags |= OF_KNOWN_ECO;
    // With nothing to hand over, the gun is left with the target it already has, so this run tests
    // the drop rule alone.
    objects[carrier].target = -1;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(objects[gun].target, -1);
    objects[carrier].target = far;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(objects[gun].target, -1) << "taken over and dropped in the same tick";
}

TEST_F(GunnerTest, ScanTakesAnEnemyInReachButNotItsOwnSideOrCarrier)
{
    make_gun();
    // At 500 ahead it is nearer than the enemy at 2000, so a scan that ignored sides would have an
    // easy wrong choice.
    const int32_t friendly = spawn(3, 1000, 3000, 2500, 3);
    const int32_t e = enemy(0, 0, 2000);
    // Enough ticks to visit every list position.
    for (int k = 0; k < object_count; ++k)
        run();
    EXPECT_EQ(objects[gun].target, e);
    EXPECT_NE(objects[gun].target, friendly);
    // Under multiplayer rules only the own class code is spared.
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    objects[gun].target = -1;
    objects[e].x += 100000; // out of reach and inaudible
    // Distance alone is not enough, since a noisy vehicle could still be heard.
    veh(e).noise = 0;
    for (int k = 0; k < object_count; ++k)
        run();
    EXPECT_EQ(objects[gun].target, friendly);
}

TEST_F(GunnerTest, AnswersAHitOnItsCarrierByThePilotOfTheRecord)
{
    make_gun();
    // The first run below leaves the target at -1, which shows that the scan does not pick up the
    // shooter at this range. The target set by the second run therefore comes from the log.
    const int32_t shooter = enemy(0, 0, 50000);
    const int32_t sp = pilot_create(2, 0, shooter);
    pilots[sp].slot_or_id = 42;
    mission_event(1, shooter, carrier, 41); // another pilot id: ignored
    run();
    EXPECT_EQ(objects[gun].target, -1);
    mission_log_clear();
    mission_event(2, shooter, carrier, 42);
    run();
    EXPECT_EQ(objects[gun].target, shooter);
    // The serial is stored with the index, so that a later object in the same slot is not mistaken
    // for the shooter.
    EXPECT_EQ(objects[gun].target_serial, objects[shooter].serial);
}

TEST_F(GunnerTest, FiresOnlyInsideTheWindow)
{
    make_gun();
    // Half the gun's own length. The case at half of this lies inside the gun's body, where it
    // must hold its fire.
    const float hz = object_class_table[21].half_extent[2];
    const struct {
        float dx, dy, dz;
        bool fire;
    } cases[] = {
        {0, 0, 1000, true},     {10, -10, 2500, true}, {0, 0, 2600, false}, {0, 0, hz * 0.5f, false},
        {200, 0, 1000, false},  {0, 200, 1000, false}, {0, 0, -1000, false},
    };
    for (const auto& k : cases) {
        const int32_t e = enemy(k.dx, k.dy, k.dz);
        ASSERT_LT(objects[e].radius, 200.0f) << "the side offsets lie outside the target";
        objects[gun].target = e;
        run();
        // Needed before the button check: a dropped target would also leave the button up, and the
        // cases that expect no shot would pass for the wrong reason.
        ASSERT_EQ(objects[gun].target, e);
        EXPECT_EQ((veh(gun).buttons & 1) != 0, k.fire) << k.dx << " " << k.dy << " " << k.dz;
        objects[e].flags &= uint8_t(~OF_LIVE);
        // Takes the position in the object list, not the object index. Without the removal,
        // targets of earlier cases would stay in the world.
        object_remove(objects[e].list_slot);
    }
}

TEST_F(GunnerTest, LeadFollowsTheLaunchSpeedAndAnEmptySlotAimsStraight)
{
    make_gun();
    const int32_t e = enemy(0, 0, 1000);
    objects[e].vx = 10.0f;
    vehicle_state& v = veh(gun);
    v.primary_slot = 0;
    v.slots[0].row = 1;
    const float speed = weapon_class_table[1].speed;
    ASSERT_GT(speed, 0.0f);
    objects[gun].target = e;
    run();
    // Flight time times side speed gives the lead, stored as a ratio to the distance. At a launch
    // speed of 100 the shot needs 1000 / 100 = 10 ticks, the target moves 10 x 10 = 100, and the
    // ratio is 100 / 1000 = 0.1. Element 2 keeps the distance itself.
    EXPECT_NEAR(v.target_delta[0], (1000.0f / speed) * 10.0f / 1000.0f, 1e-5f);
    EXPECT_NEAR(v.target_delta[2], 1000.0f, 1e-3f);
    // Row 0 marks the slot as empty. With no launch speed there is no lead, and as run() does not
    // move the target, the side ratio is exactly 0.
    v.slots[0].row = 0;
    run();
    EXPECT_EQ(v.target_delta[0], 0.0f);
}

TEST_F(GunnerTest, TargetBehindTurnsAtFullAuthorityWithoutDamping)
{
    make_gun();
    pilots[gunner].authority = 77;
    vehicle_state& v = veh(gun);
    // Marker values: the damped path for a target ahead writes the new ratio into steering[1], so
    // finding them unchanged proves that path was not taken.
    v.steering[1] = 0.25f, v.steering[2] = -0.5f;
    const struct {
        float dx, dy;
    } cases[] = {{300, 100}, {-300, 100}, {300, -100}, {-300, -100}};
    for (const auto& k : cases) {
        const int32_t e = enemy(k.dx, k.dy, -1000);
        objects[gun].target = e;
        run();
        ASSERT_EQ(objects[gun].target, e);
        // The gun faces +z with no turn: its frame's x and y signs follow the world offset's.
        float d[3] = {k.dx, k.dy, -1000};
        const game_object& g = objects[gun];
        points_rotate_inverse_pose(d, pose{g.x, g.y, g.z, g.pitch, g.yaw, g.roll}, 1);
        EXPECT_EQ(v.controls[0], d[0] > 0 ? 77 : -77);
        EXPECT_EQ(v.controls[1], d[1] > 0 ? 77 : -77);
        EXPECT_EQ(v.steering[1], 0.25f) << "previous ratios kept";
        EXPECT_EQ(v.steering[2], -0.5f);
        objects[e].flags &= uint8_t(~OF_LIVE);
        object_remove(objects[e].list_slot);
    }
}

TEST_F(GunnerTest, TargetAheadIsDampedOnceTheRatioShrinksFast)
{
    make_gun();
    vehicle_state& v = veh(gun);
    const int32_t e = enemy(200, 0, 1000);
    objects[gun].target = e;
    float d[3] = {200, 0, 1000};
    const game_object& g = objects[gun];
    points_rotate_inverse_pose(d, pose{g.x, g.y, g.z, g.pitch, g.yaw, g.roll}, 1);
    // Side offset over forward distance, 200 / 1000, so 0.2 in size. The sign is taken from the
    // rotation rather than assumed.
    const float X = d[0] / std::fabs(d[2]);
    const int toward = X > 0 ? 100 : -100;
    // Far from the previous ratio (growing): turn toward the target.
    v.steering[1] = 0.0f;
    run();
    EXPECT_EQ(v.controls[0], toward);
    // The current ratio is stored as the previous one for the next tick, which is why the second
    // half has to set it again.
    EXPECT_FLOAT_EQ(v.steering[1], X);
    // The ratio shrinking by more than 4 % a tick: the turn reverses to brake.
    v.steering[1] = X * 1.1f;
    run();
    EXPECT_EQ(v.controls[0], -toward);
}

// ---------------------------------------------------------------------------------------------
// Escape capsules.

class CapsuleTest : public GunnerTest {
protected:
    // A player pilot of slot s in an escape capsule with `life` ticks left.
    int32_t capsule_for(int s, int32_t life, uint8_t code = 23)
    {
        const int32_t c = spawn(code, 0, 3000, 0, 23);
        objects[c].life = life;
        const int32_t p = pilot_create(0, s, c);
        // Marks the pilot as sitting in a capsule; a successful respawn clears it.
        pilots[p].flags |= 0x10;
        player_slot_pilot[s] = p;
        return c;
    }
    void add_point(float cell_x, float cell_y)
    {
        spawn_point& sp = spawn_points[spawn_point_count++];
        sp = {};
        sp.cell_x = cell_x, sp.cell_y = cell_y;
    }
    int count_calls(const std::string& prefix)
    {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" test.
        return int(std::count_if(sim_calls.begin(), sim_calls.end(),
                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

TEST_F(CapsuleTest, EndsACampaignMissionWhenItsLifeRunsOut)
{
    base_count = 1; // a campaign world with a base
    const int32_t c = capsule_for(0, 450);
    const int32_t p = player_slot_pilot[0];
    // Life falls by one a tick, so 449 ticks take it from 450 to 1 without ending the mission; the
    // tick after the loop is the 450th.
    for (int t = 1; t < 450; ++t) {
        controllers_tick();
        ASSERT_EQ(mission_end_request, 0) << t;
    }
    controllers_tick();
    EXPECT_EQ(mission_end_request, 1);
    EXPECT_EQ(pilot_count, 1) << "a capsule pilot is never removed";
    EXPECT_EQ(pilots[p].object, c);
    EXPECT_TRUE(objects[c].flags & OF_LIVE);
}

TEST_F(CapsuleTest, DeathmatchRespawnsAlternateBetweenTwoPoints)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(100, 40);
    add_point(150, 200);
    player_ship_type[3] = 2;
    const int want[] = {1, 0, 1, 0};
    for (int k : want) {
        sim_calls.clear();
        // Whatever the draw, the point last used is skipped.
        rand_seed = uint32_t(k * 7654321 + 5);
        const int32_t c = capsule_for(3, 1);
        const int32_t p = player_slot_pilot[3];
        view_object = c;
        // capsule_pilot() has no arguments and is called here without the tick around it, so the
        // globals that name its pilot, object, vehicle and class must be set by hand.
        pilot_loop_position = p;
        cur_pilot = &pilots[p];
        cur_object = &objects[c];
        cur_vehicle = &veh(c);
        cur_class = &object_class_table[23];
        capsule_pilot();
        ASSERT_EQ(last_spawn_point, k);
        const int32_t o = pilots[p].object;
        ASSERT_NE(o, c);
        EXPECT_FALSE(objects[c].flags & OF_LIVE);
        EXPECT_EQ(veh(c).pilot, -1);
        EXPECT_EQ(pilots[p].flags & 0x10, 0);
        // Must be renewed together with the index, or the pilot would look like one whose object
        // is gone.
        EXPECT_EQ(pilots[p].object_serial, objects[o].serial);
        EXPECT_EQ(veh(o).pilot, p);
        // Cells become world units around the middle of the map, 320 to a cell, and z runs against
        // cell y. Point 0 at (100, 40) gives x = -27.5 x 320 = -8800 and z = 87.5 x 320 = 28000.
        EXPECT_EQ(objects[o].x, (spawn_points[k].cell_x - 127.5f) * 320.0f);
        EXPECT_EQ(objects[o].z, (127.5f - spawn_points[k].cell_y) * 320.0f);
        EXPECT_EQ(objects[o].y, terrain_height_at(0, objects[o].x, objects[o].z) + 500.0f);
        // Stored as the index plus one.
        EXPECT_EQ(veh(o).spawn_point, k + 1);
        EXPECT_EQ(objects[o].class_code, 4) << "the slot's own skin code";
        EXPECT_EQ(objects[o].subtype, 2);
        EXPECT_TRUE(veh(o).toggles & TG_SONAR);
        EXPECT_EQ(veh(o).energy, object_class_table[2].max_energy) << "initial loadout";
        EXPECT_EQ(view_object, o);
        EXPECT_EQ(player_object, o);
        EXPECT_EQ(camera_mode, 1);
        EXPECT_EQ(count_calls("texture_reload:4"), 1);
        EXPECT_EQ(count_calls("force_feedback:1"), 1);
        // The world step removes the capsule; the player ejects again later.
        object_remove(objects[c].list_slot);
    }
}

TEST_F(CapsuleTest, RespawnWaitsWhileNoSlotHoldsThePilotOrThePoolsAreFull)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(100, 40);
    player_ship_type[5] = 2;
    const int32_t c = capsule_for(5, 1);
    const int32_t p = player_slot_pilot[5];
    player_slot_pilot[5] = -1;
    controllers_tick();
    // Life is held at 1 instead of running out, so the next tick tries the respawn again and the
    // pilot keeps its capsule meanwhile.
    EXPECT_EQ(objects[c].life, 1);
    EXPECT_TRUE(objects[c].flags & OF_LIVE);
    EXPECT_EQ(pilots[p].object, c);
    EXPECT_TRUE(pilots[p].flags & 0x10);

    player_slot_pilot[5] = p;
    std::vector<int32_t> fill;
    // The capsule still holds its own record while the new ship is made, so a full pool blocks the
    // respawn even though the capsule is about to go.
    while (vehicle_count < VEHICLE_CAPACITY)
        fill.push_back(spawn(2, 0, 0, 0, 2));
    controllers_tick();
    EXPECT_EQ(objects[c].life, 1);
    EXPECT_EQ(pilots[p].object, c);

    objects[fill.back()].flags &= uint8_t(~OF_LIVE);
    object_remove(objects[fill.back()].list_slot);
    controllers_tick();
    EXPECT_NE(pilots[p].object, c);
    EXPECT_EQ(pilots[p].flags & 0x10, 0);
    EXPECT_FALSE(objects[c].flags & OF_LIVE);
}

TEST_F(CapsuleTest, PlayerInputIsAveragedIntoTurnAndPitchOncePerFrame)
{
    const int32_t c = capsule_for(0, 300);
    const int32_t p = player_slot_pilot[0];
    current_input[0].axis[0] = 100;
    current_input[0].axis[1] = -128;
    // The capsule's own steering alone (between frames), then the same tick within a frame.
    const game_object o0 = objects[c];
    const vehicle_state v0 = veh(c);
    const pilot p0 = pilots[p];
    const uint32_t seed = rand_seed;
    frame_in_progress = 1;
    controllers_tick();
    const int c0 = veh(c).controls[0], c1 = veh(c).controls[1];
    // Puts back everything the first tick changed that the steering depends on, the random seed
    // included, so both ticks start alike and differ only in the frame flag.
    objects[c] = o0, veh(c) = v0, pilots[p] = p0, rand_seed = seed;
    frame_in_progress = 0;
    controllers_tick();
    // Halfway from the capsule's own steering to the stick: an own value of 20 gives 20 + 80 / 2 =
    // 60. Pitch works alike but stops at -127, as the stick can reach -128.
    EXPECT_EQ(veh(c).controls[0], c0 + (100 - c0) / 2);
    EXPECT_EQ(veh(c).controls[1], std::max(-127, c1 + (-128 - c1) / 2));
    // One tick off 300 although two ran, because the restore undid the first.
    EXPECT_EQ(objects[c].life, 299);
}

} // namespace
