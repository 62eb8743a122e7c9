// Fuzz target: terrain, cell and build-site map files of any size, and terrain look-ups of any
// world point. The first byte chooses whether each file is cut or padded to its right size.
#include "core/core.h"
#include "pack/pack.h"
#include "tools/mkpack/packbuild.h"

#include <cstring>
#include <vector>

bool fuzz_pack_open(std::vector<pack_input_file> files);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> body(data + 1, data + size);
    auto file = [&](int bit, size_t exact) {
        std::vector<uint8_t> f = body;
        if (flags & (1 << bit))
            f.resize(exact);
        if (f.empty())
            f.push_back(0);
        return f;
    };
    level_record rec{};
    std::strcpy(rec.terrain_map_file, (flags & 8) ? "nem definialt" : "m.ter");
    std::strcpy(rec.cell_map_file, (flags & 16) ? "nem definialt" : "m.cel");
    std::vector<uint8_t> lev(reinterpret_cast<uint8_t*>(&rec), reinterpret_cast<uint8_t*>(&rec) + sizeof rec);
    if (!fuzz_pack_open({{"game.lev", lev},
                         {"m.ter", file(0, TERRAIN_MAP_BYTES)},
                         {"m.cel", file(1, CELL_MAP_BYTES)},
                         {"bacimap.dat", file(2, CELL_MAP_BYTES)}}))
        return 0;
    std::memcpy(&level_table[0], &rec, sizeof rec);
    level_maps_load(0);
    // Look-ups at and beyond the map's edge.
    for (size_t i = 1; i + 8 <= size; i += 8) {
        float x, z;
        std::memcpy(&x, data + i, 4);
        std::memcpy(&z, data + i + 4, 4);
        volatile uint8_t sink = terrain_cell(terrain_column_of(x), terrain_row_of(z))[7];
        (void)sink;
        int32_t c, r;
        std::memcpy(&c, data + i, 4);
        std::memcpy(&r, data + i + 4, 4);
        sink = terrain_cell(c, r)[0];
    }
    return 0;
}
