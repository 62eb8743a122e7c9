#include "net/transport/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "net/transport/records.h"
#include "net/transport/reliable.h"
#include "net/transport/services.h"
#include "net/transport/wire.h"
#include "pack/zeropack.h"
#include "platform/clock.h"
#include "platform/net_timeouts.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "sim/state_sections.h"
#include "system/bytes.h"
#include "system/game_flags.h"
#include "system/input_ring.h"
#include "system/net_stats.h"

std::atomic<int32_t> client_join_state{JOIN_WAITING};
std::atomic<bool> session_ready{false};
std::atomic<bool> join_refused{false};
std::atomic<uint32_t> client_world_start_pending{WORLD_START_NONE};
// A WELCOME's limits (kit transports), set with the world start on the main thread: the host's
// own tick reads them on another thread in host-and-play mode.
std::atomic<bool> welcome_limits_pending{false};
std::atomic<uint32_t> welcome_time_limit{0};
std::atomic<int32_t> welcome_kill_limit{0};
std::atomic<uint32_t> client_frames_refused{0};
std::atomic<uint32_t> client_snapshots_refused{0};
std::atomic<uint32_t> client_records_limited{0};
// Why the join's world failed (main thread). Empty while nothing failed.
char world_failure[128];
// The refused snapshot overflowed its buffer (else it was empty); the receive thread sets it
// before it publishes WORLD_START_REFUSED.
std::atomic<bool> refused_overflow{false};
// A world started since the placement (main thread).
bool client_world_began = false;
std::atomic<uint32_t> client_foreign_chunks{0};
client_hooks_record client_hooks;
std::atomic<uint32_t> client_resync_state{RESYNC_IDLE};
std::atomic<uint32_t> client_resyncs{0};
std::atomic<uint8_t> client_end_reason{NET_END_NONE};
std::atomic<uint8_t> join_refused_reason{NET_END_NONE};
std::atomic<uint8_t> join_refused_version{0};
std::atomic<uint32_t> join_wait_notices{0};

void client_hooks_clear()
{
    client_hooks.server_tick.store(nullptr, std::memory_order_release);
    client_hooks.transport_ready.store(nullptr, std::memory_order_release);
    client_hooks.world_start.store(nullptr, std::memory_order_release);
    client_hooks.sleep_ms.store(nullptr, std::memory_order_release);
    client_hooks.hash_forge.store(nullptr, std::memory_order_release);
}

