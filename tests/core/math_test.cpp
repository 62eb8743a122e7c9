/*
 * Checks the number conversions, the rotation routines and the projection of the engine core. The
 * conversions are compared with a table of edge cases and with long pseudo-random runs that repeat
 * exactly on each run. The rotations are compared with an independent step-by-step version, with
 * their own inverses and with each other, so the angle order and the matrix layouts are pinned
 * together. The projection tests set the global planes and scales themselves before calling, and
 * prefill the output to see which fields are left alone.
 */
#include "detmath/convert.h"
#include "core/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

constexpr float PI = 3.14159265358979f;

void expect_vec(const float* v, float x, float y, float z, float tol = 1e-6f)
{
    EXPECT_NEAR(v[0], x, tol);
    EXPECT_NEAR(v[1], y, tol);
    EXPECT_NEAR(v[2], z, tol);
}

// The elementary rotations applied in order: roll, pitch, yaw.
void rotate_by_steps(const pose& p, float* v)
{
    // Each step reads the capitals and writes the small letters, which are copied back afterwards.
    // Writing in place would feed an already turned x into the formula for y.
    float X = v[0], Y = v[1], Z = v[2];
    float x = X * std::cos(p.roll) + Y * std::sin(p.roll), y = -X * std::sin(p.roll) + Y * std::cos(p.roll);
    X = x, Y = y;
    y = Y * std::cos(p.pitch) + Z * std::sin(p.pitch);
    float z = -Y * std::sin(p.pitch) + Z * std::cos(p.pitch);
    Y = y, Z = z;
    x = X * std::cos(p.yaw) + Z * std::sin(p.yaw);
    z = -X * std::sin(p.yaw) + Z * std::cos(p.yaw);
    v[0] = x, v[1] = Y, v[2] = z;
}

TEST(Convert, TruncatesAndRoundsWithDefinedResultsOutOfRange)
{
    // The two results differ where rounding crosses a limit: 2147483647.6 truncates to the largest
    // int32, but rounds to 2147483648, which does not fit and gives INT32_MIN. Ties go to the even
    // neighbour, so 2.5 gives 2 and 3.5 gives 4. 0.49999999999999994 catches rounding done as v +
    // 0.5 and a floor, since that sum is already 1.0 in double.
    struct {
        double v;
        int32_t trunc, rne;
    } cases[] = {
        {2.7, 2, 3},          {-2.7, -2, -3},       {2.5, 2, 2},          {3.5, 3, 4},
        {-2.5, -2, -2},       {-0.4, 0, 0},         {2147483647.0, 2147483647, 2147483647},
        {-2147483648.0, INT32_MIN, INT32_MIN},      {2147483648.0, INT32_MIN, INT32_MIN},
        {-2147483649.0, INT32_MIN, INT32_MIN},      {1e30, INT32_MIN, INT32_MIN},
        {NAN, INT32_MIN, INT32_MIN},                {INFINITY, INT32_MIN, INT32_MIN},
        {-INFINITY, INT32_MIN, INT32_MIN},          {2147483647.4, 2147483647, 2147483647},
        {2147483647.6, 2147483647, INT32_MIN},
        {0.49999999999999994, 0, 0},                {-1.5, -1, -2},
        {-0.5, 0, 0},                               {4503599627370497.0, INT32_MIN, INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trunc_i32(c.v), c.trunc) << c.v;
        EXPECT_EQ(rne_i32(c.v), c.rne) << c.v;
        EXPECT_EQ(rne_i32_portable(c.v), c.rne) << c.v;
    }
    EXPECT_EQ(trunc_i32(-0.99f), 0);
    EXPECT_EQ(rne_i32(0.5f), 0);
    EXPECT_EQ(rne_i32(1.5f), 2);
}

