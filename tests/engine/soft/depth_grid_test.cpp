// Depth-grid points: plane heights and colours from the followed vehicle's class, 20 candidates
// per visible cell in order, strict depth and view tests, the sprite-list cap, and the frame's
// use of the option.
#include "engine/soft/brackets.h"

#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace {

using md::span::sprite_records;

// Cells are numbered row * W + column, so cell (2, 3) is 23 and W * W = 100 is the first index
// past the window.
constexpr int W = 10;
constexpr int ORIGIN = 100;          // window origin column and row
constexpr int FOLLOWED = 3;          // the followed object, a vehicle of subtype 1

// One expected or recorded grid point. The defaulted equality compares each field, which lets
// whole vectors be checked for content and order at once.
struct point {
    int32_t x, y;
    uint32_t colour;
    uint16_t depth;
    bool operator==(const point&) const = default;
};

struct camera_at {
    float x, y, z;
};

// Corner of window cell (row, column) in world units.
float corner(int n) { return float((ORIGIN + n) * 320 - 40960); }

// The points one cell yields with an unturned camera: view = world - camera. The shipped vehicle
// rows put the planes at 6000 and 1000.
std::vector<point> cell_points(int row, int column, camera_at cam)
{
    // The column gives x and the row gives z: cell (2, 3) has its corner at x = 103 * 320 - 40960
    // = -8000 and z = 102 * 320 - 40960 = -8320.
    const float x0 = corner(column), z0 = corner(row);
    // A plane is green when the camera is on its outer side or level with it, so between 1000 and
    // 6000 both planes are red.
    const uint32_t upper = cam.y >= 6000.0f ? GRID_GREEN : GRID_RED;
    const uint32_t lower = cam.y <= 1000.0f ? GRID_GREEN : GRID_RED;
    std::vector<point> out;
    auto add = [&](float X, float Y, float Z, uint32_t colour) {
        const float x = X - cam.x, y = Y - cam.y, z = Z - cam.z;
        // Depth is tested before the divide, so z is already beyond near_plane when it becomes the
        // divisor. Written as a negated conjunction, the test also drops a NaN.
        if (!(z > near_plane && z < far_plane))
            return;
        const float sx = x * proj_scale_x / z + proj_centre_x, sy = y * proj_scale_y / z + proj_centre_y;
        if (!(sx > view_left && sx < view_right && sy > view_top && sy < view_bottom))
            return;
        // Depth is stored in eighths of a unit: 2000 becomes 16000. The far plane of 2500 keeps
        // the product at or below 20000, inside 16 bits.
        out.push_back({int32_t(std::trunc(sx)), int32_t(std::trunc(sy)), colour, uint16_t(std::trunc(8.0f * z))});
    };
    // Candidates 0-9 lie on the upper plane and 10-19 on the lower. Each plane has a run along x,
    // then one along z, in steps of 64. Both runs start at the corner, so 0 and 5 coincide, as do
    // 10 and 15, and the duplicates are kept.
    for (const auto& [Y, colour] : {std::pair{6000.0f, upper}, std::pair{1000.0f, lower}}) {
        for (int k = 0; k < 5; ++k)
            add(x0 + float(64 * k), Y, z0, colour);
        for (int k = 0; k < 5; ++k)
            add(x0, Y, z0 + float(64 * k), colour);
    }
    return out;
}

