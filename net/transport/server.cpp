#include "net/transport/server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/core.h"
#include "net/transport/desync_report.h"
#include "net/transport/reliable.h"
#include "platform/net_timeouts.h"
#include "sim/sim_step.h"
#include "system/bytes.h"

std::atomic<int32_t> slot_join_state[NET_SLOTS];
std::atomic<uint8_t> snapshot_end_flag{0};
std::atomic<int32_t> snapshot_donor_slot{-1};
void (*server_player_note)(uint32_t, int32_t, uint8_t, uint32_t) = nullptr;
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
std::atomic<uint32_t> server_desyncs{0};
std::atomic<uint32_t> server_resyncs_done{0};
std::atomic<uint32_t> server_reference_player{0};
std::atomic<uint32_t> server_reports_out_of_bounds{0};
std::atomic<uint32_t> server_unproven_messages{0};
std::atomic<void (*)(uint8_t, const uint8_t*, uint32_t)> server_broadcast_tap{nullptr};
void (*server_desync_report)(const desync_report&) = nullptr;

namespace {

// ---------------------------------------------------------------------------------------------
// State shared by the receive thread and the tick (atomics), and the tick's own.

// Replies the tick sends to players that may hold no slot (refusals, goodbyes): id, reason, the
// host's version for a refusal, and how many more times it goes.
struct reply_entry {
    std::atomic<uint32_t> player{0};
    std::atomic<uint8_t> kind{0};
    std::atomic<uint8_t> reason{0};
    std::atomic<uint32_t> repeats{0};
};
constexpr int REPLIES_MAX = 32;
reply_entry replies[REPLIES_MAX];

std::atomic<bool> accept_pending[NET_SLOTS];
// A JOIN took the session's level: later JOINs no longer name it while a joiner or player holds it.
std::atomic<bool> level_taken{false};

// Snapshot chunks the donor has sent during the snapshot under way (receive thread).
std::atomic<uint32_t> snapshot_chunks{0};

// Resync states of a slot: 0 none, 1 wanted (the next placement takes it), 2 its world is being
// sent again.
// RESYNC_ASKED: the player asked (receive thread); the tick counts it against the limit.
enum : uint8_t { RESYNC_NONE = 0, RESYNC_WANTED = 1, RESYNC_UNDER_WAY = 2, RESYNC_ASKED = 3 };
std::atomic<uint8_t> slot_resync[NET_SLOTS];
// The world generation a slot's hash reports must carry (raised with every fresh world it is sent).
std::atomic<uint8_t> hash_generation[NET_SLOTS];
// Why a slot's player said goodbye (its CMSG_LEAVE's reason, NET_END_NONE when it gave none):
// written by the receive thread before it sets DROP_LEAVE, read by the tick that frees the slot.
std::atomic<uint8_t> leave_reason[NET_SLOTS];

// The record budgets (receive thread), in tenths of a byte, and the tick they were last topped up.
struct record_budget {
    uint32_t tenths = RECORD_BURST_BYTES * 10;
    uint32_t tick = 0;
};
record_budget budgets[NET_SLOTS];
record_budget shared_budget{RECORD_SHARED_BURST_BYTES * 10, 0};
// Records of the slot dropped over its budget and not yet told (receive thread adds, tick takes).
std::atomic<uint32_t> slot_records_limited[NET_SLOTS];
// The tick before which the slot is not told again (tick thread).
uint32_t slot_limit_told[NET_SLOTS];

// Tick thread only.
struct slot_watch {
    int32_t state = SERVER_JOIN_IDLE;  // the join state last seen
    uint32_t since = 0;                // the tick it was first seen
    uint32_t join_order = 0;           // announcement order: lower is longer in the game
    uint32_t resync_ticks[RESYNC_LIMIT] = {};  // ticks the last fresh worlds were asked for
    uint32_t resync_began = 0;
    uint32_t restart_full = 0;         // the full number of its last SMSG_RESYNC
    uint32_t restart_repeats = 0;
    uint32_t waited_told = 0;          // the tick it was last told to wait
};
slot_watch watches[NET_SLOTS];
uint32_t join_order_next = 1;
// The snapshot under way: its placement's position and tick, the donor's chunks last seen.
struct snapshot_watch_record {
    uint8_t position = 0;
    uint32_t placed = 0;
    uint32_t chunks = 0;
    uint32_t chunk_since = 0;
};
snapshot_watch_record snap;

// The players' hash reports: the last few of each slot (receive thread writes, tick reads).
constexpr uint32_t HASH_KEPT = 16;
struct hash_report {
    uint32_t frame = 0;
    uint64_t hash = 0;
    bool used = false;
};
std::mutex hash_lock;
hash_report hash_reports[NET_SLOTS][HASH_KEPT];
uint32_t hash_checked_upto = 0;  // tick only: frames up to this one were compared
bool hash_checked_any = false;

// Each slot's session proof (SMSG_ACCEPT hands it out; the receive thread checks it).
std::atomic<uint64_t> slot_proof[NET_SLOTS];
// Messages in a row whose reports failed the bounds (receive thread).
uint32_t report_strikes[NET_SLOTS];
// The tick count at the WELCOME of the world now played: the frame the world has reached is the
// ticks since (the WELCOME's tick sends no frame; the next sends the world's first).
std::atomic<bool> world_base_known{false};
std::atomic<uint32_t> world_base_tick{0};

// The players' section hashes of their reported frames (under hash_lock).
struct sections_report {
    uint32_t frame = 0;
    uint8_t generation = 0;
    bool used = false;
    uint64_t sections[cmsg_sections_msg::SECTIONS] = {};
};
sections_report slot_sections[NET_SLOTS][HASH_KEPT];

// The host's own world (server_host_world_enable): its reports by frame (under hash_lock), and the
// snapshot it is asked for, which the tick sends in the frames' host records (under host_lock).
std::atomic<bool> host_world_on{false};
constexpr uint32_t HOST_KEPT = 512;
struct host_report {
    uint32_t frame = 0;
    uint64_t hash = 0;
    bool used = false;
    uint64_t sections[cmsg_sections_msg::SECTIONS] = {};
};
host_report host_reports[HOST_KEPT];
std::mutex host_lock;
std::vector<uint8_t> host_image;  // the packed image being sent
bool host_image_asked = false;     // a placement asked for it
uint32_t host_image_sent = 0;
bool host_image_ready = false;
// Host record bytes one frame carries at most (the players' entries keep the rest of the frame).
constexpr uint32_t HOST_RECORD_BYTES = 1500;
constexpr uint32_t HOST_IMAGE_MAX = 1u << 20;

// The rules each slot's joiner starts its world with (its JOIN's; receive thread writes before it
// publishes the accepted join state), and those of the world now played: its first player's, taken
// at the WELCOME (atomics: the host world's thread reads them).
struct join_rules {
    uint32_t time_limit = 0;
    int32_t kill_limit = 0;
    uint8_t team_play = 0;
};
join_rules slot_rules[NET_SLOTS];
std::atomic<uint32_t> world_time_limit{0};
std::atomic<int32_t> world_kill_limit{0};
std::atomic<uint8_t> world_team_play{0};

// The tick the players' requests for their world were last taken (tick thread).
uint32_t ask_taken_tick = 0;
bool ask_taken_any = false;

// A desync report waiting for the out-of-step player's sections (tick thread; sections under
// hash_lock). One at a time, at most one every DESYNC_REPORT_GAP_TICKS.
struct pending_desync {
    bool due = false;
    uint32_t since = 0;
    uint8_t generation[NET_SLOTS] = {};
    desync_report report;
};
pending_desync desync;
uint32_t desync_written_tick = 0;
bool desync_written_any = false;

void bad() { server_bad_messages.fetch_add(1, std::memory_order_relaxed); }

uint64_t fresh_proof()
{
    std::random_device rd;
    return uint64_t(rd()) << 32 | rd();
}

// Whether a message's proof is its slot's; one that is not is counted and goes no further.
bool proven(int32_t slot, uint64_t proof)
{
    if (slot >= 0 && slot < NET_SLOTS && proof == slot_proof[slot].load(std::memory_order_acquire))
        return true;
    server_unproven_messages.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The frame the world has reached; false before the first WELCOME.
bool present_frame(uint32_t* frame)
{
    if (!world_base_known.load(std::memory_order_acquire))
        return false;
    *frame = server_tick_count.load(std::memory_order_acquire) - world_base_tick.load(std::memory_order_acquire);
    return true;
}

void note(uint32_t player, int32_t slot, uint8_t what, uint32_t detail = 0)
{
    if (server_player_note != nullptr && player != 0)
        server_player_note(player, slot, what, detail);
}

bool slot_valid(int32_t s) { return s >= 0 && s < NET_SLOTS; }

// The slot of a player id; id 0 never names a player (it would find a free slot).
int32_t slot_of(uint32_t player) { return player == 0 ? -1 : player_slot_find(player); }

uint32_t slot_id(int32_t s) { return server_player_slots[s].id.load(std::memory_order_acquire); }
bool slot_in_game(int32_t s) { return server_player_slots[s].in_game.load(std::memory_order_acquire) != 0; }
int32_t join_state(int32_t s) { return slot_join_state[s].load(std::memory_order_acquire); }

// A reply to a player the tick sends `repeats` times (one entry per player and kind; when every
// entry is taken it is dropped: a refused player repeats its JOIN and is answered then).
void reply_later(uint32_t player, uint8_t kind, uint8_t reason, uint32_t repeats = 1)
{
    if (player == 0)
        return;
    for (reply_entry& e : replies)
        if (e.player.load(std::memory_order_acquire) == player && e.kind.load(std::memory_order_acquire) == kind)
            return;
    for (reply_entry& e : replies) {
        uint32_t none = 0;
        if (e.player.compare_exchange_strong(none, player, std::memory_order_acq_rel)) {
            e.kind.store(kind, std::memory_order_release);
            e.reason.store(reason, std::memory_order_release);
            e.repeats.store(repeats, std::memory_order_release);
            return;
        }
    }
}

// The payload of the message being built in server_send_buffer.
uint8_t* out_payload() { return server_send_buffer + NET_HEADER_BYTES; }

void send_unsequenced(uint32_t player, uint8_t kind, uint32_t length)
{
    server_send_buffer[1] = kind;
    server_send(player, server_send_buffer, length, SEND_UNSEQUENCED);
}

void send_to_all(uint8_t kind, uint32_t length)
{
    server_send_buffer[1] = kind;
    server_send(0, server_send_buffer, length, SEND_RELIABLE);
    if (const auto tap = server_broadcast_tap.load(std::memory_order_acquire))
        tap(kind, server_send_buffer + NET_HEADER_BYTES, length - NET_HEADER_BYTES);
}

// ---------------------------------------------------------------------------------------------
// Records.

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

void budget_top_up(record_budget& b, uint32_t now, uint32_t rate, uint32_t burst)
{
    const uint64_t grown = uint64_t(b.tenths) + uint64_t(now - b.tick) * rate;
    b.tenths = uint32_t(std::min<uint64_t>(grown, uint64_t(burst) * 10));
    b.tick = now;
}

// Copies the checked records that the slot's budget and the shared one admit into `out`
// (snapshot chunks always pass); returns the length copied. The dropped ones are counted for the
// sender's notice.
uint32_t budget_records(int32_t slot, const uint8_t* p, uint32_t length, uint8_t* out)
{
    record_budget& b = budgets[slot];
    const uint32_t now = server_tick_count.load(std::memory_order_acquire);
    budget_top_up(b, now, RECORD_RATE_BYTES, RECORD_BURST_BYTES);
    budget_top_up(shared_budget, now, RECORD_SHARED_RATE_BYTES, RECORD_SHARED_BURST_BYTES);
    const uint8_t* end = p + length;
    uint32_t n_out = 0, dropped = 0;
    while (p < end) {
        const uint32_t n = net_record_bytes(p, end);
        if (n == 0)
            break;
        // Chat lines also share one budget among all players; game events only take the
        // player's own (a shared one would drop a fight's events at a full table).
        const bool chat = *p == REC_CHAT;
        if (*p == REC_SNAPSHOT_CHUNK || (n * 10 <= b.tenths && (!chat || n * 10 <= shared_budget.tenths))) {
            if (*p != REC_SNAPSHOT_CHUNK) {
                b.tenths -= n * 10;
                if (chat)
                    shared_budget.tenths -= n * 10;
            }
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
        const uint32_t id = slot_id(i);
        if (id == 0 || slot_records_limited[i].load(std::memory_order_relaxed) == 0 ||
            int32_t(now - slot_limit_told[i]) < 0)
            continue;
        const uint32_t n = std::min<uint32_t>(slot_records_limited[i].exchange(0, std::memory_order_relaxed), 0xffff);
        smsg_records_limited_msg::dropped::put(out_payload(), uint16_t(n));
        send_unsequenced(id, SMSG_RECORDS_LIMITED, NET_HEADER_BYTES + SMSG_RECORDS_LIMITED_BYTES);
        slot_limit_told[i] = now + RECORD_NOTICE_TICKS;
    }
}

// Waits until the frame builder has emptied the slot's mailbox (or, with `append`, until the
// records fit behind those waiting), then hands the records over under the slot's mailbox lock.
// Naps 1 ms between looks instead of spinning. A mailbox that stays busy for
// net_timeouts.mailbox_wait_ms drops the player (the records cannot be lost silently in a
// lock-step game); a busy mailbox of a slot not in the game is never emptied, so its records are
// dropped at once. Both are counted.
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

// ---------------------------------------------------------------------------------------------
// Session events and joins (receive thread).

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
        slot_join_state[i].store(SERVER_JOIN_IDLE, std::memory_order_relaxed);
        accept_pending[i].store(false, std::memory_order_relaxed);
        slot_resync[i].store(RESYNC_NONE, std::memory_order_relaxed);
        hash_generation[i].store(0, std::memory_order_relaxed);
        slot_proof[i].store(fresh_proof(), std::memory_order_relaxed);
        report_strikes[i] = 0;
        {
            std::lock_guard<std::mutex> g(hash_lock);
            for (hash_report& r : hash_reports[i])
                r = hash_report{};
            for (sections_report& r : slot_sections[i])
                r = sections_report{};
        }
        // Deviation: the silence bound counts from the slot's creation, so a player that never
        // says a word cannot hold the slot for ever (a stamp of 0 would never time out).
        const uint32_t tick = server_tick_count.load(std::memory_order_acquire);
        s.last_heard.store(tick != 0 ? tick : 1, std::memory_order_relaxed);
        s.id.store(player, std::memory_order_release);
        return;
    }
    reply_later(player, SMSG_REFUSE, NET_END_NO_SLOT);
}

// 2035: the player's pending answers and queued ring entries are voided; its slot is dropped by
// the next tick.
void player_destroyed(uint32_t player)
{
    if (player == 0)
        return;
    for (reply_entry& e : replies) {
        uint32_t expected = player;
        e.player.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    server_resend_ring.forget_player(player);
    const int32_t slot = player_slot_find(player);
    if (slot < 0)
        return;
    accept_pending[slot].store(false, std::memory_order_release);
    player_drop_flags[slot].store(DROP_GONE, std::memory_order_release);
    server_player_slots[slot].id.store(0, std::memory_order_release);
}

void join_received(uint32_t player, int32_t slot, const uint8_t* payload, uint32_t length)
{
    // Colour indexes the 16 team names, the ship code is 1 or 2, the level a level table record.
    using J = cmsg_join_msg;
    // A joiner of another protocol version is refused with both versions named, whatever its
    // JOIN's length (the version byte has stood fourth since version 16).
    if (length >= J::version::end && J::version::get(payload) != MD_PROTOCOL_VERSION) {
        reply_later(player, SMSG_REFUSE, NET_END_VERSION);
        if (server_player_note)
            server_player_note(player, slot, NOTE_REFUSED_VERSION, J::version::get(payload));
        if (slot >= 0)
            player_drop_flags[slot].store(DROP_VERSION, std::memory_order_release);
        return;
    }
    if (length < J::bytes || J::colour::get(payload) >= NET_SLOTS ||
        (J::ship_code::get(payload) != 1 && J::ship_code::get(payload) != 2) ||
        (J::level::get(payload) != LEVEL_NONE && J::level::get(payload) >= LEVEL_COUNT)) {
        bad();
        return;
    }
    // Deviation: a player without a slot is refused at once, whatever else is under way.
    if (slot < 0) {
        reply_later(player, SMSG_REFUSE, NET_END_NO_SLOT);
        return;
    }
    server_player_slot& s = server_player_slots[slot];
    const int32_t state = join_state(slot);
    // A late repeat from a player that is in the game or placed already is stale; a repeat while
    // its accept may have been lost gets the accept again.
    if (s.in_game.load(std::memory_order_acquire) || (state != SERVER_JOIN_IDLE && state != SERVER_JOIN_ACCEPTED))
        return;
    if (state == SERVER_JOIN_IDLE) {
        s.colour = J::colour::get(payload);
        s.ship_code = J::ship_code::get(payload);
        // Deviation: a joiner names the level only while nobody is in the game, no other join
        // took it and the host has not fixed it; a later joiner's level would put it in another
        // world than the players'.
        const uint8_t level = J::level::get(payload);
        if (level != LEVEL_NONE && !server_level_fixed.load(std::memory_order_acquire) &&
            player_slot_first_ingame() < 0 && !level_taken.exchange(true, std::memory_order_acq_rel))
            server_level_id.store(level, std::memory_order_release);
        level_taken.store(true, std::memory_order_release);
        // Names longer than 15 characters are cut; a zero byte ends the name.
        const uint8_t* name = J::name::at(payload);
        uint32_t n = 0;
        while (n < J::name::in(length) && n < sizeof s.name - 1 && name[n] != 0) {
            s.name[n] = char(name[n]);
            ++n;
        }
        std::memset(s.name + n, 0, sizeof s.name - n);
        slot_rules[slot] = join_rules{J::time_limit::get(payload), J::kill_limit::get(payload),
                                      uint8_t(J::team_play::get(payload) != 0)};
        slot_join_state[slot].store(SERVER_JOIN_ACCEPTED, std::memory_order_release);
    }
    accept_pending[slot].store(true, std::memory_order_release);
}

// The reports of CMSG_HASH: u8 generation, the proof, then (u32 frame, u64 hash) entries. Reports
// of an earlier world of the player's (before its last fresh one) are ignored; reports outside the
// bounds of the present are dropped and counted, and a player whose messages keep failing them is
// dropped.
void hash_received(int32_t slot, const uint8_t* payload, uint32_t length)
{
    using H = cmsg_hash_msg;
    using E = H::entries::entry;
    if (length < H::entries::at(1) || (length - H::bytes) % E::bytes != 0 || length > H::entries::end) {
        bad();
        return;
    }
    if (!proven(slot, H::proof::get(payload)))
        return;
    if (!slot_in_game(slot) || H::generation::get(payload) != hash_generation[slot].load(std::memory_order_acquire))
        return;
    uint32_t present = 0;
    const bool known = present_frame(&present);
    bool out = false;
    {
        std::lock_guard<std::mutex> g(hash_lock);
        for (uint32_t k = 0; k < (length - H::bytes) / E::bytes; ++k) {
            const uint8_t* e = payload + H::entries::at(k);
            const uint32_t frame = E::frame::get(e);
            const int32_t ahead = int32_t(frame - present);
            if (!known || ahead > int32_t(HASH_FUTURE_FRAMES) || -ahead > int32_t(HASH_PAST_FRAMES)) {
                out = true;
                server_reports_out_of_bounds.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            hash_report& r = hash_reports[slot][frame % HASH_KEPT];
            r.frame = frame;
            r.hash = E::hash::get(e);
            r.used = true;
        }
    }
    report_strikes[slot] = out ? report_strikes[slot] + 1 : 0;
    if (report_strikes[slot] >= HASH_STRIKES_MAX)
        player_drop_flags[slot].store(DROP_BAD_REPORTS, std::memory_order_release);
}

// CMSG_SECTIONS: kept for the desync report of a player found out of step at that frame.
void sections_received(int32_t slot, const uint8_t* payload, uint32_t length)
{
    using S = cmsg_sections_msg;
    if (length != S::bytes) {
        bad();
        return;
    }
    if (!proven(slot, S::proof::get(payload)))
        return;
    std::lock_guard<std::mutex> g(hash_lock);
    sections_report& r = slot_sections[slot][S::frame::get(payload) % HASH_KEPT];
    r.frame = S::frame::get(payload);
    r.generation = S::generation::get(payload);
    r.used = true;
    for (uint32_t k = 0; k < S::SECTIONS; ++k)
        r.sections[k] = S::sections::get(payload, k);
}

// ---------------------------------------------------------------------------------------------
// Tick helpers.

// The players' numbers the host misses, one SMSG_RESEND_REQ per player; a gap that outlived its
// bound drops the player.
void send_resend_requests()
{
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        const uint32_t id = slot_id(i);
        if (id == 0)
            continue;
        uint32_t count = 0;
        if (!server_missing_numbers(i, resend_req_msg::numbers::at(out_payload()), RESEND_REQUEST_MAX, &count)) {
            player_drop_flags[i].store(DROP_MISSING, std::memory_order_release);
            continue;
        }
        if (count)
            send_unsequenced(id, SMSG_RESEND_REQ, NET_HEADER_BYTES + count);
    }
}

// Resends players asked for, at most RESEND_REQUEST_MAX a tick (voided entries do not count); the
// rest of the ring is dropped (the players ask again).
void serve_resends()
{
    uint32_t served = 0;
    uint8_t n;
    uint32_t p;
    while (served < RESEND_REQUEST_MAX && server_resend_ring.pop(n, p)) {
        if (p == 0)
            continue;
        server_send(p, nullptr, n, SEND_RESEND);
        ++served;
    }
    server_resend_ring.discard();
}

// Refusals and goodbyes due this tick.
void send_replies()
{
    for (reply_entry& e : replies) {
        const uint32_t id = e.player.load(std::memory_order_acquire);
        if (id == 0)
            continue;
        const uint8_t kind = e.kind.load(std::memory_order_acquire);
        const uint8_t reason = e.reason.load(std::memory_order_acquire);
        if (kind == SMSG_REFUSE) {
            smsg_refuse_msg::reason::put(out_payload(), reason);
            smsg_refuse_msg::version::put(out_payload(), SERVER_VERSION);
            send_unsequenced(id, SMSG_REFUSE, NET_HEADER_BYTES + SMSG_REFUSE_BYTES);
            if (reason == NET_END_NO_SLOT)
                note(id, -1, NOTE_REFUSED_NO_SLOT);
        } else {
            smsg_bye_msg::reason::put(out_payload(), reason);
            send_unsequenced(id, SMSG_BYE, NET_HEADER_BYTES + SMSG_BYE_BYTES);
        }
        if (e.repeats.load(std::memory_order_acquire) > 1) {
            e.repeats.fetch_sub(1, std::memory_order_acq_rel);
            continue;
        }
        uint32_t expected = id;
        e.player.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
}

void send_accepts()
{
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        if (!accept_pending[i].exchange(false, std::memory_order_acq_rel))
            continue;
        const uint32_t id = slot_id(i);
        if (id == 0)
            continue;
        smsg_accept_msg::level::put(out_payload(), uint8_t(server_level_id.load(std::memory_order_acquire)));
        smsg_accept_msg::version::put(out_payload(), SERVER_VERSION);
        smsg_accept_msg::slot::put(out_payload(), uint8_t(i));
        smsg_accept_msg::proof::put(out_payload(), slot_proof[i].load(std::memory_order_acquire));
        send_unsequenced(id, SMSG_ACCEPT, NET_HEADER_BYTES + SMSG_ACCEPT_BYTES);
    }
}

// The reference player's slot (a game hosted from the menus: the host's own player), -1 none.
int32_t reference_slot() { return slot_of(server_reference_player.load(std::memory_order_acquire)); }

// The slot whose world others take: the reference player while it can give one, else in the game
// the longest, not being given a world itself (with `waiting`: also one that waits for its world).
int32_t donor_choose(bool waiting = false)
{
    int32_t best = -1;
    const int32_t ref = reference_slot();
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        if (!slot_in_game(i) || slot_id(i) == 0 || player_drop_flags[i].load(std::memory_order_acquire) ||
            (!waiting && slot_resync[i].load(std::memory_order_acquire) != RESYNC_NONE))
            continue;
        if (i == ref)
            return i;
        if (best < 0 || watches[i].join_order < watches[best].join_order)
            best = i;
    }
    return best;
}

// A fresh world for an in-game player: at most RESYNC_LIMIT within RESYNC_WINDOW_TICKS, else it
// is dropped as out of step.
void resync_want(int32_t slot, uint32_t now)
{
    if (slot_resync[slot].load(std::memory_order_acquire) != RESYNC_NONE)
        return;
    slot_watch& w = watches[slot];
    uint32_t recent = 0;
    for (uint32_t t : w.resync_ticks)
        recent += t != 0 && now - t < RESYNC_WINDOW_TICKS;
    if (recent + 1 >= RESYNC_LIMIT) {
        player_drop_flags[slot].store(DROP_OUT_OF_STEP, std::memory_order_release);
        return;
    }
    std::copy(w.resync_ticks + 1, w.resync_ticks + RESYNC_LIMIT, w.resync_ticks);
    w.resync_ticks[RESYNC_LIMIT - 1] = now ? now : 1;
    slot_resync[slot].store(RESYNC_WANTED, std::memory_order_release);
}

// The desync report of the first player found out of step at `frame` (tick thread, under
// hash_lock): everything but the players' sections, which may still be on their way.
void desync_begin(uint32_t frame, uint32_t now, const char* judge, bool has_reference, uint64_t reference_hash,
                  const uint64_t* reference_sections, const int32_t* reporter, const uint64_t* hash, const bool* differs,
                  int reporters)
{
    if (desync.due || (desync_written_any && now - desync_written_tick < DESYNC_REPORT_GAP_TICKS))
        return;
    desync = pending_desync{};
    desync.due = true;
    desync.since = now;
    desync_report& r = desync.report;
    r.frame = frame;
    r.level = server_level_id.load(std::memory_order_acquire);
    r.judge = judge;
    r.has_reference = has_reference;
    r.reference_hash = reference_hash;
    for (uint32_t k = 0; k < cmsg_sections_msg::SECTIONS; ++k)
        r.reference_sections[k] = reference_sections ? reference_sections[k] : 0;
    for (int a = 0; a < reporters; ++a) {
        const int32_t s = reporter[a];
        desync_player_row row{};
        row.slot = s;
        row.name = std::string(server_player_slots[s].name, strnlen(server_player_slots[s].name, sizeof server_player_slots[s].name));
        row.reported = true;
        row.hash = hash[a];
        row.differs = differs[a];
        const uint64_t input = server_player_slots[s].input.load(std::memory_order_acquire);
        for (int j = 0; j < 8; ++j)
            row.input[j] = slot_input_byte(input, j);
        desync.generation[s] = hash_generation[s].load(std::memory_order_acquire);
        r.players.push_back(row);
    }
}

// Writes the pending desync report once its players' sections came or had their time (tick thread).
void desync_finish(uint32_t now)
{
    if (!desync.due)
        return;
    desync_report& r = desync.report;
    bool all = true;
    {
        std::lock_guard<std::mutex> g(hash_lock);
        for (desync_player_row& row : r.players) {
            const sections_report& sr = slot_sections[row.slot][r.frame % HASH_KEPT];
            row.has_sections = sr.used && sr.frame == r.frame && sr.generation == desync.generation[row.slot];
            if (row.has_sections)
                std::copy(sr.sections, sr.sections + cmsg_sections_msg::SECTIONS, row.sections);
            // Against a reference, the out-of-step players' sections are what the report waits for.
            all = all && (row.has_sections || (r.has_reference && !row.differs));
        }
    }
    if (!all && now - desync.since < DESYNC_REPORT_WAIT_TICKS)
        return;
    desync.due = false;
    desync_written_tick = now;
    desync_written_any = true;
    if (server_desync_report)
        server_desync_report(r);
}

// Compares the hashes the players in step reported for each frame in turn, once each frame is
// complete (every such player reported it, or a report HASH_LATE_FRAMES newer came); the players
// whose hash differs from the reference's (the host's own world or player where there is one,
// else the others' majority) get their world again.
void hash_check(uint32_t now)
{
    bool checkable[NET_SLOTS] = {};
    int players = 0;
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        checkable[i] = slot_in_game(i) && slot_id(i) != 0 && !player_drop_flags[i].load(std::memory_order_acquire) &&
                       slot_resync[i].load(std::memory_order_acquire) == RESYNC_NONE;
        players += checkable[i];
    }
    const bool host = host_world_on.load(std::memory_order_acquire);
    int32_t ref = host ? -1 : reference_slot();
    if (ref >= 0 && !checkable[ref])
        ref = -1;  // the host's own player waits for its world: the majority judges meanwhile
    std::lock_guard<std::mutex> g(hash_lock);
    if (players < (host ? 1 : 2))
        return;
    for (;;) {
        // The oldest frame not yet compared, and the newest report.
        bool any = false;
        uint32_t oldest = 0, newest = 0;
        for (int32_t i = 0; i < NET_SLOTS; ++i) {
            if (!checkable[i])
                continue;
            for (const hash_report& r : hash_reports[i]) {
                if (!r.used || (hash_checked_any && int32_t(r.frame - hash_checked_upto) <= 0))
                    continue;
                if (!any || int32_t(r.frame - oldest) < 0)
                    oldest = r.frame;
                if (!any || int32_t(r.frame - newest) > 0)
                    newest = r.frame;
                any = true;
            }
        }
        if (!any)
            return;
        // The reference's hash of the frame: the host world's, or the host's own player's.
        bool have_ref = false, ref_late = false;
        uint64_t ref_hash = 0;
        const uint64_t* ref_sections = nullptr;
        if (host) {
            const host_report& h = host_reports[oldest % HOST_KEPT];
            have_ref = h.used && h.frame == oldest;
            ref_hash = h.hash;
            ref_sections = have_ref ? h.sections : nullptr;
            // The host world steps beside the tick; a frame it never reported (it started later,
            // or this frame is not one it keeps) is passed over once it is well past it.
            uint32_t host_frame = 0;
            ref_late = !have_ref && present_frame(&host_frame) && int32_t(host_frame - oldest) > int32_t(HASH_LATE_FRAMES);
            if (!have_ref && !ref_late)
                return;
        } else if (ref >= 0) {
            const hash_report& h = hash_reports[ref][oldest % HASH_KEPT];
            have_ref = h.used && h.frame == oldest;
            ref_hash = h.hash;
            const sections_report& sr = slot_sections[ref][oldest % HASH_KEPT];
            if (have_ref && sr.used && sr.frame == oldest)
                ref_sections = sr.sections;
        }
        int32_t reporter[NET_SLOTS];
        uint64_t hash[NET_SLOTS];
        int reporters = 0;
        for (int32_t i = 0; i < NET_SLOTS; ++i) {
            const hash_report& r = hash_reports[i][oldest % HASH_KEPT];
            if (checkable[i] && r.used && r.frame == oldest) {
                reporter[reporters] = i;
                hash[reporters++] = r.hash;
            }
        }
        if ((reporters < players || (ref >= 0 && !have_ref)) && newest - oldest < HASH_LATE_FRAMES)
            return;  // wait for the others
        hash_checked_upto = oldest;
        hash_checked_any = true;
        bool differs[NET_SLOTS] = {};
        const char* judge = "the host's own world";
        if (host || ref >= 0) {
            if (!have_ref)
                continue;  // the reference missed the frame: nothing to judge it by
            if (ref >= 0)
                judge = "the host's own player";
            for (int a = 0; a < reporters; ++a)
                differs[a] = hash[a] != ref_hash;
        } else {
            if (reporters < 2)
                continue;
            judge = "the majority of the players";
            // The group agreeing with the most players, ties to the one holding the longest-playing.
            int best = 0;
            int best_count = 0;
            for (int a = 0; a < reporters; ++a) {
                int count = 0;
                for (int b = 0; b < reporters; ++b)
                    count += hash[b] == hash[a];
                if (count > best_count || (count == best_count && watches[reporter[a]].join_order <
                                                                     watches[reporter[best]].join_order)) {
                    best = a;
                    best_count = count;
                }
            }
            for (int a = 0; a < reporters; ++a)
                differs[a] = hash[a] != hash[best];
            ref_hash = hash[best];
            have_ref = false;
        }
        bool found = false;
        for (int a = 0; a < reporters; ++a)
            found = found || differs[a];
        if (found)
            desync_begin(oldest, now, judge, host || ref >= 0, ref_hash, ref_sections, reporter, hash, differs, reporters);
        for (int a = 0; a < reporters; ++a) {
            if (!differs[a])
                continue;
            const int32_t s = reporter[a];
            server_desyncs.fetch_add(1, std::memory_order_relaxed);
            note(slot_id(s), s, NOTE_OUT_OF_STEP, oldest);
            resync_want(s, now);
            checkable[s] = false;
        }
    }
}

