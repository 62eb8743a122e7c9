// Lamp cones as beam layers: cone points and face order, the planes of each face's record
// against the face's own points, the rows a face enters, degenerate faces, the record limit and
// a lamp of the scene pass in the span rows.
#include "engine/soft/beams.h"
#include "engine/soft/soft.h"
#include "span/span_buffer.h"

#include "scene_world.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace {

using namespace md::span;

constexpr float kScale = 256.0f;
constexpr uint16_t DEPTH_OLD = 0x1111;

struct vec3 {
    double x, y, z;
};
vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 operator*(double k, vec3 a) { return {k * a.x, k * a.y, k * a.z}; }

vec3 point_of(const view_vertex& v) { return {v.x, v.y, v.z}; }

// A view-space point as the transform leaves it (near marker only).
view_vertex projected(float x, float y, float z)
{
    view_vertex v{};
    v.x = x, v.y = y, v.z = z;
    if (!(z > near_plane)) {
        v.sx_word = NEAR_MARKER;
        return v;
    }
    v.sx = x * proj_scale_x / z + proj_centre_x;
    v.sy = y * proj_scale_y / z + proj_centre_y;
    return v;
}

// The record's planes at the pixel whose centre is the screen point (sx, sy).
double inv_z_at(const beam_layer& r, double sx, double sy)
{
    return r.inv_z_at_centre + r.inv_z_dx * (sx - 0.5 - proj_centre_x) + r.inv_z_dy * (sy - 0.5 - proj_centre_y);
}
double beam_over_z_at(const beam_layer& r, double sx, double sy)
{
    return r.beam_at_centre + r.beam_dx * (sx - 0.5 - proj_centre_x) + r.beam_dy * (sy - 0.5 - proj_centre_y);
}

struct Entry {
    uint32_t start, end, kind;
    bool flag;
    uint32_t layer_word;
};

std::vector<Entry> entries_of(uint32_t row)
{
    std::vector<Entry> out;
    const uint32_t* w = sbuf_row(row);
    if (w[0] == SBUF_HEAD_EMPTY || w[0] == SBUF_HEAD_FULL)
        return out;
    for (uint32_t i = w[0]; i != SBUF_NO_NEXT && out.size() < SBUF_ROW_WORDS; i = entry_next(w[i])) {
        const uint32_t e = w[i];
        out.push_back({entry_start(e), entry_end(e), entry_kind(e), entry_flag(e), w[i + 1]});
    }
    return out;
}

// The beam record indices of an entry's layers.
std::vector<uint32_t> beam_indices(const Entry& e)
{
    std::vector<uint32_t> out;
    if (e.kind < KIND_LAYERED)
        return out;
    if (e.layer_word & LAYER_BEAM0)
        out.push_back(layer_index(e.layer_word, 0));
    if ((e.kind == KIND_LAYERED3 || e.flag) && (e.layer_word & LAYER_BEAM1))
        out.push_back(layer_index(e.layer_word, 1));
    if (e.kind == KIND_LAYERED3 && e.flag)
        out.push_back(layer_index(e.layer_word, 2));
    return out;
}

class BeamLayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        scene_world::reset(3000.0f);
        probe::view_rect(kScale, 3000.0f);
        view_right_last = view_right - 1;
        span_row_stride = 1200;
        sw_frame.depth_pitch = 1280;
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r)
            sbuf_row(r)[0] = SBUF_HEAD_EMPTY;
        std::fill(std::begin(depth_buffer), std::end(depth_buffer), DEPTH_OLD);
        beam_layer_total = 0;
        layer_key_count = 0;
    }

    // Builds `cone` from the camera at the origin and runs its faces; the record each face made,
    // or -1.
    std::vector<int32_t> run_cone(const lamp_cone_record& cone)
    {
        lamp_cone_build(cone, pose{});
        std::vector<int32_t> made(cone_rim_points, -1);
        for (uint32_t f = 0; f < uint32_t(cone_rim_points); ++f) {
            lamp_cone_face_current = f;
            clip_near_far_beam(lamp_cone_vertices, lamp_cone_faces[f]);
            const int32_t before = beam_layer_total;
            beam_face_setup();
            if (beam_layer_total == before + 1)
                made[f] = before;
            else
                EXPECT_EQ(beam_layer_total, before) << "face " << f;
        }
        return made;
    }

    // One face from three view-space points, run as face 0.
    void run_face(vec3 apex, vec3 a, vec3 b)
    {
        lamp_cone_vertices[0] = projected(float(apex.x), float(apex.y), float(apex.z));
        lamp_cone_vertices[1] = projected(float(a.x), float(a.y), float(a.z));
        lamp_cone_vertices[2] = projected(float(b.x), float(b.y), float(b.z));
        lamp_cone_faces[0][0] = 0, lamp_cone_faces[0][1] = 24, lamp_cone_faces[0][2] = 48;
        lamp_cone_face_current = 0;
        clip_near_far_beam(lamp_cone_vertices, lamp_cone_faces[0]);
        beam_face_setup();
    }

    static bool rows_all_empty()
    {
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r)
            if (sbuf_row(r)[0] != SBUF_HEAD_EMPTY)
                return false;
        return true;
    }
};

