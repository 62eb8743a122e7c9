// Packer throughput on a snapshot-like buffer (mostly zeros), against memcpy of the same bytes;
// the scalar kernel runs alongside as the reference the vector kernels replace.
#include "ratio_reporter.h"
#include "pack/zeropack.h"

#include <cstring>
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
void BM_ZeroUnpack(benchmark::State& state) { unpack_run<ZeroKernel::Scalar, true>(state); }
void BM_ZeroUnpackScalar(benchmark::State& state) { unpack_run<ZeroKernel::Scalar, false>(state); }
BENCHMARK(BM_ZeroUnpack);
BENCHMARK(BM_ZeroUnpackScalar);

} // namespace

int main(int argc, char** argv)
{
    return bench_main(argc, argv, {{"BM_ZeroPack", "BM_Memcpy"},
                                   {"BM_ZeroUnpack", "BM_Memcpy"},
                                   {"BM_ZeroPackScalar", "BM_ZeroPack"},
                                   {"BM_ZeroUnpackScalar", "BM_ZeroUnpack"}});
}
