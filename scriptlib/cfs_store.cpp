// Container format, mounting and the storage core: mount table, allocation, cnode cache, block
// map, write-back and raw block I/O on the host file.
#include "scriptlib/cfs_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
// Thread-local, so a failure on one thread cannot overwrite the code another thread is about to
// read. The getter below therefore has to run on the thread that made the failing call.
__attribute__((visibility("default"))) __thread int cfs_errno = 0;
__attribute__((visibility("default"))) int cfs_get_errno(void) { return cfs_errno; }
}

namespace cfs {

namespace {

// A slot's index doubles as the mount's handle: cfs_mount returns it and each cached cnode stores
// it instead of a pointer. Lookups go through mount_at, so an index kept after the slot is
// released yields nullptr rather than a dangling mount.
Mount g_mounts[kMaxMounts];
// write_meta builds its padded image here. There is one buffer for the whole process, so two
// write_meta calls must not overlap in time. It fits any mounted block size because
// geometry_compute refuses B above kMaxBlock.
uint8_t g_staging[kMaxBlock]; // one block image for short writes, padded with zeros

// Succeeds only when the whole range was read. A short read continues where it stopped and EINTR
// is retried, but a return of 0 (end of file) counts as failure, so a block beyond the end of a
// truncated host file is an error and not a block of zeros.
bool pread_all(int fd, uint8_t* buf, size_t len, uint64_t off)
{
    while (len > 0) {
        ssize_t n = ::pread(fd, buf, len, off_t(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

// Writes the gathered buffers (total `len` bytes) at `off`; `iov` is consumed.
bool pwritev_all(int fd, struct iovec* iov, int n, size_t len, uint64_t off)
{
    while (len > 0) {
        // The kernel refuses more than IOV_MAX pieces in one call; the remaining pieces go out on
        // later turns of the loop, since len still counts their bytes.
        int batch = std::min(n, IOV_MAX);
        ssize_t w = ::pwritev(fd, iov, batch, off_t(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        len -= size_t(w);
        off += uint64_t(w);
        size_t done = size_t(w);
        // Steps past the pieces written in full, then trims the one written in part. With two
        // pieces of 4096 bytes and w = 6000, the first is skipped, done drops to 1904, and the
        // second restarts 1904 bytes in with 2192 bytes left.
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --n;
        }
        // After the last piece iov points past the end of the array, so it may be touched only
        // while pieces remain.
        if (n > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

bool pwrite_all(int fd, const uint8_t* buf, size_t len, uint64_t off)
{
    while (len > 0) {
        ssize_t n = ::pwrite(fd, buf, len, off_t(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

// With k pointers per indirect block, ipow(k, l) is the number of data blocks below one pointer of
// level l. Level 0 gives 1, a data block itself.
uint64_t ipow(uint64_t k, int e)
{
    uint64_t r = 1;
    while (e-- > 0)
        r *= k;
    return r;
}

// Rounds up; a = 0 gives 0, which the block-count code relies on to add no indirect blocks for an
// unused level. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Returns an array of four pointers for level 1 and of two for levels 2 and 3. Level 0 has to be
// handled by the caller through the direct pointers, because any other value falls through to the
// triple-indirect array.
uint32_t* level_pointers(CfsDiskCnode& d, int level)
{
    switch (level) {
    case 1: return d.single_indirect;
    case 2: return d.double_indirect;
    default: return d.triple_indirect;
    }
}

// A block address packs the group in the top 8 bits and the index within the group in the low 24.
// This turns the unpacked pair into a byte position in the host file without a range check, so
// callers check the pair first.
uint64_t block_byte_offset(const Mount& m, uint32_t group, uint32_t index)
{
    return m.groups[group].offset + uint64_t(index) * m.B;
}

// Accepts metadata blocks (superblock, descriptor, bitmaps, cnode table) as well as data. Code
// that follows an address taken from a cnode or an indirect block must use the stricter
// valid_data_block instead.
bool meta_index_ok(const Mount& m, uint32_t group, uint32_t index)
{
    return group < m.N && index < m.groups[group].desc.group_blocks;
}

// ---- cache of indirect and cnode-table blocks ----

MetaBlock* meta_find(Mount& m, uint32_t addr)
{
    // Runs of lookups hit one block (a file's growth fills one indirect block a block at a time).
    MetaBlock* e = m.meta_last;
    // meta_last is just a shortcut and is not cleared when its entry is dropped or reused.
    // Comparing both valid and addr here is what keeps a stale shortcut from returning another
    // block's image.
    if (!e || !e->valid || e->addr != addr) {
        const auto it = m.meta_at.find(addr);
        if (it == m.meta_at.end())
            return nullptr;
        e = &m.meta[it->second];
        m.meta_last = e;
    }
    // A lookup counts as a use: the higher the clock value, the later meta_slot will evict the
    // entry.
    e->used = ++m.meta_clock;
    return e;
}

// Whether any cached block lies in [addr, addr + count): one pass without branches.
bool meta_holds_range(const Mount& m, uint32_t addr, uint32_t count)
{
    // The subtraction is unsigned, so one comparison tests both ends of the range: for addr = 100
    // and count = 8, a = 103 gives 3 and matches, while a = 99 wraps to a huge value and does not.
    // Zero marks an empty entry; it cannot be a cached block, since cached blocks are cnode-table
    // or data blocks with an index of at least 4.
    uint32_t any = 0;
    for (uint32_t a : m.meta_addrs)
        any |= uint32_t(a != 0) & uint32_t(a - addr < count);
    return any != 0;
}

// Entry e now holds block addr.
void meta_enter(Mount& m, MetaBlock& e, uint32_t addr)
{
    // The entry, the address map and the flat address array describe the same contents and have to
    // change together: meta_find trusts the map, meta_holds_range the array. The caller fills
    // e.data beforehand and sets the use clock itself.
    e.addr = addr;
    e.valid = true;
    m.meta_at[addr] = int(&e - m.meta);
    m.meta_addrs[&e - m.meta] = addr;
}

// Forgets the entry without writing it, so a deferred change is lost unless the caller wrote it
// out first or is replacing the block anyway. The buffer stays allocated for the next block that
// takes the entry.
void meta_drop(Mount& m, MetaBlock& e)
{
    if (e.dirty)
        --m.meta_dirty;
    if (e.valid)
        m.meta_at.erase(e.addr);
    m.meta_addrs[&e - m.meta] = 0;
    e.dirty = false;
    e.valid = false;
}

// Call this for a dirty entry only, because success lowers the mount's dirty count. On failure the
// entry stays dirty and counted, and a later flush tries again.
int meta_write_out(Mount& m, MetaBlock& e)
{
    if (!pwrite_all(m.fd, e.data, m.B, block_byte_offset(m, e.addr >> 24, e.addr & 0xFFFFFF))) {
        set_errno(CFS_EIO);
        return -1;
    }
    e.dirty = false;
    --m.meta_dirty;
    return 0;
}

// A free entry for a new block: the least recently used one, written out first when dirty.
MetaBlock* meta_slot(Mount& m)
{
    // An unused entry is taken at once; otherwise the smallest use clock loses. Eviction reuses
    // the buffer, so a data pointer obtained earlier from the cache may show another block after
    // any call that can load one.
    MetaBlock* pick = nullptr;
    for (MetaBlock& e : m.meta) {
        if (!e.valid) {
            pick = &e;
            break;
        }
        if (!pick || e.used < pick->used)
            pick = &e;
    }
    // If the deferred image cannot be written, the entry stays as it is and the request fails;
    // evicting it would lose changes that exist nowhere else.
    if (pick->valid && pick->dirty && meta_write_out(m, *pick) != 0)
        return nullptr;
    if (pick->valid)
        m.meta_at.erase(pick->addr);
    // The entry leaves the map and the address array before its new contents arrive. If the
    // allocation below or the caller's read then fails, it is simply empty and cannot be found
    // under the old address.
    m.meta_addrs[pick - m.meta] = 0;
    pick->valid = false;
    if (!pick->data) {
        pick->data = static_cast<uint8_t*>(std::malloc(m.B));
        if (!pick->data) {
            set_errno(CFS_ENOMEM);
            return nullptr;
        }
    }
    return pick;
}

// The cached image of block (group, index), read from disk when not cached; nullptr on failure.
MetaBlock* meta_load(Mount& m, uint32_t group, uint32_t index)
{
    // The shift binds tighter than the bitwise or, so this is (group << 24) | index: group 2,
    // index 5 becomes 0x02000005.
    uint32_t addr = group << 24 | index;
    if (MetaBlock* e = meta_find(m, addr))
        return e;
    MetaBlock* e = meta_slot(m);
    if (!e)
        return nullptr;
    // A failed read may have overwritten part of the buffer. meta_slot has already marked the
    // entry invalid and meta_enter is not reached, so the half-read image is never found.
    if (!meta_index_ok(m, group, index) || !pread_all(m.fd, e->data, m.B, block_byte_offset(m, group, index))) {
        set_errno(CFS_EIO);
        return nullptr;
    }
    meta_enter(m, *e, addr);
    e->used = ++m.meta_clock;
    return e;
}

} // namespace

// The lock is created on first use, so it is ready even for a call made during static
// initialisation elsewhere. It is recursive so that a thread already holding it can enter another
// guarded function without blocking itself.
std::recursive_mutex& big_lock()
{
    static std::recursive_mutex mu;
    return mu;
}

// Does not own the cnode. free_cache and put_cnode reset it before deleting the cnode it points
// to.
CfsCnode* g_current_root = nullptr;

uint32_t now_seconds() { return uint32_t(std::time(nullptr)); }

// ---------------------------------------------------------------- records

void superblock_encode(Superblock& sb)
{
    std::memset(sb.raw, 0, sizeof sb.raw);
    std::memcpy(sb.raw, "CFS", 4);
    put16(sb.raw + 4, 0);
    put16(sb.raw + 6, 1);
    put32(sb.raw + 8, sb.block_size);
    put32(sb.raw + 12, sb.container_size);
    put32(sb.raw + 16, sb.bytes_per_cnode);
    put32(sb.raw + 20, sb.group_size);
    put32(sb.raw + 24, sb.group_count);
    put32(sb.raw + 28, sb.total_blocks);
    put32(sb.raw + 32, sb.cnode_table_blocks);
    put32(sb.raw + 36, sb.free_blocks);
}

// Unpacks the fields without judging them; load_header decides whether they form a valid container
// before anything is sized from them.
void superblock_decode(Superblock& sb)
{
    sb.block_size = get32(sb.raw + 8);
    sb.container_size = get32(sb.raw + 12);
    sb.bytes_per_cnode = get32(sb.raw + 16);
    sb.group_size = get32(sb.raw + 20);
    sb.group_count = get32(sb.raw + 24);
    sb.total_blocks = get32(sb.raw + 28);
    sb.cnode_table_blocks = get32(sb.raw + 32);
    sb.free_blocks = get32(sb.raw + 36);
}

// Like superblock_encode, this refreshes only the raw image. The offsets must match
// groupdesc_decode, and data_offset is in bytes while the counts before it are in blocks.
void groupdesc_encode(GroupDesc& gd)
{
    std::memset(gd.raw, 0, sizeof gd.raw);
    put32(gd.raw + 0, gd.group_blocks);
    put32(gd.raw + 4, gd.superblock_blocks);
    put32(gd.raw + 8, gd.descriptor_blocks);
    put32(gd.raw + 12, gd.bitmap_blocks);
    put32(gd.raw + 16, gd.cnode_table_blocks);
    put32(gd.raw + 20, gd.free_blocks);
    put32(gd.raw + 24, gd.data_offset);
}

void groupdesc_decode(GroupDesc& gd)
{
    gd.group_blocks = get32(gd.raw + 0);
    gd.superblock_blocks = get32(gd.raw + 4);
    gd.descriptor_blocks = get32(gd.raw + 8);
    gd.bitmap_blocks = get32(gd.raw + 12);
    gd.cnode_table_blocks = get32(gd.raw + 16);
    gd.free_blocks = get32(gd.raw + 20);
    gd.data_offset = get32(gd.raw + 24);
}

// Lays out one 128-byte record: 24 bytes of scalar fields, 16 direct pointers up to byte 88, 4
// single-indirect up to 104, 2 double up to 112, 2 triple up to 120, then 8 reserved bytes.
// cnode_decode must mirror any change.
void cnode_encode(const CfsDiskCnode& c, uint8_t* p)
{
    put16(p + 0, c.links);
    put16(p + 2, c.mode);
    put32(p + 4, c.atime);
    put32(p + 8, c.ctime);
    put32(p + 12, c.mtime);
    put32(p + 16, c.size);
    put32(p + 20, c.block_count);
    for (int i = 0; i < 16; ++i)
        put32(p + 24 + 4 * i, c.direct[i]);
    for (int i = 0; i < 4; ++i)
        put32(p + 88 + 4 * i, c.single_indirect[i]);
    for (int i = 0; i < 2; ++i) {
        put32(p + 104 + 4 * i, c.double_indirect[i]);
        put32(p + 112 + 4 * i, c.triple_indirect[i]);
    }
    // The reserved bytes are carried through decode and encode unchanged, so rewriting a cnode
    // does not erase what was stored there.
    std::memcpy(p + 120, c.reserved, 8);
}

void cnode_decode(const uint8_t* p, CfsDiskCnode& c)
{
    c.links = get16(p + 0);
    c.mode = get16(p + 2);
    c.atime = get32(p + 4);
    c.ctime = get32(p + 8);
    c.mtime = get32(p + 12);
    c.size = get32(p + 16);
    c.block_count = get32(p + 20);
    for (int i = 0; i < 16; ++i)
        c.direct[i] = get32(p + 24 + 4 * i);
    for (int i = 0; i < 4; ++i)
        c.single_indirect[i] = get32(p + 88 + 4 * i);
    for (int i = 0; i < 2; ++i) {
        c.double_indirect[i] = get32(p + 104 + 4 * i);
        c.triple_indirect[i] = get32(p + 112 + 4 * i);
    }
    std::memcpy(c.reserved, p + 120, 8);
}

// Derives the whole layout from block size B, container size S and bytes per cnode C, or refuses
// it. With B = 4096, S = 1 GiB and C = 8192: N = 4 groups of G = 65536 blocks, T = 262144 blocks,
// K = 4096 cnode-table blocks at E = 1024 per full group, and F = 262144 - 16 - 4096 = 258032 free
// blocks. g must not be used after a false return, as it may be partly filled.
bool geometry_compute(uint32_t B, uint32_t S, uint32_t C, Geometry& g)
{
    // Blocks beyond what a 16-bit record length spans hold directories in chunks (dir_step).
    if (B % 512 != 0 || B < kMinBlock || B > kMaxBlock)
        return false;
    if (C % 512 != 0 || C < B)
        return false;
    if (S % B != 0 || uint64_t(S) < 8ull * B || S > uint32_t(INT32_MAX))
        return false;
    // A group is as large as its two bitmap blocks can describe: 2 * B bytes of 8 bits cover 16 *
    // B blocks of B bytes.
    uint64_t group_bytes = 16ull * B * B;
    uint64_t N = ceil_div(S, group_bytes);
    // The group number has to fit in the top 8 bits of a block address, hence at most 256 groups.
    if (N < 1 || N > 256)
        return false;
    g.B = B;
    g.S = S;
    g.C = C;
    g.N = uint32_t(N);
    g.T = S / B;
    g.G = 16 * B;
    uint64_t cnodes = S / C;
    uint64_t K = ceil_div(cnodes, B / 128);
    g.E = uint32_t(16ull * B * 128 / C);
    // Signed arithmetic lets a layout that does not fit appear as a negative number instead of
    // wrapping. The last group gets whatever the full groups leave of blocks, table and free
    // space.
    int64_t F = int64_t(g.T) - 4 * int64_t(N) - int64_t(K);
    int64_t last_blocks = int64_t(g.T) - int64_t(g.G) * int64_t(N - 1);
    int64_t last_table = int64_t(K) - int64_t(g.E) * int64_t(N - 1);
    int64_t last_free = F - (int64_t(g.G) - g.E - 4) * int64_t(N - 1);
    // The last group must hold its four fixed blocks and its share of the cnode table. At B = 4096
    // and C = 8192, a container two blocks longer than one full group is refused: last_blocks is
    // 2, last_table is 1, and 2 < 4 + 1.
    if (F < 0 || last_table < 0 || last_blocks < 4 + last_table || 4 + int64_t(g.E) > g.G)
        return false;
    g.K = uint32_t(K);
    g.F = uint32_t(F);
    g.last_blocks = uint32_t(last_blocks);
    g.last_table = uint32_t(last_table);
    g.last_free = uint32_t(last_free);
    return true;
}

// ---------------------------------------------------------------- level arithmetic

uint64_t blocks_for_data(uint64_t d, uint32_t k)
{
    uint64_t total = d;
    if (d <= 16)
        return total;
    uint64_t rem = d - 16;
    uint64_t n1 = std::min<uint64_t>(rem, 4ull * k);
    total += ceil_div(n1, k);
    rem -= n1;
    uint64_t k2 = uint64_t(k) * k;
    uint64_t n2 = std::min<uint64_t>(rem, 2 * k2);
    total += ceil_div(n2, k2) + ceil_div(n2, k);
    rem -= n2;
    uint64_t k3 = k2 * k;
    uint64_t n3 = std::min<uint64_t>(rem, 2 * k3);
    total += ceil_div(n3, k3) + ceil_div(n3, k2) + ceil_div(n3, k);
    return total;
}

// Inverts blocks_for_data by binary search, which works because the total rises with every data
// block. It cannot exceed bc blocks of data, so that bounds the search.
bool data_for_blocks(uint64_t bc, uint32_t k, uint64_t& d)
{
    uint64_t k2 = uint64_t(k) * k;
    uint64_t dmax = 16 + 4ull * k + 2 * k2 + 2 * k2 * k;
    uint64_t lo = 0, hi = std::min(bc, dmax);
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (blocks_for_data(mid, k) < bc)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Not every total is possible. 16 data blocks make 16 and 17 make 18, so a stored count of 17
    // belongs to no valid file and is refused.
    if (blocks_for_data(lo, k) != bc)
        return false;
    d = lo;
    return true;
}

// Finds which pointer level holds data block i and its position within that level. With k = 1024,
// i = 15 is direct, i = 20 is level 1 at position 4, and i = 6000 is level 2 at position 1888.
// False means the index lies beyond what the triple-indirect pointers reach.
bool level_of(uint64_t i, uint32_t k, int& level, uint64_t& pos)
{
    uint64_t caps[4] = {16, 4ull * k, 2ull * k * k, 2ull * k * k * k};
    for (int l = 0; l < 4; ++l) {
        if (i < caps[l]) {
            level = l;
            pos = i;
            return true;
        }
        i -= caps[l];
    }
    return false;
}

// ---------------------------------------------------------------- mount table

Mount* mount_at(int slot)
{
    if (slot < 0 || slot >= kMaxMounts || !g_mounts[slot].in_use)
        return nullptr;
    return &g_mounts[slot];
}

// Claims the first unused slot and resets it to defaults. The reset frees nothing, so
// release_mount_slot must already have given back the previous mount's buffers and descriptor. -1
// means the table is full.
int alloc_mount_slot()
{
    for (int i = 0; i < kMaxMounts; ++i) {
        if (!g_mounts[i].in_use) {
            Mount& m = g_mounts[i];
            m = Mount{};
            m.index = i;
            m.in_use = true;
            return i;
        }
    }
    return -1;
}

// Deletes the cached cnodes whatever their reference count and without writing them. Changes worth
// keeping must have gone through sync_mount, and no caller may still hold a cnode pointer.
static void free_cache(Mount& m)
{
    CfsCnode* c = m.cache_head;
    while (c) {
        CfsCnode* next = c->next;
        if (c == g_current_root)
            g_current_root = nullptr;
        delete c;
        c = next;
    }
    m.cache_head = nullptr;
}

// Handles are closed first, while their cnodes and the mount still exist; cnodes, bitmaps, cached
// blocks and the descriptor follow. Deferred block writes are discarded here, so a clean unmount
// calls sync_mount beforehand. It also serves half-built mounts, which may have no group table or
// no open file yet.
void release_mount_slot(int slot)
{
    if (slot < 0 || slot >= kMaxMounts)
        return;
    Mount& m = g_mounts[slot];
    close_all_handles(slot);
    free_cache(m);
    if (m.groups) {
        for (uint32_t g = 0; g < m.N; ++g)
            std::free(m.groups[g].bitmap);
        delete[] m.groups;
    }
    for (MetaBlock& e : m.meta)
        std::free(e.data);
    if (m.fd >= 0)
        ::close(m.fd);
    m = Mount{};
}

// The index must lie past the group's metadata, which takes at least four blocks. Address 0
// therefore fails this test, and that is why 0 can stand for "no block" in return values
// throughout.
bool valid_data_block(const Mount& m, uint32_t addr)
{
    uint32_t g = addr >> 24, i = addr & 0xFFFFFF;
    return g < m.N && i >= m.groups[g].first_data && i < m.groups[g].desc.group_blocks;
}

// Indexes 0 and 1 are excluded in every group. The product is taken in 64 bits because the table
// size comes from the descriptor.
bool valid_cnode_number(const Mount& m, uint32_t number)
{
    uint32_t g = number >> 24, i = number & 0xFFFFFF;
    return g < m.N && i >= 2 && uint64_t(i) < uint64_t(m.groups[g].desc.cnode_table_blocks) * (m.B / 128);
}

// ---------------------------------------------------------------- raw I/O

int read_meta(Mount& m, uint8_t* buf, uint32_t group, uint32_t index)
{
    if (meta_index_ok(m, group, index))
        if (MetaBlock* e = meta_find(m, group << 24 | index)) {
            std::memcpy(buf, e->data, m.B);
            return 0;
        }
    if (!meta_index_ok(m, group, index) || !pread_all(m.fd, buf, m.B, block_byte_offset(m, group, index))) {
        set_errno(CFS_EIO);
        return -1;
    }
    return 0;
}

// Always writes a whole block: bytes after len become zero, and a null buf writes a block of
// zeros. That is how grow_file clears a new block without needing an image of its own.
int write_meta(Mount& m, const uint8_t* buf, size_t len, uint32_t group, uint32_t index)
{
    if (len > m.B || !meta_index_ok(m, group, index)) {
        set_errno(CFS_EIO);
        return -1;
    }
    const uint8_t* src = buf;
    if (len < m.B || !buf) {
        if (buf && len)
            std::memcpy(g_staging, buf, len);
        std::memset(g_staging + (buf ? len : 0), 0, m.B - (buf ? len : 0));
        src = g_staging;
    }
    MetaBlock* e = meta_find(m, group << 24 | index);
    if (e) {
        // This write supersedes a deferred one.
        if (e->dirty) {
            e->dirty = false;
            --m.meta_dirty;
        }
        // The source may be the cached image itself, and memcpy must not be given overlapping
        // buffers.
        if (e->data != src)
            std::memcpy(e->data, src, m.B);
    }
    if (!pwrite_all(m.fd, src, m.B, block_byte_offset(m, group, index))) {
        if (e)
            meta_drop(m, *e); // read again from disk, as without the cache
        set_errno(CFS_EIO);
        return -1;
    }
    return 0;
}

// img is the image of the whole block, of which only bytes [lo, hi) go to disk; the cached copy
// receives all of it. The caller guarantees that the bytes outside the range already match the
// disk. An empty range writes nothing and succeeds.
int write_meta_part(Mount& m, const uint8_t* img, uint32_t group, uint32_t index, uint32_t lo, uint32_t hi)
{
    if (!meta_index_ok(m, group, index)) {
        set_errno(CFS_EIO);
        return -1;
    }
    hi = std::min(hi, m.B);
    MetaBlock* e = meta_find(m, group << 24 | index);
    if (e) {
        if (e->dirty) {
            // A deferred image differs from the disk anywhere: this write supersedes it whole.
            e->dirty = false;
            --m.meta_dirty;
            lo = 0;
            hi = m.B;
        }
        if (e->data != img)
            std::memcpy(e->data, img, m.B);
    }
    if (lo < hi && !pwrite_all(m.fd, img + lo, hi - lo, block_byte_offset(m, group, index) + lo)) {
        if (e)
            meta_drop(m, *e); // read again from disk, as without the cache
        set_errno(CFS_EIO);
        return -1;
    }
    return 0;
}

// Adds the data-area check to write_meta_part, so an address read from a damaged cnode cannot
// overwrite a group's metadata.
int write_block_part(Mount& m, const uint8_t* img, uint32_t addr, uint32_t lo, uint32_t hi)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return -1;
    }
    return write_meta_part(m, img, addr >> 24, addr & 0xFFFFFF, lo, hi);
}

// The returned pointer leads into the cache and holds only until another block is loaded, which
// may evict this one. Read the wanted entry before following it.
const uint8_t* read_indirect(Mount& m, uint32_t addr)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return nullptr;
    }
    MetaBlock* e = meta_load(m, addr >> 24, addr & 0xFFFFFF);
    return e ? e->data : nullptr;
}

// With fresh set, the block was just allocated, so the disk is not read and the image starts as
// zeros. The result is not yet marked dirty: the caller edits it and then calls meta_mark_dirty,
// or the change stays in memory and is lost on eviction. As with read_indirect, another load may
// invalidate the pointer.
uint8_t* indirect_for_update(Mount& m, uint32_t addr, bool fresh)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return nullptr;
    }
    if (!fresh) {
        MetaBlock* e = meta_load(m, addr >> 24, addr & 0xFFFFFF);
        return e ? e->data : nullptr;
    }
    MetaBlock* e = meta_find(m, addr);
    if (!e && !(e = meta_slot(m)))
        return nullptr;
    if (e->dirty) {
        e->dirty = false;
        --m.meta_dirty;
    }
    std::memset(e->data, 0, m.B);
    meta_enter(m, *e, addr);
    e->used = ++m.meta_clock;
    return e->data;
}

// The block has to be in the cache still, otherwise nothing is recorded. Marking it twice counts
// it once, which keeps meta_dirty equal to the number of deferred images.
void meta_mark_dirty(Mount& m, uint32_t addr)
{
    MetaBlock* e = meta_find(m, addr);
    if (e && !e->dirty) {
        e->dirty = true;
        ++m.meta_dirty;
    }
}

// Stops at the first failed write and leaves the remaining images dirty, so the caller must not go
// on to write a cnode that depends on them. Written images stay cached, and pointers into them
// remain usable.
int flush_meta(Mount& m)
{
    // Lowest address first, so that runs of indirect blocks go out in file order.
    while (m.meta_dirty > 0) {
        MetaBlock* low = nullptr;
        for (MetaBlock& e : m.meta)
            if (e.valid && e.dirty && (!low || e.addr < low->addr))
                low = &e;
        if (!low)
            break;
        if (meta_write_out(m, *low) != 0)
            return -1;
    }
    return 0;
}

int write_blocks(Mount& m, const uint8_t* const* bufs, uint32_t count, uint32_t addr)
{
    // Consecutive addresses are adjacent in the file only within one group, so both ends must
    // share it. The data area of a group has no gaps, hence two valid ends make the blocks between
    // them valid too. The limit of 1024 is the size of the piece array below.
    if (count == 0 || count > 1024 || !valid_data_block(m, addr) || !valid_data_block(m, addr + count - 1) ||
        (addr >> 24) != ((addr + count - 1) >> 24)) {
        set_errno(CFS_EIO);
        return -1;
    }
    // Copies from an earlier use of the blocks (seldom any: file data is not cached).
    if (meta_holds_range(m, addr, count))
        for (MetaBlock& e : m.meta)
            if (e.valid && e.addr >= addr && e.addr - addr < count)
                meta_drop(m, e);
    // Buffers that follow each other in memory go out as one piece.
    struct iovec iov[1024];
    // Merging keeps the piece list short: of three buffers at p, p + B and q, the first two become
    // one piece of 2 * B bytes and the third its own. If a single piece remains, a plain pwrite
    // does the job.
    int pieces = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (pieces > 0 && static_cast<uint8_t*>(iov[pieces - 1].iov_base) + iov[pieces - 1].iov_len == bufs[i]) {
            iov[pieces - 1].iov_len += m.B;
            continue;
        }
        iov[pieces].iov_base = const_cast<uint8_t*>(bufs[i]);
        iov[pieces].iov_len = m.B;
        ++pieces;
    }
    const uint64_t at = block_byte_offset(m, addr >> 24, addr & 0xFFFFFF);
    if (pieces == 1 ? !pwrite_all(m.fd, static_cast<const uint8_t*>(iov[0].iov_base), iov[0].iov_len, at)
                    : !pwritev_all(m.fd, iov, pieces, size_t(count) * m.B, at)) {
        set_errno(CFS_EIO);
        return -1;
    }
    return 0;
}

// Unlike read_block, a miss here enters the cache, which pays off for blocks that are read
// repeatedly.
int read_block_cached(Mount& m, uint8_t* buf, uint32_t addr)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return -1;
    }
    MetaBlock* e = meta_load(m, addr >> 24, addr & 0xFFFFFF);
    if (!e)
        return -1;
    std::memcpy(buf, e->data, m.B);
    return 0;
}

// Gives direct access to the cached image instead of a copy. The pointer follows the same rule as
// read_indirect: it is good until a later load evicts the block.
uint8_t* block_image(Mount& m, uint32_t addr)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return nullptr;
    }
    MetaBlock* e = meta_load(m, addr >> 24, addr & 0xFFFFFF);
    return e ? e->data : nullptr;
}

int read_block(Mount& m, uint8_t* buf, uint32_t addr)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return -1;
    }
    return read_meta(m, buf, addr >> 24, addr & 0xFFFFFF);
}

