/*
 * Sets and reads the options of a session and negotiates heartbeat values with the peer.
 * MPSessOptionsSet splits its pairs into session options, which become words in the session's
 * params or go to the key hooks, and the rest, which go to the mux. On a connected session a
 * heartbeat change instead runs through MPSessHBOptSet and MPSessOptSetReq, which link a pending
 * node, send the message repeatedly and wait. The receiving end stores the values as its peer
 * words and echoes the message with a status; MPSessOptAckHndlr matches that echo to the node by
 * number and wakes the waiter. Params, flags and the pending list are shared between threads under
 * the session lock.
 */
#include "net/kit/mprq_opt.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_req.h"
#include "system/bytes.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Only the pointer is kept, so an installed table has to outlive its use. The release store in
// MPSessOptHooksSet pairs with the acquire load in hooks(): a thread that sees the pointer also
// sees the members filled in before it was installed.
std::atomic<const MPSessOptHooks*> g_hooks{nullptr};

struct Counters {
    std::atomic<uint32_t> malformed{0}, unknownAck{0}, lengthMismatch{0}, refused{0}, busy{0}, acked{0},
        timerFailures{0};
} g_count;

// Relaxed order is enough because the counters are independent tallies and no other data is
// published through them.
void bump(std::atomic<uint32_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

const MPSessOptHooks* hooks() { return g_hooks.load(std::memory_order_acquire); }

// Shortens a pointer to an unsigned for log lines. On a 64-bit platform the upper half is dropped,
// so the result identifies a session in the log but can't be turned back into a pointer.
unsigned hx(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }


// Sends one finished message and returns the byte count or a failure value. A tx hook replaces the
// whole path, including the stamp at the end; without one, a session that has no mux yields -1.
// Callers compare the result with the full length, so a partial send counts as a failure.
int32_t session_tx(MPSessHndl s, const void* msg, uint32_t len)
{
    const MPSessOptHooks* h = hooks();
    if (h != nullptr && h->tx != nullptr)
        return h->tx(s, msg, len);
    MPSessLock(s);
    MPMuxHndlRec* mux = s->mux;
    MPSessUnlock(s);
    int32_t n = mux != nullptr ? MPMuxTx(mux, msg, len) : -1;
    // The stamp is made only when the whole message went out; a short or failed send must not pass
    // for a transmission.
    if (n == int32_t(len))
        MPSessTxStampLocked(s);
    return n;
}

// Stops and starts the session timers so that they pick up changed heartbeat words. Start is tried
// even when stop failed, so that a failed stop doesn't by itself leave the session without timers;
// either failure gives 1. Hooks that aren't installed are skipped and count as success.
int timers_restart(MPSessHndl s)
{
    const MPSessOptHooks* h = hooks();
    if (h == nullptr)
        return 0;
    int rc = 0;
    if (h->timersStop != nullptr && h->timersStop(s) != 0)
        rc = 1;
    if (h->timersStart != nullptr && h->timersStart(s) != 0)
        rc = 1;
    return rc;
}

bool is_unreliable(const MPSessHndlRec* s) { return s->protoType == 2; }

// (timeout, transmissions, per-transmission time): per = timeout / count for a count above 1.
void triple_update(uint32_t* w, uint32_t first)
{
    // The three words lie next to each other, with the timeout at index first. A timeout of 3000
    // with 4 transmissions gives 750 for each; with a count of 0 or 1 the full 3000 is kept, which
    // also avoids a division by zero.
    const uint32_t tmo = w[first], n = w[first + 1];
    w[first + 2] = n > 1 ? tmo / n : tmo;
}

// Word of a plain numeric session option, -1 for the keys.
int word_of(uint32_t id)
{
    switch (id) {
    case MPSESSOPT_TXHB: return MPOPT_W_TXHB;
    case MPSESSOPT_RXHB: return MPOPT_W_RXHB;
    case MPSESSOPT_WINDOW: return MPOPT_W_WINDOW;
    case MPSESSOPT_ZOMBIES: return MPOPT_W_ZOMBIES;
    case MPSESSOPT_CONN_TMO: return MPOPT_W_CONN_TMO;
    case MPSESSOPT_CONN_TX: return MPOPT_W_CONN_TX;
    case MPSESSOPT_CREQ_TMO: return MPOPT_W_CREQ_TMO;
    case MPSESSOPT_CREQ_TX: return MPOPT_W_CREQ_TX;
    default: return -1;
    }
}

// Both bounds are inclusive. This range alone decides whether an id is handled here or passed on
// to the mux options.
bool is_session_option(uint32_t id) { return id >= MPSESSOPT_FIRST && id <= MPSESSOPT_LAST; }

// Stores one numeric option; 0 stored or ignored, 1 refused (error 1).
int store_word(MPSessHndl s, uint32_t id, intptr_t value)
{
    // Values are 32-bit words: anything outside is refused instead of truncated.
    if (value < 0 || uint64_t(value) > UINT32_MAX) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "MPSessOptionsSetInternal[0x%x]: Value %lld of option 0x%x out of range.", hx(s),
              static_cast<long long>(value), id);
        return 1;
    }
    const uint32_t v = uint32_t(value);
    // The id must be one that word_of knows: w is used as an index below without another check,
    // and -1 would land in front of the array. MPSessOptionsSetInternal makes sure of this before
    // calling.
    const int w = word_of(id);
    MPSessLock(s);
    int rc = 0;
    uint32_t* p = s->params;
    switch (id) {
    case MPSESSOPT_CONN_TX:
    case MPSESSOPT_CREQ_TX:
        // On a reliable session the count is left as it was and the call still succeeds. Only a
        // value other than 1 is worth a log line, since 1 asks for nothing different.
        if (!is_unreliable(s)) {
            if (v != 1) {
                if (id == MPSESSOPT_CONN_TX)
                    MPLOG(MPL_INFO,
                          "MPSessOptionsSetInternal[0x%x]: connection retry count cannot be specified for reliable "
                          "sessions.",
                          hx(s));
                else
                    MPLOG(MPL_WARN,
                          "MPSessOptionsSetInternal[0x%x]: request retry count cannot be specified for reliable "
                          "sessions.",
                          hx(s));
            }
            break;
        }
        // A count of 0 has no per-transmission time (and would divide by zero): refused.
        if (v == 0) {
            MPErrorSet(MP_ERR_INVAL);
            rc = 1;
            break;
        }
        p[w] = v;
        // The count is the second word of its triple, so the triple starts one word earlier.
        // Because the timeout cases recompute too, the order of the two options doesn't matter:
        // 6000 then 3, or 3 then 6000, both end with 2000 per transmission.
        triple_update(p, uint32_t(w) - 1);
        break;
    case MPSESSOPT_CONN_TMO:
    case MPSESSOPT_CREQ_TMO:
        p[w] = v;
        triple_update(p, uint32_t(w));
        break;
    case MPSESSOPT_TXHB:
    case MPSESSOPT_RXHB: {
        // The two heartbeat words are checked as a pair: the new value is combined with the stored
        // other one, read under the same lock that covers the store. A refused value leaves both
        // words untouched.
        const uint32_t period = id == MPSESSOPT_TXHB ? v : p[MPOPT_W_TXHB];
        const uint32_t allowance = id == MPSESSOPT_RXHB ? v : p[MPOPT_W_RXHB];
        // Bounded like a peer's values, so the receive timeout stays within 32 bits.
        if (!MPOptHBValuesValid(period, allowance)) {
            MPErrorSet(MP_ERR_INVAL);
            rc = 1;
            break;
        }
        p[w] = v;
        break;
    }
    default:
        p[w] = v;
        break;
    }
    MPSessUnlock(s);
    return rc;
}

} // namespace

