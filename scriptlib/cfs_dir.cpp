// Path names and directories: lookup from the current root, directory records, and the
// directory exports (mkdir, rmdir, link, remove, rename, status and listing).
#include "scriptlib/cfs_internal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace cfs {

namespace {

struct Rec {
    uint32_t cnode;
    uint16_t rec_len;
    uint8_t name_len;
    bool name_ok; // name and its zero byte lie inside the record
    uint32_t off;
};

// Visits the records of one directory block image, of which the first `limit` bytes are in use.
// fn(record, offset of the previous record in the block or -1) returns true to stop. Returns 1
// when stopped, 0 at the end, -1 on a damaged block (cfs_errno 3).
template <class Fn>
int block_scan(uint32_t B, const uint8_t* img, uint32_t limit, Fn fn)
{
    uint32_t off = 0;
    int prev = -1;
    while (off < limit) {
        if (off + kDirHead > B) {
            set_errno(CFS_EIO);
            return -1;
        }
        Rec r;
        r.cnode = get32(img + off);
        r.rec_len = get16(img + off + 4);
        r.name_len = img[off + 7];
        r.off = off;
        if (r.rec_len == 0) { // unused filler
            off += 8;
            continue;
        }
        if (r.rec_len < 8 || off + r.rec_len > B) {
            set_errno(CFS_EIO);
            return -1;
        }
        r.name_ok = uint32_t(r.name_len) + 8 < r.rec_len;
        if (fn(r, prev))
            return 1;
        prev = int(off);
        off += r.rec_len;
    }
    return 0;
}

// Bytes of directory block blk that its records occupy.
uint32_t block_limit(const Mount& m, const CfsCnode* dir, int blk)
{
    return uint32_t(std::min<uint64_t>(m.B, uint64_t(dir->disk.size) - uint64_t(blk) * m.B));
}

// Blocks a walk of the directory visits.
int dir_blocks(const Mount& m, const CfsCnode* dir)
{
    uint64_t by_size = (uint64_t(dir->disk.size) + m.B - 1) / m.B;
    return int(std::min<uint64_t>(uint64_t(std::max(dir->data_blocks, 0)), by_size));
}

// Visits the records of a directory block by block. fn(block index, address, image, record,
// offset of the previous record in the block or -1) returns true to stop. Returns 1 when
// stopped, 0 at the end, -1 on a damaged directory (cfs_errno 3).
template <class Fn>
int dir_scan(Mount& m, CfsCnode* dir, std::vector<uint8_t>& img, Fn fn)
{
    img.resize(m.B);
    uint64_t size = dir->disk.size;
    for (int blk = 0; blk < dir->data_blocks && uint64_t(blk) * m.B < size; ++blk) {
        uint32_t addr = block_address(dir, uint64_t(blk));
        if (!addr || read_block_cached(m, img.data(), addr) != 0) {
            set_errno(CFS_EIO);
            return -1;
        }
        int r = block_scan(m.B, img.data(), block_limit(m, dir, blk),
                           [&](const Rec& rec, int prev) { return fn(blk, addr, rec, prev); });
        if (r != 0)
            return r;
    }
    return 0;
}

bool rec_is(const uint8_t* img, const Rec& r, const std::string& name)
{
    return r.cnode != 0 && r.name_ok && r.name_len == name.size() &&
           std::memcmp(img + r.off + 8, name.data(), name.size()) == 0;
}
bool rec_is(const std::vector<uint8_t>& img, const Rec& r, const std::string& name)
{
    return rec_is(img.data(), r, name);
}

// The longest record dir_add_entry could place at record r (0: none).
uint32_t rec_room(const Rec& r)
{
    if (r.cnode != 0 && !r.name_ok)
        return 0;
    uint32_t own = r.cnode == 0 ? 0 : dir_rec_need(r.name_len);
    return r.rec_len < own ? 0 : r.rec_len - own;
}

void put_rec(uint8_t* p, uint32_t cnode, uint16_t rec_len, const std::string& name)
{
    put32(p, cnode);
    put16(p + 4, rec_len);
    p[6] = 0;
    p[7] = uint8_t(name.size());
    std::memcpy(p + 8, name.data(), name.size());
    p[8 + name.size()] = 0;
}

bool special_name(const std::string& n) { return n.empty() || n == "." || n == ".."; }

// A directory's held cnode by number; nullptr (cfs_errno 2) when it is not a live directory.
CfsCnode* get_dir(Mount& m, uint32_t number)
{
    CfsCnode* c = get_cnode(m, number);
    if (!c)
        return nullptr;
    if (!is_dir(c) || c->disk.links == 0) {
        put_cnode(c);
        set_errno(CFS_ENOTDIR);
        return nullptr;
    }
    return c;
}

// Invalidate listings that buffered a directory's blocks.
void dir_changed(CfsCnode* dir)
{
    CfsOpenFile* table = handle_table(dir->mount);
    for (int i = 0; i < kHandlesPerMount; ++i)
        if ((table[i].flags & OF_INUSE) && table[i].cnode == dir) {
            table[i].read_block_index = -1;
            table[i].read_block_address = 0;
        }
}

// ---- name index ----

bool index_in_step(const DirIndex& ix, const CfsCnode* dir)
{
    return ix.size == dir->disk.size && ix.block_count == dir->disk.block_count &&
           ix.data_blocks == dir->data_blocks && ix.first_block == dir->disk.direct[0];
}

void index_note_cnode(DirIndex& ix, const CfsCnode* dir)
{
    ix.size = dir->disk.size;
    ix.block_count = dir->disk.block_count;
    ix.data_blocks = dir->data_blocks;
    ix.first_block = dir->disk.direct[0];
}

// The room of a block image: the longest record any of its records could take.
int block_room(const Mount& m, const CfsCnode* dir, int blk, const uint8_t* img, uint32_t& room)
{
    room = 0;
    return block_scan(m.B, img, block_limit(m, dir, blk), [&](const Rec& r, int) {
        room = std::max(room, rec_room(r));
        return false;
    });
}

// The index of directory `dir`, built by a walk of its blocks when missing or out of step with
// the cnode; nullptr for a directory of fewer than two blocks, or one whose blocks do not read,
// do not parse or hold a name twice (the callers then walk the blocks themselves).
DirIndex* dir_index_for(Mount& m, CfsCnode* dir)
{
    auto it = m.dir_index.find(dir->number);
    if (dir_blocks(m, dir) < 2) {
        if (it != m.dir_index.end())
            m.dir_index.erase(it);
        return nullptr;
    }
    if (it != m.dir_index.end()) {
        if (index_in_step(it->second, dir)) {
            it->second.used = ++m.dir_clock;
            return &it->second;
        }
        m.dir_index.erase(it);
    }
    const int saved_errno = cfs_errno; // a failed build leaves no trace
    DirIndex ix;
    ix.room.assign(size_t(dir_blocks(m, dir)), 0);
    std::vector<uint8_t> img;
    bool twice = false;
    int r = dir_scan(m, dir, img, [&](int blk, uint32_t, const Rec& rec, int) {
        ix.room[size_t(blk)] = std::max(ix.room[size_t(blk)], rec_room(rec));
        if (rec.cnode == 0 || !rec.name_ok)
            return false;
        std::string name(reinterpret_cast<const char*>(&img[rec.off + 8]), rec.name_len);
        twice = !ix.names.emplace(std::move(name), DirIndex::Entry{rec.cnode, uint32_t(blk)}).second;
        return twice;
    });
    if (r != 0) {
        cfs_errno = saved_errno;
        return nullptr;
    }
    if (m.dir_index.size() >= Mount::kDirIndexes) {
        auto old = m.dir_index.begin();
        for (auto i = m.dir_index.begin(); i != m.dir_index.end(); ++i)
            if (i->second.used < old->second.used)
                old = i;
        m.dir_index.erase(old);
    }
    index_note_cnode(ix, dir);
    ix.used = ++m.dir_clock;
    return &(m.dir_index[dir->number] = std::move(ix));
}

// Whether `target` is `root` or lies below it (directories only; cycles and depth bounded).
int in_subtree(Mount& m, uint32_t root, uint32_t target)
{
    if (root == target)
        return 1;
    std::vector<uint32_t> stack{root};
    std::unordered_set<uint32_t> seen{root};
    std::vector<uint8_t> img;
    while (!stack.empty()) {
        if (seen.size() > 200000) {
            set_errno(CFS_EIO);
            return -1;
        }
        CfsCnode* d = get_cnode(m, stack.back());
        stack.pop_back();
        if (!d)
            continue;
        if (!is_dir(d)) {
            put_cnode(d);
            continue;
        }
        bool found = false;
        std::vector<uint32_t> kids;
        int r = dir_scan(m, d, img, [&](int, uint32_t, const Rec& rec, int) {
            if (rec.cnode == 0 || !rec.name_ok)
                return false;
            std::string n(reinterpret_cast<const char*>(&img[rec.off + 8]), rec.name_len);
            if (n == "." || n == "..")
                return false;
            if (rec.cnode == target) {
                found = true;
                return true;
            }
            kids.push_back(rec.cnode);
            return false;
        });
        put_cnode(d);
        if (r < 0)
            return -1;
        if (found)
            return 1;
        for (uint32_t k : kids)
            if (seen.insert(k).second)
                stack.push_back(k);
    }
    return 0;
}

} // namespace

