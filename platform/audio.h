// The sound device: our own software mixer with the semantics of a DirectSound device, running in
// the SDL audio callback. Secondary buffers hold PCM (mono or stereo, 8-bit unsigned or 16-bit
// signed little-endian); duplicates share one buffer's data and have their own play cursor, volume
// (hundredths of a decibel, -10000..0), pan (-10000..10000, positive attenuates the left side),
// frequency and loop flag. A one-shot buffer that plays to its end stops with its cursor back at 0.
// Every call is safe from any thread (one lock, also taken by the mixer).
#pragma once
#include <cstdint>

enum : int {
    PA_OK = 0,
    PA_ERR_NO_DEVICE = -1,    // no device created, or a released/unknown buffer handle
    PA_ERR_INVALID = -2,      // an argument out of range
    PA_ERR_CONTROL = -3,      // the buffer was created without this control
    PA_ERR_OUT_OF_MEMORY = -4,
    PA_ERR_FAILED = -5,       // the device refused (or a test made the step fail)
};

// Capabilities asked for at creation.
constexpr uint32_t PA_CTRL_VOLUME = 1;
constexpr uint32_t PA_CTRL_PAN = 2;
constexpr uint32_t PA_CTRL_FREQUENCY = 4;

constexpr int32_t PA_VOLUME_MIN = -10000;  // silence
constexpr int32_t PA_PAN_LIMIT = 10000;
constexpr uint32_t PA_FREQUENCY_MIN = 100;
constexpr uint32_t PA_FREQUENCY_MAX = 100000;
// The output rates plat_audio_set_format opens the device at.
constexpr uint32_t PA_OUTPUT_RATE_MIN = 4000;
constexpr uint32_t PA_OUTPUT_RATE_MAX = 192000;

struct plat_audio_format {
    uint32_t rate;      // sample frames per second
    uint16_t channels;  // 1 or 2
    uint16_t bits;      // 8 (unsigned) or 16 (signed)
};

// ---- The device ----
// Creates the device object (the audio subsystem). PA_OK, or PA_ERR_FAILED without a usable driver.
int plat_audio_create();
// Opens the output at `rate` Hz, 2 channels, 16 bits, and starts the mixer. Needs plat_audio_create.
// PA_ERR_NO_DEVICE when no output device can be opened (any rate is converted, so the rate is
// never the cause); PA_ERR_FAILED for a rate out of range.
int plat_audio_set_format(uint32_t rate);
// Closes the output, releases every buffer and the device object.
void plat_audio_release();
// The device object exists / the output is open.
bool plat_audio_created();
bool plat_audio_open();
// The output rate (0 while closed).
uint32_t plat_audio_rate();

// ---- Buffers (handle 0 is never a buffer) ----
int plat_audio_buffer_create(const plat_audio_format& format, uint32_t bytes, uint32_t controls, uint32_t* handle);
// A new buffer playing the same data, stopped at position 0, with the source's controls and settings.
int plat_audio_buffer_duplicate(uint32_t source, uint32_t* handle);
// The data lives until its last duplicate is released.
void plat_audio_buffer_release(uint32_t handle);
// Copies bytes into the buffer at offset; a range past the end continues at the start (two regions).
int plat_audio_buffer_write(uint32_t handle, uint32_t offset, const void* data, uint32_t bytes);
int plat_audio_buffer_play(uint32_t handle, bool loop);
int plat_audio_buffer_stop(uint32_t handle);
// Copies bytes out of the buffer at offset (wrapping like plat_audio_buffer_write).
int plat_audio_buffer_read(uint32_t handle, uint32_t offset, void* data, uint32_t bytes);
// Sets / reads the play cursor in bytes.
int plat_audio_buffer_set_position(uint32_t handle, uint32_t byte_offset);
int plat_audio_buffer_position(uint32_t handle, uint32_t* byte_offset);
bool plat_audio_buffer_playing(uint32_t handle);
int plat_audio_buffer_set_volume(uint32_t handle, int32_t volume);
int plat_audio_buffer_set_pan(uint32_t handle, int32_t pan);
// 0 restores the buffer's own rate; otherwise PA_FREQUENCY_MIN..PA_FREQUENCY_MAX.
int plat_audio_buffer_set_frequency(uint32_t handle, uint32_t hz);
// What was set last (tests and diagnostics); false for an unknown handle.
struct plat_audio_buffer_state {
    plat_audio_format format;
    uint32_t bytes;
    uint32_t controls;
    int32_t volume;
    int32_t pan;
    uint32_t frequency;  // the playback rate in use
    bool playing;
    bool looping;
};
bool plat_audio_buffer_get(uint32_t handle, plat_audio_buffer_state* state);
// Buffers in existence.
int plat_audio_buffer_count();

// ---- Mixing ----
// Mixes `frames` stereo frames at the output rate from every playing buffer into out (interleaved
// left/right), advancing their cursors. The SDL callback calls it; in manual mode only tests do.
void plat_audio_mix(int16_t* out, uint32_t frames);

// ---- Test control ----
// Manual mode: plat_audio_set_format opens no SDL device; time advances only through plat_audio_mix.
void plat_audio_set_manual(bool on);
// PA_STEP_OPEN: the output device cannot be opened (plat_audio_set_format gives PA_ERR_NO_DEVICE).
enum plat_audio_step {
    PA_STEP_CREATE, PA_STEP_FORMAT, PA_STEP_BUFFER, PA_STEP_DUPLICATE, PA_STEP_WRITE, PA_STEP_OPEN, PA_STEP_COUNT
};
#if MD_FAULTS
// Makes a step fail from now on (PA_STEP_BUFFER: every creation after `after` more successful ones).
void plat_audio_fail(plat_audio_step step, bool fail, int after = 0);
void plat_audio_hooks_reset();
#endif
