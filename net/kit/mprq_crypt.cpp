/*
 * Manages the encryption handles of sessions and the messages that carry new keys between peers. A
 * handle wraps one crypt object with a state and a use count; it may sit on its session's list,
 * and it is freed when its last user leaves while it is retiring. One plain-text handle is shared
 * by the whole module and lives from the first MPModuleInit to the last MPModuleCleanup. Received
 * messages are decrypted and checked here, and key records are converted to and from their wire
 * form. The classify functions at the end judge the number of a key message against the exchange
 * state, which MPKeySetApply then advances.
 */
#include "net/kit/mprq_crypt.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "system/bytes.h"
#include "net/kit/mprq_req.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string.h>

namespace {

std::mutex g_mod_lock;
int g_mod_refs = 0;
// Written under g_mod_lock but read by MPReqCryptHndlPlain without it, so users must stay between
// module start and stop.
MPReqCryptHndl* g_plain = nullptr;
std::atomic<size_t> g_live{0};


// Consistency of the session's list: head has no predecessor, count matches the links.
bool ListConsistent(MPSessHndl s)
{
    auto* head = static_cast<MPReqCryptHndl*>(s->dataCrypts.first);
    if (head && head->prev) return false;
    uint32_t n = 0;
    for (auto* h = head; h; h = h->next) {
        if (!h->linked || (h->next && h->next->prev != h)) return false;
        // The bound also ends the walk on a looped list: with count 2, a third step fails instead
        // of going round forever.
        if (++n > s->dataCrypts.count) return false;
    }
    return n == s->dataCrypts.count;
}

} // namespace

// Has nothing to prepare, since MPReqCryptHndlAlloc takes each handle straight from calloc.
int MPReqCryptHndlHeapInit() { return 0; }

int MPModuleInit()
{
    std::lock_guard<std::mutex> g(g_mod_lock);
    if (g_mod_refs++ > 0) return 0;
    if (MPReqCryptHndlHeapInit() != 0) {
        MPLOG(MPL_ALERT, "MPReqCryptHndlHeapInit: Couldn't create RR Handle Heap.");
        --g_mod_refs;
        return 1;
    }
    MPCryptKey plain{};
    plain.type = MPCRYPT_KEY_PLAIN;
    g_plain = MPReqCryptHndlAlloc(&plain);
    if (g_plain == nullptr) {
        // The kit's start undoes itself on this failure; here the module stays unstarted.
        MPLOG(MPL_ALERT, "MPModuleInit: Failed to create plaintext encryption handle.");
        --g_mod_refs;
        return 1;
    }
    // Allocation leaves a handle in MPCH_NEW; the plain one skips the key exchange and is active
    // at once.
    g_plain->state = MPCH_ACTIVE;
    return 0;
}

int MPModuleCleanup()
{
    std::lock_guard<std::mutex> g(g_mod_lock);
    if (g_mod_refs == 0) return 0;
    if (--g_mod_refs == 0 && g_plain) {
        MPReqCryptHndlFree(g_plain);
        g_plain = nullptr;
    }
    return 0;
}

MPReqCryptHndl* MPReqCryptHndlPlain() { return g_plain; }

// Returns a handle that is on no list and has no users; the caller owns it. The zeroed memory from
// calloc is what makes its links, linked flag and use count start out right.
MPReqCryptHndl* MPReqCryptHndlAlloc(const MPCryptKey* key)
{
    if (key == nullptr || key->type < MPCRYPT_KEY_PLAIN || key->type > MPCRYPT_KEY_STREAM) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(MPL_ERR, "MPReqCryptHndlAlloc: Unknown key type %d.", key ? int(key->type) : -1);
        return nullptr;
    }
    auto* h = static_cast<MPReqCryptHndl*>(std::calloc(1, sizeof(MPReqCryptHndl)));
    if (h == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        return nullptr;
    }
    h->obj = crypt_create(UINT32_MAX);
    if (h->obj == nullptr) {
        std::free(h);
        MPErrorSet(MP_ERR_INVAL);
        return nullptr;
    }
    crypt_set_key(h->obj, key, 0);
    h->state = MPCH_NEW;
    h->blockFactor = key->type == MPCRYPT_KEY_BLOCK ? 8 : 1;
    g_live.fetch_add(1, std::memory_order_relaxed);
    return h;
}

