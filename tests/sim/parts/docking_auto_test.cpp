// The docking autopilot: engage and cancel, reservation, approach weights, holding off a taken
// dock, out of service, and whole approaches flown by the autopilot's own steering into a docking
// bay's capture.
#include "../sim_fixture.h"
#include "sim/ai.h"
#include "sim/control.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>

namespace {

class DockingAutoTest : public SimTest {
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
        water_current = {0, 0, 0};
        game_flags = 0;
        view_object = player_object = -1;
        camera_current = &camera_table[0];
        *camera_current = {};
        sim_tick = 1;
        mission_log_clear();
    }
    // A docking bay (entry from above) known to both sides.
    int32_t bay(float x, float y, float z)
    {
        const int32_t d = spawn(66, x, y, z);
        objects[d].flags |= OF_KNOWN_ECO | OF_KNOWN_PRO;
        return d;
    }
    static base_record& base_of(int32_t d) { return bases[structures[objects[d].record].base]; }
    static vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // A pro submarine with a computer pilot and full energy.
    int32_t unit(float x, float y, float z)
    {
        const int32_t o = spawn(2, x, y, z);
        const int32_t p = pilot_create(2, 0, o);
        pilots[p].words[PW_OBSTACLE] = 0xFFFFFFFFu;
        veh(o).energy = object_class_table[objects[o].subtype].max_energy;
        return o;
    }
    static void bind(int32_t o)
    {
        const game_object& ob = objects[o];
        cur_object = &objects[o];
        cur_vehicle = &veh(o);
        cur_class = &object_class_table[ob.subtype];
        cur_pilot = &pilots[cur_vehicle->pilot];
        axes_from_angles(cur_axes, pose{ob.x, ob.y, ob.z, ob.pitch, ob.yaw, ob.roll});
    }
    // Binds the unit, finds its nearest dock and engages the autopilot toward `d`.
    static void engage(int32_t o, int32_t d)
    {
        bind(o);
        nearest_dock_find();
        dock_engage(d);
    }
    static void approach(int32_t o)
    {
        bind(o);
        docking_approach();
    }
    // One tick of the parts of the world step the approach needs: the autopilot of every engaged
    // unit (as the controller pass runs it), the vehicles' update, the docks' update.
    void tick(std::initializer_list<int32_t> units)
    {
        for (int32_t o : units) {
            bind(o);
            if ((veh(o).toggles & TG_AUTOPILOT) && !(cur_pilot->flags & 0x02))
                docking_approach();
        }
        for (int32_t o : units) {
            bind(o);
            vehicle_update(o);
        }
        for (int32_t n = base_count - 1; n >= 0; --n)
            structure_update(n);
        ++sim_tick;
    }
    static float dock_distance(int32_t o, int32_t d)
    {
        const base_record& b = base_of(d);
        const game_object& ob = objects[o];
        return std::sqrt((b.dock_point[0] - ob.x) * (b.dock_point[0] - ob.x) +
                         (b.dock_point[1] - ob.y) * (b.dock_point[1] - ob.y) +
                         (b.dock_point[2] - ob.z) * (b.dock_point[2] - ob.z));
    }
};

TEST_F(DockingAutoTest, EngageWithoutANearestDockDoesNothing)
{
    const int32_t d = bay(0, 2500, 0);
    objects[d].flags &= uint8_t(~(OF_KNOWN_ECO | OF_KNOWN_PRO)); // unknown: no nearest dock
    const int32_t o = unit(1000, 2700, 0);
    engage(o, d);
    ASSERT_EQ(veh(o).dock_candidate, -1);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(veh(o).dock_target, -1);
}

