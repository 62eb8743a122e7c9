#include "net/transport/server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/core.h"
#include "net/transport/reliable.h"
#include "platform/net_timeouts.h"
#include "sim/sim_step.h"
#include "system/bytes.h"

std::atomic<int32_t> server_join_state{SERVER_JOIN_IDLE};
std::atomic<int32_t> joining_slot{-1};
std::atomic<uint8_t> snapshot_end_flag{0};
std::atomic<uint32_t> refuse_pending_ids[SERVER_REFUSALS_MAX];
void (*server_player_note)(uint32_t, int32_t, uint8_t) = nullptr;
std::atomic<uint32_t> accept_pending_id{0};
std::atomic<uint8_t> frame_position{0};
std::atomic<int32_t> server_level_id{0};
std::atomic<bool> server_level_fixed{false};
std::atomic<bool> frame_force_all{false};
uint8_t server_send_buffer[SERVER_MESSAGE_MAX];
std::atomic<int32_t> server_tick_depth{0};
std::atomic<uint32_t> server_time_limit{0};
std::atomic<int32_t> server_kill_limit{0};
std::atomic<uint32_t> server_bad_messages{0};
std::atomic<uint32_t> server_foreign_chunks{0};
std::atomic<uint32_t> server_records_limited{0};

namespace {

// The slot that was asked for the world snapshot of the join under way (-1 none). Written by the
// tick before it stores state 3; the receive thread reads it after loading state 3.
std::atomic<int32_t> snapshot_donor_slot{-1};
// Snapshot chunks the donor has sent during the join under way (receive thread).
std::atomic<uint32_t> snapshot_chunks{0};

// The record budget of each slot (receive thread), in tenths of a byte (a 100 ms tick earns
// RECORD_RATE_BYTES tenths), and the tick it was last topped up.
struct record_budget {
    uint32_t tenths = RECORD_BURST_BYTES * 10;
    uint32_t tick = 0;
};
record_budget budgets[NET_SLOTS];
// Records of the slot dropped over its budget and not yet told (receive thread adds, tick takes).
std::atomic<uint32_t> slot_records_limited[NET_SLOTS];
// The tick before which the slot is not told again (tick thread).
uint32_t slot_limit_told[NET_SLOTS];

// The join's time limits, kept by the tick alone: the state and slot it last saw, the tick it
// saw them first, the chunk count it last saw and the tick that count last moved.
struct join_watch {
    int32_t state = SERVER_JOIN_IDLE;
    int32_t slot = -1;
    uint32_t since = 0;
    uint32_t chunks = 0;
    uint32_t chunk_since = 0;
};
join_watch watch;

void bad() { server_bad_messages.fetch_add(1, std::memory_order_relaxed); }

void note(uint32_t player, int32_t slot, uint8_t what)
{
    if (server_player_note != nullptr && player != 0)
        server_player_note(player, slot, what);
}

// Deviation: refusals queue (one entry per player) instead of one pending id that the next
// refusal overwrote, leaving the first player without an answer. When every entry is taken the
// refusal is dropped; the player repeats its JOIN and is refused then.
void refuse_later(uint32_t player)
{
    for (std::atomic<uint32_t>& e : refuse_pending_ids)
        if (e.load(std::memory_order_acquire) == player)
            return;
    for (std::atomic<uint32_t>& e : refuse_pending_ids) {
        uint32_t none = 0;
        if (e.compare_exchange_strong(none, player, std::memory_order_acq_rel))
            return;
    }
}

void send_unsequenced(uint32_t player, uint8_t kind, uint32_t length);

bool slot_valid(int32_t s) { return s >= 0 && s < NET_SLOTS; }

// The slot of a player id; id 0 never names a player (it would find a free slot).
int32_t slot_of(uint32_t player) { return player == 0 ? -1 : player_slot_find(player); }

// Records from a client go into every other client's frame parse, so they are checked here: known
// types only, each whole within the payload, the payload used up exactly.
bool records_valid(const uint8_t* p, uint32_t length)
{
    if (length > RECORDS_PAYLOAD_MAX)
        return false;
    const uint8_t* end = p + length;
    while (p < end) {
        const uint8_t type = *p;
        if (type != REC_SNAPSHOT_CHUNK && type != REC_CHAT && net_record_fixed_bytes(type) < 0)
            return false;
        const uint32_t n = net_record_bytes(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

// Whether checked records hold a snapshot chunk.
bool has_snapshot_chunk(const uint8_t* p, uint32_t length)
{
    const uint8_t* end = p + length;
    while (p < end) {
        if (*p == REC_SNAPSHOT_CHUNK)
            return true;
        const uint32_t n = net_record_bytes(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return false;
}

// Copies checked records without their snapshot chunks into `out`; returns the length copied.
uint32_t strip_snapshot_chunks(const uint8_t* p, uint32_t length, uint8_t* out)
{
    const uint8_t* end = p + length;
    uint32_t n_out = 0;
    while (p < end) {
        const uint32_t n = net_record_bytes(p, end);
        if (n == 0)
            break;
        if (*p != REC_SNAPSHOT_CHUNK) {
            std::memcpy(out + n_out, p, n);
            n_out += n;
        }
        p += n;
    }
    return n_out;
}

// Deviation: time limits of the join handshake, so that a joiner or donor that stalls cannot hold
// the join state (and with it every other join) for ever: a joiner that sends no READY in time is
// dropped, and so is a donor whose snapshot stalls (which drops its joiner too). A snapshot still
// under way when the joiner's ring is nearly full refuses the joiner: the world is too large to
// join; the donor stays.
void join_deadlines(uint32_t now)
{
    const int32_t state = server_join_state.load(std::memory_order_acquire);
    const int32_t js = joining_slot.load(std::memory_order_acquire);
    const uint32_t chunks = snapshot_chunks.load(std::memory_order_acquire);
    if (state != watch.state || js != watch.slot) {
        watch = join_watch{state, js, now, chunks, now};
        return;
    }
    if (chunks != watch.chunks) {
        watch.chunks = chunks;
        watch.chunk_since = now;
    }
    const uint32_t ready_ticks = net_timeout_ticks(net_timeouts.server_ready_ms);
    if (state == SERVER_JOIN_ACCEPTED && slot_valid(js) && now - watch.since > ready_ticks)
        player_drop_flags[js].store(DROP_NO_READY, std::memory_order_release);
    if (state != SERVER_JOIN_SNAPSHOT)
        return;
    const int32_t donor = snapshot_donor_slot.load(std::memory_order_acquire);
    if (now - watch.chunk_since > net_timeout_ticks(net_timeouts.server_snapshot_gap_ms)) {
        player_drop_flags[slot_valid(donor) ? donor : js].store(slot_valid(donor) ? DROP_SNAPSHOT_STALLED : DROP_DONOR_GONE,
                                                              std::memory_order_release);
    } else if (now - watch.since > SERVER_SNAPSHOT_TICKS && slot_valid(js)) {
        // The world is too large for the joiner; the donor kept sending and stays. The refusal
        // goes before the slot's PLAYER_LEFT (this tick frees it), so that the joiner learns why.
        const uint32_t id = server_player_slots[js].id.load(std::memory_order_acquire);
        if (id != 0)
            send_unsequenced(id, SMSG_REFUSE, NET_HEADER_BYTES);
        player_drop_flags[js].store(DROP_WORLD_TOO_LARGE, std::memory_order_release);
    }
}

// Copies the checked records that the slot's budget admits into `out` (snapshot chunks always
// pass); returns the length copied. The dropped ones are counted for the sender's notice.
uint32_t budget_records(int32_t slot, const uint8_t* p, uint32_t length, uint8_t* out)
{
    record_budget& b = budgets[slot];
    const uint32_t now = server_tick_count.load(std::memory_order_acquire);
    const uint64_t grown = uint64_t(b.tenths) + uint64_t(now - b.tick) * RECORD_RATE_BYTES;
    b.tenths = uint32_t(std::min<uint64_t>(grown, RECORD_BURST_BYTES * 10));
    b.tick = now;
    const uint8_t* end = p + length;
    uint32_t n_out = 0, dropped = 0;
    while (p < end) {
        const uint32_t n = net_record_bytes(p, end);
        if (n == 0)
            break;
        if (*p == REC_SNAPSHOT_CHUNK || n * 10 <= b.tenths) {
            if (*p != REC_SNAPSHOT_CHUNK)
                b.tenths -= n * 10;
            std::memcpy(out + n_out, p, n);
            n_out += n;
        } else {
            ++dropped;
        }
        p += n;
    }
    if (dropped) {
        slot_records_limited[slot].fetch_add(dropped, std::memory_order_relaxed);
        server_records_limited.fetch_add(dropped, std::memory_order_relaxed);
    }
    return n_out;
}

// Tells each player whose records were dropped over its budget how many (tick thread), at most
// once every RECORD_NOTICE_TICKS; the count waits meanwhile.
void tell_limited(uint32_t now)
{
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        const uint32_t id = server_player_slots[i].id.load(std::memory_order_acquire);
        if (id == 0 || slot_records_limited[i].load(std::memory_order_relaxed) == 0 ||
            int32_t(now - slot_limit_told[i]) < 0)
            continue;
        const uint32_t n = std::min<uint32_t>(slot_records_limited[i].exchange(0, std::memory_order_relaxed), 0xffff);
        server_send_buffer[2] = uint8_t(n);
        server_send_buffer[3] = uint8_t(n >> 8);
        send_unsequenced(id, SMSG_RECORDS_LIMITED, NET_HEADER_BYTES + SMSG_RECORDS_LIMITED_BYTES);
        slot_limit_told[i] = now + RECORD_NOTICE_TICKS;
    }
}

// Waits until the frame builder has emptied the slot's mailbox (or, with `append`, until the
// records fit behind those waiting), then hands the records over under the slot's mailbox lock.
// Naps 1 ms between looks instead of spinning. A mailbox that stays busy for net_timeouts.mailbox_wait_ms
// drops the player (the records cannot be lost silently in a lock-step game); a busy mailbox of a
// slot not in the game is never emptied, so its records are dropped at once. Both are counted.
bool mailbox_put(int32_t slot, const uint8_t* payload, uint32_t length, bool append)
{
    server_player_slot& s = server_player_slots[slot];
    if (length == 0)
        return true;
    for (uint32_t waited = 0;; ++waited) {
        {
            std::lock_guard<std::mutex> g(s.mailbox_lock);
            const uint32_t n = s.mailbox_len.load(std::memory_order_acquire);
            if (n == 0 || (append && n + length <= sizeof s.mailbox)) {
                std::memcpy(s.mailbox + n, payload, length);
                s.mailbox_len.store(uint16_t(n + length), std::memory_order_release);
                return true;
            }
        }
        if (!s.in_game.load(std::memory_order_acquire)) {
            bad();
            return false;
        }
        if (waited >= net_timeouts.mailbox_wait_ms) {
            player_drop_flags[slot].store(DROP_MAILBOX, std::memory_order_release);
            bad();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// 2034: the first free slot takes the player. A slot whose drop is still pending is not free yet:
// the tick's player_slot_free would otherwise clear the new player's id. The slot's window and the
// words the receive thread owns start clean here, on the thread that uses them.
void player_created(uint32_t player)
{
    if (player == 0) {  // id 0 marks a free slot
        bad();
        return;
    }
    if (player_slot_find(player) >= 0)
        return;  // already has a slot
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        server_player_slot& s = server_player_slots[i];
        if (s.id.load(std::memory_order_acquire) != 0 || player_drop_flags[i].load(std::memory_order_acquire))
            continue;
        server_window_clear(i);
        budgets[i] = record_budget{RECORD_BURST_BYTES * 10, server_tick_count.load(std::memory_order_acquire)};
        slot_records_limited[i].store(0, std::memory_order_relaxed);
        s.input.store(0, std::memory_order_relaxed);
        s.mailbox_len.store(0, std::memory_order_relaxed);
        // Deviation: the silence bound counts from the slot's creation, so a player that never
        // says a word cannot hold the slot for ever (a stamp of 0 would never time out).
        const uint32_t tick = server_tick_count.load(std::memory_order_acquire);
        s.last_heard.store(tick != 0 ? tick : 1, std::memory_order_relaxed);
        s.id.store(player, std::memory_order_release);
        return;
    }
    refuse_later(player);
}

// 2035: the player's pending answers and queued ring entries are voided; its slot is dropped by
// the next tick.
void player_destroyed(uint32_t player)
{
    if (player == 0)
        return;
    for (std::atomic<uint32_t>& e : refuse_pending_ids) {
        uint32_t expected = player;
        e.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    uint32_t expected = player;
    accept_pending_id.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    server_missing_ring.forget_player(player);
    server_resend_ring.forget_player(player);
    const int32_t slot = player_slot_find(player);
    if (slot < 0)
        return;
    player_drop_flags[slot].store(DROP_GONE, std::memory_order_release);
    server_player_slots[slot].id.store(0, std::memory_order_release);
}

void join_received(uint32_t player, int32_t slot, const uint8_t* payload, uint32_t length)
{
    // Colour indexes the 16 team names, the ship code is 1 or 2, the level a level table record.
    if (length < 3 || payload[0] >= NET_SLOTS || (payload[1] != 1 && payload[1] != 2) ||
        (payload[2] != LEVEL_NONE && payload[2] >= LEVEL_COUNT)) {
        bad();
        return;
    }
    // Deviation: a player without a slot is refused at once, also while another join is under
    // way (the order given would ignore its JOIN until that join ended, leaving it unanswered).
    if (slot < 0) {
        refuse_later(player);  // the join state is untouched
        return;
    }
    const int32_t state = server_join_state.load(std::memory_order_acquire);
    const int32_t js = joining_slot.load(std::memory_order_acquire);
    // Another join is under way. Deviation: the joiner's own repeats count only while its accept
    // may have been lost (state 9): once its READY came, a late JOIN would restart a join in
    // progress (the repeat the step allows in every state would throw away a placement).
    if (state != SERVER_JOIN_IDLE && !(state == SERVER_JOIN_ACCEPTED && slot == js))
        return;
    server_player_slot& s = server_player_slots[slot];
    // A late repeat from a player that is already in the game is stale.
    if (s.in_game.load(std::memory_order_acquire))
        return;
    s.colour = payload[0];
    s.ship_code = payload[1];
    // Deviation: a joiner names the level only while nobody is in the game and the host has not
    // fixed it; a later joiner's level would put it in another world than the players'.
    if (payload[2] != LEVEL_NONE && !server_level_fixed.load(std::memory_order_acquire) &&
        player_slot_first_ingame() < 0)
        server_level_id.store(payload[2], std::memory_order_release);
    // Names longer than 15 characters are cut; a zero byte ends the name.
    uint32_t n = 0;
    while (n < length - 3 && n < sizeof s.name - 1 && payload[3 + n] != 0) {
        s.name[n] = char(payload[3 + n]);
        ++n;
    }
    std::memset(s.name + n, 0, sizeof s.name - n);
    joining_slot.store(slot, std::memory_order_release);
    server_join_state.store(SERVER_JOIN_ACCEPTED, std::memory_order_release);
    accept_pending_id.store(player, std::memory_order_release);
}

void send_unsequenced(uint32_t player, uint8_t kind, uint32_t length)
{
    server_send_buffer[1] = kind;
    server_send(player, server_send_buffer, length, SEND_UNSEQUENCED);
}

void send_to_all(uint8_t kind, uint32_t length)
{
    server_send_buffer[1] = kind;
    server_send(0, server_send_buffer, length, SEND_RELIABLE);
}

// Step 5 of the tick: the numbers the host misses, one SMSG_RESEND_REQ per run of one player's
// consecutive entries, at most five runs (the fifth with its first number only); the rest of the
// ring is dropped, since the window scans request those numbers again.
void send_resend_requests()
{
    uint32_t run_player = 0;
    uint32_t len = 0;
    int runs = 0;
    uint8_t n;
    uint32_t p;
    while (server_missing_ring.pop(n, p)) {
        if (p == 0)
            continue;
        if (p != run_player) {
            if (run_player != 0)
                send_unsequenced(run_player, SMSG_RESEND_REQ, len);
            run_player = p;
            len = NET_HEADER_BYTES;
            server_send_buffer[len++] = n;
            if (++runs == SERVER_RESEND_REQ_RUNS)
                break;
            continue;
        }
        if (len < SERVER_MESSAGE_MAX)  // a ring holds at most 127 entries
            server_send_buffer[len++] = n;
    }
    if (run_player != 0)
        send_unsequenced(run_player, SMSG_RESEND_REQ, len);
    server_missing_ring.discard();
}

// Step 6: up to five resends asked for by players (voided entries do not count against the
// five); the rest of the ring is dropped.
void serve_resends()
{
    int served = 0;
    uint8_t n;
    uint32_t p;
    while (served < SERVER_RESENDS_PER_TICK && server_resend_ring.pop(n, p)) {
        if (p == 0)
            continue;
        server_send(p, nullptr, n, SEND_RESEND);
        ++served;
    }
    server_resend_ring.discard();
}

} // namespace

// ---------------------------------------------------------------------------------------------

void server_handle_message(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length)
{
    if (code > 0xffff || (length && !payload)) {
        bad();
        return;
    }
    if (code == NET_EVENT_JOINED) {
        player_created(player);
        return;
    }
    if (code == NET_EVENT_LEFT) {
        player_destroyed(player);
        return;
    }
    if (net_code_is_session_event(code))
        return;
    // Payload lengths are checked per kind: INPUT 8, READY empty, JOIN at least 3, records at most
    // 253 (and whole).
    const int32_t slot = slot_of(player);
    switch (net_code_kind(code)) {
    case CMSG_INPUT:
        if (slot < 0)
            return;
        if (length != CMSG_INPUT_BYTES) {
            bad();
            return;
        }
        server_player_slots[slot].input.store(slot_input_pack(payload), std::memory_order_release);
        return;
    case CMSG_RECORDS:
    case CMSG_SNAPSHOT_END: {
        if (slot < 0)
            return;
        if (!records_valid(payload, length)) {
            bad();
            return;
        }
        // Deviation: snapshot chunks are taken only from the donor asked for the join under way;
        // anyone else's would go into the joiner's image. They are cut out (and counted), the
        // message's other records kept.
        uint8_t kept[RECORDS_PAYLOAD_MAX];
        const bool from_donor = server_join_state.load(std::memory_order_acquire) == SERVER_JOIN_SNAPSHOT &&
                                snapshot_donor_slot.load(std::memory_order_acquire) == slot;
        if (!from_donor && has_snapshot_chunk(payload, length)) {
            server_foreign_chunks.fetch_add(1, std::memory_order_relaxed);
            length = strip_snapshot_chunks(payload, length, kept);
            payload = kept;
        }
        uint8_t admitted[RECORDS_PAYLOAD_MAX];
        length = budget_records(slot, payload, length, admitted);
        payload = admitted;
        // The donor's messages queue up in its mailbox: it may send several a frame (client.cpp).
        if (!mailbox_put(slot, payload, length, from_donor))
            return;
        if (server_join_state.load(std::memory_order_acquire) == SERVER_JOIN_SNAPSHOT &&
            snapshot_donor_slot.load(std::memory_order_acquire) == slot && has_snapshot_chunk(payload, length))
            snapshot_chunks.fetch_add(1, std::memory_order_acq_rel);
        if (net_code_kind(code) != CMSG_SNAPSHOT_END)
            return;
        // Only the end of the snapshot that was asked for counts: a late one from an abandoned join
        // would otherwise end the next join's snapshot before it began.
        if (server_join_state.load(std::memory_order_acquire) == SERVER_JOIN_SNAPSHOT &&
            snapshot_donor_slot.load(std::memory_order_acquire) == slot)
            snapshot_end_flag.store(1, std::memory_order_release);
        return;
    }
    case CMSG_JOIN:
        join_received(player, slot, payload, length);
        return;
    case CMSG_RESEND_REQ:
        if (slot < 0)
            return;
        if (length > NET_RING_SIZE - 1) {  // a client asks for at most 127 numbers
            bad();
            return;
        }
        for (uint32_t i = 0; i < length; ++i) {
            // Numbers index the send store: anything past 119 is not one.
            if (payload[i] >= SEQ_COUNT) {
                bad();
                continue;
            }
            if (!server_resend_ring.push(payload[i], player))
                break;
        }
        return;
    case CMSG_READY: {
        if (slot < 0)
            return;
        if (length != 0) {
            bad();
            return;
        }
        int32_t expected = SERVER_JOIN_ACCEPTED;
        if (slot == joining_slot.load(std::memory_order_acquire))
            server_join_state.compare_exchange_strong(expected, SERVER_JOIN_READY_SEEN, std::memory_order_acq_rel);
        return;
    }
    default:
        return;  // keep-alives, role records (not used by this host) and unknown kinds
    }
}

uint32_t server_build_frame(uint32_t position)
{
    if (position > SERVER_MESSAGE_MAX)
        return position;
    const size_t end = frame_body_build(server_send_buffer, SERVER_MESSAGE_MAX, position,
                                        frame_force_all.load(std::memory_order_acquire));
    frame_force_all.store(false, std::memory_order_release);
    return uint32_t(end);
}

void player_slot_free(int32_t slot)
{
    if (!slot_valid(slot))
        return;
    server_player_slot& s = server_player_slots[slot];
    note(s.id.load(std::memory_order_acquire), slot, player_drop_flags[slot].load(std::memory_order_acquire));
    s.id.store(0, std::memory_order_release);
    s.in_game.store(0, std::memory_order_release);
    s.last_heard.store(0, std::memory_order_release);
    s.mailbox_len.store(0, std::memory_order_release);
    // The slot's receive window belongs to the receive thread: it is cleared there when the slot
    // is taken again (player_created); until then no message reaches it.
    server_send_buffer[2] = frame_position.load(std::memory_order_acquire);
    server_send_buffer[3] = uint8_t(slot);
    send_to_all(SMSG_PLAYER_LEFT, NET_HEADER_BYTES + SMSG_PLAYER_LEFT_BYTES);
    const int32_t state = server_join_state.load(std::memory_order_acquire);
    const int32_t js = joining_slot.load(std::memory_order_acquire);
    if (slot == js) {
        joining_slot.store(-1, std::memory_order_release);
        server_join_state.store(SERVER_JOIN_IDLE, std::memory_order_release);
    } else if (state == SERVER_JOIN_SNAPSHOT && slot == snapshot_donor_slot.load(std::memory_order_acquire) && slot_valid(js)) {
        // The donor left before its snapshot was complete: the joiner cannot finish, so it is
        // dropped as well (its PLAYER_LEFT ends its session; it may join again).
        player_drop_flags[js].store(DROP_DONOR_GONE, std::memory_order_release);
    }
    player_drop_flags[slot].store(0, std::memory_order_release);
}

void server_tick()
{
    // 1. One tick at a time.
    if (server_tick_depth.fetch_add(1, std::memory_order_acq_rel) + 1 != 1) {
        server_tick_depth.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }

    // 2. Join state moves.
    {
        // A join whose slot lost its player (freed while its JOIN was being handled) is abandoned.
        const int32_t state = server_join_state.load(std::memory_order_acquire);
        const int32_t js = joining_slot.load(std::memory_order_acquire);
        if (state != SERVER_JOIN_IDLE && (!slot_valid(js) || server_player_slots[js].id.load(std::memory_order_acquire) == 0)) {
            joining_slot.store(-1, std::memory_order_release);
            server_join_state.store(SERVER_JOIN_IDLE, std::memory_order_release);
        }
        int32_t expected = SERVER_JOIN_READY_SEEN;
        server_join_state.compare_exchange_strong(expected, SERVER_JOIN_PLACE, std::memory_order_acq_rel);
        if (snapshot_end_flag.load(std::memory_order_acquire) == 2 &&
            server_join_state.load(std::memory_order_acquire) == SERVER_JOIN_SNAPSHOT) {
            snapshot_end_flag.store(0, std::memory_order_release);
            server_join_state.store(SERVER_JOIN_ANNOUNCE, std::memory_order_release);
        }
        uint8_t one = 1;
        snapshot_end_flag.compare_exchange_strong(one, 2, std::memory_order_acq_rel);
    }

    // 3. Stalled joins and silent players are dropped; every slot with a drop flag is freed.
    const uint32_t now = server_tick_count.load(std::memory_order_acquire);
    join_deadlines(now);
    const uint32_t silence_ticks = net_timeout_ticks(net_timeouts.server_silence_ms);
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        const server_player_slot& s = server_player_slots[i];
        const uint32_t heard = s.last_heard.load(std::memory_order_acquire);
        if (s.id.load(std::memory_order_acquire) != 0 && heard != 0 && now > heard && now - heard > silence_ticks)
            player_drop_flags[i].store(DROP_SILENT, std::memory_order_release);
    }
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        if (player_drop_flags[i].load(std::memory_order_acquire))
            player_slot_free(i);

    // 4. Pending refusal and acceptance. The accept is built here from server_level_id (the same
    // bytes as one prepared by the JOIN; no buffer is shared with the receive thread).
    for (std::atomic<uint32_t>& e : refuse_pending_ids)
        if (const uint32_t id = e.exchange(0, std::memory_order_acq_rel)) {
            send_unsequenced(id, SMSG_REFUSE, NET_HEADER_BYTES);
            note(id, -1, NOTE_REFUSED_NO_SLOT);
        }
    if (const uint32_t id = accept_pending_id.exchange(0, std::memory_order_acq_rel)) {
        server_send_buffer[2] = uint8_t(server_level_id.load(std::memory_order_acquire));
        server_send_buffer[3] = SERVER_VERSION;
        send_unsequenced(id, SMSG_ACCEPT, NET_HEADER_BYTES + SMSG_ACCEPT_BYTES);
    }

    // 5, 6. Resend requests and resends.
    send_resend_requests();
    serve_resends();
    tell_limited(server_tick_count.load(std::memory_order_acquire));

    const uint8_t pos = frame_position.load(std::memory_order_acquire);

    // 7. Announce the joiner.
    if (server_join_state.load(std::memory_order_acquire) == SERVER_JOIN_ANNOUNCE) {
        const int32_t js = joining_slot.load(std::memory_order_acquire);
        if (slot_valid(js)) {
            server_player_slot& s = server_player_slots[js];
            const uint32_t name_len = uint32_t(strnlen(s.name, sizeof s.name - 1));
            server_send_buffer[2] = pos;
            server_send_buffer[3] = uint8_t(js);
            server_send_buffer[4] = s.colour;
            server_send_buffer[5] = s.ship_code;
            std::memcpy(server_send_buffer + 6, s.name, name_len);
            send_to_all(SMSG_PLAYER_JOINED, 6 + name_len);
            s.in_game.store(1, std::memory_order_release);
            note(s.id.load(std::memory_order_acquire), js, NOTE_IN_GAME);
        }
        joining_slot.store(-1, std::memory_order_release);
        frame_force_all.store(true, std::memory_order_release);
    }

    // 8. Place the joiner.
    if (server_join_state.load(std::memory_order_acquire) == SERVER_JOIN_PLACE) {
        const int32_t js = joining_slot.load(std::memory_order_acquire);
        const int32_t donor = player_slot_first_ingame();
        if (donor < 0) {
            // The first player: no snapshot; no frame this tick.
            server_send_buffer[2] = pos;
            server_send_buffer[3] = uint8_t(js);
            put_le32(server_send_buffer + 4, server_time_limit.load(std::memory_order_acquire));
            put_le32(server_send_buffer + 8, uint32_t(server_kill_limit.load(std::memory_order_acquire)));
            send_to_all(SMSG_WELCOME, NET_HEADER_BYTES + SMSG_WELCOME_BYTES);
            server_join_state.store(SERVER_JOIN_ANNOUNCE, std::memory_order_release);
            server_tick_depth.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        // The snapshot state goes first: on a fast link the donor's SNAPSHOT_END can arrive before
        // this tick ends. A snapshot end left over from an abandoned join must not end this one.
        snapshot_end_flag.store(0, std::memory_order_release);
        snapshot_donor_slot.store(donor, std::memory_order_release);
        server_join_state.store(SERVER_JOIN_SNAPSHOT, std::memory_order_release);
        server_send_buffer[2] = pos;
        server_send_buffer[3] = uint8_t(donor);
        send_to_all(SMSG_SNAPSHOT_REQ, NET_HEADER_BYTES + SMSG_SNAPSHOT_REQ_BYTES);
        const uint16_t mask = player_mask_build();
        server_send_buffer[2] = uint8_t(mask);
        server_send_buffer[3] = uint8_t(mask >> 8);
        server_send_buffer[4] = pos;
        server_send_buffer[5] = uint8_t(js);
        send_to_all(SMSG_PLAYER_MASK, NET_HEADER_BYTES + SMSG_PLAYER_MASK_BYTES);
        frame_force_all.store(true, std::memory_order_release);
    }

    // 9. The frame.
    const uint32_t end = server_build_frame(NET_HEADER_BYTES);
    send_to_all(SMSG_FRAME, end);
    frame_position.store(uint8_t((pos + 1) % 128), std::memory_order_release);
    server_tick_count.fetch_add(1, std::memory_order_acq_rel);
    server_tick_depth.fetch_sub(1, std::memory_order_acq_rel);
    int32_t announced = SERVER_JOIN_ANNOUNCE;
    server_join_state.compare_exchange_strong(announced, SERVER_JOIN_IDLE, std::memory_order_acq_rel);
}

const char* server_note_text(uint8_t what)
{
    switch (what) {
    case DROP_GONE: return "left";
    case DROP_SILENT: return "dropped: nothing heard for 9 s";
    case DROP_RESEND_TOO_OLD: return "dropped: asked for a message too old to send again";
    case DROP_MISSING: return "dropped: a message of its own stayed missing";
    case DROP_NO_READY: return "dropped: no READY after its join was accepted";
    case DROP_SNAPSHOT_STALLED: return "dropped: asked for the world, it sent none within 5 s";
    case DROP_DONOR_GONE: return "dropped: the player sending it the world left or stalled";
    case DROP_MAILBOX: return "dropped: its records waited too long";
    case DROP_WORLD_TOO_LARGE: return "refused: the world is too large to join (its snapshot cannot arrive in time)";
    case NOTE_REFUSED_NO_SLOT: return "refused: no free slot";
    case NOTE_IN_GAME: return "joined the game";
    default: return "dropped";
    }
}

void server_handlers_install() { net_transport_handlers.server_handle_message = server_handle_message; }

void server_state_reset()
{
    server_join_state.store(SERVER_JOIN_IDLE, std::memory_order_release);
    joining_slot.store(-1, std::memory_order_release);
    snapshot_end_flag.store(0, std::memory_order_release);
    snapshot_donor_slot.store(-1, std::memory_order_release);
    snapshot_chunks.store(0, std::memory_order_release);
    watch = join_watch{};
    for (std::atomic<uint32_t>& e : refuse_pending_ids)
        e.store(0, std::memory_order_release);
    accept_pending_id.store(0, std::memory_order_release);
    frame_position.store(0, std::memory_order_release);
    server_tick_count.store(0, std::memory_order_release);
    server_level_id.store(0, std::memory_order_release);
    server_level_fixed.store(false, std::memory_order_release);
    server_time_limit.store(0, std::memory_order_release);
    server_kill_limit.store(0, std::memory_order_release);
    frame_force_all.store(false, std::memory_order_release);
    server_tick_depth.store(0, std::memory_order_release);
    server_bad_messages.store(0, std::memory_order_release);
    server_foreign_chunks.store(0, std::memory_order_release);
    server_records_limited.store(0, std::memory_order_release);
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        budgets[i] = record_budget{};
        slot_records_limited[i].store(0, std::memory_order_relaxed);
        slot_limit_told[i] = 0;
    }
    std::memset(server_send_buffer, 0, sizeof server_send_buffer);
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        server_player_slot_clear(i);
}
