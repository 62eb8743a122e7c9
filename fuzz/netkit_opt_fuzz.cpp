// Fuzz target: session options and the option-set / option-ack negotiation, in-process.
//
// Two sessions (a and its peer b) live without the kit's threads; the option module's hooks
// carry a's messages synchronously: checked like the control dispatch checks them and handed
// to b's real handlers (b's ack comes back the same way), answered from the input instead, or
// lost. Each record is one call: option lists for the setters (at open and live, the
// terminated-list form), raw option-set / option-ack payloads (number, type, status, a data
// length that may run past the payload, data), whole built messages, a local heartbeat
// negotiation and the ack request. After every call the parameter words must hold: heartbeat
// values within their bounds, each (timeout, count, per-try) triple with count >= 1 and
// per-try = timeout / count (count 1 on reliable sessions), no negotiation left pending.
#include "fuzz/fuzz_reader.h"
#include "net/kit/mperrno.h"
#include "net/kit/mphdr.h"
#include "net/kit/mplog.h"
#include "net/kit/mprq.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_opt.h"
#include "net/kit/mprq_req.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using fuzz::Bytes;
using fuzz::Reader;
using fuzz::put32;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

[[noreturn]] void fail(const char* what, uint32_t a = 0, uint32_t b = 0)
{
    fprintf(stderr, "netkit_opt_fuzz: %s (%u, %u)\n", what, a, b);
    abort();
}

enum Reply : uint8_t { REPLY_PEER, REPLY_INPUT, REPLY_LOST };

struct World {
    MPSessHndl a = nullptr, b = nullptr;
    Reader* in = nullptr;
    Reply reply = REPLY_PEER;
    bool timersFail = false;  // the timer hooks report failures (a peer's change then fails)
    MPSessHndl noFail = nullptr;  // the session negotiating a local change: its restart may not fail
    int depth = 0;
};
World g;

MPSessHndl new_session(uint32_t protoType, uint32_t localId, uint32_t peerId, int32_t state)
{
    MPSessHndl s = MPSessHndlAlloc(MP_SESS_KIND_ACTIVE);
    if (s == nullptr)
        fail("alloc");
    s->state = state;
    s->refs = 1;
    s->userRefs = 1;
    s->protoType = protoType;
    s->localId = localId;
    s->peerId = peerId;
    s->optionSeq = 0x5000;
    std::memcpy(s->params, protoType == 1 ? MPSessParamsTCP : MPSessParamsUDP, sizeof s->params);
    MPMutexLock(MPSessGlobalLock());
    MPSessHashAdd(s);
    MPMutexUnlock(MPSessGlobalLock());
    return s;
}

void free_session(MPSessHndl s)
{
    MPSessLock(s);
    s->state = MP_SESS_CLOSED;
    MPSessUnlock(s);
    MPSessUserRefDec(s);
    if (MPSessIsLive(s))
        fail("session outlived its last reference");
}

// Hands a whole control message to `to` as the control dispatch does: header, checksum, then
// the handler of its code with the data bytes.
void dispatch(MPSessHndl to, const Bytes& msg)
{
    MPHdr h{};
    if (MPHdrUnpackN(msg.data(), msg.size(), &h, 1) != 0 || h.type != MPHDR_CONTROL)
        return;
    const int pt = MPPTHdrPackedLen(msg.data());
    const int ct = MPCTHdrPackedLen(msg.data());
    if (ct != 0 || msg.size() - size_t(pt) != uint64_t(h.len) + h.pad + MPHDR_TRAILER_LEN)
        return;
    Bytes out(msg.size() - size_t(pt));
    if (MPReqCTCntlMsgCheck(MPReqCryptHndlPlain(), 0, msg.data(), size_t(pt), msg.data() + pt, out.size(), out.data(),
                            out.size()) != 0)
        return;
    Bytes data(out.begin(), out.begin() + h.len);  // exact size: a read past the payload is caught
    Bytes pthdr(msg.begin(), msg.begin() + pt);
    if (h.seq == MPCTL_OPTION_SET)
        MPSessOptSetHndlr(to, &h, pthdr.data(), data.data(), h.len);
    else if (h.seq == MPCTL_OPTION_ACK)
        MPSessOptAckHndlr(to, &h, pthdr.data(), data.data(), h.len);
}

