// Session keys: the control key, the data key and its change over the wire (key-set and
// key-ack), on top of the crypt handles of mprq_crypt. Every crypt object only gathers: a key
// here never makes a message confidential. Key bytes are never logged.
#include "net/kit/mprq.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_int.h"

#include <string.h>

using namespace mprq;

namespace {

// Snapshot that the key-set and key-ack classifiers judge a message by: the session's expected
// change number, the newest data handle's number (0 when the list is empty) and the two key-change
// flags, with other session flags masked off. It takes no lock, so the caller must hold the
// session lock for the three values to belong together.
MPKeyXState xstate(MPSessHndl s)
{
    MPReqCryptHndl* head = MPSessDataKeyHead(s);
    return MPKeyXState{s->keySeq, head != nullptr ? head->keySeq : 0, s->flags & (MP_SESSF_LKEY | MP_SESSF_RKEY)};
}

// Looks up an active session for the public calls; logs under the caller's name.
MPSessHndl hold_active(MPSessHndl handle, const char* fn)
{
    // MPSessHold returns a reference, and on success it passes to the caller, who must release it.
    // The wrong-kind path below has to drop it here, because the caller sees only null.
    MPSessHndl s = MPSessHold(handle);
    if (s == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "%s[0x%x]: Invalid session handle.", fn, hx(handle));
        return nullptr;
    }
    if (s->kind != MP_SESS_KIND_ACTIVE) {
        MPSessRelease(s);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "%s[0x%x]: Can only %s key on active sessions.", fn, hx(handle),
              strstr(fn, "Get") != nullptr ? "get" : "set");
        return nullptr;
    }
    return s;
}

// Builds and sends one key-ack. The last argument of the message builder is 1 for an ack, where
// MPSessDataKeySetInternal passes 0 for a key-set. The control handle, id and mux come in as
// arguments, read by the caller under the session lock.
int send_ack(MPSessHndl s, const MPKeyMsg& m, MPReqCryptHndl* ctl, uint32_t sid, MPMuxHndl mux)
{
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    if (MPReqCTChkeyMsgAlloc(sid, ctl, m.number, &m, &msg, &len, 1) != 0) {
        MPLOG(4, "MPSessDataKeySetHndlr[0x%x]: Unable to build transmit ack-key control message; error %d.", hx(s),
              int(MPErrorGet()));
        return 1;
    }
    const int32_t n = MPMuxTx(mux, msg, len);
    MPReqMsgFree(msg);
    // A partial send counts as a failure too. Nothing is queued for later: the peer repeats its
    // key-set while it waits, and the repeat is answered again.
    if (n != int32_t(len)) {
        MPLOG(4, "MPSessDataKeySetHndlr[0x%x]: Unable to transmit ack-key control message; error %d.", hx(s),
              int(MPErrorGet()));
        return 1;
    }
    MPSessTxStampLocked(s);
    return 0;
}

// Parses a key message after the checks common to key-set and key-ack; session lock held
// (the control handle is used under it).
bool key_msg(MPSessHndl s, const char* fn, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen,
             MPKeyMsg* m)
{
    // The announced length is tested before any buffer is allocated or the checksum is run, so a
    // message too short for a key is only counted and dropped.
    if (h->len < 8) {
        MPLOG(4, "%s: Invalid DataKeySet control message parameter size: 0x%x", fn, h->len);
        bump(g_count.malformed);
        return false;
    }
    std::vector<uint8_t> pl;
    // The check runs with the session's control key and current change number, both of which can
    // change, hence the rule that the session lock is held. A refusal has already been counted
    // inside cntl_check; the callers add the dropped-key count on top.
    if (!cntl_check(s->ctlCrypt, s->keySeq, h, pthdr, ct, ctLen, pl)) {
        MPLOG(4, "%s[0x%x]: Bogus or corrupted key-%s control message", fn, hx(s),
              strstr(fn, "Ack") != nullptr ? "ack" : "set");
        return false;
    }
    // Only the first h->len bytes are payload; the vector also holds the pad and the trailer. The
    // whole vector is wiped straight after parsing because it contains the key in the clear.
    const int r = MPKeyMsgParse(pl.data(), h->len, m);
    explicit_bzero(pl.data(), pl.size());
    if (r != MPKEYMSG_OK) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "%s[0x%x]: Failed to decode mpath-crypt key XDR message.", fn, hx(s));
        bump(g_count.malformed);
        return false;
    }
    return true;
}

} // namespace