namespace {

// The slot named by the last SMSG_SNAPSHOT_REQ (-1 none): the one player whose chunks a joiner
// takes. Receive thread; atomic for the resets of other threads.
std::atomic<int32_t> snapshot_donor{-1};
// The slot the host's accept named (-1 none): the placement messages for it are this client's.
std::atomic<int32_t> accepted_slot{-1};
// The frame position a fresh world of a player in the game starts at, and whether the player is
// its own donor (receive thread writes them before it publishes RESYNC_RING_DUE).
uint8_t resync_position = 0;
bool resync_self = false;
// Why the stream from the host cannot be completed where it stands (NET_END_NONE: it can): a frame
// that does not fit the players present (NET_END_BAD_FRAME), or a fresh world that failed its
// check (NET_END_BAD_WORLD). Frames are not taken and the world does not step until the host gives
// this player its world again (SMSG_RESYNC); without one, the loss is given this reason.
std::atomic<uint8_t> stream_broken{NET_END_NONE};
// Whether the stream wants a fresh world, and since when (send tick): past RESYNC_WANT_MS without
// one the session counts as lost. A flag of its own, so that any clock reading (0 included) can
// be the start.
bool resync_wanting = false;
uint32_t resync_wanted_since = 0;
// The host counts as talking while it was heard within this long. It sends a frame every 100 ms
// to every player in the game, also while that player's stream is broken (the frames then reach
// the window and go no further, but they are heard), so 2 s of nothing at 70% loss is a chance
// of one in a thousand, and a host that stopped is never heard again.
constexpr uint32_t HOST_TALKING_MS = 2000;
// The world's generation: raised by every fresh world this client took (main thread writes, the
// send tick reads); its hash reports carry it.
std::atomic<uint8_t> world_generation{0};

// The newest hash reports (main thread puts, send tick reads), and whether one came since the
// last send.
std::mutex hash_lock;
struct hash_entry {
    uint32_t frame;
    uint64_t hash;
};
hash_entry hash_kept[3];
uint32_t hash_count = 0;
bool hash_new = false;
// The section hashes of the newest reported frame, sent once (CMSG_SECTIONS) with its report.
uint32_t sections_frame = 0;
uint64_t sections_kept[SIM_SECTIONS];
bool sections_new = false;

// The session's proof the host's accept handed out (receive thread writes, the send tick and
// the goodbye read).
std::atomic<uint64_t> session_proof{0};
// Deviation: the host's own world (a dedicated host that runs it): this client is no player; it
// takes every WELCOME as a fresh start of its world and gives its world where the host is named
// as the donor (DONOR_HOST).
std::atomic<bool> observer{false};
std::atomic<bool> observer_placed{false};

// game_flags bit 1: a DirectPlay session (bit 0 is a network-kit session).
constexpr uint32_t GAME_FLAG_DPLAY = 0x02;

// Silence from the other end after which the session counts as lost (net_loss_count):
// net_timeouts.client_silence_ms.
constexpr int KEEPALIVE_TICKS = 3;
constexpr uint32_t OWN_LEAVE_WAIT_MS = 1000;

// ---------------------------------------------------------------------------------------------
// Send tick state (timer thread; reset by the session stop while no tick runs).

std::atomic<bool> send_tick_busy{false};
std::atomic<int> keepalive_countdown{KEEPALIVE_TICKS};

// The snapshot being sent: a copy of the packed image, owned by the send tick once `send_active`
// is set (release by snapshot_send_start on the main thread, acquire by the tick). The simulation's
// snapshot buffer holds at most SNAPSHOT_BUFFER_BYTES.
uint8_t send_image[SNAPSHOT_BUFFER_BYTES];
uint32_t send_remaining = 0;
uint32_t send_sent = 0;
std::atomic<bool> send_active{false};
uint32_t send_started_ms = 0;  // when the snapshot was handed over

// Deviation: a snapshot goes out in as many messages a tick as it needs to be complete within
// SNAPSHOT_TARGET_TICKS of its start (at least one, at most SNAPSHOT_MESSAGES_MAX), counted from
// the bytes left and the time left on every tick: a large world, or a donor that stalled, sends
// faster. The joiner holds the frames of its wait in its ring of 127, so at one message a tick a
// world could not exceed about 31,000 packed bytes, and a stall of the donor cost the join.
constexpr uint32_t SNAPSHOT_TARGET_TICKS = 60;
constexpr uint32_t SNAPSHOT_MESSAGES_MAX = MAILBOX_BYTES / RECORDS_PAYLOAD_MAX;

// The snapshot messages this tick sends (the first one also carries the queued records).
uint32_t snapshot_messages_due()
{
    if (!send_active.load(std::memory_order_acquire))
        return 1;
    const uint32_t elapsed = plat_ticks_since(plat_ticks_ms(), send_started_ms) / INPUT_TIMER_PERIOD;
    const uint32_t ticks_left = elapsed + 1 < SNAPSHOT_TARGET_TICKS ? SNAPSHOT_TARGET_TICKS - elapsed : 1;
    constexpr uint32_t per_message = CLIENT_MESSAGE_MAX - NET_HEADER_BYTES - 2;  // one chunk's bytes
    const uint32_t need = (send_remaining + per_message * ticks_left - 1) / (per_message * ticks_left);
    return std::clamp<uint32_t>(need, 1, SNAPSHOT_MESSAGES_MAX);
}

// ---------------------------------------------------------------------------------------------
// Receive side (receive thread).

// The snapshot assembly buffer. The image is assembled packed and unpacked in place on the main
// thread, so it is sized to the simulation's largest image rather than the record ring's 64 KB
// storage (an image of a full world may need more). The receive thread writes it only while no
// image start is pending; the main thread reads it only while one is.
uint8_t assembly[SNAPSHOT_BUFFER_BYTES];
uint32_t assembly_fill = 0;
uint32_t assembly_packed = 0;  // the complete image's packed size (published with the pending start)
bool assembly_overflow = false;

// The previously written input_frame_ring entry (the source of unchanged bytes).
uint32_t decode_prev = 0;

void bad_message() { net_bad_messages.fetch_add(1, std::memory_order_relaxed); }

void loss_hard(uint8_t why)
{
    net_loss_note(why);
    net_loss_count.store(NET_LOSS_HARD, std::memory_order_release);
}

// Every field taken from the wire is checked before use; a message that fails is dropped and
// counted. Fixed-size payloads must have exactly their size.
// A frame position from the wire: the signed byte must be a ring index 0-127.
bool position_ok(uint8_t b) { return b < INPUT_RING_SIZE; }
// A slot from the wire: the signed byte must be 0-15.
bool slot_ok(uint8_t b) { return b < NET_SLOTS; }

// Names of the players whose join this client received (receive thread only), for its log lines.
char joined_names[NET_SLOTS][sizeof player_name[0]];

void log_line(const char* format, const char* name)
{
    if (!net_services.chat.message_log_add)
        return;
    char text[64];
    std::snprintf(text, sizeof text, format, name);
    net_services.chat.message_log_add(text);
}

// SMSG_WELCOME and SMSG_PLAYER_MASK: the ring restarts at the server's frame position with no
// ticks pending, the event queue holds nothing and no frame is half applied.
void placed_at(uint8_t position, uint8_t slot)
{
    input_ring_reset(position);
    // The queue is emptied through its own clear, which also restarts its intake window (zeroing
    // the count alone would keep the indices, which only fix where the next entries go).
    game_event_queue_clear();
    frame_in_progress = 0;
    net_own_slot = slot;
}

// ---------------------------------------------------------------------------------------------
// Message handling by kind. Each returns after the kind's work; the caller completes the request.

// A placement (SMSG_WELCOME, SMSG_PLAYER_MASK) is this joiner's when it names the slot its accept
// named, while it waits for placement or (placed again: its donor left) for its world.
bool placement_for_me(uint8_t slot)
{
    if (observer.load(std::memory_order_acquire))
        return false;
    const int32_t state = client_join_state.load(std::memory_order_acquire);
    return !session_ready.load(std::memory_order_acquire) && (state == JOIN_ACCEPTED || state == JOIN_PLACED) &&
           slot == accepted_slot.load(std::memory_order_relaxed);
}

void on_welcome(const uint8_t* p, uint32_t n)
{
    using W = smsg_welcome_msg;
    if (n != W::bytes || !position_ok(W::position::get(p)) || !slot_ok(W::slot::get(p))) {
        bad_message();
        return;
    }
    if (observer.load(std::memory_order_acquire)) {
        // The host's world starts afresh with the first player's (nobody else is in the game).
        input_ring_reset(W::position::get(p));
        game_event_queue_clear();
        frame_in_progress = 0;
        net_own_slot = -1;
        std::memset(frame_slot_present, 0, sizeof frame_slot_present);
        observer_placed.store(true, std::memory_order_release);
        client_world_start_pending.store(WORLD_START_FRESH, std::memory_order_release);
        return;
    }
    if (!placement_for_me(W::slot::get(p)))
        return;
    placed_at(W::position::get(p), W::slot::get(p));
    assembly_fill = 0;
    assembly_overflow = false;
    // Over a kit transport the limits come from the command line.
    if (game_flags & GAME_FLAG_DPLAY) {
        welcome_time_limit.store(W::time_limit::get(p), std::memory_order_relaxed);
        welcome_kill_limit.store(W::kill_limit::get(p), std::memory_order_relaxed);
        welcome_limits_pending.store(true, std::memory_order_relaxed);   // published by the store below
    }
    // The world restarts on the main thread (client_world_start_apply), not here.
    client_world_start_pending.store(WORLD_START_FRESH, std::memory_order_release);
    client_join_state.store(JOIN_PLACED, std::memory_order_release);
}

void on_player_mask(const uint8_t* p, uint32_t n)
{
    using M = smsg_player_mask_msg;
    if (n != M::bytes || !position_ok(M::position::get(p)) || !slot_ok(M::slot::get(p))) {
        bad_message();
        return;
    }
    if (!placement_for_me(M::slot::get(p)))
        return;
    const uint16_t mask = M::mask::get(p);
    for (int s = 0; s < NET_SLOTS; ++s)
        if (mask & 1u << s)
            frame_slot_present[s] = 1;  // the mask never clears a flag
    placed_at(M::position::get(p), M::slot::get(p));
    assembly_fill = 0;
    assembly_overflow = false;
    client_join_state.store(JOIN_PLACED, std::memory_order_release);
}

void on_resend_req(const uint8_t* p, uint32_t n)
{
    // Numbers of 120 or more are refused (and counted) by client_send before they index the store.
    const uint8_t* numbers = resend_req_msg::numbers::at(p);
    for (uint32_t i = 0; i < resend_req_msg::numbers::in(n) && i < RESEND_REQUEST_MAX; ++i)
        if (!client_resend_ring.push(numbers[i]))
            break;
}

void on_snapshot_req(const uint8_t* p, uint32_t n)
{
    using S = smsg_snapshot_req_msg;
    if (n != S::bytes || !position_ok(S::position::get(p)) || (!slot_ok(S::donor::get(p)) && S::donor::get(p) != DONOR_HOST)) {
        bad_message();
        return;
    }
    snapshot_donor.store(S::donor::get(p), std::memory_order_relaxed);
    if (observer.load(std::memory_order_acquire)) {
        if (S::donor::get(p) == DONOR_HOST && observer_placed.load(std::memory_order_acquire))
            queue_snapshot_request(S::position::get(p));
        return;
    }
    // Only a placed client answers: before placement the own slot is not known yet (a joiner
    // receives the request together with its own placement).
    if (client_join_state.load(std::memory_order_acquire) < JOIN_PLACED)
        return;
    if (S::donor::get(p) == net_own_slot)
        queue_snapshot_request(S::position::get(p));
}

void on_player_joined(const uint8_t* p, uint32_t n)
{
    // Colour indexes the team names (16) and the ship code is 1 or 2.
    using J = smsg_player_joined_msg;
    const uint8_t ship_code = n < J::bytes ? 0 : J::ship_code::get(p);
    if (n < J::bytes || !position_ok(J::position::get(p)) || !slot_ok(J::slot::get(p)) ||
        J::colour::get(p) >= NET_SLOTS || ship_code < 1 || ship_code > 2) {
        bad_message();
        return;
    }
    if (client_join_state.load(std::memory_order_acquire) < JOIN_PLACED)
        return;
    const uint8_t slot = J::slot::get(p);
    frame_slot_present[slot] = 1;
    // A longer name is cut to 15 characters and its terminator. The player's colour, ship and
    // name are written when the join is applied at its frame, on the simulation's thread (written
    // here, a running world would read them mid-frame and peers would differ until the join).
    const uint32_t name_len = std::min<uint32_t>(J::name::in(n), sizeof player_name[slot] - 1);
    queue_player_join_info(J::position::get(p), slot, J::colour::get(p), ship_code, J::name::at(p), name_len);
    std::memset(joined_names[slot], 0, sizeof joined_names[slot]);
    std::memcpy(joined_names[slot], J::name::at(p), name_len);
    if (slot != net_own_slot)
        log_line("%s has joined the game.", joined_names[slot]);
    client_join_state.store(JOIN_JOINED, std::memory_order_release);
}

void on_player_left(const uint8_t* p, uint32_t n)
{
    using L = smsg_player_left_msg;
    if (n != L::bytes || !position_ok(L::position::get(p)) || !slot_ok(L::slot::get(p))) {
        bad_message();
        return;
    }
    if (client_join_state.load(std::memory_order_acquire) < JOIN_PLACED)
        return;
    const uint8_t slot = L::slot::get(p);
    queue_player_leave(L::position::get(p), slot);
    const bool was_present = frame_slot_present[slot] != 0;
    frame_slot_present[slot] = 0;
    char name[sizeof player_name[0]];
    // The name its join brought (its table entry may not be written yet), else the table's
    // (a player already in the game when this one joined).
    std::memcpy(name, joined_names[slot][0] ? joined_names[slot] : player_name[slot], sizeof name);
    name[sizeof name - 1] = 0;
    // The slot's next player starts without this one's name.
    std::memset(joined_names[slot], 0, sizeof joined_names[slot]);
    if (slot != net_own_slot) {
        // Deviation: a slot that never was in the game (a peer that connected and never joined)
        // leaves without a line; its name would be empty or a former player's.
        if (was_present)
            log_line("%s has left the game.", name);
        return;
    }
    // Dropped by the server. The host waits a second first.
    if (client_hooks.server_tick.load(std::memory_order_acquire)) {
        if (const auto sleep = client_hooks.sleep_ms.load(std::memory_order_acquire))
            sleep(OWN_LEAVE_WAIT_MS);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(OWN_LEAVE_WAIT_MS));
    }
    loss_hard(NET_END_DROPPED);
}

