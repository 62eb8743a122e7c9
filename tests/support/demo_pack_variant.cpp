/*
 * Makes a copy of the demo pack with one entry replaced or dropped, finding its way from the end
 * of the file. The last four bytes give the directory's size, the directory lies just before them,
 * and everything ahead of it is file data. The data is copied as it stands, the replacement goes
 * after it, and then come the rebuilt directory and its size. The fixture points MURKDEPTH_DATA at
 * its own folder before it writes and opens such a pack there.
 */
#include "tests/support/demo_pack_variant.h"

#include "pack/pack.h"
#include "pack/pack_format.h"
#include "system/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed path from the build, not MURKDEPTH_DATA, so the fixture can redirect that variable
// before the source pack is read.
const char* const demo_pack_path = MD_BIN_DIR "/../data/GAMEDATA/PACK0.DAT";

// pread leaves the descriptor's own offset alone, so reads at any position do not disturb each
// other. End of file before n bytes counts as failure.
bool read_all_at(int fd, uint8_t* out, size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, at);
        if (got <= 0)
            return false;
        out += got, n -= size_t(got), at += got;
    }
    return true;
}

bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0)
            return false;
        p += put, n -= size_t(put);
    }
    return true;
}

// The first `n` bytes of `in` to `out`, in the kernel where it can (the pack is some 40 MB and
// every case of the damaged-data tests writes one), else through a buffer.
bool copy_prefix(int in, int out, size_t n)
{
    // The kernel moves `at` forward but not the offset of `in`, while `out` uses and moves its
    // own. The buffer loop below can therefore carry on exactly where this one stops.
    off_t at = 0;
    while (n > 0) {
        const ssize_t done = ::copy_file_range(in, &at, out, nullptr, n, 0);
        // Not an error yet: n still holds what is left, and the buffer loop copies it.
        if (done <= 0)
            break;
        n -= size_t(done);
    }
    std::vector<uint8_t> chunk(1 << 20);
    while (n > 0) {
        const size_t k = std::min(n, chunk.size());
        if (!read_all_at(in, chunk.data(), k, at) || !write_all(out, chunk.data(), k))
            return false;
        at += off_t(k), n -= k;
    }
    return true;
}

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool demo_pack_write_variant(const std::string& path, const std::string& name, const std::vector<uint8_t>* data)
{
    const fd_closer in{::open(demo_pack_path, O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    const size_t size = in.fd >= 0 && ::fstat(in.fd, &st) == 0 ? size_t(st.st_size) : 0;
    EXPECT_GE(size, 4u) << "the demo pack is missing";
    if (size < 4)
        return false;
    uint8_t tail[4];
    if (!read_all_at(in.fd, tail, 4, off_t(size - 4))) {
        ADD_FAILURE() << "the demo pack's end did not read";
        return false;
    }
    const uint32_t dir_bytes = get_le32(tail);
    // Checked before the subtraction below, which is unsigned and would wrap to a huge offset.
    EXPECT_LE(size_t(dir_bytes) + 4, size);
    if (size_t(dir_bytes) + 4 > size)
        return false;
    // In a 1000-byte pack whose last four bytes say 80, the directory starts at 1000 - 4 - 80 =
    // 916.
    const size_t data_end = size - 4 - dir_bytes;
    std::vector<uint8_t> old_dir(dir_bytes);
    if (!read_all_at(in.fd, old_dir.data(), old_dir.size(), off_t(data_end))) {
        ADD_FAILURE() << "the demo pack's directory did not read";
        return false;
    }
    std::vector<uint8_t> dir;
    bool found = false;
    for (size_t at = 0; at + PACK_ENTRY_BYTES <= old_dir.size(); at += PACK_ENTRY_BYTES) {
        pack_dir_entry e;
        pack_entry_decode(old_dir.data() + at, e);
        uint8_t bytes[PACK_ENTRY_BYTES];
        if (name == e.name) {
            found = true;
            // Only the directory entry goes; the file's bytes are still copied with the rest of
            // the data.
            if (!data)
                continue;
            // The replacement lands where the old directory began. Offsets of the other entries
            // stay right because no data before that point moves.
            e.offset = uint32_t(data_end);
            e.size = uint32_t(data->size());
        }
        pack_entry_encode(e, bytes);
        dir.insert(dir.end(), bytes, bytes + PACK_ENTRY_BYTES);
    }
    EXPECT_TRUE(found) << name << " is not in the demo pack";
    if (!found)
        return false;
    // Counted again because a dropped entry makes the directory shorter.
    put_le32(tail, uint32_t(dir.size()));

    // Opened only after the source pack and the name have passed, so those failures leave an
    // existing file at `path` untouched.
    const fd_closer out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    EXPECT_GE(out.fd, 0) << path;
    if (out.fd < 0)
        return false;
    bool ok = copy_prefix(in.fd, out.fd, data_end);
    if (data && !data->empty())
        ok = ok && write_all(out.fd, data->data(), data->size());
    ok = ok && write_all(out.fd, dir.data(), dir.size()) && write_all(out.fd, tail, 4);
    EXPECT_TRUE(ok) << path;
    return ok;
}

demo_pack_variant::demo_pack_variant(const std::string& name, const std::vector<uint8_t>* data)
{
    setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
    dir.write("GAMEDATA/PACK0.DAT", "");
    demo_pack_write_variant(dir.path() + "/GAMEDATA/PACK0.DAT", name, data);
    EXPECT_EQ(pack_open_close(1), 1);
}

// The body runs before `dir` is destroyed, so this call is made while the folder object still
// exists.
demo_pack_variant::~demo_pack_variant() { pack_open_close(2); }
