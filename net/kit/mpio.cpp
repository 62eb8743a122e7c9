/*
 * Runs the kit's socket channels: one I/O thread polls the watched sockets and calls the callbacks
 * of ready channels, while open, read, write and close go through a table of protocol functions
 * picked by data type. A channel can be used while it is in g_handles; callers hold it meanwhile,
 * and the release that finds it closed and without holds frees it. The I/O lock guards the lists,
 * holds and states but is given back around a callback. MPIOModuleInit starts the thread for the
 * first user, MPIOCleanup stops it after the last, and counts of dispatch starts and ends reveal
 * slow callbacks.
 */
#include "net/kit/mpio.h"
#include "net/kit/mpioinet.h"

#include "net/kit/mperrno.h"
#include "net/kit/mpevent.h"
#include "net/kit/mplog.h"
#include "platform/net_timeouts.h"
#include "net/kit/mptime.h"
#include "net/kit/mptmo.h"
#include "net/kit/mptrace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>




namespace {

int none_open(MPIOHndl, const MPOpt*, uint32_t) { MPErrorSet(MP_ERR_INVAL); return 1; }
void none_close(MPIOHndl) {}
int none_clone(MPIOHndl, MPIOHndl) { MPErrorSet(MP_ERR_INVAL); return 1; }
void none_detach(MPIOHndl) {}
int32_t none_io(MPIOHndl, const MPIOBuf*, uint32_t) { return -1; }
int none_match(const MPInetAddr*, const MPInetAddr*, int) { return 0; }
void none_wildcard(MPInetAddr*) {}
int none_pget(uint32_t, intptr_t*) { return 1; }
int none_pset(const MPOpt*, uint32_t) { return 1; }
int none_hget(MPIOHndl, uint32_t, intptr_t*) { return 1; }
int none_hset(MPIOHndl, const MPOpt*, uint32_t) { return 1; }
int none_stats(MPIOHndl, void*, uint32_t*) { return 1; }

// Filled by position, so the order must follow MPIOProtoOps; none_io stands in for both reading
// and writing.
const MPIOProtoOps kNoneOps = {none_open, none_close, none_clone, none_detach, none_io, none_io, none_match,
                               none_wildcard, none_pget, none_pset, none_hget, none_hset, none_stats};

constexpr uint32_t kDeadManPeriod = 10000;
constexpr uint32_t kThreadEndWait = 2000;  // how long the stop waits for the I/O thread to end

// Everything below is guarded by the I/O lock.
MPMutex& g_io_lock = *new MPMutex;
MPEvent& g_io_event = *new MPEvent;  // signalled by the I/O thread when it ends
// Channels that may be held; a pointer that is not in here is turned away without being followed.
// Like its neighbours it is allocated and not deleted, so no destructor runs at process exit under
// a thread that still uses it.
std::unordered_set<MPIOHndl>& g_handles = *new std::unordered_set<MPIOHndl>;
// Finds the channel of a ready descriptor. The wake-up socket has no entry, since the I/O thread
// knows it by number.
std::unordered_map<int, MPIOHndl>& g_sockets = *new std::unordered_map<int, MPIOHndl>;
// Also contains the wake-up socket while the module runs, which keeps the poll list from being
// empty.
std::vector<int>& g_read_set = *new std::vector<int>;
std::vector<int>& g_write_set = *new std::vector<int>;
std::vector<int>& g_except_set = *new std::vector<int>;
int g_wake_sock = -1;
sockaddr_in g_wake_addr;
// Wake-ups asked for since the last drain; used for the trace only.
uint32_t g_pending_wakeups = 0;
// Starts not yet matched by a stop. The I/O thread ends when it is woken and finds 0 here.
int g_users = 0;
bool g_thread_running = false;
MPThreadHndl g_thread = nullptr;
// The run of the current I/O thread, handed to it at its start. A stop that gives up waiting
// moves it on: the thread left behind then sees that it is no longer current and ends without
// touching the module's state again (a later start may already own it).
uint32_t g_io_run = 0;
uint32_t g_pid = 0;
// Written under the I/O lock; atomic so that the delay check can look without it.
std::atomic<uint32_t> g_dispatch_starts{0};
// Smaller than g_dispatch_starts just while a dispatch is in progress; the delay checks rest on
// that.
std::atomic<uint32_t> g_dispatch_ends{0};
std::atomic<uint32_t> g_last_dispatch{0};  // tick count (ms) at the start of the current dispatch
std::mutex g_module_lock;  // serialises module start and stop

// Bumped by every change of the watched sets: the I/O thread rebuilds its poll list only then.
uint64_t g_set_gen = 0;

// Channels whose readers hold input back (MPIOReadBuffered); reported readable with the poll.
std::unordered_set<MPIOHndl>& g_buffered = *new std::unordered_set<MPIOHndl>;

// The poll whose events the I/O thread dispatches now (0: none, or another thread).
thread_local uint64_t t_dispatch_round = 0;

// A descriptor already in the set changes nothing, so the I/O thread is not made to rebuild its
// list.
void set_add(std::vector<int>& set, int fd)
{
    if (std::find(set.begin(), set.end(), fd) == set.end()) {
        set.push_back(fd);
        g_set_gen++;
    }
}

void set_remove(std::vector<int>& set, int fd)
{
    auto it = std::find(set.begin(), set.end(), fd);
    if (it != set.end()) {
        set.erase(it);
        g_set_gen++;
    }
}

bool in_any_set(int fd)
{
    return std::find(g_read_set.begin(), g_read_set.end(), fd) != g_read_set.end() ||
           std::find(g_write_set.begin(), g_write_set.end(), fd) != g_write_set.end() ||
           std::find(g_except_set.begin(), g_except_set.end(), fd) != g_except_set.end();
}

// Drops a hold; true when it was the last one of a closed channel, which the caller then frees
// with free_released once the I/O lock is given back. Under the I/O lock.
bool release_locked(MPIOHndl ch)
{
    ch->refs--;
    MP_INVARIANT(ch->refs >= 0);
    // An open channel stays alive with no holds. Once the state has moved on to MP_IO_FREEING no
    // other release can return true, so the channel is freed once.
    if (ch->refs != 0 || ch->state != MP_IO_CLOSED)
        return false;
    ch->state = MP_IO_FREEING;
    g_handles.erase(ch);
    g_buffered.erase(ch);
    return true;
}

// Runs without the I/O lock; the protocol detaches first because it still needs the record.
void free_released(MPIOHndl ch)
{
    MPIOProtoRow(ch->dataType)->detach(ch);
    MPIOHndlFree(ch);
}

// Dispatches one ready set; false when the thread was left behind by a stop meanwhile.
bool dispatch(const std::vector<int>& ready, uint32_t event, uint32_t run)
{
    for (int fd : ready) {
        MPMutexLock(&g_io_lock);
        if (run != g_io_run) {
            MPMutexUnlock(&g_io_lock);
            return false;
        }
        // The time is stored before the release increment, so a thread that acquires the new start
        // count also sees the time belonging to it.
        g_last_dispatch.store(MPTickCount(), std::memory_order_relaxed);
        g_dispatch_starts.fetch_add(1, std::memory_order_release);
        auto it = g_sockets.find(fd);
        // The hold below is taken with the I/O lock already held, and MPIOHndlHold locks it again,
        // so the lock must allow nesting by one thread.
        MPIOHndl ch = nullptr;
        if (it == g_sockets.end()) {
            if (in_any_set(fd))
                MPLOG(7, "MPIOEventLoop: Found outdated file descriptor (will be fixed at next select)");
            else
                MPLOG(3, "MPIOEventLoop: Can't find handle for socket (fd=%u).", unsigned(fd));
        } else
            ch = MPIOHndlHold(it->second);
        bool free_it = false;
        if (ch != nullptr) {
            // The callback runs without the I/O lock, so it may block or call back into the module
            // without stopping other threads. The hold keeps the channel alive even if the
            // callback closes it.
            MPMutexUnlock(&g_io_lock);
            if ((ch->mask & event) && ch->callback != nullptr)
                ch->callback(ch->arg, event);
            // The release and the end of the dispatch share one hold of the I/O lock.
            MPMutexLock(&g_io_lock);
            free_it = release_locked(ch);
            // A stop may have given up waiting while the callback ran. The hold is still settled,
            // but the counters and the remaining sockets are left alone.
            if (run != g_io_run) {
                MPMutexUnlock(&g_io_lock);
                if (free_it)
                    free_released(ch);
                return false;
            }
        }
        // Checked before the end is counted, because the check sees a dispatch only while starts
        // exceed ends.
        uint32_t elapsed = 0;
        int level = MPIODelayCheck(&elapsed);
        if (level > 0)
            MPIODelayReport(level, "MPIOEventLoop: %ums. delay handling io event.", elapsed);
        // Counted for sockets without a channel too; otherwise the two counters would drift apart
        // and the thread would look busy for good.
        g_dispatch_ends.fetch_add(1, std::memory_order_release);
        MPMutexUnlock(&g_io_lock);
        if (free_it)
            free_released(ch);
    }
    return true;
}

// Reads every datagram waiting on the wake-up socket; under the I/O lock.
void drain_wakeups()
{
    uint8_t byte[16];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop instead of
    // blocking under the I/O lock.
    while (recv(g_wake_sock, byte, sizeof byte, MSG_DONTWAIT) >= 0) {
    }
    g_pending_wakeups = 0;
}

// Each round copies the watched sets under the I/O lock, polls without it and then dispatches
// reads, writes and exceptions in that order. An ordinary end clears g_thread_running and signals
// g_io_event; a thread left behind by a stop returns without doing either.
void io_thread(void* arg)
{
    const uint32_t run = uint32_t(reinterpret_cast<uintptr_t>(arg));
    std::vector<pollfd> fds;
    std::vector<int> rd, wr, ex;
    std::vector<int> r, w, x;
    std::vector<int> held;  // sockets of channels with input held back
    // Starts at a value g_set_gen does not have, so the first round builds the poll list.
    uint64_t gen = ~uint64_t(0);
    uint64_t rounds = 0;
    bool left_behind = false;
    for (;;) {
        MPMutexLock(&g_io_lock);
        if (run != g_io_run) {
            MPMutexUnlock(&g_io_lock);
            left_behind = true;
            break;
        }
        // The poll list is rebuilt only when the watched sets changed since the last poll.
        const bool changed = gen != g_set_gen;
        if (changed) {
            r = g_read_set;
            w = g_write_set;
            x = g_except_set;
            gen = g_set_gen;
        }
        const int wake = g_wake_sock;
        held.clear();
        // Gathered afresh each round, since a change of g_buffered does not move g_set_gen.
        for (MPIOHndl ch : g_buffered)
            if (ch->sock >= 0 && (ch->mask & MP_IO_READ))
                held.push_back(ch->sock);
        MPMutexUnlock(&g_io_lock);
        if (changed) {
            fds.clear();
            // Gives each descriptor one entry: a socket in both the read and write sets gets
            // POLLIN and POLLOUT together. The reference must be used at once, as a later
            // push_back may move the entries.
            auto slot = [&](int fd) -> pollfd& {
                for (pollfd& p : fds)
                    if (p.fd == fd)
                        return p;
                fds.push_back(pollfd{fd, 0, 0});
                return fds.back();
            };
            for (int fd : r)
                slot(fd).events |= POLLIN;
            for (int fd : w)
                slot(fd).events |= POLLOUT;
            for (int fd : x)
                slot(fd).events |= POLLPRI;
        }
        MP_INVARIANT(!fds.empty());
        // Input held back counts as ready: the poll then only looks.
        int n = poll(fds.data(), nfds_t(fds.size()), held.empty() ? -1 : 0);
        // A signal that interrupts the poll just starts another round; other errors end the
        // thread.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            MPErrorSet(MP_ERR_SYSTEM);
            MPLOG(2, "MPIOThread: select failed %u; terminating io-thread.", unsigned(errno));
            break;
        }
        // With nothing held back the poll has no time limit, so 0 is unexpected. With input held
        // back it only means that no other socket is ready.
        if (n == 0 && held.empty()) {
            MPLOG(2, "MPIOThread: spurious wakeup from select");
            break;
        }
        MPTRACE("io__thrd", -1, uint32_t(n), uint32_t(r.size()), uint32_t(w.size()), uint32_t(x.size()));
        rd.clear();
        wr.clear();
        ex.clear();
        bool woken = false;
        for (const pollfd& p : fds) {
            // POLLNVAL marks a descriptor closed after the list was built. It is passed over here.
            if (p.revents == 0 || (p.revents & POLLNVAL))
                continue;
            if (p.fd == wake) {
                woken = true;
                continue;
            }
            // Hang-up and error count as readable, so the callback runs and can learn of them from
            // its read. Writing below is treated the same way.
            if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR)))
                rd.push_back(p.fd);
            if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR)))
                wr.push_back(p.fd);
            if ((p.events & POLLPRI) && (p.revents & (POLLPRI | POLLERR)))
                ex.push_back(p.fd);
        }
        // Adds the held-back sockets the poll did not report itself, so each gets one read
        // dispatch in this round.
        for (int fd : held)
            if (std::find(rd.begin(), rd.end(), fd) == rd.end())
                rd.push_back(fd);
        if (woken) {
            MPMutexLock(&g_io_lock);
            if (run != g_io_run) {
                MPMutexUnlock(&g_io_lock);
                left_behind = true;
                break;
            }
            MPTRACE("iowkthrd", -1, uint32_t(g_users), g_pending_wakeups, 0, 0);
            drain_wakeups();
            // Read under the lock after the drain: MPIOCleanup brings the count to 0 before it
            // sends its wake-up.
            bool stop = g_users == 0;
            MPMutexUnlock(&g_io_lock);
            if (stop)
                break;
            continue;  // ready channels are reported again by the next poll
        }
        // Counted up before use, so the first round is 1 and 0 keeps its meaning of no dispatch.
        t_dispatch_round = ++rounds;
        // The && stops at the first dispatch that returns false, so a thread left behind runs no
        // further callbacks.
        const bool current =
            dispatch(rd, MP_IO_READ, run) && dispatch(wr, MP_IO_WRITE, run) && dispatch(ex, MP_IO_EXCEPT, run);
        t_dispatch_round = 0;
        if (!current) {
            left_behind = true;
            break;
        }
    }
    if (left_behind)
        return;  // the event, the sets and the wake-up socket are no longer this thread's
    // The flag is cleared and the event raised under one hold of the lock. MPIOCleanup tests the
    // flag under the same lock and so cannot miss the signal between its test and its wait.
    MPMutexLock(&g_io_lock);
    g_thread_running = false;
    MPEventSignal(&g_io_event);
    MPMutexUnlock(&g_io_lock);
    MPTRACE("ioDETHRD", -1, 0, 0, 0, 0);
}

// Ends the process, so a failed start does not return to the caller of MPIOModuleInit.
[[noreturn]] void init_failed()
{
    mp_error_exit(MP_SOURCE, __LINE__, 1,
                  "Failed to initialize IO module, shutting down-- check machine configuration and seek server team "
                  "assistance");
}

// Includes MP_IO_OPENING because MPIOOpen registers the channel before the protocol's open runs,
// and callbacks may need a hold by then.
bool holdable(MPIOHndl ch) { return ch->state == MP_IO_OPENING || ch->state == MP_IO_OPEN; }

} // namespace

// Any other data type gets the refusing row, so the result is not null and callers use it without
// a test.
const MPIOProtoOps* MPIOProtoRow(uint32_t dataType)
{
    switch (dataType) {
    case MP_IO_STREAM: return &g_mp_tcp_ops;
    case MP_IO_DGRAM: return &g_mp_udp_ops;
    default: return &kNoneOps;
    }
}

int MPSocketNonBlocking(int sock, int on)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0)
        return 1;
    // Starts from the flags just read, so the socket's other status flags survive the change.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) == 0 ? 0 : 1;
}

void MPIOLock() { MPMutexLock(&g_io_lock); }
void MPIOUnlock() { MPMutexUnlock(&g_io_lock); }

// Only the first user builds anything; later ones just raise the count. g_module_lock is held
// throughout, so a second starter does not return before the first has finished.
int MPIOModuleInit()
{
    std::lock_guard<std::mutex> module(g_module_lock);
    MPMutexLock(&g_io_lock);
    if (g_users++ > 0) {
        MPMutexUnlock(&g_io_lock);
        return 0;
    }
    MPMutexUnlock(&g_io_lock);
    // The dead-man timer needs the timer thread.
    MPTimeModuleInit();
    MPTRACE("io__mini", -1, 0, 0, 0, 0);
    g_pid = MPProcessId();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        MPLOG(2, "MPIOModuleInit: Unable to open io-thread wakeup socket, errno = %d.", errno);
        init_failed();
    }
    // The port stays 0, which lets the system choose one; getsockname then reads the choice back
    // for the connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        MPLOG(2, "MPIOModuleInit: Unable to bind arbitrary port to io-thread wakeup socket, errno = %d.", errno);
        close(s);
        init_failed();
    }
    socklen_t len = sizeof a;
    // Connected to itself, the socket takes datagrams from its own address only.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        MPLOG(2, "MPIOModuleInit: Unable to get arbitrary port assigned to io-thread wakeup socket.");
        close(s);
        init_failed();
    }
    MPMutexLock(&g_io_lock);
    g_wake_sock = s;
    g_wake_addr = a;
    g_pending_wakeups = 0;
    g_read_set.clear();
    g_write_set.clear();
    g_except_set.clear();
    // Put into the set directly instead of through MPIOEventListAdd, because this socket belongs
    // to no channel.
    g_read_set.push_back(s);
    g_set_gen++;
    g_dispatch_starts.store(0);
    g_dispatch_ends.store(0);
    MPEventCreate(&g_io_event, nullptr);
    g_thread_running = true;
    g_io_run++;
    // The run number travels as the argument itself, so there is nothing to free. The I/O lock is
    // held here, so the new thread waits at its first lock until g_thread is set.
    g_thread = MPThreadCreate(io_thread, reinterpret_cast<void*>(uintptr_t(g_io_run)), 1, 0x20000);
    if (g_thread == nullptr) {
        MPLOG(2, "MPIOModuleInit: Unable to create io-thread, err = 0x%08x.", MPErrorGet());
        g_thread_running = false;
        g_users--;
        g_read_set.clear();
        close(s);
        g_wake_sock = -1;
        MPMutexUnlock(&g_io_lock);
        init_failed();
    }
    MPMutexUnlock(&g_io_lock);
    MPThreadPrioritySet(g_thread, MP_PRIO_HIGHEST);
    MPTimeout(MPIOThreadDeadManTimer, 0, kDeadManPeriod, 1);
    return 0;
}

// Takes one user away; the last one stops the thread and then releases the event and the wake-up
// socket. With no user left it does nothing and still returns 0.
int MPIOCleanup()
{
    std::lock_guard<std::mutex> module(g_module_lock);
    MPMutexLock(&g_io_lock);
    if (g_users == 0) {
        MPMutexUnlock(&g_io_lock);
        return 0;
    }
    if (--g_users > 0) {
        MPMutexUnlock(&g_io_lock);
        return 0;
    }
    MPTRACE("io__mcle", -1, 0, 0, 0, 0);
    MPMutexUnlock(&g_io_lock);
    // The timer's callback can take the I/O lock, so the timer is cancelled while the lock is
    // free.
    MPUntimeout(MPIOThreadDeadManTimer, 0);
    MPMutexLock(&g_io_lock);
    MPIOThreadWakeup();
    // The wait gives the I/O lock back, without which the thread could not clear its flag.
    if (g_thread_running)
        MPEventWaitMs(&g_io_event, &g_io_lock, kThreadEndWait);
    // Decided by the flag and not by the result of the wait, so a thread that ends just as the
    // time runs out still counts as ended and is joined.
    bool ended = !g_thread_running;
    if (!ended) {
        // Still busy (inside a callback): the stop goes on without it instead of joining without a
        // limit. Moving the run on makes the thread end at its next look at the module, before it
        // touches anything released below or owned by a later start. The report is an addition.
        g_io_run++;
        g_thread_running = false;
        MPLOG(4, "MPIOCleanup: io-thread did not end within %u ms; it is left to end on its own.", kThreadEndWait);
    }
    MPThreadHndl thread = g_thread;
    g_thread = nullptr;
    MPMutexUnlock(&g_io_lock);
    // A thread that ended has only its last trace left to write.
    if (ended)
        MPThreadJoin(thread);
    else
        MPThreadDetach(thread);
    MPMutexLock(&g_io_lock);
    MPEventDestroy(&g_io_event);
    // Taken from the set before the close, so the descriptor is not left in the list when the
    // system may hand its number out again.
    set_remove(g_read_set, g_wake_sock);
    close(g_wake_sock);
    g_wake_sock = -1;
    MPMutexUnlock(&g_io_lock);
    MPTimeModuleCleanup();
    return 0;
}

