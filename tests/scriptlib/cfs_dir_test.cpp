// Path names and directories.
#include "tests/scriptlib/cfs_fixture.h"

#include <algorithm>
#include <map>

namespace {

TEST_F(CfsTest, RootAndDotNameCnode2)
{
    make();
    for (const char* p : {"/", ".", "//", "/.", "/..", "./.."}) {
        CfsCnode st = status(p);
        EXPECT_EQ(st.number, 2u) << p;
    }
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
}

TEST_F(CfsTest, LookupErrors)
{
    make();
    ASSERT_TRUE(put("/a", "file"));
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/a/b", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    EXPECT_EQ(cfs_cnode("/d/b", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    EXPECT_EQ(cfs_cnode("/x/y/z", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    // Separators: runs, trailing and missing leading ones are the same path.
    ASSERT_TRUE(put("d//f", "in d"));
    EXPECT_EQ(gets("/d/f/"), "in d");
    EXPECT_EQ(gets("/d/../d/./f"), "in d");
    // ".." at the root stays at the root.
    EXPECT_EQ(gets("/../../d/f"), "in d");
    std::string longname(256, 'n');
    EXPECT_EQ(cfs_open(("/" + longname).c_str(), CFS_O_WRITE), nullptr);
    EXPECT_EQ(cfs_errno, CFS_ENAMETOOLONG);
    EXPECT_TRUE(put("/" + std::string(255, 'n'), "max"));
    std::string longpath(1024, 'p');
    EXPECT_EQ(cfs_open(longpath.c_str(), CFS_O_WRITE), nullptr);
    EXPECT_EQ(cfs_errno, CFS_ENAMETOOLONG);
}

TEST_F(CfsTest, MkdirMakesAnEmptyDirectory)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0x1ff), 0);
    CfsCnode st = status("/d");
    EXPECT_EQ(st.disk.mode, 0x8000 | 0x1ff);
    EXPECT_EQ(st.disk.links, 2);
    EXPECT_EQ(st.disk.size, 1024u);
    EXPECT_EQ(list("/d"), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(status("/").disk.links, 2); // the parent's links stay
    EXPECT_EQ(cfs_mkdir("/d", 0), -1);
    EXPECT_EQ(cfs_mkdir("/nope/d", 0), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    ASSERT_EQ(cfs_mkdir("/d/e", 0), 0);
    EXPECT_EQ(status("/d/e/..").number, st.number);
    remount();
    expect_clean();
}

TEST_F(CfsTest, FullFirstBlockPutsTheNextNameInANewBlock)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    // 1024-byte blocks: "." 12 + ".." 12, then 16 bytes per name "nameNN"
    std::vector<std::string> names;
    for (int i = 0; i < 62; ++i) {
        std::string n = "name" + std::to_string(10 + i);
        names.push_back(n);
        ASSERT_TRUE(put("/d/" + n, n));
        EXPECT_EQ(status("/d").disk.size, 1024u) << i;
    }
    ASSERT_TRUE(put("/d/name99", "name99"));
    names.push_back("name99");
    CfsCnode st = status("/d");
    EXPECT_EQ(st.disk.size, 2048u);
    EXPECT_EQ(st.data_blocks, 2);
    auto got = list("/d");
    EXPECT_EQ(got.size(), names.size() + 2);
    for (auto& n : names) {
        EXPECT_EQ(gets("/d/" + n), n);
        EXPECT_NE(std::find(got.begin(), got.end(), n), got.end()) << n;
    }
    // S10: the first record of the second block can be removed; the name is gone, the rest stays.
    ASSERT_EQ(cfs_remove("/d/name99"), 0);
    bool ok = true;
    get("/d/name99", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(list("/d").size(), names.size() + 1);
    // ... and the space is used again.
    ASSERT_TRUE(put("/d/again", "again"));
    EXPECT_EQ(status("/d").disk.size, 2048u);
    EXPECT_EQ(gets("/d/again"), "again");
    // S9: a directory whose entries are only in its second block is not empty.
    for (auto& n : names) {
        if (n != "name99") {
            ASSERT_EQ(cfs_remove(("/d/" + n).c_str()), 0);
        }
    }
    EXPECT_EQ(list("/d"), (std::vector<std::string>{".", "..", "again"}));
    EXPECT_EQ(cfs_rmdir("/d"), -1);
    ASSERT_EQ(cfs_remove("/d/again"), 0);
    EXPECT_EQ(cfs_rmdir("/d"), 0);
    remount();
    expect_clean();
}

TEST_F(CfsTest, RemovingTheSecondEntryMergesItIntoTheFirst)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    ASSERT_TRUE(put("/d/aaaa", "1")); // after ".." at 24
    ASSERT_TRUE(put("/d/bbbb", "2")); // at 40
    ASSERT_EQ(cfs_remove("/d/aaaa"), 0);
    CfsOpenFile* f = cfs_open("/d", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> blk(1024);
    ASSERT_EQ(cfs_read(blk.data(), 1, 1024, f), 1024);
    cfs_close(f);
    EXPECT_EQ(le16(blk, 16), 12 + 16); // ".." now spans the removed record
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&blk[48]), 4), "bbbb");
    EXPECT_EQ(list("/d"), (std::vector<std::string>{".", "..", "bbbb"}));
}

