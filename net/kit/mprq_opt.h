// Session options: the (id, value) options that read and set a session's parameters, and the
// option-set / option-ack control messages by which the two ends of an open session agree on
// new heartbeat settings.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/kit/mpevent.h"
#include "net/kit/mphdr.h"
#include "net/kit/mpio.h"
#include "net/kit/mprq_hndl.h"

// Session option ids; any other id is a channel option of the session's mux.
enum : uint32_t {
    MPSESSOPT_TXHB = 0x10000,          // own heartbeat transmit period, ms (negotiated when open)
    MPSESSOPT_RXHB = 0x10001,          // own receive allowance, periods (negotiated when open)
    MPSESSOPT_WINDOW = 0x10002,        // server-request window
    MPSESSOPT_ZOMBIES = 0x10003,       // zombie limit
    MPSESSOPT_CONN_TMO = 0x10004,      // connect timeout, ms
    MPSESSOPT_CONN_TX = 0x10005,       // connect transmissions
    MPSESSOPT_CREQ_TMO = 0x10006,      // client-request timeout, ms
    MPSESSOPT_CREQ_TX = 0x10007,       // client-request transmissions
    MPSESSOPT_CNTL_KEY = 0x10008,      // control key (value: address of a key record)
    MPSESSOPT_DATA_KEY = 0x10009,      // data key (value: address of a key record)
    MPSESSOPT_FIRST = MPSESSOPT_TXHB,
    MPSESSOPT_LAST = MPSESSOPT_DATA_KEY,
};

// Words of MPSessHndlRec::params.
enum : uint32_t {
    MPOPT_W_TXHB = 0,         // own heartbeat period, ms
    MPOPT_W_RXHB = 1,         // own receive allowance, periods
    MPOPT_W_PEER_TXHB = 2,    // peer's heartbeat period
    MPOPT_W_PEER_RXHB = 3,    // peer's receive allowance
    MPOPT_W_CREQ_TMO = 4,     // client-request timeout, transmissions, per-transmission time
    MPOPT_W_CREQ_TX = 5,
    MPOPT_W_CREQ_PERTX = 6,
    MPOPT_W_WINDOW = 7,
    MPOPT_W_ZOMBIES = 8,
    MPOPT_W_CONN_TMO = 9,     // connect timeout, transmissions, per-transmission time
    MPOPT_W_CONN_TX = 10,
    MPOPT_W_CONN_PERTX = 11,
    MPOPT_W_OPT_TMO = 12,     // option-set timeout, transmissions, per-transmission time
    MPOPT_W_OPT_TX = 13,
    MPOPT_W_OPT_PERTX = 14,
};

// Option types and answer statuses of the option-set / option-ack payload.
enum : uint32_t { MPOPT_TYPE_HB = 1 };
enum : uint32_t { MPOPT_ST_APPLIED = 0, MPOPT_ST_FAILED = 2, MPOPT_ST_BUSY = 12 };

// Payload: number, type, status, data length n (big-endian u32 each), then n data bytes.
enum : uint32_t { MPOPT_MSG_HDR = 16, MPOPT_HB_DATA = 8 };

// Heartbeat values a session takes (from the application or from a peer's option-set). The
// bounds keep allowance x period within 32 bits and heartbeats no faster than the timer's
// 10 ms floor; 0 switches heartbeats or the receive timeout off.
constexpr uint32_t MPOPT_HB_PERIOD_MIN = 10;
constexpr uint32_t MPOPT_HB_PERIOD_MAX = 3600000;
constexpr uint32_t MPOPT_HB_ALLOWANCE_MAX = 1000;
bool MPOptHBValuesValid(uint32_t period, uint32_t allowance);

// Most pairs one MPSessOptionsSetEx call takes (before the -1).
constexpr uint32_t MPOPT_EX_MAX_PAIRS = 127;

// A pending option-set: on the session's circular list while its requester waits.
struct MPOPT_HNDL {
    MPOPT_HNDL* next;
    MPOPT_HNDL* prev;
    MPSessHndl owner;         // list the node is on, NULL when on none
    uint32_t num;             // option-set number
    uint32_t status;          // status of the answer
    void* data;               // caller's data: sent, and overwritten by the acknowledged data
    uint32_t len;
    MPEvent event;
    uint32_t state;           // MPOPT_BUILT, MPOPT_SENT, MPOPT_ACKED
};
enum : uint32_t { MPOPT_BUILT = 0, MPOPT_SENT = 1, MPOPT_ACKED = 2 };

