// The reliable streams both ways through a model network that loses, duplicates, reorders and
// goes dark for a while: every message handed over is the one that was sent under its number, in
// the order sent, none skipped; a stream that cannot close its gap says so (a fresh world is
// wanted, or the player is dropped) instead of handing over another message.
//
// The check does not use the transport's own numbering: each side's sent messages are kept by a
// counter of the test's own, and their bytes are a function of that counter.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "net/transport/reliable.h"
#include "net/transport/transport.h"
#include "system/bytes.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr uint32_t PLAYER = 0x6a01;
constexpr int SLOT = 2;
// The host's tick: a reliable message each, as its frames go.
constexpr uint32_t TICK_MS = 100;

struct rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 11);
    }
    bool chance(double p) { return next() % 1000000 < uint32_t(p * 1000000); }
};

// Message i's bytes: a length and a body that follow from i alone.
uint32_t body_length(uint64_t i, uint32_t max) { return 1 + uint32_t((i * 2654435761u) >> 7) % max; }
uint8_t body_byte(uint64_t i, uint32_t k) { return uint8_t((i * 131 + k * 7 + (i >> 8)) ^ (k >> 3)); }

struct datagram {
    uint64_t due;  // tick
    std::vector<uint8_t> bytes;
};

struct link_params {
    double loss;
    double duplicate;
    uint32_t max_delay;  // ticks; a random delay up to this reorders
    // Every blackout_every ticks, nothing passes for blackout_ticks.
    uint32_t blackout_every;
    uint32_t blackout_ticks;
    // Every copy of the sequenced message of this full number is lost until tick block_until
    // (-1: none), as when one frame's datagrams keep meeting a bad moment of the line.
    int64_t block_full = -1;
    uint64_t block_until = 0;
};

struct lossy_link {
    link_params p;
    rng* r;
    std::deque<datagram> queue;
    uint64_t* now;
    uint64_t dropped = 0;

    void send(const uint8_t* m, uint32_t n)
    {
        const bool dark = p.blackout_every && (*now % p.blackout_every) < p.blackout_ticks;
        const bool blocked = p.block_full >= 0 && *now < p.block_until && n >= 4 && (m[0] & ~SEQ_RESEND_BIT) < SEQ_COUNT &&
                             seq_full(uint16_t(m[2] | m[3] << 8), uint8_t(m[0] & ~SEQ_RESEND_BIT)) == uint64_t(p.block_full);
        if (dark || blocked || r->chance(p.loss)) {
            ++dropped;
            return;
        }
        const int copies = r->chance(p.duplicate) ? 2 : 1;
        for (int c = 0; c < copies; ++c)
            queue.push_back({*now + 1 + (p.max_delay ? r->next() % p.max_delay : 0), std::vector<uint8_t>(m, m + n)});
    }
    // Hands every datagram due by now to `take`, in random order among those due.
    template <typename Take>
    void deliver(Take take)
    {
        std::vector<datagram> due;
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->due <= *now) {
                due.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        for (size_t i = due.size(); i > 1; --i)
            std::swap(due[i - 1], due[r->next() % i]);
        for (const datagram& d : due)
            take(d.bytes.data(), uint32_t(d.bytes.size()));
    }
};

// One side's received stream against what the other side sent.
struct checker {
    uint64_t next = 0;       // index of the message expected next
    uint64_t handed = 0;
    uint64_t restarts = 0;
    bool wrong = false;
    uint32_t max_body;

    // The client adopts the numbering of the first message it sees (the ones before it may be
    // lost): the check starts at that message.
    bool adopt_first = false;

    void take(const uint8_t* payload, uint32_t length)
    {
        if (adopt_first && handed == 0 && length >= 8)
            next = get_le32(payload) | uint64_t(get_le32(payload + 4)) << 32;
        ++handed;
        const uint32_t want = body_length(next, max_body);
        bool same = length == want + 8 && get_le32(payload) == uint32_t(next) && get_le32(payload + 4) == uint32_t(next >> 32);
        for (uint32_t k = 0; same && k < want; ++k)
            same = payload[8 + k] == body_byte(next, k);
        if (!same && !wrong) {
            wrong = true;
            ADD_FAILURE() << "message " << next << " handed over with other bytes (length " << length << ")";
        }
        ++next;
    }
};

