// The build's demo pack with one file changed, for tests of damaged data.
#pragma once
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <string>
#include <vector>

// Writes the demo pack to `path` with `name` replaced by `data` (left out when nullptr), without
// rebuilding it: the demo pack's data, the replacement after it, then the directory with that one
// entry changed. False (with a test failure) when the demo pack or the name is missing.
bool demo_pack_write_variant(const std::string& path, const std::string& name, const std::vector<uint8_t>* data);

// That pack written as GAMEDATA/PACK0.DAT of a fresh folder, named by MURKDEPTH_DATA and opened as
// the game's data pack.
struct demo_pack_variant {
    temp_dir dir;
    demo_pack_variant(const std::string& name, const std::vector<uint8_t>* data);
    ~demo_pack_variant();
};
