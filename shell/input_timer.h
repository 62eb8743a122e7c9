// The 100 ms input timer and the input-frame ring: each accepted timer call samples the controls
// into local_input and, in single play, appends one frame of 4 ticks to the ring.
#pragma once
#include "system/input_ring.h"

#include <atomic>
#include <cstdint>

// While set, the input timer neither samples nor queues input.
extern std::atomic<bool> input_hold;
// local_input, the record each accepted call samples: system/input_ring.h.

// A word shared between the timer thread and the main thread that reads and assigns like a
// plain uint32_t (relaxed atomic access).
struct relaxed_u32 {
    std::atomic<uint32_t> value;
    constexpr explicit relaxed_u32(uint32_t v) : value(v) {}
    operator uint32_t() const { return value.load(std::memory_order_relaxed); }
    relaxed_u32& operator=(uint32_t v)
    {
        value.store(v, std::memory_order_relaxed);
        return *this;
    }
    void increment() { value.fetch_add(1, std::memory_order_relaxed); }
};

// Set to 1 at start and incremented by every timer call; start tick count. Read by the main loop.
extern relaxed_u32 timer_call_count;
extern relaxed_u32 timer_start_tick;

// 1 starts the timer, 2 stops it; other commands return 1. Start: 1, or 0 when the timer
// cannot run at exactly 100 ms. Stop: 1 when everything was released or nothing was running.
int input_timer(int command);
// Tests: forgets the last accepted call, as a fresh run has none.
void input_timer_guard_reset();
// The periodic call (timer thread).
void input_timer_tick();

// Single-threaded mode (MURKDEPTH_TIMER=manual): called once per main-loop pass (through
// keyboard_flags_update); runs input_timer_tick for each 100 ms of the tick count since the last
// call. Does nothing while the timer thread runs.
void input_timer_manual_pass();

// The tick's outside entries (the weapon-selection step, the client's send tick) are
// shell_services' (shell/services.h); unset ones are skipped.

