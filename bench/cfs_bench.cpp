// Sequential write and read of 8 MB through the container calls against the same through POSIX
// calls on the host file system, in 64 KiB calls (writes also in 4 KiB calls), and the creation
// of 1000 small files in one directory against the same on the host file system.
// The container's writes overwrite the blocks the file already has, so the fair reference is a
// POSIX overwrite in place (goal: the container at 0.7 of its speed or better); the POSIX write
// into a file opened with O_TRUNC is shown beside it. Repetitions are interleaved at random and
// every ratio is given from the medians of CPU time and of wall time. The goal is judged on
// paired figures: each repetition writes the container's file and overwrites the reference in
// the same loop, in turns, and the ratio of their CPU times is taken per repetition; the goal is
// met only when the lowest repetition reaches it. The reference file is laid out as the
// container's file is (zeros in 512 KiB writes, then one pass of the data), since the page cache
// holds the two alike only then. Before each repetition both files are written back to the disk
// and then overwritten once, so that the timed passes overwrite pages dirty in both files alike
// and no periodic write-back of one of them falls inside a figure.
#include "ratio_reporter.h"

#include "scriptlib/cfs.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kTotal = 8u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr size_t kSmallChunk = 4u << 10;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallBytes = 1000;
// g_pair_host: the paired reference's own file, which no other benchmark truncates or rewrites
// (a file written afresh in 4 KiB pieces is held in 4 KiB pages, and 4 KiB overwrites of it cost
// about two thirds of those of a file written in large pieces, as the container's is).
std::string g_dir, g_vfs, g_host, g_pair_host, g_small_host;
std::vector<uint8_t> g_data(kChunk);

void cfs_write_all(size_t chunk = kChunk)
{
    CfsOpenFile* f = cfs_open("/bench", CFS_O_WRITE);
    if (!f)
        std::abort();
    for (size_t off = 0; off < kTotal; off += chunk)
        if (cfs_write(g_data.data(), 1, int(chunk), f) != int(chunk))
            std::abort();
    cfs_close(f);
}

void posix_write_all(size_t chunk, bool truncate = true, const std::string& path = g_host)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
    if (fd < 0)
        std::abort();
    for (size_t off = 0; off < kTotal; off += chunk)
        if (::write(fd, g_data.data(), chunk) != ssize_t(chunk))
            std::abort();
    ::close(fd);
}

// The reference file as the container's file comes to be: zeros in 512 KiB writes (as the
// container is made), then one pass of the data in 64 KiB calls (as the container's file is
// written before the timing).
void posix_prepare(const std::string& path = g_host)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        std::abort();
    const std::vector<uint8_t> zeros(512u << 10, 0);
    for (size_t off = 0; off < kTotal; off += zeros.size())
        if (::pwrite(fd, zeros.data(), zeros.size(), off_t(off)) != ssize_t(zeros.size()))
            std::abort();
    ::close(fd);
    posix_write_all(kChunk, false, path);
}

double clock_us(clockid_t id)
{
    timespec t;
    clock_gettime(id, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) * 1e-3;
}

void fsync_path(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
}

// Both files in one page-cache state: written back (fsync, which also takes each off the
// kernel's list of files with pages dirty for a while), then overwritten once each, so that
// every timed pass overwrites dirty pages in both and no periodic write-back (due 30 s after a
// file was first dirtied) falls inside a figure.
void settle_both()
{
    fsync_path(g_vfs);
    fsync_path(g_pair_host);
    cfs_write_all();
    posix_write_all(kChunk, false, g_pair_host);
}

// The container's write and the POSIX overwrite in place, in turns in one loop; counters: the
// CPU time of each per pass and the container's speed as a fraction of the reference's, in CPU
// and in wall time.
void BM_WritePair(benchmark::State& state)
{
    const size_t chunk = size_t(state.range(0));
    settle_both();
    double cfs = 0, posix = 0, cfs_wall = 0, posix_wall = 0;
    int64_t turn = 0;
    for (auto _ : state) {
        const bool cfs_first = (turn++ & 1) == 0;
        const double a = clock_us(CLOCK_PROCESS_CPUTIME_ID), wa = clock_us(CLOCK_MONOTONIC);
        if (cfs_first)
            cfs_write_all(chunk);
        else
            posix_write_all(chunk, false, g_pair_host);
        const double b = clock_us(CLOCK_PROCESS_CPUTIME_ID), wb = clock_us(CLOCK_MONOTONIC);
        if (cfs_first)
            posix_write_all(chunk, false, g_pair_host);
        else
            cfs_write_all(chunk);
        const double c = clock_us(CLOCK_PROCESS_CPUTIME_ID), wc = clock_us(CLOCK_MONOTONIC);
        cfs += cfs_first ? b - a : c - b;
        posix += cfs_first ? c - b : b - a;
        cfs_wall += cfs_first ? wb - wa : wc - wb;
        posix_wall += cfs_first ? wc - wb : wb - wa;
    }
    const double n = turn > 0 ? double(turn) : 1.0;
    state.counters["cfs_cpu_ms"] = cfs / n / 1000.0;
    state.counters["posix_cpu_ms"] = posix / n / 1000.0;
    state.counters["speed"] = cfs > 0 ? posix / cfs : 0.0;
    state.counters["wall_speed"] = cfs_wall > 0 ? posix_wall / cfs_wall : 0.0;
}

