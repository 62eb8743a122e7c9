/*
 * Builds the shading tables from small hand-made packs and compares the entries with values worked
 * out in the test. The parameterised tests run once for 565 and once for 555 pixels, and a helper
 * reduces entries of both formats to 5-bit values so that most expectations can be shared. The
 * fixture sets the pixel format and the armor colours, which have to be in place before the build
 * because the tables depend on them. A separate test covers the Glide path, which reads other
 * files and leaves the software tables alone.
 */
#include "tests/core/core_support.h"

#include "pack/pack.h"
#include "shell/video.h"
#include "system/pixel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Second index of the light tables: each channel has its own table.
constexpr int B = 0, G = 1, R = 2;

// Takes 5-bit channels. Green goes to bits 6-10, so the lowest bit of the six-bit 565 green field
// stays clear.
uint16_t rgb(int r, int g, int b) { return uint16_t(r << 11 | g << 6 | b); }

std::vector<pack_input_file> setup_files()
{
    // Nineteen colours that differ from each other, with each channel within 0 to 31. Entry 0 is
    // rgb(1, 31, 0), which the bracket colour check below relies on.
    std::vector<uint16_t> looked;
    for (int i = 0; i < 19; ++i)
        looked.push_back(rgb(i + 1, 31 - i, (i * 3) % 32));
    std::vector<uint8_t> lk;
    // Low byte first, the order in which the pack file holds the 16-bit colours.
    for (uint16_t v : looked)
        lk.push_back(uint8_t(v)), lk.push_back(uint8_t(v >> 8));
    std::vector<uint8_t> uv(4096, 0);
    const float first = 63.0f;
    std::memcpy(uv.data(), &first, 4);
    return {{"msw.dat", uv}, {"looked.565", lk}};
}

// The 5-bit value of an entry, whatever the display format.
int value(int block, int ch, int level, int v)
{
    const uint16_t e = light_tables[block][ch][level][v];
    if (ch == B)
        return e & 31;
    if (ch == G)
        return display_is_565 ? (e >> 6) & 31 : (e >> 5) & 31;
    return display_is_565 ? e >> 11 : (e >> 10) & 31;
}

struct ShadeTest : ::testing::TestWithParam<bool> {
    void SetUp() override
    {
        display_is_565 = GetParam();
        glide_active = false;
        // The thirteen colours not listed become zero. Colour 1 has each channel at 31, which
        // makes the truncation of the scaled water colours visible.
        const uint16_t armor[16] = {rgb(4, 8, 12), rgb(31, 31, 31), rgb(30, 20, 10)};
        std::memcpy(armor_colours, armor, sizeof armor);
    }
};

