// The wire checks, the oversize rule, fault injection and the configuration parsers, on detached
// objects (no socket, no thread) fed datagrams directly.
#include <algorithm>
#include <cstdlib>

#include "dplay_test_support.h"
#include "platform/protocol_version.h"

#include <string>

using namespace dpt;

namespace {

constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t CLIENT_PORT = 5000;

// A datagram written out field by field: 'MDP1' | type | instance | from | to | payload.
std::vector<uint8_t> dgram(uint8_t type, const dp_guid& inst, uint32_t from, uint32_t to,
                           std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> d = {0x4d, 0x44, 0x50, 0x31, type};
    d.insert(d.end(), inst.b, inst.b + 16);
    for (uint32_t v : {from, to})
        for (int sh = 24; sh >= 0; sh -= 8) d.push_back(uint8_t(v >> sh));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// ENUM_REPLY payload: flags | application | max | current | name length | name.
std::vector<uint8_t> reply_body(uint32_t max, uint32_t cur, std::vector<uint8_t> name, int len_adjust = 0) {
    std::vector<uint8_t> p = {0, 0, 0x10, 0x40};
    p.insert(p.end(), app_id().b, app_id().b + 16);
    for (uint32_t v : {max, cur})
        for (int sh = 24; sh >= 0; sh -= 8) p.push_back(uint8_t(v >> sh));
    p.push_back(uint8_t(int(name.size()) + len_adjust));
    p.insert(p.end(), name.begin(), name.end());
    return p;
}

// A detached host with one client joined from 127.0.0.1:5000, and a detached client joined to it.
struct pair_fixture : ::testing::Test {
    std::unique_ptr<host> h;
    dp_object* c = nullptr;
    dp_event cev;
    uint32_t cid = 0;

    void SetUp() override {
        h = std::make_unique<host>("ABCDTABLE", 16, true);
        h->o->inject(dgram(3, h->desc.instance, 0, 0).data(), 29, LOOP, CLIENT_PORT);
        auto sent = h->o->take_sent();
        ASSERT_EQ(sent.size(), 1u);
        const auto& ack = sent[0].bytes;
        EXPECT_EQ(sent[0].ip, LOOP);
        EXPECT_EQ(sent[0].port, CLIENT_PORT);
        ASSERT_EQ(ack.size(), 30u);
        cid = uint32_t(ack[25]) << 24 | uint32_t(ack[26]) << 16 | uint32_t(ack[27]) << 8 | ack[28];
        EXPECT_GE(cid, 2u);
        // JOIN_ACK: type 4, the session, from the server player, to the new id, result 0.
        EXPECT_EQ(ack, dgram(4, h->desc.instance, 1, cid, {0}));
        // The player is created when the client first speaks from its id.
        uint32_t from = 0, to = 0, size = 0;
        EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
        h->o->inject(dgram(6, h->desc.instance, cid, 1).data(), 29, LOOP, CLIENT_PORT);
        msg m;
        ASSERT_TRUE(receive(h->o, h->ev, &m, DP_RECEIVE_ALL, 0, 1000));
        EXPECT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_CREATEPLAYER);
        EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), cid);

        c = make_object(true);
        c->force_join(h->desc.instance, LOOP, h->o->port(), cid);
        ASSERT_EQ(c->CreatePlayer(&cid, &cev, 0), DP_OK);
    }
    void TearDown() override {
        if (c) c->Release();
    }
};

struct bad_case {
    const char* what;
    bool to_host;
    dp_drop kind;
    std::vector<uint8_t> bytes;
    uint16_t port = 0;  // 0: the sender's proper port
};

