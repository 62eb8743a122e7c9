// 16-bit pixel formats: RGB565, or RGB555 when the display needs it.
#pragma once
#include <cstddef>
#include <cstdint>

// Set when the display takes RGB565 pixels; clear for RGB555.
extern bool display_is_565;

// Two pixels in one 32-bit word.
inline uint32_t pixel_pair_565_to_555(uint32_t w) { return ((w & 0xFFC0FFC0u) >> 1) | (w & 0x001F001Fu); }
inline uint32_t pixel_pair_555_to_565(uint32_t w) { return (w & 0x001F001Fu) | ((w & 0x7FE07FE0u) << 1); }
inline uint16_t pixel_565_to_555(uint16_t c) { return uint16_t(pixel_pair_565_to_555(c)); }
inline uint16_t pixel_555_to_565(uint16_t c) { return uint16_t(pixel_pair_555_to_565(c)); }

// Converts `bytes` bytes of RGB565 pixels to RGB555 in place: every whole 32-bit word, then a
// last odd 16-bit pixel.
void pixels_565_to_555(void* pixels, size_t bytes);
