/*
 * Converts RGB565 buffers to RGB555 in place, two pixels per word, and holds the display format
 * flag.
 */
#include "system/pixel.h"

#include <cstring>

bool display_is_565 = true;

void pixels_565_to_555(void* pixels, size_t bytes)
{
    auto* p = static_cast<uint8_t*>(pixels);
    size_t words = bytes / 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        w = pixel_pair_565_to_555(w);
        std::memcpy(p + 4 * i, &w, 4);
    }
    // Six bytes make one word and leave this last pixel.
    if (bytes & 2) {
        uint16_t c;
        std::memcpy(&c, p + 4 * words, 2);
        c = pixel_565_to_555(c);
        std::memcpy(p + 4 * words, &c, 2);
    }
}
