// Id bitmap: hands out the lowest free small id from a sorted list of 1024-bit blocks.
#pragma once
#include <cstdint>

#include "net/kit/mpthread.h"

struct MPBMapEntry {
    MPBMapEntry* next;
    MPBMapEntry* prev;
    uint32_t base;     // first id of the block, a multiple of 1024
    uint32_t free;     // clear bits
    uint32_t bits[32]; // bit j of word i: id base + 32 i + j in use
};

struct MPBMap {
    MPMutex lock;
    MPBMapEntry* head;
    uint32_t count;
};

// Returned by MPBMapAlloc when no id can be had (0 is a valid id).
constexpr uint32_t MP_BMAP_NONE = 0xffffffffu;

MPBMap* MPBMapCreate();
void MPBMapDestroy(MPBMap* map);
uint32_t MPBMapAlloc(MPBMap* map);
void MPBMapFree(MPBMap* map, uint32_t id);
int MPBMapSet(MPBMap* map, uint32_t id);
void MPBMapEntryFree(MPBMapEntry* block);
void MPBMapListFree(MPBMap* map);
// 1 when the id is in use (tests).
int MPBMapIsSet(MPBMap* map, uint32_t id);
