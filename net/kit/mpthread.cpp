/*
 * Wraps the standard C++ mutex and thread and the pthread key calls in the kit's C-style
 * interface. MPThreadCreate allocates a record that owns the std::thread; the caller gives it back
 * once, to MPThreadJoin or MPThreadDetach, which free it. A thread that cannot be created shows as
 * a null handle, not as an exception.
 */
#include "net/kit/mpthread.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <thread>

struct MPThreadRec {
    std::thread t;
};

void MPMutexInit(MPMutex*) {}
void MPMutexDestroy(MPMutex*) {}
void MPMutexLock(MPMutex* lock) { lock->m.lock(); }
void MPMutexUnlock(MPMutex* lock) { lock->m.unlock(); }

MPThreadHndl MPThreadCreate(MPThreadStart start, void* arg, int, size_t)
{
    MPErrorSet(MP_ERR_NONE);
    MPThreadRec* rec = new (std::nothrow) MPThreadRec;
    if (rec == nullptr) {
        MPLOG(1, "MPThreadCreate: Failed to create thread.");
        return nullptr;
    }
    // std::thread reports a failed start by throwing, so the catch frees the record and turns the
    // failure into a null handle.
    try {
        rec->t = std::thread(start, arg);
    } catch (...) {
        delete rec;
        MPLOG(1, "MPThreadCreate: Failed to create thread.");
        return nullptr;
    }
    return rec;
}

void MPThreadJoin(MPThreadHndl thread)
{
    if (thread == nullptr)
        return;
    // A thread that joined itself would wait for its own end, so a handle passed in by its own
    // thread is detached instead.
    if (thread->t.joinable() && thread->t.get_id() != std::this_thread::get_id())
        thread->t.join();
    else if (thread->t.joinable())
        thread->t.detach();
    delete thread;
}

void MPThreadDetach(MPThreadHndl thread)
{
    if (thread == nullptr)
        return;
    if (thread->t.joinable())
        thread->t.detach();
    delete thread;
}

int MPThreadPrioritySet(MPThreadHndl, MPThreadPriority) { return 0; }

uint32_t MPThreadSelf()
{
    // Asked on every lock owner check and trace: the id is kept instead of a system call each time.
    thread_local uint32_t self = static_cast<uint32_t>(syscall(SYS_gettid));
    return self;
}

uint32_t MPProcessId() { return static_cast<uint32_t>(getpid()); }

int MPThreadKeyCreate(MPThreadKey* key)
{
    MP_PRECONDITION(key != nullptr);
    pthread_key_t k;
    if (pthread_key_create(&k, nullptr) != 0)
        return 1;
    *key = static_cast<MPThreadKey>(k);
    return 0;
}

// The result runs opposite to MPThreadKeyCreate and MPThreadKeySet: 1 means the key was freed, 0
// that it was not.
int MPThreadKeyDestroy(MPThreadKey* key)
{
    MP_PRECONDITION(key != nullptr);
    if (pthread_key_delete(static_cast<pthread_key_t>(*key)) != 0) {
        MPLOG(3, "MPThreadKeyDestroy:  Free of key 0x%x failed.", *key);
        return 0;
    }
    return 1;
}

int MPThreadKeySet(MPThreadKey* key, uintptr_t value)
{
    MP_PRECONDITION(key != nullptr);
    return pthread_setspecific(static_cast<pthread_key_t>(*key), reinterpret_cast<void*>(value)) == 0 ? 0 : 1;
}

int MPThreadKeyGet(MPThreadKey* key, uintptr_t* value)
{
    MP_PRECONDITION(key != nullptr && value != nullptr);
    *value = reinterpret_cast<uintptr_t>(pthread_getspecific(static_cast<pthread_key_t>(*key)));
    return 0;
}
