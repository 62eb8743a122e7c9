// The software mixer called directly: levels, pan, frequency, looping, duplicates and writes.
#include "platform/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Output and, by default, source buffers share this rate, so one output frame moves a cursor by
// one source frame unless a test changes the frequency.
constexpr uint32_t RATE = 22050;

// Manual mode is chosen before the output is created, and the tests then pull sound themselves
// through mix(), so cursor positions can be checked to the byte. The mixer's state is global,
// which is why TearDown releases it and resets the hooks before another test starts.
struct Mixer : ::testing::Test {
    void SetUp() override
    {
        plat_audio_set_manual(true);
        ASSERT_EQ(plat_audio_create(), PA_OK);
        ASSERT_EQ(plat_audio_set_format(RATE), PA_OK);
    }
    void TearDown() override
    {
        plat_audio_release();
        plat_audio_hooks_reset();
    }

    // A 16-bit buffer holding the given samples (mono or interleaved stereo).
    uint32_t buffer16(const std::vector<int16_t>& samples, uint16_t channels = 1, uint32_t controls = 7,
                      uint32_t rate = RATE)
    {
        // The default controls value 7 permits volume, pan and frequency changes; with 0 all three
        // setters are refused, though the buffer still plays.
        uint32_t h = 0;
        uint32_t bytes = uint32_t(samples.size() * 2);
        // EXPECT is used since gtest's ASSERT macros return without a value and would not compile
        // in a function that returns the handle.
        EXPECT_EQ(plat_audio_buffer_create({rate, channels, 16}, bytes, controls, &h), PA_OK);
        EXPECT_EQ(plat_audio_buffer_write(h, 0, samples.data(), bytes), PA_OK);
        return h;
    }

    std::vector<int16_t> mix(uint32_t frames)
    {
        // Two samples per frame, left at even indexes and right at odd ones. The 12345 filler
        // shows whether the mixer really writes silence or just leaves the output alone.
        std::vector<int16_t> out(frames * 2, 12345);
        plat_audio_mix(out.data(), frames);
        return out;
    }
};

std::vector<int16_t> constant(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

uint32_t position(uint32_t h)
{
    // Starts at a value no test expects, so a call that fails to set it cannot pass for position
    // 0.
    uint32_t p = 0xFFFFFFFF;
    EXPECT_EQ(plat_audio_buffer_position(h, &p), PA_OK);
    return p;
}

TEST_F(Mixer, VolumeAndPanGiveDecibelLevelsPerSide)
{
    // Volume and pan are hundredths of a decibel. A positive pan lowers the left side, a negative
    // one the right, and the result adds to the volume: -600 with pan 1400 leaves the left at
    // -2000, a tenth of 10000, and the right at -600, about 5012.
    struct level_case {
        int32_t volume, pan;
        int expect_left, expect_right;
    };
    // 10^(-600/2000) = 0.501, 10^(-2000/2000) = 0.1.
    const level_case cases[] = {
        {0, 0, 10000, 10000},        {-600, 0, 5012, 5012},     {0, 600, 5012, 10000},
        {0, -600, 10000, 5012},      {-600, 1400, 1000, 5012},  {0, 10000, 0, 10000},
        {-10000, 0, 0, 0},           {-2000, -2000, 1000, 100},
    };
    for (const auto& c : cases) {
        uint32_t h = buffer16(constant(1000, 10000));
        ASSERT_EQ(plat_audio_buffer_set_volume(h, c.volume), PA_OK);
        ASSERT_EQ(plat_audio_buffer_set_pan(h, c.pan), PA_OK);
        ASSERT_EQ(plat_audio_buffer_play(h, false), PA_OK);
        auto out = mix(10);
        // Samples 8 and 9 are the left and right of the fifth frame; the tolerance of 2 absorbs
        // rounding in the gain.
        EXPECT_NEAR(out[8], c.expect_left, 2) << "volume " << c.volume << " pan " << c.pan;
        EXPECT_NEAR(out[9], c.expect_right, 2) << "volume " << c.volume << " pan " << c.pan;
        plat_audio_buffer_release(h);
    }
}

TEST_F(Mixer, VoicesAddUpAndSaturate)
{
    uint32_t a = buffer16(constant(100, 20000));
    uint32_t b = buffer16(constant(100, 20000));
    uint32_t c = buffer16(constant(100, -3000));
    plat_audio_buffer_play(a, false);
    plat_audio_buffer_play(c, false);
    // 20000 - 3000; a mono source reaches both sides at full level.
    EXPECT_EQ(mix(1)[0], 17000);
    plat_audio_buffer_play(b, false);
    auto out = mix(1);
    // The sum is 20000 + 20000 - 3000 = 37000, which must be clamped to the 16-bit maximum instead
    // of wrapping to a negative sample.
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 32767);
}

