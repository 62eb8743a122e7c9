// Heartbeats and session timers: a transmit timer aimed at the last transmission (a busy
// session sends no heartbeats) and a receive timer that closes a session not heard from for
// its allowance of the peer's periods.
#include "net/kit/mprq.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mptmo.h"
#include "net/kit/mptrace.h"
#include "net/kit/mprq_int.h"

using namespace mprq;

namespace {

bool is_open(MPSessHndl s) { return s->state.load() > MP_SESS_CLOSED; }

// Milliseconds from now to `due`, 0 when it is past.
uint32_t ms_until(const MPTime& due, const MPTime& now)
{
    return MPTimeGreater(&due, &now) ? MPTimeDiffMs(&due, &now) : 0;
}

// Longest peer period the receive timeout follows.
constexpr uint32_t kPeerPeriodMax = 60000;

// The peer's period as the receive timeout counts it. Deviation: a peer that announces no
// period (0) or one over a minute is timed on one minute, so an unauthenticated peer cannot
// keep its session (and what hangs on it) for ever by going silent; the wire is unchanged.
uint32_t peer_period(MPSessHndl s)
{
    const uint32_t p = s->params[MP_SP_PEER_HB_TX];
    return p == 0 || p > kPeerPeriodMax ? kPeerPeriodMax : p;
}

// Receive timeout in ms: own allowance times the peer's period, held below 2^32.
uint32_t rx_window(MPSessHndl s)
{
    const uint64_t w = uint64_t(s->params[MP_SP_HB_RX]) * peer_period(s);
    return w > 0xffffffffu ? 0xffffffffu : uint32_t(w);
}

} // namespace

int MPSessTxTimerStart(MPSessHndl s)
{
    MP_PRECONDITION(s->kind == MP_SESS_KIND_ACTIVE);
    MPSessLock(s);
    const uint32_t period = s->params[MP_SP_HB_TX];
    if (period == 0) {
        MPSessUnlock(s);
        return 0;
    }
    MPTime now, due = s->lastTx;
    MPTimeGet(&now);
    MPTimeAddMs(&due, period);
    bool needed = false;
    if (MPTimeGreaterEqual(&now, &due)) {
        needed = true;
        due = now;
        MPTimeAddMs(&due, period);
    }
    int result = 0;
    if (is_open(s) && MPTimeout(MPSessTxTimer, uintptr_t(s), ms_until(due, now), 0) != 0 &&
        MPErrorGet() != MP_ERR_EXISTS) {
        MPLOG(3, "MPSessTxTimerStart[0x%x]: Unexpected error staring session tx hb timer. %u", hx(s), MPErrorGet());
        result = 1;
    }
    MPSessUnlock(s);
    if (needed && is_open(s) && MPSessHeartbeatReq(s) != 0)  // a closed session sends no catch-up
        result = 1;
    return result;
}

void MPSessTxTimer(uintptr_t arg)
{
    MPSessHndl s = MPSessHold(reinterpret_cast<MPSessHndl>(arg));
    if (s == nullptr) {
        MPLOG(7, "MPSessTxTimer[0x%x]: Spurious heartbeat.", unsigned(arg));
        return;
    }
    if (MPSessTxTimerStart(s) != 0)
        MPLOG(3, "MPSessTxTimer[0x%x]: Failed to start tx hb timer %u", hx(s), MPErrorGet());
    MPSessRelease(s);
}

int MPSessRxTimerStart(MPSessHndl s)
{
    MP_PRECONDITION(s->kind == MP_SESS_KIND_ACTIVE);
    MPSessLock(s);
    int result = 0;
    if (s->params[MP_SP_HB_RX] != 0 && is_open(s)) {
        MPTime now, due = s->lastRx;
        MPTimeGet(&now);
        MPTimeAddMs(&due, rx_window(s));
        if (MPTimeout(MPSessRxTimer, uintptr_t(s), ms_until(due, now), 0) != 0 && MPErrorGet() != MP_ERR_EXISTS) {
            MPLOG(3, "MPSessRxTimerStart[0x%x]: Unexpected error staring session rx hb timer. %u", hx(s),
                  MPErrorGet());
            result = 1;
        }
    }
    MPSessUnlock(s);
    return result;
}