// The host dropped records of this player over its rate limit: the player is told in the log.
void on_records_limited(const uint8_t* p, uint32_t n)
{
    if (n != SMSG_RECORDS_LIMITED_BYTES) {
        bad_message();
        return;
    }
    const uint16_t dropped = smsg_records_limited_msg::dropped::get(p);
    client_records_limited.fetch_add(dropped, std::memory_order_relaxed);
    if (!net_services.chat.message_log_add)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "Sending too fast: %u messages dropped.", unsigned(dropped));
    net_services.chat.message_log_add(text);
}

void on_accept(const uint8_t* p, uint32_t n)
{
    // An older host's accept (level, version: no slot) fails the join naming its version.
    using A = smsg_accept_msg;
    // A host of another version names it in the second byte whatever the length of its accept.
    const bool older = n >= A::older_bytes && A::version::get(p) != MD_PROTOCOL_VERSION;
    // The level id indexes the level table.
    if (!older && (n != A::bytes || A::level::get(p) >= LEVEL_COUNT || !slot_ok(A::slot::get(p)))) {
        bad_message();
        return;
    }
    if (session_ready.load(std::memory_order_acquire) || client_join_state.load(std::memory_order_acquire) != JOIN_WAITING)
        return;
    const uint8_t version = A::version::get(p);
    net_stats.server_version.store(version, std::memory_order_relaxed);
    // A host of another protocol version: the join fails naming both.
    if (older || version != MD_PROTOCOL_VERSION) {
        join_refused_reason.store(NET_END_VERSION, std::memory_order_relaxed);
        join_refused_version.store(version, std::memory_order_relaxed);
        join_refused.store(true, std::memory_order_release);
        return;
    }
    current_level = A::level::get(p);
    accepted_slot.store(A::slot::get(p), std::memory_order_relaxed);
    session_proof.store(A::proof::get(p), std::memory_order_release);
    client_join_state.store(JOIN_ACCEPTED, std::memory_order_release);
}

