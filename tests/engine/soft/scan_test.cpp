// Scan conversion of screen outlines into the edge table.
#include "engine/soft/soft.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

struct pt {
    float x, y;
};

void set_view() { probe::view_rect(100, 64); }

void set_outline(const std::vector<pt>& p)
{
    for (size_t i = 0; i < p.size(); ++i)
        screen_polygon[i] = {p[i].x, p[i].y, 0, 0, 0, 0, 0, 0, 0};
    screen_polygon[p.size()] = screen_polygon[0];
    screen_polygon_count = uint32_t(p.size());
}

// Row range and edges of a counter-clockwise outline; false when it covers no row.
bool convert(const std::vector<pt>& p)
{
    set_outline(p);
    poly_row_range();
    if (poly_clipped_away)
        return false;
    poly_edge_table();
    return true;
}

view_vertex at_screen(float sx, float sy)
{
    view_vertex v{};
    v.z = 10;
    v.x = (sx - proj_centre_x) * 10 / proj_scale_x;
    v.y = (sy - proj_centre_y) * 10 / proj_scale_y;
    v.sx = sx;
    v.sy = sy;
    return v;
}

// Per-pixel cover counts of a 640x480 view.
struct coverage {
    std::vector<int> count = std::vector<int>(640 * 480, 0);

    // Clips (r0, r1, r2) and adds the pixels the scan conversion gives it.
    void add_triangle(pt a, pt b, pt c)
    {
        view_vertex v[3] = {at_screen(a.x, a.y), at_screen(b.x, b.y), at_screen(c.x, c.y)};
        const uint16_t tri[3] = {0, 24, 48};
        clip_near_far(v, tri);
        add_outline();
    }
    void add_outline()
    {
        if (poly_clipped_away)
            return;
        poly_row_range();
        if (poly_clipped_away)
            return;
        poly_edge_table();
        for (uint32_t r = edge_first_row; r < edge_end_row; ++r) {
            ASSERT_LT(r, 480u);
            ASSERT_LE(span_edge_table[r].left, span_edge_table[r].right) << "row " << r;
            ASSERT_LE(span_edge_table[r].right, 640) << "row " << r;
            for (uint32_t c = span_edge_table[r].left; c < span_edge_table[r].right; ++c)
                ++count[r * 640 + c];
        }
    }
};

class Scan : public ::testing::Test {
protected:
    void SetUp() override { set_view(); }
};

TEST_F(Scan, TriangleWithinOneRowCoversNothing)
{
    edge_first_row = 7;
    edge_end_row = 9;
    set_outline({{10, 10.2f}, {5, 10.4f}, {20, 10.49f}});
    poly_row_range();
    EXPECT_EQ(poly_clipped_away, 1u);
    EXPECT_EQ(edge_first_row, 7u);
    EXPECT_EQ(edge_end_row, 9u);
    poly_edge_table_ranged();
    EXPECT_EQ(poly_clipped_away, 1u);
    EXPECT_EQ(edge_end_row, 9u);
}

TEST_F(Scan, HalfRowBoundaries)
{
    // Lower boundary at 20.5: row 20 is covered. Upper boundary at 20.5: starts at row 21.
    ASSERT_TRUE(convert({{10, 10}, {10, 20.5f}, {30, 20.5f}, {30, 10}}));
    EXPECT_EQ(edge_first_row, 10u);
    EXPECT_EQ(edge_end_row, 21u);
    ASSERT_TRUE(convert({{10, 20.5f}, {10, 30}, {30, 30}, {30, 20.5f}}));
    EXPECT_EQ(edge_first_row, 21u);
    EXPECT_EQ(edge_end_row, 30u);
}

