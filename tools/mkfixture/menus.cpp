// The menus' files of the demo pack: the two bitmap fonts with their palettes and glyph styles,
// the menu backdrop, the credits and role-screen pictures, the side pictures and the menu sprites
// (cursor, attract banner, panel, ticker ends, slider, online logo, ship icons). Every letter comes
// from one stroke design, drawn at each size with soft edges.
#include "tools/mkfixture/fixture.h"

#include "shell/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ---- colours and canvases ---------------------------------------------------------------------

struct rgb {
    float r, g, b;
};

rgb mix(rgb a, rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
rgb times(rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
rgb plus(rgb a, rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }

// A colour given by its 5/6/5-bit components: it comes out of the conversion unchanged.
rgb exact565(int r5, int g6, int b5) { return {float(r5) * 255.0f / 31.0f, float(g6) * 255.0f / 63.0f, float(b5) * 255.0f / 31.0f}; }

// The colour behind every menu label: the panel of the backdrop and index 0 of both fonts.
const rgb panel_colour = exact565(2, 8, 9);
const rgb black = {0, 0, 0};
const rgb white = {255, 255, 255};

struct canvas {
    int w, h;
    std::vector<rgb> px;
    std::vector<uint8_t> on;  // sprites: opaque pixels
    canvas(int width, int height, rgb fill, bool opaque = true)
        : w(width), h(height), px(size_t(width) * size_t(height), fill), on(px.size(), opaque ? 1 : 0)
    {
    }
    rgb& at(int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)]; }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
    void set(int x, int y, rgb c)
    {
        if (!inside(x, y))
            return;
        at(x, y) = c;
        on[size_t(y) * size_t(w) + size_t(x)] = 1;
    }
    // Blends over what is there (a sprite pixel becomes opaque).
    void blend(int x, int y, rgb c, float a)
    {
        if (!inside(x, y) || a <= 0.0f)
            return;
        rgb& p = at(x, y);
        p = mix(p, c, std::min(a, 1.0f));
        on[size_t(y) * size_t(w) + size_t(x)] = 1;
    }
    bool opaque(int x, int y) const { return inside(x, y) && on[size_t(y) * size_t(w) + size_t(x)]; }
};

// 4 x 4 ordered dither: gradients in 16 bits without bands. Colours made by exact565 stay exact.
const uint8_t bayer4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

uint16_t to565(rgb c, int x, int y, bool dither)
{
    float d = dither ? (float(bayer4[(y & 3) * 4 + (x & 3)]) + 0.5f) / 16.0f : 0.5f;
    auto q = [d](float v, int top) {
        int k = int(std::floor(std::clamp(v, 0.0f, 255.0f) * float(top) / 255.0f + d + 1e-4f));
        return std::min(k, top);
    };
    return uint16_t(q(c.r, 31) << 11 | q(c.g, 63) << 5 | q(c.b, 31));
}

fixture_bytes picture_bytes(canvas& c)
{
    fixture_bytes out;
    out.reserve(size_t(c.w) * size_t(c.h) * 2);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            fixture_put_u16(out, to565(c.at(x, y), x, y, true));
    return out;
}

// The transparent colour of the sprites' source pictures.
constexpr uint16_t sprite_key = 0xF81F;

// An ".lcc" sprite of the canvas's opaque pixels; the header's row offset is `row` (the canvas's
// first row lies that far below the drawing position), columns are the canvas's own.
fixture_bytes sprite_bytes(canvas& c, uint32_t row, bool dither = false)
{
    std::vector<uint16_t> px(size_t(c.w) * size_t(c.h), sprite_key);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            if (c.opaque(x, y)) {
                uint16_t v = to565(c.at(x, y), x, y, dither);
                px[size_t(y) * size_t(c.w) + size_t(x)] = v == sprite_key ? uint16_t(sprite_key - 1) : v;
            }
    fixture_bytes out(size_t(c.w) * size_t(c.h) * 4 + size_t(c.h) * 8 + 64);
    uint32_t n = sprite_encode(px.data(), c.w, c.h, c.w, sprite_key, SPRITE_LCC + row, out.data(), uint32_t(out.size()));
    if (n == 0) {
        std::fprintf(stderr, "mkfixture: a menu sprite does not fit its buffer\n");
        std::exit(1);
    }
    out.resize(n);
    return out;
}

