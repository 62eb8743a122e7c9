#include "core/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>

namespace {

float lights[2][43];

void set_light(int k, float x, float y, float z, float radius)
{
    std::memset(lights[k], 0, sizeof lights[k]);
    lights[k][0] = x, lights[k][1] = y, lights[k][2] = z, lights[k][3] = radius;
    light_source_list = reinterpret_cast<const uint8_t*>(lights);
    current_light = k;
}

void set_points(std::initializer_list<std::array<float, 3>> pts)
{
    int k = 0;
    for (const auto& p : pts) {
        light_poly_vertices[k] = {p[0], p[1], p[2], -1000.0f, -1000.0f};
        ++k;
    }
}

static_assert(sizeof(lights[0]) == LIGHT_SOURCE_BYTES);

TEST(LightSpot, ReachesThePlaneOnlyWithinTheRadius)
{
    // A triangle in the plane z = 100 of view space.
    set_points({{0, 0, 100}, {50, 0, 100}, {0, 50, 100}});
    light_frame_ready = 0;
    light_poly_normal();
    EXPECT_EQ(light_frame_ready, 1);
    set_light(0, 10, 10, 130, 30); // exactly R from the plane
    EXPECT_EQ(light_spot_on_poly(), 0);
    EXPECT_EQ(light_poly_vertices[0].s, -1000.0f);
    set_light(0, 10, 10, 129, 30);
    EXPECT_EQ(light_spot_on_poly(), 1);
}

TEST(LightSpot, VertexUnderTheLightIsTheCentreAndBothSidesAgree)
{
    set_points({{0, 0, 100}, {40, 0, 100}, {0, 40, 100}});
    light_poly_normal();
    set_light(0, 40, 0, 90, 20); // over P1, the corner vertex
    ASSERT_EQ(light_spot_on_poly(), 1);
    EXPECT_NEAR(light_poly_vertices[1].s, 127.0f, 1e-3f);
    EXPECT_NEAR(light_poly_vertices[1].t, 127.0f, 1e-3f);
    const float s0 = light_poly_vertices[0].s, t0 = light_poly_vertices[0].t;
    const float s2 = light_poly_vertices[2].s, t2 = light_poly_vertices[2].t;
    // The lit circle has radius sqrt(20^2 - 10^2); P0 lies 40 units from the centre.
    const float K = 255.0f / (2.0f * std::sqrt(300.0f));
    EXPECT_NEAR(std::hypot(s0 - 127.0f, t0 - 127.0f), 40.0f * K, 1e-2f);
    EXPECT_NEAR(std::hypot(s2 - 127.0f, t2 - 127.0f), std::hypot(40.0f, 40.0f) * K, 1e-2f);
    set_light(0, 40, 0, 110, 20); // the mirror image on the other side
    ASSERT_EQ(light_spot_on_poly(), 1);
    EXPECT_NEAR(light_poly_vertices[0].s, s0, 1e-3f);
    EXPECT_NEAR(light_poly_vertices[0].t, t0, 1e-3f);
    EXPECT_NEAR(light_poly_vertices[2].s, s2, 1e-3f);
    // A light in the plane: the lit circle has the light's radius.
    set_light(0, 40, 0, 100, 25);
    ASSERT_EQ(light_spot_on_poly(), 1);
    EXPECT_NEAR(std::hypot(light_poly_vertices[0].s - 127.0f, light_poly_vertices[0].t - 127.0f),
                40.0f * 255.0f / 50.0f, 1e-2f);
    // Over the vertex at the other end of edge e.
    set_light(0, 0, 40, 95, 20);
    ASSERT_EQ(light_spot_on_poly(), 1);
    EXPECT_NEAR(light_poly_vertices[2].s, 127.0f, 1e-3f);
    EXPECT_NEAR(light_poly_vertices[2].t, 127.0f, 1e-3f);
    // The flipped frame gives the same distances from the centre.
    light_poly_normal_flip();
    ASSERT_EQ(light_spot_on_poly(), 1);
    EXPECT_NEAR(light_poly_vertices[2].s, 127.0f, 1e-3f);
    EXPECT_NEAR(std::hypot(light_poly_vertices[1].s - 127.0f, light_poly_vertices[1].t - 127.0f),
                std::hypot(40.0f, 40.0f) * 255.0f / (2.0f * std::sqrt(375.0f)), 1e-2f);
}

TEST(LightSpot, SecondTriangleOfAQuad)
{
    // A terrain quad tilted in view space; the second triangle is (P3, P0, P2).
    set_points({{0, 0, 100}, {60, 0, 100}, {0, 30, 140}, {60, 30, 140}});
    light_poly_normal_pair();
    EXPECT_EQ(light_frame_ready, 1);
    // Over P3 at distance 10 along the plane normal.
    const float ny = -0.8f, nz = 0.6f; // unit normal of the plane through the quad
    set_light(0, 60 + 0 * 10, 30 + ny * 10, 140 + nz * 10, 30);
    ASSERT_EQ(light_spot_on_poly_second(), 1);
    EXPECT_NEAR(light_poly_vertices[3].s, 127.0f, 1e-2f);
    EXPECT_NEAR(light_poly_vertices[3].t, 127.0f, 1e-2f);
    const float K = 255.0f / (2.0f * std::sqrt(800.0f));
    EXPECT_NEAR(std::hypot(light_poly_vertices[0].s - 127.0f, light_poly_vertices[0].t - 127.0f),
                std::hypot(60.0f, 50.0f) * K, 2e-2f);
    EXPECT_NEAR(std::hypot(light_poly_vertices[2].s - 127.0f, light_poly_vertices[2].t - 127.0f), 60.0f * K, 2e-2f);
    // The first triangle of the same quad sees the same light.
    ASSERT_EQ(light_spot_on_poly(), 1);
    EXPECT_NEAR(std::hypot(light_poly_vertices[1].s - 127.0f, light_poly_vertices[1].t - 127.0f), 50.0f * K, 2e-2f);
}

} // namespace
