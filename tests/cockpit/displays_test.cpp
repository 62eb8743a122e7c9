// Weapon, target and status displays: readout, markers, meters, bars and warnings on a guarded
// 640 x 480 surface.
#include "cockpit/cockpit.h"
#include "cockpit/displays.h"
#include "cockpit/messages.h"
#include "cockpit/nav.h"
#include "shell/fonts.h"
#include "sim/sim_step.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/screen_sounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <utility>
#include <vector>


namespace {

// The drawable area is ringed by 4 guard rows above and below and 16 guard pixels on each side, so
// one memory row is 640 + 32 = 672 pixels. A small overrun therefore lands on a guard value and
// not in a neighbouring row.
constexpr int W = 640, H = 480;
constexpr int GUARD_ROWS = 4, GUARD_PIXELS = 16;
constexpr int ROW_PIXELS = W + 2 * GUARD_PIXELS;
constexpr uint16_t CANARY = 0xA5A5;
// Normal, warning and amber colours as the panels draw them. The 555 values below are the same
// colours with the lowest green bit dropped: 0x8772 is red 16, green 59, blue 18, and 0x43B2 is
// 16, 29, 18.
constexpr uint16_t N565 = 0x8772, W565 = 0xE2C8, A565 = 0xBF28;
constexpr uint16_t N555 = 0x43B2, W555 = 0x7168, A555 = 0x5F88;

// The object slot, vehicle record and class index all differ, so code that uses one in place of
// another reads the wrong entry.
constexpr int VIEW = 5, RECORD = 2, CLASS = 3;
// Must not be 0, because a lost lock reports time 0 and the lock test has to tell the two apart.
// It also leaves room for 512-tick phases to be set below it.
constexpr uint32_t NOW = 1000000;

struct pixel_pos {
    int x, y;
    // Orders by x and then y; std::set needs it, and equal positions collapse into one entry.
    bool operator<(const pixel_pos& o) const { return std::pair(x, y) < std::pair(o.x, o.y); }
};

// Gives the panel code a surface in ordinary memory, a fake clock, a sound log and one healthy
// vehicle. A test changes that state, calls cockpit_weapon_panel or cockpit_status_bars, then
// reads back pixels and sounds. Many tests call SetUp again between cases, since the panels keep
// lock counts and sound times from one call to the next.
class Displays : public ::testing::Test {
protected:
    // Holds the guards and the drawable area together. The fixture owns it, and cockpit_surface
    // points into it for the length of a test.
    std::vector<uint16_t> memory;
    screen_sound_log heard;

    // Keeps only the sounds logged for the cockpit displays. The tests compare whole vectors, so
    // the order and number of sounds count as well as their codes.
    std::vector<uint32_t> sounds() const { return heard.of(sound_screen::cockpit_displays); }

    // Also serves as a mid-test reset, so overrides such as cockpit_mode or display_is_565 must
    // come after it. It does not set clear_rect_count or meter_rows; tests that depend on those
    // set them themselves.
    void SetUp() override
    {
        // Everything gets the guard value first, then the loop blanks just the 640 drawable pixels
        // of each row. From then on 0 means "not drawn" and the guards are still marked.
        memory.assign(size_t(ROW_PIXELS) * (H + 2 * GUARD_ROWS), CANARY);
        for (int y = 0; y < H; ++y)
            std::memset(&at(0, y), 0, W * 2);
        // Must follow the assign above, which may move the storage. The pointer goes to drawable
        // pixel (0, 0), past the guards, while the pitch below counts whole rows in bytes: 672 * 2
        // = 1344.
        cockpit_surface = reinterpret_cast<uint8_t*>(&at(0, 0));
        cockpit_pitch = ROW_PIXELS * 2;
        display_is_565 = true;
        plat_clock_use_fake(true);
        plat_clock_set(NOW);
        heard.clear();
        // Drops the lock count and the times of the last warnings; otherwise a warning played in
        // one case could keep the next case silent for 40 s.
        display_state = {};
        // Leaves no picture buffers, lit lamps or redraw requests; the tests for meters and lamps
        // fill in the entries they need.
        std::memset(panel_images, 0, sizeof panel_images);
        panel_image_count = 0;
        cockpit_mode = 0;

        // Comes before the limits below, which would be lost if the table were reset after them.
        class_table_reset();
        object_class& c = object_class_table[CLASS];
        // Limits are round numbers so that the expected ratios can be worked out by hand. The
        // vehicle starts with energy and armor at these limits, which keeps both warnings quiet
        // until a test lowers them.
        c.max_energy = 100;
        c.max_armor = 200;
        c.max_throttle = 30.0f;
        objects[VIEW] = game_object{};
        objects[VIEW].flags = OF_LIVE;
        objects[VIEW].kind = OK_VEHICLE_RECORD;
        objects[VIEW].record = RECORD;
        objects[VIEW].subtype = CLASS;
        objects[VIEW].target = -1;
        vehicles[RECORD] = vehicle_state{};
        vehicles[RECORD].energy = 100;
        vehicles[RECORD].armor = 200;
        vehicles[RECORD].secondary_slot = 0xFF;  // none selected
        view_object = VIEW;
    }
    void TearDown() override
    {
        plat_clock_use_fake(false);
        display_is_565 = true;
        // The pixel memory goes away with the fixture, so the global pointer must not outlive it.
        cockpit_surface = nullptr;
    }