void dir_index_drop(Mount& m, uint32_t number)
{
    if (!m.dir_index.empty())
        m.dir_index.erase(number);
}

bool split_path(const char* path, PathParts& out)
{
    out = PathParts{};
    if (!path) {
        set_errno(CFS_ENOTFOUND);
        return false;
    }
    size_t len = std::strlen(path);
    if (len > size_t(kMaxPathLen)) {
        set_errno(CFS_ENAMETOOLONG);
        return false;
    }
    std::vector<std::string> comps;
    size_t i = 0;
    while (i < len) {
        while (i < len && path[i] == '/')
            ++i;
        size_t j = i;
        while (j < len && path[j] != '/')
            ++j;
        if (j > i) {
            if (j - i > size_t(kMaxNameLen)) {
                set_errno(CFS_ENAMETOOLONG);
                return false;
            }
            comps.emplace_back(path + i, j - i);
        }
        i = j;
    }
    if (comps.empty()) {
        if (len != 0)
            out.last.push_back('.'); // only separators: the root itself
        return true;
    }
    out.last = comps.back();
    comps.pop_back();
    out.dirs = std::move(comps);
    return true;
}

int resolve_dir(const PathParts& p, Mount*& m, uint32_t& dir)
{
    if (!g_current_root || !(m = mount_at(g_current_root->mount))) {
        set_errno(CFS_ENOTDIR);
        return -1;
    }
    uint32_t cur = g_current_root->number;
    for (const std::string& comp : p.dirs) {
        CfsCnode* d = get_dir(*m, cur);
        if (!d)
            return -1;
        uint32_t next = 0;
        int r = dir_find(*m, d, comp, next);
        put_cnode(d);
        if (r < 0)
            return -1;
        if (r == 1) {
            set_errno(CFS_ENOTDIR);
            return -1;
        }
        cur = next;
    }
    CfsCnode* d = get_dir(*m, cur);
    if (!d)
        return -1;
    put_cnode(d);
    dir = cur;
    return 0;
}