// Sends one byte to the module's own socket so that a waiting poll returns. The caller holds the
// I/O lock.
void MPIOThreadWakeup()
{
    g_pending_wakeups++;
    if (g_wake_sock < 0)
        return;
    uint8_t byte = 1;
    // EAGAIN means that the socket's queue is full; the datagrams already in it will wake the
    // thread anyway.
    if (send(g_wake_sock, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1 && errno != EAGAIN)
        MPLOG(2, "MPIOThreadWakeup: Unable to write to wakeup socket %u.", unsigned(errno));
}

uint64_t MPIODispatchRound() { return t_dispatch_round; }

// Clearing needs no check, but only a registered channel may be inserted: the I/O thread follows
// these pointers in each round. No wake-up is sent, so a mark set by another thread counts from
// the next round on.
void MPIOReadBuffered(MPIOHndl ch, int buffered)
{
    MPMutexLock(&g_io_lock);
    if (!buffered)
        g_buffered.erase(ch);
    else if (g_handles.count(ch) != 0 && holdable(ch))
        g_buffered.insert(ch);
    MPMutexUnlock(&g_io_lock);
}

int MPIOEventListAdd(MPIOHndl ch)
{
    if (ch == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPIOEventListAdd: Invalid Parameters.");
        return 1;
    }
    // Having no socket yet is not an error; the channel is simply not watched.
    if (ch->sock < 0)
        return 0;
    // emplace keeps an entry that is already there, so adding the same channel again is harmless.
    // The caller holds the I/O lock.
    g_sockets.emplace(ch->sock, ch);
    if (ch->mask & MP_IO_READ)
        set_add(g_read_set, ch->sock);
    if (ch->mask & MP_IO_WRITE)
        set_add(g_write_set, ch->sock);
    if (ch->mask & MP_IO_EXCEPT)
        set_add(g_except_set, ch->sock);
    MPTRACE("io__elad", -1, uint32_t(ch->sock), ch->mask, 0, 0);
    MPIOThreadWakeup();
    return 0;
}

int MPIOEventListAddLocked(MPIOHndl ch)
{
    MPMutexLock(&g_io_lock);
    int r = MPIOEventListAdd(ch);
    MPMutexUnlock(&g_io_lock);
    return r;
}

void MPIOEventListRemove(MPIOHndl ch)
{
    if (ch == nullptr) {
        MPLOG(2, "MPIOEventListRemove: Invalid Parameters (chan = nil).");
        return;
    }
    if (ch->sock < 0)
        return;
    auto it = g_sockets.find(ch->sock);
    // The descriptor's entry may belong to another channel by now, or be gone after an earlier
    // removal; then nothing is touched.
    if (it == g_sockets.end() || it->second != ch)
        return;
    g_sockets.erase(it);
    g_buffered.erase(ch);
    set_remove(g_read_set, ch->sock);
    set_remove(g_write_set, ch->sock);
    set_remove(g_except_set, ch->sock);
    MPTRACE("io__elrm", -1, uint32_t(ch->sock), 0, 0, 0);
    // The thread may be inside a poll that still lists this socket; waking it makes it rebuild the
    // list.
    MPIOThreadWakeup();
}

void MPIOEventListRemoveLocked(MPIOHndl ch)
{
    MPMutexLock(&g_io_lock);
    MPIOEventListRemove(ch);
    MPMutexUnlock(&g_io_lock);
}

namespace {
std::atomic<uint32_t> g_watchdog_trips{0};
}

namespace {

// 19 ms is level 0, 20 is 1, 100 is 2, 250 is 3 and 30000 is 4. During the first nine dispatches
// levels 1 to 3 are dropped, but level 4 is still reported.
uint32_t delay_level(uint32_t elapsed, uint32_t starts)
{
    int level = elapsed < 20 ? 0 : elapsed < 100 ? 1 : elapsed < 250 ? 2 : elapsed < 30000 ? 3 : 4;
    if (starts < 10 && level >= 1 && level <= 3)
        level = 0;
    return uint32_t(level);
}

} // namespace

// The dispatch is timed by the tick count (the same clock the kit's time of day runs on).
int MPIODelayCheck(uint32_t* elapsedMs)
{
    // The caller holds the I/O lock, because the mark may be moved below. With no dispatch in
    // progress both results are 0.
    int level = 0;
    uint32_t elapsed = 0;
    const uint32_t starts = g_dispatch_starts.load(std::memory_order_acquire);
    if (g_dispatch_ends.load(std::memory_order_relaxed) < starts) {
        const uint32_t now = MPTickCount();
        // Unsigned subtraction stays right when the tick count wraps: from 0xfffffff0 to 0x10 is
        // 32 ms.
        elapsed = now - g_last_dispatch.load(std::memory_order_relaxed);
        level = int(delay_level(elapsed, starts));
        // Moves the mark to now, so the next check measures from here and the same stretch is not
        // reported twice.
        if (level > 0)
            g_last_dispatch.store(now, std::memory_order_relaxed);
    }
    if (elapsedMs != nullptr)
        *elapsedMs = elapsed;
    return level;
}

int MPIODelayCheckLocked(uint32_t* elapsedMs)
{
    // Checked on every server request: a dispatch within its time is seen without the lock;
    // anything else is checked again under it.
    const uint32_t starts = g_dispatch_starts.load(std::memory_order_acquire);
    if (g_dispatch_ends.load(std::memory_order_relaxed) >= starts) {
        if (elapsedMs != nullptr)
            *elapsedMs = 0;
        return 0;
    }
    const uint32_t elapsed = MPTickCount() - g_last_dispatch.load(std::memory_order_relaxed);
    if (delay_level(elapsed, starts) == 0) {
        if (elapsedMs != nullptr)
            *elapsedMs = elapsed;
        return 0;
    }
    // The dispatch may have ended, or another thread may have reported it, since the look without
    // the lock; the check made under it decides.
    MPMutexLock(&g_io_lock);
    int level = MPIODelayCheck(elapsedMs);
    MPMutexUnlock(&g_io_lock);
    return level;
}

void MPIODelayReport(int level, const char* fmt, ...)
{
    if (level == 0)
        return;
    // A higher delay level maps to a lower log number: 1 to 7, 2 to 4, 3 to 3 and 4 to 2.
    int logLevel = level == 1 ? 7 : level == 2 ? 4 : level == 3 ? 3 : level == 4 ? 2 : 5;
    va_list ap;
    va_start(ap, fmt);
    mp_verror(MP_SOURCE, __LINE__, logLevel, fmt, ap);
    va_end(ap);
    if (level == 4) {
        // A dispatch stuck for 30 s is reported and the watch starts afresh (the check already
        // moved its mark to now); the process goes on instead of ending.
        g_watchdog_trips.fetch_add(1, std::memory_order_relaxed);
        mp_error(MP_SOURCE, __LINE__, 2, "MPIODelayReport: excessive delay; carrying on.");
    }
}

uint32_t MPIOWatchdogTrips() { return g_watchdog_trips.load(std::memory_order_relaxed); }

// Catches a callback that has not returned yet; dispatch itself can report a delay only after the
// callback is back.
void MPIOThreadDeadManTimer(uintptr_t)
{
    uint32_t elapsed = 0;
    int level = MPIODelayCheckLocked(&elapsed);
    if (level > 0)
        MPIODelayReport(level, "MPIOThreadDeadManTimer: io-thread blocked for %ums.", elapsed);
}

MPIOHndl MPIOHndlAlloc()
{
    MPIOHndl ch = new (std::nothrow) MPIOHndlRec();
    if (ch != nullptr) {
        // 0 is a valid descriptor, so -1 stands for no socket, and the event list functions test
        // for it.
        ch->sock = -1;
        MPMutexInit(&ch->lock);
    }
    return ch;
}

// Does not look at holds or lists; the caller must have made sure that nobody can reach the
// channel any more.
void MPIOHndlFree(MPIOHndl ch)
{
    if (ch == nullptr) {
        MPLOG(2, "MPIOHndlFreeAttempt to free null MP Channel Handle.");
        return;
    }
    MPMutexDestroy(&ch->lock);
    delete ch;
}

// Every change of a channel's refs and state is made under the I/O lock (as well as the
// channel's lock where others read the state): holds and releases take the I/O lock only.
MPIOHndl MPIOHndlHold(MPIOHndl ch)
{
    MPIOHndl held = nullptr;
    MPMutexLock(&g_io_lock);
    // The lookup must come before holdable: `ch` may point to a channel already freed, and only
    // membership in g_handles shows that it can be read.
    if (ch != nullptr && g_handles.count(ch) != 0 && holdable(ch)) {
        ch->refs++;
        held = ch;
    }
    MPMutexUnlock(&g_io_lock);
    return held;
}

void MPIOHndlRelease(MPIOHndl ch)
{
    MPMutexLock(&g_io_lock);
    const bool free_it = release_locked(ch);
    MPMutexUnlock(&g_io_lock);
    if (free_it)
        free_released(ch);
}

// Takes a channel from MP_IO_OPENING to MP_IO_OPEN: check the parameters, fill the record,
// register it, run the protocol's open and then watch the socket. An active channel needs a remote
// address and a passive one a local address. Returns null on failure, with nothing left for the
// caller to free.
MPIOHndl MPIOOpen(uint32_t active, uint32_t dataType, const MPInetAddr* local, const MPInetAddr* remote,
                  MPIOCallback callback, void* arg, uint32_t mask, const MPOpt* opts, uint32_t count)
{
    if (active > 1 || dataType > MP_IO_NOTYPE || (!active && local == nullptr) || (active && remote == nullptr) ||
        (mask != 0 && callback == nullptr) || (opts == nullptr && count != 0)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPIOOpen: Invalid Parameters");
        return nullptr;
    }
    const MPInetAddr* ref = active ? remote : local;
    if (ref->family != MP_AF_INET && ref->family != MP_AF_INET6) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPIOOpen: Socket family %u not supported", unsigned(ref->family));
        return nullptr;
    }
    MPIOHndl ch = MPIOHndlAlloc();
    if (ch == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPIOOpen: Failed to allocate handle");
        return nullptr;
    }
    const MPIOProtoOps* ops = MPIOProtoRow(dataType);
    ch->family = 0;
    ch->dataType = dataType;
    ch->active = active;
    ch->connectTmo = net_timeouts.kit_connect_ms;
    if (local != nullptr)
        ch->local = *local;
    else {
        MPSockAddrWildcardSet(&ch->local);
        ops->wildcard(&ch->local);
    }
    if (remote != nullptr)
        ch->remote = *remote;
    else {
        MPSockAddrWildcardSet(&ch->remote);
        ops->wildcard(&ch->remote);
    }
    std::vector<MPOpt> ioOpts, protoOpts;
    // The connect time limit belongs to this layer; the other options are handed to the protocol's
    // open.
    for (uint32_t i = 0; i < count; ++i)
        (opts[i].id == MP_IO_OPT_CONNECT_TMO ? ioOpts : protoOpts).push_back(opts[i]);
    ch->callback = callback;
    ch->mask = mask;
    ch->arg = arg;
    ch->state = MP_IO_OPENING;
    MPMutexLock(&g_io_lock);
    g_handles.insert(ch);
    MPMutexUnlock(&g_io_lock);
    // Set before the open so that it sees the caller's limit. The result can be ignored, as the
    // list holds only the one id the function accepts.
    if (!ioOpts.empty())
        MPIOOptionsSetInternal(ch, ioOpts.data(), uint32_t(ioOpts.size()));
    if (ops->open(ch, protoOpts.empty() ? nullptr : protoOpts.data(), uint32_t(protoOpts.size())) != 0) {
        // The I/O thread may still hold the handle (a connect handler that came too late):
        // then its release frees it.
        MPMutexLock(&g_io_lock);
        // Where both locks are needed, the I/O lock is taken first and the channel's second. The
        // reverse order could deadlock with MPIOClose.
        MPMutexLock(&ch->lock);
        ch->state = MP_IO_CLOSED;
        bool free_now = ch->refs == 0;
        if (free_now)
            g_handles.erase(ch);
        MPMutexUnlock(&ch->lock);
        MPMutexUnlock(&g_io_lock);
        if (free_now)
            MPIOHndlFree(ch);
        return nullptr;
    }
    // Held from the listing until the state is open, so the I/O thread cannot look the channel up
    // in between.
    MPMutexLock(&g_io_lock);
    if (MPIOEventListAdd(ch) != 0) {
        g_handles.erase(ch);
        MPMutexUnlock(&g_io_lock);
        MPLOG(3, "MPIOOpen: Failed to add handle to suspend list");
        ops->close(ch);
        ops->detach(ch);
        MPIOHndlFree(ch);
        return nullptr;
    }
    MPMutexLock(&ch->lock);
    ch->state = MP_IO_OPEN;
    MPMutexUnlock(&ch->lock);
    MPMutexUnlock(&g_io_lock);
    return ch;
}

