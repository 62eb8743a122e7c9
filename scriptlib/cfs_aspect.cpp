// Aspects (per-name versions of a file), advisory locks on cnodes, and the data codec of the
// encoded read and write calls.
#include "scriptlib/cfs_internal.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace cfs {

namespace {

// Keeps versions of a file under one path, as entries of an aspect directory, and picks one by the
// name in g_aspect. cfs_declare_aspect and cfs_clear_aspect set that name and open_aspect reads it
// at each open, so a change affects later opens, not open handles. Locks live half in the shared
// cnode (kind and count) and half in the handle (OF_LOCK), and both must change together. The
// encoded calls pass bytes through cfs_codec around cfs_write and cfs_read. g_aspect is one buffer
// for the whole process, unlike the per-thread cfs_errno.
char g_aspect[256] = "public";

// ---- codec ----
constexpr int kRotate = 3;

// Rotates each byte left by kRotate bits: 0x81 becomes 0x08 | 0x04 = 0x0C, and codec_decode turns
// 0x0C back into 0x01 | 0x80 = 0x81.
int codec_encode(uint8_t* out, const uint8_t* in, int len)
{
    for (int i = 0; i < len; ++i)
        out[i] = uint8_t(in[i] << kRotate | in[i] >> (8 - kRotate));
    return len;
}

int codec_decode(uint8_t* out, const uint8_t* in, int len)
{
    for (int i = 0; i < len; ++i)
        out[i] = uint8_t(in[i] >> kRotate | in[i] << (8 - kRotate));
    return len;
}

int codec_same_size(int len) { return len; }

// The size functions let a caller size its buffer before coding; encode and decode return the
// number of bytes they produced.
struct Codec {
    int (*encode)(uint8_t* out, const uint8_t* in, int len);
    int (*decode)(uint8_t* out, const uint8_t* in, int len);
    int (*encoded_size)(int len);
    int (*decoded_size)(int len);
};

const Codec cfs_codec = {codec_encode, codec_decode, codec_same_size, codec_same_size};

// Names usable as an aspect: printable ASCII, not empty, no separator, not "." or "..".
bool aspect_name_ok(const char* name)
{
    if (!name[0] || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 32 || ch > 126 || ch == '/')
            return false;
    }
    return true;
}

// Rebuilds a path from its components, so "a//b/" gives "/a/b" and a suffix can be appended
// without landing behind a trailing slash.
std::string normalized(const PathParts& p)
{
    std::string s;
    for (const std::string& d : p.dirs)
        s += "/" + d;
    return s + "/" + p.last;
}

// Opens an aspect version (a plain file) by cnode; nullptr when it is not one.
CfsOpenFile* open_version(Mount& m, uint32_t number)
{
    CfsCnode* c = get_cnode(m, number);
    // The verdict is taken while the cnode is held, since c must not be used after put_cnode.
    // Directories and cnodes without links are refused.
    bool plain = c && !is_dir(c) && c->disk.links > 0;
    put_cnode(c);
    if (!plain) {
        set_errno(CFS_ENOTFOUND);
        return nullptr;
    }
    return open_cnode(m, number);
}

} // namespace

bool aspect_is_public() { return std::strcmp(g_aspect, "public") == 0; }
const char* aspect_name() { return g_aspect; }

