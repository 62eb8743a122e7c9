// The 100 ms input timer and the input-frame ring: each accepted timer call samples the controls
// into local_input and, in single play, appends one frame of 4 ticks to the ring.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// One player's controls for one frame (also the wire and snapshot form).
struct input_record {
    int8_t axis[6];   // "left"/"right", "up"/"down", turn, slide sideways, slide up/down, "forward"/"reverse"
    uint8_t buttons;  // bit 0/1 fire primary/secondary held, bit 2/3 target back/forward pressed, bits 4-7 slot + 1
    uint8_t misc;     // bit n: misc binding n pressed since the previous sample
};
static_assert(sizeof(input_record) == 8);

// 16 records by player slot and the number of ticks the frame lasts (always 4).
struct input_frame {
    input_record records[16];
    uint8_t reserved0[2];
    uint8_t ticks;
    uint8_t reserved1;
};
static_assert(sizeof(input_frame) == 132);
static_assert(offsetof(input_frame, ticks) == 130);

constexpr uint32_t INPUT_RING_SIZE = 128;
constexpr uint32_t INPUT_TICKS_PER_FRAME = 4;
// At most 127 frames pending: a sample is dropped at 508 pending ticks.
constexpr uint32_t INPUT_PENDING_MAX = 508;
constexpr uint32_t INPUT_TIMER_PERIOD = 100;

struct input_frame_ring_record {
    input_frame frames[INPUT_RING_SIZE];
    std::atomic<uint32_t> write_index{0};
    std::atomic<uint32_t> read_index{0};
    // Ticks written and not yet simulated: the writer adds 4 (release), the reader takes 1 per tick.
    std::atomic<uint32_t> pending_ticks{0};
    // Tick count by which the pending ticks should have run (100 ms after the latest frame).
    std::atomic<uint32_t> tick_deadline{0};
};
extern input_frame_ring_record input_frame_ring;

// The local player's current record; written on the timer thread.
extern input_record local_input;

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
// The periodic call (timer thread).
void input_timer_tick();

// Single-threaded mode (MURKDEPTH_TIMER=manual): called once per main-loop pass (through
// keyboard_flags_update); runs input_timer_tick for each 100 ms of the tick count since the last
// call. Does nothing while the timer thread runs.
void input_timer_manual_pass();

// Outside entries the tick calls; unset ones are skipped. weapon_select: the weapon-selection
// step of the simulation; client_send_tick: the network client's send tick.
struct input_timer_hooks_record {
    void (*weapon_select)();
    void (*client_send_tick)();
};
extern input_timer_hooks_record input_timer_hooks;

// Reader side for the simulation and tests: takes one pending tick and returns the frame it
// belongs to (the read index advances after the frame's 4th tick); nullptr when none is pending.
const input_frame* input_ring_take_tick();
// Opening a network session or the server's welcome: both indices to `frame`, no pending ticks.
void input_ring_reset(uint32_t frame);
