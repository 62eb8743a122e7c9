// Model drawers of the secondary views: the object view's back-face and collinear rejection, its
// picture of a cube (stored picture) and its window bounds, the texture coordinate scale by slot
// size in the console camera view and the showroom, and the showroom's turntable placement.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_span.h"
#include "engine/soft/soft.h"
#include "shell/tga.h"
#include "shell/video.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>
#include <utility>

namespace {

constexpr size_t PITCH = 400;         // bytes; the window starts 20 bytes into its second row
constexpr size_t ORIGIN = PITCH + 20;
constexpr uint8_t CLASS = 7;
constexpr double PI = std::numbers::pi;

struct corner {
    float x, y, z, u, v;
    uint8_t light;
};
struct triangle {
    corner c[3];
    uint8_t texture;
};

// A render mesh of separate triangles: vertices from +48, then the (u, v) pairs, then the
// 16-byte polygons (vertex index x 24, uv byte offsets).
std::vector<uint8_t> mesh_of(const std::vector<triangle>& tris)
{
    const uint32_t nv = uint32_t(tris.size() * 3);
    const uint32_t uv_at = 48 + 12 * nv, poly_at = uv_at + 8 * nv;
    std::vector<uint8_t> m(poly_at + 16 * tris.size());
    auto put = [&m](size_t at, const void* p, size_t n) { std::memcpy(m.data() + at, p, n); };
    const uint32_t np = uint32_t(tris.size());
    put(0, &nv, 4);
    put(4, &np, 4);
    put(8, &poly_at, 4);
    for (uint32_t t = 0; t < np; ++t) {
        mesh_polygon p{};
        p.texture = tris[t].texture;
        for (uint32_t k = 0; k < 3; ++k) {
            const corner& c = tris[t].c[k];
            const uint32_t i = 3 * t + k;
            const float xyz[3] = {c.x, c.y, c.z}, uv[2] = {c.u, c.v};
            put(48 + 12 * i, xyz, 12);
            put(uv_at + 8 * i, uv, 8);
            p.light[k] = c.light;
            p.vertex[k] = uint16_t(i * 24);
            p.uv[k] = uint16_t(uv_at + 8 * i);
        }
        put(poly_at + 16 * t, &p, 16);
    }
    return m;
}

// A cube of half side 1: faces +x, -x, +y, -y, +z, -z with textures 0, 1, 0, 1, 0, 1; each face
// is wound so that it faces the viewer when its outside does.
std::vector<triangle> cube()
{
    std::vector<triangle> out;
    for (int axis = 0; axis < 3; ++axis)
        for (int sign : {1, -1}) {
            // Corners of the face in order round it.
            const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
            const float s1[4] = {-1, 1, 1, -1}, s2[4] = {-1, -1, 1, 1};
            std::array<std::array<float, 3>, 4> q{};
            for (int k = 0; k < 4; ++k) {
                q[k][axis] = float(sign);
                q[k][a1] = s1[k];
                q[k][a2] = s2[k];
            }
            // In view space (x right, y up, z ahead) a face is seen from outside when its corners
            // turn so that (q1 - q0) x (q2 - q0) points inwards.
            const float e1[3] = {q[1][0] - q[0][0], q[1][1] - q[0][1], q[1][2] - q[0][2]};
            const float e2[3] = {q[2][0] - q[0][0], q[2][1] - q[0][1], q[2][2] - q[0][2]};
            const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
            const int turned[2][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}};
            const int* order = turned[n[axis] * float(sign) > 0];
            // u runs along the first tangent axis, v along the second.
            const float uv[4][2] = {{0.02f, 0.02f}, {0.98f, 0.02f}, {0.98f, 0.98f}, {0.02f, 0.98f}};
            const uint8_t tex = uint8_t((2 * axis + (sign < 0)) & 1);
            auto c = [&](int k) {
                const int j = order[k];
                return corner{q[j][0], q[j][1], q[j][2], uv[j][0], uv[j][1], 0};
            };
            out.push_back({{c(0), c(1), c(2)}, tex});
            out.push_back({{c(0), c(2), c(3)}, tex});
        }
    return out;
}

