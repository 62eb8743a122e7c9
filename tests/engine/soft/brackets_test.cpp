// Target brackets: selection, box geometry per pixel mode, clipping to the view, colours, and the
// masked drawers that keep the brackets off the cockpit's coverage rows.
#include "engine/soft/brackets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace {

using md::span::make_entry;

constexpr int SW = 96, SH = 48;          // screen pixels and rows
constexpr uint16_t SENTINEL = 0xDEAD;

std::vector<uint16_t> screen(size_t(SW) * SH);
uint32_t colours[BRACKET_SOFT_COLOURS];

// Halves differ so that a 16-bit write in a pair mode shows.
uint32_t colour_entry(uint32_t i) { return (0xA000u + i) | (0x5000u + i) << 16; }

using pixel = std::pair<int, int>;   // rendered column, row

// A frame over the 96 x 48 screen: 1x1 renders every row, the others every other row, the
// pair modes half the columns.
bracket_frame frame_of(bracket_mode mode)
{
    bracket_frame f;
    f.base = reinterpret_cast<uint8_t*>(screen.data());
    const bool pairs = mode == bracket_mode::m2x2 || mode == bracket_mode::m2x1;
    f.row_pitch = mode == bracket_mode::m1x1 ? SW * 2 : SW * 4;
    f.right = pairs ? SW / 2 : SW;
    f.bottom = mode == bracket_mode::m1x1 ? SH : SH / 2;
    f.scale_x = 32.0f;
    f.scale_y = -32.0f;
    f.centre_x = 16.0f;
    f.centre_y = 12.0f;
    f.near = 1.0f;
    f.mode = mode;
    f.colours = colours;
    return f;
}

// Screen value expected at (sx, sy) when rendered pixel `drawn` holds entry c.
std::vector<uint16_t> expected_screen(bracket_mode mode, const std::set<pixel>& drawn, uint32_t c)
{
    std::vector<uint16_t> e(size_t(SW) * SH, SENTINEL);
    for (const auto& [x, y] : drawn) {
        switch (mode) {
        case bracket_mode::m1x1: e[size_t(y) * SW + x] = uint16_t(c); break;
        case bracket_mode::m1x1_light: e[size_t(2 * y) * SW + x] = uint16_t(c); break;
        case bracket_mode::m2x2:
            for (int r = 0; r < 2; ++r) {
                e[size_t(2 * y + r) * SW + 2 * x] = uint16_t(c);
                e[size_t(2 * y + r) * SW + 2 * x + 1] = uint16_t(c >> 16);
            }
            break;
        case bracket_mode::m2x1:
            e[size_t(2 * y) * SW + 2 * x] = uint16_t(c);
            e[size_t(2 * y) * SW + 2 * x + 1] = uint16_t(c >> 16);
            break;
        }
    }
    return e;
}

// The corners of a box of half width 10 around (sx, sy) with horizontal arms of 5: rows sy - h
// and sy + h over columns sx-10..sx-6 and sx+5..sx+9; columns sx-10 and sx+9 over v rows from
// the top row and the v rows above the bottom row.
std::set<pixel> radius_10_box(int sx, int sy, int h, int v)
{
    std::set<pixel> s;
    for (int y : {sy - h, sy + h})
        for (int x = sx - 10; x <= sx + 9; ++x)
            if (x <= sx - 6 || x >= sx + 5)
                s.insert({x, y});
    for (int x : {sx - 10, sx + 9})
        for (int y = sy - h; y < sy + h; ++y)
            if (y < sy - h + v || y >= sy + h - v)
                s.insert({x, y});
    return s;
}

std::set<pixel> inside(const std::set<pixel>& s, const bracket_frame& f)
{
    std::set<pixel> r;
    for (const auto& p : s)
        if (p.first >= f.left && p.first < f.right && p.second >= f.top && p.second < f.bottom)
            r.insert(p);
    return r;
}

// An instance at view depth 10 whose radius projects to r pixels with scale 32.
model_instance instance_at(float sx, float sy, float r, uint16_t flags, const bracket_frame& f)
{
    model_instance m{};
    m.z = 10.0f;
    m.x = (sx - f.centre_x) * m.z / f.scale_x;
    m.y = (sy - f.centre_y) * m.z / f.scale_y;
    m.radius = r * m.z / f.scale_x;
    m.flags = flags;
    return m;
}

