/*
 * Guards the connection-id counter with the global session lock, so concurrent MPSessConnIdNext
 * calls each take their own increment.
 */
#include "net/kit/mprq_sess.h"

namespace {
MPMutex g_sess_lock;
uint32_t g_conn_id = 0;
}

MPMutex* MPSessGlobalLock() { return &g_sess_lock; }

void MPSessConnIdSeed(uint32_t value)
{
    MPMutexLock(&g_sess_lock);
    g_conn_id = value;
    MPMutexUnlock(&g_sess_lock);
}

uint32_t MPSessConnIdNext()
{
    MPMutexLock(&g_sess_lock);
    uint32_t id = g_conn_id++;
    MPMutexUnlock(&g_sess_lock);
    return id;
}
