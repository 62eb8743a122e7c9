// Helpers shared by the session files (not part of the kit's interface).
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "net/kit/mprq.h"
#include "system/bytes.h"

namespace mprq {

inline unsigned hx(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

struct Counters {
    std::atomic<uint32_t> malformed, badCheck, unknownCode, keyDropped, reqDropped, handshakeLost;
    std::atomic<uint32_t> pathChallenged, pathMoved, pathRefused;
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

// ---- a peer at a new address (mprq_path.cpp) ----
} // namespace mprq
struct MPMuxHndlRec;
using MPMuxHndl = MPMuxHndlRec*;
namespace mprq {
// A fresh random path token (never 0).
uint64_t path_token_new();
// The peer's side: answers a challenge on its session.
void path_challenge_hndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);
// The listening side: a message other than a connect from an address no channel has.
void path_stranger(MPMuxHndl fresh, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen);

// ---- shared by the request files (mprq_rq.cpp, mprq_creq.cpp) ----
// `r` is on list `l`; session lock held.
bool req_listed(const MPSessReqList* l, const MPReqHndl* r);
// Keeps `r` in a "last" slot with a reference; session lock held.
void req_keep_last(MPReqHndl** slot, MPReqHndl* r);
// Calls into the application (handlers, response callbacks) running on this thread; the
// blocking request calls refuse to run inside one.
int app_call_depth();
void app_call_enter();
void app_call_leave();
// Destroy path: drops the references of the session's retransmit timers, cancelling armed ones
// and waiting out callbacks already on their way. Session lock not held.
void creq_timers_release(MPSessHndl s);
// ---- end of the request files' block ----

} // namespace mprq
