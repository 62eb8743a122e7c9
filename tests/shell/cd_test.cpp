// CD music: the playing order and the new-CD rule on the fake drive (linked in place of the
// folder drive; cd_folder_test.cpp tests that one).
#include "platform/audio.h"
#include "tests/support/fake_cd.h"
#include "shell/cd.h"
#include "shell/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct CdTest : ::testing::Test {
    temp_dir data;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        settings_defaults();
        plat_cd_use_fake(true);
        // No CD seen or started yet in this run.
        cd_position = -1;
        std::memset(cd_scanned, 0, sizeof cd_scanned);
        cd_scanned_count = 0;
        cd_identity[0] = 0;
        cd_identity_taken = false;
        cd_started_before = false;
        cd_stopped = false;
        cd_suspended = false;
    }
    void TearDown() override
    {
        cd_startup_shutdown(2);
        plat_cd_use_fake(false);
    }

    static std::vector<int> plays() { return plat_cd_fake_plays(); }
    // The track ends and the main loop's poll asks for the next one.
    static int next()
    {
        plat_cd_fake_end_track();
        return cd_next_track(0);
    }
};

std::vector<bool> all_audio(int n) { return std::vector<bool>(size_t(n), true); }

TEST_F(CdTest, TheInitialOrderPlaysTracksTwoToNineThenTwoAgain)
{
    plat_cd_fake_insert("12345", all_audio(10));
    ASSERT_EQ(cd_startup_shutdown(1), 1);
    EXPECT_NE(cd_device, 0);
    EXPECT_TRUE(cd_is_playing());
    EXPECT_STREQ(cd_identity, "3039");
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(next(), 1);
    EXPECT_EQ(plays(), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 2}));
    // The first CD of a run keeps the stored order.
    EXPECT_EQ(TrackNums, 8);
}

TEST_F(CdTest, AnotherCdBringsItsFirstFourteenAudioTracksAsTheOrder)
{
    plat_cd_fake_insert("111", all_audio(10));
    ASSERT_EQ(cd_startup_shutdown(1), 1);
    EXPECT_EQ(next(), 1);
    plat_cd_fake_insert("222", all_audio(20));
    EXPECT_EQ(next(), 2);
    EXPECT_STREQ(cd_identity, "DE");
    EXPECT_EQ(TrackNums, 14);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(Tracks[i], i);
    EXPECT_EQ(plays(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(plays().back(), 2);

    // Data tracks are left out of the order.
    plat_cd_fake_insert("333", {false, true, true, false, true});
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(TrackNums, 3);
    EXPECT_EQ(std::vector<int>(Tracks, Tracks + 3), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(plays().back(), 2);
    next();
    next();
    EXPECT_EQ(plays().back(), 5);
}

TEST_F(CdTest, ReReadingTheCdTakesItAfreshAndRestartingTheOrderWaitsForTheNextTrack)
{
    plat_cd_fake_insert("500", all_audio(10));
    ASSERT_EQ(cd_startup_shutdown(1), 1);
    next();
    next();  // track 4 plays
    // The menu rebuilt the order: the current track plays on, the next one is the order's first.
    Tracks[0] = 6;
    EXPECT_EQ(cd_next_track(2), 1);
    EXPECT_EQ(cd_position, -1);
    EXPECT_TRUE(cd_is_playing());
    EXPECT_EQ(plays().back(), 4);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(plays().back(), 7);
    // The menu's re-read: the same CD counts as new, the order is its scan, from its start.
    EXPECT_EQ(cd_next_track(1), 2);
    EXPECT_EQ(TrackNums, 10);
    EXPECT_EQ(plays().back(), 1);
}

TEST_F(CdTest, SuspendedOrRestartedItStartsNothingAndALaterStartReplays)
{
    plat_cd_fake_insert("9", all_audio(10));
    cd_suspended = true;
    ASSERT_EQ(cd_startup_shutdown(1), 1);
    EXPECT_TRUE(plays().empty());
    EXPECT_EQ(cd_next_track(0), 1);
    EXPECT_TRUE(plays().empty());
    cd_suspended = false;
    cd_startup_shutdown(2);
    EXPECT_EQ(cd_device, 0);
    ASSERT_EQ(cd_startup_shutdown(1), 1);  // a later start replays the current track
    EXPECT_EQ(plays(), (std::vector<int>{3}));
    // Replay after a restart of the order plays the first entry instead of reading before it.
    cd_next_track(2);
    EXPECT_EQ(cd_next_track(3), 1);
    EXPECT_EQ(plays().back(), 2);
}

TEST_F(CdTest, NoCdNoMusicOptionAndBadOrdersPlayNothing)
{
    struct fail_case {
        const char* what;
        void (*set_up)();
        int start;
    };
    const fail_case cases[] = {
        {"no disc", [] {}, 1},
        {"open fails", [] { plat_cd_fake_fail_open(true); }, 0},
        {"empty order", [] {
             plat_cd_fake_insert("1", all_audio(10));
             TrackNums = 0;
         }, 1},
        {"index past the disc", [] {
             plat_cd_fake_insert("1", all_audio(10));
             Tracks[0] = 200;
         }, 1},
        {"data disc", [] { plat_cd_fake_insert("1", std::vector<bool>(3, false)); }, 1},
    };
    for (const auto& c : cases) {
        plat_cd_use_fake(true);
        settings_defaults();
        cd_started_before = false;
        cd_identity[0] = '\0';
        cd_identity_taken = false;
        cd_device = 0;
        c.set_up();
        EXPECT_EQ(cd_startup_shutdown(1), c.start) << c.what;
        EXPECT_EQ(cd_next_track(3), 0) << c.what;
        EXPECT_TRUE(plays().empty()) << c.what;
        cd_startup_shutdown(2);
    }
    // With the music option off nothing opens.
    plat_cd_use_fake(true);
    plat_cd_fake_insert("1", all_audio(10));
    EnableCDMusic = false;
    EXPECT_EQ(cd_startup_shutdown(1), 1);
    EXPECT_EQ(cd_device, 0);
    EXPECT_EQ(cd_next_track(0), 0);
}

TEST_F(CdTest, ToggleClosesAndReopensTheDrive)
{
    plat_cd_fake_insert("77", all_audio(10));
    ASSERT_EQ(cd_startup_shutdown(1), 1);
    cd_toggle();
    EXPECT_FALSE(EnableCDMusic);
    EXPECT_EQ(cd_device, 0);
    EXPECT_FALSE(cd_is_playing());
    cd_toggle();
    EXPECT_TRUE(EnableCDMusic);
    EXPECT_NE(cd_device, 0);
    EXPECT_TRUE(cd_is_playing());
    EXPECT_EQ(plays(), (std::vector<int>{2, 2}));
}

} // namespace
