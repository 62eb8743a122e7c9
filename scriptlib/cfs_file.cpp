// Stream access to files inside the mounted container: open, read, write, seek, flush, truncate,
// close, end-of-file and error flags.
#include "scriptlib/cfs_internal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace cfs {

namespace {

// Handle tables stay allocated for the life of the process, so a handle used after its container
// was unmounted is seen as closed instead of pointing at freed memory.
CfsOpenFile g_handles[kMaxMounts][kHandlesPerMount];

void reset_handle(CfsOpenFile* f)
{
    std::free(f->read_buffer);
    std::free(f->write_buffer);
    uint32_t generation = f->generation + 1;
    std::memset(f, 0, sizeof *f);
    f->generation = generation;
    f->read_block_index = -1;
    f->write_block_index = -1;
}

uint32_t block_size_of(const CfsOpenFile* f)
{
    Mount* m = mount_at(f->mount);
    return m ? m->B : 0;
}

// Forgets the read buffer of every handle of c that holds data block idx (-1: any block).
void invalidate_reads(CfsCnode* c, int idx, const CfsOpenFile* except)
{
    CfsOpenFile* table = g_handles[c->mount];
    for (int i = 0; i < kHandlesPerMount; ++i) {
        CfsOpenFile* h = &table[i];
        if (h == except || !(h->flags & OF_INUSE) || h->cnode != c)
            continue;
        if (idx < 0 || h->read_block_index == idx) {
            h->read_block_index = -1;
            h->read_block_address = 0;
        }
    }
}

// Forgets the read buffer of every handle of c that holds a data block in [lo, hi); `own`
// holds c, and alone when c has one reference.
void invalidate_read_range(CfsCnode* c, int lo, int hi, CfsOpenFile* own)
{
    if (c->refs == 1) {
        if (own->read_block_index >= lo && own->read_block_index < hi) {
            own->read_block_index = -1;
            own->read_block_address = 0;
        }
        return;
    }
    CfsOpenFile* table = g_handles[c->mount];
    for (int i = 0; i < kHandlesPerMount; ++i) {
        CfsOpenFile* h = &table[i];
        if ((h->flags & OF_INUSE) && h->cnode == c && h->read_block_index >= lo && h->read_block_index < hi) {
            h->read_block_index = -1;
            h->read_block_address = 0;
        }
    }
}

// Writes the buffered block out. With `sync`, the bitmaps (when blocks were allocated) and the
// cnode follow, so everything written so far survives the process.
int flush_write(CfsOpenFile* f, bool sync)
{
    CfsCnode* c = f->cnode;
    Mount* m = mount_at(f->mount);
    if (!m)
        return -1;
    if (f->write_block_address != 0) {
        if (f->write_block_index >= c->data_blocks - 1) {
            uint64_t end = uint64_t(f->write_block_index) * m->B + uint64_t(f->write_offset);
            if (end > c->disk.size)
                c->disk.size = uint32_t(end);
        }
        if (write_block(*m, f->write_buffer, m->B, f->write_block_address) != 0) {
            f->flags |= OF_ERROR;
            return -1;
        }
        invalidate_reads(c, f->write_block_index, nullptr);
        touch_cnode(c, 32);
    }
    if (sync && (c->flags & CN_DIRTY) && write_cnode(c) != 0) {
        f->flags |= OF_ERROR;
        return -1;
    }
    if (sync)
        f->unsynced = false;
    return 0;
}

void empty_write_buffer(CfsOpenFile* f)
{
    f->write_block_address = 0;
    f->write_block_index = -1;
    f->write_offset = 0;
}

// Loads data block idx into the write buffer, growing the file when it ends before it. Blocks
// skipped over are zeroed on disk; the new block starts as zeros in the buffer, unless the caller
// is about to fill all of it (whole).
int load_write_block(CfsOpenFile* f, int idx, bool whole)
{
    CfsCnode* c = f->cnode;
    Mount* m = mount_at(f->mount);
    if (!m)
        return -1;
    uint32_t addr = 0;
    if (idx < c->data_blocks) {
        addr = block_address(c, uint64_t(idx));
        if (!addr || read_block(*m, f->write_buffer, addr) != 0) {
            set_errno(CFS_EIO);
            return -1;
        }
        touch_cnode(c, 8);
    } else {
        while (c->data_blocks < idx)
            if (grow_file(c, true, nullptr) != 0)
                return -1;
        if (grow_file(c, false, &addr) != 0)
            return -1;
        if (!whole)
            std::memset(f->write_buffer, 0, m->B);
    }
    f->write_block_address = addr;
    f->write_block_index = idx;
    return 0;
}

int load_read_block(CfsOpenFile* f, int idx)
{
    Mount* m = mount_at(f->mount);
    if (!m)
        return -1;
    uint32_t addr = block_address(f->cnode, uint64_t(idx));
    if (!addr || read_block(*m, f->read_buffer, addr) != 0) {
        f->read_block_index = -1;
        f->read_block_address = 0;
        return -1;
    }
    touch_cnode(f->cnode, 8);
    f->read_block_address = addr;
    f->read_block_index = idx;
    return 0;
}

// Reads up to `max` whole data blocks from idx into out; the number read, or 0 on failure.
int read_run(CfsOpenFile* f, int idx, uint32_t max, uint8_t* out)
{
    Mount* m = mount_at(f->mount);
    if (!m)
        return 0;
    uint32_t first = block_address(f->cnode, uint64_t(idx));
    if (!first)
        return 0;
    uint32_t n = 1;
    while (n < max && n < 256 && int64_t(idx) + n < f->cnode->data_blocks &&
           block_address(f->cnode, uint64_t(idx) + n) == first + n)
        ++n;
    if (read_blocks(*m, out, first, n) != 0)
        return 0;
    touch_cnode(f->cnode, 8);
    return int(n);
}

// Writes up to `max` whole blocks from idx on straight from `in`, with the effect of passing
// each through the write buffer (cfs_write's loop): the block the buffer holds, when another,
// is flushed first; blocks the file has are overwritten without being read, the others grow the
// file. Consecutive addresses go out in one transfer. The number of blocks written (0: block idx
// does not qualify, nothing done), or -1 with OF_ERROR set.
int write_run(CfsOpenFile* f, int idx, uint32_t max, const uint8_t* in)
{
    CfsCnode* c = f->cnode;
    Mount* m = mount_at(f->mount);
    if (!m || max == 0 || idx > c->data_blocks)
        return 0;
    const uint32_t B = m->B;
    struct Out {
        uint32_t addr;
        const uint8_t* buf;
        int index;
        uint32_t end;   // bytes of the block written
        bool last;      // the block was the file's last when the buffered path would flush it
    };
    Out out[258];
    int n = 0;
    if (f->write_block_address != 0 && f->write_block_index != idx)
        out[n++] = {f->write_block_address, f->write_buffer, f->write_block_index, uint32_t(f->write_offset),
                    f->write_block_index >= c->data_blocks - 1};
    uint32_t done = 0;
    bool grow_failed = false;
    for (; done < max && done < 256; ++done) {
        int j = idx + int(done);
        uint32_t addr = 0;
        if (j == f->write_block_index) {
            addr = f->write_block_address;
        } else if (j < c->data_blocks) {
            if (!(addr = block_address(c, uint64_t(j))))
                break; // the buffered path reports it
        } else {
            if (grow_file(c, false, &addr) != 0) {
                grow_failed = true;
                break;
            }
        }
        out[n++] = {addr, in + size_t(done) * B, j, B, j >= c->data_blocks - 1};
    }
    if (done == 0 && !grow_failed)
        return 0;
    // Runs of consecutive addresses, in block order.
    for (int a = 0; a < n;) {
        int b = a + 1;
        while (b < n && out[b].addr == out[b - 1].addr + 1 && (out[b].addr >> 24) == (out[a].addr >> 24))
            ++b;
        const uint8_t* bufs[258];
        for (int i = a; i < b; ++i)
            bufs[i - a] = out[i].buf;
        if (write_blocks(*m, bufs, uint32_t(b - a), out[a].addr) != 0) {
            // Unlike the buffered path, the blocks after the failed write were added already.
            f->flags |= OF_ERROR;
            return -1;
        }
        a = b;
    }
    for (int i = 0; i < n; ++i)
        if (out[i].last) {
            uint64_t end = uint64_t(out[i].index) * B + out[i].end;
            if (end > c->disk.size)
                c->disk.size = uint32_t(end);
        }
    if (n > 0) {
        if (out[0].index != idx)
            invalidate_reads(c, out[0].index, nullptr);
        invalidate_read_range(c, idx, idx + int(done), f);
        touch_cnode(c, 32);
        empty_write_buffer(f);
        f->unsynced = true;
    }
    f->position += int(done * B);
    if (grow_failed) {
        f->flags |= OF_ERROR;
        return -1;
    }
    return int(done);
}

} // namespace

