// Vehicle update: depth band, energy and repair, target lock, world edge, beacon, turn integration,
// docked tick, flow noise; steering and thrust from the control bytes; the full-throttle speed curve.
#include "../sim_fixture.h"
#include "sim/contact.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/vehicle.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Fixture for tests that run single vehicle ticks. A test spawns with vehicle(), edits the live
// record through rec(), runs update() once per tick and reads the results back from the global
// pools. The record fields are written after the spawn, because vehicle() fills in the energy
// itself. Table tests that need a new vehicle per case call pools_clear() first, which makes
// earlier indexes and record references stale.
class VehicleTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // A floor at height 0 on layer 3 only: nothing above y = 64 + radius touches it.
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 256; ++c) {
                uint8_t* cell = terrain_cell(c, r);
                cell[0] = cell[1] = cell[2] = 0;
                cell[3] = cell[4] = TERRAIN_LAYER_ABSENT;
                cell[5] = 7;
            }
        water_current = {0, 0, 0};
        // Starts away from ticks 20 and 40, where BeaconBlinks sees the glow mask change, so a
        // glow mask set by a test is not altered by the beacon unless the test moves the tick
        // itself.
        sim_tick = 1;
        view_object = -1;
        game_flags = 0;
        team_play = false;
        camera_current = &camera_table[0];
    }
    // An eco scout (row 1) with full energy, engine and lamps on.
    int32_t vehicle(float x = 0, float y = 6000, float z = 0, uint8_t code = 1)
    {
        const int32_t o = spawn(code, x, y, z);
        // The next line indexes vehicles by this object's record, so the spawned code must be one
        // that owns a vehicle record. The expectation only reports a wrong code and does not stop
        // the helper.
        EXPECT_TRUE(objects[o].kind & OK_VEHICLE_RECORD);
        vehicle_state& v = vehicles[objects[o].record];
        v.energy = object_class_table[objects[o].subtype].max_energy;
        return o;
    }
    // Returns a reference into the pool, so writes take effect at once without a copy back. The
    // object index must belong to a vehicle.
    vehicle_state& rec(int32_t o) { return vehicles[objects[o].record]; }
    // Points the three cur_ globals at one and the same vehicle. They have to agree: a class
    // pointer left from another vehicle would apply the wrong limits and rates.
    void bind(int32_t o)
    {
        cur_object = &objects[o];
        cur_vehicle = &rec(o);
        cur_class = &object_class_table[objects[o].subtype];
    }
    // Binds anew on each call, so a test may switch between vehicles. The result is that of
    // vehicle_update: 0 for a tick that ran, 1 when the vehicle entered the tick with its armor
    // gone.
    int update(int32_t o)
    {
        bind(o);
        return vehicle_update(o);
    }
    // Matches the whole recorded string, arguments included, against the calls gathered so far. It
    // tells that a call happened at some point, not when or how often.
    bool called(const std::string& c) const
    {
        return std::find(sim_calls.begin(), sim_calls.end(), c) != sim_calls.end();
    }
};

// The loss per tick grows linearly past the inner limit of either ramp, 10 points for each ramp
// width of 50. At y 8000, D is 29600, which is 100 past the shallow limit 29700, so the loss is
// 100 / 50 x 10 = 20. At y 500, D is 29975, 25 past 29950, which gives 5.
TEST_F(VehicleTest, DepthBandDamage)
{
    // Default band: damage limit 29650, shallow limit 29700, depth limit 29950, damage limit 30000;
    // D = 30000 - 0.05 y.
    struct c {
        float y;
        int32_t loss;
    };
    const c cases[] = {
        {6000, 0},  // D = 29700, at the shallow limit
        {6500, 5},  // D = 29675, half way
        {7000, 10}, // D = 29650, at the damage limit
        {8000, 20}, // D = 29600, the ramp goes on beyond the damage limit
        {1000, 0},  // D = 29950, at the depth limit
        {500, 5},   // D = 29975
    };
    for (const c& k : cases) {
        pools_clear();
        const int32_t o = vehicle(0, k.y, 0);
        // The loss is taken as a difference, so the table does not depend on how much armor the
        // spawn gave.
        const int32_t before = rec(o).armor;
        EXPECT_EQ(update(o), 0);
        EXPECT_EQ(before - rec(o).armor, k.loss) << "y " << k.y;
    }
}

