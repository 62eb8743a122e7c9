#include "net/kit/mpmux.h"

#include "net/kit/mperrno.h"
#include "net/kit/mpioinet.h"
#include "net/kit/mplog.h"
#include "net/kit/mptrace.h"
#include "system/bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <unordered_set>

#include <sys/random.h>

namespace {

// Deviation: a session cloned for a peer's connect takes a random free local id, not the lowest.
// The peer learns the id from the connect-ack and puts it in every data message, so a message
// that finds the session shows that its sender receives at the address it sends from (the
// lowest id, the same on both ends, is one a stranger forging the address can guess). Called
// with the mux lock held.
uint32_t random_free_id(MPBMap* ids)
{
    uint32_t start = 0;
    if (getrandom(&start, sizeof start, 0) != ssize_t(sizeof start))
        start = uint32_t(std::random_device{}());
    for (uint32_t k = 0; k <= MP_MUX_MAX_ID; ++k) {
        const uint32_t id = (start + k) % (MP_MUX_MAX_ID + 1);
        if (!MPBMapIsSet(ids, id) && MPBMapSet(ids, id) == 1)
            return id;
    }
    return MP_BMAP_NONE;
}

// Reads per read event: a readiness is drained (up to this many reads) instead of taking one
// message per event; the bound keeps one busy peer from holding the I/O thread.
constexpr uint32_t kReadsPerEvent = 64;
// Per-thread read buffer: one whole datagram (the UDP channel's largest record) or one chunk
// of a stream.
constexpr uint32_t kScratch = 65536;

// The global mux lock guards the live set, the two mux lists and every passive session list.
MPMutex& g_lock = *new MPMutex;
std::unordered_set<MPMuxHndl>& g_live = *new std::unordered_set<MPMuxHndl>;
struct MuxList {
    MPMuxHndl first;
    uint32_t count;
};
MuxList g_lists[2];  // indexed by kind
int g_users = 0;
std::mutex g_module_lock;
std::atomic<const MPMuxSessOps*> g_ops{nullptr};

struct Counters {
    std::atomic<uint32_t> delivered, malformed, unknownId, oversize, lost, trailing, nomem, refused, failures,
        duplicates, stale, conflicts, badChecks;
};
Counters g_count;

void bump(std::atomic<uint32_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

unsigned hx(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

const MPMuxSessOps* ops() { return g_ops.load(std::memory_order_acquire); }


// ---- intrusive lists ----

void mux_list_add(MuxList& l, MPMuxHndl m)
{
    if (l.first == nullptr) {
        m->next = m->prev = m;
        l.first = m;
    } else {
        MPMuxHndl last = l.first->prev;
        m->next = l.first;
        m->prev = last;
        last->next = m;
        l.first->prev = m;
    }
    l.count++;
}

void mux_list_remove(MuxList& l, MPMuxHndl m)
{
    if (m->next == nullptr)
        return;
    if (m->next == m)
        l.first = nullptr;
    else {
        m->prev->next = m->next;
        m->next->prev = m->prev;
        if (l.first == m)
            l.first = m->next;
    }
    m->next = m->prev = nullptr;
    l.count--;
}

void sess_list_add(MPMuxSessList* l, MPSessHndl s)
{
    MP_PRECONDITION(s->muxNext == nullptr && s->muxPrev == nullptr);
    if (l->first == nullptr) {
        s->muxNext = s->muxPrev = s;
        l->first = s;
    } else {
        MPSessHndl last = l->first->muxPrev;
        s->muxNext = l->first;
        s->muxPrev = last;
        last->muxNext = s;
        l->first->muxPrev = s;
    }
    l->count++;
}

// Only for a session on this list (or on none).
bool sess_list_remove(MPMuxSessList* l, MPSessHndl s)
{
    if (l == nullptr || s->muxNext == nullptr)
        return false;
    if (s->muxNext == s)
        l->first = nullptr;
    else {
        s->muxPrev->muxNext = s->muxNext;
        s->muxNext->muxPrev = s->muxPrev;
        if (l->first == s)
            l->first = s->muxNext;
    }
    s->muxNext = s->muxPrev = nullptr;
    l->count--;
    MP_POSTCONDITION((l->first != nullptr) == (l->count != 0));
    return true;
}

// ---- handles ----

enum HoldMode { HOLD_OPEN, HOLD_OPEN_OR_NEW, HOLD_VALID };

bool holdable(const MPMuxHndlRec* m, HoldMode mode)
{
    switch (mode) {
    case HOLD_OPEN: return m->state == MP_MUX_OPEN;
    case HOLD_OPEN_OR_NEW: return m->state == MP_MUX_OPEN || m->state == MP_MUX_NEW;
    case HOLD_VALID: return m->state > MP_MUX_DESTROYING;
    }
    return false;
}

// References a live mux in a state the mode accepts; also hands back its channel.
MPMuxHndl hold(MPMuxHndl m, HoldMode mode, MPIOHndl* io = nullptr)
{
    MPMuxHndl held = nullptr;
    MPMutexLock(&g_lock);
    if (m != nullptr && g_live.count(m) != 0) {
        MPMutexLock(&m->lock);
        if (holdable(m, mode)) {
            m->refs++;
            held = m;
            if (io != nullptr)
                *io = m->io;
        }
        MPMutexUnlock(&m->lock);
    }
    MPMutexUnlock(&g_lock);
    return held;
}

MPMuxHndl mux_alloc(uint32_t kind, uint32_t dataType)
{
    MPMuxHndl m = new (std::nothrow) MPMuxHndlRec();
    if (m == nullptr)
        return nullptr;
    MPMutexInit(&m->lock);
    m->kind = kind;
    m->dataType = dataType;
    MPMuxRxReset(&m->rx);
    return m;
}

// Gives up the active list and bitmap of a mux; under its lock (and the global lock for the
// passive list).
void mux_lists_free(MPMuxHndl m)
{
    if (m->ids != nullptr) {
        MPBMapDestroy(m->ids);
        m->ids = nullptr;
    }
    delete m->active;
    m->active = nullptr;
    if (m->passive != nullptr) {
        if (--m->passive->users <= 0)
            delete m->passive;
        m->passive = nullptr;
    }
}

// ---- receive ----

bool ensure(MPMuxRxRec* rx, uint32_t n)
{
    if (rx->buf.size() >= n)
        return true;
    try {
        rx->buf.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool hand_on(MPMuxRxSink sink, void* ctx, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t n)
{
    bump(g_count.delivered);
    return sink(ctx, h, pthdr, ct, n);
}

uint8_t* rx_scratch()
{
    thread_local std::unique_ptr<uint8_t[]> buf;
    if (!buf)
        buf.reset(new (std::nothrow) uint8_t[kScratch]);
    return buf.get();
}

thread_local int t_in_rx = 0;

// Marks the thread as running a receive or accept handler for the guard's life.
struct InRx {
    InRx() { ++t_in_rx; }
    ~InRx() { --t_in_rx; }
};

struct RxCtx {
    MPMuxHndl mux;
    bool bogus;  // a message on a new mux did not open it
};

bool mux_deliver(void* arg, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    RxCtx* c = static_cast<RxCtx*>(arg);
    MPMuxHndl mux = c->mux;
    if (h->type == MPHDR_DATA) {
        MPSessHndl s = MPMuxLocalIdToSess(mux, h->sid);
        if (s == nullptr) {
            bump(g_count.unknownId);
            MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Failed to find session handle for id %x", hx(mux), h->sid);
        } else if (const MPMuxSessOps* o = ops(); o != nullptr && o->data != nullptr)
            o->data(s, h, pthdr, ct, ctLen);
    } else
        MPMuxControlHndlr(mux, h, pthdr, ct, ctLen);
    MPMutexLock(&mux->lock);
    int32_t st = mux->state;
    MPMutexUnlock(&mux->lock);
    // Deviation: before a new datagram mux closes for a message that is not a connect, the
    // session layer sees it: the sender may be an open session's peer at a new address.
    if (st == MP_MUX_NEW && mux->dataType == MP_IO_DGRAM && mux->cloned != 0) {
        if (const MPMuxSessOps* o = ops(); o != nullptr && o->stranger != nullptr)
            o->stranger(mux, h, pthdr, ct, ctLen);
    }
    if (st == MP_MUX_NEW) {
        MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Bogus message on new mux, closing.", hx(mux));
        c->bogus = true;
        return false;
    }
    return st == MP_MUX_OPEN;
}

} // namespace

void MPMuxCountersGet(MPMuxCounters* out)
{
    out->delivered = g_count.delivered.load();
    out->malformed = g_count.malformed.load();
    out->unknownId = g_count.unknownId.load();
    out->oversize = g_count.oversize.load();
    out->lost = g_count.lost.load();
    out->trailing = g_count.trailing.load();
    out->nomem = g_count.nomem.load();
    out->refused = g_count.refused.load();
    out->failures = g_count.failures.load();
    out->duplicates = g_count.duplicates.load();
    out->stale = g_count.stale.load();
    out->conflicts = g_count.conflicts.load();
    out->badChecks = g_count.badChecks.load();
}

void MPMuxCountersReset()
{
    for (std::atomic<uint32_t>* c : {&g_count.delivered, &g_count.malformed, &g_count.unknownId, &g_count.oversize,
                                     &g_count.lost, &g_count.trailing, &g_count.nomem, &g_count.refused,
                                     &g_count.failures, &g_count.duplicates, &g_count.stale, &g_count.conflicts,
                                     &g_count.badChecks})
        c->store(0);
}

void MPMuxSessOpsSet(const MPMuxSessOps* o) { g_ops.store(o, std::memory_order_release); }

void MPMuxRxReset(MPMuxRxRec* rx)
{
    rx->state = MP_RX_START;
    rx->have = 0;
    rx->expected = rx->residual = 0;
    MPFragRxReset(&rx->frag, MP_MUX_MSG_MAX + MPHDR_MAX_LEN);
}

int MPMuxRxStream(MPMuxRxRec* rx, const uint8_t* data, uint32_t len, MPMuxRxSink sink, void* ctx)
{
    uint32_t pos = 0;
    for (;;) {
        switch (rx->state) {
        case MP_RX_START:
            rx->have = 0;
            rx->expected = rx->residual = MPHDR_MIN_PT_LEN;
            rx->state = MP_RX_HDR3;
            break;
        case MP_RX_HDR3:
        case MP_RX_HDR: {
            uint32_t n = std::min(rx->residual, len - pos);
            if (n != 0)
                memcpy(rx->hdr + rx->have, data + pos, n);
            rx->have += n;
            rx->residual -= n;
            pos += n;
            if (rx->residual != 0)
                return MP_RX_WAIT;
            if (rx->state == MP_RX_HDR) {
                rx->state = MP_RX_UNPACK;
                break;
            }
            int pt = MPPTHdrPackedLen(rx->hdr);
            if (pt < MPHDR_MIN_PT_LEN)
                return MP_RX_BAD_HDRLEN;
            if (pt == MPHDR_MIN_PT_LEN)
                rx->state = MP_RX_UNPACK;
            else {
                rx->expected = uint32_t(pt);
                rx->residual = uint32_t(pt) - MPHDR_MIN_PT_LEN;
                rx->state = MP_RX_HDR;
            }
            break;
        }
        case MP_RX_UNPACK: {
            if (MPHdrUnpackN(rx->hdr, rx->have, &rx->h, 0) != 0)
                return MP_RX_BAD_UNPACK;
            const uint64_t total = uint64_t(MPCTHdrPackedLen(rx->hdr)) + rx->h.len + rx->h.pad + MPHDR_TRAILER_LEN;
            if (total > MP_MUX_MSG_MAX) {
                // Bound added: the header may name up to 16 MB. The stream cannot be resynchronised
                // without reading the message, so the mux closes instead of draining it.
                bump(g_count.oversize);
                return MP_RX_TOO_LONG;
            }
            rx->expected = rx->residual = uint32_t(total);
            if (len - pos >= total) {
                // The whole cipher-text part is in this chunk: handed on in place, no copy.
                const uint8_t* ct = data + pos;
                pos += uint32_t(total);
                rx->state = MP_RX_START;
                if (!hand_on(sink, ctx, &rx->h, rx->hdr, ct, uint32_t(total)))
                    return MP_RX_STOPPED;
                break;
            }
            if (ensure(rx, uint32_t(total)))
                rx->state = MP_RX_BODY;
            else {
                bump(g_count.nomem);
                MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Unable to allocate 0x%x bytes for rx-buf, discarding message",
                      hx(ctx), unsigned(total));
                rx->state = MP_RX_DRAIN;
            }
            break;
        }
        case MP_RX_BODY: {
            uint32_t n = std::min(rx->residual, len - pos);
            if (n != 0)
                memcpy(rx->buf.data() + (rx->expected - rx->residual), data + pos, n);
            rx->residual -= n;
            pos += n;
            if (rx->residual != 0)
                return MP_RX_WAIT;
            rx->state = MP_RX_DELIVER;
            break;
        }
        case MP_RX_DRAIN: {
            MPTRACE("mux_RXTR", -1, rx->residual, len - pos, 0, 0);
            uint32_t n = std::min(rx->residual, len - pos);
            rx->residual -= n;
            pos += n;
            if (rx->residual != 0)
                return MP_RX_WAIT;
            rx->state = MP_RX_START;
            break;
        }
        case MP_RX_DELIVER:
            rx->state = MP_RX_START;
            if (!hand_on(sink, ctx, &rx->h, rx->hdr, rx->buf.data(), rx->expected))
                return MP_RX_STOPPED;
            break;
        default:
            MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Illegal state.", hx(ctx));
            rx->state = MP_RX_START;
            return MP_RX_STOPPED;
        }
    }
}

int MPMuxRxDgram(MPMuxRxRec* rx, const uint8_t* data, uint32_t len, MPMuxRxSink sink, void* ctx)
{
    // Datagrams are parsed from their own boundaries, so a lost datagram costs its message and
    // never the framing of the next one.
    rx->state = MP_RX_START;
    if (len != 0 && data[0] == MP_FRAG_MARK) {
        const uint8_t* msg = nullptr;
        uint32_t msgLen = 0, evicted = 0;
        const int r = MPFragTake(&rx->frag, data, len, &msg, &msgLen, &evicted);
        if (evicted != 0)
            g_count.lost.fetch_add(evicted, std::memory_order_relaxed);
        switch (r) {
        case MP_FRAG_WHOLE:
            data = msg;
            len = msgLen;
            break;
        case MP_FRAG_STORED: return MP_RX_WAIT;
        case MP_FRAG_DUPLICATE: bump(g_count.duplicates); return MP_RX_WAIT;
        case MP_FRAG_STALE: bump(g_count.stale); return MP_RX_WAIT;
        case MP_FRAG_CONFLICT: bump(g_count.conflicts); return MP_RX_WAIT;
        case MP_FRAG_BAD_CHECK: bump(g_count.badChecks); return MP_RX_WAIT;
        case MP_FRAG_NO_MEMORY: bump(g_count.nomem); return MP_RX_WAIT;
        default: bump(g_count.malformed); return MP_RX_WAIT;
        }
    }
    if (len < uint32_t(MPHDR_MIN_PT_LEN)) {
        bump(g_count.malformed);
        return MP_RX_WAIT;
    }
    const int pt = MPPTHdrPackedLen(data);
    if (pt < MPHDR_MIN_PT_LEN) {
        // Deviation: on a stream an invalid first byte closes the mux; a datagram carries no
        // proof of its sender, so a forged one is dropped instead of closing every session.
        bump(g_count.malformed);
        return MP_RX_WAIT;
    }
    MPHdr h;
    if (len < uint32_t(pt) || MPHdrUnpackN(data, len, &h, 0) != 0) {
        bump(g_count.malformed);
        return MP_RX_WAIT;
    }
    const uint64_t total = uint64_t(MPCTHdrPackedLen(data)) + h.len + h.pad + MPHDR_TRAILER_LEN;
    const uint32_t rest = len - uint32_t(pt);
    if (total > MP_MUX_MSG_MAX) {
        bump(g_count.oversize);
        return MP_RX_WAIT;
    }
    if (rest < total) {
        // A message longer than its datagram comes framed in pieces; this one is cut short.
        bump(g_count.malformed);
        return MP_RX_WAIT;
    }
    if (rest > total)
        bump(g_count.trailing);  // a datagram carries one message; the rest is dropped
    return hand_on(sink, ctx, &h, data, data + pt, uint32_t(total)) ? MP_RX_WAIT : MP_RX_STOPPED;
}

// ---- module ----

int MPMuxModuleInit()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    if (g_users++ > 0)
        return 0;
    MPIOModuleInit();
    MPTRACE("mux_mini", -1, 0, 0, 0, 0);
    // Receive buffers come from each mux's own reused buffer, so no receive heap is made.
    return 0;
}

int MPMuxModuleCleanup()
{
    std::lock_guard<std::mutex> g(g_module_lock);
    if (g_users == 0 || --g_users > 0)
        return 0;
    MPIOCleanup();
    MPTRACE("mux_mcle", -1, 0, 0, 0, 0);
    return 0;
}

MPMuxHndl MPMuxHold(MPMuxHndl mux) { return hold(mux, HOLD_OPEN); }
MPMuxHndl MPMuxHoldValid(MPMuxHndl mux) { return hold(mux, HOLD_VALID); }

void MPMuxRelease(MPMuxHndl mux)
{
    MPMutexLock(&g_lock);
    MPMutexLock(&mux->lock);
    MP_INVARIANT(mux->refs > 0);
    const bool last = --mux->refs == 0;
    if (last) {
        mux->state = MP_MUX_DESTROYING;
        g_live.erase(mux);
        mux_list_remove(g_lists[mux->kind], mux);
        mux_lists_free(mux);
    }
    MPMutexUnlock(&mux->lock);
    MPMutexUnlock(&g_lock);
    if (!last)
        return;
    MPTRACE("mux_dest", -1, hx(mux), 0, 0, 0);
    mux->state = MP_MUX_FREED;
    MPMutexDestroy(&mux->lock);
    delete mux;
}

int32_t MPMuxStateGet(MPMuxHndl mux)
{
    int32_t st = -1;
    MPMutexLock(&g_lock);
    if (mux != nullptr && g_live.count(mux) != 0) {
        MPMutexLock(&mux->lock);
        st = mux->state;
        MPMutexUnlock(&mux->lock);
    }
    MPMutexUnlock(&g_lock);
    return st;
}

MPMuxHndl MPMuxOpen(uint32_t kind, const TLADDR* local, const TLADDR* remote, const MPOpt* opts, uint32_t count)
{
    MPInetAddr lsa{}, rsa{};
    int dt = 0;
    if (local != nullptr && MPTlToInetSockAddr(local, &lsa, &dt) != 0) {
        MPLOG(3, "MPMuxOpen: Unable to convert local transport layer address to sockaddr.");
        return nullptr;
    }
    if (remote != nullptr && MPTlToInetSockAddr(remote, &rsa, &dt) != 0) {
        MPLOG(3, "MPMuxOpen: Unable to convert remote transport layer address to sockaddr.");
        return nullptr;
    }
    const TLADDR* ref = kind == MP_MUX_ACTIVE ? remote : local;
    if (ref == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return nullptr;
    }
    MPMuxHndl m = mux_alloc(kind, MPTlAddrIsReliable(ref) ? MP_IO_STREAM : MP_IO_DGRAM);
    if (m == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPMuxOpen: Unable to allocate mux channel handle.");
        return nullptr;
    }
    MPTRACE("mux_open", -1, hx(m), kind, m->dataType, 0);
    bool ok = true;
    if (kind == MP_MUX_ACTIVE) {
        m->active = new (std::nothrow) MPMuxSessList{0, nullptr, 0};
        if (m->active == nullptr) {
            MPErrorSet(MP_ERR_NOMEM);
            MPLOG(3, "MPMuxOpen[0x%x]: Couldn't allocate active MP channel list handle.", hx(m));
            ok = false;
        } else if ((m->ids = MPBMapCreate()) == nullptr) {
            MPErrorSet(MP_ERR_NOMEM);
            MPLOG(3, "MPMuxOpen[0x%x]: Couldn't allocate active MP session ID bitmap.", hx(m));
            ok = false;
        }
    } else if ((m->passive = new (std::nothrow) MPMuxSessList{1, nullptr, 0}) == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPMuxOpen[0x%x]: Couldn't allocate passive MP channel list handle.", hx(m));
        ok = false;
    }
    if (!ok) {
        MPTRACE("mux_EOPN", -1, hx(m), 0, 0, 0);
        mux_lists_free(m);
        MPMutexDestroy(&m->lock);
        delete m;
        return nullptr;
    }
    m->state = MP_MUX_OPENING;
    MPMutexLock(&g_lock);
    g_live.insert(m);
    m->refs = 1;  // the open reference
    mux_list_add(g_lists[kind], m);
    MPMutexUnlock(&g_lock);
    MPIOHndl io = MPIOOpen(kind, m->dataType, local != nullptr ? &lsa : nullptr, remote != nullptr ? &rsa : nullptr,
                           kind == MP_MUX_ACTIVE ? MPMuxRxEventHndlr : MPMuxAcceptEventHndlr, m,
                           MP_IO_READ | MP_IO_EXCEPT, opts, count);
    if (io == nullptr) {
        MPLOG(3, "MPMuxOpen[0x%x]: Unable to create low-level I/O channel.", hx(m));
        MPTRACE("mux_EOPN", -1, hx(m), 0, 0, 0);
        MPMutexLock(&m->lock);
        m->state = MP_MUX_CLOSING;
        MPMutexUnlock(&m->lock);
        MPMuxRelease(m);
        return nullptr;
    }
    MPMutexLock(&m->lock);
    m->io = io;
    m->state = MP_MUX_OPEN;
    MPMutexUnlock(&m->lock);
    return m;
}

MPMuxHndl MPMuxFindAddr(uint32_t kind, const TLADDR* local, const TLADDR* remote)
{
    MPInetAddr lsa{}, rsa{};
    int dt = 0;
    const TLADDR* ref = kind == MP_MUX_ACTIVE ? remote : local;
    if (ref == nullptr || MPTlToInetSockAddr(ref, kind == MP_MUX_ACTIVE ? &rsa : &lsa, &dt) != 0)
        return nullptr;
    const bool withLocal = kind == MP_MUX_ACTIVE && local != nullptr && MPTlToInetSockAddr(local, &lsa, &dt) == 0;
    const uint32_t dataType = MPTlAddrIsReliable(ref) ? MP_IO_STREAM : MP_IO_DGRAM;
    MPMuxHndl found = nullptr;
    MPMutexLock(&g_lock);
    MPMuxHndl m = g_lists[kind].first;
    for (uint32_t i = 0; i < g_lists[kind].count && found == nullptr; ++i, m = m->next) {
        MPMutexLock(&m->lock);
        MPIOHndl io = m->io;
        MPMutexUnlock(&m->lock);
        if (io == nullptr)
            continue;
        bool match = kind == MP_MUX_ACTIVE
                         ? MPIORemoteAddrMatch(io, dataType, &rsa, 0) &&
                               (!withLocal || MPIOLocalAddrMatch(io, dataType, &lsa, 1))
                         : MPIOLocalAddrMatch(io, dataType, &lsa, 0);
        if (match)
            found = MPMuxHold(m);
    }
    MPMutexUnlock(&g_lock);
    return found;
}

int MPMuxSessAdd(MPSessHndl sess, const TLADDR* local, const TLADDR* remote, int create, const MPOpt* opts,
                 uint32_t count)
{
    if (sess == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPMuxSessAdd: Invalid Parameters.");
        return 1;
    }
    const bool active = sess->kind == MP_SESS_KIND_ACTIVE;
    if ((active && remote == nullptr) || (!active && local == nullptr)) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG_DEFER(3, "MPMuxSessAdd[0x%x]: Invalid Parameters.  Missing address", hx(sess));
        return 1;
    }
    const uint32_t kind = active ? MP_MUX_ACTIVE : MP_MUX_PASSIVE;
    MPMuxHndl mux = MPMuxFindAddr(kind, local, remote);
    bool opened = false;
    if (mux == nullptr) {
        // With the create flag clear only an existing mux is taken.
        if (!create) {
            MPErrorSet(MP_ERR_NOENT);
            return 1;
        }
        MPMuxHndl m = MPMuxOpen(kind, local, remote, opts, count);
        if (m == nullptr)
            return 1;
        mux = MPMuxHold(m);
        if (mux == nullptr) {
            MPErrorSet(MP_ERR_SYSTEM);
            MPLOG(3, "MPMuxSessAdd[0x%x]: could not increment reference of mux 0x%x I just created", hx(sess), hx(m));
            return 1;
        }
        opened = true;
    }
    MPTRACE("mux_sadd", intptr_t(sess), hx(mux), kind, 0, 0);
    bool ok = false;
    MPSessLock(sess);
    if (active) {
        MPMutexLock(&mux->lock);
        if (mux->state == MP_MUX_OPEN && mux->ids != nullptr) {
            uint32_t id = MPBMapAlloc(mux->ids);
            // Bound added: data headers carry ids up to 2046; an id past that (or none) fails
            // the attach instead of making a session whose messages cannot be packed.
            if (id != MP_BMAP_NONE && id <= MP_MUX_MAX_ID) {
                sess_list_add(mux->active, sess);
                sess->mux = mux;
                sess->localId = id;
                ok = true;
            }
        }
        MPMutexUnlock(&mux->lock);
    } else {
        MPMutexLock(&g_lock);
        MPMutexLock(&mux->lock);
        if (mux->state == MP_MUX_OPEN && mux->passive != nullptr) {
            sess_list_add(mux->passive, sess);
            sess->mux = mux;
            ok = true;
        }
        MPMutexUnlock(&mux->lock);
        MPMutexUnlock(&g_lock);
    }
    MPSessUnlock(sess);
    if (!ok) {
        MPErrorSet(MP_ERR_NOMEM);
        MPLOG(3, "MPMuxSessAdd[0x%x]: Unable to attach session to mux 0x%x (closed, or no session id left)", hx(sess),
              hx(mux));
        if (opened)
            MPMuxClose(mux);
    }
    MPMuxRelease(mux);
    return ok ? 0 : 1;
}

void MPMuxSessRemove(MPSessHndl sess)
{
    if (sess == nullptr) {
        MPLOG(3, "MPMuxSessRemove: Invalid Parameters.");
        return;
    }
    MPSessLock(sess);
    MPMuxHndl mux = sess->mux;
    MPMuxHndl held = mux != nullptr ? MPMuxHoldValid(mux) : nullptr;
    if (held == nullptr) {
        // A mux that is gone took its sessions off its lists when it closed.
        MP_INVARIANT(sess->muxNext == nullptr);
        sess->mux = nullptr;
        MPSessUnlock(sess);
        return;
    }
    MPTRACE("mux_srem", intptr_t(sess), hx(mux), 0, 0, 0);
    bool emptied = false;
    if (sess->kind == MP_SESS_KIND_PASSIVE) {
        MPMutexLock(&g_lock);
        MPMutexLock(&mux->lock);
        emptied = sess_list_remove(mux->passive, sess) && mux->passive->count == 0;
        MPMutexUnlock(&mux->lock);
        MPMutexUnlock(&g_lock);
    } else {
        MPMutexLock(&mux->lock);
        emptied = sess_list_remove(mux->active, sess) && mux->active->count == 0;
        MPMutexUnlock(&mux->lock);
    }
    // The local id stays taken: ids are not reused while the mux lives.
    sess->mux = nullptr;
    MPSessUnlock(sess);
    if (emptied)
        MPMuxClose(mux);
    MPMuxRelease(held);
}

MPSessHndl MPMuxLocalIdToSess(MPMuxHndl mux, uint32_t id)
{
    MP_PRECONDITION(mux != nullptr && mux->kind == MP_MUX_ACTIVE);
    MPSessHndl found = nullptr;
    MPMutexLock(&mux->lock);
    if (mux->state == MP_MUX_OPEN && mux->active != nullptr) {
        if (mux->active->count == 0) {
            MPMutexUnlock(&mux->lock);
            MPErrorSet(MP_ERR_SYSTEM);
            MPLOG(3, "MPMuxLocalIdToSess[0x%x]: Mux is open but session list is empty, possible stale session.",
                  hx(mux));
            return nullptr;
        }
        MPSessHndl s = mux->active->first;
        for (int32_t i = 0; i < mux->active->count; ++i, s = s->muxNext)
            if (s->localId == id && s->state.load(std::memory_order_relaxed) != MP_SESS_CLOSED) {
                found = s;
                break;
            }
    }
    MPMutexUnlock(&mux->lock);
    return found;
}

MPSessHndl MPMuxPeerIdToSess(MPMuxHndl mux, uint32_t id)
{
    MP_PRECONDITION(mux != nullptr && mux->kind == MP_MUX_ACTIVE);
    MPSessHndl found = nullptr;
    MPMutexLock(&mux->lock);
    if (mux->state == MP_MUX_OPEN && mux->active != nullptr && mux->active->first != nullptr) {
        // Newest first: a stale session whose peer went away without a disconnect may still
        // carry the same peer id as its successor until its receive timeout closes it.
        MPSessHndl s = mux->active->first->muxPrev;
        for (int32_t i = 0; i < mux->active->count; ++i, s = s->muxPrev) {
            const int32_t st = s->state.load(std::memory_order_relaxed);
            if (s->peerId == id && (st == MP_SESS_OPEN || st == MP_SESS_CLONED)) {
                found = s;
                break;
            }
        }
    }
    MPMutexUnlock(&mux->lock);
    return found;
}

void MPMuxSessPeerIdSet(MPSessHndl sess, uint32_t id)
{
    MPMuxHndl held = sess->mux != nullptr ? MPMuxHoldValid(sess->mux) : nullptr;
    if (held == nullptr) {
        sess->peerId = id;  // on no mux: nothing routes by it
        return;
    }
    MPMutexLock(&held->lock);
    sess->peerId = id;
    MPMutexUnlock(&held->lock);
    MPMuxRelease(held);
}

uint32_t MPMuxSessPeerIdGet(MPSessHndl sess)
{
    if (sess == nullptr)
        return 0xffffffffu;
    MPSessLock(sess);
    MPMuxHndl held = sess->mux != nullptr ? MPMuxHoldValid(sess->mux) : nullptr;
    uint32_t id;
    if (held == nullptr) {
        id = sess->peerId;
    } else {
        MPMutexLock(&held->lock);
        id = sess->peerId;
        MPMutexUnlock(&held->lock);
    }
    MPSessUnlock(sess);
    if (held != nullptr)
        MPMuxRelease(held);
    return id;
}

bool MPMuxInRxHandler() { return t_in_rx > 0; }

int32_t MPMuxTxV(MPMuxHndl mux, const MPIOBuf* bufs, uint32_t count)
{
    MPIOHndl io = nullptr;
    MPMuxHndl held = hold(mux, HOLD_OPEN, &io);
    if (held == nullptr)
        return -1;
    MPTRACE("mux_txv_", -1, hx(mux), count, 0, 0);
    int32_t n = MPIOTxV(io, bufs, count);
    MPMuxRelease(held);
    return n;
}

int32_t MPMuxTx(MPMuxHndl mux, const void* buf, uint32_t len)
{
    MPIOBuf b{const_cast<void*>(buf), len};
    return MPMuxTxV(mux, &b, 1);
}

int MPMuxGetTlAddr(MPMuxHndl mux, TLADDR* out, int local)
{
    MPIOHndl io = nullptr;
    // A new mux has its addresses too: the first connect reads them before the mux opens.
    MPMuxHndl held = out != nullptr ? hold(mux, HOLD_OPEN_OR_NEW, &io) : nullptr;
    if (held == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r = MPIOGetTlAddr(io, out, local);
    MPMuxRelease(held);
    return r;
}

int MPMuxIOOptionsSet(MPMuxHndl mux, const MPOpt* opts, uint32_t count)
{
    MPIOHndl io = nullptr;
    MPMuxHndl held = hold(mux, HOLD_OPEN, &io);
    if (held == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r = MPIOOptionsSet(io, opts, count);
    MPMuxRelease(held);
    return r;
}

int MPMuxIOOptionsGet(MPMuxHndl mux, uint32_t id, intptr_t* out)
{
    MPIOHndl io = nullptr;
    MPMuxHndl held = hold(mux, HOLD_OPEN, &io);
    if (held == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r = MPIOOptionsGet(io, id, out);
    MPMuxRelease(held);
    return r;
}

int MPMuxStatisticsGet(MPMuxHndl mux, void* buf, uint32_t* len)
{
    MPIOHndl io = nullptr;
    MPMuxHndl held = hold(mux, HOLD_OPEN, &io);
    if (held == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        return 1;
    }
    int r = MPIOStatisticsGet(io, buf, len);
    MPMuxRelease(held);
    return r;
}

void MPMuxClose(MPMuxHndl mux)
{
    MPMutexLock(&g_lock);
    MPMuxHndl held = hold(mux, HOLD_OPEN_OR_NEW);
    if (held == nullptr) {
        MPMutexUnlock(&g_lock);
        return;  // closing twice does nothing
    }
    MPTRACE("mux_clos", -1, hx(mux), 0, 0, 0);
    MPMutexLock(&mux->lock);
    MP_INVARIANT(mux->refs >= 2 && mux->state > MP_MUX_DESTROYING);
    mux->state = MP_MUX_CLOSING;
    mux->refs--;  // the open reference; the hold above keeps the mux
    MPMutexUnlock(&mux->lock);
    MPMutexUnlock(&g_lock);

    // Every session on the mux is taken off and closed with reason 1 (channel lost), with no
    // mux lock held for the call.
    const bool passive = mux->kind == MP_MUX_PASSIVE;
    MPMutex* listLock = passive ? &g_lock : &mux->lock;
    for (;;) {
        MPMutexLock(listLock);
        MPMuxSessList* l = passive ? mux->passive : mux->active;
        MPSessHndl s = l != nullptr ? l->first : nullptr;
        MPMutexUnlock(listLock);
        if (s == nullptr)
            break;
        MPSessHndl hs = MPSessValidate(s);
        if (hs != nullptr)
            MPSessLock(hs);
        MPMutexLock(listLock);
        if (l->first == s)
            sess_list_remove(l, s);
        MPMutexUnlock(listLock);
        if (hs == nullptr)
            continue;
        MPSessUnlock(hs);
        if (const MPMuxSessOps* o = ops(); o != nullptr && o->remoteClose != nullptr)
            o->remoteClose(hs, 1);
        MPSessRelease(hs);
    }

    MPMutexLock(&g_lock);
    MPMutexLock(&mux->lock);
    mux_lists_free(mux);
    MPIOHndl io = mux->io;
    MPMutexUnlock(&mux->lock);
    MPMutexUnlock(&g_lock);
    if (io != nullptr)
        MPIOClose(io);
    MPMuxRelease(held);
}

void MPMuxControlHndlr(MPMuxHndl mux, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    const int ctHdr = MPCTHdrPackedLen(pthdr);
    MPHdr full;
    if (ctHdr < 0 || ctLen != uint64_t(h->len) + h->pad + uint32_t(ctHdr) + MPHDR_TRAILER_LEN ||
        MPHdrJoinUnpack(pthdr, ct, &full) != 0) {
        bump(g_count.malformed);
        MPLOG(4, "MPMuxControlHndlr[0x%x]: Malformed control message: dlen 0x%x, ct_len 0x%x, plen 0x%x, len 0x%x",
              hx(mux), ctLen, unsigned(ctHdr), h->pad, h->len);
        return;
    }
    switch (full.seq) {
    case MPCTL_CONNECT:
        MPMuxConnectHndlr(mux, &full, pthdr, ct, ctLen);
        break;
    case MPCTL_CONNECT_ACK:
        MPMuxConnectAckHndlr(mux, &full, pthdr, ct, ctLen);
        break;
    default: {
        // Heartbeat, option-ack, key-set and key-ack carry the sender's own id, which equals the
        // receiver's local id only when both ends gave the session the same id (the first
        // session on a channel). They are routed by the peer id the handshake recorded, so a
        // later session whose ids differ at the two ends still gets them; disconnect and
        // option-set carry the receiver's id and are routed by it. The wire is unchanged.
        const bool senderId = full.seq == MPCTL_HEARTBEAT || full.seq == MPCTL_OPTION_ACK ||
                              full.seq == MPCTL_KEY_SET || full.seq == MPCTL_KEY_ACK;
        MPSessHndl s = senderId ? MPMuxPeerIdToSess(mux, h->sid) : MPMuxLocalIdToSess(mux, h->sid);
        if (s == nullptr)
            return;  // for no session: dropped without a line
        if (const MPMuxSessOps* o = ops(); o != nullptr && o->control != nullptr)
            o->control(s, &full, pthdr, ct, ctLen);
    }
    }
}

namespace {
// An active session of this mux made by the connect (conn id, MP ids), unreferenced.
MPSessHndl find_connected(MPMuxHndl mux, uint32_t connId, MPADDR remoteMP, MPADDR localMP)
{
    MPSessHndl found = nullptr;
    MPMutexLock(&mux->lock);
    if (mux->active != nullptr) {
        MPSessHndl s = mux->active->first;
        for (int32_t i = 0; i < mux->active->count; ++i, s = s->muxNext)
            if (s->localMP == localMP && s->remoteMP == remoteMP && s->connId == connId &&
                s->state.load(std::memory_order_relaxed) != MP_SESS_CLOSED) {
                found = s;
                break;
            }
    }
    MPMutexUnlock(&mux->lock);
    return found;
}
} // namespace

void MPMuxConnectHndlr(MPMuxHndl mux, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    MP_PRECONDITION(mux->kind == MP_MUX_ACTIVE);
    if (h->len < 16) {
        bump(g_count.malformed);
        return;
    }
    const uint8_t* d = ct + MPCTHdrPackedLen(pthdr);
    const uint32_t connId = get_be32(d + 4), peerMP = get_be32(d + 8), listenMP = get_be32(d + 12);
    const MPMuxSessOps* o = ops();
    MPSessHndl s = find_connected(mux, connId, peerMP, listenMP);
    if (s == nullptr) {
        MPSessHndl listener = nullptr;
        MPMutexLock(&g_lock);
        if (mux->passive != nullptr) {
            MPSessHndl p = mux->passive->first;
            for (int32_t i = 0; i < mux->passive->count; ++i, p = p->muxNext)
                if (p->localMP == listenMP && p->state.load(std::memory_order_relaxed) != MP_SESS_CLOSED) {
                    listener = p;
                    break;
                }
        }
        MPMutexUnlock(&g_lock);
        if (listener == nullptr) {
            MPLOG(6, "MPMuxConnectHndlr[0x%x]: Request to connect to unbound server address 0x%08x from 0%08x.",
                  hx(mux), listenMP, peerMP);
            return;
        }
        // Bound added: sessions made by connects on one mux are capped, and a local id is
        // reserved before the clone is made (given back only if the clone fails).
        uint32_t id = MP_BMAP_NONE;
        MPMutexLock(&mux->lock);
        if ((mux->state == MP_MUX_OPEN || mux->state == MP_MUX_NEW) && mux->ids != nullptr &&
            uint32_t(mux->active->count) < MP_MUX_MAX_SESSIONS) {
            id = random_free_id(mux->ids);
        }
        MPMutexUnlock(&mux->lock);
        if (id == MP_BMAP_NONE) {
            bump(g_count.refused);
            MPLOG(4, "MPMuxConnectHndlr[0x%x]: Session limit reached, connect from 0%08x refused.", hx(mux), peerMP);
            return;
        }
        MPSessHndl heldListener = MPSessHold(listener);
        MPSessHndl clone = heldListener != nullptr && o != nullptr && o->clone != nullptr ? o->clone(heldListener)
                                                                                           : nullptr;
        if (heldListener != nullptr)
            MPSessRelease(heldListener);
        bool attached = false;
        if (clone != nullptr) {
            MPSessLock(clone);
            clone->localMP = listenMP;
            clone->remoteMP = peerMP;
            MPMutexLock(&mux->lock);
            clone->peerId = h->sid;  // peer ids are written under the mux lock too
            if ((mux->state == MP_MUX_OPEN || mux->state == MP_MUX_NEW) && mux->active != nullptr) {
                sess_list_add(mux->active, clone);
                clone->mux = mux;
                clone->localId = id;
                if (mux->state == MP_MUX_NEW)
                    mux->state = MP_MUX_OPEN;
                attached = true;
            }
            MPMutexUnlock(&mux->lock);
            MPSessUnlock(clone);
        }
        if (!attached) {
            MPMutexLock(&mux->lock);
            if (mux->ids != nullptr)
                MPBMapFree(mux->ids, id);
            MPMutexUnlock(&mux->lock);
            if (clone == nullptr) {
                MPLOG(4, "MPMuxHdrToSess[0x%x]: Unable to clone active VIvav channel from passiveone for 0x%08x/%08x",
                      hx(mux), listenMP, peerMP);
                return;
            }
            // The mux closed meanwhile: the new session goes with it.
            if (MPSessHndl hc = MPSessValidate(clone); hc != nullptr) {
                if (o->remoteClose != nullptr)
                    o->remoteClose(hc, 1);
                MPSessRelease(hc);
            }
            return;
        }
        s = clone;
    }
    if (o != nullptr && o->connect != nullptr)
        o->connect(s, h, pthdr, ct, ctLen);
}

void MPMuxConnectAckHndlr(MPMuxHndl mux, const MPHdr* h, const uint8_t* pthdr, const uint8_t* ct, uint32_t ctLen)
{
    if (h->len <= 15) {
        bump(g_count.malformed);
        MPLOG(4, "MPMuxConnectAckHndlr[0x%x]: Truncated Connect request.", hx(mux));
        return;
    }
    const uint8_t* d = ct + MPCTHdrPackedLen(pthdr);
    const uint32_t connId = get_be32(d + 4), peerMP = get_be32(d + 8), localMP = get_be32(d + 12);
    MPSessHndl s = find_connected(mux, connId, peerMP, localMP);
    MPSessHndl held = s != nullptr ? MPSessValidate(s) : nullptr;
    if (held == nullptr) {
        MPLOG(6, "MPMuxConnectAckHndlr[0x%x]: Connect Ack destination unknown 0x%08x from 0%08x.", hx(mux), localMP,
              peerMP);
        return;
    }
    // The peer id is not written here: a forged ack naming the session's connection and MP
    // ids could otherwise change an open session's peer. connectAck records it (from the
    // header's sid) only when it accepts the ack.
    if (const MPMuxSessOps* o = ops(); o != nullptr && o->connectAck != nullptr)
        o->connectAck(held, h, pthdr, ct, ctLen);
    MPSessRelease(held);
}

MPMuxHndl MPMuxClone(MPMuxHndl passive)
{
    MPIOHndl pio = nullptr;
    MPMuxHndl held = hold(passive, HOLD_OPEN, &pio);
    if (held == nullptr || held->kind != MP_MUX_PASSIVE) {
        if (held != nullptr)
            MPMuxRelease(held);
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPMuxClone: Invalid parameters.");
        return nullptr;
    }
    MPMuxHndl nu = mux_alloc(MP_MUX_ACTIVE, held->dataType);
    bool ok = nu != nullptr;
    if (!ok)
        MPLOG(3, "MPMuxClone[0x%x]: Unable to allocate VIvav Active Channel Handle.", hx(passive));
    else if ((nu->active = new (std::nothrow) MPMuxSessList{0, nullptr, 0}) == nullptr) {
        MPLOG(3, "MPMuxClone[0x%x]: Couldn't allocate active MP channel list handle.", hx(passive));
        ok = false;
    } else if ((nu->ids = MPBMapCreate()) == nullptr) {
        MPLOG(3, "MPMuxClone[0x%x]: Couldn't allocate active MP session ID bitmap.", hx(passive));
        ok = false;
    }
    if (!ok) {
        MPErrorSet(MP_ERR_NOMEM);
        if (nu != nullptr) {
            mux_lists_free(nu);
            MPMutexDestroy(&nu->lock);
            delete nu;
        }
        MPMuxRelease(held);
        return nullptr;
    }
    nu->cloned = 1;
    MPTRACE("mux_clon", -1, hx(passive), hx(nu), 0, 0);
    MPMutexLock(&g_lock);
    // Bound added: live clones of one listening mux are capped, so any number of source
    // addresses cannot make any number of channels.
    const bool refuse = held->passive == nullptr || uint32_t(held->passive->users) > MP_MUX_MAX_CLONES;
    if (!refuse) {
        held->passive->users++;
        nu->passive = held->passive;
        mux_list_add(g_lists[MP_MUX_ACTIVE], nu);
        g_live.insert(nu);
        nu->state = MP_MUX_NEW;
        nu->refs = 1;
    }
    MPMutexUnlock(&g_lock);
    if (refuse) {
        bump(g_count.refused);
        MPLOG(4, "MPMuxClone[0x%x]: Clone limit reached, peer refused.", hx(passive));
        mux_lists_free(nu);
        MPMutexDestroy(&nu->lock);
        delete nu;
        // A stream peer is accepted and closed at once, so the listening socket does not stay
        // readable; a datagram from an unknown sender is dropped by its channel.
        if (held->dataType == MP_IO_STREAM)
            if (MPIOHndl io = MPIOClone(pio, nullptr, nullptr, 0); io != nullptr)
                MPIOClose(io);
        MPMuxRelease(held);
        return nullptr;
    }
    MPIOHndl io = MPIOClone(pio, MPMuxRxEventHndlr, nu, MP_IO_READ | MP_IO_EXCEPT);
    if (io == nullptr) {
        MPLOG(3, "MPMuxClone[0x%x]: Unable to clone low-level I/O channel.", hx(passive));
        MPMutexLock(&nu->lock);
        nu->state = MP_MUX_CLOSING;
        MPMutexUnlock(&nu->lock);
        MPMuxRelease(nu);  // the open reference: gives back the shared list too
        MPMuxRelease(held);
        return nullptr;
    }
    MPMutexLock(&nu->lock);
    nu->io = io;
    MPMutexUnlock(&nu->lock);
    MPMuxRelease(held);
    return nu;
}

void MPMuxAcceptEventHndlr(void* arg, uint32_t events)
{
    InRx inRx;
    MPMuxHndl mux = static_cast<MPMuxHndl>(arg);
    MPTRACE("mux_acev", -1, hx(mux), events, 0, 0);
    if (events != MP_IO_READ) {
        MPLOG(2, "MPMuxAcceptEventHndlr: Unexpected or illegal event on passive channel, flags=%x.", events);
        return;
    }
    if (MPMuxClone(mux) == nullptr)
        MPLOG(3, "MPMuxAcceptEventHndlr: Unable to clone passive channel.");
}

void MPMuxRxEventHndlr(void* arg, uint32_t events)
{
    InRx inRx;
    MPMuxHndl mux = static_cast<MPMuxHndl>(arg);
    if (!(events & MP_IO_READ))
        return;
    MPIOHndl io = nullptr;
    MPMuxHndl held = hold(mux, HOLD_OPEN_OR_NEW, &io);
    if (held == nullptr)
        return;
    uint8_t* scratch = rx_scratch();
    if (io == nullptr || scratch == nullptr) {
        MPMuxRelease(held);
        return;
    }
    MPTRACE("mux_rxev", -1, hx(mux), events, mux->rx.state, mux->rx.residual);
    MPMutexLock(&mux->lock);
    const bool fresh = mux->state == MP_MUX_NEW;
    MPMutexUnlock(&mux->lock);
    const bool stream = mux->dataType == MP_IO_STREAM;
    const uint32_t chunk = kScratch;
    RxCtx ctx{mux, false};
    int result = MP_RX_WAIT;
    int32_t n = 0;
    bool readFailed = false;
    for (uint32_t round = 0; round < kReadsPerEvent; ++round) {
        n = MPIORx(io, scratch, chunk);
        if (n < 0) {
            readFailed = true;
            break;
        }
        if (n == 0)
            break;
        result = stream ? MPMuxRxStream(&mux->rx, scratch, uint32_t(n), mux_deliver, &ctx)
                        : MPMuxRxDgram(&mux->rx, scratch, uint32_t(n), mux_deliver, &ctx);
        if (result != MP_RX_WAIT)
            break;
        if (!stream && fresh) {
            // A datagram on a new mux that did not open it (dropped, for no listener, or the
            // start of a message longer than one datagram, which a connect never is): the mux
            // closes as after any other first message that is not a connect. Deviation: such a
            // mux does not wait for the rest, so stale clones cannot fill the clone limit.
            MPMutexLock(&mux->lock);
            ctx.bogus = mux->state == MP_MUX_NEW;
            MPMutexUnlock(&mux->lock);
            if (ctx.bogus) {
                MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Bogus message on new mux, closing.", hx(mux));
                break;
            }
        }
        if (stream ? uint32_t(n) < chunk : mux->cloned != 0)
            break;  // the readiness is drained (a cloned datagram channel holds one datagram per event)
    }
    const unsigned st = mux->rx.state, resid = mux->rx.residual;
    bool fail = true;
    if (readFailed) {
        switch (st) {
        case MP_RX_HDR:
            MPLOG(3, "MPMuxRxEventHndlr[0x%x]: MPIORx of header failed 0x%x, state 0x%x resid 0x%x...closing mux.",
                  hx(mux), unsigned(n), st, resid);
            break;
        case MP_RX_BODY:
            MPLOG(3,
                  "MPMuxRxEventHndlr[0x%x]: MPIORx of cipher data failed 0x%x, state 0x%x resid 0x%x...closing mux.",
                  hx(mux), unsigned(n), st, resid);
            break;
        case MP_RX_DRAIN:
            MPLOG(3,
                  "MPMuxRxEventHndlr[0x%x]: MPIORx of truncated data failed 0x%x, state 0x%x resid 0x%x...closing "
                  "mux.",
                  hx(mux), unsigned(n), st, resid);
            break;
        default:
            break;  // a failure between messages has no line of its own
        }
    } else if (result == MP_RX_BAD_HDRLEN)
        MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Incorrect header length 0x%x, state 0x%x resid 0x%x...closing mux.",
              hx(mux), unsigned(n), st, resid);
    else if (result == MP_RX_BAD_UNPACK)
        MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Unpack of header failed 0x%x, state 0x%x resid 0x%x...closing mux.",
              hx(mux), unsigned(n), st, resid);
    else if (result == MP_RX_TOO_LONG)
        MPLOG(3, "MPMuxRxEventHndlr[0x%x]: Message too long 0x%x, state 0x%x resid 0x%x...closing mux.", hx(mux),
              unsigned(n), st, resid);
    else
        fail = ctx.bogus;
    if (fail) {
        MPTRACE("mux_RXCL", -1, hx(mux), st, resid, 0);
        bump(g_count.failures);
        MPMuxRxReset(&mux->rx);
        MPMuxClose(mux);
    }
    if (MPMuxHndl target = mux->moveTo; target != nullptr) {
        // The new mux's channel has left the demultiplexing table with its close: the
        // session's channel takes its address.
        mux->moveTo = nullptr;
        MPIOHndl tio = nullptr;
        MPMuxHndl th = fail ? hold(target, HOLD_OPEN, &tio) : nullptr;
        if (th != nullptr && tio != nullptr && MPIOInetUDPRemoteMove(tio, &mux->moveAddr) == 0)
            MPLOG(5, "MPMuxRxEventHndlr[0x%x]: peer of mux 0x%x moved to a new address.", hx(mux), hx(target));
        if (th != nullptr)
            MPMuxRelease(th);
        MPMuxRelease(target);
    }
    MPMuxRelease(held);
}

MPSessHndl MPMuxSiblingFind(MPMuxHndl fresh, bool (*match)(MPSessHndl s, void* arg), void* arg)
{
    if (fresh == nullptr || match == nullptr)
        return nullptr;
    MPSessHndl found = nullptr;
    MPMutexLock(&g_lock);
    MPMuxSessList* listeners = fresh->passive;
    MPMuxHndl m = g_lists[MP_MUX_ACTIVE].first;
    for (uint32_t i = 0; listeners != nullptr && found == nullptr && i < g_lists[MP_MUX_ACTIVE].count;
         ++i, m = m->next) {
        if (m == fresh || m->passive != listeners || m->dataType != MP_IO_DGRAM || m->cloned == 0)
            continue;
        MPMutexLock(&m->lock);
        if (m->state == MP_MUX_OPEN && m->active != nullptr) {
            MPSessHndl s = m->active->first;
            for (int32_t k = 0; k < m->active->count; ++k, s = s->muxNext)
                if (s->state.load(std::memory_order_relaxed) != MP_SESS_CLOSED && match(s, arg)) {
                    found = s;
                    break;
                }
        }
        MPMutexUnlock(&m->lock);
    }
    MPMutexUnlock(&g_lock);
    return found;
}

int32_t MPMuxTxNew(MPMuxHndl mux, const void* buf, uint32_t len)
{
    MPIOHndl io = nullptr;
    MPMuxHndl held = hold(mux, HOLD_OPEN_OR_NEW, &io);
    if (held == nullptr)
        return -1;
    const int32_t n = io != nullptr ? MPIOTx(io, buf, len) : -1;
    MPMuxRelease(held);
    return n;
}

int MPMuxRemoteGet(MPMuxHndl mux, MPInetAddr* out)
{
    MPIOHndl io = nullptr;
    MPMuxHndl held = out != nullptr ? hold(mux, HOLD_OPEN_OR_NEW, &io) : nullptr;
    if (held == nullptr)
        return 1;
    int r = 1;
    if (io != nullptr) {
        *out = io->remote;
        r = 0;
    }
    MPMuxRelease(held);
    return r;
}

int MPMuxMoveSet(MPMuxHndl fresh, MPMuxHndl target)
{
    if (fresh == nullptr || target == nullptr || fresh->moveTo != nullptr || MPMuxRemoteGet(fresh, &fresh->moveAddr) != 0)
        return 1;
    MPMuxHndl th = MPMuxHold(target);
    if (th == nullptr)
        return 1;
    fresh->moveTo = th;
    return 0;
}
