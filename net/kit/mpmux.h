// Mux channels: one I/O channel carries the messages of every session between the same pair
// of transport addresses. The mux opens and shares channels, accepts peers on listening
// channels, assigns local session ids, delimits incoming messages with its receive machine
// and routes them to sessions. All receiving runs on the kit's I/O thread.
#pragma once
#include <cstdint>
#include <vector>

#include "net/kit/mpbmap.h"
#include "net/kit/mpfrag.h"
#include "net/kit/mphdr.h"
#include "net/kit/mpio.h"
#include "net/kit/mprq_hndl.h"

enum : int32_t {
    MP_MUX_FREED = 0,
    MP_MUX_DESTROYING = 1,
    MP_MUX_CLOSING = 2,
    MP_MUX_OPENING = 3,
    MP_MUX_NEW = 4,       // cloned from a listening mux, no session yet
    MP_MUX_OPEN = 5,
};
enum : uint32_t { MP_MUX_PASSIVE = 0, MP_MUX_ACTIVE = 1 };

// Largest cipher-text part (cipher-text header, data, pad, trailer) the receiver takes. The
// header can name up to 16 MB; larger messages are refused (a stream mux closes, a datagram
// is dropped) instead of being allocated.
constexpr uint32_t MP_MUX_MSG_MAX = 65536;
// Live muxes cloned from one listening mux, and sessions one mux accepts from connects.
constexpr uint32_t MP_MUX_MAX_CLONES = 64;
constexpr uint32_t MP_MUX_MAX_SESSIONS = 64;
// Highest local session id: data headers carry at most 2046.
constexpr uint32_t MP_MUX_MAX_ID = 2046;

// A session list. Passive lists are shared by a listening mux and its clones.
struct MPMuxSessList {
    int32_t users;       // muxes sharing it (passive lists only)
    MPSessHndl first;
    int32_t count;
};

// Receive machine states.
enum : uint32_t {
    MP_RX_START = 0,     // set up for a new header
    MP_RX_HDR3 = 1,      // the first 3 header bytes
    MP_RX_HDR = 2,       // the rest of the plain-text part
    MP_RX_UNPACK = 3,
    MP_RX_BODY = 4,      // the cipher-text part
    MP_RX_DRAIN = 5,     // dropping a message that could not be stored
    MP_RX_DELIVER = 6,
};

struct MPMuxRxRec {
    uint32_t state;
    uint32_t have;                 // header bytes in hdr
    uint8_t hdr[MPHDR_MAX_LEN];    // plain-text part of the message being read
    MPHdr h;
    uint32_t expected;             // cipher-text part length
    uint32_t residual;             // bytes of it still to come
    std::vector<uint8_t> buf;      // assembly buffer: grows to the largest message, reused
    MPFragRx frag;                 // datagram muxes: messages that span datagrams
};

// Where the receive machine hands complete messages: the unpacked plain-text header, the
// plain-text header bytes, and the cipher-text part (valid only during the call). Returns
// false to stop the machine (the mux closed or must close).
using MPMuxRxSink = bool (*)(void* ctx, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);

enum : int {
    MP_RX_WAIT = 0,          // everything taken; waits for more bytes
    MP_RX_STOPPED = 1,       // the sink stopped it
    MP_RX_BAD_HDRLEN = 2,    // invalid first byte: the framing is lost
    MP_RX_BAD_UNPACK = 3,
    MP_RX_TOO_LONG = 4,      // stream message over MP_MUX_MSG_MAX
};

// Drop counters of the receive side (module-wide, for tests and diagnostics).
struct MPMuxCounters {
    uint32_t delivered;      // messages handed on
    uint32_t malformed;      // short datagrams, bad control lengths, short connects, pieces
                             // whose header or length no sender makes
    uint32_t unknownId;      // data messages for no session
    uint32_t oversize;       // messages over MP_MUX_MSG_MAX
    uint32_t lost;           // partly assembled datagram messages given up for room
    uint32_t trailing;       // datagram bytes after a complete message
    uint32_t nomem;          // messages drained for want of memory
    uint32_t refused;        // clones and sessions refused by the caps
    uint32_t failures;       // muxes closed by a receive failure
    uint32_t duplicates;     // pieces that were already there
    uint32_t stale;          // pieces of a message handed on or given up
    uint32_t conflicts;      // pieces naming a message in assembly with another count or check
    uint32_t badChecks;      // messages put together whose CRC-32C did not match
};
void MPMuxCountersGet(MPMuxCounters* out);
void MPMuxCountersReset();

void MPMuxRxReset(MPMuxRxRec* rx);
// Stream form: any split of the byte stream gives the same messages in the same order.
int MPMuxRxStream(MPMuxRxRec* rx, const uint8_t* data, uint32_t len, MPMuxRxSink sink, void* ctx);
// Datagram form: `data` is one whole datagram. A datagram carries one whole message, or one
// framed piece of a longer one (net/kit/mpfrag.h); pieces are put together by their message id
// and index, whatever their order, and the message is handed on once it is complete and checked.
int MPMuxRxDgram(MPMuxRxRec* rx, const uint8_t* data, uint32_t len, MPMuxRxSink sink, void* ctx);