TEST_F(pair_fixture, EveryMalformedDatagramIsDroppedAndCounted) {
    const dp_guid& inst = h->desc.instance;
    dp_guid other = inst;
    other.b[3] ^= 0x5a;
    dp_guid foreign_app = app_id();
    foreign_app.b[0] ^= 1;
    const uint16_t hp = h->o->port();
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    auto magic = dgram(5, inst, cid, 1, {1});
    magic[3] = '2';
    std::vector<uint8_t> foreign_req(foreign_app.b, foreign_app.b + 16);
    std::vector<uint8_t> app_req(app_id().b, app_id().b + 16);

    const bad_case cases[] = {
        {"empty", true, DP_DROP_SHORT, {}},
        {"header cut", true, DP_DROP_SHORT, cut(dgram(5, inst, cid, 1), 28)},
        {"magic", true, DP_DROP_MAGIC, magic},
        {"type 0", true, DP_DROP_TYPE, dgram(0, inst, cid, 1)},
        {"type 10", false, DP_DROP_TYPE, dgram(10, inst, 1, cid)},
        {"data over 4096", true, DP_DROP_SIZE, dgram(5, inst, cid, 1, std::vector<uint8_t>(4097))},
        {"enum_req 15", true, DP_DROP_SIZE, dgram(1, dp_guid{}, 9, 0, std::vector<uint8_t>(15))},
        {"join_req payload", true, DP_DROP_SIZE, dgram(3, inst, 0, 0, {MD_PROTOCOL_VERSION, 0})},
        {"join_ack empty", false, DP_DROP_SIZE, dgram(4, inst, 1, cid)},
        {"keepalive payload", true, DP_DROP_SIZE, dgram(6, inst, cid, 1, {0})},
        {"join_ack token cut", false, DP_DROP_SIZE, dgram(4, inst, 1, cid, {0, MD_PROTOCOL_VERSION, 1, 2, 3, 4, 5, 6, 7})},
        {"path_challenge nonce cut", false, DP_DROP_SIZE, dgram(8, inst, 1, cid, std::vector<uint8_t>(7, 1))},
        {"path_response token cut", true, DP_DROP_SIZE, dgram(9, inst, cid, 1, std::vector<uint8_t>(15, 1))},
        {"leave payload", true, DP_DROP_SIZE, dgram(7, inst, cid, 1, {0, 0})},
        {"enum_reply name cut", false, DP_DROP_SIZE, dgram(2, inst, 0, 1, reply_body(16, 1, {'A', 'B'}, 1))},
        {"enum_reply fixed cut", false, DP_DROP_SIZE, dgram(2, inst, 0, 1, std::vector<uint8_t>(28))},
        {"enum_req instance", true, DP_DROP_FIELD, dgram(1, inst, 9, 0, app_req)},
        {"enum_req nonce 0", true, DP_DROP_FIELD, dgram(1, dp_guid{}, 0, 0, app_req)},
        {"join_req from", true, DP_DROP_FIELD, dgram(3, inst, 7, 0)},
        {"join_ack id 1", false, DP_DROP_FIELD, dgram(4, inst, 1, 1, {0})},
        {"join_ack refusal id", false, DP_DROP_FIELD, dgram(4, inst, 1, 5, {1})},
        {"join_ack result 2 without a version", false, DP_DROP_FIELD, dgram(4, inst, 1, 0, {2})},
        {"join_ack result 3", false, DP_DROP_FIELD, dgram(4, inst, 1, 0, {3, MD_PROTOCOL_VERSION})},
        {"join_ack from", false, DP_DROP_FIELD, dgram(4, inst, 2, cid, {0})},
        {"join_ack token 0", false, DP_DROP_FIELD, dgram(4, inst, 1, cid, {0, MD_PROTOCOL_VERSION, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"join_ack token on a refusal", false, DP_DROP_FIELD, dgram(4, inst, 1, 0, {1, MD_PROTOCOL_VERSION, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"path_challenge from a client", false, DP_DROP_FIELD, dgram(8, inst, cid, cid, std::vector<uint8_t>(8, 1))},
        {"path_response to a client", true, DP_DROP_FIELD, dgram(9, inst, cid, cid, std::vector<uint8_t>(16, 1))},
        {"path_challenge to the host", true, DP_DROP_STATE, dgram(8, inst, 1, cid, std::vector<uint8_t>(8, 1))},
        {"path_response at client", false, DP_DROP_STATE, dgram(9, inst, cid, 1, std::vector<uint8_t>(16, 1))},
        {"path_response unasked", true, DP_DROP_STATE, dgram(9, inst, cid, 1, std::vector<uint8_t>(16, 1)), 5009},
        {"path_challenge without a token", false, DP_DROP_STATE, dgram(8, inst, 1, cid, std::vector<uint8_t>(8, 1))},
        {"enum_reply max 17", false, DP_DROP_FIELD, dgram(2, inst, 0, 1, reply_body(17, 1, {'A'}))},
        {"enum_reply max 0", false, DP_DROP_FIELD, dgram(2, inst, 0, 1, reply_body(0, 0, {'A'}))},
        {"enum_reply current", false, DP_DROP_FIELD, dgram(2, inst, 0, 1, reply_body(4, 6, {'A'}))},
        {"enum_reply nul", false, DP_DROP_FIELD, dgram(2, inst, 0, 1, reply_body(16, 1, {'A', 0, 'B'}))},
        {"enum_reply name 64", false, DP_DROP_FIELD, dgram(2, inst, 0, 1, reply_body(16, 1, std::vector<uint8_t>(64, 'A')))},
        {"enum_reply null instance", false, DP_DROP_FIELD, dgram(2, dp_guid{}, 0, 1, reply_body(16, 1, {'A'}))},
        {"enum_reply unasked", false, DP_DROP_STATE, dgram(2, inst, 0, 1, reply_body(16, 1, {'A'}))},
        {"enum_reply at host", true, DP_DROP_STATE, dgram(2, inst, 0, 1, reply_body(16, 1, {'A'}))},
        {"join_ack at host", true, DP_DROP_STATE, dgram(4, inst, 1, cid, {0})},
        {"join_ack unasked", false, DP_DROP_STATE, dgram(4, inst, 1, cid, {0})},
        {"join_req at client", false, DP_DROP_STATE, dgram(3, inst, 0, 0)},
        {"enum_req at client", false, DP_DROP_STATE, dgram(1, dp_guid{}, 9, 0, app_req)},
        {"keepalive at client", false, DP_DROP_STATE, dgram(6, inst, 1, cid)},
        {"enum_req other app", true, DP_DROP_SESSION, dgram(1, dp_guid{}, 9, 0, foreign_req)},
        {"join_req other session", true, DP_DROP_SESSION, dgram(3, other, 0, 0)},
        {"data other session", true, DP_DROP_SESSION, dgram(5, other, cid, 1, {1})},
        {"data other session at client", false, DP_DROP_SESSION, dgram(5, other, 1, cid, {1})},
        {"data from another port", true, DP_DROP_SOURCE, dgram(5, inst, cid, 1, {1}), 5001},
        {"leave from another port", true, DP_DROP_SOURCE, dgram(7, inst, cid, 1), 5001},
        {"data to client from another port", false, DP_DROP_SOURCE, dgram(5, inst, 1, cid, {1}), 5001},
        {"data from unknown player", true, DP_DROP_PLAYER, dgram(5, inst, cid + 1, 1, {1})},
        {"data to a client id at host", true, DP_DROP_PLAYER, dgram(5, inst, cid, cid, {1})},
        {"keepalive to 0", true, DP_DROP_PLAYER, dgram(6, inst, cid, 0)},
        {"data to another id", false, DP_DROP_PLAYER, dgram(5, inst, 1, cid + 1, {1})},
        {"data from a client id", false, DP_DROP_PLAYER, dgram(5, inst, cid, cid, {1})},
    };
    for (const bad_case& bc : cases) {
        SCOPED_TRACE(bc.what);
        dp_object* o = bc.to_host ? h->o : c;
        dp_stats before = o->stats();
        uint16_t port = bc.port ? bc.port : bc.to_host ? CLIENT_PORT : hp;
        o->inject(bc.bytes.data(), bc.bytes.size(), LOOP, port);
        dp_stats after = o->stats();
        for (int k = 0; k < DP_DROP_KINDS; ++k)
            EXPECT_EQ(after.dropped[k] - before.dropped[k], k == bc.kind ? 1u : 0u) << "kind " << k;
        EXPECT_EQ(after.accepted, before.accepted);
        EXPECT_TRUE(o->take_sent().empty());
        uint32_t from = 0, to = 0, size = 0;
        EXPECT_EQ(o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
    }

    // The same datagrams made right are taken: data both ways, a keep-alive, an enumeration.
    h->o->inject(dgram(5, inst, cid, 1, {1}).data(), 30, LOOP, CLIENT_PORT);
    c->inject(dgram(5, inst, 1, cid, {1}).data(), 30, LOOP, hp);
    h->o->inject(dgram(6, inst, cid, 1).data(), 29, LOOP, CLIENT_PORT);
    auto req = dgram(1, dp_guid{}, 0x01020304, 0, app_req);
    h->o->inject(req.data(), req.size(), LOOP, 6000);
    EXPECT_EQ(h->o->stats().accepted, 5u);  // with the join and keep-alive of the fixture
    EXPECT_EQ(c->stats().accepted, 1u);
    auto sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 6000);
    // The reply: to the request's nonce, flags, application, 16 players, 2 now, the name.
    std::vector<uint8_t> name = {'A', 'B', 'C', 'D', 'T', 'A', 'B', 'L', 'E'};
    EXPECT_EQ(sent[0].bytes, dgram(2, inst, 0, 0x01020304, reply_body(16, 2, name)));
}

// The enumeration and the join carry the protocol version. A join of the next version is refused
// with the host's version and gets no player; the host's refusal names both. Requests of this
// version are answered with it, and requests without one (the layout before versions) as before.
TEST_F(pair_fixture, AJoinOfTheNextProtocolVersionIsRefusedNamingBoth) {
    const dp_guid& inst = h->desc.instance;
    const uint8_t next = MD_PROTOCOL_VERSION + 1;
    const auto next_join = dgram(3, inst, 0, 0, {next});
    h->o->inject(next_join.data(), next_join.size(), LOOP, 5002);
    auto sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, dgram(4, inst, 1, 0, {2, MD_PROTOCOL_VERSION}));
    EXPECT_EQ(h->o->stats().dropped[DP_DROP_VERSION], 1u);
    EXPECT_EQ(h->o->refusal(), "a join of protocol version " + std::to_string(next) +
                                   " was refused (this session speaks " + std::to_string(MD_PROTOCOL_VERSION) + ")");
    // It cannot speak as a player: nothing reaches the server player.
    h->o->inject(dgram(6, inst, 2, 1).data(), 29, LOOP, 5002);
    uint32_t from = 0, to = 0, size = 0;
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);

    // This version: accepted, the answer with the version.
    const auto join = dgram(3, inst, 0, 0, {MD_PROTOCOL_VERSION});
    h->o->inject(join.data(), join.size(), LOOP, 5003);
    sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), 39u);
    EXPECT_EQ(sent[0].bytes[29], 0);
    EXPECT_EQ(sent[0].bytes[30], MD_PROTOCOL_VERSION);
    // Then the path token of the new client (see the session test of a player at a new port).
    const uint32_t id = uint32_t(sent[0].bytes[25]) << 24 | uint32_t(sent[0].bytes[26]) << 16 |
                        uint32_t(sent[0].bytes[27]) << 8 | sent[0].bytes[28];
    uint64_t token = 0;
    for (int i = 31; i < 39; ++i) token = token << 8 | sent[0].bytes[size_t(i)];
    EXPECT_NE(token, 0u);
    EXPECT_EQ(h->o->path_token(id), token);

    // An enumeration with the version is answered with it after the name.
    std::vector<uint8_t> req(app_id().b, app_id().b + 16);
    req.push_back(next);
    h->o->inject(dgram(1, dp_guid{}, 0x0A0B0C0D, 0, req).data(), 29 + 17, LOOP, 6000);
    sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> body = reply_body(16, 2, {'A', 'B', 'C', 'D', 'T', 'A', 'B', 'L', 'E'});
    body.push_back(MD_PROTOCOL_VERSION);
    EXPECT_EQ(sent[0].bytes, dgram(2, inst, 0, 0x0A0B0C0D, body));
}

