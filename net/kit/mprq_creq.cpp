// Client requests with a response: sending with per-request options, the retransmit timer,
// received responses, the response callback, and the blocking forms.
//
// Retransmit timers and session lifetime: a timer does not hold its session. Each armed or
// fired timer holds a reference on its request, recorded in a table under a module lock, so that
// the destroy path can find and drop it: it cancels armed timers and waits for a fired one whose
// callback found the session already gone. A fired callback that finds the session valid holds
// it (the session cannot be destroyed meanwhile) and drops the timer's reference itself.
#include "net/kit/mprq.h"

#include "net/kit/mperrno.h"
#include "net/kit/mpio.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_seq.h"
#include "net/kit/mptmo.h"
#include "net/kit/mptrace.h"
#include "net/kit/mprq_int.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

using namespace mprq;

namespace {

// Timer references per request: `refs` counts armed timers and fired ones whose callback has
// not yet settled (a request re-armed while an earlier callback is on its way has two);
// `handed` counts those whose callback found the session gone and left the reference to the
// destroy path.
struct TmoRefs {
    uint32_t refs;
    uint32_t handed;
};

std::mutex& tmo_lock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::condition_variable& tmo_cv()
{
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}
std::unordered_map<MPReqHndl*, TmoRefs>& tmo_refs()
{
    static auto* m = new std::unordered_map<MPReqHndl*, TmoRefs>;
    return *m;
}

// Drops one timer reference from the table (a handed one when `handed`); returns the count
// left. tmo_lock held.
uint32_t tmo_refs_dec(MPReqHndl* r, bool handed = false)
{
    auto it = tmo_refs().find(r);
    MP_INVARIANT(it != tmo_refs().end() && it->second.refs > 0 && (!handed || it->second.handed > 0));
    if (handed)
        it->second.handed--;
    const uint32_t left = --it->second.refs;
    if (left == 0)
        tmo_refs().erase(it);
    return left;
}

TmoRefs tmo_refs_get(MPReqHndl* r)
{
    auto it = tmo_refs().find(r);
    return it != tmo_refs().end() ? it->second : TmoRefs{0, 0};
}

void remote_text(MPSessHndl s, char* out)
{
    MPSessLock(s);
    MPTlAddrToStr(&s->remoteAddr, out);
    MPSessUnlock(s);
}

void resp_dropped(MPSessHndl s, uint32_t len, bool badCrypt)
{
    MPSessLock(s);
    s->stats[MP_SSTAT_RESP_DROPPED]++;
    s->stats[MP_SSTAT_RESP_DROPPED_BYTES] += len;
    if (badCrypt) {
        s->stats[MP_SSTAT_RESP_BADCRYPT]++;
        s->stats[MP_SSTAT_RESP_BADCRYPT_BYTES] += len;
    }
    MPSessUnlock(s);
    bump(g_count.reqDropped);
}

// Reads up to 127 (id, value) pairs ended by id -1: ids and values are 32-bit words (read as
// int). False when no terminator came within 128 ids.
bool read_pairs(va_list ap, MPOpt* pairs, uint32_t* n)
{
    *n = 0;
    for (uint32_t i = 0; i <= MP_OPT_LIST_MAX; ++i) {
        const uint32_t id = uint32_t(va_arg(ap, int));
        if (id == 0xffffffffu)
            return true;
        if (i == MP_OPT_LIST_MAX)
            break;
        pairs[*n].id = id;
        pairs[*n].value = intptr_t(uint32_t(va_arg(ap, int)));
        (*n)++;
    }
    return false;
}

// read_pairs for the calling entry `who`; an unterminated list sets error 1 and is logged.
bool read_call_pairs(va_list ap, MPOpt* pairs, uint32_t* n, const char* who, MPSessHndl handle)
{
    if (read_pairs(ap, pairs, n))
        return true;
    MPErrorSet(MP_ERR_INVAL);
    MPLOG(3, "%s[0x%x]: Called specified an absurd number of optional parameters.Possibly missing terminator.", who,
          hx(handle));
    return false;
}

// The wait of the blocking forms.
struct SyncWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t status = 0;
    void* buf;
    uint32_t size;
};

