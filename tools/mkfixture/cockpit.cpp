// The cockpit's files of the demo pack: the panel pictures of the three panel sets (ES, EF, EH) as
// ".lcb" sprites at their screen positions, and the horizon ball's picture and sphere mask.
//
// Each set is drawn twice on full-screen layers, once with every lamp, sign and page key unlit and
// the meters empty, once with everything lit and full. The panel picture is the unlit layer
// outside the view window and the console pages; every other picture is one element's mask cut
// from the lit or the unlit layer, so a lit picture and its " back" twin cover the same pixels and
// the panel already shows every element in its unlit state.
#include "tools/mkfixture/fixture.h"

#include "cockpit/panel_sets.h"
#include "shell/fonts.h"
#include "shell/images.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace cockpit_pictures {

namespace {

constexpr int SW = 640, SH = 480;
// The 3-D view's window in the full cockpit (right and bottom exclusive) and its lip.
constexpr int VIEW_L = 140, VIEW_T = 40, VIEW_R = 500, VIEW_B = 283;
constexpr int LIP = 4;
constexpr int PAGE = 128;

// ---- colours and layers ------------------------------------------------------------------------

struct rgb {
    float r, g, b;
};
rgb mix(rgb a, rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
rgb times(rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }

const uint8_t bayer4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

uint16_t to565(rgb c, int x, int y)
{
    float d = (float(bayer4[(y & 3) * 4 + (x & 3)]) + 0.5f) / 16.0f;
    auto q = [d](float v, int top) {
        int k = int(std::floor(std::clamp(v, 0.0f, 255.0f) * float(top) / 255.0f + d));
        return std::min(k, top);
    };
    return uint16_t(q(c.r, 31) << 11 | q(c.g, 63) << 5 | q(c.b, 31));
}

uint32_t hash(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    v ^= v >> 16;
    return v;
}
float noise(uint32_t a, uint32_t b) { return float(hash(a * 0x9E3779B1u + b) & 0xFFFF) / 65535.0f; }

struct layer {
    std::vector<rgb> px = std::vector<rgb>(size_t(SW) * SH);
    rgb& at(int x, int y) { return px[size_t(y) * SW + size_t(x)]; }
    void put(int x, int y, rgb c, float a = 1.0f)
    {
        if (x < 0 || y < 0 || x >= SW || y >= SH || a <= 0.0f)
            return;
        rgb& p = at(x, y);
        p = mix(p, c, std::min(a, 1.0f));
    }
};

struct mask {
    std::vector<uint8_t> m = std::vector<uint8_t>(size_t(SW) * SH, 0);
    void set(int x, int y)
    {
        if (x >= 0 && y >= 0 && x < SW && y < SH)
            m[size_t(y) * SW + size_t(x)] = 1;
    }
    bool get(int x, int y) const { return m[size_t(y) * SW + size_t(x)] != 0; }
    void add(const mask& o)
    {
        for (size_t i = 0; i < m.size(); ++i)
            m[i] |= o.m[i];
    }
};

// A set drawn with everything unlit and with everything lit.
struct pair_of_layers {
    layer unlit, lit;
};

// ---- shapes ------------------------------------------------------------------------------------

float rounded_rect_distance(float px, float py, float x0, float y0, float x1, float y1, float radius)
{
    float cx = (x0 + x1) * 0.5f, cy = (y0 + y1) * 0.5f;
    float qx = std::fabs(px - cx) - (x1 - x0) * 0.5f + radius;
    float qy = std::fabs(py - cy) - (y1 - y0) * 0.5f + radius;
    float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

// Calls f(x, y, t) for the pixels of a rounded rectangle, t the row's place from 0 (top) to 1.
void for_rounded_rect(int x0, int y0, int x1, int y1, float radius, const std::function<void(int, int, float)>& f)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, float(x0), float(y0), float(x1), float(y1),
                                      radius) <= 0.0f)
                f(x, y, y1 - y0 > 1 ? float(y - y0) / float(y1 - y0 - 1) : 0.0f);
}

