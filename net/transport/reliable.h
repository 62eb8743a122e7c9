// Reliable messages over transports that may lose, duplicate and reorder: numbered sends with a
// store for resends, receive windows that deliver in order and ask for what is missing, the
// single-producer single-consumer number rings between the receive threads and the send ticks,
// the connection-loss counter and the message statistics.
//
// Deviation: every sequenced message (reliable, or a resend) carries its round on the wire, two
// bytes right after the two-byte header ([number][kind][round lo][round hi][payload]; over the
// kit the round leads the request's data). The header's number 0-119 stays as it is; the round
// counts how often the numbers went round, so the message's full number is round * 120 + number
// (modulo 120 * 65536). Windows order messages by full number: a number 120 or more ahead of the
// one expected can no longer alias into the window, and a message that old is recognised as such.
// The logical message sizes (255 from a client, 4080 from the host, header included) leave the
// round out: the wire carries at most two bytes more.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/transport/wire.h"

// ---------------------------------------------------------------------------------------------
// Seams. The transports fill net_transport_io (the network-kit path and the DirectPlay path);
// the message handlers fill net_transport_handlers. Unset entries do nothing.

struct net_transport_io_record {
    // Sends one whole message as it goes on the wire (header, the round of a sequenced message,
    // payload; the code is message[1] * 256 + message[0]) from the client to the server.
    void (*client_transmit)(const uint8_t* message, uint32_t length) = nullptr;
    // Sends one whole message from the host to a player; player 0 means every player.
    void (*server_transmit)(uint32_t player, const uint8_t* message, uint32_t length) = nullptr;
};
extern net_transport_io_record net_transport_io;

struct net_transport_handlers_record {
    // One in-order server message or session event. A message handed over at once carries the
    // sender and request it arrived with; a message delivered later from the window carries
    // neither (its request was completed when it was stored). The payload never holds the round.
    void (*client_handle_message)(void* sender, uint32_t code, const uint8_t* payload, uint32_t length,
                                  void* request) = nullptr;
    // One in-order client message or session event at the host.
    void (*server_handle_message)(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length) = nullptr;
    // Completes the request of a message that is not handed over now (stored, dropped or bad);
    // called only when sender is not null.
    void (*request_complete)(void* sender, void* request) = nullptr;
};
extern net_transport_handlers_record net_transport_handlers;

// ---------------------------------------------------------------------------------------------
// Full numbers.

constexpr uint32_t SEQ_ROUND_BYTES = 2;
constexpr uint32_t SEQ_SPACE = uint32_t(SEQ_COUNT) * 65536u;  // full numbers run 0 .. SEQ_SPACE-1
constexpr uint32_t CLIENT_WIRE_MAX = CLIENT_MESSAGE_MAX + SEQ_ROUND_BYTES;
constexpr uint32_t SERVER_WIRE_MAX = SERVER_MESSAGE_MAX + SEQ_ROUND_BYTES;

constexpr uint32_t seq_full(uint16_t round, uint8_t number) { return uint32_t(round) * SEQ_COUNT + number; }
constexpr uint32_t seq_full_next(uint32_t full) { return full + 1 == SEQ_SPACE ? 0 : full + 1; }
// How far `full` lies ahead of `from` (0 .. SEQ_SPACE-1); half the space and more is behind.
constexpr uint32_t seq_full_ahead(uint32_t full, uint32_t from) { return (full + SEQ_SPACE - from) % SEQ_SPACE; }
constexpr bool seq_full_behind(uint32_t full, uint32_t from) { return seq_full_ahead(full, from) >= SEQ_SPACE / 2; }

// ---------------------------------------------------------------------------------------------
// Number rings: 128 entries, at most 127 held; one writer thread moves the write index, one
// reader thread the read index. Each entry is a sequence number and, in the host's rings, a
// player id (atomic, so that a player's entries can be voided while they are queued).

constexpr uint32_t NET_RING_SIZE = 128;

