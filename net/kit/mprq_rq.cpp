// Requests: the request lists, one-way client requests, the server side's window over received
// requests, delivery to the application's handler, completion (with and without a response),
// window collection with zombies, the internally generated requests 2034 and 2035, and the
// end of a destroyed session's requests. Client requests with a response (retransmission,
// responses, callbacks) are in mprq_creq.cpp.
#include "net/kit/mprq.h"

#include "net/kit/mperrno.h"
#include "net/kit/mpio.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_seq.h"
#include "net/kit/mptrace.h"
#include "net/kit/mprq_int.h"

#include <cstring>

using namespace mprq;

namespace {

// ---- circular lists of requests; session lock held; each membership holds a reference ----

void list_add_after(MPSessReqList* l, MPReqHndl* after, MPReqHndl* r)
{
    MPReqHndlRefInc(r);
    if (l->first == nullptr) {
        r->next = r->prev = r;
        l->first = r;
    } else {
        // The list is a ring, so adding before the first is adding behind the last and then moving
        // first. With A, B listed and no predecessor given, C lands between B and A and becomes
        // first: C, A, B.
        MPReqHndl* a = after != nullptr ? after : l->first->prev;
        r->prev = a;
        r->next = a->next;
        a->next->prev = r;
        a->next = r;
        if (after == nullptr) {
            // No predecessor given: the new one goes first.
            l->first = r;
        }
    }
    l->count++;
}

void list_append(MPSessReqList* l, MPReqHndl* r)
{
    list_add_after(l, l->first != nullptr ? l->first->prev : nullptr, r);
}

bool list_has(const MPSessReqList* l, const MPReqHndl* r)
{
    // Walks by count, as a ring has no null end, and compares addresses only, so r itself is not
    // read and may be a stale pointer.
    MPReqHndl* x = l->first;
    for (uint32_t i = 0; i < l->count; ++i, x = x->next)
        if (x == r)
            return true;
    return false;
}

// Unlinks without dropping the membership's reference (the caller takes it over).
void list_unlink(MPSessReqList* l, MPReqHndl* r)
{
    MP_PRECONDITION(l->count > 0 && r->next != nullptr);
    if (r->next == r)
        l->first = nullptr;
    else {
        r->prev->next = r->next;
        r->next->prev = r->prev;
        if (l->first == r)
            l->first = r->next;
    }
    // Null links mark a request as unlisted, which the Add functions check. With one pair of
    // links, a request sits in one list at a time.
    r->next = r->prev = nullptr;
    l->count--;
    MP_POSTCONDITION((l->first != nullptr) == (l->count != 0));
}

void list_remove(MPSessHndl s, MPSessReqList* l, MPReqHndl* r)
{
    list_unlink(l, r);
    // This may be the last reference, in which case the handle is freed and the session lock is
    // left for a moment. Callers must not use r afterwards unless they hold a reference of their
    // own.
    MPReqHndlRefDecHeld(r);
    (void)s;
}

void keep_last(MPReqHndl** slot, MPReqHndl* r) { req_keep_last(slot, r); }

void drop_counted(MPSessHndl s, uint32_t len)
{
    MPSessLock(s);
    s->stats[MP_SSTAT_SREQ_DROPPED]++;
    s->stats[MP_SSTAT_SREQ_DROPPED_BYTES] += len;
    MPSessUnlock(s);
    bump(g_count.reqDropped);
}

// The delivered request `r` of this session, in the server or zombie list, not yet completed;
// session lock held.
bool completable(MPSessHndl s, MPReqHndl* r)
{
    // Membership is tested before the state is read: a pointer handed back by the application
    // after its request was freed is in neither list and is not dereferenced. State 2 is with the
    // application; state 5 is the same after the window has passed it.
    if (r == nullptr || !(list_has(&s->sreqs, r) || list_has(&s->zombies, r)))
        return false;
    return r->state == 2 || r->state == 5;
}

void remote_addr_text(MPSessHndl s, char* out)
{
    MPSessLock(s);
    MPTlAddrToStr(&s->remoteAddr, out);
    MPSessUnlock(s);
}

// Per-thread count of application callbacks in progress. Nested callbacks raise it further, and 0
// means the thread is in none.
thread_local int t_app_calls = 0;

} // namespace