// The armor check works on what the previous tick left. Height 7000 costs 10 per tick, so 5
// becomes -5 without a clamp at zero, the first call still returns 0, and only the second returns
// 1.
TEST_F(VehicleTest, ArmorGoneDestroysNextTick)
{
    const int32_t o = vehicle(0, 7000, 0);
    rec(o).armor = 5;
    rec(o).toggles = TG_ENGINE; // no self-repair
    EXPECT_EQ(update(o), 0) << "the tick the armor falls still runs";
    EXPECT_EQ(rec(o).armor, -5);
    EXPECT_EQ(update(o), 1);
}

// Running dry clears the toggle bits themselves rather than masking them for the tick. That is why
// refilling the energy afterwards brings back neither repair, sonar nor lamps, while engine and
// autopilot stay set throughout.
TEST_F(VehicleTest, EnergyZeroSwitchesOffAndStaysOff)
{
    const int32_t o = vehicle();
    vehicle_state& v = rec(o);
    v.energy = 0;
    v.toggles = TG_REPAIR | TG_SONAR | TG_ENGINE | TG_LAMPS | TG_AUTOPILOT;
    objects[o].glow_mask = 0x12ff;
    EXPECT_EQ(update(o), 0);
    EXPECT_EQ(v.toggles, TG_ENGINE | TG_AUTOPILOT);
    EXPECT_EQ(objects[o].glow_mask, 0) << "glow mask cleared (the beacon keeps it until tick 20)";
    EXPECT_EQ(objects[o].light_switch, 0);
    v.energy = 100000;
    EXPECT_EQ(update(o), 0);
    EXPECT_EQ(v.toggles, TG_ENGINE | TG_AUTOPILOT) << "no pilot switched them on again";
}

// Repair is all or nothing per tick: the full energy price is paid even when the cap swallows part
// of the gain, as with 7999 + 2, which stops at 8000 and still costs 50. A whole hull pays
// nothing. The energy threshold is inclusive, since exactly 25000 repairs and 24999 does not.
TEST_F(VehicleTest, SelfRepairTable)
{
    // Scout: max armor 8000, repair 2 per tick for 50 energy, needs energy >= 200000 / 8.
    struct c {
        uint8_t code;
        int32_t armor, energy;
        uint8_t toggles;
        int32_t armor_after, energy_after;
    };
    const c cases[] = {
        {1, 7000, 25000, 0x04, 7002, 24950},
        {1, 7000, 24999, 0x04, 7000, 24999}, // below an eighth of max energy
        {1, 7999, 30000, 0x04, 8000, 29950}, // capped at max armor
        {1, 8000, 30000, 0x04, 8000, 30000}, // whole
        {1, 7000, 30000, 0x00, 7000, 30000}, // repair switched off
        {7, 7000, 400000, 0x04, 7000, 400000}, // transporter: repair rate 0
        {15, 500, 12500, 0x04, 505, 12490},  // repair drone: 5 per tick for 10, eighth is 12500
    };
    for (const c& k : cases) {
        pools_clear();
        // Height 6000 lies exactly at the shallow limit, where pressure costs nothing, so every
        // change of armor comes from the repair.
        const int32_t o = vehicle(0, 6000, 0, k.code);
        vehicle_state& v = rec(o);
        v.armor = k.armor;
        v.energy = k.energy;
        v.toggles = k.toggles; // engine off: no thrust cost
        EXPECT_EQ(update(o), 0);
        EXPECT_EQ(v.armor, k.armor_after) << int(k.code) << " " << k.armor << " " << k.energy;
        EXPECT_EQ(v.energy, k.energy_after) << int(k.code) << " " << k.armor << " " << k.energy;
    }
}

// Two scouts at the same height, b straight ahead of a along +z. Only a is updated in these tests,
// so b keeps the position and noise that place() gave it, and a's target, lock and delta can be
// compared with b's locked_on_count.
class LockTest : public VehicleTest {
protected:
    int32_t a = -1, b = -1;
    void SetUp() override
    {
        VehicleTest::SetUp();
        a = vehicle(0, 6000, 0);
        b = vehicle(0, 6000, 500);
        // With the sonar off, the detection range follows from the noise of the target, which
        // place() controls. The active sonar has a test of its own.
        rec(a).toggles = TG_ENGINE; // passive sonar
        set_object_target(a, b);
    }
    // Places b relative to a; b's noise 500 gives a detection range of 500 / 0.5 = 1000.
    void place(float dx, float dy, float dz, float noise = 500)
    {
        // The offsets are along world axes from a's spawn point. They match a's own right, up and
        // forward only while a has yaw 0.
        objects[b].x = dx, objects[b].y = 6000 + dy, objects[b].z = dz;
        rec(b).noise = noise;
    }
};

