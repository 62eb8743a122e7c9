/*
 * Plays movies against the clock: each movie_play call opens the entry if needed, turns the time
 * since its start into a frame number, decodes that frame, copies it to the screen and tops up the
 * sound stream. A slow caller therefore skips frames instead of slowing the film. The call that
 * opens a movie shows frame 0 and leaves its start time at 0; the next call starts the clock and
 * the sound together. One audio position serves the whole table, so opening, closing and looping
 * all reset it.
 */
#include "shell/movie.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/movie.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/stream.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstring>
#include <string>

// The index is the n passed to movie_play, so the order matters and the fallback film has to sit
// at MOVIE_FALLBACK. Entries that name the same file still have separate handles and start times.
movie_entry movie_table[MOVIE_COUNT] = {
    {"gamedata\\Intro.avi", 2280},   {"gamedata\\Win.avi", 1200},     {"gamedata\\m0p.avi", 0},
    {"gamedata\\m0e.avi", 0},        {"gamedata\\m1p.avi", 0},        {"gamedata\\m1e.avi", 0},
    {"gamedata\\m2p.avi", 0},        {"gamedata\\m2e.avi", 0},        {"gamedata\\m3p.avi", 0},
    {"gamedata\\m3e.avi", 0},        {"gamedata\\m4ep.avi", 0},       {"gamedata\\m4ep.avi", 0},
    {"gamedata\\m5ep.avi", 0},       {"gamedata\\m5ep.avi", 0},       {"gamedata\\m6ep.avi", 0},
    {"gamedata\\m6ep.avi", 0},       {"gamedata\\m7ep.avi", 0},       {"gamedata\\m7ep.avi", 0},
    {"gamedata\\m8ep.avi", 0},       {"gamedata\\m8ep.avi", 0},       {"gamedata\\m9ep.avi", 0},
    {"gamedata\\m9ep.avi", 0},       {"gamedata\\m10ep.avi", 0},      {"gamedata\\m10ep.avi", 0},
    {"gamedata\\m11ep.avi", 0},      {"gamedata\\m11ep.avi", 0},      {"gamedata\\qoro.avi", 0},
};

int32_t movie_audio_position = MOVIE_AUDIO_NOT_STARTED;
int32_t movie_clear_count = 0;

