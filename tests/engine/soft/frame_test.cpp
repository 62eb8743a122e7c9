// The software world frame on a synthetic flat world: every view pixel written once per frame in
// each pixel mode, ground below the horizon and water above it, the vertex light reset and the
// frame's surface handling.
#include "engine/soft/soft.h"

#include "span/span_buffer.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr int TILE = 5;
constexpr uint16_t SENTINEL = 0xDEAD;
constexpr uint16_t BACKGROUND = 0x0421;  // bit 5 set: never a probe texel
// Bytes per frame row: 1280 / 2 = 640 pixels of 16 bits, so a row holds exactly the view's width.
constexpr uint32_t PITCH = 1280;

uint16_t tile_texels[64 * 64];
std::vector<uint16_t> frame(PITCH / 2 * 480);
// The hook lambdas capture nothing, so what they touch, the frame and these counters, has to live
// at namespace scope.
int locks, unlocks, brackets;

// A texel names its own coordinates: u in blue, v in green, their high bits in red.
uint16_t texel_of(int u, int v) { return uint16_t((u & 31) | (v & 31) << 6 | ((u >> 5) | (v >> 5) << 1) << 11); }

class SoftFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // For example u 37, v 40 becomes 5 | 8 << 6 | 3 << 11 = 0x1A05. No texel sets bit 5, which
        // is_texel relies on.
        for (int v = 0; v < 64; ++v)
            for (int u = 0; u < 64; ++u)
                tile_texels[v * 64 + u] = texel_of(u, v);
        texture_slot_address[TILE] = reinterpret_cast<uintptr_t>(tile_texels);
        texture_slot_size[TILE] = SIZE_64;
        texture_slot_bytes[TILE] = sizeof tile_texels;
        probe::light_tables_identity();
        // The multiplication repeats the colour in both halves of the 32-bit entry: 0x04210421.
        for (int r = 0; r < 4; ++r)
            water_colour_table[r][0] = uint32_t(BACKGROUND) * 0x10001u;
        probe::flat_ground(TILE);

        pools_clear();
        game_flags = 0;
        cockpit_kind = -1;
        probe::display.menu_visible = false;
        menu_chain_shown = 1;
        camera_mode = 0;
        float* p = camera_record_pose(0);
        // Position, pitch, yaw and a last angle: the eye is 200 above the ground and looks level,
        // which fixes the horizon rows the tests count on.
        const float pose[6] = {0.0f, 200.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(p, pose, sizeof pose);
        camera_table[0].terrain_kind = 0;

        view_range_set(10);
        probe::display_full_res(PITCH);

        locks = unlocks = brackets = 0;
        sw_hooks = {};
        sw_hooks.lock = [] {
            ++locks;
            return static_cast<void*>(frame.data());
        };
        sw_hooks.unlock = [] { ++unlocks; };
        sw_hooks.brackets = [] { ++brackets; };
        // With the sentinel in the whole frame, a pixel that the renderer skips can be told from
        // one it wrote.
        std::fill(frame.begin(), frame.end(), SENTINEL);
    }
    // The hooks are global; cleared here, they cannot lead a later test's drawing into this frame.
    void TearDown() override { sw_hooks = {}; }

    static uint16_t at(int x, int y) { return frame[size_t(y) * (PITCH / 2) + size_t(x)]; }
};

bool is_texel(uint16_t p)
{
    // Bit 5 alone already rejects 0x0421 and 0xDEAD, which both have it set; the two comparisons
    // keep the check right should either constant change.
    return (p & 0x20) == 0 && p != BACKGROUND && p != SENTINEL;
}

TEST_F(SoftFrame, FullResolutionFillsEveryPixelWithGroundBelowTheHorizon)
{
    view_render_frame(probe::display);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);
    // Ground at height 0, 200 below the eye: at the far plane (2500) it meets row 160 + 20.48.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const uint16_t p = at(x, y);
            ASSERT_NE(p, SENTINEL) << x << "," << y;
            // 200 * 256 / 2500 = 20.48 puts the far edge of the ground at row 180.48. Rows 180 and
            // 181 may show either side, so they are only checked for having been written.
            if (y < 180) {
                ASSERT_EQ(p, BACKGROUND) << x << "," << y;
            }
            if (y >= 182) {
                ASSERT_TRUE(is_texel(p)) << x << "," << y << " " << p;
            }
        }
}

