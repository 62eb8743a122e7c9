// The input-frame ring as a fresh run has it, for fixtures whose cases count frames.
#pragma once
#include "system/input_ring.h"

#include <cstring>

// Empties the ring: no frames written or pending, both indices and the deadline 0.
inline void input_ring_fresh()
{
    input_ring_reset(0);
    input_frame_ring.tick_deadline = 0;
    std::memset(input_frame_ring.frames, 0, sizeof input_frame_ring.frames);
}
