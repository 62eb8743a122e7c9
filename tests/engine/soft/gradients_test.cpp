// Plane fit of the triangle set-up vertices.
#include "engine/soft/soft.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

// The tests read the scales and centre back from the projection globals, but some count rows from
// 240, so the centre row of this view has to stay 240.
void set_view() { probe::view_rect(320, 1000); }

struct vec3 {
    double x, y, z;
};
vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
vec3 cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A triangle in view space with u, v and light per vertex.
struct surface {
    // Corners in view space with the eye at the origin. The same data feeds both sides of a test:
    // fill_setup hands it to the code under test, look works out the expected values independently
    // in double precision.
    vec3 p[3];
    double u[3], v[3], l[3];

    void fill_setup() const
    {
        for (int i = 0; i < 3; ++i) {
            setup_vertex& s = setup_vertices[i];
            s = {};
            // Subtracting z / 2 moves the projected point by half a pixel: x / z = scale * X / Z -
            // 0.5. The planes can then be evaluated at whole pixel numbers and still give the
            // value at the pixel's centre.
            s.x = float(proj_scale_x * p[i].x - p[i].z / 2);
            s.y = float(proj_scale_y * p[i].y - p[i].z / 2);
            s.z = float(p[i].z);
            s.u = float(u[i]);
            s.v = float(v[i]);
            s.X = float(p[i].x);
            s.Y = float(p[i].y);
            s.attr1 = float(l[i]);
        }
    }

    // What the eye sees through screen position (sx, sy): 1/Z and the interpolated u, v, l.
    struct seen {
        double iz, u, v, l;
    };
    seen look(double sx, double sy) const
    {
        // The ray has z = 1, so the factor that brings it onto the triangle's plane is the depth
        // itself. The plane must not contain the ray, or the division below has a zero divisor.
        vec3 dir{(sx - proj_centre_x) / proj_scale_x, (sy - proj_centre_y) / proj_scale_y, 1};
        vec3 n = cross(p[1] - p[0], p[2] - p[0]);
        double z = dot(n, p[0]) / dot(n, dir);
        vec3 q{dir.x * z, dir.y * z, z};
        double area = dot(n, n);
        // Each weight is the signed area of the triangle that q forms with two corners, over the
        // whole area. Outside the triangle a weight turns negative and the values are
        // extrapolated, which the check at the projection centre makes use of.
        double b0 = dot(n, cross(p[1] - q, p[2] - q)) / area;
        double b1 = dot(n, cross(p[2] - q, p[0] - q)) / area;
        double b2 = 1 - b0 - b1;
        return {1 / z, b0 * u[0] + b1 * u[1] + b2 * u[2], b0 * v[0] + b1 * v[1] + b2 * v[2],
                b0 * l[0] + b1 * l[1] + b2 * l[2]};
    }

    // Screen position of vertex i.
    double sx(int i) const { return p[i].x * proj_scale_x / p[i].z + proj_centre_x; }
    double sy(int i) const { return p[i].y * proj_scale_y / p[i].z + proj_centre_y; }
};

// The planes at pixel (c, r) (whole or fractional), for the rows after edge_first_row.
surface::seen planes_at(double c, double r)
{
    const span_planes& g = span_gradients;
    // Rows count from the first row of the outline and columns from the projection centre, because
    // the row values in g.g are stored for that point.
    double dr = r - edge_first_row, dc = c - proj_centre_x;
    double iz = g.g.iz + g.row_iz * dr + g.g.d_iz * dc;
    double uz = g.g.uz + g.row_uz * dr + g.g.d_uz * dc;
    double vz = g.g.vz + g.row_vz * dr + g.g.d_vz * dc;
    double lz = g.g.lz + g.row_lz * dr + g.g.d_lz * dc;
    // The attribute planes hold 65536 * u / z and the like, so dividing by 1/z and by 65536 gives
    // u back. The 1/z plane has no such factor.
    return {iz, uz / iz / 65536, vz / iz / 65536, lz / iz / 65536};
}

void expect_seen(surface::seen got, surface::seen want)
{
    // Depths run from 5 to 200, so 1/z is compared relative to its size, while u, v and light get
    // a fixed tolerance in their own units.
    EXPECT_NEAR(got.iz, want.iz, 2e-5 * want.iz);
    EXPECT_NEAR(got.u, want.u, 2e-3);
    EXPECT_NEAR(got.v, want.v, 2e-3);
    EXPECT_NEAR(got.l, want.l, 2e-3);
}