    uint16_t& at(int x, int y)
    {
        // Coordinates are relative to the drawable area and may be negative to reach the guards: x
        // from -16 to 655, y from -4 to 483. at(0, 0) is element 4 * 672 + 16 = 2704. There is no
        // range check.
        return memory[size_t(y + GUARD_ROWS) * ROW_PIXELS + size_t(x + GUARD_PIXELS)];
    }
    vehicle_state& vehicle() { return vehicles[RECORD]; }
    std::vector<uint16_t> snapshot()
    {
        // Copies the drawable area only, row after row, so pixel (x, y) is element y * 640 + x
        // here and not y * 672 + x as in memory.
        std::vector<uint16_t> s;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                s.push_back(at(x, y));
        return s;
    }
    std::set<pixel_pos> changed_since(const std::vector<uint16_t>& before)
    {
        // Compares final values, so a pixel drawn again in the colour it already had does not
        // count as changed.
        std::set<pixel_pos> out;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (at(x, y) != before[size_t(y) * W + x])
                    out.insert({x, y});
        return out;
    }
    bool canaries_intact()
    {
        // Visits the whole block and skips the drawable area. It notices writes up to 4 rows or 16
        // pixels outside, the depth of the guards.
        for (int y = -GUARD_ROWS; y < H + GUARD_ROWS; ++y)
            for (int x = -GUARD_PIXELS; x < W + GUARD_PIXELS; ++x)
                if ((x < 0 || x >= W || y < 0 || y >= H) && at(x, y) != CANARY)
                    return false;
        return true;
    }
    // The pixels of symbol `ch` of a set drawn with its cell's top-left at (x, y).
    static std::set<pixel_pos> glyph(const font_tables& f, char ch, int x, int y)
    {
        std::set<pixel_pos> out;
        // The shape table starts at GLYPH_FIRST, so ch must be a symbol from there on that the set
        // holds. Each run gives a row, a first column and a length; the nested loop turns runs
        // into single pixels.
        const glyph_shape& s = f.shapes[ch - GLYPH_FIRST];
        for (int i = 0; i < s.count; ++i)
            for (int k = 0; k < s.runs[i].len; ++k)
                out.insert({x + s.runs[i].col + k, y + s.runs[i].row});
        return out;
    }
    bool glyph_in(const font_tables& f, char ch, int x, int y, uint16_t colour)
    {
        std::set<pixel_pos> g = glyph(f, ch, x, y);
        // A symbol without pixels would otherwise match everywhere and make the check pass on a
        // blank surface.
        if (g.empty())
            return false;
        // Only the symbol's own pixels are compared, not the gaps between them. A false result
        // therefore means that at least one pixel is missing or has another colour, not that
        // nothing was drawn.
        for (const pixel_pos& p : g)
            if (at(p.x, p.y) != colour)
                return false;
        return true;
    }
    int count_colour(int x0, int y0, int x1, int y1, uint16_t colour)
    {
        // x1 and y1 are exclusive, so neighbouring areas can be counted without overlap.
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += at(x, y) == colour;
        return n;
    }
};

// Pixel width of font_a text.
int text_width(const char* t)
{
    int w = 0;
    // The advance is halved for each character before summing, so an odd advance loses its half
    // pixel every time. A space, or a character past '~', takes 4 pixels; the two spaces between
    // name and count are thus 8.
    for (; *t; ++t)
        w += (*t > ' ' && *t <= '~') ? int(font_a.advances[*t - GLYPH_FIRST]) / 2 : 4;
    return w;
}

// The weapon row of a projectile code.
int weapon_row_of(uint8_t code)
{
    // Starts at 1 because row 0 names no weapon. The lowest matching row is returned, which
    // callers treat as the first level of the kind, and -1 means no match, hence their checks that
    // the row is above 0.
    for (int r = 1; r < WEAPON_ROWS; ++r)
        if (weapon_class_table[r].projectile_code == code)
            return r;
    return -1;
}

// ---------------------------------------------------------------------------------------------

// The names the hold and the readout show, by the projectile code the kind's rows fire, as drawn
// today; a kind without a name, row 0 and rows past the table show none.
TEST(DisplayParts, WeaponNamesOfTheRows)
{
    // Runs in parallel with the codes below: names[i] belongs to codes[i], so an entry must be
    // added to or removed from both.
    const char* const names[] = {"RF Torpedo",  "HW Torpedo", "LM Flare", "SG Torpedo", "Tracker",  "Blast Torp.",
                                 "Backshot T.", "CD Pod",     "EMP Pod",  "EB Mine",    "ED Cargo", "DW Flare"};
    const uint8_t codes[] = {153, 154, 155, 156, 157, 158, 160, 161, 162, 163, 164, 165};
    for (size_t i = 0; i < std::size(codes); ++i) {
        const int row = weapon_row_of(codes[i]);
        ASSERT_GT(row, 0) << int(codes[i]);
        // The levels of a kind occupy consecutive rows, so the first row plus the level reaches
        // each of them.
        for (int level = 0; level < WEAPON_LEVELS; ++level)
            EXPECT_STREQ(weapon_cockpit_name(row + level), names[i]) << int(codes[i]) << " level " << level;
    }
    for (uint8_t code : {159, 171, 172}) {
        const int row = weapon_row_of(code);
        ASSERT_GT(row, 0) << int(code);
        EXPECT_EQ(weapon_cockpit_name(row), nullptr) << int(code);
    }
    for (int row : {0, WEAPON_ROWS, 255, -1})
        EXPECT_EQ(weapon_cockpit_name(row), nullptr) << row;
}

// A kind that fires another kind's projectile shows its own name, at each of its levels.
TEST(DisplayParts, AKindSharingAProjectileShowsItsOwnName)
{
    // Two copies of one kind and then a different one. The rows of the kinds start at 1, 5 and 9,
    // four to a kind, which makes 13 the first row past the three.
    weapon_kind_row kinds[3] = {weapon_kind_rows[2], weapon_kind_rows[2], weapon_kind_rows[3]};
    kinds[1].cockpit_name = "Twin Torpedo";  // fires kind 0's projectile
    // Guards the premise: with different projectiles, a lookup by projectile code would pass too.
    // With equal ones, such a lookup gives both kinds the same name and fails.
    ASSERT_EQ(kinds[1].projectile_code, kinds[0].projectile_code);
    for (int level = 0; level < WEAPON_LEVELS; ++level) {
        EXPECT_STREQ(weapon_cockpit_name(kinds, 3, 1 + level), weapon_kind_rows[2].cockpit_name);
        EXPECT_STREQ(weapon_cockpit_name(kinds, 3, 5 + level), "Twin Torpedo");
        EXPECT_STREQ(weapon_cockpit_name(kinds, 3, 9 + level), weapon_kind_rows[3].cockpit_name);
    }
    EXPECT_EQ(weapon_cockpit_name(kinds, 3, 13), nullptr);
}

// The bars are 6 less countdown * 6 / reload in whole numbers, held at 0 from below. At 50 of 100
// this is 6 - 3 = 3; at 300 of 100 it would be 6 - 18, so 0.
TEST(DisplayParts, ReadyBars)
{
    struct row {
        uint32_t count, countdown, reload;
        int32_t bars;
    } rows[] = {
        {0, 50, 100, 6},    // empty: all bars
        {3, 0, 100, 6},     // ready
        {3, 1, 100, 6},     // 6 - 6/100 = 6
        {3, 17, 100, 5},    // 6 - 102/100
        {3, 50, 100, 3},
        {3, 100, 100, 0},
        {3, 50, 0, 6},      // no reload time for the kind: no divide
        {3, 300, 100, 0},   // countdown above the reload time: no bar
    };
    for (const row& r : rows)
        EXPECT_EQ(weapon_ready_bars(r.count, r.countdown, r.reload), r.bars)
            << r.count << " " << r.countdown << " " << r.reload;
}

// The result is the empty part of the meter: all rows at zero, none at the maximum. Speed counts
// by magnitude and its result is cut to a whole number: 59 - 29.5 gives 29, and 10 of 30 on 76
// rows gives 50.
TEST(DisplayParts, MeterRows)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct speed_row {
        float speed, max;
        int32_t height, rows;
    } speeds[] = {
        {0.0f, 30.0f, 59, 59},   {15.0f, 30.0f, 59, 29},  {-15.0f, 30.0f, 59, 29}, {30.0f, 30.0f, 59, 0},
        {10.0f, 30.0f, 76, 50},  {45.0f, 30.0f, 59, 0},   {nan, 30.0f, 59, 59},    {10.0f, 0.0f, 59, 0},
    };
    for (const speed_row& r : speeds)
        EXPECT_EQ(speed_meter_rows(r.speed, r.max, r.height), r.rows) << r.speed << " / " << r.max;
    // Here the filled part is cut before it is subtracted, so half of 59 leaves 59 - 29 = 30 rows,
    // one more than the speed meter at half. The INT32_MAX case must not wrap when multiplied by
    // the height.
    struct level_row {
        int32_t value, max, height, rows;
    } levels[] = {
        {100, 100, 59, 0}, {50, 100, 59, 30}, {0, 100, 93, 93}, {17, 100, 108, 90},
        {250, 100, 59, 0}, {-5, 100, 59, 59}, {INT32_MAX, 3, 59, 0},
    };
    for (const level_row& r : levels)
        EXPECT_EQ(level_meter_rows(r.value, r.max, r.height), r.rows) << r.value << " / " << r.max;
}

