// Packer throughput on a snapshot-like buffer (mostly zeros), against memcpy of the same bytes;
// the scalar kernel runs alongside as the reference the vector kernels replace. The unpack goal
// is paired: each round copies the image with memcpy, then unpacks it, in the same loop, each
// timed apart in thread CPU time and wall time; a repetition's ratio is its unpack time over its
// memcpy time, and the goal is met only when the highest repetition is inside it.
#include "ratio_reporter.h"
#include "pack/zeropack.h"

#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr size_t SNAPSHOT = 262144;

std::vector<uint8_t> snapshot_like()
{
    std::mt19937 rng(1);
    std::vector<uint8_t> v(SNAPSHOT);
    for (auto& b : v)
        b = (rng() % 5 == 0) ? uint8_t(rng() | 1) : 0;
    return v;
}

void BM_Memcpy(benchmark::State& state)
{
    auto src = snapshot_like();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SNAPSHOT));
}
BENCHMARK(BM_Memcpy);

// The kernel zero_pack picks here (pack/zeropack.cpp prefers the widest one available).
const char* best_kernel_name()
{
    if (zero_kernel_available(ZeroKernel::Avx512))
        return "avx512";
    return zero_kernel_available(ZeroKernel::Avx2) ? "avx2" : "scalar";
}

