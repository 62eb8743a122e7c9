// Streamed sound: long sounds (the menu music and the mission jingles) and the sound track of movies,
// fed piece by piece into one looping 128 KB stream buffer without overtaking its play position.
#pragma once
#include <cstdint>

constexpr uint32_t STREAM_BUFFER_BYTES = 0x20000;
constexpr uint32_t STREAM_RATE = 22050;
constexpr uint32_t STREAM_BLOCK = 4;  // stereo, 16 bits
constexpr uint32_t STREAM_CHUNK = 4000;

struct stream_entry {
    const char* file;
    uint32_t size;
    bool loop;
};
constexpr int STREAM_COUNT = 3;
extern const stream_entry stream_table[STREAM_COUNT];

// The stream buffer (0 while there is none), where the next data goes, and whether it was started.
extern uint32_t stream_buffer;
extern uint32_t stream_write_offset;
extern bool stream_started;
// Bytes of the current long sound already sent, and the stopped flag (shared with the movies).
extern uint32_t stream_sent;
extern bool stream_stopped;

// Creates the stream buffer; the write offset becomes 0. 0 on success, else the device's error.
int stream_buffer_create();
// True when n sample frames can be written now (always true while sound is not ready).
bool stream_room(uint32_t n);
// Appends length bytes; with data nullptr stops, rewinds and releases the buffer.
void stream_write(const void* data, uint32_t length);
// One call per frame while long sound n (0-2) plays; -1 stops. 1, or -1 once a sound that does
// not loop has been fed completely (or could not be read) and was stopped.
int stream_sound_play(int n);

// Stops the streamed sound whatever the stopped flag says: the buffer is released and the next
// long sound starts from its beginning.
void stream_stop();
// The device went away with its buffers: forget the stream buffer without touching it.
void stream_forget();