float smoothstep(float e0, float e1, float x)
{
    float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Signed distance to a rounded rectangle (negative inside).
float rounded_rect_distance(float px, float py, float x0, float y0, float x1, float y1, float radius)
{
    float cx = (x0 + x1) * 0.5f, cy = (y0 + y1) * 0.5f;
    float qx = std::fabs(px - cx) - (x1 - x0) * 0.5f + radius;
    float qy = std::fabs(py - cy) - (y1 - y0) * 0.5f + radius;
    float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

// A rounded rectangle filled by a colour function of the row (soft edge), with an optional border.
template <typename Fill>
void rounded_rect(canvas& c, float x0, float y0, float x1, float y1, float radius, Fill fill, float alpha = 1.0f,
                  float border = 0.0f, rgb border_colour = black)
{
    int ix0 = std::max(0, int(x0) - 2), iy0 = std::max(0, int(y0) - 2);
    int ix1 = std::min(c.w, int(x1) + 3), iy1 = std::min(c.h, int(y1) + 3);
    for (int y = iy0; y < iy1; ++y)
        for (int x = ix0; x < ix1; ++x) {
            float d = rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, x0, y0, x1, y1, radius);
            float cover = std::clamp(0.5f - d, 0.0f, 1.0f);
            if (cover <= 0.0f)
                continue;
            rgb col = fill(float(y) + 0.5f);
            if (border > 0.0f)
                col = mix(col, border_colour, std::clamp(d + border + 0.5f, 0.0f, 1.0f));
            c.blend(x, y, col, cover * alpha);
        }
}

// Deterministic numbers for the scattered details.
struct lcg {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    float unit() { return float(next() & 0xFFFF) / 65535.0f; }
};

// ---- the stroke letters -----------------------------------------------------------------------

// Outlines on a 10 x 14 grid (y down, 14 the baseline): "M x y" moves, "L x y" draws a line,
// "A cx cy rx ry a0 a1" an elliptic arc from angle a0 to a1 in degrees (90 points down), starting
// at its own first point.
struct stroke_glyph {
    char c;
    const char* path;
};
const stroke_glyph stroke_glyphs[] = {
    {'a', "M0 14 L5 0 L10 14 M1.9 9 L8.1 9"},
    {'b', "M0 0 L0 14 M0 0 L5.5 0 A5.5 3.5 3.5 3.5 -90 90 M0 7 L6 7 A6 10.5 4 3.5 -90 90 L0 14"},
    {'c', "A5.2 7 5.2 7 -42 -318"},
    {'d', "M0 0 L0 14 L3.5 14 A3.5 7 6.5 7 90 -90 L0 0"},
    {'e', "M10 0 L0 0 L0 14 L10 14 M0 7 L7.5 7"},
    {'f', "M10 0 L0 0 L0 14 M0 7 L7.5 7"},
    {'g', "A5 7 5 7 -42 -360 L5.5 7"},
    {'h', "M0 0 L0 14 M10 0 L10 14 M0 7 L10 7"},
    {'i', "M5 0 L5 14 M2 0 L8 0 M2 14 L8 14"},
    {'j', "M3 0 L9 0 M9 0 L9 9.5 A4.75 9.5 4.25 4.5 0 180"},
    {'k', "M0 0 L0 14 M10 0 L0 9 M3.6 5.8 L10 14"},
    {'l', "M0 0 L0 14 L10 14"},
    {'m', "M0 14 L0 0 L5 9 L10 0 L10 14"},
    {'n', "M0 14 L0 0 L10 14 L10 0"},
    {'o', "A5 7 5 7 0 360"},
    {'p', "M0 14 L0 0 L6 0 A6 4 4 4 -90 90 L0 8"},
    {'q', "A5 7 5 7 0 360 M6.2 9.8 L10 14"},
    {'r', "M0 14 L0 0 L6 0 A6 4 4 4 -90 90 L0 8 M5.5 8 L10 14"},
    {'s', "A5 3.6 4.6 3.6 -25 -270 A5 10.6 5 3.4 -90 155"},
    {'t', "M0 0 L10 0 M5 0 L5 14"},
    {'u', "M0 0 L0 9 A5 9 5 5 180 0 L10 0"},
    {'v', "M0 0 L5 14 L10 0"},
    {'w', "M0 0 L2.5 14 L5 5 L7.5 14 L10 0"},
    {'x', "M0 0 L10 14 M10 0 L0 14"},
    {'y', "M0 0 L5 7 L10 0 M5 7 L5 14"},
    {'z', "M0 0 L10 0 L0 14 L10 14"},
    {'0', "A5 7 4.6 7 0 360"},
    {'1', "M2.5 3 L6 0 L6 14"},
    {'2', "A5 4.2 4.6 4.2 -165 25 L0 14 L10 14"},
    {'3', "A5 3.6 4.5 3.6 -155 90 A5 10.5 5 3.5 -90 155"},
    {'4', "M7.5 14 L7.5 0 L0 10 L10 10"},
    {'5', "M9.5 0 L1.2 0 L1.4 6.3 A5 9.5 5 4.5 -135 150"},
    {'6', "A5 9.5 4.8 4.5 0 360 A9.8 9.5 9.6 9.5 180 245"},
    {'7', "M0 0 L10 0 L3.5 14"},
    {'8', "A5 3.5 4.1 3.5 0 360 A5 10.5 4.8 3.5 0 360"},
    {'9', "A5 4.5 4.8 4.5 0 360 A0.2 4.5 9.6 9.5 0 65"},
    {'-', "M2 7.5 L8 7.5"},
    {'+', "M1 7.5 L9 7.5 M5 3.5 L5 11.5"},
    {'_', "M0 14 L10 14"},
    {':', "M5 4 L5 4 M5 13.5 L5 13.5"},
    {'.', "M5 13.5 L5 13.5"},
    {'/', "M9 0 L1 14"},
    {'>', "M1.5 2 L9 7.5 L1.5 13"},
    {',', "M5.5 12.5 L4 16"},
    {'\'', "M5 0 L4.5 3.5"},
};

struct seg {
    float x0, y0, x1, y1;
};

// The segments of a character's outline in grid units; empty for a space or an unknown character.
const std::vector<seg>& glyph_segments(char ch)
{
    static std::vector<seg> table[128];
    static bool built = false;
    if (!built) {
        built = true;
        for (const stroke_glyph& g : stroke_glyphs) {
            std::vector<seg>& out = table[uint8_t(g.c)];
            const char* p = g.path;
            float cx = 0, cy = 0;
            auto num = [&p]() {
                char* end = nullptr;
                float v = std::strtof(p, &end);
                p = end;
                return v;
            };
            while (*p) {
                char op = *p++;
                if (op == 'M') {
                    cx = num();
                    cy = num();
                } else if (op == 'L') {
                    float x = num(), y = num();
                    out.push_back({cx, cy, x, y});
                    cx = x, cy = y;
                } else if (op == 'A') {
                    float ax = num(), ay = num(), rx = num(), ry = num(), a0 = num(), a1 = num();
                    int steps = std::max(8, int(std::fabs(a1 - a0) / 8.0f));
                    const float rad = 3.14159265f / 180.0f;
                    float px = ax + rx * std::cos(a0 * rad), py = ay + ry * std::sin(a0 * rad);
                    for (int k = 1; k <= steps; ++k) {
                        float a = (a0 + (a1 - a0) * float(k) / float(steps)) * rad;
                        float x = ax + rx * std::cos(a), y = ay + ry * std::sin(a);
                        out.push_back({px, py, x, y});
                        px = x, py = y;
                    }
                    cx = px, cy = py;
                }
            }
        }
    }
    char lower = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    return table[uint8_t(lower) & 0x7F];
}

float segment_distance(const seg& s, float px, float py)
{
    float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    float len2 = dx * dx + dy * dy;
    float t = len2 > 0.0f ? std::clamp(((px - s.x0) * dx + (py - s.y0) * dy) / len2, 0.0f, 1.0f) : 0.0f;
    return std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

// How a text is drawn: pixels per grid unit across and down, the stroke's half width, the space
// between letters.
struct text_style {
    float sx, sy, radius, gap;
};

// The horizontal extent of a character's outline in grid units.
void glyph_extent(char ch, float& lo, float& hi)
{
    lo = 1e9f, hi = -1e9f;
    for (const seg& s : glyph_segments(ch)) {
        lo = std::min({lo, s.x0, s.x1});
        hi = std::max({hi, s.x0, s.x1});
    }
}

float char_advance(char ch, const text_style& st)
{
    if (glyph_segments(ch).empty())
        return 5.0f * st.sx + st.gap;
    float lo, hi;
    glyph_extent(ch, lo, hi);
    return (hi - lo) * st.sx + 2.0f * st.radius + st.gap;
}

float text_width(const std::string& text, const text_style& st)
{
    float w = 0;
    for (char ch : text)
        w += char_advance(ch, st);
    return text.empty() ? 0.0f : w - st.gap;
}

// Coverage of one character drawn with its outline's left edge (stroke included) at x and its
// top grid line at y, into cover[] of a w x h area (kept at the maximum).
void glyph_cover(char ch, float x, float y, const text_style& st, std::vector<float>& cover, int w, int h)
{
    const std::vector<seg>& segs = glyph_segments(ch);
    if (segs.empty())
        return;
    float lo, hi;
    glyph_extent(ch, lo, hi);
    std::vector<seg> px;
    float minx = 1e9f, maxx = -1e9f, miny = 1e9f, maxy = -1e9f;
    for (const seg& s : segs) {
        seg p{x + st.radius + (s.x0 - lo) * st.sx, y + s.y0 * st.sy, x + st.radius + (s.x1 - lo) * st.sx,
              y + s.y1 * st.sy};
        px.push_back(p);
        minx = std::min({minx, p.x0, p.x1}), maxx = std::max({maxx, p.x0, p.x1});
        miny = std::min({miny, p.y0, p.y1}), maxy = std::max({maxy, p.y0, p.y1});
    }
    int x0 = std::max(0, int(std::floor(minx - st.radius - 1))), x1 = std::min(w, int(std::ceil(maxx + st.radius + 1)));
    int y0 = std::max(0, int(std::floor(miny - st.radius - 1))), y1 = std::min(h, int(std::ceil(maxy + st.radius + 1)));
    for (int py = y0; py < y1; ++py)
        for (int pxl = x0; pxl < x1; ++pxl) {
            float best = 1e9f;
            for (const seg& s : px)
                best = std::min(best, segment_distance(s, float(pxl) + 0.5f, float(py) + 0.5f));
            float a = std::clamp(st.radius + 0.5f - best, 0.0f, 1.0f);
            float& c = cover[size_t(py) * size_t(w) + size_t(pxl)];
            c = std::max(c, a);
        }
}

// Draws text with its left edge at x and its capitals from y to y + 14 sy, in a vertical gradient
// from `top` to `bottom`, over a soft shadow.
void draw_text(canvas& c, float x, float y, const std::string& text, const text_style& st, rgb top, rgb bottom,
               float shadow = 0.6f)
{
    // The letters' coverage over the text's own area only.
    float off = std::max(1.0f, st.radius * 0.7f), height = 14.0f * st.sy;
    int ax0 = std::max(0, int(std::floor(x)) - 2), ax1 = std::min(c.w, int(std::ceil(x + text_width(text, st) + off)) + 3);
    int ay0 = std::max(0, int(std::floor(y - st.radius)) - 2);
    int ay1 = std::min(c.h, int(std::ceil(y + 16.0f * st.sy + st.radius + off)) + 3);
    int aw = ax1 - ax0, ah = ay1 - ay0;
    if (aw <= 0 || ah <= 0)
        return;
    std::vector<float> cover(size_t(aw) * size_t(ah), 0.0f), shade(cover.size(), 0.0f);
    float pen = x - float(ax0);
    for (char ch : text) {
        glyph_cover(ch, pen, y - float(ay0), st, cover, aw, ah);
        if (shadow > 0.0f)
            glyph_cover(ch, pen + off, y - float(ay0) + off, st, shade, aw, ah);
        pen += char_advance(ch, st);
    }
    for (int py = 0; py < ah; ++py)
        for (int px = 0; px < aw; ++px) {
            size_t i = size_t(py) * size_t(aw) + size_t(px);
            if (shade[i] > 0.0f)
                c.blend(ax0 + px, ay0 + py, black, shade[i] * shadow);
            if (cover[i] > 0.0f) {
                float t = std::clamp((float(ay0 + py) + 0.5f - y) / height, 0.0f, 1.0f);
                c.blend(ax0 + px, ay0 + py, mix(top, bottom, t), cover[i]);
            }
        }
}

void draw_text_centred(canvas& c, float centre, float y, const std::string& text, const text_style& st, rgb top,
                       rgb bottom, float shadow = 0.6f)
{
    draw_text(c, std::round(centre - text_width(text, st) * 0.5f), y, text, st, top, bottom, shadow);
}

// ---- the menu fonts ---------------------------------------------------------------------------

// The glyphs in font order: 'a'-'z', '0'-'9', '-', '+', '_', ':', '.', ' ', '/', '>'.
const char menu_glyph_order[] = "abcdefghijklmnopqrstuvwxyz0123456789-+_:. />";
constexpr int glyph_w = 20, glyph_h = 40, glyph_count = 44;
// Capitals from row 9 to row 31, centred in the 20-pixel cell.
constexpr float glyph_top = 9.0f;
const text_style glyph_style = {1.2f, 22.0f / 14.0f, 1.75f, 0.0f};

// Colour indices: 0 the panel colour; 1 + 8 level + (coverage - 1) the letter (16 shades from
// top to bottom, 8 coverages blending into the panel); 129-136 the shadow by coverage.
constexpr int shade_levels = 16, coverages = 8, shadow_base = 1 + shade_levels * coverages;

fixture_bytes make_font_glyphs()
{
    fixture_bytes out(size_t(glyph_count) * glyph_w * glyph_h, 0);
    for (int g = 0; g < glyph_count; ++g) {
        char ch = menu_glyph_order[g];
        std::vector<float> cover(glyph_w * glyph_h, 0.0f), shade(cover.size(), 0.0f);
        float lo, hi;
        glyph_extent(ch, lo, hi);
        float width = (hi - lo) * glyph_style.sx + 2.0f * glyph_style.radius;
        float x = std::round(10.0f - width * 0.5f);
        glyph_cover(ch, x, glyph_top, glyph_style, cover, glyph_w, glyph_h);
        glyph_cover(ch, x + 1.0f, glyph_top + 1.5f, glyph_style, shade, glyph_w, glyph_h);
        for (int y = 0; y < glyph_h; ++y)
            for (int px = 0; px < glyph_w; ++px) {
                size_t i = size_t(y) * glyph_w + size_t(px);
                int c = int(std::lround(cover[i] * coverages));
                int s = int(std::lround(shade[i] * coverages));
                uint8_t index = 0;
                if (c > 0) {
                    float t = (float(y) + 0.5f - glyph_top) / (14.0f * glyph_style.sy);
                    int level = std::clamp(int(t * shade_levels), 0, shade_levels - 1);
                    index = uint8_t(1 + level * coverages + (c - 1));
                } else if (s > 0) {
                    index = uint8_t(shadow_base + s - 1);
                }
                out[size_t(g) * glyph_w * glyph_h + i] = index;
            }
    }
    return out;
}

// A font palette: letters in a gradient from `top` through `middle` to `bottom` over the cell
// colour `back` (index 0).
fixture_bytes make_font_palette(rgb back, rgb top, rgb middle, rgb bottom)
{
    std::vector<rgb> colours(256, back);
    for (int level = 0; level < shade_levels; ++level) {
        float t = (float(level) + 0.5f) / float(shade_levels);
        rgb ink = t < 0.5f ? mix(top, middle, t * 2.0f) : mix(middle, bottom, t * 2.0f - 1.0f);
        for (int c = 1; c <= coverages; ++c)
            colours[size_t(1 + level * coverages + c - 1)] = mix(back, ink, float(c) / coverages);
    }
    for (int s = 1; s <= coverages; ++s)
        colours[size_t(shadow_base + s - 1)] = mix(back, black, 0.7f * float(s) / coverages);
    fixture_bytes out;
    for (int i = 0; i < 256; ++i)
        fixture_put_u16(out, to565(colours[size_t(i)], 0, 0, false));
    return out;
}

// The glyph styles: 32 row lists of 64 words. Styles 0-6 and 16-22 (plain and blink wave) draw
// all 40 rows; 7-15 and 23-31 keep 36, 32, ... 4 rows spread over the glyph, the thinnest at the
// middle of a page transition. Each list walks at most the glyph's 40 rows and has an even
// length, so the half-size drawer (two entries a row) stays inside it too.
fixture_bytes make_glyph_styles()
{
    fixture_bytes out;
    for (int s = 0; s < 32; ++s) {
        int k = s >= 23 ? s - 22 : (s >= 7 && s <= 15) ? s - 6 : 0;
        int rows = glyph_h - 4 * k;
        std::vector<uint16_t> list;
        for (int i = 0; i < rows; ++i) {
            int row = i * glyph_h / rows;
            int next = i + 1 < rows ? (i + 1) * glyph_h / rows : row + 1;
            list.push_back(uint16_t((next - row - 1) * glyph_w * 2));
        }
        list.resize(64, 0xFFFF);
        for (uint16_t w : list)
            fixture_put_u16(out, w);
    }
    return out;
}

// ---- pictures ---------------------------------------------------------------------------------

// Deep water: a vertical gradient, light shafts from the surface and drifting specks.
void draw_water(canvas& c, uint32_t seed)
{
    const rgb top = {34, 110, 140}, middle = {12, 50, 86}, bottom = {4, 14, 34};
    struct shaft {
        float x, slope, width, spread, strength;
    };
    lcg rnd{seed};
    shaft shafts[5];
    for (shaft& s : shafts)
        s = {rnd.unit() * float(c.w), 0.15f + 0.25f * rnd.unit(), 10.0f + 20.0f * rnd.unit(),
             0.03f + 0.05f * rnd.unit(), 0.10f + 0.14f * rnd.unit()};
    const rgb light = {150, 215, 235};
    for (int y = 0; y < c.h; ++y) {
        float t = float(y) / float(c.h - 1);
        rgb base = t < 0.45f ? mix(top, middle, smoothstep(0.0f, 0.45f, t)) : mix(middle, bottom, smoothstep(0.45f, 1.0f, t));
        float fade = std::pow(1.0f - t, 1.6f);
        for (int x = 0; x < c.w; ++x) {
            float glow = 0;
            for (const shaft& s : shafts) {
                float d = (float(x) - (s.x + float(y) * s.slope)) / (s.width + float(y) * s.spread);
                glow += s.strength * std::exp(-d * d * 1.5f);
            }
            c.at(x, y) = mix(base, light, std::min(glow * fade, 0.6f));
        }
    }
    for (int i = 0; i < c.w * c.h / 900; ++i) {
        int x = int(rnd.next() % uint32_t(c.w)), y = int(rnd.next() % uint32_t(c.h));
        float a = 0.12f + 0.3f * rnd.unit() * (1.0f - float(y) / float(c.h));
        c.blend(x, y, {190, 225, 235}, a);
        if (rnd.next() % 4 == 0) {
            c.blend(x + 1, y, {190, 225, 235}, a * 0.5f);
            c.blend(x, y + 1, {190, 225, 235}, a * 0.5f);
        }
    }
}

// A rocky sea floor along the bottom, its top near `level`.
void draw_sea_floor(canvas& c, float level, uint32_t seed)
{
    lcg rnd{seed};
    float p1 = rnd.unit() * 6.0f, p2 = rnd.unit() * 6.0f, p3 = rnd.unit() * 6.0f;
    for (int x = 0; x < c.w; ++x) {
        float fx = float(x);
        float ridge = level + 9.0f * std::sin(fx * 0.013f + p1) + 5.0f * std::sin(fx * 0.041f + p2) +
                      2.0f * std::sin(fx * 0.11f + p3);
        for (int y = std::max(0, int(ridge) - 2); y < c.h; ++y) {
            float d = float(y) + 0.5f - ridge;
            float cover = std::clamp(d + 0.5f, 0.0f, 1.0f);
            rgb rock = mix(rgb{22, 44, 50}, rgb{4, 10, 14}, std::clamp(d / 30.0f, 0.0f, 1.0f));
            if (d < 2.5f)
                rock = mix(rock, rgb{60, 100, 108}, 0.5f * (1.0f - d / 2.5f));
            c.blend(x, y, rock, cover);
        }
    }
}

const text_style title_style = {1.2f, 1.45f, 1.6f, 3.0f};
const text_style line_style = {0.9f, 1.1f, 1.15f, 2.5f};
const text_style small_style = {0.7f, 0.8f, 0.95f, 2.0f};
const rgb text_top = {235, 242, 250}, text_bottom = {150, 185, 220};
const rgb gold_top = {255, 236, 150}, gold_bottom = {235, 150, 50};
const rgb teal_edge = {70, 170, 195};

// The backdrop of the menu pages: the water, a dark panel behind the items (the font's
// background colour, so the labels sit on it seamlessly), the ticker's frame and the title.
fixture_bytes make_menu_backdrop()
{
    canvas c(640, 480, black);
    draw_water(c, 11);
    draw_sea_floor(c, 455.0f, 5);
    // A glow around the panel, the panel and its edge.
    for (int y = 20; y < 462; ++y)
        for (int x = 160; x < 640; ++x) {
            float d = rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, 172, 34, 624, 446, 12);
            if (d > 0.0f)
                c.blend(x, y, {90, 200, 220}, 0.25f * std::exp(-d / 4.0f));
        }
    // The panel reaches below the eighth item's cell (rows 400-439).
    rounded_rect(c, 172, 34, 624, 446, 12, [](float) { return panel_colour; }, 1.0f, 2.0f, teal_edge);
    // The ticker's frame over the panel's foot; the strip itself is drawn by the menu.
    rounded_rect(c, 203, 440, 537, 461, 6, [](float y) { return mix(rgb{150, 180, 195}, rgb{40, 62, 78}, (y - 440) / 21); });
    for (int y = 443; y < 456; ++y)
        for (int x = 210; x < 530; ++x)
            c.at(x, y) = black;
    draw_text(c, 474, 11, "murk depth", small_style, text_top, text_bottom, 0.8f);
    return picture_bytes(c);
}

// A text page over the water (credits): a translucent panel and centred lines. A line starting
// with '*' is a heading.
fixture_bytes make_text_page(const std::vector<std::string>& lines, uint32_t seed)
{
    canvas c(640, 480, black);
    draw_water(c, seed);
    draw_sea_floor(c, 450.0f, seed + 1);
    rounded_rect(c, 70, 24, 570, 440, 14, [](float) { return panel_colour; }, 0.82f, 2.0f, teal_edge);
    float y = 44;
    for (const std::string& line : lines) {
        if (line.empty()) {
            y += 16;
        } else if (line[0] == '#') {
            draw_text_centred(c, 320, y, line.substr(1), title_style, gold_top, gold_bottom);
            y += 44;
        } else if (line[0] == '*') {
            draw_text_centred(c, 320, y, line.substr(1), line_style, gold_top, gold_bottom);
            y += 26;
        } else if (line[0] == '~') {
            draw_text_centred(c, 320, 410, line.substr(1), small_style, {150, 200, 215}, {100, 150, 170});
        } else {
            draw_text_centred(c, 320, y, line, line_style, text_top, text_bottom);
            y += 26;
        }
    }
    return picture_bytes(c);
}

// The background of the strategic role screen: the two sides' panels and the message ticker's band.
fixture_bytes make_join_picture()
{
    canvas c(640, 480, black);
    draw_water(c, 23);
    draw_sea_floor(c, 462.0f, 9);
    draw_text_centred(c, 320, 12, "choose your role", line_style, gold_top, gold_bottom);
    const rgb eco = {20, 70, 50}, pro = {80, 30, 24};
    rounded_rect(c, 24, 44, 300, 396, 12, [eco](float) { return eco; }, 0.75f, 2.0f, {90, 190, 130});
    rounded_rect(c, 340, 78, 616, 430, 12, [pro](float) { return pro; }, 0.75f, 2.0f, {210, 120, 80});
    draw_text_centred(c, 162, 54, "eco-systems", small_style, {200, 245, 210}, {120, 200, 150});
    draw_text_centred(c, 478, 88, "davurur-tech", small_style, {250, 215, 190}, {220, 140, 100});
    rounded_rect(c, 92, 434, 548, 458, 6, [](float) { return rgb{4, 10, 18}; }, 0.9f, 1.5f, teal_edge);
    return picture_bytes(c);
}

// A side picture (144 x 480, drawn at x 20): a framed column with the page's title, a sonar
// screen and a depth gauge whose marker differs from page to page.
fixture_bytes make_side_picture(int n, const char* title)
{
    const int w = 144, h = 480;
    canvas c(w, h, black);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float t = float(y) / float(h);
            c.at(x, y) = mix(rgb{16, 46, 62}, rgb{5, 16, 28}, t);
        }
    // Faint horizontal lines across the glass.
    for (int y = 0; y < h; y += 3)
        for (int x = 0; x < w; ++x)
            c.at(x, y) = times(c.at(x, y), 0.85f);
    // The frame: a dark rim, a bevelled metal edge and an inner shadow line.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int e = std::min({x, y, w - 1 - x, h - 1 - y});
            if (e < 1)
                c.at(x, y) = {6, 10, 14};
            else if (e < 6) {
                bool lit = (x == e || y == e) && (x < w / 2 || y < h / 2);
                bool dark = (w - 1 - x == e || h - 1 - y == e);
                rgb metal = mix(rgb{120, 150, 165}, rgb{60, 84, 98}, float(e - 1) / 4.0f);
                c.at(x, y) = lit ? plus(metal, rgb{40, 40, 40}) : dark ? times(metal, 0.55f) : metal;
            } else if (e == 6)
                c.at(x, y) = {2, 6, 10};
        }
    // Rivets on the frame.
    for (int ry : {3, h - 4})
        for (int rx : {3, w - 4})
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (dx * dx + dy * dy <= 4)
                        c.at(rx + dx, ry + dy) = dx + dy < 0 ? rgb{200, 215, 225} : rgb{70, 90, 100};
    // The title plate.
    rounded_rect(c, 12, 16, 132, 60, 7, [](float y) { return mix(rgb{10, 30, 44}, rgb{4, 14, 24}, (y - 16) / 44); },
                 1.0f, 1.5f, teal_edge);
    text_style ts = {1.2f, 1.25f, 1.6f, 2.5f};
    if (text_width(title, ts) > 112.0f)
        ts = {0.95f, 1.25f, 1.45f, 2.0f};
    draw_text_centred(c, 72, 38 - 7.0f * ts.sy, title, ts, text_top, text_bottom, 0.8f);
    // The sonar screen: rings, a cross and a fading sweep with a few echoes.
    const float cx = 72, cy = 150, r = 54;
    float sweep = float(n) * 0.9f;
    for (int y = int(cy - r - 3); y <= int(cy + r + 3); ++y)
        for (int x = int(cx - r - 3); x <= int(cx + r + 3); ++x) {
            float dx = float(x) + 0.5f - cx, dy = float(y) + 0.5f - cy, d = std::hypot(dx, dy);
            if (d > r + 2.5f)
                continue;
            float inside = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
            c.blend(x, y, {3, 22, 24}, inside * 0.85f);
            float behind = std::fmod(sweep - std::atan2(dy, dx) + 6.2831853f * 2.0f, 6.2831853f);
            if (d < r)
                c.blend(x, y, {60, 230, 170}, inside * 0.45f * std::exp(-behind * 2.2f));
            for (float ring : {r * 0.33f, r * 0.66f, r})
                c.blend(x, y, {80, 200, 170}, std::clamp(1.0f - std::fabs(d - ring), 0.0f, 1.0f) * (ring == r ? 0.9f : 0.4f));
            if (d < r && (std::fabs(dx) < 0.5f || std::fabs(dy) < 0.5f))
                c.blend(x, y, {80, 200, 170}, 0.35f);
        }
    lcg rnd{uint32_t(100 + n)};
    for (int k = 0; k < 3; ++k) {
        float a = rnd.unit() * 6.2831853f, d = 12.0f + rnd.unit() * (r - 18.0f);
        float ex = cx + d * std::cos(a), ey = cy + d * std::sin(a);
        for (int y = int(ey) - 3; y <= int(ey) + 3; ++y)
            for (int x = int(ex) - 3; x <= int(ex) + 3; ++x) {
                float dd = std::hypot(float(x) + 0.5f - ex, float(y) + 0.5f - ey);
                c.blend(x, y, {200, 255, 220}, std::clamp(2.2f - dd, 0.0f, 1.0f));
            }
    }
    // The depth gauge: a scale with ticks and numbers, and a marker.
    const int top = 232, bottom = 452;
    for (int y = top; y <= bottom; ++y)
        c.blend(50, y, {120, 180, 200}, 0.8f);
    for (int k = 0; k <= 20; ++k) {
        int y = top + k * (bottom - top) / 20;
        int len = k % 5 == 0 ? 16 : 7;
        for (int x = 50; x < 50 + len; ++x)
            c.blend(x, y, {120, 180, 200}, k % 5 == 0 ? 0.9f : 0.55f);
        if (k % 5 == 0) {
            std::string label = std::to_string(k * 50);
            draw_text(c, 72, float(y) - 5.5f, label, small_style, {170, 210, 225}, {120, 170, 190}, 0.5f);
        }
    }
    float marker = float(top) + float((n * 37) % 200) + 10.0f;
    for (int y = int(marker) - 6; y <= int(marker) + 6; ++y)
        for (int x = 30; x <= 46; ++x) {
            float fx = float(x) + 0.5f - 30.0f, fy = std::fabs(float(y) + 0.5f - marker);
            float edge = std::min(16.0f - fx - fy * 16.0f / 6.5f, fx);
            c.blend(x, y, mix(gold_top, gold_bottom, fy / 6.5f), std::clamp(edge + 0.5f, 0.0f, 1.0f));
        }
    return picture_bytes(c);
}

