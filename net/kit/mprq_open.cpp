// Session open, clone, close, the connect handshake, the control dispatch and the reports of
// a peer's arrival (2034) and a session's loss (2035).
//
// References: an open session holds one internal reference for its place on the mux (the
// "first internal reference") and one per application reference. Whoever moves the session
// from an open state to closed (the application's close, a remote close, a failed open)
// detaches it from the mux and drops that first reference, so it goes exactly once.
#include "net/kit/mprq.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_opt.h"
#include "net/kit/mptrace.h"
#include "net/kit/mprq_int.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

using namespace mprq;

namespace {
// A disconnect refused by a full transmit ring is tried again every 10 ms for up to 500 ms.
constexpr uint32_t kDisconnectFullWaitMs = 500;
constexpr uint32_t kDisconnectFullRetryMs = 10;
} // namespace

// Default parameters, chosen by protocol type when a session opens; a clone copies its listener's
// instead. The groups starting at index 4, 9, 12 and 15 are a total, a count and a period whose
// product is the total: the datagram table has 15000 = 5 x 3000 and 20000 = 5 x 4000, while the
// stream table has a count of 1 and one period as long as the total.
const uint32_t MPSessParamsTCP[MP_SESS_PARAMS] = {10000, 3, 10000, 3, 15000, 1, 15000, 16, 16,
                                                  20000, 1, 20000, 15000, 1, 15000, 15000, 1, 15000};
const uint32_t MPSessParamsUDP[MP_SESS_PARAMS] = {10000, 3, 10000, 3, 15000, 5, 3000, 16, 16,
                                                  20000, 5, 4000, 15000, 5, 3000, 15000, 5, 3000};

namespace mprq {
Counters g_count;

// Tests the shape of a message before its checksum, so nothing is allocated for lengths that do
// not add up. Shape and memory failures count as malformed, checksum failures as bad checks. On
// success the buffer holds the payload followed by pad and trailer, so callers must stay within
// h->len and not go by the vector's size.
bool cntl_check(MPReqCryptHndl* ch, uint32_t seq, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                uint32_t ctLen, std::vector<uint8_t>& out)
{
    const int pt = MPPTHdrPackedLen(pthdr);
    const int cth = MPCTHdrPackedLen(pthdr);
    // Control messages carry no cipher-text header, so a non-zero length for one is refused. The
    // sum is done in 64 bits: in 32 bits a length near 0xFFFFFFFF plus the pad would wrap to a
    // small number and could match ctLen.
    if (pt < 0 || cth != 0 || ctLen != uint64_t(h->len) + h->pad + MPHDR_TRAILER_LEN) {
        bump(g_count.malformed);
        return false;
    }
    try {
        out.resize(ctLen);
    } catch (const std::bad_alloc&) {
        bump(g_count.malformed);
        return false;
    }
    if (MPReqCTCntlMsgCheck(ch, seq, pthdr, size_t(pt), ct, ctLen, out.data(), out.size()) != 0) {
        bump(g_count.badCheck);
        return false;
    }
    return true;
}

// Takes the session lock itself, so the caller must not hold it. The result is 1 both when the
// message could not be built and when it was not sent in full; `built` tells the two apart, which
// the disconnect retry and the connect-ack log lines rely on. The control code travels in the
// header's sequence field, where MPSessControlHndlr reads it.
int cntl_send(MPSessHndl s, MPReqCryptHndl* ch, uint32_t seq, uint32_t sid, uint32_t code, const void* data,
              uint32_t len, bool* built)
{
    MPHdr hdr{};
    hdr.type = MPHDR_CONTROL;
    hdr.sid = sid;
    hdr.len = len;
    hdr.seq = code;
    uint8_t* msg = nullptr;
    uint32_t mlen = 0;
    if (built != nullptr)
        *built = false;
    if (MPReqCTCntlMsgAlloc(ch, seq, &hdr, data, &msg, &mlen) != 0)
        return 1;
    if (built != nullptr)
        *built = true;
    MPSessLock(s);
    MPMuxHndl mux = s->mux;
    MPSessUnlock(s);
    // A session that is on no mux gives -1, which can never equal the message length, so it ends
    // as a failed send.
    const int32_t n = mux != nullptr ? MPMuxTx(mux, msg, mlen) : -1;
    MPReqMsgFree(msg);
    if (n != int32_t(mlen))
        return 1;
    if (s->kind == MP_SESS_KIND_ACTIVE)
        MPSessTxStampLocked(s);
    return 0;
}
} // namespace mprq

// Each counter is read on its own while others may still be counting, so the result is not a
// snapshot of a single moment.
void MPSessCountersGet(MPSessCounters* out)
{
    out->malformed = g_count.malformed.load();
    out->badCheck = g_count.badCheck.load();
    out->unknownCode = g_count.unknownCode.load();
    out->keyDropped = g_count.keyDropped.load();
    out->reqDropped = g_count.reqDropped.load();
    out->handshakeLost = g_count.handshakeLost.load();
    out->pathChallenged = g_count.pathChallenged.load();
    out->pathMoved = g_count.pathMoved.load();
    out->pathRefused = g_count.pathRefused.load();
}

void MPSessCountersReset()
{
    for (std::atomic<uint32_t>* c : {&g_count.malformed, &g_count.badCheck, &g_count.unknownCode,
                                     &g_count.keyDropped, &g_count.reqDropped, &g_count.handshakeLost,
                                     &g_count.pathChallenged, &g_count.pathMoved, &g_count.pathRefused})
        c->store(0);
}

