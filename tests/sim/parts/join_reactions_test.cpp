// Reactions to the last tick's hits across a world image: a turret's and a carried gun's gunners,
// an AI pilot and an ordered unit answer the shots that hit them (or the carrier) in the tick
// before. Three peers play the same frames: one builds nothing, the donor builds the image at the
// first tick of the frame after the hits (game event 255), and a joiner starts from that image;
// all three must keep the same state hash. A single-player world saved between the same frames
// and restored must react as the one never saved.
#include "../sim_fixture.h"
#include "pack/zeropack.h"
#include "sim/combat.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kHitFrame = 6;   // the shots hit in this frame's last tick
constexpr uint32_t kFrames = 40;

struct cast {
    int32_t shooter, turret, carrier, gun, scout, scout_pilot, ordered, ordered_pilot;
};

class JoinReactions : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        world_snapshot_free();
    }
    void TearDown() override
    {
        world_snapshot_free();
        game_flags = 0;
        net_own_slot = 0;
        SimTest::TearDown();
    }

    static float cell(float c) { return (c - 127.5f) * 320.0f; }

    // A campaign-rules world: a pro player far away (the shooter), and near each other an eco
    // turret on its base, an eco carrier with a gun and its gunner, an eco AI scout holding its
    // place and an eco ordered unit in the middle of an attack on the shooter.
    static cast build()
    {
        sim_world_empty();
        game_flags = 0;
        net_own_slot = 0;
        view_object = player_object = -1;
        rand_seed = 11, rand_seed2 = 12;
        cast c{};
        const int32_t sp = spawn_unit(0, 0, 2, 2, 0, 40.0f, 900.0f, 40.0f);
        EXPECT_GE(sp, 0);
        player_slot_pilot[0] = sp;
        player_ship_type[0] = 2;
        c.shooter = pilots[sp].object;
        c.turret = structure_place(131, 128, 0, 19);
        c.carrier = object_spawn(cell(128), 1600, cell(131), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1);
        c.gun = object_spawn(cell(128), 1600, cell(131), 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, 21, 0, 1);
        object_attach(c.gun, c.carrier, 0, 40, 0, 0, 0, 0);
        EXPECT_GE(pilot_create(3, 17, c.gun), 0);
        c.scout_pilot = spawn_unit(2, 30, 1, 2, 0, 125.0f, 900.0f, 128.0f);
        EXPECT_GE(c.scout_pilot, 0);
        c.scout = pilots[c.scout_pilot].object;
        pilots[c.scout_pilot].order_kind = 0; // hover where it is
        c.ordered = object_spawn(cell(128), 1600, cell(125), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1);
        c.ordered_pilot = ordered_unit_create(c.ordered);
        EXPECT_GE(c.ordered_pilot, 0);
        ordered_unit_record& r = ordered_units[pilots[c.ordered_pilot].slot_or_id];
        r.flags |= 0x10; // attacking the shooter
        r.target = c.shooter;
        r.target_serial = objects[c.shooter].serial;
        r.counter = 5000;
        for (int32_t o : {c.turret, c.carrier, c.scout, c.ordered}) {
            EXPECT_GE(o, 0);
            vehicles[objects[o].record].armor = 100000;
        }
        return c;
    }
    // A laser of the shooter's (pilot id 0, its slot) resting on each target, armed.
    static void shots(const cast& c)
    {
        for (int32_t t : {c.turret, c.carrier, c.scout, c.ordered}) {
            const game_object& o = objects[t];
            ASSERT_TRUE(object_spawn_projectile(o.x, o.y, o.z, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, c.shooter, 0));
            game_object& p = objects[object_list[object_count - 1]];
            p.life = weapon_class_table[1].arm_after;
        }
    }

    static void put_frame()
    {
        auto& ring = input_frame_ring;
        const uint32_t w = ring.write_index.load() % INPUT_RING_SIZE;
        ring.frames[w] = {};
        ring.frames[w].ticks = uint8_t(INPUT_TICKS_PER_FRAME);
        ring.write_index.store((w + 1) % INPUT_RING_SIZE);
        ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME);
    }

    // Frames [from, to): the shots before the last tick of kHitFrame, event 255 queued for frame
    // `request_at` (none when 0); the state hash after each frame.
    static std::vector<uint64_t> run(const cast& c, uint32_t from, uint32_t to, uint32_t request_at)
    {
        std::vector<uint64_t> hashes;
        for (uint32_t f = from; f < to; ++f) {
            if (f == request_at)
                queue_snapshot_request(int32_t(f % INPUT_RING_SIZE));
            put_frame();
            for (uint32_t t = 0; t < INPUT_TICKS_PER_FRAME; ++t) {
                if (f == kHitFrame && t == INPUT_TICKS_PER_FRAME - 1)
                    shots(c);
                ticks_due = 1;
                world_tick();
            }
            hashes.push_back(sim_state_hash());
        }
        return hashes;
    }

    static std::vector<uint8_t> unpacked_image()
    {
        std::vector<uint8_t> image(SNAPSHOT_BUFFER_BYTES);
        EXPECT_GT(snapshot_packed_size, 0);
        std::memcpy(image.data(), snapshot_buffer, size_t(snapshot_packed_size));
        const int64_t n = zero_unpack(image.data(), size_t(snapshot_packed_size), image.size());
        EXPECT_GT(n, 0);
        image.resize(size_t(n > 0 ? n : 0));
        return image;
    }

    // Another world in the pools, and a log of records naming its objects.
    static void scramble()
    {
        sim_world_empty();
        for (int k = 0; k < 30; ++k)
            object_spawn(float(k) * 100.0f, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(1 + k % 6), 0, 0, 1);
        for (int k = 0; k < 10; ++k)
            mission_event(1, k, k + 1, 0);
    }
};

