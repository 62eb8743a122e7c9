// Locks, threads and thread-local keys of the network kit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

// A kit lock: recursive for the owning thread.
struct MPMutex {
    std::recursive_mutex m;
};

void MPMutexInit(MPMutex* lock);
void MPMutexDestroy(MPMutex* lock);
void MPMutexLock(MPMutex* lock);
void MPMutexUnlock(MPMutex* lock);

struct MPThreadRec;
using MPThreadHndl = MPThreadRec*;
using MPThreadStart = void (*)(void* arg);

enum MPThreadPriority { MP_PRIO_NORMAL = 0, MP_PRIO_ABOVE_NORMAL = 1, MP_PRIO_HIGHEST = 2 };

// Starts a thread running start(arg). The stack size and the run flag are accepted for the
// kit's interface; threads always start at once with the platform's default stack. Sets the
// calling thread's error code to 0; returns NULL when the thread cannot be created.
MPThreadHndl MPThreadCreate(MPThreadStart start, void* arg, int run, size_t stack);
// Waits for the thread to end and frees the handle.
void MPThreadJoin(MPThreadHndl thread);
// Lets the thread run on its own and frees the handle.
void MPThreadDetach(MPThreadHndl thread);
// Raising priorities needs privileges on Linux: accepted and ignored.
int MPThreadPrioritySet(MPThreadHndl thread, MPThreadPriority prio);

uint32_t MPThreadSelf();
uint32_t MPProcessId();

using MPThreadKey = uint32_t;
int MPThreadKeyCreate(MPThreadKey* key);       // 0 ok, 1 no key left
int MPThreadKeyDestroy(MPThreadKey* key);      // nonzero when freed
int MPThreadKeySet(MPThreadKey* key, uintptr_t value);  // 0 ok, 1 failure
int MPThreadKeyGet(MPThreadKey* key, uintptr_t* value); // 0 ok, 1 failure