// Per-slot time limits, kept by the tick alone: a joiner that sends no READY in time is dropped;
// a fresh world that does not come in time drops its player; the snapshot under way is watched
// for a donor that stalls (dropped; another is asked) and for a world too large to reach its
// joiners (they are refused, its resynced players dropped; the donor, which kept sending, stays).
void deadlines(uint32_t now)
{
    const uint32_t ready_ticks = net_timeout_ticks(net_timeouts.server_ready_ms);
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        slot_watch& w = watches[i];
        const int32_t state = join_state(i);
        if (state != w.state) {
            w.state = state;
            w.since = now;
        }
        if (slot_id(i) == 0)
            continue;
        if (state == SERVER_JOIN_ACCEPTED && now - w.since > ready_ticks)
            player_drop_flags[i].store(DROP_NO_READY, std::memory_order_release);
        if (slot_resync[i].load(std::memory_order_acquire) == RESYNC_UNDER_WAY && now - w.resync_began > RESYNC_BOUND_TICKS)
            player_drop_flags[i].store(DROP_OUT_OF_STEP, std::memory_order_release);
    }
    const int32_t donor = snapshot_donor_slot.load(std::memory_order_acquire);
    if (donor < 0)
        return;
    const uint32_t chunks = snapshot_chunks.load(std::memory_order_acquire);
    if (chunks != snap.chunks) {
        snap.chunks = chunks;
        snap.chunk_since = now;
    }
    if (donor == DONOR_HOST) {
        // The host's own world sent none of the image it was asked for: it is switched off (the
        // players' majority judges from here) and the placement goes again with a player's world.
        if (now - snap.chunk_since > HOST_SNAPSHOT_STALL_TICKS) {
            server_host_world_enable(false);
            snapshot_donor_slot.store(-1, std::memory_order_release);
        }
        return;
    }
    if (now - snap.chunk_since > net_timeout_ticks(net_timeouts.server_snapshot_gap_ms)) {
        // Deviation: a donor in the game that sends none of its world has a stream it cannot
        // complete (it misses the request, or is stuck behind a gap): it is given its world again
        // (from another player, or its own when nobody else holds one), and the snapshot's
        // joiners and players are placed again with the next donor. It is dropped when its
        // fresh worlds run over their limit, or when it was already waiting for one.
        const bool waiting = slot_resync[donor].load(std::memory_order_acquire) != RESYNC_NONE;
        if (!slot_in_game(donor) || waiting) {
            player_drop_flags[donor].store(DROP_SNAPSHOT_STALLED, std::memory_order_release);
        } else {
            note(slot_id(donor), donor, NOTE_DONOR_STALLED);
            snapshot_donor_slot.store(-1, std::memory_order_release);
            resync_want(donor, now);
        }
    } else if (now - snap.placed > SERVER_SNAPSHOT_TICKS) {
        // The refusal goes before the slot's PLAYER_LEFT (this tick frees it), so that the joiner
        // learns why.
        for (int32_t i = 0; i < NET_SLOTS; ++i) {
            if (join_state(i) == SERVER_JOIN_SNAPSHOT) {
                reply_later(slot_id(i), SMSG_REFUSE, NET_END_WORLD_TOO_LARGE);
                player_drop_flags[i].store(DROP_WORLD_TOO_LARGE, std::memory_order_release);
            } else if (slot_resync[i].load(std::memory_order_acquire) == RESYNC_UNDER_WAY) {
                player_drop_flags[i].store(DROP_OUT_OF_STEP, std::memory_order_release);
            }
        }
    }
}

