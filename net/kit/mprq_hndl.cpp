/*
 * Keeps the set of live sessions and the ring of active ones, and controls how long a session's
 * memory lasts. A caller's handle is only a pointer value until it is found in the live set; the
 * lookup then takes a reference, and MPSessRelease gives it back. The release that drops the count
 * to zero unlists the session under the locks and tears it down after they are released. Where
 * both locks are needed, the global lock is taken before the session lock. Timestamps, field
 * readers, user references and the handler hand-over build on these steps.
 */
#include "net/kit/mprq_hndl.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mptrace.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <unordered_set>


namespace {

// Guarded by the global session lock. Live handles are looked up in a set (constant time)
// instead of the 31-bucket address hash; only validation uses it.
std::unordered_set<MPSessHndl>& g_live = *new std::unordered_set<MPSessHndl>;
// Head of a circular doubly linked ring of active sessions; the last member is reached as the
// head's actPrev. It is null exactly when g_active_count is 0, which the list functions assert on
// entry and exit.
MPSessHndl g_active_first = nullptr;
uint32_t g_active_count = 0;
int g_users = 0;
std::atomic<const MPSessDestroyHooks*> g_hooks{nullptr};

MPMutex* global() { return MPSessGlobalLock(); }

// The callers in this file hold the session lock, so a relaxed load is enough for both tests.
bool is_open(const MPSessHndlRec* s) { return s->state.load(std::memory_order_relaxed) > MP_SESS_CLOSED; }
bool is_valid(const MPSessHndlRec* s) { return s->state.load(std::memory_order_relaxed) > MP_SESS_GONE; }

// Finds and references a live handle whose state is above `floor`; the global lock is held.
MPSessHndl find_locked(MPSessHndl handle, int32_t floor)
{
    // The pointer is looked up by value before it is dereferenced, so a handle that has left the
    // set is refused without touching its memory.
    if (handle == nullptr || g_live.count(handle) == 0)
        return nullptr;
    MPSessHndl held = nullptr;
    MPSessLock(handle);
    if (handle->state.load(std::memory_order_relaxed) > floor) {
        // Counted while the global lock is still held, so MPSessRelease cannot take the session to
        // zero between the lookup and this increment.
        handle->refs++;
        held = handle;
    }
    MPSessUnlock(handle);
    return held;
}

// For callers not holding the global lock. After it is dropped, the reference alone keeps the
// session alive, so each non-null result needs one MPSessRelease.
MPSessHndl hold(MPSessHndl handle, int32_t floor)
{
    MPMutexLock(global());
    MPSessHndl s = find_locked(handle, floor);
    MPMutexUnlock(global());
    if (s == nullptr)
        MPErrorSet(MP_ERR_INVAL);
    return s;
}

void stamp_text(const MPTime& t, char* out, size_t size)
{
    MPLocalDate d{};
    MPTimeToLocalDate(&t, &d);
    // Only the milliseconds are padded: 9 h, 5 min, 7 s and 42 ms gives "9:5:7.042".
    snprintf(out, size, "%u:%u:%u.%03u", d.hour, d.minute, d.second, d.millisecond);
}

// Keeps the low 32 bits of a pointer for log lines: 0x7f0012345678 prints as 0x12345678. On a
// 64-bit platform two sessions may therefore print alike, so the value must not serve as a key.
unsigned hx(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

void closing_log(MPSessHndl s)
{
    if (s->kind == MP_SESS_KIND_PASSIVE) {
        MPLOG(6, "CLOSED sess 0x%x: clone cnt %u", hx(s), s->stats[MP_SSTAT_CLONES]);
        return;
    }
    char drx[24], dtx[24], rx[24], tx[24];
    stamp_text(s->lastDataRx, drx, sizeof drx);
    stamp_text(s->lastDataTx, dtx, sizeof dtx);
    stamp_text(s->lastRx, rx, sizeof rx);
    stamp_text(s->lastTx, tx, sizeof tx);
    MPLOG(6, "CLOSED sess 0x%x: d-rx %s d-tx %s rx %s tx %s ", hx(s), drx, dtx, rx, tx);
    const uint32_t* st = s->stats;
    MPLOG(6,
          "CLOSED sess 0x%x: sreq req: %u res: %u rreq: %u ireq: %u rres: %u creq req: %u res: %u nres: %u rreq: %u "
          "ires: %u",
          hx(s), st[MP_SSTAT_SREQ_RX], st[MP_SSTAT_SREQ_COMPLETED], st[MP_SSTAT_ZERO0], st[MP_SSTAT_SREQ_DROPPED],
          st[MP_SSTAT_RESP_RESENT], st[MP_SSTAT_CREQ_TX], st[MP_SSTAT_RESP_DELIVERED], st[MP_SSTAT_ZERO1],
          st[MP_SSTAT_CREQ_RESENT], st[MP_SSTAT_RESP_DROPPED]);
}

// Runs from MPSessRelease with neither lock held, when the session has already left the live set.
// Hooks and callbacks still get readable memory, but MPSessValidate or MPSessHold on this handle
// fails for them, so they cannot revive it.
void destroy(MPSessHndl s)
{
    MPTRACE("rq__sdes", intptr_t(s), uint32_t(s->kind), s->flags, 0, 0);
    // The acquire load pairs with the release store in MPSessDestroyHooksSet, so the table's
    // contents are visible along with its pointer. The table is not copied and has to outlive the
    // sessions that may use it.
    const MPSessDestroyHooks* hooks = g_hooks.load(std::memory_order_acquire);
    closing_log(s);
    // The per-request closing lines (hex dumps of the kept requests) belong to the request
    // module, which owns those records.
    if (hooks != nullptr && hooks->closingLog != nullptr)
        hooks->closingLog(s);
    if (s->kind == MP_SESS_KIND_ACTIVE) {
        if (hooks != nullptr && hooks->activeCleanup != nullptr)
            hooks->activeCleanup(s);
        // Checked after activeCleanup has had its chance to empty the list; leftovers are logged
        // and do not stop the teardown.
        if (s->zombies.count != 0)
            MPLOG(4, "MPSessActiveCleanup[%x]: SReq zombie list isn't empty %d\n", hx(s), int(s->zombies.count));
    }
    // A session still on a mux list is taken off before its memory goes, so the mux never
    // holds a dangling session.
    if (s->mux != nullptr)
        MPMuxSessRemove(s);
    // Last use of the session before it is freed; the callback gets the same argument that
    // MPSessSReqHndlrSet stored for the request handler.
    if (s->destroyCBF != nullptr)
        s->destroyCBF(s, s->handlerArg);
    MPSessHndlFree(s);
}

} // namespace

void MPSessDestroyHooksSet(const MPSessDestroyHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

int MPSessModuleInit()
{
    // The global lock itself is a static object of the session module; only the use count is
    // kept here.
    MPMutexLock(global());
    g_users++;
    MPMutexUnlock(global());
    return 0;
}

int MPSessModuleCleanup()
{
    MPMutexLock(global());
    // An extra cleanup call leaves the count at 0 instead of taking it negative.
    if (g_users > 0)
        g_users--;
    MPMutexUnlock(global());
    return 0;
}

// The result is in neither the live set nor the active ring. Until MPSessHashAdd is called,
// lookups such as MPSessValidate refuse it.
MPSessHndl MPSessHndlAlloc(uint32_t kind)
{
    MPSessHndl s = new (std::nothrow) MPSessHndlRec();
    if (s == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        return nullptr;
    }
    s->kind = kind;
    MPMutexInit(&s->lock);
    MPEventCreate(&s->event, nullptr);
    MPEventCreate(&s->connectEvent, nullptr);
    s->localMP = s->remoteMP = MPADDR_NONE;
    return s;
}

// Releases the memory only: it takes no lock and unlinks nothing, so the session must already be
// out of the live set, the active ring and its mux.
void MPSessHndlFree(MPSessHndl sess)
{
    if (sess == nullptr) {
        MPLOG(2, "MPSessHndlFree: Attempt to free null MP Session Handle.");
        return;
    }
    MPEventDestroy(&sess->connectEvent);
    MPEventDestroy(&sess->event);
    MPMutexDestroy(&sess->lock);
    delete sess;
}

void MPSessLock(MPSessHndl sess) { MPMutexLock(&sess->lock); }
void MPSessUnlock(MPSessHndl sess) { MPMutexUnlock(&sess->lock); }

// Takes no lock itself: the caller holds the global lock, which guards the set. The same goes for
// MPSessHashRemove and the two active-list functions.
void MPSessHashAdd(MPSessHndl sess)
{
    MP_PRECONDITION(sess != nullptr && g_live.count(sess) == 0);
    g_live.insert(sess);
    MP_POSTCONDITION(g_live.count(sess) == 1);
}

void MPSessHashRemove(MPSessHndl sess)
{
    MP_PRECONDITION(sess != nullptr && g_live.count(sess) == 1);
    g_live.erase(sess);
    MP_POSTCONDITION(g_live.count(sess) == 0);
}

void MPSessActiveListAdd(MPSessHndl sess)
{
    MP_PRECONDITION((g_active_first != nullptr) == (g_active_count != 0));
    MP_PRECONDITION(sess->actNext == nullptr && sess->actPrev == nullptr);
    if (g_active_first == nullptr) {
        // A sole member points at itself, so a null actNext can mean "not in the ring", the test
        // MPSessActiveListRemove relies on.
        sess->actNext = sess->actPrev = sess;
        g_active_first = sess;
    } else {
        // Appends at the tail. With A and B in the ring and C joining, last is B; C then points on
        // to A and back to B, while B's next and A's prev become C.
        MPSessHndl last = g_active_first->actPrev;
        sess->actNext = g_active_first;
        sess->actPrev = last;
        last->actNext = sess;
        g_active_first->actPrev = sess;
    }
    g_active_count++;
    MP_POSTCONDITION((g_active_first != nullptr) == (g_active_count != 0));
}

void MPSessActiveListRemove(MPSessHndl sess)
{
    MP_PRECONDITION((g_active_first != nullptr) == (g_active_count != 0));
    if (sess->actNext == nullptr)
        return;  // never joined (a session that failed before it was listed)
    if (sess->actNext == sess)
        g_active_first = nullptr;
    else {
        sess->actPrev->actNext = sess->actNext;
        sess->actNext->actPrev = sess->actPrev;
        if (g_active_first == sess)
            g_active_first = sess->actNext;
    }
    // Back to null, so a second removal returns early and a later add meets its precondition.
    sess->actNext = sess->actPrev = nullptr;
    g_active_count--;
    MP_POSTCONDITION((g_active_first != nullptr) == (g_active_count != 0));
}

uint32_t MPSessActiveCount()
{
    MPMutexLock(global());
    uint32_t n = g_active_count;
    MPMutexUnlock(global());
    return n;
}

MPSessHndl MPSessHold(MPSessHndl handle) { return hold(handle, MP_SESS_CLOSED); }

// MPSessHold for callers that already hold the global lock; it does not take that lock itself. The
// reference is still owed to MPSessRelease.
MPSessHndl MPSessFind(MPSessHndl handle)
{
    MPSessHndl s = find_locked(handle, MP_SESS_CLOSED);
    if (s == nullptr)
        MPErrorSet(MP_ERR_INVAL);
    return s;
}

// Uses the lower floor, so a closed session that MPSessHold refuses can still be found while it is
// referenced. MPSessUserRefDec needs this to drop the last user reference after closing.
MPSessHndl MPSessValidate(MPSessHndl handle) { return hold(handle, MP_SESS_GONE); }

// Tests membership only and takes no reference, so the answer may be out of date on return and
// does not entitle the caller to use the session.
int MPSessIsLive(MPSessHndl handle)
{
    MPMutexLock(global());
    int r = handle != nullptr && g_live.count(handle) != 0;
    MPMutexUnlock(global());
    return r;
}

// Call without the session lock held: the last release frees the session together with that lock.
// The caller must not touch the session afterwards unless it owns another reference.
void MPSessRelease(MPSessHndl sess)
{
    MPMutexLock(global());
    MPSessLock(sess);
    MP_INVARIANT(sess->refs > 0);
    if (--sess->refs > 0) {
        MP_INVARIANT(is_valid(sess));
        MPSessUnlock(sess);
        MPMutexUnlock(global());
        return;
    }
    // Marking the state and leaving both lists happen under the global lock, so no lookup can find
    // the session between the count reaching zero and destroy().
    sess->state.store(MP_SESS_GONE, std::memory_order_relaxed);
    if (sess->kind == MP_SESS_KIND_ACTIVE)
        MPSessActiveListRemove(sess);
    if (g_live.count(sess) != 0)
        MPSessHashRemove(sess);
    MPSessUnlock(sess);
    MPMutexUnlock(global());
    destroy(sess);
}

int MPSessUserRefInc(MPSessHndl handle)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return 1;
    // The reference taken to find the session is kept as the pair of the new user reference.
    MPSessLock(s);
    // No release follows: each user reference owns one internal reference, which MPSessUserRefDec
    // gives back.
    s->userRefs++;
    MPSessUnlock(s);
    return 0;
}

int MPSessUserRefDec(MPSessHndl handle)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr) {
        MPLOG(3, "MPSessUserRefDec[0x%x]: attempt to decrement invalid session...I knew I couldn't trust you.",
              hx(handle));
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPSessLock(s);
    const int32_t count = s->userRefs;
    const bool open = is_open(s);
    // The last user reference may go only once the session is closed. A count of 2 on an open
    // session drops to 1, a count of 1 is refused while open but drops to 0 when closed, and a
    // count of 0 is refused in either state.
    if (count <= 0 || (count == 1 && open)) {
        MPSessUnlock(s);
        if (count <= 0)
            MPLOG(3, "MPSessUserRefDec[0x%x]: attempt to decrement user reference to < 0 on open session...You have "
                     "failed me for the last time.", hx(s));
        else
            MPLOG(3, "MPSessUserRefDec[0x%x]: attempt to decrement user reference to 0 on open session...You naughty "
                     "programmer.", hx(s));
        MPSessRelease(s);
        // Set after the release, so nothing run by a teardown there can overwrite the error.
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    s->userRefs--;
    MPSessUnlock(s);
    MPSessRelease(s);  // the reference of the validation
    // This one may destroy the session, so s is not used after it.
    MPSessRelease(s);  // the internal reference paired with the user reference
    return 0;
}

int MPSessUserRefGet(MPSessHndl handle, int32_t* out)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr || out == nullptr) {
        if (s != nullptr)
            MPSessRelease(s);
        return 1;
    }
    MPSessLock(s);
    *out = s->userRefs;
    MPSessUnlock(s);
    MPSessRelease(s);
    return 1;  // the result is 1 in every case
}

