// The docking bay's files of the demo pack: the frame, ship and bay pictures, the two panel
// pictures with their slot boxes, the energy bars and armour gauges, the buttons (up and pressed),
// the overlays of disabled buttons and the define-mode flashes, the turning weapon models of both
// sets, the side emblems and the flash colours. Flat shapes, gradients and words drawn with the
// shell's own bitmap font.
#include "tools/mkfixture/fixture.h"

#include "shell/fonts.h"
#include "shell/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bay_pictures {

namespace {

constexpr uint16_t KEY = 0xF81F;

uint16_t rgb(int r, int g, int b)
{
    r = std::clamp(r, 0, 255), g = std::clamp(g, 0, 255), b = std::clamp(b, 0, 255);
    uint16_t v = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
    return v == KEY ? uint16_t(KEY - 1) : v;
}

struct image {
    int w, h;
    std::vector<uint16_t> px;
    image(int width, int height, uint16_t fill = KEY) : w(width), h(height), px(size_t(width) * size_t(height), fill) {}
    void set(int x, int y, uint16_t c)
    {
        if (x >= 0 && y >= 0 && x < w && y < h)
            px[size_t(y) * size_t(w) + size_t(x)] = c;
    }
    void rect(int x, int y, int rw, int rh, uint16_t c)
    {
        for (int j = y; j < y + rh; ++j)
            for (int i = x; i < x + rw; ++i)
                set(i, j, c);
    }
    void frame(int x, int y, int rw, int rh, int t, uint16_t c)
    {
        rect(x, y, rw, t, c);
        rect(x, y + rh - t, rw, t, c);
        rect(x, y, t, rh, c);
        rect(x + rw - t, y, t, rh, c);
    }
    // A vertical gradient between two colours given as r, g, b.
    void gradient(int x, int y, int rw, int rh, const int top[3], const int bottom[3])
    {
        for (int j = 0; j < rh; ++j) {
            const float t = rh > 1 ? float(j) / float(rh - 1) : 0.0f;
            const uint16_t c = rgb(int(top[0] + (bottom[0] - top[0]) * t), int(top[1] + (bottom[1] - top[1]) * t),
                                   int(top[2] + (bottom[2] - top[2]) * t));
            rect(x, y + j, rw, 1, c);
        }
    }
    // Words in font B, each pixel scaled up.
    void text(int x, int y, const std::string& s, int scale, uint16_t c)
    {
        for (char ch : s) {
            const int i = uint8_t(ch) - GLYPH_FIRST;
            if (i < 0 || i >= GLYPHS_PER_FONT) {
                x += 6 * scale;
                continue;
            }
            const glyph_shape& g = font_b.shapes[i];
            for (int k = 0; k < g.count; ++k)
                for (int l = 0; l < g.runs[k].len; ++l)
                    rect(x + (g.runs[k].col + l) * scale, y + g.runs[k].row * scale, scale, scale, c);
            x += int(font_b.advances[i] / 2) * scale;
        }
    }
};

int text_width(const std::string& s, int scale)
{
    int w = 0;
    for (char ch : s) {
        const int i = uint8_t(ch) - GLYPH_FIRST;
        w += (i < 0 || i >= GLYPHS_PER_FONT ? 6 : int(font_b.advances[i] / 2)) * scale;
    }
    return w;
}

fixture_bytes picture(const image& im)
{
    fixture_bytes out;
    for (uint16_t v : im.px)
        fixture_put_u16(out, v == KEY ? 0 : v);
    return out;
}

// An ".lcc" sprite of the image's opaque pixels; its first row lies `row` below the drawing position.
fixture_bytes sprite(const image& im, uint32_t row = 0)
{
    fixture_bytes out(size_t(im.w) * size_t(im.h) * 4 + size_t(im.h) * 8 + 64);
    const uint32_t n = sprite_encode(im.px.data(), im.w, im.h, im.w, KEY, SPRITE_LCC + row, out.data(), uint32_t(out.size()));
    if (n == 0) {
        std::fprintf(stderr, "mkfixture: a docking-bay sprite does not fit its buffer\n");
        std::exit(1);
    }
    out.resize(n);
    return out;
}

const int steel_top[3] = {46, 58, 72}, steel_bottom[3] = {18, 24, 34};
const int deep_top[3] = {8, 34, 52}, deep_bottom[3] = {4, 14, 26};

// Screen rectangles of the buttons 2-17 (left, top, width, height), around their label positions.
struct box {
    int x, y, w, h;
};
const int label_x[18] = {0, 0, 77, 146, 217, 285, 41, 41, 41, 126, 126, 126, 203, 203, 203, 279, 279, 279};
const int label_y[18] = {0, 0, 371, 371, 371, 371, 409, 429, 450, 409, 429, 450, 409, 429, 450, 409, 429, 450};
box button_box(int b)
{
    if (b == 0)
        return {292, 57, 22, 19};
    if (b == 1)
        return {592, 57, 22, 19};
    return b <= 5 ? box{label_x[b] - 5, label_y[b] - 3, 66, 18} : box{label_x[b] - 5, label_y[b] - 3, 73, 18};
}

fixture_bytes button(int b, bool pressed)
{
    const box r = button_box(b);
    image im(640, r.y + r.h);
    // Light faces: the screen writes the labels of buttons 2-17 in dark grey (RGB565 0x31A6), so
    // the faces are light enough to read them on, lit from above when up and from below pressed.
    const int up_top[3] = {226, 230, 234}, up_bottom[3] = {160, 168, 176};
    const int down_top[3] = {140, 148, 156}, down_bottom[3] = {208, 214, 220};
    im.gradient(r.x, r.y, r.w, r.h, pressed ? down_top : up_top, pressed ? down_bottom : up_bottom);
    im.frame(r.x, r.y, r.w, r.h, 1, pressed ? rgb(200, 220, 80) : rgb(150, 170, 190));
    if (b < 2) {
        // An arrow: towards the vehicle panel (button 0) or towards the bay (button 1).
        for (int k = 0; k < 6; ++k)
            im.rect(b == 0 ? r.x + 7 + k : r.x + 14 - k, r.y + 9 - k, 1, 2 * k + 1, rgb(250, 230, 90));
    }
    return sprite(im);
}

fixture_bytes overlay(int b)
{
    const box r = button_box(b);
    image im(640, r.y + r.h);
    for (int j = 0; j < r.h; ++j)
        for (int i = 0; i < r.w; ++i)
            if (((i + j) & 3) == 0 || j == 0 || j == r.h - 1)
                im.set(r.x + i, r.y + j, rgb(20, 20, 24));
    return sprite(im);
}

fixture_bytes flash(int b)
{
    const box r = button_box(b);
    image im(640, r.y + r.h + 2);
    im.frame(r.x - 2, r.y - 2, r.w + 4, r.h + 4, 2, rgb(255, 220, 40));
    return sprite(im);
}

// The frame: the top band and the lower half around the consoles, ticker and buttons.
fixture_bytes frame_sprite()
{
    image im(640, 480);
    im.gradient(0, 0, 640, 39, steel_top, steel_bottom);
    im.gradient(0, 337, 640, 143, steel_bottom, steel_top);
    im.rect(0, 337, 640, 2, rgb(120, 140, 160));
    im.frame(352, 340, 136, 136, 4, rgb(70, 84, 100));
    im.frame(488, 340, 136, 136, 4, rgb(70, 84, 100));
    im.frame(13, 342, 56, 55, 4, rgb(70, 84, 100));
    im.rect(71, 346, 277, 14, rgb(10, 14, 20));
    return sprite(im);
}

// A word picture in the top band: the ship (left) or the bay (right).
fixture_bytes title_sprite(const std::string& word, int left)
{
    image im(640, 39);
    im.rect(left, 6, 300, 27, rgb(12, 22, 32));
    im.frame(left, 6, 300, 27, 1, rgb(90, 120, 150));
    const int w = text_width(word, 2);
    im.text(left + (300 - w) / 2, 8, word, 2, rgb(120, 220, 200));
    return sprite(im);
}

// A panel picture (320 x 298): the slot boxes, bar trough and text areas on a deep gradient.
fixture_bytes panel(bool left, const std::string& word)
{
    image im(320, 298);
    im.gradient(0, 0, 320, 298, deep_top, deep_bottom);
    const int xs_left[3] = {42, 128, 214}, xs_right[3] = {346, 432, 518};
    const int ys[4] = {98, 143, 189, 234};
    const int off = left ? 0 : 320;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) {
            const int x = (left ? xs_left[c] : xs_right[c]) - off, y = ys[r] - 39;
            im.rect(x, y, 80, 40, rgb(6, 18, 30));
            im.frame(x - 1, y - 1, 82, 42, 1, rgb(60, 90, 110));
        }
    im.rect((left ? 52 : 352) - off, 63 - 39, 236, 7, rgb(4, 10, 16));
    im.frame((left ? 50 : 350) - off, 61 - 39, 240, 11, 1, rgb(60, 90, 110));
    im.rect((left ? 42 : 344) - off, 290 - 39, left ? 248 : 260, 38, rgb(6, 14, 22));
    im.text(12, 4, word, 1, rgb(150, 200, 220));
    im.frame(0, 0, 320, 298, 1, rgb(70, 84, 100));
    return picture(im);
}

