// The built-in bitmap fonts and HUD symbol sets, and the text blitter that draws them into a
// 16-bit surface.
#pragma once
#include <cstdint>

// Draws one glyph with its cell's top-left pixel at `dst`: straight stores of the colour pair,
// rows `pitch` bytes apart; clear bits are left untouched.
using glyph_routine = void (*)(uint8_t* dst, uint32_t colour_pair, uint32_t pitch);

// Every table covers the codes "!" (0x21) to "~" (0x7E), indexed by code - 0x21.
constexpr int GLYPH_FIRST = 0x21;
constexpr int GLYPH_LAST = 0x7E;
constexpr int GLYPHS_PER_FONT = GLYPH_LAST - GLYPH_FIRST + 1;  // 94

// A horizontal run of set pixels inside a glyph cell.
struct glyph_run {
    uint8_t row, col, len;
};

// The pixels of a glyph as runs, and the cell area they cover: columns [0, right), rows [0, bottom).
struct glyph_shape {
    const glyph_run* runs;
    uint16_t count;
    uint8_t right, bottom;
};

// A font or a symbol set: routines and advances (bytes, 2 per pixel) for all 94 codes, and the
// shapes behind the routines. A symbol set has symbols for its first codes only; the other codes
// draw nothing and advance by 0.
struct font_tables {
    const glyph_routine* routines;
    const uint32_t* advances;
    const glyph_shape* shapes;
    int symbols;  // codes with a glyph, from "!"
};

// The 10-row font (capitals on rows 1-7, two descender rows) and the 12-row font.
extern const font_tables font_a;
extern const font_tables font_b;
// HUD symbols: 11, 7 and 4 symbols drawn as the one-character strings "!", "\"", "#", ...
extern const font_tables hud_symbol_set1;
extern const font_tables hud_symbol_set2;
extern const font_tables hud_symbol_set3;

// Tab stops: every tab goes to this many bytes from the line start.
constexpr uint32_t TEXT_TAB_BYTES = 96;
// max_chars that is never reached.
constexpr uint32_t TEXT_NO_LIMIT = 0xFFFFFFFFu;

// Draws text with the first cell's top-left pixel at dst and returns the position after the
// last character. "\n" goes down line_height rows to the line start, "\t" to the line start +
// 96 bytes, other codes below "!" and every code above "~" advance by space_advance, and "!"
// to "~" draw their glyph and advance. Stops at the terminating zero or after max_chars codes.
// NULL text draws nothing. colour_pair holds an RGB565 colour in both halves; it is converted
// for an RGB555 display. No clipping: the caller keeps the text inside the surface (text from
// outside goes through text_blit_clip).
void* text_blit(void* dst, const char* text, const glyph_routine* routines, const uint32_t* advances,
                int32_t line_height, uint32_t colour_pair, uint32_t space_advance, uint32_t pitch,
                uint32_t max_chars);

// A 16-bit surface for clipped drawing.
struct text_surface {
    uint8_t* pixels;
    uint32_t pitch;  // bytes per row
    int32_t width, height;
};

// text_blit with the first cell at pixel (x, y) of the surface, drawing only the pixels inside
// it; any text at any position is safe. Returns the pen's final x in pixels (and its row in
// *end_y when given).
int64_t text_blit_clip(const text_surface& surface, int32_t x, int32_t y, const char* text, const font_tables& font,
                       int32_t line_height, uint32_t colour_pair, uint32_t space_advance, uint32_t max_chars,
                       int64_t* end_y = nullptr);

// The colour pair text_blit draws with on the current display.
uint32_t text_colour_pair(uint32_t colour_pair_565);

struct plat_box_font;
// The 12-row font as message boxes draw it (installed with plat_dialog_set_font).
const plat_box_font* font_for_boxes();