namespace {

// The channel's addresses into the session record.
bool copy_addresses(MPSessHndl s)
{
    TLADDR la{}, ra{};
    // Both addresses are fetched into locals, with no lock held, before the record is touched.
    // When either lookup fails the session keeps the addresses it had.
    if (MPSessGetTlAddr(s, &la, 1) != 0 || MPSessGetTlAddr(s, &ra, 0) != 0)
        return false;
    MPSessLock(s);
    s->localAddr = la;
    s->remoteAddr = ra;
    MPSessUnlock(s);
    return true;
}

// The rest of a TLADDR after its first element.
TLADDR advance(const TLADDR* a)
{
    TLADDR out{};
    // Moves the second 8-byte element to the front and leaves the rest zero, so an address of an
    // MP element followed by a UDP element becomes a plain UDP address for the mux.
    memcpy(out.b, a->b + 8, 8);
    return out;
}

// Protocol number of the first element, taken from its first two bytes in host order. The copy
// avoids reading a 16-bit value through a pointer that may not be aligned for it.
uint16_t first_proto(const TLADDR* a)
{
    uint16_t p;
    memcpy(&p, a->b, 2);
    return p;
}

// Closes the session if it is still open (state above 2) and detaches it: the caller becomes
// the one that drops the first internal reference. Returns the old state, or 0 when the
// session was closed already. The caller holds a reference.
int32_t close_once(MPSessHndl s, uint32_t flag)
{
    MPSessLock(s);
    // Test and change happen under one hold of the lock, so of several threads closing together
    // exactly one gets a non-zero state back. The states above 2 are all non-zero, which leaves 0
    // free to mean that someone else was first.
    const int32_t old = s->state.load();
    if (old <= MP_SESS_CLOSED) {
        MPSessUnlock(s);
        return 0;
    }
    s->state = MP_SESS_CLOSED;
    s->flags |= flag;
    MPSessUnlock(s);
    return old;
}

// Undoes an open that failed after the session was published with two internal references and one
// application reference. Earlier failures free the record directly. It can run before the session
// was put on a mux, for instance when a key option is refused. The error code is saved first and
// set again last, so the caller sees the reason for the failure and not one left by the cleanup.
void opened_failed(MPSessHndl s)
{
    MPTRACE("rq__ESOP", intptr_t(s), 0, 0, 0, 0);
    const uint32_t err = MPErrorGet();
    const int32_t old = close_once(s, MP_SESSF_LOCAL_CLOSED);
    if (old != 0 && s->kind == MP_SESS_KIND_ACTIVE)
        MPSessTimersStop(s);
    // The first internal reference is dropped only if this call did the closing. If a remote close
    // came first, it has already dropped that reference, and a second release would take one that
    // belongs to someone else.
    MPMuxSessRemove(s);
    if (old != 0)
        MPSessRelease(s);  // first internal reference
    MPSessUserRefDec(s);   // the application reference of the open: destroys it
    MPErrorSet(err);
}

void ops_data(MPSessHndl s, const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t n)
{
    MPSessDataHndlr(s, h, pt, ct, n);
}

// The initialiser is positional, so the entries must stay in the field order of MPMuxSessOps.
const MPMuxSessOps kMuxOps = {ops_data,     MPSessControlHndlr, MPSessConnectHndlr, MPSessConnectAckHndlr,
                              MPSessClone,  MPSessRemoteClose,  path_stranger};

void closing_log(MPSessHndl s)
{
    // The kept requests' lines; each reference is dropped after its line.
    struct Kept {
        MPReqHndl** slot;
        const char* what;
    } kept[] = {{&s->lastTxCReq, "last tx-creq"},
                {&s->lastRxCReq, "last rx-creq"},
                {&s->lastTxSReq, "last tx-sreq"},
                {&s->lastRxSReq, "last rx-sreq"}};
    for (Kept& k : kept) {
        // The request is taken out of its slot under the lock and written out after it, so the log
        // runs without the lock. Emptying the slot hands the reference to this loop, and a second
        // pass would find nothing to drop.
        MPSessLock(s);
        MPReqHndl* r = *k.slot;
        *k.slot = nullptr;
        MPSessUnlock(s);
        if (r == nullptr)
            continue;
        // Received requests are dumped from the receive buffer and sent ones from the transmit
        // message; the slot, not the request, says which applies.
        const bool rx = k.slot == &s->lastRxSReq || k.slot == &s->lastRxCReq;
        const uint8_t* msg = rx ? r->rxBuf : r->txMsg;
        const uint32_t len = rx ? r->rxLen : r->txLen;
        if (msg != nullptr)
            mp_msgtrace_dump(MP_SOURCE, __LINE__, 6, msg, len, "CLOSED sess 0x%x: %s req %u : resp %u : seq %u : ",
                             hx(s), k.what, r->code, r->status, r->seq);
        MPReqHndlRefDec(r);
    }
}

void active_cleanup(MPSessHndl s) { MPSessActiveCleanup(s); }

const MPSessDestroyHooks kDestroyHooks = {active_cleanup, closing_log};

// ---- calls the option module makes into sessions ----

int opt_timers_stop(MPSessHndl s)
{
    MPSessTimersStop(s);
    return 0;
}

// Key options: the value is the address of a key record, for setting and for reading into.
int opt_key_set(MPSessHndl s, uint32_t id, intptr_t value, int open)
{
    const MPCryptKey* key = reinterpret_cast<const MPCryptKey*>(value);
    if (key == nullptr || key->type >= 4 || s->kind != MP_SESS_KIND_ACTIVE) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // The control key is only ever set locally. A data key is sent to the peer when the session is
    // open, in which case this call can block for the whole key exchange; before that it is
    // installed on this side alone.
    return id == MP_SOPT_CTL_KEY ? MPSessCntlKeySetInternal(s, key) : MPSessDataKeySetInternal(s, key, open ? 1 : 0);
}

int opt_key_get(MPSessHndl s, uint32_t id, intptr_t* value)
{
    // The value is used as input here: it must already hold the address of a key record, and the
    // key is written there.
    MPCryptKey* key = value != nullptr ? reinterpret_cast<MPCryptKey*>(*value) : nullptr;
    if (key == nullptr || s->kind != MP_SESS_KIND_ACTIVE) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    return id == MP_SOPT_CTL_KEY ? MPSessCntlKeyGetInternal(s, key) : MPSessDataKeyGetInternal(s, key);
}

const MPSessOptHooks kOptHooks = {nullptr, MPSessTimersStart, opt_timers_stop, opt_key_set, opt_key_get};

} // namespace

// Connects the mux, the destroy path and the option module to this file. The tables are constants
// with static lifetime, so the modules may keep the pointers.
void MPSessLayerInstall()
{
    MPMuxSessOpsSet(&kMuxOps);
    MPSessDestroyHooksSet(&kDestroyHooks);
    MPSessOptHooksSet(&kOptHooks);
}

