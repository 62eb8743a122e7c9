#include "span/scanout.h"

#include <gtest/gtest.h>

#include "span_test_util.h"

#include <string>
#include <vector>

using namespace md::span;

namespace {

constexpr uint16_t BG = 0x1A2B;
constexpr uint16_t UNTOUCHED = 0xDEAD;
constexpr uint16_t LIT = 0x0F0F;
constexpr uint32_t W = 8;          // span pixels per row
constexpr uint32_t PAD = 2;        // screen pixels right of the view, never written

using Ent = spantest::Piece; // start, end, kind, flag, layer word

// A zeroed row slot holding `ents` in order (layered entries take two words).
void make_row(uint32_t* row, const std::vector<Ent>& ents)
{
    std::fill(row, row + SBUF_ROW_WORDS, 0u);
    spantest::build_row(row, ents);
}

// Span rows used by most tests ('B' background, 'L' lit, '.' untouched):
//   0 empty                                    BBBBBBBB
//   1 fully covered                            ........
//   2 terrain [0,2) model [3,5) layered [5,7) (depth drawn at 6)   ..B..L.B
//   3 zero-width layered at 2, model [2,8) to the right bound       BB......
const char* const kSpanRows[] = {"BBBBBBBB", "........", "..B..L.B", "BB......"};
constexpr uint32_t ROWS = 4;

struct Scene {
    std::vector<uint32_t> slots;
    std::vector<uint16_t> depth;    // one u16 per span pixel, rows at span_row_pitch
    std::vector<uint16_t> frame;
    size_t screen_w = 0, screen_h = 0;
    ScanoutParams p;

    // `px`: screen pixels per span pixel across; `rows_per`: screen rows per span row;
    // `stride`: slot stride in words.
    Scene(uint32_t px, uint32_t rows_per, uint32_t stride)
    {
        slots.assign(size_t(ROWS) * stride, 0u);
        screen_w = W * px + PAD;
        screen_h = ROWS * rows_per;
        frame.assign(screen_w * screen_h, UNTOUCHED);
        size_t pitch_bytes = screen_w * 2 * rows_per;
        depth.assign(pitch_bytes / 2 * ROWS, 0xFFFF);
        auto row = [&](uint32_t r) { return slots.data() + size_t(r) * stride; };
        make_row(row(0), {});
        make_row(row(1), {});
        row(1)[0] = SBUF_HEAD_FULL;
        make_row(row(2), {{0, 2, KIND_TERRAIN}, {3, 5, KIND_MODEL}, {5, 7, KIND_LAYERED, false, 0x123}});
        depth[2 * pitch_bytes / 2 + 6] = 0x0400;
        make_row(row(3), {{2, 2, KIND_LAYERED3, true, 0x7}, {2, 8, KIND_MODEL}});
        p.left = 0; p.right = W; p.top = 0; p.bottom = ROWS;
        p.span_rows = slots.data();
        p.span_row_stride = stride;
        p.frame = reinterpret_cast<uint8_t*>(frame.data());
        p.depth = reinterpret_cast<const uint8_t*>(depth.data());
        p.span_row_pitch = pitch_bytes;
        p.background_pair = uint32_t(BG) * 0x10001u;
    }
};

// Marks every undrawn pixel of a layered entry with LIT, recording each call.
struct Calls {
    std::vector<ScanoutLayered> seen;
};
void lit_hook(void* ctx, PixelMode mode, const ScanoutLayered& l)
{
    static_cast<Calls*>(ctx)->seen.push_back(l);
    size_t step = mode == PixelMode::Mode1x1 ? 1 : 2;
    auto* f = reinterpret_cast<uint16_t*>(l.frame);
    for (uint32_t x = l.x0; x < l.x1; ++x, f += step) {
        if (l.depth_row[x] != 0xFFFF) continue;
        for (size_t i = 0; i < step; ++i) {
            f[i] = LIT;
            if (mode == PixelMode::Mode2x2) f[l.frame_row_pitch / 2 + i] = LIT;
        }
    }
}

// Expected screen: each span pixel of kSpanRows expanded to px x rows_written screen
// pixels; `L` as `lit`; rows below the written ones and the padding untouched.
std::vector<uint16_t> expected(uint32_t px, uint32_t rows_per, uint32_t rows_written, uint16_t lit)
{
    size_t sw = W * px + PAD;
    std::vector<uint16_t> out(sw * ROWS * rows_per, UNTOUCHED);
    for (uint32_t r = 0; r < ROWS; ++r)
        for (uint32_t x = 0; x < W; ++x) {
            char c = kSpanRows[r][x];
            uint16_t v = c == 'B' ? BG : c == 'L' ? lit : UNTOUCHED;
            for (uint32_t dy = 0; dy < rows_written; ++dy)
                for (uint32_t dx = 0; dx < px; ++dx) out[(r * rows_per + dy) * sw + x * px + dx] = v;
        }
    return out;
}

std::string dump(const std::vector<uint16_t>& f, size_t w)
{
    std::string s;
    char buf[8];
    for (size_t i = 0; i < f.size(); ++i) {
        snprintf(buf, sizeof buf, "%04x%c", f[i], (i + 1) % w ? ' ' : '\n');
        s += buf;
    }
    return s;
}

struct ModeCase {
    const char* name;
    PixelMode mode;
    uint32_t px, rows_per, rows_written, stride;
};
const ModeCase kModes[] = {
    {"1x1", PixelMode::Mode1x1, 1, 1, 1, SBUF_ROW_WORDS},
    {"1x1 light", PixelMode::Mode1x1, 1, 2, 1, 2 * SBUF_ROW_WORDS},
    {"2x2", PixelMode::Mode2x2, 2, 2, 2, SBUF_ROW_WORDS},
    {"2x1", PixelMode::Mode2x1, 2, 2, 1, SBUF_ROW_WORDS},
};

} // namespace

