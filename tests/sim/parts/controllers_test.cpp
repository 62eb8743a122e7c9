// Pilots and controller dispatch, the player's and the manned gun's controllers, the docking
// autopilot's engage and cancel, and the weapon selection of the input timer thread.
#include "../sim_fixture.h"
#include "sim/control.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "tests/support/fake_clock.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

// Drives the pilot controllers on a fake clock, either by calling one controller directly or by
// running dispatcher passes and world ticks. A direct call reads what the test wrote to
// current_input, while a pushed frame passes through the input ring and needs ticks to arrive.
// Results are read back from vehicles, objects, bases and the recorded sim_calls and sim_checks.
// The derived fixtures call this SetUp first and then add a target scene, a bay or empty weapon
// slots. Weapon selection works on a published copy of the local vehicle's state, so a test has to
// publish before it samples.
class ControllersTest : public SimTest {
protected:
    // Several tests call this again inside a case loop, so it has to bring the globals back from a
    // used state as well as from a fresh one.
    void SetUp() override
    {
        SimTest::SetUp();
        plat_clock_use_fake(true);
        plat_clock_set(1000);
        input_ring_reset(0);
        game_event_queue_clear();
        game_events_dropped = 0;
        camera_table_reset();
        game_flags = 0;
        team_play = false;
        sim_tick = 0;
        game_over = 0;
        pause_flag = 0;
        mission_end_request = 0;
        time_limit_ticks = 0;
        frame_in_progress = 0;
        mission_tick_countdown = 40;
        world_started = 1;
        ticks_due = 0;
        view_object = -1;
        net_own_slot = 0;
        std::memset(current_input, 0, sizeof current_input);
        std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
        weapon_selection_bind(requests, digits, &buttons);
        weapon_selection_publish(); // no local vehicle yet
    }
    void TearDown() override
    {
        // The bound pointers refer to members of this fixture, so they are replaced before the
        // fixture object is destroyed.
        weapon_selection_bind(nullptr, nullptr, nullptr);
        plat_clock_use_fake(false);
        SimTest::TearDown();
    }

    // Goes from object index to record index to vehicle. Nothing is checked, so the object must be
    // live and own a vehicle record.
    vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // A unit with a kind-0 pilot bound to a player slot.
    int32_t player_unit(int slot, uint8_t code = 1, float x = 0, float y = 3000, float z = 0)
    {
        const int32_t o = spawn(code, x, y, z, code);
        const int32_t p = pilot_create(0, slot, o);
        // The slot table is filled by hand. Lookups that start from a player slot, such as the
        // weapon selection's search for the local vehicle, find the pilot through it.
        player_slot_pilot[slot] = p;
        return o;
    }
    // Runs the controller of pilot p as the dispatcher would.
    int32_t run_player(int32_t p)
    {
        // player_controller takes no argument and finds its pilot through cur_pilot, so this has
        // to be set before the call.
        cur_pilot = &pilots[p];
        return player_controller();
    }
    int32_t run_gun(int32_t p)
    {
        cur_pilot = &pilots[p];
        return manned_gun_controller();
    }
    // Queues the record instead of writing current_input, so the vehicle sees nothing of it until
    // enough ticks have run.
    void push_frame(const input_record& slot0) { input_ring_put(slot0, 0); }
    void tick()
    {
        // One tick is made due per call, so four calls of tick() step through one input frame.
        ticks_due = 1;
        world_tick();
    }

    uint8_t requests[2] = {0, 0};
    std::atomic<uint8_t> digits[10] = {};
    uint8_t buttons = 0;
};

// ---------------------------------------------------------------------------------------------
// Input frames reach the vehicle at the frame's last tick.

TEST_F(ControllersTest, FrameAppliesAtItsFourthTickAndThrottleMovesTheVehicle)
{
    const int32_t o = player_unit(0);
    vehicle_state& v = veh(o);
    v.energy = 100000;
    // The later checks XOR against this value. They hold for the bomb bit only if it is clear
    // here, because bomb is a level that the empty second frame sets back to 0.
    const uint8_t before = v.toggles;
    input_record r{};
    r.axis[5] = -127;
    r.misc = 0x02 | 0x08; // lock (flips) and bomb (a level for one frame)
    push_frame(r);
    float vz[4];
    for (int t = 0; t < 4; ++t) {
        tick();
        // Speeds are kept per tick so that gains can be compared. The gain in the 4th tick, vz[3]
        // - vz[2], must exceed five times the gain in the 3rd, which a steady drift would not do.
        vz[t] = objects[o].vz;
        if (t < 3) {
            EXPECT_EQ(v.controls[5], 0) << "tick " << t + 1;
            EXPECT_EQ(v.toggles, before) << "tick " << t + 1;
            EXPECT_LT(std::fabs(v.throttle), 0.01f) << "tick " << t + 1;
        }
    }
    EXPECT_EQ(v.controls[5], -127);
    EXPECT_EQ(v.toggles, before ^ TG_LOCK ^ TG_BOMB) << "each press acts once per frame";
    EXPECT_GT(v.throttle, 0.5f);
    // Before the 4th tick only the water current moves the vehicle.
    EXPECT_GT(vz[3] - vz[2], 5.0f * std::fabs(vz[2] - vz[1]) + 0.005f)
        << "throttle -127 drives the vehicle forward from the 4th tick";

    // An empty frame releases the keys. Levels and axes fall back to 0, while a flipped toggle
    // keeps its new state because no second press arrives.
    push_frame(input_record{});
    for (int t = 0; t < 4; ++t)
        tick();
    EXPECT_EQ(v.toggles, before ^ TG_LOCK) << "the bomb level lasted one frame, the lock flip stays";
    EXPECT_EQ(v.controls[5], 0);
}

