// The demo world: the level table, the terrain, cell and build-site maps of its levels, the map
// pictures, the render set-up files (water and bracket colours, terrain tile coordinates,
// cockpit coverage) and the file that must exist in software mode.
#include "tools/mkfixture/world.h"

#include "core/core.h"

#include <cmath>
#include <cstring>

namespace world {

uint32_t hash(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

uint32_t hash_name(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char ch : s)
        h = (h ^ ch) * 16777619u;
    return h;
}

std::string terrain_file(int level) { return "sea" + std::to_string(level) + ".ter"; }
std::string cell_file(int level) { return "sea" + std::to_string(level) + ".cel"; }
std::string map_picture_file(int level) { return "seamap" + std::to_string(level) + ".8bt"; }

namespace {

// The open levels' shapes; the campaign files design the others (levels_*.cpp).
level_design generic_design(int level)
{
    static const struct {
        const char* name;
        int eco_x, eco_y, pro_x, pro_y;
        float roughness;
        bool trench;
    } open[4] = {
        {"Kelp Shelf", 64, 190, 190, 64, 1.0f, false},
        {"Drift Plain", 80, 176, 176, 80, 0.6f, false},
        {"Black Trench", 56, 128, 200, 128, 1.4f, true},
        {"Arena Reef", 96, 160, 160, 96, 0.8f, false},
    };
    static const char* const arenas[4] = {"Kelp Arena", "Drift Arena", "Trench Arena", "Reef Arena"};
    const auto& o = open[level % 4];
    level_design d;
    d.name = level < 4 ? o.name : level < 8 ? arenas[level - 4] : std::string("Sector ") + std::to_string(level);
    d.eco_x = o.eco_x, d.eco_y = o.eco_y, d.pro_x = o.pro_x, d.pro_y = o.pro_y;
    d.roughness = o.roughness;
    d.trench = o.trench;
    // Records 4-7: deathmatch arenas on the open levels' terrain (no bases; the bays produce).
    if (level >= 4 && level < 8) {
        d.terrain_of = level - 4;
        d.kind = 1;
        d.default_placements = false;  // no turrets or sonar posts; items in the middle
        d.items = {{120, 120, 0, 0}, {136, 136, 0, 1}, {120, 136, 0, 0}, {136, 120, 0, 1}};
    }
    return d;
}

} // namespace

const level_design& level_design_of(int level)
{
    static const std::vector<level_design> designs = [] {
        std::vector<level_design> v;
        for (int k = 0; k < LEVELS; ++k) {
            level_design d = generic_design(k);
            campaign_levels_a(k, d) || campaign_levels_b(k, d) || campaign_levels_c(k, d) || campaign_levels_d(k, d);
            v.push_back(std::move(d));
        }
        return v;
    }();
    return designs[size_t(level >= 0 && level < LEVELS ? level : 0)];
}

namespace {

// Smooth value noise over the map, 0..1.
float noise(int level, float x, float y, float cell)
{
    const float gx = x / cell, gy = y / cell;
    const int ix = int(std::floor(gx)), iy = int(std::floor(gy));
    const float fx = gx - float(ix), fy = gy - float(iy);
    auto corner = [&](int cx, int cy) { return float(hash(uint32_t(cx), uint32_t(cy), uint32_t(level) * 31u + uint32_t(cell)) & 0xFFFF) / 65535.0f; };
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const float a = corner(ix, iy) + (corner(ix + 1, iy) - corner(ix, iy)) * sx;
    const float b = corner(ix, iy + 1) + (corner(ix + 1, iy + 1) - corner(ix, iy + 1)) * sx;
    return a + (b - a) * sy;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

float distance_to(int c, int r, int x, int y) { return std::sqrt(float((c - x) * (c - x) + (r - y) * (r - y))); }

// Floor height (layer 1) in steps of 32 units.
int floor_height(int level, int c, int r)
{
    const level_design& p = level_design_of(level);
    float h = 48.0f + 30.0f * p.roughness * (noise(level, float(c), float(r), 32.0f) - 0.5f) +
              12.0f * p.roughness * (noise(level, float(c), float(r), 8.0f) - 0.5f);
    if (p.trench) {
        const float d = std::fabs(float(r - c) + 0.3f * float(c) - 40.0f);
        if (d < 10.0f)
            h -= (10.0f - d) * 2.2f;
    }
    // Flat ground around the two bases.
    for (auto [bx, by] : {std::pair{p.eco_x, p.eco_y}, std::pair{p.pro_x, p.pro_y}}) {
        const float d = distance_to(c, r, bx, by);
        if (d < 14.0f) {
            const float k = d < 10.0f ? 1.0f : (14.0f - d) / 4.0f;
            h = h * (1.0f - k) + 44.0f * k;
        }
    }
    for (const auto& f : p.flats) {
        const float d = distance_to(c, r, f[0], f[1]), rad = float(f[2]);
        if (d < rad + 4.0f) {
            const float k = d < rad ? 1.0f : (rad + 4.0f - d) / 4.0f;
            h = h * (1.0f - k) + 44.0f * k;
        }
    }
    // Walls along the map edge.
    const int edge = std::min(std::min(c, r), std::min(255 - c, 255 - r));
    if (edge < 4)
        h += float(4 - edge) * 30.0f;
    return clamp(int(h), 8, 250);
}

// Overhangs: a few rock arches with a ceiling (layer 2) and a top (layer 3).
bool overhang(int level, int c, int r, int& bottom, int& top)
{
    static constexpr int centres[3][2] = {{128, 128}, {100, 60}, {150, 210}};
    for (int k = 0; k < 3; ++k) {
        const int cx = centres[k][0] + level * 3, cy = centres[k][1] - level * 2;
        const int dx = std::abs(c - cx), dy = std::abs(r - cy);
        if (dx <= 6 && dy <= 3) {
            bottom = 14 + (k * 3) + (dx + dy) / 3;
            top = bottom + 6 + (hash(uint32_t(c), uint32_t(r), 7) % 3);
            return true;
        }
    }
    return false;
}

uint8_t floor_texture(int level, int c, int r, int h)
{
    const int band = h < 40 ? 0 : h < 60 ? 30 : 60;
    return uint8_t(band + int(hash(uint32_t(c / 4), uint32_t(r / 4), uint32_t(level)) % 30));
}

} // namespace

fixture_bytes make_terrain(int level)
{
    fixture_bytes map(TERRAIN_MAP_BYTES, 0);
    for (int r = 0; r < MAP_SIDE; ++r)
        for (int c = 0; c < MAP_SIDE; ++c) {
            uint8_t* cell = map.data() + (size_t(r) * MAP_SIDE + size_t(c)) * TERRAIN_CELL_BYTES;
            const int h = floor_height(level, c, r);
            int bottom = 0, top = 0;
            const bool arch = overhang(level, c, r, bottom, top);
            cell[0] = uint8_t(h);
            // Where a cell has no arch, its absent upper layers lie on the floor: the queries of
            // layers 2 and 3 (spawn heights, waypoints) then answer the floor, not the map's base.
            cell[1] = cell[2] = uint8_t(h);
            cell[3] = floor_texture(level, c, r, h);
            cell[4] = cell[5] = TERRAIN_LAYER_ABSENT;
            if (arch) {
                cell[1] = uint8_t(h + bottom);
                cell[2] = uint8_t(h + top);
                cell[4] = uint8_t(60 + (c + r) % 30);
                cell[5] = uint8_t(30 + (c * 3 + r) % 30);
                // The middle of an arch has no floor of its own: the layer-order flag makes
                // a camera inside it draw only the arch.
                if (std::abs(c - (128 + level * 3)) <= 1 && std::abs(r - (128 - level * 2)) <= 1) {
                    cell[3] = TERRAIN_LAYER_ABSENT;
                    cell[7] = TERRAIN_LAYER_ORDER_FLAG;
                }
            }
            if (c == 0 && r == 0)
                cell[3] = 90; // the special tile appears at least once
        }
    return map;
}

namespace {

fixture_bytes make_cell_map(int level, const fixture_bytes& terrain)
{
    fixture_bytes cells(CELL_MAP_BYTES);
    for (size_t i = 0; i < CELL_MAP_BYTES; ++i) {
        const uint8_t* cell = terrain.data() + i * TERRAIN_CELL_BYTES;
        int light = 120 + (int(cell[0]) - 30) * 2 + int(hash(uint32_t(i), uint32_t(level)) % 16);
        if (cell[4] != TERRAIN_LAYER_ABSENT)
            light = 40 + int(i % 7); // shade under an arch
        cells[i] = uint8_t(clamp(light, 0, 240));
    }
    return cells;
}

// Build-site preferences: rings of flat cells around both bases of the first level.
fixture_bytes make_build_sites()
{
    fixture_bytes sites(CELL_MAP_BYTES, 0);
    const level_design& p = level_design_of(0);
    for (int r = 0; r < MAP_SIDE; ++r)
        for (int c = 0; c < MAP_SIDE; ++c)
            for (auto [bx, by] : {std::pair{p.eco_x, p.eco_y}, std::pair{p.pro_x, p.pro_y}}) {
                const float d = distance_to(c, r, bx, by);
                if (d >= 5.0f && d < 9.0f && (c + r) % 2 == 0)
                    sites[size_t(r) * MAP_SIDE + size_t(c)] = uint8_t(200 - int(d * 10.0f));
            }
    return sites;
}

void put_text(uint8_t* field, const std::string& s)
{
    std::memcpy(field, s.c_str(), s.size() + 1);
}

void put_cells(uint8_t* at, std::initializer_list<int> v)
{
    for (int x : v)
        *at++ = uint8_t(x);
}

template <size_t N>
void put_list(uint8_t* count, uint8_t* at, const std::vector<std::array<int, N>>& v)
{
    const size_t n = v.size() < 19 ? v.size() : 19;
    *count = uint8_t(n);
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < N; ++i)
            at[N * k + i] = uint8_t(v[k][i]);
}

std::vector<std::array<int, 3>> cells3(const std::vector<cell_entry>& v)
{
    std::vector<std::array<int, 3>> out;
    for (const cell_entry& e : v)
        out.push_back({e.x, e.y, e.layer});
    return out;
}

// Placement block: bases, spawn points, turrets, sonar posts, items and region boxes.
void fill_placement(level_record& rec, int level)
{
    const level_design& p = level_design_of(level);
    uint8_t* r = reinterpret_cast<uint8_t*>(&rec);
    r[0x4B0] = p.kind;
    r[0x4B1] = 2; // docking bays
    for (int k = 0; k < 2; ++k) {
        uint8_t* bay = r + 0x4B4 + 104 * k;
        const int bx = k ? p.pro_x : p.eco_x, by = k ? p.pro_y : p.eco_y;
        put_cells(bay, {bx + 3, by + 3, 0});
        for (int i = 0; i < 12; ++i) {
            const int32_t count = i < 4 ? 4 - i : 0, period = 20000 + 5000 * i;
            std::memcpy(bay + 4 + 4 * i, &count, 4);
            std::memcpy(bay + 52 + 4 * i, &period, 4);
        }
        const int32_t energy = 100;
        std::memcpy(bay + 100, &energy, 4);
    }
    static constexpr int spawn[6][2] = {{-6, 0}, {6, 0}, {0, -6}, {0, 6}, {-5, 5}, {5, -5}};
    if (p.kind == 0) {
        r[0xC6C] = 6;
        for (int k = 0; k < 6; ++k) {
            const int bx = k % 2 ? p.pro_x : p.eco_x, by = k % 2 ? p.pro_y : p.eco_y;
            put_cells(r + 0xC6D + 3 * k, {bx + spawn[k][0], by + spawn[k][1], 0});
        }
    } else {
        // An arena: 16 spawn points on a ring of radius 24 cells around the map's centre.
        r[0xC6C] = 16;
        for (int k = 0; k < 16; ++k) {
            const double a = 6.283185307179586 * k / 16;
            put_cells(r + 0xC6D + 3 * k, {128 + int(std::lround(24 * std::cos(a))), 128 + int(std::lround(24 * std::sin(a))), 0});
        }
    }
    put_cells(r + 0xCA6, {p.eco_x, p.eco_y, 0, 0});
    put_cells(r + 0xCAA, {p.pro_x, p.pro_y, 2, 0});
    if (p.default_placements) {
        put_cells(r + 0xCAE, {2, 2, 1, 1, 3});
        put_cells(r + 0xCB3, {p.eco_x - 9, p.eco_y, 0, p.pro_x + 9, p.pro_y, 0});
        put_cells(r + 0xCEC, {p.eco_x, p.eco_y - 9, 0, p.pro_x, p.pro_y + 9, 0});
        put_cells(r + 0xD25, {p.eco_x + 10, p.eco_y - 10, 0});
        put_cells(r + 0xD5E, {p.pro_x - 10, p.pro_y + 10, 0});
        put_cells(r + 0xD97, {120, 120, 0, 0, 136, 136, 0, 1, 110, 140, 0, 0});
    } else {
        put_list(r + 0xCAE, r + 0xCB3, cells3(p.turrets_b));
        put_list(r + 0xCAF, r + 0xCEC, cells3(p.turrets_a));
        put_list(r + 0xCB0, r + 0xD25, cells3(p.sonar_eco));
        put_list(r + 0xCB1, r + 0xD5E, cells3(p.sonar_pro));
        put_list(r + 0xCB2, r + 0xD97, p.items);
    }
    const size_t regions = p.regions.size() < 19 ? p.regions.size() : 19;
    r[0xDE3] = uint8_t(regions);
    for (size_t k = 0; k < regions; ++k) {
        float box[9];
        for (int i = 0; i < 3; ++i) {
            box[i] = p.regions[k].min[i];
            box[3 + i] = p.regions[k].max[i];
            box[6 + i] = p.regions[k].current[i];
        }
        std::memcpy(r + 0xDE4 + 36 * k, box, sizeof box);
    }
}

} // namespace

fixture_bytes make_level_table()
{
    fixture_bytes table(size_t(LEVELS) * LEVEL_RECORD_BYTES, 0);
    for (int k = 0; k < LEVELS; ++k) {
        level_record rec{};
        const level_design& d = level_design_of(k);
        const int files = d.terrain_of >= 0 ? d.terrain_of : k;
        put_text(reinterpret_cast<uint8_t*>(rec.name), d.name);
        put_text(reinterpret_cast<uint8_t*>(rec.terrain_map_file), terrain_file(files));
        put_text(reinterpret_cast<uint8_t*>(rec.map_picture_file), map_picture_file(files));
        put_text(reinterpret_cast<uint8_t*>(rec.cell_map_file), cell_file(files));
        fill_placement(rec, k);
        std::memcpy(table.data() + size_t(k) * LEVEL_RECORD_BYTES, &rec, sizeof rec);
    }
    return table;
}

namespace {

// The top-down map picture: palette indices by floor height, and its RGB565 palette.
void add_map_picture(fixture_output& out, int level, const fixture_bytes& terrain)
{
    fixture_bytes picture(65536);
    for (size_t i = 0; i < 65536; ++i) {
        const uint8_t* cell = terrain.data() + i * TERRAIN_CELL_BYTES;
        picture[i] = cell[4] != TERRAIN_LAYER_ABSENT ? 255 : uint8_t(clamp(int(cell[0]) * 2, 0, 254));
    }
    fixture_bytes palette;
    for (int i = 0; i < 256; ++i)
        fixture_put_u16(palette, i == 255 ? rgb565(200, 120, 60) : rgb565(i / 4, 40 + i / 2, 80 + i / 2));
    std::string pal = map_picture_file(level);
    pal = pal.substr(0, pal.find('.') + 1) + "pal";
    out.pack_files[map_picture_file(level)] = picture;
    out.pack_files[pal] = palette;
}

// Terrain tile coordinates: six (u, v) corners of a cell's two triangles, for layers 1 and 3 at
// byte 0 and for layer 2 at byte 2048 (also at 1024).
fixture_bytes make_tile_uv(float side)
{
    const float corners[6][2] = {{0, 0}, {side, 0}, {0, side}, {side, side}, {0, side}, {side, 0}};
    fixture_bytes b(TERRAIN_TILE_UV_BYTES, 0);
    for (size_t at : {size_t(0), size_t(1024), size_t(2048)}) {
        fixture_bytes t;
        for (auto& c : corners) {
            fixture_put_f32(t, c[0]);
            fixture_put_f32(t, c[1]);
        }
        std::memcpy(b.data() + at, t.data(), t.size());
    }
    return b;
}

// A coverage file of `rows` rows (480, or 240 at half resolution). Without a cockpit every row
// is open; with one the panel hides all but the view window, columns 140-499 of screen rows
// 40-282 (at half resolution rows and columns are halved; a half row is open when either of its
// two screen rows is).
fixture_bytes make_coverage(int rows, bool cockpit)
{
    constexpr uint32_t HEAD_FULL = 640, HEAD_EMPTY = 0xFFFFFFFFu, NO_NEXT = 511;
    auto entry = [](uint32_t start, uint32_t end, uint32_t next) { return start << 21 | end << 11 | next << 2; };
    std::vector<std::vector<uint32_t>> records;
    for (int r = 0; r < rows; ++r) {
        const int top = rows == 480 ? r : 2 * r, bottom = rows == 480 ? r : 2 * r + 1;
        const uint32_t scale = rows == 480 ? 1 : 2;  // half resolution: half as many columns too
        const bool window = bottom >= 40 && top <= 282;
        if (!cockpit)
            records.push_back({HEAD_EMPTY});
        else if (!window)
            records.push_back({HEAD_FULL});
        else  // head, last, next free, then [0, 140) and [500, 640)
            records.push_back({3, 4, 5, entry(0, 140 / scale, 4), entry(500 / scale, 640 / scale, NO_NEXT)});
    }
    fixture_bytes b;
    uint32_t at = uint32_t(rows) * 4;
    for (const auto& rec : records) {
        fixture_put_u32(b, at + 4);  // the row's head word, after its n
        at += 4 + uint32_t(rec.size()) * 4;
    }
    for (const auto& rec : records) {
        fixture_put_u32(b, uint32_t(rec.size()));
        for (uint32_t w : rec)
            fixture_put_u32(b, w);
    }
    return b;
}

void add_setup_files(fixture_output& out)
{
    // Colour 0 is the water: the fog colour of the shade tables (red 1, green 2, blue 4 in 5-bit
    // units), so that the depth cue fades the terrain into it.
    fixture_bytes armor;
    fixture_put_u16(armor, uint16_t(FOG_RED5 << 11 | FOG_GREEN5 << 6 | FOG_BLUE5));
    for (int i = 1; i < 16; ++i)
        fixture_put_u16(armor, rgb565(8 + i * 4, 40 + i * 6, 72 + i * 8));
    out.pack_files["armor.565"] = armor;

    fixture_bytes looked565, lookeddat;
    for (int i = 0; i < 19; ++i) {
        const int r = (i * 53) % 256, g = 255 - (i * 29) % 200, b = (i * 97) % 256;
        fixture_put_u16(looked565, rgb565(r, g, b));
        fixture_put_u32(lookeddat, uint32_t(r) << 24 | uint32_t(g) << 16 | uint32_t(b) << 8 | 0xFFu);
    }
    out.pack_files["looked.565"] = looked565;
    out.pack_files["looked.dat"] = lookeddat;
    out.pack_files["msw.dat"] = make_tile_uv(63.0f);
    out.pack_files["mhw.dat"] = make_tile_uv(255.0f);

    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
        std::string name = coverage_file_names[i];
        for (char& ch : name)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const bool half = name.size() > 4 && name.compare(name.size() - 4, 4, ".crl") == 0;
        // The cockpit's files, also with the menus open over it; the menus' chain strip alone
        // hides nothing.
        const bool cockpit = name.find("coc") != std::string::npos;
        out.pack_files[name] = make_coverage(half ? 240 : 480, cockpit);
    }
    fixture_bytes hiconv;
    for (int i = 0; i < 256; ++i)
        fixture_put_u16(hiconv, uint16_t(i * 257));
    out.pack_files["hiconv.565"] = hiconv;
}

void demo_world(fixture_output& out)
{
    out.pack_files["game.lev"] = make_level_table();
    for (int k = 0; k < LEVELS; ++k) {
        if (level_design_of(k).terrain_of >= 0)
            continue;
        fixture_bytes terrain = make_terrain(k);
        out.pack_files[cell_file(k)] = make_cell_map(k, terrain);
        add_map_picture(out, k, terrain);
        out.pack_files[terrain_file(k)] = std::move(terrain);
    }
    out.pack_files["bacimap.dat"] = make_build_sites();
    add_setup_files(out);
    add_textures(out);
    add_meshes(out);
}

} // namespace

} // namespace world

MKFIXTURE_DEMO("world", world::demo_world);
