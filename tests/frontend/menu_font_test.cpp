// The menus' bitmap fonts: glyph mapping, row lists and colour banks, full, checkerboard, small,
// wave and transition drawing, clipping, format changes, and refusing damaged files.
#include "frontend/menu_font.h"

#include "frontend/draw.h"
#include "pack/pack.h"
#include "shell/images.h"
#include "shell/services.h"
#include "system/pixel.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Checks the menu fonts by building font, palette and row-list files in memory whose bytes encode
// their own position, so that a drawn pixel tells which row, column and bank it came from. The
// fixture hands these files to the take functions; a test then points fe_target at a guarded
// surface, draws, and compares pixels with the loaded colour banks or counts those that no longer
// hold the background. Fonts, row lists, the pixel format flag, the transition step and fe_target
// are globals, so the fixtures and the surface reset them when a test ends. The last tests damage
// one input at a time, passed directly or through a pack, and expect it to be refused with nothing
// half loaded.
constexpr uint16_t GUARD = 0xDEAD;
// Both fill values have bit 5 set, the lowest green bit in 565. palette_file() leaves that bit
// clear, so a colour taken straight from its palette can't be mistaken for an untouched pixel.
// Keep this in mind when changing either value or the palette.
constexpr uint16_t BACK = 0x1234;

// A W x H surface set as fe_target, with guard columns right of every row and 48 guard rows
// above and below (a glyph is 40 rows), all GUARD.
struct guarded_surface {
    static constexpr int32_t W = 80, H = 48, PAD_X = 8, PAD_Y = 48;
    // The guard columns are part of the pitch: a write up to 8 pixels past column 79 hits a guard,
    // while one further right lands in the next row.
    static constexpr int32_t PITCH_PX = W + PAD_X;
    std::vector<uint16_t> px = std::vector<uint16_t>(size_t(PITCH_PX) * (H + 2 * PAD_Y), GUARD);

    guarded_surface()
    {
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                at(x, y) = BACK;
        // The target starts 48 rows into the buffer, so negative rows down to -48 are still memory
        // of this vector and a bad draw there is seen instead of crashing.
        fe_target.pixels = pixel(0, 0);
        fe_target.pitch = PITCH_PX * 2;
        fe_target.width = W;
        fe_target.height = H;
    }
    // Clears the target so that it doesn't point into freed memory. As the constructor replaces
    // fe_target, only the newest of several surfaces in a test is drawn to with that surface's
    // bounds; finish with one before making the next.
    ~guarded_surface() { fe_target = fe_surface{}; }
    // Valid for y from -48 to 95. An x beyond 87 runs on into the next row: (100, 0) is the same
    // address as (12, 1), which is harmless where a test only compares returned pointers.
    uint16_t& at(int32_t x, int32_t y) { return px[size_t(y + PAD_Y) * PITCH_PX + size_t(x)]; }
    uint8_t* pixel(int32_t x, int32_t y) { return reinterpret_cast<uint8_t*>(&at(x, y)); }
    bool guards_intact()
    {
        for (int32_t y = -PAD_Y; y < H + PAD_Y; ++y)
            for (int32_t x = 0; x < PITCH_PX; ++x)
                if ((y < 0 || y >= H || x >= W) && px[size_t(y + PAD_Y) * PITCH_PX + size_t(x)] != GUARD)
                    return false;
        return true;
    }
    // Counts within columns x0 up to but not including x1, over the visible rows, so guard damage
    // is not counted here.
    int changed(int32_t x0 = 0, int32_t x1 = W)
    {
        int n = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = x0; x < x1; ++x)
                n += at(x, y) != BACK;
        return n;
    }
};

// Colour index of pixel (i, r) of glyph g: the last column holds the glyph number.
uint8_t glyph_byte(int g, int r, int i) { return uint8_t(i == 19 ? g : r * 6 + i % 6); }

