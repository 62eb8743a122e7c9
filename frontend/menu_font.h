// The menus' two bitmap fonts: 44 glyphs of 20 x 40 colour indices, nine colour banks per font,
// 32 glyph styles (row lists of "zs.dat" with a bank), the selected item's blink wave and the page
// transition styles; full and half size.
#pragma once
#include <cstdint>

constexpr int MENU_GLYPHS = 44;
constexpr int MENU_GLYPH_W = 20;
constexpr int MENU_GLYPH_H = 40;
constexpr uint32_t MENU_FONT_FILE_BYTES = MENU_GLYPHS * MENU_GLYPH_W * MENU_GLYPH_H;  // 35,200
constexpr uint32_t MENU_PALETTE_FILE_BYTES = 512;
constexpr int MENU_STYLES = 32;
constexpr int MENU_STYLE_WORDS = 64;
constexpr uint32_t MENU_STYLE_FILE_BYTES = MENU_STYLES * MENU_STYLE_WORDS * 2;  // 4,096
constexpr int MENU_BANKS = 9;

struct menu_font {
    uint16_t* glyphs = nullptr;       // 16-bit entries 2 b (byte offset in a bank) of the font file
    uint32_t glyph_bytes = 0;         // bytes of the font file
    uint16_t banks[MENU_BANKS][256];  // colours in the display's format
    uint8_t components[768];          // the palette's 5-bit r, g, b
    bool loaded = false;
};
extern menu_font menu_fonts[2];
// Row lists of the 32 styles (0xFFFF-terminated skips in bytes); validated at load.
extern uint16_t menu_style_rows[MENU_STYLES][MENU_STYLE_WORDS];
extern bool menu_styles_loaded;

extern const uint8_t menu_blink_wave[32];
extern const uint8_t menu_transition_styles[32];
// The bank of each style.
extern const uint8_t menu_style_bank[MENU_STYLES];

// While >= 0, every glyph is drawn in menu_transition_styles[menu_transition_step] (set by the frame
// driver while a page transition runs; -1 otherwise).
extern int menu_transition_style_step;

// Loads "charset.dat"/"charset.pal", "charset2.dat"/"charset2.pal" and "zs.dat" from the pack and
// builds the banks. 1, or 0 (nothing kept) when a file is missing or malformed; the failing file's
// name is in menu_font_failure().
int menu_fonts_load();
void menu_fonts_release();
const char* menu_font_failure();
// Validates and takes the bytes of one font (font 0 or 1) and its palette, or the row lists.
// False (nothing changed) when malformed. Used by the loader and the fuzz target.
bool menu_font_take(int font, const uint8_t* dat, uint32_t dat_bytes, const uint8_t* pal, uint32_t pal_bytes);
bool menu_styles_take(const uint8_t* zs, uint32_t bytes);

// The 565 palette's 5-bit components (768 bytes), and the nine banks from them for the display.
void palette_unpack_565(const uint16_t* words, uint8_t* components);
void menu_palette_build(uint16_t banks[MENU_BANKS][256], const uint8_t* components);
// Rebuilds both fonts' banks for the current display format (after a format change).
void menu_fonts_convert();

// Glyph number of a character (-1: none; '@' and any unmapped character).
int menu_glyph_index(char c);
// All draws go to dst (a pixel of fe_target) with fe_target.pitch rows and stay inside fe_target.
// Return dst + 20 pixels.
uint8_t* menu_glyph_draw(char c, uint8_t* dst, bool checkerboard, int style, int font);
// `checkerboard`: every other pixel, as a disabled item's text (the failure lines).
uint8_t* menu_glyph_draw_small(char c, uint8_t* dst, int style, int font, bool checkerboard = false);
// Font 1 (index 0), style 0; returns the address 20 pixels past the last glyph.
uint8_t* menu_text_draw(const char* text, uint8_t* dst, bool checkerboard);
// Font 2 (index 1); character k in the style of menu_blink_wave[(phase + k) & 31].
uint8_t* menu_text_draw_wave(const char* text, uint8_t* dst, int phase);
// Half size, 10 pixels per character; selector 0 font 1, 1 font 2. Returns the character count.
int menu_text_draw_small(const char* text, uint8_t* dst, int font_selector, bool checkerboard = false);