// A bevel of width w along the inside of a rectangle: light on the top and left edges, dark on
// the bottom and right ones (the other way round when sunk).
void bevel(layer& l, int x0, int y0, int x1, int y1, int w, rgb light, rgb dark, bool sunk)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            int tl = std::min(x - x0, y - y0), br = std::min(x1 - 1 - x, y1 - 1 - y);
            int d = std::min(tl, br);
            if (d >= w)
                continue;
            bool top_left = tl <= br;
            float a = 0.75f - 0.5f * float(d) / float(w);
            l.put(x, y, top_left != sunk ? light : dark, a);
        }
}

// ---- text --------------------------------------------------------------------------------------

// The set pixels of a text in the built-in 10-row font, relative to its first cell's top-left.
struct text_shape {
    std::vector<std::pair<int, int>> pixels;
    int width = 0;
};

text_shape shape_text(const std::string& s)
{
    constexpr int W = 320, H = 12;
    std::vector<uint16_t> buf(size_t(W) * H, 0);
    text_surface surf{reinterpret_cast<uint8_t*>(buf.data()), W * 2, W, H};
    text_shape t;
    t.width = int(text_blit_clip(surf, 0, 0, s.c_str(), font_a, 10, 0xFFFFFFFFu, 8, TEXT_NO_LIMIT)) - 1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (buf[size_t(y) * W + size_t(x)])
                t.pixels.push_back({x, y});
    return t;
}

// Draws a text with its glyphs' middle row at cy, centred on cx; marks its pixels in m.
void text_centred(layer& l, mask* m, const std::string& s, int cx, int cy, rgb ink)
{
    text_shape t = shape_text(s);
    int x0 = cx - t.width / 2, y0 = cy - 4;
    for (auto [x, y] : t.pixels) {
        l.put(x0 + x, y0 + y, ink);
        if (m)
            m->set(x0 + x, y0 + y);
    }
}

// ---- the sets ----------------------------------------------------------------------------------

struct console_desc {
    int x, y;            // page area's top-left
    int keys;            // page keys 1..keys
    int first_fkey;      // function key of key 1
    int pages[5];        // page of each key
};

struct set_desc {
    const char* prefix;  // "ES"
    std::string panel0;  // image 0's file
    std::string panel2;  // a second panel picture holding the rows from the window's bottom, or ""
    rgb tint;
    int console_count;
    console_desc consoles[3];
    int meter_rows[3];   // speed, damage, energy
    int ball_x, ball_y;  // horizon ball position of the kind that loads the set
};

// A set as the cockpit reads it (cockpit/panel_sets.h: names, consoles, key pages, meters), with
// the generator's own tint and the horizon ball's place.
set_desc described(const panel_set& ps, rgb tint, int ball_x, int ball_y)
{
    set_desc d{};
    d.prefix = ps.prefix;
    d.panel0 = std::string(ps.prefix) + " " + ps.panel + ".lcb";
    if (ps.extra)
        d.panel2 = std::string(ps.prefix) + " " + ps.extra + ".lcb";
    d.tint = tint;
    d.console_count = ps.console_count;
    for (int c = 0; c < ps.console_count; ++c) {
        console_desc& cd = d.consoles[c];
        cd.x = ps.start[c].x;
        cd.y = ps.start[c].y;
        cd.keys = ps.pages;
        int first = 0;
        while (ps.slots[first].console != c)
            ++first;
        cd.first_fkey = first + 1;
        for (int k = 0; k < ps.pages; ++k)
            cd.pages[k] = int(ps.slots[first + k].page);
    }
    for (int m = 0; m < 3; ++m)
        d.meter_rows[m] = ps.meters[m];
    d.ball_x = ball_x;
    d.ball_y = ball_y;
    return d;
}

const set_desc sets[3] = {
    described(PANEL_SET_ES, {74, 84, 96}, 384, 333),
    described(PANEL_SET_EF, {80, 88, 74}, 298, 334),
    described(PANEL_SET_EH, {92, 84, 76}, 555, 361),
};

