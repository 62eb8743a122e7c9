// The briefing's and debriefing's files of the demo pack: the briefing backdrop, the screen glyph
// font in its three colour sets, the panel pictures, the lock-on and unit sprites, the mission
// maps, the beam profiles, the mission texts and map scripts of both sides' twelve missions (in
// generated words), and the debriefing pictures, digit sheet and buttons. Also the seeds of the
// briefing parsers' fuzz targets.
#include "tools/mkfixture/fixture.h"

#include "shell/fonts.h"
#include "shell/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ---- pictures ---------------------------------------------------------------------------------

uint16_t rgb(int r, int g, int b)
{
    // Clamping first lets callers pass computed shades beyond 0 to 255. Without it, a large blue
    // would spill into the green bits and a negative value would set bits of other channels.
    r = std::clamp(r, 0, 255);
    g = std::clamp(g, 0, 255);
    b = std::clamp(b, 0, 255);
    // Packs 5 bits of red, 6 of green and 5 of blue. For example (255, 90, 60) gives 31, 22 and 7,
    // which pack to 0xFAC7.
    return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// Ink in a sprite source must not come out as this value: rgb gives it for red and blue of 248 or
// more with green below 4, and sprite_bytes would leave those pixels out.
constexpr uint16_t KEY = 0xF81F;  // transparent in sprite sources

// A canvas of 565 pixels stored row by row from the top. The other drawing methods all end in set,
// so clipping happens in that one place, and px keeps its w * h size throughout.
struct image {
    int w, h;
    std::vector<uint16_t> px;
    image(int width, int height, uint16_t fill = 0) : w(width), h(height), px(size_t(width) * size_t(height), fill) {}
    void set(int x, int y, uint16_t c)
    {
        // Off-canvas pixels are dropped. Testing x matters as much as testing y, because x == w
        // would otherwise land on the first pixel of the next row.
        if (x >= 0 && y >= 0 && x < w && y < h)
            px[size_t(y) * size_t(w) + size_t(x)] = c;
    }
    void fill(int x0, int y0, int fw, int fh, uint16_t c)
    {
        for (int y = y0; y < y0 + fh; ++y)
            for (int x = x0; x < x0 + fw; ++x)
                set(x, y, c);
    }
    void frame(int x0, int y0, int fw, int fh, uint16_t c)
    {
        fill(x0, y0, fw, 1, c);
        fill(x0, y0 + fh - 1, fw, 1, c);
        fill(x0, y0, 1, fh, c);
        fill(x0 + fw - 1, y0, 1, fh, c);
    }
    // Text in the shell's 10-row font at `scale`; returns the x after it.
    int text(int x, int y, const std::string& s, uint16_t c, int scale = 1)
    {
        // The cast to uint8_t keeps bytes above 127 from turning negative. Codes outside the
        // font's table draw nothing and move on by 4 pixels, so the table is not indexed out of
        // range.
        for (char ch : s) {
            const int code = uint8_t(ch);
            if (code < GLYPH_FIRST || code > GLYPH_LAST) {
                x += 4 * scale;
                continue;
            }
            const glyph_shape& g = font_a.shapes[code - GLYPH_FIRST];
            // A glyph is a list of horizontal runs. Each run pixel becomes a scale by scale block,
            // so scale 2 makes the 10-row font 20 rows high.
            for (uint16_t k = 0; k < g.count; ++k)
                for (int i = 0; i < g.runs[k].len; ++i)
                    fill(x + (g.runs[k].col + i) * scale, y + g.runs[k].row * scale, scale, scale, c);
            // The advance is halved before it is scaled, so an odd one loses its half at every
            // scale: 13 moves the pen 6 pixels at scale 1 and 12 at scale 2.
            x += int(font_a.advances[code - GLYPH_FIRST] / 2) * scale;
        }
        return x;
    }
    // Repeats the pen movement of text without drawing. The two must change together, or centred
    // labels shift off their middle.
    int text_width(const std::string& s, int scale = 1) const
    {
        int x = 0;
        for (char ch : s) {
            const int code = uint8_t(ch);
            x += (code < GLYPH_FIRST || code > GLYPH_LAST) ? 4 * scale
                                                           : int(font_a.advances[code - GLYPH_FIRST] / 2) * scale;
        }
        return x;
    }
};

// The result has no header, only two bytes per pixel in row order, so a reader has to know the
// size beforehand. The 92 x 9 mission bar, for instance, is 1656 bytes.
fixture_bytes picture_bytes(const image& im)
{
    fixture_bytes out;
    out.reserve(im.px.size() * 2);
    for (uint16_t p : im.px)
        fixture_put_u16(out, p);
    return out;
}

// An ".lcc" sprite of the image's pixels other than KEY; header row offset `row`.
fixture_bytes sprite_bytes(const image& im, uint32_t row = 0)
{
    // Room for 4 bytes per pixel, 8 per row and 64 more. It is only a working size, and the buffer
    // is cut to the encoded length at the end.
    fixture_bytes out(im.px.size() * 4 + size_t(im.h) * 8 + 64);
    const uint32_t n = sprite_encode(im.px.data(), im.w, im.h, im.w, KEY, SPRITE_LCC + row, out.data(),
                                     uint32_t(out.size()));
    // A zero length counts as failure and ends the whole generator with status 1, so no empty
    // sprite gets into the pack.
    if (n == 0) {
        std::fprintf(stderr, "mkfixture: a briefing sprite does not fit its buffer\n");
        std::exit(1);
    }
    out.resize(n);
    return out;
}

// Stores a pack file unless another generator made it (the ship select shares some of them).
void shared(fixture_output& out, const std::string& name, fixture_bytes bytes)
{
    // The first generator to store a name wins and later bytes are discarded, so generators that
    // share a name should produce interchangeable pictures.
    if (!out.pack_files.count(name))
        out.pack_files[name] = std::move(bytes);
}

// A small linear congruential generator whose state wraps at 32 bits. The same start value replays
// the same numbers, so an added or removed draw changes everything drawn after it.
struct lcg {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        // The low eight bits are dropped because in a generator with a power-of-two modulus they
        // repeat after very short cycles.
        return s >> 8;
    }
    // Gives 0 to n - 1. n must be positive, since zero would divide by zero.
    int range(int n) { return int(next() % uint32_t(n)); }
};

// ---- briefing pictures --------------------------------------------------------------------------

void panel_box(image& im, int x, int y, int w, int h, const std::string& title)
{
    im.fill(x, y, w, h, rgb(4, 12, 20));
    // Both frames lie outside the given rectangle, so its full w x h stays free for content. A
    // panel at x 20 with width 334 has its frame columns at 18 and 355, then 17 and 356.
    im.frame(x - 2, y - 2, w + 4, h + 4, rgb(40, 110, 140));
    im.frame(x - 3, y - 3, w + 6, h + 6, rgb(10, 40, 60));
    if (!title.empty())
        im.text(x, y - 14, title, rgb(120, 200, 220));
}

fixture_bytes briefing_backdrop()
{
    image im(640, 480);
    // Integer division makes a stepped gradient from (8, 22, 40) in the top row to (19, 61, 87) in
    // the bottom one. Diagonals where x + y is a multiple of 37 get 12 more blue.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            im.set(x, y, rgb(8 + y / 40, 22 + y / 12, 40 + y / 10 + ((x + y) % 37 == 0 ? 12 : 0)));
    im.text(20, 8, "MISSION BRIEFING", rgb(170, 230, 240), 2);
    // This panel has the 334 x 334 size of the pictures from mission_map and the length of the
    // beam profiles, so a change of size concerns all three.
    panel_box(im, 20, 44, 334, 334, "");
    panel_box(im, 362, 44, 256, 140, "");
    panel_box(im, 362, 198, 256, 46, "");
    panel_box(im, 20, 388, 596, 78, "");
    im.fill(364, 300, 254, 80, rgb(10, 30, 44));
    im.frame(362, 298, 258, 84, rgb(40, 110, 140));
    // The panel above has its outer frame end at row 468, so the text's ten rows, 469 to 478, just
    // fit between it and the picture's edge.
    im.text(500, 469, "press any key", rgb(90, 150, 170));
    return sprite_bytes(im);
}

// The screen glyph font: set s (0 green, 1 amber, 2 cyan), colour c (4 newest, 0 settled).
constexpr char glyph_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ,:.;/\\-+()!#%&_=?<>abcdefghijklmnopqrstuvwxyz`'1234567890";
// Runs parallel to glyph_chars: entry 0 is the width of 'A', 7, and entry 8 that of 'I', 1. A
// character added to one needs its entry in the other and a new count of 83 here and in
// glyph_font. No width may exceed the 9-pixel cell.
constexpr uint8_t glyph_widths[83] = {7, 5, 5, 5, 5, 4, 6, 5, 1, 4, 5, 4, 7, 5, 6, 5, 6, 5, 5, 5, 5, 7, 9, 5, 5,
                                      5, 1, 1, 1, 1, 3, 3, 2, 5, 2, 2, 1, 6, 9, 5, 6, 5, 5, 5, 5, 5, 5, 5, 5,
                                      5, 2, 5, 5, 1, 2, 4, 1, 7, 5, 5, 5, 5, 3, 5, 2, 5, 6, 9, 5, 5, 4, 3, 1,
                                      4, 5, 5, 5, 5, 5, 5, 5, 5, 5};

fixture_bytes glyph_font(int set, int colour)
{
    static const int base[3][3] = {{60, 200, 90}, {220, 160, 50}, {70, 190, 230}};
    // Colours 0 to 3 scale the set's base from 0.45 to 0.87, taking the first set's green from
    // about 90 to about 174. Colour 4 ignores the scale and uses a near-white ink.
    const float k = 0.45f + 0.14f * float(colour);
    const int* b = base[set];
    const uint16_t ink = colour == 4 ? rgb(240, 255, 250)
                                     : rgb(int(float(b[0]) * k), int(float(b[1]) * k), int(float(b[2]) * k));
    fixture_bytes out;
    // Writes 83 cells of 9 x 10 pixels one after another, 180 bytes each. A glyph is found by its
    // index in glyph_chars, so the order there is part of the file's format.
    for (int g = 0; g < 83; ++g) {
        image cell(9, 10);
        const int code = uint8_t(glyph_chars[g]);
        const glyph_shape& s = font_a.shapes[code - GLYPH_FIRST];
        // At least 1, because right divides below and a blank glyph may have no extent.
        const int right = std::max<int>(1, s.right);
        const int w = glyph_widths[g];
        // The font's glyph squeezed or stretched to the cell's width.
        for (uint16_t r = 0; r < s.count; ++r)
            for (int i = 0; i < s.runs[r].len; ++i) {
                const int col = s.runs[r].col + i;
                // Maps a source column to the half-open range from..to. Stretching 5 columns to 7
                // sends column 2 to pixels 2 and 3. Squeezing 8 to 5 sends column 2 to pixel 1
                // alone, since the max keeps at least one pixel and thin strokes survive.
                const int from = col * w / right, to = std::max(from + 1, (col + 1) * w / right);
                for (int x = from; x < to && x < w; ++x)
                    cell.set(x, s.runs[r].row, ink);
            }
        for (uint16_t p : cell.px)
            fixture_put_u16(out, p);
    }
    return out;
}

// Takes a zero-based stage but shows it from one, both as the number and as the count of ticks.
// Stage 11 reads "OP 12" and its twelfth tick covers columns 79 and 80, still inside the 92-pixel
// bar.
image mission_bar(int stage)
{
    image im(92, 9, rgb(10, 40, 50));
    im.frame(0, 0, 92, 9, rgb(60, 160, 170));
    char t[24];
    std::snprintf(t, sizeof t, "OP %02d", stage + 1);
    im.text(3, 0, t, rgb(200, 250, 240));
    for (int k = 0; k <= stage; ++k)
        im.fill(46 + k * 3, 3, 2, 3, rgb(220, 200, 80));
    return im;
}

image lamp(int size, bool on, uint16_t colour)
{
    image im(size, size, rgb(12, 24, 30));
    // The centre falls between two pixels for an even size, which keeps the disc symmetrical. Size
    // 20 gives centre 9.5 and radius 8, with a bright core inside 4 when lit and a grey rim out to
    // 9.2.
    const float c = float(size - 1) / 2.0f, r = float(size) * 0.4f;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const float d = std::hypot(float(x) - c, float(y) - c);
            if (d <= r)
                im.set(x, y, on ? (d < r * 0.5f ? rgb(255, 255, 230) : colour) : rgb(40, 50, 50));
            else if (d <= r + 1.2f)
                im.set(x, y, rgb(90, 110, 110));
        }
    return im;
}

image gauge(int level)
{
    image im(9, 19, rgb(8, 16, 20));
    im.frame(0, 0, 9, 19, rgb(70, 120, 130));
    // Bars stack upwards from row 15, three rows apart, the first three green and the rest amber.
    // Level 5 reaches row 3; level 6 would paint over the frame in row 0.
    for (int k = 0; k < level; ++k)
        im.fill(2, 15 - k * 3, 5, 2, k < 3 ? rgb(80, 220, 120) : rgb(230, 200, 60));
    return im;
}

image sweep_panel(int w, int h, int phase)
{
    image im(w, h, rgb(6, 20, 26));
    im.frame(0, 0, w, h, rgb(50, 130, 150));
    const float cx = float(w) / 2, cy = float(h) / 2, a = float(phase) * 2.1f;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const float dx = float(x) - cx, dy = float(y) - cy, d = std::hypot(dx, dy);
            if (std::fabs(d - 16.0f) < 0.6f || std::fabs(d - 8.0f) < 0.6f)
                im.set(x, y, rgb(30, 90, 100));
            const float ang = std::atan2(dy, dx);
            // Adding two full turns keeps the dividend positive, so fmod yields the angle past the
            // beam's edge within one turn. With atan2 down to -3.14 and phase 2 at 4.2, the sum is
            // still about 5.2. Phases above 4 could make it negative and break the comparison
            // below.
            float diff = std::fmod(ang - a + 12.566f, 6.2832f);
            // The wedge is painted after the rings and covers them, its green fading from 220 to
            // 100 across 0.6 radians.
            if (d < 19.0f && diff < 0.6f)
                im.set(x, y, rgb(40, int(220 - diff * 200), 120));
        }
    return im;
}

image plate(int w, int h, const std::string& label)
{
    image im(w, h, rgb(14, 34, 44));
    im.frame(0, 0, w, h, rgb(60, 140, 160));
    for (int y = 4; y < h - 4; y += 6)
        im.fill(4, y, w - 8, 1, rgb(24, 54, 64));
    // Centres the label; subtracting 5 allows for half of the font's ten rows. An empty label
    // leaves a plain ruled plate.
    im.text((w - im.text_width(label)) / 2, h / 2 - 5, label, rgb(170, 230, 230));
    return im;
}

fixture_bytes lock_on_sprite()
{
    // Drawn at (445, 334) plus its own offsets: 6 rows down, 12 pixels in.
    image im(12 + 27, 27, KEY);
    // The cross leaves rows and columns 9 to 17 open round the centre at 13. The ring comes
    // afterwards and so covers the arms where they meet it.
    for (int i = 0; i < 27; ++i) {
        if (i < 9 || i > 17) {
            im.set(12 + 13, i, rgb(255, 90, 60));
            im.set(12 + i, 13, rgb(255, 90, 60));
        }
    }
    for (int y = 0; y < 27; ++y)
        for (int x = 0; x < 27; ++x) {
            const float d = std::hypot(float(x) - 13.0f, float(y) - 13.0f);
            if (std::fabs(d - 11.0f) < 0.7f)
                im.set(12 + x, y, rgb(255, 140, 80));
        }
    // The row offset travels in the header, while the column offset is made of the 12 transparent
    // columns on the left of the image.
    return sprite_bytes(im, 6);
}

fixture_bytes emblem_strip(int side)
{
    // The 96 frames are stacked vertically, so frame f starts at row 43 * f, which is byte 6278 *
    // f.
    image im(73, 43 * 96);
    for (int f = 0; f < 96; ++f) {
        // The steps divide one full cycle by 96, so the frame after the last would equal the first
        // and the strip loops without a jump.
        const float a = float(f) * 6.2832f / 96.0f;
        for (int y = 0; y < 43; ++y)
            for (int x = 0; x < 73; ++x) {
                const float dx = float(x) - 36.0f, dy = float(y) - 21.0f;
                // Stretching dy by 1.6 flattens the disc to an ellipse 19 pixels wide and about 12
                // high on each side of the centre.
                const float d = std::hypot(dx, dy * 1.6f);
                uint16_t c = rgb(6, 14, 20);
                if (d < 19.0f) {
                    const float s = std::cos(std::atan2(dy, dx) * 3.0f + a);
                    c = side ? rgb(40, int(140 + 80 * s), 90) : rgb(int(160 + 80 * s), 80, 40);
                }
                im.set(x, f * 43 + y, c);
            }
    }
    return picture_bytes(im);
}

// The mission area: a generated sea floor with depth shading, contours and a grid.
fixture_bytes mission_map(int stage)
{
    image im(334, 334);
    const float p = float(stage) * 0.7f;
    for (int y = 0; y < 334; ++y)
        for (int x = 0; x < 334; ++x) {
            const float fx = float(x) / 334.0f, fy = float(y) / 334.0f;
            float h = std::sin(fx * (5.0f + p) + p) * 0.35f + std::cos(fy * (4.0f + p * 0.5f) - p) * 0.3f +
                      std::sin((fx + fy) * 9.0f + p * 2.0f) * 0.15f;
            // The three waves have amplitudes 0.35, 0.3 and 0.15, together 0.8, so this brings the
            // height into 0 to 1. New amplitudes need new constants here.
            h = (h + 0.8f) / 1.6f;
            int r = int(10 + 60 * h), g = int(40 + 110 * h), b = int(90 + 90 * h);
            // Marks heights close to 0.05, 0.15 and so on up to 0.95. The test is on height and
            // not on distance, so contours grow wider where the slope is gentle.
            if (std::fabs(std::fmod(h * 10.0f, 1.0f) - 0.5f) < 0.04f) {
                r += 30;
                g += 40;
                b += 30;
            }
            if (x % 42 == 0 || y % 42 == 0) {
                r += 15;
                g += 20;
                b += 20;
            }
            im.set(x, y, rgb(r, g, b));
        }
    char t[24];
    std::snprintf(t, sizeof t, "SECTOR %02d", stage + 1);
    // Drawn last so that neither contours nor grid lines cross the label.
    im.text(6, 320, t, rgb(200, 240, 240));
    return picture_bytes(im);
}

// Beam profiles: 6 rows across the beam, brightest in its middle, dimming along its length.
fixture_bytes beam_profile(bool vertical)
{
    static const int across[6] = {1, 2, 4, 4, 2, 1};
    fixture_bytes out(334 * 6);
    for (int r = 0; r < 6; ++r)
        for (int i = 0; i < 334; ++i) {
            // Strength falls by one for every 110 pixels of length. The middle rows go 4, 3, 2, 1,
            // and the outer ones reach 0 at pixel 110, where the max stops a negative value from
            // wrapping to a large byte.
            const uint8_t p = uint8_t(std::max(0, across[r] - i / 110));
            // The vertical profile is the same data with its axes swapped: for r = 2 and i = 250
            // the value 2 goes to index 1502 there and to index 918 in the horizontal one.
            out[vertical ? size_t(i) * 6 + size_t(r) : size_t(r) * 334 + size_t(i)] = p;
        }
    return out;
}

// Unit markers: 1-3 the player's side (triangles), 4-6 hostile (diamonds), 7-8 sites (squares).
constexpr int UNIT_KINDS = 8;
fixture_bytes unit_sprite(int unit)
{
    const int size = unit >= 7 ? 14 : 16;
    image im(size, size, KEY);
    const uint16_t c = unit <= 3 ? rgb(90, 240, 140) : unit <= 6 ? rgb(250, 90, 70) : rgb(240, 220, 90);
    const uint16_t edge = rgb(250, 255, 250);
    const float m = float(size - 1) / 2.0f;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Only dx is folded, because the triangle needs to tell up from down. Its half-width
            // grows from 0.5 in the top row, two pixels, to 8 in the bottom row, the full 16.
            const float dx = std::fabs(float(x) - m), dy = float(y) - m;
            bool in, rim;
            if (unit <= 3) {
                in = dy >= -m && dy <= m && dx <= (dy + m) / 2.0f + 0.5f;
                rim = in && (dy > m - 1.5f || dx > (dy + m) / 2.0f - 1.0f);
            } else if (unit <= 6) {
                // The sum of both distances gives a diamond. With m = 7.5 the limit is 8, so each
                // tip is two pixels wide.
                const float d = dx + std::fabs(dy);
                in = d <= m + 0.5f;
                rim = in && d > m - 1.5f;
            } else {
                in = true;
                rim = dx > m - 1.5f || std::fabs(dy) > m - 1.5f;
            }
            if (in)
                im.set(x, y, rim ? edge : c);
        }
    return sprite_bytes(im);
}

// ---- generated words ----------------------------------------------------------------------------

const char* const syllables[] = {"ka", "ro", "mel", "tis", "vor", "an", "du", "shel", "ny", "ter", "oz", "ba",
                                 "lun", "qi", "ras", "ve", "mo", "dra", "sil", "en", "fa", "gur", "ith", "pol"};
// The sentence generator draws from this list with a fixed range of 10, so the range must follow
// when the number of words changes.
const char* const small_words[] = {"the", "at", "to", "and", "near", "past", "with", "under", "over", "from"};

std::string word(lcg& r, bool capital)
{
    std::string w;
    // One to three syllables, so the word is not empty and w[0] exists. The capital relies on each
    // syllable starting with a lower-case letter.
    const int n = 1 + r.range(3);
    for (int k = 0; k < n; ++k)
        w += syllables[r.range(int(sizeof syllables / sizeof *syllables))];
    if (capital)
        w[0] = char(w[0] - 'a' + 'A');
    return w;
}

// A sentence of generated words of at most `max_chars` characters.
std::string sentence(lcg& r, size_t max_chars)
{
    std::string s = word(r, true);
    for (;;) {
        std::string next = (r.range(3) == 0) ? small_words[r.range(10)] : word(r, false);
        // Counts the space before the word and the closing full stop. The first word goes in
        // unchecked and can have 12 letters, so the limit holds only for max_chars of 13 or more.
        if (s.size() + 1 + next.size() + 1 > max_chars)
            break;
        s += ' ' + next;
    }
    return s + '.';
}

std::string marker(int t) 
{
    // A four-digit marker takes six characters and the terminator, and five digits just fill the
    // buffer. Longer numbers would lose their closing brace.
    char m[8];
    std::snprintf(m, sizeof m, "{%04d}", t);
    return m;
}

// Pane a: up to six lines of 596 pixels (about 90 characters); colour sets by "@n"; ends with
// the end command. Pane b: four lines of 256 pixels; fades out with the fade command and goes on,
// and carries a marker that the next one supersedes.
std::string pane_a_text(int stage, int side)
{
    // Stage contributes at most 77 and side adds 131, so the twelve missions of both sides all
    // start from different seeds.
    lcg r{uint32_t(1000 + stage * 7 + side * 131)};
    std::string t = "Operation notes, generated.\r\n";
    t += marker(55) + "@1" + (side ? "ECO " : "PRO ") + "COMMAND   OPERATION " + word(r, true) + " " + word(r, true) +
         "\r\n";
    t += sentence(r, 84) + "\r\n";
    t += marker(130) + sentence(r, 84) + "\r\n";
    t += marker(190) + "@3" + sentence(r, 70) + "\r\n";
    t += marker(250) + "@2" + sentence(r, 84) + "\r\n";
    t += marker(300) + "@1" + "Depth " + std::to_string(100 + stage * 35) + " - return when done.";
    t += marker(330) + "{2}\r\n";
    return t;
}

