// A player joining a deathmatch by snapshot: the donor's world runs on, the joiner's world starts
// (with a fresh process's player tables) from the donor's image taken at the placing frame, and
// both are stepped over the same frames and events; their state hashes must agree frame by frame.
// Real levels of the demo pack: level 0 has two bases (the side records and base markers matter),
// level 4 is an arena. The players' ship types differ from their slot codes (a vehicle's meshes
// are its ship type's, not its slot code's); the joiner takes a slot whose player left before the
// placing frame (the donor still holds that player's tables), and a player joined one frame
// before the placing frame.
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "system/game_flags.h"
#include "tests/support/sim_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kPlayers = 4;
constexpr uint32_t kPlacingFrame = 40;
constexpr uint32_t kFramesAfter = 300;

// Joins and leaves as the transport queues them. The ship types differ from the slot codes (codes
// 3 and 4 are other vehicles); slot 1 leaves before the placing frame and the joiner takes it after.
struct session_event {
    uint32_t frame;
    uint8_t slot;
    bool join;
    uint8_t ship;
};
constexpr session_event kEvents[] = {
    {1, 0, true, 2}, {6, 1, true, 1}, {11, 2, true, 2}, {20, 3, true, 1},
    {25, 1, false, 0}, {kPlacingFrame - 2, 3, false, 0}, {kPlacingFrame - 1, 3, true, 2},
    {kPlacingFrame + 5, 1, true, 2},
};

// Every slot's input of frame f: the scripted course, shifted per slot, firing.
void put_frame(uint32_t f)
{
    auto& ring = input_frame_ring;
    const uint32_t w = ring.write_index.load() % INPUT_RING_SIZE;
    for (int s = 0; s < PLAYER_SLOTS; ++s)
        ring.frames[w].records[s] = s < kPlayers ? sim_world_scripted_input(f + 37 * uint32_t(s), true) : input_record{};
    ring.frames[w].ticks = uint8_t(INPUT_TICKS_PER_FRAME);
    ring.write_index.store((w + 1) % INPUT_RING_SIZE);
    ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME);
}

// Frames [from, to): the joins due are queued as the transport queues them (keyed by the frame's
// ring position), then the frame is stepped; the state hash after each frame is appended.
void run_frames(uint32_t from, uint32_t to, std::vector<uint64_t>* hashes)
{
    for (uint32_t f = from; f < to; ++f) {
        for (const session_event& e : kEvents) {
            if (e.frame != f)
                continue;
            const int32_t at = int32_t(f % INPUT_RING_SIZE);
            const uint8_t name[] = {'P', uint8_t('0' + e.slot)};
            if (e.join)
                queue_player_join_info(at, e.slot, uint8_t(e.slot + 5), e.ship, name, sizeof name);
            else
                queue_player_leave(at, e.slot);
        }
        put_frame(f);
        for (uint32_t t = 0; t < INPUT_TICKS_PER_FRAME; ++t) {
            ticks_due = 1;
            world_tick();
        }
        if (hashes)
            hashes->push_back(sim_state_hash());
    }
}

