#include "frontend/menu_font.h"

#include "frontend/draw.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

menu_font menu_fonts[2];
uint16_t menu_style_rows[MENU_STYLES][MENU_STYLE_WORDS];
bool menu_styles_loaded = false;
const uint8_t menu_blink_wave[32] = {0, 2, 3, 4, 5, 5, 6, 6, 6, 6, 5, 5, 4, 3, 2, 1,
                                     17, 18, 19, 20, 21, 21, 22, 22, 22, 22, 21, 21, 19, 18, 17, 16};
const uint8_t menu_transition_styles[32] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                            15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
const uint8_t menu_style_bank[MENU_STYLES] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
                                              0, 0, 5, 5, 6, 6, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8};
int menu_transition_style_step = -1;

// From draw.cpp: where a pointer lies on fe_target, and the columns of its rows.
bool fe_target_position(const uint8_t* p, int32_t* x, int32_t* y);
int32_t fe_target_columns();

namespace {

constexpr uint16_t ROW_LIST_END = 0xFFFF;
constexpr uint32_t GLYPH_ENTRIES = MENU_GLYPH_W * MENU_GLYPH_H;  // 800 16-bit entries
constexpr uint32_t ROW_BYTES = MENU_GLYPH_W * 2;                  // a row in the 16-bit form
constexpr uint32_t GLYPH_BYTES = GLYPH_ENTRIES * 2;

const char* const font_files[2] = {"charset.dat", "charset2.dat"};
const char* const palette_files[2] = {"charset.pal", "charset2.pal"};
const char* const style_file = "zs.dat";

char failure[160] = "";
// Why the last take refused its bytes.
char take_reason[96] = "";

void set_failure(const char* name, const char* reason)
{
    std::snprintf(failure, sizeof failure, "%s (%s)", name, reason);
}

// The end of row list `words` (its terminator's index), or -1 when the list is refused: no
// terminator within its 64 words, an odd skip, or a walk (full or half size) that would read a
// row outside the glyph's 40 rows.
int row_list_check(const uint16_t* words, int list)
{
    int n = 0;
    while (n < MENU_STYLE_WORDS && words[n] != ROW_LIST_END)
        ++n;
    if (n == MENU_STYLE_WORDS) {
        std::snprintf(take_reason, sizeof take_reason, "row list %d has no end mark", list);
        return -1;
    }
    // An odd skip would read entries across their halves: colours outside the bank.
    for (int k = 0; k < n; ++k)
        if (words[k] & 1) {
            std::snprintf(take_reason, sizeof take_reason, "row list %d has an odd skip", list);
            return -1;
        }
    // Full size: every entry draws the current row, then skips it and its bytes.
    uint32_t pos = 0;
    for (int k = 0; k < n; ++k) {
        if (pos + ROW_BYTES > GLYPH_BYTES) {
            std::snprintf(take_reason, sizeof take_reason, "row list %d leaves the glyph", list);
            return -1;
        }
        pos += ROW_BYTES + words[k];
    }
    // Half size: a drawn row takes two entries and one more row.
    pos = 0;
    for (int k = 0; k < n;) {
        if (pos + ROW_BYTES > GLYPH_BYTES) {
            std::snprintf(take_reason, sizeof take_reason, "row list %d leaves the glyph at half size", list);
            return -1;
        }
        pos += ROW_BYTES + words[k++];
        if (k < n)
            pos += ROW_BYTES + words[k++];
    }
    return n;
}

// The style a glyph is drawn in: the transition style while a page transition runs; -1 for a
// style outside 0-31 (nothing drawn; added).
int effective_style(int style)
{
    if (menu_transition_style_step >= 0)
        return menu_transition_styles[std::min(menu_transition_style_step, 31)];
    return style >= 0 && style < MENU_STYLES ? style : -1;
}

// The first entry of glyph g of a font ready to draw, or nullptr.
const uint16_t* glyph_source(int font, int g)
{
    if (font < 0 || font > 1 || g < 0 || !menu_styles_loaded)
        return nullptr;
    const menu_font& f = menu_fonts[font];
    if (!f.loaded || !f.glyphs || f.glyph_bytes < MENU_FONT_FILE_BYTES)
        return nullptr;
    return f.glyphs + size_t(g) * GLYPH_ENTRIES;
}

inline uint16_t bank_colour(const uint16_t* bank, uint16_t entry) { return bank[(entry >> 1) & 0xFF]; }
// A surface pixel: the host's 16-bit word.
inline void pixel_put(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Reads the first `need` bytes of a pack file; false (failure set) when it is missing or shorter.
bool read_file(const char* name, uint8_t* out, uint32_t need)
{
    const uint32_t size = pack_file_size(name);
    if (size == 0) {
        set_failure(name, "missing");
        return false;
    }
    if (size < need) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "%u bytes, needs %u", size, need);
        set_failure(name, reason);
        return false;
    }
    if (!pack_read_part(name, out, 0, need)) {
        set_failure(name, "unreadable");
        return false;
    }
    return true;
}

} // namespace