// Makes a new channel from a passive one, using the source's protocol row and connect limit. The
// clone is marked active and so cannot be cloned itself. The hold keeps the source alive until the
// clone is finished.
MPIOHndl MPIOClone(MPIOHndl src, MPIOCallback callback, void* arg, uint32_t mask)
{
    MPIOHndl held = MPIOHndlHold(src);
    if (held == nullptr || held->active) {
        if (held != nullptr)
            MPIOHndlRelease(held);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPIOClone: Invalid Parameters");
        return nullptr;
    }
    MPIOHndl ch = MPIOHndlAlloc();
    if (ch == nullptr) {
        MPIOHndlRelease(held);
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPIOClone: Failed to allocate channel");
        return nullptr;
    }
    const MPIOProtoOps* ops = MPIOProtoRow(src->dataType);
    ch->family = src->family;
    ch->dataType = src->dataType;
    ch->active = 1;
    ch->callback = callback;
    ch->arg = arg;
    ch->mask = mask;
    ch->connectTmo = src->connectTmo;
    MPSockAddrWildcardSet(&ch->local);
    MPSockAddrWildcardSet(&ch->remote);
    if (ops->clone(src, ch) != 0) {
        MPIOHndlFree(ch);
        MPIOHndlRelease(held);
        return nullptr;
    }
    MPMutexLock(&g_io_lock);
    if (MPIOEventListAdd(ch) != 0) {
        MPMutexUnlock(&g_io_lock);
        MPLOG(3, "MPIOClone: Failed to add channel to suspend list");
        ops->close(ch);
        ops->detach(ch);
        MPIOHndlFree(ch);
        MPIOHndlRelease(held);
        return nullptr;
    }
    ch->state = MP_IO_OPEN;
    // Registered under the same hold of the lock that listed its socket; otherwise a dispatch
    // could find the socket but fail to hold its channel.
    g_handles.insert(ch);
    MPMutexUnlock(&g_io_lock);
    MPIOHndlRelease(held);
    return ch;
}

