// The game server of a hosted session: the 100 ms server tick (joins, drops, resend requests and
// resends, the world-hash check, the frame to all), the handling of every in-order client message
// and of the session events 2034/2035, and the frame builder. It never simulates; the host's own
// game is an ordinary client beside it (or absent on a dedicated host). Deviation: a dedicated host
// may run a world of its own beside it (tools/mdserver/host_world.h), fed every message the tick
// sends to all, as the reference of the world's check and the donor of every world sent.
//
// Threads: server_tick runs on the timer thread, server_handle_message on the server receive
// thread. They share the slot table's atomics, the join words below and the host's resend ring;
// the mailbox is handed over through its length byte (see server_handle_message).
//
// Deviation: joins run side by side. Each slot has its own join state; every JOIN with a free
// slot is accepted at once (the accept names the slot), and the players that are ready when no
// world snapshot is under way are placed together at one frame and take the one snapshot a
// player in the game sends (one SMSG_SNAPSHOT_REQ, one SMSG_PLAYER_MASK per joiner), so that
// players joining in the same second do not wait for each other's worlds, nor are their JOINs
// ignored. A snapshot donor that leaves is replaced by another player (or, with none left, the
// first joiner starts a fresh world).
//
// Deviation: the host checks that the players' worlds agree. Every player reports the state hash
// of its world every other frame (CMSG_HASH); the host compares the players' hashes of a frame,
// and a player whose hash differs from the reference's (the host's own world or player, see
// server_reference_player; without one the others' majority, on a tie the group holding the
// player longest in the game) gets its world again: it is placed like a joiner,
// from a snapshot of a player whose world agrees (SMSG_RESYNC), its stream restarted at that
// message (SMSG_RESTART, for a player whose stream broke). A player that asks for it (its stream
// has a gap that cannot close) is treated the same. A player that falls out of step too often, or
// whose fresh world does not come in time, is dropped and told why (SMSG_BYE).
#pragma once
#include <atomic>
#include <cstdint>

#include "net/transport/wire.h"

// Join states of a slot.
enum : int32_t {
    SERVER_JOIN_IDLE = 0,           // no join under way (free, or in the game)
    SERVER_JOIN_READY_SEEN = 1,     // CMSG_READY arrived
    SERVER_JOIN_PLACE = 2,          // to be placed by a tick
    SERVER_JOIN_SNAPSHOT = 3,       // placed; the world snapshot is under way
    SERVER_JOIN_ANNOUNCE = 4,       // to be announced by the next tick
    SERVER_JOIN_ACCEPTED = 9,       // accept sent (or pending), waiting for CMSG_READY
};
extern std::atomic<int32_t> slot_join_state[NET_SLOTS];

// The silence after which a player is dropped, READY's wait after the accept and the wait for a
// snapshot donor's next chunk are net_timeouts' server_* rows (platform/net_timeouts.h), counted
// in server ticks. The whole snapshot's bound is no time-out: a joiner keeps the frames of its
// wait in its input ring, which holds 127 of them; the frame that carries the end and the
// announcement's frame follow the last chunk, so a snapshot still under way 124 ticks after the
// placement cannot reach the joiner: the joiner is refused (the world is too large to join) and
// the donor, which kept sending, stays.
constexpr uint32_t SERVER_SNAPSHOT_TICKS = 127 - 3;
// Per tick: numbers one SMSG_RESEND_REQ asks for, resends served (RESEND_REQUEST_MAX).
// Deviation: the records players send (chat lines, game events, role requests; not the world
// snapshot a donor was asked for) pass a byte budget at the host, so that no player can fill the
// others' download: each player's grows by RECORD_RATE_BYTES a second up to RECORD_BURST_BYTES,
// and all players' chat lines share RECORD_SHARED_RATE_BYTES a second (burst
// RECORD_SHARED_BURST_BYTES), so that a full table of chatters cannot fill a bystander's line
// either (game events take only their player's budget: a fight's events are not chat). Each record costs its
// type and payload bytes. A record over a budget is dropped (no peer applies it, the sender
// neither) and its sender alone is told, at most once every RECORD_NOTICE_TICKS. 160 bytes a
// second carry two whole chat lines a second; a burst of 640 a loadout exchange and several other
// events at once.
constexpr uint32_t RECORD_RATE_BYTES = 160;
constexpr uint32_t RECORD_BURST_BYTES = 640;
constexpr uint32_t RECORD_SHARED_RATE_BYTES = 480;
constexpr uint32_t RECORD_SHARED_BURST_BYTES = 1280;
constexpr uint32_t RECORD_NOTICE_TICKS = 10;
// Records dropped over the budget since the host started (tests, the console).
extern std::atomic<uint32_t> server_records_limited;