// Walks the data handles from the newest and returns the first active one. During a local change
// the head is still waiting for its ack, so the walk passes over it and the previous key stays in
// use. Null means no handle is active. No lock is taken here, so the caller must keep the list
// from changing.
MPReqCryptHndl* MPSessDataKeyCurrent(MPSessHndl s)
{
    for (MPReqCryptHndl* h = MPSessDataKeyHead(s); h != nullptr; h = h->next)
        if (h->state == MPCH_ACTIVE)
            return h;
    return nullptr;
}

// Replaces the control key by swapping the pointer under the session lock. The new handle is
// allocated before the lock, so a failed allocation leaves the old key in place, and the old one
// is freed after it, when no user that works under the lock can still hold the pointer. Nothing is
// sent: both ends must be given the same control key.
int MPSessCntlKeySetInternal(MPSessHndl s, const MPCryptKey* key)
{
    if (s->kind != MP_SESS_KIND_ACTIVE) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPReqCryptHndl* h = MPReqCryptHndlAlloc(key);
    if (h == nullptr) {
        MPLOG(3, "MPSessCntlKeySetInternal[0x%x]: Failed to allocate session control key encryption handle: error %u.",
              hx(s), MPErrorGet());
        return 1;
    }
    h->state = MPCH_ACTIVE;
    MPSessLock(s);
    MPReqCryptHndl* old = s->ctlCrypt;
    s->ctlCrypt = h;
    MPSessUnlock(s);
    if (old != nullptr)
        MPReqCryptHndlFree(old);
    return 0;
}

int MPSessCntlKeySet(MPSessHndl handle, const MPCryptKey* key)
{
    // Key types 0 to 3 are accepted. The test comes before the handle lookup, so a bad key is
    // refused even with a bad handle.
    if (key == nullptr || key->type >= 4) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessCntlKeySet(0x%x, 0x%x): Invalid parameters.", hx(handle), hx(key));
        return 1;
    }
    MPSessHndl s = hold_active(handle, "MPSessCntlKeySet");
    if (s == nullptr)
        return 1;
    const int r = MPSessCntlKeySetInternal(s, key);
    MPSessRelease(s);
    return r;
}

int MPSessCntlKeyGetInternal(MPSessHndl s, MPCryptKey* key)
{
    MP_PRECONDITION(s != nullptr && key != nullptr);
    MPSessLock(s);
    // The key is copied out under the lock because MPSessCntlKeySetInternal may swap and free the
    // handle at any other time. A session without a control handle, as after MPSessActiveCleanup,
    // takes the same error path.
    const int ok = s->ctlCrypt != nullptr && crypt_get_key(s->ctlCrypt->obj, key);
    MPSessUnlock(s);
    if (!ok) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(4, "MPSessCntlKeyGetInternal[0x%x]: Unable to retrieve control key 0x%x 0x%x", hx(s), hx(s),
              hx(key));
        return 1;
    }
    return 0;
}

int MPSessCntlKeyGet(MPSessHndl handle, MPCryptKey* key)
{
    if (key == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessCntlKeyGet(0x%x, 0x%x): Invalid parameters.", hx(handle), hx(key));
        return 1;
    }
    MPSessHndl s = hold_active(handle, "MPSessCntlKeyGet");
    if (s == nullptr)
        return 1;
    const int r = MPSessCntlKeyGetInternal(s, key);
    MPSessRelease(s);
    return r;
}