TEST_F(Displays, WeaponReadoutWithDecorationAndBars)
{
    int row = weapon_row_of(158);
    ASSERT_GT(row, 0);
    // Reload times are kept per kind and not per row, so the row is converted first. With
    // countdown 50 this gives the three bars checked below.
    object_class_table[CLASS].reload_ticks[weapon_kind(row)] = 100;
    vehicle().secondary_slot = 3;
    vehicle().slots[3] = weapon_slot{12, 50, uint8_t(row), 0};
    cockpit_weapon_panel();

    const int y = 273;
    // The count starts after the name and two spaces. x2 is the pixel just past the count, and the
    // line, the arrow point and the bars are placed relative to these two.
    const int x1 = 154 + text_width("Blast Torp.  ");
    const int x2 = x1 + text_width("12");
    EXPECT_TRUE(glyph_in(font_a, 'B', 154, y, N565));
    EXPECT_TRUE(glyph_in(font_a, '1', x1, y, N565));
    // The line below the count runs from x1 - 1 to x2 - 1 inclusive. The two checks after the loop
    // pin its ends, and the ones after those follow the outline upwards at both sides.
    for (int x = x1 - 1; x <= x2 - 1; ++x)
        EXPECT_EQ(at(x, y + 9), N565) << x;
    EXPECT_EQ(at(x1 - 2, y + 9), 0);
    EXPECT_EQ(at(x2, y + 9), 0);
    EXPECT_EQ(at(x1 - 1, y + 8), N565);
    EXPECT_EQ(at(x2, y + 8), N565);
    EXPECT_EQ(at(x2 + 1, y + 7), N565);
    EXPECT_EQ(at(x2 + 2, y + 6), N565);
    EXPECT_EQ(at(x2 + 1, y + 5), N565);
    // 6 - 300 / 100 = 3 bars at X2 + 4, + 6, + 8.
    for (int b = 0; b < 3; ++b)
        for (int r = 1; r <= 7; ++r)
            EXPECT_EQ(at(x2 + 4 + 2 * b, y + r), N565) << b << " " << r;
    // The fourth bar would stand at x2 + 10, and the check after this one shows that a bar stops
    // at row 7.
    EXPECT_EQ(at(x2 + 10, y + 4), 0);
    EXPECT_EQ(at(x2 + 4, y + 8), 0);
    EXPECT_TRUE(sounds().empty());  // 12 rounds: no low-count sound
}

TEST_F(Displays, EmptyWeaponWarnsAndLowCountSoundsEveryFortySeconds)
{
    int row = weapon_row_of(153);
    ASSERT_GT(row, 0);
    object_class_table[CLASS].reload_ticks[weapon_kind(row)] = 100;
    vehicle().secondary_slot = 0;
    // The countdown alone would leave 6 - 480 / 100 = 2 bars. With no rounds left the readout
    // shows all six, in the warning colour.
    vehicle().slots[0] = weapon_slot{0, 80, uint8_t(row), 0};
    cockpit_mode = 2;
    cockpit_weapon_panel();

    const int y = 460;
    const int x2 = 209 + text_width("RF Torpedo  0");
    EXPECT_TRUE(glyph_in(font_a, 'R', 209, y, W565));
    for (int b = 0; b < 6; ++b)
        EXPECT_EQ(at(x2 + 4 + 2 * b, y + 3), W565) << b;
    // A seventh bar would stand here, at x2 + 4 + 12.
    EXPECT_EQ(at(x2 + 16, y + 3), 0);
    EXPECT_EQ(sounds(), std::vector<uint32_t>{32});

    vehicle().slots[0].rounds = 4;
    // The calls fall 20000, 40000, 40001, 80001 and 80002 after NOW. An interval of exactly 40000
    // stays silent, and the next one is measured from the last sound played, not from the first.
    for (uint32_t step : {20000u, 20000u, 1u, 40000u, 1u}) {
        plat_clock_advance(step);
        cockpit_weapon_panel();
    }
    // Played at NOW, then at NOW + 40001 and NOW + 80002.
    EXPECT_EQ(sounds(), (std::vector<uint32_t>{32, 32, 32}));
}

