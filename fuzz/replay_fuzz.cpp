// Recorded-game files as a player could hand them to `murkdepth play`: read, and when accepted
// their world image unpacked and checked as the playback does before it touches the world. A
// crash, a sanitizer report or an internal check that fires is a finding.
#include "sim/replay_file.h"
#include "sim/sim.h"
#include "sim/snapshot.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool hooks = [] {
        sim_check_handler_set([](int) { std::abort(); });
        return true;
    }();
    (void)hooks;
    replay_file r;
    std::string why;
    if (!replay_decode(data, size, r, &why))
        return 0;
    // What an accepted file promises: its frames' events lie inside the event list.
    for (const replay_frame& f : r.frames)
        if (uint64_t(f.first_event) + f.event_count > r.events.size())
            std::abort();
    std::vector<uint8_t> image;
    if (!replay_image(r.start, image, &why))
        return 0;
    const char* fault = nullptr;
    world_snapshot_check(image.data(), uint32_t(image.size()), &fault);
    return 0;
}