CfsOpenFile* handle_table(int mount) { return g_handles[mount]; }

bool handle_table_full()
{
    for (int m = 0; m < kMaxMounts; ++m) {
        if (!mount_at(m))
            continue;
        int used = 0;
        for (int i = 0; i < kHandlesPerMount; ++i)
            used += (g_handles[m][i].flags & OF_INUSE) ? 1 : 0;
        if (used == kHandlesPerMount)
            return true;
    }
    return false;
}

bool handle_valid(const CfsOpenFile* f)
{
    if (!f)
        return false;
    const CfsOpenFile* base = &g_handles[0][0];
    uintptr_t p = reinterpret_cast<uintptr_t>(f), b = reinterpret_cast<uintptr_t>(base);
    if (p < b || p >= b + sizeof g_handles || (p - b) % sizeof(CfsOpenFile) != 0)
        return false;
    return (f->flags & OF_INUSE) && mount_at(f->mount) != nullptr && f->cnode != nullptr;
}

uint32_t handle_generation(const CfsOpenFile* f) { return f->generation; }

bool handle_current(const CfsOpenFile* f, uint32_t generation)
{
    return handle_valid(f) && f->generation == generation;
}

CfsCnode* handle_cnode(CfsOpenFile* f) { return f->cnode; }

void drop_other_buffers(CfsCnode* c, CfsOpenFile* except)
{
    CfsOpenFile* table = g_handles[c->mount];
    for (int i = 0; i < kHandlesPerMount; ++i) {
        CfsOpenFile* h = &table[i];
        if (h == except || !(h->flags & OF_INUSE) || h->cnode != c)
            continue;
        h->read_block_index = -1;
        h->read_block_address = 0;
        empty_write_buffer(h);
    }
}

void close_all_handles(int mount)
{
    if (mount < 0 || mount >= kMaxMounts)
        return;
    for (int i = 0; i < kHandlesPerMount; ++i) {
        CfsOpenFile* f = &g_handles[mount][i];
        if (f->flags & OF_INUSE)
            close_handle(f);
        else if (f->read_buffer || f->write_buffer)
            reset_handle(f);
    }
}

namespace {

// At the process's end, text still in the write buffers of open handles goes to its containers
// (with the bitmaps), unless another thread is inside the container code at that moment.
void flush_all_at_exit()
{
    std::unique_lock<std::recursive_mutex> lk(big_lock(), std::try_to_lock);
    if (!lk.owns_lock())
        return;
    for (int mount = 0; mount < kMaxMounts; ++mount) {
        Mount* m = mount_at(mount);
        if (!m)
            continue;
        for (int i = 0; i < kHandlesPerMount; ++i) {
            CfsOpenFile* f = &g_handles[mount][i];
            if ((f->flags & OF_INUSE) && (f->flags & (OF_WRITE | OF_UPDATE)))
                flush_write(f, true);
        }
        write_bitmaps(*m);
    }
}

} // namespace

static CfsOpenFile* take_handle(Mount& m)
{
    static const bool at_exit = std::atexit(flush_all_at_exit) == 0;
    (void)at_exit;
    for (int i = 0; i < kHandlesPerMount; ++i) {
        CfsOpenFile* f = &g_handles[m.index][i];
        if (f->flags & OF_INUSE)
            continue;
        reset_handle(f);
        f->read_buffer = static_cast<uint8_t*>(std::calloc(1, m.B));
        f->write_buffer = static_cast<uint8_t*>(std::calloc(1, m.B));
        if (!f->read_buffer || !f->write_buffer) {
            reset_handle(f);
            set_errno(CFS_ENOMEM);
            return nullptr;
        }
        f->read_buffer_size = int(m.B);
        f->write_buffer_size = int(m.B);
        f->mount = m.index;
        return f;
    }
    // A full table is no fault of the container: no reason is left behind (not a stale one from
    // the lookup before), so that callers can tell it apart.
    set_errno(0);
    return nullptr;
}

