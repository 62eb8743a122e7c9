/*
 * Checks how sbuf_insert_span adds a terrain or model span to one screen row: the entries the row
 * holds afterwards, the parts handed to the callback with their routines, and the row words used
 * up. Each check builds a row with build_row, inserts with a Recorder as the callback, then reads
 * the row back through row_pieces. A hand-written table fixes the individual splitting and merging
 * rules, two further tests cover rows that are already covered or out of words, and a randomised
 * test compares long insert sequences with a plain per-column model.
 */
#include <gtest/gtest.h>

#include <random>

#include "span_test_util.h"

namespace spantest {
namespace {

using P = std::vector<Piece>;
constexpr uint32_t T = KIND_TERRAIN, M = KIND_MODEL;

// The fields of a reported part that the case table compares. The defaulted equality lets whole
// vectors be compared, so the order of the parts matters as well as their contents.
struct Drawn {
    SpanRoutine routine;
    uint32_t x0, x1;
    bool operator==(const Drawn&) const = default;
};

std::vector<Drawn> drawn(const Recorder& r)
{
    std::vector<Drawn> out;
    for (const SpanPart& p : r.parts) out.push_back({p.routine, p.x0, p.x1});
    return out;
}

// One insertion into a prepared row. words_taken is the growth of the next-free index in w[2], not
// the change in live entries: terrain over several entries leaves fewer entries than before and
// still takes one word.
struct Insert {
    const char* what;
    P before;
    uint32_t kind, left, right;
    P after;
    // In the order of the callbacks, which need not run left to right: terrain from 5 to 20 over a
    // model ending at 10 reports the gap 10-20 before the depth-tested 5-10.
    std::vector<Drawn> parts;
    uint32_t words_taken;
};

constexpr SpanRoutine G = SpanRoutine::Gap, H = SpanRoutine::Hidden, D = SpanRoutine::Depth;

TEST(SpanInsert, Cases)
{
    const uint32_t LW1 = 9;                                     // one light-map layer
    const Piece map1{100, 200, KIND_LAYERED, false, LW1};
    // Terrain replaces what it covers, while a model only fills gaps and leaves existing entries
    // as they are. A layered entry occupies two words, itself and its layer word, so terrain
    // 120-130 inside map1 takes three: one for the terrain and two for the remainder 130-200. The
    // same cut inside a model entry takes two. Spans merge with a touching entry of their own
    // kind, which costs no word.
    const Insert cases[] = {
        {"empty span", {{10, 20, M, false, 0}}, T, 30, 30, {{10, 20, M, false, 0}}, {}, 0},
        {"first span of a row", {}, M, 10, 20, {{10, 20, M, false, 0}}, {{G, 10, 20}}, 1},
        {"terrain before a kind-0 start extends it", {{20, 30, T, false, 0}}, T, 5, 20,
         {{5, 30, T, false, 0}}, {{G, 5, 20}}, 0},
        {"model before a kind-0 start gets its own entry", {{20, 30, T, false, 0}}, M, 5, 20,
         {{5, 20, M, false, 0}, {20, 30, T, false, 0}}, {{G, 5, 20}}, 1},
        {"model after the last kind-1 end extends it", {{20, 30, M, false, 0}}, M, 30, 50,
         {{20, 50, M, false, 0}}, {{G, 30, 50}}, 0},
        {"model fills the gap between two kind-1 entries", {{0, 10, M, false, 0}, {20, 30, M, false, 0}}, M, 10, 20,
         {{0, 30, M, false, 0}}, {{G, 10, 20}}, 0},
        {"model inside kind 0 draws nothing visible", {{0, 100, T, false, 0}}, M, 10, 20,
         {{0, 100, T, false, 0}}, {{H, 10, 20}}, 0},
        {"model inside kind 1 is depth-tested", {{0, 100, M, false, 0}}, M, 10, 20,
         {{0, 100, M, false, 0}}, {{D, 10, 20}}, 0},
        {"terrain strictly inside kind 1", {{0, 100, M, false, 0}}, T, 10, 20,
         {{0, 10, M, false, 0}, {10, 20, T, false, 0}, {20, 100, M, false, 0}}, {{D, 10, 20}}, 2},
        {"terrain strictly inside a light-map entry", {map1}, T, 120, 130,
         {{100, 120, KIND_LAYERED, false, LW1}, {120, 130, T, false, 0}, {130, 200, KIND_LAYERED, false, LW1}},
         {{SpanRoutine::Map1, 120, 130}}, 3},
        {"terrain exactly over a layered entry", {map1}, T, 100, 200, {{100, 200, T, false, 0}},
         {{SpanRoutine::Map1, 100, 200}}, 0},
        {"terrain over several entries and gaps",
         {{10, 20, M, false, 0}, map1, {300, 310, T, false, 0}, {400, 500, M, false, 0}}, T, 15, 450,
         {{10, 15, M, false, 0}, {15, 450, T, false, 0}, {450, 500, M, false, 0}},
         {{D, 15, 20}, {G, 20, 100}, {SpanRoutine::Map1, 100, 200}, {G, 200, 300}, {H, 300, 310}, {G, 310, 400}, {D, 400, 450}}, 1},
        {"model from kind 1 through a layered entry and beyond",
         {{50, 100, M, false, 0}, {100, 200, KIND_LAYERED3, false, LAYER_BEAM1}}, M, 60, 250,
         {{50, 100, M, false, 0}, {100, 200, KIND_LAYERED3, false, LAYER_BEAM1}, {200, 250, M, false, 0}},
         {{D, 60, 100}, {SpanRoutine::Beam3, 100, 200}, {G, 200, 250}}, 1},
        {"model starting in a gap, ending inside kind 0",
         {{0, 10, M, false, 0}, {50, 100, T, false, 0}}, M, 20, 60,
         {{0, 10, M, false, 0}, {20, 50, M, false, 0}, {50, 100, T, false, 0}}, {{G, 20, 50}, {H, 50, 60}}, 1},
        {"terrain from inside kind 1 into the gap",
         {{0, 10, M, false, 0}, {40, 60, T, false, 0}}, T, 5, 20,
         {{0, 5, M, false, 0}, {5, 20, T, false, 0}, {40, 60, T, false, 0}}, {{G, 10, 20}, {D, 5, 10}}, 1},
    };
    for (const Insert& c : cases) {
        Row r;
        build_row(r.w, c.before);
        // For an empty row the count starts from 3 rather than from w[2], so the first span of a
        // row, which takes one word, must leave w[2] at 4.
        uint32_t free_before = c.before.empty() ? 3 : r.w[2];
        Recorder rec;
        EXPECT_TRUE(sbuf_insert_span(r.w, c.left, c.right, c.kind, Recorder::fn, &rec)) << c.what;
        EXPECT_EQ(row_pieces(r.w), c.after) << c.what;
        EXPECT_EQ(drawn(rec), c.parts) << c.what;
        if (!c.after.empty()) {
            EXPECT_EQ(r.w[2] - free_before, c.words_taken) << c.what;
        }
    }
}

// A row whose head is SBUF_HEAD_FULL accepts the span and reports nothing to draw. The result is
// still true, because false is kept for spans dropped for lack of words.
TEST(SpanInsert, FullyCoveredRowIsLeftAlone)
{
    Row r;
    r.w[0] = SBUF_HEAD_FULL;
    Recorder rec;
    EXPECT_TRUE(sbuf_insert_span(r.w, 0, 640, T, Recorder::fn, &rec));
    EXPECT_TRUE(rec.parts.empty());
    EXPECT_EQ(r.w[0], SBUF_HEAD_FULL);
}

TEST(SpanInsert, FullRowDropsAndCountsTheSpan)
{
    Row r;
    std::vector<Piece> pieces;
    // Layered entries of three columns with one-column gaps, 0-3, 4-7 and so on up to 588-591.
    // Being layered, they cannot merge with a model span, so each gap that such a span fills needs
    // a word of its own.
    for (uint32_t i = 0; i < 148; ++i) pieces.push_back({4 * i, 4 * i + 3, KIND_LAYERED, false, i});
    build_row(r.w, pieces);               // 296 words: next_free 299, one word left
    ASSERT_EQ(r.w[2], 299u);
    uint32_t before[SBUF_ROW_WORDS];
    std::memcpy(before, r.w, sizeof before);
    // The counter is global and may already be non-zero from earlier inserts, so only its increase
    // is checked.
    uint32_t dropped = sbuf_dropped_spans;
    Recorder rec;
    // Strictly inside a layered entry: needs three words.
    EXPECT_FALSE(sbuf_insert_span(r.w, 4 * 7 + 1, 4 * 7 + 2, T, Recorder::fn, &rec));
    EXPECT_EQ(sbuf_dropped_spans, dropped + 1);
    EXPECT_TRUE(rec.parts.empty());
    // A dropped span must leave the row exactly as it was and report no parts, even though one of
    // the three words it needed was free. Space therefore has to be settled before anything is
    // written or drawn.
    EXPECT_EQ(std::memcmp(before, r.w, sizeof before), 0);
    // A model span over the whole row needs a word for every gap.
    EXPECT_FALSE(sbuf_insert_span(r.w, 0, 640, M, Recorder::fn, &rec));
    EXPECT_EQ(sbuf_dropped_spans, dropped + 2);
    // One that takes a single word still fits; then the row is full.
    EXPECT_TRUE(sbuf_insert_span(r.w, 595, 597, M, Recorder::fn, &rec));
    EXPECT_EQ(r.w[2], 300u);
    EXPECT_TRUE(sbuf_insert_span(r.w, 597, 598, M, Recorder::fn, &rec));   // merges, no word
    EXPECT_FALSE(sbuf_insert_span(r.w, 600, 610, M, Recorder::fn, &rec));
    EXPECT_EQ(r.w[2], 300u);
}

// Per-column model of one row: the kind covering each column (-1 none) and its layer word.
struct ColumnModel {
    int kind[SBUF_MAX_X];
    bool flag[SBUF_MAX_X];
    uint32_t lw[SBUF_MAX_X];
};

// The routine expected for a column as it stood before the insertion. The entry passed to
// span_routine_for is a throwaway with fixed positions; only the kind, flag and layer word vary.
SpanRoutine model_routine(const ColumnModel& m, uint32_t x)
{
    if (m.kind[x] < 0) return SpanRoutine::Gap;
    return span_routine_for(make_entry(0, 1, 0, uint32_t(m.kind[x]), m.flag[x]), m.lw[x]);
}

void expect_row_matches(const uint32_t* w, const ColumnModel& m, int seed)
{
    ColumnModel got;
    for (uint32_t x = 0; x < SBUF_MAX_X; ++x) { got.kind[x] = -1; got.flag[x] = false; got.lw[x] = 0; }
    // Entries must be non-empty, in ascending order and free of overlap, but they may touch: a
    // start equal to the previous end passes.
    uint32_t prev_end = 0;
    for (const Piece& p : row_pieces(w)) {
        ASSERT_LT(p.start, p.end) << seed;
        ASSERT_GE(p.start, prev_end) << seed;
        ASSERT_LE(p.end, SBUF_MAX_X) << seed;
        prev_end = p.end;
        for (uint32_t x = p.start; x < p.end; ++x) {
            got.kind[x] = int(p.kind);
            got.flag[x] = p.flag;
            got.lw[x] = p.layer_word;
        }
    }
    for (uint32_t x = 0; x < SBUF_MAX_X; ++x) {
        ASSERT_EQ(got.kind[x], m.kind[x]) << "seed " << seed << " x " << x;
        // Flag and layer word are compared for layered kinds only; elsewhere the kind alone has to
        // agree.
        if (m.kind[x] >= int(KIND_LAYERED)) {
            ASSERT_EQ(got.flag[x], m.flag[x]) << "seed " << seed << " x " << x;
            ASSERT_EQ(got.lw[x], m.lw[x]) << "seed " << seed << " x " << x;
        }
    }
}

// Runs 400 rows, each seeded by its index so that a failure can be repeated from the printed seed.
// The model is updated after each accepted span and the row compared with it, so an error is
// caught at the insertion that caused it.
TEST(SpanInsert, MatchesPerColumnModel)
{
    uint32_t drops = 0;
    for (int seed = 0; seed < 400; ++seed) {
        std::mt19937 rng{uint32_t(seed)};
        auto rnd = [&](uint32_t n) { return uint32_t(rng() % n); };
        ColumnModel m;
        for (uint32_t x = 0; x < SBUF_MAX_X; ++x) { m.kind[x] = -1; m.flag[x] = false; m.lw[x] = 0; }
        // Layered entries first, as the frame enters them before any polygon.
        std::vector<Piece> pieces;
        uint32_t x = rnd(40);
        while (x < SBUF_MAX_X - 2 && pieces.size() < 12) {
            uint32_t len = 1 + rnd(60);
            uint32_t end = std::min(SBUF_MAX_X, x + len);
            uint32_t kind = rnd(5) == 0 ? T : KIND_LAYERED + rnd(2);
            bool flag = kind != T && rnd(2);
            // The random layer word is cut to the width its entry may use: 32 bits for
            // KIND_LAYERED3, 22 for the other layered kind with the flag set, 11 without it.
            uint32_t lw = kind == T ? 0 : rng() & (kind == KIND_LAYERED3 ? 0xFFFFFFFFu : flag ? 0x3FFFFFu : 0x7FFu);
            pieces.push_back({x, end, kind, flag, lw});
            for (uint32_t c = x; c < end; ++c) { m.kind[c] = int(kind); m.flag[c] = flag; m.lw[c] = lw; }
            // The gap is zero whenever either factor is, so touching entries come up often as well
            // as separated ones.
            x = end + rnd(3) * rnd(50);
        }
        Row r;
        build_row(r.w, pieces);
        // Every eighth row takes enough narrow spans to run out of words.
        bool crowd = seed % 8 == 0;
        uint32_t spans = crowd ? 600 : 20 + rnd(60);
        for (uint32_t s = 0; s < spans; ++s) {
            uint32_t kind = rnd(2) ? T : M;
            // The start may equal SBUF_MAX_X and the length may be 0, so empty spans are tried
            // too; they must succeed without reporting a part.
            uint32_t a = rnd(SBUF_MAX_X + 1), len = crowd ? rnd(4) : rnd(4) == 0 ? rnd(400) : rnd(40);
            uint32_t b = std::min(SBUF_MAX_X, a + len);
            uint32_t before[SBUF_ROW_WORDS];
            std::memcpy(before, r.w, sizeof before);
            Recorder rec;
            bool ok = sbuf_insert_span(r.w, a, b, kind, Recorder::fn, &rec);
            if (!ok) {
                ++drops;
                ASSERT_EQ(std::memcmp(before, r.w, sizeof before), 0) << seed;
                ASSERT_TRUE(rec.parts.empty()) << seed;
                // The model is left alone as well, since a dropped span changes nothing in the
                // row.
                continue;
            }
            // Every column of the span is reported once, with the routine of what lay under it.
            std::vector<int> seen(SBUF_MAX_X, 0);
            for (const SpanPart& p : rec.parts) {
                ASSERT_LT(p.x0, p.x1) << seed;
                ASSERT_GE(p.x0, a) << seed;
                ASSERT_LE(p.x1, b) << seed;
                for (uint32_t c = p.x0; c < p.x1; ++c) {
                    ++seen[c];
                    // The model still holds the state before this insertion here, which is what
                    // decides the routine. Updating it first would make every column of a terrain
                    // span look like terrain.
                    ASSERT_EQ(p.routine, model_routine(m, c)) << "seed " << seed << " span " << s << " x " << c;
                }
            }
            for (uint32_t c = 0; c < SBUF_MAX_X; ++c)
                ASSERT_EQ(seen[c], (c >= a && c < b) ? 1 : 0) << "seed " << seed << " span " << s << " x " << c;
            for (uint32_t c = a; c < b; ++c) {
                // Terrain takes the column whatever was there and clears the layer data; a model
                // claims it only if nothing covers it yet.
                if (kind == T) { m.kind[c] = int(T); m.flag[c] = false; m.lw[c] = 0; }
                else if (m.kind[c] < 0) m.kind[c] = int(M);
            }
            expect_row_matches(r.w, m, seed);
            // A failed ASSERT inside expect_row_matches returns from that helper only, so the test
            // has to stop itself here or it would go on inserting into a row already known to be
            // wrong.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_GT(drops, 0u);   // the full-row path was exercised
}

} // namespace
} // namespace spantest
