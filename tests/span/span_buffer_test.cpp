/*
 * Drives the span buffer through hand-built rows and coverage files and checks the raw row words,
 * the routine reported for a span and the painted pixels. A row starts with a head index, a last
 * index and the next free index, and its entries begin at word 3. The slots returned by sbuf_row
 * are shared between tests, so the tests that check untouched slots or a fresh overwrite first
 * stamp each head with 77. The coverage tests build their input with the two row helpers below and
 * then corrupt or load it.
 */
#include <gtest/gtest.h>

#include "span_test_util.h"

namespace spantest {

namespace {

void put32(std::vector<uint8_t>& f, uint32_t v)
{
    // Least significant byte first, so 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
}

// A coverage file whose rows are given as their words; the row table is filled in.
std::vector<uint8_t> coverage_file(const std::vector<std::vector<uint32_t>>& rows)
{
    // The table of one 32-bit offset per row comes first, and the row records are appended behind
    // it.
    std::vector<uint8_t> f(rows.size() * 4);
    for (size_t r = 0; r < rows.size(); ++r) {
        // The offset points past the count word at the row's first word. With 240 rows the table
        // takes 960 bytes, so row 0 has its count at 960 and its offset is 964.
        uint32_t off = uint32_t(f.size() + 4);
        for (int i = 0; i < 4; ++i) f[r * 4 + i] = uint8_t(off >> (8 * i));
        put32(f, uint32_t(rows[r].size()));
        for (uint32_t v : rows[r]) put32(f, v);
    }
    return f;
}

// Rows repeat in threes: empty, full, then partly covered. In the third kind the words 3, 4, 5 are
// head, last and next free, and the entry at 3 links to the one at 4.
std::vector<std::vector<uint32_t>> cockpit_rows(uint32_t n)
{
    std::vector<std::vector<uint32_t>> rows;
    for (uint32_t r = 0; r < n; ++r) {
        if (r % 3 == 0) rows.push_back({SBUF_HEAD_EMPTY});
        else if (r % 3 == 1) rows.push_back({SBUF_HEAD_FULL});
        else // two solid entries: [0, 40) and [600, 640)
            rows.push_back({3, 4, 5, make_entry(0, 40, 4, KIND_TERRAIN), make_entry(600, 640, SBUF_NO_NEXT, KIND_TERRAIN)});
    }
    return rows;
}

TEST(SpanEntry, FieldsRoundTrip)
{
    // A one-pixel span at the right edge, linked to index 299, the last word of a 300-word slot,
    // puts the fields near their upper limits.
    uint32_t e = make_entry(639, 640, 299, KIND_LAYERED3, true);
    EXPECT_EQ(entry_start(e), 639u);
    EXPECT_EQ(entry_end(e), 640u);
    EXPECT_EQ(entry_next(e), 299u);
    EXPECT_EQ(entry_kind(e), KIND_LAYERED3);
    EXPECT_TRUE(entry_flag(e));
    // SBUF_NO_NEXT must fill the whole link field, bits 2 to 10.
    EXPECT_EQ(make_entry(1, 2, SBUF_NO_NEXT, 0) & 0x7FC, 0x7FCu);
}

TEST(SpanEntry, LayersAreAddedInOrder)
{
    // third layer from a light map: kind 3, bit 31 clear; from a beam: bit 31 set.
    for (bool third_beam : {false, true}) {
        Row r;
        build_row(r.w, {{10, 20, KIND_LAYERED, false, 5 | LAYER_BEAM0}});
        // The entry sits at word 3 and its layer word at 4. Adding a second layer keeps the kind
        // and sets the flag, which here means that two layers are present.
        ASSERT_TRUE(sbuf_entry_add_layer(r.w, 3, 7, true));
        EXPECT_EQ(entry_kind(r.w[3]), KIND_LAYERED);
        EXPECT_TRUE(entry_flag(r.w[3]));
        EXPECT_EQ(layer_index(r.w[4], 1), 7u);
        EXPECT_TRUE(r.w[4] & LAYER_BEAM1);
        // The third layer changes the kind, and the flag now tells whether that layer is a beam.
        // Index 1023 sets all ten index bits, so a spill into the neighbouring layers would show
        // in the checks below.
        ASSERT_TRUE(sbuf_entry_add_layer(r.w, 3, 1023, third_beam));
        EXPECT_EQ(entry_kind(r.w[3]), KIND_LAYERED3);
        EXPECT_EQ(entry_flag(r.w[3]), third_beam);
        EXPECT_EQ(layer_index(r.w[4], 0), 5u);
        EXPECT_EQ(layer_index(r.w[4], 1), 7u);
        EXPECT_EQ(layer_index(r.w[4], 2), 1023u);
        // Three layers are the limit; a fourth is refused.
        EXPECT_FALSE(sbuf_entry_add_layer(r.w, 3, 3, false));
    }
}

TEST(SpanRoutine, DispatchTable)
{
    struct Case { uint32_t kind; bool flag; uint32_t lw; SpanRoutine want; };
    // With two or three layers, one beam among them is enough to select the Beam routine. For
    // KIND_LAYERED3 the third layer's beam comes from the entry flag, not from the layer word.
    const Case cases[] = {
        {KIND_TERRAIN, true, 0, SpanRoutine::Hidden},
        {KIND_MODEL, false, 0, SpanRoutine::Depth},
        {KIND_LAYERED, false, 0, SpanRoutine::Map1},
        {KIND_LAYERED, false, LAYER_BEAM0, SpanRoutine::Beam1},
        {KIND_LAYERED, false, LAYER_BEAM1, SpanRoutine::Map1},   // one layer: only bit 10 counts
        {KIND_LAYERED, true, 0, SpanRoutine::Map2},
        {KIND_LAYERED, true, LAYER_BEAM1, SpanRoutine::Beam2},
        {KIND_LAYERED, true, LAYER_BEAM0, SpanRoutine::Beam2},
        {KIND_LAYERED3, false, 0, SpanRoutine::Map3},
        {KIND_LAYERED3, true, 0, SpanRoutine::Beam3},
        {KIND_LAYERED3, false, LAYER_BEAM1, SpanRoutine::Beam3},
        {KIND_LAYERED3, false, LAYER_BEAM0, SpanRoutine::Beam3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(span_routine_for(make_entry(0, 1, 0, c.kind, c.flag), c.lw), c.want)
            << c.kind << " " << c.flag << " " << c.lw;
}

TEST(SbufReset, NoCoverageEmptiesRenderedRows)
{
    for (bool low : {false, true}) {
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r) sbuf_row(r)[0] = 77;
        SbufResetParams p;
        p.low_res = low;
        EXPECT_TRUE(sbuf_reset(p));
        uint32_t rows = low ? 240 : 480;
        // In low resolution slots 240 and up must still hold 77, which shows that reset stops at
        // the rendered rows.
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r)
            ASSERT_EQ(sbuf_row(r)[0], r < rows ? SBUF_HEAD_EMPTY : 77u) << r;
    }
}

TEST(SbufReset, CoverageRowsAreCopiedVerbatim)
{
    for (uint32_t rows : {240u, 480u}) {
        auto words = cockpit_rows(rows);
        auto file = coverage_file(words);
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r) sbuf_row(r)[0] = 77;
        SbufResetParams p;
        p.low_res = rows == 240;
        p.coverage = file.data();
        p.coverage_bytes = file.size();
        p.coverage_rows = rows;
        ASSERT_TRUE(sbuf_reset(p));
        for (uint32_t r = 0; r < rows; ++r)
            for (size_t i = 0; i < words[r].size(); ++i) ASSERT_EQ(sbuf_row(r)[i], words[r][i]) << r;
        // A covered row blocks spans; a partly covered one takes them in its gaps.
        Recorder rec;
        // The insert returns true although nothing is visible, so the result does not tell whether
        // a part was emitted.
        EXPECT_TRUE(sbuf_insert_span(sbuf_row(1), 0, 640, KIND_MODEL, Recorder::fn, &rec));
        EXPECT_TRUE(rec.parts.empty());
        EXPECT_EQ(sbuf_row(1)[0], SBUF_HEAD_FULL);
        sbuf_insert_span(sbuf_row(2), 100, 200, KIND_MODEL, Recorder::fn, &rec);
        ASSERT_EQ(rec.parts.size(), 1u);
        EXPECT_EQ(rec.parts[0].routine, SpanRoutine::Gap);
        // The new entry takes word 5, the old next free index, which moves on to 6.
        EXPECT_EQ(sbuf_row(2)[2], 6u);
        EXPECT_EQ(row_pieces(sbuf_row(2)),
                  (std::vector<Piece>{{0, 40, 0, false, 0}, {100, 200, 1, false, 0}, {600, 640, 0, false, 0}}));
    }
}

TEST(SbufReset, BrokenCoverageIsRejectedAndRowsEmptied)
{
    auto good = cockpit_rows(240);
    // `table_row`: that row's row-table word is moved one word on (a table that lies).
    struct Case { const char* what; std::vector<std::vector<uint32_t>> rows; size_t cut; int table_row = -1; };
    // Works on a copy, so each case starts from valid rows and differs in row 2 alone.
    auto with_row2 = [&](std::vector<uint32_t> row) { auto r = good; r[2] = std::move(row); return r; };
    const Case cases[] = {
        {"truncated file", good, 9},
        {"row table off for the first row", good, 0, 0},
        {"row table off for the last row", good, 0, 239},
        {"n of zero", with_row2({}), 0},
        {"n beyond a slot", with_row2(std::vector<uint32_t>(301, SBUF_HEAD_FULL)), 0},
        {"head out of the record", with_row2({9, 9, 10}), 0},
        {"next_free below n", with_row2({3, 3, 3, make_entry(0, 40, SBUF_NO_NEXT, 0)}), 0},
        {"next_free beyond slot", with_row2({3, 3, 301, make_entry(0, 40, SBUF_NO_NEXT, 0)}), 0},
        {"entry past 640", with_row2({3, 3, 4, make_entry(600, 700, SBUF_NO_NEXT, 0)}), 0},
        {"empty entry", with_row2({3, 3, 4, make_entry(40, 40, SBUF_NO_NEXT, 0)}), 0},
        {"layered entry", with_row2({3, 3, 5, make_entry(0, 40, SBUF_NO_NEXT, 2), 0}), 0},
        {"loop", with_row2({3, 4, 5, make_entry(0, 40, 4, 0), make_entry(50, 60, 3, 0)}), 0},
        {"overlap", with_row2({3, 4, 5, make_entry(0, 40, 4, 0), make_entry(30, 60, SBUF_NO_NEXT, 0)}), 0},
        {"wrong last", with_row2({3, 3, 5, make_entry(0, 40, 4, 0), make_entry(50, 60, SBUF_NO_NEXT, 0)}), 0},
    };
    for (const Case& c : cases) {
        auto file = coverage_file(c.rows);
        if (c.cut) file.resize(file.size() - c.cut);
        // Only the low byte is raised, which is enough because neither case carries: row 0 goes
        // from 964 to 968 and row 239 from 4140 to 4144.
        if (c.table_row >= 0) file[4 * size_t(c.table_row)] += 4;
        EXPECT_FALSE(sbuf_coverage_valid(file.data(), file.size(), 240)) << c.what;
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r) sbuf_row(r)[0] = 77;
        SbufResetParams p;
        p.low_res = true;
        p.coverage = file.data();
        p.coverage_bytes = file.size();
        p.coverage_rows = 240;
        EXPECT_FALSE(sbuf_reset(p)) << c.what;
        // One bad row voids the whole file: valid rows ahead of it must not stay copied.
        for (uint32_t r = 0; r < 240; ++r) ASSERT_EQ(sbuf_row(r)[0], SBUF_HEAD_EMPTY) << c.what;
    }
    // The unaltered file passes, so the rejections above come from the alterations. Read as 480
    // rows it fails, since the table would then need 1920 bytes and overlap the records.
    auto file = coverage_file(good);
    EXPECT_TRUE(sbuf_coverage_valid(file.data(), file.size(), 240));
    EXPECT_FALSE(sbuf_coverage_valid(file.data(), file.size(), 480));
}

