/*
 * Tracks, for each rendered row, which columns are already owned, as a linked list packed into
 * that row's 300 words, and merges new spans into it. A frame starts with sbuf_reset, which
 * empties the rows or preloads them from a checked coverage file; sbuf_insert_span then adds spans
 * one by one. It checks for room and runs an Inserter, which picks a handler by how the span meets
 * the first entry ending beyond its left edge. Handlers edit the list and report gaps and covered
 * parts as they go. Terrain takes columns over from other kinds, while a model span only fills
 * gaps.
 */
#include "span/span_buffer.h"

#include "system/bytes.h"

#include <cstring>

namespace md::span {

// Starts out zeroed, and a head word of 0 is neither the empty nor the full marker, so sbuf_reset
// must run before the first insertion.
uint32_t span_buffer[SBUF_ROW_SLOTS * SBUF_ROW_WORDS];
uint32_t sbuf_dropped_spans = 0;

namespace {

constexpr uint32_t NONE = SBUF_NO_NEXT;

// The setters OR the value in unmasked, so it must fit its field (10 bits for columns, 9 for an
// index). Bit 31 is left alone, which keeps a layered entry's flag when it is trimmed.
void set_start(uint32_t& e, uint32_t x) { e = (e & ~(0x3FFu << 21)) | (x << 21); }
void set_end(uint32_t& e, uint32_t x) { e = (e & ~(0x3FFu << 11)) | (x << 11); }
void set_next(uint32_t& e, uint32_t idx) { e = (e & ~(0x1FFu << 2)) | (idx << 2); }
void set_kind(uint32_t& e, uint32_t k) { e = (e & ~3u) | k; }

// One insertion into one row. Words are taken at next_free without a limit; the caller
// makes sure the row (or a scratch copy) has room.
struct Inserter {
    uint32_t* w;
    uint32_t K;
    SpanPartFn fn;
    void* ctx;

    uint32_t kind(uint32_t i) const { return entry_kind(w[i]); }
    uint32_t start(uint32_t i) const { return entry_start(w[i]); }
    uint32_t end(uint32_t i) const { return entry_end(w[i]); }
    uint32_t next(uint32_t i) const { return entry_next(w[i]); }

    // Appends one entry at next_free without linking it. Words of entries that drop out of the
    // list are not reclaimed, so a row only grows until it is emptied.
    uint32_t take_solid(uint32_t s, uint32_t e, uint32_t k, uint32_t nxt)
    {
        uint32_t idx = w[2];
        w[idx] = make_entry(s, e, nxt, k);
        w[2] = idx + 1;
        return idx;
    }

    void gap(uint32_t x0, uint32_t x1)
    {
        if (fn && x1 > x0) fn(ctx, SpanPart{SpanRoutine::Gap, x0, x1, 0, 0});
    }
    // `e` is the entry word as it was before this insertion touched it.
    void covered(uint32_t idx, uint32_t e, uint32_t x0, uint32_t x1)
    {
        if (!fn || x1 <= x0) return;
        // A layered entry takes two words, its layer word directly after it. No handler rewrites
        // an existing layer word, so it can be read here even after the entry itself was changed.
        uint32_t lw = entry_kind(e) >= KIND_LAYERED ? w[idx + 1] : 0;
        fn(ctx, SpanPart{span_routine_for(e, lw), x0, x1, e, lw});
    }
    // Links `idx` after `prev`, or makes it the head when prev is NONE.
    void link_after(uint32_t prev, uint32_t idx)
    {
        if (prev == NONE) w[0] = idx;
        else set_next(w[prev], idx);
    }

