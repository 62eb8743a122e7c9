// Container creation, layout, mounting and the storage core.
#include "scriptlib/cfs_internal.h"
#include "tests/scriptlib/cfs_fixture.h"

#include <csignal>
#include <cstring>

#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// Checks containers at two levels: the raw bytes of the container file against a layout worked out
// by hand, and the behaviour seen through the exports. Layout tests create a container without
// mounting it and read fields at fixed offsets. Behaviour tests write through the mounted
// container, then remount so that what they read back has been through the file. The last two
// tests call internals directly, for the sharing of cnode records and the arithmetic between data
// blocks and total blocks.
struct LayoutCase {
    int B, S, C;
    // eB, eC and eS are the sizes after rounding. The g0_ values describe group 0 alone, while K
    // and F are totals over the groups: with two groups, K is 512 + 99 = 611 and F is 7676 + 1471
    // = 9147.
    uint32_t eB, eC, eS, groups, g0_blocks, g0_table, g0_free, g0_offset, K, F;
};

class CfsLayout : public CfsTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CfsLayout, SuperblockDescriptorAndBitmapAreAsLaidOut)
{
    const LayoutCase& c = GetParam();
    ASSERT_EQ(cfs_make_new_fs(vfs.c_str(), c.B, c.S, c.C), 0);
    auto b = read_file_bytes(vfs);
    ASSERT_EQ(b.size(), c.eS);
    EXPECT_EQ(std::memcmp(b.data(), "CFS\0", 4), 0);
    EXPECT_EQ(le16(b, 4), 0);
    EXPECT_EQ(le16(b, 6), 1);
    EXPECT_EQ(le32(b, 8), c.eB);
    EXPECT_EQ(le32(b, 12), c.eS);
    EXPECT_EQ(le32(b, 16), c.eC);
    // The product is formed in 64 bits and cut to the 32-bit field. For 1024-byte blocks it is
    // 16777216; for 65536 it is 2 to the 36th, whose low 32 bits are 0, so the field is expected
    // to hold 0.
    EXPECT_EQ(le32(b, 20), uint32_t(16ull * c.eB * c.eB));
    EXPECT_EQ(le32(b, 24), c.groups);
    EXPECT_EQ(le32(b, 28), c.eS / c.eB);
    EXPECT_EQ(le32(b, 32), c.K);
    EXPECT_EQ(le32(b, 36), c.F);
    const size_t d = c.eB; // descriptor of group 0
    EXPECT_EQ(le32(b, d + 0), c.g0_blocks);
    EXPECT_EQ(le32(b, d + 4), 1u);
    EXPECT_EQ(le32(b, d + 8), 1u);
    EXPECT_EQ(le32(b, d + 12), 2u);
    EXPECT_EQ(le32(b, d + 16), c.g0_table);
    // The free count is what remains after four fixed blocks and the cnode table, 100 - 4 - 13 =
    // 83. The root's directory block is not taken off, although its bitmap bit is set.
    EXPECT_EQ(le32(b, d + 20), c.g0_free);
    EXPECT_EQ(le32(b, d + 24), c.g0_offset);
    // Bits 0 .. 4 + E' - 1 plus the root's directory block are set, nothing else.
    EXPECT_EQ(count_used_blocks(vfs), 4 * c.groups + c.K + 1);
    // The bitmap starts after the superblock and the descriptor, lowest bit first: block 17 is bit
    // 1 of byte 2.
    size_t bm = 2ull * c.eB;
    for (uint32_t i = 0; i < 4 + c.g0_table + 1; ++i)
        EXPECT_TRUE(b[bm + i / 8] >> (i % 8) & 1) << i;
    EXPECT_TRUE(cfsck(vfs).empty());
}

// The table sizes fit one 128-byte cnode for each C bytes, rounded up to whole blocks: 102400 /
// 1024 gives 100 cnodes, 12800 bytes, hence 13 blocks of 1024.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CfsLayout,
    ::testing::Values(
        // the application container: 100 blocks, K 13, F 83, data at 17408
        LayoutCase{1024, 102400, 1024, 1024, 1024, 102400, 1, 100, 13, 83, 17408, 13, 83},
        // sizes rounded down to 512
        LayoutCase{1000, 102400, 1000, 512, 512, 102400, 1, 200, 50, 146, 27648, 50, 146},
        // two groups
        LayoutCase{512, 512 * 9766, 2048, 512, 2048, 512 * 9766, 2, 8192, 512, 7676, 264192, 611, 9147},
        // the largest blocks: 8 blocks, one cnode-table block, 3 free, data from block 5
        LayoutCase{65536, 65536 * 8, 65536, 65536, 65536, 65536 * 8, 1, 8, 1, 3, 65536 * 5, 1, 3},
        LayoutCase{524288, 524288 * 8, 524288, 524288, 524288, 524288 * 8, 1, 8, 1, 3, 524288 * 5, 1, 3}));