// An option payload from the input: number (near `num`), type, status, data length (perhaps
// past the data) and data.
Bytes input_payload(Reader& r, uint32_t num, uint32_t len)
{
    const uint8_t sel = r.u8();
    Bytes data = (sel & 1) ? r.take(r.u8() % 32) : r.take(len);
    if (!(sel & 1))
        data.resize(len);
    Bytes pl;
    put32(pl, (sel & 2) ? r.u32() : num + uint32_t(int8_t(sel & 0x80 ? r.u8() : 0)));
    put32(pl, (sel & 4) ? r.u32() : MPOPT_TYPE_HB);
    put32(pl, (sel & 8) ? r.u32() : (sel & 16) ? MPOPT_ST_BUSY : MPOPT_ST_APPLIED);
    put32(pl, (sel & 32) ? r.u32() : uint32_t(data.size()));
    pl.insert(pl.end(), data.begin(), data.end());
    if (sel & 64)
        pl.resize(pl.size() - std::min<size_t>(pl.size(), r.u8() % 20));
    return pl;
}

int32_t hook_tx(MPSessHndl from, const void* msg, uint32_t len)
{
    Bytes m(static_cast<const uint8_t*>(msg), static_cast<const uint8_t*>(msg) + len);
    MPSessHndl to = from == g.a ? g.b : g.a;
    if (g.depth > 4)
        fail("option messages bounce without end");
    g.depth++;
    MPHdr h{};
    const bool isSet = MPHdrUnpackN(m.data(), m.size(), &h, 1) == 0 && h.seq == MPCTL_OPTION_SET;
    if (from == g.a && isSet && g.reply != REPLY_PEER) {
        if (g.reply == REPLY_INPUT && g.in != nullptr) {
            // The answer comes from the input: one or two acks for (near) the number sent, or
            // the peer's own option-set crossing this one.
            const int pt = MPPTHdrPackedLen(m.data());
            const uint32_t num = be32(m.data() + pt);
            const uint8_t sel = g.in->u8();
            for (uint8_t i = 0; i < 1 + (sel & 1); ++i) {
                Bytes pl = input_payload(*g.in, num, MPOPT_HB_DATA);
                const uint8_t* p = pl.empty() ? nullptr : pl.data();
                if (sel & (2 << i))
                    MPSessOptSetHndlr(g.a, nullptr, nullptr, p, uint32_t(pl.size()));
                else
                    MPSessOptAckHndlr(g.a, nullptr, nullptr, p, uint32_t(pl.size()));
            }
        }
    } else {
        dispatch(to, m);
    }
    g.depth--;
    return int32_t(len);
}

// A failed restart after a local change is a stop by design (the timer module's own fault);
// only a restart after a peer's change may fail here.
int hook_timers(MPSessHndl s) { return g.timersFail && s != g.noFail ? 1 : 0; }

const MPSessOptHooks kHooks = {hook_tx, hook_timers, hook_timers, nullptr, nullptr};

const uint32_t kIds[] = {MPSESSOPT_TXHB,     MPSESSOPT_RXHB,    MPSESSOPT_WINDOW,   MPSESSOPT_ZOMBIES,
                         MPSESSOPT_CONN_TMO, MPSESSOPT_CONN_TX, MPSESSOPT_CREQ_TMO, MPSESSOPT_CREQ_TX,
                         MPSESSOPT_CNTL_KEY, MPSESSOPT_DATA_KEY, 0x1000a,           0xffff};

uint32_t pick_id(Reader& r)
{
    const uint8_t b = r.u8();
    return b & 0x80 ? r.u32() : kIds[b % (sizeof kIds / sizeof kIds[0])];
}

