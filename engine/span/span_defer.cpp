#include "engine/span/span_defer.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace md::span {

namespace {

// One step of a wait: a pause for the first steps, then the processor goes to other threads
// (a busy machine may have descheduled the thread waited for).
inline void spin_step(uint32_t& n)
{
#if defined(__x86_64__) || defined(__i386__)
    if (++n < 512) {
        _mm_pause();
        return;
    }
#endif
    std::this_thread::yield();
}

constexpr uint32_t TRI_CAP = 4096;    // triangles in flight; a wrap waits for the workers
constexpr uint32_t PART_CAP = 8192;   // parts queued per worker
constexpr uint32_t MAX_WORKERS = 8;
constexpr uint32_t ROW_BAND_SHIFT = 3;
static_assert(SPAN_DEFER_BAND_ROWS == 1u << ROW_BAND_SHIFT);
constexpr uint32_t IDLE_SPINS = 2048;  // wait steps after a walk before a worker sleeps

struct TriRec {
    DeferTriangle t;
    SpanState base;
};

constexpr size_t ARENA_BYTES = size_t(2) << 20;
static_assert(TRI_CAP <= 4096 && (TRI_CAP & (TRI_CAP - 1)) == 0);

// A triangle's part (the row's plane values) or a call on copied state, in 32 bytes:
// `where` holds the triangle record (bits 0-11), the call flag (12), the row (16-25) and the
// routine (26-29); `span` x0 (bits 0-10) and x1 (16-26).
struct alignas(32) PartRec {
    uint32_t where, span;
    uint32_t entry, layer_word;
    union {
        float v[4];
        struct {
            DeferredPartFn fn;
            const void* state;
        } call;
    };
    bool is_call() const { return (where >> 12) & 1; }
    uint32_t tri() const { return where & 0xFFF; }
    uint32_t row() const { return (where >> 16) & 0x3FF; }
    SpanPart part() const
    {
        return {SpanRoutine((where >> 26) & 0xF), span & 0x7FF, (span >> 16) & 0x7FF, entry, layer_word};
    }
};
static_assert(sizeof(PartRec) == 32);

struct alignas(64) Queue {
    std::unique_ptr<PartRec[]> parts{new PartRec[PART_CAP]};
    alignas(64) std::atomic<uint32_t> head{0};   // written by the worker
    alignas(64) std::atomic<uint32_t> tail{0};   // written by the walk's thread
    // The walk's thread's own copies, on a line the worker does not read: entries written up to
    // tail_local are published in batches.
    alignas(64) uint32_t tail_local = 0;
    uint32_t head_seen = 0;
    uint32_t published = 0;
    std::thread thread;
};

struct Pool {
    std::unique_ptr<TriRec[]> tris{new TriRec[TRI_CAP]};
    std::unique_ptr<std::max_align_t[]> arena{new std::max_align_t[ARENA_BYTES / sizeof(std::max_align_t)]};
    size_t arena_used = 0;
    std::vector<std::unique_ptr<Queue>> queues;
    std::atomic<bool> active{false};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> epoch{0};
    uint32_t wanted = default_workers();
    bool open = false;
    uint32_t tri_count = 0;
    uint16_t* flags = nullptr;   // drawn bit of the current triangle's instance

    static uint32_t default_workers()
    {
        if (const char* e = std::getenv("MURK_RENDER_THREADS")) {
            const long n = std::strtol(e, nullptr, 10);
            return n < 0 ? 0 : n > long(MAX_WORKERS) ? MAX_WORKERS : uint32_t(n);
        }
        const uint32_t cpus = std::thread::hardware_concurrency();
        return cpus <= 1 ? 0 : cpus - 1 > 3 ? 3 : cpus - 1;
    }

    ~Pool() { stop_threads(); }

    void stop_threads()
    {
        stop.store(true);
        epoch.fetch_add(1);
        epoch.notify_all();
        for (auto& q : queues)
            if (q->thread.joinable()) q->thread.join();
        queues.clear();
        stop.store(false);
    }

    void start_threads()
    {
        for (uint32_t i = 0; i < wanted; ++i) queues.push_back(std::make_unique<Queue>());
        for (auto& q : queues) q->thread = std::thread([this, qp = q.get()] { work(*qp); });
    }

    void run(const PartRec& p) const
    {
        const SpanPart part = p.part();
        if (p.is_call()) {
            p.call.fn(p.call.state, part);
            return;
        }
        const TriRec& r = tris[p.tri()];
        SpanState s = r.base;
        s.grad.iz = p.v[0];
        s.grad.uz = p.v[1];
        s.grad.vz = p.v[2];
        s.grad.lz = p.v[3];
        const uint32_t row = p.row();
        s.row_y = float(row);
        s.frame_row = r.t.frame_base + row * r.t.row_pitch;
        s.depth_row = reinterpret_cast<uint16_t*>(r.t.depth_base + row * r.t.row_pitch);
        if (part.routine == SpanRoutine::Gap) r.t.first(s, part.x0, part.x1);
        else r.t.covered(r.t.covered_ctx, s, part);
    }