// The four stamp functions expect the session lock to be held; their Locked forms take it
// themselves.
void MPSessTxStamp(MPSessHndl sess)
{
    MP_PRECONDITION(sess->kind == MP_SESS_KIND_ACTIVE);
    MPTimeGet(&sess->lastTx);
}

void MPSessRxStamp(MPSessHndl sess)
{
    MP_PRECONDITION(sess->kind == MP_SESS_KIND_ACTIVE);
    MPTimeGet(&sess->lastRx);
}

void MPSessDataTxStamp(MPSessHndl sess)
{
    MP_PRECONDITION(sess->kind == MP_SESS_KIND_ACTIVE);
    MPTimeGet(&sess->lastDataTx);
    // Data counts as a transmission too, and the heartbeat timer is due one period after lastTx.
    // With a period of 5 s, data sent at second 10 moves the next heartbeat to second 15.
    sess->lastTx = sess->lastDataTx;
}

void MPSessDataRxStamp(MPSessHndl sess)
{
    MP_PRECONDITION(sess->kind == MP_SESS_KIND_ACTIVE);
    MPTimeGet(&sess->lastDataRx);
    sess->lastRx = sess->lastDataRx;
}

void MPSessTxStampLocked(MPSessHndl sess) { MPSessLock(sess); MPSessTxStamp(sess); MPSessUnlock(sess); }
void MPSessRxStampLocked(MPSessHndl sess) { MPSessLock(sess); MPSessRxStamp(sess); MPSessUnlock(sess); }
void MPSessDataTxStampLocked(MPSessHndl sess) { MPSessLock(sess); MPSessDataTxStamp(sess); MPSessUnlock(sess); }
void MPSessDataRxStampLocked(MPSessHndl sess) { MPSessLock(sess); MPSessDataRxStamp(sess); MPSessUnlock(sess); }