int read_blocks(Mount& m, uint8_t* buf, uint32_t addr, uint32_t count)
{
    // The first test also protects addr + count - 1 from running below addr when count is 0. As in
    // write_blocks, the run must stay inside one group.
    if (count == 0 || !valid_data_block(m, addr) || !valid_data_block(m, addr + count - 1) ||
        (addr >> 24) != ((addr + count - 1) >> 24) ||
        !pread_all(m.fd, buf, size_t(count) * m.B, block_byte_offset(m, addr >> 24, addr & 0xFFFFFF))) {
        set_errno(CFS_EIO);
        return -1;
    }
    // The disk was read directly, past the cache, so any cached block in the range is laid over
    // the result; a deferred image would otherwise be missed.
    if (meta_holds_range(m, addr, count))
        for (const MetaBlock& e : m.meta)
            if (e.valid && e.addr >= addr && e.addr - addr < count)
                std::memcpy(buf + size_t(e.addr - addr) * m.B, e.data, m.B);
    return 0;
}

int write_block(Mount& m, const uint8_t* buf, size_t len, uint32_t addr)
{
    if (!valid_data_block(m, addr)) {
        set_errno(CFS_EIO);
        return -1;
    }
    return write_meta(m, buf, len, addr >> 24, addr & 0xFFFFFF);
}

