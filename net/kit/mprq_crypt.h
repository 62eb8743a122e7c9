// Crypt handles: a crypt object with its key, state and sequence range; the session's list
// of data handles; the receive checks; the key record's XDR form and the key-set / key-ack
// bookkeeping.
//
// In this build every crypt object only gathers (see mpcrypt.h): no key, of any type, makes
// a message confidential or tamper-proof. Key bytes are never logged.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/kit/mpcrypt.h"
#include "net/kit/mprq_hndl.h"

enum : uint32_t {
    MPCH_NEW = 1,
    MPCH_RETIRED = 2,   // freed
    MPCH_RETIRING = 3,  // freed when its use count drops to 0
    MPCH_WAIT_ACK = 4,  // key-set sent, waiting for the ack
    MPCH_ACTIVE = 5,
};

struct MPReqCryptHndl {
    MPReqCryptHndl* next;  // session's data-handle list, newest first
    MPReqCryptHndl* prev;
    uint32_t linked;
    MPCryptObj* obj;
    uint32_t keySeq;       // key-change number under which the key was set
    int32_t useCount;
    uint32_t state;
    uint32_t blockFactor;  // 8 for block keys, else 1
    uint32_t firstSeq;     // first data sequence protected by this key
    uint32_t lastSeq;      // last data sequence of a retiring key
};

// Reference-counted start of the crypt-handle module: the heap and the plain-text handle.
// 0 success, 1 failure.
int MPModuleInit();
int MPModuleCleanup();
int MPReqCryptHndlHeapInit();
// The module's plain-text handle (NULL before MPModuleInit).
MPReqCryptHndl* MPReqCryptHndlPlain();

// A new handle (state MPCH_NEW) for the key; NULL with error 3 for an unknown type or no
// memory, error 1 when the crypt object cannot be created.
MPReqCryptHndl* MPReqCryptHndlAlloc(const MPCryptKey* key);
void MPReqCryptHndlFree(MPReqCryptHndl* h);
int MPReqCryptHndlIsUsable(const MPReqCryptHndl* h);   // state above 2
int MPReqCryptHndlIsActive(const MPReqCryptHndl* h);   // state above 4
uint32_t MPReqCryptHndlBlockFactor(const MPReqCryptHndl* h);
size_t MPReqCryptHndlLiveCount();  // handles allocated and not freed (for leak checks)

// Session's list of data handles (session lock held; the Locked forms take it).
void MPSessDataKeyAdd(MPSessHndl sess, MPReqCryptHndl* h);
void MPSessDataKeyRemove(MPSessHndl sess, MPReqCryptHndl* h);
void MPSessDataKeyAddLocked(MPSessHndl sess, MPReqCryptHndl* h);
void MPSessDataKeyRemoveLocked(MPSessHndl sess, MPReqCryptHndl* h);
uint32_t MPSessDataKeyCount(MPSessHndl sess);
MPReqCryptHndl* MPSessDataKeyHead(MPSessHndl sess);

// Use counts (session lock held; UnuseLocked takes it). The last unuse of a retiring handle
// retires it: unlinks and frees it. `sess` may be NULL for a handle on no list.
void MPReqCryptHndlUse(MPSessHndl sess, MPReqCryptHndl* h);
void MPReqCryptHndlUnuse(MPSessHndl sess, MPReqCryptHndl* h);
void MPReqCryptHndlUnuseLocked(MPSessHndl sess, MPReqCryptHndl* h);
void MPReqCryptHndlRetire(MPSessHndl sess, MPReqCryptHndl* h);

// Receive checks: gather the cipher-text part through the handle into `out` (room `size`);
// 0 = accepted, 1 = refused. Control: the checksum over header and gathered part is 0.
// Data: the 2-byte trailer equals the low 16 bits of `seq`.
int MPReqCTCntlMsgCheck(MPReqCryptHndl* h, uint32_t seq, const uint8_t* hdr, size_t hdrLen,
                        const uint8_t* ct, size_t ctLen, uint8_t* out, size_t size);
int MPReqCTMsgCheck(MPReqCryptHndl* h, uint32_t seq, const uint8_t* ct, size_t ctLen, uint8_t* out,
                    size_t size);

// Key record in XDR form: type (4 bytes), then for types 0 and 2 eight 16-bit words (each in
// a 4-byte unit, read little-endian from the key bytes), for type 3 two 32-bit words (read
// little-endian), for type 1 nothing. Encode returns the length (at most 36) or 0; decode
// returns 0 and the bytes used, or 1 for a short or malformed record.
enum { MPCRYPT_KEY_XDR_MAX = 36 };
size_t MPCryptKeyXdrEncode(const MPCryptKey* key, uint8_t* out, size_t size);
int MPCryptKeyXdrDecode(const uint8_t* in, size_t len, MPCryptKey* key, size_t* used);

// Key-set / key-ack payload: key-change number, first data sequence (both big-endian), the
// key record in XDR form.
struct MPKeyMsg {
    uint32_t number;
    uint32_t firstSeq;
    MPCryptKey key;
};
enum { MPKEYMSG_OK = 0, MPKEYMSG_SHORT = 1, MPKEYMSG_BADXDR = 2 };
int MPKeyMsgParse(const uint8_t* payload, size_t len, MPKeyMsg* out);
size_t MPKeyMsgEncode(const MPKeyMsg* msg, uint8_t* out, size_t size);

// Builds a key-set (ack 0) or key-ack (ack 1) control message with sender id `sid` through
// the control handle, `seq` being the key-change number. 0 success, 1 failure.
int MPReqCTChkeyMsgAlloc(uint32_t sid, MPReqCryptHndl* ctl, uint32_t seq, const MPKeyMsg* msg,
                         uint8_t** out, uint32_t* outLen, int ack);

// Key-exchange bookkeeping over the state the session keeps for it.
struct MPKeyXState {
    uint32_t keySeq;       // key-change sequence: the number the next change will carry
    uint32_t newestNum;    // key-change number of the newest data handle
    uint32_t flags;        // MP_SESSF_LKEY / MP_SESSF_RKEY
};
enum MPKeySetVerdict {
    MPKEYSET_APPLY,   // a new change: install the key, answer with an ack
    MPKEYSET_REPEAT,  // the change already applied (its ack lost): answer again, change nothing
    MPKEYSET_BUSY,    // another change is in progress: drop
    MPKEYSET_REPLAY,  // unexpected number: drop
};
enum MPKeyAckVerdict {
    MPKEYACK_ACCEPT,       // activate the newest handle, wake the waiting sender
    MPKEYACK_REPLAY,       // number is not the newest handle's: drop
    MPKEYACK_NOT_PENDING,  // no local change in progress: drop
};
MPKeySetVerdict MPKeySetClassify(const MPKeyXState* st, uint32_t number);
MPKeyAckVerdict MPKeyAckClassify(const MPKeyXState* st, uint32_t number);
// Applies a key-set classified MPKEYSET_APPLY: the number becomes the newest, the sequence
// grows by one.
void MPKeySetApply(MPKeyXState* st, uint32_t number);
