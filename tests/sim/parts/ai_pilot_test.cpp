// The AI pilot: patrol points, attack stand-off and fire, reactions to hits, escort return, the
// hangar cycle, harvesting, building (levelling, turret with gunner, sonar post, map edge) and
// the self-destruct blast.
#include "../sim_fixture.h"
#include "sim/ai.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The order and task record layout.
struct record {
    // These bytes are copied to and from a pilot's raw task bytes. Status runs 0 for not started,
    // 1 for running and 2 for done; the point in `a` is where the unit flies.
    uint8_t kind, status, spare[2];
    int32_t target, target_serial;
    float a[3], b[3];
};
// 4 single bytes, two 4-byte integers and six floats make 36 with no padding. The helpers copy
// whole records over the pilot's task, so a different size or a shifted field would misread it;
// one attack test also writes `target` directly at byte 4.
static_assert(sizeof(record) == 36);

class AiPilotTest : public SimTest {
protected:
    // Tests with a table of cases call this again for each case, with no teardown in between, so
    // whatever a case may have changed has to be put back here.
    void SetUp() override
    {
        SimTest::SetUp();
        game_flags = 0;
        view_object = player_object = -1;
        camera_current = &camera_table[0];
        *camera_current = {};
        std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
        std::memset(build_site_map, 0, CELL_MAP_BYTES);
        sonar_mark_count = 0;
        mission_log_clear();
        // The same size and depth band for the class rows from 1 up, so the expected distances and
        // heights below don't depend on what the class table held before.
        for (int r = 1; r < CLASS_ROWS; ++r) {
            object_class& c = object_class_table[r];
            c.half_extent[0] = 30.0f, c.half_extent[1] = 15.0f, c.half_extent[2] = 60.0f;
            // A limit turns into a height as 20 x (30000 - limit): 29700 gives 6000 as the top of
            // the band and 29950 gives 1000 as its bottom.
            c.shallow_limit = 29700, c.depth_limit = 29950;
        }
    }
    static vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // Reaches the pilot through the vehicle, so it needs an object that has been given one, as
    // unit() does; a plain spawn() is not enough.
    static pilot& pilot_of(int32_t o) { return pilots[veh(o).pilot]; }
    // A computer unit out in the water: engine on, no docking state, no obstacle.
    int32_t unit(uint8_t code, float x = 0, float y = 3000, float z = 0)
    {
        const int32_t o = spawn(code, x, y, z);
        const int32_t p = pilot_create(2, 0, o);
        // Bit 0 marks the side, and the tests take it from the class code's parity: codes 1 and 3
        // are on one side, 2 on the other.
        pilots[p].flags = code & 1;
        // All bits set reads as -1 when taken as signed, which stands for no obstacle.
        pilots[p].words[PW_OBSTACLE] = 0xFFFFFFFFu;
        return o;
    }
    // One pass of the pilot alone, which finds its pilot in the global `cur_pilot`. No world tick
    // runs, so docks, gliding structures and the unit's own flight don't advance between passes
    // and the tests move them by hand. The result is 1 when the pilot has ended and 0 while it
    // goes on.
    static int32_t run(int32_t o)
    {
        cur_pilot = &pilot_of(o);
        return ai_pilot();
    }
    // Returns a copy: changing it doesn't change the pilot's task.
    static record task_of(int32_t o)
    {
        record r;
        std::memcpy(&r, pilot_of(o).task, sizeof r);
        return r;
    }
    // Writes a running task over the whole record. The serial is taken from the target as it is
    // now, so the target counts as the same object until a test changes its serial; with no target
    // it is 0. The target has to be a valid index, as its object is read here.
    static void set_task(int32_t o, uint8_t kind, int32_t target = -1, float x = 0, float y = 0, float z = 0)
    {
        record r{};
        r.kind = kind, r.status = 1, r.target = target;
        r.target_serial = target >= 0 ? objects[target].serial : 0;
        r.a[0] = x, r.a[1] = y, r.a[2] = z;
        std::memcpy(pilot_of(o).task, &r, sizeof r);
    }
    // Leaves the order's two points alone, so a test that needs them sets them separately. Status
    // 0 lets the next pass start the order; 1 makes it look already under way.
    static void set_order(int32_t o, uint8_t kind, uint8_t status, int32_t target = -1)
    {
        pilot& p = pilot_of(o);
        p.order_kind = kind, p.order_status = status;
        p.order_target = target;
        p.order_target_serial = target >= 0 ? objects[target].serial : 0;
    }
    // Puts the unit on its task point, at rest (as if it had flown there).
    static void arrive(int32_t o)
    {
        const record t = task_of(o);
        game_object& ob = objects[o];
        ob.x = t.a[0], ob.y = t.a[1], ob.z = t.a[2];
        ob.vx = ob.vy = ob.vz = 0.0f;
    }
    // Counts over the whole log, so a test that wants only new events clears it first. Type 13 is
    // logged when an order finishes and 14 when a unit turns on its shooter.
    static int events(int type)
    {
        int n = 0;
        for (int k = 0; k < mission_event_count; ++k)
            n += mission_event_log[k].type == type;
        return n;
    }
    static uint8_t& height3(int c, int r) { return terrain_cell(c, r)[2]; }
    // A cell is 320 wide and column 128 begins at x = 0, so column 130 has its centre at 2 x 320 +
    // 160 = 800.
    static float centre_x(int c) { return float((c - 128) * 320 + 160); }
    // Rows run against z: row 120 has its centre at 8 x 320 - 160 = 2400, row 128 at -160.
    static float centre_z(int r) { return float((128 - r) * 320 - 160); }
};