int MPSessGetTlAddr(MPSessHndl handle, TLADDR* out, int local)
{
    // A null out skips validation, so no reference is taken that the error path would have to
    // release.
    MPSessHndl s = out != nullptr ? MPSessValidate(handle) : nullptr;
    if (s == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessGetTlAddr: Invalid parameters.");
        return 1;
    }
    MPSessLock(s);
    MPMuxHndlRec* mux = s->mux;
    MPSessUnlock(s);
    // The mux validates its own handle.
    int r = mux != nullptr ? MPMuxGetTlAddr(mux, out, local) : 1;
    MPSessRelease(s);
    return r;
}

namespace {
// Reads one field of a valid session under its lock; `fallback` for an invalid handle.
template <class T, class F>
T read_field(MPSessHndl handle, T fallback, F field)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return fallback;
    MPSessLock(s);
    // Copied out before the unlock and release, since the release may free the session.
    T v = field(s);
    MPSessUnlock(s);
    MPSessRelease(s);
    return v;
}
} // namespace

// These readers give a fallback for an invalid handle and set no result apart from it. The value
// is a snapshot that may change as soon as the lock is dropped.
MPADDR MPSessLocalMPAddr(MPSessHndl h) { return read_field<MPADDR>(h, MPADDR_NONE, [](MPSessHndl s) { return s->localMP; }); }
MPADDR MPSessRemoteMPAddr(MPSessHndl h) { return read_field<MPADDR>(h, MPADDR_NONE, [](MPSessHndl s) { return s->remoteMP; }); }
uint32_t MPSessKindGet(MPSessHndl h) { return read_field<uint32_t>(h, 0xffffffffu, [](MPSessHndl s) { return s->kind; }); }
int MPSessIsActive(MPSessHndl h) { return MPSessKindGet(h) == MP_SESS_KIND_ACTIVE; }
int MPSessIsPassive(MPSessHndl h) { return MPSessKindGet(h) == MP_SESS_KIND_PASSIVE; }
int MPSessIsCloned(MPSessHndl h) { return read_field<int>(h, 0, [](MPSessHndl s) { return int(s->state == MP_SESS_CLONED); }); }
void* MPSessUserDataGet(MPSessHndl h) { return read_field<void*>(h, nullptr, [](MPSessHndl s) { return s->handlerArg; }); }

