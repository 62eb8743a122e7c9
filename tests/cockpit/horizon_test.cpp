// The horizon ball: the sphere table, the pitch strip, the darkening in both pixel formats, the roll
// rotation, the mask copy at the position of each cockpit kind, and the refusal of missing or
// damaged pack files. Every draw stays inside the 640 x 480 surface.
#include "cockpit/cockpit.h"
#include "cockpit/nav.h"
#include "pack/pack.h"
#include "sim/sim_step.h"
#include "system/pixel.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace {

// Rows are 16 pixels wider than the surface, so a write past the right edge lands in guard pixels
// instead of on the next row.
constexpr int W = 640, H = 480, PITCH_PX = 656, GUARD_ROWS = 4;
constexpr uint16_t BACK = 0x0001, CANARY = 0x5A5A;
// With 161 rows, picture row 80 is the exact middle, which the pitch and roll tests take as the
// horizon at pitch 0.
constexpr int ROWS = 161;

// Picture pixel of row r, column c: distinct for every pixel, fields large enough for the darkening.
uint16_t coded(int r, int c) { return uint16_t(0x8000 | (r << 7) | c); }

std::vector<uint8_t> bytes_of(const std::vector<uint16_t>& words)
{
    std::vector<uint8_t> b(words.size() * 2);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
}

// Eighty columns fit the 7 bits that coded gives c, and row 160 shifted by 7 is 0x5000, so row,
// column and the top bit never overlap.
std::vector<uint16_t> picture_coded(int rows = ROWS)
{
    std::vector<uint16_t> p(size_t(rows) * 80);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 80; ++c)
            p[size_t(r) * 80 + c] = coded(r, c);
    return p;
}

// A circle of radius 26 about (40, 40) of the rotated image, rows 17 to 63.
std::vector<uint16_t> mask_circle(uint16_t first_row_offset = 0)
{
    // The first word is the row offset, followed by one word per row and a zero end word: 1 + 47 +
    // 1 = 49 words, within the limit of 50.
    std::vector<uint16_t> m{first_row_offset};
    for (int r = 17; r <= 63; ++r) {
        const int h = int(std::sqrt(double(26 * 26 - (r - 40) * (r - 40))));
        // The low byte holds the byte offset of the first pixel plus the flag 0x80 for a single
        // leading pixel; the high byte counts pairs. Row 17 has h = 12, so the word is 0x0CB8 and
        // covers columns 28 to 52, 25 pixels.
        m.push_back(uint16_t(((40 - h) * 2) | 0x80 | (h << 8)));  // one leading pixel and h pairs
    }
    m.push_back(0);
    return m;
}