// Fixture with one followed vehicle, a ten-cell-square window and empty sprite and item lists.
// Tests fill the visible list, run the grid and compare its records with those cell_points works
// out independently.
class DepthGrid : public ::testing::Test {
protected:
    void SetUp() override
    {
        class_table_reset();
        objects[FOLLOWED].subtype = 1;
        view_object = FOLLOWED;
        camera_mode = 0;
        terrain_window_size = W;
        window_first_column = ORIGIN;
        window_first_row = ORIGIN;
        // With scale 32 the planes, 2500 units above and below the camera, project at depth 2000
        // to rows 200 and 280. A far plane of 2500 leaves room for the deepest candidate at 2256.
        probe::view_rect(32.0f, 2500.0f);
        sprite_record_count = 0;
        item_write_index = 0;
        std::memset(cell_heads, 0, sizeof cell_heads);
        visible_cell_count = 0;
        // Behind cell (2, 3), 2000 units back, between the planes.
        camera_place({corner(3) + 160.0f, 3500.0f, corner(2) - 2000.0f});
    }
    // Writes the position with zero angles, which is what cell_points assumes, and keeps a copy in
    // cam so expectations use the same camera as the engine.
    static void camera_place(camera_at c)
    {
        const float pose[6] = {c.x, c.y, c.z, 0.0f, 0.0f, 0.0f};
        std::memcpy(camera_record_pose(0), pose, sizeof pose);
        cam = c;
    }
    // Replaces the visible list, keeping the given order, because the order of the records depends
    // on it.
    static void visible(std::initializer_list<uint32_t> cells)
    {
        visible_cell_count = 0;
        for (uint32_t c : cells)
            visible_cells[visible_cell_count++] = c;
    }
    // Starting at a later index skips records a test counted as used without filling them.
    static std::vector<point> records(uint32_t from = 0)
    {
        std::vector<point> r;
        for (uint32_t n = from; n < sprite_record_count; ++n) {
            const auto& s = sprite_records[n];
            EXPECT_EQ(s.frame, 1) << n;   // the shade shift of grid points
            r.push_back({s.centre_x.i, s.centre_y.i, s.colour, s.depth});
        }
        return r;
    }
    // The codes of a cell's item list, following the links.
    static std::vector<uint16_t> items_of(uint32_t cell)
    {
        std::vector<uint16_t> codes;
        const cell_head& h = cell_heads[cell];
        uint16_t at = h.first;
        // Links hold twice an item's index, hence the halving: a link of 14 leads to item 7.
        for (uint16_t i = 0; i < h.count; ++i) {
            codes.push_back(cell_item_store[at / 2].code);
            // The link is read only while another item is due, so the walk ends on the final item
            // and can be compared with the head's last.
            if (i + 1 < h.count)
                at = cell_item_store[at / 2].next;
        }
        if (h.count) {
            EXPECT_EQ(h.last, at);
        }
        return codes;
    }
    static inline camera_at cam;
};

// Item codes carry the sprite index in the low bits under 0x9000. Indices stay below 2048, so the
// two parts do not overlap: 2040 gives 0x97F8.
std::vector<uint16_t> point_codes(uint32_t first, uint32_t count)
{
    std::vector<uint16_t> c;
    for (uint32_t n = first; n < first + count; ++n)
        c.push_back(uint16_t(0x9000 | n));
    return c;
}

TEST_F(DepthGrid, ColourFollowsTheCameraHeightIncludingThePlanesThemselves)
{
    struct height_case {
        float y;
        uint32_t upper, lower;
    };
    const height_case cases[] = {
        {7000.0f, GRID_GREEN, GRID_RED},
        {6000.0f, GRID_GREEN, GRID_RED},
        {5999.0f, GRID_RED, GRID_RED},
        {3500.0f, GRID_RED, GRID_RED},
        {1001.0f, GRID_RED, GRID_RED},
        {1000.0f, GRID_RED, GRID_GREEN},
        {500.0f, GRID_RED, GRID_GREEN},
    };
    for (const height_case& c : cases) {
        SCOPED_TRACE(c.y);
        // Heads, item index and sprite count are cleared together, so each height starts from
        // empty lists and its colours sit at records 0-19.
        sprite_record_count = 0;
        item_write_index = 0;
        std::memset(cell_heads, 0, sizeof cell_heads);
        camera_place({cam.x, c.y, cam.z});
        visible({2 * W + 3});
        sw_depth_grid_points();
        ASSERT_EQ(sprite_record_count, 20u);
        for (uint32_t n = 0; n < 20; ++n)
            EXPECT_EQ(sprite_records[n].colour, n < 10 ? c.upper : c.lower) << n;
    }
}