void sync_cb(MPSessHndl, uint32_t status, const void* data, uint32_t len, void* arg)
{
    SyncWait* w = static_cast<SyncWait*>(arg);
    const uint32_t n = len < w->size ? len : w->size;
    if (n != 0 && data != nullptr && w->buf != nullptr)
        memcpy(w->buf, data, n);
    std::lock_guard<std::mutex> g(w->m);
    w->status = len > w->size ? 3 : status;
    w->done = true;
    w->cv.notify_all();  // under the lock: the waiter's frame outlives this call
}

uint32_t sync_run(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, void* resp, uint32_t size,
                  const MPOpt* pairs, uint32_t count)
{
    // Refused inside a handler or response callback (it would wait for the thread it blocks).
    if (app_call_depth() > 0 || (size != 0 && resp == nullptr)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPCReqSyncEx[0x%x]: Invalid parameters", hx(handle));
        return 4;
    }
    SyncWait w;
    w.buf = resp;
    w.size = size;
    if (MPCReqInternal(handle, code, data, len, sync_cb, &w, pairs, count) != 0)
        return 4;
    std::unique_lock<std::mutex> g(w.m);
    w.cv.wait(g, [&] { return w.done; });
    return w.status;
}

} // namespace

// ---- the destroy path's share ----

void mprq::creq_timers_release(MPSessHndl s)
{
    std::vector<MPReqHndl*> mine;
    {
        std::lock_guard<std::mutex> g(tmo_lock());
        try {
            for (auto& e : tmo_refs())
                if (e.first->sess == s)
                    mine.push_back(e.first);
        } catch (const std::bad_alloc&) {
            MPLOG(2, "MPSessReqActiveCleanup[0x%x]: no memory to release request timers.", hx(s));
            return;
        }
    }
    // No callback can find this session valid any more, so every reference listed here ends
    // up with this path: cancelled, or handed over by its callback.
    for (MPReqHndl* r : mine) {
        uint32_t drop = 0;
        std::unique_lock<std::mutex> g(tmo_lock());
        while (tmo_refs_get(r).refs > 0) {
            if (tmo_refs_get(r).handed > 0) {
                tmo_refs_dec(r, true);
                drop++;
                continue;
            }
            g.unlock();
            const int cancelled = MPUntimeout(MPCReqTmo, uintptr_t(r)) == 0;
            g.lock();
            if (cancelled) {
                tmo_refs_dec(r);
                drop++;
                continue;
            }
            // Fired: its callback only validates the session before handing the reference
            // over, so the wait is short; the bound guards against a timer module that stopped
            // with the timer still listed.
            if (!tmo_cv().wait_for(g, std::chrono::seconds(10), [&] { return tmo_refs_get(r).handed > 0; })) {
                MPLOG(2, "MPSessReqActiveCleanup[0x%x]: retransmit timer of creq 0x%x never settled.", hx(s), hx(r));
                break;
            }
        }
        g.unlock();
        while (drop-- > 0)
            MPReqHndlRefDec(r);
    }
}

// ---- retransmit timer ----

int MPCReqTmoSet(MPReqHndl* r)
{
    MP_PRECONDITION(!(r->flags & MPREQF_TMO_ARMED));
    MPSessHndl s = r->sess;
    MPReqHndlRefInc(r);
    {
        std::lock_guard<std::mutex> g(tmo_lock());
        try {
            tmo_refs()[r].refs++;
        } catch (const std::bad_alloc&) {
            MPReqHndlRefDecHeld(r);
            MPErrorSet(MP_ERR_NOMEM);
            return 1;
        }
    }
    if (MPTimeout(MPCReqTmo, uintptr_t(r), r->perTxMs, 0) != 0) {
        const uint32_t err = MPErrorGet();
        {
            std::lock_guard<std::mutex> g(tmo_lock());
            tmo_refs_dec(r);
        }
        MPLOG(3, "MPCReqTmoSet[0x%x]: Unable to arm timer for creq %x seq %u; error %u", hx(s), hx(r), r->seq, err);
        MPReqHndlRefDecHeld(r);
        MPErrorSet(err);
        return 1;
    }
    r->flags |= MPREQF_TMO_ARMED;
    return 0;
}