TEST_F(pair_fixture, LeaveAndRepeatedJoin) {
    // A repeated join from the same address keeps its id and announces nobody new.
    h->o->inject(dgram(3, h->desc.instance, 0, 0).data(), 29, LOOP, CLIENT_PORT);
    auto sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, dgram(4, h->desc.instance, 1, cid, {0}));
    uint32_t from = 0, to = 0, size = 0;
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);

    h->o->inject(dgram(7, h->desc.instance, cid, 1).data(), 29, LOOP, CLIENT_PORT);
    msg m;
    ASSERT_TRUE(receive(h->o, h->ev, &m, DP_RECEIVE_ALL, 0, 1000));
    EXPECT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_DESTROYPLAYER);
    EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), cid);
    EXPECT_EQ(m.word(3), 1u);  // players left: the server player
}

// Joins sent in the name of addresses that never answer: each gets its JOIN_ACK and nothing else
// (no player, none of the host's traffic), at most 16 are kept, each is forgotten after
// net_timeouts.dplay_unproven_ms, and a real client joining after 20 of them becomes a player.
TEST_F(pair_fixture, ForgedJoinsGetNoPlayerAndNoTraffic) {
    const dp_guid& inst = h->desc.instance;
    const auto join = dgram(3, inst, 0, 0);
    for (uint16_t i = 0; i < 20; ++i) h->o->inject(join.data(), join.size(), LOOP, uint16_t(7000 + i));
    auto sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 20u);
    std::vector<uint32_t> forged_ids;
    for (const auto& d : sent) {
        EXPECT_EQ(d.bytes.size(), 30u);  // the JOIN_ACK alone, for 29 bytes
        forged_ids.push_back(uint32_t(d.bytes[25]) << 24 | uint32_t(d.bytes[26]) << 16 | uint32_t(d.bytes[27]) << 8 |
                             d.bytes[28]);
    }
    EXPECT_EQ(h->o->stats().unproven_dropped, 4u);
    uint32_t from = 0, to = 0, size = 0;
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
    // The host's traffic goes to the proven client only.
    const uint8_t frame[3] = {0, 0, 7};
    EXPECT_EQ(h->o->Send(DP_ID_SERVERPLAYER, DP_ID_ALLPLAYERS, 0, frame, sizeof frame), DP_OK);
    EXPECT_EQ(h->o->Send(DP_ID_SERVERPLAYER, forged_ids.back(), 0, frame, sizeof frame), DP_ERR_INVALIDPLAYER);
    sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, CLIENT_PORT);
    dp_session_desc d{};
    ASSERT_EQ(h->o->GetSessionDesc(&d), DP_OK);
    EXPECT_EQ(d.current_players, 2u);  // the server player and the proven client
    // An unproven entry's LEAVE is taken (counted) and forgets it; nobody hears of it.
    const uint64_t accepted = h->o->stats().accepted;
    h->o->inject(dgram(7, inst, forged_ids.back(), 1).data(), 29, LOOP, 7019);
    EXPECT_EQ(h->o->stats().accepted, accepted + 1);
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
    // A real client joins after them and speaks: it becomes a player.
    h->o->inject(join.data(), join.size(), LOOP, 8000);
    sent = h->o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes[29], 0);  // accepted
    const uint32_t real = uint32_t(sent[0].bytes[25]) << 24 | uint32_t(sent[0].bytes[26]) << 16 |
                          uint32_t(sent[0].bytes[27]) << 8 | sent[0].bytes[28];
    h->o->inject(dgram(6, inst, real, 1).data(), 29, LOOP, 8000);
    msg m;
    ASSERT_TRUE(receive(h->o, h->ev, &m, DP_RECEIVE_ALL, 0, 1000));
    EXPECT_EQ(m.word(DP_SYS_WORD_TYPE), DP_SYS_CREATEPLAYER);
    EXPECT_EQ(m.word(DP_SYS_WORD_PLAYER), real);
    // The unproven are forgotten; none was ever a player, so nobody hears of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h->o->stats().unproven_dropped < 19u && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        h->o->pump();
    }
    EXPECT_EQ(h->o->stats().unproven_dropped, 19u);  // 4 pushed out, 15 expired (one left)
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_NOMESSAGES);
    EXPECT_TRUE(h->o->take_sent().empty());
}

