// The script host's threads and exports. Guile starts once, on a permanent library worker thread
// that runs OrvexEvalString and LoadNewScript for the host threads while they wait; host threads
// never enter Guile (a host thread that entered and then ended would break the next collection).
// The Scheme thread runs the scripts given to orvex_main, one request at a time, in order.
#include "scriptlib/orvex_internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvex {

// ---------------------------------------------------------------- debug hooks

bool debug_enabled()
{
    static const bool on = std::getenv("ORVEX_DEBUG") != nullptr;
    return on;
}

void debug_text(const char* text)
{
    if (debug_enabled())
        std::fputs(text, stderr);
}

void debug_fmt(const char* fmt, ...)
{
    if (!debug_enabled())
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

namespace {

// ---------------------------------------------------------------- the worker

// The hand-over: the caller queues a job and wakes the worker only when it sleeps; the worker
// signals completion through the job's state word and wakes the caller only when it sleeps. Both
// sides spin briefly before they sleep, so that back-to-back calls need no wake-up. The fields
// each side writes while the other polls sit on cache lines of their own.

enum class JobKind { Eval, Load, StartScheme };

enum : uint32_t { kJobRunning, kJobDone, kJobCallerAsleep };

constexpr size_t kLine = 64;

struct alignas(kLine) Job {
    JobKind kind;
    const char* text = nullptr;
    intptr_t value = 0;
    int result_kind = 0;
    std::string* str = nullptr; // receives a string result (the caller's reused buffer)
    Job* next = nullptr;
    alignas(kLine) std::atomic<uint32_t> state{kJobRunning}; // polled by the caller
};

struct Worker {
    // Written once at start-up, read by every call.
    std::atomic<bool> ready{false};
    std::thread::id id;
    std::condition_variable cv; // start-up
    // The queue, under mu.
    alignas(kLine) std::mutex mu;
    std::condition_variable wake; // the worker's sleep
    Job* head = nullptr;
    Job* tail = nullptr;
    bool sleeping = false;
    alignas(kLine) std::atomic<uint32_t> pending{0}; // jobs queued; read without the lock while spinning
};

Worker& worker()
{
    static auto* w = new Worker;
    return *w;
}

// The spins before sleeping, all bounded: an idle worker and the caller of a long job sleep.
// After a job the worker first waits for the next one in Guile mode (back-to-back calls queue it
// within a microsecond or two, and leaving and re-entering Guile mode costs more than that), then
// outside it. Spinners poll with a pause and never yield: past the spin they block (the worker on
// its condition variable, the caller on a futex), so on a busy machine the other side (and the
// collector's markers) get the CPU from the sleep, not from a yield loop.
constexpr auto kWorkerHotSpin = std::chrono::microseconds(4);
constexpr auto kWorkerSpin = std::chrono::microseconds(46);
constexpr auto kCallerSpin = std::chrono::microseconds(50);

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// True when this process may run on one CPU only: the two sides then share it, and a spin cannot
// see the other side progress, so there is none.
bool single_cpu()
{
    static const bool one = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2;
    }();
    return one;
}

// Spins (pauses only) until done() holds or `limit` has passed; true when done() held. The
// caller blocks when it returns false. On one CPU it only looks once.
template <class Done>
bool spin_until(Done done, std::chrono::microseconds limit)
{
    if (done())
        return true;
    if (single_cpu())
        return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done())
                return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= end)
            return done();
    }
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t value)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::once_flag g_start_once;

// Set on the library's own Guile threads (the worker, the Scheme thread, script threads): an
// orvex_main from one of them must not wait for the Scheme thread.
thread_local bool t_library_thread = false;

// ---------------------------------------------------------------- Scheme thread requests

constexpr int kQueueDepth = 16;

struct Request {
    char script[kMaxScriptPath + 1];
    char app[kMaxAppName + 1];
    OrvexJumpTable* jump_table;
    uint64_t seq; // 1, 2, ... in queue order
};

struct SchemeState {
    std::mutex mu;
    std::condition_variable cv;
    Request queue[kQueueDepth];
    int head = 0, count = 0;
    uint64_t queued = 0;       // requests ever queued
    uint64_t registered = 0;   // the latest request whose start-up registration has run
    bool running = false;      // the Scheme thread exists
    bool init_released = true; // "OrvexLibInit"
};

SchemeState& scheme()
{
    static auto* s = new SchemeState;
    return *s;
}

struct Startup {
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool done = false;
};

Startup& startup()
{
    static auto* s = new Startup;
    return *s;
}

