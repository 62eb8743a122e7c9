// Visible-cell list: the camera's ground footprint over the terrain window, scan-converted by
// rows or by columns and listed outward from the camera's cell (the drawing order, nearest first).
#include "engine/soft/soft.h"

#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "sim/sim_step.h"

uint32_t visible_cells[TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX];
uint32_t visible_cell_count;

namespace {

// Appends cells of one window; anything outside the window or past its W x H cells is dropped.
struct cell_list {
    int32_t W, H;
    uint32_t count;

    void add(int32_t row, int32_t column)
    {
        if (row < 0 || row >= H || column < 0 || column >= W)
            return;
        if (count >= uint32_t(W * H))
            return;
        visible_cells[count++] = uint32_t(row * W + column);
    }
};

// The converted range [first, end), limited to the window; only lines inside it are listed.
struct line_range {
    int32_t first, end;
};

line_range clamp_range(uint32_t first, uint32_t end, int32_t size)
{
    const int32_t f = first > uint32_t(size) ? size : int32_t(first);
    const int32_t e = end > uint32_t(size) ? size : int32_t(end);
    return {f, e};
}

// Table values beyond the window are clamped to one past it, so loops stay short;
// the cells themselves are range-checked again by cell_list::add.
int32_t bound_of(uint16_t v, int32_t size) { return int32_t(v) > size ? size : int32_t(v); }

// Row r with table entry (left, right), both inclusive column bounds.
void list_row(cell_list& out, int32_t r, md::span::SpanEdge e, int32_t cc)
{
    const int32_t left = bound_of(e.left, out.W), right = bound_of(e.right, out.W);
    if (right <= cc) {
        for (int32_t c = right; c >= left; --c)
            out.add(r, c);
    } else if (left >= cc) {
        for (int32_t c = left; c <= right; ++c)
            out.add(r, c);
    } else {
        for (int32_t c = cc; c >= left; --c)
            out.add(r, c);
        for (int32_t c = cc + 1; c <= right; ++c)
            out.add(r, c);
    }
}

// Column c with table entry (low, high), both inclusive row bounds; cc is the centre row.
void list_column(cell_list& out, int32_t c, md::span::SpanEdge e, int32_t cc)
{
    const int32_t low = bound_of(e.left, out.H), high = bound_of(e.right, out.H);
    if (high < cc) {
        for (int32_t r = high; r >= low; --r)
            out.add(r, c);
    } else if (low >= cc && high > cc) {
        for (int32_t r = low; r <= high; ++r)
            out.add(r, c);
    } else if (low >= cc) {
        for (int32_t r = high; r >= low; --r)
            out.add(r, c);
    } else {
        for (int32_t r = cc - 1; r >= low; --r)
            out.add(r, c);
        for (int32_t r = cc; r <= high; ++r)
            out.add(r, c);
    }
}

} // namespace

void visible_cells_build(int camera)
{
    visible_cell_count = 0;
    const float* p = camera_record_pose(camera);
    const int32_t W = terrain_window_size;
    if (!p || W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    const int32_t H = W;
    const float pitch = p[3], yaw = p[4];

    // Footprint in view-aligned cell units: X across, Y along the view.
    const float n = view_footprint[0];
    const float q = view_footprint[4];
    const float S = det_sin(pitch * 0.5f) * n;
    int64_t si = trunc_i32(det_sin(pitch) * 3.0f);  // INT32_MIN for a pitch that is not a number
    if (si < 0)
        si = -si;
    if (si > 3)
        si = 3;
    const float s = float(si);
    const float near_y = -1.0f - S - s;
    const float far_y = n - S + s;
    const float corner[4][2] = {{-q, near_y}, {-q, far_y}, {q, far_y}, {q, near_y}};

    const float sy = det_sin(yaw), cy = det_cos(yaw);
    const float half_w = float(W >> 1), half_h = float(H >> 1);
    for (int i = 0; i < 4; ++i) {
        const float X = corner[i][0], Y = corner[i][1];
        clip_vertex& v = screen_polygon[i];
        v = clip_vertex{};
        v.sx = Y * sy + X * cy + half_w;
        v.sy = Y * cy - X * sy + half_h;
    }
    screen_polygon[4] = screen_polygon[0];
    screen_polygon_count = 4;

    cell_list out{W, H, 0};
    const int32_t cc = W >> 1, cr = H >> 1;
    const bool by_rows = yaw <= 0.7853982f || (yaw > 2.3561945f && yaw <= 3.9269907f) || yaw > 5.497787f;
    if (by_rows) {
        poly_edge_table_ranged();
        if (!poly_clipped_away) {
            const line_range lines = clamp_range(edge_first_row, edge_end_row, H);
            int32_t up = cr - 1, down = cr;
            while (up >= lines.first || down < lines.end) {
                if (up >= lines.first) {
                    if (up < lines.end)
                        list_row(out, up, span_edge_table[up], cc);
                    --up;
                }
                if (down < lines.end) {
                    if (down >= lines.first)
                        list_row(out, down, span_edge_table[down], cc);
                    ++down;
                }
            }
        }
    } else {
        quad_column_edges();
        const line_range lines = clamp_range(edge_first_row, edge_end_row, W);
        int32_t leftward = cc, rightward = cc + 1;
        while (leftward >= lines.first || rightward < lines.end) {
            if (leftward >= lines.first) {
                if (leftward < lines.end)
                    list_column(out, leftward, span_edge_table[leftward], cc);
                --leftward;
            }
            if (rightward < lines.end) {
                if (rightward >= lines.first)
                    list_column(out, rightward, span_edge_table[rightward], cc);
                ++rightward;
            }
        }
    }
    visible_cell_count = out.count;
    edge_first_row = 0;
    edge_end_row = 0;
}
