// The message box's layout in the game's font: every text fits the screen it is shown on, wrapped
// at blanks, a word wider than a line split, and a text taller than the screen cut with "...".
#include "platform/box_window.h"
#include "platform/dialog.h"
#include "shell/fonts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line's width in font pixels, from the font's own advances.
int width_of(const std::string& line)
{
    int w = 0;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        w += (u >= GLYPH_FIRST && u <= GLYPH_LAST) ? int(font_b.advances[u - GLYPH_FIRST] / 2) : 4;
    }
    return w;
}

struct BoxLayout : ::testing::Test {
    void SetUp() override { plat_dialog_set_font(font_for_boxes()); }
    void TearDown() override { plat_dialog_set_font(nullptr); }
};

TEST_F(BoxLayout, EveryTextFitsItsScreen)
{
    std::string many_words;
    for (int i = 0; i < 400; ++i)
        many_words += "folder" + std::to_string(i) + " ";
    const std::string one_long_word(700, 'W');
    struct layout_case {
        const char* label;
        std::string text;
        int screen_w, screen_h;
        bool cut;
    };
    const layout_case cases[] = {
        {"short text", "The game cannot start.", 1920, 1080, false},
        {"long text on a small screen", "There is an unrecoverable error.\n" + many_words.substr(0, 900), 800, 600,
         false},
        {"a word wider than the screen", one_long_word, 640, 480, false},
        {"more text than the screen holds", many_words + many_words + many_words, 640, 480, true},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.label);
        const box_layout l = box_lay_out("UNRECOVERABLE ERROR", c.text, {"OK"}, c.screen_w, c.screen_h);
        ASSERT_GE(l.scale, 1);
        EXPECT_LE(l.width, c.screen_w);
        EXPECT_LE(l.height, c.screen_h);
        EXPECT_EQ(l.cut, c.cut);
        std::string joined;
        for (const std::string& line : l.lines) {
            EXPECT_LE(width_of(line) * l.scale, l.width) << line;
            joined += line;
        }
        // Nothing is lost but the blanks and line ends it was wrapped at (and the cut's end).
        std::string plain;
        for (char ch : c.text)
            if (ch != ' ' && ch != '\n')
                plain += ch;
        std::string kept;
        for (char ch : joined)
            if (ch != ' ')
                kept += ch;
        if (c.cut) {
            ASSERT_GE(kept.size(), 3u);
            EXPECT_EQ(kept.substr(kept.size() - 3), "...");
            kept.resize(kept.size() - 3);
            EXPECT_EQ(plain.compare(0, kept.size(), kept), 0);
        } else {
            EXPECT_EQ(kept, plain);
        }
    }
}

TEST_F(BoxLayout, WithoutAFontThereIsNoLayout)
{
    plat_dialog_set_font(nullptr);
    EXPECT_EQ(box_lay_out("caption", "text", {"OK"}, 1920, 1080).width, 0);
}

} // namespace