void MPCReqTmoClear(MPReqHndl* r)
{
    if (!(r->flags & MPREQF_TMO_ARMED))
        return;
    r->flags &= ~MPREQF_TMO_ARMED;
    if (MPUntimeout(MPCReqTmo, uintptr_t(r)) == 0) {
        {
            std::lock_guard<std::mutex> g(tmo_lock());
            tmo_refs_dec(r);
        }
        MPReqHndlRefDecHeld(r);  // never the last: the caller holds one
    } else if (MPErrorGet() != MP_ERR_NOENT)
        MPLOG(3, "MPCReqTmoClear[0x%x]: Unexpected error clearing timer for creq %x seq %u", hx(r->sess), hx(r),
              r->seq);
    // Else it fired: its callback drops its own reference.
}

void MPCReqTmo(uintptr_t arg)
{
    MPReqHndl* r = reinterpret_cast<MPReqHndl*>(arg);  // alive: the timer's reference is listed
    MPSessHndl s = MPSessValidate(r->sess);
    if (s == nullptr) {
        // Being destroyed: the destroy path takes the reference over (and may not have listed
        // it yet, so it stays in the table).
        std::lock_guard<std::mutex> g(tmo_lock());
        auto it = tmo_refs().find(r);
        MP_INVARIANT(it != tmo_refs().end() && it->second.handed < it->second.refs);
        it->second.handed++;
        tmo_cv().notify_all();
        return;
    }
    MPSessLock(s);
    uint32_t left;
    {
        std::lock_guard<std::mutex> g(tmo_lock());
        left = tmo_refs_dec(r);
    }
    // With another timer reference left, this callback fired before a clear and the request was
    // armed again since: the newer timer is the one in force.
    bool report = false;
    if (left == 0) {
        r->flags &= ~MPREQF_TMO_ARMED;
        if (r->state == 3) {
            if (r->txLeft == 0) {
                r->status = 13;
                r->state = 5;
                s->stats[MP_SSTAT_CREQ_TIMEDOUT]++;
                report = true;
            } else if (MPCReqTx(r, 0) != 0) {
                MPLOG(4, "MPCReqTmo[0x%x]: Failed to re-transmit request.", hx(s));
                r->status = 8;
                r->state = 6;
                report = true;
            } else if (MPCReqTmoSet(r) != 0) {
                // Bound added: a request whose timer cannot be armed again would never end; it
                // ends as a failed retransmission.
                r->status = 8;
                r->state = 6;
                report = true;
            }
        }
    }
    MPSessUnlock(s);
    if (report)
        MPCReqRespHndlr(s, r, nullptr, 0);
    MPReqHndlRefDec(r);  // the timer's reference
    MPSessRelease(s);
}

// ---- sending ----

int MPCReqInternal(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, MPCReqRespCB cb, void* arg,
                   const MPOpt* pairs, uint32_t count)
{
    MPSessHndl s = MPSessHold(handle);
    if (s == nullptr)
        return 1;
    // Bound added (as for one-way requests): the code is 16 bits on the wire, and a message the
    // receiving mux would refuse is not sent.
    if (s->kind != MP_SESS_KIND_ACTIVE || (len != 0 && data == nullptr) || code > 0xffff ||
        len > MP_MUX_MSG_MAX - 16 || (count != 0 && pairs == nullptr)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPCReqInternal: Invalid parameters");
        MPSessRelease(s);
        return 1;
    }
    MPSessLock(s);
    uint32_t tmo = s->params[MP_SP_REQ_TMO];
    uint32_t tries = s->params[MP_SP_REQ_TRIES];
    const uint32_t sessTries = tries;
    const bool unreliable = s->protoType == MP_SOCK_DGRAM;
    MPSessUnlock(s);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(pairs[i].value);
        if (pairs[i].id == MP_SOPT_REQ_TMO)
            tmo = v;
        else if (pairs[i].id == MP_SOPT_REQ_TRIES) {
            if (unreliable)
                tries = v;
            else if (v != 1)
                MPLOG(6, "MPCReqInternal[0x%x]: request retry count cannot be specified for reliable sessions.",
                      hx(s));
        }
    }
    // A transmission count of 0 (the session's, which divides the timeout, or the request's own)
    // is refused instead of dividing by zero or sending nothing. The options are read before the
    // request is made, so a refused one takes no sequence number.
    if (sessTries == 0 || tries == 0) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPCReqInternal[0x%x]: transmission count of 0.", hx(s));
        MPSessRelease(s);
        return 1;
    }
    MPReqHndl* r = MPCReqCreate(s, code, data, len);
    if (r == nullptr) {
        MPLOG(3, "MPCReqInternal[0x%x]: MPCReqCreate failed; error: %u", hx(s), MPErrorGet());
        MPSessRelease(s);
        return 1;
    }
    const uint32_t per = tmo / sessTries;
    MPSessLock(s);
    r->cb = cb;
    r->cbArg = arg;
    r->perTxMs = per < tmo ? per : tmo;
    r->txLeft = tries;
    // Armed and sent under one hold of the lock: the timer cannot act before the first send.
    r->state = 3;
    int result = MPCReqTmoSet(r);
    if (result == 0) {
        MPTRACE("rq__rqtx", intptr_t(s), r->seq, code, len, 0);
        result = MPCReqTx(r, 1);
    }
    if (result != 0) {
        r->state = 6;
        MPCReqTmoClear(r);
        if (req_listed(&s->creqs, r))
            MPSessCReqListRemove(s, r);
    }
    MPSessUnlock(s);
    MPReqHndlRefDec(r);
    MPSessRelease(s);
    return result;
}