void send_snapshot_req(uint8_t pos, int32_t donor)
{
    snapshot_end_flag.store(0, std::memory_order_release);
    snapshot_chunks.store(0, std::memory_order_release);
    snapshot_donor_slot.store(donor, std::memory_order_release);
    const uint32_t now = server_tick_count.load(std::memory_order_acquire);
    snap = snapshot_watch_record{pos, now, 0, now};
    if (donor == DONOR_HOST) {
        std::lock_guard<std::mutex> g(host_lock);
        host_image.clear();
        host_image_sent = 0;
        host_image_ready = false;
        host_image_asked = true;
    }
    smsg_snapshot_req_msg::position::put(out_payload(), pos);
    smsg_snapshot_req_msg::donor::put(out_payload(), uint8_t(donor));
    send_to_all(SMSG_SNAPSHOT_REQ, NET_HEADER_BYTES + SMSG_SNAPSHOT_REQ_BYTES);
}

void send_player_mask(uint8_t pos, int32_t slot, uint16_t mask)
{
    smsg_player_mask_msg::mask::put(out_payload(), mask);
    smsg_player_mask_msg::position::put(out_payload(), pos);
    smsg_player_mask_msg::slot::put(out_payload(), uint8_t(slot));
    send_to_all(SMSG_PLAYER_MASK, NET_HEADER_BYTES + SMSG_PLAYER_MASK_BYTES);
}

