// Scan conversion of a clipped screen outline into per-row (or per-column) edge entries.
// Conversions truncate towards zero; the arithmetic is done in double.
#include "detmath/convert.h"
#include "engine/soft/soft.h"

#include <initializer_list>

md::span::SpanEdge span_edge_table[EDGE_TABLE_ROWS];
uint32_t edge_first_row, edge_end_row;

namespace {

// Vertices of an outline: records 0..count, the last being the closing copy.
bool outline_fits(uint32_t count)
{
    return count < uint32_t(CLIP_BUFFER_RECORDS);
}

uint32_t round_row(float v)
{
    return uint32_t(trunc_i32(double(v) + 0.5));
}

struct row_range {
    uint32_t low, high;
    void add(uint32_t r)
    {
        if (r < low)
            low = r;
        if (r > high)
            high = r;
    }
};

// Stores the range when it is not empty; rows beyond the table are cut off.
void store_row_range(row_range range)
{
    uint32_t high = range.high;
    if (high > uint32_t(EDGE_TABLE_ROWS))
        high = uint32_t(EDGE_TABLE_ROWS);
    if (range.low < high) {
        edge_first_row = range.low;
        edge_end_row = high;
        poly_clipped_away = 0;
    }
}

// Walks one edge's rows (or columns) [first, end) from `pos`, storing trunc(pos) into the
// chosen half of each entry. Entries outside the table are skipped.
void walk_edge(int64_t first, int64_t end, double pos, double slope, bool second_half)
{
    if (first < 0) {
        if (end <= 0)
            return;
        pos += slope * double(-first);
        first = 0;
    }
    if (end > EDGE_TABLE_ROWS)
        end = EDGE_TABLE_ROWS;
    for (int64_t r = first; r < end; ++r) {
        uint16_t value = uint16_t(uint32_t(trunc_i32(pos)));
        if (second_half)
            span_edge_table[r].right = value;
        else
            span_edge_table[r].left = value;
        pos += slope;
    }
}

// The edge from a to b: down edges give left x, up edges right x.
// Returns false for a horizontal edge.
bool row_edge(const clip_vertex& a, const clip_vertex& b)
{
    double ax = a.sx, ay = a.sy, bx = b.sx, by = b.sy;
    if (by > ay) {
        int32_t first = trunc_i32(ay + 0.5);
        double slope = (bx - ax) / (by - ay);
        double x = ax + 0.5 + (double(first) + 0.5 - ay) * slope;
        walk_edge(first, trunc_i32(by + 0.5), x, slope, false);
        return true;
    }
    if (by < ay) {
        int32_t first = trunc_i32(by + 0.5);
        double slope = (ax - bx) / (ay - by);
        double x = bx + 0.5 + (double(first) + 0.5 - by) * slope;
        walk_edge(first, trunc_i32(ay + 0.5), x, slope, true);
        return true;
    }
    return false;
}

} // namespace

void poly_row_range()
{
    poly_clipped_away = 1;
    uint32_t n = screen_polygon_count;
    if (!outline_fits(n))
        return;
    uint32_t r = round_row(screen_polygon[0].sy);
    row_range range{r, r};
    for (uint32_t i = 1; i <= n; ++i)
        range.add(round_row(screen_polygon[i].sy));
    store_row_range(range);
}

void poly_edge_table()
{
    uint32_t n = screen_polygon_count;
    if (!outline_fits(n))
        return;
    for (uint32_t i = 0; i < n; ++i)
        row_edge(screen_polygon[i], screen_polygon[i + 1]);
}

void poly_edge_table_ranged()
{
    poly_clipped_away = 1;
    uint32_t n = screen_polygon_count;
    if (!outline_fits(n))
        return;
    uint32_t r = round_row(screen_polygon[0].sy);
    row_range range{r, r};
    for (uint32_t i = 0; i < n; ++i) {
        if (row_edge(screen_polygon[i], screen_polygon[i + 1])) {
            range.add(round_row(screen_polygon[i].sy));
            range.add(round_row(screen_polygon[i + 1].sy));
        }
    }
    store_row_range(range);
}

void quad_column_edges()
{
    uint32_t low = 479, high = 0;
    for (int i = 0; i < 4; ++i) {
        const clip_vertex& a = screen_polygon[i];
        const clip_vertex& b = screen_polygon[i + 1];
        double ax = a.sx, ay = a.sy, bx = b.sx, by = b.sy;
        if (bx > ax) {
            int32_t first = trunc_i32(ax + 0.5);
            double slope = (by - ay) / (bx - ax);
            double y = ay + 0.5 + (double(first) + 0.5 - ax) * slope;
            walk_edge(first, int64_t(trunc_i32(bx - 0.5)) + 1, y, slope, true);
        } else if (bx < ax) {
            int32_t first = trunc_i32(bx + 0.5);
            double slope = (ay - by) / (ax - bx);
            double y = by + 0.5 + (double(first) + 0.5 - bx) * slope;
            walk_edge(first, int64_t(trunc_i32(ax - 0.5)) + 1, y, slope, false);
        } else {
            continue;
        }
        for (uint32_t c : {uint32_t(trunc_i32(ax + 0.5)), uint32_t(trunc_i32(bx + 0.5))}) {
            if (c < low)
                low = c;
            if (c > high)
                high = c;
        }
    }
    edge_first_row = low;
    edge_end_row = high < uint32_t(EDGE_TABLE_ROWS) ? high : uint32_t(EDGE_TABLE_ROWS);
}
