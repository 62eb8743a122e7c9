// Near/far and viewport clipping.
#include "engine/soft/beams.h"
#include "engine/soft/soft.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kZ = 10.0f;   // depth of vertices given by their screen position

void set_view() { probe::view_rect(100, 64); }

// A vertex inside the depth range that projects to (sx, sy).
view_vertex at_screen(float sx, float sy)
{
    view_vertex v{};
    v.z = kZ;
    v.x = (sx - proj_centre_x) * kZ / proj_scale_x;
    v.y = (sy - proj_centre_y) * kZ / proj_scale_y;
    v.sx = sx;
    v.sy = sy;
    return v;
}

// A view-space vertex with the transform's markers.
view_vertex at_view(float x, float y, float z)
{
    view_vertex v{};
    v.x = x;
    v.y = y;
    v.z = z;
    if (z <= near_plane) {
        v.sx_word = NEAR_MARKER;
    } else if (z > far_plane) {
        v.sx_word = FAR_MARKER;
    } else {
        v.sx = float(double(x) * proj_scale_x / z + proj_centre_x);
        v.sy = float(double(y) * proj_scale_y / z + proj_centre_y);
    }
    return v;
}

struct pt {
    float x, y;
};

bool same(const clip_vertex& v, pt p)
{
    return v.sx == p.x && v.sy == p.y;
}

std::vector<pt> outline()
{
    std::vector<pt> out;
    for (uint32_t i = 0; i < screen_polygon_count; ++i)
        out.push_back({screen_polygon[i].sx, screen_polygon[i].sy});
    return out;
}

// Clips the triangle (r0, r1, r2) of three vertices.
void clip3(const view_vertex& r0, const view_vertex& r1, const view_vertex& r2)
{
    static view_vertex verts[3];
    verts[0] = r0;
    verts[1] = r1;
    verts[2] = r2;
    const uint16_t tri[3] = {0, 24, 48};
    clip_near_far(verts, tri);
}

void expect_outline(const std::vector<pt>& want)
{
    ASSERT_EQ(poly_clipped_away, 0u);
    ASSERT_EQ(screen_polygon_count, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(screen_polygon[i].sx, want[i].x) << "vertex " << i;
        EXPECT_EQ(screen_polygon[i].sy, want[i].y) << "vertex " << i;
    }
    EXPECT_TRUE(same(screen_polygon[want.size()], want[0])) << "closing copy";
}

class Clip : public ::testing::Test {
protected:
    void SetUp() override { set_view(); }
};

TEST_F(Clip, WholeInsideComesOutR2R0R1)
{
    clip3(at_screen(100.25f, 100), at_screen(100, 200.5f), at_screen(200, 150));
    expect_outline({{200, 150}, {100.25f, 100}, {100, 200.5f}});
    EXPECT_EQ(clip_polygon_count, 3u);
    EXPECT_EQ(clip_polygon[0].depth, kZ);
}

TEST_F(Clip, ReorderedTrianglesGiveTheSameRotatedOutline)
{
    // The same front face named from another vertex.
    clip3(at_screen(100, 200), at_screen(200, 150), at_screen(100, 100));
    expect_outline({{100, 100}, {100, 200}, {200, 150}});
}

TEST_F(Clip, AllNearOrAllFarIsClippedAwayBeforeProjection)
{
    struct {
        float z;
    } cases[] = {{0.5f}, {1.0f}, {-3.0f}, {65.0f}, {1000.0f}};
    for (auto c : cases) {
        screen_polygon_count = 7;
        clip3(at_view(0, 0, c.z), at_view(1, 0, c.z), at_view(0, 1, c.z));
        EXPECT_EQ(poly_clipped_away, 1u) << c.z;
        EXPECT_EQ(screen_polygon_count, 0u) << c.z;
        EXPECT_EQ(clip_polygon_count, 0u) << c.z;
    }
}

