// The debriefing: time and digits, the campaign's advance, score and time sums with retry, the
// buttons by keys and mouse, and the release back to the registry's baseline.
#include "frontend/briefing.h"
#include "frontend/campaign.h"
#include "frontend/menu_assets.h"
#include "tests/frontend/menu_support.h"

#include "platform/input.h"
#include "shell/images.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Time runs at 40 units to the second: 90000 / 40 = 2250 seconds, which is 37 minutes and 30
// seconds.
TEST(Debriefing, TimeSplit)
{
    const time_parts t = time_split(90000);
    EXPECT_EQ(t.hours, 0);
    EXPECT_EQ(t.minutes, 37);
    EXPECT_EQ(t.seconds, 30);
    // The extra 39 units are one short of another second, so the seconds must stay at 1: the
    // remainder is dropped, not rounded up.
    const time_parts u = time_split(40 * (3 * 3600 + 2 * 60 + 1) + 39);
    EXPECT_EQ(u.hours, 3);
    EXPECT_EQ(u.minutes, 2);
    EXPECT_EQ(u.seconds, 1);
}

TEST(Debriefing, DigitsAdvanceSkipAndClip)
{
    std::vector<uint16_t> picture(640 * 480, 0);
    std::vector<uint16_t> sheet(11 * 22 * 20, 0x1234);
    // The result is the x after the last glyph. Widths differ: the 77 here fits 11 for the 1 and
    // 22 for each of the other three digits, as "88" below takes 44.
    EXPECT_EQ(digits_draw(picture.data(), sheet.data(), 100, 50, "1050"), 100 + 77);
    EXPECT_EQ(picture[50 * 640 + 100], 0x1234);
    EXPECT_EQ(picture[50 * 640 + 177 + 1], 0) << "nothing past the last glyph";
    EXPECT_EQ(digits_draw(picture.data(), sheet.data(), 0, 0, "-7:"), 33) << "the minus sign has no glyph";
    // Near the right and bottom edges: clipped to the picture (the vector is exactly its size).
    EXPECT_EQ(digits_draw(picture.data(), sheet.data(), 630, 470, "88"), 674);
    // The last pixel of the picture. 630 + 44 = 674 lies past column 639, so the returned x is not
    // clipped even though the drawing is.
    EXPECT_EQ(picture[479 * 640 + 639], 0x1234);
    // Transparent sheet pixels leave the picture.
    std::vector<uint16_t> clear(11 * 22 * 20, 0);
    // The "-7:" above has already drawn over this pixel, so a known value is put at the glyph's
    // corner first.
    picture[10 * 640 + 10] = 7;
    digits_draw(picture.data(), clear.data(), 10, 10, "0");
    EXPECT_EQ(picture[10 * 640 + 10], 7);
}

TEST(Debriefing, CampaignAdvanceTable)
{
    // Each campaign keeps to missions of one parity and steps by two; 23 and 24 are the last ones,
    // and 0 says that none follows.
    struct row {
        int32_t mission, next;
    };
    const row rows[] = {{1, 3}, {21, 23}, {23, 0}, {22, 24}, {24, 0}, {2, 4}};
    for (const row& r : rows)
        EXPECT_EQ(campaign_next_mission(r.mission), r.next) << r.mission;
}

struct DebriefingScreenTest : MenuHarness {
    std::vector<uint32_t> briefing_sounds() const { return heard.of(sound_screen::briefing); }

    // Starting values for the sums: a debriefing makes them 200 + 1050 = 1250 and 4000 + 90000 =
    // 94000. The mouse rests at (5, 5), away from the buttons, so that the keys alone move the
    // highlight.
    void SetUp() override
    {
        MenuHarness::SetUp();
        player_side = 1;
        current_mission = 5;
        campaign_score = 200;
        campaign_time = 4000;
        mission_score = 1050;
        mission_time = 90000;
        mouse_state = mouse_state_record{5, 5, 0};
    }
    // The screen is released while the harness is still up. Some tests have already released it by
    // then, so a second release in a row has to work.
    void TearDown() override
    {
        briefing_screen(2);
        MenuHarness::TearDown();
    }
    int frame_(uint32_t ms = 33)
    {
        plat_clock_advance(ms);
        return briefing_screen(0);
    }
    // Takes two frames: the one with the key down notes the press, and the one after the release
    // carries out whatever debrief.pending holds. One call with DIK_RETURN therefore both chooses
    // a button and performs its action.
    void key(uint8_t dik)
    {
        plat_key_set(dik, true);
        frame_();
        plat_key_set(dik, false);
        frame_();
    }
};

