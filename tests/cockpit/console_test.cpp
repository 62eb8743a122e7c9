// Console pages: scope range and rings, map zoom and heading keys, contact blips and sonar marks,
// the hold page's change-driven redraw, the camera page's two views, the circle and disc drawers;
// every page stays inside its 128 x 128 area.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "shell/bindings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

namespace {

// Fill colour for untouched pixels: the tests find what was drawn by looking for other values, so
// no page colour may equal it.
constexpr uint16_t SENTINEL = 0x5A5A;
constexpr int PX = 200, PY = 100;  // the page's top-left
constexpr uint16_t RING = 0x0200;
constexpr uint16_t ECO = 0xDEFB, PRO = 0xB0BE, MARK = 0x1A43;

// Each test gets a locked, sentinel-filled 640 x 480 surface, with console 0 at (PX, PY) and
// object 0 as both viewer and player. Tests change the globals, call a page or drawer directly,
// then read back the pixels or inset_last_call.
class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        plat_clock_use_fake(true);
        // The clock moves only when a test advances it; starting at 100000 leaves room to subtract
        // 500 ms in the camera test.
        plat_clock_set(100000);
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        glide_active = false;
        display_is_565 = true;
        for (int n = 0; n < 128; ++n)
            square_table[n] = n * n;
        for (int n = 0; n < 16384; ++n)
            root_table[n] = uint8_t(std::sqrt(double(n)));
        std::memset(fkey_flags, 0, sizeof fkey_flags);
        // Clears the front-end bit that game_flags holds from program start.
        game_flags = 0;
        console_map_zoom = 63.9f;
        console_map_heading_up = 1;
        console_scope_range = 3200;
        auto_camera_target_time = 0;
        console_pages_reset();
        sonar_mark_count = 0;
        sensor_contact_count = 0;
        inset_last_call = inset_call{};
        std::memset(objects, 0, sizeof objects);
        std::memset(vehicles, 0, sizeof vehicles);
        objects[0].x = 1000.0f;
        objects[0].z = 2000.0f;
        objects[0].target = -1;
        view_object = player_object = 0;
        consoles[0] = console_display{CONSOLE_PAGE_SCOPE, 24, PX, PY, 0};
        cockpit_surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
        ASSERT_NE(cockpit_surface, nullptr);
        cockpit_pitch = screen_pitch;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                set(x, y, SENTINEL);
    }
    void TearDown() override
    {
        screen_unlock(SURFACE_DRAW_129);
        video_startup_shutdown(2);
        game_window(2);
        plat_clock_use_fake(false);
    }

    uint16_t at(int x, int y) const
    {
        uint16_t v;
        std::memcpy(&v, cockpit_surface + size_t(y) * cockpit_pitch + size_t(x) * 2, 2);
        return v;
    }
    void set(int x, int y, uint16_t v) { std::memcpy(cockpit_surface + size_t(y) * cockpit_pitch + size_t(x) * 2, &v, 2); }
    // Page-relative probe.
    uint16_t page(int x, int y) const { return at(PX + x, PY + y); }
    // Rows run from top up to but not including bottom, so (0, 14) and (14, 28) count two
    // neighbouring text lines without overlap.
    int count_in_page(uint16_t colour, int top = 0, int bottom = 128) const
    {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < 128; ++x)
                n += page(x, y) == colour;
        return n;
    }
    // Nothing outside the page area changed.
    void expect_outside_untouched() const
    {
        int changed = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const bool inside = x >= PX && x < PX + 128 && y >= PY && y < PY + 128;
                changed += !inside && at(x, y) != SENTINEL;
            }
        EXPECT_EQ(changed, 0);
    }
    // The key goes back to 0xFF before each frame because a page may change the byte to mark the
    // press as handled, as the map's heading key does. Every frame therefore counts as a fresh
    // press.
    void hold(int key, int frames, void (*page_fn)(int32_t))
    {
        for (int i = 0; i < frames; ++i) {
            fkey_flags[0][key] = 0xFF;
            page_fn(0);
        }
        fkey_flags[0][key] = 0;
    }

    temp_dir dir;
};

// ---------------------------------------------------------------------------------------------
// Drawers.