uint16_t texel64(int u, int v) { return uint16_t(((u >> 1) & 31) << 11 | (v & 31) << 6 | 0x11); }
uint16_t texel128(int u, int v) { return uint16_t(((v >> 2) & 31) << 11 | 0x1F << 6 | ((u >> 2) & 31)); }

struct InsetModels : ::testing::Test {
    std::vector<uint8_t> surface = std::vector<uint8_t>(PITCH * 132, 0x55);
    std::vector<uint16_t> tex64 = std::vector<uint16_t>(128 * 128);   // room for a 128x128 read
    std::vector<uint16_t> tex128 = std::vector<uint16_t>(128 * 128);
    std::vector<uint8_t> mesh;

    void SetUp() override
    {
        for (int v = 0; v < 64; ++v)
            for (int u = 0; u < 64; ++u)
                tex64[size_t(v) * 64 + size_t(u)] = texel64(u, v);
        for (int v = 0; v < 128; ++v)
            for (int u = 0; u < 128; ++u)
                tex128[size_t(v) * 128 + size_t(u)] = texel128(u, v);
        // Block 0: level 16 gives the texel back (RGB565), other levels a mark no texel has.
        for (int l = 0; l < 32; ++l)
            for (int c = 0; c < 32; ++c) {
                light_tables[0][0][l][c] = uint16_t(l == 16 ? c : 0x20);
                light_tables[0][1][l][c] = uint16_t(l == 16 ? c << 6 : 0x20);
                light_tables[0][2][l][c] = uint16_t(l == 16 ? c << 11 : 0x20);
            }
        class_first_slot_soft[CLASS] = 40;
        slot(296, tex64.data(), SIZE_64, 64 * 64 * 2);
        slot(297, tex128.data(), SIZE_128, 128 * 128 * 2);
        cockpit_surface = nullptr;
        cockpit_pitch = PITCH;
        glide_active = false;
        std::memset(objects, 0, sizeof(game_object) * 2);
        view_object = 1;
        objects[1].z = -500.0f;  // the viewer straight behind the object: no turn of the line of sight
    }
    void TearDown() override
    {
        slot(296, nullptr, 0, 0);
        slot(297, nullptr, 0, 0);
        class_first_slot_soft[CLASS] = 0;
    }
    static void slot(int n, const uint16_t* texels, uint8_t size, uint32_t bytes)
    {
        texture_slot_address[n] = reinterpret_cast<uintptr_t>(texels);
        texture_slot_size[n] = size;
        texture_slot_bytes[n] = bytes;
    }

    // Object 0 shows `tris` at radius `radius`, turned by (pitch, yaw, roll).
    void show(const std::vector<triangle>& tris, float radius, float pitch = 0, float yaw = 0, float roll = 0)
    {
        mesh = mesh_of(tris);
        game_object& o = objects[0];
        o.radius = radius;
        o.pitch = pitch;
        o.yaw = yaw;
        o.roll = roll;
        o.render_mesh = mesh.data();
        o.class_code = CLASS;
        view_inset_object(surface.data() + ORIGIN, 10, 20, 0);
    }
    uint16_t pixel(int x, int y) const
    {
        uint16_t p;
        std::memcpy(&p, surface.data() + ORIGIN + size_t(y) * PITCH + 2 * size_t(x), 2);
        return p;
    }
    int drawn_pixels() const
    {
        int n = 0;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x)
                n += pixel(x, y) != 0x5555;
        return n;
    }
    void expect_outside_untouched() const
    {
        for (size_t i = 0; i < surface.size(); ++i) {
            const bool inside = i >= ORIGIN && (i - ORIGIN) / PITCH < 128 && (i - ORIGIN) % PITCH < 256;
            if (!inside) {
                ASSERT_EQ(surface[i], 0x55) << "byte " << i;
            }
        }
    }
};

