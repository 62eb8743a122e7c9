/*
 * Carries channels over TCP and UDP sockets behind two operation tables, with a protocol part hung
 * on each channel's proto. TCP output is copied into a ring and sent at once by the caller; what
 * the socket does not take is left to a transmit thread, and the busy flag says which of the two
 * may send. A passive UDP channel reads for its clones: it looks up the sender in a hash table and
 * marks that clone as current, which lets it read the shared record. Parts are counted by
 * reference, and after a successful open the socket closes with its part.
 */
#include "net/kit/mpioinet.h"

#include "net/kit/mperrno.h"
#include "net/kit/mpfrag.h"
#include "net/kit/mplog.h"
#include "net/kit/mptime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

namespace {

// Process-wide protocol defaults.
std::mutex g_defaults_lock;
// MPIOInetBind searches this range when a TCP channel names no local port, and the next one for
// other channels. It copies the range under g_defaults_lock, so a change reaches later binds and
// leaves bound sockets alone.
MPPortRange g_tcp_range{8050, 950};
MPPortRange g_udp_range{8050, 950};
uint32_t g_tcp_ring = 4096;
uint32_t g_tcp_snd = 8192;
uint32_t g_tcp_rcv = 8192;
// Receive slot size for a UDP channel opened without a size option. A longer datagram is cut to
// the slot and counted as truncated.
constexpr uint32_t kUdpDefaultDgram = 512;
constexpr uint32_t kUdpMaxDgram = 65536;

// Either missing half makes an address a wildcard, so a host with port 0 counts as one. Active
// opens refuse such a remote address, and passive opens insist on it.
bool is_wildcard(const MPInetAddr& a) { return MPInetAddrIsAny(&a) || a.port == 0; }

// Kit addresses in and out of the socket calls, for a socket of the channel's family.
struct SysAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

int sock_family(MPIOHndl ch) { return ch->sockFamily == AF_INET6 ? AF_INET6 : AF_INET; }

// The address is written in the family of the socket, not in its own, since a dual-stack socket
// needs IPv4 peers in mapped form. Callers that test len take 0 to mean that this family cannot
// hold the address.
SysAddr to_sys(const MPInetAddr& a, int family)
{
    SysAddr s;
    s.len = socklen_t(MPInetToSys(&a, family, &s.ss));
    return s;
}

MPInetAddr from_sys(const SysAddr& s)
{
    MPInetAddr a{};
    if (MPInetFromSys(&s.ss, s.len, &a) != 0)
        a.family = 0;
    return a;
}

// The bound address of a socket as the channel names it: a dual-stack socket on every address
// keeps the family the channel was opened with (0.0.0.0 stays 0.0.0.0, not ::).
MPInetAddr bound_as(const SysAddr& s, const MPInetAddr& opened)
{
    MPInetAddr a = from_sys(s);
    if (MPInetAddrIsAny(&a) && MPInetAddrIsAny(&opened)) {
        // Just the port comes from the socket here, as it is the part the system may have chosen.
        // Opened on every address with port 0 and bound to 8051, the channel keeps its own
        // every-address form and gets port 8051.
        MPInetAddr kept = opened;
        kept.port = a.port;
        return kept;
    }
    return a;
}

// A socket for the channel: IPv6 when one of its addresses is, and for a passive channel on
// every address (dual stack, IPv4 peers arrive as mapped addresses); IPv4 otherwise, and where
// the machine has no IPv6.
int inet_socket(MPIOHndl ch, int type)
{
    // One explicit IPv6 side settles the family. A passive channel on every address merely prefers
    // IPv6: if that socket cannot be made it drops to IPv4, while an explicit IPv6 address fails
    // the open.
    const bool v6 = ch->local.family == MP_AF_INET6 || ch->remote.family == MP_AF_INET6;
    const bool dual = !v6 && !ch->active && MPInetAddrIsAny(&ch->local);
    if (v6 || dual) {
        int s = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            // The option has to be cleared before bind, because a system default of 1 would keep
            // IPv4 peers out.
            int off = 0;
            if (MPInetAddrIsAny(&ch->local))
                setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ch->sockFamily = AF_INET6;
            return s;
        }
        if (v6)
            return -1;
    }
    ch->sockFamily = AF_INET;
    return socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

// Splits send errors in two: these mean that the connection is gone and become MP_ERR_IO_CLOSED,
// the rest become MP_ERR_SYSTEM. After a direct send TCPTxV marks the part broken just for the
// closed kind.
bool disconnect_error(int e)
{
    return e == ECONNRESET || e == EHOSTDOWN || e == EHOSTUNREACH || e == ENETDOWN || e == ENETRESET || e == EPIPE ||
           e == ECONNABORTED || e == ENOTCONN;
}

void set_nodelay(int sock, int on) { setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); }

// ---- TCP ----

TCPTxThreadHndl* tcp_part(MPIOHndl ch) { return static_cast<TCPTxThreadHndl*>(ch->proto); }

void tcp_part_free(TCPTxThreadHndl* p)
{
    if (p == nullptr) {
        MPLOG(2, "TCPHndlFreeAttempt to free null MP Channel Handle.");
        return;
    }
    // Taking and dropping the lock once lets a thread that is still inside its own unlock get out
    // before the part goes away. The caller must not hold the lock here.
    MPMutexLock(&p->lock);
    MPMutexUnlock(&p->lock);
    if (p->sock >= 0)
        close(p->sock);
    IOCBufFree(p->ring);
    MPEventDestroy(&p->connectEvent);
    MPEventDestroy(&p->workEvent);
    MPEventDestroy(&p->startedEvent);
    delete p;
}

void TCPHndlRelease(TCPTxThreadHndl* p)
{
    // The count is read back under the lock, and the part is freed after the unlock, since
    // tcp_part_free locks again. A transmitting part is held once by its channel and once by its
    // thread; whichever lets go last frees it. The caller must not touch the part afterwards.
    MPMutexLock(&p->lock);
    int32_t left = --p->refs;
    MPMutexUnlock(&p->lock);
    if (left == 0)
        tcp_part_free(p);
}

// Under the TCP lock.
void TCPTxThreadStop(TCPTxThreadHndl* p)
{
    // Set before the event, so a woken thread sees it. It is atomic because TCPTxSend and the
    // thread's loop test it without the lock.
    p->stop.store(1);
    MPEventSignal(&p->workEvent);
}

void TCPTxStart(TCPTxThreadHndl* p)
{
    // From here until the thread clears busy, TCPTxV adds to the ring but does not send, as two
    // senders at once could put bytes on the wire out of order. Called under the TCP lock.
    p->busy = 1;
    set_nodelay(p->sock, 0);
    MPEventSignal(&p->workEvent);
}

void TCPTxStop(TCPTxThreadHndl* p)
{
    set_nodelay(p->sock, 0);
    p->busy = 0;
}

// Sends everything, waiting for room; 0 ok, 1 failure (or told to stop).
int TCPTxSend(TCPTxThreadHndl* p, const uint8_t* data, uint32_t len)
{
    // Runs without the TCP lock, so callers can go on filling the ring while this waits for the
    // socket.
    uint32_t sent = 0;
    while (sent < len) {
        if (p->stop.load())
            return 1;
        // MSG_DONTWAIT keeps the thread from blocking inside send, where it could not see stop.
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        ssize_t n = send(p->sock, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += uint32_t(n);
            continue;
        }
        int e = errno;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
            pollfd pf{p->sock, POLLOUT, 0};
            // Waits at most 100 ms for room, then looks at stop again, so a full socket delays a
            // stop request by about that long.
            poll(&pf, 1, 100);
            continue;
        }
        if (disconnect_error(e)) {
            MPErrorSet(MP_ERR_IO_CLOSED);
            MPLOG(4, "TCPTxOutput[0x%x]: disconnected at %d bytes. %d", unsigned(p->sock), int(len - sent), e);
        } else {
            MPErrorSet(MP_ERR_SYSTEM);
            MPLOG(3, "TCPTxOutput[0x%x]: Failed to transmit %d bytes. %d", unsigned(p->sock), int(len - sent), e);
        }
        return 1;
    }
    return 0;
}

// Direct non-blocking output from the caller's thread; under the TCP lock. 0, or 1 on a hard error.
int TCPTxOutput(TCPTxThreadHndl* p)
{
    for (;;) {
        // One run per send, so a wrapped ring takes two rounds. With a capacity of 4096, rd 4000
        // and 300 bytes used, the first send covers 96 bytes and the second 204.
        uint32_t n = IOCBufContig(p->ring);
        if (n == 0)
            return 0;
        ssize_t s = send(p->sock, IOCBufStart(p->ring), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s >= 0) {
            IOCBufConsume(p->ring, uint32_t(s));
            p->stats[4]++;
            p->stats[0] += uint32_t(s);
            if (uint32_t(s) < n)
                return 0;
            continue;
        }
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
            return 0;
        if (disconnect_error(e)) {
            MPErrorSet(MP_ERR_IO_CLOSED);
            MPLOG(4, "TCPTxOutput[0x%x]: disconnected at %d bytes. %d", unsigned(p->sock), int(n), e);
        } else {
            MPErrorSet(MP_ERR_SYSTEM);
            MPLOG(3, "TCPTxOutput[0x%x]: Failed to transmit %d bytes. %d", unsigned(p->sock), int(n), e);
        }
        return 1;
    }
}