TEST_F(CfsTest, SecondGroupHasItsOwnDescriptorAndSuperblockCopy)
{
    ASSERT_EQ(cfs_make_new_fs(vfs.c_str(), 512, 512 * 9766, 2048), 0);
    auto b = read_file_bytes(vfs);
    // A group spans 16 * B blocks, here 8192, so the second one starts at byte 4194304.
    const size_t g1 = 16ull * 512 * 512;
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 512, b.begin() + long(g1)));
    // The remaining 9766 - 8192 = 1574 blocks form this group. After four fixed and 99 table
    // blocks, 1574 - 103 = 1471 are free, and the data offset 103 * 512 = 52736 counts from the
    // start of the group, not of the file.
    EXPECT_EQ(le32(b, g1 + 512 + 0), 1574u);
    EXPECT_EQ(le32(b, g1 + 512 + 16), 99u);
    EXPECT_EQ(le32(b, g1 + 512 + 20), 1471u);
    EXPECT_EQ(le32(b, g1 + 512 + 24), 52736u);
}

TEST_F(CfsTest, RootDirectoryBlockAndCnodeOfTheApplicationContainer)
{
    ASSERT_EQ(cfs_make_new_fs(vfs.c_str(), 1024, 102400, 1024), 0);
    auto b = read_file_bytes(vfs);
    size_t root = 4 * 1024 + 2 * 128; // slot 2 of block 4
    EXPECT_EQ(le16(b, root + 0), 2);      // links
    EXPECT_EQ(le16(b, root + 2), 0x8000); // mode
    EXPECT_EQ(le32(b, root + 16), 1024u); // size
    EXPECT_EQ(le32(b, root + 20), 1u);    // block_count
    EXPECT_EQ(le32(b, root + 24), 17u);   // first data block
    size_t blk = 17 * 1024;
    // A record holds the cnode number, its own length at 4, the name length at 7 and the name from
    // 8. "." takes 12 bytes and ".." stretches over the other 1012, so the records fill the block
    // exactly. Both point to cnode 2, which agrees with the link count of 2.
    EXPECT_EQ(le32(b, blk + 0), 2u);
    EXPECT_EQ(le16(b, blk + 4), 12);
    EXPECT_EQ(b[blk + 7], 1);
    EXPECT_EQ(b[blk + 8], '.');
    EXPECT_EQ(le32(b, blk + 12), 2u);
    EXPECT_EQ(le16(b, blk + 16), 1024 - 12);
    EXPECT_EQ(b[blk + 19], 2);
    mount();
    EXPECT_EQ(list("/"), (std::vector<std::string>{".", ".."}));
}

TEST_F(CfsTest, BadSizesAreRefusedWithError13AndNoFile)
{
    struct { int B, S, C; } cases[] = {
        {511, 102400, 1024},          // block size rounds to 0
        {1024, 7 * 1024, 1024},       // fewer than 8 blocks
        {1024, 102400, 512},          // cnode bytes below the block size
        {524800, 524800 * 8, 524800}, // a block beyond 524,288 bytes
        {512, 512 * 8197, 512},       // last group too short for its own metadata
    };
    for (auto& c : cases) {
        // Cleared for each case, so that the code left by the previous refusal cannot satisfy the
        // check.
        cfs_errno = 0;
        EXPECT_EQ(cfs_make_new_fs(vfs.c_str(), c.B, c.S, c.C), -1) << c.B << " " << c.S << " " << c.C;
        EXPECT_EQ(cfs_errno, CFS_ESIZE);
        // The cases share one path, and a leftover file would make the next creation fail for a
        // different reason.
        EXPECT_FALSE(std::filesystem::exists(vfs));
    }
}

TEST_F(CfsTest, CreatingOverAnExistingFileFails)
{
    write_file_bytes(vfs, {1, 2, 3});
    EXPECT_EQ(cfs_make_new_fs(vfs.c_str(), 1024, 102400, 1024), -1);
    EXPECT_EQ(read_file_bytes(vfs).size(), 3u);
}