// One triangle in the plane z = 0 of the object at radius 10 (so 40 ahead): corner (x, y) lands
// at window (64 + 6.4 x, 64 - 6.4 y). Set-up vertices 0, 1, 2 are the references 2, 0 and 1.
TEST_F(InsetModels, ObjectViewDrawsFrontFacesOnly)
{
    struct row {
        const char* name;
        float a[2], b[2], c[2];
        bool drawn;
    };
    // Window positions (x, y) of set-up vertices v0 = c, v1 = a, v2 = b; drawn when
    // (x0 - x1)(y2 - y1) > (y0 - y1)(x2 - x1).
    const row rows[] = {
        {"counter-clockwise on the view plane", {-5, -5}, {5, -5}, {0, 5}, true},
        {"clockwise", {5, -5}, {-5, -5}, {0, 5}, false},
        {"collinear", {-5, -5}, {0, 0}, {5, 5}, false},
        {"two corners on one point", {-5, -5}, {-5, -5}, {0, 5}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::fill(surface.begin(), surface.end(), 0x55);
        const triangle t{{{r.a[0], r.a[1], 0, 0.5f, 0.5f, 0xF0}, {r.b[0], r.b[1], 0, 0.5f, 0.5f, 0xF0},
                          {r.c[0], r.c[1], 0, 0.5f, 0.5f, 0xF0}},
                         0};
        show({t}, 10.0f);
        const double x0 = 64 + 6.4 * r.c[0], y0 = 64 - 6.4 * r.c[1];
        const double x1 = 64 + 6.4 * r.a[0], y1 = 64 - 6.4 * r.a[1];
        const double x2 = 64 + 6.4 * r.b[0], y2 = 64 - 6.4 * r.b[1];
        EXPECT_EQ((x0 - x1) * (y2 - y1) > (y0 - y1) * (x2 - x1), r.drawn);
        if (r.drawn) {
            // Texel (31.5, 31.5) of the 64x64 texture at level 16 whatever the light byte.
            EXPECT_EQ(pixel(64, 64), texel64(31, 31));
            EXPECT_GT(drawn_pixels(), 500);
        } else {
            EXPECT_EQ(drawn_pixels(), 0);
        }
        expect_outside_untouched();
    }
}

using point2 = std::array<double, 2>;

// A model point turned by (pitch, yaw, roll): roll about the view axis, then pitch about the
// horizontal axis (up towards the viewer for a positive pitch), then yaw about the vertical axis.
std::array<double, 3> turned(const std::array<double, 3>& p, double pitch, double yaw, double roll)
{
    const double r1[3] = {p[0] * std::cos(roll) + p[1] * std::sin(roll), -p[0] * std::sin(roll) + p[1] * std::cos(roll),
                          p[2]};
    const double r2[3] = {r1[0], r1[1] * std::cos(pitch) + r1[2] * std::sin(pitch),
                          -r1[1] * std::sin(pitch) + r1[2] * std::cos(pitch)};
    return {r2[0] * std::cos(yaw) + r2[2] * std::sin(yaw), r2[1], -r2[0] * std::sin(yaw) + r2[2] * std::cos(yaw)};
}

// The corners of a cube of half side `half`.
std::vector<std::array<double, 3>> cube_corners(double half)
{
    std::vector<std::array<double, 3>> out;
    for (int k = 0; k < 8; ++k)
        out.push_back({k & 1 ? half : -half, k & 2 ? half : -half, k & 4 ? half : -half});
    return out;
}

// Convex hull of points (gift wrapping from the leftmost).
std::vector<point2> convex_hull(const std::vector<point2>& pts)
{
    std::vector<point2> hull;
    size_t start = 0;
    for (size_t i = 1; i < pts.size(); ++i)
        if (pts[i][0] < pts[start][0])
            start = i;
    size_t at = start;
    do {
        hull.push_back(pts[at]);
        size_t next = (at + 1) % pts.size();
        for (size_t i = 0; i < pts.size(); ++i) {
            const double cross = (pts[next][0] - pts[at][0]) * (pts[i][1] - pts[at][1]) -
                                 (pts[next][1] - pts[at][1]) * (pts[i][0] - pts[at][0]);
            if (cross < 0)
                next = i;
        }
        at = next;
    } while (at != start && hull.size() <= pts.size());
    return hull;
}

// Signed distance of (x, y) from a convex outline, positive inside (whichever way it turns).
double inside_by(const std::vector<point2>& hull, double x, double y)
{
    double turn = 0;
    for (size_t i = 0; i < hull.size(); ++i) {
        const point2& a = hull[i];
        const point2& b = hull[(i + 1) % hull.size()];
        turn += a[0] * b[1] - b[0] * a[1];
    }
    double d = 1e9;
    for (size_t i = 0; i < hull.size(); ++i) {
        const point2& a = hull[i];
        const point2& b = hull[(i + 1) % hull.size()];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        d = std::min(d, (turn > 0 ? 1 : -1) * (ex * (y - a[1]) - ey * (x - a[0])) / std::hypot(ex, ey));
    }
    return d;
}

// Pixels whose centre lies more than 0.35 inside one of the outlines are drawn, those more than
// 0.35 outside all of them are not (nearer the edge the rounding of the set-up's steps decides).
template <typename Drawn>
void expect_outlines_drawn(const std::vector<std::vector<point2>>& hulls, int width, int height, Drawn drawn)
{
    for (const auto& h : hulls)
        ASSERT_GE(h.size(), 4u);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double d = -1e9;
            for (const auto& h : hulls)
                d = std::max(d, inside_by(h, x + 0.5, y + 0.5));
            if (d > 0.35) {
                ASSERT_TRUE(drawn(x, y)) << x << "," << y;
            } else if (d < -0.35) {
                ASSERT_FALSE(drawn(x, y)) << x << "," << y;
            }
        }
}

