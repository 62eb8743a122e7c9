// The container file system: a tree of files and directories kept inside one host file (".vfs").
// Plain C interface, exported by libOrvexlib.so. Calls report failure by their result (-1, NULL,
// negative mount results) and the calling thread's cfs_errno.
#pragma once
#include <stdint.h>

#if defined(__cplusplus)
#define CFS_EXTERN extern "C"
#else
#define CFS_EXTERN extern
#endif
#define CFS_API CFS_EXTERN __attribute__((visibility("default")))

// cfs_errno codes.
enum {
    CFS_ENOTFOUND = 1,    // last path component missing
    CFS_ENOTDIR = 2,      // intermediate component missing or not a directory, or no current root
    CFS_EIO = 3,          // structure or I/O error (damaged container)
    CFS_ENOSPC = 4,       // no free block or cnode left in the container
    CFS_EXLOCKED = 6,     // exclusively locked by another handle
    CFS_ESHLOCKED = 7,    // shared locks held by others
    CFS_ELOCKTYPE = 8,    // bad lock type
    CFS_EWRLOCKED = 9,    // write to a cnode locked by another handle
    CFS_EASPECTLEN = 10,  // aspect name too long
    CFS_ENOMEM = 11,      // out of memory
    CFS_ENAMETOOLONG = 12,// path, name or path plus aspect name too long
    CFS_ESIZE = 13,       // bad container sizes, or a block beyond the file
    CFS_EEXIST = 14,      // target name exists
    CFS_EASPECTNAME = 15, // bad aspect name
};

// cnode mode bits
enum { CFS_MODE_DIR = 0x8000, CFS_MODE_FILE = 0x4000, CFS_MODE_ASPECT = 0x2000 };

// cfs_open modes
enum { CFS_O_READ = 1, CFS_O_WRITE = 2, CFS_O_APPEND = 4, CFS_O_UPDATE = 8 };

// The 128-byte cnode as stored (decoded; the field order and widths are those of the file).
typedef struct CfsDiskCnode {
    uint16_t links;
    uint16_t mode;
    uint32_t atime;
    uint32_t ctime;
    uint32_t mtime;
    uint32_t size;
    uint32_t block_count;
    uint32_t direct[16];
    uint32_t single_indirect[4];
    uint32_t double_indirect[2];
    uint32_t triple_indirect[2];
    uint8_t reserved[8];
} CfsDiskCnode;

// The in-memory cnode (what cfs_cnode copies out).
typedef struct CfsCnode {
    struct CfsCnode* prev;
    struct CfsCnode* next;
    int mount;
    uint32_t number;
    uint16_t refs;
    uint16_t shared_locks;
    int last_level;
    int data_blocks;
    int flags; // 1 loaded, 2 shared lock, 4 exclusive lock, 8 accessed, 16 modified, 32 changed
    CfsDiskCnode disk;
} CfsCnode;

// A directory entry as returned by cfs_readdir.
typedef struct CfsDirEntry {
    uint32_t cnode;
    uint16_t rec_len;
    uint8_t pad;
    uint8_t name_len;
    char name[256];
} CfsDirEntry;

typedef struct CfsOpenFile CfsOpenFile;
typedef struct CfsDir CfsDir;

#if defined(__cplusplus)
extern "C" {
#endif
extern __attribute__((visibility("default"))) __thread int cfs_errno;
#if defined(__cplusplus)
}
#endif

CFS_API int cfs_get_errno(void);

// Containers
CFS_API int cfs_make_new_fs(const char* path, int block_size, int total_size, int bytes_per_cnode);
CFS_API int cfs_mount(const char* path);
CFS_API int cfs_umount(const char* path);

// Files
CFS_API CfsOpenFile* cfs_open(const char* path, int mode);
CFS_API int cfs_close(CfsOpenFile* f);
CFS_API int cfs_read(void* buffer, int size, int count, CfsOpenFile* f);
CFS_API int cfs_write(const void* buffer, int size, int count, CfsOpenFile* f);
CFS_API int cfs_flush(CfsOpenFile* f);
CFS_API int cfs_fseek(CfsOpenFile* f, long offset, int whence);
CFS_API long cfs_ftell(CfsOpenFile* f);
CFS_API void cfs_rewind(CfsOpenFile* f);
CFS_API int cfs_eof(CfsOpenFile* f);
CFS_API int cfs_error(CfsOpenFile* f);
CFS_API void cfs_clear_eof(CfsOpenFile* f);
CFS_API int cfs_truncate(CfsOpenFile* f);
CFS_API int cfs_encode_write(const void* buffer, int size, int count, CfsOpenFile* f);
CFS_API int cfs_decode_read(void* buffer, int size, int count, CfsOpenFile* f);

// Directories and names
CFS_API int cfs_cnode(const char* path, CfsCnode* out);
CFS_API int cfs_mkdir(const char* path, int mode);
CFS_API int cfs_rmdir(const char* path);
CFS_API int cfs_chdir(const char* path);
CFS_API int cfs_link(const char* existing_path, const char* new_path);
CFS_API int cfs_remove(const char* path);
CFS_API int cfs_rename(const char* old_path, const char* new_path);
CFS_API CfsDir* cfs_opendir(const char* path);
CFS_API CfsDirEntry* cfs_readdir(CfsDir* d);
CFS_API int cfs_seekdir(CfsDir* d, long position);
CFS_API long cfs_telldir(CfsDir* d);
CFS_API int cfs_rewinddir(CfsDir* d);
CFS_API int cfs_closedir(CfsDir* d);

// Aspects and locks
CFS_API int cfs_declare_aspect(const char* name);
CFS_API int cfs_clear_aspect(void);
CFS_API const char* cfs_current_aspect(void);
CFS_API int cfs_lock(CfsOpenFile* f, int type);
CFS_API int cfs_locktype(CfsOpenFile* f);
CFS_API int cfs_has_lock(CfsOpenFile* f);