struct MPMuxHndlRec {
    MPMuxHndlRec* next;            // its kind's mux list; guarded by the global mux lock
    MPMuxHndlRec* prev;
    MPMutex lock;                  // guards state, refs, io, active, ids
    int32_t state;
    int32_t refs;
    uint32_t kind;
    uint32_t dataType;             // MP_IO_STREAM or MP_IO_DGRAM
    uint32_t cloned;               // made by accepting on a listening mux (set before it is shared)
    MPIOHndl io;
    MPMuxSessList* passive;        // guarded by the global mux lock (shared with clones)
    MPMuxSessList* active;
    MPBMap* ids;
    MPMuxRxRec rx;                 // I/O thread only
    // A new datagram mux whose peer proved it is an open session's peer at a new address: that
    // session's mux (referenced) moves to this mux's remote address once this mux is closed.
    // I/O thread only.
    MPMuxHndlRec* moveTo;
    MPInetAddr moveAddr;
};
using MPMuxHndl = MPMuxHndlRec*;

// Calls into the session layer. Every entry may be null (the message is then dropped).
// Sessions passed to data, control, connect and connectAck are unreferenced: the callee
// validates them. clone gets a referenced listening session and returns a new session in the
// live set, or NULL. remoteClose gets a referenced session. The mux does not write the peer id
// from a connect-ack: connectAck finds it in the header's sid and records it with
// MPMuxSessPeerIdSet only when it accepts the ack.
struct MPMuxSessOps {
    void (*data)(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
    void (*control)(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
    void (*connect)(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
    void (*connectAck)(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
    MPSessHndl (*clone)(MPSessHndl listener);
    void (*remoteClose)(MPSessHndl s, uint32_t reason);
    // A message other than a connect on a new datagram mux (a peer the listening channel does
    // not know by its address): the session layer may challenge it or move a session to it.
    // Called before the mux closes as after any such message.
    void (*stranger)(MPMuxHndl fresh, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
};
void MPMuxSessOpsSet(const MPMuxSessOps* ops);

int MPMuxModuleInit();
int MPMuxModuleCleanup();

int MPMuxSessAdd(MPSessHndl sess, const TLADDR* local, const TLADDR* remote, int create, const MPOpt* opts,
                 uint32_t count);
void MPMuxSessRemove(MPSessHndl sess);
MPSessHndl MPMuxLocalIdToSess(MPMuxHndl mux, uint32_t id);
// ---- a peer at a new address (a router that forgot its mapping) ----
// The first session, on an open datagram mux accepted from the same listening channel as the
// new mux `fresh`, for which match(session, arg) is true; unreferenced (the caller validates).
// `match` runs under that mux's lock (ids and peer ids may be read) and must not block.
MPSessHndl MPMuxSiblingFind(MPMuxHndl fresh, bool (*match)(MPSessHndl s, void* arg), void* arg);
// Sends on a new (or open) mux, to its peer. Bytes sent or -1.
int32_t MPMuxTxNew(MPMuxHndl mux, const void* buf, uint32_t len);
// The peer address of a mux's channel; 0 / 1.
int MPMuxRemoteGet(MPMuxHndl mux, MPInetAddr* out);
// Called from the stranger hook: once `fresh` closes (at the end of its receive event), the
// session mux `target` moves to fresh's peer address. 0 recorded, 1 refused.
int MPMuxMoveSet(MPMuxHndl fresh, MPMuxHndl target);
// The session of this mux whose peer id is `id` (connected sessions only: open, or cloned and
// about to report), unreferenced; the most recently attached one if several match. Routes
// the control messages whose header names the sender's own id.
MPSessHndl MPMuxPeerIdToSess(MPMuxHndl mux, uint32_t id);
// Records a session's peer id; the session lock is held. Peer ids are written under the
// session's mux lock as well, so the mux's routing reads them under its own lock.
void MPMuxSessPeerIdSet(MPSessHndl sess, uint32_t id);
// A session's peer id (the id the peer's own end of the session has), read under its mux lock;
// 0xffffffff for NULL.
uint32_t MPMuxSessPeerIdGet(MPSessHndl sess);
// True on a thread running a mux receive or accept handler (the kit's I/O thread inside its
// dispatch): such a thread must not wait for transmit room.
bool MPMuxInRxHandler();
int32_t MPMuxTx(MPMuxHndl mux, const void* buf, uint32_t len);
int32_t MPMuxTxV(MPMuxHndl mux, const MPIOBuf* bufs, uint32_t count);
int MPMuxGetTlAddr(MPMuxHndl mux, TLADDR* out, int local);
int MPMuxIOOptionsSet(MPMuxHndl mux, const MPOpt* opts, uint32_t count);
int MPMuxIOOptionsGet(MPMuxHndl mux, uint32_t id, intptr_t* out);
int MPMuxStatisticsGet(MPMuxHndl mux, void* buf, uint32_t* len);
void MPMuxClose(MPMuxHndl mux);

void MPMuxRxEventHndlr(void* arg, uint32_t events);
void MPMuxAcceptEventHndlr(void* arg, uint32_t events);

MPMuxHndl MPMuxOpen(uint32_t kind, const TLADDR* local, const TLADDR* remote, const MPOpt* opts, uint32_t count);
MPMuxHndl MPMuxClone(MPMuxHndl passive);
MPMuxHndl MPMuxFindAddr(uint32_t kind, const TLADDR* local, const TLADDR* remote);
void MPMuxControlHndlr(MPMuxHndl mux, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
void MPMuxConnectHndlr(MPMuxHndl mux, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
void MPMuxConnectAckHndlr(MPMuxHndl mux, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
MPMuxHndl MPMuxHold(MPMuxHndl mux);       // an open mux, referenced; NULL otherwise
MPMuxHndl MPMuxHoldValid(MPMuxHndl mux);  // any state above 1
void MPMuxRelease(MPMuxHndl mux);
// State of a live mux, or -1 for a handle that is gone (tests).
int32_t MPMuxStateGet(MPMuxHndl mux);