void TCPTxThread(void* arg)
{
    // Drains the ring into a private buffer under the lock and sends that buffer without it. The
    // thread owns one reference to the part and drops it on each way out, so the part can outlive
    // its channel while a send is under way.
    TCPTxThreadHndl* p = static_cast<TCPTxThreadHndl*>(arg);
    std::vector<uint8_t> buf;
    MPMutexLock(&p->lock);
    try {
        buf.resize(p->pendingSize);
    } catch (...) {
        MPLOG(3, "Unable to allocate new TCP transmit buffer");
        MPLOG(1, "Unable to allocate space for transmit thread on %p, aborting", static_cast<void*>(p));
        // Tells TCPTxThreadCreate, which waits for started to leave 0, that the thread is giving
        // up; 1 means it runs. Each side then drops its own reference.
        p->started = 2;
        MPEventSignal(&p->startedEvent);
        MPMutexUnlock(&p->lock);
        TCPHndlRelease(p);
        return;
    }
    p->pendingSize = 0;
    p->started = 1;
    MPEventSignal(&p->startedEvent);
    MPEventWait(&p->workEvent, &p->lock, nullptr);
    uint32_t n = 0;
    for (;;) {
        MPMutexUnlock(&p->lock);
        if (p->stop.load())
            break;
        if (n > 0 && TCPTxSend(p, buf.data(), n) != 0) {
            if (!p->stop.load())
                MPLOG(3, "TCPTxThread[0x%x] failed to send, closing transmit", unsigned(p->sock));
            MPMutexLock(&p->lock);
            // Makes later TCPTxV calls fail at once, since no thread is left to send for them.
            p->broken = 1;
            p->busy = 0;
            MPMutexUnlock(&p->lock);
            break;
        }
        MPMutexLock(&p->lock);
        // The buffer's old content has been sent by now, so it can be resized. The option call
        // must not do it itself, because send may be reading that memory.
        if (p->pendingSize != 0) {
            buf.resize(p->pendingSize);
            p->pendingSize = 0;
        }
        n = 0;
        // Gathers several runs, so a wrapped ring still goes out in one buffer. busy stays 1 while
        // the bytes sit in buf, which keeps TCPTxV from sending newer ones ahead of them although
        // the ring may look empty.
        while (n < buf.size()) {
            uint32_t c = IOCBufContig(p->ring);
            if (c == 0)
                break;
            if (c > buf.size() - n)
                c = uint32_t(buf.size() - n);
            memcpy(buf.data() + n, IOCBufStart(p->ring), c);
            IOCBufConsume(p->ring, c);
            n += c;
        }
        // Ring and buffer are both empty, so direct output can resume. stop is tested under the
        // lock before the wait, because its signal may have come while the thread was not waiting.
        if (n == 0) {
            TCPTxStop(p);
            if (!p->stop.load())
                MPEventWait(&p->workEvent, &p->lock, nullptr);
        }
    }
    TCPHndlRelease(p);
}

TCPTxThreadHndl* tcp_part_alloc(uint32_t ringSize)
{
    TCPTxThreadHndl* p = new (std::nothrow) TCPTxThreadHndl();
    if (p == nullptr)
        return nullptr;
    p->ring = IOCBufCreate(ringSize);
    if (p->ring == nullptr) {
        // The lock and events do not exist yet, so tcp_part_free, which uses them, cannot be
        // called here.
        delete p;
        return nullptr;
    }
    MPMutexInit(&p->lock);
    MPEventCreate(&p->connectEvent, nullptr);
    MPEventCreate(&p->workEvent, nullptr);
    MPEventCreate(&p->startedEvent, nullptr);
    p->sock = -1;
    p->refs = 1;
    p->ringSize = ringSize;
    return p;
}

TCPTxThreadHndl* TCPTxThreadCreate(MPIOHndl ch)
{
    uint32_t ringSize;
    {
        std::lock_guard<std::mutex> g(g_defaults_lock);
        ringSize = g_tcp_ring;
    }
    TCPTxThreadHndl* p = tcp_part_alloc(ringSize);
    if (p == nullptr)
        return nullptr;
    p->channel = ch;
    p->refs = 2;
    p->pendingSize = ringSize;
    // Held across the creation, so that the new thread stops at its first lock until this side
    // waits on startedEvent.
    MPMutexLock(&p->lock);
    p->thread = MPThreadCreate(TCPTxThread, p, 1, 0);
    if (p->thread == nullptr) {
        MPMutexUnlock(&p->lock);
        // No thread exists to drop the second reference, so the part is freed directly rather than
        // released.
        tcp_part_free(p);
        return nullptr;
    }
    MPThreadPrioritySet(p->thread, MP_PRIO_NORMAL);
    while (p->started == 0)
        MPEventWaitMs(&p->startedEvent, &p->lock, 1000);
    bool ok = p->started == 1;
    MPMutexUnlock(&p->lock);
    MPThreadDetach(p->thread);
    p->thread = nullptr;
    if (!ok) {
        TCPHndlRelease(p);
        return nullptr;
    }
    return p;
}

// Stops the thread (if any) and drops the channel's reference; the socket stays with the caller.
void tcp_part_abandon(MPIOHndl ch)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr)
        return;
    MPMutexLock(&p->lock);
    // With -1 here the part will not close a socket that the caller still has to close itself,
    // even when the thread turns out to be the last holder.
    p->sock = -1;
    TCPTxThreadStop(p);
    MPMutexUnlock(&p->lock);
    ch->proto = nullptr;
    TCPHndlRelease(p);
}

int TCPHndlSoBufSizeSet(MPIOHndl ch, uint32_t id, uint32_t size)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    bool snd = id == MP_TCP_OPT_SNDBUF;
    const char* what = snd ? "transmit" : "receive";
    uint32_t def;
    {
        std::lock_guard<std::mutex> g(g_defaults_lock);
        def = snd ? g_tcp_snd : g_tcp_rcv;
    }
    // Zero means not set yet, so the first setting gives no conflict warning; neither does a
    // change away from the default. The record is updated after setsockopt succeeds, so a failed
    // call leaves the old value.
    uint32_t& cur = snd ? p->sndSize : p->rcvSize;
    if (cur != 0 && cur != def && cur != size)
        MPLOG(4, "TCPHndlSoBufSizeSet[%x]: Changing %s buffer size from non-default %d to %d...possible conflict",
              unsigned(p->sock), what, int(cur), int(size));
    int v = int(size);
    if (setsockopt(p->sock, SOL_SOCKET, snd ? SO_SNDBUF : SO_RCVBUF, &v, sizeof v) != 0) {
        MPLOG(3, "TCPHndlSoBufSizeSet[0x%x]: Failed to set socket %s buf size to %d; err %d", unsigned(p->sock), what,
              int(size), errno);
        return 1;
    }
    MPLOG(7, "TCPHndlSoBufSizeSet[%x]: Changed %s buffer size from %d to %d", unsigned(p->sock), what, int(cur),
          int(size));
    cur = size;
    return 0;
}

int TCPHndlOptionsSetV(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    MP_PRECONDITION(ch != nullptr);
    MP_PRECONDITION((opts == nullptr) == (count == 0));
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Ids outside the TCP block are passed over without an error. The port range is inside it
        // but cannot be set on one channel, and so ends in the unknown-option branch.
        uint32_t id = opts[i].id;
        if (id < MP_TCP_OPT_PORT_RANGE || id > MP_TCP_OPT_RCVBUF)
            continue;
        uint32_t v = uint32_t(opts[i].value);
        if (id == MP_TCP_OPT_RING_SIZE) {
            if (v == 0 || opts[i].value < 0) {
                MPLOG(3, "Cannot resize IOCBuf to %d bytes", int(opts[i].value));
                r = 1;
                continue;
            }
            MPMutexLock(&p->lock);
            // Shrinking below the bytes held drops the newest ones and still counts as success.
            // The lock is needed because the transmit thread reads the same ring.
            if (IOCBufResize(p->ring, v) != 0) {
                MPLOG(3, "Failed to resize IOCBuf to %d bytes", int(v));
                r = 1;
            } else {
                // The thread picks this up on its next pass and gives its own buffer the size of
                // the ring.
                p->pendingSize = v;
                p->ringSize = v;
                r = 0;
            }
            MPMutexUnlock(&p->lock);
        } else if (id == MP_TCP_OPT_SNDBUF || id == MP_TCP_OPT_RCVBUF)
            r = TCPHndlSoBufSizeSet(ch, id, v);
        else {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(3, "TCPHndlOptionsSetV[%p]: Unknown option 0x%x.", static_cast<void*>(ch), id);
            r = 1;
        }
    }
    return r;
}

void TCPHndlBufSizesApply(MPIOHndl ch, uint32_t ring, uint32_t snd, uint32_t rcv)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    p->ringSize = ring;
    MPOpt o[2] = {{MP_TCP_OPT_SNDBUF, intptr_t(snd)}, {MP_TCP_OPT_RCVBUF, intptr_t(rcv)}};
    TCPHndlOptionsSetV(ch, o, 2);
}

void defaults_apply(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    uint32_t ring, snd, rcv;
    {
        std::lock_guard<std::mutex> g(g_defaults_lock);
        ring = g_tcp_ring;
        snd = g_tcp_snd;
        rcv = g_tcp_rcv;
    }
    // Defaults come first, so the caller's options override them. ch->proto and the part's sock
    // have to be set by now, because the option calls read both.
    TCPHndlBufSizesApply(ch, ring, snd, rcv);
    if (count > 0)
        TCPHndlOptionsSetV(ch, opts, count);
}

