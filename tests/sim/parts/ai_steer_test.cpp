// Computer pilots' steering: resolving the wish list (weights, depth band, terrain look-ahead,
// levelling), the turn, pitch and slide laws, the obstacle scan and avoidance, and the target scan.
#include "../sim_fixture.h"
#include "sim/ai.h"

#include <cmath>
#include <limits>

namespace {

class SteerTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        full_meshes();
        sim_world_flat_floor(20);
        for (int r = 1; r < CLASS_ROWS; ++r) {
            object_class_table[r].half_extent[0] = 30.0f;
            object_class_table[r].half_extent[1] = 15.0f;
            object_class_table[r].half_extent[2] = 60.0f;
        }
    }
    // A pro submarine (code 2) with a computer pilot, bound as the current records; y = 3000 lies
    // inside its depth band and far above the floor.
    int32_t unit(float x = 0, float y = 3000, float z = 0, uint8_t code = 2)
    {
        const int32_t o = spawn(code, x, y, z);
        const int32_t p = pilot_create(2, 0, o);
        pilots[p].words[PW_OBSTACLE] = 0xFFFFFFFFu;
        bind(o);
        return o;
    }
    void bind(int32_t o)
    {
        cur_object = &objects[o];
        cur_vehicle = &vehicles[objects[o].record];
        cur_class = &object_class_table[objects[o].subtype];
        cur_pilot = &pilots[cur_vehicle->pilot];
        axes_from_angles(cur_axes, pose{objects[o].x, objects[o].y, objects[o].z, objects[o].pitch, objects[o].yaw,
                                        objects[o].roll});
        steer_begin();
    }
    int8_t control(int k) const { return cur_vehicle->controls[k]; }
    void set_controls(int8_t value)
    {
        for (int k = 0; k < 6; ++k)
            cur_vehicle->controls[k] = value;
    }
    // The next scan call of the word takes object i.
    void scan_to(int word, int32_t i)
    {
        const int32_t s = objects[i].list_slot;
        cur_pilot->words[word] = uint32_t(s == 0 ? object_count - 1 : s - 1);
    }
};

TEST_F(SteerTest, EmptyListLevelsAndZeroesTheSlides)
{
    unit();
    cur_object->roll = 0.5f;
    cur_object->pitch = -0.3f;
    set_controls(9);
    EXPECT_EQ(steer_resolve(60.0f), 1);
    EXPECT_EQ(control(0), -35);
    EXPECT_EQ(control(1), 21);
    for (int k = 2; k <= 5; ++k)
        EXPECT_EQ(control(k), 0) << k;
}

// -70 x angle leaves the byte's range beyond about 1.81 radians: limited to -127..127, also in
// level_and_brake; a NaN angle (INT32_MIN after truncation) gives the end of the range.
TEST_F(SteerTest, LevellingLawsStayInsideTheControlRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float roll, pitch;
        int c0, c1;
    } cases[] = {{2.0f, -2.5f, -127, 127}, {-1.9f, 1.85f, 127, -127}, {1.8f, -1.8f, -126, 126}, {nan, 0.0f, -127, 0}};
    unit();
    for (const auto& c : cases) {
        cur_object->roll = c.roll, cur_object->pitch = c.pitch;
        aim_active = 0;
        EXPECT_EQ(aim_steer(0.5f), 1);
        EXPECT_EQ(control(0), c.c0) << c.roll;
        EXPECT_EQ(control(1), c.c1) << c.pitch;
        set_controls(0);
        level_and_brake();
        EXPECT_EQ(control(0), c.c0) << c.roll;
        EXPECT_EQ(control(1), c.c1) << c.pitch;
    }
}

TEST_F(SteerTest, HeavierOfTwoOpposingWishesWinsAtItsOwnLength)
{
    unit();
    // In either order: along the weight-500 entry, as long as it was before scaling.
    for (int order = 0; order < 2; ++order) {
        steer_begin();
        if (order == 0)
            steer_add(1000.0f, 0, 0, 500.0f), steer_add(-300.0f, 0, 0, 100.0f);
        else
            steer_add(-300.0f, 0, 0, 100.0f), steer_add(1000.0f, 0, 0, 500.0f);
        EXPECT_EQ(steer_resolve(60.0f), 3);
        EXPECT_FLOAT_EQ(steer_goal[0], 1000.0f) << order;
        EXPECT_EQ(steer_goal[1], 0.0f);
        EXPECT_EQ(steer_goal[2], 0.0f);
    }
}

