/*
 * Shared support for the engine core tests: camera poses kept in a plain array, Glide texture
 * downloads captured in a list, and a pack opened from a built directory or the demo data. Both
 * pack helpers point MURKDEPTH_DATA at their directory before the open call.
 */
#include "tests/engine/core/core_support.h"

#include "pack/pack.h"
#include "system/display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// A row holds x, y, z, pitch, yaw, roll; an index outside 0 to 10 gets a null pose.
float test_cameras[11][6];
float* camera_record_pose(int camera) { return camera >= 0 && camera < 11 ? test_cameras[camera] : nullptr; }
// The engine core reaches the camera records through the hook the simulation installs.
static const bool camera_records_installed = (camera_pose_source_set(camera_record_pose), true);

std::vector<recorded_download> glide_downloads;

namespace {

void record_download(GrChipID_t tmu, FxU32 address, FxU32 even_odd, GrTexInfo* info)
{
    // The first four data bytes stand for the whole texture, so info->data must hold at least
    // four.
    uint32_t first = 0;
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

test_pack::~test_pack() { pack_open_close(2); }

bool demo_pack_open()
{
    setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
    return pack_open_close(1) == 1;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }
