// The menus' files of the generated demo pack: sizes, glyph styles the font drawers can walk,
// labels that blend into the backdrop's panel, and sprites that check and sit where drawn.
#include "pack/pack.h"
#include "shell/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class MenuFiles : public ::testing::Test {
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
    static uint16_t word(const std::vector<uint8_t>& b, size_t i) { return uint16_t(b[2 * i] | b[2 * i + 1] << 8); }
};

TEST_F(MenuFiles, HaveTheSizesTheMenusRead)
{
    struct sized {
        std::string name;
        uint32_t size;
    };
    std::vector<sized> files = {{"charset.dat", 35200},   {"charset2.dat", 35200}, {"charset.pal", 512},
                                {"charset2.pal", 512},    {"zs.dat", 4096},        {"menuback.565", 614400},
                                {"credits.565", 614400},  {"credits2.565", 614400}, {"join.565", 614400},
                                {"murkdepthtm.565", 614400}};
    for (int n = 0; n < 22; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "main%04d.565", n);
        files.push_back({name, 144 * 480 * 2});
    }
    for (const sized& f : files)
        EXPECT_EQ(pack_file_size(f.name.c_str()), f.size) << f.name;
    for (const char* sound : {"switch.snd", "dockbeep.snd"})
        EXPECT_GT(pack_file_size(sound), 0u) << sound;
}

// Every style ends inside its 64 words and walks at most the glyph's 40 rows, at full size and at
// half size (two entries a drawn row plus the row skipped between); the plain and blink styles
// draw all 40 rows, and the transition styles thin out towards the middle of a transition.
TEST_F(MenuFiles, GlyphStylesStayInsideTheGlyph)
{
    std::vector<uint8_t> zs = read("zs.dat");
    ASSERT_EQ(zs.size(), 4096u);
    int drawn[32];
    for (int s = 0; s < 32; ++s) {
        std::vector<int> skips;
        int k = 0;
        for (; k < 64 && word(zs, size_t(s) * 64 + size_t(k)) != 0xFFFF; ++k) {
            uint16_t skip = word(zs, size_t(s) * 64 + size_t(k));
            ASSERT_EQ(skip % 40, 0) << "style " << s;
            skips.push_back(skip / 40);
        }
        ASSERT_LT(k, 64) << "style " << s << " has no end";
        int full = 0;
        for (int sk : skips)
            full += 1 + sk;
        EXPECT_LE(full, 40) << "style " << s;
        int half = 0;
        for (size_t i = 0; i + 1 < skips.size(); i += 2)
            half += 2 + skips[i] + skips[i + 1];
        EXPECT_LE(half, 40) << "style " << s;
        drawn[s] = int(skips.size());
    }
    for (int s : {0, 1, 2, 3, 4, 5, 6, 16, 17, 18, 19, 20, 21, 22})
        EXPECT_EQ(drawn[s], 40) << "style " << s;
    for (int s = 7; s < 15; ++s) {
        EXPECT_GT(drawn[s], drawn[s + 1]) << "style " << s;
        EXPECT_GT(drawn[s + 16], drawn[s + 17]) << "style " << s + 16;
    }
    EXPECT_GT(drawn[31], 0);
}

// Glyph cells are drawn opaque: the plain font's background index must be the backdrop's panel
// colour all over the item column, the space glyph must be blank and every other glyph inked.
TEST_F(MenuFiles, LabelsSitOnThePanelColour)
{
    std::vector<uint8_t> font = read("charset.dat"), pal = read("charset.pal"), back = read("menuback.565");
    ASSERT_EQ(font.size(), 35200u);
    ASSERT_EQ(pal.size(), 512u);
    ASSERT_EQ(back.size(), 614400u);
    uint16_t panel = word(pal, 0);
    for (int y = 50; y < 440; y += 7)
        for (int x = 190; x < 570; x += 9)
            ASSERT_EQ(word(back, size_t(y) * 640 + size_t(x)), panel) << x << "," << y;
    for (int g = 0; g < 44; ++g) {
        int ink = 0;
        for (int i = 0; i < 800; ++i)
            ink += font[size_t(g) * 800 + size_t(i)] != 0;
        if (g == 41) {
            EXPECT_EQ(ink, 0) << "the space glyph";
        } else {
            EXPECT_GT(ink, 20) << "glyph " << g;
        }
    }
}

// Sprites check; the ones the menus draw relative to a point start at that point (row 0, the
// cursor's tip at its first pixel); the ones drawn at their own position stay on the screen.
TEST_F(MenuFiles, SpritesCheckAndSitWhereTheyAreDrawn)
{
    struct placed {
        std::string name;
        bool relative;
        int max_width, max_rows;
    };
    std::vector<placed> sprites = {{"mouse.lcc", true, 60, 40},      {"mousesel.lcc", true, 60, 40},
                                   {"mscroll0.lcc", true, 20, 13},   {"mscroll1.lcc", true, 20, 13},
                                   {"mslide0.lcc", true, 180, 40},   {"mslide1.lcc", true, 20, 34},
                                   {"demomode.lcc", false, 640, 480}, {"vext.lcc", false, 640, 480},
                                   {"menusprite.lcc", false, 640, 480}};
    for (int k = 2; k < 6; ++k)
        sprites.push_back({"mslide" + std::to_string(k) + ".lcc", true, 20, 40});
    for (int k = 0; k < 16; ++k) {
        sprites.push_back({"ms" + std::to_string(k) + ".lcc", true, 60, 40});
        sprites.push_back({"mp" + std::to_string(k) + ".lcc", true, 60, 40});
    }
    for (const placed& p : sprites) {
        std::vector<uint8_t> s = read(p.name);
        sprite_info info{};
        ASSERT_TRUE(sprite_check(s.data(), uint32_t(s.size()), &info)) << p.name;
        EXPECT_FALSE(info.absolute) << p.name;
        EXPECT_LE(info.width, p.max_width) << p.name;
        if (p.relative) {
            EXPECT_EQ(info.row, 0) << p.name;
        }
        EXPECT_LE(info.row + info.rows, p.max_rows) << p.name;
        EXPECT_GT(info.rows, 0) << p.name;
    }
    // The cursor's hot spot is drawn.
    for (const char* name : {"mouse.lcc", "mousesel.lcc"}) {
        std::vector<uint8_t> s = read(name);
        std::vector<uint16_t> surface(64 * 64, 0xF81F);
        ASSERT_TRUE(sprite_draw(reinterpret_cast<uint8_t*>(surface.data()), 128, 64, 64, 0, 0, s.data(),
                                uint32_t(s.size())));
        EXPECT_NE(surface[0], 0xF81F) << name;
    }
}

} // namespace
