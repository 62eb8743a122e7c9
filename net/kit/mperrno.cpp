/*
 * Keeps the last error code per thread and an atomic count of users that cleanup never takes below
 * zero.
 */
#include "net/kit/mperrno.h"

#include <atomic>

namespace {
thread_local uint32_t t_error = 0;
std::atomic<int> g_users{0};
}

int MPErrorInit()
{
    g_users.fetch_add(1);
    return 0;
}

int MPErrorCleanup()
{
    int n = g_users.load();
    while (n > 0 && !g_users.compare_exchange_weak(n, n - 1)) {
    }
    return 1;
}

void MPErrorSet(uint32_t code) { t_error = code; }

uint32_t MPErrorGet() { return t_error; }
