// The panel sprite blits (plain, empty-row, split) and the load-time check, on a surface whose
// row pitch is wider than the picture so that writes past the 640 columns show.
#include "cockpit/cockpit.h"
#include "cockpit/sprites.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr uint32_t PITCH = 1400;  // 60 bytes past the 640 pixels of a row
constexpr uint16_t CANARY = 0xA5A5;

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> b;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

constexpr uint32_t pos(uint32_t column, uint32_t row) { return row | column << 16; }
constexpr uint32_t pair(uint16_t first, uint16_t second) { return first | uint32_t(second) << 16; }

struct Surface : ::testing::Test {
    std::vector<uint16_t> pixels;  // exactly 480 rows: a write below them is a heap overflow
    void SetUp() override
    {
        pixels.assign(size_t(COCKPIT_HEIGHT) * PITCH / 2, CANARY);
        cockpit_surface = reinterpret_cast<uint8_t*>(pixels.data());
        cockpit_pitch = PITCH;
    }
    void TearDown() override { cockpit_surface = nullptr; }
    uint16_t at(int x, int y) const { return pixels[size_t(y) * PITCH / 2 + size_t(x)]; }
    // Every pixel that is not the canary, as "x,y=value" in row order.
    std::vector<std::string> written() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < pixels.size(); ++i)
            if (pixels[i] != CANARY)
                out.push_back(std::to_string(i % (PITCH / 2)) + "," + std::to_string(i / (PITCH / 2)) + "=" +
                              std::to_string(pixels[i]));
        return out;
    }
};

using Blit = Surface;

TEST_F(Blit, OneRunPerRowReproducesARectangleAtItsPosition)
{
    auto s = words({pos(10, 5),                        //
                    0x00028000, pair(1, 2), pair(3, 4),  // row 5
                    0x00028000, pair(5, 6), pair(7, 8),  // row 6
                    0x0002C000, pair(9, 10), pair(11, 12)});
    span_sprite_blit(s.data(), uint32_t(s.size()));
    std::vector<std::string> expect;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            expect.push_back(std::to_string(10 + x) + "," + std::to_string(5 + y) + "=" + std::to_string(y * 4 + x + 1));
    EXPECT_EQ(written(), expect);
}

TEST_F(Blit, SinglePixelRunWritesOnePixelAndTheNextSkipCountsFromAfterIt)
{
    auto s = words({pos(100, 50),
                    0x00010000, pair(1, 2),  // x 100, 101
                    0x77772004,              // skip 2 pixels: 0x7777 at x 104
                    0x0001C002, pair(3, 4)}); // skip 1 pixel: x 106, 107
    span_sprite_blit(s.data(), uint32_t(s.size()));
    EXPECT_EQ(written(), (std::vector<std::string>{"100,50=1", "101,50=2", "104,50=30583", "106,50=3", "107,50=4"}));
}

TEST_F(Blit, EmptyRowsAdvanceTheSameInBothVariants)
{
    auto s = words({pos(0, 0), 0x00008000, 0x00008000, 0x0001C000, pair(7, 8)});
    for (auto blit : {span_sprite_blit, span_sprite_blit_skip_empty}) {
        SetUp();
        blit(s.data(), uint32_t(s.size()));
        EXPECT_EQ(written(), (std::vector<std::string>{"0,2=7", "1,2=8"}));
    }
}

TEST_F(Blit, NullSpriteOrNoSurfaceDrawsNothing)
{
    span_sprite_blit(nullptr, 100);
    span_sprite_blit_skip_empty(nullptr, 100);
    auto s = words({pos(0, 0), 0x0001C000, pair(7, 8)});
    cockpit_surface = nullptr;
    span_sprite_blit(s.data(), uint32_t(s.size()));
    SetUp();
    EXPECT_TRUE(written().empty());
}

TEST_F(Blit, SplitTakesTheFirstRowsFromBackAndTheRestFromFull)
{
    // Five rows of one pixel pair; full holds 100 + row, back 200 + row.
    auto meter = [](uint16_t base) {
        std::vector<uint32_t> w{pos(300, 20)};
        for (uint16_t r = 0; r < 5; ++r) {
            w.push_back(r == 4 ? 0x0001C000 : 0x00018000);
            w.push_back(pair(uint16_t(base + r), uint16_t(base + r)));
        }
        std::vector<uint8_t> b;
        for (uint32_t v : w)
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        return b;
    };
    auto full = meter(100), back = meter(200);
    struct Case {
        int32_t rows;
        int back_rows;
    };
    for (Case c : {Case{0, 0}, Case{3, 3}, Case{5, 5}, Case{9, 5}, Case{-4, 0}}) {
        SCOPED_TRACE(c.rows);
        SetUp();
        span_sprite_blit_split(full.data(), uint32_t(full.size()), back.data(), uint32_t(back.size()), c.rows);
        for (int r = 0; r < 5; ++r) {
            EXPECT_EQ(at(300, 20 + r), (r < c.back_rows ? 200 : 100) + r);
            EXPECT_EQ(at(301, 20 + r), (r < c.back_rows ? 200 : 100) + r);
        }
        EXPECT_EQ(written().size(), 10u);
    }
}

