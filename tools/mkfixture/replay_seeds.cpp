// Seeds of the recorded-game fuzz target: a short game of 16 players recorded by the game's own
// recorder (random controls, a player leaving on the way), then copies cut short and with a
// flipped byte.
#include "sim/replay.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "tests/support/sim_world.h"
#include "tools/mkfixture/fixture.h"

namespace {

replay_file* seed_file = nullptr;

void replay_seeds(const std::string& dir)
{
    replay_file file;
    seed_file = &file;
    sim_world_rng rng = sim_world_engagement_start(7);
    replay_record_arm(8, [](replay_file& r) { *seed_file = std::move(r); });
    for (int t = 0; t < 80; ++t) {
        if (t == 20)
            queue_player_leave(int32_t(input_frame_ring.write_index.load() % INPUT_RING_SIZE), 3);
        sim_world_tick(rng);
    }
    replay_record_finish(3);
    world_snapshot_free();
    game_flags = 0;
    world_started = 0;
    const std::vector<uint8_t> bytes = replay_encode(file);
    if (file.frames.empty())
        return;
    const fixture_bytes good(bytes.begin(), bytes.end());
    fixture_write_file(dir + "/engagement", good);
    fixture_bytes b = good;
    b.resize(b.size() / 2);
    fixture_write_file(dir + "/cut_short", b);
    b = good;
    b[b.size() - 30] ^= 0x20;
    fixture_write_file(dir + "/flipped", b);
}

} // namespace

MKFIXTURE_SEEDS("replay", replay_seeds);