TEST_F(Scan, ColumnBoundariesAndCorners)
{
    // Left edge at x = 10.5 leaves column 10 out; right edge at 20.5 covers column 20.
    ASSERT_TRUE(convert({{10.5f, 5}, {10.5f, 15}, {20.5f, 15}, {20.5f, 5}}));
    EXPECT_EQ(edge_first_row, 5u);
    EXPECT_EQ(edge_end_row, 15u);
    for (uint32_t r = 5; r < 15; ++r) {
        EXPECT_EQ(span_edge_table[r].left, 11);
        EXPECT_EQ(span_edge_table[r].right, 21);
    }
    // A slanted left edge from (0, 0) to (8, 8), right edge at the view's right side.
    ASSERT_TRUE(convert({{0, 0}, {8, 8}, {640, 8}, {640, 0}}));
    EXPECT_EQ(edge_first_row, 0u);
    EXPECT_EQ(edge_end_row, 8u);
    for (uint32_t r = 0; r < 8; ++r) {
        // Left boundary at x = r + 0.5 at the row's centre: column r is not covered.
        EXPECT_EQ(span_edge_table[r].left, r + 1) << r;
        EXPECT_EQ(span_edge_table[r].right, 640) << r;
    }
}

TEST_F(Scan, SlopedEdgesExactValues)
{
    // Left edge from (100, 10) down to (80, 50): x at row r's centre = 100 - (r + 0.5 - 10) / 2.
    // Right edge from (120, 50) up to (140, 10): x = 140 - (r + 0.5 - 10) / 2.
    ASSERT_TRUE(convert({{100, 10}, {80, 50}, {120, 50}, {140, 10}}));
    ASSERT_EQ(edge_first_row, 10u);
    ASSERT_EQ(edge_end_row, 50u);
    for (uint32_t r = 10; r < 50; ++r) {
        double off = (r + 0.5 - 10) / 2;
        EXPECT_EQ(span_edge_table[r].left, uint16_t(std::floor(100 - off + 0.5))) << r;
        EXPECT_EQ(span_edge_table[r].right, uint16_t(std::floor(140 - off + 0.5))) << r;
    }
}

TEST_F(Scan, HorizontalEdgesAddNoRows)
{
    // Rows of the lower right triangle only; the horizontal top edge writes nothing.
    for (auto& e : span_edge_table)
        e = {0xAAAA, 0xBBBB};
    ASSERT_TRUE(convert({{10, 10}, {30, 20}, {30, 10}}));
    EXPECT_EQ(edge_first_row, 10u);
    EXPECT_EQ(edge_end_row, 20u);
    for (uint32_t r = 0; r < EDGE_TABLE_ROWS; ++r) {
        if (r >= 10 && r < 20) {
            EXPECT_EQ(span_edge_table[r].right, 30);
        } else {
            EXPECT_EQ(span_edge_table[r].left, 0xAAAA) << r;
            EXPECT_EQ(span_edge_table[r].right, 0xBBBB) << r;
        }
    }
}

