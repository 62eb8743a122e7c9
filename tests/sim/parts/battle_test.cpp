// A battle of 64 computer units (32 a side) patrolling one box: they find each other, fire and
// hit, the pools stay consistent, and two runs end in the same state.
#include "../sim_fixture.h"
#include "sim/pending.h"

namespace {

struct battle_result {
    int shots = 0, hits = 0, units = 0;
    uint64_t hash = 0;
};

class Battle : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
    }
    battle_result run(uint32_t seed, int ticks)
    {
        battle_result r;
        sim_world_battle(32, seed);
        r.units = pilot_count;
        sim_world_rng rng{seed};
        for (int t = 0; t < ticks; ++t) {
            sim_world_tick(rng);
            for (int e = 0; e < mission_event_count; ++e) {
                r.shots += mission_event_log[e].type == 7 || mission_event_log[e].type == 8;
                r.hits += mission_event_log[e].type == 1 || mission_event_log[e].type == 2;
            }
            if (t % 250 == 249) {
                const std::string faults = sim_world_audit();
                EXPECT_EQ(faults, "") << "tick " << t;
                if (!faults.empty())
                    break;
            }
        }
        r.hash = sim_state_hash();
        EXPECT_TRUE(sim_checks.empty());
        return r;
    }
};

TEST_F(Battle, SixtyFourUnitsMeetAndFightTheSameWayTwice)
{
    const battle_result a = run(3, 3000);
    EXPECT_EQ(a.units, 64);
    EXPECT_GT(a.shots, 0) << "they found each other";
    EXPECT_GT(a.hits, 0);
    const battle_result b = run(3, 3000);
    EXPECT_EQ(a.hash, b.hash);
}

} // namespace