// The cube turned to show three faces, both texture sizes, compared with a stored picture
// (MD_GOLDEN_UPDATE=1 rewrites it; a differing picture is written beside the test binary).
// Besides, the drawn pixels are the cube's outline: the convex hull of its eight corners turned
// and put on the window.
TEST_F(InsetModels, ObjectViewCubeGolden)
{
    show(cube(), 1.8f, 0.5f, 0.7f, 0.2f);
    // Seen from 4 radii away: x = 64 + 256 X / Z, y = 64 - 256 Y / Z.
    std::vector<point2> corners;
    for (const auto& c : cube_corners(1.0)) {
        const auto v = turned(c, 0.5, 0.7, 0.2);
        const double z = v[2] + 4.0 * 1.8;
        corners.push_back({64.0 + 256.0 * v[0] / z, 64.0 - 256.0 * v[1] / z});
    }
    ASSERT_NO_FATAL_FAILURE(
        expect_outlines_drawn({convex_hull(corners)}, 128, 128, [this](int x, int y) { return pixel(x, y) != 0x5555; }));
    expect_outside_untouched();
    // Depth is written where a face was drawn and nowhere else.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(pixel(x, y) != 0x5555, depth_buffer[y * 128 + x] != 0xFFFF) << x << "," << y;
    EXPECT_GT(drawn_pixels(), 3000);
    std::vector<uint16_t> picture(128 * 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            picture[size_t(y) * 128 + size_t(x)] = pixel(x, y);
    expect_golden_picture(picture, MD_SOURCE_DIR "/tests/cockpit/golden", "object_view_cube", 128, 128);
}

// The cube's nearest face, seen straight on, shows the 128x128 texture undistorted: texel
// (u, v) x 127 of the face at its window position.
TEST_F(InsetModels, ObjectViewFaceTexels)
{
    // Unturned, the face z = -1 (texture 1, 128x128) looks at the viewer.
    show(cube(), 4.0f);
    // The face z = -1 lies 15 ahead: window x = 64 + 256 X / 15.
    for (const float fx : {-0.6f, 0.1f, 0.7f})
        for (const float fy : {-0.5f, 0.3f}) {
            const int x = int(std::floor(64 + 256.0 * fx / 15.0)), y = int(std::floor(64 - 256.0 * fy / 15.0));
            // The pixel's centre back on the face, and its texel (u runs with x, v with y).
            const double X = (x + 0.5 - 64) * 15.0 / 256.0, Y = (64 - (y + 0.5)) * 15.0 / 256.0;
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const uint16_t p = pixel(x, y);
            bool match = false;
            // Corner uvs run 0.02 to 0.98 over the side of 2, u with X and v with Y; the
            // rounding of the 16.16 steps may land on the neighbouring texel.
            const double u = (0.02 + 0.96 * (X + 1) / 2) * 127, v = (0.02 + 0.96 * (Y + 1) / 2) * 127;
            for (int du = -1; du <= 1; ++du)
                for (int dv = -1; dv <= 1; ++dv)
                    match = match || p == texel128(int(u) + du, int(v) + dv);
            EXPECT_TRUE(match) << std::hex << p;
        }
}

// A model far larger than its radius spills past the window: nothing is drawn outside it.
TEST_F(InsetModels, ObjectViewKeepsSpillInsideWindow)
{
    show(cube(), 0.6f, 0.4f, 0.9f, 0.0f);  // the cube reaches well past four radii
    expect_outside_untouched();
    EXPECT_GT(drawn_pixels(), 0);
    // A polygon reaching behind the camera is left out, not drawn from a wrapped position.
    std::fill(surface.begin(), surface.end(), 0x55);
    show({{{{-1, -1, -30, 0, 0, 0}, {1, -1, 0, 1, 0, 0}, {0, 1, 0, 0, 1, 0}}, 0}}, 2.0f);
    EXPECT_EQ(drawn_pixels(), 0);
    expect_outside_untouched();
}

// Texture coordinates x 63 for a 64x64 slot and x 127 otherwise in the console camera view; the
// showroom takes every slot as 128x128. Light: the high nibble of the light byte.
TEST_F(InsetModels, UvScaleBySlotSize)
{
    camera_table[9] = camera_record{};
    camera_table[10] = camera_record{};
    const triangle t{{{-1, -1, 0, 0.25f, 0.5f, 0x3A}, {1, -1, 0, 0.75f, 0.125f, 0x70}, {0, 1, 0, 1.0f, 0.0625f, 0xF1}},
                     0};
    struct row {
        uint8_t texture;
        uint32_t slot_bytes;
        bool showroom;
        float scale;  // 0: not set up
    };
    const row rows[] = {
        {0, 64 * 64 * 2, false, 63.0f},
        {1, 128 * 128 * 2, false, 127.0f},
        {0, 128 * 128 * 2, true, 127.0f},   // a 64x64 slot with room for a 128x128 read
        {0, 64 * 64 * 2, true, 0.0f},       // too small to be read as 128x128: skipped
        {1, 128 * 128 * 2, true, 127.0f},
        {9, 128 * 128 * 2, false, 0.0f},    // an empty slot: skipped
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.texture) * 10 + r.showroom);
        texture_slot_bytes[296] = r.slot_bytes;
        triangle tt = t;
        tt.texture = r.texture;
        mesh = mesh_of({tt});
        model_instances[0] = model_instance{};
        model_instances[0].z = 20.0f;
        model_instances[0].mesh = mesh.data();
        model_instances[0].class_code = CLASS;
        model_instance_count = 1;
        for (setup_vertex& v : setup_vertices)
            v = setup_vertex{};
        if (r.showroom)
            viewer_models_sw();
        else
            inset_models_sw(0);
        // Set-up vertices 0, 1, 2 are corners 2, 0, 1.
        const corner* c[3] = {&tt.c[2], &tt.c[0], &tt.c[1]};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(setup_vertices[k].u, c[k]->u * r.scale);
            EXPECT_EQ(setup_vertices[k].v, c[k]->v * r.scale);
            EXPECT_EQ(setup_vertices[k].attr1, r.scale == 0.0f ? 0.0f : float(c[k]->light >> 4));
        }
    }
}