// Vertex i placed so that it projects onto the centre of pixel (c, r) at depth z.
vec3 on_pixel(double c, double r, double z)
{
    // The inverse of sx and sy. The half pixel also keeps the later floor stable: a vertex for
    // column 100 projects to 100.5, so a small rounding error cannot turn it into 99.
    return {(c + 0.5 - proj_centre_x) * z / proj_scale_x, (r + 0.5 - proj_centre_y) * z / proj_scale_y, z};
}

class Gradients : public ::testing::Test {
protected:
    void SetUp() override { set_view(); }
};

TEST_F(Gradients, VertexPixelsAndInteriorPointsMatchThePerspectiveView)
{
    const surface cases[] = {
        {{on_pixel(100, 50, 12), on_pixel(80, 300, 40), on_pixel(500, 200, 25)},
         {0, 0, 63}, {0, 63, 20}, {3, 20, 31}},
        {{on_pixel(320, 240, 5), on_pixel(10, 470, 200), on_pixel(630, 400, 7.5)},
         {10, 50, 30}, {60, 2, 33}, {0, 31, 15}},
        // Fronto-parallel.
        {{on_pixel(200, 100, 16), on_pixel(150, 200, 16), on_pixel(300, 180, 16)},
         {0, 32, 64}, {0, 16, 0}, {4, 4, 4}},
    };
    // The fixed seed makes repeated runs check the same points.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const surface& s : cases) {
        s.fill_setup();
        // tri_gradients takes its row values at this row, so it is set before the call. A top
        // vertex on pixel row 50 projects to 50.5, which truncates to 50.
        edge_first_row = uint32_t(std::min({s.sy(0), s.sy(1), s.sy(2)}));
        ASSERT_TRUE(tri_gradients());
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "vertex " << i);
            expect_seen(planes_at(std::floor(s.sx(i)), std::floor(s.sy(i))),
                        {1 / s.p[i].z, s.u[i], s.v[i], s.l[i]});
        }
        for (int n = 0; n < 50; ++n) {
            // Scaling the second weight by what the first leaves keeps the third from going
            // negative, so the point stays within the triangle. These weights are linear on the
            // screen and only choose a point; look supplies the perspective values there.
            double b0 = unit(rng), b1 = unit(rng) * (1 - b0), b2 = 1 - b0 - b1;
            double px = b0 * s.sx(0) + b1 * s.sx(1) + b2 * s.sx(2);
            double py = b0 * s.sy(0) + b1 * s.sy(1) + b2 * s.sy(2);
            SCOPED_TRACE(testing::Message() << "point " << px << "," << py);
            // Planes take pixel numbers, look takes screen positions, and a pixel's centre lies
            // half a pixel beyond its number.
            expect_seen(planes_at(px - 0.5, py - 0.5), s.look(px, py));
        }
        // The centre values: unscaled planes at the projection centre.
        surface::seen c = s.look(proj_centre_x + 0.5, proj_centre_y + 0.5);
        EXPECT_NEAR(span_gradients.centre_iz, c.iz, 2e-5 * c.iz);
        EXPECT_NEAR(span_gradients.centre_uz / span_gradients.centre_iz, c.u, 2e-3);
        EXPECT_NEAR(span_gradients.centre_vz / span_gradients.centre_iz, c.v, 2e-3);
    }
}

TEST_F(Gradients, StepsAndScales)
{
    surface s{{on_pixel(100, 50, 12), on_pixel(80, 300, 40), on_pixel(500, 200, 25)},
              {8, 8, 8}, {0, 63, 20}, {3, 20, 31}};
    s.fill_setup();
    edge_first_row = 50;
    ASSERT_TRUE(tri_gradients());
    const span_planes g = span_gradients;
    // A constant u gives a u/z plane of 65536 * u times the 1/z plane.
    EXPECT_EQ(g.g.uz, 524288.0f * g.g.iz);
    // Exact comparison holds because 8 * 65536 = 524288 is a power of two: scaling a float by it
    // changes only the exponent.
    EXPECT_EQ(g.g.d_uz, 524288.0f * g.g.d_iz);
    EXPECT_EQ(g.g.d16_uz, 524288.0f * g.g.d16_iz);
    EXPECT_EQ(g.row_uz, 524288.0f * g.row_iz);
    EXPECT_EQ(g.centre_uz, 8.0f * g.centre_iz);
    // Per-16 steps are sixteen per-pixel steps.
    EXPECT_EQ(g.g.d16_iz, 16 * g.g.d_iz);
    EXPECT_EQ(g.g.d16_vz, 16 * g.g.d_vz);
    EXPECT_EQ(g.g.d16_lz, 16 * g.g.d_lz);
    // Row values of row 50: the centre value plus (50 - 240) row steps.
    EXPECT_NEAR(g.g.iz, g.centre_iz + (50 - 240) * double(g.row_iz), 1e-6);
    // The tolerance is on the scaled plane: 2 / 65536 is about 0.00003 in v / z.
    EXPECT_NEAR(g.g.vz, 65536 * g.centre_vz + (50 - 240) * double(g.row_vz), 2);
}

