// Mission 1 is lock-step: started as the campaign starts it, the player undocked and flown by a
// scripted input stream, two runs reach the same world state tick for tick, and a world saved
// halfway and restored carries on to the same state.
#include "sim/campaign.h"
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr int32_t CHECKPOINTS[] = {2500, 5000, 7500, 10000};
constexpr int32_t SAVE_TICK = 5000;

// The mission's end requests, as the program takes them (it reads and clears the request): the
// tick and the request. The world is run on past them, so that the whole course is compared.
struct end_request {
    int32_t tick;
    int request;
    bool operator==(const end_request&) const = default;
};
std::vector<end_request> end_requests;

// The state compared: the world's hash and what the mission script keeps beside it.
struct fingerprint {
    int32_t tick;
    uint64_t hash;
    size_t ends;
    uint32_t state[MISSION_STATE_WORDS];
    uint32_t seconds;
    float markers[2][2];

    bool operator==(const fingerprint& o) const
    {
        return tick == o.tick && hash == o.hash && ends == o.ends && std::memcmp(state, o.state, sizeof state) == 0 &&
               seconds == o.seconds && std::memcmp(markers, o.markers, sizeof markers) == 0;
    }
};

fingerprint take()
{
    fingerprint f{};
    f.tick = sim_tick;
    f.hash = sim_state_hash();
    f.ends = end_requests.size();
    std::memcpy(f.state, mission_state, sizeof f.state);
    f.seconds = mission_seconds;
    for (int m = 0; m < 2; ++m)
        f.markers[m][0] = mission_markers[m].x, f.markers[m][1] = mission_markers[m].z;
    return f;
}

// One tick; a new input frame (4 ticks) of the scripted course when none is pending, the local
// player's record taken from the frame's number so that a restored world gets the same input.
void scripted_tick()
{
    auto& ring = input_frame_ring;
    if (ring.pending_ticks.load() == 0) {
        const uint32_t w = ring.write_index.load() % INPUT_RING_SIZE;
        ring.frames[w] = {};
        ring.frames[w].ticks = INPUT_TICKS_PER_FRAME;
        ring.frames[w].records[net_own_slot] = sim_world_scripted_input(uint32_t(sim_tick) / INPUT_TICKS_PER_FRAME, true);
        ring.write_index.store((w + 1) % INPUT_RING_SIZE);
        ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME);
    }
    ticks_due = 1;
    world_tick();
    if (mission_end_request) {
        end_requests.push_back({sim_tick, int(mission_end_request)});
        mission_end_request = 0;
    }
}

// Runs to `until`, taking a fingerprint at each checkpoint passed. The world not moving on (a
// pause) fails the run.
void run_to(int32_t until, std::vector<fingerprint>& seen)
{
    int stalled = 0;
    while (sim_tick < until) {
        const int32_t before = sim_tick;
        scripted_tick();
        if (sim_tick == before && ++stalled > 100) {
            ADD_FAILURE() << "the world stopped at tick " << sim_tick;
            return;
        }
        if (sim_tick != before)
            stalled = 0;
        for (int32_t c : CHECKPOINTS)
            if (sim_tick == c && sim_tick != before)
                seen.push_back(take());
    }
}

class MissionDeterminism : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mission_kit_open()); }
    void TearDown() override { mission_kit_close(); }

    // Mission 1 started and the player's vehicle sent out of its hangar.
    void start()
    {
        ASSERT_EQ(mission_kit_start(1), 1);
        ASSERT_EQ(sim_tick, 0);
        end_requests.clear();
        ASSERT_GE(net_own_slot, 0);
        ASSERT_LT(net_own_slot, 16);
        const int32_t ship = mission_player_vehicle();
        ASSERT_GE(ship, 0) << "the player has a vehicle";
        send_undock(ship);
    }
};

TEST_F(MissionDeterminism, TwoRunsAndARestoredRunReachTheSameState)
{
    std::vector<fingerprint> first, second, restored;
    ASSERT_NO_FATAL_FAILURE(start());
    const float x0 = objects[mission_player_vehicle()].x, z0 = objects[mission_player_vehicle()].z;
    run_to(10000, first);
    ASSERT_EQ(first.size(), std::size(CHECKPOINTS));
    const int32_t ship = mission_player_vehicle();
    ASSERT_GE(ship, 0);
    const float dx = objects[ship].x - x0, dz = objects[ship].z - z0;
    EXPECT_GT(dx * dx + dz * dz, 500.0f * 500.0f) << "the course took the vehicle out of its base";
    EXPECT_NE(first[0].hash, first[1].hash);
    const std::vector<end_request> first_ends = end_requests;

    ASSERT_NO_FATAL_FAILURE(start());
    run_to(10000, second);
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_TRUE(second[i] == first[i]) << "a second run differs at tick " << first[i].tick;
    EXPECT_TRUE(end_requests == first_ends) << "the mission's end requests";

    // Saved at tick 5000, run on (the world moves away from the image) and restored from it.
    ASSERT_NO_FATAL_FAILURE(start());
    run_to(SAVE_TICK, restored);
    const std::vector<uint8_t> image = mission_kit_snapshot_image();
    ASSERT_FALSE(image.empty());
    std::vector<fingerprint> discarded;
    run_to(SAVE_TICK + 1000, discarded);
    ASSERT_NE(take().hash, first[1].hash);
    const char* why = nullptr;
    ASSERT_EQ(world_start_snapshot(image.data(), uint32_t(image.size()), &why), 1) << (why ? why : "");
    ASSERT_EQ(sim_tick, SAVE_TICK);
    std::erase_if(end_requests, [](const end_request& e) { return e.tick > SAVE_TICK; });
    restored.push_back(take());
    run_to(10000, restored);
    // Tick 2500, tick 5000 as built, as restored, then 7500 and 10000.
    ASSERT_EQ(restored.size(), first.size() + 1);
    EXPECT_TRUE(restored[0] == first[0]);
    EXPECT_TRUE(restored[1] == first[1]);
    EXPECT_TRUE(restored[2] == first[1]) << "the restored world is the saved one";
    EXPECT_TRUE(restored[3] == first[2]) << "tick 7500 after the restore";
    EXPECT_TRUE(restored[4] == first[3]) << "tick 10000 after the restore";
    EXPECT_TRUE(end_requests == first_ends) << "the mission's end requests after the restore";
}

} // namespace
