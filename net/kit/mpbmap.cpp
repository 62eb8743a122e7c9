/*
 * Tracks 32-bit ids in use as bits in blocks on a circular, doubly linked list in ascending base
 * order; walks stop at count, not at a null link. MPBMapAlloc picks the first clear bit and adds a
 * block where the bases leave a gap, MPBMapSet marks a chosen id, and MPBMapFree clears one and
 * drops its block when that empties. An empty list is valid, since the next Alloc or Set creates
 * the block it needs.
 */
#include "net/kit/mpbmap.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"

#include <cstdlib>
#include <new>

namespace {

constexpr uint32_t kBlockBits = 1024;

void check_list(MPBMap* map)
{
    if (map->count == 0)
        MP_INVARIANT(map->head == nullptr);
    else
        MP_INVARIANT(map->head != nullptr && map->head->next != nullptr && map->head->prev != nullptr);
}

MPBMapEntry* new_block(uint32_t base)
{
    // calloc leaves every bit clear, which matches free = 1024, and both links null, which
    // insert_before requires.
    MPBMapEntry* b = static_cast<MPBMapEntry*>(calloc(1, sizeof(MPBMapEntry)));
    if (b != nullptr) {
        b->base = base;
        b->free = kBlockBits;
    }
    return b;
}

// Links `b` before `before` (NULL: at the end); under the lock.
void insert_before(MPBMap* map, MPBMapEntry* b, MPBMapEntry* before)
{
    check_list(map);
    MP_PRECONDITION(b->next == nullptr && b->prev == nullptr);
    if (map->head == nullptr) {
        b->next = b->prev = b;
        map->head = b;
    } else {
        // In the ring the place before the head is also the tail, so a null before appends. The
        // head moves only when b goes in front of it with a lower base.
        MPBMapEntry* at = before != nullptr ? before : map->head;
        b->next = at;
        b->prev = at->prev;
        at->prev->next = b;
        at->prev = b;
        if (before == map->head && before != nullptr && b->base < map->head->base)
            map->head = b;
    }
    map->count++;
    check_list(map);
}

void unlink_block(MPBMap* map, MPBMapEntry* b)
{
    check_list(map);
    MP_PRECONDITION(b->next != nullptr && b->prev != nullptr);
    if (map->count == 1)
        map->head = nullptr;
    else {
        b->prev->next = b->next;
        b->next->prev = b->prev;
        if (map->head == b)
            map->head = b->next;
    }
    b->next = b->prev = nullptr;
    map->count--;
    check_list(map);
}

MPBMapEntry* find_block(MPBMap* map, uint32_t base)
{
    MPBMapEntry* b = map->head;
    for (uint32_t i = 0; i < map->count; ++i, b = b->next) {
        if (b->base == base)
            return b;
        // Bases ascend, so a larger one proves that the wanted block is absent.
        if (b->base > base)
            break;
    }
    return nullptr;
}

// The block of `base`, created and linked in order when missing; NULL without memory.
MPBMapEntry* find_or_create(MPBMap* map, uint32_t base)
{
    // One hold of the lock covers both search and insertion, so two callers cannot each add a
    // block for the same base.
    MPMutexLock(&map->lock);
    MPBMapEntry* b = map->head;
    MPBMapEntry* before = nullptr;
    for (uint32_t i = 0; i < map->count; ++i, b = b->next) {
        if (b->base == base) {
            MPMutexUnlock(&map->lock);
            return b;
        }
        if (b->base > base) {
            before = b;
            break;
        }
    }
    MPBMapEntry* nb = new_block(base);
    if (nb != nullptr)
        insert_before(map, nb, before);
    MPMutexUnlock(&map->lock);
    return nb;
}

} // namespace

MPBMap* MPBMapCreate()
{
    MPBMap* map = new (std::nothrow) MPBMap;
    if (map == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        return nullptr;
    }
    MPMutexInit(&map->lock);
    map->head = nullptr;
    map->count = 0;
    MPBMapEntry* b = new_block(0);
    if (b == nullptr) {
        delete map;
        MPErrorSet(MP_ERR_NOMEM);
        return nullptr;
    }
    insert_before(map, b, nullptr);
    return map;
}

void MPBMapDestroy(MPBMap* map)
{
    MP_PRECONDITION(map != nullptr);
    MPMutexLock(&map->lock);
    while (map->head != nullptr) {
        MPBMapEntry* b = map->head;
        unlink_block(map, b);
        MPBMapEntryFree(b);
    }
    MPMutexUnlock(&map->lock);
    MPMutexDestroy(&map->lock);
    // The lock lives inside the map, so the map goes last.
    MPBMapListFree(map);
}