TEST_P(ShadeTest, LightBlocksHaveTheListedValues)
{
    // The pack has to stay open while the tables are built, so it is a local that closes when the
    // test ends.
    test_pack pack(setup_files());
    ASSERT_EQ(shade_tables_build(), 1);
    for (int v = 0; v < 32; ++v) {
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(value(0, ch, 16, v), v);          // identity
            EXPECT_EQ(value(0, ch, 31, v), 31);         // white
            EXPECT_EQ(value(8, ch, 16, v), v);          // block 8 level 16 as block 0
            for (int L = 0; L < 16; ++L)
                EXPECT_EQ(light_tables[8][ch][L][v], light_tables[0][ch][L][v]);
        }
        EXPECT_EQ(value(0, B, 0, v), 4); // the water colour
        EXPECT_EQ(value(0, G, 0, v), 2);
        EXPECT_EQ(value(0, R, 0, v), 1);
        // Block 1 has just the blue bit set, so level 16 passes blue through and blanks the other
        // two. At level 31 a blanked channel rises to 7v/31 + 8, rounded to nearest: v = 2 gives
        // 14/31 and stays at 8, v = 3 gives 21/31 and becomes 9.
        EXPECT_EQ(value(1, B, 16, v), v);
        EXPECT_EQ(value(1, G, 16, v), 0);
        EXPECT_EQ(value(1, R, 16, v), 0);
        // Block n at level 16 keeps the channels its bits name (bit 0 blue, 1 green, 2 red).
        for (int n = 1; n < 8; ++n)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(value(n, ch, 16, v), (n >> ch) & 1 ? v : 0) << n;
        // Gain-s channels reach 7v/31 + 8 at level 31.
        EXPECT_EQ(value(1, G, 31, v), (7 * v) / 31 + 8 + ((7 * v) % 31 * 2 >= 31 ? 1 : 0));
    }
    EXPECT_EQ(value(1, G, 15, 31), 8);
    // For block 0, halfway between 4 at level 0 and 1 at level 16 is 2.5, a tie, so the last bit
    // of the arithmetic decides between 2 and 3. A change of precision or of the order of
    // operations breaks this line or the next.
    EXPECT_EQ(value(0, B, 8, 1), 2); // 8 x 1.9375 x c falls just short of 0.5
    EXPECT_EQ(value(5, B, 8, 1), 3); // the single-precision term reaches it
    // Entries stay in their own bit field.
    for (int block = 0; block < 10; ++block)
        for (int L = 0; L < 32; ++L)
            for (int v = 0; v < 32; ++v) {
                // The three channel entries of a pixel are combined with OR, as the
                // light_level_colours check does, so a stray bit would change a neighbouring
                // channel. The 565 green mask leaves out bit 5.
                EXPECT_EQ(light_tables[block][B][L][v] & ~0x1Fu, 0u);
                EXPECT_EQ(light_tables[block][G][L][v] & ~(display_is_565 ? 0x7C0u : 0x3E0u), 0u);
                EXPECT_EQ(light_tables[block][R][L][v] & ~(display_is_565 ? 0xF800u : 0x7C00u), 0u);
            }
}

TEST_P(ShadeTest, InsetBlockAndBackground)
{
    test_pack pack(setup_files());
    ASSERT_EQ(shade_tables_build(), 1);
    // Both words hold red 5, green 11 and blue 9, packed for their format and repeated in the
    // upper half.
    EXPECT_EQ(inset_background_colour, display_is_565 ? 0x2AC92AC9u : 0x15691569u);
    for (int v = 0; v < 32; ++v) {
        EXPECT_EQ(value(9, B, 0, v), 9);
        EXPECT_EQ(value(9, G, 0, v), 11);
        EXPECT_EQ(value(9, R, 0, v), 5);
        for (int ch = 0; ch < 3; ++ch)
            for (int L = 16; L < 32; ++L)
                EXPECT_EQ(light_tables[9][ch][L][v], 0);
    }
    // Level 15 approaches 18v/31, 22v/31, 11v/31 (reached at level 16, which is black instead).
    EXPECT_EQ(value(9, B, 15, 31), 17);
    EXPECT_EQ(value(9, G, 15, 31), 21);
    EXPECT_EQ(value(9, R, 15, 0), 0);
}