// A coverage file: per row nothing (-1), everything (0x280) or sorted [start, end) entries.
struct cover_row {
    enum { empty, full, ranges } kind = empty;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
};

std::vector<uint8_t> coverage_file(const std::vector<cover_row>& rows)
{
    std::vector<uint32_t> words(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        words[r] = uint32_t(words.size() * 4 + 4);   // its head word, after n
        const cover_row& c = rows[r];
        if (c.kind != cover_row::ranges) {
            words.push_back(1);
            words.push_back(c.kind == cover_row::full ? md::span::SBUF_HEAD_FULL : md::span::SBUF_HEAD_EMPTY);
            continue;
        }
        const uint32_t k = uint32_t(c.entries.size());
        words.push_back(3 + k);
        words.push_back(3);
        words.push_back(3 + k - 1);
        words.push_back(3 + k);
        for (uint32_t i = 0; i < k; ++i)
            words.push_back(make_entry(c.entries[i].first, c.entries[i].second,
                                       i + 1 < k ? 4 + i : md::span::SBUF_NO_NEXT, i % 2));
    }
    std::vector<uint8_t> file(words.size() * 4);
    std::memcpy(file.data(), words.data(), file.size());
    return file;
}

class Brackets : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::fill(screen.begin(), screen.end(), SENTINEL);
        for (uint32_t i = 0; i < BRACKET_SOFT_COLOURS; ++i)
            colours[i] = colour_entry(i);
    }
    static void expect_screen(const std::vector<uint16_t>& e)
    {
        for (int y = 0; y < SH; ++y)
            for (int x = 0; x < SW; ++x)
                ASSERT_EQ(screen[size_t(y) * SW + x], e[size_t(y) * SW + x]) << "screen " << x << "," << y;
    }
};

TEST_F(Brackets, RadiusTenBoxInEveryPixelMode)
{
    struct mode_case {
        bracket_mode mode;
        int half_height, vertical_arm;
    };
    // Full-resolution Light mode halves the box's height in rendered rows: arms of round(2.5) = 2.
    const mode_case cases[] = {
        {bracket_mode::m1x1, 10, 5},
        {bracket_mode::m1x1_light, 5, 2},
        {bracket_mode::m2x2, 10, 5},
        {bracket_mode::m2x1, 10, 5},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        std::fill(screen.begin(), screen.end(), SENTINEL);
        const bracket_frame f = frame_of(c.mode);
        const model_instance m = instance_at(16, 12, 10, 0x0300 | 7 << 2, f);
        draw_target_brackets(f, &m, 1);
        expect_screen(expected_screen(c.mode, radius_10_box(16, 12, c.half_height, c.vertical_arm), colours[7]));
    }
}

TEST_F(Brackets, OnlyDrawnCandidatesWithAKnownColourAreSelected)
{
    struct flag_case {
        uint16_t flags;
        int colour;   // -1: no brackets
    };
    const flag_case cases[] = {
        {0x0300, 0},
        {0x0300 | 5 << 2, 5},    // a player's ship colour
        {0x0340, 16},            // the two sides
        {0x0344, 17},
        {0x0348, 18},            // the structure classes
        {0x0302 | 3 << 2, 3},    // bit 1 (walked) does not matter
        {0x0200, -1},            // not drawn this frame
        {0x0100, -1},            // drawn, not a candidate
        {0x0301, -1},            // a particle
        {0x0700, -1},            // bit 10
        {0x8300, -1},            // bit 15
        {0x0300 | 19 << 2, -1},  // past the colour table
        {0x03FC, -1},
    };
    const bracket_frame f = frame_of(bracket_mode::m1x1);
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::fill(screen.begin(), screen.end(), SENTINEL);
        const model_instance m = instance_at(16, 12, 10, c.flags, f);
        draw_target_brackets(f, &m, 1);
        if (c.colour < 0)
            expect_screen(std::vector<uint16_t>(size_t(SW) * SH, SENTINEL));
        else
            expect_screen(expected_screen(bracket_mode::m1x1, radius_10_box(16, 12, 10, 5), colours[c.colour]));
    }
}