void TCPSocketConnectHndlr(void* arg, uint32_t events)
{
    MPIOHndl ch = static_cast<MPIOHndl>(arg);
    TCPTxThreadHndl* p = tcp_part(ch);
    MP_PRECONDITION(p != nullptr);
    // Stands in for the channel's own callback while TCPActiveOpen waits for a connect. Events
    // other than a plain write go to the saved callback if its mask asks for them.
    if (events != MP_IO_WRITE) {
        if (p->savedCallback != nullptr && (p->savedMask & events))
            p->savedCallback(p->savedArg, events);
        return;
    }
    MPMutexLock(&p->lock);
    // After a timeout the state is no longer CONNECTING, so an event that comes late is logged and
    // cannot overwrite the result.
    if (p->connectState == TCP_CONN_CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        // A write event says that the connect ended, not how. SO_ERROR holds its outcome, 0 for
        // success; if it cannot be read, the errno of that call stands for the failure.
        if (getsockopt(p->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err == 0)
            p->connectState = TCP_CONN_CONNECTED;
        else {
            p->connectState = TCP_CONN_FAILED;
            p->connectError = err;
        }
        // Taken off before the waiter is woken, as a connected socket stays writable and would
        // keep reporting events.
        MPIOEventListRemoveLocked(ch);
        MPEventSignal(&p->connectEvent);
    } else
        MPLOG(7, "TCPSocketConnectHndlr called while in state %d", int(p->connectState));
    MPMutexUnlock(&p->lock);
}

int TCPActiveOpen(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    TCPTxThreadHndl* p = TCPTxThreadCreate(ch);
    if (p == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "TCPActiveOpen[%p]: Unable to allocate TCP-specific handle.", static_cast<void*>(ch));
        return 1;
    }
    p->sock = ch->sock;
    ch->proto = p;
    defaults_apply(ch, opts, count);
    if (is_wildcard(ch->remote)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "TCPActiveOpen[%p]: Active channel cannot specify Wildcard remote TCP/IP address.",
              static_cast<void*>(ch));
        tcp_part_abandon(ch);
        return 1;
    }
    // MPIOInetBind writes the port it picked into ch->local. The copy keeps port 0, so that a
    // retry searches again instead of asking for the same port.
    MPInetAddr savedLocal = ch->local;
    bool autoPort = ch->local.port == 0;
    if (MPSocketNonBlocking(ch->sock, 1) != 0) {
        MPErrorSet(MP_ERR_IO_SETUP);
        MPLOG(3, "TCPActiveOpen[%p]: Failed to set socket non-blocking %d.", static_cast<void*>(ch), errno);
        tcp_part_abandon(ch);
        return 1;
    }
    // The swap makes write events reach TCPSocketConnectHndlr while the connect is pending. It has
    // to be done before the socket goes on the event list, and it is undone after the loop whether
    // the connect worked or not.
    if (ch->callback != TCPSocketConnectHndlr) {
        p->savedCallback = ch->callback;
        p->savedArg = ch->arg;
        p->savedMask = ch->mask;
        ch->callback = TCPSocketConnectHndlr;
        ch->arg = ch;
        ch->mask = MP_IO_WRITE;
    }
    int rebinds = 0;
    bool ok = false;
    MPMutexLock(&p->lock);
    for (;;) {
        if (MPIOInetBind(ch) != 0) {
            MPLOG(3, "TCPActiveOpen[%p]: MPIOInetBind failed.", static_cast<void*>(ch));
            break;
        }
        p->connectState = TCP_CONN_NONE;
        SysAddr to = to_sys(ch->remote, sock_family(ch));
        int r = connect(ch->sock, to.sa(), to.len);
        int e = errno;
        // The connect goes on in the background. The lock is held from before connect to the wait,
        // so the handler cannot report a result before the state says CONNECTING.
        if (r != 0 && (e == EINPROGRESS || e == EAGAIN)) {
            p->connectState = TCP_CONN_CONNECTING;
            if (MPIOEventListAddLocked(ch) != 0) {
                MPLOG(2, "TCPActiveOpen[%p]: Couldn't add socket connect handler to socket event list.  Gack!",
                      static_cast<void*>(ch));
                MPErrorSet(MP_ERR_IO_CLOSED);
                break;
            }
            MPEventWaitMs(&p->connectEvent, &p->lock, ch->connectTmo);
            // The state, not the wait's return value, tells the outcome. Still CONNECTING means
            // that the handler did not finish the connect in time.
            if (p->connectState == TCP_CONN_CONNECTING) {
                p->connectState = TCP_CONN_TIMEDOUT;
                MPErrorSet(MP_ERR_IO_CLOSED);
                MPLOG(4, "TCPActiveOpen[%p]: connect timed out after %d msecs", static_cast<void*>(ch),
                      int(ch->connectTmo));
                MPIOEventListRemoveLocked(ch);
            } else if (p->connectState == TCP_CONN_FAILED) {
                MPErrorSet(MP_ERR_IO_CLOSED);
                MPLOG(3, "TCPActiveOpen[%p]: connect failed tcp/0x%x/0x%x: %d.", static_cast<void*>(ch),
                      ntohl(ch->remote.addr), unsigned(ntohs(ch->remote.port)), p->connectError);
            }
            break;
        }
        if (r == 0) {
            MPLOG(7, "Connect returned right away.");
            p->connectState = TCP_CONN_CONNECTED;
            break;
        }
        // A clash can show up at connect when the chosen local port already serves the same remote
        // address. Such a port is replaced if it was picked here, not if the caller named it.
        // rebinds 0 to 4 allow five fresh sockets, so at most six connects are tried.
        if ((e == EADDRINUSE || e == EADDRNOTAVAIL) && rebinds < 5 && autoPort) {
            MPLOG(4, "TCPActiveOpen[%p]: address (tcp/0x%x/0x%x) in use, rebinding", static_cast<void*>(ch),
                  ntohl(ch->local.addr), unsigned(ntohs(ch->local.port)));
            rebinds++;
            ch->local = savedLocal;
            // A bound socket cannot be bound again: take a fresh one.
            int s = inet_socket(ch, SOCK_STREAM | SOCK_NONBLOCK);
            // The old socket is closed after the new one exists. If none can be made, ch->sock
            // still names an open socket for TCPOpen to close.
            if (s < 0) {
                MPErrorSet(MP_ERR_IO_SETUP);
                break;
            }
            close(ch->sock);
            ch->sock = p->sock = s;
            continue;
        }
        if (rebinds > 0)
            MPLOG(3, "TCPActiveOpen[%p]: failed to bind to a unique port (%d tries) tcp/0x%x/0x%x: %d.",
                  static_cast<void*>(ch), rebinds, ntohl(ch->remote.addr),
                  unsigned(ntohs(ch->remote.port)), e);
        else
            MPLOG(3, "TCPActiveOpen[%p]: connect failed tcp/0x%x/0x%x: %d.", static_cast<void*>(ch),
                  ntohl(ch->remote.addr), unsigned(ntohs(ch->remote.port)), e);
        MPErrorSet(MP_ERR_IO_CLOSED);
        p->connectState = TCP_CONN_FAILED;
        break;
    }
    uint32_t state = p->connectState;
    MPMutexUnlock(&p->lock);
    ch->callback = p->savedCallback;
    ch->arg = p->savedArg;
    ch->mask = p->savedMask;
    if (state == TCP_CONN_CONNECTED) {
        SysAddr local;
        local.len = sizeof local.ss;
        if (getsockname(ch->sock, local.sa(), &local.len) != 0) {
            MPErrorSet(MP_ERR_IO_SETUP);
            MPLOG(3, "TCPActiveOpen[%p]: getsockname failed %d.", static_cast<void*>(ch), errno);
        } else {
            ch->local = bound_as(local, ch->local);
            int on = 1;
            if (setsockopt(ch->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
                MPErrorSet(MP_ERR_SYSTEM);
                MPLOG(3, "TCPActiveOpen[%p %d]: Unable to set socket tcp-nodelay option; error %d",
                      static_cast<void*>(ch), ch->sock, errno);
            } else
                ok = true;
        }
    } else if (state == TCP_CONN_CONNECTING || state == TCP_CONN_TIMEDOUT) {
        TLADDR t{};
        MPInetToTlAddr(&ch->remote, MP_SOCK_STREAM, &t);
        char text[MP_TLADDR_STR];
        MPLOG(4, "TCPActiveOpen[%p]: connect timed out to %s", static_cast<void*>(ch), MPTlAddrToStr(&t, text));
    } else if (state == TCP_CONN_NONE)
        MPLOG(3, "TCPActiveOpen[%p]: my TCP handle mysteriously reset", static_cast<void*>(ch));
    if (!ok) {
        if (MPErrorGet() == 0)
            MPErrorSet(MP_ERR_IO_CLOSED);
        tcp_part_abandon(ch);
        return 1;
    }
    MPMutexLock(&p->lock);
    p->sock = ch->sock;
    MPMutexUnlock(&p->lock);
    return 0;
}

int TCPPassiveOpen(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    // A listening channel never transmits: its part has no transmit thread.
    uint32_t ringSize;
    {
        std::lock_guard<std::mutex> g(g_defaults_lock);
        ringSize = g_tcp_ring;
    }
    TCPTxThreadHndl* p = tcp_part_alloc(ringSize);
    if (p == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "TCPPassiveOpen[%p]: Unable to allocate TCP-specific handle.", static_cast<void*>(ch));
        return 1;
    }
    p->channel = ch;
    p->sock = ch->sock;
    ch->proto = p;
    defaults_apply(ch, opts, count);
    if (!is_wildcard(ch->remote)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "TCPPassiveOpen[%p]: Passive channel must specify Wildcardremote TCP/IP address.",
              static_cast<void*>(ch));
        tcp_part_abandon(ch);
        return 1;
    }
    int on = 1;
    // Must come before the bind. It lets a restarted listener take its port while old connections
    // on it are still in TIME_WAIT.
    if (setsockopt(ch->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(3, "TCPPassiveOpen[%p %d]: Unable to set socket reuse address optin; error %d", static_cast<void*>(ch),
              ch->sock, errno);
        tcp_part_abandon(ch);
        return 1;
    }
    if (MPIOInetBind(ch) != 0) {
        MPLOG(3, "TCPPassiveOpen[%p]: bind failed %d.", static_cast<void*>(ch), errno);
        tcp_part_abandon(ch);
        return 1;
    }
    if (listen(ch->sock, 5) != 0) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(3, "TCPPassiveOpen[%p]: listen failed %d.", static_cast<void*>(ch), errno);
        tcp_part_abandon(ch);
        return 1;
    }
    MPSocketNonBlocking(ch->sock, 1);
    return 0;
}

int TCPOpen(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    int s = inet_socket(ch, SOCK_STREAM);
    if (s < 0) {
        MPErrorSet(MP_ERR_IO_SETUP);
        MPLOG(3, "TCPOpen[%p]: Couldn't open TCP/IP socket %d", static_cast<void*>(ch), errno);
        return 1;
    }
    ch->sock = s;
    int r;
    if (ch->active) {
        r = TCPActiveOpen(ch, opts, count);
        if (r != 0)
            MPLOG(3, "TCPOpen[%p]: Local Initiator Handle Open failed.", static_cast<void*>(ch));
    } else {
        r = TCPPassiveOpen(ch, opts, count);
        if (r != 0)
            MPLOG(3, "TCPOpen[%p]: Remote Initiator Handle Open failed.", static_cast<void*>(ch));
    }
    if (r != 0) {
        // ch->sock, not s: TCPActiveOpen may have replaced the first socket while it looked for a
        // free port. tcp_part_abandon has taken the part's copy away, so the socket is closed
        // once.
        close(ch->sock);
        ch->sock = -1;
    }
    return r;
}

