// A 640x480 software frame of fixed scenes of the demo pack's world (open water, terrain filling
// the view, a busy scene with models) in each pixel mode, and the busy scene with 200 effect
// particles and 20 glows in 1x1, and with four lamp beams over its terrain and models in 1x1,
// against a memset of the frame; and the busy scene as the 3-D board draws it through our Glide
// library (libglide2x.so's entries bound into glide_api, its textures loaded the way 3dfx mode
// loads them), the frame plus the buffer swap and clear the game does after it.
// Every figure is taken on a world started afresh and its scene built again (no figure sees what
// another scene added), and every frame it draws is hashed (the figure reports when they differ).
// Each frame is paired with its references in the same loop, each timed apart in process CPU time
// and wall time: a memset of the frame (cache-hot, the reference of
// the goals) and a memset of the frame's size through 64 MiB of memory (never cache-hot, so it
// feels the machine's load as the frame does; shown beside it). Repetitions are
// interleaved at random; the summary gives each ratio's median and its spread (lowest and
// highest repetition), and a goal is met only when the highest repetition is inside it.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "ratio_reporter.h"

#include "core/core.h"
#include "engine/glide/glide.h"
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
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

// ---- Pairing. Process CPU time and wall time in microseconds.
struct stamp {
    double cpu, wall;
};
stamp now()
{
    timespec c, w;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c);
    clock_gettime(CLOCK_MONOTONIC, &w);
    return {double(c.tv_sec) * 1e6 + double(c.tv_nsec) * 1e-3, double(w.tv_sec) * 1e6 + double(w.tv_nsec) * 1e-3};
}

// The reference: the frame's bytes written through 64 MiB, each time at the next place.
constexpr size_t FAR_BYTES = size_t(64) << 20;
std::vector<uint8_t> far_memory(FAR_BYTES, 1);
size_t far_offset = 0;
void memset_through_memory(int value)
{
    const size_t n = frame.size() * 2;
    if (far_offset + n > FAR_BYTES)
        far_offset = 0;
    std::memset(far_memory.data() + far_offset, value, n);
    benchmark::DoNotOptimize(far_memory.data() + far_offset);
    benchmark::ClobberMemory();
    far_offset += (n + 4095) & ~size_t(4095);
}

// A memset of the frame itself (cache-hot).
std::vector<uint16_t> hot_frame(PITCH / 2 * 480);
void memset_hot(int value)
{
    std::memset(hot_frame.data(), value, hot_frame.size() * 2);
    benchmark::DoNotOptimize(hot_frame.data());
    benchmark::ClobberMemory();
}

// One figure's times and its references', summed over the iterations, and the frames' hashes.
struct paired {
    double cpu = 0, wall = 0, ref_cpu = 0, ref_wall = 0, far_cpu = 0, far_wall = 0;
    uint32_t first_hash = 0;
    int64_t frames = 0;
    bool hashes_differ = false;
    // Times `draw` then the reference, and hashes the frame `frame_of` gives (untimed).
    template <class Draw, class Frame> void step(Draw draw, Frame frame_of)
    {
        const stamp a = now();
        draw();
        const stamp frame_end = now();
        cpu += frame_end.cpu - a.cpu, wall += frame_end.wall - a.wall;
        memset_hot(int(frames & 0xFF));  // brings the buffer back into the cache, untimed
        const stamp b = now();
        memset_hot(int((frames + 1) & 0xFF));
        const stamp c = now();
        memset_through_memory(int(frames & 0xFF));
        const stamp d = now();
        ref_cpu += c.cpu - b.cpu, ref_wall += c.wall - b.wall;
        far_cpu += d.cpu - c.cpu, far_wall += d.wall - c.wall;
        const uint32_t h = frame_of();
        if (frames++ == 0)
            first_hash = h;
        else
            hashes_differ |= h != first_hash;
    }
    // The counters the summary reads: the figure and the reference per frame, and their ratios.
    void report(benchmark::State& state) const
    {
        const double n = frames > 0 ? double(frames) : 1.0;
        state.counters["cpu_us"] = cpu / n;
        state.counters["wall_us"] = wall / n;
        state.counters["ref_cpu_us"] = ref_cpu / n;
        state.counters["ref_wall_us"] = ref_wall / n;
        state.counters["cpu_x"] = ref_cpu > 0 ? cpu / ref_cpu : 0.0;
        state.counters["wall_x"] = ref_wall > 0 ? wall / ref_wall : 0.0;
        state.counters["far_cpu_us"] = far_cpu / n;
        state.counters["far_cpu_x"] = far_cpu > 0 ? cpu / far_cpu : 0.0;
        state.counters["far_wall_x"] = far_wall > 0 ? wall / far_wall : 0.0;
        state.counters["hashes_differ"] = hashes_differ ? 1.0 : 0.0;
    }
};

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

