// Navigation instruments: the compass tape and its labels, the mission markers on and off the tape,
// the target's name, the depth gauge's zones, warnings and sounds, the floor column and scale, the
// marker distance and countdown, the attitude display without panels and the line drawer. Every
// draw stays inside the 640 x 480 surface, whatever the vehicle's state.
#include "cockpit/cockpit.h"
#include "cockpit/nav.h"
#include "shell/fonts.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr int W = 640, H = 480;
constexpr int PITCH_PX = 656;  // wider than a row: the columns past 640 are guard pixels
constexpr int GUARD_ROWS = 4;
constexpr uint16_t BACK = 0x0000, CANARY = 0x5A5A;
constexpr float PI_F = 3.14159265f;

std::vector<uint32_t> sounds;
void record_sound(uint32_t id) { sounds.push_back(id); }

uint16_t px(uint32_t pair) { return display_is_565 ? uint16_t(pair) : pixel_565_to_555(uint16_t(pair)); }

class Nav : public ::testing::Test {
protected:
    std::vector<uint16_t> memory;
    std::vector<uint16_t> scratch;

    void SetUp() override
    {
        display_is_565 = true;
        plat_clock_use_fake(true);
        plat_clock_set(100000);
        class_table_reset();
        std::memset(objects, 0, sizeof objects);
        std::memset(vehicles, 0, sizeof vehicles);
        std::memset(pilots, 0, sizeof pilots);
        vehicle_count = 1;
        objects[0].kind = OK_VEHICLE_RECORD;
        objects[0].record = 0;
        objects[0].subtype = 1;  // depth bands 29650, 29700, 29950, 30000
        objects[0].target = -1;
        objects[0].y = depth_y(29800);
        vehicles[0].ground = objects[0].y - 5000.0f;
        view_object = player_object = 0;
        game_flags = 0;
        cockpit_kind = 0;
        cockpit_mode = 2;
        mission_markers[0] = {1000000.0f, 0.0f, 0};
        mission_markers[1] = {1000000.0f, 0.0f, 0};
        mission_countdown = 1000000;
        marker_distance = 100000.0f;
        depth_warnings = {};
        clear_rect_count = 0;
        sounds.clear();
        cockpit_calls.sound = record_sound;
        memory.assign(size_t(PITCH_PX) * (H + 2 * GUARD_ROWS), CANARY);
        cockpit_pitch = PITCH_PX * 2;
        cockpit_surface = reinterpret_cast<uint8_t*>(memory.data() + size_t(PITCH_PX) * GUARD_ROWS);
        clear();
    }
    void TearDown() override
    {
        for (size_t i = 0; i < memory.size(); ++i) {
            const size_t row = i / PITCH_PX, col = i % PITCH_PX;
            const bool inside = row >= size_t(GUARD_ROWS) && row < size_t(GUARD_ROWS + H) && col < size_t(W);
            if (!inside) {
                ASSERT_EQ(memory[i], CANARY) << "guard pixel written at row " << int(row) - GUARD_ROWS << " col " << col;
            }
        }
        plat_clock_use_fake(false);
    }

    // An object height whose depth value is d (y x 0.05 lands half-way between whole numbers).
    static float depth_y(uint32_t d) { return float(int32_t(30000 - d)) * 20.0f + 10.0f; }

    void clear()
    {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                set(x, y, BACK);
    }
    uint16_t at(int x, int y) const { return memory[size_t(GUARD_ROWS + y) * PITCH_PX + size_t(x)]; }
    void set(int x, int y, uint16_t c) { memory[size_t(GUARD_ROWS + y) * PITCH_PX + size_t(x)] = c; }

