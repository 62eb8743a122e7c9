/*
 * Backs the engine core tests with plain arrays, a texture download recorder, temporary data packs
 * and a reset of global state. A static initialiser hands the camera function to the core at
 * start-up, so poses written into the array are the ones the core gets. Glide tests arm the
 * recorder first and then read the list it fills. The pack helpers set the data folder in the
 * environment before opening, and the reset lets a test count calls or compare globals whatever
 * ran before it.
 */
#include "tests/core/core_support.h"

#include "pack/pack.h"
#include "pack/pack_format.h"
#include "system/display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

float test_cameras[11][6];
// Numbers outside 0 to 10 give a null pointer, so a caller must test the result before reading the
// six floats.
float* camera_record_pose(int camera) { return camera >= 0 && camera < 11 ? test_cameras[camera] : nullptr; }
// The engine core reaches the camera records through the hook the simulation installs.
static const bool camera_records_installed = (camera_pose_source_set(camera_record_pose), true);

std::vector<recorded_download> glide_downloads;

namespace {

void record_download(GrChipID_t tmu, FxU32 address, FxU32 even_odd, GrTexInfo* info)
{
    uint32_t first = 0;
    // Copied with memcpy because the texel data need not be aligned for a 32-bit load; it must
    // hold at least four bytes.
    std::memcpy(&first, info->data, 4);
    glide_downloads.push_back({tmu, address, even_odd, info->smallLod, info->largeLod, info->aspectRatio,
                               info->format, first});
}

} // namespace

void glide_record_start()
{
    glide_downloads.clear();
    glide_api.grTexDownloadMipMap = record_download;
}

test_pack::test_pack(std::vector<pack_input_file> files)
{
    setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
    dir.write("GAMEDATA/PACK0.DAT", "");
    std::string err;
    EXPECT_TRUE(pack_build(std::move(files), dir.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
    EXPECT_EQ(pack_open_close(1), 1);
}

// The body closes the pack before the member dir is destroyed, so the folder outlives the open
// pack.
test_pack::~test_pack() { pack_open_close(2); }

bool demo_pack_open()
{
    setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
    return pack_open_close(1) == 1;
}

void core_state_reset()
{
    asset_refused_clear();
    render_assets_load(2);
    level_table_reset();
    std::memset(depth_colour_table, 0, sizeof depth_colour_table);
    std::memset(terrain_map, 0, sizeof terrain_map);
    std::memset(cell_map, 0, sizeof cell_map);
    std::memset(build_site_map, 0, sizeof build_site_map);

    render_init_count = 0;
    light_spot_pixels = nullptr;
    std::memset(test_cameras, 0, sizeof test_cameras);
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
        // Clearing the pointer and the size after the free keeps a second reset from releasing the
        // same buffer twice.
        std::free(cockpit_coverage[i]);
        cockpit_coverage[i] = nullptr;
        cockpit_coverage_bytes[i] = 0;
    }

    std::memset(texture_slot_address, 0, sizeof texture_slot_address);
    std::memset(texture_slot_size, 0, sizeof texture_slot_size);
    std::memset(texture_slot_bytes, 0, sizeof texture_slot_bytes);
    std::memset(class_first_slot_glide, 0, sizeof class_first_slot_glide);
    std::memset(class_first_slot_soft, 0, sizeof class_first_slot_soft);
    std::memset(class_model_index, 0, sizeof class_model_index);
    for (int32_t* slot : {&bubble_slot, &light_spot_slot, &explosion_slot, &explosion_mask_slot, &expflare_slot,
                          &expflare_mask_slot, &smoke_slot, &smoke_mask_slot, &flare_slot, &plain_colour_slot,
                          &map_picture_slot, &model_texture_base, &ground_tile_last, &glide_slot_count,
                          &viewer_model_base})
        *slot = 0;
    texture_address_next = 0;
    texture_info = {};
    std::memset(particle_colours, 0, sizeof particle_colours);
    std::memset(map_picture, 0, sizeof map_picture);
    std::memset(map_palette, 0, sizeof map_palette);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }
