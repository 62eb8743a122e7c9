// The ship select screen's files of the demo pack (its buttons and screen, panel and turntable
// pictures, side emblem strips, indicator and gauge frames, the screen glyph font in colour set 0)
// and, in the data folder, the intro and end movies. Shapes, gradients and words of the built-in
// font only. The vehicles' models are the world's ("esc0", "psc0", "fast0", "heavy0").
#include "tools/mkfixture/fixture.h"

#include "platform/movie.h"
#include "shell/fonts.h"
#include "shell/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Draws the ship select art pixel by pixel and synthesises two short movies, leaving the results
// as byte buffers in the fixture output. Still pictures are painted on an image, then
// picture_bytes writes the raw pixels or sprite_bytes encodes them as a sprite, and
// demo_ship_select files them by name. Movies work through callbacks: movie_file hands
// movie_picture and movie_sound to plat_movie_write, then reads the finished file back. A sprite
// or movie that cannot be made ends the program with status 1.
constexpr double PI = 3.14159265358979323846;

// Channels are pinned before packing because a larger value would spill into the neighbouring
// field: 256 >> 3 is 32, which needs six bits where red and blue have five.
uint16_t rgb565(int r, int g, int b)
{
    r = std::clamp(r, 0, 255), g = std::clamp(g, 0, 255), b = std::clamp(b, 0, 255);
    return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// Pixels lie row by row without padding, so (x, y) is px[y * w + x]; the functions below read px
// directly and depend on that. Shapes go through set, which drops anything outside the canvas, so
// they may hang over an edge.
struct image {
    int w, h;
    std::vector<uint16_t> px;
    image(int width, int height, uint16_t fill = 0) : w(width), h(height), px(size_t(width) * height, fill) {}
    void set(int x, int y, uint16_t c)
    {
        if (x >= 0 && y >= 0 && x < w && y < h)
            px[size_t(y) * w + x] = c;
    }
    void rect(int x, int y, int rw, int rh, uint16_t c)
    {
        for (int j = y; j < y + rh; ++j)
            for (int i = x; i < x + rw; ++i)
                set(i, j, c);
    }
    // The border is one pixel thick and lies inside the given size: x = 44 with rw = 552 paints
    // columns 44 and 595.
    void frame(int x, int y, int rw, int rh, uint16_t c)
    {
        rect(x, y, rw, 1, c), rect(x, y + rh - 1, rw, 1, c), rect(x, y, 1, rh, c), rect(x + rw - 1, y, 1, rh, c);
    }
    // Text of the built-in 10-row font with its first cell's top-left at (x, y).
    int text(int x, int y, const char* s, uint16_t c)
    {
        // A row takes w * 2 bytes. The colour is repeated in both halves of a 32-bit word, so
        // 0x1234 becomes 0x12341234.
        text_surface surf{reinterpret_cast<uint8_t*>(px.data()), uint32_t(w * 2), w, h};
        return int(text_blit_clip(surf, x, y, s, font_a, 10, uint32_t(c) * 0x10001u, 8, TEXT_NO_LIMIT));
    }
    int text_width(const char* s) const
    {
        // The width is measured by drawing on a throwaway canvas, which leaves this image
        // untouched; starting at x = 0 makes the returned end position a width.
        image scratch(400, 12);
        return scratch.text(0, 0, s, 0xFFFF) - 1;
    }
    void text_centred(int cx, int y, const char* s, uint16_t c) { text(cx - text_width(s) / 2, y, s, c); }
};

fixture_bytes picture_bytes(const image& im)
{
    // The dimensions are not stored, so a reader has to know them: a 640 x 300 picture is simply
    // 384000 bytes.
    fixture_bytes out;
    for (uint16_t p : im.px)
        fixture_put_u16(out, p);
    return out;
}

// A sprite drawn at its own first row below the drawing position (colour 0 transparent).
fixture_bytes sprite_bytes(const image& im)
{
    // The encoder needs its space up front: four bytes a pixel plus 4096 spare. The resize then
    // trims the buffer to the length it reports, and a length of 0 is taken as failure.
    fixture_bytes out(size_t(im.w) * im.h * 4 + 4096);
    out.resize(sprite_encode(im.px.data(), im.w, im.h, im.w, 0, SPRITE_LCC, out.data(), uint32_t(out.size())));
    if (out.empty()) {
        std::fprintf(stderr, "mkfixture: ship select sprite does not fit\n");
        std::exit(1);
    }
    return out;
}

// Dark steel with a vertical gradient (never colour 0, so sprites stay opaque).
uint16_t steel(int y, int h, int x = 0)
{
    // The max keeps a zero height from dividing by zero, and the last term lightens every other 4
    // x 4 tile by 3. With h = 240, y = 120 gives 40 + 15 = 55 at x = 0 and 58 at x = 4.
    const int v = 40 + 30 * y / std::max(h, 1) + ((x / 4 + y / 4) % 2) * 3;
    return rgb565(v / 2, v, v + 18) | 0x0001;
}

// Panel of the power-up: lit side columns, a framed dark screen with a faint grid.
image panel_picture(bool lit)
{
    image im(640, 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 640; ++x) {
            // Each column is 44 pixels wide, like the pictures of side_column, and leaves the 552
            // pixels that the frame below encloses.
            const bool column = x < 44 || x >= 596;
            int g = column ? (lit ? 90 : 30) : 18;
            if (!column && (x % 10 == 4 || y % 10 == 8))
                g += 10;
            im.set(x, y, rgb565(g / 4, g, g + (column ? 40 : 20)));
        }
    if (lit)
        for (int y = 20; y < 280; y += 20) {
            im.rect(8, y, 28, 4, rgb565(60, 200, 190));
            im.rect(604, y, 28, 4, rgb565(60, 200, 190));
        }
    im.frame(44, 0, 552, 300, rgb565(40, 140, 150));
    return im;
}

image side_column(bool right)
{
    image im(44, 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 44; ++x) {
            // The two columns mirror each other: edge is 0 on the side towards the screen and 43
            // on the outer side, where the colour is lightest.
            const int edge = right ? x : 43 - x;
            im.set(x, y, rgb565(8, 24 + edge / 2, 40 + edge / 2));
        }
    return im;
}

image turntable_picture()
{
    image im(640, 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 640; ++x) {
            // Dividing by the radii turns the floor into a unit circle test: an ellipse around
            // (320, 200), 300 pixels to each side and 60 up and down.
            const double dx = (x - 320) / 300.0, dy = (y - 200) / 60.0;
            const bool floor = dx * dx + dy * dy <= 1.0;
            const int b = 40 + y / 4;
            im.set(x, y, floor ? rgb565(20, 70 + ((x / 16 + y / 8) % 2) * 12, 90) : rgb565(4, 16 + y / 10, b));
        }
    return im;
}

image screen_background()
{
    image im(640, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            im.set(x, y, steel(y < 240 ? y : 480 - y, 240, x));
    im.rect(0, 50, 640, 2, rgb565(60, 200, 190));
    im.rect(0, 356, 640, 2, rgb565(60, 200, 190));
    im.text_centred(320, 20, "SHIP SELECT", rgb565(200, 240, 240));
    // The description window, the button tray and the indicator bay.
    im.rect(20, 416, 404, 44, rgb565(60, 200, 190));
    // Inset by two pixels on each side, this leaves the rectangle above as a border. The fill is 1
    // rather than 0 because sprite_bytes makes colour 0 transparent.
    im.rect(22, 418, 400, 40, 0x0001);
    im.rect(243, 385, 159, 26, rgb565(20, 60, 70));
    im.rect(445, 414, 187, 51, rgb565(20, 60, 70));
    return im;
}

image button(int w, const char* label, bool pressed)
{
    image im(w, 18, pressed ? rgb565(40, 170, 160) : rgb565(30, 80, 100));
    im.frame(0, 0, w, 18, pressed ? rgb565(220, 255, 250) : rgb565(90, 160, 180));
    im.text_centred(w / 2, 4, label, pressed ? rgb565(10, 30, 30) : rgb565(200, 240, 240));
    return im;
}

// 96 frames of 73 x 43: a ring with a turning bar in the side's colour.
fixture_bytes emblem_strip(int side)
{
    // Frames are stored end to end without a header, so frame f starts at byte f * 73 * 43 * 2, or
    // f * 6278.
    fixture_bytes out;
    for (int f = 0; f < 96; ++f) {
        image im(73, 43, rgb565(6, 14, 22));
        // Each frame turns the bar by 3.75 degrees. Frame 96 would equal frame 0, so the strip
        // loops without a jump.
        const double a = 2.0 * PI * f / 96.0;
        for (int y = 0; y < 43; ++y)
            for (int x = 0; x < 73; ++x) {
                const double dx = x - 36, dy = y - 21, r = std::hypot(dx, dy);
                // The offset from the centre is split into parts along and across the bar. At
                // frame 0 along is dx and the bar lies flat; at frame 24 it is dy and the bar
                // stands upright. Its half length of 13 stops short of the ring at 15.
                const double along = dx * std::cos(a) + dy * std::sin(a);
                const double across = -dx * std::sin(a) + dy * std::cos(a);
                const bool ring = r >= 15 && r <= 19;
                const bool bar = std::fabs(across) <= 2.5 && std::fabs(along) <= 13;
                if (ring || bar)
                    im.set(x, y, side == 0 ? rgb565(90, 220, 120) : rgb565(230, 110, 60));
            }
        for (uint16_t p : im.px)
            fixture_put_u16(out, p);
    }
    return out;
}

image indicator(bool on)
{
    image im(51, 43, rgb565(6, 14, 22));
    im.frame(0, 0, 51, 43, rgb565(40, 140, 150));
    for (int y = 0; y < 43; ++y)
        for (int x = 0; x < 51; ++x)
            if (std::hypot(x - 25, y - 21) <= 12)
                im.set(x, y, on ? rgb565(120, 255, 200) : rgb565(20, 70, 60));
    return im;
}

image gauge(int level)
{
    image im(9, 19, rgb565(6, 14, 22));
    // Bars fill from the bottom: k = 0 covers rows 15 and 16, k = 4 rows 3 and 4. Level 0 leaves
    // all five dim and level 5 lights them all.
    for (int k = 0; k < 5; ++k)
        im.rect(1, 15 - 3 * k, 7, 2, k < level ? rgb565(60 + 30 * k, 230, 120) : rgb565(20, 40, 40));
    return im;
}

image element_badge()
{
    image im(59, 43, rgb565(6, 14, 22));
    im.frame(0, 0, 59, 43, rgb565(40, 140, 150));
    im.text_centred(29, 10, "SHIP", rgb565(160, 230, 230));
    im.text_centred(29, 24, "BAY", rgb565(160, 230, 230));
    return im;
}

// The screen glyph font of colour set 0 in colour c (0 kept, 4 newest): 83 cells of 9 x 10, each
// glyph of the built-in font squeezed into its width from the table.
fixture_bytes glyph_font(int c)
{
    // The position in this string is the glyph's cell number and also the index into widths, so
    // both tables must change together. No width may exceed the 9 columns of a cell.
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ,:.;/\\-+()!#%&_=?<>abcdefghijklmnopqrstuvwxyz`'1234567890";
    static const uint8_t widths[83] = {7, 5, 5, 5, 5, 4, 6, 5, 1, 4, 5, 4, 7, 5, 6, 5, 6, 5, 5, 5, 5, 7, 9, 5, 5,
                                       5, 1, 1, 1, 1, 3, 3, 2, 5, 2, 2, 1, 6, 9, 5, 6, 5, 5, 5, 5, 5, 5, 5, 5,
                                       5, 2, 5, 5, 1, 2, 4, 1, 7, 5, 5, 5, 5, 3, 5, 2, 5, 6, 9, 5, 5, 4, 3, 1,
                                       4, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    const int level = 110 + 36 * c;
    const uint16_t ink = c == 4 ? rgb565(235, 255, 255) : rgb565(level / 3, level, level - 20);
    fixture_bytes out;
    for (int g = 0; g < 83; ++g) {
        image src(16, 12);
        const char one[2] = {chars[g], 0};
        const int right = std::max(1, src.text(0, 0, one, 0xFFFF) - 1);
        image cell(9, 10);
        const int w = widths[g];
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < w; ++x) {
                // Each target column covers a run of source columns and is set if one of them is,
                // so thin strokes survive the squeeze. With right = 8 and w = 5, column 1 reads
                // source columns 1 and 2. When a glyph is stretched instead, the max still gives
                // every column one source column.
                const int from = x * right / w, to = std::max(from + 1, (x + 1) * right / w);
                bool set = false;
                for (int sx = from; sx < to && sx < 16; ++sx)
                    set = set || src.px[size_t(y) * 16 + sx] != 0;
                if (set)
                    cell.set(x, y, ink);
            }
        for (uint16_t p : cell.px)
            fixture_put_u16(out, p);
    }
    return out;
}

// Stores a pack file unless another generator made it (the briefing shares these files).
void shared(fixture_output& out, const std::string& name, fixture_bytes bytes)
{
    // The check protects just what is already stored; a generator that runs later and assigns the
    // name directly still replaces this file.
    if (!out.pack_files.count(name))
        out.pack_files[name] = std::move(bytes);
}

void demo_ship_select(fixture_output& out)
{
    static const char* const labels[3] = {"<<", "CHOOSE", ">>"};
    static const int widths[3] = {40, 75, 43};
    for (int b = 0; b < 3; ++b) {
        out.pack_files["sss" + std::to_string(b) + ".lcc"] = sprite_bytes(button(widths[b], labels[b], false));
        out.pack_files["sss" + std::to_string(b + 3) + ".lcc"] = sprite_bytes(button(widths[b], labels[b], true));
    }
    out.pack_files["sss6.lcc"] = sprite_bytes(screen_background());
    out.pack_files["ssp0.565"] = picture_bytes(element_badge());
    out.pack_files["ssp1.565"] = picture_bytes(side_column(false));
    out.pack_files["ssp2.565"] = picture_bytes(side_column(true));
    out.pack_files["ssp3.565"] = picture_bytes(panel_picture(true));
    out.pack_files["ssp4.565"] = picture_bytes(turntable_picture());
    shared(out, "brs0.565", emblem_strip(0));
    shared(out, "brs1.565", emblem_strip(1));
    shared(out, "brb11.565", picture_bytes(indicator(false)));
    shared(out, "brb12.565", picture_bytes(indicator(true)));
    for (int k = 0; k < 6; ++k)
        shared(out, "brb" + std::to_string(4 + k) + ".565", picture_bytes(gauge(k)));
    for (int c = 0; c < 5; ++c)
        shared(out, "brc" + std::to_string(c) + ".565", glyph_font(c));
}
MKFIXTURE_DEMO("ship select", demo_ship_select);

// ---- movies: 320 x 176 (shown doubled) at 15 frames a second -----------------------------------

constexpr int MOVIE_W = 320, MOVIE_H = 176;

struct movie_look {
    int kind;  // 0 intro: rising light bands in deep water; 1 end: dawn light from above
};

void movie_picture(uint32_t i, uint16_t* px, void* user)
{
    const int kind = static_cast<const movie_look*>(user)->kind;
    for (int y = 0; y < MOVIE_H; ++y)
        for (int x = 0; x < MOVIE_W; ++x) {
            // The intro fades from 10 at the top to 5 at the bottom. The end movie brightens with
            // time: its top row goes from 8 to 21 over the 150 frames that demo_story_movies asks
            // for.
            int blue = kind == 0 ? 10 - y * 6 / MOVIE_H : 8 + int(i) * 14 / 150 - y * 8 / MOVIE_H;
            int green = 2 + ((x + int(i)) / 24 % 2);
            // Adding twice the frame number moves the bands up two rows a frame. The next test
            // lights one in three 40-pixel segments and shifts the choice every 30 frames, or two
            // seconds.
            const int band = (y + int(i) * 2) % 60;
            if (kind == 0 && band < 3 && ((x / 40 + int(i) / 30) % 3) == 0)
                green += 3, blue += 3;
            blue = std::clamp(blue, 1, 31);
            px[y * MOVIE_W + x] = uint16_t((1 << 10) | (green << 5) | blue);  // RGB555
        }
}

void movie_sound(uint32_t first, uint32_t count, int16_t* samples, void* user)
{
    const int kind = static_cast<const movie_look*>(user)->kind;
    const double f = kind == 0 ? 55.0 : 110.0;
    for (uint32_t k = 0; k < count; ++k) {
        // Time comes from the absolute sample number, not from k, so the wave carries on smoothly
        // from one call to the next. The buffer must hold 2 * count values, left and right
        // interleaved.
        const double t = double(first + k) / 22050.0;
        const double env = 0.5 + 0.5 * std::sin(2 * PI * t / 6.0);
        const auto v = int16_t(std::lround(5000.0 * env * std::sin(2 * PI * f * t)));
        samples[2 * k] = samples[2 * k + 1] = v;
    }
}

fixture_bytes movie_file(int kind, uint32_t frames)
{
    char path[] = "/tmp/mkfixture-story-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::fprintf(stderr, "mkfixture: no temporary file for a movie\n");
        std::exit(1);
    }
    // Just the name is needed from here on, as the movie writer and fopen both open the file by
    // path.
    close(fd);
    movie_look look{kind};
    plat_movie_spec spec{MOVIE_W, MOVIE_H, 1, 15, frames, PLAT_MOVIE_ZMBV, true, movie_picture, movie_sound, &look};
    const char* err = nullptr;
    const bool ok = plat_movie_write(path, spec, &err);
    fixture_bytes bytes;
    if (ok)
        if (FILE* f = std::fopen(path, "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;)
                bytes.push_back(uint8_t(c));
            std::fclose(f);
        }
    // Removal comes before the failure check, because exit would otherwise leave the temporary
    // file behind.
    unlink(path);
    if (!ok || bytes.empty()) {
        std::fprintf(stderr, "mkfixture: movie: %s\n", err ? err : "cannot read it back");
        std::exit(1);
    }
    return bytes;
}

// The intro runs 24 s (the story text needs 21 s); the end movie 10 s.
void demo_story_movies(fixture_output& out)
{
    out.data_files["GAMEDATA/Intro.avi"] = movie_file(0, 360);
    out.data_files["GAMEDATA/Win.avi"] = movie_file(1, 150);
}
MKFIXTURE_DEMO("story movies", demo_story_movies);

} // namespace