// ---------------------------------------------------------------------------------------------
// Patrol.

TEST_F(AiPilotTest, PatrolPointsStayInTheBoxAndTheClassDepthBand)
{
    // shallow_limit 29700 -> highest y 6000; depth_limit 29950 -> lowest y 1000.
    const struct {
        float ay, by;
        uint8_t ground; // layer-3 height byte (x 32)
        float y;        // expected, -1: between ay and by
    } cases[] = {
        {9000, 9500, 0, 6000},   // above the shallow limit
        {-5000, -4000, 0, 1000}, // below the depth limit
        {-5000, -4000, 100, 3400}, // the ground (3200) + 200 wins
        {3000, 4000, 0, -1},
    };
    for (const auto& c : cases) {
        SetUp();
        // The raised cells span x from -2560 to 3840 and z from -3840 to 2560. The patrol box lies
        // well inside, so wherever the point is drawn, the ground under it has the case's height.
        for (int col = 120; col < 140; ++col)
            for (int row = 120; row < 140; ++row)
                height3(col, row) = c.ground;
        const int32_t o = unit(11);
        set_order(o, 7, 0);
        pilot& p = pilot_of(o);
        const float a[3] = {-1000, c.ay, -800}, b[3] = {1200, c.by, 900};
        std::memcpy(p.point_a, a, sizeof a);
        std::memcpy(p.point_b, b, sizeof b);
        run(o);
        const record t = task_of(o);
        EXPECT_EQ(p.order_status, 1);
        EXPECT_EQ(t.kind, 19);
        EXPECT_EQ(t.status, 1);
        EXPECT_GE(t.a[0], -1000.0f);
        EXPECT_LE(t.a[0], 1200.0f);
        EXPECT_GE(t.a[2], -800.0f);
        EXPECT_LE(t.a[2], 900.0f);
        // Here the box already lies within the band of 1000 to 6000 and above the ground's 200, so
        // the drawn height is kept as it is.
        if (c.y < 0) {
            EXPECT_GE(t.a[1], c.ay);
            EXPECT_LE(t.a[1], c.by);
        } else {
            // With the whole box outside the band, the clamp gives one exact height whatever was
            // drawn. In the ground case 100 x 32 + 200 = 3400 beats the band's bottom of 1000.
            EXPECT_EQ(t.a[1], c.y) << "box y " << c.ay;
        }
    }
}

TEST_F(AiPilotTest, APatrolDrawsANewPointWhenItArrives)
{
    const int32_t o = unit(2);
    set_order(o, 7, 0);
    pilot& p = pilot_of(o);
    // The box starts at 2000 in x and z while the unit sits at the origin, so the second pass
    // can't find it already at its point.
    p.point_a[0] = 2000, p.point_b[0] = 8000, p.point_a[1] = p.point_b[1] = 3000;
    p.point_a[2] = 2000, p.point_b[2] = 8000;
    run(o);
    const record first = task_of(o);
    run(o);
    EXPECT_EQ(std::memcmp(&first, pilot_of(o).task, sizeof first), 0) << "on the way: same point";
    arrive(o);
    run(o); // arrives: the go-to task is done
    const record second = task_of(o);
    EXPECT_EQ(second.kind, 19);
    // One pass both ends the old go-to and starts the next, so the status is back at 1 rather than
    // left at 2.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.a[0], first.a[0]);
}

// ---------------------------------------------------------------------------------------------
// Attack.

class AttackTest : public AiPilotTest {
protected:
    int32_t own = -1, target = -1;
    // Own unit (code 1) at the origin facing +z; the target (code 2) `gap` beyond the two radii ahead.
    void place(float gap)
    {
        own = unit(1, 0, 3000, 0);
        target = unit(2, 0, 3000, 0);
        // The target is moved only after both units exist, because their radii are needed: `gap`
        // is the free distance between the two spheres, not between the centres.
        objects[target].z = gap + objects[own].radius + objects[target].radius;
        set_order(own, 9, 1);
        set_task(own, 4, target);
        objects[own].target = target; // already its target: no sensor test
        objects[own].target_serial = objects[target].serial;
    }
};

TEST_F(AttackTest, KeepsTheStandOffOrClosesIn)
{
    const struct {
        // The weight is the distance from a stand-off of 1920: 1920 - 1000 = 920 pushing away,
        // 3000 - 1920 = 1080 pulling in. Exactly at 1920 the weight is 0 but the unit still counts
        // as inside.
        float gap, weight, sign;
    } cases[] = {{1000, 920, -1}, {1920, 0, -1}, {3000, 1080, 1}};
    for (const auto& c : cases) {
        SetUp();
        place(c.gap);
        run(own);
        ASSERT_GE(steer_count, 1);
        // Distance between the centres, so it includes the radii that `gap` leaves out. The
        // steering vector is this full offset, not a unit vector; its strength is in the weight.
        const float gz = objects[target].z - objects[own].z;
        EXPECT_EQ(steer_list[0].weight, c.weight) << "gap " << c.gap;
        EXPECT_EQ(steer_list[0].v[2], c.sign * gz);
        EXPECT_EQ(steer_list[0].v[0], 0.0f);
        EXPECT_EQ(aim_active != 0, c.sign < 0) << "faces the target inside the stand-off";
    }
}

