// CD music: the playing order and the new-CD rule on the fake drive, and the folder drive playing
// a track through the mixer.
#include "platform/audio.h"
#include "platform/cd.h"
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

// A WAV file of `frames` stereo frames at 44100 Hz, every sample `value`.
std::vector<uint8_t> wav(uint32_t frames, int16_t value)
{
    std::vector<uint8_t> b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put32(36 + frames * 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(frames * 4);
    for (uint32_t i = 0; i < frames * 2; ++i)
        put16(uint16_t(value));
    return b;
}

TEST(CdFolder, TracksOfTheFolderPlayThroughTheMixerToTheirEnd)
{
    temp_dir data;
    setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
    plat_cd_use_fake(false);
    EXPECT_FALSE(plat_cd_open()) << "no folder, no drive";

    data.write("CDAudio/readme.txt", "not a track");
    ASSERT_TRUE(plat_cd_open());
    EXPECT_FALSE(plat_cd_ready()) << "no tracks: no disc";
    auto two = wav(8820, 7000);
    auto three = wav(4410, -3000);
    data.write("CDAudio/Track02.wav", two.data(), two.size());
    data.write("CDAudio/track03.wav", three.data(), three.size());
    ASSERT_TRUE(plat_cd_ready());
    EXPECT_EQ(plat_cd_track_count(), 3);
    EXPECT_FALSE(plat_cd_track_is_audio(1));
    EXPECT_TRUE(plat_cd_track_is_audio(2));
    uint32_t ms = 0;
    ASSERT_TRUE(plat_cd_track_length(2, &ms));
    EXPECT_EQ(ms, 200u);
    std::string id1, id2;
    ASSERT_TRUE(plat_cd_identity(&id1));
    data.write("CDAudio/track04.wav", three.data(), three.size());
    ASSERT_TRUE(plat_cd_identity(&id2));
    EXPECT_NE(id1, id2) << "another set of files is another CD";
    EXPECT_EQ(std::to_string(std::strtoul(id2.c_str(), nullptr, 10)), id2);

    EXPECT_FALSE(plat_cd_play(2)) << "no sound device";
    plat_audio_set_manual(true);
    ASSERT_EQ(plat_audio_create(), PA_OK);
    ASSERT_EQ(plat_audio_set_format(44100), PA_OK);
    ASSERT_TRUE(plat_cd_play(2));
    EXPECT_TRUE(plat_cd_playing());
    int16_t peak = 0;
    long loud = 0;
    std::vector<int16_t> out(2 * 2205);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (plat_cd_playing() && std::chrono::steady_clock::now() < give_up) {
        plat_audio_mix(out.data(), 2205);
        for (size_t i = 0; i < out.size(); i += 2) {
            peak = std::max(peak, out[i]);
            loud += out[i] == 7000 && out[i + 1] == 7000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(plat_cd_playing()) << "the track ended";
    EXPECT_EQ(peak, 7000);
    EXPECT_EQ(loud, 8820);
    EXPECT_EQ(plat_audio_buffer_count(), 0) << "the player released its buffer";

    // Stopping a playing track ends its player at once.
    ASSERT_TRUE(plat_cd_play(3));
    plat_cd_stop();
    EXPECT_FALSE(plat_cd_playing());
    EXPECT_FALSE(plat_cd_play(1)) << "a data track";
    plat_cd_close();
    plat_audio_release();
    plat_audio_hooks_reset();
}

} // namespace