void send_resync(uint8_t pos, int32_t slot, int32_t donor, uint16_t mask, uint32_t now)
{
    slot_watch& w = watches[slot];
    w.restart_full = server_next_full();
    w.restart_repeats = RESTART_REPEATS;
    w.resync_began = now;
    hash_generation[slot].fetch_add(1, std::memory_order_acq_rel);
    slot_resync[slot].store(RESYNC_UNDER_WAY, std::memory_order_release);
    smsg_resync_msg::position::put(out_payload(), pos);
    smsg_resync_msg::slot::put(out_payload(), uint8_t(slot));
    smsg_resync_msg::donor::put(out_payload(), uint8_t(donor));
    smsg_resync_msg::mask::put(out_payload(), mask);
    send_to_all(SMSG_RESYNC, NET_HEADER_BYTES + SMSG_RESYNC_BYTES);
}

// The players to place now (ready joiners, in-game players that need their world again) take a
// snapshot of one donor at this frame position. Returns false when the tick ends here (the first
// player was welcomed: no frame this tick).
bool place(uint8_t pos, uint32_t now)
{
    if (snapshot_donor_slot.load(std::memory_order_acquire) >= 0)
        return true;  // one snapshot at a time
    // Joiners placed with a donor that left (SNAPSHOT) are placed again; so are players whose
    // world was being sent again.
    bool joiners = false, resyncs = false;
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        if (slot_id(i) == 0 || player_drop_flags[i].load(std::memory_order_acquire))
            continue;
        const int32_t state = join_state(i);
        const uint8_t r = slot_resync[i].load(std::memory_order_acquire);
        joiners = joiners || state == SERVER_JOIN_PLACE || state == SERVER_JOIN_SNAPSHOT;
        resyncs = resyncs || r == RESYNC_WANTED || r == RESYNC_UNDER_WAY;
    }
    if (!joiners && !resyncs)
        return true;
    // Deviation: a host that runs the world gives it itself to everyone placed: no player uploads
    // a world for another, and nobody waits on a donor that may leave.
    int32_t donor = host_world_on.load(std::memory_order_acquire) && player_slot_first_ingame() >= 0 ? int32_t(DONOR_HOST)
                                                                                                 : donor_choose();
    // Deviation: when every player in the game waits for its world, nobody holds a newer one than
    // the longest-playing of them: it keeps its own and is the donor (SMSG_RESYNC names it as its
    // own donor: its stream restarts here and its world goes on from the frame it reached), and
    // the others and the joiners take its world. A fresh world started for a joiner meanwhile put
    // the joiner in another world than the players', and a player later given the joiner's world
    // went back in time.
    if (donor < 0)
        donor = donor_choose(true);
    if (donor < 0) {
        snapshot_donor_slot.store(-1, std::memory_order_release);
        // Nobody to take a world from: fresh worlds wanted cannot be given (their players are the
        // only ones left).
        for (auto& r : slot_resync)
            r.store(RESYNC_NONE, std::memory_order_release);
        if (!joiners)
            return true;
        // The first joiner starts a fresh world (no frame this tick); the others are placed with
        // it as donor once it is in the game.
        for (int32_t i = 0; i < NET_SLOTS; ++i) {
            const int32_t state = join_state(i);
            if (slot_id(i) == 0 || (state != SERVER_JOIN_PLACE && state != SERVER_JOIN_SNAPSHOT))
                continue;
            for (int32_t k = 0; k < NET_SLOTS; ++k)
                if (k != i && join_state(k) == SERVER_JOIN_SNAPSHOT)
                    slot_join_state[k].store(SERVER_JOIN_PLACE, std::memory_order_release);
            using W = smsg_welcome_msg;
            W::position::put(out_payload(), pos);
            W::slot::put(out_payload(), uint8_t(i));
            W::time_limit::put(out_payload(), server_time_limit.load(std::memory_order_acquire));
            W::kill_limit::put(out_payload(), server_kill_limit.load(std::memory_order_acquire));
            // A fresh world: its frames count from here, and nothing of the last one is compared.
            {
                std::lock_guard<std::mutex> g(hash_lock);
                for (auto& slot : hash_reports)
                    for (hash_report& r : slot)
                        r = hash_report{};
                for (host_report& r : host_reports)
                    r = host_report{};
                hash_checked_upto = 0;
                hash_checked_any = false;
                world_base_tick.store(now, std::memory_order_release);
                world_base_known.store(true, std::memory_order_release);
            }
            world_time_limit.store(slot_rules[i].time_limit, std::memory_order_release);
            world_kill_limit.store(slot_rules[i].kill_limit, std::memory_order_release);
            world_team_play.store(slot_rules[i].team_play, std::memory_order_release);
            send_to_all(SMSG_WELCOME, NET_HEADER_BYTES + SMSG_WELCOME_BYTES);
            slot_join_state[i].store(SERVER_JOIN_ANNOUNCE, std::memory_order_release);
            return false;
        }
        return true;
    }
    // The snapshot state goes first: on a fast link the donor's SNAPSHOT_END can arrive before
    // this tick ends.
    send_snapshot_req(pos, donor);
    const uint16_t mask = player_mask_build();
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        if (slot_id(i) == 0 || player_drop_flags[i].load(std::memory_order_acquire))
            continue;
        const int32_t state = join_state(i);
        if (state == SERVER_JOIN_PLACE || state == SERVER_JOIN_SNAPSHOT) {
            send_player_mask(pos, i, mask);
            slot_join_state[i].store(SERVER_JOIN_SNAPSHOT, std::memory_order_release);
        } else if (const uint8_t r = slot_resync[i].load(std::memory_order_acquire);
                   (r == RESYNC_WANTED || r == RESYNC_UNDER_WAY) && slot_in_game(i)) {
            send_resync(pos, i, donor, mask, now);
        }
    }
    frame_force_all.store(true, std::memory_order_release);
    return true;
}

