// The folder drive: tracks of the data folder's cdaudio folder, their identity, and a track playing
// through the mixer to its end.
#include "platform/audio.h"
#include "platform/cd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A WAV file of `frames` stereo frames at 44100 Hz, every sample `value`.
std::vector<uint8_t> wav(uint32_t frames, int16_t value) { return test_wav(44100, frames, value); }

// Takes the drive through its states in order: no folder, a folder without tracks, then tracks.
// Later checks build on the files written earlier.
TEST(CdFolder, TracksOfTheFolderPlayThroughTheMixerToTheirEnd)
{
    temp_dir data;
    setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
    EXPECT_FALSE(plat_cd_open()) << "no folder, no drive";

    data.write("CDAudio/readme.txt", "not a track");
    ASSERT_TRUE(plat_cd_open());
    EXPECT_FALSE(plat_cd_ready()) << "no tracks: no disc";
    // At 44100 Hz, 8820 frames last 200 ms, the length expected of track 2 below.
    auto two = wav(8820, 7000);
    auto three = wav(4410, -3000);
    data.write("CDAudio/Track02.wav", two.data(), two.size());
    data.write("CDAudio/track03.wav", three.data(), three.size());
    ASSERT_TRUE(plat_cd_ready());
    // Two files give a count of 3, because track 1 is counted as well, though it is not audio.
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
    // The identity must be a plain decimal number: converting it to an integer and back has to
    // give the same string, without leading zeros or other characters.
    EXPECT_EQ(std::to_string(std::strtoul(id2.c_str(), nullptr, 10)), id2);

    EXPECT_FALSE(plat_cd_play(2)) << "no sound device";
    // In manual mode the test draws the sound itself by calling plat_audio_mix.
    plat_audio_set_manual(true);
    ASSERT_EQ(plat_audio_create(), PA_OK);
    ASSERT_EQ(plat_audio_set_format(44100), PA_OK);
    ASSERT_TRUE(plat_cd_play(2));
    EXPECT_TRUE(plat_cd_playing());
    int16_t peak = 0;
    long loud = 0;
    // Room for 2205 stereo frames, 50 ms, so the 8820 frames of track 2 need at least four mixes.
    std::vector<int16_t> out(2 * 2205);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (plat_cd_playing() && std::chrono::steady_clock::now() < give_up) {
        plat_audio_mix(out.data(), 2205);
        for (size_t i = 0; i < out.size(); i += 2) {
            peak = std::max(peak, out[i]);
            // Counts a frame only when both channels hold the file's exact value.
            loud += out[i] == 7000 && out[i + 1] == 7000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(plat_cd_playing()) << "the track ended";
    EXPECT_EQ(peak, 7000);
    // Equal to the track's length in frames, so each was mixed once at full level, with none lost
    // or repeated.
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
