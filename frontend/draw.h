// Drawing helpers of the menus and the front-end screens: span-coded sprites, block copies, the
// mouse cursor with its saved background, fills, animation timers, the screen glyph font, fades
// and cross-fades. All write 16-bit pixels of the current display format into a locked surface
// or a buffer; none locks anything.
#pragma once
#include "shell/fonts.h"

#include <cstdint>

// The surface the helpers draw into: the locked drawing surface of the frame (or a test buffer).
// Sprites and text are clipped to it.
using fe_surface = text_surface;
extern fe_surface fe_target;

// A sprite as loaded: its bytes (as read from the pack; checked on load) and size.
struct fe_sprite {
    uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Draws a span-coded ".lcc" sprite at its own position (header row, per-row skips) into `dst`,
// the first pixel of a surface of `fe_target`'s geometry; clipped to the surface and to the
// sprite's bytes. Nothing for an empty or malformed sprite.
void lcc_sprite_draw(const fe_sprite& sprite, uint8_t* dst);
// The box of the sprite's pixels where it draws itself: x0, y0 inclusive, x1, y1 exclusive. False
// for an empty or malformed sprite.
bool lcc_sprite_bounds(const fe_sprite& sprite, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1);
// Whether the sprite has a pixel at column x, absolute row y.
bool lcc_sprite_hit(const fe_sprite& sprite, int32_t x, int32_t y);

// Copies `rows` rows of `width` 16-bit pixels; pitches in bytes.
void rect_copy(uint8_t* destination, const uint8_t* source, uint32_t source_pitch, uint32_t destination_pitch,
               int32_t width, int32_t rows);

// The mouse cursor: a save-under block and the sprite drawn at (x, y) clipped to width x height.
struct cursor_box {
    uint16_t* save = nullptr;  // width x height pixels; nullptr: nothing saved (no restore)
    const fe_sprite* sprite = nullptr;
    int32_t x = 0, y = 0, width = 0, height = 0;
};
// With save: copies the block under the box into the save buffer; with draw: draws the sprite.
void cursor_draw(cursor_box& box, uint8_t* surface, bool save, bool draw);
// Puts the saved block back (nothing without a save buffer).
void cursor_restore(const cursor_box& box, uint8_t* surface);

// A sprite at half size at its own position, offset by dst (first pixel of the target).
void sprite_draw_half(const fe_sprite& sprite, uint8_t* dst);
// Fills width x height pixels with a 32-bit colour pair (an odd width writes the last pixel alone).
void rect_fill(uint8_t* dst, uint32_t pitch, int32_t width, int32_t height, uint32_t colour_pair);
// Sets `pixels` 16-bit pixels to 0.
void buffer_clear(uint16_t* buffer, uint32_t pixels);

// Frame-rate independent animation timers (clock: plat_ticks_ms).
constexpr int ANIM_TIMER_MAX = 8;
struct anim_timer {
    uint32_t last, base, period;
    int32_t counter, steps, modulo;
};
extern anim_timer anim_timers[ANIM_TIMER_MAX];
extern int anim_timer_count;
void anim_timers_reset();
// Index of the new timer, or -1 (period 0 or the table full).
int anim_timer_add(uint32_t period_ms, int32_t modulo);
void anim_timers_update();

// The screen glyph font (9 x 10 cells): pictures "brc%d.565" by colour set s (0-2) and colour c (0-4)
// as 5s + c; screens load them into screen_glyph_pictures (nullptr: not loaded).
constexpr int SCREEN_GLYPH_PICTURES = 15;
extern const uint16_t* screen_glyph_pictures[SCREEN_GLYPH_PICTURES];
// Draws a character at (x, y) of buffer (pitch bytes per row); returns its advance in pixels.
int32_t screen_glyph_draw(char c, uint8_t* buffer, int32_t x, int32_t y, int colour, uint32_t pitch, int colour_set);

// Fade table F[level][v] = v * level / 10 (levels 0-9) and cross-fade weights W[k][v].
extern uint8_t fade_table[10][32];
extern uint8_t cross_fade_weights[10][64];
// Fills both tables (idempotent; called at start-up before any screen draws).
void fade_tables_build();

// Packed blocks (pitch = width) onto the surface rows of fe_target.pitch.
void rect_put(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows);
void rect_put_faded(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows, int level);
void text_panel_put(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows);
void text_panel_put_faded(const uint16_t* source, uint8_t* destination, int32_t width, int32_t rows, int level);
// Cross-fade of two pictures into destination (rows of fe_target.pitch); level above 9 counts as 9.
void picture_cross_fade(const uint8_t* first, uint32_t first_pitch, const uint8_t* second, uint32_t second_pitch,
                        int32_t width, int32_t rows, uint8_t* destination, int level);
// Brightened copies from the panel picture: a 2-pixel column (source pitch 1,280 bytes) or a run.
void column_brighten(uint8_t* destination, const uint8_t* source, int32_t rows);
void row_brighten(uint8_t* destination, const uint8_t* source, int32_t pixels);
