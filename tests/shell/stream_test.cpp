// Streamed sound over the software mixer in manual mode: the ring's wrap and room rules, looping,
// one-shot ends, the music option and damaged files.
#include "platform/audio.h"
#include "pack/pack.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/stream.h"
#include "tests/shell/sound_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the streamed sound by hand and checks the result through the platform audio layer.
// start() builds a pack in a temporary directory, opens it and starts the sound. A case then
// writes to the ring itself or calls stream_sound_play once a frame, while mix() moves time on by
// pulling samples, so nothing depends on the real clock. The ring's buffer, write offset and
// counters are globals that outlive a case, which is why SetUp stops any stream and TearDown shuts
// down what start() opened.
struct StreamTest : ::testing::Test {
    temp_dir data;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        settings_defaults();
        plat_audio_set_manual(true);
        stream_stop();  // no long sound part-fed by an earlier case
    }
    // Undoes start() in reverse: the sound stops before the pack that holds its data closes. The
    // hooks are reset because a case may end with an injected write failure still on.
    void TearDown() override
    {
        sound_startup_shutdown(2);
        pack_open_close(2);
        plat_audio_hooks_reset();
    }

    // Passing {} gives a pack without stream files, enough for the cases that write to the ring
    // themselves. A failed ASSERT in here leaves start() but not the calling case.
    void start(std::vector<pack_input_file> extra = stream_pack_files())
    {
        auto files = sound_pack_files(100);
        for (auto& f : extra)
            files.push_back(std::move(f));
        data.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build(std::move(files), data.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        ASSERT_EQ(pack_open_close(1), 1);
        ASSERT_EQ(sound_startup_shutdown(1), 1);
    }

    static uint32_t play_position()
    {
        uint32_t p = 0;
        EXPECT_EQ(plat_audio_buffer_position(stream_buffer, &p), PA_OK);
        return p;
    }
    // The samples are interleaved stereo, so the vector holds two per frame and out[0] is the left
    // sample of the first frame.
    static std::vector<int16_t> mix(uint32_t frames)
    {
        std::vector<int16_t> out(frames * 2);
        plat_audio_mix(out.data(), frames);
        return out;
    }
    // Feeds long sound n every "frame" while the mixer plays 100 ms per frame; returns the result
    // of the last call and the number of calls.
    static int feed_until_end(int n, int max_calls, int* calls)
    {
        // Counting from 1 makes *calls the number of the call that ended the sound. If it does not
        // end, the result is 1 and *calls is max_calls + 1.
        for (*calls = 1; *calls <= max_calls; ++*calls) {
            int r = stream_sound_play(n);
            if (r != 1)
                return r;
            mix(2205);
        }
        return 1;
    }
};

TEST_F(StreamTest, AWriteAcrossTheEndWrapsToTheStart)
{
    start({});
    ASSERT_EQ(stream_buffer_create(), 0);
    // From 130000 there are 1072 bytes to the ring's end at 131072, so the 4000 bytes split into
    // 1072 there and 2928 at the start.
    stream_write_offset = 130000;
    std::vector<uint8_t> bytes(4000);
    // The pattern repeats after 256 bytes and 1072 is no multiple of 256, so a second part copied
    // from the wrong place in the source would not match.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    stream_write(bytes.data(), 4000);
    EXPECT_EQ(stream_write_offset, 2928u);
    std::vector<uint8_t> tail(1072), head(2928);
    ASSERT_EQ(plat_audio_buffer_read(stream_buffer, 130000, tail.data(), 1072), PA_OK);
    ASSERT_EQ(plat_audio_buffer_read(stream_buffer, 0, head.data(), 2928), PA_OK);
    EXPECT_EQ(std::memcmp(tail.data(), bytes.data(), 1072), 0);
    EXPECT_EQ(std::memcmp(head.data(), bytes.data() + 1072, 2928), 0);
    // The first write started the buffer looping from its start.
    plat_audio_buffer_state st{};
    ASSERT_TRUE(plat_audio_buffer_get(stream_buffer, &st));
    EXPECT_TRUE(st.playing);
    EXPECT_TRUE(st.looping);
    EXPECT_EQ(st.format.channels, 2);
    EXPECT_EQ(st.format.rate, 22050u);
    EXPECT_EQ(st.bytes, STREAM_BUFFER_BYTES);
    // Filling exactly to the end leaves the offset at the end.
    stream_write_offset = 130000;
    stream_write(bytes.data(), 1072);
    // The end is not folded to 0 because stream_room tells the two apart: with the play position
    // at 0, offset 0 means an empty ring and 131072 a full one.
    EXPECT_EQ(stream_write_offset, STREAM_BUFFER_BYTES);
    // A failed write drops the data and keeps the offset.
    plat_audio_fail(PA_STEP_WRITE, true);
    stream_write_offset = 500;
    stream_write(bytes.data(), 100);
    EXPECT_EQ(stream_write_offset, 500u);
}