void TCPClose(MPIOHndl ch)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr)
        return;
    MPMutexLock(&p->lock);
    // Shutdown ends the connection while the descriptor stays open. The transmit thread may be
    // using that number without the lock, and a close here could let the system give it to another
    // file.
    if (p->sock >= 0)
        shutdown(p->sock, SHUT_RDWR);  // the socket itself goes with the part
    if (ch->active) {
        while (!IOCBufIsEmpty(p->ring))
            IOCBufConsume(p->ring, IOCBufContig(p->ring));
        TCPTxThreadStop(p);
    }
    MPMutexUnlock(&p->lock);
}

int TCPClone(MPIOHndl src, MPIOHndl nu)
{
    if (src->active) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "TCPClone[%p]: Cannot clone active channel.", static_cast<void*>(src));
        return 1;
    }
    TCPTxThreadHndl* sp = tcp_part(src);
    // Built before accept4, so if memory runs out here the connection stays queued at the
    // listener.
    TCPTxThreadHndl* p = TCPTxThreadCreate(nu);
    if (p == nullptr || sp == nullptr) {
        if (p != nullptr) {
            nu->proto = p;
            tcp_part_abandon(nu);
        }
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "TCPClone[%p]: Unable to allocate TCP-specific handle.", static_cast<void*>(src));
        return 1;
    }
    nu->proto = p;
    MPMutexLock(&sp->lock);
    uint32_t ring = sp->ringSize, snd = sp->sndSize, rcv = sp->rcvSize;
    MPMutexUnlock(&sp->lock);
    MPMutexLock(&p->lock);
    // The socket sizes are copied as records and no setsockopt follows: on Linux an accepted
    // socket inherits the buffer sizes of its listener.
    p->ringSize = ring;
    p->sndSize = snd;
    p->rcvSize = rcv;
    IOCBufResize(p->ring, ring);
    p->pendingSize = ring;
    MPMutexUnlock(&p->lock);
    SysAddr peer;
    peer.len = sizeof peer.ss;
    int s = accept4(src->sock, peer.sa(), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
        MPErrorSet(MP_ERR_IO_SETUP);
        MPLOG(3, "TCPClone[%p]: Unable to accept connection %d.", static_cast<void*>(src), errno);
        tcp_part_abandon(nu);
        return 1;
    }
    nu->remote = from_sys(peer);
    nu->sockFamily = src->sockFamily;
    SysAddr local;
    local.len = sizeof local.ss;
    if (getsockname(s, local.sa(), &local.len) != 0) {
        MPErrorSet(MP_ERR_IO_SETUP);
        MPLOG(3, "TCPClone[%p]: Unable to get local address of cloned channel %d.", static_cast<void*>(src), errno);
        close(s);
        tcp_part_abandon(nu);
        return 1;
    }
    nu->local = from_sys(local);
    set_nodelay(s, 1);
    nu->sock = s;
    MPMutexLock(&p->lock);
    // The part owns the socket from here. The failure paths above run while the part's sock is
    // still -1, so they close s themselves where it exists.
    p->sock = s;
    MPMutexUnlock(&p->lock);
    return 0;
}

void TCPHndlDetach(MPIOHndl ch)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    // The transmit thread may still hold its reference, in which case the part and its socket live
    // on until it leaves.
    ch->proto = nullptr;
    if (p != nullptr)
        TCPHndlRelease(p);
}

int32_t TCPRxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr || bufs == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return -1;
    }
    // Fills the buffers in order. The result is the bytes read, 0 when nothing is waiting, or -1
    // for a closed or failed connection.
    int32_t total = 0;
    int32_t result = 0;
    bool done = false;
    for (uint32_t i = 0; i < count && !done; ++i) {
        // A recv of length 0 returns 0, which the code below would take for a closed peer.
        if (bufs[i].len == 0) {
            MPLOG(4, "TCPRxV[0x%x]: 0 byte iovec entry.", unsigned(ch->sock));
            continue;
        }
        ssize_t n = recv(ch->sock, bufs[i].buf, bufs[i].len, MSG_DONTWAIT);
        if (n > 0) {
            total += int32_t(n);
            if (uint32_t(n) < bufs[i].len)
                done = true;
            continue;
        }
        done = true;
        if (n < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
                break;
            MPErrorSet(MP_ERR_IO_CLOSED);
            MPLOG(7, "TCPRxV[0x%x]: recv failed %d...socket closed", unsigned(ch->sock), e);
            result = -1;
        } else if (total == 0) {
            // recv returned 0: the peer has closed. If earlier buffers got bytes, these are
            // returned first and the next call finds the close again.
            MPErrorSet(MP_ERR_IO_CLOSED);
            result = -1;
        }
    }
    if (total > 0) {
        MPMutexLock(&p->lock);
        p->stats[1] += uint32_t(total);
        MPMutexUnlock(&p->lock);
    }
    return result < 0 ? -1 : total;
}

int32_t TCPTxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr || (bufs == nullptr && count != 0)) {
        MPErrorSet(MP_ERR_INVAL);
        return -1;
    }
    // 64 bits, so that several 32-bit lengths cannot wrap and slip past the capacity check.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += bufs[i].len;
    MPMutexLock(&p->lock);
    if (p->broken) {
        MPMutexUnlock(&p->lock);
        MPErrorSet(MP_ERR_IO_CLOSED);
        return -1;
    }
    if (sum > p->ring->capacity) {
        uint32_t cap = p->ring->capacity;
        MPMutexUnlock(&p->lock);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "TCPTxV recvd message too long -- total length %d (max %d)", int(sum), int(cap));
        return 1;
    }
    // put counts the bytes this call has added, so they can be taken back if a later buffer does
    // not fit. With 100 bytes free and buffers of 60 and 50, the first goes in, the second is
    // refused, 60 are removed and the result is 0: a message is queued whole or not at all.
    uint32_t put = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (IOCBufPut(p->ring, bufs[i].buf, bufs[i].len) != 0) {
            IOCBufUnput(p->ring, put);
            MPMutexUnlock(&p->lock);
            MPErrorSet(MP_ERR_IO_FULL);
            return 0;
        }
        put += bufs[i].len;
        p->stats[2]++;
        // Highest ring fill so far, taken before this call sends any of it.
        if (IOCBufUsed(p->ring) > p->stats[5])
            p->stats[5] = IOCBufUsed(p->ring);
    }
    int32_t result = int32_t(sum);
    // A busy thread finds the new bytes itself, since it refills from the ring until that is
    // empty. Otherwise the caller sends what the socket takes and hands over the rest. The result
    // counts bytes accepted, some of which may still be in the ring.
    if (!p->busy) {
        if (TCPTxOutput(p) != 0) {
            if (MPErrorGet() == MP_ERR_IO_CLOSED) {
                p->broken = 1;
                result = -1;
            }
        } else if (!IOCBufIsEmpty(p->ring))
            TCPTxStart(p);
    }
    MPMutexUnlock(&p->lock);
    return result;
}

int TCPProtoOptionGet(uint32_t id, intptr_t* out)
{
    std::lock_guard<std::mutex> g(g_defaults_lock);
    switch (id) {
    case MP_TCP_OPT_PORT_RANGE: *out = reinterpret_cast<intptr_t>(&g_tcp_range); return 0;
    case MP_TCP_OPT_RING_SIZE: *out = intptr_t(g_tcp_ring); return 0;
    case MP_TCP_OPT_SNDBUF: *out = intptr_t(g_tcp_snd); return 0;
    case MP_TCP_OPT_RCVBUF: *out = intptr_t(g_tcp_rcv); return 0;
    default: return 1;
    }
}

int TCPProtoOptionsSetV(const MPOpt* opts, uint32_t count)
{
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The lock is taken for one option at a time. Options before a refused one stay in force
        // when the call returns 1.
        std::lock_guard<std::mutex> g(g_defaults_lock);
        intptr_t v = opts[i].value;
        switch (opts[i].id) {
        case MP_TCP_OPT_PORT_RANGE:
            if (v == 0) {
                MPErrorSet(MP_ERR_INVAL);
                return 1;
            }
            g_tcp_range = *reinterpret_cast<const MPPortRange*>(v);
            r = 0;
            break;
        case MP_TCP_OPT_RING_SIZE:
            MP_PRECONDITION(v > 0);
            MPLOG(7, "Set default TCP transmit buffer size from %d to %d", int(g_tcp_ring), int(v));
            g_tcp_ring = uint32_t(v);
            r = 0;
            break;
        case MP_TCP_OPT_SNDBUF:
            MP_PRECONDITION(v > 0);
            g_tcp_snd = uint32_t(v);
            r = 0;
            break;
        case MP_TCP_OPT_RCVBUF:
            MP_PRECONDITION(v > 0);
            g_tcp_rcv = uint32_t(v);
            r = 0;
            break;
        default:
            MPErrorSet(MP_ERR_NOENT);
            return 1;
        }
    }
    return r;
}

int TCPHndlOptionGet(MPIOHndl ch, uint32_t id, intptr_t* out)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr || out == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPMutexLock(&p->lock);
    int r = 0;
    switch (id) {
    case MP_TCP_OPT_RING_SIZE: *out = intptr_t(p->ring->capacity); break;
    case MP_TCP_OPT_SNDBUF: *out = intptr_t(p->sndSize); break;
    case MP_TCP_OPT_RCVBUF: *out = intptr_t(p->rcvSize); break;
    default:
        MPErrorSet(MP_ERR_INVAL);
        r = 1;
    }
    MPMutexUnlock(&p->lock);
    return r;
}

int TCPStatisticsGet(MPIOHndl ch, void* buf, uint32_t* len)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr || *len < sizeof p->stats) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "TCPStatisticsGet[%p]: Stat buffer is too small 0x%x\n", static_cast<void*>(ch), *len);
        return 1;
    }
    MPMutexLock(&p->lock);
    memcpy(buf, p->stats, sizeof p->stats);
    MPMutexUnlock(&p->lock);
    *len = sizeof p->stats;
    return 0;
}

// ---- UDP ----

