// mdserver against kit clients on loopback: the server runs as a child process on a free port;
// the clients in this process speak the game's messages by hand (code = kind * 256 + sequence
// byte, payload as the request's data) or through the game's own client layer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/kit/mphdr.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_hndl.h"
#include "net/kit/mpioinet.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/kit/mprq_opt.h"
#include "net/transport/server.h"
#include "net/transport/session.h"
#include "pack/zeropack.h"
#include "tests/support/free_port.h"
#include "system/input_ring.h"
#include "net/transport/transport.h"
#include "system/cmdline.h"
#include "system/player_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/mdserver/server_process.h"
#include "tools/mdserver/kit_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kEnd = 0xffffffffu;

// A message as the kit handed it over; a sequenced one's round is taken off its data (full
// number = round * 120 + number).
struct Msg {
    uint32_t code;
    Bytes data;
    uint16_t round = 0;
    uint8_t kind() const { return uint8_t(code >> 8); }
    uint8_t seq() const { return uint8_t(code); }
};

// What a client received. The kit's I/O thread may still be delivering into it after the close
// returns, so the session owns a reference too, dropped by its destroy callback.
struct Inbox {
    std::mutex m;
    std::vector<Msg> got;
};

// A kit client that records every server message and completes it.
struct Client {
    MPSessHndl sess = nullptr;
    std::shared_ptr<Inbox> in = std::make_shared<Inbox>();

    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        Inbox& in = **static_cast<std::shared_ptr<Inbox>*>(user);
        const uint8_t* d = static_cast<const uint8_t*>(data);
        Msg m{code, Bytes(d, d + len)};
        if (code <= 0xffff && (code & ~SEQ_RESEND_BIT & 0xff) < SEQ_COUNT && len >= SEQ_ROUND_BYTES) {
            m.round = uint16_t(d[0] | d[1] << 8);
            m.data.erase(m.data.begin(), m.data.begin() + SEQ_ROUND_BYTES);
        }
        {
            std::lock_guard<std::mutex> g(in.m);
            in.got.push_back(std::move(m));
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }
    static void destroyed(MPSessHndl, void* user) { delete static_cast<std::shared_ptr<Inbox>*>(user); }
    // Opens an active session with `options` (pairs, then kEnd) to `remote`.
    template <typename... Options>
    bool open_to(const TLADDR& remote, Options... options)
    {
        auto* holder = new std::shared_ptr<Inbox>(in);
        sess = MPSessOpenEx(0, nullptr, &remote, handler, holder, options...);
        if (sess == nullptr) {
            delete holder;
            return false;
        }
        MPSessDestroyCBFSet(sess, destroyed);
        return true;
    }
    bool open(uint16_t port)
    {
        TLADDR remote{};
        const std::string text = "udp/127.0.0.1/" + std::to_string(port);
        if (MPStrToTlAddr(text.c_str(), &remote) != 0 || !open_to(remote, kEnd))
            return false;
        // A game client speaks at its first send tick; the server sends nothing to a peer that
        // has not.
        return MPCReqNoResp(sess, uint32_t(CMSG_KEEPALIVE) << 8 | SEQ_UNSEQUENCED, nullptr, 0) == 0;
    }
    void close()
    {
        if (sess != nullptr)
            MPSessClose(sess);
        sess = nullptr;
    }
    ~Client() { close(); }
    // A sequenced message (seq < 120) goes in round 0.
    void send(uint8_t kind, uint8_t seq, const Bytes& payload = {})
    {
        Bytes wire = payload;
        if ((seq & ~SEQ_RESEND_BIT) < SEQ_COUNT)
            wire.insert(wire.begin(), {0, 0});
        ASSERT_EQ(MPCReqNoResp(sess, uint32_t(kind) << 8 | seq, wire.data(), uint32_t(wire.size())), 0);
    }
    std::vector<Msg> messages()
    {
        std::lock_guard<std::mutex> g(in->m);
        return in->got;
    }
    // The first message of `kind` whose data satisfies `pred`; code 0xffffffff when none came.
    // The session's proof its accept handed out (the accept's last 8 bytes; empty before one).
    Bytes proof()
    {
        const Msg a = wait_for(SMSG_ACCEPT);
        return a.data.size() == smsg_accept_msg::bytes ? Bytes(a.data.begin() + smsg_accept_msg::proof::offset, a.data.end())
                                                     : Bytes{};
    }
    Msg wait_for(uint8_t kind, std::function<bool(const Bytes&)> pred = nullptr, int ms = kWaitMs)
    {
        Msg found{0xffffffffu, {}};
        wait_until([&] {
            std::lock_guard<std::mutex> g(in->m);
            for (const Msg& x : in->got)
                if (x.code <= 0xffff && x.kind() == kind && (!pred || pred(x.data))) {
                    found = x;
                    return true;
                }
            return false;
        }, ms);
        return found;
    }
    // Bytes of every game message received so far (the 2-byte header, a sequenced message's
    // round and the payload).
    size_t bytes()
    {
        std::lock_guard<std::mutex> g(in->m);
        size_t n = 0;
        for (const Msg& x : in->got)
            n += x.code <= 0xffff ? NET_HEADER_BYTES + x.data.size() + (is_seq(x) ? SEQ_ROUND_BYTES : 0) : 0;
        return n;
    }
    // A sequenced message by its full number: number full % 120, round full / 120.
    void send_full(uint8_t kind, uint32_t full, const Bytes& payload = {})
    {
        Bytes wire = {uint8_t(full / SEQ_COUNT), uint8_t(full / SEQ_COUNT >> 8)};
        wire.insert(wire.end(), payload.begin(), payload.end());
        ASSERT_EQ(MPCReqNoResp(sess, uint32_t(kind) << 8 | (full % SEQ_COUNT), wire.data(), uint32_t(wire.size())), 0);
    }
    static bool is_seq(const Msg& x) { return (x.code & ~SEQ_RESEND_BIT & 0xff) < SEQ_COUNT; }
    size_t count(uint8_t kind)
    {
        std::lock_guard<std::mutex> g(in->m);
        size_t n = 0;
        for (const Msg& x : in->got)
            n += x.code <= 0xffff && x.kind() == kind;
        return n;
    }
};

