// The secondary views' edge walkers and scan-out: how a span merges into a row that already
// holds entries (which parts are drawn over gaps, which depth-tested, which hidden, and the
// coverage and kinds left behind), the full-row mark, the bounded row, and the background fill.
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_span.h"
#include "span/span_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using md::span::span_buffer;

constexpr size_t PITCH = 2600;          // surface bytes per row: 640 doubled pixels and a margin
constexpr uint32_t STRIDE = 400;        // the console camera view's row slot
constexpr uint32_t WORDS = STRIDE / 4;
constexpr uint16_t MARK = 0xA5A5;       // surface before drawing
constexpr uint16_t DRAWN = 0x1234;      // every drawn pixel (block 9 gives it for any texel and level)
constexpr uint32_t ROW = 1;             // the rendered row the cases use
constexpr uint16_t Z16 = 800;           // trunc(8 z) at z = 100

struct seg {
    uint32_t s, e, kind;
    bool operator==(const seg&) const = default;
};
using segs = std::vector<seg>;

struct InsetWalk : ::testing::Test {
    std::vector<uint8_t> surface = std::vector<uint8_t>(PITCH * 8);
    uint16_t texture[64 * 64] = {};

    void SetUp() override
    {
        for (auto& level : light_tables[inset_light_block][0])
            std::fill(std::begin(level), std::end(level), DRAWN);
        for (int ch = 1; ch < 3; ++ch)
            for (auto& level : light_tables[inset_light_block][ch])
                std::fill(std::begin(level), std::end(level), uint16_t(0));
        for (auto& s : depth_cue_slopes)
            s[0] = s[1] = 0.0f;
        std::fill(std::begin(depth_cue_table), std::end(depth_cue_table), 0u);
        depth_cue_table[1] = 0xFFFFFFFFu;
        current_texture = texture;
        proj_centre_x = 32.0f;
        // A flat plane at z = 100 with light level 0.
        span_gradients = span_planes{};
        span_gradients.g.iz = 0.01f;
        span_gradients.row_iz = 0.0f;
        window_origin = surface.data();
        row_pitch = 2 * PITCH;
        row_half_pitch = PITCH;
        span_row_stride = STRIDE;
        row_full_end = 640;
        for (uint32_t r = 0; r < 2; ++r)
            span_buffer[r * WORDS] = md::span::SBUF_HEAD_EMPTY;
    }

    uint32_t* row() { return span_buffer + ROW * WORDS; }
    uint16_t* depth_row() { return depth_buffer + ROW * row_pitch / 2; }

    // A row list of `entries` in x order, appended from word 3.
    void set_row(const segs& entries)
    {
        uint32_t* r = row();
        if (entries.empty()) {
            r[0] = md::span::SBUF_HEAD_EMPTY;
            return;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint32_t next = i + 1 < entries.size() ? uint32_t(4 + i) : md::span::SBUF_NO_NEXT;
            r[3 + i] = md::span::make_entry(entries[i].s, entries[i].e, next, entries[i].kind);
        }
        r[0] = 3;
        r[1] = uint32_t(3 + entries.size() - 1);
        r[2] = uint32_t(3 + entries.size());
    }

    // The row's coverage, neighbours of one kind joined (how entries split is free).
    segs read_row()
    {
        segs out;
        const uint32_t* r = row();
        if (r[0] == md::span::SBUF_HEAD_EMPTY || r[0] == md::span::SBUF_HEAD_FULL)
            return out;
        for (uint32_t i = r[0], n = 0; i != md::span::SBUF_NO_NEXT && n < WORDS; i = md::span::entry_next(r[i]), ++n) {
            const seg g{md::span::entry_start(r[i]), md::span::entry_end(r[i]), md::span::entry_kind(r[i])};
            if (!out.empty() && out.back().e == g.s && out.back().kind == g.kind)
                out.back().e = g.e;
            else
                out.push_back(g);
        }
        return out;
    }

    uint16_t pixel(uint32_t x, uint32_t lower) const
    {
        uint16_t p;
        std::memcpy(&p, surface.data() + ROW * 2 * PITCH + lower * PITCH + 2 * size_t(x), 2);
        return p;
    }

    // Rendered pixels drawn in this row: both surface pixels of both surface rows.
    std::vector<bool> drawn() const
    {
        std::vector<bool> d(640);
        for (uint32_t x = 0; x < 640; ++x) {
            const bool all = pixel(2 * x, 0) == DRAWN && pixel(2 * x + 1, 0) == DRAWN && pixel(2 * x, 1) == DRAWN &&
                             pixel(2 * x + 1, 1) == DRAWN;
            const bool none = pixel(2 * x, 0) == MARK && pixel(2 * x + 1, 0) == MARK && pixel(2 * x, 1) == MARK &&
                              pixel(2 * x + 1, 1) == MARK;
            EXPECT_TRUE(all || none) << "rendered pixel " << x << " half drawn";
            d[x] = all;
        }
        return d;
    }

