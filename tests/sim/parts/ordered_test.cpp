// Ordered units: records, roaming and resting, attack and fire, flight at low armor, refuelling in
// a bay, the docking give-up, commander orders taken and released, and crafted orders refused.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/control.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cmath>
#include <cstring>

namespace {

// Steps the controller of ordered units by hand: run() selects one pilot and calls
// ordered_unit_controller() once, which stands for one tick, while the rest of the world stays put
// unless a test moves it. Decisions are read from the unit's ordered_unit_record, from bytes in
// the pilot's unit_state and from the vehicle's controls and buttons. Commander orders take a
// second path: order() builds the raw record, commander_order_apply() checks and stores it, and a
// unit picks it up on a later run. Timers drawn at random are checked by range and then followed
// run by run to their end.
class OrderedTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        game_flags = 0;
        mission_log_clear();
        game_events_dropped = 0;
        ordered_units_clear();
        std::memset(commander_orders, 0, sizeof commander_orders);
        sim_world_flat_floor(10);
    }
    vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // A pro unit (code 2) facing +z, its pilot in `p`.
    int32_t unit(float x = 0, float y = 3000, float z = 0, uint8_t code = 2)
    {
        const int32_t o = spawn(code, x, y, z, code);
        // Each call overwrites p, so a test with two units has to copy it in between.
        p = ordered_unit_create(o);
        EXPECT_GE(p, 0);
        vehicle_state& v = veh(o);
        // Full energy and armor keep the unit from fleeing or refuelling until a test lowers one
        // of them.
        v.energy = object_class_table[code].max_energy;
        v.armor = object_class_table[code].max_armor;
        v.dock_candidate = -1;
        return o;
    }
    // slot_or_id indexes the records here and is not range-checked, so this must not be used while
    // a test holds a bad id in it.
    ordered_unit_record& rec(int32_t pilot) { return ordered_units[pilots[pilot].slot_or_id]; }
    int32_t run(int32_t pilot)
    {
        // The controller takes no argument and works on cur_pilot, which must therefore be set
        // before each call. It answers 0 for a sound record and 1 for one it rejects.
        cur_pilot = &pilots[pilot];
        return ordered_unit_controller();
    }
    uint8_t unit_phase(int32_t pilot) { return pilots[pilot].unit_state[0]; }
    float unit_speed(int32_t pilot)
    {
        float s;
        // unit_state is a byte array; memcpy reads the float at byte 28 without relying on
        // alignment.
        std::memcpy(&s, pilots[pilot].unit_state + 28, 4);
        return s;
    }
    // The wanted position is three floats in bytes 4 to 15.
    void move_point(int32_t pilot, float* out) { std::memcpy(out, pilots[pilot].unit_state + 4, 12); }
    // The record's fields are little-endian on every host: written here a byte at a time.
    static void le(uint8_t* at, uint32_t v)
    {
        // The lowest byte goes first: 0x01020304 is stored as 04 03 02 01.
        for (int k = 0; k < 4; ++k)
            at[k] = uint8_t(v >> (8 * k));
    }
    static void le_points(uint8_t* at, const float* xyz)
    {
        for (int k = 0; k < 3; ++k) {
            uint32_t bits;
            // Copies the bit pattern and not the value, so NaN and infinity reach the record
            // unchanged.
            std::memcpy(&bits, &xyz[k], 4);
            le(at + 4 * k, bits);
        }
    }
    // A commander order record.
    static void order(uint8_t* r, int32_t side, int32_t index, int32_t id, uint8_t kind, uint8_t active,
                      int32_t target = -1, int32_t serial = 0, const float* a = nullptr, const float* b = nullptr)
    {
        // The buffer must hold 84 bytes. Clearing it first makes points that are not passed read
        // as zeros.
        std::memset(r, 0, 84);
        le(r + CO_SIDE, uint32_t(side));
        le(r + CO_INDEX, uint32_t(index));
        le(r + CO_ORDER_ID, uint32_t(id));
        le(r + CO_TARGET, uint32_t(target));
        le(r + CO_TARGET_SERIAL, uint32_t(serial));
        r[CO_KIND] = kind;
        r[CO_ACTIVE] = active;
        if (a)
            le_points(r + CO_POINT_A, a);
        if (b)
            le_points(r + CO_POINT_B, b);
    }
    static int32_t unit_count(int entry)
    {
        const uint8_t* n = reinterpret_cast<const uint8_t*>(&commander_orders[entry]) + CO_UNIT_COUNT;
        return int32_t(uint32_t(n[0]) | uint32_t(n[1]) << 8 | uint32_t(n[2]) << 16 | uint32_t(n[3]) << 24);
    }
    int32_t p = -1;
};

