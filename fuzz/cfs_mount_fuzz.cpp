// Mount-and-walk fuzz target for containers: the input is a whole .vfs file. It is mounted, every
// name is listed, looked up and read, a few changes are made, and the container is unmounted.
#include "scriptlib/cfs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Shared by the whole recursion of walk(), so it bounds the total work however the directories
// nest or loop; it is reset before each walk.
int g_entries;

void read_file(const std::string& path)
{
    CfsOpenFile* f = cfs_open(path.c_str(), CFS_O_READ);
    if (!f)
        return;
    uint8_t buf[4096];
    // Stops at the end of the data, on an error, or after 64 reads of 4096 bytes (256 KiB).
    for (int i = 0; i < 64 && cfs_read(buf, 1, sizeof buf, f) > 0; ++i) {
    }
    cfs_fseek(f, 3, 2);
    cfs_decode_read(buf, 1, 16, f);
    cfs_close(f);
}

void walk(const std::string& dir, int depth)
{
    CfsDir* d = cfs_opendir(dir.c_str());
    if (!d)
        return;
    // Names are copied out first so that the directory is closed before the recursion; entries
    // past 64 are counted but not visited.
    std::string names[64];
    int n = 0;
    while (CfsDirEntry* e = cfs_readdir(d)) {
        if (++g_entries > 2000)
            break;
        if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0)
            continue;
        if (n < 64)
            names[n++] = e->name;
    }
    // Half of a reported position need not be the start of an entry, which tests seeking to odd
    // places.
    long at = cfs_telldir(d);
    cfs_seekdir(d, at / 2);
    cfs_readdir(d);
    cfs_closedir(d);
    for (int i = 0; i < n; ++i) {
        std::string p = dir == "/" ? "/" + names[i] : dir + "/" + names[i];
        CfsCnode st;
        if (cfs_cnode(p.c_str(), &st) != 0)
            continue;
        // The root is depth 0, so walks go down to depth 6 even if a directory contains itself.
        // Directories are also passed to read_file().
        if ((st.disk.mode & CFS_MODE_DIR) && depth < 6)
            walk(p, depth + 1);
        read_file(p);
    }
}

// Results are mostly ignored, since a damaged container may make any step fail and the later ones
// must cope.
void change()
{
    static const char data[] = "changed by the fuzzer";
    if (CfsOpenFile* f = cfs_open("/fz", CFS_O_WRITE)) {
        cfs_write(data, 1, sizeof data, f);
        cfs_fseek(f, 3000, 0);
        cfs_write(data, 1, sizeof data, f);
        cfs_close(f);
    }
    cfs_mkdir("/fzd", 0);
    cfs_rename("/fz", "/fzd/moved");
    // The second name is made before the first is removed, so the steps below still have a file.
    cfs_link("/fzd/moved", "/fzl");
    cfs_remove("/fzd/moved");
    cfs_rmdir("/fzd");
    cfs_declare_aspect("fz");
    if (CfsOpenFile* f = cfs_open("/fzl", CFS_O_APPEND))
        cfs_close(f); // converts the plain file into an aspect directory
    if (CfsOpenFile* f = cfs_open("/fzl", CFS_O_UPDATE)) {
        cfs_lock(f, 2);
        cfs_truncate(f);
        cfs_write(data, 1, 4, f);
        cfs_close(f);
    }
    cfs_clear_aspect();
    cfs_remove("/fzl/public");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("cfs_fuzz", 0);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Emptying first keeps a longer earlier input from leaving its tail behind this one.
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != ssize_t(size)))
        return 0;
    if (cfs_mount(path.c_str()) < 0)
        return 0;
    g_entries = 0;
    walk("/", 0);
    change();
    // Without this reset, the first walk's count would cut short the walk over the changed
    // container.
    g_entries = 0;
    walk("/", 0);
    if (cfs_umount(path.c_str()) != 0)
        std::abort(); // a container left mounted would block every later input
    return 0;
}