UDPPart* udp_part(MPIOHndl ch) { return static_cast<UDPPart*>(ch->proto); }

// Builds the part with one reference and no socket. A clone gets no receive buffer, because it
// reads from the record of its passive part. dgramSize must not be 0, as it divides the batch
// size.
UDPPart* udp_part_alloc(uint32_t kind, uint32_t dgramSize)
{
    UDPPart* p = new (std::nothrow) UDPPart();
    if (p == nullptr)
        return nullptr;
    p->kind = kind;
    p->dgramSize = dgramSize;
    p->sock = -1;
    p->refs = 1;
    // Message ids start anywhere: a peer that comes back on the same address does not repeat
    // the ids its receiver remembers.
    uint32_t id0 = 0;
    if (getrandom(&id0, sizeof id0, 0) != ssize_t(sizeof id0))
        id0 = uint32_t(std::random_device{}());
    p->txMsgId = id0;
    if (kind != UDP_CLONE) {
        // Room for a batch of datagrams per receive call, as many as fit the batch bytes.
        uint32_t slots = UDP_RX_BATCH_BYTES / dgramSize;
        // At least one slot, even when a datagram is larger than the batch bytes. If the batch had
        // 16384 bytes, datagrams of 512 would give 32 slots before the upper limit is applied.
        slots = slots < 1 ? 1 : slots > UDP_RX_BATCH ? UDP_RX_BATCH : slots;
        try {
            p->rec.buf.resize(size_t(slots) * dgramSize);
        } catch (...) {
            delete p;
            return nullptr;
        }
        p->rec.size = dgramSize;
        p->rec.slots = slots;
        p->rec.data = p->rec.buf.data();
    }
    p->freeBuckets = UDP_DEMUX_BUCKETS;
    MPMutexInit(&p->lock);
    return p;
}

void udp_part_release(UDPPart* p)
{
    if (p == nullptr) {
        MPLOG(1, "UDPHndlFreeAttempt to free null MP Channel Handle.");
        return;
    }
    // A passive part is held by its channel and by each clone, so its socket stays open for clones
    // that outlive the passive channel. Clone parts keep sock at -1 and close nothing.
    if (--p->refs > 0)
        return;
    if (p->sock >= 0)
        close(p->sock);
    MPMutexDestroy(&p->lock);
    delete p;
}

uint32_t demux_bucket(const MPInetAddr& a)
{
    // Port and host are summed in host byte order; IPv6 adds the four 32-bit words of its address,
    // and overflow just wraps. The remote address must not change while its channel is in the
    // table, or the entry would sit in the wrong bucket.
    uint32_t h = ntohl(a.addr);
    if (a.family == MP_AF_INET6)
        for (int i = 0; i < 16; i += 4)
            h += uint32_t(a.addr6[i]) << 24 | uint32_t(a.addr6[i + 1]) << 16 | uint32_t(a.addr6[i + 2]) << 8 |
                 a.addr6[i + 3];
    return (uint32_t(ntohs(a.port)) + h) % UDP_DEMUX_BUCKETS;
}

// Under the passive part's lock.
void demux_add(UDPPart* pp, MPIOHndl clone)
{
    std::vector<MPIOHndl>& b = pp->buckets[demux_bucket(clone->remote)];
    // freeBuckets counts empty buckets, and collisions counts entries beyond the first of their
    // bucket. Three peers in one bucket cost one free bucket and add two collisions. demux_remove
    // undoes the same steps, and its checks depend on this balance.
    if (b.empty()) {
        MP_PRECONDITION(pp->freeBuckets > 0);
        pp->freeBuckets--;
    } else
        pp->collisions++;
    b.push_back(clone);
    pp->entries++;
}

void demux_remove(UDPPart* pp, MPIOHndl clone)
{
    std::vector<MPIOHndl>& b = pp->buckets[demux_bucket(clone->remote)];
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (*it != clone)
            continue;
        b.erase(it);
        pp->entries--;
        if (b.empty()) {
            MP_PRECONDITION(pp->freeBuckets < UDP_DEMUX_BUCKETS);
            pp->freeBuckets++;
        } else {
            MP_PRECONDITION(pp->collisions > 0);
            pp->collisions--;
        }
        return;
    }
}

MPIOHndl demux_find(UDPPart* pp, const MPInetAddr& from)
{
    // A bucket may mix peers whose sums agree, so the addresses are compared. nullptr means a new
    // peer. Both callers hold the passive part's lock.
    for (MPIOHndl c : pp->buckets[demux_bucket(from)])
        if (MPSockAddrMatch(&c->remote, &from, 0))
            return c;
    return nullptr;
}

std::atomic<MPUDPForeignHook> udp_foreign_hook{nullptr};

void record_empty(UDPRecord& r)
{
    r.left = 0;
    r.offset = 0;
}

// Reads a batch of datagrams (as many as are waiting, up to the record's slots) in one call;
// 0 ok (possibly none), 1 failure.
int udp_batch_read(UDPRecord& rec, int sock)
{
    mmsghdr msgs[UDP_RX_BATCH];
    iovec iov[UDP_RX_BATCH];
    sockaddr_in6 addrs[UDP_RX_BATCH];  // either family fits
    for (uint32_t i = 0; i < rec.slots; ++i) {
        iov[i] = {rec.buf.data() + size_t(i) * rec.size, rec.size};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Emptied before the call, so that a failed or empty read leaves no old datagrams to hand out.
    rec.next = rec.count = 0;
    // MSG_TRUNC makes msg_len the real length of a datagram even when the slot is smaller: 700
    // bytes sent into a 512-byte slot report 700, which shows that the end was cut.
    int n = recvmmsg(sock, msgs, rec.slots, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            rec.drainedRound = MPIODispatchRound();
            return 0;  // readiness without a datagram: no bytes yet
        }
        // A connected socket reports here that an earlier datagram met a closed port. The socket
        // still works, so the error code is set but the read itself counts as empty.
        if (e == ECONNREFUSED) {
            MPErrorSet(MP_ERR_IO_CLOSED);
            MPLOG(7, "UDPActiveRx[0x%x]: UDP \"connection\" refused.", unsigned(sock));
            return 0;
        }
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(7, "UDPActiveRx[0x%x]: Failed to read datagram %d", unsigned(sock), e);
        return 1;
    }
    // A short batch took every datagram waiting: until the I/O thread polls again, the next
    // read on it finds nothing new worth a system call (the poll reports later arrivals).
    if (uint32_t(n) < rec.slots)
        rec.drainedRound = MPIODispatchRound();
    const MPUDPForeignHook foreign = udp_foreign_hook.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        rec.lens[i] = uint32_t(msgs[i].msg_len);
        // Deviation: a datagram the program's hook takes (the list services' check of a game port)
        // never reaches the channel; it is left as an empty datagram, which the reader skips.
        if (foreign && msgs[i].msg_len <= rec.size &&
            foreign(rec.buf.data() + size_t(i) * rec.size, msgs[i].msg_len,
                    reinterpret_cast<const sockaddr*>(&addrs[i]), msgs[i].msg_hdr.msg_namelen, sock))
            rec.lens[i] = 0;
        rec.truncated[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || msgs[i].msg_len > rec.size;
        if (MPInetFromSys(&addrs[i], msgs[i].msg_hdr.msg_namelen, &rec.from[i]) != 0)
            rec.from[i] = MPInetAddr{};
    }
    rec.count = uint32_t(n);
    return 0;
}

// Marks the channel while datagrams of the batch wait: the socket no longer shows them to the
// I/O thread's poll. Under the part's lock.
void batch_held_update(UDPPart* p, UDPRecord& rec)
{
    // True while unread datagrams remain in the batch. MPIOReadBuffered is called when that
    // changes, not on each read. Until an open succeeds channel is null and there is nothing to
    // mark.
    const bool held = rec.next < rec.count;
    if (held == rec.held || p->channel == nullptr)
        return;
    rec.held = held;
    MPIOReadBuffered(p->channel, held);
}

// Puts the next datagram into the record (from the current batch, else from a new receive
// call); 0 ok (the record may stay empty: nothing waiting, a refused connection, a dropped
// empty datagram), 1 failure. Under the part's lock.
int UDPActiveRx(UDPPart* p, UDPRecord& rec, int sock, MPInetAddr* from)
{
    MP_PRECONDITION(rec.left == 0);
    record_empty(rec);
    if (rec.next >= rec.count) {
        const uint64_t round = MPIODispatchRound();
        // This round already found the socket empty, so the system call is spared. A round of 0
        // does not take the shortcut.
        if (round != 0 && rec.drainedRound == round) {
            batch_held_update(p, rec);
            return 0;
        }
        if (udp_batch_read(rec, sock) != 0) {
            batch_held_update(p, rec);
            return 1;
        }
    }
    // Empty datagrams, including those the hook took, are passed over here. If the batch holds
    // nothing else, the call returns 0 with left at 0, which callers read as nothing to receive.
    while (rec.next < rec.count) {
        const uint32_t i = rec.next++;
        const uint32_t n = rec.lens[i];
        if (n == 0) {
            MPLOG(7, "UDPActiveRx[0x%x]: 0 byte datagram", unsigned(sock));
            continue;
        }
        if (from != nullptr)
            *from = rec.from[i];
        rec.data = rec.buf.data() + size_t(i) * rec.size;
        rec.length = n;
        if (rec.truncated[i]) {
            MPLOG(4, "UDPActiveRx: Truncated datagram.");
            p->stats[4]++;
            // length keeps the real size while left stops at the slot: 700 bytes in a 512-byte
            // slot give length 700 and left 512. Without the limit a reader would run past the
            // slot.
            rec.left = n < rec.size ? n : rec.size;
        } else
            rec.left = n;
        p->stats[3]++;
        batch_held_update(p, rec);
        return 0;
    }
    batch_held_update(p, rec);
    return 0;
}

void call_if_wanted(MPIOHndl ch, uint32_t events)
{
    // The callback may close or detach its own channel, so a hold keeps the handle alive until it
    // returns. Called without the part's lock, because the callback may come back through UDPRxV,
    // which takes it.
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr)
        return;
    if ((held->mask & events) && held->callback != nullptr)
        held->callback(held->arg, events);
    MPIOHndlRelease(held);
}