struct net_number_ring {
    uint8_t number[NET_RING_SIZE];
    std::atomic<uint32_t> player[NET_RING_SIZE];
    std::atomic<uint32_t> write_index{0};
    std::atomic<uint32_t> read_index{0};

    // Writer: false when full.
    bool push(uint8_t n, uint32_t player_id = 0);
    // Reader: false when empty.
    bool pop(uint8_t& n, uint32_t& player_id);
    bool pop(uint8_t& n);
    // Reader: drops every queued entry.
    void discard();
    bool empty() const;
    uint32_t held() const;
    // Any thread: the queued entries of a player get player id 0 (readers skip them).
    void forget_player(uint32_t player_id);
    // No thread may use the ring meanwhile.
    void clear();
};

extern net_number_ring client_resend_ring;   // own numbers the server asked for
extern net_number_ring server_resend_ring;   // (host number, player) a player asked for

// ---------------------------------------------------------------------------------------------
// Receive windows: the 120 full numbers from the expected one on. State per slot: 0 nothing
// known, WINDOW_MISSING a number before a stored one that has not come, WINDOW_STORED stored and
// waiting. The receive thread writes the window; the send tick reads the states and the expected
// number to ask for the missing ones (a stale read asks for a number twice, which costs a
// duplicate only).
//
// Deviation: missing numbers are asked for by the send ticks, every tick, each of them (not by
// counted scans of the run that begins at the expected one, every second scan), and a gap is
// given up by time: a run of the Part's scans fell ever further behind at high loss. A gap that
// cannot close (its message is no longer stored at the sender, or it stayed open past its bound)
// asks the host for a fresh world on a client (client_resync_wanted) and drops the player on the
// host.

constexpr uint8_t WINDOW_MISSING = 1;
constexpr uint8_t WINDOW_STORED = 0xff;
constexpr uint32_t CLIENT_WINDOW_PAYLOAD = SERVER_MESSAGE_MAX;  // server messages
constexpr uint32_t SERVER_WINDOW_PAYLOAD = 255;                 // client messages

template <uint32_t PayloadBytes>
struct recv_window {
    std::atomic<uint32_t> expected;   // the full number handed over next
    // Tick count at which the expected number was first found missing behind a stored one (0:
    // no gap at the window's head).
    std::atomic<uint32_t> gap_since;
    // Messages past the window since the last one handed over (receive thread).
    uint32_t past_seen;
    std::atomic<uint8_t> state[SEQ_COUNT];
    uint32_t full[SEQ_COUNT];         // the full number a slot stores or misses
    uint32_t code[SEQ_COUNT];
    uint16_t length[SEQ_COUNT];
    uint8_t payload[SEQ_COUNT][PayloadBytes];

    void clear();
    // Any thread: the header numbers of the missing slots from the expected one on, at most max
    // of them, into out; returns the count.
    uint32_t missing(uint8_t* out, uint32_t max) const;
};
using client_window_record = recv_window<CLIENT_WINDOW_PAYLOAD>;
using server_window_record = recv_window<SERVER_WINDOW_PAYLOAD>;
extern client_window_record client_window;
extern server_window_record server_windows[NET_SLOTS];

// Messages past the window (120 or more ahead) that tell the stream broke: one alone is dropped
// as a stray.
constexpr uint32_t PAST_WINDOW_EVIDENCE = 3;
// Numbers one resend request asks for at most, and the resends a host serves in one tick.
constexpr uint32_t RESEND_REQUEST_MAX = 32;
// How long a gap at the head of a window may stay open (its message asked for every tick) before
// it is given up: a client then asks for a fresh world, the host drops the player. At half of
// everything lost each way a number comes back a quarter of the ticks: 8 s of asking leaves a gap
// open once in about 10^10 (a stream that broke is seen sooner, past the window).
constexpr uint32_t CLIENT_GAP_MS = 8000;
constexpr uint32_t SERVER_GAP_MS = 10000;

// ---------------------------------------------------------------------------------------------
// Client.

