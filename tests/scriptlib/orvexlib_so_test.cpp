// The shared library exports the C interface and nothing else.
#include "tests/scriptlib/cfsck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// Checks the built shared library from outside, as a host that links nothing of it would. One test
// lists its dynamic symbols with nm; the others load it with dlopen, fetch each function by name
// and drive a whole image through them: create, mount, write, unmount. The image file is then
// judged by cfsck and cfs_tree, which read it from disk, so it is unmounted before they look. The
// compiler cannot check the signatures cast onto the dlsym results, so they have to change
// together with the library's.
const std::string kLib = std::string(MD_BIN_DIR) + "/libOrvexlib.so";

TEST(Orvexlib, ExportsOnlyItsCInterface)
{
    // scm_iprin1 is the nesting guard placed in front of Guile's printer (found before libguile's).
    const std::set<std::string> host = {"orvex_main", "init_scheme", "LoadNewScript", "OrvexEvalString",
                                        "CFSMountWithPath", "CreateCFS", "tcp_read_data", "tcp_write_data",
                                        "scm_iprin1"};
    // The -D option reads the dynamic table, which is what a host can see, and --defined-only
    // drops the names the library merely imports, such as those from libc.
    FILE* p = ::popen(("nm -D --defined-only " + kLib).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    int count = 0;
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // An nm line is an address, a type letter and the name, so the name follows the last
        // space. From "0000 T cfs_open" this takes "cfs_open" with its newline, which pop_back
        // removes.
        std::string name = s.substr(s.rfind(' ') + 1);
        name.pop_back();
        // Listed names are permitted, not required, and stay out of the count below.
        if (host.count(name))
            continue;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "cfs_open" gives 0, "my_cfs_open" gives npos.
        EXPECT_EQ(name.rfind("cfs_", 0), 0u) << name;
        ++count;
    }
    // popen succeeds as soon as the shell starts; a failing nm, for instance on a missing library,
    // shows in the exit status here.
    EXPECT_EQ(::pclose(p), 0);
    // A lower bound, so adding an export does not break the test while dropping below 38 does.
    EXPECT_GE(count, 38);
}

TEST(Orvexlib, WorksThroughDlopen)
{
    // RTLD_NOW resolves the library's function references at load, so an unresolved one fails here
    // and not at a later call. RTLD_LOCAL keeps its names out of the global scope, so they are
    // reached through this handle.
    void* h = ::dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    using make_fn = int (*)(const char*, int, int, int);
    using path_fn = int (*)(const char*);
    using open_fn = void* (*)(const char*, int);
    using io_fn = int (*)(void*, int, int, void*);
    using close_fn = int (*)(void*);
    using errno_fn = int (*)();
    auto mk = reinterpret_cast<make_fn>(::dlsym(h, "cfs_make_new_fs"));
    auto mount = reinterpret_cast<path_fn>(::dlsym(h, "cfs_mount"));
    auto umount = reinterpret_cast<path_fn>(::dlsym(h, "cfs_umount"));
    auto open = reinterpret_cast<open_fn>(::dlsym(h, "cfs_open"));
    auto write = reinterpret_cast<io_fn>(::dlsym(h, "cfs_write"));
    auto read = reinterpret_cast<io_fn>(::dlsym(h, "cfs_read"));
    auto close = reinterpret_cast<close_fn>(::dlsym(h, "cfs_close"));
    auto err = reinterpret_cast<errno_fn>(::dlsym(h, "cfs_get_errno"));
    ASSERT_TRUE(mk && mount && umount && open && write && read && close && err);
    EXPECT_NE(::dlsym(h, "cfs_errno"), nullptr);
    // The mangled name of the internal cfs::get_cnode(cfs::Mount&, unsigned int). A C++ function
    // behind the interface has to stay hidden.
    EXPECT_EQ(::dlsym(h, "_ZN3cfs10get_cnodeERNS_5MountEj"), nullptr);

    std::string dir = ::testing::TempDir() + "orvexlib-so-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string vfs = dir + "/app_bin.vfs";
    ASSERT_EQ(mk(vfs.c_str(), 1024, 102400, 1024), 0);
    ASSERT_GE(mount(vfs.c_str()), 0);
    // Mode 1 opens what exists and fails on a missing name; mode 2 below creates the file. The
    // error number is read straight after the failing call.
    EXPECT_EQ(open("/missing", 1), nullptr);
    EXPECT_EQ(err(), 1);
    void* f = open("/hello", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write(const_cast<char*>("hello"), 1, 5, f), 5);
    EXPECT_EQ(close(f), 0);
    // Unmounting and mounting again makes the second read go through a fresh mount of the image
    // file.
    ASSERT_EQ(umount(vfs.c_str()), 0);
    ASSERT_GE(mount(vfs.c_str()), 0);
    f = open("/hello", 1);
    ASSERT_NE(f, nullptr);
    // Eight bytes are asked for but the file ends after five. The three left at zero terminate the
    // string for the comparison below.
    char b[8] = {};
    EXPECT_EQ(read(b, 1, 8, f), 5);
    EXPECT_STREQ(b, "hello");
    close(f);
    EXPECT_EQ(umount(vfs.c_str()), 0);
    ::dlclose(h);
    std::filesystem::remove_all(dir);
}

