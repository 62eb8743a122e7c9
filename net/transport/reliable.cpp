#include "net/transport/reliable.h"

#include <cstring>

#include "platform/clock.h"
#include "system/net_stats.h"

net_transport_io_record net_transport_io;
net_transport_handlers_record net_transport_handlers;

net_number_ring client_missing_ring;
net_number_ring client_resend_ring;
net_number_ring server_missing_ring;
net_number_ring server_resend_ring;

client_window_record client_window;
server_window_record server_windows[NET_SLOTS];

std::atomic<uint32_t> net_loss_count{0};
std::atomic<const char*> net_loss_why{nullptr};

void net_loss_note(const char* why)
{
    const char* none = nullptr;
    net_loss_why.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}

const char* net_loss_reason()
{
    const char* why = net_loss_why.load(std::memory_order_acquire);
    return why ? why : "";
}
std::atomic<bool> first_message_pending{true};
std::atomic<bool> first_message_seen{false};
std::atomic<uint32_t> last_heard_ms{0};
std::atomic<uint32_t> server_tick_count{0};
std::atomic<uint32_t> net_bad_messages{0};
std::atomic<uint32_t> net_unknown_senders{0};

namespace {

// Client send store: each reliable message as sent (bit 7 clear), by number (timer thread).
uint8_t client_store[SEQ_COUNT][CLIENT_MESSAGE_MAX];
uint8_t client_store_length[SEQ_COUNT];
uint8_t client_next = 0;

// Host send store: each reliable message with bit 7 of its sequence byte set (timer thread).
uint8_t server_store[SEQ_COUNT][SERVER_MESSAGE_MAX];
uint16_t server_store_length[SEQ_COUNT];
uint8_t server_next = 0;

constexpr int CLIENT_SCAN_STEPS = 5;
constexpr int SERVER_SCAN_STEPS = 100;

uint8_t seq_next(uint8_t n) { return uint8_t((n + 1) % SEQ_COUNT); }
// How far n lies ahead of `from`, 0-119.
uint8_t seq_ahead(uint8_t n, uint8_t from) { return uint8_t((n + SEQ_COUNT - from) % SEQ_COUNT); }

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

template <uint32_t P>
void window_store(recv_window<P>& w, uint8_t n, uint32_t code, const uint8_t* payload, uint32_t length)
{
    w.state[n] = WINDOW_STORED;
    w.code[n] = code;
    w.length[n] = uint16_t(length);
    if (length)
        std::memcpy(w.payload[n], payload, length);
}

// Every number from the expected one up to the one before n that nothing is known of is missing.
template <uint32_t P>
void window_mark_missing(recv_window<P>& w, uint8_t n)
{
    for (uint8_t i = w.expected; i != n; i = seq_next(i))
        if (w.state[i] == 0)
            w.state[i] = 1;
}

// Delivers the stored messages that follow on from the expected number.
template <uint32_t P, typename Deliver>
void window_drain(recv_window<P>& w, Deliver deliver)
{
    while (w.state[w.expected] == WINDOW_STORED) {
        const uint8_t i = w.expected;
        w.state[i] = 0;
        w.expected = seq_next(i);
        deliver(w.code[i], w.payload[i], w.length[i]);
    }
}

// Walks the run of missing numbers that begins at the expected one. A step on a slot that is not
// missing (0, stored, given up) stays on it.
template <uint32_t P, typename Missing, typename GivenUp>
void window_scan(recv_window<P>& w, int steps, Missing missing, GivenUp given_up)
{
    uint8_t i = w.expected;
    for (int step = 0; step < steps; ++step) {
        const uint8_t s = w.state[i];
        if (s == 0 || s == WINDOW_STORED)
            continue;
        if (s >= WINDOW_GIVE_UP) {
            given_up();
            continue;
        }
        w.state[i] = uint8_t(s + 1);
        if (!missing(i, s))
            return;
        i = seq_next(i);
    }
}

void client_scan()
{
    window_scan(
        client_window, CLIENT_SCAN_STEPS,
        // Every second scan of a missing number asks for it again.
        [](uint8_t n, uint8_t s) { return !(s & 1) || client_missing_ring.push(n); },
        [] {
            net_loss_note("messages were lost");
            net_loss_count.fetch_add(1, std::memory_order_acq_rel);
        });
}

void server_scan(int32_t slot, uint32_t player)
{
    window_scan(
        server_windows[slot], SERVER_SCAN_STEPS, [player](uint8_t n, uint8_t) { return server_missing_ring.push(n, player); },
        [slot] { player_drop_flags[slot].store(DROP_MISSING, std::memory_order_release); });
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
    expected = 0;
    std::memset(state, 0, sizeof state);
    std::memset(code, 0, sizeof code);
    std::memset(length, 0, sizeof length);
}
template struct recv_window<CLIENT_WINDOW_PAYLOAD>;
template struct recv_window<SERVER_WINDOW_PAYLOAD>;

// ---------------------------------------------------------------------------------------------
// Client.

void client_send(uint8_t* message, uint32_t value, int way)
{
    if (net_loss_count.load(std::memory_order_acquire) != 0)
        return;
    net_direction_stats& st = net_stats.sent;
    if (way == SEND_RESEND) {
        // Numbers from the server are checked before they index the store.
        if (value >= SEQ_COUNT) {
            bad_message();
            return;
        }
        const uint8_t s = uint8_t(value);
        const uint8_t distance = uint8_t(client_next >= s ? client_next - s : client_next + SEQ_COUNT - s);
        if (distance >= 100) {
            net_loss_note("messages were lost");
            net_loss_count.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        // Distance 0 is the number to be used next: never sent in this round.
        if (distance == 0 || client_store_length[s] == 0) {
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
    const uint8_t n = client_next;
    message[0] = n;
    if (net_transport_io.client_transmit)
        net_transport_io.client_transmit(message, value);
    std::memcpy(client_store[n], message, value);
    client_store_length[n] = uint8_t(value);
    client_next = seq_next(n);
    stat_add(st.counts[1]);
    stat_add(st.bytes, value);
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
    // An unsequenced message is held to the window's payload limit too: no server message is
    // longer (the handlers check each kind's own length after this).
    if (length > CLIENT_WINDOW_PAYLOAD) {
        bad_message();
        complete(sender, request);
        return;
    }
    last_heard_ms.store(plat_ticks_ms(), std::memory_order_release);
    const uint8_t seq = net_code_seq(code);
    if (seq == SEQ_UNSEQUENCED) {
        stat_add(st.counts[0]);
        if (net_code_kind(code) == SMSG_RESEND_REQ)
            stat_add(st.counts[3]);
        client_hand_over(sender, code, payload, length, request);
        return;
    }
    const uint8_t n = uint8_t(seq & ~SEQ_RESEND_BIT);
    const bool resend = seq & SEQ_RESEND_BIT;
    if (n >= SEQ_COUNT) {
        bad_message();
        complete(sender, request);
        return;
    }
    client_window_record& w = client_window;
    if (first_message_pending.exchange(false, std::memory_order_acq_rel)) {
        w.expected = n;
        first_message_seen.store(true, std::memory_order_release);
    }
    if (resend)
        stat_add(st.counts[2]);
    auto deliver_stored = [](uint32_t c, const uint8_t* p, uint32_t len) { client_hand_over(nullptr, c, p, len, nullptr); };

    const uint8_t ahead = seq_ahead(n, w.expected);
    if (ahead == 0 && !resend) {
        // Deviation: an in-order message also hands over the stored successors it unblocks
        // (the step given delivers them only after a resend), and numbers 100 or more ahead are
        // dropped below as old duplicates instead of stored: otherwise a gap closed by the
        // original message, not its resend, would hold the window until the loss limit.
        stat_add(st.counts[1]);
        w.state[n] = 0;
        w.expected = seq_next(n);
        client_hand_over(sender, code, payload, length, request);
        window_drain(w, deliver_stored);
        return;
    }
    // Numbers 100 or more ahead are behind the expected one: old duplicates (the sender refuses
    // resends that far back anyway). Only 1-99 ahead is stored.
    if (ahead > WINDOW_AHEAD_MAX || w.state[n] == WINDOW_STORED) {
        complete(sender, request);
        return;
    }
    if (resend) {
        if (w.state[n] == 0) {
            complete(sender, request);  // not asked for
            return;
        }
        window_store(w, n, code, payload, length);
        complete(sender, request);
        window_drain(w, deliver_stored);
        return;
    }
    stat_add(st.counts[1]);
    window_store(w, n, code, payload, length);
    complete(sender, request);
    window_mark_missing(w, n);
    client_scan();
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
        const uint8_t s = uint8_t(value);
        const uint8_t distance = uint8_t(server_next >= s ? server_next - s : server_next + SEQ_COUNT - s);
        if (distance >= 100) {
            const int32_t slot = player_slot_find(player);
            if (slot >= 0)
                player_drop_flags[slot].store(DROP_RESEND_TOO_OLD, std::memory_order_release);
            return;
        }
        if (distance == 0 || server_store_length[s] == 0) {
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
    const uint8_t n = server_next;
    message[0] = n;
    if (net_transport_io.server_transmit)
        net_transport_io.server_transmit(0, message, value);
    std::memcpy(server_store[n], message, value);
    server_store[n][0] = uint8_t(n | SEQ_RESEND_BIT);
    server_store_length[n] = uint16_t(value);
    server_next = seq_next(n);
}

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
    // Unsequenced messages too: no client message is longer than a window slot.
    if (code > 0xffff || length > SERVER_WINDOW_PAYLOAD) {
        bad_message();
        return;
    }
    // 0 means "never heard" (never timed out): a message before the first tick stamps 1.
    const uint32_t tick = server_tick_count.load(std::memory_order_acquire);
    server_player_slots[slot].last_heard.store(tick != 0 ? tick : 1, std::memory_order_release);
    server_window_record& w = server_windows[slot];
    const uint8_t seq = net_code_seq(code);
    // Every message that is not dropped is followed by a scan, unsequenced ones included, so the
    // 100 ms input samples keep counting a gap up to its give-up.
    if (seq == SEQ_UNSEQUENCED) {
        server_hand_over(player, code, payload, length);
        server_scan(slot, player);
        return;
    }
    const uint8_t n = uint8_t(seq & ~SEQ_RESEND_BIT);
    const bool resend = seq & SEQ_RESEND_BIT;
    if (n >= SEQ_COUNT) {
        bad_message();
        return;
    }
    auto deliver_stored = [player](uint32_t c, const uint8_t* p, uint32_t len) { server_hand_over(player, c, p, len); };
    // Deviation, as the client's window: in-order delivery clears the slot and drains the stored
    // successors; 100 or more ahead is an old duplicate.
    const uint8_t ahead = seq_ahead(n, w.expected);
    if (ahead == 0 && !resend) {
        w.state[n] = 0;
        w.expected = seq_next(n);
        server_hand_over(player, code, payload, length);
        window_drain(w, deliver_stored);
    } else if (ahead > WINDOW_AHEAD_MAX || w.state[n] == WINDOW_STORED) {
        return;  // an old duplicate, or one of a stored message
    } else if (resend) {
        // A resend that was not asked for is ignored; the scan still runs.
        if (w.state[n] != 0) {
            window_store(w, n, code, payload, length);
            window_drain(w, deliver_stored);
        }
    } else {
        window_store(w, n, code, payload, length);
        window_mark_missing(w, n);
    }
    server_scan(slot, player);
}

void server_window_clear(int32_t slot)
{
    if (slot >= 0 && slot < NET_SLOTS)
        server_windows[slot].clear();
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
    client_missing_ring.clear();
    client_resend_ring.clear();
    server_missing_ring.clear();
    server_resend_ring.clear();
    net_loss_count.store(0, std::memory_order_release);
    net_loss_why.store(nullptr, std::memory_order_release);
    first_message_pending.store(true, std::memory_order_release);
    first_message_seen.store(false, std::memory_order_release);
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