bytes font_file(uint32_t size = MENU_FONT_FILE_BYTES)
{
    bytes b(size, 0);
    for (int g = 0; g < MENU_GLYPHS; ++g)
        for (int r = 0; r < MENU_GLYPH_H; ++r)
            for (int i = 0; i < MENU_GLYPH_W; ++i)
                if (size_t(g) * 800 + r * 20 + i < b.size())
                    b[size_t(g) * 800 + r * 20 + i] = glyph_byte(g, r, i);
    return b;
}

// Colour n: red n >> 3, green (n + 7 f) & 31 (upper five bits), blue n & 7.
bytes palette_file(int f, uint32_t size = MENU_PALETTE_FILE_BYTES)
{
    bytes b;
    for (int n = 0; n < 256; ++n) {
        // For example, index 9 of font 1 gives red 1, green 16 and blue 1. The green shift of 7
        // per font makes the two fonts' colours differ at the same index.
        uint16_t w = uint16_t((n >> 3) << 11 | ((n + 7 * f) & 31) << 6 | (n & 7));
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    // A smaller size truncates the 512 bytes, which is how the tests make a damaged palette.
    b.resize(size);
    return b;
}

using row_lists = std::vector<std::vector<uint16_t>>;

// Every style draws all 40 rows, except style 1 (every second row), 16 (five rows) and 30 (none).
row_lists default_lists()
{
    row_lists l(MENU_STYLES, std::vector<uint16_t>(40, 0));
    // An entry is the gap after a drawn row, counted as two bytes per glyph pixel. 0 goes on to
    // the next row; 40 skips 20 pixels, one whole row, so rows 0, 2, 4 up to 38 are drawn.
    l[1] = std::vector<uint16_t>(20, 40);
    l[16] = std::vector<uint16_t>(5, 0);
    l[30] = {};
    return l;
}

// The lists, each ended by 0xFFFF unless `unended` and padded with 0xAAAA.
bytes zs_file(const row_lists& lists, int unended = -1)
{
    bytes b;
    for (int s = 0; s < MENU_STYLES; ++s) {
        std::vector<uint16_t> w = lists[s];
        // The end mark has to go in before the padding. The padding value is not 0xFFFF, so a list
        // left unended is not ended by accident.
        if (s != unended)
            w.push_back(0xFFFF);
        w.resize(MENU_STYLE_WORDS, 0xAAAA);
        for (uint16_t v : w) {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
    }
    return b;
}

struct MenuFonts : ::testing::Test {
    bool saved_565 = display_is_565;
    void SetUp() override
    {
        // Set before the takes, so that the banks they fill hold 565 colours whatever the flag was
        // before.
        display_is_565 = true;
        const bytes dat = font_file();
        for (int f = 0; f < 2; ++f) {
            const bytes pal = palette_file(f);
            ASSERT_TRUE(menu_font_take(f, dat.data(), uint32_t(dat.size()), pal.data(), uint32_t(pal.size())));
        }
        const bytes zs = zs_file(default_lists());
        ASSERT_TRUE(menu_styles_take(zs.data(), uint32_t(zs.size())));
    }
    void TearDown() override
    {
        menu_fonts_release();
        menu_transition_style_step = -1;
        display_is_565 = saved_565;
        // Unhooks the converter that the format change test installs, so later image conversions
        // don't call into released fonts.
        shell_services.images_converted = nullptr;
    }
    // Reads the expected colour from the loaded banks, so the drawing tests check which bank and
    // index were picked; the arithmetic of the banks is checked by the palette test.
    static uint16_t colour(int font, int bank, uint8_t index) { return menu_fonts[font].banks[bank][index]; }
};

// The refused characters include the direct neighbours of the letter ranges ('@', '[', '`', '{')
// and '\xe9', which is negative where char is signed.
TEST(MenuGlyphIndex, BothCasesAndTheSigns)
{
    struct map_case {
        char c;
        int glyph;
    } cases[] = {
        {'a', 0},   {'A', 0},   {'q', 16},  {'Q', 16},  {'z', 25},  {'Z', 25},  {'0', 26},
        {'9', 35},  {'-', 36},  {'+', 37},  {'_', 38},  {':', 39},  {'.', 40},  {' ', 41},
        {'/', 42},  {'>', 43},  {'@', -1},  {'#', -1},  {'<', -1},  {'[', -1},  {'`', -1},
        {'{', -1},  {'\0', -1}, {'\xe9', -1},
    };
    for (const map_case& c : cases)
        EXPECT_EQ(menu_glyph_index(c.c), c.glyph) << int(uint8_t(c.c));
}

// Banks 1 and 4 add 1 and 7 to each component, banks 5 and 8 subtract 1 and 7, and the results
// stop at 0 and 31. From (0, 31, 15), bank 4 gives (7, 31, 22) and bank 8 gives (0, 24, 8).
TEST(MenuPalette, BanksAddAndSubtractWithinFiveBits)
{
    bool saved = display_is_565;
    // Index 0: (0, 31, 15); index 1: white (green's lowest bit dropped).
    uint16_t words[256] = {uint16_t(31 << 6 | 15), 0xFFFF};
    uint8_t comp[768];
    palette_unpack_565(words, comp);
    // Three components per index, so 3 and 4 are the red and green of index 1. Green is reduced to
    // five bits like the others.
    EXPECT_EQ(comp[3], 31);
    EXPECT_EQ(comp[4], 31);
    static uint16_t banks[MENU_BANKS][256];
    struct bank_case {
        bool is_565;
        int bank, index;
        uint16_t colour;
    } cases[] = {
        {true, 0, 0, 31 << 6 | 15},           {true, 1, 0, 1 << 11 | 31 << 6 | 16},
        {true, 4, 0, 7 << 11 | 31 << 6 | 22}, {true, 5, 0, 30 << 6 | 14},
        {true, 8, 0, 24 << 6 | 8},            {true, 4, 1, 0xFFDF},
        {false, 1, 0, 1 << 10 | 31 << 5 | 16}, {false, 8, 1, 24 << 10 | 24 << 5 | 24},
    };
    for (const bank_case& c : cases) {
        // The flag chooses how the components are packed, so it must be set before the build.
        display_is_565 = c.is_565;
        menu_palette_build(banks, comp);
        EXPECT_EQ(banks[c.bank][c.index], c.colour) << c.is_565 << " bank " << c.bank;
    }
    display_is_565 = saved;
}

TEST_F(MenuFonts, BothCasesDrawTheSameGlyph)
{
    guarded_surface s;
    menu_glyph_draw('q', s.pixel(0, 0), false, 0, 0);
    menu_glyph_draw('Q', s.pixel(20, 0), false, 0, 0);
    menu_glyph_draw('r', s.pixel(40, 0), false, 0, 0);
    bool same = true, other = false;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 20; ++x) {
            same = same && s.at(x, y) == s.at(20 + x, y);
            // In the test font 'q' and 'r' differ in the last column alone, which holds 16 or 17;
            // without that column this check would fail.
            other = other || s.at(x, y) != s.at(40 + x, y);
        }
    EXPECT_TRUE(same);
    EXPECT_TRUE(other);
}

TEST_F(MenuFonts, FullGlyphRowsFromTheRowList)
{
    guarded_surface s;
    EXPECT_EQ(menu_glyph_draw('b', s.pixel(3, 2), false, 0, 0), s.pixel(23, 2));
    for (int r : {0, 1, 39})
        for (int i : {0, 7, 19})
            EXPECT_EQ(s.at(3 + i, 2 + r), colour(0, 0, glyph_byte(1, r, i))) << r << "," << i;
    // Style 1: every second row, bank 0, twenty rows.
    guarded_surface t;
    menu_glyph_draw('c', t.pixel(0, 0), false, 1, 1);
    // Drawn rows are packed without gaps: surface row 3 shows glyph row 6.
    EXPECT_EQ(t.at(5, 3), colour(1, 0, glyph_byte(2, 6, 5)));
    EXPECT_EQ(t.changed(), 20 * 20);
    // Style 30's empty list draws nothing.
    guarded_surface u;
    menu_glyph_draw('c', u.pixel(0, 0), false, 30, 0);
    EXPECT_EQ(u.changed(), 0);
}

TEST_F(MenuFonts, UnmappedCharactersLeaveTheirCell)
{
    guarded_surface s;
    for (char c : {'@', '#', '\x01'})
        EXPECT_EQ(menu_glyph_draw(c, s.pixel(0, 0), false, 0, 0), s.pixel(20, 0));
    EXPECT_EQ(s.changed(), 0);
    // The text call returns a pointer one cell past the end of the text: three characters end at
    // 60, and a further 20 pixels make 80. The unmapped '@' still takes its cell.
    EXPECT_EQ(menu_text_draw("a@b", s.pixel(0, 0), false), s.pixel(80, 0));
    EXPECT_EQ(s.changed(0, 20), 800);
    EXPECT_EQ(s.changed(20, 40), 0);
    EXPECT_EQ(s.changed(40, 60), 800);
    EXPECT_EQ(s.at(40 + 19, 0), colour(0, 0, 1));  // glyph 1 in the third cell
}

TEST_F(MenuFonts, CheckerboardAlternatesPerDrawnRow)
{
    for (int style : {0, 1}) {
        guarded_surface s;
        menu_glyph_draw('d', s.pixel(0, 0), true, style, 0);
        const int rows = style == 0 ? 40 : 20;
        for (int k = 0; k < rows; ++k)
            for (int i = 0; i < 20; ++i) {
                const bool written = s.at(i, k) != BACK;
                // The pattern follows the drawn row k, not the glyph row. Style 1 draws only even
                // glyph rows, so a pattern based on those would give vertical stripes.
                EXPECT_EQ(written, ((i + k) & 1) == 0) << "style " << style << " row " << k << " pixel " << i;
            }
        EXPECT_EQ(s.changed(), rows * 10);
    }
}

TEST_F(MenuFonts, SmallIsHalfWideAndHalfHigh)
{
    guarded_surface s;
    // The returned pointer moves on by 20 pixels, as for a full glyph, although just 10 columns
    // are drawn.
    EXPECT_EQ(menu_glyph_draw_small('b', s.pixel(0, 0), 0, 0), s.pixel(20, 0));
    for (int j : {0, 1, 19})
        for (int i : {0, 3, 9})
            EXPECT_EQ(s.at(i, j), colour(0, 0, glyph_byte(1, 2 * j, 2 * i))) << i << "," << j;
    EXPECT_EQ(s.changed(), 10 * 20);
    // Style 1 lists every second row: the small glyph takes every fourth.
    guarded_surface t;
    menu_glyph_draw_small('b', t.pixel(0, 0), 1, 0);
    // Small row 3 is glyph row 3 * 4 = 12, and small column 2 is glyph column 4.
    EXPECT_EQ(t.at(2, 3), colour(0, 0, glyph_byte(1, 12, 4)));
    EXPECT_EQ(t.changed(), 10 * 10);
}

TEST_F(MenuFonts, SmallTextAdvancesTenPixels)
{
    guarded_surface s;
    // A space and '>' draw nothing but take their 10 pixels; selector 1 is the second font.
    EXPECT_EQ(menu_text_draw_small("ab >c", s.pixel(0, 0), 1), 5);
    // Two small glyphs of 10 x 20 pixels make 400. Space and '>' do have glyph numbers, 41 and 43,
    // yet the small text leaves their cells empty.
    EXPECT_EQ(s.changed(0, 20), 400);
    EXPECT_EQ(s.changed(20, 40), 0);
    EXPECT_EQ(s.changed(40, 50), 200);
    EXPECT_EQ(s.at(40, 0), colour(1, 0, glyph_byte(2, 0, 0)));
}

// The fonts have no brackets; at half size (an address typed with its port) they are drawn:
// each fills its cell in two colours (its box and its ink), and ']' is '[' mirrored.
TEST_F(MenuFonts, SmallBracketsAreDrawnMirrored)
{
    guarded_surface s;
    EXPECT_EQ(menu_text_draw_small("[]", s.pixel(0, 0), 0), 2);
    EXPECT_EQ(s.changed(0, 20), 400);
    std::set<uint16_t> colours;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 10; ++x) {
            colours.insert(s.at(x, y));
            EXPECT_EQ(s.at(x, y), s.at(19 - x, y)) << x << "," << y;
        }
    // With all 400 pixels changed, neither of the two colours can be the background.
    EXPECT_EQ(colours.size(), 2u);
}