TEST(Scanout, GapsBackgroundSolidsSkippedUnlitLayeredInEveryMode)
{
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        Scene s(m.px, m.rows_per, m.stride);
        std::vector<uint32_t> slots_before = s.slots;
        std::vector<uint16_t> depth_before = s.depth;
        sbuf_scanout(m.mode, s.p);
        EXPECT_EQ(dump(s.frame, s.screen_w), dump(expected(m.px, m.rows_per, m.rows_written, BG), s.screen_w));
        EXPECT_EQ(s.slots, slots_before);
        EXPECT_EQ(s.depth, depth_before);
    }
}

TEST(Scanout, LayeredEntriesGoToTheHookAtTheirOwnFramePosition)
{
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        Scene s(m.px, m.rows_per, m.stride);
        Calls calls;
        s.p.layered = lit_hook;
        s.p.layered_ctx = &calls;
        sbuf_scanout(m.mode, s.p);
        EXPECT_EQ(dump(s.frame, s.screen_w), dump(expected(m.px, m.rows_per, m.rows_written, LIT), s.screen_w));
        // The zero-width entry of row 3 is passed over.
        ASSERT_EQ(calls.seen.size(), 1u);
        const ScanoutLayered& l = calls.seen[0];
        EXPECT_EQ(l.x0, 5u);
        EXPECT_EQ(l.x1, 7u);
        EXPECT_EQ(l.row_y, 2.0f);
        EXPECT_EQ(l.layer_word, 0x123u);
        EXPECT_EQ(entry_kind(l.entry), KIND_LAYERED);
        EXPECT_EQ(l.frame, s.p.frame + 2 * s.p.span_row_pitch + 5 * 2 * m.px);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.depth_row), s.p.depth + 2 * s.p.span_row_pitch);
        EXPECT_EQ(l.frame_row_pitch, s.p.span_row_pitch / 2);
    }
}

TEST(Scanout, RowsStartFromTopSlotAndHonourTheViewWidth)
{
    // View of rows [2, 4) and 6 span pixels: slot 2 is the first row read, the frame
    // pointer is already that row's, nothing right of the view is written.
    Scene s(1, 1, SBUF_ROW_WORDS);
    make_row(s.slots.data() + 2 * SBUF_ROW_WORDS, {});
    make_row(s.slots.data() + 3 * SBUF_ROW_WORDS, {{1, 3, KIND_MODEL}});
    s.p.top = 2;
    s.p.bottom = 4;
    s.p.right = 6;
    sbuf_scanout_1x1(s.p);
    const uint16_t B = BG, U = UNTOUCHED;
    std::vector<uint16_t> want(s.frame.size(), U);
    size_t w = s.screen_w;
    for (size_t x = 0; x < 6; ++x) want[x] = B;
    for (size_t x : {0, 3, 4, 5}) want[w + x] = B;
    EXPECT_EQ(dump(s.frame, w), dump(want, w));
}

TEST(Scanout, MalformedChainsStopWithoutReadingOutsideTheRow)
{
    struct Bad {
        const char* name;
        uint32_t head, entry;
    };
    const Bad cases[] = {
        {"head past the slot", 400, 0},
        {"entry links to itself", 3, make_entry(1, 2, 3, KIND_MODEL)},
        {"end beyond the view", 3, make_entry(1, 9, SBUF_NO_NEXT, KIND_MODEL)},
        {"end before start", 3, make_entry(4, 2, SBUF_NO_NEXT, KIND_MODEL)},
        {"layered entry in the last word", 299, make_entry(1, 2, SBUF_NO_NEXT, KIND_LAYERED)},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.name);
        Scene s(1, 1, SBUF_ROW_WORDS);
        s.p.bottom = 1;
        uint32_t* row = s.slots.data();
        std::fill(row, row + SBUF_ROW_WORDS, 0u);
        row[0] = b.head;
        if (b.head < SBUF_ROW_WORDS) row[b.head] = b.entry;
        sbuf_scanout_1x1(s.p);
        // Whatever the row says, nothing beyond the view is written and the gap up to the
        // first entry gets the background.
        for (size_t x = W; x < s.screen_w; ++x) EXPECT_EQ(s.frame[x], UNTOUCHED);
        EXPECT_EQ(s.frame[0], BG);
    }
}