void release_startup_waiters()
{
    Startup& s = startup();
    std::lock_guard<std::mutex> g(s.mu);
    s.done = true;
    s.cv.notify_all();
}

struct CatchResult {
    bool error = false;
};

// Whether this thread's current request ended in an error (what a forked child exits with).
thread_local bool t_request_failed = false;

// "FILE:LINE:COLUMN" of the loaded form the last error left, forgotten as it is read; #f when none.
SCM error_location()
{
    static SCM proc = scm_variable_ref(scm_c_public_variable("orvex files", "%orvex-error-location"));
    return scm_call_1(proc, SCM_BOOL_T);
}

SCM catch_handler(void* data, SCM key, SCM args)
{
    static_cast<CatchResult*>(data)->error = true;
    t_request_failed = true;
    SCM where = error_location();
    if (debug_enabled()) {
        char text[1024];
        describe_error(key, args, text, sizeof text);
        char* at = scm_is_string(where) ? scm_to_utf8_string(where) : nullptr;
        debug_fmt("Orvexlib: Scheme error: %s%s%s\n", at ? at : "", at ? ": " : "", text);
        std::free(at);
    }
    return SCM_BOOL_F;
}

SCM load_body(void* data)
{
    return load_limited(scm_from_latin1_string(static_cast<const char*>(data)));
}

