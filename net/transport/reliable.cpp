#include "net/transport/reliable.h"

#include <cstring>

#include "platform/clock.h"
#include "system/bytes.h"
#include "system/net_stats.h"

net_transport_io_record net_transport_io;
net_transport_handlers_record net_transport_handlers;

net_number_ring client_resend_ring;
net_number_ring server_resend_ring;

client_window_record client_window;
server_window_record server_windows[NET_SLOTS];

std::atomic<uint32_t> net_loss_count{0};
std::atomic<uint8_t> net_loss_why{NET_END_NONE};

void net_loss_note(uint8_t why, bool host_said)
{
    uint8_t was = net_loss_why.load(std::memory_order_acquire);
    while ((was == NET_END_NONE || (host_said && was == NET_END_DROPPED)) &&
           !net_loss_why.compare_exchange_weak(was, why, std::memory_order_acq_rel)) {
    }
}

uint8_t net_loss_end() { return net_loss_why.load(std::memory_order_acquire); }
std::atomic<bool> first_message_pending{true};
std::atomic<bool> first_message_seen{false};
std::atomic<uint32_t> last_heard_ms{0};
std::atomic<bool> client_resync_wanted{false};
std::atomic<bool> client_window_hold{false};
std::atomic<uint32_t> server_tick_count{0};
std::atomic<uint32_t> net_bad_messages{0};
std::atomic<uint32_t> net_unknown_senders{0};