// Does not unlink: a handle still on a session list must go through MPSessDataKeyRemove first, or
// its neighbours keep pointing at freed memory.
void MPReqCryptHndlFree(MPReqCryptHndl* h)
{
    if (h == nullptr) {
        MPLOG(MPL_CRIT, "MPReqCryptHndlFree: Attempt to free null MPReq encryption Handle.");
        return;
    }
    crypt_destroy(h->obj);
    // explicit_bzero because a plain memset just before free may be optimized away.
    explicit_bzero(h, sizeof *h);
    std::free(h);
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

// This test and the next compare states by order, so a new MPCH_ value must be placed with both
// thresholds in mind. Null counts as neither usable nor active.
int MPReqCryptHndlIsUsable(const MPReqCryptHndl* h) { return h && h->state > MPCH_RETIRED; }
int MPReqCryptHndlIsActive(const MPReqCryptHndl* h) { return h && h->state > MPCH_WAIT_ACK; }
uint32_t MPReqCryptHndlBlockFactor(const MPReqCryptHndl* h) { return h ? h->blockFactor : 1; }
size_t MPReqCryptHndlLiveCount() { return g_live.load(); }

// Puts the handle at the head, so the list runs from newest to oldest. The session lock must be
// held; MPSessDataKeyAddLocked takes it for callers that do not. Being listed does not count as a
// use.
void MPSessDataKeyAdd(MPSessHndl sess, MPReqCryptHndl* h)
{
    MP_PRECONDITION(sess && h && !h->linked && ListConsistent(sess));
    auto* head = static_cast<MPReqCryptHndl*>(sess->dataCrypts.first);
    h->prev = nullptr;
    h->next = head;
    if (head) head->prev = h;
    sess->dataCrypts.first = h;
    ++sess->dataCrypts.count;
    h->linked = 1;
    MP_POSTCONDITION(ListConsistent(sess) && sess->dataCrypts.first == h);
}

void MPSessDataKeyRemove(MPSessHndl sess, MPReqCryptHndl* h)
{
    MP_PRECONDITION(sess && h && h->linked && sess->dataCrypts.count > 0 && ListConsistent(sess));
    // Without a predecessor the handle is the head, so the session's own pointer moves on instead.
    if (h->prev) h->prev->next = h->next;
    else sess->dataCrypts.first = h->next;
    if (h->next) h->next->prev = h->prev;
    h->next = h->prev = nullptr;
    h->linked = 0;
    --sess->dataCrypts.count;
    MP_POSTCONDITION(ListConsistent(sess));
}

void MPSessDataKeyAddLocked(MPSessHndl sess, MPReqCryptHndl* h)
{
    MPSessLock(sess);
    MPSessDataKeyAdd(sess, h);
    MPSessUnlock(sess);
}

void MPSessDataKeyRemoveLocked(MPSessHndl sess, MPReqCryptHndl* h)
{
    MPSessLock(sess);
    MPSessDataKeyRemove(sess, h);
    MPSessUnlock(sess);
}

uint32_t MPSessDataKeyCount(MPSessHndl sess) { return sess ? sess->dataCrypts.count : 0; }
MPReqCryptHndl* MPSessDataKeyHead(MPSessHndl sess)
{
    return sess ? static_cast<MPReqCryptHndl*>(sess->dataCrypts.first) : nullptr;
}

// Each use must be paired with an MPReqCryptHndlUnuse, or a retiring handle is never freed.
void MPReqCryptHndlUse(MPSessHndl sess, MPReqCryptHndl* h)
{
    (void)sess;
    MP_PRECONDITION(MPReqCryptHndlIsUsable(h));
    ++h->useCount;
}

// Frees the handle, so the pointer is dead on return. An active handle is refused: its state must
// be lowered first, and its last user must have left.
void MPReqCryptHndlRetire(MPSessHndl sess, MPReqCryptHndl* h)
{
    MP_PRECONDITION(h && h->useCount == 0 && !MPReqCryptHndlIsActive(h));
    h->state = MPCH_RETIRED;
    if (h->linked && sess) MPSessDataKeyRemove(sess, h);
    MPReqCryptHndlFree(h);
}

// May free the handle. With two users and state MPCH_RETIRING, the first call leaves a count of 1
// and the second retires it; in other states a count of 0 just leaves it idle.
void MPReqCryptHndlUnuse(MPSessHndl sess, MPReqCryptHndl* h)
{
    MP_PRECONDITION(h && h->useCount > 0);
    if (--h->useCount == 0 && h->state == MPCH_RETIRING) MPReqCryptHndlRetire(sess, h);
}

void MPReqCryptHndlUnuseLocked(MPSessHndl sess, MPReqCryptHndl* h)
{
    if (sess) MPSessLock(sess);
    MPReqCryptHndlUnuse(sess, h);
    if (sess) MPSessUnlock(sess);
}

// Returns 0 when the message is accepted. The output buffer is written before the verdict, so its
// contents mean nothing after a 1.
int MPReqCTCntlMsgCheck(MPReqCryptHndl* h, uint32_t seq, const uint8_t* hdr, size_t hdrLen, const uint8_t* ct,
                        size_t ctLen, uint8_t* out, size_t size)
{
    if (h == nullptr || h->obj == nullptr) return 1;
    struct iovec part = {const_cast<uint8_t*>(ct), ctLen};
    size_t n = crypt_decrypt(h->obj, seq, &part, 1, out, size);
    if (n != ctLen || ctLen < MPHDR_TRAILER_LEN) {
        MPErrorSet(MP_ERR_SYSTEM);
        return 1;
    }
    struct iovec all[2] = {{const_cast<uint8_t*>(hdr), hdrLen}, {out, n}};
    // The Internet checksum over header and decrypted body together comes to 0 when the sender's
    // checksum is part of the data and nothing changed.
    return MPInetChecksum(all, 2) == 0 ? 0 : 1;
}

int MPReqCTMsgCheck(MPReqCryptHndl* h, uint32_t seq, const uint8_t* ct, size_t ctLen, uint8_t* out, size_t size)
{
    if (h == nullptr || h->obj == nullptr) return 1;
    struct iovec part = {const_cast<uint8_t*>(ct), ctLen};
    size_t n = crypt_decrypt(h->obj, seq, &part, 1, out, size);
    // The length test comes first because the trailer is read from out[n - 2], which needs at
    // least two bytes.
    if (n != ctLen || ctLen < MPHDR_TRAILER_LEN) {
        MPErrorSet(MP_ERR_SYSTEM);
        return 1;
    }
    // The trailer is big-endian and holds the low 16 bits of the sequence number: for 70000
    // (0x11170) the last bytes must be 0x11 0x70.
    uint32_t trailer = uint32_t(out[n - 2]) << 8 | out[n - 1];
    return trailer == (seq & 0xffff) ? 0 : 1;
}

// Returns the bytes written, or 0 for a null key, an unknown type or too little room; in those
// cases nothing has been written.
size_t MPCryptKeyXdrEncode(const MPCryptKey* key, uint8_t* out, size_t size)
{
    if (key == nullptr) return 0;
    size_t need;
    switch (key->type) {
    case 0:
    // XDR widens each 16-bit word to four bytes, so the 16 key bytes take 32 on the wire and the
    // record 36.
    case MPCRYPT_KEY_BLOCK: need = 4 + 8 * 4; break;
    case MPCRYPT_KEY_PLAIN: need = 4; break;
    case MPCRYPT_KEY_STREAM: need = 4 + 8; break;
    default: return 0;
    }
    if (size < need) return 0;
    put_be32(out, key->type);
    if (key->type == 0 || key->type == MPCRYPT_KEY_BLOCK) {
        // Key bytes pair up low byte first: 0x34 0x12 becomes 0x1234 and goes out as 00 00 12 34.
        for (int i = 0; i < 8; ++i) put_be32(out + 4 + 4 * i, uint32_t(key->key[2 * i]) | uint32_t(key->key[2 * i + 1]) << 8);
    } else if (key->type == MPCRYPT_KEY_STREAM) {
        for (int i = 0; i < 2; ++i) {
            const uint8_t* k = key->key + 4 * i;
            put_be32(out + 4 + 4 * i, uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24);
        }
    }
    return need;
}

// Decodes into a local copy, so a failure leaves the caller's key untouched. Bytes after the
// record are accepted; the used count tells where it ended: 4, 12 or 36.
int MPCryptKeyXdrDecode(const uint8_t* in, size_t len, MPCryptKey* key, size_t* used)
{
    if (len < 4) return 1;
    MPCryptKey k{};
    k.type = get_be32(in);
    size_t at = 4;
    if (k.type == 0 || k.type == MPCRYPT_KEY_BLOCK) {
        if (len < at + 32) return 1;
        for (int i = 0; i < 8; ++i, at += 4) {
            uint32_t w = get_be32(in + at);
            if (w > 0xffff) return 1;  // not an unsigned short
            k.key[2 * i] = uint8_t(w);
            k.key[2 * i + 1] = uint8_t(w >> 8);
        }
    } else if (k.type == MPCRYPT_KEY_STREAM) {
        if (len < at + 8) return 1;
        for (int i = 0; i < 2; ++i, at += 4) {
            uint32_t w = get_be32(in + at);
            for (int b = 0; b < 4; ++b) k.key[4 * i + b] = uint8_t(w >> (8 * b));
        }
    } else if (k.type != MPCRYPT_KEY_PLAIN) {
        return 1;
    }
    *key = k;
    explicit_bzero(&k, sizeof k);
    if (used) *used = at;
    return 0;
}

// The number and first sequence are filled in even when the key record is bad: a 10-byte payload
// yields both, then MPKEYMSG_BADXDR for the two bytes left.
int MPKeyMsgParse(const uint8_t* payload, size_t len, MPKeyMsg* out)
{
    if (payload == nullptr || len < 8) return MPKEYMSG_SHORT;
    out->number = get_be32(payload);
    out->firstSeq = get_be32(payload + 4);
    return MPCryptKeyXdrDecode(payload + 8, len - 8, &out->key, nullptr) == 0 ? MPKEYMSG_OK : MPKEYMSG_BADXDR;
}

size_t MPKeyMsgEncode(const MPKeyMsg* msg, uint8_t* out, size_t size)
{
    // Keeps size - 8 below from wrapping round to a huge length.
    if (size < 8) return 0;
    put_be32(out, msg->number);
    put_be32(out + 4, msg->firstSeq);
    size_t x = MPCryptKeyXdrEncode(&msg->key, out + 8, size - 8);
    return x ? 8 + x : 0;
}

int MPReqCTChkeyMsgAlloc(uint32_t sid, MPReqCryptHndl* ctl, uint32_t seq, const MPKeyMsg* msg, uint8_t** out,
                         uint32_t* outLen, int ack)
{
    *out = nullptr;
    *outLen = 0;
    // The record is at most 36 bytes, so a fixed buffer stands in for a growable stream.
    uint8_t payload[8 + MPCRYPT_KEY_XDR_MAX];
    size_t n = MPKeyMsgEncode(msg, payload, sizeof payload);
    if (n == 0) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(MPL_ERR, "MPReqCTChkeyMsgAlloc[0x%x]: Failed to encode mpath-crypt key XDR message.", sid);
        return 1;
    }
    MPHdr h{};
    h.type = MPHDR_CONTROL;
    h.sid = sid;
    h.len = uint32_t(n);
    // The header's seq field carries the control code here; the real sequence number goes to
    // MPReqCTCntlMsgAlloc as its own argument.
    h.seq = ack ? MPCTL_KEY_ACK : MPCTL_KEY_SET;
    int rc = MPReqCTCntlMsgAlloc(ctl, seq, &h, payload, out, outLen);
    // Wiped before the result is looked at, so the key leaves the stack on success and failure
    // alike.
    explicit_bzero(payload, sizeof payload);
    if (rc != 0) {
        MPLOG(MPL_ERR, "MPReqCTChkeyMsgAlloc[0x%x]: Unable to build transmit change-key control message; error %d.",
              sid, int(MPErrorGet()));
        return 1;
    }
    return 0;
}

// With newestNum 5 and keySeq 6, number 6 is applied, or busy while either key flag is set; 5 is a
// repeat, and 4 or 7 a replay.
MPKeySetVerdict MPKeySetClassify(const MPKeyXState* st, uint32_t number)
{
    if (number == st->keySeq)
        return (st->flags & (MP_SESSF_LKEY | MP_SESSF_RKEY)) ? MPKEYSET_BUSY : MPKEYSET_APPLY;
    if (number == st->newestNum) return MPKEYSET_REPEAT;
    return MPKEYSET_REPLAY;
}

MPKeyAckVerdict MPKeyAckClassify(const MPKeyXState* st, uint32_t number)
{
    // The number is tested first, so a wrong one is a replay even when no key is pending.
    if (number != st->newestNum) return MPKEYACK_REPLAY;
    if (!(st->flags & MP_SESSF_LKEY)) return MPKEYACK_NOT_PENDING;
    return MPKEYACK_ACCEPT;
}

// Checks nothing itself: it relies on an MPKEYSET_APPLY verdict, where number equals keySeq, so
// that keySeq ends one above newestNum.
void MPKeySetApply(MPKeyXState* st, uint32_t number)
{
    st->newestNum = number;
    ++st->keySeq;
}