TEST_F(OrderedTest, RecordsAreRangeCheckedAndReleasedWithTheirObject)
{
    const int32_t o = unit();
    EXPECT_EQ(run(p), 0);
    const int32_t id = pilots[p].slot_or_id;
    // One below the range, one past its end, and far outside. The id is written straight into the
    // pilot because rec() would index with it.
    for (int32_t bad : {-1, ORDERED_UNIT_MAX, 100000}) {
        pilots[p].slot_or_id = bad;
        EXPECT_EQ(run(p), 1) << bad;
    }
    pilots[p].slot_or_id = id;
    // A changed serial means that the object number now belongs to another object, so the
    // controller refuses the run and gives up the record by clearing bit 0x01.
    ++objects[o].serial;
    EXPECT_EQ(run(p), 1);
    EXPECT_EQ(ordered_units[id].flags & 0x01, 0u);
    // With a valid id again, a record that is not in use must still be refused.
    ordered_units[id].flags = 0;
    EXPECT_EQ(run(p), 1);
}

TEST_F(OrderedTest, RoamsBetweenRandomPointsAndRestsAtFourOfFive)
{
    const int32_t o = unit();
    ordered_unit_record& r = rec(p);
    const float mt = object_class_table[2].max_throttle;
    int stops = 0, rests = 0;
    // The first rest: its timer and the ticks the unit then stood still.
    int32_t first_rest = 0, still = 0;
    bool timing = false;
    // The tick limit ends the test if the unit never stops often enough.
    for (int t = 0; t < 100000 && stops < 100; ++t) {
        // Kept from before the run, so that the start and the end of a leg show as changes of bit
        // 0x40.
        const bool roaming = r.flags & 0x40;
        run(p);
        if (r.flags & 0x40) {
            // A new point on the map, 100-700 above the floor; the unit heads there at half speed.
            if (!roaming) {
                ASSERT_LE(std::fabs(r.point[0]), 32000.0f);
                ASSERT_LE(std::fabs(r.point[2]), 32000.0f);
                const float floor = terrain_height_at(2, r.point[0], r.point[2]);
                ASSERT_GE(r.point[1], floor + 100.0f);
                ASSERT_LT(r.point[1], floor + 700.0f);
                timing = false;
            } else {
                EXPECT_EQ(unit_phase(p), 0x01);
                EXPECT_FLOAT_EQ(unit_speed(p), 0.5f * mt);
                EXPECT_EQ(veh(o).controls[5], -100) << "throttle forward: below the wanted speed";
            }
            // Puts the unit at the point's x and z, 900 above it, instead of flying it there:
            // run() does not step the world, so it would never arrive by itself.
            objects[o].x = r.point[0], objects[o].y = r.point[1] + 900.0f, objects[o].z = r.point[2];
        } else if (roaming) {
            ++stops;
            if (r.rest_timer > 0) {
                ++rests;
                EXPECT_GE(r.rest_timer, 100);
                EXPECT_LT(r.rest_timer, 600);
                // Only the first rest is timed; a new point ends the timing.
                if (first_rest == 0)
                    first_rest = r.rest_timer, timing = true;
            }
        } else if (timing) {
            EXPECT_EQ(unit_phase(p), 0) << "a resting unit asks for nothing";
            ++still;
        }
    }
    ASSERT_EQ(stops, 100);
    // Four in five of 100 stops is 80, and the limits leave 14 to either side for chance.
    EXPECT_GT(rests, 65);
    EXPECT_LT(rests, 95);
    ASSERT_GT(first_rest, 0);
    // The run that draws the timer is counted as a stop, and the run on which it expires already
    // picks a new point. A timer of 100 thus leaves 99 still runs.
    EXPECT_EQ(still, first_rest - 1) << "the unit stands still until its rest timer runs out";
}

