// Near/far clipping in view space and viewport clipping on the screen, for triangles, lamp-cone
// faces and 3-D lines. Coordinates are stored as f32 in the buffers; the arithmetic between a
// load and the next store is done in double.
#include "engine/soft/beams.h"
#include "engine/soft/soft.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>

clip_vertex clip_polygon[CLIP_BUFFER_RECORDS];
uint32_t clip_polygon_count;
clip_vertex screen_polygon[CLIP_BUFFER_RECORDS];
uint32_t screen_polygon_count;
uint32_t poly_clipped_away;

namespace {

// Result of the row pass of clip_viewport.
clip_vertex row_polygon[CLIP_BUFFER_RECORDS];

// Room for the vertices of a polygon plus the closing copy of its first one.
constexpr uint32_t MAX_POLY_VERTICES = CLIP_BUFFER_RECORDS - 1;

// Doubles beyond the f32 range become infinities (and are rejected by the viewport clip).
float to_f32(double v)
{
    if (std::fabs(v) <= double(FLT_MAX) || std::isnan(v))
        return float(v);
    return v > 0 ? INFINITY : -INFINITY;
}

enum class depth_class { inside, near, far };

depth_class classify(const view_vertex& v)
{
    if (v.sx_word == NEAR_MARKER)
        return depth_class::near;
    if (v.sx_word == FAR_MARKER)
        return depth_class::far;
    return depth_class::inside;
}

view_vertex load_vertex(const view_vertex* base, uint16_t byte_offset)
{
    view_vertex v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(base) + byte_offset, sizeof v);
    return v;
}

void append_kept(const view_vertex& v)
{
    clip_vertex& out = clip_polygon[clip_polygon_count++];
    out.sx = v.sx;
    out.sy = v.sy;
    out.depth = v.z;
}

// The crossing with the plane at depth `plane`, from the end `o` beyond it towards `q`.
void append_crossing(const view_vertex& o, const view_vertex& q, float plane)
{
    double p = plane;
    double t = (p - double(o.z)) / (double(q.z) - double(o.z));
    double x = double(o.x) + (double(q.x) - double(o.x)) * t;
    double y = double(o.y) + (double(q.y) - double(o.y)) * t;
    clip_vertex& out = clip_polygon[clip_polygon_count++];
    out.sx = to_f32(x * double(proj_scale_x) / p + double(proj_centre_x));
    out.sy = to_f32(y * double(proj_scale_y) / p + double(proj_centre_y));
    out.depth = plane;
}

void clip_edge_near_far(const view_vertex& s, const view_vertex& e)
{
    depth_class cs = classify(s), ce = classify(e);
    if (cs == depth_class::inside) {
        append_kept(s);
        if (ce == depth_class::near)
            append_crossing(e, s, near_plane);
        else if (ce == depth_class::far)
            append_crossing(e, s, far_plane);
        return;
    }
    if (cs == depth_class::near) {
        if (ce == depth_class::inside) {
            append_crossing(s, e, near_plane);
        } else if (ce == depth_class::far) {
            append_crossing(s, e, near_plane);
            append_crossing(e, s, far_plane);
        }
        return;
    }
    // Start beyond the far plane.
    if (ce == depth_class::inside) {
        append_crossing(s, e, far_plane);
    } else if (ce == depth_class::near) {
        append_crossing(s, e, far_plane);
        append_crossing(e, s, near_plane);
    }
}

struct pass_point {
    float a, o;
};

pass_point get_point(const clip_vertex& v, int axis)
{
    return axis == 0 ? pass_point{v.sx, v.sy} : pass_point{v.sy, v.sx};
}

// One pass of the viewport clip over the coordinate `a` (0: sx, 1: sy) between lo and hi; the
// other coordinate is `o`. `in` holds n vertices and the closing copy. Returns the number of
// output vertices, or -1 when the output would not fit its buffer.
int clip_pass(const clip_vertex* in, uint32_t n, clip_vertex* out, int axis, float lo_f,
              float hi_f)
{
    double lo = lo_f, hi = hi_f;
    uint32_t count = 0;
    bool overflow = false;
    auto append = [&](float a, float o) {
        if (count >= MAX_POLY_VERTICES) {
            overflow = true;
            return;
        }
        clip_vertex& v = out[count++];
        if (axis == 0) {
            v.sx = a;
            v.sy = o;
        } else {
            v.sy = a;
            v.sx = o;
        }
    };
    for (uint32_t i = 0; i < n; ++i) {
        pass_point s = get_point(in[i], axis);
        pass_point e = get_point(in[i + 1], axis);
        double sa = s.a, so = s.o, ea = e.a, eo = e.o;
        bool s_low = sa <= lo, s_high = sa >= hi;
        bool e_low = ea <= lo, e_high = ea >= hi;
        if ((s_low && e_low) || (s_high && e_high))
            continue;
        if (ea >= sa) {
            if (s_low) {
                s.o = float(so + (eo - so) * (lo - sa) / (ea - sa));
                s.a = lo_f;
                sa = s.a;
                so = s.o;
            }
            append(s.a, s.o);
            if (e_high)
                append(hi_f, float(eo + (so - eo) * (ea - hi) / (ea - sa)));
        } else {
            if (s_high) {
                s.o = float(so + (eo - so) * (sa - hi) / (sa - ea));
                s.a = hi_f;
                sa = s.a;
                so = s.o;
            }
            append(s.a, s.o);
            if (e_low)
                append(lo_f, float(eo + (so - eo) * (lo - ea) / (sa - ea)));
        }
    }
    return overflow ? -1 : int(count);
}