int lookup_path(const char* path, Lookup& out)
{
    PathParts p;
    if (!split_path(path, p))
        return -1;
    Mount* m = nullptr;
    uint32_t dir = 0;
    if (resolve_dir(p, m, dir) != 0)
        return -1;
    if (p.last.empty()) {
        set_errno(CFS_ENOTFOUND);
        return -1;
    }
    CfsCnode* d = get_dir(*m, dir);
    if (!d)
        return -1;
    uint32_t found = 0;
    int r = dir_find(*m, d, p.last, found);
    put_cnode(d);
    if (r < 0)
        return -1;
    if (r == 1) {
        set_errno(CFS_ENOTFOUND);
        return -1;
    }
    CfsCnode* c = get_cnode(*m, found);
    if (!c)
        return -1;
    bool live = c->disk.links > 0;
    put_cnode(c);
    if (!live) { // a name for a free cnode: damaged directory
        set_errno(CFS_EIO);
        return -1;
    }
    out.m = m;
    out.parent = dir;
    out.cnode = found;
    return 0;
}

// 0 found, 1 missing, -1 damaged.
int dir_find(Mount& m, CfsCnode* dir, const std::string& name, uint32_t& cnode)
{
    if (DirIndex* ix = dir_index_for(m, dir)) {
        touch_cnode(dir, 8); // as the block walk does
        auto it = ix->names.find(name);
        if (it == ix->names.end())
            return 1;
        cnode = it->second.cnode;
        return 0;
    }
    std::vector<uint8_t> img;
    int r = dir_scan(m, dir, img, [&](int, uint32_t, const Rec& rec, int) {
        if (!rec_is(img, rec, name))
            return false;
        cnode = rec.cnode;
        return true;
    });
    if (r < 0)
        return -1;
    return r == 1 ? 0 : 1;
}

namespace {

// Writes record (cnode, name) at record r of a block image: into r when unused, else into the
// room after r's own name, r shortened to it. The bytes changed lie in [lo, hi).
void place_rec(uint8_t* img, const Rec& r, uint32_t cnode, const std::string& name, uint32_t& lo, uint32_t& hi)
{
    uint32_t own = (r.cnode == 0) ? 0 : dir_rec_need(r.name_len);
    uint8_t* p = img + r.off;
    if (own == 0) {
        put_rec(p, cnode, r.rec_len, name);
    } else {
        put16(p + 4, uint16_t(own));
        put_rec(p + own, cnode, uint16_t(r.rec_len - own), name);
    }
    lo = r.off + (own == 0 ? 0 : 4);
    hi = r.off + own + 8 + uint32_t(name.size()) + 1;
}

// Takes record r (the previous record of its block at prev, or -1) out of a block image whose
// first `limit` bytes are in use: the previous record grows over it or, first in its block, the
// next record moves back over it. A record left behind with cnode 0 would still be listed as a
// name by readers of the format, so none is left. 0 done, the bytes changed in [lo, hi); 1 when
// neither is possible (alone in its block, or a length would pass 16 bits): the caller then
// writes the directory afresh (dir_rewrite).
int take_out(uint8_t* img, uint32_t limit, const Rec& r, int prev, uint32_t& lo, uint32_t& hi)
{
    const uint32_t end = r.off + r.rec_len;
    if (prev >= 0 && end - uint32_t(prev) <= kMaxRecLen) {
        put16(img + prev + 4, uint16_t(end - uint32_t(prev)));
        lo = uint32_t(prev) + 4;
        hi = lo + 4;
        return 0;
    }
    if (end + kDirHead <= limit) {
        const uint32_t next_cnode = get32(img + end);
        const uint32_t next_len = get16(img + end + 4);
        const uint32_t next_name = img[end + 7];
        if (next_cnode != 0 && next_len >= kDirHead && end + next_len <= limit && next_name + 8 < next_len &&
            r.rec_len + next_len <= kMaxRecLen) {
            const uint32_t bytes = kDirHead + next_name + 1;
            std::memmove(img + r.off, img + end, bytes);
            put16(img + r.off + 4, uint16_t(r.rec_len + next_len));
            lo = r.off;
            hi = r.off + bytes;
            return 0;
        }
    }
    return 1;
}

// Writes directory `dir` afresh without its record named `skip`: the other names packed from
// the start in their order, each block's last record taking the rest of its block (in blocks
// used in chunks, the rest of its chunk). Blocks past the new size stay with the directory for
// later names. 0, or -1 (the directory unchanged when nothing was written).
int dir_rewrite(Mount& m, CfsCnode* dir, const std::string& skip)
{
    struct Kept {
        uint32_t cnode;
        std::string name;
    };
    std::vector<Kept> kept;
    std::vector<uint8_t> img;
    bool skipped = false, damaged = false;
    int r = dir_scan(m, dir, img, [&](int, uint32_t, const Rec& rec, int) {
        if (rec.cnode == 0)
            return false;
        if (!rec.name_ok) {
            damaged = true;
            return true;
        }
        std::string n(reinterpret_cast<const char*>(&img[rec.off + 8]), rec.name_len);
        if (!skipped && n == skip)
            skipped = true;
        else
            kept.push_back({rec.cnode, std::move(n)});
        return false;
    });
    if (r < 0)
        return -1;
    if (damaged || kept.empty()) {
        set_errno(CFS_EIO);
        return -1;
    }
    if (!skipped) {
        set_errno(CFS_ENOTFOUND);
        return -1;
    }
    const uint32_t B = m.B;
    std::vector<std::vector<uint8_t>> blocks(1, std::vector<uint8_t>(B, 0));
    uint32_t off = 0, last = 0;
    for (const Kept& k : kept) {
        const uint32_t need = dir_rec_need(uint32_t(k.name.size()));
        if (off + need > B) {
            put16(&blocks.back()[last + 4], uint16_t(B - last));
            blocks.emplace_back(B, 0);
            off = 0;
        }
        put_rec(blocks.back().data() + off, k.cnode, uint16_t(need), k.name);
        last = off;
        off += need;
    }
    const uint32_t step = dir_step(B);
    const uint32_t end = std::min(B, (off + step - 1) / step * step);
    put16(&blocks.back()[last + 4], uint16_t(end - last));
    if (blocks.size() > size_t(dir_blocks(m, dir))) { // cannot happen: packing never needs more
        set_errno(CFS_EIO);
        return -1;
    }
    dir_index_drop(m, dir->number);
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint32_t addr = block_address(dir, i);
        if (!addr || write_block(m, blocks[i].data(), B, addr) != 0)
            return -1;
    }
    dir->disk.size = uint32_t((blocks.size() - 1) * B + end);
    touch_cnode(dir, 32);
    dir_changed(dir);
    return write_cnode(dir);
}

