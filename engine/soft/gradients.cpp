// Screen-space planes of 1/z, u/z, v/z and l/z through the three set-up vertices.
#include "detmath/convert.h"
#include "engine/soft/soft.h"

#include <cfloat>
#include <cmath>

setup_vertex setup_vertices[3];
span_planes span_gradients;

namespace {

struct plane {
    double a, b, c;
};

// A value stored as f32; `ok` is cleared when it is not a finite f32.
float store_f32(double v, bool& ok)
{
    if (!(std::fabs(v) <= double(FLT_MAX))) {
        ok = false;
        return 0.0f;
    }
    return float(v);
}

// Fits the planes with `v0` as the pivot vertex; false when that pivot gives no usable plane.
bool fit_planes(const setup_vertex& v0, const setup_vertex& v1, const setup_vertex& v2)
{
    if (v0.z == 0.0f || std::isnan(v0.z))
        return false;

    double row_offset = double(edge_first_row) - double(proj_centre_y);

    // B comes from the pair (0, 1) unless its denominator may vanish; then from (0, 2).
    uint32_t p1 = uint32_t(rne_i32(v1.y)) * uint32_t(rne_i32(v0.z));
    uint32_t p0 = uint32_t(rne_i32(v0.y)) * uint32_t(rne_i32(v1.z));
    const setup_vertex& vk = p1 == p0 ? v2 : v1;

    double x0 = v0.x, y0 = v0.y, z0 = v0.z;
    double x1 = v1.x, y1 = v1.y, z1 = v1.z;
    double x2 = v2.x, y2 = v2.y, z2 = v2.z;
    double xk = vk.x, yk = vk.y, zk = vk.z;

    double c0 = y2 * z1 - y1 * z2;
    double c1 = y0 * z2 - y2 * z0;
    double c2 = y1 * z0 - y0 * z1;
    double det = x0 * c0 + x1 * c1 + x2 * c2;
    double pair = yk * z0 - y0 * zk;
    if (det == 0.0 || pair == 0.0)
        return false;
    double inv_det = 1.0 / det;
    double inv_pair = 1.0 / pair;
    double inv_z0 = 1.0 / z0;
    double pair_x = z0 * xk - zk * x0;

    auto fit = [&](double q0, double q1, double q2, double qk) {
        plane p;
        p.a = (q0 * c0 + q1 * c1 + q2 * c2) * inv_det;
        p.b = ((z0 * qk - zk * q0) - p.a * pair_x) * inv_pair;
        p.c = (q0 - p.a * x0 - p.b * y0) * inv_z0;
        return p;
    };
    plane w = fit(1.0, 1.0, 1.0, 1.0);
    plane u = fit(v0.u, v1.u, v2.u, vk.u);
    plane v = fit(v0.v, v1.v, v2.v, vk.v);
    plane l = fit(v0.attr1, v1.attr1, v2.attr1, vk.attr1);

    constexpr double scale = 65536.0, scale16 = 1048576.0;
    bool ok = true;
    auto f = [&ok](double value) { return store_f32(value, ok); };
    span_planes out;
    out.g.iz = f(w.c + w.b * row_offset);
    out.g.uz = f(scale * (u.c + u.b * row_offset));
    out.g.vz = f(scale * (v.c + v.b * row_offset));
    out.g.lz = f(scale * (l.c + l.b * row_offset));
    out.g.d_iz = f(w.a);
    out.g.d_uz = f(scale * u.a);
    out.g.d_vz = f(scale * v.a);
    out.g.d_lz = f(scale * l.a);
    out.g.d16_iz = f(16.0 * w.a);
    out.g.d16_uz = f(scale16 * u.a);
    out.g.d16_vz = f(scale16 * v.a);
    out.g.d16_lz = f(scale16 * l.a);
    out.row_iz = f(w.b);
    out.row_uz = f(scale * u.b);
    out.row_vz = f(scale * v.b);
    out.row_lz = f(scale * l.b);
    out.centre_iz = f(w.c);
    out.centre_uz = f(u.c);
    out.centre_vz = f(v.c);
    if (!ok)
        return false;
    span_gradients = out;
    return true;
}

} // namespace

// The plane does not depend on which vertex is the pivot: when vertex 0 lies on the eye plane
// (z = 0, a grid point level with the camera) or its pair degenerates, the other two are tried in
// turn, so such a triangle is drawn with its own planes.
bool tri_gradients()
{
    const setup_vertex& v0 = setup_vertices[0];
    const setup_vertex& v1 = setup_vertices[1];
    const setup_vertex& v2 = setup_vertices[2];
    return fit_planes(v0, v1, v2) || fit_planes(v1, v2, v0) || fit_planes(v2, v0, v1);
}
