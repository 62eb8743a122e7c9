// The cockpit's files of the generated demo pack: every panel picture of the three sets checks as
// a sprite and lies on the screen outside the view window and the console pages; lit pictures and
// their " back" twins share their layout; meters have the set's heights; console frames surround
// their pages; the panel paints every pixel the coverage hides from the 3-D view; the horizon
// ball's files have their layouts and the ball sits on the panel.
#include "cockpit/panel_sets.h"
#include "span/span_buffer.h"
#include "pack/pack.h"
#include "shell/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int SW = 640, SH = 480, PAGE = 128;
constexpr int VIEW_L = 140, VIEW_T = 40, VIEW_R = 500, VIEW_B = 283;

struct console_case {
    int x, y, keys;
};
struct set_case {
    std::string prefix;
    std::vector<std::string> panels;  // image 0 (and EF's image 42)
    std::vector<console_case> consoles;
    int meters[3];                    // speed, damage, energy rows
    int kind;                         // the cockpit kind that shows the set's panels
    int ball_x, ball_y;               // horizon ball position of that kind
    size_t count;                     // pictures the set loads
};

// A set as the cockpit reads it (its names, consoles and meters from cockpit/panel_sets.h), with
// a cockpit kind that shows it and that kind's horizon ball position.
set_case from_cockpit(const panel_set& ps, int kind, int ball_x, int ball_y)
{
    set_case c{ps.prefix, {std::string(ps.prefix) + " " + ps.panel + ".lcb"}, {}, {}, kind, ball_x, ball_y, size_t(ps.count)};
    if (ps.extra)
        c.panels.push_back(std::string(ps.prefix) + " " + ps.extra + ".lcb");
    for (int k = 0; k < ps.console_count; ++k)
        c.consoles.push_back({ps.start[k].x, ps.start[k].y, ps.pages});
    for (int m = 0; m < 3; ++m)
        c.meters[m] = ps.meters[m];
    return c;
}

const set_case sets[] = {
    from_cockpit(PANEL_SET_ES, 2, 384, 333),
    from_cockpit(PANEL_SET_EF, 1, 298, 334),
    from_cockpit(PANEL_SET_EH, 3, 555, 361),
};

// Lit and unlit twins by their lit name.
std::vector<std::string> twins(const set_case& s)
{
    const std::string p = s.prefix + " ";
    std::vector<std::string> n;
    for (const char* m : {"Meter Speed", "Meter Damage", "Meter Energy", "Meter Speed Reverse", "Button Engine",
                          "Button Sonar", "Button Comm", "Button Headlights", "Sign Docking", "Sign Mission"})
        n.push_back(p + m + ".lcb");
    for (size_t c = 0; c < s.consoles.size(); ++c)
        for (int k = 1; k <= s.consoles[c].keys; ++k)
            n.push_back(p + "Console " + std::to_string(c + 1) + "-" + std::to_string(k) + ".lcb");
    return n;
}
std::string back(const std::string& lit) { return lit.substr(0, lit.size() - 4) + " back.lcb"; }

std::vector<std::string> all_names(const set_case& s)
{
    std::vector<std::string> n = s.panels;
    n.push_back(s.prefix + " Border.lcb");
    for (const std::string& t : twins(s)) {
        n.push_back(t);
        n.push_back(back(t));
    }
    return n;
}

// A sprite drawn on an empty screen: pixel values, -1 where it draws nothing.
struct drawn {
    bool ok = false;
    int rows = 0;
    std::vector<uint32_t> controls;  // its run words in order, a single pixel's value left out
    std::vector<int32_t> px = std::vector<int32_t>(size_t(SW) * SH, -1);
    bool at(int x, int y) const { return px[size_t(y) * SW + size_t(x)] >= 0; }
};

uint32_t u32(const std::vector<uint8_t>& b, size_t i)
{
    return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
}

drawn draw(const std::vector<uint8_t>& b)
{
    drawn d;
    if (b.size() < 8 || !sprite_check(b.data(), uint32_t(b.size())) || (u32(b, 0) & SPRITE_LCC))
        return d;
    const int row0 = int(u32(b, 0) & 0xFFFF), col = int(u32(b, 0) >> 16);
    int y = row0, x = col;
    auto plot = [&](uint32_t v) {
        if (x < 0 || x >= SW || y < 0 || y >= SH)
            return false;
        d.px[size_t(y) * SW + size_t(x)] = int32_t(v & 0xFFFF);
        ++x;
        return true;
    };
    for (size_t p = 4; p + 4 <= b.size();) {
        uint32_t w = u32(b, p);
        p += 4;
        d.controls.push_back(w & SPRITE_SINGLE ? w & 0xFFFF : w);
        x += int(w & SPRITE_SKIP_MASK) / 2;
        if (w & SPRITE_SINGLE) {
            if (!plot(w >> 16))
                return d;
        } else {
            for (uint32_t k = 0; k < (w >> 16); ++k, p += 4)
                if (!plot(u32(b, p)) || !plot(u32(b, p) >> 16))
                    return d;
        }
        if (w & SPRITE_END_ROW) {
            ++d.rows;
            if (w & SPRITE_END_IMAGE) {
                d.ok = true;
                return d;
            }
            ++y;
            x = col;
        }
    }
    return d;
}