TEST_F(DebriefingScreenTest, FailedMissionAddsTheSumsAndRetryRestoresThem)
{
    // State 2 is the debriefing of a failed mission, 3 that of a completed one. The first frame
    // loads it and adds the mission's score and time to the campaign's.
    briefing_state = 2;
    ASSERT_EQ(frame_(), 1) << fe_load_failure();
    EXPECT_EQ(briefing_loaded_kind, 2);
    EXPECT_FALSE(debrief.completed);
    EXPECT_EQ(debrief.button_count, 2);
    EXPECT_EQ(campaign_score, 1250);
    EXPECT_EQ(campaign_time, 94000);
    EXPECT_EQ(debrief.highlight, 2) << "retry, highlighted from the start for the keys";
    key(DIK_RIGHT);
    EXPECT_EQ(debrief.highlight, 2) << "Right stays on the last button";
    key(DIK_LEFT);
    EXPECT_EQ(debrief.highlight, 1) << "Left: menu";
    key(DIK_RIGHT);
    // Three keys but two moves: the first Right found the highlight already on the last button and
    // made no sound.
    EXPECT_EQ(briefing_sounds(), (std::vector<uint32_t>{18, 18})) << "a sound for each move";
    // Set by hand because the second frame of key() would carry out the action before
    // debrief.pending could be checked.
    plat_key_set(DIK_RETURN, true);
    frame_();
    EXPECT_EQ(debrief.pending, 2);
    EXPECT_EQ(briefing_state, 2) << "the action waits for the next frame";
    plat_key_set(DIK_RETURN, false);
    frame_();
    EXPECT_EQ(campaign_score, 200);
    EXPECT_EQ(campaign_time, 4000);
    EXPECT_EQ(current_mission, 5);
    EXPECT_EQ(briefing_state, 1) << "the mission starts again with its briefing";
    EXPECT_EQ(story_state, 1);
}

TEST_F(DebriefingScreenTest, NextMissionOfTheSideAndTheCampaignEnd)
{
    struct row {
        int32_t side, mission, next_mission, story;
    };
    // After the last mission of a side the number still steps by two, to 25 or 26; it is
    // story_state 2 instead of 1 that marks the campaign's end.
    const row rows[] = {{1, 21, 23, 1}, {1, 23, 25, 2}, {0, 22, 24, 1}, {0, 24, 26, 2}};
    for (const row& r : rows) {
        player_side = r.side;
        current_mission = r.mission;
        briefing_state = 3;
        // Cleared so that the value checked below comes from this row and not from the one before.
        story_state = 0;
        ASSERT_EQ(frame_(), 1) << r.mission << ": " << fe_load_failure();
        EXPECT_TRUE(debrief.completed);
        EXPECT_EQ(debrief.button_count, 3);
        EXPECT_EQ(debrief.highlight, 3) << "next, highlighted from the start for the keys";
        key(DIK_RETURN);
        EXPECT_EQ(current_mission, r.next_mission) << r.mission;
        EXPECT_EQ(story_state, r.story) << r.mission;
        // Without the release the next row would find the debriefing still loaded instead of
        // entering it afresh.
        briefing_screen(2);
    }
}