namespace mprq {

bool req_listed(const MPSessReqList* l, const MPReqHndl* r) { return list_has(l, r); }

void req_keep_last(MPReqHndl** slot, MPReqHndl* r)
{
    // The new reference comes before the old one goes, so storing the same request again cannot
    // free it. The slot is updated first too, since dropping the old one may leave the lock and
    // let others read the slot.
    MPReqHndlRefInc(r);
    MPReqHndl* old = *slot;
    *slot = r;
    if (old != nullptr)
        MPReqHndlRefDecHeld(old);
}

int app_call_depth() { return t_app_calls; }
void app_call_enter() { ++t_app_calls; }
void app_call_leave() { --t_app_calls; }

} // namespace mprq

void MPSessCReqListAdd(MPSessHndl s, MPReqHndl* r)
{
    MP_PRECONDITION(r->kind == MPREQ_CLIENT && r->next == nullptr);
    list_append(&s->creqs, r);
}

void MPSessCReqListRemove(MPSessHndl s, MPReqHndl* r)
{
    MP_PRECONDITION(list_has(&s->creqs, r));
    list_remove(s, &s->creqs, r);
}

void MPSessZombieListAdd(MPSessHndl s, MPReqHndl* r)
{
    MP_PRECONDITION(r->kind == MPREQ_SERVER && r->next == nullptr);
    list_append(&s->zombies, r);
}

void MPSessZombieListRemove(MPSessHndl s, MPReqHndl* r)
{
    MP_PRECONDITION(list_has(&s->zombies, r));
    list_remove(s, &s->zombies, r);
}

void MPSessSReqListInsert(MPSessHndl s, MPReqHndl* r)
{
    MPSessReqList* l = &s->sreqs;
    const uint32_t ref = s->highSReqSeq;
    MPReqHndl* after = nullptr;
    // Searches back from the tail for the nearest request that r does not precede, with the
    // highest number seen as the point of reference. With 5, 6, 8 listed, 7 passes 8 and goes in
    // behind 6; an equal number goes behind the one already there.
    if (l->first != nullptr) {
        MPReqHndl* x = l->first->prev;
        for (uint32_t i = 0; i < l->count; ++i, x = x->prev)
            if (MPSeqAtOrAfter(ref, r->seq, x->seq)) {
                after = x;
                break;
            }
    }
    if (after == nullptr && l->first != nullptr) {
        // Follows none: it becomes the first.
        list_add_after(l, nullptr, r);
        return;
    }
    list_add_after(l, after, r);
}

void MPSessSReqListRemove(MPSessHndl s, MPReqHndl* r) { list_remove(s, &s->sreqs, r); }

MPReqHndl* MPSessSReqFind(MPSessHndl s, uint32_t seq)
{
    MPReqHndl* x = s->sreqs.first;
    // Internal requests share this list but did not come from the peer, so an equal number there
    // must not make a received request look like a retransmission. The result carries a reference
    // that the caller drops.
    for (uint32_t i = 0; i < s->sreqs.count; ++i, x = x->next)
        if (x->seq == seq && !(x->flags & MPREQF_INTERNAL)) {
            MPReqHndlRefInc(x);
            return x;
        }
    return nullptr;
}

uint32_t MPSReqSeqGet(const void* sreq) { return sreq != nullptr ? static_cast<const MPReqHndl*>(sreq)->seq : 0; }