std::string pane_b_text(int stage, int side)
{
    lcg r{uint32_t(5000 + stage * 11 + side * 17)};
    std::string t;
    // Sentences are limited to 38 characters here, against 70 to 84 in pane a, because this pane
    // is less than half as wide.
    t += marker(65) + "@2TARGET DATA\r\n" + sentence(r, 38) + "\r\n" + sentence(r, 38) + "\r\n";
    t += marker(175) + "{2}";
    t += marker(190) + "@1" + word(r, true) + " " + std::to_string(stage + 1) + "\r\n" + sentence(r, 38) + "\r\n" +
         sentence(r, 38);
    t += marker(320);  // superseded by the next marker
    t += marker(330) + "{2}";
    t += marker(345) + "@3Stand by.";
    return t;
}

std::string map_script(int stage, int side)
{
    lcg r{uint32_t(9000 + stage * 13 + side * 29)};
    // The upper bound is exclusive: pos(30, 120) gives 30 to 119. hi must be greater than lo, or
    // range gets a zero or negative count.
    auto pos = [&r](int lo, int hi) { return lo + r.range(hi - lo); };
    const int end = 420, start = 30, loop = 380;
    std::string s = std::to_string(end) + " " + std::to_string(start) + " " + std::to_string(loop) + "\r\n";
    auto line = [&s](std::initializer_list<int> v) {
        bool first = true;
        for (int n : v) {
            s += (first ? "" : " ") + std::to_string(n);
            first = false;
        }
        s += "\r\n";
    };
    // The numbers follow the groups of unit_sprite: own is 1 to 3, foe 4 to 6, site 7 or 8. Stage
    // 4 on side 1 gives 3, 5 and 8.
    const int own = 1 + (stage + side) % 3, foe = 4 + stage % 3, site = 7 + side;
    const int ox = pos(30, 120), oy = pos(180, 290), fx = pos(200, 300), fy = pos(40, 150);
    const int sx = pos(120, 220), sy = pos(120, 220);
    // Each line holds a rising first number, a unit, a kind and that kind's arguments: two for
    // kinds 1, 3 and 5, three for kind 6, none for kind 0.
    line({50, site, 1, sx, sy});
    line({60, own, 3, ox, oy});
    line({80, foe, 3, fx, fy});
    // sx and sy lie between 120 and 219, so the shift by 30 stays well inside the 334-pixel map.
    line({110, own, 6, sx - 30, sy + 30, 60});
    line({150, foe, 5, fx, fy});
    line({260, own, 6, ox, oy, 50});
    line({300, foe, 0});
    line({400, site, 0});
    line({410, foe, 0});
    line({415, own, 0});
    // A lone 0 in place of a line's first number closes the list.
    s += "0\r\n";
    return s;
}

// ---- debriefing ---------------------------------------------------------------------------------

struct button_rect {
    int x, w;
};
constexpr button_rect completed_buttons[3] = {{58, 105}, {168, 323}, {487, 105}};
constexpr button_rect failed_buttons[2] = {{110, 111}, {221, 342}};
// Indexed together with both button tables: a failed mission uses the first two labels, and only a
// completed one has NEXT.
const char* const button_labels[3] = {"MENU", "RETRY MISSION", "NEXT"};

void button_face(image& im, int x, int y, int w, const char* label, bool lit, int dx = 0)
{
    im.fill(x - dx, y, w, 32, lit ? rgb(60, 150, 170) : rgb(16, 44, 56));
    im.frame(x - dx, y, w, 32, lit ? rgb(220, 255, 255) : rgb(60, 130, 150));
    const int tw = im.text_width(label, 2);
    im.text(x - dx + (w - tw) / 2, y + 6, label, lit ? rgb(255, 255, 255) : rgb(150, 210, 220), 2);
}

