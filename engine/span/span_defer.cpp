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
constexpr uint32_t PREFETCH_AHEAD = 48; // queue entries claimed ahead of the writer

struct TriRec {
    DeferTriangle t;
    SpanState base;
};

constexpr uint32_t NO_TRI = 0xFFFFFFFFu;
constexpr size_t ARENA_BYTES = size_t(2) << 20;

// A triangle's part (tri set: the row's plane values) or a call on copied state (tri NO_TRI).
struct PartRec {
    uint32_t tri;
    uint16_t row;
    uint16_t x0, x1;
    SpanRoutine routine;
    uint32_t entry, layer_word;
    union {
        struct {
            float iz, uz, vz, lz;
        } v;
        struct {
            DeferredPartFn fn;
            const void* state;
        } call;
    };
};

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
        if (p.tri == NO_TRI) {
            p.call.fn(p.call.state, SpanPart{p.routine, p.x0, p.x1, p.entry, p.layer_word});
            return;
        }
        const TriRec& r = tris[p.tri % TRI_CAP];
        SpanState s = r.base;
        s.grad.iz = p.v.iz;
        s.grad.uz = p.v.uz;
        s.grad.vz = p.v.vz;
        s.grad.lz = p.v.lz;
        s.row_y = float(p.row);
        s.frame_row = r.t.frame_base + p.row * r.t.row_pitch;
        s.depth_row = reinterpret_cast<uint16_t*>(r.t.depth_base + p.row * r.t.row_pitch);
        if (p.routine == SpanRoutine::Gap) r.t.first(s, p.x0, p.x1);
        else r.t.covered(r.t.covered_ctx, s, SpanPart{p.routine, p.x0, p.x1, p.entry, p.layer_word});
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

// The next free entry of the queue of `row`'s band, filled with the part's fields.
PartRec& queue_slot(Pool& p, uint32_t row, const SpanPart& part, Queue*& queue)
{
    Queue& q = *p.queues[(row >> ROW_BAND_SHIFT) % p.queues.size()];
    for (uint32_t spin = 0; q.tail_local - q.head_seen >= PART_CAP;) {
        q.head_seen = q.head.load(std::memory_order_acquire);
        if (q.tail_local - q.head_seen >= PART_CAP) spin_step(spin);
    }
    PartRec& r = q.parts[q.tail_local % PART_CAP];
    // The entries ahead were last read by the worker: claim their lines early.
    __builtin_prefetch(&q.parts[(q.tail_local + PREFETCH_AHEAD) % PART_CAP], 1);
    r.row = uint16_t(row);
    r.x0 = uint16_t(part.x0);
    r.x1 = uint16_t(part.x1);
    r.routine = part.routine;
    r.entry = part.entry;
    r.layer_word = part.layer_word;
    queue = &q;
    return r;
}

constexpr uint32_t PUBLISH_BATCH = 16;

void publish(Queue& q)
{
    if (++q.tail_local % PUBLISH_BATCH == 0) Pool::publish(q);
}

} // namespace

void span_defer_part(const SpanState& s, uint32_t row, const SpanPart& part)
{
    Pool& p = pool();
    // Every model part that reaches a routine sets the drawn bit on entry, before any pixel.
    if (p.flags) *p.flags |= INSTANCE_DRAWN;
    Queue* q;
    PartRec& r = queue_slot(p, row, part, q);
    r.tri = p.tri_count - 1;
    r.v = {s.grad.iz, s.grad.uz, s.grad.vz, s.grad.lz};
    publish(*q);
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
    Queue* q;
    PartRec& r = queue_slot(p, row, part, q);
    r.tri = NO_TRI;
    r.call = {fn, state};
    publish(*q);
}

} // namespace md::span
