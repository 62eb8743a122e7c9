/*
 * Writes event records as text lines to one file shared by counted users. The on/off flag is
 * independent of the file: MPTRACE tests it before calling, and a record arriving with no file
 * open is dropped.
 */
#include "net/kit/mptrace.h"

#include "net/kit/mplog.h"
#include "net/kit/mptime.h"
#include "net/kit/mpthread.h"

#include <cstdio>
#include <mutex>

std::atomic<bool> g_mp_trace_on{false};

namespace {
std::mutex g_trace_lock;
int g_trace_users = 0;
FILE* g_trace_file = nullptr;
}

int MPTraceModuleInit(const char* path)
{
    std::lock_guard<std::mutex> g(g_trace_lock);
    // Only the call that raises the count from 0 opens its path; later ones return 0 with theirs
    // ignored.
    if (g_trace_users++ > 0)
        return 0;
    g_trace_file = path != nullptr ? fopen(path, "w") : nullptr;
    if (g_trace_file == nullptr) {
        MPLOG(1, "MPTraceModuleInit: Failed to open trace file.");
        return 1;
    }
    return 0;
}

int MPTraceModuleCleanup()
{
    std::lock_guard<std::mutex> g(g_trace_lock);
    // An extra cleanup cannot push the count below zero.
    if (g_trace_users == 0 || --g_trace_users > 0)
        return 0;
    if (g_trace_file != nullptr)
        fclose(g_trace_file);
    g_trace_file = nullptr;
    return 0;
}

void MPTraceOn() { g_mp_trace_on.store(true); }
void MPTraceOff() { g_mp_trace_on.store(false); }

void MPTraceEvent(const char* tag, intptr_t session, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    char line[160];
    uint32_t tid = MPThreadSelf() & 0xffff;
    // Both layouts have equal width, so the values line up with or without a session.
    if (session == -1)
        snprintf(line, sizeof line, "%8.8s[%04x-%08x]      %08x %08x %08x %08x\n", tag, tid, MPTickCount(), a, b, c, d);
    else
        snprintf(line, sizeof line, "%8.8s[%04x:%04x-%08x] %08x %08x %08x %08x\n", tag, tid,
                 unsigned(uintptr_t(session) & 0xffff), MPTickCount(), a, b, c, d);
    std::lock_guard<std::mutex> g(g_trace_lock);
    if (g_trace_file != nullptr) {
        fputs(line, g_trace_file);
        // Flushed per record, so lines already written survive a crash of the process.
        fflush(g_trace_file);
    }
}
