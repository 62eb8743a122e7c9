// Light spots of point lights on triangles: the plane frame of a triangle (or of both triangles
// of a terrain quad) and the spot texture coordinates of its vertices.
#include "core/core.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

light_poly_vertex light_poly_vertices[4];
const uint8_t* light_source_list;
int32_t current_light;
uint8_t light_frame_ready;

namespace {

struct vec3 {
    float x, y, z;
};

vec3 sub(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vec3 cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
vec3 scale(vec3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
vec3 unit(vec3 a)
{
    const float len = std::sqrt(dot(a, a));
    return len > 0.0f ? scale(a, 1.0f / len) : vec3{0.0f, 0.0f, 0.0f};
}
vec3 point(int k) { return {light_poly_vertices[k].x, light_poly_vertices[k].y, light_poly_vertices[k].z}; }

// One triangle's plane: normal, in-plane axes, the turn of its third vertex and the plane
// coordinates of its corner, edge-e end and edge-f end vertices.
struct plane_frame {
    vec3 n, e_hat, g;
    float sin_phi, cos_phi;
    int corner, e_end, f_end; // vertex numbers
    float u[4], v[4];         // by vertex number
};
plane_frame frames[2];

// The third vertex is mapped without a turn (phi = 0): (u, v) are coordinates in an orthonormal
// frame of the plane, so the spot is not distorted.
void frame_build(plane_frame& f, vec3 e, vec3 n, int corner, int e_end, int f_end)
{
    f.n = n;
    f.e_hat = unit(e);
    f.g = cross(f.e_hat, f.n);
    f.sin_phi = 0.0f;
    f.cos_phi = 1.0f;
    f.corner = corner, f.e_end = e_end, f.f_end = f_end;
    for (int k : {corner, e_end, f_end}) {
        f.u[k] = dot(f.e_hat, point(k));
        f.v[k] = dot(f.g, point(k));
    }
}

int spot_on(const plane_frame& f)
{
    if (!light_source_list || current_light < 0)
        return 0;
    float rec[4];
    std::memcpy(rec, light_source_list + size_t(current_light) * LIGHT_SOURCE_BYTES, sizeof rec);
    const vec3 L{rec[0], rec[1], rec[2]};
    const float R = rec[3];
    const float dist = dot(sub(L, point(f.corner)), f.n);
    const float D = std::fabs(dist);
    if (!(D < R))
        return 0;
    const float r = std::sqrt(R * R - D * D);
    const float K = 255.0f / (2.0f * r);
    const vec3 C = sub(L, scale(f.n, D));
    const float cu = dot(f.e_hat, C), cv = dot(f.g, C);
    for (int k : {f.corner, f.e_end}) {
        light_poly_vertices[k].s = (f.u[k] - cu) * K + 127.0f;
        light_poly_vertices[k].t = (f.v[k] - cv) * K + 127.0f;
    }
    const float a = (f.u[f.f_end] - cu) * K + 127.0f;
    const float b = (f.v[f.f_end] - cv) * K + 127.0f;
    light_poly_vertices[f.f_end].s = a * f.cos_phi + b * f.sin_phi;
    light_poly_vertices[f.f_end].t = b * f.cos_phi - a * f.sin_phi;
    return 1;
}

} // namespace

void light_poly_normal()
{
    const vec3 p0 = point(0), p1 = point(1), p2 = point(2);
    const vec3 e = sub(p2, p1), f = sub(p0, p1);
    frame_build(frames[0], e, unit(cross(e, f)), 1, 2, 0);
    light_frame_ready = 1;
}

void light_poly_normal_flip()
{
    const vec3 p0 = point(0), p1 = point(1), p2 = point(2);
    const vec3 e = sub(p1, p2), f = sub(p1, p0);
    frame_build(frames[0], e, unit(cross(e, f)), 1, 2, 0);
    light_frame_ready = 1;
}

void light_poly_normal_pair()
{
    light_poly_normal();
    const vec3 p0 = point(0), p2 = point(2), p3 = point(3);
    const vec3 e = sub(p3, p0), f = sub(p3, p2);
    vec3 n = unit(cross(e, f));
    if (dot(n, frames[0].n) < 0.0f)
        n = scale(n, -1.0f);
    frame_build(frames[1], e, n, 3, 0, 2);
    light_frame_ready = 1;
}

int light_spot_on_poly() { return spot_on(frames[0]); }

int light_spot_on_poly_second() { return spot_on(frames[1]); }