bool MPOptHBValuesValid(uint32_t period, uint32_t allowance)
{
    // A period of 0 is accepted although it lies outside the range; any other period must be
    // within both limits. The allowance has an upper limit only, so 0 passes there as well.
    if (period != 0 && (period < MPOPT_HB_PERIOD_MIN || period > MPOPT_HB_PERIOD_MAX))
        return false;
    return allowance <= MPOPT_HB_ALLOWANCE_MAX;
}

void MPSessOptHooksSet(const MPSessOptHooks* h) { g_hooks.store(h, std::memory_order_release); }
const MPSessOptHooks* MPSessOptHooksGet() { return hooks(); }

// Each counter is loaded by itself, so with traffic running the values can come from slightly
// different moments and need not add up.
void MPOptCountersGet(MPOptCounters* out)
{
    out->malformed = g_count.malformed.load();
    out->unknownAck = g_count.unknownAck.load();
    out->lengthMismatch = g_count.lengthMismatch.load();
    out->refused = g_count.refused.load();
    out->busy = g_count.busy.load();
    out->acked = g_count.acked.load();
    out->timerFailures = g_count.timerFailures.load();
}

void MPOptCountersReset()
{
    g_count.malformed = 0;
    g_count.unknownAck = 0;
    g_count.lengthMismatch = 0;
    g_count.refused = 0;
    g_count.busy = 0;
    g_count.acked = 0;
    g_count.timerFailures = 0;
}