TEST_F(Gradients, RowValuesBelongToTheFirstRowOfTheClippedOutline)
{
    // The top vertex lies above the view: the outline starts at row 0.
    surface s{{on_pixel(300, -80, 10), on_pixel(200, 200, 20), on_pixel(420, 150, 14)},
              {0, 0, 63}, {0, 63, 20}, {3, 20, 31}};
    view_vertex v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = {};
        v[i].x = float(s.p[i].x);
        v[i].y = float(s.p[i].y);
        v[i].z = float(s.p[i].z);
        v[i].sx = float(s.sx(i));
        v[i].sy = float(s.sy(i));
    }
    // Corners are referred to by byte offset, 24 to a vertex, not by index.
    const uint16_t tri[3] = {0, 24, 48};
    // The order matters: clipping leaves the outline that poly_row_range measures, and
    // tri_gradients needs the first row found there. The top vertex projects to row -79.5, and the
    // first row is held at 0.
    clip_near_far(v, tri);
    ASSERT_EQ(poly_clipped_away, 0u);
    poly_row_range();
    ASSERT_EQ(poly_clipped_away, 0u);
    ASSERT_EQ(edge_first_row, 0u);
    s.fill_setup();
    ASSERT_TRUE(tri_gradients());
    // At row 0 the row value plus the per-pixel steps give what the eye sees there.
    for (double c : {290.0, 300.0, 310.0}) {
        // No row steps are added, as row 0 is the first row itself. It crosses the triangle from
        // about column 271 to 342, so the three columns tried lie inside.
        const span_planes& g = span_gradients;
        double iz = g.g.iz + g.g.d_iz * (c - proj_centre_x);
        double uz = g.g.uz + g.g.d_uz * (c - proj_centre_x);
        surface::seen want = s.look(c + 0.5, 0.5);
        EXPECT_NEAR(iz, want.iz, 2e-5 * want.iz) << c;
        EXPECT_NEAR(uz / iz / 65536, want.u, 2e-3) << c;
    }
}

// Solves A x + B y + C z = q through the three set-up vertices directly.
void exact_plane(const float q[3], double out[3])
{
    // Gauss-Jordan elimination on [x y z | q] in double precision. The three vertices must be
    // linearly independent, or a pivot is zero.
    double m[3][4];
    for (int i = 0; i < 3; ++i) {
        m[i][0] = setup_vertices[i].x;
        m[i][1] = setup_vertices[i].y;
        m[i][2] = setup_vertices[i].z;
        m[i][3] = q[i];
    }
    for (int col = 0; col < 3; ++col) {
        // Taking the largest entry of the column as pivot keeps a zero or tiny coordinate from
        // becoming the divisor.
        int best = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[best][col]))
                best = r;
        std::swap(m[col], m[best]);
        // Rows above the pivot are cleared too, which leaves a diagonal matrix and makes back
        // substitution unnecessary.
        for (int r = 0; r < 3; ++r) {
            if (r == col)
                continue;
            double f = m[r][col] / m[col][col];
            for (int k = col; k < 4; ++k)
                m[r][k] -= f * m[col][k];
        }
    }
    for (int i = 0; i < 3; ++i)
        out[i] = m[i][3] / m[i][i];
}

