/*
 * Checks the tables that depend on the view range and the whole of render_init. The view range
 * tests call the setter and read the globals it rebuilds. The render_init tests start from reset
 * state, open a pack of synthetic or deliberately damaged files, run the set-up and then look at
 * its result, the call count, the recorded errors and the name of the refused file. They separate
 * two kinds of failure: a bad armor or coverage file makes the set-up return 0, while a bad shade
 * file is recorded and the set-up still returns 1.
 */
#include "tests/core/core_support.h"

#include "pack/pack.h"
#include "shell/errors.h"
#include "shell/video.h"
#include "system/pixel.h"

#include "system/quit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

TEST(ViewRange, TenCellsGiveTheListedTables)
{
    view_range_set(10);
    EXPECT_EQ(view_range, 10u);
    EXPECT_EQ(terrain_window_size, 36);
    // 320 units for each cell of range; the far plane lies 700 units nearer, at 2500.
    EXPECT_EQ(far_distance, 3200.0f);
    EXPECT_EQ(far_plane, 2500.0f);
    EXPECT_EQ(view_footprint[4], 9.0f);
    EXPECT_EQ(view_footprint[2], -9.0f);
    EXPECT_EQ(view_footprint[0], 10.0f);
    // A row of 36 cells has 37 vertices of 24 bytes, while the index rows below hold six indices
    // for each of the 36 cells.
    EXPECT_EQ(terrain_vertex_row_stride, 37 * 24);
    EXPECT_EQ(terrain_index_row_stride, 6 * 36);
    EXPECT_EQ(far_scale, 2500.0f * 524288.0f);
    EXPECT_EQ(far_scale_inverse, 1.0f / (2500.0f * 524288.0f));

    const uint32_t cue[9] = {1942, 1873, 1784, 1665, 1499, 1249, 833, 0};
    // Entry 0 is the largest 32-bit value and the entries after it fall to zero, so a search down
    // the table finds a band for any unsigned depth.
    EXPECT_EQ(depth_cue_table[0], 0xFFFFFFFFu);
    EXPECT_EQ(depth_level_table[0], 0xFFFFFFFFu);
    for (int i = 1; i < 9; ++i) {
        // The two tables hold the same thresholds at different scales, times 65536 and times 8;
        // the distance tables below are paired in the same way.
        EXPECT_EQ(depth_cue_table[i], cue[i - 1] * 65536u) << i;
        EXPECT_EQ(depth_level_table[i], cue[i - 1] * 8u) << i;
    }
    const uint32_t dist[23] = {2024, 2007, 1988, 1968, 1946, 1922, 1895, 1866, 1834, 1798, 1758, 1713,
                               1661, 1602, 1534, 1454, 1360, 1247, 1109, 936,  713,  416,  0};
    EXPECT_EQ(distance_levels[0], 0xFFFFFFFFu);
    for (int i = 1; i < 24; ++i) {
        EXPECT_EQ(distance_levels[i], dist[i - 1] * 65536u) << i;
        EXPECT_EQ(distance_levels_fixed[i], dist[i - 1] * 8u) << i;
    }
    EXPECT_EQ(depth_cue_slopes[0][0], 0.0f);
    EXPECT_EQ(depth_cue_slopes[1][0], 65536.0f / 2500.0f);
    EXPECT_FLOAT_EQ(depth_cue_slopes[2][0], 949.797f);
    EXPECT_EQ(depth_cue_slopes[2][1], 2011.0f);
    EXPECT_EQ(window_origin_key, -1);
}

TEST(ViewRange, ClampsAndRoundsTheWindowDown)
{
    // Columns are the requested range, the range after clamping to 10 to 15, the window width in
    // cells and a quarter of that width rounded down: 38 / 4 gives 9 and 42 / 4 gives 10.
    const struct {
        uint32_t n, expect_n;
        int w, q;
    } cases[] = {{0, 10, 36, 9}, {10, 10, 36, 9}, {11, 11, 38, 9}, {12, 12, 42, 10},
                 {13, 13, 46, 11}, {14, 14, 50, 12}, {15, 15, 54, 13}, {100, 15, 54, 13}};
    for (const auto& c : cases) {
        view_range_set(c.n);
        EXPECT_EQ(view_range, c.expect_n);
        EXPECT_EQ(terrain_window_size, c.w);
        EXPECT_EQ(view_footprint[5], float(c.q));
        EXPECT_EQ(far_plane, float(320 * c.expect_n) - 700.0f);
    }
    view_range_set(10);
    // A step below the lower limit has to leave the range at 10, so the step up that follows gives
    // 11.
    view_range_step(-1);
    EXPECT_EQ(view_range, 10u);
    view_range_step(1);
    EXPECT_EQ(view_range, 11u);
}