// Fixture that gives the ball a surface framed by canary pixels and a temporary pack. Tests call
// start, then draw, and read the surface back; TearDown checks the frame, so each test also checks
// for writes outside the surface.
class Horizon : public ::testing::Test {
protected:
    temp_dir dir;
    std::vector<uint16_t> memory;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
        display_is_565 = true;
        cockpit_kind = 1;
        memory.assign(size_t(PITCH_PX) * (H + 2 * GUARD_ROWS), CANARY);
        // The pitch is in bytes, 1312 for 656 pixels of 16 bits.
        cockpit_pitch = PITCH_PX * 2;
        cockpit_surface = reinterpret_cast<uint8_t*>(memory.data() + size_t(PITCH_PX) * GUARD_ROWS);
        // Clearing comes after the canary fill and touches just the 640 x 480 area, leaving the
        // margins at CANARY.
        clear();
    }
    void TearDown() override
    {
        // The ball and the pack are global state that outlives the fixture, so both are shut here,
        // before the temporary directory is destroyed.
        horizon_ball(nullptr, 0, 0, 2);
        pack_open_close(2);
        display_is_565 = true;
        for (size_t i = 0; i < memory.size(); ++i) {
            const size_t row = i / PITCH_PX, col = i % PITCH_PX;
            if (!(row >= size_t(GUARD_ROWS) && row < size_t(GUARD_ROWS + H) && col < size_t(W))) {
                ASSERT_EQ(memory[i], CANARY) << "guard pixel written at row " << int(row) - GUARD_ROWS;
            }
        }
    }
    void pack(const std::vector<uint16_t>& picture, const std::vector<uint16_t>& mask)
    {
        // A test may call this several times, so the pack that is still open is closed before its
        // file is replaced.
        pack_open_close(2);
        dir.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build({{"horizon.565", bytes_of(picture)}, {"horizon Sphere.dat", bytes_of(mask)}},
                               dir.path() + "/GAMEDATA/PACK0.DAT", err))
            << err;
        ASSERT_EQ(pack_open_close(1), 1);
    }
    // An ASSERT inside a helper returns from that helper alone; the calling test carries on and is
    // still marked as failed.
    void start(const std::vector<uint16_t>& picture = picture_coded(), const std::vector<uint16_t>& mask = mask_circle())
    {
        pack(picture, mask);
        ASSERT_EQ(horizon_ball(nullptr, 0, 0, 1), 1) << horizon_ball_refusal();
    }
    void clear()
    {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                memory[size_t(GUARD_ROWS + y) * PITCH_PX + x] = BACK;
    }
    uint16_t at(int x, int y) const { return memory[size_t(GUARD_ROWS + y) * PITCH_PX + size_t(x)]; }
    // Command 0 must return 1 even when no ball is loaded: the refusal test draws through here
    // after a failed start.
    void draw(float roll, float pitch) { ASSERT_EQ(horizon_ball(cockpit_surface, roll, pitch, 0), 1); }
    // The screen pixel of rotated pixel (column, row) for a mask with first-row offset 0.
    uint16_t rotated_at(int column, int row) const { return at(horizon_ball_x - 17 + column, horizon_ball_y - 34 + row); }
    // Counts pixels that differ from BACK, so a test picture must not yield BACK itself or the
    // count falls short.
    int drawn_count() const
    {
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                n += at(x, y) != BACK;
        return n;
    }
};

// ---- The table ----

TEST_F(Horizon, SphereTableCovers2117PixelsWithTheHorizonAtTheMiddleRow)
{
    int count = 0;
    const horizon_remap_entry* t = horizon_remap_table(&count);
    // A disc of radius 26 holds 2121 whole-pixel points, four more than the table. The darkening
    // test finds (38, 64), (64, 38) and (64, 90) unwritten, though they lie exactly 26 from the
    // centre.
    ASSERT_EQ(count, 2117);
    std::set<uint16_t> destinations;
    for (int i = 0; i < count; ++i) {
        // Destinations are byte offsets from ball pixel (38, 38) with 256 bytes a row. The centre
        // is 26 x 256 + 26 x 2 = 6708, which decodes to row 64, column 64.
        const int row = 38 + t[i].destination / 256, col = 38 + (t[i].destination % 256) / 2;
        EXPECT_EQ(t[i].destination % 2, 0);
        EXPECT_TRUE(row >= 39 && row <= 90 && col >= 39 && col <= 90) << row << "," << col;
        const int dx = col - 64, dy = row - 64;
        EXPECT_LE(dx * dx + dy * dy, 26 * 26);
        destinations.insert(t[i].destination);
        // Sources are byte offsets into the strip at 160 bytes a row, so row 40, column 40 is
        // 6480.
        const int srow = t[i].source / 160, scol = (t[i].source % 160) / 2;
        if (dy == 0) {
            EXPECT_EQ(srow, 40);
        }
        if (dx == 0) {
            EXPECT_EQ(scol, 40);
        }
        // Monotonic wrapping: left of the centre reads left of column 40, above reads above row 40.
        EXPECT_EQ(scol < 40, dx < 0) << dx;
        EXPECT_EQ(srow < 40, dy < 0) << dy;
    }
    // A repeated destination would shrink the set, so equal sizes prove that each ball pixel is
    // written once.
    EXPECT_EQ(int(destinations.size()), count);
}