TEST_F(DepthGrid, EachVisibleCellAddsItsTwentyPointsInOrder)
{
    // Cells (2, 3) and (2, 4) in list order, then an index past the window (skipped).
    visible({2 * W + 3, 2 * W + 4, W * W});
    sw_depth_grid_points();
    std::vector<point> expected = cell_points(2, 3, cam);
    ASSERT_EQ(expected.size(), 20u);
    const std::vector<point> second = cell_points(2, 4, cam);
    ASSERT_EQ(second.size(), 20u);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(records(), expected);
    EXPECT_EQ(sprite_record_count, 40u);
    // One item is written per record, and the out-of-window index adds neither.
    EXPECT_EQ(item_write_index, 40u);
    EXPECT_EQ(items_of(2 * W + 3), point_codes(0, 20));
    EXPECT_EQ(items_of(2 * W + 4), point_codes(20, 20));
}

TEST_F(DepthGrid, PointsOnTheViewEdgesAreDropped)
{
    visible({2 * W + 3});
    const std::vector<point> all = cell_points(2, 3, cam);
    ASSERT_EQ(all.size(), 20u);
    // The edge values as the points project: depth 2000, x offsets -160 (corner) and +96 (k = 4),
    // heights +2500 (upper plane) and -2500 (lower plane).
    const float corner_x = -160.0f * 32.0f / 2000.0f + 320.0f;
    const float far_x = 96.0f * 32.0f / 2000.0f + 320.0f;
    const float upper_y = 2500.0f * -32.0f / 2000.0f + 240.0f;
    const float lower_y = -2500.0f * -32.0f / 2000.0f + 240.0f;
    struct edge_case {
        float left, right, top, bottom;
        std::set<int> dropped;   // candidate positions 0-19
    };
    // An edge equal to a point's projection drops that point, and moving the edge outward by one
    // float step brings it back. At row 200 the upper x run and the corner of the z run go, six
    // points; the z run's next point, at depth 2064, projects to about row 201.2 and stays.
    const edge_case cases[] = {
        {corner_x, 640.0f, 0.0f, 480.0f, {0, 5, 10, 15}},
        {std::nextafter(corner_x, 0.0f), 640.0f, 0.0f, 480.0f, {}},
        {0.0f, far_x, 0.0f, 480.0f, {4, 14}},
        {0.0f, 640.0f, upper_y, 480.0f, {0, 1, 2, 3, 4, 5}},
        {0.0f, 640.0f, 0.0f, lower_y, {10, 11, 12, 13, 14, 15}},
        {0.0f, 640.0f, 0.0f, std::nextafter(lower_y, 1000.0f), {}},
    };
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.left + c.right + c.top + c.bottom);
        view_left = c.left, view_right = c.right, view_top = c.top, view_bottom = c.bottom;
        sprite_record_count = 0;
        item_write_index = 0;
        std::memset(cell_heads, 0, sizeof cell_heads);
        sw_depth_grid_points();
        std::vector<point> expected;
        for (int i = 0; i < 20; ++i)
            if (!c.dropped.count(i))
                expected.push_back(all[size_t(i)]);
        EXPECT_EQ(records(), expected);
        EXPECT_EQ(cell_heads[2 * W + 3].count, expected.size());
    }
}

TEST_F(DepthGrid, NearAndFarPlanesAreStrict)
{
    visible({2 * W + 3});
    // Depths 2000 (the x runs) and 2000 + 64k (the z runs), per plane.
    struct depth_case {
        float near, far;
        uint32_t kept;
    };
    // Each plane has six candidates at depth 2000 and one each at 2064, 2128, 2192 and 2256. A far
    // plane of 2064 therefore keeps 2 * 6 = 12, and 2064.5 admits two more.
    const depth_case cases[] = {
        {1.0f, 2064.0f, 12},     // depth 2000 only: the x runs and the z runs' k = 0
        {1.0f, 2064.5f, 14},
        {2000.0f, 2500.0f, 8},   // the z runs' k = 1-4
        {1999.5f, 2500.0f, 20},
        {2256.0f, 2500.0f, 0},
        {2255.0f, 2500.0f, 2},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(c.near + c.far);
        near_plane = c.near, far_plane = c.far;
        // Only the sprite count is compared here, so the item lists may keep growing between
        // cases.
        sprite_record_count = 0;
        sw_depth_grid_points();
        EXPECT_EQ(sprite_record_count, c.kept);
    }
}