TEST_F(SteerTest, NegativeWeightsAreIgnored)
{
    unit();
    steer_add(0, 0, 800.0f, 200.0f);
    steer_add(5000.0f, 0, 0, -1.0f);
    EXPECT_EQ(steer_resolve(60.0f), 3);
    EXPECT_EQ(steer_goal[0], 0.0f);
    EXPECT_FLOAT_EQ(steer_goal[2], 800.0f);
}

// Only ignored entries, or wishes that cancel: the goal has no length and is not scaled into NaN;
// the vehicle levels and stops sliding as with an empty list.
TEST_F(SteerTest, GoalWithoutLengthActsAsAnEmptyList)
{
    unit();
    cur_object->roll = 0.5f;
    set_controls(9);
    steer_add(0, 0, 500.0f, -20.0f);
    EXPECT_EQ(steer_resolve(60.0f), 1);
    EXPECT_EQ(control(0), -35);
    for (int k = 2; k <= 5; ++k)
        EXPECT_EQ(control(k), 0) << k;
    set_controls(9);
    steer_begin();
    steer_add(0, 0, 500.0f, 100.0f), steer_add(0, 0, -500.0f, 100.0f);
    EXPECT_EQ(steer_resolve(60.0f), 1);
    EXPECT_EQ(control(5), 0);
}

TEST_F(SteerTest, DepthBandEntryShortGoalSlowVehicleTranslates)
{
    // The depth value 30000 - 0.05 y lies 8.5 below the class's depth limit: the band adds
    // (0, 20 x 1.5, 0) with weight 0.
    const float depth_limit = float(object_class_table[2].depth_limit);
    const float y = (30000.0f - (depth_limit - 8.5f)) / 0.05f;
    unit(0, y, 0);
    EXPECT_EQ(steer_resolve(60.0f), 4);
    ASSERT_EQ(steer_count, 1);
    EXPECT_EQ(steer_list[0].weight, 0.0f);
    EXPECT_NEAR(steer_goal[1], 30.0f, 0.1f);
    EXPECT_EQ(steer_goal[0], 0.0f);
    EXPECT_EQ(control(4), -100); // slide up toward the goal
    EXPECT_EQ(control(2), 0);

    // The same goal with the vehicle moving at 10 or more is steered toward (result 3).
    bind(int32_t(cur_object - objects));
    cur_vehicle->speed = 12.0f;
    EXPECT_EQ(steer_resolve(60.0f), 3);
}

TEST_F(SteerTest, ShallowBandPushesDown)
{
    const float shallow = float(object_class_table[2].shallow_limit);
    unit(0, (30000.0f - (shallow - 100.0f)) / 0.05f, 0);
    steer_resolve(60.0f);
    ASSERT_EQ(steer_count, 1);
    EXPECT_NEAR(steer_list[0].v[1], -20.0f * 110.0f, 1.0f);
}

TEST_F(SteerTest, TerrainLookAheadPushesAlongTheNormal)
{
    // No depth band; the hull is 50 above the floor: each of the four probes over y +- (100 + 2 hy)
    // reaches the floor 80 deep.
    object_class_table[2].shallow_limit = 0;
    object_class_table[2].depth_limit = 100000;
    const float floor = terrain_height_at(0, 0.0f, 0.0f);
    unit(0, floor + 50.0f, 0);
    steer_resolve(60.0f);
    ASSERT_EQ(steer_count, 4);
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(steer_list[k].weight, 4.0f * 80.0f) << k;
        EXPECT_FLOAT_EQ(steer_list[k].v[1], 4.0f * 80.0f) << k;
    }
    // Far above the floor nothing is added.
    unit(0, floor + 1000.0f, 0);
    steer_resolve(60.0f);
    EXPECT_EQ(steer_count, 0);
}

