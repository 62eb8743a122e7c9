// Minimal entries of the world snapshot until it is built.
#include "sim/sim_internal.h"
#include "sim/snapshot.h"

uint8_t* snapshot_buffer;
int32_t snapshot_packed_size;
void world_snapshot_request() {}
int32_t world_snapshot_build() { return 0; }
void world_snapshot_free() {}
int world_snapshot_check(const uint8_t*, uint32_t, const char** why)
{
    if (why)
        *why = "snapshots are not supported yet";
    return 0;
}
int world_start_snapshot(const uint8_t*, uint32_t, const char** why) { return world_snapshot_check(nullptr, 0, why); }