TEST_F(DepthGrid, AFullSpriteListStopsTheGrid)
{
    visible({2 * W + 3});
    // Eight places remain below the cap of 2048, so candidates 0-7 fit and the other 12 are
    // counted as drops.
    sprite_record_count = 2040;
    // The drop counter may already hold a value, so the test compares the difference.
    const uint32_t drops = scene_drops.sprites;
    sw_depth_grid_points();
    EXPECT_EQ(sprite_record_count, 2048u);
    EXPECT_EQ(item_write_index, 8u);
    EXPECT_EQ(scene_drops.sprites - drops, 12u);
    const std::vector<point> all = cell_points(2, 3, cam);
    EXPECT_EQ(records(2040), std::vector<point>(all.begin(), all.begin() + 8));
    EXPECT_EQ(items_of(2 * W + 3), point_codes(2040, 8));
}

TEST_F(DepthGrid, NoFollowedVehicleNoGrid)
{
    visible({2 * W + 3});
    // These are the nearest indices on either side of the valid object range.
    for (int32_t v : {-1, int32_t(OBJECT_CAPACITY)}) {
        view_object = v;
        sw_depth_grid_points();
    }
    // The valid object is restored so that the subtype, one past the last class row, is the sole
    // reason for an empty grid.
    view_object = FOLLOWED;
    objects[FOLLOWED].subtype = CLASS_ROWS;
    sw_depth_grid_points();
    EXPECT_EQ(sprite_record_count, 0u);
    EXPECT_EQ(item_write_index, 0u);
}

TEST_F(DepthGrid, TheFrameMakesTheGridOnlyWithTheOption)
{
    // A flat world under a camera 200 above the ground: only the lower plane (1000) is in view,
    // green because the camera is below it.
    constexpr int TILE = 5;
    static uint16_t texels[64 * 64];
    // Static storage lets the captureless lock hook below return this buffer.
    static std::vector<uint16_t> frame(640 * 480);
    texture_slot_address[TILE] = reinterpret_cast<uintptr_t>(texels);
    texture_slot_size[TILE] = SIZE_64;
    texture_slot_bytes[TILE] = sizeof texels;
    probe::light_tables_identity();
    for (int r = 0; r < 4; ++r)
        water_colour_table[r][0] = 0x04210421u;
    probe::flat_ground(TILE);
    pools_clear();
    class_table_reset();
    objects[FOLLOWED].subtype = 1;
    view_object = FOLLOWED;
    game_flags = 0;
    cockpit_kind = -1;
    camera_place({5000.0f, 200.0f, 5000.0f});
    view_range_set(10);
    probe::display_full_res(1280);
    sw_hooks = {};
    sw_hooks.lock = [] { return static_cast<void*>(frame.data()); };
    sw_hooks.brackets = [] {};

    // The option is off for the first frame, showing that this scene adds no sprites of its own;
    // those counted in the second frame then come from the grid.
    depth_grid_enabled = 0;
    view_render_frame(probe::display);
    EXPECT_EQ(sprite_record_count, 0u);

    depth_grid_enabled = 1;
    view_render_frame(probe::display);
    ASSERT_GT(sprite_record_count, 0u);
    // A red record would mean that a point of the upper plane had reached the view.
    for (uint32_t n = 0; n < sprite_record_count; ++n)
        ASSERT_EQ(sprite_records[n].colour, GRID_GREEN) << n;
    // The hooks are global, so they are cleared for whatever test runs next.
    sw_hooks = {};
}

} // namespace