fixture_bytes debrief_picture(int side, bool completed)
{
    image im(640, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const int v = y / 8;
            im.set(x, y, side ? rgb(6, 30 + v, 26 + v / 2) : rgb(30 + v, 14 + v / 3, 10));
        }
    const uint16_t title = completed ? rgb(150, 255, 170) : rgb(255, 130, 110);
    const std::string head = completed ? "MISSION COMPLETED" : "MISSION FAILED";
    im.text((640 - im.text_width(head, 3)) / 2, 20, head, title, 3);
    im.text(completed ? 150 : 180, 78, "MISSION", rgb(210, 230, 230), 2);
    im.text(245, 170, "THIS MISSION", rgb(170, 200, 210));
    im.text(454, 170, "CAMPAIGN", rgb(170, 200, 210));
    im.text(60, 198, "SCORE", rgb(210, 230, 230), 2);
    im.text(60, 247, "TIME", rgb(210, 230, 230), 2);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            im.frame(240 + k * 209, 190 + j * 49, 180, 32, rgb(70, 120, 130));
    im.text(60, 300, side ? "Eco command" : "Pro command", rgb(150, 180, 190), 2);
    const int n = completed ? 3 : 2;
    for (int i = 0; i < n; ++i) {
        const button_rect b = completed ? completed_buttons[i] : failed_buttons[i];
        // The unlit faces are part of the picture. The lit sprites cover them exactly only while
        // button_sprite takes the same rectangles and the same row 394.
        button_face(im, b.x, 394, b.w, button_labels[i], false);
    }
    return picture_bytes(im);
}

// Highlighted buttons, drawn at their own place: a sprite whose first row is 394 and whose first
// run starts at the button's x.
fixture_bytes button_sprite(const button_rect& b, const char* label)
{
    image im(b.x + b.w, 32, KEY);
    button_face(im, b.x, 0, b.w, label, true);
    return sprite_bytes(im, 394);
}

// The last stages' overlay: a badge drawn into the debriefing picture at its own place.
fixture_bytes final_badge(int side, bool completed)
{
    // The position is carried in two ways: 430 transparent columns on the left give x, and the
    // sprite header gives y.
    const int x = 430, y = 70, w = 180, h = 36;
    image im(x + w, h, KEY);
    im.fill(x, 0, w, h, completed ? rgb(40, 90, 50) : rgb(90, 40, 36));
    im.frame(x, 0, w, h, rgb(230, 220, 120));
    const std::string t = side ? "ECO FINAL" : "PRO FINAL";
    im.text(x + (w - im.text_width(t, 2)) / 2, 8, t, rgb(255, 240, 150), 2);
    return sprite_bytes(im, uint32_t(y));
}

// Digits 0-9 and ':' of 22 x 20 pixels (0 transparent); '1' and ':' use the left 11 columns.
fixture_bytes digit_sheet()
{
    fixture_bytes out;
    const char chars[] = "0123456789:";
    for (int g = 0; g < 11; ++g) {
        image cell(22, 20, 0);
        const std::string s(1, chars[g]);
        // The two narrow characters are centred in the left half of their cell, yet every cell
        // keeps its full 22 columns, so each starts at a multiple of 880 bytes.
        const int cw = (g == 1 || g == 10) ? 11 : 22;
        const int tw = cell.text_width(s, 2);
        cell.text((cw - tw) / 2 + 1, 0, s, rgb(240, 250, 200), 2);
        // A soft shade under the strokes.
        image shade = cell;
        // Shades the empty pixels to the lower right of a stroke. The test reads the untouched
        // copy, because in the cell itself every new shade pixel would cast another and smear
        // diagonally.
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 22; ++x)
                if (!cell.px[size_t(y) * 22 + size_t(x)] && x > 0 && y > 0 && shade.px[size_t(y - 1) * 22 + size_t(x - 1)])
                    cell.set(x, y, rgb(60, 70, 40));
        for (uint16_t p : cell.px)
            fixture_put_u16(out, p);
    }
    return out;
}