    // The pixels that text in a font would set at (x, y), drawn alone on a blank surface.
    std::vector<std::pair<int, int>> shape(int x, int y, const char* text, const font_tables& font)
    {
        scratch.assign(size_t(W) * H, 0);
        text_surface s{reinterpret_cast<uint8_t*>(scratch.data()), W * 2, W, H};
        text_blit_clip(s, x, y, text, font, 8, 0xFFFFFFFFu, 8, TEXT_NO_LIMIT);
        std::vector<std::pair<int, int>> out;
        for (int yy = 0; yy < H; ++yy)
            for (int xx = 0; xx < W; ++xx)
                if (scratch[size_t(yy) * W + xx])
                    out.emplace_back(xx, yy);
        return out;
    }
    // Every pixel of the text is on the surface in colour.
    bool drawn(int x, int y, const char* text, uint32_t colour, const font_tables& font = font_a)
    {
        auto pixels = shape(x, y, text, font);
        if (pixels.empty())
            return false;
        for (auto [xx, yy] : pixels)
            if (at(xx, yy) != px(colour))
                return false;
        return true;
    }
    bool symbol_drawn(int x, int y, char c, uint32_t colour)
    {
        const char s[2] = {c, 0};
        return drawn(x, y, s, colour, hud_symbol_set1);
    }
    // The set of pixels of exactly this colour.
    std::set<std::pair<int, int>> pixels_of(uint16_t c) const
    {
        std::set<std::pair<int, int>> out;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (at(x, y) == c)
                    out.emplace(x, y);
        return out;
    }
    std::set<std::pair<int, int>> symbol_pixels(int x, int y, char c)
    {
        const char s[2] = {c, 0};
        auto v = shape(x, y, s, hud_symbol_set1);
        return {v.begin(), v.end()};
    }
    // A marker whose bearing from the origin is b degrees.
    static mission_marker marker_at(float b, uint32_t blink = 0)
    {
        const double r = double(b) * 3.14159265358979 / 180.0;
        return {float(1000.0 * std::sin(r)), float(1000.0 * std::cos(r)), blink};
    }
    // Width in pixels of text in font_a.
    static int width_of(const char* text)
    {
        text_surface s{nullptr, 0, 0, 0};
        return int(text_blit_clip(s, 0, 0, text, font_a, 8, 0, 8, TEXT_NO_LIMIT));
    }
    int label_left(int tick_x, const char* label)
    {
        uint32_t bytes = 0;
        for (const char* p = label; *p; ++p)
            bytes += font_a.advances[*p - GLYPH_FIRST];
        return tick_x - int(bytes / 2) / 2 + 1;
    }
};

constexpr int CX = 154, CY = 48, CW = 332;  // the compass of the full cockpit

// ---- Compass ----

TEST_F(Nav, HeadingZeroStartsWithTick35TenPixelsInAndNorthInTheMiddle)
{
    cockpit_compass(CX, CY, CW);
    // Tick 35: a dot at x + 10; tick 39 (three after the W label at 36): a cross at x + 58.
    EXPECT_EQ(at(CX + 10, CY), px(NAV_NORMAL));
    EXPECT_EQ(at(CX + 9, CY), BACK);
    EXPECT_EQ(at(CX + 11, CY), BACK);
    EXPECT_EQ(at(CX + 57, CY), px(NAV_NORMAL));
    EXPECT_EQ(at(CX + 59, CY), px(NAV_NORMAL));
    EXPECT_EQ(at(CX + 58, CY - 1), px(NAV_NORMAL));
    EXPECT_EQ(at(CX + 58, CY + 1), px(NAV_NORMAL));
    EXPECT_EQ(at(CX + 58, CY), BACK);
    EXPECT_TRUE(drawn(label_left(CX + 22, "W"), CY - 4, "W", NAV_NORMAL));
    EXPECT_TRUE(drawn(label_left(CX + 166, "N"), CY - 4, "N", NAV_NORMAL));
    EXPECT_TRUE(symbol_drawn(CX + CW / 2 - 10, CY - 6, '%', NAV_NORMAL));
    ASSERT_GE(clear_rect_count, 1);
    EXPECT_EQ(clear_rects[0].left, CX - 6);
    EXPECT_EQ(clear_rects[0].top, CY - 3);
    EXPECT_EQ(clear_rects[0].right, CX + CW + 8);
    EXPECT_EQ(clear_rects[0].bottom, CY + 12);
}