TEST_F(pair_fixture, OversizeMessageIsDroppedWhenNotRetried) {
    const dp_guid& inst = h->desc.instance;
    std::vector<uint8_t> big(300, 0xab), small = {1, 2, 3};
    auto feed = [&](const std::vector<uint8_t>& p) {
        auto d = dgram(5, inst, cid, 1, p);
        h->o->inject(d.data(), d.size(), LOOP, CLIENT_PORT);
    };
    uint8_t buf[4112];
    uint32_t from = 0, to = 0, size = 257;

    // The host's way: a 257-byte buffer, never retried larger. The big one costs one failed call.
    feed(big);
    feed(small);
    h->ev.reset();
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size), DP_ERR_BUFFERTOOSMALL);
    EXPECT_EQ(size, 300u);
    EXPECT_TRUE(h->ev.wait(0));  // set again: messages are still waiting
    size = 257;
    ASSERT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size), DP_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(from, cid);
    EXPECT_EQ(memcmp(buf, small.data(), 3), 0);
    EXPECT_EQ(h->o->stats().dropped[DP_DROP_OVERSIZE], 1u);
    size = 257;
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size), DP_ERR_NOMESSAGES);

    // A caller that asks again with the size it was told gets the message.
    feed(big);
    size = 0;
    EXPECT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, nullptr, &size), DP_ERR_BUFFERTOOSMALL);
    EXPECT_EQ(size, 300u);
    ASSERT_EQ(h->o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size), DP_OK);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 300), big);
    EXPECT_EQ(h->o->stats().dropped[DP_DROP_OVERSIZE], 1u);

    // Two big ones in a row never stall the small buffer: each costs one call.
    feed(big);
    feed(big);
    feed(small);
    dp_result results[4];
    for (dp_result& r : results) {
        size = 257;
        r = h->o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size);
    }
    EXPECT_EQ(results[0], DP_ERR_BUFFERTOOSMALL);
    EXPECT_EQ(results[1], DP_ERR_BUFFERTOOSMALL);
    EXPECT_EQ(results[2], DP_OK);
    EXPECT_EQ(results[3], DP_ERR_NOMESSAGES);
    EXPECT_EQ(h->o->stats().dropped[DP_DROP_OVERSIZE], 3u);
}

