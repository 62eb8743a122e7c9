#include "engine/soft/soft.h"
#include "sim/sim_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace {

constexpr int CAM = 3;

void aim(float pitch, float yaw)
{
    camera_table[CAM] = camera_record{};
    camera_table[CAM].pitch = pitch;
    camera_table[CAM].yaw = yaw;
}

std::vector<uint32_t> build(uint32_t n, float pitch, float yaw)
{
    view_range_set(n);
    aim(pitch, yaw);
    visible_cells_build(CAM);
    return std::vector<uint32_t>(visible_cells, visible_cells + visible_cell_count);
}

TEST(VisibleCells, StraightAheadListsRowsOutwardAndColumnsFromTheCentre)
{
    const std::vector<uint32_t> got = build(10, 0.0f, 0.0f);
    std::vector<uint32_t> want;
    for (uint32_t r = 17; r <= 27; ++r) {
        for (uint32_t c = 18; c >= 9; --c)
            want.push_back(r * 36 + c);
        for (uint32_t c = 19; c <= 27; ++c)
            want.push_back(r * 36 + c);
    }
    ASSERT_EQ(want.size(), 209u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(edge_first_row, 0u);
    EXPECT_EQ(edge_end_row, 0u);
    // The footprint quad was left in screen_polygon, closed by a copy of its first corner.
    EXPECT_EQ(screen_polygon_count, 4u);
    const float corners[5][2] = {{9, 17}, {9, 28}, {27, 28}, {27, 17}, {9, 17}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(screen_polygon[i].sx, corners[i][0]) << i;
        EXPECT_EQ(screen_polygon[i].sy, corners[i][1]) << i;
    }
}

// The rows the list covers, first and last row index and the number of cells per row.
struct row_shape {
    uint32_t n;
    float pitch;
    uint32_t first_row, last_row, columns_per_row;
    uint32_t first_listed_row;
};

TEST(VisibleCells, PitchPullsTheFootprintBackAndLengthensIt)
{
    const float pi = 3.14159265f;
    const row_shape cases[] = {
        // Looking straight down: S = 7.07, s = 3: rows 18 - 11.07 .. 18 + 5.93.
        {10, pi / 2, 7, 23, 19, 17},
        // Upside down: S = n, s = 0: from n + 1 behind to 0 ahead.
        {10, pi, 7, 17, 19, 17},
        // Fifteen cells, level: W = 54, q = 13: rows 26 .. 41, columns 14 .. 40.
        {15, 0.0f, 26, 41, 27, 26},
    };
    for (const row_shape& c : cases) {
        const std::vector<uint32_t> got = build(c.n, c.pitch, 0.0f);
        const uint32_t W = uint32_t(terrain_window_size);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front() / W, c.first_listed_row) << c.n << " " << c.pitch;
        uint32_t lo = 1000, hi = 0;
        for (uint32_t cell : got) {
            lo = std::min(lo, cell / W);
            hi = std::max(hi, cell / W);
        }
        EXPECT_EQ(lo, c.first_row) << c.n << " " << c.pitch;
        EXPECT_EQ(hi, c.last_row) << c.n << " " << c.pitch;
        EXPECT_EQ(got.size(), (c.last_row - c.first_row + 1) * c.columns_per_row) << c.n << " " << c.pitch;
    }
}

TEST(VisibleCells, UpsideDownListsRowsFromTheCameraRowBackwards)
{
    const std::vector<uint32_t> got = build(10, 3.14159265f, 0.0f);
    ASSERT_EQ(got.size(), 209u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i] / 36, 17 - i / 19) << i;
}

// Rows list consecutive cells of one row first; columns list cells of one column.
TEST(VisibleCells, HeadingDecidesRowsOrColumns)
{
    struct heading {
        float yaw;
        bool by_rows;
    };
    const heading cases[] = {
        {0.7853982f, true},
        {std::nextafter(0.7853982f, 4.0f), false},
        {2.3561945f, false},
        {std::nextafter(2.3561945f, 4.0f), true},
        {3.9269907f, true},
        {std::nextafter(3.9269907f, 5.0f), false},
        {5.497787f, false},
        {std::nextafter(5.497787f, 6.0f), true},
    };
    for (const heading& h : cases) {
        const std::vector<uint32_t> got = build(10, 0.0f, h.yaw);
        ASSERT_GE(got.size(), 2u);
        const int step = int(got[1]) - int(got[0]);
        if (h.by_rows)
            EXPECT_EQ(std::abs(step), 1) << h.yaw;
        else
            EXPECT_EQ(std::abs(step), 36) << h.yaw;
    }
}

