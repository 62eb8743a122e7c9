// Session module: the global session lock and the connection-id counter.
#pragma once
#include <cstdint>

#include "net/kit/mpthread.h"

// The global session lock (first in the kit's lock order).
MPMutex* MPSessGlobalLock();
// Seeds the counter (the kit's start does this once).
void MPSessConnIdSeed(uint32_t value);
// Returns the counter and increments it, wrapping at 2^32.
uint32_t MPSessConnIdNext();
