// Fuzz target: the session control handlers (connect, connect-ack, disconnect, heartbeat,
// option-set, option-ack, key-set, key-ack) behind the mux's control dispatch.
//
// The kit is started once. Each input gets a fresh active mux to a local UDP sink socket, one
// session cloned from a listening session and attached to that mux, put in the state byte 0
// chooses (cloned awaiting its connect, connecting, open active, open clone, closed, or the
// listener itself), and then a sequence of records: raw messages, messages built with the
// kit's own builders (valid checksums, key records, option payloads) and then mutated, and
// local actions (a local key change or heartbeat negotiation waiting for its ack on a helper
// thread, close, remote close, heartbeat). Messages are framed as the receive machine frames
// them and handed to MPMuxControlHndlr on the session's mux; the first connect of a cloned
// session is bound to it as the mux does after cloning. Every input gives back what it made:
// sessions, requests and crypt handles must return to their counts before the next input.
#include "fuzz/fuzz_reader.h"
#include "net/kit/mperrno.h"
#include "net/kit/mphdr.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mpioinet.h"
#include "net/kit/mprq.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_opt.h"
#include "net/kit/mprq_req.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using fuzz::Bytes;
using fuzz::Reader;
using fuzz::put32;

// Fixed identities of the fuzzed session, so seeds can name them.
constexpr uint32_t kLocalMP = 0x0a000001;
constexpr uint32_t kRemoteMP = 0x0a000002;
constexpr uint32_t kConnId = 0x01020304;
constexpr uint32_t kPeerId = 5;
constexpr size_t kMaxRecords = 64;


[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "netkit_ctl_fuzz: %s\n", what);
    abort();
}

int g_sink = -1;          // the UDP socket every mux of the target sends to
TLADDR g_sinkAddr{};
MPSessHndl g_listener = nullptr;
uint32_t g_baseSess = 0;
size_t g_baseReq = 0, g_baseCrypt = 0;

// Server requests (2034, 2035) reach the listener's handler, copied to its clones.
int handler(MPSessHndl s, void*, unsigned, const void*, unsigned, void* sreq)
{
    MPSReqNosRespComplete(s, sreq);
    return 0;
}

