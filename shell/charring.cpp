/*
 * Queues typed characters first in, first out between char_ring_put and char_ring_get; equal
 * indices mean empty.
 */
#include "shell/charring.h"

namespace {
constexpr int RING_SIZE = 32;
char ring[RING_SIZE];
int ring_read = 0;
int ring_write = 0;
}

bool char_capture = false;

void char_capture_on() { char_capture = true; }

void char_capture_off()
{
    char_capture = false;
    ring_read = 0;
    ring_write = 0;
}

char char_ring_get()
{
    if (ring_read == ring_write)
        return 0;
    char c = ring[ring_read];
    ring_read = (ring_read + 1) % RING_SIZE;
    return c;
}

void char_ring_put(char c)
{
    // One slot stays unused, since a write index that caught up with ring_read would make a full
    // ring look empty.
    int next = (ring_write + 1) % RING_SIZE;
    if (next == ring_read)
        return;
    ring[ring_write] = c;
    ring_write = next;
}