bool in_page(const set_case& s, int x, int y)
{
    for (const console_case& c : s.consoles)
        if (x >= c.x && x < c.x + PAGE && y >= c.y && y < c.y + PAGE)
            return true;
    return false;
}
bool in_view(int x, int y) { return x >= VIEW_L && x < VIEW_R && y >= VIEW_T && y < VIEW_B; }

class CockpitFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        ASSERT_EQ(pack_open_close(1), 1) << pack_open_error();
    }
    void TearDown() override { pack_open_close(2); }

    static std::vector<uint8_t> read(const std::string& name)
    {
        std::vector<uint8_t> b(pack_file_size(name.c_str()));
        if (b.empty() || pack_read(name.c_str(), b.data(), uint32_t(b.size())) != b.size())
            b.clear();
        return b;
    }
    static drawn picture(const std::string& name) { return draw(read(name)); }
    // The panel pictures of a set drawn together.
    static drawn panel(const set_case& s)
    {
        drawn all;
        for (const std::string& n : s.panels) {
            drawn d = picture(n);
            for (size_t i = 0; i < d.px.size(); ++i)
                if (d.px[i] >= 0)
                    all.px[i] = d.px[i];
        }
        return all;
    }
};

TEST_F(CockpitFiles, EveryPictureChecksAndLiesOnThePanel)
{
    for (const set_case& s : sets) {
        std::vector<std::string> names = all_names(s);
        ASSERT_EQ(names.size(), s.count) << s.prefix;
        for (const std::string& n : names) {
            std::vector<uint8_t> b = read(n);
            ASSERT_FALSE(b.empty()) << n;
            sprite_info info{};
            ASSERT_TRUE(sprite_check(b.data(), uint32_t(b.size()), &info)) << n;
            EXPECT_TRUE(info.absolute) << n;
            drawn d = draw(b);
            ASSERT_TRUE(d.ok) << n << " leaves the screen";
            int stray = 0;
            for (int y = 0; y < SH; ++y)
                for (int x = 0; x < SW; ++x)
                    stray += d.at(x, y) && (in_view(x, y) || in_page(s, x, y));
            EXPECT_EQ(stray, 0) << n << " draws into the view window or a console page";
        }
    }
}

// The split blit switches from the back picture to the full one at the same offset, and a lamp's
// or key's redraw replaces the other twin: twins share position and run layout word for word.
TEST_F(CockpitFiles, TwinsShareTheirLayoutAndMetersTheirHeights)
{
    for (const set_case& s : sets) {
        for (const std::string& lit : twins(s)) {
            std::vector<uint8_t> a = read(lit), b = read(back(lit));
            ASSERT_FALSE(a.empty() || b.empty()) << lit;
            EXPECT_EQ(u32(a, 0), u32(b, 0)) << lit;
            EXPECT_EQ(draw(a).controls, draw(b).controls) << lit;
        }
        const std::string p = s.prefix + " Meter ";
        const char* meters[4] = {"Speed", "Damage", "Energy", "Speed Reverse"};
        for (int i = 0; i < 4; ++i) {
            drawn d = picture(p + meters[i] + ".lcb");
            EXPECT_EQ(d.rows, s.meters[i == 3 ? 0 : i]) << p << meters[i];
        }
        EXPECT_EQ(picture(p + "Speed.lcb").controls, picture(p + "Speed Reverse.lcb").controls) << s.prefix;
    }
}

TEST_F(CockpitFiles, ConsoleFramesSurroundTheirPages)
{
    for (const set_case& s : sets)
        for (size_t c = 0; c < s.consoles.size(); ++c) {
            const console_case& k = s.consoles[c];
            for (int key = 1; key <= k.keys; ++key) {
                const std::string lit =
                    s.prefix + " Console " + std::to_string(c + 1) + "-" + std::to_string(key) + ".lcb";
                for (const std::string& n : {lit, back(lit)}) {
                    drawn d = picture(n);
                    ASSERT_TRUE(d.ok) << n;
                    int gaps = 0;
                    for (int i = -1; i <= PAGE; ++i)
                        gaps += !d.at(k.x + i, k.y - 1) + !d.at(k.x + i, k.y + PAGE) + !d.at(k.x - 1, k.y + i) +
                                !d.at(k.x + PAGE, k.y + i);
                    EXPECT_EQ(gaps, 0) << n;
                }
            }
        }
}