TEST_F(Nav, TheLabelOfTheHeadingSitsAtTheTapeMiddle)
{
    const struct {
        float yaw;
        const char* label;
    } cases[] = {{0.0f, "N"}, {PI_F / 4, "NE"}, {PI_F / 2, "E"}, {3 * PI_F / 4, "SE"},
                 {PI_F, "S"}, {-3 * PI_F / 4, "SW"}, {-PI_F / 2, "W"}, {-PI_F / 4, "NW"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        clear();
        objects[0].yaw = c.yaw;
        cockpit_compass(CX, CY, CW);
        EXPECT_TRUE(drawn(label_left(CX + CW / 2, c.label), CY - 4, c.label, NAV_NORMAL));
    }
}

TEST_F(Nav, MarkersOnAndOffTheTape)
{
    // Heading 0: the tape spans 27.67 ticks, bearings within 103.75 degrees of the middle.
    const struct {
        float bearing;
        int pos;
    } cases[] = {
        {10.3f, 182},   // on the tape: trunc((48 + 1.3733 - 34.1667) x 12)
        {-21.3f, 131},  // 338.7 degrees: trunc((45.16 - 34.1667) x 12)
        {100.0f, 326},  // near the right end: trunc((61.3333 - 34.1667) x 12)
        {120.0f, CW},   // 0 < bearing - heading < 180: right end
        {180.0f, 0},    // exactly behind: left end
        {200.0f, 0},    // 200 degrees, beyond 180: left end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bearing);
        clear();
        mission_markers[0] = marker_at(c.bearing);
        cockpit_compass(CX, CY, CW);
        EXPECT_EQ(pixels_of(px(NAV_MARKER_1)), symbol_pixels(CX + c.pos - 5, CY + 3, '&'));
        EXPECT_NEAR(marker_distance, 1000.0f, 0.01f);
    }
}

TEST_F(Nav, MarkerOffTheTapeFollowsTheNearerEndAsTheVehicleTurns)
{
    // Heading 270 degrees; a marker at bearing 30 is 120 degrees to the right (d = -240 < -180).
    objects[0].yaw = -PI_F / 2;
    mission_markers[1] = marker_at(30.0f);
    cockpit_compass(CX, CY, CW);
    EXPECT_EQ(pixels_of(px(NAV_MARKER_2)), symbol_pixels(CX + CW - 5, CY + 3, '&'));
    // Heading 90 degrees; a marker at bearing 330 is 120 degrees to the left (d = 240).
    clear();
    objects[0].yaw = PI_F / 2;
    mission_markers[1] = marker_at(-30.0f);
    cockpit_compass(CX, CY, CW);
    EXPECT_EQ(pixels_of(px(NAV_MARKER_2)), symbol_pixels(CX - 5, CY + 3, '&'));
}

TEST_F(Nav, BlinkingMarkerShowsInTheFirstHalfOf512Ticks)
{
    mission_markers[0] = marker_at(10.3f, 1);
    for (uint32_t t : {102400u + 255u, 102400u + 256u}) {
        clear();
        plat_clock_set(t);
        cockpit_compass(CX, CY, CW);
        EXPECT_EQ(pixels_of(px(NAV_MARKER_1)).empty(), t % 512 >= 256) << t;
    }
}

TEST_F(Nav, NetworkSessionsShowNoMarkersNorDistanceNorCountdown)
{
    mission_markers[0] = marker_at(10.3f);
    mission_countdown = 65;
    marker_distance = 500.0f;
    for (uint32_t flags : {0x01u, 0x02u}) {
        clear();
        game_flags = flags;
        cockpit_compass(CX, CY, CW);
        cockpit_depth_gauge(488, 53, 214);
        EXPECT_TRUE(pixels_of(px(NAV_MARKER_1)).empty());
        EXPECT_EQ(marker_distance, 500.0f);
        EXPECT_FALSE(drawn(488 - 70, 60, "1:05", NAV_NORMAL));
        EXPECT_FALSE(drawn(488 - 10 - width_of("500"), 60, "500", NAV_NORMAL));
    }
}

TEST_F(Nav, MarkerAtTheVehiclesOwnPositionIsNotDrawn)
{
    mission_markers[0] = {0.0f, 0.0f, 0};
    cockpit_compass(CX, CY, CW);
    EXPECT_TRUE(pixels_of(px(NAV_MARKER_1)).empty());
    EXPECT_EQ(marker_distance, 0.0f);
}

TEST_F(Nav, TargetNameIsTheClassOrUnderMultiplayerRulesThePlayer)
{
    objects[0].target = 5;
    objects[5].class_code = 1;  // "eco scout rv"
    objects[5].kind = OK_VEHICLE_RECORD;
    objects[5].record = 1;
    vehicle_count = 2;
    vehicles[1].pilot = 3;
    pilots[3].controller_kind = 0;
    pilots[3].slot_or_id = 2;
    std::memcpy(player_name[2], "DIVER", 6);

    cockpit_compass(CX, CY, CW);
    EXPECT_TRUE(drawn(CX + 2, CY + 4, "eco scout rv", NAV_NORMAL));

    clear();
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    cockpit_compass(CX, CY, CW);
    EXPECT_TRUE(drawn(CX + 2, CY + 4, "DIVER", NAV_NORMAL));
    EXPECT_FALSE(drawn(CX + 2, CY + 4, "eco scout rv", NAV_NORMAL));

    // A computer pilot keeps the class name; a slot outside the table too.
    clear();
    pilots[3].controller_kind = 1;
    cockpit_compass(CX, CY, CW);
    EXPECT_TRUE(drawn(CX + 2, CY + 4, "eco scout rv", NAV_NORMAL));
    clear();
    pilots[3].controller_kind = 0;
    pilots[3].slot_or_id = 99;
    cockpit_compass(CX, CY, CW);
    EXPECT_TRUE(drawn(CX + 2, CY + 4, "eco scout rv", NAV_NORMAL));

    // No target: no name.
    clear();
    objects[0].target = -1;
    cockpit_compass(CX, CY, CW);
    EXPECT_FALSE(drawn(CX + 2, CY + 4, "eco scout rv", NAV_NORMAL));
}

// ---- Depth gauge ----

constexpr int GX = 488, GY = 53, GH = 214, HALF = GH / 2;

TEST_F(Nav, DepthZonesShowHighOrLowWithTheZoneSymbol)
{
    const struct {
        uint32_t d;
        int zone;
    } cases[] = {{29649, 0}, {29650, 1}, {29699, 1}, {29700, 2}, {29949, 2}, {29950, 3}, {29999, 3}, {30000, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        clear();
        depth_warnings = {};
        objects[0].y = depth_y(c.d);
        char text[16];
        std::snprintf(text, sizeof text, "%u", c.d);
        cockpit_depth_gauge(GX, GY, GH);
        EXPECT_TRUE(drawn(GX - 39, GY + 20, text, NAV_NORMAL));
        EXPECT_EQ(drawn(GX - 27, GY + 33, "high", NAV_WARNING), c.zone < 2);
        EXPECT_EQ(drawn(GX - 26, GY + 33, "low", NAV_WARNING), c.zone > 2);
        const bool mild = c.zone == 1 || c.zone == 3;
        EXPECT_EQ(symbol_drawn(GX - 39, GY + 33, '+', NAV_NORMAL), mild);
        EXPECT_EQ(symbol_drawn(GX - 39, GY + 33, '+', NAV_WARNING), c.zone != 2 && !mild);
        EXPECT_EQ(symbol_drawn(294, 313, '"', NAV_WARNING), c.zone != 2);
        // The scale's colour: find its first tick in the gauge's column.
        uint16_t tick = BACK;
        for (int r = GY; r < GY + 5 && tick == BACK; ++r)
            tick = at(GX, r);
        EXPECT_EQ(tick, px(c.zone == 2 ? NAV_NORMAL : NAV_WARNING));
    }
}

TEST_F(Nav, WarningBeepsEvery2000MsAndSpeaksAtMostEvery40000Ms)
{
    const struct {
        uint32_t advance;
        uint32_t d;
        std::vector<uint32_t> heard;
    } steps[] = {
        {0, 29600, {29}},      // first excursion above: spoken at once
        {2000, 29600, {}},     // not more than 2000 ms
        {1, 29600, {11}},      // beep
        {2001, 29600, {11}},
        {35998, 29600, {11}},  // 40000 ms after the spoken one: not more
        {1, 29600, {}},
        {2000, 29600, {29}},   // 42001 ms: the spoken warning again
        {1, 29800, {}},        // back in the allowed band: beep timer reset
        {1, 29600, {11}},      // out again: beeps at once, spoken 2 ms ago
        {1, 29960, {30}},      // below: its own timers, spoken at once
        {2001, 29960, {11}},
        {1, 30100, {}},        // zone 4, same "low" timers
        {2000, 30100, {11}},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        plat_clock_advance(s.advance);
        objects[0].y = depth_y(s.d);
        sounds.clear();
        cockpit_depth_gauge(GX, GY, GH);
        EXPECT_EQ(sounds, s.heard);
    }
}

TEST_F(Nav, WarningSymbolOfTheFullCockpit)
{
    cockpit_mode = 0;
    objects[0].y = depth_y(29600);
    cockpit_depth_gauge(GX, GY, GH);
    EXPECT_TRUE(symbol_drawn(294, 196, '"', NAV_WARNING));
    EXPECT_FALSE(symbol_drawn(294, 313, '"', NAV_WARNING));
}

TEST_F(Nav, FloorColumnShrinksAsTheVehicleRises)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float above;
        int first;  // first row of the column (it ends at y + 2 half - 1)
    } cases[] = {
        {0.0f, GY + HALF},
        {1000.0f, GY + HALF + 53},   // 1000 x 107 / 2000
        {2500.0f, GY + HALF + 106},  // limited to 1999
        {-5.0f, GY + HALF + 106},    // below the floor: as unsigned, limited
        {nan, GY + HALF + 106},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.above);
        clear();
        vehicles[0].ground = objects[0].y - c.above;
        cockpit_depth_gauge(GX, GY, GH);
        for (int r = GY + HALF + 2; r < GY + GH + 2; ++r) {
            const bool in = r >= c.first && r < GY + 2 * HALF;
            EXPECT_EQ(at(GX - 3, r) == px(NAV_NORMAL), in) << r;
            EXPECT_EQ(at(GX - 4, r) == px(NAV_NORMAL), in) << r;
        }
    }
    // The level mark at the middle row.
    const int m = GY + HALF;
    for (auto [dx, dy] : {std::pair{-5, 0}, {-3, 0}, {-4, 1}, {-6, -1}, {-2, -1}})
        EXPECT_EQ(at(GX + dx, m + dy), px(NAV_NORMAL));
}