TEST_F(Clip, InsideNearFarGivesFiveVerticesInOrder)
{
    // r0 inside, r1 near-marked, r2 far-marked.
    view_vertex r0 = at_view(0, 0, 16), r1 = at_view(-8, 0, 0), r2 = at_view(0, 64, 256);
    clip3(r0, r1, r2);
    ASSERT_EQ(clip_polygon_count, 5u);
    // Far crossing of r2-r0: t = (64-256)/(16-256) = 0.8: (0, 12.8) at depth 64.
    EXPECT_EQ(clip_polygon[0].sx, 320.0f);
    EXPECT_EQ(clip_polygon[0].sy, float(12.8 * -100 / 64 + 240));
    EXPECT_EQ(clip_polygon[0].depth, 64.0f);
    // r0 kept with its own projection.
    EXPECT_EQ(clip_polygon[1].sx, r0.sx);
    EXPECT_EQ(clip_polygon[1].sy, r0.sy);
    EXPECT_EQ(clip_polygon[1].depth, 16.0f);
    // Near crossing of r1-r0: t = 1/16: x = -7.5.
    EXPECT_EQ(clip_polygon[2].sx, -750.0f + 320.0f);
    EXPECT_EQ(clip_polygon[2].sy, 240.0f);
    EXPECT_EQ(clip_polygon[2].depth, 1.0f);
    // Near crossing of r1-r2: t = 1/256: x = -8 + 8/256, y = 0.25.
    EXPECT_EQ(clip_polygon[3].sx, float((-8.0 + 8.0 / 256) * 100 + 320));
    EXPECT_EQ(clip_polygon[3].sy, float(0.25 * -100 + 240));
    EXPECT_EQ(clip_polygon[3].depth, 1.0f);
    // Far crossing of r2-r1: t = (64-256)/(0-256) = 0.75: x = -6, y = 16.
    EXPECT_EQ(clip_polygon[4].sx, float(-6.0 * 100 / 64 + 320));
    EXPECT_EQ(clip_polygon[4].sy, float(16.0 * -100 / 64 + 240));
    EXPECT_EQ(clip_polygon[4].depth, 64.0f);
}

TEST_F(Clip, VertexOnTheNearPlaneIsProjectedAtItsOwnPosition)
{
    // z = 1.0 carries the near marker; both of its crossings have t = 0.
    view_vertex r1 = at_view(-0.5f, 0.25f, 1.0f);
    ASSERT_EQ(r1.sx_word, NEAR_MARKER);
    clip3(at_view(2, -1, 8), r1, at_view(-2, -2, 8));
    ASSERT_EQ(poly_clipped_away, 0u);
    ASSERT_EQ(clip_polygon_count, 4u);
    // Edges (r2,r0): r2; (r0,r1): r0 then the crossing; (r1,r2): the crossing.
    for (int i : {2, 3}) {
        EXPECT_EQ(clip_polygon[i].sx, 270.0f);
        EXPECT_EQ(clip_polygon[i].sy, 215.0f);
        EXPECT_EQ(clip_polygon[i].depth, 1.0f);
    }
}

TEST_F(Clip, ClockwiseAndCollinearAreClippedAwayEvenWhenCoveringTheView)
{
    struct {
        pt a, b, c;
    } cases[] = {
        {{-1000, -1000}, {3000, 240}, {-1000, 3000}},   // clockwise, covers the view
        {{100, 100}, {200, 150}, {100, 200}},           // clockwise
        {{100, 100}, {200, 200}, {300, 300}},           // collinear
        {{100, 100}, {100, 100}, {300, 50}},            // two equal points
    };
    for (auto& c : cases) {
        clip3(at_screen(c.a.x, c.a.y), at_screen(c.b.x, c.b.y), at_screen(c.c.x, c.c.y));
        EXPECT_EQ(poly_clipped_away, 1u);
        EXPECT_EQ(screen_polygon_count, 0u);
    }
}

