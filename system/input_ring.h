// The input-frame ring between the 100 ms input timer (writer) and the simulation (reader):
// one frame of player records per timer call, consumed one tick at a time.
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

// The local player's current record: sampled by the input timer and sent by the network client,
// both on the timer thread.
extern input_record local_input;

// Writer side: appends one frame of 4 ticks holding `local` in slot 0 (nothing when 508 ticks
// are pending); `now` is the tick count of the sample.
void input_ring_put(const input_record& local, uint32_t now);
// Reader side for the simulation and tests: takes one pending tick and returns the frame it
// belongs to (the read index advances after the frame's 4th tick); nullptr when none is pending.
const input_frame* input_ring_take_tick();
// Opening a network session or the server's welcome: both indices to `frame`, no pending ticks.
void input_ring_reset(uint32_t frame);