// The largest blocks the format allows, through the exports: created, mounted, a directory and
// a file of two blocks written, then read by the independent reader.
TEST(Orvexlib, LargestBlocksThroughDlopen)
{
    void* h = ::dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    auto mk = reinterpret_cast<int (*)(const char*, int, int, int)>(::dlsym(h, "cfs_make_new_fs"));
    auto mount = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "cfs_mount"));
    auto umount = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "cfs_umount"));
    auto mkdir = reinterpret_cast<int (*)(const char*, int)>(::dlsym(h, "cfs_mkdir"));
    auto open = reinterpret_cast<void* (*)(const char*, int)>(::dlsym(h, "cfs_open"));
    auto write = reinterpret_cast<int (*)(const void*, int, int, void*)>(::dlsym(h, "cfs_write"));
    auto close = reinterpret_cast<int (*)(void*)>(::dlsym(h, "cfs_close"));
    auto err = reinterpret_cast<int (*)()>(::dlsym(h, "cfs_get_errno"));
    ASSERT_TRUE(mk && mount && umount && mkdir && open && write && close && err);
    std::string dir = ::testing::TempDir() + "orvexlib-so-big-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // 65536 is the first size that no longer fits an unsigned 16-bit field; 524288 is 2 to the
    // power of 19.
    for (int B : {65536, 524288}) {
        SCOPED_TRACE(B);
        std::string vfs = dir + "/c" + std::to_string(B) + ".vfs";
        ASSERT_EQ(mk(vfs.c_str(), B, 16 * B, B), 0) << err();
        ASSERT_GE(mount(vfs.c_str()), 0);
        ASSERT_EQ(mkdir("/d", 0), 0);
        // Ten bytes more than a block make the write cross into a second one. Every 997th byte
        // becomes a digit taken from its offset (0 gives '0', 997 gives '7', 1994 gives '4'), so
        // shifted data does not compare equal.
        std::string data(size_t(B) + 10, 'a');
        for (size_t i = 0; i < data.size(); i += 997)
            data[i] = char('0' + i % 10);
        void* f = open("/d/f", 2);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(write(data.data(), 1, int(data.size()), f), int(data.size()));
        EXPECT_EQ(close(f), 0);
        ASSERT_EQ(umount(vfs.c_str()), 0);
        EXPECT_EQ(cfsck(vfs), std::vector<std::string>{});
        auto tree = cfs_tree(vfs);
        // The count comes first because operator[] below would add a missing key. The root is not
        // listed; a directory's key ends in a slash.
        EXPECT_EQ(tree.size(), 2u);
        EXPECT_EQ(tree["/d/"], "<dir>");
        // Compared inside EXPECT_TRUE so that a failure does not print both strings, each over
        // half a million bytes at the larger size.
        EXPECT_TRUE(tree["/d/f"] == data);
        ASSERT_GE(mount(vfs.c_str()), 0);
        EXPECT_EQ(umount(vfs.c_str()), 0);
    }
    ::dlclose(h);
    std::filesystem::remove_all(dir);
}

