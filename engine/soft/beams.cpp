// Lamp cones as beam layers: the cone's points and face order, and per face its two screen
// planes (1/z and 65536 x beam strength / z) in one beam_layer record and its rows as layered
// beam spans in the span buffer.
#include "engine/soft/beams.h"

#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "span/layer_insert.h"
#include "span/span_buffer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using md::span::beam_layer;
using md::span::beam_layer_total;
using md::span::beam_layers;

view_vertex lamp_cone_vertices[LAMP_CONE_POINTS];
uint16_t lamp_cone_faces[cone_rim_points][3];
uint32_t lamp_cone_face_current;

const cone_rim_directions& cone_rim()
{
    static const cone_rim_directions table = [] {
        cone_rim_directions t{};
        for (int j = 0; j < cone_rim_points; ++j) {
            const double a = 2.0 * 3.14159265358979323846 * j / cone_rim_points;
            t.sin[j] = float(det_sin_d(a));
            t.cos[j] = float(det_cos_d(a));
        }
        return t;
    }();
    return table;
}

namespace {

uint16_t point_offset(int point) { return uint16_t(point * int(VIEW_VERTEX_BYTES)); }

// A rim point number wrapped into 1 to 31.
int rim_wrap(int i) { return i > cone_rim_points ? i - cone_rim_points : i < 1 ? i + cone_rim_points : i; }

void face_set(int f, int a, int b)
{
    lamp_cone_faces[f][0] = point_offset(0);
    lamp_cone_faces[f][1] = point_offset(a);
    lamp_cone_faces[f][2] = point_offset(b);
}

// A value stored as f32; `ok` is cleared when it is not a finite f32.
float store_f32(double v, bool& ok)
{
    if (!(std::fabs(v) <= double(FLT_MAX))) {
        ok = false;
        return 0.0f;
    }
    return float(v);
}

} // namespace

void lamp_cone_build(const md::span::lamp_cone_record& cone, const pose& camera)
{
    // Source points 20 bytes apart, in the lamp's own frame.
    float points[LAMP_CONE_POINTS][5] = {};
    const float s = float(cone.cone_size / 4);
    for (int j = 0; j < cone_rim_points; ++j) {
        // Rim point j + 1 lies in rim direction j.
        points[j + 1][0] = s * cone_rim().sin[j];
        points[j + 1][1] = s * cone_rim().cos[j];
        points[j + 1][2] = LAMP_CONE_LENGTH;
    }
    // The lamp's axes in view space, and its view position (stored x, z, y).
    float m[12];
    axes_from_angles(m, pose{0.0f, 0.0f, 0.0f, cone.pitch, cone.yaw, cone.roll});
    points_rotate_inverse_pose(m, camera, 3);
    m[9] = cone.x;
    m[10] = cone.y;
    m[11] = cone.z;
    transform_project_points(points, lamp_cone_vertices, m, LAMP_CONE_POINTS);

    // The first face is at `best`; the others fan out from it alternately to both sides.
    int best = 0;
    for (int k = 1; k <= cone_rim_points; ++k)
        if (lamp_cone_vertices[k].z < lamp_cone_vertices[best].z)
            best = k - 1;
    face_set(0, best + 1, best == 0 ? cone_rim_points : best);
    for (int m2 = 0; m2 < 15; ++m2) {
        face_set(1 + 2 * m2, rim_wrap(best + m2 + 2), rim_wrap(best + m2 + 1));
        face_set(2 + 2 * m2, rim_wrap(best - m2), rim_wrap(best - m2 - 1));
    }
}