TEST_F(Displays, UnlistedOrInvalidWeaponShowsNoReadout)
{
    int unlisted = -1;
    for (int r = 1; r < WEAPON_ROWS && unlisted < 0; ++r)
        if (!weapon_cockpit_name(r))
            unlisted = r;
    ASSERT_GT(unlisted, 0);
    // Each case has one thing wrong: a row without a name, two slot numbers beyond the ten slots,
    // and a row number past the table.
    struct row {
        uint8_t slot, weapon_row;
    } rows[] = {{1, uint8_t(unlisted)}, {0xF0, 1}, {10, 1}, {1, 250}};
    for (const row& r : rows) {
        SetUp();
        vehicle().secondary_slot = r.slot;
        // All slots get the same weapon, so a bad slot number that was masked or clamped into
        // range would find a weapon and show up. Three rounds is fewer than the four that sound
        // the warning above, so silence means something too.
        for (weapon_slot& s : vehicle().slots)
            s = weapon_slot{3, 0, r.weapon_row, 0};
        cockpit_weapon_panel();
        EXPECT_EQ(count_colour(140, 270, 282, 285, N565), 0) << int(r.slot) << " " << int(r.weapon_row);
        EXPECT_TRUE(sounds().empty());
    }
}

// Straight ahead the marker sits at (304, 144) and moves 256 pixels per unit of x / z: 0.5 gives
// 304 + 128 = 432. At 0.65 it reaches 304 + 166 = 470, the edge, and becomes an arrow. The arrows
// sit 166 pixels to the sides and 107 above or below; positive y is up.
TEST_F(Displays, TargetBoxAndEdgeArrows)
{
    struct row {
        float x, y, z;
        char symbol;  // 0: nothing
        int sx, sy;
    } rows[] = {
        {0.0f, 0.0f, 1.0f, '!', 304, 144},       // dead ahead
        {0.0f, 0.0f, -1.0f, 0, 0, 0},            // straight behind
        {0.5f, 0.0f, -1.0f, '%', 470, 144},      // behind, right
        {-0.5f, 0.0f, -1.0f, '$', 138, 144},
        {0.0f, 0.5f, -1.0f, '"', 304, 37},
        {0.0f, -0.5f, -1.0f, '#', 304, 251},
        {1.0f, 0.25f, 1.0f, '%', 470, 118},      // 240 - 107*6400/25600 - 96
        {0.2f, 1.0f, 1.0f, '"', 337, 37},        // 304 - 166*5120/-25600
        {-0.3f, -1.0f, 1.0f, '#', 255, 251},     // -166*7680/25600 + 304
        {0.001f, 0.0f, 0.0f, '$', 138, 144},     // z = 0 taken as 0.000001
        {-0.5f, 0.5f, -1.0f, '$', 138, 37},      // |ix| = |iy|: the left arrow
        {0.5f, 0.0f, 1.0f, '!', 432, 144},       // inside the box
        {0.65f, 0.0f, 1.0f, '%', 470, 144},      // px = 470: outside
    };
    for (const row& r : rows) {
        SetUp();
        // This first frame holds everything the panel draws anyway. The second starts from the
        // same reset state and clock, so the difference can only come from the target.
        cockpit_weapon_panel();  // no target
        std::vector<uint16_t> base = snapshot();
        SetUp();
        objects[VIEW].target = 7;
        vehicle().target_delta[0] = r.x;
        vehicle().target_delta[1] = r.y;
        vehicle().target_delta[2] = r.z;
        cockpit_weapon_panel();
        std::set<pixel_pos> diff = changed_since(base);
        std::set<pixel_pos> expected;
        if (r.symbol)
            expected = glyph(hud_symbol_set2, r.symbol, r.sx, r.sy);
        SCOPED_TRACE(::testing::Message() << r.x << ", " << r.y << ", " << r.z);
        // This loop finds pixels outside the expected symbol; the check after it finds missing
        // ones. Both are needed, since symbol pixels that match the first frame do not appear in
        // the difference.
        for (const pixel_pos& p : diff)
            EXPECT_TRUE(expected.count(p)) << "stray pixel " << p.x << "," << p.y;
        if (r.symbol)
            EXPECT_TRUE(glyph_in(hud_symbol_set2, r.symbol, r.sx, r.sy, N565));
        else
            EXPECT_TRUE(diff.empty());
        EXPECT_TRUE(sounds().empty());
    }
}

TEST_F(Displays, ModeTwoDrawsNoTargetMarker)
{
    cockpit_mode = 2;
    cockpit_weapon_panel();
    // Frames are drawn over one another here without a reset, first with the target ahead and then
    // behind to the right. In mode 0 these would give the box and the right arrow.
    std::vector<uint16_t> base = snapshot();
    objects[VIEW].target = 7;
    vehicle().target_delta[2] = 1.0f;
    cockpit_weapon_panel();
    vehicle().target_delta[2] = -1.0f;
    vehicle().target_delta[0] = 0.5f;
    cockpit_weapon_panel();
    EXPECT_TRUE(changed_since(base).empty());
}