void on_refuse(const uint8_t* p, uint32_t n)
{
    // An older host's refusal is empty: no reason, no version.
    using R = smsg_refuse_msg;
    if (n != R::bytes && n != 0) {
        bad_message();
        return;
    }
    if (session_ready.load(std::memory_order_acquire))
        return;
    join_refused_reason.store(n ? R::reason::get(p) : uint8_t(NET_END_NONE), std::memory_order_relaxed);
    join_refused_version.store(n ? R::version::get(p) : 0, std::memory_order_relaxed);
    join_refused.store(true, std::memory_order_release);
}

// The session ends (the host quit, dropped this player, or answered its goodbye).
void on_bye(const uint8_t* p, uint32_t n)
{
    const uint8_t reason = n == smsg_bye_msg::bytes ? smsg_bye_msg::reason::get(p) : uint8_t(NET_END_NONE);
    if (reason == NET_END_NONE) {
        bad_message();
        return;
    }
    uint8_t none = NET_END_NONE;
    client_end_reason.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
    if (reason != NET_END_LEAVE_TAKEN) {
        net_loss_note(reason, true);
        net_loss_count.store(NET_LOSS_HARD, std::memory_order_release);
    }
}

// A fresh world for this player in the game: the stream is held until the main thread restarted
// the ring at the message's frame; the snapshot of the named donor follows.
void on_resync(const uint8_t* p, uint32_t n)
{
    using Y = smsg_resync_msg;
    if (n != Y::bytes || !position_ok(Y::position::get(p)) || !slot_ok(Y::slot::get(p)) ||
        (!slot_ok(Y::donor::get(p)) && Y::donor::get(p) != DONOR_HOST)) {
        bad_message();
        return;
    }
    if (!session_ready.load(std::memory_order_acquire) || observer.load(std::memory_order_acquire) ||
        Y::slot::get(p) != net_own_slot)
        return;
    const uint16_t mask = Y::mask::get(p);
    for (int s = 0; s < NET_SLOTS; ++s)
        frame_slot_present[s] = (mask >> s) & 1;
    snapshot_donor.store(Y::donor::get(p), std::memory_order_relaxed);
    assembly_fill = 0;
    assembly_overflow = false;
    resync_position = Y::position::get(p);
    resync_self = Y::donor::get(p) == net_own_slot;
    client_resync_wanted.store(false, std::memory_order_release);
    stream_broken.store(NET_END_NONE, std::memory_order_release);
    client_window_hold.store(true, std::memory_order_release);
    client_resync_state.store(RESYNC_RING_DUE, std::memory_order_release);
    log_line("%s", resync_self ? "Your game lost its stream: it goes on from here."
                               : "Your game fell out of step: the world is sent again.");
}

// The host restarts this player's stream at its SMSG_RESYNC.
void on_restart(const uint8_t* p, uint32_t n)
{
    if (n != smsg_restart_msg::bytes || smsg_restart_msg::full::get(p) >= SEQ_SPACE) {
        bad_message();
        return;
    }
    if (session_ready.load(std::memory_order_acquire) &&
        client_resync_state.load(std::memory_order_acquire) == RESYNC_IDLE)
        client_window_restart(smsg_restart_msg::full::get(p));
}

// ---------------------------------------------------------------------------------------------
// Frames.

// Walks the whole frame once before anything is written: every present slot has its entry and
// no record is cut.
bool frame_well_formed(const uint8_t* payload, uint32_t length)
{
    frame_reader rd(payload, length);
    frame_slot_entry e;
    net_record_view r;
    while (rd.next_host_record(r)) {
    }
    if (rd.bad())
        return false;
    for (int s = 0; s < NET_SLOTS; ++s) {
        if (!frame_slot_present[s])
            continue;
        if (!rd.next_slot(e))
            return false;
        while (rd.next_record(r)) {
        }
        if (rd.bad())
            return false;
    }
    return true;
}