struct model {
    uint64_t now = 0;
    rng r{0x9e3779b97f4a7c15ull};
    lossy_link down;  // host -> client
    lossy_link up;    // client -> host
    checker at_client{0, 0, 0, false, 200, true};
    checker at_host{0, 0, 0, false, 60};
    uint64_t host_sent = 0;
    uint64_t client_sent = 0;
    uint64_t drops = 0;
    bool host_dropped = false;

    static model* current;

    model(link_params down_p, link_params up_p)
        : down{down_p, &r, {}, &now}, up{up_p, &r, {}, &now}
    {
        current = this;
        net_reliable_reset();
        net_transport_io = {};
        net_transport_handlers = {};
        for (int s = 0; s < NET_SLOTS; ++s)
            server_player_slot_clear(s);
        server_player_slots[SLOT].id = PLAYER;
        net_transport_io.server_transmit = [](uint32_t, const uint8_t* m, uint32_t n) { current->down.send(m, n); };
        net_transport_io.client_transmit = [](const uint8_t* m, uint32_t n) { current->up.send(m, n); };
        // The client serves the host's resend requests (unsequenced, a number a byte) as they come.
        net_transport_handlers.client_handle_message = [](void*, uint32_t code, const uint8_t* p, uint32_t n, void*) {
            if (net_code_seq(code) != SEQ_UNSEQUENCED)
                current->at_client.take(p, n);
            else if (net_code_kind(code) == SMSG_RESEND_REQ)
                for (uint32_t k = 0; k < n; ++k)
                    client_send(nullptr, p[k], SEND_RESEND);
        };
        net_transport_handlers.server_handle_message = [](uint32_t player, uint32_t code, const uint8_t* p, uint32_t n) {
            if (player == PLAYER && net_code_seq(code) != SEQ_UNSEQUENCED)
                current->at_host.take(p, n);
        };
        plat_clock_use_fake(true);
        plat_clock_set(1000);
    }
    ~model()
    {
        plat_clock_use_fake(false);
        net_reliable_reset();
        net_transport_io = {};
        net_transport_handlers = {};
        server_player_slot_clear(SLOT);
    }

    static void fill(uint8_t* m, uint64_t i, uint32_t max_body)
    {
        put_le32(m + 2, uint32_t(i));
        put_le32(m + 6, uint32_t(i >> 32));
        const uint32_t n = body_length(i, max_body);
        for (uint32_t k = 0; k < n; ++k)
            m[10 + k] = body_byte(i, k);
    }

    void host_sends()
    {
        uint8_t m[SERVER_MESSAGE_MAX];
        m[1] = SMSG_FRAME;
        fill(m, host_sent, at_client.max_body);
        server_send(0, m, 10 + body_length(host_sent, at_client.max_body), SEND_RELIABLE);
        ++host_sent;
    }
    void client_sends()
    {
        uint8_t m[CLIENT_MESSAGE_MAX];
        m[1] = CMSG_INPUT;
        fill(m, client_sent, at_host.max_body);
        client_send(m, 10 + body_length(client_sent, at_host.max_body), SEND_RELIABLE);
        ++client_sent;
    }

    // A resend request as the transports carry it: unsequenced, one byte per number.
    void client_asks()
    {
        uint8_t m[2 + RESEND_REQUEST_MAX];
        const uint32_t n = client_missing_numbers(m + 2, RESEND_REQUEST_MAX);
        if (n) {
            m[1] = CMSG_RESEND_REQ;
            client_send(m, 2 + n, SEND_UNSEQUENCED);
        }
    }
    void host_asks()
    {
        uint8_t m[2 + RESEND_REQUEST_MAX];
        uint32_t n = 0;
        if (!server_missing_numbers(SLOT, m + 2, RESEND_REQUEST_MAX, &n) ||
            player_drop_flags[SLOT].load() != 0)
            restart_host_window();
        else if (n) {
            m[1] = SMSG_RESEND_REQ;
            server_send(PLAYER, m, 2 + n, SEND_UNSEQUENCED);
        }
    }

    // What the session does when a stream cannot close its gap is outside this model (a fresh
    // world, a drop): here the stream restarts where the sender is now, and the check with it.
    void restart_client_window()
    {
        ++at_client.restarts;
        client_window_restart(server_next_full());
        at_client.next = host_sent;
        down.queue.clear();
    }
    // A dropped player would join again with a fresh session; the model's client stops sending
    // and its stream's check ends there.
    void restart_host_window()
    {
        ++drops;
        host_dropped = true;
        up.queue.clear();
    }