    // Inserts [left, right) of kind `kind` into the row prepared with `entries`, the depth row
    // filled with `depth`; the rendered pixels drawn.
    std::vector<bool> insert(const segs& entries, uint32_t left, uint32_t right, uint32_t kind, uint16_t depth)
    {
        std::fill(reinterpret_cast<uint16_t*>(surface.data()), reinterpret_cast<uint16_t*>(surface.data() + surface.size()),
                  MARK);
        std::fill(depth_row(), depth_row() + 640, depth);
        set_row(entries);
        edge_first_row = ROW;
        edge_end_row = ROW + 1;
        span_edge_table[ROW] = {uint16_t(left), uint16_t(right)};
        if (kind == md::span::KIND_TERRAIN)
            inset_walk_terrain();
        else
            inset_walk_model_tex64();
        return drawn();
    }
};

segs parts_of(const std::vector<bool>& d)
{
    segs out;
    for (uint32_t x = 0; x < d.size(); ++x) {
        if (!d[x])
            continue;
        if (!out.empty() && out.back().e == x)
            out.back().e = x + 1;
        else
            out.push_back({x, x + 1, 0});
    }
    return out;
}

TEST_F(InsetWalk, SpansMergeDrawTheirVisiblePartsAndLeaveCoverageAndKinds)
{
    // Kinds: 0 solid terrain, 1 model with depth. Gap parts are drawn whatever the depth row
    // holds; depth-tested parts only over a farther depth: with the depth row at 0 (nearest)
    // only the gap parts show, with 0xFFFF the gap and depth-tested parts together.
    struct row_case {
        const char* name;
        segs before;
        uint32_t left, right, kind;
        segs gaps, tested, after;
    };
    const row_case cases[] = {
        {"terrain into an empty row", {}, 10, 20, 0, {{10, 20, 0}}, {}, {{10, 20, 0}}},
        {"model into an empty row", {}, 10, 20, 1, {{10, 20, 0}}, {}, {{10, 20, 1}}},
        {"terrain over two model spans", {{10, 20, 1}, {30, 40, 1}}, 15, 35, 0, {{20, 30, 0}},
         {{15, 20, 0}, {30, 35, 0}}, {{10, 15, 1}, {15, 35, 0}, {35, 40, 1}}},
        {"model over terrain", {{10, 40, 0}}, 0, 50, 1, {{0, 10, 0}, {40, 50, 0}}, {},
         {{0, 10, 1}, {10, 40, 0}, {40, 50, 1}}},
        {"terrain inside terrain", {{10, 40, 0}}, 15, 25, 0, {}, {}, {{10, 40, 0}}},
        {"model inside model", {{10, 40, 1}}, 15, 25, 1, {}, {{15, 25, 0}}, {{10, 40, 1}}},
        {"terrain inside model", {{10, 40, 1}}, 15, 25, 0, {}, {{15, 25, 0}}, {{10, 15, 1}, {15, 25, 0}, {25, 40, 1}}},
        {"model across a model and gaps", {{10, 20, 1}}, 5, 25, 1, {{5, 10, 0}, {20, 25, 0}}, {{10, 20, 0}},
         {{5, 25, 1}}},
        {"gap filled between two terrain spans", {{0, 10, 0}, {20, 30, 0}}, 5, 25, 0, {{10, 20, 0}}, {}, {{0, 30, 0}}},
        {"empty span", {}, 12, 12, 0, {}, {}, {}},
    };
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.name);
        const segs gaps = parts_of(insert(c.before, c.left, c.right, c.kind, 0));
        EXPECT_EQ(gaps, c.gaps);
        const segs all = parts_of(insert(c.before, c.left, c.right, c.kind, 0xFFFF));
        EXPECT_EQ(read_row(), c.after);
        // Depth-tested parts: drawn over the far depth row but not over the near one.
        std::vector<bool> tested(640);
        for (const seg& g : all)
            for (uint32_t x = g.s; x < g.e; ++x)
                tested[x] = true;
        for (const seg& g : gaps)
            for (uint32_t x = g.s; x < g.e; ++x)
                tested[x] = false;
        EXPECT_EQ(parts_of(tested), c.tested);
        // Model parts, gap or depth-tested, write their depth; terrain gaps write none.
        for (const seg& g : all)
            for (uint32_t x = g.s; x < g.e; ++x) {
                const bool over_gap = std::any_of(gaps.begin(), gaps.end(), [x](const seg& p) { return x >= p.s && x < p.e; });
                const uint16_t want = c.kind == 0 && over_gap ? 0xFFFF : Z16;
                ASSERT_EQ(depth_row()[x], want) << "x " << x;
            }
    }
}

TEST_F(InsetWalk, FirstSpanOfAnEmptyRowIsItsOnlyEntry)
{
    for (uint32_t kind : {0u, 1u}) {
        insert({}, 10, 20, kind, 0xFFFF);
        const uint32_t* r = row();
        EXPECT_EQ(r[0], 3u);
        EXPECT_EQ(r[1], 3u);
        EXPECT_EQ(r[2], 4u);
        EXPECT_EQ(r[3], md::span::make_entry(10, 20, md::span::SBUF_NO_NEXT, kind));
    }
}

