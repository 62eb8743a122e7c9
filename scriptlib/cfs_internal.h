// Internal interface of the container file system: on-disk records, the mount table, the cnode
// cache, the block map and raw block I/O. Nothing here is exported from the shared library.
#pragma once
#include "scriptlib/cfs.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace cfs {

constexpr int kMaxMounts = 15;
constexpr int kHandlesPerMount = 20;
constexpr uint32_t kMinBlock = 512;
constexpr uint32_t kMaxBlock = 524288;
constexpr uint32_t kMaxDirBlock = 65024; // largest multiple of 512 a 16-bit rec_len can span
constexpr uint32_t kMaxRecLen = 65532;   // largest record length (16 bits, records 4-aligned)
// Directories in blocks larger than kMaxDirBlock use a block in parts: a directory's size grows
// by this many bytes at a time (a new directory is one such chunk, "." and ".." in it), so that
// no record has to span a whole block. Smaller blocks are used whole, as usual.
constexpr uint32_t kDirChunk = 512;
inline uint32_t dir_step(uint32_t B) { return B > kMaxDirBlock ? kDirChunk : B; }
constexpr int kCnodeBytes = 128;
constexpr int kHeaderBytes = 512; // superblock and group descriptor
constexpr uint32_t kRootCnode = 2;
constexpr int kMaxPathLen = 1023; // paths of 1024 characters or more are refused
constexpr int kMaxNameLen = 255;
constexpr int kMaxMountPath = 255;

enum : int {
    CN_LOADED = 1, CN_SHARED = 2, CN_EXCL = 4,
    CN_ACCESSED = 8, CN_MODIFIED = 16, CN_CHANGED = 32,
    CN_DIRTY = CN_ACCESSED | CN_MODIFIED | CN_CHANGED,
};
enum : uint16_t {
    OF_INUSE = 1, OF_READ = 2, OF_WRITE = 4, OF_UPDATE = 8,
    OF_EOF = 0x20, OF_ERROR = 0x40, OF_LOCK = 0x80,
};

// ---- little-endian field access ----
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// ---- on-disk records ----
struct Superblock {
    uint32_t block_size, container_size, bytes_per_cnode, group_size;
    uint32_t group_count, total_blocks, cnode_table_blocks, free_blocks;
    uint8_t raw[kHeaderBytes]; // exactly as stored; written back unchanged
};
void superblock_encode(Superblock& sb); // fills raw from the fields (magic, format words)
void superblock_decode(Superblock& sb); // fills the fields from raw

struct GroupDesc {
    uint32_t group_blocks, superblock_blocks, descriptor_blocks, bitmap_blocks;
    uint32_t cnode_table_blocks, free_blocks, data_offset;
    uint8_t raw[kHeaderBytes];
};
void groupdesc_encode(GroupDesc& gd);
void groupdesc_decode(GroupDesc& gd);

void cnode_encode(const CfsDiskCnode& c, uint8_t* out128);
void cnode_decode(const uint8_t* in128, CfsDiskCnode& c);
static_assert(sizeof(CfsDiskCnode) == kCnodeBytes, "disk cnode is 128 bytes");

constexpr int kDirHead = 8;
inline uint32_t dir_rec_need(uint32_t name_len) { return 8 + 4 * ((name_len + 1 + 3) / 4); }

// Geometry of a container from B, S and C (as cfs_make_new_fs lays it out).
struct Geometry {
    uint32_t B = 0, S = 0, C = 0, N = 0, T = 0, K = 0, F = 0, E = 0, G = 0;
    uint32_t last_blocks = 0, last_table = 0, last_free = 0;
    uint32_t group_blocks(uint32_t g) const { return g + 1 == N ? last_blocks : G; }
    uint32_t table_blocks(uint32_t g) const { return g + 1 == N ? last_table : E; }
    uint32_t free_blocks(uint32_t g) const { return g + 1 == N ? last_free : G - E - 4; }
};
// Computes the layout; false when the sizes do not give a usable container.
bool geometry_compute(uint32_t B, uint32_t S, uint32_t C, Geometry& out);