TEST_F(Horizon, CentreIsUndarkenedAndTheRimDarkenedBy16Steps)
{
    for (bool is565 : {true, false}) {
        SCOPED_TRACE(is565);
        std::vector<uint16_t> ball(128 * 128, 0x1234), strip(160 * 80, is565 ? 0xFFFF : 0x7FFF);
        uint8_t* origin = reinterpret_cast<uint8_t*>(ball.data()) + 38 * 256 + 38 * 2;
        if (is565)
            horizon_ball_remap_565(origin, reinterpret_cast<uint8_t*>(strip.data()));
        else
            horizon_ball_remap_555(origin, reinterpret_cast<uint8_t*>(strip.data()));
        // One step takes 2 from green and 1 from blue in 565, and 1 from each in 555; red keeps
        // its value. Sixteen steps turn 0xFFFF into 0xFBEF.
        const uint16_t top = is565 ? 0xFFFF : 0x7FFF, step = is565 ? 0x41 : 0x21;
        EXPECT_EQ(ball[64 * 128 + 64], top);
        EXPECT_EQ(ball[39 * 128 + 64], uint16_t(top - 16 * step));  // 25 from the centre
        EXPECT_EQ(ball[64 * 128 + 89], uint16_t(top - 16 * step));
        EXPECT_EQ(ball[64 * 128 + 76], uint16_t(top - 7 * step));   // 12: floor(16 x 12 / 24.75)
        // Outside the sphere nothing is written.
        for (int p : {38 * 128 + 64, 64 * 128 + 38, 64 * 128 + 90, 40 * 128 + 40, 0, 127 * 128 + 127})
            EXPECT_EQ(ball[p], 0x1234) << p;
    }
}

// ---- Rotation ----

TEST_F(Horizon, RollZeroCopiesTheCentralSquareAndRollPiTurnsItHalfAround)
{
    // Each ball pixel holds its own index, which fits 16 bits, so a rotated pixel tells which
    // column and row it was read from.
    std::vector<uint16_t> ball(128 * 128), out(80 * 80);
    for (int i = 0; i < 128 * 128; ++i)
        ball[i] = uint16_t(i);
    horizon_ball_rotate(reinterpret_cast<uint8_t*>(ball.data()), reinterpret_cast<uint8_t*>(out.data()), 0, 0, 0.0f);
    for (int j = 0; j < 80; ++j)
        for (int i = 0; i < 80; ++i) {
            // The image samples the ball every 0.9975 pixel from 24.1. Column 41 gives 64.9975,
            // hence ball column 64, which is why later tests look for the centre at (41, 41).
            const double e = 24.1 + i * 79.8 / 80.0, f = 24.1 + j * 79.8 / 80.0;
            const int col = out[j * 80 + i] % 128, row = out[j * 80 + i] / 128;
            ASSERT_LE(std::abs(col - int(e)), 1) << i << "," << j;
            ASSERT_LE(std::abs(row - int(f)), 1) << i << "," << j;
        }
    EXPECT_EQ(out[0], 24 * 128 + 24);
    EXPECT_EQ(out[79 * 80 + 79], 102 * 128 + 102);

    horizon_ball_rotate(reinterpret_cast<uint8_t*>(ball.data()), reinterpret_cast<uint8_t*>(out.data()), 0, 0, 3.14159265f);
    for (int j = 0; j < 80; j += 13)
        for (int i = 0; i < 80; i += 13) {
            // The half turn runs the same path backwards from 128 - 24.1 = 103.9.
            const double e = 103.9 - i * 79.8 / 80.0, f = 103.9 - j * 79.8 / 80.0;
            const int col = out[j * 80 + i] % 128, row = out[j * 80 + i] / 128;
            EXPECT_LE(std::abs(col - int(e)), 1) << i << "," << j;
            EXPECT_LE(std::abs(row - int(f)), 1) << i << "," << j;
        }
}

