// Test support for the engine core: camera records, a recording Glide table and small packs.
#pragma once
#include "core/core.h"
#include "tests/support/demo_pack_variant.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <string>
#include <vector>

// One recorded texture download.
struct recorded_download {
    uint32_t tmu, address, even_odd;
    int32_t small_lod, large_lod, aspect, format;
    uint32_t first_word; // the first four staged bytes
};
extern std::vector<recorded_download> glide_downloads;
// Points the Glide table's texture entries at the recorder and clears the record.
void glide_record_start();

// The six pose floats of camera record k.
extern float test_cameras[11][6];

// A pack of the given files in a fresh folder, opened as the game's data pack.
struct test_pack {
    temp_dir dir;
    explicit test_pack(std::vector<pack_input_file> files);
    ~test_pack();
};

// Opens the build's demo pack.
bool demo_pack_open();

// Puts back what the asset loads and render_init leave behind as a fresh run has it: the level
// table unread, render_init not run, no assets or coverage files held, the cameras, texture slots,
// class tables and maps zero.
void core_state_reset();

std::vector<uint8_t> bytes_of(const std::string& s);
std::vector<uint8_t> filled(size_t size, uint8_t value);
