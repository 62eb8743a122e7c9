// Fuzz target: the host's receive path and its tick. Client messages go through the reliable
// layer's entry (server_receive: per-slot receive windows, resend requests) or straight to
// server_handle_message, from any of 16 known players, an unknown one or id 0, interleaved with
// session events and server ticks. No socket, no thread: the transmit seam is a fake that checks
// what the host sends, and the receive thread's 1 ms naps on a busy mailbox return at once.
//
// Input: operations as [ctl][...]. ctl bits 0-4 pick the player (0-15 and 18-31: ids 101-116,
// 16: an id without a slot until it appears, 17: id 0); bits 5-7 the operation (bit 0 of ctl
// also sends the session events through server_receive):
//   0 [len][seq byte][kind][payload] through server_receive
//   1 [len][seq byte][kind][payload] to server_handle_message
//   2 [len][...] through server_receive, 256 + len bytes (longer than any client message)
//   3 session event: the player appeared        4 session event: the player went away
//   5 one server tick                           6 [n] n % 128 server ticks
//   7 [b] another code: 0x700 | b (session event range), or b > 127: 0x10000 | b
// Checks besides the sanitizers: a message with a wrong length or field out of range is counted;
// the slot table, the join words and every mailbox stay within their bounds; every message the
// host sends has a valid header and length, and every frame it builds from client records walks
// whole over the in-game slots, as a client's decoder reads it.
#include "core/core.h"
#include "fuzz/fuzz_reader.h"
#include "net/transport/transport.h"
#include "sim/sim_step.h"
#include "platform/net_timeouts.h"

#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t FIRST_ID = 101;
constexpr uint32_t UNKNOWN_ID = 0x7777;

// The harness thread's naps are skipped and counted; any other thread (the fuzzer's own) sleeps.
thread_local bool t_fake_naps = false;
uint32_t g_naps = 0;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "transport_host_fuzz: %s\n", what);
    std::abort();
}

uint32_t player_of(uint8_t ctl)
{
    const uint8_t who = ctl & 31;
    if (who < NET_SLOTS)
        return FIRST_ID + who;
    if (who == NET_SLOTS)
        return UNKNOWN_ID;
    return who == NET_SLOTS + 1 ? 0 : FIRST_ID + (who - NET_SLOTS - 2);
}

// A frame as the clients read it: one entry per in-game slot, no record cut, nothing left over.
void check_frame(const uint8_t* body, uint32_t length)
{
    const uint16_t mask = player_mask_build();
    frame_reader rd(body, length);
    frame_slot_entry e;
    net_record_view r;
    for (int s = 0; s < NET_SLOTS; ++s) {
        if (!(mask & 1u << s))
            continue;
        if (!rd.next_slot(e))
            fail("frame without an entry for an in-game slot");
        while (rd.next_record(r)) {
            if (r.type > REC_EVENT_LAST || (r.type > REC_ROLE_REQUEST && r.type < REC_EVENT_FIRST))
                fail("frame carries a record type no client reads");
        }
        if (rd.bad())
            fail("frame with a cut record");
    }
    if (!rd.at_end())
        fail("frame with bytes past the last in-game slot");
}

void server_tx(uint32_t player, const uint8_t* m, uint32_t n)
{
    const uint8_t seq = m[0];
    // A sequenced message carries its round after the header.
    const uint32_t round = seq == SEQ_UNSEQUENCED ? 0 : SEQ_ROUND_BYTES;
    if (n < NET_HEADER_BYTES + round || n > SERVER_MESSAGE_MAX + round)
        fail("host message length");
    if (seq != SEQ_UNSEQUENCED && (seq & ~SEQ_RESEND_BIT) >= SEQ_COUNT)
        fail("host sequence byte");
    if (seq == SEQ_UNSEQUENCED && player == 0)
        fail("unsequenced message to every player");
    const uint8_t kind = m[1];
    if (kind == SMSG_RESEND_REQ) {
        if (n > NET_HEADER_BYTES + RESEND_REQUEST_MAX)
            fail("host resend request too long");
        for (uint32_t i = NET_HEADER_BYTES; i < n; ++i)
            if (m[i] >= SEQ_COUNT)
                fail("host asks for a number past 119");
    }
    // Fresh frames are built now, from the current slot table; a resend is an old frame.
    if (kind == SMSG_FRAME && !(seq & SEQ_RESEND_BIT))
        check_frame(m + NET_HEADER_BYTES + round, n - NET_HEADER_BYTES - round);
}