// The end of the snapshot under way: its joiners are announced next, its resynced players are in
// step again.
void snapshot_done()
{
    snapshot_donor_slot.store(-1, std::memory_order_release);
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        int32_t placed = SERVER_JOIN_SNAPSHOT;
        slot_join_state[i].compare_exchange_strong(placed, SERVER_JOIN_ANNOUNCE, std::memory_order_acq_rel);
        uint8_t under_way = RESYNC_UNDER_WAY;
        if (slot_resync[i].compare_exchange_strong(under_way, RESYNC_NONE, std::memory_order_acq_rel)) {
            server_resyncs_done.fetch_add(1, std::memory_order_relaxed);
            note(slot_id(i), i, NOTE_RESYNCED);
        }
    }
}

// SMSG_RESTART to the players whose world is being sent again, for some ticks (against loss): a
// player whose stream broke restarts it at its SMSG_RESYNC.
void send_restarts()
{
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        slot_watch& w = watches[i];
        if (w.restart_repeats == 0)
            continue;
        --w.restart_repeats;
        const uint32_t id = slot_id(i);
        if (id == 0 || slot_resync[i].load(std::memory_order_acquire) != RESYNC_UNDER_WAY) {
            w.restart_repeats = 0;
            continue;
        }
        smsg_restart_msg::full::put(out_payload(), w.restart_full);
        send_unsequenced(id, SMSG_RESTART, NET_HEADER_BYTES + SMSG_RESTART_BYTES);
    }
}