TEST_F(Console, CircleLiesOnItsRadiusAndInsideTheClip)
{
    // The clip area's farthest corner is about 139 pixels from the centre, sqrt(97 * 97 + 100 *
    // 100), so even radius 129 leaves some pixels to draw.
    for (int r : {1, 3, 7, 20, 65, 127, 129}) {
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                set(x, y, SENTINEL);
        const int cx = PX + 30, cy = PY + 100;  // near the clip's left and bottom edges
        console_circle(cockpit_surface, r, 0xFFFF1234u, cx, cy, PX, PY, PX + 127, PY + 127);
        int drawn = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                if (at(x, y) == SENTINEL)
                    continue;
                ++drawn;
                ASSERT_EQ(at(x, y), 0x1234) << "r " << r;
                ASSERT_TRUE(x >= PX && x <= PX + 127 && y >= PY && y <= PY + 127) << "r " << r << " at " << x << "," << y;
                const double d = std::hypot(x - cx, y - cy);
                EXPECT_LT(std::fabs(d - r), 1.0) << "r " << r << " at " << x << "," << y;
            }
        EXPECT_GT(drawn, 0) << "r " << r;
        // The top and right extremes are probed only where the clip keeps them: radius 127 would
        // put the top at page row 100 - 127 = -27.
        if (cy - r >= PY) {
            EXPECT_EQ(at(cx, cy - r), 0x1234) << "r " << r;
        }
        if (cx + r <= PX + 127) {
            EXPECT_EQ(at(cx + r, cy), 0x1234) << "r " << r;
        }
    }
}