// ---- sprites ----------------------------------------------------------------------------------

// The panel over the running world (no backdrop): a half-covering dither of the panel colour
// behind the items and a solid frame; the ticker's frame below it.
fixture_bytes make_panel_sprite()
{
    const int top = 34;
    canvas c(640, 462 - top, black, false);
    for (int y = 0; y < c.h; ++y)
        for (int x = 160; x < 640; ++x) {
            float sy = float(y + top) + 0.5f, sx = float(x) + 0.5f;
            float d = rounded_rect_distance(sx, sy, 172, 34, 600, 446, 10);
            if (d < -2.0f) {
                if (((x + y + top) & 1) == 0)
                    c.set(x, y, panel_colour);
            } else if (d < 0.0f) {
                c.set(x, y, teal_edge);
            }
            float t = rounded_rect_distance(sx, sy, 203, 440, 537, 461, 6);
            if (t < 0.0f)
                c.set(x, y, mix(rgb{150, 180, 195}, rgb{40, 62, 78}, (sy - 440) / 21));
        }
    return sprite_bytes(c, top);
}

// The arrow cursor (tip at the drawing position); `fill_top`/`fill_bottom` colour it, `spark`
// adds the pointing variant's mark.
fixture_bytes make_cursor(rgb fill_top, rgb fill_bottom, bool spark)
{
    const int w = 20, h = 24;
    canvas c(w, h, black, false);
    const float poly[][2] = {{0.6f, 0.6f}, {0.6f, 18.5f}, {4.8f, 14.6f}, {7.8f, 21.4f}, {10.6f, 20.2f}, {7.7f, 13.6f}, {13.4f, 13.6f}};
    const int n = 7;
    auto in_arrow = [&](float x, float y) {
        bool in = false;
        for (int i = 0, j = n - 1; i < n; j = i++) {
            float xi = poly[i][0], yi = poly[i][1], xj = poly[j][0], yj = poly[j][1];
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
                in = !in;
        }
        return in;
    };
    std::vector<uint8_t> fill(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            fill[size_t(y) * w + size_t(x)] = in_arrow(float(x) + 0.5f, float(y) + 0.5f) ? 1 : 0;
    fill[0] = 1;  // the hot spot is always drawn
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (fill[size_t(y) * w + size_t(x)]) {
                c.set(x, y, mix(fill_top, fill_bottom, float(y) / 20.0f));
                continue;
            }
            bool edge = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < w && ny < h && fill[size_t(ny) * w + size_t(nx)])
                        edge = true;
                }
            if (edge)
                c.set(x, y, {12, 16, 24});
        }
    if (spark) {
        // A small four-pointed spark beside the tip: something can be chosen here.
        const int sx = 15, sy = 5;
        for (int y = sy - 4; y <= sy + 4; ++y)
            for (int x = sx - 4; x <= sx + 4; ++x) {
                int dx = std::abs(x - sx), dy = std::abs(y - sy);
                bool star = (dy == 0 && dx <= 3) || (dx == 0 && dy <= 3) || (dx == 1 && dy == 1);
                bool rim = !star && ((dy <= 1 && dx <= 4) || (dx <= 1 && dy <= 4) || (dx == 2 && dy == 2));
                if (star)
                    c.set(x, y, dx + dy == 0 ? white : fill_top);
                else if (rim && !c.opaque(x, y))
                    c.set(x, y, {12, 16, 24});
            }
    }
    return sprite_bytes(c, 0);
}