// Through the exports: a removed name that was the first record of a later directory block is
// gone for a reader of the format, and a cnode a writer made but never named (its name taken out
// of the raw image) is freed by the next mount.
TEST(Orvexlib, RemovedAndUnnamedCnodesThroughDlopen)
{
    void* h = ::dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    auto mk = reinterpret_cast<int (*)(const char*, int, int, int)>(::dlsym(h, "cfs_make_new_fs"));
    auto mount = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "cfs_mount"));
    auto umount = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "cfs_umount"));
    auto open = reinterpret_cast<void* (*)(const char*, int)>(::dlsym(h, "cfs_open"));
    auto write = reinterpret_cast<int (*)(const void*, int, int, void*)>(::dlsym(h, "cfs_write"));
    auto close = reinterpret_cast<int (*)(void*)>(::dlsym(h, "cfs_close"));
    auto remove = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "cfs_remove"));
    ASSERT_TRUE(mk && mount && umount && open && write && close && remove);
    std::string dir = ::testing::TempDir() + "orvexlib-so-names-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string vfs = dir + "/c.vfs";
    ASSERT_EQ(mk(vfs.c_str(), 1024, 1024 * 200, 1024), 0);
    ASSERT_GE(mount(vfs.c_str()), 0);
    // "." and ".." and 62 names of 16 bytes fill the root's first block; n162 starts the second.
    std::map<std::string, std::string> want;
    // The names run from n100 to n171. The first block holds 12 + 12 + 62 * 16 = 1016 bytes up to
    // n161, and the 8 left are too few for another 16-byte record.
    for (int i = 100; i < 100 + 62 + 10; ++i) {
        std::string p = "/n" + std::to_string(i);
        void* f = open(p.c_str(), 2);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(write(p.data(), 1, int(p.size()), f), int(p.size()));
        close(f);
        want[p] = p;
    }
    // As the first record of its block, n162 has no record before it there that could absorb its
    // length.
    ASSERT_EQ(remove("/n162"), 0);
    want.erase("/n162");
    ASSERT_EQ(umount(vfs.c_str()), 0);
    EXPECT_EQ(cfs_tree(vfs), want);
    EXPECT_EQ(cfsck(vfs), std::vector<std::string>{});

    // Unname /n170 in the raw image: merge its record into the one before it.
    auto img = read_file_bytes(vfs);
    // Cnode 2 is the root directory. The numbers of its data blocks are read as 32-bit values from
    // byte 24 of the cnode on.
    const size_t root = cnode_offset(img, 2);
    const uint32_t cn = [&] {
        for (int b = 0; b < 2; ++b) {
            const size_t blk = size_t(le32(img, root + 24 + 4 * size_t(b))) * 1024;
            // Walks the records of one block: cnode number at 0, record length at 4, name length
            // at 7, name from 8. prev trails one record behind, because unnaming changes the
            // length of the record before.
            for (size_t off = 0, prev = 0; off < 1024; prev = off, off += le16(img, blk + off + 4)) {
                if (std::string(reinterpret_cast<const char*>(&img[blk + off + 8]), img[blk + off + 7]) == "n170") {
                    // With 16-byte records, n169's length becomes 32, so a walk steps from n169
                    // straight to n171. The cnode itself is left untouched.
                    set_le16(img, blk + prev + 4, uint16_t(le16(img, blk + prev + 4) + le16(img, blk + off + 4)));
                    return le32(img, blk + off);
                }
                // A length shorter than the 8-byte header cannot be a record, and a zero would
                // keep the loop on the same offset forever.
                if (le16(img, blk + off + 4) < 8)
                    break;
            }
        }
        return 0u;
    }();
    ASSERT_NE(cn, 0u);
    write_file_bytes(vfs, img);
    want.erase("/n170");
    EXPECT_EQ(cfs_tree(vfs), want);
    // The mount frees the cnode that has no name; the unmount comes before the image is read
    // again.
    ASSERT_GE(mount(vfs.c_str()), 0);
    ASSERT_EQ(umount(vfs.c_str()), 0);
    img = read_file_bytes(vfs);
    // The first 16 bits of a cnode are its link count, and zero marks it free.
    EXPECT_EQ(le16(img, cnode_offset(img, cn)), 0u);
    EXPECT_EQ(cfsck(vfs), std::vector<std::string>{});
    ::dlclose(h);
    std::filesystem::remove_all(dir);
}

} // namespace
