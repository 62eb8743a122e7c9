// Seeds of the front end's fuzz targets: the menus' font files (fuzz_menu_font) and ".lcc"
// sprites for the front-end drawers (fuzz_lcc).
#include "tools/mkfixture/fixture.h"

#include "shell/images.h"

#include <string>
#include <vector>

namespace {

// ---- fuzz_menu_font: flags, step, x, y (int16), row-list and palette lengths (uint16), then
// the row lists, the palette and the font ----

constexpr int STYLES = 32, STYLE_WORDS = 64, GLYPH_BYTES = 800;

using row_lists = std::vector<std::vector<uint16_t>>;

fixture_bytes zs_bytes(const row_lists& lists, bool end_marks = true)
{
    fixture_bytes b;
    for (const std::vector<uint16_t>& l : lists) {
        std::vector<uint16_t> w = l;
        if (end_marks)
            w.push_back(0xFFFF);
        w.resize(STYLE_WORDS, 0);
        for (uint16_t v : w)
            fixture_put_u16(b, v);
    }
    return b;
}

// Lists that thin the glyph out more and more: style s keeps 40 - s rows, spreading the skips.
row_lists thinning_lists()
{
    row_lists l(STYLES);
    for (int s = 0; s < STYLES; ++s) {
        int rows = 40 - s;
        int spare = 40 - rows;  // rows to skip in all
        for (int k = 0; k < rows; ++k) {
            int skip = (k < spare) ? 40 : 0;
            l[size_t(s)].push_back(uint16_t(skip));
        }
    }
    return l;
}

fixture_bytes palette_bytes()
{
    fixture_bytes b;
    for (int n = 0; n < 256; ++n)
        fixture_put_u16(b, uint16_t((n >> 3) << 11 | (n & 63) << 5 | (31 - (n >> 3))));
    return b;
}

// One glyph's worth of colour indices (a diagonal and a frame), repeated by the target.
fixture_bytes glyph_tile()
{
    fixture_bytes b(GLYPH_BYTES);
    for (int r = 0; r < 40; ++r)
        for (int i = 0; i < 20; ++i)
            b[size_t(r) * 20 + i] = uint8_t((r == 0 || r == 39 || i == 0 || i == 19 || r / 2 == i) ? 200 + r : i);
    return b;
}

fixture_bytes font_seed(uint8_t flags, uint8_t step, int16_t x, int16_t y, const fixture_bytes& zs,
                        const fixture_bytes& pal, const fixture_bytes& font)
{
    fixture_bytes b{flags, step};
    fixture_put_u16(b, uint16_t(x));
    fixture_put_u16(b, uint16_t(y));
    fixture_put_u16(b, uint16_t(zs.size()));
    fixture_put_u16(b, uint16_t(pal.size()));
    b.insert(b.end(), zs.begin(), zs.end());
    b.insert(b.end(), pal.begin(), pal.end());
    b.insert(b.end(), font.begin(), font.end());
    return b;
}

void seeds_menu_font(const std::string& dir)
{
    const fixture_bytes pal = palette_bytes(), tile = glyph_tile();
    const fixture_bytes zs = zs_bytes(thinning_lists());
    const row_lists full(STYLES, std::vector<uint16_t>(40, 0));
    fixture_write_file(dir + "/thinning.bin", font_seed(1, 0, 300, 200, zs, pal, tile));
    fixture_write_file(dir + "/full_555.bin", font_seed(1 | 2, 5, 620, 470, zs_bytes(full), pal, tile));
    fixture_write_file(dir + "/transition.bin", font_seed(1 | 4 | 8, 20, 0, 0, zs, pal, tile));
    fixture_write_file(dir + "/edge.bin", font_seed(1 | 8, 31, 679, 579, zs, pal, tile));
    // Refused: lists without end marks, a list walking past the glyph, a short palette, a
    // font shorter than its 44 glyphs.
    fixture_write_file(dir + "/no_end_marks.bin", font_seed(1, 0, 10, 10, zs_bytes(full, false), pal, tile));
    row_lists walk_out = full;
    walk_out[7] = {1562, 0};
    fixture_write_file(dir + "/walk_out.bin", font_seed(1, 0, 10, 10, zs_bytes(walk_out), pal, tile));
    fixture_write_file(dir + "/short_palette.bin",
                       font_seed(1, 0, 10, 10, zs, fixture_bytes(pal.begin(), pal.begin() + 300), tile));
    fixture_write_file(dir + "/short_font.bin", font_seed(0, 0, 10, 10, zs, pal, tile));
}
MKFIXTURE_SEEDS("menu_font", seeds_menu_font);

// ---- fuzz_lcc: drawing pixel, hit test, cursor box position (int16 each), box width and
// height (bytes), then the sprite ----

// positions: drawing pixel x, y, hit test x, y, cursor box x, y.
fixture_bytes lcc_seed(std::initializer_list<int16_t> positions, uint8_t box_w, uint8_t box_h,
                       const fixture_bytes& sprite)
{
    fixture_bytes b;
    for (int16_t v : positions)
        fixture_put_u16(b, uint16_t(v));
    b.push_back(box_w);
    b.push_back(box_h);
    b.insert(b.end(), sprite.begin(), sprite.end());
    return b;
}

void seeds_lcc(const std::string& dir)
{
    // An arrow: a cursor-like shape with holes between its runs.
    std::vector<uint16_t> arrow(16 * 24, 0);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x <= y * 2 / 3 && x < 16; ++x)
            if (x == 0 || x == y * 2 / 3 || y == 23 || (x + y) % 5 == 0)
                arrow[size_t(y) * 16 + x] = uint16_t(0xFFFF - x * 64 - y);
    const fixture_bytes arrow_lcc = fixture_sprite(arrow, 16, 24, SPRITE_LCC);
    fixture_write_file(dir + "/arrow.bin", lcc_seed({320, 240, 3, 10, 300, 200}, 60, 40, arrow_lcc));
    fixture_write_file(dir + "/arrow_edge.bin", lcc_seed({630, 470, 0, 0, 630, 470}, 10, 10, arrow_lcc));
    fixture_write_file(dir + "/arrow_above.bin", lcc_seed({5, -10, 1, 1, -8, -8}, 60, 40, arrow_lcc));
    std::vector<uint16_t> panel(40 * 30);
    for (size_t i = 0; i < panel.size(); ++i)
        panel[i] = uint16_t(i % 7 ? 0x1234 + i : 0);
    fixture_write_file(dir + "/panel_row_offset.bin",
                       lcc_seed({100, 0, 20, 470, 600, 450}, 60, 40, fixture_sprite(panel, 40, 30, SPRITE_LCC | 460)));
    fixture_write_file(dir + "/single.bin",
                       lcc_seed({0, 0, 2, 10, 0, 0}, 4, 4,
                                fixture_words({SPRITE_LCC | 10, 0, 0xA0010000u | SPRITE_SINGLE | SPRITE_END_ROW | 4,
                                       0x00020000u | SPRITE_END_ROW | SPRITE_END_IMAGE | 2, 0xB002B001u,
                                       0xB004B003u})));
    fixture_write_file(dir + "/wide_skip.bin",
                       lcc_seed({600, 10, 0, 0, 600, 10}, 60, 40,
                                fixture_words({SPRITE_LCC, 0, 0x00010FFE, 0x12345678, 0x00010FFE | 0xC000, 1})));
    fixture_write_file(dir + "/lcb.bin", lcc_seed({0, 0, 0, 0, 0, 0}, 8, 8, fixture_sprite(arrow, 16, 24, 100u << 16 | 50)));
    fixture_write_file(dir + "/cut.bin", lcc_seed({0, 0, 0, 0, 0, 0}, 8, 8, fixture_words({SPRITE_LCC, 0, 0x0004C000, 1})));
}
MKFIXTURE_SEEDS("lcc", seeds_lcc);

} // namespace