// dir_add_entry through the index: the first record with room, found from the rooms of the
// blocks. 0 done, -1 failed, 2 no block has room, 1 not handled (the caller walks the blocks).
int indexed_add(Mount& m, CfsCnode* dir, DirIndex& ix, const std::string& name, uint32_t cnode)
{
    const uint32_t need = dir_rec_need(uint32_t(name.size()));
    if (cnode == 0 || ix.names.count(name))
        return 1; // a record the index would not hold: the walk decides where it goes
    size_t blk = 0;
    while (blk < ix.room.size() && ix.room[blk] < need)
        ++blk;
    if (blk == ix.room.size())
        return 2;
    touch_cnode(dir, 8); // as the block walk does
    uint32_t addr = block_address(dir, blk);
    uint8_t* img = addr ? block_image(m, addr) : nullptr;
    if (!img)
        return 1;
    // One pass: the first record with room takes the name; the others keep their room.
    bool placed = false;
    uint32_t room = 0, lo = 0, hi = 0;
    int r = block_scan(m.B, img, block_limit(m, dir, int(blk)), [&](const Rec& rec, int) {
        uint32_t own_room = rec_room(rec);
        if (placed || own_room < need) {
            room = std::max(room, own_room);
            return false;
        }
        place_rec(img, rec, cnode, name, lo, hi);
        placed = true;
        uint32_t own = (rec.cnode == 0) ? 0 : dir_rec_need(rec.name_len);
        room = std::max(room, rec.rec_len - own - need);
        return false;
    });
    if (r != 0 || !placed)
        return 1; // nothing changed yet
    if (write_block_part(m, img, addr, lo, hi) != 0) {
        dir_index_drop(m, dir->number);
        return -1;
    }
    ix.names.emplace(name, DirIndex::Entry{cnode, uint32_t(blk)});
    ix.room[blk] = room;
    touch_cnode(dir, 32);
    dir_changed(dir);
    return 0;
}

// dir_remove_entry through the index. 0 done, -1 failed, 1 not handled.
int indexed_remove(Mount& m, CfsCnode* dir, DirIndex& ix, const std::string& name)
{
    auto it = ix.names.find(name);
    touch_cnode(dir, 8); // as the block walk does
    if (it == ix.names.end()) {
        set_errno(CFS_ENOTFOUND);
        return -1;
    }
    const int blk = int(it->second.block);
    uint32_t addr = block_address(dir, uint64_t(blk));
    uint8_t* img = addr ? block_image(m, addr) : nullptr;
    if (!img)
        return 1;
    uint32_t lo = 0, hi = 0;
    const uint32_t limit = block_limit(m, dir, blk);
    bool taken = false;
    int r = block_scan(m.B, img, limit, [&](const Rec& rec, int prev) {
        if (!rec_is(img, rec, name))
            return false;
        taken = take_out(img, limit, rec, prev, lo, hi) == 0;
        return true;
    });
    if (r != 1 || !taken)
        return 1; // nothing changed yet
    if (write_block_part(m, img, addr, lo, hi) != 0) {
        dir_index_drop(m, dir->number);
        return -1;
    }
    ix.names.erase(it);
    if (block_room(m, dir, blk, img, ix.room[size_t(blk)]) != 0)
        dir_index_drop(m, dir->number);
    touch_cnode(dir, 32);
    dir_changed(dir);
    return 0;
}

} // namespace

