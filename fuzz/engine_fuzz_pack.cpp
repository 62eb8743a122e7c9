// Shared by the engine core's fuzz targets: a data pack in a private folder, rebuilt per input,
// and the simulation's camera records the library links against.
#include "core/core.h"
#include "pack/pack.h"
#include "tools/mkpack/packbuild.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

float* camera_record_pose(int camera)
{
    static float cameras[11][6];
    return camera >= 0 && camera < 11 ? cameras[camera] : nullptr;
}

// Writes the files as the data pack and opens it; false when that fails.
bool fuzz_pack_open(std::vector<pack_input_file> files)
{
    static std::string dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp ? tmp : "/tmp") + "/md-engine-fuzz-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/GAMEDATA").c_str(), 0700);
        setenv("MURKDEPTH_DATA", dir.c_str(), 1);
    }
    pack_open_close(2);
    std::string err;
    if (!pack_build(std::move(files), dir + "/GAMEDATA/PACK0.DAT", err))
        return false;
    return pack_open_close(1) == 1;
}
