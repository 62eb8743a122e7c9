// Transmit ring of TCP channels.
#pragma once
#include <cstdint>

#include "net/kit/mpthread.h"

struct IOCBuf {
    MPMutex lock;       // initialised with the ring; TCP code holds its own lock instead
    uint32_t free;
    uint32_t capacity;
    uint32_t rd;        // read offset
    uint32_t wr;        // write offset
    uint8_t* storage;
};

IOCBuf* IOCBufCreate(uint32_t size);
void IOCBufFree(IOCBuf* ring);
// 0, or 1 when fewer than len bytes are free (nothing is copied then).
int IOCBufPut(IOCBuf* ring, const void* data, uint32_t len);
// Removes the last len bytes put.
void IOCBufUnput(IOCBuf* ring, uint32_t len);
uint32_t IOCBufContig(const IOCBuf* ring);
uint8_t* IOCBufStart(const IOCBuf* ring);
void IOCBufConsume(IOCBuf* ring, uint32_t len);
uint32_t IOCBufUsed(const IOCBuf* ring);
int IOCBufIsEmpty(const IOCBuf* ring);
// Keeps the oldest bytes that fit; 0 ok, 1 no memory (ring unchanged).
int IOCBufResize(IOCBuf* ring, uint32_t size);
