// Sessions live: open, clone, close and the connect handshake; heartbeats and session timers;
// the session-bound half of key exchange; the start of the request layer (one-way requests
// and server-request delivery); the kit's interface to the application and kit start / stop.
//
// Threads: opens block their caller for the handshake; connects, acks, disconnects, data and
// heartbeats arrive on the I/O thread; heartbeat timers run on the timer thread. No session
// lock is held across a send to the handler, a mux operation that closes, or a wait.
#pragma once
#include <cstdint>

#include "net/kit/mpcrypt.h"
#include "net/kit/mphdr.h"
#include "net/kit/mpio.h"
#include "net/kit/mprq_hndl.h"
#include "net/kit/mprq_req.h"

// Parameter words of a session.
enum : uint32_t {
    MP_SP_HB_TX = 0,          // own heartbeat period, ms (0: no heartbeats)
    MP_SP_HB_RX = 1,          // own receive allowance, in the peer's periods (0: no receive timeout)
    MP_SP_PEER_HB_TX = 2,     // the peer's period (from the handshake)
    MP_SP_PEER_HB_RX = 3,     // the peer's allowance (from the handshake)
    MP_SP_REQ_TMO = 4,
    MP_SP_REQ_TRIES = 5,
    MP_SP_REQ_PER_TRY = 6,
    MP_SP_WINDOW = 7,
    MP_SP_ZOMBIES = 8,
    MP_SP_CONN_TMO = 9,
    MP_SP_CONN_TRIES = 10,
    MP_SP_CONN_PER_TRY = 11,
    MP_SP_OPT_TMO = 12,
    MP_SP_OPT_TRIES = 13,
    MP_SP_OPT_PER_TRY = 14,
    MP_SP_KEY_TMO = 15,
    MP_SP_KEY_TRIES = 16,
    MP_SP_KEY_PER_TRY = 17,
};

// Session option ids.
enum : uint32_t {
    MP_SOPT_HB_TX = 0x10000,
    MP_SOPT_HB_RX = 0x10001,
    MP_SOPT_WINDOW = 0x10002,
    MP_SOPT_ZOMBIES = 0x10003,
    MP_SOPT_CONN_TMO = 0x10004,
    MP_SOPT_CONN_TRIES = 0x10005,
    MP_SOPT_REQ_TMO = 0x10006,
    MP_SOPT_REQ_TRIES = 0x10007,
    MP_SOPT_CTL_KEY = 0x10008,   // value: address of an MPCryptKey
    MP_SOPT_DATA_KEY = 0x10009,  // value: address of an MPCryptKey
    MP_SOPT_FIRST = 0x10000,
    MP_SOPT_LAST = 0x10009,
};

constexpr uint32_t MP_PROTO_VERSION = 102;
constexpr uint32_t MP_OPT_LIST_MAX = 127;     // option pairs read from a terminated list
constexpr uint32_t MP_SREQ_REMOTE_OPEN = 2034;
constexpr uint32_t MP_SREQ_REMOTE_CLOSE = 2035;
enum : uint32_t {
    MP_CLOSE_PEER = 0,
    MP_CLOSE_CHANNEL = 1,
    MP_CLOSE_HEARTBEAT = 2,
    MP_CLOSE_ZOMBIES = 3,
};

// The two default parameter tables (reliable and unreliable).
extern const uint32_t MPSessParamsTCP[MP_SESS_PARAMS];
extern const uint32_t MPSessParamsUDP[MP_SESS_PARAMS];

// Drop counters of the session layer (module-wide): what a peer sent that was refused.
struct MPSessCounters {
    uint32_t malformed;     // control messages too short, wrong version, wrong ids
    uint32_t badCheck;      // control messages whose checksum or crypt check failed
    uint32_t unknownCode;   // control codes nobody handles
    uint32_t keyDropped;    // key-set / key-ack messages refused (replay, busy, not pending)
    uint32_t reqDropped;    // data messages dropped (window, crypt check, no memory, responses)
    uint32_t handshakeLost; // connect-acks for no connecting session
    uint32_t pathChallenged; // challenges sent to a session's peer seen at a new address
    uint32_t pathMoved;     // sessions whose peer moved after echoing a challenge
    uint32_t pathRefused;   // echoes that moved nothing, challenges not sent (rate, size)
};
void MPSessCountersGet(MPSessCounters* out);
// Called on the kit's I/O thread after an accepted datagram session's peer moved to the address
// `to` (it echoed the challenge sent there); the session's remote address is already the new one.
// nullptr: none. The program may not close the session from the hook.
using MPSessPathMoveHook = void (*)(MPSessHndl s, const MPInetAddr* to);
void MPSessPathMoveHookSet(MPSessPathMoveHook hook);
void MPSessCountersReset();

