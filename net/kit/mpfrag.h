// Messages longer than one datagram. Each piece names its message and its place, and a message
// put together again is checked whole (CRC-32C) before it is handed on: a piece of another
// message, a duplicate, or a piece of a message already handed on or given up is counted and
// dropped, never spliced in.
//
// Deviation: a message over one datagram went out as consecutive raw pieces of 512 bytes that
// the receiver took by their length alone, so a reordered or late piece of another message was
// spliced in and handed on as whole. Every piece of such a message is now framed:
//
//   byte 0      MP_FRAG_MARK (0xfe: a first byte no kit header has)
//   byte 1      the piece's index, from 0
//   byte 2      the message's piece count, 2 to MP_FRAG_MAX_PIECES
//   byte 3      0 (reserved)
//   bytes 4-7   the message id, big-endian: one per message a channel sends
//   bytes 8-11  the CRC-32C (Castagnoli) of the whole message, big-endian
//   then        the piece: MP_FRAG_PIECE bytes, the last one 1 to MP_FRAG_PIECE
//
// A message that fits one datagram (512 bytes) goes as it is, unframed. Datagrams stay at most
// 512 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t MP_FRAG_MARK = 0xfe;
constexpr uint32_t MP_FRAG_DGRAM = 512;  // the transmit datagram limit
constexpr uint32_t MP_FRAG_HDR = 12;
constexpr uint32_t MP_FRAG_PIECE = MP_FRAG_DGRAM - MP_FRAG_HDR;
constexpr uint32_t MP_FRAG_MAX_PIECES = 255;
// The longest message the framing carries.
constexpr uint32_t MP_FRAG_MSG_MAX = MP_FRAG_PIECE * MP_FRAG_MAX_PIECES;

// CRC-32C of `len` bytes, continuing `crc` (0 to start): reflected, initial and final value
// 0xffffffff, so MPCrc32c(0, "123456789", 9) is 0xe3069283. Uses the processor's CRC instruction
// where there is one; MPCrc32cScalar is the table form (the fallback, and the tests' twin).
uint32_t MPCrc32c(uint32_t crc, const void* data, size_t len);
uint32_t MPCrc32cScalar(uint32_t crc, const void* data, size_t len);

// Datagrams a message of `len` bytes takes: 1 when it fits one datagram, else its pieces (0 when
// it is longer than MP_FRAG_MSG_MAX).
uint32_t MPFragPieces(uint64_t len);
// Writes the MP_FRAG_HDR bytes of piece `index` of `count`.
void MPFragHdrPut(uint8_t* out, uint32_t index, uint32_t count, uint32_t id, uint32_t crc);

// The receiving end of one peer's framed messages (one per datagram mux; one thread at a time).
// It holds up to MP_FRAG_SLOTS messages in assembly at once, within MP_FRAG_RX_BUDGET bytes; when
// a new message needs room the one touched least recently is given up. The ids of the last
// MP_FRAG_DONE messages handed on or given up are remembered, so their late pieces start nothing.
constexpr uint32_t MP_FRAG_SLOTS = 8;
constexpr uint32_t MP_FRAG_DONE = 128;
constexpr uint32_t MP_FRAG_RX_BUDGET = 256 * 1024;

struct MPFragSlot {
    bool used;
    bool complete;           // handed out by the last MPFragTake; freed by the next
    uint32_t id, crc, count, got;
    uint32_t length;         // the message's length once the last piece came (0 before)
    uint64_t touched;        // the rx clock at its last piece
    uint8_t have[MP_FRAG_MAX_PIECES / 8 + 1];
    std::vector<uint8_t> buf;
};

struct MPFragRx {
    MPFragSlot slots[MP_FRAG_SLOTS];
    uint32_t done[MP_FRAG_DONE];
    uint32_t doneCount, doneNext;
    uint64_t clock;
    uint32_t maxLen;         // longest message taken (0: MP_FRAG_MSG_MAX)
};

// What became of one piece.
enum : int {
    MP_FRAG_STORED = 0,      // kept; its message is not complete yet
    MP_FRAG_WHOLE = 1,       // its message is complete and checked: *msg, *msgLen
    MP_FRAG_DUPLICATE = 2,   // this piece was already here
    MP_FRAG_STALE = 3,       // a piece of a message handed on or given up
    MP_FRAG_MALFORMED = 4,   // header or length that no sender makes, or a message over the limit
    MP_FRAG_CONFLICT = 5,    // names a message in assembly with another count or check
    MP_FRAG_BAD_CHECK = 6,   // completed a message whose CRC-32C does not match: dropped whole
    MP_FRAG_NO_MEMORY = 7,
};

void MPFragRxReset(MPFragRx* rx, uint32_t maxLen);
// Takes one framed datagram (its first byte is MP_FRAG_MARK). On MP_FRAG_WHOLE, *msg and *msgLen
// give the message, valid until the next call. *evicted is set to the number of messages in
// assembly given up for room (each once).
int MPFragTake(MPFragRx* rx, const uint8_t* dgram, uint32_t len, const uint8_t** msg, uint32_t* msgLen,
               uint32_t* evicted);