// Datagrams one readiness of a passive socket hands out before the I/O thread polls again.
constexpr int kUdpDrainMax = 64;

void UDPPassiveEventHndlr(void* arg, uint32_t events)
{
    UDPPart* p = static_cast<UDPPart*>(arg);
    MP_PRECONDITION(p != nullptr && p->kind == UDP_PASSIVE);
    if (events != MP_IO_READ) {
        if (p->savedCallback != nullptr)
            p->savedCallback(p->savedArg, events);
        return;
    }
    // Takes every datagram waiting (up to the limit), each handed out as a readiness of its
    // own would; a datagram its reader left unfinished ends the round and waits as before.
    for (int round = 0; round < kUdpDrainMax; ++round) {
        MPMutexLock(&p->lock);
        // On the first round, leftover bytes date from an earlier readiness and their reader had
        // its chance, so they are discarded to let the socket move on. On later rounds they come
        // from this call, and the handler stops to leave them readable.
        if (p->rec.left > 0) {
            if (round > 0 || p->closed) {
                MPMutexUnlock(&p->lock);
                return;
            }
            MPLOG(7, "UDPPassiveEventHndlr[0x%x]: %d bytes of %d byte message unread; discarding.", unsigned(p->sock),
                  int(p->rec.left), int(p->rec.length));
            record_empty(p->rec);
            p->current = nullptr;
        }
        if (p->closed) {
            MPMutexUnlock(&p->lock);
            return;
        }
        if (UDPActiveRx(p, p->rec, p->sock, &p->sender) != 0) {
            MPMutexUnlock(&p->lock);
            MPLOG(3, "UDPPassiveEventHndlr[0x%x]: Unable to receive current datagram.", unsigned(p->sock));
            return;
        }
        if (p->rec.left == 0) {
            MPMutexUnlock(&p->lock);
            return;
        }
        MPIOHndl clone = demux_find(p, p->sender);
        // A known peer. current gives this clone the right to read the shared record, and it has
        // to be set before the callback, which reads through UDPRxV.
        if (clone != nullptr) {
            p->current = clone;
            MPMutexUnlock(&p->lock);
            call_if_wanted(clone, events);
            continue;
        }
        // A new peer. current at nullptr with bytes left in the record is the state in which
        // UDPClone accepts a channel, and the saved callback is where that can happen.
        p->current = nullptr;
        MPMutexUnlock(&p->lock);
        if (p->savedCallback != nullptr)
            p->savedCallback(p->savedArg, events);
        MPMutexLock(&p->lock);
        // UDPClone has set current to the new clone, which now hears about its first datagram. If
        // that clone has read it already, or no clone was made, current is null and no one is
        // called. An unclaimed datagram ends the next round and is discarded at the next
        // readiness.
        MPIOHndl cur = p->current;
        MPMutexUnlock(&p->lock);
        if (cur != nullptr)
            call_if_wanted(cur, events);
    }
}

int UDPOpen(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    MP_INVARIANT((opts == nullptr) == (count == 0));
    uint32_t dgram = kUdpDefaultDgram;
    for (uint32_t i = 0; i < count; ++i) {
        if (opts[i].id == MP_UDP_OPT_DGRAM_SIZE && opts[i].value > 0 && opts[i].value <= intptr_t(kUdpMaxDgram))
            dgram = uint32_t(opts[i].value);
        else {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(3, "UDPsOptionsSetInternal[]: Unknown session option 0x%x.", opts[i].id);
            return 1;
        }
    }
    UDPPart* p = udp_part_alloc(ch->active ? UDP_ACTIVE : UDP_PASSIVE, dgram);
    if (p == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "UDPOpen: Unable to allocate UDP-specific handle.");
        return 1;
    }
    int s = inet_socket(ch, SOCK_DGRAM);
    if (s < 0) {
        MPErrorSet(MP_ERR_IO_SETUP);
        MPLOG(3, "UDPOpen: Couldn't open UDP/IP socket %d", errno);
        udp_part_release(p);
        return 1;
    }
    if (MPSocketNonBlocking(s, 1) != 0) {
        MPErrorSet(MP_ERR_IO_SETUP);
        MPLOG(3, "UDPOpen[0x%x]: Failed to set socket non-blocking %d.", unsigned(s), errno);
        close(s);
        udp_part_release(p);
        return 1;
    }
    ch->sock = s;
    ch->proto = p;
    bool ok = true;
    if (ch->active) {
        // The active channel binds and then connects. Connecting a UDP socket sends nothing; it
        // fixes the peer, so the kernel filters out other senders and UDPTxV can leave out the
        // address.
        if (is_wildcard(ch->remote)) {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(3, "UDPActiveOpen[0x%x]: Active channel cannot specify Wildcard remote UDP/IP address.", unsigned(s));
            ok = false;
        } else if (MPIOInetBind(ch) != 0) {
            MPLOG(3, "UDPActiveOpen[0x%x]: MPIOInetBind failed.", unsigned(s));
            ok = false;
        } else if (SysAddr to = to_sys(ch->remote, sock_family(ch)); connect(s, to.sa(), to.len) != 0) {
            MPErrorSet(MP_ERR_IO_SETUP);
            MPLOG(3, "UDPActiveOpen[0x%x]: connect failed %d.", unsigned(s), errno);
            ok = false;
        } else {
            SysAddr local;
            local.len = sizeof local.ss;
            if (getsockname(s, local.sa(), &local.len) != 0) {
                MPErrorSet(MP_ERR_IO_SETUP);
                MPLOG(3, "UDPActiveOpen[0x%x]: getsockname failed %d.", unsigned(s), errno);
                ok = false;
            } else {
                ch->local = from_sys(local);
                p->channel = ch;
            }
        }
        if (!ok)
            MPLOG(3, "UDPOpen[0x%x]: Local Initiator Handle Open failed.", unsigned(s));
    } else {
        if (!is_wildcard(ch->remote)) {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(3, "UDPPassiveOpen[0x%x]: Passive channel must specify Wildcardremote UDP/IP address.", unsigned(s));
            ok = false;
        } else if (MPIOInetBind(ch) != 0) {
            MPLOG(3, "UDPPassiveOpen[0x%x]: MPIOInetBind failed.", unsigned(s));
            ok = false;
        } else {
            p->channel = ch;
            // The channel's own callback is kept for new peers and for events other than reads.
            // The swap comes after the bind, so a failed open leaves the callback untouched.
            p->savedCallback = ch->callback;
            p->savedArg = ch->arg;
            ch->callback = UDPPassiveEventHndlr;
            ch->arg = p;
        }
        if (!ok)
            MPLOG(3, "UDPOpen[0x%x]: Remote Initiator Handle Open failed.", unsigned(s));
    }
    if (!ok) {
        // p->sock is still -1, so releasing the part does not close s, and it has to be closed
        // here.
        close(s);
        ch->sock = -1;
        ch->proto = nullptr;
        udp_part_release(p);
        return 1;
    }
    p->sock = s;
    return 0;
}

void UDPClose(MPIOHndl ch)
{
    UDPPart* p = udp_part(ch);
    if (p == nullptr)
        return;
    switch (p->kind) {
    case UDP_CLONE: {
        // A clone leaves the table first, so later datagrams from its peer count as those of a new
        // peer. If the datagram in hand was meant for it, that is dropped.
        UDPPart* pp = p->passive;
        MPMutexLock(&pp->lock);
        demux_remove(pp, ch);
        if (pp->current == ch) {
            pp->current = nullptr;
            record_empty(pp->rec);
        }
        MPMutexUnlock(&pp->lock);
        break;
    }
    case UDP_PASSIVE:
        MPMutexLock(&p->lock);
        if (p->entries > 0)
            MPLOG(2, "UDPClose: Attempting to close passive UDP channel that still has cloned active channels.");
        record_empty(p->rec);
        p->rec.next = p->rec.count = 0;  // datagrams read ahead go with the channel
        // Called after the counts are zeroed, so it sees nothing held and lifts the mark from the
        // channel.
        batch_held_update(p, p->rec);
        p->current = nullptr;
        // Clones check this before they send, and the event handler before it reads.
        p->closed = 1;
        MPMutexUnlock(&p->lock);
        break;
    case UDP_ACTIVE:
        MPMutexLock(&p->lock);
        record_empty(p->rec);
        p->rec.next = p->rec.count = 0;
        batch_held_update(p, p->rec);
        p->closed = 1;
        MPMutexUnlock(&p->lock);
        break;
    default:
        MPLOG(2, "UDPClose: Invalid UDP Channel Type 0x%x", p->kind);
    }
    // Sockets close with their part, once no channel can use them any more.
}

int UDPClone(MPIOHndl src, MPIOHndl nu)
{
    UDPPart* pp = udp_part(src);
    if (src->active || pp == nullptr || pp->kind != UDP_PASSIVE) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "UDPClone[%p]: Cannot clone active channel.", static_cast<void*>(src));
        return 1;
    }
    UDPPart* p = udp_part_alloc(UDP_CLONE, pp->dgramSize);
    if (p == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "UDPClone[%p]: Unable to allocate UDP-specific clone handle.", static_cast<void*>(src));
        return 1;
    }
    MPMutexLock(&pp->lock);
    // Only while the demultiplexer hands over a new peer's datagram.
    if (pp->current != nullptr || pp->rec.left == 0 || pp->closed) {
        MPMutexUnlock(&pp->lock);
        udp_part_release(p);
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    SysAddr local;
    local.len = sizeof local.ss;
    if (getsockname(pp->sock, local.sa(), &local.len) != 0) {
        MPMutexUnlock(&pp->lock);
        udp_part_release(p);
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(3, "UDPClone[%p]: Unable to get local address.", static_cast<void*>(src));
        return 1;
    }
    nu->local = bound_as(local, src->local);
    nu->sockFamily = src->sockFamily;
    nu->remote = pp->sender;
    // The clone has no socket of its own: it sends through the passive part's socket and reads the
    // shared record.
    nu->sock = -1;
    nu->proto = p;
    p->passive = pp;
    p->cloneChannel = nu;
    pp->refs++;
    // The waiting datagram now belongs to the new clone. remote was set above, as demux_add picks
    // the bucket from it.
    pp->current = nu;
    demux_add(pp, nu);
    MPMutexUnlock(&pp->lock);
    return 0;
}