TEST_F(pair_fixture, QueueIsBounded) {
    auto d = dgram(5, h->desc.instance, cid, 1, {7});
    for (uint32_t i = 0; i < DP_QUEUE_MAX + 5; ++i) h->o->inject(d.data(), d.size(), LOOP, CLIENT_PORT);
    EXPECT_EQ(h->o->stats().dropped[DP_DROP_QUEUE_FULL], 5u);
    uint8_t buf[8];
    uint32_t from, to, size = sizeof buf, n = 0;
    while (h->o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size) == DP_OK) ++n, size = sizeof buf;
    EXPECT_EQ(n, DP_QUEUE_MAX);
}

// Copies of a player's datagram from many addresses at once draw at most DP_PATH_RATE challenges
// in all (one more at most, for the time the copies took); the player's own new address is
// challenged once the budget came back, and its echo moves it.
TEST(DplayPath, ChallengesAreBoundedInAll) {
    host h("ABCDPATH", 16, true);
    const dp_guid& inst = h.desc.instance;
    const auto join = dgram(3, inst, 0, 0, {MD_PROTOCOL_VERSION});
    h.o->inject(join.data(), join.size(), LOOP, CLIENT_PORT);
    auto sent = h.o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), 39u);
    const auto& ack = sent[0].bytes;
    const uint32_t id = uint32_t(ack[25]) << 24 | uint32_t(ack[26]) << 16 | uint32_t(ack[27]) << 8 | ack[28];
    const std::vector<uint8_t> token(ack.begin() + 31, ack.end());
    h.o->inject(dgram(6, inst, id, 1).data(), 29, LOOP, CLIENT_PORT);  // the player speaks: created
    const auto data = dgram(5, inst, id, 1, std::vector<uint8_t>(10, 1));
    for (uint16_t i = 0; i < 3 * DP_PATH_RATE; ++i) h.o->inject(data.data(), data.size(), LOOP, uint16_t(9000 + i));
    sent = h.o->take_sent();
    EXPECT_GE(sent.size(), size_t(DP_PATH_RATE));
    EXPECT_LE(sent.size(), size_t(DP_PATH_RATE) + 1);
    for (const auto& d : sent) EXPECT_EQ(d.bytes.size(), 37u);

    std::this_thread::sleep_for(std::chrono::milliseconds(2000 / DP_PATH_RATE));
    h.o->inject(data.data(), data.size(), LOOP, 8000);
    sent = h.o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 8000);
    std::vector<uint8_t> echo(sent[0].bytes.begin() + 29, sent[0].bytes.end());
    echo.insert(echo.end(), token.begin(), token.end());
    h.o->inject(dgram(9, inst, id, 1, echo).data(), 45, LOOP, 8000);
    EXPECT_EQ(h.o->stats().path_moved, 1u);
    const uint8_t frame[1] = {5};
    ASSERT_EQ(h.o->Send(DP_ID_SERVERPLAYER, id, 0, frame, 1), DP_OK);
    sent = h.o->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 8000);
}