TEST_F(BeamLayers, ConePointsAndFaceOrder)
{
    // Tipped over towards the camera by pitch 2.5: rim point 1 (straight "up" in the lamp's
    // frame) is the nearest, so the first face is (apex, 2, 1).
    const lamp_cone_record cone{10, 900, -20, 2.5f, 0, 0, 403};
    lamp_cone_build(cone, pose{});
    const double s = 100, cp = std::cos(2.5), sp = std::sin(2.5);
    EXPECT_EQ(lamp_cone_vertices[0].x, 10.0f);
    EXPECT_EQ(lamp_cone_vertices[0].y, -20.0f);
    EXPECT_EQ(lamp_cone_vertices[0].z, 900.0f);
    for (int j : {0, 7, 20}) {
        const double a = 2 * M_PI * j / 31, X = s * std::sin(a), Y = s * std::cos(a), Z = 480;
        const view_vertex& v = lamp_cone_vertices[j + 1];
        EXPECT_NEAR(v.x, 10 + X, 1e-3) << j;
        EXPECT_NEAR(v.y, -20 + cp * Y + sp * Z, 1e-3) << j;
        EXPECT_NEAR(v.z, 900 - sp * Y + cp * Z, 1e-3) << j;
        EXPECT_EQ(v.sx, float(double(v.x) * kScale / v.z + 320)) << j;
    }
    auto face = [](int a, int b) { return std::vector<uint16_t>{0, uint16_t(24 * a), uint16_t(24 * b)}; };
    std::vector<std::vector<uint16_t>> got;
    for (auto& f : lamp_cone_faces)
        got.push_back({f[0], f[1], f[2]});
    EXPECT_EQ(got[0], face(2, 1));
    EXPECT_EQ(got[1], face(3, 2));
    EXPECT_EQ(got[2], face(1, 31));
    EXPECT_EQ(got[3], face(4, 3));
    EXPECT_EQ(got[4], face(31, 30));
    EXPECT_EQ(got[29], face(17, 16));
    EXPECT_EQ(got[30], face(18, 17));
    // Every pair of neighbouring rim points once.
    std::set<int> pairs;
    for (auto& f : got) {
        const int a = f[1] / 24, b = f[2] / 24;
        EXPECT_EQ(a, b == 31 ? 1 : b + 1);
        pairs.insert(b);
    }
    EXPECT_EQ(pairs.size(), 31u);

    // Pointing away: no rim point is nearer than the apex, and the fan starts at (apex, 1, 31).
    lamp_cone_build(lamp_cone_record{0, 300, 0, 0, 0, 0, 100}, pose{});
    EXPECT_EQ((std::vector<uint16_t>{lamp_cone_faces[0][0], lamp_cone_faces[0][1], lamp_cone_faces[0][2]}), face(1, 31));
    EXPECT_EQ((std::vector<uint16_t>{lamp_cone_faces[2][0], lamp_cone_faces[2][1], lamp_cone_faces[2][2]}), face(31, 30));
}