TEST(ViewRange, TriangleTablesNameTheCornersOfEachCell)
{
    view_range_set(11);
    const int W = 38;
    // Byte offset of a grid corner. Rows are W + 1 vertices long, so corner (5, 7) is vertex 39 *
    // 5 + 7 = 202 at offset 4848, while cell (5, 7) is entry 38 * 5 + 7 = 197.
    auto v = [W](int r, int c) { return uint16_t(((W + 1) * r + c) * 24); };
    const int r = 5, c = 7;
    const uint16_t* a = terrain_tri_index_a[r * W + c];
    const uint16_t* b = terrain_tri_index_b[r * W + c];
    // Both tables cut the cell along the same diagonal, from (r, c + 1) to (r + 1, c). Table b
    // lists the last two corners of each triangle in swapped order, which reverses the winding.
    const uint16_t ea[6] = {v(r, c), v(r, c + 1), v(r + 1, c), v(r + 1, c + 1), v(r + 1, c), v(r, c + 1)};
    const uint16_t eb[6] = {v(r, c), v(r + 1, c), v(r, c + 1), v(r + 1, c + 1), v(r, c + 1), v(r + 1, c)};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(a[k], ea[k]);
        EXPECT_EQ(b[k], eb[k]);
    }
    // Every reference of every cell stays inside the (W + 1) x (W + 1) grid.
    for (int w : {36, 54}) {
        view_range_set(w == 36 ? 10 : 15);
        for (int i = 0; i < w * w; ++i)
            for (int k = 0; k < 6; ++k)
                EXPECT_LT(terrain_tri_index_a[i][k] / 24, (w + 1) * (w + 1));
    }
}

// A coverage file whose rows all cover columns [0, x_end) (x_end differs per file).
std::vector<uint8_t> coverage_rows(uint32_t rows, uint32_t x_end)
{
    std::vector<uint8_t> f;
    // Appends a 32-bit word, low byte first.
    auto put = [&f](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    // The file opens with one byte offset per row, followed by a 20-byte record for each row. With
    // 240 rows the table takes 960 bytes, so row 0 starts at 960 with its head word at 964, and
    // row 1 has its head word at 984.
    for (uint32_t r = 0; r < rows; ++r)
        put(rows * 4 + r * 20 + 4); // head word of row r, after its n
    for (uint32_t r = 0; r < rows; ++r) {
        // The span is the fourth word counted from the head word, index 3, which is why head and
        // last are both 3 and the next free index is 4.
        put(4);                                                  // n
        put(3), put(3), put(4), put(x_end << 11 | 0x1FFu << 2 | 1); // head, last, next free, [0, x_end)
    }
    return f;
}

std::vector<uint8_t> coverage_for(const char* name)
{
    const size_t n = std::strlen(name);
    // Files ending in .crl get 240 rows and the others 480. The width follows the length of the
    // name, so coc1.crl covers 80 columns and menuchain.chl 130; loading a file into the wrong
    // slot is noticed when these differ. Names need at least four characters.
    return coverage_rows(std::strcmp(name + n - 4, ".crl") == 0 ? 240 : 480, uint32_t(n) * 10);
}

std::vector<pack_input_file> init_files(bool with_coverage)
{
    // The order matters: MissingFiles removes armor.565 and looked.565 by their positions 0 and 2.
    std::vector<pack_input_file> f = {{"armor.565", filled(32, 0x21)}, {"msw.dat", filled(96, 0)},
                                      {"looked.565", filled(38, 0x11)}};
    if (with_coverage)
        for (const char* name : coverage_file_names)
            f.push_back({name, coverage_for(name)});
    return f;
}

// Each case counts the set-up calls from the start of the run.
struct RenderInit : ::testing::Test {
    void SetUp() override { core_state_reset(); }
};

TEST_F(RenderInit, SetsCamerasTablesAndLoadsCoverage)
{
    display_is_565 = true;
    glide_active = false;
    test_pack pack(init_files(true));
    ASSERT_EQ(render_init(), 1);
    EXPECT_EQ(render_init_count, 1);
    EXPECT_EQ(armor_colours[0], 0x2121);
    EXPECT_EQ(view_range, 10u);
    EXPECT_EQ(reciprocal_table[1], 1.0f);
    EXPECT_EQ(reciprocal_table[16], 1.0f / 16.0f);
    // Fixed-point reciprocals are 65536 / n with the fraction dropped: 65536 / 3 = 21845.3 and
    // 65536 / 7 = 9362.3.
    EXPECT_EQ(reciprocal_table_fixed[3], 21845);
    EXPECT_EQ(reciprocal_table_fixed[7], 9362);
    EXPECT_EQ(reciprocal_table_fixed[1], 65536);
    // 960 divided by 1, 2, 3 and 4.
    const float dist[4] = {960, 480, 320, 240};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lamp_cockpit_distances[i], dist[i]);
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
        ASSERT_NE(cockpit_coverage[i], nullptr);
        const std::vector<uint8_t> want = coverage_for(coverage_file_names[i]);
        // The size is asserted first because std::equal reads as many bytes from the loaded buffer
        // as want holds.
        ASSERT_EQ(cockpit_coverage_bytes[i], want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), cockpit_coverage[i])) << coverage_file_names[i];
    }
    EXPECT_EQ(test_cameras[0][0], -6352.52f);
    EXPECT_EQ(test_cameras[0][4], 2.3831789f);
    // Camera 10 looks at the origin from 650 units.
    const float* c = test_cameras[10];
    EXPECT_EQ(c[3], 6.0213861f);
    float axes[9];
    axes_from_angles(axes, pose{c[0], c[1], c[2], c[3], c[4], c[5]});
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    EXPECT_NEAR(len, 650.0f, 1e-3f);
    // The forward axis must be the camera position negated and scaled to length 1, which is the
    // direction from the camera to the origin.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(axes[6 + i], -c[i] / len, 1e-5f);
    ASSERT_EQ(render_init(), 1);
    EXPECT_EQ(render_init_count, 2);
}

