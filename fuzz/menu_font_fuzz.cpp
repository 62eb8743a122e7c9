// Any bytes as the menus' font files: a row-list file, a palette and a font are taken (or
// refused), then every glyph is drawn in every style, full, checkerboard and small, and as text,
// at positions around a 640x480 surface. Nothing may be written outside the surface.
//
// Input: flags (bit 0: the font bytes are repeated to a whole font, bit 1: RGB555, bit 2: a page
// transition runs), the transition step or wave phase, x and y (int16), the lengths of the
// row-list file and of the palette (uint16), then the row lists, the palette and the font.
#include "frontend/draw.h"
#include "fuzz/guarded_surface.h"
#include "frontend/menu_font.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using surface_t = guarded_surface<32, 48>;
constexpr int32_t W = surface_t::W, H = surface_t::H, PAD_Y = 48;
constexpr int32_t PITCH_PX = surface_t::PITCH_PX;
surface_t surface;
std::vector<uint16_t>& screen = surface.pixels;

uint8_t* surface_at(int32_t x, int32_t y)
{
    return fe_target.pixels + int64_t(y) * fe_target.pitch + int64_t(x) * 2;
}

void check_guards() { surface.check(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 10 || size > (1u << 20))
        return 0;
    const uint8_t flags = data[0], step = data[1];
    int16_t x, y;
    uint16_t zs_len, pal_len;
    std::memcpy(&x, data + 2, 2);
    std::memcpy(&y, data + 4, 2);
    std::memcpy(&zs_len, data + 6, 2);
    std::memcpy(&pal_len, data + 8, 2);
    size_t at = 10;
    auto take = [&](size_t n) {
        n = std::min(n, size - at);
        std::vector<uint8_t> out(data + at, data + at + n);  // exact size: reads past it are caught
        at += n;
        return out;
    };
    const std::vector<uint8_t> zs = take(zs_len);
    const std::vector<uint8_t> pal = take(pal_len);
    std::vector<uint8_t> font = take(size);
    if ((flags & 1) && !font.empty()) {
        std::vector<uint8_t> whole(MENU_FONT_FILE_BYTES);
        for (size_t i = 0; i < whole.size(); ++i)
            whole[i] = font[i % font.size()];
        font.swap(whole);
    }

    display_is_565 = !(flags & 2);
    const bool fonts_ok = menu_font_take(0, font.data(), uint32_t(font.size()), pal.data(), uint32_t(pal.size())) &&
                          menu_font_take(1, font.data(), uint32_t(font.size()), pal.data(), uint32_t(pal.size()));
    const bool styles_ok = menu_styles_take(zs.data(), uint32_t(zs.size()));
    if (!fonts_ok || !styles_ok) {
        // Refusals, then the draws must still be harmless with whatever is loaded.
        menu_fonts_release();
    }
    menu_fonts_convert();
    menu_transition_style_step = (flags & 4) ? int(step) - 16 : -1;

    fe_target.pixels = reinterpret_cast<uint8_t*>(&screen[size_t(PAD_Y) * PITCH_PX]);
    fe_target.pitch = PITCH_PX * 2;
    fe_target.width = W;
    fe_target.height = H;
    // Positions from x and y, spread over the surface and a margin around it.
    const int32_t x0 = int32_t(uint16_t(x) % (W + 80)) - 40, y0 = int32_t(uint16_t(y) % (H + 100)) - 50;
    static const char glyphs[] = "abcdefghijklmnopqrstuvwxyz0123456789-+_:. />@Q\x80";
    const int n = int(sizeof glyphs) - 1;
    for (int style = 0; style < MENU_STYLES; ++style)
        for (int k = 0; k < n; ++k) {
            const int32_t px = (x0 + 23 * k) % (W + 40) - 20, py = y0 + 13 * style - 200;
            menu_glyph_draw(glyphs[k], surface_at(px, py), (k + style) & 1, style, style & 1);
            menu_glyph_draw_small(glyphs[k], surface_at(W - 1 - px, H - 1 - py), style, (style >> 1) & 1);
        }
    menu_text_draw(glyphs, surface_at(x0, y0), flags & 8);
    menu_text_draw_wave(glyphs, surface_at(x0, H - 1 - y0), step);
    menu_text_draw_small(glyphs, surface_at(W - 1 - x0, y0), step & 1);
    check_guards();

    menu_transition_style_step = -1;
    menu_fonts_release();
    fe_target = fe_surface{};
    return 0;
}
