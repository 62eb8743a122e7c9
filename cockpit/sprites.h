// The cockpit's span-coded panel sprites (".lcb"): the load-time check and the three blits onto
// the cockpit's locked surface (cockpit_surface, cockpit_pitch).
//
// Layout (little-endian u32 words): a position word, row in bits 0-15 and column in bits 16-31
// (bits 29-31 clear), then run words row after row: bits 0-11 a skip in bytes from the row's
// left edge or the end of the previous run; bit 13 a single pixel held in bits 16-31, else bits
// 16-31 count the u32 pixel pairs that follow; bit 15 ends the row, bits 15 and 14 the sprite.
#pragma once
#include <cstdint>

// Checks a panel sprite of size bytes: an absolute position, every run word and its data inside
// the size, even skips, an end word, and every run inside the COCKPIT_WIDTH x COCKPIT_HEIGHT
// surface. nullptr when it is usable, else the reason it is refused.
const char* span_sprite_check(const uint8_t* sprite, uint32_t size);
// True when two checked sprites have the same run words (pixels aside) and the same size, as the
// split blit needs of a meter's full and back pictures.
bool span_sprite_same_layout(const uint8_t* a, uint32_t a_size, const uint8_t* b, uint32_t b_size);

// Draws the sprite at its position. A NULL sprite draws nothing.
void span_sprite_blit(const uint8_t* sprite, uint32_t size);
// The same, for the picture drawn every frame (the Border): an empty row word ends the row at once.
void span_sprite_blit_skip_empty(const uint8_t* sprite, uint32_t size);
// A meter: the first `rows` screen rows from back, the rest from full at the same word offset.
// rows 0 (or below) draws full only.
void span_sprite_blit_split(const uint8_t* full, uint32_t full_size, const uint8_t* back, uint32_t back_size,
                            int32_t rows);

// The same on panel pictures by index into panel_images (an index outside the loaded set, or a
// picture not loaded, draws nothing).
void panel_blit(int32_t image);
void panel_blit_split(int32_t full, int32_t back, int32_t rows);
