/*
 * Steps a headless copy of the match on its own thread and reports its state hashes to the server.
 * The tap puts each message into the client state on the caller's thread and sets a flag; the
 * world loop then wakes, readies the level, applies a pending start and runs ticks while input is
 * queued. A level or start that fails turns off the server's use of this world, but the thread
 * goes on waiting. wake_lock guards only the two flags, and the counters are atomics. The tap goes
 * in after the state is set up and comes out before the thread is joined.
 */
#include "tools/mdserver/host_world.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "net/transport/client.h"
#include "net/transport/server.h"
#include "net/transport/wire.h"
#include "pack/pack.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "sim/state_sections.h"
#include "system/command.h"
#include "system/game_flags.h"
#include "system/input_ring.h"

// A namespace of its own: the program's files are compiled in batches.
namespace host_world_state {

std::mutex wake_lock;
std::condition_variable wake;
bool woken = false;
bool stopping = false;
std::thread world;
std::atomic<bool> running{false};
std::atomic<uint32_t> frames{0};
std::atomic<uint64_t> cpu_us{0};
// The level whose assets are in memory, -1 for none. The world thread owns it while it runs.
int32_t loaded_level = -1;

void tap(uint8_t kind, const uint8_t* payload, uint32_t length)
{
    // The message is stored before the flag is set, so the woken thread finds it. Several messages
    // may share one wake, because the loop runs until the queued input is used up.
    client_handle_message(nullptr, net_code(kind, 0), payload, length, nullptr);
    {
        std::lock_guard<std::mutex> g(wake_lock);
        woken = true;
    }
    wake.notify_one();
}

// The world's snapshot for the placement under way goes to the server, which sends it.
void snapshot_out(const uint8_t* image, uint32_t size)
{
    if (!server_host_snapshot(image, size))
        std::fprintf(stderr, "mdserver: the host's world snapshot of %u bytes was not asked for or is too large\n", size);
    // Only the shared snapshot buffer is released here, whether or not the server took the image.
    // Any other image stays with its owner.
    if (image && image == snapshot_buffer)
        world_snapshot_free();
}

uint64_t thread_cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

// A fresh start needs the level's assets: loaded again when the first player named another level.
bool level_ready()
{
    // Only a fresh start takes level and rules from the server. Every other wake passes straight
    // through.
    if (client_world_start_pending.load(std::memory_order_acquire) != WORLD_START_FRESH)
        return true;
    const int32_t level = server_level_id.load(std::memory_order_acquire);
    current_level = level;
    // The rules the first player's world starts with (its command line's, as its JOIN said).
    uint32_t time = 0;
    int32_t kills = 0;
    bool team = false;
    server_world_rules(&time, &kills, &team);
    time_limit_ticks = time;
    kill_limit = kills;
    team_play = team;
    if (level == loaded_level)
        return true;
    if (render_assets_load(CMD_START) != 1) {
        std::fprintf(stderr, "mdserver: the level %d of the host's world does not load: the players' majority judges\n", level);
        return false;
    }
    loaded_level = level;
    return true;
}

void world_loop()
{
    const uint64_t cpu_start = thread_cpu_us();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(wake_lock);
            // The flag keeps a wake that came while the thread was busy. stopping is tested first,
            // so a stop does not wait for queued frames.
            wake.wait(g, [] { return woken || stopping; });
            if (stopping)
                break;
            woken = false;
        }
        if (!level_ready()) {
            server_host_world_enable(false);
            // The failed start is cleared, or the next message would try the same load again.
            client_world_start_pending.store(WORLD_START_NONE, std::memory_order_release);
            continue;
        }
        if (!client_world_start_apply()) {
            std::fprintf(stderr, "mdserver: the host's world did not start (%s): the players' majority judges\n",
                         client_world_failure());
            server_host_world_enable(false);
            continue;
        }
        while (!client_world_waiting() && input_frame_ring.pending_ticks.load(std::memory_order_acquire) > 0) {
            // One tick per call, so that the end of each frame is seen and no frame due for a hash
            // report is passed over.
            ticks_due = 1;
            world_tick();
            // A frame spans several ticks. Hashes and the frame count are taken only once it is
            // complete.
            if (frame_in_progress)
                continue;
            const uint32_t frame = uint32_t(sim_tick) / INPUT_TICKS_PER_FRAME;
            if (frame % HASH_REPORT_FRAMES == 0) {
                uint64_t sections[SIM_SECTIONS];
                sim_section_hashes(sections);
                server_host_report(frame, sim_state_hash(), sections);
            }
            frames.fetch_add(1, std::memory_order_relaxed);
        }
        cpu_us.store(thread_cpu_us() - cpu_start, std::memory_order_relaxed);
    }
}

} // namespace host_world_state

namespace hw = host_world_state;

bool host_world_start(std::string* why)
{
    if (hw::running.load(std::memory_order_acquire))
        return true;
    // Nobody watches or steers this world: its output is dropped and its camera keys read as
    // released.
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    if (pack_open_close(CMD_START) != 1) {
        if (why)
            *why = std::string("the data pack: ") + pack_open_error() + "; --data DIR or MURKDEPTH_DATA names its folder";
        return false;
    }
    level_table_load();
    // host_world_stop unloads the assets, so a restart must load even the same level again.
    hw::loaded_level = -1;
    game_flags = GAME_FLAG_MULTIPLAYER_RULES | 0x01;  // a deathmatch session over the kit
    sim_out_hooks.snapshot_send = hw::snapshot_out;
    client_observer_begin();
    hw::frames.store(0, std::memory_order_relaxed);
    hw::cpu_us.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(hw::wake_lock);
        hw::woken = false;
        // The previous stop left this true, and a new thread would end at once.
        hw::stopping = false;
    }
    // A message that arrives before the thread exists is not lost: it sets woken, which the first
    // wait tests before sleeping.
    server_broadcast_tap.store(hw::tap, std::memory_order_release);
    server_host_world_enable(true);
    hw::world = std::thread(hw::world_loop);
    hw::running.store(true, std::memory_order_release);
    return true;
}

void host_world_stop()
{
    // The exchange lets one caller alone do the teardown. A second call, or one without a start,
    // returns here.
    if (!hw::running.exchange(false, std::memory_order_acq_rel))
        return;
    server_host_world_enable(false);
    server_broadcast_tap.store(nullptr, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g(hw::wake_lock);
        hw::stopping = true;
    }
    hw::wake.notify_one();
    // The world thread uses the client state, the assets and the pack, so it must have ended
    // before they are released, in reverse order of loading.
    hw::world.join();
    client_state_reset();
    sim_out_hooks.snapshot_send = nullptr;
    render_assets_load(CMD_STOP);
    pack_open_close(CMD_STOP);
}

uint32_t host_world_frames() { return hw::frames.load(std::memory_order_relaxed); }

// Updated after each batch of frames, so it can lag while the world is stepping. It keeps its last
// value after a stop.
uint64_t host_world_cpu_us() { return hw::cpu_us.load(std::memory_order_relaxed); }
