// Guided projectiles, mines and decoys: coasting and steering, the seeker cone, Blast torpedo
// bursts, decoy flares stealing torpedoes, terrain entry of mines and flares, water drag, vehicle
// hunting, and incoming counts that always match a recount in a random engagement.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <vector>

namespace {

// Weapon rows (first level of each kind).
constexpr uint8_t ROW_RF = 9, ROW_HW = 13, ROW_LM = 17, ROW_SG = 21, ROW_TRACKER = 25, ROW_BLAST = 29,
                  ROW_BACKSHOT = 37, ROW_CD = 41, ROW_EMP = 45, ROW_MINE = 49, ROW_DW = 57;
constexpr float FLOOR = 320.0f; // layer-1 height byte 10 everywhere

class GuidedTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_world_flat_floor(10);
        water_current = {0, 0, 0};
        region_count = 0;
        sonar_mark_count = 0;
    }
    // A projectile of `row` facing along +z (yaw turns it toward +x), moving at `v`.
    int32_t launch(uint8_t row, float x, float y, float z, float yaw = 0, float vx = 0, float vy = 0, float vz = 0,
                   int32_t owner = -1)
    {
        EXPECT_TRUE(object_spawn_projectile(x, y, z, 0, yaw, 0, vx, vy, vz, 0, 0, 0, row, owner, 0));
        return object_list[object_count - 1];
    }
    int32_t vehicle(float x, float y, float z, uint8_t code = 2) { return spawn(code, x, y, z, code); }
    uint8_t incoming(int32_t v) { return vehicles[objects[v].record].homing_count; }
    // A launch with a locked target: the projectile homes on t, whose incoming count rises.
    void lock(int32_t p, int32_t t)
    {
        objects[p].target = t;
        objects[p].target_serial = objects[t].serial;
        ++vehicles[objects[t].record].homing_count;
    }
    int tick(int32_t p)
    {
        cur_object = &objects[p];
        return objects[p].class_code == 165 ? projectile_update(p) : torpedo_update(p);
    }
    // Seeds stream 1 so that its next rand_int(count) gives `want`.
    void next_draw(int32_t count, int32_t want)
    {
        for (uint32_t s = 0;; ++s) {
            rand_seed = s;
            if (rand_int(count) == want) {
                rand_seed = s;
                return;
            }
        }
    }
    float facing(int32_t p, int32_t t)
    {
        const game_object &a = objects[p], &b = objects[t];
        float ax[9];
        axes_from_angles(ax, pose{a.x, a.y, a.z, a.pitch, a.yaw, a.roll});
        const float d[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
        const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        return (d[0] * ax[6] + d[1] * ax[7] + d[2] * ax[8]) / l;
    }
};

TEST_F(GuidedTest, CoastsUntilThrustAfterThenDrivesAndSteers)
{
    const weapon_class& w = weapon_class_table[ROW_HW];
    const int32_t t = vehicle(2000, 5000, 3000);
    const int32_t p = launch(ROW_HW, 0, 5000, 0, 0, 0, 0, 10);
    lock(p, t);
    const int coast = w.life_ticks - w.thrust_after; // ticks that end with life above thrust_after
    for (int n = 1; n < coast; ++n) {
        const float vz = objects[p].vz;
        ASSERT_EQ(tick(p), 0);
        EXPECT_EQ(objects[p].yaw, 0.0f) << "tick " << n;
        EXPECT_FLOAT_EQ(objects[p].vz, vz * (1.0f - w.drag)) << "tick " << n; // no drive, water drag only
        EXPECT_EQ(objects[p].glow_mask, 0);
    }
    const float vz = objects[p].vz;
    ASSERT_EQ(tick(p), 0);
    EXPECT_EQ(objects[p].life, w.thrust_after);
    EXPECT_GT(objects[p].yaw, 0.0f); // turns toward +x
    EXPECT_FLOAT_EQ(objects[p].vz, vz * (1.0f - w.drag) + w.speed);
    EXPECT_EQ(objects[p].glow_mask, 1);
    EXPECT_EQ(objects[p].target, t);
    EXPECT_EQ(sonar_mark_count, 1); // the running mark
    EXPECT_EQ(incoming(t), 1);
}