int menu_glyph_index(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '0' && c <= '9')
        return 26 + (c - '0');
    switch (c) {
    case '-': return 36;
    case '+': return 37;
    case '_': return 38;
    case ':': return 39;
    case '.': return 40;
    case ' ': return 41;
    case '/': return 42;
    case '>': return 43;
    default: return -1;
    }
}

void palette_unpack_565(const uint16_t* words, uint8_t* components)
{
    for (int i = 0; i < 256; ++i) {
        components[3 * i] = uint8_t(words[i] >> 11);
        components[3 * i + 1] = uint8_t((words[i] >> 6) & 31);
        components[3 * i + 2] = uint8_t(words[i] & 31);
    }
}

void menu_palette_build(uint16_t banks[MENU_BANKS][256], const uint8_t* components)
{
    static const int delta[MENU_BANKS] = {0, 1, 3, 5, 7, -1, -3, -5, -7};
    const int r_shift = display_is_565 ? 11 : 10, g_shift = display_is_565 ? 6 : 5;
    for (int k = 0; k < MENU_BANKS; ++k)
        for (int i = 0; i < 256; ++i) {
            const int r = std::clamp(components[3 * i] + delta[k], 0, 31);
            const int g = std::clamp(components[3 * i + 1] + delta[k], 0, 31);
            const int b = std::clamp(components[3 * i + 2] + delta[k], 0, 31);
            banks[k][i] = uint16_t(r << r_shift | g << g_shift | b);
        }
}

void menu_fonts_convert()
{
    for (menu_font& f : menu_fonts)
        if (f.loaded)
            menu_palette_build(f.banks, f.components);
}

bool menu_font_take(int font, const uint8_t* dat, uint32_t dat_bytes, const uint8_t* pal, uint32_t pal_bytes)
{
    if (font < 0 || font > 1 || !dat || !pal) {
        std::snprintf(take_reason, sizeof take_reason, "no font %d", font);
        return false;
    }
    if (dat_bytes < MENU_FONT_FILE_BYTES) {
        std::snprintf(take_reason, sizeof take_reason, "font of %u bytes, needs %u", dat_bytes, MENU_FONT_FILE_BYTES);
        return false;
    }
    if (pal_bytes < MENU_PALETTE_FILE_BYTES) {
        std::snprintf(take_reason, sizeof take_reason, "palette of %u bytes, needs %u", pal_bytes,
                      MENU_PALETTE_FILE_BYTES);
        return false;
    }
    // Twice the file plus 80 bytes, as 16-bit entries 2 b.
    auto* glyphs = static_cast<uint16_t*>(mem_alloc(size_t(dat_bytes) * 2 + 80));
    if (!glyphs) {
        std::snprintf(take_reason, sizeof take_reason, "out of memory");
        return false;
    }
    for (uint32_t i = 0; i < dat_bytes; ++i)
        glyphs[i] = uint16_t(dat[i] * 2);
    std::memset(glyphs + dat_bytes, 0, 80);
    uint16_t words[256];
    for (int i = 0; i < 256; ++i)
        words[i] = uint16_t(pal[2 * i] | pal[2 * i + 1] << 8);
    menu_font& f = menu_fonts[font];
    mem_free(&f.glyphs);
    f.glyphs = glyphs;
    f.glyph_bytes = dat_bytes;
    palette_unpack_565(words, f.components);
    menu_palette_build(f.banks, f.components);
    f.loaded = true;
    return true;
}

// Every row list is checked before any is taken (added: a list without its end mark, with an odd
// skip or walking out of the glyph would read past the font's buffer).
bool menu_styles_take(const uint8_t* zs, uint32_t bytes)
{
    if (!zs || bytes < MENU_STYLE_FILE_BYTES) {
        std::snprintf(take_reason, sizeof take_reason, "%u bytes, needs %u", zs ? bytes : 0u, MENU_STYLE_FILE_BYTES);
        return false;
    }
    static uint16_t lists[MENU_STYLES][MENU_STYLE_WORDS];
    for (int s = 0; s < MENU_STYLES; ++s) {
        for (int k = 0; k < MENU_STYLE_WORDS; ++k) {
            const uint8_t* p = zs + (s * MENU_STYLE_WORDS + k) * 2;
            lists[s][k] = uint16_t(p[0] | p[1] << 8);
        }
        if (row_list_check(lists[s], s) < 0)
            return false;
    }
    std::memcpy(menu_style_rows, lists, sizeof lists);
    menu_styles_loaded = true;
    return true;
}