int MPCReq(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, MPCReqRespCB cb, void* arg)
{
    return MPCReqInternal(handle, code, data, len, cb, arg, nullptr, 0);
}

int MPCReqEx(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, MPCReqRespCB cb, void* arg, ...)
{
    MPOpt pairs[MP_OPT_LIST_MAX];
    uint32_t n = 0;
    va_list ap;
    va_start(ap, arg);
    const bool terminated = read_call_pairs(ap, pairs, &n, "MPCReqEx", handle);
    va_end(ap);
    if (!terminated)
        return 1;
    // The pairs live on the stack (127 at most): no copy can fail.
    return MPCReqInternal(handle, code, data, len, cb, arg, n != 0 ? pairs : nullptr, n);
}

uint32_t MPCReqSync(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, void* resp, uint32_t size)
{
    return sync_run(handle, code, data, len, resp, size, nullptr, 0);
}

uint32_t MPCReqSyncEx(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, void* resp, uint32_t size,
                      ...)
{
    MPOpt pairs[MP_OPT_LIST_MAX];
    uint32_t n = 0;
    va_list ap;
    va_start(ap, size);
    const bool terminated = read_call_pairs(ap, pairs, &n, "MPCReqSyncEx", handle);
    va_end(ap);
    if (!terminated)
        return 4;
    return sync_run(handle, code, data, len, resp, size, n != 0 ? pairs : nullptr, n);
}

// ---- responses ----

MPReqHndl* MPSessCReqFind(MPSessHndl s, uint32_t seq)
{
    MPReqHndl* x = s->creqs.first;
    for (uint32_t i = 0; i < s->creqs.count; ++i, x = x->next)
        if (x->seq == seq) {
            MPReqHndlRefInc(x);
            return x;
        }
    return nullptr;
}

void MPRespHndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    const int ptLen = MPPTHdrPackedLen(pthdr);
    const int ctHdr = MPCTHdrPackedLen(pthdr);
    if (ptLen < 0 || ctHdr < 0 || ctLen != uint64_t(ctHdr) + h->len + h->pad + MPHDR_TRAILER_LEN) {
        resp_dropped(s, h->len, false);
        return;
    }
    MPSessLock(s);
    const uint32_t next = s->nextCReqSeq;
    const uint32_t seq = MPSeqNormalize(next, h->seq);
    if (!MPSeqInWindow(next, seq)) {
        MPSessUnlock(s);
        MPLOG(4, "MPRespHndlr[0x%x]: sequence number %u normalized to %u - out of window %u.", hx(s), h->seq, seq,
              next);
        MPErrorSet(MP_ERR_OUTOFWINDOW);
        resp_dropped(s, h->len, false);
        return;
    }
    MPReqHndl* r = MPSessCReqFind(s, seq);
    if (r == nullptr || r->state != 3) {
        if (r != nullptr)
            MPReqHndlRefDecHeld(r);  // answered or timed out already: dropped without a word
        MPSessUnlock(s);
        if (r == nullptr)
            MPLOG(7, "MPRespHndlr[0x%x]: Received response for unknown request seq: %u.", hx(s), seq);
        resp_dropped(s, h->len, false);
        return;
    }
    r->state = 4;
    MPCReqTmoClear(r);
    MPSessUnlock(s);

    // Buffer: the data bytes start at a 4-byte boundary.
    const uint32_t H = uint32_t(ptLen + ctHdr);
    const uint32_t A = (H + 3) & ~3u;
    const uint32_t size = (A - H) + uint32_t(ptLen) + ctLen;
    uint8_t* buf = static_cast<uint8_t*>(MPReqMsgAlloc(size));
    bool badCrypt = false;
    MPHdr full{};
    if (buf == nullptr)
        MPLOG(3, "MPRespHndlr[0x%x]: Can't allocate response message buffer %u, error %u", hx(s), size,
              MPErrorGet());
    else {
        memcpy(buf + (A - H), pthdr, size_t(ptLen));
        uint8_t* ctOut = buf + (A - H) + ptLen;
        // The request's crypt handle stays with it until its last reference goes.
        badCrypt = r->crypt == nullptr || MPReqCTMsgCheck(r->crypt, r->seq, ct, ctLen, ctOut, ctLen) != 0;
        if (!badCrypt && MPHdrJoinUnpack(pthdr, ctOut, &full) == 0) {
            MPSessLock(s);
            r->status = full.code;
            r->state = 6;
            r->rxBuf = buf;
            r->rxLen = size;
            req_keep_last(&s->lastRxCReq, r);
            MPSessUnlock(s);
            MPTRACE("rq__rehd", intptr_t(s), r->seq, full.code, h->len, 0);
            MPCReqRespHndlr(s, r, h->len != 0 ? buf + A : nullptr, h->len);
            MPReqHndlRefDec(r);
            return;
        }
        MPReqMsgFree(buf);
    }
    // Not taken: the request waits again as if the response had not come.
    resp_dropped(s, h->len, badCrypt);
    bool report = false;
    MPSessLock(s);
    r->state = 3;
    if (MPCReqTmoSet(r) != 0) {
        // Bound added: without a timer it would never end; it ends as a failed retransmission.
        r->status = 8;
        r->state = 6;
        report = true;
    }
    MPSessUnlock(s);
    if (report)
        MPCReqRespHndlr(s, r, nullptr, 0);
    MPReqHndlRefDec(r);
}

void MPCReqRespHndlr(MPSessHndl s, MPReqHndl* r, const void* data, uint32_t len)
{
    MPSessLock(s);
    s->stats[MP_SSTAT_RESP_DELIVERED]++;
    s->stats[MP_SSTAT_RESP_DELIVERED_BYTES] += len;
    const MPCReqRespCB cb = r->cb;
    void* const arg = r->cbArg;
    const uint32_t status = r->status, code = r->code, seq = r->seq;
    MPSessUnlock(s);
    if (cb != nullptr) {
        uint32_t ms = 0;
        int level = MPIODelayCheckLocked(&ms);
        if (level > 0) {
            char ra[MP_TLADDR_STR];
            remote_text(s, ra);
            MPIODelayReport(level, "MPCReqRespHndlr[0x%x]: %ums. delay on internal processing of creq[0x%x] code %u "
                                   "status %u seq %u from %s", hx(s), ms, hx(r), code, status, seq, ra);
        }
        app_call_enter();
        cb(s, status, data, len, arg);
        app_call_leave();
        level = MPIODelayCheckLocked(&ms);
        if (level > 0) {
            char ra[MP_TLADDR_STR];
            remote_text(s, ra);
            MPIODelayReport(level, "MPCReqRespHndlr[0x%x]: %ums. delay on ULP processing of creq[0x%x] code %u status "
                                   "%u seq %u from %s", hx(s), ms, hx(r), code, status, seq, ra);
        }
    }
    MPSessLock(s);
    if (r->state != 1 && req_listed(&s->creqs, r))
        MPSessCReqListRemove(s, r);
    MPCReqTmoClear(r);
    MPSessUnlock(s);
}
