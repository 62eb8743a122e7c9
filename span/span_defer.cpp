#include "span/span_defer.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace md::span {

namespace {

// Waits block after a short spin: a pause per step while the other side is likely to answer
// within microseconds, then a futex sleep until it wakes us. Nothing yields in a loop.
constexpr uint32_t SPIN_STEPS = 64;

inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

constexpr uint32_t TRI_CAP = 4096;    // triangles in flight; a wrap waits for the workers
constexpr uint32_t PART_CAP = 8192;   // parts queued per worker
constexpr uint32_t MAX_WORKERS = 8;
constexpr uint32_t ROW_BAND_SHIFT = 3;   // rows 8k to 8k + 7 go to one worker
constexpr uint32_t WAKE_PARTS = 1024;    // parts queued before a sleeping worker is woken

struct TriRec {
    DeferTriangle t;
    SpanState base;          // row values of row `base_row`
    uint32_t base_row = 0;
    uint32_t seq = 0;        // Pool::tri_seq when it was written
};

// A worker's current triangle: its row values are advanced row by row from the record's.
struct Cursor {
    uint32_t seq = 0xFFFFFFFFu;
    uint32_t row = 0;
    SpanState s;
};

// A call on copied state, kept in the walk's store.
struct CallRec {
    DeferredPartFn fn;
    const void* state;
    uint32_t entry, layer_word;   // the part's
};

constexpr size_t ARENA_BYTES = size_t(2) << 20;
static_assert(TRI_CAP <= 4096 && (TRI_CAP & (TRI_CAP - 1)) == 0);

// A triangle's part or a call, in 16 bytes: `where` holds the triangle record (bits 0-11), the
// call flag (12), the row (16-25) and the routine (26-29); `span` x0 (bits 0-10) and x1
// (16-26); a call's CallRec address takes the place of entry and layer word.
struct alignas(16) PartRec {
    uint32_t where, span;
    uint32_t entry, layer_word;
    bool is_call() const { return (where >> 12) & 1; }
    const CallRec& call() const
    {
        return *reinterpret_cast<const CallRec*>(uintptr_t(entry) | uintptr_t(layer_word) << 32);
    }
    uint32_t tri() const { return where & 0xFFF; }
    uint32_t row() const { return (where >> 16) & 0x3FF; }
    SpanPart part() const
    {
        return {SpanRoutine((where >> 26) & 0xF), span & 0x7FF, (span >> 16) & 0x7FF, entry, layer_word};
    }
};
static_assert(sizeof(PartRec) == 16 && sizeof(uintptr_t) <= 8);

struct alignas(64) Queue {
    std::unique_ptr<PartRec[]> parts{new PartRec[PART_CAP]};
    alignas(64) std::atomic<uint32_t> head{0};   // written by the worker
    std::atomic<uint32_t> head_waiter{0};        // the walk's thread sleeps on `head`
    alignas(64) std::atomic<uint32_t> tail{0};   // written by the walk's thread
    std::atomic<uint32_t> wake{0};               // bumped to wake a sleeping worker
    std::atomic<uint32_t> sleeping{0};           // the worker sleeps on `wake`
    // The walk's thread's own copies, on a line the worker does not read: entries written up to
    // tail_local are published in batches.
    alignas(64) uint32_t tail_local = 0;
    uint32_t head_seen = 0;
    uint32_t published = 0;
    uint32_t awake_at = 0;   // tail_local when the worker was last seen awake or woken
    std::thread thread;
};

struct Pool {
    std::unique_ptr<TriRec[]> tris{new TriRec[TRI_CAP]};
    // The walk's store: chunks used in turn and kept for later walks, so that nothing handed out
    // during a walk is reused before it ends.
    std::vector<std::unique_ptr<std::max_align_t[]>> arena;
    size_t arena_chunk = 0, arena_used = 0;
    std::vector<std::unique_ptr<Queue>> queues;
    std::atomic<bool> stop{false};
    uint32_t wanted = default_workers();
    bool open = false;
    uint32_t tri_count = 0;
    uint32_t tri_seq = 0;   // triangles ever handed over (a worker's cursor names one)
    uint16_t* flags = nullptr;   // drawn bit of the current triangle's instance