Bytes join_payload(uint8_t colour, uint8_t ship, uint8_t level, const std::string& name)
{
    Bytes b = {colour, ship, level, SERVER_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // no limits, no team play
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

bool is_sequenced(const Msg& m) { return m.seq() < SEQ_COUNT; }

// A control message as a raw peer sends it from session id 0: header e0 00 <len> <code>, the
// words big-endian, then the RFC 1071 checksum of it all.
Bytes control_from_sid0(uint16_t code, std::initializer_list<uint32_t> words)
{
    Bytes m = {0xe0, 0x00, 0x00, uint8_t(words.size() * 4), uint8_t(code >> 8), uint8_t(code)};
    for (uint32_t w : words)
        m.insert(m.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    uint32_t sum = 0;
    for (size_t i = 0; i < m.size(); i += 2)
        sum += uint32_t(m[i]) << 8 | (i + 1 < m.size() ? m[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    m.push_back(uint8_t(~sum >> 8));
    m.push_back(uint8_t(~sum));
    return m;
}

// The host stores its snapshot state only after sending SNAPSHOT_REQ and PLAYER_MASK, and drops a
// SNAPSHOT_END that comes before it; the frame of the same tick follows the store. A donor waits
// for that frame (the mask's number + 1) before ending its snapshot.
bool wait_placing_frame(Client& donor)
{
    const Msg mask = donor.wait_for(SMSG_PLAYER_MASK);
    if (mask.code == 0xffffffffu)
        return false;
    const uint32_t frame = (mask.seq() + 1u) % SEQ_COUNT;
    return wait_until([&] {
        for (const Msg& m : donor.messages())
            if (m.code == frame)
                return true;
        return false;
    });
}

// The game's own client layer (client_receive as the session handler, client_send through
// MPCReqNoResp) on a kit session to the server: the tests that join as the game does.
struct game_client_layer {
    static inline MPSessHndl session = nullptr;
    // The I/O thread may still be handing over a message after the close: the handler takes this
    // lock and drops what comes once `open` is false, so that the reset below does not race it.
    static inline std::mutex handler_lock;
    static inline bool open = false;

    // Installs the layer with `world_start` as its world hook and opens a session to the server on
    // `port`, saying hello until the server's first message is seen.
    static void connect(int port, int (*world_start)(const uint8_t*, uint32_t))
    {
        net_reliable_reset();
        client_state_reset();
        {
            std::lock_guard<std::mutex> g(handler_lock);
            open = true;
        }
        net_transport_io = {};
        net_transport_io.client_transmit = [](const uint8_t* m, uint32_t len) {
            MPCReqNoResp(session, uint32_t(m[1]) << 8 | m[0], m + NET_HEADER_BYTES, len - NET_HEADER_BYTES);
        };
        net_transport_handlers = {};
        net_transport_handlers.request_complete = [](void* s, void* r) { MPSReqNosRespComplete(MPSessHndl(s), r); };
        client_handlers_install();
        client_hooks_clear();
        client_hooks.world_start = world_start;

        TLADDR remote{};
        ASSERT_EQ(MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(port)).c_str(), &remote), 0);
        session = MPSessOpenEx(
            0, nullptr, &remote,
            [](MPSessHndl s, void*, unsigned code, const void* data, unsigned len, void* sreq) {
                std::lock_guard<std::mutex> g(handler_lock);
                if (open)
                    client_receive(s, code, static_cast<const uint8_t*>(data), len, sreq);
                else
                    MPSReqNosRespComplete(s, sreq);
                return 0;
            },
            nullptr, kEnd);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(wait_until([&] {
            hello();
            return wait_until([] { return first_message_seen.load(); }, 100);
        }));
    }
    // JOIN (colour 6, ship 2, level 9, no limits, no team play, a four-letter name) until accepted,
    // then READY until placed.
    static void join(const char (&name)[5])
    {
        uint8_t join[NET_HEADER_BYTES + 17] = {0, CMSG_JOIN, 6, 2, 9, SERVER_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]), uint8_t(name[3])};
        uint8_t ready[NET_HEADER_BYTES] = {0, CMSG_READY};
        ASSERT_TRUE(wait_until([&] {
            client_send(join, sizeof join, SEND_UNSEQUENCED);
            return wait_until([] { return client_join_state.load() >= JOIN_ACCEPTED; }, 100);
        }));
        ASSERT_TRUE(wait_until([&] {
            client_send(ready, sizeof ready, SEND_UNSEQUENCED);
            return wait_until([] { return client_join_state.load() >= JOIN_PLACED; }, 100);
        }));
    }
    // A keep-alive on the send path.
    static void hello()
    {
        uint8_t m[NET_HEADER_BYTES] = {0, CMSG_KEEPALIVE};
        client_send(m, sizeof m, SEND_UNSEQUENCED);
    }
    // After the session's close: the handler drops what still comes and the layer is reset.
    static void reset()
    {
        std::lock_guard<std::mutex> g(handler_lock);
        open = false;
        session = nullptr;
        net_transport_io = {};
        net_transport_handlers = {};
        client_hooks_clear();
        client_state_reset();
        net_reliable_reset();
    }
};

struct KitServerTest : ::testing::Test {
    ServerProcess server;
    MPPortRange anyPort{0, 0};

    void SetUp() override
    {
        // Level 5 when a client names none; 2 minutes (4800 ticks); 7 kills.
        ASSERT_TRUE(server.start({"--level", "5", "--time-limit", "2", "--kill-limit", "7"}));
        ASSERT_EQ(MPReqModuleInit(), 0);
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
    }
    void TearDown() override
    {
        MPReqModuleCleanup();
        // A clean stop on SIGTERM (a sanitizer report in the server makes the status non-zero).
        if (server.pid > 0) {
            EXPECT_EQ(server.stop(), 0) << server.output;
        }
    }

    // JOIN (unsequenced) until ACCEPT, then READY until placed; returns the placing message.
    void accept(Client& c, const Bytes& join)
    {
        // The server's frames go to every session that spoke, from its first tick on.
        ASSERT_NE(c.wait_for(SMSG_FRAME).code, kEnd);
        c.send(CMSG_JOIN, SEQ_UNSEQUENCED, join);
        const Msg a = c.wait_for(SMSG_ACCEPT);
        ASSERT_EQ(a.code, 0x087fu);
        c.send(CMSG_READY, SEQ_UNSEQUENCED);
    }
    // The first player: accepted, welcomed and announced in slot 0.
    void join_first(Client& a, const std::string& name)
    {
        ASSERT_TRUE(a.open(server.port));
        accept(a, join_payload(3, 1, LEVEL_NONE, name));
        ASSERT_NE(a.wait_for(SMSG_PLAYER_JOINED).code, kEnd);
    }
    // A second player while `donor` is in slot 0: the donor ends the snapshot it is asked for.
    void join_second(Client& donor, Client& b, const std::string& name)
    {
        ASSERT_TRUE(b.open(server.port));
        accept(b, join_payload(4, 2, LEVEL_NONE, name));
        ASSERT_NE(donor.wait_for(SMSG_SNAPSHOT_REQ).code, kEnd);
        ASSERT_TRUE(wait_placing_frame(donor));
        donor.send(CMSG_SNAPSHOT_END, 0, {REC_SNAPSHOT_CHUNK, 0});  // the donor's reliable number 0
        ASSERT_NE(b.wait_for(SMSG_PLAYER_JOINED, [](const Bytes& d) { return d.size() > 1 && d[1] == 1; }).code,
                  kEnd);
    }
};

TEST_F(KitServerTest, FirstPlayerIsAcceptedWelcomedAndSeesItsInputInFrames)
{
    Client a;
    ASSERT_TRUE(a.open(server.port));
    ASSERT_NE(a.wait_for(SMSG_FRAME).code, kEnd);
    a.send(CMSG_JOIN, SEQ_UNSEQUENCED, join_payload(3, 1, LEVEL_NONE, "ALPHA"));
    // ACCEPT: the server's level (the client named none), the protocol version and the slot.
    const Msg acc = a.wait_for(SMSG_ACCEPT);
    EXPECT_EQ(acc.code, 0x087fu);
    ASSERT_EQ(acc.data.size(), smsg_accept_msg::bytes) << "level, version, slot and the session's proof";
    EXPECT_EQ(Bytes(acc.data.begin(), acc.data.begin() + 3), (Bytes{5, MD_PROTOCOL_VERSION, 0}));

    a.send(CMSG_READY, SEQ_UNSEQUENCED);
    // WELCOME: position, slot 0, time limit 4800 and kill limit 7 (little-endian).
    const Msg w = a.wait_for(SMSG_WELCOME);
    ASSERT_EQ(w.code >> 8, 0x01u);
    EXPECT_LT(w.seq(), SEQ_COUNT);
    ASSERT_EQ(w.data.size(), 10u);
    EXPECT_EQ(Bytes(w.data.begin() + 1, w.data.end()), (Bytes{0, 0xc0, 0x12, 0, 0, 7, 0, 0, 0}));
    // PLAYER_JOINED: slot 0, colour 3, ship 1, the name.
    const Msg j = a.wait_for(SMSG_PLAYER_JOINED);
    ASSERT_EQ(j.code >> 8, 0x05u);
    EXPECT_EQ(Bytes(j.data.begin() + 1, j.data.end()), (Bytes{0, 3, 1, 'A', 'L', 'P', 'H', 'A'}));

    // Input bytes 0-6 (byte 2 unchanged at 0, byte 7 zero: no misc pair).
    a.send(CMSG_INPUT, SEQ_UNSEQUENCED, {0x11, 0x22, 0x00, 0x44, 0x55, 0x66, 0x02, 0x00});
    // Changed bytes only (mask 0x80 | 0b1111011), or every byte when the announcing frame carried them.
    const Bytes changed = {0xfb, 0x11, 0x22, 0x44, 0x55, 0x66, 0x02};
    const Bytes all = {0xff, 0x11, 0x22, 0x00, 0x44, 0x55, 0x66, 0x02};
    const Msg f = a.wait_for(SMSG_FRAME, [&](const Bytes& d) { return d == changed || d == all; });
    EXPECT_EQ(f.code >> 8, 0x00u);

    // Every sequenced message carries the next number (mod 120); unsequenced ones 0x7f.
    const std::vector<Msg> got = a.messages();
    int last = -1;
    for (const Msg& m : got) {
        if (m.code > 0xffff)
            continue;
        if (!is_sequenced(m)) {
            EXPECT_EQ(m.seq(), SEQ_UNSEQUENCED) << std::hex << m.code;
            continue;
        }
        if (last >= 0) {
            EXPECT_EQ(m.seq(), (last + 1) % SEQ_COUNT) << std::hex << m.code;
        }
        last = m.seq();
    }
    a.close();
    EXPECT_TRUE(server.read_until("mdserver: player 1 left (connection closed, reason 0)")) << server.output;
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output.find("mdserver: player 1 from udp/127.0.0.1/"), std::string::npos)
        << server.output;
}

