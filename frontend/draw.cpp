#include "frontend/draw.h"

#include "platform/clock.h"
#include "shell/images.h"
#include "system/bytes.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

fe_surface fe_target{nullptr, 1280, 640, 480};
anim_timer anim_timers[ANIM_TIMER_MAX];
int anim_timer_count = 0;
const uint16_t* screen_glyph_pictures[SCREEN_GLYPH_PICTURES] = {};
uint8_t fade_table[10][32];
uint8_t cross_fade_weights[10][64];

// Where a pointer lies on fe_target: its row and column (pixels; rows above the surface are
// negative). False without a surface. Shared with the menu fonts (menu_font.cpp).
bool fe_target_position(const uint8_t* p, int32_t* x, int32_t* y);
// The columns of a fe_target row (its width, never more than its pitch holds).
int32_t fe_target_columns();

namespace {

// A surface's pixels (and the pictures copied onto it) are the host's 16-bit words; a sprite's
// header and run words are little-endian file words (system/bytes.h).
inline uint16_t pixel_get(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void pixel_put(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
// Two pixels at once: the same colour pair as the host's 32-bit word.
inline void pixel_pair_put(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Checks an ".lcc" sprite. An ".lcb" sprite (header bit 31 clear) is refused: these routines read
// the header as ".lcc" only.
bool lcc_check(const fe_sprite& s, sprite_info* info)
{
    if (!s.data || s.size < 8 || !(get_le32(s.data) & SPRITE_LCC))
        return false;
    return sprite_check(s.data, s.size, info) && !info->absolute;
}

// Walks the runs of a checked ".lcc" sprite: run(row, column, pixels, count) with the row from
// the sprite's first row and the column in pixels from the row's start; run returns false to
// stop. Every word and its data stay inside the sprite's size.
template <typename F>
void lcc_walk(const fe_sprite& s, F&& run)
{
    uint32_t pos = 8;
    uint64_t x = 0;
    int64_t row = 0;
    while (s.size - pos >= 4) {
        uint32_t w = get_le32(s.data + pos);
        const uint8_t* px = s.data + pos + 2;  // a single pixel: the upper half of the word
        pos += 4;
        x += w & SPRITE_SKIP_MASK;
        uint32_t bytes = 2;
        if (!(w & SPRITE_SINGLE)) {
            bytes = (w >> 16) * 4;
            if (bytes > s.size - pos)
                return;
            px = s.data + pos;
            pos += bytes;
        }
        if (!run(row, int64_t(x / 2), px, int64_t(bytes / 2)))
            return;
        x += bytes;
        if (w & SPRITE_END_ROW) {
            if (w & SPRITE_END_IMAGE)
                return;
            ++row;
            x = 0;
        }
    }
}

// Screen glyph font: the characters in picture order, and their widths.
constexpr char screen_glyph_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ,:.;/\\-+()!#%&_=?<>abcdefghijklmnopqrstuvwxyz''1234567890";
constexpr int SCREEN_GLYPHS = 83;
static_assert(sizeof(screen_glyph_chars) == SCREEN_GLYPHS + 1);
constexpr uint8_t screen_glyph_widths[SCREEN_GLYPHS] = {
    7, 5, 5, 5, 5, 4, 6, 5, 1, 4, 5, 4, 7, 5, 6, 5, 6, 5, 5, 5, 5, 7, 9, 5, 5, 5,  // capitals
    1, 1, 1, 1, 3, 3, 2, 5, 2, 2, 1, 6, 9, 5, 6, 5, 5, 5, 5,                    // , to >
    5, 5, 5, 5, 5, 2, 5, 5, 1, 2, 4, 1, 7, 5, 5, 5, 5, 3, 5, 2, 5, 6, 9, 5, 5, 4,  // lower case
    3, 1,                                                                     // the apostrophes
    4, 5, 5, 5, 5, 5, 5, 5, 5, 5};                                            // 1-9, 0
constexpr int SCREEN_GLYPH_W = 9;
constexpr int SCREEN_GLYPH_H = 10;

struct glyph_lookup {
    int16_t index[256];
};
// The glyph of each character; a character listed twice takes its later position.
constexpr glyph_lookup make_glyph_lookup()
{
    glyph_lookup t{};
    for (int i = 0; i < 256; ++i)
        t.index[i] = -1;
    for (int g = 0; g < SCREEN_GLYPHS; ++g)
        t.index[uint8_t(screen_glyph_chars[g])] = int16_t(g);
    return t;
}
constexpr glyph_lookup screen_glyph_lookup = make_glyph_lookup();

// Levels below 0 count as 0 (added: the tables have no other rows).
inline int fade_level(int level) { return std::clamp(level, 0, 9); }

inline uint16_t fade_display(uint16_t c, const uint8_t* f)
{
    if (display_is_565)
        return uint16_t(f[c >> 11] << 11 | f[(c >> 6) & 31] << 6 | f[c & 31]);
    return uint16_t(f[(c >> 10) & 31] << 10 | f[(c >> 5) & 31] << 5 | f[c & 31]);
}

inline uint16_t fade_565_to_display(uint16_t c, const uint8_t* f)
{
    uint32_t r = f[c >> 11], g = f[(c >> 6) & 31], b = f[c & 31];
    return uint16_t(display_is_565 ? (r << 11 | g << 6 | b) : (r << 10 | g << 5 | b));
}

inline uint16_t brightened(uint16_t c) { return uint16_t(c + (display_is_565 ? 0x0881 : 0x0441)); }

} // namespace

bool fe_target_position(const uint8_t* p, int32_t* x, int32_t* y)
{
    if (!fe_target.pixels || !p || fe_target.pitch < 2)
        return false;
    int64_t off = int64_t(uintptr_t(p) - uintptr_t(fe_target.pixels));
    int64_t pitch = fe_target.pitch;
    int64_t row = off / pitch, rem = off % pitch;
    if (rem < 0) {
        rem += pitch;
        --row;
    }
    // Far rows are all off the surface; held where the callers' sums cannot overflow.
    *y = int32_t(std::clamp<int64_t>(row, -(int64_t(1) << 30), int64_t(1) << 30));
    *x = int32_t(rem / 2);
    return true;
}

int32_t fe_target_columns() { return std::max(0, std::min<int32_t>(fe_target.width, int32_t(fe_target.pitch / 2))); }

// The sprite is checked and the drawing clipped to fe_target (added: drawn unchecked at its header
// position, a damaged or misplaced sprite would write anywhere).
void lcc_sprite_draw(const fe_sprite& sprite, uint8_t* dst)
{
    int32_t x, y;
    if (!sprite.data || sprite.size < 8 || !(get_le32(sprite.data) & SPRITE_LCC) || !fe_target_position(dst, &x, &y))
        return;
    sprite_draw(fe_target.pixels, fe_target.pitch, fe_target_columns(), fe_target.height, x, y, sprite.data,
                sprite.size);
}

bool lcc_sprite_bounds(const fe_sprite& sprite, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1)
{
    sprite_info info;
    if (!lcc_check(sprite, &info))
        return false;
    int64_t left = INT64_MAX, right = INT64_MIN, top = INT64_MAX, bottom = INT64_MIN;
    lcc_walk(sprite, [&](int64_t row, int64_t column, const uint8_t*, int64_t count) {
        if (count > 0) {
            left = std::min(left, column);
            right = std::max(right, column + count);
            top = std::min(top, row);
            bottom = std::max(bottom, row + 1);
        }
        return true;
    });
    if (left > right)
        return false;
    *x0 = int32_t(std::clamp<int64_t>(left, 0, 1 << 20));
    *x1 = int32_t(std::clamp<int64_t>(right, 0, 1 << 20));
    *y0 = int32_t(std::clamp<int64_t>(info.row + top, 0, 1 << 20));
    *y1 = int32_t(std::clamp<int64_t>(info.row + bottom, 0, 1 << 20));
    return true;
}

bool lcc_sprite_hit(const fe_sprite& sprite, int32_t x, int32_t y)
{
    sprite_info info;
    if (!lcc_check(sprite, &info) || x < 0 || int64_t(y) < info.row)
        return false;
    const int64_t want = int64_t(y) - info.row;
    bool hit = false;
    lcc_walk(sprite, [&](int64_t row, int64_t column, const uint8_t*, int64_t count) {
        if (row > want)
            return false;
        if (row == want && x >= column && x < column + count)
            hit = true;
        return !hit;
    });
    return hit;
}

void rect_copy(uint8_t* destination, const uint8_t* source, uint32_t source_pitch, uint32_t destination_pitch,
               int32_t width, int32_t rows)
{
    if (!destination || !source || width <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r)
        std::memcpy(destination + size_t(r) * destination_pitch, source + size_t(r) * source_pitch, size_t(width) * 2);
}

namespace {

// The box clipped to a surface of fe_target's geometry: columns [x0, x1), rows [y0, y1).
struct box_clip {
    int64_t x0, x1, y0, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};
box_clip clip_box(const cursor_box& box)
{
    box_clip c;
    c.x0 = std::max<int64_t>(box.x, 0);
    c.y0 = std::max<int64_t>(box.y, 0);
    c.x1 = std::min<int64_t>(int64_t(box.x) + box.width, fe_target_columns());
    c.y1 = std::min<int64_t>(int64_t(box.y) + box.height, fe_target.height);
    return c;
}

} // namespace

// The save-under block and the sprite are clipped to the surface as well as to the box (added:
// a box reaching past the surface's edge reads and writes nothing outside it).
void cursor_draw(cursor_box& box, uint8_t* surface, bool save, bool draw)
{
    if (!surface || box.width <= 0 || box.height <= 0)
        return;
    const box_clip c = clip_box(box);
    if (c.empty())
        return;
    const uint32_t pitch = fe_target.pitch;
    if (save && box.save) {
        for (int64_t y = c.y0; y < c.y1; ++y)
            std::memcpy(box.save + size_t(y - box.y) * size_t(box.width) + size_t(c.x0 - box.x),
                        surface + size_t(y) * pitch + size_t(c.x0) * 2, size_t(c.x1 - c.x0) * 2);
    }
    sprite_info info;
    if (!draw || !box.sprite || !lcc_check(*box.sprite, &info))
        return;
    const int64_t top = int64_t(box.y) + info.row;
    lcc_walk(*box.sprite, [&](int64_t row, int64_t column, const uint8_t* px, int64_t count) {
        const int64_t y = top + row;
        if (y >= c.y1)
            return false;
        if (y < c.y0)
            return true;
        const int64_t from = int64_t(box.x) + column;
        const int64_t a = std::max<int64_t>(c.x0 - from, 0);
        const int64_t b = std::min<int64_t>(c.x1 - from, count);
        if (a < b)
            std::memcpy(surface + size_t(y) * pitch + size_t(from + a) * 2, px + a * 2, size_t(b - a) * 2);
        return true;
    });
}

void cursor_restore(const cursor_box& box, uint8_t* surface)
{
    if (!surface || !box.save || box.width <= 0 || box.height <= 0)
        return;
    const box_clip c = clip_box(box);
    for (int64_t y = c.y0; y < c.y1 && c.x0 < c.x1; ++y)
        std::memcpy(surface + size_t(y) * fe_target.pitch + size_t(c.x0) * 2,
                    box.save + size_t(y - box.y) * size_t(box.width) + size_t(c.x0 - box.x), size_t(c.x1 - c.x0) * 2);
}

// Half size about dst: the header row and the skips are halved with the rest, so the drawing is
// the full-size one scaled down. Clipped to fe_target (added).
void sprite_draw_half(const fe_sprite& sprite, uint8_t* dst)
{
    sprite_info info;
    int32_t x, y;
    if (!lcc_check(sprite, &info) || !fe_target_position(dst, &x, &y))
        return;
    const int64_t top = int64_t(y) + info.row / 2;
    const int64_t columns = fe_target_columns();
    lcc_walk(sprite, [&](int64_t row, int64_t column, const uint8_t* px, int64_t count) {
        if (row & 1)
            return true;
        const int64_t ty = top + row / 2;
        if (ty >= fe_target.height)
            return false;
        if (ty < 0)
            return true;
        uint8_t* out = fe_target.pixels + size_t(ty) * fe_target.pitch;
        const int64_t from = int64_t(x) + column / 2;
        for (int64_t k = 0; k < count; k += 2) {
            const int64_t tx = from + k / 2;
            if (tx >= 0 && tx < columns)
                std::memcpy(out + size_t(tx) * 2, px + k * 2, 2);
        }
        return true;
    });
}

void rect_fill(uint8_t* dst, uint32_t pitch, int32_t width, int32_t height, uint32_t colour_pair)
{
    if (!dst || width <= 0)
        return;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* p = dst + size_t(r) * pitch;
        for (int32_t i = 0; i < width / 2; ++i)
            pixel_pair_put(p + size_t(i) * 4, colour_pair);
        if (width & 1)
            pixel_put(p + size_t(width / 2) * 4, uint16_t(colour_pair));
    }
}

void buffer_clear(uint16_t* buffer, uint32_t pixels)
{
    if (buffer)
        std::memset(buffer, 0, size_t(pixels) * 2);
}

void anim_timers_reset()
{
    for (anim_timer& t : anim_timers)
        t = anim_timer{};
    anim_timer_count = 0;
}

int anim_timer_add(uint32_t period_ms, int32_t modulo)
{
    if (period_ms == 0 || anim_timer_count >= ANIM_TIMER_MAX || anim_timer_count < 0)
        return -1;
    anim_timers[anim_timer_count] = anim_timer{0, 0, period_ms, 0, 0, modulo};
    return anim_timer_count++;
}

void anim_timers_update()
{
    const uint32_t now = plat_ticks_ms();
    for (int i = 0; i < anim_timer_count && i < ANIM_TIMER_MAX; ++i) {
        anim_timer& t = anim_timers[i];
        t.last = now;
        if (t.base == 0)
            t.base = now;
        if (t.period == 0)
            continue;
        const uint32_t elapsed = now - t.base;
        const uint32_t steps = elapsed / t.period;
        t.base = now - elapsed % t.period;
        t.steps = int32_t(steps);
        // A negative modulo is taken as none (added); without one the counter wraps at 32 bits.
        int64_t sum = int64_t(t.counter) + steps;
        if (t.modulo > 0 && sum >= t.modulo)
            sum %= t.modulo;
        t.counter = int32_t(uint32_t(uint64_t(sum)));
    }
}

// The cell is clipped at negative positions and at the row's end (pitch), or to fe_target's width
// and height when drawn into fe_target's pixels (added: a long number must not run into the next
// row or off the picture). Colours and sets outside their ranges count as not loaded.
int32_t screen_glyph_draw(char c, uint8_t* buffer, int32_t x, int32_t y, int colour, uint32_t pitch, int colour_set)
{
    if (c == ' ')
        return 3;
    const int g = screen_glyph_lookup.index[uint8_t(c)];
    if (g < 0)
        return 0;
    const int32_t advance = screen_glyph_widths[g] + 1;
    if (colour < 0 || colour > 4 || colour_set < 0 || colour_set > 2 || !buffer)
        return advance;
    const uint16_t* picture = screen_glyph_pictures[5 * colour_set + colour];
    if (!picture)
        return advance;
    const uint16_t* cell = picture + size_t(g) * SCREEN_GLYPH_W * SCREEN_GLYPH_H;
    const bool on_target = buffer == fe_target.pixels && pitch == fe_target.pitch;
    const int64_t columns = on_target ? fe_target_columns() : pitch / 2;
    const int64_t rows = on_target ? int64_t(fe_target.height) : INT64_MAX;
    for (int r = 0; r < SCREEN_GLYPH_H; ++r) {
        const int64_t ty = int64_t(y) + r;
        if (ty < 0 || ty >= rows)
            continue;
        for (int i = 0; i < SCREEN_GLYPH_W; ++i) {
            const int64_t tx = int64_t(x) + i;
            if (tx >= 0 && tx < columns)
                pixel_put(buffer + size_t(ty) * pitch + size_t(tx) * 2, cell[r * SCREEN_GLYPH_W + i]);
        }
    }
    return advance;
}

void fade_tables_build()
{
    for (int level = 0; level < 10; ++level)
        for (int v = 0; v < 32; ++v)
            fade_table[level][v] = uint8_t((v * level) / 10);
    for (int k = 0; k < 5; ++k)
        for (int v = 0; v < 64; ++v)
            cross_fade_weights[k][v] = uint8_t(0.5 + k * v * 0.1111);
    for (int k = 5; k < 10; ++k)
        for (int v = 0; v < 64; ++v)
            cross_fade_weights[k][v] = uint8_t(v - cross_fade_weights[9 - k][v]);
}

void rect_put(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows)
{
    if (!source || !destination || width <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r)
        std::memcpy(destination + size_t(r) * fe_target.pitch, source + size_t(r) * size_t(width), size_t(width) * 2);
}

// Level 10 and above copy unfaded, below 0 count as 0 (added: the table has levels 0-9 only).
void rect_put_faded(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows, int level)
{
    if (!source || !destination || width <= 0)
        return;
    if (level >= 10)
        return rect_put(source, destination, width, rows);
    const uint8_t* f = fade_table[fade_level(level)];
    for (int32_t r = 0; r < rows; ++r) {
        const uint16_t* s = source + size_t(r) * size_t(width);
        uint8_t* d = destination + size_t(r) * fe_target.pitch;
        for (int32_t i = 0; i < width; ++i)
            pixel_put(d + size_t(i) * 2, fade_display(s[i], f));
    }
}

void text_panel_put(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows)
{
    if (!source || !destination || width <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r) {
        const uint16_t* s = source + size_t(r) * size_t(width);
        uint8_t* d = destination + size_t(r) * fe_target.pitch;
        if (display_is_565) {
            std::memcpy(d, s, size_t(width) * 2);
            continue;
        }
        for (int32_t i = 0; i < width; ++i)
            pixel_put(d + size_t(i) * 2, pixel_565_to_555(s[i]));
    }
}

// Level 10 and above copy unfaded, below 0 count as 0 (added).
void text_panel_put_faded(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows, int level)
{
    if (!source || !destination || width <= 0)
        return;
    if (level >= 10)
        return text_panel_put(source, destination, width, rows);
    const uint8_t* f = fade_table[fade_level(level)];
    for (int32_t r = 0; r < rows; ++r) {
        const uint16_t* s = source + size_t(r) * size_t(width);
        uint8_t* d = destination + size_t(r) * fe_target.pitch;
        for (int32_t i = 0; i < width; ++i)
            pixel_put(d + size_t(i) * 2, fade_565_to_display(s[i], f));
    }
}

// A level below 0 counts as 0 (added; above 9 counts as 9).
void picture_cross_fade(const uint8_t* first, uint32_t first_pitch, const uint8_t* second, uint32_t second_pitch,
                        int32_t width, int32_t rows, uint8_t* destination, int level)
{
    if (!first || !second || !destination || width <= 0)
        return;
    level = fade_level(level);
    const uint8_t* wa = cross_fade_weights[level];
    const uint8_t* wb = cross_fade_weights[9 - level];
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* a = first + size_t(r) * first_pitch;
        const uint8_t* b = second + size_t(r) * second_pitch;
        uint8_t* d = destination + size_t(r) * fe_target.pitch;
        for (int32_t i = 0; i < width; ++i) {
            const uint32_t p = pixel_get(a + size_t(i) * 2), q = pixel_get(b + size_t(i) * 2);
            uint32_t out;
            if (display_is_565)
                out = uint32_t(wa[p >> 11] + wb[q >> 11]) << 11 | uint32_t(wa[(p >> 5) & 63] + wb[(q >> 5) & 63]) << 5 |
                      uint32_t(wa[p & 31] + wb[q & 31]);
            else
                out = uint32_t(wa[(p >> 10) & 31] + wb[(q >> 10) & 31]) << 10 |
                      uint32_t(wa[(p >> 5) & 31] + wb[(q >> 5) & 31]) << 5 | uint32_t(wa[p & 31] + wb[q & 31]);
            pixel_put(d + size_t(i) * 2, uint16_t(out));
        }
    }
}

void column_brighten(uint8_t* destination, const uint8_t* source, int32_t rows)
{
    if (!destination || !source)
        return;
    for (int32_t r = 0; r < rows; ++r)
        for (int i = 0; i < 2; ++i)
            pixel_put(destination + size_t(r) * fe_target.pitch + size_t(i) * 2,
                  brightened(pixel_get(source + size_t(r) * 1280 + size_t(i) * 2)));
}

void row_brighten(uint8_t* destination, const uint8_t* source, int32_t pixels)
{
    if (!destination || !source)
        return;
    for (int32_t i = 0; i < pixels; ++i)
        pixel_put(destination + size_t(i) * 2, brightened(pixel_get(source + size_t(i) * 2)));
}