namespace {

// Client send store: each reliable message as it went on the wire (bit 7 clear), by number
// (timer thread).
uint8_t client_store[SEQ_COUNT][CLIENT_WIRE_MAX];
uint16_t client_store_length[SEQ_COUNT];
uint32_t client_next = 0;  // full number

// Host send store: each reliable message as it went on the wire, bit 7 of its sequence byte set
// (timer thread).
uint8_t server_store[SEQ_COUNT][SERVER_WIRE_MAX];
uint16_t server_store_length[SEQ_COUNT];
uint32_t server_next = 0;  // full number

void stat_add(std::atomic<uint32_t>& c, uint32_t v = 1) { c.fetch_add(v, std::memory_order_relaxed); }

void bad_message() { stat_add(net_bad_messages); }

// The request of a message that is not handed over now.
void complete(void* sender, void* request)
{
    if (sender && net_transport_handlers.request_complete)
        net_transport_handlers.request_complete(sender, request);
}

void client_hand_over(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request)
{
    if (net_transport_handlers.client_handle_message)
        net_transport_handlers.client_handle_message(sender, code, payload, length, request);
    else
        complete(sender, request);
}

void server_hand_over(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length)
{
    if (net_transport_handlers.server_handle_message)
        net_transport_handlers.server_handle_message(player, code, payload, length);
}

// Writes the header number and round of `full` into a wire message.
void put_number(uint8_t* wire, uint32_t full)
{
    wire[0] = uint8_t(full % SEQ_COUNT);
    put_le16(wire + NET_HEADER_BYTES, uint16_t(full / SEQ_COUNT));
}

// Builds the wire form of a logical message (header and payload) numbered `full` into `wire`.
uint32_t wire_form(uint8_t* wire, const uint8_t* message, uint32_t length, uint32_t full)
{
    wire[1] = message[1];
    put_number(wire, full);
    std::memcpy(wire + NET_HEADER_BYTES + SEQ_ROUND_BYTES, message + NET_HEADER_BYTES, length - NET_HEADER_BYTES);
    return length + SEQ_ROUND_BYTES;
}

// What a window did with a sequenced message.
enum class arrival { handed_over, stored, dropped, past_window };

// The window takes the message numbered `full` (payload without its round). In order: handed over
// at once, then the stored messages that follow on. Within the window: stored, and the numbers
// between the expected one and it marked missing. Behind the expected number, or a copy of a
// stored message: dropped. 120 or more ahead: past the window (the sender no longer stores the
// expected message: the gap cannot close).
// A time stamp of now that is never 0 (0 means "no gap").
uint32_t gap_stamp()
{
    const uint32_t t = plat_ticks_ms();
    return t ? t : 0xffffffffu;
}

// Hands over the stored messages that follow on from the expected number, unless held. `moved`:
// the expected number advanced just before (a gap at the head is then timed from now).
template <uint32_t P, typename Deliver>
void window_drain(recv_window<P>& w, const std::atomic<bool>* hold, Deliver deliver_stored, bool moved = false)
{
    while (!(hold && hold->load(std::memory_order_acquire))) {
        const uint32_t e = w.expected.load(std::memory_order_relaxed);
        const uint8_t i = uint8_t(e % SEQ_COUNT);
        if (w.state[i].load(std::memory_order_relaxed) != WINDOW_STORED || w.full[i] != e)
            break;
        w.state[i].store(0, std::memory_order_relaxed);
        w.expected.store(seq_full_next(e), std::memory_order_release);
        moved = true;
        deliver_stored(w.code[i], w.payload[i], w.length[i]);
    }
    // A stored message further on leaves the head missing: its gap is timed from when the head
    // got there (a window that makes progress is not stuck).
    const uint8_t head = uint8_t(w.expected.load(std::memory_order_relaxed) % SEQ_COUNT);
    if (w.state[head].load(std::memory_order_relaxed) == WINDOW_MISSING) {
        if (moved || w.gap_since.load(std::memory_order_relaxed) == 0)
            w.gap_since.store(gap_stamp(), std::memory_order_relaxed);
    } else {
        w.gap_since.store(0, std::memory_order_relaxed);
    }
}

// While `hold` is set (a client whose world is being replaced), nothing is handed over: every
// message within the window is stored until the hold ends.
template <uint32_t P, typename Now, typename Deliver>
arrival window_take(recv_window<P>& w, uint32_t full, uint32_t code, const uint8_t* payload, uint32_t length,
                    const std::atomic<bool>* hold, Now hand_over_now, Deliver deliver_stored)
{
    window_drain(w, hold, deliver_stored);
    const uint32_t expected = w.expected.load(std::memory_order_relaxed);
    const uint32_t ahead = seq_full_ahead(full, expected);
    if (ahead >= SEQ_SPACE / 2)
        return arrival::dropped;  // behind: an old copy
    // One message past the window may be a stray (a late copy from an earlier session, a damaged
    // datagram); a stream that broke sends them one after another.
    if (ahead >= SEQ_COUNT)
        return ++w.past_seen >= PAST_WINDOW_EVIDENCE ? arrival::past_window : arrival::dropped;
    const uint8_t slot = uint8_t(full % SEQ_COUNT);
    if (ahead == 0 && !(hold && hold->load(std::memory_order_acquire))) {
        // Deviation: the expected message is taken whether it came as a resend or not (its full
        // number names it), and it hands over the stored successors it unblocks.
        w.state[slot].store(0, std::memory_order_relaxed);
        w.expected.store(seq_full_next(full), std::memory_order_release);
        w.past_seen = 0;
        hand_over_now();
        window_drain(w, hold, deliver_stored, true);
        return arrival::handed_over;
    }
    if (w.state[slot].load(std::memory_order_relaxed) == WINDOW_STORED)
        return arrival::dropped;
    // Deviation: a resend within the window is stored whether or not its number was marked
    // missing: its full number names it, so it cannot be another round's message.
    w.full[slot] = full;
    w.code[slot] = code;
    w.length[slot] = uint16_t(length);
    if (length)
        std::memcpy(w.payload[slot], payload, length);
    w.state[slot].store(WINDOW_STORED, std::memory_order_release);
    for (uint32_t k = 0; k < ahead; ++k) {
        const uint32_t f = (expected + k) % SEQ_SPACE;
        const uint8_t i = uint8_t(f % SEQ_COUNT);
        if (w.state[i].load(std::memory_order_relaxed) == 0) {
            w.full[i] = f;
            w.state[i].store(WINDOW_MISSING, std::memory_order_release);
        }
    }
    if (ahead > 0 && w.gap_since.load(std::memory_order_relaxed) == 0)
        w.gap_since.store(gap_stamp(), std::memory_order_relaxed);
    return arrival::stored;
}

// The round of a sequenced message leads its payload.
bool take_round(const uint8_t*& payload, uint32_t& length, uint8_t n, uint32_t* full)
{
    if (length < SEQ_ROUND_BYTES)
        return false;
    *full = seq_full(get_le16(payload), n);
    payload += SEQ_ROUND_BYTES;
    length -= SEQ_ROUND_BYTES;
    return true;
}

// Whether the head gap of a window has been open longer than bound_ms.
template <uint32_t P>
bool gap_outlived(const recv_window<P>& w, uint32_t bound_ms)
{
    const uint32_t since = w.gap_since.load(std::memory_order_relaxed);
    return since != 0 && plat_ticks_since(plat_ticks_ms(), since) > bound_ms;
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool net_number_ring::push(uint8_t n, uint32_t player_id)
{
    const uint32_t w = write_index.load(std::memory_order_relaxed);
    const uint32_t next = (w + 1) % NET_RING_SIZE;
    if (next == read_index.load(std::memory_order_acquire))
        return false;
    number[w] = n;
    player[w].store(player_id, std::memory_order_relaxed);
    write_index.store(next, std::memory_order_release);
    return true;
}

bool net_number_ring::pop(uint8_t& n, uint32_t& player_id)
{
    const uint32_t r = read_index.load(std::memory_order_relaxed);
    if (r == write_index.load(std::memory_order_acquire))
        return false;
    n = number[r];
    player_id = player[r].load(std::memory_order_acquire);
    read_index.store((r + 1) % NET_RING_SIZE, std::memory_order_release);
    return true;
}

bool net_number_ring::pop(uint8_t& n)
{
    uint32_t unused;
    return pop(n, unused);
}

void net_number_ring::discard() { read_index.store(write_index.load(std::memory_order_acquire), std::memory_order_release); }

bool net_number_ring::empty() const
{
    return read_index.load(std::memory_order_acquire) == write_index.load(std::memory_order_acquire);
}

uint32_t net_number_ring::held() const
{
    return (write_index.load(std::memory_order_acquire) + NET_RING_SIZE - read_index.load(std::memory_order_acquire)) %
           NET_RING_SIZE;
}

void net_number_ring::forget_player(uint32_t player_id)
{
    const uint32_t w = write_index.load(std::memory_order_acquire);
    for (uint32_t i = read_index.load(std::memory_order_acquire); i != w; i = (i + 1) % NET_RING_SIZE) {
        uint32_t expected = player_id;
        player[i].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
}

void net_number_ring::clear()
{
    std::memset(number, 0, sizeof number);
    for (auto& p : player)
        p.store(0, std::memory_order_relaxed);
    write_index.store(0, std::memory_order_release);
    read_index.store(0, std::memory_order_release);
}

template <uint32_t P>
void recv_window<P>::clear()
{
    expected.store(0, std::memory_order_relaxed);
    gap_since.store(0, std::memory_order_relaxed);
    past_seen = 0;
    for (auto& s : state)
        s.store(0, std::memory_order_relaxed);
    std::memset(full, 0, sizeof full);
    std::memset(code, 0, sizeof code);
    std::memset(length, 0, sizeof length);
}

template <uint32_t P>
uint32_t recv_window<P>::missing(uint8_t* out, uint32_t max) const
{
    const uint32_t e = expected.load(std::memory_order_acquire);
    uint32_t n = 0;
    for (uint32_t k = 0; k < SEQ_COUNT && n < max; ++k) {
        const uint8_t i = uint8_t((e + k) % SEQ_COUNT);
        if (state[i].load(std::memory_order_acquire) == WINDOW_MISSING)
            out[n++] = i;
    }
    return n;
}
template struct recv_window<CLIENT_WINDOW_PAYLOAD>;
template struct recv_window<SERVER_WINDOW_PAYLOAD>;

// ---------------------------------------------------------------------------------------------
// Client.

void client_send(uint8_t* message, uint32_t value, int way)
{
    // Deviation: after a loss the goodbye still goes (nothing else), so that the host learns why
    // the player leaves.
    const bool goodbye = way == SEND_UNSEQUENCED && message && value >= NET_HEADER_BYTES && message[1] == CMSG_LEAVE;
    if (net_loss_count.load(std::memory_order_acquire) != 0 && !goodbye)
        return;
    net_direction_stats& st = net_stats.sent;
    if (way == SEND_RESEND) {
        // Numbers from the server are checked before they index the store.
        if (value >= SEQ_COUNT) {
            bad_message();
            return;
        }
        // Deviation: whatever the store holds under the number goes again, however far back: its
        // round tells the receiver which message it is (one it no longer waits for is dropped
        // there, and one past its window tells it the stream broke). Only a number never used is
        // refused.
        const uint8_t s = uint8_t(value);
        if (client_store_length[s] == 0) {
            bad_message();
            return;
        }
        uint8_t* stored = client_store[s];
        stored[0] = uint8_t(stored[0] | SEQ_RESEND_BIT);
        if (net_transport_io.client_transmit)
            net_transport_io.client_transmit(stored, client_store_length[s]);
        stored[0] = uint8_t(stored[0] & ~SEQ_RESEND_BIT);
        stat_add(st.counts[2]);
        stat_add(st.bytes, client_store_length[s]);
        return;
    }
    if (!message || value < NET_HEADER_BYTES || value > CLIENT_MESSAGE_MAX || (way != SEND_UNSEQUENCED && way != SEND_RELIABLE)) {
        bad_message();
        return;
    }
    if (way == SEND_UNSEQUENCED) {
        message[0] = SEQ_UNSEQUENCED;
        stat_add(st.counts[0]);
        if (message[1] == CMSG_RESEND_REQ)
            stat_add(st.counts[3]);
        stat_add(st.bytes, value);
        if (net_transport_io.client_transmit)
            net_transport_io.client_transmit(message, value);
        return;
    }
    const uint32_t full = client_next;
    message[0] = uint8_t(full % SEQ_COUNT);
    uint8_t* stored = client_store[full % SEQ_COUNT];
    const uint32_t wire_length = wire_form(stored, message, value, full);
    client_store_length[full % SEQ_COUNT] = uint16_t(wire_length);
    if (net_transport_io.client_transmit)
        net_transport_io.client_transmit(stored, wire_length);
    client_next = seq_full_next(full);
    stat_add(st.counts[1]);
    stat_add(st.bytes, wire_length);
}

void client_receive(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request)
{
    net_direction_stats& st = net_stats.received;
    stat_add(st.bytes, length);
    if (length && !payload) {
        bad_message();
        complete(sender, request);
        return;
    }
    if (net_code_is_session_event(code)) {
        stat_add(st.counts[0]);
        client_hand_over(sender, code, payload, length, request);
        return;
    }
    if (code > 0xffff) {
        bad_message();
        complete(sender, request);
        return;
    }
    const uint8_t seq = net_code_seq(code);
    const uint32_t limit = CLIENT_WINDOW_PAYLOAD + (seq == SEQ_UNSEQUENCED ? 0 : SEQ_ROUND_BYTES);
    // An unsequenced message is held to the window's payload limit too: no server message is
    // longer (the handlers check each kind's own length after this).
    if (length > limit) {
        bad_message();
        complete(sender, request);
        return;
    }
    last_heard_ms.store(plat_ticks_ms(), std::memory_order_release);
    if (seq == SEQ_UNSEQUENCED) {
        stat_add(st.counts[0]);
        if (net_code_kind(code) == SMSG_RESEND_REQ)
            stat_add(st.counts[3]);
        client_hand_over(sender, code, payload, length, request);
        return;
    }
    const uint8_t n = uint8_t(seq & ~SEQ_RESEND_BIT);
    const bool resend = seq & SEQ_RESEND_BIT;
    uint32_t full = 0;
    if (n >= SEQ_COUNT || !take_round(payload, length, n, &full)) {
        bad_message();
        complete(sender, request);
        return;
    }
    code = net_code(net_code_kind(code), n);
    client_window_record& w = client_window;
    if (first_message_pending.exchange(false, std::memory_order_acq_rel)) {
        w.expected.store(full, std::memory_order_release);
        first_message_seen.store(true, std::memory_order_release);
    }
    bool now_taken = false;
    const arrival a = window_take(
        w, full, code, payload, length, &client_window_hold,
        [&] {
            now_taken = true;
            client_hand_over(sender, code, payload, length, request);
        },
        [](uint32_t c, const uint8_t* p, uint32_t len) { client_hand_over(nullptr, c, p, len, nullptr); });
    if (!now_taken)
        complete(sender, request);
    // Resends are counted also when dropped; other messages when handed over or stored.
    if (resend || a == arrival::handed_over || a == arrival::stored)
        stat_add(st.counts[resend ? 2 : 1]);
    if (a == arrival::past_window)
        client_resync_wanted.store(true, std::memory_order_release);
}

uint32_t client_missing_numbers(uint8_t* out, uint32_t max)
{
    if (gap_outlived(client_window, CLIENT_GAP_MS))
        client_resync_wanted.store(true, std::memory_order_release);
    return client_window.missing(out, max);
}

void client_window_restart(uint32_t full)
{
    client_window_record& w = client_window;
    const uint32_t e = w.expected.load(std::memory_order_relaxed);
    if (full != e && seq_full_behind(full, e))
        return;  // a late copy of a restart already passed
    for (auto& s : w.state)
        s.store(0, std::memory_order_relaxed);
    w.gap_since.store(0, std::memory_order_relaxed);
    w.past_seen = 0;
    w.expected.store(full, std::memory_order_release);
    client_resync_wanted.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Host.

void server_send(uint32_t player, uint8_t* message, uint32_t value, int way)
{
    if (way == SEND_RESEND) {
        // Numbers from a client are checked before they index the store; a resend never goes to
        // every player.
        if (value >= SEQ_COUNT || player == 0) {
            bad_message();
            return;
        }
        // As the client's: the round tells the player which message it is.
        const uint8_t s = uint8_t(value);
        if (server_store_length[s] == 0) {
            bad_message();
            return;
        }
        if (net_transport_io.server_transmit)
            net_transport_io.server_transmit(player, server_store[s], server_store_length[s]);
        return;
    }
    if (!message || value < NET_HEADER_BYTES || value > SERVER_MESSAGE_MAX || (way != SEND_UNSEQUENCED && way != SEND_RELIABLE)) {
        bad_message();
        return;
    }
    if (way == SEND_UNSEQUENCED) {
        message[0] = SEQ_UNSEQUENCED;
        if (player != 0 && net_transport_io.server_transmit)
            net_transport_io.server_transmit(player, message, value);
        return;
    }
    const uint32_t full = server_next;
    message[0] = uint8_t(full % SEQ_COUNT);
    uint8_t* stored = server_store[full % SEQ_COUNT];
    const uint32_t wire_length = wire_form(stored, message, value, full);
    server_store_length[full % SEQ_COUNT] = uint16_t(wire_length);
    if (net_transport_io.server_transmit)
        net_transport_io.server_transmit(0, stored, wire_length);
    // The stored copy goes again as a resend.
    stored[0] = uint8_t(stored[0] | SEQ_RESEND_BIT);
    server_next = seq_full_next(full);
}

uint32_t server_next_full() { return server_next; }

void server_receive(uint32_t player, uint32_t code, const uint8_t* payload, uint32_t length)
{
    if (code == 0xffffffffu)
        return;
    if (length && !payload) {
        bad_message();
        return;
    }
    if (net_code_is_session_event(code)) {
        server_hand_over(player, code, payload, length);
        return;
    }
    // Player id 0 would find a free slot.
    const int32_t slot = player == 0 ? -1 : player_slot_find(player);
    if (slot < 0) {
        stat_add(net_unknown_senders);
        return;
    }
    const uint8_t seq = net_code_seq(code);
    const uint32_t limit = SERVER_WINDOW_PAYLOAD + (seq == SEQ_UNSEQUENCED ? 0 : SEQ_ROUND_BYTES);
    // Unsequenced messages too: no client message is longer than a window slot.
    if (code > 0xffff || length > limit) {
        bad_message();
        return;
    }
    // 0 means "never heard" (never timed out): a message before the first tick stamps 1.
    const uint32_t tick = server_tick_count.load(std::memory_order_acquire);
    server_player_slots[slot].last_heard.store(tick != 0 ? tick : 1, std::memory_order_release);
    if (seq == SEQ_UNSEQUENCED) {
        server_hand_over(player, code, payload, length);
        return;
    }
    const uint8_t n = uint8_t(seq & ~SEQ_RESEND_BIT);
    uint32_t full = 0;
    if (n >= SEQ_COUNT || !take_round(payload, length, n, &full)) {
        bad_message();
        return;
    }
    code = net_code(net_code_kind(code), n);
    const arrival a = window_take(
        server_windows[slot], full, code, payload, length, nullptr,
        [&] { server_hand_over(player, code, payload, length); },
        [player](uint32_t c, const uint8_t* p, uint32_t len) { server_hand_over(player, c, p, len); });
    // The player's stream has a hole its own store can no longer fill.
    if (a == arrival::past_window)
        player_drop_flags[slot].store(DROP_MISSING, std::memory_order_release);
}

void server_window_clear(int32_t slot)
{
    if (slot >= 0 && slot < NET_SLOTS)
        server_windows[slot].clear();
}

bool server_missing_numbers(int32_t slot, uint8_t* out, uint32_t max, uint32_t* count)
{
    *count = 0;
    if (slot < 0 || slot >= NET_SLOTS)
        return true;
    const server_window_record& w = server_windows[slot];
    *count = w.missing(out, max);
    return !gap_outlived(w, SERVER_GAP_MS);
}

// ---------------------------------------------------------------------------------------------

void net_reliable_reset()
{
    std::memset(client_store_length, 0, sizeof client_store_length);
    std::memset(server_store_length, 0, sizeof server_store_length);
    client_next = server_next = 0;
    client_window.clear();
    for (auto& w : server_windows)
        w.clear();
    client_resend_ring.clear();
    server_resend_ring.clear();
    net_loss_count.store(0, std::memory_order_release);
    net_loss_why.store(NET_END_NONE, std::memory_order_release);
    first_message_pending.store(true, std::memory_order_release);
    first_message_seen.store(false, std::memory_order_release);
    client_resync_wanted.store(false, std::memory_order_release);
    client_window_hold.store(false, std::memory_order_release);
    last_heard_ms.store(0, std::memory_order_release);
    server_tick_count.store(0, std::memory_order_release);
    net_bad_messages.store(0, std::memory_order_release);
    net_unknown_senders.store(0, std::memory_order_release);
    for (net_direction_stats* d : {&net_stats.sent, &net_stats.received}) {
        for (auto& c : d->counts)
            c.store(0, std::memory_order_relaxed);
        d->bytes.store(0, std::memory_order_relaxed);
    }
}