// A client gone without its disconnect arriving, and a new one that the system gives the same
// port (a restarted game): its kit session has the same local id as the old one, so the old
// session's traffic would reach it as its own and the old stream's numbers would hide the new
// stream's. The new client is accepted; the old session is closed once the new one spoke.
TEST_F(KitServerTest, NewClientAtAGoneClientsAddressHearsItsOwnSession)
{
    const uint16_t local_port = free_udp_port();
    TLADDR local{}, remote{};
    ASSERT_EQ(MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(local_port)).c_str(), &local), 0);
    ASSERT_EQ(MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(server.port)).c_str(), &remote), 0);
    const auto open_from_port = [&](Client& c) {
        auto* holder = new std::shared_ptr<Inbox>(c.in);
        c.sess = MPSessOpenEx(0, &local, &remote, Client::handler, holder, kEnd);
        if (c.sess == nullptr) {
            delete holder;
            return false;
        }
        MPSessDestroyCBFSet(c.sess, Client::destroyed);
        return MPCReqNoResp(c.sess, uint32_t(CMSG_KEEPALIVE) << 8 | SEQ_UNSEQUENCED, nullptr, 0) == 0;
    };

    // The old client hears frames for a while (its session's numbers run well ahead of a new
    // session's), then its channel goes without a disconnect.
    Client old;
    ASSERT_TRUE(open_from_port(old));
    ASSERT_TRUE(wait_until([&] { return old.count(SMSG_FRAME) >= 30; }));
    MPMuxClose(old.sess->mux);
    old.close();
    // Silent past the bound a live client never reaches.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (KIT_SERVER_STALE_TICKS + 3)));

    Client fresh;
    ASSERT_TRUE(open_from_port(fresh));
    ASSERT_NE(fresh.wait_for(SMSG_FRAME).code, kEnd);
    // JOIN until accepted, as a game client does (the first may come while the old session's
    // close is under way).
    EXPECT_TRUE(wait_until([&] {
        fresh.send(CMSG_JOIN, SEQ_UNSEQUENCED, join_payload(3, 1, LEVEL_NONE, "AGAIN"));
        return fresh.wait_for(SMSG_ACCEPT, nullptr, 300).code == 0x087fu;
    }, 5000));
    EXPECT_TRUE(server.read_until("mdserver: peer 1 closed: peer 2 came from its address")) << server.output;
    fresh.close();
}

TEST_F(KitServerTest, SecondPlayerGetsSnapshotFromTheFirstAndTheMask)
{
    Client a, b;
    join_first(a, "ALPHA");
    ASSERT_TRUE(b.open(server.port));
    accept(b, join_payload(4, 2, LEVEL_NONE, "BRAVO"));
    // Both see the snapshot request naming slot 0 and the mask of the players in the game (slot
    // 0) with the joiner's slot 1, at the same position.
    for (Client* c : {&a, &b}) {
        const Msg req = c->wait_for(SMSG_SNAPSHOT_REQ);
        ASSERT_EQ(req.code >> 8, 0x04u);
        ASSERT_EQ(req.data.size(), 2u);
        EXPECT_EQ(req.data[1], 0);
        const Msg mask = c->wait_for(SMSG_PLAYER_MASK);
        ASSERT_EQ(mask.code >> 8, 0x02u);
        EXPECT_EQ(mask.seq(), (req.seq() + 1) % SEQ_COUNT);  // sent right after the request
        EXPECT_EQ(mask.data, (Bytes{0x01, 0x00, req.data[0], 1}));
    }
    EXPECT_EQ(b.count(SMSG_WELCOME), 0u);
    ASSERT_TRUE(wait_placing_frame(a));
    a.send(CMSG_SNAPSHOT_END, 0, {REC_SNAPSHOT_CHUNK, 0});
    const Msg j = b.wait_for(SMSG_PLAYER_JOINED, [](const Bytes& d) { return d.size() > 1 && d[1] == 1; });
    ASSERT_EQ(j.code >> 8, 0x05u);
    EXPECT_EQ(Bytes(j.data.begin() + 1, j.data.end()), (Bytes{1, 4, 2, 'B', 'R', 'A', 'V', 'O'}));
    // The donor's records ride in its entry of a frame: an unchanged slot (0x80), or every byte
    // when they made the placing frame, then the empty snapshot chunk.
    const Bytes unchanged = {0x80, REC_SNAPSHOT_CHUNK, 0};
    const Bytes forced = {0xff, 0, 0, 0, 0, 0, 0, 0, REC_SNAPSHOT_CHUNK, 0};
    EXPECT_NE(b.wait_for(SMSG_FRAME, [&](const Bytes& d) { return d == unchanged || d == forced; }).code, kEnd);
}

TEST_F(KitServerTest, ClosedPlayerIsAnnouncedAsLeftToTheOthers)
{
    Client a, b;
    join_first(a, "ALPHA");
    join_second(a, b, "BRAVO");
    b.close();
    const Msg left = a.wait_for(SMSG_PLAYER_LEFT);
    ASSERT_EQ(left.code >> 8, 0x06u);
    ASSERT_EQ(left.data.size(), 2u);
    EXPECT_EQ(left.data[1], 1);  // B's slot
    // A new player joins beside A alone (B's bit is gone from the mask).
    Client c;
    ASSERT_TRUE(c.open(server.port));
    accept(c, join_payload(5, 1, LEVEL_NONE, "CHARLIE"));
    const Msg mask = c.wait_for(SMSG_PLAYER_MASK);
    ASSERT_EQ(mask.data.size(), 4u);
    EXPECT_EQ(mask.data[0], 0x01);  // only A in the game
    EXPECT_EQ(mask.data[1], 0x00);
    // C takes B's old slot 1, or slot 2 when it connected before the freeing tick had finished.
    EXPECT_TRUE(mask.data[3] == 1 || mask.data[3] == 2) << int(mask.data[3]);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output.find("mdserver: player 2 left (connection closed, reason 0)"), std::string::npos)
        << server.output;
    EXPECT_NE(server.output.find("mdserver: player 3 from "), std::string::npos) << server.output;
}

// Each player's leave is one line with its reason and one count: a goodbye (answered with BYE,
// the session closed after it) in the words of the reason it gives, with the session's proof, and
// a session closed without one, with the kit's close reason.
TEST_F(KitServerTest, EachLeaveIsOneLineWithItsReason)
{
    struct Case {
        bool goodbye;
        Bytes reason;  // the goodbye's payload
        const char* line;
    };
    const Case cases[] = {
        {true, {NET_END_LEAVE_TAKEN}, "mdserver: player 1 left (said goodbye)\n"},
        {true, {NET_END_OUT_OF_STEP}, "mdserver: player 2 left: its game fell out of step\n"},
        {true, {NET_END_NO_ANSWER}, "mdserver: player 3 left: it heard nothing from the host\n"},
        {true, {NET_END_BAD_WORLD}, "mdserver: player 4 left: the world it was sent failed its check\n"},
        {true, {NET_END_BAD_FRAME}, "mdserver: player 5 left: a frame it was sent was malformed\n"},
        {true, {NET_END_TOO_FAR_BEHIND}, "mdserver: player 6 left: it fell too far behind the game\n"},
        {true, {200}, "mdserver: player 7 left (said goodbye)\n"},  // a reason this host does not know
        {false, {}, "mdserver: player 8 left (connection closed, reason 0)\n"},
    };
    for (const Case& c : cases) {
        Client p;
        join_first(p, c.goodbye ? "BYE" : "GONE");
        if (c.goodbye) {
            Bytes goodbye = c.reason;
            for (uint8_t b : p.proof())
                goodbye.push_back(b);
            p.send(CMSG_LEAVE, SEQ_UNSEQUENCED, goodbye);
            const Msg bye = p.wait_for(SMSG_BYE);
            ASSERT_EQ(bye.data, (Bytes{NET_END_LEAVE_TAKEN})) << server.output;
            EXPECT_TRUE(server.read_until(c.line)) << server.output;
        }
        p.close();
    }
    // The last player's line comes after the others' sessions closed (one channel, in order).
    EXPECT_TRUE(server.read_until(std::end(cases)[-1].line)) << server.output;
    EXPECT_EQ(server.stop(), 0);
    for (const Case& c : cases) {
        const std::string line = c.line;
        const size_t from = line.find("player ");
        const std::string player = line.substr(from, line.find(" left") - from + 1);  // "player N "
        size_t lines = 0;
        for (size_t at = server.output.find(player); at != std::string::npos; at = server.output.find(player, at + 1)) {
            const std::string rest = server.output.substr(at, server.output.find('\n', at) - at);
            lines += rest.find(" left") != std::string::npos || rest.find(" closed") != std::string::npos;
        }
        EXPECT_EQ(lines, 1u) << player << server.output;
    }
    EXPECT_NE(server.output.find("(8 joined, 8 left, "), std::string::npos) << server.output;
}

