// A 640x480 software frame of fixed scenes of the demo pack's world (open water, terrain filling
// the view, a busy scene with models) in each pixel mode, and the busy scene with 200 effect
// particles and 20 glows in 1x1, and with four lamp beams over its terrain and models in 1x1,
// against a memset of the frame; and the busy scene as the 3-D board draws it through our Glide
// library (libglide2x.so's entries bound into glide_api, its textures loaded the way 3dfx mode
// loads them), the frame plus the buffer swap and clear the game does after it.
// Every figure is taken on a world started afresh and its scene built again (no figure sees what
// another scene added), and is printed with a hash of the frame it drew. Runs are repeated and
// interleaved at random; the summary gives medians of process CPU time (the span workers
// included) and of wall time, and each goal's ratio in both beside its reference.
#include <benchmark/benchmark.h>

#include "bench_data.h"

#include "engine/core/core.h"
#include "engine/glide/glide.h"
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
#include "engine/span/span_defer.h"
#include "platform/glide/glide2.h"
#include "pack/pack.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t PITCH = 1280;
std::vector<uint16_t> frame(PITCH / 2 * 480);

enum Scene { OPEN_WATER, TERRAIN, BUSY, EFFECTS, LAMPS };
struct Mode {
    uint8_t low, light;
};
constexpr Mode modes[3] = {{0, 0}, {1, 0}, {1, 1}};
const char* const mode_names[3] = {"1x1", "2x2", "2x1"};
const char* const scene_names[5] = {"open_water", "terrain", "busy", "busy_effects", "busy_lamps"};

std::vector<int32_t> all_objects;

view_target target;  // into `frame`

// Starts the demo pack's world afresh (level 1, as the front end's world) and sets the renderer up
// for it, so that a figure starts from the same world whatever ran before.
bool world_load()
{
    static bool pack_open = false;
    if (!pack_open) {
        bench_data_folder_default();
        if (pack_open_close(1) != 1)
            return false;
        pack_open = true;
    }
    glide_active = false;
    display_is_565 = true;
    game_flags = GAME_FLAG_FRONT_END;
    current_level = 1;
    if (world_start(nullptr) != 1)
        return false;
    // The renderer's set-up also places the default cameras; the scenes pose camera 0 after it.
    render_init_count = 0;
    if (render_init() != 1)
        return false;
    all_objects.assign(object_list, object_list + object_count);
    target.pixels = reinterpret_cast<uint8_t*>(frame.data());
    target.pitch = float(PITCH);
    cockpit_kind = -1;
    view_range_set(12);
    camera_mode = 0;
    return true;
}

uint32_t fnv1a(const void* data, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<const uint8_t*>(data)[i]) * 16777619u;
    return h;
}

// The hash of each figure's last frame, by benchmark name and arguments as the reports give them.
std::map<std::string, std::string> hashes;

std::string hash_text(uint32_t h)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", h);
    return b;
}

// 20 glows (one in four lit) and 200 particles in front of the camera: 60 flashes, 50 far and 10
// near bubbles, 80 sparks, spread over the view.
void effects_add(const float* camera)
{
    const float cx = camera[0], cy = camera[1], cz = camera[2];
    for (int k = 0; k < 20; ++k) {
        const int32_t index = OBJECT_CAPACITY - 1 - k;
        game_object& o = objects[index];
        std::memset(&o, 0, sizeof o);
        o.x = cx - 380.0f + 40.0f * float(k), o.y = cy - 100.0f + 10.0f * float(k % 7), o.z = cz + 450.0f;
        o.radius = 50.0f;
        o.pitch = o.yaw = 30.0f;
        o.class_code = 172;
        o.parent = -1;
        o.light_switch = k % 4 == 0;
        o.light_radius = 300.0f;
        object_list[object_count++] = index;
    }
    particle_count = 0;
    auto add = [&](float dx, float dy, float dz, float size, uint8_t kind) -> particle& {
        particle_list[particle_count] = particle_count;
        particle& q = particles[particle_count++];
        std::memset(&q, 0, sizeof q);
        q.x = cx + dx, q.y = cy + dy, q.z = cz + dz;
        q.size_a = q.size_b = size;
        q.kind = kind;
        return q;
    };
    for (int k = 0; k < 60; ++k) {
        particle& q = add(-300.0f + 10.0f * float(k), -80.0f + 3.0f * float(k % 50), 350.0f, 40.0f, 207);
        q.life = 63 - k % 64;
        const uint32_t block = uint32_t(k % 8);
        std::memcpy(&q.colour, &block, 4);
    }
    for (int k = 0; k < 50; ++k)
        add(-400.0f + 16.0f * float(k), -150.0f + 6.0f * float(k), 700.0f, 12.0f, 201);
    for (int k = 0; k < 10; ++k)
        add(-60.0f + 12.0f * float(k), -40.0f + 8.0f * float(k), 160.0f, 10.0f, 201);
    for (int k = 0; k < 80; ++k)
        add(-400.0f + 10.0f * float(k), 150.0f - 3.0f * float(k), 500.0f, 0.0f, 205).colour = 0xFFE0;
}