TEST_F(SteerTest, GoalInsideTheConeThrustsOutsideOnlyTurns)
{
    unit();
    set_controls(7);
    steer_add(0, 0, 1000.0f, 500.0f);
    EXPECT_EQ(steer_resolve(60.0f), 3);
    EXPECT_EQ(control(5), -100); // forward
    EXPECT_EQ(control(2), 0);
    EXPECT_EQ(control(3), 0);
    EXPECT_EQ(aim_active, 0);

    // Beside the vehicle: it turns right, controls 2-5 keep their values.
    bind(int32_t(cur_object - objects));
    set_controls(7);
    steer_add(1000.0f, 0, 0, 500.0f);
    EXPECT_EQ(steer_resolve(60.0f), 3);
    EXPECT_EQ(control(0), 100);
    for (int k = 2; k <= 5; ++k)
        EXPECT_EQ(control(k), 7) << k;
}

TEST_F(SteerTest, TurnLawDampsAnErrorThatShrinksFast)
{
    unit();
    aim_active = 1;
    aim_point[0] = 1000.0f, aim_point[1] = 0, aim_point[2] = 1000.0f; // 45 degrees right
    const float e = 0.7853982f;
    const struct {
        float previous;
        int turn;
    } cases[] = {{0.0f, 100}, {e * 1.05f, 100}, {e * 1.2f, -100}};
    for (const auto& c : cases) {
        cur_vehicle->steering[SM_HEADING_ERROR] = c.previous;
        EXPECT_EQ(aim_steer(1.5f), 1);
        EXPECT_EQ(control(0), c.turn) << c.previous;
        EXPECT_NEAR(cur_vehicle->steering[SM_HEADING_ERROR], e, 1e-5f);
        EXPECT_NEAR(cur_vehicle->steering[SM_AIM_X], 1.0f, 1e-5f);
    }
    // Outside a narrower cone.
    EXPECT_EQ(aim_steer(0.9f), 0);
}

TEST_F(SteerTest, PitchLawDampsARatioThatShrinksFast)
{
    unit();
    aim_active = 1;
    aim_point[0] = 0, aim_point[1] = 500.0f, aim_point[2] = 1000.0f; // above: y/|z| = 0.5
    const struct {
        float previous;
        int pitch;
    } cases[] = {{0.0f, 100}, {0.52f, 100}, {1.0f, -100}};
    for (const auto& c : cases) {
        cur_vehicle->steering[SM_AIM_Y] = c.previous;
        EXPECT_EQ(aim_steer(1.0f), 1);
        EXPECT_EQ(control(1), c.pitch) << c.previous;
        EXPECT_FLOAT_EQ(cur_vehicle->steering[SM_AIM_Y], 0.5f);
    }
    aim_point[1] = -500.0f;
    cur_vehicle->steering[SM_AIM_Y] = 0.0f;
    aim_steer(1.0f);
    EXPECT_EQ(control(1), -100);
}

TEST_F(SteerTest, SlideLawsPushTowardTheGoalAndBrakeAnOvershoot)
{
    unit();
    steer_goal[0] = 100.0f, steer_goal[1] = -100.0f, steer_goal[2] = 100.0f;
    translate_to_goal();
    EXPECT_EQ(control(3), 100);  // right
    EXPECT_EQ(control(4), 100);  // down
    EXPECT_EQ(control(5), -100); // forward
    EXPECT_EQ(cur_vehicle->steering[SM_GOAL + 2], 100.0f);
    // The goal shrank to a third in one tick: each law pushes the other way.
    steer_goal[0] = 30.0f, steer_goal[1] = -30.0f, steer_goal[2] = 30.0f;
    translate_to_goal();
    EXPECT_EQ(control(3), -100);
    EXPECT_EQ(control(4), -100);
    EXPECT_EQ(control(5), 100);
}

TEST_F(SteerTest, LevelAndBrakeOpposesTheVelocity)
{
    const int32_t o = unit();
    objects[o].vx = 3.0f, objects[o].vy = -2.0f, objects[o].vz = 0.0f;
    cur_vehicle->controls[5] = 9;
    level_and_brake();
    EXPECT_EQ(control(3), -50);
    EXPECT_EQ(control(4), -50);
    EXPECT_EQ(control(5), 9); // no forward motion: unchanged
}

