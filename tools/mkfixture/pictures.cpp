// The loading and end pictures of the demo pack, and the seeds of the sprite and text fuzz
// targets.
#include "tools/mkfixture/fixture.h"

#include "shell/fonts.h"
#include "shell/images.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Paints full-screen pictures in memory for the pack, and writes small binary seed files straight
// into a directory. make_picture shades a 640 x 480 canvas, draws the title on a separate small
// canvas, copies it over enlarged and returns the pixels as bytes for demo_pictures to store. The
// two seed functions share a pattern: a local lambda puts a fixed-size header in front of a
// payload, and fixture_write_file saves the result under dir. Header fields have to keep their
// order and width, since nothing in the file labels them.
uint16_t rgb565(int r, int g, int b) { return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); }

// A 640x480 RGB565 picture: a vertical gradient of the base colour, a lighter band and a title
// in the built-in font, drawn twice as large.
fixture_bytes make_picture(int r, int g, int b, const char* title)
{
    std::vector<uint16_t> px(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // The shade runs from 64 in the top row to 64 + 191 = 255 in row 479; row 240 gives 64
            // + 95 = 159.
            int shade = 64 + (y * 191) / 479;
            bool band = y > 200 && y < 280 && x > 120 && x < 520;
            int k = band ? 255 : shade;
            // This rgb565 does not clamp, so the base channels must lie in 0 to 255. With k at
            // most 255 the quotient then stays in range, as in 200 * 64 / 255 = 50.
            px[size_t(y) * 640 + size_t(x)] = rgb565((r * k) / 255, (g * k) / 255, (b * k) / 255);
        }
    // The title at its own size, then every pixel doubled into the band's middle.
    std::vector<uint16_t> small(320 * 20, 0);
    // The pitch is in bytes: 320 pixels of two bytes make 640.
    text_surface s{reinterpret_cast<uint8_t*>(small.data()), 640, 320, 20};
    // White is just a marker here: the loop below looks for non-zero pixels and paints them in
    // ink.
    int64_t width = text_blit_clip(s, 0, 0, title, font_b, 14, 0xFFFFFFFFu, 8, TEXT_NO_LIMIT);
    // Doubling makes the title 2 * width wide, so half of it is width: a width of 100 starts at
    // 220 and ends before 420, centred on 320.
    int left = 320 - int(width);
    uint16_t ink = rgb565(r / 3, g / 3, b / 3);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 320; ++x)
            if (small[size_t(y) * 320 + size_t(x)])
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // Rows run from 228 to 267, inside both the picture and the band, so the
                        // test below is for columns alone.
                        int px_x = left + 2 * x + dx, px_y = 228 + 2 * y + dy;
                        if (px_x >= 0 && px_x < 640)
                            px[size_t(px_y) * 640 + size_t(px_x)] = ink;
                    }
    fixture_bytes out;
    out.reserve(px.size() * 2);
    for (uint16_t v : px)
        fixture_put_u16(out, v);
    return out;
}

void demo_pictures(fixture_output& out)
{
    out.pack_files["velmoratm.565"] = make_picture(40, 120, 200, "Velmora");
    out.pack_files["corvanetm.565"] = make_picture(200, 160, 40, "Corvane");
    out.pack_files["murkdepthtm.565"] = make_picture(20, 180, 160, "Murk Depth");
    out.pack_files["endpict1.565"] = make_picture(90, 90, 220, "Thank you for playing Murk Depth");
}
MKFIXTURE_DEMO("pictures", demo_pictures);

// Seeds of fuzz_sprite: 4 bytes of drawing position (x, y as int16), then the sprite.
void seeds_sprite(const std::string& dir)
{
    auto with_position = [](int16_t x, int16_t y, const fixture_bytes& sprite) {
        fixture_bytes b;
        fixture_put_u16(b, uint16_t(x));
        fixture_put_u16(b, uint16_t(y));
        b.insert(b.end(), sprite.begin(), sprite.end());
        return b;
    };
    std::vector<uint16_t> ring(24 * 24, 0);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            int dx = x - 12, dy = y - 12;
            if (dx * dx + dy * dy < 121 && dx * dx + dy * dy > 49)
                ring[size_t(y) * 24 + size_t(x)] = uint16_t(0xF800 + x * 33 + y);
        }
    fixture_write_file(dir + "/ring_lcc.bin", with_position(300, 200, fixture_sprite(ring, 24, 24, SPRITE_LCC + 5)));
    fixture_write_file(dir + "/ring_edge.bin", with_position(-10, 470, fixture_sprite(ring, 24, 24, SPRITE_LCC)));
    fixture_write_file(dir + "/ring_lcb.bin", with_position(0, 0, fixture_sprite(ring, 24, 24, uint32_t(630) << 16 | 470)));
    fixture_write_file(dir + "/single.bin", with_position(1, 1, fixture_words({SPRITE_LCC, 0, 0xFFFF2000 | 0xC000})));
    fixture_write_file(dir + "/end_only.bin", with_position(0, 0, fixture_words({SPRITE_LCC, 0, 0x0000C000})));
    fixture_write_file(dir + "/cut.bin", with_position(0, 0, fixture_words({SPRITE_LCC, 0, 0x0004C000, 1})));
    fixture_write_file(dir + "/no_end.bin", with_position(0, 0, fixture_words({0x00100020, 0x00008000, 0x00018002, 7})));
    fixture_write_file(dir + "/wide_skip.bin",
                       with_position(600, 10, fixture_words({SPRITE_LCC, 0, 0x00010FFE, 0x12345678, 0x00010FFE | 0xC000, 1})));
}
MKFIXTURE_SEEDS("sprite", seeds_sprite);

// Seeds of fuzz_text: 8 bytes of settings (x, y as int16, font, line height, space advance,
// max characters), then the text.
void seeds_text(const std::string& dir)
{
    // No length is stored: the text is whatever follows the eight header bytes.
    auto seed = [&](const char* name, int16_t x, int16_t y, uint8_t font, uint8_t line, uint8_t space,
                    uint8_t max, const std::string& text) {
        fixture_bytes b;
        fixture_put_u16(b, uint16_t(x));
        fixture_put_u16(b, uint16_t(y));
        b.push_back(font);
        b.push_back(line);
        b.push_back(space);
        b.push_back(max);
        b.insert(b.end(), text.begin(), text.end());
        fixture_write_file(dir + "/" + name, b);
    };
    seed("status.bin", 4, 4, 1, 14, 8, 255, "Screen shot saved");
    seed("times.bin", 2, 376, 1, 14, 8, 255, "Phys:\t3.0 ms\nEngn:\t5.0 ms\nCock:\t1.0 ms\nMenu:\t0.0 ms\nSyst:\t7.5 ms");
    seed("edge.bin", 630, 475, 0, 10, 8, 255, "WWWW\nMMMM\tgjpq");
    seed("negative.bin", -20, -8, 1, 12, 8, 255, "@@@@\n####");
    seed("high_bytes.bin", 100, 100, 0, 10, 8, 255, std::string("chat \x7f\x80\xfe\xff name", 15));
    seed("symbols.bin", 300, 200, 2, 30, 0, 255, "!\"#$%&'()*+,-~");
    seed("symbols3.bin", 600, 460, 4, 22, 0, 255, "!\"#$%");
    seed("limit.bin", 0, 0, 1, 255, 255, 3, "ABCDEF");
}
MKFIXTURE_SEEDS("text", seeds_text);

} // namespace
