// One world tick with full pools (1000 objects, 2000 particles), as a fraction of the 25 ms tick.
// The tick figures run in repetitions of a fixed number of ticks, each from the world built
// afresh (every repetition times the same ticks); a figure gives the median fraction of the tick
// in CPU time with the lowest and highest repetition, and wall time beside it. A goal is met
// only when the highest repetition is inside it.
#include "bench_data.h"
#include "ratio_reporter.h"
#include "sim/sim_internal.h"
#include "tests/support/sim_world.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "pack/zeropack.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> frm;

// The world's state hash after each repetition's last tick, by figure; "DIFFER" when repetitions
// of the same ticks end in different worlds.
std::map<std::string, std::string> hashes;
void hash_note(const char* name)
{
    char h[24];
    std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(sim_state_hash()));
    auto [at, fresh] = hashes.emplace(name, h);
    if (!fresh && at->second != h && at->second.find("DIFFER") == std::string::npos)
        at->second += " (repetitions DIFFER)";
}

void full_world()
{
    sim_world_empty(); // the rest of the world as a fresh one
    frm.assign(16 + 4 + 8 * 12, 0);
    const uint32_t off = 16, n = 8;
    std::memcpy(&frm[12], &off, 4);
    std::memcpy(&frm[16], &n, 4);
    for (int i = 0; i < 8; ++i) {
        const float p[3] = {(i & 1) ? 40.f : -40.f, (i & 2) ? 20.f : -20.f, (i & 4) ? 60.f : -60.f};
        std::memcpy(&frm[20 + 12 * i], p, 12);
    }
    for (int m = 0; m < MODEL_TABLE_SIZE; ++m) {
        model_table[m] = frm.data();
        model_bytes[m] = uint32_t(frm.size());
    }
    for (int c = 0; c < 256; ++c)
        class_model_index[c] = uint16_t(2 * (c % 100));
    for (uint32_t i = 0; i < TERRAIN_MAP_BYTES; i += 8) {
        terrain_map[i] = 20;
        terrain_map[i + 4] = terrain_map[i + 5] = TERRAIN_LAYER_ABSENT;
    }
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    class_table_reset();
    for (int r = 1; r < CLASS_ROWS; ++r)
        object_class_table[r].class_radius = 80.0f;
    pools_clear();
    camera_table_reset();
    input_ring_reset(0);
    game_flags = GAME_FLAG_FRONT_END;
    world_started = 1;
    rand_seed = 1, rand_seed2 = 1 ^ 0x5a5a; // every repetition the same ticks
    for (int k = 0; k < 90; ++k) // scouts with their lamps and the rest of the vehicle records
        object_spawn(float(k * 200 - 9000), 2500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(1 + k % 6), 0, 1, 0);
    for (int k = 0; k < 40; ++k)
        object_spawn(float(k * 400 - 8000), 700, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 66, 0, 0, 1);
    while (object_count < OBJECT_CAPACITY) {
        const float x = float(object_count % 40) * 100.0f - 2000.0f;
        if (object_count & 1)
            object_spawn(x, 3000, 500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 1000000, 1);
        else
            object_spawn(x, 3000, -500, 0, 0, 0, 0.1f, 0, 0, 0.01f, 0, 0, 209, 0, 1000000, 0);
    }
    while (particle_spawn(0, 3000, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 201, 1000000)) {
    }
}

// The rest of the object pool as effects, and the particle pool full.
void pools_fill_rest()
{
    while (object_count < OBJECT_CAPACITY)
        object_spawn(float(object_count % 40) * 100.0f - 2000.0f, 3000, 500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 209, 0,
                     1000000, 0);
    while (particle_spawn(0, 3000, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 201, 1000000)) {
    }
}

// One world tick; a new input frame (every player's throttle and turn) when the last one is used.
void tick_with_input(int8_t throttle, int8_t turn)
{
    auto& r = input_frame_ring;
    if (r.pending_ticks.load() == 0) {
        const uint32_t w = r.write_index.load() % INPUT_RING_SIZE;
        r.frames[w] = {};
        r.frames[w].ticks = 4;
        for (auto& rec : r.frames[w].records) {
            rec.axis[5] = throttle;
            rec.axis[0] = turn;
        }
        r.write_index.store((w + 1) % INPUT_RING_SIZE);
        r.pending_ticks.fetch_add(4);
    }
    ticks_due = 1;
    world_tick();
}

void BM_WorldTickFullPools(benchmark::State& state)
{
    full_world();
    for (auto _ : state)
        tick_with_input(0, 0);
    hash_note("BM_WorldTickFullPools");
    state.counters["objects"] = double(object_count);
    state.counters["particles"] = double(particle_count);
}
// Repetitions of a fixed number of ticks: enough work that the timer and interrupts do not
// dominate a repetition, and the same ticks in each.
void ticks(benchmark::internal::Benchmark* b, int64_t n)
{
    b->Unit(benchmark::kMicrosecond)->Repetitions(15)->Iterations(n);
}
void ticks_500(benchmark::internal::Benchmark* b) { ticks(b, 500); }
void ticks_1500(benchmark::internal::Benchmark* b) { ticks(b, 1500); }
void ticks_2000(benchmark::internal::Benchmark* b) { ticks(b, 2000); }
void ticks_2500(benchmark::internal::Benchmark* b) { ticks(b, 2500); }