// Returns the request in state 2, listed and with its message built but not sent. The caller owns
// the creation reference and the list holds a second one.
MPReqHndl* MPCReqCreate(MPSessHndl s, uint32_t code, const void* data, uint32_t len)
{
    MPReqHndl* r = MPReqHndlAlloc(s, MPREQ_CLIENT);
    if (r == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPCReqCreate[0x%x]: Unable to allocate request handle.", hx(s));
        return nullptr;
    }
    r->state = 1;
    r->code = code;
    MPSessLock(s);
    MPReqCryptHndl* ch = MPSessDataKeyCurrent(s);
    if (ch == nullptr) {
        MPSessUnlock(s);
        MPErrorSet(MP_ERR_INVAL);
        MPReqHndlFree(r);
        return nullptr;
    }
    r->seq = s->nextCReqSeq++;
    // The use is stored in the handle before the build, so the failure path below gives it back
    // through the last RefDec.
    MPReqCryptHndlUse(s, ch);
    r->crypt = ch;
    MPHdr hdr{};
    hdr.type = MPHDR_DATA;
    hdr.sid = s->peerId;
    hdr.len = len;
    // Only the low 16 bits travel: number 65537 goes out as 1, and MPReqHdrHndlr widens it again
    // from its own highest number. The full number goes to the encrypt call.
    hdr.seq = r->seq & 0xffff;
    hdr.resp = 0;
    hdr.code = code;
    // Built under the session lock: the crypt object records the highest sequence it saw.
    if (MPReqCTMsgAlloc(ch, r->seq, &hdr, data, &r->txMsg, &r->txLen) != 0) {
        MPSessUnlock(s);
        MPLOG(3, "MPCReqCreate[0x%x]: Unable to build transmit response message; error %d.", hx(s),
              int(MPErrorGet()));
        MPReqHndlRefDec(r);
        return nullptr;
    }
    r->state = 2;
    MPSessCReqListAdd(s, r);
    MPSessUnlock(s);
    return r;
}

int MPCReqTx(MPReqHndl* r, int first)
{
    MPSessHndl s = r->sess;
    if (r->txLeft > 0)
        r->txLeft--;
    const int32_t n = s->mux != nullptr ? MPMuxTx(s->mux, r->txMsg, r->txLen) : -1;
    if (n != int32_t(r->txLen)) {
        MPLOG(4, "MPCReqTx[0x%x]: Failed to transmit client-request. %u", hx(s), MPErrorGet());
        return 1;
    }
    s->stats[first ? MP_SSTAT_CREQ_TX : MP_SSTAT_CREQ_RESENT]++;
    s->stats[first ? MP_SSTAT_CREQ_TX_BYTES : MP_SSTAT_CREQ_RESENT_BYTES] += r->txLen;
    keep_last(&s->lastTxCReq, r);
    MPSessDataTxStamp(s);
    return 0;
}

void MPCReqFinish(MPSessHndl s, MPReqHndl* r)
{
    MPTRACE("rq__nohd", intptr_t(s), r->seq, 0, 0, 0);
    if (list_has(&s->creqs, r))
        list_remove(s, &s->creqs, r);
}

int MPCReqNoResp(MPSessHndl handle, uint32_t code, const void* data, uint32_t len)
{
    MPSessHndl s = MPSessHold(handle);
    if (s == nullptr)
        return 1;
    // Bound added: the code is 16 bits on the wire, and a message the receiving mux would
    // refuse is not sent.
    if (s->kind != MP_SESS_KIND_ACTIVE || (len != 0 && data == nullptr) || code > 0xffff ||
        len > MP_MUX_MSG_MAX - 16) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPCReqNoResp: Invalid parameters");
        MPSessRelease(s);
        return 1;
    }
    MPReqHndl* r = MPCReqCreate(s, code, data, len);
    if (r == nullptr) {
        MPLOG(3, "MPCReqNoResp[0x%x]: Unable to allocate request handle.", hx(s));
        MPSessRelease(s);
        return 1;
    }
    MPTRACE("rq__notx", intptr_t(s), r->seq, code, len, 0);
    MPSessLock(s);
    // Added: a session another thread has closed meanwhile refuses the message. Its disconnect
    // may already be on the way, and the peer drops what follows it: a send reported as done
    // would be lost. Checked under the lock the close takes to mark the session closed.
    int result = 1;
    if (s->state.load() <= MP_SESS_CLOSED)
        MPErrorSet(MP_ERR_SESSION);
    else
        result = MPCReqTx(r, 1);
    // With no response expected, a sent request is finished at once, and a failed one leaves the
    // list too. The creation reference is still held, so r stays valid until the RefDec below.
    if (result == 0) {
        r->state = 6;
        MPCReqFinish(s, r);
    } else if (list_has(&s->creqs, r))
        list_remove(s, &s->creqs, r);
    MPSessUnlock(s);
    MPReqHndlRefDec(r);
    MPSessRelease(s);
    return result;
}