template <ZeroKernel K, bool Best>
void pack_run(benchmark::State& state)
{
    auto src = snapshot_like();
    std::vector<uint8_t> buf(zero_pack_bound(src.size()));
    for (auto _ : state) {
        std::memcpy(buf.data(), src.data(), src.size());
        benchmark::DoNotOptimize(Best ? zero_pack(buf.data(), src.size(), buf.size())
                                          : zero_pack_using(K, buf.data(), src.size(), buf.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SNAPSHOT));
    if (Best)
        state.SetLabel(best_kernel_name());
}
// The kernel zero_pack picks on this machine, and the scalar reference.
void BM_ZeroPack(benchmark::State& state) { pack_run<ZeroKernel::Scalar, true>(state); }
void BM_ZeroPackScalar(benchmark::State& state) { pack_run<ZeroKernel::Scalar, false>(state); }
BENCHMARK(BM_ZeroPack);
BENCHMARK(BM_ZeroPackScalar);

template <ZeroKernel K, bool Best>
void unpack_run(benchmark::State& state)
{
    auto src = snapshot_like();
    std::vector<uint8_t> packed(zero_pack_bound(src.size()));
    std::memcpy(packed.data(), src.data(), src.size());
    size_t n = size_t(zero_pack(packed.data(), src.size(), packed.size()));
    std::vector<uint8_t> buf(SNAPSHOT + 8);
    for (auto _ : state) {
        std::memcpy(buf.data(), packed.data(), n);
        benchmark::DoNotOptimize(Best ? zero_unpack(buf.data(), n, buf.size())
                                          : zero_unpack_using(K, buf.data(), n, buf.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SNAPSHOT));
}
// Thread CPU time and wall time in microseconds.
struct clock_pair {
    double cpu, wall;
};
clock_pair now()
{
    timespec c{}, w{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
    clock_gettime(CLOCK_MONOTONIC, &w);
    return {double(c.tv_sec) * 1e6 + double(c.tv_nsec) * 1e-3, double(w.tv_sec) * 1e6 + double(w.tv_nsec) * 1e-3};
}

// One round: 4 turns of 32 copies of the image with memcpy timed as one (so the clock reads are
// a small part of the reference), then one unpack of its packed form timed alone (restoring the
// packed bytes in place is not timed). Both work in cache-hot buffers: the copy between two
// image-sized buffers, the unpack from the packed bytes just restored into the image-sized buffer.
void BM_ZeroUnpackPaired(benchmark::State& state)
{
    constexpr int TURNS = 4, COPIES = 32;
    const auto image = snapshot_like();
    std::vector<uint8_t> copy(image.size());
    std::vector<uint8_t> packed(zero_pack_bound(image.size()));
    std::memcpy(packed.data(), image.data(), image.size());
    const size_t n = size_t(zero_pack(packed.data(), image.size(), packed.size()));
    std::vector<uint8_t> buf(SNAPSHOT + 8);
    double copy_cpu = 0, copy_wall = 0, unpack_cpu = 0, unpack_wall = 0;
    int64_t produced = 0;
    bool differ = false;
    for (auto _ : state) {
        for (int t = 0; t < TURNS; ++t) {
            const clock_pair c0 = now();
            for (int k = 0; k < COPIES; ++k) {
                std::memcpy(copy.data(), image.data(), image.size());
                benchmark::DoNotOptimize(copy.data());
                benchmark::ClobberMemory();
            }
            const clock_pair c1 = now();
            copy_cpu += c1.cpu - c0.cpu, copy_wall += c1.wall - c0.wall;
            std::memcpy(buf.data(), packed.data(), n);
            const clock_pair u0 = now();
            produced = zero_unpack(buf.data(), n, buf.size());
            benchmark::ClobberMemory();
            const clock_pair u1 = now();
            unpack_cpu += u1.cpu - u0.cpu, unpack_wall += u1.wall - u0.wall;
        }
        differ |= produced < int64_t(image.size()) || std::memcmp(buf.data(), image.data(), image.size()) != 0;
    }
    const double unpacks = double(state.iterations()) * TURNS, copies = unpacks * COPIES;
    state.counters["cpu_us"] = unpack_cpu / unpacks;
    state.counters["wall_us"] = unpack_wall / unpacks;
    state.counters["ref_cpu_us"] = copy_cpu / copies;
    state.counters["ref_wall_us"] = copy_wall / copies;
    state.counters["cpu_x"] = copy_cpu > 0 ? (unpack_cpu / unpacks) / (copy_cpu / copies) : 0.0;
    state.counters["wall_x"] = copy_wall > 0 ? (unpack_wall / unpacks) / (copy_wall / copies) : 0.0;
    state.counters["image_bytes"] = double(image.size());
    state.counters["unpacked_bytes"] = double(produced);
    state.counters["packed_bytes"] = double(n);
    state.counters["wrong"] = differ ? 1.0 : 0.0;
    state.SetLabel(best_kernel_name());
}
BENCHMARK(BM_ZeroUnpackPaired)->Unit(benchmark::kMicrosecond)->Repetitions(15)->Iterations(200);

void BM_ZeroUnpack(benchmark::State& state) { unpack_run<ZeroKernel::Scalar, true>(state); }
void BM_ZeroUnpackScalar(benchmark::State& state) { unpack_run<ZeroKernel::Scalar, false>(state); }
BENCHMARK(BM_ZeroUnpack);
BENCHMARK(BM_ZeroUnpackScalar);

// The paired unpack figure: its median over the repetitions with [lowest, highest], CPU and wall;
// met only when the highest repetition is inside the goal.
void unpack_goal_line(const std::map<std::string, repetition_set>& reps, double goal)
{
    const auto r = reps.find("BM_ZeroUnpackPaired");
    if (r == reps.end() || r->second.counters.count("cpu_x") == 0) {
        std::printf("zero unpack / memcpy of the image, paired: not measured\n");
        return;
    }
    const auto& k = r->second.counters;
    const spread cpu = spread_of(k.at("cpu_x")), wall = spread_of(k.at("wall_x")), us = spread_of(k.at("cpu_us")),
                 ref = spread_of(k.at("ref_cpu_us"));
    bool wrong = false;
    for (double w : k.at("wrong"))
        wrong |= w != 0;
    std::printf("zero unpack / memcpy of the image, paired (%.0f bytes from %.0f packed, against a memcpy of %.0f "
                "bytes%s): %.1f us CPU against %.2f us CPU: %.2fx CPU [%.2f, %.2f], %.2fx wall [%.2f, %.2f] "
                "(median [lowest, highest] of %zu repetitions); goal at most %.0fx CPU: %s\n",
                k.at("unpacked_bytes").front(), k.at("packed_bytes").front(), k.at("image_bytes").front(),
                wrong ? ", unpacked image WRONG" : "", us.median, ref.median, cpu.median, cpu.low, cpu.high,
                wall.median, wall.low, wall.high, k.at("cpu_x").size(), goal,
                cpu.high <= goal && !wrong ? "MET" : "NOT MET");
}

} // namespace

int main(int argc, char** argv)
{
    ratio_reporter rep;
    if (!bench_run(argc, argv, rep))
        return 1;
    const std::pair<const char*, const char*> ratios[] = {{"BM_ZeroPack", "BM_Memcpy"},
                                                           {"BM_ZeroUnpack", "BM_Memcpy"},
                                                           {"BM_ZeroPackScalar", "BM_ZeroPack"},
                                                           {"BM_ZeroUnpackScalar", "BM_ZeroUnpack"}};
    for (const auto& [a, b] : ratios) {
        auto ia = rep.times.find(a), ib = rep.times.find(b);
        if (ia != rep.times.end() && ib != rep.times.end() && ib->second > 0)
            std::printf("%s / %s (separate runs): %.2fx\n", a, b, ia->second / ib->second);
    }
    unpack_goal_line(rep.repetitions, 43.0);
    return 0;
}
