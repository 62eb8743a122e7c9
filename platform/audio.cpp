/*
 * Mixes a fixed table of PCM voices in software into 16-bit stereo, driven by the SDL callback or
 * by plat_audio_mix. Callers hold handles that are resolved to a table slot on each call, and a
 * slot points to reference-counted sample bytes that duplicates share. plat_audio_create comes
 * first; buffers can be made from then on, but the mixer writes silence and leaves cursors alone
 * until plat_audio_set_format has opened the output. One non-recursive mutex guards the table, the
 * device state and the accumulator, so code holding it must not call the public functions, which
 * lock it themselves.
 */
#include "platform/audio.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Slot index plus one must fit the low 16 bits of a handle.
constexpr int MAX_BUFFERS = 512;
constexpr uint32_t CHUNK_FRAMES = 512;

struct sample_data {
    uint8_t* bytes;
    uint32_t size;
    // Number of voices pointing at this block; changed only with the lock held.
    int refs;
};

struct voice {
    bool used;
    // Upper half of the handle. It outlives the voice, so a reused slot gets different handles; 0
    // occurs before the first use and create and duplicate replace it with 1.
    uint16_t generation;
    sample_data* data;
    plat_audio_format format;
    uint32_t controls;
    uint32_t block;   // bytes per frame
    // A trailing partial frame is left out: 10 bytes of 4-byte frames give 2.
    uint32_t frames;  // whole frames of the data
    bool playing;
    bool looping;
    // The high half is the frame index and the low half the fraction, so 0x180000000 is frame 1.5.
    uint64_t position;  // frames, 32.32 fixed point
    int32_t volume;
    int32_t pan;
    uint32_t frequency;  // 0: the format's rate
    // Derived from volume and pan by update_gains; 65536 is full level.
    int32_t gain_left;   // Q16
    int32_t gain_right;
};

std::mutex lock;
voice voices[MAX_BUFFERS];
int buffer_count = 0;
bool created = false;
bool manual = false;
// Kept apart from device because manual mode opens the output with no SDL device.
bool open = false;
uint32_t out_rate = 0;
SDL_AudioDeviceID device = 0;
bool subsystem_started = false;
#if MD_FAULTS
bool fail_step[PA_STEP_COUNT] = {};
int buffer_fail_after = 0;
#else
// Without fault hooks the same checks compile against constant false values, so the calling code
// needs no #if.
constexpr bool fail_step[PA_STEP_COUNT] = {};
#endif
// Wide enough for every slot at full scale: 512 * 32768 is 2^24, far inside int32_t. Clamping
// therefore waits until all voices are summed.
int32_t accumulator[CHUNK_FRAMES * 2];

// 10^(hundredths of dB / 2000) in Q16; -10000 and below are silence.
int32_t gain_of(int32_t hundredths_db)
{
    if (hundredths_db <= PA_VOLUME_MIN)
        return 0;
    // Capping at unity also keeps sample * gain within 32 bits in mix_voice.
    if (hundredths_db >= 0)
        return 65536;
    // For example, -2000 gives 10^-1 * 65536, rounded to 6554.
    return int32_t(std::lround(65536.0 * std::pow(10.0, double(hundredths_db) / 2000.0)));
}

// Must run after any change to volume or pan, since the mixer reads only the gains. Pan takes
// level from one side and never adds to the other: volume -1000 with pan 2000 gives left -3000
// (gain 2072) and right -1000 (gain 20724).
void update_gains(voice& v)
{
    int32_t left_loss = v.pan > 0 ? v.pan : 0;
    int32_t right_loss = v.pan < 0 ? -v.pan : 0;
    v.gain_left = gain_of(v.volume - left_loss);
    v.gain_right = gain_of(v.volume - right_loss);
}

