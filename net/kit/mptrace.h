// Event trace file of the network kit.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<bool> g_mp_trace_on;

int MPTraceModuleInit(const char* path);
int MPTraceModuleCleanup();
void MPTraceOn();
void MPTraceOff();
// One record: tag (at most 8 characters), session handle (or -1 for none), four values.
void MPTraceEvent(const char* tag, intptr_t session, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

#define MPTRACE(tag, sess, a, b, c, d) \
    do { if (g_mp_trace_on.load(std::memory_order_relaxed)) MPTraceEvent((tag), (sess), (a), (b), (c), (d)); } while (0)