// Arguments: scene, pixel mode.
void BM_Frame(benchmark::State& state)
{
    if (!board_mode_set(false) || !world_load()) {
        state.SkipWithError("the demo pack's world did not load");
        return;
    }
    const Scene s = Scene(state.range(0));
    const Mode m = modes[state.range(1)];
    scene_set(s, m);
    // Rows and columns a low-resolution mode does not draw are cleared, so the hash does not
    // depend on what the figure before left there.
    std::fill(frame.begin(), frame.end(), uint16_t(0));
    paired pair;
    for (auto _ : state) {
        pair.step([] { view_render_frame(target); benchmark::DoNotOptimize(frame.data()); },
                  [] { return fnv1a(frame.data(), frame.size() * 2); });
    }
    pair.report(state);
    const double shaded = shaded_pixels(m);
    state.counters["shaded_px"] = shaded;
    state.counters["ns_per_shaded_px"] = benchmark::Counter(
        shaded > 0 ? shaded : 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    std::string label = std::string(scene_names[s]) + " " + mode_names[state.range(1)];
    const std::string hash = hash_text(fnv1a(frame.data(), frame.size() * 2));
    hashes["BM_Frame/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1))] = hash;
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
    paired pair;
    std::vector<uint16_t> shown(640 * 480);
    auto shown_hash = [&] {
        // The frame drawn is the front buffer after the swap.
        glide_api.grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, 1280, shown.data());
        return fnv1a(shown.data(), shown.size() * 2);
    };
    for (auto _ : state) {
        pair.step(
            [&] {
                glide_api.grResetTriStats();
                view_render_frame(board);
                glide_api.grTriStats(nullptr, &drawn);
                glide_api.grBufferSwap(1);
                glide_api.grBufferClear(background_colour, 0, 0xFFFF);
            },
            shown_hash);
    }
    pair.report(state);
    state.counters["triangles"] = double(drawn);
    const std::string hash = hash_text(shown_hash());
    hashes["BM_BoardFrame"] = hash;
    state.SetLabel("busy board hash=" + hash);
    board_mode_set(false);
}

// The busy board frame and the busy software frame on one thread, paired: each iteration draws
// one of each, in turns, switching the renderer between them untimed as the shell's toggle does
// and timing the second frame after each switch.
// Counters: each frame's CPU and wall time and the board's as a multiple of the software's.
void BM_BoardAgainstSoft(benchmark::State& state)
{
    if (!board_mode_set(false) || !world_load()) {
        state.SkipWithError("the demo pack's world did not load");
        return;
    }
    std::fill(frame.begin(), frame.end(), uint16_t(0));
    view_target board = target;
    board.glide = true;
    board.pixels = nullptr;
    std::vector<uint16_t> shown(640 * 480);
    double soft_cpu = 0, soft_wall = 0, board_cpu = 0, board_wall = 0;
    uint32_t soft_hash = 0, board_hash = 0;
    bool differ = false, failed = false;
    int64_t turn = 0;
    auto draw = [&](bool on_board) {
        if (!board_mode_set(on_board)) {
            failed = true;
            return;
        }
        scene_set(BUSY, modes[0]);
        auto one_frame = [&] {
            if (on_board) {
                view_render_frame(board);
                glide_api.grBufferSwap(1);
                glide_api.grBufferClear(background_colour, 0, 0xFFFF);
            } else {
                view_render_frame(target);
                benchmark::DoNotOptimize(frame.data());
            }
        };
        // The first frame after the switch meets cold caches; the second is the one timed.
        one_frame();
        const stamp a = now();
        one_frame();
        const stamp b = now();
        (on_board ? board_cpu : soft_cpu) += b.cpu - a.cpu;
        (on_board ? board_wall : soft_wall) += b.wall - a.wall;
        uint32_t h;
        if (on_board) {
            glide_api.grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, 1280, shown.data());
            h = fnv1a(shown.data(), shown.size() * 2);
        } else {
            h = fnv1a(frame.data(), frame.size() * 2);
        }
        uint32_t& first = on_board ? board_hash : soft_hash;
        if (turn < 2)
            first = h;
        else
            differ |= h != first;
    };
    for (auto _ : state) {
        const bool board_first = (turn & 1) != 0;
        draw(board_first);
        draw(!board_first);
        turn += 2;
    }
    board_mode_set(false);
    if (failed) {
        state.SkipWithError("the board did not open");
        return;
    }
    const double n = double(turn / 2 > 0 ? turn / 2 : 1);
    state.counters["cpu_us"] = board_cpu / n;
    state.counters["wall_us"] = board_wall / n;
    state.counters["ref_cpu_us"] = soft_cpu / n;
    state.counters["ref_wall_us"] = soft_wall / n;
    state.counters["cpu_x"] = soft_cpu > 0 ? board_cpu / soft_cpu : 0.0;
    state.counters["wall_x"] = soft_wall > 0 ? board_wall / soft_wall : 0.0;
    state.counters["hashes_differ"] = differ ? 1.0 : 0.0;
    hashes["BM_BoardAgainstSoft"] = hash_text(board_hash) + " against " + hash_text(soft_hash);
    state.SetLabel("busy board against busy software on one thread");
}