TEST_F(SoftFrame, LowResolutionDoublesPixelsAcrossAndDown)
{
    probe::display.low_res = 1;
    view_render_frame(probe::display);
    for (int y = 0; y < 480; y += 2)
        for (int x = 0; x < 640; x += 2) {
            ASSERT_NE(at(x, y), SENTINEL);
            ASSERT_EQ(at(x + 1, y), at(x, y)) << x << "," << y;
            ASSERT_EQ(at(x, y + 1), at(x, y)) << x << "," << y;
        }
    EXPECT_TRUE(is_texel(at(320, 470)));
    EXPECT_EQ(at(320, 10), BACKGROUND);
}

TEST_F(SoftFrame, LightModesLeaveTheRowsBetweenUntouchedUnlessClearing)
{
    for (uint8_t low : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(low));
        probe::display.low_res = low;
        probe::display.light_mode = 1;
        // The second pass needs this refill, because the dirty frame that ends the first pass has
        // painted the odd rows.
        std::fill(frame.begin(), frame.end(), SENTINEL);
        view_render_frame(probe::display);
        for (int y = 0; y < 480; y += 2)
            for (int x = 0; x < 640; ++x) {
                ASSERT_NE(at(x, y), SENTINEL) << x << "," << y;
                ASSERT_EQ(at(x, y + 1), SENTINEL) << x << "," << y + 1;
            }
        // The frame after a screen change paints the rows between with the background.
        probe::display.dirty = true;
        view_render_frame(probe::display);
        // Left set, the flag would make the second pass paint the odd rows that it expects
        // untouched.
        probe::display.dirty = false;
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(at(x, 1), BACKGROUND) << x;
    }
}

TEST_F(SoftFrame, TwoByTwoAndTwoByOneDrawTheSameUpperRows)
{
    probe::display.low_res = 1;
    view_render_frame(probe::display);
    // A copy, since the next frame is drawn into the same buffer. Only even rows are compared
    // later: the light mode leaves the odd ones at the sentinel.
    const std::vector<uint16_t> two_by_two = frame;
    std::fill(frame.begin(), frame.end(), SENTINEL);
    probe::display.light_mode = 1;
    view_render_frame(probe::display);
    for (int y = 0; y < 480; y += 2)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(at(x, y), two_by_two[size_t(y) * (PITCH / 2) + size_t(x)]) << x << "," << y;
}

TEST_F(SoftFrame, VisibleCellsTakeTheirVertexLightFromTheCellMap)
{
    // Cell bits 6-7 = 2 everywhere: each visible cell's first corner gets -2 in all three grids.
    std::memset(cell_map, 0x80, CELL_MAP_BYTES);
    view_render_frame(probe::display);
    ASSERT_GT(visible_cell_count, 0u);
    // A window W cells wide has W + 1 vertices per row, so a cell number is not a vertex number:
    // with W = 10, cell 23 is row 2, column 3, and its first corner is vertex 2 * 11 + 3 = 25.
    const int W = terrain_window_size;
    const uint32_t c = visible_cells[0];
    const size_t vertex = size_t(c / W) * size_t(W + 1) + size_t(c % W);
    for (int layer = 0; layer < 3; ++layer)
        EXPECT_EQ(terrain_vertices[layer][vertex].extra, -2.0f) << layer;
}

TEST_F(SoftFrame, NoSurfaceNoFrameAndAttractFramesHaveNoBrackets)
{
    // A null surface ends the frame early: no pixel is written, the brackets hook is not called,
    // and there is nothing to unlock.
    sw_hooks.lock = [] {
        ++locks;
        return static_cast<void*>(nullptr);
    };
    view_render_frame(probe::display);
    EXPECT_EQ(unlocks, 0);
    EXPECT_EQ(at(320, 400), SENTINEL);
    EXPECT_EQ(brackets, 0);

    sw_hooks.lock = [] { return static_cast<void*>(frame.data()); };
    view_render_frame(probe::display);
    EXPECT_EQ(brackets, 1);
    // The counter runs on across the frames, so still reading 1 means the frame with bit 0x10 set
    // added no brackets.
    game_flags = 0x10;
    view_render_frame(probe::display);
    EXPECT_EQ(brackets, 1);
}

TEST_F(SoftFrame, AbsentLayersDrawNothingButWater)
{
    // Byte 3 of a cell record holds the layer mark. With it absent over the whole map, even the
    // rows below the horizon stay background.
    for (int i = 0; i < MAP_SIDE * MAP_SIDE; ++i)
        terrain_map[size_t(i) * TERRAIN_CELL_BYTES + 3] = TERRAIN_LAYER_ABSENT;
    view_render_frame(probe::display);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(at(x, y), BACKGROUND) << x << "," << y;
}

} // namespace