// The near/far stage: clears the counts and the flag, walks the edges (r2, r0), (r0, r1),
// (r1, r2) into clip_polygon. False (flag set) when fewer than three vertices remain.
bool near_far_stage(const view_vertex* vertices, const uint16_t* tri)
{
    clip_polygon_count = 0;
    screen_polygon_count = 0;
    poly_clipped_away = 0;

    view_vertex r0 = load_vertex(vertices, tri[0]);
    view_vertex r1 = load_vertex(vertices, tri[1]);
    view_vertex r2 = load_vertex(vertices, tri[2]);
    clip_edge_near_far(r2, r0);
    clip_edge_near_far(r0, r1);
    clip_edge_near_far(r1, r2);

    if (clip_polygon_count < 3) {
        poly_clipped_away = 1;
        return false;
    }
    return true;
}

// Checks clip_polygon before the passes and adds its closing copy. A polygon that does not fit
// the buffers, or has a coordinate that is not a finite number, has no outline.
bool viewport_input_ok()
{
    uint32_t n = clip_polygon_count;
    screen_polygon_count = 0;
    if (n < 3 || n > MAX_POLY_VERTICES) {
        poly_clipped_away = 1;
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(clip_polygon[i].sx) || !std::isfinite(clip_polygon[i].sy)) {
            poly_clipped_away = 1;
            return false;
        }
    }
    clip_polygon[n] = clip_polygon[0];
    return true;
}

// The row pass and then the column pass over `in` (n vertices and the closing copy) into
// screen_polygon.
void viewport_passes(const clip_vertex* in, uint32_t n)
{
    int rows = clip_pass(in, n, row_polygon, 1, view_top, view_bottom);
    if (rows < 3) {
        poly_clipped_away = 1;
        return;
    }
    row_polygon[rows] = row_polygon[0];

    int columns = clip_pass(row_polygon, uint32_t(rows), screen_polygon, 0, view_left, view_right);
    if (columns < 3) {
        if (columns > 0)
            screen_polygon_count = uint32_t(columns);
        poly_clipped_away = 1;
        return;
    }
    screen_polygon_count = uint32_t(columns);
    screen_polygon[columns] = screen_polygon[0];
}

// clip_polygon walked backwards from record 0: 0, n-1, ..., 1, and the closing copy.
clip_vertex turned_polygon[CLIP_BUFFER_RECORDS];

} // namespace

void clip_near_far(const view_vertex* vertices, const uint16_t* tri)
{
    if (near_far_stage(vertices, tri))
        clip_viewport();
}

void clip_viewport()
{
    if (!viewport_input_ok())
        return;

    // Front faces run counter-clockwise on the screen.
    double x0 = clip_polygon[0].sx, y0 = clip_polygon[0].sy;
    double x1 = clip_polygon[1].sx, y1 = clip_polygon[1].sy;
    double x2 = clip_polygon[2].sx, y2 = clip_polygon[2].sy;
    if (!((x0 - x1) * (y2 - y1) > (y0 - y1) * (x2 - x1))) {
        poly_clipped_away = 1;
        return;
    }
    viewport_passes(clip_polygon, clip_polygon_count);
}

void clip_near_far_beam(const view_vertex* vertices, const uint16_t* tri)
{
    if (!near_far_stage(vertices, tri) || !viewport_input_ok())
        return;
    const uint32_t n = clip_polygon_count;
    // Records 1, 2 and 3 (3 being the closing copy of a triangle); equal products keep the order.
    double x1 = clip_polygon[1].sx, y1 = clip_polygon[1].sy;
    double x2 = clip_polygon[2].sx, y2 = clip_polygon[2].sy;
    double x3 = clip_polygon[3].sx, y3 = clip_polygon[3].sy;
    if ((x1 - x2) * (y3 - y2) < (y1 - y2) * (x3 - x2)) {
        // Back-facing: the passes take the edges in reverse, so the outline comes out
        // counter-clockwise with the same first vertex.
        turned_polygon[0] = clip_polygon[0];
        for (uint32_t k = 1; k < n; ++k)
            turned_polygon[k] = clip_polygon[n - k];
        turned_polygon[n] = clip_polygon[0];
        viewport_passes(turned_polygon, n);
        return;
    }
    viewport_passes(clip_polygon, n);
}