// The world-hash check. Players report every HASH_REPORT_FRAMES-th frame (wire.h); a frame is compared
// once every player in step reported it, or once a report HASH_LATE_FRAMES newer arrived. A
// player is dropped as out of step at its RESYNC_LIMIT-th fresh world within RESYNC_WINDOW_TICKS,
// or when its fresh world is not complete RESYNC_BOUND_TICKS after it was asked for.
constexpr uint32_t HASH_LATE_FRAMES = 10;
constexpr uint32_t RESYNC_LIMIT = 4;
constexpr uint32_t RESYNC_WINDOW_TICKS = 600;
constexpr uint32_t RESYNC_BOUND_TICKS = 150;
// Deviation: reports are bounded to the present. The host knows the frame the world has reached
// (its frames since the fresh world's WELCOME); a report of a frame more than HASH_FUTURE_FRAMES
// past it, or more than HASH_PAST_FRAMES behind it (a player that far behind has left its input
// ring), is dropped and counted, and no report can move the point up to which the host checked.
// A player whose reports fail the bounds in HASH_STRIKES_MAX messages in a row is dropped.
constexpr uint32_t HASH_FUTURE_FRAMES = 2;
constexpr uint32_t HASH_PAST_FRAMES = 128;
constexpr uint32_t HASH_STRIKES_MAX = 20;
// Deviation: the players' own requests for their world are bounded in total as well: the tick
// takes the asked ones at most once every RESYNC_ASK_GAP_TICKS (the others wait, they keep
// asking); each player's count toward RESYNC_LIMIT bounds it alone.
constexpr uint32_t RESYNC_ASK_GAP_TICKS = 20;

// Deviation: a reference the players cannot outvote. Where the host has a world of its own, the
// players' hashes are judged against it, not against each other: a game hosted from the menus
// names its own player (server_reference_player: its reports are the reference, its world the
// donor of every other), and a dedicated host that runs the world itself (server_host_world_*)
// reports the hashes of its world, sends it to every joiner and player out of step, and never
// asks a player for one. Without either, the majority judges as before (ties to the
// longest-playing).
extern std::atomic<uint32_t> server_reference_player;  // 0: none
// The frame the world has reached (the host's frames since the WELCOME of the world now played);
// false before the first. Tests, the console.
bool server_present_frame(uint32_t* frame);
// The rules of the world now played, as its first player's JOIN gave them (a kit joiner's world
// starts with its own command line's): a host that runs the world starts it with them.
void server_world_rules(uint32_t* time_limit, int32_t* kill_limit, bool* team);
// A slot's session proof, as its SMSG_ACCEPT hands it out (tests).
uint64_t server_slot_proof(int32_t slot);
// The host runs the world itself from now (true) or no longer does (false; the majority judges).
void server_host_world_enable(bool on);
bool server_host_world_enabled();
// The host world's state hash and section hashes after `frame` (its own thread).
void server_host_report(uint32_t frame, uint64_t hash, const uint64_t sections[8]);
// The host world's snapshot for the placement under way (its own thread): the tick sends it in
// the frames' host records. The bytes are copied; false when none was asked for or it is too large.
bool server_host_snapshot(const uint8_t* image, uint32_t size);
// Every message the host sends to all players, as the tick sends it (kind, payload after the
// header); the host world takes the game from it. Called on the tick thread; nullptr none.
extern std::atomic<void (*)(uint8_t kind, const uint8_t* payload, uint32_t length)> server_broadcast_tap;
// A desync report is due (desync_report.h): called on the tick thread once the player's sections
// had their chance to come, at most once every DESYNC_REPORT_GAP_TICKS; nullptr: none is written.
struct desync_report;
extern void (*server_desync_report)(const desync_report& report);
constexpr uint32_t DESYNC_REPORT_WAIT_TICKS = 10;
constexpr uint32_t DESYNC_REPORT_GAP_TICKS = 300;
// Hash reports dropped for failing the bounds, and messages whose proof did not match (tests, the
// console).
extern std::atomic<uint32_t> server_reports_out_of_bounds;
extern std::atomic<uint32_t> server_unproven_messages;
// The tick the host world was judged to stall (its snapshot did not come): it is switched off.
constexpr uint32_t HOST_SNAPSHOT_STALL_TICKS = 50;
// Ticks SMSG_RESTART and SMSG_BYE go again (unsequenced, against loss).
constexpr uint32_t RESTART_REPEATS = 10;
constexpr uint32_t BYE_REPEATS = 5;
// Ready joiners waiting behind a snapshot are told so every this many ticks.
constexpr uint32_t JOIN_WAIT_TICKS = 10;