// Resolves a handle to its voice, or null if it is unknown or stale. The caller must hold the lock
// for as long as it uses the pointer.
voice* find(uint32_t handle)
{
    uint32_t index = (handle & 0xFFFFu);
    // Index 0 is reserved, which is what makes handle 0 invalid.
    if (index == 0 || index > MAX_BUFFERS)
        return nullptr;
    voice& v = voices[index - 1];
    if (!v.used || v.generation != (handle >> 16))
        return nullptr;
    return &v;
}

// Returns the lowest free index, or -1 when the table is full. It does not reserve the slot, so
// the caller must mark it used under the same lock.
int new_slot()
{
    for (int i = 0; i < MAX_BUFFERS; ++i)
        if (!voices[i].used)
            return i;
    return -1;
}

// Slot 2 with generation 5 gives 0x00050003. The low half is at least 1, so no handle is 0.
uint32_t handle_of(int index) { return (uint32_t(voices[index].generation) << 16) | uint32_t(index + 1); }

void data_unref(sample_data* d)
{
    if (d && --d->refs == 0) {
        delete[] d->bytes;
        delete d;
    }
}

// Drops the voice's share of the data and clears the slot. The generation is carried across the
// reset and advanced so that handles already given out stop matching in find.
void free_voice(voice& v)
{
    data_unref(v.data);
    uint16_t gen = v.generation;
    v = voice{};
    v.generation = uint16_t(gen + 1 == 0 ? 1 : gen + 1);
    --buffer_count;
}

// Returns one sample on a 16-bit scale. Unsigned 8-bit data is recentred and scaled: 128 becomes
// 0, 0 becomes -32768 and 255 becomes 32512. The 16-bit case uses memcpy to avoid aliasing and
// alignment assumptions.
template <int CHANNELS, int BITS>
inline int32_t sample_at(const uint8_t* base, uint32_t frame, int channel)
{
    const uint8_t* p = base + (frame * CHANNELS + uint32_t(channel)) * (BITS / 8);
    if constexpr (BITS == 16) {
        int16_t s;
        std::memcpy(&s, p, 2);
        return s;
    } else {
        return (int32_t(*p) - 128) * 256;
    }
}

// Mixes n frames of one voice into acc; stops or wraps the voice at its end.
template <int CHANNELS, int BITS>
void mix_voice(voice& v, int32_t* acc, uint32_t n, uint64_t step)
{
    const uint8_t* base = v.data->bytes;
    const uint32_t frames = v.frames;
    // Must not be 0 because of the modulo below; mix_locked skips voices with no frames.
    const uint64_t length = uint64_t(frames) << 32;
    const int32_t gl = v.gain_left, gr = v.gain_right;
    uint64_t pos = v.position;
    for (uint32_t i = 0; i < n; ++i) {
        if (pos >= length) {
            // A one-shot voice leaves the rest of acc untouched, so other voices still sound
            // there.
            if (!v.looping) {
                v.playing = false;
                pos = 0;
                break;
            }
            // Modulo rather than one subtraction, because a single step can be longer than a very
            // short loop.
            pos %= length;
        }
        uint32_t idx = uint32_t(pos >> 32);
        int32_t frac = int32_t((pos >> 16) & 0xFFFFu);
        // Interpolation at the last frame runs into frame 0 when looping, which keeps the seam
        // smooth; a one-shot holds its last frame instead of reading past the data.
        uint32_t next = idx + 1 < frames ? idx + 1 : (v.looping ? 0 : idx);
        int32_t l0 = sample_at<CHANNELS, BITS>(base, idx, 0);
        int32_t l1 = sample_at<CHANNELS, BITS>(base, next, 0);
        // With l0 = 100, l1 = 200 and frac = 0x8000 this gives 150. The product needs 64 bits
        // because the difference and the fraction can each approach 65535.
        int32_t left = l0 + int32_t((int64_t(l1 - l0) * frac) >> 16);
        int32_t right = left;
        if constexpr (CHANNELS == 2) {
            int32_t r0 = sample_at<CHANNELS, BITS>(base, idx, 1);
            int32_t r1 = sample_at<CHANNELS, BITS>(base, next, 1);
            right = r0 + int32_t((int64_t(r1 - r0) * frac) >> 16);
        }
        // The extreme product, -32768 * 65536, is exactly -2^31 and still fits int32_t.
        acc[2 * i] += (left * gl) >> 16;
        acc[2 * i + 1] += (right * gr) >> 16;
        pos += step;
    }
    // Settles a voice whose end falls exactly on the last mixed frame, so callers see it stopped
    // at 0, or wrapped, without waiting for another mix.
    if (pos >= length) {
        if (v.looping) {
            pos %= length;
        } else {
            v.playing = false;
            pos = 0;
        }
    }
    v.position = pos;
}