void clip_near_far_cone_glide(const view_vertex* vertices, const uint16_t* tri)
{
    // Either winding, and zero area, goes on to the passes.
    if (near_far_stage(vertices, tri) && viewport_input_ok())
        viewport_passes(clip_polygon, clip_polygon_count);
}

namespace {

// One end of a line: the clipped coordinate, the other one and the reciprocal depth.
struct line_end {
    double sx, sy, w;
};

// The pass of clip_line_3d over a = sx (axis 0) or sy (axis 1) between lo and hi. False when
// the line lies wholly outside.
bool line_pass(line_end& p0, line_end& p1, int axis, double lo, double hi)
{
    auto a = [axis](line_end& p) -> double& { return axis == 0 ? p.sx : p.sy; };
    auto o = [axis](line_end& p) -> double& { return axis == 0 ? p.sy : p.sx; };
    // Stored values are f32.
    auto put = [](double& field, double v) { field = double(to_f32(v)); };
    const bool low0 = a(p0) <= lo, high0 = a(p0) >= hi;
    const bool low1 = a(p1) <= lo, high1 = a(p1) >= hi;
    if ((low0 && low1) || (high0 && high1))
        return false;
    if (a(p1) >= a(p0)) {
        if (low0) {
            const double t = (lo - a(p0)) / (a(p1) - a(p0));
            put(o(p0), o(p0) + (o(p1) - o(p0)) * t);
            put(p0.w, p0.w + (p1.w - p0.w) * t);
            a(p0) = lo;
        }
        if (high1) {
            const double s = (a(p1) - hi) / (a(p1) - a(p0));
            put(o(p1), o(p1) + (o(p0) - o(p1)) * s);
            put(p1.w, p1.w + (p0.w - p1.w) * s);
            a(p1) = hi;
        }
    } else {
        if (high0) {
            const double t = (a(p0) - hi) / (a(p0) - a(p1));
            put(o(p0), o(p0) + (o(p1) - o(p0)) * t);
            put(p0.w, p0.w + (p1.w - p0.w) * t);
            a(p0) = hi;
        }
        if (low1) {
            const double s = (lo - a(p1)) / (a(p0) - a(p1));
            put(o(p1), o(p1) + (o(p0) - o(p1)) * s);
            put(p1.w, p1.w + (p0.w - p1.w) * s);
            a(p1) = lo;
        }
    }
    return true;
}

} // namespace

void clip_line_3d()
{
    poly_clipped_away = 0;
    const view_vertex& A = model_view_vertices[0];
    const view_vertex& B = model_view_vertices[1];
    const depth_class ca = classify(A), cb = classify(B);
    if ((ca == depth_class::near && cb == depth_class::near) ||
        (ca == depth_class::far && cb == depth_class::far)) {
        poly_clipped_away = 1;
        return;
    }
    // Record 0 is the B end, record 1 the A end.
    clip_polygon_count = 0;
    if (cb == depth_class::near) {
        append_crossing(B, A, near_plane);
        if (ca == depth_class::far)
            append_crossing(A, B, far_plane);
        else
            append_kept(A);
    } else if (ca == depth_class::near) {
        if (cb == depth_class::far)
            append_crossing(B, A, far_plane);
        else
            append_kept(B);
        append_crossing(A, B, near_plane);
    } else {
        if (cb == depth_class::far)
            append_crossing(B, A, far_plane);
        else
            append_kept(B);
        if (ca == depth_class::far)
            append_crossing(A, B, far_plane);
        else
            append_kept(A);
    }

    line_end p0{clip_polygon[0].sx, clip_polygon[0].sy, double(to_f32(1.0 / double(clip_polygon[0].depth)))};
    line_end p1{clip_polygon[1].sx, clip_polygon[1].sy, double(to_f32(1.0 / double(clip_polygon[1].depth)))};
    // Ends that are not finite numbers (a depth of 0, values out of range) make no line.
    for (const line_end& p : {p0, p1}) {
        if (!std::isfinite(p.sx) || !std::isfinite(p.sy) || !std::isfinite(p.w)) {
            poly_clipped_away = 1;
            return;
        }
    }
    if (!line_pass(p0, p1, 1, view_top, view_bottom) ||
        !line_pass(p0, p1, 0, view_left, view_right_last)) {
        poly_clipped_away = 1;
        return;
    }
    screen_polygon[0].sx = float(p0.sx);
    screen_polygon[0].sy = float(p0.sy);
    screen_polygon[1].sx = float(p1.sx);
    screen_polygon[1].sy = float(p1.sy);
    clip_polygon[0].depth = float(p0.w);
    clip_polygon[1].depth = float(p1.w);
}
