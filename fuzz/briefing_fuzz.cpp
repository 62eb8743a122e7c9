// Any bytes as a briefing's outside files. Built twice:
//  - fuzz_brief_map_script: the bytes are a map script; it is parsed and every track is stepped
//    over the script's clock (and a margin), with sprite sizes taken from the bytes.
//  - fuzz_brief_pane: byte 0 picks pane a or b (bit 0) and the clock's stride (bits 1-3); the rest
//    is the pane's text, typed step by step into a pane buffer of exactly its size.
// Reads and writes are checked by the sanitizers (inputs and buffers are held at their exact size).
#include "frontend/briefing.h"
#include "frontend/draw.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

#ifdef BRIEF_FUZZ_MAP_SCRIPT

brief_script script;

void run(const uint8_t* data, size_t size)
{
    const std::vector<char> text(data, data + size);
    brief_script_parse(text.data(), text.size(), script);
    if (script.track_count < 0 || script.track_count > BRIEF_TRACKS)
        __builtin_trap();
    int32_t widths[BRIEF_TRACKS], heights[BRIEF_TRACKS];
    for (int i = 0; i < BRIEF_TRACKS; ++i) {
        widths[i] = size ? int32_t(data[i % size]) * 3 : 0;
        heights[i] = size ? int32_t(data[(i * 7) % size]) * 5 : 0;
    }
    for (int k = 0; k < script.track_count; ++k)
        if (script.tracks[k].count > BRIEF_EVENTS)
            __builtin_trap();
    brief_beams beams{};
    // The clock over the script's first pass, sampled, and around its loop.
    const int64_t end = std::min<int64_t>(script.end_time, 1 << 20);
    const int64_t stride = std::max<int64_t>(1, end / 400);
    for (int64_t t = 0; t <= end + 100; t += stride)
        brief_tracks_step(script, int32_t(t), widths, heights, beams);
    brief_tracks_step(script, script.loop_time, widths, heights, beams);
    brief_tracks_step(script, 0x7FFFFFFF, widths, heights, beams);
}

#else

uint16_t glyph_storage[SCREEN_GLYPH_PICTURES][83 * 9 * 10];

void run(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    for (int i = 0; i < SCREEN_GLYPH_PICTURES; ++i) {
        std::fill(std::begin(glyph_storage[i]), std::end(glyph_storage[i]), uint16_t(0x1111 * (i + 1)));
        screen_glyph_pictures[i] = glyph_storage[i];
    }
    const int index = data[0] & 1;
    const int32_t stride = 1 + ((data[0] >> 1) & 7);
    const std::vector<char> text(data + 1, data + size);
    const int32_t w = index == 0 ? 596 : 256, h = index == 0 ? 78 : 46;
    std::vector<uint16_t> buffer(size_t(w) * size_t(h));
    brief_pane pane{};
    pane.text = text.data();
    pane.length = text.size();
    pane.buffer = buffer.data();
    pane.width = w;
    pane.rows = h;
    pane.start_x = index == 0 ? 8 : 10;
    pane.start_y = index == 0 ? 11 : 4;
    pane.index = index;
    // Steps along the clock; waits for a marker's time are skipped. Ends when the pane finished
    // past step 50 (it stays so) or after a bounded number of steps.
    int32_t t = 0;
    for (int n = 0; n < 6000 && t < 12000; ++n) {
        brief_pane_step(pane, t);
        if (pane.state < 0 || pane.state > 4 || pane.pos > pane.length || pane.colour_set < 0 || pane.colour_set > 2)
            __builtin_trap();
        if (pane.state == 4 && t >= 50)
            break;
        t += (n % 3 == 2) ? stride : 0;
        if (pane.state == 2 && t < pane.marker_time)
            t = pane.marker_time;
    }
    for (const uint16_t*& p : screen_glyph_pictures)
        p = nullptr;
}

#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    run(data, size);
    return 0;
}
