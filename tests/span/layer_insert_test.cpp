// Layered-span insertion into span rows and the depth sort of layer keys, checked against hand
// tables and a per-column model of the row.
#include "span/layer_insert.h"
#include "span/span_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace md::span;

namespace {

// One decoded row entry over the half-open columns [start, end). Solid kinds carry flag false and
// layer_word 0, which lets the defaulted comparison match them against the hand tables.
struct Piece {
    uint32_t start, end, kind;
    bool flag;
    uint32_t layer_word;
    bool operator==(const Piece&) const = default;
};

// Used by the test library to print mismatching pieces. The switch back to std::dec matters
// because the next piece's columns go to the same stream.
std::ostream& operator<<(std::ostream& os, const Piece& p)
{
    return os << "[" << p.start << "," << p.end << ") k" << p.kind << (p.flag ? " f" : "") << " lw 0x" << std::hex
              << p.layer_word << std::dec;
}

// The entries from head to tail; checks the chain, `last` and next_free on the way.
std::vector<Piece> pieces_of(const uint32_t* w)
{
    std::vector<Piece> out;
    // These two head values are markers, not word indices, and both give an empty list. A test
    // that must tell an empty row from a covered one has to look at w[0] itself.
    if (w[0] == SBUF_HEAD_EMPTY || w[0] == SBUF_HEAD_FULL)
        return out;
    // `at` trails one step behind `i`, so after the loop it holds the index of the rightmost entry
    // for the comparison with w[1].
    uint32_t i = w[0], at = SBUF_NO_NEXT, prev_end = 0;
    while (i != SBUF_NO_NEXT) {
        // The index is checked before w[i] is read. The limit on out.size() ends a chain that
        // loops back on itself, which would otherwise never reach SBUF_NO_NEXT.
        if (i < SBUF_FIRST_ENTRY || i >= w[2] || out.size() > SBUF_ROW_WORDS) {
            ADD_FAILURE() << "broken chain at word " << i;
            return out;
        }
        const uint32_t e = w[i], k = entry_kind(e);
        EXPECT_LT(entry_start(e), entry_end(e)) << "empty entry";
        // Equality is allowed because touching entries are legal: one ending at 20 may be followed
        // by one starting at 20.
        EXPECT_GE(entry_start(e), prev_end) << "entries out of order";
        prev_end = entry_end(e);
        // A layered entry owns the word after it as its layer word. A solid entry has no such
        // word, so its flag and layer word are reported as false and 0 and w[i + 1] is not read.
        out.push_back({entry_start(e), entry_end(e), k, k >= KIND_LAYERED && entry_flag(e), k >= KIND_LAYERED ? w[i + 1] : 0});
        at = i;
        i = entry_next(e);
    }
    EXPECT_EQ(at, w[1]) << "last does not name the rightmost entry";
    EXPECT_LE(w[2], SBUF_ROW_WORDS);
    return out;
}

// Lays the pieces out in consecutive words from SBUF_FIRST_ENTRY, one word for a solid and two for
// a layered piece. The pieces must already be sorted and free of overlap, since nothing here
// checks them.
void build(uint32_t* w, const std::vector<Piece>& pieces)
{
    std::memset(w, 0, SBUF_ROW_WORDS * 4);
    if (pieces.empty()) {
        w[0] = SBUF_HEAD_EMPTY;
        return;
    }
    uint32_t idx = SBUF_FIRST_ENTRY, prev = SBUF_NO_NEXT;
    w[0] = idx;
    for (const Piece& p : pieces) {
        // Each entry is written as the end of the chain and linked once its successor's index is
        // known. The mask clears the nine-bit next field at bit 2 and leaves the columns, kind and
        // flag alone.
        if (prev != SBUF_NO_NEXT)
            w[prev] = (w[prev] & ~(0x1FFu << 2)) | (idx << 2);
        w[idx] = make_entry(p.start, p.end, SBUF_NO_NEXT, p.kind, p.flag);
        // prev keeps the index of the entry itself, not of its layer word, because both the links
        // and w[1] name entries.
        prev = idx++;
        if (p.kind >= KIND_LAYERED)
            w[idx++] = p.layer_word;
    }
    w[1] = prev;
    // The first unused word: a row with one layered piece has its entry at 3, its layer word at 4
    // and next_free 5.
    w[2] = idx;
}

// Layer words of one, two and three map layers, and the pieces that carry them.
uint32_t lw(uint32_t a) { return a; }
// Each layer has an 11-bit slot, with the third starting at bit 22. lw(1, 3) is 1 + 3 * 2048 =
// 0x1801.
uint32_t lw(uint32_t a, uint32_t b) { return a | b << 11; }
uint32_t lw(uint32_t a, uint32_t b, uint32_t c) { return a | b << 11 | c << 22; }
Piece L1(uint32_t s, uint32_t e, uint32_t a) { return {s, e, KIND_LAYERED, false, lw(a)}; }
// One and two layers share KIND_LAYERED, and the entry flag tells them apart. In KIND_LAYERED3 the
// same flag has another use: it marks the third layer as a beam.
Piece L2(uint32_t s, uint32_t e, uint32_t a, uint32_t b) { return {s, e, KIND_LAYERED, true, lw(a, b)}; }
Piece L3(uint32_t s, uint32_t e, uint32_t a, uint32_t b, uint32_t c) { return {s, e, KIND_LAYERED3, false, lw(a, b, c)}; }
Piece S(uint32_t s, uint32_t e, uint32_t kind) { return {s, e, kind, false, 0}; }

// Can be any value but 0xFFFF, which is what an insertion writes into the depth of a newly layered
// column.
constexpr uint16_t DEPTH_OLD = 0x1234;

// A span row with its depth line. Each column starts at DEPTH_OLD, so the columns an insertion
// cleared can be read back afterwards.
struct Row {
    uint32_t w[SBUF_ROW_WORDS];
    uint16_t depth[SBUF_MAX_X];
    explicit Row(const std::vector<Piece>& pieces)
    {
        build(w, pieces);
        std::fill(std::begin(depth), std::end(depth), DEPTH_OLD);
    }
    // Columns whose depth was set to 0xFFFF, as [start, end) ranges.
    std::vector<std::pair<uint32_t, uint32_t>> cleared() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t x = 0; x < SBUF_MAX_X; ++x) {
            // A depth that is neither the old value nor 0xFFFF means the insertion wrote something
            // else there.
            EXPECT_TRUE(depth[x] == DEPTH_OLD || depth[x] == 0xFFFF) << x;
            if (depth[x] != 0xFFFF)
                continue;
            // Adjoining columns grow the last range, so runs cleared by separate insertions show
            // up as one range if they touch.
            if (!out.empty() && out.back().second == x)
                out.back().second = x + 1;
            else
                out.push_back({x, x + 1});
        }
        return out;
    }
};

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(LayerInsert, MergeCases)
{
    // A run fills gaps with one-layer entries, adds itself to entries of one or two layers, and
    // leaves solids and three-layer entries as they are. Run 25 to 45 over a layer at 30 to 40
    // gives three pieces: 25 to 30 new, 30 to 40 with two layers, 40 to 45 new. Only the two new
    // pieces clear depth.
    struct Case {
        const char* name;
        std::vector<Piece> before;
        uint32_t left, right, record;
        std::vector<Piece> after;
        Ranges cleared;
    } cases[] = {
        {"empty row", {}, 10, 20, 5, {L1(10, 20, 5)}, {{10, 20}}},
        {"around a one-layer entry", {L1(30, 40, 1)}, 25, 45, 2, {L1(25, 30, 2), L2(30, 40, 1, 2), L1(40, 45, 2)},
         {{25, 30}, {40, 45}}},
        {"inside a one-layer entry", {L1(30, 40, 1)}, 33, 37, 2, {L1(30, 33, 1), L2(33, 37, 1, 2), L1(37, 40, 1)}, {}},
        {"exactly a one-layer entry", {L1(30, 40, 1)}, 30, 40, 2, {L2(30, 40, 1, 2)}, {}},
        {"two layers gain a third", {L2(30, 40, 1, 3)}, 30, 40, 2, {L3(30, 40, 1, 3, 2)}, {}},
        {"left part of a two-layer entry", {L2(30, 40, 1, 3)}, 20, 35, 2,
         {L1(20, 30, 2), L3(30, 35, 1, 3, 2), L2(35, 40, 1, 3)}, {{20, 30}}},
        {"three layers take no more", {L3(30, 40, 1, 3, 4)}, 33, 37, 2, {L3(30, 40, 1, 3, 4)}, {}},
        {"over solid terrain", {S(30, 40, KIND_TERRAIN)}, 33, 37, 2, {S(30, 40, KIND_TERRAIN)}, {}},
        {"over a model", {S(30, 40, KIND_MODEL)}, 33, 37, 2, {S(30, 40, KIND_MODEL)}, {}},
        {"gaps around a solid", {S(30, 40, KIND_TERRAIN)}, 25, 45, 2, {L1(25, 30, 2), S(30, 40, KIND_TERRAIN), L1(40, 45, 2)},
         {{25, 30}, {40, 45}}},
        {"ends where a layered entry starts", {L1(30, 40, 1)}, 20, 30, 2, {L1(20, 30, 2), L1(30, 40, 1)}, {{20, 30}}},
        {"starts where an entry ends", {S(10, 20, KIND_MODEL)}, 20, 30, 2, {S(10, 20, KIND_MODEL), L1(20, 30, 2)}, {{20, 30}}},
        {"across a gap between entries", {L1(10, 20, 1), S(20, 25, KIND_TERRAIN), L2(30, 40, 3, 4)}, 15, 35, 7,
         {L1(10, 15, 1), L2(15, 20, 1, 7), S(20, 25, KIND_TERRAIN), L1(25, 30, 7), L3(30, 35, 3, 4, 7), L2(35, 40, 3, 4)},
         {{25, 30}}},
        {"before the first entry", {S(50, 60, KIND_MODEL)}, 0, 10, 1023, {L1(0, 10, 1023), S(50, 60, KIND_MODEL)}, {{0, 10}}},
        {"after the last entry", {S(50, 60, KIND_MODEL)}, 600, 640, 9, {S(50, 60, KIND_MODEL), L1(600, 640, 9)}, {{600, 640}}},
        {"empty span", {L1(30, 40, 1)}, 35, 35, 2, {L1(30, 40, 1)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row r(c.before);
        // True means the run was not dropped, and does not promise a change: the empty span at 35
        // and the runs hidden by a solid return it too.
        EXPECT_TRUE(sbuf_insert_layer_span(r.w, r.depth, c.left, c.right, c.record, false));
        EXPECT_EQ(pieces_of(r.w), c.after);
        EXPECT_EQ(r.cleared(), c.cleared);
    }
}

TEST(LayerInsert, EmptyRowTakesTheRunAsItsOnlyEntry)
{
    Row r({});
    r.w[1] = 77, r.w[2] = 200; // stale words of an empty row are not read
    sbuf_insert_layer_span(r.w, r.depth, 100, 140, 12, false);
    EXPECT_EQ(r.w[0], 3u);
    EXPECT_EQ(r.w[1], 3u);
    // One entry word at 3 and one layer word at 4 leave 5 as the next free word.
    EXPECT_EQ(r.w[2], 5u);
    EXPECT_EQ(r.w[3], make_entry(100, 140, SBUF_NO_NEXT, KIND_LAYERED));
    EXPECT_EQ(r.w[4], 12u);
}

TEST(LayerInsert, FullyCoveredRowReceivesNothing)
{
    Row r({});
    r.w[0] = SBUF_HEAD_FULL;
    sbuf_insert_layer_span(r.w, r.depth, 0, 640, 1, false);
    // The head is compared directly, since pieces_of gives the same empty list for a covered and
    // an empty row.
    EXPECT_EQ(r.w[0], SBUF_HEAD_FULL);
    EXPECT_EQ(r.cleared(), Ranges{});
}

// Four layers, nearest first, over one row: the fourth finds the three-layer parts full.
TEST(LayerInsert, FourOverlappingLayers)
{
    Row r({});
    sbuf_insert_layer_span(r.w, r.depth, 0, 40, 0, false);
    sbuf_insert_layer_span(r.w, r.depth, 10, 50, 1, false);
    sbuf_insert_layer_span(r.w, r.depth, 20, 60, 2, false);
    EXPECT_EQ(pieces_of(r.w), (std::vector<Piece>{L1(0, 10, 0), L2(10, 20, 0, 1), L3(20, 40, 0, 1, 2), L2(40, 50, 1, 2),
                                                  L1(50, 60, 2)}));
    // Of the run 30 to 70, columns 30 to 40 already hold three layers and stay as they are, 40 to
    // 50 gain their third, 50 to 60 their second, and 60 to 70 become a new entry.
    sbuf_insert_layer_span(r.w, r.depth, 30, 70, 3, false);
    EXPECT_EQ(pieces_of(r.w), (std::vector<Piece>{L1(0, 10, 0), L2(10, 20, 0, 1), L3(20, 40, 0, 1, 2),
                                                  L3(40, 50, 1, 2, 3), L2(50, 60, 2, 3), L1(60, 70, 3)}));
    // The four runs cleared 0 to 40, 40 to 50, 50 to 60 and 60 to 70, each only where it met a
    // gap, and cleared() joins these into one range.
    EXPECT_EQ(r.cleared(), (Ranges{{0, 70}}));
}

// The first two layers keep a beam bit inside their own slot. The third slot has just ten bits
// left in the word, all needed for record numbers up to 1023, so its beam mark goes to the entry
// flag.
TEST(LayerInsert, BeamLayersSetTheirFlags)
{
    Row r({});
    sbuf_insert_layer_span(r.w, r.depth, 0, 10, 5, true);
    EXPECT_EQ(pieces_of(r.w), (std::vector<Piece>{{0, 10, KIND_LAYERED, false, 5 | LAYER_BEAM0}}));
    sbuf_insert_layer_span(r.w, r.depth, 0, 10, 6, false);
    sbuf_insert_layer_span(r.w, r.depth, 0, 10, 7, true);
    EXPECT_EQ(pieces_of(r.w), (std::vector<Piece>{{0, 10, KIND_LAYERED3, true, 5 | LAYER_BEAM0 | 6 << 11 | 7 << 22}}));
}

TEST(LayerInsert, RunThatDoesNotFitIsDroppedWhole)
{
    // Inside a one-layer entry the run takes four words; the row has three left.
    Row r({L1(30, 40, 1)});
    // Only next_free is moved, so the row looks nearly full while its chain stays short. Splitting
    // one entry into three adds two entries of two words each, hence the four words.
    r.w[2] = SBUF_ROW_WORDS - 3;
    const uint32_t before[5] = {r.w[0], r.w[1], r.w[2], r.w[3], r.w[4]};
    // The counter is shared by the whole program and may already be above zero, so the test
    // compares against its value before the call.
    const uint32_t dropped = sbuf_dropped_spans;
    EXPECT_FALSE(sbuf_insert_layer_span(r.w, r.depth, 33, 37, 2, false));
    EXPECT_EQ(sbuf_dropped_spans, dropped + 1);
    EXPECT_TRUE(std::equal(before, before + 5, r.w));
    // With four words left it fits, exactly.
    r.w[2] = SBUF_ROW_WORDS - 4;
    EXPECT_TRUE(sbuf_insert_layer_span(r.w, r.depth, 33, 37, 2, false));
    // next_free may equal SBUF_ROW_WORDS: the last word is usable and the row is then exactly
    // full.
    EXPECT_EQ(r.w[2], SBUF_ROW_WORDS);
    EXPECT_EQ(pieces_of(r.w), (std::vector<Piece>{L1(30, 33, 1), L2(33, 37, 1, 2), L1(37, 40, 1)}));
}

// Per column: -1 a gap, else the entry kind and its layers.
struct Column {
    int kind = -1;
    std::vector<uint32_t> layers;
};

// Flattens pieces to columns, so the comparison with the model does not depend on where the
// insertion put its entry boundaries.
std::vector<Column> columns_of(const std::vector<Piece>& pieces)
{
    std::vector<Column> c(SBUF_MAX_X);
    for (const Piece& p : pieces)
        for (uint32_t x = p.start; x < p.end; ++x) {
            c[x].kind = int(p.kind);
            if (p.kind == KIND_LAYERED3)
                c[x].layers = {layer_index(p.layer_word, 0), layer_index(p.layer_word, 1), layer_index(p.layer_word, 2)};
            else if (p.kind == KIND_LAYERED)
                c[x].layers = p.flag ? std::vector<uint32_t>{layer_index(p.layer_word, 0), layer_index(p.layer_word, 1)}
                                     : std::vector<uint32_t>{layer_index(p.layer_word, 0)};
        }
    return c;
}

// Rebuilds a layer word from up to three record numbers, with no beam bits, using the same shifts
// 0, 11 and 22 as lw.
uint32_t word_of(const std::vector<uint32_t>& layers)
{
    uint32_t w = 0;
    for (size_t k = 0; k < layers.size(); ++k)
        w |= layers[k] << (k == 0 ? 0 : k == 1 ? 11 : 22);
    return w;
}

// Random rows of solid and layered entries take random layer runs; every column must end as the
// column model says, every piece's layer word must be exactly its layers, and the depth is
// cleared exactly where a gap became layered.
TEST(LayerInsert, AgreesWithAColumnModel)
{
    // The fixed seed makes a failing round and op come back on the next run.
    std::mt19937 rng(1234);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    for (int round = 0; round < 400; ++round) {
        std::vector<Piece> pieces;
        // Entries start below 600 and are 1 to 40 columns wide, so the last one ends at 639 at the
        // latest and the row keeps a gap at its right end.
        for (uint32_t x = pick(20); x < 600;) {
            const uint32_t len = 1 + pick(40);
            const uint32_t end = std::min(x + len, 640u);
            switch (pick(5)) {
            case 0: pieces.push_back(S(x, end, KIND_TERRAIN)); break;
            case 1: pieces.push_back(S(x, end, KIND_MODEL)); break;
            case 2: pieces.push_back(L1(x, end, pick(1024))); break;
            case 3: pieces.push_back(L2(x, end, pick(1024), pick(1024))); break;
            default: pieces.push_back(L3(x, end, pick(1024), pick(1024), pick(1024))); break;
            }
            // The product is 0 whenever either factor is, so many entries touch their neighbour.
            // Other gaps reach up to 2 * 19 = 38 columns.
            x = end + pick(3) * pick(20);
        }
        Row r(pieces);
        std::vector<Column> model = columns_of(pieces);
        std::vector<bool> cleared(SBUF_MAX_X, false);
        for (int op = 0; op < 6; ++op) {
            // Picks from 0 to 640 inclusive, so a run may reach the right edge of the row, and two
            // equal picks make an empty run.
            const uint32_t a = pick(641), b = pick(641);
            const uint32_t left = std::min(a, b), right = std::max(a, b), record = pick(1024);
            if (!sbuf_insert_layer_span(r.w, r.depth, left, right, record, false))
                break; // the row ran out of words: nothing was changed
            for (uint32_t x = left; x < right; ++x) {
                // The reference rule for one column. Solid kinds and KIND_LAYERED3 match neither
                // branch, so they stay unchanged.
                Column& c = model[x];
                if (c.kind == -1) {
                    c.kind = KIND_LAYERED;
                    c.layers = {record};
                    cleared[x] = true;
                } else if (c.kind == int(KIND_LAYERED)) {
                    c.layers.push_back(record);
                    // At three layers the kind changes, which closes this branch for later runs
                    // and keeps the list from growing further.
                    if (c.layers.size() == 3)
                        c.kind = KIND_LAYERED3;
                }
            }
            const std::vector<Piece> now = pieces_of(r.w);
            const std::vector<Column> got = columns_of(now);
            for (uint32_t x = 0; x < SBUF_MAX_X; ++x) {
                ASSERT_EQ(got[x].kind, model[x].kind) << "round " << round << " op " << op << " x " << x;
                ASSERT_EQ(got[x].layers, model[x].layers) << "round " << round << " op " << op << " x " << x;
                // Holds in both directions: a gap that became layered must be cleared, and no
                // other column may be. The cleared marks last over all ops of a round.
                ASSERT_EQ(r.depth[x] == 0xFFFF, cleared[x]) << "round " << round << " op " << op << " x " << x;
            }
            for (const Piece& p : now) {
                if (p.kind >= KIND_LAYERED) {
                    // Looking at the first column is enough, as the loop above has compared the
                    // layers of each column. Comparing the whole word also catches stray bits
                    // outside the record numbers.
                    ASSERT_EQ(p.layer_word, word_of(model[p.start].layers));
                }
            }
        }
    }
}

TEST(LayerInsert, WalkHintsLeaveTheRowWordForWordAsWithout)
{
    // Runs left and right of each other, so the hint is taken, passed over and moved; an empty
    // row first, so it also holds from a row's first entry on.
    std::mt19937 rng(99);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<Piece> pieces;
        // Rounds 0, 4, 8 and so on start with an empty row.
        if (round % 4 != 0)
            for (uint32_t x = pick(30); x < 600;) {
                const uint32_t end = std::min(x + 1 + pick(30), 640u);
                switch (pick(3)) {
                case 0: pieces.push_back(S(x, end, KIND_TERRAIN)); break;
                case 1: pieces.push_back(L1(x, end, pick(1024))); break;
                default: pieces.push_back(L2(x, end, pick(1024), pick(1024))); break;
                }
                x = end + pick(2) * pick(25);
            }
        Row plain(pieces), hinted(pieces);
        // Starts as no entry at all. The same variable then goes through all 16 insertions, so
        // each call works from what the one before left in it.
        uint16_t hint = uint16_t(SBUF_NO_NEXT);
        for (int op = 0; op < 16; ++op) {
            const uint32_t a = pick(641), b = pick(641), record = pick(1024);
            const bool beam = pick(2) != 0;
            const bool got_plain = sbuf_insert_layer_span(plain.w, plain.depth, std::min(a, b), std::max(a, b), record, beam);
            const bool got_hinted =
                sbuf_insert_layer_span(hinted.w, hinted.depth, std::min(a, b), std::max(a, b), record, beam, &hint);
            // A dropped run does not end the round here: both rows must drop the same run and then
            // go on agreeing.
            ASSERT_EQ(got_plain, got_hinted) << "round " << round << " op " << op;
            // Compares raw words, including links, next_free and unused words, so the hint may not
            // even change where a new entry is stored.
            ASSERT_EQ(0, std::memcmp(plain.w, hinted.w, sizeof plain.w)) << "round " << round << " op " << op;
            ASSERT_EQ(0, std::memcmp(plain.depth, hinted.depth, sizeof plain.depth)) << "round " << round << " op " << op;
        }
    }
}

TEST(LayerKeysSort, AscendingBySignedDepth)
{
    // Depth in the high half as two's complement, index in the low half. Depth -3 becomes 0xFFFD,
    // which a plain unsigned sort would place after 5 instead of before it.
    auto key = [](int16_t depth, uint32_t index) { return uint32_t(uint16_t(depth)) << 16 | index; };
    std::vector<uint32_t> keys = {key(5, 0), key(-3, 1), key(32767, 2), key(-32768, 3), key(100, 4), key(0, 5)};
    layer_keys_sort(keys.data(), uint32_t(keys.size()));
    EXPECT_EQ(keys, (std::vector<uint32_t>{key(-32768, 3), key(-3, 1), key(0, 5), key(5, 0), key(100, 4), key(32767, 2)}));

    // Many keys with repeated depths: a permutation in depth order.
    std::mt19937 rng(7);
    std::vector<uint32_t> many(1024);
    // 1024 keys share the 200 depths from -100 to 99, so repeats are certain, while the index
    // keeps each key distinct.
    for (uint32_t i = 0; i < many.size(); ++i)
        many[i] = key(int16_t(int32_t(rng() % 200) - 100), i);
    std::vector<uint32_t> sorted = many;
    layer_keys_sort(sorted.data(), uint32_t(sorted.size()));
    for (size_t i = 1; i < sorted.size(); ++i)
        ASSERT_LE(int16_t(sorted[i - 1] >> 16), int16_t(sorted[i] >> 16)) << i;
    // Sorting both lists as plain integers shows that no key was lost, doubled or altered,
    // whatever order equal depths were left in.
    std::vector<uint32_t> a = many, b = sorted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);

    // Fewer than two keys are left alone.
    uint32_t one = key(9, 0);
    layer_keys_sort(&one, 1);
    EXPECT_EQ(one, key(9, 0));
}