BENCHMARK(BM_WorldTickFullPools)->Apply(ticks_500);

// 16 players at full throttle and turning (under deathmatch rules, so they join at once), the
// vehicle pool filled with units driving, 116 items sinking and the object and particle pools
// full.
void players_and_units()
{
    full_world();
    pools_clear();
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    for (int s = 0; s < PLAYER_SLOTS; ++s) {
        player_ship_type[s] = 1 + s % 2;
        player_respawn(s);
    }
    int units = 0;
    for (int k = 0; vehicle_count < VEHICLE_CAPACITY && k < 200; ++k) {
        const float column = float(20 + (k * 7) % 200), row = float(20 + (k * 13) % 200);
        if (spawn_unit(2, 100 + k, uint8_t(1 + k % 6), 2, 0, column, 300.0f, row) >= 0)
            ++units;
    }
    for (int k = 0; k < vehicle_count; ++k) {
        vehicles[k].throttle = 2.0f;
        vehicles[k].controls[0] = int8_t(k % 2 ? 40 : -40);
    }
    for (int k = 0; k < 200 - units && object_count < OBJECT_CAPACITY; ++k)
        object_spawn(float(k * 37 % 8000 - 4000), 3000, float(k * 53 % 8000 - 4000), 0, 0, 0, 0, -1, 0, 0.01f, 0, 0,
                     101, 0, 1000000, 1);
    pools_fill_rest();
}

void BM_WorldTickPlayersAndUnits(benchmark::State& state)
{
    players_and_units();
    for (auto _ : state)
        tick_with_input(-127, 60);
    hash_note("BM_WorldTickPlayersAndUnits");
    state.counters["vehicles"] = double(vehicle_count);
    state.counters["objects"] = double(object_count);
}
// A long stretch: the tick grows dearer as the units spread over the terrain.
BENCHMARK(BM_WorldTickPlayersAndUnits)->Apply(ticks_2500);

// The 16-player engagement (armed, firing at random) with the object pool filled by sinking rocks
// among them and effects, and the particle pool full.
sim_world_rng engagement_rng{7};
void engagement_full_pools()
{
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    engagement_rng = sim_world_engagement_start(7);
    for (int t = 0; t < 200; ++t) // the fight under way: projectiles, effects and marks live
        sim_world_tick(engagement_rng);
    for (int k = 0; object_count < OBJECT_CAPACITY - 100; ++k)
        object_spawn(float(k * 37 % 3000 - 1500), 2500 + float(k % 7) * 150, float(k * 53 % 3000 - 1500), 0, 0, 0, 0,
                     -0.5f, 0, 0.01f, 0, 0, 101, 0, 1000000, 1);
    pools_fill_rest();
}

void BM_EngagementTickFullPools(benchmark::State& state)
{
    engagement_full_pools();
    for (auto _ : state)
        sim_world_tick(engagement_rng);
    hash_note("BM_EngagementTickFullPools");
    state.counters["objects"] = double(object_count);
    state.counters["vehicles"] = double(vehicle_count);
}
// A long stretch: the tick grows dearer as the fight draws more vehicles in.
BENCHMARK(BM_EngagementTickFullPools)->Apply(ticks_1500);

// The collision pass alone over the same world.
void BM_EngagementCollisions(benchmark::State& state)
{
    engagement_full_pools();
    for (auto _ : state)
        collide_all();
    state.counters["objects"] = double(object_count);
}
BENCHMARK(BM_EngagementCollisions)->Apply(ticks_500);

// The world snapshot of the full engagement world: build (image and pack), restore of its
// unpacked image, and a plain copy of that image for scale.
std::vector<uint8_t> snapshot_image;
void snapshot_world()
{
    engagement_full_pools();
    snapshot_image.clear();
    const int32_t packed = world_snapshot_build();
    if (packed <= 0)
        return;
    std::vector<uint8_t> b(SNAPSHOT_BUFFER_BYTES);
    std::memcpy(b.data(), snapshot_buffer, size_t(packed));
    const int64_t n = zero_unpack(b.data(), size_t(packed), b.size());
    uint32_t length = n > 0 ? uint32_t(n) : 0;
    const char* why = nullptr;
    while (length > 0 && !world_snapshot_check(b.data(), length, &why))
        --length;
    b.resize(length);
    snapshot_image = b;
}