TEST_F(Console, DiscFillsItsRowsAndClips)
{
    struct {
        int r, cx, cy;
    } cases[] = {{1, 50, 50}, {5, 64, 64}, {20, 3, 120}, {127, 64, 64}, {40, 126, 2}};
    for (auto c : cases) {
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                set(x, y, SENTINEL);
        const int px = PX + c.cx, py = PY + c.cy;
        // Horizontal arguments are byte offsets, two per pixel, while rows are plain: radius 5 at
        // (64, 64) starts at (264 - 5) * 2 = 518 in row 164 + 1 - 5 = 160. The right limit adds
        // 127 * 2 = 254.
        console_disc(cockpit_surface, c.r, 0x0000ABCDu, (px - c.r) * 2, py + 1 - c.r, PX * 2, PY, PX * 2 + 254,
                     PY + 127);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const bool inside = x >= PX && x < PX + 128 && y >= PY && y < PY + 128;
                // Pixels well within the disc must be filled and those more than half a pixel
                // beyond it untouched. The rim between, and the first and last rows, are left open
                // to rounding.
                const double d = std::hypot(x - px, y - py);
                if (!inside) {
                    ASSERT_EQ(at(x, y), SENTINEL) << "r " << c.r;
                } else if (d <= c.r - 1.0 && y > py + 1 - c.r && y < py + c.r - 1) {
                    ASSERT_EQ(at(x, y), 0xABCD) << "r " << c.r << " at " << x - px << "," << y - py;
                } else if (d > c.r + 0.5) {
                    ASSERT_EQ(at(x, y), SENTINEL) << "r " << c.r << " at " << x - px << "," << y - py;
                }
            }
        // The centre row spans 2r + 1 pixels where it is inside the page.
        if (py >= PY && py < PY + 128 && px - c.r >= PX && px + c.r < PX + 128) {
            EXPECT_EQ(at(px - c.r, py), 0xABCD);
            EXPECT_EQ(at(px + c.r, py), 0xABCD);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Scope.

TEST_F(Console, ScopeRangeStepsAndLimits)
{
    // Each frame moves the range by 250: 3200 - 8 * 250 = 1200, and a ninth frame would give 950
    // but stops at 1000. Upwards, 11 frames give 5950 and the twelfth stops at 6000 instead of
    // 6200.
    struct {
        int key, frames;
        uint32_t range;
    } cases[] = {{15, 8, 1200}, {15, 9, 1000}, {15, 30, 1000}, {16, 11, 5950}, {16, 12, 6000}, {16, 40, 6000}};
    for (auto c : cases) {
        console_scope_range = 3200;
        hold(c.key, c.frames, console_page_scope);
        EXPECT_EQ(console_scope_range, c.range) << "key " << c.key << " frames " << c.frames;
    }
}

TEST_F(Console, ScopeRingsCrossHairAndNothingOutside)
{
    // The steps match 64000 / range + 1 in whole numbers: 65, 11 and 21. The page's farthest
    // corner is about 90.5 pixels from the centre, so 65, 88 and 84 are the last multiples that
    // can show.
    struct {
        uint32_t range;
        int step, last;
    } cases[] = {{1000, 65, 65}, {6000, 11, 88}, {3200, 21, 84}};
    for (auto c : cases) {
        console_scope_range = c.range;
        console_page_scope(0);
        std::set<int> rings;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                // The cross hair shares the rings' colour but not their distances, so its row and
                // column are checked apart.
                if (x == 64 || y == 64)
                    continue;
                const uint16_t v = page(x, y);
                if (v == 0)
                    continue;
                ASSERT_EQ(v, RING);
                const double d = std::hypot(x - 64, y - 64);
                const int nearest = int(std::lround(d / c.step)) * c.step;
                EXPECT_LT(std::fabs(d - nearest), 1.0) << "range " << c.range << " at " << x << "," << y;
                rings.insert(nearest);
            }
        std::set<int> expected;
        for (int r = c.step; r <= c.last; r += c.step)
            expected.insert(r);
        EXPECT_EQ(rings, expected) << "range " << c.range;
        for (int i = 0; i < 128; ++i) {
            EXPECT_EQ(page(64, i), RING);
            EXPECT_EQ(page(i, 64), RING);
        }
        expect_outside_untouched();
    }
}

// Objects 1 to 3 are contacts; object 0 is drawn as the watched object. Screen rows grow downwards
// while z grows upwards, so 30 right and 20 up of the centre (64, 64) lands at (94, 44).
TEST_F(Console, BlipSizesColoursAndTheWatchedObjectLast)
{
    // Range 3200: 50 world units per pixel.
    objects[0].class_code = 1;  // eco
    objects[0].radius = 80.0f;  // size 2: dot and ring of radius 3
    objects[1].class_code = 2;  // pro, at the centre too: the watched object draws over it
    objects[1].radius = 80.0f;
    objects[1].x = 1000.0f;
    objects[1].z = 2000.0f;
    objects[2].class_code = 4;  // pro, size 10, 30 pixels right and 20 up
    objects[2].radius = 381.0f;
    objects[2].x = 1000.0f + 30 * 50;
    objects[2].z = 2000.0f + 20 * 50;
    objects[3].class_code = 3;  // far off the page
    objects[3].radius = 381.0f;
    objects[3].x = 1000.0f + 500 * 50;
    sensor_contacts[0] = 1;
    sensor_contacts[1] = 2;
    sensor_contacts[2] = 3;
    sensor_contact_count = 3;
    console_page_scope(0);

    // Objects 0 and 1 share this spot, so the eco colour shows that object 0 was drawn after the
    // contact.
    EXPECT_EQ(page(64, 64), ECO);
    EXPECT_EQ(page(67, 64), ECO);
    EXPECT_EQ(page(64, 61), ECO);
    EXPECT_EQ(page(65, 65), 0);
    // Size 10 at (94, 44): disc of radius 5, ring of radius 7, a gap between.
    EXPECT_EQ(page(94, 44), PRO);
    EXPECT_EQ(page(98, 44), PRO);
    EXPECT_EQ(page(101, 44), PRO);
    EXPECT_EQ(page(94, 37), PRO);
    // About 5.4 pixels out, past the disc but short of the ring; the next probe is about 6.4 out
    // and on the ring.
    EXPECT_EQ(page(99, 46), 0);
    EXPECT_EQ(page(94 - 4, 44 - 5), PRO);
    expect_outside_untouched();
}

// The blip sits at the page's centre, on the cross hair: where no blip is drawn, the probe finds
// RING rather than 0.
TEST_F(Console, BlipColourRules)
{
    struct {
        uint32_t flags;
        uint8_t code;
        int32_t ship;
        bool is565;
        uint16_t expected;
    } cases[] = {
        {0, 23, 0, true, 0xFFFF},
        {0, 24, 0, true, 0xD3DF},
        {0, 66, 0, true, 0xFFE0},
        {0, 65, 0, true, RING},  // no blip: the cross hair stays
        {0, 49, 0, true, RING},  // no entry
        {0, 67, 0, true, RING},
        {0, 51, 0, true, ECO},    // entry 33
        {GAME_FLAG_MULTIPLAYER_RULES, 3, 5, true, 0x4210},
        {GAME_FLAG_MULTIPLAYER_RULES, 16, 15, true, 0x7E2F},
        {GAME_FLAG_MULTIPLAYER_RULES, 3, 16, true, RING},  // colour number out of range
        {GAME_FLAG_MULTIPLAYER_RULES, 17, 5, true, ECO},  // class colour
        {0, 1, 0, false, uint16_t(((ECO & 0xFFC0) >> 1) | (ECO & 0x1F))},
    };
    for (auto c : cases) {
        game_flags = c.flags;
        // For the 555 case, 0xDEFB becomes (0xDEC0 >> 1) | 0x1B = 0x6F7B, the same formula as
        // pixel_565_to_555.
        display_is_565 = c.is565;
        objects[0].class_code = c.code;
        objects[0].radius = 80.0f;
        for (int& colour : player_color)
            colour = 0;
        // Codes 1 to 16 index the colour table from 0, so code 16 uses entry 15. Code 17 sets
        // none, and its case expects the class colour despite the multiplayer rules.
        if (c.code >= 1 && c.code <= 16)
            player_color[c.code - 1] = c.ship;
        console_page_scope(0);
        EXPECT_EQ(page(64, 64), c.expected) << "code " << int(c.code) << " flags " << c.flags;
    }
}

// The sizes agree with ticks * 37 / 128 rounded down: 28 gives 1036 / 128 = 8 and 1000 gives 37000
// / 128 = 289.
TEST_F(Console, SonarMarksGrowAndClip)
{
    // Scope mark scale 37: ticks 5 -> size 1 (a pixel), ticks 28 -> size 8 (disc of radius 4).
    sonar_marks[0] = sonar_mark{1000.0f - 10 * 50, 0, 2000.0f, 5};
    sonar_marks[1] = sonar_mark{1000.0f + 20 * 50, 0, 2000.0f - 20 * 50, 28};
    sonar_marks[2] = sonar_mark{1000.0f + 62 * 50, 0, 2000.0f + 62 * 50, 60};  // disc across a corner
    sonar_marks[3] = sonar_mark{1000.0f + 10 * 50, 0, 2000.0f + 30 * 50, 1000};  // size 289: nothing
    sonar_marks[4] = sonar_mark{1000.0f + 10 * 50, 0, 2000.0f + 30 * 50, -3};    // unsigned: huge, nothing
    sonar_mark_count = 5;
    console_page_scope(0);
    EXPECT_EQ(page(54, 64), MARK);
    EXPECT_EQ(page(84, 84), MARK);
    EXPECT_EQ(page(87, 84), MARK);
    EXPECT_EQ(page(84, 81), MARK);
    EXPECT_EQ(page(89, 84), 0);
    // The mark's centre is at (126, 2), so its disc runs past the top and right edges; this probe
    // is on the part that stays.
    EXPECT_EQ(page(127, 1), MARK);
    // Both oversized marks centre here, about 31.6 pixels out and between the rings at 21 and 42,
    // so only a mark could colour it.
    EXPECT_EQ(page(74, 34), 0);
    expect_outside_untouched();
}

// ---------------------------------------------------------------------------------------------
// Terrain map.

TEST_F(Console, MapZoomKeys)
{
    consoles[0].page = CONSOLE_PAGE_TERRAIN_MAP;
    // One press takes 5 off: 63.9 becomes 58.9, while 14 would become 9 and stops at 10. Twenty
    // presses of the other key reach the upper limit, 63.9.
    hold(12, 1, console_page_terrain_map);
    EXPECT_FLOAT_EQ(console_map_zoom, 58.9f);
    console_map_zoom = 14.0f;
    hold(12, 1, console_page_terrain_map);
    EXPECT_FLOAT_EQ(console_map_zoom, 10.0f);
    hold(13, 20, console_page_terrain_map);
    EXPECT_FLOAT_EQ(console_map_zoom, 63.9f);
    EXPECT_FLOAT_EQ(inset_last_call.zoom, 63.9f);
}

TEST_F(Console, MapHeadingUpTogglesOncePerPressAndTurnsTheView)
{
    objects[0].yaw = 0.5f;
    // Held for three frames: one toggle.
    fkey_flags[0][14] = 0xFF;
    // hold() would not do here: it writes 0xFF before each frame, which the page would take as a
    // new press each time.
    for (int i = 0; i < 3; ++i)
        console_page_terrain_map(0);
    EXPECT_EQ(console_map_heading_up, 0);
    // The changed byte marks the press as used; later frames see 0xFE and leave the setting alone.
    EXPECT_EQ(fkey_flags[0][14], 0xFE);
    EXPECT_EQ(inset_last_call.kind, 1);
    EXPECT_FLOAT_EQ(inset_last_call.heading, 0.0f);
    EXPECT_FLOAT_EQ(inset_last_call.centre_x, 1000.0f);
    EXPECT_FLOAT_EQ(inset_last_call.centre_z, 2000.0f);
    EXPECT_EQ(inset_last_call.address, cockpit_surface + size_t(PY) * cockpit_pitch + PX * 2);
    fkey_flags[0][14] = 0;
    console_page_terrain_map(0);
    fkey_flags[0][14] = 0xFF;
    console_page_terrain_map(0);
    EXPECT_EQ(console_map_heading_up, 1);
    EXPECT_FLOAT_EQ(inset_last_call.heading, 0.5f);
}

TEST_F(Console, MapContactsUseZoomRange)
{
    // Zoom 10: 3200 units to the edge, 50 per pixel; heading-up off: +x right, +z up.
    console_map_zoom = 10.0f;
    console_map_heading_up = 0;
    objects[1].class_code = 2;
    objects[1].radius = 10.0f;
    objects[1].x = 1000.0f + 40 * 50;
    objects[1].z = 2000.0f + 10 * 50;
    sensor_contacts[0] = 1;
    sensor_contact_count = 1;
    console_page_terrain_map(0);
    // The contact lands at 64 + 40 and 64 - 10; the next probe is three pixels to its right, still
    // on the blip.
    EXPECT_EQ(page(104, 54), PRO);
    EXPECT_EQ(page(107, 54), PRO);
    expect_outside_untouched();
}

// ---------------------------------------------------------------------------------------------
// Hold.

int weapon_row_of(uint8_t projectile_code)
{
    // Row 0 is skipped, so a result above 0 means a found row; callers assert that before storing
    // the row in a slot as a uint8_t.
    for (int r = 1; r < WEAPON_ROWS; ++r)
        if (weapon_class_table[r].projectile_code == projectile_code)
            return r;
    return -1;
}

TEST_F(Console, HoldRedrawsOnChangeWithWarningAtZero)
{
    const int row = weapon_row_of(153);
    ASSERT_GT(row, 0);
    objects[0].kind = OK_VEHICLE_RECORD;
    objects[0].record = 0;
    // Slots 1 and 2 stay zero from SetUp and take no line, so slot 3's weapon appears on the
    // second line, rows 14 to 27.
    vehicles[0].slots[0] = weapon_slot{4, 0, uint8_t(row), 0};
    vehicles[0].slots[3] = weapon_slot{2, 0, uint8_t(row), 0};
    consoles[0].page = CONSOLE_PAGE_HOLD;
    // With one screen buffer a single draw leaves redraw at 0, and the next call can skip the
    // page.
    screen_buffer_count = 1;
    console_page_hold(0);
    EXPECT_GT(count_in_page(0x8772, 0, 14), 0);
    EXPECT_GT(count_in_page(0x8772, 14, 28), 0);
    EXPECT_EQ(count_in_page(0xE2C8), 0);
    EXPECT_EQ(consoles[0].redraw, 0);
    expect_outside_untouched();

    // No change: the page is not drawn again.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            set(PX + x, PY + y, SENTINEL);
    console_page_hold(0);
    EXPECT_EQ(count_in_page(SENTINEL), 128 * 128);

    // The second line's count drops to 0: redrawn, that line in the warning colour.
    vehicles[0].slots[3].rounds = 0;
    console_page_hold(0);
    EXPECT_GT(count_in_page(0x8772, 0, 14), 0);
    EXPECT_EQ(count_in_page(0xE2C8, 0, 14), 0);
    EXPECT_GT(count_in_page(0xE2C8, 14, 28), 0);
    EXPECT_EQ(count_in_page(0x8772, 14, 28), 0);
}

TEST_F(Console, HoldTenNamedSlotsStayInsideThePage)
{
    const int row = weapon_row_of(165);
    ASSERT_GT(row, 0);
    objects[0].kind = OK_VEHICLE_RECORD;
    objects[0].record = 0;
    // Ten lines of 14 rows need 140, more than the page's 128, and the five-digit count widens
    // each line, so the bottom and right edges are both tested.
    for (auto& s : vehicles[0].slots)
        s = weapon_slot{int16_t(12345), 0, uint8_t(row), 0};
    console_page_hold(0);
    EXPECT_GT(count_in_page(0x8772, 112, 128), 0);
    expect_outside_untouched();
}

// ---------------------------------------------------------------------------------------------
// Camera.

TEST_F(Console, CameraShowsThePlayersTargetWithItsName)
{
    objects[0].target = 1;
    objects[1].class_code = 1;
    consoles[0].page = CONSOLE_PAGE_CAMERA;
    // The player's own target is shown although auto_camera_target_time is 0, long past; the
    // one-second limit in the next test applies to another vehicle's view.
    console_page_camera(0);
    EXPECT_EQ(inset_last_call.kind, 3);
    EXPECT_EQ(inset_last_call.arg, 1);
    EXPECT_EQ(inset_last_call.x, PX);
    EXPECT_GT(count_in_page(0x03E0, 112, 128), 0);
    EXPECT_EQ(count_in_page(0x03E0, 0, 112), 0);
    EXPECT_EQ(count_in_page(SENTINEL), 0);  // cleared
    expect_outside_untouched();
}

TEST_F(Console, CameraOfAnotherVehicleSwitchesToTheInsetAfterASecond)
{
    view_object = 2;
    objects[2].target = 1;
    objects[1].class_code = 1;
    // 500 ms have passed at the first call and exactly 1000 at the second, so the switch comes at
    // 1000 and not only after it.
    auto_camera_target_time = plat_ticks_ms() - 500;
    console_page_camera(0);
    EXPECT_EQ(inset_last_call.kind, 3);
    plat_clock_advance(500);
    console_page_camera(0);
    EXPECT_EQ(inset_last_call.kind, 2);
    EXPECT_EQ(inset_last_call.arg, 9);
    // Without a target the inset camera shows at once.
    view_object = 0;
    auto_camera_target_time = 0;
    // Cleared so that the 2 expected below must come from this call and not from the one before.
    inset_last_call.kind = 0;
    console_page_camera(0);
    EXPECT_EQ(inset_last_call.kind, 2);
}

// ---------------------------------------------------------------------------------------------
// Bad input never draws outside.

TEST_F(Console, BadConsolePositionsAndObjectsDrawNothing)
{
    // Each position just misses fitting: 513 + 128 = 641 exceeds the width 640 and 353 + 128 = 481
    // the height 480, while -1 starts left of the surface.
    for (auto pos : {std::pair{-1, 0}, std::pair{513, 0}, std::pair{0, 353}}) {
        consoles[1] = console_display{CONSOLE_PAGE_SCOPE, 0, pos.first, pos.second, 1};
        console_page_scope(1);
        console_page_terrain_map(1);
        console_page_hold(1);
        console_page_camera(1);
        console_page_clear(1);
    }
    console_page_scope(7);
    view_object = -5;
    console_page_scope(0);
    objects[0].x = NAN;
    view_object = 0;
    sensor_contacts[0] = 99999;
    sensor_contacts[1] = 1;
    objects[1].class_code = 1;
    // Converting NaN, 1e30 or infinity to int is undefined in C++, so a page has to check such
    // values while they are still floats.
    objects[1].x = 1e30f;
    objects[1].radius = INFINITY;
    sensor_contact_count = 2;
    sonar_marks[0] = sonar_mark{NAN, 0, -1e38f, 20};
    sonar_mark_count = 1;
    console_page_scope(0);
    expect_outside_untouched();
}

} // namespace