// The caller must hold the lock. Work is split into chunks that fit the accumulator: 1200 frames
// are mixed as 512, 512 and 176.
void mix_locked(int16_t* out, uint32_t frames)
{
    while (frames > 0) {
        uint32_t n = std::min(frames, CHUNK_FRAMES);
        std::memset(accumulator, 0, sizeof(int32_t) * 2 * n);
        // While the output is closed the zeroed accumulator still goes out as silence, and no
        // cursor moves. The out_rate test also guards the division below.
        if (open && out_rate) {
            for (voice& v : voices) {
                if (!v.used || !v.playing || v.frames == 0)
                    continue;
                uint32_t rate = v.frequency ? v.frequency : v.format.rate;
                // Source frames per output frame in 32.32: 22050 Hz into 44100 Hz gives
                // 0x80000000, half a frame.
                uint64_t step = (uint64_t(rate) << 32) / out_rate;
                // Choosing the format once per voice and chunk keeps that branch out of the
                // per-sample loop.
                if (v.format.channels == 2)
                    v.format.bits == 16 ? mix_voice<2, 16>(v, accumulator, n, step)
                                        : mix_voice<2, 8>(v, accumulator, n, step);
                else
                    v.format.bits == 16 ? mix_voice<1, 16>(v, accumulator, n, step)
                                        : mix_voice<1, 8>(v, accumulator, n, step);
            }
        }
        for (uint32_t i = 0; i < 2 * n; ++i)
            out[i] = int16_t(std::clamp(accumulator[i], -32768, 32767));
        out += 2 * n;
        frames -= n;
    }
}

void sdl_callback(void*, Uint8* stream, int len)
{
    std::lock_guard<std::mutex> guard(lock);
    // Four bytes make one stereo 16-bit frame, so 4096 bytes ask for 1024 frames.
    mix_locked(reinterpret_cast<int16_t*>(stream), uint32_t(len) / 4u);
}

// The caller must not hold the lock.
void close_output_locked_out()
{
    // The SDL device must be closed without holding the lock: its callback takes it.
    SDL_AudioDeviceID d;
    {
        // Taking the id and zeroing it in one locked step means a second close finds 0 and does
        // nothing. A callback that still runs before the close writes silence.
        std::lock_guard<std::mutex> guard(lock);
        d = device;
        device = 0;
        open = false;
        out_rate = 0;
    }
    if (d)
        SDL_CloseAudioDevice(d);
}

} // namespace

int plat_audio_create()
{
    std::lock_guard<std::mutex> guard(lock);
    // A repeated call succeeds without initialising SDL audio again, so one release is enough.
    if (created)
        return PA_OK;
    if (fail_step[PA_STEP_CREATE])
        return PA_ERR_FAILED;
    if (!manual) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return PA_ERR_FAILED;
        subsystem_started = true;
    }
    created = true;
    return PA_OK;
}