// Loads a script with any error reported to the debug hook.
void load_top(const char* path)
{
    CatchResult r;
    error_location(); // forget one an earlier request's caught error left
    scm_c_catch(SCM_BOOL_T, load_body, const_cast<char*>(path), catch_handler, &r, nullptr, nullptr);
}

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(const unsigned char* s)
{
    while (*s) {
        unsigned c = *s;
        int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0 || (n == 1 && c < 0xC2) || (n == 3 && c > 0xF4))
            return false;
        unsigned cp = n == 0 ? c : c & (0x3F >> n);
        for (int i = 1; i <= n; ++i) {
            if ((s[i] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i] & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        s += n + 1;
    }
    return true;
}

// Expressions are UTF-8; text that is not well-formed UTF-8 is read as Latin-1 (one character a
// byte), as hosts that pass Latin-1 text expect.
SCM host_text(const char* text)
{
    return valid_utf8(reinterpret_cast<const unsigned char*>(text)) ? scm_from_utf8_string(text)
                                                                      : scm_from_latin1_string(text);
}

SCM eval_body(void* data)
{
    Job* j = static_cast<Job*>(data);
    SCM port = scm_open_input_string(host_text(j->text));
    SCM form = scm_read(port);
    if (SCM_EOF_OBJECT_P(form)) {
        j->result_kind = ORVEX_KIND_OTHER;
        j->value = 0;
        return SCM_BOOL_F;
    }
    SCM v = eval_limited(form);
    if (scm_is_string(v)) {
        size_t n = 0;
        // Strings come back in UTF-8.
        char* s = scm_to_utf8_stringn(v, &n);
        j->str->assign(s, n);
        std::free(s);
        j->result_kind = ORVEX_KIND_STRING;
    } else if (SCM_I_INUMP(v)) {
        j->value = intptr_t(SCM_I_INUM(v));
        j->result_kind = ORVEX_KIND_FIXNUM;
    } else {
        j->value = scm_is_false(v) ? 0 : 1;
        j->result_kind = ORVEX_KIND_OTHER;
    }
    return SCM_BOOL_T;
}

void run_eval(Job* j)
{
    std::lock_guard<std::recursive_mutex> g(orvex_lock());
    CatchResult r;
    error_location();
    scm_c_catch(SCM_BOOL_T, eval_body, j, catch_handler, &r, nullptr, nullptr);
    // An error never follows the string's assignment, so the caller's buffer is untouched here.
    if (r.error) {
        j->result_kind = ORVEX_KIND_OTHER;
        j->value = 0;
    }
}

SCM scheme_thread_body(void*);

SCM spawn_handler(void*, SCM key, SCM args)
{
    char text[512];
    describe_error(key, args, text, sizeof text);
    debug_fmt("Orvexlib: Scheme thread error: %s\n", text);
    return SCM_BOOL_F;
}

void run_job(Job* j)
{
    switch (j->kind) {
    case JobKind::Eval:
        run_eval(j);
        break;
    case JobKind::Load:
        load_top(j->text);
        break;
    case JobKind::StartScheme:
        scm_spawn_thread(scheme_thread_body, nullptr, spawn_handler, nullptr);
        break;
    }
}

// With the worker's lock held.
Job* take_job(Worker& w)
{
    Job* j = w.head;
    if (j) {
        w.head = j->next;
        if (!w.head)
            w.tail = nullptr;
        w.pending.fetch_sub(1, std::memory_order_relaxed);
    }
    return j;
}

bool job_pending(Worker& w)
{
    return w.pending.load(std::memory_order_relaxed) != 0;
}

// The next job when one is queued within `limit`, else none.
Job* spin_for_job(Worker& w, std::chrono::microseconds limit)
{
    if (!spin_until([&] { return job_pending(w); }, limit))
        return nullptr;
    std::lock_guard<std::mutex> g(w.mu);
    return take_job(w);
}

// Outside Guile mode (a collection never waits for an idle worker): spins briefly for the next
// job, then sleeps until one is queued.
void* wait_job(void*)
{
    Worker& w = worker();
    if (Job* j = spin_for_job(w, kWorkerSpin))
        return j;
    std::unique_lock<std::mutex> lk(w.mu);
    w.sleeping = true;
    w.wake.wait(lk, [&] { return w.head != nullptr; });
    w.sleeping = false;
    return take_job(w);
}

// The job's caller may return as soon as it sees the state change; the wake-up then only uses
// the word's address (a stray wake-up of a futex waiter is always allowed).
void finish_job(Job* j)
{
    if (j->state.exchange(kJobDone, std::memory_order_acq_rel) == kJobCallerAsleep)
        futex_wake(j->state);
}

void wait_done(Job& j)
{
    if (spin_until([&] { return j.state.load(std::memory_order_acquire) == kJobDone; }, kCallerSpin))
        return;
    uint32_t expected = kJobRunning;
    if (!j.state.compare_exchange_strong(expected, kJobCallerAsleep, std::memory_order_acquire))
        return; // done meanwhile
    do
        futex_wait(j.state, kJobCallerAsleep);
    while (j.state.load(std::memory_order_acquire) != kJobDone);
}

pid_t g_host_pid = ::getpid();

// A child made by primitive-fork is a copy of the host with this one thread: once its request is
// done it has nothing to return to, so it ends (without the host's exit handlers, which would
// write the parent's containers): with 1 when the request ended in an error, as Guile ends on an
// uncaught error, else with 0.
void end_if_forked()
{
    if (::getpid() != g_host_pid) {
        scm_flush_all_ports();
        ::_exit(t_request_failed ? 1 : 0);
    }
}

void* worker_main(void*)
{
    t_library_thread = true;
    env_build();
    scm_set_current_output_port(stdout_port());
    Worker& w = worker();
    {
        std::lock_guard<std::mutex> g(w.mu);
        w.id = std::this_thread::get_id();
        w.ready.store(true, std::memory_order_release);
        w.cv.notify_all();
    }
    for (;;) {
        // A collection signals a spinning thread in Guile mode at once, so this short spin never
        // holds one up.
        Job* j = spin_for_job(w, kWorkerHotSpin);
        if (!j)
            j = static_cast<Job*>(scm_without_guile(wait_job, nullptr));
        t_request_failed = false;
        run_job(j);
        end_if_forked();
        finish_job(j);
    }
    return nullptr;
}

// Runs a job on the worker and waits for it (directly when called on the worker itself).
void post_and_wait(Job& j)
{
    ensure_interpreter();
    Worker& w = worker();
    if (std::this_thread::get_id() == w.id) {
        run_job(&j);
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(w.mu);
        if (w.tail)
            w.tail->next = &j;
        else
            w.head = &j;
        w.tail = &j;
        w.pending.fetch_add(1, std::memory_order_relaxed);
        wake = w.sleeping;
    }
    if (wake)
        w.wake.notify_one();
    wait_done(j);
}

void* take_request(void* out)
{
    SchemeState& s = scheme();
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait(lk, [&] { return s.count > 0; });
    *static_cast<Request*>(out) = s.queue[s.head];
    s.head = (s.head + 1) % kQueueDepth;
    --s.count;
    s.cv.notify_all();
    return nullptr;
}

void mark_registered(uint64_t seq)
{
    SchemeState& s = scheme();
    std::lock_guard<std::mutex> g(s.mu);
    s.registered = seq;
    s.cv.notify_all();
}

void release_init()
{
    SchemeState& s = scheme();
    std::lock_guard<std::mutex> g(s.mu);
    s.init_released = true;
    s.cv.notify_all();
}

// The Scheme thread: start-up registration and load for each request, in order. It ends only
// when the registration of its first request fails.
SCM scheme_thread_body(void*)
{
    t_library_thread = true;
    // The lowest priority there is: nice 19, which any thread may take for itself.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 19);
    scm_set_current_output_port(stdout_port());
    debug_fmt("OrvexInt Thread ID: %x \n", unsigned(::syscall(SYS_gettid)));
    bool first = true;
    Request req;
    Request* r = &req;
    for (;;) {
        scm_without_guile(take_request, r);
        int registered = register_application(r->app, r->jump_table);
        mark_registered(r->seq);
        if (registered != 0) {
            if (first) {
                SchemeState& s = scheme();
                std::lock_guard<std::mutex> g(s.mu);
                s.running = false;
                s.init_released = true;
                s.cv.notify_all();
                return SCM_BOOL_F;
            }
            continue;
        }
        debug_fmt("Orvex Load File: %s \n", r->script);
        t_request_failed = false;
        load_top(r->script);
        end_if_forked();
        if (first) {
            first = false;
            release_init();
            release_startup_waiters();
        }
    }
}

} // namespace

