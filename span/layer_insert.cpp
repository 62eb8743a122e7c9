#include "span/layer_insert.h"

#include "span/span_buffer.h"

#include <algorithm>
#include <utility>

namespace md::span {

namespace {

constexpr uint32_t NONE = SBUF_NO_NEXT;

void set_start(uint32_t& e, uint32_t x) { e = (e & ~(0x3FFu << 21)) | (x << 21); }
void set_end(uint32_t& e, uint32_t x) { e = (e & ~(0x3FFu << 11)) | (x << 11); }
void set_next(uint32_t& e, uint32_t idx) { e = (e & ~(0x1FFu << 2)) | (idx << 2); }

// Walks [L, R) over the row's entries. The dry walk only counts the words the run takes; the
// applying walk makes the new entries, splits and layers.
// The walk's start: the first entry that ends after L, and the one before it.
struct WalkStart {
    uint32_t prev = NONE, cur = NONE;
};

// From `first` (the head, or a hinted entry that starts at or before L: no gap can precede it,
// so its own predecessor is never needed).
WalkStart walk_start(const uint32_t* w, uint32_t first, uint32_t L)
{
    WalkStart s{NONE, first};
    while (s.cur != NONE && entry_end(w[s.cur]) <= L) {
        s.prev = s.cur;
        s.cur = entry_next(w[s.cur]);
    }
    return s;
}

template <bool Apply>
uint32_t layer_walk(uint32_t* w, uint16_t* depth, WalkStart from, uint32_t L, uint32_t R, uint32_t layer_word,
                    uint32_t record, bool beam)
{
    uint32_t words = 0;
    uint32_t prev = from.prev, cur = from.cur, pos = L;
    // A new one-layer entry [x0, x1) between prev and cur.
    auto gap = [&](uint32_t x0, uint32_t x1) {
        words += 2;
        if constexpr (Apply) {
            const uint32_t idx = w[2];
            w[idx] = make_entry(x0, x1, cur, KIND_LAYERED);
            w[idx + 1] = layer_word;
            w[2] = idx + 2;
            if (prev == NONE)
                w[0] = idx;
            else
                set_next(w[prev], idx);
            if (cur == NONE)
                w[1] = idx;
            std::fill(depth + x0, depth + x1, uint16_t(0xFFFF));
            prev = idx;
        }
    };
    // A copy of layered entry `at` from x onwards, linked after it; `at` ends at x.
    auto split = [&](uint32_t at, uint32_t x) {
        const uint32_t idx = w[2];
        uint32_t piece = w[at];
        set_start(piece, x);
        w[idx] = piece;
        w[idx + 1] = w[at + 1];
        w[2] = idx + 2;
        set_end(w[at], x);
        set_next(w[at], idx);
        if (w[1] == at)
            w[1] = idx;
        return idx;
    };
    while (pos < R) {
        if (cur == NONE || entry_start(w[cur]) >= R) {
            gap(pos, R);
            break;
        }
        const uint32_t e = w[cur];
        const uint32_t cs = entry_start(e), ce = entry_end(e);
        if (ce <= pos) {
            prev = cur;
            cur = entry_next(e);
            continue;
        }
        if (cs > pos) {
            gap(pos, cs);
            pos = cs;
        }
        const uint32_t b = ce < R ? ce : R;
        if (entry_kind(e) == KIND_LAYERED) {
            words += (pos > cs ? 2 : 0) + (b < ce ? 2 : 0);
            if constexpr (Apply) {
                if (pos > cs)
                    cur = split(cur, pos);
                if (b < ce)
                    split(cur, b);
                sbuf_entry_add_layer(w, cur, record, beam);
            }
        }
        pos = b;
        prev = cur;
        cur = entry_next(w[cur]);
    }
    return words;
}

int16_t key_depth(uint32_t key) { return int16_t(uint16_t(key >> 16)); }

void keys_sort(uint32_t* k, int32_t lo, int32_t hi)
{
    while (lo < hi) {
        const int16_t pivot = key_depth(k[lo + (hi - lo) / 2]);
        int32_t i = lo, j = hi;
        while (i <= j) {
            while (key_depth(k[i]) < pivot)
                ++i;
            while (key_depth(k[j]) > pivot)
                --j;
            if (i <= j) {
                std::swap(k[i], k[j]);
                ++i;
                --j;
            }
        }
        // The smaller side recursively, the larger one in the loop: the depth stays logarithmic.
        if (j - lo < hi - i) {
            keys_sort(k, lo, j);
            lo = i;
        } else {
            keys_sort(k, i, hi);
            hi = j;
        }
    }
}

} // namespace

bool sbuf_insert_layer_span(uint32_t* row, uint16_t* depth_row, uint32_t left, uint32_t right, uint32_t record,
                            bool beam, uint16_t* hint)
{
    if (right <= left || right > SBUF_MAX_X || row[0] == SBUF_HEAD_FULL)
        return true;
    record &= 0x3FF;
    const uint32_t layer_word = record | (beam ? LAYER_BEAM0 : 0u);
    if (row[0] == SBUF_HEAD_EMPTY) {
        row[SBUF_FIRST_ENTRY] = make_entry(left, right, NONE, KIND_LAYERED);
        row[SBUF_FIRST_ENTRY + 1] = layer_word;
        row[0] = row[1] = SBUF_FIRST_ENTRY;
        row[2] = SBUF_FIRST_ENTRY + 2;
        std::fill(depth_row + left, depth_row + right, uint16_t(0xFFFF));
        return true;
    }
    // The row's words are checked before anything changes: a run that does not fit is dropped.
    // Both walks start past the entries that end before the run: the dry walk changes nothing.
    uint32_t first = row[0];
    if (hint && *hint >= SBUF_FIRST_ENTRY && *hint < row[2] && *hint < SBUF_ROW_WORDS &&
        entry_start(row[*hint]) <= left)
        first = *hint;
    const WalkStart from = walk_start(row, first, left);
    if (hint) {
        // The next run of this row may start from the last entry that begins at or before `left`.
        if (from.cur != NONE && entry_start(row[from.cur]) <= left)
            *hint = uint16_t(from.cur);
        else if (from.prev != NONE)
            *hint = uint16_t(from.prev);
    }
    const uint32_t need = layer_walk<false>(row, depth_row, from, left, right, layer_word, record, beam);
    if (row[2] > SBUF_ROW_WORDS || need > SBUF_ROW_WORDS - row[2]) {
        ++sbuf_dropped_spans;
        return false;
    }
    layer_walk<true>(row, depth_row, from, left, right, layer_word, record, beam);
    return true;
}

void layer_keys_sort(uint32_t* keys, uint32_t count)
{
    if (count >= 2)
        keys_sort(keys, 0, int32_t(count) - 1);
}

} // namespace md::span