TEST_F(Displays, LockMarkerAndTheSixthLockSound)
{
    // What the panel draws there without a target (the compass, gauge and ticker).
    cockpit_weapon_panel();
    // The compass and other parts use the warning colour as well, so the marker can only be judged
    // against this count and not against zero.
    const int without_target = count_colour(0, 80, 480, 270, W565);
    const int without_target_top = count_colour(0, 0, W, 300, W565);
    SetUp();
    objects[VIEW].target = 7;
    // 304 + 2.0 * 256 is 816, beyond the 640-pixel surface.
    vehicle().target_delta[0] = 2.0f;  // the marker is not tested against the box
    vehicle().target_delta[2] = 1.0f;
    vehicle().lock = 0x01;
    cockpit_weapon_panel();
    EXPECT_EQ(count_colour(0, 80, 480, 270, W565), without_target);  // off the surface: clipped away
    EXPECT_EQ(sounds(), std::vector<uint32_t>{7});
    EXPECT_EQ(target_lock_time(), NOW);

    SetUp();
    objects[VIEW].target = 7;
    vehicle().target_delta[0] = 0.25f;
    vehicle().target_delta[2] = 1.0f;
    vehicle().lock = 0x01;
    // Presets the panel's memory as if the first lock had already sounded and were still held. The
    // frame below must then be silent, and the next new lock counts as the second.
    display_state.lock_counter = 1;
    display_state.lock_sound = 1;  // the lock of the first frame, held
    cockpit_weapon_panel();
    // 304 + 0.25 * 256 = 368: the lock marker stands where the box would be, and replaces it.
    EXPECT_TRUE(glyph_in(hud_symbol_set2, '\'', 368, 144, W565));
    EXPECT_FALSE(glyph_in(hud_symbol_set2, '!', 368, 144, N565));

    // Held lock: no further sound; lost lock: the time is 0; then seven more locks.
    EXPECT_TRUE(sounds().empty());
    // Each pass drops the lock for one frame and regains it 10 ticks later, since a sound needs a
    // change from unlocked to locked. The lock time follows the clock at the moment of regaining.
    for (int i = 0; i < 7; ++i) {
        vehicle().lock = 0;
        cockpit_weapon_panel();
        EXPECT_EQ(target_lock_time(), 0u);
        plat_clock_advance(10);
        vehicle().lock = 0x01;
        cockpit_weapon_panel();
        EXPECT_EQ(target_lock_time(), NOW + 10 * uint32_t(i + 1));
    }
    // Locks 2-5 beep, the sixth is "Target lock", then the count starts again.
    EXPECT_EQ(sounds(), (std::vector<uint32_t>{7, 7, 7, 7, 28, 7, 7}));

    // Mode 2 plays the sounds but draws no marker.
    SetUp();
    cockpit_mode = 2;
    vehicle().target_delta[2] = 1.0f;
    vehicle().lock = 0x01;
    cockpit_weapon_panel();
    EXPECT_EQ(sounds(), std::vector<uint32_t>{7});
    cockpit_mode = 0;  // the baseline above was drawn in mode 0
    EXPECT_LE(count_colour(0, 0, W, 300, W565), without_target_top + 0) << "no marker in mode 2";
}

TEST_F(Displays, CrosshairAndViewCornersIn565And555)
{
    for (bool is565 : {true, false}) {
        SetUp();
        // Has to follow SetUp, which switches back to 565.
        display_is_565 = is565;
        uint16_t n = is565 ? N565 : N555;
        cockpit_weapon_panel();
        // Each corner is a dotted angle, with dots 4 pixels apart along both arms and a shared dot
        // at the corner itself.
        for (int x : {154, 158, 162, 478, 482, 486}) {
            EXPECT_EQ(at(x, 53), n) << x;
            EXPECT_EQ(at(x, 267), n) << x;
        }
        for (int y : {57, 61, 259, 263}) {
            EXPECT_EQ(at(154, y), n) << y;
            EXPECT_EQ(at(486, y), n) << y;
            // Shows that the vertical arms are one dot wide; the check at x = 156 below shows the
            // gap between dots of the horizontal ones.
            EXPECT_EQ(at(158, y), 0) << y;
        }
        EXPECT_EQ(at(156, 53), 0);
        EXPECT_TRUE(glyph_in(hud_symbol_set1, '!', 293, 149, n));
        EXPECT_TRUE(glyph_in(hud_symbol_set1, '*', 483, 274, n));
    }
    // No crosshair or corners without panels.
    SetUp();
    cockpit_mode = 2;
    cockpit_weapon_panel();
    EXPECT_EQ(at(154, 53), 0);
    EXPECT_FALSE(glyph_in(hud_symbol_set1, '!', 293, 149, N565));
    // This symbol is drawn in both modes; without panels it moves from (483, 274) to (620, 461).
    EXPECT_TRUE(glyph_in(hud_symbol_set1, '*', 620, 461, N565));
}

// A warning starts when maximum / value, in whole numbers, reaches 6: 100 / 17 is 5 and quiet, 100
// / 16 is 6. Zero is handled separately, so nothing is divided by it.
TEST_F(Displays, EnergyAndArmorWarnings)
{
    struct row {
        int32_t energy, armor;
        bool energy_text, armor_text;
        std::vector<uint32_t> sounds;
    } rows[] = {
        {17, 200, false, false, {}},    // 100 / 17 = 5
        {16, 200, true, false, {27}},   // 100 / 16 = 6
        {0, 200, false, false, {26}},   // depleted: sound only
        {100, 33, false, true, {25}},   // 200 / 33 = 6
        {100, 40, false, false, {}},    // 200 / 40 = 5
        {100, 0, false, false, {}},     // armor 0: nothing
        {-3, -1, false, false, {}},
        {10, 20, true, true, {27, 25}},
    };
    for (int mode : {0, 2}) {
        for (const row& r : rows) {
            SetUp();
            cockpit_mode = mode;
            vehicle().energy = r.energy;
            vehicle().armor = r.armor;
            cockpit_status_bars();
            // The texts move down by 116 but the symbol by 117, from 196 to 313, so the symbol's
            // row is written out below and not derived from dy.
            int dy = mode == 2 ? 116 : 0;
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " energy " << r.energy << " armor " << r.armor);
            // The first letter at its fixed place stands for the whole text; energy and armor have
            // their own columns, so both can show at once.
            EXPECT_EQ(glyph_in(font_a, 'e', 286, 212 + dy, W565), r.energy_text);
            EXPECT_EQ(glyph_in(font_a, 'a', 328, 212 + dy, W565), r.armor_text);
            // One symbol serves both warnings and is shown if either text is.
            EXPECT_EQ(glyph_in(hud_symbol_set1, '"', 294, mode == 2 ? 313 : 196, W565),
                      r.energy_text || r.armor_text);
            EXPECT_EQ(sounds(), r.sounds);
        }
    }
    // The sounds repeat only after more than 40 s.
    SetUp();
    vehicle().energy = 10;
    vehicle().armor = 20;
    // Calls at 0, 40000 and 40001 after NOW: the first and last play both sounds, the middle one
    // is not yet past the limit.
    for (uint32_t step : {0u, 40000u, 1u})
        plat_clock_advance(step), cockpit_status_bars();
    EXPECT_EQ(sounds(), (std::vector<uint32_t>{27, 25, 27, 25}));
    // No armor warning for a class without armor.
    SetUp();
    object_class_table[CLASS].max_armor = 0;
    vehicle().armor = 1;
    cockpit_status_bars();
    EXPECT_TRUE(sounds().empty());
}