// Ready joiners waiting behind the snapshot under way are told so (their READY waits are bounded).
void tell_waiting(uint32_t now)
{
    if (snapshot_donor_slot.load(std::memory_order_acquire) < 0)
        return;
    uint8_t ahead = 0;
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        ahead = uint8_t(ahead + (join_state(i) == SERVER_JOIN_SNAPSHOT));
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        const uint32_t id = slot_id(i);
        if (id == 0 || join_state(i) != SERVER_JOIN_PLACE || now - watches[i].waited_told < JOIN_WAIT_TICKS)
            continue;
        watches[i].waited_told = now;
        smsg_join_wait_msg::ahead::put(out_payload(), ahead);
        send_unsequenced(id, SMSG_JOIN_WAIT, NET_HEADER_BYTES + SMSG_JOIN_WAIT_BYTES);
    }
}

void announce(uint8_t pos)
{
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        if (join_state(i) != SERVER_JOIN_ANNOUNCE)
            continue;
        slot_join_state[i].store(SERVER_JOIN_IDLE, std::memory_order_release);
        if (slot_id(i) == 0)
            continue;
        server_player_slot& s = server_player_slots[i];
        const uint32_t name_len = uint32_t(strnlen(s.name, sizeof s.name - 1));
        using PJ = smsg_player_joined_msg;
        PJ::position::put(out_payload(), pos);
        PJ::slot::put(out_payload(), uint8_t(i));
        PJ::colour::put(out_payload(), s.colour);
        PJ::ship_code::put(out_payload(), s.ship_code);
        std::memcpy(PJ::name::at(out_payload()), s.name, name_len);
        send_to_all(SMSG_PLAYER_JOINED, NET_HEADER_BYTES + PJ::bytes + name_len);
        s.in_game.store(1, std::memory_order_release);
        watches[i].join_order = join_order_next++;
        note(s.id.load(std::memory_order_acquire), i, NOTE_IN_GAME);
        frame_force_all.store(true, std::memory_order_release);
    }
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
    // Payload lengths are checked per kind: INPUT 8, READY empty, JOIN at least 4, records at most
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
        // Deviation: snapshot chunks are taken only from the donor asked for the snapshot under
        // way; anyone else's would go into the joiners' image. They are cut out (and counted), the
        // message's other records kept.
        uint8_t kept[RECORDS_PAYLOAD_MAX];
        const bool from_donor = snapshot_donor_slot.load(std::memory_order_acquire) == slot;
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
        if (from_donor && has_snapshot_chunk(payload, length))
            snapshot_chunks.fetch_add(1, std::memory_order_acq_rel);
        // Only the end of the snapshot that was asked for counts: a late one from an abandoned
        // placement would otherwise end the next one before it began.
        if (net_code_kind(code) == CMSG_SNAPSHOT_END && from_donor)
            snapshot_end_flag.store(1, std::memory_order_release);
        return;
    }
    case CMSG_JOIN:
        join_received(player, slot, payload, length);
        return;
    case CMSG_RESEND_REQ:
        if (slot < 0)
            return;
        if (length > RESEND_REQUEST_MAX) {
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
        slot_join_state[slot].compare_exchange_strong(expected, SERVER_JOIN_READY_SEEN, std::memory_order_acq_rel);
        return;
    }
    case CMSG_HASH:
        if (slot >= 0)
            hash_received(slot, payload, length);
        return;
    case CMSG_SECTIONS:
        if (slot >= 0)
            sections_received(slot, payload, length);
        return;
    case CMSG_RESYNC_REQ:
        if (slot < 0 || !slot_in_game(slot))
            return;
        if (length != cmsg_resync_req_msg::bytes) {
            bad();
            return;
        }
        if (!proven(slot, cmsg_resync_req_msg::proof::get(payload)))
            return;
        // The tick takes it (resync_want) unless one is under way.
        {
            uint8_t none = RESYNC_NONE;
            slot_resync[slot].compare_exchange_strong(none, RESYNC_ASKED, std::memory_order_acq_rel);
        }
        return;
    case CMSG_LEAVE:
        // The goodbye is answered (SMSG_BYE) whether or not the slot is still there: an answer
        // that was lost is asked for again.
        // Deviation: it says why (one byte, NET_END_*) and carries the session's proof: a goodbye
        // that does not is no goodbye of the player's (its address and port can be forged).
        if (length != cmsg_leave_msg::bytes) {
            bad();
            return;
        }
        if (slot >= 0) {
            if (!proven(slot, cmsg_leave_msg::proof::get(payload)))
                return;
            leave_reason[slot].store(cmsg_leave_msg::reason::get(payload), std::memory_order_relaxed);
            player_drop_flags[slot].store(DROP_LEAVE, std::memory_order_release);
        } else {
            reply_later(player, SMSG_BYE, NET_END_LEAVE_TAKEN);
        }
        return;
    default:
        return;  // keep-alives, role records (not used by this host) and unknown kinds
    }
}

