// Recorded-game files as a player could hand them to `murkdepth play`: read, and when accepted
// their world image unpacked and checked as the playback does before it touches the world. Each
// input is read as it is and once more with its check word made right, so that mutations reach the
// records behind it. A crash, a sanitizer report or an internal check that fires is a finding.
#include "sim/replay_file.h"
#include "sim/sim.h"
#include "sim/snapshot.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void read_one(const uint8_t* data, size_t size)
{
    replay_file r;
    std::string why;
    if (!replay_decode(data, size, r, &why))
        return;
    // What an accepted file promises: every frame's events are whole inside the event bytes, at
    // most the live queue's worth, and no more frames than a recording holds.
    if (r.frames.size() > REPLAY_FRAMES_MAX)
        std::abort();
    for (const replay_frame& f : r.frames) {
        if (f.event_count > REPLAY_FRAME_EVENTS_MAX)
            std::abort();
        size_t at = f.first_event;
        replay_event e;
        for (uint32_t k = 0; k < f.event_count; ++k)
            if (!replay_event_next(r, at, e))
                std::abort();
    }
    std::vector<uint8_t> image;
    if (!replay_image(r.start, image, &why))
        return;
    const char* fault = nullptr;
    world_snapshot_check(image.data(), uint32_t(image.size()), &fault);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool hooks = [] {
        sim_check_handler_set([](int) { std::abort(); });
        return true;
    }();
    (void)hooks;
    read_one(data, size);
    if (size >= 4) {
        std::vector<uint8_t> sealed(data, data + size);
        uint32_t h = 2166136261u;
        for (size_t i = 0; i + 4 < size; ++i)
            h = (h ^ sealed[i]) * 16777619u;
        for (int k = 0; k < 4; ++k)
            sealed[size - 4 + size_t(k)] = uint8_t(h >> (8 * k));
        read_one(sealed.data(), sealed.size());
    }
    return 0;
}