TEST_F(Displays, ThreatSoundsAndBlink)
{
    // Mode 0: five beeps, then the spoken warning on the sixth rising edge.
    vehicle().locked_on_count = 1;
    // Every pass is one rising edge: two frames with a lock-on, then one without. The next pass
    // starts with a count of 2, so any count above 0 has to act like 1.
    for (int i = 0; i < 7; ++i) {
        cockpit_status_bars();
        cockpit_status_bars();  // held: no sound
        EXPECT_TRUE(glyph_in(hud_symbol_set1, '#', 298, 229, W565));
        vehicle().locked_on_count = 0;
        cockpit_status_bars();
        vehicle().locked_on_count = 2;
    }
    EXPECT_EQ(sounds(), (std::vector<uint32_t>{6, 6, 6, 6, 6, 31, 6}));

    // Mode 2: always the spoken warning, symbol lower.
    SetUp();
    cockpit_mode = 2;
    vehicle().locked_on_count = 1;
    cockpit_status_bars();
    vehicle().locked_on_count = 0;
    cockpit_status_bars();
    vehicle().locked_on_count = 1;
    cockpit_status_bars();
    EXPECT_EQ(sounds(), (std::vector<uint32_t>{31, 31}));
    EXPECT_TRUE(glyph_in(hud_symbol_set1, '#', 298, 346, W565));

    // The blink flag decides alone: shown while tick % 512 > 256.
    struct row {
        uint8_t lock_on;
        uint32_t tick_mod;
        bool shown;
    } rows[] = {{0, 257, true}, {0, 256, false}, {1, 100, false}, {1, 511, true}};
    for (const row& r : rows) {
        SetUp();
        // Rounds the clock down to a multiple of 512 and adds the wanted phase: 999936 + 257 =
        // 1000193. NOW itself has phase 64, in the dark half.
        plat_clock_set(NOW / 512 * 512 + r.tick_mod);
        // Homing makes the symbol blink even with a lock-on; the case with lock 1 at phase 100
        // would be lit if the steady display won.
        vehicle().homing_count = 1;
        vehicle().locked_on_count = r.lock_on;
        cockpit_status_bars();
        EXPECT_EQ(glyph_in(hud_symbol_set1, '#', 298, 229, W565), r.shown) << r.tick_mod;
    }
}

// Each bar has 12 segments, 4 rows apart from row 411, filled from the bottom. The first lit one
// is 12 - 12 * value / maximum, so armor at 100 of 200 begins at segment 6.
TEST_F(Displays, SegmentBarColoursIn565And555)
{
    struct palette {
        bool is565;
        uint16_t normal, amber, warning;
    } palettes[] = {{true, N565, A565, W565}, {false, N555, A555, W555}};
    for (const palette& p : palettes) {
        SetUp();
        display_is_565 = p.is565;
        cockpit_mode = 2;
        vehicle().energy = 100;   // full: 12 segments
        vehicle().armor = 100;    // half of 200: segments 6-11
        vehicle().speed = 30.0f;  // full forward
        cockpit_status_bars();
        for (int k = 0; k < 12; ++k) {
            int row = 411 + 4 * k;
            // Levels are normal for segments 0-4, amber for 5-8 and warning for 9-11, so a low
            // level shows only the warning part.
            uint16_t level = row < 431 ? p.normal : (row < 447 ? p.amber : p.warning);
            // Speed runs the other way: warning for segments 0-2, amber for 3-6 and normal for
            // 7-11, so only high speed reaches the warning part.
            uint16_t forward = row < 423 ? p.warning : (row < 439 ? p.amber : p.normal);
            SCOPED_TRACE(row);
            EXPECT_TRUE(glyph_in(hud_symbol_set3, '"', 66, row, level));
            EXPECT_EQ(glyph_in(hud_symbol_set3, '"', 106, row, level), k >= 6);
            EXPECT_TRUE(glyph_in(hud_symbol_set3, '"', 86, row, forward));
        }
        // Scale pixels.
        for (int x : {82, 102, 122}) {
            EXPECT_EQ(at(x, 411), p.normal);
            EXPECT_EQ(at(x + 1, 457), p.normal);
            EXPECT_EQ(at(x, 433), p.normal);
            // The middle mark is one pixel wide, while the marks at the two ends are at least two.
            EXPECT_NE(at(x + 1, 433), p.normal);
        }
    }
    // Reverse speed (10 of 30: segments 8-11) in the reverse colours; energy above max draws none.
    SetUp();
    cockpit_mode = 2;
    vehicle().energy = 150;  // 12 - 1800 / 100 < 0
    // 12 * 10.5 / 30 is 4.2, so four whole segments light from the bottom, 8 to 11.
    vehicle().speed = -10.5f;
    cockpit_status_bars();
    for (int k = 0; k < 12; ++k) {
        int row = 411 + 4 * k;
        EXPECT_FALSE(glyph_in(hud_symbol_set3, '"', 66, row, N565)) << row;
        EXPECT_FALSE(glyph_in(hud_symbol_set3, '"', 66, row, A565)) << row;
        EXPECT_FALSE(glyph_in(hud_symbol_set3, '"', 66, row, W565)) << row;
        EXPECT_EQ(glyph_in(hud_symbol_set3, '"', 86, row, 0x07BF), k >= 8) << row;
    }
}

