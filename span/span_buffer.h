// Span buffer: per-row sorted lists of the pieces of each rendered row that
// something already owns, rebuilt every software frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md::span {

constexpr uint32_t SBUF_ROW_SLOTS = 480;
constexpr uint32_t SBUF_ROW_WORDS = 300;            // one 1,200-byte slot
constexpr uint32_t SBUF_FIRST_ENTRY = 3;            // words 0-2: head, last, next_free
constexpr uint32_t SBUF_HEAD_EMPTY = 0xFFFFFFFFu;
constexpr uint32_t SBUF_HEAD_FULL = 0x280;          // row wholly covered
constexpr uint32_t SBUF_NO_NEXT = 511;              // word index of "no next entry"
constexpr uint32_t SBUF_MAX_X = 640;

extern uint32_t span_buffer[SBUF_ROW_SLOTS * SBUF_ROW_WORDS];
static_assert(sizeof(span_buffer) == 576000);

// Spans dropped because their row had no room left (reset by nothing; callers read deltas).
extern uint32_t sbuf_dropped_spans;

enum SpanKind : uint32_t {
    KIND_TERRAIN = 0,   // solid, depth not kept
    KIND_MODEL = 1,     // solid, depth written
    KIND_LAYERED = 2,   // one layer (bit 31 clear) or two (bit 31 set)
    KIND_LAYERED3 = 3,  // three layers; bit 31 = third is a beam layer
};

// span_entry fields.
inline uint32_t entry_start(uint32_t e) { return (e >> 21) & 0x3FF; }
inline uint32_t entry_end(uint32_t e) { return (e >> 11) & 0x3FF; }
inline uint32_t entry_next(uint32_t e) { return (e >> 2) & 0x1FF; }   // word index
inline uint32_t entry_kind(uint32_t e) { return e & 3; }
inline bool entry_flag(uint32_t e) { return (e >> 31) != 0; }
inline uint32_t make_entry(uint32_t start, uint32_t end, uint32_t next, uint32_t kind, bool flag = false)
{
    return (flag ? 0x80000000u : 0u) | (start << 21) | (end << 11) | (next << 2) | kind;
}

// span_layer_word fields.
constexpr uint32_t LAYER_BEAM0 = 1u << 10;
constexpr uint32_t LAYER_BEAM1 = 1u << 21;
inline uint32_t layer_index(uint32_t word, int layer)
{
    return layer == 0 ? (word & 0x3FF) : layer == 1 ? ((word >> 11) & 0x3FF) : (word >> 22);
}

// Adds one more layer record to a layered entry at word `idx` of `row`: a one-layer
// entry gains its second, a two-layer entry its third. A three-layer entry is unchanged
// (returns false).
bool sbuf_entry_add_layer(uint32_t* row, uint32_t idx, uint32_t record, bool beam);

inline uint32_t* sbuf_row(uint32_t slot) { return span_buffer + slot * SBUF_ROW_WORDS; }

// Which span routine draws a part over what lies under it.
enum class SpanRoutine : uint8_t { Gap, Hidden, Depth, Map1, Beam1, Map2, Beam2, Map3, Beam3 };
SpanRoutine span_routine_for(uint32_t entry, uint32_t layer_word);

// Name of the coverage file for this frame, or null when the rows start empty. The menu
// set applies when `menu_visible` equals `menu_chain_shown`; ".crl" (240 rows) when
// `half_rows`, else ".chl" (480 rows).
const char* sbuf_coverage_name(int32_t cockpit_kind, int32_t menu_visible, int32_t menu_chain_shown,
                               bool half_rows);

// The frame rows that Light mode does not render, painted by the reset during a frame clear.
struct SbufFill {
    uint8_t* view_origin = nullptr;   // frame address of the view's top-left pixel
    size_t row_pitch = 0;             // bytes between rendered rows (two screen rows)
    uint32_t view_left = 0;           // span columns, right exclusive
    uint32_t view_right = 0;
    uint16_t background = 0;
};

// Per-frame reset inputs. `coverage` is a whole coverage file (row table, then per row
// u32 n and n words) or null; `coverage_rows` is 240 or 480.
struct SbufResetParams {
    bool low_res = false;                 // 240 rendered rows in slots 0-239
    const uint8_t* coverage = nullptr;
    size_t coverage_bytes = 0;
    uint32_t coverage_rows = 0;
    bool fill = false;                    // Light mode and (menu visible or frame clear)
    SbufFill frame;
};

// Checks a coverage file: the row table gives each row's head word (after its n), every row
// record lies in the file, has 1 <= n <= 300 words, and describes a well-formed row (head -1,
// 640, or a chain of solid, sorted, non-overlapping entries inside its n words ending at
// `last`, next_free in [n, 300]).
bool sbuf_coverage_valid(const uint8_t* file, size_t bytes, uint32_t rows);

// Empties the rows for a frame, or copies the coverage rows into slots 0, 1, 2, ...
// A coverage file that fails validation is not used: the rows are emptied and false
// is returned. With `fill`, then paints the 240 undrawn screen rows (the one below each
// rendered row) with the background wherever their coverage row leaves a gap: at low
// resolution slot r masks the row below rendered row r (two screen pixels per column);
// at full resolution the odd slot 2r+1 masks it. Without coverage they are painted whole.
bool sbuf_reset(const SbufResetParams& p);

// What a part of an inserted span lies over, reported to the inserter's sink.
struct SpanPart {
    SpanRoutine routine;
    uint32_t x0, x1;        // [x0, x1), x1 > x0
    uint32_t entry;         // entry word under a covered part (0 for a gap)
    uint32_t layer_word;    // its layer word when layered, else 0
};
using SpanPartFn = void (*)(void* ctx, const SpanPart& part);

// Merges [left, right) into `row` as an entry of `kind` (KIND_TERRAIN or KIND_MODEL) and
// reports every part of the span, in the order it is to be drawn, to `fn` (may be null).
// Parts over kind-0 entries are reported as Hidden. A span with right <= left, right
// beyond SBUF_MAX_X, or on a fully covered row does nothing. A span that could run the
// row out of words is dropped whole (nothing changed, nothing reported) and counted in
// sbuf_dropped_spans; returns false then.
bool sbuf_insert_span(uint32_t* row, uint32_t left, uint32_t right, uint32_t kind,
                      SpanPartFn fn, void* ctx);

} // namespace md::span