CfsOpenFile* open_cnode(Mount& m, uint32_t number)
{
    CfsOpenFile* f = take_handle(m);
    if (!f)
        return nullptr;
    CfsCnode* c = get_cnode(m, number);
    if (!c) {
        reset_handle(f);
        return nullptr;
    }
    f->cnode = c;
    f->flags = OF_INUSE;
    return f;
}

CfsOpenFile* create_file(Mount& m, CfsCnode* parent, const std::string& name, uint16_t mode)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        set_errno(CFS_ENOTFOUND);
        return nullptr;
    }
    if (name.size() > size_t(kMaxNameLen)) {
        set_errno(CFS_ENAMETOOLONG);
        return nullptr;
    }
    CfsOpenFile* f = take_handle(m);
    if (!f)
        return nullptr;
    CfsCnode* c = alloc_cnode(m);
    if (!c) {
        reset_handle(f);
        return nullptr;
    }
    c->disk.mode = mode;
    // The cnode is on disk before a name refers to it.
    if (write_cnode(c) != 0 || dir_add_entry(m, parent, name, c->number) != 0) {
        c->disk.links = 0;
        write_cnode(c);
        put_cnode(c);
        reset_handle(f);
        return nullptr;
    }
    f->cnode = c;
    f->flags = OF_INUSE | OF_WRITE;
    return f;
}

void setup_handle_mode(CfsOpenFile* f, int mode, bool* ok)
{
    *ok = true;
    uint16_t keep = OF_INUSE | (f->flags & OF_LOCK);
    if (mode & CFS_O_READ) {
        f->flags = keep | OF_READ;
    } else if (mode & CFS_O_WRITE) {
        if (truncate_handle(f) != 0)
            *ok = false;
        f->flags = uint16_t(OF_INUSE | OF_WRITE | (f->flags & OF_LOCK));
    } else if (mode & CFS_O_UPDATE) {
        f->flags = keep | OF_UPDATE;
    } else if (mode & CFS_O_APPEND) {
        f->flags = keep | OF_WRITE;
        f->position = int(f->cnode->disk.size);
    } else {
        *ok = false;
    }
}

int truncate_handle(CfsOpenFile* f)
{
    if (cfs_lock(f, 2) != 0)
        return -1;
    CfsCnode* c = f->cnode;
    drop_other_buffers(c, nullptr);
    free_file_blocks(c);
    touch_cnode(c, 32);
    return cfs_lock(f, 0);
}

int close_handle(CfsOpenFile* f)
{
    int rc = 0;
    Mount* m = mount_at(f->mount);
    if (m && f->cnode) {
        if ((f->flags & (OF_WRITE | OF_UPDATE)) && flush_write(f, true) != 0)
            rc = -1;
        if (m->bitmap_dirty && write_bitmaps(*m) != 0)
            rc = -1;
        put_cnode(f->cnode);
    }
    reset_handle(f);
    return rc;
}