TEST_F(Mixer, EightBitAndStereoSourcesAreConverted)
{
    uint32_t h = 0;
    ASSERT_EQ(plat_audio_buffer_create({RATE, 1, 8}, 4, 0, &h), PA_OK);
    // 8-bit samples are unsigned with silence at 128: (192 - 128) * 256 = 16384, and 64 gives
    // -16384.
    const uint8_t eight[4] = {192, 192, 64, 128};
    plat_audio_buffer_write(h, 0, eight, 4);
    plat_audio_buffer_play(h, false);
    auto out = mix(4);
    EXPECT_EQ(out[0], 16384);
    // Index 4 is the left side of frame 2, and index 6 that of frame 3.
    EXPECT_EQ(out[4], -16384);
    EXPECT_EQ(out[6], 0);
    plat_audio_buffer_release(h);

    uint32_t s = buffer16({1000, -2000, 1000, -2000}, 2, 0);
    plat_audio_buffer_play(s, false);
    out = mix(1);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[1], -2000);
}

TEST_F(Mixer, FrequencySetsTheRateTheCursorMovesAt)
{
    // Neighbouring samples differ by 8, so a sample value reveals the cursor's place, and the last
    // one, 31992, still fits in 16 bits.
    std::vector<int16_t> ramp(4000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = int16_t(i * 8);
    uint32_t h = buffer16(ramp);
    plat_audio_buffer_play(h, false);
    mix(100);
    EXPECT_EQ(position(h), 200u);  // 100 frames of 2 bytes

    ASSERT_EQ(plat_audio_buffer_set_frequency(h, 2 * RATE), PA_OK);
    mix(100);
    // At double rate, 100 output frames use 200 source frames, or 400 bytes, on top of the earlier
    // 200.
    EXPECT_EQ(position(h), 600u);

    // Half the rate: every other output sample lies halfway between two source samples.
    ASSERT_EQ(plat_audio_buffer_set_frequency(h, RATE / 2), PA_OK);
    auto out = mix(4);
    // Byte 600 is sample 300. The change of rate keeps the cursor, so the output continues from
    // there.
    EXPECT_EQ(out[0], 300 * 8);
    EXPECT_EQ(out[2], 300 * 8 + 4);
    EXPECT_EQ(out[4], 301 * 8);
    // Four output frames at half rate advance two source frames, 4 bytes.
    EXPECT_EQ(position(h), 604u);

    plat_audio_buffer_state st{};
    ASSERT_TRUE(plat_audio_buffer_get(h, &st));
    EXPECT_EQ(st.frequency, RATE / 2);
    // Zero is not a rate but a request to return to the rate the buffer was created with.
    EXPECT_EQ(plat_audio_buffer_set_frequency(h, 0), PA_OK);
    ASSERT_TRUE(plat_audio_buffer_get(h, &st));
    EXPECT_EQ(st.frequency, RATE);
    EXPECT_EQ(plat_audio_buffer_set_frequency(h, 99), PA_ERR_INVALID);
    EXPECT_EQ(plat_audio_buffer_set_frequency(h, 100001), PA_ERR_INVALID);
}

TEST_F(Mixer, LoopingWrapsAndOneShotStopsAtItsEndRewound)
{
    std::vector<int16_t> data(100);
    // Values run from 1 to 100, so no sample can be taken for silence and each one names its own
    // index.
    for (int i = 0; i < 100; ++i)
        data[i] = int16_t(i + 1);
    uint32_t loop = buffer16(data);
    uint32_t once = buffer16(data);
    plat_audio_buffer_set_pan(once, 10000);  // once plays on the right only
    plat_audio_buffer_set_pan(loop, -10000); // loop on the left only
    plat_audio_buffer_play(loop, true);
    plat_audio_buffer_play(once, false);
    auto out = mix(250);
    // Frame 120: the loop plays sample 20 again, the one-shot has ended.
    EXPECT_EQ(out[2 * 120], 21);
    EXPECT_EQ(out[2 * 120 + 1], 0);
    // The one-shot's last sample is still played at its full value before the voice ends.
    EXPECT_EQ(out[2 * 99 + 1], 100);
    EXPECT_TRUE(plat_audio_buffer_playing(loop));
    EXPECT_EQ(position(loop), 100u);  // 250 mod 100 frames
    EXPECT_FALSE(plat_audio_buffer_playing(once));
    // Reaching the end rewinds the cursor, so the next play starts from the first sample without a
    // call to set the position.
    EXPECT_EQ(position(once), 0u);

    // Ending exactly at the last output frame also reports stopped.
    plat_audio_buffer_play(once, false);
    mix(100);
    EXPECT_FALSE(plat_audio_buffer_playing(once));
}

TEST_F(Mixer, StopKeepsThePositionAndPlayResumes)
{
    uint32_t h = buffer16(constant(1000, 5));
    plat_audio_buffer_play(h, false);
    mix(10);
    plat_audio_buffer_stop(h);
    auto out = mix(10);
    EXPECT_EQ(out[0], 0);
    // Ten frames of 2 bytes from before the stop; the silent mix that followed did not move the
    // cursor.
    EXPECT_EQ(position(h), 20u);
    ASSERT_EQ(plat_audio_buffer_set_position(h, 1000), PA_OK);
    EXPECT_EQ(position(h), 1000u);
    // The buffer is 2000 bytes long, so the offset just past its last byte is refused.
    EXPECT_EQ(plat_audio_buffer_set_position(h, 2000), PA_ERR_INVALID);
}

TEST_F(Mixer, DuplicatesShareDataButNotCursorOrSettings)
{
    uint32_t a = buffer16(constant(200, 100));
    uint32_t b = 0;
    ASSERT_EQ(plat_audio_buffer_duplicate(a, &b), PA_OK);
    ASSERT_NE(a, b);
    // Data written through the original is what the duplicate plays.
    auto fresh = constant(200, 300);
    plat_audio_buffer_write(a, 0, fresh.data(), 400);
    // Mutes the original only. The duplicate, left at its own volume, must still give 300 below.
    plat_audio_buffer_set_volume(a, -10000);
    plat_audio_buffer_play(a, false);
    plat_audio_buffer_play(b, false);
    mix(50);
    // A muted voice keeps moving: 50 frames, 100 bytes.
    EXPECT_EQ(position(a), 100u);
    // The duplicate survives the original's release.
    plat_audio_buffer_release(a);
    // Asking about a released handle gives false.
    EXPECT_FALSE(plat_audio_buffer_playing(a));
    auto out = mix(1);
    EXPECT_EQ(out[0], 300);
    // The duplicate counts as a buffer of its own, so one remains.
    EXPECT_EQ(plat_audio_buffer_count(), 1);
}

TEST_F(Mixer, WritesWrapAtTheEndAndOversizeWritesAreRefused)
{
    uint32_t h = 0;
    ASSERT_EQ(plat_audio_buffer_create({RATE, 2, 16}, 16, 0, &h), PA_OK);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Four bytes fit between offset 12 and the end at 16; the other four continue at offset 0. The
    // zeros expected in between show that a new buffer starts out cleared.
    ASSERT_EQ(plat_audio_buffer_write(h, 12, data, 8), PA_OK);
    uint8_t back[16] = {};
    ASSERT_EQ(plat_audio_buffer_read(h, 0, back, 16), PA_OK);
    const uint8_t expect[16] = {5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(back, expect, 16), 0);
    std::vector<uint8_t> big(17);
    // A write longer than the whole buffer is refused, as wrapping would make it overwrite its own
    // start.
    EXPECT_EQ(plat_audio_buffer_write(h, 0, big.data(), 17), PA_ERR_INVALID);
    // The start offset must lie inside the buffer; 16 is refused even for a single byte.
    EXPECT_EQ(plat_audio_buffer_write(h, 16, data, 1), PA_ERR_INVALID);
}

TEST_F(Mixer, ControlsMustBeAskedForAndHandlesDieWithTheirBuffer)
{
    uint32_t h = buffer16(constant(10, 1), 1, 0);
    EXPECT_EQ(plat_audio_buffer_set_volume(h, -100), PA_ERR_CONTROL);
    EXPECT_EQ(plat_audio_buffer_set_pan(h, 100), PA_ERR_CONTROL);
    EXPECT_EQ(plat_audio_buffer_set_frequency(h, 8000), PA_ERR_CONTROL);
    // This buffer may change its volume, so the errors below come from the value: the range is
    // -10000 to 0, and a boost above full level is refused.
    uint32_t v = buffer16(constant(10, 1), 1, PA_CTRL_VOLUME);
    EXPECT_EQ(plat_audio_buffer_set_volume(v, 1), PA_ERR_INVALID);
    EXPECT_EQ(plat_audio_buffer_set_volume(v, -10001), PA_ERR_INVALID);
    plat_audio_buffer_release(h);
    EXPECT_EQ(plat_audio_buffer_play(h, false), PA_ERR_NO_DEVICE);
    // A new buffer in the same slot gets another handle.
    uint32_t again = buffer16(constant(10, 1));
    EXPECT_NE(again, h);
    // The old handle must not reach the buffer that now exists, or a late stop would silence
    // someone else's sound.
    EXPECT_EQ(plat_audio_buffer_stop(h), PA_ERR_NO_DEVICE);
    // Zero does not name a buffer, which lets it stand for "no handle".
    EXPECT_EQ(plat_audio_buffer_stop(0), PA_ERR_NO_DEVICE);
}

TEST_F(Mixer, BadFormatsAndInjectedFailuresAreRefused)
{
    // Starts nonzero to prove that a failed create sets the handle to 0.
    uint32_t h = 1;
    EXPECT_EQ(plat_audio_buffer_create({RATE, 3, 16}, 64, 0, &h), PA_ERR_INVALID);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(plat_audio_buffer_create({RATE, 1, 12}, 64, 0, &h), PA_ERR_INVALID);
    // A stereo 16-bit frame takes 4 bytes, so 3 bytes do not hold a whole one.
    EXPECT_EQ(plat_audio_buffer_create({RATE, 2, 16}, 3, 0, &h), PA_ERR_INVALID);
    // The last argument is the number of calls let through first: one create succeeds and the next
    // fails.
    plat_audio_fail(PA_STEP_BUFFER, true, 1);
    EXPECT_EQ(plat_audio_buffer_create({RATE, 1, 16}, 64, 0, &h), PA_OK);
    EXPECT_EQ(plat_audio_buffer_create({RATE, 1, 16}, 64, 0, &h), PA_ERR_FAILED);
    plat_audio_release();
    EXPECT_EQ(plat_audio_buffer_count(), 0);
    // Release also dropped the output, so creating a buffer now reports the missing device rather
    // than the injected failure.
    EXPECT_EQ(plat_audio_buffer_create({RATE, 1, 16}, 64, 0, &h), PA_ERR_NO_DEVICE);
    plat_audio_fail(PA_STEP_CREATE, true);
    EXPECT_EQ(plat_audio_create(), PA_ERR_FAILED);
    plat_audio_fail(PA_STEP_CREATE, false);
    ASSERT_EQ(plat_audio_create(), PA_OK);
    EXPECT_EQ(plat_audio_set_format(1000), PA_ERR_FAILED);
    // A successful create is not enough for the output to count as open; the format must be
    // accepted too.
    EXPECT_FALSE(plat_audio_open());
}

TEST_F(Mixer, NothingPlaysWithoutAnOpenOutput)
{
    uint32_t h = buffer16(constant(100, 7000));
    plat_audio_buffer_play(h, false);
    // The output goes away while a voice is playing; mix() must still overwrite its filler with
    // zeros, up to the last sample at index 7.
    plat_audio_release();
    auto out = mix(4);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[7], 0);
}

} // namespace