void UDPHndlDetach(MPIOHndl ch)
{
    UDPPart* p = udp_part(ch);
    ch->proto = nullptr;
    if (p == nullptr)
        return;
    if (p->kind == UDP_CLONE) {
        // Released first, while p still holds the pointer. If the passive channel is gone and this
        // was the last clone, the shared socket closes here.
        udp_part_release(p->passive);
        p->passive = nullptr;
    }
    udp_part_release(p);
}

int32_t UDPRxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count)
{
    UDPPart* p = udp_part(ch);
    if (p == nullptr || p->kind == UDP_PASSIVE || (bufs == nullptr && count != 0)) {
        MPErrorSet(MP_ERR_INVAL);
        return -1;
    }
    // A clone reads the record of its passive part under that part's lock; an active channel uses
    // its own. A passive channel is refused above, as its datagrams are for its clones.
    UDPPart* owner = p->kind == UDP_CLONE ? p->passive : p;
    MPMutexLock(&owner->lock);
    UDPRecord& rec = owner->rec;
    if (p->kind == UDP_CLONE) {
        // The shared record belongs to this clone only while it is the current one.
        if (owner->current != ch || rec.left == 0) {
            MPMutexUnlock(&owner->lock);
            return 0;
        }
    } else if (rec.left == 0 && UDPActiveRx(p, rec, p->sock, nullptr) != 0) {
        MPMutexUnlock(&owner->lock);
        MPLOG(3, "UDPRxV[0x%x]: Receive of next datagram failed.", unsigned(p->sock));
        return -1;
    }
    // A datagram may be read over several calls. With 300 bytes and one 200-byte buffer, this call
    // returns 200 and leaves offset 200 and left 100 for the next. Bytes of two datagrams are not
    // joined in one call.
    uint32_t copied = 0;
    for (uint32_t i = 0; i < count && rec.left > 0; ++i) {
        if (bufs[i].len == 0) {
            MPLOG(4, "UDPRxV[0x%x]: 0 byte iovec entry.", unsigned(p->sock));
            continue;
        }
        uint32_t n = bufs[i].len < rec.left ? bufs[i].len : rec.left;
        memcpy(bufs[i].buf, rec.data + rec.offset, n);
        rec.offset += n;
        rec.left -= n;
        copied += n;
    }
    if (rec.left == 0) {
        rec.offset = 0;
        if (p->kind == UDP_CLONE)
            owner->current = nullptr;
    }
    MPMutexUnlock(&owner->lock);
    p->stats[2] += copied;
    return int32_t(copied);
}

// Datagrams handed to one send call.
constexpr uint32_t kUdpTxBatch = 16;

// The datagrams of one transmit call, sent together. A datagram is a fragment header (pieces of
// a long message) and its bytes, sent from the caller's buffer where they lie in one, else
// gathered into the datagram's store.
struct UDPTxBatch {
    // Each message points into iov, and iov into hdr, store or the caller's buffers, so a filled
    // batch must stay where it is until udp_send_batch returns.
    mmsghdr msgs[kUdpTxBatch];
    iovec iov[kUdpTxBatch][2];
    uint32_t payload[kUdpTxBatch];              // message bytes each datagram carries
    uint8_t hdr[kUdpTxBatch][MP_FRAG_HDR];
    uint8_t store[kUdpTxBatch][UDP_MAX_DGRAM];  // for datagrams that span buffers
    uint32_t count = 0;
};

// Sends the batch; a refused connection reported for an earlier datagram is consumed and the
// send retried once, and a second refusal counts the datagram as sent (the peer's port is
// closed; it is lost like any other). The message bytes sent (fragment headers not counted), or
// -1 when the first datagram failed; *failed is set when not all were sent.
int64_t udp_send_batch(int sock, UDPTxBatch& b, const SysAddr* to, UDPPart* p, bool* failed)
{
    int64_t sent = 0;
    uint32_t done = 0;
    bool refused = false;
    *failed = false;
    for (uint32_t i = 0; i < b.count; ++i) {
        b.msgs[i].msg_hdr.msg_name = to != nullptr ? const_cast<sockaddr_storage*>(&to->ss) : nullptr;
        b.msgs[i].msg_hdr.msg_namelen = to != nullptr ? to->len : 0;
    }
    while (done < b.count) {
        int n = sendmmsg(sock, b.msgs + done, b.count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ECONNREFUSED && !refused) {
            refused = true;
            continue;
        }
        // Second refusal in a row: n becomes 1, so just the datagram at done is passed over and
        // counted as sent. The next one again gets a retry of its own, because refused is cleared
        // after each advance.
        if (n < 0 && errno == ECONNREFUSED)
            n = 1;
        else if (n <= 0) {
            *failed = true;
            return done == 0 ? -1 : sent;
        }
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = b.msgs[done + uint32_t(i)];
            for (size_t k = 0; k < m.msg_hdr.msg_iovlen; ++k)
                p->stats[0] += uint32_t(m.msg_hdr.msg_iov[k].iov_len);
            sent += b.payload[done + uint32_t(i)];
        }
        p->stats[1] += uint32_t(n);
        done += uint32_t(n);
        refused = false;
    }
    b.count = 0;
    return sent;
}

int32_t UDPTxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count)
{
    UDPPart* p = udp_part(ch);
    if (p == nullptr || (bufs == nullptr && count != 0)) {
        MPErrorSet(MP_ERR_INVAL);
        return -1;
    }
    int sock;
    const MPInetAddr* to = nullptr;
    MPInetAddr remote{};
    if (p->kind == UDP_ACTIVE)
        sock = p->sock;
    else if (p->kind == UDP_CLONE) {
        if (p->passive->closed) {
            MPErrorSet(MP_ERR_IO_CLOSED);
            return -1;
        }
        sock = p->passive->sock;
        // Read under the table's lock: the peer's address may move (MPIOInetUDPRemoteMove).
        MPMutexLock(&p->passive->lock);
        remote = ch->remote;
        MPMutexUnlock(&p->passive->lock);
        to = &remote;
    } else {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(2, "UDPTxV: Transmit not supported on channel of type %d.", int(p->kind));
        return -1;
    }
    SysAddr sa;
    if (to != nullptr && (sa = to_sys(*to, sock_family(ch))).len == 0) {
        MPErrorSet(MP_ERR_IO_PROTO);
        return -1;
    }
    uint64_t remaining = 0;
    for (uint32_t i = 0; i < count; ++i)
        remaining += bufs[i].len;
    // Deviation: the buffers are one message. One that fits a datagram goes as it is; a longer
    // one goes in framed pieces (net/kit/mpfrag.h) that name the message and their place in it,
    // with the message's CRC-32C, so that no piece can be spliced into another message.
    const uint32_t pieces = MPFragPieces(remaining);
    // Checked before anything is sent, so a message that is too long is refused whole and not sent
    // in part.
    if (pieces == 0) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "UDPTxV[0x%x]: Message of 0x%llx bytes is too long to send.", unsigned(sock),
              static_cast<unsigned long long>(remaining));
        return -1;
    }
    const bool framed = pieces > 1;
    uint32_t id = 0, crc = 0;
    if (framed) {
        // One id for the message, shared by its pieces. The atomic step keeps ids apart when two
        // threads send on one channel, as no lock is held here.
        id = p->txMsgId.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t i = 0; i < count; ++i)
            crc = MPCrc32c(crc, bufs[i].buf, bufs[i].len);
    }
    const uint32_t step = framed ? MP_FRAG_PIECE : UDP_MAX_DGRAM;
    // Several datagrams per send call. A piece inside one buffer is sent from it; one that spans
    // buffers is gathered.
    UDPTxBatch batch;
    int32_t total = 0;
    uint32_t bi = 0, off = 0;  // position in the buffers
    for (uint32_t piece = 0; remaining > 0; ++piece) {
        // Each piece but the last is full: if step were 1000, a message of 2500 bytes would go as
        // 1000, 1000 and 500.
        const uint32_t dlen = remaining < step ? uint32_t(remaining) : step;
        // Steps over used-up and empty buffers. It cannot run past the last one, because remaining
        // is above 0 and some buffer still has bytes.
        while (bufs[bi].len == off) {
            ++bi;
            off = 0;
        }
        const uint32_t k = batch.count;
        iovec* v = batch.iov[k];
        uint32_t nv = 0;
        if (framed) {
            MPFragHdrPut(batch.hdr[k], piece, pieces, id, crc);
            v[nv++] = {batch.hdr[k], MP_FRAG_HDR};
        }
        // The piece lies in one buffer and is sent from there without a copy, so the caller's
        // bytes must stay unchanged until the call returns.
        if (bufs[bi].len - off >= dlen) {
            v[nv++] = {static_cast<uint8_t*>(bufs[bi].buf) + off, dlen};
            off += dlen;
        } else {
            uint8_t* out = batch.store[k];
            // Collects the piece from several buffers. With dlen 500 and buffers of 300 and 400,
            // it takes 300, then 200, and leaves off at 200 in the second for the next piece.
            for (uint32_t filled = 0; filled < dlen;) {
                while (bufs[bi].len == off) {
                    ++bi;
                    off = 0;
                }
                const uint32_t n = bufs[bi].len - off < dlen - filled ? bufs[bi].len - off : dlen - filled;
                memcpy(out + filled, static_cast<const uint8_t*>(bufs[bi].buf) + off, n);
                filled += n;
                off += n;
            }
            v[nv++] = {out, dlen};
        }
        batch.msgs[k] = {};
        batch.msgs[k].msg_hdr.msg_iov = v;
        batch.msgs[k].msg_hdr.msg_iovlen = nv;
        batch.payload[k] = dlen;
        batch.count++;
        remaining -= dlen;
        // Sends when the batch is full or the message ends. udp_send_batch sets count back to 0,
        // so the slots can be filled again.
        if (batch.count < kUdpTxBatch && remaining > 0)
            continue;
        bool failed = false;
        const int64_t s = udp_send_batch(sock, batch, to != nullptr ? &sa : nullptr, p, &failed);
        if (failed) {
            int e = errno;
            MPLOG(3, "UDPTXV[0x%x]: Write failed after 0x%x bytes %d.", unsigned(sock),
                  unsigned(total + (s > 0 ? s : 0)), e);
            if (s > 0)
                total += int32_t(s);
            else
                MPErrorSet(MP_ERR_SYSTEM);
            // If part of the message went out, its byte count is returned instead of -1, and later
            // pieces are not tried.
            return total > 0 ? total : -1;
        }
        total += int32_t(s);
    }
    return total;
}