TEST_F(RenderInit, MissingFiles)
{
    // Recorded codes outlast a test, so they are cleared before the count is compared with 1.
    error_codes_clear();
    {
        // A missing shade-table file is recorded and the set-up goes on.
        auto files = init_files(true);
        // Position 2 is looked.565. Each block has its own pack, which closes at the end of the
        // block before the next one opens.
        files.erase(files.begin() + 2);
        test_pack pack(files);
        EXPECT_EQ(render_init(), 1);
        ASSERT_EQ(error_code_count(), 1);
        EXPECT_EQ(error_code_at(0), ERROR_SHADE_SETUP);
    }
    {
        test_pack pack(init_files(false));
        EXPECT_EQ(render_init(), 0); // no coverage files
    }
    {
        auto files = init_files(true);
        files.erase(files.begin());
        test_pack pack(files);
        EXPECT_EQ(render_init(), 0); // no armor.565
        // The count also rises on calls that return 0: this is the third call since the reset.
        EXPECT_EQ(render_init_count, 3);
    }
}

// Damaged set-up files of the demo pack: 10100 where the set-up itself records it, the file named,
// and a quit with exit code 1 where the set-up itself posts it.
TEST_F(RenderInit, DamagedSetUpFilesAreNamed)
{
    display_is_565 = true;
    glide_active = false;
    // Coverage files cut to half and with a row table that lies (first two words all ones).
    ASSERT_TRUE(demo_pack_open());
    // Copies a file out of the open pack. The copies are needed because the demo pack is closed
    // before the damaged variants are opened.
    auto demo_file = [](const char* name) {
        std::vector<uint8_t> b(pack_file_size(name));
        EXPECT_EQ(pack_read(name, b.data(), uint32_t(b.size())), b.size()) << name;
        return b;
    };
    std::vector<uint8_t> half = demo_file("coc1.crl"), lying = demo_file("menuchain.chl");
    pack_open_close(2);
    // More than 16 bytes ensures that the halved file still has at least 8 and that overwriting
    // the first 8 bytes of the other stays in bounds.
    ASSERT_GT(half.size(), 16u);
    ASSERT_GT(lying.size(), 16u);
    half.resize(half.size() / 2);
    std::fill(lying.begin(), lying.begin() + 8, 0xFF);
    // Each case replaces one file of the demo pack. The 31 bytes for armor.565 are one short of
    // its sixteen 16-bit colours, and an empty vector gives a file without content.
    const struct {
        const char* file;
        std::vector<uint8_t> data;
        int result;
        bool quit_posted;
    } cases[] = {
        {"armor.565", filled(31, 1), 0, false},
        {"coc1.chl", {}, 0, false},
        {"coc1.crl", half, 0, false},
        {"menuchain.chl", lying, 0, false},
        {"msw.dat", {}, 1, true},
        {"looked.565", filled(2, 1), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        demo_pack_variant pack(c.file, &c.data);
        error_codes_clear();
        // Quit requests add up over the cases, so each one is measured against the count before
        // its own call.
        const int quits = quit_request_count();
        EXPECT_EQ(render_init(), c.result);
        EXPECT_STRCASEEQ(render_setup_refused_name(), c.file); // pack names ignore case
        EXPECT_STRNE(render_setup_refused_why(), "");
        if (c.quit_posted) {
            ASSERT_EQ(error_code_count(), 1);
            EXPECT_EQ(error_code_at(0), ERROR_SHADE_SETUP);
            EXPECT_EQ(quit_request_count(), quits + 1);
            EXPECT_EQ(quit_request_code(), 1);
        }
    }
    // A good pack leaves nothing named.
    ASSERT_TRUE(demo_pack_open());
    // After the refusals above, a successful run must also clear the name left by the last of
    // them.
    EXPECT_EQ(render_init(), 1);
    EXPECT_STREQ(render_setup_refused_name(), "");
    pack_open_close(2);
}

} // namespace