namespace {

// The host world's image chunks for this frame (tick thread): up to HOST_RECORD_BYTES of them, and
// the empty chunk that ends the image after its last.
uint32_t host_records_put(uint32_t position)
{
    if (snapshot_donor_slot.load(std::memory_order_acquire) != DONOR_HOST)
        return position;
    std::lock_guard<std::mutex> g(host_lock);
    if (!host_image_ready)
        return position;
    uint32_t budget = std::min<uint32_t>(HOST_RECORD_BYTES, SERVER_MESSAGE_MAX - position);
    bool any = false;
    while (budget >= 3) {
        const uint32_t left = uint32_t(host_image.size()) - host_image_sent;
        if (left == 0) {
            server_send_buffer[position++] = REC_SNAPSHOT_CHUNK;
            server_send_buffer[position++] = 0;
            host_image_ready = false;
            host_image_asked = false;
            snapshot_end_flag.store(1, std::memory_order_release);
            any = true;
            break;
        }
        const uint32_t n = std::min<uint32_t>({left, budget - 2, 255});
        server_send_buffer[position++] = REC_SNAPSHOT_CHUNK;
        server_send_buffer[position++] = uint8_t(n);
        std::memcpy(server_send_buffer + position, host_image.data() + host_image_sent, n);
        position += n;
        host_image_sent += n;
        budget -= n + 2;
        any = true;
    }
    if (any)
        snapshot_chunks.fetch_add(1, std::memory_order_acq_rel);
    return position;
}

} // namespace

uint32_t server_build_frame(uint32_t position)
{
    if (position > SERVER_MESSAGE_MAX)
        return position;
    position = host_records_put(position);
    const size_t end = frame_body_build(server_send_buffer, SERVER_MESSAGE_MAX, position,
                                        frame_force_all.load(std::memory_order_acquire));
    frame_force_all.store(false, std::memory_order_release);
    return uint32_t(end);
}

uint8_t server_drop_end_reason(uint8_t drop)
{
    switch (drop) {
    case DROP_LEAVE: return NET_END_LEAVE_TAKEN;
    case DROP_SILENT: return NET_END_SILENT;
    case DROP_OUT_OF_STEP: return NET_END_OUT_OF_STEP;
    case DROP_WORLD_TOO_LARGE: return NET_END_WORLD_TOO_LARGE;
    default: return NET_END_DROPPED;
    }
}

void player_slot_free(int32_t slot)
{
    if (!slot_valid(slot))
        return;
    server_player_slot& s = server_player_slots[slot];
    const uint8_t why = player_drop_flags[slot].load(std::memory_order_acquire);
    const uint32_t id = s.id.load(std::memory_order_acquire);
    if (why != DROP_VERSION)  // noted with its version when refused
        note(id, slot, why, why == DROP_LEAVE ? leave_reason[slot].load(std::memory_order_relaxed) : 0);
    leave_reason[slot].store(NET_END_NONE, std::memory_order_relaxed);
    // The player learns why (a player that went, DROP_GONE, cannot hear it; a refusal said it).
    // Deviation: the first goodbye goes now, before the PLAYER_LEFT below, so that the player takes
    // the reason before it takes its own leave as a bare drop; the repeats follow with the tick's
    // replies.
    if (id != 0 && why != DROP_GONE && why != DROP_WORLD_TOO_LARGE && why != DROP_VERSION) {
        smsg_bye_msg::reason::put(out_payload(), server_drop_end_reason(why));
        send_unsequenced(id, SMSG_BYE, NET_HEADER_BYTES + SMSG_BYE_BYTES);
        if (BYE_REPEATS > 1)
            reply_later(id, SMSG_BYE, server_drop_end_reason(why), BYE_REPEATS - 1);
    }
    s.id.store(0, std::memory_order_release);
    s.in_game.store(0, std::memory_order_release);
    s.last_heard.store(0, std::memory_order_release);
    s.mailbox_len.store(0, std::memory_order_release);
    accept_pending[slot].store(false, std::memory_order_release);
    slot_join_state[slot].store(SERVER_JOIN_IDLE, std::memory_order_release);
    slot_resync[slot].store(RESYNC_NONE, std::memory_order_release);
    watches[slot] = slot_watch{};
    // The slot's receive window belongs to the receive thread: it is cleared there when the slot
    // is taken again (player_created); until then no message reaches it.
    smsg_player_left_msg::position::put(out_payload(), frame_position.load(std::memory_order_acquire));
    smsg_player_left_msg::slot::put(out_payload(), uint8_t(slot));
    send_to_all(SMSG_PLAYER_LEFT, NET_HEADER_BYTES + SMSG_PLAYER_LEFT_BYTES);
    // Deviation: a donor that leaves before its snapshot is complete is replaced: the next tick
    // places its joiners (and players being given their world) again with another player, or
    // starts a fresh world, instead of dropping its joiners.
    if (snapshot_donor_slot.load(std::memory_order_acquire) == slot)
        snapshot_donor_slot.store(-1, std::memory_order_release);
    // Nobody in the game and no join under way: the next JOIN names the level again.
    bool held = false;
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        held = held || slot_in_game(i) || join_state(i) != SERVER_JOIN_IDLE;
    if (!held)
        level_taken.store(false, std::memory_order_release);
    player_drop_flags[slot].store(0, std::memory_order_release);
}

void server_tick()
{
    // 1. One tick at a time.
    if (server_tick_depth.fetch_add(1, std::memory_order_acq_rel) + 1 != 1) {
        server_tick_depth.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    const uint32_t now = server_tick_count.load(std::memory_order_acquire);

    // 2. Join state moves. A join whose slot lost its player is abandoned.
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        if (slot_id(i) == 0 && join_state(i) != SERVER_JOIN_IDLE)
            slot_join_state[i].store(SERVER_JOIN_IDLE, std::memory_order_release);
        int32_t ready = SERVER_JOIN_READY_SEEN;
        slot_join_state[i].compare_exchange_strong(ready, SERVER_JOIN_PLACE, std::memory_order_acq_rel);
    }
    if (snapshot_end_flag.load(std::memory_order_acquire) == 2 && snapshot_donor_slot.load(std::memory_order_acquire) >= 0) {
        snapshot_end_flag.store(0, std::memory_order_release);
        snapshot_done();
    }
    uint8_t one = 1;
    snapshot_end_flag.compare_exchange_strong(one, 2, std::memory_order_acq_rel);

    // 3. The world-hash check, the players' own requests for their world, stalled joins and
    // silent players; every slot with a drop flag is freed.
    hash_check(now);
    desync_finish(now);
    if (!ask_taken_any || now - ask_taken_tick >= RESYNC_ASK_GAP_TICKS) {
        for (int32_t i = 0; i < NET_SLOTS; ++i) {
            uint8_t asked = RESYNC_ASKED;
            if (slot_resync[i].compare_exchange_strong(asked, RESYNC_NONE, std::memory_order_acq_rel)) {
                note(slot_id(i), i, NOTE_RESYNC_ASKED);
                resync_want(i, now);
                ask_taken_tick = now;
                ask_taken_any = true;
            }
        }
    }
    deadlines(now);
    const uint32_t silence_ticks = net_timeout_ticks(net_timeouts.server_silence_ms);
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        const server_player_slot& s = server_player_slots[i];
        const uint32_t heard = s.last_heard.load(std::memory_order_acquire);
        if (s.id.load(std::memory_order_acquire) != 0 && heard != 0 && now > heard && now - heard > silence_ticks)
            player_drop_flags[i].store(DROP_SILENT, std::memory_order_release);
    }
    // 5 (before the frees, so a gap that outlived its bound is freed this tick).
    send_resend_requests();
    // A refusal goes before its slot's PLAYER_LEFT, so that the joiner learns why.
    send_replies();
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        if (player_drop_flags[i].load(std::memory_order_acquire))
            player_slot_free(i);

    // 4. Refusals, goodbyes and acceptances.
    send_replies();
    send_accepts();

    // 6. Resends.
    serve_resends();
    tell_limited(now);

    const uint8_t pos = frame_position.load(std::memory_order_acquire);

    // 7. Announce the joiners whose world came.
    announce(pos);

    // 8. Place the joiners that are ready and the players that need their world again.
    if (!place(pos, now)) {
        send_restarts();
        server_tick_depth.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    send_restarts();
    tell_waiting(now);

    // 9. The frame.
    const uint32_t end = server_build_frame(NET_HEADER_BYTES);
    send_to_all(SMSG_FRAME, end);
    frame_position.store(uint8_t((pos + 1) % 128), std::memory_order_release);
    server_tick_count.fetch_add(1, std::memory_order_acq_rel);
    server_tick_depth.fetch_sub(1, std::memory_order_acq_rel);
}