// The key label of each console page, by its id (a new page needs its label here).
const char* const page_labels[] = {"", "MAP", "SCAN", "HOLD", "CAM", "MSG"};
static_assert(std::size(page_labels) == CONSOLE_PAGES, "a key label for every console page");

// Outer bounds of a console's frame around its page area (right and bottom exclusive).
struct box {
    int x0, y0, x1, y1;
};
box console_frame_box(const console_desc& c) { return {c.x - 8, c.y - 31, c.x + PAGE + 8, c.y + PAGE + 5}; }
// Page key k (0-based) of a console.
box console_key_box(const console_desc& c, int k)
{
    const int strip = PAGE + 10, gap = 2;
    const int w = (strip - gap * (c.keys - 1)) / c.keys;
    const int left = c.x + PAGE / 2 - (w * c.keys + gap * (c.keys - 1)) / 2;
    return {left + k * (w + gap), c.y - 27, left + k * (w + gap) + w, c.y - 5};
}

bool in_box(const box& b, int x, int y) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; }
bool in_view(int x, int y) { return x >= VIEW_L && x < VIEW_R && y >= VIEW_T && y < VIEW_B; }

// The horizon ball's centre on the screen (the sphere mask is centred on row and column 40 of the
// rotated image, whose row 17 and column 0 go to (X - 17, Y)).
constexpr int BALL_MASK_RADIUS_TENTHS = 235;
int ball_cx(const set_desc& s) { return s.ball_x + 23; }
int ball_cy(const set_desc& s) { return s.ball_y + 23; }

// ---- drawing a set -----------------------------------------------------------------------------

struct set_masks {
    mask panel;                  // panel picture
    mask border;                 // the lip round the view window
    mask meter[3];               // speed, damage, energy bars (the reverse one shares speed's)
    mask lamp[4];                // engine, sonar, comm, headlights
    mask sign[2];                // docking, mission
    mask bezel[3];               // console frames without keys
    mask key[3][5];
};

struct meter_place {
    int x0, y0, w, h;
};

constexpr int METER_W = 14;
// Meters stand side by side on the left plate, their tops level and the group centred.
meter_place meter_at(const set_desc& s, int i)
{
    const int tallest = std::max({s.meter_rows[0], s.meter_rows[1], s.meter_rows[2]});
    const int plate_top = 46, plate_bottom = 277;
    const int top = plate_top + (plate_bottom - plate_top - (14 + tallest)) / 2 + 14;
    const int centres[3] = {27, 67, 107};
    return {centres[i] - METER_W / 2, top, METER_W, s.meter_rows[i]};
}

// Lamps in a 2 x 2 grid on the right plate, the two signs below them.
constexpr int LAMP_R = 9;
void lamp_centre(int i, int& cx, int& cy)
{
    cx = i % 2 == 0 ? 539 : 601;
    cy = 84 + (i / 2) * 46;
}
box sign_box(int i) { return {514, 178 + i * 30, 626, 200 + i * 30}; }

rgb metal(const set_desc& s, int x, int y)
{
    float streak = noise(uint32_t(y), 17) * 0.6f + noise(uint32_t(x >> 4), uint32_t(y)) * 0.25f +
                   noise(uint32_t(x), uint32_t(y) + 991) * 0.15f;
    float shade = 0.92f + 0.1f * streak - 0.08f * float(y) / float(SH);
    return times(s.tint, shade);
}

void screw(layer& l, const set_desc& s, int cx, int cy)
{
    for (int y = cy - 3; y <= cy + 3; ++y)
        for (int x = cx - 3; x <= cx + 3; ++x) {
            float d = std::hypot(float(x - cx), float(y - cy));
            if (d > 3.4f)
                continue;
            float lightness = 1.25f - 0.12f * float((x - cx) + (y - cy));
            rgb c = times(s.tint, lightness);
            if (std::abs((x - cx) - (y - cy)) == 0 && d < 2.6f)
                c = times(s.tint, 0.35f);
            l.put(x, y, c, std::clamp(3.4f - d, 0.0f, 1.0f));
        }
}