fixture_bytes bar(int r, int g, int b)
{
    image im(236, 7);
    for (int x = 0; x < 236; ++x) {
        const float t = float(x) / 235.0f;
        im.rect(x, 0, 1, 7, rgb(int(r * (0.4f + 0.6f * t)), int(g * (0.4f + 0.6f * t)), int(b * (0.4f + 0.6f * t))));
    }
    im.rect(0, 0, 236, 1, rgb(r / 3, g / 3, b / 3));
    return picture(im);
}

fixture_bytes gauge(bool full)
{
    image im(9, 27);
    for (int y = 0; y < 27; ++y)
        im.rect(0, y, 9, 1, full ? rgb(60 + 7 * y, 220 - 5 * y, 40) : rgb(14, 18, 24));
    return picture(im);
}

fixture_bytes gauge_frame()
{
    image im(13, 31);
    im.frame(0, 0, 13, 31, 2, rgb(120, 140, 160));
    return sprite(im);
}

// 96 frames of 48 x 47: a ring with a spoke turning once.
fixture_bytes emblem(int r, int g, int b)
{
    fixture_bytes out;
    for (int f = 0; f < 96; ++f) {
        image im(48, 47, rgb(6, 10, 16));
        const float a = float(f) * 6.2831853f / 96.0f;
        for (int y = 0; y < 47; ++y)
            for (int x = 0; x < 48; ++x) {
                const float dx = float(x) - 23.5f, dy = float(y) - 23.0f;
                const float d = std::sqrt(dx * dx + dy * dy);
                const float along = dx * std::cos(a) + dy * std::sin(a);
                const float across = -dx * std::sin(a) + dy * std::cos(a);
                if (d > 17.0f && d < 21.0f)
                    im.set(x, y, rgb(r, g, b));
                else if (d <= 17.0f && std::fabs(across) < 2.5f && along > -15.0f)
                    im.set(x, y, rgb(r * 3 / 4 + 60, g * 3 / 4 + 60, b * 3 / 4 + 60));
            }
        for (uint16_t v : im.px)
            fixture_put_u16(out, v);
    }
    return out;
}

