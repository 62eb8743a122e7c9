// The front end's drawing helpers: span-coded sprites, cursor save-under, fills, animation
// timers, the screen glyph font, fades and cross-fades.
#include "frontend/draw.h"

#include "shell/images.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr uint16_t GUARD = 0xDEAD;
// changed() finds drawn pixels by their difference from this value, so test pictures counted that
// way must not contain it.
constexpr uint16_t BACK = 0x1234;

// A W x H surface set as fe_target, with guard columns right of every row (the pitch is wider)
// and guard rows above and below, all of them GUARD.
struct guarded_surface {
    // There are no guard columns on the left: a write just left of a row lands in the right guard
    // columns of the row above, because the rows follow one another in memory.
    static constexpr int32_t W = 48, H = 32, PAD = 8;
    static constexpr int32_t PITCH_PX = W + PAD;
    std::vector<uint16_t> px = std::vector<uint16_t>(size_t(PITCH_PX) * (H + 2 * PAD), GUARD);

    // fe_target points into px, so px must not be resized while the surface is in use. The pitch
    // is in bytes: 56 pixels make 112.
    guarded_surface()
    {
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                at(x, y) = BACK;
        fe_target.pixels = reinterpret_cast<uint8_t*>(&at(0, 0));
        fe_target.pitch = PITCH_PX * 2;
        fe_target.width = W;
        fe_target.height = H;
    }
    // Leaves no pointer to the freed pixels in the global fe_target. As there is one fe_target,
    // the surface made last is the one that drawing is clipped to.
    ~guarded_surface() { fe_target = fe_surface{}; }
    // Reaches the guard rows as well, for y from -PAD to H + PAD - 1; nothing checks the range.
    uint16_t& at(int32_t x, int32_t y) { return px[size_t(y + PAD) * PITCH_PX + size_t(x)]; }
    uint8_t* pixel(int32_t x, int32_t y) { return reinterpret_cast<uint8_t*>(&at(x, y)); }
    // Whether anything outside the W x H surface changed.
    bool guards_intact()
    {
        for (int32_t y = -PAD; y < H + PAD; ++y)
            for (int32_t x = 0; x < PITCH_PX; ++x)
                if ((y < 0 || y >= H || x >= W) && px[size_t(y + PAD) * PITCH_PX + size_t(x)] != GUARD)
                    return false;
        return true;
    }
    // Looks at the W x H surface alone; writes outside it are found by guards_intact().
    int changed()
    {
        int n = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                n += at(x, y) != BACK;
        return n;
    }
};

using bytes = std::vector<uint8_t>;