// ---- level arithmetic ----
// Blocks held (data + indirect) by a file of d data blocks.
uint64_t blocks_for_data(uint64_t d, uint32_t k);
// Inverse of blocks_for_data; false when block_count fits no data-block count.
bool data_for_blocks(uint64_t block_count, uint32_t k, uint64_t& d);
// Level (0..3) and position within the level of data block i; false beyond the triple level.
bool level_of(uint64_t i, uint32_t k, int& level, uint64_t& pos);

// ---- mount table ----
struct Group {
    uint64_t offset = 0;      // byte offset of the group in the host file
    uint8_t* bitmap = nullptr;// 2 x B bytes
    GroupDesc desc{};
    uint32_t first_data = 0;  // index of the first data block
    uint8_t bitmap_stale = 3; // bit h: bitmap block 2 + h may differ from its copy on disk
    // Of a stale bitmap block, the bytes [stale_lo, stale_hi) hold every difference (whole
    // block until the first write).
    uint32_t stale_lo[2] = {0, 0};
    uint32_t stale_hi[2] = {UINT32_MAX, UINT32_MAX};
    uint32_t free_hint = 0;   // bitmap bytes before this hold no allocatable bit
    uint32_t cnode_hint = 2;  // cnodes before this are neither free on disk nor unreadable
};

// One cached indirect, cnode-table or directory block. Cnode-table and directory blocks are
// written through; indirect blocks may be held dirty until a cnode is written (write_cnode_raw), their block is freed, the
// entry is evicted, or the mount is synced: nothing on disk refers to their new entries before.
struct MetaBlock {
    uint32_t addr = 0;  // group << 24 | index
    bool valid = false;
    bool dirty = false;
    uint64_t used = 0;  // last use, for eviction
    uint8_t* data = nullptr;
};

// Names of one directory as its blocks hold them, so that lookups and insertions need not walk
// every record. Kept only for directories of two or more blocks whose records all parse, whose
// names are unique; in step with the directory cnode it was built from (see dir_index_for).
struct DirIndex {
    uint32_t size = 0, block_count = 0, first_block = 0; // the cnode when the index was last in step
    int data_blocks = 0;
    uint64_t used = 0;
    struct Entry {
        uint32_t cnode;
        uint32_t block; // index of the directory block holding the record
    };
    std::unordered_map<std::string, Entry> names;
    std::vector<uint32_t> room; // per block: the largest record a free stretch in it can take
};

struct Mount {
    int index = 0;
    int fd = -1;
    bool in_use = false;
    char path[kMaxMountPath + 1] = {};
    dev_t dev = 0;
    ino_t ino = 0;
    Superblock sb{};
    uint32_t B = 0, k = 0, N = 0;
    uint64_t group_bytes = 0;
    Group* groups = nullptr;
    CfsCnode* cache_head = nullptr;
    bool bitmap_dirty = false;         // blocks allocated or freed since the bitmaps were written
    std::vector<uint32_t> bad_cnodes;  // sorted: cnodes refused at mount
    // Indirect, cnode-table and directory blocks; every block read and write goes through
    // read_meta / write_meta (or checks this cache), which keep these copies current.
    static constexpr int kMetaCache = 64;
    MetaBlock meta[kMetaCache];
    std::unordered_map<uint32_t, int> meta_at; // address -> entry of meta, for the valid entries
    MetaBlock* meta_last = nullptr;            // entry found last, tried before meta_at
    uint32_t meta_addrs[kMetaCache] = {};      // address of each valid entry (0: none), for range checks
    uint64_t meta_clock = 0;
    int meta_dirty = 0; // entries with dirty set
    // Directory indexes by cnode number (a few, least recently used dropped first).
    static constexpr size_t kDirIndexes = 16;
    std::unordered_map<uint32_t, DirIndex> dir_index;
    uint64_t dir_clock = 0;
};

