// The file calls: open modes, read, write, seek, truncate, flags, and a container filled up.
#include "tests/scriptlib/cfs_fixture.h"

#include <algorithm>
#include <map>
#include <random>

namespace {

TEST_F(CfsTest, ReadingAnEmptyFileFailsAtOnceWithEof)
{
    make();
    CfsOpenFile* f = cfs_open("/e", CFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    cfs_close(f);
    f = cfs_open("/e", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    char b[4];
    EXPECT_EQ(cfs_eof(f), 0);
    EXPECT_EQ(cfs_read(b, 1, 4, f), -1);
    EXPECT_EQ(cfs_eof(f), 1);
    EXPECT_EQ(cfs_error(f), 0);
    cfs_close(f);
}

TEST_F(CfsTest, ReadReturnsWholeItemsAndSetsEof)
{
    make();
    ASSERT_TRUE(put("/f", "abcdefghijklmnopqrst")); // 20 bytes
    CfsOpenFile* f = cfs_open("/f", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    char b[30] = {};
    EXPECT_EQ(cfs_read(b, 3, 10, f), 6);
    EXPECT_EQ(std::string(b, 20), "abcdefghijklmnopqrst");
    EXPECT_EQ(cfs_eof(f), 1);
    EXPECT_EQ(cfs_ftell(f), 20);
    EXPECT_EQ(cfs_read(b, 0, 5, f), -1); // at the end even a zero-sized read reports it
    EXPECT_EQ(cfs_fseek(f, 18, 0), 0);
    EXPECT_EQ(cfs_eof(f), 0); // seeking back below the size clears the flag
    EXPECT_EQ(cfs_read(b, 1, 0, f), 0);
    EXPECT_EQ(cfs_read(b, 1, 5, f), 2);
    cfs_clear_eof(f);
    EXPECT_EQ(cfs_eof(f), 0);
    cfs_close(f);
}

TEST_F(CfsTest, OpenModes)
{
    make();
    cfs_errno = 0;
    EXPECT_EQ(cfs_open("/missing", CFS_O_READ), nullptr);
    EXPECT_EQ(cfs_errno, CFS_ENOTFOUND);
    EXPECT_EQ(cfs_open("/f", 0), nullptr);
    EXPECT_EQ(cfs_open("/f", 16), nullptr);

    ASSERT_TRUE(put("/f", "abc"));                // write creates
    ASSERT_TRUE(put("/f", "def", CFS_O_APPEND));  // append keeps and adds
    EXPECT_EQ(gets("/f"), "abcdef");
    ASSERT_TRUE(put("/f", "X", CFS_O_UPDATE));    // update writes at the start, keeps the rest
    EXPECT_EQ(gets("/f"), "Xbcdef");
    ASSERT_TRUE(put("/f", "new", CFS_O_WRITE));   // write truncates
    EXPECT_EQ(gets("/f"), "new");
    ASSERT_TRUE(put("/u", "u", CFS_O_UPDATE));    // update creates
    ASSERT_TRUE(put("/a", "a", CFS_O_APPEND));    // append creates
    EXPECT_EQ(gets("/u") + gets("/a"), "ua");

    // Read takes precedence: a read-write request opens for reading only.
    CfsOpenFile* f = cfs_open("/f", CFS_O_READ | CFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cfs_write("zz", 1, 2, f), -1);
    cfs_close(f);
    EXPECT_EQ(gets("/f"), "new");

    // A write-only handle cannot read.
    f = cfs_open("/f", CFS_O_APPEND);
    char b[4];
    EXPECT_EQ(cfs_read(b, 1, 1, f), -1);
    cfs_close(f);
}

TEST_F(CfsTest, FlushPublishesBufferedWrites)
{
    make();
    CfsOpenFile* w = cfs_open("/f", CFS_O_WRITE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(cfs_write("abc", 1, 3, w), 3);
    EXPECT_EQ(status("/f").disk.size, 0u); // still in the handle's buffer
    EXPECT_EQ(cfs_flush(w), 0);
    EXPECT_EQ(status("/f").disk.size, 3u);
    EXPECT_EQ(gets("/f"), "abc");
    // The flushed cnode is on disk: a raw look at the file sees the size.
    auto img = read_file_bytes(vfs);
    EXPECT_EQ(le32(img, cnode_offset(img, status("/f").number) + 16), 3u);
    ASSERT_EQ(cfs_write("de", 1, 2, w), 2);
    cfs_close(w);
    EXPECT_EQ(gets("/f"), "abcde");
    CfsOpenFile* r = cfs_open("/f", CFS_O_READ);
    EXPECT_EQ(cfs_flush(r), 0); // nothing to write on a read handle
    cfs_close(r);
}

// Whole blocks written in one call reach the host file at once, none held in the handle; a seek
// then puts their cnode (the new size) on disk, as it does after buffered writes.
TEST_F(CfsTest, SeekAfterWholeBlockWritesPutsTheirCnodeOnDisk)
{
    make(); // 1024-byte blocks
    const auto data = pattern(2048, 3);
    CfsOpenFile* w = cfs_open("/f", CFS_O_WRITE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(cfs_write(data.data(), 1, 2048, w), 2048);
    ASSERT_EQ(cfs_fseek(w, 0, 0), 0);
    const auto img = read_file_bytes(vfs);
    const size_t at = cnode_offset(img, status("/f").number);
    EXPECT_EQ(le32(img, at + 16), 2048u); // size
    EXPECT_EQ(le32(img, at + 20), 2u);    // block_count
    for (size_t b = 0; b < 2; ++b) {
        const size_t off = size_t(le32(img, at + 24 + 4 * b)) * 1024;
        ASSERT_LE(off + 1024, img.size());
        EXPECT_TRUE(std::equal(data.begin() + long(b * 1024), data.begin() + long(b * 1024 + 1024), img.begin() + long(off)))
            << "block " << b;
    }
    cfs_close(w);
    EXPECT_EQ(get("/f"), data);
}

// A read buffer never outlives a write of whole blocks over its block, from the same update-mode
// handle or from another handle of the file.
TEST_F(CfsTest, WholeBlockWritesReplaceWhatReadBuffersHold)
{
    make(); // 1024-byte blocks
    const auto before = pattern(3072, 1), after = pattern(3072, 2);
    for (bool same : {true, false}) {
        ASSERT_TRUE(put("/f", before));
        CfsOpenFile* r = cfs_open("/f", CFS_O_UPDATE);
        CfsOpenFile* w = same ? r : cfs_open("/f", CFS_O_UPDATE);
        ASSERT_TRUE(r && w);
        uint8_t b[8];
        ASSERT_EQ(cfs_fseek(r, 1030, 0), 0);
        ASSERT_EQ(cfs_read(b, 1, 8, r), 8); // block 1 in r's read buffer
        ASSERT_EQ(cfs_fseek(w, 0, 0), 0);
        ASSERT_EQ(cfs_write(after.data(), 1, 3072, w), 3072);
        ASSERT_EQ(cfs_flush(w), 0);
        ASSERT_EQ(cfs_fseek(r, 1030, 0), 0);
        ASSERT_EQ(cfs_read(b, 1, 8, r), 8);
        EXPECT_TRUE(std::equal(b, b + 8, after.begin() + 1030)) << (same ? "same handle" : "other handle");
        if (!same)
            cfs_close(w);
        cfs_close(r);
    }
}

TEST_F(CfsTest, UpdateModeReadsAndWritesOneHandle)
{
    make();
    ASSERT_TRUE(put("/f", "0123456789"));
    CfsOpenFile* f = cfs_open("/f", CFS_O_UPDATE);
    ASSERT_NE(f, nullptr);
    char b[4] = {};
    EXPECT_EQ(cfs_read(b, 1, 3, f), 3);
    EXPECT_EQ(std::string(b, 3), "012");
    EXPECT_EQ(cfs_write("ab", 1, 2, f), 2); // at position 3
    EXPECT_EQ(cfs_fseek(f, 0, 0), 0);      // flushes
    EXPECT_EQ(cfs_read(b, 1, 4, f), 4);
    EXPECT_EQ(std::string(b, 4), "012a");
    cfs_close(f);
    EXPECT_EQ(gets("/f"), "012ab56789");
}

TEST_F(CfsTest, SeekPastTheEndLeavesZeroedBlocks)
{
    make();
    // Leave old bytes in free blocks first.
    ASSERT_TRUE(put("/old", std::vector<uint8_t>(8000, 0xAA)));
    ASSERT_EQ(cfs_remove("/old"), 0);
    CfsOpenFile* f = cfs_open("/f", CFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cfs_fseek(f, 5000, 0), 0);
    EXPECT_EQ(cfs_write("z", 1, 1, f), 1);
    EXPECT_EQ(cfs_close(f), 0);
    CfsCnode st = status("/f");
    EXPECT_EQ(st.disk.size, 5001u);
    EXPECT_EQ(st.data_blocks, 5);
    auto v = get("/f");
    ASSERT_EQ(v.size(), 5001u);
    for (size_t i = 0; i < 5000; ++i)
        ASSERT_EQ(v[i], 0) << i;
    EXPECT_EQ(v[5000], 'z');
    expect_clean();
}

TEST_F(CfsTest, SeekRules)
{
    make();
    ASSERT_TRUE(put("/f", "0123456789"));
    CfsOpenFile* f = cfs_open("/f", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cfs_fseek(f, -1, 0), -1);
    EXPECT_EQ(cfs_fseek(f, 0, 3), -1);
    EXPECT_EQ(cfs_fseek(f, -3, 2), 0);
    EXPECT_EQ(cfs_ftell(f), 7);
    EXPECT_EQ(cfs_fseek(f, -2, 1), 0);
    EXPECT_EQ(cfs_ftell(f), 5);
    EXPECT_EQ(cfs_fseek(f, -6, 1), -1); // before the start
    EXPECT_EQ(cfs_ftell(f), 5);
    EXPECT_EQ(cfs_fseek(f, 100, 0), 0); // past the end is allowed
    char b[2];
    EXPECT_EQ(cfs_read(b, 1, 1, f), -1);
    EXPECT_EQ(cfs_eof(f), 1);
    EXPECT_EQ(cfs_fseek(f, -95, 1), 0); // a negative move clears it
    EXPECT_EQ(cfs_eof(f), 0);
    cfs_rewind(f);
    EXPECT_EQ(cfs_ftell(f), 0);
    cfs_close(f);
}

TEST_F(CfsTest, TruncateEmptiesButKeepsThePosition)
{
    make();
    ASSERT_TRUE(put("/f", pattern(20000, 2)));
    uint32_t used = count_used_blocks(vfs);
    CfsOpenFile* f = cfs_open("/f", CFS_O_UPDATE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(cfs_fseek(f, 100, 0), 0);
    EXPECT_EQ(cfs_truncate(f), 0);
    EXPECT_EQ(cfs_ftell(f), 100);
    EXPECT_EQ(cfs_write("x", 1, 1, f), 1);
    cfs_close(f);
    CfsCnode st = status("/f");
    EXPECT_EQ(st.disk.size, 101u);
    EXPECT_EQ(st.data_blocks, 1);
    remount();
    EXPECT_EQ(count_used_blocks(vfs), used - 20 - 1 + 1); // 20 data + 1 indirect gone, 1 new
    expect_clean();
}

TEST_F(CfsTest, DirectoryOpensForReadingOnly)
{
    make();
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    EXPECT_EQ(cfs_open("/d", CFS_O_WRITE), nullptr);
    EXPECT_EQ(cfs_open("/d", CFS_O_APPEND), nullptr);
    CfsOpenFile* f = cfs_open("/d", CFS_O_READ);
    ASSERT_NE(f, nullptr);
    uint8_t b[12];
    ASSERT_EQ(cfs_read(b, 1, 12, f), 12);
    CfsCnode st = status("/d");
    EXPECT_EQ(uint32_t(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), st.number); // "."
    EXPECT_EQ(b[8], '.');
    cfs_close(f);
}

TEST_F(CfsTest, LargeFileThroughTheDoubleLevelRoundTrips)
{
    make(512, 512 * 2000, 2048);
    auto data = pattern(512 * 600 + 77, 9);
    CfsOpenFile* f = cfs_open("/big", CFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    for (size_t off = 0; off < data.size(); off += 1000) {
        int n = int(std::min<size_t>(1000, data.size() - off));
        ASSERT_EQ(cfs_write(data.data() + off, 1, n, f), n);
    }
    cfs_close(f);
    remount();
    EXPECT_EQ(get("/big"), data);
    // reads that cross block boundaries at odd offsets
    f = cfs_open("/big", CFS_O_READ);
    ASSERT_EQ(cfs_fseek(f, 270000, 0), 0);
    std::vector<uint8_t> part(3333);
    ASSERT_EQ(cfs_read(part.data(), 1, 3333, f), 3333);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 270000));
    cfs_close(f);
    expect_clean();
}

TEST_F(CfsTest, FullContainerFailsTheWriteAndLosesNothing)
{
    make(512, 512 * 64, 512);
    auto keep = pattern(3000, 4);
    ASSERT_TRUE(put("/keep", keep));
    CfsOpenFile* f = cfs_open("/fill", CFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    auto chunk = pattern(700, 5);
    int written = 0, rc;
    while ((rc = cfs_write(chunk.data(), 1, int(chunk.size()), f)) == int(chunk.size()))
        written += rc;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(cfs_errno, CFS_ENOSPC);
    EXPECT_EQ(cfs_error(f), 1);
    EXPECT_EQ(cfs_close(f), 0);
    // No name can be added either: the root's block is full of nothing, but cnodes or blocks run out.
    CfsCnode st = status("/fill");
    EXPECT_GE(st.disk.size, uint32_t(written));
    EXPECT_EQ(get("/keep"), keep);
    remount();
    expect_clean();
    EXPECT_EQ(get("/keep"), keep);
    auto filled = get("/fill");
    ASSERT_GE(filled.size(), size_t(written));
    for (size_t i = 0; i < size_t(written); ++i)
        ASSERT_EQ(filled[i], chunk[i % chunk.size()]) << i;
    // Space comes back after a removal.
    ASSERT_EQ(cfs_remove("/fill"), 0);
    EXPECT_TRUE(put("/again", pattern(4000, 6)));
    EXPECT_EQ(get("/again"), pattern(4000, 6));
    remount();
    expect_clean();
}

TEST_F(CfsTest, RunningOutOfCnodesRefusesTheNewFile)
{
    make(512, 512 * 16, 4096); // 2 cnodes: the root and one more
    ASSERT_TRUE(put("/one", "1"));
    cfs_errno = 0;
    EXPECT_EQ(cfs_open("/two", CFS_O_WRITE), nullptr);
    EXPECT_EQ(cfs_errno, CFS_ENOSPC);
    EXPECT_EQ(list("/"), (std::vector<std::string>{".", "..", "one"}));
    remount();
    expect_clean();
}

// Random operations against an in-memory model, then the checker and a remount.
TEST_F(CfsTest, RandomOperationsMatchAModel)
{
    make(512, 512 * 3000, 1024);
    std::mt19937 rng(12345);
    std::map<std::string, std::vector<uint8_t>> model;
    struct Open {
        CfsOpenFile* f;
        std::string name;
        int pos;
    };
    std::vector<Open> open;
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char* names[] = {"/a", "/b", "/c", "/d", "/e"};
    for (int step = 0; step < 3000; ++step) {
        int op = pick(10);
        if (op <= 1 && open.size() < 4) {
            std::string n = names[pick(5)];
            bool exists = model.count(n) != 0;
            int mode = exists ? (pick(2) ? CFS_O_UPDATE : CFS_O_APPEND) : CFS_O_WRITE;
            bool busy = false;
            for (auto& o : open)
                busy |= o.name == n;
            if (busy)
                continue;
            CfsOpenFile* f = cfs_open(n.c_str(), mode);
            ASSERT_NE(f, nullptr) << step;
            int pos = mode == CFS_O_APPEND ? int(model[n].size()) : 0;
            model[n]; // created
            open.push_back({f, n, pos});
        } else if (op <= 5 && !open.empty()) {
            Open& o = open[size_t(pick(int(open.size())))];
            auto data = pattern(size_t(pick(1500)) + 1, uint32_t(step));
            ASSERT_EQ(cfs_write(data.data(), 1, int(data.size()), o.f), int(data.size())) << step;
            auto& m = model[o.name];
            if (m.size() < size_t(o.pos) + data.size())
                m.resize(size_t(o.pos) + data.size(), 0);
            std::copy(data.begin(), data.end(), m.begin() + o.pos);
            o.pos += int(data.size());
        } else if (op == 6 && !open.empty()) {
            Open& o = open[size_t(pick(int(open.size())))];
            int np = pick(int(model[o.name].size()) + 2000);
            ASSERT_EQ(cfs_fseek(o.f, np, 0), 0);
            o.pos = np;
        } else if (op == 7 && !open.empty()) {
            size_t i = size_t(pick(int(open.size())));
            ASSERT_EQ(cfs_close(open[i].f), 0);
            open.erase(open.begin() + long(i));
        } else if (op == 8 && !open.empty() && pick(4) == 0) {
            Open& o = open[size_t(pick(int(open.size())))];
            ASSERT_EQ(cfs_truncate(o.f), 0);
            model[o.name].clear();
        } else if (op == 9 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, pick(int(model.size())));
            bool busy = false;
            for (auto& o : open)
                busy |= o.name == it->first;
            if (busy)
                continue;
            ASSERT_EQ(get(it->first), it->second) << step << " " << it->first;
            if (pick(3) == 0) {
                ASSERT_EQ(cfs_remove(it->first.c_str()), 0);
                model.erase(it);
            }
        }
    }
    for (auto& o : open)
        ASSERT_EQ(cfs_close(o.f), 0);
    remount();
    expect_clean();
    for (auto& [n, v] : model)
        EXPECT_EQ(get(n), v) << n;
}

// Writes of many whole blocks in one call, split into calls of every size: the container holds
// the same bytes, and its image is consistent after every close while still mounted (indirect
// blocks held back in memory must be on disk by then).
TEST_F(CfsTest, LargeWriteCallsMatchSmallOnesAndAreOnDiskAtClose)
{
    make(512, 512 * 6000, 512); // one group; files reach the double indirect level
    const size_t total = 512 * (16 + 4 * 128 + 300) + 77;
    auto data = pattern(total, 5);
    const size_t chunks[] = {total, 65536, 4096, 512, 1024 + 1, 3 * 512, 100};
    for (size_t ch : chunks) {
        std::string name = "/f" + std::to_string(ch);
        CfsOpenFile* f = cfs_open(name.c_str(), CFS_O_WRITE);
        ASSERT_NE(f, nullptr);
        for (size_t off = 0; off < total; off += ch) {
            int n = int(std::min(ch, total - off));
            ASSERT_EQ(cfs_write(data.data() + off, 1, n, f), n) << ch << " at " << off;
        }
        ASSERT_EQ(cfs_close(f), 0);
        expect_clean();
        EXPECT_EQ(get(name), data) << ch;
        ASSERT_EQ(cfs_remove(name.c_str()), 0);
        expect_clean();
    }
    // Whole-block writes over a partly written buffered block, then past the end in update mode.
    ASSERT_TRUE(put("/g", std::vector<uint8_t>(data.begin(), data.begin() + 700)));
    CfsOpenFile* f = cfs_open("/g", CFS_O_UPDATE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(cfs_fseek(f, 512, 0), 0);
    ASSERT_EQ(cfs_write(data.data(), 1, 10, f), 10);          // block 1 buffered, in part
    ASSERT_EQ(cfs_fseek(f, 512, 0), 0);
    ASSERT_EQ(cfs_write(data.data() + 1000, 1, 512 * 40, f), 512 * 40); // block 1 whole, then grows
    ASSERT_EQ(cfs_flush(f), 0);
    expect_clean();
    ASSERT_EQ(cfs_fseek(f, 0, 2), 0);
    ASSERT_EQ(cfs_write(data.data(), 1, 512 * 3, f), 512 * 3);
    ASSERT_EQ(cfs_close(f), 0);
    expect_clean();
    std::vector<uint8_t> want(data.begin(), data.begin() + 512);
    want.insert(want.end(), data.begin() + 1000, data.begin() + 1000 + 512 * 40);
    want.insert(want.end(), data.begin(), data.begin() + 512 * 3);
    EXPECT_EQ(get("/g"), want);
    remount();
    expect_clean();
    EXPECT_EQ(get("/g"), want);
}

// Many files written a round at a time, each round touching every file's indirect blocks, so the
// 64-entry block cache evicts and reloads them all the time; write sizes from part of a block to
// several blocks, also over blocks written before. Every file reads back as written, before and
// after a remount, and the container checks out.
TEST_F(CfsTest, InterleavedWritesAcrossManyIndirectBlocksReadBack)
{
    make(512, 512 * 12000, 512);
    constexpr int kFiles = 96;
    const size_t sizes[] = {512, 100, 512 * 3, 700, 512 * 9 + 1, 512 * 2};
    std::vector<std::vector<uint8_t>> want(kFiles);
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(put("/m" + std::to_string(i), std::string()));
    for (int round = 0; round < 24; ++round)
        for (int i = 0; i < kFiles; ++i) {
            const size_t n = sizes[size_t(round + i) % std::size(sizes)];
            const auto data = pattern(n, uint32_t(round * 1000 + i));
            // Every fourth round overwrites from a block boundary inside the file.
            auto& w = want[size_t(i)];
            size_t at = w.size();
            if (round % 4 == 3 && at > 512 * 4)
                at = (at / 2) / 512 * 512;
            CfsOpenFile* f = cfs_open(("/m" + std::to_string(i)).c_str(), CFS_O_UPDATE);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(cfs_fseek(f, long(at), 0), 0);
            ASSERT_EQ(cfs_write(data.data(), 1, int(n), f), int(n)) << round << " " << i;
            ASSERT_EQ(cfs_close(f), 0);
            if (w.size() < at + n)
                w.resize(at + n);
            std::copy(data.begin(), data.end(), w.begin() + long(at));
        }
    expect_clean();
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(get("/m" + std::to_string(i)), want[size_t(i)]) << i;
    remount();
    expect_clean();
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(get("/m" + std::to_string(i)), want[size_t(i)]) << i;
}

// A large write that runs out of room stops at the last block it could add, as block-sized
// writes do, and leaves a consistent container.
TEST_F(CfsTest, LargeWriteIntoAFullContainerKeepsTheBlocksItAdded)
{
    auto data = pattern(200000, 9);
    std::vector<uint8_t> by_blocks, at_once;
    for (int pass = 0; pass < 2; ++pass) {
        make(1024, 102400, 1024);
        CfsOpenFile* f = cfs_open("/big", CFS_O_WRITE);
        ASSERT_NE(f, nullptr);
        if (pass == 0) {
            for (size_t off = 0;; off += 1024)
                if (cfs_write(data.data() + off, 1, 1024, f) != 1024)
                    break;
        } else {
            EXPECT_EQ(cfs_write(data.data(), 1, int(data.size()), f), -1);
        }
        EXPECT_EQ(cfs_error(f), 1);
        cfs_close(f);
        expect_clean();
        (pass == 0 ? by_blocks : at_once) = get("/big");
        unmount();
        std::filesystem::remove(vfs);
    }
    EXPECT_FALSE(by_blocks.empty());
    EXPECT_EQ(at_once, by_blocks);
}

} // namespace
