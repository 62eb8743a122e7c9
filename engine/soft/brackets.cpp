// Target brackets: four corner brackets around every marked model instance, written straight
// into the locked frame after the scan-out, kept off the cockpit by its coverage rows.
#include "engine/soft/brackets.h"

#include "detmath/convert.h"
#include "system/bytes.h"

#include <cstring>

using md::span::SBUF_HEAD_EMPTY;
using md::span::SBUF_HEAD_FULL;
using md::span::SBUF_NO_NEXT;
using md::span::entry_end;
using md::span::entry_next;
using md::span::entry_start;

// Marks instances on the finished frame by drawing eight short lines at the corners of a box
// projected from each one's centre and radius. sw_draw_target_brackets gathers the frame state
// into a bracket_frame, and bracket_cover_set indexes the cockpit coverage by row.
// draw_target_brackets then turns the mode into a template argument, so brackets_of and the line
// drawers carry no mode test in their pixel loops. The drawers clip to the view, leave out covered
// columns and write through fill_run, which checks nothing. sw_frame_coverage therefore has to
// describe the current frame before the pass runs.
coverage_file_state sw_frame_coverage;

namespace {

constexpr bool low_res(bracket_mode m) { return m == bracket_mode::m2x2 || m == bracket_mode::m2x1; }

// Writes the colour at columns [x0, x1) of rendered row y (already clipped).
template <bracket_mode M>
inline void fill_run(const bracket_frame& f, int32_t x0, int32_t x1, int32_t y, uint32_t colour)
{
    // The size_t casts here and below need y and x0 to be zero or more; the line drawers ensure
    // this by clipping to view edges that are not negative.
    uint8_t* row = f.base + size_t(y) * f.row_pitch;
    if constexpr (low_res(M)) {
        // One 32-bit pair per rendered pixel; 2x2 repeats it in the screen row below.
        uint8_t* p = row + 4 * size_t(x0);
        for (int32_t x = x0; x < x1; ++x, p += 4) {
            std::memcpy(p, &colour, 4);
            // In 2x2 mode row_pitch spans two screen rows, so half of it reaches the lower one:
            // with a pitch of 2560 the copy lands 1280 bytes further on.
            if constexpr (M == bracket_mode::m2x2)
                std::memcpy(p + f.row_pitch / 2, &colour, 4);
        }
    } else {
        // Full resolution keeps only the low half of the colour, so 0x07C007C0 is written as
        // 0x07C0.
        const uint16_t pixel = uint16_t(colour);
        uint8_t* p = row + 2 * size_t(x0);
        for (int32_t x = x0; x < x1; ++x, p += 2)
            std::memcpy(p, &pixel, 2);
    }
}

// The coverage row of rendered row y: row 2y in full-resolution Light mode (480 coverage rows
// over 240 rendered rows). nullptr when the row lies past the file's rows (nothing covered).
template <bracket_mode M>
inline const uint8_t* cover_row(const bracket_cover& c, int32_t y, uint32_t* words)
{
    const uint32_t r = M == bracket_mode::m1x1_light ? 2 * uint32_t(y) : uint32_t(y);
    // The comparison is unsigned, and a cover with rows 0 fails it for every y. *words is left
    // untouched on this path, so callers start it at 0.
    if (r >= c.rows)
        return nullptr;
    *words = c.words[r];
    return c.row[r];
}

// Entry word i of a coverage row of n words (i < n checked by the caller).
inline uint32_t cover_word(const uint8_t* row, uint32_t i) { return get_le32(row + 4 * size_t(i)); }

// Walks the row's chain of half-open entries, which must be in ascending x. With entries [0, 40)
// and [600, 640), column 39 is covered; column 40 is past the first entry and left of the second,
// so it is free.
bool column_covered(const uint8_t* row, uint32_t n, int32_t x)
{
    // Word 0 is either one of the two marker values or the index of the first entry, so the
    // markers have to be ruled out before it is used as an index.
    const uint32_t head = cover_word(row, 0);
    if (head == SBUF_HEAD_FULL)
        return true;
    if (head == SBUF_HEAD_EMPTY)
        return false;
    // A valid row's chain ends within n steps; the bound keeps any other row finite.
    uint32_t i = head;
    for (uint32_t steps = 0; i != SBUF_NO_NEXT && i < n && steps < n; ++steps) {
        const uint32_t e = cover_word(row, i);
        // Later entries start even further right, so none of them can hold x.
        if (int32_t(entry_start(e)) > x)
            return false;
        if (x < int32_t(entry_end(e)))
            return true;
        i = entry_next(e);
    }
    return false;
}

} // namespace