TEST_F(MenuFonts, WaveTakesTheBlinkStylePerCharacter)
{
    guarded_surface s;
    // Phase 14: styles 2, 1, 17, 18 - banks 1, 0, 0, 5 of font 2.
    EXPECT_EQ(menu_text_draw_wave("aaaa", s.pixel(0, 0), 14), s.pixel(100, 0));
    // Style 1 (the second character) draws every second glyph row.
    const int banks[4] = {1, 0, 0, 5}, rows[4] = {2, 4, 2, 2};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(s.at(20 * k + 1, 2), colour(1, banks[k], glyph_byte(0, rows[k], 1))) << k;
}

TEST_F(MenuFonts, TransitionReplacesTheStyle)
{
    struct transition_case {
        int step;
        int rows, bank;
    } cases[] = {{0, 5, 0}, {16, 40, 4}, {15, 40, 8}, {14, 0, 0}, {-1, 40, 2}};
    for (const transition_case& c : cases) {
        guarded_surface s;
        // Steps 0 and 14 give five rows and none, the lengths of lists 16 and 30, although style 4
        // with 40 rows is asked for. At -1 the requested style applies again, in bank 2.
        menu_transition_style_step = c.step;
        menu_glyph_draw('a', s.pixel(0, 0), false, 4, 0);
        EXPECT_EQ(s.changed(), c.rows * 20) << c.step;
        // Without rows the corner pixel stays background, so there is no colour to compare.
        if (c.rows) {
            EXPECT_EQ(s.at(0, 0), colour(0, c.bank, glyph_byte(0, 0, 0))) << c.step;
        }
    }
}