// ---------------------------------------------------------------------------------------------
// Options

int MPSessOptionsSetInternal(MPSessHndl sess, int open, const MPOpt* pairs, uint32_t count)
{
    // A null array is acceptable only together with a count of 0, which then does nothing and
    // returns 0.
    if (sess == nullptr || (pairs == nullptr && count != 0)) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // Only a connected session has a peer to negotiate with; on any other (a listening session,
    // one not yet connected) the heartbeat values are stored like values given at open.
    const bool live = open != 0 && sess->state.load() == MP_SESS_OPEN;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = pairs[i].id;
        const intptr_t value = pairs[i].value;
        switch (id) {
        case MPSESSOPT_TXHB:
        case MPSESSOPT_RXHB:
            if (live) {
                // This check must come before the cast below: 0x100000005 would otherwise be cut
                // to 5, pass the heartbeat bounds and be sent to the peer.
                if (value < 0 || uint64_t(value) > UINT32_MAX) {
                    MPErrorSet(MP_ERR_INVAL);
                    result = 1;
                    break;
                }
                MPSessLock(sess);
                // The exchange carries both heartbeat values, so the one not being set is filled
                // in from the current params. Setting both options in one call therefore runs two
                // exchanges, the second carrying the result of the first. The lock is dropped
                // before MPSessHBOptSet, which takes it itself and then blocks for the answer.
                uint32_t period = sess->params[MPOPT_W_TXHB], allowance = sess->params[MPOPT_W_RXHB];
                MPSessUnlock(sess);
                (id == MPSESSOPT_TXHB ? period : allowance) = uint32_t(value);
                result = MPSessHBOptSet(sess, period, allowance);
            } else if (store_word(sess, id, value) != 0) {
                result = 1;
            }
            break;
        case MPSESSOPT_CNTL_KEY:
        case MPSESSOPT_DATA_KEY: {
            const MPSessOptHooks* h = hooks();
            if (h == nullptr || h->keySet == nullptr) {
                // The key exchange lives in the session layer; without it keys are not offered.
                MPErrorSet(MP_ERR_NOTSUP);
                result = 1;
            } else {
                result = h->keySet(sess, id, value, open);
            }
            break;
        }
        default:
            if (word_of(id) < 0) {
                MPErrorSet(MP_ERR_INVAL);
                MPLOG(4, "MPSessOptionsSetInternal[0x%x]: Unknown session option 0x%x.", hx(sess), id);
            } else if (store_word(sess, id, value) != 0) {
                // Refused values (out of range, a count of 0) fail the call; the rest still apply.
                result = 1;
            }
            break;
        }
    }
    return result;
}

// Applies a mixed list of options. The pairs keep their relative order within each group, but the
// session options go first wherever they stand in the list. Channel options are tried only if the
// session part returned 0, and session options already applied are not undone when the channel
// part fails. On a connected session a heartbeat option makes this call wait for the peer.
int MPSessOptionsSet(MPSessHndl handle, const MPOpt* pairs, uint32_t count)
{
    if (handle == nullptr || pairs == nullptr || count == 0) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // From here on the hold must be given back, so later failures set rc and run on to the release
    // instead of returning.
    MPSessHndl sess = MPSessHold(handle);
    if (sess == nullptr)
        return 1;
    std::vector<MPOpt> sessOpts, chanOpts;
    for (uint32_t i = 0; i < count; ++i)
        (is_session_option(pairs[i].id) ? sessOpts : chanOpts).push_back(pairs[i]);
    int rc = 0;
    if (!sessOpts.empty())
        rc = MPSessOptionsSetInternal(sess, 1, sessOpts.data(), uint32_t(sessOpts.size()));
    if (rc == 0 && !chanOpts.empty()) {
        MPSessLock(sess);
        if (sess->state.load() > MP_SESS_CLOSED && sess->mux != nullptr)
            rc = MPMuxIOOptionsSet(sess->mux, chanOpts.data(), uint32_t(chanOpts.size()));
        else {
            MPErrorSet(MP_ERR_INVAL);
            rc = 1;
        }
        MPSessUnlock(sess);
    }
    MPSessRelease(sess);
    return rc;
}