// Stores each word with its low byte first. 0xB002B001 becomes 01 B0 02 B0, so the low half is the
// left pixel of the pair.
bytes words(std::initializer_list<uint32_t> ws)
{
    bytes b;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

// The sprite points into b and owns nothing: b must outlive it and keep its size.
fe_sprite sprite_of(bytes& b) { return fe_sprite{b.data(), uint32_t(b.size())}; }

// Header row 10. Row 0: 4 bytes skipped, one pixel 0xA001 (column 2). Row 1: 2 bytes skipped,
// two data words (columns 1-4: 0xB001 0xB002 0xB003 0xB004).
bytes two_row_sprite()
{
    // The upper half of a run's word is the pixel itself with SPRITE_SINGLE, and otherwise the
    // number of data words that follow, here 2. The lower bits hold the bytes to skip.
    return words({SPRITE_LCC | 10, 0, 0xA0010000u | SPRITE_SINGLE | SPRITE_END_ROW | 4,
                  0x00020000u | SPRITE_END_ROW | SPRITE_END_IMAGE | 2, 0xB002B001u, 0xB004B003u});
}

// A solid w x h sprite whose pixel (x, y) is 0x100 * (y + 1) + x + 1, header row `row`.
bytes solid_sprite(int w, int h, uint32_t row)
{
    // Each pixel tells where it came from: (2, 1) is 0x203. At the sizes used here none is 0 and
    // none equals BACK.
    std::vector<uint16_t> px(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[size_t(y) * w + x] = uint16_t(0x100 * (y + 1) + x + 1);
    bytes out(4096);
    // Shrinks the buffer to the length the encoder returns, because sprite_of passes the vector's
    // size on as the sprite's size.
    out.resize(sprite_encode(px.data(), w, h, w, 0, SPRITE_LCC | row, out.data(), uint32_t(out.size())));
    return out;
}

// display_is_565 is global. The fixture is built anew for each test, so saved holds the value from
// before the test body changes it.
struct DrawFormat : ::testing::Test {
    bool saved = display_is_565;
    void TearDown() override { display_is_565 = saved; }
};

// ---- Span-coded sprites ----

TEST(LccSpriteHit, PixelsOnlyWhereRunsAre)
{
    bytes b = two_row_sprite();
    const fe_sprite s = sprite_of(b);
    struct hit_case {
        int32_t x, y;
        bool hit;
    } cases[] = {
        {2, 10, true},   // the single pixel
        {0, 10, false},  // inside the skipped bytes
        {1, 10, false},
        {3, 10, false},  // past the row's run
        {1, 11, true},   // first and last of the data run
        {4, 11, true},
        {0, 11, false},
        {5, 11, false},
        {2, 9, false},  // before the first row
        {2, 12, false}, // after the last row
        {-1, 10, false},
    };
    for (const hit_case& c : cases)
        EXPECT_EQ(lcc_sprite_hit(s, c.x, c.y), c.hit) << "at " << c.x << "," << c.y;
}

TEST(LccSpriteHit, MalformedSpritesHitNothing)
{
    const bytes whole = two_row_sprite();
    // The last run still announces two data words, but the sprite's size now leaves room for one.
    bytes cut(whole.begin(), whole.end() - 4);  // the last data word missing
    bytes lcb = words({10u << 16 | 10, 0x0000C000u | SPRITE_SINGLE | 0});
    // Size 0: there is not even a header to read.
    bytes empty;
    for (bytes* b : {&cut, &lcb, &empty})
        EXPECT_FALSE(lcc_sprite_hit(sprite_of(*b), 0, 10));
}

TEST(LccSpriteDraw, DrawsAtItsOwnPositionFromDst)
{
    guarded_surface s;
    bytes b = two_row_sprite();
    // dst at (5, 3): the sprite's rows start 10 rows below.
    lcc_sprite_draw(sprite_of(b), s.pixel(5, 3));
    // Column 2 and row 10 of the sprite, counted from dst at (5, 3), give (7, 13). The data run
    // starts at column 1 one row lower, so it covers x 6 to 9 on row 14.
    EXPECT_EQ(s.at(7, 13), 0xA001);
    EXPECT_EQ(s.at(6, 14), 0xB001);
    EXPECT_EQ(s.at(9, 14), 0xB004);
    EXPECT_EQ(s.changed(), 5);
}

TEST(LccSpriteDraw, ClippedToTheSurface)
{
    const bytes sprite = solid_sprite(12, 12, 0);
    // No x is negative, since dst is a bare pointer: one pixel left of a row has the same address
    // as the last guard column of the row above.
    struct position {
        int32_t x, y;
    } cases[] = {{0, -6}, {30, -11}, {40, 25}, {44, 0}, {0, 28}, {47, 31}, {10, 36}};
    for (const position& p : cases) {
        guarded_surface s;
        bytes b = sprite;
        // dst may lie outside the surface: above or below it.
        lcc_sprite_draw(sprite_of(b), fe_target.pixels + int64_t(p.y) * fe_target.pitch + int64_t(p.x) * 2);
        EXPECT_TRUE(s.guards_intact()) << "at " << p.x << "," << p.y;
        // The overlap of the 12 x 12 sprite with the surface. At (40, 25) that is 8 x 7 = 56
        // pixels; at (10, 36) the height would be negative and becomes 0.
        int32_t visible_w = std::max(0, std::min(p.x + 12, 48) - std::max(p.x, 0));
        int32_t visible_h = std::max(0, std::min(p.y + 12, 32) - std::max(p.y, 0));
        EXPECT_EQ(s.changed(), visible_w * visible_h) << "at " << p.x << "," << p.y;
    }
}

TEST(SpriteDrawHalf, EverySecondRowAndFirstOfEachPair)
{
    guarded_surface s;
    bytes b = solid_sprite(6, 5, 4);
    // Header row 4 is halved to 2, so drawing starts on row 12. The pixel at (11, 13) comes from
    // column 2, row 2 of the sprite: 0x303.
    sprite_draw_half(sprite_of(b), s.pixel(10, 10));
    // Rows 0, 2, 4 and columns 0, 2, 4; the header row halved.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(s.at(10 + x, 12 + y), 0x100 * (2 * y + 1) + 2 * x + 1) << x << "," << y;
    EXPECT_EQ(s.changed(), 9);
    guarded_surface edge;
    // Rows start at 29 + 2 = 31, the last one of the surface, and columns 46 and 47 are the only
    // ones left: two pixels.
    sprite_draw_half(sprite_of(b), edge.pixel(46, 29));
    EXPECT_TRUE(edge.guards_intact());
    EXPECT_EQ(edge.changed(), 2);
}

// ---- Cursor ----

TEST(CursorBox, SaveDrawRestoreNearTheEdge)
{
    guarded_surface s;
    // Every pixel gets its own value, as x stays below 64, so a saved pixel shows exactly where it
    // was read.
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 48; ++x)
            s.at(x, y) = uint16_t(y * 64 + x);
    const std::vector<uint16_t> before = s.px;
    bytes b = solid_sprite(8, 8, 0);
    const fe_sprite sprite = sprite_of(b);
    std::vector<uint16_t> save(6 * 5, 0);
    // Box 6 x 5 at (44, 29): 4 x 3 pixels on the surface; the sprite is clipped to both.
    cursor_box box{save.data(), &sprite, 44, 29, 6, 5};
    cursor_draw(box, fe_target.pixels, true, true);
    EXPECT_TRUE(s.guards_intact());
    EXPECT_EQ(save[0], 29 * 64 + 44);
    // Rows in the save buffer stay a full box width of 6 apart even though only 4 columns are on
    // the surface.
    EXPECT_EQ(save[2 * 6 + 3], 31 * 64 + 47);
    EXPECT_EQ(s.at(44, 29), 0x101);
    // Three columns and two rows into the box, which is sprite pixel (3, 2): 0x304.
    EXPECT_EQ(s.at(47, 31), 0x300 + 4);
    cursor_restore(box, fe_target.pixels);
    // Compares the guard columns and rows too, not just the box.
    EXPECT_EQ(s.px, before);
}

TEST(CursorBox, SpriteStaysInsideTheBox)
{
    guarded_surface s;
    bytes b = solid_sprite(8, 8, 0);
    const fe_sprite sprite = sprite_of(b);
    // The 8 x 8 sprite is larger than the 3 x 2 box, which limits it to 6 pixels; the box's last
    // one is sprite pixel (2, 1).
    cursor_box box{nullptr, &sprite, 10, 10, 3, 2};
    cursor_draw(box, fe_target.pixels, true, true);
    EXPECT_EQ(s.changed(), 6);
    EXPECT_EQ(s.at(12, 11), 0x203);
}

TEST(CursorBox, RestoreWithoutSaveBufferCopiesNothing)
{
    guarded_surface s;
    bytes b = solid_sprite(4, 4, 0);
    const fe_sprite sprite = sprite_of(b);
    cursor_box box{nullptr, &sprite, 2, 2, 4, 4};
    cursor_draw(box, fe_target.pixels, true, true);
    const std::vector<uint16_t> drawn = s.px;
    // With no saved pixels to put back, the cursor's 16 pixels stay on the surface.
    cursor_restore(box, fe_target.pixels);
    EXPECT_EQ(s.px, drawn);
    EXPECT_EQ(s.changed(), 16);
}

// ---- Fills ----

TEST(RectFill, OddWidthWritesTheLastPixelAlone)
{
    for (int32_t width : {4, 5, 1}) {
        guarded_surface s;
        // The colour holds two pixels, the low half for even columns counted from the left edge of
        // the rectangle. Width 5 takes two whole words and then 0x1111 alone; a third whole word
        // would spill into the column checked below.
        rect_fill(s.pixel(2, 1), fe_target.pitch, width, 2, 0x22221111u);
        for (int32_t y = 1; y <= 2; ++y) {
            for (int32_t x = 0; x < width; ++x)
                EXPECT_EQ(s.at(2 + x, y), (x & 1) ? 0x2222 : 0x1111) << width;
            EXPECT_EQ(s.at(2 + width, y), BACK) << width;
        }
        EXPECT_EQ(s.changed(), 2 * width);
    }
}

// ---- Animation timers ----

struct AnimTimers : ::testing::Test {
    void SetUp() override
    {
        plat_clock_use_fake(true);
        plat_clock_set(1000);
        anim_timers_reset();
    }
    void TearDown() override
    {
        anim_timers_reset();
        plat_clock_use_fake(false);
    }
};

TEST_F(AnimTimers, PeriodZeroOrFullTableAddsNothing)
{
    EXPECT_EQ(anim_timer_add(0, 0), -1);
    EXPECT_EQ(anim_timer_count, 0);
    // Timers are numbered in the order they are added, and the number indexes anim_timers.
    for (int i = 0; i < ANIM_TIMER_MAX; ++i)
        EXPECT_EQ(anim_timer_add(10, 0), i);
    EXPECT_EQ(anim_timer_add(10, 0), -1);
    EXPECT_EQ(anim_timer_count, ANIM_TIMER_MAX);
}

TEST_F(AnimTimers, CountsWholePeriodsFromTheFirstUpdate)
{
    // counter is the running value, wrapped by the modulo if there is one; steps is the number of
    // whole periods passed in this update, never wrapped. With period 100 and modulo 3, after 250
    // and 100 ms 50 ms are left over, so 400 more make 4 steps and the counter goes from 0 to 4
    // mod 3 = 1.
    struct step {
        uint32_t advance;
        int32_t counter, steps;
    };
    struct timer_case {
        uint32_t period;
        int32_t modulo;
        std::vector<step> steps;
    } cases[] = {
        // The first update only starts the count; the remainder carries to the next.
        {100, 0, {{0, 0, 0}, {250, 2, 2}, {50, 3, 1}, {99, 3, 0}, {1, 4, 1}}},
        // Wraps at the modulo.
        {100, 3, {{0, 0, 0}, {250, 2, 2}, {100, 0, 1}, {400, 1, 4}}},
        // Without a modulo it keeps growing.
        {10, 0, {{0, 0, 0}, {1000, 100, 100}, {1000, 200, 100}}},
    };
    for (const timer_case& c : cases) {
        anim_timers_reset();
        plat_clock_set(5000);
        const int t = anim_timer_add(c.period, c.modulo);
        ASSERT_EQ(t, 0);
        // Time passes before the first update: it does not count.
        plat_clock_advance(777);
        for (const step& s : c.steps) {
            plat_clock_advance(s.advance);
            anim_timers_update();
            EXPECT_EQ(anim_timers[t].counter, s.counter) << "period " << c.period << " +" << s.advance;
            EXPECT_EQ(anim_timers[t].steps, s.steps) << "period " << c.period << " +" << s.advance;
        }
    }
}

// ---- Screen glyph font ----

struct ScreenGlyphs : ::testing::Test {
    // Pixel (i, r) of glyph g in picture p: p << 14 | g << 7 | (r * 9 + i).
    std::vector<uint16_t> pictures[SCREEN_GLYPH_PICTURES];
    // Just builds the pictures; each test puts the ones it needs into screen_glyph_pictures. The
    // fields do not overlap, as both g and k stay below 128. Two bits are left for the picture, so
    // picture 13 is marked 13 & 3 = 1.
    void SetUp() override
    {
        for (int p = 0; p < SCREEN_GLYPH_PICTURES; ++p) {
            pictures[p].resize(83 * 90);
            for (int g = 0; g < 83; ++g)
                for (int k = 0; k < 90; ++k)
                    pictures[p][size_t(g) * 90 + k] = uint16_t((p & 3) << 14 | g << 7 | k);
        }
    }
    // The pictures are freed with the fixture, so the global pointers to them must go first.
    void TearDown() override
    {
        for (const uint16_t*& p : screen_glyph_pictures)
            p = nullptr;
    }
};

TEST_F(ScreenGlyphs, AdvancesAndCells)
{
    // A character with no glyph may still advance, as the space does by 3, and a glyph whose
    // picture is not loaded advances as usual but draws nothing.
    struct glyph_case {
        char c;
        bool loaded;
        int32_t advance;
        int glyph;  // -1: nothing drawn
    } cases[] = {
        {' ', true, 3, -1},  {'@', true, 0, -1},  {'\n', true, 0, -1}, {'A', true, 8, 0},  {'A', false, 8, -1},
        {'W', true, 10, 22}, {',', true, 2, 26},  {'>', true, 6, 44},  {'a', true, 6, 45}, {'z', true, 5, 70},
        {'\'', true, 2, 72}, {'1', true, 5, 73},  {'0', true, 6, 82},  {'0', false, 6, -1},
    };
    for (const glyph_case& c : cases) {
        guarded_surface s;
        // Colour set 2, colour 3: picture 13.
        screen_glyph_pictures[13] = c.loaded ? pictures[13].data() : nullptr;
        EXPECT_EQ(screen_glyph_draw(c.c, fe_target.pixels, 20, 5, 3, fe_target.pitch, 2), c.advance) << c.c;
        if (c.glyph < 0) {
            EXPECT_EQ(s.changed(), 0) << c.c;
            continue;
        }
        // The whole 9 x 10 cell is copied whatever the advance, so a narrow glyph's cell reaches
        // past the start of the next one.
        EXPECT_EQ(s.changed(), 90) << c.c;
        EXPECT_EQ(s.at(20, 5), uint16_t(1 << 14 | c.glyph << 7)) << c.c;
        // The cell's last pixel: column 8 of row 9 is 9 * 9 + 8 = 89.
        EXPECT_EQ(s.at(28, 14), uint16_t(1 << 14 | c.glyph << 7 | 89)) << c.c;
    }
}

TEST_F(ScreenGlyphs, CellStopsAtTheRowEnd)
{
    guarded_surface s;
    screen_glyph_pictures[0] = pictures[0].data();
    // Into fe_target's pixels: clipped to its width and height, not to the wider pitch.
    EXPECT_EQ(screen_glyph_draw('M', fe_target.pixels, 44, 25, 0, fe_target.pitch, 0), 8);
    EXPECT_TRUE(s.guards_intact());
    // 48 - 44 = 4 of the 9 columns and 32 - 25 = 7 of the 10 rows fit. The advance of 8 above is
    // not shortened by the clipping.
    EXPECT_EQ(s.changed(), 4 * 7);
}

// ---- Fades ----

TEST(FadeTables, ValuesAndComplements)
{
    fade_tables_build();
    // An entry is level * value / 10, cut to a whole number: 5 * 31 / 10 = 15.5 gives 15, and 3 *
    // 7 / 10 = 2.1 gives 2.
    EXPECT_EQ(fade_table[0][31], 0);
    EXPECT_EQ(fade_table[5][31], 15);
    EXPECT_EQ(fade_table[9][31], 27);
    EXPECT_EQ(fade_table[3][7], 2);
    EXPECT_EQ(cross_fade_weights[4][63], 28);  // trunc(0.5 + 27.9972)
    EXPECT_EQ(cross_fade_weights[1][5], 1);    // trunc(0.5 + 0.5555)
    EXPECT_EQ(cross_fade_weights[1][4], 0);    // trunc(0.5 + 0.4444)
    // The two weights of a cross-fade always add up to the full value, so two equal pictures blend
    // to the same picture and no channel can overflow into its neighbour.
    for (int k = 0; k < 10; ++k)
        for (int v = 0; v < 64; ++v)
            EXPECT_EQ(cross_fade_weights[k][v] + cross_fade_weights[9 - k][v], v) << k << "," << v;
}

TEST_F(DrawFormat, FadedPutsPerFormat)
{
    fade_tables_build();
    // At level 5 a channel of 31 becomes 15. Green fades as five bits as well: in RGB565 it is
    // stored as 15 * 2 = 30, which makes 0x7BCF, and in RGB555 as 15, which makes 0x3DEF.
    struct fade_case {
        bool is_565;
        bool panel;  // text_panel_put_faded: the source is RGB565 whatever the display
        uint16_t source;
        int level;
        uint16_t out;
    } cases[] = {
        {true, false, 0xFFFF, 5, 0x7BCF},  // green's lowest bit becomes 0
        {false, false, 0x7FFF, 5, 0x3DEF},
        {true, true, 0xFFFF, 5, 0x7BCF},
        {false, true, 0xFFFF, 5, 0x3DEF},
        {false, true, 0xF81F, 0, 0x0000},
        {true, false, 0x8410, 10, 0x8410},  // level 10: unfaded
    };
    for (const fade_case& c : cases) {
        display_is_565 = c.is_565;
        guarded_surface s;
        const uint16_t src[3] = {c.source, c.source, c.source};
        if (c.panel)
            text_panel_put_faded(src, s.pixel(1, 1), 3, 1, c.level);
        else
            rect_put_faded(src, s.pixel(1, 1), 3, 1, c.level);
        EXPECT_EQ(s.at(3, 1), c.out) << c.is_565 << c.panel << c.level;
        EXPECT_EQ(s.at(4, 1), BACK);
    }
}

TEST_F(DrawFormat, TextPanelConvertsTo555)
{
    display_is_565 = false;
    guarded_surface s;
    // Red and blue keep their five bits while green loses its lowest, so 0x07E0 turns into 0x03E0.
    // The rows are packed, two pixels each, with no pitch given.
    const uint16_t src[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};  // two rows of two
    text_panel_put(src, s.pixel(0, 0), 2, 2);
    EXPECT_EQ(s.at(0, 0), 0x7C00);
    EXPECT_EQ(s.at(1, 0), 0x03E0);
    EXPECT_EQ(s.at(0, 1), 0x001F);
    EXPECT_EQ(s.at(1, 1), 0x7FFF);
}

TEST_F(DrawFormat, CrossFadeEnds)
{
    fade_tables_build();
    for (bool is_565 : {true, false}) {
        display_is_565 = is_565;
        const uint16_t first[4] = {0xFFFF, 0x1234, 0x8410, 0x07E0};
        const uint16_t second[4] = {0x0000, 0x4321, 0x7BEF, 0xF81F};
        // Each fade gets a fresh surface, so that no result depends on an earlier one. Both
        // sources have a pitch of 4 bytes, two pixels.
        auto fade = [&](int level) {
            guarded_surface s;
            picture_cross_fade(reinterpret_cast<const uint8_t*>(first), 4, reinterpret_cast<const uint8_t*>(second), 4,
                               2, 2, s.pixel(0, 0), level);
            return std::vector<uint16_t>{s.at(0, 0), s.at(1, 0), s.at(0, 1), s.at(1, 1)};
        };
        // RGB555 has no use for the top bit and the fade drops it, so 0x8410 is expected back as
        // 0x0410.
        auto mask = [&](const uint16_t* p) {
            std::vector<uint16_t> v(p, p + 4);
            if (!is_565)
                for (uint16_t& x : v)
                    x &= 0x7FFF;
            return v;
        };
        EXPECT_EQ(fade(0), mask(second)) << is_565;
        EXPECT_EQ(fade(9), mask(first)) << is_565;
        // Levels above 9 count as 9.
        EXPECT_EQ(fade(12), fade(9)) << is_565;
        EXPECT_NE(fade(4), fade(5)) << is_565;
    }
}

TEST_F(DrawFormat, BrightenAddsWithoutSaturation)
{
    for (bool is_565 : {true, false}) {
        display_is_565 = is_565;
        guarded_surface s;
        // The panel picture: rows of 640 pixels.
        std::vector<uint16_t> panel(640 * 3, 0);
        panel[0] = 0x1000;
        panel[1] = 0xFFFF;
        panel[640] = 0x0001;
        panel[2 * 640 + 1] = 0x7FFF;
        column_brighten(s.pixel(3, 3), reinterpret_cast<const uint8_t*>(panel.data()), 3);
        // One step of red and of blue, with 4 of green's 64 steps in RGB565 or 2 of its 32 in
        // RGB555. It is added to the pixel as one 16-bit number, so carries run between channels
        // and the top wraps: 0xFFFF + 0x0881 gives 0x0880.
        const uint16_t add = is_565 ? 0x0881 : 0x0441;
        EXPECT_EQ(s.at(3, 3), uint16_t(0x1000 + add));
        EXPECT_EQ(s.at(4, 3), uint16_t(0xFFFF + add));
        EXPECT_EQ(s.at(3, 4), uint16_t(0x0001 + add));
        // The second pixel of the third row, read from panel[2 * 640 + 1]: the source moves on by
        // 640 pixels a row while the destination follows the surface's pitch.
        EXPECT_EQ(s.at(4, 5), uint16_t(0x7FFF + add));
        EXPECT_EQ(s.at(5, 3), BACK);
        // Here the last argument is the width: two pixels are written and the third keeps BACK.
        // For column_brighten it was the height, with the width fixed at two.
        row_brighten(s.pixel(0, 10), reinterpret_cast<const uint8_t*>(panel.data()), 2);
        EXPECT_EQ(s.at(1, 10), uint16_t(0xFFFF + add));
        EXPECT_EQ(s.at(2, 10), BACK);
    }
}

} // namespace
