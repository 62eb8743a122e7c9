// Session handles: the record, validation of handles against the set of live ones, the
// internal and application reference counts, the locks, the activity stamps, the statistics
// and the destroy path with its closing log lines.
//
// Lock order (whole kit): global session lock, session lock, global mux lock, mux lock, then
// the bitmap's and the I/O module's locks. The timeout module's lock may be taken under a
// session lock. Nothing calls out of a session (handlers, callbacks, closing a mux, freeing a
// request) with the session lock held.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/kit/mpevent.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq_sess.h"
#include "net/kit/mpthread.h"
#include "net/kit/mptime.h"

struct MPMuxHndlRec;
struct MPReqHndl;       // request handle (request module)
struct MPReqCryptHndl;  // crypt handle (crypt module)
struct MPSessHndlRec;
using MPSessHndl = MPSessHndlRec*;

enum : int32_t {
    MP_SESS_FREED = 0,       // the zeroed record
    MP_SESS_GONE = 1,        // being destroyed
    MP_SESS_CLOSED = 2,
    MP_SESS_PASSIVE = 3,     // listening
    MP_SESS_ACTIVE = 4,      // active, not connected
    MP_SESS_CONNECTING = 5,
    MP_SESS_CLONED = 6,      // cloned for an incoming connect, not yet reported
    MP_SESS_OPEN = 7,
};

enum : uint32_t { MP_SESS_KIND_ACTIVE = 0, MP_SESS_KIND_PASSIVE = 1 };

enum : uint32_t {
    MP_SESSF_REMOTE_CLOSED = 0x2,   // closed by the peer or by a failure
    MP_SESSF_LOCAL_CLOSED = 0x4,    // closed by the application
    MP_SESSF_LKEY = 0x100,          // local key change in progress
    MP_SESSF_RKEY = 0x200,          // remote key change in progress
    MP_SESSF_LHB = 0x400,           // local heartbeat option change in progress
    MP_SESSF_RHB = 0x800,           // remote heartbeat option change in progress
    MP_SESSF_HNDLR_RUNNING = 0x1000,
    MP_SESSF_HNDLR_WAIT = 0x4000,   // a thread waits to replace the handler
};

// Server-request handler: (session, user data, code, data, length, server-request handle).
using MPSReqHndlr = int (*)(MPSessHndl sess, void* user, unsigned code, const void* data, unsigned length,
                            void* sreq);
using MPSessDestroyCBF = void (*)(MPSessHndl sess, void* user);

// A list of requests (the request module owns the records).
struct MPSessReqList {
    MPReqHndl* first;
    uint32_t count;
};

struct MPSessCryptList {
    MPReqCryptHndl* first;
    uint32_t count;
};

struct MPSessOptList {
    void* first;    // option nodes (option module)
    uint32_t count;
};

// Statistics block: 40 u32 words (160 bytes), in wire order of the statistics call.
enum : uint32_t {
    MP_SSTAT_CLONES = 0,
    MP_SSTAT_CLONES_CLOSED = 1,
    MP_SSTAT_TIMES = 2,             // 8 words: data rx, data tx, rx, tx (sec, ms), filled when read
    MP_SSTAT_SREQ_RX = 10,
    MP_SSTAT_SREQ_RX_BYTES = 11,
    MP_SSTAT_ZERO0 = 12,            // stays 0
    MP_SSTAT_ZERO0_BYTES = 13,
    MP_SSTAT_SREQ_DROPPED = 14,
    MP_SSTAT_SREQ_DROPPED_BYTES = 15,
    MP_SSTAT_SREQ_NORESP = 16,
    MP_SSTAT_SREQ_COMPLETED = 17,
    MP_SSTAT_RESP_TX_BYTES = 18,
    MP_SSTAT_RESP_RESENT = 19,
    MP_SSTAT_RESP_RESENT_BYTES = 20,
    MP_SSTAT_SREQ_BADCRYPT = 21,
    MP_SSTAT_SREQ_BADCRYPT_BYTES = 22,
    MP_SSTAT_CREQ_TX = 23,
    MP_SSTAT_CREQ_TX_BYTES = 24,
    MP_SSTAT_CREQ_RESENT = 25,
    MP_SSTAT_CREQ_RESENT_BYTES = 26,
    MP_SSTAT_ZERO1 = 27,            // stays 0
    MP_SSTAT_ZERO1_BYTES = 28,
    MP_SSTAT_RESP_DELIVERED = 29,
    MP_SSTAT_RESP_DELIVERED_BYTES = 30,
    MP_SSTAT_RESP_DROPPED = 31,
    MP_SSTAT_RESP_DROPPED_BYTES = 32,
    MP_SSTAT_CREQ_TIMEDOUT = 33,
    MP_SSTAT_RESP_BADCRYPT = 34,
    MP_SSTAT_RESP_BADCRYPT_BYTES = 35,
    MP_SSTAT_WORDS = 40,
};

constexpr uint32_t MP_SESS_PARAMS = 18;