TEST_F(MenuFonts, SameColoursOnScreenAfterAFormatChange)
{
    auto draw = [] {
        guarded_surface s;
        menu_glyph_draw('m', s.pixel(0, 0), false, 2, 1);
        menu_glyph_draw('m', s.pixel(20, 0), false, 4, 0);
        menu_glyph_draw('m', s.pixel(40, 0), false, 20, 1);
        menu_glyph_draw('m', s.pixel(60, 0), false, 26, 0);
        // Returns a copy of the pixels, as the surface itself is gone when the lambda ends.
        return std::vector<uint16_t>(s.px);
    };
    const std::vector<uint16_t> in_565 = draw();
    shell_services.images_converted = menu_fonts_convert;
    // The flag changes before the conversion, which then rebuilds for the new format through the
    // hook set above.
    display_is_565 = false;
    images_convert_all();
    const std::vector<uint16_t> in_555 = draw();
    ASSERT_EQ(in_565.size(), in_555.size());
    int differing = 0;
    for (size_t i = 0; i < in_565.size(); ++i) {
        if (in_565[i] == BACK || in_565[i] == GUARD)
            continue;
        EXPECT_EQ(in_555[i], pixel_565_to_555(in_565[i])) << i;
        // Some colours, such as black, are equal in both formats. Counting real differences makes
        // the test fail if nothing was drawn or converted.
        differing += in_555[i] != in_565[i];
    }
    EXPECT_GT(differing, 0);
}