TEST_F(Brackets, BoxesAreClippedToTheViewAndOffViewEntriesDoNotStopTheWalk)
{
    struct clip_case {
        int sx, sy;
        int left, top, right, bottom;
    };
    const clip_case cases[] = {
        {3, 12, 0, 0, SW, SH},     // past the left edge
        {90, 44, 0, 0, SW, SH},    // past the right and bottom edges
        {16, 12, 8, 0, SW, SH},    // the left edge through the top and bottom arms
        {16, 12, 0, 3, SW, 21},    // top and bottom edges through the vertical arms
        {16, 12, 9, 5, 20, 18},    // a view inside the box: nothing left
        {16, 12, 6, 2, 26, 23},    // edges one past the box's own on every side
    };
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.sx * 100 + c.sy);
        std::fill(screen.begin(), screen.end(), SENTINEL);
        bracket_frame f = frame_of(bracket_mode::m1x1);
        f.left = c.left, f.top = c.top, f.right = c.right, f.bottom = c.bottom;
        // An entry wholly left of the view first: its right edge (-1) lies below the left edge.
        const model_instance list[2] = {instance_at(float(c.left) - 11, 12, 10, 0x0300, f),
                                        instance_at(float(c.sx), float(c.sy), 10, 0x0304, f)};
        draw_target_brackets(f, list, 2);
        expect_screen(expected_screen(bracket_mode::m1x1, inside(radius_10_box(c.sx, c.sy, 10, 5), f), colours[1]));
    }
}

TEST_F(Brackets, CentresAtOrBeforeTheNearPlaneGetNoBrackets)
{
    const bracket_frame f = frame_of(bracket_mode::m1x1);
    for (float z : {1.0f, 0.0f, -10.0f, std::numeric_limits<float>::quiet_NaN()}) {
        model_instance m = instance_at(16, 12, 10, 0x0300, f);
        m.z = z;
        draw_target_brackets(f, &m, 1);
    }
    // Not numbers or out of range elsewhere: nothing breaks, nothing lands off the view.
    model_instance m = instance_at(16, 12, 10, 0x0300, f);
    m.radius = std::numeric_limits<float>::infinity();
    draw_target_brackets(f, &m, 1);
    m.radius = 3.0f;
    m.x = 1e30f;
    draw_target_brackets(f, &m, 1);
    expect_screen(std::vector<uint16_t>(size_t(SW) * SH, SENTINEL));
}

// Coverage for rendered rows: row 5 covered over [10, 20) and [30, 35), row 6 whole.
std::vector<cover_row> covered_rows(int rows, int scale)
{
    std::vector<cover_row> r(static_cast<size_t>(rows));
    r[size_t(5 * scale)].kind = cover_row::ranges;
    r[size_t(5 * scale)].entries = {{10, 20}, {30, 35}};
    r[size_t(6 * scale)].kind = cover_row::full;
    return r;
}

TEST_F(Brackets, MaskedLinesSkipCoveredColumnsAndFullRows)
{
    struct masked_case {
        bracket_mode mode;
        bracket_line_fn hline, vline;
        int cover_rows, row_scale;
    };
    // Light mode at full resolution reads coverage row 2y of the 480-row set.
    const masked_case cases[] = {
        {bracket_mode::m1x1, bracket_hline_1x1_masked, bracket_vline_1x1_masked, 48, 1},
        {bracket_mode::m1x1_light, bracket_hline_1x1_masked_light, bracket_vline_1x1_masked_light, 48, 2},
        {bracket_mode::m2x2, bracket_hline_2x2_masked, bracket_vline_2x2_masked, 24, 1},
        {bracket_mode::m2x1, bracket_hline_2x1_masked, bracket_vline_2x1_masked, 24, 1},
    };
    for (const masked_case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        const std::vector<uint8_t> file = coverage_file(covered_rows(c.cover_rows, c.row_scale));
        static bracket_cover cover;
        ASSERT_TRUE(bracket_cover_set(cover, file.data(), file.size(), uint32_t(c.cover_rows)));
        bracket_frame f = frame_of(c.mode);
        f.cover = &cover;
        std::fill(screen.begin(), screen.end(), SENTINEL);
        std::set<pixel> drawn;
        // Across both ranges: the gaps before, between and after them.
        c.hline(f, 5, 31, 5, colour_entry(2));
        for (int x : {5, 6, 7, 8, 9, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29})
            drawn.insert({x, 5});
        // Ending at the first range's start, beginning at the last range's end: drawn whole.
        c.hline(f, 0, 10, 5, colour_entry(2));
        for (int x = 0; x < 10; ++x)
            drawn.insert({x, 5});
        c.hline(f, 36, 38, 5, colour_entry(2));
        for (int x = 36; x < 38; ++x)
            drawn.insert({x, 5});
        // Inside one range, and a fully covered row: nothing.
        c.hline(f, 11, 19, 5, colour_entry(2));
        c.hline(f, 0, 30, 6, colour_entry(2));
        // Down columns 10 and 12 (covered in row 5) and 35 and 40 (open in row 5), all through
        // the full row 6.
        for (int x : {10, 12, 35, 40}) {
            c.vline(f, 3, 9, x, colour_entry(2));
            for (int y : {3, 4, 7, 8})
                drawn.insert({x, y});
        }
        drawn.insert({35, 5});
        drawn.insert({40, 5});
        expect_screen(expected_screen(c.mode, drawn, colour_entry(2)));
    }
}