// A weapon model turning: frame f of 12 seen at angle f x 30 degrees; group g sets its shape
// and colour, set 0 (a weapon the ship may not carry) is drawn in grey.
fixture_bytes weapon(int set, int g, int f)
{
    image im(80, 30);
    const float a = float(f) * 0.5235988f;
    const float length = 14.0f + float(g % 4) * 3.0f, radius = 3.0f + float(g % 3);
    const float half = std::fabs(std::cos(a)) * length + radius;
    const int hue[12][3] = {{220, 80, 60},  {240, 160, 40}, {250, 240, 120}, {80, 200, 120}, {60, 160, 230}, {200, 90, 220},
                            {230, 120, 140}, {120, 230, 230}, {150, 150, 250}, {200, 200, 80}, {250, 110, 30}, {180, 250, 140}};
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 80; ++x) {
            const float dx = float(x) - 48.0f, dy = float(y) - 20.0f;
            const float e = (dx * dx) / (half * half) + (dy * dy) / (radius * radius);
            if (e > 1.0f)
                continue;
            const float light = 1.0f - 0.5f * (dy + radius) / (2.0f * radius);
            int c[3] = {hue[g][0], hue[g][1], hue[g][2]};
            if (set == 0)
                c[0] = c[1] = c[2] = (c[0] + c[1] + c[2]) / 4;
            im.set(x, y, rgb(int(c[0] * light), int(c[1] * light), int(c[2] * light)));
        }
    // A fin that swings with the turn.
    const int fx = 48 + int(std::cos(a) * (half - radius));
    for (int k = 0; k < 4; ++k)
        im.rect(fx - 1, 20 - int(radius) - k, 3, 1, rgb(200, 200, 210));
    return sprite(im, 0);
}