// For the player, misc bits 0x28 are copied as levels and bits 0xD6 flip. For the gun both groups
// flip. With toggles 0x08 and misc 0x20, the player drops 0x08 and takes 0x20, giving 0x20, while
// the gun computes 0x08 ^ 0x20 = 0x28.
TEST_F(ControllersTest, ToggleBitsFollowTheMiscByte)
{
    struct Case {
        uint8_t toggles, misc, player, gun;
    } cases[] = {
        {0x00, 0x28, 0x28, 0x28}, // bomb and flare: levels for the player, flips for the gun
        {0x28, 0x00, 0x00, 0x28},
        {0xC4, 0xD6, 0x12, 0x12}, // lock, repair, sonar, engine, headlights flip
        {0x00, 0x01, 0x00, 0x00}, // toggle-dock is not a toggle bit
        {0x01, 0xFE, 0xFF, 0xFF},
        {0x08, 0x20, 0x20, 0x28},
    };
    const int32_t o = player_unit(0);
    const int32_t p = veh(o).pilot;
    const int32_t g = spawn(21, 0, 3000, 0, 21);
    const int32_t gp = pilot_create(4, 1, g);
    for (const Case& c : cases) {
        veh(o).toggles = c.toggles;
        veh(g).toggles = c.toggles;
        // Misc bit 0x01 is the dock key, and the autopilot toggle is also bit 0x01. Without a
        // candidate bay the key cannot engage, so the case {0x00, 0x01} ends at 0x00.
        veh(o).dock_candidate = -1;
        current_input[0].misc = c.misc;
        current_input[1].misc = c.misc;
        run_player(p);
        run_gun(gp);
        EXPECT_EQ(veh(o).toggles, c.player) << int(c.toggles) << "/" << int(c.misc);
        EXPECT_EQ(veh(g).toggles, c.gun) << int(c.toggles) << "/" << int(c.misc);
    }
}

// The upper four bits of the button byte carry the slot number plus one, and 0 means no selection.
// With four primary slots, codes 1 to 4 name primary slots 0 to 3 and codes 5 to 10 name secondary
// slots 4 to 9.
TEST_F(ControllersTest, SelectionCodePicksPrimaryOrSecondarySlot)
{
    struct Case {
        uint8_t code;
        bool viewed;
        int primary, secondary;
        bool sound;
    } cases[] = {
        {5, true, 0, 4, true},    // above primary_slots 4: a secondary slot, with the sound
        {5, false, 0, 4, false},  // not the camera's vehicle: silent
        {4, true, 3, 9, false},   // a primary slot: silent
        {10, true, 0, 9, true},
        {11, true, 0, 9, false},  // names no slot: no change
        {15, true, 0, 9, false},
        {0, true, 0, 9, false},
    };
    const int32_t o = player_unit(0);
    const int32_t p = veh(o).pilot;
    ASSERT_EQ(object_class_table[1].primary_slots, 4);
    for (const Case& c : cases) {
        // Both fields are set anew so that a change made by one case does not reach the next. Code
        // 10 picks slot 9, which is already selected here, so that case shows that the sound plays
        // even when the slot stays the same.
        veh(o).primary_slot = 0;
        veh(o).secondary_slot = 9;
        view_object = c.viewed ? o : -1;
        current_input[0].buttons = uint8_t(c.code << 4);
        sim_calls.clear();
        run_player(p);
        EXPECT_EQ(veh(o).primary_slot, c.primary) << int(c.code);
        EXPECT_EQ(veh(o).secondary_slot, c.secondary) << int(c.code);
        // The expected call carries serial * 16 + 5, so serial 3 would give 53. It must be the
        // first recorded call, which is why sim_calls is cleared before the controller runs.
        const std::string sound = "sound_play:12:" + std::to_string(objects[o].serial * 16 + 5);
        EXPECT_EQ(!sim_calls.empty() && sim_calls[0] == sound, c.sound) << int(c.code);
    }
    // The gun applies the same codes silently.
    const int32_t g = spawn(21, 0, 3000, 0, 21);
    const int32_t gp = pilot_create(4, 1, g);
    view_object = g;
    current_input[1].buttons = 5 << 4;
    sim_calls.clear();
    run_gun(gp);
    EXPECT_EQ(veh(g).secondary_slot, 4);
    EXPECT_TRUE(sim_calls.empty());
}