TEST_F(OrderedTest, AttacksAKnownEnemyInSensorRangeAndFiresWhenFacingIt)
{
    const int32_t o = unit();
    const int32_t e = spawn(1, 0, 3000, 1500, 1);
    // Marks the enemy as known to the unit's side, as the attack requires.
    objects[e].flags |= OF_KNOWN_PRO;
    vehicle_state& v = veh(o);
    v.toggles |= TG_SONAR; // active sonar: the enemy's echo range counts
    // Guards the setup: at 1500 away the class table must give a range above 2700, or a missing
    // attack would say nothing about the controller.
    ASSERT_GT(object_class_table[1].sonar_echo_range / object_class_table[2].sensor_divisor, 1500.0f * 1.8f);
    v.secondary_slot = 4;
    // With rounds loaded, the missing lock is what holds the secondary back.
    v.slots[4].rounds = 3;
    ordered_unit_record& r = rec(p);
    // The target need not be picked on the first run, so the search gets up to 50.
    for (int t = 0; t < 50 && !(r.flags & 0x10); ++t)
        run(p);
    ASSERT_TRUE(r.flags & 0x10);
    EXPECT_EQ(r.target, e);
    EXPECT_GE(r.counter, 400);
    EXPECT_LT(r.counter, 800);
    run(p);
    EXPECT_EQ(objects[o].target, e);
    EXPECT_EQ(objects[o].target_serial, objects[e].serial);
    EXPECT_EQ(unit_phase(p) & 0x02, 0x02) << "faces the enemy";
    EXPECT_EQ(v.buttons, 0x01) << "primary only: no lock yet";
    EXPECT_FALSE(r.flags & 0x04);
    // With a lock the secondary goes, and both cooldowns start.
    v.lock |= 0x01;
    run(p);
    EXPECT_EQ(v.buttons, 0x02);
    EXPECT_EQ(r.secondary_cooldown, 150);
    EXPECT_EQ(r.primary_cooldown, 40);
}

TEST_F(OrderedTest, FleesUnderAQuarterArmorThenGoesToRefuel)
{
    const int32_t o = unit();
    const int32_t e = spawn(1, 0, 3000, 1000, 1);
    vehicle_state& v = veh(o);
    // One below the quarter in whole numbers: a maximum of 1000 would give 249.
    v.armor = object_class_table[2].max_armor / 4 - 1;
    v.dock_candidate = spawn(66, 20000, 3000, 0); // a bay far away
    ordered_unit_record& r = rec(p);
    // Puts the unit in the middle of an attack. Flag, target, serial and counter are set together
    // so that low armor is what breaks it off.
    r.flags |= 0x10;
    r.target = e, r.target_serial = objects[e].serial;
    r.counter = 500;
    run(p);
    ASSERT_TRUE(r.flags & 0x02);
    EXPECT_FALSE(r.flags & 0x10);
    // 200-399, less the first tick of flight.
    const int32_t c = r.counter;
    EXPECT_GE(c, 199);
    EXPECT_LT(c, 399);
    int fled = 0;
    while (r.flags & 0x02) {
        run(p);
        if (!(r.flags & 0x02))
            break;
        ++fled;
        float m[3];
        move_point(p, m);
        // The unit is at z = 0 and the enemy at z = 1000, so the point mirrored through the unit
        // is -1000.
        EXPECT_EQ(m[2], -1000.0f) << "away from the enemy";
        EXPECT_FLOAT_EQ(unit_speed(p), object_class_table[2].max_throttle);
        ASSERT_LT(fled, 1000);
    }
    // The run that clears the flag is not counted: a counter of 250 gives 249 runs of flight.
    EXPECT_EQ(fled, c - 1);
    run(p);
    EXPECT_TRUE(r.flags & 0x04) << "the refuel follows the flight";
    float m[3];
    move_point(p, m);
    EXPECT_EQ(m[0], 20000.0f) << "heading for the bay";

    // An enemy 3200 or more away ends the flight at once.
    r.flags = 0x01 | 0x02;
    // The counter is far from its end, so the distance of 3300 has to be what stops the flight.
    r.counter = 300;
    objects[e].z = 3300;
    run(p);
    EXPECT_FALSE(r.flags & 0x02);
}

