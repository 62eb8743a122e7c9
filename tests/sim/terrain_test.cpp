#include "sim_fixture.h"

#include <cstring>

namespace {
// Cell (c, r): layer heights h1-h3 and which layers exist.
void set_cell(int c, int r, int h1, int h2, int h3, bool l1, bool l2, bool l3)
{
    uint8_t* cell = terrain_cell(c, r);
    cell[0] = uint8_t(h1), cell[1] = uint8_t(h2), cell[2] = uint8_t(h3);
    cell[3] = l1 ? 5 : TERRAIN_LAYER_ABSENT;
    cell[4] = l2 ? 6 : TERRAIN_LAYER_ABSENT;
    cell[5] = l3 ? 7 : TERRAIN_LAYER_ABSENT;
}
float cx(int c) { return float(320 * c) - 40960.0f; } // lowest-x edge of column c
float cz(int r) { return 40960.0f - float(320 * r); } // highest-z edge of row r

class TerrainTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 256; ++c)
                set_cell(c, r, 10, 0, 0, true, false, false); // flat floor at 320
    }
};
} // namespace

TEST_F(TerrainTest, HeightTable)
{
    // A slope in cell (100, 100): corners A=10, B=20, C=30, D=40 (layer 1).
    set_cell(100, 100, 10, 0, 0, true, false, false);
    set_cell(101, 100, 20, 0, 0, true, false, false);
    set_cell(100, 101, 30, 0, 0, true, false, false);
    set_cell(101, 101, 40, 0, 0, true, false, false);
    struct c {
        float m, o;
        float h;
    };
    const c cases[] = {
        {0, 0, 320},     // corner A
        {160, 160, 800}, // on the diagonal: triangle A-B-D: hB*32 + (t*o)/320 + ((320-m)*u)/320
        {100, 200, 320 * 3 + (320 - 200) * (10 - 30) * 32 / 320 + (40 - 30) * 32 * 100 / 320}, // A-C-D
        {200, 100, 640 + (40 - 20) * 32 * 100 / 320 + (320 - 200) * (10 - 20) * 32 / 320},      // A-B-D
    };
    for (const c& k : cases)
        EXPECT_EQ(terrain_height_at(0, cx(100) + k.m, cz(100) - k.o), k.h) << k.m << "," << k.o;
    EXPECT_GT(terrain_normal[1], 0.0f);
    EXPECT_EQ(terrain_height_at(0, 40960.5f, 0), 0.0f);
    // Layer choice for -1: layers 2 and 3 only -> layer 3; layer 2 only -> layer 2.
    set_cell(50, 50, 1, 20, 30, false, true, true);
    EXPECT_EQ(terrain_height_at(-1, cx(50), cz(50)), 30 * 32);
    set_cell(50, 50, 1, 20, 30, false, true, false);
    EXPECT_EQ(terrain_height_at(-1, cx(50), cz(50)), 20 * 32);
    EXPECT_LT(terrain_normal[1], 0.0f) << "the ceiling's normal points down";
}

TEST_F(TerrainTest, ProbeKinds)
{
    // An overhang: floor 10 (320), underside 40 (1280), top 60 (1920), over a 3x3 block.
    for (int r = 10; r <= 12; ++r)
        for (int c = 10; c <= 12; ++c)
            set_cell(c, r, 10, 40, 60, true, true, true);
    set_cell(20, 20, 10, 40, 0, true, true, false); // roof, no top
    const float ox = cx(10) + 100, oz = cz(10) - 50, fx = cx(30) + 10, fz = cz(30) - 10;
    struct c {
        float x, z, top, bottom;
        uint8_t kind;
        float depth;
    };
    const c cases[] = {
        {fx, fz, 300, 0, 0, 20},            // point probe below the floor
        {fx, fz, 400, 340, 5, -1},          // open water
        {ox, oz, 1000, 900, 3, -1},         // under the roof, clear of both
        {ox, oz, 1300, 1260, 1, 20},        // reaches the underside
        {ox, oz, 1930, 1900, 2, 20},        // sits in the top of the overhang
        {ox, oz, 1950, 1930, 4, -1},        // above layer 3
        {ox, oz, 1920 + 10, 1280 - 10, 1, 650}, // reaches both: top - H2 = 650 < H3 - bottom = 650? tie -> ceiling
        {cx(20) + 5, cz(20) - 5, 1000, 900, 3, -1},
        {40960.0f, 0, 300, 300, 0, 20},     // the bound itself is inside
        {40960.5f, 0, 300, 300, 4, -1},
    };
    for (const c& k : cases) {
        const float d = terrain_probe(k.x, k.z, k.top, k.bottom);
        EXPECT_EQ(terrain_contact_kind, k.kind) << k.x << "," << k.z << " " << k.top << "/" << k.bottom;
        EXPECT_FLOAT_EQ(d, k.depth) << k.x << "," << k.z << " " << k.top << "/" << k.bottom;
    }
    terrain_probe(ox, oz, 1300, 1260);
    EXPECT_EQ(terrain_contact_material, 6);
    EXPECT_LT(terrain_normal[1], 0.0f);
}

