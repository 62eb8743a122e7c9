// The network's time-outs in one place, in milliseconds: the join, the game host, the dedicated
// host's peers and the DirectPlay-like session layer. The game sets them from settings.ini at
// start-up (net_timeouts_read, in the settings' one read of the file), mdserver and mdbot from `--timeout NAME=MS`. Set them before a
// session starts: the session's threads read them without a lock.
// Deviation: these bounds were fixed; they are settable, with the fixed values as defaults.
//
// Not here, on purpose (fixed, each for its reason):
// - SERVER_SNAPSHOT_TICKS (net/transport/server.h): the input ring's room for a joiner's wait (127
//   frames less the end's and the announcement's), not a choice.
// - Rates and pacing, not waits for a peer: the client's keep-alive period, the record notice
//   interval, the host's goodbye repeats (HOST_BYE_GAP_MS, net/transport/session.cpp), the list
//   ping's spacing (PING_SPACING_MS), the announcer's back-off (1 s doubling to RETRY_MAX_MS,
//   net/list/list_client.h: once answered, the service's period rules), and the poll steps
//   (MP_CONNECT_POLL_MS, LIST_WAIT_STEP_MS, DP_ENUM_POLL_MS) that only say how soon a wait sees a
//   cancel.
// - Local waits, which no network or peer makes longer: the kit's thread start and stop (2 s,
//   net/kit/mptmo.cpp and mpio.cpp kThreadEndWait; the TCP part's start, net/kit/mpioinet.cpp),
//   the settling of a fired retransmit timer (10 s, net/kit/mprq_creq.cpp) and a disconnect
//   refused by a full transmit ring (tried every 10 ms for 500 ms, net/kit/mprq_open.cpp): each
//   only bounds a stuck thread of this process, and a longer one would only hide the fault.
// - The host's own player dropped by its own server (OWN_LEAVE_WAIT_MS, net/transport/client.cpp):
//   a one-second pause before the session ends, not a wait for anything to come.
// - The lobby library's list and ping waits take this table's defaults (NetListQueryMs,
//   NetListPingMs): one wait for the one job, whichever program asks the lists.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct net_timeouts_record {
    // Each wait of a join (the kit's connect, the first message, accept, placement, world, announcement)
    // ends after this long without a message from the server.
    uint32_t join_silence_ms = 10000;
    // A kit connect goes again this often, so a lost datagram costs a fraction of the server's wait
    // for an unproven peer, not all of it.
    uint32_t connect_resend_ms = 250;
    // A player counts its session lost after this long without a word from the server: as long as
    // the server gives a silent player, so both ends of a dead link give up alike.
    uint32_t client_silence_ms = 9000;
    // The host drops a player silent this long (counted from the slot's creation for one that never spoke).
    uint32_t server_silence_ms = 9000;
    // An accepted joiner must say READY within this long.
    uint32_t server_ready_ms = 15000;
    // The snapshot donor's next chunk must come within this long (the first counted from the request);
    // a donor that stalls is dropped with its joiner.
    uint32_t server_snapshot_gap_ms = 5000;
    // The host's receive thread waits this long for a busy mailbox before it gives the player up.
    uint32_t mailbox_wait_ms = 1000;
    // mdserver closes a peer that has held no player slot this long (refused, dropped, never joined).
    uint32_t kit_slotless_ms = 10000;
    // mdserver closes a peer that has not proven its address this long (a game client speaks at its
    // first send tick, 100 ms after the connect).
    uint32_t kit_unproven_ms = 3000;
    // The session layer's enumeration with timeout 0 lasts this long...
    uint32_t dplay_enum_ms = 300;
    // ...and goes on while no session has answered, up to this long in all: a busy host answers late.
    uint32_t dplay_enum_empty_ms = 2000;
    // The session layer's keep-alive period.
    uint32_t dplay_keepalive_ms = 1000;
    // A client silent this long is destroyed by the session layer's host: five keep-alive periods,
    // so a few lost keep-alives do not end a player.
    uint32_t dplay_silence_ms = 5000;
    // The session layer's join waits this long for the host.
    uint32_t dplay_join_ms = 2000;
    // ...sending its request again this often.
    uint32_t dplay_join_resend_ms = 250;
    // A joined client that has not spoken from its id this long is forgotten by the host.
    uint32_t dplay_unproven_ms = 2000;
    // The kit's TCP connect waits this long for the other end.
    uint32_t kit_connect_ms = 30000;
    // A leaving player sends its goodbye for this long while the host has not answered.
    uint32_t leave_wait_ms = 1000;
    // The join list's (and the lobby's) wait for every list service's whole list: a big list from
    // far away takes a few round trips over HTTP.
    uint32_t list_query_ms = 3000;
    // ...its query to a list service goes again this often while a page is missing...
    uint32_t list_query_resend_ms = 250;
    // ...and the wait for the listed games' answers to a ping (after the last one sent): a game
    // farther than this in round trip shows no ping.
    uint32_t list_ping_ms = 500;
};
extern net_timeouts_record net_timeouts;

// The host's tick, in which the host's and mdserver's bounds are counted.
constexpr uint32_t NET_TIMEOUT_TICK_MS = 100;

// One settable time-out: its name (the settings.ini key and the `--timeout` name), its field, its
// range in ms, and whether it counts in host ticks (then a value is rounded up to whole ticks).
struct net_timeout_row {
    const char* name;
    uint32_t net_timeouts_record::*field;
    uint32_t min_ms, max_ms;
    bool ticks;
    const char* what;  // one line for --help
};
extern const net_timeout_row net_timeout_rows[];
extern const int NET_TIMEOUT_ROWS;

// The row of this name (case-insensitive), or nullptr.
const net_timeout_row* net_timeout_find(const char* name);
// Sets a row's value when it lies in its range; else leaves it and says why in *why.
bool net_timeout_set(const net_timeout_row& row, uint64_t ms, std::string* why);
// "NAME=MS" as `--timeout` takes it; false with the reason in *why (unknown name, not a whole
// decimal number, out of range).
bool net_timeout_option(const char* text, std::string* why);
// The help lines of every row: name, default, range, what it bounds.
std::string net_timeouts_help(const char* indent);

// A row's value in whole host ticks, rounded up.
uint32_t net_timeout_ticks(uint32_t ms);

struct plat_settings_key;
// Sets every row from the dword values of an open settings file (the game's settings_load hands
// over the key it reads the rest from: one read of the file). A missing value leaves the row at
// its default, not written: the file stays short. A value of another type or out of range leaves
// the default, which is written in its place; each such value gives one message, returned.
std::vector<std::string> net_timeouts_read(plat_settings_key& key);