TEST_F(OrderedTest, EngagesTheNearBayAndGivesUpWithoutDocking)
{
    const int32_t o = unit();
    const int32_t bay = spawn(66, 500, 3100, 1000);
    vehicle_state& v = veh(o);
    v.armor = object_class_table[2].max_armor;
    // Low energy with full armor asks for a refuel without starting a flight.
    v.energy = object_class_table[2].max_energy / 4 - 1;
    v.dock_candidate = bay;
    ordered_unit_record& r = rec(p);
    run(p);
    ASSERT_TRUE(v.toggles & TG_AUTOPILOT);
    EXPECT_EQ(v.dock_target, bay);
    const int32_t c = r.counter;
    EXPECT_GE(c, 500);
    EXPECT_LT(c, 600);
    int ticks = 0;
    // The world is not stepped, so the unit never docks and only the counter can release the
    // autopilot, after exactly c runs.
    while ((v.toggles & TG_AUTOPILOT) && ticks < 1000) {
        run(p);
        ++ticks;
    }
    EXPECT_EQ(ticks, c);
    EXPECT_EQ(v.dock_target, -1);
    // Docked, the counter is held at 0 and the autopilot stays.
    v.toggles |= TG_AUTOPILOT;
    v.state = VS_DOCKED;
    r.counter = 7;
    run(p);
    EXPECT_EQ(r.counter, 0);
    EXPECT_TRUE(v.toggles & TG_AUTOPILOT);
}

TEST_F(OrderedTest, BayServiceRefuelsAndLeaves)
{
    const int32_t o = unit();
    const int32_t bay = spawn(66, 0, 3000, 0);
    base_record& b = bases[structures[objects[bay].record].base];
    // A large store keeps the bay's own energy from limiting the transfer.
    b.energy = b.max_energy = 100000000;
    // Bit 2 starts set, so that its clearing shows the unit being lifted out.
    b.dock_flags = 0x0D;
    vehicle_state& v = veh(o);
    const object_class& c = object_class_table[2];
    v.state = VS_BAY;
    v.dock_target = bay;
    v.armor = c.max_armor;
    v.energy = c.max_energy / 2;
    ordered_unit_record& r = rec(p);
    r.flags |= 0x04;
    run(p);
    EXPECT_EQ(b.dock_flags & 0x04, 0) << "the bay lifts the unit out";
    EXPECT_FALSE(r.flags & 0x04);
    EXPECT_EQ(v.energy, c.max_energy) << "one transfer on the same tick";
    EXPECT_GE(r.rest_timer, 10);
    EXPECT_LT(r.rest_timer, 30);

    // Damaged (75 % or less): the unit stays until its counter runs out.
    b.dock_flags = 0x0D;
    v.armor = c.max_armor * 3 / 4;
    r.rest_timer = 0;
    // Two runs: the first counts down to 1 and keeps the unit in the bay, the second lets it go.
    r.counter = 2;
    r.flags |= 0x04;
    run(p);
    EXPECT_EQ(b.dock_flags & 0x04, 0x04);
    EXPECT_EQ(r.counter, 1);
    run(p);
    EXPECT_EQ(b.dock_flags & 0x04, 0);
    EXPECT_FALSE(r.flags & 0x04);
}

TEST_F(OrderedTest, UnitsTakeAnOrderAndDropItWhenTheEntryIsReposted)
{
    unit(0, 3000, 0);
    const int32_t p1 = p;
    unit(100, 3000, 0);
    const int32_t p2 = p;
    const float a[3] = {0, 3000, 0}, bb[3] = {5000, 3000, 5000};
    uint8_t rec_bytes[84];
    // Side 0, entry 3, order id 5, kind 7, active, without a target but with two points.
    order(rec_bytes, 0, 3, 5, 7, 1, -1, 0, a, bb);
    commander_order_apply(rec_bytes);
    ASSERT_EQ(game_events_dropped, 0u);
    for (int32_t q : {p1, p2}) {
        run(q);
        EXPECT_TRUE(rec(q).flags & 0x20);
        EXPECT_EQ(rec(q).order, 3);
        EXPECT_EQ(rec(q).order_id, 5);
    }
    EXPECT_EQ(unit_count(3), 2);
    run(p1), run(p2);
    EXPECT_TRUE(rec(p1).flags & 0x20) << "the order is carried out";

    order(rec_bytes, 0, 3, 6, 7, 1, -1, 0, a, bb);
    commander_order_apply(rec_bytes);
    for (int32_t q : {p1, p2}) {
        // The unit still holds id 5 while the entry now has 6. The first run drops the old order
        // and the second takes the new one.
        run(q);
        EXPECT_FALSE(rec(q).flags & 0x20);
        run(q);
        EXPECT_EQ(rec(q).order_id, 6) << "the new posting is taken";
    }
    // A side's orders are not taken by the other side's units.
    order(rec_bytes, 0, 3, 7, 7, 0, -1, 0, a, bb);
    commander_order_apply(rec_bytes);
    order(rec_bytes, 1, 0, 8, 7, 1, -1, 0, a, bb);
    commander_order_apply(rec_bytes);
    // The first run gives up the withdrawn order; the second could take another, and must not.
    run(p1), run(p1);
    EXPECT_FALSE(rec(p1).flags & 0x20);
}