TEST_F(Scan, RangedPassMatchesRangeThenEdges)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(-200, 840), y(-200, 680);
    int compared = 0;
    for (int n = 0; n < 300; ++n) {
        view_vertex v[3] = {at_screen(x(rng), y(rng)), at_screen(x(rng), y(rng)),
                            at_screen(x(rng), y(rng))};
        const uint16_t tri[3] = {0, 24, 48};
        clip_near_far(v, tri);
        if (poly_clipped_away)
            continue;
        poly_row_range();
        uint32_t flag = poly_clipped_away, first = edge_first_row, end = edge_end_row;
        if (flag)
            continue;
        poly_edge_table();
        std::vector<md::span::SpanEdge> a(span_edge_table + first, span_edge_table + end);
        for (auto& e : span_edge_table)
            e = {0, 0};
        poly_clipped_away = 1;
        poly_edge_table_ranged();
        ASSERT_EQ(poly_clipped_away, 0u);
        ASSERT_EQ(edge_first_row, first);
        ASSERT_EQ(edge_end_row, end);
        for (uint32_t r = first; r < end; ++r) {
            ASSERT_EQ(span_edge_table[r].left, a[r - first].left);
            ASSERT_EQ(span_edge_table[r].right, a[r - first].right);
        }
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

TEST_F(Scan, QuadSplitInTwoCoversEveryPixelOnce)
{
    // Convex quads at several orientations, split along either diagonal: the two triangles
    // together cover exactly the pixels of the whole quad, none twice.
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int n = 0; n < 40; ++n) {
        double cx = 150 + 340 * unit(rng), cy = 100 + 280 * unit(rng);
        double angle = 6.283185307 * unit(rng);
        pt q[4];
        for (int k = 0; k < 4; ++k) {
            // Counter-clockwise on the screen (y down): angles decrease.
            double a = angle - k * 1.5707963 + 0.4 * (unit(rng) - 0.5);
            double r = 40 + 90 * unit(rng);
            q[k] = {float(cx + r * std::cos(a)), float(cy + r * std::sin(a))};
        }
        bool convex = true;
        for (int k = 0; k < 4; ++k) {
            pt p0 = q[k], p1 = q[(k + 1) % 4], p2 = q[(k + 2) % 4];
            if (!((double(p0.x) - p1.x) * (double(p2.y) - p1.y) >
                  (double(p0.y) - p1.y) * (double(p2.x) - p1.x) + 1.0))
                convex = false;
        }
        if (!convex)
            continue;
        coverage whole;
        clip_polygon_count = 4;
        for (int k = 0; k < 4; ++k)
            clip_polygon[k] = {q[k].x, q[k].y, 10, 0, 0, 0, 0, 0, 0};
        poly_clipped_away = 0;
        clip_viewport();
        ASSERT_EQ(poly_clipped_away, 0u);
        whole.add_outline();

        for (int diag = 0; diag < 2; ++diag) {
            SCOPED_TRACE(testing::Message() << "quad " << n << " diagonal " << diag);
            pt a = q[diag], b = q[diag + 1], c = q[diag + 2], d = q[(diag + 3) % 4];
            coverage halves;
            halves.add_triangle(a, b, c);
            halves.add_triangle(a, c, d);
            int covered = 0;
            for (size_t i = 0; i < halves.count.size(); ++i) {
                ASSERT_LE(halves.count[i], 1) << "pixel " << i % 640 << "," << i / 640;
                ASSERT_EQ(halves.count[i], whole.count[i])
                    << "pixel " << i % 640 << "," << i / 640;
                covered += halves.count[i];
            }
            EXPECT_GT(covered, 1000);
        }
    }
}

TEST_F(Scan, TrianglesCutByTheViewCoverPixelsAtMostOnce)
{
    // A fan around a point near a corner of the view, reaching well outside it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int n = 0; n < 10; ++n) {
        pt centre{float(620 + 40 * unit(rng)), float(-20 + 40 * unit(rng))};
        coverage fan;
        const int spokes = 7;
        pt rim[spokes];
        for (int k = 0; k < spokes; ++k) {
            double a = -6.283185307 * (k + 0.3 * unit(rng)) / spokes;
            rim[k] = {float(centre.x + 300 * std::cos(a)), float(centre.y + 300 * std::sin(a))};
        }
        for (int k = 0; k < spokes; ++k)
            fan.add_triangle(centre, rim[k], rim[(k + 1) % spokes]);
        int covered = 0;
        for (int c : fan.count) {
            ASSERT_LE(c, 1);
            covered += c;
        }
        EXPECT_GT(covered, 1000);
        // Every pixel within 100 of the centre (and inside the view) is covered.
        for (int r = 0; r < 480; ++r)
            for (int c = 0; c < 640; ++c) {
                double dx = c + 0.5 - centre.x, dy = r + 0.5 - centre.y;
                if (dx * dx + dy * dy < 100 * 100) {
                    ASSERT_EQ(fan.count[r * 640 + c], 1) << c << "," << r;
                }
            }
    }
}