TEST_F(DebriefingScreenTest, ClickActsInTheNextFrameAndHoldingDoesNotRepeat)
{
    briefing_state = 3;
    current_mission = 9;
    ASSERT_EQ(frame_(), 1);
    // The menu button of a completed mission: x 58, 105 wide, y 394, 32 high.
    mouse_state = mouse_state_record{60, 400, MOUSE_LEFT_DOWN};
    frame_();
    EXPECT_EQ(debrief.pending, 1);
    EXPECT_EQ(briefing_state, 3);
    frame_();  // still held
    EXPECT_EQ(briefing_state, 0) << "back to the menu";
    EXPECT_EQ(briefing_loaded_kind, 0);
    EXPECT_EQ(debrief.pending, 0);
}

TEST_F(DebriefingScreenTest, ClickOutsideTheButtonsClearsTheHighlight)
{
    briefing_state = 2;
    ASSERT_EQ(frame_(), 1);
    // Right leaves the highlight on the last button, which gives the click something to clear.
    key(DIK_RIGHT);
    ASSERT_EQ(debrief.highlight, 2);
    mouse_state = mouse_state_record{600, 100, MOUSE_LEFT_DOWN};
    frame_();
    EXPECT_EQ(debrief.highlight, 0);
    EXPECT_EQ(debrief.pending, 0);
    mouse_state.buttons = 0;
    frame_();
    EXPECT_EQ(briefing_state, 2);
}

// A lost picture (the board clears its back buffer after every swap; a mode switch loses it too)
// is drawn again on the next frame that has screen_dirty set, for the briefing and the debriefing.
TEST_F(DebriefingScreenTest, LostPictureIsDrawnAgainOnScreenDirty)
{
    struct row {
        int32_t state;
        int x, y, w, h;  // a part of the background no per-frame drawing covers
    };
    const row rows[] = {
        {1, 0, 0, 640, 40},      // briefing: the frame above the map and the movie
        {2, 240, 190, 360, 80},  // debriefing: the scores and times
        {3, 0, 60, 640, 60},     // debriefing: the mission number's band
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.state);
        briefing_state = r.state;
        ASSERT_EQ(frame_(), 1) << fe_load_failure();
        // Lets the full redraws that follow loading run out, so that only screen_dirty can bring
        // the background back below.
        for (int i = 0; i < 4; ++i)
            frame_();
        ASSERT_EQ(briefing_full_redraw, 0);
        const std::vector<uint16_t> drawn = picture();
        // With same set, counts the pixels of the row's rectangle equal to those in drawn;
        // otherwise counts the pixels that are not 0.
        auto count = [&](const std::vector<uint16_t>& pic, bool same) {
            int n = 0;
            for (int y = r.y; y < r.y + r.h; ++y)
                for (int x = r.x; x < r.x + r.w; ++x) {
                    const size_t i = size_t(y) * 640 + size_t(x);
                    n += same ? pic[i] == drawn[i] : pic[i] != 0;
                }
            return n;
        };
        // A background that was mostly 0 would match the cleared picture too, and the comparison
        // below would prove nothing.
        ASSERT_GT(count(drawn, false), r.w * r.h / 4) << "the background is drawn at first";
        screen_fill(nullptr, 0, SURFACE_DRAW);
        screen_dirty = true;
        frame_();
        screen_dirty = false;
        EXPECT_EQ(count(picture(), true), r.w * r.h) << "drawn again after the loss";
        briefing_screen(2);
    }
}

TEST_F(DebriefingScreenTest, RegistryBackToBaselineAfterTwelveCycles)
{
    const int baseline = image_count;
    for (int cycle = 0; cycle < 12; ++cycle) {
        // Every stage and both outcomes; stages 9-11 draw their overlay.
        current_mission = 1 + 2 * cycle + (cycle & 1);
        player_side = current_mission & 1;
        briefing_state = (cycle % 3 == 0) ? 2 : 3;
        ASSERT_EQ(frame_(), 1) << "cycle " << cycle << ": " << fe_load_failure();
        frame_();
        // Shows that loading did register images, so that the return to the baseline means
        // something.
        EXPECT_GT(image_count, baseline);
        EXPECT_EQ(briefing_screen(2), 1);
        EXPECT_EQ(image_count, baseline) << "cycle " << cycle;
    }
}

} // namespace
