/*
 * Draws sprites into small synthetic frames and compares pixels, depths and row entry lists with
 * expected values worked out here by separate, plainer code. A Scene owns the buffers and hands
 * out parameter structs pointing into them; a test seeds depths, layer records and row slots
 * first, then calls a run drawer directly or sbuf_draw_sprite with a sprite code. Expected colours
 * come from the lookup tables, through map_oracle under light maps and point_raise under lamp
 * beams. Runs and inserted sprites are mostly repeated in three pixel modes, since the same span
 * pixel covers a different set of screen pixels in each.
 */
#include "span/sprite_spans.h"

#include <gtest/gtest.h>

#include "span_test_util.h"

#include <cmath>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "span/span_buffer.h"

using namespace md::span;

namespace {

constexpr uint32_t W = 64;   // span pixels of the view
constexpr uint32_t H = 8;    // span rows of the view
constexpr uint32_t PAD = 4;  // frame pixels right of the view and one spare row, never written
// Frames start filled with this value, so a pixel that still holds it counts as not written.
constexpr uint16_t UNTOUCHED = 0xDEAD;
// Descending depth limits; the expected shade level is the index of the last entry above the
// depth. Depth 2500 lies below 3000 (index 3) but not below 2000, so it takes level 3; depth 1000
// is not below the 1000 at index 5, so it takes level 4. Nearer sprites thus get higher levels.
const uint32_t kLevels[9] = {0xFFFFFFFFu, 5000, 4000, 3000, 2000, 1000, 500, 100, 0};

// Rounds to the nearest integer with ties to even under the default rounding mode: 2.5 gives 2 and
// 3.5 gives 4. Expected positions use it because adding one half and truncating would differ on
// such ties.
int32_t rne(double v) { return int32_t(std::nearbyint(v)); }

struct Tables {
    std::vector<uint16_t> light = std::vector<uint16_t>(8 * 3072);
    std::vector<uint16_t> colour = std::vector<uint16_t>(24 * 3072);
    Tables()
    {
        // The multipliers spread values over 16 bits, so a lookup at a wrong block, level or entry
        // is likely to change the resulting pixel.
        for (size_t i = 0; i < light.size(); ++i) light[i] = uint16_t(i * 40503u >> 3);
        for (size_t i = 0; i < colour.size(); ++i) colour[i] = uint16_t(i * 2654435761u >> 11);
    }
    // A texel or map colour through a block of light_tables or colour_light_tables at a level.
    uint16_t lt(uint32_t b, uint32_t lv, uint16_t t) const
    {
        // A block is three parts of 1024 entries, each with 32 level rows of 32. The texel splits
        // into bits 0-4, 6-10 and 11-15, leaving out bit 5, and the three entries are summed
        // modulo 65536. Texel 0x5A5A splits into 26, 9 and 11, so at block 0 and level 4 it adds
        // entries 154, 1161 and 2187.
        const uint16_t* p = light.data() + b * 3072 + lv * 32;
        return uint16_t(p[t & 31] + p[1024 + ((t >> 6) & 31)] + p[2048 + (t >> 11)]);
    }
    uint16_t ct(uint32_t b, uint32_t lv, uint16_t t) const
    {
        // Same split as in lt, but this table has 24 blocks against 8 there, so b may go up to 23.
        const uint16_t* p = colour.data() + b * 3072 + lv * 32;
        return uint16_t(p[t & 31] + p[1024 + ((t >> 6) & 31)] + p[2048 + (t >> 11)]);
    }
};

// A frame of W x H span pixels (plus padding) in one pixel mode, its depth buffer and rows.
struct Scene {
    PixelMode mode;
    size_t px;            // screen pixels per span pixel across
    size_t screen_w;      // pixels of one screen row
    std::vector<uint16_t> frame, depth;
    std::vector<uint32_t> slots;
    Tables t;
    std::vector<uint16_t> image = std::vector<uint16_t>(2 * 4096);
    std::vector<layer_record> records = std::vector<layer_record>(8);

    explicit Scene(PixelMode m = PixelMode::Mode1x1) : mode(m)
    {
        px = m == PixelMode::Mode1x1 ? 1 : 2;
        screen_w = (W + PAD) * px;
        // A span row takes two screen rows in each mode, so the pitch does not depend on whether
        // the lower one is drawn. One spare span row at the bottom shows writes that run past the
        // view.
        frame.assign(screen_w * 2 * (H + 1), UNTOUCHED);
        // Depth shares the frame's row pitch but holds one value per span pixel, so d() does not
        // scale x by px as pixel() does. 0xFFFF is the farthest depth.
        depth.assign((screen_w * 2) * (H + 1), 0xFFFF);
        slots.assign(size_t(H) * SBUF_ROW_WORDS, 0);
        // The first word of a slot is the row's head, set here to the marker for a row without
        // entries.
        for (uint32_t r = 0; r < H; ++r) slots[r * SBUF_ROW_WORDS] = SBUF_HEAD_EMPTY;
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint16_t(i * 48271u + 17);
    }
    size_t pitch_px() const { return screen_w * 2; }   // u16 units between span rows
    uint16_t& d(uint32_t x, uint32_t y) { return depth[y * pitch_px() + x]; }
    uint16_t pixel(uint32_t x, uint32_t y, size_t k = 0, size_t lower = 0) const
    {
        return frame[y * pitch_px() + lower * screen_w + x * px + k];
    }
    uint32_t* row(uint32_t y) { return slots.data() + y * SBUF_ROW_WORDS; }

