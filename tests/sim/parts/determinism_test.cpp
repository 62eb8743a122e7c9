// Lock-step determinism of whole worlds from the demo pack: the menus' world and a started first
// mission driven by a scripted input stream give the same state hash in two runs, and a single
// changed input byte changes it.
#include "pack/pack.h"
#include "sim/sim_step.h"
#include "tests/support/sim_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The player's controls of input frame f: a course of throttle, turns and climbs.
input_record scripted(uint32_t f) { return sim_world_scripted_input(f, false); }


class Determinism : public ::testing::Test {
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

    // Starts the world and runs `ticks` ticks; the input byte of frame `changed_frame` (if any) is
    // off by one. Returns the state hash every 500 ticks.
    std::vector<uint64_t> run(bool mission, int ticks, int changed_frame = -1)
    {
        input_ring_reset(0);
        game_event_queue_clear();
        camera_table_reset();
        if (mission) {
            game_flags = 0;
            player_side = 1;
            current_mission = 1;
            current_level = 3;
        } else {
            game_flags = GAME_FLAG_FRONT_END;
            current_level = 3;
        }
        EXPECT_EQ(world_start(nullptr), 1);
        if (mission) {
            // The player starts in the base's hangar: it leaves as the docking bay's undock would.
            EXPECT_GE(player_object, 0);
            send_undock(player_object);
        }
        std::vector<uint64_t> hashes;
        uint32_t frame = 0;
        for (int t = 0; t < ticks; ++t) {
            if (input_frame_ring.pending_ticks.load() == 0) {
                input_record r = scripted(frame);
                if (int(frame) == changed_frame)
                    r.axis[0] = int8_t(r.axis[0] + 1);  // the turn, one step more
                input_ring_put(r, 0);
                ++frame;
            }
            ticks_due = 1;
            world_tick();
            if (t % 500 == 499)
                hashes.push_back(sim_state_hash());
        }
        return hashes;
    }
};

TEST_F(Determinism, TheMenusWorldRepeatsItself)
{
    const auto a = run(false, 5000);
    const auto b = run(false, 5000);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a, b);
}

TEST_F(Determinism, AMissionWithScriptedInputRepeatsItselfAndFollowsItsInput)
{
    const auto a = run(true, 5000);
    const auto b = run(true, 5000);
    EXPECT_EQ(a, b);
    // Frame 60 (tick 240): the vehicle is out of the base's hangar by then.
    const auto c = run(true, 5000, 60);
    EXPECT_NE(a.back(), c.back()) << "one input byte of frame 60 changes the world";
    EXPECT_EQ(a.front() == c.front(), false) << "the change shows within the first 500 ticks";
}

} // namespace