int plat_audio_set_format(uint32_t rate)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!created)
            return PA_ERR_NO_DEVICE;
        if (fail_step[PA_STEP_FORMAT] || rate < PA_OUTPUT_RATE_MIN || rate > PA_OUTPUT_RATE_MAX)
            return PA_ERR_FAILED;
        if (fail_step[PA_STEP_OPEN])
            return PA_ERR_NO_DEVICE;
    }
    // The previous output goes first, so if opening the new one fails the output stays closed.
    // Buffers and their cursors are kept.
    close_output_locked_out();
    if (manual) {
        std::lock_guard<std::mutex> guard(lock);
        out_rate = rate;
        open = true;
        return PA_OK;
    }
    SDL_AudioSpec want{};
    want.freq = int(rate);
    // Native byte order, matching the int16_t values mix_locked writes.
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    // About 23 ms a callback.
    want.samples = rate >= 44100 ? 1024 : rate >= 22050 ? 512 : 256;
    want.callback = sdl_callback;
    // Allowing no changes makes SDL convert for the hardware, so the callback gets exactly the
    // requested rate and layout.
    SDL_AudioDeviceID d = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (d == 0)
        return PA_ERR_NO_DEVICE;
    {
        std::lock_guard<std::mutex> guard(lock);
        device = d;
        out_rate = rate;
        open = true;
    }
    // SDL opens devices paused. Starting only after the state above is set lets the first callback
    // find the output open with a valid rate.
    SDL_PauseAudioDevice(d, 0);
    return PA_OK;
}

void plat_audio_release()
{
    // Closed before the lock is taken, and before the subsystem shuts down below.
    close_output_locked_out();
    std::lock_guard<std::mutex> guard(lock);
    for (voice& v : voices)
        if (v.used)
            free_voice(v);
    // Only a successful SDL_InitSubSystem is undone; a device created in manual mode has none.
    if (subsystem_started) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_started = false;
    }
    created = false;
}

bool plat_audio_created()
{
    std::lock_guard<std::mutex> guard(lock);
    return created;
}

bool plat_audio_open()
{
    std::lock_guard<std::mutex> guard(lock);
    return open;
}

uint32_t plat_audio_rate()
{
    std::lock_guard<std::mutex> guard(lock);
    return out_rate;
}

int plat_audio_buffer_create(const plat_audio_format& format, uint32_t bytes, uint32_t controls, uint32_t* handle)
{
    std::lock_guard<std::mutex> guard(lock);
    // Cleared before any check, so every failure leaves the caller with the invalid handle 0.
    if (handle)
        *handle = 0;
    if (!created)
        return PA_ERR_NO_DEVICE;
    if (!handle || (format.channels != 1 && format.channels != 2) || (format.bits != 8 && format.bits != 16) ||
        format.rate < PA_FREQUENCY_MIN || format.rate > PA_FREQUENCY_MAX)
        return PA_ERR_INVALID;
    uint32_t block = uint32_t(format.channels) * format.bits / 8u;
    // At least one whole frame is required. The upper bound keeps byte offsets and frame
    // arithmetic within 32 bits.
    if (bytes < block || bytes > 0x0FFFFFFFu)
        return PA_ERR_INVALID;
#if MD_FAULTS
    if (fail_step[PA_STEP_BUFFER]) {
        // With a count of 2, two calls get past this point and the third fails.
        if (buffer_fail_after <= 0)
            return PA_ERR_FAILED;
        --buffer_fail_after;
    }
#endif
    int slot = new_slot();
    if (slot < 0)
        return PA_ERR_OUT_OF_MEMORY;
    auto* data = new (std::nothrow) sample_data{nullptr, bytes, 1};
    // The nothrow forms turn exhausted memory into an error code. If only the second allocation
    // fails, the header is deleted below; deleting null is harmless.
    uint8_t* storage = data ? new (std::nothrow) uint8_t[bytes] : nullptr;
    if (!storage) {
        delete data;
        return PA_ERR_OUT_OF_MEMORY;
    }
    // Fills with silence, which for unsigned 8-bit samples is the midpoint 0x80 rather than 0.
    std::memset(storage, format.bits == 8 ? 0x80 : 0, bytes);
    data->bytes = storage;
    voice& v = voices[slot];
    uint16_t gen = v.generation ? v.generation : 1;
    v = voice{};
    v.used = true;
    v.generation = gen;
    v.data = data;
    v.format = format;
    v.controls = controls;
    v.block = block;
    v.frames = bytes / block;
    // The reset left both gains at 0; this raises them to unity for volume 0 and pan 0.
    update_gains(v);
    ++buffer_count;
    *handle = handle_of(slot);
    return PA_OK;
}

