/*
 * Keeps a byte ring in which the free count, not the offsets, tells full from empty, because rd
 * equals wr in both states. Bytes go in at wr through IOCBufPut; a reader asks IOCBufContig and
 * IOCBufStart for one straight run, uses it, then gives the room back with IOCBufConsume. No
 * function here takes the ring's lock, so the caller has to serialise calls on one ring.
 */
#include "net/kit/mpiocbuf.h"

#include "net/kit/mplog.h"

#include <cstdlib>
#include <cstring>
#include <new>

IOCBuf* IOCBufCreate(uint32_t size)
{
    MP_PRECONDITION(size != 0);
    IOCBuf* r = new (std::nothrow) IOCBuf;
    if (r == nullptr)
        return nullptr;
    r->storage = static_cast<uint8_t*>(calloc(size, 1));
    if (r->storage == nullptr) {
        delete r;
        return nullptr;
    }
    MPMutexInit(&r->lock);
    r->capacity = r->free = size;
    r->rd = r->wr = 0;
    return r;
}

void IOCBufFree(IOCBuf* ring)
{
    if (ring == nullptr)
        return;
    free(ring->storage);
    MPMutexDestroy(&ring->lock);
    delete ring;
}

uint32_t IOCBufUsed(const IOCBuf* ring) { return ring->capacity - ring->free; }

int IOCBufIsEmpty(const IOCBuf* ring) { return ring->free == ring->capacity; }

int IOCBufPut(IOCBuf* ring, const void* data, uint32_t len)
{
    if (len > ring->free)
        return 1;
    if (IOCBufIsEmpty(ring))
        ring->rd = ring->wr = 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Bytes up to the end of the storage go first and the rest wraps to offset 0. With capacity
    // 10, wr 8 and len 5, two bytes land at 8 and 9, three at 0 to 2, and wr becomes 3.
    uint32_t first = ring->capacity - ring->wr;
    if (first > len)
        first = len;
    memcpy(ring->storage + ring->wr, p, first);
    memcpy(ring->storage, p + first, len - first);
    ring->wr = (ring->wr + len) % ring->capacity;
    ring->free -= len;
    return 0;
}

void IOCBufUnput(IOCBuf* ring, uint32_t len)
{
    MP_PRECONDITION(len <= IOCBufUsed(ring));
    // Capacity is added before len is taken off, or the unsigned offset would wrap below zero: wr
    // 3 minus 5 in a ring of 10 gives 8.
    ring->wr = (ring->wr + ring->capacity - len) % ring->capacity;
    ring->free += len;
    if (IOCBufIsEmpty(ring))
        ring->rd = ring->wr = 0;
}

uint32_t IOCBufContig(const IOCBuf* ring)
{
    uint32_t used = IOCBufUsed(ring);
    if (used == 0)
        return 0;
    uint32_t toEnd = ring->capacity - ring->rd;
    return used < toEnd ? used : toEnd;
}

uint8_t* IOCBufStart(const IOCBuf* ring) { return ring->storage + ring->rd; }

void IOCBufConsume(IOCBuf* ring, uint32_t len)
{
    MP_PRECONDITION(len <= IOCBufUsed(ring));
    ring->rd = (ring->rd + len) % ring->capacity;
    ring->free += len;
    if (IOCBufIsEmpty(ring))
        ring->rd = ring->wr = 0;
}

int IOCBufResize(IOCBuf* ring, uint32_t size)
{
    MP_PRECONDITION(size != 0);
    if (size == ring->capacity)
        return 0;
    uint8_t* storage = static_cast<uint8_t*>(calloc(size, 1));
    if (storage == nullptr)
        return 1;
    // Read before the loop, since IOCBufConsume lowers the count that the loss report needs.
    uint32_t used = IOCBufUsed(ring);
    uint32_t moved = 0;
    while (moved < size && IOCBufUsed(ring) > 0) {
        uint32_t n = IOCBufContig(ring);
        if (n > size - moved)
            n = size - moved;
        memcpy(storage + moved, IOCBufStart(ring), n);
        IOCBufConsume(ring, n);
        moved += n;
    }
    uint32_t old = ring->capacity;
    free(ring->storage);
    ring->storage = storage;
    ring->capacity = size;
    ring->rd = 0;
    ring->wr = moved % size;
    ring->free = size - moved;
    if (used > moved)
        MPLOG(4, "Resized iocbuf %p from %d to %d, lost %d bytes", static_cast<void*>(ring), int(old), int(size),
              int(used - moved));
    else
        MPLOG(7, "Resized iocbuf %p from %d to %d bytes", static_cast<void*>(ring), int(old), int(size));
    return 0;
}
