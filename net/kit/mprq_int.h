// Helpers shared by the session files (not part of the kit's interface).
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "net/kit/mprq.h"

namespace mprq {

inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline unsigned hx(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

struct Counters {
    std::atomic<uint32_t> malformed, badCheck, unknownCode, keyDropped, reqDropped, handshakeLost;
};
extern Counters g_count;
inline void bump(std::atomic<uint32_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// Checks a received control message through `ch` (its checksum must be 0) and copies its
// cipher-text part into `out`; the payload then starts at out.data(). False when refused.
bool cntl_check(MPReqCryptHndl* ch, uint32_t seq, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct,
                uint32_t ctLen, std::vector<uint8_t>& out);
// Builds a control message through `ch` and sends it on the session's mux; stamps the
// transmit time after a full send. 0 sent, 1 failed (build: error set; send: short).
int cntl_send(MPSessHndl s, MPReqCryptHndl* ch, uint32_t seq, uint32_t sid, uint32_t code, const void* data,
              uint32_t len, bool* built = nullptr);

} // namespace mprq