int UDPProtoOptionGet(uint32_t id, intptr_t* out)
{
    std::lock_guard<std::mutex> g(g_defaults_lock);
    if (id == MP_UDP_OPT_PORT_RANGE) {
        *out = reinterpret_cast<intptr_t>(&g_udp_range);
        return 0;
    }
    if (id == MP_UDP_OPT_DGRAM_SIZE) {
        *out = intptr_t(kUdpDefaultDgram);
        return 0;
    }
    return 1;
}

int UDPProtoOptionsSetV(const MPOpt* opts, uint32_t count)
{
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (opts[i].id == MP_UDP_OPT_PORT_RANGE) {
            if (opts[i].value == 0) {
                MPErrorSet(MP_ERR_INVAL);
                return 1;
            }
            std::lock_guard<std::mutex> g(g_defaults_lock);
            g_udp_range = *reinterpret_cast<const MPPortRange*>(opts[i].value);
            r = 0;
        } else if (opts[i].id == MP_UDP_OPT_DGRAM_SIZE) {
            MPLOG(3, "UDPReceiveDatagramSizeSet: Cannot set default receive datagram size to %d (unimplemented)",
                  int(opts[i].value));
            r = 1;
        } else {
            MPErrorSet(MP_ERR_NOENT);
            return 1;
        }
    }
    return r;
}

int UDPHndlOptionGet(MPIOHndl ch, uint32_t id, intptr_t* out)
{
    if (udp_part(ch) == nullptr || id != MP_UDP_OPT_DGRAM_SIZE || out == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    *out = intptr_t(kUdpDefaultDgram);
    return 0;
}

int UDPHndlOptionsSet(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    MP_PRECONDITION(ch != nullptr);
    MP_PRECONDITION((opts == nullptr) == (count == 0));
    if (udp_part(ch) == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // Nothing can be set after the open: the receive slots were sized in udp_part_alloc, and the
    // port is bound. Both known ids give 1, and other ids are passed over.
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (opts[i].id == MP_UDP_OPT_DGRAM_SIZE) {
            MPLOG(3, "UDPHndlOptionsSet[%p]: Attempted to set UDP option receive buffer (unimplemented)",
                  static_cast<void*>(ch));
            r = 1;
        } else if (opts[i].id == MP_UDP_OPT_PORT_RANGE) {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(3, "UDPHndlOptionsSet[%p]: Unknown option 0x%x.", static_cast<void*>(ch), opts[i].id);
            r = 1;
        }
    }
    return r;
}

int UDPStatisticsGet(MPIOHndl ch, void* buf, uint32_t* len)
{
    UDPPart* p = udp_part(ch);
    // Five counters of four bytes make the 20 bytes needed.
    if (p == nullptr || *len < 20) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "UDPStatisticsGet[%p]: Stat buffer is too small 0x%x\n", static_cast<void*>(ch), *len);
        return 1;
    }
    uint32_t s[5];
    for (int i = 0; i < 5; ++i)
        s[i] = p->stats[i].load();
    memcpy(buf, s, sizeof s);
    *len = sizeof s;
    return 0;
}

} // namespace

// Entries are matched to MPIOProtoOps by position, so a changed order there has to be followed in
// both tables. Address matching and wildcards are shared by the two protocols.
const MPIOProtoOps g_mp_tcp_ops = {TCPOpen,           TCPClose,           TCPClone,           TCPHndlDetach,
                                   TCPRxV,            TCPTxV,             MPSockAddrMatch,    MPSockAddrWildcardSet,
                                   TCPProtoOptionGet, TCPProtoOptionsSetV, TCPHndlOptionGet,  TCPHndlOptionsSetV,
                                   TCPStatisticsGet};

const MPIOProtoOps g_mp_udp_ops = {UDPOpen,           UDPClose,           UDPClone,          UDPHndlDetach,
                                   UDPRxV,            UDPTxV,             MPSockAddrMatch,   MPSockAddrWildcardSet,
                                   UDPProtoOptionGet, UDPProtoOptionsSetV, UDPHndlOptionGet, UDPHndlOptionsSet,
                                   UDPStatisticsGet};

uint32_t TCPRingUsed(MPIOHndl ch)
{
    TCPTxThreadHndl* p = tcp_part(ch);
    if (p == nullptr)
        return 0;
    MPMutexLock(&p->lock);
    // Bytes the transmit thread has already copied to its own buffer are no longer counted, so 0
    // does not mean that everything has been sent.
    uint32_t n = IOCBufUsed(p->ring);
    MPMutexUnlock(&p->lock);
    return n;
}

int MPIOInetBind(MPIOHndl ch)
{
    MP_PRECONDITION(ch != nullptr);
    char text[MP_TLADDR_STR];
    // A port named by the caller is tried once, and a clash is an error; the search below is for
    // port 0.
    if (ch->local.port != 0) {
        SysAddr a = to_sys(ch->local, sock_family(ch));
        if (a.len != 0 && bind(ch->sock, a.sa(), a.len) == 0)
            return 0;
        MPErrorSet(MP_ERR_IO_SETUP);
        if (a.len == 0)
            MPLOG(2, "MPIOInetBind: %s cannot be bound by this socket", MPInetAddrToStr(&ch->local, text));
        else if (errno == EADDRINUSE)
            MPLOG(1, "MPIOInetBind: Failed to bind to 0x%x/0x%x which was already in use",
                  ntohl(ch->local.addr), unsigned(ntohs(ch->local.port)));
        else
            MPLOG(2, "MPIOInetBind: Failed to bind to 0x%x/0x%x (errno=%d)", ntohl(ch->local.addr),
                  unsigned(ntohs(ch->local.port)), errno);
        return 1;
    }
    MPPortRange range;
    {
        std::lock_guard<std::mutex> g(g_defaults_lock);
        range = ch->dataType == MP_IO_STREAM ? g_tcp_range : g_udp_range;
    }
    // The return in this branch also keeps an extent of 0 away from the modulo below.
    if (range.extent == 0) {
        // The system picks the port.
        SysAddr a = to_sys(ch->local, sock_family(ch));
        if (a.len == 0 || bind(ch->sock, a.sa(), a.len) != 0) {
            MPErrorSet(MP_ERR_IO_SETUP);
            MPLOG(2, "MPIOInetBind: Failed to bind to %s (errno=%d)", MPInetAddrToStr(&ch->local, text), errno);
            return 1;
        }
        a.len = sizeof a.ss;
        if (getsockname(ch->sock, a.sa(), &a.len) == 0)
            ch->local = bound_as(a, ch->local);
        return 0;
    }
    MPTime now;
    MPTimeGet(&now);
    // Process, thread, channel and clock are mixed so that different openers tend to start at
    // different ports. With base 8050 and extent 950 the ports are 8050 to 8999; a start of 949
    // tries 8999 first, then wraps to 8050.
    uint32_t start = (MPProcessId() + MPThreadSelf() + uint32_t(reinterpret_cast<uintptr_t>(ch) / 4) + now.ms) %
                     range.extent;
    uint32_t i = start, tried = 0;
    int lastErr = 0;
    do {
        // Tried on a copy, so ch->local keeps port 0 unless a bind works.
        MPInetAddr want = ch->local;
        want.port = htons(uint16_t(range.base + i));
        SysAddr a = to_sys(want, sock_family(ch));
        if (a.len != 0 && bind(ch->sock, a.sa(), a.len) == 0) {
            ch->local = want;
            return 0;
        }
        lastErr = a.len == 0 ? EAFNOSUPPORT : errno;
        tried++;
        // A port in use is a reason to try the next. Another error, such as an address the machine
        // does not have, would repeat for each port, so the search stops.
        if (lastErr != EADDRINUSE) {
            MPErrorSet(MP_ERR_IO_SETUP);
            MPLOG(2, "MPIOInetBind: bind of %s failed unexpectedly, %d attempt, error %d",
                  MPInetAddrToStr(&want, text), int(tried), lastErr);
            return 1;
        }
        i = (i + 1) % range.extent;
    } while (i != start);
    MPErrorSet(MP_ERR_IO_SETUP);
    MPLOG(1, "MPIOInetBind: Unable to find a port to bind (base=%d, extent=%d, start=%d, tried %d ports, last err=%d)",
          int(range.base), int(range.extent), int(start), int(tried), lastErr);
    return 1;
}

void MPUDPSetForeignHook(MPUDPForeignHook hook)
{
    // The release pairs with the acquire load in udp_batch_read, so a reader that sees the hook
    // also sees what was prepared before this call. nullptr turns the check off.
    udp_foreign_hook.store(hook, std::memory_order_release);
}

int MPIOInetUDPRemoteMove(MPIOHndl clone, const MPInetAddr* to)
{
    UDPPart* p = clone != nullptr ? udp_part(clone) : nullptr;
    if (p == nullptr || to == nullptr || p->kind != UDP_CLONE || p->passive == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    UDPPart* pp = p->passive;
    MPMutexLock(&pp->lock);
    // Two clones on one address would leave one without datagrams, as demux_find returns the first
    // match. Moving to the address the clone already has is refused by the same test.
    if (pp->closed || demux_find(pp, *to) != nullptr) {
        MPMutexUnlock(&pp->lock);
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    // Remove, change, add: the bucket is worked out from remote, so removing after the change
    // could look in the wrong bucket and leave a stale entry. The passive part's lock is taken
    // before the channel's.
    demux_remove(pp, clone);
    MPMutexLock(&clone->lock);  // MPIOGetTlAddr reads it under the channel's lock
    clone->remote = *to;
    MPMutexUnlock(&clone->lock);
    demux_add(pp, clone);
    MPMutexUnlock(&pp->lock);
    return 0;
}
