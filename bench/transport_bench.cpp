// The multiplayer transport. The frame builder and decoder for 16 slots, and the host step with 16
// players in the game over an in-memory transport whose fan-out copies every message to 16
// outboxes, per call. Then own-input latency on loopback: a hosted game and its own client in this
// process over the DirectPlay-like layer (as the host-and-play start makes them), the send tick
// driven ten times faster than the 100 ms timer; each key is a distinctive input sample held until
// the first frame that carries it for the own slot reaches the input-frame ring. Its latency is
// the number of frames the client receives after the sample, the carrying one included.
#include "ratio_reporter.h"

#include "net/transport/dplay_game.h"
#include "net/transport/session.h"
#include "net/transport/transport.h"
#include "system/cmdline.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/input_ring.h"
#include "tests/support/net_session_setup.h"
#include "platform/net_timeouts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kFrameSeconds = 0.1;  // the send tick and server frame period
constexpr double kGoalP99Frames = 3;
constexpr double kGoalFrameNs = 5000;  // frame build and decode for 16 slots

// ---------------------------------------------------------------------------------------------
// Host with 16 players and an in-memory transport.

// The layer sends a message to every player: here it is copied to 16 outboxes, one per player,
// as a per-player send queue would take it.
uint8_t outbox[NET_SLOTS][SERVER_MESSAGE_MAX];
uint64_t outbox_bytes = 0;

void fake_server_transmit(uint32_t player, const uint8_t* message, uint32_t length)
{
    if (length > SERVER_MESSAGE_MAX)
        return;
    if (player == 0) {
        for (auto& box : outbox)
            std::memcpy(box, message, length);
        outbox_bytes += uint64_t(length) * NET_SLOTS;
        return;
    }
    std::memcpy(outbox[player % NET_SLOTS], message, length);
    outbox_bytes += length;
}

// 16 slots in the game with ids 101-116, as after their joins were announced.
void host_with_16_players()
{
    net_reliable_reset();
    server_state_reset();
    net_transport_io = {};
    net_transport_io.server_transmit = fake_server_transmit;
    for (int s = 0; s < NET_SLOTS; ++s) {
        server_player_slot& p = server_player_slots[s];
        std::snprintf(p.name, sizeof p.name, "DIVER%d", s);
        p.colour = uint8_t(s);
        p.ship_code = 1;
        p.id.store(uint32_t(101 + s));
        p.in_game.store(1);
    }
    frame_force_all.store(true);
}

void host_clear()
{
    server_state_reset();
    net_reliable_reset();
    net_transport_io = {};
}

// A new sample for every slot, as the receive thread stores them: every input byte differs from
// the previous frame's and the misc byte is set (the largest frame without records), or every
// slot keeps its input (mask bytes only).
void samples_store(uint32_t n, bool change)
{
    if (!change)
        return;
    for (int s = 0; s < NET_SLOTS; ++s) {
        uint8_t b[8];
        for (int j = 0; j < 7; ++j)
            b[j] = uint8_t(n * 7 + uint32_t(s) + uint32_t(j) * 3);
        b[6] &= 0x0f;  // buttons: the slot bits stay clear
        b[7] = 1;
        server_player_slots[s].input.store(slot_input_pack(b), std::memory_order_release);
    }
}

struct host_tick_result {
    double seconds_per_call = 0;
} host_tick_stats;

// range(0): 1 every sample changes each frame, 0 no input changes.
void BM_HostTick16(benchmark::State& state)
{
    const bool change = state.range(0) != 0;
    host_with_16_players();
    outbox_bytes = 0;
    uint32_t n = 0;
    samples_store(n, true);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        samples_store(++n, change);
        server_tick();
        benchmark::DoNotOptimize(outbox[NET_SLOTS - 1][2]);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double per_call = state.iterations() ? secs / double(state.iterations()) : 0;
    if (change)
        host_tick_stats.seconds_per_call = per_call;
    state.counters["share_of_frame"] = per_call / kFrameSeconds;
    state.counters["fanout_bytes_per_tick"] = state.iterations() ? double(outbox_bytes) / double(state.iterations()) : 0;
    state.counters["players_in_game"] = double(player_mask_build() == 0xffff ? NET_SLOTS : 0);
    host_clear();
}

