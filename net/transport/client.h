// The network client: the 100 ms send tick (input sample, resend requests and resends, queued
// records, world snapshot chunks, keep-alives), the handling of every in-order server message
// by join state, and the frame decoder that writes the input-frame ring and dispatches the
// frame's records.
#pragma once
#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Join flags. The receive thread moves them; the join handshake on the main thread polls them
// (with first_message_seen of the reliable layer).

enum : int32_t {
    JOIN_WAITING = 0,  // waiting for SMSG_ACCEPT
    JOIN_ACCEPTED = 1,
    JOIN_PLACED = 2,   // receiving frames (SMSG_WELCOME or SMSG_PLAYER_MASK seen)
    JOIN_JOINED = 3,   // SMSG_PLAYER_JOINED seen
};
extern std::atomic<int32_t> client_join_state;
// Set by the session start once the join handshake is complete: from then on the client sends
// records and keep-alives and no longer takes snapshot chunks or join messages.
extern std::atomic<bool> session_ready;
// SMSG_REFUSE arrived while the session was not ready.
extern std::atomic<bool> join_refused;

// ---------------------------------------------------------------------------------------------
// World starts. A placed client's world is (re)started on the main thread, never on the receive
// thread: SMSG_WELCOME asks for a fresh start, the last snapshot chunk for a start from the
// assembled image. The handshake's polls (and the main loop) call client_world_start_apply.

enum : uint32_t {
    WORLD_START_NONE = 0,
    WORLD_START_FRESH = 1,    // world_start without an image
    WORLD_START_IMAGE = 2,    // the assembled snapshot is complete (packed)
    WORLD_START_REFUSED = 3,  // the snapshot overflowed its buffer: the join fails
};
extern std::atomic<uint32_t> client_world_start_pending;

// Main thread: performs the pending world start. 1 when none was pending or it succeeded; 0 when
// it failed (snapshot refused, image that does not unpack or check, level assets missing): the
// connection then counts as lost (net_loss_count = 10000) and the join fails.
int client_world_start_apply();

// Why the join's world could not start, for the player (the session start's failure text); ""
// while nothing went wrong. Written when the world start fails or the snapshot overflows (a
// world from outside that fails its check is refused, never stops the program).
const char* client_world_failure();
// Whether a world started since this client was placed (a WELCOME's fresh start or a snapshot
// that passed its check). A server that announces the player without one sent no world.
bool client_world_started();

// Deviation: a player in the game can be given its world again (the host found it out of step,
// or its stream broke): SMSG_RESYNC names it. The receive thread takes the message, holds the rest
// of the stream (client_window_hold) and asks the main thread to restart the input ring at the
// message's frame; the main thread does (client_world_start_apply), the stream goes on into the
// ring, and the world comes as a snapshot from the player the message names, as a joiner's does.
// Until it came the world must not step (client_world_waiting). A world that fails its check, or
// does not come within RESYNC_WANT_MS of the send tick's first request while the host is still
// talking, ends the session: "your game fell out of step". A host that fell silent meanwhile
// ends it as any silence does: "no answer from server".
enum : uint32_t {
    RESYNC_IDLE = 0,
    RESYNC_RING_DUE = 1,    // the main thread restarts the ring at the resync's frame
    RESYNC_AWAIT_IMAGE = 2, // the snapshot is on its way
};
extern std::atomic<uint32_t> client_resync_state;
// How long the send tick asks for a fresh world (CMSG_RESYNC_REQ, every tick) before the player
// counts as out of step.
constexpr uint32_t RESYNC_WANT_MS = 10000;
// Fresh worlds this client took since the session started (tests, bots).
extern std::atomic<uint32_t> client_resyncs;
// Main thread: true while the world waits for its fresh image (callers skip their world step).
bool client_world_waiting();

// The world-hash reports: the main thread hands over the state hash after each frame (every
// HASH_REPORT_FRAMES-th frame is kept); the send tick sends the newest few. Only while the
// session is ready and the world is not being replaced.
void client_frame_hash(uint32_t frame, uint64_t hash);
// The program's frame hook (sim_out_hooks.frame_done): the frame number and state hash of the
// world after a frame's last tick, handed to client_frame_hash in a network game.
void client_frame_done();

// Why the session ended (SMSG_BYE's reason, NET_END_*; 0 none) and why a join was refused
// (SMSG_REFUSE's reason; the host's version with it).
extern std::atomic<uint8_t> client_end_reason;
extern std::atomic<uint8_t> join_refused_reason;
extern std::atomic<uint8_t> join_refused_version;
// SMSG_JOIN_WAIT arrivals: a ready joiner waits for the joins placed before it.
extern std::atomic<uint32_t> join_wait_notices;
// The player's text of an end or refusal reason (fits one menu row).
const char* net_end_text(uint8_t reason);
// The text of the connection's loss (net_loss_end's net_end_text), "" while none.
const char* net_loss_reason();
// The reason the player's goodbye (CMSG_LEAVE) gives: NET_END_LEAVE_TAKEN while the connection
// stands (it leaves by choice), the loss's reason when the player found it itself (out of step,
// no answer, a bad world or frame, too far behind), NET_END_NONE when no goodbye is due (the host
// ended the session or dropped the player: it knows).
uint8_t client_goodbye_reason();