// Keeping a target and locking it are separate decisions. It is kept while the squared distance is
// at most R squared: 700 and 800 give 1130000 against 1000000 and drop it. A lock also needs the
// target in front, with |x / z| below 0.47 and |y / z| below 0.38.
TEST_F(LockTest, RangeAndConeTable)
{
    struct c {
        float dx, dy, dz;
        bool kept, locked;
    };
    const c cases[] = {
        {0, 0, 1000, true, true},     // exactly at R on one axis
        {0, 0, 1000.5f, false, false}, // just beyond
        {600, 0, 800, true, false},   // dx^2 + dz^2 = R^2 exactly; outside the cone (0.75)
        {0, 300, 900, true, true},    // y / z = 0.333 < 0.38
        {0, 350, 900, true, false},   // y / z = 0.389
        {400, 0, 900, true, true},    // x / z = 0.444 < 0.47
        {0, 0, -500, true, false},    // straight behind: never locked
        {700, 0, 800, false, false},  // each axis within R, the sphere not
    };
    for (const c& k : cases) {
        // A case may have dropped the target or left a lock standing. Lock and count are cleared
        // together because the count rises only when a lock begins: a leftover lock with a zeroed
        // count would never be counted again.
        set_object_target(a, b);
        rec(a).lock = 0;
        rec(b).locked_on_count = 0;
        place(k.dx, k.dy, k.dz);
        update(a);
        EXPECT_EQ(objects[a].target == b, k.kept) << k.dx << "," << k.dy << "," << k.dz;
        EXPECT_EQ(rec(a).lock, k.locked ? 1 : 0) << k.dx << "," << k.dy << "," << k.dz;
        EXPECT_EQ(rec(b).locked_on_count, k.locked ? 1 : 0) << k.dx << "," << k.dy << "," << k.dz;
    }
}

// With yaw pi / 2 the world offset (800, 0, 100) turns into 800 forward and 100 to the left.
TEST_F(LockTest, DeltaInVehicleFrame)
{
    objects[a].yaw = 1.5707964f; // facing +x
    place(800, 0, 100);
    update(a);
    ASSERT_EQ(objects[a].target, b);
    // The third component is the plain forward distance, while the first is the sideways offset
    // divided by it: -100 / 800 = -0.125, well inside the 0.47 cone.
    EXPECT_NEAR(rec(a).target_delta[2], 800.0f, 0.01f);
    EXPECT_NEAR(rec(a).target_delta[0], -100.0f / 800.0f, 1e-5f) << "target to the vehicle's left";
    EXPECT_EQ(rec(a).lock, 1);
}

// Follows one lock through each way it can end. The target's locked_on_count must rise once per
// lock and fall once when that lock ends, or the target would believe it is still locked on to.
TEST_F(LockTest, LockEndsAndCountsBalance)
{
    place(0, 0, 800);
    update(a);
    ASSERT_EQ(rec(b).locked_on_count, 1);
    update(a);
    EXPECT_EQ(rec(b).locked_on_count, 1) << "a kept lock counts once";
    place(0, 0, -800);
    update(a);
    EXPECT_EQ(rec(a).lock, 0);
    EXPECT_EQ(rec(b).locked_on_count, 0) << "lock lost behind";
    EXPECT_EQ(objects[a].target, b);

    place(0, 0, 800);
    update(a);
    ASSERT_EQ(rec(b).locked_on_count, 1);
    // Hiding drops the target altogether, unlike passing behind the vehicle, which ends only the
    // lock. The count is given back in both cases.
    objects[b].flags |= OF_HIDDEN;
    update(a);
    EXPECT_EQ(objects[a].target, -1);
    EXPECT_EQ(rec(b).locked_on_count, 0) << "hidden target dropped";
    // The target has to be visible again before it is set anew, or the next update would drop it
    // at once. The cast is there because ~ widens the flag to int.
    objects[b].flags &= uint8_t(~OF_HIDDEN);

    set_object_target(a, b);
    update(a);
    ASSERT_EQ(rec(b).locked_on_count, 1);
    place(0, 0, 5000);
    update(a);
    EXPECT_EQ(objects[a].target, -1);
    EXPECT_EQ(rec(b).locked_on_count, 0) << "out of range";
    EXPECT_EQ(rec(a).target_delta[0], 0.0f);
    EXPECT_EQ(rec(a).target_delta[1], 0.0f);

    place(0, 0, 800);
    set_object_target(a, b);
    update(a);
    ASSERT_EQ(rec(b).locked_on_count, 1);
    // A serial that no longer matches means the slot may hold a different object by now. The lock
    // is cleared on a's side only; lowering the counter would take a lock away from an object that
    // was never counted for it.
    objects[a].target_serial = objects[b].serial + 1;
    update(a);
    EXPECT_EQ(objects[a].target, -1);
    EXPECT_EQ(rec(a).lock, 0);
    EXPECT_EQ(rec(b).locked_on_count, 1) << "a stale serial leaves the count alone";
}

