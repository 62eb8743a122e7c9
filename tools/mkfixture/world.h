// Shared pieces of the demo world generator (world*.cpp).
#pragma once
#include "tools/mkfixture/fixture.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace world {

// A deterministic hash of integers, 0..0xFFFFFFFF.
uint32_t hash(uint32_t a, uint32_t b = 0, uint32_t c = 0);
uint32_t hash_name(const std::string& s);
inline uint16_t rgb565(int r, int g, int b)
{
    return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// The world's levels: record k of "game.lev" and its files. Records 0-2 are the open levels,
// record 1 also the attract world's placements; records 4-7 are the deathmatch arenas (kind 1,
// on the open levels' terrain); the campaign plays records 3 and 8-16.
constexpr int LEVELS = 17;

// What a level holds: its terrain's shape and the placement block's lists.
struct cell_entry {
    int x, y, layer;
};
struct region_design {
    float min[3], max[3];
    float current[3] = {0, 0, 0};
};
struct level_design {
    std::string name;
    uint8_t kind = 0;       // 0: two fixed bases; otherwise a deathmatch arena
    int eco_x = 80, eco_y = 176;  // base command cells
    int pro_x = 176, pro_y = 80;
    float roughness = 0.8f;
    bool trench = false;
    // The terrain of another level is shared (its files named) when >= 0.
    int terrain_of = -1;
    // Flat ground around further cells (radius in cells), e.g. a drop zone or a turret site.
    std::vector<std::array<int, 3>> flats;
    std::vector<cell_entry> turrets_a;  // class 19
    std::vector<cell_entry> turrets_b;  // class 20 (19 in mission 6, none in 13/14)
    std::vector<cell_entry> sonar_eco;  // class 63
    std::vector<cell_entry> sonar_pro;  // class 64
    std::vector<std::array<int, 4>> items; // class 101: cell x, cell y, layer, turned
    std::vector<region_design> regions;
    bool default_placements = true;     // the generic turrets, sonar posts and items
};
// The design of level k (0..LEVELS-1).
const level_design& level_design_of(int level);
// The campaign's designs by file: each fills the levels it owns and returns true for them.
bool campaign_levels_a(int level, level_design& d); // records 1, 3, 11 (missions 0-4 and level 3)
bool campaign_levels_b(int level, level_design& d); // records 8, 9, 10 (missions 5-10)
bool campaign_levels_c(int level, level_design& d); // records 13, 14 (missions 11-16)
bool campaign_levels_d(int level, level_design& d); // records 12, 15, 16 (missions 17-24)
std::string terrain_file(int level);
std::string cell_file(int level);
std::string map_picture_file(int level);

// The terrain map of a level (524,288 bytes).
fixture_bytes make_terrain(int level);
// A "game.lev" image with LEVELS records.
fixture_bytes make_level_table();
// The light byte of corner k (0-2) of a mesh polygon facing up or not (levels in the high four bits).
inline uint8_t mesh_light_byte(bool up, int k) { return uint8_t(((up ? 4 : 2) - k) << 4); }
// A render mesh of V vertices and P triangles with one texture: the generator's box.
fixture_bytes make_box_mesh(float hx, float hy, float hz, uint8_t texture_count);

void add_textures(fixture_output& out);
void add_meshes(fixture_output& out);

} // namespace world
