// Fuzz target: the game client's receive path. Server messages go through the reliable layer's
// entry (client_receive: receive window, resend requests, in-order hand-over) or straight to
// client_handle_message, in any join state, and reach the frame decoder, the snapshot assembly,
// received chat lines and the game-event decoders. No socket, no thread: the transmit seam and
// the world start are fakes, the clock is the platform's fake clock.
//
// Input: a 4-byte head, then messages as [ctl][2-byte length][seq byte][kind][payload].
//   head 0: bits 0-1 join state, bit 2 session ready, bit 3 DirectPlay game flag, bit 4 the
//           window has adopted the server's numbering (expected number = head 3 % 120),
//           bit 5 the fake world start fails
//   head 1-2: frame_slot_present mask; head 3: own slot (low 4 bits)
//   ctl: bit 0 through client_receive (else client_handle_message), bit 1 the code is a session
//        event (0x700 | seq byte), bit 2 a sender and request come with it, bit 3 the main
//        thread's world start afterwards, bit 4 the simulation takes every pending tick
//        afterwards, bit 5 a client send tick afterwards, bit 6 a code above 0xffff, bit 7 the
//        clock moves 10 s.
// Checks besides the sanitizers: every request is completed exactly once; a message of a fixed
// size kind with a wrong length or field out of range is counted in net_bad_messages; a frame is
// either committed to the input-frame ring or counted; the ring, the chat lines and everything
// sent stay within their bounds.
#include "core/core.h"
#include "fuzz/fuzz_reader.h"
#include "net/transport/services.h"
#include "net/transport/transport.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "system/bytes.h"
#include "system/game_flags.h"
#include "system/input_ring.h"
#include "system/input_ring.h"
#include "tests/support/fake_clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t MESSAGE_MAX = SERVER_MESSAGE_MAX + 64;  // a little past the largest message
constexpr uint32_t CLOCK_START = 1000000;

int g_completions = 0;
void* g_last_sender = nullptr;
void* g_last_request = nullptr;
int g_world_start_result = 1;
uint32_t g_image_sum = 0;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "transport_client_fuzz: %s\n", what);
    std::abort();
}

void request_complete(void* sender, void* request)
{
    ++g_completions;
    g_last_sender = sender;
    g_last_request = request;
}

int fake_world_start(const uint8_t* image, uint32_t length)
{
    if (image) {
        if (length > SNAPSHOT_BUFFER_BYTES)
            fail("world start image past the snapshot buffer");
        for (uint32_t i = 0; i < length; ++i)  // every byte read, so a short image is caught
            g_image_sum += image[i];
    }
    return g_world_start_result;
}

// What the client sends must be a whole message of a valid header (a sequenced one with its round).
void client_tx(const uint8_t* m, uint32_t n)
{
    const uint8_t seq = m[0];
    const uint32_t round = seq == SEQ_UNSEQUENCED ? 0 : SEQ_ROUND_BYTES;
    if (n < NET_HEADER_BYTES + round || n > CLIENT_MESSAGE_MAX + round)
        fail("client message length");
    if (seq != SEQ_UNSEQUENCED && (seq & ~SEQ_RESEND_BIT) >= SEQ_COUNT)
        fail("client sequence byte");
    if (m[1] == CMSG_RESEND_REQ)
        for (uint32_t i = NET_HEADER_BYTES; i < n; ++i)
            if (m[i] >= SEQ_COUNT)
                fail("client asks for a number past 119");
}

bool position_bad(uint8_t b) { return b >= INPUT_RING_SIZE; }
bool slot_bad(uint8_t b) { return b >= NET_SLOTS; }

