// A 640x480 software frame of fixed scenes of the demo pack's world (open water, terrain filling
// the view, a busy scene with models) in each pixel mode, and the busy scene with 200 effect
// particles and 20 glows in 1x1, and with four lamp beams over its terrain and models in 1x1,
// against a memset of the frame; and the busy scene as the 3-D board draws it through our Glide
// library (libglide2x.so's entries bound into glide_api, its textures loaded the way 3dfx mode
// loads them), the frame plus the buffer swap and clear the game does after it.
// Prints the median frame time, the nanoseconds per shaded pixel and the ratio to the memset, and
// the board frame's frames per second and its ratio to the software frame of the same scene.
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

bool world_ready;
std::vector<int32_t> all_objects;
int32_t world_particle_count;

view_target target;  // into `frame`

bool world_load()
{
    if (world_ready)
        return true;
    bench_data_folder_default();
    if (pack_open_close(1) != 1)
        return false;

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
    world_particle_count = particle_count;
    target.pixels = reinterpret_cast<uint8_t*>(frame.data());
    target.pitch = float(PITCH);
    cockpit_kind = -1;
    view_range_set(12);
    camera_mode = 0;
    world_ready = true;
    return true;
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
    std::copy(all_objects.begin(), all_objects.end(), object_list);
    particle_count = world_particle_count;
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

void BM_Frame(benchmark::State& state)
{
    if (!world_load()) {
        state.SkipWithError("the demo pack's world did not load");
        return;
    }
    const Scene s = Scene(state.range(0));
    const Mode m = modes[state.range(1)];
    scene_set(s, m);
    for (auto _ : state) {
        view_render_frame(target);
        benchmark::DoNotOptimize(frame.data());
    }
    const double shaded = shaded_pixels(m);
    state.counters["shaded_px"] = shaded;
    state.counters["ns_per_shaded_px"] = benchmark::Counter(
        shaded > 0 ? shaded : 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(scene_names[s]) + " " + mode_names[state.range(1)]);
}

// Switches the renderer between software and 3dfx mode as the shell's toggle does: the board
// opened (or closed), the textures loaded again for the mode, the renderer set up again.
bool board_mode_set(bool board)
{
    static bool bound = false, on = false;
    if (board == on)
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
    if (!world_load() || !board_mode_set(true)) {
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
    state.SetLabel("busy board");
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

BENCHMARK(BM_Frame)->ArgsProduct({{OPEN_WATER, TERRAIN, BUSY}, {0, 1, 2}})->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Frame)->Args({EFFECTS, 0})->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Frame)->Args({LAMPS, 0})->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BoardFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memset)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

// Keeps the median of each benchmark's repetitions (in its time unit).
class median_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians.push_back({r.run_name.str() + " " + r.report_label, r.GetAdjustedRealTime()});
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<std::pair<std::string, double>> medians;
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    median_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    double memset_time = 0;
    for (const auto& [name, t] : rep.medians)
        if (name.rfind("BM_Memset", 0) == 0)
            memset_time = t;
    double soft_busy = 0, board_busy = 0;
    std::printf("software frames drawn with %u span workers (MURK_RENDER_THREADS sets the number)\n",
                md::span::span_defer_workers());
    for (const auto& [name, t] : rep.medians) {
        // Speed goals of the 1x1 frames: terrain and busy at most 50x and 45x a memset of the frame.
        const char* goal = name.rfind("BM_Frame/1/0/", 0) == 0 ? " (goal: at most 50x)"
                           : name.rfind("BM_Frame/2/0/", 0) == 0 ? " (goal: at most 45x)"
                                                                 : "";
        if (name.rfind("BM_Frame", 0) == 0 && memset_time > 0)
            std::printf("%s: median frame %.1f us, %.1fx a memset of the frame (%.1f us)%s\n", name.c_str(), t,
                        t / memset_time, memset_time, goal);
        if (name.rfind("BM_Frame/2/0/", 0) == 0)
            soft_busy = t;
        if (name.rfind("BM_BoardFrame", 0) == 0)
            board_busy = t;
    }
    if (board_busy > 0)
        std::printf("busy board frame: median %.1f us, %.0f frames per second\n", board_busy, 1e6 / board_busy);
    if (soft_busy > 0)
        std::printf("busy software frame (1x1): median %.1f us, %.0f frames per second\n", soft_busy, 1e6 / soft_busy);
    if (board_busy > 0 && soft_busy > 0)
        std::printf("BM_BoardFrame / BM_Frame busy 1x1: %.2fx\n", board_busy / soft_busy);
    return 0;
}
