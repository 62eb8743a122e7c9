// A slot file as a player's disk could hold it: the loader reads the label and header, checks them,
// unpacks the stream into its bounded buffer and hands the image to the world's check. Nothing may
// be read or written out of bounds, and an internal check that fires is a finding.
#include "frontend/save_games.h"
#include "platform/files.h"
#include "sim/sim_step.h"
#include "tests/support/sim_world.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void check_is_a_finding(int) { std::abort(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        char dir[] = "/tmp/md_save_fuzz_XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        setenv("XDG_DATA_HOME", dir, 1);
        if (!plat_make_dirs(plat_user_data_dir()))
            std::abort();
        sim_check_handler_set(check_is_a_finding);
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        camera_keys_source_set([](camera_keys* k) { *k = {}; });
        return true;
    }();
    (void)ready;
    sim_world_empty();
    const std::string path = save_slot_path(0);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    const char* why = nullptr;
    save_slot_load(0, &why);
    return 0;
}