// With frame_in_progress set, both controllers return 0 and leave the control bytes alone although
// input is waiting. The gun runs last, so cur_object pointing to it shows that the current records
// are set before the frame test ends the call.
TEST_F(ControllersTest, ControllersWaitWhileTheFrameIsInProgress)
{
    const int32_t o = player_unit(0);
    const int32_t g = spawn(21, 0, 3000, 0, 21);
    const int32_t gp = pilot_create(4, 1, g);
    current_input[0].axis[0] = 90;
    current_input[1].axis[0] = 90;
    frame_in_progress = 1;
    EXPECT_EQ(run_player(veh(o).pilot), 0);
    EXPECT_EQ(run_gun(gp), 0);
    EXPECT_EQ(veh(o).controls[0], 0);
    EXPECT_EQ(veh(g).controls[0], 0);
    EXPECT_EQ(cur_object, &objects[g]) << "the current records are set first";
}

TEST_F(ControllersTest, ControlBytesStayInRangeAndBadSlotsReadNoRecord)
{
    const int32_t o = player_unit(0);
    const int32_t p = veh(o).pilot;
    // The lowest signed byte has no positive counterpart, so -128 becomes -127 and the control
    // range is symmetric. The other end, 127, passes unchanged.
    current_input[0].axis[2] = -128;
    current_input[0].axis[3] = 127;
    run_player(p);
    EXPECT_EQ(veh(o).controls[2], -127);
    EXPECT_EQ(veh(o).controls[3], 127);
    for (int32_t slot : {-1, 16, 1000}) {
        pilots[p].slot_or_id = slot;
        // The input for axis 3 is still 127, so a 5 that survives proves that the controller wrote
        // nothing for the bad slot.
        veh(o).controls[3] = 5;
        EXPECT_EQ(run_player(p), 0);
        EXPECT_EQ(veh(o).controls[3], 5) << slot;
    }
}

// ---------------------------------------------------------------------------------------------
// Target stepping.

class TargetTest : public ControllersTest {
protected:
    void SetUp() override
    {
        ControllersTest::SetUp();
        // With a divisor of 1 a unit's noise reads directly as its detection range in world units:
        // noise 5000 is heard at 1000, and noise 999 is not. Classes 1 and 21 are the two that do
        // the listening in these tests.
        object_class_table[1].sensor_divisor = 1.0f;
        object_class_table[21].sensor_divisor = 1.0f;
        own = player_unit(0, 1, 0, 3000, 0);
        pl = veh(own).pilot;
    }
    // An enemy (class 2) at an offset from the own vehicle, noise n.
    int32_t unit_at(uint8_t code, float dx, float dy, float dz, float noise = 5000.0f)
    {
        // The offsets equal world coordinates in x and z because the own vehicle stands at 0,
        // 3000, 0. Only y needs the 3000 added.
        const int32_t o = spawn(code, dx, 3000 + dy, dz, code);
        veh(o).noise = noise;
        return o;
    }
    int32_t own = -1, pl = -1;
};

// A candidate must lie in front, with x/z below 0.47 and y/z below 0.38, both strict. It must also
// lie inside a box and then a sphere of the detection range. In the sphere case 300 and 960 are
// each below 1000, but the distance is the root of 1011600, about 1005.8, so it is refused.
TEST_F(TargetTest, UpwardStepAcceptsOnlyDetectableEnemiesInTheCone)
{
    struct Case {
        const char* what;
        uint8_t code;
        float dx, dy, dz, noise;
        uint8_t flags;
        bool accepted;
    } cases[] = {
        {"enemy ahead", 2, 100, 50, 1000, 5000, 0, true},
        {"same side", 3, 100, 50, 1000, 5000, 0, false},
        {"x/z exactly 0.47", 2, 0.47f * 1024, 0, 1024, 5000, 0, false},
        {"x/z just inside", 2, 0.46f * 1024, 0, 1024, 5000, 0, true},
        {"y/z exactly 0.38", 2, 0, 0.38f * 1024, 1024, 5000, 0, false},
        {"behind", 2, 0, 0, -1000, 5000, 0, false},
        {"hidden", 2, 0, 0, 1000, 5000, OF_HIDDEN, false},
        {"too quiet", 2, 0, 0, 1000, 999, 0, false},
        {"box test", 2, 0, 0, 1000, 1000, 0, false},   // |dz| not below the range
        {"sphere test", 2, 300, 0, 960, 1000, 0, false}, // every axis inside, the sphere not
    };
    for (const Case& c : cases) {
        // Starts over for each case. A unit left from an earlier case would be a second candidate
        // and could be picked in place of the one under test.
        SetUp();
        const int32_t e = unit_at(c.code, c.dx, c.dy, c.dz, c.noise);
        objects[e].flags |= c.flags;
        run_player(pl);
        EXPECT_EQ(objects[own].target, c.accepted ? e : -1) << c.what;
        if (c.accepted) {
            EXPECT_EQ(objects[own].target_serial, objects[e].serial) << c.what;
        }
    }
}

TEST_F(TargetTest, ActiveSonarUsesTheEchoAndSonarPostsCount)
{
    // Noise 0 rules out passive hearing, so this enemy can be found only through the echo range of
    // 2000, which covers its distance of 1000.
    const int32_t e = unit_at(2, 0, 0, 1000, 0.0f);
    veh(own).toggles |= TG_SONAR;
    object_class_table[2].sonar_echo_range = 2000.0f;
    run_player(pl);
    EXPECT_EQ(objects[own].target, e);

    // A pro sonar post (structure, class 64) in front; with sonar off its signature counts.
    SetUp();
    const int32_t post = spawn(64, 0, 3000, 800);
    // For a structure the signature takes the place of a vehicle's noise. Here 5000 reaches well
    // past the distance of 800.
    structures[objects[post].record].signature = 5000.0f;
    run_player(pl);
    EXPECT_EQ(objects[own].target, post);
}

TEST_F(TargetTest, UpwardWalkStartsAfterTheOldTargetAndExaminesItLast)
{
    const int32_t a = unit_at(2, 0, 0, 1000);
    const int32_t b = unit_at(2, 10, 0, 1200);
    // The expected order of picks rests on a standing before b in the object list, so the test
    // stops here if the pool hands out list slots in another order.
    ASSERT_LT(objects[a].list_slot, objects[b].list_slot);
    set_object_target(own, a);
    // The first call steps from a to b. The second runs past the end of the list and comes round
    // to a. The third finds b hidden and goes right round, ending at a again.
    veh(own).lock = 0; // not in view: a new pick every frame
    run_player(pl);
    EXPECT_EQ(objects[own].target, b);
    run_player(pl);
    EXPECT_EQ(objects[own].target, a) << "wraps past the end of the list";
    objects[b].flags |= OF_HIDDEN;
    run_player(pl);
    EXPECT_EQ(objects[own].target, a) << "the start position is examined last";
}

TEST_F(TargetTest, LockedTargetIsKeptOrSteppedByTheButtons)
{
    const int32_t a = unit_at(2, 0, 0, 1000);
    const int32_t b = unit_at(2, 10, 0, 1200);
    // A third enemy behind b tells the directions apart: from b, a step down the list gives a,
    // while a step up would give c.
    const int32_t c = unit_at(2, 20, 0, 1400);
    set_object_target(own, b);
    veh(own).lock = 1;
    // The count on the target is the other half of the lock and is set by hand to match. Stepping
    // away must lower it to 0 along with clearing the own lock.
    veh(b).locked_on_count = 1;
    run_player(pl);
    EXPECT_EQ(objects[own].target, b) << "locked and no button: kept";
    EXPECT_EQ(veh(own).lock, 1);

    current_input[0].buttons = 0x08; // target-fwd: steps down the list
    run_player(pl);
    EXPECT_EQ(objects[own].target, a);
    EXPECT_EQ(veh(b).locked_on_count, 0) << "the old target's lock is released";
    EXPECT_EQ(veh(own).lock, 0);

    veh(own).lock = 1;
    current_input[0].buttons = 0x04; // target-rev: steps up
    run_player(pl);
    EXPECT_EQ(objects[own].target, b);
    EXPECT_EQ(veh(a).locked_on_count, 0) << "a count of 0 is not taken below 0";
    (void)c;

    // Docked or in a bay: no stepping at all.
    veh(own).state = VS_BAY;
    // Unlocked and with target-rev still pressed, a vehicle outside a bay would step on from b to
    // c. Keeping b therefore shows that the bay state stops the stepping.
    veh(own).lock = 0;
    run_player(pl);
    EXPECT_EQ(objects[own].target, b);
}

TEST_F(TargetTest, TeamPlaySkipsTeammatesOnTheUpwardStepOnly)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    team_play = true;
    player_color[0] = player_color[1] = 3;
    player_color[2] = 5;
    // The teammate uses class 2, which counts as an enemy by side, so only the equal colour 3 can
    // keep it from being picked.
    const int32_t mate = player_unit(1, 2, 0, 3000, 1000);
    veh(mate).noise = 5000.0f;
    run_player(pl);
    EXPECT_EQ(objects[own].target, -1) << "a teammate is skipped";
    const int32_t foe = player_unit(2, 2, 0, 3000, 1100);
    veh(foe).noise = 5000.0f;
    run_player(pl);
    EXPECT_EQ(objects[own].target, foe);
    // From the foe, the next unit down the list is the teammate. The lock and the target-fwd
    // button force that downward step.
    veh(own).lock = 1;
    current_input[0].buttons = 0x08;
    run_player(pl);
    EXPECT_EQ(objects[own].target, mate) << "the downward step has no team test";
}

