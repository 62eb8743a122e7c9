// A peer whose home router forgot its mapping mid-session: its datagrams come from a new
// outside port, which the listening channel knows no clone for. The session stays the peer's
// only after a proof from the new address: a challenge sent there is echoed with the session's
// path token (told to the peer in the connect-ack, never sent again by the listening end).
// Only then does the session's channel move to the new address. A datagram from an address
// that does not echo, or echoes without the token, changes nothing; whoever sent it gets at
// most a challenge no larger than what it sent, a few a second in all.
//
// Deviation: a datagram session is otherwise bound to its peer's address and port for life,
// and a message from an unknown address that is not a connect closes the new channel at once.
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_int.h"
#include "net/kit/mprq_req.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <sys/random.h>

namespace mprq {
namespace {

constexpr uint32_t kNonceLen = 8;
constexpr uint32_t kChallengeLen = 6 + kNonceLen + MPHDR_TRAILER_LEN;  // kind D header, nonce, checksum
constexpr uint32_t kResponseData = kNonceLen + 8;                     // nonce, path token
constexpr size_t kPendingMax = 64;                                    // addresses challenged at once
constexpr auto kPendingLife = std::chrono::seconds(3);                // an echo later than this is refused
constexpr auto kResendGap = std::chrono::milliseconds(250);           // one challenge per address this often
constexpr double kChallengesPerSecond = 20, kChallengeBurst = 20;     // all addresses together

using Clock = std::chrono::steady_clock;

struct Pending {
    MPInetAddr addr;
    uint8_t nonce[kNonceLen];
    Clock::time_point first, last;
};

std::atomic<MPSessPathMoveHook> g_hook{nullptr};
std::mutex g_lock;
std::vector<Pending> g_pending;
double g_tokens = kChallengeBurst;
Clock::time_point g_refill{};

void random_bytes(void* out, size_t n)
{
    if (getrandom(out, n, 0) == ssize_t(n))
        return;
    std::random_device rd;
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(rd());
}

bool same_addr(const MPInetAddr& a, const MPInetAddr& b) { return MPSockAddrMatch(&a, &b, 0) != 0; }

void expire(Clock::time_point now)
{
    std::erase_if(g_pending, [&](const Pending& p) { return now - p.first > kPendingLife; });
}

bool take_token(Clock::time_point now)
{
    if (g_refill != Clock::time_point{})
        g_tokens = std::min(kChallengeBurst, g_tokens + std::chrono::duration<double>(now - g_refill).count() *
                                                            kChallengesPerSecond);
    g_refill = now;
    if (g_tokens < 1)
        return false;
    g_tokens -= 1;
    return true;
}

struct ById {
    uint32_t id;
    uint32_t peerId;  // out: the found session's peer id (read under its mux's lock)
};
bool match_local(MPSessHndl s, void* arg)
{
    ById* a = static_cast<ById*>(arg);
    if (s->localId != a->id || s->pathToken.load(std::memory_order_relaxed) == 0)
        return false;
    a->peerId = s->peerId;
    return true;
}
bool match_peer(MPSessHndl s, void* arg)
{
    ById* a = static_cast<ById*>(arg);
    if (s->peerId != a->id || s->pathToken.load(std::memory_order_relaxed) == 0)
        return false;
    a->peerId = s->peerId;
    return true;
}

struct ByToken {
    uint32_t peerId;
    uint64_t token;
};
bool match_token(MPSessHndl s, void* arg)
{
    const ByToken* t = static_cast<ByToken*>(arg);
    return s->peerId == t->peerId && t->token != 0 && s->pathToken.load(std::memory_order_relaxed) == t->token;
}

// The echo of a challenge: moves the session it names to the address it came from.
void path_response(MPMuxHndl fresh, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen,
                   const MPInetAddr& from)
{
    std::vector<uint8_t> pl;
    if (!cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl) || h->len != kResponseData) {
        bump(g_count.pathRefused);
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        expire(Clock::now());
        auto it = std::find_if(g_pending.begin(), g_pending.end(), [&](const Pending& p) {
            return same_addr(p.addr, from) && memcmp(p.nonce, pl.data(), kNonceLen) == 0;
        });
        if (it == g_pending.end()) {
            bump(g_count.pathRefused);  // not challenged there, or too late
            return;
        }
        g_pending.erase(it);  // one echo per challenge
    }
    ByToken want{h->sid, 0};
    for (uint32_t i = 0; i < 8; ++i)
        want.token = want.token << 8 | pl[kNonceLen + i];
    MPSessHndl found = MPMuxSiblingFind(fresh, match_token, &want);
    MPSessHndl s = found != nullptr ? MPSessHold(found) : nullptr;
    if (s == nullptr) {
        bump(g_count.pathRefused);
        MPLOG(4, "MPSessPathMove: an echo from a new address named no session; nothing moved.");
        return;
    }
    MPSessLock(s);
    MPMuxHndl target = s->mux;
    MPSessUnlock(s);
    TLADDR was{}, now{};
    if (target == nullptr || MPMuxMoveSet(fresh, target) != 0) {
        bump(g_count.pathRefused);
    } else {
        MPMuxGetTlAddr(fresh, &now, 0);
        MPSessLock(s);
        was = s->remoteAddr;
        s->remoteAddr = now;
        MPSessUnlock(s);
        bump(g_count.pathMoved);
        char a[MP_TLADDR_STR] = "", b[MP_TLADDR_STR] = "";
        MPTlAddrToStr(&was, a);
        MPTlAddrToStr(&now, b);
        MPLOG(4, "MPSessPathMove[0x%x]: peer moved from %s to %s (it echoed the challenge sent there).", hx(s), a, b);
        if (MPSessPathMoveHook hook = g_hook.load(std::memory_order_acquire); hook != nullptr)
            hook(s, &from);
    }
    MPSessRelease(s);
}

} // namespace

