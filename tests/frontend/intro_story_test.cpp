// The intro story's schedule under the fake clock, read from what it draws and plays.
#include "tests/frontend/menu_support.h"

#include "frontend/campaign.h"
#include "platform/clock.h"
#include "shell/video.h"

#include <algorithm>
#include <vector>


namespace {

constexpr uint16_t BACKGROUND = 0x0841;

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
    // Columns of the first and last ink pixel in rows [top, top + 16).
    static std::pair<int, int> ink_extent(const std::vector<uint16_t>& p, int top)
    {
        int lo = 640, hi = -1;
        for (int y = top; y < top + 16; ++y)
            for (int x = 0; x < 640; ++x)
                if (p[size_t(y) * 640 + x] != BACKGROUND)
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
        {465, 499, 0x0200, true, false},
        {519, 499, 0x0200, true, false},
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
    EXPECT_EQ(count(all, 0x0400) + count(all, 0x0600) + count(all, 0x07E0), 0);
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
    EXPECT_GT(count(frame_at(300), 0x0200), 0);
    // The shell skipped the story; a new campaign resets it: it starts from step 0 at its next frame.
    intro_story_reset();
    start = plat_ticks_ms() + 40;
    frame_at(0);
    EXPECT_EQ(count(frame_at(49), BACKGROUND), 640 * 480);
    EXPECT_GT(count(frame_at(50 + 10), 0x0200) + count(frame_at(60), 0x07E0), 0);
}

} // namespace