TEST_F(Gradients, PairChoiceGivesTheExactPlane)
{
    struct {
        const char* name;
        float y[3], z[3];
    } cases[] = {
        // Rounded products equal: round(y1) * round(z0) == round(y0) * round(z1); pair (0, 2).
        {"y0 = y1 = 0.2, equal z", {0.2f, 0.2f, 40}, {4, 4, 9}},
        {"both round to 0", {0.2f, 0.4f, -30}, {4, 4, 9}},
        {"rounded products both 18", {2.2f, 3, 50}, {6, 9.4f, 5}},
        // Pair (0, 1).
        {"pair 0 1", {10, -20, 5}, {4, 8, 3}},
        // Vertex 0 on the eye plane, or a pair that vanishes although its rounded products
        // differ: another vertex is the pivot.
        {"z0 zero", {10, -20, 5}, {0, 8, 3}},
        {"z0 negative zero", {10, -20, 5}, {-0.0f, 8, 3}},
        {"vanishing pair", {0.5f, 1.5f, 7}, {3, 9, 2}},
    };
    // In "rounded products both 18", 3 * 6 and 2 * 9 agree although 2.2 * 9.4 is 20.68. In
    // "vanishing pair", 1.5 * 3 - 0.5 * 9 is exactly 0 while the rounded products differ.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float x[3] = {-100, 250, 30};
        const float u[3] = {1, 40, 7}, l[3] = {2, 2, 30};
        for (int i = 0; i < 3; ++i) {
            setup_vertices[i] = {};
            setup_vertices[i].x = x[i];
            setup_vertices[i].y = c.y[i];
            setup_vertices[i].z = c.z[i];
            setup_vertices[i].u = u[i];
            setup_vertices[i].v = u[2 - i];
            setup_vertices[i].attr1 = l[i];
        }
        edge_first_row = 240;   // row values are the centre values
        ASSERT_TRUE(tri_gradients());
        // Dividing A x + B y + C z = 1 by z gives 1/z = A (x/z) + B (y/z) + C: A is the step per
        // column, B the step per row and C the value at the centre. With u on the right side the
        // same holds for u/z.
        const float one[3] = {1, 1, 1};
        double w[3], pu[3];
        exact_plane(one, w);
        exact_plane(u, pu);
        const span_planes& g = span_gradients;
        EXPECT_NEAR(g.g.d_iz, w[0], 1e-6 * std::fabs(w[0]) + 1e-9);
        EXPECT_NEAR(g.row_iz, w[1], 1e-6 * std::fabs(w[1]) + 1e-9);
        EXPECT_NEAR(g.g.iz, w[2], 1e-6 * std::fabs(w[2]) + 1e-9);
        // The steps carry the factor 65536 and centre_uz does not, so only the steps are compared
        // with scaled values.
        EXPECT_NEAR(g.g.d_uz, 65536 * pu[0], 1e-6 * std::fabs(65536 * pu[0]) + 1e-4);
        EXPECT_NEAR(g.row_uz, 65536 * pu[1], 1e-6 * std::fabs(65536 * pu[1]) + 1e-4);
        EXPECT_NEAR(g.centre_uz, pu[2], 1e-6 * std::fabs(pu[2]) + 1e-9);
    }
}

TEST_F(Gradients, UnusableTrianglesReturnFalseAndLeaveThePlanes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        const char* name;
        float x[3], y[3], z[3];
    } cases[] = {
        {"z0 not a number", {-100, 250, 30}, {10, -20, 5}, {nan, 8, 3}},
        {"zero determinant", {1, 2, 3}, {10, -20, -10}, {4, 8, 12}},
        {"not finite", {-100, 250, 30}, {10, nan, 5}, {4, 8, 3}},
        {"beyond f32", {-100, 250, 30}, {10, -20, 5}, {1e-36f, 1e-36f, 3e-36f}},
    };
    // In "zero determinant" the third vertex is the sum of the first two. In "beyond f32" the
    // centre 1/z is about 1.87e36 and still fits a float, but the u/z plane, 3 * 65536 times that,
    // exceeds the limit of 3.4e38.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            setup_vertices[i] = {};
            setup_vertices[i].x = c.x[i];
            setup_vertices[i].y = c.y[i];
            setup_vertices[i].z = c.z[i];
            setup_vertices[i].u = 3;
            setup_vertices[i].attr1 = 1;
        }
        // A known byte pattern in the planes lets the comparison below catch a partial write
        // before the failure return.
        std::memset(&span_gradients, 0x5A, sizeof span_gradients);
        span_planes before = span_gradients;
        edge_first_row = 10;
        EXPECT_FALSE(tri_gradients());
        EXPECT_EQ(std::memcmp(&before, &span_gradients, sizeof before), 0);
    }
}

} // namespace