// ---------------------------------------------------------------- allocation

// Notes that byte j of a group's bitmap changed.
static void bitmap_changed(const Mount& m, Group& gr, uint32_t j)
{
    uint32_t h = j / m.B, o = j % m.B;
    if (!(gr.bitmap_stale & (1u << h))) {
        gr.bitmap_stale |= uint8_t(1u << h);
        gr.stale_lo[h] = o;
        gr.stale_hi[h] = o + 1;
    } else {
        gr.stale_lo[h] = std::min(gr.stale_lo[h], o);
        gr.stale_hi[h] = std::max(gr.stale_hi[h], o + 1);
    }
}

// Takes the lowest free block and marks it in memory; the disk learns of it at the next
// write_bitmaps. The contents are not cleared. It returns 0 when the container is full, and a
// caller that fails later must hand the block back with free_block.
uint32_t alloc_block(Mount& m)
{
    for (uint32_t g = 0; g < m.N; ++g) {
        Group& gr = m.groups[g];
        // Rounding down keeps the scan inside the group: for a group of 100 blocks it covers bytes
        // 0 to 11, that is blocks 0 to 95.
        uint32_t bytes = std::min(gr.desc.group_blocks / 8, 2 * m.B);
        // First fit: the scan starts at the hint, before which no byte has an allocatable bit.
        for (uint32_t j = gr.free_hint; j < bytes; ++j) {
            uint8_t v = gr.bitmap[j];
            if (v == 0xFF)
                continue;
            for (int b = 0; b < 8; ++b) {
                if (v & (1u << b))
                    continue;
                uint32_t idx = j * 8 + uint32_t(b);
                if (idx < gr.first_data)
                    continue;
                gr.bitmap[j] = uint8_t(v | (1u << b));
                // The hint stays on this byte rather than the next one, because other bits of the
                // byte may still be free.
                gr.free_hint = j;
                bitmap_changed(m, gr, j);
                m.bitmap_dirty = true;
                return g << 24 | idx;
            }
        }
        // The group is full, so the next call skips it at once. free_block lowers the hint again
        // when a block comes back.
        gr.free_hint = std::max(gr.free_hint, bytes);
    }
    set_errno(CFS_ENOSPC);
    return 0;
}

