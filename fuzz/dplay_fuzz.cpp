// Fuzz target: the DirectPlay-like layer's datagram checks and dispatch, on detached objects (no
// socket, no thread): a host with its server player and a client joined to it. The input is a
// sequence of [control byte][2-byte length][bytes] records. Control bits: 0 to the host (else the
// client), 1 from the peer's proper address (else another port), 2 writes the magic and the
// session id over the datagram, 3 the client's id over its from (to the host) or to (to the
// client) field, so that deeper checks are reached; 4 a Receive with a 257-byte buffer
// afterwards, 5 a Receive with a large buffer, 6 a Send by the receiving side, 7 a pump.
// The layer must never crash; every datagram is counted once, as taken or as dropped.
#include "platform/dplay/dplay.h"
#include "platform/protocol_version.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t CLIENT_PORT = 5000;

uint64_t counted(const dp_stats& s) { return s.accepted + s.dropped_total() - s.dropped[DP_DROP_QUEUE_FULL] -
                                             s.dropped[DP_DROP_OVERSIZE]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dp_object *h = nullptr, *c = nullptr;
    dp_create_detached(&h);
    dp_create_detached(&c);
    dp_faults none;
    h->set_faults(none);
    c->set_faults(none);
    h->set_config(dp_config{});
    c->set_config(dp_config{});
    static const uint8_t conn[16] = {'M', 'D', 'P', '1', 'u', 'd', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    h->InitializeConnection(conn, sizeof conn, 0);
    dp_session_desc desc;
    desc.flags = DP_SESSION_CLIENTSERVER | DP_SESSION_KEEPALIVE;
    strcpy(desc.name, "FUZZSESSION");
    if (h->Open(&desc, DP_OPEN_CREATE) != DP_OK) abort();
    uint32_t sid = 0;
    h->CreatePlayer(&sid, nullptr, DP_PLAYER_SERVERPLAYER);
    h->GetSessionDesc(&desc);
    const uint16_t host_port = h->port();

    // A real join (of this version: the client gets a path token) so that the host knows a client
    // at 127.0.0.1:5000, which then speaks from its id (a player).
    uint8_t join[30] = {'M', 'D', 'P', '1', 3};
    memcpy(join + 5, desc.instance.b, 16);
    join[29] = MD_PROTOCOL_VERSION;
    h->inject(join, sizeof join, LOOP, CLIENT_PORT);
    auto sent = h->take_sent();
    if (sent.size() != 1 || sent[0].bytes.size() != 39) abort();
    const uint8_t* a = sent[0].bytes.data();
    uint32_t cid = uint32_t(a[25]) << 24 | uint32_t(a[26]) << 16 | uint32_t(a[27]) << 8 | a[28];
    uint64_t token = 0;
    for (int i = 31; i < 39; ++i) token = token << 8 | a[i];
    uint8_t hello[29] = {'M', 'D', 'P', '1', 6};
    memcpy(hello + 5, desc.instance.b, 16);
    for (int i = 0; i < 4; ++i) hello[21 + i] = uint8_t(cid >> (24 - 8 * i));
    hello[28] = 1;
    h->inject(hello, sizeof hello, LOOP, CLIENT_PORT);
    c->force_join(desc.instance, LOOP, host_port, cid, token);
    uint32_t got = 0;
    c->CreatePlayer(&got, nullptr, 0);

    std::vector<uint8_t> buf(4200);
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t ctl = data[at];
        size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (len > size - at) len = size - at;
        std::vector<uint8_t> d(data + at, data + at + len);
        at += len;
        bool to_host = ctl & 1;
        if ((ctl & 4) && d.size() >= 21) {
            memcpy(d.data(), "MDP1", 4);
            memcpy(d.data() + 5, desc.instance.b, 16);
        }
        if ((ctl & 8) && d.size() >= 29) {
            uint8_t* f = d.data() + (to_host ? 21 : 25);
            f[0] = uint8_t(cid >> 24), f[1] = uint8_t(cid >> 16), f[2] = uint8_t(cid >> 8), f[3] = uint8_t(cid);
        }
        dp_object* o = to_host ? h : c;
        uint16_t port = (ctl & 2) ? (to_host ? CLIENT_PORT : host_port) : uint16_t(6000 + (ctl >> 4));
        dp_stats before = o->stats();
        o->inject(d.data(), d.size(), LOOP, port);
        dp_stats after = o->stats();
        if (after.datagrams_in != before.datagrams_in + 1 || counted(after) != counted(before) + 1) abort();
        uint32_t from = 0, to = to_host ? DP_ID_SERVERPLAYER : cid, n = 257;
        if (ctl & 16) o->Receive(&from, &to, DP_RECEIVE_ALL, buf.data(), &n);
        if (ctl & 32) {
            n = uint32_t(buf.size());
            if (o->Receive(&from, &to, DP_RECEIVE_TOPLAYER, buf.data(), &n) == DP_OK && n > DP_MAX_PAYLOAD) abort();
        }
        if (ctl & 64) {
            uint32_t sz = uint32_t(d.size() % (DP_MAX_PAYLOAD + 1));
            if (to_host)
                h->Send(DP_ID_SERVERPLAYER, DP_ID_ALLPLAYERS, 0, d.data(), sz);
            else
                c->Send(cid, DP_ID_SERVERPLAYER, 0, d.data(), sz);
        }
        if (ctl & 128) o->pump();
        for (auto& s : o->take_sent()) {
            if (s.bytes.size() < 29 || s.bytes.size() > 29 + DP_MAX_PAYLOAD || memcmp(s.bytes.data(), "MDP1", 4)) abort();
            // A challenge to a new address is never larger than the datagram that drew it.
            if (s.bytes[4] == 8 && (!to_host || s.bytes.size() > d.size())) abort();
        }
    }
    h->Release();
    c->Release();
    return 0;
}