TEST_F(KitServerTest, SeventeenthJoinIsRefused)
{
    // Slots go to JOINs, in the order they came, and each is accepted in its own slot (joins go on
    // side by side); the seventeenth is refused: the game is full.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < NET_SLOTS + 1; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->open(server.port)) << i;
        ASSERT_NE(clients.back()->wait_for(SMSG_FRAME).code, kEnd) << i;
        clients.back()->send(CMSG_JOIN, SEQ_UNSEQUENCED, join_payload(uint8_t(i % NET_SLOTS), 1, LEVEL_NONE, "P"));
        if (i == 0) {
            ASSERT_NE(clients[0]->wait_for(SMSG_ACCEPT).code, kEnd);
            clients[0]->send(CMSG_READY, SEQ_UNSEQUENCED);
            ASSERT_NE(clients[0]->wait_for(SMSG_PLAYER_JOINED).code, kEnd);
        }
        // The open ones keep speaking, as clients do: a slot silent for 9 s is freed, and opening
        // seventeen sessions can take that long on a slow machine.
        for (int k = 0; k <= i && k < NET_SLOTS; ++k)
            clients[k]->send(CMSG_KEEPALIVE, SEQ_UNSEQUENCED, {});
    }
    Client& late = *clients.back();
    const Msg r = late.wait_for(SMSG_REFUSE);
    EXPECT_EQ(r.code, 0x097fu);
    EXPECT_EQ(r.data, (Bytes{NET_END_NO_SLOT, MD_PROTOCOL_VERSION}));
    std::set<uint8_t> slots;
    for (int i = 0; i < NET_SLOTS; ++i) {
        const Msg a = clients[i]->wait_for(SMSG_ACCEPT);
        ASSERT_EQ(a.data.size(), smsg_accept_msg::bytes) << i;
        slots.insert(a.data[2]);
    }
    EXPECT_EQ(slots.size(), size_t(NET_SLOTS)) << "each joiner its own slot";
    // A repeat of the late JOIN is never accepted.
    late.send(CMSG_JOIN, SEQ_UNSEQUENCED, join_payload(1, 1, LEVEL_NONE, "LATE"));
    EXPECT_FALSE(wait_until([&] { return late.count(SMSG_ACCEPT) > 0; }, 1000));
    for (int i = 0; i < NET_SLOTS; ++i)
        EXPECT_EQ(clients[i]->count(SMSG_REFUSE), 0u) << i;
}

// A joiner of the next protocol version is refused naming the server's version, and the log
// names both.
TEST_F(KitServerTest, AJoinerOfTheNextVersionIsRefusedAndLoggedWithBoth)
{
    Client c;
    ASSERT_TRUE(c.open(server.port));
    ASSERT_NE(c.wait_for(SMSG_FRAME).code, kEnd);
    Bytes join = join_payload(2, 1, LEVEL_NONE, "NEXT");
    join[3] = uint8_t(MD_PROTOCOL_VERSION + 1);
    c.send(CMSG_JOIN, SEQ_UNSEQUENCED, join);
    const Msg r = c.wait_for(SMSG_REFUSE);
    EXPECT_EQ(r.code, 0x097fu);
    EXPECT_EQ(r.data, (Bytes{NET_END_VERSION, MD_PROTOCOL_VERSION}));
    EXPECT_EQ(c.count(SMSG_ACCEPT), 0u);
    c.close();
    ASSERT_EQ(server.stop(), 0);
    const std::string line = "refused: another protocol version (it speaks " +
                             std::to_string(MD_PROTOCOL_VERSION + 1) + ", this server " +
                             std::to_string(MD_PROTOCOL_VERSION) + ")";
    EXPECT_NE(server.output.find(line), std::string::npos) << server.output;
}

TEST_F(KitServerTest, BadMessagesLeaveTheServerServing)
{
    Client bad;
    ASSERT_TRUE(bad.open(server.port));
    ASSERT_NE(bad.wait_for(SMSG_FRAME).code, kEnd);
    // Before any JOIN, and with every field out of range afterwards.
    const struct {
        uint8_t kind, seq;
        Bytes payload;
    } cases[] = {
        {CMSG_INPUT, SEQ_UNSEQUENCED, {1, 2, 3}},                    // short input
        {CMSG_JOIN, SEQ_UNSEQUENCED, {}},                            // empty join
        {CMSG_JOIN, SEQ_UNSEQUENCED, {200, 1, 5}},                   // colour past the 16 teams
        {CMSG_JOIN, SEQ_UNSEQUENCED, {1, 9, 5}},                     // no such ship code
        {CMSG_JOIN, SEQ_UNSEQUENCED, {1, 1, 99}},                    // no such level
        {CMSG_RECORDS, 0, {200, 1, 2}},                              // unknown record type
        {CMSG_RECORDS, 1, {REC_CHAT, 50, 'x'}},                      // chat cut by the end
        {CMSG_RECORDS, 120, {REC_MISC_BYTE, 1}},                     // number past 119
        {CMSG_RESEND_REQ, SEQ_UNSEQUENCED, {120, 255}},              // numbers past 119
        {CMSG_READY, SEQ_UNSEQUENCED, {1}},                          // READY with data
        {0xff, 0xff, Bytes(300, 0xee)},                              // unknown kind
        {0x07, 0xf2, {}},                                            // a peer's request coded as 2034
    };
    for (const auto& c : cases)
        bad.send(c.kind, c.seq, c.payload);
    Client good;
    join_first(good, "GOOD");
    const Msg w = good.wait_for(SMSG_WELCOME);
    ASSERT_EQ(w.data.size(), 10u);
    EXPECT_EQ(w.data[1], 1);  // slot 0 is the bad peer's
    EXPECT_EQ(bad.count(SMSG_ACCEPT), 0u);
    EXPECT_EQ(server.stop(), 0);
}

// The game's own client layer (client_receive as the session handler, client_send through
// MPCReqNoResp) through the join handshake with the server.
TEST_F(KitServerTest, GameClientLayerJoins)
{
    using layer = game_client_layer;
    ASSERT_NO_FATAL_FAILURE(layer::connect(server.port, [](const uint8_t*, uint32_t) { return 1; }));
    ASSERT_NO_FATAL_FAILURE(layer::join("DELT"));
    ASSERT_TRUE(wait_until([] { return client_join_state.load() == JOIN_JOINED; }));
    EXPECT_FALSE(join_refused.load());
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(net_bad_messages.load(), 0u);
    MPSessClose(layer::session);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output.find("mdserver: player 1 from "), std::string::npos);
    layer::reset();
}

