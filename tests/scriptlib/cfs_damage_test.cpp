// Damaged containers are outside input: refused at mount or at use, never read out of bounds.
#include "tests/scriptlib/cfs_fixture.h"

#include <functional>

namespace {

// Builds a small sound container, changes chosen bytes of its image while it is unmounted, then
// mounts it and checks what is refused and what still works. Header, descriptor and root damage
// must fail the mount itself. Damage to another file or directory must let the mount succeed and
// fail only the calls that touch it. Each test therefore also reads an undamaged neighbour, or the
// restored image.
constexpr int kB = 1024;

class CfsDamage : public CfsTest {
protected:
    // Snapshots taken before the damage; co() uses only their cnode numbers, so they stay usable
    // after the image is patched.
    CfsCnode f{}, g{}, d{}, h{};

    // /f one block, /g 17 blocks (one single indirect), /d/h one block.
    void build()
    {
        // Block size, container size, bytes per cnode: 200 blocks and 200 cnodes, all in group 0.
        make(kB, kB * 200, kB);
        ASSERT_TRUE(put("/f", pattern(100, 1)));
        ASSERT_TRUE(put("/g", pattern(17 * kB, 2)));
        ASSERT_EQ(cfs_mkdir("/d", 0), 0);
        ASSERT_TRUE(put("/d/h", pattern(10, 3)));
        f = status("/f");
        g = status("/g");
        d = status("/d");
        h = status("/d/h");
        unmount();
    }
    // Rewrites the whole image, so call it only while unmounted. fn may also resize the bytes.
    void patch(const std::function<void(std::vector<uint8_t>&)>& fn)
    {
        auto img = read_file_bytes(vfs);
        fn(img);
        write_file_bytes(vfs, img);
    }
    // Byte offset of the cnode in the image. Fields used below: links +0, mode +2, size +16, block
    // count +20, direct blocks from +24, single indirect +88.
    size_t co(const CfsCnode& c) { return cnode_offset(read_file_bytes(vfs), c.number); }
    size_t block_off(uint32_t addr) { return size_t(addr) * kB; } // group 0 only
};

TEST_F(CfsDamage, BadHeadersAreRefusedAtMount)
{
    build();
    const auto good = read_file_bytes(vfs);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> fn;
        int rc;
    };
    // The group descriptor sits in block 1, right after the header block.
    const size_t desc = kB;
    std::vector<Case> cases = {
        {"magic", [](auto& b) { b[0] = 'X'; }, -2},
        {"format word", [](auto& b) { set_le16(b, 6, 7); }, -2},
        {"block size 0", [](auto& b) { set_le32(b, 8, 0); }, -2},
        {"block size 513", [](auto& b) { set_le32(b, 8, 513); }, -2},
        {"block size too large", [](auto& b) { set_le32(b, 8, 524288); }, -2},
        {"size beyond the file", [](auto& b) { set_le32(b, 12, kB * 400); }, -2},
        {"size not in blocks", [](auto& b) { set_le32(b, 12, kB * 200 - 4); }, -2},
        {"cnode bytes below block", [](auto& b) { set_le32(b, 16, 512); }, -2},
        {"group size", [](auto& b) { set_le32(b, 20, 4096); }, -2},
        {"group count 0", [](auto& b) { set_le32(b, 24, 0); }, -2},
        {"group count 200", [](auto& b) { set_le32(b, 24, 200); }, -2},
        {"total blocks", [](auto& b) { set_le32(b, 28, 9999); }, -2},
        {"cnode table blocks", [](auto& b) { set_le32(b, 32, 1); }, -2},
        {"descriptor group blocks", [desc](auto& b) { set_le32(b, desc, 5000); }, -2},
        {"descriptor table blocks", [desc](auto& b) { set_le32(b, desc + 16, 199); }, -2},
        {"descriptor data offset", [desc](auto& b) { set_le32(b, desc + 24, 0); }, -2},
        {"short file", [](auto& b) { b.resize(300); }, -2},
        {"empty file", [](auto& b) { b.clear(); }, -2},
        {"root free", [this](auto& b) { set_le16(b, cnode_offset(b, 2), 0); }, -4},
        {"root a file", [this](auto& b) { set_le16(b, cnode_offset(b, 2) + 2, 0x4000); }, -4},
        {"root block count", [this](auto& b) { set_le32(b, cnode_offset(b, 2) + 20, 17); }, -4},
        {"root block in the table", [this](auto& b) { set_le32(b, cnode_offset(b, 2) + 24, 5); }, -4},
    };
    for (auto& c : cases) {
        // Start from the good image each time so that damage does not pile up across cases.
        write_file_bytes(vfs, good);
        patch(c.fn);
        int rc = cfs_mount(vfs.c_str());
        EXPECT_EQ(rc, c.rc) << c.what;
        // A bad image that did mount must not stay mounted into the next case.
        if (rc >= 0)
            cfs_umount(vfs.c_str());
    }
    // The untouched image still mounts, so the refusals above come from the patches.
    write_file_bytes(vfs, good);
    mount();
    EXPECT_EQ(get("/g"), pattern(17 * kB, 2));
}

TEST_F(CfsDamage, CnodePointingIntoMetadataIsRefusedAtUse)
{
    build();
    size_t off = co(f);
    patch([&](auto& b) { set_le32(b, off + 24, 4); }); // the cnode table's first block
    mount();
    cfs_errno = 0;
    EXPECT_EQ(cfs_open("/f", CFS_O_READ), nullptr);
    EXPECT_EQ(cfs_errno, CFS_EIO);
    // Write mode truncates an existing file, so accepting it here would release a block of the
    // cnode table.
    EXPECT_EQ(cfs_open("/f", CFS_O_WRITE), nullptr);
    EXPECT_EQ(get("/g"), pattern(17 * kB, 2));
    EXPECT_TRUE(put("/new", pattern(5000, 9)));
    remount();
    EXPECT_EQ(get("/d/h"), pattern(10, 3));
    EXPECT_EQ(get("/new"), pattern(5000, 9));
}