    void tick()
    {
        ++now;
        plat_clock_set(uint32_t(1000 + now * TICK_MS));
        server_tick_count.store(uint32_t(now));
        down.deliver([](const uint8_t* m, uint32_t n) {
            if (n >= 2)
                client_receive(nullptr, net_code(m[1], m[0]), m + 2, n - 2, nullptr);
        });
        up.deliver([](const uint8_t* m, uint32_t n) {
            if (n < 2)
                return;
            if (m[0] == SEQ_UNSEQUENCED && m[1] == CMSG_RESEND_REQ) {
                for (uint32_t k = 2; k < n && k < 2 + RESEND_REQUEST_MAX; ++k)
                    server_send(PLAYER, nullptr, m[k], SEND_RESEND);
                return;
            }
            server_receive(PLAYER, net_code(m[1], m[0]), m + 2, n - 2);
        });
        // Resend requests the client received are served by its own send path.
        host_sends();
        if (!host_dropped && now % 3 == 0)
            client_sends();
        client_asks();
        if (!host_dropped)
            host_asks();
        if (client_resync_wanted.load())
            restart_client_window();
    }
};
model* model::current = nullptr;

}  // namespace

struct model_case {
    const char* label;
    link_params down, up;
    uint64_t ticks;
    bool restarts_allowed;
};

class ReliableModel : public ::testing::TestWithParam<model_case> {};

TEST_P(ReliableModel, EveryMessageHandedOverIsTheOneSent)
{
    const model_case& c = GetParam();
    model m(c.down, c.up);
    for (uint64_t t = 0; t < c.ticks && !m.at_client.wrong && !m.at_host.wrong; ++t)
        m.tick();
    EXPECT_FALSE(m.at_client.wrong);
    EXPECT_FALSE(m.at_host.wrong);
    EXPECT_EQ(net_bad_messages.load(), 0u);
    // Most of the stream arrives: the model is not one that drops everything.
    EXPECT_GT(m.at_client.handed, m.host_sent / 2) << c.label;
    if (!m.host_dropped)
        EXPECT_GT(m.at_host.handed, m.client_sent / 2) << c.label;
    if (!c.restarts_allowed) {
        EXPECT_EQ(m.at_client.restarts, 0u) << c.label;
        EXPECT_EQ(m.drops, 0u) << c.label;
    } else {
        EXPECT_GT(m.at_client.restarts + m.drops, 0u) << c.label << ": the blackouts should outlast the window";
    }
    RecordProperty("host_sent", std::to_string(m.host_sent));
    RecordProperty("client_restarts", std::to_string(m.at_client.restarts));
}

INSTANTIATE_TEST_SUITE_P(
    Links, ReliableModel,
    ::testing::Values(
        // Half of everything lost each way, duplicated and reordered: the streams close every gap.
        // Half of everything lost each way, duplicated and reordered (up to 0.5 s late): the
        // streams close every gap.
        model_case{"half lost each way", {0.5, 0.05, 5, 0, 0}, {0.5, 0.05, 5, 0, 0}, 400000, false},
        model_case{"70% lost towards the client", {0.7, 0.02, 3, 0, 0}, {0.3, 0.02, 3, 0, 0}, 200000, false},
        // Dark for 2 s every 10 s: under the gap bounds.
        model_case{"short blackouts", {0.3, 0.1, 5, 100, 20}, {0.3, 0.1, 5, 100, 20}, 200000, false},
        // Dark for 15 s: past the client's gap bound and the 120-message window; the client wants
        // a fresh world, the host drops the player.
        model_case{"blackouts past the window", {0.3, 0.0, 2, 1000, 150}, {0.2, 0.0, 2, 1000, 150}, 100000, true},
        // One frame's every copy lost for 30 s at half loss: the stream stops before it (nothing
        // else is handed over in its place) and starts again fresh.
        model_case{"one message blocked for 30 s", {0.5, 0.02, 3, 0, 0, 500, 800}, {0.5, 0.02, 3, 0, 0}, 3000, true}),
    [](const ::testing::TestParamInfo<model_case>& i) {
        std::string s = i.param.label;
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    });