int MPSessDestroyCBFSet(MPSessHndl handle, MPSessDestroyCBF cbf)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr) {
        MPLOG(4, "MPSessDestroyCBFSet: attempted to set destroy CBF on null session");
        return 1;
    }
    MPSessLock(s);
    s->destroyCBF = cbf;
    MPSessUnlock(s);
    MPSessRelease(s);
    return 0;
}

// Replaces the request handler and its argument, first waiting out a handler that is running on
// another thread. Once it returns 0, no call entered before the change is still using the old
// argument, except the caller's own when it runs inside the handler.
int MPSessSReqHndlrSet(MPSessHndl handle, MPSReqHndlr handler, void* arg)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return 1;
    const uint32_t self = MPThreadSelf();
    MPSessLock(s);
    // A handler that changes its own registration passes straight through; waiting here would make
    // it wait for itself.
    if ((s->flags & MP_SESSF_HNDLR_RUNNING) && s->handlerThread != self) {
        // One waiter at a time: a second thread gets 1 and changes nothing, as the single wait
        // flag cannot stand for two.
        if (s->flags & MP_SESSF_HNDLR_WAIT) {
            uint32_t flags = s->flags;
            MPSessUnlock(s);
            MPLOG(4,
                  "MPSessSReqHndlrSet[0x%x]: Potential bug in application. Contention with threads settingsreq "
                  "hndlr/arg. flags: 0x%x",
                  hx(s), flags);
            MPSessRelease(s);
            return 1;
        }
        s->flags |= MP_SESSF_HNDLR_WAIT;
        // The flag is tested again after each wake-up, so waking while a handler runs just leads
        // to another wait.
        while (s->flags & MP_SESSF_HNDLR_RUNNING)
            MPEventWait(&s->event, &s->lock, nullptr);
        s->flags &= ~MP_SESSF_HNDLR_WAIT;
    }
    // A null handler with a non-null argument swaps the argument and keeps the handler; null for
    // both clears both.
    if (handler != nullptr || arg == nullptr)
        s->handler = handler;
    s->handlerArg = arg;
    MPSessUnlock(s);
    MPSessRelease(s);
    return 0;
}