TEST_F(Nav, ScaleTicksEveryFourRowsLongerAtMultiplesOf25)
{
    // d = 29800: the top row reads 29800 - 133 = 29667; the first tick is 29670, 3 rows down.
    cockpit_depth_gauge(GX, GY, GH);
    EXPECT_EQ(at(GX, GY + 2), BACK);
    EXPECT_EQ(at(GX, GY + 3), px(NAV_NORMAL));
    EXPECT_EQ(at(GX + 1, GY + 3), px(NAV_NORMAL));
    EXPECT_EQ(at(GX + 2, GY + 3), BACK);
    EXPECT_EQ(at(GX + 2, GY + 7), px(NAV_NORMAL));  // 29675
    EXPECT_EQ(at(GX, GY + 8), BACK);
    EXPECT_EQ(at(GX + 2, GY + 27), px(NAV_NORMAL));  // 29700
    EXPECT_EQ(at(GX + 1, GY + 211), px(NAV_NORMAL));  // the last tick above y + height
    EXPECT_EQ(at(GX, GY + 215), BACK);
    ASSERT_EQ(clear_rect_count, 2);
    EXPECT_EQ(clear_rects[0].left, GX - 4);
    EXPECT_EQ(clear_rects[0].bottom, GY + GH);
    EXPECT_EQ(clear_rects[1].left, GX - 70);
    EXPECT_EQ(clear_rects[1].top, GY + 8);
    EXPECT_EQ(clear_rects[1].right, GX - 6);
    EXPECT_EQ(clear_rects[1].bottom, GY + 43);
}