TEST(Convert, RoundingMatchesTheLibraryEverywhereInRange)
{
    // Halves, near-halves and plain values over the whole int32 range, against nearbyint.
    uint64_t s = 0x9E3779B97F4A7C15u;
    for (int k = 0; k < 200000; ++k) {
        s = s * 6364136223846793005u + 1442695040888963407u;
        // The top 32 bits less 2^31 cover the int32 range. A double holds such a number plus a
        // half exactly, so the ties tested are true ties.
        const double base = double(int64_t(s >> 32) - (int64_t(1) << 31));
        const double frac[] = {0.5, -0.5, 0.4999999, 0.5000001, double(s & 0xFFFF) / 65536.0};
        const double v = base + frac[k % 5];
        const double r = std::nearbyint(v);
        // The range is tested after rounding: 2147483647.5 becomes 2147483648 and wants INT32_MIN,
        // while -2147483648.5 goes to the even -2147483648 and still fits.
        const int32_t want = (r >= -2147483648.0 && r <= 2147483647.0) ? int32_t(r) : INT32_MIN;
        ASSERT_EQ(rne_i32(v), want) << v;
        ASSERT_EQ(rne_i32_portable(v), want) << v;
    }
}

TEST(Convert, FloatFormsAgreeWithTheDoubleFormsOnEveryExponent)
{
    // Random bit patterns cover NaNs, infinities, denormals and every magnitude.
    uint32_t s = 12345;
    for (int k = 0; k < 200000; ++k) {
        s = s * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &s, 4);
        // An assertion ends the test at the first mismatch, where an expectation could print up to
        // 200000 of them.
        ASSERT_EQ(rne_i32(f), rne_i32_portable(double(f))) << f;
        const double d = double(f);
        // The check comes before the cast because casting an out-of-range double to int32_t is
        // undefined. NaN fails both comparisons and so takes the INT32_MIN branch.
        const int32_t want = (d > -2147483649.0 && d < 2147483648.0) ? int32_t(d) : INT32_MIN;
        ASSERT_EQ(trunc_i32(f), want) << f;
    }
}

TEST(Math3d, ZeroAnglesGiveTheIdentityBothWays)
{
    // The position is non-zero to show that it does not enter the rotation.
    pose p{10, 20, 30, 0, 0, 0};
    float r[9], v[9];
    axes_from_angles(r, p);
    camera_matrix_set(v, p);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(r[i], id[i]);
        EXPECT_EQ(v[i], id[i]);
    }
}