TEST(SbufReset, CoverageNameTable)
{
    struct Case { int32_t kind, menu_visible, chain_shown; bool half; const char* want; };
    // Cockpit names are expected when exactly one of menu_visible and chain_shown is set, and Menu
    // names when they are equal. Kinds 1 and 2 map to file numbers 2 and 1, and half selects the
    // .crl ending. Kinds outside 1 to 3 give null in the first group and MenuChain in the second.
    const Case cases[] = {
        {0, 1, 0, false, nullptr}, {4, 0, 1, true, nullptr}, {-1, 1, 0, false, nullptr},
        {2, 0, 1, false, "Coc1.chl"}, {2, 0, 1, true, "Coc1.crl"}, {1, 1, 0, false, "Coc2.chl"},
        {3, 0, 1, true, "Coc3.crl"}, {0, 0, 0, false, "MenuChain.chl"}, {7, 1, 1, true, "MenuChain.crl"},
        {1, 1, 1, false, "MenuCoc2.chl"}, {2, 0, 0, true, "MenuCoc1.crl"}, {3, 0, 0, false, "MenuCoc3.chl"},
    };
    for (const Case& c : cases) {
        const char* got = sbuf_coverage_name(c.kind, c.menu_visible, c.chain_shown, c.half);
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.kind;
        } else {
            ASSERT_NE(got, nullptr) << c.want;
            EXPECT_STREQ(got, c.want);
        }
    }
}