void MPSessRxTimer(uintptr_t arg)
{
    MPSessHndl s = MPSessHold(reinterpret_cast<MPSessHndl>(arg));
    if (s == nullptr) {
        MPLOG(7, "MPSessRxTimer[0x%x]: Spurious heartbeat.", unsigned(arg));
        return;
    }
    MPSessLock(s);
    const uint32_t window = rx_window(s);
    const MPTime last = s->lastRx;
    const MPADDR remoteMP = s->remoteMP;
    char ra[MP_TLADDR_STR];
    MPTlAddrToStr(&s->remoteAddr, ra);
    MPSessUnlock(s);
    MPTime now, due = last;
    MPTimeGet(&now);
    MPTimeAddMs(&due, window);
    if (window == 0) {
        // Switched off meanwhile: the cycle ends.
    } else if (MPTimeLessEqual(&due, &now)) {
        MPLocalDate d{};
        MPTimeToLocalDate(&last, &d);
        MPLOG(6, "MPSessHeartbeatTmo[0x%x]: Haven't heard from remote %s/0x%x since %u.%02u.%02u.%03u.; closing "
                 "session.", hx(s), ra, unsigned(remoteMP), d.hour, d.minute, d.second, d.millisecond);
        MPSessRemoteClose(s, MP_CLOSE_HEARTBEAT);
    } else if (MPSessRxTimerStart(s) != 0)
        MPLOG(3, "MPSessRxTimer[0x%x]: Failed to start rx hb timer %u", hx(s), MPErrorGet());
    MPSessRelease(s);
}

int MPSessTimerStop(MPSessHndl s)
{
    if (MPUntimeout(MPSessTxTimer, uintptr_t(s)) != 0 && MPErrorGet() != MP_ERR_NOENT) {
        MPLOG(3, "MPSessTimerStop[0x%x]: Unexpected error starting session tx hb timer. %u", hx(s), MPErrorGet());
        return 1;
    }
    return 0;
}

int MPSessRxTimerStop(MPSessHndl s)
{
    if (MPUntimeout(MPSessRxTimer, uintptr_t(s)) != 0 && MPErrorGet() != MP_ERR_NOENT) {
        MPLOG(3, "MPSessRxTimerStop[0x%x]: Unexpected error staring session rx hb timer. %u", hx(s), MPErrorGet());
        return 1;
    }
    return 0;
}

int MPSessTimersStart(MPSessHndl s)
{
    const int rx = MPSessRxTimerStart(s);
    const int tx = MPSessTxTimerStart(s);
    if (tx != 0 && rx == 0)
        MPSessRxTimerStop(s);
    return tx;
}

void MPSessTimersStop(MPSessHndl s)
{
    const int tx = MPSessTimerStop(s);
    const int rx = MPSessRxTimerStop(s);
    MP_INVARIANT(tx == 0 && rx == 0);
}

int MPSessHeartbeatReq(MPSessHndl s)
{
    MPSessLock(s);
    const uint32_t sid = s->localId;
    MPSessUnlock(s);
    bool built = false;
    const int r = cntl_send(s, MPReqCryptHndlPlain(), 0, sid, MPCTL_HEARTBEAT, nullptr, 0, &built);
    if (!built)
        MPLOG(3, "MPSessHeartbeatReq[0x%x]: Unable to allocate memory for connect message.", hx(s));
    if (r == 0)
        MPTRACE("rq__hbtx", intptr_t(s), 0, 0, 0, 0);
    return r;
}

void MPSessHeartbeatHndlr(MPSessHndl s0, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    std::vector<uint8_t> pl;
    if (!cntl_check(MPReqCryptHndlPlain(), 0, h, pthdr, ct, ctLen, pl))
        return;
    if (h->len != 0)
        MPLOG(4, "MPSessHeartbeatHndlr[0x%x]: %u extraneous data bytes in hearbeat message.", hx(s0), h->len);
    MPSessHndl s = MPSessHold(s0);
    if (s == nullptr)
        return;
    MPSessRxStampLocked(s);
    MPTRACE("rq__hbrx", intptr_t(s), 0, 0, 0, 0);
    MPSessRelease(s);
}
