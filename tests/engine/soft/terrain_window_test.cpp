#include "engine/soft/soft.h"
#include "sim/sim_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr int CAM = 4;

void place(float x, float y, float z)
{
    camera_table[CAM] = camera_record{};
    camera_table[CAM].x = x;
    camera_table[CAM].y = y;
    camera_table[CAM].z = z;
}

void set_heights(int column, int row, uint8_t h1, uint8_t h2, uint8_t h3)
{
    uint8_t* cell = terrain_map + (size_t(row) * MAP_SIDE + size_t(column)) * TERRAIN_CELL_BYTES;
    cell[0] = h1;
    cell[1] = h2;
    cell[2] = h3;
}

class TerrainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(terrain_map, 0, sizeof terrain_map);
        view_range_set(10);
    }
};

int point_index(int j, int k) { return k * (terrain_window_size + 1) + j; }

TEST_F(TerrainWindow, CentreOfTheWorldGivesTheListedOrigin)
{
    set_heights(110, 145, 3, 5, 7);   // grid point (0, 0)
    set_heights(146, 109, 1, 2, 250); // grid point (36, 36)
    place(0.0f, 0.0f, 0.0f);
    terrain_window_update(CAM);
    EXPECT_EQ(window_first_column, 110);
    EXPECT_EQ(window_first_row, 111);

    struct point_case {
        int j, k;
        float x, z;
        float heights[3];
    };
    const point_case cases[] = {
        {0, 0, -5760.0f, -5440.0f, {96.0f, 160.0f, 224.0f}},
        {36, 36, 5760.0f, 6080.0f, {32.0f, 64.0f, 8000.0f}},
        {1, 0, -5440.0f, -5440.0f, {0.0f, 0.0f, 0.0f}},
    };
    for (const point_case& c : cases)
        for (int layer = 0; layer < 3; ++layer) {
            const float* p = terrain_points[layer][point_index(c.j, c.k)];
            EXPECT_EQ(p[0], c.x) << c.j << "," << c.k;
            EXPECT_EQ(p[1], c.heights[layer]) << c.j << "," << c.k << " layer " << layer;
            EXPECT_EQ(p[2], c.z) << c.j << "," << c.k;
        }
}

// With a level camera the view transform is a pure translation, so view positions are exact.
TEST_F(TerrainWindow, VerticesAreViewPositionsWithMarkers)
{
    set_heights(146, 109, 0, 0, 10);
    place(100.0f, 50.0f, 200.0f);
    terrain_window_update(CAM);
    const view_vertex& behind = terrain_vertices[0][point_index(0, 0)];
    EXPECT_EQ(behind.x, -5860.0f);
    EXPECT_EQ(behind.y, -50.0f);
    EXPECT_EQ(behind.z, -5640.0f);
    EXPECT_EQ(behind.sx_word, NEAR_MARKER);

    // Point (18, 18) at x = 0, z = 320: in front, within the far plane.
    const view_vertex& ahead = terrain_vertices[2][point_index(18, 18)];
    EXPECT_EQ(ahead.x, -100.0f);
    EXPECT_EQ(ahead.z, 120.0f);
    EXPECT_EQ(ahead.sx, -100.0f * proj_scale_x / 120.0f + proj_centre_x);
    EXPECT_EQ(ahead.sy, -50.0f * proj_scale_y / 120.0f + proj_centre_y);

    // Point (36, 36), 6080 units ahead: beyond the far plane.
    EXPECT_EQ(terrain_vertices[2][point_index(36, 36)].sx_word, FAR_MARKER);
    EXPECT_EQ(terrain_vertices[2][point_index(36, 36)].y, 320.0f - 50.0f);
}

