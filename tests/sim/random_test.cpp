/*
 * Checks the random streams, the angle and distance helpers, the build site search and the
 * deterministic trigonometry against worked values. The tests run without the fixture class, so
 * they set the globals they read, such as rand_seed and build_site_map, themselves. The single
 * trigonometric functions are held against tables and libm, then det_sincos against the single
 * functions.
 */
#include "detmath/detmath.h"
#include "sim_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>

TEST(Random, SeedCases)
{
    struct c {
        uint32_t seed;
        int32_t a;
        uint32_t next;
        int32_t expect;
    };
    // Each draw replaces the seed with seed * 214013 + 2531011 modulo 2^32, takes r from bits 16
    // to 30 of the new seed and returns r * a / 32768 rounded down. Seed 2531011 gives 505908858,
    // so r is 7719, and a = 32768 returns r itself.
    const c cases[] = {
        {0, 100, 2531011u, 0},             // r = 38
        {0, 0, 2531011u, 0},               // rand_int(0)
        {2531011u, 32768, 505908858u, 7719}, // the second draw from 0
        {0xFFFFFFFFu, 1000, 2316998u, 1},  // -214013 + 2531011; r = 35; 35000 / 32768
    };
    for (const c& k : cases) {
        rand_seed = k.seed;
        EXPECT_EQ(rand_int(k.a), k.expect) << k.seed;
        EXPECT_EQ(rand_seed, k.next);
    }
    rand_seed = 0;
    EXPECT_FLOAT_EQ(rand_float(1.0f), 38.0f / 32768.0f);
    rand_seed2 = 0;
    rand_seed = 99;
    EXPECT_EQ(rand_int2(100), 0);
    EXPECT_EQ(rand_seed, 99u) << "the streams are separate";
    rand_seed = 1;
    for (int k = 0; k < 10000; ++k) {
        int32_t v = rand_int(10);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 10);
    }
}

TEST(Random, MathHelpers)
{
    EXPECT_EQ(wrap_angle(7.0f), 7.0f - 6.2831855f);
    EXPECT_EQ(wrap_angle(-3.1415927f), -3.1415927f);
    // The larger part counts in full and the smaller by sqrt(2) - 1: 3 and 4 give about 5.243,
    // where the true length is 5.
    EXPECT_FLOAT_EQ(fast_distance(3, 4, 0), 4 + 0.41421357f * 3);
    EXPECT_FLOAT_EQ(fast_distance(0, -3, 4), fast_distance(4, 3, 0));
    float h, p;
    const float v[3] = {1, 1, 1};
    vector_to_heading_pitch(v, &h, &p);
    EXPECT_NEAR(h, 0.785398f, 1e-6);
    EXPECT_NEAR(p, std::atan2(1.0, std::sqrt(2.0)), 1e-6);
}

TEST(Random, BuildSiteAtTheMapEdge)
{
    std::fill(build_site_map, build_site_map + CELL_MAP_BYTES, 0);
    EXPECT_EQ(find_build_site(0), 0);
    build_site_map[3 * 256 + 2] = 5;  // column 2, row 3
    build_site_map[0 * 256 + 1] = 4;  // column 1, row 0: nearer
    build_site_map[255 * 256 + 255] = 9; // far away, outside the window
    // The result is the value stored in the chosen cell, and distance decides, not value: the 4 at
    // column 1 wins over the 5 and the 9.
    EXPECT_EQ(find_build_site(0), 4);
    EXPECT_EQ(found_build_site[0], 1);
    EXPECT_EQ(found_build_site[1], 0);
    std::fill(build_site_map, build_site_map + CELL_MAP_BYTES, 0);
}

// Reference values (rounded to 9 digits) of the deterministic trigonometry.
TEST(DetMath, TableOfValues)
{
    struct c {
        float x;
        double s, co;
    };
    // The values belong to the float passed, not to the decimal meant: 1.5707964f lies just above
    // pi/2, so its cosine is -4.37e-08 and not 0.
    const c cases[] = {
        {0.0f, 0.0, 1.0},
        {0.5f, 0.479425539, 0.877582562},
        {1.5707964f, 1.0, -4.37113883e-08},
        {3.1415927f, -8.74227766e-08, -1.0},
        {-2.0f, -0.909297427, -0.416146837},
        {10.0f, -0.544021111, -0.839071529},
        {100.0f, -0.506365641, 0.862318872},
        {-1000.0f, -0.826879541, 0.562379076},
    };
    for (const c& k : cases) {
        EXPECT_NEAR(det_sin(k.x), k.s, 2e-7) << k.x;
        EXPECT_NEAR(det_cos(k.x), k.co, 2e-7) << k.x;
        EXPECT_EQ(det_sin(k.x), float(std::sin(double(k.x)))) << "correctly rounded at " << k.x;
    }
    struct a {
        float y, x;
        double r;
    };
    // The sign of a zero y picks the side of the cut: 0 with x = -1 gives pi, -0 gives -pi.
    const a atans[] = {
        {0, 1, 0},        {1, 1, 0.785398163},   {1, 0, 1.570796327},  {0, -1, 3.141592654},
        {-1, -1, -2.356194490}, {0.3f, 2, 0.148889947}, {5, -0.1f, 1.590793660}, {-0.0f, -1, -3.141592654},
    };
    for (const a& k : atans)
        EXPECT_NEAR(det_atan2(k.y, k.x), k.r, 3e-7) << k.y << "," << k.x;
    // Against libm over a sweep: within one float ulp-ish everywhere.
    for (int i = -20000; i <= 20000; ++i) {
        float x = float(i) * 0.001f;
        ASSERT_NEAR(det_sin(x), std::sin(double(x)), 1.2e-7) << x;
        ASSERT_NEAR(det_cos(x), std::cos(double(x)), 1.2e-7) << x;
        ASSERT_NEAR(det_atan2(x, 1.3f), std::atan2(double(x), 1.3), 2.4e-7) << x;
    }
}

// The paired form gives the very bits of the single ones: special values, both zeros, quadrant
// edges, and a walk over every float exponent.
TEST(DetMath, SineAndCosineTogetherAreTheSingleOnesBitForBit)
{
    // Comparing bits tells -0 from 0, which == treats as equal.
    auto bits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    auto check = [&](float x) {
        float s = 1, c = 1;
        det_sincos(x, &s, &c);
        if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << x;
            return;
        }
        ASSERT_EQ(bits(s), bits(det_sin(x))) << "sine at " << x;
        ASSERT_EQ(bits(c), bits(det_cos(x))) << "cosine at " << x;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (float x : {0.0f, -0.0f, 1e-45f, -1e-45f, 0.7853982f, -0.7853982f, 1.5707964f, 3.1415927f, 4.712389f,
                    -1.5707964f, -3.1415927f, 6.2831855f, 1e6f, -3e7f, 1e30f, inf, -inf,
                    std::numeric_limits<float>::quiet_NaN()})
        check(x);
    // The counter has 64 bits because a 32-bit one would wrap and never pass the limit. A step of
    // 65521 gives about 128 samples for each sign and exponent, since one exponent spans 2^23
    // patterns.
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 65521) {
        float x;
        const uint32_t w = uint32_t(u);
        std::memcpy(&x, &w, 4);
        check(x);
    }
    for (int i = -4000; i <= 4000; ++i)
        check(float(i) * 0.0025f);
}