int dir_add_entry(Mount& m, CfsCnode* dir, const std::string& name, uint32_t cnode)
{
    if (name.empty() || name.size() > size_t(kMaxNameLen)) {
        set_errno(CFS_ENAMETOOLONG);
        return -1;
    }
    const uint32_t need = dir_rec_need(uint32_t(name.size()));
    DirIndex* ix = dir_index_for(m, dir);
    if (ix) {
        const int saved_errno = cfs_errno;
        int done = indexed_add(m, dir, *ix, name, cnode);
        if (done <= 0)
            return done;
        if (done == 1 || dir->disk.size % m.B != 0) {
            cfs_errno = saved_errno;
            dir_index_drop(m, dir->number);
            ix = nullptr;
        }
    }
    std::vector<uint8_t> img;
    if (!ix) {
        bool placed = false, failed = false;
        int r = dir_scan(m, dir, img, [&](int, uint32_t addr, const Rec& rec, int) {
            if (rec_room(rec) < need)
                return false;
            uint32_t lo = 0, hi = 0;
            place_rec(img.data(), rec, cnode, name, lo, hi);
            failed = write_block_part(m, img.data(), addr, lo, hi) != 0;
            placed = true;
            return true;
        });
        if (r < 0 || failed)
            return -1;
        if (placed) {
            touch_cnode(dir, 32);
            dir_changed(dir);
            return 0;
        }
    } else {
        touch_cnode(dir, 8); // no block has room: the walk would have read them all
    }
    if (dir->disk.size % m.B != 0 && m.B > kMaxDirBlock) {
        // A block used in chunks: the name goes into a new chunk after the used part.
        const uint64_t last_blk = dir->disk.size / m.B;
        const uint32_t used = dir->disk.size % m.B;
        const uint32_t end = std::min(m.B, (used + need + kDirChunk - 1) / kDirChunk * kDirChunk);
        uint32_t addr = last_blk < uint64_t(dir->data_blocks) ? block_address(dir, last_blk) : 0;
        if (used % 4 != 0 || !addr) {
            set_errno(CFS_EIO);
            return -1;
        }
        img.resize(m.B);
        if (read_block(m, img.data(), addr) != 0)
            return -1;
        put_rec(img.data() + used, cnode, uint16_t(end - used), name);
        if (write_block_part(m, img.data(), addr, used, used + kDirHead + uint32_t(name.size()) + 1) != 0)
            return -1;
        dir->disk.size += end - used;
        dir_index_drop(m, dir->number);
        touch_cnode(dir, 32);
        dir_changed(dir);
        return write_cnode(dir);
    }
    if (dir->disk.size % m.B != 0) {
        // A directory whose last block is used only in part: let its last record take the rest
        // of the block, then place the name again.
        uint64_t last_blk = dir->disk.size / m.B;
        uint32_t used = dir->disk.size % m.B;
        int last_off = -1;
        uint32_t last_addr = 0;
        int r = dir_scan(m, dir, img, [&](int blk, uint32_t addr, const Rec& rec, int) {
            if (uint64_t(blk) == last_blk && rec.off + rec.rec_len == used) {
                last_off = int(rec.off);
                last_addr = addr;
            }
            return false;
        });
        if (r < 0 || last_off < 0 || last_blk >= uint64_t(dir->data_blocks)) {
            set_errno(CFS_EIO);
            return -1;
        }
        if (read_block(m, img.data(), last_addr) != 0)
            return -1;
        put16(&img[size_t(last_off) + 4], uint16_t(get16(&img[size_t(last_off) + 4]) + (m.B - used)));
        if (write_block(m, img.data(), m.B, last_addr) != 0)
            return -1;
        dir->disk.size = uint32_t((last_blk + 1) * m.B);
        touch_cnode(dir, 32);
        if (write_cnode(dir) != 0)
            return -1;
        return dir_add_entry(m, dir, name, cnode);
    }
    // A block past the size (left by dir_rewrite) is used again before the directory grows.
    const uint64_t next = dir->disk.size / m.B;
    uint32_t addr = 0;
    if (next < uint64_t(dir->data_blocks)) {
        if (!(addr = block_address(dir, next)))
            return -1;
    } else if (grow_file(dir, false, &addr) != 0) {
        return -1;
    }
    // The new record takes the whole block, or in blocks used in chunks one chunk of it.
    const uint32_t step = dir_step(m.B);
    const uint32_t rec = std::min(m.B, (need + step - 1) / step * step);
    std::vector<uint8_t> blk(m.B, 0);
    put_rec(blk.data(), cnode, uint16_t(rec), name);
    if (write_block(m, blk.data(), m.B, addr) != 0)
        return -1;
    dir->disk.size = uint32_t(next * m.B + rec);
    if (rec != m.B)
        dir_index_drop(m, dir->number);
    else if (ix && dir_blocks(m, dir) == int(ix->room.size()) + 1) {
        // The new last block holds only this name.
        ix->names.emplace(name, DirIndex::Entry{cnode, uint32_t(ix->room.size())});
        ix->room.push_back(m.B - need);
        index_note_cnode(*ix, dir);
    }
    touch_cnode(dir, 32);
    dir_changed(dir);
    return write_cnode(dir);
}