// The attract banner, at its own position centred near the bottom.
fixture_bytes make_demo_banner()
{
    const int top = 400;
    canvas c(640, 46, black, false);
    const std::string text = "demo mode - press any key";
    float tw = text_width(text, line_style);
    float x0 = std::floor(320 - tw / 2 - 22), x1 = std::ceil(320 + tw / 2 + 22);
    rounded_rect(c, x0, 0, x1, 46, 10, [](float y) { return mix(rgb{12, 40, 64}, rgb{3, 12, 24}, y / 46); }, 1.0f, 2.0f,
                 teal_edge);
    draw_text_centred(c, 320, 23 - 7.0f * line_style.sy, text, line_style, gold_top, gold_bottom, 0.8f);
    // Keep only the banner's own pixels (the soft corners leave a few blends over nothing).
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            if (rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, x0, 0, x1, 46, 10) > 0.0f)
                c.on[size_t(y) * size_t(c.w) + size_t(x)] = 0;
    return sprite_bytes(c, top);
}

// A ticker end (16 x 13, relative): a metal cap on the outer side, then black dots thinning
// inwards so the scrolling text fades in and out. `right` mirrors it.
fixture_bytes make_ticker_end(bool right)
{
    const int w = 16, h = 13;
    canvas c(w, h, black, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int ox = right ? w - 1 - x : x;  // distance from the outer side
            if (ox < 4) {
                float t = float(y) / float(h - 1);
                rgb metal = mix(rgb{160, 190, 205}, rgb{45, 68, 84}, t);
                c.set(x, y, ox == 3 ? times(metal, 0.5f) : metal);
            } else {
                float density = 1.0f - float(ox - 4) / 12.0f;
                if (float(bayer4[(y & 3) * 4 + (x & 3)]) + 0.5f < density * 16.0f)
                    c.set(x, y, black);
            }
        }
    return sprite_bytes(c, 0);
}

