// The kit's interface to the application: kit start and stop, session open with option lists,
// statistics.
#include "net/kit/mprq.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mptime.h"
#include "net/kit/mptrace.h"
#include "net/kit/mprq_int.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace mprq;

namespace {
// Held for the whole of a start or stop, so a second caller of MPReqModuleInit returns only after
// the first caller's start has finished.
std::mutex g_module_lock;
int g_users = 0;
} // namespace

// Starts nest: the first call does the work and later ones only count, so a call that returned 0
// needs its own MPReqModuleCleanup. A failed start puts the count back to 0, and the next call
// tries everything again.
int MPReqModuleInit()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    if (g_users++ > 0)
        return 0;
    MPErrorInit();
    MPTimeModuleInit();
    MPSessModuleInit();
    MPReqHeapModuleInit();
    if (MPModuleInit() != 0) {
        // Without the plain-text handle no session can speak: the start is undone.
        MPReqHeapModuleCleanup();
        MPSessModuleCleanup();
        MPTimeModuleCleanup();
        MPErrorCleanup();
        g_users--;
        return 1;
    }
    // The mux and the session layer come last, so the failure path above has neither of them to
    // undo.
    MPMuxModuleInit();
    MPSessLayerInstall();
    MPTRACE("rq__mini", -1, 0, 0, 0, 0);
    MPTime now;
    MPTimeGet(&now);
    // The shift leaves ten low bits, of which the milliseconds fill six: second 1000 with ms 130
    // gives 1024000 | 2 = 1024002.
    MPSessConnIdSeed(now.sec << 10 | (now.ms & 63));
    MPErrorSet(0);
    return 0;
}

int MPReqModuleCleanup()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    // A stop without a start ends at the first test, which keeps the count from going below 0.
    if (g_users == 0 || --g_users > 0)
        return 0;
    MPMuxModuleCleanup();
    MPSessLayerUninstall();
    MPModuleCleanup();
    MPReqHeapModuleCleanup();
    MPSessModuleCleanup();
    MPTimeModuleCleanup();
    MPErrorCleanup();
    MPTRACE("rq__mcle", -1, 0, 0, 0, 0);
    return 0;
}

int MPReqModuleStarted()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    return g_users > 0;
}

// The list must end with id -1. A plain integer value needs a cast to intptr_t here, unlike in
// MPCReqEx, which reads its values as int.
MPSessHndl MPSessOpenEx(uint32_t type, const TLADDR* local, const TLADDR* remote, MPSReqHndlr handler, void* user,
                        ...)
{
    // Ids are read as int and values as intptr_t (pointer-sized, so that the key options can
    // carry the address of a key record).
    MPOpt pairs[MP_OPT_LIST_MAX];
    uint32_t n = 0;
    bool terminated = false;
    va_list ap;
    va_start(ap, user);
    // One pass more than there are slots: after 127 pairs the last pass reads just an id, so a
    // full list can still show its terminator.
    for (uint32_t i = 0; i <= MP_OPT_LIST_MAX; ++i) {
        const uint32_t id = uint32_t(va_arg(ap, int));
        if (id == 0xffffffffu) {
            terminated = true;
            break;
        }
        if (i == MP_OPT_LIST_MAX)
            break;
        pairs[n].id = id;
        pairs[n].value = va_arg(ap, intptr_t);
        n++;
    }
    va_end(ap);
    if (!terminated) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessOpenEx: Called specified an absurd number of optional parameters.Possibly missing "
                 "terminator.");
        return nullptr;
    }
    // The pairs live on the stack (127 at most), so no allocation can fail here.
    return MPSessOpenInternal(type, local, remote, handler, user, n != 0 ? pairs : nullptr, n);
}

MPSessHndl MPSessOpenSockAddr(uint32_t type, int unreliable, const uint8_t* local, const uint8_t* remote,
                              MPSReqHndlr handler, void* user)
{
    // Exactly 1 selects datagrams; another nonzero value such as 2 still opens a stream session.
    const int dt = unreliable == 1 ? MP_SOCK_DGRAM : MP_SOCK_STREAM;
    TLADDR la{}, ra{};
    if (local != nullptr && MPSockToTlAddr(local, dt, &la) != 0) {
        MPLOG(3, "Failed to convert local sockaddr to TLADDR, err=%u", MPErrorGet());
        return nullptr;
    }
    if (remote != nullptr && MPSockToTlAddr(remote, dt, &ra) != 0) {
        MPLOG(3, "Failed to convert remote sockaddr to TLADDR, err=%u", MPErrorGet());
        return nullptr;
    }
    return MPSessOpenInternal(type, local != nullptr ? &la : nullptr, remote != nullptr ? &ra : nullptr, handler,
                              user, nullptr, 0);
}

// The caller's array must hold the whole stats array and also reach word MP_SSTAT_TIMES + 7.
int MPSessStatGet(MPSessHndl handle, uint32_t* out)
{
    // A NULL output is refused instead of stopping the program.
    MPSessHndl s = out != nullptr ? MPSessValidate(handle) : nullptr;
    if (s == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSessStatGet: attempted to get stats of null session");
        return 1;
    }
    // One hold of the lock covers counters and times, so they belong to the same moment.
    MPSessLock(s);
    memcpy(out, s->stats, sizeof s->stats);
    const MPTime* times[4] = {&s->lastDataRx, &s->lastDataTx, &s->lastRx, &s->lastTx};
    for (int i = 0; i < 4; ++i) {
        // Each time takes two words, seconds first: lastDataRx lands at MP_SSTAT_TIMES + 0 and +
        // 1, lastTx at + 6 and + 7.
        out[MP_SSTAT_TIMES + 2 * i] = times[i]->sec;
        out[MP_SSTAT_TIMES + 2 * i + 1] = times[i]->ms;
    }
    MPSessUnlock(s);
    MPSessRelease(s);
    return 0;
}

int MPSessMuxStatGet(MPSessHndl handle, void* buf, uint32_t* len)
{
    MPSessHndl s = buf != nullptr && len != nullptr ? MPSessValidate(handle) : nullptr;
    if (s == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    MPSessLock(s);
    MPMuxHndl mux = s->mux;
    MPSessUnlock(s);
    // Called with the session lock released but the session reference still held. A session
    // without a mux gives 1, and no error is set here for it.
    const int r = mux != nullptr ? MPMuxStatisticsGet(mux, buf, len) : 1;
    MPSessRelease(s);
    return r;
}

// The reference is dropped before returning, so the answer can be out of date by the time the
// caller acts on it.
int MPSessIsOpen(MPSessHndl handle)
{
    MPSessHndl s = MPSessHold(handle);
    if (s == nullptr)
        return 0;
    MPSessRelease(s);
    return 1;
}

// An invalid handle also gives 0, so 0 alone does not prove a reliable session.
int MPSessIsUnreliable(MPSessHndl handle)
{
    MPSessHndl s = MPSessValidate(handle);
    if (s == nullptr)
        return 0;
    const int r = s->protoType == MP_SOCK_DGRAM;
    MPSessRelease(s);
    return r;
}