// Beam layers (layer value n | 0x400) entered into rows that already hold entries.
Piece B1(uint32_t s, uint32_t e, uint32_t n) { return {s, e, KIND_LAYERED, false, n | LAYER_BEAM0}; }

TEST(LayerInsert, BeamSpanCases)
{
    // A beam in the second slot shows as 0x400 shifted up by 11, and one in the third slot as the
    // entry flag. A run strictly inside an entry adds two entries of two words, so words is 4,
    // while an exact match only rewrites words in place and needs 0.
    struct Case {
        const char* name;
        std::vector<Piece> before;
        uint32_t left, right, record;
        std::vector<Piece> after;
        Ranges cleared;
        uint32_t words;   // growth of next_free
    } cases[] = {
        {"empty row", {}, 10, 20, 5, {B1(10, 20, 5)}, {{10, 20}}, 0},
        {"exactly a one-layer entry", {L1(30, 40, 1)}, 30, 40, 6,
         {{30, 40, KIND_LAYERED, true, 1 | (6 | 0x400) << 11}}, {}, 0},
        {"exactly a two-layer entry", {L2(30, 40, 1, 3)}, 30, 40, 6,
         {{30, 40, KIND_LAYERED3, true, 1 | 3 << 11 | 6 << 22}}, {}, 0},
        {"exactly a three-layer entry", {L3(30, 40, 1, 3, 4)}, 30, 40, 6, {L3(30, 40, 1, 3, 4)}, {}, 0},
        {"strictly inside a one-layer entry", {L1(30, 40, 1)}, 33, 37, 6,
         {L1(30, 33, 1), {33, 37, KIND_LAYERED, true, 1 | (6 | 0x400) << 11}, L1(37, 40, 1)}, {}, 4},
        {"gap, solid, gap", {L1(0, 5, 2), S(30, 40, KIND_MODEL), L1(60, 70, 3)}, 20, 50, 6,
         {L1(0, 5, 2), B1(20, 30, 6), S(30, 40, KIND_MODEL), B1(40, 50, 6), L1(60, 70, 3)}, {{20, 30}, {40, 50}}, 4},
        {"ends where an entry begins", {L1(30, 40, 1)}, 20, 30, 6, {B1(20, 30, 6), L1(30, 40, 1)}, {{20, 30}}, 2},
        {"begins where an entry ends", {L1(30, 40, 1)}, 40, 50, 6, {L1(30, 40, 1), B1(40, 50, 6)}, {{40, 50}}, 2},
        {"before the first entry", {S(50, 60, KIND_TERRAIN)}, 0, 10, 1023,
         {B1(0, 10, 1023), S(50, 60, KIND_TERRAIN)}, {{0, 10}}, 2},
        {"after the last entry", {S(50, 60, KIND_TERRAIN)}, 600, 640, 9,
         {S(50, 60, KIND_TERRAIN), B1(600, 640, 9)}, {{600, 640}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row r(c.before);
        // build leaves w[2] at 0 for an empty row, so the first entry's index stands in for it.
        const uint32_t next_free = c.before.empty() ? 3 : r.w[2];
        EXPECT_TRUE(sbuf_insert_layer_span(r.w, r.depth, c.left, c.right, c.record, true));
        EXPECT_EQ(pieces_of(r.w), c.after);
        EXPECT_EQ(r.cleared(), c.cleared);
        if (c.before.empty()) {
            EXPECT_EQ(r.w[0], 3u);
            EXPECT_EQ(r.w[1], 3u);
            EXPECT_EQ(r.w[2], 5u);
        } else {
            EXPECT_EQ(r.w[2], next_free + c.words);
        }
    }
}

TEST(LayerInsert, RepeatedExactBeamSpans)
{
    // One layer, then two beams over exactly the same columns: layer 1 then layer 2 with the
    // entry's bit 31 set; a third beam changes nothing. No word is used.
    Row r({L1(30, 40, 1)});
    // Taken before the beams go in: an exact match turns the same two words into a two-layer and
    // then a three-layer entry, so next_free must not move.
    const uint32_t words = r.w[2];
    sbuf_insert_layer_span(r.w, r.depth, 30, 40, 6, true);
    sbuf_insert_layer_span(r.w, r.depth, 30, 40, 7, true);
    const std::vector<Piece> three = {{30, 40, KIND_LAYERED3, true, 1 | (6 | 0x400) << 11 | 7 << 22}};
    EXPECT_EQ(pieces_of(r.w), three);
    sbuf_insert_layer_span(r.w, r.depth, 30, 40, 8, true);
    EXPECT_EQ(pieces_of(r.w), three);
    EXPECT_EQ(r.w[2], words);
}

// The sort as a recursive Hoare quicksort on the signed high halves, middle key as pivot.
void keys_sort_reference(std::vector<uint32_t>& k, int lo, int hi)
{
    auto depth = [&](int i) { return int16_t(uint16_t(k[size_t(i)] >> 16)); };
    // The pivot is a copied depth, not a position, because the swaps may move the key it came
    // from.
    const int16_t pivot = depth((lo + hi) >> 1);
    int i = lo, j = hi;
    do {
        while (depth(i) < pivot)
            ++i;
        while (pivot < depth(j))
            --j;
        // Equal indices also pass, which swaps a key with itself and moves both indices on.
        // Without that step the loop would not end.
        if (i <= j) {
            std::swap(k[size_t(i)], k[size_t(j)]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (lo < j)
        keys_sort_reference(k, lo, j);
    if (i < hi)
        keys_sort_reference(k, i, hi);
}

TEST(LayerKeysSort, EqualDepthsEndInThePartitioningsOrder)
{
    // Distinct low halves over few depths (and 0x8000 and up, negative): the order among equal
    // depths is the one the partitioning leaves, not any stable order.
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const uint32_t n = 1 + rng() % 64;
        std::vector<uint32_t> keys(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Odd rounds use depths 0 to 3. Even rounds use 0x7FFE to 0x8002, which read as signed
            // are 32766, 32767, -32768, -32767 and -32766, so the order wraps in the middle of the
            // range.
            const uint16_t depth = uint16_t(round % 2 ? rng() % 4 : 0x7FFE + rng() % 5);
            // i stays below 64, so setting 0x400 cannot make two low halves equal.
            keys[i] = uint32_t(depth) << 16 | (i + (rng() % 2 ? 0x400 : 0));
        }
        std::vector<uint32_t> want = keys;
        keys_sort_reference(want, 0, int(n) - 1);
        layer_keys_sort(keys.data(), n);
        ASSERT_EQ(keys, want) << "round " << round;
    }
    // All depths equal: every pair met by the scans is swapped, then the two halves again.
    std::vector<uint32_t> same = {7u << 16 | 0, 7u << 16 | 1, 7u << 16 | 2, 7u << 16 | 3, 7u << 16 | 4};
    layer_keys_sort(same.data(), 5);
    EXPECT_EQ(same, (std::vector<uint32_t>{7u << 16 | 3, 7u << 16 | 4, 7u << 16 | 2, 7u << 16 | 0, 7u << 16 | 1}));
}

} // namespace