// ---------------------------------------------------------------------------------------------
// Outside entries, filled by the session start; unset ones are skipped.

// The entries are atomic: the send tick (timer thread) and the receive thread read them while the
// program or a test sets them.
struct client_hooks_record {
    // One server step; set while this machine hosts and its server player exists. The send tick
    // runs it first.
    std::atomic<void (*)()> server_tick{nullptr};
    // False while the transport cannot carry a message (no kit session, no client player) or the
    // program is quitting: the send tick then stops after the server step. Unset: ready.
    std::atomic<bool (*)()> transport_ready{nullptr};
    // World start for client_world_start_apply (image nullptr: a fresh start). Unset: the
    // simulation's world_start / world_start_snapshot. Tests install fakes.
    std::atomic<int (*)(const uint8_t* image, uint32_t length)> world_start{nullptr};
    // The wait before an own-slot SMSG_PLAYER_LEFT counts as lost while hosting (1000 ms).
    // Unset: a real sleep.
    std::atomic<void (*)(uint32_t ms)> sleep_ms{nullptr};
    // Rewrites each hash report before it goes (a hostile player in load tests: mdbot's
    // --forge-*). Unset: reports go as they are.
    std::atomic<void (*)(uint32_t& frame, uint64_t& hash)> hash_forge{nullptr};
};
extern client_hooks_record client_hooks;
// Unsets every entry.
void client_hooks_clear();

// ---------------------------------------------------------------------------------------------
// Entries.

// The 100 ms send step (timer thread). Two ticks never overlap.
void client_send_tick();

// Blocks until no send tick is under way. The session stop calls it once the transport can no
// longer carry a message (a tick that starts after that returns before it touches the tables).
void client_send_tick_wait_idle();

// One in-order server message or session event (receive thread). Completes the kit request
// through net_transport_handlers.request_complete whenever sender is not null, on every path.
void client_handle_message(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request);

// Installs client_handle_message as the reliable layer's client handler. The program installs
// client_send_tick as the input timer's send tick.
void client_handlers_install();

// Writes the next input_frame from an SMSG_FRAME body and dispatches its records. A frame that
// does not hold an entry for every present slot, or whose records are cut, is not committed; it
// is counted in net_bad_messages and the connection counts as lost. With 508 or more ticks
// pending nothing is written and the loss is hard (10000).
void client_decode_frame(const uint8_t* payload, uint32_t length);

// The decoder of rec_snapshot_chunk (record points at its count byte; end is the end of the
// received bytes): only a joining client (placed, not ready) assembles it; the empty chunk
// hands the image to the main thread. Returns the position after the record, nullptr when the
// record is cut by end.
const uint8_t* snapshot_chunk_receive(const uint8_t* record, const uint8_t* end);

// Main thread: hands a packed world snapshot to the send tick, which sends it as chunks. The
// bytes are copied (an image too large for the send buffer, or a start while a snapshot is still
// being sent, is refused and counted); when data is the simulation's snapshot_buffer it is freed
// here, on the thread that owns it.
void snapshot_send_start(const uint8_t* data, uint32_t size);

// True while a snapshot is being sent (read by tests).
bool snapshot_send_active();

// Frames dropped as malformed and snapshot images refused (the receive side), for tests and
// the netinfo overlay; net_bad_messages counts them too.
extern std::atomic<uint32_t> client_frames_refused;
extern std::atomic<uint32_t> client_snapshots_refused;
// Own records the host dropped over its rate limit, as its SMSG_RECORDS_LIMITED notices told.
extern std::atomic<uint32_t> client_records_limited;
// Snapshot chunks a frame carried in the records of a player other than the donor the server
// named in its SMSG_SNAPSHOT_REQ: skipped, never added to the image.
extern std::atomic<uint32_t> client_foreign_chunks;

// The proof of this player's session (SMSG_ACCEPT's; 0 before it): its goodbye carries it.
uint64_t client_session_proof();

// Deviation: the host's own world (a dedicated host that runs the world): from a reset state, the
// client becomes no player but an observer fed every message the host sends to all: each WELCOME
// starts its world afresh, it steps every frame, and it gives its world where the host is named
// as the donor (DONOR_HOST). Its own slot is -1.
void client_observer_begin();

// The stop of a session (and tests): join state 0, not ready, not refused, no present slots, own
// slot 0, no snapshot being sent or assembled, no pending world start, keep-alive countdown 3.
// No client thread may run meanwhile.
void client_state_reset();
