// World start from the demo pack, the determinism of the menu world, and the cameras.
#include "platform/clock.h"
#include "pack/pack.h"
#include "sim/sim_step.h"
#include "sim_fixture.h"

#include <cstdlib>
#include <cstring>

namespace {

void push_frame()
{
    auto& r = input_frame_ring;
    const uint32_t w = r.write_index.load() % INPUT_RING_SIZE;
    r.frames[w] = {};
    r.frames[w].ticks = 4;
    r.write_index.store((w + 1) % INPUT_RING_SIZE);
    r.pending_ticks.fetch_add(4);
}

class StartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        ASSERT_EQ(pack_open_close(1), 1);
        level_table_load();
        input_ring_reset(0);
        game_event_queue_clear();
        camera_table_reset();
        camera_keys_source_set([](camera_keys* k) { *k = {}; });
    }
    void TearDown() override
    {
        render_assets_load(2);
        pack_open_close(2);
        camera_keys_source_set(nullptr);
        sim_out_hook_set(nullptr);
    }
    void start_menu_world(int caller_level)
    {
        game_flags = GAME_FLAG_FRONT_END;
        current_level = caller_level;
        ASSERT_EQ(world_start(nullptr), 1);
    }
    // Hashes every 400 ticks of a 2000-tick run; perturb: stream 2 is stirred at tick 777.
    std::vector<uint64_t> run(bool perturb)
    {
        start_menu_world(0);
        std::vector<uint64_t> hashes;
        for (int t = 1; t <= 2000; ++t) {
            if (input_frame_ring.pending_ticks.load() == 0)
                push_frame();
            ticks_due = 1;
            world_tick();
            if (perturb && t == 777)
                rand_seed2 ^= 0x5a5a1234u;
            if (t % 400 == 0)
                hashes.push_back(sim_state_hash());
        }
        return hashes;
    }
};

} // namespace

TEST_F(StartTest, MenuWorldTakesLevelOnePlacementOnTheCallersTerrain)
{
    start_menu_world(0);
    EXPECT_EQ(current_level, 1);
    EXPECT_EQ(world_started, 1);
    EXPECT_EQ(net_own_slot, -1);
    EXPECT_EQ(camera_mode, 3);
    EXPECT_EQ(drift_particle_count, 100);
    EXPECT_EQ(particle_count, 100);
    EXPECT_EQ(class_live_count[51], 1);
    EXPECT_EQ(class_live_count[52], 1);
    for (int c = 53; c <= 62; ++c)
        EXPECT_EQ(class_live_count[c], 1) << c;
    EXPECT_EQ(class_live_count[231] + class_live_count[232], 2);
    EXPECT_EQ(class_live_count[66], 2);
    EXPECT_EQ(class_live_count[19], 2) << "list A eco turrets";
    EXPECT_EQ(class_live_count[20], 2) << "list B pro turrets in mission 0";
    EXPECT_EQ(class_live_count[65], 4);
    EXPECT_EQ(class_live_count[63], 1);
    EXPECT_EQ(class_live_count[64], 1);
    EXPECT_EQ(class_live_count[101], 3);
    EXPECT_EQ(base_count, 4);
    // Bays of a level of kind 0 do not produce; energy 100 % of 1000000.
    const int32_t bay = structures[objects[sides[1].words[7]].record].base;
    EXPECT_EQ(bay, 0);
    for (int b = 0; b < base_count; ++b)
        if (objects[bases[b].object].class_code == 66) {
            EXPECT_EQ(bases[b].energy, 1000000);
            EXPECT_EQ(bases[b].energy_production, 0);
            EXPECT_EQ(bases[b].item_counts[0], 4);
            EXPECT_EQ(bases[b].production_period[1], 25);
        }
    EXPECT_GT(object_class_table[1].class_radius, 10.0f) << "measured from the class's hull";
    EXPECT_GE(view_object, 0);
}

TEST_F(StartTest, TwoStartsAreIdentical)
{
    start_menu_world(0);
    const uint64_t a = sim_state_hash();
    const particle p0 = particles[0];
    start_menu_world(0);
    EXPECT_EQ(sim_state_hash(), a);
    EXPECT_EQ(std::memcmp(&particles[0], &p0, sizeof p0), 0);
}

TEST_F(StartTest, MenuWorldIsDeterministicAndIgnoresStreamTwo)
{
    const std::vector<uint64_t> first = run(false);
    const std::vector<uint64_t> second = run(false);
    const std::vector<uint64_t> stirred = run(true);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, stirred);
    EXPECT_NE(first[0], first[4]) << "the world moves";
}