int MPSReqTx(MPReqHndl* r, int first)
{
    MPSessHndl s = r->sess;
    // Sends the stored response, so a retransmission repeats the same encrypted bytes. Runs with
    // the session lock held, which the counters and keep_last need.
    const int32_t n = s->mux != nullptr ? MPMuxTx(s->mux, r->txMsg, r->txLen) : -1;
    if (n != int32_t(r->txLen)) {
        MPLOG(4, "MPSReqTx[0x%x]: Failed to transmit response for server-request %u. %u", hx(s), r->seq,
              MPErrorGet());
        return 1;
    }
    if (first) {
        s->stats[MP_SSTAT_SREQ_COMPLETED]++;
        s->stats[MP_SSTAT_RESP_TX_BYTES] += r->txLen;
    } else {
        s->stats[MP_SSTAT_RESP_RESENT]++;
        s->stats[MP_SSTAT_RESP_RESENT_BYTES] += r->txLen;
    }
    keep_last(&s->lastTxSReq, r);
    MPSessDataTxStamp(s);
    return 0;
}

void MPSessDataHndlr(MPSessHndl s0, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MP_PRECONDITION(h != nullptr && pthdr != nullptr && ct != nullptr);
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    if (s->kind != MP_SESS_KIND_ACTIVE) {
        MPSessRelease(s);
        return;
    }
    MPSessDataRxStampLocked(s);
    if (h->resp)
        MPRespHndlr(s, h, pthdr, ct, ctLen);
    else
        MPReqHdrHndlr(s, h, pthdr, ct, ctLen);
    MPSessRelease(s);
}

void MPReqHdrHndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    const int ptLen = MPPTHdrPackedLen(pthdr);
    const int ctHdr = MPCTHdrPackedLen(pthdr);
    // Summed in 64 bits: with h->len near the 32-bit maximum, a 32-bit sum would wrap and could
    // match a short message.
    if (ptLen < 0 || ctHdr < 0 || ctLen != uint64_t(ctHdr) + h->len + h->pad + MPHDR_TRAILER_LEN) {
        drop_counted(s, h->len);
        return;
    }
    MPSessLock(s);
    const uint32_t r = s->highSReqSeq;
    const uint32_t window = s->params[MP_SP_WINDOW] != 0 ? s->params[MP_SP_WINDOW] : 1;
    const uint32_t seq = MPSeqNormalize(r, h->seq);
    bool isNew = false, raise = false;
    MPReqHndl* found = nullptr;
    if (!MPSeqInWindow(r, seq)) {
        MPSessUnlock(s);
        MPLOG(7, "MPReqHdrHndlr[0x%x]: sequence %u normalized to %u - out of window %u.", hx(s), h->seq, seq, r);
        drop_counted(s, h->len);
        MPSReqGC(s);
        return;
    }
    // A number past the highest is new and will raise it. An older one is looked up among the
    // listed requests and counts as new only if absent there, as it may have been overtaken on the
    // way. Anything older still leaves isNew false and is dropped.
    if (MPSeqAfter(r, seq, r))
        isNew = raise = true;
    else if (MPSeqAtOrAfter(r, seq, r - window)) {
        found = MPSessSReqFind(s, seq);
        isNew = found == nullptr;
    }
    if (found != nullptr) {
        // A retransmission: answered from the stored response, else dropped (and counted as a
        // dropped request).
        keep_last(&s->lastRxSReq, found);
        const bool answer = found->state == 4;
        if (answer && MPSReqTx(found, 0) != 0)
            MPLOG(3, "MPReqHdrHndlr[0x%x]: Failed to re-transmit response. error %u", hx(s), MPErrorGet());
        MPReqHndlRefDecHeld(found);
        MPSessUnlock(s);
        if (!answer)
            drop_counted(s, h->len);
        MPSReqGC(s);
        return;
    }
    MPSessUnlock(s);
    if (!isNew) {
        drop_counted(s, h->len);
        MPSReqGC(s);
        return;
    }
    // Buffer: the data bytes start at a 4-byte boundary.
    const uint32_t H = uint32_t(ptLen + ctHdr);
    // For an 8-byte plain part and a 6-byte encrypted header, H is 14 and A is 16: two bytes stay
    // unused in front, the plain part starts at 2 and the data at 16.
    const uint32_t A = (H + 3) & ~3u;
    const uint32_t size = (A - H) + uint32_t(ptLen) + ctLen;
    uint8_t* buf = static_cast<uint8_t*>(MPReqMsgAlloc(size));
    if (buf == nullptr) {
        MPLOG(3, "MPReqHdrHndlr[0x%x]: Unable to allocate %u bytes for request message.", hx(s), size);
        drop_counted(s, h->len);
        MPSReqGC(s);
        return;
    }
    memcpy(buf + (A - H), pthdr, size_t(ptLen));
    uint8_t* ctOut = buf + (A - H) + ptLen;
    MPReqCryptHndl* chosen = nullptr;
    MPSessLock(s);
    {
        // From the first handle not waiting for an ack, once round the list: active handles,
        // and retiring or waiting ones that still cover the sequence.
        MPReqCryptHndl* start = MPSessDataKeyHead(s);
        while (start != nullptr && start->state == MPCH_WAIT_ACK)
            start = start->next;
        const uint32_t n = MPSessDataKeyCount(s);
        MPReqCryptHndl* x = start;
        for (uint32_t i = 0; x != nullptr && i < n && chosen == nullptr; ++i) {
            const bool tryIt = x->state == MPCH_ACTIVE ||
                               ((x->state == MPCH_RETIRING || x->state == MPCH_WAIT_ACK) &&
                                MPSeqAtOrAfter(r, x->lastSeq, seq));
            if (tryIt && MPReqCTMsgCheck(x, seq, ct, ctLen, ctOut, ctLen) == 0)
                chosen = x;
            // The handle list ends in null, unlike the request rings, so the walk wraps to the
            // head by hand, and n bounds it to one round.
            x = x->next != nullptr ? x->next : MPSessDataKeyHead(s);
        }
        if (chosen != nullptr)
            MPReqCryptHndlUse(s, chosen);
        else {
            s->stats[MP_SSTAT_SREQ_BADCRYPT]++;
            s->stats[MP_SSTAT_SREQ_BADCRYPT_BYTES] += h->len;
        }
    }
    MPSessUnlock(s);
    MPHdr full{};
    if (chosen == nullptr || MPHdrJoinUnpack(pthdr, ctOut, &full) != 0) {
        if (chosen != nullptr)
            MPReqCryptHndlUnuseLocked(s, chosen);
        MPReqMsgFree(buf);
        drop_counted(s, h->len);
        MPSReqGC(s);
        return;
    }
    MPReqHndl* req = MPReqHndlAlloc(s, MPREQ_SERVER);
    if (req == nullptr) {
        MPLOG(3, "MPSReqAlloc[0x%x]: Unable to allocate server request handle", hx(s));
        MPReqCryptHndlUnuseLocked(s, chosen);
        MPReqMsgFree(buf);
        drop_counted(s, h->len);
        MPSReqGC(s);
        return;
    }
    req->seq = seq;
    req->code = full.code;
    req->state = 1;
    req->rxBuf = buf;
    req->rxLen = size;
    MPTRACE("rq__rqhd", intptr_t(s), seq, full.code, h->len, 0);
    MPSessLock(s);
    // From here the crypt use belongs to the request and ends with its last reference; before this
    // line the error paths had to return it themselves.
    req->crypt = chosen;
    s->stats[MP_SSTAT_SREQ_RX]++;
    s->stats[MP_SSTAT_SREQ_RX_BYTES] += h->len;
    // Listed before the handler runs, so the application can complete it from within the handler
    // and a retransmission arriving meanwhile is recognised.
    MPSessSReqListInsert(s, req);
    if (raise)
        s->highSReqSeq = seq;
    keep_last(&s->lastRxSReq, req);
    MPSessUnlock(s);
    MPSessUpperLayerSReqHndlr(s, req, h->len != 0 ? buf + A : nullptr, h->len);
    MPReqHndlRefDec(req);
    MPSReqGC(s);
}