TEST_F(Scan, ColumnWalk)
{
    // Right-going top edge (1,1)-(9,5), vertical (9,5)-(9,9), left-going bottom (9,9)-(1,9),
    // vertical back up.
    for (auto& e : span_edge_table)
        e = {0xAAAA, 0xBBBB};
    set_outline({{1, 1}, {9, 5}, {9, 9}, {1, 9}});
    uint32_t flag = poly_clipped_away = 7;
    quad_column_edges();
    EXPECT_EQ(poly_clipped_away, flag);
    EXPECT_EQ(edge_first_row, 1u);
    EXPECT_EQ(edge_end_row, 9u);
    const uint16_t top[] = {1, 2, 2, 3, 3, 4, 4, 5};
    for (int c = 1; c <= 8; ++c) {
        EXPECT_EQ(span_edge_table[c].right, top[c - 1]) << c;
        EXPECT_EQ(span_edge_table[c].left, 9) << c;
    }
    EXPECT_EQ(span_edge_table[0].left, 0xAAAA);
    EXPECT_EQ(span_edge_table[9].left, 0xAAAA);
    EXPECT_EQ(span_edge_table[9].right, 0xBBBB);

    // An edge from sx 3.6 to 3.9 covers no column; vertical edges are skipped.
    for (auto& e : span_edge_table)
        e = {0xAAAA, 0xBBBB};
    set_outline({{3.6f, 1}, {3.9f, 4}, {3.9f, 8}, {3.6f, 8}});
    quad_column_edges();
    for (auto& e : span_edge_table) {
        ASSERT_EQ(e.left, 0xAAAA);
        ASSERT_EQ(e.right, 0xBBBB);
    }
    EXPECT_EQ(edge_first_row, 4u);
    EXPECT_EQ(edge_end_row, 4u);

    // All four points in one column: an empty range.
    set_outline({{5, 1}, {5, 4}, {5, 8}, {5, 2}});
    quad_column_edges();
    EXPECT_EQ(edge_first_row, 479u);
    EXPECT_EQ(edge_end_row, 0u);
}

TEST_F(Scan, OutlinesBeyondTheTableWriteNothingOutsideIt)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<pt> outlines[] = {
        {{10, -300}, {5, 900}, {600, 700}},
        {{10, 1e9f}, {5, -1e9f}, {600, 3e9f}},
        {{nan, 10}, {5, nan}, {600, 300}},
        {{-1e30f, 10}, {1e30f, 600}, {600, -1e30f}, {3, 3}},
    };
    for (auto& o : outlines) {
        set_outline(o);
        poly_row_range();
        if (!poly_clipped_away) {
            EXPECT_LE(edge_end_row, uint32_t(EDGE_TABLE_ROWS));
        }
        poly_edge_table();
        poly_edge_table_ranged();
        if (!poly_clipped_away) {
            EXPECT_LE(edge_end_row, uint32_t(EDGE_TABLE_ROWS));
        }
        if (o.size() == 4) {
            quad_column_edges();
            EXPECT_LE(edge_end_row, uint32_t(EDGE_TABLE_ROWS));
        }
    }
    // A count that does not fit the outline buffer reads and writes nothing.
    screen_polygon_count = 40;
    poly_row_range();
    EXPECT_EQ(poly_clipped_away, 1u);
    poly_edge_table();
    poly_edge_table_ranged();
    EXPECT_EQ(poly_clipped_away, 1u);
}

TEST_F(Scan, RightEdgeOnTheViewSide)
{
    // A clipped polygon touching sx = 640 gives right x 640.
    view_vertex v[3] = {at_screen(600, 100), at_screen(600, 200), at_screen(700, 150)};
    const uint16_t tri[3] = {0, 24, 48};
    clip_near_far(v, tri);
    ASSERT_EQ(poly_clipped_away, 0u);
    poly_row_range();
    ASSERT_EQ(poly_clipped_away, 0u);
    poly_edge_table();
    EXPECT_EQ(edge_first_row, 100u);
    EXPECT_EQ(edge_end_row, 200u);
    EXPECT_EQ(span_edge_table[150].right, 640);
    EXPECT_EQ(span_edge_table[145].right, 640);
    EXPECT_EQ(span_edge_table[100].right, 601);   // 600.5 + 0.5 * slope 2
}

} // namespace