void BM_CfsWrite(benchmark::State& state)
{
    cfs_write_all();   // the file has its blocks before the timing, as the overwrite's has
    for (auto _ : state)
        cfs_write_all();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PosixWrite(benchmark::State& state)
{
    for (auto _ : state)
        posix_write_all(kChunk);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// Over the file's 8 MB as they are (written once before the timing).
void BM_PosixOverwrite(benchmark::State& state)
{
    posix_prepare();
    for (auto _ : state)
        posix_write_all(size_t(state.range(0)), false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_CfsWrite4K(benchmark::State& state)
{
    cfs_write_all();
    for (auto _ : state)
        cfs_write_all(kSmallChunk);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PosixWrite4K(benchmark::State& state)
{
    for (auto _ : state)
        posix_write_all(kSmallChunk);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

std::string small_name(const char* dir, int i) { return std::string(dir) + "/f" + std::to_string(i); }

// Creates the small files (timed), then removes them untimed.
void BM_CfsSmallFiles(benchmark::State& state)
{
    for (auto _ : state) {
        for (int i = 0; i < kSmallFiles; ++i) {
            CfsOpenFile* f = cfs_open(small_name("/small", i).c_str(), CFS_O_WRITE);
            if (!f || cfs_write(g_data.data(), 1, int(kSmallBytes), f) != int(kSmallBytes) || cfs_close(f) != 0)
                std::abort();
        }
        state.PauseTiming();
        for (int i = 0; i < kSmallFiles; ++i)
            if (cfs_remove(small_name("/small", i).c_str()) != 0)
                std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}

void BM_PosixSmallFiles(benchmark::State& state)
{
    for (auto _ : state) {
        for (int i = 0; i < kSmallFiles; ++i) {
            int fd = ::open(small_name(g_small_host.c_str(), i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, g_data.data(), kSmallBytes) != ssize_t(kSmallBytes) || ::close(fd) != 0)
                std::abort();
        }
        state.PauseTiming();
        for (int i = 0; i < kSmallFiles; ++i)
            if (::unlink(small_name(g_small_host.c_str(), i).c_str()) != 0)
                std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}

void BM_CfsRead(benchmark::State& state)
{
    cfs_write_all();
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        CfsOpenFile* f = cfs_open("/bench", CFS_O_READ);
        size_t got = 0;
        int n;
        while ((n = cfs_read(buf.data(), 1, int(kChunk), f)) > 0)
            got += size_t(n);
        cfs_close(f);
        if (got != kTotal)
            std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PosixRead(benchmark::State& state)
{
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        int fd = ::open(g_host.c_str(), O_RDONLY);
        size_t got = 0;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), kChunk)) > 0)
            got += size_t(n);
        ::close(fd);
        if (got != kTotal)
            std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void figures(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_CfsWrite)->Apply(figures);
BENCHMARK(BM_PosixWrite)->Apply(figures);
BENCHMARK(BM_PosixOverwrite)->Arg(int64_t(kChunk))->Apply(figures);
BENCHMARK(BM_CfsWrite4K)->Apply(figures);
BENCHMARK(BM_PosixWrite4K)->Apply(figures);
BENCHMARK(BM_PosixOverwrite)->Arg(int64_t(kSmallChunk))->Apply(figures);
BENCHMARK(BM_CfsSmallFiles)->Apply(figures);
BENCHMARK(BM_PosixSmallFiles)->Apply(figures);
BENCHMARK(BM_CfsRead)->Apply(figures);
BENCHMARK(BM_WritePair)->Arg(int64_t(kChunk))->Arg(int64_t(kSmallChunk))->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_PosixRead)->Apply(figures);

// Median CPU and wall time of each benchmark's repetitions, by name and arguments.
struct median_reporter : benchmark::ConsoleReporter {
    struct figure {
        double cpu = 0, wall = 0;
    };
    std::map<std::string, figure> medians;
    std::map<std::string, std::vector<double>> speeds, wall_speeds, cfs_ms, posix_ms; // paired, per repetition
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.counters.count("speed")) {
                const std::string name = r.run_name.function_name + "/" + r.run_name.args;
                speeds[name].push_back(r.counters.at("speed"));
                wall_speeds[name].push_back(r.counters.at("wall_speed"));
                cfs_ms[name].push_back(r.counters.at("cfs_cpu_ms"));
                posix_ms[name].push_back(r.counters.at("posix_cpu_ms"));
            }
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = {
                    r.GetAdjustedCPUTime(), r.GetAdjustedRealTime()};
        ConsoleReporter::ReportRuns(runs);
    }
};

// The container's speed as a fraction of the reference's (reference time / container time), in
// CPU and in wall time; with a goal, judged on CPU time.
void speed_line(const median_reporter& rep, const std::string& cfs, const std::string& ref, double goal)
{
    const auto a = rep.medians.find(cfs), b = rep.medians.find(ref);
    if (a == rep.medians.end() || b == rep.medians.end() || a->second.cpu <= 0 || a->second.wall <= 0) {
        std::printf("%s against %s: not measured\n", cfs.c_str(), ref.c_str());
        return;
    }
    const double cpu = b->second.cpu / a->second.cpu, wall = b->second.wall / a->second.wall;
    std::printf("%s (%.2f ms CPU, %.2f ms wall) at %.2f of %s's speed in CPU time (%.2f ms), %.2f in wall time (%.2f ms)",
                cfs.c_str(), a->second.cpu, a->second.wall, cpu, ref.c_str(), b->second.cpu, wall, b->second.wall);
    if (goal > 0)
        std::printf("; goal at least %.2f in CPU time: %s", goal, cpu >= goal ? "met" : "NOT MET");
    std::printf("\n");
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The paired figure: the container's speed as a fraction of the POSIX overwrite in place, median
// and [lowest, highest] repetition; met only when the lowest reaches the goal.
void pair_line(const median_reporter& rep, size_t chunk, double goal)
{
    const std::string name = "BM_WritePair/" + std::to_string(chunk);
    const auto s = rep.speeds.find(name);
    if (s == rep.speeds.end() || s->second.empty()) {
        std::printf("%s: not measured\n", name.c_str());
        return;
    }
    const auto [low, high] = std::minmax_element(s->second.begin(), s->second.end());
    const auto& w = rep.wall_speeds.at(name);
    const auto [wlow, whigh] = std::minmax_element(w.begin(), w.end());
    std::printf("container write in %zu KiB calls, paired with the POSIX overwrite in place: %.2f ms CPU against "
                "%.2f ms CPU; speed %.2f [%.2f, %.2f] of the reference in CPU time, %.2f [%.2f, %.2f] in wall "
                "time; goal at least %.2f in CPU time: %s\n",
                chunk >> 10, median_of(rep.cfs_ms.at(name)), median_of(rep.posix_ms.at(name)), median_of(s->second),
                *low, *high, median_of(w), *wlow, *whigh, goal, *low >= goal ? "MET" : "NOT MET");
}

int run(int argc, char** argv)
{
    // Repetitions interleaved at random, so that the machine's changing load falls on all alike.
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
    const std::string big = "BM_PosixOverwrite/" + std::to_string(kChunk),
                      small = "BM_PosixOverwrite/" + std::to_string(kSmallChunk);
    pair_line(rep, kChunk, 0.7);
    pair_line(rep, kSmallChunk, 0.7);
    speed_line(rep, "BM_CfsWrite", big, 0);
    speed_line(rep, "BM_CfsWrite4K", small, 0);
    speed_line(rep, "BM_CfsWrite", "BM_PosixWrite", 0);
    speed_line(rep, "BM_CfsWrite4K", "BM_PosixWrite4K", 0);
    speed_line(rep, "BM_CfsSmallFiles", "BM_PosixSmallFiles", 0);
    speed_line(rep, "BM_CfsRead", "BM_PosixRead", 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    char tmpl[] = "/tmp/cfs-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    g_vfs = g_dir + "/bench.vfs";
    g_host = g_dir + "/bench.bin";
    g_pair_host = g_dir + "/pair.bin";
    g_small_host = g_dir + "/small";
    for (size_t i = 0; i < kChunk; ++i)
        g_data[i] = uint8_t(i * 31 + 7);
    // 4 KiB blocks, room for the file and the small files twice over, 4096 cnodes.
    if (cfs_make_new_fs(g_vfs.c_str(), 4096, int(4 * kTotal), 8192) != 0 || cfs_mount(g_vfs.c_str()) < 0 ||
        cfs_mkdir("/small", 0) != 0 || !std::filesystem::create_directory(g_small_host)) {
        std::fprintf(stderr, "cannot create the benchmark container\n");
        return 1;
    }
    // Both files exist before any figure, whichever the interleaving runs first.
    cfs_write_all();
    posix_prepare();
    posix_prepare(g_pair_host);
    int rc = run(argc, argv);
    cfs_umount(g_vfs.c_str());
    std::filesystem::remove_all(g_dir);
    return rc;
}
