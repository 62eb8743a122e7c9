// A seeded 2,000-tick engagement of 16 armed players under deathmatch rules: the pools stay
// consistent (links, class counts, every incoming and locked-on count equal to a recount), the
// fight really happens, and two runs from the same seed end in the same state.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/pending.h"

#include <vector>

namespace {

struct run_result {
    std::vector<uint64_t> hashes;
    int most_projectiles = 0;
    int shots = 0, hits = 0;
    int vehicles_hurt = 0;
};

class Engagement : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
    }
    void TearDown() override
    {
        game_flags = 0;
        SimTest::TearDown();
    }

    run_result run(uint32_t seed, int ticks)
    {
        run_result r;
        sim_world_rng rng = sim_world_engagement_start(seed);
        for (int s = 0; s < PLAYER_SLOTS; ++s)
            EXPECT_GE(player_slot_pilot[s], 0) << "slot " << s;
        view_object = player_object = pilots[player_slot_pilot[0]].object;
        camera_mode = 1;
        std::vector<int32_t> armor0(VEHICLE_CAPACITY);
        for (int k = 0; k < vehicle_count; ++k)
            armor0[k] = vehicles[k].armor;
        for (int t = 0; t < ticks; ++t) {
            sim_world_tick(rng);
            int projectiles = 0;
            for (int k = 0; k < object_count; ++k)
                projectiles += (objects[object_list[k]].kind & OK_PROJECTILE) != 0;
            if (projectiles > r.most_projectiles)
                r.most_projectiles = projectiles;
            for (int e = 0; e < mission_event_count; ++e) {
                r.shots += mission_event_log[e].type == 7 || mission_event_log[e].type == 8;
                r.hits += mission_event_log[e].type == 1 || mission_event_log[e].type == 2;
            }
            if (t % 50 == 49) {
                const std::string faults = sim_world_audit();
                EXPECT_EQ(faults, "") << "tick " << t;
                if (!faults.empty())
                    break;
            }
            if (t % 500 == 499)
                r.hashes.push_back(sim_state_hash());
        }
        for (int k = 0; k < 16 && k < vehicle_count; ++k)
            r.vehicles_hurt += vehicles[k].armor < armor0[k];
        EXPECT_TRUE(sim_checks.empty());
        return r;
    }
};

TEST_F(Engagement, PoolsStayConsistentAndTheFightHappens)
{
    const run_result r = run(1234, 2000);
    EXPECT_GT(r.shots, 100);
    EXPECT_GT(r.most_projectiles, 10);
    EXPECT_GT(r.hits, 0);
}

// Two runs of one seed in one process, each a length the mission tick (every 40 ticks) does not
// divide: the second starts from the same world as the first.
TEST_F(Engagement, SameSeedSameStateWhenRunsEndBetweenMissionTicks)
{
    run(5, 57);
    const uint64_t first = sim_state_hash();
    run(5, 57);
    EXPECT_EQ(sim_state_hash(), first);
}

TEST_F(Engagement, SameSeedSameState)
{
    const run_result a = run(99, 2000);
    const run_result b = run(99, 2000);
    ASSERT_EQ(a.hashes.size(), 4u);
    EXPECT_EQ(a.hashes, b.hashes);
    const run_result c = run(100, 2000);
    EXPECT_NE(a.hashes.back(), c.hashes.back());
}

} // namespace