void frame_record(int slot, input_record& rec, const net_record_view& r)
{
    const uint8_t* end = r.payload + r.length;
    switch (r.type) {
    case REC_MISC_BYTE:
        rec.misc = r.payload[0];
        break;
    case REC_SNAPSHOT_CHUNK:
        // Deviation: a joiner takes chunks only from the player the server asked for the world;
        // another player's chunks would corrupt the image (and with it every later join).
        if (slot != snapshot_donor.load(std::memory_order_relaxed)) {
            client_foreign_chunks.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        snapshot_chunk_receive(r.payload, end);
        break;
    case REC_CHAT:
        // The sender's name as this thread received it with its join: the player table gets it
        // only when the simulation applies the join, which can be frames behind this record (the
        // slot would show its previous player's name), and it is the main thread's.
        chat_line(slot, r.payload, end, slot >= 0 && slot < NET_SLOTS && joined_names[slot][0] ? joined_names[slot] : nullptr);
        break;
    default:
        if (r.type >= REC_EVENT_FIRST && r.type <= REC_EVENT_LAST)
            recv_game_event(r.type, r.payload, end);
        break;  // any other type cost its type byte only
    }
}

// ---------------------------------------------------------------------------------------------
// Send tick helpers.

void send_resend_requests()
{
    uint8_t msg[NET_HEADER_BYTES + RESEND_REQUEST_MAX];
    const uint32_t count = client_missing_numbers(resend_req_msg::numbers::at(msg + NET_HEADER_BYTES), RESEND_REQUEST_MAX);
    if (count == 0)
        return;
    msg[1] = CMSG_RESEND_REQ;
    client_send(msg, NET_HEADER_BYTES + count, SEND_UNSEQUENCED);
}

// While the stream has a gap that cannot close, the host is asked for a fresh world every tick;
// without one for RESYNC_WANT_MS the session counts as lost: out of step, but only while the host
// is talking (heard within HOST_TALKING_MS). A host that fell silent may simply be gone: the
// request goes on and the silence bound ends the session ("no answer from server"), unless the
// host speaks again first (then it is out of step after all). Checking the silence bound itself
// would not do: a host that stopped during the wait has been silent for less than it at the end.
void send_resync_request(bool ready)
{
    if (!ready || !client_resync_wanted.load(std::memory_order_acquire) ||
        client_resync_state.load(std::memory_order_acquire) != RESYNC_IDLE) {
        resync_wanting = false;
        return;
    }
    const uint32_t now = plat_ticks_ms();
    if (!resync_wanting) {
        resync_wanting = true;
        resync_wanted_since = now;
    }
    if (plat_ticks_since(now, resync_wanted_since) > RESYNC_WANT_MS) {
        const uint32_t heard = last_heard_ms.load(std::memory_order_acquire);
        if (heard != 0 && plat_ticks_since(now, heard) <= HOST_TALKING_MS) {
            const uint8_t broken = stream_broken.load(std::memory_order_acquire);
            loss_hard(broken != NET_END_NONE ? broken : NET_END_OUT_OF_STEP);
            return;
        }
    }
    uint8_t msg[NET_HEADER_BYTES + cmsg_resync_req_msg::bytes] = {0, CMSG_RESYNC_REQ};
    cmsg_resync_req_msg::proof::put(msg + NET_HEADER_BYTES, session_proof.load(std::memory_order_acquire));
    client_send(msg, sizeof msg, SEND_UNSEQUENCED);
}

// The newest hash reports, when one came since the last send.
void send_hash_reports(bool ready)
{
    using H = cmsg_hash_msg;
    using E = H::entries::entry;
    using S = cmsg_sections_msg;
    uint8_t msg[NET_HEADER_BYTES + H::entries::end];
    uint8_t* payload = msg + NET_HEADER_BYTES;
    uint8_t sections[NET_HEADER_BYTES + S::bytes] = {0, CMSG_SECTIONS};
    bool with_sections = false;
    uint32_t entries = 0;
    const uint64_t proof = session_proof.load(std::memory_order_acquire);
    const auto forge = client_hooks.hash_forge.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> g(hash_lock);
        if (!hash_new || !ready || client_resync_state.load(std::memory_order_acquire) != RESYNC_IDLE)
            return;
        hash_new = false;
        const uint8_t generation = world_generation.load(std::memory_order_acquire);
        H::generation::put(payload, generation);
        H::proof::put(payload, proof);
        for (; entries < hash_count && entries < H::ENTRIES_MAX; ++entries) {
            uint32_t frame = hash_kept[entries].frame;
            uint64_t hash = hash_kept[entries].hash;
            if (forge)
                forge(frame, hash);
            E::frame::put(payload + H::entries::at(entries), frame);
            E::hash::put(payload + H::entries::at(entries), hash);
        }
        if (sections_new) {
            sections_new = false;
            with_sections = true;
            S::proof::put(sections + NET_HEADER_BYTES, proof);
            S::generation::put(sections + NET_HEADER_BYTES, generation);
            S::frame::put(sections + NET_HEADER_BYTES, sections_frame);
            for (uint32_t k = 0; k < S::SECTIONS; ++k)
                S::sections::put(sections + NET_HEADER_BYTES, sections_kept[k], k);
        }
    }
    msg[1] = CMSG_HASH;
    client_send(msg, NET_HEADER_BYTES + H::entries::at(entries), SEND_UNSEQUENCED);
    if (with_sections)
        client_send(sections, sizeof sections, SEND_UNSEQUENCED);
}

void send_resends()
{
    uint8_t n;
    while (client_resend_ring.pop(n))
        client_send(nullptr, n, SEND_RESEND);
}

void send_input()
{
    uint8_t msg[NET_HEADER_BYTES + CMSG_INPUT_BYTES];
    msg[1] = CMSG_INPUT;
    static_assert(sizeof local_input == cmsg_input_msg::input::bytes);
    std::memcpy(msg + NET_HEADER_BYTES + cmsg_input_msg::input::offset, &local_input, cmsg_input_msg::input::bytes);  // eight single bytes
    client_send(msg, sizeof msg, SEND_UNSEQUENCED);
}

// Appends queued records while the message stays below 255 bytes; returns the message length.
uint32_t take_records(uint8_t* msg, uint32_t len, uint8_t& kind)
{
    for (;;) {
        const uint32_t bytes = record_ring_front_bytes();
        if (bytes == 0)
            break;
        if (bytes > CLIENT_MESSAGE_MAX - 1 - NET_HEADER_BYTES) {
            // A record that no message can carry would block the ring for good: it is dropped.
            uint8_t scrap[256];
            record_ring_take(scrap);
            bad_message();
            continue;
        }
        if (len + bytes >= CLIENT_MESSAGE_MAX)
            break;
        record_ring_take(msg + len);
        if (msg[len] == REC_ROLE_REQUEST)
            kind = CMSG_ROLE_RECORDS;
        len += bytes;
    }
    return len;
}

// Appends the next snapshot chunk, or the empty chunk that ends the snapshot.
uint32_t take_snapshot(uint8_t* msg, uint32_t len, uint8_t& kind)
{
    if (!send_active.load(std::memory_order_acquire) || len + 3 > CLIENT_MESSAGE_MAX)
        return len;
    msg[len++] = REC_SNAPSHOT_CHUNK;
    if (send_remaining > 0) {
        const uint32_t n = std::min(send_remaining, CLIENT_MESSAGE_MAX - len - 1);
        msg[len++] = uint8_t(n);
        std::memcpy(msg + len, send_image + send_sent, n);
        len += n;
        send_sent += n;
        send_remaining -= n;
    } else {
        kind = CMSG_SNAPSHOT_END;
        msg[len++] = 0;
        // The image is a copy of the tick's own; the simulation's buffer was freed at the start.
        send_sent = 0;
        send_active.store(false, std::memory_order_release);
    }
    return len;
}

struct busy_guard {
    ~busy_guard()
    {
        send_tick_busy.store(false, std::memory_order_release);
        send_tick_busy.notify_all();
    }
};