TEST_F(DockingAutoTest, NoTargetOrDockedOrLostTargetDisengages)
{
    const int32_t d = bay(0, 2500, 0);
    const int32_t o = unit(1000, 2700, 0);
    engage(o, d);
    veh(o).state |= VS_DOCKED;
    approach(o);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, 0);

    veh(o).state = 0;
    veh(o).toggles |= TG_AUTOPILOT;
    veh(o).dock_target = o; // not a dock
    veh(o).controls[5] = 9;
    approach(o);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(veh(o).controls[5], 9);
}

TEST_F(DockingAutoTest, ReservesTheNearestDockWithinReach)
{
    const int32_t d = bay(0, 2500, 0);
    base_record& b = base_of(d);
    b.dock_flags = 0x0C; // closed and at its end
    const int32_t o = unit(5000, 2700, 0); // beyond 4800
    engage(o, d);
    ASSERT_EQ(veh(o).dock_target, d);
    approach(o);
    EXPECT_EQ(b.dock_flags & 0x01, 0);
    EXPECT_EQ(veh(o).toggles & TG_ENGINE, TG_ENGINE); // engine on
    objects[o].x = 3000.0f;
    engage(o, d);
    approach(o);
    EXPECT_EQ(b.dock_flags, 0x01);
    EXPECT_EQ(b.occupant, o);
    // dock_cancel frees it again.
    bind(o);
    dock_cancel();
    EXPECT_EQ(b.dock_flags & 0x01, 0);
    EXPECT_EQ(veh(o).dock_target, -1);
}

TEST_F(DockingAutoTest, ApproachWeightFadesWhileTheDockIsTaken)
{
    const int32_t d = bay(0, 2500, 0);
    base_record& b = base_of(d);
    const int32_t other = unit(0, 2800, 0);
    b.dock_flags = 0x01;
    b.occupant = other;
    const float r = 80.0f;
    // (distance from the dock point with hy added, expected entry weight; NAN: no entry).
    const struct {
        float x;
        float weight;
    } cases[] = {{6000.0f, 6000.0f - r - 3200.0f}, {3250.0f, 3250.0f - r - 3200.0f}, {3000.0f, NAN}};
    for (const auto& c : cases) {
        const int32_t o = unit(c.x, b.dock_point[1] + 15.0f, b.dock_point[2]);
        engage(o, d);
        approach(o);
        if (std::isnan(c.weight)) {
            EXPECT_EQ(steer_count, 0) << c.x; // holds
        } else {
            ASSERT_EQ(steer_count, 1) << c.x;
            EXPECT_NEAR(steer_list[0].weight, c.weight, 0.5f) << c.x;
        }
        for (int k = 2; k <= 5 && c.x < 4000.0f; ++k)
            EXPECT_EQ(veh(o).controls[k], 0) << c.x << " control " << k;
        EXPECT_EQ(b.occupant, other);
        EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, TG_AUTOPILOT);
    }
    // A free dock pulls with weight 500.
    b.dock_flags = 0;
    const int32_t o = unit(6000.0f, 2700, 0);
    engage(o, d);
    approach(o);
    ASSERT_EQ(steer_count, 1);
    EXPECT_EQ(steer_list[0].weight, 500.0f);
}