// Takes id and value pairs ended by an id of -1. Values are read as intptr_t, so callers must pass
// that type: a plain int is narrower on 64-bit platforms and va_arg would misread it. A list
// holding just the terminator gives n = 0, which MPSessOptionsSet refuses.
int MPSessOptionsSetEx(MPSessHndl handle, int id, ...)
{
    MPOpt pairs[MPOPT_EX_MAX_PAIRS];
    uint32_t n = 0;
    va_list ap;
    va_start(ap, id);
    // Reads no further than the limit: a list without its terminator is refused there.
    while (id != -1) {
        if (n == MPOPT_EX_MAX_PAIRS) {
            // Pushes n one past the limit to mark the overflow. A list of exactly
            // MPOPT_EX_MAX_PAIRS pairs followed by -1 leaves the loop through its condition with n
            // at the limit and is accepted.
            n++;
            break;
        }
        pairs[n].id = uint32_t(id);
        pairs[n].value = va_arg(ap, intptr_t);
        n++;
        id = va_arg(ap, int);
    }
    va_end(ap);
    if (n > MPOPT_EX_MAX_PAIRS) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3,
              "MPSessOptionsSetEx[0x%x]: Called specified an absurd number of optional parameters.Possibly missing "
              "terminator.",
              hx(handle));
        return 1;
    }
    return MPSessOptionsSet(handle, pairs, n);
}

int MPSessOptionSetOne(MPSessHndl handle, uint32_t id, intptr_t value)
{
    MPOpt one{id, value};
    return MPSessOptionsSet(handle, &one, 1);
}