// Quietly ignores addresses outside the data area, so callers can pass pointers from a damaged
// cnode. Nothing here checks for remaining references: the owner must have let go of the block
// first, as free_file_blocks does.
void free_block(Mount& m, uint32_t addr)
{
    if (!valid_data_block(m, addr))
        return;
    uint32_t g = addr >> 24, i = addr & 0xFFFFFF;
    if (MetaBlock* e = meta_find(m, addr)) {
        // A deferred indirect block goes out as it would have been written already; either way
        // the copy is forgotten, since the block may come back as data.
        if (e->dirty)
            meta_write_out(m, *e);
        meta_drop(m, *e);
    }
    Group& gr = m.groups[g];
    gr.bitmap[i / 8] &= uint8_t(~(1u << (i % 8)));
    bitmap_changed(m, gr, i / 8);
    gr.free_hint = std::min(gr.free_hint, i / 8);
    m.bitmap_dirty = true;
}

// There is at most one cached cnode per number, so all holders share its fields and its reference
// count.
static CfsCnode* cache_find(Mount& m, uint32_t number)
{
    for (CfsCnode* c = m.cache_head; c; c = c->next)
        if (c->number == number)
            return c;
    return nullptr;
}

// Needs bad_cnodes in ascending order, which scan_cnodes establishes at mount time.
static bool is_bad(const Mount& m, uint32_t number)
{
    return std::binary_search(m.bad_cnodes.begin(), m.bad_cnodes.end(), number);
}

// Finds a free slot in the cnode tables and returns it as an empty cnode with one link and one
// reference, which the caller gives back through put_cnode. A slot is free when its link count on
// disk is 0 and no cnode in memory uses its number.
CfsCnode* alloc_cnode(Mount& m)
{
    uint32_t per = m.B / 128;
    for (uint32_t g = 0; g < m.N; ++g) {
        uint32_t count = m.groups[g].desc.cnode_table_blocks * per;
        uint32_t loaded = UINT32_MAX;
        const uint8_t* table = nullptr;
        // First fit: the scan starts at the hint, before which no cnode is free or unreadable.
        uint32_t& hint = m.groups[g].cnode_hint;
        // The hint moves along with the scan up to the first unreadable table block and then stays
        // there, so a later call tries that block again instead of skipping it for good.
        bool advance = true;
        for (uint32_t idx = std::max<uint32_t>(hint, 2); idx < count; ++idx) {
            uint32_t number = g << 24 | idx;
            if (advance)
                hint = idx;
            // The link count on disk is not enough. A removed file that is still open may show 0
            // there while its blocks are in use, and a newly allocated cnode may not have been
            // written yet; both are found in the cache.
            if (is_bad(m, number) || cache_find(m, number))
                continue;
            uint32_t tb = idx / per;
            if (tb != loaded) {
                MetaBlock* e = meta_load(m, g, 4 + tb);
                if (!e) {
                    // Jumps to the last cnode of the block so that the loop's increment lands on
                    // the next one: with 32 cnodes per block and tb = 2, idx becomes 95 and
                    // continues at 96.
                    idx = (tb + 1) * per - 1; // unreadable table block: its cnodes count as taken
                    advance = false;
                    continue;
                }
                table = e->data;
                loaded = tb;
            }
            if (get16(table + (idx % per) * 128) != 0)
                continue;
            CfsCnode* c = get_cnode(m, number);
            if (!c)
                continue;
            dir_index_drop(m, number);
            CfsDiskCnode fresh{};
            fresh.links = 1;
            c->disk = fresh;
            // These two are derived from the block count, which has just become 0, and must agree
            // with it before grow_file uses them.
            c->data_blocks = 0;
            c->last_level = 0;
            touch_cnode(c, 32);
            return c;
        }
    }
    set_errno(CFS_ENOSPC);
    return nullptr;
}