TEST(Math3d, YawPitchAndRollTurnTheAxesAsTheConventionSays)
{
    float f[3] = {0, 0, 1};
    points_rotate_by_pose(f, pose{0, 0, 0, 0, PI / 2, 0}, 1);
    expect_vec(f, 1, 0, 0);

    float axes[9];
    // Rows of the result are the turned axes: floats 0-2 right, 3-5 up and 6-8 forward.
    axes_from_angles(axes, pose{0, 0, 0, PI / 2, 0, 0});
    expect_vec(axes + 6, 0, 1, 0); // forward points up
    expect_vec(axes + 3, 0, 0, -1);

    // Camera rotation with roll h only: m[0..2] = (cos h, sin h, 0), m[3..5] = (-sin h, cos h, 0).
    const float h = 0.3f;
    float v[9];
    camera_matrix_set(v, pose{0, 0, 0, 0, 0, h});
    // The remaining three floats are not compared here.
    const float rows[6] = {std::cos(h), std::sin(h), 0, -std::sin(h), std::cos(h), 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(v[i], rows[i], 1e-6f) << i;

    // Forward is (cos p sin y, sin p, cos p cos y); yaw = atan2(forward x, forward z).
    const pose p{0, 0, 0, 0.4f, -2.1f, 1.0f};
    axes_from_angles(axes, p);
    expect_vec(axes + 6, std::cos(0.4f) * std::sin(-2.1f), std::sin(0.4f), std::cos(0.4f) * std::cos(-2.1f));
    EXPECT_NEAR(std::atan2(axes[6], axes[8]), -2.1f, 1e-5f);
}

TEST(Math3d, MatrixRoutinesAgreeWithTheElementaryRotations)
{
    const pose poses[] = {{0, 0, 0, 0.3f, 1.2f, -0.7f}, {0, 0, 0, 5.9f, 3.3f, 2.0f}, {0, 0, 0, -1.4f, 0.1f, 4.4f}};
    for (const pose& p : poses) {
        float pts[6] = {1, 2, 3, -4, 0.5f, 7};
        float expect[6];
        // Taken before the library call, since points_rotate_by_pose overwrites its input.
        std::memcpy(expect, pts, sizeof pts);
        rotate_by_steps(p, expect);
        rotate_by_steps(p, expect + 3);
        float copy[6];
        // Must run before the in-place call on the next line, while pts still holds the unrotated
        // points. The two results are then compared for exact equality.
        rotate_vectors_copy(pts, copy, p, 2);
        points_rotate_by_pose(pts, p, 2);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(pts[i], expect[i], 2e-5f);
            EXPECT_EQ(copy[i], pts[i]);
        }
        // The inverse undoes the rotation; the camera matrix is the inverse as a matrix.
        float back[6];
        // The inverse starts from the rotated points and has to return the values pts was
        // initialised with, within float rounding.
        std::memcpy(back, pts, sizeof pts);
        points_rotate_inverse_pose(back, p, 2);
        expect_vec(back, 1, 2, 3, 2e-5f);
        expect_vec(back + 3, -4, 0.5f, 7, 2e-5f);
        float v[12], r[9];
        // The comparison below is exact, so the two routines must produce the same floats in
        // transposed places; an equivalent formula with other rounding would fail.
        camera_matrix_set(v, p);
        axes_from_angles(r, p);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(v[3 * i + j], r[3 * j + i]);
        // The instance layout keeps the angles as floats 7-9.
        float inst[9] = {5, 6, 7, 0, 0, 0, p.pitch, p.yaw, p.roll};
        float m[9];
        matrix_from_record_angles(m, inst);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(m[i], r[i]);
        object_matrix_set(inst);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(object_matrix[i], r[i]);
        // Floats 9-11 carry the instance position, taken over unchanged, hence the zero tolerance.
        expect_vec(object_matrix + 9, 5, 6, 7, 0);
        float q[3] = {pts[0], pts[1], pts[2]};
        points_rotate_inverse_instance(q, inst, 1);
        expect_vec(q, 1, 2, 3, 2e-5f);
    }
}

// A rotation asked for after others is the one a thread asking first gets, whichever angle
// changed (both zeros and NaN included).
TEST(Math3d, RotationAfterOthersIsTheRotationAskedFirst)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The second, third and fourth poses change just roll, just yaw and just pitch. The fifth
    // repeats the fourth, the next three step through 0, -0 and NaN in pitch, and the last returns
    // to the first pose. A result kept from an earlier call and reused by mistake would show up at
    // one of these steps.
    const pose poses[] = {
        {0, 0, 0, 0.3f, 1.2f, -0.7f}, {0, 0, 0, 0.3f, 1.2f, 0.5f}, {0, 0, 0, 0.3f, -2.0f, 0.5f},
        {0, 0, 0, 1.1f, -2.0f, 0.5f}, {0, 0, 0, 1.1f, -2.0f, 0.5f}, {0, 0, 0, 0.0f, 0.0f, 0.0f},
        {0, 0, 0, -0.0f, 0.0f, 0.0f}, {0, 0, 0, nan, 0.0f, 0.0f},  {0, 0, 0, 0.3f, 1.2f, -0.7f},
    };
    for (const pose& p : poses) {
        float later[9], first[9];
        axes_from_angles(later, p);
        // A new thread starts with fresh thread-local state. The join has to come before the
        // comparison because the lambda writes into first by reference.
        std::thread([&] { axes_from_angles(first, p); }).join();
        // Compared as bytes because NaN is unequal to itself and -0 equals 0 under float
        // comparison.
        EXPECT_EQ(std::memcmp(later, first, sizeof later), 0) << p.pitch << " " << p.yaw << " " << p.roll;
    }
}