void MPSessLayerUninstall()
{
    MPMuxSessOpsSet(nullptr);
    MPSessDestroyHooksSet(nullptr);
    MPSessOptHooksSet(nullptr);
}

// Gives an active session its starting crypt handles, for an open as well as for a clone. A
// control key that was set beforehand is kept, otherwise a plain one is made; the data handle
// starts plain in both cases. Everything is allocated before the record is changed, so a failure
// leaves the session as it was.
int MPSessActiveInit(MPSessHndl s)
{
    MPReqCryptHndl* ctl = nullptr;
    MPSessLock(s);
    const bool haveCtl = s->ctlCrypt != nullptr;
    MPSessUnlock(s);
    MPCryptKey plain{};
    plain.type = MPCRYPT_KEY_PLAIN;
    if (!haveCtl) {
        ctl = MPReqCryptHndlAlloc(&plain);
        if (ctl == nullptr) {
            MPLOG(3, "MPSessActiveInit[0x%x]: Failed to allocate plain-text control encryption handle: error %d.",
                  hx(s), int(MPErrorGet()));
            return 1;
        }
        ctl->state = MPCH_ACTIVE;
    }
    MPReqCryptHndl* data = MPReqCryptHndlAlloc(&plain);
    if (data == nullptr) {
        MPLOG(3, "MPSessActiveInit[0x%x]: Failed to allocate plain-text data encryption handle. %d", hx(s),
              int(MPErrorGet()));
        if (ctl != nullptr)
            MPReqCryptHndlFree(ctl);
        return 1;
    }
    MPSessLock(s);
    if (ctl != nullptr)
        s->ctlCrypt = ctl;
    data->state = MPCH_ACTIVE;
    data->keySeq = s->keySeq;
    data->firstSeq = data->lastSeq = s->highSReqSeq;
    MPSessDataKeyAdd(s, data);
    MPSessTxStamp(s);
    MPSessRxStamp(s);
    MPSessUnlock(s);
    // The connect event was created with the handle.
    return 0;
}

// Runs in the destroy path of an active session. Requests are finished first, while the crypt
// handles still exist, then the handles go, and the listener's reference is released last with no
// lock held, since that release may in turn destroy the listener.
void MPSessActiveCleanup(MPSessHndl s)
{
    // Timers were cancelled by the close; one that fires later finds no session by its address.
    MPSessReqActiveCleanup(s);
    MPSessLock(s);
    MPReqCryptHndl* ctl = s->ctlCrypt;
    s->ctlCrypt = nullptr;
    while (MPReqCryptHndl* h = MPSessDataKeyHead(s)) {
        MPSessDataKeyRemove(s, h);
        MPReqCryptHndlFree(h);
    }
    // Reading and clearing the parent under the lock makes it a one-time handover: MPSessClose
    // does the same, so the listener's reference is released once whichever gets there first.
    MPSessHndl parent = s->parent;
    s->parent = nullptr;
    MPSessUnlock(s);
    if (ctl != nullptr)
        MPReqCryptHndlFree(ctl);
    // A clone closed by its peer keeps its parent until it goes (the application's close gives it
    // back earlier).
    if (parent != nullptr)
        MPSessRelease(parent);
}