// Light-mode fill: only the undrawn screen row below each rendered row, only in its gaps.
TEST(SbufReset, FillPaintsUndrawnRowGaps)
{
    constexpr uint16_t OLD = 0x1234, BG = 0xBEEF;
    struct Mode { bool low_res; uint32_t cov_rows; bool fill; };
    for (Mode m : {Mode{false, 480, true}, Mode{true, 240, true}, Mode{false, 0, true}, Mode{true, 0, true},
                   Mode{false, 480, false}}) {
        std::vector<uint16_t> frame(640 * 480, OLD);
        // Without coverage a one-row file is still built, but it is not passed to reset.
        auto file = coverage_file(cockpit_rows(m.cov_rows ? m.cov_rows : 1));
        SbufResetParams p;
        p.low_res = m.low_res;
        if (m.cov_rows) {
            p.coverage = file.data();
            p.coverage_bytes = file.size();
            p.coverage_rows = m.cov_rows;
        }
        p.fill = m.fill;
        p.frame.view_origin = reinterpret_cast<uint8_t*>(frame.data());
        // The pitch is in bytes and spans two screen rows: 2 * 640 pixels * 2 bytes.
        p.frame.row_pitch = 2560;
        p.frame.view_left = 0;
        p.frame.view_right = m.low_res ? 320 : 640;
        p.frame.background = BG;
        ASSERT_TRUE(sbuf_reset(p));
        for (uint32_t y = 0; y < 480; ++y) {
            for (uint32_t x = 0; x < 640; ++x) {
                bool painted = false;
                if (m.fill && (y & 1)) {
                    // Low resolution doubles rows and columns. Screen row 5 uses slot 2 there,
                    // whose gap from column 40 is painted from x = 80 to the right edge; in high
                    // resolution it uses slot 5 and is painted for x from 40 to 599.
                    uint32_t slot = m.low_res ? y / 2 : y;
                    uint32_t pattern = m.cov_rows ? slot % 3 : 0;
                    uint32_t col = m.low_res ? x / 2 : x;
                    painted = pattern == 0 || (pattern == 2 && col >= 40 && col < 600);
                }
                ASSERT_EQ(frame[y * 640 + x], painted ? BG : OLD)
                    << "low " << m.low_res << " cov " << m.cov_rows << " y " << y << " x " << x;
            }
        }
    }
}

} // namespace
} // namespace spantest