TEST_F(CfsTest, CreationThatCannotWriteLeavesNoFileBehind)
{
    // A child process whose files cannot grow past 50000 bytes (writes beyond fail with EFBIG,
    // as on a full disk) creates a 102400-byte container.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The limit is set in the child so that it ends with it. SIGXFSZ has to be ignored, as its
    // default action would kill the child before the write could return an error. The child
    // reports through its exit code and leaves by _exit, which skips the exit handlers and stream
    // flushing inherited from the test runner.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{};
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = 50000;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            ::_exit(10);
        int rc = cfs_make_new_fs(vfs.c_str(), 1024, 102400, 1024);
        ::_exit(rc != -1 ? 11 : ::access(vfs.c_str(), F_OK) == 0 ? 12 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10 no limit, 11 created anyway, 12 partial file left";
    EXPECT_FALSE(std::filesystem::exists(vfs));
    // Nothing stands in the way of the next creation.
    ASSERT_EQ(cfs_make_new_fs(vfs.c_str(), 1024, 102400, 1024), 0);
    mount();
    ASSERT_TRUE(put("/a", "fine"));
    EXPECT_EQ(gets("/a"), "fine");
    expect_clean();
}

TEST_F(CfsTest, MountTwiceAndSixteenMountsAreRefused)
{
    make();
    EXPECT_EQ(cfs_mount(vfs.c_str()), -1);
    std::string same = dir + "/./c.vfs"; // the same file by another name
    EXPECT_EQ(cfs_mount(same.c_str()), -1);
    ASSERT_TRUE(put("/a", "still here"));
    std::string extra = dir + "/extra.vfs";
    // Created while slots are still free, because creation is refused once they are taken. 4096
    // bytes in 512-byte blocks is the minimum of 8 blocks.
    ASSERT_EQ(cfs_make_new_fs(extra.c_str(), 512, 4096, 512), 0);
    // Fourteen more mounts, which with the first container make fifteen.
    for (int i = 1; i < 15; ++i) {
        std::string p = dir + "/m" + std::to_string(i) + ".vfs";
        ASSERT_EQ(cfs_make_new_fs(p.c_str(), 512, 4096, 512), 0);
        mount(p);
    }
    EXPECT_EQ(cfs_mount(extra.c_str()), -1);                               // a sixteenth mount
    EXPECT_EQ(cfs_make_new_fs((dir + "/x").c_str(), 512, 4096, 512), -1); // creation needs a slot too
    for (int i = 1; i < 15; ++i)
        unmount(dir + "/m" + std::to_string(i) + ".vfs");
    // The first container is untouched, but the current root left with the last unmount.
    EXPECT_EQ(cfs_open("/a", CFS_O_READ), nullptr);
    EXPECT_EQ(cfs_errno, CFS_ENOTDIR);
    // Mounting again makes this container's root the current one, so "/a" resolves once more.
    remount();
    EXPECT_EQ(gets("/a"), "still here");
    EXPECT_EQ(cfs_umount((dir + "/nothing.vfs").c_str()), -1);
}

TEST_F(CfsTest, DataSurvivesUnmountAndRemount)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    ASSERT_TRUE(put("/d/f", pattern(5000, 1)));
    ASSERT_TRUE(put("/g", "short"));
    remount();
    EXPECT_EQ(get("/d/f"), pattern(5000, 1));
    EXPECT_EQ(gets("/g"), "short");
    expect_clean();
}