// -1: the kind's handler may or may not count (frames); else whether it must count the message.
int expected_bad(uint8_t kind, const uint8_t* p, uint32_t n)
{
    switch (kind) {
    case SMSG_FRAME: return -1;
    case SMSG_WELCOME: return n != SMSG_WELCOME_BYTES || position_bad(p[0]) || slot_bad(p[1]);
    case SMSG_PLAYER_MASK: return n != SMSG_PLAYER_MASK_BYTES || position_bad(p[2]) || slot_bad(p[3]);
    case SMSG_SNAPSHOT_REQ: return n != 2 || position_bad(p[0]) || (slot_bad(p[1]) && p[1] != DONOR_HOST);
    case SMSG_PLAYER_LEFT: return n != 2 || position_bad(p[0]) || slot_bad(p[1]);
    case SMSG_PLAYER_JOINED: return n < 4 || position_bad(p[0]) || slot_bad(p[1]) || p[2] >= NET_SLOTS || p[3] < 1 || p[3] > 2;
    // An accept of another version is a refusal whatever its length.
    case SMSG_ACCEPT:
        return n >= smsg_accept_msg::older_bytes && p[1] != MD_PROTOCOL_VERSION
                   ? 0
                   : n != SMSG_ACCEPT_BYTES || p[0] >= LEVEL_COUNT || slot_bad(p[2]);
    case SMSG_REFUSE: return n != SMSG_REFUSE_BYTES && n != 0;
    case SMSG_RECORDS_LIMITED: return n != SMSG_RECORDS_LIMITED_BYTES;
    case SMSG_BYE: return n != SMSG_BYE_BYTES || p[0] == NET_END_NONE;
    case SMSG_RESYNC:
        return n != SMSG_RESYNC_BYTES || position_bad(p[0]) || slot_bad(p[1]) || (slot_bad(p[2]) && p[2] != DONOR_HOST);
    case SMSG_RESTART: return n != SMSG_RESTART_BYTES || get_le32(p) >= SEQ_SPACE;
    case SMSG_JOIN_WAIT: return n != SMSG_JOIN_WAIT_BYTES;
    default: return 0;
    }
}

void reset_all()
{
    net_reliable_reset();
    client_state_reset();
    net_transport_io = {};
    net_transport_handlers = {};
    for (int s = 0; s < NET_SLOTS; ++s)
        server_player_slot_clear(s);
    record_ring_clear();
    chat_reset();
    net_services.chat = {};
    game_flags = 0;
    input_ring_reset(0);
    game_event_queue_clear();
    frame_in_progress = 0;
    std::memset(input_frame_ring.frames, 0, sizeof input_frame_ring.frames);
    client_hooks_clear();
    client_hooks.world_start = fake_world_start;
    client_hooks.sleep_ms = [](uint32_t) {};
    net_transport_io.client_transmit = client_tx;
    net_transport_handlers.client_handle_message = client_handle_message;
    net_transport_handlers.request_complete = request_complete;
    plat_clock_set(CLOCK_START);
    local_input = {};
    time_limit_ticks = 0;
    kill_limit = 0;
    current_level = 0;
    g_completions = 0;
}

void check_state()
{
    const uint32_t pending = input_frame_ring.pending_ticks.load();
    if (pending > INPUT_PENDING_MAX)
        fail("input-frame ring past 508 pending ticks");
    if (input_frame_ring.write_index.load() >= INPUT_RING_SIZE || input_frame_ring.read_index.load() >= INPUT_RING_SIZE)
        fail("input-frame ring index");
    if (net_own_slot < 0 || net_own_slot >= NET_SLOTS)
        fail("own slot out of range");
    for (int s = 0; s < NET_SLOTS; ++s) {
        const chat_line_record& c = chat_lines[s];
        if (c.length > CHAT_LINE_CHARS || strnlen(c.text, sizeof c.text) >= sizeof c.text)
            fail("chat line past its bounds");
        if (player_name[s][sizeof player_name[s] - 1] != 0)
            fail("player name without terminator");
    }
    const int32_t js = client_join_state.load();
    if (js < JOIN_WAITING || js > JOIN_JOINED)
        fail("join state");
}