// range(0) as above.
void BM_FrameBuild16(benchmark::State& state)
{
    const bool change = state.range(0) != 0;
    host_with_16_players();
    uint32_t n = 0, end = 0;
    samples_store(n, true);
    for (auto _ : state) {
        samples_store(++n, change);
        end = server_build_frame(NET_HEADER_BYTES);
        benchmark::DoNotOptimize(server_send_buffer[end - 1]);
    }
    state.counters["frame_bytes"] = double(end);
    state.counters["goal_ns"] = kGoalFrameNs;
    host_clear();
}

// Frames for 16 present slots made by the builder above, every sample changed; decoded in turn.
void BM_FrameDecode16(benchmark::State& state)
{
    constexpr int kFrames = 64;
    std::vector<std::vector<uint8_t>> frames;
    host_with_16_players();
    for (int i = 0; i < kFrames; ++i) {
        samples_store(uint32_t(i), true);
        const uint32_t end = server_build_frame(NET_HEADER_BYTES);
        frames.emplace_back(server_send_buffer + NET_HEADER_BYTES, server_send_buffer + end);
    }
    host_clear();
    client_state_reset();
    net_loss_count.store(0);
    std::fill(std::begin(frame_slot_present), std::end(frame_slot_present), uint8_t(1));
    input_ring_reset(0);
    const uint32_t refused0 = client_frames_refused.load();
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % kFrames];
        client_decode_frame(f.data(), uint32_t(f.size()));
        // The simulation's side: the frame's ticks are taken at once so that the ring never fills.
        input_frame_ring.pending_ticks.store(0, std::memory_order_relaxed);
        bytes += f.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["frame_bytes"] = double(frames[0].size());
    state.counters["goal_ns"] = kGoalFrameNs;
    state.counters["refused"] = double(client_frames_refused.load() - refused0);
    state.counters["lost"] = double(net_loss_count.load());
    client_state_reset();
    input_ring_reset(0);
    net_reliable_reset();
}

// ---------------------------------------------------------------------------------------------
// Own-input latency on loopback.

constexpr int kKeys = 300;        // samples measured
constexpr uint32_t kTickMs = 10;  // the send tick, ten times faster than the game's
// A key not carried after this many ticks counts as missed (its frame count stays far below the
// ring's 128 entries, by which it is computed).
constexpr uint32_t kKeyTimeoutTicks = 50;
constexpr int kSetupTimeoutMs = 10000;

// The key being measured: written by the tick thread, matched by the reader thread.
struct key_record {
    std::mutex m;
    bool active = false;
    input_record value{};
    uint32_t position = 0;  // the host's frame position at the sample: the first frame built after it
    std::chrono::steady_clock::time_point sampled;
    bool carried = false;
    uint32_t frames = 0;  // frames received after the sample, the carrying one included
    double ms = 0;        // from the sample to the reader finding the carrying frame
};

// Key k as an input sample: axes 0-2 hold k and a marker, so that no two keys (and no idle
// sample, all zero) are equal; buttons and misc stay 0 (no misc record, no slot bits).
input_record key_value(int k)
{
    input_record r{};
    r.axis[0] = int8_t(k & 0x7f);
    r.axis[1] = int8_t((k >> 7) & 0x7f);
    r.axis[2] = 0x55;
    return r;
}

bool same(const input_record& a, const input_record& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    size_t rank = size_t(std::max(1.0, std::ceil(p * double(v.size()))));
    return v[std::min(rank, v.size()) - 1];
}

struct latency_result {
    bool ran = false;
    double p50 = 0, p99 = 0, max = 0;
    int samples = 0, missed = 0;
} latency_stats[2];  // by range(0)

