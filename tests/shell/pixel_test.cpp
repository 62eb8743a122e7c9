/*
 * Checks 565/555 pixel conversion both ways, for packed pairs and for single pixels.
 */
#include "system/pixel.h"

#include <gtest/gtest.h>

namespace {

TEST(Pixel, ConvertsPairsBetween565And555)
{
    // 0xF800001F holds red in one half and blue in the other, so a bit leaking across shows.
    struct { uint32_t p565, p555; } cases[] = {
        {0xFFFFFFFFu, 0x7FFF7FFFu}, {0xF800001Fu, 0x7C00001Fu}, {0x07E00000u, 0x03E00000u}, {0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(pixel_pair_565_to_555(c.p565), c.p555) << std::hex << c.p565;
        // Back to 565 loses only the lowest green bit.
        EXPECT_EQ(pixel_pair_555_to_565(c.p555), c.p565 & 0xFFDFFFDFu) << std::hex << c.p555;
    }
    // Starts from 555, the narrower format, so the round trip must be exact.
    for (uint32_t v = 0; v < 0x8000u; ++v)
        ASSERT_EQ(pixel_565_to_555(pixel_555_to_565(uint16_t(v))), v) << v;
}

} // namespace