// Opens an active session (type 0, needs a remote address) or a listening one (type 1, needs a
// handler and a local address). The record is filled in privately, published, given its keys, put
// on a mux and, if active, connected. The caller's thread blocks through the connect. The returned
// handle carries one application reference, given up with MPSessClose.
MPSessHndl MPSessOpenInternal(uint32_t type, const TLADDR* local, const TLADDR* remote, MPSReqHndlr handler,
                              void* user, const MPOpt* pairs, uint32_t count)
{
    if (type > 1 || (type == 1 && (handler == nullptr || local == nullptr)) || (type == 0 && remote == nullptr) ||
        (count != 0 && pairs == nullptr)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessOpen: Invalid parameters.");
        return nullptr;
    }
    const bool active = type == 0;
    MPSessHndl s = MPSessHndlAlloc(active ? MP_SESS_KIND_ACTIVE : MP_SESS_KIND_PASSIVE);
    if (s == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPSessOpenInternal: Unable to allocate VIvav Session Handle.");
        return nullptr;
    }
    s->handler = handler;
    s->handlerArg = user;
    // Also set for a listening session until it is on its mux. A state above 2 is what lets
    // close_once in the failure path recognise the session as open.
    s->state = MP_SESS_ACTIVE;
    // One address governs the protocol: the remote one for an active session, the local one for a
    // listener, which may have no remote address.
    const TLADDR* gov = active ? remote : local;
    s->proto = first_proto(gov);
    const int pt = MPTlAddrProtoTypeGet(gov);
    if (pt == 0) {
        MPLOG(3, "MPSessOpenInternal: Unable to determine protocol type specifed by address.");
        MPSessHndlFree(s);
        return nullptr;
    }
    s->protoType = uint32_t(pt);
    TLADDR advLocal{}, advRemote{};
    const TLADDR* muxLocal = local;
    const TLADDR* muxRemote = remote;
    if (s->proto == MP_TL_MP) {
        // Each given address that starts with an MP element gives its id and continues with
        // its next element (an address without one is taken as it is).
        if (local != nullptr && first_proto(local) == MP_TL_MP) {
            // The id is the big-endian word in bytes 4 to 7 of the element: 0a 00 00 01 gives
            // 0x0a000001. The mux then gets the shortened copy, while the caller's address is left
            // unchanged.
            s->localMP = get_be32(local->b + 4);
            advLocal = advance(local);
            muxLocal = &advLocal;
        }
        if (remote != nullptr && first_proto(remote) == MP_TL_MP) {
            s->remoteMP = get_be32(remote->b + 4);
            advRemote = advance(remote);
            muxRemote = &advRemote;
        }
    }
    MPTRACE("rq__sopn", intptr_t(s), type, s->proto, s->protoType, 0);
    memcpy(s->params, s->protoType == MP_SOCK_STREAM ? MPSessParamsTCP : MPSessParamsUDP, sizeof s->params);

    // Options are sorted by id into the two keys, the session options and everything else, which
    // goes to the mux with the session. If a key option appears twice, the last one counts.
    std::vector<MPOpt> sessOpts, ioOpts;
    const MPCryptKey* ctlKey = nullptr;
    const MPCryptKey* dataKey = nullptr;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            if (pairs[i].id == MP_SOPT_CTL_KEY)
                ctlKey = reinterpret_cast<const MPCryptKey*>(pairs[i].value);
            else if (pairs[i].id == MP_SOPT_DATA_KEY)
                dataKey = reinterpret_cast<const MPCryptKey*>(pairs[i].value);
            else if (pairs[i].id >= MP_SOPT_FIRST && pairs[i].id <= MP_SOPT_LAST)
                sessOpts.push_back(pairs[i]);
            else
                ioOpts.push_back(pairs[i]);
        }
    } catch (const std::bad_alloc&) {
        MPErrorSet(MP_ERR_NOMEM);
        MPSessHndlFree(s);
        return nullptr;
    }
    // Applied while no other thread can find the session, so a refusal can still free the record
    // directly, without any reference counting.
    if (!sessOpts.empty() && MPSessOptionsSetInternal(s, 0, sessOpts.data(), uint32_t(sessOpts.size())) != 0) {
        MPLOG(3, "MPSessOpenInternal: Failed to set options.");
        MPSessHndlFree(s);
        return nullptr;
    }
    if ((ctlKey != nullptr || dataKey != nullptr) && !active) {
        // Keys belong to active sessions; a listening session's clones start plain.
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessOpenInternal: Failed to set options.");
        MPSessHndlFree(s);
        return nullptr;
    }

    // The session becomes findable here. The counts are set before the global lock is released, so
    // a lookup cannot see the session without its references. The global lock is taken before the
    // session lock, as the lock order demands. From this point on, failures must go through
    // opened_failed.
    MPMutexLock(MPSessGlobalLock());
    MPSessHashAdd(s);
    if (active)
        MPSessActiveListAdd(s);
    MPSessLock(s);
    s->refs = 2;      // the first internal reference and the one paired with the application's
    s->userRefs = 1;
    MPSessUnlock(s);
    MPMutexUnlock(MPSessGlobalLock());

    if (active) {
        const uint32_t id = MPSessConnIdNext();
        MPSessLock(s);
        // One number seeds the connection id, the key-change number and the option number. It
        // travels in the connect message and the peer's clone adopts it for the same three fields,
        // so both ends start in step.
        s->connId = s->keySeq = s->optionSeq = id;
        MPSessUnlock(s);
        // Key options are applied here, once the session has its handles: the control key
        // before the plain handles are made, the data key (local only) after.
        if (ctlKey != nullptr && MPSessCntlKeySetInternal(s, ctlKey) != 0) {
            MPLOG(3, "MPSessOpenInternal: Failed to set options.");
            opened_failed(s);
            return nullptr;
        }
        if (MPSessActiveInit(s) != 0) {
            MPLOG(3, "MPSessOpenInternal: Unable to initialize active session handle.");
            opened_failed(s);
            return nullptr;
        }
        if (dataKey != nullptr && MPSessDataKeySetInternal(s, dataKey, 0) != 0) {
            MPLOG(3, "MPSessOpenInternal: Failed to set options.");
            opened_failed(s);
            return nullptr;
        }
    }
    // A listener passes no remote address. The session needs its mux before the connect below,
    // which sends through it.
    if (MPMuxSessAdd(s, muxLocal, active ? muxRemote : nullptr, 1, ioOpts.data(), uint32_t(ioOpts.size())) != 0) {
        MPLOG(3, "MPSessOpenInternal: Couldn't create/find Mux channel for Vivav session.");
        opened_failed(s);
        return nullptr;
    }
    if (!active) {
        MPSessLock(s);
        s->state = MP_SESS_PASSIVE;
        MPSessUnlock(s);
    } else if (MPSessConnectReq(s) != 0) {
        opened_failed(s);
        return nullptr;
    }
    // Done after the connect, so the record gets the addresses the channel really uses and not the
    // ones asked for, which may have been left open.
    if (!copy_addresses(s)) {
        MPLOG(3, "MPSessOpenInternal[0x%x]: Couldn't retrieve current local and/or remote tl address", hx(s));
        opened_failed(s);
        return nullptr;
    }
    MPSessLock(s);
    MPSessOpenLog(s);
    MPSessUnlock(s);
    return s;
}

// Makes the session for an incoming connect. It inherits handler, protocol and parameters from the
// listener and keeps a reference on it. The clone stays in the cloned state, unknown to the
// application, until MPSessConnectHndlr has answered the connect and reported it.
MPSessHndl MPSessClone(MPSessHndl listener)
{
    MPSessHndl parent = MPSessValidate(listener);
    // Validation gives a reference even when the session turns out not to be a listener, so that
    // case must release it as well.
    if (parent == nullptr || parent->kind != MP_SESS_KIND_PASSIVE) {
        if (parent != nullptr)
            MPSessRelease(parent);
        MPErrorSet(MP_ERR_INVAL);
        return nullptr;
    }
    MPSessHndl s = MPSessHndlAlloc(MP_SESS_KIND_ACTIVE);
    if (s == nullptr) {
        MPLOG(3, "MPSessClone: Unable to allocate VIvav Active Session Handle.");
        MPSessRelease(parent);
        return nullptr;
    }
    MPTRACE("rq__scln", intptr_t(s), hx(parent), 0, 0, 0);
    s->parent = parent;  // keeps the reference taken above
    // Copied under the listener's lock so that the handler and its argument come from the same
    // setting, even if the application replaces them at that moment.
    MPSessLock(parent);
    s->handler = parent->handler;
    s->handlerArg = parent->handlerArg;
    s->proto = parent->proto;
    s->protoType = parent->protoType;
    memcpy(s->params, parent->params, sizeof s->params);
    MPSessUnlock(parent);
    s->state = MP_SESS_CLONED;
    MPMutexLock(MPSessGlobalLock());
    MPSessHashAdd(s);
    MPSessActiveListAdd(s);
    MPSessLock(s);
    s->refs = 2;
    s->userRefs = 1;
    MPSessUnlock(s);
    MPMutexUnlock(MPSessGlobalLock());
    if (MPSessActiveInit(s) != 0) {
        MPLOG(3, "MPSessClone: Unable to initialize active session handle.");
        // Closing first makes the state consistent for the release. The two drops then take both
        // internal references, one directly and one with the application reference, and the
        // destroy path gives back the listener through the parent field.
        close_once(s, MP_SESSF_REMOTE_CLOSED);
        MPSessRelease(s);
        MPSessUserRefDec(s);
        return nullptr;
    }
    MPSessLock(parent);
    parent->stats[MP_SSTAT_CLONES]++;
    MPSessUnlock(parent);
    return s;
}