// How long the receive thread waits for a busy mailbox (1 ms naps) before it gives up on the
// player: net_timeouts.mailbox_wait_ms.

extern std::atomic<uint8_t> snapshot_end_flag;   // 0; 1 SNAPSHOT_END arrived; 2 a tick saw it
// The slot asked for the world snapshot now under way, -1 while none is.
extern std::atomic<int32_t> snapshot_donor_slot;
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
// donor of the snapshot under way.
extern std::atomic<uint32_t> server_foreign_chunks;
// Players found out of step by the hash check, and fresh worlds completed (tests, the console).
extern std::atomic<uint32_t> server_desyncs;
extern std::atomic<uint32_t> server_resyncs_done;

// What became of a player, for a console (mdserver): a drop reason (DROP_*), or one of these;
// `detail` is the frame of a NOTE_OUT_OF_STEP, the version of a NOTE_REFUSED_VERSION, the reason
// its goodbye gave for a DROP_LEAVE (NET_END_*, NET_END_NONE for none), else 0.
enum : uint8_t {
    NOTE_REFUSED_NO_SLOT = 100,
    NOTE_IN_GAME = 101,
    NOTE_OUT_OF_STEP = 102,   // its world's hash differed at frame `detail`: it gets the world again
    NOTE_RESYNCED = 103,      // its fresh world came
    NOTE_REFUSED_VERSION = 104,
    NOTE_RESYNC_ASKED = 105,  // it asked for the world again (its stream had a gap)
    NOTE_DONOR_STALLED = 106, // asked for the world, it sent none in time: it gets its world again
};
// Called on the tick thread (the receive thread for a version refusal) with the player id, its
// slot (-1 none), the note and its detail; nullptr none.
extern void (*server_player_note)(uint32_t player, int32_t slot, uint8_t note, uint32_t detail);
// The console text of a note.
const char* server_note_text(uint8_t note);
// The console text of a player's leave by the reason its goodbye gave ("left (said goodbye)" by
// choice, without a reason, or for a reason this host does not know; else "left: <why>").
const char* server_leave_text(uint8_t reason);
// What a client is told (SMSG_BYE's reason) when the host frees its slot for a drop reason.
uint8_t server_drop_end_reason(uint8_t drop);

// One server step (timer thread, every 100 ms while hosting).
void server_tick();
// One in-order client message or session event (server receive thread).
void server_handle_message(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length);
// Appends the frame body of every in-game slot to server_send_buffer from `position` on; returns
// the end position. Clears frame_force_all.
uint32_t server_build_frame(uint32_t position);
// Frees a slot and tells everyone with SMSG_PLAYER_LEFT, and the player with SMSG_BYE (timer thread).
void player_slot_free(int32_t slot);
// Tick thread: the host ends the session: every player is told (SMSG_BYE, NET_END_HOST_QUIT), sent
// `repeats` times this call, `gap_ms` apart (a real sleep; 0 none). The caller stops the transport after.
void server_goodbye(uint32_t repeats, uint32_t gap_ms);

// Installs server_handle_message as the reliable layer's host handler (the session start).
void server_handlers_install();
// Every host word above and the slot table to their idle values (the session stop, tests). The
// windows, rings and send store are the reliable layer's (net_reliable_reset).
void server_state_reset();
