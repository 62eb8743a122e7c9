// Reliable messages over transports that may lose, duplicate and reorder: numbered sends with a
// store for resends, 120-number receive windows that deliver in order and ask for what is
// missing, the four single-producer single-consumer number rings between the receive threads and
// the send ticks, the connection-loss counter and the message statistics.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/transport/wire.h"

// ---------------------------------------------------------------------------------------------
// Seams. The transports fill net_transport_io (the network-kit path and the DirectPlay path);
// the message handlers fill net_transport_handlers. Unset entries do nothing.

struct net_transport_io_record {
    // Sends one whole message (header included; the code is message[1] * 256 + message[0]) from
    // the client to the server.
    void (*client_transmit)(const uint8_t* message, uint32_t length) = nullptr;
    // Sends one whole message from the host to a player; player 0 means every player.
    void (*server_transmit)(uint32_t player, const uint8_t* message, uint32_t length) = nullptr;
};
extern net_transport_io_record net_transport_io;

struct net_transport_handlers_record {
    // One in-order server message or session event. A message handed over at once carries the
    // sender and request it arrived with; a message delivered later from the window carries
    // neither (its request was completed when it was stored).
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

extern net_number_ring client_missing_ring;  // server numbers the client misses
extern net_number_ring client_resend_ring;   // own numbers the server asked for
extern net_number_ring server_missing_ring;  // (client number, player) the host misses
extern net_number_ring server_resend_ring;   // (host number, player) a player asked for

// ---------------------------------------------------------------------------------------------
// Receive windows. State per number: 0 nothing known, 0xff stored and waiting, 1-89 missing
// (the count of scans that found it missing), 90 and more given up.

constexpr uint8_t WINDOW_STORED = 0xff;
constexpr uint8_t WINDOW_GIVE_UP = 90;
// A number this far or further ahead of the expected one is behind it: an old duplicate.
constexpr uint8_t WINDOW_AHEAD_MAX = 99;
constexpr uint32_t CLIENT_WINDOW_PAYLOAD = SERVER_MESSAGE_MAX;  // server messages
constexpr uint32_t SERVER_WINDOW_PAYLOAD = 255;                 // client messages

template <uint32_t PayloadBytes>
struct recv_window {
    uint8_t expected;
    uint8_t state[SEQ_COUNT];
    uint32_t code[SEQ_COUNT];
    uint16_t length[SEQ_COUNT];
    uint8_t payload[SEQ_COUNT][PayloadBytes];

    void clear();
};
using client_window_record = recv_window<CLIENT_WINDOW_PAYLOAD>;
using server_window_record = recv_window<SERVER_WINDOW_PAYLOAD>;
extern client_window_record client_window;
extern server_window_record server_windows[NET_SLOTS];

// ---------------------------------------------------------------------------------------------
// Client.

// The connection-loss counter: the main loop leaves the game at 2; 10000 is a hard loss. While it
// is non-zero the client sends nothing.
constexpr uint32_t NET_LOSS_HARD = 10000;
extern std::atomic<uint32_t> net_loss_count;
// Why the connection counts as lost, for the player (a short text of at most 22 characters, one
// menu row); the first reason given since the session start stays, "" while none.
void net_loss_note(const char* why);
const char* net_loss_reason();

// The client waits for the server's first sequenced message and adopts its numbering.
extern std::atomic<bool> first_message_pending;
extern std::atomic<bool> first_message_seen;
// Tick count of the last server message (0 = none yet).
extern std::atomic<uint32_t> last_heard_ms;

// Ways of sending.
enum : int { SEND_UNSEQUENCED = 0, SEND_RELIABLE = 1, SEND_RESEND = 2 };

// Sends a message (header included; its sequence byte is written here). Way 0 and 1: `value` is
// the message length (2-255). Way 2: `value` is the number to send again (message unused).
void client_send(uint8_t* message, uint32_t value, int way);
// The client's entry for every received message: code = kind * 256 + sequence byte.
void client_receive(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request);

// ---------------------------------------------------------------------------------------------
// Host.

// Server ticks since the session started (the slots' last_heard stamps count in them).
extern std::atomic<uint32_t> server_tick_count;

// Way 0 to `player`, way 1 to all players, way 2 (value = number) again to `player`. Way 0 and
// 1: `value` is the message length (2-4080).
void server_send(uint32_t player, uint8_t* message, uint32_t value, int way);
// The host's entry for every client message.
void server_receive(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length);
// Clears a slot's window (its slot was freed).
void server_window_clear(int32_t slot);

// ---------------------------------------------------------------------------------------------
// Messages refused before any use: a sequence number >= 120, a payload longer than its window
// slot, a resend request for a number never sent, a message of an impossible length. Tests read it.
extern std::atomic<uint32_t> net_bad_messages;
// Messages from a player the host holds no slot for (a late one after a leave is normal), dropped.
extern std::atomic<uint32_t> net_unknown_senders;

// Clears the stores, windows, rings, numbers, the loss counter, last_heard_ms, the statistics
// and the bad-message and unknown-sender counters, and arms first_message_pending (the stop of a session; tests).
void net_reliable_reset();
