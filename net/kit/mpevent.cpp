/*
 * Implements an event that threads wait on while giving up a mutex of their own. event_wait
 * registers the waiter, releases the outer mutex, blocks, and takes the mutex back. MPEventSignal
 * wakes the registered waiters; with none registered, the signal is lost. The event stays
 * signalled until the last waiter leaves and resets it.
 */
#include "net/kit/mpevent.h"

#include "net/kit/mplog.h"
#include "net/kit/mptime.h"

#include <chrono>

MPEvent* MPEventCreate(MPEvent* event, const char*)
{
    MP_PRECONDITION(event != nullptr);
    std::lock_guard<std::mutex> g(event->lock);
    event->waiters = 0;
    event->generation = 0;
    event->state = MP_EVENT_RESET;
    return event;
}

MPEvent* MPEventDestroy(MPEvent* event)
{
    MP_PRECONDITION(event != nullptr);
    std::lock_guard<std::mutex> g(event->lock);
    if (event->state != MP_EVENT_RESET)
        MPLOG(4, "MPEventDestroy: Destroying event in signalled state.  If not process termination, this may indicate a bug.");
    event->state = MP_EVENT_DESTROYED;
    return event;
}

int MPEventSignal(MPEvent* event)
{
    MP_PRECONDITION(event != nullptr);
    // No waiter: nothing to do, and nothing to take the lock for. A waiter that registers after
    // this look waits for a later signal, as it would after the locked check.
    if (event->waiters.load() == 0)
        return 0;
    std::lock_guard<std::mutex> g(event->lock);
    MP_INVARIANT(event->waiters > 0 || event->state == MP_EVENT_RESET);
    if (event->waiters == 0 || event->state == MP_EVENT_SIGNALLED)
        return 0;
    event->state = MP_EVENT_SIGNALLED;
    event->generation++;
    event->cv.notify_all();
    return 0;
}

static int event_wait(MPEvent* event, MPMutex* outer, bool limited, uint64_t ms)
{
    MP_PRECONDITION(event != nullptr && outer != nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    {
        // Registering before outer is released means that a signal from a thread that takes outer
        // afterwards finds a waiter and is not lost.
        std::lock_guard<std::mutex> g(event->lock);
        MP_INVARIANT(event->waiters > 0 || event->state == MP_EVENT_RESET);
        event->waiters++;
    }
    MPMutexUnlock(outer);
    bool signalled;
    {
        std::unique_lock<std::mutex> g(event->lock);
        auto raised = [event] { return event->state == MP_EVENT_SIGNALLED; };
        if (limited)
            signalled = event->cv.wait_until(g, deadline, raised);
        else {
            event->cv.wait(g, raised);
            signalled = true;
        }
    }
    // outer is retaken while the event lock is free, because the steps around this one lock outer
    // first and the event second; the reverse order could deadlock.
    MPMutexLock(outer);
    {
        std::lock_guard<std::mutex> g(event->lock);
        MP_INVARIANT(event->waiters > 0);
        // Only the last waiter resets, so the others still see the signal. A waiter that joins
        // before the reset returns at once.
        if (--event->waiters == 0 && event->state == MP_EVENT_SIGNALLED)
            event->state = MP_EVENT_RESET;
    }
    return signalled ? 1 : 0;
}

int MPEventWait(MPEvent* event, MPMutex* outer, const MPTime* timeout)
{
    if (timeout == nullptr)
        return event_wait(event, outer, false, 0);
    // 2 s and 500 ms give 2500; widening before the product avoids a 32-bit overflow.
    return event_wait(event, outer, true, uint64_t(timeout->sec) * 1000u + timeout->ms);
}

int MPEventWaitMs(MPEvent* event, MPMutex* outer, uint32_t ms) { return event_wait(event, outer, true, ms); }
