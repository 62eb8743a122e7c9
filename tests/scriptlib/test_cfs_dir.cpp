// Path names and directories.
#include "tests/scriptlib/cfs_fixture.h"

#include <algorithm>

namespace {

// Exercises path lookup and the directory calls (mkdir, rmdir, link, remove, rename, readdir) on
// an image that each test creates with make(). A failing call returns -1 or null, and where the
// reason matters cfs_errno is read right after it. Tests that change the tree mostly end with
// remount() and expect_clean(), so the result has to hold in the image and not just in the running
// mount. Several expectations depend on the byte layout of directory records in 1024-byte blocks.
TEST_F(CfsTest, RootAndDotNameCnode2)
{
    make();
    for (const char* p : {"/", ".", "//", "/.", "/..", "./.."}) {
        CfsCnode st = status(p);
        EXPECT_EQ(st.number, 2u) << p;
    }
    CfsCnode st{};
    // An empty path is an error and does not stand for the root or the current directory.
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
    // A missing directory on the way gives CFS_ENOTDIR, the same as a file in that place.
    // CFS_ENOTFOUND means that the parent was found and the last name was not.
    EXPECT_EQ(cfs_cnode("/x/y/z", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    // Separators: runs, trailing and missing leading ones are the same path.
    ASSERT_TRUE(put("d//f", "in d"));
    // A trailing slash is accepted even after the name of a plain file.
    EXPECT_EQ(gets("/d/f/"), "in d");
    EXPECT_EQ(gets("/d/../d/./f"), "in d");
    // ".." at the root stays at the root.
    EXPECT_EQ(gets("/../../d/f"), "in d");
    // One byte over the limit for a single name; the 255 bytes tried below are the most that is
    // accepted.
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
    // mkdir adds the bit 0x8000 to the permission bits passed in, which gives 0x81ff here.
    EXPECT_EQ(st.disk.mode, 0x8000 | 0x1ff);
    // The link count starts at 2, but subdirectories do not raise their parent's count, unlike on
    // common Unix file systems. Code must not derive the number of subdirectories from it.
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
    // The two-digit suffix (name10 to name71) keeps each record at 16 bytes. 24 + 62 * 16 = 1016,
    // so all 62 fit the first block and the 8 bytes left cannot take a 63rd.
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
    // The first block still has just 8 spare bytes, so an unchanged size means that the new name
    // took the room freed in the second block.
    EXPECT_EQ(status("/d").disk.size, 2048u);
    EXPECT_EQ(gets("/d/again"), "again");
    // S9: a directory whose entries are only in its second block is not empty.
    for (auto& n : names) {
        // name99 is already gone and removing it again would fail.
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
    // A directory can be opened and read like a file, which gives its raw records.
    CfsOpenFile* f = cfs_open("/d", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> blk(1024);
    ASSERT_EQ(cfs_read(blk.data(), 1, 1024, f), 1024);
    cfs_close(f);
    // The ".." record starts at 12 and its length field lies 4 bytes in, at 16. Its own 12 bytes
    // plus the removed 16 make 28, so it now ends at 40, where bbbb starts.
    EXPECT_EQ(le16(blk, 16), 12 + 16); // ".." now spans the removed record
    // bbbb has not moved: its record is still at 40 and its name follows the 8-byte header, at 48.
    // Removal changes a length and shifts nothing.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&blk[48]), 4), "bbbb");
    EXPECT_EQ(list("/d"), (std::vector<std::string>{".", "..", "bbbb"}));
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
    // The number is noted while the name still exists, because the raw check below needs it once
    // no path leads there.
    CfsCnode e = status("/e");
    ASSERT_EQ(cfs_rmdir("/e"), 0);
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/e", &st), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    remount();
    // The raw bytes are read after the remount, when the removal has to be in the image.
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
    // Both names lead to the same cnode, whose link count says how many names have to go before
    // its data may be freed.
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
    // The content "data" filled one block, and it is released when the last of its two names goes.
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
    // Each file of 3000 bytes takes three 1024-byte blocks. /g added three and /f gave its three
    // back after its handle was closed, so the count equals the one taken when /f alone existed.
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
    // Unlike POSIX rename, an existing target is refused and not replaced; both files keep their
    // content.
    EXPECT_EQ(cfs_rename("/a", "/b"), -1);
    EXPECT_EQ(cfs_errno, CFS_EEXIST);
    EXPECT_EQ(gets("/a") + gets("/b"), "AB");
    EXPECT_EQ(cfs_rename("/missing", "/c"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    EXPECT_EQ(cfs_rename("/a", "/nodir/c"), -1);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    ASSERT_EQ(cfs_rename("/a", "/d/sub/a2"), 0);
    EXPECT_EQ(gets("/d/sub/a2"), "A");
    // Once the move is complete the old name no longer counts, so there is one link again.
    EXPECT_EQ(status("/d/sub/a2").disk.links, 1);
    // A directory cannot move below itself.
    EXPECT_EQ(cfs_rename("/d", "/d/sub/d"), -1);
    // Here the new parent is the moved directory itself, and not one further down as in the case
    // before.
    EXPECT_EQ(cfs_rename("/d", "/d/x"), -1);
    EXPECT_EQ(cfs_rename("/d/.", "/e"), -1);
    // A directory moves with its contents and keeps its ".." entry.
    ASSERT_EQ(cfs_rename("/d/sub", "/top"), 0);
    EXPECT_EQ(gets("/top/a2"), "A");
    // /top now lies in the root, yet its ".." still leads to /d. Code that walks upwards through
    // ".." after a move therefore does not reach the directory that holds the name.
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
    // Taken after "." and "..", so the position is that of the first file, and seeking to it has
    // to give the same entry again.
    long at = cfs_telldir(d);
    e = cfs_readdir(d);
    ASSERT_NE(e, nullptr);
    // Copied, so the comparison does not depend on the entry staying valid through the next
    // cfs_readdir.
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

} // namespace