int plat_audio_buffer_duplicate(uint32_t source, uint32_t* handle)
{
    std::lock_guard<std::mutex> guard(lock);
    if (handle)
        *handle = 0;
    voice* src = find(source);
    if (!src || !handle)
        return PA_ERR_NO_DEVICE;
    if (fail_step[PA_STEP_DUPLICATE])
        return PA_ERR_FAILED;
    int slot = new_slot();
    if (slot < 0)
        return PA_ERR_OUT_OF_MEMORY;
    voice& v = voices[slot];
    uint16_t gen = v.generation ? v.generation : 1;
    // Copies the data pointer, format, controls, settings and computed gains in one go. The lines
    // after it restore what must belong to this slot alone: its generation, a stopped state and a
    // cursor at 0.
    v = *src;
    v.generation = gen;
    v.playing = false;
    v.looping = false;
    v.position = 0;
    // The copied pointer is a new owner; without this the first release would free data the other
    // voice still uses.
    ++v.data->refs;
    ++buffer_count;
    *handle = handle_of(slot);
    return PA_OK;
}

void plat_audio_buffer_release(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    // Unknown or already released handles are ignored. A playing voice can be freed here because
    // the mixer needs the same lock.
    if (voice* v = find(handle))
        free_voice(*v);
}

// The new bytes are heard through every duplicate, since they share the block.
int plat_audio_buffer_write(uint32_t handle, uint32_t offset, const void* data, uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    uint32_t size = v->data->size;
    // An empty write may sit exactly at the end; a non-empty one must start inside the buffer.
    if (bytes == 0)
        return offset <= size ? PA_OK : PA_ERR_INVALID;
    if (!data || offset >= size || bytes > size)
        return PA_ERR_INVALID;
    if (fail_step[PA_STEP_WRITE])
        return PA_ERR_FAILED;
    // Writing 50 bytes at offset 80 of a 100-byte buffer puts 20 at the end and 30 at the start.
    // With bytes no larger than size, the second part cannot overlap the first.
    uint32_t first = std::min(bytes, size - offset);
    std::memcpy(v->data->bytes + offset, data, first);
    if (first < bytes)
        std::memcpy(v->data->bytes, static_cast<const uint8_t*>(data) + first, bytes - first);
    return PA_OK;
}

int plat_audio_buffer_read(uint32_t handle, uint32_t offset, void* data, uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    uint32_t size = v->data->size;
    if (bytes == 0)
        return offset <= size ? PA_OK : PA_ERR_INVALID;
    if (!data || offset >= size || bytes > size)
        return PA_ERR_INVALID;
    uint32_t first = std::min(bytes, size - offset);
    std::memcpy(data, v->data->bytes + offset, first);
    if (first < bytes)
        std::memcpy(static_cast<uint8_t*>(data) + first, v->data->bytes, bytes - first);
    return PA_OK;
}

int plat_audio_buffer_play(uint32_t handle, bool loop)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    // The cursor is left alone, so play resumes where stop left it; on a playing buffer only the
    // loop flag changes.
    v->playing = true;
    v->looping = loop;
    return PA_OK;
}

int plat_audio_buffer_stop(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    v->playing = false;
    return PA_OK;
}

int plat_audio_buffer_set_position(uint32_t handle, uint32_t byte_offset)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    if (byte_offset >= v->data->size)
        return PA_ERR_INVALID;
    // Rounds down to a whole frame and drops the fraction: with 4-byte frames, offset 10 becomes
    // frame 2 and reads back as 8. An offset in a trailing partial frame lands at the end, which
    // the mixer then wraps or stops.
    v->position = uint64_t(byte_offset / v->block) << 32;
    return PA_OK;
}