CfsOpenFile* open_aspect(const std::string& path, int mode)
{
    // The sum must stay below 1024: with "public" (6 characters) a path of 1017 passes and one of
    // 1018 fails.
    if (path.size() + std::strlen(g_aspect) >= 1024) {
        set_errno(CFS_ENAMETOOLONG);
        return nullptr;
    }
    if ((mode & 0xF) == 0)
        return nullptr;
    PathParts parts;
    if (!split_path(path.c_str(), parts))
        return nullptr;
    const std::string aspect = g_aspect;
    Lookup lk;
    bool absent = false;
    if (lookup_path(path.c_str(), lk) != 0) {
        // Only a missing last component counts as absent; a missing parent directory gives
        // CFS_ENOTDIR and ends the open.
        if (cfs_errno != CFS_ENOTFOUND)
            return nullptr;
        absent = true;
    }
    // Reading wins over the write bits: mode 3 (read and write) is handled here, creates nothing
    // and gets only OF_READ.
    if (mode & CFS_O_READ) {
        if (absent)
            return nullptr;
        CfsCnode* c = get_cnode(*lk.m, lk.cnode);
        if (!c)
            return nullptr;
        bool adir = is_aspect_dir(c);
        uint32_t version = 0;
        int r = adir ? dir_find(*lk.m, c, aspect, version) : 1;
        put_cnode(c);
        if (r != 0) {
            if (r == 1)
                set_errno(CFS_ENOTFOUND);
            return nullptr;
        }
        CfsOpenFile* f = open_version(*lk.m, version);
        if (f)
            f->flags |= OF_READ;
        return f;
    }
    if (!(mode & 0xE))
        return nullptr;

    const std::string norm = normalized(parts);
    CfsOpenFile* f = nullptr;
    if (absent) {
        // The failed lookup left lk unfilled, so the path is looked up again to get the new
        // directory's mount and cnode.
        if (make_directory(norm.c_str(), CFS_MODE_ASPECT) != 0 || lookup_path(norm.c_str(), lk) != 0)
            return nullptr;
        CfsCnode* adir = get_cnode(*lk.m, lk.cnode);
        if (!adir)
            return nullptr;
        f = create_file(*lk.m, adir, aspect, CFS_MODE_FILE | CFS_MODE_ASPECT);
        put_cnode(adir);
    } else {
        CfsCnode* c = get_cnode(*lk.m, lk.cnode);
        if (!c)
            return nullptr;
        if (!is_dir(c)) {
            put_cnode(c);
            // A plain file becomes an aspect directory whose version of this aspect holds the old
            // contents. Every step is undone when a later one fails.
            const std::string tmp = norm + "$$$";
            const std::string version = norm + "/" + aspect;
            // Moving the file aside frees its name for the directory: /a/b goes to /a/b$$$, then
            // to /a/b/public. cfs_rename refuses an existing target, so a name already ending that
            // way stops the change before anything has moved.
            if (cfs_rename(norm.c_str(), tmp.c_str()) != 0)
                return nullptr;
            if (make_directory(norm.c_str(), CFS_MODE_ASPECT) != 0) {
                cfs_rename(tmp.c_str(), norm.c_str());
                return nullptr;
            }
            if (cfs_rename(tmp.c_str(), version.c_str()) != 0) {
                // The new directory has to go first, because renaming back would fail while its
                // name is taken.
                cfs_rmdir(norm.c_str());
                cfs_rename(tmp.c_str(), norm.c_str());
            }
            return nullptr;
        }
        if (!is_aspect_dir(c)) {
            put_cnode(c);
            return nullptr;
        }
        uint32_t version = 0;
        // 0 opens the existing version and 1 creates it; -1 (damaged directory) leaves f null,
        // which fails below.
        int r = dir_find(*lk.m, c, aspect, version);
        if (r == 0)
            f = open_version(*lk.m, version);
        else if (r == 1)
            f = create_file(*lk.m, c, aspect, CFS_MODE_FILE | CFS_MODE_ASPECT);
        put_cnode(c);
    }
    if (!f)
        return nullptr;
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

CFS_EXPORT int cfs_declare_aspect(const char* name)
{
    CFS_GUARD;
    if (!name) {
        set_errno(CFS_EASPECTNAME);
        return -1;
    }
    // At most 255 characters, so that the copy and its zero byte fit g_aspect.
    if (std::strlen(name) >= 256) {
        set_errno(CFS_EASPECTLEN);
        return -1;
    }
    if (!aspect_name_ok(name)) {
        set_errno(CFS_EASPECTNAME);
        return -1;
    }
    std::strcpy(g_aspect, name);
    return 0;
}

CFS_EXPORT int cfs_clear_aspect(void)
{
    CFS_GUARD;
    std::strcpy(g_aspect, "public");
    return 0;
}

CFS_EXPORT const char* cfs_current_aspect(void)
{
    CFS_GUARD;
    // The caller gets the live buffer, not a copy: its text changes with the next declare or
    // clear.
    return g_aspect;
}

CFS_EXPORT int cfs_lock(CfsOpenFile* f, int type)
{
    CFS_GUARD;
    if (!handle_valid(f))
        return -1;
    CfsCnode* c = f->cnode;
    bool holds = (f->flags & OF_LOCK) != 0;
    // An exclusive lock blocks every other handle, even for unlocking. Its holder gives it up
    // first and then takes the requested type from an unlocked state, which is how it steps down
    // to a shared lock.
    if (c->flags & CN_EXCL) {
        if (!holds) {
            set_errno(CFS_EXLOCKED);
            return -1;
        }
        c->flags &= ~CN_EXCL;
        c->shared_locks = 0;
        f->flags &= uint16_t(~OF_LOCK);
        holds = false;
    }
    switch (type) {
    case 0:
        if (c->flags & CN_SHARED) {
            if (holds) {
                --c->shared_locks;
                f->flags &= uint16_t(~OF_LOCK);
            }
            // The signed view also catches a count that wrapped: 0 less 1 is 65535, read as -1,
            // and is reset to 0.
            if (int16_t(c->shared_locks) <= 0) {
                c->shared_locks = 0;
                c->flags &= ~CN_SHARED;
                f->flags &= uint16_t(~OF_LOCK);
            }
        }
        return 0;
    case 1:
        if (c->flags & CN_SHARED) {
            // A handle counts once however often it asks, so one unlock is enough to release its
            // share.
            if (!holds) {
                f->flags |= OF_LOCK;
                ++c->shared_locks;
            }
        } else {
            c->flags |= CN_SHARED;
            c->shared_locks = 1;
            f->flags |= OF_LOCK;
        }
        return 0;
    case 2:
        if (!(c->flags & CN_SHARED)) {
            c->flags |= CN_EXCL;
            c->shared_locks = 1;
            f->flags |= OF_LOCK;
            return 0;
        }
        // Only the sole sharer may upgrade: with a count of 2, or a count of 1 held by another
        // handle, the call fails at once instead of waiting.
        if ((!holds || c->shared_locks != 1) && c->shared_locks > 0) {
            set_errno(CFS_ESHLOCKED);
            return -1;
        }
        c->flags &= ~CN_SHARED;
        c->flags |= CN_EXCL;
        c->shared_locks = 1;
        f->flags |= OF_LOCK;
        return 0;
    default:
        set_errno(CFS_ELOCKTYPE);
        return -1;
    }
}

// Tells the lock on the cnode, whichever handle holds it; cfs_has_lock answers for this handle
// alone.
CFS_EXPORT int cfs_locktype(CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f))
        return 0;
    if (f->cnode->flags & CN_EXCL)
        return 2;
    return (f->cnode->flags & CN_SHARED) ? 1 : 0;
}