intptr_t pick_value(Reader& r, uint32_t id)
{
    if (id == MPSESSOPT_CNTL_KEY || id == MPSESSOPT_DATA_KEY)
        return 0;  // key options carry an address; no key hooks are installed, so they are refused
    switch (r.u8() % 6) {
    case 0: return intptr_t(r.u8());
    case 1: return intptr_t(r.u16());
    case 2: return intptr_t(r.u32());
    case 3: return intptr_t(int32_t(r.u32()));
    case 4: return intptr_t(r.u64());
    default: {
        static const intptr_t edge[] = {0, 1, 9, 10, 1000, 1001, 3600000, 3600001, -1, intptr_t(0xffffffffLL),
                                        intptr_t(0x100000000LL)};
        return edge[r.u8() % (sizeof edge / sizeof edge[0])];
    }
    }
}

void check_triple(MPSessHndl s, uint32_t tmo, const char* what)
{
    const uint32_t t = s->params[tmo], n = s->params[tmo + 1], per = s->params[tmo + 2];
    if (n == 0)
        fail(what, t, n);
    if (per != (n > 1 ? t / n : t))
        fail(what, per, n);
    if (s->protoType == 1 && n != 1)
        fail("count on a reliable session", tmo, n);
}

void check(MPSessHndl s, const uint32_t* optTriple)
{
    MPSessLock(s);
    if (!MPOptHBValuesValid(s->params[MPOPT_W_TXHB], s->params[MPOPT_W_RXHB]))
        fail("own heartbeat values out of bounds", s->params[MPOPT_W_TXHB], s->params[MPOPT_W_RXHB]);
    if (!MPOptHBValuesValid(s->params[MPOPT_W_PEER_TXHB], s->params[MPOPT_W_PEER_RXHB]))
        fail("peer heartbeat values out of bounds", s->params[MPOPT_W_PEER_TXHB], s->params[MPOPT_W_PEER_RXHB]);
    check_triple(s, MPOPT_W_CREQ_TMO, "request triple");
    check_triple(s, MPOPT_W_CONN_TMO, "connect triple");
    if (memcmp(&s->params[MPOPT_W_OPT_TMO], optTriple, 3 * sizeof(uint32_t)) != 0)
        fail("option-set triple changed");
    if (s->flags & (MP_SESSF_LHB | MP_SESSF_RHB))
        fail("heartbeat negotiation left pending", s->flags);
    if (MPSessOptHndlCount(s) != 0 || MPSessOptHndlHead(s) != nullptr)
        fail("option-set left on the pending list", MPSessOptHndlCount(s));
    MPSessUnlock(s);
    for (uint32_t id = MPSESSOPT_TXHB; id <= MPSESSOPT_CREQ_TX; ++id) {
        intptr_t v = -1;
        if (MPSessOptionsGet(s, id, &v) != 0)
            fail("option read", id);
        MPSessLock(s);
        static const uint32_t word[] = {MPOPT_W_TXHB,     MPOPT_W_RXHB,    MPOPT_W_WINDOW,   MPOPT_W_ZOMBIES,
                                        MPOPT_W_CONN_TMO, MPOPT_W_CONN_TX, MPOPT_W_CREQ_TMO, MPOPT_W_CREQ_TX};
        const uint32_t want = s->params[word[id - MPSESSOPT_TXHB]];
        MPSessUnlock(s);
        if (v != intptr_t(want))
            fail("option read differs from its word", id, uint32_t(v));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MPLogStderrMaskSet(0);
    MPLogFileMaskSet(0);
    MPSessModuleInit();
    if (MPReqHeapModuleInit() != 0 || MPModuleInit() != 0)
        fail("module start");
    MPSessOptHooksSet(&kHooks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Reader r{data, size};
    const uint8_t setup = r.u8();
    const uint32_t protoType = (setup & 1) ? 1 : 2;
    g.a = new_session(protoType, 1, 2, (setup & 2) ? MP_SESS_ACTIVE : MP_SESS_OPEN);
    g.b = new_session(protoType, 2, 1, MP_SESS_OPEN);
    g.in = &r;
    const uint32_t optTriple[3] = {3, 1 + uint32_t(setup >> 2) % 3, 1};
    for (MPSessHndl s : {g.a, g.b}) {
        // Short option-set waits: an unanswered negotiation costs a few ms.
        memcpy(&s->params[MPOPT_W_OPT_TMO], optTriple, sizeof optTriple);
    }
    MPOptCountersReset();

    for (int rec = 0; rec < 48 && !r.empty(); ++rec) {
        const uint8_t op = r.u8();
        g.reply = Reply((op >> 4) % 3);
        g.timersFail = (op & 0x80) != 0;
        g.noFail = (op % 8 == 0 || op % 8 == 1 || op % 8 == 4) ? g.a : nullptr;
        switch (op % 8) {
        case 0: {  // option list: at open (stored) or live (negotiated)
            const uint8_t n = r.u8() % 8;
            std::vector<MPOpt> pairs;
            for (uint8_t i = 0; i < n; ++i) {
                const uint32_t id = pick_id(r);
                pairs.push_back(MPOpt{id, pick_value(r, id)});
            }
            MPSessOptionsSetInternal(g.a, (op & 8) ? 0 : 1, pairs.data(), uint32_t(pairs.size()));
            break;
        }
        case 1: {  // terminated list form: ids and values up to -1
            int ids[6];
            intptr_t vals[6];
            for (int i = 0; i < 6; ++i) {
                const uint8_t b = r.u8();
                ids[i] = b == 0xff ? -1 : int(kIds[b % 10]);  // keys and channel ids: no pointers here
                vals[i] = pick_value(r, uint32_t(ids[i]));
            }
            MPSessOptionsSetEx(g.a, ids[0], vals[0], ids[1], vals[1], ids[2], vals[2], ids[3], vals[3], ids[4],
                               vals[4], ids[5], vals[5], -1);
            break;
        }
        case 2:
        case 3: {  // raw payload to the option-set / option-ack handler
            Bytes pl = input_payload(r, g.a->optionSeq, r.u8() % 12);
            MPHdr h{};
            if (op % 8 == 2)
                MPSessOptSetHndlr(g.a, &h, nullptr, pl.empty() ? nullptr : pl.data(), uint32_t(pl.size()));
            else
                MPSessOptAckHndlr(g.a, &h, nullptr, pl.empty() ? nullptr : pl.data(), uint32_t(pl.size()));
            break;
        }
        case 4: {  // local heartbeat negotiation
            const uint32_t period = (op & 8) ? r.u32() : 10 * r.u16();
            const uint32_t allowance = (op & 8) ? r.u32() : r.u8() % 16;
            MPSessHBOptSet(g.a, period, allowance);
            break;
        }
        case 5: {  // a whole message built by the kit's builder, then perhaps damaged
            const uint32_t num = (op & 8) ? r.u32() : g.a->optionSeq;
            const uint32_t type = r.u8() % 3, status = r.u8() % 16;
            Bytes d = r.take(r.u8() % 24);
            uint8_t* out = nullptr;
            uint32_t len = 0;
            if (MPSessOptMsgAlloc(1, num, type, status, d.empty() ? nullptr : d.data(), uint32_t(d.size()),
                                  r.u8() & 1, &out, &len) != 0)
                fail("option message build");
            Bytes m(out, out + len);
            MPReqMsgFree(out);
            const uint8_t flips = r.u8() % 3;
            for (uint8_t i = 0; i < flips; ++i) {
                const uint8_t pos = r.u8();
                m[pos % m.size()] ^= r.u8();
            }
            dispatch(g.a, m);
            break;
        }
        case 6: {  // the ack request with a payload from the input
            Bytes pl = input_payload(r, r.u32(), r.u8() % 12);
            MPSessOptAckReq(g.a, pl.empty() ? nullptr : pl.data(), uint32_t(pl.size()), r.u8());
            break;
        }
        case 7: {  // the heartbeat part of a peer's option-set
            Bytes d = r.take(r.u8() % 12);
            MPSessHBOptSetHndlr(g.a, d.empty() ? nullptr : d.data(), uint32_t(d.size()));
            break;
        }
        }
        if (g.depth != 0)
            fail("unbalanced message depth");
        check(g.a, optTriple);
        check(g.b, optTriple);
    }
    g.in = nullptr;
    free_session(g.a);
    free_session(g.b);
    g.a = g.b = nullptr;
    return 0;
}