TEST_F(OrderedTest, CraftedOrdersAreDroppedAndCounted)
{
    unit();
    const int32_t t = spawn(1, 0, 3000, 9000, 1);
    const int32_t ts = objects[t].serial;
    const float good[3] = {0, 3000, 0}, nan3[3] = {NAN, 0, 0}, off_map[3] = {50000, 0, 0}, inf_y[3] = {0, INFINITY, 0};
    uint8_t r[84];
    order(r, 0, 2, 1, 4, 1, t, ts);
    commander_order_apply(r);
    run(p), run(p);
    ASSERT_TRUE(rec(p).flags & 0x20);
    // A copy of the good entry, against which every refused record is compared.
    const commander_order before = commander_orders[2];

    // The rows cover sides and entries beyond both ends, target numbers out of range, stale
    // serials, and points that are NaN, infinite or off the map.
    const struct {
        int32_t side, index;
        uint8_t kind;
        int32_t target, serial;
        const float *a, *b;
    } bad[] = {
        {2, 2, 4, t, ts, nullptr, nullptr},         {-1, 2, 4, t, ts, nullptr, nullptr},
        {0, 10, 4, t, ts, nullptr, nullptr},        {0, -1, 4, t, ts, nullptr, nullptr},
        {0, 2, 4, 1000, ts, nullptr, nullptr},      {0, 2, 6, -5, ts, nullptr, nullptr},
        {0, 2, 4, t, ts + 1, nullptr, nullptr},     {0, 2, 6, 999, 0, nullptr, nullptr},
        {0, 2, 7, -1, 0, nan3, good},               {0, 2, 7, -1, 0, good, off_map},
        {0, 2, 7, -1, 0, good, inf_y},
    };
    uint32_t dropped = 0;
    for (const auto& k : bad) {
        order(r, k.side, k.index, 99, k.kind, 1, k.target, k.serial, k.a, k.b);
        commander_order_apply(r);
        // Each record must raise the counter by exactly one. Its id 99 would show up in entry 2 if
        // it were stored.
        EXPECT_EQ(game_events_dropped, ++dropped) << k.side << " " << k.index << " " << int(k.kind) << " " << k.target;
        EXPECT_EQ(std::memcmp(&commander_orders[2], &before, sizeof before), 0);
    }
    run(p);
    EXPECT_TRUE(rec(p).flags & 0x20) << "the unit keeps its order";
    EXPECT_EQ(rec(p).order_id, 1);

    // An inactive posting is taken as it stands (nobody takes it); so is a sound patrol.
    order(r, 0, 2, 2, 4, 0, -1, 0);
    commander_order_apply(r);
    order(r, 0, 5, 3, 7, 1, -1, 0, good, good);
    commander_order_apply(r);
    EXPECT_EQ(game_events_dropped, dropped);
    // fields[0] reads back the order id, 2 and 3 for the two postings.
    EXPECT_EQ(commander_orders[2].fields[0], 2);
    EXPECT_EQ(commander_orders[5].fields[0], 3);
}

TEST_F(OrderedTest, AnOrderWhoseTargetIsGoneEndsAtTheUnit)
{
    unit();
    const int32_t t = spawn(1, 0, 3000, 9000, 1);
    uint8_t r[84];
    order(r, 0, 0, 1, 4, 1, t, objects[t].serial);
    commander_order_apply(r);
    // Two runs, the first to take the order and the second to act on it.
    run(p), run(p);
    ASSERT_TRUE(rec(p).flags & 0x20);
    EXPECT_EQ(unit_phase(p) & 0x01, 0x01) << "heads for the target";
    // The stored order keeps the old serial, so the mismatch is left for the unit to notice on its
    // next run.
    ++objects[t].serial; // the slot was reused
    run(p);
    EXPECT_FALSE(rec(p).flags & 0x20);
}

} // namespace