    void run(uint32_t L, uint32_t R);
    void case_inside(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R);
    void case_into_gap(uint32_t cur, uint32_t L, uint32_t R);
    void case_gap_before(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R);
    void case_gap_into(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R);
    void walk_terrain(uint32_t cur, uint32_t L, uint32_t R);
    void walk_model(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R);
};

void Inserter::run(uint32_t L, uint32_t R)
{
    // In an empty row only the head is meaningful; last and next_free may be left over from an
    // earlier frame and are set here.
    if (w[0] == SBUF_HEAD_EMPTY) {
        w[3] = make_entry(L, R, NONE, K);
        w[0] = w[1] = 3;
        w[2] = 4;
        gap(L, R);
        return;
    }
    uint32_t first = w[0], last = w[1];
    if (R <= start(first)) {
        // A touching entry of the same kind is stretched instead of spending a new word.
        if (R == start(first) && kind(first) == K) set_start(w[first], L);
        else w[0] = take_solid(L, R, K, first);
        gap(L, R);
        return;
    }
    if (L >= end(last)) {
        if (L == end(last) && kind(last) == K) {
            set_end(w[last], R);
        } else {
            uint32_t idx = take_solid(L, R, K, NONE);
            set_next(w[last], idx);
            w[1] = idx;
        }
        gap(L, R);
        return;
    }
    uint32_t prev = NONE, cur = first;
    // Cannot run off the list: the test above left L < end(last), so the last entry stops it at
    // the latest.
    while (end(cur) <= L) {
        prev = cur;
        cur = next(cur);
    }
    uint32_t cs = start(cur), ce = end(cur), nx = next(cur);
    // The order of these tests matters, as later ones rely on earlier ones having failed. R <
    // start(nx) is strict so that a span just touching the next entry goes to a walk, which can
    // join the two. Both walks can therefore count on R > end(cur).
    if (cs <= L && R <= ce) case_inside(prev, cur, L, R);
    else if (cs <= L && ce < R && (nx == NONE || R < start(nx))) case_into_gap(cur, L, R);
    else if (L < cs && R <= cs) case_gap_before(prev, cur, L, R);
    else if (L < cs && R <= ce) case_gap_into(prev, cur, L, R);
    else if (K == KIND_TERRAIN) walk_terrain(cur, L, R);
    else walk_model(prev, cur, L, R);
}

// The span lies within one entry, so there is no gap to fill. Only terrain over another kind
// changes the list; otherwise the part is just reported.
void Inserter::case_inside(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R)
{
    uint32_t old = w[cur];
    covered(cur, old, L, R);
    if (K != KIND_TERRAIN || entry_kind(old) == KIND_TERRAIN) return;
    uint32_t cs = entry_start(old), ce = entry_end(old), nx = entry_next(old);
    bool was_last = w[1] == cur;
    if (L == cs && R == ce) {
        set_kind(w[cur], KIND_TERRAIN);
    } else if (L == cs) {
        // The new entry goes in front of `cur`, so its predecessor, or the head, must point to it.
        uint32_t idx = take_solid(L, R, KIND_TERRAIN, cur);
        link_after(prev, idx);
        set_start(w[cur], R);
    } else if (R == ce) {
        uint32_t idx = take_solid(L, R, KIND_TERRAIN, nx);
        set_end(w[cur], L);
        set_next(w[cur], idx);
        if (was_last) w[1] = idx;
    } else {
        // Terrain in the middle splits the entry in three: 120-150 into a model entry 100-200
        // leaves 100-120, 120-150 and 150-200. The right piece copies the old word, flag included,
        // and a layered one needs its own layer word, which makes this the three-word worst case.
        uint32_t mid = take_solid(L, R, KIND_TERRAIN, 0);
        uint32_t right = w[2];
        uint32_t piece = old;
        set_start(piece, R);
        set_next(piece, nx);
        w[right] = piece;
        w[2] = right + 1;
        if (entry_kind(old) >= KIND_LAYERED) {
            w[right + 1] = w[cur + 1];
            w[2] = right + 2;
        }
        set_next(w[mid], right);
        set_end(w[cur], L);
        set_next(w[cur], mid);
        if (was_last) w[1] = right;
    }
}

// The span starts in `cur` and ends in the gap after it, short of the next entry. The gap is
// reported before the covered part, although it lies to the right.
void Inserter::case_into_gap(uint32_t cur, uint32_t L, uint32_t R)
{
    uint32_t old = w[cur];
    uint32_t cs = entry_start(old), ce = entry_end(old);
    gap(ce, R);
    covered(cur, old, L, ce);
    bool was_last = w[1] == cur;
    if (entry_kind(old) == K) {
        set_end(w[cur], R);
    } else if (K == KIND_TERRAIN) {
        // Starting exactly at `cur` leaves nothing of the old entry, so its word is reused;
        // otherwise it is cut at L and terrain follows it.
        if (L == cs) {
            set_end(w[cur], R);
            set_kind(w[cur], KIND_TERRAIN);
        } else {
            uint32_t idx = take_solid(L, R, KIND_TERRAIN, entry_next(old));
            set_end(w[cur], L);
            set_next(w[cur], idx);
            if (was_last) w[1] = idx;
        }
    } else {
        // The existing entry keeps its columns, so the model span gets only the part from ce
        // onwards.
        uint32_t idx = take_solid(ce, R, KIND_MODEL, entry_next(old));
        set_next(w[cur], idx);
        if (was_last) w[1] = idx;
    }
}

// The span lies wholly in the gap before `cur` and may touch a neighbour on either side. Where
// both are of its kind all three become one: 20-30 between 10-20 and 30-40 leaves 10-40 in `prev`,
// and `cur` drops out of the list.
void Inserter::case_gap_before(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R)
{
    gap(L, R);
    uint32_t cs = start(cur);
    bool prev_joins = prev != NONE && kind(prev) == K && end(prev) == L;
    if (R == cs && kind(cur) == K) {
        if (prev_joins) {
            set_end(w[prev], end(cur));
            set_next(w[prev], next(cur));
            if (w[1] == cur) w[1] = prev;
        } else {
            set_start(w[cur], L);
        }
    } else if (prev_joins) {
        set_end(w[prev], R);
    } else {
        link_after(prev, take_solid(L, R, K, cur));
    }
}

// The span starts in the gap before `cur` and ends inside it. It is not joined to `prev` even when
// they touch, so neighbours of one kind can stay separate entries.
void Inserter::case_gap_into(uint32_t prev, uint32_t cur, uint32_t L, uint32_t R)
{
    uint32_t old = w[cur];
    uint32_t cs = entry_start(old), ce = entry_end(old);
    gap(L, cs);
    covered(cur, old, cs, R);
    if (entry_kind(old) == K) {
        set_start(w[cur], L);
    } else if (K == KIND_TERRAIN) {
        if (R == ce) {
            set_start(w[cur], L);
            set_kind(w[cur], KIND_TERRAIN);
        } else {
            set_start(w[cur], R);
            link_after(prev, take_solid(L, R, KIND_TERRAIN, cur));
        }
    } else {
        link_after(prev, take_solid(L, cs, KIND_MODEL, cur));
    }
}

// Gathers everything under the span into one terrain entry, `acc`, using at most one new word.
// With model entries 10-20 and 30-40, terrain 15-35 leaves model 10-15, terrain 15-35 and model
// 35-40.
void Inserter::walk_terrain(uint32_t cur, uint32_t L, uint32_t R)
{
    uint32_t old = w[cur];
    uint32_t cs = entry_start(old), ce = entry_end(old);
    uint32_t acc;
    if (L < cs) {
        gap(L, cs);
        set_start(w[cur], L);
        covered(cur, old, cs, ce);
        set_kind(w[cur], KIND_TERRAIN);
        acc = cur;
    } else if (entry_kind(old) == KIND_TERRAIN) {
        covered(cur, old, L, ce);
        acc = cur;
    } else {
        covered(cur, old, L, ce);
        if (L == cs) {
            acc = cur;
        } else {
            acc = take_solid(L, ce, KIND_TERRAIN, entry_next(old));
            set_end(w[cur], L);
            set_next(w[cur], acc);
            if (w[1] == cur) w[1] = acc;
        }
    }
    // `pos` is the column up to which parts have been reported.
    uint32_t pos = ce;
    uint32_t e = entry_next(old);
    // Lets `acc` take over the end and link of an entry reaching R or beyond, which removes that
    // entry and all those skipped on the way.
    auto absorb = [&](uint32_t idx) {
        set_end(w[acc], end(idx));
        set_next(w[acc], next(idx));
        set_kind(w[acc], KIND_TERRAIN);
        if (w[1] == idx) w[1] = acc;
    };
    // start(e) <= R admits an entry that begins exactly at R, so touching terrain is joined. pos
    // != R stops once an entry has ended at R, because absorb has then already set the final link.
    while (e != NONE && start(e) <= R && pos != R) {
        uint32_t ew = w[e];
        uint32_t es = entry_start(ew), ee = entry_end(ew);
        if (pos < es) gap(pos, es);
        if (entry_kind(ew) == KIND_TERRAIN) {
            covered(e, ew, es, ee < R ? ee : R);
            if (ee >= R) absorb(e);
        } else if (ee > R) {
            // Only the columns up to R are lost; the rest stays as its own entry, with its layer
            // word still behind it.
            covered(e, ew, es, R);
            set_start(w[e], R);
            set_end(w[acc], R);
            set_next(w[acc], e);
            set_kind(w[acc], KIND_TERRAIN);
        } else {
            covered(e, ew, es, ee);
            if (ee == R) absorb(e);
        }
        pos = ee;
        e = entry_next(ew);
    }
    // The span ends in a gap. Linking to `e` drops the entries passed over, and if none follows,
    // `acc` is the new last entry.
    if (pos < R) {
        gap(pos, R);
        set_end(w[acc], R);
        set_next(w[acc], e);
        if (e == NONE) w[1] = acc;
    }
    set_kind(w[acc], KIND_TERRAIN);
}

// Fills the gaps under the span and leaves other kinds in place, joining model entries where it
// can. With layered 10-20 and model 30-40, a model span 15-50 leaves layered 10-20 and model 20-50
// without a new word.
void Inserter::walk_model(uint32_t before, uint32_t cur, uint32_t L, uint32_t R)
{
    uint32_t old = w[cur];
    uint32_t cs = entry_start(old), ce = entry_end(old);
    if (L < cs) {
        gap(L, cs);
        if (entry_kind(old) == KIND_MODEL) set_start(w[cur], L);
        else link_after(before, take_solid(L, cs, KIND_MODEL, cur));
    }
    covered(cur, old, L > cs ? L : cs, ce);
    // `acc` is the model entry being grown and is used only while `prev` is a model entry. Its end
    // may lag behind `pos` until a later step or the tail sets it.
    uint32_t prev = cur, acc = cur, pos = ce;
    uint32_t e = entry_next(old);
    while (e != NONE && start(e) <= R && pos != R) {
        uint32_t ew = w[e];
        uint32_t es = entry_start(ew), ee = entry_end(ew);
        if (pos < es) gap(pos, es);
        if (entry_kind(ew) != KIND_MODEL) {
            if (kind(prev) == KIND_MODEL) {
                set_end(w[acc], es);
                set_next(w[acc], e);
            } else if (pos < es) {
                set_next(w[prev], take_solid(pos, es, KIND_MODEL, e));
            }
        } else if (kind(prev) == KIND_MODEL) {
            // A model entry ending before R needs no edit yet: whatever ends the run later sets
            // acc's end and link past it.
            if (R <= ee) {
                set_end(w[acc], ee);
                set_next(w[acc], entry_next(ew));
                if (w[1] == e) w[1] = acc;
            }
        } else {
            // Grows this entry leftwards over the gap instead of adding one. covered() below still
            // reports the old range because `ew` was read first.
            set_start(w[e], pos);
            acc = e;
        }
        covered(e, ew, es, ee < R ? ee : R);
        prev = e;
        pos = ee;
        e = entry_next(ew);
    }
    if (pos < R) {
        gap(pos, R);
        if (kind(prev) == KIND_MODEL) {
            set_end(w[acc], R);
            set_next(w[acc], e);
            if (e == NONE) w[1] = acc;
        } else {
            uint32_t idx = take_solid(pos, R, KIND_MODEL, e);
            set_next(w[prev], idx);
            if (e == NONE) w[1] = idx;
        }
    }
}

uint32_t row_entry_count(const uint32_t* w)
{
    uint32_t n = 0;
    // The count limit ends the loop even if the links form a circle.
    for (uint32_t i = w[0]; i != NONE && n < SBUF_ROW_WORDS; i = entry_next(w[i])) ++n;
    return n;
}

} // namespace

SpanRoutine span_routine_for(uint32_t entry, uint32_t layer_word)
{
    switch (entry_kind(entry)) {
    case KIND_TERRAIN: return SpanRoutine::Hidden;
    case KIND_MODEL: return SpanRoutine::Depth;
    case KIND_LAYERED:
        // Bit 31 depends on the kind: with KIND_LAYERED it says that a second layer exists, with
        // KIND_LAYERED3 that the third is a beam.
        if (!entry_flag(entry)) return (layer_word & LAYER_BEAM0) ? SpanRoutine::Beam1 : SpanRoutine::Map1;
        return (layer_word & (LAYER_BEAM0 | LAYER_BEAM1)) ? SpanRoutine::Beam2 : SpanRoutine::Map2;
    default:
        return (entry_flag(entry) || (layer_word & (LAYER_BEAM0 | LAYER_BEAM1))) ? SpanRoutine::Beam3
                                                                                : SpanRoutine::Map3;
    }
}

// Needs no new word, since the layer word holds three 10-bit records and two beam bits. That fills
// all 32 bits, so the third layer's beam bit goes into the entry. Fields are ORed in, so unused
// ones must be zero beforehand.
bool sbuf_entry_add_layer(uint32_t* row, uint32_t idx, uint32_t record, bool beam)
{
    uint32_t& e = row[idx];
    uint32_t& lw = row[idx + 1];
    record &= 0x3FF;
    if (entry_kind(e) == KIND_LAYERED && !entry_flag(e)) {
        e |= 0x80000000u;
        lw |= (record << 11) | (beam ? LAYER_BEAM1 : 0);
        return true;
    }
    if (entry_kind(e) == KIND_LAYERED) {
        set_kind(e, KIND_LAYERED3);
        lw |= record << 22;
        if (beam) e |= 0x80000000u;
        else e &= 0x7FFFFFFFu;
        return true;
    }
    return false;
}

bool sbuf_insert_span(uint32_t* row, uint32_t left, uint32_t right, uint32_t kind,
                      SpanPartFn fn, void* ctx)
{
    // Ignored spans also return true; false is kept for dropped ones.
    if (right <= left || right > SBUF_MAX_X || row[0] == SBUF_HEAD_FULL) return true;
    uint32_t next_free = row[2];
    if (row[0] != SBUF_HEAD_EMPTY) {
        // Terrain takes at most 3 words; a model span at most one per gap it fills.
        uint32_t room = next_free <= SBUF_ROW_WORDS ? SBUF_ROW_WORDS - next_free : 0;
        // An upper bound that is cheap to get. Falling short of it does not yet mean the span
        // won't fit, so the exact answer comes from the dry run.
        uint32_t need = kind == KIND_TERRAIN ? 3 : row_entry_count(row) + 2;
        if (room < need) {
            // Close to full: try the insertion on a scratch copy first.
            uint32_t scratch[SBUF_ROW_WORDS * 4];
            // The scratch array is larger than a row so that the dry run can write past word 300,
            // and its null callback keeps it from reporting anything.
            std::memcpy(scratch, row, SBUF_ROW_WORDS * sizeof(uint32_t));
            Inserter dry{scratch, kind, nullptr, nullptr};
            dry.run(left, right);
            if (scratch[2] > SBUF_ROW_WORDS) {
                ++sbuf_dropped_spans;
                return false;
            }
        }
    }
    Inserter ins{row, kind, fn, ctx};
    ins.run(left, right);
    return true;
}

// Walks the file once with `pos`, which never passes `bytes`, so the subtractions cannot wrap. For
// 240 rows the table takes 960 bytes, the first count sits at 960 and the first table entry must
// be 964.
bool sbuf_coverage_valid(const uint8_t* file, size_t bytes, uint32_t rows)
{
    if (!file || rows == 0 || rows > SBUF_ROW_SLOTS) return false;
    size_t pos = size_t(rows) * 4;
    if (bytes < pos) return false;
    uint32_t w[SBUF_ROW_WORDS];
    for (uint32_t r = 0; r < rows; ++r) {
        if (bytes - pos < 4) return false;
        uint32_t n = get_le32(file + pos);
        pos += 4;
        // The row table names this row's head word; the bracket drawers may find rows by it.
        if (get_le32(file + 4 * size_t(r)) != pos) return false;
        if (n < 1 || n > SBUF_ROW_WORDS || (bytes - pos) / 4 < n) return false;
        for (uint32_t i = 0; i < n; ++i) w[i] = get_le32(file + pos + 4 * i);
        pos += size_t(n) * 4;
        // For a marker head the remaining words are not examined, so a count of 1 is enough.
        if (w[0] == SBUF_HEAD_EMPTY || w[0] == SBUF_HEAD_FULL) continue;
        if (n < 4 || w[2] < n || w[2] > SBUF_ROW_WORDS || w[1] < SBUF_FIRST_ENTRY || w[1] >= n)
            return false;
        uint32_t i = w[0], prev_end = 0, steps = 0, at = NONE;
        while (i != NONE) {
            // The step limit rejects circular links.
            if (i < SBUF_FIRST_ENTRY || i >= n || ++steps > n) return false;
            uint32_t e = w[i];
            uint32_t s = entry_start(e), x = entry_end(e);
            // Layered kinds are refused. Entries may touch, as s == prev_end passes, but not
            // overlap.
            if (entry_kind(e) > KIND_MODEL || s >= x || x > SBUF_MAX_X || s < prev_end) return false;
            prev_end = x;
            at = i;
            i = entry_next(e);
        }
        // Also rejects a chain without entries, where `at` is still NONE.
        if (at != w[1]) return false;
    }
    return true;
}

// The tables are not in numeric order: cockpit kind 1 selects Coc2 and kind 2 selects Coc1. Any
// kind outside 1-3 counts as no cockpit, which gives MenuChain in the menu set and null otherwise.
const char* sbuf_coverage_name(int32_t cockpit_kind, int32_t menu_visible, int32_t menu_chain_shown,
                               bool half_rows)
{
    static const char* const plain[2][3] = {{"Coc2.chl", "Coc1.chl", "Coc3.chl"},
                                            {"Coc2.crl", "Coc1.crl", "Coc3.crl"}};
    static const char* const menu[2][4] = {{"MenuChain.chl", "MenuCoc2.chl", "MenuCoc1.chl", "MenuCoc3.chl"},
                                           {"MenuChain.crl", "MenuCoc2.crl", "MenuCoc1.crl", "MenuCoc3.crl"}};
    bool cockpit = cockpit_kind >= 1 && cockpit_kind <= 3;
    int h = half_rows ? 1 : 0;
    if (menu_visible == menu_chain_shown) return menu[h][cockpit ? cockpit_kind : 0];
    return cockpit ? plain[h][cockpit_kind - 1] : nullptr;
}

namespace {

void paint_columns(uint8_t* row, bool low_res, uint32_t x0, uint32_t x1, uint16_t colour)
{
    if (low_res) {
        // At low resolution a column is two 16-bit pixels wide, so both are written at once.
        uint32_t pair = uint32_t(colour) | uint32_t(colour) << 16;
        for (uint32_t x = x0; x < x1; ++x) std::memcpy(row + 4 * size_t(x), &pair, 4);
    } else {
        for (uint32_t x = x0; x < x1; ++x) std::memcpy(row + 2 * size_t(x), &colour, 2);
    }
}

// Paints the gaps of `slot` (or the whole row when slot is null) within the view.
void paint_row(uint8_t* row, const uint32_t* slot, bool low_res, const SbufFill& f)
{
    uint32_t right = f.view_right < (low_res ? 320u : SBUF_MAX_X) ? f.view_right : (low_res ? 320u : SBUF_MAX_X);
    uint32_t left = f.view_left;
    if (left >= right) return;
    if (!slot || slot[0] == SBUF_HEAD_EMPTY) {
        paint_columns(row, low_res, left, right, f.background);
        return;
    }
    if (slot[0] == SBUF_HEAD_FULL) return;
    // `x` is the first column not yet dealt with. Entries left of the view just move it on, and
    // once it reaches `right` the remaining calls paint nothing.
    uint32_t x = left;
    uint32_t steps = 0;
    // The end marker 511 is above the row size, so the index test also ends the list.
    for (uint32_t i = slot[0]; i < SBUF_ROW_WORDS && steps++ < SBUF_ROW_WORDS; i = entry_next(slot[i])) {
        uint32_t s = entry_start(slot[i]), e = entry_end(slot[i]);
        if (s > x) paint_columns(row, low_res, x, s < right ? s : right, f.background);
        if (e > x) x = e;
    }
    if (x < right) paint_columns(row, low_res, x, right, f.background);
}

} // namespace

bool sbuf_reset(const SbufResetParams& p)
{
    uint32_t slots = p.low_res ? 240 : SBUF_ROW_SLOTS;
    bool ok = true;
    bool covered = false;
    if (p.coverage) {
        if (sbuf_coverage_valid(p.coverage, p.coverage_bytes, p.coverage_rows)) {
            size_t pos = size_t(p.coverage_rows) * 4;
            for (uint32_t r = 0; r < p.coverage_rows; ++r) {
                uint32_t n = get_le32(p.coverage + pos);
                pos += 4;
                uint32_t* row = sbuf_row(r);
                // Only the row's n words are copied; those from next_free on are written by
                // insertions before being read.
                for (uint32_t i = 0; i < n; ++i) row[i] = get_le32(p.coverage + pos + 4 * i);
                pos += size_t(n) * 4;
            }
            for (uint32_t r = p.coverage_rows; r < slots; ++r) sbuf_row(r)[0] = SBUF_HEAD_EMPTY;
            covered = true;
        } else {
            ok = false;
        }
    }
    // Writing the head is enough to empty a row. This also runs after a coverage file was refused.
    if (!covered)
        for (uint32_t r = 0; r < slots; ++r) sbuf_row(r)[0] = SBUF_HEAD_EMPTY;
    if (p.fill && p.frame.view_origin) {
        const SbufFill& f = p.frame;
        // Half a pitch is one screen row, so painting starts on the row below the first rendered
        // one. It has to happen before spans are inserted, while the slots hold nothing but
        // coverage.
        uint8_t* row = f.view_origin + f.row_pitch / 2;
        bool half = covered && p.coverage_rows == 240;
        for (uint32_t r = 0; r < 240; ++r, row += f.row_pitch) {
            // With 480 coverage rows, r = 10 uses slot 21, the odd row below rendered row 20; with
            // 240 it uses slot 10.
            const uint32_t* slot = covered ? sbuf_row(half ? r : 2 * r + 1) : nullptr;
            paint_row(row, slot, p.low_res, f);
        }
    }
    return ok;
}

} // namespace md::span
