/*
 * Steps one shared 32-bit seed and returns its bits 16 to 30; seed 1 gives 41 first.
 */
#include "shell/crand.h"

#include <atomic>

namespace {
std::atomic<uint32_t> crt_seed{1};
}

void crt_srand(uint32_t seed) { crt_seed.store(seed, std::memory_order_relaxed); }

int crt_rand()
{
    uint32_t s = crt_seed.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads s, so concurrent callers take different steps of the sequence.
    do {
        next = s * 214013u + 2531011u;
    } while (!crt_seed.compare_exchange_weak(s, next, std::memory_order_relaxed));
    return int((next >> 16) & 0x7FFFu);
}