// With the sonar on, the range is a fixed echo strength over the same 0.5, so a silent target at
// 5900 is found within 6000. Switching to passive makes the range 0 / 0.5 = 0, and the same target
// is lost on the next tick.
TEST_F(LockTest, ActiveSonarUsesEchoRange)
{
    rec(a).toggles = TG_ENGINE | TG_SONAR;
    place(0, 0, 5900, 0); // echo 3000 / 0.5 = 6000; b makes no noise
    update(a);
    EXPECT_EQ(objects[a].target, b);
    EXPECT_EQ(rec(a).lock, 1);
    rec(a).toggles = TG_ENGINE;
    update(a);
    EXPECT_EQ(objects[a].target, -1) << "passive: a silent target is out of range";
}

// Colours are looked up through the pilot's player slot, hence the slots 0 and 1 set by hand. The
// first update locks b, so the final count of 0 also shows that dropping a team mate gives the
// lock back.
TEST_F(LockTest, TeamMatesAreDropped)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    team_play = true;
    rec(a).pilot = pilot_create(0, 0, a);
    rec(b).pilot = pilot_create(0, 1, b);
    ASSERT_GE(rec(a).pilot, 0);
    ASSERT_GE(rec(b).pilot, 0);
    pilots[rec(a).pilot].slot_or_id = 0;
    pilots[rec(b).pilot].slot_or_id = 1;
    place(0, 0, 800);
    player_color[0] = 2, player_color[1] = 3;
    update(a);
    EXPECT_EQ(objects[a].target, b) << "other colour";
    player_color[1] = 2;
    update(a);
    EXPECT_EQ(objects[a].target, -1) << "same colour";
    EXPECT_EQ(rec(b).locked_on_count, 0);
}

// The push starts beyond 38400, with the line itself still free, and adds 3 per tick towards the
// middle, on each axis by itself.
TEST_F(VehicleTest, WorldEdgePush)
{
    struct c {
        float x, z, dvx, dvz;
    };
    const c cases[] = {
        {-38500, 0, 3, 0}, {38500, 0, -3, 0}, {0, -38500, 0, 3}, {0, 38500, 0, -3}, {-38400, 38400, 0, 0},
    };
    for (const c& k : cases) {
        pools_clear();
        const int32_t o = vehicle(k.x, 6000, k.z);
        // With the engine off there is no thrust, so the velocity read afterwards is the push
        // alone.
        rec(o).toggles = 0;
        update(o);
        EXPECT_EQ(objects[o].vx, k.dvx) << k.x << "," << k.z;
        EXPECT_EQ(objects[o].vz, k.dvz) << k.x << "," << k.z;
    }
    // Every tick beyond the line: 3 - 0.02 x 3 (side drag) + 3.
    pools_clear();
    const int32_t o = vehicle(-38500, 6000, 0);
    rec(o).toggles = 0;
    update(o);
    // One tick at speed 3 brings the vehicle no further than -38497, still outside, so drag acts
    // on the old speed and the push is added again: 2.94 + 3.
    update(o);
    EXPECT_FLOAT_EQ(objects[o].vx, 5.94f);
}

// Only the low byte blinks, on at tick 20 and off at tick 40; the upper bits 0x1200 pass through
// unchanged. Switching the autopilot off clears the whole mask, upper bits included.
TEST_F(VehicleTest, BeaconBlinks)
{
    const int32_t o = vehicle();
    rec(o).toggles = TG_ENGINE | TG_AUTOPILOT;
    objects[o].glow_mask = 0x1200;
    sim_tick = 20;
    update(o);
    EXPECT_EQ(objects[o].glow_mask, 0x12ff);
    sim_tick = 21;
    update(o);
    EXPECT_EQ(objects[o].glow_mask, 0x12ff);
    sim_tick = 40;
    update(o);
    EXPECT_EQ(objects[o].glow_mask, 0x1200);
    rec(o).toggles = TG_ENGINE;
    update(o);
    EXPECT_EQ(objects[o].glow_mask, 0) << "autopilot off";
}