TEST_F(Displays, LampBoxesAndLabelsWithoutPanels)
{
    cockpit_mode = 2;
    panel_images[12].lit = 1;  // sonar
    panel_images[18].lit = 1;  // docking
    cockpit_status_bars();
    // Six boxes, 10 rows apart. A lit lamp adds a fill 2 pixels in and 2 down from its box, so
    // picture 12 fills the first at row 413 and picture 18 the fifth at 453.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(glyph_in(hud_symbol_set3, '#', 185, 411 + 10 * i, N565)) << i;
    EXPECT_TRUE(glyph_in(hud_symbol_set3, '$', 187, 413, N565));
    EXPECT_TRUE(glyph_in(hud_symbol_set3, '$', 187, 453, W565));
    // The four remaining boxes must have no fill in either lamp colour.
    for (int y : {423, 433, 443, 463}) {
        EXPECT_FALSE(glyph_in(hud_symbol_set3, '$', 187, y, N565)) << y;
        EXPECT_FALSE(glyph_in(hud_symbol_set3, '$', 187, y, W565)) << y;
    }
    // One letter of a label can differ in colour from the rest: here the first, in the third label
    // the one after "Auto". The offset is the width of the letters before it.
    EXPECT_TRUE(glyph_in(font_a, 'S', 133, 410, W565));
    EXPECT_TRUE(glyph_in(font_a, 'o', 133 + text_width("S"), 410, N565));
    EXPECT_TRUE(glyph_in(font_a, 'A', 133, 430, N565));
    EXPECT_TRUE(glyph_in(font_a, 'r', 133 + text_width("Auto"), 430, W565));
    EXPECT_TRUE(glyph_in(font_a, 'D', 133, 450, N565));
    EXPECT_TRUE(glyph_in(font_a, 'E', 12, 439, N565));
    EXPECT_TRUE(glyph_in(hud_symbol_set3, '!', 46, 445, N565));
}

TEST_F(Displays, ClearRectanglesQueuedPerMode)
{
    struct row {
        int mode;
        // Each rectangle is left, top, right, bottom, matching the order in which the queue is
        // read back below.
        std::vector<std::vector<int32_t>> rects;
    } rows[] = {
        {0, {{286, 196, 356, 222}, {154, 274, 482, 283}, {140, 40, 500, 281}}},
        {2, {{66, 411, 122, 458}, {186, 413, 196, 466}, {286, 312, 356, 338}, {208, 460, 622, 470}}},
    };
    for (const row& r : rows) {
        SetUp();
        cockpit_mode = r.mode;
        // Both panels add to a queue that SetUp leaves alone, so entries of the previous mode
        // would otherwise be found again.
        clear_rect_count = 0;
        cockpit_status_bars();
        cockpit_weapon_panel();
        // A set makes the order and repeats of queued rectangles irrelevant; extra rectangles are
        // allowed too, except the other mode's one checked at the end.
        std::set<std::vector<int32_t>> queued;
        for (int i = 0; i < clear_rect_count; ++i)
            queued.insert({clear_rects[i].left, clear_rects[i].top, clear_rects[i].right, clear_rects[i].bottom});
        for (const std::vector<int32_t>& rect : r.rects)
            EXPECT_TRUE(queued.count(rect)) << "mode " << r.mode << ": " << rect[0] << "," << rect[1];
        // The panel-less rectangles are not queued with panels, and the view rectangle not without.
        std::vector<int32_t> other = r.mode == 0 ? std::vector<int32_t>{66, 411, 122, 458}
                                                 : std::vector<int32_t>{140, 40, 500, 281};
        EXPECT_FALSE(queued.count(other));
    }
    clear_rect_count = 0;
}

// A span-coded picture: `rows` rows of one run of two pixels of `colour` at (x, top).
std::vector<uint32_t> meter_picture(int x, int top, int rows, uint16_t colour)
{
    // The first word holds the top row in its low half and x in its high half: (100, 300) gives
    // 0x0064012C. Two words follow per row, so 10 rows take 21 words or 84 bytes.
    std::vector<uint32_t> w{uint32_t(top) | uint32_t(x) << 16};
    for (int r = 0; r < rows; ++r) {
        // Every row's control word carries 0x8000, and the last row's adds 0x4000. With rows = 0
        // no word would carry the latter.
        w.push_back(0x00010000u | 0x8000u | (r == rows - 1 ? 0x4000u : 0u));
        w.push_back(uint32_t(colour) | uint32_t(colour) << 16);
    }
    return w;
}

TEST_F(Displays, FullCockpitMetersSplitAtTheirRows)
{
    constexpr uint16_t FULL = 0x1111, BACK = 0x2222;
    constexpr int ROWS = 10;
    std::vector<uint32_t> pictures[10];
    // Pictures go in pairs, even for full and odd for back: 2-3 at x = 100, 4-5 at 200, 6-7 at
    // 300. Pair 8-9 shares x = 100 with the first pair, as it is the speed meter's reverse
    // picture.
    const int meter_x[10] = {0, 0, 100, 100, 200, 200, 300, 300, 100, 100};
    for (int k = 2; k <= 9; ++k) {
        pictures[k] = meter_picture(meter_x[k], 300, ROWS, k % 2 ? BACK : FULL);
        panel_images[k].buffer = reinterpret_cast<uint8_t*>(pictures[k].data());
        panel_images[k].size = uint32_t(pictures[k].size() * 4);
    }
    panel_image_count = 32;
    meter_rows[0] = meter_rows[1] = meter_rows[2] = ROWS;

    // Counts back-coloured rows from the top and demands full colour in the rest. A blank row or a
    // mixed order gives -1, which matches no expected value, so gaps between the two parts are
    // caught.
    auto back_rows = [&](int x) {
        int n = 0;
        while (n < ROWS && at(x, 300 + n) == BACK)
            ++n;
        for (int r = n; r < ROWS; ++r)
            if (at(x, 300 + r) != FULL)
                return -1;
        return n;
    };
    struct row {
        float speed;
        int32_t armor, energy;
        int speed_rows, damage_rows, energy_rows;
    } rows[] = {
        {15.0f, 100, 17, 5, 5, 9},   // 10 - 15*10/30; 10 - 1000/200; 10 - 170/100
        {-30.0f, 200, 100, 0, 0, 0}, // full reverse picture
        {45.0f, 0, 0, 0, 10, 10},    // over-speed fills the meter
    };
    for (const row& r : rows) {
        // Wipes the meters by hand, because SetUp would also clear the pictures. Without this,
        // rows left from the previous case could pass for newly drawn ones.
        for (int y = 300; y < 300 + ROWS; ++y)
            for (int x = 0; x < 400; ++x)
                at(x, y) = 0;
        vehicle().speed = r.speed;
        vehicle().armor = r.armor;
        vehicle().energy = r.energy;
        cockpit_status_bars();
        SCOPED_TRACE(r.speed);
        EXPECT_EQ(back_rows(100), r.speed_rows);
        EXPECT_EQ(back_rows(200), r.damage_rows);
        EXPECT_EQ(back_rows(300), r.energy_rows);
    }
}