// The slider's parts (relative sprites): 0 the track, 1 the knob, 2/3 the minus button, 4/5 the
// plus button (normal, active).
fixture_bytes make_slider_part(int part)
{
    if (part == 0) {
        canvas c(180, 40, black, false);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 180; ++x) {
                float d = rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, 4, 16, 176, 25, 4);
                if (d < 0.0f)
                    c.set(x, y, d > -1.2f ? (y < 20 ? rgb{20, 36, 48} : rgb{110, 150, 170}) : rgb{6, 14, 22});
            }
        // Ticks at the knob's 15 positions (centres 20 + 10 v).
        for (int v = 0; v <= 14; ++v) {
            int x = 19 + v * 10;
            int len = v % 7 == 0 ? 7 : 4;
            for (int y = 29; y < 29 + len; ++y) {
                c.set(x, y, {120, 175, 195});
                c.set(x + 1, y, {60, 100, 120});
            }
        }
        return sprite_bytes(c, 0);
    }
    if (part == 1) {
        canvas c(20, 34, black, false);
        for (int y = 0; y < 34; ++y)
            for (int x = 0; x < 20; ++x) {
                float d = rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, 2, 1, 18, 33, 4);
                if (d >= 0.0f)
                    continue;
                rgb col = mix(rgb{215, 230, 238}, rgb{80, 110, 128}, float(y) / 33.0f);
                if (d > -1.2f)
                    col = {20, 32, 40};
                else if (x < 5)
                    col = plus(col, rgb{25, 25, 25});
                if ((y == 12 || y == 17 || y == 22) && x > 5 && x < 14)
                    col = {40, 60, 72};
                c.set(x, y, col);
            }
        return sprite_bytes(c, 0);
    }
    bool active = part == 3 || part == 5, plus_sign = part >= 4;
    canvas c(20, 40, black, false);
    rgb top = active ? gold_top : rgb{150, 180, 196}, bottom = active ? gold_bottom : rgb{50, 74, 90};
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 20; ++x) {
            float d = rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, 1, 8, 19, 32, 4);
            if (d >= 0.0f)
                continue;
            rgb col = d > -1.2f ? rgb{14, 22, 30} : mix(top, bottom, (float(y) - 8.0f) / 24.0f);
            bool bar = (y >= 19 && y <= 21 && x >= 5 && x <= 14) || (plus_sign && x >= 9 && x <= 10 && y >= 15 && y <= 25);
            if (bar)
                col = active ? rgb{60, 24, 6} : rgb{235, 245, 250};
            c.set(x, y, col);
        }
    return sprite_bytes(c, 0);
}