// Application close. The first closer shuts the session down and drops two references; a close
// after the peer's only gives up the application reference; a further one is just logged. For an
// open session with counts 2 and 1, the lookup raises the internal count to 3, the first release
// makes it 2, the application's drop makes it 1, and the release at the end destroys the record if
// nobody else holds it.
void MPSessClose(MPSessHndl handle)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return;
    MPTRACE("rq__sclo", intptr_t(s), 0, 0, 0, 0);
    MPSessLock(s);
    if (s->userRefs < 1) {
        // Closing more often than opened: reported, nothing changes.
        MPSessUnlock(s);
        MPLOG(3, "MPSessClose[0x%x]: session has no application reference left.", hx(s));
        MPErrorSet(MP_ERR_INVAL);
        MPSessRelease(s);
        return;
    }
    MPSessUnlock(s);
    const int32_t old = close_once(s, MP_SESSF_LOCAL_CLOSED);
    if (old != 0) {
        if (s->kind == MP_SESS_KIND_ACTIVE) {
            MPSessLock(s);
            // The listener is given back now rather than at destruction, so a closed clone that is
            // still referenced somewhere does not keep it alive.
            MPSessHndl parent = s->parent;
            s->parent = nullptr;
            MPSessUnlock(s);
            if (parent != nullptr) {
                MPSessLock(parent);
                parent->stats[MP_SSTAT_CLONES_CLOSED]++;
                MPSessUnlock(parent);
                MPSessRelease(parent);
            }
            MPSessTimersStop(s);
            // Only a connected peer has to be told. The order matters: MPSessDisconnectReq insists
            // on the closed state set above and sends through the mux, which the session leaves
            // just below.
            if (old == MP_SESS_OPEN)
                MPSessDisconnectReq(s);
        }
        MPMuxSessRemove(s);
        MPSessRelease(s);  // first internal reference
        MPSessUserRefDec(s);
    } else {
        MPSessLock(s);
        // The flag is read before it is set. After a close by the peer it is still clear, so the
        // application's own close gets through to drop its reference once; later calls find it set
        // and drop nothing.
        const bool redundant = (s->flags & MP_SESSF_LOCAL_CLOSED) != 0;
        // A second close after the peer's is redundant as well.
        s->flags |= MP_SESSF_LOCAL_CLOSED;
        MPSessUnlock(s);
        if (redundant)
            MPLOG(4, "MPSessClose[0x%x]: Redundant close on session.", hx(s));
        else
            MPSessUserRefDec(s);
    }
    MPSessRelease(s);
}

namespace {
// Kept per thread because MPSessConnectReq polls on the thread that opens the session, so threads
// opening at the same time do not see each other's poll.
thread_local MPConnectPollFn connect_poll_fn = nullptr;
thread_local void* connect_poll_user = nullptr;
} // namespace

// Stays in force for later opens on this thread until it is set again; a null function returns to
// one uninterrupted wait per try. The function returns 0 to give up the connect.
void MPSessConnectPollSet(MPConnectPollFn fn, void* user)
{
    connect_poll_fn = fn;
    connect_poll_user = user;
}

