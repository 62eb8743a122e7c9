// TCP and UDP rows of the I/O channel operations, and the local-port choice.
#pragma once
#include <netinet/in.h>
#include <atomic>
#include <cstdint>
#include <vector>

#include "net/kit/mpevent.h"
#include "net/kit/mpio.h"
#include "net/kit/mpiocbuf.h"

enum : uint32_t {
    MP_TCP_OPT_PORT_RANGE = 0x50000,  // value: pointer to {base, extent}
    MP_TCP_OPT_RING_SIZE = 0x50001,
    MP_TCP_OPT_SNDBUF = 0x50002,
    MP_TCP_OPT_RCVBUF = 0x50003,
    MP_UDP_OPT_PORT_RANGE = 0x60000,  // value: pointer to {base, extent}
    MP_UDP_OPT_DGRAM_SIZE = 0x60001,
};

// A local port range for automatic binding. An extent of 0 lets the system pick the port.
struct MPPortRange {
    uint32_t base;
    uint32_t extent;
};

enum : uint32_t { TCP_CONN_NONE = 0, TCP_CONN_CONNECTING = 1, TCP_CONN_TIMEDOUT = 2, TCP_CONN_CONNECTED = 3,
                  TCP_CONN_FAILED = 4 };

// TCP part of a channel, shared by the channel and its transmit thread.
struct TCPTxThreadHndl {
    IOCBuf* ring;
    MPIOHndl channel;
    MPIOCallback savedCallback;
    void* savedArg;
    uint32_t savedMask;
    uint32_t stats[6];  // sent directly, received, buffers queued, reserved, direct sends, highest fill
    MPMutex lock;       // guards the ring and every field below
    MPEvent connectEvent;
    uint32_t connectState;
    int connectError;   // socket error of a failed non-blocking connect
    uint32_t busy;      // the transmit thread owns the sending
    int32_t refs;
    uint32_t pendingSize;
    std::atomic<uint32_t> stop;
    uint32_t started;   // 1 ready, 2 failed to start
    uint32_t broken;    // a send failed for good: the peer is gone
    MPThreadHndl thread;
    MPEvent workEvent;
    MPEvent startedEvent;
    uint32_t ringSize, sndSize, rcvSize;
    int sock;           // owned: closed when the part is freed
};

int MPIOInetBind(MPIOHndl ch);

// Datagrams of another protocol that reach a kit UDP socket (the list service's check of a game
// port): the program's hook sees every datagram first, with its sender (either family, as the
// socket gave it) and the socket to answer on; true takes it (the kit never sees it). nullptr: none.
using MPUDPForeignHook = bool (*)(const uint8_t* data, size_t length, const sockaddr* from, socklen_t from_length,
                                  int sock);
void MPUDPSetForeignHook(MPUDPForeignHook hook);

// Moves a clone of a passive UDP channel to another peer address (a peer whose router gave it a
// new outside port, after it proved it receives there): the clone's remote address changes
// and its place in the demultiplexing table follows. 0 moved, 1 not a clone (or the address is
// another clone's). Deviation: a clone's peer address is otherwise fixed for its life.
int MPIOInetUDPRemoteMove(MPIOHndl clone, const MPInetAddr* to);

// Ring and statistics access for tests and the mux.
uint32_t TCPRingUsed(MPIOHndl ch);

constexpr uint32_t UDP_MAX_DGRAM = 512;       // transmit datagram limit
constexpr uint32_t UDP_DEMUX_BUCKETS = 511;

// Datagrams read at most by one receive call, and the bytes their slots may take together.
constexpr uint32_t UDP_RX_BATCH = 16;
constexpr uint32_t UDP_RX_BATCH_BYTES = 32768;

// The datagram being read, and the rest of the batch one receive call brought in with it.
struct UDPRecord {
    uint32_t left;
    uint32_t offset;
    uint32_t size;                 // slot size: the largest datagram taken whole
    uint32_t length;               // of the datagram in the record
    std::vector<uint8_t> buf;      // `slots` slots of `size` bytes
    const uint8_t* data;           // the slot of the datagram in the record
    uint32_t slots;
    uint32_t next, count;          // slots of the batch taken so far, slots it filled
    uint32_t lens[UDP_RX_BATCH];   // datagram lengths as sent
    uint32_t truncated[UDP_RX_BATCH];
    MPInetAddr from[UDP_RX_BATCH];
    uint64_t drainedRound;         // the I/O thread's round in which a short batch drained the socket
    bool held;                     // batch datagrams waiting: marked with MPIOReadBuffered
};

enum : uint32_t { UDP_PASSIVE = 0, UDP_ACTIVE = 1, UDP_CLONE = 2 };

struct UDPPart {
    uint32_t kind;
    UDPRecord rec;                 // active and passive
    MPIOHndl current;              // passive: clone whose datagram is in the record
    MPIOHndl channel;              // active and passive: the channel
    MPInetAddr sender;             // passive: sender of the last datagram
    MPIOCallback savedCallback;
    void* savedArg;
    MPMutex lock;                  // guards the record, the current clone and the table
    UDPPart* passive;              // clone: the passive part
    MPIOHndl cloneChannel;         // clone: its channel
    uint32_t dgramSize;
    std::atomic<uint32_t> stats[5];  // bytes sent, datagrams sent, bytes received, datagrams received, truncated
    std::vector<MPIOHndl> buckets[UDP_DEMUX_BUCKETS];  // passive: clones by remote address
    uint32_t entries, collisions, freeBuckets;
    std::atomic<uint32_t> txMsgId; // active and clone: the id of the next message sent in pieces
    std::atomic<int32_t> refs;     // active/passive: the channel plus, for passive, each clone
    std::atomic<uint32_t> closed;
    int sock;                      // owned: closed when the part is freed
};

// The stream and datagram rows of the operation table.
extern const MPIOProtoOps g_mp_tcp_ops;
extern const MPIOProtoOps g_mp_udp_ops;