TEST_F(MenuFonts, DrawsNearTheEdgeStayInside)
{
    struct position {
        // The positions cut the glyph at each side. From row -39 only its last row is visible, at
        // row 0, and (79, 47) leaves a single pixel.
        int32_t x, y;
    } cases[] = {{70, 0}, {79, 47}, {0, 40}, {61, 20}, {0, -39}, {75, -30}, {0, 47}, {20, -38}};
    for (const position& p : cases) {
        guarded_surface s;
        uint8_t* dst = fe_target.pixels + int64_t(p.y) * fe_target.pitch + int64_t(p.x) * 2;
        menu_glyph_draw('w', dst, false, 0, 0);
        menu_glyph_draw('w', dst, true, 1, 1);
        menu_glyph_draw_small('w', dst, 0, 1);
        menu_text_draw("wide", dst, false);
        menu_text_draw_wave("wide", dst, 3);
        menu_text_draw_small("wide", dst, 0);
        EXPECT_TRUE(s.guards_intact()) << p.x << "," << p.y;
        // Guards the other way: a draw that skips a partly visible glyph altogether would pass the
        // guard check.
        EXPECT_GT(s.changed(), 0) << p.x << "," << p.y;
    }
}

TEST_F(MenuFonts, MalformedBytesAreRefusedAndNothingChanges)
{
    const bytes dat = font_file(), pal = palette_file(0);
    const bytes short_dat = font_file(MENU_FONT_FILE_BYTES - 1), short_pal = palette_file(0, 511);
    EXPECT_FALSE(menu_font_take(0, short_dat.data(), uint32_t(short_dat.size()), pal.data(), uint32_t(pal.size())));
    EXPECT_FALSE(menu_font_take(1, dat.data(), uint32_t(dat.size()), short_pal.data(), 511));
    EXPECT_FALSE(menu_font_take(2, dat.data(), uint32_t(dat.size()), pal.data(), uint32_t(pal.size())));
    // The refused palette has 0 at this index, so a partial take would show.
    EXPECT_EQ(menu_fonts[1].banks[0][0], uint16_t(7 << 6));  // font 2's own palette kept

    // Offsets count glyph pixels, 800 per glyph. With {1520, 0} the second row starts at 20 + 760
    // = 780 and ends exactly at 800; 1522 would end it at 801. A gap that leads past the end is
    // accepted if no row follows it, as with {1560}.
    struct list_case {
        const char* what;
        int style;
        std::vector<uint16_t> list;
        int unended;
        bool taken;
    } cases[] = {
        {"40 rows", 5, std::vector<uint16_t>(40, 0), -1, true},
        {"41 rows", 5, std::vector<uint16_t>(41, 0), -1, false},
        {"no end mark", 7, std::vector<uint16_t>(3, 0), 7, false},
        {"last row at the glyph's end", 9, {1520, 0}, -1, true},
        {"a row past the glyph's end", 9, {1522, 0}, -1, false},
        {"third row past the glyph's end", 9, {0, 1520, 0xFFF0}, -1, false},
        {"skip then no row", 9, {1560}, -1, true},
        {"odd skip", 3, {0, 3, 0}, -1, false},
        {"small: second entry of a pair past the end", 11, {0, 0, 0, 1480}, -1, true},
    };
    for (const list_case& c : cases) {
        const bytes good = zs_file(default_lists());
        // Starts each case from the good lists, since an accepted case before it has changed them.
        ASSERT_TRUE(menu_styles_take(good.data(), uint32_t(good.size())));
        std::vector<uint16_t> before(&menu_style_rows[0][0], &menu_style_rows[0][0] + MENU_STYLES * MENU_STYLE_WORDS);
        row_lists l = default_lists();
        l[c.style] = c.list;
        const bytes zs = zs_file(l, c.unended);
        EXPECT_EQ(menu_styles_take(zs.data(), uint32_t(zs.size())), c.taken) << c.what;
        // A refused file leaves the lists as they were; a taken one is in place.
        std::vector<uint16_t> after(&menu_style_rows[0][0], &menu_style_rows[0][0] + MENU_STYLES * MENU_STYLE_WORDS);
        if (!c.taken)
            EXPECT_TRUE(after == before) << c.what;
        else
            EXPECT_EQ(menu_style_rows[c.style][c.list.size()], 0xFFFF) << c.what;
    }
    const bytes zs = zs_file(default_lists());
    // The content is good here, so the size alone causes the refusal.
    EXPECT_FALSE(menu_styles_take(zs.data(), MENU_STYLE_FILE_BYTES - 1));
}