    // Fills in what depends on the row, depth and level. The horizontal mapping (x_left,
    // u_per_pixel, u_step) and the texel row are left to the caller. The pointers lead into this
    // Scene, which must outlive the run.
    SpriteRun run(uint32_t y, uint16_t z, uint32_t level)
    {
        SpriteRun r;
        r.depth = z;
        r.level = level;
        r.mode = mode;
        // Distance in bytes from the upper to the lower screen row of a span pixel: 136 in
        // Mode1x1, where a screen row has 68 pixels of two bytes.
        r.lower_row = screen_w * 2;
        r.frame_row = reinterpret_cast<uint8_t*>(frame.data() + y * pitch_px());
        r.depth_row = depth.data() + y * pitch_px();
        r.light_tables = t.light.data();
        r.colour_light_tables = t.colour.data();
        r.records = records.data();
        r.row_y = float(y);
        return r;
    }
    SpriteFrame sprite_frame()
    {
        SpriteFrame f;
        f.mode = mode;
        f.x_max = float(W);
        f.y_max = float(H);
        f.span_rows = slots.data();
        f.span_row_words = SBUF_ROW_WORDS;
        f.frame = reinterpret_cast<uint8_t*>(frame.data());
        f.depth = reinterpret_cast<uint8_t*>(depth.data());
        // Bytes here, whereas pitch_px() counts 16-bit units; hence the factor of 2.
        f.row_pitch = pitch_px() * 2;
        f.light_tables = t.light.data();
        f.colour_light_tables = t.colour.data();
        f.records = records.data();
        f.depth_level_table = kLevels;
        return f;
    }
};

// Checks every screen pixel of span pixel (x, y): `want` where drawn, else untouched.
void expect_pixel(const Scene& s, uint32_t x, uint32_t y, uint16_t want, const char* what)
{
    // Only Mode2x2 fills the lower screen row. In the other modes it has to stay untouched even
    // where the span pixel is drawn.
    const uint16_t lower = s.mode == PixelMode::Mode2x2 ? want : UNTOUCHED;
    for (size_t k = 0; k < s.px; ++k) {
        // A failed ASSERT returns from this helper only, so the calling loop goes on to its next
        // pixel.
        ASSERT_EQ(s.pixel(x, y, k, 0), want) << what << " x " << x << " y " << y << " mode " << int(s.mode);
        ASSERT_EQ(s.pixel(x, y, k, 1), want == UNTOUCHED ? UNTOUCHED : lower) << what << " lower x " << x << " y " << y;
    }
}

// Run masks: per image row a list of runs [start, end).
std::vector<uint8_t> make_mask(const std::vector<std::vector<std::pair<uint8_t, uint8_t>>>& rows)
{
    // The mask starts with 64 little-endian 16-bit offsets, one per image row, counted from the
    // start of the mask. The rows' run lists follow. With one run per row a list takes 4 bytes, so
    // row 0 is at 128 and row 1 at 132.
    std::vector<uint8_t> m(128);
    for (int r = 0; r < 64; ++r) {
        // A shorter list of rows repeats down the image: two entries alternate between even and
        // odd image rows.
        const auto& runs = rows[size_t(r) % rows.size()];
        const size_t at = m.size();
        m[2 * r] = uint8_t(at);
        m[2 * r + 1] = uint8_t(at >> 8);
        m.push_back(uint8_t(runs.size()));
        m.push_back(0);
        for (auto [s, e] : runs) {
            // The end is stored before the start, the reverse of the order in the pair.
            m.push_back(e);
            m.push_back(s);
        }
    }
    return m;
}

const PixelMode kModes[] = {PixelMode::Mode1x1, PixelMode::Mode2x1, PixelMode::Mode2x2};

// ---- runs

TEST(SpriteRuns, FirstAndDepthTestedRunsTakeTexelsByTheirOwnColumn)
{
    struct Case {
        bool tested;
        uint32_t x0, x1;
        float x_left, width;
    } cases[] = {
        {false, 3, 29, 3.4f, 20.0f},    // first pixel left of the edge: column held at 0
        {true, 0, 40, -7.25f, 51.0f},
        {true, 10, 64, 9.0f, 55.0f},    // last pixel rounds to column 64: held at 63
        {false, 5, 5, 0.0f, 10.0f},     // empty
        {true, 9, 4, 0.0f, 10.0f},      // inverted
    };
    for (PixelMode mode : kModes) {
        for (const Case& c : cases) {
            Scene s(mode);
            // Stored depths: nearer, equal and farther than the sprite.
            for (uint32_t x = 0; x < W; ++x) s.d(x, 2) = x % 3 == 0 ? 700 : x % 3 == 1 ? 800 : 0xFFFF;
            SpriteRun r = s.run(2, 800, 5);
            r.x_left = c.x_left;
            // 4194304 is 64 columns in 16.16 fixed point, so this is the column advance per pixel.
            // A width of 20 gives 209715.2, or 3.2 columns.
            r.u_per_pixel = 4194304.0 / c.width;
            r.u_step = rne(r.u_per_pixel);
            r.row = s.image.data() + 64 * 7;
            if (c.tested) draw_sprite_span(r, c.x0, c.x1);
            else draw_sprite_span_first(r, c.x0, c.x1);
            // The column is found once at x0 and then advanced by the rounded integer step. The
            // oracle must add up in the same way, because multiplying afresh at each pixel could
            // land in another column. For x0 3 and left edge 3.4 the start is negative and is held
            // at 0.
            int32_t u = std::max(0, rne((double(c.x0) - c.x_left) * r.u_per_pixel));
            for (uint32_t x = 0; x < W; ++x) {
                const uint16_t old = x % 3 == 0 ? 700 : x % 3 == 1 ? 800 : 0xFFFF;
                const bool inside = x >= c.x0 && x < c.x1;
                // The first-run drawer writes whatever depth is stored. The tested one needs the
                // sprite strictly nearer, so the pixels with stored depth 800 stay as they were.
                const bool drawn = inside && (!c.tested || 800 < old);
                const uint32_t col = std::min<uint32_t>(uint32_t(u) >> 16, 63);
                expect_pixel(s, x, 2, drawn ? s.t.lt(0, 5, s.image[64 * 7 + col]) : UNTOUCHED, "run");
                ASSERT_EQ(s.d(x, 2), drawn ? 800 : old) << x;
                // The position advances over pixels that fail the depth test too, so a hidden
                // pixel does not shift the texels after it.
                if (inside) u += r.u_step;
            }
            for (uint32_t x = 0; x < W; ++x) expect_pixel(s, x, 1, UNTOUCHED, "row above");
        }
    }
}

TEST(SpriteRuns, TexelBitFiveNeverReachesThePixel)
{
    Scene s;
    std::vector<uint16_t> row(64);
    // Multiplying by 0x0841 copies the pair number into bits 0-4, 6-10 and 11-15. Columns 2n and
    // 2n + 1 then differ only in bit 5, and with a step of exactly one column per pixel each such
    // pair must come out equal.
    for (int i = 0; i < 64; ++i) row[i] = uint16_t((i / 2) * 0x0841 | (i & 1) << 5);
    SpriteRun r = s.run(0, 10, 3);
    r.u_per_pixel = 65536.0;
    r.u_step = 65536;
    r.row = row.data();
    draw_sprite_span_first(r, 0, 64);
    for (uint32_t x = 0; x < 64; x += 2) EXPECT_EQ(s.pixel(x, 0), s.pixel(x + 1, 0)) << x;
}

// ---- runs under light maps

struct MapLayer {
    bool intensity;
    uint32_t block;
    uint16_t depth;
    int32_t bias_levels;     // intensity
    int32_t level;           // colour: level row
};

std::vector<uint8_t> map_bytes(uint32_t seed, bool intensity)
{
    // A map is 64 x 64 cells, with one byte per cell for intensity and two for colour. Intensity
    // values stay within 0-22, which keeps the summed light near the level range while still
    // crossing its ends with the biases used.
    std::vector<uint8_t> m(intensity ? 4096 : 8192);
    for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(intensity ? (i * seed) % 23 : (i * seed * 2654435761u) >> 13);
    return m;
}

light_map_layer map_record(const MapLayer& l, const uint8_t* pixels, int n)
{
    // Shifts and narrows each further layer by n, so stacked maps are sampled at different cells
    // and a mix-up of their positions shows in the pixel.
    light_map_layer r{};
    r.left = -4.75f + float(n);
    r.top = -1.5f - float(n);
    r.right = r.left + 70.0f - 3.0f * float(n);
    r.bottom = r.top + 12.0f;
    r.u_step = 4194304.0f / (r.right - r.left);
    // The row position carries 22 fraction bits, so the row number lands just above the 6-bit
    // column of the 16.16 column position. For n = 0 the map is 12 high with its top at -1.5, so
    // screen row 3 is 4.5 / 12 of the way down: map row 24.
    r.v_step = 268435456.0f / (r.bottom - r.top);
    r.u_step_int = int32_t(r.u_step);
    r.kind = uint16_t((l.intensity ? LAYER_KIND_INTENSITY : 0) | l.block);
    r.depth = l.depth;
    r.pixels = pixels;
    // A byte offset to the level row: 32 entries of two bytes. map_oracle divides by 64 to get the
    // level back.
    r.colour_level_offset = l.level * 64;
    r.intensity_bias = l.bias_levels * 65536;
    return r;
}

// The pixel of a sprite texel at `level` behind the layers whose depth the sprite depth z
// reaches, by the table of members: block and light from the passed layers.
uint16_t map_oracle(const Tables& t, const std::vector<light_map_layer>& recs, uint16_t z, uint32_t level,
                    uint16_t texel, uint32_t x0, uint32_t x, float row_y)
{
    // Counting stops at the first layer the sprite is in front of; layers after it are not
    // considered, whatever their depth. Equal depth counts as reached. With none reached the texel
    // is lit at its own level through block 0.
    size_t p = 0;
    while (p < recs.size() && z >= recs[p].depth) ++p;
    if (p == 0) return t.lt(0, level, texel);
    int32_t light = int32_t(level) << 16;
    uint32_t colours = 0, iblock = 0, cblock = 0;
    bool any_i = false;
    uint16_t add = 0;
    for (size_t k = 0; k < p; ++k) {
        const light_map_layer& r = recs[k];
        const int32_t col = rne((double(x0) - r.left) * double(r.u_step));
        const int32_t row = rne((double(row_y) - r.top) * double(r.v_step));
        // Joins the row (bits 22 and up) and the 16.16 column in one word, so bits 16-27 form the
        // cell index, row * 64 + column. The column is rounded once at x0 and stepped by the
        // truncated integer step, which makes the result depend on where the run starts.
        const uint32_t pos = (uint32_t(row) & 0xFFC00000u) + uint32_t(col) + (x - x0) * uint32_t(r.u_step_int);
        const uint32_t cell = (pos >> 16) & 4095;
        if (r.kind & 0x8000) {
            any_i = true;
            // Block numbers of intensity layers are combined by OR: 1, 2 and 4 together select
            // block 7. Their light adds up in 16.16 on top of the sprite's level.
            iblock |= r.kind & 0x7FFF;
            light += r.intensity_bias + (int32_t(r.pixels[cell]) << 16);
        } else {
            ++colours;
            // Each colour map is looked up in the OR of the colour blocks so far, so the order of
            // layers matters. Three maps with blocks 0, 1 and 2 use blocks 0, 1 and 3.
            cblock |= r.kind;
            uint16_t c;
            std::memcpy(&c, r.pixels + 2 * cell, 2);
            add = uint16_t(add + t.ct(cblock, uint32_t(r.colour_level_offset) / 64, c));
        }
    }
    // Clamped once, after the whole sum, so a layer that drives the light below 0 can be made up
    // for by a later one. Level 6 with bias -9 and a cell of 0 gives -3, which becomes row 0.
    const uint32_t lv = light < 0 ? 0 : light >= 31 * 65536 ? 31 : uint32_t(light) >> 16;
    uint16_t base;
    // The block for the sprite's own texel depends on the number of colour maps: 16 for one, 8 for
    // two, 0 for three. Intensity layers add their block number and replace the level by the
    // summed light; with no colour map at all the texel goes through the plain light table.
    if (!any_i) base = t.ct(colours == 1 ? 16 : colours == 2 ? 8 : 0, level, texel);
    else if (colours == 0) base = t.lt(iblock, lv, texel);
    else base = t.ct((colours == 1 ? 16 : 8) + iblock, lv, texel);
    return uint16_t(base + add);
}

TEST(SpriteRuns, PixelsUnderOneToThreeLightMaps)
{
    const std::vector<uint8_t> ca = map_bytes(3, false), cb = map_bytes(7, false), cc = map_bytes(11, false);
    const std::vector<uint8_t> ia = map_bytes(5, true), ib = map_bytes(13, true), ic = map_bytes(9, true);
    const uint8_t* colour[3] = {ca.data(), cb.data(), cc.data()};
    const uint8_t* inten[3] = {ia.data(), ib.data(), ic.data()};
    // Layer k at depth 100 (k + 1); colour maps at level rows 16, 9, 27; intensity biases that
    // take the light below 0 and past 31 for some entries.
    const uint32_t cblocks[3] = {0, 1, 2}, iblocks[3] = {1, 2, 4};
    const int32_t biases[3] = {-9, 12, 6}, levels[3] = {16, 9, 27};
    // The 14 possible orders of one to three colour (c) and intensity (i) layers.
    const char* combos[] = {"c", "i", "cc", "ic", "ci", "ii", "ccc", "icc", "cic", "cci", "iic", "ici", "cii", "iii"};
    for (PixelMode mode : kModes) {
        for (const char* kinds : combos) {
            const size_t n = std::strlen(kinds);
            // Depths just before, at and between the layer depths 100, 200 and 300, so each count
            // of reached layers occurs, as does the equal case.
            for (uint16_t z : {99, 100, 150, 200, 250, 300, 400}) {
                Scene s(mode);
                std::vector<light_map_layer> recs;
                uint32_t word = 0;
                for (size_t k = 0; k < n; ++k) {
                    const bool in = kinds[k] == 'i';
                    const MapLayer l{in, in ? iblocks[k] : cblocks[k], uint16_t(100 * (k + 1)), biases[k], levels[k]};
                    recs.push_back(map_record(l, in ? inten[k] : colour[k], int(k)));
                    s.records[k + 2].map = recs.back();
                    // Each layer takes an 11-bit field holding its record index. Indices start at
                    // 2, so a field number used as an index would read a different record.
                    word |= uint32_t(k + 2) << (11 * k);
                }
                // Pixels 7 and 20-22 hold nearer depths: skipped, but the maps move on.
                for (uint32_t x : {7u, 20u, 21u, 22u}) s.d(x, 3) = 50;
                SpriteRun r = s.run(3, z, 6);
                r.x_left = -1.6f;
                r.u_per_pixel = 4194304.0 / 60.0;
                r.u_step = rne(r.u_per_pixel);
                r.row = s.image.data() + 64 * 11;
                const uint32_t x0 = 2, x1 = 57;
                if (n == 1) draw_sprite_span_map1(r, x0, x1, word);
                else if (n == 2) draw_sprite_span_map2(r, x0, x1, word);
                else draw_sprite_span_map3(r, x0, x1, word);
                uint32_t u = uint32_t(rne((double(x0) + 1.6) * r.u_per_pixel));
                for (uint32_t x = 0; x < W; ++x) {
                    // Reads the depth after drawing: drawn pixels now hold z, which is at least
                    // 99, so 50 still marks the skipped ones.
                    const bool drawn = x >= x0 && x < x1 && s.d(x, 3) != 50;
                    const uint16_t want =
                        drawn ? map_oracle(s.t, recs, z, 6, s.image[64 * 11 + std::min<uint32_t>(u >> 16, 63)], x0, x, 3.0f)
                              : UNTOUCHED;
                    SCOPED_TRACE(testing::Message() << kinds << " z " << z);
                    expect_pixel(s, x, 3, want, kinds);
                    if (x >= x0 && x < x1) u += uint32_t(r.u_step);
                }
            }
        }
    }
}

// ---- the inserter

using Ent = spantest::Piece; // start, end, kind, flag, layer word

// A zeroed row slot holding `ents` in order (layered entries take two words).
void make_row(uint32_t* row, const std::vector<Ent>& ents)
{
    std::fill(row, row + SBUF_ROW_WORDS, 0u);
    spantest::build_row(row, ents);
}

std::vector<std::array<uint32_t, 3>> pieces(const uint32_t* row)
{
    std::vector<std::array<uint32_t, 3>> out;
    // A head that is not a word index within the slot, such as an empty or full marker, has no
    // entries to follow. The limit of 50 below ends the walk if the links form a loop.
    if (row[0] >= SBUF_ROW_WORDS) return out;
    for (uint32_t i = row[0]; i != SBUF_NO_NEXT && out.size() < 50; i = entry_next(row[i]))
        out.push_back({entry_start(row[i]), entry_end(row[i]), entry_kind(row[i])});
    return out;
}

TEST(SpriteInserter, RunsOverGapsModelsTerrainAndLayers)
{
    for (PixelMode mode : kModes) {
        Scene s(mode);
        // One run, [4, 40), in each image row. With the sprite's left edge at 0 and one pixel per
        // column, it covers the same screen pixels.
        const std::vector<uint8_t> mask = make_mask({{{4, 40}}});
        const std::vector<uint8_t> imap = map_bytes(5, true);
        s.records[1].map = map_record({true, 2, 300, 1, 0}, imap.data(), 0);
        // Row 0 empty; 1 a model [10, 15); 2 terrain [10, 15); 3 one light map [8, 12) in front of
        // the sprite; 4 a lamp beam [8, 12); 5 fully covered; 6 kind-1 entries ending at 4 and
        // starting at 40.
        make_row(s.row(1), {{10, 15, KIND_MODEL}});
        make_row(s.row(2), {{10, 15, KIND_TERRAIN}});
        make_row(s.row(3), {{8, 12, KIND_LAYERED, false, 1}});
        make_row(s.row(4), {{8, 12, KIND_LAYERED, false, 1 | LAYER_BEAM0}});
        s.row(5)[0] = SBUF_HEAD_FULL;
        make_row(s.row(6), {{0, 4, KIND_MODEL}, {40, 50, KIND_MODEL}});
        // Nearer, equal and three farther depths against the sprite's 1000, so only x 12 to 14 may
        // be drawn.
        const uint16_t old1[5] = {900, 1000, 1001, 1500, 0xFFFF};   // x 10-14 of row 1
        for (uint32_t x = 10; x < 15; ++x) s.d(x, 1) = old1[x - 10];
        sprite_record rec{};
        rec.centre_x.f = 32.0f;   // left 0, 64 wide: one pixel per image column
        rec.centre_y.f = 4.0f;    // top 0, 8 high: image row 8 per screen row
        rec.half_width = 32.0f;
        rec.half_height = 4.0f;
        rec.depth = 1000;         // level 4
        SpriteFrame f = s.sprite_frame();
        f.sprites = &rec;
        f.sprite_count = 1;
        f.bubble = s.image.data();
        f.bubble_bytes = 8192;
        f.bubble_mask = mask.data();
        f.bubble_mask_bytes = mask.size();
        sbuf_draw_sprite(f, 0x8000);

        const std::vector<light_map_layer> recs = {s.records[1].map};
        for (uint32_t y = 0; y < H; ++y) {
            const uint16_t* texels = s.image.data() + 64 * 8 * y;
            for (uint32_t x = 0; x < W; ++x) {
                bool drawn = x >= 4 && x < 40 && y != 5;
                // Over a model entry the stored depth decides pixel by pixel. Terrain and lamp
                // beam entries keep the sprite out even though the stored depth there is 0xFFFF.
                if (y == 1 && x >= 10 && x < 15) drawn = 1000 < old1[x - 10];
                if ((y == 2 || y == 4) && x >= (y == 2 ? 10u : 8u) && x < (y == 2 ? 15u : 12u)) drawn = false;
                uint16_t want = drawn ? s.t.lt(0, 4, texels[x]) : UNTOUCHED;
                // The map position starts at 8, where the layered entry begins, not at the
                // sprite's own run start of 4.
                if (drawn && y == 3 && x >= 8 && x < 12) want = map_oracle(s.t, recs, 1000, 4, texels[x], 8, x, 3.0f);
                expect_pixel(s, x, y, want, "sprite");
            }
        }
        using P = std::vector<std::array<uint32_t, 3>>;
        EXPECT_EQ(pieces(s.row(0)), (P{{4, 40, 1}}));
        // The model entry is absorbed into one piece, although two of its pixels kept their nearer
        // or equal depth.
        EXPECT_EQ(pieces(s.row(1)), (P{{4, 40, 1}}));
        // Terrain and layered entries keep their extent and kind, so the sprite's coverage is
        // split into pieces around them.
        EXPECT_EQ(pieces(s.row(2)), (P{{4, 10, 1}, {10, 15, 0}, {15, 40, 1}}));
        EXPECT_EQ(pieces(s.row(3)), (P{{4, 8, 1}, {8, 12, 2}, {12, 40, 1}}));
        EXPECT_EQ(pieces(s.row(4)), (P{{4, 8, 1}, {8, 12, 2}, {12, 40, 1}}));
        EXPECT_EQ(s.row(5)[0], SBUF_HEAD_FULL);
        // The new piece touches model entries on both sides, and the three become one.
        EXPECT_EQ(pieces(s.row(6)), (P{{0, 50, 1}}));
        EXPECT_EQ(s.d(12, 1), 1000);
        EXPECT_EQ(s.d(13, 1), 1000);   // equal depth: not drawn
        EXPECT_EQ(s.d(10, 1), 900);
    }
}

TEST(SpriteInserter, ClipsAtTheFrameEdges)
{
    for (PixelMode mode : kModes) {
        Scene s(mode);
        // Two runs a row; the sprite reaches past the view on every side.
        const std::vector<uint8_t> mask = make_mask({{{0, 20}, {30, 64}}, {{10, 50}}});
        sprite_record rec{};
        rec.centre_x.f = 30.3f;
        rec.centre_y.f = 3.0f;
        rec.half_width = 40.0f;    // left -9.7, right 70.3
        rec.half_height = 7.5f;    // top -4.5, bottom 10.5
        rec.depth = 2500;          // level 3
        SpriteFrame f = s.sprite_frame();
        f.sprites = &rec;
        f.sprite_count = 1;
        f.bubble = s.image.data();
        f.bubble_bytes = 8192;
        f.bubble_mask = mask.data();
        f.bubble_mask_bytes = mask.size();
        sbuf_draw_sprite(f, 0x8000);

        const double left = 30.3f - 40.0, height = 15.0, width = 80.0, s_px = width / 64.0;
        const int32_t v_step = rne(4194304.0 / height);
        // The top lies 4.5 rows above the view, so image rows start at 1258291, which is row 19.
        // Three steps of 279620 give 2097151, one short of row 32, so screen row 3 shows image row
        // 31. Stepping the rounded value matters: computing 7.5 / 15 * 64 directly would give 32
        // and pick the other run list.
        int32_t v = rne(4.5 * 4194304.0 / height);
        const double upp = 4194304.0 / width;
        const float x_left = float(left);
        std::vector<uint16_t> want(W * H, UNTOUCHED);
        for (uint32_t y = 0; y < H; ++y, v += v_step) {
            const uint32_t ir = uint32_t(v) >> 16;
            const auto runs = ir % 2 == 0 ? std::vector<std::pair<int, int>>{{0, 20}, {30, 64}}
                                          : std::vector<std::pair<int, int>>{{10, 50}};
            for (auto [a, b] : runs) {
                // Run ends are rounded before clipping. A mask column is 1.25 pixels wide, so [10,
                // 50) goes from 2.8 to 52.8 and covers pixels 3 to 52, while [0, 20) starts at -10
                // and is cut to 0.
                int32_t xs = rne(a * s_px + double(x_left)), xe = rne(b * s_px + double(x_left));
                xs = std::max(xs, 0);
                xe = std::min(xe, int32_t(W));
                // The column is taken from the clipped start, so cutting the left side skips
                // texels: pixel 0 is 9.7 pixels into the sprite and shows column 7.
                int32_t u = std::max(0, rne((double(xs) - double(x_left)) * upp));
                for (int32_t x = xs; x < xe; ++x, u += rne(upp))
                    want[y * W + uint32_t(x)] = s.t.lt(0, 3, s.image[ir * 64 + std::min<uint32_t>(uint32_t(u) >> 16, 63)]);
            }
        }
        // Goes one row and PAD pixels beyond the view, so writes past the right or bottom edge are
        // noticed.
        for (uint32_t y = 0; y <= H; ++y)
            for (uint32_t x = 0; x < W + PAD; ++x)
                expect_pixel(s, x, y, y < H && x < W ? want[y * W + x] : UNTOUCHED, "clip");
    }
}

TEST(SpriteInserter, FramedSpriteIsDrawnOnceAFrame)
{
    Scene s;
    // Frame table: frame 1 has a mask, frame 0 none.
    std::vector<uint8_t> file(64, 0xFF);
    const std::vector<uint8_t> mask = make_mask({{{0, 64}}});
    // The file opens with 16-bit little-endian mask offsets, one per frame. Frame 1 points to byte
    // 64, where the mask is appended; frame 0 keeps 0xFFFF, which stands for no mask.
    file[2] = 64;
    file[3] = 0;
    file.insert(file.end(), mask.begin(), mask.end());
    framed_sprite_record recs[2] = {};
    for (auto& r : recs) {
        r.centre_x = 32.0f;
        r.centre_y = 4.0f;
        r.half_width = 32.0f;
        r.half_height = 4.0f;
        r.depth = 600;   // level 5
    }
    recs[0].frame = 1;
    recs[1].frame = 0;
    SpriteFrame f = s.sprite_frame();
    f.framed = recs;
    f.framed_count = 2;
    f.explosion = s.image.data();
    f.explosion_bytes = 2 * 8192;
    f.explosion_mask = file.data();
    f.explosion_mask_bytes = file.size();
    sbuf_draw_sprite(f, 0xB000);
    // Frame 1's image begins 4096 texels in. The sprite is 8 rows high for 64 image rows, so
    // screen row 2 shows image row 16.
    for (uint32_t x = 0; x < W; ++x) ASSERT_EQ(s.pixel(x, 2), s.t.lt(0, 5, s.image[4096 + 64 * 16 + x])) << x;
    // Listed in three more cells: nothing is drawn again, even over emptied rows.
    std::fill(s.frame.begin(), s.frame.end(), UNTOUCHED);
    // Empties the rows, so that entries left by the first call cannot be what stops a second
    // drawing.
    for (uint32_t y = 0; y < H; ++y) make_row(s.row(y), {});
    for (int k = 0; k < 3; ++k) sbuf_draw_sprite(f, 0xB000);
    sbuf_draw_sprite(f, 0xB001);   // no mask for its frame
    for (uint16_t p : s.frame) ASSERT_EQ(p, UNTOUCHED);
    EXPECT_EQ(recs[0].drawn, 1);
    // The mark is set for the sprite without a mask too, though it drew no pixel.
    EXPECT_EQ(recs[1].drawn, 1);
}

TEST(SpriteInserter, Points)
{
    struct Case {
        // Each case gives the row before, the depth stored at x 20 and the pieces expected after.
        // In gaps the point is drawn even over a stored depth of 5, so depth is not tested there;
        // over a model it must be strictly nearer. A point that touches a model entry extends it,
        // which is why [10, 20) becomes [10, 21).
        const char* name;
        std::vector<Ent> row;
        uint16_t old_depth;
        uint8_t shift;
        bool drawn;
        std::vector<std::array<uint32_t, 3>> after;
    } cases[] = {
        {"empty row", {}, 0xFFFF, 0, true, {{20, 21, 1}}},
        {"gap after a model", {{10, 20, KIND_MODEL}}, 5, 0, true, {{10, 21, 1}}},
        {"gap before a model", {{21, 30, KIND_MODEL}}, 5, 1, true, {{20, 30, 1}}},
        {"gap", {{2, 8, KIND_MODEL}, {30, 40, KIND_TERRAIN}}, 5, 0, true, {{2, 8, 1}, {20, 21, 1}, {30, 40, 0}}},
        {"model nearer", {{15, 25, KIND_MODEL}}, 1001, 0, true, {{15, 25, 1}}},
        {"model equal", {{15, 25, KIND_MODEL}}, 1000, 0, false, {{15, 25, 1}}},
        {"terrain", {{15, 25, KIND_TERRAIN}}, 0xFFFF, 0, false, {{15, 25, 0}}},
        {"beam and map", {{15, 25, KIND_LAYERED, true, 1 | 2u << 11 | LAYER_BEAM0}}, 0xFFFF, 0, false,
         {{15, 25, 2}}},
    };
    for (const Case& c : cases) {
        Scene s;
        make_row(s.row(4), c.row);
        s.d(20, 4) = c.old_depth;
        sprite_record rec{};
        // Points use the integer members of the centre, while the bubble sprites above use the
        // float ones.
        rec.centre_x.i = 20;
        rec.centre_y.i = 4;
        rec.colour = 0x5A5A5A5Au;
        rec.depth = 1000;   // level 4
        // For a point the frame field shifts the shade level: level 4 with shift 1 is lit at level
        // 8.
        rec.frame = c.shift;
        SpriteFrame f = s.sprite_frame();
        f.sprites = &rec;
        f.sprite_count = 1;
        sbuf_draw_sprite(f, 0x9000);
        for (uint32_t x = 0; x < W; ++x) {
            // The expected texel is the low 16 bits of the record's colour.
            const uint16_t want = x == 20 && c.drawn ? s.t.lt(0, 4u << c.shift, 0x5A5A) : UNTOUCHED;
            ASSERT_EQ(s.pixel(x, 4), want) << c.name << " " << x;
        }
        EXPECT_EQ(s.d(20, 4), c.drawn ? 1000 : c.old_depth) << c.name;
        EXPECT_EQ(pieces(s.row(4)), c.after) << c.name;
    }
}

TEST(SpriteInserter, PointUnderLightMapsIsLit)
{
    Scene s;
    const std::vector<uint8_t> cmap = map_bytes(3, false), imap = map_bytes(5, true);
    s.records[1].map = map_record({false, 0, 400, 0, 16}, cmap.data(), 0);
    s.records[2].map = map_record({true, 3, 900, 2, 0}, imap.data(), 1);
    // Two layers in one entry: record 1 in the lowest 11 bits and record 2 in the next 11. The
    // depths 400 and 900 are both in front of the point's 1000, so both maps light it.
    make_row(s.row(4), {{15, 25, KIND_LAYERED, true, 1 | 2u << 11}});
    sprite_record rec{};
    rec.centre_x.i = 20;
    rec.centre_y.i = 4;
    rec.colour = 0x5A5A;
    rec.depth = 1000;   // level 4, behind both layers
    SpriteFrame f = s.sprite_frame();
    f.sprites = &rec;
    f.sprite_count = 1;
    sbuf_draw_sprite(f, 0x9000);
    const std::vector<light_map_layer> recs = {s.records[1].map, s.records[2].map};
    // Run start and pixel are both 20, so the map cells come straight from the rounded position
    // with no steps added.
    EXPECT_EQ(s.pixel(20, 4), map_oracle(s.t, recs, 1000, 4, 0x5A5A, 20, 20, 4.0f));
    EXPECT_EQ(s.d(20, 4), 1000);
}

// ---- points under lamp beams

const uint32_t kBeamCue[4] = {0xFFFFFFFFu, 200u << 16, 50u << 16, 0};
const float kBeamCueSlopes[4][2] = {{0, 0}, {1310.72f, 400}, {3276.8f, 300}, {6553.6f, 150}};
// The fade range is 500 in z, which is 4000 in sprite depth units because those are 8 x z.
constexpr float BEAM_PCX = 16.0f, BEAM_PCY = 2.0f, FADE_RANGE = 500.0f * 524288.0f;

// Faces seen from the point at (20, 4): 1/z plane and 65536 x strength / z plane. 1: depth 100
// (depth units 800), strength 5; 2: 200 (1600); 3: 128 (1024 exactly); 4: depth 60 (480),
// strength 20 (a raise past 31); 5: depth 90 with a negative strength (a negative light);
// 6: sloped planes, depth 80 at the point.
const beam_layer kPointFaces[7] = {
    {},
    {0, 0, 0.01f, 0, 0, 3276.8f, 0, 0},
    {0, 0, 0.005f, 0, 0, 1638.4f, 0, 0},
    {0, 0, 0.0078125f, 0, 0, 2560.0f, 0, 0},
    {0, 0, 1.0f / 60.0f, 0, 0, 21845.33f, 0, 0},
    {0, 0, 1.0f / 90.0f, 0, 0, -20000.0f, 0, 0},
    {0.0005f, -0.001f, 0.0105f, 40.0f, -25.0f, 2500.0f, 0, 0},
};

// The raise of a point of depth z at (20, 4) by the faces, in layer order, while it lies
// behind them: face depth (8 x z in 16.16, its upper 16 bits compared), face light (beam term,
// depth cue from the table's second entry, minus 8/65536) and the shift of a surface at z.
int32_t point_raise(const std::vector<int>& faces, uint16_t z)
{
    const float dx = 20.0f - BEAM_PCX, dy = 4.0f - BEAM_PCY;
    int32_t raise = 0;
    for (int k : faces) {
        const beam_layer& b = kPointFaces[k];
        const float zf = 1.0f / (b.inv_z_at_centre + b.inv_z_dx * dx + b.inv_z_dy * dy);
        const float f = zf * 524288.0f;
        // The first face not yet reached ends the sum, so faces {2, 1} at depth 1000 give no raise
        // although face 1 alone would. At exactly the face's depth the point counts as behind it:
        // 1024 passes face 3 and 1023 does not.
        if (z < uint16_t(uint64_t(std::llrint(double(f))) >> 16)) break;
        const uint32_t key = uint32_t(rne(zf * 65536.0f));
        uint32_t j = 1;
        while (key < kBeamCue[j]) ++j;
        const float w = (b.beam_at_centre + b.beam_dx * dx + b.beam_dy * dy) * zf +
                        kBeamCueSlopes[j][0] * (kBeamCueSlopes[j][1] - zf) - 8.0f;
        // The light fades linearly with the distance behind the face. For face 1 and depth 1000
        // the beam gives 5 levels and the cue 10; 200 units out of 4000 leave 95 percent, a raise
        // of about 14.25. Added to level 4, that selects row 18. Each face's share is rounded on
        // its own before it is added.
        raise += rne(w * (FADE_RANGE - (float(z) * 65536.0f - f)) * (1.0f / FADE_RANGE));
    }
    return raise;
}

TEST(SpriteInserter, PointUnderLampBeamsIsRaisedByTheFacesItLiesBehind)
{
    struct Case {
        const char* name;
        std::vector<int> faces;
        uint16_t depth;
        uint8_t shift;
        uint16_t old_depth;   // stored depth under the point
        bool drawn;
    } cases[] = {
        {"behind", {1}, 1000, 0, 0xFFFF, true},
        {"in front", {2}, 1000, 0, 0xFFFF, true},
        {"at the face", {3}, 1024, 0, 0xFFFF, true},
        {"just in front", {3}, 1023, 0, 0xFFFF, true},
        {"behind both", {1, 3}, 1500, 0, 0xFFFF, true},
        {"in front of the first", {2, 1}, 1000, 0, 0xFFFF, true},
        {"behind the first only", {1, 2}, 1000, 0, 0xFFFF, true},
        {"three, raised past 31", {4, 1, 3}, 1500, 0, 0xFFFF, true},
        {"three, behind two", {3, 1, 2}, 1500, 0, 0xFFFF, true},
        {"negative light", {5}, 1000, 1, 0xFFFF, true},
        {"sloped planes", {6}, 1000, 0, 0xFFFF, true},
        {"shade shift 1", {1}, 1000, 1, 0xFFFF, true},
        {"drawn before, equal depth", {1}, 1000, 0, 1000, false},
        {"drawn before, farther", {1}, 1000, 0, 1001, true},
    };
    for (PixelMode mode : kModes) {
        for (const Case& c : cases) {
            Scene s(mode);
            uint32_t word = 0;
            // With the beam bits set, the 11-bit fields index the face array in f.beams rather
            // than the layer records.
            for (size_t k = 0; k < c.faces.size(); ++k) word |= uint32_t(c.faces[k]) << (11 * k);
            word |= LAYER_BEAM0 | (c.faces.size() > 1 ? LAYER_BEAM1 : 0);
            // Three layers need their own entry kind; the flag tells two layers from one.
            const uint32_t kind = c.faces.size() == 3 ? KIND_LAYERED3 : KIND_LAYERED;
            const bool flag = c.faces.size() > 1;
            make_row(s.row(4), {{15, 25, kind, flag, word}});
            s.d(20, 4) = c.old_depth;
            sprite_record rec{};
            rec.centre_x.i = 20;
            rec.centre_y.i = 4;
            rec.colour = 0x5A5A;
            rec.depth = c.depth;
            rec.frame = c.shift;
            SpriteFrame f = s.sprite_frame();
            f.sprites = &rec;
            f.sprite_count = 1;
            f.beams.beams = kPointFaces;
            f.beams.proj_centre_x = BEAM_PCX;
            f.beams.proj_centre_y = BEAM_PCY;
            f.beams.cue_thresholds = kBeamCue;
            f.beams.cue_slopes = kBeamCueSlopes;
            f.beams.cue_count = 4;
            f.beams.fade_range = FADE_RANGE;
            f.beams.fade_range_inv = 1.0f / FADE_RANGE;
            sbuf_draw_sprite(f, 0x9000);
            // The shift applies to the shade level before the raise is added, so it does not scale
            // the beam light. With shift 1, level 4 starts at 8, and face 5's negative light still
            // takes the sum below 0, hence row 0.
            const int32_t light = int32_t(sprite_shade_level(kLevels, c.depth) << c.shift << 16) +
                                  point_raise(c.faces, c.depth);
            const uint32_t row = light < 0 ? 0 : light >= 31 * 65536 ? 31 : uint32_t(light) >> 16;
            for (uint32_t x = 0; x < W; ++x) {
                SCOPED_TRACE(c.name);
                expect_pixel(s, x, 4, x == 20 && c.drawn ? s.t.lt(0, row, 0x5A5A) : UNTOUCHED, c.name);
            }
            EXPECT_EQ(s.d(20, 4), c.drawn ? c.depth : c.old_depth) << c.name;
            // The beam entry keeps its extent and kind whether or not the point is drawn, unlike a
            // gap, where the point adds a piece.
            EXPECT_EQ(pieces(s.row(4)), (std::vector<std::array<uint32_t, 3>>{{15, 25, kind}})) << c.name;
        }
    }
}

} // namespace
