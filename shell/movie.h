// Movies: the intro, the ending and the briefing films, drawn frame by frame at the time elapsed
// into the 16-bit screen, with their sound fed to the stream buffer.
#pragma once
#include <cstdint>

struct plat_movie;

constexpr int MOVIE_COUNT = 27;
constexpr int MOVIE_FALLBACK = 26;
constexpr int32_t MOVIE_AUDIO_NOT_STARTED = -1;
constexpr uint32_t MOVIE_AUDIO_CHUNK = 1000;  // sample frames per read
constexpr uint32_t MOVIE_SCRATCH_BYTES = 614400;

struct movie_entry {
    const char* file;
    uint32_t end_frame;  // 0: the file's own length
    plat_movie* avi = nullptr;  // nullptr while closed
    int32_t width = 0, height = 0;
    uint32_t scale = 0, rate = 0, length = 0;
    bool video = false, audio = false;  // the first video and audio streams were found
    uint32_t ms_per_frame = 0;
    uint32_t start_time = 0;  // tick count, 0 = not started
};
extern movie_entry movie_table[MOVIE_COUNT];

// The open movie's audio read position in sample frames (MOVIE_AUDIO_NOT_STARTED before feeding).
extern int32_t movie_audio_position;
// Frames that still clear the whole screen before drawing.
extern int32_t movie_clear_count;

// 1 initialises the movie layer, 2 closes every open movie; returns 1.
int movie_startup_shutdown(int command);
// Mode -1 closes movie n, 0 plays it once, 1 in a loop, its top-left corner at (x, y). 1 while
// playing, 0 when it has no video, -1 when it cannot be opened or (mode 0) has ended.
int movie_play(int n, int x, int y, int mode);

// Draw a decoded frame (RGB555, bottom row first, rows frame_pitch bytes apart) with its top-left
// corner at (x, y) of a 640x480 surface with rows `pitch` bytes apart, clipped to the surface.
// The doubled form draws a 320-pixel-wide frame at twice its size. On an RGB565 display the pixels
// are converted.
void movie_blit_doubled(const uint8_t* frame, uint32_t frame_pitch, int32_t height, uint8_t* surface,
                        uint32_t pitch, int32_t x, int32_t y);
void movie_blit(const uint8_t* frame, uint32_t frame_pitch, int32_t width, int32_t height, uint8_t* surface,
                uint32_t pitch, int32_t x, int32_t y);