TEST_F(GuidedTest, ConeDropsTargetBehindButTrackerTurnsAround)
{
    struct Case {
        uint8_t row;
        bool keeps;
    } cases[] = {{ROW_HW, false}, {ROW_SG, false}, {ROW_TRACKER, true}, {ROW_CD, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.row));
        pools_clear();
        const int32_t t = vehicle(300, 5000, -2000);
        const int32_t p = launch(c.row, 0, 5000, 0);
        objects[p].life = 400;
        lock(p, t);
        EXPECT_EQ(tick(p), 0);
        EXPECT_EQ(objects[p].target, c.keeps ? t : -1);
        EXPECT_EQ(incoming(t), c.keeps ? 1 : 0);
        if (!c.keeps)
            continue;
        float best = facing(p, t);
        for (int n = 0; n < 150; ++n) {
            tick(p);
            best = std::max(best, facing(p, t));
        }
        EXPECT_EQ(objects[p].target, t);
        EXPECT_GT(best, 0.9f); // it came round to face the target
    }
}

TEST_F(GuidedTest, BlastTorpedoBursts)
{
    // What happens to the target (or the torpedo) before the tick; the Blast result; the result of
    // an HW torpedo in the same place.
    struct Case {
        const char* name;
        float tx, ty, tz;
        void (*before)(int32_t p, int32_t t);
        int blast, hw;
        int incoming_after;
    } cases[] = {
        {"far ahead", 0, 5000, 3000, [](int32_t, int32_t) {}, 0, 0, 1},
        {"proximity", 0, 5000, 350, [](int32_t, int32_t) {}, 1, 0, 1},
        {"stale serial", 0, 5000, 3000, [](int32_t, int32_t t) { object_remove(objects[t].list_slot); }, 1, 0, -1},
        {"hidden", 0, 5000, 3000, [](int32_t, int32_t t) { objects[t].flags |= OF_HIDDEN; }, 1, 0, 0},
        {"lost behind", 0, 5000, -3000, [](int32_t, int32_t) {}, 1, 0, 0},
        {"terrain ahead", 0, 5000, 3000,
         [](int32_t p, int32_t) { objects[p].y = FLOOR + 30, objects[p].vy = -4; }, 1, 0, 1},
    };
    for (const Case& c : cases)
        for (const uint8_t row : {ROW_BLAST, ROW_HW}) {
            SCOPED_TRACE(std::string(c.name) + (row == ROW_BLAST ? " blast" : " hw"));
            pools_clear();
            const int32_t t = vehicle(c.tx, c.ty, c.tz);
            const int32_t p = launch(row, 0, 5000, 0);
            objects[p].life = 400;
            lock(p, t);
            c.before(p, t);
            EXPECT_EQ(tick(p), row == ROW_BLAST ? c.blast : c.hw);
            if (c.incoming_after >= 0 && row == ROW_BLAST) {
                EXPECT_EQ(incoming(t), c.incoming_after);
            }
        }
}

TEST_F(GuidedTest, DecoyStealsAndLastTakerWins)
{
    const int32_t v = vehicle(0, 5000, 5000);
    const int32_t t = launch(ROW_HW, 0, 5000, 0);
    objects[t].life = 400;
    lock(t, v);
    const int32_t f1 = launch(ROW_DW, -200, 5000, 600);
    const int32_t f2 = launch(ROW_DW, 200, 5000, 700);
    objects[f1].life = objects[f2].life = 400; // armed
    const int32_t tpos = objects[t].list_slot;

    next_draw(object_count, tpos);
    EXPECT_EQ(tick(f1), 0);
    EXPECT_EQ(objects[t].target, f1);
    EXPECT_EQ(objects[t].target_serial, objects[f1].serial);
    EXPECT_EQ(incoming(v), 0);
    ASSERT_EQ(sonar_mark_count, 1);
    EXPECT_EQ(sonar_marks[0].ticks, 100);

    next_draw(object_count, tpos);
    EXPECT_EQ(tick(f2), 0);
    EXPECT_EQ(objects[t].target, f2);
    EXPECT_EQ(incoming(v), 0); // a flare is no vehicle: nothing more falls

    EXPECT_EQ(tick(t), 0);
    EXPECT_EQ(objects[t].target, f2);
    EXPECT_GT(objects[t].yaw, 0.0f); // toward the second flare at +x

    // A torpedo outside the flare's range is left alone.
    const int32_t far = launch(ROW_HW, 0, 5000, 4000);
    lock(far, v);
    next_draw(object_count, objects[far].list_slot);
    tick(f1);
    EXPECT_EQ(objects[far].target, v);
    EXPECT_EQ(incoming(v), 1);
}