// A short name written where a longer one was removed is stored with its zero byte.
TEST_F(CfsTest, NameOverARemovedLongerOneEndsWithItsZeroByte)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    const std::string longer(40, 'q');
    ASSERT_TRUE(put("/d/" + longer, "1")); // record at 24, right after ".."
    ASSERT_TRUE(put("/d/bbbb", "2"));
    ASSERT_EQ(cfs_remove(("/d/" + longer).c_str()), 0);
    ASSERT_TRUE(put("/d/cc", "3")); // takes the room ".." got back
    remount();
    CfsOpenFile* f = cfs_open("/d", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> blk(1024);
    ASSERT_EQ(cfs_read(blk.data(), 1, 1024, f), 1024);
    cfs_close(f);
    EXPECT_EQ(blk[24 + 7], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&blk[24 + 8]), 2), "cc");
    EXPECT_EQ(blk[24 + 8 + 2], 0);
    EXPECT_EQ(gets("/d/cc"), "3");
}

TEST_F(CfsTest, RmdirCases)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    ASSERT_TRUE(put("/d/f", "x"));
    EXPECT_EQ(cfs_rmdir("/"), -1);
    EXPECT_EQ(cfs_rmdir("/d"), -1);       // not empty
    EXPECT_EQ(cfs_rmdir("/d/f"), -1);     // not a directory
    EXPECT_EQ(cfs_rmdir("/missing"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    ASSERT_EQ(cfs_mkdir("/e", 0), 0);
    EXPECT_EQ(cfs_rmdir("/e/."), -1); // would remove "." from inside e
    CfsCnode e = status("/e");
    ASSERT_EQ(cfs_rmdir("/e"), 0);
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/e", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    remount();
    auto img = read_file_bytes(vfs);
    EXPECT_EQ(le16(img, cnode_offset(img, e.number)), 0); // links 0: free
    EXPECT_EQ(gets("/d/f"), "x");
    expect_clean();
}

TEST_F(CfsTest, LinkAndRemove)
{
    make();
    ASSERT_TRUE(put("/f", "data"));
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    ASSERT_EQ(cfs_link("/f", "/d/g"), 0);
    EXPECT_EQ(status("/f").disk.links, 2);
    EXPECT_EQ(cfs_link("/f", "/d/g"), -1);
    EXPECT_EQ(cfs_errno, CFS_EEXIST);
    EXPECT_EQ(cfs_link("/d", "/e"), -1); // directories get one name
    EXPECT_EQ(cfs_link("/missing", "/e"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    uint32_t used = count_used_blocks(vfs);
    ASSERT_EQ(cfs_remove("/f"), 0);
    EXPECT_EQ(gets("/d/g"), "data"); // the data stays under the other name
    EXPECT_EQ(status("/d/g").disk.links, 1);
    ASSERT_EQ(cfs_remove("/d/g"), 0);
    remount();
    EXPECT_EQ(count_used_blocks(vfs), used - 1);
    EXPECT_EQ(cfs_remove("/d"), -1); // directories go through rmdir
    EXPECT_EQ(cfs_remove("/d/g"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    expect_clean();
}

TEST_F(CfsTest, RemovedFileStaysReadableThroughAnOpenHandle)
{
    make();
    ASSERT_TRUE(put("/f", pattern(3000, 1)));
    uint32_t used = count_used_blocks(vfs);
    CfsOpenFile* f = cfs_open("/f", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(cfs_remove("/f"), 0);
    ASSERT_TRUE(put("/g", pattern(3000, 2))); // must not take the open file's cnode or blocks
    std::vector<uint8_t> v(3000);
    EXPECT_EQ(cfs_read(v.data(), 1, 3000, f), 3000);
    EXPECT_EQ(v, pattern(3000, 1));
    cfs_close(f);
    EXPECT_EQ(get("/g"), pattern(3000, 2));
    remount();
    EXPECT_EQ(count_used_blocks(vfs), used);
    expect_clean();
}

TEST_F(CfsTest, RenameCases)
{
    make();
    ASSERT_TRUE(put("/a", "A"));
    ASSERT_TRUE(put("/b", "B"));
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    ASSERT_EQ(cfs_mkdir("/d/sub", 0), 0);
    EXPECT_EQ(cfs_rename("/a", "/b"), -1);
    EXPECT_EQ(cfs_errno, CFS_EEXIST);
    EXPECT_EQ(gets("/a") + gets("/b"), "AB");
    EXPECT_EQ(cfs_rename("/missing", "/c"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    EXPECT_EQ(cfs_rename("/a", "/nodir/c"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    ASSERT_EQ(cfs_rename("/a", "/d/sub/a2"), 0);
    EXPECT_EQ(gets("/d/sub/a2"), "A");
    EXPECT_EQ(status("/d/sub/a2").disk.links, 1);
    // A directory cannot move below itself.
    EXPECT_EQ(cfs_rename("/d", "/d/sub/d"), -1);
    EXPECT_EQ(cfs_rename("/d", "/d/x"), -1);
    EXPECT_EQ(cfs_rename("/d/.", "/e"), -1);
    // A directory moves with its contents and keeps its ".." entry.
    ASSERT_EQ(cfs_rename("/d/sub", "/top"), 0);
    EXPECT_EQ(gets("/top/a2"), "A");
    EXPECT_EQ(status("/top/..").number, status("/d").number);
    EXPECT_EQ(list("/d"), (std::vector<std::string>{".", ".."}));
    remount();
    expect_clean();
}

TEST_F(CfsTest, ReaddirListsAndSeeksStably)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    CfsDir* d = cfs_opendir("/d");
    ASSERT_NE(d, nullptr);
    CfsDirEntry* e = cfs_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, ".");
    e = cfs_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "..");
    EXPECT_EQ(e->cnode, 2u);
    EXPECT_EQ(cfs_readdir(d), nullptr);
    cfs_closedir(d);

    for (const char* n : {"/d/x", "/d/y", "/d/z"})
        ASSERT_TRUE(put(n, n));
    d = cfs_opendir("/d");
    ASSERT_NE(d, nullptr);
    cfs_readdir(d);
    cfs_readdir(d);
    long at = cfs_telldir(d);
    e = cfs_readdir(d);
    ASSERT_NE(e, nullptr);
    std::string third = e->name;
    EXPECT_EQ(cfs_seekdir(d, at), 0);
    e = cfs_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(third, e->name);
    EXPECT_EQ(cfs_rewinddir(d), 0);
    e = cfs_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, ".");
    cfs_closedir(d);
    EXPECT_EQ(cfs_opendir("/d/x"), nullptr);
    EXPECT_EQ(cfs_opendir("/nope"), nullptr);
    EXPECT_EQ(cfs_chdir("/d"), 0);
}

// A directory of many blocks, up into the indirect level, through creations, removals,
// re-creations and renames: every lookup and the listing match a model, before and after a
// remount, and the listing order does not change with the remount.
TEST_F(CfsTest, LargeDirectoryKeepsItsNamesThroughChanges)
{
    make(512, 512 * 2000, 512);
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    std::map<std::string, std::string> model;
    std::vector<std::string> gone;
    auto name = [](int i) { return "n" + std::to_string(i) + std::string(size_t(i % 37), 'x'); };
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(put("/d/" + name(i), std::to_string(i)));
        model[name(i)] = std::to_string(i);
    }
    ASSERT_GT(status("/d").data_blocks, 16); // past the direct blocks
    for (int i = 0; i < 500; i += 3) {
        ASSERT_EQ(cfs_remove(("/d/" + name(i)).c_str()), 0);
        model.erase(name(i));
        gone.push_back(name(i));
    }
    for (int i = 1; i < 500; i += 7) {
        if (!model.count(name(i)))
            continue;
        ASSERT_EQ(cfs_rename(("/d/" + name(i)).c_str(), ("/d/m" + name(i)).c_str()), 0);
        model["m" + name(i)] = model[name(i)];
        model.erase(name(i));
        gone.push_back(name(i));
    }
    for (int i = 0; i < 500; i += 6) {
        ASSERT_TRUE(put("/d/" + name(i), "again" + std::to_string(i)));
        model[name(i)] = "again" + std::to_string(i);
        std::erase(gone, name(i));
    }
    EXPECT_EQ(cfs_rename("/d/n1", "/d/n4xxxx"), -1); // the target exists
    EXPECT_EQ(cfs_errno, CFS_EEXIST);
    auto check = [&] {
        auto got = list("/d");
        std::vector<std::string> want{".", ".."};
        for (auto& [n, v] : model)
            want.push_back(n);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        for (auto& [n, v] : model)
            EXPECT_EQ(gets("/d/" + n), v) << n;
        CfsCnode st{};
        for (auto& n : gone) {
            EXPECT_EQ(cfs_cnode(("/d/" + n).c_str(), &st), -1) << n;
            EXPECT_EQ(cfs_errno, CFS_ENOTFOUND) << n;
        }
    };
    check();
    auto order = list("/d");
    remount();
    EXPECT_EQ(list("/d"), order);
    check();
    expect_clean();
}

// In a directory of several full blocks, a new name takes the first record with room for it:
// the space of a removed name when it fits (in the removed name's place in the listing), else
// the end of the directory.
TEST_F(CfsTest, LargeDirectoryPlacesNewNamesFirstFit)
{
    struct Case {
        int removed;      // index of the removed name; 62 is the first record of the second block
        std::string add;  // the new name
        enum { kInPlace, kAfterNext, kAtEnd } where; // where the new name lands
    };
    const Case cases[] = {
        {10, "zzzzzz", Case::kInPlace},
        // First in its block: the next record moves back over it, and its space follows that.
        {62, "zzzzzz", Case::kAfterNext},
        {70, "zzzzzzzzzzzzzzzzzzzz", Case::kAtEnd}, // needs 32 bytes, the space holds 16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        make(1024, 1024 * 400, 1024);
        ASSERT_EQ(cfs_mkdir("/d", 0), 0);
        // 1024-byte blocks, 16 bytes a name: 62 names after "." and "..", then 64 a block.
        for (int i = 0; i < 62 + 64 + 10; ++i)
            ASSERT_TRUE(put("/d/name" + std::to_string(100 + i), ""));
        const uint32_t size = status("/d").disk.size;
        ASSERT_EQ(size, 3 * 1024u);
        auto before = list("/d");
        std::string removed = "name" + std::to_string(100 + c.removed);
        ASSERT_EQ(cfs_remove(("/d/" + removed).c_str()), 0);
        ASSERT_TRUE(put("/d/" + c.add, "new"));
        auto want = before;
        auto at = std::find(want.begin(), want.end(), removed);
        ASSERT_NE(at, want.end());
        if (c.where == Case::kInPlace) {
            *at = c.add;
        } else if (c.where == Case::kAfterNext) {
            *at = *(at + 1);
            *(at + 1) = c.add;
        } else {
            want.erase(at);
            want.push_back(c.add);
        }
        EXPECT_EQ(list("/d"), want);
        EXPECT_EQ(status("/d").disk.size, size);
        EXPECT_EQ(gets("/d/" + c.add), "new");
        remount();
        EXPECT_EQ(list("/d"), want);
        unmount();
        expect_clean();
        std::filesystem::remove(vfs);
    }
}

// A directory made on the cnode of a removed large directory holds none of the old names.
TEST_F(CfsTest, DirectoryOnAReusedCnodeStartsEmpty)
{
    make(512, 512 * 2000, 512);
    ASSERT_EQ(cfs_mkdir("/a", 0), 0);
    const uint32_t number = status("/a").number;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(put("/a/f" + std::to_string(i), "x"));
    ASSERT_GE(status("/a").data_blocks, 2);
    EXPECT_EQ(gets("/a/f50"), "x");
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(cfs_remove(("/a/f" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(cfs_rmdir("/a"), 0);
    ASSERT_EQ(cfs_mkdir("/b", 0), 0);
    ASSERT_EQ(status("/b").number, number);
    EXPECT_EQ(list("/b"), (std::vector<std::string>{".", ".."}));
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/b/f50", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(put("/b/g" + std::to_string(i), std::to_string(i)));
    EXPECT_EQ(gets("/b/g99"), "99");
    EXPECT_EQ(list("/b").size(), 102u);
    remount();
    EXPECT_EQ(list("/b").size(), 102u);
    expect_clean();
}

} // namespace