TEST_F(JoinReactions, DonorBystanderAndJoinerStayEqualThroughAJoinAfterHits)
{
    // The bystander builds nothing; the hits made every one of them react.
    const cast c = build();
    const std::vector<uint64_t> bystander = run(c, 0, kFrames, 0);
    EXPECT_EQ(objects[c.turret].target, c.shooter) << "the turret's gunner answered its hit";
    EXPECT_EQ(objects[c.gun].target, c.shooter) << "the gun's gunner answered the hit on its carrier";
    EXPECT_EQ(pilots[c.scout_pilot].task[0], 4) << "the scout attacks the shooter";

    // The donor builds the image at the first tick of the frame after the hits.
    const cast again = build();
    ASSERT_EQ(std::memcmp(&again, &c, sizeof c), 0) << "the same world";
    const std::vector<uint64_t> donor = run(c, 0, kHitFrame + 1, 0);
    const std::vector<uint64_t> donor_rest = run(c, kHitFrame + 1, kFrames, kHitFrame + 1);
    const std::vector<uint8_t> image = unpacked_image();
    ASSERT_FALSE(image.empty());
    std::vector<uint64_t> all = donor;
    all.insert(all.end(), donor_rest.begin(), donor_rest.end());
    ASSERT_EQ(all.size(), bystander.size());
    for (size_t k = 0; k < all.size(); ++k)
        ASSERT_EQ(all[k], bystander[k]) << "the donor parts from the bystander at frame " << k;

    // The joiner starts from the image at that frame.
    scramble();
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(image.data(), uint32_t(image.size()), &why), 1) << why;
    input_ring_reset(kHitFrame + 1);
    game_event_queue_clear();
    frame_in_progress = 0;
    const std::vector<uint64_t> joiner = run(c, kHitFrame + 1, kFrames, 0);
    for (size_t k = 0; k < joiner.size(); ++k)
        ASSERT_EQ(joiner[k], bystander[kHitFrame + 1 + k]) << "the joiner parts at frame " << kHitFrame + 1 + k;
}