void demo_briefing(fixture_output& out)
{
    out.pack_files["brback.lcc"] = briefing_backdrop();
    // Sets and colours share one numbering, 5 * set + colour, from brc0 to brc14.
    for (int set = 0; set < 3; ++set)
        for (int c = 0; c < 5; ++c)
            shared(out, "brc" + std::to_string(5 * set + c) + ".565", glyph_font(set, c));
    // The bars are numbered from 1, while the texts and maps of the same missions below are
    // numbered from 0.
    for (int s = 0; s < 12; ++s)
        out.pack_files["brmiss" + std::to_string(s + 1) + ".565"] = picture_bytes(mission_bar(s));
    out.pack_files["brb1.565"] = picture_bytes(lamp(20, false, rgb(80, 230, 120)));
    out.pack_files["brb2.565"] = picture_bytes(lamp(20, true, rgb(80, 230, 120)));
    out.pack_files["brb3.565"] = picture_bytes(plate(81, 43, ""));
    for (int k = 0; k < 6; ++k)
        shared(out, "brb" + std::to_string(4 + k) + ".565", picture_bytes(gauge(k)));
    for (int k = 0; k < 3; ++k)
        shared(out, "brb" + std::to_string(10 + k) + ".565", picture_bytes(sweep_panel(51, 43, k)));
    out.pack_files["brb13.565"] = picture_bytes(plate(46, 43, "SYS"));
    out.pack_files["brb14.565"] = picture_bytes(lamp(27, false, rgb(250, 90, 60)));
    out.pack_files["brb15.565"] = picture_bytes(lamp(27, true, rgb(250, 90, 60)));
    out.pack_files["brbspr.lcc"] = lock_on_sprite();
    for (int side = 0; side < 2; ++side) {
        shared(out, "brs" + std::to_string(side) + ".565", emblem_strip(side));
        for (int s = 0; s < 12; ++s) {
            const std::string base = "m" + std::to_string(s) + "_" + std::to_string(side);
            const std::string a = pane_a_text(s, side), b = pane_b_text(s, side), c = map_script(s, side);
            out.pack_files[base + "a.txt"] = fixture_bytes(a.begin(), a.end());
            out.pack_files[base + "b.txt"] = fixture_bytes(b.begin(), b.end());
            out.pack_files[base + "c.txt"] = fixture_bytes(c.begin(), c.end());
        }
    }
    for (int s = 0; s < 12; ++s)
        out.pack_files["brmap_" + std::to_string(s) + ".565"] = mission_map(s);
    out.pack_files["brg0.cut"] = beam_profile(false);
    out.pack_files["brg1.cut"] = beam_profile(true);
    for (int u = 1; u <= UNIT_KINDS; ++u)
        out.pack_files["brs_" + std::to_string(u) + ".lcc"] = unit_sprite(u);

    for (int side = 0; side < 2; ++side)
        for (int completed = 0; completed < 2; ++completed) {
            // Completed comes before failed for each side: 0 and 1 for side 0, 2 and 3 for side 1.
            const int picture = 2 * side - completed + 1;
            out.pack_files["dbrpic" + std::to_string(picture) + ".565"] = debrief_picture(side, completed != 0);
            const int n = completed ? 3 : 2;
            for (int i = 0; i < n; ++i) {
                const button_rect b = completed ? completed_buttons[i] : failed_buttons[i];
                // Buttons take 0 to 2 and 3 to 4 for side 0, then 6 to 8 and 9 to 10 for side 1.
                // The badges follow at 11 to 14, so a third failed button on side 1 would collide
                // with the first badge.
                out.pack_files["dsp" + std::to_string(6 * side - 3 * completed + 3 + i) + ".lcc"] =
                    button_sprite(b, button_labels[i]);
            }
            out.pack_files["dsp" + std::to_string(2 * side + 12 - completed) + ".lcc"] =
                final_badge(side, completed != 0);
        }
    out.pack_files["dbrset.565"] = digit_sheet();
}
MKFIXTURE_DEMO("briefing", demo_briefing);

// ---- fuzz seeds ---------------------------------------------------------------------------------

void seed(const std::string& dir, const std::string& name, const std::string& bytes)
{
    // Copies by iterators and not as a C string, since the pane seeds can begin with a zero byte.
    fixture_write_file(dir + "/" + name, fixture_bytes(bytes.begin(), bytes.end()));
}

void map_script_seeds(const std::string& dir)
{
    seed(dir, "mission0.txt", map_script(0, 1));
    seed(dir, "mission11.txt", map_script(11, 0));
    seed(dir, "no_end.txt", "100 10 20 5 1 3 10 10 30 1 6 300 300 40");
    // Unit 4 meets kind 6 before any other line has mentioned it, and with a last argument of 0.
    seed(dir, "kind6_first.txt", "200 0 50\n10 4 6 5 5 0\n20 4 5 100 100\n0");
    seed(dir, "signs.txt", "-50,+10;x20 7 2 1 -3 -4 9 2 5 1 2 0");
    std::string many = "500 0 0\n";
    // Gives 39 lines whose unit numbers run from 0 to 34, far past the eight unit kinds, and whose
    // x values reach 351, beyond the map.
    for (int k = 1; k < 40; ++k)
        many += std::to_string(k) + " " + std::to_string(k % 35) + " 3 " + std::to_string(k * 9) + " 7\n";
    seed(dir, "many.txt", many + "0\n");
}

void pane_seeds(const std::string& dir)
{
    // Byte 0: pane (bit 0), then the text.
    seed(dir, "pane_a.bin", std::string(1, '\0') + pane_a_text(3, 1));
    seed(dir, "pane_b.bin", std::string(1, '\1') + pane_b_text(5, 0));
    // The text ends inside an open command, as the next seed ends inside a marker, to exercise
    // input that stops before the closing brace.
    seed(dir, "hello.bin", std::string(1, '\0') + "{0010}HELLO\r\nworld {0100}@2X{0200}{2");
    seed(dir, "cut.bin", std::string(1, '\1') + "{00");
    seed(dir, "long.bin", std::string(1, '\0') + "{0001}" + std::string(900, 'W') + "\r\n\r\n\r\n\r\n\r\n\r\n\r\nend");
}
MKFIXTURE_SEEDS("brief_map_script", map_script_seeds);
MKFIXTURE_SEEDS("brief_pane", pane_seeds);

} // namespace