void ensure_interpreter()
{
    Worker& w = worker();
    if (w.ready.load(std::memory_order_acquire))
        return;
    std::call_once(g_start_once, [] {
        std::thread(scm_with_guile, worker_main, nullptr).detach();
    });
    std::unique_lock<std::mutex> lk(w.mu);
    w.cv.wait(lk, [&] { return w.ready.load(std::memory_order_relaxed); });
}

void* startup_block(void*)
{
    Startup& s = startup();
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.done || s.waiting >= 64)
        return nullptr;
    ++s.waiting;
    s.cv.wait(lk, [&] { return s.done; });
    return nullptr;
}

void startup_wait()
{
    t_library_thread = true; // every script thread comes here first
    scm_without_guile(startup_block, nullptr);
}

} // namespace orvex

using namespace orvex;

CFS_API int orvex_main(const char* script_path, const char* app_name, OrvexJumpTable* jump_table)
{
    if (!script_path || !app_name || std::strlen(script_path) > kMaxScriptPath ||
        std::strlen(app_name) > kMaxAppName) {
        debug_text("Orvexlib: script path or application name refused\n");
        return 0;
    }
    ensure_interpreter();
    // A name without a record makes the Scheme thread switch containers for this request.
    bool switching;
    {
        std::lock_guard<std::recursive_mutex> g(app_lock());
        switching = find_app(app_name) == nullptr;
    }
    SchemeState& s = scheme();
    bool start = false;
    uint64_t seq;
    {
        std::unique_lock<std::mutex> lk(s.mu);
        s.cv.wait(lk, [&] { return s.count < kQueueDepth; });
        Request& r = s.queue[(s.head + s.count) % kQueueDepth];
        std::strcpy(r.script, script_path);
        std::strcpy(r.app, app_name);
        r.jump_table = jump_table;
        r.seq = seq = ++s.queued;
        ++s.count;
        s.cv.notify_all();
        if (!s.running) {
            s.running = true;
            s.init_released = false;
            start = true;
        }
    }
    if (start) {
        Job j;
        j.kind = JobKind::StartScheme;
        post_and_wait(j);
        std::unique_lock<std::mutex> lk(s.mu);
        s.cv.wait(lk, [&] { return s.init_released; });
    }
    // The switch is done before the call returns, so that the host's own cfs_* calls see the new
    // container. It runs on the Scheme thread in queue order rather than at once on this thread:
    // scripts queued before it still load from their own container (so this waits for them).
    if (switching && !t_library_thread) {
        std::unique_lock<std::mutex> lk(s.mu);
        s.cv.wait(lk, [&] { return s.registered >= seq || !s.running; });
    }
    return 0;
}

CFS_API void init_scheme(void)
{
    ensure_interpreter();
    // No Scheme thread start-up is pending for such a host: script threads never wait.
    bool running;
    {
        std::lock_guard<std::mutex> g(scheme().mu);
        running = scheme().running;
    }
    if (!running)
        release_startup_waiters();
}

CFS_API int LoadNewScript(const char* path)
{
    if (!path)
        return 0;
    Job j;
    j.kind = JobKind::Load;
    j.text = path;
    post_and_wait(j);
    return 0;
}

CFS_API intptr_t OrvexEvalString(const char* expression, int* kind)
{
    static thread_local std::string result;
    int dummy;
    if (!kind)
        kind = &dummy;
    *kind = ORVEX_KIND_OTHER;
    if (!expression)
        return 0;
    Job j;
    j.kind = JobKind::Eval;
    j.text = expression;
    j.str = &result;
    post_and_wait(j);
    *kind = j.result_kind;
    if (j.result_kind == ORVEX_KIND_STRING)
        return reinterpret_cast<intptr_t>(result.c_str());
    return j.value;
}