int MPSessOptionsGet(MPSessHndl handle, uint32_t id, intptr_t* value)
{
    if (value == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPSessHndl sess = MPSessValidate(handle);
    if (sess == nullptr)
        return 1;
    int rc = 0;
    if (is_session_option(id)) {
        const int w = word_of(id);
        if (w >= 0) {
            MPSessLock(sess);
            *value = intptr_t(sess->params[w]);
            MPSessUnlock(sess);
        } else {
            // Every id in the session range without a word of its own arrives here, so it is up to
            // the keyGet hook to tell the keys from other ids.
            const MPSessOptHooks* h = hooks();
            if (h == nullptr || h->keyGet == nullptr) {
                MPErrorSet(MP_ERR_NOTSUP);
                rc = 1;
            } else {
                rc = h->keyGet(sess, id, value);
            }
        }
    } else {
        MPSessLock(sess);
        // State and mux are checked and the mux is called under one hold of the session lock, so
        // neither can be changed in between by code that takes this lock.
        if (sess->state.load() > MP_SESS_CLOSED && sess->mux != nullptr)
            rc = MPMuxIOOptionsGet(sess->mux, id, value);
        else {
            MPErrorSet(MP_ERR_INVAL);
            rc = 1;
        }
        MPSessUnlock(sess);
    }
    MPSessRelease(sess);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Pending list

namespace {
// Walks the ring once and checks that every node belongs to this session, that its neighbours
// point back at it, and that the number of nodes equals the stored count. Stopping as soon as n
// passes the count keeps a damaged ring that never returns to its head from looping forever.
// Requires the session lock, as do the add, remove and find functions built on the same list.
bool list_consistent(MPSessHndl s)
{
    auto* head = static_cast<MPOPT_HNDL*>(s->options.first);
    if (head == nullptr)
        return s->options.count == 0;
    uint32_t n = 0;
    const MPOPT_HNDL* p = head;
    do {
        if (p->owner != s || p->next->prev != p || p->prev->next != p)
            return false;
        p = p->next;
        if (++n > s->options.count)
            return false;
    } while (p != head);
    return n == s->options.count;
}
} // namespace

// Appends a node to the circular list; the caller holds the session lock. The null owner demanded
// here keeps a node from being linked twice.
void MPSessOptHndlAdd(MPSessHndl sess, MPOPT_HNDL* node)
{
    MP_PRECONDITION(sess != nullptr && node != nullptr && node->owner == nullptr);
    MP_PRECONDITION(list_consistent(sess));
    auto* head = static_cast<MPOPT_HNDL*>(sess->options.first);
    if (head == nullptr) {
        node->next = node->prev = node;
        sess->options.first = node;
    } else {
        // head->prev is the tail. With A and B in the ring, adding C sets C.next to A, C.prev to
        // B, B.next to C and A.prev to C. The old tail has to be updated before head->prev is
        // overwritten, as it is reached through that pointer.
        node->next = head;
        node->prev = head->prev;
        head->prev->next = node;
        head->prev = node;
    }
    node->owner = sess;
    sess->options.count++;
    MP_POSTCONDITION(list_consistent(sess));
}

void MPSessOptHndlRemove(MPSessHndl sess, MPOPT_HNDL* node)
{
    MP_PRECONDITION(sess != nullptr && node != nullptr && node->owner == sess && sess->options.count > 0);
    MP_PRECONDITION(list_consistent(sess));
    // A node that is its own neighbour is the last one, so the list becomes empty. Otherwise the
    // head moves on when the head itself is removed, since first must never point at an unlinked
    // node.
    if (node->next == node)
        sess->options.first = nullptr;
    else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (sess->options.first == node)
            sess->options.first = node->next;
    }
    node->next = node->prev = nullptr;
    // Clearing the owner marks the node as unlinked, which MPSessOptHndlAdd requires before it can
    // be added again.
    node->owner = nullptr;
    sess->options.count--;
    MP_POSTCONDITION(list_consistent(sess));
}

void MPSessOptHndlAddLocked(MPSessHndl sess, MPOPT_HNDL* node)
{
    MPSessLock(sess);
    MPSessOptHndlAdd(sess, node);
    MPSessUnlock(sess);
}

void MPSessOptHndlRemoveLocked(MPSessHndl sess, MPOPT_HNDL* node)
{
    MPSessLock(sess);
    MPSessOptHndlRemove(sess, node);
    MPSessUnlock(sess);
}

uint32_t MPSessOptHndlCount(MPSessHndl sess) { return sess->options.count; }
MPOPT_HNDL* MPSessOptHndlHead(MPSessHndl sess) { return static_cast<MPOPT_HNDL*>(sess->options.first); }

// Searches the ring from its oldest node and returns null if no number matches. The caller should
// keep the session lock while it uses the result, because the waiting request unlinks and deletes
// its node under its own control.
MPOPT_HNDL* MPSessOptHndlFind(MPSessHndl sess, uint32_t num)
{
    auto* head = static_cast<MPOPT_HNDL*>(sess->options.first);
    if (head == nullptr)
        return nullptr;
    MPOPT_HNDL* p = head;
    do {
        if (p->num == num)
            return p;
        p = p->next;
    } while (p != head);
    return nullptr;
}

MPOPT_HNDL* MPSessOptHndlFindLocked(MPSessHndl sess, uint32_t num)
{
    MPSessLock(sess);
    MPOPT_HNDL* p = MPSessOptHndlFind(sess, num);
    MPSessUnlock(sess);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Messages

int MPSessOptMsgAlloc(uint32_t sid, uint32_t num, uint32_t type, uint32_t status, const void* data, uint32_t len,
                      int ack, uint8_t** out, uint32_t* outLen)
{
    *out = nullptr;
    *outLen = 0;
    // Control data is at most 15 bits long.
    if (len > 0x7fff - MPOPT_MSG_HDR || (data == nullptr && len != 0)) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // The layout is four big-endian words, number, type, status and data length, followed by the
    // option data. The offset 16 used for the copy must agree with MPOPT_MSG_HDR, by which the
    // receive handlers find the same data.
    std::vector<uint8_t> payload(MPOPT_MSG_HDR + len);
    put_be32(&payload[0], num);
    put_be32(&payload[4], type);
    put_be32(&payload[8], status);
    put_be32(&payload[12], len);
    if (len != 0)
        std::memcpy(&payload[16], data, len);
    MPHdr h{};
    h.type = MPHDR_CONTROL;
    h.sid = sid;
    h.len = uint32_t(payload.size());
    h.seq = ack ? MPCTL_OPTION_ACK : MPCTL_OPTION_SET;
    // Sequence 0: the shared plain-text handle then keeps no per-message state (its highest
    // sequence is not moved from several threads).
    return MPReqCTCntlMsgAlloc(MPReqCryptHndlPlain(), 0, &h, payload.data(), out, outLen);
}

// Sends one option to the peer and blocks until it is acknowledged, the transmissions are used up
// or the session closes. The data buffer must stay valid and writable throughout, because the ack
// handler copies the echoed data into it. Returns 0 only if the peer answered with the applied
// status; no answer gives MP_ERR_NOCONNACK and a refusal MP_ERR_SESSION.
int MPSessOptSetReq(MPSessHndl sess, uint32_t type, void* data, uint32_t len)
{
    auto* node = new (std::nothrow) MPOPT_HNDL();
    if (node == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "Unable to allocate MPOPT_HNDL node!");
        return 1;
    }
    MPEventCreate(&node->event, nullptr);
    node->data = data;
    node->len = len;
    node->state = MPOPT_BUILT;
    MPSessLock(sess);
    // Taking the number under the lock gives concurrent requests different numbers, by which their
    // acks are told apart.
    node->num = sess->optionSeq++;
    const uint32_t peer = sess->peerId;
    const uint32_t tries = sess->params[MPOPT_W_OPT_TX];
    const uint32_t perTx = sess->params[MPOPT_W_OPT_PERTX];
    MPSessUnlock(sess);

    uint8_t* msg = nullptr;
    uint32_t msgLen = 0;
    if (MPSessOptMsgAlloc(peer, node->num, type, 0, data, len, 0, &msg, &msgLen) != 0) {
        MPLOG(3, "MPSessOptSetReq[0x%x]: Unable to allocate memory for option-set message.", hx(sess));
        MPEventDestroy(&node->event);
        delete node;
        return 1;
    }
    // Must be set before the node is linked. Once it is in the list an ack can set MPOPT_ACKED,
    // and a later write of MPOPT_SENT would wipe that out.
    node->state = MPOPT_SENT;
    MPLOG(MPL_DEBUG, "MPSessOptSetReq[0x%x]: Sent option_set type %d seq %d", hx(sess), int(type), int(node->num));
    MPSessLock(sess);
    // Linked before the first send, so that even an immediate ack finds its node.
    MPSessOptHndlAdd(sess, node);
    // The send runs without the session lock (the ack may be handled meanwhile: the state is
    // checked before each wait). Stops early when the session closes.
    for (uint32_t i = 0; i < tries && node->state != MPOPT_ACKED && sess->state.load() > MP_SESS_CLOSED; ++i) {
        MPSessUnlock(sess);
        session_tx(sess, msg, msgLen);
        MPSessLock(sess);
        if (node->state != MPOPT_ACKED)
            MPEventWaitMs(&node->event, &sess->lock, perTx);
    }
    // The ack handler reaches nodes only through the list and under the lock. Once the node is
    // unlinked here, nothing else can find it, so the event and node can be destroyed after the
    // lock is released. The results are copied out first for the same reason.
    MPSessOptHndlRemove(sess, node);
    const uint32_t state = node->state, status = node->status;
    MPSessUnlock(sess);
    MPReqMsgFree(msg);
    MPEventDestroy(&node->event);
    delete node;

    if (state != MPOPT_ACKED) {
        MPErrorSet(MP_ERR_NOCONNACK);
        MPLOG(4, "MPSessOptSeqReq[0x%x]: Failed to send option-set message", hx(sess));
        return 1;
    }
    if (status != MPOPT_ST_APPLIED) {
        MPErrorSet(MP_ERR_SESSION);
        return 1;
    }
    return 0;
}

// Echoes the number, type and data of a received option-set together with the outcome. The sender
// finds its request by the number and compares the data length, so both must come back unchanged.
// Returns 0 only when the complete ack was sent.
int MPSessOptAckReq(MPSessHndl sess, const uint8_t* payload, uint32_t len, uint32_t status)
{
    // The order of the tests matters: the length word may be read, and the header size subtracted
    // without wrapping, only once len is known to cover the fixed part.
    if (payload == nullptr || len < MPOPT_MSG_HDR || get_be32(payload + 12) > len - MPOPT_MSG_HDR) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPSessLock(sess);
    const uint32_t own = sess->localId;
    MPSessUnlock(sess);
    uint8_t* msg = nullptr;
    uint32_t msgLen = 0;
    // The ack carries the sender's own id, as the heartbeat does.
    if (MPSessOptMsgAlloc(own, get_be32(payload), get_be32(payload + 4), status, payload + MPOPT_MSG_HDR,
                          get_be32(payload + 12), 1, &msg, &msgLen) != 0) {
        MPLOG(3, "MPSessOptAckReq[0x%x]: Unable to allocate memory for option-ack message.", hx(sess));
        return 1;
    }
    const int32_t n = session_tx(sess, msg, msgLen);
    MPReqMsgFree(msg);
    return n == int32_t(msgLen) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Heartbeat negotiation

int MPSessHBOptSet(MPSessHndl sess, uint32_t period, uint32_t allowance)
{
    if (!MPOptHBValuesValid(period, allowance)) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPSessLock(sess);
    // One heartbeat change at a time, from either side. LHB marks a change started here and RHB
    // one started by the peer; the flag stays set until the timers have been restarted, so no
    // second change can overwrite the saved old values. If both ends start at once, each can find
    // the other's request while its own flag is set, and both are then answered as busy.
    if (sess->flags & (MP_SESSF_LHB | MP_SESSF_RHB)) {
        MPSessUnlock(sess);
        MPErrorSet(MP_ERR_BUSY);
        MPLOG(4, "MPSessHBOptSet[0x%x]: Cannot update heartbeat, another option-set in progress.", hx(sess));
        return 1;
    }
    sess->flags |= MP_SESSF_LHB;
    const uint32_t oldPeriod = sess->params[MPOPT_W_TXHB], oldAllowance = sess->params[MPOPT_W_RXHB];
    sess->params[MPOPT_W_TXHB] = period;
    sess->params[MPOPT_W_RXHB] = allowance;
    MPSessUnlock(sess);

    uint8_t data[MPOPT_HB_DATA];
    put_be32(data, period);
    put_be32(data + 4, allowance);
    if (MPSessOptSetReq(sess, MPOPT_TYPE_HB, data, sizeof data) != 0) {
        // Saved before the rollback and set again after it, so that the caller sees why the
        // request failed.
        const uint32_t err = MPErrorGet();
        MPSessLock(sess);
        sess->params[MPOPT_W_TXHB] = oldPeriod;
        sess->params[MPOPT_W_RXHB] = oldAllowance;
        sess->flags &= ~MP_SESSF_LHB;
        MPSessUnlock(sess);
        MPErrorSet(err);
        return 1;
    }
    // The restart sends a catch-up heartbeat that fails when the peer closed the session (or the
    // channel went) meanwhile: peer-reachable, so it is logged and counted, never a stop.
    if (timers_restart(sess) != 0) {
        bump(g_count.timerFailures);
        MPLOG(4, "MPSessHBOptSet[0x%x]: Unable to restart the session timers.", hx(sess));
    }
    MPSessLock(sess);
    sess->flags &= ~MP_SESSF_LHB;
    MPSessUnlock(sess);
    MPLOG(MPL_DEBUG, "MPSessHBOptSet[0x%x]: Changed local heartbeat txhb_tmo from %d to %d", hx(sess), int(oldPeriod),
          int(period));
    return 0;
}

// Applies the heartbeat values of a peer's request and returns the status for the ack. They go
// into the separate peer words, so this session's own period and allowance are unaffected.
uint32_t MPSessHBOptSetHndlr(MPSessHndl sess, const uint8_t* data, uint32_t len)
{
    // Heartbeat data are exactly two words, within the bounds a session takes.
    if (data == nullptr || len != MPOPT_HB_DATA || !MPOptHBValuesValid(get_be32(data), get_be32(data + 4)))
        return MPOPT_ST_FAILED;
    const uint32_t period = get_be32(data), allowance = get_be32(data + 4);
    MPSessLock(sess);
    if (sess->flags & (MP_SESSF_LHB | MP_SESSF_RHB)) {
        MPSessUnlock(sess);
        MPLOG(4, "MPSessHBOptSetHndlr[0x%x]: Cannot update heartbeat, another option-set in progress.", hx(sess));
        return MPOPT_ST_BUSY;
    }
    sess->flags |= MP_SESSF_RHB;
    const uint32_t oldPeriod = sess->params[MPOPT_W_PEER_TXHB], oldAllowance = sess->params[MPOPT_W_PEER_RXHB];
    sess->params[MPOPT_W_PEER_TXHB] = period;
    sess->params[MPOPT_W_PEER_RXHB] = allowance;
    MPSessUnlock(sess);

    uint32_t status = MPOPT_ST_APPLIED;
    if (timers_restart(sess) != 0) {
        MPLOG(3, "MPSessHBOptSetHndlr[0x%x]: Heartbeat update failed. error %d", hx(sess), int(MPErrorGet()));
        // The old values go back before the second restart, so that the timers run on the values
        // the peer still uses once it is told that the change failed.
        MPSessLock(sess);
        sess->params[MPOPT_W_PEER_TXHB] = oldPeriod;
        sess->params[MPOPT_W_PEER_RXHB] = oldAllowance;
        MPSessUnlock(sess);
        // Reached from a peer's message: a second failure is logged and counted, not a stop.
        if (timers_restart(sess) != 0) {
            bump(g_count.timerFailures);
            MPLOG(3, "MPSessHBOptSetHndlr[0x%x]: Heartbeat timers could not be restarted.", hx(sess));
        }
        status = MPOPT_ST_FAILED;
    }
    MPLOG(MPL_DEBUG, "MPSessHBOptSetHndlr[0x%x]: Heartbeat update tx-tmo %u %u rx-cnt %u %u", hx(sess), oldPeriod,
          period, oldAllowance, allowance);
    MPSessLock(sess);
    sess->flags &= ~MP_SESSF_RHB;
    MPSessUnlock(sess);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Receive handlers

// The fixed part of an option payload and its data length `n`, checked against the bytes received
// before anything is echoed or copied; a short or overlong payload is logged and counted.
static bool option_payload(MPSessHndl sess, const uint8_t* data, uint32_t length, const char* who, const char* kind,
                           const char* expected, uint32_t* n)
{
    // This test must come first: it makes the read at offset 12 valid and keeps length -
    // MPOPT_MSG_HDR from wrapping. With a 16-byte fixed part and 24 bytes received, a data length
    // of up to 8 passes; bytes beyond the stated length are tolerated and ignored.
    if (data == nullptr || length < MPOPT_MSG_HDR) {
        bump(g_count.malformed);
        MPLOG(4, "%s[0x%x]: Got %d data bytes in %s message, expected %s%d.", who, hx(sess), int(length), kind,
              expected, int(MPOPT_MSG_HDR));
        return false;
    }
    *n = get_be32(data + 12);
    if (*n > length - MPOPT_MSG_HDR) {
        bump(g_count.malformed);
        MPLOG(4, "%s[0x%x]: Option data length %u beyond the %u bytes received.", who, hx(sess), *n,
              length - MPOPT_MSG_HDR);
        return false;
    }
    return true;
}

// Handles a peer's option-set. A malformed message is dropped without an ack, while an unknown
// type or refused value is answered with a failure status, so the peer doesn't have to wait out
// all its transmissions.
void MPSessOptSetHndlr(MPSessHndl sess, const MPHdr*, const uint8_t*, const uint8_t* data, uint32_t length)
{
    if (sess == nullptr)
        return;
    uint32_t n = 0;
    if (!option_payload(sess, data, length, "MPSessOptSetHndlr", "option-set", "", &n))
        return;
    const uint32_t type = get_be32(data + 4);
    uint32_t status;
    if (type == MPOPT_TYPE_HB) {
        status = MPSessHBOptSetHndlr(sess, data + MPOPT_MSG_HDR, n);
    } else {
        MPLOG(4, "MPSessOptSetHndlr[0x%x]: Don't know how to handle option code %d", hx(sess), int(type));
        status = MPOPT_ST_FAILED;
    }
    if (status == MPOPT_ST_BUSY)
        bump(g_count.busy);
    else if (status != MPOPT_ST_APPLIED)
        bump(g_count.refused);
    // The length covers just the fixed part and the stated data, leaving out trailing bytes. The
    // result isn't needed: if the ack is lost, the peer sends its request again and this handler
    // answers again.
    MPSessOptAckReq(sess, data, MPOPT_MSG_HDR + n, status);
}

void MPSessOptAckHndlr(MPSessHndl sess, const MPHdr*, const uint8_t*, const uint8_t* data, uint32_t length)
{
    if (sess == nullptr)
        return;
    uint32_t n = 0;
    if (!option_payload(sess, data, length, "MPSessOptAckHndlr", "option-ack", "at least ", &n))
        return;
    MPSessLock(sess);
    // Finding and filling the node happen under one hold of the lock, since the waiting request
    // may otherwise unlink and delete it. An ack that arrives after the request gave up, or a
    // second one after it finished, finds no node and counts as unknown.
    MPOPT_HNDL* node = MPSessOptHndlFind(sess, get_be32(data));
    if (node == nullptr) {
        MPSessUnlock(sess);
        bump(g_count.unknownAck);
        MPLOG(4, "MPSessOptAckHndlr[0x%x]: Received acknowledge for unknown option-set message.", hx(sess));
        return;
    }
    node->status = get_be32(data + 8);
    // The copy goes into the requester's buffer of node->len bytes, so only an exact match is
    // accepted. On a mismatch the state stays unacknowledged and the request keeps retrying; the
    // status stored above then has no effect, as it is used only together with MPOPT_ACKED.
    if (n == node->len) {
        if (n != 0)
            std::memcpy(node->data, data + MPOPT_MSG_HDR, n);
        node->state = MPOPT_ACKED;
        // The state is set before the signal and under the lock, so the woken request sees
        // MPOPT_ACKED and the copied data.
        MPEventSignal(&node->event);
        bump(g_count.acked);
    } else {
        bump(g_count.lengthMismatch);
        MPLOG(4, "MPSessOptAckHndlr[0x%x]: Received acknowledge with different length of option specific data. %d %d",
              hx(sess), int(node->len), int(n));
    }
    MPSessUnlock(sess);
}
