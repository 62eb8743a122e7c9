// The seeds of the pack and packer fuzz targets.
#include "tools/mkfixture/fixture.h"

#include "pack/zeropack.h"
#include "tools/mkpack/packbuild.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

fixture_bytes bytes_of(const char* s) { return fixture_bytes(s, s + std::char_traits<char>::length(s)); }

void write_pack(const std::string& path, std::vector<pack_input_file> files)
{
    std::string err;
    if (!pack_build(std::move(files), path, err)) {
        std::fprintf(stderr, "mkfixture: %s\n", err.c_str());
        std::exit(1);
    }
}

void seeds_pack(const std::string& dir)
{
    write_pack(dir + "/three.dat", {{"game.lev", bytes_of("level")},
                                     {"a_b.txt", bytes_of("ab")},
                                     {"z-last.lcc", fixture_bytes{0, 0, 0, 0x80, 0, 0, 0, 0, 0x00, 0x60, 0x1F, 0xF8}}});
    write_pack(dir + "/empty.dat", {});
    fixture_bytes zero;
    fixture_write_file(dir + "/zero.dat", zero);
    // Directory size larger than the file.
    fixture_bytes big = bytes_of("data");
    fixture_put_u32(big, 4000);
    fixture_write_file(dir + "/dirsize.dat", big);
    // An entry pointing past the data.
    fixture_bytes past(32, 0);
    past[0] = 'x';
    fixture_put_u32(past, 100);
    fixture_put_u32(past, 100);
    fixture_put_u32(past, 40);
    fixture_write_file(dir + "/past.dat", past);
}
MKFIXTURE_SEEDS("pack", seeds_pack);

void seeds_zero_unpack(const std::string& dir)
{
    fixture_bytes data;
    for (int i = 0; i < 300; ++i)
        data.push_back(uint8_t(i % 7 == 0 ? i : 0));
    data.resize(zero_pack_bound(300));
    int64_t n = zero_pack(data.data(), 300, data.size());
    data.resize(size_t(n));
    fixture_write_file(dir + "/mixed.bin", data);
    fixture_write_file(dir + "/five.bin", fixture_bytes{0x82, 0x80});
    fixture_write_file(dir + "/cut.bin", fixture_bytes{0xFF});
}
MKFIXTURE_SEEDS("zero_unpack", seeds_zero_unpack);

// Seeds of the kernel comparison: byte 0 the mode (bit 0 unpack, bit 1 room near the need), bytes
// 1-2 the room, byte 3 the filler, then the bytes: sparse and dense data to pack, and what the
// packer wrote to unpack.
void seeds_zeropack_diff(const std::string& dir)
{
    fixture_bytes sparse, dense;
    for (int i = 0; i < 300; ++i) {
        sparse.push_back(uint8_t(i % 7 == 0 ? i : 0));
        dense.push_back(uint8_t(i % 5 == 0 ? 0 : i));
    }
    auto packed = [](fixture_bytes data) {
        const size_t n = data.size();
        data.resize(zero_pack_bound(n));
        const int64_t got = zero_pack(data.data(), n, data.size());
        data.resize(got > 0 ? size_t(got) : 0);
        return data;
    };
    auto seed = [&dir](const char* name, uint8_t mode, uint16_t room, uint8_t fill, const fixture_bytes& data) {
        fixture_bytes b{mode, uint8_t(room), uint8_t(room >> 8), fill};
        b.insert(b.end(), data.begin(), data.end());
        fixture_write_file(dir + "/" + name, b);
    };
    seed("pack_sparse", 0, 4096, 0xAA, sparse);
    seed("pack_dense_near", 2, 0, 0x55, dense);
    seed("unpack_sparse", 1, 4096, 0, packed(sparse));
    seed("unpack_dense_near", 3, 0x20, 0xFF, packed(dense));
    seed("unpack_tight", 1, 300, 0, packed(sparse));
}
MKFIXTURE_SEEDS("zeropack_diff", seeds_zeropack_diff);

} // namespace
