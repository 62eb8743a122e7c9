// The demo-pack and fixture generator. Each source file of this folder registers what it
// generates: files for the demo pack, files for the data folder beside the pack, and seed
// files for the fuzz targets. Everything is made here; nothing comes from elsewhere.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

using fixture_bytes = std::vector<uint8_t>;

// Files by name. Pack files are stored under their lower-case names; data-folder files under a
// relative path with '/' separators.
struct fixture_output {
    std::map<std::string, fixture_bytes> pack_files;
    std::map<std::string, fixture_bytes> data_files;
};

using demo_generator = void (*)(fixture_output& out);
// Writes seed files for the fuzz target `target` into `dir` (which exists).
using seed_generator = void (*)(const std::string& dir);

struct demo_registration {
    demo_registration(const char* name, demo_generator fn);
};
struct seed_registration {
    seed_registration(const char* target, seed_generator fn);
};

#define MKFIXTURE_CAT2(a, b) a##b
#define MKFIXTURE_CAT(a, b) MKFIXTURE_CAT2(a, b)
// Registers a demo-pack generator: MKFIXTURE_DEMO("sounds", make_sounds);
#define MKFIXTURE_DEMO(name, fn) static demo_registration MKFIXTURE_CAT(demo_reg_, __LINE__)(name, fn)
// Registers a seed generator for bin/fuzz_<target>: MKFIXTURE_SEEDS("pack", make_pack_seeds);
#define MKFIXTURE_SEEDS(target, fn) static seed_registration MKFIXTURE_CAT(seed_reg_, __LINE__)(target, fn)

// Checks every pack file against what the game's reader of its format takes (sizes, frame sizes,
// value ranges, the game's own format checks); false with one line per refused file. A file no
// rule covers is refused too.
bool demo_pack_check(const fixture_output& out, std::string& problems);

// Helpers for generators.
void fixture_write_file(const std::string& path, const fixture_bytes& bytes);
void fixture_put_u16(fixture_bytes& b, uint16_t v);
void fixture_put_u32(fixture_bytes& b, uint32_t v);
void fixture_put_f32(fixture_bytes& b, float v);
// A span-coded sprite of a w x h picture (colour 0 transparent) with the given first header word.
fixture_bytes fixture_sprite(const std::vector<uint16_t>& px, int w, int h, uint32_t header0);
// 32-bit little-endian words.
fixture_bytes fixture_words(std::initializer_list<uint32_t> ws);
