// The kit's wait primitive: a condition that a signal raises for the threads waiting now.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/kit/mpthread.h"

struct MPTime;

enum : uint32_t { MP_EVENT_DESTROYED = 0, MP_EVENT_SIGNALLED = 1, MP_EVENT_RESET = 2 };

struct MPEvent {
    std::mutex lock;              // guards waiters and state
    std::condition_variable cv;   // stands for the OS event
    std::atomic<uint32_t> waiters{0};  // changed under `lock`; read without it by a signal
    uint32_t state = MP_EVENT_DESTROYED;
    uint64_t generation = 0;      // bumped by every signal that finds waiters
};

MPEvent* MPEventCreate(MPEvent* event, const char* name);
MPEvent* MPEventDestroy(MPEvent* event);
// Wakes every thread waiting now; a signal with no waiter is not remembered.
int MPEventSignal(MPEvent* event);
// The caller holds `outer`; it is released for the wait and held again on return. Only the
// seconds and milliseconds of `timeout` count; NULL waits without limit. 1 signalled, 0 timed out.
int MPEventWait(MPEvent* event, MPMutex* outer, const MPTime* timeout);
// Convenience form with a limit in milliseconds.
int MPEventWaitMs(MPEvent* event, MPMutex* outer, uint32_t ms);