// ---- open, clone, close, handshake ----
MPSessHndl MPSessOpenInternal(uint32_t type, const TLADDR* local, const TLADDR* remote, MPSReqHndlr handler,
                              void* user, const MPOpt* pairs, uint32_t count);
MPSessHndl MPSessClone(MPSessHndl listener);
void MPSessClose(MPSessHndl sess);
int MPSessActiveInit(MPSessHndl sess);
void MPSessActiveCleanup(MPSessHndl sess);
int MPSessConnectReq(MPSessHndl sess);
// The opener's poll: while MPSessOpenEx waits for a connect-ack on this thread, fn(user) is called
// (without any kit lock held) at least every MP_CONNECT_POLL_MS; a result of 0 gives the open up
// (NULL, error MP_ERR_NOCONNACK) at once. Per thread; fn NULL removes it. Lets a program keep its
// window alive and its player cancel during the handshake. Deviation: an entry of our own; the
// opener otherwise blocks for the whole handshake.
using MPConnectPollFn = int (*)(void* user);
constexpr uint32_t MP_CONNECT_POLL_MS = 50;
void MPSessConnectPollSet(MPConnectPollFn fn, void* user);
int MPSessDisconnectReq(MPSessHndl sess);
void MPSessConnectHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
void MPSessConnectAckHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                           uint32_t ctLen);
void MPSessDisConnectHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                           uint32_t ctLen);
void MPSessControlHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
void MPSessRemoteOpen(MPSessHndl sess);
void MPSessRemoteClose(MPSessHndl sess, uint32_t reason);
// Installs the session layer behind the mux and the destroy path (kit start does this).
void MPSessLayerInstall();
// Takes it away again (kit stop).
void MPSessLayerUninstall();

// Session options (0x10000-0x10007 at open, option-set / option-ack messages) belong to the
// option module (mprq_opt); MPSessLayerInstall gives it the session layer's calls.


// ---- heartbeats and timers ----
int MPSessTimersStart(MPSessHndl sess);
void MPSessTimersStop(MPSessHndl sess);
int MPSessTxTimerStart(MPSessHndl sess);
int MPSessTimerStop(MPSessHndl sess);
int MPSessRxTimerStart(MPSessHndl sess);
int MPSessRxTimerStop(MPSessHndl sess);
void MPSessTxTimer(uintptr_t arg);
void MPSessRxTimer(uintptr_t arg);
int MPSessHeartbeatReq(MPSessHndl sess);
void MPSessHeartbeatHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                          uint32_t ctLen);

// ---- keys ----
int MPSessCntlKeySetInternal(MPSessHndl sess, const MPCryptKey* key);
int MPSessCntlKeySet(MPSessHndl handle, const MPCryptKey* key);
int MPSessCntlKeyGetInternal(MPSessHndl sess, MPCryptKey* key);
int MPSessCntlKeyGet(MPSessHndl handle, MPCryptKey* key);
int MPSessDataKeySetInternal(MPSessHndl sess, const MPCryptKey* key, int send);
int MPSessDataKeySet(MPSessHndl handle, const MPCryptKey* key, int send);
int MPSessDataKeyGetInternal(MPSessHndl sess, MPCryptKey* key);
int MPSessDataKeyGet(MPSessHndl handle, MPCryptKey* key);
void MPSessDataKeySetHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                           uint32_t ctLen);
void MPSessDataKeyAckHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                           uint32_t ctLen);
// The newest active data handle (the one new messages use); session lock held.
MPReqCryptHndl* MPSessDataKeyCurrent(MPSessHndl sess);

// ---- requests ----
MPReqHndl* MPCReqCreate(MPSessHndl sess, uint32_t code, const void* data, uint32_t len);
int MPCReqNoResp(MPSessHndl handle, uint32_t code, const void* data, uint32_t len);
// Requests with a response: the callback runs exactly once when the result is 0 (response,
// status 13 timed out, 8 a retransmission failed, 19 session destroyed first), never when 1.
int MPCReqInternal(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, MPCReqRespCB cb, void* arg,
                   const MPOpt* pairs, uint32_t count);
