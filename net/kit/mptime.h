// Time records of the network kit: a monotonic tick counter on a wall-clock base.
#pragma once
#include <cstdint>

struct MPTime {
    uint32_t sec;  // seconds since 1970-01-01 00:00 UTC (or of a duration)
    uint32_t ms;   // 0-999 after normalisation
    uint32_t us;   // 0-999 after normalisation; 0 in records made by the clock
};

struct MPLocalDate {
    uint32_t year;
    uint32_t month;    // 0-11
    uint32_t minute;
    uint32_t hour;
    uint32_t mday;     // 1-31
    uint32_t wday;     // 0 = Sunday
    uint32_t yday;     // 0-365
    uint32_t second;
    uint32_t millisecond;
    int32_t isdst;
    int32_t timezone;  // seconds west of UTC
};

// Wrapping millisecond tick counter (net/kit/mptick.cpp; tests link a hand-set one in its place,
// tests/net/kit/fake_ticks.h).
uint32_t MPTickCount();
void MPTimeGet(MPTime* out);
// Renews the base from the wall clock; the argument is the timer's and is ignored.
void MPModuleStartTimeReset(uintptr_t arg);
// The daily renewal (the timeout module's periodic timer): the base moves on by the ticks elapsed,
// so kit time never jumps.
void MPTimeBaseRenew(uintptr_t arg);
void MPTimeNormalize(MPTime* t);
int MPTimeEqual(const MPTime* a, const MPTime* b);
int MPTimeLess(const MPTime* a, const MPTime* b);
int MPTimeLessEqual(const MPTime* a, const MPTime* b);
int MPTimeGreater(const MPTime* a, const MPTime* b);
int MPTimeGreaterEqual(const MPTime* a, const MPTime* b);
void MPTimeAdd(const MPTime* a, const MPTime* b, MPTime* out);
void MPTimeAbsDiff(const MPTime* a, const MPTime* b, MPTime* out);
void MPTimeSubtract(const MPTime* a, const MPTime* b, MPTime* out);
uint32_t MPTimeDiffMs(const MPTime* a, const MPTime* b);
uint32_t MPTimeDiffSec(const MPTime* a, const MPTime* b);
// Adds milliseconds to the millisecond field and normalises.
void MPTimeAddMs(MPTime* t, uint32_t ms);
void MPLocalDateNow(MPLocalDate* out);
void MPTimeToLocalDate(const MPTime* t, MPLocalDate* out);

int MPTimeModuleInit();
int MPTimeModuleCleanup();

#if MD_FAULTS
// Test hook: a fixed base.
void MPTimeTestBaseSet(uint32_t sec, uint32_t ms, uint32_t tick);
#endif