// A recessed plate with screws at the corners in `screws` (1 top left, 2 top right, 4 bottom
// left, 8 bottom right).
void plate(layer& l, const set_desc& s, int x0, int y0, int x1, int y1, int screws)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            l.put(x, y, times(l.at(x, y), 0.82f));
    bevel(l, x0, y0, x1, y1, 2, times(s.tint, 1.6f), times(s.tint, 0.3f), true);
    for (int corner = 0; corner < 4; ++corner)
        if (screws & (1 << corner))
            screw(l, s, corner % 2 ? x1 - 7 : x0 + 6, corner / 2 ? y1 - 7 : y0 + 6);
}

// Meter bar pixels: full (lit) a coloured gradient, empty a dark recess; both with segment lines.
rgb meter_colour(int which, bool reverse, bool full, int row, int rows)
{
    const bool line = row % 4 == 3;
    if (!full)
        return line ? rgb{10, 12, 14} : rgb{24, 28, 32};
    float t = rows > 1 ? float(row) / float(rows - 1) : 0.0f;  // 0 top, 1 bottom
    rgb top, bottom;
    if (reverse) {
        top = {255, 90, 60};
        bottom = {150, 30, 20};
    } else if (which == 0) {
        top = {240, 240, 90};
        bottom = {60, 200, 90};
    } else if (which == 1) {
        top = {250, 190, 70};
        bottom = {200, 110, 30};
    } else {
        top = {120, 220, 255};
        bottom = {40, 110, 220};
    }
    rgb c = mix(top, bottom, t);
    return line ? times(c, 0.55f) : c;
}

void draw_meter_housings(layer& l, const set_desc& s)
{
    const char* labels[3] = {"SPEED", "ARMOR", "ENERGY"};
    for (int i = 0; i < 3; ++i) {
        meter_place m = meter_at(s, i);
        // Recess round the bar.
        for (int y = m.y0 - 2; y < m.y0 + m.h + 2; ++y)
            for (int x = m.x0 - 2; x < m.x0 + m.w + 2; ++x)
                l.put(x, y, rgb{14, 16, 18});
        bevel(l, m.x0 - 3, m.y0 - 3, m.x0 + m.w + 3, m.y0 + m.h + 3, 1, times(s.tint, 1.7f), times(s.tint, 0.3f), true);
        // Scale: a tick every tenth, long ones at the ends and the middle.
        for (int k = 0; k <= 10; ++k) {
            int y = m.y0 + (m.h - 1) * k / 10;
            int len = k % 5 == 0 ? 5 : 3;
            for (int x = m.x0 + m.w + 4; x < m.x0 + m.w + 4 + len; ++x)
                l.put(x, y, rgb{150, 220, 160});
        }
        text_centred(l, nullptr, labels[i], m.x0 + m.w / 2, m.y0 - 10, rgb{170, 215, 175});
    }
}

void draw_lamp(layer& l, mask* m, const set_desc& s, int i, bool lit)
{
    const char* labels[4] = {"ENGINE", "SONAR", "COMM", "LIGHTS"};
    int cx, cy;
    lamp_centre(i, cx, cy);
    for (int y = cy - LAMP_R - 1; y <= cy + LAMP_R + 1; ++y)
        for (int x = cx - LAMP_R - 1; x <= cx + LAMP_R + 1; ++x) {
            float d = std::hypot(float(x - cx), float(y - cy));
            if (d > float(LAMP_R) + 0.5f)
                continue;
            rgb c;
            if (d > float(LAMP_R) - 2.0f) {
                // Chrome rim, lit from the top left.
                float k = 1.5f - 0.08f * float((x - cx) + (y - cy));
                c = times(s.tint, k);
            } else {
                float t = d / float(LAMP_R - 2);
                c = lit ? mix(rgb{215, 255, 215}, rgb{40, 190, 80}, t) : mix(rgb{40, 62, 46}, rgb{14, 26, 18}, t);
                // Highlight on the glass.
                float hx = float(x - (cx - 3)), hy = float(y - (cy - 3));
                if (hx * hx + hy * hy < 3.0f)
                    c = mix(c, rgb{255, 255, 255}, lit ? 0.6f : 0.35f);
            }
            l.put(x, y, c);
            if (m)
                m->set(x, y);
        }
    // The label under the lens leaves blank rows between the two.
    text_centred(l, m, labels[i], cx, cy + LAMP_R + 8, lit ? rgb{225, 250, 225} : rgb{118, 132, 122});
}