TEST_F(BeamLayers, RecordsHoldTheFacePlanes)
{
    // A cone seen from the side, in front of the camera, both walls visible.
    const lamp_cone_record cones[] = {{-100, 700, 30, 0.3f, 1.2f, 0.4f, 600}, {50, 400, -60, -0.2f, -2.0f, 1.0f, 1000}};
    for (const lamp_cone_record& cone : cones) {
        SetUp();
        const std::vector<int32_t> made = run_cone(cone);
        ASSERT_GT(beam_layer_total, 20);
        int32_t next = 0;
        for (int f = 0; f < cone_rim_points; ++f) {
            if (made[f] < 0)
                continue;
            EXPECT_EQ(made[f], next++) << "records in face order";
            const beam_layer& r = beam_layers[made[f]];
            const uint16_t* tri = lamp_cone_faces[f];
            const vec3 p0 = point_of(lamp_cone_vertices[tri[0] / 24]);
            const vec3 pa = point_of(lamp_cone_vertices[tri[1] / 24]);
            const vec3 pb = point_of(lamp_cone_vertices[tri[2] / 24]);
            // Points of the face (weights of apex, a, b) and their strength, 9 at the apex.
            const double weights[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3},
                                         {0.5, 0.5, 0}, {0, 0.5, 0.5}, {0.2, 0.3, 0.5}};
            for (auto& w : weights) {
                const vec3 p = w[0] * p0 + w[1] * pa + w[2] * pb;
                const double sx = p.x * kScale / p.z + 320, sy = -p.y * kScale / p.z + 240;
                const double iz = inv_z_at(r, sx, sy);
                EXPECT_NEAR(iz * p.z, 1.0, 2e-5) << "face " << f;
                const double strength = beam_over_z_at(r, sx, sy) / iz / 65536.0;
                EXPECT_NEAR(strength, 9 * w[0] + w[1] + w[2], 1e-3) << "face " << f;
            }
            EXPECT_EQ(r.inv_z_dx16, 16 * r.inv_z_dx);
            EXPECT_EQ(r.beam_dx16, 16 * r.beam_dx);
        }
    }
}

TEST_F(BeamLayers, FaceRowsBecomeOneLayerBeamSpans)
{
    beam_layer_total = 7;
    const vec3 apex{-20, 30, 100}, a{40, 10, 120}, b{-10, -40, 110};
    run_face(apex, a, b);
    ASSERT_EQ(beam_layer_total, 8);
    // Screen triangle, and the pixels whose centres lie clearly inside or outside it.
    auto screen = [](vec3 p) { return std::pair<double, double>{p.x * kScale / p.z + 320, -p.y * kScale / p.z + 240}; };
    const auto [x0, y0] = screen(apex);
    const auto [x1, y1] = screen(a);
    const auto [x2, y2] = screen(b);
    auto edge = [](double ax, double ay, double bx, double by, double px, double py) {
        const double len = std::hypot(bx - ax, by - ay);
        return ((bx - ax) * (py - ay) - (by - ay) * (px - ax)) / len;
    };
    const double orient = edge(x0, y0, x1, y1, x2, y2) > 0 ? 1 : -1;
    int covered_rows = 0;
    for (uint32_t y = 0; y < 480; ++y) {
        const std::vector<Entry> row = entries_of(y);
        ASSERT_LE(row.size(), 1u) << y;
        if (!row.empty()) {
            ++covered_rows;
            const uint32_t* w = sbuf_row(y);
            EXPECT_EQ(w[0], 3u);
            EXPECT_EQ(w[1], 3u);
            EXPECT_EQ(w[2], 5u);
            EXPECT_EQ(row[0].kind, KIND_LAYERED);
            EXPECT_FALSE(row[0].flag);
            EXPECT_EQ(row[0].layer_word, 7u | 0x400u);
        }
        for (uint32_t x = 0; x < 640; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            const double d = std::min({orient * edge(x0, y0, x1, y1, px, py), orient * edge(x1, y1, x2, y2, px, py),
                                       orient * edge(x2, y2, x0, y0, px, py)});
            const bool in = !row.empty() && x >= row[0].start && x < row[0].end;
            if (d >= 1.0) {
                ASSERT_TRUE(in) << x << "," << y;
            }
            if (d <= -1.0) {
                ASSERT_FALSE(in) << x << "," << y;
            }
            ASSERT_EQ(depth_buffer[y * 640 + x], in ? 0xFFFF : DEPTH_OLD) << x << "," << y;
        }
    }
    EXPECT_GT(covered_rows, 50);
}