TEST_F(AttackTest, SecondaryOnLockThenThePrimaryWaitsSixtyTicks)
{
    // 1000 is inside the stand-off, where the unit faces its target.
    place(1000);
    vehicle_state& v = veh(own);
    const uint8_t s = v.secondary_slot;
    // The secondary needs three things at once: rounds in the slot, no reload running and the
    // lock. They are set by hand, as no world tick works them out here.
    v.slots[s].row = 21;
    v.slots[s].rounds = 3;
    v.slots[s].reload = 0;
    v.lock = 0x01;
    run(own);
    // Bit 0 of the buttons is the primary and bit 1 the secondary.
    EXPECT_EQ(v.buttons & 0x03, 0x02) << "secondary only";
    EXPECT_EQ(int32_t(pilot_of(own).words[PW_COUNTDOWN]), 60);
    v.lock = 0;
    int first_primary = -1;
    // The bound of 70 makes a primary that stays silent fail the check below instead of looping
    // forever.
    for (int t = 1; t <= 70 && first_primary < 0; ++t) {
        run(own);
        EXPECT_EQ(v.buttons & 0x02, 0) << "no secondary without the lock";
        if (v.buttons & 0x01)
            first_primary = t;
    }
    // Firing the secondary set the wait to 60. Sixty passes are held back, and the 61st is the
    // first to fire.
    EXPECT_EQ(first_primary, 61);
    // A reload still running keeps the secondary back even with the lock.
    v.lock = 0x01;
    v.slots[s].reload = 5;
    // The wait is cleared by hand so that only the reload decides: the secondary stays back and
    // the primary is free at once.
    pilot_of(own).words[PW_COUNTDOWN] = 0;
    run(own);
    EXPECT_EQ(v.buttons & 0x03, 0x01);
}

TEST_F(AttackTest, AGoneTargetEndsTheAttack)
{
    place(1000);
    // The slot is still live, so only the serial tells that this is another object.
    objects[target].serial += 1000; // its slot was reused
    run(own);
    EXPECT_EQ(task_of(own).status, 2);
    // Sets the task running again, so that the second half can see it end once more.
    set_task(own, 4);
    const int32_t outside = 1200; // outside the pool (snapshot)
    // Written straight into the record's target bytes, because set_task() would read the object at
    // that index to get its serial. The pilot has to reject the index before using it.
    std::memcpy(pilot_of(own).task + 4, &outside, 4);
    run(own);
    EXPECT_EQ(task_of(own).status, 2);
}

// ---------------------------------------------------------------------------------------------
// Reactions to hits.