// ---------------------------------------------------------------- cnode cache

static bool derive_blocks(const Mount& m, CfsCnode* c)
{
    uint64_t d = 0;
    if (!data_for_blocks(c->disk.block_count, m.k, d) || d > m.sb.total_blocks ||
        uint64_t(c->disk.size) > d * m.B || c->disk.size > uint32_t(INT32_MAX))
        return false;
    c->data_blocks = int(d);
    int level = 0;
    uint64_t pos = 0;
    if (d > 0)
        level_of(d - 1, m.k, level, pos);
    c->last_level = level;
    return true;
}

// Returns the shared cnode with one more reference, loading it if needed; each success must be
// matched by a put_cnode. A cnode found in the cache passed the checks when it was loaded and is
// not checked again.
CfsCnode* get_cnode(Mount& m, uint32_t number)
{
    if (CfsCnode* c = cache_find(m, number)) {
        // One more reference would wrap the count to 0, and the next put_cnode would then delete a
        // cnode still in use.
        if (c->refs == 0xFFFF) {
            set_errno(CFS_ENOMEM);
            return nullptr;
        }
        ++c->refs;
        return c;
    }
    if (!valid_cnode_number(m, number) || is_bad(m, number)) {
        set_errno(CFS_EIO);
        return nullptr;
    }
    uint32_t per = m.B / 128, idx = number & 0xFFFFFF;
    MetaBlock* table = meta_load(m, number >> 24, 4 + idx / per);
    if (!table)
        return nullptr;
    CfsCnode* c = new (std::nothrow) CfsCnode{};
    if (!c) {
        set_errno(CFS_ENOMEM);
        return nullptr;
    }
    cnode_decode(table->data + (idx % per) * 128, c->disk);
    c->mount = m.index;
    c->number = number;
    c->refs = 1;
    c->flags = CN_LOADED;
    if (c->disk.links == 0) {
        // A free cnode's block fields mean nothing: treat it as empty.
        CfsDiskCnode empty{};
        empty.mode = c->disk.mode;
        empty.atime = c->disk.atime;
        empty.ctime = c->disk.ctime;
        empty.mtime = c->disk.mtime;
        c->disk = empty;
    } else if (!derive_blocks(m, c)) {
        delete c;
        set_errno(CFS_EIO);
        return nullptr;
    }
    // append at the tail
    if (!m.cache_head) {
        m.cache_head = c;
    } else {
        CfsCnode* t = m.cache_head;
        while (t->next)
            t = t->next;
        t->next = c;
        c->prev = t;
    }
    return c;
}

// The levels add up: any value records an access, 16 and above also a modification of the
// contents, 32 and above also a change of the cnode itself. All use one reading of the clock, so
// times set together are equal.
void touch_cnode(CfsCnode* c, int level)
{
    uint32_t t = now_seconds();
    c->flags |= CN_ACCESSED;
    c->disk.atime = t;
    if (level >= 16) {
        c->flags |= CN_MODIFIED;
        c->disk.mtime = t;
    }
    if (level >= 32) {
        c->flags |= CN_CHANGED;
        c->disk.ctime = t;
    }
}

// Writes just this cnode's 128 bytes within its table block, leaving its neighbours alone. With B
// = 4096, index 35 is slot 3 of the second table block, bytes 384 to 512. It does not write
// bitmaps or clear the dirty flags; write_cnode does both.
int write_cnode_raw(Mount& m, const CfsCnode* c)
{
    uint32_t per = m.B / 128, idx = c->number & 0xFFFFFF;
    if (!valid_cnode_number(m, c->number)) {
        set_errno(CFS_EIO);
        return -1;
    }
    MetaBlock* table = meta_load(m, c->number >> 24, 4 + idx / per);
    if (!table)
        return -1;
    // Deferred indirect blocks reach the disk before a cnode that may count them.
    if (m.meta_dirty > 0 && flush_meta(m) != 0)
        return -1;
    // The slot is about to become free on disk, so alloc_cnode must be able to reach it again.
    if (c->disk.links == 0) {
        uint32_t& hint = m.groups[c->number >> 24].cnode_hint;
        hint = std::min(hint, idx);
    }
    uint8_t enc[kCnodeBytes];
    cnode_encode(c->disk, enc);
    uint8_t* slot = table->data + (idx % per) * 128;
    if (std::memcmp(slot, enc, kCnodeBytes) == 0)
        return 0; // the cached block is the one on disk: the write would change nothing
    std::memcpy(slot, enc, kCnodeBytes);
    uint32_t at = (idx % per) * 128;
    return write_meta_part(m, table->data, c->number >> 24, 4 + idx / per, at, at + kCnodeBytes);
}

// The order on disk is bitmaps, indirect blocks, cnode. A stop in between leaves blocks marked but
// unowned, which scan_cnodes can reclaim at the next mount; the opposite order would leave a cnode
// pointing at blocks the bitmap calls free.
int write_cnode(CfsCnode* c)
{
    Mount* m = mount_at(c->mount);
    if (!m) {
        set_errno(CFS_EIO);
        return -1;
    }
    // Blocks a cnode points to are marked on disk before the cnode is.
    if (m->bitmap_dirty && write_bitmaps(*m) != 0)
        return -1;
    if (write_cnode_raw(*m, c) != 0)
        return -1;
    c->flags &= ~CN_DIRTY;
    return 0;
}

// Gives back one reference; null is accepted. A dirty cnode is written at every put, not just the
// last. When the count reaches 0 the cnode is unlinked from the cache list and deleted, so the
// caller's pointer is dead afterwards.
void put_cnode(CfsCnode* c)
{
    if (!c)
        return;
    Mount* m = mount_at(c->mount);
    if (!m)
        return;
    if (c->refs > 0)
        --c->refs;
    // A removed file keeps its blocks while anyone holds it open. This must come before the write
    // below, so that the emptied block fields are what gets stored.
    if (c->refs == 0 && c->disk.links == 0 && c->disk.block_count != 0)
        free_file_blocks(c); // last handle of a removed file
    if (c->flags & CN_DIRTY)
        write_cnode(c);
    if (c->refs == 0) {
        if (c->prev)
            c->prev->next = c->next;
        else
            m->cache_head = c->next;
        if (c->next)
            c->next->prev = c->prev;
        if (c == g_current_root)
            g_current_root = nullptr;
        // Free again for alloc_cnode, unless its slot on disk is known to be in use (links written).
        if (c->disk.links == 0 || (c->flags & CN_DIRTY)) {
            uint32_t& hint = m->groups[c->number >> 24].cnode_hint;
            hint = std::min(hint, c->number & 0xFFFFFF);
        }
        delete c;
    }
}

// ---------------------------------------------------------------- block map

uint32_t block_address(CfsCnode* c, uint64_t i)
{
    Mount* m = mount_at(c->mount);
    if (!m) {
        set_errno(CFS_EIO);
        return 0;
    }
    // Pointers beyond data_blocks may hold leftovers, for instance from a failed grow_file, so
    // they must not be followed.
    if (i >= uint64_t(c->data_blocks)) {
        set_errno(CFS_ESIZE);
        return 0;
    }
    int level;
    uint64_t pos;
    if (!level_of(i, m->k, level, pos)) {
        set_errno(CFS_EIO);
        return 0;
    }
    touch_cnode(c, 8);
    uint32_t addr;
    if (level == 0) {
        addr = c->disk.direct[pos];
    } else {
        uint64_t span = ipow(m->k, level);
        addr = level_pointers(c->disk, level)[pos / span];
        uint64_t rem = pos % span;
        for (int l = level; l >= 1; --l) {
            const uint8_t* img = read_indirect(*m, addr);
            if (!img) {
                set_errno(CFS_EIO);
                return 0;
            }
            uint64_t sub = ipow(m->k, l - 1);
            addr = get32(img + 4 * (rem / sub));
            rem %= sub;
        }
    }
    // Checks the final address as well, since a direct pointer or a last-level entry has not been
    // tested by read_indirect.
    if (!valid_data_block(*m, addr)) {
        set_errno(CFS_EIO);
        return 0;
    }
    return addr;
}