TEST_F(Clip, PolygonBiggerThanTheViewGivesTheRectangle)
{
    clip3(at_screen(-1000, -1000), at_screen(-1000, 3000), at_screen(3000, 240));
    ASSERT_EQ(poly_clipped_away, 0u);
    ASSERT_GE(screen_polygon_count, 4u);
    ASSERT_LE(screen_polygon_count, 9u);
    bool corner[4] = {};
    for (pt p : outline()) {
        bool on_x = p.x == 0 || p.x == 640, on_y = p.y == 0 || p.y == 480;
        EXPECT_TRUE(on_x && on_y) << p.x << "," << p.y;
        corner[(p.x == 640 ? 1 : 0) + (p.y == 480 ? 2 : 0)] = true;
    }
    for (bool c : corner)
        EXPECT_TRUE(c);
}

TEST_F(Clip, BoundCases)
{
    struct {
        const char* name;
        pt r0, r1, r2;
        std::vector<pt> want;   // empty: clipped away
    } cases[] = {
        // Apex on view_top: the apex twice, first and last.
        {"apex on top", {200, 100}, {400, 100}, {300, 0},
         {{300, 0}, {200, 100}, {400, 100}, {300, 0}}},
        // Edge along view_left: dropped, its ends remain.
        {"edge on left", {0, 100}, {0, 200}, {100, 150}, {{100, 150}, {0, 100}, {0, 200}}},
        // Edge along view_right.
        {"edge on right", {640, 200}, {640, 100}, {500, 150}, {{500, 150}, {640, 200}, {640, 100}}},
        {"above top", {100, -50}, {100, -10}, {200, -30}, {}},
        {"touching top from above", {100, -50}, {100, 0}, {200, -30}, {}},
        {"right of right", {700, 50}, {700, 90}, {800, 70}, {}},
        {"on right", {640, 50}, {640, 90}, {800, 70}, {}},
        {"below bottom", {100, 480}, {100, 600}, {200, 500}, {}},
        {"left of left", {-100, 50}, {-100, 90}, {0, 70}, {}},
        // Crossing the left bound: the crossings at x = 0 are exact.
        {"across left", {-100, 100}, {-100, 300}, {100, 200},
         {{100, 200}, {0, 150}, {0, 250}}},
        // Crossing the bottom bound.
        {"across bottom", {300, 400}, {200, 560}, {400, 560},
         {{350, 480}, {300, 400}, {250, 480}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clip3(at_screen(c.r0.x, c.r0.y), at_screen(c.r1.x, c.r1.y), at_screen(c.r2.x, c.r2.y));
        if (c.want.empty()) {
            EXPECT_EQ(poly_clipped_away, 1u);
        } else {
            expect_outline(c.want);
        }
    }
}

TEST_F(Clip, ViewportClipOfAQuadInsideKeepsIt)
{
    clip_vertex quad[4] = {{10, 10, 0, 0, 0, 0, 0, 0, 0},
                           {10.5f, 300, 0, 0, 0, 0, 0, 0, 0},
                           {600, 310, 0, 0, 0, 0, 0, 0, 0},
                           {590, 5, 0, 0, 0, 0, 0, 0, 0}};
    std::memcpy(clip_polygon, quad, sizeof quad);
    clip_polygon_count = 4;
    poly_clipped_away = 0;
    clip_viewport();
    expect_outline({{10, 10}, {10.5f, 300}, {600, 310}, {590, 5}});
}

TEST_F(Clip, ViewportClipNeverClearsTheFlag)
{
    poly_clipped_away = 1;
    clip_polygon[0] = {10, 10, 0, 0, 0, 0, 0, 0, 0};
    clip_polygon[1] = {10, 300, 0, 0, 0, 0, 0, 0, 0};
    clip_polygon[2] = {300, 300, 0, 0, 0, 0, 0, 0, 0};
    clip_polygon_count = 3;
    clip_viewport();
    EXPECT_EQ(screen_polygon_count, 3u);
    EXPECT_EQ(poly_clipped_away, 1u);
}

TEST_F(Clip, UnusableInputIsRejectedWithoutOverrun)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Not-a-number or infinite screen positions, also behind the first three records.
    float bad[] = {nan, inf, -inf};
    for (float b : bad) {
        for (int at = 0; at < 4; ++at) {
            pt p[4] = {{10, 10}, {10, 300}, {300, 300}, {300, 10}};
            clip_polygon_count = 4;
            for (int i = 0; i < 4; ++i)
                clip_polygon[i] = {p[i].x, p[i].y, 0, 0, 0, 0, 0, 0, 0};
            clip_polygon[at].sy = b;
            poly_clipped_away = 0;
            clip_viewport();
            EXPECT_EQ(poly_clipped_away, 1u) << b << " at " << at;
        }
    }
    // Crossings of a vertex near-marked with z inconsistent with its neighbours.
    view_vertex odd = at_view(0, 0, 0.5f);
    odd.z = kZ;
    clip3(odd, at_screen(100, 200), at_screen(200, 100));
    EXPECT_EQ(poly_clipped_away, 1u);

    // Counts that do not fit the buffer.
    for (uint32_t n : {0u, 2u, 10u, 0xFFFFFFFFu}) {
        clip_polygon_count = n;
        poly_clipped_away = 0;
        clip_viewport();
        EXPECT_EQ(poly_clipped_away, 1u) << n;
    }

    // A self-intersecting zigzag whose passes would produce more vertices than fit.
    const pt zig[9] = {{10, -50}, {20, 600}, {30, -50}, {40, 600}, {50, -50},
                       {60, 600}, {70, -50}, {80, 600}, {90, -50}};
    for (int i = 0; i < 9; ++i)
        clip_polygon[i] = {zig[i].x, zig[i].y, 0, 0, 0, 0, 0, 0, 0};
    clip_polygon_count = 9;
    poly_clipped_away = 0;
    clip_viewport();
    EXPECT_EQ(poly_clipped_away, 1u);
}

TEST_F(Clip, RandomTrianglesStayInsideTheViewAndTheBuffers)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(-3000, 3000), depth(-20, 100);
    const float special[] = {0.0f, 1.0f, 64.0f, 640.0f, 480.0f, -1e30f, 1e30f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
    std::uniform_int_distribution<int> pick(0, 30);
    int drawn = 0;
    for (int n = 0; n < 20000; ++n) {
        view_vertex v[3];
        for (auto& vv : v) {
            float c[3] = {pos(rng) / 10, pos(rng) / 10, depth(rng)};
            for (float& f : c) {
                int k = pick(rng);
                if (k < 9)
                    f = special[k];
            }
            vv = at_view(c[0], c[1], c[2]);
        }
        clip3(v[0], v[1], v[2]);
        if (poly_clipped_away)
            continue;
        ++drawn;
        ASSERT_GE(screen_polygon_count, 3u);
        ASSERT_LE(screen_polygon_count, 9u);
        for (uint32_t i = 0; i <= screen_polygon_count; ++i) {
            ASSERT_GE(screen_polygon[i].sx, 0.0f);
            ASSERT_LE(screen_polygon[i].sx, 640.0f);
            ASSERT_GE(screen_polygon[i].sy, 0.0f);
            ASSERT_LE(screen_polygon[i].sy, 480.0f);
        }
        EXPECT_TRUE(same(screen_polygon[screen_polygon_count],
                         {screen_polygon[0].sx, screen_polygon[0].sy}));
    }
    EXPECT_GT(drawn, 100);
}

// ---------------------------------------------------------------------------------------------
// Lamp-cone face clippers.

using cone_clipper = void (*)(const view_vertex*, const uint16_t*);

void clip3_with(cone_clipper clip, const view_vertex& r0, const view_vertex& r1, const view_vertex& r2)
{
    static view_vertex verts[3];
    verts[0] = r0;
    verts[1] = r1;
    verts[2] = r2;
    const uint16_t tri[3] = {0, 24, 48};
    clip(verts, tri);
}

// Twice the signed area of the outline in screen coordinates (y down): positive when clockwise
// on the screen, negative when counter-clockwise.
double outline_area2()
{
    double a = 0;
    for (uint32_t i = 0; i < screen_polygon_count; ++i)
        a += double(screen_polygon[i].sx) * screen_polygon[i + 1].sy -
             double(screen_polygon[i + 1].sx) * screen_polygon[i].sy;
    return a;
}

TEST_F(Clip, BeamFacesInsideComeOutCounterClockwise)
{
    struct {
        const char* name;
        pt r0, r1, r2;
        std::vector<pt> want;
    } cases[] = {
        {"front", {100.25f, 100}, {100, 200.5f}, {200, 150}, {{200, 150}, {100.25f, 100}, {100, 200.5f}}},
        {"back", {100, 100}, {200, 150}, {100, 200}, {{100, 200}, {200, 150}, {100, 100}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clip3_with(clip_near_far_beam, at_screen(c.r0.x, c.r0.y), at_screen(c.r1.x, c.r1.y),
                   at_screen(c.r2.x, c.r2.y));
        expect_outline(c.want);
        EXPECT_LT(outline_area2(), 0.0);
    }
}

TEST_F(Clip, BeamBackFaceCutByTheViewKeepsItsFirstVertexAndTurns)
{
    // Clockwise faces across view edges. Walked in reverse they give the outline that the
    // front-facing order (r1, r0, r2) gives through clip_near_far.
    struct {
        pt r0, r1, r2;
    } cases[] = {
        {{-100, 100}, {300, 200}, {-100, 300}},   // across the left edge
        {{300, 400}, {400, 560}, {200, 560}},     // across the bottom
        {{-1000, -1000}, {3000, 240}, {-1000, 3000}}, // covers the view
        {{600, -40}, {700, 100}, {500, 100}},     // across the top-right corner
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r0.x << "," << c.r0.y);
        const view_vertex r0 = at_screen(c.r0.x, c.r0.y), r1 = at_screen(c.r1.x, c.r1.y),
                          r2 = at_screen(c.r2.x, c.r2.y);
        clip3(r1, r0, r2);
        ASSERT_EQ(poly_clipped_away, 0u);
        const std::vector<pt> want = outline();
        clip3(r0, r1, r2);
        EXPECT_EQ(poly_clipped_away, 1u) << "clip_near_far rejects it";
        clip3_with(clip_near_far_beam, r0, r1, r2);
        expect_outline(want);
        EXPECT_LT(outline_area2(), 0.0);
    }
}

TEST_F(Clip, GlideConeFacesKeepTheirWinding)
{
    struct {
        const char* name;
        pt r0, r1, r2;
        std::vector<pt> want;   // empty: clipped away
    } cases[] = {
        {"clockwise", {100, 100}, {200, 150}, {100, 200}, {{100, 200}, {100, 100}, {200, 150}}},
        {"counter-clockwise", {100, 100}, {100, 200}, {200, 150}, {{200, 150}, {100, 100}, {100, 200}}},
        {"zero area", {100, 100}, {200, 200}, {300, 300}, {{300, 300}, {100, 100}, {200, 200}}},
        // A zero-area face along the top edge: the row pass leaves nothing.
        {"zero area on a bound", {100, 0}, {200, 0}, {300, 0}, {}},
        {"clockwise off the view", {700, 100}, {800, 150}, {700, 200}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clip3_with(clip_near_far_cone_glide, at_screen(c.r0.x, c.r0.y), at_screen(c.r1.x, c.r1.y),
                   at_screen(c.r2.x, c.r2.y));
        if (c.want.empty())
            EXPECT_EQ(poly_clipped_away, 1u);
        else
            expect_outline(c.want);
    }
}

TEST_F(Clip, ConeApexNearerThanTheNearPlaneIsCutOnBothApexEdges)
{
    // Apex r0 at z 0.5 (near-marked), rim points at z 20.5.
    const view_vertex apex = at_view(0.5f, 0.25f, 0.5f), a = at_view(-4, 2, 20.5f), b = at_view(4, -2, 20.5f);
    ASSERT_EQ(apex.sx_word, NEAR_MARKER);
    for (cone_clipper clip : {cone_clipper(clip_near_far_beam), cone_clipper(clip_near_far_cone_glide)}) {
        clip3_with(clip, apex, a, b);
        ASSERT_EQ(poly_clipped_away, 0u);
        ASSERT_EQ(clip_polygon_count, 4u);
        // Edges (b, apex): b, then the crossing towards b; (apex, a): the crossing towards a;
        // (a, b): a. Both crossings at t = 0.5 / 20 from the apex.
        const double t = 0.5 / 20.0;
        const pt towards_b = {float((0.5 + (4 - 0.5) * t) * 100 + 320), float((0.25 + (-2 - 0.25) * t) * -100 + 240)};
        const pt towards_a = {float((0.5 + (-4 - 0.5) * t) * 100 + 320), float((0.25 + (2 - 0.25) * t) * -100 + 240)};
        EXPECT_TRUE(same(clip_polygon[0], {b.sx, b.sy}));
        EXPECT_TRUE(same(clip_polygon[1], towards_b));
        EXPECT_TRUE(same(clip_polygon[2], towards_a));
        EXPECT_TRUE(same(clip_polygon[3], {a.sx, a.sy}));
        EXPECT_EQ(clip_polygon[1].depth, 1.0f);
        EXPECT_EQ(clip_polygon[2].depth, 1.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// 3-D lines.

class ClipLine : public Clip {
protected:
    void SetUp() override
    {
        Clip::SetUp();
        view_right_last = view_right - 1;
    }

    void line(const view_vertex& a, const view_vertex& b)
    {
        model_view_vertices[0] = a;
        model_view_vertices[1] = b;
        screen_polygon_count = 5;
        clip_line_3d();
        EXPECT_EQ(screen_polygon_count, 5u) << "not written by the line clipper";
    }
};

TEST_F(ClipLine, NearAndFarStage)
{
    // Both ends beyond the same plane.
    line(at_view(0, 0, 0.5f), at_view(1, 1, -2));
    EXPECT_EQ(poly_clipped_away, 1u);
    line(at_view(0, 0, 100), at_view(1, 1, 200));
    EXPECT_EQ(poly_clipped_away, 1u);

    // A near-marked A and a far-marked B: the near crossing at record 1, the far one at record 0.
    line(at_view(-0.5f, 0, 0), at_view(0, 64, 256));
    ASSERT_EQ(poly_clipped_away, 0u);
    // Near: t = 1 / 256 from A; far: t = 0.75 from B.
    EXPECT_EQ(screen_polygon[1].sx, float((-0.5 + 0.5 / 256) * 100 + 320));
    EXPECT_EQ(screen_polygon[1].sy, 215.0f);
    EXPECT_EQ(clip_polygon[1].depth, 1.0f);
    EXPECT_EQ(screen_polygon[0].sx, float(-0.375 * 100 / 64 + 320));
    EXPECT_EQ(screen_polygon[0].sy, 215.0f);
    EXPECT_EQ(clip_polygon[0].depth, 1.0f / 64);

    // The same line the other way round.
    line(at_view(0, 64, 256), at_view(-0.5f, 0, 0));
    ASSERT_EQ(poly_clipped_away, 0u);
    EXPECT_EQ(screen_polygon[0].sx, float((-0.5 + 0.5 / 256) * 100 + 320));
    EXPECT_EQ(clip_polygon[0].depth, 1.0f);
    EXPECT_EQ(screen_polygon[1].sx, float(-0.375 * 100 / 64 + 320));
    EXPECT_EQ(clip_polygon[1].depth, 1.0f / 64);

    // Kept ends keep their projection; the depth becomes 1/z.
    line(at_screen(100, 200), at_view(0, 64, 256));
    ASSERT_EQ(poly_clipped_away, 0u);
    EXPECT_EQ(screen_polygon[1].sx, 100.0f);
    EXPECT_EQ(screen_polygon[1].sy, 200.0f);
    EXPECT_EQ(clip_polygon[1].depth, 1.0f / kZ);
    EXPECT_EQ(clip_polygon[0].depth, 1.0f / 64);
}

TEST_F(ClipLine, ViewBounds)
{
    struct {
        const char* name;
        pt a, b;
        std::vector<pt> want;   // B then A; empty: clipped away
    } cases[] = {
        {"inside", {100, 200}, {300, 400}, {{300, 400}, {100, 200}}},
        {"vertical on view_left", {0, 100}, {0, 200}, {}},
        {"vertical on view_right_last", {639, 100}, {639, 200}, {}},
        {"horizontal on view_top", {100, 0}, {200, 0}, {}},
        {"horizontal on view_bottom", {100, 480}, {200, 480}, {}},
        {"ending at view_right", {100, 200}, {640, 200}, {{639, 200}, {100, 200}}},
        {"starting at view_right", {640, 200}, {100, 200}, {{100, 200}, {639, 200}}},
        {"across the top", {100, -100}, {300, 100}, {{300, 100}, {200, 0}}},
        {"across the bottom", {100, 400}, {300, 560}, {{200, 480}, {100, 400}}},
        {"across left and right", {-100, 100}, {740, 310}, {{639, 284.75f}, {0, 125}}},
        {"wholly left", {-100, 100}, {-10, 300}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        line(at_screen(c.a.x, c.a.y), at_screen(c.b.x, c.b.y));
        if (c.want.empty()) {
            EXPECT_EQ(poly_clipped_away, 1u);
            continue;
        }
        ASSERT_EQ(poly_clipped_away, 0u);
        EXPECT_TRUE(same(screen_polygon[0], c.want[0])) << screen_polygon[0].sx << "," << screen_polygon[0].sy;
        EXPECT_TRUE(same(screen_polygon[1], c.want[1])) << screen_polygon[1].sx << "," << screen_polygon[1].sy;
    }
}

TEST_F(ClipLine, CutEndGetsTheReciprocalDepthLinearOnTheScreen)
{
    // Ends at depths 1 and 3 (the near plane moved to 0.5), on sy = 100: A on sx = -320, B on
    // sx = 320. The column cut at sx = 0 lies halfway along the screen extent: there 1/z =
    // (1 + 1/3) / 2 = 2/3 (depth 1.5, not 2).
    near_plane = 0.5f;
    line(at_view(-6.4f, 1.4f, 1), at_view(0, 4.2f, 3));
    ASSERT_EQ(poly_clipped_away, 0u);
    EXPECT_EQ(screen_polygon[1].sx, 0.0f);
    EXPECT_FLOAT_EQ(screen_polygon[1].sy, 100.0f);
    EXPECT_FLOAT_EQ(clip_polygon[1].depth, 2.0f / 3);
    EXPECT_FLOAT_EQ(screen_polygon[0].sx, 320.0f);
    EXPECT_FLOAT_EQ(clip_polygon[0].depth, 1.0f / 3);

    // The same on a row cut, B being the end that moves: B on sy = 720 at depth 1, A on
    // sy = 240 at depth 3; the bottom cut at sy = 480 is halfway.
    line(at_view(0, 0, 3), at_view(0, -4.8f, 1));
    ASSERT_EQ(poly_clipped_away, 0u);
    EXPECT_EQ(screen_polygon[0].sy, 480.0f);
    EXPECT_FLOAT_EQ(clip_polygon[0].depth, 2.0f / 3);
    EXPECT_FLOAT_EQ(clip_polygon[1].depth, 1.0f / 3);
}

TEST_F(ClipLine, UnusableEndsAreClippedAway)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    view_vertex bad = at_screen(100, 100);
    bad.sx = nan;
    line(bad, at_screen(200, 200));
    EXPECT_EQ(poly_clipped_away, 1u);
    line(at_screen(200, 200), at_view(nan, 0, 5));
    EXPECT_EQ(poly_clipped_away, 1u);
}

} // namespace