// Changes the data key. With send 0 the new handle is active at once and the peer is told nothing.
// Otherwise the key goes out in a key-set, and the calling thread blocks, with the lock released,
// until MPSessDataKeyAckHndlr activates the handle or the tries run out. Returns 0 on success and
// 1 on failure. Call it without the session lock.
int MPSessDataKeySetInternal(MPSessHndl s, const MPCryptKey* key, int send)
{
    MPReqCryptHndl* nh = MPReqCryptHndlAlloc(key);
    if (nh == nullptr) {
        MPLOG(3, "MPSessDataKeySetInternal[0x%x]: Failed to allocate new crypt handle.", hx(s));
        return 1;
    }
    MPSessLock(s);
    if (s->ctlCrypt == nullptr) {
        MPSessUnlock(s);
        MPReqCryptHndlFree(nh);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessDataKeySetInternal[0x%x]: Session does not have control-message encryption key set.", hx(s));
        return 1;
    }
    // One change at a time in either direction: a second one would put another handle at the head
    // of the list, and the ack handler activates whatever is at the head.
    if (s->flags & (MP_SESSF_LKEY | MP_SESSF_RKEY)) {
        const bool remote = (s->flags & MP_SESSF_RKEY) != 0;
        MPSessUnlock(s);
        MPReqCryptHndlFree(nh);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessDataKeySetInternal[0x%x]: Session is currently processing a %s change-key request.", hx(s),
              remote ? "remote" : "local");
        return 1;
    }
    MPReqCryptHndl* old = MPSessDataKeyHead(s);
    if (!send) {
        // Local only: active at once for what arrives after the last received request.
        nh->state = MPCH_ACTIVE;
        nh->keySeq = s->keySeq;
        // With 41 as the highest request received, the new key covers 42 onwards and the old
        // handle is closed at 41, so the two ranges meet without gap or overlap.
        nh->firstSeq = s->highSReqSeq + 1;
        if (old != nullptr) {
            MPReqCryptHndlUse(s, old);
            if (old->state == MPCH_ACTIVE) {
                old->state = MPCH_RETIRING;
                old->lastSeq = nh->firstSeq - 1;
            }
        }
        MPSessDataKeyAdd(s, nh);
        if (old != nullptr)
            MPReqCryptHndlUnuse(s, old);
        MPSessUnlock(s);
        return 0;
    }
    // Set before the lock is first released, so that a concurrent change is refused and the ack is
    // classified against a pending local change.
    s->flags |= MP_SESSF_LKEY;
    MPKeyMsg m{};
    m.number = s->keySeq;
    m.firstSeq = s->nextCReqSeq;
    m.key = *key;
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    if (MPReqCTChkeyMsgAlloc(s->localId, s->ctlCrypt, m.number, &m, &msg, &len, 0) != 0) {
        s->flags &= ~MP_SESSF_LKEY;
        MPSessUnlock(s);
        explicit_bzero(&m, sizeof m);
        MPReqCryptHndlFree(nh);
        MPLOG(3, "MPSessDataKeySetInternal[0x%x]: Unable to build transmit change-key control message; error %d.",
              hx(s), int(MPErrorGet()));
        return 1;
    }
    // The message now carries the key, so the copy on the stack is wiped at once instead of
    // staying there through the wait. The number and first sequence are still needed below.
    explicit_bzero(&m.key, sizeof m.key);
    if (old != nullptr)
        MPReqCryptHndlUse(s, old);
    nh->state = MPCH_WAIT_ACK;
    nh->keySeq = m.number;
    nh->firstSeq = m.firstSeq;
    MPSessDataKeyAdd(s, nh);
    // Both handles are marked in use because the loop drops the lock, and their pointers are read
    // again after it.
    MPReqCryptHndlUse(s, nh);
    const uint32_t tries = s->params[MP_SP_KEY_TRIES];
    const uint32_t wait = s->params[MP_SP_KEY_PER_TRY];
    MPMuxHndl mux = s->mux;
    // Each round sends the same message and waits for one period. A failed send is not treated
    // separately; it just uses up a try. With a try count of 0 nothing is sent and the change ends
    // as unacknowledged.
    for (uint32_t i = 0; i < tries && nh->state == MPCH_WAIT_ACK; ++i) {
        MPSessUnlock(s);
        MPMuxTx(mux, msg, len);
        MPSessLock(s);
        MPSessTxStamp(s);
        // The ack may arrive while the lock is released for the send, so the state is looked at
        // again before sleeping.
        if (nh->state == MPCH_WAIT_ACK)
            MPEventWaitMs(&s->connectEvent, &s->lock, wait);
    }
    int result = 0;
    // No ack: the new handle is retired and the old one stays active with its range untouched, so
    // the session goes on with its previous key. The change number is not advanced.
    if (nh->state == MPCH_WAIT_ACK) {
        nh->state = MPCH_RETIRING;
        MPErrorSet(MP_ERR_NOCONNACK);
        result = 1;
    } else {
        // The number moves on only after the ack, for example from 7 in the message to 8 for the
        // next change. The old handle ends just below the first sequence the ack confirmed: a
        // first of 100 gives a last of 99.
        s->keySeq++;
        if (old != nullptr && old->state == MPCH_ACTIVE) {
            old->state = MPCH_RETIRING;
            old->lastSeq = nh->firstSeq - 1;
        }
    }
    s->flags &= ~MP_SESSF_LKEY;
    if (old != nullptr)
        MPReqCryptHndlUnuse(s, old);
    MPReqCryptHndlUnuse(s, nh);
    MPSessUnlock(s);
    MPReqMsgFree(msg);
    return result;
}

