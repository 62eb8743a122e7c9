// The board path's triangle clipper: near and far planes with projection, facing, then the row
// and column bands of the view, into clipped_polygon.
#include "engine/glide/glide.h"

namespace {

using md::glide::setup_vertex;

enum corner_class { INSIDE, NEAR, FAR };

corner_class classify(const setup_vertex& v)
{
    if (v.screen_x_word == NEAR_MARKER)
        return NEAR;
    if (v.screen_x_word == FAR_MARKER)
        return FAR;
    return INSIDE;
}

// Work lists, each with room for the closing copy. Step 1 gives at most 5 vertices. A convex
// polygon gains at most two vertices per band (7, then 9), but each edge may append two, so
// the lists take that bound: a polygon that float rounding bent out of convexity cannot write
// past them, and one left with more than 9 vertices is dropped.
clip_vertex depth_list[6];
clip_vertex row_list[2 * 5 + 1];
clip_vertex column_list[2 * 2 * 5 + 1];

void append_inside(clip_vertex* out, int& n, const setup_vertex& p)
{
    const float w = 1.0f / p.z;
    out[n++] = clip_vertex{p.screen_x, p.screen_y, w, p.u * w, p.v * w, p.attr1, p.attr2, p.attr3, p.attr4};
}

// The point where the edge from the outside corner o to j crosses z = plane, projected there.
void append_cut(clip_vertex* out, int& n, const setup_vertex& o, const setup_vertex& j, float plane)
{
    const float t = (plane - o.z) / (j.z - o.z);
    const float x = o.x + (j.x - o.x) * t;
    const float y = o.y + (j.y - o.y) * t;
    const float u = o.u + (j.u - o.u) * t;
    const float v = o.v + (j.v - o.v) * t;
    const float w = 1.0f / plane;
    out[n++] = clip_vertex{x * proj_scale_x / plane + proj_centre_x,
                           y * proj_scale_y / plane + proj_centre_y,
                           w,
                           u * w,
                           v * w,
                           o.attr1 + (j.attr1 - o.attr1) * t,
                           o.attr2 + (j.attr2 - o.attr2) * t,
                           o.attr3 + (j.attr3 - o.attr3) * t,
                           o.attr4 + (j.attr4 - o.attr4) * t};
}

// Step 1: at most 5 vertices are appended (3 corners, one cut per plane crossed).
int depth_clip(clip_vertex* out)
{
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        const setup_vertex& p = setup_triangle[i];
        const setup_vertex& q = setup_triangle[i + 1];
        const corner_class cp = classify(p), cq = classify(q);
        if (cp == INSIDE)
            append_inside(out, n, p);
        if (cp == INSIDE && cq == NEAR)
            append_cut(out, n, q, p, near_plane);
        else if (cp == INSIDE && cq == FAR)
            append_cut(out, n, q, p, far_plane);
        else if (cp == NEAR && cq == INSIDE)
            append_cut(out, n, p, q, near_plane);
        else if (cp == NEAR && cq == FAR) {
            append_cut(out, n, p, q, near_plane);
            append_cut(out, n, q, p, far_plane);
        } else if (cp == FAR && cq == INSIDE)
            append_cut(out, n, p, q, far_plane);
        else if (cp == FAR && cq == NEAR) {
            append_cut(out, n, p, q, far_plane);
            append_cut(out, n, q, p, near_plane);
        }
    }
    return n;
}

// Field k of a clip vertex: 0 sx, 1 sy.
inline float& key(clip_vertex& v, int k) { return k == 0 ? v.sx : v.sy; }

// c moved towards d so that its key equals b (t from c, the vertex beyond the bound).
void move_onto(clip_vertex& c, const clip_vertex& d, int k, float b)
{
    const float ck = k == 0 ? c.sx : c.sy;
    const float dk = k == 0 ? d.sx : d.sy;
    const float t = (b - ck) / (dk - ck);
    float* cf = &c.sx;
    const float* df = &d.sx;
    for (int f = 0; f < 9; ++f)
        if (f != k)
            cf[f] = cf[f] + (df[f] - cf[f]) * t;
    key(c, k) = b;
}

// The point on the edge c-d whose key is b, interpolated from d (the vertex beyond the bound).
clip_vertex meet(const clip_vertex& c, const clip_vertex& d, int k, float b)
{
    const float ck = k == 0 ? c.sx : c.sy;
    const float dk = k == 0 ? d.sx : d.sy;
    const float t = (b - dk) / (ck - dk);
    clip_vertex r;
    float* rf = &r.sx;
    const float* cf = &c.sx;
    const float* df = &d.sx;
    for (int f = 0; f < 9; ++f)
        rf[f] = df[f] + (cf[f] - df[f]) * t;
    key(r, k) = b;
    return r;
}

// Steps 3 and 4: one walk over both bounds of a band (lo < key < hi). `in` holds n vertices and
// the closing copy; its vertices may be moved in place. Each edge appends at most two vertices.
int band_clip(clip_vertex* in, int n, clip_vertex* out, int k, float lo, float hi)
{
    int m = 0;
    for (int i = 0; i < n; ++i) {
        clip_vertex& c = in[i];
        const clip_vertex& d = in[i + 1];
        const float ck = k == 0 ? c.sx : c.sy;
        const float dk = k == 0 ? d.sx : d.sy;
        if ((ck <= lo && dk <= lo) || (ck >= hi && dk >= hi))
            continue;
        if (dk >= ck) {
            if (ck <= lo)
                move_onto(c, d, k, lo);
            out[m++] = c;
            if (dk >= hi)
                out[m++] = meet(c, d, k, hi);
        } else {
            if (ck >= hi)
                move_onto(c, d, k, hi);
            out[m++] = c;
            if (dk <= lo)
                out[m++] = meet(c, d, k, lo);
        }
    }
    return m;
}

} // namespace

void clip_project_triangle()
{
    clipped_polygon.count = 0;
    clipped_polygon.clipped_away = 0;

    int n = depth_clip(depth_list);
    if (n < 3) {
        clipped_polygon.clipped_away = 1;
        return;
    }
    depth_list[n] = depth_list[0];

    // Facing: strictly positive area only (a comparison with NaN fails too).
    const clip_vertex& a = depth_list[0];
    const clip_vertex& b = depth_list[1];
    const clip_vertex& c = depth_list[2];
    if (!((a.sx - b.sx) * (c.sy - b.sy) > (a.sy - b.sy) * (c.sx - b.sx))) {
        clipped_polygon.clipped_away = 1;
        return;
    }

    n = band_clip(depth_list, n, row_list, 1, view_top, view_bottom);
    if (n < 3) {
        clipped_polygon.clipped_away = 1;
        return;
    }
    row_list[n] = row_list[0];

    // A key that is not a number takes no bound branch and is appended as it is.
    n = band_clip(row_list, n, column_list, 0, view_left, view_right);
    if (n < 3 || n >= md::glide::CLIPPED_POLYGON_RECORDS) {
        clipped_polygon.clipped_away = 1;
        return;
    }
    for (int i = 0; i < n; ++i)
        clipped_polygon.vertices[i] = column_list[i];
    clipped_polygon.vertices[n] = column_list[0];
    clipped_polygon.count = n;
}