int dir_remove_entry(Mount& m, CfsCnode* dir, const std::string& name)
{
    if (DirIndex* ix = dir_index_for(m, dir)) {
        const int saved_errno = cfs_errno;
        int done = indexed_remove(m, dir, *ix, name);
        if (done <= 0)
            return done;
        cfs_errno = saved_errno;
        dir_index_drop(m, dir->number);
    }
    std::vector<uint8_t> img;
    bool failed = false, rewrite = false;
    int r = dir_scan(m, dir, img, [&](int blk, uint32_t addr, const Rec& rec, int prev) {
        if (!rec_is(img, rec, name))
            return false;
        uint32_t lo = 0, hi = 0;
        if (take_out(img.data(), block_limit(m, dir, blk), rec, prev, lo, hi) != 0)
            rewrite = true;
        else
            failed = write_block_part(m, img.data(), addr, lo, hi) != 0;
        return true;
    });
    if (r < 0 || failed)
        return -1;
    if (r == 0) {
        set_errno(CFS_ENOTFOUND);
        return -1;
    }
    if (rewrite)
        return dir_rewrite(m, dir, name);
    touch_cnode(dir, 32);
    dir_changed(dir);
    return 0;
}

void reclaim_unnamed(Mount& m)
{
    if (!m.bad_cnodes.empty())
        return;
    const int saved_errno = cfs_errno;
    struct Live {
        uint32_t number;
        bool dir;
    };
    std::vector<Live> live;
    std::vector<uint8_t> table(m.B);
    const uint32_t per = m.B / kCnodeBytes;
    for (uint32_t g = 0; g < m.N; ++g) {
        for (uint32_t tb = 0; tb < m.groups[g].desc.cnode_table_blocks; ++tb) {
            if (read_meta(m, table.data(), g, 4 + tb) != 0) {
                cfs_errno = saved_errno;
                return;
            }
            for (uint32_t s = 0; s < per; ++s) {
                const uint32_t idx = tb * per + s;
                const uint8_t* p = table.data() + size_t(s) * kCnodeBytes;
                if (idx >= 2 && get16(p) != 0)
                    live.push_back({g << 24 | idx, (get16(p + 2) & CFS_MODE_DIR) != 0});
            }
        }
    }
    std::unordered_set<uint32_t> named, holding;
    std::vector<uint8_t> img;
    for (const Live& l : live) {
        if (!l.dir)
            continue;
        CfsCnode* d = get_cnode(m, l.number);
        if (!d) {
            cfs_errno = saved_errno;
            return;
        }
        bool clean = true;
        int r = dir_scan(m, d, img, [&](int, uint32_t, const Rec& rec, int) {
            if (rec.cnode == 0)
                return false;
            if (!rec.name_ok) {
                clean = false;
                return true;
            }
            std::string n(reinterpret_cast<const char*>(&img[rec.off + 8]), rec.name_len);
            if (n != "." && n != "..") {
                named.insert(rec.cnode);
                holding.insert(l.number);
            }
            return false;
        });
        put_cnode(d);
        if (r != 0 || !clean) {
            cfs_errno = saved_errno;
            return;
        }
    }
    bool freed = false;
    for (const Live& l : live) {
        if (l.number == kRootCnode || named.count(l.number) || holding.count(l.number))
            continue;
        CfsCnode* c = get_cnode(m, l.number);
        if (!c)
            continue;
        c->disk.links = 0;
        free_file_blocks(c); // writes the freed cnode
        put_cnode(c);
        freed = true;
    }
    if (freed)
        write_bitmaps(m);
    cfs_errno = saved_errno;
}

int make_directory(const char* path, int mode)
{
    PathParts p;
    Mount* m = nullptr;
    uint32_t pdir = 0;
    if (!split_path(path, p) || resolve_dir(p, m, pdir) != 0)
        return -1;
    CfsCnode* parent = get_dir(*m, pdir);
    if (!parent)
        return -1;
    uint32_t existing = 0;
    int r = -1;
    if (is_aspect_dir(parent)) {
        set_errno(CFS_ENOTDIR);
    } else if (special_name(p.last)) {
        set_errno(p.last.empty() ? CFS_ENOTFOUND : CFS_EEXIST);
    } else if ((r = dir_find(*m, parent, p.last, existing)) == 0) {
        set_errno(CFS_EEXIST);
        r = -1;
    } else if (r == 1) {
        r = -1;
        CfsCnode* c = alloc_cnode(*m);
        uint32_t blk = 0;
        if (c && grow_file(c, false, &blk) == 0) {
            std::vector<uint8_t> img(m->B, 0);
            put_rec(img.data(), c->number, 12, ".");
            // One block; in blocks a record length cannot span, its first 512-byte chunk only.
            put_rec(img.data() + 12, pdir, uint16_t(dir_step(m->B) - 12), "..");
            c->disk.links = 2;
            c->disk.mode = uint16_t(CFS_MODE_DIR | (mode & 0xFFFF & ~CFS_MODE_FILE));
            c->disk.size = dir_step(m->B);
            touch_cnode(c, 32);
            if (write_block(*m, img.data(), m->B, blk) == 0 && write_cnode(c) == 0 &&
                dir_add_entry(*m, parent, p.last, c->number) == 0) {
                r = 0;
            } else {
                c->disk.links = 0;
                free_file_blocks(c);
            }
        } else if (c) {
            c->disk.links = 0;
            write_cnode(c);
        }
        put_cnode(c);
    }
    put_cnode(parent);
    return r;
}

} // namespace cfs