void MPSessUpperLayerSReqHndlr(MPSessHndl s0, MPReqHndl* req, const void* data, uint32_t len)
{
    MP_PRECONDITION(req != nullptr && req->kind == MPREQ_SERVER && (data != nullptr) == (len != 0));
    const bool closeReport = (req->flags & MPREQF_INTERNAL) && req->code == MP_SREQ_REMOTE_CLOSE;
    // A report of the session's closing has to reach the handler although the session is no longer
    // open, so it uses MPSessValidate in place of MPSessHold.
    MPSessHndl s = closeReport ? MPSessValidate(s0) : MPSessHold(s0);
    if (s == nullptr) {
        // No longer open: the request is completed at once.
        s = MPSessValidate(s0);
        if (s == nullptr)
            return;  // gone: the request goes with the session's lists
        // Completion accepts only states 2 and 5 and drops an application reference, so both are
        // set up here even though the application does not see the request.
        MPSessLock(s);
        s->userRefs++;
        req->state = 2;
        MPSessUnlock(s);
        MPSReqNosRespComplete(s, req);
        return;
    }
    // The reference of the hold stays with the application reference raised here.
    MPSessLock(s);
    // The application reference lasts until the request is completed, which may be long after the
    // handler has returned.
    s->userRefs++;
    req->state = 2;
    if (s->handler == nullptr) {
        MPSessUnlock(s);
        MPSReqNosRespComplete(s, req);
        return;
    }
    // Handler calls on one session are serialised: a report from the timer thread waits for a
    // call running on the I/O thread instead of running beside it. A call nested on the same
    // thread goes ahead.
    const uint32_t self = MPThreadSelf();
    const bool nested = (s->flags & MP_SESSF_HNDLR_RUNNING) && s->handlerThread == self;
    // The wait is in a loop because a wake-up does not mean this thread's turn has come; another
    // delivery may have entered first.
    while ((s->flags & MP_SESSF_HNDLR_RUNNING) && s->handlerThread != self)
        MPEventWait(&s->event, &s->lock, nullptr);
    if (!nested)
        MPSessHndlrEnter(s);
    MPSReqHndlr handler = s->handler;
    void* arg = s->handlerArg;
    const uint32_t code = req->code, seq = req->seq;
    MPSessUnlock(s);
    uint32_t ms = 0;
    // Time up to here is reported as internal; the check after the handler reports the
    // application's share.
    int level = MPIODelayCheckLocked(&ms);
    if (level > 0) {
        char ra[MP_TLADDR_STR];
        remote_addr_text(s, ra);
        MPIODelayReport(level, "MPSessUpperLayerSReqHndlr[0x%x]: %ums. delay on internal processing of sreq[0x%x] "
                               "code %u seq %u from %s", hx(s), ms, hx(req), code, seq, ra);
    }
    if (handler != nullptr) {
        app_call_enter();
        handler(s, arg, code, data, len, req);
        app_call_leave();
    }
    level = MPIODelayCheckLocked(&ms);
    if (level > 0) {
        char ra[MP_TLADDR_STR];
        remote_addr_text(s, ra);
        MPIODelayReport(level, "MPSessUpperLayerSReqHndlr[0x%x]: %ums. delay on ULP processing of sreq[0x%x] code "
                               "%u seq %u from %s", hx(s), ms, hx(req), code, seq, ra);
    }
    MPSessLock(s);
    // A nested delivery leaves the mark to the outer one. Clearing it here would let another
    // thread in while the outer handler still runs.
    if (!nested) {
        MPSessHndlrLeave(s);
        MPEventSignal(&s->event);  // also wakes a delivery waiting above
    }
    MPSessUnlock(s);
}

void MPSReqNosRespComplete(MPSessHndl handle, void* sreq)
{
    MPReqHndl* r = static_cast<MPReqHndl*>(sreq);
    // MPSessValidate gives a reference for the length of this call, returned by MPSessRelease on
    // each path below. The application's reference is separate and ends in MPSessUserRefDec.
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return;
    MPSessLock(s);
    if (!completable(s, r)) {
        // Completing twice, or a request of another session: reported, nothing changes.
        MPSessUnlock(s);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSReqNosRespComplete[0x%x]: unknown or completed server request 0x%x.", hx(s), hx(r));
        MPSessRelease(s);
        return;
    }
    MPTRACE("rq__nocm", intptr_t(s), r->seq, r->code, 0, 0);
    // Read before the state is overwritten. State 6 makes a second completion fail the check
    // above. A zombie leaves its list now, while a request in the server list stays there so that
    // retransmissions are still recognised.
    const bool zombie = r->state == 5;
    r->state = 6;
    if (zombie)
        list_remove(s, &s->zombies, r);
    else
        s->stats[MP_SSTAT_SREQ_NORESP]++;
    MPSessUnlock(s);
    if (MPSessUserRefDec(s) != 0)
        MPLOG(3, "MPSReqNosRespComplete[0x%x]: application reference count out of step.", hx(s));
    MPSessRelease(s);
}