int MPSessDataKeySet(MPSessHndl handle, const MPCryptKey* key, int send)
{
    // Refused before any session lookup.
    if (key == nullptr || key->type >= 4) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessDataKeySet(0x%x, 0x%x): Invalid parameters.", hx(handle), hx(key));
        return 1;
    }
    MPSessHndl s = hold_active(handle, "MPSessDataKeySet");
    if (s == nullptr)
        return 1;
    const int r = MPSessDataKeySetInternal(s, key, send);
    MPSessRelease(s);
    return r;
}

int MPSessDataKeyGetInternal(MPSessHndl s, MPCryptKey* key)
{
    MP_PRECONDITION(s != nullptr && key != nullptr);
    // The lock covers both the lookup of the newest handle and the copy of its key, since a handle
    // can be removed and freed once it is released.
    MPSessLock(s);
    MPReqCryptHndl* h = MPSessDataKeyHead(s);
    if (h == nullptr) {
        MPSessUnlock(s);
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(4, "MPSessDataKeyGetInternal[0x%x]: No data key is active for this session.", hx(s));
        return 1;
    }
    const int ok = crypt_get_key(h->obj, key);
    MPSessUnlock(s);
    if (!ok) {
        MPLOG(4, "MPSessDataKeyGetInternal[0x%x]: Unable to retrieve key from current data encryption handle 0x%x 0x%x",
              hx(s), hx(h), hx(key));
        return 1;
    }
    return 0;
}

int MPSessDataKeyGet(MPSessHndl handle, MPCryptKey* key)
{
    if (key == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessDataKeyGet(0x%x, 0x%x): Invalid parameters.", hx(handle), hx(key));
        return 1;
    }
    MPSessHndl s = hold_active(handle, "MPSessDataKeyGet");
    if (s == nullptr)
        return 1;
    const int r = MPSessDataKeyGetInternal(s, key);
    MPSessRelease(s);
    return r;
}