TEST_F(BeamLayers, FaceOverEntriesOfTheRow)
{
    // A face over rows ~ 100-300; row 200 holds a solid entry in its middle and a map layer on its
    // left part; row 210 is fully covered.
    const vec3 apex{-60, 20, 100}, a{60, 20, 100}, b{0, -60, 100};
    uint32_t* w = sbuf_row(200);
    w[0] = 3, w[1] = 5, w[2] = 6;
    w[3] = make_entry(200, 260, 5, KIND_LAYERED);
    w[4] = 12;
    w[5] = make_entry(300, 340, SBUF_NO_NEXT, KIND_TERRAIN);
    sbuf_row(210)[0] = SBUF_HEAD_FULL;
    run_face(apex, a, b);
    ASSERT_EQ(beam_layer_total, 1);
    const std::vector<Entry> row = entries_of(200);
    // The face spans the row from l to r.
    const SpanEdge e = span_edge_table[200];
    ASSERT_LT(e.left, 200u);
    ASSERT_GT(e.right, 340u);
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0].start, e.left);
    EXPECT_EQ(row[0].end, 200u);
    EXPECT_EQ(row[0].layer_word, 0x400u);
    EXPECT_EQ(row[1].start, 200u);
    EXPECT_EQ(row[1].end, 260u);
    EXPECT_TRUE(row[1].flag);
    EXPECT_EQ(row[1].layer_word, 12u | (0x400u << 11));
    EXPECT_EQ(row[2].start, 260u);
    EXPECT_EQ(row[2].end, 300u);
    EXPECT_EQ(row[2].layer_word, 0x400u);
    EXPECT_EQ(row[3].kind, KIND_TERRAIN);
    EXPECT_EQ(row[4].start, 340u);
    EXPECT_EQ(row[4].end, e.right);
    EXPECT_EQ(sbuf_row(210)[0], SBUF_HEAD_FULL);
    EXPECT_EQ(depth_buffer[210 * 640 + 320], DEPTH_OLD);
    EXPECT_EQ(depth_buffer[200 * 640 + 230], DEPTH_OLD);
    EXPECT_EQ(depth_buffer[200 * 640 + 280], 0xFFFF);
}

