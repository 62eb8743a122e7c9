// Fuzz target: "game.lev" and the level maps it names.
#include "core/core.h"
#include "pack/pack.h"
#include "tools/mkpack/packbuild.h"

#include <cstring>
#include <vector>

bool fuzz_pack_open(std::vector<pack_input_file> files);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_pack_open({{"t.ter", std::vector<uint8_t>(TERRAIN_MAP_BYTES, 3)},
                        {"short.ter", std::vector<uint8_t>(1000, 4)},
                        {"c.cel", std::vector<uint8_t>(CELL_MAP_BYTES, 5)},
                        {"bacimap.dat", std::vector<uint8_t>(CELL_MAP_BYTES, 1)}});
        ready = true;
    }
    // The level table as the loader checks it, then the maps of every record.
    if (level_table_check(data, size) == 0) {
        std::memset(level_table, 0, sizeof level_table);
        std::memcpy(level_table, data, size);
    }
    for (int k = -1; k <= LEVEL_COUNT; ++k)
        level_maps_load(k);
    return 0;
}
