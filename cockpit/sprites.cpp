#include "cockpit/sprites.h"

#include "cockpit/cockpit.h"
#include "pack/pack_format.h"
#include "shell/images.h"
#include "system/bytes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t RUN_SKIP = 0x0FFFu;
constexpr uint32_t RUN_SINGLE = 0x2000u;
constexpr uint32_t RUN_END_SPRITE = 0x4000u;
constexpr uint32_t RUN_END_ROW = 0x8000u;

// Copies one run of `bytes` pixel bytes to (row, byte column) of the surface, leaving out what
// lies outside it. Checked sprites lie inside; the test per run bounds a meter pair whose layouts
// differ and any sprite that reaches the blit unchecked.
inline void put_run(int64_t row, int64_t column_bytes, const uint8_t* src, uint32_t bytes, int64_t row_bytes)
{
    if (row < 0 || row >= COCKPIT_HEIGHT)
        return;
    int64_t from = column_bytes < 0 ? -column_bytes : 0;
    int64_t to = std::min<int64_t>(bytes, row_bytes - column_bytes);
    if (from >= to)
        return;
    std::memcpy(cockpit_surface + size_t(row) * cockpit_pitch + size_t(column_bytes + from), src + from,
                size_t(to - from));
}

// The one walk of the three blits. Reads `first`; with switch_rows above 0, after that many
// completed rows it goes on in `then` at the same word offset. Every read stays inside the
// sprite being read (a word or data past its size ends the walk) and every write inside the
// surface; the walk ends at the end word at the latest.
template <bool SkipEmpty>
void blit_walk(const uint8_t* first, uint32_t first_size, const uint8_t* then, uint32_t then_size,
               int32_t switch_rows)
{
    if (!cockpit_surface || !first || first_size < 4)
        return;
    uint32_t position = get_le32(first);
    if (position >> 29)  // a header longer than the position word: not a panel sprite
        return;
    const int64_t row_bytes = std::min<int64_t>(int64_t(COCKPIT_WIDTH) * 2, cockpit_pitch);
    int64_t row = position & 0xFFFF;
    const int64_t left = int64_t(position >> 16) * 2;
    const uint8_t* s = first;
    uint32_t size = first_size;
    uint64_t pos = 4;
    int64_t x = 0;
    for (;;) {
        if (pos + 4 > size)
            return;
        uint32_t w = get_le32(s + pos);
        pos += 4;
        if (SkipEmpty && w == RUN_END_ROW) {
            x = 0;
            ++row;
            continue;
        }
        x += w & RUN_SKIP;
        if (w & RUN_SINGLE) {
            const uint8_t pixel[2] = {uint8_t(w >> 16), uint8_t(w >> 24)};
            put_run(row, left + x, pixel, 2, row_bytes);
            x += 2;
        } else {
            uint32_t bytes = (w >> 16) * 4;
            if (pos + bytes > size)
                return;
            put_run(row, left + x, s + pos, bytes, row_bytes);
            pos += bytes;
            x += bytes;
        }
        if (!(w & RUN_END_ROW))
            continue;
        if (w & RUN_END_SPRITE)
            return;
        x = 0;
        ++row;
        if (switch_rows > 0 && --switch_rows == 0) {
            if (!then)
                return;
            s = then;
            size = then_size;
        }
    }
}

} // namespace

const char* span_sprite_check(const uint8_t* sprite, uint32_t size)
{
    if (!sprite || size < 8)
        return "is too short";
    if (get_le32(sprite) >> 29)
        return "has no screen position word";
    // The shell's sprite check bounds every run word and its data by the size, wants even skips
    // and an end word, and measures the runs.
    sprite_info info;
    if (!sprite_check(sprite, size, &info) || !info.absolute)
        return "has runs past its end, an odd skip or no end word";
    if (int64_t(info.column) + info.width > COCKPIT_WIDTH || int64_t(info.row) + info.rows > COCKPIT_HEIGHT)
        return "leaves the 640 x 480 screen";
    return nullptr;
}

bool span_sprite_same_layout(const uint8_t* a, uint32_t a_size, const uint8_t* b, uint32_t b_size)
{
    if (!a || !b || a_size != b_size || a_size < 4 || get_le32(a) != get_le32(b))
        return false;
    uint64_t pos = 4;
    for (;;) {
        if (pos + 4 > a_size)
            return false;
        uint32_t wa = get_le32(a + pos), wb = get_le32(b + pos);
        pos += 4;
        // A single pixel's colour may differ; everything else of the word must match.
        uint32_t mask = (wa & RUN_SINGLE) ? 0xFFFFu : 0xFFFFFFFFu;
        if ((wa & mask) != (wb & mask))
            return false;
        if (!(wa & RUN_SINGLE))
            pos += uint64_t(wa >> 16) * 4;
        if ((wa & (RUN_END_ROW | RUN_END_SPRITE)) == (RUN_END_ROW | RUN_END_SPRITE))
            return pos <= a_size;
    }
}

void span_sprite_blit(const uint8_t* sprite, uint32_t size) { blit_walk<false>(sprite, size, nullptr, 0, 0); }

void span_sprite_blit_skip_empty(const uint8_t* sprite, uint32_t size)
{
    blit_walk<true>(sprite, size, nullptr, 0, 0);
}

void span_sprite_blit_split(const uint8_t* full, uint32_t full_size, const uint8_t* back, uint32_t back_size,
                            int32_t rows)
{
    // Negative rows (a speed above the class maximum) draw the full meter, as rows 0 does.
    if (rows <= 0)
        blit_walk<false>(full, full_size, nullptr, 0, 0);
    else
        blit_walk<false>(back, back_size, full, full_size, rows);
}

namespace {

const panel_image* loaded(int32_t image)
{
    if (image < 0 || image >= panel_image_count || !panel_images[image].buffer)
        return nullptr;
    return &panel_images[image];
}

} // namespace

void panel_blit(int32_t image)
{
    if (const panel_image* p = loaded(image))
        span_sprite_blit(p->buffer, p->size);
}

void panel_blit_split(int32_t full, int32_t back, int32_t rows)
{
    const panel_image* f = loaded(full);
    const panel_image* b = loaded(back);
    if (!f || !b)
        return;
    span_sprite_blit_split(f->buffer, f->size, b->buffer, b->size, rows);
}