uint64_t path_token_new()
{
    uint64_t t = 0;
    while (t == 0)
        random_bytes(&t, sizeof t);
    return t;
}

void path_challenge_hndlr(MPSessHndl s, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    std::vector<uint8_t> pl;
    if (!cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl))
        return;
    const uint64_t token = s->pathToken.load(std::memory_order_relaxed);
    // Only the connecting end answers, and only with a token the listening end gave it.
    if (h->len != kNonceLen || token == 0 || s->parent != nullptr) {
        bump(g_count.malformed);
        return;
    }
    uint8_t d[kResponseData];
    memcpy(d, pl.data(), kNonceLen);
    for (uint32_t i = 0; i < 8; ++i)
        d[kNonceLen + i] = uint8_t(token >> (56 - 8 * i));
    MPSessLock(s);
    const uint32_t sid = s->localId;
    MPSessUnlock(s);
    cntl_send(s, MPReqCryptHndlPlain(), 0, sid, MPCTL_PATH_RESPONSE, d, sizeof d);
}

void path_stranger(MPMuxHndl fresh, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MPInetAddr from{};
    if (MPMuxRemoteGet(fresh, &from) != 0)
        return;
    uint32_t code = 0;
    if (h->type == MPHDR_CONTROL) {
        MPHdr full{};
        if (MPHdrJoinUnpack(pthdr, ct, &full) != 0)
            return;
        code = full.seq;
        if (code == MPCTL_PATH_RESPONSE) {
            path_response(fresh, &full, pthdr, ct, ctLen, from);
            return;
        }
        if (code == MPCTL_CONNECT || code == MPCTL_CONNECT_ACK || code == MPCTL_PATH_CHALLENGE)
            return;
    }
    // A session of this listening channel named by the message: data, disconnect and
    // option-set carry the receiver's (our) id, the other control messages the sender's.
    const int pt = MPPTHdrPackedLen(pthdr);
    if (pt < 0 || uint64_t(pt) + ctLen < kChallengeLen)
        return;  // the challenge would be larger than what came
    ById id{h->sid, 0};
    const bool senderId = h->type == MPHDR_CONTROL && code != MPCTL_DISCONNECT && code != MPCTL_OPTION_SET;
    if (MPSessHndl s = MPMuxSiblingFind(fresh, senderId ? match_peer : match_local, &id); s == nullptr)
        return;
    const uint32_t peerId = id.peerId;

    uint8_t nonce[kNonceLen];
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> g(g_lock);
        expire(now);
        auto it = std::find_if(g_pending.begin(), g_pending.end(), [&](const Pending& p) { return same_addr(p.addr, from); });
        if (it != g_pending.end() && now - it->last < kResendGap)
            return;  // challenged a moment ago
        if (!take_token(now)) {
            bump(g_count.pathRefused);
            return;
        }
        if (it == g_pending.end()) {
            if (g_pending.size() >= kPendingMax)
                g_pending.erase(g_pending.begin());  // the oldest
            Pending p{from, {}, now, now};
            random_bytes(p.nonce, kNonceLen);
            g_pending.push_back(p);
            it = g_pending.end() - 1;
        }
        it->last = now;  // the same nonce again: an echo of an earlier copy still counts
        memcpy(nonce, it->nonce, kNonceLen);
    }
    MPHdr hdr{};
    hdr.type = MPHDR_CONTROL;
    hdr.sid = peerId;
    hdr.len = kNonceLen;
    hdr.seq = MPCTL_PATH_CHALLENGE;
    uint8_t* msg = nullptr;
    uint32_t mlen = 0;
    if (MPReqCTCntlMsgAlloc(MPReqCryptHndlPlain(), 0, &hdr, nonce, &msg, &mlen) != 0)
        return;
    if (mlen <= uint64_t(pt) + ctLen && MPMuxTxNew(fresh, msg, mlen) == int32_t(mlen))
        bump(g_count.pathChallenged);
    MPReqMsgFree(msg);
}

} // namespace mprq

void MPSessPathMoveHookSet(MPSessPathMoveHook hook) { mprq::g_hook.store(hook, std::memory_order_release); }