// Brackets a handler call together with MPSessHndlrLeave. Neither takes the session lock, under
// which MPSessSReqHndlrSet reads these fields, so the caller must hold it. The pair does not nest:
// one leave clears the mark.
void MPSessHndlrEnter(MPSessHndl sess)
{
    sess->flags |= MP_SESSF_HNDLR_RUNNING;
    sess->handlerThread = MPThreadSelf();
}

void MPSessHndlrLeave(MPSessHndl sess)
{
    // Cleared before the signal, so the woken waiter finds its condition met.
    sess->flags &= ~MP_SESSF_HNDLR_RUNNING;
    sess->handlerThread = 0;
    if (sess->flags & MP_SESSF_HNDLR_WAIT)
        MPEventSignal(&sess->event);
}

void MPSessOpenLog(MPSessHndl s)
{
    char la[MP_TLADDR_STR], ra[MP_TLADDR_STR];
    MPTlAddrToStr(&s->localAddr, la);
    MPTlAddrToStr(&s->remoteAddr, ra);
    if (s->kind == MP_SESS_KIND_ACTIVE)
        MPLOG(6, "OPENED sess 0x%x: <%s.0x%x:%u><%s.0x%x:%u>", hx(s), la, unsigned(s->localMP), s->localId, ra,
              unsigned(s->remoteMP), s->peerId);
    else
        MPLOG(6, "OPENED sess 0x%x: <%s.0x%x><%s.0x%x>", hx(s), la, unsigned(s->localMP), ra, unsigned(s->remoteMP));
}