// Sends the connect and waits for MPSessConnectAckHndlr to turn the state to open, repeating the
// same message once per try. With 5 tries of 3000 ms an unanswered connect fails after about 15
// seconds. Returns 0 only if the session opened and its timers started; otherwise the error is set
// here for a timeout, a cancel, a failed send or a close in the meantime.
int MPSessConnectReq(MPSessHndl s)
{
    MPSessLock(s);
    if (s->state != MP_SESS_ACTIVE) {
        MPSessUnlock(s);
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    uint8_t d[24];
    // Six big-endian words at offsets 0, 4, 8, 12, 16 and 20. The ack uses the same layout, so
    // both handlers read the heartbeat values at 16 and 20.
    const uint32_t words[6] = {MP_PROTO_VERSION, s->connId, s->localMP, s->remoteMP, s->params[MP_SP_HB_TX],
                               s->params[MP_SP_HB_RX]};
    for (int i = 0; i < 6; ++i)
        put_be32(d + 4 * i, words[i]);
    MPHdr hdr{};
    hdr.type = MPHDR_CONTROL;
    hdr.sid = s->localId;
    hdr.len = sizeof d;
    hdr.seq = MPCTL_CONNECT;
    const uint32_t tries = s->params[MP_SP_CONN_TRIES];
    const uint32_t wait = s->params[MP_SP_CONN_PER_TRY];
    MPMuxHndl mux = s->mux;
    MPSessUnlock(s);
    uint8_t* msg = nullptr;
    uint32_t mlen = 0;
    if (MPReqCTCntlMsgAlloc(MPReqCryptHndlPlain(), 0, &hdr, d, &msg, &mlen) != 0) {
        MPLOG(3, "MPSessConnectReq[0x%x]: Unable to allocate memory for connect message.", hx(s));
        return 1;
    }
    int result = 1;
    MPSessLock(s);
    // Set before the first send, because the ack handler accepts an ack only in this state and the
    // answer may come before this thread has the lock again.
    s->state = MP_SESS_CONNECTING;
    bool shortSend = false;
    bool cancelled = false;
    for (uint32_t i = 0; i < tries && s->state == MP_SESS_CONNECTING; ++i) {
        MPSessUnlock(s);
        MPTRACE(i == 0 ? "rq__cntx" : "rq__CNTX", intptr_t(s), i, 0, 0, 0);
        const int32_t n = MPMuxTx(mux, msg, mlen);
        MPSessLock(s);
        // A failed or partial send ends the connect at once, whatever tries are left, and is
        // reported as a closed channel rather than a timeout.
        if (n != int32_t(mlen)) {
            shortSend = true;
            break;
        }
        MPSessTxStamp(s);
        if (connect_poll_fn == nullptr) {
            // The ack may have come while the lock was off for the send; waiting then would only
            // delay an open that is already complete.
            if (s->state == MP_SESS_CONNECTING)
                MPEventWaitMs(&s->connectEvent, &s->lock, wait);
            continue;
        }
        // With a poll the wait goes in slices; the poll runs with no lock held.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        while (s->state == MP_SESS_CONNECTING && !cancelled) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            // Each sleep is the shorter of one slice and the time left, so the polls do not
            // stretch the try beyond its period. Less than a millisecond left rounds down to 0,
            // and the loop ends at the next look at the clock.
            MPEventWaitMs(&s->connectEvent, &s->lock, uint32_t(std::min<int64_t>(left, MP_CONNECT_POLL_MS)));
            // Looked at before the poll, so a session that has just opened or closed is not polled
            // again.
            if (s->state != MP_SESS_CONNECTING)
                break;
            MPSessUnlock(s);
            cancelled = connect_poll_fn(connect_poll_user) == 0;
            MPSessLock(s);
        }
        if (cancelled)
            break;
    }
    // The state decides, not the reason the loop ended: an ack that arrives during the poll that
    // cancels, or just as the last try expires, still counts as a success.
    const int32_t st = s->state;
    if (st == MP_SESS_CONNECTING) {
        // Leaving the connecting state makes a late ack fall into the lost-handshake count instead
        // of opening a session whose opener has given up.
        s->state = MP_SESS_ACTIVE;
        MPSessUnlock(s);
        if (shortSend)
            MPErrorSet(MP_ERR_IO_CLOSED);
        else {
            char ra[MP_TLADDR_STR];
            // The recorded address is only a fallback; at this point it has not been copied from
            // the channel yet, so the channel's current address replaces it in the log line when
            // it can be read.
            MPTlAddrToStr(&s->remoteAddr, ra);
            TLADDR cur{};
            if (MPSessGetTlAddr(s, &cur, 0) == 0)
                MPTlAddrToStr(&cur, ra);
            MPLOG(4, "MPSessConnect[0x%x]: Failed to connect to %s", hx(s), ra);
            MPErrorSet(MP_ERR_NOCONNACK);
        }
    } else {
        MPSessUnlock(s);
        if (st == MP_SESS_OPEN)
            result = MPSessTimersStart(s);
        else
            MPErrorSet(MP_ERR_IO_CLOSED);  // closed meanwhile (channel lost, disconnect)
    }
    MPReqMsgFree(msg);
    return result;
}

// Listening side of the handshake, run on the clone. A first connect is checked, adopted,
// acknowledged, reported to the application and then gets its timers. A repeated connect, sent
// because the ack was lost, gets the ack again from the stored values and is not reported a second
// time.
void MPSessConnectHndlr(MPSessHndl s0, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    MPSessLock(s);
    // Read once at the start, because the state changes to open further down while the question
    // remains whether this call has to report the session.
    const bool first = s->state == MP_SESS_CLONED;
    MPSessUnlock(s);
    std::vector<uint8_t> pl;
    bool ok = cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl);
    if (ok && h->len < 24) {
        MPLOG(4, "MPSessConnectHndlr[0x%x]: Invalid connect control message parameter size: %u", hx(s), h->len);
        bump(g_count.malformed);
        ok = false;
    }
    if (ok && get_be32(pl.data()) != MP_PROTO_VERSION) {
        bump(g_count.malformed);  // another protocol version: no reply, no line
        ok = false;
    }
    if (!ok) {
        // A refused first connect leaves no half-made session behind.
        if (first)
            MPSessRemoteClose(s, MP_CLOSE_CHANNEL);
        MPSessRelease(s);
        return;
    }
    // Deviation: the ack of a datagram session carries 8 more bytes, the session's path token
    // (a peer whose router gives it a new outside port shows it, from there, to keep the
    // session). A peer that reads only the 24 bytes of the ack is unaffected.
    uint8_t ack[32];
    // The connect's own 24 bytes serve as the template. The five words written later cover bytes 4
    // to 23, so only the version in front is kept from the peer.
    memcpy(ack, pl.data(), 24);
    uint32_t ackLen = 24;
    MPSessLock(s);
    // The token is made once per session; a repeated connect is answered with the same one. Stream
    // sessions have none and their ack stays at 24 bytes.
    if (s->state == MP_SESS_CLONED && s->mux != nullptr && s->mux->dataType == MP_IO_DGRAM && s->pathToken == 0)
        s->pathToken = path_token_new();
    if (s->pathToken != 0) {
        for (int i = 0; i < 8; ++i)
            ack[24 + i] = uint8_t(s->pathToken >> (56 - 8 * i));
        ackLen = 32;
    }
    if (s->state == MP_SESS_CLONED) {
        // The opener's connection id becomes the starting number for keys and options here, as it
        // did on the opener's side. The peer's heartbeat values are kept apart from this end's
        // own, which go back in the ack.
        s->connId = s->keySeq = s->optionSeq = get_be32(pl.data() + 4);
        s->params[MP_SP_PEER_HB_TX] = get_be32(pl.data() + 16);
        s->params[MP_SP_PEER_HB_RX] = get_be32(pl.data() + 20);
        MPTRACE("rq__cnrx", intptr_t(s), s->connId, 0, 0, 0);
    }
    const uint32_t words[5] = {s->connId, s->localMP, s->remoteMP, s->params[MP_SP_HB_TX], s->params[MP_SP_HB_RX]};
    const uint32_t sid = s->localId;
    MPSessUnlock(s);
    for (int i = 0; i < 5; ++i)
        put_be32(ack + 4 + 4 * i, words[i]);
    bool built = false;
    MPTRACE("rq__catx", intptr_t(s), 0, 0, 0, 0);
    bool fail = false;
    if (cntl_send(s, MPReqCryptHndlPlain(), 0, sid, MPCTL_CONNECT_ACK, ack, ackLen, &built) != 0) {
        if (!built)
            MPLOG(3, "MPSessConnectHndlr[0x%x]: Unable to allocate memory for connect-ack message.", hx(s));
        else
            MPLOG(3, "MPSessConnectHndlr[0x%x]: Unable to transmit connect-ack message. error %u", hx(s),
                  MPErrorGet());
        fail = true;
    }
    if (!fail && first) {
        if (!copy_addresses(s)) {
            MPLOG(3, "MPSessConnectHndlr[0x%x]: Couldn't retrieve current local and/or remote tl address", hx(s));
            fail = true;
        } else {
            // Reported only after the ack was sent. The application's handler runs inside this
            // call without the session lock, and the timers start after it.
            MPSessRemoteOpen(s);
            if (MPSessTimersStart(s) != 0)
                fail = true;
        }
    }
    // Closing as a lost channel also gives up the application reference of a clone that was not
    // yet reported, so a failed handshake leaves no session behind.
    if (fail)
        MPSessRemoteClose(s, MP_CLOSE_CHANNEL);
    MPSessRelease(s);
}

