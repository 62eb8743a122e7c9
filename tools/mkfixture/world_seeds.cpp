// Seeds of the engine core's fuzz targets: valid level tables, maps, meshes and textures of the
// demo world, and damaged copies of them.
#include "tools/mkfixture/world.h"

#include "core/core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

void put_u32_at(fixture_bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void seeds_level(const std::string& dir)
{
    fixture_bytes table = world::make_level_table();
    // Records naming the fuzz pack's files and the placeholder.
    for (int k = 0; k < world::LEVELS; ++k) {
        level_record rec;
        std::memcpy(&rec, table.data() + size_t(k) * LEVEL_RECORD_BYTES, sizeof rec);
        std::strcpy(rec.terrain_map_file, k == 1 ? LEVEL_NO_FILE : k == 2 ? "short.ter" : "t.ter");
        std::strcpy(rec.cell_map_file, k == 3 ? LEVEL_NO_FILE : "c.cel");
        std::memcpy(table.data() + size_t(k) * LEVEL_RECORD_BYTES, &rec, sizeof rec);
    }
    fixture_write_file(dir + "/levels.lev", table);
    fixture_bytes one(table.begin(), table.begin() + LEVEL_RECORD_BYTES);
    fixture_write_file(dir + "/one.lev", one);
    fixture_bytes cut(table.begin(), table.begin() + LEVEL_RECORD_BYTES + 100);
    fixture_write_file(dir + "/partial.lev", cut);
    fixture_bytes open_name = one;
    std::memset(open_name.data() + 0x20, 'x', 32); // terrain file name without its end
    fixture_write_file(dir + "/unterminated.lev", open_name);
}
MKFIXTURE_SEEDS("engine_level", seeds_level);

void seeds_terrain(const std::string& dir)
{
    const fixture_bytes terrain = world::make_terrain(0);
    // Flag byte: bits 0-2 cut or pad terrain, cell and build-site files to size; 3-4 placeholders.
    // Every combination of the five flags (each file cut, padded or a placeholder).
    for (int f = 0; f < 32; ++f) {
        const uint8_t flags = uint8_t(f);
        fixture_bytes b{flags};
        b.insert(b.end(), terrain.begin() + 40000, terrain.begin() + 41024);
        // A few world points: the edges, beyond them, NaN.
        for (float v : {-40960.0f, 40960.0f, 40959.9f, 1e30f, -1e30f, NAN, 0.0f, 320.5f})
            fixture_put_f32(b, v);
        fixture_write_file(dir + "/maps-" + std::to_string(flags) + ".bin", b);
    }
}
MKFIXTURE_SEEDS("engine_terrain", seeds_terrain);

void seeds_mesh(const std::string& dir)
{
    const fixture_bytes box = world::make_box_mesh(40, 20, 60, 2);
    fixture_write_file(dir + "/box.obj", box);
    fixture_write_file(dir + "/empty.obj", fixture_bytes(48, 0));
    fixture_bytes b = box;
    b.resize(box.size() / 2);
    fixture_write_file(dir + "/truncated.obj", b);
    b = box;
    put_u32_at(b, 0, 5000); // vertex count past the file
    fixture_write_file(dir + "/vertices.obj", b);
    b = box;
    put_u32_at(b, 8, uint32_t(box.size()) - 8); // polygon list at the end
    fixture_write_file(dir + "/polygons.obj", b);
    b = box;
    const uint32_t poly = uint32_t(box[8] | box[9] << 8);
    b[poly + 4] = 0xF0, b[poly + 5] = 0x00; // vertex reference 240: vertex 10 of 8
    fixture_write_file(dir + "/vertex-ref.obj", b);
    b = box;
    b[poly + 10] = 0xFF, b[poly + 11] = 0xFF; // (u, v) past the end
    fixture_write_file(dir + "/uv.obj", b);
    // The demo world's meshes of each shape (render and collision) and damaged collision meshes:
    // cut short, launch and emitter offsets all ones, a face corner past the hull vertices.
    fixture_output demo;
    world::add_meshes(demo);
    for (const auto& [name, bytes] : demo.pack_files) {
        fixture_write_file(dir + "/" + name, bytes);
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".frm") != 0 || bytes.size() < 24)
            continue;
        fixture_bytes cut(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
        fixture_write_file(dir + "/cut-" + name, cut);
        fixture_bytes lying = bytes;
        std::fill(lying.begin(), lying.begin() + 8, uint8_t(0xFF));
        fixture_write_file(dir + "/lying-" + name, lying);
        fixture_bytes corner = bytes;
        const uint32_t planes = uint32_t(corner[8] | corner[9] << 8 | corner[10] << 16 | uint32_t(corner[11]) << 24);
        if (planes + 8 <= corner.size())
            put_u32_at(corner, planes + 4, 0xFFFF);
        fixture_write_file(dir + "/corner-" + name, corner);
    }
}
MKFIXTURE_SEEDS("engine_mesh", seeds_mesh);

void seeds_texture(const std::string& dir)
{
    // Header: size code, slot, class, variant (bit 0 also picks the Glide format, bit 7 the kind).
    const struct {
        uint8_t head[4];
        size_t body;
    } cases[] = {{{2, 10, 1, 0}, 8192}, {{1, 102, 3, 5}, 32768}, {{1, 0, 1, 0x81}, 16384},
                 {{0, 255, 255, 16}, 100}, {{8, 3, 66, 3}, 2}, {{2, 0xC0, 0xFF, 1}, 4096}};
    int n = 0;
    for (const auto& c : cases) {
        fixture_bytes b(c.head, c.head + 4);
        for (size_t i = 0; i < c.body; ++i)
            b.push_back(uint8_t(world::hash(uint32_t(i), uint32_t(n))));
        fixture_write_file(dir + "/texture-" + std::to_string(n++) + ".bin", b);
    }
    // Each size code with a body of exactly its 16-bit and its 8-bit level (up to 128 x 128), and
    // the variants' sizes (a 128 x 128 level of each) for both kinds and both renderers.
    for (uint8_t code = 0; code < 10; ++code)
        for (uint32_t texel : {2u, 1u}) {
            const size_t side = size_code_side(code);
            if (side * side * texel > 32768)
                continue; // a pack of eight such files per run: slower than it finds
            fixture_bytes b{code, uint8_t(code * 11), uint8_t(1 + code), uint8_t(texel == 1 ? 1 : 0)};
            b.resize(4 + side * side * texel, uint8_t(code + 1));
            fixture_write_file(dir + "/level-" + std::to_string(code) + "-" + std::to_string(texel) + ".bin", b);
        }
    for (uint8_t head3 : {uint8_t(2), uint8_t(3), uint8_t(0x82), uint8_t(0x83)})
        for (size_t body : {size_t(16384), size_t(32768)}) {
            fixture_bytes b{uint8_t(SIZE_128), 200, 1, head3};
            b.resize(4 + body, 0x5A);
            fixture_write_file(dir + "/variant-" + std::to_string(head3) + "-" + std::to_string(body) + ".bin", b);
        }
}
MKFIXTURE_SEEDS("engine_texture", seeds_texture);

} // namespace
