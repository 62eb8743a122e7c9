#include "net/kit/mprq_seq.h"

namespace {

std::atomic<uint64_t> g_bad_compares{0};

// Offset of v from r, or false when v's quadrant is not r's or a neighbour (modulo 2^18).
bool Offset(uint32_t r, uint32_t v, int32_t* off)
{
    uint32_t dq = ((v >> 14) - (r >> 14)) & 0x3ffff;
    int32_t base = int32_t(v & 0x3fff) - int32_t(r & 0x3fff);
    if (dq == 0) *off = base;
    else if (dq == 1) *off = base + 0x4000;
    else if (dq == 0x3ffff) *off = base - 0x4000;
    else return false;
    return true;
}

// Both offsets, or false (counted) when either is missing.
bool Pair(uint32_t r, uint32_t a, uint32_t b, int32_t* oa, int32_t* ob)
{
    if (Offset(r, a, oa) && Offset(r, b, ob)) return true;
    g_bad_compares.fetch_add(1, std::memory_order_relaxed);
    return false;
}

} // namespace

uint32_t MPSeqNormalize(uint32_t r, uint32_t w)
{
    const uint32_t q = r >> 14;
    const uint32_t wq = (w >> 14) & 3;
    const uint32_t l = w & 0x3fff;
    if (wq == (q & 3)) return q * 0x4000u + l;
    if (wq == ((q + 1) & 3)) return (q + 1) * 0x4000u + l;
    if (wq == ((q + 3) & 3)) return (q - 1) * 0x4000u + l;
    return (q + 2) * 0x4000u + l;
}

int MPSeqOffsets(uint32_t r, const uint32_t* values, int count, int32_t* offsets)
{
    for (int i = 0; i < count; ++i)
        if (!Offset(r, values[i], &offsets[i])) return 1;
    return 0;
}

int MPSeqInWindow(uint32_t r, uint32_t x)
{
    int32_t o;
    return Offset(r, x, &o) && o >= -0x3fff && o <= 0x4000;
}

uint32_t MPSeqDistance(uint32_t r, uint32_t a, uint32_t b)
{
    int32_t oa, ob;
    if (!Offset(r, a, &oa) || !Offset(r, b, &ob)) return 0x10000;
    return uint32_t(oa > ob ? oa - ob : ob - oa);
}

// Values without offsets would stop the process in a contract check; a peer can produce them,
// so the comparison is false instead and the case is counted.
int MPSeqAfter(uint32_t r, uint32_t a, uint32_t b)
{
    int32_t oa, ob;
    return Pair(r, a, b, &oa, &ob) && ob < oa;
}
int MPSeqAtOrAfter(uint32_t r, uint32_t a, uint32_t b)
{
    int32_t oa, ob;
    return Pair(r, a, b, &oa, &ob) && ob <= oa;
}
int MPSeqPrecedes(uint32_t r, uint32_t a, uint32_t b)
{
    int32_t oa, ob;
    return Pair(r, a, b, &oa, &ob) && oa < ob;
}
int MPSeqAtOrBefore(uint32_t r, uint32_t a, uint32_t b)
{
    int32_t oa, ob;
    return Pair(r, a, b, &oa, &ob) && oa <= ob;
}

uint64_t MPSeqBadCompareCount() { return g_bad_compares.load(std::memory_order_relaxed); }