int plat_audio_buffer_position(uint32_t handle, uint32_t* byte_offset)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v || !byte_offset)
        return PA_ERR_NO_DEVICE;
    *byte_offset = uint32_t(v->position >> 32) * v->block;
    return PA_OK;
}

bool plat_audio_buffer_playing(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    return v && v->playing;
}

int plat_audio_buffer_set_volume(uint32_t handle, int32_t volume)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    // A missing control is reported before the range is checked, so a bad value on such a buffer
    // still gives PA_ERR_CONTROL.
    if (!(v->controls & PA_CTRL_VOLUME))
        return PA_ERR_CONTROL;
    if (volume < PA_VOLUME_MIN || volume > 0)
        return PA_ERR_INVALID;
    v->volume = volume;
    update_gains(*v);
    return PA_OK;
}

int plat_audio_buffer_set_pan(uint32_t handle, int32_t pan)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    if (!(v->controls & PA_CTRL_PAN))
        return PA_ERR_CONTROL;
    if (pan < -PA_PAN_LIMIT || pan > PA_PAN_LIMIT)
        return PA_ERR_INVALID;
    v->pan = pan;
    update_gains(*v);
    return PA_OK;
}

int plat_audio_buffer_set_frequency(uint32_t handle, uint32_t hz)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v)
        return PA_ERR_NO_DEVICE;
    if (!(v->controls & PA_CTRL_FREQUENCY))
        return PA_ERR_CONTROL;
    if (hz != 0 && (hz < PA_FREQUENCY_MIN || hz > PA_FREQUENCY_MAX))
        return PA_ERR_INVALID;
    // The mixer derives its step from this for each chunk, so a playing voice changes speed at the
    // next mix and keeps its cursor.
    v->frequency = hz;
    return PA_OK;
}

bool plat_audio_buffer_get(uint32_t handle, plat_audio_buffer_state* state)
{
    std::lock_guard<std::mutex> guard(lock);
    voice* v = find(handle);
    if (!v || !state)
        return false;
    state->format = v->format;
    state->bytes = v->data->size;
    state->controls = v->controls;
    state->volume = v->volume;
    state->pan = v->pan;
    // Resolves the stored 0 to the format's rate, so callers cannot tell an unset frequency from
    // an equal explicit one.
    state->frequency = v->frequency ? v->frequency : v->format.rate;
    state->playing = v->playing;
    state->looping = v->looping;
    return true;
}

int plat_audio_buffer_count()
{
    std::lock_guard<std::mutex> guard(lock);
    return buffer_count;
}

// out must have room for 2 * frames values, and they are overwritten, not added to.
void plat_audio_mix(int16_t* out, uint32_t frames)
{
    std::lock_guard<std::mutex> guard(lock);
    mix_locked(out, frames);
}

// Set this before plat_audio_create to keep SDL audio from being initialised, and before
// plat_audio_set_format to keep a device from being opened.
void plat_audio_set_manual(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    manual = on;
}

#if MD_FAULTS
void plat_audio_fail(plat_audio_step step, bool fail, int after)
{
    std::lock_guard<std::mutex> guard(lock);
    if (step < 0 || step >= PA_STEP_COUNT)
        return;
    fail_step[step] = fail;
    // Only buffer creation has a countdown; for other steps after is ignored.
    if (step == PA_STEP_BUFFER)
        buffer_fail_after = fail ? after : 0;
}

// Clears the injected failures and manual mode only; the device, the output and existing buffers
// stay as they are.
void plat_audio_hooks_reset()
{
    std::lock_guard<std::mutex> guard(lock);
    for (bool& f : fail_step)
        f = false;
    buffer_fail_after = 0;
    manual = false;
}
#endif