bool records_ok(const uint8_t* p, uint32_t n)
{
    if (n > RECORDS_PAYLOAD_MAX)
        return false;
    const uint8_t* end = p + n;
    while (p < end) {
        if (*p != REC_SNAPSHOT_CHUNK && *p != REC_CHAT && net_record_fixed_bytes(*p) < 0)
            return false;
        const uint32_t k = net_record_bytes(p, end);
        if (k == 0)
            return false;
        p += k;
    }
    return true;
}

// -1: the handler may or may not count; else how many it must count. Only for a player with a
// slot, except JOIN, which is checked for any sender.
int expected_bad(uint8_t kind, bool has_slot, const uint8_t* p, uint32_t n)
{
    // A JOIN of another version is refused, not counted.
    if (kind == CMSG_JOIN && n >= cmsg_join_msg::version::end && p[cmsg_join_msg::version::offset] != MD_PROTOCOL_VERSION)
        return 0;
    if (kind == CMSG_JOIN)
        return n < CMSG_JOIN_MIN_BYTES || p[0] >= NET_SLOTS || (p[1] != 1 && p[1] != 2) ||
               (p[2] != LEVEL_NONE && p[2] >= LEVEL_COUNT);
    if (kind == CMSG_LEAVE)
        return n != cmsg_leave_msg::bytes;
    if (!has_slot)
        return 0;
    switch (kind) {
    case CMSG_INPUT: return n != CMSG_INPUT_BYTES;
    case CMSG_READY: return n != 0;
    case CMSG_RECORDS:
    case CMSG_SNAPSHOT_END: return records_ok(p, n) ? -1 : 1;  // a busy mailbox also counts
    case CMSG_RESEND_REQ: return n > RESEND_REQUEST_MAX ? 1 : -1;
    case CMSG_HASH:
        return n < cmsg_hash_msg::bytes + CMSG_HASH_ENTRY_BYTES || (n - cmsg_hash_msg::bytes) % CMSG_HASH_ENTRY_BYTES != 0 ||
               (n - cmsg_hash_msg::bytes) / CMSG_HASH_ENTRY_BYTES > CMSG_HASH_ENTRIES_MAX;
    case CMSG_SECTIONS: return n != cmsg_sections_msg::bytes;
    case CMSG_RESYNC_REQ: return n != cmsg_resync_req_msg::bytes ? -1 : 0;  // counted only from a player in the game
    default: return 0;
    }
}

void check_state()
{
    uint32_t ids[NET_SLOTS];
    for (int s = 0; s < NET_SLOTS; ++s) {
        const server_player_slot& p = server_player_slots[s];
        ids[s] = p.id.load();
        for (int t = 0; t < s; ++t)
            if (ids[s] != 0 && ids[t] == ids[s])
                fail("two slots with one player");
        if (p.name[sizeof p.name - 1] != 0)
            fail("slot name without terminator");
        if (p.colour >= NET_SLOTS || p.ship_code > 2)
            fail("slot colour or ship code out of range");
        if (p.mailbox_len.load() > sizeof p.mailbox)
            fail("mailbox past the records limit");
    }
    const int32_t donor = snapshot_donor_slot.load();
    if (donor < -1 || donor >= NET_SLOTS)
        fail("snapshot donor out of range");
    for (int s = 0; s < NET_SLOTS; ++s) {
        const int32_t state = slot_join_state[s].load();
        if (!(state >= SERVER_JOIN_IDLE && state <= SERVER_JOIN_ANNOUNCE) && state != SERVER_JOIN_ACCEPTED)
            fail("join state");
    }
    if (frame_position.load() >= 128)
        fail("frame position");
    const int32_t level = server_level_id.load();
    if (level < 0 || level >= LEVEL_COUNT)
        fail("level id out of range");
}

void reset_all()
{
    net_reliable_reset();
    server_state_reset();
    net_transport_io = {};
    net_transport_handlers = {};
    for (int s = 0; s < NET_SLOTS; ++s)
        frame_slot_present[s] = 0;
    record_ring_clear();
    chat_reset();
    time_limit_ticks = 0;
    kill_limit = 0;
    net_transport_io.server_transmit = server_tx;
    server_handlers_install();
}