CFS_EXPORT int cfs_has_lock(CfsOpenFile* f)
{
    CFS_GUARD;
    if (!handle_valid(f) || !(f->flags & OF_LOCK))
        return 0;
    // cfs_locktype enters CFS_GUARD again, so the guard has to allow nesting within one call.
    return cfs_locktype(f);
}

CFS_EXPORT int cfs_encode_write(const void* buffer, int size, int count, CfsOpenFile* f)
{
    CFS_GUARD;
    // The product is formed in 64 bits because 65536 * 65536 would not fit an int. A null buffer
    // is accepted only when there is nothing to write.
    if (size < 0 || count < 0 || int64_t(size) * count > INT32_MAX || (!buffer && size && count))
        return -1;
    int n = size * count;
    int m = cfs_codec.encoded_size(n);
    std::vector<uint8_t> out;
    if (m > 0)
        out.assign(size_t(m), 0);
    if (cfs_codec.encode(out.data(), static_cast<const uint8_t*>(buffer), n) != m)
        return -1;
    // Passed on as m items of one byte, so the count is in bytes, not in the caller's items.
    return cfs_write(out.data(), 1, m, f);
}

CFS_EXPORT int cfs_decode_read(void* buffer, int size, int count, CfsOpenFile* f)
{
    CFS_GUARD;
    if (size < 0 || count < 0 || int64_t(size) * count > INT32_MAX || (!buffer && size && count))
        return -1;
    int n = size * count;
    int m = cfs_codec.decoded_size(n);
    std::vector<uint8_t> in(size_t(m > 0 ? m : 0));
    int got = cfs_read(in.data(), 1, m, f);
    if (got < 0)
        return -1;
    // After a short read only the bytes received are decoded and counted: 4 * 10 requested with 25
    // read returns 25, and the rest of the buffer stays untouched. This works because each byte
    // decodes on its own.
    return cfs_codec.decode(static_cast<uint8_t*>(buffer), in.data(), got);
}
