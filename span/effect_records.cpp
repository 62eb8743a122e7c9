// Storage of the frame's effect records and the run-mask checks.
#include "span/effect_records.h"

namespace md::span {

layer_record layer_records[LAYER_RECORD_CAPACITY];
uint32_t layer_keys[LAYER_RECORD_CAPACITY];
uint32_t layer_key_total;
beam_layer beam_layers[BEAM_LAYER_CAPACITY];
int32_t beam_layer_total;
sprite_record sprite_records[SPRITE_RECORD_CAPACITY];
uint32_t sprite_record_total;
framed_sprite_record framed_sprites[FRAMED_SPRITE_CAPACITY];
uint32_t framed_sprite_total;

namespace {
// Builds the value low byte first from single bytes, so it may sit at an odd address.
uint32_t u16_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
} // namespace

bool run_mask_valid(const uint8_t* mask, size_t bytes)
{
    if (!mask || bytes < 2 * RUN_MASK_ROWS)
        return false;
    for (int r = 0; r < RUN_MASK_ROWS; ++r) {
        const size_t at = u16_at(mask + 2 * r);
        // Row 0 alone has the empty mark; in a later row 0xFFFF is an ordinary offset and must
        // pass the bounds checks.
        if (r == 0 && at == RUN_MASK_EMPTY_ROW)
            continue;
        if (at + 2 > bytes)
            return false;
        const size_t n = u16_at(mask + at);
        if (at + 2 + 2 * n > bytes)
            return false;
        uint32_t after = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t end = mask[at + 2 + 2 * i], start = mask[at + 3 + 2 * i];
            // Runs may touch but not overlap: pairs (20, 10) and (30, 20) pass, while a second
            // start of 19 fails.
            if (start >= end || end > 64 || start < after)
                return false;
            after = end;
        }
    }
    return true;
}

const uint8_t* run_mask_frame(const uint8_t* file, size_t bytes, uint32_t frame, uint32_t frames)
{
    if (!file || frame >= frames || 2 * size_t(frames) > bytes)
        return nullptr;
    const uint32_t at = u16_at(file + 2 * frame);
    // Keeps `bytes - at` from wrapping below. Row offsets count from the mask's own start, so
    // offset 200 in a 1000-byte file leaves 800 bytes.
    if (at == 0xFFFF || at >= bytes)
        return nullptr;
    return run_mask_valid(file + at, bytes - at) ? file + at : nullptr;
}

bool run_mask_file_valid(const uint8_t* file, size_t bytes, uint32_t frames)
{
    if (frames <= 1)
        return run_mask_valid(file, bytes);
    if (!file || 2 * size_t(frames) > bytes)
        return false;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t at = u16_at(file + 2 * f);
        // Tested here because run_mask_frame returns nullptr both for a frame without a mask and
        // for a bad one.
        if (at == 0xFFFF)
            continue;
        // run_mask_frame accepts an offset inside the table; with 8 frames, one below 16 fails
        // here.
        if (at < 2 * frames || !run_mask_frame(file, bytes, f, frames))
            return false;
    }
    return true;
}

} // namespace md::span