// Receives the peer's key-set. The change number decides between refusing it, repeating a lost ack
// and installing the key; only the last alters the session. Whatever is not answered is counted as
// a dropped key message, and the sender then runs into its own timeout or tries again.
void MPSessDataKeySetHndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MPKeyMsg m{};
    MPSessLock(s);
    if (!key_msg(s, "MPSessDataKeySetHndlr", h, pthdr, ct, ctLen, &m)) {
        MPSessUnlock(s);
        bump(g_count.keyDropped);
        return;
    }
    MPKeyXState st = xstate(s);
    const MPKeySetVerdict v = MPKeySetClassify(&st, m.number);
    MPReqCryptHndl* old = nullptr;
    MPReqCryptHndl* nh = nullptr;
    bool answer = false;
    switch (v) {
    case MPKEYSET_BUSY:
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "MPSessDataKeySetHndlr[0x%x]: Session is currently processing a %s change-key request.", hx(s),
              (s->flags & MP_SESSF_RKEY) ? "remote" : "local");
        break;
    case MPKEYSET_REPLAY:
        MPLOG(4, "MPSessDataKeySetHndlr[0x%x]: Nonce mismatch, possible replay attack.", hx(s));
        break;
    case MPKEYSET_REPEAT:
        answer = true;  // its ack was lost: the same ack again, nothing changes
        break;
    case MPKEYSET_APPLY:
        s->flags |= MP_SESSF_RKEY;
        old = MPSessDataKeyHead(s);
        if (old != nullptr)
            MPReqCryptHndlUse(s, old);
        nh = MPReqCryptHndlAlloc(&m.key);
        // The flag is cleared and no ack goes out, so a repeat of the same key-set can still
        // succeed. The mark on the old handle is dropped at the common exit below.
        if (nh == nullptr) {
            s->flags &= ~MP_SESSF_RKEY;
            MPLOG(3, "MPSessDataKeySetHndlr[0x%x]: Failed to allocate new crypt handle.", hx(s));
            break;
        }
        if (old != nullptr && old->state == MPCH_ACTIVE) {
            old->state = MPCH_RETIRING;
            // If the new key starts at 200, the old one remains valid up to 199, so requests sent
            // before the change can still be matched to their key.
            old->lastSeq = m.firstSeq - 1;
        }
        nh->state = MPCH_ACTIVE;
        nh->keySeq = m.number;
        nh->firstSeq = m.firstSeq;
        MPSessDataKeyAdd(s, nh);
        MPReqCryptHndlUse(s, nh);
        MPKeySetApply(&st, m.number);
        s->keySeq = st.keySeq;
        s->flags &= ~MP_SESSF_RKEY;
        answer = true;
        break;
    }
    if (!answer)
        bump(g_count.keyDropped);
    MPKeyMsg ack{};
    MPReqCryptHndl* ctl = s->ctlCrypt;
    const uint32_t sid = s->localId;
    MPMuxHndl mux = s->mux;
    if (answer) {
        // The ack names the newest handle's change and first sequence, with the key received
        // (nothing of this end's own key goes back).
        MPReqCryptHndl* head = MPSessDataKeyHead(s);
        ack.number = head->keySeq;
        ack.firstSeq = head->firstSeq;
        ack.key = m.key;
        send_ack(s, ack, ctl, sid, mux);
    }
    if (old != nullptr)
        MPReqCryptHndlUnuse(s, old);
    if (nh != nullptr)
        MPReqCryptHndlUnuse(s, nh);
    MPSessUnlock(s);
    // Both structures hold the received key, so they are wiped on the way out, also when the
    // message was refused.
    explicit_bzero(&m, sizeof m);
    explicit_bzero(&ack, sizeof ack);
}

// Completes a change started by MPSessDataKeySetInternal. It only activates the waiting handle and
// wakes the opener of the change; advancing the change number, retiring the old key and clearing
// the flag are left to that thread.
void MPSessDataKeyAckHndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MPKeyMsg m{};
    MPSessLock(s);
    if (!key_msg(s, "MPSessDataKeyAckHndlr", h, pthdr, ct, ctLen, &m)) {
        MPSessUnlock(s);
        bump(g_count.keyDropped);
        return;
    }
    const MPKeyXState st = xstate(s);
    switch (MPKeyAckClassify(&st, m.number)) {
    case MPKEYACK_REPLAY:
        MPLOG(4, "MPSessDataKeyAckHndlr[0x%x]: Nonce mismatch, possilbe replay attack.", hx(s));
        bump(g_count.keyDropped);
        break;
    case MPKEYACK_NOT_PENDING:
        MPLOG(4, "MPSessDataKeyAckHndlr[0x%x]: Session is not currently processing a local change-key request.",
              hx(s));
        bump(g_count.keyDropped);
        break;
    case MPKEYACK_ACCEPT: {
        MPReqCryptHndl* head = MPSessDataKeyHead(s);
        head->state = MPCH_ACTIVE;
        head->firstSeq = m.firstSeq;
        // The connect handshake's event serves here as well. The signal is given after the state
        // is written and under the lock, so the woken thread finds the handle active.
        MPEventSignal(&s->connectEvent);
        break;
    }
    }
    MPSessUnlock(s);
    explicit_bzero(&m, sizeof m);
}