TEST_F(InsetWalk, FullRowMarkAndFullRowsLeftAlone)
{
    row_full_end = 64;
    // Filling the rest of a row from 0 to row_full_end marks it, whatever the kind.
    insert({{10, 20, 1}}, 0, 64, 0, 0xFFFF);
    EXPECT_EQ(row()[0], md::span::SBUF_HEAD_FULL);
    insert({{10, 20, 1}}, 0, 64, 1, 0xFFFF);
    EXPECT_EQ(row()[0], md::span::SBUF_HEAD_FULL);
    // Covered, but the last entry (after the terrain one) does not start at 0: no mark.
    insert({{10, 20, 0}}, 0, 64, 1, 0xFFFF);
    EXPECT_EQ(row()[0], 3u);
    // An insertion into an empty row never marks it; an end other than row_full_end neither.
    insert({}, 0, 64, 0, 0xFFFF);
    EXPECT_EQ(row()[0], 3u);
    insert({{10, 20, 0}}, 0, 63, 0, 0xFFFF);
    EXPECT_EQ(row()[0], 3u);

    // A marked row is neither drawn into nor changed.
    std::vector<uint32_t> before(row(), row() + WORDS);
    before[0] = md::span::SBUF_HEAD_FULL;
    std::fill(reinterpret_cast<uint16_t*>(surface.data()), reinterpret_cast<uint16_t*>(surface.data() + surface.size()), MARK);
    std::copy(before.begin(), before.end(), row());
    span_edge_table[ROW] = {5, 30};
    edge_first_row = ROW;
    edge_end_row = ROW + 1;
    inset_walk_terrain();
    EXPECT_TRUE(parts_of(drawn()).empty());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), row()));
}

TEST_F(InsetWalk, ARowWithoutRoomDropsTheSpanWhole)
{
    // 97 one-pixel terrain entries fill a 400-byte slot; a model span that needs one more entry
    // is dropped: nothing drawn, the row as it was, the drop counted. One that needs none goes in.
    segs full;
    for (uint32_t i = 0; i < 97; ++i)
        full.push_back({4 * i, 4 * i + 1, 0});
    insert(full, 0, 0, 0, 0xFFFF);
    std::vector<uint32_t> before(row(), row() + WORDS);
    const uint32_t drops = inset_span_drops;
    EXPECT_TRUE(parts_of(insert(full, 386, 387, 1, 0xFFFF)).empty());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), row()));
    EXPECT_EQ(inset_span_drops, drops + 1);
    // Joining two entries across the gap between them frees one.
    EXPECT_EQ(parts_of(insert(full, 1, 4, 0, 0xFFFF)), (segs{{1, 4, 0}}));
    EXPECT_EQ(inset_span_drops, drops + 1);
    EXPECT_EQ(read_row().front(), (seg{0, 5, 0}));
    EXPECT_EQ(read_row().size(), 96u);
}

TEST_F(InsetWalk, ScanOutFillsWhatNoSpanCovered)
{
    constexpr uint32_t BG = 0x2AC92AC9;
    inset_background_colour = BG;
    render_width = 64;
    render_rows = 4;
    std::fill(reinterpret_cast<uint16_t*>(surface.data()), reinterpret_cast<uint16_t*>(surface.data() + surface.size()), MARK);
    // Row 0 empty; row 1 entries [10, 20) and [30, 40); row 2 covered 0-64 by two entries; row 3
    // marked full although its list would leave gaps.
    span_buffer[0] = md::span::SBUF_HEAD_EMPTY;
    set_row({{10, 20, 0}, {30, 40, 1}});
    uint32_t* r2 = span_buffer + 2 * WORDS;
    r2[0] = 3, r2[1] = 4, r2[2] = 5;
    r2[3] = md::span::make_entry(0, 30, 4, 0);
    r2[4] = md::span::make_entry(30, 64, md::span::SBUF_NO_NEXT, 1);
    uint32_t* r3 = span_buffer + 3 * WORDS;
    r3[0] = md::span::SBUF_HEAD_FULL;
    inset_scanout_sw();

    auto px = [&](uint32_t surface_row, uint32_t x) {
        uint16_t p;
        std::memcpy(&p, surface.data() + surface_row * PITCH + 2 * size_t(x), 2);
        return p;
    };
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t half = 0; half < 2; ++half)
            for (uint32_t x = 0; x < 140; ++x) {
                const uint32_t rx = x / 2;
                bool bg = false;
                if (x < 128) {
                    if (r == 0)
                        bg = true;
                    else if (r == 1)
                        bg = rx < 10 || (rx >= 20 && rx < 30) || rx >= 40;
                }
                ASSERT_EQ(px(2 * r + half, x), bg ? uint16_t(BG) : MARK) << "row " << r << " half " << half << " x " << x;
            }
}

} // namespace