namespace {

// Records what one growth step allocated, so that grow_file can undo it and knows how much to add
// to block_count. Four entries suffice: at most three indirect blocks and one data block.
struct Allocated {
    uint32_t list[4];
    int n = 0;
};

// The indirect blocks changed here are updated in the block cache and their writes deferred
// (see MetaBlock): nothing on disk counts the new entries before the cnode is written.
bool grow_in(Mount& m, uint32_t& slot, int level, uint64_t rem, Allocated& al, uint32_t& data_addr)
{
    bool fresh = rem == 0;
    uint32_t at;
    if (fresh) {
        at = alloc_block(m);
        if (!at)
            return false;
        al.list[al.n++] = at;
    } else {
        at = slot;
    }
    uint8_t* img = indirect_for_update(m, at, fresh);
    if (!img) {
        set_errno(CFS_EIO);
        return false;
    }
    uint64_t sub = ipow(m.k, level - 1);
    uint32_t entry = uint32_t(4 * (rem / sub));
    if (level == 1) {
        uint32_t d = alloc_block(m);
        if (!d)
            return false;
        al.list[al.n++] = d;
        put32(img + entry, d);
        data_addr = d;
    } else {
        // child is a copy, not a reference into img, because the recursion can load other blocks
        // and reuse the buffer img points to.
        uint32_t child = get32(img + entry);
        if (!grow_in(m, child, level - 1, rem % sub, al, data_addr))
            return false;
        // The child's update may have pushed this block out of the cache: fetch it again.
        if (!(img = indirect_for_update(m, at, false))) {
            set_errno(CFS_EIO);
            return false;
        }
        put32(img + entry, child);
    }
    meta_mark_dirty(m, at);
    // The caller's pointer changes only after everything below succeeded, so a failure leaves the
    // parent as it was.
    slot = at;
    return true;
}

} // namespace

// Appends one data block and updates the cnode in memory; the caller sets the file size and writes
// the cnode. Unless zero_new_block is set, the block keeps whatever it held before, so the caller
// has to fill it.
int grow_file(CfsCnode* c, bool zero_new_block, uint32_t* new_addr)
{
    Mount* m = mount_at(c->mount);
    if (!m) {
        set_errno(CFS_EIO);
        return -1;
    }
    int level;
    uint64_t pos;
    // Growth adds at most four blocks, so this margin keeps the 32-bit block_count from wrapping.
    if (!level_of(uint64_t(c->data_blocks), m->k, level, pos) ||
        uint64_t(c->disk.block_count) + 4 > UINT32_MAX) {
        set_errno(CFS_EIO);
        return -1;
    }
    Allocated al;
    uint32_t data_addr = 0;
    if (level == 0) {
        data_addr = alloc_block(*m);
        if (!data_addr)
            return -1;
        if (zero_new_block && write_block(*m, nullptr, 0, data_addr) != 0) {
            free_block(*m, data_addr);
            return -1;
        }
        c->disk.direct[pos] = data_addr;
        al.n = 1;
    } else {
        uint64_t span = ipow(m->k, level);
        uint32_t& slot = level_pointers(c->disk, level)[pos / span];
        // Working on a copy keeps the cnode untouched until the new block is fully in place,
        // including its zero fill.
        uint32_t copy = slot;
        if (!grow_in(*m, copy, level, pos % span, al, data_addr) ||
            (zero_new_block && write_block(*m, nullptr, 0, data_addr) != 0)) {
            // Hands back the new blocks, indirect ones included. An older indirect block may keep
            // the new entry in its image, but data_blocks has not grown, so no reader gets that
            // far.
            for (int i = 0; i < al.n; ++i)
                free_block(*m, al.list[i]);
            return -1;
        }
        slot = copy;
    }
    c->disk.block_count += uint32_t(al.n);
    c->last_level = level;
    c->data_blocks += 1;
    touch_cnode(c, 16);
    if (new_addr)
        *new_addr = data_addr;
    return 0;
}

namespace {

// Gathers the indirect block at addr and what lies below it; count is the number of data blocks
// under this pointer. Bad addresses and unreadable blocks are skipped instead of failing, so
// removing a damaged file still frees what can be found.
void collect_tree(Mount& m, uint32_t addr, int level, uint64_t count, std::vector<uint32_t>& out)
{
    if (!valid_data_block(m, addr))
        return;
    out.push_back(addr);
    std::vector<uint8_t> img(m.B);
    if (read_block(m, img.data(), addr) != 0)
        return;
    uint64_t sub = ipow(m.k, level - 1);
    uint64_t children = ceil_div(count, sub);
    for (uint64_t i = 0; i < children && i < m.k; ++i) {
        uint32_t child = get32(img.data() + 4 * i);
        if (level == 1) {
            if (valid_data_block(m, child))
                out.push_back(child);
        } else {
            // All children but the last are full: with count = 1500 and sub = 1024, the first is
            // walked for 1024 data blocks and the second for 476.
            collect_tree(m, child, level - 1, std::min(sub, count - i * sub), out);
        }
    }
}

// Every block held by a file of d data blocks (data and indirect).
void collect_file_blocks(Mount& m, const CfsDiskCnode& dc, uint64_t d, std::vector<uint32_t>& out)
{
    uint64_t n0 = std::min<uint64_t>(d, 16);
    for (uint64_t i = 0; i < n0; ++i)
        if (valid_data_block(m, dc.direct[i]))
            out.push_back(dc.direct[i]);
    uint64_t rem = d - n0;
    uint64_t caps[4] = {16, 4ull * m.k, 2ull * m.k * m.k, 2ull * m.k * m.k * m.k};
    const uint32_t* ptrs[4] = {nullptr, dc.single_indirect, dc.double_indirect, dc.triple_indirect};
    for (int l = 1; l <= 3 && rem > 0; ++l) {
        // Each level takes its share of the remaining blocks, and pointers past that share are not
        // looked at. ptrs[0] is unused because the direct blocks were handled above.
        uint64_t n = std::min(rem, caps[l]);
        uint64_t span = ipow(m.k, l);
        for (uint64_t p = 0; p < ceil_div(n, span); ++p)
            collect_tree(m, ptrs[l][p], l, std::min(span, n - p * span), out);
        rem -= n;
    }
}

} // namespace

// Empties the cnode and frees its blocks. The addresses are gathered first, since clearing the
// pointers and the block count destroys the only way to find them. The link count is left to the
// caller.
void free_file_blocks(CfsCnode* c)
{
    Mount* m = mount_at(c->mount);
    if (!m)
        return;
    dir_index_drop(*m, c->number);
    std::vector<uint32_t> blocks;
    collect_file_blocks(*m, c->disk, uint64_t(c->data_blocks), blocks);
    CfsDiskCnode& d = c->disk;
    d.size = 0;
    d.block_count = 0;
    std::memset(d.direct, 0, sizeof d.direct);
    std::memset(d.single_indirect, 0, sizeof d.single_indirect);
    std::memset(d.double_indirect, 0, sizeof d.double_indirect);
    std::memset(d.triple_indirect, 0, sizeof d.triple_indirect);
    c->last_level = 0;
    c->data_blocks = 0;
    touch_cnode(c, 32);
    // The emptied cnode reaches the disk before its blocks can be handed out again.
    if (write_cnode_raw(*m, c) == 0)
        c->flags &= ~CN_DIRTY;
    for (uint32_t b : blocks)
        free_block(*m, b);
}

// ---------------------------------------------------------------- write-back

int write_bitmaps(Mount& m)
{
    // Only the bytes of bitmap blocks that may differ from their copy on disk are written: the
    // others would be rewritten with the same bytes.
    for (uint32_t g = 0; g < m.N; ++g) {
        Group& gr = m.groups[g];
        for (uint32_t h = 0; h < 2; ++h) {
            if (!(gr.bitmap_stale & (1u << h)))
                continue;
            if (write_meta_part(m, gr.bitmap + h * m.B, g, 2 + h, gr.stale_lo[h], gr.stale_hi[h]) != 0)
                return -1;
            gr.bitmap_stale &= uint8_t(~(1u << h));
        }
    }
    m.bitmap_dirty = false;
    return 0;
}

// Writes the mount's state out and carries on after an error, so that one bad block does not keep
// the others from the disk; the result is -1 if any step failed. Each group receives a copy of the
// superblock in block 0 and its own descriptor in block 1.
int sync_mount(Mount& m)
{
    int rc = 0;
    if (flush_meta(m) != 0)
        rc = -1;
    for (uint32_t g = 0; g < m.N; ++g)
        if (write_meta(m, m.sb.raw, kHeaderBytes, g, 0) != 0)
            rc = -1;
    if (m.bitmap_dirty && write_bitmaps(m) != 0)
        rc = -1;
    for (CfsCnode* c = m.cache_head; c; c = c->next)
        if ((c->flags & CN_DIRTY) && write_cnode(c) != 0)
            rc = -1;
    for (uint32_t g = 0; g < m.N; ++g)
        if (write_meta(m, m.groups[g].desc.raw, kHeaderBytes, g, 1) != 0)
            rc = -1;
    // Writing cnodes and descriptors comes after the first bitmap write, so this second pass picks
    // up whatever became stale in the meantime.
    if (write_bitmaps(m) != 0)
        rc = -1;
    return rc;
}

// ---------------------------------------------------------------- mounting