void drain_ticks()
{
    while (input_ring_take_tick()) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    plat_clock_use_fake(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset_all();
    fuzz::Reader in{data, size};
    const uint8_t head = in.u8();
    const uint16_t present = in.u16();
    const uint8_t own = in.u8();
    // The join state is taken from the input, as if the handshake had got that far.
    client_join_state.store(head & 3);
    session_ready.store(head & 4);
    if (head & 8)
        game_flags = 0x02;
    if (head & 16) {
        first_message_pending.store(false);
        client_window.expected = uint8_t(own % SEQ_COUNT);
    }
    g_world_start_result = (head & 32) ? 0 : 1;
    for (int s = 0; s < NET_SLOTS; ++s)
        frame_slot_present[s] = (present >> s) & 1;
    net_own_slot = own & 15;
    uint32_t clock = CLOCK_START;
    static int sender_token, request_token;

    while (!in.empty()) {
        const uint8_t ctl = in.u8();
        const uint32_t len = std::min<uint32_t>(in.u16(), MESSAGE_MAX);
        const fuzz::Bytes msg = in.take(len);
        const uint8_t seq = msg.size() > 0 ? msg[0] : 0;
        const uint8_t kind = msg.size() > 1 ? msg[1] : 0;
        const uint32_t n = msg.size() > NET_HEADER_BYTES ? uint32_t(msg.size()) - NET_HEADER_BYTES : 0;
        // The payload in a buffer of its exact size, so that a read past it is caught.
        std::unique_ptr<uint8_t[]> payload(new uint8_t[n]);
        if (n)
            std::memcpy(payload.get(), msg.data() + NET_HEADER_BYTES, n);
        uint32_t code = (ctl & 2) ? net_code(0x07, seq) : net_code(kind, seq);
        if (ctl & 64)
            code |= 0x10000;
        void* sender = (ctl & 4) ? &sender_token : nullptr;
        void* request = (ctl & 4) ? &request_token : nullptr;

        const uint32_t bad_before = net_bad_messages.load();
        const uint32_t written_before = input_frame_ring.write_index.load();
        const uint32_t pending_before = input_frame_ring.pending_ticks.load();
        const int32_t state_before = client_join_state.load();
        // A player whose world waits for a fresh one (its stream broke) takes no frames: its ring
        // restarts with the world that comes.
        const bool waiting_before = client_world_waiting();
        const int completions_before = g_completions;
        const bool via_window = ctl & 1;
        if (via_window)
            client_receive(sender, code, payload.get(), n, request);
        else
            client_handle_message(sender, code, payload.get(), n, request);
        const uint32_t bad_delta = net_bad_messages.load() - bad_before;

        if (sender && (g_completions != completions_before + 1 || g_last_sender != sender || g_last_request != request))
            fail("a request was not completed exactly once");
        if (!sender && g_completions != completions_before)
            fail("a completion without a sender");

        // Whether the message reached the handler at once: directly, or unsequenced through the window.
        const bool event = net_code_is_session_event(code);
        // One longer than a window slot is refused before the handler, unsequenced or not.
        const bool handled_now =
            !event && (!via_window || (seq == SEQ_UNSEQUENCED && n <= CLIENT_WINDOW_PAYLOAD));
        if (code > 0xffff) {
            if (bad_delta == 0)
                fail("a code past 0xffff was not counted");
        } else if (handled_now) {
            const int want = expected_bad(kind, payload.get(), n);
            if (want >= 0 && bad_delta != uint32_t(want))
                fail("a bad message was not counted, or a good one was");
            if (kind == SMSG_FRAME && state_before >= JOIN_PLACED && pending_before < INPUT_PENDING_MAX &&
                !waiting_before) {
                const bool committed = input_frame_ring.write_index.load() == (written_before + 1) % INPUT_RING_SIZE;
                if (!committed && bad_delta == 0)
                    fail("a frame was neither committed nor counted");
            }
        } else if (via_window && !event) {
            const uint8_t number = uint8_t(seq & ~SEQ_RESEND_BIT);
            const bool numbered_bad = seq != SEQ_UNSEQUENCED && number >= SEQ_COUNT;
            if ((numbered_bad || n > CLIENT_WINDOW_PAYLOAD) && bad_delta == 0)
                fail("a bad sequence number or length was not counted");
        }

        if (ctl & 128) {
            clock += 10000;
            plat_clock_set(clock);
        }
        if (ctl & 8)
            client_world_start_apply();
        if (ctl & 16)
            drain_ticks();
        if (ctl & 32)
            client_send_tick();
        check_state();
    }
    return 0;
}