    // The frame's own thread unless MURK_RENDER_THREADS asks for workers: on a machine with
    // other load they cost more CPU than they save and do not shorten the frame.
    static uint32_t default_workers()
    {
        if (const char* e = std::getenv("MURK_RENDER_THREADS")) {
            const long n = std::strtol(e, nullptr, 10);
            return n < 0 ? 0 : n > long(MAX_WORKERS) ? MAX_WORKERS : uint32_t(n);
        }
        return 0;
    }

    ~Pool() { stop_threads(); }

    void stop_threads()
    {
        stop.store(true);
        for (auto& q : queues) {
            q->wake.fetch_add(1);
            futex_wake(q->wake);
        }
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

    void run(const PartRec& p, Cursor& c) const
    {
        SpanPart part = p.part();
        if (p.is_call()) {
            const CallRec& call = p.call();
            part.entry = call.entry;
            part.layer_word = call.layer_word;
            call.fn(call.state, part);
            return;
        }
        const TriRec& r = tris[p.tri()];
        const uint32_t row = p.row();
        if (c.seq != r.seq) {
            c.seq = r.seq;
            c.row = r.base_row;
            c.s = r.base;
        }
        // The same additions, in the same order, as the inserter's rows.
        SpanState& s = c.s;
        for (; c.row < row; ++c.row) {
            s.grad.iz += r.t.row_iz;
            s.grad.uz += r.t.row_uz;
            s.grad.vz += r.t.row_vz;
            s.grad.lz += r.t.row_lz;
        }
        s.row_y = float(row);
        s.frame_row = r.t.frame_base + row * r.t.row_pitch;
        s.depth_row = reinterpret_cast<uint16_t*>(r.t.depth_base + row * r.t.row_pitch);
        if (part.routine == SpanRoutine::Gap) r.t.first(s, part.x0, part.x1);
        else r.t.covered(r.t.covered_ctx, s, part);
    }

    // Draws what its queue holds, in order; with nothing queued it spins briefly (parts come in
    // batches during a walk) and then sleeps until the walk's thread publishes more or stops it.
    void work(Queue& q)
    {
        uint32_t head = q.head.load(std::memory_order_relaxed);
        Cursor cursor;
        for (uint32_t spin = 0;;) {
            const uint32_t tail = q.tail.load(std::memory_order_acquire);
            if (tail != head) {
                for (; head != tail; ++head) run(q.parts[head % PART_CAP], cursor);
                q.head.store(head);
                if (q.head_waiter.load()) futex_wake(q.head);
                spin = 0;
                continue;
            }
            if (stop.load()) return;
            if (spin++ < SPIN_STEPS) {
                cpu_pause();
                continue;
            }
            const uint32_t seen = q.wake.load();
            q.sleeping.store(1);
            if (q.tail.load() == head && !stop.load()) futex_wait(q.wake, seen);
            q.sleeping.store(0);
            spin = 0;
        }
    }

    // Publishes the queue; a sleeping worker is woken once it has WAKE_PARTS parts to draw, or
    // at once with `now` (the walk's thread is about to wait for it).
    static void publish(Queue& q, bool now = false)
    {
        q.tail.store(q.tail_local);
        q.published = q.tail_local;
        if (!q.sleeping.load()) {
            q.awake_at = q.tail_local;
            return;
        }
        if (now || q.tail_local - q.awake_at >= WAKE_PARTS) {
            q.awake_at = q.tail_local;
            q.wake.fetch_add(1);
            futex_wake(q.wake);
        }
    }

    // Waits until the worker has drawn the queue up to `until` entries before tail_local.
    static void wait_head(Queue& q, uint32_t until)
    {
        auto behind = [&](uint32_t h) { return q.tail_local - h > until; };
        uint32_t h = q.head.load();
        for (uint32_t spin = 0; behind(h) && spin < SPIN_STEPS; ++spin) {
            cpu_pause();
            h = q.head.load();
        }
        while (behind(h)) {
            q.head_waiter.store(1);
            h = q.head.load();
            if (behind(h)) futex_wait(q.head, h);
            q.head_waiter.store(0);
            h = q.head.load();
        }
        q.head_seen = h;
    }

    static void drain(Queue& q)
    {
        publish(q, true);
        wait_head(q, 0);
    }

    void drain()
    {
        for (auto& q : queues) drain(*q);
    }
};

Pool& pool();

// A forked child has none of the workers: it forgets them (without joining) and starts its own.
void forget_workers_in_child()
{
    Pool& p = pool();
    for (auto& q : p.queues) (void)q.release();   // their threads do not exist here
    p.queues.clear();
    p.open = false;
}

Pool& pool()
{
    static Pool p;
    static const int registered = pthread_atfork(nullptr, nullptr, forget_workers_in_child);
    (void)registered;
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
    p.arena_chunk = 0;
    p.arena_used = 0;
    for (auto& q : p.queues) q->head_seen = q->head.load();
    p.flags = nullptr;
}

void span_defer_flush()
{
    Pool& p = pool();
    if (!p.open) return;
    for (auto& q : p.queues)
        if (q->published != q->tail_local) Pool::publish(*q);
}

void span_defer_end()
{
    Pool& p = pool();
    if (!p.open) return;
    p.drain();
    p.open = false;
}

bool span_defer_open() { return pool().open; }

bool span_defer_triangle(const DeferTriangle& t, const SpanState& s, uint32_t row)
{
    Pool& p = pool();
    if (!p.open) return false;
    // The record about to be reused may still be read by a queued part.
    if (p.tri_count >= TRI_CAP && p.tri_count % TRI_CAP == 0) p.drain();
    TriRec& r = p.tris[p.tri_count % TRI_CAP];
    r.t = t;
    r.base = s;
    r.base.instance_flags = nullptr;   // set on this thread instead (span_defer_part)
    r.base_row = row;
    r.seq = ++p.tri_seq;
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
    if (q.tail_local - q.head_seen >= PART_CAP) {
        Pool::publish(q, true);
        Pool::wait_head(q, PART_CAP - 1);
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

void span_defer_part(uint32_t row, const SpanPart& part)
{
    Pool& p = pool();
    // Every model part that reaches a routine sets the drawn bit on entry, before any pixel.
    if (p.flags) *p.flags |= INSTANCE_DRAWN;
    append(p, row, part_record(row, part, (p.tri_count - 1) % TRI_CAP));
}

void* span_defer_state(size_t bytes)
{
    Pool& p = pool();
    if (!p.open || bytes > ARENA_BYTES) return nullptr;
    bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (p.arena.empty() || p.arena_used + bytes > ARENA_BYTES) {
        if (!p.arena.empty()) ++p.arena_chunk;
        if (p.arena_chunk == p.arena.size())
            p.arena.emplace_back(new std::max_align_t[ARENA_BYTES / sizeof(std::max_align_t)]);
        p.arena_used = 0;
    }
    void* at = reinterpret_cast<unsigned char*>(p.arena[p.arena_chunk].get()) + p.arena_used;
    p.arena_used += bytes;
    return at;
}

void span_defer_call(uint32_t row, const SpanPart& part, DeferredPartFn fn, const void* state)
{
    Pool& p = pool();
    auto* call = static_cast<CallRec*>(span_defer_state(sizeof(CallRec)));
    if (!call) return;
    *call = {fn, state, part.entry, part.layer_word};
    PartRec r = part_record(row, part, 1u << 12);
    r.entry = uint32_t(reinterpret_cast<uintptr_t>(call));
    r.layer_word = uint32_t(uint64_t(reinterpret_cast<uintptr_t>(call)) >> 32);
    append(p, row, r);
}

} // namespace md::span