// Four lamps (as vehicles carry them) beside and above the camera, their beams reaching ahead and
// down over the ground and the models, two of them crossing.
void lamps_add(const float* camera)
{
    const float offsets[4][2] = {{-120.0f, -40.0f}, {120.0f, -40.0f}, {-60.0f, 60.0f}, {60.0f, 60.0f}};
    const float yaws[4] = {0.25f, -0.25f, -0.15f, 0.15f};
    for (int k = 0; k < 4; ++k) {
        const int32_t index = OBJECT_CAPACITY - 1 - k;
        game_object& o = objects[index];
        std::memset(&o, 0, sizeof o);
        o.x = camera[0] + offsets[k][0], o.y = camera[1] + offsets[k][1], o.z = camera[2] + 60.0f;
        o.pitch = -0.35f;
        o.yaw = yaws[k];
        o.radius = 1280.0f;
        o.class_code = 202;
        o.parent = -1;
        o.light_switch = 1;
        o.light_radius = 260.0f;
        object_list[object_count++] = index;
    }
}

void scene_set(Scene s, Mode m)
{
    target.low_res = m.low;
    target.light_mode = m.light;
    object_count = s == BUSY || s == EFFECTS || s == LAMPS ? int32_t(all_objects.size()) : 0;
    float pose[6] = {0.0f, 1900.0f, -2000.0f, 1.2f, 0.6f, 0.0f};  // looking up, away from the ground
    if (s == TERRAIN) {
        pose[1] = 1700.0f;
        pose[3] = -0.6f;  // looking down: the ground fills the view
    } else if (s == BUSY || s == EFFECTS || s == LAMPS) {
        for (int32_t i = 0; i < object_count; ++i) {
            const game_object& o = objects[object_list[i]];
            if (!o.render_mesh)
                continue;
            const float near_model[6] = {o.x, o.y + 120.0f, o.z - 500.0f, -0.1f, 0.0f, 0.0f};
            std::memcpy(pose, near_model, sizeof pose);
            break;
        }
    }
    std::memcpy(camera_record_pose(0), pose, sizeof pose);
    if (s == EFFECTS)
        effects_add(pose);
    if (s == LAMPS)
        lamps_add(pose);
}

// Span pixels that differ from the background, in the last frame.
double shaded_pixels(Mode m)
{
    const uint16_t bg = uint16_t(sw_frame.background_colour);
    const int step_x = m.low ? 2 : 1, step_y = m.low || m.light ? 2 : 1;
    double n = 0;
    for (int y = 0; y < 480; y += step_y)
        for (int x = 0; x < 640; x += step_x)
            n += frame[size_t(y) * (PITCH / 2) + size_t(x)] != bg;
    return n;
}

bool board_mode_set(bool board);

