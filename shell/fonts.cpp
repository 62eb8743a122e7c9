/*
 * Draws text by walking its codes with a pen measured in bytes, two per pixel. text_blit calls the
 * glyph routines directly and trusts the caller's bounds, while text_blit_clip tests each glyph
 * against the surface and falls back to drawing its runs pixel by pixel at the edges. The same run
 * data, converted once, also supplies the message boxes with their font.
 */
#include "shell/fonts.h"

#include "platform/dialog.h"
#include "system/pixel.h"

#include <array>
#include <cstring>
#include <vector>

uint32_t text_colour_pair(uint32_t colour_pair_565)
{
    return display_is_565 ? colour_pair_565 : pixel_pair_565_to_555(colour_pair_565);
}

void* text_blit(void* dst, const char* text, const glyph_routine* routines, const uint32_t* advances,
                int32_t line_height, uint32_t colour_pair, uint32_t space_advance, uint32_t pitch,
                uint32_t max_chars)
{
    auto* pos = static_cast<uint8_t*>(dst);
    if (!text)
        return pos;
    uint32_t pair = text_colour_pair(colour_pair);
    uint8_t* line = pos;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // The limit is tested before the character is read, so a text of exactly max_chars codes needs
    // no terminator. Newlines and tabs count towards it.
    for (uint32_t i = 0; i != max_chars && s[i]; ++i) {
        unsigned c = s[i];
        if (c == '\n') {
            // Signed 64-bit arithmetic on 64-bit targets lets a negative line_height move up;
            // mixing int32_t with uint32_t would wrap instead.
            line += ptrdiff_t(line_height) * ptrdiff_t(pitch);
            pos = line;
        } else if (c == '\t') {
            // The tab stop is absolute, so a pen already 120 bytes into the line moves back to 96.
            pos = line + TEXT_TAB_BYTES;
        } else if (c < unsigned(GLYPH_FIRST) || c > unsigned(GLYPH_LAST)) {
            pos += space_advance;
        } else {
            routines[c - GLYPH_FIRST](pos, pair, pitch);
            pos += advances[c - GLYPH_FIRST];
        }
    }
    return pos;
}

namespace {

// Draws the runs of a glyph at cell (x, y), leaving out the pixels outside the surface.
void draw_clipped(const text_surface& s, int64_t x, int64_t y, const glyph_shape& g, uint32_t pair)
{
    // Both halves of the pair hold the same colour, so the low one serves for single pixels.
    auto c = uint16_t(pair);
    for (uint16_t i = 0; i < g.count; ++i) {
        const glyph_run& r = g.runs[i];
        int64_t row = y + r.row;
        if (row < 0 || row >= s.height)
            continue;
        // A run at column 2 of length 5 in a cell at x = -4 spans -2 to 3 and is cut to pixels 0,
        // 1 and 2.
        int64_t from = x + r.col, to = from + r.len;
        if (from < 0)
            from = 0;
        if (to > s.width)
            to = s.width;
        uint8_t* p = s.pixels + size_t(row) * s.pitch + size_t(from) * 2;
        for (int64_t k = from; k < to; ++k, p += 2)
            std::memcpy(p, &c, 2);
    }
}

} // namespace

int64_t text_blit_clip(const text_surface& surface, int32_t x, int32_t y, const char* text, const font_tables& font,
                       int32_t line_height, uint32_t colour_pair, uint32_t space_advance, uint32_t max_chars,
                       int64_t* end_y)
{
    // The pen moves in bytes, as in text_blit; pixels are bytes / 2.
    int64_t line_x = int64_t(x) * 2, pen = line_x;
    // Held in 64 bits so that line heights added to a y near the int32_t limit do not overflow.
    int64_t top = y;
    if (text) {
        uint32_t pair = text_colour_pair(colour_pair);
        const auto* s = reinterpret_cast<const unsigned char*>(text);
        for (uint32_t i = 0; i != max_chars && s[i]; ++i) {
            unsigned c = s[i];
            if (c == '\n') {
                top += line_height;
                pen = line_x;
            } else if (c == '\t') {
                pen = line_x + TEXT_TAB_BYTES;
            } else if (c < unsigned(GLYPH_FIRST) || c > unsigned(GLYPH_LAST)) {
                pen += space_advance;
            } else {
                int k = int(c) - GLYPH_FIRST;
                const glyph_shape& g = font.shapes[k];
                // The shift rounds down, so an odd pen of -3 bytes gives pixel -2, where division
                // would give -1.
                int64_t gx = pen >> 1;
                if (g.count > 0 && gx + g.right > 0 && gx < surface.width && top + g.bottom > 0 && top < surface.height) {
                    // The glyph routines do not clip, so they are used only when the whole covered
                    // area fits. At gx = 636 with right = 6 on a 640-pixel surface, 642 is too far
                    // and draw_clipped takes over.
                    if (gx >= 0 && top >= 0 && gx + g.right <= surface.width && top + g.bottom <= surface.height)
                        font.routines[k](surface.pixels + size_t(top) * surface.pitch + size_t(gx) * 2, pair,
                                         surface.pitch);
                    else
                        draw_clipped(surface, gx, top, g, pair);
                }
                // The pen advances even for a glyph that was not drawn, so clipping changes
                // neither later positions nor the returned x.
                pen += font.advances[k];
            }
        }
    }
    // This is the top row of the last line, not the row below it.
    if (end_y)
        *end_y = top;
    return pen >> 1;
}

namespace {
static_assert(sizeof(glyph_run) == 3 && sizeof(plat_glyph_run) == 3);

// Hands out pointers into a static table, so the runs stay valid after the call. For a code
// outside the font it returns false and leaves the outputs untouched; advances are halved from
// bytes to pixels.
bool box_glyph(int code, const plat_glyph_run** runs, int* count, int* advance)
{
    if (code < GLYPH_FIRST || code > GLYPH_LAST)
        return false;
    // The runs converted once, for every code.
    static const auto table = [] {
        std::array<std::vector<plat_glyph_run>, GLYPHS_PER_FONT> t;
        for (int i = 0; i < GLYPHS_PER_FONT; ++i) {
            const glyph_shape& s = font_b.shapes[i];
            for (uint16_t k = 0; k < s.count; ++k)
                t[size_t(i)].push_back({s.runs[k].row, s.runs[k].col, s.runs[k].len});
        }
        return t;
    }();
    const auto& g = table[size_t(code - GLYPH_FIRST)];
    *runs = g.data();
    *count = int(g.size());
    *advance = int(font_b.advances[code - GLYPH_FIRST] / 2);
    return true;
}

const plat_box_font box_font{12, 4, box_glyph};
} // namespace

const plat_box_font* font_for_boxes() { return &box_font; }