class SnapshotJoin : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_world_demo_pack_open(MD_BIN_DIR "/../data"));
        game_flags = GAME_FLAG_SESSION | GAME_FLAG_MULTIPLAYER_RULES;
        team_play = false;
        kill_limit = 0;
        time_limit_ticks = 0;
        session_tables_clear();
    }
    // The session's player tables as a fresh process has them (the joins fill them).
    static void session_tables_clear()
    {
        std::memset(player_name, 0, sizeof player_name);
        std::memset(player_color, 0, sizeof player_color);
        std::memset(player_ship_type, 0, sizeof player_ship_type);
    }
    void TearDown() override
    {
        world_snapshot_free();
        render_assets_load(2);
        pack_open_close(2);
        camera_keys_source_set(nullptr);
        sim_out_hook_set(nullptr);
        game_flags = 0;
        net_own_slot = 0;
    }
    // A session's start: the ring and the event queue at `frame`, nothing half applied.
    static void placed_at(uint32_t frame, int slot)
    {
        input_ring_reset(frame % INPUT_RING_SIZE);
        game_event_queue_clear();
        frame_in_progress = 0;
        net_own_slot = slot;
    }

    // The joiner: a fresh session start at the placing frame from the packed image `packed`; its
    // world runs on as the donor's (`donor`: the donor's hashes from the placing frame on).
    void joiner_follows(const uint8_t* packed, size_t size, const std::vector<uint64_t>& donor)
    {
        std::vector<uint8_t> image(SNAPSHOT_BUFFER_BYTES);
        std::memcpy(image.data(), packed, size);
        const int64_t unpacked = zero_unpack(image.data(), size, image.size());
        ASSERT_GT(unpacked, 0);
        world_started = 0;
        session_tables_clear();
        placed_at(kPlacingFrame, 1);
        const char* why = nullptr;
        ASSERT_EQ(world_start_snapshot(image.data(), uint32_t(unpacked), &why), 1) << why;
        std::vector<uint64_t> joiner;
        run_frames(kPlacingFrame, kPlacingFrame + kFramesAfter, &joiner);
        ASSERT_EQ(donor.size(), joiner.size());
        for (size_t k = 0; k < donor.size(); ++k)
            ASSERT_EQ(donor[k], joiner[k]) << "the worlds part at frame " << kPlacingFrame + k;
    }
};

TEST_P(SnapshotJoin, TheJoinersWorldRunsOnAsTheDonors)
{
    current_level = GetParam();
    placed_at(0, 0);
    ASSERT_EQ(world_start(nullptr), 1);
    run_frames(0, kPlacingFrame, nullptr);
    for (int s = 0; s < kPlayers; ++s)
        ASSERT_EQ(player_slot_pilot[s] >= 0, s != 1) << "slot " << s;

    // The donor's image at the placing frame (event 255 comes before the frame's first tick).
    const int32_t packed = world_snapshot_build();
    ASSERT_GT(packed, 0);
    const std::vector<uint8_t> image(snapshot_buffer, snapshot_buffer + packed);
    std::vector<uint64_t> donor;
    run_frames(kPlacingFrame, kPlacingFrame + kFramesAfter, &donor);
    joiner_follows(image.data(), image.size(), donor);
}

// Level 0: two bases; level 4: a deathmatch arena.
INSTANTIATE_TEST_SUITE_P(Levels, SnapshotJoin, ::testing::Values(0, 4));

} // namespace

// The host frees a player's slot and places a joiner in one tick: the leave and the snapshot
// request carry the same frame, and the donor builds its image after the leave took the player's
// vehicle out of the game (the object pass removes it at the frame's first tick). The joiner
// starts from that image and runs on as the donor.
TEST_P(SnapshotJoin, ALeaveAtThePlacingFrameComesWithTheImage)
{
    current_level = GetParam();
    placed_at(0, 0);
    ASSERT_EQ(world_start(nullptr), 1);
    run_frames(0, kPlacingFrame, nullptr);
    ASSERT_GE(player_slot_pilot[2], 0);

    static std::vector<uint8_t> sent;
    sent.clear();
    sim_out_hooks.snapshot_send = [](const uint8_t* image, uint32_t size) { sent.assign(image, image + size); };
    queue_player_leave(int32_t(kPlacingFrame % INPUT_RING_SIZE), 2);
    queue_snapshot_request(int32_t(kPlacingFrame % INPUT_RING_SIZE));
    std::vector<uint64_t> donor;
    run_frames(kPlacingFrame, kPlacingFrame + kFramesAfter, &donor);
    sim_out_hooks.snapshot_send = nullptr;
    ASSERT_FALSE(sent.empty());
    EXPECT_LT(player_slot_pilot[2], 0);

    joiner_follows(sent.data(), sent.size(), donor);
}