void MPSReqComplete(MPSessHndl handle, void* sreq, uint32_t status, const void* data, uint32_t len)
{
    MPReqHndl* r = static_cast<MPReqHndl*>(sreq);
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return;
    MPSessLock(s);
    if (!completable(s, r) || (len != 0 && data == nullptr) || status > 0xffff || len > MP_MUX_MSG_MAX - 16) {
        MPSessUnlock(s);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSReqComplete[0x%x]: invalid, unknown or completed server request 0x%x.", hx(s), hx(r));
        MPSessRelease(s);
        return;
    }
    // No peer waits for an answer to these. The other function takes the lock and drops the
    // application reference itself, so this one gives back only its own hold.
    if (r->flags & MPREQF_INTERNAL) {
        const uint32_t code = r->code;
        MPSessUnlock(s);
        MPLOG(4, "MPSReqComplete called for internally generated request %u.  Using MPSReqNosRespComplete instead.",
              code);
        MPSReqNosRespComplete(s, r);
        MPSessRelease(s);
        return;
    }
    MPTRACE("rq__rqcm", intptr_t(s), r->seq, status, len, 0);
    // A zombie has fallen out of the window, so no response is built or sent, though it is counted
    // as completed.
    if (r->state == 5) {
        r->state = 6;
        s->stats[MP_SSTAT_SREQ_COMPLETED]++;
        list_remove(s, &s->zombies, r);
    } else {
        r->status = status;
        MPHdr hdr{};
        hdr.type = MPHDR_DATA;
        hdr.sid = s->peerId;
        hdr.len = len;
        hdr.seq = r->seq & 0xffff;
        hdr.resp = 1;
        hdr.code = status;
        // The response uses the crypt handle that decrypted the request, kept by the request's own
        // use even if the session has since moved to a newer one. A failed build ends the request
        // in state 6 with no response.
        if (r->crypt == nullptr || MPReqCTMsgAlloc(r->crypt, r->seq, &hdr, data, &r->txMsg, &r->txLen) != 0) {
            MPLOG(3, "MPSReqComplete[0x%x]: Unable to build transmit request message; error %u.", hx(s),
                  MPErrorGet());
            r->state = 6;
        } else {
            r->state = 3;
            MPTRACE("rq__retx", intptr_t(s), r->seq, status, len, 0);
            // State 4 is set only when the whole response went out, as it lets MPReqHdrHndlr
            // resend it on a retransmission.
            if (MPSReqTx(r, 1) != 0)
                MPLOG(3, "MPSReqComplete[0x%x]: Failed to transmit response.", hx(s));
            else
                r->state = 4;
        }
    }
    MPSessUnlock(s);
    if (MPSessUserRefDec(s) != 0)
        MPLOG(3, "MPSReqComplete[0x%x]: application reference count out of step.", hx(s));
    MPSessRelease(s);
}

void MPSReqGC(MPSessHndl s)
{
    MPSessLock(s);
    const uint32_t r = s->highSReqSeq;
    // A window of 0 counts as 1, so window - 1 below cannot wrap and the newest request stays.
    const uint32_t window = s->params[MP_SP_WINDOW] != 0 ? s->params[MP_SP_WINDOW] : 1;
    // The list is in sequence order, so the first request inside the window ends the sweep. The
    // head is read anew each round because dropping a reference may leave the lock.
    while (MPReqHndl* first = s->sreqs.first) {
        if (MPSeqDistance(r, first->seq, r) <= window - 1)
            break;
        // The server list's reference is now held here. It goes only after the zombie list has
        // taken its own, so the handle is not freed in the move.
        list_unlink(&s->sreqs, first);
        if (first->state == 2) {
            // Still with the application: a zombie.
            first->state = 5;
            list_append(&s->zombies, first);
        }
        MPReqHndlRefDecHeld(first);  // the server list's reference
    }
    // Copied under the lock, since the close is called without it. A limit of 3 closes the session
    // at the third zombie, and 0 means no limit.
    const uint32_t zombies = s->zombies.count;
    const uint32_t limit = s->params[MP_SP_ZOMBIES];
    const bool open = s->state.load() > MP_SESS_CLOSED;
    MPSessUnlock(s);
    if (open && limit != 0 && zombies >= limit) {
        MPLOG(4, "MPSReqGC[0x%x]: Zombie list exceeded limit %u, shutting down session.", hx(s), zombies);
        MPSessRemoteClose(s, MP_CLOSE_ZOMBIES);
    }
}

