// Top-down map view: the map plane's depth, where world points land in the window at headings 0
// and pi/2, the black area beyond the world's edge, and one stored picture of a small fixture map.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset_span.h"
#include "shell/tga.h"
#include "system/display.h"

#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr size_t PITCH = 300;          // bytes; the window starts 10 bytes into its first row
constexpr size_t ORIGIN = PITCH + 10;  // one row down
constexpr float HALF_PI = float(std::numbers::pi / 2);

// Texel of map column u, row v: every channel tells something about (u, v); never 0.
uint16_t fixture_texel(int u, int v)
{
    const int red = (u >> 3) & 31, green = v & 31, blue = ((u * 3 + (v >> 5) * 7) & 31) | 1;
    return uint16_t(red << 11 | green << 6 | blue);
}

// World position of the centre of map texel (u, v).
float texel_x(float u) { return -40960.0f + 320.0f * (u + 0.5f); }
float texel_z(float v) { return 40960.0f - 320.0f * (v + 0.5f); }

struct MapView : ::testing::Test {
    std::vector<uint8_t> surface = std::vector<uint8_t>(PITCH * 131, 0x55);

    void SetUp() override
    {
        for (int v = 0; v < 256; ++v)
            for (int u = 0; u < 256; ++u)
                map_picture[v * 256 + u] = fixture_texel(u, v);
        // Block 0: level 16 gives the texel back (RGB565), other levels a mark no texel has.
        for (int l = 0; l < 32; ++l)
            for (int c = 0; c < 32; ++c) {
                light_tables[0][0][l][c] = uint16_t(l == 16 ? c : 0x20);
                light_tables[0][1][l][c] = uint16_t(l == 16 ? c << 6 : 0x20);
                light_tables[0][2][l][c] = uint16_t(l == 16 ? c << 11 : 0x20);
            }
        cockpit_surface = nullptr;
        cockpit_pitch = PITCH;
        glide_active = false;
    }

    uint8_t* window() { return surface.data() + ORIGIN; }
    uint16_t pixel(int x, int y) const
    {
        uint16_t p;
        std::memcpy(&p, surface.data() + ORIGIN + size_t(y) * PITCH + 2 * size_t(x), 2);
        return p;
    }
    void draw(float cx, float cz, float heading, float zoom) { view_map_top(window(), 5, 6, cx, cz, heading, zoom); }

    // Bytes around the window are as they were.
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

TEST_F(MapView, DepthFromZoom)
{
    EXPECT_EQ(map_view_depth(10.0f), 8192.0f);
    EXPECT_NEAR(map_view_depth(63.9f), 83166.9f, 0.01f);
}

// Window positions against the world formulas: heading 0 keeps north up and east right;
// heading pi/2 shows east up and north to the left.
TEST_F(MapView, ScreenPositionsAtHeadingZeroAndQuarterTurn)
{
    const float cx = 1000.0f, cz = -2000.0f;
    struct point_case {
        float heading, dx, dz, sx, sy;
    };
    for (point_case c : {point_case{0.0f, 640.0f, 0.0f, 84.0f, 64.0f}, point_case{0.0f, 0.0f, 960.0f, 64.0f, 34.0f},
                         point_case{0.0f, -320.0f, -320.0f, 54.0f, 74.0f},
                         point_case{HALF_PI, 640.0f, 0.0f, 64.0f, 44.0f},
                         point_case{HALF_PI, 0.0f, 960.0f, 34.0f, 64.0f}}) {
        SCOPED_TRACE(::testing::Message() << c.heading << " " << c.dx << " " << c.dz);
        const map_screen_point p = map_view_project(cx + c.dx, cz + c.dz, cx, cz, c.heading, 10.0f);
        EXPECT_NEAR(p.sx, c.sx, 1e-3f);
        EXPECT_NEAR(p.sy, c.sy, 1e-3f);
        // The same from the general formulas.
        const float h = c.heading, d = 8192.0f;
        EXPECT_NEAR(p.sx, 64.0f + 256.0f * (c.dx * std::cos(h) - c.dz * std::sin(h)) / d, 1e-3f);
        EXPECT_NEAR(p.sy, 64.0f - 256.0f * (c.dx * std::sin(h) + c.dz * std::cos(h)) / d, 1e-3f);
    }
}

// The drawn picture shows at those places the texels of the world points.
TEST_F(MapView, PictureShowsTheWorldPointsTexels)
{
    const int cu = 100, cv = 120;
    struct pixel_case {
        float heading;
        int du, dv;   // texels east and south of the centre texel
        int x, y;     // window pixel
    };
    for (pixel_case c : {pixel_case{0.0f, 0, 0, 64, 64}, pixel_case{0.0f, 2, 0, 84, 64}, pixel_case{0.0f, 0, -3, 64, 34},
                         pixel_case{0.0f, -4, 5, 24, 114}, pixel_case{HALF_PI, 2, 0, 64, 44},
                         pixel_case{HALF_PI, 0, -3, 34, 64}, pixel_case{HALF_PI, 0, 3, 94, 64}}) {
        SCOPED_TRACE(::testing::Message() << c.heading << " " << c.du << " " << c.dv);
        draw(texel_x(float(cu)), texel_z(float(cv)), c.heading, 10.0f);
        EXPECT_EQ(pixel(c.x, c.y), fixture_texel(cu + c.du, cv + c.dv));
    }
    expect_outside_untouched();
}

// Near the world's west and north edges the window beyond the map stays black.
TEST_F(MapView, BeyondTheEdgeOfTheWorldIsBlack)
{
    // Centre 640 units (20 pixels) inside the west edge and 960 (30 pixels) inside the north edge.
    draw(-40960.0f + 640.0f, 40960.0f - 960.0f, 0.0f, 10.0f);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const bool beyond = x < 44 || y < 34;
            const bool inside = x >= 45 && y >= 35;
            if (beyond) {
                ASSERT_EQ(pixel(x, y), 0) << x << "," << y;
            }
            if (inside) {
                ASSERT_NE(pixel(x, y), 0) << x << "," << y;
            }
        }
    EXPECT_EQ(pixel(45, 35), fixture_texel(0, 0));
    expect_outside_untouched();
}