// Calls the request completion exactly once, whatever path the handler takes.
struct completion_guard {
    void* sender;
    void* request;
    ~completion_guard()
    {
        if (sender && net_transport_handlers.request_complete)
            net_transport_handlers.request_complete(sender, request);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------

void client_send_tick_wait_idle() { send_tick_busy.wait(true, std::memory_order_acquire); }

void client_send_tick()
{
    if (send_tick_busy.exchange(true, std::memory_order_acq_rel))
        return;
    busy_guard guard;
    if (const auto server = client_hooks.server_tick.load(std::memory_order_acquire))
        server();
    if (const auto ready = client_hooks.transport_ready.load(std::memory_order_acquire); ready && !ready())
        return;
    const bool ready = session_ready.load(std::memory_order_acquire);
    const uint32_t heard = last_heard_ms.load(std::memory_order_acquire);
    if (heard != 0 && ready && plat_ticks_since(plat_ticks_ms(), heard) > net_timeouts.client_silence_ms) {
        net_loss_note(NET_END_NO_ANSWER);
        net_loss_count.fetch_add(1, std::memory_order_acq_rel);
    }
    send_resend_requests();
    send_resends();
    send_input();
    send_resync_request(ready);
    send_hash_reports(ready);
    if (!ready)
        return;
    keepalive_countdown.fetch_sub(1, std::memory_order_relaxed);

    uint8_t msg[CLIENT_MESSAGE_MAX + 1];
    const uint32_t messages = snapshot_messages_due();
    for (uint32_t k = 0; k < messages; ++k) {
        if (k > 0 && !send_active.load(std::memory_order_acquire))
            break;
        uint8_t kind = CMSG_RECORDS;
        uint32_t len = k == 0 ? take_records(msg, NET_HEADER_BYTES, kind) : NET_HEADER_BYTES;
        len = take_snapshot(msg, len, kind);
        if (len > NET_HEADER_BYTES) {
            msg[1] = kind;
            client_send(msg, len, SEND_RELIABLE);
            keepalive_countdown.store(KEEPALIVE_TICKS, std::memory_order_relaxed);
        }
    }
    if (keepalive_countdown.load(std::memory_order_relaxed) <= 0) {
        uint8_t k[NET_HEADER_BYTES] = {0, CMSG_KEEPALIVE};
        client_send(k, sizeof k, SEND_RELIABLE);
        keepalive_countdown.store(KEEPALIVE_TICKS, std::memory_order_relaxed);
    }
}

void client_handle_message(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request)
{
    completion_guard done{sender, request};
    if (net_code_is_session_event(code))
        return;  // 2034 and 2035: the silence after a lost session counts instead
    if (code > 0xffff || (length && !payload)) {
        bad_message();
        return;
    }
    switch (net_code_kind(code)) {
    case SMSG_FRAME:
        if (client_join_state.load(std::memory_order_acquire) >= JOIN_PLACED)
            client_decode_frame(payload, length);
        break;
    case SMSG_WELCOME: on_welcome(payload, length); break;
    case SMSG_PLAYER_MASK: on_player_mask(payload, length); break;
    case SMSG_RESEND_REQ: on_resend_req(payload, length); break;
    case SMSG_SNAPSHOT_REQ: on_snapshot_req(payload, length); break;
    case SMSG_PLAYER_JOINED: on_player_joined(payload, length); break;
    case SMSG_PLAYER_LEFT: on_player_left(payload, length); break;
    case SMSG_ACCEPT: on_accept(payload, length); break;
    case SMSG_REFUSE: on_refuse(payload, length); break;
    case SMSG_BYE: on_bye(payload, length); break;
    case SMSG_RESYNC: on_resync(payload, length); break;
    case SMSG_RESTART: on_restart(payload, length); break;
    case SMSG_JOIN_WAIT:
        if (length != SMSG_JOIN_WAIT_BYTES)
            bad_message();
        else
            join_wait_notices.fetch_add(1, std::memory_order_acq_rel);
        break;
    case SMSG_RECORDS_LIMITED:
        on_records_limited(payload, length);
        break;
    default:
        break;
    }
}

void client_handlers_install()
{
    net_transport_handlers.client_handle_message = client_handle_message;
}

void client_decode_frame(const uint8_t* payload, uint32_t length)
{
    auto& ring = input_frame_ring;
    // The full ring is checked before entry w is touched: at 508 pending ticks w is the entry the
    // simulation may still be reading.
    if (ring.pending_ticks.load(std::memory_order_acquire) >= INPUT_PENDING_MAX) {
        loss_hard(NET_END_TOO_FAR_BEHIND);
        return;
    }
    if (length && !payload) {
        bad_message();
        return;
    }
    if (stream_broken.load(std::memory_order_acquire) != NET_END_NONE)
        return;  // the ring restarts with the world that comes
    if (observer.load(std::memory_order_acquire) && !observer_placed.load(std::memory_order_acquire))
        return;  // the host's world begins with the first player's WELCOME
    // A malformed frame is not applied in part: the lock-step cannot go on without it. Deviation:
    // a player in the game asks for its world again (the frames that follow are not taken until
    // it comes); a joiner's connection counts as lost.
    if (!frame_well_formed(payload, length)) {
        bad_message();
        client_frames_refused.fetch_add(1, std::memory_order_relaxed);
        if (session_ready.load(std::memory_order_acquire)) {
            stream_broken.store(NET_END_BAD_FRAME, std::memory_order_release);
            client_resync_wanted.store(true, std::memory_order_release);
            return;
        }
        loss_hard(NET_END_BAD_FRAME);
        return;
    }
    const uint32_t w = ring.write_index.load(std::memory_order_relaxed) % INPUT_RING_SIZE;
    const uint32_t p = decode_prev % INPUT_RING_SIZE;
    input_frame& out = ring.frames[w];
    const input_frame& prev = ring.frames[p];
    frame_reader rd(payload, length);
    frame_slot_entry e;
    net_record_view r;
    // The host's records: the chunks of its world, taken only where the host is the donor.
    while (rd.next_host_record(r)) {
        if (r.type != REC_SNAPSHOT_CHUNK)
            continue;
        if (snapshot_donor.load(std::memory_order_relaxed) != DONOR_HOST) {
            client_foreign_chunks.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        snapshot_chunk_receive(r.payload, r.payload + r.length);
    }
    for (int s = 0; s < NET_SLOTS; ++s) {
        if (!frame_slot_present[s])
            continue;
        rd.next_slot(e);
        uint8_t bytes[8];
        std::memcpy(bytes, &prev.records[s], sizeof bytes);
        for (int j = 0; j < 6; ++j)
            if (e.mask & 1u << j)
                bytes[j] = e.bytes[j];
        // A copied button byte keeps only the held-fire bits.
        bytes[6] = (e.mask & 0x40) ? e.bytes[6] : uint8_t(bytes[6] & 0x03);
        bytes[7] = 0;
        input_record& rec = out.records[s];
        std::memcpy(&rec, bytes, sizeof bytes);
        while (rd.next_record(r))
            frame_record(s, rec, r);
    }
    out.ticks = uint8_t(INPUT_TICKS_PER_FRAME);
    decode_prev = w;
    ring.tick_deadline.store(plat_ticks_ms() + INPUT_TIMER_PERIOD, std::memory_order_release);
    ring.write_index.store((w + 1) % INPUT_RING_SIZE, std::memory_order_release);
    ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME, std::memory_order_release);
}

const uint8_t* snapshot_chunk_receive(const uint8_t* record, const uint8_t* end)
{
    if (!record || record >= end)
        return nullptr;
    const uint32_t n = record[0];
    if (uint32_t(end - record) < 1 + n)
        return nullptr;
    const uint8_t* after = record + 1 + n;
    // Only a joiner assembles, or a player in the game whose world is being sent again.
    const bool joiner = !session_ready.load(std::memory_order_acquire) &&
                        client_join_state.load(std::memory_order_acquire) == JOIN_PLACED;
    if (!joiner && client_resync_state.load(std::memory_order_acquire) != RESYNC_AWAIT_IMAGE)
        return after;
    // A complete image waits for the main thread: the buffer is not touched meanwhile.
    const uint32_t pending = client_world_start_pending.load(std::memory_order_acquire);
    if (pending == WORLD_START_IMAGE || pending == WORLD_START_REFUSED)
        return after;
    if (n > 0) {
        // No chunk is written past the buffer: an image that does not fit refuses the join.
        if (assembly_overflow || n > sizeof assembly - assembly_fill) {
            assembly_overflow = true;
            return after;
        }
        std::memcpy(assembly + assembly_fill, record + 1, n);
        assembly_fill += n;
        return after;
    }
    assembly_packed = assembly_fill;
    assembly_fill = 0;
    // An image that overflowed the buffer, or an empty one, refuses the join.
    if (assembly_overflow || assembly_packed == 0) {
        refused_overflow.store(assembly_overflow, std::memory_order_relaxed);  // published below
        assembly_overflow = false;
        bad_message();
        client_snapshots_refused.fetch_add(1, std::memory_order_relaxed);
        client_world_start_pending.store(WORLD_START_REFUSED, std::memory_order_release);
    } else {
        // Unpacked and restored on the main thread (client_world_start_apply).
        client_world_start_pending.store(WORLD_START_IMAGE, std::memory_order_release);
    }
    return after;
}

namespace {

// Main thread: the ring restarts at the frame of a fresh world for this player in the game, the
// events queued for the frames before it go (the fresh world holds their effects), and the held
// stream goes on into the ring.
void resync_ring_restart()
{
    input_ring_reset(resync_position);
    game_event_queue_clear();
    frame_in_progress = 0;
    if (resync_self) {
        // Its own donor: the world stays and goes on from this frame position, where the players
        // placed with it take it (the host's request for it came before the stream restarted).
        queue_snapshot_request(resync_position);
        world_generation.fetch_add(1, std::memory_order_acq_rel);
        client_resyncs.fetch_add(1, std::memory_order_acq_rel);
        client_resync_state.store(RESYNC_IDLE, std::memory_order_release);
    } else {
        client_resync_state.store(RESYNC_AWAIT_IMAGE, std::memory_order_release);
    }
    client_window_hold.store(false, std::memory_order_release);
}

} // namespace

bool client_world_waiting()
{
    return client_resync_state.load(std::memory_order_acquire) != RESYNC_IDLE ||
           stream_broken.load(std::memory_order_acquire) != NET_END_NONE;
}

int client_world_start_apply()
{
    if (client_resync_state.load(std::memory_order_acquire) == RESYNC_RING_DUE)
        resync_ring_restart();
    const uint32_t pending = client_world_start_pending.load(std::memory_order_acquire);
    if (pending == WORLD_START_NONE)
        return 1;
    const bool resync = client_resync_state.load(std::memory_order_acquire) == RESYNC_AWAIT_IMAGE;
    int ok = 0;
    if (pending == WORLD_START_REFUSED)
        std::snprintf(world_failure, sizeof world_failure, "%s",
                      refused_overflow.load(std::memory_order_relaxed) ? "the world is too large to join"
                                                                       : "no world from server");
    if (pending == WORLD_START_FRESH) {
        if (welcome_limits_pending.exchange(false, std::memory_order_relaxed)) {
            time_limit_ticks = welcome_time_limit.load(std::memory_order_relaxed);
            kill_limit = welcome_kill_limit.load(std::memory_order_relaxed);
        }
        const auto start = client_hooks.world_start.load(std::memory_order_acquire);
        ok = start ? start(nullptr, 0) : world_start(nullptr);
        if (ok != 1)
            std::snprintf(world_failure, sizeof world_failure, "%s", "the level did not start");
    } else if (pending == WORLD_START_IMAGE) {
        const int64_t unpacked = zero_unpack(assembly, assembly_packed, sizeof assembly);
        const char* why = nullptr;
        if (unpacked > 0) {
            if (const auto start = client_hooks.world_start.load(std::memory_order_acquire))
                ok = start(assembly, uint32_t(unpacked));
            else
                ok = world_start_snapshot(assembly, uint32_t(unpacked), &why);
        } else {
            why = "it does not unpack";
        }
        if (ok != 1) {
            std::snprintf(world_failure, sizeof world_failure, "bad world from server: %s",
                          why && *why ? why : "it did not start");
            bad_message();
            client_snapshots_refused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    client_world_start_pending.store(WORLD_START_NONE, std::memory_order_release);
    if (ok != 1 && resync) {
        // Deviation: a fresh world that fails its check is asked for again (the host bounds how
        // often); the world waits meanwhile.
        stream_broken.store(NET_END_BAD_WORLD, std::memory_order_release);
        client_resync_state.store(RESYNC_IDLE, std::memory_order_release);
        client_resync_wanted.store(true, std::memory_order_release);
        return 1;
    }
    if (ok != 1) {
        loss_hard(NET_END_BAD_WORLD);
        return 0;
    }
    client_world_began = true;
    if (resync) {
        world_generation.fetch_add(1, std::memory_order_acq_rel);
        client_resyncs.fetch_add(1, std::memory_order_acq_rel);
        client_resync_state.store(RESYNC_IDLE, std::memory_order_release);
        log_line("%s", "Your game is in step again.");
    }
    return 1;
}

void client_frame_hash(uint32_t frame, uint64_t hash)
{
    if (frame % HASH_REPORT_FRAMES != 0 || !session_ready.load(std::memory_order_acquire) ||
        client_resync_state.load(std::memory_order_acquire) != RESYNC_IDLE)
        return;
    std::lock_guard<std::mutex> g(hash_lock);
    if (hash_count > 0 && hash_kept[hash_count - 1].frame == frame) {
        hash_kept[hash_count - 1].hash = hash;  // a paused world repeats its frame number
    } else {
        if (hash_count == sizeof hash_kept / sizeof hash_kept[0]) {
            std::memmove(hash_kept, hash_kept + 1, sizeof hash_kept - sizeof hash_kept[0]);
            --hash_count;
        }
        hash_kept[hash_count++] = hash_entry{frame, hash};
    }
    hash_new = true;
    // The parts of the world at this frame, for the host's desync report.
    static_assert(SIM_SECTIONS == cmsg_sections_msg::SECTIONS);
    sim_section_hashes(sections_kept);
    sections_frame = frame;
    sections_new = true;
}

void client_frame_done()
{
    if (!(game_flags & GAME_FLAG_SESSION) || !session_ready.load(std::memory_order_acquire))
        return;
    const uint32_t frame = uint32_t(sim_tick) / INPUT_TICKS_PER_FRAME;
    if (frame % HASH_REPORT_FRAMES == 0)
        client_frame_hash(frame, sim_state_hash());
}

const char* net_end_text(uint8_t reason)
{
    switch (reason) {
    case NET_END_HOST_QUIT: return "the host ended the game";
    case NET_END_LEAVE_TAKEN: return "you left the game";
    case NET_END_OUT_OF_STEP: return "your game fell out of step";
    case NET_END_SILENT: return "the host heard nothing from you";
    case NET_END_NO_SLOT: return "the game is full";
    case NET_END_VERSION: return "the host runs another version";
    case NET_END_WORLD_TOO_LARGE: return "the world is too large to join";
    case NET_END_NO_ANSWER: return "no answer from server";
    case NET_END_BAD_WORLD: return "bad world from server";
    case NET_END_BAD_FRAME: return "bad frame from server";
    case NET_END_TOO_FAR_BEHIND: return "too far behind server";
    default: return "dropped by the server";
    }
}

const char* net_loss_reason()
{
    const uint8_t why = net_loss_end();
    return why == NET_END_NONE ? "" : net_end_text(why);
}

uint8_t client_goodbye_reason()
{
    if (net_loss_count.load(std::memory_order_acquire) == 0)
        return NET_END_LEAVE_TAKEN;
    // The host ended it (it said so, or dropped the player): it knows.
    if (client_end_reason.load(std::memory_order_acquire) != NET_END_NONE)
        return NET_END_NONE;
    const uint8_t why = net_loss_end();
    return why == NET_END_DROPPED ? uint8_t(NET_END_NONE) : why;
}

const char* client_world_failure() { return world_failure; }

bool client_world_started() { return client_world_began; }

void snapshot_send_start(const uint8_t* data, uint32_t size)
{
    if (!data || size > sizeof send_image || send_active.load(std::memory_order_acquire)) {
        bad_message();
    } else {
        std::memcpy(send_image, data, size);
        send_remaining = size;
        send_sent = 0;
        send_started_ms = plat_ticks_ms();
        send_active.store(true, std::memory_order_release);
    }
    if (data && data == snapshot_buffer)
        world_snapshot_free();
}

bool snapshot_send_active() { return send_active.load(std::memory_order_acquire); }

void client_state_reset()
{
    std::memset(joined_names, 0, sizeof joined_names);
    client_join_state.store(JOIN_WAITING, std::memory_order_release);
    session_ready.store(false, std::memory_order_release);
    join_refused.store(false, std::memory_order_release);
    client_world_start_pending.store(WORLD_START_NONE, std::memory_order_release);
    welcome_limits_pending.store(false, std::memory_order_relaxed);
    std::memset(frame_slot_present, 0, sizeof frame_slot_present);
    net_own_slot = 0;
    send_active.store(false, std::memory_order_release);
    send_remaining = send_sent = 0;
    assembly_fill = assembly_packed = 0;
    assembly_overflow = false;
    world_failure[0] = 0;
    client_world_began = false;
    decode_prev = 0;
    keepalive_countdown.store(KEEPALIVE_TICKS, std::memory_order_relaxed);
    send_tick_busy.store(false, std::memory_order_release);
    client_frames_refused.store(0, std::memory_order_relaxed);
    client_snapshots_refused.store(0, std::memory_order_relaxed);
    client_records_limited.store(0, std::memory_order_relaxed);
    client_foreign_chunks.store(0, std::memory_order_relaxed);
    snapshot_donor.store(-1, std::memory_order_relaxed);
    accepted_slot.store(-1, std::memory_order_relaxed);
    client_resync_state.store(RESYNC_IDLE, std::memory_order_release);
    client_resyncs.store(0, std::memory_order_release);
    client_end_reason.store(NET_END_NONE, std::memory_order_release);
    join_refused_reason.store(NET_END_NONE, std::memory_order_release);
    join_refused_version.store(0, std::memory_order_release);
    join_wait_notices.store(0, std::memory_order_release);
    world_generation.store(0, std::memory_order_release);
    resync_wanting = false;
    resync_wanted_since = 0;
    resync_self = false;
    stream_broken.store(NET_END_NONE, std::memory_order_release);
    session_proof.store(0, std::memory_order_release);
    observer.store(false, std::memory_order_release);
    observer_placed.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> g(hash_lock);
    hash_count = 0;
    hash_new = false;
    sections_new = false;
}

uint64_t client_session_proof() { return session_proof.load(std::memory_order_acquire); }

void client_observer_begin()
{
    client_state_reset();
    observer.store(true, std::memory_order_release);
    net_own_slot = -1;
    client_join_state.store(JOIN_JOINED, std::memory_order_release);
    session_ready.store(true, std::memory_order_release);
}