// Each case spins about one axis only, so no coupling between the axes enters the expected angles.
// The changes below are made in the shared class row, so they hold for every scout spawned in this
// test.
TEST_F(VehicleTest, TurnIntegration)
{
    // Undamped spins, no roll righting: the spins act whole.
    object_class& c = object_class_table[1];
    c.spin_damping[0] = c.spin_damping[1] = c.spin_damping[2] = 1.0f;
    c.aim_yaw_max = 0.0f;
    struct k {
        float pitch, yaw, roll, sp, sy, sr;
        float pitch_after, yaw_after, roll_after;
    };
    const k cases[] = {
        {0, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0},
        {0, 0, 0, 0, 0.1f, 0, 0, 0.1f, 0},
        {0, 0, 0, 0, 0, 0.1f, 0, 0, -0.1f}, // a positive roll spin lowers the roll angle
        {0, 3.1f, 0, 0, 0.1f, 0, 0, 3.2f - 6.2831853f, 0}, // yaw wraps past pi
        {0.2f, 0, 0, -0.5f, 0, 0, -0.3f, 0, 0},
    };
    for (const k& t : cases) {
        pools_clear();
        const int32_t o = vehicle();
        rec(o).toggles = 0;
        game_object& g = objects[o];
        g.pitch = t.pitch, g.yaw = t.yaw, g.roll = t.roll;
        g.spin_pitch = t.sp, g.spin_yaw = t.sy, g.spin_roll = t.sr;
        update(o);
        EXPECT_NEAR(g.pitch, t.pitch_after, 1e-5f);
        EXPECT_NEAR(g.yaw, t.yaw_after, 1e-5f);
        EXPECT_NEAR(g.roll, t.roll_after, 1e-5f);
        EXPECT_EQ(g.spin_pitch, t.sp) << "the spins carry over";
        EXPECT_EQ(g.spin_yaw, t.sy);
        EXPECT_EQ(g.spin_roll, t.sr);
    }
}

// The righting spin is worked out before the angles are integrated, so the roll already falls in
// the same tick: 0.003 x sin 0.5 is about 0.00144. A positive roll spin lowers the roll angle,
// which is why the spin has the sign of the roll it removes.
TEST_F(VehicleTest, SpinDampingAndRollRighting)
{
    const int32_t o = vehicle();
    rec(o).toggles = 0;
    game_object& g = objects[o];
    g.roll = 0.5f;
    g.spin_yaw = 0.1f;
    update(o);
    // Scout: yaw damping 0.93; roll spin 0.003 x |cos 0| x sin(0.5 - 0).
    EXPECT_FLOAT_EQ(g.spin_yaw, 0.093f);
    EXPECT_NEAR(g.spin_roll, 0.003f * std::sin(0.5f), 1e-7f);
    EXPECT_LT(g.roll, 0.5f) << "the roll rights itself";
}

TEST_F(VehicleTest, SoundsAndFlowNoiseWithoutEmitters)
{
    const int32_t o = vehicle();
    objects[o].vz = 100;
    rec(o).toggles = TG_ENGINE;
    update(o);
    // Sound keys are the object's serial times 16 plus a channel number, which keeps the looping
    // sounds of one vehicle apart from each other and from those of other objects.
    const int32_t key = objects[o].serial * 16;
    EXPECT_TRUE(called("sound_play:0:" + std::to_string(key + 1)));
    EXPECT_TRUE(called("sound_stop:14:" + std::to_string(key + 4)));
    // Engine idle 1000 + flow 20 x |0.25 x 100 x 0.25|; the box model has no emitter segments.
    EXPECT_FLOAT_EQ(rec(o).noise, 1125.0f);
    EXPECT_EQ(particle_count, 0);
    // The speed is stored before drag acts on the velocity, so it still reads the full 100.
    EXPECT_FLOAT_EQ(rec(o).speed, 100.0f);
}