TEST_F(StreamTest, RoomStopsShortOfThePlayPosition)
{
    start({});
    ASSERT_EQ(stream_buffer_create(), 0);
    struct room_case {
        uint32_t write, play, frames;
        bool fits;
    };
    // A frame is 4 bytes and the new data must end before the play position, not on it. Write 1000
    // and play 5000 leave 4000 bytes: 999 frames (3996) fit, 1000 do not. With write 5000 and play
    // 1000 the room goes round the end, 131072 - 4000 = 127072 bytes or 31768 frames, so 31767
    // fit. Equal offsets count as a wholly free ring.
    const room_case cases[] = {
        {1000, 5000, 999, true},     {1000, 5000, 1000, false}, {5000, 1000, 31767, true},
        {5000, 1000, 31768, false},  {0, 0, 32767, true},       {0, 0, 32768, false},
        {4, 4, 32767, true},         {4, 4, 32768, false},      {131072, 0, 0, false},
    };
    for (const auto& c : cases) {
        stream_write_offset = c.write;
        ASSERT_EQ(plat_audio_buffer_set_position(stream_buffer, c.play), PA_OK);
        EXPECT_EQ(stream_room(c.frames), c.fits) << c.write << " " << c.play << " " << c.frames;
    }
}

TEST_F(StreamTest, RoomAndWriteCreateTheBufferAndDoNothingWithoutSound)
{
    start({});
    EXPECT_EQ(stream_buffer, 0u);
    EXPECT_TRUE(stream_room(10));
    EXPECT_NE(stream_buffer, 0u);
    // A write of no data is the request to drop the buffer; the next real write makes a new one
    // and starts again at offset 0.
    stream_write(nullptr, 0);
    EXPECT_EQ(stream_buffer, 0u);
    uint8_t b[8] = {};
    stream_write(b, 8);
    EXPECT_NE(stream_buffer, 0u);
    EXPECT_EQ(stream_write_offset, 8u);

    sound_startup_shutdown(2);
    EXPECT_EQ(stream_buffer, 0u);
    // Without sound there is room for any request, even one far larger than the ring, so a caller
    // waiting for room is not held up.
    EXPECT_TRUE(stream_room(1000000));
    stream_write(b, 8);
    EXPECT_EQ(stream_buffer, 0u);
    EXPECT_EQ(stream_sound_play(2), 1);
    EXPECT_EQ(stream_buffer, 0u);
}

// Stereo frames counting up from -16384, wrapping every 32768 frames: a gap or a repeat in the
// played sound shows as a step other than +1.
std::vector<uint8_t> counting_stereo(uint32_t bytes)
{
    std::vector<uint8_t> b(bytes);
    for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
        // Going through uint16_t keeps the bits of negative values for the byte split below:
        // -16384 is 0xC000, stored low byte first as 00 C0 in both channels.
        uint16_t v = uint16_t(int16_t(int32_t((i / 4) % 32768) - 16384));
        b[i] = b[i + 2] = uint8_t(v & 0xFF);
        b[i + 1] = b[i + 3] = uint8_t(v >> 8);
    }
    return b;
}

