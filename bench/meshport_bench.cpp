// meshport on a generated 100,000-triangle scene: 13 hull objects (8190 shared vertices, 96,200
// triangles) and one emitter object (3800 triangles), converted from memory.
#include "ratio_reporter.h"
#include "tools/meshport/meshport.h"
#include "tools/meshport/tds_writer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int hull_objects = 13;
// A grid 21 wide and 30 deep; 13 objects of 630 give the 8190 shared vertices, and every index
// fits the faces' uint16_t.
constexpr uint32_t hull_object_vertices = 630;
constexpr uint32_t hull_object_triangles = 7400;
constexpr uint32_t emitter_triangles = 3800;
// A double, so that the per-triangle division in main keeps its fraction.
constexpr double scene_triangles = double(hull_objects * hull_object_triangles + emitter_triangles);
static_assert(hull_objects * hull_object_triangles + emitter_triangles == 100000);

// Vertices on a paraboloid, so any three distinct ones make a triangle of non-zero area.
std::vector<uint8_t> big_scene()
{
    tds_scene s;
    for (int m = 0; m < hull_objects; ++m) {
        tds_object o;
        o.name = "khull" + std::to_string(m);
        for (uint32_t i = 0; i < hull_object_vertices; ++i) {
            // x runs from -10 to 10 and y from -15 to 14. The height is taken from x before the
            // shift by 30 * m, so all hulls have the same shape and stand side by side without
            // overlapping.
            float x = float(i % 21) - 10.0f, y = float(i / 21) - 15.0f;
            o.vertices.push_back({x + 30.0f * float(m), y, x * x + y * y});
        }
        for (uint32_t t = 0; t < hull_object_triangles; ++t) {
            // Each pass k over the 630 vertices widens the triangle, so passes don't repeat faces.
            // The last one, t = 7399, has k = 11 and a = 469, giving vertices 469, 481 and 493.
            // The offsets stay far below 630, so the modulo never makes two corners equal.
            uint32_t a = t % hull_object_vertices, k = t / hull_object_vertices;
            o.faces.push_back({uint16_t(a), uint16_t((a + 1 + k) % hull_object_vertices),
                               uint16_t((a + 2 + 2 * k) % hull_object_vertices)});
        }
        s.objects.push_back(std::move(o));
    }
    tds_object f;
    f.name = "fwake";
    // A strip: n triangles need n + 2 vertices, each face sharing two with the next.
    for (uint32_t i = 0; i < emitter_triangles + 2; ++i)
        f.vertices.push_back({float(i), float(i % 3), float(i % 5)});
    for (uint32_t t = 0; t < emitter_triangles; ++t)
        f.faces.push_back({uint16_t(t), uint16_t(t + 1), uint16_t(t + 2)});
    s.objects.push_back(std::move(f));
    return tds_write_scene(s);
}

const std::vector<uint8_t>& scene()
{
    static const std::vector<uint8_t> bytes = big_scene();
    return bytes;
}

mesh_geometry& geometry()
{
    // Both benchmarks read into this one object, so it holds the result of the latest read.
    static std::unique_ptr<mesh_geometry> g(new mesh_geometry);
    return *g;
}

bool read_scene(std::string& err)
{
    const std::vector<uint8_t>& tds = scene();
    // The cast is needed because fmemopen takes a non-const pointer; mode "rb" only reads the
    // bytes. If the open fails, err stays as the caller passed it.
    FILE* in = fmemopen(const_cast<uint8_t*>(tds.data()), tds.size(), "rb");
    if (!in)
        return false;
    bool ok = read_3ds(in, geometry(), nullptr, err);
    std::fclose(in);
    return ok;
}

void BM_MeshportRead(benchmark::State& state)
{
    std::string err;
    for (auto _ : state)
        if (!read_scene(err)) {
            state.SkipWithError(err.c_str());
            break;
        }
    const mesh_geometry& g = geometry();
    uint32_t total = g.emitter_triangle_count;
    // hull_mesh_index is the last hull's index, not a count, hence <=.
    for (int32_t m = 0; m <= g.hull_mesh_index; ++m)
        total += g.hull_triangle_count[m];
    if (total != uint32_t(scene_triangles))
        state.SkipWithError("the scene did not read whole");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(scene_triangles));
}
BENCHMARK(BM_MeshportRead)->Unit(benchmark::kMillisecond);

// The time includes reading the scene again in each iteration; subtract BM_MeshportRead to
// estimate build_frm alone.
void BM_MeshportConvert(benchmark::State& state)
{
    std::string err;
    std::vector<uint8_t> frm;
    for (auto _ : state) {
        if (!read_scene(err)) {
            state.SkipWithError(err.c_str());
            break;
        }
        benchmark::DoNotOptimize(build_frm(geometry(), frm));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(scene_triangles));
}
BENCHMARK(BM_MeshportConvert)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, double> times;
    if (!bench_run(argc, argv, times))
        return 1;
    // Times are in milliseconds per 100,000-triangle scene.
    for (const char* name : {"BM_MeshportRead", "BM_MeshportConvert"}) {
        auto it = times.find(name);
        // A benchmark with no recorded time is left out. Milliseconds times 1e6 are nanoseconds: 5
        // ms per scene prints as 50.0 ns.
        if (it != times.end())
            std::printf("%s: %.1f ns per triangle\n", name, it->second * 1e6 / scene_triangles);
    }
    return 0;
}