// The connection-loss counter: the main loop leaves the game at 2; 10000 is a hard loss. While it
// is non-zero the client sends nothing but its goodbye (CMSG_LEAVE).
constexpr uint32_t NET_LOSS_HARD = 10000;
extern std::atomic<uint32_t> net_loss_count;
// Why the connection counts as lost (NET_END_*; NET_END_NONE while none): the first reason given
// since the session start stays. The host's own word (host_said: its goodbye's reason) also
// replaces NET_END_DROPPED, which its SMSG_PLAYER_LEFT for this player told first. Its words and
// anything derived from it (the player's goodbye, mdbot's exit code) come from this one code.
void net_loss_note(uint8_t why, bool host_said = false);
uint8_t net_loss_end();

// The client waits for the server's first sequenced message and adopts its numbering.
extern std::atomic<bool> first_message_pending;
extern std::atomic<bool> first_message_seen;
// Tick count of the last server message (0 = none yet).
extern std::atomic<uint32_t> last_heard_ms;

// The client's stream from the host has a gap it cannot close: set by the receive thread (a
// message past the window) or the send tick (a gap open past CLIENT_GAP_MS); the send tick asks
// the host for a fresh world while it is set. Cleared when the host restarts the stream.
extern std::atomic<bool> client_resync_wanted;

// Ways of sending.
enum : int { SEND_UNSEQUENCED = 0, SEND_RELIABLE = 1, SEND_RESEND = 2 };

// Sends a message (header included; its sequence byte is written here). Way 0 and 1: `value` is
// the message length (2-255, the round not counted). Way 2: `value` is the number to send again
// (message unused). While the connection counts as lost only an unsequenced CMSG_LEAVE goes.
void client_send(uint8_t* message, uint32_t value, int way);
// The client's entry for every received message: code = kind * 256 + sequence byte; the payload
// of a sequenced message begins with its round.
void client_receive(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request);
// Send tick: the server numbers the client misses (at most RESEND_REQUEST_MAX) into out; sets
// client_resync_wanted when the window's head gap outlived CLIENT_GAP_MS.
uint32_t client_missing_numbers(uint8_t* out, uint32_t max);
// Set while the client's world is being replaced (client.h): the window hands nothing over and
// stores what comes; the first arrival after it is cleared hands the stored messages over.
extern std::atomic<bool> client_window_hold;
// Receive thread: the host restarts this client's stream at full number `full` (its fresh world
// comes in the messages from there): the window forgets everything and expects `full`, unless
// the window is already past it.
void client_window_restart(uint32_t full);

// ---------------------------------------------------------------------------------------------
// Host.

// Server ticks since the session started (the slots' last_heard stamps count in them).
extern std::atomic<uint32_t> server_tick_count;

// Way 0 to `player`, way 1 to all players, way 2 (value = number) again to `player`. Way 0 and
// 1: `value` is the message length (2-4080, the round not counted).
void server_send(uint32_t player, uint8_t* message, uint32_t value, int way);
// The full number the next reliable host message takes (tick thread).
uint32_t server_next_full();
// The host's entry for every client message.
void server_receive(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length);
// Clears a slot's window (its slot was freed).
void server_window_clear(int32_t slot);
// Tick: the numbers the host misses of one slot's player (at most max) into out; false when the
// window's head gap outlived SERVER_GAP_MS (the player is to be dropped).
bool server_missing_numbers(int32_t slot, uint8_t* out, uint32_t max, uint32_t* count);

// ---------------------------------------------------------------------------------------------
// Messages refused before any use: a sequence number >= 120, a payload longer than its window
// slot, a resend request for a number never sent, a message of an impossible length. Tests read it.
extern std::atomic<uint32_t> net_bad_messages;
// Messages from a player the host holds no slot for (a late one after a leave is normal), dropped.
extern std::atomic<uint32_t> net_unknown_senders;

// Clears the stores, windows, rings, numbers, the loss counter, last_heard_ms, the statistics
// and the bad-message and unknown-sender counters, and arms first_message_pending (the stop of a session; tests).
void net_reliable_reset();