int MPCReq(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, MPCReqRespCB cb, void* arg);
// Options: (id, value) pairs of uint32_t ended by id 0xffffffff (-1): 0x10006 timeout in ms,
// 0x10007 transmissions (unreliable sessions only).
int MPCReqEx(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, MPCReqRespCB cb, void* arg, ...);
// Blocks until the response callback has run; never from the I/O thread (inside a handler or
// response callback it is refused with 4). Result: the response status, 3 response longer than
// `size` (copied up to `size`), 4 not sent.
uint32_t MPCReqSync(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, void* resp, uint32_t size);
uint32_t MPCReqSyncEx(MPSessHndl handle, uint32_t code, const void* data, uint32_t len, void* resp, uint32_t size,
                      ...);
// Retransmit timer; session lock held. The armed timer holds a reference on the request. Set
// returns 0 armed, 1 not armed (the request then cannot time out: the callers end it).
int MPCReqTmoSet(MPReqHndl* req);
void MPCReqTmoClear(MPReqHndl* req);
void MPCReqTmo(uintptr_t arg);
void MPCReqRespHndlr(MPSessHndl sess, MPReqHndl* req, const void* data, uint32_t len);
void MPRespHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
MPReqHndl* MPSessCReqFind(MPSessHndl sess, uint32_t seq);  // with a reference, or NULL
// Client-request list (order of creation) and zombie list; session lock held; each membership
// holds a reference.
void MPSessCReqListAdd(MPSessHndl sess, MPReqHndl* req);
void MPSessCReqListRemove(MPSessHndl sess, MPReqHndl* req);
void MPSessZombieListAdd(MPSessHndl sess, MPReqHndl* req);
void MPSessZombieListRemove(MPSessHndl sess, MPReqHndl* req);
int MPCReqTx(MPReqHndl* req, int first);
void MPCReqFinish(MPSessHndl sess, MPReqHndl* req);
int MPSReqTx(MPReqHndl* req, int first);
void MPSessDataHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
void MPReqHdrHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
void MPSessUpperLayerSReqHndlr(MPSessHndl sess, MPReqHndl* sreq, const void* data, uint32_t len);
void MPSReqComplete(MPSessHndl handle, void* sreq, uint32_t status, const void* data, uint32_t len);
void MPSReqNosRespComplete(MPSessHndl handle, void* sreq);
void MPSReqGC(MPSessHndl sess);
// An internally generated server request (2034, 2035) entered into the list in state 2 and
// delivered; `data` (at most 4 bytes) is copied.
void MPSReqInternalDeliver(MPSessHndl sess, uint32_t code, uint32_t seq, uint32_t status, const void* data,
                           uint32_t len);
void MPSessReqActiveCleanup(MPSessHndl sess);
// Server-request list (ordered by sequence) and zombie list; session lock held; each
// membership holds a reference.
void MPSessSReqListInsert(MPSessHndl sess, MPReqHndl* req);
void MPSessSReqListRemove(MPSessHndl sess, MPReqHndl* req);
MPReqHndl* MPSessSReqFind(MPSessHndl sess, uint32_t seq);  // with a reference, or NULL
uint32_t MPSReqSeqGet(const void* sreq);

// ---- the application's interface and kit start / stop ----
int MPReqModuleInit();
int MPReqModuleCleanup();
// 1 while the kit is started (tests).
int MPReqModuleStarted();
// Options: (id, value) pairs of uint32_t ended by id 0xffffffff (-1).
MPSessHndl MPSessOpenEx(uint32_t type, const TLADDR* local, const TLADDR* remote, MPSReqHndlr handler, void* user,
                        ...);
MPSessHndl MPSessOpenSockAddr(uint32_t type, int unreliable, const uint8_t* local, const uint8_t* remote,
                              MPSReqHndlr handler, void* user);
int MPSessStatGet(MPSessHndl handle, uint32_t* out);  // 40 words
int MPSessMuxStatGet(MPSessHndl handle, void* buf, uint32_t* len);
int MPSessIsOpen(MPSessHndl handle);
int MPSessIsUnreliable(MPSessHndl handle);