void drain_sink()
{
    uint8_t buf[2048];
    while (recv(g_sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

uint16_t free_udp_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("no local UDP port");
    close(s);
    return ntohs(a.sin_port);
}

TLADDR udp_addr(uint16_t port)
{
    TLADDR t{};
    const std::string text = "udp/127.0.0.1/" + std::to_string(port);
    if (MPStrToTlAddr(text.c_str(), &t) != 0)
        fail("address");
    return t;
}

bool wait_for(bool (*done)(), int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool back_to_base()
{
    return MPSessActiveCount() == g_baseSess && MPReqHndlLiveCount() == g_baseReq &&
           MPReqCryptHndlLiveCount() == g_baseCrypt;
}

// One input's world.
struct Run {
    MPMuxHndl mux = nullptr;     // referenced by the run
    MPSessHndl s = nullptr;      // referenced by the run (null when the listener is fuzzed)
    MPSessHndl target = nullptr; // session the built messages are about
    bool cloned = false;         // still waiting for the first connect, as after the mux's clone
    std::thread helper;
    std::atomic<bool> helperDone{true};
    bool helperIsHb = false;

    uint32_t locked_flags()
    {
        MPSessLock(s);
        const uint32_t f = s->flags;
        MPSessUnlock(s);
        return f;
    }

    void join()
    {
        if (helper.joinable())
            helper.join();
    }

    // Frames `msg` as the receive machine does and hands a control message on as the mux's
    // dispatch does. Exact-size copies so a read past any part is caught.
    void deliver(const Bytes& msg)
    {
        const size_t size = msg.size();
        if (size < size_t(MPHDR_MIN_PT_LEN))
            return;
        const int pt = MPPTHdrPackedLen(msg.data());
        MPHdr h{};
        if (pt < MPHDR_MIN_PT_LEN || size < size_t(pt) || MPHdrUnpackN(msg.data(), size, &h, 0) != 0)
            return;
        const uint64_t total = uint64_t(MPCTHdrPackedLen(msg.data())) + h.len + h.pad + MPHDR_TRAILER_LEN;
        if (total > MP_MUX_MSG_MAX || size - size_t(pt) < total || h.type != MPHDR_CONTROL)
            return;
        Bytes pthdr(msg.begin(), msg.begin() + pt);
        Bytes ct(msg.begin() + pt, msg.begin() + pt + long(total));
        MPHdr full{};
        if (cloned && MPHdrJoinUnpack(pthdr.data(), ct.data(), &full) == 0 && full.seq == MPCTL_CONNECT &&
            full.len >= 16 && MPCTHdrPackedLen(pthdr.data()) >= 0 &&
            ct.size() == uint64_t(h.len) + h.pad + uint32_t(MPCTHdrPackedLen(pthdr.data())) + MPHDR_TRAILER_LEN) {
            // The clone's first connect: the mux names the session after it, then hands it on.
            const uint8_t* d = ct.data() + MPCTHdrPackedLen(pthdr.data());
            auto be = [](const uint8_t* q) {
                return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
            };
            MPSessLock(s);
            s->remoteMP = be(d + 8);
            s->localMP = be(d + 12);
            s->peerId = h.sid;
            MPSessUnlock(s);
            cloned = false;
            MPSessConnectHndlr(s, &full, pthdr.data(), ct.data(), uint32_t(ct.size()));
            return;
        }
        if (target == g_listener) {
            // A listening session is on no active mux: the dispatch entries are called directly.
            if (MPHdrJoinUnpack(pthdr.data(), ct.data(), &full) != 0)
                return;
            MPSessControlHndlr(target, &full, pthdr.data(), ct.data(), uint32_t(ct.size()));
            MPSessConnectAckHndlr(target, &full, pthdr.data(), ct.data(), uint32_t(ct.size()));
            return;
        }
        MPMuxControlHndlr(mux, &h, pthdr.data(), ct.data(), uint32_t(ct.size()));
    }

    // Header id of a message to the target: heartbeat, option-ack, key-set and key-ack carry
    // the sender's own id (the target's peer id), the others the receiver's (its local id).
    // `other` picks the other one.
    uint32_t header_id(uint32_t code, bool other)
    {
        MPSessLock(target);
        const uint32_t local = target->localId, peer = target->peerId;
        MPSessUnlock(target);
        const bool sender = code == MPCTL_HEARTBEAT || code == MPCTL_OPTION_ACK || code == MPCTL_KEY_SET ||
                            code == MPCTL_KEY_ACK;
        return sender != other ? peer : local;
    }

    // Flips bytes of a built message: count, then (position, xor) pairs; or cuts / extends it.
    static void mutate(Reader& r, Bytes& m)
    {
        const uint8_t n = r.u8();
        for (uint8_t i = 0; i < (n & 3); ++i) {
            const uint16_t pos = r.u16();
            const uint8_t x = r.u8();
            if (!m.empty())
                m[pos % m.size()] ^= x;
        }
        if (n & 4)
            m.resize(m.size() - std::min<size_t>(m.size(), r.u8() % 8));
        if (n & 8) {
            Bytes extra = r.take(r.u8() % 16);
            m.insert(m.end(), extra.begin(), extra.end());
        }
    }

    // Takes a message the kit built, mutated by the input when asked, to the target.
    void deliver_built(Reader& r, uint8_t* out, uint32_t outLen, bool mutated)
    {
        Bytes m(out, out + outLen);
        MPReqMsgFree(out);
        if (mutated)
            mutate(r, m);
        deliver(m);
    }

    // A control message built with the kit's builder and then mutated.
    void built_control(Reader& r)
    {
        const uint8_t code = r.u8() % 10;
        const uint8_t sel = r.u8();
        MPSessHndl t = target;
        MPSessLock(t);
        const uint32_t connId = t->connId, lmp = t->localMP, rmp = t->remoteMP;
        MPSessUnlock(t);
        // Handshake words as the peer would send them, unless the selector spoils one.
        Bytes pl;
        put32(pl, (sel & 1) ? r.u32() : MP_PROTO_VERSION);
        put32(pl, (sel & 2) ? r.u32() : (code == MPCTL_CONNECT && cloned) ? kConnId : connId);
        const bool fromPeer = code == MPCTL_CONNECT || code == MPCTL_CONNECT_ACK || code == MPCTL_DISCONNECT;
        put32(pl, (sel & 4) ? r.u32() : fromPeer ? (cloned ? kRemoteMP : rmp) : 0);
        put32(pl, (sel & 8) ? r.u32() : fromPeer ? (cloned ? kLocalMP : lmp) : 0);
        put32(pl, r.u32());  // heartbeat period and allowance
        put32(pl, r.u32());
        const size_t keep = (sel & 16) ? r.u8() % 25 : (code == MPCTL_HEARTBEAT ? 0 : 24);
        pl.resize(std::min(keep, pl.size()));
        if (sel & 32) {
            Bytes extra = r.take(r.u8());
            pl.insert(pl.end(), extra.begin(), extra.end());
        }
        MPHdr hdr{};
        hdr.type = MPHDR_CONTROL;
        const uint8_t idSel = (sel & 64) ? r.u8() : 0;
        hdr.sid = (idSel & 1)                          ? r.u16() % 4096
                  : (code == MPCTL_CONNECT && cloned) ? kPeerId
                                                      : header_id(code, (idSel & 2) != 0);
        hdr.len = uint32_t(pl.size());
        hdr.seq = code;
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        if (MPReqCTCntlMsgAlloc(MPReqCryptHndlPlain(), 0, &hdr, pl.data(), &out, &outLen) != 0)
            return;
        deliver_built(r, out, outLen, (sel & 128) != 0);
    }

    // A key-set or key-ack through the session's control handle, numbered near its key sequence.
    void built_key(Reader& r)
    {
        MPSessHndl t = target;
        const uint8_t sel = r.u8();
        MPKeyMsg km{};
        MPSessLock(t);
        const uint32_t keySeq = t->keySeq;
        MPSessUnlock(t);
        km.number = (sel & 1) ? r.u32() : keySeq + uint32_t(int8_t(r.u8()));
        km.firstSeq = r.u32();
        km.key.type = r.u8() % 5;
        Bytes kb = r.take(16);
        if (!kb.empty())
            memcpy(km.key.key, kb.data(), kb.size());
        const bool ack = (sel & 4) != 0;
        const uint32_t sid = (sel & 2) ? r.u16() % 4096 : header_id(ack ? MPCTL_KEY_ACK : MPCTL_KEY_SET, sel & 16);
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        MPSessLock(t);
        MPReqCryptHndl* ctl = t->ctlCrypt;
        const int rc = ctl != nullptr ? MPReqCTChkeyMsgAlloc(sid, ctl, km.number, &km,
                                                             &out, &outLen, ack ? 1 : 0)
                                      : 1;
        MPSessUnlock(t);
        if (rc != 0)
            return;
        deliver_built(r, out, outLen, (sel & 8) != 0);
    }

    // An option-set or option-ack payload: number near the pending one, type, status, data
    // length (perhaps beyond the data) and data.
    void built_option(Reader& r)
    {
        MPSessHndl t = target;
        const uint8_t sel = r.u8();
        MPSessLock(t);
        MPOPT_HNDL* head = MPSessOptHndlHead(t);
        const uint32_t pendingNum = head != nullptr ? head->num : t->optionSeq;
        MPSessUnlock(t);
        Bytes data = r.take(r.u8() % 24);
        Bytes pl;
        put32(pl, (sel & 1) ? r.u32() : pendingNum + uint32_t(int8_t(r.u8())));
        put32(pl, (sel & 2) ? r.u32() : MPOPT_TYPE_HB);
        put32(pl, (sel & 4) ? r.u32() : 0);
        put32(pl, (sel & 8) ? r.u32() : uint32_t(data.size()));
        pl.insert(pl.end(), data.begin(), data.end());
        MPHdr hdr{};
        hdr.type = MPHDR_CONTROL;
        hdr.seq = (sel & 16) ? MPCTL_OPTION_ACK : MPCTL_OPTION_SET;
        hdr.sid = header_id(hdr.seq, (sel & 64) != 0);
        hdr.len = uint32_t(pl.size());
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        if (MPReqCTCntlMsgAlloc(MPReqCryptHndlPlain(), 0, &hdr, pl.data(), &out, &outLen) != 0)
            return;
        deliver_built(r, out, outLen, (sel & 32) != 0);
    }

    // Local key change or heartbeat negotiation on a helper thread (it waits for its ack); the
    // fuzz thread goes on once the change is pending or over.
    void local_change(Reader& r, bool key)
    {
        if (s == nullptr || helper.joinable())
            return;
        MPCryptKey k{};
        k.type = 1 + r.u8() % 3;
        Bytes kb = r.take(16);
        if (!kb.empty())
            memcpy(k.key, kb.data(), kb.size());
        const uint32_t period = r.u8() % 2 ? r.u32() : 10 * (1 + r.u8());
        const uint32_t allowance = r.u8() % 8;
        helperDone = false;
        helperIsHb = !key;
        MPSessHndl sess = s;
        helper = std::thread([this, key, k, period, allowance, sess] {
            if (key)
                MPSessDataKeySetInternal(sess, &k, 1);
            else
                MPSessHBOptSet(sess, period, allowance);
            helperDone = true;
        });
        const uint32_t flag = key ? MP_SESSF_LKEY : MP_SESSF_LHB;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (helperDone)
                break;
            MPSessLock(s);
            const bool pending = (s->flags & flag) && (key || MPSessOptHndlCount(s) != 0);
            MPSessUnlock(s);
            if (pending)
                break;
            if (std::chrono::steady_clock::now() > end)
                fail("local change never became pending");
            std::this_thread::yield();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // NETKIT_FUZZ_LOG=1 keeps the kit's log lines on stderr (for reading a reproducer's run).
    MPLogStderrMaskSet(getenv("NETKIT_FUZZ_LOG") != nullptr ? 0xffffffffu : 0);
    MPLogFileMaskSet(0);
    if (MPReqModuleInit() != 0)
        fail("kit start");
    static MPPortRange any{0, 0};
    MPIOOptionSet(0, MP_IO_STREAM, MP_TCP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any));
    MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any));

    g_sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_sink < 0 || bind(g_sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(g_sink, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("sink socket");
    g_sinkAddr = udp_addr(ntohs(a.sin_port));

    const TLADDR listen = udp_addr(free_udp_port());
    g_listener = MPSessOpenEx(1, &listen, nullptr, handler, nullptr, -1);
    if (g_listener == nullptr)
        fail("listener");
    g_baseSess = MPSessActiveCount();
    g_baseReq = MPReqHndlLiveCount();
    g_baseCrypt = MPReqCryptHndlLiveCount();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Reader r{data, size};
    const uint8_t state = r.u8() % 6;
    const uint8_t setup = r.u8();

    Run run;
    MPMuxHndl m = MPMuxOpen(MP_MUX_ACTIVE, nullptr, &g_sinkAddr, nullptr, 0);
    if (m == nullptr)
        fail("mux open");
    run.mux = MPMuxHold(m);
    if (run.mux == nullptr)
        fail("mux hold");

    if (state == 5) {
        run.target = g_listener;
    } else {
        MPSessHndl c = MPSessClone(g_listener);
        if (c == nullptr)
            fail("clone");
        run.s = MPSessValidate(c);
        run.target = c;
        MPSessLock(c);
        // Short waits for the local changes, so an input stays short.
        c->params[MP_SP_KEY_TRIES] = 1;
        c->params[MP_SP_KEY_PER_TRY] = 5;
        c->params[MP_SP_OPT_TRIES] = 1;
        c->params[MP_SP_OPT_PER_TRY] = 5;
        MPSessUnlock(c);
        if (setup & 1) {
            MPCryptKey k{};
            k.type = 1 + r.u8() % 3;
            Bytes kb = r.take(16);
            if (!kb.empty())
                memcpy(k.key, kb.data(), kb.size());
            MPSessCntlKeySetInternal(c, &k);
        }
        if (MPMuxSessAdd(c, nullptr, &g_sinkAddr, 0, nullptr, 0) != 0)
            fail("attach");
        if (state == 0) {
            run.cloned = true;  // waits for its first connect
        } else {
            MPSessLock(c);
            c->localMP = kLocalMP;
            c->remoteMP = kRemoteMP;
            c->connId = c->keySeq = c->optionSeq = kConnId;
            c->peerId = kPeerId;
            c->state = state == 1 ? MP_SESS_CONNECTING : MP_SESS_OPEN;
            MPSessHndl parent = (state == 1 || state == 2) ? c->parent : nullptr;
            if (parent != nullptr)
                c->parent = nullptr;  // an opened active session has no listener
            MPSessUnlock(c);
            if (parent != nullptr)
                MPSessRelease(parent);
            if (state == 3 || state == 2)
                MPSessTimersStart(c);
            if (state == 4)
                MPSessClose(c);  // closed locally; messages may still arrive
        }
    }

    for (size_t i = 0; i < kMaxRecords && !r.empty(); ++i) {
        const uint8_t op = r.u8();
        switch (op % 8) {
        case 0: {
            Bytes msg = r.take(r.u16() % 512);
            run.deliver(msg);
            break;
        }
        case 1:
        case 2: run.built_control(r); break;
        case 3: run.built_key(r); break;
        case 4: run.built_option(r); break;
        case 5: run.local_change(r, (op & 8) != 0); break;
        case 6:
            if (run.s == nullptr)
                break;
            // Known fault, kept out so the run can look further: a heartbeat change acknowledged
            // and then closed before its waiter restarts the timers ends the process (the
            // catch-up heartbeat fails and MPSessHBOptSet treats that as an invariant). A close
            // waits for a heartbeat change to finish first.
            if ((op >> 3) % 4 < 2 && run.helperIsHb)
                run.join();
            switch ((op >> 3) % 4) {
            case 0: MPSessClose(run.s); break;
            case 1: MPSessRemoteClose(run.s, r.u8() % 4); break;
            case 2: MPSessHeartbeatReq(run.s); break;
            default: {
                // A local heartbeat change through the option call (negotiated when open).
                MPOpt o{MPSESSOPT_TXHB + (r.u8() & 1), intptr_t(r.u32())};
                run.join();
                MPSessOptionsSetInternal(run.s, 1, &o, 1);
                break;
            }
            }
            break;
        case 7: run.join(); break;
        }
    }

    run.join();
    if (run.s != nullptr) {
        MPSessClose(run.s);
        MPSessRelease(run.s);
    }
    MPMuxClose(run.mux);
    MPMuxRelease(run.mux);
    drain_sink();
    // Timer callbacks may hold a session a moment longer; nothing may stay behind.
    if (!wait_for(back_to_base, 5000)) {
        fprintf(stderr, "sessions %u/%u requests %zu/%zu crypt %zu/%zu\n", MPSessActiveCount(), g_baseSess,
                MPReqHndlLiveCount(), g_baseReq, MPReqCryptHndlLiveCount(), g_baseCrypt);
        fail("an input left sessions, requests or crypt handles behind");
    }
    return 0;
}