// The online service's badge, at its own position (x 430, y 300).
fixture_bytes make_online_logo()
{
    const int left = 430, top = 300, w = 150, h = 60;
    canvas c(left + w, h, black, false);
    rounded_rect(c, float(left), 0, float(left + w), float(h), 12,
                 [](float y) { return mix(rgb{24, 80, 110}, rgb{6, 26, 44}, y / 60); }, 1.0f, 2.0f, teal_edge);
    // A globe: a disc with meridians and parallels.
    const float gx = float(left) + 30, gy = 30, r = 19;
    for (int y = 0; y < h; ++y)
        for (int x = left; x < left + 60; ++x) {
            float dx = float(x) + 0.5f - gx, dy = float(y) + 0.5f - gy, d = std::hypot(dx, dy);
            if (d > r + 0.5f)
                continue;
            float cover = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
            c.blend(x, y, mix(rgb{90, 200, 230}, rgb{20, 90, 140}, (dy + r) / (2 * r)), cover);
            float line = 0.0f;
            for (float k : {-0.5f, 0.0f, 0.5f}) {
                float m = std::sqrt(std::max(0.0f, r * r - dy * dy)) * k;  // meridian x at this row
                line = std::max(line, std::clamp(1.0f - std::fabs(dx - m), 0.0f, 1.0f));
                line = std::max(line, std::clamp(1.0f - std::fabs(dy - k * r), 0.0f, 1.0f));
            }
            c.blend(x, y, {220, 245, 250}, line * cover * 0.8f);
        }
    draw_text(c, float(left) + 58, 30 - 7.0f * line_style.sy, "online", line_style, text_top, text_bottom, 0.8f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < c.w; ++x)
            if (rounded_rect_distance(float(x) + 0.5f, float(y) + 0.5f, float(left), 0, float(left + w), float(h), 12) > 0.0f)
                c.on[size_t(y) * size_t(c.w) + size_t(x)] = 0;
    return sprite_bytes(c, top);
}