    void work(Queue& q)
    {
        uint32_t head = q.head.load(std::memory_order_relaxed);
        for (;;) {
            // Between walks: spin a little (frames come back to back), then sleep.
            uint32_t seen = epoch.load();
            for (uint32_t spin = 0; !active.load() && !stop.load();) {
                if (spin < IDLE_SPINS) {
                    spin_step(spin);
                    continue;
                }
                epoch.wait(seen);
                seen = epoch.load();
            }
            if (stop.load()) return;
            // During a walk: draw what is queued until the walk closes and the queue is empty.
            for (uint32_t spin = 0;;) {
                const uint32_t tail = q.tail.load(std::memory_order_acquire);
                if (tail != head) {
                    for (; head != tail; ++head) run(q.parts[head % PART_CAP]);
                    q.head.store(head, std::memory_order_release);
                    spin = 0;
                    continue;
                }
                if (!active.load(std::memory_order_acquire) &&
                    q.tail.load(std::memory_order_acquire) == head)
                    break;
                spin_step(spin);
            }
        }
    }

    static void publish(Queue& q)
    {
        q.tail.store(q.tail_local, std::memory_order_release);
        q.published = q.tail_local;
    }

    static void drain(Queue& q)
    {
        publish(q);
        for (uint32_t spin = 0; q.head.load(std::memory_order_acquire) != q.tail_local;) spin_step(spin);
        q.head_seen = q.tail_local;
    }

    void drain()
    {
        for (auto& q : queues) drain(*q);
    }
};

Pool& pool()
{
    static Pool p;
    return p;
}

} // namespace

void span_defer_set_workers(uint32_t n)
{
    Pool& p = pool();
    if (p.open) return;
    n = n > MAX_WORKERS ? MAX_WORKERS : n;
    if (n == p.wanted) return;
    p.stop_threads();
    p.wanted = n;
}

uint32_t span_defer_workers() { return pool().wanted; }

void span_defer_begin()
{
    Pool& p = pool();
    if (p.open || p.wanted == 0) return;
    if (p.queues.size() != p.wanted) {
        p.stop_threads();
        p.start_threads();
    }
    p.open = true;
    p.tri_count = 0;
    p.arena_used = 0;
    for (auto& q : p.queues) q->head_seen = q->head.load();
    p.flags = nullptr;
    p.active.store(true);
    p.epoch.fetch_add(1);
    p.epoch.notify_all();
}

void span_defer_flush()
{
    Pool& p = pool();
    if (!p.open) return;
    for (auto& q : p.queues)
        if (q->published != q->tail_local) Pool::publish(*q);
}

void span_defer_wait()
{
    Pool& p = pool();
    if (p.open) p.drain();
}

void span_defer_end()
{
    Pool& p = pool();
    if (!p.open) return;
    p.drain();
    p.active.store(false);
    p.open = false;
}

bool span_defer_open() { return pool().open; }

bool span_defer_triangle(const DeferTriangle& t, const SpanState& s)
{
    Pool& p = pool();
    if (!p.open) return false;
    // The record about to be reused may still be read by a queued part.
    if (p.tri_count >= TRI_CAP && p.tri_count % TRI_CAP == 0) p.drain();
    TriRec& r = p.tris[p.tri_count % TRI_CAP];
    r.t = t;
    r.base = s;
    r.base.instance_flags = nullptr;   // set on this thread instead (span_defer_part)
    p.flags = s.instance_flags;
    ++p.tri_count;
    return true;
}

namespace {

constexpr uint32_t PUBLISH_BATCH = 16;

// Appends `r` to the queue of `row`'s band.
void append(Pool& p, uint32_t row, const PartRec& r)
{
    Queue& q = *p.queues[(row >> ROW_BAND_SHIFT) % p.queues.size()];
    for (uint32_t spin = 0; q.tail_local - q.head_seen >= PART_CAP;) {
        q.head_seen = q.head.load(std::memory_order_acquire);
        if (q.tail_local - q.head_seen >= PART_CAP) spin_step(spin);
    }
    PartRec* at = &q.parts[q.tail_local % PART_CAP];
    *at = r;
    if (++q.tail_local % PUBLISH_BATCH == 0) Pool::publish(q);
}

PartRec part_record(uint32_t row, const SpanPart& part, uint32_t tri_or_call)
{
    PartRec r;
    r.where = tri_or_call | (row & 0x3FF) << 16 | (uint32_t(part.routine) & 0xF) << 26;
    r.span = (part.x0 & 0x7FF) | (part.x1 & 0x7FF) << 16;
    r.entry = part.entry;
    r.layer_word = part.layer_word;
    return r;
}

} // namespace

void span_defer_part(const SpanState& s, uint32_t row, const SpanPart& part)
{
    Pool& p = pool();
    // Every model part that reaches a routine sets the drawn bit on entry, before any pixel.
    if (p.flags) *p.flags |= INSTANCE_DRAWN;
    PartRec r = part_record(row, part, (p.tri_count - 1) % TRI_CAP);
    r.v[0] = s.grad.iz;
    r.v[1] = s.grad.uz;
    r.v[2] = s.grad.vz;
    r.v[3] = s.grad.lz;
    append(p, row, r);
}

void* span_defer_state(size_t bytes)
{
    Pool& p = pool();
    if (!p.open || bytes > ARENA_BYTES) return nullptr;
    bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (p.arena_used + bytes > ARENA_BYTES) {
        // Whatever the queued calls read is drawn before the store is reused.
        p.drain();
        p.arena_used = 0;
    }
    void* at = reinterpret_cast<unsigned char*>(p.arena.get()) + p.arena_used;
    p.arena_used += bytes;
    return at;
}

void span_defer_call(uint32_t row, const SpanPart& part, DeferredPartFn fn, const void* state)
{
    Pool& p = pool();
    PartRec r = part_record(row, part, 1u << 12);
    r.call = {fn, state};
    append(p, row, r);
}

} // namespace md::span