// Turntable: instance k stands at angle turn + 2 pi k / 3 on a circle of 300 round the origin,
// seen from camera 10 (650 away, 15 degrees down); side 1 shows its own scout and classes 2, 4, 6.
TEST_F(InsetModels, ShowroomPlacement)
{
    const double down = PI / 12;
    camera_table[10] = camera_record{};
    camera_table[10].y = float(650 * std::sin(down));
    camera_table[10].z = float(-650 * std::cos(down));
    camera_table[10].pitch = float(2 * PI - down);
    std::vector<std::vector<uint8_t>> meshes;
    for (int k = 0; k < 4; ++k)
        meshes.push_back(mesh_of({{{{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}}, 0}}));
    viewer_model_base = 177;
    for (int k = 0; k < 4; ++k)
        model_table[177 + k] = meshes[size_t(k)].data();
    std::vector<uint8_t> screen(1280 * 480);
    screen_pitch = 1280;
    const float angles[9] = {0.1f, 0.2f, 0.3f, 1.1f, 1.2f, 1.3f, 2.1f, 2.2f, 2.3f};
    struct row {
        float turn;
        int side;
        int scout;
    };
    for (const row r : {row{0.0f, 0, 0}, row{0.7f, 1, 1}}) {
        SCOPED_TRACE(r.turn);
        view_model_full(angles, screen.data(), r.turn, r.side);
        ASSERT_EQ(model_instance_count, 3u);
        const uint8_t* want_mesh[3] = {meshes[size_t(r.scout)].data(), meshes[3].data(), meshes[2].data()};
        for (int k = 0; k < 3; ++k) {
            const double a = r.turn + 2 * PI * k / 3;
            const double d[3] = {300 * std::sin(a), -650 * std::sin(down), -300 * std::cos(a) + 650 * std::cos(down)};
            // View axes: right (1, 0, 0), up (0, cos, sin), ahead (0, -sin, cos).
            const double vx = d[0], vy = d[1] * std::cos(down) + d[2] * std::sin(down),
                         vz = -d[1] * std::sin(down) + d[2] * std::cos(down);
            const model_instance& mi = model_instances[k];
            EXPECT_NEAR(mi.x, vx, 0.01);
            EXPECT_NEAR(mi.y, vy, 0.01);
            EXPECT_NEAR(mi.z, vz, 0.01);
            EXPECT_EQ(mi.roll, angles[3 * k]);
            EXPECT_EQ(mi.pitch, angles[3 * k + 1]);
            EXPECT_EQ(mi.yaw, angles[3 * k + 2]);
            EXPECT_EQ(mi.mesh, want_mesh[k]);
            EXPECT_EQ(mi.class_code, r.side + 1 + 2 * k);
        }
        if (r.turn == 0.0f) {
            // The scout stands at (0, 0, -300), on the view axis's vertical plane, nearest the camera.
            EXPECT_NEAR(model_instances[0].x, 0.0, 1e-3);
            EXPECT_LT(model_instances[0].z, model_instances[1].z);
            EXPECT_LT(model_instances[0].z, model_instances[2].z);
        }
        EXPECT_EQ(proj_centre_x, 320.0f);
        EXPECT_EQ(proj_centre_y, 140.0f);
        EXPECT_EQ(span_row_stride, 300u);
    }
    for (int k = 0; k < 4; ++k)
        model_table[177 + k] = nullptr;
}

