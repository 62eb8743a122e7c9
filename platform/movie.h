// Movie files through FFmpeg: frames by number as 16-bit RGB555 bottom-up pictures (the layout of
// a decoded AVI frame), and the sound track as 22050 Hz 16-bit stereo PCM whatever its coding.
#pragma once
#include <cstdint>

struct plat_movie;

struct plat_movie_info {
    int32_t width, height;  // frame size in pixels
    uint32_t scale, rate;   // rate / scale frames per second
    uint32_t length;        // frames the file declares
    bool has_video;         // a video stream among the first four streams
    bool has_audio;         // an audio stream among the first four streams
    uint32_t duration_ms;   // of the whole file (0 when unknown)
};

// Largest frame accepted (a bigger one is refused at open).
constexpr int32_t PLAT_MOVIE_MAX_SIDE = 4096;
constexpr uint32_t PLAT_MOVIE_AUDIO_RATE = 22050;
constexpr uint32_t PLAT_MOVIE_AUDIO_BLOCK = 4;  // bytes per stereo 16-bit frame

// Opens a movie file; nullptr when it cannot be opened or is not a movie.
plat_movie* plat_movie_open(const char* path);
// Opens any sound or movie file for its sound only, delivered as 16-bit stereo PCM at `rate` Hz
// (8000..96000); nullptr without a sound track.
plat_movie* plat_movie_open_sound(const char* path, uint32_t rate);
void plat_movie_close(plat_movie* movie);
const plat_movie_info* plat_movie_get_info(const plat_movie* movie);

enum : int { PLAT_FRAME_END = -1, PLAT_FRAME_ERROR = 0, PLAT_FRAME_OK = 1 };
// Decodes frame n. OK: *pixels holds height rows of RGB555, the bottom row first, rows *pitch
// bytes apart (width x 2 rounded up to 4), valid until the next call. ERROR: the frame could not
// be decoded. END: the file holds no frame n (it ends earlier than it declares).
int plat_movie_frame(plat_movie* movie, uint32_t n, const uint8_t** pixels, uint32_t* pitch);

// Reads up to `frames` stereo frames of the sound track starting at sample frame `position` into
// out (frames x 4 bytes), at 22050 Hz (or the rate given to plat_movie_open_sound). Returns the
// frames read: 0 at the end or without sound.
uint32_t plat_movie_audio(plat_movie* movie, uint32_t position, uint32_t frames, void* out);

// ---- Writing (fixtures and tests) ----
enum plat_movie_codec { PLAT_MOVIE_RAW, PLAT_MOVIE_ZMBV };
struct plat_movie_spec {
    int32_t width, height;
    uint32_t scale, rate;  // frames per second = rate / scale
    uint32_t frames;
    plat_movie_codec codec;
    bool audio;  // a 22050 Hz 16-bit stereo PCM track
    // Fills frame i: width x height RGB555 pixels, top row first.
    void (*picture)(uint32_t i, uint16_t* pixels, void* user);
    // Fills `count` stereo frames of sound starting at sample frame `first`.
    void (*sound)(uint32_t first, uint32_t count, int16_t* samples, void* user);
    void* user;
};
// Writes an AVI file; false with a message on failure.
bool plat_movie_write(const char* path, const plat_movie_spec& spec, const char** error);