using namespace cfs;

#define CFS_EXPORT extern "C" __attribute__((visibility("default")))

CFS_EXPORT int cfs_cnode(const char* path, CfsCnode* out)
{
    CFS_GUARD;
    Lookup lk;
    if (lookup_path(path, lk) != 0) {
        if (cfs_errno != CFS_ENOTFOUND && cfs_errno != CFS_ENAMETOOLONG)
            set_errno(CFS_ENOTDIR);
        return -1;
    }
    if (!out)
        return -1;
    CfsCnode* c = get_cnode(*lk.m, lk.cnode);
    if (!c)
        return -1;
    *out = *c;
    put_cnode(c);
    return 0;
}

CFS_EXPORT int cfs_mkdir(const char* path, int mode)
{
    CFS_GUARD;
    return make_directory(path, mode);
}

CFS_EXPORT int cfs_rmdir(const char* path)
{
    CFS_GUARD;
    PathParts p;
    if (!split_path(path, p))
        return -1;
    if (special_name(p.last)) { // "." and ".." name directories that live elsewhere
        set_errno(CFS_ENOTDIR);
        return -1;
    }
    Lookup lk;
    if (lookup_path(path, lk) != 0)
        return -1;
    if (lk.cnode == kRootCnode)
        return -1;
    CfsCnode* c = get_cnode(*lk.m, lk.cnode);
    if (!c)
        return -1;
    if (!is_dir(c)) {
        put_cnode(c);
        set_errno(CFS_ENOTDIR);
        return -1;
    }
    bool empty = true;
    std::vector<uint8_t> img;
    int r = dir_scan(*lk.m, c, img, [&](int, uint32_t, const Rec& rec, int) {
        if (rec.cnode == 0)
            return false;
        if (!rec.name_ok) {
            empty = false;
            return true;
        }
        std::string n(reinterpret_cast<const char*>(&img[rec.off + 8]), rec.name_len);
        if (n != "." && n != "..") {
            empty = false;
            return true;
        }
        return false;
    });
    CfsCnode* parent = nullptr;
    if (r < 0 || !empty || !(parent = get_dir(*lk.m, lk.parent)) ||
        dir_remove_entry(*lk.m, parent, p.last) != 0) {
        put_cnode(parent);
        put_cnode(c);
        return -1;
    }
    put_cnode(parent);
    c->disk.links = c->disk.links >= 2 ? uint16_t(c->disk.links - 2) : 0;
    if (c->disk.links == 0 && c->refs == 1)
        free_file_blocks(c);
    int rc = write_cnode(c);
    put_cnode(c);
    return rc;
}

CFS_EXPORT int cfs_chdir(const char*) { return 0; }

CFS_EXPORT int cfs_link(const char* existing_path, const char* new_path)
{
    CFS_GUARD;
    Lookup lk;
    if (lookup_path(existing_path, lk) != 0)
        return -1;
    PathParts np;
    Mount* m = nullptr;
    uint32_t ndir = 0;
    if (!split_path(new_path, np) || resolve_dir(np, m, ndir) != 0)
        return -1;
    if (special_name(np.last)) {
        set_errno(np.last.empty() ? CFS_ENOTFOUND : CFS_EEXIST);
        return -1;
    }
    CfsCnode* c = get_cnode(*lk.m, lk.cnode);
    CfsCnode* parent = c ? get_dir(*m, ndir) : nullptr;
    int rc = -1;
    uint32_t other = 0;
    if (!c || !parent) {
    } else if (is_dir(c)) {
        set_errno(CFS_ENOTDIR);
    } else if (int r = dir_find(*m, parent, np.last, other); r <= 0) {
        if (r == 0)
            set_errno(CFS_EEXIST);
    } else if (c->disk.links < 0xFFFF) {
        ++c->disk.links; // counted before the name exists, never after
        touch_cnode(c, 32);
        if (write_cnode(c) == 0 && dir_add_entry(*m, parent, np.last, c->number) == 0) {
            rc = 0;
        } else {
            --c->disk.links;
            write_cnode(c);
        }
    }
    put_cnode(parent);
    put_cnode(c);
    return rc;
}

CFS_EXPORT int cfs_remove(const char* path)
{
    CFS_GUARD;
    PathParts p;
    Lookup lk;
    if (!split_path(path, p) || lookup_path(path, lk) != 0)
        return -1;
    CfsCnode* c = get_cnode(*lk.m, lk.cnode);
    if (!c)
        return -1;
    CfsCnode* parent = nullptr;
    if (is_dir(c) || !(parent = get_dir(*lk.m, lk.parent)) || dir_remove_entry(*lk.m, parent, p.last) != 0) {
        if (is_dir(c))
            set_errno(CFS_ENOTDIR);
        put_cnode(parent);
        put_cnode(c);
        return -1;
    }
    put_cnode(parent);
    if (c->disk.links > 0)
        --c->disk.links;
    touch_cnode(c, 32);
    // Blocks of a file that is still open elsewhere are freed when its last handle closes.
    if (c->disk.links == 0 && c->refs == 1)
        free_file_blocks(c);
    int rc = write_cnode(c);
    put_cnode(c);
    return rc;
}