void figures(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMicrosecond)->Repetitions(5)->MeasureProcessCPUTime();
}

BENCHMARK(BM_Frame)->ArgsProduct({{OPEN_WATER, TERRAIN, BUSY}, {0, 1, 2}})->Apply(figures);
BENCHMARK(BM_Frame)->Args({EFFECTS, 0})->Apply(figures);
BENCHMARK(BM_Frame)->Args({LAMPS, 0})->Apply(figures);
BENCHMARK(BM_BoardFrame)->Apply(figures);
BENCHMARK(BM_BoardAgainstSoft)->Apply(figures);

} // namespace

// Keeps every repetition's paired counters by figure, and shows only the aggregates.
struct figure {
    std::string label;
    std::vector<double> cpu_us, ref_cpu_us, wall_us, cpu_x, wall_x, far_cpu_us, far_cpu_x, far_wall_x;
    bool hashes_differ = false;
};

class paired_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate) {
                shown.push_back(r);
                continue;
            }
            if (r.error_occurred || r.iterations == 0)
                continue;
            figure& f = figures[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
            f.label = r.report_label;
            auto at = [&](const char* k) {
                const auto c = r.counters.find(k);
                return c == r.counters.end() ? 0.0 : double(c->second);
            };
            f.cpu_us.push_back(at("cpu_us"));
            f.ref_cpu_us.push_back(at("ref_cpu_us"));
            f.wall_us.push_back(at("wall_us"));
            f.cpu_x.push_back(at("cpu_x"));
            f.wall_x.push_back(at("wall_x"));
            f.far_cpu_us.push_back(at("far_cpu_us"));
            f.far_cpu_x.push_back(at("far_cpu_x"));
            f.far_wall_x.push_back(at("far_wall_x"));
            f.hashes_differ |= at("hashes_differ") != 0.0;
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, figure> figures;
};