TEST_F(Displays, LampLoopDrawsPendingPicturesOnce)
{
    std::vector<uint32_t> pictures[43];
    for (int k = 10; k < 43; ++k) {
        // Each picture gets its own colour and place, 4 pixels apart and 2 wide, so one pixel
        // identifies it: number 12 is 0x10C at x = 58.
        pictures[k] = meter_picture(10 + 4 * k, 20, 1, uint16_t(0x100 + k));
        panel_images[k].buffer = reinterpret_cast<uint8_t*>(pictures[k].data());
        panel_images[k].size = uint32_t(pictures[k].size() * 4);
    }
    panel_image_count = 43;  // EF: the loop ends at 41, 42 is the second panel
    // A request of 2 stands for two draws. One call draws the picture and leaves 1, while the
    // request at 42, beyond the loop, must stay as it is.
    panel_images[12].redraw = 2;
    panel_images[41].redraw = 1;
    panel_images[42].redraw = 1;
    cockpit_status_bars();
    EXPECT_EQ(at(10 + 4 * 12, 20), 0x100 + 12);
    EXPECT_EQ(at(10 + 4 * 41, 20), 0x100 + 41);
    EXPECT_EQ(at(10 + 4 * 42, 20), 0);
    // Picture 13 has a buffer but no request, so having a picture is not enough to be drawn.
    EXPECT_EQ(at(10 + 4 * 13, 20), 0);
    EXPECT_EQ(panel_images[12].redraw, 1);
    EXPECT_EQ(panel_images[41].redraw, 0);
    EXPECT_EQ(panel_images[42].redraw, 1);
}

TEST_F(Displays, DamagedStateStaysInsideTheSurface)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The values mix NaN, infinities, extreme integers and zero or negative maxima, to stress
    // conversions to whole numbers, divisions and off-surface positions.
    struct row {
        float x, y, z, speed, max_speed;
        int32_t energy, armor, max_energy, max_armor;
        uint8_t lock;
    } rows[] = {
        {nan, nan, nan, nan, nan, INT32_MIN, INT32_MIN, -1, -1, 0},
        {1e30f, -1e30f, 1e-30f, inf, 1e-30f, -1, INT32_MAX, INT32_MIN, 1, 0},
        {-inf, inf, 0.0f, -inf, inf, 5, 5, INT32_MAX, INT32_MAX, 0},
        {1e30f, 1e30f, 1.0f, 1e20f, 3.0f, 1, 1, 100, 100, 1},
        {-1e30f, -1e30f, -1.0f, -1e20f, 3.0f, 0, 0, 0, 0, 1},
    };
    for (int mode : {0, 2}) {
        for (const row& r : rows) {
            SetUp();
            cockpit_mode = mode;
            objects[VIEW].target = 7;
            vehicle().target_delta[0] = r.x;
            vehicle().target_delta[1] = r.y;
            vehicle().target_delta[2] = r.z;
            vehicle().speed = r.speed;
            vehicle().energy = r.energy;
            vehicle().armor = r.armor;
            vehicle().lock = r.lock;
            // Not one of the ten slots, so no weapon may be looked up; the slots are filled with
            // invalid values as well in case one is read.
            vehicle().secondary_slot = 0x80;
            vehicle().locked_on_count = 255;
            vehicle().homing_count = 255;
            for (weapon_slot& s : vehicle().slots)
                s = weapon_slot{-1, -1, 255, 255};
            object_class_table[CLASS].max_throttle = r.max_speed;
            object_class_table[CLASS].max_energy = r.max_energy;
            object_class_table[CLASS].max_armor = r.max_armor;
            // Negative lamp states on entries whose buffers are null after SetUp, together with a
            // picture count of 46.
            for (int k = 0; k < PANEL_IMAGE_MAX; ++k)
                panel_images[k].lit = panel_images[k].redraw = -7;
            panel_image_count = 46;
            cockpit_status_bars();
            cockpit_weapon_panel();
            EXPECT_TRUE(canaries_intact()) << "mode " << mode << " row " << (&r - rows);
        }
    }
    // A weapon slot with every listed row and the widest count: the readout stays on the surface.
    for (int row = 1; row < WEAPON_ROWS; ++row) {
        if (!weapon_cockpit_name(row))
            continue;
        SetUp();
        cockpit_mode = 2;
        // The last valid slot, which checks the upper end of the slot range along with the text
        // width.
        vehicle().secondary_slot = 9;
        vehicle().slots[9] = weapon_slot{-1, -1, uint8_t(row), 0};
        cockpit_weapon_panel();
        EXPECT_TRUE(canaries_intact()) << row;
    }
    // No surface, or no watched vehicle: nothing drawn, nothing read out of range.
    cockpit_surface = nullptr;
    cockpit_weapon_panel();
    cockpit_status_bars();
    // Restores the surface and the vehicle after the null-surface calls, so that the next calls
    // fail only on the object index.
    SetUp();
    // The first index past the object table; -1 below covers the other end, this time in mode 2.
    view_object = OBJECT_CAPACITY;
    cockpit_weapon_panel();
    cockpit_status_bars();
    view_object = -1;
    cockpit_mode = 2;
    cockpit_weapon_panel();
    cockpit_status_bars();
    EXPECT_TRUE(canaries_intact());
}

}  // namespace
