// Level table ("game.lev"), the level maps and the level asset load.
#include "core/core.h"

#include "detmath/convert.h"
#include "pack/pack.h"
#include "system/display.h"
#include "system/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

level_record level_table[LEVEL_COUNT];
int32_t current_level;
uint32_t depth_colour_table[128];
uint8_t terrain_map[TERRAIN_MAP_BYTES];
uint8_t cell_map[CELL_MAP_BYTES];
uint8_t build_site_map[CELL_MAP_BYTES];

namespace {

bool level_table_loaded = false;

// The first refused or missing asset since the last clear (asset_refused).
char refused_name[PACK_NAME_BYTES];
char refused_why[96];

bool field_terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

bool names_file(const char* field) { return std::strcmp(field, LEVEL_NO_FILE) != 0; }

// Reads a map file of exactly `size` bytes into `dst`. A missing file leaves `dst` as it was (1);
// a file of another size is refused and leaves it too (0, with an error code).
int map_read(const char* name, uint8_t* dst, uint32_t size, int error)
{
    const uint32_t have = pack_file_size(name);
    // An empty file is damaged, not missing: refused like a file of the wrong size.
    if (have == 0 && !pack_file_present(name))
        return 1;
    if (have != size || pack_read(name, dst, size) != size) {
        char why[96];
        std::snprintf(why, sizeof why, "%u bytes where %u are needed", have, size);
        asset_refused(name, have != size ? why : "cannot be read");
        error_code_add(error);
        return 0;
    }
    return 1;
}

int clamp_cell(int32_t v) { return v < 0 ? 0 : v > MAP_SIDE - 1 ? MAP_SIDE - 1 : v; }

// A cell coordinate in cells, limited to the map before conversion (NaN gives 0).
int cell_of(float cells)
{
    if (!(cells >= 0.0f))
        return 0;
    return cells >= float(MAP_SIDE - 1) ? MAP_SIDE - 1 : trunc_i32(cells);
}

} // namespace

void asset_refused(const char* name, const char* why)
{
    if (refused_name[0] || !name || !name[0])
        return;
    std::snprintf(refused_name, sizeof refused_name, "%s", name);
    std::snprintf(refused_why, sizeof refused_why, "%s", why ? why : "");
}

void asset_refused_clear()
{
    refused_name[0] = 0;
    refused_why[0] = 0;
}

const char* asset_refused_name() { return refused_name; }
const char* asset_refused_why() { return refused_why; }

int level_table_check(const uint8_t* data, size_t size)
{
    if (size == 0 || size % LEVEL_RECORD_BYTES != 0 || size > LEVEL_TABLE_BYTES)
        return ERROR_LEVEL_TABLE;
    for (size_t k = 0; k < size / LEVEL_RECORD_BYTES; ++k) {
        level_record r;
        std::memcpy(&r, data + k * LEVEL_RECORD_BYTES, sizeof r);
        if (!field_terminated(r.name, sizeof r.name) || !field_terminated(r.terrain_map_file, 32) ||
            !field_terminated(r.map_picture_file, 32) || !field_terminated(r.cell_map_file, 32))
            return ERROR_LEVEL_TABLE;
    }
    return 0;
}

void level_table_load()
{
    if (level_table_loaded)
        return;
    level_table_loaded = true;
    const uint32_t size = pack_file_size("game.lev");
    // A missing table leaves every record empty; an empty file is a damaged one.
    if (size != 0 || pack_file_present("game.lev")) {
        std::vector<uint8_t> image(size <= LEVEL_TABLE_BYTES ? size : 0);
        if (image.empty() || pack_read("game.lev", image.data(), size) != size ||
            level_table_check(image.data(), size) != 0) {
            asset_refused("game.lev", "not a table of whole level records with terminated names");
            error_code_add(ERROR_LEVEL_TABLE);
        } else
            std::memcpy(level_table, image.data(), size);
    }
    for (uint32_t& c : depth_colour_table)
        c = 0x08102000u;
}

void level_table_reset()
{
    level_table_loaded = false;
    std::memset(level_table, 0, sizeof level_table);
}

int level_maps_load(int32_t level)
{
    int ok = 1;
    if (level >= 0 && level < LEVEL_COUNT) {
        const level_record& r = level_table[level];
        if (names_file(r.terrain_map_file) && !map_read(r.terrain_map_file, terrain_map, TERRAIN_MAP_BYTES, ERROR_TERRAIN_MAP))
            ok = 0;
        if (!names_file(r.cell_map_file))
            std::memset(cell_map, 0, sizeof cell_map);
        else if (!map_read(r.cell_map_file, cell_map, CELL_MAP_BYTES, ERROR_CELL_MAP))
            ok = 0;
    }
    if (map_read("bacimap.dat", build_site_map, CELL_MAP_BYTES, ERROR_CELL_MAP) != 1)
        return 0;
    if (pack_file_size("bacimap.dat") == 0) {
        asset_refused("bacimap.dat", "missing or empty");
        return 0;
    }
    return ok;
}

int terrain_column_of(float x) { return cell_of((x + WORLD_HALF_SIZE) / CELL_SIZE); }

int terrain_row_of(float z) { return cell_of((WORLD_HALF_SIZE - z) / CELL_SIZE); }

uint8_t* terrain_cell(int column, int row)
{
    return terrain_map + (size_t(clamp_cell(row)) * MAP_SIDE + size_t(clamp_cell(column))) * TERRAIN_CELL_BYTES;
}

// Releases the model heap, the texture buffer and the palette buffer; the model table no longer
// points into the released heap.
static void assets_release()
{
    std::free(model_heap);
    model_heap = nullptr;
    std::memset(model_table, 0, sizeof model_table);
    std::memset(model_bytes, 0, sizeof model_bytes);
    std::free(texture_buffer);
    texture_buffer = nullptr;
    std::free(palette_buffer);
    palette_buffer = nullptr;
}

uint32_t render_assets_loads = 0;

int render_assets_load(int mode)
{
    if (mode == 2) {
        assets_release();
        return 1;
    }
    if (mode != 1)
        return 1;
    asset_refused_clear();
    level_table_load();
    assets_release();
    ++render_assets_loads;
    if (!level_maps_load(current_level))
        return 0;
    if (!effect_textures_load())
        return 0;
    if (!models_load())
        return 0;
    if (!glide_active && pack_file_size("hiconv.565") == 0) {
        asset_refused("hiconv.565", "missing or empty");
        return 0;
    }
    return 1;
}