TEST_F(SteerTest, ScanPositionsWrapOverTheLiveList)
{
    const int32_t own = unit();
    // The unit brings its lamps along: structures fill the list up to 5.
    for (int k = 1; object_count < 5; ++k)
        spawn(53, 100.0f * float(k), 3000, 0);
    ASSERT_EQ(object_count, 5);
    bind(own);
    const uint32_t expect[] = {1, 2, 3, 4, 0, 1};
    for (uint32_t e : expect) {
        ai_target_scan();
        obstacle_scan();
        EXPECT_EQ(cur_pilot->words[PW_TARGET_SCAN], e);
        EXPECT_EQ(cur_pilot->words[PW_OBSTACLE_SCAN], e);
    }
}

TEST_F(SteerTest, ObstacleScanRecordsBigEnoughNearerObjects)
{
    const int32_t own = unit(); // radius 80
    const struct {
        float radius;
        uint8_t flags;
        bool mesh;
        bool recorded;
    } cases[] = {{39.0f, 0, true, false}, {40.0f, 0, true, true}, {200.0f, 0, true, true},
                 {200.0f, OF_HIDDEN, true, false}, {200.0f, 0, false, false}};
    for (const auto& c : cases) {
        const int32_t b = spawn(2, 300, 3000, 0);
        objects[b].radius = c.radius;
        objects[b].flags |= c.flags;
        if (!c.mesh)
            objects[b].collision_mesh = nullptr;
        bind(own);
        cur_pilot->words[PW_OBSTACLE] = 0xFFFFFFFFu;
        scan_to(PW_OBSTACLE_SCAN, b);
        obstacle_scan();
        EXPECT_EQ(int32_t(cur_pilot->words[PW_OBSTACLE]), c.recorded ? b : -1) << c.radius;
        if (c.recorded) {
            EXPECT_EQ(int32_t(cur_pilot->words[PW_OBSTACLE_SERIAL]), objects[b].serial);
            EXPECT_FLOAT_EQ(pilot_obstacle_distance(), 300.0f);
        }
        object_remove(objects[b].list_slot);
    }
    // The own object is never its own obstacle; a farther object does not replace a nearer one.
    const int32_t near = spawn(2, 300, 3000, 0), far = spawn(2, 900, 3000, 0);
    bind(own);
    scan_to(PW_OBSTACLE_SCAN, own);
    obstacle_scan();
    EXPECT_EQ(int32_t(cur_pilot->words[PW_OBSTACLE]), -1);
    EXPECT_EQ(pilot_obstacle_distance(), 1e12f);
    scan_to(PW_OBSTACLE_SCAN, near);
    obstacle_scan();
    scan_to(PW_OBSTACLE_SCAN, far);
    obstacle_scan();
    EXPECT_EQ(int32_t(cur_pilot->words[PW_OBSTACLE]), near);
    // Its distance follows it; a reused slot (new serial) drops it.
    objects[near].x = 500.0f;
    obstacle_scan();
    EXPECT_FLOAT_EQ(pilot_obstacle_distance(), 500.0f);
    objects[near].serial += 1;
    scan_to(PW_OBSTACLE_SCAN, own);
    obstacle_scan();
    EXPECT_EQ(int32_t(cur_pilot->words[PW_OBSTACLE]), -1);
}