TEST_F(VehicleTest, RegionCurrentAndMembership)
{
    region_count = 1;
    region_boxes[0] = {{-1000, 5000, -1000}, {1000, 7000, 1000}, {2, 0, 0}};
    const int32_t o = vehicle();
    rec(o).toggles = 0;
    // 255 stands for no region. Starting from it makes the first update an entry, which has to
    // raise the counter for this region and class row.
    objects[o].region = 255;
    const int32_t before = region_class_count[0][1];
    update(o);
    EXPECT_EQ(objects[o].region, 0);
    EXPECT_EQ(region_class_count[0][1], before + 1);
    EXPECT_FLOAT_EQ(flow_velocity[0], -2.0f) << "still water, the box's current flows by";
    // Moves the vehicle past the box edge at 1000. Leaving must undo exactly what entering did, so
    // the counter returns to its old value.
    objects[o].x = 2000;
    update(o);
    EXPECT_EQ(objects[o].region, 255);
    EXPECT_EQ(region_class_count[0][1], before);
}

TEST_F(VehicleTest, DockedTick)
{
    const int32_t o = vehicle();
    const int32_t t = vehicle(0, 6000, 500);
    vehicle_state& v = rec(o);
    v.state = VS_DOCKED;
    v.toggles = TG_LAMPS | TG_ENGINE;
    objects[o].vz = 5;
    // The lock is built by hand on both sides, a's flag as well as the target's counter, since
    // docking has to release the two together.
    set_object_target(o, t);
    v.lock = 1;
    rec(t).locked_on_count = 1;
    sim_tick = 10;
    EXPECT_EQ(update(o), 0);
    EXPECT_EQ(objects[o].z, 0.0f) << "a docked vehicle does not move";
    EXPECT_EQ(objects[o].target, -1);
    EXPECT_EQ(v.lock, 0);
    EXPECT_EQ(rec(t).locked_on_count, 0);
    EXPECT_EQ(objects[o].light_switch, 1);
    EXPECT_EQ(objects[o].glow_mask & 0xff, 0xff);
    EXPECT_TRUE(called("sound_play:0:" + std::to_string(objects[o].serial * 16 + 1)));
    // Zero armor already counts as gone, and a docked vehicle is checked for it too.
    v.armor = 0;
    EXPECT_EQ(update(o), 1);
}

// In the first tick T becomes 0.9, f = 0.018 moves from throttle to speed, and 0.882 remains. The
// steady state leaves T at 30 - 0.02 x 5 = 29.9, just above the last row.
TEST_F(VehicleTest, FullThrottleSpeedCurve)
{
    // Scout in still water, level: per tick s = v; v -= 0.004 s; T = min(T + 0.9, 30);
    // f = 0.02 (T - s); T -= f; v += f. Steady state where 0.02 (30 - s) = 0.004 s: s = 25.
    const int32_t o = vehicle();
    vehicle_state& v = rec(o);
    v.controls[5] = -127;
    struct point {
        int tick;
        float vz, throttle;
    };
    const point points[] = {
        {1, 0.018f, 0.882f},         // f = 0.9 x 0.02
        {2, 0.053208f, 1.74672f},    // s = 0.018: v = 0.017928 + 0.03528
        {10, 0.869721f, 8.119385f},
        {50, 12.225286f, 29.638223f},
        {200, 24.665941f, 29.893155f},
    };
    int tick = 0;
    // The tick counter runs on from point to point, so the rows sample one flight of 200 ticks
    // rather than separate runs.
    for (const point& p : points) {
        while (tick < p.tick) {
            ASSERT_EQ(update(o), 0);
            ++tick;
        }
        // The tolerance is relative above 1 and absolute below it, since rounding adds up over the
        // ticks while the first values are close to zero.
        EXPECT_NEAR(objects[o].vz, p.vz, 2e-4f * std::max(1.0f, p.vz)) << "tick " << p.tick;
        EXPECT_NEAR(v.throttle, p.throttle, 2e-4f * std::max(1.0f, p.throttle)) << "tick " << p.tick;
    }
    EXPECT_EQ(objects[o].vx, 0.0f);
    EXPECT_EQ(objects[o].vy, 0.0f);
    EXPECT_EQ(objects[o].y, 6000.0f);
    EXPECT_NEAR(v.speed, 24.657726f, 5e-3f) << "the speed read at the start of tick 200";
    EXPECT_LT(v.energy, object_class_table[1].max_energy) << "the forward thrust costs energy";
}