// ---- Drawing ----

TEST_F(Horizon, PitchChoosesTheStrip)
{
    start();
    const struct {
        float pitch;
        // First picture row of the 80-row strip. The cases fit 40 + 25 x pitch with the fraction
        // dropped: 0.5 gives 52.5, so 52. A NaN pitch falls back to the middle.
        int strip_row;
    } cases[] = {{0.0f, 40}, {0.5f, 52}, {-1.0f, 15}, {std::numeric_limits<float>::quiet_NaN(), 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pitch);
        clear();
        draw(0.0f, c.pitch);
        // Rotated pixel (41, 41) reads the ball's centre: the strip's row 40, column 40, undarkened.
        EXPECT_EQ(rotated_at(41, 41), coded(c.strip_row + 40, 40));
    }
}

TEST_F(Horizon, RollPiSwapsSkyAndGround)
{
    // Sky above picture row 80, ground from it (the middle of the strip at pitch 0).
    std::vector<uint16_t> p(size_t(ROWS) * 80);
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < 80; ++c)
            p[size_t(r) * 80 + c] = r < 80 ? 0xFFFF : 0x8410;
    start(p);
    // Sky and ground are told apart by the red field, which darkening leaves alone. Ground 0x8410
    // less the full 16 steps is 0x8000, so no borrow reaches red.
    auto sky = [](uint16_t v) { return (v >> 11) == 0x1F; };
    auto ground = [](uint16_t v) { return (v >> 11) == 0x10; };
    draw(0.0f, 0.0f);
    EXPECT_TRUE(sky(rotated_at(41, 25)));
    EXPECT_TRUE(ground(rotated_at(41, 57)));
    clear();
    draw(3.14159265f, 0.0f);
    EXPECT_TRUE(ground(rotated_at(41, 25)));
    EXPECT_TRUE(sky(rotated_at(41, 57)));
    // A quarter turn puts the horizon upright: sky on one side, ground on the other.
    clear();
    draw(3.14159265f / 2, 0.0f);
    // This requires the two sides to differ but does not fix which one is sky, so the direction of
    // the roll is not pinned here.
    EXPECT_NE(sky(rotated_at(25, 41)), sky(rotated_at(57, 41)));
}

TEST_F(Horizon, MaskCopiesTheCircleAtThePositionOfTheCockpitKind)
{
    start();
    const struct {
        // Kinds 0 and -1 share the position of kind 3.
        int kind, x, y;
    } cases[] = {{1, 298, 334}, {2, 384, 333}, {3, 555, 361}, {0, 555, 361}, {-1, 555, 361}};
    int circle = 0;
    // Each row adds its pairs and the leading pixel, 2h + 1, for 2047 pixels in all.
    for (int r = 17; r <= 63; ++r)
        circle += 2 * int(std::sqrt(double(26 * 26 - (r - 40) * (r - 40)))) + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        clear();
        // The kind changes without a new start, so the position has to be chosen when the ball is
        // drawn.
        cockpit_kind = c.kind;
        draw(0.3f, 0.2f);
        EXPECT_EQ(horizon_ball_x, c.x);
        EXPECT_EQ(horizon_ball_y, c.y);
        EXPECT_EQ(drawn_count(), circle);
        // The mask's first row (rotated row 17) starts 12 pixels left of column 40.
        EXPECT_NE(at(c.x - 17 + 28, c.y - 17), BACK);
        // The neighbours to the left and above must stay untouched, which pins the circle's corner
        // to the pixel: (309, 317) for kind 1.
        EXPECT_EQ(at(c.x - 17 + 27, c.y - 17), BACK);
        EXPECT_EQ(at(c.x - 17 + 28, c.y - 18), BACK);
    }
}

