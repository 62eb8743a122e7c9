// The start and stop of multiplayer sessions: the transport (DirectPlay-like sessions in network
// mode 0, a network-kit session to the lobby's server in mode 1 or to the direct-UDP server in
// mode 2), the host side of a hosted game, the client's join handshake on the calling thread,
// and the stop that tears everything down and clears every table of the multiplayer layer.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "net/kit/mprq_hndl.h"

// Modes of net_session.
enum : int {
    NET_SESSION_STOP = 2,
    NET_SESSION_HOST_PLAY = 576,
    NET_SESSION_JOIN = 577,
    NET_SESSION_HOST_ONLY = 578,
    NET_SESSION_KIT_JOIN = 667,
    NET_SESSION_STRATEGIC_HOST = 888,
    NET_SESSION_STRATEGIC_JOIN = 889,
    NET_SESSION_STRATEGIC_HOST_ONLY = 890,
};

// Starts (any mode but 2) or stops (2) a session. 1 on success, 0 on failure; after a failure
// everything is stopped and net_session_status() says why. The start runs on the main thread and
// blocks it until the player is in the game.
int net_session(int mode);

// Installs the session's entries in the reliable layer and the client (handlers, transmit hooks,
// request completion, the server step and transport_ready). Once, before the input timer starts.
void net_session_install();

// Why the last start failed ("" after a start that succeeded or before any).
const char* net_session_status();
// Whether the host refused the last failed start (the game is full, another version, ...).
bool net_session_refused();
// The host's protocol version when it refused the last failed start for being of another version,
// else 0.
uint8_t net_session_refused_version();

// The address a direct-UDP start takes now: the program's, else MURK_UDP_SERVER, else the setting
// (written with its default when missing); "" for a value too long to be an address.
std::string net_session_udp_address();

extern MPSessHndl kit_session;
extern uint8_t lobby_game_def[1100];

// The direct-UDP server: a transport address in the kit's text form ("udp/a.b.c.d/2000"), read
// by each direct-UDP start from, in order: direct_udp_server when a program set it (the load-test
// bot), the environment variable MURK_UDP_SERVER, or the setting DirectUdpServer. The game keeps
// the setting as a row of its settings table (read at the start; a missing or bad one is written
// with the default, the global's initialiser: the loopback server of this machine, since a host
// address with no default would fail every start until the player set one). An empty or
// malformed address fails the start.
constexpr const char* DIRECT_UDP_SERVER_SETTING = "DirectUdpServer";
extern char DirectUdpServer[64];
extern char direct_udp_server[64];
// Set by the program for one join (mode 577) in DirectPlay mode: the chosen game is a server a
// list service named, joined through the kit at direct_udp_server as a direct-UDP start does.
extern bool net_session_kit_join;
// Set by the program for one kit start: the local UDP port the session plays from (0: the kit's
// choice), the port a list introduced the player from.
extern uint16_t net_session_kit_local_port;

// The start's and the stop's outside entries are net_services.session (net/transport/services.h).

// The bound of every wait of a join (the kit's connect, the first message, the accept, the
// placement, the world snapshot and the announcement each end after this long without a message
// from the server, and the start fails naming what did not come) and the kit connect's resend
// period are net_timeouts.join_silence_ms and connect_resend_ms (platform/net_timeouts.h).

// Pacing of the join handshake and the stop. Tests shorten them; the defaults are the game's.
struct net_session_timing_record {
    uint32_t poll_ms = 10;                           // one look at the join flags
    uint32_t close_wait_ms = 200;                    // the stop's wait before the transports close
};
extern net_session_timing_record net_session_timing;

// Attempts the last start's handshake made: JOIN sends that ended without SMSG_ACCEPT, READY
// sends that ended without placement (tests).
extern std::atomic<uint32_t> net_session_join_attempts;
extern std::atomic<uint32_t> net_session_ready_attempts;
