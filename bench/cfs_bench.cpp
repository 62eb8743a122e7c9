// Sequential write and read of 8 MB through the container calls against the same through POSIX
// calls on the host file system, in 64 KiB calls.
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
std::string g_dir, g_vfs, g_host;
std::vector<uint8_t> g_data(kChunk);

void cfs_write_all()
{
    CfsOpenFile* f = cfs_open("/bench", CFS_O_WRITE);
    if (!f)
        std::abort();
    for (size_t off = 0; off < kTotal; off += kChunk)
        if (cfs_write(g_data.data(), 1, int(kChunk), f) != int(kChunk))
            std::abort();
    cfs_close(f);
}

void BM_CfsWrite(benchmark::State& state)
{
    for (auto _ : state)
        cfs_write_all();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PosixWrite(benchmark::State& state)
{
    for (auto _ : state) {
        int fd = ::open(g_host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t off = 0; off < kTotal; off += kChunk)
            if (::write(fd, g_data.data(), kChunk) != ssize_t(kChunk))
                std::abort();
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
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
    for (size_t i = 0; i < kChunk; ++i)
        g_data[i] = uint8_t(i * 31 + 7);
    // 4 KiB blocks, room for the file twice over.
    if (cfs_make_new_fs(g_vfs.c_str(), 4096, int(3 * kTotal), 4096 * 16) != 0 || cfs_mount(g_vfs.c_str()) < 0) {
        std::fprintf(stderr, "cannot create the benchmark container\n");
        return 1;
    }
    int rc = bench_main(argc, argv, {{"BM_CfsWrite", "BM_PosixWrite"}, {"BM_CfsRead", "BM_PosixRead"}});
    cfs_umount(g_vfs.c_str());
    std::filesystem::remove_all(g_dir);
    return rc;
}