Mount* mount_at(int slot);          // in-use mount or nullptr
int alloc_mount_slot();             // claims a free slot (in_use set) or -1
void release_mount_slot(int slot);  // frees tables, closes the file, clears the slot
extern CfsCnode* g_current_root;

// Address checks.
bool valid_data_block(const Mount& m, uint32_t addr);
bool valid_cnode_number(const Mount& m, uint32_t number);

// ---- allocation ----
uint32_t alloc_block(Mount& m);            // 0 when none free (cfs_errno 4)
void free_block(Mount& m, uint32_t addr);
CfsCnode* alloc_cnode(Mount& m);           // held, links 1; nullptr (cfs_errno 4 or other)

// ---- cnode cache ----
CfsCnode* get_cnode(Mount& m, uint32_t number);
void put_cnode(CfsCnode* c);
void touch_cnode(CfsCnode* c, int level);
int write_cnode(CfsCnode* c);               // bitmaps first when allocations are pending
int write_cnode_raw(Mount& m, const CfsCnode* c);

// ---- block map ----
uint32_t block_address(CfsCnode* c, uint64_t i);        // 0 and cfs_errno 13 or 3
int grow_file(CfsCnode* c, bool zero_new_block, uint32_t* new_addr);
void free_file_blocks(CfsCnode* c);                       // also writes the emptied cnode

// ---- write-back ----
int write_bitmaps(Mount& m);
int sync_mount(Mount& m);

// Called (with the library lock held) by every unmount before the mount's handles are closed,
// so that holders of handles on it (the script ports) can let go of them.
using UnmountListener = void (*)(int slot);
void set_unmount_listener(UnmountListener fn);

// ---- raw I/O ----
int read_block(Mount& m, uint8_t* buf, uint32_t addr);    // data-area blocks only
int read_block_cached(Mount& m, uint8_t* buf, uint32_t addr); // same, keeping a copy (directories)
// The cached image of a data-area block (read when not cached), changeable in place and then
// written with write_block or write_block_part; valid until the next cache operation. nullptr on
// failure.
uint8_t* block_image(Mount& m, uint32_t addr);
const uint8_t* read_indirect(Mount& m, uint32_t addr);    // cached image, or nullptr
int read_blocks(Mount& m, uint8_t* buf, uint32_t addr, uint32_t count); // one group, consecutive
int write_block(Mount& m, const uint8_t* buf, size_t len, uint32_t addr);
int read_meta(Mount& m, uint8_t* buf, uint32_t group, uint32_t index);
int write_meta(Mount& m, const uint8_t* buf, size_t len, uint32_t group, uint32_t index);
// Writes bytes [lo, hi) of a block from `img`, the block's whole new image, which matches the
// disk outside that range; a cached copy takes the whole image. Same result on disk as writing
// the whole image.
int write_meta_part(Mount& m, const uint8_t* img, uint32_t group, uint32_t index, uint32_t lo, uint32_t hi);
int write_block_part(Mount& m, const uint8_t* img, uint32_t addr, uint32_t lo, uint32_t hi); // data area
// Cached image of an indirect block for changing in place (fresh: zeros, not read); nullptr on
// failure. meta_mark_dirty then defers its write.
uint8_t* indirect_for_update(Mount& m, uint32_t addr, bool fresh);
void meta_mark_dirty(Mount& m, uint32_t addr);
int flush_meta(Mount& m);  // writes every deferred indirect block
// Writes `count` consecutive data blocks of one group from the gathered buffers (each B bytes).
int write_blocks(Mount& m, const uint8_t* const* bufs, uint32_t count, uint32_t addr);

// ---- the library lock (every export takes it) ----
std::recursive_mutex& big_lock();
#define CFS_GUARD std::lock_guard<std::recursive_mutex> cfs_guard_(cfs::big_lock())

