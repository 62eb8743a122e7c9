// The script host: OrvexEvalString calls of a small arithmetic expression from a host thread, and
// a 1 MB file read whole through a Scheme port from the container against the same read through
// a Scheme port on the host's file and through plain read() calls.
#include "ratio_reporter.h"

#include "scriptlib/orvex.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// Real time: the work runs on the library's threads while the calling thread waits.
BENCHMARK(BM_EvalArithmetic)->UseRealTime();
BENCHMARK(BM_ContainerPortRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativePortRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    setup();
    int rc = bench_main(argc, argv,
                        {{"BM_ContainerPortRead/real_time", "BM_NativePortRead/real_time"},
                         {"BM_ContainerPortRead/real_time", "BM_NativeRead/real_time"},
                         {"BM_NativePortRead/real_time", "BM_NativeRead/real_time"}});
    std::filesystem::remove_all(g_dir);
    // The interpreter's threads stay; end without running static destructors under them.
    std::fflush(stdout);
    std::_Exit(rc);
}