// Steering: the control bytes of one call of vehicle_fire_weapons, level pose, still water.
class SteerTest : public VehicleTest {
protected:
    int32_t o = -1;
    void SetUp() override
    {
        VehicleTest::SetUp();
        o = vehicle();
        bind(o);
        // vehicle_fire_weapons takes no arguments and reads globals. As these tests call it
        // directly, without the rest of the tick, the axes, the flow and the spins have to be
        // prepared here.
        axes_from_angles(cur_axes, pose{0, 0, 0, 0, 0, 0});
        flow_velocity[0] = flow_velocity[1] = flow_velocity[2] = 0;
        spin_next[0] = spin_next[1] = spin_next[2] = 0;
        rec(o).toggles = TG_ENGINE;
    }
};

// The factor is 0.5 + |flow z| / 100, capped at 1, so steering keeps half its strength at rest and
// works in reverse as well. A flow of 25 gives 0.75 and a spin of 0.00375.
TEST_F(SteerTest, SpeedFactorScalesTheTurn)
{
    // Pitch control full: spin pitch = pitch_rate (0.005) x k.
    struct c {
        float flow_z, k;
    };
    const c cases[] = {{0, 0.5f}, {25, 0.75f}, {50, 1.0f}, {200, 1.0f}, {-50, 1.0f}};
    for (const c& t : cases) {
        flow_velocity[2] = t.flow_z;
        spin_next[0] = 0;
        rec(o).controls[1] = 127;
        vehicle_fire_weapons();
        EXPECT_NEAR(spin_next[0], 0.005f * t.k, 1e-8f) << t.flow_z;
    }
}

TEST_F(SteerTest, ControlsToSpins)
{
    // Fast av (row 3): roll 0.0029, yaw 0, pitch 0.002; bank pitch 0.0033, yaw 0.0007, turn 0.0024.
    pools_clear();
    o = vehicle(0, 6000, 0, 3);
    // Clearing the pools left the pointers from SetUp behind, so the new vehicle must be bound
    // before the call.
    bind(o);
    flow_velocity[2] = 50; // k = 1
    const float s1 = std::sin(1.0f), c1 = std::cos(1.0f);
    struct c {
        int8_t turn, pitch, yaw;
        float roll;
        float sp, sy, sr;
    };
    // At roll 0.5 a full turn gives a pitch spin of 0.00097 from the turn rate plus 0.00064 from
    // the bank pitch, together 0.00161. Turning the other way flips only the second term and
    // leaves 0.00033. The yaw spin changes from 0.00202 to -0.00152, because there the bank term
    // keeps its sign.
    const c cases[] = {
        // Level, full turn: roll spin -0.0029; yaw from the banked turn only: 0.0024 sin 1.
        {127, 0, 0, 0, 0, 0.0024f * s1, -0.0029f},
        {0, -127, 0, 0, -0.002f, 0, 0},
        {0, 0, 127, 0, 0, 0, 0}, // yaw rate 0 for this class
        // Banked at 0.5 and turning into the bank: every coupling acts.
        {127, 0, 0, 0.5f,
         std::sin(0.5f) * 0.0024f * s1 + std::sin(0.5f) * std::sin(0.5f) * 0.0033f * s1,
         std::cos(0.5f) * s1 * 0.0024f + std::cos(0.5f) * std::sin(0.5f) * 0.0007f * s1, -0.0029f},
        // Turning against the bank: the bank-pitch term changes sign (a x r < 0), sin a < 0.
        {-127, 0, 0, 0.5f,
         std::sin(0.5f) * 0.0024f * s1 - std::sin(0.5f) * std::sin(0.5f) * 0.0033f * s1,
         -std::cos(0.5f) * s1 * 0.0024f + std::cos(0.5f) * std::sin(0.5f) * 0.0007f * s1, 0.0029f},
    };
    (void)c1;
    for (const c& t : cases) {
        spin_next[0] = spin_next[1] = spin_next[2] = 0;
        objects[o].roll = t.roll;
        rec(o).controls[0] = t.turn, rec(o).controls[1] = t.pitch, rec(o).controls[2] = t.yaw;
        vehicle_fire_weapons();
        EXPECT_NEAR(spin_next[0], t.sp, 1e-7f) << int(t.turn) << " " << int(t.pitch) << " " << t.roll;
        EXPECT_NEAR(spin_next[1], t.sy, 1e-7f) << int(t.turn) << " " << int(t.pitch) << " " << t.roll;
        EXPECT_NEAR(spin_next[2], t.sr, 1e-7f) << int(t.turn) << " " << int(t.pitch) << " " << t.roll;
    }
}