TEST_F(CfsDamage, BlockHeldTwiceOrLoopedIsRefused)
{
    build();
    size_t fo = co(f), go = co(g);
    uint32_t g_single = 0;
    patch([&](auto& b) {
        g_single = le32(b, go + 88);
        set_le32(b, fo + 24, le32(b, go + 24)); // f's block is g's first block
    });
    mount();
    EXPECT_EQ(cfs_open("/g", CFS_O_READ), nullptr); // g comes later in the table: refused
    auto gdata = pattern(17 * kB, 2);
    // f keeps its own size of 100, so it reads the first 100 bytes of g's block.
    EXPECT_EQ(get("/f"), std::vector<uint8_t>(gdata.begin(), gdata.begin() + 100));
    unmount();
    // An indirect block that names itself.
    patch([&](auto& b) {
        // Empty f so it no longer claims g's block; the loop is then the only damage to g.
        set_le32(b, fo + 24, 0);
        set_le32(b, fo + 20, 0);
        set_le32(b, fo + 16, 0);
        // Entry 0 of the indirect block is g's 17th data block, so one block would be both pointer
        // table and data.
        set_le32(b, block_off(g_single), g_single);
    });
    mount();
    cfs_errno = 0;
    EXPECT_EQ(cfs_open("/g", CFS_O_READ), nullptr);
    EXPECT_EQ(cfs_errno, CFS_EIO);
    EXPECT_EQ(cfs_remove("/g"), -1);
    EXPECT_EQ(get("/d/h"), pattern(10, 3));
}

TEST_F(CfsDamage, InconsistentCountsAreRefused)
{
    build();
    size_t fo = co(f), go = co(g);
    patch([&](auto& b) {
        // 5000 bytes need five 1024-byte blocks.
        set_le32(b, fo + 16, 5000);       // size beyond its one block
        // The count includes indirect blocks: 16 data blocks fit the direct slots, and a 17th
        // brings the indirect block with it.
        set_le32(b, go + 20, 17);         // 17 blocks cannot be: 16 or 18
    });
    mount();
    EXPECT_EQ(cfs_open("/f", CFS_O_READ), nullptr);
    EXPECT_EQ(cfs_open("/g", CFS_O_READ), nullptr);
    EXPECT_EQ(get("/d/h"), pattern(10, 3));
}

TEST_F(CfsDamage, BadDirectoryRecordsAreRefused)
{
    build();
    size_t dof = co(d);
    uint32_t dblock = 0;
    // Only reads /d's first block number; the image is written back unchanged.
    patch([&](auto& b) { dblock = le32(b, dof + 24); });
    struct Case {
        const char* what;
        // Offset inside the directory block. A record has its cnode number at +0, rec_len at +4
        // and its name at +8, so rec_len 2000 at record 24 ends at 2024, past 1024, and 3 is
        // shorter than the head.
        size_t at;
        int width;
        uint32_t value;
        bool damaged_block; // the directory block itself cannot be used
    };
    // record layout: "." at 0, ".." at 12, "h" at 24
    Case cases[] = {
        {"rec_len past the block", 24 + 4, 2, 2000, true},
        {"rec_len below a head", 12 + 4, 2, 3, true},
        {"cnode in a missing group", 24, 4, 7u << 24 | 3, false},
        {"cnode index past the table", 24, 4, 5000, false},
        {"free cnode", 24, 4, 90, false},
    };
    const auto good = read_file_bytes(vfs);
    for (auto& c : cases) {
        write_file_bytes(vfs, good);
        patch([&](auto& b) {
            if (c.width == 1)
                b[block_off(dblock) + c.at] = uint8_t(c.value);
            else if (c.width == 2)
                set_le16(b, block_off(dblock) + c.at, uint16_t(c.value));
            else
                set_le32(b, block_off(dblock) + c.at, c.value);
        });
        mount();
        bool ok = true;
        auto v = get("/d/h", &ok);
        EXPECT_FALSE(ok) << c.what;
        list("/d"); // must end without reading out of bounds
        CfsOpenFile* nf = cfs_open("/d/new", CFS_O_WRITE);
        // A bad cnode number spoils only its own entry: the record chain is intact, so a new name
        // still fits. A bad rec_len breaks the chain, and the block must not be written.
        EXPECT_EQ(nf == nullptr, c.damaged_block) << c.what;
        if (nf)
            cfs_close(nf);
        EXPECT_EQ(get("/f"), pattern(100, 1)) << c.what;
        unmount();
    }
}

TEST_F(CfsDamage, BlocksHeldByFilesStayTakenWhenTheBitmapForgetsThem)
{
    build();
    // The bitmaps fill blocks 2 and 3; the wipe stops before the cnode table at block 4, so the
    // cnodes still tell which blocks are held.
    patch([&](auto& b) {
        for (size_t i = 2 * kB; i < 4 * kB; ++i)
            b[i] = 0; // every bit clear
    });
    mount();
    // Takes 30 data blocks and an indirect one, which would overwrite the older files if the
    // cleared bits were believed.
    ASSERT_TRUE(put("/new", pattern(30 * kB, 8)));
    EXPECT_EQ(get("/g"), pattern(17 * kB, 2));
    EXPECT_EQ(get("/f"), pattern(100, 1));
    EXPECT_EQ(get("/d/h"), pattern(10, 3));
    // The bitmap on disk must agree with the cnodes again, not just the state in memory.
    remount();
    expect_clean();
}

} // namespace