TEST_F(TargetTest, MannedGunHasAWideConeAndFollowsItsOwnFrame)
{
    const int32_t g = spawn(21, 0, 3000, 0, 21);
    const int32_t gp = pilot_create(4, 1, g);
    // A gun turned a quarter left on its carrier: its forward is world +x.
    objects[g].yaw = 1.5707964f;
    // This unit would be straight ahead if the gun's yaw were ignored. With the quarter turn it
    // lies to the side, with no forward distance.
    const int32_t ahead_world_z = unit_at(2, 0, 0, 1000);
    // In the gun's frame the forward distance is 1000 and the height 900, a ratio of 0.9. The
    // player's limit of 0.38 would refuse it.
    const int32_t wide = unit_at(1, 1000, 900, 0); // same side as nobody matters: no side test
    objects[g].target_serial = 12345;
    current_input[1].buttons = 0x08;
    run_gun(gp);
    EXPECT_EQ(objects[g].target, wide) << "|y/z| 0.9 lies in the gun's cone";
    EXPECT_EQ(objects[g].target_serial, 12345) << "the gun writes the target index only";
    EXPECT_EQ(veh(g).buttons & 0x08, 0) << "target-fwd is used up";
    (void)ahead_world_z;

    current_input[1].buttons = 0;
    objects[g].target = -1;
    run_gun(gp);
    EXPECT_EQ(objects[g].target, -1) << "no stepping without target-fwd";
}

// ---------------------------------------------------------------------------------------------
// Docking key, engage and cancel.

class DockTest : public ControllersTest {
protected:
    void SetUp() override
    {
        ControllersTest::SetUp();
        own = player_unit(0, 1, 0, 3000, 0);
        pl = veh(own).pilot;
        bay = spawn(66, 0, 3000, 2000);
        base = structures[objects[bay].record].base;
        // dock_engage and dock_cancel act on the current records. The tests that call them
        // directly have no controller run to set these, so it is done here.
        cur_object = &objects[own];
        cur_vehicle = &veh(own);
    }
    int32_t own = -1, pl = -1, bay = -1, base = -1;
};

TEST_F(DockTest, EngageNeedsANearestBayAndAFreeAutopilot)
{
    ASSERT_GE(base, 0);
    vehicle_state& v = veh(own);
    v.dock_candidate = -1;
    dock_engage(bay);
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, 0) << "no bay in reach";
    EXPECT_EQ(v.dock_target, -1);

    v.dock_candidate = bay;
    dock_engage(bay);
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, 1);
    EXPECT_EQ(v.dock_target, bay);

    dock_engage(bay + 1);
    EXPECT_EQ(v.dock_target, bay) << "already engaged";

    // The autopilot is switched off before the next call. Otherwise the engage would be refused as
    // already engaged, and the test of the bay index would show nothing.
    v.toggles &= ~TG_AUTOPILOT;
    v.dock_target = -1;
    dock_engage(OBJECT_CAPACITY);
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, 0) << "a bay index outside the pool";
    EXPECT_EQ(v.dock_target, -1);
}

TEST_F(DockTest, CancelFreesTheReservationWhoeverHoldsIt)
{
    vehicle_state& v = veh(own);
    bases[base].dock_flags |= 0x01;
    // The occupant is deliberately not the own vehicle. Cancelling clears the reservation bit
    // without comparing the holder, so the caller's engaged state is the only condition.
    bases[base].occupant = 999;
    v.dock_target = bay;
    dock_cancel();
    EXPECT_EQ(bases[base].dock_flags & 0x01, 1) << "not engaged: nothing";
    EXPECT_EQ(v.dock_target, bay);

    v.toggles |= TG_AUTOPILOT;
    dock_cancel();
    EXPECT_EQ(bases[base].dock_flags & 0x01, 0);
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(v.dock_target, -1);

    // An engaged autopilot may have no target. Cancel must then still clear the toggle, without
    // using -1 to look up a base.
    v.toggles |= TG_AUTOPILOT;
    v.dock_target = -1;
    dock_cancel();
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, 0) << "engaged without a target";
}

