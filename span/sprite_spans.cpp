#include "span/sprite_spans.h"


#include <array>
#include <cstring>
#include <utility>

#include "detmath/convert.h"
#include "span/span_beam.h"
#include "span/span_buffer.h"
#include "span/span_run.h"

namespace md::span {

namespace {

constexpr uint32_t BLOCK_WORDS = 3 * 32 * 32;
constexpr uint32_t GREEN = 32 * 32, RED = 2 * 32 * 32;
constexpr uint32_t MAP_CELL_MASK = 4095;   // map entries modulo the 64 x 64 map
constexpr uint32_t IMAGE_TEXELS = 64 * 64;

// The light maps of one run: positions, depths and the blocks chosen once per run.
struct SpriteMaps {
    uint32_t pos[3] = {};
    uint32_t step[3] = {};
    const uint8_t* map[3] = {};
    uint16_t depth[3] = {};
    const uint16_t* colour[3] = {};   // colour maps: blue sub-table at the map's level row
    uint32_t bias[3] = {};            // intensity maps: 16.16 light added
    const uint16_t* stage[3] = {};    // texel block behind exactly the first p layers (p - 1)
};

inline uint16_t shade(const uint16_t* row, uint16_t t)
{
    return uint16_t(row[t & 31] + row[GREEN + ((t >> 6) & 31)] + row[RED + (t >> 11)]);
}


// The 16.16 image column of span pixel x. A run end rounded up to half a pixel left of the
// sprite's edge gives a small negative column: it is held at 0.
inline uint32_t start_u(const SpriteRun& r, uint32_t x)
{
    const int32_t u = rne_i32((double(x) - double(r.x_left)) * r.u_per_pixel);
    return u > 0 ? uint32_t(u) : 0u;
}

// One run: N light maps (0: none), bit k of Kinds set when layer k is an intensity map.
template <PixelMode M, bool Test, int N, unsigned Kinds>
void sprite_pixels(const SpriteRun& r, uint32_t x0, uint32_t x1, const SpriteMaps& m)
{
    constexpr size_t px = M == PixelMode::Mode1x1 ? 2 : 4;
    const uint16_t* plain = r.light_tables + r.level * 32;
    const uint16_t z = r.depth;
    uint32_t u = start_u(r, x0);
    const uint32_t du = uint32_t(r.u_step);
    uint8_t* f = r.frame_row + px * x0;
    uint16_t* d = r.depth_row + x0;
    uint32_t pos[3] = {m.pos[0], m.pos[1], m.pos[2]};
    for (uint32_t x = x0; x < x1; ++x) {
        if (!Test || z < *d) {
            *d = z;
            // The column stays inside the image row: a run's last pixel can round past it.
            const uint32_t column = u >> 16;
            const uint16_t t = r.row[column < 63 ? column : 63];
            uint16_t col;
            if constexpr (N == 0) {
                col = shade(plain, t);
            } else {
                int p = 0;
                if (z >= m.depth[0]) {
                    p = 1;
                    if (N >= 2 && z >= m.depth[1]) {
                        p = 2;
                        if (N >= 3 && z >= m.depth[2]) p = 3;
                    }
                }
                if (p == 0) {
                    col = shade(plain, t);
                } else {
                    uint32_t light = r.level << 16;
                    uint16_t add = 0;
                    for (int k = 0; k < N; ++k) {
                        if (k >= p) break;
                        const uint32_t cell = (pos[k] >> 16) & MAP_CELL_MASK;
                        if ((Kinds >> k) & 1) {
                            light += m.bias[k] + (uint32_t(m.map[k][cell]) << 16);
                        } else {
                            uint16_t c;
                            std::memcpy(&c, m.map[k] + 2 * cell, 2);
                            add = uint16_t(add + shade(m.colour[k], c));
                        }
                    }
                    const int32_t ls = int32_t(light);
                    const uint32_t row = ls < 0 ? 0u : ls >= 0x1F0000 ? 31u : uint32_t(ls) >> 16;
                    col = uint16_t(shade(m.stage[p - 1] + row * 32, t) + add);
                }
            }
            span_pixel_put<M>(f, col, r.lower_row);
        }
        f += px;
        ++d;
        u += du;
        for (int k = 0; k < N; ++k) pos[k] += m.step[k];
    }
}

using PixelsFn = void (*)(const SpriteRun&, uint32_t, uint32_t, const SpriteMaps&);

template <bool Test, int N, unsigned Kinds>
PixelsFn pixels_for(PixelMode mode)
{
    switch (mode) {
    case PixelMode::Mode2x2: return &sprite_pixels<PixelMode::Mode2x2, Test, N, Kinds>;
    case PixelMode::Mode2x1: return &sprite_pixels<PixelMode::Mode2x1, Test, N, Kinds>;
    default: return &sprite_pixels<PixelMode::Mode1x1, Test, N, Kinds>;
    }
}

template <int N, unsigned... K>
PixelsFn map_pixels_for(PixelMode mode, unsigned kinds, std::integer_sequence<unsigned, K...>)
{
    constexpr std::array<PixelsFn (*)(PixelMode), sizeof...(K)> table = {&pixels_for<true, N, K>...};
    return table[kinds](mode);
}

// Prepares the first N layers of `word` for a run from x0; returns the kind combination, or
// -1 when a record has no map or the tables are missing.
int maps_setup(const SpriteRun& r, uint32_t x0, uint32_t word, int n, SpriteMaps& m)
{
    if (!r.records || !r.colour_light_tables) return -1;
    int kinds = 0, colours = 0;
    uint32_t colour_block = 0, intensity_block = 0;
    for (int k = 0; k < n; ++k) {
        const light_map_layer& rec = r.records[layer_index(word, k)].map;
        if (!rec.pixels) return -1;
        const int32_t col = rne_i32((double(x0) - double(rec.left)) * double(rec.u_step));
        const int32_t row = rne_i32((double(r.row_y) - double(rec.top)) * double(rec.v_step));
        m.pos[k] = uint32_t(col) + (uint32_t(row) & 0xFFC00000u);
        m.step[k] = uint32_t(rec.u_step_int);
        m.map[k] = rec.pixels;
        m.depth[k] = rec.depth;
        // Block numbers are held to 0-7 so that every block they select exists.
        const uint32_t block = uint32_t(rec.kind & 0x7FFF) & 7;
        if (rec.kind & LAYER_KIND_INTENSITY) {
            kinds |= 1 << k;
            intensity_block |= block;
            m.bias[k] = uint32_t(rec.intensity_bias);
        } else {
            ++colours;
            colour_block |= block;
            int32_t off = rec.colour_level_offset;
            off = off < 0 ? 0 : off > 31 * 64 ? 31 * 64 : off;   // within the block's 32 levels
            m.colour[k] = r.colour_light_tables + colour_block * BLOCK_WORDS + uint32_t(off) / 2;
        }
        const uint32_t stage = colours == 0 ? 0 : colours == 3 ? 0 : colours == 2 ? 8 : 16;
        m.stage[k] = k + 1 - colours == 0 ? r.colour_light_tables + stage * BLOCK_WORDS
                     : colours == 0      ? r.light_tables + intensity_block * BLOCK_WORDS
                                         : r.colour_light_tables + (stage + intensity_block) * BLOCK_WORDS;
    }
    return kinds;
}

template <int N>
void draw_maps(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t word)
{
    if (x0 >= x1) return;
    SpriteMaps m;
    const int kinds = maps_setup(r, x0, word, N, m);
    if (kinds < 0) {
        // Layers without a map: the part is drawn as over a depth-written entry.
        pixels_for<true, 0, 0>(r.mode)(r, x0, x1, m);
        return;
    }
    map_pixels_for<N>(r.mode, unsigned(kinds), std::make_integer_sequence<unsigned, 1u << N>{})(r, x0, x1, m);
}

// ---- the inserter

inline uint32_t u16_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// True when every layer of a layered entry is a lamp beam.
bool all_beams(uint32_t entry, uint32_t word)
{
    if (entry_kind(entry) == KIND_LAYERED && !entry_flag(entry)) return (word & LAYER_BEAM0) != 0;
    const bool two = (word & LAYER_BEAM0) && (word & LAYER_BEAM1);
    return entry_kind(entry) == KIND_LAYERED ? two : two && entry_flag(entry);
}

struct PartDraw {
    const SpriteRun* run;
    bool point;
    const beam_view* beams = nullptr;   // points: the frame's beam records and view
};

// A point under lamp-beam layers only, drawn where nearer than the stored depth. Its light,
// shade row x 65536, is raised by the light shift of every face it lies behind, the faces
// taken in layer order and a later one only behind the earlier ones; the row read is that
// light held to 0-31. Face depth, face light and light shift are those the polygon spans
// take at a pixel of this depth (the point's depth x 65536 standing for the surface depth),
// so a point and a surface at one depth are raised alike; no lit-water colour is shown.
void draw_point_beams(const SpriteRun& r, const beam_view& v, const SpanPart& p)
{
    const uint32_t x = p.x0;
    uint16_t* d = r.depth_row + x;
    if (!(r.depth < *d)) return;
    *d = r.depth;
    uint32_t light = r.level << 16;
    if (v.beams) {
        SpanState cue;
        cue.cue_thresholds = v.cue_thresholds;
        cue.cue_slopes = v.cue_slopes;
        cue.cue_count = v.cue_count;
        const int n = entry_kind(p.entry) == KIND_LAYERED3 ? 3 : entry_flag(p.entry) ? 2 : 1;
        const float dx = float(x) - v.proj_centre_x, dy = r.row_y - v.proj_centre_y;
        const float surface = float(r.depth) * 65536.0f;
        for (int k = 0; k < n; ++k) {
            const beam_layer& b = v.beams[layer_index(p.layer_word, k)];
            const float zf = 1.0f / (b.inv_z_at_centre + b.inv_z_dx * dx + b.inv_z_dy * dy);
            const float f = zf * 524288.0f;
            if (!beam_behind(r.depth, face_depth_fixed(f))) break;
            DepthCueWalk walk;
            walk.start(cue, uint32_t(rne_i32(zf * 65536.0f)));
            const float w = (b.beam_at_centre + b.beam_dx * dx + b.beam_dy * dy) * zf + walk.term(cue, zf) - 8.0f;
            light += uint32_t(rne_i32(w * (v.fade_range - (surface - f)) * v.fade_range_inv));
        }
    }
    const int32_t ls = int32_t(light);
    const uint32_t row = ls < 0 ? 0u : ls >= 0x1F0000 ? 31u : uint32_t(ls) >> 16;
    const uint16_t col = shade(r.light_tables + row * 32, r.row[0]);
    const size_t px = r.mode == PixelMode::Mode1x1 ? 2 : 4;
    uint8_t* f = r.frame_row + px * x;
    switch (r.mode) {
    case PixelMode::Mode1x1: span_pixel_put<PixelMode::Mode1x1>(f, col, r.lower_row); break;
    case PixelMode::Mode2x2: span_pixel_put<PixelMode::Mode2x2>(f, col, r.lower_row); break;
    case PixelMode::Mode2x1: span_pixel_put<PixelMode::Mode2x1>(f, col, r.lower_row); break;
    }
}

void draw_part_now(const PartDraw& d, const SpanPart& p)
{
    const SpriteRun& r = *d.run;
    switch (p.routine) {
    case SpanRoutine::Gap: draw_sprite_span_first(r, p.x0, p.x1); break;
    case SpanRoutine::Depth: draw_sprite_span(r, p.x0, p.x1); break;
    case SpanRoutine::Map1: draw_sprite_span_map1(r, p.x0, p.x1, p.layer_word); break;
    case SpanRoutine::Map2: draw_sprite_span_map2(r, p.x0, p.x1, p.layer_word); break;
    case SpanRoutine::Map3: draw_sprite_span_map3(r, p.x0, p.x1, p.layer_word); break;
    case SpanRoutine::Beam1:
    case SpanRoutine::Beam2:
    case SpanRoutine::Beam3:
        // Image parts under a lamp beam are hidden, as are points under beams mixed with light
        // maps.
        if (d.point && d.beams && all_beams(p.entry, p.layer_word)) draw_point_beams(r, *d.beams, p);
        break;
    default: break;   // solid terrain hides the part
    }
}

void draw_part(void* ctx, const SpanPart& p)
{
    if (p.routine == SpanRoutine::Hidden) return;
    draw_part_now(*static_cast<const PartDraw*>(ctx), p);
}

SpriteRun run_base(const SpriteFrame& f, uint16_t depth, uint32_t level)
{
    SpriteRun r;
    r.depth = depth;
    r.level = level;
    r.mode = f.mode;
    r.lower_row = f.row_pitch / 2;
    r.light_tables = f.light_tables;
    r.colour_light_tables = f.colour_light_tables;
    r.records = f.records;
    return r;
}

void draw_point(const SpriteFrame& f, const sprite_record& s)
{
    const int32_t x = s.centre_x.i, y = s.centre_y.i;
    // The scene pass makes points inside the view only; others are dropped here.
    if (!(double(x) >= double(f.x_min) && double(x) < double(f.x_max) && double(y) >= double(f.y_min) &&
          double(y) < double(f.y_max)) ||
        x < 0 || y < 0 || x >= int32_t(SBUF_MAX_X))
        return;
    uint32_t* row = f.span_rows + size_t(y) * f.span_row_words;
    if (row[0] == SBUF_HEAD_FULL) return;
    // The shade row is held within the tables' 32 rows.
    uint32_t level = sprite_shade_level(f.depth_level_table, s.depth) << (s.frame & 7);
    if (level > 31) level = 31;
    const uint16_t texel = uint16_t(s.colour);
    SpriteRun r = run_base(f, s.depth, level);
    r.x_left = float(x);   // u 0 with no step: every pixel takes the point's colour
    r.row = &texel;
    r.row_y = float(y);
    r.frame_row = f.frame + size_t(y) * f.row_pitch;
    r.depth_row = reinterpret_cast<uint16_t*>(f.depth + size_t(y) * f.row_pitch);
    PartDraw d{&r, true, &f.beams};
    sbuf_insert_span(row, uint32_t(x), uint32_t(x) + 1, KIND_MODEL, draw_part, &d);
}

void draw_image(const SpriteFrame& f, float cx, float cy, float hw, float hh, uint16_t depth,
                const uint16_t* pixels, const uint8_t* mask, size_t mask_bytes)
{
    const double top = double(cy) - double(hh), bottom = double(cy) + double(hh);
    const double left = double(cx) - double(hw), right = double(cx) + double(hw);
    const double height = 2.0 * double(hh), width = 2.0 * double(hw);
    // A sprite without area (or not a number) draws nothing.
    if (!(height > 0.0) || !(width > 0.0)) return;
    const int32_t v_step = rne_i32(4194304.0 / height);
    const double s = width / 64.0;
    const double y_min = f.y_min, y_max = f.y_max, x_min = f.x_min, x_max = f.x_max;
    double top2 = top;
    int32_t v = 0;
    if (top <= y_min) {
        top2 = y_min;
        v = rne_i32((y_min - top) * 4194304.0 / height);
    }
    const double bottom2 = bottom < y_max ? bottom : y_max;
    int32_t rows = rne_i32(bottom2 - top2);
    const int32_t y0 = rne_i32(top2);
    const int32_t x_lo = rne_i32(left > x_min ? left : x_min);
    int32_t x_hi = rne_i32(right < x_max ? right : x_max);
    if (rows <= 0 || y0 < 0 || x_lo < 0 || v < 0) return;
    // Rows and run ends stay inside the view and the span buffer's columns.
    const int32_t last_row = trunc_i32(y_max);
    if (rows > last_row - y0) rows = last_row - y0;
    if (x_hi > int32_t(SBUF_MAX_X)) x_hi = int32_t(SBUF_MAX_X);

    SpriteRun r = run_base(f, depth, sprite_shade_level(f.depth_level_table, depth));
    r.x_left = float(left);
    r.u_per_pixel = 4194304.0 / width;
    r.u_step = rne_i32(r.u_per_pixel);
    r.row_y = float(top2);
    const double x_left = double(r.x_left);
    PartDraw d{&r, false};
    uint32_t* slot = f.span_rows + size_t(y0) * f.span_row_words;
    uint8_t* frame_row = f.frame + size_t(y0) * f.row_pitch;
    uint8_t* depth_row = f.depth + size_t(y0) * f.row_pitch;
    for (int32_t i = 0; i < rows; ++i) {
        const uint32_t image_row = uint32_t(v) >> 16;
        if (image_row > 63) break;   // rounding can carry the last row past the image
        r.row = pixels + image_row * 64;
        r.frame_row = frame_row;
        r.depth_row = reinterpret_cast<uint16_t*>(depth_row);
        // The row's runs, checked against the mask's size where they are read: a row whose
        // list lies outside the mask is empty, a run not inside columns 0-64 is skipped.
        const uint32_t at = u16_at(mask + 2 * image_row);
        const uint32_t n = at + 2 <= mask_bytes ? u16_at(mask + at) : 0;
        if (n > 0 && at + 2 + 2 * size_t(n) <= mask_bytes && slot[0] != SBUF_HEAD_FULL) {
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t end = mask[at + 2 + 2 * k], start = mask[at + 3 + 2 * k];
                if (start >= end || end > 64) continue;
                int32_t xs = rne_i32(double(start) * s + x_left);
                int32_t xe = rne_i32(double(end) * s + x_left);
                if (xe < x_lo || xs > x_hi) continue;
                if (xe > x_hi) xe = x_hi;
                if (xs < x_lo) xs = x_lo;
                if (xs >= xe) continue;
                sbuf_insert_span(slot, uint32_t(xs), uint32_t(xe), KIND_MODEL, draw_part, &d);
            }
        }
        frame_row += f.row_pitch;
        depth_row += f.row_pitch;
        slot += f.span_row_words;
        r.row_y += 1.0f;
        v += v_step;
    }
}

} // namespace