template <bracket_mode M, bool Masked>
void bracket_hline(const bracket_frame& f, int32_t x0, int32_t x1, int32_t y, uint32_t colour)
{
    if (y < f.top || y >= f.bottom || x1 < f.left || x0 >= f.right)
        return;
    if (x0 < f.left)
        x0 = f.left;
    if (x1 > f.right)
        x1 = f.right;
    // Catches what the first test lets through: a line ending exactly at the left edge, and an
    // empty or reversed range such as an arm of length 0.
    if (x1 <= x0)
        return;
    if constexpr (!Masked) {
        fill_run<M>(f, x0, x1, y, colour);
    } else {
        uint32_t n = 0;
        const uint8_t* row = f.cover ? cover_row<M>(*f.cover, y, &n) : nullptr;
        // A row without coverage is treated like an empty one, so the whole line is drawn.
        const uint32_t head = row ? cover_word(row, 0) : SBUF_HEAD_EMPTY;
        if (head == SBUF_HEAD_FULL)
            return;
        if (head == SBUF_HEAD_EMPTY) {
            fill_run<M>(f, x0, x1, y, colour);
            return;
        }
        // An index outside the row falls back to word 0, which keeps the read inside the record.
        const uint32_t first = cover_word(row, head < n ? head : 0);
        const uint32_t last_index = cover_word(row, 1);
        const uint32_t last = cover_word(row, last_index < n ? last_index : 0);
        // A line wholly left of the first entry or right of the last one meets no cover and needs
        // no walk.
        if (x1 <= int32_t(entry_start(first)) || x0 >= int32_t(entry_end(last))) {
            fill_run<M>(f, x0, x1, y, colour);
            return;
        }
        // The gaps between entries, in x order, each drawn as one run where it meets the line.
        int32_t at = x0;
        uint32_t i = head;
        for (uint32_t steps = 0; i != SBUF_NO_NEXT && i < n && steps < n && at < x1; ++steps) {
            const uint32_t e = cover_word(row, i);
            const int32_t s = int32_t(entry_start(e)), end = int32_t(entry_end(e));
            // An entry may start beyond the line, so the run is cut at x1. `at` then moves past
            // x1, which ends the loop and keeps the final run from drawing again.
            if (s > at)
                fill_run<M>(f, at, s < x1 ? s : x1, y, colour);
            // Only moves forward, so an entry that ends before `at` cannot bring back columns
            // already handled.
            if (end > at)
                at = end;
            i = entry_next(e);
        }
        if (at < x1)
            fill_run<M>(f, at, x1, y, colour);
    }
}

template <bracket_mode M, bool Masked>
void bracket_vline(const bracket_frame& f, int32_t y0, int32_t y1, int32_t x, uint32_t colour)
{
    if (x < f.left || x >= f.right || y1 < f.top || y0 >= f.bottom)
        return;
    if (y0 < f.top)
        y0 = f.top;
    if (y1 > f.bottom)
        y1 = f.bottom;
    // Each row has its own coverage record, so the column is tested and drawn one pixel at a time.
    // An empty or reversed range runs no iterations.
    for (int32_t y = y0; y < y1; ++y) {
        if constexpr (Masked) {
            uint32_t n = 0;
            const uint8_t* row = f.cover ? cover_row<M>(*f.cover, y, &n) : nullptr;
            if (row && column_covered(row, n, x))
                continue;
        }
        fill_run<M>(f, x, x + 1, y, colour);
    }
}

// The header only declares the drawers, so each combination used elsewhere must be instantiated
// here or it will not link. m1x1_light has just the masked form, because its plain lines use the
// m1x1 drawers.
template void bracket_hline<bracket_mode::m1x1, false>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_hline<bracket_mode::m1x1, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_hline<bracket_mode::m1x1_light, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_hline<bracket_mode::m2x2, false>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_hline<bracket_mode::m2x2, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_hline<bracket_mode::m2x1, false>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_hline<bracket_mode::m2x1, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m1x1, false>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m1x1, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m1x1_light, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m2x2, false>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m2x2, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m2x1, false>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
template void bracket_vline<bracket_mode::m2x1, true>(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);

bool bracket_cover_set(bracket_cover& cover, const uint8_t* file, size_t bytes, uint32_t rows)
{
    // Stays 0 until every row is located, so after a failed check cover_row finds no rows at all.
    cover.rows = 0;
    if (!md::span::sbuf_coverage_valid(file, bytes, rows))
        return false;
    // The records follow a table of 4 bytes per row: with 240 rows the first one starts at byte
    // 960. Each is a word count and then that many words, so a count of 3 takes 16 bytes.
    size_t pos = size_t(rows) * 4;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t n = get_le32(file + pos);
        cover.words[r] = n;
        // Points into the file instead of copying it, so the file must stay loaded for as long as
        // the cover is used.
        cover.row[r] = file + pos + 4;
        pos += 4 + size_t(n) * 4;
    }
    cover.rows = rows;
    return true;
}

