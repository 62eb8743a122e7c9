// Triangle entries, edge walkers and scan-out of the secondary views' rasteriser. A triangle's
// rows are merged into the view's span rows (md::span::span_buffer, span_row_stride bytes apart)
// and the visible parts drawn at once: gaps with the walker's first routine, parts over model
// spans with its depth-tested routine, parts over terrain spans not at all.
#include "cockpit/inset/inset.h"
#include "cockpit/cockpit.h"
#include "cockpit/inset/inset_span.h"

#include "span/span_buffer.h"

#include <cstring>

// Per-view state of the rasteriser, set by the views before they draw. inset.h does not declare
// these yet; users declare them where they need them.
uint8_t* window_origin;        // surface address of rendered pixel 0 of rendered row 0
size_t row_pitch;              // bytes from one rendered row to the next (surface and depth rows)
uint32_t row_full_end = 640;   // x end (not shifted) at which a row whose last entry starts at 0 is full
int32_t render_width, render_rows;   // the scan-out's rendered size
// Spans dropped because their row had no room for the merged list (never reset).
uint32_t inset_span_drops;

// Walkers, exposed for tests (the first two: inset.h).
void inset_walk_model_tex128();
void inset_walk_model_viewer();

namespace {

using md::span::entry_end;
using md::span::entry_kind;
using md::span::entry_next;
using md::span::entry_start;
using md::span::make_entry;
using md::span::SBUF_FIRST_ENTRY;
using md::span::SBUF_HEAD_EMPTY;
using md::span::SBUF_HEAD_FULL;
using md::span::SBUF_MAX_X;
using md::span::SBUF_NO_NEXT;

using span_fn = void (*)(int32_t, int32_t, const inset_row_values&);

// The largest row slot (the main view's 1,200 bytes); the inset uses 400, the showroom 300.
constexpr uint32_t MAX_ROW_WORDS = md::span::SBUF_ROW_WORDS;
constexpr uint32_t MAX_ENTRIES = MAX_ROW_WORDS - SBUF_FIRST_ENTRY;
constexpr size_t SPAN_BUFFER_WORDS = sizeof(md::span::span_buffer) / sizeof(uint32_t);
constexpr size_t DEPTH_ENTRIES = sizeof(depth_buffer) / sizeof(uint16_t);

struct segment {
    uint32_t s, e, kind;
};
struct part {
    uint32_t s, e;
    bool depth;   // over a model span: the depth-tested routine; else the gap routine
};

// Words of one row slot, or 0 when the stride cannot hold a header and an entry.
uint32_t row_words()
{
    const uint32_t w = span_row_stride / 4;
    if (span_row_stride % 4 != 0 || w <= SBUF_FIRST_ENTRY)
        return 0;
    return w < MAX_ROW_WORDS ? w : MAX_ROW_WORDS;
}

// Reads the row's list in order, at most `cap` entries and only from words inside the slot.
uint32_t read_row(const uint32_t* row, uint32_t words, segment* out, uint32_t cap)
{
    uint32_t n = 0;
    for (uint32_t i = row[0]; i >= SBUF_FIRST_ENTRY && i < words && n < cap; i = entry_next(row[i])) {
        const uint32_t e = row[i];
        out[n++] = {entry_start(e), entry_end(e), entry_kind(e)};
    }
    return n;
}

void push(segment* out, uint32_t& n, uint32_t s, uint32_t e, uint32_t kind)
{
    if (s >= e)
        return;
    // Neighbours of one kind are joined whatever made them: only coverage and kinds count.
    if (n > 0 && out[n - 1].e == s && out[n - 1].kind == kind) {
        out[n - 1].e = e;
        return;
    }
    out[n++] = {s, e, kind};
}

// Merges [left, right) of kind K into a row that holds entries and draws its visible parts.
// The merged list is rewritten from the first entry word in x order: words of absorbed entries
// are reused rather than left behind. A merge that would need more entries than the slot holds
// is dropped whole (nothing drawn, the row unchanged) and counted.
template <uint32_t K, span_fn Gap, span_fn Depth>
void row_insert(uint32_t* row, uint32_t words, uint32_t left, uint32_t right, const inset_row_values& v)
{
    segment old[MAX_ENTRIES];
    const uint32_t n_old = read_row(row, words, old, words - SBUF_FIRST_ENTRY);
    // Wholly inside one terrain entry: hidden, and the row stays as it is.
    for (uint32_t i = 0; i < n_old; ++i)
        if (old[i].kind == md::span::KIND_TERRAIN && old[i].s <= left && right <= old[i].e)
            return;

    segment out[MAX_ENTRIES + 4];
    part parts[MAX_ENTRIES + 2];
    uint32_t n_out = 0, n_parts = 0;
    uint32_t pos = left;   // the span is handled up to here
    for (uint32_t i = 0; i < n_old; ++i) {
        const segment& g = old[i];
        if (pos < right && g.s > pos) {
            const uint32_t gap_end = g.s < right ? g.s : right;
            parts[n_parts++] = {pos, gap_end, false};
            push(out, n_out, pos, gap_end, K);
            pos = gap_end;
        }
        const uint32_t os = g.s > left ? g.s : left, oe = g.e < right ? g.e : right;
        if (os < oe && g.kind != md::span::KIND_TERRAIN) {
            parts[n_parts++] = {os, oe, true};
            if (K == md::span::KIND_MODEL) {
                push(out, n_out, g.s, g.e, g.kind);
            } else {
                // Terrain over a model span turns the covered stretch solid.
                push(out, n_out, g.s, os, g.kind);
                push(out, n_out, os, oe, md::span::KIND_TERRAIN);
                push(out, n_out, oe, g.e, g.kind);
            }
        } else {
            push(out, n_out, g.s, g.e, g.kind);
        }
        if (os < oe && oe > pos)
            pos = oe;
        if (n_out > MAX_ENTRIES)
            break;
    }
    if (pos < right) {
        parts[n_parts++] = {pos, right, false};
        push(out, n_out, pos, right, K);
    }
    if (n_out > words - SBUF_FIRST_ENTRY) {
        ++inset_span_drops;
        return;
    }

    for (uint32_t i = 0; i < n_parts; ++i) {
        if (parts[i].depth)
            Depth(int32_t(parts[i].s), int32_t(parts[i].e), v);
        else
            Gap(int32_t(parts[i].s), int32_t(parts[i].e), v);
    }
    for (uint32_t i = 0; i < n_out; ++i) {
        const uint32_t next = i + 1 < n_out ? SBUF_FIRST_ENTRY + i + 1 : SBUF_NO_NEXT;
        row[SBUF_FIRST_ENTRY + i] = make_entry(out[i].s, out[i].e, next, out[i].kind);
    }
    row[0] = SBUF_FIRST_ENTRY;
    row[1] = SBUF_FIRST_ENTRY + n_out - 1;
    row[2] = SBUF_FIRST_ENTRY + n_out;
    // Full-row mark: the last entry starts at 0 and ends at row_full_end.
    const segment& last = out[n_out - 1];
    if (last.s == 0 && last.e == row_full_end)
        row[0] = SBUF_HEAD_FULL;
}

// Walks rows [edge_first_row, edge_end_row) of the current triangle. Rows whose slot, surface
// row or depth row would lie outside their buffers end the walk.
template <uint32_t K, span_fn Gap, span_fn Depth>
void edge_walk()
{
    const uint32_t words = row_words();
    if (!window_origin || words == 0 || row_pitch == 0 || row_pitch % 2 != 0)
        return;
    const uint32_t first = edge_first_row;
    const uint32_t end = edge_end_row < uint32_t(EDGE_TABLE_ROWS) ? edge_end_row : uint32_t(EDGE_TABLE_ROWS);
    const span_planes& g = span_gradients;
    inset_row_values v{g.g.iz, g.g.uz, g.g.vz, g.g.lz};
    for (uint32_t r = first; r < end; ++r) {
        if (size_t(r + 1) * words > SPAN_BUFFER_WORDS || size_t(r) * row_pitch / 2 + SBUF_MAX_X > DEPTH_ENTRIES)
            return;
        uint32_t* row = md::span::span_buffer + size_t(r) * words;
        span_row_address = window_origin + size_t(r) * row_pitch;
        span_depth_row = depth_buffer + size_t(r) * row_pitch / 2;
        uint32_t left = span_edge_table[r].left, right = span_edge_table[r].right;
        // Entry fields hold x up to 640.
        if (right > SBUF_MAX_X)
            right = SBUF_MAX_X;
        if (left < right && row[0] != SBUF_HEAD_FULL) {
            if (row[0] == SBUF_HEAD_EMPTY) {
                row[0] = row[1] = SBUF_FIRST_ENTRY;
                row[2] = SBUF_FIRST_ENTRY + 1;
                row[SBUF_FIRST_ENTRY] = make_entry(left, right, SBUF_NO_NEXT, K);
                Gap(int32_t(left), int32_t(right), v);
            } else {
                row_insert<K, Gap, Depth>(row, words, left, right, v);
            }
        }
        v.iz += g.row_iz;
        v.uz += g.row_uz;
        v.vz += g.row_vz;
        v.lz += g.row_lz;
    }
}

// The entry steps shared by the four triangle entries. A triangle whose planes cannot be fitted
// (tri_gradients false: a plane through the eye or values that are not numbers) is skipped.
template <void (*Walk)()>
void tri_entry()
{
    if (poly_clipped_away)
        return;
    poly_row_range();
    if (poly_clipped_away)
        return;
    poly_edge_table();
    if (!tri_gradients())
        return;
    Walk();
}

// Fills rendered pixels [x0, x1) of both surface rows with the background word.
void fill_background(uint8_t* s, size_t lower, uint32_t x0, uint32_t x1, uint32_t colour)
{
    for (uint32_t x = x0; x < x1; ++x) {
        std::memcpy(s + 4 * size_t(x), &colour, 4);
        std::memcpy(s + lower + 4 * size_t(x), &colour, 4);
    }
}

} // namespace

