// Movies on the fake clock: the frame shown at its time, the end and the loop with its sound, the
// fallback movie, clipping of oversize frames and damaged files.
#include "app/mainloop.h"
#include "pack/pack.h"
#include "platform/audio.h"
#include "platform/movie.h"
#include "platform/video.h"
#include "platform/window.h"
#include "shell/movie.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/stream.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/pixel.h"
#include "tests/shell/sound_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Frame i is filled with its own colour; its top row is red so that the orientation shows.
uint16_t frame_colour(uint32_t i) { return uint16_t((i * 97u + 5u) & 0x7FFFu); }
// Full red in 5-5-5 layout: bits 10 to 14 set. Movies are written in this layout, so checks
// against the screen pass it through as_565 first.
constexpr uint16_t TOP_ROW = 0x7C00;

// Handed to the movie writer as its user pointer, because the picture callback gets a frame number
// and a buffer but no dimensions.
struct movie_shape {
    int32_t width, height;
};

// Fills a tightly packed buffer with the top row first. For a 320 x 200 movie, k from 0 to 319 is
// the red row and the other 63,680 pixels take the frame's colour.
void picture(uint32_t i, uint16_t* px, void* user)
{
    const auto* shape = static_cast<const movie_shape*>(user);
    size_t w = size_t(shape->width);
    for (size_t k = 0; k < w * size_t(shape->height); ++k)
        px[k] = k < w ? TOP_ROW : frame_colour(i);
}

// Sample frame k of the sound track: both channels k mod 20000.
int16_t sound_value(uint32_t k) { return int16_t(k % 20000u); }

// The value depends on the absolute position first + k, so the track comes out the same however
// the writer divides it into requests. Samples are interleaved, two for each sample frame.
void sound(uint32_t first, uint32_t count, int16_t* samples, void*)
{
    for (uint32_t k = 0; k < count; ++k)
        samples[2 * k] = samples[2 * k + 1] = sound_value(first + k);
}

uint16_t as_565(uint16_t p) { return pixel_555_to_565(p); }

// Each test writes its movies into a temporary data directory, then calls movie_play at chosen
// times on the fake clock and reads the pixels back from the video frame. Sound is not part of the
// common setup; a test that needs it calls start_sound first.
struct MovieTest : ::testing::Test {
    temp_dir data, config;
    // The writer's callback reads this through a pointer, so write_movie sets it before each
    // write.
    movie_shape shape{};
    // Base time of the tests. It is not zero, because a start_time of 0 stands for a movie that
    // has not started.
    uint32_t now = 100000;