void MPSReqInternalDeliver(MPSessHndl s, uint32_t code, uint32_t seq, uint32_t status, const void* data,
                           uint32_t len)
{
    MPReqHndl* req = MPReqHndlAlloc(s, MPREQ_SERVER);
    if (req != nullptr && len != 0) {
        req->rxBuf = static_cast<uint8_t*>(MPReqMsgAlloc(len));
        if (req->rxBuf == nullptr) {
            MPReqHndlFree(req);
            req = nullptr;
        } else {
            memcpy(req->rxBuf, data, len);
            req->rxLen = len;
        }
    }
    if (req == nullptr) {
        if (code == MP_SREQ_REMOTE_OPEN)
            MPLOG(3, "MPSessRemoteOpen: Unable to allocate response handle");
        else
            MPLOG(3, "MPSessRemoteClose[0x%x: Unable to allocate resonse handle", hx(s));
        return;
    }
    req->code = code;
    req->seq = seq;
    req->status = status;
    // Set before the request is listed: it keeps MPSessSReqFind from matching it and
    // MPSReqComplete from sending a response.
    req->flags = MPREQF_INTERNAL;
    MPSessLock(s);
    req->state = 2;
    s->stats[MP_SSTAT_SREQ_RX]++;
    MPSessSReqListInsert(s, req);
    MPSessUnlock(s);
    MPSessUpperLayerSReqHndlr(s, req, len != 0 ? req->rxBuf : nullptr, len);
    MPReqHndlRefDec(req);
}

void MPSessReqActiveCleanup(MPSessHndl s)
{
    MPSessLock(s);
    // The session lock may be left when a reference drops, so each slot is cleared first.
    for (MPReqHndl** slot : {&s->lastTxCReq, &s->lastRxCReq, &s->lastTxSReq, &s->lastRxSReq})
        if (MPReqHndl* r = *slot) {
            *slot = nullptr;
            MPReqHndlRefDecHeld(r);
        }
    // Pending client requests end with status 19 (the session went first). They leave the list
    // first (chained through `next`, each keeping the list's reference), then their timers go,
    // then each callback runs without the lock.
    MPReqHndl* ended = nullptr;
    while (MPReqHndl* r = s->creqs.first) {
        list_unlink(&s->creqs, r);
        // Only a request waiting for its response (state 3) has a callback still to come; no
        // other state can be listed here, as every step past 3 holds a session reference.
        r->status = r->state == 3 ? 19 : 0;
        r->state = 6;
        r->next = ended;
        ended = r;
    }
    MPSessUnlock(s);
    creq_timers_release(s);
    // Oldest first: the chain is reversed.
    MPReqHndl* fwd = nullptr;
    // Pushing 1, 2, 3 on the chain gave 3, 2, 1; this turns it back so that callbacks run in list
    // order.
    while (ended != nullptr) {
        MPReqHndl* n = ended->next;
        ended->next = fwd;
        fwd = ended;
        ended = n;
    }
    while (MPReqHndl* r = fwd) {
        // The next request is read first, as the final RefDec may free r.
        fwd = r->next;
        r->next = nullptr;
        if (r->status == 19 && r->cb != nullptr) {
            MPTRACE("rq__rehd", intptr_t(s), r->seq, 19, 0, 0);
            app_call_enter();
            r->cb(s, 19, nullptr, 0, r->cbArg);
            app_call_leave();
        }
        MPReqHndlRefDec(r);
    }
    MPSessLock(s);
    for (MPSessReqList* l : {&s->sreqs, &s->zombies})
        while (MPReqHndl* r = l->first) {
            // State 6 is set while the request is still readable, for other holders of a
            // reference. A completion that comes later finds it in neither list and is refused.
            r->state = 6;
            list_remove(s, l, r);
        }
    MPSessUnlock(s);
}