// Checks each line's cells against the order rule, with the line's covered range taken from the
// list itself. Returns how many lines lay wholly on the low side of the centre.
int check_line_order(const std::vector<uint32_t>& got, uint32_t W, bool by_rows)
{
    const int32_t cc = int32_t(W >> 1);
    int wholly_low = 0;
    size_t i = 0;
    std::set<uint32_t> lines_seen;
    while (i < got.size()) {
        const uint32_t line = by_rows ? got[i] / W : got[i] % W;
        EXPECT_TRUE(lines_seen.insert(line).second) << "line listed twice: " << line;
        std::vector<int32_t> pos;
        while (i < got.size() && (by_rows ? got[i] / W : got[i] % W) == line) {
            pos.push_back(int32_t(by_rows ? got[i] % W : got[i] / W));
            ++i;
        }
        const int32_t lo = *std::min_element(pos.begin(), pos.end());
        const int32_t hi = *std::max_element(pos.begin(), pos.end());
        EXPECT_EQ(size_t(hi - lo + 1), pos.size());
        std::vector<int32_t> want;
        if (by_rows) {
            if (hi <= cc) {
                for (int32_t c = hi; c >= lo; --c)
                    want.push_back(c);
                if (hi < cc)
                    ++wholly_low;
            } else if (lo >= cc) {
                for (int32_t c = lo; c <= hi; ++c)
                    want.push_back(c);
            } else {
                for (int32_t c = cc; c >= lo; --c)
                    want.push_back(c);
                for (int32_t c = cc + 1; c <= hi; ++c)
                    want.push_back(c);
            }
        } else {
            if (hi < cc) {
                for (int32_t r = hi; r >= lo; --r)
                    want.push_back(r);
                ++wholly_low;
            } else if (lo >= cc) {
                for (int32_t r = lo; r <= hi; ++r)
                    want.push_back(r);
            } else {
                for (int32_t r = cc - 1; r >= lo; --r)
                    want.push_back(r);
                for (int32_t r = cc; r <= hi; ++r)
                    want.push_back(r);
            }
        }
        EXPECT_EQ(pos, want) << "line " << line;
    }
    return wholly_low;
}

TEST(VisibleCells, LinesLeftOfTheCentreRunRightToLeft)
{
    // Heading just short of 5/4 pi, by rows: the far rows lie wholly left of the centre column.
    const std::vector<uint32_t> rows = build(10, 0.0f, 3.92f);
    EXPECT_GT(check_line_order(rows, 36, true), 0);
    // Just past 5/4 pi, by columns: the far columns lie wholly below the centre row.
    const std::vector<uint32_t> columns = build(10, 0.0f, 3.94f);
    EXPECT_GT(check_line_order(columns, 36, false), 0);
}

TEST(VisibleCells, LinesAlternateAroundTheCameraLine)
{
    // Heading 3/2 pi by columns: the columns run from the camera column outward, left side first.
    const std::vector<uint32_t> got = build(10, 0.3f, 4.712389f);
    std::vector<uint32_t> order;
    for (uint32_t cell : got)
        if (order.empty() || order.back() != cell % 36)
            order.push_back(cell % 36);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], 18u);
    EXPECT_EQ(order[1], 19u);
    EXPECT_EQ(order[2], 17u);
    check_line_order(got, 36, false);
}

// Every heading, pitch and view range: cells unique and inside the window.
TEST(VisibleCells, EveryPoseStaysInsideTheWindow)
{
    for (uint32_t n = 10; n <= 15; ++n)
        for (int p = 0; p < 16; ++p)
            for (int y = 0; y < 64; ++y) {
                const float pitch = float(p) * 6.2831853f / 16.0f;
                const float yaw = float(y) * 6.2831853f / 64.0f;
                const std::vector<uint32_t> got = build(n, pitch, yaw);
                const uint32_t W = uint32_t(terrain_window_size);
                ASSERT_GT(got.size(), 0u);
                ASSERT_LE(got.size(), size_t(W * W));
                std::set<uint32_t> seen;
                for (uint32_t cell : got) {
                    ASSERT_LT(cell, W * W) << n << " " << pitch << " " << yaw;
                    ASSERT_TRUE(seen.insert(cell).second) << n << " " << pitch << " " << yaw;
                }
            }
}

TEST(VisibleCells, AnglesThatAreNotNumbersStayInsideTheWindow)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct angles {
        float pitch, yaw;
    };
    for (angles a : {angles{nan, 0.0f}, angles{0.0f, nan}, angles{nan, nan}, angles{1e30f, -1e30f}}) {
        const std::vector<uint32_t> got = build(12, a.pitch, a.yaw);
        const uint32_t W = uint32_t(terrain_window_size);
        ASSERT_LE(got.size(), size_t(W * W));
        for (uint32_t cell : got)
            ASSERT_LT(cell, W * W);
    }
}

TEST(VisibleCells, UnknownCameraListsNothing)
{
    build(10, 0.0f, 0.0f);
    ASSERT_GT(visible_cell_count, 0u);
    visible_cells_build(CAMERA_COUNT);
    EXPECT_EQ(visible_cell_count, 0u);
}

} // namespace