TEST_F(Horizon, Rgb555PictureIsConvertedAndDarkenedIn555)
{
    display_is_565 = false;
    start();
    draw(0.0f, 0.0f);
    // The centre gets no darkening, so this pixel shows the conversion from the 565 picture by
    // itself.
    EXPECT_EQ(rotated_at(41, 41), pixel_565_to_555(coded(80, 40)));
}

TEST_F(Horizon, AnyAngleAndAFarMaskOffsetStayInsideTheSurface)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Nothing is compared in this test; the proof is the guard check in TearDown, together with
    // draw returning 1 for every angle.
    for (uint16_t offset : {uint16_t(0), uint16_t(140), uint16_t(0xFFFF)}) {
        start(picture_coded(), mask_circle(offset));
        for (int kind : {1, 2, 3})
            for (float a : {nan, inf, -inf, 1e30f, -1e30f, 3.0f, -3.0f, 1.6f, -1.6f}) {
                cockpit_kind = kind;
                draw(a, a);
                draw(-a, a);
            }
        horizon_ball(nullptr, 0, 0, 2);
    }
}

TEST_F(Horizon, MissingOrDamagedFilesRefuseTheBallWhichThenDrawsNothing)
{
    std::vector<uint16_t> no_end(50, 0x0A80);       // 50 words without the end word
    std::vector<uint16_t> too_long = mask_circle();  // more than 50 words
    // The added words are zeros after a valid end word, so length is the one reason left to refuse
    // this mask.
    too_long.resize(60, 0);
    std::vector<uint16_t> too_wide = mask_circle();
    too_wide[5] = uint16_t(40 | (31 << 8));  // 20 + 62 pixels: past column 80
    std::vector<uint16_t> odd = mask_circle();
    // Byte offset 3 would start in the middle of a 16-bit pixel.
    odd[5] = uint16_t(3 | (2 << 8));
    const struct {
        std::vector<uint16_t> picture, mask;
    } cases[] = {
        {picture_coded(158), mask_circle()},  // fewer than 159 rows
        {picture_coded(), no_end},
        {picture_coded(), too_long},
        {picture_coded(), too_wide},
        {picture_coded(), odd},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        pack(c.picture, c.mask);
        EXPECT_EQ(horizon_ball(nullptr, 0, 0, 1), 0);
        EXPECT_STRNE(horizon_ball_refusal(), "");
        clear();
        draw(0.0f, 0.0f);
        EXPECT_EQ(drawn_count(), 0);
    }
    // A missing file.
    pack_open_close(2);
    dir.write("GAMEDATA/PACK0.DAT", "");
    std::string err;
    // This pack is valid and opens, so the refusal must come from the ball not finding its own
    // entries.
    ASSERT_TRUE(pack_build({{"other.dat", {1, 2}}}, dir.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
    ASSERT_EQ(pack_open_close(1), 1);
    EXPECT_EQ(horizon_ball(nullptr, 0, 0, 1), 0);
    EXPECT_STRNE(horizon_ball_refusal(), "");
    draw(0.0f, 0.0f);
    EXPECT_EQ(drawn_count(), 0);

    // Stop after a refusal, or twice, is harmless; a good start after it draws again.
    EXPECT_EQ(horizon_ball(nullptr, 0, 0, 2), 1);
    EXPECT_EQ(horizon_ball(nullptr, 0, 0, 2), 1);
    start();
    // A successful start must also empty the refusal text left by the failed one.
    EXPECT_STREQ(horizon_ball_refusal(), "");
    draw(0.0f, 0.0f);
    EXPECT_GT(drawn_count(), 0);
    horizon_ball(nullptr, 0, 0, 2);
    // The surface still shows the last ball, so it is cleared before checking that a draw after
    // stop leaves it alone.
    clear();
    draw(0.0f, 0.0f);
    EXPECT_EQ(drawn_count(), 0);
}

} // namespace