// Closing a channel twice is harmless, since the second call gets no hold. A callback still
// running keeps its own hold, so the record is then freed by the I/O thread and not here.
void MPIOClose(MPIOHndl ch)
{
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr)
        return;
    MPMutexLock(&g_io_lock);
    MPMutexLock(&ch->lock);
    // Two threads may both get a hold before either changes the state; only the first goes on to
    // unlist the channel and close it.
    bool first = ch->state != MP_IO_CLOSED;
    ch->state = MP_IO_CLOSED;
    MPMutexUnlock(&ch->lock);
    // Unlisted before the protocol closes it, so a descriptor number the system reuses cannot lead
    // back to this channel.
    if (first)
        MPIOEventListRemove(ch);
    MPMutexUnlock(&g_io_lock);
    if (first)
        MPIOProtoRow(ch->dataType)->close(ch);
    MPIOHndlRelease(ch);
}

// The hold spans the protocol call, so a close on another thread cannot free the channel during
// it. Calls are counted even when they fail, bytes only when the result is not negative.
int32_t MPIORxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count)
{
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr) {
        MPErrorSet(MP_ERR_IO_CLOSED);
        return -1;
    }
    ch->rxCalls++;
    int32_t n = MPIOProtoRow(ch->dataType)->rxv(ch, bufs, count);
    if (n >= 0)
        ch->rxBytes += uint32_t(n);
    MPIOHndlRelease(ch);
    return n;
}

