// A hand-set clock for the kit: its ticks move only when the test advances them, and the timer
// thread looks at them at once. Time continues from the real clock at both ends of its life.
#pragma once
#include "net/kit/mptime.h"
#include "net/kit/mptmo.h"
#include "tests/net/kit/fake_ticks.h"

#include <atomic>
#include <cstdint>

class HandClock {
public:
    HandClock()
    {
        ticks() = MPTickCount();
        MPTimeTestTickSource(read);
    }
    ~HandClock()
    {
        MPTime t;
        MPTimeGet(&t);
        MPTimeTestTickSource(nullptr);
        MPTimeTestBaseSet(t.sec, t.ms, MPTickCount());
        MPTmoTestWake();
    }
    HandClock(const HandClock&) = delete;
    HandClock& operator=(const HandClock&) = delete;

    void advance(uint32_t ms)
    {
        ticks() += ms;
        MPTmoTestWake();
    }
    static MPTime now()
    {
        MPTime t;
        MPTimeGet(&t);
        return t;
    }

private:
    static std::atomic<uint32_t>& ticks()
    {
        static std::atomic<uint32_t> t{0};
        return t;
    }
    static uint32_t read() { return ticks().load(); }
};
