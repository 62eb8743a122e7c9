// Sequence arithmetic: 32-bit sequence numbers rebuilt from the 16 bits on the wire and
// compared within quadrant windows (a quadrant is the value shifted right by 14).
#pragma once
#include <atomic>
#include <cstdint>

// Rebuilds a 32-bit sequence from the wire value w (low 16 bits used) against reference r:
// the result lies in r's quadrant or the one before, after, or two after it.
uint32_t MPSeqNormalize(uint32_t r, uint32_t w);
// Offsets of values from r; 1 when a value lies outside r's quadrant and its neighbours.
int MPSeqOffsets(uint32_t r, const uint32_t* values, int count, int32_t* offsets);
// x has an offset from r and -0x3fff <= offset <= 0x4000.
int MPSeqInWindow(uint32_t r, uint32_t x);
// |offset(a) - offset(b)|, 0x10000 when either has no offset.
uint32_t MPSeqDistance(uint32_t r, uint32_t a, uint32_t b);
// Order relative to r. A value without an offset makes the comparison false and is counted
// (MPSeqBadCompareCount): such values can come from a peer, so they never stop the process.
int MPSeqAfter(uint32_t r, uint32_t a, uint32_t b);      // a after b
int MPSeqAtOrAfter(uint32_t r, uint32_t a, uint32_t b);
int MPSeqPrecedes(uint32_t r, uint32_t a, uint32_t b);   // a before b
int MPSeqAtOrBefore(uint32_t r, uint32_t a, uint32_t b);
uint64_t MPSeqBadCompareCount();
