// Seeds of the container mount-and-walk fuzz target: small valid containers made through the
// library, and damaged copies of them.
#include "tools/mkfixture/fixture.h"

#include "scriptlib/cfs.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

fixture_bytes load(const std::string& path)
{
    // A file that cannot be opened yields no bytes, so the caller sees an empty result and no
    // exception.
    std::ifstream in(path, std::ios::binary);
    return fixture_bytes(std::istreambuf_iterator<char>(in), {});
}

void put_file(const char* path, size_t n, uint8_t seed)
{
    CfsOpenFile* f = cfs_open(path, CFS_O_WRITE);
    if (!f)
        return;
    // The bytes depend only on seed and position and wrap at 256, so each run writes the same
    // content.
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = uint8_t(seed + i * 7);
        cfs_write(&b, 1, 1, f);
    }
    cfs_close(f);
}

// Makes a container at path, fills it with `fill`, and returns its bytes (empty on failure).
fixture_bytes container(const std::string& path, int B, int S, int C, void (*fill)())
{
    // All containers are built one after another at the same path, so a leftover is removed first
    // and the file is deleted again once its bytes are loaded.
    std::remove(path.c_str());
    if (cfs_make_new_fs(path.c_str(), B, S, C) != 0 || cfs_mount(path.c_str()) < 0)
        return {};
    if (fill)
        fill();
    cfs_umount(path.c_str());
    fixture_bytes b = load(path);
    std::remove(path.c_str());
    return b;
}

void fill_tree()
{
    // Parents come before their children. The order of the calls also shapes the container's
    // layout, which the fixed offsets in make_cfs_seeds depend on.
    cfs_mkdir("/dir", 0);
    cfs_mkdir("/dir/sub", 0);
    put_file("/a", 100, 1);
    put_file("/dir/b", 600, 2);
    put_file("/dir/sub/c", 512 * 20, 3); // one single indirect block
    cfs_link("/a", "/dir/a2");
    cfs_declare_aspect("x");
    put_file("/asp", 40, 4); // an aspect directory with version "x"
    cfs_clear_aspect();
    put_file("/asp", 30, 5); // and "public"
    put_file("/gone", 700, 6);
    cfs_remove("/gone");
}

void fill_big() { put_file("/big", 512 * 530, 7); } // reaches the double indirect level

void fill_many()
{
    cfs_mkdir("/d", 0);
    char name[32];
    // Entry sizes run from 0 to 39 bytes, so the first file is empty. Removing every third entry
    // afterwards takes out 14 and leaves 26 with gaps between them.
    for (int i = 0; i < 40; ++i) {
        std::snprintf(name, sizeof name, "/d/entry%02d", i);
        put_file(name, size_t(i), uint8_t(i));
    }
    for (int i = 0; i < 40; i += 3) {
        std::snprintf(name, sizeof name, "/d/entry%02d", i);
        cfs_remove(name);
    }
}

void set32(fixture_bytes& b, size_t off, uint32_t v)
{
    // Stores the value low byte first. Bytes that would fall past the end are dropped, so a
    // damaged offset cannot write outside the buffer.
    for (int i = 0; i < 4 && off + size_t(i) < b.size(); ++i)
        b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

uint32_t get32(const fixture_bytes& b, size_t off)
{
    // Reads the order set32 writes, and gives 0 when the word is not wholly inside. The top byte
    // is widened to unsigned before its shift so that it cannot reach a sign bit.
    return off + 4 <= b.size() ? uint32_t(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24) : 0;
}

void make_cfs_seeds(const std::string& dir)
{
    // The process id keeps generators running at the same time in one directory off each other's
    // temporary file.
    const std::string tmp = dir + "/tmp-" + std::to_string(::getpid()) + ".vfs";
    fixture_bytes smallest = container(tmp, 512, 4096, 512, nullptr);
    fixture_bytes tree = container(tmp, 512, 512 * 64, 512, fill_tree);
    fixture_bytes many = container(tmp, 1024, 1024 * 40, 1024, fill_many);
    fixture_bytes big = container(tmp, 512, 512 * 560, 4096, fill_big);
    // Nothing is written until all four containers exist, so a failed build leaves no partial set
    // of seeds.
    if (smallest.empty() || tree.empty() || many.empty() || big.empty()) {
        std::fprintf(stderr, "mkfixture: cannot build container seeds\n");
        std::exit(1);
    }
    fixture_write_file(dir + "/smallest.vfs", smallest);
    fixture_write_file(dir + "/tree.vfs", tree);
    fixture_write_file(dir + "/many.vfs", many);
    fixture_write_file(dir + "/big.vfs", big);

    // Damaged copies of the tree container (B = 512, cnode table from block 4, root cnode 2).
    const size_t B = 512, root = 4 * B + 2 * 128, first_file = 4 * B + 3 * 128;
    // Each variant changes a fresh copy of the tree, so the damage does not add up from one seed
    // to the next.
    auto variant = [&](const char* name, auto change) {
        fixture_bytes b = tree;
        change(b);
        fixture_write_file(dir + "/" + name, b);
    };
    variant("bad-magic.vfs", [](fixture_bytes& b) { b[0] = 'X'; });
    variant("block-size-0.vfs", [](fixture_bytes& b) { set32(b, 8, 0); });
    variant("groups-wrong.vfs", [](fixture_bytes& b) { set32(b, 24, 3); });
    variant("size-past-file.vfs", [](fixture_bytes& b) { b.resize(b.size() / 2); });
    variant("bitmap-clear.vfs", [&](fixture_bytes& b) {
        for (size_t i = 2 * B; i < 4 * B; ++i)
            b[i] = 0;
    });
    variant("root-points-into-table.vfs", [&](fixture_bytes& b) { set32(b, root + 24, 4); });
    variant("file-shares-root-block.vfs", [&](fixture_bytes& b) { set32(b, first_file + 24, get32(b, root + 24)); });
    variant("block-count-odd.vfs", [&](fixture_bytes& b) { set32(b, first_file + 20, 17); });
    variant("root-dir-rec-len.vfs", [&](fixture_bytes& b) {
        // The word at root + 24 is a block number, and multiplying by B turns it into a byte
        // offset. The two bytes set below make a length of 0x7FFF, 32767, in a block of 512.
        size_t blk = size_t(get32(b, root + 24)) * B;
        b[blk + 12 + 4] = 0xff; // ".." runs past its block
        b[blk + 12 + 5] = 0x7f;
    });
    variant("entry-cnode-far.vfs", [&](fixture_bytes& b) {
        size_t blk = size_t(get32(b, root + 24)) * B;
        set32(b, blk + 24, 0x05000003);
    });
    // The big file's first single indirect block names itself.
    fixture_bytes looped = big;
    size_t big_cnode = 4 * B + 3 * 128;
    uint32_t single = get32(looped, big_cnode + 88);
    // The block's first entry now holds the block's own number, so following it leads back to the
    // same block.
    set32(looped, size_t(single) * B, single);
    fixture_write_file(dir + "/indirect-loop.vfs", looped);
}

MKFIXTURE_SEEDS("cfs_mount", make_cfs_seeds);

} // namespace