    // The environment and the clock are set before any startup call, so that settings and movies
    // are looked for in the temporary directories. The movie table is global and has to be reset
    // by hand.
    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        plat_clock_use_fake(true);
        plat_clock_set(now);
        // No movie started and no screen clears pending from an earlier case.
        for (movie_entry& m : movie_table)
            m.start_time = 0;
        movie_clear_count = 0;
        ASSERT_EQ(settings_load(), 1);
        ASSERT_TRUE(plat_window_system_start());
        ASSERT_TRUE(plat_window_create("test", 0, 0, 640, 480));
        ASSERT_EQ(video_startup_shutdown(1), 1);
        ASSERT_EQ(movie_startup_shutdown(1), 1);
    }
    // Movies are shut down before the sound, and video before its window goes. The sound and pack
    // calls also run after tests that never started either.
    void TearDown() override
    {
        movie_startup_shutdown(2);
        sound_startup_shutdown(2);
        pack_open_close(2);
        plat_audio_hooks_reset();
        video_startup_shutdown(2);
        plat_video_detach();
        plat_window_destroy();
        plat_window_system_stop();
    }

    // The default rate of 15 gives 1000 / 15 = 66 whole milliseconds a frame, the step used in the
    // time sums below. A second call with the same name replaces the file. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string write_movie(const char* name, int32_t w, int32_t h, uint32_t frames, bool audio = false,
                            plat_movie_codec codec = PLAT_MOVIE_ZMBV, uint32_t rate = 15)
    {
        shape = {w, h};
        std::filesystem::create_directories(data.path() + "/gamedata");
        std::string path = data.path() + "/gamedata/" + name;
        plat_movie_spec spec{w, h, 1, rate, frames, codec, audio, picture, sound, &shape};
        const char* err = nullptr;
        EXPECT_TRUE(plat_movie_write(path.c_str(), spec, &err)) << (err ? err : "");
        return path;
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void start_sound()
    {
        // In manual mode the test itself pulls the output with plat_audio_mix, so playback
        // advances by known amounts.
        plat_audio_set_manual(true);
        data.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build(sound_pack_files(100), data.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        ASSERT_EQ(pack_open_close(1), 1);
        ASSERT_EQ(sound_startup_shutdown(1), 1);
    }
    // As the tests use it, mode 0 plays once, 1 loops and -1 closes. The result is 1 while the
    // movie plays, -1 when it has ended or cannot be opened, and 0 for a file without pictures.
    int play_at(uint32_t t, int n, int x, int y, int mode)
    {
        plat_clock_set(t);
        return movie_play(n, x, y, mode);
    }
    // The pitch is in bytes and a pixel takes two, hence x * 2.
    static uint16_t screen_pixel(int x, int y)
    {
        uint16_t v;
        std::memcpy(&v, plat_video_frame() + size_t(y) * plat_video_pitch() + size_t(x) * 2, 2);
        return v;
    }
    // Gives the screen a known value, so that a pixel the movie did not touch can be told from one
    // it drew.
    static void paint_screen(uint16_t v)
    {
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                std::memcpy(plat_video_frame() + size_t(y) * plat_video_pitch() + size_t(x) * 2, &v, 2);
    }
};

TEST_F(MovieTest, FrameNIsShownAtItsTimeDoubledAndUpright)
{
    write_movie("Intro.avi", 320, 200, 30);
    paint_screen(0x1234);
    // A dirty screen would have its borders cleared, and the 0x1234 checks outside the picture
    // would fail.
    screen_dirty = false;
    EXPECT_EQ(play_at(now, 0, 0, 64, 0), 1);
    EXPECT_EQ(movie_table[0].ms_per_frame, 66u);
    // Row 66 is the first below the doubled red row, which takes up rows 64 and 65.
    EXPECT_EQ(screen_pixel(0, 66), as_565(frame_colour(0)));
    // The clock starts at the second call.
    const uint32_t second = now + 40;
    // Had the clock started with the first call, 659 ms here would count as 699 and show frame 10
    // instead of 9.
    EXPECT_EQ(play_at(second, 0, 0, 64, 0), 1);
    EXPECT_EQ(screen_pixel(5, 100), as_565(frame_colour(0)));
    struct at_case {
        uint32_t ms;
        uint32_t frame;
    };
    // The frame is the elapsed time divided by 66, rounded down: 659 gives 9, 660 and 725 give 10,
    // 726 gives 11.
    for (const at_case c : {at_case{659, 9}, at_case{660, 10}, at_case{725, 10}, at_case{726, 11}}) {
        EXPECT_EQ(play_at(second + c.ms, 0, 0, 64, 0), 1);
        EXPECT_EQ(screen_pixel(639, 463), as_565(frame_colour(c.frame))) << c.ms;
    }
    // 320 x 200 at (0, 64) covers rows 64 to 463: the top row (red) twice, nothing outside.
    EXPECT_EQ(screen_pixel(0, 64), as_565(TOP_ROW));
    EXPECT_EQ(screen_pixel(639, 65), as_565(TOP_ROW));
    EXPECT_EQ(screen_pixel(320, 66), as_565(frame_colour(11)));
    EXPECT_EQ(screen_pixel(0, 63), 0x1234);
    EXPECT_EQ(screen_pixel(0, 464), 0x1234);
}

TEST_F(MovieTest, ADirtyScreenGetsItsBordersClearedOnceABuffer)
{
    write_movie("Intro.avi", 320, 200, 30);
    paint_screen(0x1234);
    screen_dirty = true;
    play_at(now, 0, 0, 64, 0);
    // The first call only notes how many clears are due; the border keeps its old value until the
    // next call.
    EXPECT_EQ(movie_clear_count, screen_buffer_count);
    EXPECT_EQ(screen_pixel(0, 10), 0x1234);
    screen_dirty = false;
    play_at(now + 10, 0, 0, 64, 0);
    EXPECT_EQ(screen_pixel(0, 10), 0);
    EXPECT_EQ(movie_clear_count, 0);
}

TEST_F(MovieTest, OnceEndsAtTheFilesEndOrTheEndFrame)
{
    write_movie("Intro.avi", 320, 200, 10);
    EXPECT_EQ(play_at(now, 0, 0, 64, 0), 1);
    EXPECT_EQ(play_at(now + 1, 0, 0, 64, 0), 1);
    // 9 * 66 ms after the start the last of the ten frames is still due; one frame time later the
    // movie ends and its file is closed.
    EXPECT_EQ(play_at(now + 1 + 9 * 66, 0, 0, 64, 0), 1);
    EXPECT_EQ(play_at(now + 1 + 10 * 66, 0, 0, 64, 0), -1);
    EXPECT_EQ(movie_table[0].avi, nullptr);

    // A longer file stops at the table's end frame: 2300 frames of 1 ms, the intro ends at 2280.
    write_movie("Intro.avi", 8, 8, 2300, false, PLAT_MOVIE_RAW, 1000);
    uint32_t t = now + 5000;
    EXPECT_EQ(play_at(t, 0, 0, 64, 0), 1);
    EXPECT_EQ(play_at(t + 1, 0, 0, 64, 0), 1);
    EXPECT_EQ(play_at(t + 1 + 2279, 0, 0, 64, 0), 1);
    // An 8 x 8 movie is not doubled, so row 65 is already the picture's second row and no longer
    // red.
    EXPECT_EQ(screen_pixel(0, 65), as_565(frame_colour(2279)));
    // The file still has 20 frames left here, so it is the table's limit that ends the movie.
    EXPECT_EQ(play_at(t + 1 + 2280, 0, 0, 64, 0), -1);
}

TEST_F(MovieTest, ALoopRestartsAtFrameZeroWithItsSound)
{
    start_sound();
    write_movie("m0p.avi", 240, 176, 45, true);
    // Feeding starts with the call after the one that opened the movie.
    EXPECT_EQ(play_at(now, 2, 362, 44, 1), 1);
    EXPECT_EQ(movie_audio_position, 0);
    EXPECT_EQ(play_at(now + 1, 2, 362, 44, 1), 1);
    EXPECT_EQ(movie_audio_position, 32000) << "as much as the stream buffer takes";
    EXPECT_FALSE(stream_stopped);
    // The sound track went into the stream buffer from its start.
    std::vector<int16_t> fed(2000);
    // 4000 bytes are 1000 sample frames of two 16-bit channels, so the last value read belongs to
    // sample frame 999.
    ASSERT_EQ(plat_audio_buffer_read(stream_buffer, 0, fed.data(), 4000), PA_OK);
    EXPECT_EQ(fed[0], sound_value(0));
    EXPECT_EQ(fed[1999], sound_value(999));
    // Let the stream play on, then pass the end (45 frames of 66 ms).
    std::vector<int16_t> out(2 * 8000);
    // Playing 8000 sample frames makes room in the stream buffer. Without this the next call could
    // not feed more, and the position would not pass 32000.
    plat_audio_mix(out.data(), 8000);
    EXPECT_EQ(play_at(now + 1 + 44 * 66, 2, 362, 44, 1), 1);
    EXPECT_EQ(screen_pixel(362, 44 + 100), as_565(frame_colour(44)));
    int32_t before = movie_audio_position;
    ASSERT_GT(before, 32000);
    EXPECT_EQ(play_at(now + 1 + 45 * 66, 2, 362, 44, 1), 1);
    EXPECT_EQ(screen_pixel(362, 44 + 100), as_565(frame_colour(0)));
    // The new round counts from the time of this call, 45 * 66 = 2970 ms after the first start.
    EXPECT_EQ(movie_table[2].start_time, now + 1 + 45 * 66);
    // The stream was restarted: it plays the sound track's start again.
    EXPECT_LT(movie_audio_position, before);
    ASSERT_EQ(plat_audio_buffer_read(stream_buffer, 0, fed.data(), 4000), PA_OK);
    EXPECT_EQ(fed[0], sound_value(0));
    EXPECT_EQ(fed[1999], sound_value(999));
    plat_audio_mix(out.data(), 10);
    // Output is interleaved, so index 10 is the left sample of sample frame 5.
    EXPECT_EQ(out[10], sound_value(5));
    // Closing stops the stream.
    EXPECT_EQ(movie_play(2, 362, 44, -1), 1);
    EXPECT_EQ(stream_buffer, 0u);
    EXPECT_TRUE(stream_stopped);
}

TEST_F(MovieTest, MissingMoviesFallBackOrEnd)
{
    EXPECT_EQ(play_at(now, 0, 0, 64, 0), -1) << "no intro";
    // Entry 5 may use the fallback, but that file does not exist yet either.
    EXPECT_EQ(play_at(now, 5, 362, 44, 1), -1) << "no briefing movie and no fallback";
    write_movie("qoro.avi", 240, 176, 15);
    EXPECT_EQ(play_at(now, 5, 362, 44, 1), 1);
    EXPECT_NE(movie_table[MOVIE_FALLBACK].avi, nullptr);
    // The movie is open under the fallback's own table entry; the entry asked for stays empty.
    EXPECT_EQ(movie_table[5].avi, nullptr);
    EXPECT_EQ(screen_pixel(362, 100), as_565(frame_colour(0)));
    // The fallback advances with the clock like any movie.
    EXPECT_EQ(play_at(now + 1, 5, 362, 44, 1), 1);
    EXPECT_EQ(play_at(now + 1 + 5 * 66, 5, 362, 44, 1), 1);
    EXPECT_EQ(screen_pixel(362, 100), as_565(frame_colour(5)));
    // Another missing briefing plays the open fallback; closing the briefing closes it.
    EXPECT_EQ(play_at(now + 400, 7, 362, 44, 1), 1);
    // Closing goes by the number that was asked for, though entry 7 itself never opened a file.
    EXPECT_EQ(movie_play(7, 362, 44, -1), 1);
    EXPECT_EQ(movie_table[MOVIE_FALLBACK].avi, nullptr);
    // The intro never falls back.
    EXPECT_EQ(play_at(now + 500, 0, 0, 64, 0), -1);
    EXPECT_EQ(movie_play(99, 0, 0, 0), -1);
}

TEST_F(MovieTest, OversizeFramesAreClipped)
{
    write_movie("m1p.avi", 1000, 700, 3);
    paint_screen(0x1234);
    EXPECT_EQ(play_at(now, 4, 362, 44, 1), 1);
    EXPECT_EQ(screen_pixel(362, 44), as_565(TOP_ROW));
    // From (362, 44) only 278 columns and 436 rows of the 1000 x 700 picture fit, and this is the
    // last pixel of them.
    EXPECT_EQ(screen_pixel(639, 479), as_565(frame_colour(0)));
    EXPECT_EQ(screen_pixel(361, 479), 0x1234);
    EXPECT_EQ(screen_pixel(639, 43), 0x1234);

    // Straight into a tight 640x480 buffer at every corner and beyond.
    std::vector<uint16_t> frame(1000 * 700, 0x001F);
    std::vector<uint8_t> screen(640 * 480 * 2, 0);
    // The places leave a large part, a single row, column or pixel, or nothing in view. In the
    // last one 2147483000 + 1000 exceeds the 32-bit signed range, so the right edge cannot be
    // worked out by a plain 32-bit sum.
    const int32_t places[][2] = {{-500, -300}, {300, 200}, {639, 479}, {-999, 0}, {0, -699}, {640, 0}, {0, 480},
                                 {-100000, 5}, {2147483000, -2147483000}};
    for (const auto& p : places) {
        movie_blit(reinterpret_cast<const uint8_t*>(frame.data()), 2000, 1000, 700, screen.data(), 1280, p[0], p[1]);
        movie_blit_doubled(reinterpret_cast<const uint8_t*>(frame.data()), 2000, 700, screen.data(), 1280, p[0],
                           p[1]);
    }
    uint16_t corner;
    std::memcpy(&corner, screen.data() + 479 * 1280 + 639 * 2, 2);
    // The plain blit at (300, 200) reaches this corner; the places further out must leave it as it
    // is. Pure blue has the same value in both pixel layouts.
    EXPECT_EQ(corner, as_565(0x001F));
}

TEST_F(MovieTest, BlitsConvertPixelsAndSkipAnOddLastPixel)
{
    // Rows of 3 pixels padded to 8 bytes, the bottom row first.
    const uint16_t src[2][4] = {{0x7FFF, 0x03E0, 0x1111, 0}, {0x0001, 0x7C00, 0x2222, 0}};
    std::vector<uint8_t> screen(640 * 480 * 2, 0);
    auto at = [&](int x, int y) {
        uint16_t v;
        std::memcpy(&v, screen.data() + size_t(y) * 1280 + size_t(x) * 2, 2);
        return v;
    };
    display_is_565 = true;
    movie_blit(reinterpret_cast<const uint8_t*>(src), 8, 3, 2, screen.data(), 1280, 10, 20);
    // The first source row lands on the lower screen row. White becomes 0xFFDF and not 0xFFFF,
    // because the five green bits move up by one and the new lowest bit stays 0.
    EXPECT_EQ(at(10, 21), 0xFFDF);
    EXPECT_EQ(at(11, 21), 0x07C0);
    EXPECT_EQ(at(10, 20), 0x0001);
    EXPECT_EQ(at(11, 20), 0xF800);
    // The third pixel, 0x2222, has no partner in its row of three and is not drawn.
    EXPECT_EQ(at(12, 20), 0);
    display_is_565 = false;
    // With the flag off, pixels are copied unchanged. Drawing at x = 100 keeps clear of the first
    // result.
    movie_blit(reinterpret_cast<const uint8_t*>(src), 8, 3, 2, screen.data(), 1280, 100, 20);
    EXPECT_EQ(at(100, 21), 0x7FFF);
    EXPECT_EQ(at(101, 20), 0x7C00);
    // The flag is global, so it is put back for whatever runs next.
    display_is_565 = true;
}

TEST_F(MovieTest, DamagedFilesEndCleanly)
{
    // Cut in the middle: plays what is there, then ends before its declared length.
    std::string path = write_movie("Intro.avi", 320, 200, 30, false, PLAT_MOVIE_RAW);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    EXPECT_EQ(play_at(now, 0, 0, 64, 0), 1);
    EXPECT_EQ(play_at(now + 1, 0, 0, 64, 0), 1);
    int result = 1;
    uint32_t t = now + 1;
    // Steps of half a frame time. The limit is about where the declared 30 frames would end, so a
    // player that ignored the cut would leave the loop with result still 1.
    while (result == 1 && t < now + 30 * 66) {
        t += 33;
        result = play_at(t, 0, 0, 64, 0);
    }
    EXPECT_EQ(result, -1);
    // About 15 frames last 990 ms; the limit of 20 frame times leaves some room.
    EXPECT_LT(t, now + 1 + 20 * 66);
    EXPECT_EQ(movie_table[0].avi, nullptr);

    // Not a movie at all.
    data.write("gamedata/Intro.avi", std::string(5000, 'x'));
    EXPECT_EQ(play_at(now + 5000, 0, 0, 64, 0), -1);
    data.write("gamedata/Intro.avi", "");
    EXPECT_EQ(play_at(now + 5100, 0, 0, 64, 0), -1);

    // Sound without pictures: no video stream.
    const std::vector<uint8_t> wav = test_wav(22050, 22050 / 10, 0);
    data.write("gamedata/Intro.avi", wav.data(), wav.size());
    // The result is 0 and not -1: the file opens but has nothing to show, and asking again gives
    // the same answer.
    EXPECT_EQ(play_at(now + 5200, 0, 0, 64, 0), 0);
    EXPECT_EQ(play_at(now + 5300, 0, 0, 64, 0), 0);
}

TEST_F(MovieTest, PlatformLayerReadsFramesInAnyOrderAndTheSoundAsPcm)
{
    std::string path = write_movie("any.avi", 64, 48, 40, true);
    plat_movie* m = plat_movie_open(path.c_str());
    ASSERT_NE(m, nullptr);
    const plat_movie_info* info = plat_movie_get_info(m);
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 48);
    EXPECT_EQ(info->scale, 1u);
    EXPECT_EQ(info->rate, 15u);
    EXPECT_EQ(info->length, 40u);
    EXPECT_TRUE(info->has_video);
    EXPECT_TRUE(info->has_audio);
    // The order goes forward by one, skips ahead, steps back, repeats 17 and returns to the start.
    // In ZMBV a frame can build on earlier ones, so a jump may need others decoded first.
    for (uint32_t n : {0u, 1u, 2u, 25u, 3u, 39u, 17u, 17u, 0u}) {
        const uint8_t* px = nullptr;
        uint32_t pitch = 0;
        ASSERT_EQ(plat_movie_frame(m, n, &px, &pitch), PLAT_FRAME_OK) << n;
        ASSERT_EQ(pitch, 128u);
        uint16_t bottom, top;
        // Rows are delivered bottom first: the buffer starts with the picture's lowest row, and
        // row 47 of 48 is the red top.
        std::memcpy(&bottom, px, 2);
        std::memcpy(&top, px + 47 * pitch, 2);
        EXPECT_EQ(bottom, frame_colour(n)) << n;
        EXPECT_EQ(top, TOP_ROW) << n;
    }
    const uint8_t* px = nullptr;
    uint32_t pitch = 0;
    EXPECT_EQ(plat_movie_frame(m, 40, &px, &pitch), PLAT_FRAME_END);
    // Asking past the end must not spoil the movie for later reads.
    EXPECT_EQ(plat_movie_frame(m, 12, &px, &pitch), PLAT_FRAME_OK);

    std::vector<int16_t> pcm(2 * 1000);
    EXPECT_EQ(plat_movie_audio(m, 0, 1000, pcm.data()), 1000u);
    EXPECT_EQ(pcm[0], sound_value(0));
    EXPECT_EQ(pcm[1999], sound_value(999));
    // Reads may jump ahead and back again. Position 30000 also lies past the wrap of the test
    // signal, so the expected sample is 10000.
    EXPECT_EQ(plat_movie_audio(m, 30000, 1000, pcm.data()), 1000u);
    EXPECT_EQ(pcm[0], sound_value(30000));
    EXPECT_EQ(plat_movie_audio(m, 5, 10, pcm.data()), 10u);
    EXPECT_EQ(pcm[1], sound_value(5));
    // 40 frames at 15 per second: 58,800 sample frames in all.
    EXPECT_EQ(plat_movie_audio(m, 58000, 1000, pcm.data()), 800u);
    EXPECT_EQ(plat_movie_audio(m, 58800, 1000, pcm.data()), 0u);
    plat_movie_close(m);
}

} // namespace