void menu_fonts_release()
{
    for (menu_font& f : menu_fonts) {
        mem_free(&f.glyphs);
        f.glyph_bytes = 0;
        f.loaded = false;
    }
    std::memset(menu_style_rows, 0, sizeof menu_style_rows);
    menu_styles_loaded = false;
}

const char* menu_font_failure() { return failure; }

// Only the first 35,200 bytes of a font file (its 44 glyphs) are read and kept; the rest of a
// longer file is never drawn.
int menu_fonts_load()
{
    menu_fonts_release();
    failure[0] = 0;
    std::vector<uint8_t> dat(MENU_FONT_FILE_BYTES);
    uint8_t pal[MENU_PALETTE_FILE_BYTES];
    static uint8_t zs[MENU_STYLE_FILE_BYTES];
    for (int font = 0; font < 2; ++font) {
        if (!read_file(font_files[font], dat.data(), MENU_FONT_FILE_BYTES) ||
            !read_file(palette_files[font], pal, MENU_PALETTE_FILE_BYTES)) {
            menu_fonts_release();
            return 0;
        }
        if (!menu_font_take(font, dat.data(), MENU_FONT_FILE_BYTES, pal, MENU_PALETTE_FILE_BYTES)) {
            set_failure(font_files[font], take_reason);
            menu_fonts_release();
            return 0;
        }
    }
    if (!read_file(style_file, zs, MENU_STYLE_FILE_BYTES)) {
        menu_fonts_release();
        return 0;
    }
    if (!menu_styles_take(zs, MENU_STYLE_FILE_BYTES)) {
        set_failure(style_file, take_reason);
        menu_fonts_release();
        return 0;
    }
    return 1;
}

// Full size. Drawn rows and columns outside fe_target are left out (added: the original writes
// wherever dst points).
uint8_t* menu_glyph_draw(char c, uint8_t* dst, bool checkerboard, int style, int font)
{
    if (!dst)
        return nullptr;
    uint8_t* next = dst + 2 * MENU_GLYPH_W;
    const int g = menu_glyph_index(c);
    style = effective_style(style);
    const uint16_t* glyph = glyph_source(font, g);
    int32_t x, y;
    if (g < 0 || style < 0 || !glyph || !fe_target_position(dst, &x, &y))
        return next;
    const uint16_t* bank = menu_fonts[font].banks[menu_style_bank[style]];
    const uint16_t* list = menu_style_rows[style];
    const int32_t i0 = std::max(0, -x), i1 = std::min<int32_t>(MENU_GLYPH_W, fe_target_columns() - x);
    uint32_t pos = 0;  // entries into the glyph
    for (int k = 0; k < MENU_STYLE_WORDS && list[k] != ROW_LIST_END; ++k) {
        // The lists were checked when taken; this holds for lists changed since.
        if (pos + MENU_GLYPH_W > GLYPH_ENTRIES)
            break;
        const int64_t row = int64_t(y) + k;
        if (row >= fe_target.height)
            break;
        if (row >= 0 && i0 < i1) {
            uint8_t* out = fe_target.pixels + size_t(row) * fe_target.pitch + size_t(x) * 2;
            const uint16_t* src = glyph + pos;
            for (int32_t i = i0; i < i1; ++i)
                if (!checkerboard || ((i ^ k) & 1) == 0)
                    pixel_put(out + size_t(i) * 2, bank_colour(bank, src[i]));
        }
        pos += MENU_GLYPH_W + list[k] / 2;
    }
    return next;
}