// The showroom's picture: three cubes of different sizes on the turntable, each turned by its own
// (roll, pitch, yaw), over a 640x480 screen, compared with a stored picture (MD_GOLDEN_UPDATE=1
// rewrites it). Exact: the transform, clip and set-up run in IEEE single and double precision
// without contraction, so the picture does not depend on the build. Besides, the drawn pixels are
// the three cubes' outlines: each cube's corners turned, placed on the turntable and seen from the
// camera as ShowroomPlacement has it, put on the screen at (320, 140) + 256 (X, -Y) / Z.
TEST_F(InsetModels, ShowroomGolden)
{
    const double down = PI / 12;
    camera_table[10] = camera_record{};
    camera_table[10].y = float(650 * std::sin(down));
    camera_table[10].z = float(-650 * std::cos(down));
    camera_table[10].pitch = float(2 * PI - down);
    // Block 0 at every level: the texel's channels scaled by level / 16, held to 31.
    for (int l = 0; l < 32; ++l)
        for (int c = 0; c < 32; ++c) {
            const int v = std::min(31, c * l / 16);
            light_tables[0][0][l][c] = uint16_t(v);
            light_tables[0][1][l][c] = uint16_t(v << 6);
            light_tables[0][2][l][c] = uint16_t(v << 11);
        }
    // A depth cue that darkens with distance: from level 0 at depth 0 down by 1 every 256 units.
    uint32_t cue_before[9];
    float slopes_before[9][2];
    std::memcpy(cue_before, depth_cue_table, sizeof cue_before);
    std::memcpy(slopes_before, depth_cue_slopes, sizeof slopes_before);
    for (int i = 0; i < 9; ++i) {
        depth_cue_table[i] = i == 0 ? 0xFFFFFFFFu : uint32_t(65536.0 * 4096.0 * (8 - i) / 8);
        depth_cue_slopes[i][0] = i == 0 ? 0.0f : 65536.0f / 256.0f;
        depth_cue_slopes[i][1] = 0.0f;
    }
    // The showroom reads every slot as 128x128: the 64x64 slot has room for it.
    texture_slot_bytes[296] = 128 * 128 * 2;
    for (int c : {1, 3, 5})
        class_first_slot_soft[c] = 40;
    // Cubes with light nibbles 15, 11 and 7, of half side 60, 45 and 75.
    std::vector<std::vector<uint8_t>> meshes;
    for (const auto& [half, light] : {std::pair{60.0f, 0xF0}, std::pair{45.0f, 0xB0}, std::pair{75.0f, 0x70}}) {
        std::vector<triangle> tris = cube();
        for (triangle& t : tris)
            for (corner& c : t.c) {
                c.x *= half, c.y *= half, c.z *= half;
                c.light = uint8_t(light);
            }
        meshes.push_back(mesh_of(tris));
    }
    viewer_model_base = 177;
    model_table[177] = meshes[0].data();   // side 0's scout
    model_table[178] = nullptr;
    model_table[179] = meshes[2].data();   // heavy attack
    model_table[180] = meshes[1].data();   // fast attack
    screen_pitch = 1280;
    std::vector<uint8_t> screen(1280 * 480, 0x55);
    const float angles[9] = {0.3f, 0.6f, 0.2f, 1.2f, 5.9f, 2.5f, 0.0f, 0.4f, 4.0f};
    view_model_full(angles, screen.data(), 0.35f, 0);
    for (int k = 177; k <= 180; ++k)
        model_table[k] = nullptr;
    for (int c : {1, 3, 5})
        class_first_slot_soft[c] = 0;
    std::memcpy(depth_cue_table, cue_before, sizeof cue_before);
    std::memcpy(depth_cue_slopes, slopes_before, sizeof slopes_before);
    std::vector<uint16_t> picture(640 * 480);
    std::memcpy(picture.data(), screen.data(), screen.size());
    int drawn = 0;
    for (uint16_t p : picture)
        drawn += p != 0x5555;
    // All three cubes show.
    EXPECT_GT(drawn, 3 * 2000);
    std::vector<std::vector<point2>> outlines;
    const double halves[3] = {60.0, 45.0, 75.0};  // the scout, the fast and the heavy attack vehicle
    for (int k = 0; k < 3; ++k) {
        const double a = 0.35 + 2 * PI * k / 3;
        const double at[3] = {300 * std::sin(a), 0.0, -300 * std::cos(a)};
        const double camera[3] = {0.0, 650 * std::sin(down), -650 * std::cos(down)};
        std::vector<point2> corners;
        for (const auto& c : cube_corners(halves[k])) {
            const auto t = turned(c, angles[3 * k + 1], angles[3 * k + 2], angles[3 * k]);
            const double d[3] = {at[0] + t[0] - camera[0], at[1] + t[1] - camera[1], at[2] + t[2] - camera[2]};
            const double vx = d[0], vy = d[1] * std::cos(down) + d[2] * std::sin(down),
                         vz = -d[1] * std::sin(down) + d[2] * std::cos(down);
            corners.push_back({320.0 + 256.0 * vx / vz, 140.0 - 256.0 * vy / vz});
        }
        outlines.push_back(convex_hull(corners));
    }
    ASSERT_NO_FATAL_FAILURE(expect_outlines_drawn(outlines, 640, 480, [&picture](int x, int y) {
        return picture[size_t(y) * 640 + size_t(x)] != 0x5555;
    }));
    expect_golden_picture(picture, MD_SOURCE_DIR "/tests/cockpit/golden", "showroom_cubes", 640, 480);
}

} // namespace