TEST_F(BeamLayers, DegenerateFacesMakeNoRecordAndNoRows)
{
    beam_layers[3] = beam_layer{1, 2, 3, 4, 5, 6, 7, 8};
    beam_layer_total = 3;
    // The third point (set-up vertex 0) at depth 0: the face is cut at the near plane and keeps
    // rows, but has no planes.
    run_face({0, 0, 10}, {5, 0, 10}, {0, 5, 0});
    EXPECT_EQ(poly_clipped_away, 0u);
    // A face in the plane x = 0, through the eye: seen edge-on.
    run_face({0, 0, 10}, {0, 5, 20}, {0, -5, 30});
    // Clipped away entirely (all near).
    run_face({0, 0, 0.5}, {0, 5, -2}, {3, -5, 1});
    EXPECT_EQ(poly_clipped_away, 1u);
    EXPECT_EQ(beam_layer_total, 3);
    EXPECT_EQ(beam_layers[3].inv_z_dx, 1.0f);
    EXPECT_TRUE(rows_all_empty());

    // Values that are not numbers, and indices outside the records.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (setup_vertex& v : setup_vertices)
        v = setup_vertex{1, 2, 10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    setup_vertices[1].x = 50;
    setup_vertices[2].y = 70;
    EXPECT_TRUE(beam_layer_build(3));
    EXPECT_FALSE(beam_layer_build(-1));
    EXPECT_FALSE(beam_layer_build(BEAM_LAYER_CAPACITY));
    beam_layers[3].inv_z_dx = 1.0f;
    setup_vertices[2].x = nan;
    EXPECT_FALSE(beam_layer_build(3));
    setup_vertices[2].x = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(beam_layer_build(3));
    EXPECT_EQ(beam_layers[3].inv_z_dx, 1.0f);
}

TEST_F(BeamLayers, PlaneFitUsesTheSecondPairWhenTheFirstRoundsEqual)
{
    // round(y1) * round(z0) == round(y0) * round(z1) but the pair (0, 1) is usable: both pairs
    // give the same plane; the record is the plane through the three points.
    setup_vertices[0] = setup_vertex{10, 4, 8, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    setup_vertices[1] = setup_vertex{30, 2.2f, 4, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};   // 2 * 8 == 4 * 4
    setup_vertices[2] = setup_vertex{-5, 40, 12, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_TRUE(beam_layer_build(0));
    const beam_layer& r = beam_layers[0];
    for (const setup_vertex& v : setup_vertices) {
        EXPECT_NEAR(r.inv_z_dx * v.x + r.inv_z_dy * v.y + r.inv_z_at_centre * v.z, 1.0, 1e-5);
        EXPECT_NEAR((r.beam_dx * v.x + r.beam_dy * v.y + r.beam_at_centre * v.z) / 65536.0, v.attr1, 1e-4);
    }
    // The first pair degenerate outright (y1 z0 == y0 z1): the second pair still fits.
    setup_vertices[1].y = 2.0f;
    ASSERT_TRUE(beam_layer_build(0));
    for (const setup_vertex& v : setup_vertices)
        EXPECT_NEAR(r.inv_z_dx * v.x + r.inv_z_dy * v.y + r.inv_z_at_centre * v.z, 1.0, 1e-5);
}

// 34 cones of 31 faces each would make 1054 records: the walk stops at 1024, cutting the 34th
// cone short, and a cone after it makes nothing.
TEST_F(BeamLayers, RecordLimit)
{
    const lamp_cone_record near_cone{200, 600, 0, 0.3f, 0.2f, 0, 400};
    run_cone(near_cone);
    ASSERT_EQ(beam_layer_total, 31) << "every face of the cone makes a record";

    SetUp();
    for (uint32_t i = 0; i < 34; ++i) {
        layer_records[i].cone = near_cone;
        layer_keys[i] = 100u << 16 | (0x400 + i);
    }
    // Sorted last, on the other side of the screen.
    layer_records[34].cone = lamp_cone_record{-250, 600, 0, 0, 0, 0, 400};
    layer_keys[34] = 200u << 16 | (0x400 + 34);
    layer_key_count = 35;
    beam_layers[1023] = beam_layer{};
    beam_layer_total = 77;   // the walk starts afresh
    layer_spans_insert();
    EXPECT_EQ(beam_layer_total, BEAM_LAYER_CAPACITY);
    EXPECT_NE(beam_layers[1023].inv_z_at_centre, 0.0f);
    std::set<uint32_t> seen;
    for (uint32_t y = 0; y < 480; ++y)
        for (const Entry& e : entries_of(y)) {
            EXPECT_GE(e.start, 300u) << "the last cone entered nothing";
            for (uint32_t n : beam_indices(e))
                seen.insert(n);
        }
    EXPECT_EQ(*seen.begin(), 0u);
    EXPECT_LT(*seen.rbegin(), 1024u);
}

TEST_F(BeamLayers, ScenePassLampEndsUpInTheSpanRows)
{
    const int32_t lamp = scene_world::add_object(0, 0, 600, 10, 202);
    objects[lamp].pitch = 0.3f;
    objects[lamp].yaw = 0.2f;
    objects[lamp].light_switch = 1;
    objects[lamp].light_radius = 400;
    sw_scene_pass();
    ASSERT_EQ(layer_key_count, 1u);
    layer_spans_insert();
    ASSERT_EQ(beam_layer_total, 31);
    // The lamp's axis in view space (an unrotated camera). The pixel of the point 60 units along
    // it lies under beam layers of the cone's walls: each record's depth there gives a point of
    // the cone's surface, whose strength is 9 - d / 60 at the distance d along the axis.
    const double cp = std::cos(0.3), sp = std::sin(0.3), sy = std::sin(0.2), cy = std::cos(0.2);
    const vec3 axis{cp * sy, sp, cp * cy};
    const vec3 q = vec3{0, 0, 600} + 60.0 * axis;
    const uint32_t px = uint32_t(q.x * kScale / q.z + 320), py = uint32_t(-q.y * kScale / q.z + 240);
    const Entry* at = nullptr;
    const std::vector<Entry> row = entries_of(py);
    for (const Entry& e : row)
        if (e.start <= px && e.end > px)
            at = &e;
    ASSERT_NE(at, nullptr);
    const std::vector<uint32_t> beams = beam_indices(*at);
    ASSERT_FALSE(beams.empty());
    for (uint32_t n : beams) {
        ASSERT_LT(n, 31u);
        const beam_layer& r = beam_layers[n];
        const double iz = inv_z_at(r, px + 0.5, py + 0.5);
        const double z = 1.0 / iz;
        const vec3 p{(px + 0.5 - 320) / kScale * z, -(py + 0.5 - 240) / kScale * z, z};
        const vec3 from_apex = p + -1.0 * vec3{0, 0, 600};
        const double d = from_apex.x * axis.x + from_apex.y * axis.y + from_apex.z * axis.z;
        const vec3 radial = from_apex + -d * axis;
        const double rad = std::sqrt(radial.x * radial.x + radial.y * radial.y + radial.z * radial.z);
        EXPECT_GT(d, 0.0);
        EXPECT_LE(rad, d * 100 / 480 * 1.001 + 0.01);
        EXPECT_GE(rad, d * 100 / 480 * std::cos(M_PI / 31) * 0.999 - 0.01);
        EXPECT_NEAR(beam_over_z_at(r, px + 0.5, py + 0.5) / iz / 65536.0, 9.0 - d / 60, 1e-3);
    }
    EXPECT_EQ(depth_buffer[py * 640 + px], 0xFFFF);
    EXPECT_TRUE(entries_of(20).empty());

    // Switched off: no cone, no beam layers.
    SetUp();
    const int32_t off = scene_world::add_object(0, 0, 600, 10, 202);
    objects[off].light_radius = 400;
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, 0u);
    layer_spans_insert();
    EXPECT_EQ(beam_layer_total, 0);
    EXPECT_TRUE(rows_all_empty());
}

} // namespace