TEST_F(DockingAutoTest, FrontEntryCorridorFacesTheDock)
{
    const int32_t cmd = spawn(52, 0, 2500, 0); // pro base command, yaw 0: entry along -z
    objects[cmd].flags |= OF_KNOWN_PRO;
    base_record& b = base_of(cmd);
    ASSERT_TRUE(b.dock_flags & 0x80);
    const float hz = 60.0f, a = b.dock_radius;
    // Inside the corridor: an entry of weight 0 toward the point in front, facing the dock point.
    // The corridor is the last hz + 0.8 a before the dock point.
    const int32_t o = unit(b.dock_point[0] + 100.0f, b.dock_point[1] + 15.0f, b.dock_point[2] - (hz + 0.8f * a) + 50.0f);
    engage(o, cmd);
    approach(o);
    ASSERT_EQ(steer_count, 1);
    EXPECT_EQ(steer_list[0].weight, 0.0f);
    EXPECT_NEAR(steer_list[0].v[0], -100.0f, 0.01f);
    EXPECT_NEAR(steer_list[0].v[1], 0.0f, 0.01f);
    EXPECT_NEAR(steer_list[0].v[2], 0.1f * a - 50.0f, 0.05f);
    EXPECT_EQ(aim_active, 1);
    EXPECT_NEAR(aim_point[2], hz + 0.8f * a - 50.0f, 0.05f);
    // Farther out in front (not yet in the corridor): pulled toward the entry point with weight 500.
    objects[o].z -= 300.0f;
    approach(o);
    ASSERT_EQ(steer_count, 1);
    EXPECT_EQ(steer_list[0].weight, 500.0f);
    // Outside it: weight 500.
    objects[o].x += 1000.0f;
    approach(o);
    ASSERT_EQ(steer_count, 1);
    EXPECT_EQ(steer_list[0].weight, 500.0f);
}

TEST_F(DockingAutoTest, OutOfServiceDisengagesAndFreesTheDock)
{
    const int32_t d = bay(0, 2500, 0);
    const int32_t o = unit(2000, 2700, 0);
    engage(o, d);
    approach(o);
    base_record& b = base_of(d);
    ASSERT_EQ(b.occupant, o);
    structures[objects[d].record].hit_points = 0;
    tick({o}); // the dock goes out of service after the unit's turn
    EXPECT_TRUE(b.dock_flags & 0x10);
    b.dock_flags |= 0x01; // as if still reserved: the autopilot frees it too
    tick({o});
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(b.dock_flags & 0x01, 0);
}

// Whole approaches: the first unit reserves the free bay and is captured; the second, engaged on
// the same bay, closes in at full speed and, within 3200 of the dock point, holds: it steers and
// thrusts no more (controls 2-5 stay 0) and coasts to rest, still engaged, while the bay is taken.
TEST_F(DockingAutoTest, FirstUnitDocksSecondHoldsOff)
{
    const int32_t d = bay(0, 2500, 0);
    const int32_t first = unit(2200, 3200, 1800), second = unit(-6500, 3000, -2500);
    engage(first, d);
    engage(second, d);
    ASSERT_EQ(veh(first).toggles & TG_AUTOPILOT, TG_AUTOPILOT);
    ASSERT_EQ(veh(second).toggles & TG_AUTOPILOT, TG_AUTOPILOT);
    const base_record& b = base_of(d);
    int docked_at = -1, holding_ticks = 0;
    bool held = false;
    for (int t = 0; t < 3000; ++t) {
        tick({first, second});
        if (docked_at < 0 && (veh(first).state & VS_DOCKED))
            docked_at = t;
        // Exact distance below 2800: the autopilot's fast distance is below 3200.
        held = held || dock_distance(second, d) < 2800.0f;
        if (held) {
            ++holding_ticks;
            for (int k = 2; k <= 5; ++k)
                ASSERT_EQ(veh(second).controls[k], 0) << "tick " << t << " control " << k;
        }
    }
    ASSERT_GE(docked_at, 0) << "not docked; distance " << dock_distance(first, d);
    EXPECT_LT(docked_at, 1500);
    EXPECT_EQ(veh(first).state & (VS_DOCKED | VS_BAY), (VS_DOCKED | VS_BAY)); // resting on the platform
    EXPECT_EQ(b.occupant, first);
    EXPECT_GT(holding_ticks, 1000);
    const game_object& s2 = objects[second];
    EXPECT_LT(std::fabs(s2.vx) + std::fabs(s2.vy) + std::fabs(s2.vz), 0.5f);
    EXPECT_GT(dock_distance(second, d), 1000.0f);
    EXPECT_EQ(veh(second).toggles & TG_AUTOPILOT, TG_AUTOPILOT);
    EXPECT_EQ(veh(second).state & VS_DOCKED, 0);
}

} // namespace