void demo_bay(fixture_output& out)
{
    auto& p = out.pack_files;
    p["d2s_0.lcc"] = frame_sprite();
    const char* ships[4] = {"SCOUT", "FAST ATTACK", "HEAVY ATTACK", "COMMAND SHIP"};
    for (int t = 0; t < 4; ++t)
        p["d2s_" + std::to_string(t + 1) + ".lcc"] = title_sprite(ships[t], 10);
    p["d2s_5.lcc"] = title_sprite("DOCKING BAY", 330);
    p["d2s_6.lcc"] = title_sprite("BASE COMMAND", 330);
    p["d2s_7.lcc"] = button(0, false);
    p["d2s_8.lcc"] = button(1, false);
    p["d2s_9.lcc"] = button(0, true);
    p["d2s_10.lcc"] = button(1, true);
    p["d2s_11.lcc"] = gauge_frame();
    p["d2s_12.lcc"] = overlay(2);
    p["d2s_13.lcc"] = overlay(6);
    p["d2s_14.lcc"] = overlay(7);
    p["d2s_15.lcc"] = overlay(8);
    for (int t = 0; t < 4; ++t)
        p["d2p_" + std::to_string(t) + ".565"] = panel(true, "VEHICLE");
    p["d2p_4.565"] = panel(false, "BAY STOCK");
    p["d2p_5.565"] = panel(false, "BASE STOCK");
    p["d2p_6.565"] = bar(80, 230, 120);
    p["d2p_7.565"] = bar(80, 170, 250);
    p["d2p_8.565"] = gauge(true);
    p["d2p_9.565"] = gauge(false);
    p["death.565"] = emblem(230, 200, 60);
    p["ecojel.565"] = emblem(80, 220, 120);
    p["projel.565"] = emblem(90, 150, 250);
    for (int k = 0; k < 9; ++k)
        p["fl" + std::to_string(k) + ".lcc"] = flash(9 + k);
    // Buttons 2-17: "G%03d" up by these numbers, "h%02d" pressed in button order.
    const int numbers[16] = {0, 9, 10, 11, 12, 13, 14, 15, 1, 2, 3, 4, 5, 6, 7, 8};
    char name[32];
    for (int b = 2; b < 18; ++b) {
        std::snprintf(name, sizeof name, "g%03d.lcc", numbers[b - 2]);
        p[name] = button(b, false);
        std::snprintf(name, sizeof name, "h%02d.lcc", b - 2);
        p[name] = button(b, true);
    }
    const int files[12] = {11, 6, 12, 7, 4, 9, 1, 10, 3, 5, 8, 2};
    for (int set = 0; set < 2; ++set)
        for (int g = 0; g < 12; ++g)
            for (int f = 0; f < 12; ++f) {
                std::snprintf(name, sizeof name, set == 0 ? "%d-%05d.lcc" : "%d_%05d.lcc", files[g], f);
                p[name] = weapon(set, g, f);
            }
    fixture_bytes flash_colours;
    for (int k = 0; k < 64; ++k) {
        const float t = 0.5f + 0.5f * std::sin(float(k) * 6.2831853f / 64.0f);
        fixture_put_u16(flash_colours, rgb(int(255 * t), int(200 * t + 40), 40));
    }
    p["dockflash.565"] = flash_colours;
}

} // namespace

MKFIXTURE_DEMO("bay", demo_bay);

} // namespace bay_pictures