// Inputs that are not numbers leave a black window and nothing else changed.
TEST_F(MapView, NonNumbersLeaveABlackWindow)
{
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        for (int which = 0; which < 4; ++which) {
            std::fill(surface.begin(), surface.end(), 0x55);
            draw(which == 0 ? bad : 0.0f, which == 1 ? bad : 0.0f, which == 2 ? bad : 0.0f, which == 3 ? bad : 10.0f);
            for (int y = 0; y < 128; ++y)
                for (int x = 0; x < 128; ++x)
                    ASSERT_EQ(pixel(x, y), 0) << which << " " << x << "," << y;
            expect_outside_untouched();
        }
    }
}

// In 3dfx mode the view records its call and leaves the software window alone.
TEST_F(MapView, GlideModeDrawsNothingInTheSurface)
{
    glide_active = true;
    const uint32_t count = inset_last_call.count;
    draw(0.0f, 0.0f, 0.5f, 20.0f);
    glide_active = false;
    EXPECT_EQ(inset_last_call.kind, 1);
    EXPECT_EQ(inset_last_call.count, count + 1);
    EXPECT_FLOAT_EQ(inset_last_call.heading, 0.5f);
    for (uint8_t b : surface)
        ASSERT_EQ(b, 0x55);
}

// The whole window at zoom 10 and heading pi/2, compared with a stored picture (MD_GOLDEN_UPDATE=1
// rewrites it; a differing picture is written beside the test binary). Each pixel is also checked
// against the texel under its world point, found by inverting the projection's formulas.
TEST_F(MapView, GoldenAtZoomTenEastUp)
{
    const double cx = texel_x(37.3f), cz = texel_z(201.6f);
    draw(float(cx), float(cz), HALF_PI, 10.0f);
    std::vector<uint16_t> picture(128 * 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            picture[size_t(y) * 128 + size_t(x)] = pixel(x, y);
    // sx = 64 + 256 (dx cos h - dz sin h) / d, sy = 64 - 256 (dx sin h + dz cos h) / d, d = 8192,
    // sampled at the pixel's centre. Pixels whose point lies within 0.2 pixel of a texel's edge
    // are left out (the walk's fixed-point steps may round either way there).
    const double h = double(HALF_PI), d = 8192.0;
    int checked = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const double a = (x + 0.5 - 64.0) * d / 256.0, b = (64.0 - (y + 0.5)) * d / 256.0;
            const double wx = cx + a * std::cos(h) + b * std::sin(h), wz = cz - a * std::sin(h) + b * std::cos(h);
            const double u = (wx + 40960.0) / 320.0, v = (40960.0 - wz) / 320.0;
            const double edge = 0.2 * 32.0 / 320.0;
            if (std::fabs(u - std::round(u)) < edge || std::fabs(v - std::round(v)) < edge)
                continue;
            ++checked;
            ASSERT_EQ(pixel(x, y), fixture_texel(int(std::floor(u)), int(std::floor(v)))) << x << "," << y;
        }
    EXPECT_GT(checked, 128 * 128 / 2);
    expect_golden_picture(picture, MD_SOURCE_DIR "/tests/cockpit/golden", "map_top_zoom10_east", 128, 128);
}

} // namespace