// A settings folder of this run and a port range of this process, away from the layer's default
// range and from the tests' (43000-50999); the folder is removed afterwards.
struct session_env {
    std::string config;
    session_env()
    {
        char dir[] = "/tmp/md_transport_bench_XXXXXX";
        if (mkdtemp(dir)) {
            config = dir;
            setenv("MURKDEPTH_CONFIG", dir, 1);
        }
        setenv("MURK_DP_LAN", "0", 1);  // nothing broadcasts outside the network lab
        if (!getenv("MURK_DP_PORTS")) {
            const int lo = 52000 + int(getpid() % 400) * 16;
            setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
        }
    }
    ~session_env()
    {
        std::error_code ec;
        if (!config.empty())
            std::filesystem::remove_all(config, ec);
    }
};

void BM_OwnInputLatency(benchmark::State& state)
{
    session_env env;
    game_flags = 0;
    std::strcpy(MyServerName, "bench");
    // No level assets and no simulation here: the world starts are accepted as they come.
    net_session_setup(0, 3, 0, "diver");
    net_session_timing.close_wait_ms = 20;
    dplay_startup_shutdown(1);
    if (!dplay_ready.load()) {
        state.SkipWithError("the DirectPlay-like layer did not start");
        dplay_startup_shutdown(2);
        return;
    }

    key_record key;
    std::vector<double> frames, ms;
    int missed = 0;
    std::atomic<bool> run{true};
    std::atomic<bool> ready{false};

    // The timer thread: samples local_input and runs the send tick every kTickMs. Once the
    // session is ready it issues the keys one after the other, each held until it was carried.
    // range(0) 0: the send tick runs the host step first, as on a host that plays. 1: the host
    // step runs on a timer of its own, and each key is sampled after a random part of a tick, so
    // that the host's frames fall at every phase of the client's ticks, as for a remote player.
    const bool own_timer = state.range(0) != 0;
    std::thread ticker([&] {
        std::minstd_rand rng(7);
        std::atomic<bool> host_run{true};
        std::thread host;
        int next_key = 1;
        uint32_t waited = 0;
        while (run.load(std::memory_order_acquire)) {
            bool issue = false;
            if (ready.load(std::memory_order_acquire)) {
                if (own_timer && !host.joinable()) {
                    // Read by the send tick on this thread only (and by an own-slot PLAYER_LEFT).
                    client_hooks.server_tick = nullptr;
                    host = std::thread([&host_run] {
                        while (host_run.load(std::memory_order_acquire)) {
                            server_tick();
                            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
                        }
                    });
                }
                std::lock_guard<std::mutex> g(key.m);
                if (key.active && !key.carried && ++waited > kKeyTimeoutTicks) {
                    ++missed;
                    key.active = false;
                }
                if (key.active && key.carried) {
                    frames.push_back(double(key.frames));
                    ms.push_back(key.ms);
                    key.active = false;
                }
                issue = !key.active && int(frames.size()) + missed < kKeys;
            }
            if (issue) {
                if (own_timer)
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kTickMs * 1000)));
                std::lock_guard<std::mutex> g(key.m);
                // The sample: frames from this position on are built after it (a frame being
                // built meanwhile counts, and cannot carry it).
                key.value = key_value(next_key++);
                key.position = frame_position.load(std::memory_order_acquire);
                key.sampled = std::chrono::steady_clock::now();
                key.carried = false;
                key.active = true;
                waited = 0;
                local_input = key.value;
            }
            client_send_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        }
        host_run.store(false, std::memory_order_release);
        if (host.joinable())
            host.join();
    });

    const auto stop_all = [&] {
        run.store(false, std::memory_order_release);
        if (ticker.joinable())
            ticker.join();
        net_session(2);
        dplay_startup_shutdown(2);
        net_session_hooks_clear();
        local_input = {};
    };

    net_timeouts.join_silence_ms = kSetupTimeoutMs;
    if (net_session(NET_SESSION_HOST_PLAY) != 1) {
        const std::string why = net_session_status();
        stop_all();
        state.SkipWithError(("host and play failed: " + why).c_str());
        return;
    }
    const int32_t own = net_own_slot;
    ready.store(true, std::memory_order_release);

    for (auto _ : state) {
        // The simulation's side: takes every tick as it comes and looks at each new frame once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint32_t last = INPUT_RING_SIZE;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(key.m);
                if (int(frames.size()) + missed >= kKeys)
                    break;
            }
            if (std::chrono::steady_clock::now() > end || net_loss_count.load() != 0)
                break;
            const input_frame* f = input_ring_take_tick();
            if (!f) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            const uint32_t index = uint32_t(f - input_frame_ring.frames);
            if (index == last)
                continue;
            last = index;
            std::lock_guard<std::mutex> g(key.m);
            if (key.active && !key.carried && same(f->records[own], key.value)) {
                key.carried = true;
                key.frames = (index + INPUT_RING_SIZE - key.position) % INPUT_RING_SIZE + 1;
                key.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - key.sampled).count();
            }
        }
    }
    const uint32_t loss = net_loss_count.load();
    const uint32_t bad = net_bad_messages.load();
    // The ticker stops before the results are read; the last key may be pending.
    run.store(false, std::memory_order_release);
    ticker.join();
    std::vector<double> f, m;
    {
        std::lock_guard<std::mutex> g(key.m);
        f = frames;
        m = ms;
    }
    stop_all();

    latency_result& r = latency_stats[own_timer ? 1 : 0];
    r.ran = true;
    r.samples = int(f.size());
    r.missed = missed;
    r.p50 = percentile(f, 0.50);
    r.p99 = percentile(f, 0.99);
    r.max = f.empty() ? 0 : *std::max_element(f.begin(), f.end());
    state.SetLabel(own_timer ? "host step on its own timer" : "host step in the send tick");
    state.counters["p50_frames"] = r.p50;
    state.counters["p99_frames"] = r.p99;
    state.counters["max_frames"] = r.max;
    state.counters["goal_p99_frames"] = kGoalP99Frames;
    state.counters["p50_ms"] = percentile(m, 0.50);
    state.counters["p99_ms"] = percentile(m, 0.99);
    state.counters["tick_ms"] = kTickMs;
    state.counters["samples"] = double(f.size());
    state.counters["missed"] = double(missed);
    state.counters["loss_count"] = double(loss);
    state.counters["bad_messages"] = double(bad);
}