namespace {

// Sets up the group table of a mount from a checked geometry (descriptors as created).
bool build_groups(Mount& m, const Geometry& geo)
{
    m.groups = new (std::nothrow) Group[geo.N];
    if (!m.groups)
        return false;
    m.N = geo.N;
    for (uint32_t g = 0; g < geo.N; ++g) {
        Group& gr = m.groups[g];
        gr.offset = uint64_t(g) * m.group_bytes;
        gr.bitmap = static_cast<uint8_t*>(std::calloc(2, m.B));
        if (!gr.bitmap)
            return false;
        gr.desc.group_blocks = geo.group_blocks(g);
        gr.desc.superblock_blocks = 1;
        gr.desc.descriptor_blocks = 1;
        gr.desc.bitmap_blocks = 2;
        gr.desc.cnode_table_blocks = geo.table_blocks(g);
        gr.desc.free_blocks = geo.free_blocks(g);
        // The same boundary in two units: with B = 4096 and 1024 table blocks, data starts at
        // block 1028 of the group, which is byte 4210688 from the group's start.
        gr.desc.data_offset = m.B * (gr.desc.cnode_table_blocks + 4);
        gr.first_data = 4 + gr.desc.cnode_table_blocks;
    }
    return true;
}

// Marks the superblock, descriptor, bitmap and cnode-table blocks in use. On mounting this
// overrides the bitmap read from disk, so a cleared metadata bit there cannot lead to such a block
// being handed out.
void mark_metadata(Mount& m)
{
    for (uint32_t g = 0; g < m.N; ++g)
        for (uint32_t i = 0; i < m.groups[g].first_data; ++i)
            m.groups[g].bitmap[i / 8] |= uint8_t(1u << (i % 8));
}

// Walks the block tree of one cnode, claiming every block; false on a bad address, a block
// held twice (within the file or by an earlier cnode) or an unreadable indirect block.
struct Claims {
    // Built from the cnodes alone and kept apart from the stored bitmaps, so that the two can be
    // compared afterwards.
    std::vector<std::vector<uint8_t>> bits;
    // Returns false if the block already has an owner. There is no range check, so the address
    // must have passed valid_data_block first.
    bool claim(uint32_t addr)
    {
        uint32_t g = addr >> 24, i = addr & 0xFFFFFF;
        uint8_t& byte = bits[g][i / 8];
        uint8_t mask = uint8_t(1u << (i % 8));
        if (byte & mask)
            return false;
        byte |= mask;
        return true;
    }
};

bool claim_tree(Mount& m, Claims& cl, uint32_t addr, int level, uint64_t count, std::vector<uint8_t>& img)
{
    // Claiming the block before reading it is also what ends a loop: a tree that leads back to one
    // of its own blocks fails at the second claim.
    if (!valid_data_block(m, addr) || !cl.claim(addr))
        return false;
    if (read_block(m, img.data(), addr) != 0)
        return false;
    uint64_t sub = ipow(m.k, level - 1);
    uint64_t children = ceil_div(count, sub);
    // The entries are copied out because the recursive calls read into the same img buffer;
    // reading them from img after the first child would yield that child's entries.
    std::vector<uint32_t> entries(children);
    for (uint64_t i = 0; i < children; ++i)
        entries[i] = get32(img.data() + 4 * i);
    for (uint64_t i = 0; i < children; ++i) {
        if (level == 1) {
            if (!valid_data_block(m, entries[i]) || !cl.claim(entries[i]))
                return false;
        } else if (!claim_tree(m, cl, entries[i], level - 1, std::min(sub, count - i * sub), img)) {
            return false;
        }
    }
    return true;
}

// Applies the same count and size tests as derive_blocks and then claims each block. Claims made
// before a failure are not withdrawn, so the blocks found up to that point remain marked in use.
bool claim_cnode(Mount& m, Claims& cl, const CfsDiskCnode& dc, std::vector<uint8_t>& img)
{
    uint64_t d = 0;
    if (!data_for_blocks(dc.block_count, m.k, d) || d > m.sb.total_blocks ||
        uint64_t(dc.size) > d * m.B || dc.size > uint32_t(INT32_MAX))
        return false;
    uint64_t n0 = std::min<uint64_t>(d, 16);
    for (uint64_t i = 0; i < n0; ++i)
        if (!valid_data_block(m, dc.direct[i]) || !cl.claim(dc.direct[i]))
            return false;
    uint64_t rem = d - n0;
    uint64_t caps[4] = {16, 4ull * m.k, 2ull * m.k * m.k, 2ull * m.k * m.k * m.k};
    const uint32_t* ptrs[4] = {nullptr, dc.single_indirect, dc.double_indirect, dc.triple_indirect};
    for (int l = 1; l <= 3 && rem > 0; ++l) {
        uint64_t n = std::min(rem, caps[l]);
        uint64_t span = ipow(m.k, l);
        for (uint64_t p = 0; p < ceil_div(n, span); ++p)
            if (!claim_tree(m, cl, ptrs[l][p], l, std::min(span, n - p * span), img))
                return false;
        rem -= n;
    }
    return true;
}

// Checks every cnode in use. Cnodes whose blocks are out of range, shared or looped are
// refused from then on (error 3 at use); blocks of the others are kept marked in use.
bool scan_cnodes(Mount& m)
{
    Claims cl;
    cl.bits.resize(m.N);
    for (uint32_t g = 0; g < m.N; ++g)
        cl.bits[g].assign(2 * m.B, 0);
    std::vector<uint8_t> table(m.B), img(m.B);
    uint32_t per = m.B / 128;
    for (uint32_t g = 0; g < m.N; ++g) {
        for (uint32_t tb = 0; tb < m.groups[g].desc.cnode_table_blocks; ++tb) {
            // An unreadable table block fails the whole mount: the blocks its cnodes hold would be
            // unknown, and the allocator could give them away.
            if (read_meta(m, table.data(), g, 4 + tb) != 0)
                return false;
            for (uint32_t s = 0; s < per; ++s) {
                uint32_t idx = tb * per + s;
                if (idx < 2)
                    continue;
                CfsDiskCnode dc;
                cnode_decode(table.data() + s * 128, dc);
                if (dc.links == 0)
                    continue;
                if (!claim_cnode(m, cl, dc, img))
                    m.bad_cnodes.push_back(g << 24 | idx);
            }
        }
    }
    // Data blocks marked in use that no cnode in use holds were left by a writer that ended
    // before its cnode reached the disk. Once every cnode's blocks are accounted for (none
    // refused), they are free again, and the bitmaps go to the disk at once.
    bool freed = false;
    // A refused cnode was not walked to the end, so some blocks that look unowned may be its own.
    // With even one refused, nothing is freed.
    if (m.bad_cnodes.empty()) {
        for (uint32_t g = 0; g < m.N; ++g) {
            Group& gr = m.groups[g];
            // Two bitmap blocks hold 16 * B bits, so the scan must not go past that.
            const uint32_t end = std::min<uint32_t>(gr.desc.group_blocks, 16 * m.B);
            for (uint32_t i = gr.first_data; i < end; ++i) {
                const uint8_t mask = uint8_t(1u << (i % 8));
                if ((gr.bitmap[i / 8] & mask) && !(cl.bits[g][i / 8] & mask)) {
                    gr.bitmap[i / 8] &= uint8_t(~mask);
                    freed = true;
                }
            }
        }
    }
    // The reverse correction: a block that a cnode holds but the stored bitmap shows as free is
    // marked in use, so alloc_block cannot give it to a second file.
    for (uint32_t g = 0; g < m.N; ++g)
        for (uint32_t j = 0; j < 2 * m.B; ++j)
            m.groups[g].bitmap[j] |= cl.bits[g][j];
    // is_bad searches this list by halves and depends on the order.
    std::sort(m.bad_cnodes.begin(), m.bad_cnodes.end());
    if (freed) {
        m.bitmap_dirty = true;
        write_bitmaps(m); // a failure leaves them dirty for the next write
    }
    return true;
}

// Reads and checks the superblock and group descriptors; -2 on any mismatch.
int load_header(Mount& m, uint64_t file_size)
{
    uint8_t first[kHeaderBytes];
    // Only the header is read at first, because the block size needed for anything larger is
    // itself stored there.
    if (!pread_all(m.fd, first, kHeaderBytes, 0)) {
        set_errno(CFS_EIO);
        return -2;
    }
    std::memcpy(m.sb.raw, first, kHeaderBytes);
    superblock_decode(m.sb);
    Geometry geo;
    const Superblock& sb = m.sb;
    // The layout is recomputed from the three basic sizes and the stored figures must agree with
    // it, so later code can size buffers and index groups from them. Free-block counts are not
    // compared. A container larger than its host file is refused as cut short.
    if (std::memcmp(sb.raw, "CFS", 4) != 0 || get16(sb.raw + 4) != 0 || get16(sb.raw + 6) != 1 ||
        !geometry_compute(sb.block_size, sb.container_size, sb.bytes_per_cnode, geo) ||
        sb.group_count != geo.N || sb.group_size != uint32_t(16ull * geo.B * geo.B) ||
        sb.total_blocks != geo.T || sb.cnode_table_blocks != geo.K || sb.container_size > file_size) {
        set_errno(CFS_ESIZE);
        return -2;
    }
    m.B = geo.B;
    m.k = geo.B / 4;
    m.group_bytes = 16ull * geo.B * geo.B;
    if (!build_groups(m, geo)) {
        set_errno(CFS_ENOMEM);
        return -2;
    }
    std::vector<uint8_t> blk(m.B);
    for (uint32_t g = 0; g < m.N; ++g) {
        Group& gr = m.groups[g];
        // Keeps the computed descriptor before the one from disk is decoded over it; the two are
        // then compared.
        GroupDesc expect = gr.desc;
        if (read_meta(m, blk.data(), g, 1) != 0)
            return -2;
        std::memcpy(gr.desc.raw, blk.data(), kHeaderBytes);
        groupdesc_decode(gr.desc);
        if (gr.desc.group_blocks != expect.group_blocks || gr.desc.superblock_blocks != 1 ||
            gr.desc.descriptor_blocks != 1 || gr.desc.bitmap_blocks != 2 ||
            gr.desc.cnode_table_blocks != expect.cnode_table_blocks ||
            gr.desc.data_offset != expect.data_offset) {
            set_errno(CFS_ESIZE);
            return -2;
        }
        if (read_meta(m, gr.bitmap, g, 2) != 0 || read_meta(m, gr.bitmap + m.B, g, 3) != 0)
            return -2;
    }
    // Comes before the scan so that the bitmaps already cover the metadata when scan_cnodes
    // compares and possibly writes them.
    mark_metadata(m);
    if (!scan_cnodes(m))
        return -2;
    return 0;
}

} // namespace