void draw_sign(layer& l, mask* m, int i, bool lit)
{
    const char* labels[2] = {"DOCKING", "MESSAGE"};
    box b = sign_box(i);
    for_rounded_rect(b.x0, b.y0, b.x1, b.y1, 3.0f, [&](int x, int y, float t) {
        rgb c = lit ? mix(rgb{255, 205, 90}, rgb{220, 140, 30}, t) : mix(rgb{62, 50, 34}, rgb{40, 32, 22}, t);
        bool edge = x == b.x0 || x == b.x1 - 1 || y == b.y0 || y == b.y1 - 1;
        if (edge)
            c = lit ? rgb{130, 80, 20} : rgb{20, 16, 12};
        l.put(x, y, c);
        if (m)
            m->set(x, y);
    });
    text_centred(l, nullptr, labels[i], (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2,
                 lit ? rgb{60, 30, 0} : rgb{120, 100, 70});
}

void draw_bezel(layer& l, mask* m, const set_desc& s, const console_desc& c)
{
    box f = console_frame_box(c);
    for_rounded_rect(f.x0, f.y0, f.x1, f.y1, 5.0f, [&](int x, int y, float t) {
        if (x >= c.x && x < c.x + PAGE && y >= c.y && y < c.y + PAGE)
            return;
        l.put(x, y, times(metal(s, x, y), 1.12f - 0.1f * t));
        if (m)
            m->set(x, y);
    });
    bevel(l, f.x0, f.y0, f.x1, f.y1, 2, times(s.tint, 1.9f), times(s.tint, 0.35f), false);
    // A dark lip round the page.
    for (int y = c.y - 2; y < c.y + PAGE + 2; ++y)
        for (int x = c.x - 2; x < c.x + PAGE + 2; ++x)
            if (!(x >= c.x && x < c.x + PAGE && y >= c.y && y < c.y + PAGE))
                l.put(x, y, rgb{8, 10, 12});
    // The recess of the key strip.
    box k0 = console_key_box(c, 0), kn = console_key_box(c, c.keys - 1);
    bevel(l, k0.x0 - 2, k0.y0 - 2, kn.x1 + 2, kn.y1 + 2, 1, times(s.tint, 1.7f), times(s.tint, 0.3f), true);
}

void draw_key(layer& l, mask* m, const console_desc& c, int k, bool lit)
{
    box b = console_key_box(c, k);
    for_rounded_rect(b.x0, b.y0, b.x1, b.y1, 2.5f, [&](int x, int y, float t) {
        rgb face = lit ? mix(rgb{190, 255, 200}, rgb{70, 200, 100}, t) : mix(rgb{64, 72, 82}, rgb{38, 44, 52}, t);
        if (y == b.y0 || x == b.x0)
            face = times(face, lit ? 1.1f : 1.35f);
        if (y == b.y1 - 1 || x == b.x1 - 1)
            face = times(face, 0.6f);
        l.put(x, y, face);
        if (m)
            m->set(x, y);
    });
    char fkey[8];
    std::snprintf(fkey, sizeof fkey, "F%d", c.first_fkey + k);
    const int cx = (b.x0 + b.x1) / 2;
    text_centred(l, nullptr, fkey, cx, b.y0 + 6, lit ? rgb{20, 70, 30} : rgb{120, 130, 140});
    text_centred(l, nullptr, page_labels[c.pages[k]], cx, b.y0 + 15, lit ? rgb{0, 40, 10} : rgb{175, 185, 195});
}

void draw_ball_housing(layer& l, const set_desc& s)
{
    const int cx = ball_cx(s), cy = ball_cy(s);
    const float inner = float(BALL_MASK_RADIUS_TENTHS) / 10.0f + 1.5f, outer = inner + 6.0f;
    for (int y = cy - int(outer) - 2; y <= cy + int(outer) + 2; ++y)
        for (int x = cx - int(outer) - 2; x <= cx + int(outer) + 2; ++x) {
            float d = std::hypot(float(x - cx) + 0.5f, float(y - cy) + 0.5f);
            if (d < inner) {
                l.put(x, y, rgb{10, 14, 20});
            } else if (d < outer) {
                float k = 1.45f - 0.9f * float((x - cx) + (y - cy)) / (2.0f * outer);
                l.put(x, y, times(s.tint, k), std::clamp(outer - d, 0.0f, 1.0f));
            }
        }
    // Level marks either side of the ball.
    for (int side : {-1, 1})
        for (int i = 0; i < 5; ++i)
            l.put(cx + side * (int(outer) + 2 + i), cy, rgb{150, 220, 160});
    text_centred(l, nullptr, "ATTITUDE", cx, cy + int(outer) + 9, rgb{170, 215, 175});
}

// Draws a set on both layers and records the elements' masks.
void draw_set(const set_desc& s, pair_of_layers& L, set_masks& M)
{
    for (layer* l : {&L.unlit, &L.lit}) {
        for (int y = 0; y < SH; ++y)
            for (int x = 0; x < SW; ++x)
                l->at(x, y) = metal(s, x, y);
        plate(*l, s, 8, 46, 132, 277, 4 | 8);
        plate(*l, s, 508, 46, 632, 277, 15);
        plate(*l, s, 8, 291, 632, 477, 0);
        for (int cx : {12, 627})
            for (int cy : {12, 27})
                screw(*l, s, cx, cy);
        // The nameplate of the top band and vents beside it.
        for_rounded_rect(286, 10, 354, 30, 4.0f, [&](int x, int y, float t) {
            l->put(x, y, times(s.tint, 1.35f - 0.3f * t));
        });
        bevel(*l, 286, 10, 354, 30, 1, times(s.tint, 2.0f), times(s.tint, 0.35f), false);
        text_centred(*l, nullptr, s.prefix, 320, 20, rgb{235, 240, 245});
        for (int v = 0; v < 8; ++v)
            for (int side : {-1, 1}) {
                int x0 = 320 + side * (60 + v * 10) - (side < 0 ? 6 : 0);
                for (int y = 14; y < 26; ++y)
                    for (int x = x0; x < x0 + 6; ++x)
                        l->put(x, y, x == x0 || y == 14 ? rgb{12, 14, 16} : times(s.tint, 0.55f));
            }
        draw_meter_housings(*l, s);
        draw_ball_housing(*l, s);
        // The lip of the view window, from light metal to black at the window's edge.
        for (int y = VIEW_T - LIP; y < VIEW_B + LIP; ++y)
            for (int x = VIEW_L - LIP; x < VIEW_R + LIP; ++x) {
                if (in_view(x, y))
                    continue;
                int d = std::max({VIEW_L - x, x - (VIEW_R - 1), VIEW_T - y, y - (VIEW_B - 1)});  // 1..LIP
                const rgb shades[LIP] = {{6, 8, 10}, times(s.tint, 0.35f), times(s.tint, 0.7f), times(s.tint, 1.5f)};
                l->put(x, y, shades[d - 1]);
                if (l == &L.unlit)
                    M.border.set(x, y);
            }
    }
    for (int i = 0; i < s.console_count; ++i) {
        const console_desc& c = s.consoles[i];
        draw_bezel(L.unlit, &M.bezel[i], s, c);
        draw_bezel(L.lit, nullptr, s, c);
        for (int k = 0; k < c.keys; ++k) {
            draw_key(L.unlit, &M.key[i][k], c, k, false);
            draw_key(L.lit, nullptr, c, k, true);
            // The bezel's own pixels leave the keys out, so that a frame picture shows one key.
            for (size_t j = 0; j < M.bezel[i].m.size(); ++j)
                M.bezel[i].m[j] &= uint8_t(!M.key[i][k].m[j]);
        }
    }
    for (int i = 0; i < 4; ++i) {
        draw_lamp(L.unlit, &M.lamp[i], s, i, false);
        draw_lamp(L.lit, nullptr, s, i, true);
    }
    for (int i = 0; i < 2; ++i) {
        draw_sign(L.unlit, &M.sign[i], i, false);
        draw_sign(L.lit, nullptr, i, true);
    }
    for (int i = 0; i < 3; ++i) {
        meter_place m = meter_at(s, i);
        for (int y = m.y0; y < m.y0 + m.h; ++y)
            for (int x = m.x0; x < m.x0 + m.w; ++x) {
                L.unlit.at(x, y) = meter_colour(i, false, false, y - m.y0, m.h);
                L.lit.at(x, y) = meter_colour(i, false, true, y - m.y0, m.h);
                M.meter[i].set(x, y);
            }
    }
    // The panel: everything but the view window and the console pages.
    for (int y = 0; y < SH; ++y)
        for (int x = 0; x < SW; ++x) {
            bool page = false;
            for (int i = 0; i < s.console_count; ++i)
                page = page || in_box({s.consoles[i].x, s.consoles[i].y, s.consoles[i].x + PAGE, s.consoles[i].y + PAGE}, x, y);
            if (!page && !in_view(x, y))
                M.panel.set(x, y);
        }
}

// ---- sprites -----------------------------------------------------------------------------------

constexpr uint16_t sprite_key = 0xF81F;

// An ".lcb" sprite of the masked pixels within rows [row0, row1), placed at its own bounds.
fixture_bytes lcb(const mask& m, const std::function<uint16_t(int, int)>& pixel, int row0 = 0, int row1 = SH)
{
    int x0 = SW, y0 = SH, x1 = 0, y1 = 0;
    for (int y = row0; y < row1; ++y)
        for (int x = 0; x < SW; ++x)
            if (m.get(x, y)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x + 1);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y + 1);
            }
    if (x1 <= x0) {
        std::fprintf(stderr, "mkfixture: an empty cockpit picture\n");
        std::exit(1);
    }
    const int w = x1 - x0, h = y1 - y0;
    std::vector<uint16_t> px(size_t(w) * size_t(h), sprite_key);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (m.get(x, y)) {
                uint16_t v = pixel(x, y);
                px[size_t(y - y0) * size_t(w) + size_t(x - x0)] = v == sprite_key ? uint16_t(sprite_key - 1) : v;
            }
    fixture_bytes out(size_t(w) * size_t(h) * 4 + size_t(h) * 8 + 64);
    uint32_t n = sprite_encode(px.data(), w, h, w, sprite_key, uint32_t(y0) | uint32_t(x0) << 16, out.data(),
                               uint32_t(out.size()));
    if (n == 0) {
        std::fprintf(stderr, "mkfixture: a cockpit picture does not fit its buffer\n");
        std::exit(1);
    }
    out.resize(n);
    return out;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void add_set(fixture_output& out, const set_desc& s)
{
    pair_of_layers L;
    set_masks M;
    draw_set(s, L, M);
    auto unlit = [&](int x, int y) { return to565(L.unlit.at(x, y), x, y); };
    auto lit = [&](int x, int y) { return to565(L.lit.at(x, y), x, y); };
    const std::string p = std::string(s.prefix) + " ";
    auto put = [&](const std::string& name, fixture_bytes bytes) { out.pack_files[lower(name)] = std::move(bytes); };
    auto put_pair = [&](const std::string& name, const mask& m) {
        put(p + name + ".lcb", lcb(m, lit));
        put(p + name + " back.lcb", lcb(m, unlit));
    };

    if (!s.panel2.empty()) {
        put(s.panel0, lcb(M.panel, unlit, 0, VIEW_B));
        put(s.panel2, lcb(M.panel, unlit, VIEW_B, SH));
    } else {
        put(s.panel0, lcb(M.panel, unlit));
    }
    put(p + "Border.lcb", lcb(M.border, unlit));

    const char* meters[3] = {"Speed", "Damage", "Energy"};
    for (int i = 0; i < 3; ++i)
        put_pair(std::string("Meter ") + meters[i], M.meter[i]);
    const meter_place sp = meter_at(s, 0);
    put(p + "Meter Speed Reverse.lcb",
        lcb(M.meter[0], [&](int x, int y) { return to565(meter_colour(0, true, true, y - sp.y0, sp.h), x, y); }));
    put(p + "Meter Speed Reverse back.lcb", lcb(M.meter[0], unlit));

    const char* lamps[4] = {"Engine", "Sonar", "Comm", "Headlights"};
    for (int i = 0; i < 4; ++i)
        put_pair(std::string("Button ") + lamps[i], M.lamp[i]);
    put_pair("Sign Docking", M.sign[0]);
    put_pair("Sign Mission", M.sign[1]);

    for (int i = 0; i < s.console_count; ++i)
        for (int k = 0; k < s.consoles[i].keys; ++k) {
            mask frame = M.bezel[i];
            frame.add(M.key[i][k]);
            char name[32];
            std::snprintf(name, sizeof name, "Console %d-%d", i + 1, k + 1);
            put_pair(name, frame);
        }
}