namespace {

// Line ends are computed in 64 bits (a rounded coordinate may be INT32_MIN) and held within a
// range the drawers' clipping treats alike.
inline int32_t held(int64_t v)
{
    constexpr int64_t LIMIT = int64_t(1) << 30;
    return int32_t(v < -LIMIT ? -LIMIT : v > LIMIT ? LIMIT : v);
}

template <bracket_mode M>
void brackets_of(const bracket_frame& f, const model_instance* list, uint32_t count)
{
    constexpr bool light_rows = M == bracket_mode::m1x1_light;
    // Full-resolution Light mode has the plain 1x1 drawers and its own masked ones.
    constexpr bracket_mode plain = light_rows ? bracket_mode::m1x1 : M;
    // Chosen once for the whole pass; a null cover selects the drawers that never look at
    // coverage.
    const bracket_line_fn hline = f.cover ? bracket_hline<M, true> : bracket_hline<plain, false>;
    const bracket_line_fn vline = f.cover ? bracket_vline<M, true> : bracket_vline<plain, false>;
    for (uint32_t i = 0; i < count; ++i) {
        const model_instance& m = list[i];
        if ((m.flags & INSTANCE_PARTICLE) || (m.flags >> 8) != 3)
            continue;
        // The shade set-up fills 19 colours; other indices are skipped.
        const uint32_t index = (m.flags >> 2) & 0x3F;
        if (index >= BRACKET_SOFT_COLOURS)
            continue;
        // A centre at or before the near plane has no projection: no brackets.
        if (!(m.z > f.near))
            continue;
        const float sx = m.x * f.scale_x / m.z + f.centre_x;
        const float sy = m.y * f.scale_y / m.z + f.centre_y;
        const float r = m.radius * f.scale_x / m.z;
        // Each arm is half the radius, a quarter of the box's width. With sx = 320 and r = 40, L
        // is 280, R is 360 and a is 20, so the arms cover [280, 300) and [340, 360).
        const int64_t L = rne_i32(sx - r), R = rne_i32(sx + r), a = rne_i32(r / 2.0f);
        int64_t T, B, v;
        if constexpr (light_rows) {
            // Rendered rows are half as many here, so the vertical sizes are halved: sy = 120 and
            // r = 40 give T = 100, B = 140 and v = 10.
            T = rne_i32(sy - r / 2.0f), B = rne_i32(sy + r / 2.0f), v = rne_i32(r / 4.0f);
        } else {
            T = rne_i32(sy - r), B = rne_i32(sy + r), v = a;
        }
        if (L >= f.right || R < f.left || T >= f.bottom || B < f.top)
            continue;
        const uint32_t colour = f.colours[index];
        // The sums are formed in 64 bits and only then narrowed by held; adding after narrowing
        // could overflow.
        hline(f, held(L), held(L + a), held(T), colour);
        hline(f, held(R - a), held(R), held(T), colour);
        hline(f, held(L), held(L + a), held(B), colour);
        hline(f, held(R - a), held(R), held(B), colour);
        vline(f, held(T), held(T + v), held(L), colour);
        vline(f, held(B - v), held(B), held(L), colour);
        // Horizontal arms end before R, so the right-hand column is R - 1, which makes the corners
        // meet. The lower vertical arms stop at row B - 1, just above the line in row B.
        vline(f, held(T), held(T + v), held(R - 1), colour);
        vline(f, held(B - v), held(B), held(R - 1), colour);
    }
}

} // namespace

void draw_target_brackets(const bracket_frame& f, const model_instance* list, uint32_t count)
{
    if (!f.base || !f.colours || !list)
        return;
    switch (f.mode) {
    case bracket_mode::m1x1: brackets_of<bracket_mode::m1x1>(f, list, count); break;
    case bracket_mode::m1x1_light: brackets_of<bracket_mode::m1x1_light>(f, list, count); break;
    case bracket_mode::m2x2: brackets_of<bracket_mode::m2x2>(f, list, count); break;
    case bracket_mode::m2x1: brackets_of<bracket_mode::m2x1>(f, list, count); break;
    }
}

void sw_draw_target_brackets()
{
    bracket_frame f;
    f.base = sw_frame.frame_base;
    f.row_pitch = size_t(sw_frame.frame_pitch < 0 ? 0 : sw_frame.frame_pitch);
    f.left = sw_frame.view_left;
    f.top = sw_frame.view_top;
    f.right = sw_frame.view_right;
    f.bottom = sw_frame.view_bottom;
    f.scale_x = proj_scale_x;
    f.scale_y = proj_scale_y;
    f.centre_x = proj_centre_x;
    f.centre_y = proj_centre_y;
    f.near = near_plane;
    f.mode = render_low_res != 0 ? (render_light_mode != 0 ? bracket_mode::m2x1 : bracket_mode::m2x2)
             : render_light_mode != 0 ? bracket_mode::m1x1_light
                                      : bracket_mode::m1x1;
    f.colours = bracket_colours;
    // Static storage keeps the per-row arrays off the stack. They are refilled before each use, so
    // nothing carries over between frames, but two calls must not overlap.
    static bracket_cover cover;
    // With no coverage file, or one that fails the check, f.cover stays null and the brackets are
    // drawn unmasked.
    if (sw_frame_coverage.data &&
        bracket_cover_set(cover, sw_frame_coverage.data, sw_frame_coverage.bytes, sw_frame_coverage.rows))
        f.cover = &cover;
    // Limits the count to the array's capacity, so the pass cannot read past model_instances.
    const uint32_t count = model_instance_count < uint32_t(MODEL_INSTANCE_CAPACITY) ? model_instance_count
                                                                                     : uint32_t(MODEL_INSTANCE_CAPACITY);
    draw_target_brackets(f, model_instances, count);
}