int32_t MPIORx(MPIOHndl ch, void* buf, uint32_t len)
{
    MPIOBuf b{buf, len};
    return MPIORxV(ch, &b, 1);
}

int32_t MPIOTxV(MPIOHndl ch, const MPIOBuf* bufs, uint32_t count)
{
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr) {
        MPErrorSet(MP_ERR_IO_CLOSED);
        return -1;
    }
    ch->txCalls++;
    int32_t n = MPIOProtoRow(ch->dataType)->txv(ch, bufs, count);
    if (n >= 0)
        ch->txBytes += uint32_t(n);
    MPIOHndlRelease(ch);
    return n;
}

int32_t MPIOTx(MPIOHndl ch, const void* buf, uint32_t len)
{
    // MPIOBuf has one pointer type for both directions, hence the cast.
    MPIOBuf b{const_cast<void*>(buf), len};
    return MPIOTxV(ch, &b, 1);
}

int MPIOGetTlAddr(MPIOHndl ch, TLADDR* out, int local)
{
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr || out == nullptr) {
        if (held != nullptr)
            MPIOHndlRelease(held);
        return 1;
    }
    int r = 0;
    if (ch->dataType == MP_IO_NOTYPE) {
        MPErrorSet(MP_ERR_IO_PROTO);
        MPLOG(2, "MPIOGetTlAddr: IO Channel has socket for unsupported internet protocol (AF_INET, data type=%d).",
              int(ch->dataType));
        r = 1;
    } else if (ch->family != 0) {
        MPErrorSet(MP_ERR_IO_PROTO);
        MPLOG(2, "MPIOGetTlAddr: IO Channel has socket family %d that isn't supported.", int(ch->family));
        r = 1;
    } else {
        MPMutexLock(&ch->lock);  // a datagram clone's peer may move (MPIOInetUDPRemoteMove)
        // Copied under the channel's lock so that a moving peer address is not read half changed;
        // the conversion then works on the copy.
        const MPInetAddr sa = local ? ch->local : ch->remote;
        MPMutexUnlock(&ch->lock);
        MPInetToTlAddr(&sa, ch->dataType == MP_IO_STREAM ? MP_SOCK_STREAM : MP_SOCK_DGRAM, out);
    }
    MPIOHndlRelease(ch);
    return r;
}