TEST_F(TerrainWindow, RebuildsOnlyWhenTheWindowMovesOrIsInvalidated)
{
    const int centre = point_index(18, 17); // x = 0, z = 0: map column 128, row 128
    set_heights(128, 128, 1, 1, 1);
    place(10.0f, 0.0f, 10.0f);
    terrain_window_update(CAM);
    ASSERT_EQ(terrain_points[0][centre][1], 32.0f);
    ASSERT_EQ(terrain_vertices[0][centre].x, -10.0f);

    // Within the same cell: old heights, new view positions.
    set_heights(128, 128, 2, 2, 2);
    place(300.0f, 0.0f, 310.0f);
    terrain_window_update(CAM);
    EXPECT_EQ(window_first_column, 110);
    EXPECT_EQ(terrain_points[0][centre][1], 32.0f);
    EXPECT_EQ(terrain_vertices[0][centre].x, -300.0f);
    EXPECT_EQ(terrain_vertices[0][centre].y, 32.0f);

    // Invalidated: rebuilt in place.
    window_origin_key = -1;
    terrain_window_update(CAM);
    EXPECT_EQ(terrain_points[0][centre][1], 64.0f);
    EXPECT_EQ(terrain_vertices[0][centre].y, 64.0f);

    // Into the next cell along x: the window moves one column.
    set_heights(128, 128, 3, 3, 3);
    place(330.0f, 0.0f, 310.0f);
    terrain_window_update(CAM);
    EXPECT_EQ(window_first_column, 111);
    EXPECT_EQ(terrain_points[0][point_index(17, 17)][1], 96.0f);
}

TEST_F(TerrainWindow, NewViewRangeRebuildsWithTheSameOrigin)
{
    place(0.0f, 0.0f, 0.0f);
    terrain_window_update(CAM); // W = 36: origin (110, 111)
    ASSERT_EQ(window_first_column, 110);
    set_heights(110, 145, 9, 9, 9);
    view_range_set(11); // W = 38
    place(320.0f, 0.0f, 320.0f); // cell (129, 129): origin (110, 111) again
    terrain_window_update(CAM);
    EXPECT_EQ(window_first_column, 110);
    EXPECT_EQ(window_first_row, 111);
    EXPECT_EQ(terrain_points[1][0][1], 288.0f);
    // Grid rows are W + 1 = 39 points long now.
    EXPECT_EQ(terrain_points[1][39][2], -5440.0f + 320.0f);
    EXPECT_EQ(terrain_points[1][38][0], -5760.0f + 38 * 320.0f);
}

// Near the world's edges the window reaches past the map: those points take the edge cell.
TEST_F(TerrainWindow, PointsBeyondTheMapTakeTheEdgeCell)
{
    for (int r = 0; r < MAP_SIDE; ++r) {
        set_heights(0, r, uint8_t(r), 1, 1);
        set_heights(255, r, uint8_t(r), 2, 2);
    }
    set_heights(0, 255, 77, 1, 1);
    set_heights(0, 0, 66, 1, 1);

    place(-40950.0f, 0.0f, -40950.0f); // cell (0, 0): origin (-18, -17)
    terrain_window_update(CAM);
    EXPECT_EQ(window_first_column, -18);
    EXPECT_EQ(window_first_row, -17);
    // Point (0, 0): column -18 -> 0, row 256 + 17 -> 255.
    EXPECT_EQ(terrain_points[0][point_index(0, 0)][1], 77.0f * 32.0f);
    EXPECT_EQ(terrain_points[0][point_index(0, 0)][0], -320.0f * 18 - 40960.0f);
    // Point (18, 20): column 0, row 256 - 3 = 253.
    EXPECT_EQ(terrain_points[0][point_index(18, 20)][1], 253.0f * 32.0f);

    place(40950.0f, 0.0f, 40950.0f); // cell (255, 255): origin (237, 238)
    terrain_window_update(CAM);
    // Point (36, 36): column 273 -> 255, row 256 - 274 -> 0.
    EXPECT_EQ(terrain_points[0][point_index(36, 36)][1], 0.0f);
    EXPECT_EQ(terrain_points[1][point_index(36, 36)][1], 64.0f);
    // Point (18, 18): column 255, row 0.
    EXPECT_EQ(terrain_points[1][point_index(18, 18)][1], 64.0f);

    // A camera far outside the world or at NaN still builds a window of edge cells: NaN counts
    // as far towards -x, point (0, 0) takes map column 0 and row 0.
    place(std::nanf(""), 0.0f, 1e30f);
    terrain_window_update(CAM);
    EXPECT_EQ(terrain_points[0][point_index(0, 0)][1], 66.0f * 32.0f);
    EXPECT_EQ(terrain_points[0][point_index(36, 36)][1], 66.0f * 32.0f);
}

} // namespace