// ---- horizon ball ------------------------------------------------------------------------------

// "horizon.565": 80 x 161 pixels, sky above row 80 and ground below, 2.25 degrees a row, with a
// pitch ladder every 10 degrees.
fixture_bytes make_horizon_picture()
{
    constexpr int W = 80, H = 161, LEVEL = 80;
    fixture_bytes b;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float t = std::fabs(float(y - LEVEL)) / float(LEVEL);
            rgb c = y < LEVEL ? mix(rgb{70, 140, 215}, rgb{12, 34, 96}, t) : mix(rgb{150, 100, 50}, rgb{58, 36, 16}, t);
            if (y == LEVEL || y == LEVEL - 1)
                c = rgb{245, 245, 245};
            for (int k = 1; k <= 8; ++k) {
                int off = int(std::lround(float(k) * 40.0f / 9.0f));
                int half = k % 3 == 0 ? 12 : 6;
                if ((y == LEVEL - off || y == LEVEL + off) && std::abs(x - 40) <= half)
                    c = y < LEVEL ? rgb{235, 240, 250} : rgb{240, 215, 170};
            }
            fixture_put_u16(b, to565(c, x, y));
        }
    return b;
}

// "horizon Sphere.dat": the screen-row offset, then one word per rotated row from row 17 (bits
// 0-6 byte offset, bit 7 a leading pixel, bits 8-14 pixel pairs, bit 15 a trailing pixel), then 0.
fixture_bytes make_sphere_mask()
{
    fixture_bytes b;
    fixture_put_u16(b, 17);
    const float r = float(BALL_MASK_RADIUS_TENTHS) / 10.0f;
    for (int row = 17; row < 64; ++row) {
        float dy = float(row) + 0.5f - 40.0f;
        float half = std::sqrt(std::max(0.0f, r * r - dy * dy));
        int first = int(std::ceil(40.0f - 0.5f - half)), last = int(std::floor(40.0f - 0.5f + half));
        int n = last - first + 1;
        uint16_t w = uint16_t(first * 2);
        if (n % 2)
            w |= 0x80;
        w |= uint16_t((n / 2) << 8);
        fixture_put_u16(b, w);
    }
    fixture_put_u16(b, 0);
    return b;
}

void demo_cockpit(fixture_output& out)
{
    for (const set_desc& s : sets)
        add_set(out, s);
    out.pack_files["horizon.565"] = make_horizon_picture();
    out.pack_files["horizon sphere.dat"] = make_sphere_mask();
}

} // namespace

} // namespace cockpit_pictures

MKFIXTURE_DEMO("cockpit", cockpit_pictures::demo_cockpit);