TEST_F(DockTest, DockKeyEngagesOrCancels)
{
    struct Case {
        const char* what;
        float distance;
        uint8_t bay_flags, state;
        bool engaged;
    } cases[] = {
        {"free bay in reach", 4799.0f, 0x00, 0x00, true},
        {"at 4800", 4800.0f, 0x00, 0x00, false},
        {"occupied", 100.0f, 0x01, 0x00, false},
        {"docked", 100.0f, 0x00, 0x01, false},
        {"resting on a bay", 100.0f, 0x00, 0x02, true},
    };
    for (const Case& c : cases) {
        vehicle_state& v = veh(own);
        // The dock key cancels when the autopilot is engaged, so each case has to begin with it
        // off for the key to mean engage.
        v.toggles &= ~TG_AUTOPILOT;
        v.dock_target = -1;
        v.dock_candidate = bay;
        v.dock_distance = c.distance;
        v.state = c.state;
        // Replaces only the reservation bit and keeps the other flags of the base, because the
        // same base serves every case.
        bases[base].dock_flags = uint8_t((bases[base].dock_flags & ~0x01) | c.bay_flags);
        current_input[0].misc = 0x01;
        run_player(pl);
        EXPECT_EQ((v.toggles & TG_AUTOPILOT) != 0, c.engaged) << c.what;
        EXPECT_EQ(v.dock_target, c.engaged ? bay : -1) << c.what;
    }
    // Pressed again while engaged: cancelled and the reservation freed.
    vehicle_state& v = veh(own);
    // Relies on the last case of the table having left the vehicle engaged and the dock key still
    // set in current_input, so the next run counts as a second press. A case added at the end must
    // engage too.
    bases[base].dock_flags |= 0x01;
    run_player(pl);
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(v.dock_target, -1);
    EXPECT_EQ(bases[base].dock_flags & 0x01, 0);
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

TEST_F(ControllersTest, RemovalRunsThePilotMovedIntoTheFreedIndex)
{
    // Pool: gone gun, player A, gone gun, player B. Each player flips its lock toggle once.
    const int32_t a = spawn(1, 0, 3000, 0, 1), b = spawn(1, 500, 3000, 0, 1);
    // The pilots get indices 0 to 3. Removing the gone gun at 0 moves B from 3 to 0, so index 0
    // has to be run again before the pass goes on to A at 1. The gun at 2 is last by then and is
    // simply dropped, which leaves two pilots.
    pilot_create(4, 2, -1);
    const int32_t pa = pilot_create(0, 0, a);
    pilot_create(4, 3, -1);
    pilot_create(0, 1, b);
    player_slot_pilot[0] = pa;
    player_slot_pilot[1] = 3;
    // Lock is a flip, which makes it a run counter: a pilot that is skipped leaves the bit as it
    // was, and one that runs twice flips it back. Only a single run gives the expected XOR.
    current_input[0].misc = current_input[1].misc = 0x02;
    const uint8_t ta = veh(a).toggles, tb = veh(b).toggles;
    controllers_tick();
    EXPECT_EQ(pilot_count, 2);
    EXPECT_EQ(veh(a).toggles, ta ^ TG_LOCK);
    EXPECT_EQ(veh(b).toggles, tb ^ TG_LOCK) << "B moved into index 0 and ran exactly once";
    EXPECT_EQ(player_slot_pilot[1], 0);
    EXPECT_EQ(pilots[0].object, b);
    EXPECT_TRUE(sim_checks.empty());
}

TEST_F(ControllersTest, TwoRemovalsAtOneIndexInOnePass)
{
    const int32_t a = spawn(1, 0, 3000, 0, 1);
    const int32_t g = spawn(21, 0, 3000, 0, 21);
    pilot_create(4, 2, -1);
    pilot_create(0, 0, a);
    const int32_t gp = pilot_create(4, 3, g);
    objects[g].serial += 1; // the gun's object was replaced: its pilot is gone too
    (void)gp;
    // Removing index 0 brings in the last pilot, the gun from index 2, which is gone as well.
    // Removing that one brings in player A. The dispatcher must test the same index until the
    // pilot there stays, and must correct the vehicle's link to its pilot.
    controllers_tick();
    ASSERT_EQ(pilot_count, 1);
    EXPECT_EQ(pilots[0].object, a);
    EXPECT_EQ(veh(a).pilot, 0);
}

TEST_F(ControllersTest, UnknownKindAndCapsulePilotsStay)
{
    const int32_t c = spawn(1, 0, 3000, 0, 1);
    pilot_create(7, 0, -1);
    const int32_t cap = pilot_create(4, 1, c);
    // This flag marks a capsule pilot and is tested ahead of the manned gun's rule, under which
    // the changed serial would remove the pilot.
    pilots[cap].flags |= 0x10;
    objects[c].serial += 1; // as a manned gun it would be removed
    // The cast turns -3 into 253, so one unknown kind lies near the low end of the byte and one
    // near the high end. Both pilots stay in the pool and record no failed check.
    pilot_create(uint8_t(-3), 0, -1);
    controllers_tick();
    EXPECT_EQ(pilot_count, 3);
    EXPECT_EQ(cur_object, &objects[c]) << "the capsule's current records were set";
    EXPECT_TRUE(sim_checks.empty());
}

TEST_F(ControllersTest, PlayerSlotPassChecksKinds)
{
    const int32_t g = spawn(21, 0, 3000, 0, 21);
    player_slot_pilot[2] = pilot_create(4, 2, g); // a manned gun: accepted
    player_slot_pilot[3] = 57;                    // outside the pool: skipped
    controllers_tick();
    EXPECT_TRUE(sim_checks.empty());
    // Kind 2 is a computer pilot and may not stand in a player slot. The pass records one check
    // for it, whereas the gun and the index outside the pool recorded none.
    player_slot_pilot[4] = pilot_create(2, 0, -1);
    controllers_tick();
    EXPECT_EQ(sim_checks, std::vector<int>{0});
}

TEST_F(ControllersTest, UndockIsRetriedEveryTickUntilTheBayIsFree)
{
    const int32_t bay = spawn(66, 0, 3000, 2000);
    const int32_t b = structures[objects[bay].record].base;
    const int32_t o = player_unit(0);
    vehicle_state& v = veh(o);
    pilot& pl = pilots[v.pilot];
    v.state = VS_HANGAR | VS_BAY;
    v.dock_target = bay;
    objects[o].flags |= OF_HIDDEN;
    bases[b].dock_flags = 0x01 | 0x0C; // another vehicle holds the bay
    // The flag is the pending launch request. A pass that finds the bay reserved leaves it set, so
    // the next pass tries again, and a successful launch clears it.
    pl.flags |= 0x20;
    controllers_tick();
    controllers_tick();
    EXPECT_EQ(pl.flags & 0x20, 0x20) << "kept while the bay is busy";
    EXPECT_TRUE(objects[o].flags & OF_HIDDEN);
    bases[b].dock_flags &= ~0x01;
    controllers_tick();
    EXPECT_EQ(pl.flags & 0x20, 0) << "launched once the bay is free";
    EXPECT_FALSE(objects[o].flags & OF_HIDDEN);
}

TEST_F(ControllersTest, DockingApproachRunsOnlyWhenEngagedAndOutsideABay)
{
    // A docked player's controller leaves the current records alone; the approach (later work)
    // gets them set to the pilot's vehicle when it runs.
    struct Case {
        uint8_t pilot_flags, toggles;
        bool runs;
    } cases[] = {{0x04, 0x01, true}, {0x06, 0x01, false}, {0x04, 0x00, false}};
    for (const Case& c : cases) {
        SetUp();
        const int32_t other = spawn(1, 0, 3000, 900, 1);
        const int32_t o = player_unit(0);
        pilots[veh(o).pilot].flags = c.pilot_flags;
        veh(o).toggles = c.toggles;
        // Points the current record at an unrelated vehicle, so a change to the player's own
        // vehicle shows that the approach ran. Pilot flag 0x02 or a cleared autopilot toggle must
        // leave the pointer alone.
        cur_object = &objects[other];
        controllers_tick();
        EXPECT_EQ(cur_object == &objects[o], c.runs) << int(c.pilot_flags) << "/" << int(c.toggles);
    }
}

// ---------------------------------------------------------------------------------------------
// Weapon selection on the input timer thread.

class SelectionTest : public ControllersTest {
protected:
    void SetUp() override
    {
        ControllersTest::SetUp();
        own = player_unit(0);
        vehicle_state& v = veh(own);
        // Removes whatever weapons the vehicle was created with, so that the slots filled by arm()
        // are the only ones a selection can find.
        for (auto& s : v.slots)
            s = {};
    }
    // The first field is the rounds and the third marks the slot as holding a weapon. Rounds
    // default to 0 because a primary slot is selected without looking at them.
    void arm(int slot, int16_t rounds = 0) { veh(own).slots[slot] = {rounds, 0, 1, 0}; }
    // One sample: the shell clears the button byte, the selection runs; returns the code.
    int sample()
    {
        // The selection sees the state of the last publish, not the live vehicle, so slots changed
        // by the test have to be published before each sample.
        weapon_selection_publish();
        buttons = 0x01;
        cycle_weapon_selection();
        EXPECT_EQ(buttons & 0x0f, 0x01) << "the low bits are kept";
        return buttons >> 4;
    }
    int32_t own = -1;
};

// The code is the chosen slot plus one. A secondary request from slot 4 with armed 0x070 and
// loaded 0x050 passes slot 5, which has no rounds, and takes slot 6, giving 7. A primary request
// from slot 3 with 0x009 wraps to slot 0, giving 1.
TEST_F(SelectionTest, ChangeRequestsCycleThroughArmedSlots)
{
    struct Case {
        const char* what;
        uint8_t primary, secondary;
        uint16_t armed;  // bit i: slot i holds a weapon
        uint16_t loaded; // bit i: slot i has rounds
        int request;     // 0 primary, 1 secondary
        int code;
    } cases[] = {
        {"only the selected primary armed", 1, 4, 0x002, 0, 0, 2},
        {"next armed primary", 0, 4, 0x005, 0, 0, 3},
        {"primary wraps from n-1 to 0", 3, 4, 0x009, 0, 0, 1},
        {"the count is not looked at", 0, 4, 0x003, 0, 0, 2},
        {"secondary wraps from 9 to n", 0, 9, 0x210, 0x210, 1, 5},
        {"secondary skips empty magazines", 0, 4, 0x070, 0x050, 1, 7},
        {"no secondary rounds: the current again", 0, 6, 0x3F0, 0, 1, 7},
        {"primary outside its range restarts at 0", 7, 4, 0x3FF, 0x3FF, 0, 1},
        {"primary outside its range, nothing armed: nothing", 7, 4, 0x000, 0x000, 0, 0},
        {"secondary below n, no rounds: nothing", 0, 2, 0x00F, 0x000, 1, 0},
        {"secondary below n finds a loaded slot", 0, 2, 0x10F, 0x100, 1, 9},
    };
    for (const Case& c : cases) {
        SetUp();
        for (int i = 0; i < 10; ++i)
            if (c.armed >> i & 1)
                arm(i, int16_t((c.loaded >> i & 1) ? 5 : 0));
        veh(own).primary_slot = c.primary;
        veh(own).secondary_slot = c.secondary;
        requests[c.request] = 0xff;
        EXPECT_EQ(sample(), c.code) << c.what;
        // The request goes from 255 to 254 even in the cases that select nothing, so a press that
        // finds no slot does not stay pending.
        EXPECT_EQ(requests[c.request], 254) << c.what;
    }
}

TEST_F(SelectionTest, PrimaryRequestWinsAndSecondaryWaitsForTheNextSample)
{
    arm(0), arm(1), arm(5, 3);
    veh(own).secondary_slot = 4;
    requests[0] = requests[1] = 0xff;
    EXPECT_EQ(sample(), 2);
    EXPECT_EQ(requests[1], 0xff);
    // The waiting secondary request now runs from slot 4 and finds slot 5 with 3 rounds, hence
    // code 6.
    EXPECT_EQ(sample(), 6);
    EXPECT_EQ(requests[1], 254);
    EXPECT_EQ(sample(), 0) << "used requests select nothing";
}

TEST_F(SelectionTest, DigitKeysSelectArmedSlotsWhileHeld)
{
    arm(2), arm(6, 0), arm(9, 1);
    digits[2] = 0xff;
    // A held digit is not used up as a change request is, so each sample gives the same code until
    // the key is released.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(sample(), 3) << "sample " << k;
    digits[2] = 0;
    digits[3] = 0xff;
    EXPECT_EQ(sample(), 0) << "an empty slot";
    digits[6] = 0xff;
    // Keys 3, 6 and 9 are now down together. Slot 3 is empty and is passed over, so slot 6 is the
    // first match and gives code 7.
    digits[9] = 0xff;
    EXPECT_EQ(sample(), 7) << "a secondary without rounds still selects; the first key wins";
}

TEST_F(SelectionTest, LocalSlotDecidesTheVehicle)
{
    arm(1);
    requests[0] = 0xff;
    net_own_slot = 2;
    EXPECT_EQ(sample(), 0) << "slot 2 has no pilot";
    EXPECT_EQ(requests[0], 0xff) << "the request waits";
    const int32_t o2 = player_unit(2);
    for (auto& s : veh(o2).slots)
        s = {};
    // The request left over from the failed sample now acts on this vehicle, and slot 3 is its
    // only armed primary, so the code is 4.
    veh(o2).slots[3] = {0, 0, 1, 0};
    EXPECT_EQ(sample(), 4);
    net_own_slot = 16;
    requests[0] = 0xff;
    EXPECT_EQ(sample(), 0);
    net_own_slot = 0;
    pilots[veh(own).pilot].object = -1;
    EXPECT_EQ(sample(), 0) << "the pilot has no object";
}

TEST_F(SelectionTest, ControllerPassPublishesForTheTimerThread)
{
    arm(0), arm(2);
    veh(own).primary_slot = 0;
    requests[0] = 0xff;
    buttons = 0;
    // The slots were armed after SetUp had published, so this call still works on the old state.
    // It selects nothing and leaves the request pending for the call after the controller pass.
    cycle_weapon_selection();
    EXPECT_EQ(buttons, 0) << "nothing published yet";
    controllers_tick();
    cycle_weapon_selection();
    EXPECT_EQ(buttons >> 4, 3);
}

TEST_F(SelectionTest, TimerThreadRunsBesideTheSimulation)
{
    // The timer thread owns its bytes; it shares only the published word with the main thread
    // (checked by the thread-sanitizer build).
    arm(0), arm(1), arm(2);
    uint8_t t_requests[2] = {0, 0}, t_buttons = 0;
    std::atomic<uint8_t> t_digits[10] = {};
    // The thread gets its own request, digit and button bytes, and the binding must be done before
    // it starts, because the selection works through these pointers.
    weapon_selection_bind(t_requests, t_digits, &t_buttons);
    std::atomic<bool> stop{false};
    int last = 0;
    weapon_selection_publish();
    std::thread timer([&] {
        // Testing the stop flag at the end guarantees at least one selection, even if the main
        // loop finishes before the thread first runs.
        do {
            t_requests[0] = 0xff;
            t_buttons = 0;
            cycle_weapon_selection();
            if (t_buttons >> 4)
                last = t_buttons >> 4;
        } while (!stop.load());
    });
    for (int k = 0; k < 2000; ++k) {
        // Codes 1 to 3 keep moving the selected primary slot, so the published state changes while
        // the thread reads it.
        current_input[0].buttons = uint8_t(((k % 3) + 1) << 4);
        controllers_tick();
    }
    stop.store(true);
    // last is a plain int written by the thread, so it may be read only after the join.
    timer.join();
    EXPECT_GE(last, 1);
    EXPECT_LE(last, 3);
}

} // namespace