// A world whose packed snapshot is 30,000 bytes (120 chunks, one a tick): the joiner, the game's
// own client layer, keeps every frame of its wait in its input ring and gets in; the donor, which
// keeps sending, is not dropped.
TEST_F(KitServerTest, AJoinerGetsIntoAWorldOf30000BytesAndNobodyIsDropped)
{
    // The image: bytes that pack to exactly 30,000.
    Bytes image(27000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = (i % 9 < 1) ? 0 : uint8_t(i * 29 + 7);
    Bytes packed(zero_pack_bound(image.size()));
    Bytes work = image;
    work.resize(packed.size());
    int64_t n = zero_pack(work.data(), image.size(), work.size());
    ASSERT_GT(n, 0);
    while (n < 30000) {  // grow the image until it packs to 30,000 bytes or just over
        image.push_back(uint8_t(image.size() * 31 + 1) | 1);
        work = image;
        work.resize(zero_pack_bound(image.size()));
        n = zero_pack(work.data(), image.size(), work.size());
    }
    packed.assign(work.begin(), work.begin() + n);
    ASSERT_GE(packed.size(), 30000u);
    ASSERT_LE(packed.size(), 30002u);

    Client donor;
    join_first(donor, "DONOR");

    using layer = game_client_layer;
    static std::atomic<uint32_t> started_size;
    started_size = 0;
    ASSERT_NO_FATAL_FAILURE(layer::connect(server.port, [](const uint8_t*, uint32_t size) {
        started_size = size;
        return 1;
    }));
    ASSERT_NO_FATAL_FAILURE(layer::join("JOIN"));

    // The donor sends the world as a client does: one message a tick, each filled to 255 bytes,
    // then the end; it paces itself by the frames it receives.
    ASSERT_NE(donor.wait_for(SMSG_SNAPSHOT_REQ).code, kEnd);
    ASSERT_TRUE(wait_placing_frame(donor));
    uint32_t full = 0;
    size_t at = 0;
    while (at <= packed.size()) {
        const size_t frames = donor.count(SMSG_FRAME);
        if (at == packed.size()) {
            donor.send_full(CMSG_SNAPSHOT_END, full, {REC_SNAPSHOT_CHUNK, 0});
            ++at;
        } else {
            const size_t k = std::min<size_t>(251, packed.size() - at);
            Bytes chunk = {REC_SNAPSHOT_CHUNK, uint8_t(k)};
            chunk.insert(chunk.end(), packed.begin() + long(at), packed.begin() + long(at + k));
            donor.send_full(CMSG_RECORDS, full, chunk);
            at += k;
        }
        ++full;
        layer::hello();  // the joiner's send tick speaks too
        ASSERT_TRUE(wait_until([&] { return donor.count(SMSG_FRAME) > frames; }));
    }
    // The joiner is announced with every frame of its wait still in its ring, and its world starts;
    // from then on the simulation takes the frames (here the test), as nobody else drains the ring.
    uint32_t loss_at_start = 0, ticks_at_start = 0;
    ASSERT_TRUE(wait_until([&] {
        client_world_start_apply();
        if (client_join_state.load() != JOIN_JOINED || client_world_start_pending.load() != WORLD_START_NONE)
            return false;
        loss_at_start = net_loss_count.load();
        ticks_at_start = input_frame_ring.pending_ticks.load();
        return true;
    }, 10000)) << "state " << client_join_state.load() << " pending " << client_world_start_pending.load()
                << " loss " << net_loss_count.load() << " ticks " << input_frame_ring.pending_ticks.load()
                << " refused " << client_snapshots_refused.load() << " foreign " << client_foreign_chunks.load()
                << " bad " << net_bad_messages.load() << "\n"
                << (server.stop(), server.output);
    while (input_ring_take_tick()) {
    }
    EXPECT_EQ(loss_at_start, 0u);
    EXPECT_FALSE(join_refused.load());
    EXPECT_LT(ticks_at_start, 508u);
    EXPECT_GE(started_size.load(), image.size());
    EXPECT_EQ(donor.count(SMSG_PLAYER_LEFT), 0u);
    MPSessClose(layer::session);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.output.find(" dropped:"), std::string::npos) << server.output;
    EXPECT_NE(server.output.find("player 2 joined the game in slot 1"), std::string::npos) << server.output;
    layer::reset();
}