// The ship colours 0-15: grey, brown, wine-red, black, khaki, dark-blue, violet, orange, red,
// pink, yellow, dark-green, cyan, light-blue, white, light-green.
const rgb ship_colours[16] = {{140, 140, 146}, {132, 82, 44},  {128, 22, 52},   {38, 38, 44},
                              {172, 160, 100}, {26, 46, 140},  {132, 62, 190},  {240, 140, 30},
                              {214, 34, 34},   {240, 140, 184}, {238, 218, 44}, {24, 104, 44},
                              {40, 210, 220},  {112, 170, 240}, {236, 236, 236}, {132, 230, 112}};

bool in_polygon(const std::vector<std::pair<float, float>>& p, float x, float y)
{
    bool in = false;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
        if ((p[i].second > y) != (p[j].second > y) &&
            x < (p[j].first - p[i].first) * (y - p[i].second) / (p[j].second - p[i].second) + p[i].first)
            in = !in;
    return in;
}

bool in_ellipse(float cx, float cy, float rx, float ry, float x, float y)
{
    float dx = (x - cx) / rx, dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1.0f;
}

// A ship icon (50 x 30, relative), side view: type 0 the rounded eco scout, type 1 the angular
// pro scout; hull in the colour, shaded from the top, a glass canopy and a dark outline.
fixture_bytes make_ship_icon(int type, int colour)
{
    const int w = 50, h = 30;
    canvas c(w, h, black, false);
    rgb base = ship_colours[colour];
    // 0 nothing, 1 hull, 2 canopy, 3 fin.
    auto part = [type](float x, float y) -> int {
        if (type == 0) {
            if (in_ellipse(29, 8.5f, 8, 5, x, y) && y < 12)
                return 2;
            if (in_ellipse(25, 16, 21, 8, x, y))
                return 1;
            if (in_polygon({{1, 7}, {9, 14}, {9, 18}, {1, 25}, {5, 16}}, x, y))
                return 3;
            if (in_ellipse(22, 23.5f, 8, 3, x, y))
                return 3;
            return 0;
        }
        if (in_polygon({{27, 10}, {33, 4.5f}, {40, 10.5f}}, x, y))
            return 2;
        if (in_polygon({{2, 12}, {14, 8}, {40, 9}, {49, 15}, {40, 21}, {14, 22}, {2, 18}}, x, y))
            return 1;
        if (in_polygon({{7, 9}, {12, 2}, {19, 2}, {17, 9}}, x, y) || in_polygon({{7, 21}, {12, 28}, {19, 28}, {17, 21}}, x, y))
            return 3;
        return 0;
    };
    std::vector<int> map(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            map[size_t(y) * w + size_t(x)] = part(float(x) + 0.5f, float(y) + 0.5f);
    auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? 0 : map[size_t(y) * w + size_t(x)]; };
    rgb outline = mix(times(base, 0.3f), rgb{8, 10, 14}, 0.5f);
    if (colour == 3)
        outline = {120, 124, 132};  // a black ship keeps a visible rim
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int p = at(x, y);
            if (p == 0) {
                bool edge = at(x - 1, y) || at(x + 1, y) || at(x, y - 1) || at(x, y + 1);
                if (edge)
                    c.set(x, y, outline);
                continue;
            }
            float light = 1.25f - 0.6f * float(y) / float(h);
            rgb col = times(base, light);
            if (p == 3)
                col = times(base, light * 0.75f);
            if (p == 2)
                col = mix(rgb{170, 225, 245}, rgb{40, 90, 130}, float(y) / 12.0f);
            if (p == 1 && at(x, y - 1) != 1 && at(x, y - 1) != 2)
                col = mix(col, white, 0.45f);  // the lit top edge
            col = {std::min(col.r, 255.0f), std::min(col.g, 255.0f), std::min(col.b, 255.0f)};
            c.set(x, y, col);
        }
    // A porthole row on the eco hull, panel lines on the pro hull.
    if (type == 0) {
        for (int k = 0; k < 3; ++k)
            c.set(18 + 6 * k, 16, {200, 235, 245});
    } else {
        for (int y = 11; y < 20; ++y)
            if (at(24, y) == 1)
                c.set(24, y, times(base, 0.6f));
    }
    return sprite_bytes(c, 0);
}