namespace {

std::string hash_of(const std::string& n)
{
    const auto h = hashes.find(n);
    return h == hashes.end() ? std::string("-") : h->second;
}

// "what: figure x memset (CPU median [low, high]), wall ...; goal" for one figure against its
// paired reference; met only when the highest repetition is inside the goal.
void goal_line(const std::map<std::string, figure>& m, const std::string& name, double goal, const char* what)
{
    const auto a = m.find(name);
    if (a == m.end() || a->second.cpu_x.empty()) {
        std::printf("%s: not measured\n", what);
        return;
    }
    const figure& f = a->second;
    const spread cpu = spread_of(f.cpu_x), wall = spread_of(f.wall_x), us = spread_of(f.cpu_us),
                 ref = spread_of(f.ref_cpu_us), far = spread_of(f.far_cpu_us), far_cpu = spread_of(f.far_cpu_x),
                 far_wall = spread_of(f.far_wall_x);
    std::printf("%s: %.1f us CPU per frame (frame hash %s%s); against its memset of the frame (%.1f us CPU): "
                "%.2fx CPU [%.2f, %.2f], %.2fx wall [%.2f, %.2f]; against its memset through memory (%.1f us CPU): "
                "%.2fx CPU [%.2f, %.2f], %.2fx wall [%.2f, %.2f]",
                what, us.median, hash_of(name).c_str(), f.hashes_differ ? ", frames DIFFER" : "", ref.median,
                cpu.median, cpu.low, cpu.high, wall.median, wall.low, wall.high, far.median, far_cpu.median,
                far_cpu.low, far_cpu.high, far_wall.median, far_wall.low, far_wall.high);
    if (goal > 0)
        std::printf("; goal at most %.2fx CPU: %s", goal, cpu.high <= goal ? "MET" : "NOT MET");
    std::printf("\n");
}

// Two figures against each other through their paired references: the median of a's ratio over
// the median of b's, and the spread from the least to the most favourable pairing of
// repetitions.
void ratio_line(const std::map<std::string, figure>& m, const std::string& a_name, const std::string& b_name,
                double goal, const char* what)
{
    const auto a = m.find(a_name), b = m.find(b_name);
    if (a == m.end() || b == m.end() || a->second.cpu_x.empty() || b->second.cpu_x.empty()) {
        std::printf("%s: not measured\n", what);
        return;
    }
    const spread ac = spread_of(a->second.cpu_x), bc = spread_of(b->second.cpu_x);
    const spread aw = spread_of(a->second.wall_x), bw = spread_of(b->second.wall_x);
    if (bc.low <= 0 || bw.low <= 0) {
        std::printf("%s: not measured\n", what);
        return;
    }
    const double high = ac.high / bc.low;
    std::printf("%s (frame hashes %s, %s): %.2fx CPU [%.2f, %.2f], %.2fx wall [%.2f, %.2f]", what,
                hash_of(a_name).c_str(), hash_of(b_name).c_str(), ac.median / bc.median, ac.low / bc.high, high,
                aw.median / bw.median, aw.low / bw.high, aw.high / bw.low);
    if (goal > 0)
        std::printf("; goal at most %.2fx CPU: %s", goal, high <= goal ? "MET" : "NOT MET");
    std::printf("\n");
}

// The paired board-against-software figure: the board frame's CPU time as a multiple of the
// software frame's, drawn in turns in one loop; met only when the highest repetition is inside.
void board_line(const std::map<std::string, figure>& m, double goal)
{
    const auto a = m.find("BM_BoardAgainstSoft");
    if (a == m.end() || a->second.cpu_x.empty()) {
        std::printf("busy board frame / busy software frame on one thread, paired: not measured\n");
        return;
    }
    const figure& f = a->second;
    const spread cpu = spread_of(f.cpu_x), wall = spread_of(f.wall_x), us = spread_of(f.cpu_us),
                 ref = spread_of(f.ref_cpu_us);
    std::printf("busy board frame / busy software frame on one thread, paired (frame hashes %s%s): %.1f us CPU "
                "against %.1f us CPU: %.2fx CPU [%.2f, %.2f], %.2fx wall [%.2f, %.2f]; goal at most %.2fx CPU: %s\n",
                hash_of("BM_BoardAgainstSoft").c_str(), f.hashes_differ ? ", frames DIFFER" : "", us.median,
                ref.median, cpu.median, cpu.low, cpu.high, wall.median, wall.low, wall.high, goal,
                cpu.high <= goal ? "MET" : "NOT MET");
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
    paired_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    const auto& m = rep.figures;
    std::printf("ratios are medians with [lowest, highest] repetition\n");
    for (const auto& [name, f] : m)
        if (name != "BM_BoardAgainstSoft")  // paired with the software frame, not a memset: board_line
            goal_line(m, name, 0, (name + " [" + f.label + "] / memset").c_str());
    goal_line(m, "BM_Frame/1/0", 70.0, "terrain 1x1 / memset of the frame");
    goal_line(m, "BM_Frame/2/0", 80.0, "busy 1x1 / memset of the frame");
    board_line(m, 1.5);
    ratio_line(m, "BM_BoardFrame", "BM_Frame/2/0", 0, "busy board frame / busy software frame on one thread, through their memsets");
    return 0;
}