uint32_t MPBMapAlloc(MPBMap* map)
{
    MP_PRECONDITION(map != nullptr);
    MPMutexLock(&map->lock);
    // expected is the base the next block has if none is missing. With a full block 0 followed by
    // block 2048, it is 1024 at the second step, so gap is block 2048 and the new block 1024 goes
    // in front of it. With no gap the new block goes at the end.
    uint32_t expected = 0;
    MPBMapEntry* b = map->head;
    MPBMapEntry* found = nullptr;
    MPBMapEntry* gap = nullptr;
    for (uint32_t i = 0; i < map->count; ++i, b = b->next) {
        if (b->base > expected) {
            gap = b;
            break;
        }
        if (b->free > 0) {
            found = b;
            break;
        }
        expected += kBlockBits;
    }
    MPMutexUnlock(&map->lock);
    if (found == nullptr) {
        // Every id below 2^32 - 1024 taken leaves nothing to create.
        if (expected > 0xffffffffu - kBlockBits)
            found = nullptr;
        else if ((found = new_block(expected)) != nullptr) {
            MPMutexLock(&map->lock);
            insert_before(map, found, gap);
            MPMutexUnlock(&map->lock);
        }
        if (found == nullptr) {
            MPLOG(1, "MPBMapAlloc: Failed to find a free Vivav Address, probably out of memory.");
            MPErrorSet(MP_ERR_NOMEM);
            return MP_BMAP_NONE;
        }
    }
    for (uint32_t w = 0; w < 32; ++w) {
        if (found->bits[w] == 0xffffffffu)
            continue;
        // ctz finds the lowest clear bit through the inverted word; full words were skipped, as
        // ctz of 0 is undefined. With bits[0] full and bits[1] = 0x7, the bit is 3 and the id is
        // base + 35.
        uint32_t bit = uint32_t(__builtin_ctz(~found->bits[w]));
        found->bits[w] |= 1u << bit;
        found->free--;
        return found->base + 32 * w + bit;
    }
    MP_INVARIANT(false);
    return MP_BMAP_NONE;
}

void MPBMapFree(MPBMap* map, uint32_t id)
{
    MP_PRECONDITION(map != nullptr);
    uint32_t base = id & ~(kBlockBits - 1);
    MPMutexLock(&map->lock);
    MPBMapEntry* b = find_block(map, base);
    MPMutexUnlock(&map->lock);
    if (b == nullptr) {
        MPLOG(2, "MPBMapFree[0x%x]: Failed to find Vivav Bit Map Block to be freed.", id);
        return;
    }
    // Id 2100 has base 2048, word 65 & 31 = 1 and bit 20, and 2048 + 32 + 20 gives 2100 again.
    // Freeing an id that is not in use breaks the invariant below, as free would then count too
    // high.
    uint32_t w = (id >> 5) & 31, bit = id & 31;
    MP_INVARIANT(b->bits[w] & (1u << bit));
    b->bits[w] &= ~(1u << bit);
    if (++b->free == kBlockBits) {
        MPMutexLock(&map->lock);
        unlink_block(map, b);
        MPMutexUnlock(&map->lock);
        MPBMapEntryFree(b);
    }
}

int MPBMapSet(MPBMap* map, uint32_t id)
{
    MP_PRECONDITION(map != nullptr);
    MPBMapEntry* b = find_or_create(map, id & ~(kBlockBits - 1));
    if (b == nullptr) {
        MPLOG(1, "MPBMapSet[%x]: Failed to find Vivav Bit Map Block in which bit is to be set, probably out of memory.",
              id);
        return 0;
    }
    uint32_t w = (id >> 5) & 31, bit = id & 31;
    if (b->bits[w] & (1u << bit)) {
        MPErrorSet(MP_ERR_INVAL);
        return 0;
    }
    b->bits[w] |= 1u << bit;
    b->free--;
    return 1;
}

int MPBMapIsSet(MPBMap* map, uint32_t id)
{
    MPMutexLock(&map->lock);
    MPBMapEntry* b = find_block(map, id & ~(kBlockBits - 1));
    int r = b != nullptr && (b->bits[(id >> 5) & 31] & (1u << (id & 31))) ? 1 : 0;
    MPMutexUnlock(&map->lock);
    return r;
}

void MPBMapEntryFree(MPBMapEntry* block)
{
    if (block == nullptr) {
        MPLOG(2, "MPBMapEntryFree: Attempt to free null Vivav Bitmap Block");
        return;
    }
    free(block);
}

// Frees the map alone, not blocks still linked to it, so MPBMapDestroy empties the list first.
void MPBMapListFree(MPBMap* map)
{
    if (map == nullptr) {
        MPLOG(2, "MPBMapListFree: Attempt to free null Vivav Bitmap List Handle");
        return;
    }
    delete map;
}