TEST_P(ShadeTest, ColourTablesLevelColoursWaterAndBrackets)
{
    test_pack pack(setup_files());
    ASSERT_EQ(shade_tables_build(), 1);
    // After the shift by 5 below, 565 green is a six-bit number and 555 green a five-bit one.
    const int gbits = display_is_565 ? 0x3F : 0x1F;
    for (int t = 0; t < 24; ++t)
        for (int L = 0; L < 32; ++L)
            for (int v = 0; v < 32; ++v) {
                // Table t is light block t % 8 scaled to q quarters: t = 19 is block 3 at three
                // quarters. Scaling drops fractions, so blue 31 becomes 31 * 3 / 4 = 23.
                const int j = t % 8, q = t / 8 + 1;
                EXPECT_EQ(colour_light_tables[t][B][L][v], (light_tables[j][B][L][v] & 31) * q / 4);
                EXPECT_EQ(colour_light_tables[t][G][L][v], (((light_tables[j][G][L][v] >> 5) & gbits) * q / 4) << 5);
            }
    // Blocks 0, 8 and 16 keep one colour per row at levels 0 and 31.
    for (int t : {0, 8, 16})
        for (int ch = 0; ch < 3; ++ch)
            for (int v = 1; v < 32; ++v) {
                // These three are scaled copies of block 0, where level 0 is the water colour and
                // level 31 is white whatever v is.
                EXPECT_EQ(colour_light_tables[t][ch][0][v], colour_light_tables[t][ch][0][0]);
                EXPECT_EQ(colour_light_tables[t][ch][31][v], colour_light_tables[t][ch][31][0]);
            }
    // Level 16 passes the sample value 8 through unchanged, in each channel for blocks 0 and 7 and
    // in blue alone for block 1.
    const uint32_t grey8 = display_is_565 ? (8u << 11 | 8u << 6 | 8u) : (8u << 10 | 8u << 5 | 8u);
    EXPECT_EQ(light_level_colours[0][16], grey8 | grey8 << 16);
    EXPECT_EQ(light_level_colours[7][16], grey8 | grey8 << 16);
    EXPECT_EQ(light_level_colours[1][16], 0x00080008u); // blue 8 only
    EXPECT_EQ(light_level_colours[0][0] & 0xFFFF, light_tables[0][B][0][8] | light_tables[0][G][0][8] | light_tables[0][R][0][8]);

    const uint16_t c0 = rgb(4, 8, 12);
    const uint16_t d0 = display_is_565 ? c0 : pixel_565_to_555(c0);
    EXPECT_EQ(water_colour_table[0][0], uint32_t(d0) | uint32_t(d0) << 16);
    auto pack_rgb = [](int r, int g, int b) {
        const uint32_t p = display_is_565 ? uint32_t(r << 11 | g << 6 | b) : uint32_t(r << 10 | g << 5 | b);
        return p | p << 16;
    };
    EXPECT_EQ(water_colour_table[1][2], pack_rgb(30 / 4, 20 / 4, 10 / 4));
    EXPECT_EQ(water_colour_table[2][1], pack_rgb(15, 15, 15));
    EXPECT_EQ(water_colour_table[3][1], pack_rgb(23, 23, 23));
    const uint16_t b0 = rgb(1, 31, 0);
    // Blue stays in place while red and green move down one bit; the mask removes the blue bits
    // and the low green bit that the shift carries along.
    const uint16_t bd = display_is_565 ? b0 : uint16_t((b0 & 0x1F) | ((b0 >> 1) & 0x7FE0));
    EXPECT_EQ(bracket_colours[0], uint32_t(bd) | uint32_t(bd) << 16);
    EXPECT_EQ(terrain_tile_uv[0], 63.0f);
}

TEST_P(ShadeTest, MissingFileBuildsNothing)
{
    test_pack pack({{"msw.dat", filled(64, 0)}});
    // A byte pattern the build would overwrite, so the 0xABAB below shows that the failed build
    // left the entry alone.
    std::memset(light_tables, 0xAB, sizeof light_tables);
    EXPECT_EQ(shade_tables_build(), 0);
    EXPECT_EQ(light_tables[0][0][0][0], 0xABAB);
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, ShadeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "rgb565" : "rgb555"; });

TEST(ShadeGlide, ReadsGlideFilesAndBuildsTheConeFaces)
{
    glide_active = true;
    // Nineteen colours of four bytes, against two bytes each in looked.565. Setting the first byte
    // makes colour 0 equal to 0x11.
    std::vector<uint8_t> looked(19 * 4);
    looked[0] = 0x11;
    test_pack pack({{"mhw.dat", filled(4096, 0)}, {"looked.dat", looked}});
    std::memset(light_tables, 0xAB, sizeof light_tables);
    ASSERT_EQ(shade_tables_build(), 1);
    EXPECT_EQ(light_tables[0][0][0][0], 0xABAB); // software tables kept
    EXPECT_EQ(bracket_colours[0], 0x11u);
    // Indices are byte offsets in steps of 24. Face k joins end points 32 and 0 to ring vertices k
    // + 1 and k + 2; face 30 would need vertex 32 for the latter and wraps round to vertex 1.
    const uint16_t first[6] = {32 * 24, 2 * 24, 1 * 24, 0, 2 * 24, 1 * 24};
    const uint16_t last[6] = {32 * 24, 1 * 24, 31 * 24, 0, 1 * 24, 31 * 24};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(lamp_cone_face_index[0][k], first[k]);
        EXPECT_EQ(lamp_cone_face_index[30][k], last[k]);
    }
    // The flag is a global that later tests in the same process also see.
    glide_active = false;
}

} // namespace
