// The menus' world from the demo pack: its two patrol groups of computer units stay alive and on
// the move over 5,000 ticks, and two runs end in the same state.
#include "pack/pack.h"
#include "sim/sim_step.h"
#include "tests/support/sim_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <algorithm>
#include <vector>

namespace {

// The computer units of the world: live vehicles driven by kind-2 pilots.
std::vector<int32_t> ai_units()
{
    std::vector<int32_t> u;
    for (int p = 0; p < pilot_count; ++p) {
        const int32_t o = pilots[p].object;
        if (pilots[p].controller_kind == 2 && o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) &&
            objects[o].serial == pilots[p].object_serial)
            u.push_back(o);
    }
    return u;
}

class AttractWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_world_demo_pack_open(MD_BIN_DIR "/../data"));
    }
    void TearDown() override
    {
        render_assets_load(2);
        pack_open_close(2);
        camera_keys_source_set(nullptr);
        sim_out_hook_set(nullptr);
    }

    struct outcome {
        uint64_t hash = 0;
        size_t units_at_start = 0, units_at_end = 0;
        int moved = 0;           // units of the start alive at the end that went 2000 or more from where they began
        int patrolling = 0;      // units at the end out in the water on a patrol order that runs
        int launching = 0;       // units at the end still in their base or being carried out of it
        int survivors = 0;       // units of the start still alive at the end
        int launches = 0;        // units launched from the bases to fill the groups up
        int32_t fewest = 8;      // the fewest units a group had at the end of a second
    };

    outcome run(int ticks)
    {
        input_ring_reset(0);
        game_event_queue_clear();
        camera_table_reset();
        game_flags = GAME_FLAG_FRONT_END;
        current_level = 3;
        EXPECT_EQ(world_start(nullptr), 1);
        outcome r;
        const std::vector<int32_t> start = ai_units();
        r.units_at_start = start.size();
        std::vector<float> x0, z0;
        std::vector<int32_t> serial0;
        std::vector<bool> went(start.size(), false);
        for (int32_t o : start)
            x0.push_back(objects[o].x), z0.push_back(objects[o].z), serial0.push_back(objects[o].serial);
        // The members of the two groups seen so far, by object and serial: any beyond the start's
        // were launched by the script.
        std::set<std::pair<int32_t, int32_t>> seen;
        for (int32_t o : start)
            seen.insert({o, objects[o].serial});
        for (int t = 0; t < ticks; ++t) {
            if (input_frame_ring.pending_ticks.load() == 0)
                input_ring_put(input_record{}, 0);
            ticks_due = 1;
            world_tick();
            if (t % 40 == 39) {
                for (int32_t o : ai_units())
                    if (objects[o].group == 11 || objects[o].group == 12)
                        r.launches += seen.insert({o, objects[o].serial}).second;
                for (size_t k = 0; k < start.size(); ++k) {
                    const game_object& o = objects[start[k]];
                    if (o.serial == serial0[k] && (o.flags & OF_LIVE) && std::hypot(o.x - x0[k], o.z - z0[k]) >= 2000.0f)
                        went[k] = true;
                }
                r.fewest = std::min({r.fewest, group_live_count[11], group_live_count[12]});
            }
        }
        r.hash = sim_state_hash();
        const std::vector<int32_t> end = ai_units();
        r.units_at_end = end.size();
        for (size_t k = 0; k < start.size(); ++k) {
            const game_object& o = objects[start[k]];
            if (o.serial != serial0[k] || !(o.flags & OF_LIVE))
                continue;
            ++r.survivors;
            r.moved += went[k];
        }
        for (int32_t o : end) {
            const vehicle_state& v = vehicles[objects[o].record];
            const pilot& p = pilots[v.pilot];
            r.patrolling += p.order_kind == 7 && p.order_status == 1 && v.state == 0;
            r.launching += p.order_kind == 7 && p.order_status == 0 && (v.state & VS_DOCKED);
        }
        return r;
    }
};

TEST_F(AttractWorld, KeepsItsPatrolsAliveAndMovingAndRepeatsItself)
{
    const outcome a = run(5000);
    EXPECT_EQ(a.units_at_start, 16u);
    // A group short of a unit gets one launched at the script's next second.
    EXPECT_GE(a.fewest, 7);
    EXPECT_GT(a.launches, 0);
    EXPECT_EQ(a.units_at_end, 16u);
    // Units lost in the fighting are replaced by launches from the bases, which leave their
    // hangars and take up the patrol: every unit is out patrolling or on its way out.
    EXPECT_EQ(a.patrolling + a.launching, 16);
    EXPECT_GT(a.patrolling, a.launching);
    EXPECT_GT(a.survivors, 0);
    EXPECT_EQ(a.moved, a.survivors) << "every first unit still alive has been out on its patrol";
    const outcome b = run(5000);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.launches, b.launches);
    EXPECT_EQ(a.moved, b.moved);
}

} // namespace
