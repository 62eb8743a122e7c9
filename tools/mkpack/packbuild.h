// Building data packs: the files' data, then the directory sorted by pack_name_cmp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct pack_input_file {
    std::string name;  // no folder part; stored lower case; 1-31 characters
    std::vector<uint8_t> data;
};

// Writes a pack of the files to path (through a temporary file and a rename).
// False with a message in err on a bad or duplicate name or a failed write.
bool pack_build(std::vector<pack_input_file> files, const std::string& path, std::string& err);