bool beam_layer_build(int32_t n)
{
    if (n < 0 || n >= md::span::BEAM_LAYER_CAPACITY)
        return false;
    const setup_vertex& v0 = setup_vertices[0];
    const setup_vertex& v1 = setup_vertices[1];
    const setup_vertex& v2 = setup_vertices[2];
    // Vertex 0 on the eye plane gives no planes: the face makes no record (and no rows).
    if (v0.z == 0.0f || std::isnan(v0.z))
        return false;

    // The pair (0, 1) unless its rounded products are equal (32-bit, wrapping); then (0, 2).
    const uint32_t p1 = uint32_t(rne_i32(v1.y)) * uint32_t(rne_i32(v0.z));
    const uint32_t p0 = uint32_t(rne_i32(v0.y)) * uint32_t(rne_i32(v1.z));
    const setup_vertex& vk = p1 == p0 ? v2 : v1;

    const double x0 = v0.x, y0 = v0.y, z0 = v0.z;
    const double x1 = v1.x, y1 = v1.y, z1 = v1.z;
    const double x2 = v2.x, y2 = v2.y, z2 = v2.z;
    const double xk = vk.x, yk = vk.y, zk = vk.z;

    // Cramer's rule for the x steps.
    const double c0 = y2 * z1 - y1 * z2;
    const double c1 = y0 * z2 - y2 * z0;
    const double c2 = y1 * z0 - y0 * z1;
    const double det = x0 * c0 + x1 * c1 + x2 * c2;
    const double pair = yk * z0 - y0 * zk;
    // A plane through the eye: the face is seen edge-on and makes no record.
    if (det == 0.0 || pair == 0.0)
        return false;
    const double pair_x = z0 * xk - zk * x0;

    struct plane {
        double a, b, c;
    };
    auto fit = [&](double q0, double q1, double q2, double qk) {
        plane p;
        p.a = (q0 * c0 + q1 * c1 + q2 * c2) / det;
        p.b = ((z0 * qk - zk * q0) - p.a * pair_x) / pair;
        p.c = (q0 - p.a * x0 - p.b * y0) / z0;
        return p;
    };
    const plane w = fit(1.0, 1.0, 1.0, 1.0);
    const plane b = fit(v0.attr1, v1.attr1, v2.attr1, vk.attr1);

    bool ok = true;
    auto f = [&ok](double value) { return store_f32(value, ok); };
    beam_layer r;
    r.inv_z_dx = f(w.a);
    r.inv_z_dy = f(w.b);
    r.inv_z_at_centre = f(w.c);
    r.beam_dx = f(65536.0 * b.a);
    r.beam_dy = f(65536.0 * b.b);
    r.beam_at_centre = f(65536.0 * b.c);
    r.inv_z_dx16 = f(16.0 * w.a);
    r.beam_dx16 = f(1048576.0 * b.a);
    // Values that are not finite numbers make no record.
    if (!ok)
        return false;
    beam_layers[n] = r;
    return true;
}

void beam_rows_insert(uint32_t layer)
{
    const uint32_t record = layer & 0x3FF;
    const bool beam = (layer & BEAM_LAYER_FLAG) != 0;
    // The rows and columns must lie in the span buffer and the depth buffer.
    const uint32_t row_words = span_row_stride / 4;
    const int32_t depth_pitch = sw_frame.depth_pitch;
    if (row_words == 0 || depth_pitch <= 0 || depth_pitch % 2 != 0)
        return;
    const uint64_t span_rows =
        (uint64_t(md::span::SBUF_ROW_SLOTS) * md::span::SBUF_ROW_WORDS - md::span::SBUF_ROW_WORDS) / row_words + 1;
    const uint64_t depth_rows = uint64_t(DEPTH_BUFFER_BYTES) / uint64_t(depth_pitch);
    const uint64_t end_row = std::min<uint64_t>({edge_end_row, uint64_t(EDGE_TABLE_ROWS), span_rows, depth_rows});
    for (uint64_t y = edge_first_row; y < end_row; ++y) {
        const uint32_t l = span_edge_table[y].left, r = span_edge_table[y].right;
        if (l >= r || r > md::span::SBUF_MAX_X || 2 * int64_t(r) > depth_pitch)
            continue;
        uint32_t* row = md::span::span_buffer + size_t(y) * row_words;
        uint16_t* depth_row = depth_buffer + size_t(y) * size_t(depth_pitch / 2);
        // Covered rows (head 0x280) take nothing; a row without room drops the span and counts it.
        md::span::sbuf_insert_layer_span(row, depth_row, l, r, record, beam,
                                         layer_walk_hints ? layer_walk_hints->of(y) : nullptr);
    }
}

void beam_face_setup()
{
    if (poly_clipped_away)
        return;
    // No record beyond the last one: a cone begun with fewer than 31 records left is cut short
    // here, face by face.
    if (beam_layer_total < 0 || beam_layer_total >= md::span::BEAM_LAYER_CAPACITY)
        return;
    if (lamp_cone_face_current >= uint32_t(cone_rim_points))
        return;
    poly_row_range();
    if (poly_clipped_away)
        return;
    poly_edge_table();

    // Set-up vertices 0, 1, 2 from the face's third point, its apex and its second point.
    const uint16_t* face = lamp_cone_faces[lamp_cone_face_current];
    const int order[3] = {2, 0, 1};
    const float strength[3] = {BEAM_RIM_STRENGTH, BEAM_APEX_STRENGTH, BEAM_RIM_STRENGTH};
    for (int i = 0; i < 3; ++i) {
        const uint32_t point = face[order[i]] / VIEW_VERTEX_BYTES;
        if (face[order[i]] % VIEW_VERTEX_BYTES != 0 || point >= uint32_t(LAMP_CONE_POINTS))
            return;
        const view_vertex& p = lamp_cone_vertices[point];
        setup_vertex& s = setup_vertices[i];
        s.x = proj_scale_x * p.x - p.z / 2.0f;
        s.y = proj_scale_y * p.y - p.z / 2.0f;
        s.z = p.z;
        s.attr1 = strength[i];
    }
    if (!beam_layer_build(beam_layer_total))
        return;
    beam_rows_insert(uint32_t(beam_layer_total) | BEAM_LAYER_FLAG);
    ++beam_layer_total;
}
