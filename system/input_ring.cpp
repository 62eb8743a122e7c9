/*
 * Passes input frames from one writer to one reader without a lock. input_ring_put fills a slot,
 * then publishes it through pending_ticks; input_ring_take_tick counts that number down and hands
 * out each frame for four ticks.
 */
#include "system/input_ring.h"

input_frame_ring_record input_frame_ring;
input_record local_input{};

namespace {
uint32_t reader_ticks_used = 0;  // reader thread only
}

void input_ring_put(const input_record& local, uint32_t now)
{
    auto& ring = input_frame_ring;
    // 508 ticks fill 127 of the 128 slots, so the frame last returned to the reader is not
    // overwritten.
    if (ring.pending_ticks.load(std::memory_order_acquire) >= INPUT_PENDING_MAX)
        return;
    uint32_t w = ring.write_index.load(std::memory_order_relaxed) % INPUT_RING_SIZE;
    ring.frames[w].records[0] = local;
    ring.frames[w].ticks = uint8_t(INPUT_TICKS_PER_FRAME);
    ring.write_index.store((w + 1) % INPUT_RING_SIZE, std::memory_order_release);
    // Added after the frame is filled: a reader that sees the count also sees the finished frame.
    ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME, std::memory_order_release);
    ring.tick_deadline.store(now + INPUT_TIMER_PERIOD, std::memory_order_release);
}

const input_frame* input_ring_take_tick()
{
    auto& ring = input_frame_ring;
    if (ring.pending_ticks.load(std::memory_order_acquire) == 0)
        return nullptr;
    uint32_t r = ring.read_index.load(std::memory_order_relaxed) % INPUT_RING_SIZE;
    const input_frame* f = &ring.frames[r];
    ring.pending_ticks.fetch_sub(1, std::memory_order_acq_rel);
    if (++reader_ticks_used >= INPUT_TICKS_PER_FRAME) {
        reader_ticks_used = 0;
        ring.read_index.store((r + 1) % INPUT_RING_SIZE, std::memory_order_release);
    }
    return f;
}

void input_ring_reset(uint32_t frame)
{
    auto& ring = input_frame_ring;
    ring.write_index.store(frame % INPUT_RING_SIZE, std::memory_order_release);
    ring.read_index.store(frame % INPUT_RING_SIZE, std::memory_order_release);
    ring.pending_ticks.store(0, std::memory_order_release);
    // Otherwise the first frame after a reset could last fewer than four ticks.
    reader_ticks_used = 0;
}
