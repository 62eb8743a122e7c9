// The script host: OrvexEvalString calls of a small arithmetic expression from a host thread
// against Guile's own scm_c_eval_string of the same expression on a Guile thread, and a 1 MB file
// read whole through a Scheme port from the container against the same read through a Scheme
// port on the host's file and through plain read() calls. The ratios are taken from the medians
// when the runs are repeated.
#include "ratio_reporter.h"

#include "scriptlib/orvex.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Guile's C interface for the reference (the benchmark is built without Guile's include path; the
// library's static archive brings libguile to the link). SCM is a pointer-sized handle.
extern "C" {
struct scm_unused_struct;
void* scm_with_guile(void* (*func)(void*), void* data);
scm_unused_struct* scm_c_eval_string(const char* expr);
int32_t scm_to_int32(scm_unused_struct* x);
}

namespace {

constexpr int kSize = 1 << 20;
std::string g_dir, g_native;
std::string g_container_expr, g_native_expr;

intptr_t eval(const std::string& expr, int* kind)
{
    return OrvexEvalString(expr.c_str(), kind);
}

void setup()
{
    g_dir = std::filesystem::temp_directory_path().string() + "/orvex-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(g_dir);
    std::string app = g_dir + "/bench.bin";
    if (cfs_make_new_fs((g_dir + "/bench_bin.vfs").c_str(), 1024, 4 << 20, 4096) != 0)
        std::abort();
    init_scheme();
    if (CFSMountWithPath(app.c_str()) != 0)
        std::abort();
    std::vector<char> data(kSize);
    for (int i = 0; i < kSize; ++i)
        data[size_t(i)] = char('a' + i % 26);
    CfsOpenFile* f = cfs_open("/big", CFS_O_WRITE);
    if (!f || cfs_encode_write(data.data(), 1, kSize, f) != kSize)
        std::abort();
    cfs_close(f);
    g_native = g_dir + "/big.txt";
    FILE* n = std::fopen(g_native.c_str(), "wb");
    if (!n || std::fwrite(data.data(), 1, data.size(), n) != data.size())
        std::abort();
    std::fclose(n);
    const char* read_all = "(lambda (p) (string-length (read-string p)))";
    g_container_expr = std::string("(call-with-input-file \"/big\" ") + read_all + ")";
    g_native_expr = "(call-with-input-file \"" + g_native + "\" " + read_all + ")";
}

void BM_EvalArithmetic(benchmark::State& state)
{
    int kind = 0;
    for (auto _ : state) {
        intptr_t v = OrvexEvalString("(+ (* 6 7) 1)", &kind);
        if (kind != ORVEX_KIND_FIXNUM || v != 43)
            state.SkipWithError("wrong result");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EvalAdd(benchmark::State& state)
{
    int kind = 0;
    for (auto _ : state) {
        intptr_t v = OrvexEvalString("(+ 1 2)", &kind);
        if (kind != ORVEX_KIND_FIXNUM || v != 3)
            state.SkipWithError("wrong result");
    }
    state.SetItemsProcessed(state.iterations());
}

// The reference: the same expression through scm_c_eval_string on this thread, in Guile mode for
// the whole run (the main thread lives until the process ends, so it may stay registered).
void BM_GuileEvalAdd(benchmark::State& state)
{
    scm_with_guile(
        [](void* p) -> void* {
            auto& st = *static_cast<benchmark::State*>(p);
            for (auto _ : st) {
                if (scm_to_int32(scm_c_eval_string("(+ 1 2)")) != 3)
                    st.SkipWithError("wrong result");
            }
            return nullptr;
        },
        &state);
    state.SetItemsProcessed(state.iterations());
}

void read_through_port(benchmark::State& state, const std::string& switch_expr, const std::string& expr)
{
    int kind = 0;
    eval(switch_expr, &kind);
    for (auto _ : state) {
        if (eval(expr, &kind) != kSize || kind != ORVEX_KIND_FIXNUM)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_ContainerPortRead(benchmark::State& state)
{
    read_through_port(state, "(mount-cfs \"bench.bin\")", g_container_expr);
}

void BM_NativePortRead(benchmark::State& state)
{
    read_through_port(state, "(umount-cfs)", g_native_expr);
}

void BM_NativeRead(benchmark::State& state)
{
    std::vector<char> buf(64 << 10);
    for (auto _ : state) {
        int fd = ::open(g_native.c_str(), O_RDONLY);
        ssize_t total = 0, n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            total += n;
        ::close(fd);
        if (total != kSize)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Real time: the work runs on the library's threads while the calling thread waits. Both sides of
// the evaluation ratio are repeated alike; a single run varies with the collector's timing.
constexpr int kEvalRepetitions = 5;
BENCHMARK(BM_EvalArithmetic)->UseRealTime();
BENCHMARK(BM_EvalAdd)->UseRealTime()->Repetitions(kEvalRepetitions);
BENCHMARK(BM_GuileEvalAdd)->UseRealTime()->Repetitions(kEvalRepetitions);
BENCHMARK(BM_ContainerPortRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativePortRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real time per iteration by run name (without its "repeats:" part): each single run, or the
// median of repeated runs.
class median_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            benchmark::BenchmarkName name = r.run_name;
            name.repetitions.clear();
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1)
                times[name.str()] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times[name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

int run(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& ratios)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    median_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    for (const auto& [a, b] : ratios) {
        auto ia = rep.times.find(a), ib = rep.times.find(b);
        if (ia != rep.times.end() && ib != rep.times.end() && ib->second > 0)
            std::printf("%s / %s: %.2fx\n", a.c_str(), b.c_str(), ia->second / ib->second);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setup();
    int rc = run(argc, argv,
                 {{"BM_EvalAdd/real_time", "BM_GuileEvalAdd/real_time"},
                  {"BM_ContainerPortRead/real_time", "BM_NativePortRead/real_time"},
                  {"BM_ContainerPortRead/real_time", "BM_NativeRead/real_time"},
                  {"BM_NativePortRead/real_time", "BM_NativeRead/real_time"}});
    std::filesystem::remove_all(g_dir);
    // The interpreter's threads stay; end without running static destructors under them.
    std::fflush(stdout);
    std::_Exit(rc);
}