void BM_SnapshotBuild(benchmark::State& state)
{
    snapshot_world();
    for (auto _ : state)
        benchmark::DoNotOptimize(world_snapshot_build());
    state.counters["image_bytes"] = double(snapshot_image.size());
    state.counters["packed_bytes"] = double(snapshot_packed_size);
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRestore(benchmark::State& state)
{
    snapshot_world();
    const char* why = nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(world_snapshot_restore(snapshot_image.data(), uint32_t(snapshot_image.size()), &why));
    state.counters["image_bytes"] = double(snapshot_image.size());
}
BENCHMARK(BM_SnapshotRestore)->Unit(benchmark::kMicrosecond);

void BM_SnapshotImageCopy(benchmark::State& state)
{
    snapshot_world();
    std::vector<uint8_t> copy(snapshot_image.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), snapshot_image.data(), snapshot_image.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SnapshotImageCopy)->Unit(benchmark::kMicrosecond);

// The menus' world of the demo pack with its two patrol groups, one tick (its script tops the
// groups up every second).
void BM_AttractWorldTick(benchmark::State& state)
{
    bench_data_folder_default();
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    if (pack_open_close(1) != 1) {
        state.SkipWithError("no demo pack");
        return;
    }
    level_table_load();
    input_ring_reset(0);
    game_event_queue_clear();
    camera_table_reset();
    game_flags = GAME_FLAG_FRONT_END;
    current_level = 3;
    if (world_start(nullptr) != 1) {
        state.SkipWithError("the world does not start");
        return;
    }
    for (auto _ : state) {
        if (input_frame_ring.pending_ticks.load() == 0)
            input_ring_put(input_record{}, 0);
        ticks_due = 1;
        world_tick();
    }
    hash_note("BM_AttractWorldTick");
    state.counters["objects"] = double(object_count);
    render_assets_load(2);
    pack_open_close(2);
}
BENCHMARK(BM_AttractWorldTick)->Apply(ticks_2000);

// 64 computer units (32 a side) patrolling one box and fighting, one tick.
void BM_BattleTick(benchmark::State& state)
{
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    sim_world_battle(32, 3);
    sim_world_rng rng{3};
    for (int k = 0; k < 150; ++k) // the two sides are meeting
        sim_world_tick(rng);
    for (auto _ : state)
        sim_world_tick(rng);
    hash_note("BM_BattleTick");
    state.counters["vehicles"] = double(vehicle_count);
}
// A fixed stretch of the fight (the world changes as it runs: left alone, the battle would end).
BENCHMARK(BM_BattleTick)->Apply(ticks_500);

// "what: median [lowest, highest] of the 25 ms tick in CPU time, wall beside it"; the tick is a
// fixed 25 ms, not a measured reference. Met only when the highest repetition is inside `goal`.
void tick_line(const std::map<std::string, repetition_set>& reps, const std::string& name, double goal,
               const char* what)
{
    const auto r = reps.find(name);
    if (r == reps.end() || r->second.cpu_us.empty()) {
        std::printf("%s: not measured\n", what);
        return;
    }
    std::vector<double> cpu, wall;
    for (double us : r->second.cpu_us)
        cpu.push_back(us / 25000.0);
    for (double us : r->second.wall_us)
        wall.push_back(us / 25000.0);
    const spread c = spread_of(cpu), w = spread_of(wall);
    const auto h = hashes.find(name);
    std::printf("%s: %.4f [%.4f, %.4f] of the fixed 25 ms tick in CPU time, wall %.4f [%.4f, %.4f] "
                "(median [lowest, highest] of %zu repetitions; world hash %s)",
                what, c.median, c.low, c.high, w.median, w.low, w.high, cpu.size(),
                h == hashes.end() ? "-" : h->second.c_str());
    if (goal > 0)
        std::printf("; goal at most %.2f in CPU time: %s", goal, c.high <= goal ? "MET" : "NOT MET");
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    ratio_reporter rep;
    if (!bench_run(argc, argv, rep))
        return 1;
    const auto& times = rep.times;
    const auto& reps = rep.repetitions;
    tick_line(reps, "BM_WorldTickFullPools", 0, "world tick with full pools");
    tick_line(reps, "BM_WorldTickPlayersAndUnits", 0.02, "world tick with 16 players and the units moving");
    tick_line(reps, "BM_EngagementTickFullPools", 0.05, "16-player engagement tick with full pools");
    tick_line(reps, "BM_EngagementCollisions", 0, "  of which the collision pass");
    tick_line(reps, "BM_AttractWorldTick", 0.05, "attract world tick");
    tick_line(reps, "BM_BattleTick", 0.05, "64-unit battle tick");
    const auto copy = times.find("BM_SnapshotImageCopy");
    for (const char* name : {"BM_SnapshotBuild", "BM_SnapshotRestore"}) {
        const auto t = times.find(name);
        if (t != times.end() && copy != times.end() && copy->second > 0)
            std::printf("%s of the full engagement world: %.3f ms (goal: under 5), %.1f x a copy of the image\n",
                        name + 11, t->second / 1000.0, t->second / copy->second);
    }
    return 0;
}