struct MPSessHndlRec {
    // Place in a session list of its mux; guarded by that mux's lock. Both null when the
    // session is on no list.
    MPSessHndl muxNext, muxPrev;
    // Place in the global list of active sessions; guarded by the global session lock.
    MPSessHndl actNext, actPrev;
    MPSessHndl parent;              // listening session of a clone (referenced until the clone goes)
    uint32_t kind;
    uint32_t flags;
    uint32_t proto;                 // protocol of the first address element (2 TCP, 3 UDP, 4 MP)
    uint32_t protoType;             // 1 reliable, 2 unreliable
    MPSReqHndlr handler;
    void* handlerArg;
    uint32_t handlerThread;         // thread running the handler, 0 when none
    MPSessDestroyCBF destroyCBF;
    // Written under the session lock; read without it by the mux's lookups.
    std::atomic<int32_t> state;
    int32_t refs;                   // internal references
    int32_t userRefs;               // application references
    MPMutex lock;
    MPEvent event;                  // wakes a thread waiting to replace the handler
    MPMuxHndlRec* mux;
    MPADDR localMP, remoteMP;
    TLADDR localAddr, remoteAddr;
    uint32_t params[MP_SESS_PARAMS];
    uint32_t connId;
    MPEvent connectEvent;
    uint32_t localId, peerId;       // ids carried in headers
    // Secret of a UDP session accepted from a connect, told to the peer in the connect-ack; a
    // peer at a new address shows it to keep the session (0: none, the peer is an older kit).
    std::atomic<uint64_t> pathToken;
    uint32_t nextCReqSeq, highSReqSeq;
    MPTime lastTx, lastRx, lastDataTx, lastDataRx;
    MPReqHndl* lastTxCReq;          // request references kept for the closing log
    MPReqHndl* lastRxCReq;
    MPReqHndl* lastTxSReq;
    MPReqHndl* lastRxSReq;
    MPSessReqList creqs, sreqs, zombies;
    uint32_t keySeq;
    MPReqCryptHndl* ctlCrypt;
    MPSessCryptList dataCrypts;
    MPSessOptList options;
    uint32_t optionSeq;
    uint32_t stats[MP_SSTAT_WORDS];
};

// Calls out of the destroy path into the request, crypt and session modules. Any entry may be
// null. `activeCleanup` runs for an active session (finishing its requests, retiring its crypt
// handles); `closingLog` writes the per-request closing lines after the statistics lines.
struct MPSessDestroyHooks {
    void (*activeCleanup)(MPSessHndl sess);
    void (*closingLog)(MPSessHndl sess);
};
void MPSessDestroyHooksSet(const MPSessDestroyHooks* hooks);

int MPSessModuleInit();
int MPSessModuleCleanup();

MPSessHndl MPSessHndlAlloc(uint32_t kind);
void MPSessHndlFree(MPSessHndl sess);

void MPSessLock(MPSessHndl sess);
void MPSessUnlock(MPSessHndl sess);

// Under the global session lock (the caller holds it).
void MPSessHashAdd(MPSessHndl sess);
void MPSessHashRemove(MPSessHndl sess);
void MPSessActiveListAdd(MPSessHndl sess);
void MPSessActiveListRemove(MPSessHndl sess);
uint32_t MPSessActiveCount();

// A referenced open session (state above 2) or NULL with error 1.
MPSessHndl MPSessHold(MPSessHndl handle);
// As MPSessHold with the global session lock already held.
MPSessHndl MPSessFind(MPSessHndl handle);
// A referenced valid session (state above 1) or NULL with error 1.
MPSessHndl MPSessValidate(MPSessHndl handle);
void MPSessRelease(MPSessHndl sess);
// 1 when the handle is a live session (any state); for tests and diagnostics.
int MPSessIsLive(MPSessHndl handle);

int MPSessUserRefInc(MPSessHndl handle);
int MPSessUserRefDec(MPSessHndl handle);
int MPSessUserRefGet(MPSessHndl handle, int32_t* out);

// Stamps of active sessions; the Locked forms take the session lock.
void MPSessTxStamp(MPSessHndl sess);
void MPSessRxStamp(MPSessHndl sess);
void MPSessDataTxStamp(MPSessHndl sess);
void MPSessDataRxStamp(MPSessHndl sess);
void MPSessTxStampLocked(MPSessHndl sess);
void MPSessRxStampLocked(MPSessHndl sess);
void MPSessDataTxStampLocked(MPSessHndl sess);
void MPSessDataRxStampLocked(MPSessHndl sess);

int MPSessGetTlAddr(MPSessHndl handle, TLADDR* out, int local);
MPADDR MPSessLocalMPAddr(MPSessHndl handle);
MPADDR MPSessRemoteMPAddr(MPSessHndl handle);
uint32_t MPSessKindGet(MPSessHndl handle);
int MPSessIsActive(MPSessHndl handle);
int MPSessIsPassive(MPSessHndl handle);
int MPSessIsCloned(MPSessHndl handle);
void* MPSessUserDataGet(MPSessHndl handle);

int MPSessDestroyCBFSet(MPSessHndl handle, MPSessDestroyCBF cbf);
int MPSessSReqHndlrSet(MPSessHndl handle, MPSReqHndlr handler, void* arg);

// Handler-call bracket for the request module: marks the handler as running on this thread,
// and on return wakes a thread waiting to replace it. Under the session lock.
void MPSessHndlrEnter(MPSessHndl sess);
void MPSessHndlrLeave(MPSessHndl sess);

// The opening line of a session (level 6).
void MPSessOpenLog(MPSessHndl sess);