TEST_F(SteerTest, ObstacleAvoidanceInsideReachOfBigEnoughObstacles)
{
    const int32_t own = unit(); // radius 80
    // R = 80 + obstacle radius + 640; twice the obstacle's radius must exceed the own radius.
    const struct {
        float radius, distance;
        bool entry;
    } cases[] = {{50.0f, 770.0f, false}, {50.0f, 700.0f, true}, {40.0f, 300.0f, false}, {41.0f, 300.0f, true}};
    for (const auto& c : cases) {
        const int32_t b = spawn(2, c.distance, 3000, 0);
        objects[b].radius = c.radius;
        bind(own);
        scan_to(PW_OBSTACLE_SCAN, b);
        obstacle_scan();
        ASSERT_EQ(int32_t(cur_pilot->words[PW_OBSTACLE]), b);
        obstacle_avoid();
        ASSERT_EQ(steer_count, c.entry ? 1 : 0) << c.radius << " " << c.distance;
        if (c.entry) {
            const float w = 80.0f + c.radius + 640.0f - c.distance;
            EXPECT_FLOAT_EQ(steer_list[0].weight, w);
            EXPECT_FLOAT_EQ(steer_list[0].v[0], -w); // away from the obstacle
        }
        object_remove(objects[b].list_slot);
        cur_pilot->words[PW_OBSTACLE] = 0xFFFFFFFFu;
    }
    // The predicted positions 10 ticks ahead set the direction.
    const int32_t b = spawn(2, 0, 3000, 600);
    objects[b].radius = 80.0f;
    objects[b].vx = 10.0f; // 100 to the right of its place in 10 ticks
    bind(own);
    scan_to(PW_OBSTACLE_SCAN, b);
    obstacle_scan();
    obstacle_avoid();
    ASSERT_EQ(steer_count, 1);
    EXPECT_LT(steer_list[0].v[0], 0.0f);
    EXPECT_LT(steer_list[0].v[2], 0.0f);
    // A stale serial: nothing.
    steer_begin();
    objects[b].serial += 1;
    obstacle_avoid();
    EXPECT_EQ(steer_count, 0);
}

TEST_F(SteerTest, TargetScanNearEnemiesAlwaysFarOnesWhenDetectedAndInRange)
{
    const int32_t own = unit(); // code 2: the "pro" side
    cur_class->sensor_divisor = 2.0f;
    const int32_t near = spawn(1, 2000, 3000, 0), far = spawn(1, 3000, 3000, 0);
    bind(own);
    scan_to(PW_TARGET_SCAN, near);
    EXPECT_EQ(ai_target_scan(), near);
    scan_to(PW_TARGET_SCAN, far);
    EXPECT_EQ(ai_target_scan(), -1); // not detected
    objects[far].flags |= OF_KNOWN_PRO;
    vehicle_state& fv = vehicles[objects[far].record];
    fv.noise = 5000.0f; // range 2500
    scan_to(PW_TARGET_SCAN, far);
    EXPECT_EQ(ai_target_scan(), -1);
    fv.noise = 7000.0f; // range 3500
    scan_to(PW_TARGET_SCAN, far);
    EXPECT_EQ(ai_target_scan(), far);
    // With active sonar the class's echo range counts instead of the noise.
    cur_vehicle->toggles |= TG_SONAR;
    object_class_table[objects[far].subtype].sonar_echo_range = 1000.0f;
    scan_to(PW_TARGET_SCAN, far);
    EXPECT_EQ(ai_target_scan(), -1);
    object_class_table[objects[far].subtype].sonar_echo_range = 8000.0f;
    scan_to(PW_TARGET_SCAN, far);
    EXPECT_EQ(ai_target_scan(), far);
    // The other side's flag does not count.
    objects[far].flags = uint8_t((objects[far].flags & ~OF_KNOWN_PRO) | OF_KNOWN_ECO);
    scan_to(PW_TARGET_SCAN, far);
    EXPECT_EQ(ai_target_scan(), -1);
}

TEST_F(SteerTest, TargetScanRefusals)
{
    const int32_t own = unit();
    const int32_t friend_ = spawn(4, 500, 3000, 0), cargo = spawn(31, 500, 3000, 0), hidden = spawn(1, 500, 3000, 0),
                  parent = spawn(1, 500, 3000, 0);
    objects[hidden].flags |= OF_HIDDEN;
    objects[own].parent = parent;
    bind(own);
    for (int32_t c : {own, friend_, cargo, hidden, parent}) {
        scan_to(PW_TARGET_SCAN, c);
        EXPECT_EQ(ai_target_scan(), -1) << c;
    }
    // An enemy sonar post counts as a target; another structure does not.
    const int32_t post = spawn(63, 500, 3000, 0), other = spawn(53, 500, 3000, 0);
    bind(own);
    scan_to(PW_TARGET_SCAN, post);
    EXPECT_EQ(ai_target_scan(), post);
    scan_to(PW_TARGET_SCAN, other);
    EXPECT_EQ(ai_target_scan(), -1);
}

} // namespace