TEST_F(StreamTest, MenuMusicLoopsFromItsStartWithoutAGap)
{
    auto files = stream_pack_files();
    files[2].data = counting_stereo(stream_table[2].size);
    start(files);
    // 163,072 frames (7.4 s); 150 frames of 100 ms play it twice.
    std::vector<int16_t> played;
    for (int call = 0; call < 150; ++call) {
        ASSERT_EQ(stream_sound_play(2), 1);
        auto out = mix(2205);
        for (size_t i = 0; i < out.size(); i += 2)
            played.push_back(out[i]);
    }
    ASSERT_EQ(played[0], -16384);
    // Frame 163071 is 31999 within its count, so the music ends on 15615. A restart is thus the
    // step from 15615 to -16384, distinct from the count's own wrap from 16383.
    const int16_t last = int16_t(int32_t((163072 - 1) % 32768) - 16384);
    int restarts = 0, faults = 0;
    for (size_t i = 1; i < played.size(); ++i) {
        if (played[i] == played[i - 1] + 1)
            continue;
        if (played[i] == -16384 && played[i - 1] == last)
            ++restarts;
        else if (played[i] != -16384 || played[i - 1] != 16383)
            ++faults;
    }
    EXPECT_EQ(faults, 0);
    // 150 calls play 330,750 frames: two passes of 163,072 and 4,606 frames of a third.
    EXPECT_EQ(restarts, 2);
    EXPECT_TRUE(plat_audio_buffer_playing(stream_buffer));
}

TEST_F(StreamTest, AJingleStopsOnceAtItsEndAndReturnsMinusOne)
{
    start();
    int calls = 0;
    EXPECT_EQ(feed_until_end(1, 200, &calls), -1);
    // More than 50 calls of 100 ms means the jingle ran for over 5 s and was not cut off early.
    EXPECT_GT(calls, 50);
    EXPECT_EQ(stream_buffer, 0u);
    EXPECT_TRUE(stream_stopped);
    EXPECT_EQ(stream_sent, 0u);
    // The next call with -1 does nothing.
    EXPECT_EQ(stream_sound_play(-1), 1);
    EXPECT_EQ(stream_buffer, 0u);
}

TEST_F(StreamTest, MusicOptionOffStopsARunningStream)
{
    start();
    ASSERT_EQ(stream_sound_play(2), 1);
    ASSERT_NE(stream_buffer, 0u);
    EnableCDMusic = false;
    // Stopping for the option still returns 1; -1 is the result for a sound that came to its end.
    EXPECT_EQ(stream_sound_play(2), 1);
    EXPECT_EQ(stream_buffer, 0u);
    EXPECT_TRUE(stream_stopped);
    EXPECT_EQ(stream_sound_play(0), 1);
    EXPECT_EQ(stream_buffer, 0u);
}

TEST_F(StreamTest, AnotherSoundStartsFromItsOwnBeginning)
{
    auto files = stream_pack_files();
    files[0].data = square16_stereo(stream_table[0].size, 1000, 100);
    start(files);
    for (int i = 0; i < 5; ++i) {
        stream_sound_play(2);
        mix(2205);
    }
    // More than a whole ring has been sent, so sound 2 is well under way and its count must not
    // carry over to sound 0.
    ASSERT_GT(stream_sent, 131072u);
    ASSERT_EQ(stream_sound_play(0), 1);
    // The first call for a new sound sends 128000 bytes, 32000 frames, which stays below the
    // ring's 131072.
    EXPECT_EQ(stream_sent, 128000u);
    auto out = mix(100);
    EXPECT_EQ(out[0], 1000);
}

TEST_F(StreamTest, AFileShorterThanItsTableSizeStopsInsteadOfPlayingStaleData)
{
    auto files = stream_pack_files();
    // 200000 bytes are 50000 frames, about 2.3 s, well within the 100 calls allowed. Sound 2 would
    // otherwise loop, so the -1 comes from the missing data.
    files[2].data.resize(200000);
    start(files);
    int calls = 0;
    EXPECT_EQ(feed_until_end(2, 100, &calls), -1);
    EXPECT_EQ(stream_buffer, 0u);
    EXPECT_TRUE(stream_stopped);
    auto out = mix(100);
    EXPECT_EQ(out[0], 0);
}

} // namespace