BENCHMARK(BM_FrameBuild16)->ArgName("changed")->Arg(1)->Arg(0);
BENCHMARK(BM_FrameDecode16);
BENCHMARK(BM_HostTick16)->ArgName("changed")->Arg(1)->Arg(0)->UseRealTime();
// One run of kKeys keys; its time is the whole session's.
BENCHMARK(BM_OwnInputLatency)->ArgName("own_timer")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, double> times;
    if (!bench_run(argc, argv, times))
        return 1;
    if (host_tick_stats.seconds_per_call > 0)
        std::printf("host tick, 16 players, every sample changed / 100 ms frame: %.6f\n",
                    host_tick_stats.seconds_per_call / kFrameSeconds);
    for (int m = 0; m < 2; ++m) {
        const latency_result& r = latency_stats[m];
        if (r.ran)
            std::printf("own-input latency on loopback, %s: p50 %.0f, p99 %.0f frames (goal at most %.0f at p99: %s), "
                        "%d samples, %d missed\n",
                        m ? "host step on its own timer" : "host step in the send tick", r.p50, r.p99, kGoalP99Frames,
                        r.samples > 0 && r.missed == 0 && r.p99 <= kGoalP99Frames ? "met" : "not met", r.samples,
                        r.missed);
    }
    return 0;
}