void draw_sprite_span_first(const SpriteRun& r, uint32_t x0, uint32_t x1)
{
    if (x0 >= x1) return;
    pixels_for<false, 0, 0>(r.mode)(r, x0, x1, SpriteMaps{});
}

void draw_sprite_span(const SpriteRun& r, uint32_t x0, uint32_t x1)
{
    if (x0 >= x1) return;
    pixels_for<true, 0, 0>(r.mode)(r, x0, x1, SpriteMaps{});
}

void draw_sprite_span_map1(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t w) { draw_maps<1>(r, x0, x1, w); }
void draw_sprite_span_map2(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t w) { draw_maps<2>(r, x0, x1, w); }
void draw_sprite_span_map3(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t w) { draw_maps<3>(r, x0, x1, w); }

uint32_t sprite_shade_level(const uint32_t* table, uint16_t depth)
{
    if (!table) return 0;
    uint32_t level = 0;
    while (level < 8 && table[level + 1] > depth) ++level;
    return level;
}

void sbuf_draw_sprite(const SpriteFrame& f, uint16_t code)
{
    if (!f.span_rows || !f.frame || !f.depth || !f.light_tables || !f.colour_light_tables) return;
    const uint32_t kind = code >> 12, n = code & 0xFFFu;
    if (kind == 0x9) {
        if (n < f.sprite_count && n < uint32_t(SPRITE_RECORD_CAPACITY)) draw_point(f, f.sprites[n]);
        return;
    }
    if (kind == 0xB) {
        if (n >= f.framed_count || n >= uint32_t(FRAMED_SPRITE_CAPACITY)) return;
        framed_sprite_record& s = f.framed[n];
        if (s.drawn & 1) return;
        s.drawn = 1;
        const uint32_t frame = s.frame;
        if (!f.explosion || (size_t(frame) + 1) * IMAGE_TEXELS * 2 > f.explosion_bytes) return;
        const uint8_t* mask = run_mask_frame(f.explosion_mask, f.explosion_mask_bytes, frame, EXPLOSION_FRAMES);
        if (!mask) return;
        draw_image(f, s.centre_x, s.centre_y, s.half_width, s.half_height, s.depth,
                   f.explosion + size_t(frame) * IMAGE_TEXELS, mask,
                   f.explosion_mask_bytes - size_t(mask - f.explosion_mask));
        return;
    }
    if (n >= f.sprite_count || n >= uint32_t(SPRITE_RECORD_CAPACITY)) return;
    if (!f.bubble || f.bubble_bytes < IMAGE_TEXELS * 2 || !f.bubble_mask || f.bubble_mask_bytes < 2 * RUN_MASK_ROWS)
        return;
    const sprite_record& s = f.sprites[n];
    draw_image(f, s.centre_x.f, s.centre_y.f, s.half_width, s.half_height, s.depth, f.bubble, f.bubble_mask,
               f.bubble_mask_bytes);
}

} // namespace md::span