// The coverage rows of a kind tell the 3-D view which pixels it does not draw: the panel (or a
// console page) must paint each of them, and none may lie in the view window. The Border, drawn
// every frame at low resolution, repeats the panel's pixels round the window's edge.
TEST_F(CockpitFiles, PanelPaintsWhatTheCoverageHides)
{
    for (const set_case& s : sets) {
        drawn p = panel(s);
        for (bool half : {false, true}) {
            const char* name = md::span::sbuf_coverage_name(s.kind, 0, 1, half);
            ASSERT_NE(name, nullptr);
            std::vector<uint8_t> b = read(name);
            const uint32_t rows = half ? 240 : 480;
            ASSERT_TRUE(md::span::sbuf_coverage_valid(b.data(), b.size(), rows)) << name;
            int unpainted = 0, hidden_view = 0;
            // The row records follow the row table one after another.
            size_t at = size_t(rows) * 4;
            for (uint32_t r = 0; r < rows; ++r, at += 4 + 4 * size_t(u32(b, at))) {
                const uint32_t n = u32(b, at);
                auto word = [&](uint32_t i) { return u32(b, at + 4 + 4 * i); };
                std::vector<bool> covered(SW, false);
                if (word(0) == md::span::SBUF_HEAD_FULL) {
                    covered.assign(SW, true);
                } else if (word(0) != md::span::SBUF_HEAD_EMPTY) {
                    for (uint32_t i = word(0), steps = 0; i < n && steps < n; i = md::span::entry_next(word(i)), ++steps)
                        for (uint32_t x = md::span::entry_start(word(i)); x < md::span::entry_end(word(i)); ++x)
                            covered[x] = true;
                }
                // At half resolution a rendered pixel is two screen pixels across and down.
                for (int y = half ? 2 * int(r) : int(r); y <= (half ? 2 * int(r) + 1 : int(r)); ++y)
                    for (int x = 0; x < SW; ++x)
                        if (covered[size_t(half ? x / 2 : x)]) {
                            unpainted += !p.at(x, y) && !in_page(s, x, y);
                            hidden_view += in_view(x, y);
                        }
            }
            EXPECT_EQ(unpainted, 0) << name << " hides pixels the " << s.prefix << " panel leaves open";
            EXPECT_EQ(hidden_view, 0) << name << " hides the view window";
        }

        drawn border = picture(s.prefix + " Border.lcb");
        ASSERT_TRUE(border.ok) << s.prefix;
        int differing = 0;
        for (size_t i = 0; i < border.px.size(); ++i)
            differing += border.px[i] >= 0 && border.px[i] != p.px[i];
        EXPECT_EQ(differing, 0) << s.prefix << " Border";
        for (int x = VIEW_L - 1; x <= VIEW_R; ++x)
            EXPECT_TRUE(border.at(x, VIEW_T - 1) && border.at(x, VIEW_B)) << s.prefix << " column " << x;
        for (int y = VIEW_T - 1; y <= VIEW_B; ++y)
            EXPECT_TRUE(border.at(VIEW_L - 1, y) && border.at(VIEW_R, y)) << s.prefix << " row " << y;
    }
}

// "horizon.565" holds at least 159 rows of 80 pixels; the sphere mask's rows stay inside the
// 80-pixel rotated image and end with a 0 word within 50 words; the ball it copies sits on the
// panel of each set, clear of the view window and the pages.
TEST_F(CockpitFiles, HorizonBallFilesFitAndTheBallSitsOnThePanel)
{
    const uint32_t picture_bytes = pack_file_size("horizon.565");
    EXPECT_EQ(picture_bytes % 160, 0u);
    EXPECT_GE(picture_bytes / 160, 159u);

    std::vector<uint8_t> m = read("horizon Sphere.dat");
    ASSERT_GE(m.size(), 4u);
    ASSERT_LE(m.size(), 100u);
    auto word = [&](size_t i) { return uint16_t(m[2 * i] | m[2 * i + 1] << 8); };
    struct span {
        int row, first, count;
    };
    std::vector<span> spans;
    size_t i = 1;
    for (; 2 * i + 1 < m.size() && word(i) != 0; ++i) {
        const uint16_t w = word(i);
        const int first = (w & 0x7F) / 2, count = ((w >> 7) & 1) + 2 * ((w >> 8) & 0x7F) + (w >> 15);
        EXPECT_EQ(w & 1, 0) << "mask word " << i;
        EXPECT_LE(first + count, 80) << "mask word " << i;
        spans.push_back({int(i) + 16, first, count});
    }
    ASSERT_LT(2 * i + 1, m.size()) << "the mask has no end";
    EXPECT_LE(16 + int(spans.size()), 80);

    for (const set_case& s : sets) {
        drawn p = panel(s);
        int off_panel = 0;
        for (const span& sp : spans) {
            const int y = s.ball_y - 17 + word(0) + (sp.row - 17);
            for (int x = s.ball_x - 17 + sp.first; x < s.ball_x - 17 + sp.first + sp.count; ++x)
                off_panel += x < 0 || x >= SW || y < 0 || y >= SH || !p.at(x, y);
        }
        EXPECT_EQ(off_panel, 0) << s.prefix;
    }
}

} // namespace