namespace {

constexpr int32_t SCREEN_W = 640;
constexpr int32_t SCREEN_H = 480;

// Receives one audio read at a time, so it must hold MOVIE_AUDIO_CHUNK sample frames of
// PLAT_MOVIE_AUDIO_BLOCK bytes each.
uint8_t movie_scratch[MOVIE_SCRATCH_BYTES];

// Blue keeps its five low bits while red and green move up one bit, which leaves the new lowest
// green bit 0: white 0x7FFF becomes 0xFFDF.
inline uint16_t to_screen(uint16_t p) { return display_is_565 ? uint16_t((p & 0x1F) | ((p & 0x7FE0) << 1)) : p; }

inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The flag lets the empty write happen once per stop, however often this is called; feed_sound
// clears it when sound may flow again.
void stop_stream_for_movie()
{
    if (!stream_stopped) {
        if (stream_buffer)
            stream_write(nullptr, 0);
        stream_stopped = true;
    }
}

// Does nothing on a closed entry, so callers need not check first. The start time is left alone
// because movie_open resets it.
void movie_close(movie_entry& m)
{
    if (!m.avi)
        return;
    stop_stream_for_movie();
    plat_movie_close(m.avi);
    m.avi = nullptr;
    movie_audio_position = MOVIE_AUDIO_NOT_STARTED;
}

// Opens the entry's file and reads its streams. -1: cannot be opened; 0: no video; 1: ready.
int movie_open(movie_entry& m)
{
    m.video = m.audio = false;
    movie_audio_position = 0;
    any_key_pressed = false;
    std::string path;
    if (!plat_find_data_file(m.file, path))
        return -1;
    plat_movie* avi = plat_movie_open(path.c_str());
    if (!avi)
        return -1;
    const plat_movie_info* info = plat_movie_get_info(avi);
    m.width = info->width;
    m.height = info->height;
    m.scale = info->scale;
    m.rate = info->rate;
    m.length = info->length;
    m.video = info->has_video;
    m.audio = info->has_audio;
    if (!m.video) {
        // Kept closed: the next call looks again (and again finds no video).
        plat_movie_close(avi);
        return 0;
    }
    m.avi = avi;
    // The picture and samples read here are dropped; playback reads both again from position 0.
    const uint8_t* pixels = nullptr;
    uint32_t pitch = 0;
    plat_movie_frame(avi, 0, &pixels, &pitch);
    if (m.audio)
        plat_movie_audio(avi, 0, MOVIE_AUDIO_CHUNK, movie_scratch);
    // Scale 1 and rate 15 give 1000 / 15 = 66 ms. The lower bound of 1 keeps movie_play from
    // dividing by zero when a frame lasts less than a millisecond.
    uint64_t ms = uint64_t(m.scale) * 1000u / m.rate;
    m.ms_per_frame = uint32_t(std::clamp<uint64_t>(ms, 1, UINT32_MAX));
    // Overwrites the time movie_play stored before opening, so the time spent opening the file
    // does not count as playing time.
    m.start_time = 0;
    movie_audio_position = MOVIE_AUDIO_NOT_STARTED;
    return 1;
}

// The last frame to show: the table's end frame, or the file's length when that is 0 or smaller.
// Cut to the file's length: past it no frame decodes, so a table end beyond a shorter file would
// hold the last picture (and silence) until the table's frame count ran out instead of ending.
uint32_t end_frame_of(const movie_entry& m)
{
    if (m.end_frame == 0)
        return m.length;
    return m.length ? std::min(m.end_frame, m.length) : m.end_frame;
}

void draw_frame(const movie_entry& m, const uint8_t* pixels, uint32_t frame_pitch, int x, int y)
{
    // Must come before the lock and the blit, or the fill would wipe out the new picture.
    if (movie_clear_count > 0) {
        --movie_clear_count;
        screen_fill(nullptr, 0, SURFACE_DRAW_129);
    }
    auto* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
    if (!surface)
        return;
    if (m.width == 320) {
        // Takes effect from the next call: with two screen buffers the next two frames each clear
        // first, so old content around the film goes from both.
        if (screen_dirty)
            movie_clear_count = screen_buffer_count;
        movie_blit_doubled(pixels, frame_pitch, m.height, surface, screen_pitch, x, y);
    } else {
        movie_blit(pixels, frame_pitch, m.width, m.height, surface, screen_pitch, x, y);
    }
    screen_unlock(SURFACE_DRAW_129);
}

void feed_sound(movie_entry& m)
{
    if (!EnableCDMusic || !sound_ready) {
        stop_stream_for_movie();
        return;
    }
    stream_stopped = false;
    // The first call after opening only moves the position to 0; feeding begins one call later,
    // when the clock has started too.
    if (!m.audio || movie_audio_position == MOVIE_AUDIO_NOT_STARTED) {
        movie_audio_position = 0;
        return;
    }
    uint32_t got = 1;
    // Fills the stream as far as whole chunks fit, and stops early when the movie has no more
    // samples. The position counts sample frames, while stream_write takes bytes.
    while (got != 0 && stream_room(MOVIE_AUDIO_CHUNK)) {
        got = plat_movie_audio(m.avi, uint32_t(movie_audio_position), MOVIE_AUDIO_CHUNK, movie_scratch);
        if (got)
            stream_write(movie_scratch, got * PLAT_MOVIE_AUDIO_BLOCK);
        movie_audio_position += int32_t(got);
    }
}

} // namespace

int movie_startup_shutdown(int command)
{
    if (command == 2)
        for (movie_entry& m : movie_table)
            movie_close(m);
    return 1;
}