TEST_F(Nav, MarkerDistanceRightAlignedWithTheNearSymbolBelow2000)
{
    marker_distance = 1999.9f;
    cockpit_depth_gauge(GX, GY, GH);
    EXPECT_TRUE(drawn(GX - 10 - width_of("1999"), GY + 7, "1999", NAV_NORMAL));
    EXPECT_TRUE(symbol_drawn(GX - 44, GY + 9, '\'', NAV_NORMAL));

    clear();
    marker_distance = 2000.0f;
    cockpit_depth_gauge(GX, GY, GH);
    EXPECT_FALSE(symbol_drawn(GX - 44, GY + 9, '\'', NAV_NORMAL));

    clear();
    marker_distance = 99999.0f;
    cockpit_depth_gauge(GX, GY, GH);
    EXPECT_FALSE(drawn(GX - 10 - width_of("99999"), GY + 7, "99999", NAV_NORMAL));
    clear();
    marker_distance = 99998.5f;
    cockpit_depth_gauge(GX, GY, GH);
    EXPECT_TRUE(drawn(GX - 10 - width_of("99998"), GY + 7, "99998", NAV_NORMAL));
}

TEST_F(Nav, CountdownReadsMinutesAndSeconds)
{
    const struct {
        int32_t seconds;
        const char* text;
        uint32_t colour;
    } cases[] = {{65, "1:05", NAV_NORMAL}, {600, "10:00", NAV_NORMAL}, {60, "1:00", NAV_NORMAL},
                 {59, "0:59", NAV_WARNING}, {0, "0:00", NAV_WARNING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        clear();
        mission_countdown = c.seconds;
        cockpit_depth_gauge(GX, GY, GH);
        EXPECT_TRUE(drawn(GX - 70, GY + 7, c.text, c.colour));
    }
    // None: nothing left of the gauge's symbols.
    for (uint32_t none : {1000000u, 0xFFFFFFFFu}) {
        clear();
        mission_countdown = int32_t(none);
        cockpit_depth_gauge(GX, GY, GH);
        for (int x = GX - 70; x < GX - 48; ++x)
            for (int y = GY + 7; y < GY + 17; ++y)
                EXPECT_EQ(at(x, y), BACK) << x << "," << y;
    }
}

// ---- Attitude without panels and lines ----

std::set<std::pair<int, int>> in_box(const std::set<std::pair<int, int>>& all, int x0, int y0, int x1, int y1)
{
    std::set<std::pair<int, int>> out;
    for (auto p : all)
        if (p.first >= x0 && p.first <= x1 && p.second >= y0 && p.second <= y1)
            out.insert(p);
    return out;
}

TEST_F(Nav, AttitudeLinesAndPitchBar)
{
    using P = std::pair<int, int>;
    // Roll 0: a horizon bar with a gap at 24-28 and a roof up to (26, 415).
    cockpit_attitude();
    std::set<P> lines;
    for (int x = 14; x <= 23; ++x)
        lines.insert({x, 418});
    for (int x = 29; x <= 38; ++x)
        lines.insert({x, 418});
    for (P p : {P{27, 416}, P{28, 417}, P{26, 415}, P{24, 417}, P{25, 416}})
        lines.insert(p);
    for (P p : {P{16, 408}, P{36, 408}, P{16, 427}, P{36, 427}})  // frame pixels in the box
        lines.insert(p);
    EXPECT_EQ(in_box(pixels_of(px(NAV_NORMAL)), 13, 405, 39, 430), lines);
    // Pitch 0: a bar of one row at 417.
    EXPECT_EQ(in_box(pixels_of(px(NAV_NORMAL)), 50, 380, 52, 460), (std::set<P>{{50, 417}, {51, 417}, {52, 417}}));
    for (P p : {P{25, 403}, P{55, 431}, P{11, 418}, P{53, 417}})
        EXPECT_EQ(at(p.first, p.second), px(NAV_NORMAL));
    ASSERT_EQ(clear_rect_count, 1);
    EXPECT_EQ(clear_rects[0].left, 14);
    EXPECT_EQ(clear_rects[0].bottom, 432);

    // Roll a quarter turn: the bar stands upright; pitch 0.5 (4 rows down), -0.5 (4 rows up).
    clear();
    objects[0].roll = PI_F / 2;
    objects[0].pitch = 0.5f;
    cockpit_attitude();
    EXPECT_EQ(at(26, 425), px(NAV_NORMAL));
    EXPECT_EQ(at(26, 418), BACK);
    EXPECT_EQ(at(20, 418), BACK);
    std::set<P> bar{{52, 417}, {52, 421}};
    for (int r = 417; r <= 421; ++r)
        bar.insert({50, r}), bar.insert({51, r});
    EXPECT_EQ(in_box(pixels_of(px(NAV_NORMAL)), 50, 380, 52, 460), bar);
    clear();
    objects[0].pitch = -0.5f;
    cockpit_attitude();
    EXPECT_EQ(at(52, 413), px(NAV_NORMAL));
    EXPECT_EQ(at(51, 413), px(NAV_NORMAL));
    EXPECT_EQ(at(51, 412), BACK);
}

TEST_F(Nav, LinesStepTheMinorAxisOnCarries)
{
    using P = std::pair<int, int>;
    const struct {
        uint32_t x0, y0, x1, y1;
        std::set<P> pixels;
    } cases[] = {
        {100, 100, 104, 102, {{100, 100}, {101, 101}, {102, 101}, {103, 102}, {104, 102}}},
        {104, 102, 100, 100, {{100, 100}, {101, 101}, {102, 101}, {103, 102}, {104, 102}}},
        {100, 104, 104, 102, {{100, 104}, {101, 103}, {102, 103}, {103, 102}, {104, 102}}},
        {100, 100, 102, 104, {{100, 100}, {101, 101}, {101, 102}, {102, 103}, {102, 104}}},
        {100, 100, 103, 97, {{100, 100}, {101, 99}, {102, 98}, {103, 97}}},
        {105, 105, 105, 105, {{105, 105}}},
        {100, 100, 103, 100, {{100, 100}, {101, 100}, {102, 100}, {103, 100}}},
    };
    for (const auto& c : cases) {
        clear();
        line_state = {NAV_WARNING, cockpit_surface, cockpit_pitch, c.x0, c.x1, c.y0, c.y1};
        cockpit_line();
        EXPECT_EQ(pixels_of(px(NAV_WARNING)), c.pixels) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    }
    // Partly or wholly outside the surface: only the pixels inside.
    clear();
    line_state = {NAV_WARNING, cockpit_surface, cockpit_pitch, 636, 660, 476, 500};
    cockpit_line();
    EXPECT_EQ(pixels_of(px(NAV_WARNING)), (std::set<P>{{636, 476}, {637, 477}, {638, 478}, {639, 479}}));
    clear();
    line_state = {NAV_WARNING, cockpit_surface, cockpit_pitch, 0xFFFFFFF0u, 10, 10, 0xFFFFFFF0u};
    cockpit_line();
    EXPECT_TRUE(pixels_of(px(NAV_WARNING)).empty());
}

// ---- RGB555 ----

TEST_F(Nav, Rgb555DisplayGetsConvertedColours)
{
    display_is_565 = false;
    objects[0].y = depth_y(29600);
    mission_markers[1] = marker_at(10.3f);
    cockpit_compass(CX, CY, CW);
    cockpit_depth_gauge(GX, GY, GH);
    cockpit_attitude();
    EXPECT_EQ(at(CX + 10, CY), 0x43B2);
    EXPECT_EQ(at(50, 417), 0x43B2);
    EXPECT_EQ(pixels_of(pixel_565_to_555(0x85DF)), symbol_pixels(CX + 182 - 5, CY + 3, '&'));
    EXPECT_TRUE(drawn(GX - 27, GY + 33, "high", NAV_WARNING));
}

// ---- Damaged states ----

TEST_F(Nav, EveryStateDrawsInsideTheSurface)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f, 1e7f, -7.0f, 0.0f};
    int n = 0;
    for (float v : values) {
        for (int mode : {0, 2}) {
            SCOPED_TRACE(n++);
            game_object& o = objects[0];
            o.x = v, o.y = v, o.z = -v, o.yaw = v, o.pitch = v, o.roll = -v;
            o.subtype = 255;
            o.target = 999;
            vehicles[0].ground = -v;
            mission_markers[0] = {v, v, 1};
            mission_markers[1] = {0.5f, v, 0};
            mission_countdown = -1;
            cockpit_mode = mode;
            clear_rect_count = 0;
            cockpit_attitude();
            cockpit_compass(CX, CY, CW);
            cockpit_depth_gauge(GX, GY, GH);
            cockpit_compass(-100, 470, 700);
            cockpit_depth_gauge(2, 470, 400);
        }
    }
    // No watched object: nothing but the clear rectangles.
    clear();
    view_object = -1;
    cockpit_compass(CX, CY, CW);
    cockpit_depth_gauge(GX, GY, GH);
    cockpit_attitude();
    EXPECT_TRUE(pixels_of(px(NAV_NORMAL)).empty());
}

} // namespace