void deliver(uint32_t player, const fuzz::Bytes& msg, bool via_window)
{
    const uint8_t seq = msg.size() > 0 ? msg[0] : 0;
    const uint8_t kind = msg.size() > 1 ? msg[1] : 0;
    const uint32_t n = msg.size() > NET_HEADER_BYTES ? uint32_t(msg.size()) - NET_HEADER_BYTES : 0;
    // The payload in a buffer of its exact size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[n]);
    if (n)
        std::memcpy(payload.get(), msg.data() + NET_HEADER_BYTES, n);
    const uint32_t code = net_code(kind, seq);
    const bool has_slot = player != 0 && player_slot_find(player) >= 0;
    const uint32_t bad_before = server_bad_messages.load();
    const uint32_t net_bad_before = net_bad_messages.load();
    g_naps = 0;
    if (via_window)
        server_receive(player, code, payload.get(), n);
    else
        server_handle_message(player, code, payload.get(), n);
    if (g_naps > net_timeouts.mailbox_wait_ms * SEQ_COUNT)
        fail("a busy mailbox was waited for without bound");
    const uint32_t bad = server_bad_messages.load() - bad_before;
    const uint32_t net_bad = net_bad_messages.load() - net_bad_before;
    if (net_code_is_session_event(code))
        return;
    // Whether the handler saw the message at once: directly, or unsequenced from a known player
    // (one longer than a window slot is refused before it, as a sequenced one is).
    if (!via_window || (seq == SEQ_UNSEQUENCED && has_slot && n <= SERVER_WINDOW_PAYLOAD)) {
        const int want = expected_bad(kind, has_slot, payload.get(), n);
        if (want == 1 && bad == 0)
            fail("a bad message was not counted");
        if (want == 0 && bad != 0)
            fail("a good message was counted");
    } else if (has_slot) {
        const uint8_t number = uint8_t(seq & ~SEQ_RESEND_BIT);
        const bool numbered_bad = seq != SEQ_UNSEQUENCED && number >= SEQ_COUNT;
        // A sequenced message carries its round before the payload a window slot holds.
        const uint32_t limit = SERVER_WINDOW_PAYLOAD + (seq == SEQ_UNSEQUENCED ? 0 : SEQ_ROUND_BYTES);
        if ((numbered_bad || n > limit) && net_bad == 0)
            fail("a bad sequence number or length was not counted");
    }
}

void event(uint32_t player, uint32_t code, bool via_window)
{
    if (via_window)
        server_receive(player, code, nullptr, 0);
    else
        server_handle_message(player, code, nullptr, 0);
}

} // namespace

// The 1 ms naps of the receive thread on a busy mailbox (std::this_thread::sleep_for). Here the
// frame builder that would empty the mailbox runs only between operations, so the wait would
// always run out after a real second; the harness thread skips the naps and counts them instead.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem)
{
    if (t_fake_naps) {
        ++g_naps;
        return 0;
    }
    return int(syscall(SYS_nanosleep, req, rem));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    t_fake_naps = true;
    reset_all();
    fuzz::Reader in{data, size};
    while (!in.empty()) {
        const uint8_t ctl = in.u8();
        const uint32_t player = player_of(ctl);
        switch (ctl >> 5) {
        case 0: deliver(player, in.take(in.u8()), true); break;
        case 1: deliver(player, in.take(in.u8()), false); break;
        case 2: deliver(player, in.take(256 + in.u8()), true); break;
        case 3: event(player, NET_EVENT_JOINED, ctl & 1); break;
        case 4: event(player, NET_EVENT_LEFT, ctl & 1); break;
        case 5: server_tick(); break;
        case 6:
            for (int i = in.u8() % 128; i > 0; --i)
                server_tick();
            break;
        case 7: {
            const uint8_t b = in.u8();
            const uint32_t code = b > 127 ? 0x10000u | b : 0x700u | b;
            const uint32_t bad_before = server_bad_messages.load() + net_bad_messages.load();
            server_receive(player, code, nullptr, 0);
            server_handle_message(player, code, nullptr, 0);
            if (code > 0xffff && server_bad_messages.load() + net_bad_messages.load() == bad_before)
                fail("a code past 0xffff was not counted");
            break;
        }
        }
        check_state();
    }
    t_fake_naps = false;
    return 0;
}
