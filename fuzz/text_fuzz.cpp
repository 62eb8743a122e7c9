// Any bytes as text for the clipped text blitter and the outlined overlay text, with any
// position, font, line height, blank advance and limit.
#include "shell/fonts.h"
#include "shell/overlays.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    int16_t x, y;
    std::memcpy(&x, data, 2);
    std::memcpy(&y, data + 2, 2);
    static const font_tables* const fonts[] = {&font_a, &font_b, &hud_symbol_set1, &hud_symbol_set2,
                                               &hud_symbol_set3};
    const font_tables& font = *fonts[data[4] % 5];
    int32_t line_height = int8_t(data[5]);
    uint32_t space_advance = data[6];
    uint32_t max_chars = data[7] == 255 ? TEXT_NO_LIMIT : data[7];
    std::string text(reinterpret_cast<const char*>(data + 8), size - 8);

    static std::vector<uint16_t> screen(640 * 480);
    text_surface s{reinterpret_cast<uint8_t*>(screen.data()), 1280, 640, 480};
    text_blit_clip(s, x, y, text.c_str(), font, line_height, 0xFFFFFFFFu, space_advance, max_chars);
    // A surface with a wider pitch than its width.
    static std::vector<uint16_t> strip(100 * 20);
    text_surface t{reinterpret_cast<uint8_t*>(strip.data()), 200, 70, 20};
    text_blit_clip(t, x % 100, y % 20, text.c_str(), font, line_height, 0x12341234u, space_advance, max_chars);
    overlay_text_into(s, text.c_str(), x, y, data[5], data[6], data[7]);
    return 0;
}