void inset_walk_terrain()
{
    edge_walk<md::span::KIND_TERRAIN, inset_span_first_terrain, inset_span_tex64>();
}
void inset_walk_model_tex64() { edge_walk<md::span::KIND_MODEL, inset_span_first_tex64, inset_span_tex64>(); }
void inset_walk_model_tex128() { edge_walk<md::span::KIND_MODEL, inset_span_first_tex128, inset_span_tex128>(); }
void inset_walk_model_viewer()
{
    edge_walk<md::span::KIND_MODEL, viewer_span_first_tex128, viewer_span_tex128>();
}

void inset_tri_terrain() { tri_entry<inset_walk_terrain>(); }
void inset_tri_tex64() { tri_entry<inset_walk_model_tex64>(); }
void inset_tri_tex128() { tri_entry<inset_walk_model_tex128>(); }
void viewer_tri_tex128() { tri_entry<inset_walk_model_viewer>(); }

// Rendered pixels are 2x2: two surface pixels across (one 32-bit store of the background word)
// and two surface rows, row_half_pitch apart. The surface steps are worked out here from
// row_pitch and row_half_pitch rather than handed over ready-made.
void inset_scanout_sw()
{
    const uint32_t words = row_words();
    if (!window_origin || words == 0 || render_rows <= 0 || render_width <= 0)
        return;
    const uint32_t width = uint32_t(render_width) < SBUF_MAX_X ? uint32_t(render_width) : SBUF_MAX_X;
    const uint32_t colour = inset_background_colour;
    for (uint32_t r = 0; r < uint32_t(render_rows); ++r) {
        if (size_t(r + 1) * words > SPAN_BUFFER_WORDS)
            return;
        const uint32_t* row = md::span::span_buffer + size_t(r) * words;
        uint8_t* s = window_origin + size_t(r) * row_pitch;
        if (row[0] == SBUF_HEAD_FULL)
            continue;
        uint32_t x = 0;
        uint32_t steps = 0;
        if (row[0] != SBUF_HEAD_EMPTY) {
            for (uint32_t i = row[0]; i >= SBUF_FIRST_ENTRY && i < words && steps++ < words; i = entry_next(row[i])) {
                const uint32_t a = entry_start(row[i]), b = entry_end(row[i]);
                if (a > x)
                    fill_background(s, row_half_pitch, x, a < width ? a : width, colour);
                if (b > x)
                    x = b;
            }
        }
        if (x < width)
            fill_background(s, row_half_pitch, x, width, colour);
    }
}

bool inset_window_ok(const uint8_t* window, size_t pitch)
{
    constexpr size_t SIDE = 128;
    if (!window || pitch < SIDE * 2)
        return false;
    if (!cockpit_surface)
        return true;
    const uint8_t* end = cockpit_surface + pitch * 480;
    return window >= cockpit_surface && window + pitch * (SIDE - 1) + SIDE * 2 <= end;
}