bool is_dir(const CfsCnode* c) { return (c->disk.mode & CFS_MODE_DIR) != 0; }
bool is_aspect_dir(const CfsCnode* c)
{
    return (c->disk.mode & (CFS_MODE_DIR | CFS_MODE_ASPECT)) == (CFS_MODE_DIR | CFS_MODE_ASPECT);
}

} // namespace cfs

using namespace cfs;

// Returns the slot number on success, -1 if the file cannot be opened, is already mounted or no
// slot is free, -2 if the container fails its checks, and -4 if the root is not a usable
// directory.
extern "C" __attribute__((visibility("default"))) int cfs_mount(const char* path)
{
    CFS_GUARD;
    // The length limit is what the strcpy into the mount's path below depends on.
    if (!path || std::strlen(path) > size_t(kMaxMountPath))
        return -1;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    for (int i = 0; i < kMaxMounts; ++i) {
        Mount* o = mount_at(i);
        // Device and inode catch the same file under a different name, such as a link. Two mounts
        // of one file would each keep their own bitmaps and caches and overwrite the other's
        // changes.
        if (o && (std::strcmp(o->path, path) == 0 || (o->dev == st.st_dev && o->ino == st.st_ino))) {
            ::close(fd);
            return -1;
        }
    }
    int slot = alloc_mount_slot();
    if (slot < 0) {
        ::close(fd);
        return -1;
    }
    Mount& m = *mount_at(slot);
    m.fd = fd;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    std::strcpy(m.path, path);
    if (load_header(m, uint64_t(st.st_size)) != 0) {
        release_mount_slot(slot);
        return -2;
    }
    CfsCnode* root = get_cnode(m, kRootCnode);
    if (!root || root->disk.links == 0 || !is_dir(root)) {
        set_errno(CFS_EIO);
        release_mount_slot(slot);
        return -4;
    }
    // The reference taken above is not given back, which keeps the root cached for the life of the
    // mount; free_cache deletes it at release.
    g_current_root = root;
    reclaim_unnamed(m); // beyond the plain mount: what a writer cut short left unnamed is freed
    return slot;
}

namespace cfs {
namespace {
// Atomic because the setter takes no lock and may run while another thread unmounts.
std::atomic<UnmountListener> g_unmount_listener{nullptr};
}

void set_unmount_listener(UnmountListener fn)
{
    g_unmount_listener = fn;
}
} // namespace cfs

// The path has to be spelled exactly as it was for cfs_mount. If the final sync fails, the mount
// stays in its slot and -1 is returned, so the call can be repeated, although the handles are
// already closed.
extern "C" __attribute__((visibility("default"))) int cfs_umount(const char* path)
{
    CFS_GUARD;
    if (!path)
        return -1;
    for (int i = 0; i < kMaxMounts; ++i) {
        Mount* m = mount_at(i);
        if (!m || std::strcmp(m->path, path) != 0)
            continue;
        // The pointer is loaded once, so the value tested is the value called even if it is
        // replaced meanwhile. The listener runs while the mount and its handles still exist.
        if (UnmountListener fn = g_unmount_listener.load())
            fn(i);
        close_all_handles(i);
        if (sync_mount(*m) != 0)
            return -1;
        release_mount_slot(i);
        return 0;
    }
    return -1;
}

// Borrows a mount slot for the duration, so that the ordinary allocation and write routines can
// build the container, and releases it at the end: the new container is not left mounted.
extern "C" __attribute__((visibility("default"))) int cfs_make_new_fs(const char* path, int block_size,
                                                                      int total_size, int bytes_per_cnode)
{
    CFS_GUARD;
    int slot = alloc_mount_slot();
    if (slot < 0)
        return -1;
    Geometry geo;
    // The sizes are rounded down, not refused. A block size of 5000 becomes 4608, and a total of
    // 1000000 then becomes 217 blocks, 999936 bytes. Zero or negative arguments become 0, which
    // geometry_compute turns away.
    uint32_t B = block_size > 0 ? uint32_t(block_size / 512) * 512 : 0;
    uint32_t C = bytes_per_cnode > 0 ? uint32_t(bytes_per_cnode / 512) * 512 : 0;
    uint32_t S = (B > 0 && total_size > 0) ? uint32_t(total_size) / B * B : 0;
    if (!path || !geometry_compute(B, S, C, geo)) {
        set_errno(CFS_ESIZE);
        release_mount_slot(slot);
        return -1;
    }
    Mount& m = *mount_at(slot);
    // O_EXCL makes creation fail if the path exists, so an existing file is not overwritten.
    m.fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m.fd < 0) {
        release_mount_slot(slot);
        return -1;
    }
    struct stat made{};
    ::fstat(m.fd, &made);
    // From here on a failure removes the file it made: a partial container would stand in the way
    // of every later creation (O_EXCL) and could not be mounted either.
    auto fail = [&](int err) {
        release_mount_slot(slot);
        struct stat now{};
        // The path is removed only if it still names the file created here; something else may
        // have taken the name in the meantime.
        if (::stat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            ::unlink(path);
        // Passing 0 keeps the error that the failed call has already set.
        if (err)
            set_errno(err);
        return -1;
    };
    {
        std::vector<uint8_t> zeros(std::min<uint32_t>(S, kMaxBlock), 0); // fill in 512 KiB chunks
        uint64_t off = 0;
        // The zeros matter: a cnode with link count 0 is free, so this initialises the cnode
        // tables. Writing them out also reveals a full host disk now instead of during later use.
        while (off < S) {
            size_t n = size_t(std::min<uint64_t>(zeros.size(), S - off));
            if (!pwrite_all(m.fd, zeros.data(), n, off))
                return fail(CFS_EIO);
            off += n;
        }
    }
    m.B = geo.B;
    m.k = geo.B / 4;
    m.group_bytes = 16ull * geo.B * geo.B;
    m.sb.block_size = geo.B;
    m.sb.container_size = geo.S;
    m.sb.bytes_per_cnode = geo.C;
    m.sb.group_size = uint32_t(m.group_bytes);
    m.sb.group_count = geo.N;
    m.sb.total_blocks = geo.T;
    m.sb.cnode_table_blocks = geo.K;
    m.sb.free_blocks = geo.F;
    superblock_encode(m.sb);
    if (!build_groups(m, geo))
        return fail(CFS_ENOMEM);
    for (uint32_t g = 0; g < m.N; ++g)
        groupdesc_encode(m.groups[g].desc);
    mark_metadata(m);

    // The root's slot still holds zeros, so get_cnode returns it as an empty cnode and grow_file
    // can give it its first block.
    CfsCnode* root = get_cnode(m, kRootCnode);
    uint32_t block = 0;
    if (!root || grow_file(root, false, &block) != 0) {
        put_cnode(root);
        return fail(0);
    }
    root->disk.mode = CFS_MODE_DIR;
    // One block; in blocks a record length cannot span, its first 512-byte chunk only.
    root->disk.size = dir_step(m.B);
    // The two entries written below, "." and "..", both name the root, which is its own parent.
    root->disk.links = 2;
    touch_cnode(root, 32);
    // Builds the first directory block by hand. The record for "." takes 12 bytes and the one for
    // ".." stretches over the rest, so the two lengths add up to dir_step, which is also the
    // root's size.
    std::vector<uint8_t> dir(m.B, 0);
    put32(dir.data() + 0, kRootCnode);
    put16(dir.data() + 4, 12);
    dir[7] = 1;
    dir[8] = '.';
    put32(dir.data() + 12, kRootCnode);
    put16(dir.data() + 16, uint16_t(dir_step(m.B) - 12));
    dir[19] = 2;
    dir[20] = '.';
    dir[21] = '.';
    // The steps stop at the first failure. sync_mount comes last, since it adds the superblock
    // copies, descriptors and bitmaps without which the file cannot be mounted.
    bool ok = write_cnode(root) == 0 && write_block(m, dir.data(), m.B, block) == 0 && sync_mount(m) == 0;
    put_cnode(root);
    if (!ok)
        return fail(CFS_EIO);
    release_mount_slot(slot);
    return 0;
}