// The throttle first moves by its rate or decays, then is held to its bounds, and then passes f =
// 0.02 x (throttle - speed) on to the velocity. An empty vehicle gets a tenth of the thrust and of
// both bounds. The running cost is the whole part of the throttle over 8, rounded down: 30 gives
// 3, and 0.882 gives nothing.
TEST_F(SteerTest, ThrustTable)
{
    // Scout: strafe and lift 0.5, throttle rate 0.9, decay 0.95, gain 0.02, brake 0.5, throttle
    // -8..30.
    struct c {
        const char* name;
        uint8_t toggles;
        int8_t strafe, lift, throttle_control;
        int32_t energy;
        float throttle, speed;
        float vx, vy, vz, throttle_after;
        int32_t energy_after;
    };
    const c cases[] = {
        {"strafe", 0x40, 127, 0, 0, 1000, 0, 0, 0.5f, 0, 0, 0, 1000},
        {"lift pushes down", 0x40, 0, 127, 0, 1000, 0, 0, 0, -0.5f, 0, 0, 1000},
        {"strafe without energy", 0x40, 127, 0, 0, 0, 0, 0, 0.05f, 0, 0, 0, 0},
        {"throttle up", 0x40, 0, 0, -127, 1000, 0, 0, 0, 0, 0.018f, 0.882f, 1000},
        // Decay to 9.5; f = (9.5 - 10) x 0.02; throttle 9.51 costs 9 / 8.
        {"decay", 0x40, 0, 0, 0, 1000, 10, 10, 0, 0, -0.01f, 9.51f, 999},
        {"max bound", 0x40, 0, 0, -127, 1000, 29.5f, 30, 0, 0, 0, 30, 997},
        // 10.9 capped to 3 without energy; f = 0.06.
        {"tenth bound", 0x40, 0, 0, -127, 0, 10, 0, 0, 0, 0.06f, 2.94f, 0},
        {"tenth min bound", 0x40, 0, 0, 0, 0, -5, 0, 0, 0, -0.016f, -0.784f, 0},
        // -0.9; f = (-0.9 - 10) x 0.02 = -0.218; then the brake 0.5.
        {"brake", 0x40, 0, 0, 127, 1000, 0, 10, 0, 0, -0.718f, -0.682f, 1000},
        {"no brake in reverse", 0x40, 0, 0, 127, 1000, 0, -5, 0, 0, 0.082f, -0.982f, 1000},
        {"engine off", 0x00, 127, 127, -127, 1000, 10, 0, 0, 0, 0, 9.5f, 1000},
        {"engine off brakes", 0x00, 0, 0, 127, 1000, 10, 10, 0, 0, -0.5f, 9.5f, 1000},
    };
    for (const c& t : cases) {
        game_object& g = objects[o];
        vehicle_state& v = rec(o);
        // The same vehicle serves all rows, so everything the call changes is set again for each
        // one.
        g.vx = g.vy = g.vz = 0;
        v.toggles = t.toggles;
        v.controls[3] = t.strafe, v.controls[4] = t.lift, v.controls[5] = t.throttle_control;
        v.energy = t.energy;
        v.throttle = t.throttle;
        // The thrust formula reads this stored speed and not vz, which is why vz can start from
        // zero in rows with a speed of 10.
        v.speed = t.speed;
        vehicle_fire_weapons();
        EXPECT_NEAR(g.vx, t.vx, 1e-6f) << t.name;
        EXPECT_NEAR(g.vy, t.vy, 1e-6f) << t.name;
        EXPECT_NEAR(g.vz, t.vz, 1e-5f) << t.name;
        EXPECT_NEAR(v.throttle, t.throttle_after, 1e-5f) << t.name;
        EXPECT_EQ(v.energy, t.energy_after) << t.name;
    }
}

// The price uses the thrust cut to a whole number: 2.5 counts as 2 and costs 32, and the scout's
// ordinary 0.5 costs nothing. Strafe and lift are charged separately, and the sign of the control
// does not matter.
TEST_F(SteerTest, StrafeCostsWholeUnits)
{
    object_class_table[1].strafe_thrust = 2.5f;
    object_class_table[1].lift_thrust = 2.5f;
    rec(o).energy = 1000;
    rec(o).controls[3] = 127;
    rec(o).controls[4] = -127;
    vehicle_fire_weapons();
    EXPECT_FLOAT_EQ(objects[o].vx, 2.5f);
    EXPECT_FLOAT_EQ(objects[o].vy, 2.5f);
    EXPECT_EQ(rec(o).energy, 1000 - 32 - 32) << "16 x trunc(2.5) each";
}

} // namespace
