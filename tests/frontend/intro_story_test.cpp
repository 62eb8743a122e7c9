// The intro story's schedule under the fake clock, read from what it draws and plays.
#include "tests/frontend/menu_support.h"

#include "frontend/campaign.h"
#include "shell/video.h"
#include "tests/support/fake_clock.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace {

uint16_t BACKGROUND = 0x0841;
// The story's greens: the settled letters and the two behind the newest (0x07E0).
constexpr uint16_t SETTLED = 0x0480, TRAIL_2 = 0x05A0, TRAIL_1 = 0x06C0;

struct IntroStory : MenuHarness {
    uint32_t start = 0;

    std::vector<uint32_t> story_sounds() const { return heard.of(sound_screen::intro_story); }

    void SetUp() override
    {
        MenuHarness::SetUp();
        intro_story_reset();
        start = plat_ticks_ms();
    }
    void clear_surface()
    {
        auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
        ASSERT_NE(p, nullptr);
        for (int y = 0; y < 480; ++y)
            std::fill_n(reinterpret_cast<uint16_t*>(p + size_t(y) * screen_pitch), 640, BACKGROUND);
        screen_unlock(SURFACE_DRAW);
    }
    // The frame at step t of 40 ms since the story started (the first call starts it).
    std::vector<uint16_t> frame_at(uint32_t t)
    {
        clear_surface();
        plat_clock_set(start + t * 40);
        heard.clear();
        intro_story_frame();
        return picture();
    }
    static int count(const std::vector<uint16_t>& p, uint16_t c) { return int(std::count(p.begin(), p.end(), c)); }
    // Columns of the first and last ink pixel in rows [top, top + 16) (the letters' black
    // outlines left out: a line's reaches into the rows of the lines beside it).
    static std::pair<int, int> ink_extent(const std::vector<uint16_t>& p, int top)
    {
        int lo = 640, hi = -1;
        for (int y = top; y < top + 16; ++y)
            for (int x = 0; x < 640; ++x)
                if (p[size_t(y) * 640 + x] != BACKGROUND && p[size_t(y) * 640 + x] != 0x0000)
                    lo = std::min(lo, x), hi = std::max(hi, x);
        return {lo, hi};
    }
};

TEST_F(IntroStory, ScheduleByFortyMillisecondSteps)
{
    frame_at(0);  // starts the clock
    struct row {
        uint32_t t;
        int32_t shown;          // characters of the last drawn frame (-1: nothing drawn)
        uint16_t present;       // a colour that must appear (0: none)
        bool brightest_absent;  // 0x07E0 must not appear
        bool sound;
    };
    const row rows[] = {
        {49, -1, 0, true, false},       // nothing before two seconds
        {100, 60, 0x07E0, false, true}, // typing: the newest letters brightest; next letter 'f'
        {125, 90, 0, false, false},     // the next character is a pause mark
        {465, 499, SETTLED, true, false},
        {519, 499, SETTLED, true, false},
        {526, 499, 0x07E0, false, false},  // brightened to colour 3
        {528, -1, 0, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.t);
        const int32_t before = intro_story_shown();
        const std::vector<uint16_t> p = frame_at(r.t);
        if (r.shown < 0) {
            EXPECT_EQ(count(p, BACKGROUND), 640 * 480) << "nothing drawn";
            EXPECT_EQ(intro_story_shown(), before);
        } else {
            EXPECT_EQ(intro_story_shown(), r.shown);
        }
        if (r.present) {
            EXPECT_GT(count(p, r.present), 0);
        }
        if (r.brightest_absent) {
            EXPECT_EQ(count(p, 0x07E0), 0);
        }
        EXPECT_EQ(story_sounds(), r.sound ? std::vector<uint32_t>{33} : std::vector<uint32_t>{});
    }
    // At 465 the whole text is colour 0 only.
    const std::vector<uint16_t> all = frame_at(465);
    EXPECT_EQ(count(all, TRAIL_2) + count(all, TRAIL_1) + count(all, 0x07E0), 0);
}

// The relative luminance of an RGB565 colour (sRGB, as the contrast of readable text is defined).
double luminance(uint16_t c)
{
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const double r = ((c >> 11) & 31) / 31.0, g = ((c >> 5) & 63) / 63.0, b = (c & 31) / 31.0;
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

double contrast(uint16_t a, uint16_t b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Over a dark sea, a grey, a white and a green picture, at every stage of the story, each letter
// pixel stands at 4.5:1 or more against every pixel beside it that is not a letter's.
TEST_F(IntroStory, TheTextReadsAtFourAndAHalfToOneOverAnyPicture)
{
    // A letter's pixel: neither the picture behind nor black (the outline, if any).
    auto is_letter = [&](uint16_t c) { return c != BACKGROUND && c != 0x0000; };
    for (const uint16_t backdrop : {uint16_t(0x0841), uint16_t(0x8410), uint16_t(0xFFFF), uint16_t(0x0320)}) {
        BACKGROUND = backdrop;
        intro_story_reset();
        start = plat_ticks_ms();
        frame_at(0);
        for (const uint32_t t : {100u, 300u, 465u, 519u, 521u, 523u, 525u}) {
            SCOPED_TRACE(testing::Message() << "backdrop " << std::hex << backdrop << std::dec << " step " << t);
            const std::vector<uint16_t> p = frame_at(t);
            int letter_pixels = 0;
            double worst = 100.0;
            for (int y = 1; y < 479; ++y)
                for (int x = 1; x < 639; ++x) {
                    const uint16_t c = p[size_t(y) * 640 + size_t(x)];
                    if (!is_letter(c))
                        continue;
                    ++letter_pixels;
                    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
                        const uint16_t n = p[size_t(y + dy) * 640 + size_t(x + dx)];
                        if (!is_letter(n))
                            worst = std::min(worst, contrast(c, n));
                    }
                }
            ASSERT_GT(letter_pixels, 100);
            EXPECT_GE(worst, 4.5);
        }
    }
    BACKGROUND = 0x0841;
}

TEST_F(IntroStory, LinesAreCentredAndPauseMarksTakeNoRoom)
{
    frame_at(0);
    const std::vector<uint16_t> p = frame_at(470);
    for (int line = 0; line < 6; ++line) {
        SCOPED_TRACE(line);
        const auto [lo, hi] = ink_extent(p, 183 + 16 * line);
        ASSERT_LE(lo, hi) << "the line is drawn";
        // Centred within the glyphs' spacing (the last advance holds one blank column or two).
        EXPECT_NEAR(lo, 639 - hi, 4);
    }
}

TEST_F(IntroStory, ResetStartsTheStoryAgain)
{
    frame_at(0);
    EXPECT_GT(count(frame_at(300), SETTLED), 0);
    // The shell skipped the story; a new campaign resets it: it starts from step 0 at its next frame.
    intro_story_reset();
    start = plat_ticks_ms() + 40;
    frame_at(0);
    EXPECT_EQ(count(frame_at(49), BACKGROUND), 640 * 480);
    EXPECT_GT(count(frame_at(50 + 10), SETTLED) + count(frame_at(60), 0x07E0), 0);
}

} // namespace
