#include "net/kit/mptime.h"

#include "net/kit/mplog.h"
#include "net/kit/mptmo.h"
#include "net/kit/mptrace.h"

#include <sys/time.h>
#include <time.h>

#include <cstring>
#include <mutex>

namespace {

struct Base {
    uint32_t sec = 0;
    uint32_t ms = 0;
    uint32_t tick = 0;
};

std::mutex g_base_lock;  // publishes the base as one unit
Base g_base;
std::mutex g_time_lock;  // serialises the local-time conversion
std::mutex g_module_lock;
int g_users = 0;

} // namespace

void MPTimeGet(MPTime* out)
{
    Base b;
    {
        std::lock_guard<std::mutex> g(g_base_lock);
        b = g_base;
    }
    uint32_t e = MPTickCount() - b.tick;
    uint64_t total = uint64_t(b.ms) + e;
    out->sec = b.sec + uint32_t(total / 1000u);
    out->ms = uint32_t(total % 1000u);
    out->us = 0;
}

void MPModuleStartTimeReset(uintptr_t)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t lib = time(nullptr);
    Base b;
    b.sec = uint32_t(lib);
    b.ms = uint32_t(tv.tv_usec / 1000);
    b.tick = MPTickCount();
    if (uint32_t(tv.tv_sec % 60) != uint32_t(lib % 60))
        MPLOG(4, "MPModuleStartTimeReset: disparity in seconds from 1970/1/1 0:0:0 UCT %u %u", uint32_t(lib),
              uint32_t(tv.tv_sec % 60));
    std::lock_guard<std::mutex> g(g_base_lock);
    g_base = b;
}

// Deviation: the daily renewal carries the base forward by the ticks elapsed instead of reading
// the wall clock again. Every timer, heartbeat stamp and retransmission time holds kit time, so a
// wall clock set since the last base (by a time service or by hand) would move them all at once:
// set back, it holds every heartbeat for the size of the step and the peer closes the session once
// its allowance passes; set forward, it closes every session at once. The renewal still keeps the
// ticks counted on the base below the counter's wrap; the start reads the wall clock as before.
void MPTimeBaseRenew(uintptr_t)
{
    std::lock_guard<std::mutex> g(g_base_lock);
    const uint32_t tick = MPTickCount();
    const uint64_t total = uint64_t(g_base.ms) + uint32_t(tick - g_base.tick);
    g_base.sec += uint32_t(total / 1000u);
    g_base.ms = uint32_t(total % 1000u);
    g_base.tick = tick;
}

#if MD_FAULTS
void MPTimeTestBaseSet(uint32_t sec, uint32_t ms, uint32_t tick)
{
    std::lock_guard<std::mutex> g(g_base_lock);
    g_base.sec = sec;
    g_base.ms = ms;
    g_base.tick = tick;
}
#endif

void MPTimeNormalize(MPTime* t)
{
    t->ms += t->us / 1000u;
    t->us %= 1000u;
    t->sec += t->ms / 1000u;
    t->ms %= 1000u;
}

static int time_cmp(const MPTime* a, const MPTime* b)
{
    if (a->sec != b->sec)
        return a->sec < b->sec ? -1 : 1;
    if (a->ms != b->ms)
        return a->ms < b->ms ? -1 : 1;
    if (a->us != b->us)
        return a->us < b->us ? -1 : 1;
    return 0;
}

int MPTimeEqual(const MPTime* a, const MPTime* b) { return time_cmp(a, b) == 0; }
int MPTimeLess(const MPTime* a, const MPTime* b) { return time_cmp(a, b) < 0; }
int MPTimeLessEqual(const MPTime* a, const MPTime* b) { return time_cmp(a, b) <= 0; }
int MPTimeGreater(const MPTime* a, const MPTime* b) { return time_cmp(a, b) > 0; }
int MPTimeGreaterEqual(const MPTime* a, const MPTime* b) { return time_cmp(a, b) >= 0; }

void MPTimeAdd(const MPTime* a, const MPTime* b, MPTime* out)
{
    MPTime r;
    r.us = a->us + b->us;
    r.ms = a->ms + b->ms + r.us / 1000u;
    r.us %= 1000u;
    r.sec = a->sec + b->sec + r.ms / 1000u;
    r.ms %= 1000u;
    *out = r;
}

void MPTimeAbsDiff(const MPTime* a, const MPTime* b, MPTime* out)
{
    MPTime hi = *a, lo = *b;
    if (time_cmp(a, b) < 0) {
        hi = *b;
        lo = *a;
    }
    if (hi.us < lo.us) {
        hi.us += 1000u;
        if (hi.ms == 0) {
            hi.sec -= 1;
            hi.ms = 999;
        } else
            hi.ms -= 1;
    }
    if (hi.ms < lo.ms) {
        hi.ms += 1000u;
        hi.sec -= 1;
    }
    out->sec = hi.sec - lo.sec;
    out->ms = hi.ms - lo.ms;
    out->us = hi.us - lo.us;
}

void MPTimeSubtract(const MPTime* a, const MPTime* b, MPTime* out)
{
    if (time_cmp(a, b) < 0)
        MPLOG(2, "MPTimeSubtract: subtraction would yield negative time.");
    MPTimeAbsDiff(a, b, out);
}

uint32_t MPTimeDiffMs(const MPTime* a, const MPTime* b)
{
    MPTime d;
    MPTimeAbsDiff(a, b, &d);
    return d.sec * 1000u + d.ms;
}

uint32_t MPTimeDiffSec(const MPTime* a, const MPTime* b)
{
    MPTime d;
    MPTimeAbsDiff(a, b, &d);
    return d.sec;
}

void MPTimeAddMs(MPTime* t, uint32_t ms)
{
    uint64_t total = uint64_t(t->ms) + ms;
    t->sec += uint32_t(total / 1000u);
    t->ms = uint32_t(total % 1000u);
    MPTimeNormalize(t);
}

void MPLocalDateNow(MPLocalDate* out)
{
    MPTime now;
    MPTimeGet(&now);
    MPTimeToLocalDate(&now, out);
}

void MPTimeToLocalDate(const MPTime* t, MPLocalDate* out)
{
    MP_PRECONDITION(t != nullptr && out != nullptr);
    time_t secs = time_t(t->sec);
    tm local;
    std::unique_lock<std::mutex> g(g_time_lock);
    if (localtime_r(&secs, &local) == nullptr) {
        g.unlock();
        memset(out, 0, sizeof *out);
        MPLOG(3, "MPTimeToLocalDate: Failed to convert time %u to calendar date.", t->sec);
        return;
    }
    out->year = uint32_t(local.tm_year + 1900);
    out->month = uint32_t(local.tm_mon);
    out->minute = uint32_t(local.tm_min);
    out->hour = uint32_t(local.tm_hour);
    out->mday = uint32_t(local.tm_mday);
    out->wday = uint32_t(local.tm_wday);
    out->yday = uint32_t(local.tm_yday);
    out->second = uint32_t(local.tm_sec);
    out->millisecond = t->ms;
    out->isdst = local.tm_isdst;
    out->timezone = int32_t(::timezone);
}

int MPTimeModuleInit()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    if (g_users++ > 0)
        return 0;
    MPTRACE("tim_mini", -1, 0, 0, 0, 0);
    MPTmoModuleInit();
    return 0;
}

int MPTimeModuleCleanup()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    if (g_users == 0 || --g_users > 0)
        return 0;
    MPTmoCleanup();
    MPTRACE("tim_mcle", -1, 0, 0, 0, 0);
    return 0;
}