TEST_F(Blit, SplitWithAShorterFullPictureStopsAtItsEnd)
{
    auto back = words({pos(0, 0), 0x00018000, pair(1, 1), 0x00018000, pair(2, 2), 0x0001C000, pair(3, 3)});
    auto full = words({pos(0, 0), 0x00018000, pair(9, 9)});  // ends before the switch offset
    span_sprite_blit_split(full.data(), uint32_t(full.size()), back.data(), uint32_t(back.size()), 1);
    EXPECT_EQ(written(), (std::vector<std::string>{"0,0=1", "1,0=1"}));
}

TEST_F(Blit, AnUncheckedSpriteNeverWritesOutsideTheSurface)
{
    // Runs past the right edge and below the last row, a skip past the row, and a sprite without
    // an end word whose count reaches past its size.
    auto wide = words({pos(636, 478), 0x00048000, pair(1, 1), pair(1, 1), pair(1, 1), pair(1, 1),  //
                       0x00010FFE, pair(2, 2), 0x00018000, pair(2, 2),                             //
                       0x0004C000, pair(3, 3), pair(3, 3), pair(3, 3), pair(3, 3)});
    span_sprite_blit(wide.data(), uint32_t(wide.size()));
    EXPECT_EQ(written(), (std::vector<std::string>{"636,478=1", "637,478=1", "638,478=1", "639,478=1"}));

    SetUp();
    auto endless = words({pos(0, 0), 0x00010000, pair(5, 5), 0x00090000, pair(6, 6)});
    span_sprite_blit(endless.data(), uint32_t(endless.size()));
    EXPECT_EQ(written(), (std::vector<std::string>{"0,0=5", "1,0=5"}));
}

TEST(SpriteCheck, RefusesWhatCouldLeaveTheFileOrTheScreen)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> sprite;
        bool ok;
    };
    const Case cases[] = {
        {"one pixel pair", words({pos(0, 0), 0x0001C000, pair(1, 1)}), true},
        {"touching the bottom right corner", words({pos(636, 479), 0x0002C000, pair(1, 1), pair(1, 1)}), true},
        {"empty rows then a run", words({pos(0, 0), 0x00008000, 0x0001C000, pair(1, 1)}), true},
        {"too short", words({pos(0, 0)}), false},
        {"a longer header", words({0x20000000u, 0x0001C000, pair(1, 1)}), false},
        {"no end word", words({pos(0, 0), 0x00018000, pair(1, 1)}), false},
        {"data past the end", words({pos(0, 0), 0x0003C000, pair(1, 1)}), false},
        {"odd skip", words({pos(0, 0), 0x0001C001, pair(1, 1)}), false},
        {"past the right edge", words({pos(637, 0), 0x0002C000, pair(1, 1), pair(1, 1)}), false},
        {"skip past the right edge", words({pos(0, 0), 0x0001CFFE, pair(1, 1)}), false},
        {"below the last row", words({pos(0, 479), 0x00018000, pair(1, 1), 0x0001C000, pair(1, 1)}), false},
        {"position off screen", words({pos(700, 0), 0x0001C000, pair(1, 1)}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* why = span_sprite_check(c.sprite.data(), uint32_t(c.sprite.size()));
        EXPECT_EQ(why == nullptr, c.ok) << (why ? why : "");
    }
    EXPECT_NE(span_sprite_check(nullptr, 16), nullptr);
}

TEST(SpriteCheck, SameLayoutIgnoresPixelsOnly)
{
    auto a = words({pos(5, 5), 0x00018000, pair(1, 2), 0x1111E002});
    auto b = words({pos(5, 5), 0x00018000, pair(3, 4), 0x2222E002});
    auto moved = words({pos(6, 5), 0x00018000, pair(3, 4), 0x2222E002});
    auto skip = words({pos(5, 5), 0x00018000, pair(3, 4), 0x2222E004});
    auto split_rows = words({pos(5, 5), 0x00010000, pair(3, 4), 0x2222E002});
    EXPECT_TRUE(span_sprite_same_layout(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size())));
    for (const auto* other : {&moved, &skip, &split_rows})
        EXPECT_FALSE(span_sprite_same_layout(a.data(), uint32_t(a.size()), other->data(), uint32_t(other->size())));
    EXPECT_FALSE(span_sprite_same_layout(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()) - 4));
}

} // namespace
