// Sequential write and read of 8 MB through the container calls against the same through POSIX
// calls on the host file system, in 64 KiB calls (writes also in 4 KiB calls), and the creation
// of 1000 small files in one directory against the same on the host file system.
#include "ratio_reporter.h"

#include "scriptlib/cfs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
std::string g_dir, g_vfs, g_host, g_small_host;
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

void posix_write_all(size_t chunk)
{
    int fd = ::open(g_host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t off = 0; off < kTotal; off += chunk)
        if (::write(fd, g_data.data(), chunk) != ssize_t(chunk))
            std::abort();
    ::close(fd);
}

void BM_CfsWrite(benchmark::State& state)
{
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

void BM_CfsWrite4K(benchmark::State& state)
{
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

BENCHMARK(BM_CfsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CfsWrite4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixWrite4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CfsSmallFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixSmallFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CfsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixRead)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    char tmpl[] = "/tmp/cfs-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    g_vfs = g_dir + "/bench.vfs";
    g_host = g_dir + "/bench.bin";
    g_small_host = g_dir + "/small";
    for (size_t i = 0; i < kChunk; ++i)
        g_data[i] = uint8_t(i * 31 + 7);
    // 4 KiB blocks, room for the file and the small files twice over, 4096 cnodes.
    if (cfs_make_new_fs(g_vfs.c_str(), 4096, int(4 * kTotal), 8192) != 0 || cfs_mount(g_vfs.c_str()) < 0 ||
        cfs_mkdir("/small", 0) != 0 || !std::filesystem::create_directory(g_small_host)) {
        std::fprintf(stderr, "cannot create the benchmark container\n");
        return 1;
    }
    int rc = bench_main(argc, argv,
                        {{"BM_CfsWrite", "BM_PosixWrite"},
                         {"BM_CfsWrite4K", "BM_PosixWrite4K"},
                         {"BM_CfsSmallFiles", "BM_PosixSmallFiles"},
                         {"BM_CfsRead", "BM_PosixRead"}});
    cfs_umount(g_vfs.c_str());
    std::filesystem::remove_all(g_dir);
    return rc;
}