TEST_F(TerrainTest, SegmentAndSquare)
{
    set_cell(40, 40, 10, 0, 50, true, false, true); // layer-3 byte 50 (1600) at the border cells
    set_cell(40, 41, 10, 0, 50, true, false, true);
    const float a[3] = {cx(39) + 100, 1000, cz(40) - 100}, b[3] = {cx(40) + 100, 1000, cz(40) - 100};
    EXPECT_EQ(terrain_blocks_segment(a, b), 1.0f) << "crosses column border 40 below 1600";
    const float high_a[3] = {a[0], 2000, a[2]}, high_b[3] = {b[0], 2000, b[2]};
    EXPECT_EQ(terrain_blocks_segment(high_a, high_b), 0.0f);
    const float in_a[3] = {cx(40) + 10, 0, cz(40) - 10}, in_b[3] = {cx(40) + 300, 0, cz(40) - 300};
    EXPECT_EQ(terrain_blocks_segment(in_a, in_b), 0.0f) << "inside one cell: never blocked";
    const float back_a[3] = {b[0], 1000, b[2]}, back_b[3] = {a[0], 1000, a[2]};
    EXPECT_EQ(terrain_blocks_segment(back_a, back_b), 1.0f) << "towards lower x";

    game_object o{};
    cur_object = &o;
    o.x = cx(100) + 160, o.z = cz(100) - 160, o.radius = 50;
    o.y = 5000;
    EXPECT_EQ(terrain_touches_object(), 1) << "cells without layer 3 may touch";
    for (int r = 98; r <= 103; ++r)
        for (int c = 98; c <= 103; ++c)
            set_cell(c, r, 10, 0, 20, true, false, true);
    EXPECT_EQ(terrain_touches_object(), 0) << "every layer 3 wholly below";
    o.y = 20 * 32 + 50;
    EXPECT_EQ(terrain_touches_object(), 1);
    cur_object = nullptr;
}

// The square test scans the columns and rows its bounding square reaches plus one more of each:
// here columns 100-101 and rows 50-51. One cell without layer 3 among them is enough to touch.
TEST_F(TerrainTest, SquareTestScansTheSquaresCellsAndOneMore)
{
    game_object o{};
    o.radius = 100;
    o.x = cx(100) + 100; // the square's lowest x lies on the border of column 100
    o.z = cz(50) - 100;  // its highest z on the border of row 50
    o.y = 5000;
    cur_object = &o;
    struct c {
        int column, row;
        int touches;
    };
    const c cases[] = {{100, 50, 1}, {101, 51, 1}, {101, 50, 1}, {99, 50, 0}, {102, 51, 0}, {100, 49, 0}, {100, 52, 0}};
    for (const c& k : cases) {
        for (int r = 45; r <= 56; ++r)
            for (int col = 95; col <= 106; ++col)
                set_cell(col, r, 10, 0, 0, true, false, true); // layer 3 wholly below
        set_cell(k.column, k.row, 10, 0, 0, true, false, false);
        EXPECT_EQ(terrain_touches_object(), k.touches) << k.column << "," << k.row;
    }
    cur_object = nullptr;
}