static int addr_match(MPIOHndl ch, uint32_t dataType, const MPInetAddr* addr, int wildcard, bool local)
{
    MP_PRECONDITION(addr != nullptr);
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr)
        return 0;
    // The data types must agree before the protocol compares, so the matching rules used are those
    // of the channel itself. A channel that cannot be held matches nothing.
    int r = ch->dataType == dataType && MPIOProtoRow(dataType)->match(local ? &ch->local : &ch->remote, addr, wildcard);
    MPIOHndlRelease(ch);
    return r;
}

int MPIOLocalAddrMatch(MPIOHndl ch, uint32_t dataType, const MPInetAddr* addr, int wildcard)
{
    return addr_match(ch, dataType, addr, wildcard, true);
}

int MPIORemoteAddrMatch(MPIOHndl ch, uint32_t dataType, const MPInetAddr* addr, int wildcard)
{
    return addr_match(ch, dataType, addr, wildcard, false);
}

int MPIOStatisticsGet(MPIOHndl ch, void* buf, uint32_t* len)
{
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr || buf == nullptr || len == nullptr) {
        if (held != nullptr)
            MPIOHndlRelease(held);
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r = 1;
    if (*len < 16) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPIOStatisticsGet[%p]: Stat buffer is too small %u", static_cast<void*>(ch), *len);
    } else {
        // The order is sent calls, sent bytes, received calls, received bytes. The protocol's own
        // figures follow at offset 16.
        uint32_t s[4] = {ch->txCalls.load(), ch->txBytes.load(), ch->rxCalls.load(), ch->rxBytes.load()};
        memcpy(buf, s, 16);
        // *len is the room on entry and the size used on return. With 64 the protocol is offered
        // 48; if it uses 12, *len becomes 28. When the protocol fails, *len stays as it was.
        uint32_t rest = *len - 16;
        r = MPIOProtoRow(ch->dataType)->stats(ch, static_cast<uint8_t*>(buf) + 16, &rest);
        if (r == 0)
            *len = 16 + rest;
    }
    MPIOHndlRelease(ch);
    return r;
}

// An unknown id makes the result 1 but does not stop the loop, so valid entries after it still
// apply. If an id appears twice the last value wins.
int MPIOOptionsSetInternal(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    MP_PRECONDITION((opts == nullptr) == (count == 0));
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (opts[i].id == MP_IO_OPT_CONNECT_TMO)
            ch->connectTmo = uint32_t(opts[i].value);
        else {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(3, "MPIOOptionsSetInternal[%p]: Unknown io channel option 0x%x.", static_cast<void*>(ch),
                  opts[i].id);
            r = 1;
        }
    }
    return r;
}

int MPIOOptionsSet(MPIOHndl ch, const MPOpt* opts, uint32_t count)
{
    if (opts == nullptr || count == 0) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    std::vector<MPOpt> io;
    bool others = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Ids are grouped by their upper 16 bits. An unknown id from this layer's group is
        // therefore refused here and not offered to the protocol.
        if ((opts[i].id >> 16) == (MP_IO_OPT_CONNECT_TMO >> 16))  // the I/O layer's own ids
            io.push_back(opts[i]);
        else
            others = true;
    }
    int r = io.empty() ? 0 : MPIOOptionsSetInternal(ch, io.data(), uint32_t(io.size()));
    // The protocol is asked only after this layer's own options were accepted.
    if (r == 0 && others) {
        MPMutexLock(&ch->lock);
        bool open = ch->state == MP_IO_OPEN;
        MPMutexUnlock(&ch->lock);
        if (open)
            r = MPIOProtoRow(ch->dataType)->hndlOptsSet(ch, opts, count);
    }
    MPIOHndlRelease(ch);
    return r;
}

int MPIOOptionsGet(MPIOHndl ch, uint32_t id, intptr_t* out)
{
    MPIOHndl held = MPIOHndlHold(ch);
    if (held == nullptr || out == nullptr) {
        if (held != nullptr)
            MPIOHndlRelease(held);
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r;
    // Answered from the record itself; other ids are looked up by the protocol.
    if (id == MP_IO_OPT_CONNECT_TMO) {
        *out = intptr_t(ch->connectTmo);
        r = 0;
    } else
        r = MPIOProtoRow(ch->dataType)->hndlOptGet(ch, id, out);
    MPIOHndlRelease(ch);
    return r;
}

// Needs no channel, as the value comes from the protocol as a whole. MP_IO_NOTYPE passes the range
// test but ends in the refusing row, which returns 1.
int MPIOProtococolOptionsGet(uint32_t family, uint32_t dataType, uint32_t id, intptr_t* out)
{
    if (family != 0 || dataType > MP_IO_NOTYPE || out == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "MPIOProtococolOptionsGet: Illegal network I/O family %u and/or type.", family);
        return 1;
    }
    return MPIOProtoRow(dataType)->protoOptGet(id, out);
}

int MPIOOptionsSetV(uint32_t family, uint32_t dataType, const MPOpt* opts, uint32_t count)
{
    if (family != 0 || dataType > MP_IO_NOTYPE) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "MPIOOptionsSetV: Illegal network I/O family %u and/or type.", family);
        return 1;
    }
    if (opts == nullptr || count == 0) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "MPIOOptionsGet[%u %u]: Incorrectly specified options vector %p %u", family, dataType,
              static_cast<const void*>(opts), count);
        return 1;
    }
    return MPIOProtoRow(dataType)->protoOptsSet(opts, count);
}

// Single-option form: builds a vector of one on the stack, which lasts only for the call.
int MPIOOptionSet(uint32_t family, uint32_t dataType, uint32_t id, intptr_t value)
{
    MPOpt o{id, value};
    return MPIOOptionsSetV(family, dataType, &o, 1);
}
