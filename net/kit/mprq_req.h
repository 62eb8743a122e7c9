// Request layer memory and message building: the request-handle and message heaps, request
// handle reference counts, the data and control message builders, the Internet checksum and
// the message dump line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "net/kit/mphdr.h"
#include "net/kit/mprq_hndl.h"

struct MPReqCryptHndl;
struct MPReqHndl;

// Response callback of a client request: (session, status, data, length, argument).
using MPCReqRespCB = void (*)(MPSessHndl sess, uint32_t status, const void* data, uint32_t length, void* arg);

enum : uint32_t { MPREQ_CLIENT = 0, MPREQ_SERVER = 2 };
enum : uint32_t { MPREQF_INTERNAL = 1, MPREQF_TMO_ARMED = 2 };

// The request handle. The reference count, session, messages and crypt handle are what this
// module manages; the rest belongs to the request logic (numbering, lists, timers, states).
struct MPReqHndl {
    MPReqHndl* next;        // place in one of the session's request lists
    MPReqHndl* prev;
    int32_t refs;           // 1 at allocation
    MPSessHndl sess;
    uint32_t kind;          // MPREQ_CLIENT or MPREQ_SERVER
    // --- request logic fields ---
    uint32_t code;
    uint32_t status;
    uint32_t seq;           // 32-bit sequence number
    // --- owned here: freed with the last reference ---
    uint8_t* txMsg;         // built request (client) or response (server)
    uint32_t txLen;
    uint8_t* rxBuf;         // received response (client) or request (server)
    uint32_t rxLen;
    MPReqCryptHndl* crypt;  // holds a use reference on the crypt handle
    // --- request logic fields ---
    uint32_t flags;
    int32_t state;
    uint32_t perTxMs;
    uint32_t txLeft;
    MPCReqRespCB cb;
    void* cbArg;
};

// Reference-counted: the first init creates both heaps, the last cleanup destroys them.
int MPReqHeapModuleInit();
int MPReqHeapModuleCleanup();
int MPReqHndlHeapInit();
int MPReqMsgHeapInit();

// A zeroed handle with reference count 1, or NULL with error 3.
MPReqHndl* MPReqHndlAlloc(MPSessHndl sess, uint32_t kind);
void MPReqHndlFree(MPReqHndl* h);
// RefInc: session lock held; RefIncLocking takes it. RefDec takes the session lock; RefDecHeld
// runs with it held. At 0 the handle's messages, crypt handle use and the handle itself are
// released (with the session lock left meanwhile); the result is then NULL, else the handle.
void MPReqHndlRefInc(MPReqHndl* h);
void MPReqHndlRefIncLocking(MPReqHndl* h);
MPReqHndl* MPReqHndlRefDec(MPReqHndl* h);
MPReqHndl* MPReqHndlRefDecHeld(MPReqHndl* h);

// Zeroed message buffer, or NULL with error 3.
void* MPReqMsgAlloc(size_t size);
void MPReqMsgFree(void* buf);
// Live allocations of both heaps (for leak checks).
size_t MPReqHndlLiveCount();
size_t MPReqMsgLiveCount();

enum { MPREQ_PAD_MAX = 16 };

// Builds a data message (hdr->type 1) through the crypt handle: plain-text header part, then
// the gathered cipher-text part (cipher-text header part, data, pad, trailer = seq & 0xffff,
// big-endian). 0 success with *out (from the message heap) and *outLen; 1 failure with NULL
// and 0.
int MPReqCTMsgAlloc(MPReqCryptHndl* ch, uint32_t seq, const MPHdr* hdr, const void* data, uint8_t** out,
                    uint32_t* outLen);
// Builds a control message (hdr->type 2, control code in hdr->seq): header, then the gathered
// data, pad and checksum trailer. Returns as MPReqCTMsgAlloc.
int MPReqCTCntlMsgAlloc(MPReqCryptHndl* ch, uint32_t seq, const MPHdr* hdr, const void* data, uint8_t** out,
                        uint32_t* outLen);

// Internet checksum (RFC 1071) over the buffers as one byte stream; an odd final byte is
// padded with a zero. The result is to be stored big-endian (as the checksum field of an IP
// header); over covered bytes of even length plus that field the checksum is 0.
uint16_t MPInetChecksum(const struct iovec* parts, int count);
uint16_t MPInetChecksumBuf(const void* buf, size_t len);

// Logs "<text> msg 0x<address>[<length>]: " and the first bytes of the message as hex (at
// most 128, a "." before every fourth byte after the first).
void mp_msgtrace_dump(const char* file, int line, int level, const void* msg, uint32_t len, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// The line mp_msgtrace_dump writes, into `out` (for tests).
void mp_msgtrace_format(char* out, size_t size, const void* msg, uint32_t len, const char* text);