TEST_F(CfsTest, HandlesOfAnUnmountedContainerAreDead)
{
    make();
    CfsOpenFile* f = cfs_open("/f", CFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(cfs_write("abc", 1, 3, f), 3);
    unmount(); // closes the handle, writing what it held
    uint8_t b[4];
    // The test still holds the old pointer; each call has to recognise it as closed and return -1.
    // The final read shows that "x" was not added.
    EXPECT_EQ(cfs_write("x", 1, 1, f), -1);
    EXPECT_EQ(cfs_read(b, 1, 1, f), -1);
    EXPECT_EQ(cfs_close(f), -1);
    mount();
    EXPECT_EQ(gets("/f"), "abc");
}

struct GrowthCase {
    int B;
    int data_blocks;
    // Total blocks of the file, its indirect blocks included.
    uint32_t block_count;
};

class CfsGrowth : public CfsTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(CfsGrowth, BlockCountFollowsTheLevelRule)
{
    const GrowthCase& c = GetParam();
    make(c.B, c.B * 2000, c.B * 4);
    auto data = pattern(size_t(c.data_blocks) * size_t(c.B), 7);
    ASSERT_TRUE(put("/f", data));
    CfsCnode st = status("/f");
    EXPECT_EQ(st.disk.block_count, c.block_count);
    EXPECT_EQ(st.data_blocks, c.data_blocks);
    EXPECT_EQ(st.disk.size, data.size());
    remount();
    EXPECT_EQ(get("/f"), data);
    expect_clean();
    // Both counts read the container file right after a remount, so the bitmap changes have been
    // written out by then.
    uint32_t before = count_used_blocks(vfs);
    ASSERT_EQ(cfs_remove("/f"), 0);
    remount();
    EXPECT_EQ(count_used_blocks(vfs), before - c.block_count);
    expect_clean();
}

// The first 16 data blocks are direct, then four single indirect blocks hold B / 4 numbers each,
// so with B = 512 level 1 ends at 16 + 4 * 128 = 528. At 700, the 172 blocks beyond that need one
// double indirect block and two singles: 700 + 4 + 3 = 707.
INSTANTIATE_TEST_SUITE_P(Levels, CfsGrowth,
                         ::testing::Values(GrowthCase{1024, 16, 16},   // direct only
                                           GrowthCase{1024, 17, 18},   // first single indirect
                                           GrowthCase{512, 528, 532},  // level 1 full
                                           GrowthCase{512, 529, 535},  // first double indirect: +3
                                           GrowthCase{512, 700, 707})); // two singles under it

TEST_F(CfsTest, BlocksOfTheSecondGroupAreUsedAndFreed)
{
    ASSERT_EQ(cfs_make_new_fs(vfs.c_str(), 512, 512 * 9766, 2048), 0);
    mount();
    // Group 0 has 7676 blocks behind its table, so 8000 data blocks must spill into group 1.
    auto data = pattern(512 * 8000, 3); // does not fit in group 0
    ASSERT_TRUE(put("/big", data));
    remount();
    EXPECT_EQ(get("/big"), data);
    auto b = read_file_bytes(vfs);
    const size_t g1_bitmap = 16ull * 512 * 512 + 2 * 512;
    // Block 103 follows the four fixed and 99 table blocks of the group; its bit is bit 7 of byte
    // 12.
    EXPECT_NE(b[g1_bitmap + 103 / 8] & (1 << (103 % 8)), 0); // first data block of group 1
    ASSERT_EQ(cfs_remove("/big"), 0);
    remount();
    b = read_file_bytes(vfs);
    EXPECT_EQ(b[g1_bitmap + 103 / 8] & (1 << (103 % 8)), 0);
    expect_clean();
}

TEST_F(CfsTest, GettingACnodeTwiceSharesTheRecord)
{
    make();
    CFS_GUARD;
    cfs::Mount* m = cfs::mount_at(cfs::g_current_root->mount);
    ASSERT_NE(m, nullptr);
    CfsCnode* a = cfs::get_cnode(*m, 2);
    CfsCnode* b = cfs::get_cnode(*m, 2);
    EXPECT_EQ(a, b);
    // One reference from the current root and one from each get_cnode call; each call needs its
    // own put_cnode, which brings the count back to 1.
    EXPECT_EQ(a->refs, 3); // the current root holds one
    cfs::put_cnode(b);
    cfs::put_cnode(a);
    EXPECT_EQ(cfs::g_current_root->refs, 1);
}

TEST_F(CfsTest, LevelArithmeticInvertsForEveryCount)
{
    for (uint32_t k : {128u, 256u}) {
        // For k = 128 the bound is 34370, well past the 16 + 512 + 16384 = 16912 data blocks at
        // which the first double indirect block is full. Steps of 7 keep the run short.
        for (uint64_t d = 0; d < 3 * k * 4 + 16 + 2 * k * k + 50; d += 7) {
            uint64_t back = 0;
            ASSERT_TRUE(cfs::data_for_blocks(cfs::blocks_for_data(d, k), k, back));
            EXPECT_EQ(back, d);
        }
        uint64_t d = 0;
        // 16 data blocks take 16 blocks and 17 take 18, so no file has a total of 17 and the
        // inverse must refuse it.
        EXPECT_FALSE(cfs::data_for_blocks(17, k, d)); // an indirect block with no data under it
    }
}

} // namespace