CfsOpenFile* open_public(const std::string& path, int mode)
{
    if ((mode & 0xF) == 0)
        return nullptr;
    bool write_like = (mode & 0xE) != 0;
    Lookup lk;
    CfsOpenFile* f = nullptr;
    if (lookup_path(path.c_str(), lk) != 0) {
        if (cfs_errno != CFS_ENOTFOUND || !write_like)
            return nullptr;
        PathParts parts;
        Mount* m = nullptr;
        uint32_t dir = 0;
        if (!split_path(path.c_str(), parts) || resolve_dir(parts, m, dir) != 0)
            return nullptr;
        CfsCnode* parent = get_cnode(*m, dir);
        if (!parent)
            return nullptr;
        f = create_file(*m, parent, parts.last, CFS_MODE_FILE);
        put_cnode(parent);
        if (!f)
            return nullptr;
    } else {
        CfsCnode* c = get_cnode(*lk.m, lk.cnode);
        if (!c)
            return nullptr;
        if (is_aspect_dir(c)) {
            uint32_t child = 0;
            int r = dir_find(*lk.m, c, "public", child);
            if (r == 0) {
                CfsCnode* vc = get_cnode(*lk.m, child);
                bool plain = vc && !is_dir(vc) && vc->disk.links > 0;
                put_cnode(vc);
                f = plain ? open_cnode(*lk.m, child) : nullptr;
            } else if (r == 1 && write_like) {
                f = create_file(*lk.m, c, "public", CFS_MODE_FILE | CFS_MODE_ASPECT);
            }
        } else if (is_dir(c)) {
            if (!write_like)
                f = open_cnode(*lk.m, lk.cnode);
        } else {
            f = open_cnode(*lk.m, lk.cnode);
        }
        put_cnode(c);
        if (!f)
            return nullptr;
    }
    bool ok;
    setup_handle_mode(f, mode, &ok);
    if (!ok) {
        close_handle(f);
        return nullptr;
    }
    return f;
}

} // namespace cfs

using namespace cfs;

#define CFS_EXPORT extern "C" __attribute__((visibility("default")))

CFS_EXPORT CfsOpenFile* cfs_open(const char* path, int mode)
{
    CFS_GUARD;
    if (!path)
        return nullptr;
    if (std::strlen(path) > size_t(kMaxPathLen)) {
        set_errno(CFS_ENAMETOOLONG);
        return nullptr;
    }
    if (aspect_is_public())
        return open_public(path, mode);
    return open_aspect(path, mode);
}

CFS_EXPORT int cfs_close(CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f))
        return -1;
    return close_handle(f);
}

CFS_EXPORT int cfs_read(void* buffer, int size, int count, CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f) || !(f->flags & (OF_READ | OF_UPDATE)) || size < 0 || count < 0)
        return -1;
    CfsCnode* c = f->cnode;
    if (uint32_t(f->position) >= c->disk.size) {
        f->flags |= OF_EOF;
        return -1;
    }
    if (size == 0 || count == 0)
        return 0;
    if (!buffer || int64_t(size) * count > INT32_MAX)
        return -1;
    const int64_t total = int64_t(size) * count;
    const uint32_t B = block_size_of(f);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int64_t copied = 0;
    while (copied < total) {
        if (uint32_t(f->position) >= c->disk.size) {
            f->flags |= OF_EOF;
            break;
        }
        int idx = int(uint32_t(f->position) / B);
        uint32_t off = uint32_t(f->position) % B;
        uint64_t left = std::min<uint64_t>(uint64_t(total - copied), c->disk.size - uint32_t(f->position));
        if (off == 0 && left >= B && f->read_block_index != idx) {
            // Whole blocks go straight to the caller, consecutive ones in one transfer.
            int run = read_run(f, idx, uint32_t(left / B), out + copied);
            if (run > 0) {
                copied += int64_t(run) * B;
                f->position += int(uint32_t(run) * B);
                f->read_offset = 0;
                continue;
            }
        }
        if (f->read_block_index != idx && load_read_block(f, idx) != 0) {
            f->flags |= OF_ERROR;
            if (copied == 0)
                return -1;
            break;
        }
        uint64_t n = std::min<uint64_t>({uint64_t(total - copied), B - off, c->disk.size - uint32_t(f->position)});
        std::memcpy(out + copied, f->read_buffer + off, n);
        copied += int64_t(n);
        f->position += int(n);
        f->read_offset = int(off + n);
    }
    if (uint32_t(f->position) >= c->disk.size)
        f->flags |= OF_EOF;
    return int(copied / size);
}