// The payload numbers, in the order the faults let them out, of 300 sends from a client.
std::vector<int> run_faults(const dp_faults& f, dp_stats* st) {
    dp_object* o = make_object(true);
    dp_guid inst{};
    inst.b[0] = 9;
    o->force_join(inst, LOOP, 7000, 77);
    uint32_t id = 0;
    EXPECT_EQ(o->CreatePlayer(&id, nullptr, 0), DP_OK);
    o->set_faults(f);
    for (int i = 0; i < 300; ++i) {
        uint8_t p[2] = {uint8_t(i >> 8), uint8_t(i)};
        EXPECT_EQ(o->Send(77, DP_ID_SERVERPLAYER, 0, p, 2), DP_OK);
    }
    o->set_faults(dp_faults{});  // lets out what is still held, in order
    std::vector<int> out;
    for (auto& s : o->take_sent()) {
        EXPECT_EQ(s.bytes.size(), 31u);
        out.push_back(s.bytes[29] << 8 | s.bytes[30]);
    }
    *st = o->stats();
    o->Release();
    return out;
}

TEST(DplayFaults, SameSeedSameDatagrams) {
    dp_faults f;
    ASSERT_TRUE(dp_parse_faults("loss=0.1,dup=0.05,reorder=3,seed=7", &f));
    dp_stats a, b, c, clean;
    auto ra = run_faults(f, &a), rb = run_faults(f, &b);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a.fault_lost, b.fault_lost);
    // Every send is lost, sent once or sent twice.
    EXPECT_EQ(ra.size(), 300 - a.fault_lost + a.fault_duplicated);
    EXPECT_GT(a.fault_lost, 0u);
    EXPECT_GT(a.fault_duplicated, 0u);
    EXPECT_FALSE(std::is_sorted(ra.begin(), ra.end()));
    // Lost ones are absent, duplicated ones there twice.
    std::vector<int> seen(300);
    for (int n : ra) ++seen[n];
    EXPECT_EQ(uint64_t(std::count(seen.begin(), seen.end(), 0)), a.fault_lost);
    EXPECT_EQ(uint64_t(std::count(seen.begin(), seen.end(), 2)), a.fault_duplicated);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 2; }), 0);

    f.seed = 8;
    EXPECT_NE(run_faults(f, &c), ra);

    auto rclean = run_faults(dp_faults{}, &clean);
    ASSERT_EQ(rclean.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(rclean[i], i);
}

