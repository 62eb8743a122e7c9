// A world snapshot as a save file or a joining peer could deliver it (unpacked): checked, restored
// when accepted, then run for 100 ticks so the controllers and passes consume the restored
// records. An internal check that fires is a finding: a damaged image must be refused, never stop
// the game or be read out of bounds.
#include "sim/snapshot.h"
#include "sim/sim_step.h"
#include "tests/support/sim_world.h"

#include <cstdlib>
#include <cstring>

namespace {

void check_is_a_finding(int) { std::abort(); }

void build_world()
{
    sim_world_empty();
    net_own_slot = 0;
    view_object = player_object = -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool hooks = [] {
        sim_check_handler_set(check_is_a_finding);
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        camera_keys_source_set([](camera_keys* k) { *k = {}; });
        return true;
    }();
    (void)hooks;
    if (size < 1 || size > SNAPSHOT_BUFFER_BYTES)
        return 0;
    build_world();
    // The first byte picks the rules the image is read under (side records or none).
    game_flags = (data[0] & 1) ? GAME_FLAG_MULTIPLAYER_RULES : 0;
    const char* why = nullptr;
    if (!world_snapshot_restore(data + 1, uint32_t(size - 1), &why))
        return 0;
    // The controllers and passes consume the restored records under random controls.
    sim_world_rng rng{uint32_t(size)};
    for (int t = 0; t < 100; ++t)
        sim_world_tick(rng);
    return 0;
}