TEST_F(GuidedTest, TerrainEntryMineExplodesFlareSettlesAndBurns)
{
    struct Case {
        uint8_t row;
        int result;
    } cases[] = {{ROW_MINE, 1}, {ROW_LM, 0}, {ROW_RF, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.row));
        pools_clear();
        const int32_t p = launch(c.row, 0, FLOOR + 5, 0, 0, 0, -10, 0);
        ASSERT_EQ(tick(p), 0); // above the floor: moves into it
        EXPECT_LT(objects[p].y, FLOOR);
        const float inside = objects[p].y;
        EXPECT_EQ(tick(p), c.result);
        EXPECT_GT(objects[p].y, inside); // pulled back out by one step
    }
    // A flare settled on the terrain stays put and keeps burning until its life ends.
    pools_clear();
    const int32_t f = launch(ROW_LM, 0, FLOOR - 5, 0, 0, 0, -10, 0);
    EXPECT_EQ(tick(f), 0);
    EXPECT_TRUE(objects[f].flags & 0x04);
    const float y = objects[f].y;
    objects[f].life = 5;
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(tick(f), 0);
        EXPECT_EQ(objects[f].y, y);
        EXPECT_EQ(objects[f].vy, 0.0f);
        EXPECT_EQ(objects[f].light_switch, 1);
        EXPECT_GE(objects[f].light_radius, 8.0f * float(objects[f].life));
        EXPECT_LT(objects[f].light_radius, 8.0f * float(objects[f].life) + 50.0f);
    }
    EXPECT_EQ(tick(f), 1);
}

TEST_F(GuidedTest, WaterDragInAndOutOfRegions)
{
    const float drag = weapon_class_table[ROW_MINE].drag;
    region_boxes[0] = region_box{{-1000, 4000, -1000}, {1000, 6000, 1000}, {1, 0, 0}};
    struct Case {
        const char* name;
        float x;
        uint8_t region_before;
        float vx_after;
    } cases[] = {
        {"no region", 5000, 255, 10.0f - drag * 10.0f},
        {"inside", 0, 0, 10.0f + (1.0f - 10.0f) * drag},
        {"leaving", 5000, 0, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        region_count = 1;
        const int32_t p = launch(ROW_MINE, c.x, 5000, 0, 0, 10, 0, 0);
        objects[p].region = c.region_before;
        EXPECT_EQ(tick(p), 0);
        EXPECT_FLOAT_EQ(objects[p].vx, c.vx_after);
        EXPECT_FLOAT_EQ(objects[p].x, c.x + c.vx_after);
    }
}

TEST_F(GuidedTest, BackshotHuntsVehiclesButNotItsLauncher)
{
    // No vehicles: the draw is still made, and nothing is acquired.
    const int32_t p0 = launch(ROW_BACKSHOT, 0, 5000, 0);
    objects[p0].life = 400;
    const uint32_t seed = rand_seed;
    EXPECT_EQ(tick(p0), 0);
    EXPECT_NE(rand_seed, seed);
    EXPECT_EQ(objects[p0].target, -1);

    pools_clear();
    const int32_t own = vehicle(0, 5000, -100, 1);
    const int32_t other = vehicle(500, 5000, 2000);
    const int32_t p = launch(ROW_BACKSHOT, 0, 5000, 0, 0, 0, 0, 0, own);
    objects[p].life = 400;
    next_draw(vehicle_count, objects[own].record);
    EXPECT_EQ(tick(p), 0);
    EXPECT_EQ(objects[p].target, -1);
    EXPECT_EQ(incoming(own), 0);
    next_draw(vehicle_count, objects[other].record);
    EXPECT_EQ(tick(p), 0);
    EXPECT_EQ(objects[p].target, other);
    EXPECT_EQ(objects[p].target_serial, objects[other].serial);
    EXPECT_EQ(incoming(other), 1);
}

TEST_F(GuidedTest, StraightMoverMovesAndStays)
{
    const int32_t o = spawn(180, 10, 20, 30);
    objects[o].vx = 1, objects[o].vy = -2, objects[o].vz = 3;
    cur_object = &objects[o];
    EXPECT_EQ(straight_mover_update(o), 0);
    EXPECT_EQ(objects[o].x, 11.0f);
    EXPECT_EQ(objects[o].y, 18.0f);
    EXPECT_EQ(objects[o].z, 33.0f);
}

// A random engagement: guided projectiles launched with and without locks, flares, vehicles that
// move, hide and are replaced. After every tick each vehicle's incoming count equals the number
// of live projectiles homing on it with its serial.
TEST_F(GuidedTest, IncomingCountsMatchRecountInRandomEngagement)
{
    std::mt19937 rng(12345);
    auto uni = [&rng](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    rand_seed = 77, rand_seed2 = 78;
    const uint8_t rows[] = {ROW_HW, ROW_SG, ROW_TRACKER, ROW_BLAST, ROW_BACKSHOT, ROW_CD, ROW_EMP, ROW_DW, ROW_RF};
    std::vector<int32_t> fleet;
    for (int k = 0; k < 8; ++k)
        fleet.push_back(vehicle(uni(-3000, 3000), uni(3000, 6000), uni(-3000, 3000), uint8_t(1 + k % 2)));

    // The count a destroyed projectile gives back (the destruction does this in the world).
    auto destroy = [](int32_t p) {
        const game_object& o = objects[p];
        if (o.target >= 0 && o.target < OBJECT_CAPACITY && objects[o.target].serial == o.target_serial &&
            (objects[o.target].kind & OK_VEHICLE_RECORD) && vehicles[objects[o.target].record].homing_count)
            --vehicles[objects[o.target].record].homing_count;
        object_remove(o.list_slot);
    };
    int most = 0, stolen = 0, hunted = 0;
    for (int tick_no = 0; tick_no < 2000; ++tick_no) {
        // Launches.
        if (object_count < 300 && rng() % 3 == 0) {
            const int32_t from = fleet[rng() % fleet.size()];
            const uint8_t row = uint8_t(rows[rng() % std::size(rows)] + rng() % 4);
            const int32_t p = launch(row, objects[from].x, objects[from].y, objects[from].z, uni(-3.1f, 3.1f), 0, 0,
                                     0, from);
            const int32_t t = fleet[rng() % fleet.size()];
            if (t != from && rng() % 2 && weapon_class_table[row].seeker_range != 0.0f)
                lock(p, t);
        }
        // Vehicles wander, hide and reappear, and now and then one is replaced by a new one.
        for (int32_t& v : fleet) {
            objects[v].x += uni(-20, 20), objects[v].z += uni(-20, 20);
            if (rng() % 200 == 0)
                objects[v].flags ^= OF_HIDDEN;
            if (rng() % 400 == 0) {
                object_remove(objects[v].list_slot);
                v = vehicle(uni(-3000, 3000), uni(3000, 6000), uni(-3000, 3000), uint8_t(1 + rng() % 2));
            }
        }
        // The projectiles' pass, last list position first.
        for (int32_t pos = object_count - 1; pos >= 0; --pos) {
            const int32_t i = object_list[pos];
            if (!(objects[i].flags & OF_LIVE)) {
                object_remove(pos);
                continue;
            }
            if (!(objects[i].kind & OK_PROJECTILE))
                continue;
            const int32_t before = objects[i].target;
            if (tick(i)) {
                destroy(i);
                continue;
            }
            const int32_t after = objects[i].target;
            if (after != before && after >= 0 && (objects[after].kind & OK_VEHICLE_RECORD))
                ++hunted;
        }
        // Recount.
        for (int32_t pos = 0; pos < object_count; ++pos) {
            const game_object& o = objects[object_list[pos]];
            stolen += (o.kind & OK_PROJECTILE) && o.class_code != 165 && o.target >= 0 &&
                      objects[o.target].class_code == 165 && objects[o.target].serial == o.target_serial;
        }
        for (int32_t k = 0; k < vehicle_count; ++k) {
            const int32_t v = vehicles[k].object;
            int n = 0;
            for (int32_t pos = 0; pos < object_count; ++pos) {
                const game_object& o = objects[object_list[pos]];
                n += (o.flags & OF_LIVE) && (o.kind & OK_PROJECTILE) && o.target == v &&
                     o.target_serial == objects[v].serial;
            }
            ASSERT_EQ(vehicles[k].homing_count, n) << "tick " << tick_no << " vehicle " << v;
            most = std::max(most, n);
        }
    }
    // The engagement did exercise locks, steals and hunting.
    EXPECT_GE(most, 3);
    EXPECT_GT(stolen, 0);
    EXPECT_GT(hunted, 0);
}

} // namespace