inline void set_errno(int e) { cfs_errno = e; }
uint32_t now_seconds();

// ---- file layer (cfs_file.cpp) ----
bool handle_table_full();                           // every handle of a mounted slot in use
CfsOpenFile* handle_table(int mount);                 // 20 handles of a slot
bool handle_valid(const CfsOpenFile* f);              // in a table and in use
uint32_t handle_generation(const CfsOpenFile* f);
// In use and still the same opening that had `generation` (not a later reuse of its slot).
bool handle_current(const CfsOpenFile* f, uint32_t generation);
void close_all_handles(int mount);
CfsOpenFile* open_cnode(Mount& m, uint32_t number);   // holds the cnode, handle in use, no mode flags
CfsOpenFile* create_file(Mount& m, CfsCnode* parent, const std::string& name, uint16_t mode);
void setup_handle_mode(CfsOpenFile* f, int mode, bool* ok);
int truncate_handle(CfsOpenFile* f);
int close_handle(CfsOpenFile* f);
CfsOpenFile* open_public(const std::string& path, int mode);
CfsCnode* handle_cnode(CfsOpenFile* f);
void drop_other_buffers(CfsCnode* c, CfsOpenFile* except);

// ---- names and directories (cfs_dir.cpp) ----
struct PathParts {
    std::vector<std::string> dirs; // components of the directory part
    std::string last;              // last component ("." for a path of only separators)
};
bool split_path(const char* path, PathParts& out);    // false (cfs_errno 12) when too long

struct Lookup {
    Mount* m = nullptr;
    uint32_t parent = 0;  // directory holding the entry
    uint32_t cnode = 0;   // entry's cnode
};
// Resolves the directory part; 0 or -1 (cfs_errno 2 or 3).
int resolve_dir(const PathParts& p, Mount*& m, uint32_t& dir);
// Resolves the whole path; 0 or -1 (cfs_errno 1, 2 or 3).
int lookup_path(const char* path, Lookup& out);
int dir_find(Mount& m, CfsCnode* dir, const std::string& name, uint32_t& cnode);
int dir_add_entry(Mount& m, CfsCnode* dir, const std::string& name, uint32_t cnode);
int dir_remove_entry(Mount& m, CfsCnode* dir, const std::string& name);
// At mount: frees the cnodes in use that no directory names (a writer that ended between making
// a cnode and entering its name), directories only when empty; only when every cnode checked out
// and every directory reads cleanly.
void reclaim_unnamed(Mount& m);
// Forgets the name index of directory cnode `number` (its blocks are freed or it is reused).
void dir_index_drop(Mount& m, uint32_t number);
bool is_dir(const CfsCnode* c);
bool is_aspect_dir(const CfsCnode* c);
int make_directory(const char* path, int mode);       // cfs_mkdir without taking the lock again

// ---- aspects (cfs_aspect.cpp) ----
bool aspect_is_public();
const char* aspect_name();
CfsOpenFile* open_aspect(const std::string& path, int mode);

} // namespace cfs

// Opaque handle records, defined here for the library's own code.
struct CfsOpenFile {
    CfsCnode* cnode;
    int mount;
    uint32_t read_block_address;
    uint8_t* read_buffer;
    int read_buffer_size;
    uint32_t write_block_address;
    uint8_t* write_buffer;
    int write_buffer_size;
    int read_offset;
    int write_offset;
    int read_block_index;
    int write_block_index;
    uint16_t flags;
    int position;
    uint32_t generation; // bumped whenever the slot is released, so a stale holder can tell
    bool unsynced;       // blocks written straight (not through write_buffer) since the last flush
};

struct CfsDir {
    CfsOpenFile* file;
    long position;
    CfsDirEntry entry;
    uint16_t state; // 1 an entry is held, 2 end reached, 4 a read failed
};
