// The demo world's meshes: a render mesh (".obj") for every model file the model list names and
// a collision and mount-point mesh (".frm") converted by meshport from a generated .3ds scene.
#include "tools/mkfixture/world.h"

#include "core/core.h"
#include "tools/meshport/meshport.h"
#include "tools/meshport/tds_writer.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace world {

namespace {

struct vec {
    float x, y, z;
};
vec operator-(vec a, vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(vec a, vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vec cross(vec a, vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

struct shape {
    std::vector<vec> v;
    std::vector<std::array<int, 3>> f;
};

vec centre_of(const shape& s)
{
    vec c{0, 0, 0};
    for (const vec& p : s.v)
        c = {c.x + p.x, c.y + p.y, c.z + p.z};
    const float n = float(s.v.size());
    return {c.x / n, c.y / n, c.z / n};
}

// Orders each face of a convex shape: `inward` true gives (b - a) x (c - a) pointing into the
// shape, false pointing out of it.
void orient(shape& s, bool inward)
{
    const vec c = centre_of(s);
    for (auto& f : s.f) {
        const vec a = s.v[size_t(f[0])], b = s.v[size_t(f[1])], d = s.v[size_t(f[2])];
        const vec n = cross(b - a, d - a);
        const vec fc{(a.x + b.x + d.x) / 3, (a.y + b.y + d.y) / 3, (a.z + b.z + d.z) / 3};
        const bool points_in = dot(n, c - fc) > 0;
        if (points_in != inward)
            std::swap(f[1], f[2]);
    }
}

shape box(float hx, float hy, float hz)
{
    shape s;
    for (int i = 0; i < 8; ++i)
        s.v.push_back({i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz});
    const int quads[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    for (auto& q : quads) {
        s.f.push_back({q[0], q[1], q[2]});
        s.f.push_back({q[0], q[2], q[3]});
    }
    return s;
}

// A vessel: a nose, a tail and a ring of four points between them.
shape vessel(float w, float h, float l)
{
    shape s;
    s.v = {{0, 0, l}, {0, 0, -l * 0.8f}, {0, h, -l * 0.2f}, {w, 0, -l * 0.3f}, {0, -h, -l * 0.2f}, {-w, 0, -l * 0.3f}};
    for (int k = 0; k < 4; ++k) {
        const int a = 2 + k, b = 2 + (k + 1) % 4;
        s.f.push_back({0, a, b});
        s.f.push_back({1, a, b});
    }
    return s;
}

// A lumpy octahedron for rocks and debris.
shape rock(float r, uint32_t seed)
{
    shape s;
    const vec dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int i = 0; i < 6; ++i) {
        const float k = r * (0.7f + float(hash(seed, uint32_t(i)) % 60) / 100.0f);
        s.v.push_back({dirs[i].x * k, dirs[i].y * k, dirs[i].z * k});
    }
    for (int a : {0, 1})
        for (int b : {2, 3})
            s.f.push_back({a, b, 4}), s.f.push_back({a, b, 5});
    return s;
}

struct model_shape {
    const char* stem;
    char kind; // 'v' vessel, 'b' box, 'r' rock
    float a, b, c;
    uint8_t textures; // textures of the class (polygon texture numbers 0..textures-1)
};

// Every mesh stem of the model list with its shape and size (world units).
const model_shape SHAPES[] = {
    {"esc0", 'v', 60, 30, 110, 1},     {"psc0", 'v', 60, 30, 110, 1},      {"fast0", 'v', 80, 35, 150, 1},
    {"heavy0", 'v', 110, 50, 180, 1},  {"capsule", 'v', 30, 30, 45, 1},    {"dock", 'b', 300, 120, 300, 3},
    {"repair", 'v', 90, 50, 140, 1},   {"drone", 'v', 50, 25, 80, 2},      {"tanker", 'v', 120, 80, 240, 1},
    {"trans", 'v', 110, 70, 220, 1},   {"stingray", 'v', 90, 25, 120, 2},  {"turret0", 'b', 60, 50, 60, 1},
    {"recon", 'v', 50, 25, 100, 1},    {"sonar", 'b', 40, 160, 40, 1},     {"lada", 'b', 40, 40, 40, 1},
    {"alap", 'b', 200, 30, 200, 1},    {"hal", 'v', 20, 12, 40, 1},        {"laser1", 'v', 4, 4, 30, 1},
    {"m1", 'v', 6, 6, 30, 1},          {"dmf", 'v', 8, 8, 24, 1},          {"torpedo", 'v', 8, 8, 40, 1},
    {"missile0", 'v', 6, 6, 36, 1},    {"flare", 'r', 10, 0, 0, 1},        {"swfej", 'v', 10, 10, 30, 1},
    {"mine", 'r', 20, 0, 0, 1},        {"mineuszo", 'r', 22, 0, 0, 1},     {"tolattyu", 'v', 8, 8, 20, 1},
    {"electric", 'r', 12, 0, 0, 1},    {"bugyos", 'r', 14, 0, 0, 1},       {"mx2", 'v', 7, 7, 32, 1},
    {"mx", 'v', 7, 7, 28, 1},          {"gun", 'b', 30, 30, 60, 1},        {"base0", 'b', 500, 200, 500, 3},
    {"base1", 'b', 260, 160, 260, 1},  {"base2", 'b', 240, 180, 240, 1},   {"base3", 'b', 280, 140, 280, 2},
    {"base4", 'b', 300, 120, 300, 3},  {"base5", 'b', 220, 200, 220, 1},   {"b0roncs", 'r', 300, 0, 0, 1},
    {"b1roncs", 'r', 200, 0, 0, 1},    {"b2roncs", 'r', 220, 0, 0, 1},     {"b3roncs", 'r', 240, 0, 0, 1},
    {"b4roncs", 'r', 260, 0, 0, 1},    {"b5roncs", 'r', 200, 0, 0, 1},     {"base0b", 'b', 120, 80, 120, 1},
    {"base0j", 'b', 140, 60, 140, 1},  {"base0f", 'b', 100, 100, 100, 1},  {"bigrock", 'r', 300, 0, 0, 1},
    {"szikla1", 'r', 250, 0, 0, 1},    {"szikla2", 'r', 350, 0, 0, 1},     {"scoutD1", 'r', 70, 0, 0, 1},
    {"fastD1", 'r', 90, 0, 0, 1},      {"fastD2", 'r', 80, 0, 0, 1},       {"fastD3", 'r', 70, 0, 0, 1},
    {"heavyD1", 'r', 120, 0, 0, 1},    {"heavyD2", 'r', 110, 0, 0, 1},     {"heavyD3", 'r', 100, 0, 0, 1},
    {"tankerD2", 'r', 150, 0, 0, 1},   {"transD2", 'r', 140, 0, 0, 1},     {"stuff", 'b', 50, 50, 50, 1},
};

// Files of the model list without a collision mesh.
const char* const RENDER_ONLY[] = {"hal", "laser1", "m1", "dmf", "torpedo", "missile0", "flare", "swfej",
                                   "mine", "mineuszo", "tolattyu", "electric", "bugyos", "mx2", "mx",
                                   "base0b", "base0j", "base0f"};

shape shape_of(const model_shape& m)
{
    switch (m.kind) {
    case 'v': return vessel(m.a, m.b, m.c);
    case 'b': return box(m.a, m.b, m.c);
    default: return rock(m.a, hash_name(m.stem));
    }
}

// A render mesh: header, vertices, triangles (outward faces counter-clockwise on the screen),
// then the four (u, v) corners every face uses.
fixture_bytes obj_of(shape s, uint8_t textures)
{
    // Front faces run counter-clockwise on the screen (y down): in the mesh's axes (B - A) x (C - A)
    // then points into the shape.
    orient(s, true);
    const uint32_t V = uint32_t(s.v.size()), P = uint32_t(s.f.size());
    const uint32_t poly = MESH_HEADER_BYTES + V * MESH_VERTEX_BYTES;
    const uint32_t uv = poly + P * MESH_POLYGON_BYTES;
    fixture_bytes b;
    fixture_put_u32(b, V);
    fixture_put_u32(b, P);
    fixture_put_u32(b, poly);
    fixture_put_u32(b, 0); // light vertex: vertex 0
    for (int k = 0; k < 16; ++k)
        fixture_put_u16(b, uint16_t((k % V) * MESH_VERTEX_BYTES)); // glow points on the vertices
    for (const vec& p : s.v) {
        fixture_put_f32(b, p.x);
        fixture_put_f32(b, p.y);
        fixture_put_f32(b, p.z);
    }
    const vec c = centre_of(s);
    for (uint32_t i = 0; i < P; ++i) {
        const auto& f = s.f[i];
        const vec a = s.v[size_t(f[0])], bb = s.v[size_t(f[1])], d = s.v[size_t(f[2])];
        // Brighter where the face looks up. Only the software path reads these bytes (their high
        // four bits are a light level of 16); it adds up to 8 levels of depth cue near the eye and
        // the lamps' gains, while the board draws an unlit corner at about a sixth of its texel:
        // low levels keep the two paths' pictures of one scene alike (see mesh_light_levels).
        const float up = ((a.y + bb.y + d.y) / 3 - c.y) > 0 ? 1.0f : 0.0f;
        b.push_back(uint8_t(i % textures));
        for (int k = 0; k < 3; ++k)
            b.push_back(mesh_light_byte(up != 0.0f, k));
        for (int k = 0; k < 3; ++k)
            fixture_put_u16(b, uint16_t(f[size_t(k)] * int(VIEW_VERTEX_BYTES)));
        for (int k = 0; k < 3; ++k)
            fixture_put_u16(b, uint16_t(uv + 8 * uint32_t((i + uint32_t(k)) % 4)));
    }
    const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (auto& q : corners) {
        fixture_put_f32(b, q[0]);
        fixture_put_f32(b, q[1]);
    }
    return b;
}

// The .3ds scene of a collision mesh, in the file's axes (y and z exchanged): a box hull around
// the shape, twelve launch points and one emitter triangle behind it.
tds_scene scene_of(const shape& s)
{
    vec lo = s.v[0], hi = s.v[0];
    for (const vec& p : s.v) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    auto file_axes = [](vec p) { return mesh_vertex{p.x, p.z, p.y}; };
    shape hull = box(1, 1, 1);
    for (vec& p : hull.v)
        p = {p.x < 0 ? lo.x : hi.x, p.y < 0 ? lo.y : hi.y, p.z < 0 ? lo.z : hi.z};
    orient(hull, true);
    tds_scene scene;
    tds_object k;
    k.name = "khull";
    for (const vec& p : hull.v)
        k.vertices.push_back(file_axes(p));
    for (auto& f : hull.f)
        k.faces.push_back({uint16_t(f[0]), uint16_t(f[1]), uint16_t(f[2])});
    scene.objects.push_back(k);

    tds_object x;
    x.name = "xmounts";
    for (int i = 0; i < 12; ++i) {
        const float t = float(i) / 11.0f;
        const vec p{lo.x + (hi.x - lo.x) * float(i % 3) / 2.0f, (lo.y + hi.y) / 2 + (hi.y - lo.y) * 0.25f * float(i % 2),
                    hi.z - (hi.z - lo.z) * 0.2f * t};
        x.vertices.push_back(file_axes(p));
    }
    scene.objects.push_back(x);

    tds_object e;
    e.name = "fexhaust";
    const float w = (hi.x - lo.x) * 0.2f;
    e.vertices = {file_axes({-w, 0, lo.z}), file_axes({w, 0, lo.z}), file_axes({0, w, lo.z})};
    e.faces = {{0, 1, 2}};
    scene.objects.push_back(e);
    return scene;
}

bool render_only(const char* stem)
{
    for (const char* r : RENDER_ONLY)
        if (std::string(r) == stem)
            return true;
    return false;
}

} // namespace

fixture_bytes make_box_mesh(float hx, float hy, float hz, uint8_t texture_count)
{
    return obj_of(box(hx, hy, hz), texture_count);
}

void add_meshes(fixture_output& out)
{
    for (const model_shape& m : SHAPES) {
        const shape s = shape_of(m);
        const std::string stem = m.stem;
        out.pack_files[stem + ".obj"] = obj_of(s, m.textures);
        if (render_only(m.stem))
            continue;
        fixture_bytes frm;
        std::string error;
        const fixture_bytes tds = tds_write_scene(scene_of(s));
        if (!meshport_convert_bytes(tds.data(), tds.size(), frm, error)) {
            std::fprintf(stderr, "mkfixture: %s.3ds: %s\n", m.stem, error.c_str());
            std::exit(1);
        }
        out.pack_files[stem + ".frm"] = frm;
    }
    // Debris pieces db1-db13.
    for (int k = 1; k <= 13; ++k)
        out.pack_files["db" + std::to_string(k) + ".obj"] = obj_of(rock(20.0f + float(k) * 3.0f, uint32_t(k)), 1);
}

} // namespace world