CFS_EXPORT int cfs_write(const void* buffer, int size, int count, CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f) || !(f->flags & (OF_WRITE | OF_UPDATE)) || size < 0 || count < 0)
        return -1;
    CfsCnode* c = f->cnode;
    if ((c->flags & (CN_SHARED | CN_EXCL)) && !(f->flags & OF_LOCK)) {
        set_errno(CFS_EWRLOCKED);
        return -1;
    }
    if (size == 0 || count == 0)
        return 0;
    const int64_t total = int64_t(size) * count;
    if (!buffer || int64_t(f->position) + total > INT32_MAX) {
        set_errno(CFS_ESIZE);
        return -1;
    }
    const uint32_t B = block_size_of(f);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    int64_t copied = 0;
    while (copied < total) {
        int idx = int(uint32_t(f->position) / B);
        uint32_t off = uint32_t(f->position) % B;
        if (off == 0 && total - copied >= int64_t(B)) {
            // Whole blocks go straight to the disk from the caller's buffer; none is held in the
            // write buffer, so other handles see them (and the size) before a flush.
            int run = write_run(f, idx, uint32_t((total - copied) / B), in + copied);
            if (run < 0)
                return -1;
            if (run > 0) {
                copied += int64_t(run) * B;
                continue;
            }
        }
        if (f->write_block_index != idx) {
            if (f->write_block_address != 0 && flush_write(f, false) != 0)
                return -1;
            empty_write_buffer(f);
            if (load_write_block(f, idx, off == 0 && total - copied >= int64_t(B)) != 0) {
                f->flags |= OF_ERROR;
                return -1;
            }
        }
        uint64_t n = std::min<uint64_t>(uint64_t(total - copied), B - off);
        std::memcpy(f->write_buffer + off, in + copied, n);
        copied += int64_t(n);
        f->position += int(n);
        f->write_offset = int(off + n);
    }
    return count;
}

CFS_EXPORT int cfs_flush(CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f))
        return -1;
    if (!(f->flags & (OF_WRITE | OF_UPDATE)))
        return 0;
    return flush_write(f, true);
}

CFS_EXPORT int cfs_fseek(CfsOpenFile* f, long offset, int whence)
{
    CFS_GUARD;
    if (!handle_valid(f))
        return -1;
    CfsCnode* c = f->cnode;
    bool readable = (f->flags & (OF_READ | OF_UPDATE)) != 0;
    if (offset > INT64_MAX / 4 || offset < INT64_MIN / 4)
        return -1;
    int64_t np;
    switch (whence) {
    case 0:
        if (offset < 0)
            return -1;
        np = offset;
        break;
    case 1: np = int64_t(f->position) + offset; break;
    case 2: np = int64_t(c->disk.size) + offset; break;
    default: return -1;
    }
    if (np < 0 || np > INT32_MAX)
        return -1;
    if (whence == 0 && readable && (f->flags & OF_EOF) && offset < int64_t(c->disk.size))
        f->flags &= uint16_t(~OF_EOF);
    if (whence == 1 && readable && (f->flags & OF_EOF) && offset < 0)
        f->flags &= uint16_t(~OF_EOF);
    int rc = 0;
    // Blocks written straight count as buffered here: the cnode follows them as after a flush.
    if ((f->flags & (OF_WRITE | OF_UPDATE)) && (f->write_block_address != 0 || f->unsynced)) {
        rc = flush_write(f, true);
        empty_write_buffer(f);
    }
    f->position = int(np);
    f->read_offset = int(uint32_t(np) % block_size_of(f));
    return rc;
}

CFS_EXPORT long cfs_ftell(CfsOpenFile* f)
{
    CFS_GUARD;
    return handle_valid(f) ? long(f->position) : -1L;
}

CFS_EXPORT void cfs_rewind(CfsOpenFile* f) { cfs_fseek(f, 0, 0); }

CFS_EXPORT int cfs_eof(CfsOpenFile* f)
{
    CFS_GUARD;
    return handle_valid(f) && (f->flags & OF_EOF) ? 1 : 0;
}

CFS_EXPORT int cfs_error(CfsOpenFile* f)
{
    CFS_GUARD;
    return handle_valid(f) && (f->flags & OF_ERROR) ? 1 : 0;
}

CFS_EXPORT void cfs_clear_eof(CfsOpenFile* f)
{
    CFS_GUARD;
    if (handle_valid(f))
        f->flags &= uint16_t(~OF_EOF);
}

CFS_EXPORT int cfs_truncate(CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f))
        return -1;
    return truncate_handle(f);
}