void server_goodbye(uint32_t repeats, uint32_t gap_ms)
{
    for (uint32_t k = 0; k < repeats; ++k) {
        if (k > 0 && gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        for (int32_t i = 0; i < NET_SLOTS; ++i) {
            const uint32_t id = slot_id(i);
            if (id == 0)
                continue;
            smsg_bye_msg::reason::put(out_payload(), NET_END_HOST_QUIT);
            send_unsequenced(id, SMSG_BYE, NET_HEADER_BYTES + SMSG_BYE_BYTES);
        }
    }
}

const char* server_note_text(uint8_t what)
{
    switch (what) {
    case DROP_GONE: return "left";
    case DROP_LEAVE: return "left (said goodbye)";
    case DROP_SILENT: return "dropped: nothing heard for 9 s";
    case DROP_RESEND_TOO_OLD: return "dropped: asked for a message too old to send again";
    case DROP_MISSING: return "dropped: a message of its own stayed missing";
    case DROP_NO_READY: return "dropped: no READY after its join was accepted";
    case DROP_SNAPSHOT_STALLED: return "dropped: asked for the world, it sent none within 5 s";
    case DROP_DONOR_GONE: return "dropped: the player sending it the world left or stalled";
    case DROP_MAILBOX: return "dropped: its records waited too long";
    case DROP_WORLD_TOO_LARGE: return "refused: the world is too large to join (its snapshot cannot arrive in time)";
    case DROP_OUT_OF_STEP: return "dropped: its game fell out of step";
    case DROP_BAD_REPORTS: return "dropped: its world's reports kept naming frames the game is not at";
    case NOTE_REFUSED_NO_SLOT: return "refused: no free slot";
    case NOTE_REFUSED_VERSION: return "refused: another protocol version";
    case NOTE_IN_GAME: return "joined the game";
    case NOTE_OUT_OF_STEP: return "out of step: its world differs, it gets the world again";
    case NOTE_RESYNC_ASKED: return "asked for the world again (messages it cannot get)";
    case NOTE_RESYNCED: return "has its world again";
    case NOTE_DONOR_STALLED: return "sent none of the world it was asked for within 5 s: it gets its world again";
    default: return "dropped";
    }
}

const char* server_leave_text(uint8_t reason)
{
    switch (reason) {
    case NET_END_OUT_OF_STEP: return "left: its game fell out of step";
    case NET_END_NO_ANSWER: return "left: it heard nothing from the host";
    case NET_END_BAD_WORLD: return "left: the world it was sent failed its check";
    case NET_END_BAD_FRAME: return "left: a frame it was sent was malformed";
    case NET_END_TOO_FAR_BEHIND: return "left: it fell too far behind the game";
    default: return server_note_text(DROP_LEAVE);  // by choice, or no reason this host knows
    }
}

void server_handlers_install() { net_transport_handlers.server_handle_message = server_handle_message; }

void server_state_reset()
{
    for (auto& s : slot_join_state)
        s.store(SERVER_JOIN_IDLE, std::memory_order_release);
    for (auto& a : accept_pending)
        a.store(false, std::memory_order_release);
    for (auto& r : slot_resync)
        r.store(RESYNC_NONE, std::memory_order_release);
    for (auto& g : hash_generation)
        g.store(0, std::memory_order_release);
    for (auto& r : leave_reason)
        r.store(NET_END_NONE, std::memory_order_release);
    for (reply_entry& e : replies) {
        e.player.store(0, std::memory_order_release);
        e.repeats.store(0, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> g(hash_lock);
        for (auto& slot : hash_reports)
            for (hash_report& r : slot)
                r = hash_report{};
        hash_checked_upto = 0;
        hash_checked_any = false;
        for (auto& slot : slot_sections)
            for (sections_report& r : slot)
                r = sections_report{};
        for (host_report& r : host_reports)
            r = host_report{};
    }
    {
        std::lock_guard<std::mutex> g(host_lock);
        host_image.clear();
        host_image_sent = 0;
        host_image_ready = false;
        host_image_asked = false;
    }
    host_world_on.store(false, std::memory_order_release);
    server_reference_player.store(0, std::memory_order_release);
    world_base_known.store(false, std::memory_order_release);
    world_base_tick.store(0, std::memory_order_release);
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        slot_proof[i].store(0, std::memory_order_release);
        report_strikes[i] = 0;
    }
    ask_taken_tick = 0;
    ask_taken_any = false;
    for (join_rules& r : slot_rules)
        r = join_rules{};
    world_time_limit.store(0, std::memory_order_release);
    world_kill_limit.store(0, std::memory_order_release);
    world_team_play.store(0, std::memory_order_release);
    desync = pending_desync{};
    desync_written_tick = 0;
    desync_written_any = false;
    server_reports_out_of_bounds.store(0, std::memory_order_release);
    server_unproven_messages.store(0, std::memory_order_release);
    for (slot_watch& w : watches)
        w = slot_watch{};
    join_order_next = 1;
    snap = snapshot_watch_record{};
    level_taken.store(false, std::memory_order_release);
    snapshot_end_flag.store(0, std::memory_order_release);
    snapshot_donor_slot.store(-1, std::memory_order_release);
    snapshot_chunks.store(0, std::memory_order_release);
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
    server_desyncs.store(0, std::memory_order_release);
    server_resyncs_done.store(0, std::memory_order_release);
    shared_budget = record_budget{RECORD_SHARED_BURST_BYTES * 10, 0};
    for (int32_t i = 0; i < NET_SLOTS; ++i) {
        budgets[i] = record_budget{};
        slot_records_limited[i].store(0, std::memory_order_relaxed);
        slot_limit_told[i] = 0;
    }
    std::memset(server_send_buffer, 0, sizeof server_send_buffer);
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        server_player_slot_clear(i);
}

void server_host_world_enable(bool on) { host_world_on.store(on, std::memory_order_release); }

bool server_host_world_enabled() { return host_world_on.load(std::memory_order_acquire); }

void server_host_report(uint32_t frame, uint64_t hash, const uint64_t sections[8])
{
    std::lock_guard<std::mutex> g(hash_lock);
    host_report& r = host_reports[frame % HOST_KEPT];
    r.frame = frame;
    r.hash = hash;
    r.used = true;
    for (uint32_t k = 0; k < cmsg_sections_msg::SECTIONS; ++k)
        r.sections[k] = sections ? sections[k] : 0;
}

bool server_host_snapshot(const uint8_t* image, uint32_t size)
{
    std::lock_guard<std::mutex> g(host_lock);
    if (!host_image_asked || host_image_ready || image == nullptr || size == 0 || size > HOST_IMAGE_MAX)
        return false;
    host_image.assign(image, image + size);
    host_image_sent = 0;
    host_image_ready = true;
    return true;
}

bool server_present_frame(uint32_t* frame) { return frame != nullptr && present_frame(frame); }

void server_world_rules(uint32_t* time_limit, int32_t* kill_limit, bool* team)
{
    *time_limit = world_time_limit.load(std::memory_order_acquire);
    *kill_limit = world_kill_limit.load(std::memory_order_acquire);
    *team = world_team_play.load(std::memory_order_acquire) != 0;
}

uint64_t server_slot_proof(int32_t slot)
{
    return slot >= 0 && slot < NET_SLOTS ? slot_proof[slot].load(std::memory_order_acquire) : 0;
}
