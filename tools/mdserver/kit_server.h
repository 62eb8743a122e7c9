// The kit-side game server: the host logic (server tick, join state machine, frames) behind a
// listening UDP session of the network kit. Each peer session is one player, named by a small
// non-zero id of its own; a proven peer's first JOIN and the session's close become the host's
// join and leave events, every request of a peer is handed to server_receive and completed, and
// the host's messages go out as one-way requests (code = kind * 256 + sequence byte) to proven
// peers only.
//
// Threads: the kit's I/O and timer threads call the session handler (serialised here before they
// reach server_receive); a tick thread of the server's own runs server_tick every 100 ms and is the
// only thread that sends on or closes a peer session. The host logic is one set of globals, so one
// server runs per process.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

struct kit_server_config {
    std::string address = "udp/127.0.0.1/2000";  // the listening address, in the kit's text form
    bool allow_remote = false;                    // listen on a non-loopback address
    int32_t level_id = 0;                         // accepted when a JOIN names no level
    bool level_fixed = false;                     // level_id holds whatever a JOIN names
    uint32_t time_limit_ticks = 0;                // sent in WELCOME (0 none)
    int32_t kill_limit = 0;                       // sent in WELCOME (0 none)
    FILE* log = stdout;                           // a line per join and leave; nullptr for none
};

// Results of kit_server_start.
enum : int {
    KIT_SERVER_OK = 0,
    KIT_SERVER_BAD_ADDRESS = 1,  // not "udp/a.b.c.d/port"
    KIT_SERVER_NOT_LOOPBACK = 2, // outside 127.0.0.0/8 without allow_remote
    KIT_SERVER_RUNNING = 3,      // a server already runs in this process
    KIT_SERVER_KIT_FAILED = 4,   // the kit did not start or the address could not be listened on
    KIT_SERVER_BAD_PORT = 5,     // the port is not 1-65535 or "*"
};

// Peer sessions the server keeps at once (players and peers still to be refused or closed). A
// peer past this is closed at once.
constexpr int KIT_SERVER_SESSIONS_MAX = 64;
// A peer session that goes without a player slot (never given one, refused, or dropped by the
// host) for net_timeouts.kit_slotless_ms, in whole ticks, is closed.
//
// A peer is proven once a data request of its own reaches its session: the request carries the
// session's random id, which only the connect-ack told. Until then it gets nothing but the kit's
// handshake, no game traffic and no player slot. An unproven peer is closed after
// net_timeouts.kit_unproven_ms, in whole ticks; at most KIT_SERVER_UNPROVEN_MAX are kept, KIT_SERVER_UNPROVEN_PER_ADDRESS from one
// source address, the oldest closed for a new one.
constexpr int KIT_SERVER_UNPROVEN_MAX = 16;
constexpr int KIT_SERVER_UNPROVEN_PER_ADDRESS = 4;
// A proven peer that has sent nothing for this many ticks when another peer connects from its
// address is sent nothing more until the newcomer proves itself (then it is closed as stale) or
// goes (then it is sent to again). A game client sends every tick.
constexpr uint32_t KIT_SERVER_STALE_TICKS = 3;

// Starts the kit, listens, clears and installs the host logic and starts the tick thread.
int kit_server_start(const kit_server_config& config);
// Stops the tick thread, closes every session and the listener, stops the kit and clears the host
// logic. Does nothing when no server runs.
void kit_server_stop();
// 1 while a server runs.
bool kit_server_running();
// The address the server listens on, with the port actually bound ("" when none runs).
std::string kit_server_address();
// Why the last start failed to listen (the system's reason), "" when unknown.
std::string kit_server_error();

// Counters for tests and the program's exit line; kit_server_start zeroes them.
struct kit_server_counters {
    std::atomic<uint32_t> joined{0};     // peers given a player slot (their first JOIN)
    std::atomic<uint32_t> connected{0};  // peer sessions opened (2034)
    std::atomic<uint32_t> unproven{0};   // peers closed before they answered (never, or pushed out)
    std::atomic<uint32_t> left{0};       // players gone (their goodbye, or their session's close): one each
    std::atomic<uint32_t> refused{0};    // peers closed because the session table was full, and
                                         // players the host refused (no free slot, a world too large)
    std::atomic<uint32_t> dropped{0};    // players the host dropped (each logged "dropped: <why>")
    std::atomic<uint32_t> ignored{0};    // requests from no known session, or with a code past 16 bits
    std::atomic<uint32_t> send_failed{0};// one-way requests the kit did not send
    std::atomic<uint32_t> kit_refused{0};// connects the kit refused at its session or channel cap
};
extern kit_server_counters kit_server_stats;