namespace {

// The fonts have no brackets (an IPv6 address typed with its port needs them): at half size
// they are drawn as strokes in the colours of the font's 'l' (its box and its ink).
void bracket_draw_small(bool open, uint8_t* dst, int style, int font, bool checkerboard)
{
    style = effective_style(style);
    const uint16_t* l = glyph_source(font, menu_glyph_index('l'));
    int32_t x, y;
    if (style < 0 || !l || !fe_target_position(dst, &x, &y))
        return;
    const uint16_t* bank = menu_fonts[font].banks[menu_style_bank[style]];
    const uint16_t box = l[0];
    // The ink: the colour the glyph uses most besides its box.
    uint16_t uses[256] = {};
    for (uint32_t i = 0; i < GLYPH_ENTRIES; ++i)
        ++uses[(l[i] >> 1) & 0xFF];
    uses[(box >> 1) & 0xFF] = 0;
    int most = 0;
    for (int k = 1; k < 256; ++k)
        if (uses[k] > uses[most])
            most = k;
    const uint16_t ink = uses[most] ? uint16_t(most << 1) : box;
    constexpr int32_t W = MENU_GLYPH_W / 2, H = MENU_GLYPH_H / 2;
    for (int32_t r = 0; r < H; ++r) {
        const int64_t row = int64_t(y) + r;
        if (row < 0 || row >= fe_target.height)
            continue;
        for (int32_t i = 0; i < W; ++i) {
            if (x + i < 0 || x + i >= fe_target_columns() || (checkerboard && ((i ^ r) & 1) != 0))
                continue;
            // A stem two pixels wide, serifs of four at its ends.
            const int32_t col = open ? i : W - 1 - i;
            const bool stem = (col == 3 || col == 4) && r >= 3 && r < H - 3;
            const bool serif = (r == 3 || r == H - 4) && col >= 3 && col < 7;
            pixel_put(fe_target.pixels + size_t(row) * fe_target.pitch + size_t(x + i) * 2,
                      bank_colour(bank, stem || serif ? ink : box));
        }
    }
}

} // namespace

// Half size; clipped to fe_target like the full size (added).
uint8_t* menu_glyph_draw_small(char c, uint8_t* dst, int style, int font, bool checkerboard)
{
    if (!dst)
        return nullptr;
    uint8_t* next = dst + 2 * MENU_GLYPH_W;
    if (c == '[' || c == ']')
        return bracket_draw_small(c == '[', dst, style, font, checkerboard), next;
    const int g = (c == ' ' || c == '>') ? -1 : menu_glyph_index(c);
    style = effective_style(style);
    const uint16_t* glyph = glyph_source(font, g);
    int32_t x, y;
    if (g < 0 || style < 0 || !glyph || !fe_target_position(dst, &x, &y))
        return next;
    const uint16_t* bank = menu_fonts[font].banks[menu_style_bank[style]];
    const uint16_t* list = menu_style_rows[style];
    constexpr int32_t W = MENU_GLYPH_W / 2;
    const int32_t i0 = std::max(0, -x), i1 = std::min<int32_t>(W, fe_target_columns() - x);
    uint32_t pos = 0;
    int64_t row = y;
    for (int k = 0; k < MENU_STYLE_WORDS && list[k] != ROW_LIST_END; ++row) {
        if (pos + MENU_GLYPH_W > GLYPH_ENTRIES || row >= fe_target.height)
            break;
        if (row >= 0 && i0 < i1) {
            uint8_t* out = fe_target.pixels + size_t(row) * fe_target.pitch + size_t(x) * 2;
            const uint16_t* src = glyph + pos;
            for (int32_t i = i0; i < i1; ++i)
                if (!checkerboard || ((i ^ int32_t(row - y)) & 1) == 0)
                    pixel_put(out + size_t(i) * 2, bank_colour(bank, src[2 * i]));
        }
        pos += MENU_GLYPH_W + list[k++] / 2;
        if (k < MENU_STYLE_WORDS && list[k] != ROW_LIST_END)
            pos += MENU_GLYPH_W + list[k++] / 2;
    }
    return next;
}

uint8_t* menu_text_draw(const char* text, uint8_t* dst, bool checkerboard)
{
    for (; text && *text && dst; ++text)
        dst = menu_glyph_draw(*text, dst, checkerboard, 0, 0);
    return dst ? dst + 2 * MENU_GLYPH_W : nullptr;
}

uint8_t* menu_text_draw_wave(const char* text, uint8_t* dst, int phase)
{
    for (int k = 0; text && text[k] && dst; ++k)
        dst = menu_glyph_draw(text[k], dst, false, menu_blink_wave[(unsigned(phase) + unsigned(k)) & 31], 1);
    return dst ? dst + 2 * MENU_GLYPH_W : nullptr;
}

int menu_text_draw_small(const char* text, uint8_t* dst, int font_selector, bool checkerboard)
{
    int n = 0;
    for (; text && text[n]; ++n)
        if (dst)
            menu_glyph_draw_small(text[n], dst + size_t(n) * MENU_GLYPH_W, 0, font_selector, checkerboard);
    return n;
}