TEST_F(JoinReactions, ASavedAndRestoredWorldReactsAsTheUnsavedOne)
{
    const cast c = build();
    const std::vector<uint64_t> unsaved = run(c, 0, kFrames, 0);

    build();
    run(c, 0, kHitFrame + 1, 0);
    const uint64_t at_save = sim_state_hash();
    ASSERT_GT(mission_event_count, 0) << "the hits are in the log at the save";
    ASSERT_GT(world_snapshot_build(), 0);
    EXPECT_EQ(sim_state_hash(), at_save) << "saving changes nothing";
    const std::vector<uint8_t> image = unpacked_image();
    scramble();
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(image.data(), uint32_t(image.size()), &why), 1) << why;
    EXPECT_EQ(sim_state_hash(), at_save);
    input_ring_reset(kHitFrame + 1);
    game_event_queue_clear();
    frame_in_progress = 0;
    const std::vector<uint64_t> restored = run(c, kHitFrame + 1, kFrames, 0);
    for (size_t k = 0; k < restored.size(); ++k)
        ASSERT_EQ(restored[k], unsaved[kHitFrame + 1 + k]) << "the restored world parts at frame " << kHitFrame + 1 + k;
    EXPECT_EQ(objects[c.turret].target, c.shooter);
    EXPECT_EQ(pilots[c.scout_pilot].task[0], 4);
}

// A new world starts with an empty log: the last world's records name other objects.
TEST_F(JoinReactions, AWorldStartEmptiesTheLog)
{
    for (int k = 0; k < 5; ++k)
        mission_event(1, k, k + 1, 0);
    ASSERT_TRUE(sim_world_demo_pack_open(MD_BIN_DIR "/../data"));
    game_flags = GAME_FLAG_FRONT_END;
    ASSERT_EQ(world_start(nullptr), 1);
    EXPECT_EQ(mission_event_count, 0);
    render_assets_load(2);
    pack_open_close(2);
    camera_keys_source_set(nullptr);
}

// An image written before the log travelled in it (its extension block ends with the pilots)
// still restores, with an empty log.
TEST_F(JoinReactions, AnImageWithoutTheLogRestoresWithAnEmptyLog)
{
    const cast c = build();
    run(c, 0, kHitFrame + 1, 0);
    ASSERT_GT(mission_event_count, 0);
    ASSERT_GT(world_snapshot_build(), 0);
    std::vector<uint8_t> image = unpacked_image();
    // The extension block: its length word follows the image's check word; the log is its last
    // part (a count and 16 bytes a record).
    const uint32_t logged = uint32_t(mission_event_count);
    auto rd = [&image](size_t at) {
        return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
               uint32_t(image[at + 3]) << 24;
    };
    auto wr = [&image](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            image[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    // Find the extension's length word: its block, the check word and at most seven zero bytes of
    // the packer's padding end the image, and the block's last part is the log.
    size_t ext = 0;
    for (size_t at = 0; at + 8 <= image.size() && !ext; ++at) {
        const size_t n = rd(at), end = at + 4 + n + 4;
        if (end > image.size() || image.size() - end >= 8 || n < 4 + 16 * size_t(logged) ||
            rd(at + 4 + n - 4 - 16 * size_t(logged)) != logged)
            continue;
        bool zeros = true;
        for (size_t k = end; k < image.size(); ++k)
            zeros = zeros && image[k] == 0;
        if (zeros)
            ext = at;
    }
    const uint32_t body = rd(ext) - 4 - 16 * logged;
    ASSERT_EQ(rd(ext + 4 + body), logged);
    image.resize(ext + 4 + body);
    wr(ext, body);
    uint32_t sum = body;
    for (uint32_t k = 0; k < body; ++k)
        sum += uint32_t(int32_t(int8_t(image[ext + 4 + k])));
    image.resize(image.size() + 4);
    wr(ext + 4 + body, sum);
    scramble();
    const char* why = nullptr;
    ASSERT_EQ(world_snapshot_restore(image.data(), uint32_t(image.size()), &why), 1) << why;
    EXPECT_EQ(mission_event_count, 0);
}

} // namespace