TEST_F(MenuFonts, ChangedListsAfterTheTakeStillStayInTheGlyph)
{
    // The global lists can be changed after the check; the draw still ends at the glyph's end.
    // Skips of 256 bytes: rows 148 entries apart, six fit in the last-but-one glyph.
    for (int k = 0; k < MENU_STYLE_WORDS; ++k)
        menu_style_rows[0][k] = 0x0100;
    guarded_surface s;
    menu_glyph_draw('/', s.pixel(0, 0), false, 0, 0);
    menu_glyph_draw_small('/', s.pixel(20, 0), 0, 0);
    // Rows start at 0, 148, 296, 444, 592 and 740; the next, at 888, lies outside the 800 pixels.
    // No end mark is left in the list, so only the glyph's end can stop the draw.
    EXPECT_EQ(s.changed(0, 20), 6 * 20);
    // The small glyph takes every second of those rows: 0, 296 and 592.
    EXPECT_EQ(s.changed(20, 30), 3 * 10);
}

// Loading from a pack of the given files.
struct MenuFontsPack : ::testing::Test {
    temp_dir dir;
    bool saved_565 = display_is_565;
    void TearDown() override
    {
        // Closes the pack before the temporary directory that holds it is destroyed with the
        // fixture.
        pack_open_close(2);
        menu_fonts_release();
        display_is_565 = saved_565;
    }
    void open(std::vector<pack_input_file> files)
    {
        // The previous case may still have its pack open, and the file is about to be rewritten.
        pack_open_close(2);
        setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
        dir.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build(std::move(files), dir.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        ASSERT_EQ(pack_open_close(1), 1);
    }
};

TEST_F(MenuFontsPack, LoadsOrRefusesByName)
{
    display_is_565 = true;
    row_lists unbounded = default_lists();
    // Fifty rows would need 1000 pixels of an 800-pixel glyph.
    unbounded[12] = std::vector<uint16_t>(50, 0);
    struct load_case {
        const char* name;  // the file replaced ("" none)
        bytes data;
        bool drop;
        const char* failure;  // "" loads
    } cases[] = {
        {"", {}, false, ""},
        {"charset2.dat", font_file(MENU_FONT_FILE_BYTES - 1), false, "charset2.dat"},
        {"charset.dat", font_file(MENU_FONT_FILE_BYTES + 100), false, ""},
        {"charset.pal", {}, true, "charset.pal"},
        {"charset2.pal", palette_file(1, 510), false, "charset2.pal"},
        {"zs.dat", zs_file(unbounded), false, "zs.dat"},
        {"zs.dat", zs_file(default_lists(), 4), false, "zs.dat"},
        {"zs.dat", bytes(100, 0), false, "zs.dat"},
    };
    for (const load_case& c : cases) {
        std::vector<pack_input_file> files = {
            {"charset.dat", font_file()},     {"charset.pal", palette_file(0)}, {"charset2.dat", font_file()},
            {"charset2.pal", palette_file(1)}, {"zs.dat", zs_file(default_lists())},
        };
        for (auto it = files.begin(); it != files.end(); ++it)
            if (it->name == c.name) {
                if (c.drop) {
                    files.erase(it);
                    // The erase invalidates the iterator, so the loop must end here.
                    break;
                }
                it->data = c.data;
            }
        open(files);
        const bool ok = c.failure[0] == 0;
        // Nothing is released between cases, so a failing load also has to drop what an earlier
        // case loaded.
        EXPECT_EQ(menu_fonts_load(), ok ? 1 : 0) << c.name;
        EXPECT_EQ(menu_fonts[0].loaded && menu_fonts[1].loaded && menu_styles_loaded, ok) << c.name;
        if (ok)
            continue;
        EXPECT_NE(std::string(menu_font_failure()).find(c.failure), std::string::npos) << menu_font_failure();
        // Nothing kept: a draw leaves the surface alone.
        guarded_surface s;
        // Text in the first font must stay blank even when the damaged file belongs to the second
        // font.
        menu_text_draw("abc", s.pixel(0, 0), false);
        EXPECT_EQ(s.changed(), 0) << c.name;
    }
}

} // namespace
