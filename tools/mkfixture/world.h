// Shared pieces of the demo world generator (world*.cpp).
#pragma once
#include "tools/mkfixture/fixture.h"

#include <cstdint>
#include <string>

namespace world {

// A deterministic hash of integers, 0..0xFFFFFFFF.
uint32_t hash(uint32_t a, uint32_t b = 0, uint32_t c = 0);
uint32_t hash_name(const std::string& s);
inline uint16_t rgb565(int r, int g, int b)
{
    return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// The world's levels: record k of "game.lev" and its files.
constexpr int LEVELS = 4;
std::string terrain_file(int level);
std::string cell_file(int level);
std::string map_picture_file(int level);

// The terrain map of a level (524,288 bytes).
fixture_bytes make_terrain(int level);
// A "game.lev" image with LEVELS records.
fixture_bytes make_level_table();
// A render mesh of V vertices and P triangles with one texture: the generator's box.
fixture_bytes make_box_mesh(float hx, float hy, float hz, uint8_t texture_count);

void add_textures(fixture_output& out);
void add_meshes(fixture_output& out);

} // namespace world
