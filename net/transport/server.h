// The game server of a hosted session: the 100 ms server tick (join state machine, drops, resend
// requests and resends, the frame to all), the handling of every in-order client message and of the
// session events 2034/2035, and the frame builder. It never simulates; the host's own game is an
// ordinary client beside it (or absent on a dedicated host).
//
// Threads: server_tick runs on the timer thread, server_handle_message on the server receive
// thread. They share the slot table's atomics, the join words below and the two host rings; the
// mailbox is handed over through its length byte (see server_handle_message).
#pragma once
#include <atomic>
#include <cstdint>

#include "net/transport/wire.h"

// Join states.
enum : int32_t {
    SERVER_JOIN_IDLE = 0,
    SERVER_JOIN_READY_SEEN = 1,     // CMSG_READY arrived
    SERVER_JOIN_PLACE = 2,          // to be placed by the next tick
    SERVER_JOIN_SNAPSHOT = 3,       // a world snapshot is under way
    SERVER_JOIN_ANNOUNCE = 4,       // to be announced by the next tick
    SERVER_JOIN_ACCEPTED = 9,       // accept sent (or pending), waiting for CMSG_READY
};

// The silence after which a player is dropped, READY's wait after the accept and the wait for a
// snapshot donor's next chunk are net_timeouts' server_* rows (platform/net_timeouts.h), counted
// in server ticks. The whole snapshot's bound is no time-out: a joiner keeps the frames of its
// wait in its input ring, which holds 127 of them; the frame that carries the end and the
// announcement's frame follow the last chunk, so a snapshot still under way 124 ticks after the
// placement cannot reach the joiner: the joiner is refused (the world is too large to join) and
// the donor, which kept sending, stays.
constexpr uint32_t SERVER_SNAPSHOT_TICKS = 127 - 3;
// Per tick: runs of SMSG_RESEND_REQ, resends served.
constexpr int SERVER_RESEND_REQ_RUNS = 5;
constexpr int SERVER_RESENDS_PER_TICK = 5;
// Deviation: the records a player sends (chat lines, game events, role requests; not the world
// snapshot a donor was asked for) pass a byte budget at the host, so that no player can fill the
// others' download: it grows by RECORD_RATE_BYTES a second up to RECORD_BURST_BYTES, and each
// record costs its type and payload bytes. A record over the budget is dropped (no peer applies
// it, the sender neither) and its sender alone is told, at most once every RECORD_NOTICE_TICKS.
// 160 bytes a second carry two whole chat lines a second; a burst of 640 a loadout exchange and
// several other events at once.
constexpr uint32_t RECORD_RATE_BYTES = 160;
constexpr uint32_t RECORD_BURST_BYTES = 640;
constexpr uint32_t RECORD_NOTICE_TICKS = 10;
// Records dropped over the budget since the host started (tests, the console).
extern std::atomic<uint32_t> server_records_limited;

// How long the receive thread waits for a busy mailbox (1 ms naps) before it gives up on the
// player: net_timeouts.mailbox_wait_ms.

extern std::atomic<int32_t> server_join_state;
extern std::atomic<int32_t> joining_slot;        // -1 when none
extern std::atomic<uint8_t> snapshot_end_flag;   // 0; 1 SNAPSHOT_END arrived; 2 a tick saw it
// Players to get SMSG_REFUSE next tick (0 free entries). Several refusals can be due in one tick.
constexpr int SERVER_REFUSALS_MAX = 16;
extern std::atomic<uint32_t> refuse_pending_ids[SERVER_REFUSALS_MAX];
extern std::atomic<uint32_t> accept_pending_id;  // player to get SMSG_ACCEPT next tick (0 none)
extern std::atomic<uint8_t> frame_position;      // input_frame_ring index of the next frame, 0-127
extern std::atomic<int32_t> server_level_id;     // the session's level (current_level domain)
// The host chose the level: a JOIN's level id does not replace it.
extern std::atomic<bool> server_level_fixed;
// The limits SMSG_WELCOME carries: the host's game limits when the session started. The server
// keeps its own copy: the host's own client sets the simulation's limits from its WELCOME on the
// main thread while the tick builds the next one.
extern std::atomic<uint32_t> server_time_limit;  // ticks, 0 none
extern std::atomic<int32_t> server_kill_limit;   // 0 none
extern std::atomic<bool> frame_force_all;        // the next frame carries every input byte
extern uint8_t server_send_buffer[SERVER_MESSAGE_MAX];  // timer thread only
extern std::atomic<int32_t> server_tick_depth;   // re-entry guard of server_tick
// Client messages and session events refused by the host (bad length, out-of-range field, bad
// records, a mailbox that stayed busy). Tests read it.
extern std::atomic<uint32_t> server_bad_messages;
// Records messages from which snapshot chunks were cut: they came from a player other than the
// donor of the join under way.
extern std::atomic<uint32_t> server_foreign_chunks;

// What became of a player, for a console (mdserver): a drop reason (DROP_*), or one of these.
enum : uint8_t { NOTE_REFUSED_NO_SLOT = 100, NOTE_IN_GAME = 101 };
// Called on the tick thread with the player id, its slot (-1 none) and the note; nullptr none.
extern void (*server_player_note)(uint32_t player, int32_t slot, uint8_t note);
// The console text of a note.
const char* server_note_text(uint8_t note);

// One server step (timer thread, every 100 ms while hosting).
void server_tick();
// One in-order client message or session event (server receive thread).
void server_handle_message(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length);
// Appends the frame body of every in-game slot to server_send_buffer from `position` on; returns
// the end position. Clears frame_force_all.
uint32_t server_build_frame(uint32_t position);
// Frees a slot and tells everyone with SMSG_PLAYER_LEFT (timer thread).
void player_slot_free(int32_t slot);

// Installs server_handle_message as the reliable layer's host handler (the session start).
void server_handlers_install();
// Every host word above and the slot table to their idle values (the session stop, tests). The
// windows, rings and send store are the reliable layer's (net_reliable_reset).
void server_state_reset();