CFS_EXPORT int cfs_rename(const char* old_path, const char* new_path)
{
    CFS_GUARD;
    PathParts op, np;
    Mount *om = nullptr, *nm = nullptr;
    uint32_t odir = 0, ndir = 0;
    if (!split_path(old_path, op) || !split_path(new_path, np))
        return -1;
    if (resolve_dir(op, om, odir) != 0 || resolve_dir(np, nm, ndir) != 0) {
        set_errno(CFS_ENOTDIR);
        return -1;
    }
    if (om != nm)
        return -1;
    Mount& m = *om;
    if (special_name(op.last)) {
        set_errno(op.last.empty() ? CFS_ENOTFOUND : CFS_ENOTDIR);
        return -1;
    }
    if (np.last.empty()) {
        set_errno(CFS_ENOTFOUND);
        return -1;
    }
    CfsCnode* oparent = get_dir(m, odir);
    CfsCnode* nparent = oparent ? get_dir(m, ndir) : nullptr;
    CfsCnode* c = nullptr;
    int rc = -1;
    uint32_t target = 0, moving = 0;
    int rn = -2, ro = -2;
    if (!oparent || !nparent) {
        set_errno(CFS_ENOTDIR);
    } else if ((rn = dir_find(m, nparent, np.last, target)) <= 0) {
        if (rn == 0)
            set_errno(CFS_EEXIST);
    } else if ((ro = dir_find(m, oparent, op.last, moving)) != 0) {
        if (ro == 1)
            set_errno(CFS_ENOTFOUND);
    } else if (!(c = get_cnode(m, moving))) {
    } else if (is_dir(c) && in_subtree(m, moving, ndir) != 0) {
        set_errno(CFS_ENOTDIR); // a directory cannot move below itself
    } else if (c->disk.links < 0xFFFF) {
        ++c->disk.links;
        touch_cnode(c, 32);
        if (write_cnode(c) == 0 && dir_add_entry(m, nparent, np.last, c->number) == 0) {
            if (dir_remove_entry(m, oparent, op.last) == 0) {
                rc = 0;
            } else {
                dir_remove_entry(m, nparent, np.last);
            }
        }
        --c->disk.links;
        if (write_cnode(c) != 0)
            rc = -1;
    }
    put_cnode(c);
    put_cnode(nparent);
    put_cnode(oparent);
    return rc;
}

CFS_EXPORT CfsDir* cfs_opendir(const char* path)
{
    CFS_GUARD;
    Lookup lk;
    if (lookup_path(path, lk) != 0)
        return nullptr;
    CfsCnode* c = get_cnode(*lk.m, lk.cnode);
    if (!c)
        return nullptr;
    bool ok = is_dir(c) && !is_aspect_dir(c);
    put_cnode(c);
    if (!ok) {
        set_errno(CFS_ENOTDIR);
        return nullptr;
    }
    CfsOpenFile* f = open_cnode(*lk.m, lk.cnode);
    if (!f)
        return nullptr;
    f->flags |= OF_READ;
    CfsDir* d = new (std::nothrow) CfsDir{};
    if (!d) {
        close_handle(f);
        set_errno(CFS_ENOMEM);
        return nullptr;
    }
    d->file = f;
    return d;
}

CFS_EXPORT CfsDirEntry* cfs_readdir(CfsDir* d)
{
    CFS_GUARD;
    if (!d || !handle_valid(d->file))
        return nullptr;
    Mount* m = mount_at(d->file->mount);
    for (;;) {
        uint8_t head[8];
        if (cfs_fseek(d->file, d->position, 0) != 0 || cfs_read(head, 1, 8, d->file) != 8) {
            d->state |= 4;
            return nullptr;
        }
        uint32_t cn = get32(head);
        uint16_t rec_len = get16(head + 4);
        uint8_t name_len = head[7];
        if (!(uint32_t(name_len) + 8 < rec_len)) {
            d->state |= 2;
            return nullptr;
        }
        if (uint64_t(d->position) % m->B + rec_len > m->B) {
            set_errno(CFS_EIO);
            d->state |= 4;
            return nullptr;
        }
        char name[256];
        if (cfs_read(name, 1, name_len + 1, d->file) != name_len + 1) {
            d->state |= 4;
            return nullptr;
        }
        d->position += rec_len;
        if (cn == 0)
            continue; // removed record kept as unused space
        d->entry.cnode = cn;
        d->entry.rec_len = rec_len;
        d->entry.pad = 0;
        d->entry.name_len = name_len;
        std::memcpy(d->entry.name, name, name_len);
        d->entry.name[name_len] = 0;
        d->state |= 1;
        return &d->entry;
    }
}

CFS_EXPORT int cfs_seekdir(CfsDir* d, long position)
{
    CFS_GUARD;
    if (!d || !handle_valid(d->file))
        return -1;
    d->position = position;
    return cfs_fseek(d->file, position, 0);
}

CFS_EXPORT long cfs_telldir(CfsDir* d)
{
    CFS_GUARD;
    return d ? d->position : -1L;
}

CFS_EXPORT int cfs_rewinddir(CfsDir* d)
{
    CFS_GUARD;
    if (!d)
        return -1;
    if (handle_valid(d->file))
        cfs_rewind(d->file);
    d->position = 0;
    std::memset(&d->entry, 0, sizeof d->entry);
    return 0;
}

CFS_EXPORT int cfs_closedir(CfsDir* d)
{
    CFS_GUARD;
    if (!d)
        return -1;
    if (handle_valid(d->file))
        close_handle(d->file);
    delete d;
    return 0;
}