TEST(DplayFaults, ParseTable) {
    struct row {
        const char* text;
        bool ok;
        double loss = 0, dup = 0;
        uint32_t reorder = 0, delay = 0, jitter = 0;
        uint64_t seed = 0;
    };
    const row rows[] = {
        {"loss=0.05,dup=0.01,reorder=3,delay=20,seed=7", true, 0.05, 0.01, 3, 20, 0, 7},
        {"", true, 0, 0, 0, 0, 0, 1},
        {"seed=18446744073709551615", true, 0, 0, 0, 0, 0, 18446744073709551615ull},
        {"jitter=10,loss=1", true, 1, 0, 0, 0, 10, 1},
        {"loss=.5", true, 0.5, 0, 0, 0, 0, 1},
        {"loss=1.5", false},
        {"loss=-0.1", false},
        {"loss=", false},
        {"loss", false},
        {"reorder=65", false},
        {"delay=10001", false},
        {"seed=18446744073709551616", false},
        {"drop=0.1", false},
        {"loss=0.1,", false},
        {"loss=0.1x", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        dp_faults f;
        f.seed = 99;
        ASSERT_EQ(dp_parse_faults(r.text, &f), r.ok);
        if (!r.ok) {
            EXPECT_EQ(f.seed, 99u);  // untouched
            continue;
        }
        EXPECT_DOUBLE_EQ(f.loss, r.loss);
        EXPECT_DOUBLE_EQ(f.dup, r.dup);
        EXPECT_EQ(f.reorder, r.reorder);
        EXPECT_EQ(f.delay_ms, r.delay);
        EXPECT_EQ(f.jitter_ms, r.jitter);
        EXPECT_EQ(f.seed, r.seed);
    }
}

TEST(DplayConfig, EnvironmentTable) {
    struct row {
        const char* ports;
        const char* hosts;
        uint16_t lo, hi;
        std::vector<dp_ip> targets;
        const char* bind = nullptr;
    };
    dp_ip v6a, v6b;
    ASSERT_TRUE(dp_parse_ip("2001:db8::5", &v6a));
    ASSERT_TRUE(dp_parse_ip("::1", &v6b));
    const row rows[] = {
        {nullptr, nullptr, 47700, 47715, {LOOP}},
        {"47800-47803", "127.0.0.2,127.0.0.3", 47800, 47803, {LOOP, 0x7f000002, 0x7f000003}},
        {"5-4", "127.0.0.1", 47700, 47715, {LOOP}},
        {"1000-1256", "255.255.255.255,bo_gus,127.0.0.9", 47700, 47715, {LOOP, 0x7f000009}},
        // IPv6 literals, bare or in brackets; multicast and "any" never.
        {nullptr, "[2001:db8::5],::1,ff02::1,::,2001:db8::5", 47700, 47715, {LOOP, v6a, v6b}},
        // A bound address is probed too, so that a host bound there finds its own session.
        {nullptr, "127.0.0.3", 47700, 47715, {LOOP, 0x7f000003, 0x7f000002}, "127.0.0.2"},
        {nullptr, nullptr, 47700, 47715, {LOOP, v6b}, "::1"},
        {"1000-1255", "", 1000, 1255, {LOOP}},
        {"0-10", nullptr, 47700, 47715, {LOOP}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.ports ? r.ports : "(none)");
        r.ports ? setenv("MURK_DP_PORTS", r.ports, 1) : unsetenv("MURK_DP_PORTS");
        r.hosts ? setenv("MURK_DP_HOSTS", r.hosts, 1) : unsetenv("MURK_DP_HOSTS");
        r.bind ? setenv("MURK_DP_BIND", r.bind, 1) : unsetenv("MURK_DP_BIND");
        dp_config c = dp_config_from_env();
        EXPECT_EQ(c.port_lo, r.lo);
        EXPECT_EQ(c.port_hi, r.hi);
        EXPECT_EQ(c.targets.size(), r.targets.size());
        for (size_t i = 0; i < std::min(c.targets.size(), r.targets.size()); ++i)
            EXPECT_EQ(dp_ip_text(c.targets[i]), dp_ip_text(r.targets[i])) << i;
        EXPECT_EQ(dp_ip_text(c.bind_ip), r.bind ? r.bind : "127.0.0.1");
        EXPECT_EQ(c.bind_set, r.bind != nullptr);
    }
    unsetenv("MURK_DP_PORTS");
    unsetenv("MURK_DP_HOSTS");
    unsetenv("MURK_DP_BIND");
}

// Address text both ways, against literals written out by hand.
TEST(DplayConfig, AddressText) {
    struct row {
        const char* in;
        bool ok;
        const char* bare;
        const char* with_port;  // port 2000
    };
    const row rows[] = {
        {"198.18.0.1", true, "198.18.0.1", "198.18.0.1:2000"},
        {"2001:db8::5", true, "2001:db8::5", "[2001:db8::5]:2000"},
        {"[2001:db8:0:0::5]", true, "2001:db8::5", "[2001:db8::5]:2000"},
        {"::ffff:198.18.0.1", true, "198.18.0.1", "198.18.0.1:2000"},
        {"fe80::1%7", true, "fe80::1%7", "[fe80::1%7]:2000"},
        {"198.18.0.256", false, "", ""},
        {"2001:db8::5]", false, "", ""},
        {"host.lab", false, "", ""},
        {"", false, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        dp_ip ip;
        ASSERT_EQ(dp_parse_ip(r.in, &ip), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(dp_ip_text(ip), r.bare);
        EXPECT_EQ(dp_ip_text(ip, 2000), r.with_port);
    }
    dp_ip v4;
    ASSERT_TRUE(dp_parse_ip("198.18.0.1", &v4));
    EXPECT_TRUE(v4 == dp_ip(0xc6120001u));
    EXPECT_EQ(v4.v4(), 0xc6120001u);
}

// The LAN search's switch.
TEST(DplayConfig, LanSetting) {
    const struct {
        const char* value;
        bool lan;
    } rows[] = {{nullptr, true}, {"0", false}, {"1", true}, {"no", true}};
    // The tests run with the search off (nothing broadcasts outside the lab): put it back after.
    const char* was = getenv("MURK_DP_LAN");
    const std::string saved = was ? was : "";
    for (const auto& r : rows) {
        r.value ? setenv("MURK_DP_LAN", r.value, 1) : unsetenv("MURK_DP_LAN");
        dp_config c = dp_config_from_env();
        EXPECT_EQ(c.lan, r.lan) << (r.value ? r.value : "(none)");
        // Off, or bound by MURK_DP_BIND, a socket binds to 127.0.0.1; on, to every address.
        EXPECT_EQ(c.bind_address().is_any(), r.lan);
    }
    was ? setenv("MURK_DP_LAN", saved.c_str(), 1) : unsetenv("MURK_DP_LAN");
}

}  // namespace
