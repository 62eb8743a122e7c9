// The outgoing record ring (records the game queues for the 100 ms send tick) and the chat line:
// the local typing machine and the per-player lines that received chat records edit.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/transport/wire.h"

// ---------------------------------------------------------------------------------------------
// Record ring: 65,536 bytes; each record is stored as [payload length + 1][type][payload] and may
// wrap around the end. The main thread writes (write index, count up), the send tick reads (read
// index, count down). The storage also serves a joining client as the snapshot assembly buffer.

constexpr uint32_t RECORD_RING_BYTES = 65536;
constexpr uint32_t RECORD_RING_LIMIT = 65535;  // count + n + 2 may not exceed it

struct record_ring_record {
    uint8_t storage[RECORD_RING_BYTES];
    std::atomic<uint32_t> write_index{0};
    std::atomic<uint32_t> read_index{0};
    std::atomic<uint32_t> count{0};  // queued bytes
};
extern record_ring_record record_ring;

// Writer: appends one record; false when it would take the count past the limit.
bool record_ring_put(uint8_t type, const uint8_t* payload, uint8_t length);
// Reader: bytes of the oldest record without its length byte (type and payload), 0 when empty.
uint32_t record_ring_front_bytes();
// Reader: copies the oldest record's type and payload (record_ring_front_bytes() bytes) to out
// and removes it from the ring; false when empty.
bool record_ring_take(uint8_t* out);
// Both indices and the count to 0 (no thread may use the ring meanwhile).
void record_ring_clear();

// The game's record queue (installed as the simulation's net_queue_record): in a network game
// (game_flags bit 0 or 1) the record is queued, 1, or refused, 0, when the ring has no room.
// Otherwise it is applied at once: a chat record to slot 0's line, the game events 16-25 to
// their decoders (0 when the payload is shorter than the event), any other type is dropped; 1.
int net_queue_record(uint8_t type, const uint8_t* payload, uint8_t length);

// ---------------------------------------------------------------------------------------------
// Chat.

constexpr int CHAT_LINE_CHARS = 64;
constexpr int CHAT_CHARS_PER_FRAME = 15;

struct chat_line_record {
    char text[CHAT_LINE_CHARS + 2];  // characters, the '_' cursor while open, terminator
    uint32_t length;                 // characters, cursor excluded
};
// One line per player slot; each starts as "_". Received records edit them on the receive
// thread; readers on other threads take chat_lines_copy.
extern chat_line_record chat_lines[NET_SLOTS];
// 0 closed, 1 opened and waiting for the chat key's release, 2 typing.
extern int32_t chat_state;
// The colour words by player colour.
extern const char* const team_names[NET_SLOTS];

// The chat line's outside entries are net_services.chat (net/transport/services.h).

// One step of the local typing machine (main thread, every frame of a network game).
void chat_line(std::nullptr_t);
// Applies a received chat record (record points at its [n]; end is the end of the received
// bytes) to the slot's line. A finished line goes to the log under `name` (the sender's name as
// the receive thread knows it), or under the slot's name in the player table when name is
// nullptr. Returns the position after the record, nullptr when the record is cut by end or the
// slot is out of range.
const uint8_t* chat_line(int32_t slot, const uint8_t* record, const uint8_t* end, const char* name = nullptr);
// A copy of a slot's line text (thread-safe); an empty string for a slot out of range.
void chat_line_copy(int32_t slot, char out[CHAT_LINE_CHARS + 2]);
// Every line to "_", the state to 0 (tests).
void chat_reset();