// Calls into the session layer. Every entry may be null: tx then sends with MPMuxTx on the
// session's mux (stamping the transmit time after a full send), the timer entries do nothing,
// and the key options are refused (error 0xffff).
struct MPSessOptHooks {
    int32_t (*tx)(MPSessHndl sess, const void* msg, uint32_t len);
    int (*timersStart)(MPSessHndl sess);     // 0 / 1
    int (*timersStop)(MPSessHndl sess);      // 0 / 1
    // Key options 0x10008 / 0x10009: set (open as for MPSessOptionsSetInternal) and get.
    int (*keySet)(MPSessHndl sess, uint32_t id, intptr_t value, int open);
    int (*keyGet)(MPSessHndl sess, uint32_t id, intptr_t* out);
};
void MPSessOptHooksSet(const MPSessOptHooks* hooks);
const MPSessOptHooks* MPSessOptHooksGet();

// Receive-side counters (module-wide, for tests and diagnostics).
struct MPOptCounters {
    uint32_t malformed;     // option-set / option-ack payloads dropped: short, or n beyond the payload
    uint32_t unknownAck;    // acks for no pending option-set
    uint32_t lengthMismatch;// acks whose data length differs from the request's
    uint32_t refused;       // option-sets answered with status 2
    uint32_t busy;          // option-sets answered with status 12
    uint32_t acked;         // acks matched to a pending option-set
    uint32_t timerFailures; // heartbeat timer restarts that failed after a peer's change
};
void MPOptCountersGet(MPOptCounters* out);
void MPOptCountersReset();

// Applies `count` session options. open = 0 stores the values (before the connect); open = 1
// negotiates a change of 0x10000 / 0x10001 with the peer. Result 0, or 1 when a negotiation or
// key change failed or a value was refused; unknown ids set error 1 and are skipped.
int MPSessOptionsSetInternal(MPSessHndl sess, int open, const MPOpt* pairs, uint32_t count);
int MPSessOptionsSet(MPSessHndl handle, const MPOpt* pairs, uint32_t count);
// Pairs (int id, intptr_t value) up to an id of -1. Values must be passed as intptr_t.
int MPSessOptionsSetEx(MPSessHndl handle, int id, ...);
int MPSessOptionSetOne(MPSessHndl handle, uint32_t id, intptr_t value);
int MPSessOptionsGet(MPSessHndl handle, uint32_t id, intptr_t* value);

// Heartbeat negotiation and the option-set exchange.
int MPSessHBOptSet(MPSessHndl sess, uint32_t period, uint32_t allowance);
// The peer's change (type 1 data, 8 bytes); returns the status of the answer.
uint32_t MPSessHBOptSetHndlr(MPSessHndl sess, const uint8_t* data, uint32_t len);
// Sends an option-set of `type` with `len` bytes of `data` and waits for its ack; the
// acknowledged data replace `data`. 0 applied; 1 with error 65537 (no ack) or 65539 (refused).
int MPSessOptSetReq(MPSessHndl sess, uint32_t type, void* data, uint32_t len);
// Answers a received option-set payload (its first 16 + n bytes) with `status`.
int MPSessOptAckReq(MPSessHndl sess, const uint8_t* payload, uint32_t len, uint32_t status);

// Receive handlers of control codes 5 and 6. `data` / `length` are the message's data bytes
// (after the control check); they are validated here.
void MPSessOptSetHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* data,
                       uint32_t length);
void MPSessOptAckHndlr(MPSessHndl sess, const MPHdr* h, const uint8_t* pthdr, const uint8_t* data,
                       uint32_t length);

// Builds an option-set (ack = 0) or option-ack (ack = 1) control message with header id `sid`.
// 0 success with *out from the message heap, 1 failure.
int MPSessOptMsgAlloc(uint32_t sid, uint32_t num, uint32_t type, uint32_t status, const void* data, uint32_t len,
                      int ack, uint8_t** out, uint32_t* outLen);

// Pending list (plain forms: session lock held; Locked forms take it).
void MPSessOptHndlAdd(MPSessHndl sess, MPOPT_HNDL* node);
void MPSessOptHndlRemove(MPSessHndl sess, MPOPT_HNDL* node);
void MPSessOptHndlAddLocked(MPSessHndl sess, MPOPT_HNDL* node);
void MPSessOptHndlRemoveLocked(MPSessHndl sess, MPOPT_HNDL* node);
uint32_t MPSessOptHndlCount(MPSessHndl sess);
MPOPT_HNDL* MPSessOptHndlHead(MPSessHndl sess);
MPOPT_HNDL* MPSessOptHndlFind(MPSessHndl sess, uint32_t num);
MPOPT_HNDL* MPSessOptHndlFindLocked(MPSessHndl sess, uint32_t num);
