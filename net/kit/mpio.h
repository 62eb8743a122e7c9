// I/O channels of the network kit and the I/O thread that dispatches their socket events.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/kit/mpnetdb.h"
#include "net/kit/mpthread.h"

// A buffer-list entry.
struct MPIOBuf {
    void* buf;
    uint32_t len;
};

// An option: 32-bit id and a pointer-sized value (some options carry pointers).
struct MPOpt {
    uint32_t id;
    intptr_t value;
};

enum : uint32_t { MP_IO_READ = 2, MP_IO_WRITE = 4, MP_IO_EXCEPT = 8 };
enum : uint32_t { MP_IO_STREAM = 0, MP_IO_DGRAM = 1, MP_IO_NOTYPE = 2 };
enum : uint32_t { MP_IO_NEW = 0, MP_IO_CLOSED = 1, MP_IO_FREEING = 2, MP_IO_OPENING = 3, MP_IO_OPEN = 4 };
enum : uint32_t { MP_IO_OPT_CONNECT_TMO = 0x40000 };
// A channel's connect wait starts as net_timeouts.kit_connect_ms (MP_IO_OPT_CONNECT_TMO sets it).

using MPIOCallback = void (*)(void* arg, uint32_t events);

struct MPIOHndlRec {
    uint32_t state;
    int32_t refs;
    int sock;                // -1 when the channel has no socket of its own (a UDP clone)
    uint32_t family;         // 0: an internet socket
    int sockFamily;          // AF_INET, or AF_INET6 (dual stack: IPv4 peers as mapped addresses)
    uint32_t dataType;
    uint32_t active;
    MPInetAddr local;
    MPInetAddr remote;
    MPMutex lock;            // state and refs change under it and the I/O lock; holds use the I/O lock
    MPIOCallback callback;
    uint32_t mask;
    void* arg;
    void* proto;             // TCP or UDP part
    uint32_t connectTmo;
    std::atomic<uint32_t> txCalls;
    std::atomic<uint32_t> txBytes;
    std::atomic<uint32_t> rxCalls;
    std::atomic<uint32_t> rxBytes;
};
using MPIOHndl = MPIOHndlRec*;

// One row of protocol operations per data type.
struct MPIOProtoOps {
    int (*open)(MPIOHndl ch, const MPOpt* opts, uint32_t count);
    void (*close)(MPIOHndl ch);
    int (*clone)(MPIOHndl src, MPIOHndl nu);
    void (*detach)(MPIOHndl ch);
    int32_t (*rxv)(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count);
    int32_t (*txv)(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count);
    int (*match)(const MPInetAddr* a, const MPInetAddr* b, int wildcard);
    void (*wildcard)(MPInetAddr* a);
    int (*protoOptGet)(uint32_t id, intptr_t* out);
    int (*protoOptsSet)(const MPOpt* opts, uint32_t count);
    int (*hndlOptGet)(MPIOHndl ch, uint32_t id, intptr_t* out);
    int (*hndlOptsSet)(MPIOHndl ch, const MPOpt* opts, uint32_t count);
    int (*stats)(MPIOHndl ch, void* buf, uint32_t* len);
};

const MPIOProtoOps* MPIOProtoRow(uint32_t dataType);

// Module (use-counted). A failed first start ends the program. The last cleanup waits at most
// 2 s for the I/O thread; one still inside a callback then is left to end on its own and touches
// nothing of the module after that callback.
int MPIOModuleInit();
int MPIOCleanup();
void MPIOLock();
void MPIOUnlock();

MPIOHndl MPIOOpen(uint32_t active, uint32_t dataType, const MPInetAddr* local, const MPInetAddr* remote,
                  MPIOCallback callback, void* arg, uint32_t mask, const MPOpt* opts, uint32_t count);
MPIOHndl MPIOClone(MPIOHndl src, MPIOCallback callback, void* arg, uint32_t mask);
void MPIOClose(MPIOHndl ch);
// Bytes received, 0 when nothing is available, -1 on failure or end of connection.
int32_t MPIORxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count);
int32_t MPIORx(MPIOHndl ch, void* buf, uint32_t len);
int32_t MPIOTxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count);
int32_t MPIOTx(MPIOHndl ch, const void* buf, uint32_t len);
int MPIOGetTlAddr(MPIOHndl ch, TLADDR* out, int local);
int MPIOLocalAddrMatch(MPIOHndl ch, uint32_t dataType, const MPInetAddr* addr, int wildcard);
int MPIORemoteAddrMatch(MPIOHndl ch, uint32_t dataType, const MPInetAddr* addr, int wildcard);
int MPIOStatisticsGet(MPIOHndl ch, void* buf, uint32_t* len);

int MPIOOptionsSetInternal(MPIOHndl ch, const MPOpt* opts, uint32_t count);
int MPIOOptionsSet(MPIOHndl ch, const MPOpt* opts, uint32_t count);
int MPIOOptionsGet(MPIOHndl ch, uint32_t id, intptr_t* out);
int MPIOProtococolOptionsGet(uint32_t family, uint32_t dataType, uint32_t id, intptr_t* out);
int MPIOOptionsSetV(uint32_t family, uint32_t dataType, const MPOpt* opts, uint32_t count);
int MPIOOptionSet(uint32_t family, uint32_t dataType, uint32_t id, intptr_t value);

// Watched sockets; the plain forms need the I/O lock held, the Locked forms take it.
int MPIOEventListAdd(MPIOHndl ch);
int MPIOEventListAddLocked(MPIOHndl ch);
void MPIOEventListRemove(MPIOHndl ch);
void MPIOEventListRemoveLocked(MPIOHndl ch);
void MPIOThreadWakeup();
// On the I/O thread while it dispatches the events of one poll: that poll's number (from 1);
// 0 on every other thread and between polls.
uint64_t MPIODispatchRound();
// A channel's reader holds input back that its socket no longer shows (a batch read ahead):
// while marked, the I/O thread reports the channel readable as a poll would. Takes the I/O lock.
void MPIOReadBuffered(MPIOHndl ch, int buffered);

// Delay watchdog: level 0-4 of the time spent in the current dispatch.
int MPIODelayCheck(uint32_t* elapsedMs);
int MPIODelayCheckLocked(uint32_t* elapsedMs);
// Level 4 (30 s or more) is reported at level 2 and counted; the process goes on.
void MPIODelayReport(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
uint32_t MPIOWatchdogTrips();
void MPIOThreadDeadManTimer(uintptr_t arg);

MPIOHndl MPIOHndlAlloc();
void MPIOHndlFree(MPIOHndl ch);
MPIOHndl MPIOHndlHold(MPIOHndl ch);
void MPIOHndlRelease(MPIOHndl ch);

// Non-blocking switch of a socket: 0 ok, 1 failure.
int MPSocketNonBlocking(int sock, int on);
