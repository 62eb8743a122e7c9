// Every screen of the game on both renderers: from a fresh start (software with "no3dfx", the
// board by default) the menus and their pages, the campaign's story, briefing, ship select,
// docking bay, the cockpit with every console page and camera, the in-game menu and help, the
// cockpit low over the ground, the debriefing and the hall of fame. On each the picture is taken,
// Alt+F2 switches renderer and the picture is taken again, and once more after switching back;
// the pictures must agree (see picture_compare.h): what is drawn on one is drawn on the other,
// and region by region the mean brightness and colour are alike (named, measured exceptions
// aside). The docking test compares the 3-D view while the vehicle goes back into the base. The
// pictures are kept in the test's output folder (screens/ beside bin/).
#include "frontend/briefing.h"
#include "frontend/menu.h"
#include "system/cmdline.h"
#include "shell/video.h"
#include "shell/window.h"
#include "engine/soft/soft.h"
#include "system/display.h"
#include "sim/sim.h"
#include "cockpit/cockpit.h"
#include "tests/shell/game_driver.h"
#include "tests/shell/picture_compare.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

namespace {

using pictures::picture;

// ---- the comparator ----------------------------------------------------------------------------

// A panel on a flat background, with text-like detail; the world behind it optionally darker.
picture panel_screen(bool panel, int world_shift)
{
    picture p(size_t(pictures::W) * pictures::H, 0x0841);
    for (int y = 0; y < 300; ++y)  // the world: a brightness ramp with detail
        for (int x = 0; x < 640; ++x) {
            const int g = ((x / 3 + y) % 64) >> world_shift;
            p[size_t(y) * 640 + size_t(x)] = uint16_t(g << 5);
        }
    if (panel)
        for (int y = 340; y < 460; ++y)
            for (int x = 40; x < 600; ++x)
                p[size_t(y) * 640 + size_t(x)] = ((x / 2 + y / 2) & 3) ? 0x4208 : 0xFFFF;
    return p;
}

TEST(PictureCompare, DarkerWorldAgreesMissingPanelOrBlankScreenDoesNot)
{
    struct row {
        const char* what;
        bool panel;
        int shift;
        bool blank;
        bool agree;
    };
    const row rows[] = {
        {"the same picture", true, 0, false, true},
        {"a world twice as dark", true, 1, false, true},
        {"the panel missing", false, 0, false, false},
        {"a blank screen", true, 0, true, false},
        {"a line of the world flat", true, 0, false, true},
    };
    const picture reference = panel_screen(true, 0);
    for (const row& r : rows) {
        picture other = r.blank ? picture(reference.size(), 0x0882) : panel_screen(r.panel, r.shift);
        if (std::strstr(r.what, "line"))
            std::fill_n(other.begin() + 160 * 640, 16 * 640, uint16_t(0x0841));
        const pictures::verdict v = pictures::compare(reference, other);
        EXPECT_GT(v.drawn, 100) << r.what;
        EXPECT_EQ(v.agree(), r.agree) << r.what << ": " << v.missing << " of " << v.drawn << " " << v.where;
    }
}

constexpr double REGION_LIMIT = 1.5;

// What the drawn-versus-flat comparison lets through, the regions' means catch: a world twice or
// five times as dark, or tinted; the same picture, or one within a fifth, passes.
TEST(PictureCompare, RegionMeansSeeBrightnessAndColour)
{
    const picture reference = panel_screen(true, 0);
    auto scaled = [&](int num, int den, bool blue_only) {
        picture p = reference;
        for (uint16_t& v : p) {
            int r = v >> 11, g = (v >> 5) & 63, b = v & 31;
            if (!blue_only)
                r = r * num / den, g = g * num / den;
            b = std::min(31, b * num / den);
            v = uint16_t(r << 11 | g << 5 | b);
        }
        return p;
    };
    struct row {
        const char* what;
        picture other;
        bool alike;
    };
    const row rows[] = {
        {"the same picture", reference, true},
        {"a fifth darker", scaled(4, 5, false), true},
        {"twice as dark", scaled(1, 2, false), false},
        {"five times as dark", scaled(1, 5, false), false},
        {"blue tripled", scaled(3, 1, true), false},
    };
    for (const row& r : rows) {
        const pictures::region_verdict v = pictures::compare_regions(reference, r.other, REGION_LIMIT);
        EXPECT_EQ(v.over.empty(), r.alike) << r.what << ": worst " << v.worst;
    }
}

constexpr double HUE_LIMIT = 15.0;  // degrees between the mean colours' hues of a region

// Hue of a region's mean colour: maroon against lavender, or green against teal, are told apart
// even at the same brightness; a darker picture, grey or near-black areas are not.
TEST(PictureCompare, RegionHuesSeeATintedPicture)
{
    auto flat = [](int r, int g, int b) { return picture(size_t(pictures::W) * pictures::H, uint16_t(r << 11 | g << 5 | b)); };
    struct row {
        const char* what;
        picture a, b;
        bool alike;
    };
    const row rows[] = {
        {"one colour", flat(20, 40, 10), flat(20, 40, 10), true},
        {"the same hue, half as bright", flat(20, 40, 10), flat(10, 20, 5), true},
        {"green against teal", flat(8, 50, 8), flat(4, 40, 18), false},
        {"maroon against lavender", flat(16, 8, 8), flat(22, 36, 28), false},
        {"red and blue swapped", flat(24, 30, 8), flat(8, 30, 24), false},
        {"two greys", flat(12, 24, 12), flat(20, 38, 19), true},
        {"near black of any hue", flat(2, 1, 0), flat(0, 1, 2), true},
    };
    for (const row& r : rows) {
        const pictures::region_verdict v = pictures::compare_regions(r.a, r.b, 1e9, HUE_LIMIT);
        EXPECT_EQ(v.hue_over.empty(), r.alike) << r.what << ": worst " << v.worst_hue << " degrees";
    }
    EXPECT_NEAR(pictures::hue_of(pictures::mean_of(flat(31, 0, 0), 0, 0, 80, 80)), 0.0, 1e-9);
    EXPECT_NEAR(pictures::hue_of(pictures::mean_of(flat(0, 0, 31), 0, 0, 80, 80)), 240.0, 1e-9);
    EXPECT_NEAR(pictures::hue_distance(350.0, 10.0), 20.0, 1e-9);
}

// ---- the whole game --------------------------------------------------------------------------


// Regions where the renderers differ by their own rules (or by data not yet made alike), with the
// ratio measured there and a margin: the regions of the named screen whose top-left lies in the
// rectangle.
struct region_exception {
    const char* screen;
    int x0, y0, x1, y1;  // pixels, x1 and y1 exclusive
    double bound;
    const char* why;
};

// The reasons, by what the regions show.
constexpr const char* SHIP_PREVIEWS =
    "the ship previews: software shades the models at their light bytes plus the depth cue, the board "
    "draws their texels times white";
constexpr const char* BASE_VIEW =
    "the base just ahead under the headlights: software's lamp gains (up to 23 levels) against the "
    "board's corner light sums";
constexpr const char* CAMERA_CONSOLE =
    "the camera console: software's inset shading fades from its dark sea-green background towards "
    "about half the texel, the board draws models at their texel and the ground at its unlit corner "
    "colour, fogged towards a bright sea green";
constexpr const char* GROUND_UNDER_LAMPS =
    "the ground below an outside camera: software shades it at its cell light plus the depth cue (up to 8 "
    "levels near the eye; levels 0-15 fade from the water colour towards the texel), and the followed "
    "vehicle's lamp makes only a cone there, which changes the light of what lies behind its faces and "
    "nothing else; the board draws an unlit corner with (32, 42, 52) times the texel and, in every camera "
    "mode, lights the ground ahead by the four lights added along each lamp's beam";
constexpr const char* GROUND_IN_HEADLIGHTS =
    "the ground ahead in the headlights: the board lights its corners by the light sum of the four lights "
    "along the beam, up to the light's own colour; software, whose lamp seen from its own cockpit makes four "
    "lights and no cone, raises the terrain vertex light by their gains (light scale 24 / 2r)";

// Screen (exact name), the rectangle of the regions, and the bound: the measured ratio and 15%.
const region_exception REGION_EXCEPTIONS[] = {
    {"cockpit-F4", 80, 160, 480, 400, 2.05, CAMERA_CONSOLE},  // measured 1.76
    {"cockpit-F10", 160, 160, 560, 400, 2.05, CAMERA_CONSOLE},  // measured 1.79
    {"cockpit", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.57
    {"cockpit-F1", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.56
    {"cockpit-F2", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.64
    {"cockpit-F3", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.64
    {"cockpit-F5", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.55
    {"cockpit-F6", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.55
    {"cockpit-F7", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.52
    {"cockpit-F8", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.52
    {"cockpit-F9", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.39
    {"cockpit-F11", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.55
    {"cockpit-F12", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.56
    {"cockpit-low", 240, 160, 480, 320, 1.90, GROUND_IN_HEADLIGHTS},  // measured 1.55
    {"camera-2", 0, 160, 640, 480, 1.95, GROUND_UNDER_LAMPS},  // measured 1.69
    {"camera-3", 0, 0, 400, 400, 1.95, GROUND_UNDER_LAMPS},  // measured 1.69
    {"camera-4", 0, 160, 640, 480, 2.15, GROUND_UNDER_LAMPS},  // measured 1.86
    {"camera-5", 0, 160, 640, 480, 2.15, GROUND_UNDER_LAMPS},  // measured 1.86
    {"camera-6", 0, 160, 640, 480, 2.15, GROUND_UNDER_LAMPS},  // measured 1.83
    {"camera-7", 0, 160, 640, 480, 2.15, GROUND_UNDER_LAMPS},  // measured 1.83
    {"camera-8", 0, 160, 640, 480, 2.15, GROUND_UNDER_LAMPS},  // measured 1.84
    {"camera-9", 0, 160, 640, 480, 2.15, GROUND_UNDER_LAMPS},  // measured 1.82
    {"help", 160, 160, 480, 240, 2.20, BASE_VIEW},  // measured 1.89
    {"ship-select", 240, 160, 400, 240, 2.25, SHIP_PREVIEWS},  // measured 1.92
};

// Regions whose hues differ by the renderers' own shading, in degrees (the largest distance
// measured in the software-first and board-first walks, and a margin of about 3 degrees: the
// pictures vary by up to 1.5 degrees between runs), the same form as above. The world's colours
// are of the water's hue, which both renderers' shading keeps; what is left is where the same
// green instruments lie over ground that one renderer draws brighter than the other, and the
// camera console's sea-green inset.
constexpr const char* INSTRUMENTS_OVER_GROUND =
    "the instruments' green over the ground near the eye: software fades that ground from the water colour "
    "by its depth cue (up to 8 levels near the eye), the board draws an unlit corner with (32, 42, 52) times "
    "the texel, darker, and the followed vehicle's lamp lights no ground there in software (a cone only "
    "lights what lies behind its faces); the mean of the same green over a brighter or a darker blue "
    "differs in hue";
constexpr const char* VIEW_EDGE =
    "the right edge of the view: the green depth scale and the panel's frame beside the ground in the "
    "headlights, which the board lights by the corner light sums of the four lights along the beam and "
    "software by the four cockpit lamp lights' gains (light scale 24 / 2r) plus the depth cue";
constexpr const char* CONSOLE_GROUND_HUE =
    "the camera console's ground: software fades it from the inset's dark sea green (5, 11, 9) with texel "
    "gains of 11, 22 and 18 in 31, the board multiplies the texel by the unlit corner colour (32, 42, 52) "
    "and fogs it towards a bright sea green";
const region_exception HUE_EXCEPTIONS[] = {
    {"cockpit", 400, 240, 560, 320, 20.0, VIEW_EDGE},     // measured 16.4
    {"cockpit-F1", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 16.5
    {"cockpit-F2", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 13.1
    {"cockpit-F3", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 13.9
    {"cockpit-F4", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 15.9
    {"cockpit-F5", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 15.4
    {"cockpit-F6", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 14.4
    {"cockpit-F8", 400, 240, 560, 320, 20.0, VIEW_EDGE},  // measured 14.3
    {"cockpit-F4", 80, 400, 240, 480, 25.0, CONSOLE_GROUND_HUE},   // measured 21.0
    {"cockpit-F10", 400, 400, 560, 480, 25.0, CONSOLE_GROUND_HUE}, // measured 21.7
    {"camera-2", 0, 400, 240, 480, 18.0, INSTRUMENTS_OVER_GROUND},  // measured 14.2
    {"camera-3", 0, 400, 240, 480, 21.0, INSTRUMENTS_OVER_GROUND},  // measured 17.2
    {"camera-4", 0, 400, 240, 480, 21.0, INSTRUMENTS_OVER_GROUND},  // measured 18.3
    {"camera-5", 0, 400, 240, 480, 32.0, INSTRUMENTS_OVER_GROUND},  // measured 28.5
    {"camera-6", 0, 400, 240, 480, 19.0, INSTRUMENTS_OVER_GROUND},  // measured 15.9
    {"camera-7", 0, 400, 240, 480, 20.0, INSTRUMENTS_OVER_GROUND},  // measured 16.6
    {"camera-8", 0, 400, 240, 480, 20.0, INSTRUMENTS_OVER_GROUND},  // measured 17.1
    {"camera-9", 0, 400, 240, 480, 20.0, INSTRUMENTS_OVER_GROUND},  // measured 16.4
};

const region_exception* exception_in(const region_exception* table, size_t n, const std::string& screen, int x, int y)
{
    for (size_t i = 0; i < n; ++i) {
        const region_exception& e = table[i];
        if (screen == e.screen && x >= e.x0 && x < e.x1 && y >= e.y0 && y < e.y1)
            return &e;
    }
    return nullptr;
}

const region_exception* exception_for(const std::string& screen, int x, int y)
{
    return exception_in(REGION_EXCEPTIONS, std::size(REGION_EXCEPTIONS), screen, x, y);
}

const region_exception* hue_exception_for(const std::string& screen, int x, int y)
{
    return exception_in(HUE_EXCEPTIONS, std::size(HUE_EXCEPTIONS), screen, x, y);
}

// ---- whole areas a player looks at ------------------------------------------------------------

// A whole area a player looks at (the camera console's window, the ship select's ships, the 3-D
// view with the headlights off, the headlights' change) is alike on both renderers when its mean
// brightness lies within AREA_RATIO times and its mean colour's hue within AREA_HUE degrees, as
// the other screens' regions are, unless named here: the renderers' own formulas set it apart,
// by the measured size (both walks, software first and board first) and a margin.
constexpr double AREA_RATIO = 1.3, AREA_HUE = 15.0;
// The ship select's chosen ship at the front of the turntable.
constexpr int SHIPS_X0 = 290, SHIPS_Y0 = 150, SHIPS_X1 = 360, SHIPS_Y1 = 235;
// The cockpit's window on the 3-D view (the cockpit picture covers the rest of the screen).
constexpr int VIEW_X0 = 144, VIEW_Y0 = 44, VIEW_X1 = 496, VIEW_Y1 = 280;

struct area_exception {
    const char* area;
    double ratio, hue;  // bounds: the measured size and about 15% (hue: 3 degrees)
    const char* why;
};

const area_exception AREA_EXCEPTIONS[] = {
    // measured 2.04 times, 0 degrees
    {"ship select's ships", 2.35, AREA_HUE,
     "the showroom: software shades each face at the high four bits of its light bytes (levels 0-15 of "
     "the plain block: the water colour faded towards the texel by a sixteenth a level; the demo pack's "
     "meshes carry levels 2-4, which keep the world view alike with the board's unlit corners of "
     "(32, 42, 52) / 255 of the texel), the board draws the same faces at their texel times white"},
    // measured 1.45 times, 3.8 degrees
    {"camera console", 1.70, AREA_HUE,
     "the camera console: the board paints its window sea green 0x58BA90 and fogs the ground and the "
     "models towards it by the game's fog table, the ground at its texel (the vertex light goes to the "
     "unused alpha); software fills what no triangle covers with the dark sea green (5, 11, 9) of 31, "
     "about half as bright, and shades the ground from that colour towards twice its share of the texel "
     "by a sixteenth a level (cell light plus depth cue)"},
    // measured 1.66 times, 4.9 degrees
    {"camera console, low over the ground", 1.90, AREA_HUE, "as for the camera console above"},
    // measured 1.34 times (1.56 in software, 2.10 on the board), and 1.45 (1.32, 1.91)
    {"the headlights' change", 1.65, AREA_HUE,
     "the headlights low over the ground: the board adds the four lights along each lamp's beam to the "
     "ground's corner light sums, up to the light's own colour; software's lamp seen from its own "
     "cockpit makes four lights and no cone and raises the terrain's vertex light by their gains "
     "(light scale 24 / 2r)"},
};

// Checks one area's two means (software's, the board's) against its bounds; prints them.
void check_area(const std::string& area, const pictures::area_mean& sw, const pictures::area_mean& bd)
{
    const double ratio = pictures::brightness_ratio(sw.luma, bd.luma, 0.0);
    const double hue = pictures::hue_distance(pictures::hue_of(sw), pictures::hue_of(bd));
    const area_exception* e = nullptr;
    for (const area_exception& x : AREA_EXCEPTIONS)
        if (area == x.area)
            e = &x;
    std::printf("[area] %s: software %.1f (hue %.0f), board %.1f (hue %.0f): %.2f times, %.1f degrees\n",
                area.c_str(), sw.luma, pictures::hue_of(sw), bd.luma, pictures::hue_of(bd), ratio, hue);
    EXPECT_LE(ratio, e ? e->ratio : AREA_RATIO) << area << (e ? std::string(": ") + e->why : std::string());
    EXPECT_LE(hue, e ? e->hue : AREA_HUE) << area << (e ? std::string(": ") + e->why : std::string());
}

// ---- the menus' attract world -----------------------------------------------------------------

// The menu pages show the attract world live behind their panels. On the fake clock a run shows the
// same moment each time, but where the drones and their lamps are follows everything before the
// page (the start, the pages walked, the demo pack), so what differs there by the renderers' own
// rules is told by what a region shows, not by where it lies: a region is excused for a cause when
// enough of its pixels show that cause, and then only up to the cause's bounds.
struct rgb8 {
    int r, g, b;
};

inline rgb8 rgb_of(uint16_t p)
{
    return {(p >> 11) << 3, ((p >> 5) & 0x3F) << 2, (p & 0x1F) << 3};
}

struct attract_cause {
    const char* name;
    bool (*shows)(rgb8 sw, rgb8 bd);  // the pixel shows the cause (software's and the board's pixel)
    double share;      // least share of the region's pixels that show it
    double bound;      // brightness ratio allowed there
    double hue_bound;  // degrees allowed there
    const char* why;
};

// Software's beam: the water behind a cone face lit towards white, brighter than the board's
// pixel. The board's cone: the light's pale cyan added over what software shows, green and blue
// alike, red less.
bool software_beam(rgb8 s, rgb8 b)
{
    const int lo = std::min({s.r, s.g, s.b}), hi = std::max({s.r, s.g, s.b});
    return lo >= 140 && hi - lo <= 70 && s.r + s.g + s.b > b.r + b.g + b.b + 90;
}

bool board_cone(rgb8 s, rgb8 b)
{
    const int dr = b.r - s.r, dg = b.g - s.g, db = b.b - s.b;
    return dg >= 16 && db >= 16 && 2 * dr <= std::min(dg, db) && 3 * std::abs(dg - db) <= std::max(dg, db);
}

bool lamp_beam(rgb8 s, rgb8 b) { return software_beam(s, b) || board_cone(s, b); }

// The board's ground under a light: brighter than software's by a light's colour (not the cone's).
bool board_lit_ground(rgb8 s, rgb8 b)
{
    return std::max({b.r - s.r, b.g - s.g, b.b - s.b}) >= 24 && !board_cone(s, b);
}

// Software's ground near the eye, bluer and brighter than the board's unlit (but drawn) ground.
bool software_cued_ground(rgb8 s, rgb8 b)
{
    return s.b - b.b >= 16 && s.b > s.g && s.g >= s.r && b.b >= 16 && b.b > b.r && !software_beam(s, b);
}

constexpr attract_cause ATTRACT_CAUSES[] = {
    // measured up to 3.22 times and 26.7 degrees (the misc page)
    {"lamp beam", lamp_beam, 0.02, 3.70, 31.0,
     "a lamp's beam: software lights what lies behind each face of a cone 480 units long by the face's "
     "light, 9 levels at the lamp falling to 1 at the rim, and the light table's upper levels blend "
     "towards white, the near and far walls adding up; the board adds the light's colour less the "
     "texel's shortfall from 255 (the pale cyan 230, 253, 255 at most) over a cone 1280 units long"},
    // measured up to 1.82 times (misc) and 23.5 degrees (sound)
    {"lit ground", board_lit_ground, 0.10, 2.10, 28.0,
     "the ground under a light: the board lights the terrain's corners by the lights' colours, four "
     "lights along each lamp's beam among them, software's terrain takes no point light (lights reach "
     "it only as light maps and beams); the same green news line averaged over the darker ground "
     "turns green"},
    // measured up to 1.66 times; the hue stays within the common limit
    {"ground near the eye", software_cued_ground, 0.25, 1.90, HUE_LIMIT,
     "the ground near the eye: software shades it at its cell light plus up to 8 levels of depth cue, "
     "the board's unlit ground stays at most (32, 42, 52)"},
};

// The first cause that enough of the region's pixels show, or none.
const attract_cause* attract_cause_in(const picture& sw, const picture& bd, int x0, int y0)
{
    for (const attract_cause& c : ATTRACT_CAUSES) {
        int n = 0;
        for (int y = y0; y < y0 + pictures::REGION; ++y)
            for (int x = x0; x < x0 + pictures::REGION; ++x) {
                const size_t i = size_t(y) * pictures::W + size_t(x);
                n += c.shows(rgb_of(sw[i]), rgb_of(bd[i])) ? 1 : 0;
            }
        if (n >= c.share * pictures::REGION * pictures::REGION) {
            std::printf("  [attract] (%d,%d) %s in %.3f of the region\n", x0, y0, c.name,
                        double(n) / (pictures::REGION * pictures::REGION));
            return &c;
        }
    }
    return nullptr;
}

// A region of the attract world is excused only by a cause its pixels show: software's white beam
// or the board's cyan cone, the board's ground under a light, software's brighter near ground; a
// region tinted red in software, or blank on the board, shows none.
TEST(PictureCompare, AttractWorldRegionsAreExcusedByWhatTheyShow)
{
    const uint16_t water = 1 << 11 | 6 << 5 | 6;  // dark blue (8, 24, 48)
    auto with = [&](uint16_t inside, int share_percent) {
        picture p(size_t(pictures::W) * pictures::H, water);
        const int rows = pictures::REGION * share_percent / 100;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < pictures::REGION; ++x)
                p[size_t(y) * pictures::W + size_t(x)] = inside;
        return p;
    };
    const picture plain = with(water, 0);
    struct row {
        const char* what;
        picture sw, bd;
        const char* cause;  // nullptr: none
    };
    const row rows[] = {
        {"software's white beam", with(0xDEFB, 10), plain, "lamp beam"},            // (216, 220, 216)
        {"the board's cyan cone", plain, with(2 << 11 | 28 << 5 | 14, 10), "lamp beam"},  // (16, 112, 112)
        {"the board's lit ground", plain, with(5 << 11 | 18 << 5 | 16, 40), "lit ground"},  // (40, 72, 128)
        {"software's near ground", with(3 << 11 | 8 << 5 | 9, 50), with(1 << 11 | 4 << 5 | 4, 50),
         "ground near the eye"},
        {"the same picture", plain, plain, nullptr},
        {"a beam too small", with(0xDEFB, 1), plain, nullptr},
        {"software tinted red", with(20 << 11 | 6 << 5 | 6, 60), plain, nullptr},
        {"the board blank", plain, picture(plain.size(), 0), nullptr},
    };
    for (const row& r : rows) {
        const attract_cause* c = attract_cause_in(r.sw, r.bd, 0, 0);
        EXPECT_STREQ(c ? c->name : nullptr, r.cause) << r.what;
    }
}

struct ScreensTest : game_driver, ::testing::WithParamInterface<bool> {
    std::string folder;
    bool board_first = false;
    int checked = 0;

    void SetUp() override
    {
        game_driver::SetUp();
        board_first = GetParam();
        // The board is the default path (our Glide library reports one); "no3dfx" starts in software.
        // The command line only sets its switches (a program reads it once): clear the last case's.
        skip_3dfx = false;
        app_command_line_set(board_first ? "" : "no3dfx");
        folder = std::string(MD_BIN_DIR) + "/../screens/" + (board_first ? "board-first" : "software-first");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
    }

    // The picture shown last (the board's front buffer; software keeps it in the drawing surface).
    static picture shown()
    {
        picture out(size_t(pictures::W) * pictures::H);
        if (auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW | SURFACE_FRONT_BIT))) {
            for (int y = 0; y < pictures::H; ++y)
                std::memcpy(&out[size_t(y) * pictures::W], p + size_t(y) * screen_pitch, pictures::W * 2);
            screen_unlock(SURFACE_DRAW | SURFACE_FRONT_BIT);
        }
        return out;
    }

    // Main-loop passes with the clock stopped: the world, the clocks of the screens and their
    // animations hold still, so that the pictures on both renderers show the same moment.
    void still_passes(int n)
    {
        for (int i = 0; i < n && !quit; ++i) {
            if (!pump_messages() || shutdown_done) {
                quit = true;
                return;
            }
            main_loop_pass();
        }
    }

    void alt_f2(const std::function<void()>& after)
    {
        plat_post_message(WM_SYSKEYDOWN, VK_F2, intptr_t(1 | KEYDATA_ALT));
        still_passes(2);
        if (after)
            after();
        still_passes(4);
    }

    // The picture now shown on each renderer (software's first), the world held still; the run's
    // renderer again afterwards.
    std::pair<picture, picture> renderer_pair(const std::string& name)
    {
        const bool board = glide_active;
        const picture here = shown();
        alt_f2({});
        const picture there = shown();
        alt_f2({});
        EXPECT_EQ(glide_active, board);
        const picture& sw = board ? there : here;
        const picture& bd = board ? here : there;
        pictures::save_bmp(sw, folder + "/" + name + "-software.bmp");
        pictures::save_bmp(bd, folder + "/" + name + "-board.bmp");
        return {sw, bd};
    }

    // The screen now shown, then on the other renderer, then back: all three agree and the first
    // is not blank. `after` checks what the switch must keep.
    void check(const std::string& name, const std::function<void()>& after = {}, int least_drawn = 20)
    {
        SCOPED_TRACE(name);
        ASSERT_FALSE(quit) << "the game ended";
        const bool board = glide_active;
        ASSERT_EQ(board, board_first) << "each screen starts on the run's renderer";
        const char* here = board ? "board" : "software";
        const char* there = board ? "software" : "board";
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d-", ++checked);
        const std::string base = folder + "/" + prefix + name + "-";
        const picture first = shown();
        pictures::save_bmp(first, base + "1-" + here + ".bmp");
        alt_f2(after);
        ASSERT_NE(glide_active, board) << "Alt+F2 switched the renderer";
        const picture other = shown();
        pictures::save_bmp(other, base + "2-" + there + ".bmp");
        alt_f2(after);
        ASSERT_EQ(glide_active, board) << "Alt+F2 switched back";
        const picture again = shown();
        pictures::save_bmp(again, base + "3-" + here + ".bmp");

        const pictures::verdict a = pictures::compare(first, other), b = pictures::compare(first, again);
        // What a person sees, region by region: brightness and colour within 1.5 times between
        // the renderers, but in the named regions where the renderers' own rules differ.
        const picture& sw = board ? other : first;
        const picture& bd = board ? first : other;
        // The menus show the attract world, whose moment depends on the start: its regions are
        // judged by what they show (check_attract_world), the player's own world by the tables.
        const bool own_world = name.rfind("cockpit", 0) == 0 || name.rfind("camera", 0) == 0 ||
                               name == "ship-select" || name == "docking-bay" || name.rfind("in-game", 0) == 0 ||
                               name == "help";
        const pictures::region_verdict r = pictures::compare_regions(sw, bd, REGION_LIMIT, HUE_LIMIT);
        std::printf("[regions] %s: worst %.2f at (%d,%d), %zu over %.1f; hue worst %.0f degrees at (%d,%d), %zu over %.0f\n",
                    name.c_str(), r.worst, r.worst_x, r.worst_y, r.over.size(), REGION_LIMIT, r.worst_hue,
                    r.worst_hue_x, r.worst_hue_y, r.hue_over.size(), HUE_LIMIT);
        if (!own_world)
            check_attract_world(r, sw, bd);
        for (const pictures::region_result& o : own_world ? r.hue_over : std::vector<pictures::region_result>{}) {
            const region_exception* e = hue_exception_for(name, o.x, o.y);
            EXPECT_TRUE(e && o.hue <= e->bound)
                << "region (" << o.x << "," << o.y << ") has hues " << o.hue << " degrees apart on the renderers"
                << (e ? std::string(" (allowed ") + std::to_string(e->bound) + ": " + e->why + ")" : std::string());
        }
        for (const pictures::region_result& o : own_world ? r.over : std::vector<pictures::region_result>{}) {
            const region_exception* e = exception_for(name, o.x, o.y);
            EXPECT_TRUE(e && o.ratio <= e->bound)
                << "region (" << o.x << "," << o.y << ") differs " << o.ratio << " times between the renderers"
                << (e ? std::string(" (allowed ") + std::to_string(e->bound) + ": " + e->why + ")" : std::string());
        }
        EXPECT_GE(a.drawn, least_drawn) << "the screen shows something on " << here;
        EXPECT_TRUE(a.agree()) << there << " misses " << a.missing << " of " << a.drawn << " drawn cells (" << a.block
                               << " in a block): " << a.where;
        EXPECT_TRUE(b.agree()) << here << " after switching back misses " << b.missing << " of " << b.drawn
                               << " drawn cells (" << b.block << " in a block): " << b.where;
    }

    // The menus' regions over the limits: each excused only by a cause it shows, within its bounds.
    static void check_attract_world(const pictures::region_verdict& r, const picture& sw, const picture& bd)
    {
        for (const pictures::region_result& o : r.over) {
            const attract_cause* c = attract_cause_in(sw, bd, o.x, o.y);
            EXPECT_TRUE(c && o.ratio <= c->bound)
                << "region (" << o.x << "," << o.y << ") differs " << o.ratio << " times between the renderers"
                << (c ? std::string(" (allowed ") + std::to_string(c->bound) + ": " + c->why + ")" : std::string());
        }
        for (const pictures::region_result& o : r.hue_over) {
            const attract_cause* c = attract_cause_in(sw, bd, o.x, o.y);
            EXPECT_TRUE(c && o.hue <= c->hue_bound)
                << "region (" << o.x << "," << o.y << ") has hues " << o.hue << " degrees apart on the renderers"
                << (c ? std::string(" (allowed ") + std::to_string(c->hue_bound) + ": " + c->why + ")" : std::string());
        }
    }

    void page(const char* label, const std::string& name, uint8_t expected)
    {
        choose(label);
        ASSERT_EQ(menu_page_shown, expected) << name;
        check(name);
    }

    void back()
    {
        key(SDL_SCANCODE_ESCAPE);
        passes(20);
    }

    // A left click at a screen point. On the board the game holds the mouse and follows its
    // relative motion; in a window it takes the pointer's position: the motion carries both.
    void click(int x, int y) { game_driver::click(x, y, true); }

    // F1-F12, with Shift for the cameras; `still`: as short as the input timer allows.
    void fkey(int n, bool shift, bool still = false)
    {
        const auto code = SDL_Scancode(SDL_SCANCODE_F1 + n - 1);
        if (shift)
            key_event(SDL_SCANCODE_LSHIFT, true);
        key_event(code, true);
        // The key flags follow the input timer, which runs on the clock: a short press.
        passes(2);
        key_event(code, false);
        if (shift)
            key_event(SDL_SCANCODE_LSHIFT, false);
        passes(still ? 1 : 10);
    }
};

TEST_P(ScreensTest, EveryScreenAgreesOnBothRenderers)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    ASSERT_EQ(glide_active, board_first);
    // The depth grid is drawn as lines on the board and as dots in software: left out here, as it
    // would fill the world's flat cells on one renderer only.
    depth_grid_enabled = 0;
    passes(60);
    ASSERT_TRUE(menu_visible);
    ASSERT_EQ(menu_page_shown, 0);
    check("menu-main");

    page("multiplayer", "menu-multiplayer", 2);
    page("player-options", "menu-player-options", 18);
    back();
    back();
    ASSERT_EQ(menu_page_shown, 0);

    page("options", "menu-options", 3);
    page("display", "menu-display", 10);
    back();
    page("control", "menu-control", 24);
    page("mouse-options", "menu-mouse-options", 25);
    back();
    page("control-define", "menu-control-define", PAGE_CONTROL_DEFINE);
    back();
    back();
    page("sound", "menu-sound", 11);
    back();
    page("misc", "menu-misc", 17);
    back();
    back();
    ASSERT_EQ(menu_page_shown, 0);

    page("highscores", "hall-of-fame", PAGE_HALL_OF_FAME);
    back();
    page("credits", "credits", PAGE_CREDITS_1);
    back();
    ASSERT_EQ(menu_page_shown, 0);

    page("single-player", "menu-single-player", 1);
    page("load-game", "menu-load-game", 26);
    back();
    page("new-game", "menu-new-game", 6);
    choose("eco-systems");
    passes(60);
    ASSERT_EQ(screen_mode, 5);
    passes(500);  // the story's text is typed from its second second on
    check("intro-story", {}, 2);  // a line of small dim letters over the movie
    key(SDL_SCANCODE_SPACE);
    passes(60);
    ASSERT_EQ(screen_mode, 4);
    ASSERT_EQ(briefing_state, 1);
    passes(250);  // the panel and the map are up
    check("briefing");
    key(SDL_SCANCODE_SPACE);
    passes(60);
    ASSERT_EQ(screen_mode, 3);
    passes(300);
    check("ship-select");
    {
        // The three ships on the turntable.
        const auto [sw, bd] = renderer_pair("ship-select-ships");
        check_area("ship select's ships", pictures::mean_of(sw, SHIPS_X0, SHIPS_Y0, SHIPS_X1, SHIPS_Y1),
                   pictures::mean_of(bd, SHIPS_X0, SHIPS_Y0, SHIPS_X1, SHIPS_Y1));
    }
    key(SDL_SCANCODE_RETURN);
    passes(100);
    ASSERT_EQ(screen_mode, 2);
    passes(20);
    check("docking-bay");
    for (int tries = 0; tries < 3 && screen_mode == 2; ++tries) {
        click(305, 376);  // UNDOCK
        passes(150);
    }
    ASSERT_EQ(screen_mode, 1);
    ASSERT_FALSE(menu_visible);
    check("cockpit");  // just out of the base, the headlights on


    // The console pages, F1-F6 on the left display and F7-F12 on the right.
    for (int f = 1; f <= 12; ++f) {
        fkey(f, false);
        // The switch keeps the player's console pages.
        std::vector<int32_t> pages;
        for (const console_display& c : consoles)
            pages.push_back(c.page);
        check("cockpit-F" + std::to_string(f), [&] {
            for (size_t c = 0; c < pages.size(); ++c)
                EXPECT_EQ(consoles[c].page, pages[c]) << "console " << c;
        });
        if (f == 4) {
            // The camera console's window (128 x 128 at the left console) as a whole.
            const int x = consoles[0].x, y = consoles[0].y;
            ASSERT_TRUE(x >= 0 && y >= 0 && x + 128 <= pictures::W && y + 128 <= pictures::H);
            const auto [sw, bd] = renderer_pair("camera-console");
            check_area("camera console", pictures::mean_of(sw, x, y, x + 128, y + 128),
                       pictures::mean_of(bd, x, y, x + 128, y + 128));
        }
    }
    // The cameras, Shift with F1-F9; the first is the cockpit's own view.
    for (int f = 2; f <= 9; ++f) {
        fkey(f, true);
        const int32_t mode = camera_mode;
        const camera_record pose = camera_table[mode];
        // The renderer switch keeps the camera where it was (pressing its key again would place
        // it afresh).
        check("camera-" + std::to_string(f), [&] {
            EXPECT_EQ(camera_mode, mode);
            const camera_record& now = camera_table[mode];
            EXPECT_TRUE(now.x == pose.x && now.y == pose.y && now.z == pose.z)
                << now.x << " " << now.y << " " << now.z << " was " << pose.x << " " << pose.y << " " << pose.z;
        });
    }
    fkey(1, true);

    key(SDL_SCANCODE_ESCAPE);
    passes(30);
    ASSERT_TRUE(menu_visible);
    ASSERT_EQ(menu_set, 1);
    check("in-game-menu");
    page("load/save", "in-game-load-save", 1);
    page("save-game", "in-game-save-game", 27);
    back();
    back();
    page("options", "in-game-options", 3);
    back();
    page("help", "help", PAGE_HELP);
    back();
    back();
    passes(30);
    ASSERT_FALSE(menu_visible);

    // Low over the ground with the headlights on: full thrust, the nose down for a second and
    // up again, the ground filling the view about a hundred units below. (Lower, the hull stirs
    // up sediment, which the two renderers draw by their own rules: software as blue light-map
    // layers, the board as pale sprites; that is left out here.)
    {
        key_event(SDL_SCANCODE_A, true);
        key_event(SDL_SCANCODE_UP, true);  // the nose goes down
        passes(10);
        key_event(SDL_SCANCODE_UP, false);
        key_event(SDL_SCANCODE_DOWN, true);
        passes(10);
        key_event(SDL_SCANCODE_DOWN, false);
        passes(30);
        key_event(SDL_SCANCODE_A, false);
        const game_object& o = objects[view_object];
        const float above = o.y - terrain_height_at(0, o.x, o.z);
        int smoke = 0;
        for (int32_t k = 0; k < particle_count; ++k)
            smoke += particles[particle_list[k]].kind == 207;
        std::printf("[low] %.0f units above the ground, pitch %.2f, %d sediment puffs\n", double(above),
                    double(o.pitch), smoke);
        ASSERT_EQ(screen_mode, 1);
        EXPECT_LT(above, 160.0f) << "low over the ground";
        check("cockpit-low");
        // The camera console low over the ground, its window full of the ground near the vehicle.
        fkey(4, false);
        const int x = consoles[0].x, y = consoles[0].y;
        ASSERT_TRUE(x >= 0 && y >= 0 && x + 128 <= pictures::W && y + 128 <= pictures::H);
        const auto [sw, bd] = renderer_pair("camera-console-low");
        check_area("camera console, low over the ground", pictures::mean_of(sw, x, y, x + 128, y + 128),
                   pictures::mean_of(bd, x, y, x + 128, y + 128));
    }

    // Low over the ground, the headlights off (H held 0.1 s): the 3-D view with them off, and how
    // much they change it, alike on both renderers.
    {
        const auto on = renderer_pair("headlights-on");
        key_event(SDL_SCANCODE_H, true);
        passes(5);
        key_event(SDL_SCANCODE_H, false);
        passes(10);
        const auto off = renderer_pair("headlights-off");
        auto view = [](const picture& p) { return pictures::mean_of(p, VIEW_X0, VIEW_Y0, VIEW_X1, VIEW_Y1); };
        check_area("3-D view, headlights off", view(off.first), view(off.second));
        // The change they make on each renderer, as the brightness of an area (the hue unchanged).
        const double sw_change = view(on.first).luma / std::max(1.0, view(off.first).luma);
        const double bd_change = view(on.second).luma / std::max(1.0, view(off.second).luma);
        pictures::area_mean sw_m, bd_m;
        sw_m.luma = 100.0 * sw_change, bd_m.luma = 100.0 * bd_change;
        std::printf("[area] the headlights change the view %.2f times in software, %.2f times on the board\n",
                    sw_change, bd_change);
        check_area("the headlights' change", sw_m, bd_m);
    }

    mission_end_key_on = true;
    key(SDL_SCANCODE_KP_MULTIPLY);  // the mission completed
    passes(80);
    mission_end_key_on = false;
    ASSERT_EQ(screen_mode, 4);
    ASSERT_EQ(briefing_state, 3);
    check("debriefing");
    click(60, 400);  // the menu button
    passes(80);
    ASSERT_TRUE(menu_visible);
    check("menu-after-mission");

    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

INSTANTIATE_TEST_SUITE_P(Renderers, ScreensTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "BoardFirst" : "SoftwareFirst"); });

} // namespace

namespace {

struct DockingTest : ScreensTest {
    void SetUp() override
    {
        ScreensTest::SetUp();
        screen_mode = 0; // as a fresh process starts (a case before may have ended in the bay)
        folder = std::string(MD_BIN_DIR) + "/../screens/docking-" + (board_first ? "board-first" : "software-first");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
    }

    // The campaign's first mission started from the menus, the vehicle undocked.
    void to_the_first_mission()
    {
        ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
        depth_grid_enabled = 0;
        for (int i = 0; i < 30 && !menu_visible; ++i)
            passes(20);
        choose("single-player");
        choose("new-game");
        choose("eco-systems");
        passes(60);
        // As game_driver's walk, with this test's click (on the board the game follows the
        // mouse's relative motion).
        int settled = 0; // passes in a row in the running mission
        for (int i = 0; i < 600 && !quit && settled < 20; ++i) {
            const bool running =
                screen_mode == 1 && briefing_state == 0 && story_state == 0 && sim_suspend == 0 && !menu_visible;
            settled = running ? settled + 1 : 0;

            if (running) {
                passes(1);
            } else if (screen_mode == 5 || screen_mode == 4) {
                key(SDL_SCANCODE_SPACE);
            } else if (screen_mode == 3) {
                passes(300);
                key(SDL_SCANCODE_RETURN);
            } else if (screen_mode == 2) {
                passes(20);
                click(305, 376); // UNDOCK
                passes(100);
            } else {
                passes(5);
            }
        }
        passes(20);
        ASSERT_EQ(screen_mode, 1);
        ASSERT_FALSE(menu_visible);
    }

    static const vehicle_state* player_vehicle()
    {
        if (view_object < 0 || view_object >= OBJECT_CAPACITY)
            return nullptr;
        const game_object& o = objects[view_object];
        return (o.kind & 1) && o.record >= 0 && o.record < VEHICLE_CAPACITY ? &vehicles[o.record] : nullptr;
    }
};

// Undocked in the first mission with the headlights on, D hands the vehicle to the docking
// autopilot, which flies it back into the base. At moments along the way the picture is taken on
// both renderers: the 3-D view's mean brightness differs by at most 2x, and neither draws more than
// 3% of it pure white.
TEST_P(DockingTest, DockingUnderHeadlightsIsAlikeOnBothRenderers)
{
    to_the_first_mission();
    const vehicle_state* v = player_vehicle();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->toggles & TG_LAMPS) << "the headlights are on from the start";
    // Once the dock has let the vehicle go, D held for 0.1 s asks for the docking autopilot. (The
    // vehicle, left without thrust just outside the bay, is taken back by the dock whether the
    // autopilot engages or not.)
    for (int i = 0; i < 60 && (v->state & 1); ++i)
        passes(5);
    ASSERT_EQ(v->state & 1, 0) << "the dock let the vehicle go";
    key_event(SDL_SCANCODE_D, true);
    passes(5);
    key_event(SDL_SCANCODE_D, false);
    int moments = 0;
    double worst = 1.0;
    for (int step = 0; step < 60 && screen_mode == 1 && !quit; ++step) {
        passes(20);
        if (screen_mode != 1)
            break;
        const bool board = glide_active;
        ASSERT_EQ(board, board_first);
        const picture here = shown();
        alt_f2({});
        ASSERT_NE(glide_active, board);
        const picture there = shown();
        alt_f2({});
        ASSERT_EQ(glide_active, board);
        const picture& sw = board ? there : here;
        const picture& bd = board ? here : there;
        char name[64];
        std::snprintf(name, sizeof name, "/docking-%02d-", step);
        pictures::save_bmp(sw, folder + name + "software.bmp");
        pictures::save_bmp(bd, folder + name + "board.bmp");
        const pictures::area_mean s = pictures::mean_of(sw, VIEW_X0, VIEW_Y0, VIEW_X1, VIEW_Y1);
        const pictures::area_mean b = pictures::mean_of(bd, VIEW_X0, VIEW_Y0, VIEW_X1, VIEW_Y1);
        const double ratio = pictures::brightness_ratio(s.luma, b.luma, 0.0);
        worst = std::max(worst, ratio);
        EXPECT_LE(ratio, 2.0) << "moment " << step << ": software " << s.luma << ", board " << b.luma;
        EXPECT_LE(s.white, 0.03) << "moment " << step << ": software white";
        EXPECT_LE(b.white, 0.03) << "moment " << step << ": board white";
        ++moments;
    }
    EXPECT_GE(moments, 5);
    EXPECT_EQ(screen_mode, 2) << "the vehicle docked";
    std::printf("docking: %d moments, the brightest renderer at most %.2f times the other\n", moments, worst);
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

// The player's console pages (F4: the camera on the left console, F11: the messages on the right)
// stay over Alt+F2 and back, lit in their frames.
TEST_P(DockingTest, ConsolePagesStayOverTheRendererSwitch)
{
    to_the_first_mission();
    fkey(4, false);
    fkey(11, false);
    ASSERT_EQ(consoles[0].page, 4);
    ASSERT_EQ(consoles[1].page, 5);
    const int32_t frames[2] = {consoles[0].frame_image, consoles[1].frame_image};
    for (int n = 0; n < 2; ++n) {
        alt_f2({});
        ASSERT_NE(glide_active, board_first == (n == 0)) << "Alt+F2 switched the renderer";
        EXPECT_EQ(consoles[0].page, 4) << "switch " << n + 1;
        EXPECT_EQ(consoles[1].page, 5) << "switch " << n + 1;
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(consoles[c].frame_image, frames[c]);
            EXPECT_EQ(panel_images[frames[c]].lit, 1) << "console " << c << "'s frame shows its page key lit";
        }
    }
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

INSTANTIATE_TEST_SUITE_P(Renderers, DockingTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "BoardFirst" : "SoftwareFirst"); });

} // namespace