// Players flooding the game with maximal chat records every tick: each is held to the host's
// record rate (the excess dropped, the sender alone told), so a player that only plays receives
// a modem's share at most. Prints the bystander's download with none, one and three flooding.
TEST_F(KitServerTest, FloodingPlayersAreHeldToTheRecordRate)
{
    constexpr int kPlayers = 4;  // slot 0 the bystander (and every joiner's donor), 1-3 flooders
    std::vector<std::unique_ptr<Client>> c;
    std::atomic<int> talking_count{0};
    std::atomic<bool> talking{true};
    // Every opened player speaks every 100 ms, as a client's send tick does.
    std::thread talk([&] {
        while (talking.load()) {
            for (int i = 0; i < talking_count.load(); ++i)
                MPCReqNoResp(c[size_t(i)]->sess, uint32_t(CMSG_INPUT) << 8 | SEQ_UNSEQUENCED, Bytes(8, 0).data(), 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct stop_talking {
        std::atomic<bool>& t;
        std::thread& th;
        ~stop_talking()
        {
            t.store(false);
            th.join();
        }
    } stopper{talking, talk};
    for (int i = 0; i < kPlayers; ++i)
        c.push_back(std::make_unique<Client>());
    ASSERT_NO_FATAL_FAILURE(join_first(*c[0], "STILL"));
    talking_count = 1;
    Client& bystander = *c[0];
    for (int i = 1; i < kPlayers; ++i) {
        ASSERT_TRUE(c[size_t(i)]->open(server.port));
        talking_count = i + 1;
        accept(*c[size_t(i)], join_payload(uint8_t(4 + i), 1, LEVEL_NONE, "FLOOD" + std::to_string(i)));
        // The bystander ends each snapshot it is asked for once the placing frame came.
        ASSERT_TRUE(wait_until([&] { return bystander.count(SMSG_PLAYER_MASK) >= size_t(i); }));
        uint32_t frame = 0;
        {
            int masks = 0;
            for (const Msg& m : bystander.messages())
                if (m.code <= 0xffff && m.kind() == SMSG_PLAYER_MASK && ++masks == i)
                    frame = (m.seq() + 1u) % SEQ_COUNT;
        }
        ASSERT_TRUE(wait_until([&] {
            for (const Msg& m : bystander.messages())
                if (m.code == frame)
                    return true;
            return false;
        }));
        bystander.send(CMSG_SNAPSHOT_END, uint8_t(i - 1), {REC_SNAPSHOT_CHUNK, 0});
        ASSERT_NE(c[size_t(i)]->wait_for(SMSG_PLAYER_JOINED, [i](const Bytes& d) { return d.size() > 1 && d[1] == i; }).code,
                  kEnd);
    }
    // A maximal records message: one chat record of 250 characters.
    Bytes flood = {REC_CHAT, 250};
    flood.resize(252, 'x');
    uint32_t seq[kPlayers] = {};
    // The bystander's download (game message bytes a second) over `seconds` with `flooders`
    // flooding every 100 ms, measured after the first second (the burst allowance).
    auto measure = [&](int flooders, int seconds) {
        size_t from = 0;
        const auto start = std::chrono::steady_clock::now();
        auto t0 = start;
        for (int tick = 0; tick < seconds * 10; ++tick) {
            if (tick == 10) {
                from = bystander.bytes();
                t0 = std::chrono::steady_clock::now();
            }
            for (int i = 1; i <= flooders; ++i) {
                c[size_t(i)]->send_full(CMSG_RECORDS, seq[i], flood);
                ++seq[i];
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tick + 1)));
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return double(bystander.bytes() - from) / s;
    };
    const double quiet = measure(0, 4);
    const double one = measure(1, 7);
    const double three = measure(3, 7);
    std::printf("bystander's download (game bytes/s): no flooder %.0f, one flooder %.0f, three flooders %.0f\n", quiet,
                one, three);
    // A flooder adds at most the record rate and its records' place in the frame; the whole stays
    // well inside a 28.8 kbit/s modem (3,600 bytes/s less the datagrams' headers).
    const double per_flooder = RECORD_RATE_BYTES * 1.25;
    EXPECT_LT(one, quiet + per_flooder) << quiet;
    EXPECT_LT(three, quiet + 3 * per_flooder) << quiet;
    EXPECT_LT(three, 1800.0);
    // Each flooder alone was told; the bystander never.
    for (int i = 1; i < kPlayers; ++i) {
        const Msg told = c[size_t(i)]->wait_for(SMSG_RECORDS_LIMITED);
        ASSERT_NE(told.code, kEnd) << i;
        ASSERT_EQ(told.data.size(), SMSG_RECORDS_LIMITED_BYTES);
        EXPECT_GT(told.data[0] | told.data[1] << 8, 0) << i;
    }
    EXPECT_EQ(bystander.count(SMSG_RECORDS_LIMITED), 0u);
    // Nobody was dropped for it.
    for (int i = 0; i < kPlayers; ++i)
        EXPECT_EQ(c[size_t(i)]->count(SMSG_PLAYER_LEFT), 0u) << i;
}

// The closing line's counts agree with the log: a player dropped for a stream with a hole its own
// store can no longer fill counts as one dropped; requests from nobody are counted apart.
TEST_F(KitServerTest, ClosingCountsAgreeWithTheLog)
{
    Client a, b;
    join_first(a, "ALPHA");
    ASSERT_NO_FATAL_FAILURE(join_second(a, b, "BRAVO"));
    // B's messages come from far past the host's window for it, one after another.
    for (uint32_t full = 600; full < 604; ++full)
        b.send_full(CMSG_KEEPALIVE, full);
    ASSERT_NE(a.wait_for(SMSG_PLAYER_LEFT).code, kEnd);
    a.close();
    b.close();
    ASSERT_EQ(server.stop(), 0);
    size_t logged = 0;
    for (size_t at = 0; (at = server.output.find(" dropped:", at)) != std::string::npos; ++at)
        ++logged;
    EXPECT_EQ(logged, 1u) << server.output;
    // "mdserver: stopped on signal 15 (... N dropped...)"
    const size_t closing = server.output.find("stopped on signal");
    ASSERT_NE(closing, std::string::npos) << server.output;
    const size_t word = server.output.find(" dropped", closing);
    ASSERT_NE(word, std::string::npos) << server.output;
    const size_t number = server.output.find_last_of(", (", word - 1) + 1;
    EXPECT_EQ(server.output.substr(number, word - number), std::to_string(logged)) << server.output;
}

// Large worlds sent by the game's own client layer as the donor (its send tick on a thread of the
// test, as the input timer runs it) to a joiner speaking by hand: a world that packs to 30,000
// bytes while the donor stalls for a second, and one of 60,000 bytes on a clean link. Each joins
// within the frames a joiner's ring holds, with the world whole; nobody is dropped.
TEST_F(KitServerTest, LargeWorldsReachTheirJoinerFromTheGamesDonor)
{
    const struct {
        size_t bytes;
        int stall_ms;  // the donor's send tick stops this long, 2 s into the snapshot
    } cases[] = {{30000, 1000}, {60000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A fresh server per world (each case starts from an empty game).
        if (c.bytes != cases[0].bytes) {
            ASSERT_EQ(server.stop(), 0);
            ASSERT_TRUE(server.start({"--level", "5"}));
        }
        Bytes image(c.bytes);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint8_t(i * 29 + 7 + i / 251);
        using layer = game_client_layer;
        ASSERT_NO_FATAL_FAILURE(layer::connect(server.port, [](const uint8_t*, uint32_t) { return 1; }));
        ASSERT_NO_FATAL_FAILURE(layer::join("DONR"));
        ASSERT_TRUE(wait_until([] { return client_join_state.load() == JOIN_JOINED; }));
        session_ready = true;  // what the session start does once the donor is in
        std::atomic<bool> ticking{true}, stalled{false};
        std::thread timer([&] {
            while (ticking.load()) {
                if (!stalled.load())
                    client_send_tick();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        struct stop_timer {
            std::atomic<bool>& t;
            std::thread& th;
            void stop()
            {
                t.store(false);
                if (th.joinable())
                    th.join();
            }
            ~stop_timer() { stop(); }
        } stopper{ticking, timer};

        Client joiner;
        ASSERT_TRUE(joiner.open(server.port));
        accept(joiner, join_payload(4, 2, LEVEL_NONE, "BIG"));
        ASSERT_TRUE(wait_placing_frame(joiner));
        const Msg mask = joiner.wait_for(SMSG_PLAYER_MASK);
        // The simulation would build the world at the placing frame and hand it to the send tick.
        snapshot_send_start(image.data(), uint32_t(image.size()));
        if (c.stall_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms));
            stalled = false;
        }
        std::atomic<bool> speaking{true};
        std::thread speak([&] {  // the joiner's own send tick: its input every 100 ms
            while (speaking.load()) {
                MPCReqNoResp(joiner.sess, uint32_t(CMSG_INPUT) << 8 | SEQ_UNSEQUENCED, Bytes(8, 0).data(), 8);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const Msg joined = joiner.wait_for(SMSG_PLAYER_JOINED, [](const Bytes& d) { return d.size() > 1 && d[1] == 1; });
        speaking = false;
        speak.join();
        EXPECT_NE(joined.code, kEnd) << "refusals " << joiner.count(SMSG_REFUSE);
        EXPECT_EQ(joiner.count(SMSG_REFUSE), 0u);
        // The world as the joiner's frames carried it (slot 0's entry, in the order they came),
        // and the frames the joiner's ring had to hold from the placement to the announcement.
        Bytes world;
        bool ended = false;
        size_t frames = 0;
        for (const Msg& m : joiner.messages()) {
            if (m.code > 0xffff || m.kind() != SMSG_FRAME || m.seq() >= SEQ_COUNT)
                continue;
            if (((m.seq() + SEQ_COUNT - mask.seq()) % SEQ_COUNT) > 100 || ended)
                continue;  // before the placement, or after the end
            ++frames;
            frame_reader r(m.data.data(), m.data.size());
            frame_slot_entry e;
            if (!r.next_slot(e))
                continue;
            net_record_view rec;
            while (r.next_record(rec))
                if (rec.type == REC_SNAPSHOT_CHUNK) {
                    ended = ended || rec.payload[0] == 0;
                    world.insert(world.end(), rec.payload + 1, rec.payload + 1 + rec.payload[0]);
                }
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(world.size(), image.size());
        EXPECT_TRUE(world == image) << "the world arrived changed";
        EXPECT_LT(frames, 124u) << "frames the joiner held while the world came";
        std::printf("a world of %zu bytes (donor stall %d ms) arrived in %zu frames\n", c.bytes, c.stall_ms, frames);
        stopper.stop();  // the donor's send tick ends before its session goes
        MPSessClose(layer::session);
        layer::reset();
    }
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(server.output.find(" dropped:"), std::string::npos) << server.output;
    EXPECT_EQ(server.output.find(" refused:"), std::string::npos) << server.output;
}

// The game's session start in direct-UDP mode (667), with the server's address in the player's
// setting, joins the server and stops again.
TEST_F(KitServerTest, DirectUdpSessionJoinsAndLeaves)
{
    GameClient game(2);
    ASSERT_TRUE(game.server("udp/127.0.0.1/" + std::to_string(server.port)));

    EXPECT_EQ(net_session(NET_SESSION_JOIN), 1) << net_session_status();  // any mode is a kit join
    EXPECT_TRUE(session_ready.load());
    EXPECT_EQ(client_join_state.load(), JOIN_JOINED);
    EXPECT_TRUE(server.read_until("mdserver: player 1 from "));
    EXPECT_EQ(net_session(NET_SESSION_STOP), 1);  // the game says goodbye
    EXPECT_TRUE(server.read_until("mdserver: player 1 left (said goodbye)")) << server.output;
}

// The game's player that stops after a loss it found itself says goodbye all the same, and the
// server names the reason; one that leaves by choice said goodbye as before.
TEST_F(KitServerTest, AGamePlayerThatLostItsGameTellsTheServerWhy)
{
    struct Case {
        uint8_t loss;  // NET_END_NONE: none, it leaves by choice
        const char* line;
    };
    const Case cases[] = {
        {NET_END_OUT_OF_STEP, "mdserver: player 1 left: its game fell out of step"},
        {NET_END_NO_ANSWER, "mdserver: player 2 left: it heard nothing from the host"},
        {NET_END_NONE, "mdserver: player 3 left (said goodbye)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        GameClient game(2);
        ASSERT_TRUE(game.server("udp/127.0.0.1/" + std::to_string(server.port)));
        ASSERT_EQ(net_session(NET_SESSION_JOIN), 1) << net_session_status();
        if (c.loss != NET_END_NONE) {
            net_loss_note(c.loss);
            net_loss_count.store(NET_LOSS_HARD);
        }
        EXPECT_EQ(net_session(NET_SESSION_STOP), 1);
        EXPECT_TRUE(server.read_until(c.line)) << server.output;
    }
}

// A server on the IPv6 loopback (no --allow-remote needed) takes the game's join named by an
// IPv6 literal, and names the player's address in bracket form.
TEST_F(KitServerTest, IPv6LoopbackServerTakesTheGamesJoin)
{
    ServerProcess six;
    ASSERT_TRUE(six.start({"--address", "udp/[::1]/*"})) << six.output;
    const std::string head = "listening on udp/[::1]/";
    const size_t at = six.output.find(head);
    ASSERT_NE(at, std::string::npos) << six.output;
    const int port = std::atoi(six.output.c_str() + at + head.size());
    ASSERT_GT(port, 0);
    GameClient game(2);
    ASSERT_TRUE(game.server("udp/[::1]/" + std::to_string(port)));
    EXPECT_EQ(net_session(NET_SESSION_JOIN), 1) << net_session_status();
    EXPECT_EQ(client_join_state.load(), JOIN_JOINED);
    EXPECT_TRUE(six.read_until("mdserver: player 1 from udp/[::1]/")) << six.output;
    EXPECT_EQ(net_session(NET_SESSION_STOP), 1);
    EXPECT_TRUE(six.read_until("mdserver: player 1 left (said goodbye)")) << six.output;
    EXPECT_EQ(six.stop(), 0);
}

// Hostile peers against the server, one attack at a time on a fresh server; after each, a real
// player (the game's own join) gets into the game within 60 s, retrying a failed start as a
// player would. Attackers that must look alive keep talking until the player is in.
TEST_F(KitServerTest, AfterEachAttackARealPlayerStillJoins)
{
    struct Attack {
        const char* name;
        std::function<void(KitServerTest&)> start;
        // Sent by each attacker client every 100 ms while the player joins.
        std::function<void(Client&)> talk;
        bool forged = false;  // the raw player of the forged datagram must still be there
    };
    std::vector<std::unique_ptr<Client>> attackers;
    std::vector<int> sockets;
    auto raw_to_server = [&](const Bytes& datagram) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(server.port);
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(datagram.size()));
    };
    auto attacker = [&](bool heartbeats) {
        attackers.push_back(std::make_unique<Client>());
        Client& c = *attackers.back();
        TLADDR remote{};
        const std::string text = "udp/127.0.0.1/" + std::to_string(server.port);
        ASSERT_EQ(MPStrToTlAddr(text.c_str(), &remote), 0);
        ASSERT_TRUE(heartbeats ? c.open_to(remote, kEnd) : c.open_to(remote, MP_SOPT_HB_TX, intptr_t(0), kEnd));
    };
    const Bytes input(8, 0);
    const Attack attacks[] = {
        {"65 channels waiting for the rest of a long first message",
         [&](KitServerTest&) {
             // A full datagram whose header announces 1000 data bytes.
             Bytes first = {0xc0, 0x04, 0x00, 0x05, 0x07, 0xd0, 0x00, 0x09};
             first.resize(UDP_MAX_DGRAM, 0x33);
             for (int i = 0; i < 65; ++i)
                 raw_to_server(first);
         },
         nullptr},
        {"16 silent peers without heartbeats hold every slot",
         [&](KitServerTest&) {
             for (int i = 0; i < NET_SLOTS; ++i)
                 attacker(false);
         },
         nullptr},
        {"an invalid first byte forged from a player's address",
         [&](KitServerTest& t) {
             // The player is a raw peer that connects by hand, so the forged datagram can come
             // from its very address; it must not close the player's channel (reason 1).
             const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
             ASSERT_GE(fd, 0);
             sockets.push_back(fd);
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             to.sin_port = htons(t.server.port);
             const Bytes connect = control_from_sid0(MPCTL_CONNECT, {102, 7, 0x7fffffff, 0x7fffffff, 10000, 3});
             ASSERT_EQ(::sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                       ssize_t(connect.size()));
             ASSERT_TRUE(t.server.read_until("mdserver: peer 1 connected from "));
             const uint8_t bad[4] = {0xff, 0, 0, 0};
             ASSERT_EQ(::sendto(fd, bad, sizeof bad, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
         },
         nullptr, true},
        {"a joiner that repeats its JOIN and never sends READY",
         [&](KitServerTest&) { attacker(true); },
         [&](Client& c) {
             c.send(CMSG_JOIN, SEQ_UNSEQUENCED, join_payload(1, 1, LEVEL_NONE, "STUCK"));
             c.send(CMSG_INPUT, SEQ_UNSEQUENCED, input);
         }},
        {"a player in the game that never sends the snapshot asked of it",
         [&](KitServerTest& t) {
             attackers.push_back(std::make_unique<Client>());
             t.join_first(*attackers.back(), "DONOR");
         },
         [&](Client& c) { c.send(CMSG_INPUT, SEQ_UNSEQUENCED, input); }},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        attack.start(*this);
        if (HasFatalFailure())
            return;
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        std::thread talker([&] {
            std::unique_lock<std::mutex> lock(m);
            while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; }))
                if (attack.talk)
                    for (auto& c : attackers)
                        attack.talk(*c);
        });
        bool joined = false;
        {
            GameClient game(2);
            ASSERT_TRUE(game.server("udp/127.0.0.1/" + std::to_string(server.port)));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!joined && std::chrono::steady_clock::now() < until) {
                joined = net_session(NET_SESSION_JOIN) == 1;
                if (!joined) {
                    net_session(NET_SESSION_STOP);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
            EXPECT_TRUE(joined) << net_session_status() << "\n" << server.output;
            if (joined && attack.forged) {
                // The forged datagram came before the player's join: the raw player is still there.
                EXPECT_TRUE(server.read_until("mdserver: player 2 from "));
                EXPECT_EQ(server.output.find("mdserver: player 1 left (channel lost, reason 1)"), std::string::npos)
                    << server.output;
            }
        }
        {
            std::lock_guard<std::mutex> g(m);
            stop = true;
        }
        cv.notify_all();
        talker.join();
        attackers.clear();
        for (int fd : sockets)
            ::close(fd);
        sockets.clear();
        // A fresh server for the next attack.
        EXPECT_EQ(server.stop(), 0) << server.output;
        server.output.clear();
        ASSERT_TRUE(server.start({"--level", "5"}));
    }
}

// A raw UDP socket on loopback that stands for an address forged by a stranger: it receives
// what the server sends there but never answers.
struct ForgedAddress {
    int fd = -1;
    size_t sent = 0, received = 0;
    explicit ForgedAddress()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0)
            ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~ForgedAddress()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool connect_to(uint16_t port, uint32_t conn_id)
    {
        const Bytes connect = control_from_sid0(MPCTL_CONNECT, {102, conn_id, 0x7fffffff, 0x7fffffff, 10000, 3});
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const bool ok = ::sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                        ssize_t(connect.size());
        sent += ok ? connect.size() : 0;
        return ok;
    }
    // Reads what arrives until `quiet_ms` pass without a datagram or `limit_ms` in all.
    void drain(int quiet_ms, int limit_ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        uint8_t buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) <= 0)
                return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                received += size_t(n);
        }
    }
};

// One connect sent in the name of an address that never answers, while a player is in the game
// and frames go out every 100 ms: the address gets the handshake's answer and the close, never the
// game's traffic, and so at most three times the bytes sent in its name.
TEST_F(KitServerTest, ForgedConnectGetsBackAtMostThreeTimesItsBytes)
{
    Client a;
    join_first(a, "ALPHA");
    ForgedAddress forged;
    ASSERT_GE(forged.fd, 0);
    ASSERT_TRUE(forged.connect_to(server.port, 0x1234));
    ASSERT_TRUE(server.read_until("mdserver: peer 2 connected from "));
    // Frames flow meanwhile: the player keeps speaking.
    std::atomic<bool> done{false};
    std::thread talker([&] {
        for (int i = 0; i < 200 && !done.load(); ++i) {
            a.send(CMSG_INPUT, SEQ_UNSEQUENCED, Bytes(8, uint8_t(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    forged.drain(200, 1000);
    EXPECT_TRUE(server.read_until("mdserver: peer 2 closed: it never answered")) << server.output;
    forged.drain(1000, 5000);  // the disconnect
    done.store(true);
    talker.join();
    EXPECT_GT(forged.received, 0u);  // the connect-ack
    EXPECT_LE(forged.received, 3 * forged.sent) << forged.received << " bytes back for " << forged.sent;
}

// `--timeout NetKitUnprovenMs` sets how long a peer that never proves its address is kept: a
// longer bound than the default 3 s keeps it past 3 s and closes it after the bound.
TEST_F(KitServerTest, TimeoutOptionSetsTheUnprovenPeersBound)
{
    EXPECT_EQ(server.stop(), 0) << server.output;
    server.output.clear();
    ASSERT_TRUE(server.start({"--level", "5", "--timeout", "NetKitUnprovenMs=6000"}));
    ForgedAddress forged;
    ASSERT_GE(forged.fd, 0);
    ASSERT_TRUE(forged.connect_to(server.port, 0x1234));
    ASSERT_TRUE(server.read_until("mdserver: peer 1 connected from "));
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.read_until("mdserver: peer 1 closed: it never answered")) << server.output;
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(5500));
}

// A bad time-out is refused with the reason before the server starts.
TEST(MdserverOptions, BadTimeoutsAreRefusedWithTheReason)
{
    const struct {
        const char* value;
        const char* why;
    } cases[] = {
        {"NetKitUnprovenMs=50", "NetKitUnprovenMs=50 is out of range (100-60000 ms)"},
        {"NetServerSilenceMs=ten", "\"ten\" is not a number of milliseconds"},
        {"NetNoSuchMs=100", "unknown time-out \"NetNoSuchMs\""},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(run_program(MD_BIN_DIR "/mdserver", {"--port", "1", "--timeout", c.value}, &output), 2) << c.value;
        EXPECT_NE(output.find(c.why), std::string::npos) << output;
    }
}

// Silent connects, five a second from ever new addresses, while a real player joins: a connect no
// longer takes a slot, and silent peers are closed before they fill the session table.
TEST_F(KitServerTest, RealPlayerJoinsDuringAStreamOfSilentConnects)
{
    std::atomic<bool> stop{false};
    std::atomic<int> connects{0};
    std::thread stream([&] {
        std::vector<std::unique_ptr<ForgedAddress>> sources;
        // At most 60 s, stopping as soon as the player is in.
        for (uint32_t i = 0; i < 300 && !stop.load(); ++i) {
            sources.push_back(std::make_unique<ForgedAddress>());
            if (sources.back()->connect_to(server.port, 0x5000 + i))
                connects.fetch_add(1);
            if (sources.size() > 40)
                sources.erase(sources.begin());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Before the change 17 connects (3.4 s) took all 16 slots for 9 s each.
    EXPECT_TRUE(wait_until([&] { return connects.load() >= 20; }));
    bool joined = false;
    {
        GameClient game(2);
        ASSERT_TRUE(game.server("udp/127.0.0.1/" + std::to_string(server.port)));
        for (int attempt = 0; attempt < 3 && !joined; ++attempt) {
            joined = net_session(NET_SESSION_JOIN) == 1;
            if (!joined)
                net_session(NET_SESSION_STOP);
        }
        EXPECT_TRUE(joined) << net_session_status() << "\n" << server.output;
        EXPECT_GE(connects.load(), 20);
        if (joined)
            net_session(NET_SESSION_STOP);
    }
    stop.store(true);
    stream.join();
}

// In-process: the address rules and one server per process.
TEST(KitServerStart, RefusesBadAndRemoteAddressesAndASecondServer)
{
    const struct {
        const char* address;
        bool allow_remote;
        int result;
    } cases[] = {
        {"udp/10.1.2.3/2000", false, KIT_SERVER_NOT_LOOPBACK},
        {"udp/192.168.0.1/2000", false, KIT_SERVER_NOT_LOOPBACK},
        {"udp/[2001:db8::5]/2000", false, KIT_SERVER_NOT_LOOPBACK},
        {"udp/[::]/2000", false, KIT_SERVER_NOT_LOOPBACK},
        {"udp/[::1]/99999", false, KIT_SERVER_BAD_PORT},  // ::1 is loopback: the port is what is wrong
        {"tcp/127.0.0.1/2000", false, KIT_SERVER_BAD_ADDRESS},
        {"udp/127.0.0.1", false, KIT_SERVER_BAD_ADDRESS},
        {"", true, KIT_SERVER_BAD_ADDRESS},
        // The kit would listen on the low 16 bits of the first, and read 0 as a service name.
        {"udp/127.0.0.1/99999", false, KIT_SERVER_BAD_PORT},
        {"udp/127.0.0.1/0", false, KIT_SERVER_BAD_PORT},
        {"udp/127.0.0.1/-1", false, KIT_SERVER_BAD_PORT},
        {"udp/127.0.0.1/domain", false, KIT_SERVER_BAD_PORT},
    };
    for (const auto& c : cases) {
        kit_server_config config;
        config.address = c.address;
        config.allow_remote = c.allow_remote;
        config.log = nullptr;
        EXPECT_EQ(kit_server_start(config), c.result) << c.address;
        EXPECT_FALSE(kit_server_running());
    }
    kit_server_config config;
    config.address = "udp/127.0.0.1/" + std::to_string(free_udp_port());
    config.log = nullptr;
    config.level_id = 11;
    config.level_fixed = true;
    ASSERT_EQ(kit_server_start(config), KIT_SERVER_OK);
    EXPECT_EQ(kit_server_address(), config.address);
    struct stop_at_exit {
        ~stop_at_exit() { kit_server_stop(); }
    } stopper;
    EXPECT_TRUE(kit_server_running());
    EXPECT_EQ(kit_server_start(config), KIT_SERVER_RUNNING);
    // A client in the same process joins it.
    {
        Client c;
        ASSERT_TRUE(c.open(uint16_t(std::stoi(config.address.substr(config.address.rfind('/') + 1)))));
        ASSERT_NE(c.wait_for(SMSG_FRAME).code, kEnd);
        // The server's own level holds whatever the player names.
        c.send(CMSG_JOIN, SEQ_UNSEQUENCED, join_payload(1, 2, 3, "SOLO"));
        const Bytes acc = c.wait_for(SMSG_ACCEPT).data;
        ASSERT_EQ(acc.size(), smsg_accept_msg::bytes);
        EXPECT_EQ(Bytes(acc.begin(), acc.begin() + 3), (Bytes{11, MD_PROTOCOL_VERSION, 0}));
        c.send(CMSG_READY, SEQ_UNSEQUENCED);
        const Msg w = c.wait_for(SMSG_WELCOME);
        ASSERT_EQ(w.data.size(), 10u);
        EXPECT_EQ(Bytes(w.data.begin() + 1, w.data.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(wait_until([] { return kit_server_stats.joined.load() == 1; }));
        c.close();
        ASSERT_TRUE(wait_until([] { return kit_server_stats.left.load() == 1; }));
    }
    kit_server_stop();
    EXPECT_FALSE(kit_server_running());
    EXPECT_EQ(MPReqModuleStarted(), 0);
}

TEST(KitServerStart, ReportsThePortBoundAndWhyAPortCannotBeUsed)
{
    kit_server_config config;
    config.log = nullptr;
    // Any port: the address reported is the one bound.
    config.address = "udp/127.0.0.1/*";
    ASSERT_EQ(kit_server_start(config), KIT_SERVER_OK);
    const std::string bound = kit_server_address();
    kit_server_stop();
    const std::string prefix = "udp/127.0.0.1/";
    ASSERT_EQ(bound.rfind(prefix, 0), 0u) << bound;
    const std::string port = bound.substr(prefix.size());
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << bound;
    EXPECT_NE(std::stoul(port), 0u);

    // A port another socket holds: the start fails and says why.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    config.address = prefix + std::to_string(ntohs(sa.sin_port));
    EXPECT_EQ(kit_server_start(config), KIT_SERVER_KIT_FAILED);
    EXPECT_FALSE(kit_server_running());
    EXPECT_EQ(kit_server_error(), std::strerror(EADDRINUSE));
    ::close(holder);
}

} // namespace