TEST(Math3d, ViewTransformWritesOnlyTheTranslation)
{
    float m[12];
    for (float& x : m)
        x = 42.0f;
    const pose cam{100, 50, -20, 0, PI / 2, 0};
    const float origin[3] = {0, 0, 0};
    // The 42s written above show whether the nine rotation floats are touched.
    view_transform_set(m, cam, origin);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(m[i], 42.0f);
    // World origin relative to a camera at (100, 50, -20) facing +x: 100 units ahead, 50 below.
    expect_vec(m + 9, -20, -50, -100, 1e-4f);
    // Fills the nine rotation floats and keeps the translation from view_transform_set, so m is
    // complete only after both calls. The world point is 300 - 100 = 200 units along the camera's
    // +x view, hence z = 200 and x = 0.
    camera_matrix_set(m, cam);
    const float world[3] = {300, 50, -20};
    view_vertex out[1];
    proj_scale_x = 320, proj_scale_y = -320, proj_centre_x = 320, proj_centre_y = 240;
    // With the origin as the reference point the matrix takes world points to view space.
    float pts[3] = {world[0], world[1], world[2]};
    transform_project(pts, out, m, 1);
    EXPECT_NEAR(out[0].z, 200.0f, 1e-3f);
    EXPECT_NEAR(out[0].x, 0.0f, 1e-3f);
}

TEST(Math3d, ProjectionMarksNearAndFarPoints)
{
    const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    near_plane = 1.0f;
    far_plane = 2500.0f;
    proj_scale_x = 320, proj_scale_y = -300, proj_centre_x = 320, proj_centre_y = 240;
    // In order: z on the near plane, on the far plane, just beyond it, NaN, an ordinary point and
    // one behind the camera. The near plane itself counts as too near, the far plane itself is
    // still projected, and NaN is marked near.
    const float pts[] = {10, 20, 1.0f, 10, 20, 2500.0f, 10, 20, 2500.5f, 0, 0, NAN, 100, -50, 200, 0, 0, -5};
    view_vertex out[6];
    // Marker values, so that a write to sy of a rejected point or to extra of any point is
    // noticed.
    for (auto& o : out)
        o.sy = 7.0f, o.extra = 9.0f;
    transform_project(pts, out, m, 6);
    EXPECT_EQ(out[0].sx_word, NEAR_MARKER);
    EXPECT_EQ(out[0].sy, 7.0f); // not written
    EXPECT_NE(out[1].sx_word, FAR_MARKER);
    EXPECT_FLOAT_EQ(out[1].sx, 10 * 320.0f / 2500.0f + 320);
    EXPECT_EQ(out[2].sx_word, FAR_MARKER);
    EXPECT_EQ(out[3].sx_word, NEAR_MARKER);
    EXPECT_FLOAT_EQ(out[4].sx, 100 * 320.0f / 200 + 320);
    // The negative vertical scale turns view-space up into smaller screen rows: -50 * -300 / 200 +
    // 240 = 315, below the centre at 240.
    EXPECT_FLOAT_EQ(out[4].sy, -50 * -300.0f / 200 + 240);
    EXPECT_EQ(out[4].z, 200.0f);
    EXPECT_EQ(out[5].sx_word, NEAR_MARKER);
    for (auto& o : out)
        EXPECT_EQ(o.extra, 9.0f);

    // 20-byte source records, near test only: a point beyond the far plane is projected.
    float recs[10] = {1, 2, 5000, 99, 99, 1, 2, 0.5f, 99, 99};
    view_vertex o2[2];
    transform_project_points(recs, o2, m, 2);
    EXPECT_FLOAT_EQ(o2[0].sx, 320.0f / 5000 + 320);
    EXPECT_EQ(o2[1].sx_word, NEAR_MARKER);
    transform_project(pts, o2, m, 0); // n = 0 does nothing
    EXPECT_FLOAT_EQ(o2[0].sx, 320.0f / 5000 + 320);
}

} // namespace
