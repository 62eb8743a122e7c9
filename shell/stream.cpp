/*
 * Feeds long sounds from the pack into one looping device buffer, a chunk at a time. Repeated
 * calls to stream_sound_play ask stream_room whether the next chunk fits ahead of the play
 * position, read it and pass it to stream_write, which wraps at the buffer's end. The buffer is
 * made on the first room check or write that needs it. At 88,200 bytes a second its 128 KB last
 * about 1.5 seconds, so the calls must come more often than that.
 */
#include "shell/stream.h"

#include "pack/pack.h"
#include "platform/audio.h"
#include "shell/settings.h"
#include "shell/sound.h"

#include <algorithm>

// Each size is a whole number of 4-byte blocks, so even a short last chunk (625896 leaves 1896
// bytes after 156 full ones) divides evenly into sample frames for stream_room.
const stream_entry stream_table[STREAM_COUNT] = {
    {"Mission Completed.snd", 625896, false},
    {"Mission Failed.snd", 922856, false},
    {"Menu Bass.snd", 652288, true},
};

uint32_t stream_buffer = 0;
uint32_t stream_write_offset = 0;
bool stream_started = false;
uint32_t stream_sent = 0;
bool stream_stopped = true;

namespace {

// The long sound being fed (-1: none since the last stop).
int stream_current = -1;
uint8_t stream_scratch[STREAM_CHUNK];

int stop_feeding()
{
    // With the flag already set nothing is touched, so a buffer that others fill through
    // stream_write stays alive.
    if (stream_stopped)
        return 1;
    stream_sent = 0;
    stream_current = -1;
    if (stream_buffer)
        stream_write(nullptr, 0);
    stream_stopped = true;
    return 1;
}

} // namespace

int stream_buffer_create()
{
    plat_audio_format format{STREAM_RATE, 2, 16};
    uint32_t handle = 0;
    int r = plat_audio_buffer_create(format, STREAM_BUFFER_BYTES, 0, &handle);
    if (r != PA_OK)
        return r;
    stream_buffer = handle;
    stream_write_offset = 0;
    stream_started = false;
    return 0;
}

bool stream_room(uint32_t n)
{
    if (!sound_ready)
        return true;
    if (!stream_buffer && stream_buffer_create() != 0)
        return false;
    uint32_t play = 0;
    if (plat_audio_buffer_position(stream_buffer, &play) != PA_OK)
        return false;
    // An offset at or past the play position may run on to that position one lap later. With play
    // at 4000 and the offset at 130000 the limit is 135072, so 4000 more bytes fit. The test is
    // strict because an offset that caught up exactly would count as an empty buffer.
    uint64_t limit = stream_write_offset < play ? play : uint64_t(play) + STREAM_BUFFER_BYTES;
    return uint64_t(stream_write_offset) + uint64_t(n) * STREAM_BLOCK < limit;
}

void stream_write(const void* data, uint32_t length)
{
    if (!sound_ready)
        return;
    if (!data) {
        if (stream_buffer) {
            plat_audio_buffer_stop(stream_buffer);
            plat_audio_buffer_set_position(stream_buffer, 0);
            plat_audio_buffer_release(stream_buffer);
        }
        stream_buffer = 0;
        stream_started = false;
        stream_write_offset = 0;
        return;
    }
    if (!stream_buffer && stream_buffer_create() != 0)
        return;
    if (length == 0 || length > STREAM_BUFFER_BYTES)
        return;
    uint32_t w = stream_write_offset;
    if (w + length <= STREAM_BUFFER_BYTES) {
        if (plat_audio_buffer_write(stream_buffer, w, data, length) != PA_OK)
            return;
        stream_write_offset = w + length;
    } else {
        // The offset may rest at exactly STREAM_BUFFER_BYTES; first is then 0 and the whole piece
        // goes to the start.
        uint32_t first = STREAM_BUFFER_BYTES - w;
        uint32_t rest = length - first;
        if (first && plat_audio_buffer_write(stream_buffer, w, data, first) != PA_OK)
            return;
        if (plat_audio_buffer_write(stream_buffer, 0, static_cast<const uint8_t*>(data) + first, rest) != PA_OK)
            return;
        stream_write_offset = rest;
    }
    if (!stream_started) {
        plat_audio_buffer_set_position(stream_buffer, 0);
        plat_audio_buffer_play(stream_buffer, true);
        stream_started = true;
    }
}

int stream_sound_play(int n)
{
    if (!EnableCDMusic || !sound_ready) {
        if (!stream_buffer)
            return 1;
        n = -1;
    }
    if (n < 0 || n >= STREAM_COUNT)
        return stop_feeding();
    stream_stopped = false;
    if (n != stream_current) {
        // Another long sound starts from its beginning, not from where the last one was.
        if (stream_buffer)
            stream_write(nullptr, 0);
        stream_sent = 0;
        stream_current = n;
    }
    const stream_entry& e = stream_table[n];
    uint32_t chunk = std::min(STREAM_CHUNK, e.size - stream_sent);
    if (chunk == 0) {
        if (!e.loop) {
            stop_feeding();
            return -1;
        }
        // The buffer plays on, and the next call feeds the first chunk right behind the last one.
        stream_sent = 0;
        return 1;
    }
    while (chunk != 0 && stream_room(chunk / STREAM_BLOCK)) {
        if (!pack_read_part(e.file, stream_scratch, stream_sent, chunk)) {
            // A file shorter than its table size: stop rather than play stale data.
            stop_feeding();
            return -1;
        }
        stream_write(stream_scratch, chunk);
        stream_sent += chunk;
        chunk = std::min(STREAM_CHUNK, e.size - stream_sent);
    }
    return 1;
}

void stream_stop()
{
    stream_sent = 0;
    stream_current = -1;
    if (stream_buffer)
        stream_write(nullptr, 0);
    stream_stopped = true;
}

void stream_forget()
{
    // stream_sent and stream_current stay, so the next call for the same sound carries on in a new
    // buffer from the byte reached.
    stream_buffer = 0;
    stream_started = false;
    stream_write_offset = 0;
}