// Arguments: scene, pixel mode, span workers (-1: the default).
void BM_Frame(benchmark::State& state)
{
    const uint32_t default_workers = md::span::span_defer_workers();
    if (!board_mode_set(false) || !world_load()) {
        state.SkipWithError("the demo pack's world did not load");
        return;
    }
    const Scene s = Scene(state.range(0));
    const Mode m = modes[state.range(1)];
    const int64_t workers = state.range(2);
    if (workers >= 0)
        md::span::span_defer_set_workers(uint32_t(workers));
    scene_set(s, m);
    for (auto _ : state) {
        view_render_frame(target);
        benchmark::DoNotOptimize(frame.data());
    }
    md::span::span_defer_set_workers(default_workers);
    const double shaded = shaded_pixels(m);
    state.counters["shaded_px"] = shaded;
    state.counters["ns_per_shaded_px"] = benchmark::Counter(
        shaded > 0 ? shaded : 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    std::string label = std::string(scene_names[s]) + " " + mode_names[state.range(1)];
    if (workers >= 0)
        label += " workers=" + std::to_string(workers);
    const std::string hash = hash_text(fnv1a(frame.data(), frame.size() * 2));
    hashes["BM_Frame/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1)) + "/" +
           std::to_string(workers)] = hash;
    state.SetLabel(label + " hash=" + hash);
}

// Switches the renderer between software and 3dfx mode as the shell's toggle does: the board
// opened (or closed), the textures loaded again for the mode, the renderer set up again.
bool board_mode_set(bool board)
{
    static bool bound = false, on = false;
    if (!board && !bound)
        return true;
    if (board == on && bound)
        return true;
    if (!bound) {
#define MD_BIND(name) glide_api.name = &::name;
        MD_GLIDE_EXPORTS(MD_BIND)
#undef MD_BIND
        sw_hooks.glide_world = glide_render_world;
        bound = true;
    }
    if (board) {
        board_found = true;
        glide_active = true;
        glide_open_close(1);
        if (!glide_device_open)
            return false;
    } else {
        glide_open_close(2);
        glide_active = false;
    }
    on = board;
    if (effect_textures_load() != 1)
        return false;
    display_is_565 = true;
    render_init_count = 0;
    // render_init resets the view range; the scenes are measured at the world's range of 12.
    if (render_init() != 1)
        return false;
    view_range_set(12);
    return true;
}

// The busy scene through the board: view_render_frame with the Glide world frame, then the swap
// and the clear of the new back buffer.
void BM_BoardFrame(benchmark::State& state)
{
    if (!board_mode_set(false) || !world_load() || !board_mode_set(true)) {
        state.SkipWithError("the demo pack's world or the board did not load");
        return;
    }
    scene_set(BUSY, modes[0]);
    view_target board = target;
    board.glide = true;
    board.pixels = nullptr;
    FxU32 drawn = 0;
    for (auto _ : state) {
        glide_api.grResetTriStats();
        view_render_frame(board);
        glide_api.grTriStats(nullptr, &drawn);
        glide_api.grBufferSwap(1);
        glide_api.grBufferClear(background_colour, 0, 0xFFFF);
    }
    state.counters["triangles"] = double(drawn);
    state.counters["fps"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    // The last frame drawn is the front buffer now.
    std::vector<uint16_t> shown(640 * 480);
    glide_api.grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, 1280, shown.data());
    const std::string hash = hash_text(fnv1a(shown.data(), shown.size() * 2));
    hashes["BM_BoardFrame"] = hash;
    state.SetLabel("busy board hash=" + hash);
    board_mode_set(false);
}

void BM_Memset(benchmark::State& state)
{
    for (auto _ : state) {
        std::memset(frame.data(), state.iterations() & 0xFF, frame.size() * 2);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

void figures(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->MeasureProcessCPUTime();
}

BENCHMARK(BM_Frame)->ArgsProduct({{OPEN_WATER, TERRAIN, BUSY}, {0, 1, 2}, {-1}})->Apply(figures);
BENCHMARK(BM_Frame)->Args({EFFECTS, 0, -1})->Apply(figures);
BENCHMARK(BM_Frame)->Args({LAMPS, 0, -1})->Apply(figures);
// The busy 1x1 frame on the frame's own thread and with three span workers.
BENCHMARK(BM_Frame)->ArgsProduct({{BUSY}, {0}, {0, 3}})->Apply(figures);
BENCHMARK(BM_BoardFrame)->Apply(figures);
BENCHMARK(BM_Memset)->Apply(figures);

} // namespace

// Keeps the median CPU and wall time of each benchmark's repetitions (in its time unit).
struct figure {
    std::string label;
    double cpu = 0, wall = 0;
};

class median_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = {r.report_label, r.GetAdjustedCPUTime(), r.GetAdjustedRealTime()};
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, figure> medians;
};

namespace {

// "name [label]: cpu/wall" of a figure, its ratio to a reference in CPU and wall time, and the goal
// (judged on CPU time).
void goal_line(const std::map<std::string, figure>& m, const std::string& name, const std::string& ref,
               double goal, const char* what)
{
    const auto a = m.find(name), b = m.find(ref);
    if (a == m.end() || b == m.end() || b->second.cpu <= 0 || b->second.wall <= 0) {
        std::printf("%s: not measured\n", what);
        return;
    }
    const double cpu = a->second.cpu / b->second.cpu, wall = a->second.wall / b->second.wall;
    auto hash = [](const std::string& n) {
        const auto h = hashes.find(n);
        return h == hashes.end() ? std::string("-") : h->second;
    };
    std::printf("%s: %.1f us CPU / %.1f us wall (frame hash %s) against %.1f us CPU / %.1f us wall (frame hash %s): "
                "%.2fx CPU, %.2fx wall",
                what, a->second.cpu, a->second.wall, hash(name).c_str(), b->second.cpu, b->second.wall,
                hash(ref).c_str(), cpu, wall);
    if (goal > 0)
        std::printf("; goal at most %.2fx CPU: %s", goal, cpu <= goal ? "met" : "NOT MET");
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Repetitions of the figures interleaved at random, so that a change in the machine's load
    // falls on every figure alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    median_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    const auto& m = rep.medians;
    std::printf("software frames drawn with %u span workers by default (MURK_RENDER_THREADS sets the number)\n",
                md::span::span_defer_workers());
    const std::string memset_name = "BM_Memset";
    for (const auto& [name, f] : m)
        if (name.rfind("BM_Frame", 0) == 0)
            goal_line(m, name, memset_name, 0, (name + " / memset of the frame").c_str());
    goal_line(m, "BM_Frame/1/0/-1", memset_name, 70.0, "terrain 1x1 / memset of the frame");
    goal_line(m, "BM_Frame/2/0/-1", memset_name, 80.0, "busy 1x1 / memset of the frame");
    goal_line(m, "BM_BoardFrame", "BM_Frame/2/0/0", 2.0,
              "busy board frame / busy software frame on one thread");
    goal_line(m, "BM_Frame/2/0/3", "BM_Frame/2/0/0", 1.15,
              "busy 1x1 with 3 span workers / on one thread");
    return 0;
}