TEST_F(AiPilotTest, HitsTurnFightersOnTheShooter)
{
    // A unit turns only if its class reacts, the shooter is of the other side and the logged id is
    // the shooter's pilot. Each false row breaks one of these.
    const struct {
        uint8_t code, shooter_code;
        int32_t logged_id;
        bool attacks;
    } cases[] = {
        {1, 2, 42, true},   // scout hit by the other side
        {11, 12, 42, true}, // attack drone
        {7, 8, 42, false},  // transporter keeps its task
        {9, 10, 42, false}, // tanker
        {1, 3, 42, false},  // shooter of its own side
        {1, 2, 41, false},  // the logged pilot id is not the shooter's pilot
    };
    for (const auto& c : cases) {
        SetUp();
        const int32_t o = unit(c.code, 0, 3000, 0);
        const int32_t s = unit(c.shooter_code, 4000, 3000, 0);
        pilot_of(s).slot_or_id = 42;
        set_order(o, 9, 1);
        // Starts on a flight to a point with no target, so a task of kind 4 afterwards can only
        // come from the hit.
        set_task(o, 3, -1, 0, 3000, 5000);
        // The arguments are the event type, the shooter, the unit hit and the shooter's pilot id.
        mission_event(2, s, o, c.logged_id);
        run(o);
        const record t = task_of(o);
        EXPECT_EQ(t.kind == 4 && t.target == s && t.target_serial == objects[s].serial, c.attacks)
            << "code " << int(c.code) << " shooter " << int(c.shooter_code);
        EXPECT_EQ(events(14), c.attacks ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Escort.

TEST_F(AiPilotTest, AnEscortReturnsWhenTheAttackerDrawsAway)
{
    const struct {
        // The attack is given up from 2560 on, measured from the escorted unit and not from the
        // escort. At 2559 the attacker is already about 2607 from the escort, which sits 500 off
        // to the side, and the attack still goes on.
        float attacker_x; // predicted position (velocity 0) along x from the escorted unit
        uint8_t task_after;
    } cases[] = {{2000, 4}, {2559, 4}, {2560, 6}, {2600, 6}};
    for (const auto& c : cases) {
        SetUp();
        const int32_t e = unit(8, 0, 3000, 0);
        const int32_t o = unit(1, 0, 3000, -500);
        const int32_t a = unit(2, c.attacker_x, 3000, 0);
        set_order(o, 6, 1, e);
        set_task(o, 4, a);
        run(o);
        EXPECT_EQ(task_of(o).kind, c.task_after) << "attacker at " << c.attacker_x;
        // Going back to following changes only the task; the escort order itself is still running.
        EXPECT_EQ(pilot_of(o).order_status, 1);
    }
}

TEST_F(AiPilotTest, AHitOnTheEscortedUnitStartsAnAttackAndAGoneOneFinishesTheEscort)
{
    const int32_t e = unit(8, 0, 3000, 0);
    const int32_t o = unit(1, 0, 3000, -500);
    const int32_t a = unit(2, 1500, 3000, 0);
    pilot_of(a).slot_or_id = 5;
    set_order(o, 6, 0, e);
    run(o);
    EXPECT_EQ(task_of(o).kind, 6) << "starts by following";
    EXPECT_EQ(task_of(o).target, e);
    // The event names the escorted unit as the one hit, not the escort; the escort has to look for
    // hits on both.
    mission_event(1, a, e, 5);
    run(o);
    EXPECT_EQ(task_of(o).kind, 4);
    EXPECT_EQ(task_of(o).target, a);
    // Removes the old hit, so that it can't start another attack, and lets the finish event be
    // counted from zero.
    mission_log_clear();
    // The serial stays the same here, so it is the live flag alone that tells the unit is gone.
    objects[e].flags &= uint8_t(~OF_LIVE);
    run(o);
    EXPECT_EQ(pilot_of(o).order_status, 2);
    EXPECT_EQ(events(13), 1);
}

// Once the escorted unit is gone (the finished order keeps kind 6), a hit on the object that took
// its pool slot is not the escort's business.
TEST_F(AiPilotTest, AHitOnTheObjectThatTookTheEscortedUnitsSlotIsIgnored)
{
    const int32_t e = unit(8, 0, 3000, 0);
    const int32_t o = unit(1, 0, 3000, -500);
    const int32_t a = unit(2, 1500, 3000, 0);
    pilot_of(a).slot_or_id = 5;
    set_order(o, 6, 0, e);
    run(o);
    objects[e].flags &= uint8_t(~OF_LIVE);
    run(o);
    ASSERT_EQ(pilot_of(o).order_status, 2);
    // A new object in the slot, with a serial of its own.
    objects[e].flags |= OF_LIVE;
    // The finished order still holds the old serial, so it no longer matches the object in this
    // slot. Comparing the slot index alone would take the newcomer for the escorted unit.
    objects[e].serial = int32_t(++serial_counter);
    const record before = task_of(o);
    mission_log_clear();
    // The same hit that starts an attack in the test before, now on the newcomer.
    mission_event(1, a, e, 5);
    run(o);
    EXPECT_EQ(task_of(o).kind, before.kind);
    EXPECT_NE(task_of(o).target, a);
    EXPECT_EQ(events(14), 0);
}

// ---------------------------------------------------------------------------------------------
// Hangar, bay and docking.

class HangarTest : public AiPilotTest {
protected:
    int32_t cmd = -1, o = -1;
    base_record* base = nullptr;
    void SetUp() override
    {
        AiPilotTest::SetUp();
        cmd = spawn(52, 0, 100, 0);
        // Found through the command structure's record. It points into the global table, so the
        // tests see what the pilot takes from the base.
        base = &bases[structures[objects[cmd].record].base];
        base->energy = 100000;
        base->dock_flags = 0x80 | 0x0C; // closed and ready
        o = unit(2, 0, 100, 0);
        vehicle_state& v = veh(o);
        v.state = VS_DOCKED | VS_BAY | VS_HANGAR;
        v.dock_target = cmd;
        objects[o].flags |= OF_HIDDEN | OF_PASS;
        // 3500 short at 1000 a pass: three full passes leave 500 missing, which lets the test see
        // the refuel just before it ends.
        v.energy = object_class_table[2].max_energy - 3500;
        // The order is already under way, so its return to status 0 shows that the stay in the
        // hangar restarts it.
        set_order(o, 7, 1);
        pilot& p = pilot_of(o);
        p.point_a[0] = -3000, p.point_b[0] = 3000, p.point_a[1] = p.point_b[1] = 3000;
    }
};

TEST_F(HangarTest, RefuelsWaitsOneHundredFiftyTicksLaunchesAndRestartsTheOrder)
{
    vehicle_state& v = veh(o);
    pilot& p = pilot_of(o);
    const int32_t full = object_class_table[2].max_energy;
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(run(o), 0);
    // 3 x 1000 moved from the base to the vehicle: 3500 short becomes 500 short, and 100000
    // becomes 97000.
    EXPECT_EQ(v.energy, full - 500);
    EXPECT_EQ(base->energy, 97000);
    EXPECT_EQ(p.flags & 0x08, 0);
    run(o); // refuelling ends
    // Bit 0x08 marks a refuelled unit that waits to launch. It is set together with the countdown
    // and cleared by the launch.
    EXPECT_EQ(p.flags & 0x08, 0x08);
    EXPECT_EQ(int32_t(p.words[PW_COUNTDOWN]), 150);
    EXPECT_EQ(p.order_status, 0);
    // The countdown takes 150 passes to reach 0, and the unit is still in the hangar after the
    // last of them. Only the next pass launches it.
    for (int t = 0; t < 150; ++t) {
        run(o);
        ASSERT_EQ(v.state & VS_HANGAR, VS_HANGAR) << "still waiting at " << t;
    }
    EXPECT_EQ(int32_t(p.words[PW_COUNTDOWN]), 0);
    EXPECT_EQ(p.flags & 0x08, 0x08);
    run(o); // launches
    EXPECT_EQ(p.flags & 0x08, 0);
    // The launch hands the unit to the dock: it becomes the base's occupant, both low dock flags
    // are set and it is visible again.
    EXPECT_EQ(base->occupant, o);
    EXPECT_EQ(base->dock_flags & 0x03, 0x03);
    EXPECT_EQ(objects[o].flags & OF_HIDDEN, 0);
    // The dock carries it out and releases it; the order starts again.
    v.state = 0;
    run(o);
    EXPECT_EQ(p.order_status, 1);
    EXPECT_EQ(task_of(o).kind, 19);
}

TEST_F(HangarTest, AFinishedOrderEndsThePilotInTheHangarAndAnEmptyBaseStopsTheRefuel)
{
    // A finished order leaves the pilot nothing to launch for, so the pass reports its end.
    pilot_of(o).order_status = 2;
    EXPECT_EQ(run(o), 1);
    pilot_of(o).order_status = 1;
    // One less than the 1000 a pass takes. No partial amount is taken: the base keeps its 999 and
    // the unit goes on to the wait.
    base->energy = 999;
    EXPECT_EQ(run(o), 0);
    EXPECT_EQ(pilot_of(o).flags & 0x08, 0x08) << "nothing to take: waits to launch";
    EXPECT_EQ(base->energy, 999);
}

TEST_F(AiPilotTest, AGoneVehicleEndsThePilot)
{
    const int32_t o = unit(2);
    const int32_t p = veh(o).pilot;
    // The vehicle is still there, but its serial no longer matches the one the pilot remembers.
    pilots[p].object_serial += 1;
    cur_pilot = &pilots[p];
    EXPECT_EQ(ai_pilot(), 1);
    // An index below zero and one past the pool have to end the pilot too, without the pool being
    // read at that index.
    pilots[p].object = -1;
    EXPECT_EQ(ai_pilot(), 1);
    pilots[p].object = 5000;
    EXPECT_EQ(ai_pilot(), 1);
}

TEST_F(AiPilotTest, ADockTaskAtAStaleOrMissingBayIsCancelled)
{
    const int32_t bay = spawn(66, 2000, 100, 0);
    const int32_t o = unit(2);
    // No world tick runs to find the bay, so the unit is told by hand that it is within reach.
    veh(o).dock_candidate = bay;
    set_order(o, 11, 1, bay);
    set_task(o, 11, bay);
    run(o);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, TG_AUTOPILOT) << "engaged";
    EXPECT_EQ(veh(o).dock_target, bay);
    // The bay's slot stays live, so only the serial gives it away. The autopilot has to be
    // switched off as well as the task ended, or the unit would go on docking at the newcomer.
    objects[bay].serial += 7; // slot reused
    run(o);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(task_of(o).status, 2);
}

// ---------------------------------------------------------------------------------------------
// Harvest.

class HarvestTest : public AiPilotTest {
protected:
    int32_t cmd = -1, o = -1;
    // This cell's centre is at x = 800, z = 2400.
    int col = 130, row = 120;
    void SetUp() override
    {
        AiPilotTest::SetUp();
        cmd = spawn(51, -5000, 100, 0); // eco base command
        o = unit(9, 0, 3000, 0);        // eco tanker
        set_order(o, 8, 0);
        pilot& p = pilot_of(o);
        p.point_a[0] = centre_x(col), p.point_a[1] = 500, p.point_a[2] = centre_z(row);
    }
    // Runs ticks, putting the unit on its task point each tick, until `stop` or `limit` ticks.
    template <class F> int drive(F stop, int limit = 2000)
    {
        // The unit is placed before the pass, because the pilot only acts at a point it finds
        // itself on. Returns the tick at which `stop` first held, or -1 when the limit ran out, so
        // callers check for a result above 0.
        for (int t = 1; t <= limit; ++t) {
            arrive(o);
            run(o);
            if (stop())
                return t;
        }
        return -1;
    }
};

TEST_F(HarvestTest, FillsUpOnTheResourceThenGoesHome)
{
    object_class_table[9].resource_capacity = 300000;
    // The site map is stored row by row, 256 cells to a row. The site holds 5 units, more than the
    // tanker can carry, so it is the capacity that ends the collecting.
    build_site_map[row * 256 + col] = 5;
    vehicle_state& v = veh(o);
    ASSERT_GT(drive([&] { return task_of(o).kind == 11; }), 0);
    // Collects at loads 0, 100000 and 200000 (exactly capacity - 100000: once more), then leaves.
    EXPECT_EQ(v.resource_load, 300000);
    // A unit of the site gives 100000 of load: three were taken out of 5. A sonar mark is left for
    // each.
    EXPECT_EQ(build_site_map[row * 256 + col], 2);
    EXPECT_EQ(sonar_mark_count, 3);
    // The pilot keeps the cell it works on as its map index, here 120 x 256 + 130 = 30850.
    EXPECT_EQ(int32_t(pilot_of(o).words[PW_WORK]), row * 256 + col);
    const record t = task_of(o);
    EXPECT_EQ(t.target, cmd);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(pilot_of(o).order_status, 1) << "the order goes on after the refuel";
    EXPECT_GT(particle_count, 0);
}

TEST_F(HarvestTest, MovesToTheNextSiteAndFinishesWhenNoneIsLeft)
{
    // Far more than the two sites hold, so the tanker leaves a site because it is empty and not
    // because it is full.
    object_class_table[9].resource_capacity = 10000000;
    build_site_map[row * 256 + col] = 1;
    // Three columns and two rows away, so the new point has to differ in both x and z.
    build_site_map[(row + 2) * 256 + col + 3] = 1;
    ASSERT_GT(drive([&] { return pilot_of(o).order_status == 2; }), 0);
    // Two sites of one unit each, at 100000 a unit.
    EXPECT_EQ(veh(o).resource_load, 200000);
    const pilot& p = pilot_of(o);
    // The pilot overwrites the order's own point when it moves on: column 133 and row 122 give
    // 1760 for both x and z.
    EXPECT_EQ(p.point_a[0], centre_x(col + 3)) << "moved to the other site";
    EXPECT_EQ(p.point_a[2], centre_z(row + 2));
    EXPECT_EQ(task_of(o).kind, 11);
    EXPECT_EQ(task_of(o).target, cmd);
    EXPECT_EQ(events(13), 1);
}

TEST_F(HarvestTest, APointOffTheMapGoesHome)
{
    // The map ends at x = 128 x 320 = 40960, so this point has no cell to look up.
    pilot_of(o).point_a[0] = 50000.0f;
    ASSERT_GT(drive([&] { return pilot_of(o).order_status == 2; }), 0);
    EXPECT_EQ(task_of(o).kind, 11);
    EXPECT_EQ(veh(o).resource_load, 0);
}

// ---------------------------------------------------------------------------------------------
// Build.

class BuildTest : public AiPilotTest {
protected:
    int32_t cmd = -1, o = -1;
    // Puts a builder and its home base into the world with a build order not yet started. The site
    // is the centre of the given cell unless `ax` or `az` replaces a coordinate; NAN means not
    // given, as any real number could be a position.
    void start(int col, int row, uint8_t role, float ax = NAN, float az = NAN)
    {
        cmd = spawn(52, -5000, 100, 0);
        o = unit(14, 0, 3000, 0);
        set_order(o, 12, 0);
        // The class code to be built: 20 for the turret, 63 for the sonar post.
        veh(o).cargo_role = role;
        pilot& p = pilot_of(o);
        p.point_a[0] = std::isnan(ax) ? centre_x(col) : ax;
        p.point_a[2] = std::isnan(az) ? centre_z(row) : az;
        // A value that is easy to recognise: the finished site takes it over into byte 5 of its
        // cell.
        ground_tile_last = 77;
    }
    // As in the harvest tests, with a higher limit: returns the tick at which `stop` held, or -1.
    template <class F> int drive(F stop, int limit = 5000)
    {
        for (int t = 1; t <= limit; ++t) {
            arrive(o);
            run(o);
            if (stop())
                return t;
        }
        return -1;
    }
    // The builder takes up the hold, task kind 1, in the pass that places the structure.
    bool built() const { return task_of(o).kind == 1; }
};

TEST_F(BuildTest, LevelsTheSiteStepByStepThenPlacesATurretWithItsGunner)
{
    const int col = 100, row = 90;
    // A step moves each corner by one towards the mean, rounded down. The sum is 56 at first, so
    // the aim is 14; after two steps it is 55, which lowers the aim to 13, where the corners meet.
    height3(col, row) = 10, height3(col + 1, row) = 13, height3(col, row + 1) = 16, height3(col + 1, row + 1) = 17;
    start(col, row, 20);
    // Packs the four corner heights into one number, so that a change in any of them shows in a
    // single comparison.
    auto heights = [&] {
        return height3(col, row) | height3(col + 1, row) << 8 | height3(col, row + 1) << 16 |
               height3(col + 1, row + 1) << 24;
    };
    int levelling_steps = 0, ticks = 0, last_step = -1;
    auto last = heights();
    // Any value but -1, so that the check below shows the levelling has reset it.
    window_origin_key = 5;
    ASSERT_GT(drive([&] {
                  ++ticks;
                  if (heights() != last) {
                      // The first change has no step before it to measure from.
                      if (last_step >= 0) {
                          EXPECT_EQ(ticks - last_step, 20) << "one levelling step every 20 ticks";
                      }
                      ++levelling_steps, last = heights(), last_step = ticks;
                  }
                  return built();
              }),
              0);
    // The pass that finds the corners equal and builds comes one full interval after the last
    // change.
    EXPECT_EQ(ticks - last_step, 20);
    // (10 13 16 17) -> (11 14 15 16) -> (12 14 14 15) -> (13 13 13 14) -> (13 13 13 13): the
    // aim is taken afresh each step; the fifth step finds them equal and builds.
    EXPECT_EQ(levelling_steps, 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(height3(col + (k & 1), row + (k >> 1)), 13);
    EXPECT_EQ(window_origin_key, -1);
    EXPECT_EQ(terrain_cell(col, row)[5], 77);

    const pilot& p = pilot_of(o);
    // The order's target becomes the turret; the base under it is reached as the turret's parent.
    const int32_t t = p.order_target;
    ASSERT_GE(t, 0);
    EXPECT_EQ(p.order_target_serial, objects[t].serial);
    EXPECT_EQ(objects[t].class_code, 20);
    EXPECT_EQ(objects[t].flags & OF_PASS, OF_PASS);
    const int32_t b = objects[t].parent;
    ASSERT_GE(b, 0);
    EXPECT_EQ(objects[b].class_code, 65);
    EXPECT_EQ(objects[b].flags & OF_PASS, OF_PASS);
    // The base starts at the builder and glides to the site.
    EXPECT_EQ(objects[b].x, objects[o].x);
    EXPECT_EQ(objects[b].y, objects[o].y);
    // While the base glides, its velocity fields hold the point it is going to and not a speed.
    EXPECT_EQ(objects[b].vx, centre_x(col));
    EXPECT_EQ(objects[b].vy, terrain_height_at(2, centre_x(col), centre_z(row)));
    EXPECT_EQ(objects[b].vz, centre_z(row));
    // The turret starts 65 above the base it stands on.
    EXPECT_EQ(objects[t].y, objects[b].y + 65.0f);
    const int32_t gp = veh(t).pilot;
    ASSERT_GE(gp, 0);
    EXPECT_EQ(pilots[gp].controller_kind, 3);
    EXPECT_EQ(pilots[gp].object, t);
    // The cargo is used up, so the builder can't place a second structure.
    EXPECT_EQ(veh(o).cargo_role, 0);

    // Holds until the base is in place, climbs, then goes home and finishes.
    run(o);
    EXPECT_EQ(task_of(o).kind, 1);
    // Cleared by hand, as no world tick runs to bring the base to its place. This flag is what the
    // hold waits on.
    objects[t].flags &= uint8_t(~OF_PASS);
    ASSERT_GT(drive([&] { return task_of(o).kind == 21; }), 0);
    ASSERT_GT(drive([&] { return task_of(o).kind == 11; }), 0);
    EXPECT_EQ(pilot_of(o).order_status, 2);
    ASSERT_EQ(events(13), 1);
    for (int k = 0; k < mission_event_count; ++k)
        if (mission_event_log[k].type == 13) {
            // The finish event names the turret, so that a listener learns what was built.
            EXPECT_EQ(mission_event_log[k].other, t);
        }
}

TEST_F(BuildTest, AFlatSiteAtTheMapEdgeBuildsASonarPostAtTheFirstStep)
{
    // The last column (its right neighbours are off the map) and the corner cell.
    const int rows[] = {254, 255};
    for (int row : rows) {
        SetUp();
        // In row 254 both left corners are on the map; in row 255 only one is. The corners on the
        // map are equal, so there is nothing to level.
        height3(255, 254) = height3(255, 255) = 40;
        height3(0, 255) = 3; // where a right neighbour of column 255 would land, read unguarded
        height3(254, 255) = 4;
        start(255, row, 63);
        int first_step = -1, ticks = 0;
        ASSERT_GT(drive([&] {
                      ++ticks;
                      // The work word takes the cell's index at the first levelling step, which
                      // gives the tick to compare with.
                      if (first_step < 0 && int32_t(pilot_of(o).words[PW_WORK]) == row * 256 + 255)
                          first_step = ticks;
                      return built();
                  }),
                  0);
        EXPECT_EQ(ticks, first_step) << "builds at the first levelling step";
        EXPECT_EQ(height3(255, 254), 40);
        EXPECT_EQ(height3(255, 255), 40);
        // Index 254 x 256 + 256 is the same as 255 x 256 + 0. A corner not checked against the
        // edge would bring this 3 into the mean and change the heights.
        EXPECT_EQ(height3(0, 255), 3);
        EXPECT_EQ(height3(254, 255), 4);
        const int32_t s = pilot_of(o).order_target;
        ASSERT_GE(s, 0);
        EXPECT_EQ(objects[s].class_code, 63);
        EXPECT_EQ(objects[s].flags & OF_PASS, OF_PASS);
        // The sonar post has no base under it: it glides to the site itself, with its destination
        // in the velocity fields.
        EXPECT_EQ(objects[s].vx, centre_x(255));
        EXPECT_EQ(objects[s].vz, centre_z(row));
        EXPECT_EQ(terrain_cell(255, row)[5], 77);
    }
}

TEST_F(BuildTest, NothingToBuildOrASiteOffTheMapClimbsAndGoesHome)
{
    const struct {
        uint8_t role;
        // 41500 is 540 past the map's edge at 40960, so even a valid role has no site to build on.
        float ax;
    } cases[] = {{0, NAN}, {5, NAN}, {20, 41500.0f}};
    for (const auto& c : cases) {
        SetUp();
        start(60, 60, c.role, c.ax);
        // Taken after start(), so that it already includes the base and the builder.
        const int32_t objects_before = object_count;
        ASSERT_GT(drive([&] { return pilot_of(o).order_status == 2; }), 0) << "role " << int(c.role);
        EXPECT_EQ(task_of(o).kind, 11);
        EXPECT_EQ(pilot_of(o).order_target, -1);
        EXPECT_EQ(object_count, objects_before);
    }
}

// ---------------------------------------------------------------------------------------------
// Self-destruct.

// A drone attacking a target high above its depth band climbs past the band's top (the attack's
// pull outweighs the band's push down, which is as long as 20 x the overshoot) and loses armour
// to the shallow-water damage alone: no hit, no contact.
TEST_F(AiPilotTest, AnAttackAboveTheDepthBandCostsArmourWithoutAHit)
{
    // This test runs whole world ticks, so it begins in an emptied world and then sets the view
    // and camera again.
    sim_world_empty();
    view_object = player_object = -1;
    camera_current = &camera_table[0];
    const object_class& c = object_class_table[11];
    const float top = 20.0f * (30000.0f - float(c.shallow_limit)); // 6000
    // Starts inside the band, 500 below its top, so any loss of armour comes after it has climbed
    // out.
    const int32_t d = unit(11, 0, top - 500.0f, 0);
    vehicle_state& v = veh(d);
    v.armor = c.max_armor;
    v.energy = c.max_energy;
    const int32_t t = spawn(2, 0, top + 6000.0f, 2500.0f);
    set_order(d, 2, 1, t);
    set_task(d, 4, t);
    float highest = 0.0f;
    bool touched = false;
    for (int k = 0; k < 400; ++k) {
        game_object& g = objects[t];
        // Put back before every tick, so that the target can't sink or drift and the pull upwards
        // stays the same.
        g.x = 0, g.y = top + 6000.0f, g.z = 2500.0f, g.vx = g.vy = g.vz = 0;
        input_ring_put(input_record{}, 0);
        ticks_due = 1;
        world_tick();
        highest = std::max(highest, objects[d].y);
        // Looks for the drone on either side of a hit or contact event. The log is read after each
        // tick and a find is remembered, so later changes to the log don't matter.
        for (int e = 0; e < mission_event_count; ++e) {
            const mission_event_record& r = mission_event_log[e];
            touched = touched || ((r.type == 1 || r.type == 2 || r.type == 4) && (r.object == d || r.other == d));
        }
    }
    EXPECT_GT(highest, top + 50.0f);
    EXPECT_LT(veh(d).armor, c.max_armor);
    EXPECT_FALSE(touched);
}

TEST_F(AiPilotTest, SelfDestructSparesItsOwnSubtype)
{
    const int32_t o = unit(11, 0, 3000, 0);
    // The mate and the other unit are both 800 from the blast, so distance can't explain why one
    // is spared.
    const int32_t mate = unit(11, 800, 3000, 0);
    const int32_t other = unit(12, -800, 3000, 0);
    set_order(o, 9, 1);
    // About 141 from the drone, near enough to set it off; the next test shows that 600 is not.
    set_task(o, 9, -1, 100, 3000, 100);
    set_order(mate, 9, 1);
    set_task(mate, 9, -1, 9000, 3000, 9000);
    const int32_t mate_armor = veh(mate).armor;
    // A known amount: the blast has to take at least 1000 to bring it to 0 or below.
    veh(other).armor = 1000;
    run(o);
    EXPECT_EQ(veh(o).armor, -1);
    EXPECT_EQ(task_of(o).status, 2);
    EXPECT_EQ(events(13), 1);
    EXPECT_EQ(veh(mate).armor, mate_armor);
    EXPECT_EQ(task_of(mate).a[0], objects[mate].x) << "the mate's blast point becomes its own position";
    EXPECT_LE(veh(other).armor, 0);
}

TEST_F(AiPilotTest, SelfDestructFarFromItsPointOnlyFliesThere)
{
    const int32_t o = unit(11, 0, 3000, 0);
    set_order(o, 9, 1);
    // 600 away, so the pass steers along the whole offset and leaves the armour and the task's
    // status alone.
    set_task(o, 9, -1, 600, 3000, 0);
    const int32_t armor = veh(o).armor;
    run(o);
    EXPECT_EQ(veh(o).armor, armor);
    EXPECT_EQ(task_of(o).status, 1);
    ASSERT_GE(steer_count, 1);
    EXPECT_EQ(steer_list[0].v[0], 600.0f);
    EXPECT_EQ(steer_list[0].weight, 500.0f);
}

// ---------------------------------------------------------------------------------------------
// Orders that finish.

TEST_F(AiPilotTest, OrdersFinishWithMissionEvent13)
{
    const int32_t o = unit(1);
    const int32_t other = unit(2, 3000, 3000, 0);
    // Follow: finishes when the target goes.
    set_order(o, 2, 0, other);
    run(o);
    EXPECT_EQ(pilot_of(o).order_status, 1);
    EXPECT_EQ(task_of(o).kind, 2);
    // The followed unit's slot now counts as another object, so the order has nothing left to
    // follow.
    objects[other].serial += 1;
    run(o);
    EXPECT_EQ(pilot_of(o).order_status, 2);
    EXPECT_EQ(events(13), 1);
    // Following itself finishes at once.
    mission_log_clear();
    set_order(o, 4, 0, o);
    run(o);
    EXPECT_EQ(pilot_of(o).order_status, 2);
    // Go to a point 500 above the ground: finishes when the unit is there.
    mission_log_clear();
    set_order(o, 3, 0);
    // The order's height of 9999 is not used: the ground is flat at 0, so the task's point is put
    // at 0 + 500.
    pilot_of(o).point_a[0] = 10, pilot_of(o).point_a[1] = 9999, pilot_of(o).point_a[2] = 20;
    run(o);
    EXPECT_EQ(pilot_of(o).order_status, 1);
    EXPECT_EQ(task_of(o).kind, 3);
    EXPECT_EQ(task_of(o).a[1], 500.0f);
    arrive(o);
    run(o);
    EXPECT_EQ(pilot_of(o).order_status, 2);
    EXPECT_EQ(events(13), 1);
}

} // namespace