TEST_F(Brackets, PassWithACockpitKeepsTheBoxOffTheCoverage)
{
    // The box around (16, 12) spans rows 2-22 and columns 6-25: its top row is covered over
    // [8, 23) (part of both arms), and row 19, inside the lower vertical arms, wholly.
    std::vector<cover_row> rows(SH);
    rows[2].kind = cover_row::ranges;
    rows[2].entries = {{8, 23}};
    rows[19].kind = cover_row::full;
    const std::vector<uint8_t> file = coverage_file(rows);
    static bracket_cover cover;
    ASSERT_TRUE(bracket_cover_set(cover, file.data(), file.size(), SH));
    bracket_frame f = frame_of(bracket_mode::m1x1);
    f.cover = &cover;
    const model_instance m = instance_at(16, 12, 10, 0x0300 | 9 << 2, f);
    draw_target_brackets(f, &m, 1);
    std::set<pixel> drawn;
    for (const pixel& p : radius_10_box(16, 12, 10, 5))
        if (!(p.second == 2 && p.first >= 8 && p.first < 23) && p.second != 19)
            drawn.insert(p);
    expect_screen(expected_screen(bracket_mode::m1x1, drawn, colours[9]));
}

TEST_F(Brackets, CoverageFilesThatFailTheCheckAreRefused)
{
    std::vector<cover_row> rows(SH);
    rows[3].kind = cover_row::ranges;
    rows[3].entries = {{20, 10}};   // start after end
    const std::vector<uint8_t> file = coverage_file(rows);
    static bracket_cover cover;
    EXPECT_FALSE(bracket_cover_set(cover, file.data(), file.size(), SH));
    EXPECT_EQ(cover.rows, 0u);
    EXPECT_FALSE(bracket_cover_set(cover, file.data(), file.size() - 4, SH));
}

TEST_F(Brackets, FramePassReadsTheFrameState)
{
    // The frame's own globals: low resolution, Full mode, with a recorded coverage file.
    sw_frame = {};
    sw_frame.frame_base = reinterpret_cast<uint8_t*>(screen.data());
    sw_frame.frame_pitch = SW * 4;
    sw_frame.view_right = SW / 2;
    sw_frame.view_bottom = SH / 2;
    render_low_res = 1;
    render_light_mode = 0;
    proj_scale_x = 32.0f, proj_scale_y = -32.0f, proj_centre_x = 16.0f, proj_centre_y = 12.0f;
    near_plane = 1.0f;
    for (uint32_t i = 0; i < BRACKET_SOFT_COLOURS; ++i)
        bracket_colours[i] = colour_entry(i);
    std::vector<cover_row> rows(SH / 2);
    rows[2].kind = cover_row::full;   // the top row
    const std::vector<uint8_t> file = coverage_file(rows);
    sw_frame_coverage = {file.data(), file.size(), SH / 2};
    const bracket_frame f = frame_of(bracket_mode::m2x2);
    model_instances[0] = instance_at(16, 12, 10, 0x0308, f);
    model_instances[1] = instance_at(16, 12, 10, 0x0200, f);
    model_instance_count = 2;
    sw_draw_target_brackets();
    std::set<pixel> drawn;
    for (const pixel& p : radius_10_box(16, 12, 10, 5))
        if (p.second != 2)
            drawn.insert(p);
    expect_screen(expected_screen(bracket_mode::m2x2, drawn, colour_entry(2)));
    sw_frame_coverage = {};
}

} // namespace