// ---- the demo pack ----------------------------------------------------------------------------

// Side picture titles by picture number (side number - 1), as the pages that show them.
// The last is the in-game menu's load/save page's own (the others' titles do not fit it).
const char* const side_titles[23] = {
    "main",    "single", "stages", "multi",  "servers", "options", "display", "new game", "skill", "player",
    "sound",   "music",  "tracks", "misc",   "quit",    "mode",    "server",  "in game",  "load",  "save",
    "control", "mouse",  "load/save"};

void demo_menus(fixture_output& out)
{
    fixture_bytes glyphs = make_font_glyphs();
    out.pack_files["charset.dat"] = glyphs;
    out.pack_files["charset2.dat"] = glyphs;
    // Plain labels sit on the panel itself; the selected item on a lighter bar, whose shimmer the
    // blink wave's brighter and darker banks make.
    out.pack_files["charset.pal"] = make_font_palette(panel_colour, {232, 238, 246}, {186, 206, 232}, {132, 164, 206});
    out.pack_files["charset2.pal"] =
        make_font_palette(exact565(4, 14, 13), {250, 236, 140}, {244, 196, 72}, {226, 128, 32});
    out.pack_files["zs.dat"] = make_glyph_styles();

    out.pack_files["menuback.565"] = make_menu_backdrop();
    out.pack_files["credits.565"] = make_text_page({"#murk depth", "a Velmora game", "developed by Cor Vane", "",
                                                    "*game design", "the Cor Vane design team", "*programming",
                                                    "the Cor Vane engine group", "*art and models",
                                                    "the Cor Vane art studio", "*music and sound",
                                                    "the Cor Vane audio room", "~click or press enter for more"},
                                                   31);
    out.pack_files["credits2.565"] = make_text_page({"#credits", "*published by", "Velmora", "*quality assurance",
                                                     "the Velmora test crew", "*localisation", "the Velmora language desk",
                                                     "", "*special thanks", "to everyone who dived in with us", "",
                                                     "thank you for playing", "~click or press enter to return"},
                                                    47);
    out.pack_files["join.565"] = make_join_picture();
    for (int n = 0; n < 23; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "main%04d.565", n);
        out.pack_files[name] = make_side_picture(n, side_titles[n]);
    }

    out.pack_files["menusprite.lcc"] = make_panel_sprite();
    out.pack_files["mouse.lcc"] = make_cursor({250, 252, 255}, {175, 200, 220}, false);
    out.pack_files["mousesel.lcc"] = make_cursor(gold_top, gold_bottom, true);
    out.pack_files["demomode.lcc"] = make_demo_banner();
    out.pack_files["mscroll0.lcc"] = make_ticker_end(false);
    out.pack_files["mscroll1.lcc"] = make_ticker_end(true);
    for (int k = 0; k < 6; ++k)
        out.pack_files["mslide" + std::to_string(k) + ".lcc"] = make_slider_part(k);
    out.pack_files["vext.lcc"] = make_online_logo();
    for (int k = 0; k < 16; ++k) {
        out.pack_files["ms" + std::to_string(k) + ".lcc"] = make_ship_icon(0, k);
        out.pack_files["mp" + std::to_string(k) + ".lcc"] = make_ship_icon(1, k);
    }
}
MKFIXTURE_DEMO("menus", demo_menus);

} // namespace