// Opener's side of the handshake. An ack is taken only while the session is connecting; it stores
// the peer's values, opens the session and wakes MPSessConnectReq. Duplicates and late acks change
// nothing and are counted.
void MPSessConnectAckHndlr(MPSessHndl s0, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    std::vector<uint8_t> pl;
    if (!cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl)) {
        MPSessRelease(s);
        return;
    }
    if (h->len <= 23) {
        MPLOG(4, "MPSessConnectAckHndlr: Invalid connect-ack control message parameter size: %u", h->len);
        bump(g_count.malformed);
        MPSessRelease(s);
        return;
    }
    MPTRACE("rq__carx", intptr_t(s), 0, 0, 0, 0);
    MPSessLock(s);
    if (s->state == MP_SESS_CONNECTING) {
        // The peer id comes from the accepted ack only (the mux no longer writes it for any
        // ack that names the session), and is in place before the opener sees the open state.
        MPMuxSessPeerIdSet(s, h->sid);
        s->params[MP_SP_PEER_HB_TX] = get_be32(pl.data() + 16);
        s->params[MP_SP_PEER_HB_RX] = get_be32(pl.data() + 20);
        if (h->len >= 32) {  // the listener's path token (an older kit sends none)
            uint64_t t = 0;
            // The first byte becomes the most significant one: seven zero bytes and a 5 give 5,
            // and 01 followed by seven zero bytes gives 2 to the power of 56.
            for (int i = 0; i < 8; ++i)
                t = t << 8 | pl[24 + i];
            s->pathToken = t;
        }
        // Written last, after peer id, heartbeat values and token, because lookups may read the
        // state without the lock. The signal follows under the same hold, so the opener wakes to a
        // finished session.
        s->state = MP_SESS_OPEN;
        MPEventSignal(&s->connectEvent);
    } else
        bump(g_count.handshakeLost);  // the opener gave up, or a repeated ack
    MPSessUnlock(s);
    MPSessRelease(s);
}

// Tells the peer that the session is closed. It needs the closed state already set, so no other
// thread still treats the session as open, and the session still on its mux. It takes the lock
// itself and may sleep, so it must be called with no lock held.
int MPSessDisconnectReq(MPSessHndl s)
{
    MPSessLock(s);
    if (s->state != MP_SESS_CLOSED) {
        MPSessUnlock(s);
        return 1;
    }
    uint8_t d[16];
    const uint32_t words[4] = {MP_PROTO_VERSION, s->connId, s->localMP, s->remoteMP};
    // The message is addressed with the peer's id for the session, whereas the connect carried
    // this end's own id because the peer's was not known yet.
    const uint32_t sid = s->peerId;
    MPSessUnlock(s);
    for (int i = 0; i < 4; ++i)
        put_be32(d + 4 * i, words[i]);
    MPTRACE("rq__ditx", intptr_t(s), 0, 0, 0, 0);
    bool built = false;
    int r = cntl_send(s, MPReqCryptHndlPlain(), 0, sid, MPCTL_DISCONNECT, d, sizeof d, &built);
    // Added: a stream channel whose transmit ring is full refuses the disconnect (0x30004) and
    // the peer would learn of the close only from heartbeat loss. Off the I/O thread the send
    // is tried again while room is awaited, for a bounded time; a channel that stays full, or
    // closes, ends it as before. The session is closed already and no lock is held here.
    if (r != 0 && built && MPErrorGet() == MP_ERR_IO_FULL && !MPMuxInRxHandler()) {
        MPTime deadline;
        MPTimeGet(&deadline);
        // At 10 ms between tries, 500 ms allow about 50 more sends before the disconnect is given
        // up.
        MPTimeAddMs(&deadline, kDisconnectFullWaitMs);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kDisconnectFullRetryMs));
            r = cntl_send(s, MPReqCryptHndlPlain(), 0, sid, MPCTL_DISCONNECT, d, sizeof d, &built);
            MPTime now;
            MPTimeGet(&now);
            // Only a full ring is worth another try: success, a failed build, any other error or
            // the deadline ends the loop. The deadline is tested after a send, so at least one
            // retry is made.
            if (r == 0 || !built || MPErrorGet() != MP_ERR_IO_FULL || MPTimeGreaterEqual(&now, &deadline))
                break;
        }
    }
    if (r != 0) {
        if (!built)
            MPLOG(3, "MPSessDisconnectReq[0x%x]: Unable to allocate memory for disconnect message.", hx(s));
        else
            MPLOG(6, "MPSessDisconnectReq[0x%x]:Failed to send disconnect request.", hx(s));
        MPSessTxStampLocked(s);
        return 1;
    }
    return 0;
}

void MPSessDisConnectHndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    std::vector<uint8_t> pl;
    if (!cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl))
        return;
    if (h->len <= 15) {
        MPLOG(4, "MPSessDisConnectHndlr[0x%x]: Invalid disconnect control message parameter size: %u", hx(s), h->len);
        bump(g_count.malformed);
        return;
    }
    MPSessLock(s);
    // Copied under the lock and compared without it, because MPSessRemoteClose below takes the
    // lock itself and calls the application's handler.
    const uint32_t localId = s->localId, connId = s->connId;
    const MPADDR localMP = s->localMP, remoteMP = s->remoteMP;
    MPSessUnlock(s);
    if (get_be32(pl.data()) != MP_PROTO_VERSION) {
        MPLOG(4, "MPSessDisConnectHndlr[0x%x-0x%x]: Received disconnect with different version.", hx(s), localId);
        bump(g_count.malformed);
        return;
    }
    // The two addresses are compared crosswise: the sender's local address, at offset 8, is this
    // end's remote one, and the other way round. The connection id catches a late disconnect meant
    // for an earlier session that had the same id.
    if (get_be32(pl.data() + 4) == connId && get_be32(pl.data() + 12) == localMP && get_be32(pl.data() + 8) == remoteMP) {
        MPTRACE("rq__dirx", intptr_t(s), 0, 0, 0, 0);
        MPSessRemoteClose(s, MP_CLOSE_PEER);
    } else {
        MPLOG(6, "MPSessDisConnectHndlr[0x%x-0x%x]: Received disconnect for recycled session id.", hx(s), localId);
        bump(g_count.malformed);
    }
}

// Dispatches a control message by the code in the header's sequence field. The reference taken
// here keeps the record alive through the handler, even when that handler closes the session.
// Messages for a session that is already closed are ignored, since MPSessHold refuses it.
void MPSessControlHndlr(MPSessHndl s0, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    // Control messages other than the handshake belong to connected active sessions.
    if (s->kind != MP_SESS_KIND_ACTIVE) {
        bump(g_count.malformed);
        MPSessRelease(s);
        return;
    }
    switch (h->seq) {
    case MPCTL_DISCONNECT: MPSessDisConnectHndlr(s, h, pthdr, ct, ctLen); break;
    case MPCTL_HEARTBEAT: MPSessHeartbeatHndlr(s, h, pthdr, ct, ctLen); break;
    case MPCTL_OPTION_SET:
    case MPCTL_OPTION_ACK: {
        std::vector<uint8_t> pl;
        // Option messages are checked here with the plain handle and passed on as bare payload.
        // The other handlers get the raw message and do their own check, because key messages need
        // the session's control key.
        if (cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl)) {
            if (h->seq == MPCTL_OPTION_SET)
                MPSessOptSetHndlr(s, h, pthdr, pl.data(), h->len);
            else
                MPSessOptAckHndlr(s, h, pthdr, pl.data(), h->len);
        }
        break;
    }
    case MPCTL_KEY_SET: MPSessDataKeySetHndlr(s, h, pthdr, ct, ctLen); break;
    case MPCTL_KEY_ACK: MPSessDataKeyAckHndlr(s, h, pthdr, ct, ctLen); break;
    case MPCTL_PATH_CHALLENGE: path_challenge_hndlr(s, h, pthdr, ct, ctLen); break;
    default:
        bump(g_count.unknownCode);
        MPLOG(4, "MPSessControlHndlr: Unrecognized control code %u", h->seq);
        break;
    }
    MPSessRelease(s);
}

// Reports a clone to the application. The state stays cloned while the handler runs and turns to
// open only afterwards. The second test is needed because the session may be closed during the
// handler, and a closed state must not be overwritten.
void MPSessRemoteOpen(MPSessHndl s0)
{
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    MPTRACE("rq__srop", intptr_t(s), 0, 0, 0, 0);
    MPSessLock(s);
    if (s->state != MP_SESS_CLONED) {
        MPSessUnlock(s);
        MPSessRelease(s);
        return;
    }
    MPSessOpenLog(s);
    // One below the highest request number, while the close report uses the highest itself, so the
    // two reports of an unused session differ. The arithmetic is unsigned, so 0 becomes
    // 0xFFFFFFFF.
    const uint32_t seq = s->highSReqSeq - 1;
    MPSessUnlock(s);
    MPSReqInternalDeliver(s, MP_SREQ_REMOTE_OPEN, seq, 0, nullptr, 0);
    MPSessLock(s);
    if (s->state == MP_SESS_CLONED)
        s->state = MP_SESS_OPEN;
    MPSessUnlock(s);
    MPSessRelease(s);
}

// Closes a session from the peer's or the channel's side. Only the first closer goes on to detach
// it from the mux and drop the first internal reference. The old state then decides who owns the
// application reference: the waiting opener, this function for an unreported clone, or the
// application, which is told and still has to call MPSessClose.
void MPSessRemoteClose(MPSessHndl s0, uint32_t reason)
{
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    MPTRACE("rq__srcl", intptr_t(s), reason, 0, 0, 0);
    const int32_t old = close_once(s, MP_SESSF_REMOTE_CLOSED);
    if (old == 0) {
        MPSessRelease(s);
        return;
    }
    if (s->kind == MP_SESS_KIND_ACTIVE)
        MPSessTimersStop(s);
    MPMuxSessRemove(s);
    MPSessRelease(s);  // first internal reference
    if (old == MP_SESS_CONNECTING || old == MP_SESS_ACTIVE) {
        // The opener sees the state change and fails its open.
        MPLOG(7, "MPSessRemoteClose[0x%x]: Remote close for connecting session, always exciting", hx(s));
    } else if (old == MP_SESS_CLONED) {
        // Never reported to the application: the kit gives up the application reference itself.
        MPSessUserRefDec(s);
    } else {
        MPSessLock(s);
        // Read under the lock, which is released before the delivery because the application's
        // handler must not be called with it held. The reference from the start of the function
        // keeps the session alive until the handler returns.
        const uint32_t seq = s->highSReqSeq;
        MPSessUnlock(s);
        const uint32_t r = reason;  // host order
        MPSReqInternalDeliver(s, MP_SREQ_REMOTE_CLOSE, seq, reason, &r, sizeof r);
    }
    MPSessRelease(s);
}