// The fallback can replace n at two points, so the entry is picked for good only after opening. Of
// the results, -1 covers a bad number, a failed open and the end of the film.
int movie_play(int n, int x, int y, int mode)
{
    if (n < 0 || n >= MOVIE_COUNT)
        return -1;
    // A briefing movie that is missing plays (and closes) as the fallback movie.
    if (n > 1 && !movie_table[n].avi && movie_table[MOVIE_FALLBACK].avi)
        n = MOVIE_FALLBACK;
    if (mode == -1) {
        movie_close(movie_table[n]);
        return 1;
    }
    uint32_t now = plat_ticks_ms();
    if (movie_table[n].start_time == 0)
        movie_table[n].start_time = now;

    uint32_t frame = 0;
    if (!movie_table[n].avi) {
        int r = movie_open(movie_table[n]);
        if (r < 0) {
            // The intro, the ending and the fallback itself have no substitute; for other numbers
            // the fallback film is tried once.
            if (n <= 1 || n == MOVIE_FALLBACK)
                return -1;
            n = MOVIE_FALLBACK;
            r = movie_open(movie_table[n]);
            if (r < 0)
                return -1;
        }
        if (r == 0)
            return 0;
    } else if (movie_table[n].start_time != 0) {
        // At 66 ms per frame, 1000 ms after the start gives frame 15, whatever was drawn before.
        frame = plat_ticks_since(now, movie_table[n].start_time) / movie_table[n].ms_per_frame;
    }
    movie_entry& m = movie_table[n];

    const uint8_t* pixels = nullptr;
    uint32_t frame_pitch = 0;
    int decoded = PLAT_FRAME_END;
    // The second attempt exists for a loop that has just gone back to frame 0.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (frame < end_frame_of(m))
            decoded = plat_movie_frame(m.avi, frame, &pixels, &frame_pitch);
        else
            decoded = PLAT_FRAME_END;
        if (decoded != PLAT_FRAME_END)
            break;
        // At the end (or where a damaged file's data runs out): once ends, a loop restarts.
        if (frame > 0 && frame < end_frame_of(m))
            m.length = frame;
        // Frame 0 failing means nothing can be shown, so even a looping movie closes here. This
        // also guarantees that PLAT_FRAME_END does not get past the loop.
        if (mode == 0 || frame == 0) {
            movie_close(m);
            return -1;
        }
        stop_stream_for_movie();
        // Position 0 rather than MOVIE_AUDIO_NOT_STARTED lets feed_sound refill the stream in this
        // same call, in step with the restarted clock.
        movie_audio_position = 0;
        m.start_time = now;
        frame = 0;
    }
    // Any other decode result leaves the screen as it is, but the sound goes on and the movie
    // still counts as playing.
    if (decoded == PLAT_FRAME_OK)
        draw_frame(m, pixels, frame_pitch, x, y);
    feed_sound(m);
    return 1;
}

void movie_blit_doubled(const uint8_t* frame, uint32_t frame_pitch, int32_t height, uint8_t* surface, uint32_t pitch,
                        int32_t x, int32_t y)
{
    constexpr int32_t SOURCE_W = 320;
    // Rejecting far-off positions first keeps the sums and negations below within range.
    if (height <= 0 || height > PLAT_MOVIE_MAX_SIDE || x <= -2 * SOURCE_W || x >= SCREEN_W || y <= -2 * height ||
        y >= SCREEN_H)
        return;
    // With x = -100 the columns run from 100 to 639; column 100 lands on screen column 0 and comes
    // from source pixel 50.
    int32_t col0 = std::max(0, -x);               // first output column inside the screen
    int32_t col1 = std::min(2 * SOURCE_W, SCREEN_W - x);
    if (col1 <= col0 || height <= 0)
        return;
    for (int32_t t = 0; t < 2 * height; ++t) {
        int32_t row = y + t;
        if (row < 0 || row >= SCREEN_H)
            continue;
        // Rows are stored bottom first, so for height 240 the output rows 0 and 1 read source row
        // 239, and rows 478 and 479 read row 0.
        const uint8_t* src = frame + size_t(height - 1 - t / 2) * frame_pitch;
        uint8_t* dst = surface + size_t(row) * pitch;
        for (int32_t c = col0; c < col1; ++c)
            store16(dst + size_t(x + c) * 2, to_screen(load16(src + size_t(c / 2) * 2)));
    }
}

void movie_blit(const uint8_t* frame, uint32_t frame_pitch, int32_t width, int32_t height, uint8_t* surface,
                uint32_t pitch, int32_t x, int32_t y)
{
    if (width <= 0 || height <= 0 || width > PLAT_MOVIE_MAX_SIDE || height > PLAT_MOVIE_MAX_SIDE || x <= -width ||
        x >= SCREEN_W || y <= -height || y >= SCREEN_H)
        return;
    // An odd width loses its last column: 321 draws 320.
    int32_t drawn = width & ~1;  // whole pairs only
    int32_t col0 = std::max(0, -x);
    int32_t col1 = std::min(drawn, SCREEN_W - x);
    if (col1 <= col0 || height <= 0)
        return;
    for (int32_t t = 0; t < height; ++t) {
        int32_t row = y + t;
        if (row < 0 || row >= SCREEN_H)
            continue;
        const uint8_t* src = frame + size_t(height - 1 - t) * frame_pitch;
        uint8_t* dst = surface + size_t(row) * pitch;
        for (int32_t c = col0; c < col1; ++c)
            store16(dst + size_t(x + c) * 2, to_screen(load16(src + size_t(c) * 2)));
    }
}
