// The game's side of the DirectPlay-like layer: the client object that lives for the whole run,
// the session list the multiplayer menus show, the hosted session with its server player, the
// join with a client player, the two receive threads that feed server_receive and
// client_receive, and the transmit hooks of the reliable layer.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/transport/wire.h"
#include "platform/dplay/dplay.h"

// The game's application id: every copy of the game lists only sessions of this id.
extern const dp_guid dplay_application_guid;

extern dp_object* dplay_client;  // created at start-up (network mode 0), released at shutdown
extern dp_object* dplay_server;  // exists only while hosting
extern std::atomic<bool> dplay_ready;  // start-up found the connection and initialised dplay_client
extern bool dplay_hosting;
extern uint32_t own_session_tag;  // tag_from_chars of the hosted session's four letters
extern uint32_t dplay_client_player;
extern uint32_t dplay_server_player;

// Thread exit codes (the value each receive thread ends with).
constexpr uint32_t DPLAY_SERVER_THREAD_EXIT = 1398;
constexpr uint32_t DPLAY_CLIENT_THREAD_EXIT = 1399;
// Receive buffers.
constexpr uint32_t DPLAY_SERVER_BUFFER = 257;
constexpr uint32_t DPLAY_CLIENT_BUFFER = 4112;
// Waits of the receive threads on their events.
constexpr uint32_t DPLAY_SERVER_WAIT_MS = 10;
constexpr uint32_t DPLAY_CLIENT_WAIT_MS = 30;

// A step of the shell's start-up (1) and shutdown (2); only in network mode 0. Always 1.
int dplay_startup_shutdown(int command);

// Refills session_list from the network (at most 14 entries, kind 1, names without their
// four-letter tag). Returns the layer's result (DP_ERR_UNINITIALIZED without dplay_client).
// `poll`, when given, runs on the calling thread about every 50 ms while the enumeration waits;
// its false ends the enumeration with the sessions found so far.
int dplay_enum_sessions(bool (*poll)() = nullptr);

// Host side: the server object, the session (named from four random letters and MyServerName),
// the server receive thread and the server player; then the own session is found in a fresh
// enumeration and becomes the chosen entry. 1, or 0 on any failure (what was made is left for
// dplay_host_stop).
int dplay_host_start();
// A copy of the hosted session's entry (the chosen one), taken under the list's lock; false when
// this machine hosts no session.
bool dplay_own_session(session_entry* out);
// Client side: joins the chosen entry's session on dplay_client, starts the client receive
// thread and creates the client player. 1 or 0.
int dplay_join_start();
// The host's protocol version when it refused the last dplay_join_start for being of another
// version (dp_object::refusal names both), else 0.
uint8_t dplay_join_refused_version();
// Teardown: the host side (player, thread, object) and the client side (player, thread, Close of
// dplay_client, which stays created). Safe when nothing exists.
void dplay_host_stop();
void dplay_join_stop();
// True while the client player exists (the send tick's transport_ready).
bool dplay_client_can_send();
// True while either receive thread exists.
bool dplay_threads_running();

// Transmit: the client to the server player; the host to a player or to all (0). Nothing while
// the player does not exist.
void dplay_client_transmit(const uint8_t* message, uint32_t length);
void dplay_server_transmit(uint32_t player, const uint8_t* message, uint32_t length);

// Messages the receive threads dropped: shorter than the two-byte header, system messages too
// short for their words, and messages too large for the receive buffer.
extern std::atomic<uint32_t> dplay_dropped_messages;
